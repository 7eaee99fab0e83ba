/*
 * Tests the message box layer by putting a recording handler in place of the real one. Each
 * Recorder stores every request it receives and returns its preset answer. The tests check that
 * error boxes end in a full stop, that the caption comes from the application title, that the
 * answer reaches the caller, and that Guarded reports thrown exceptions.
 */
#include "MessageBox.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace {

struct Recorder {
    std::vector<TMessageBoxRequest> seen;
    int answer = mbOK;
    TMessageBoxHandler previous;
    Recorder() {
        // The lambda captures this, so a Recorder must stay where it was built. The destructor
        // restores the previous handler.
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
        // A fresh Recorder in each iteration means seen holds only this case's request.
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
    // Guarded returns false and shows the exception's what() text unchanged, with no full stop
    // added.
    EXPECT_FALSE(Guarded([] { throw std::runtime_error("A orbisca.ini nem tartalmaz adatbázis adatokat!"); }));
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].Text, "A orbisca.ini nem tartalmaz adatbázis adatokat!");
}
