#include "AppSetup.h"

#include "AppTermination.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTranslator>

#include <cstring>

namespace {

// The platform's style, with "*" as the mask of password fields.
class TAppStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The few texts of Qt's file views that its Hungarian translation leaves in English (the kind of
// an entry in a folder list).
class THungarianGaps : public QTranslator {
public:
    using QTranslator::QTranslator;
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override {
        if (!context || !sourceText || std::strcmp(context, "QAbstractFileIconProvider") != 0) return QString();
        static const struct {
            const char* source;
            const char* hungarian;
        } kTexts[] = {{"Folder", "Mappa"},   {"File Folder", "Fájlmappa"}, {"Drive", "Meghajtó"},
                      {"File", "Fájl"},      {"%1 File", "%1 fájl"},      {"Alias", "Álnév"},
                      {"Shortcut", "Parancsikon"}, {"Unknown", "Ismeretlen"}};
        for (const auto& t : kTexts)
            if (std::strcmp(sourceText, t.source) == 0) return QString::fromUtf8(t.hungarian);
        return QString();
    }
};

}  // namespace

void SetupApplication() {
    InstallTerminationHandling();
    // Numbers, dates and the program's own widgets in Hungarian whatever locale the environment
    // has (a server reached over "ssh -X" often has C.UTF-8).
    QLocale::setDefault(QLocale(QLocale::Hungarian, QLocale::Hungary));
    static bool done = false;
    if (done || !qApp) return;
    done = true;

    // Qt's own texts (context menus, standard dialogs) in Hungarian where the translation is
    // installed; the message boxes set their button texts themselves either way.
    auto* translator = new QTranslator(qApp);
    if (translator->load(QLocale(QLocale::Hungarian, QLocale::Hungary), QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
    else
        delete translator;
    QCoreApplication::installTranslator(new THungarianGaps(qApp));

    if (!dynamic_cast<TAppStyle*>(QApplication::style()))
        QApplication::setStyle(new TAppStyle(QStyleFactory::create(QApplication::style()->name())));
}
