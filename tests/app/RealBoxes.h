// Answers the program's real message boxes as a user does: a timer finds the active modal
// message box, notes what it shows and presses the button whose text comes next in the script.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

// Runs `open`, which shows a modal window of type W; `answer` is run once on that window as soon
// as it is up (and must close it, or `open` does not return).
template <class W>
void AnswerModal(const std::function<void()>& open, const std::function<void(W*)>& answer) {
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* window = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!window || !window->isVisible()) return;
        poll.stop();
        answer(window);
    });
    poll.start();
    open();
}

struct TSeenBox {
    QString Caption;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    QStringList Buttons;  // sorted
    QString Default;      // text of the default button
};

class TRealBoxClicker {
public:
    // `answers`: the text of the button to press, box after box (a box without such a button
    // gets its default button pressed); once used up, boxes are left open.
    explicit TRealBoxClicker(QStringList answers) : answers_(std::move(answers)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
    }

    const std::vector<TSeenBox>& Seen() const { return seen_; }
    QStringList Texts() const {
        QStringList out;
        for (const auto& s : seen_) out.append(s.Text);
        return out;
    }

private:
    void Tick() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || box == pressed_.data() || answers_.isEmpty()) return;
        TSeenBox seen;
        seen.Caption = box->windowTitle();
        seen.Text = box->text();
        seen.Icon = box->icon();
        QAbstractButton* target = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            seen.Buttons.append(button->text());
            if (button->text() == answers_.front()) target = button;
        }
        std::sort(seen.Buttons.begin(), seen.Buttons.end());
        if (box->defaultButton()) seen.Default = box->defaultButton()->text();
        seen_.push_back(seen);
        pressed_ = box;
        answers_.pop_front();
        // No such button: another one is pressed, so that the test goes on and sees why.
        if (!target) target = box->defaultButton() ? box->defaultButton() : box->buttons().value(0);
        if (target) target->click();
    }

    QStringList answers_;
    std::vector<TSeenBox> seen_;
    QPointer<QMessageBox> pressed_;
    QTimer timer_;
};
