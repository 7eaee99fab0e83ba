// How the program ends. It ends only when it is asked to: by the start form's Kilépés or close,
// or by a termination request (SIGTERM, SIGINT) from outside; never because its last visible
// window closed (a message box over a hidden start form is such a window).
//
// Termination requests are handled on the user-interface thread. SIGTERM and SIGINT are blocked
// in every thread from the program's first line on (threads inherit the mask), so no handler that
// a library installs (the embedded database engine takes both over at its first connection and
// would shut every connection down) ever runs; they are read in one place, a signal descriptor
// watched by the main loop. Should a thread unblock them, its handler's request comes the same
// way: our own handler wakes the loop, and the engine's shutdown is refused.
#pragma once

#include <functional>

// While alive, a termination request (SIGTERM/SIGINT) calls `abort` instead of quitting at once;
// the program quits when the last guard is gone.
class TTerminationGuard {
public:
    explicit TTerminationGuard(std::function<void()> abort);
    ~TTerminationGuard();
    TTerminationGuard(const TTerminationGuard&) = delete;
    TTerminationGuard& operator=(const TTerminationGuard&) = delete;

private:
    std::function<void()> abort_;
    friend struct TTerminationState;
};

// Blocks SIGTERM and SIGINT in the calling thread and so in every thread it starts. The program
// entry calls it first, before the application object or any library starts a thread.
void BlockTerminationSignals();

// Sets the application object up for the rules above: it no longer quits when its last window
// closes, and SIGTERM and SIGINT become termination requests. Call once the application object
// exists; later calls change nothing.
void InstallTerminationHandling();

// Runs the program's main event loop until QuitProgram; returns the exit code QuitProgram gave.
int RunMainLoop();

// Ends the program as Kilépés does: the main loop and every modal loop running inside it return,
// and RunMainLoop gives `code`. Outside RunMainLoop (a form used on its own) it does nothing.
void QuitProgram(int code = 0);

// True once QuitProgram has ended the running main loop (a form need not show itself again).
bool ProgramEnding();

// True while a termination request waits for the last guard to go.
bool TerminationPending();
