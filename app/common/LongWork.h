// Long work beside the window: a digest, a database copy, a cloud request, a listing, a folder
// walk, an attach to a database. The work runs on a helper thread (or, for a child process that
// the window's thread owns, is looked at from there) while the window's thread keeps handling
// events every poll period; the cursor shows that work goes on.
//
// Every piece of long work takes a stop token and tests it at least once a poll period's worth of
// work; the token is set by the form's own Abort (StopAsked), by the waiting box's "Mégsem" and by
// a termination request (SIGTERM, SIGINT), so that each of them ends the wait within a moment.
// A form without an Abort of its own gets, after a short while, a small modal waiting box that
// says what is awaited and offers "Mégsem"; before it is up, clicks and keys wait, so nothing else
// can be started meanwhile.
#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

class QWidget;

// How often the window's thread looks at events and at the stop while long work runs.
constexpr int kLongWorkPollMs = 20;
// A wait longer than this shows its waiting box (where the form has no Abort of its own).
constexpr int kLongWorkBoxDelayMs = 300;
// How long work that does not answer its stop is waited for once a stop is asked (see
// RunDetachableWork).
constexpr int kLongWorkAbandonMs = 250;
// The object name of the waiting box, for tests that press its Mégsem.
extern const char* const kLongWorkBoxName;

// Set once the work is to stop; tested by the work, from any thread.
class TStopToken {
public:
    bool Stopped() const noexcept { return stop_.load(std::memory_order_acquire); }
    void Stop() noexcept { stop_.store(true, std::memory_order_release); }
    // For code that takes a flag, or a test to call.
    const std::atomic<bool>& Flag() const noexcept { return stop_; }
    std::function<bool()> Test() const {
        return [this] { return Stopped(); };
    }

private:
    std::atomic<bool> stop_{false};
};

// Lets work on a helper thread have the window's thread handle events at once (its progress has
// moved) instead of at the end of the poll period; the wait of the window's thread is ended early.
class TLongWorkWake {
public:
    // From the work's thread.
    void Wake();
    // On the window's thread: waits up to ms milliseconds or until woken.
    void WaitFor(int ms);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool woken_ = false;
};

struct TLongWork {
    // Reported as the wait's step ("area.step") with What, before the work starts.
    const char* Where = "wait";
    QString What;
    // The waiting box's window and text. An empty text: the form has an Abort of its own and
    // shows no box.
    QWidget* Owner = nullptr;
    QString BoxText;
    // The form's own stop (its Abort, which a termination request presses), asked every period.
    // Without it a termination request stops the work by itself.
    std::function<bool()> StopAsked;
    // Told once on the window's thread when the work is to stop (to shut a connection down).
    std::function<void()> OnStop;
    // Every poll period on the window's thread, in place of the plain handling of events (the
    // form turns its spinner and handles events its own way).
    std::function<void()> Poll;
    // When set, the work may end a poll period early (RunLongWork only); the end of the work
    // wakes it as well.
    TLongWorkWake* Wake = nullptr;
};

// Runs `work` on a helper thread and waits for it while the window answers. An exception of the
// work is raised here, on the window's thread. True when the work ran to its end unasked; false
// when it was asked to stop (it has returned by then).
bool RunLongWork(const TLongWork& how, const std::function<void(const TStopToken&)>& work);

// Work that may not answer its stop: a call of a client library that waits for a server that
// never answers (a database attach). It runs on a thread of its own that owns `work` and all it
// holds, so `work` must take what it uses by value (shared state through a shared pointer) and
// never refer to the caller's objects. Once a stop is asked, the work gets kLongWorkAbandonMs to
// end; when it has not ended by then, the wait ends all the same and the thread is left to finish
// alone, what it produces dropped. True when the work ran to its end unasked; an exception of a
// work that ended is raised here, on the window's thread.
bool RunDetachableWork(const TLongWork& how, std::function<void(const TStopToken&)> work);

// How many pieces of work left to finish alone still run.
int DetachedWorkRunning();

// For the program's last line: while work left to finish alone still runs, the process ends here
// with `code`, its output flushed, without the libraries' own endings (the database client's waits
// for its calls in progress, which may take minutes); otherwise it returns.
void EndNowIfDetachedWorkRuns(int code);

// The same wait for work that lives on the window's thread (a child process): `ended(ms)` waits
// up to ms milliseconds and tells whether it has ended; it sees the token to end the work once
// a stop is asked. True when it ended unasked.
bool AwaitLongWork(const TLongWork& how, const std::function<bool(int ms, const TStopToken& stop)>& ended);
