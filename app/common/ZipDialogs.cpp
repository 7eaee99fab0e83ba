/*
 * Gives the archive library its prompts as Qt dialogs. Confirm turns the library's button flags
 * into message-box buttons through kButtons, and turns the clicked button back into a result
 * through ResultOf. PasswordDialog builds a modal dialog sized from its font and hands the typed
 * text back converted to a code page.
 */
#include "ZipDialogs.h"

#include "CodePage.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <utility>

namespace {

// Every flag that is set adds its button, so the order here does not matter; flags not listed add
// nothing.
const std::pair<std::uint32_t, QMessageBox::StandardButton> kButtons[] = {
    {za::mbYes, QMessageBox::Yes},       {za::mbNo, QMessageBox::No},
    {za::mbOK, QMessageBox::Ok},         {za::mbCancel, QMessageBox::Cancel},
    {za::mbAbort, QMessageBox::Abort},   {za::mbRetry, QMessageBox::Retry},
    {za::mbIgnore, QMessageBox::Ignore}, {za::mbNoToAll, QMessageBox::NoToAll},
    {za::mbYesToAll, QMessageBox::YesToAll},
};

// Buttons without a library result give mrNone.
za::TZAModalResult ResultOf(QMessageBox::StandardButton b) {
    switch (b) {
        case QMessageBox::Yes: return za::mrYes;
        case QMessageBox::No: return za::mrNo;
        case QMessageBox::Ok: return za::mrOk;
        case QMessageBox::Cancel: return za::mrCancel;
        case QMessageBox::Abort: return za::mrAbort;
        case QMessageBox::Retry: return za::mrRetry;
        case QMessageBox::Ignore: return za::mrIgnore;
        case QMessageBox::NoToAll: return za::mrNoToAll;
        case QMessageBox::YesToAll: return za::mrYesToAll;
        default: return za::mrNone;
    }
}

}  // namespace

za::TZAModalResult TQtZADialogs::Confirm(const std::string& text, std::uint32_t buttons) {
    QMessageBox box;
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Confirm"));
    box.setText(QString::fromUtf8(text));
    QMessageBox::StandardButtons shown;
    for (const auto& [ours, qt] : kButtons)
        if (buttons & ours) shown |= qt;
    box.setStandardButtons(shown);
    box.exec();
    // A box closed without a button answers none.
    return box.clickedButton() ? ResultOf(box.standardButton(box.clickedButton())) : za::mrNone;
}

bool TQtZADialogs::PasswordDialog(const std::string& caption, std::string& password) {
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("ZAPasswordDialog"));
    dialog.setWindowTitle(QString::fromUtf8(caption));

    // The layout follows the average character size of the dialog's font.
    const QFontMetrics fm(dialog.font());
    // The average width of the 52 letters, with the remainder of the division dropped.
    const int charWidth =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52;

    auto* label = new QLabel(QStringLiteral("Enter password: "), &dialog);
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName(QStringLiteral("PasswordEdit"));
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("lineedit-password-character: 42"));  // '*'
    edit->setMaxLength(255);
    // Room for about 40 average characters.
    edit->setMinimumWidth(charWidth * 40);
    auto* ok = new QPushButton(QStringLiteral("OK"), &dialog);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &dialog);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(charWidth * 2, fm.height(), charWidth * 2, fm.height());
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addLayout(buttons);

    edit->setFocus();
    edit->selectAll();
    dialog.adjustSize();
    // The dialog is centred on the primary screen, whatever screen the program's other windows are
    // on.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        dialog.move(screen->availableGeometry().center() - dialog.rect().center());

    if (dialog.exec() != QDialog::Accepted) return false;
    // The password is converted from UTF-8 only on OK; on Cancel it is left untouched.
    password = obt::Utf8ToCodePage(obt::CodePage::Ansi1250, edit->text().toStdString());
    // The typed text is cleared from the edit before the dialog goes away.
    edit->clear();
    return true;
}
