/*
 * Tests the message boxes at two levels. A Recorder puts its own handler in through
 * SetMessageBoxHandler, so each request is captured and answered without a window. The real-box
 * tests drive the shown QMessageBox instead, through TRealBoxClicker and AnswerModal, pressing
 * buttons or keys while the box waits. Together they cover the full stop added to error texts, the
 * caption taken from SetAppTitle, what Guarded catches, the Hungarian buttons, and how a box
 * listing many names fits its screen and works from the keyboard.
 */
#include "common/MessageBox.h"

#include "RealBoxes.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

// Captures every request made while it lives and answers each with `answer`, which a test may set
// before the call.
struct Recorder {
    std::vector<TMessageBoxRequest> seen;
    int answer = mbOK;
    TMessageBoxHandler previous;
    Recorder() {
        // The handler refers to this object, so the Recorder must outlive every box shown while it
        // is installed.
        previous = SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
            seen.push_back(r);
            return answer;
        });
    }
    // Putting back the earlier handler keeps one test's capture from leaking into the next.
    ~Recorder() { SetMessageBoxHandler(previous); }
};

}  // namespace

// A full stop is added only when the text ends in a letter or digit, accented ones included
// ("árvíztűrő" ends in ő). Texts ending in "!" or "." and the empty text stay as they are.
TEST(MessageBox, DefaultErrorBoxAddsFullStopAfterLetterOrDigit) {
    struct Case {
        QString message, shown;
    } cases[] = {
        {"Hiba történt", "Hiba történt."}, {"Kód 42", "Kód 42."},   {"Kész!", "Kész!"},
        {"Vége.", "Vége."},                {"árvíztűrő", "árvíztűrő."}, {"", ""},
    };
    for (const auto& c : cases) {
        // A fresh Recorder for each case, so `seen` holds only that case's one request.
        Recorder rec;
        ShowErrorBox(c.message);
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].Text, c.shown);
        EXPECT_EQ(rec.seen[0].Icon, TMsgIcon::Error);
        EXPECT_EQ(rec.seen[0].Buttons, mbOK);
    }
}

TEST(MessageBox, CaptionIsTheApplicationTitleAndAnswerComesBack) {
    // The title is program-wide state, so later tests see it too.
    SetAppTitle("Orbisca Tools (1.1.0.9)");
    Recorder rec;
    rec.answer = mbNo;
    EXPECT_EQ(ShowMessageBox("Biztos?", TMsgIcon::Warning, mbYes | mbNo, mbNo), mbNo);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Caption, "Orbisca Tools (1.1.0.9)");
    EXPECT_EQ(rec.seen[0].DefaultButton, mbNo);
}

// Guarded returns true when the callable returns normally. When it throws, it returns false and
// shows the exception's text in a box.
TEST(MessageBox, GuardedShowsTheExceptionAndSwallowsIt) {
    Recorder rec;
    EXPECT_TRUE(Guarded([] {}));
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_FALSE(Guarded([] { throw std::runtime_error("Az orbisca.ini nem tartalmaz adatbázis adatokat!"); }));
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Text, "Az orbisca.ini nem tartalmaz adatbázis adatokat!");
}

