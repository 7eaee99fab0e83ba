// The engine's built-in dialogs as real widgets: each test answers the dialog the way a user
// would, from a timer, while the dialog's own modal loop runs.
#include "common/ZipDialogs.h"

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs `answer` on the active modal widget as soon as it is shown.
void WhenModalShows(std::function<void(QWidget*)> answer) {
    // The timer has no parent, so it outlives this function. It deletes itself through deleteLater
    // once it has answered.
    auto* timer = new QTimer;
    // The dialog is built and shown only after the caller has entered the dialog call, which then
    // blocks in its own modal loop. Polling every 10 ms lets the answer run inside that loop.
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* w = QApplication::activeModalWidget()) {
            // Stopping before answering means the answer runs once, even if it takes long enough
            // for more timeouts to fall due.
            timer->stop();
            timer->deleteLater();
            answer(w);
        }
    });
    timer->start();
}

}  // namespace

// Each case offers a mask of engine buttons, clicks one of the shown standard buttons, and expects
// the engine result that button maps to. Title, text and button count are captured while the box
// is open.
TEST(ZipDialogs, ConfirmShowsTheEngineButtonsAndReturnsTheOneClicked) {
    struct Case {
        std::uint32_t buttons;
        QMessageBox::StandardButton click;
        za::TZAModalResult expected;
    } cases[] = {
        {za::mbYes | za::mbNo | za::mbNoToAll | za::mbYesToAll, QMessageBox::YesToAll, za::mrYesToAll},
        {za::mbYes | za::mbNo | za::mbNoToAll | za::mbYesToAll, QMessageBox::NoToAll, za::mrNoToAll},
        {za::mbAbort | za::mbRetry | za::mbIgnore, QMessageBox::Retry, za::mrRetry},
        {za::mbAbort | za::mbIgnore, QMessageBox::Ignore, za::mrIgnore},
        {za::mbOK | za::mbCancel, QMessageBox::Ok, za::mrOk},
        {za::mbOK | za::mbCancel, QMessageBox::Cancel, za::mrCancel},
    };
    for (const auto& c : cases) {
        QString title, text;
        int shownButtons = 0;
        WhenModalShows([&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            ASSERT_NE(box, nullptr);
            title = box->windowTitle();
            text = box->text();
            shownButtons = int(box->buttons().size());
            // The click ends the modal loop, so Confirm returns while the checks below still have
            // the captured values.
            box->button(c.click)->click();
        });
        TQtZADialogs dialogs;
        EXPECT_EQ(dialogs.Confirm("Overwrite file \"a\\b.txt\" with \"/tmp/b.txt\"", c.buttons), c.expected);
        EXPECT_EQ(title, "Confirm");
        EXPECT_EQ(text, "Overwrite file \"a\\b.txt\" with \"/tmp/b.txt\"");
        // Each bit set in the engine mask must give exactly one shown button. For example, mbAbort
        // | mbRetry | mbIgnore has three bits, so three buttons.
        EXPECT_EQ(shownButtons, __builtin_popcount(c.buttons));
    }
}

// The entered text comes back through the std::string in one byte per character, replacing the old
// value. The edit must be a password field limited to 255.
TEST(ZipDialogs, PasswordDialogGivesTheTextInTheAnsiCodePageOnOk) {
    QString caption;
    int maxLength = 0;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    WhenModalShows([&](QWidget* w) {
        caption = w->windowTitle();
        auto* edit = w->findChild<QLineEdit*>("PasswordEdit");
        ASSERT_NE(edit, nullptr);
        maxLength = edit->maxLength();
        echo = edit->echoMode();
        // Typed text with letters the test keyboard lacks goes in as an input would.
        edit->insert(QString::fromUtf8("Tűz-ő"));
        QTest::keyClick(edit, Qt::Key_Return);  // OK is the default button
    });
    TQtZADialogs dialogs;
    std::string password = "old";
    ASSERT_TRUE(dialogs.PasswordDialog("Password for \"Iktató\\levél.pdf\"", password));
    // The two letters outside ASCII arrive as single bytes, 0xFB for ű and 0xF5 for ő, so the five
    // characters give five bytes.
    EXPECT_EQ(password, "T\xFBz-\xF5");
    EXPECT_EQ(caption, QString::fromUtf8("Password for \"Iktató\\levél.pdf\""));
    EXPECT_EQ(maxLength, 255);
    EXPECT_EQ(echo, QLineEdit::Password);
}

// Cancel is found by its text and clicked after typing, so text was entered but must not reach the
// caller.
TEST(ZipDialogs, PasswordDialogCancelLeavesThePasswordAlone) {
    WhenModalShows([](QWidget* w) {
        QTest::keyClicks(w->findChild<QLineEdit*>("PasswordEdit"), "secret");
        for (auto* b : w->findChildren<QPushButton*>())
            if (b->text() == "Cancel") b->click();
    });
    TQtZADialogs dialogs;
    std::string password = "old";
    EXPECT_FALSE(dialogs.PasswordDialog("Password for \"x\"", password));
    // On cancel the function returns false and the caller's string keeps its earlier value.
    EXPECT_EQ(password, "old");
}
