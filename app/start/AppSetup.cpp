#include "AppSetup.h"

#include "AppTermination.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTranslator>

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

}  // namespace

void SetupApplication() {
    InstallTerminationHandling();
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

    if (!dynamic_cast<TAppStyle*>(QApplication::style()))
        QApplication::setStyle(new TAppStyle(QStyleFactory::create(QApplication::style()->name())));
}
