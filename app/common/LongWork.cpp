#include "LongWork.h"

#include "RoadSteps.h"
#include "common/AppTermination.h"
#include "common/MessageBox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProgressDialog>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

const char* const kLongWorkBoxName = "dlgLongWork";

namespace {
std::atomic<int> detachedRunning{0};
}  // namespace

int DetachedWorkRunning() { return detachedRunning.load(); }

void EndNowIfDetachedWorkRuns(int code) {
    if (detachedRunning.load() == 0) return;
    std::fflush(nullptr);
    std::_Exit(code);
}

namespace {

// The one wait: until `ended` holds, the window's thread handles events every poll period, the
// stop is passed on, and the waiting box comes up when the form has none of its own.
bool Wait(const TLongWork& how, TStopToken& stop, const std::function<bool(int ms)>& ended) {
    std::optional<TTerminationGuard> termination;
    if (!how.StopAsked) {
        termination.emplace([&stop] { stop.Stop(); });
        // Begun while the program ends: nobody waits for the result.
        if (TerminationPending() || ProgramEnding()) stop.Stop();
    }
    // Work done where no window is (a command-line tool) has no cursor and no box.
    const bool windows = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
    if (windows) QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    struct TRestoreCursor {
        bool windows;
        ~TRestoreCursor() {
            if (windows) QGuiApplication::restoreOverrideCursor();
        }
    } restoreCursor{windows};

    QElapsedTimer waited;
    waited.start();
    std::unique_ptr<QProgressDialog> box;
    bool told = false;
    // Events are handled once before the first wait too: even a short wait is a point where the
    // window answers.
    for (bool first = true; first || !ended(kLongWorkPollMs); first = false) {
        if (how.StopAsked && how.StopAsked()) stop.Stop();
        if (stop.Stopped() && !told) {
            told = true;
            if (how.OnStop) how.OnStop();
        }
        if (windows && !box && !how.BoxText.isEmpty() && waited.elapsed() >= kLongWorkBoxDelayMs) {
            box = std::make_unique<QProgressDialog>(how.BoxText, QStringLiteral("Mégsem"), 0, 0, how.Owner);
            box->setObjectName(QLatin1String(kLongWorkBoxName));
            box->setWindowTitle(AppTitle());
            box->setWindowModality(Qt::ApplicationModal);
            box->setMinimumDuration(0);
            box->setAutoClose(false);
            box->setAutoReset(false);
            QObject::connect(box.get(), &QProgressDialog::canceled, [&stop] { stop.Stop(); });
            box->show();
        }
        if (how.Poll) how.Poll();
        else if (how.BoxText.isEmpty() || box) QCoreApplication::processEvents();
        // Before the box is up, clicks and keys wait: nothing else may start meanwhile.
        else QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
    return !stop.Stopped();
}

// The wait's step is reported before the work begins, so that whoever acts there acts before it.
void ReportWait(const TLongWork& how) {
    obt::steps::Report(obt::steps::TStepKind::Wait, how.Where, how.What.toStdString());
}

}  // namespace

void TLongWorkWake::Wake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    changed_.notify_all();
}

void TLongWorkWake::WaitFor(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return woken_; });
    woken_ = false;
}

bool RunLongWork(const TLongWork& how, const std::function<void(const TStopToken&)>& work) {
    ReportWait(how);
    TStopToken stop;
    std::exception_ptr error;
    std::atomic<bool> finished{false};
    std::future<void> done = std::async(std::launch::async, [&] {
        try {
            work(stop);
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        if (how.Wake) how.Wake->Wake();
    });
    struct TStopOnLeave {
        TStopToken& stop;
        std::future<void>& done;
        // Left by an exception of the wait itself: the work is told to stop and waited for.
        ~TStopOnLeave() {
            if (done.valid()) {
                stop.Stop();
                done.wait();
            }
        }
    } stopOnLeave{stop, done};
    const bool unasked = Wait(how, stop, [&done, &how, &finished](int ms) {
        if (!how.Wake) return done.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
        how.Wake->WaitFor(ms);
        return finished.load();
    });
    done.get();
    if (error) std::rethrow_exception(error);
    return unasked;
}

bool RunDetachableWork(const TLongWork& how, std::function<void(const TStopToken&)> work) {
    ReportWait(how);
    // Shared by the thread and this wait; whichever lets go last frees it.
    struct TShared {
        TStopToken stop;
        std::function<void(const TStopToken&)> work;
        std::exception_ptr error;
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    auto shared = std::make_shared<TShared>();
    shared->work = std::move(work);
    ++detachedRunning;
    std::thread([shared] {
        try {
            shared->work(shared->stop);
        } catch (...) {
            shared->error = std::current_exception();
        }
        // What the work holds goes on this thread, as soon as it has ended.
        shared->work = nullptr;
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            shared->done = true;
            shared->changed.notify_all();
        }
        --detachedRunning;
    }).detach();
    // However the wait ends, the work is told to stop (after its end that changes nothing).
    struct TStopOnLeave {
        TStopToken& stop;
        ~TStopOnLeave() { stop.Stop(); }
    } stopOnLeave{shared->stop};
    QElapsedTimer sinceStop;
    bool abandoned = false;
    const bool unasked = Wait(how, shared->stop, [&](int ms) {
        std::unique_lock<std::mutex> guard(shared->lock);
        if (shared->changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return shared->done; })) return true;
        if (!shared->stop.Stopped()) return false;
        if (!sinceStop.isValid()) sinceStop.start();
        abandoned = sinceStop.elapsed() >= kLongWorkAbandonMs;
        return abandoned;
    });
    if (abandoned) return false;
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        error = shared->error;
    }
    if (error) std::rethrow_exception(error);
    return unasked;
}

bool AwaitLongWork(const TLongWork& how, const std::function<bool(int ms, const TStopToken& stop)>& ended) {
    ReportWait(how);
    TStopToken stop;
    return Wait(how, stop, [&](int ms) { return ended(ms, stop); });
}
