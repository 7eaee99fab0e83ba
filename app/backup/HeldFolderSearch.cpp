#include "HeldFolderSearch.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

bool THeldFolderSearch::Search(const std::string& mask, std::int32_t attr) {
    // The search's own transaction is nested in this one, so that the search only finds: the
    // commit below writes what it found, once the search is complete.
    zip_.BeginUpdate();
    bool searched = false;
    try {
        const auto work = [&](const std::atomic<bool>& stop) {
            struct TStopOnly {
                THeldFolderSearch& self;
                TStopOnly(THeldFolderSearch& s, const std::atomic<bool>& stop) : self(s) {
                    self.stop_ = &stop;
                    self.zip_.SetSearchStop(&stop);
                }
                ~TStopOnly() {
                    self.zip_.SetSearchStop(nullptr);
                    self.stop_ = nullptr;
                }
            } during(*this, stop);
            zip_.AddMatchingFiles(mask, attr);
        };
        if (longWork_) {
            searched = longWork_(work);
        } else {
            const std::atomic<bool> never{false};
            work(never);
            searched = true;
        }
    } catch (...) {
        zip_.AbandonUpdate();
        throw;
    }
    // Stopped: nothing the search found is written. (A search whose failure was answered with
    // an abort has given its transaction up already; there is then nothing to commit.)
    if (!searched) {
        zip_.AbandonUpdate();
        return false;
    }
    if (!commitWork_) {
        zip_.EndUpdate();
        return true;
    }
    return commitWork_([this](const std::atomic<bool>&) { zip_.EndUpdate(); });
}

void THeldFolderSearch::CheckName(const THeld& folder, const std::string& name) const {
    std::string stored = name;
    std::replace(stored.begin(), stored.end(), '\\', '/');
    if (zip_.StoredNameFits(stored)) return;
    // The box names the folder and the start of the name, not all of it.
    QString start = QString::fromStdString(name.substr(0, 120));
    if (name.size() > 120) start += QStringLiteral("…");
    throw std::runtime_error(QStringLiteral("A(z) %1 mappa nem archiválható: van benne olyan mélyen fekvő fájl vagy mappa "
                                            "(%2), amelynek a neve hosszabb annál, amit a ZIP formátum tárolni tud "
                                            "(legfeljebb 65 535 bájt a névvel együtt tárolt mezőkkel). "
                                            "Az archívum nem készült el.")
                                 .arg(QFile::decodeName(QByteArray::fromStdString(folder.shown)), start)
                                 .toStdString());
}

bool THeldFolderSearch::OnWindowThread(const std::function<void()>& call) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        call();
        return true;
    }
    // The call waits in the window's queue until its thread handles events (it does every poll
    // period while the search runs); a search stopped before then gives it up, and it never runs.
    enum TPhase { kQueued, kRunning, kDone, kGivenUp };
    struct TState {
        std::mutex lock;
        std::condition_variable changed;
        TPhase phase = kQueued;
        std::exception_ptr error;
    };
    const auto state = std::make_shared<TState>();
    QMetaObject::invokeMethod(
        app,
        [state, &call] {
            {
                std::lock_guard<std::mutex> guard(state->lock);
                if (state->phase != kQueued) return;
                state->phase = kRunning;
            }
            try {
                call();
            } catch (...) {
                state->error = std::current_exception();
            }
            std::lock_guard<std::mutex> guard(state->lock);
            state->phase = kDone;
            state->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> guard(state->lock);
    while (state->phase != kDone) {
        if (state->phase == kQueued && stop_ && stop_->load(std::memory_order_relaxed)) {
            state->phase = kGivenUp;
            return false;
        }
        state->changed.wait_for(guard, std::chrono::milliseconds(20));
    }
    if (state->error) std::rethrow_exception(state->error);
    return true;
}
