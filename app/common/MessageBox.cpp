#include "MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace {

TMessageBoxHandler& Handler() {
    static TMessageBoxHandler handler;
    return handler;
}

QString& Title() {
    static QString title = QStringLiteral("OBTools");
    return title;
}

struct TButton {
    TMsgButton Ours;
    QMessageBox::StandardButton Qt;
    const char* Text;  // UTF-8
};

const TButton kButtons[] = {
    {mbOK, QMessageBox::Ok, "OK"},
    {mbCancel, QMessageBox::Cancel, "Mégse"},
    {mbYes, QMessageBox::Yes, "Igen"},
    {mbNo, QMessageBox::No, "Nem"},
    {mbAbort, QMessageBox::Abort, "Megszakítás"},
    {mbRetry, QMessageBox::Retry, "Újra"},
    {mbIgnore, QMessageBox::Ignore, "Kihagyás"},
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
        case TMsgIcon::NoIcon: box.setIcon(QMessageBox::NoIcon); break;
    }
    QMessageBox::StandardButtons buttons;
    for (const TButton& b : kButtons)
        if (r.Buttons & b.Ours) buttons |= b.Qt;
    box.setStandardButtons(buttons);
    for (const TButton& b : kButtons) {
        if (QAbstractButton* button = box.button(b.Qt)) button->setText(QString::fromUtf8(b.Text));
        if (r.DefaultButton == b.Ours) box.setDefaultButton(b.Qt);
    }
    const int answer = box.exec();
    for (const TButton& b : kButtons)
        if (answer == b.Qt) return b.Ours;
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
    return std::exchange(Handler(), std::move(handler));
}

QString AppTitle() { return Title(); }

void SetAppTitle(const QString& title) {
    Title() = title;
    if (qApp) QApplication::setApplicationName(title);
}

void ShowErrorBox(const QString& message) {
    QString text = message;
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
        ShowErrorBox(QStringLiteral("Ismeretlen hiba"));
    }
    return false;
}
