// Queries of the operating environment that the application needs: the remote-session test,
// the user the program runs as, the per-user data folder and the running programs.
#pragma once

#include <QString>

#include <stdexcept>
#include <string>

// A failed system call, with the error number and the system's description of it.
class ESystemError : public std::runtime_error {
public:
    explicit ESystemError(int code);
    int ErrorCode() const { return code_; }

private:
    int code_;
};

// Raises ESystemError for an error number (errno).
[[noreturn]] void RaiseLastOSError(int code);

// The product-suite bit of a terminal-services (remote) session.
constexpr int VER_SUITE_TERMINAL = 0x10;

// True when the session's suite mask holds every bit of `mask`. The only bit this system
// knows is VER_SUITE_TERMINAL, set for a remote session (see IsTerminalServer).
bool HasSuiteMask(int mask);

// True when the program runs in a remote session: SSH_CONNECTION, SSH_CLIENT or XRDP_SESSION
// is set, or DISPLAY names a host other than this one.
bool IsTerminalServer();

// Name of the user the program runs as; raises ESystemError when it cannot be found.
QString GetWindowsUserName();

// The per-user data folder: LOCALAPPDATA when set; else XDG_DATA_HOME (an absolute path);
// else $HOME/.local/share; empty when none of them is available. Never truncated.
QString GetLocalAppDataFolder();

// Full path of a process's executable, empty when it cannot be read (another user's process,
// a kernel thread, a process that has ended). A deleted executable's path is given without the
// " (deleted)" mark.
QString GetProcessImagePath(quint32 processId);

// True when some running process's executable path equals `fullPath`, the letters A to Z
// compared without regard to case and every other character exactly.
bool IsProcessRunning(const QString& fullPath);
