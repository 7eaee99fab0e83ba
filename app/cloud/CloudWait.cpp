/*
 * Runs the work on an async thread while this thread polls its future, handling events in short
 * slices and putting up a cancellable box only after a delay. One atomic flag, set by the box's
 * cancel or by a termination request, is the stop test the work reads; an exception from the work
 * is kept and raised again here.
 */
#include "CloudWait.h"

#include "common/AppTermination.h"
#include "common/MessageBox.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProgressDialog>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>

const char* const kCloudWaitBoxName = "dlgCloudWait";

namespace {

// Quick answers show no box; a wait longer than this one does.
constexpr int kBoxDelayMs = 300;
// Each turn handles events for up to this long, then waits on the future for as long again.
constexpr int kSliceMs = 20;

}  // namespace

bool RunCloudRequest(QWidget* parent, const QString& text, const std::function<void(const TCloudStopTest&)>& work) {
    std::atomic<bool> stop{false};
    const TCloudStopTest stopTest = [&stop] { return stop.load(); };
    TTerminationGuard termination([&stop] { stop = true; });
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    // The destructor puts the cursor back on every exit, including the rethrow below.
    struct TRestoreCursor {
        ~TRestoreCursor() { QGuiApplication::restoreOverrideCursor(); }
    } restoreCursor;

    std::exception_ptr error;
    std::future<void> done = std::async(std::launch::async, [&] {
        try {
            work(stopTest);
        } catch (...) {
            error = std::current_exception();
        }
    });
    QElapsedTimer waited;
    waited.start();
    std::unique_ptr<QProgressDialog> box;
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        // Made once, and only after 300 ms of waiting: a request that answers in 100 ms never
        // shows a box.
        if (!box && waited.elapsed() >= kBoxDelayMs) {
            box = std::make_unique<QProgressDialog>(text, QStringLiteral("Mégsem"), 0, 0, parent);
            box->setObjectName(QLatin1String(kCloudWaitBoxName));
            box->setWindowTitle(AppTitle());
            box->setWindowModality(Qt::ApplicationModal);
            box->setMinimumDuration(0);
            box->setAutoClose(false);
            box->setAutoReset(false);
            QObject::connect(box.get(), &QProgressDialog::canceled, [&stop] { stop = true; });
            box->show();
        }
        // Before the box is up, clicks and keys wait: nothing else may start meanwhile.
        QCoreApplication::processEvents(box ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents, kSliceMs);
        done.wait_for(std::chrono::milliseconds(kSliceMs));
    }
    box.reset();
    // The work catches its own exceptions, so this only joins the thread; the error is raised from
    // `error` next.
    done.get();
    if (error) std::rethrow_exception(error);
    // False whenever the flag was set, even if the work then finished.
    return !stop;
}
