#include "common/MessageBox.h"

#include "RealBoxes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

struct Recorder {
    std::vector<TMessageBoxRequest> seen;
    int answer = mbOK;
    TMessageBoxHandler previous;
    Recorder() {
        previous = SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
            seen.push_back(r);
            return answer;
        });
    }
    ~Recorder() { SetMessageBoxHandler(previous); }
};

}  // namespace

TEST(MessageBox, DefaultErrorBoxAddsFullStopAfterLetterOrDigit) {
    struct Case {
        QString message, shown;
    } cases[] = {
        {"Hiba történt", "Hiba történt."}, {"Kód 42", "Kód 42."},   {"Kész!", "Kész!"},
        {"Vége.", "Vége."},                {"árvíztűrő", "árvíztűrő."}, {"", ""},
    };
    for (const auto& c : cases) {
        Recorder rec;
        ShowErrorBox(c.message);
        ASSERT_EQ(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].Text, c.shown);
        EXPECT_EQ(rec.seen[0].Icon, TMsgIcon::Error);
        EXPECT_EQ(rec.seen[0].Buttons, mbOK);
    }
}

TEST(MessageBox, CaptionIsTheApplicationTitleAndAnswerComesBack) {
    SetAppTitle("Orbisca Tools (1.1.0.9)");
    Recorder rec;
    rec.answer = mbNo;
    EXPECT_EQ(ShowMessageBox("Biztos?", TMsgIcon::Warning, mbYes | mbNo, mbNo), mbNo);
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Caption, "Orbisca Tools (1.1.0.9)");
    EXPECT_EQ(rec.seen[0].DefaultButton, mbNo);
}

TEST(MessageBox, GuardedShowsTheExceptionAndSwallowsIt) {
    Recorder rec;
    EXPECT_TRUE(Guarded([] {}));
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_FALSE(Guarded([] { throw std::runtime_error("A orbisca.ini nem tartalmaz adatbázis adatokat!"); }));
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Text, "A orbisca.ini nem tartalmaz adatbázis adatokat!");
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
