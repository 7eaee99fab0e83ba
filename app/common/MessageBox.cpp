#include "MessageBox.h"

#include "Firebird.h"
#include "ProfileIni.h"
#include "ZelFunctions.h"
#include "common/AppTermination.h"
#include "data/DatabaseFailure.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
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

// Room that a real desktop takes from the screen's free area: a title bar and a panel.
constexpr int kTitleAndPanel = 64;
// Room of the box around its text: icon row margins and the button row.
constexpr int kBoxReserve = 120;
// The fewest lines a scrolling list shows.
constexpr int kFewestListLines = 4;

QStringList Paragraphs(const QString& text) {
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return plain.split(QStringLiteral("\n\n"));
}

// The box's window: the active window, else none.
QWidget* BoxOwner() {
    QWidget* owner = QApplication::activeModalWidget();
    if (!owner) owner = QApplication::activeWindow();
    return owner && owner->isVisible() ? owner : nullptr;
}

// A text too tall for the screen keeps its longest paragraph (a list of names) in a scrolling
// list, sized so that the whole box with its buttons fits the screen; the other paragraphs stay
// above and below it.
void FitToScreen(QMessageBox& box, const QString& text, const QScreen* screen) {
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!screen || !label || !grid) return;
    const QFontMetrics metrics(label->font());
    const QStringList paragraphs = Paragraphs(text);
    qsizetype lines = 0, longest = 0;
    for (qsizetype i = 0; i < paragraphs.size(); ++i) {
        const qsizetype count = paragraphs[i].count(QLatin1Char('\n')) + 1;
        lines += count + (i > 0 ? 1 : 0);
        if (count > paragraphs[longest].count(QLatin1Char('\n')) + 1) longest = i;
    }
    const int room = screen->availableGeometry().height() - kTitleAndPanel - kBoxReserve;
    if (lines * metrics.lineSpacing() <= room) return;

    const QString list = paragraphs[longest];
    const QString above = paragraphs.mid(0, longest).join(QStringLiteral("\n\n"));
    const QString below = paragraphs.mid(longest + 1).join(QStringLiteral("\n\n"));
    box.setText(above);
    auto* holder = new QWidget(&box);
    holder->setObjectName(QStringLiteral("pnlMessage"));
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    delete grid->replaceWidget(label, holder);
    column->addWidget(label);
    label->setVisible(!above.isEmpty());
    auto* names = new QPlainTextEdit(list, holder);
    names->setObjectName(QStringLiteral("lstMessageList"));
    names->setReadOnly(true);
    names->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Reached with Tab, scrolled with the arrow and page keys; Tab leaves it again, and Enter,
    // which a read-only list does not take, still presses the default button.
    names->setFocusPolicy(Qt::StrongFocus);
    names->setTabChangesFocus(true);
    column->addWidget(names);
    auto* tail = new QLabel(below, holder);
    tail->setObjectName(QStringLiteral("lblMessageTail"));
    tail->setTextFormat(Qt::PlainText);
    tail->setVisible(!below.isEmpty());
    column->addWidget(tail);

    const auto height = [&](const QString& part) {
        return part.isEmpty() ? 0 : int(part.count(QLatin1Char('\n')) + 1) * metrics.lineSpacing() + column->spacing();
    };
    const int frame = 2 * names->frameWidth() + int(names->document()->documentMargin() * 2) +
                      names->horizontalScrollBar()->sizeHint().height();
    const int wanted = int(list.count(QLatin1Char('\n')) + 1) * metrics.lineSpacing() + frame;
    const int fewest = kFewestListLines * metrics.lineSpacing() + frame;
    names->setFixedHeight(std::clamp(room - height(above) - height(below), fewest, wanted));
    int widest = 0;
    for (const QString& line : list.split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
    const int widthLimit = std::min(screen->availableGeometry().width() / 2, 700);
    names->setMinimumWidth(std::min(widest + frame + names->verticalScrollBar()->sizeHint().width(), widthLimit));
}

// The answer of a box closed without a button: Cancel when offered, else No, else the only button.
int CancellingAnswer(const TMessageBoxRequest& r) {
    if (r.Buttons & mbCancel) return mbCancel;
    if (r.Buttons & mbNo) return mbNo;
    return mbOK;
}

int RealBox(const TMessageBoxRequest& r) {
    // The program is ending: nobody is there to answer.
    if (TerminationPending() || ProgramEnding()) return CancellingAnswer(r);
    QWidget* owner = BoxOwner();
    // Owned by the window it asks about (placed over it, on its screen); held by a guard, since
    // its owner may go first.
    QPointer<QMessageBox> held = new QMessageBox(owner);
    QMessageBox& box = *held;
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
    FitToScreen(box, r.Text, owner ? owner->screen() : QGuiApplication::primaryScreen());
    // A termination request closes the box as if closed without a button; the work that asked
    // goes on with that answer, and the program ends once it has stopped.
    bool closedByRequest = false;
    const TTerminationGuard termination([&held, &closedByRequest] {
        closedByRequest = true;
        if (held) held->done(-1);
    });
    const int answer = box.exec();
    delete held.data();
    if (!closedByRequest)
        for (const TButton& b : kButtons)
            if (answer == b.Qt) return b.Ours;
    return CancellingAnswer(r);
}

quint64& ShownCount() {
    static quint64 count = 0;
    return count;
}

}  // namespace

quint64 MessageBoxesShown() { return ShownCount(); }

int ShowMessageBox(const QString& text, TMsgIcon icon, int buttons, int defaultButton) {
    ++ShownCount();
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

QString MessageOfException(const std::exception& e) {
    // The database client's own lines are English: the box tells the failure in Hungarian.
    if (const auto* database = dynamic_cast<const Fb::Error*>(&e)) return DatabaseFailureText(*database);
    if (const auto* settings = dynamic_cast<const EIniFileException*>(&e); settings && !settings->FileName().isEmpty())
        return QStringLiteral("A beállítások nem menthetők: a(z) %1 fájl nem írható (%2).")
            .arg(settings->FileName(),
                 settings->ErrorCode() != 0 ? SystemText(settings->ErrorCode()) : QStringLiteral("ismeretlen ok"));
    return QString::fromUtf8(e.what());
}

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
