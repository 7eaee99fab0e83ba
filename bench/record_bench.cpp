// Speed of the audit-dossier record's two costly parts, measured against references in the same
// run (best of RUNS each):
//
//   record_bench hash FILE [RUNS]
//       the data module's SHA3-512 of FILE against `openssl dgst -sha3-512` on the same file; the
//       digests must agree. The file is read once beforehand so that both find it in the page
//       cache. Last line: "ratio <ours / openssl>".
//   record_bench names [SMALL LARGE [RUNS]]
//       sorting and writing records of SMALL (1,000) and LARGE (10,000) names. Last line:
//       "ratio <large / small>" (LARGE / SMALL times would be linear).
//   record_bench sample PDF [COUNT]
//       writes a sample record to PDF, for looking at it: a few names of every kind, then COUNT
//       (0) generated ones.
#include "backup/ArchivalRecord.h"
#include "data/dmData.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>

namespace {

int Usage() {
    std::cerr << "usage: record_bench hash FILE [RUNS]\n"
                 "       record_bench names [SMALL LARGE [RUNS]]\n"
                 "       record_bench sample PDF [COUNT]\n";
    return 2;
}

// Best wall-clock time of `runs` calls, in seconds.
double BestOf(int runs, const std::function<void()>& action) {
    double best = std::numeric_limits<double>::max();
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        action();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

QString OpensslDigest(const QString& file) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha3-512"), QStringLiteral("-r"), file});
    if (!openssl.waitForFinished(-1) || openssl.exitCode() != 0) throw std::runtime_error("openssl dgst failed");
    return QString::fromLatin1(openssl.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0).toUpper();
}

int Hash(const QString& file, int runs) {
    QTemporaryDir home;
    qputenv("LOCALAPPDATA", home.path().toUtf8());
    InitAppPaths(home.path() + QLatin1Char('/'));
    TData data;
    {
        QFile warm(file);
        if (!warm.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the file");
        while (!warm.read(1 << 20).isEmpty()) {}
    }
    const double size = double(QFileInfo(file).size());
    QString ours, theirs;
    const double oursTime = BestOf(runs, [&] { ours = data.GetFileHash(file); });
    const double theirsTime = BestOf(runs, [&] { theirs = OpensslDigest(file); });
    std::printf("%s: %.0f bytes, best of %d runs\n", qPrintable(file), size, runs);
    std::printf("%-28s %8.1f MB/s  %7.3f s  %s\n", "TData::GetFileHash", size / 1e6 / oursTime, oursTime, qPrintable(ours));
    std::printf("%-28s %8.1f MB/s  %7.3f s  %s\n", "openssl dgst -sha3-512", size / 1e6 / theirsTime, theirsTime, qPrintable(theirs));
    if (ours != theirs) {
        std::printf("DIGESTS DIFFER\n");
        return 1;
    }
    std::printf("ratio %.3f\n", oursTime / theirsTime);
    return 0;
}

// Names as a dossier holds them: a few folders, blanks, accents, ordinal numbers.
QStringList MakeNames(int count) {
    QStringList names;
    static const char* const folders[] = {"AuditDok", "Iktato\\bejovo\\masolat", "Munkalap"};
    for (int i = 0; i < count; ++i)
        names.append(QStringLiteral("%1\\Mappa %2\\Dokumentum %3 – ellenőrzés.pdf")
                         .arg(QString::fromLatin1(folders[i % 3]))
                         .arg(i % 97, 3, 10, QLatin1Char('0'))
                         .arg(count - i, 6, 10, QLatin1Char('0')));
    return names;
}

TArchivalRecordData SampleData(const QStringList& names) {
    TArchivalRecordData data;
    data.Datum = QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
    data.ArchivFajl = QStringLiteral("ORB_MINTA_2023.zip");
    data.ArchivFajlHash = QString(128, QLatin1Char('0'));
    for (int i = 0; i < 128; ++i) data.ArchivFajlHash[i] = QLatin1Char("0123456789ABCDEF"[(i * 7) % 16]);
    data.CegNev = QStringLiteral("Minta Tűzőgép és Árvíztűrő Kft.");
    data.Adoszam = QStringLiteral("12345678-2-41");
    data.Konyvvizsgalo = QStringLiteral("Dr. Kovács Ödön");
    data.Files = names;
    SortArchivalRecordFiles(data.Files);
    return data;
}

int Names(int small, int large, int runs) {
    QTemporaryDir dir;
    const auto timeOf = [&](int count) {
        const QStringList names = MakeNames(count);
        return BestOf(runs, [&] {
            TArchivalRecordData data = SampleData(names);
            WriteArchivalRecord(dir.filePath(QStringLiteral("record.pdf")), data);
        });
    };
    const double smallTime = timeOf(small);
    const double largeTime = timeOf(large);
    const double size = double(QFileInfo(dir.filePath(QStringLiteral("record.pdf"))).size());
    std::printf("record of %6d names: %8.3f s\n", small, smallTime);
    std::printf("record of %6d names: %8.3f s  (%.0f bytes)\n", large, largeTime, size);
    std::printf("ratio %.2f\n", largeTime / smallTime);
    return 0;
}

int Sample(const QString& pdf, int count) {
    QStringList names = {QStringLiteral("AuditDok\\Árvíz tűrő tükörfúrógép.docx"),
                         QStringLiteral("AuditDok\\„Idézett” jegyzet – végleges.pdf"),
                         QStringLiteral("AuditDok\\Alapadatok\\mérleg 2023.xlsx"),
                         QStringLiteral("Iktato\\bejovo\\masolat\\Őszi levél.pdf"),
                         QStringLiteral("Munkalap\\<b>x&amp;y</b>.txt"),
                         QStringLiteral("Munkalap\\Zárómunkalap.xlsx")};
    names.append(QStringLiteral("Munkalap\\") + QString(QStringLiteral("nagyon_hosszú_fájlnév_")).repeated(12) + QStringLiteral(".txt"));
    names.append(MakeNames(count));
    WriteArchivalRecord(pdf, SampleData(names));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    try {
        if (args.value(0) == QLatin1String("hash") && args.size() >= 2)
            return Hash(args[1], args.size() > 2 ? args[2].toInt() : 3);
        if (args.value(0) == QLatin1String("names"))
            return Names(args.size() > 2 ? args[1].toInt() : 1000, args.size() > 2 ? args[2].toInt() : 10000,
                         args.size() > 3 ? args[3].toInt() : 3);
        if (args.value(0) == QLatin1String("sample") && args.size() >= 2)
            return Sample(args[1], args.size() > 2 ? args[2].toInt() : 0);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return Usage();
}