// The real door: the box the user sees, its Hungarian buttons, its default button, and the answer
// that comes back for the button pressed.
TEST(MessageBox, RealBoxesHaveHungarianButtons) {
    SetAppTitle("Orbisca Tools (1.1.0.9)");
    struct Case {
        int buttons, defaultButton;
        QStringList texts;  // sorted
        QString defaultText, press;
        int answer;
    } cases[] = {
        {mbYes | mbNo, mbNo, {"Igen", "Nem"}, "Nem", "Igen", mbYes},
        {mbYes | mbNo, mbNo, {"Igen", "Nem"}, "Nem", "Nem", mbNo},
        {mbOK, mbOK, {"OK"}, "OK", "OK", mbOK},
        {mbOK | mbCancel, mbOK, {"Mégse", "OK"}, "OK", "Mégse", mbCancel},
        {mbAbort | mbRetry | mbIgnore, mbRetry, {"Kihagyás", "Megszakítás", "Újra"}, "Újra", "Kihagyás", mbIgnore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press.toStdString());
        // The clicker presses the button whose text is `c.press` on the box that comes up, and
        // records what that box showed.
        TRealBoxClicker clicker({c.press});
        EXPECT_EQ(ShowMessageBox("Biztos?", TMsgIcon::Warning, c.buttons, c.defaultButton), c.answer);
        ASSERT_EQ(clicker.Seen().size(), 1u);
        QStringList expected = c.texts;
        expected.sort();
        EXPECT_EQ(clicker.Seen()[0].Buttons, expected);
        EXPECT_EQ(clicker.Seen()[0].Default, c.defaultText);
        EXPECT_EQ(clicker.Seen()[0].Caption, "Orbisca Tools (1.1.0.9)");
        EXPECT_EQ(clicker.Seen()[0].Text, "Biztos?");
        EXPECT_EQ(clicker.Seen()[0].Icon, QMessageBox::Warning);
    }
}

// A question about many names on laptop screens of 1366 × 768 (the test program runs on two side by
// side): the box comes up on the screen of the window it asks over and fits it, its buttons on the
// screen, so that the default answer that Enter gives is one the user sees. The names scroll in a
// list, every one of them there; the words around them stay above and below it.
TEST(MessageBox, ABoxAboutManyNamesFitsTheScreenOfItsWindowWithItsButtons) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Exactly two screens are required, and the second is used. The box then has to follow its
    // window's screen rather than the primary one.
    ASSERT_EQ(screens.size(), 2) << "run on the two screens of screens-1366x768.json";
    QScreen* screen = screens[1];
    const QRect area = screen->availableGeometry();
    QWidget window;
    // Translating by the area's centre minus (400, 300) puts the 800×600 window's centre at the
    // centre of the second screen's free area.
    window.setGeometry(QRect(QPoint(), QSize(800, 600)).translated(area.center() - QPoint(400, 300)));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    ASSERT_EQ(window.screen(), screen);

    QStringList names;
    // Sixty zero-padded names; i = 7 gives "CEG007_2023.zip".
    for (int i = 1; i <= 60; ++i) names << QStringLiteral("CEG%1_2023.zip").arg(i, 3, 10, QLatin1Char('0'));
    const QString intro = QString::fromUtf8("A célmappában már megvannak a következő fájlok:");
    const QString question = QString::fromUtf8("Felülírja őket?");
    // Lines are joined with "\r\n" here, but the list's text is later split on '\n'. For the
    // comparison to pass, the box must show clean lines.
    const QString text = intro + "\r\n\r\n" + names.join("\r\n") + "\r\n\r\n" + question;

    struct Seen {
        bool found = false, onScreen = false, buttonsOnScreen = false, defaultVisible = false;
        QRect frame;
        QString shownAbove, shownBelow;
        QStringList listed;
    } seen;
    int answer = 0;
    // The first lambda blocks in the modal box, and the second receives that box while it is up.
    // An ASSERT inside the second ends only that lambda, which is why `seen.found` is checked
    // afterwards.
    AnswerModal<QMessageBox>([&] { answer = ShowMessageBox(text, TMsgIcon::Warning, mbYes | mbNo, mbNo); }, [&](QMessageBox* box) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        // Gives the box a moment to settle its layout and position before its geometry is read.
        QTest::qWait(50);
        seen.found = true;
        seen.frame = box->frameGeometry();
        seen.onScreen = box->screen() == screen && area.contains(seen.frame);
        seen.buttonsOnScreen = !box->buttons().isEmpty();
        for (QAbstractButton* b : box->buttons())
            seen.buttonsOnScreen &= b->isVisible() && area.contains(QRect(b->mapToGlobal(QPoint()), b->size()));
        seen.defaultVisible = box->defaultButton() && box->defaultButton()->isVisible();
        // Labels with text and no pixmap are the words around the list. The first one found goes
        // above, and each later one overwrites `shownBelow`.
        for (QLabel* label : box->findChildren<QLabel*>())
            if (label->isVisible() && !label->text().isEmpty() && label->pixmap().isNull())
                (seen.shownAbove.isEmpty() ? seen.shownAbove : seen.shownBelow) = label->text();
        if (auto* list = box->findChild<QPlainTextEdit*>(); list && list->isVisible())
            seen.listed = list->toPlainText().split('\n');
        // Return takes the default button, so the answer must be mbNo.
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(answer, mbNo);
    ASSERT_TRUE(seen.found);
    EXPECT_TRUE(seen.onScreen) << seen.frame.x() << "," << seen.frame.y() << " " << seen.frame.width() << "x"
                               << seen.frame.height();
    // Room left for the desktop's title bar and panel.
    EXPECT_LE(seen.frame.height(), area.height() - 64);
    EXPECT_TRUE(seen.buttonsOnScreen);
    EXPECT_TRUE(seen.defaultVisible);
    // Comparing joined strings prints the whole list when it fails.
    EXPECT_EQ(seen.listed.join(" ").toStdString(), names.join(" ").toStdString());
    EXPECT_EQ(seen.shownAbove.toStdString(), intro.toStdString());
    EXPECT_EQ(seen.shownBelow.toStdString(), question.toStdString());
}

