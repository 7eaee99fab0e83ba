#include "AppTermination.h"

#include "common/MessageBox.h"

#include <QApplication>
#include <QSocketNotifier>

#include <ibase.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

struct TTerminationState {
    std::vector<TTerminationGuard*> guards;
    bool pending = false;      // a request waits for the guards
    bool loopRunning = false;  // inside RunMainLoop
    bool ending = false;       // QuitProgram has ended the running main loop

    static TTerminationState& Get() {
        static TTerminationState state;
        return state;
    }

    // A termination request reached the user-interface thread.
    void Request() {
        if (guards.empty()) {
            QuitProgram(0);
            return;
        }
        pending = true;
        // A guard may go while another's abort runs: work on a copy, skip the gone ones.
        const std::vector<TTerminationGuard*> current = guards;
        for (TTerminationGuard* guard : current)
            if (std::find(guards.begin(), guards.end(), guard) != guards.end() && guard->abort_)
                Guarded(guard->abort_);
    }
};

namespace {

// Written by the signal handler and the database client's shutdown thread, read on the
// user-interface thread.
int g_wakeRead = -1;
int g_wakeWrite = -1;
// The blocked termination signals, read on the user-interface thread.
int g_signalFd = -1;

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void Wake() {
    const int saved = errno;
    if (g_wakeWrite >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_wakeWrite, &byte, 1);
    }
    errno = saved;
}

void OnTerminationSignal(int) { Wake(); }

// The database client catches SIGINT and SIGTERM once a database is open and asks before it shuts
// its connections down: it is refused, and the request goes our way.
int RefuseShutdownOnSignal(const int reason, const int, void*) {
    if (reason != fb_shutrsn_signal) return 0;
    Wake();
    return 1;
}

// Handles a signal that reaches a thread which does not block it (a thread some library started
// with a mask of its own): it goes the same way as the blocked ones.
void InstallSignal(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

TTerminationGuard::TTerminationGuard(std::function<void()> abort) : abort_(std::move(abort)) {
    TTerminationState::Get().guards.push_back(this);
}

TTerminationGuard::~TTerminationGuard() {
    auto& state = TTerminationState::Get();
    state.guards.erase(std::remove(state.guards.begin(), state.guards.end(), this), state.guards.end());
    if (state.guards.empty() && state.pending) {
        state.pending = false;
        QuitProgram(0);
    }
}

void BlockTerminationSignals() {
    const sigset_t set = TerminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void InstallTerminationHandling() {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    static bool installed = false;
    if (installed || !qApp) return;
    installed = true;

    // The one place where the blocked signals are taken, whatever handlers libraries install.
    BlockTerminationSignals();
    const sigset_t set = TerminationSignals();
    g_signalFd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (g_signalFd >= 0) {
        auto* signalNotifier = new QSocketNotifier(g_signalFd, QSocketNotifier::Read, qApp);
        QObject::connect(signalNotifier, &QSocketNotifier::activated, qApp, [] {
            signalfd_siginfo info;
            bool any = false;
            while (::read(g_signalFd, &info, sizeof info) == ssize_t(sizeof info)) any = true;
            if (any) TTerminationState::Get().Request();
        });
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_wakeRead = fds[0];
    g_wakeWrite = fds[1];
    auto* notifier = new QSocketNotifier(g_wakeRead, QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buffer[64];
        while (::read(g_wakeRead, buffer, sizeof buffer) > 0) {
        }
        TTerminationState::Get().Request();
    });

    InstallSignal(SIGTERM);
    InstallSignal(SIGINT);
    ISC_STATUS status[20] = {};
    fb_shutdown_callback(status, RefuseShutdownOnSignal, fb_shut_confirmation, nullptr);
}

int RunMainLoop() {
    auto& state = TTerminationState::Get();
    state.loopRunning = true;
    state.ending = false;
    const int code = QApplication::exec();
    state.loopRunning = false;
    state.ending = false;
    return code;
}

void QuitProgram(int code) {
    auto& state = TTerminationState::Get();
    if (!state.loopRunning) return;
    state.ending = true;
    // Every loop returns, the modal ones inside the main loop included; none starts any more.
    QCoreApplication::exit(code);
}

bool ProgramEnding() { return TTerminationState::Get().ending; }

bool TerminationPending() { return TTerminationState::Get().pending; }
