/*
 * Shows modal message boxes through a replaceable handler. ShowMessageBox packs the text, icon and
 * button flags into a request with the stored application title as caption. It passes the request
 * to the installed handler if there is one, otherwise to a real QMessageBox. Guarded runs an
 * action, shows any exception it throws as an error box, and reports whether the action completed.
 */
#include "MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace {

// Created on first use and shared by every call; it stays empty until SetMessageBoxHandler
// installs one.
TMessageBoxHandler& Handler() {
    static TMessageBoxHandler handler;
    return handler;
}

QString& Title() {
    static QString title = QStringLiteral("OBTools");
    return title;
}

// Both the offered buttons and the answer are translated through this one table, so a flag missing
// here is neither shown nor returned.
const std::pair<TMsgButton, QMessageBox::StandardButton> kButtons[] = {
    {mbOK, QMessageBox::Ok},       {mbCancel, QMessageBox::Cancel}, {mbYes, QMessageBox::Yes},
    {mbNo, QMessageBox::No},       {mbAbort, QMessageBox::Abort},   {mbRetry, QMessageBox::Retry},
    {mbIgnore, QMessageBox::Ignore},
};

int RealBox(const TMessageBoxRequest& r) {
    QMessageBox box;
    box.setWindowTitle(r.Caption);
    box.setText(r.Text);
    switch (r.Icon) {
        case TMsgIcon::Information: box.setIcon(QMessageBox::Information); break;
        case TMsgIcon::Warning: box.setIcon(QMessageBox::Warning); break;
        case TMsgIcon::Error: box.setIcon(QMessageBox::Critical); break;
        case TMsgIcon::Question: box.setIcon(QMessageBox::Question); break;
    }
    QMessageBox::StandardButtons buttons;
    for (const auto& [ours, qt] : kButtons)
        if (r.Buttons & ours) buttons |= qt;
    box.setStandardButtons(buttons);
    for (const auto& [ours, qt] : kButtons)
        if (r.DefaultButton == ours) box.setDefaultButton(qt);
    const int answer = box.exec();
    // The answer is translated back through the table: for example, a press on Retry returns
    // mbRetry.
    for (const auto& [ours, qt] : kButtons)
        if (answer == qt) return ours;
    // Closed without a button: Cancel when offered, else No, else the only button.
    if (r.Buttons & mbCancel) return mbCancel;
    if (r.Buttons & mbNo) return mbNo;
    return mbOK;
}

}  // namespace

int ShowMessageBox(const QString& text, TMsgIcon icon, int buttons, int defaultButton) {
    TMessageBoxRequest r;
    r.Caption = AppTitle();
    r.Text = text;
    r.Icon = icon;
    r.Buttons = buttons;
    r.DefaultButton = defaultButton;
    if (Handler()) return Handler()(r);
    return RealBox(r);
}

TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler handler) {
    // Returns the previous handler so that a caller can put it back; installing an empty handler
    // brings back the real box.
    return std::exchange(Handler(), std::move(handler));
}

QString AppTitle() { return Title(); }

void SetAppTitle(const QString& title) {
    Title() = title;
    // Before a QApplication exists qApp is null, and the title then serves only as the box
    // caption.
    if (qApp) QApplication::setApplicationName(title);
}

void ShowErrorBox(const QString& message) {
    QString text = message;
    // "Nem található" becomes "Nem található."; text ending in punctuation or a space is left as
    // it is, and empty text stays empty.
    if (!text.isEmpty() && text.back().isLetterOrNumber()) text += QLatin1Char('.');
    ShowMessageBox(text, TMsgIcon::Error, mbOK, mbOK);
}

QString MessageOfException(const std::exception& e) { return QString::fromUtf8(e.what()); }

bool Guarded(const std::function<void()>& action) {
    try {
        action();
        return true;
    } catch (const std::exception& e) {
        ShowErrorBox(MessageOfException(e));
    } catch (...) {
        // An exception not derived from std::exception has no message, so a fixed text is shown.
        ShowErrorBox(QStringLiteral("Ismeretlen hiba"));
    }
    return false;
}
