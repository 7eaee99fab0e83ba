// Readers of PDF archiving records through poppler's tools (pdfinfo, pdftotext).
#pragma once

#include <gtest/gtest.h>

#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

namespace pdf_test {

// Standard output of a command that must succeed (UTF-8).
inline QString RunTool(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << qPrintable(program) << " " << qPrintable(args.join(' ')) << ": "
                      << process.readAllStandardError().toStdString();
        return QString();
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The lines of pdfinfo as key and value.
inline QMap<QString, QString> PdfInfo(const QString& pdf) {
    QMap<QString, QString> info;
    for (const QString& line : RunTool("pdfinfo", {"-enc", "UTF-8", pdf}).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0) info.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    return info;
}

inline int PageCount(const QString& pdf) { return PdfInfo(pdf).value("Pages").toInt(); }

// The text of one page, laid out as on the page.
inline QString PageText(const QString& pdf, int page) {
    return RunTool("pdftotext",
                   {"-layout", "-enc", "UTF-8", "-f", QString::number(page), "-l", QString::number(page), pdf, "-"});
}

inline QString WithoutBlanks(QString text) { return text.remove(QRegularExpression("\\s")); }

// The numbered rows of the list over all pages, in order: the number and the line's text after it.
inline QList<QPair<int, QString>> RecordRows(const QString& pdf) {
    static const QRegularExpression row("^\\s*(\\d+)\\.\\s+(\\S.*?)\\s*$");
    QList<QPair<int, QString>> rows;
    const int pages = PageCount(pdf);
    for (int page = 1; page <= pages; ++page)
        for (const QString& line : PageText(pdf, page).split('\n')) {
            const auto m = row.match(line);
            if (m.hasMatch()) rows.append({m.captured(1).toInt(), m.captured(2)});
        }
    return rows;
}

}  // namespace pdf_test