// The list of names of such a question is reached with the keyboard: Tab moves into it, the page
// and arrow keys scroll it, Tab leaves it, and Enter there still gives the default answer.
TEST(MessageBox, TheListOfNamesIsReachedWithTabAndEnterThereGivesTheDefault) {
    QWidget window;
    // The window is inset by 100 pixels on every side of the primary screen's free area.
    window.setGeometry(QGuiApplication::primaryScreen()->availableGeometry().adjusted(100, 100, -100, -100));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QApplication::setActiveWindow(&window);
    QStringList names;
    for (int i = 1; i <= 60; ++i) names << QStringLiteral("CEG%1_2023.zip").arg(i, 3, 10, QLatin1Char('0'));
    const QString text = QString::fromUtf8("A célmappában már megvannak a következő fájlok:\r\n\r\n") +
                         names.join("\r\n") + QString::fromUtf8("\r\n\r\nFelülírja őket?");

    bool reached = false, left = false;
    int scrolled = 0;
    int answer = 0;
    AnswerModal<QMessageBox>([&] { answer = ShowMessageBox(text, TMsgIcon::Warning, mbYes | mbNo, mbNo); }, [&](QMessageBox* box) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        auto* list = box->findChild<QPlainTextEdit*>();
        ASSERT_TRUE(list);
        const auto press = [&](Qt::Key key) { QTest::keyClick(QApplication::focusWidget(), key); };
        // At most four Tabs are pressed; if the list is still not reached, `reached` stays false.
        for (int i = 0; i < 4 && QApplication::focusWidget() != list; ++i) press(Qt::Key_Tab);
        reached = QApplication::focusWidget() == list;
        press(Qt::Key_PageDown);
        press(Qt::Key_Down);
        // A scroll bar value above zero shows that PageDown and Down scrolled the list instead of
        // being taken by the box.
        scrolled = list->verticalScrollBar()->value();
        press(Qt::Key_Tab);
        left = QApplication::focusWidget() != list;
        press(Qt::Key_Backtab);
        // Return is pressed only if Backtab brought focus back to the list. Otherwise the box is
        // rejected, so the modal loop still ends.
        if (QApplication::focusWidget() == list) press(Qt::Key_Return);
        else box->reject();
    });
    EXPECT_TRUE(reached);
    EXPECT_GT(scrolled, 0);
    EXPECT_TRUE(left);
    EXPECT_EQ(answer, mbNo);
}
