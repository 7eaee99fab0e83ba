/*
 * Implements the environment queries on Linux. A remote session is recognised by the SSH or XRDP
 * variables, or by a DISPLAY host other than this machine. The user name comes from the password
 * database for the effective user id, and the data folder comes from environment variables.
 * Process paths come from the /proc/<pid>/exe links, and IsProcessRunning walks /proc and reads
 * that link for each process directory. Failed system calls become ESystemError, whose text joins
 * the error number with SystemText.
 */
#include "welWindows.h"
#include "ZelFunctions.h"

#include <QDir>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

std::string SystemErrorText(int code) {
    // For code 13 the text is "System Error.  Code: 13." then CR LF, then SystemText(13).
    return std::string("System Error.  Code: ") + std::to_string(code) + ".\r\n" + SystemText(code).toStdString();
}

bool IsLocalDisplayHost(const QString& host) {
    if (host.isEmpty() || host == QLatin1String("unix") || host == QLatin1String("localhost") ||
        host == QLatin1String("127.0.0.1") || host == QLatin1String("::1"))
        return true;
    // The buffer is zeroed and gethostname gets one byte less, so the name stays NUL-terminated
    // even when it is cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return false;
    // DISPLAY "MyHost:0" counts as local when gethostname reports "myhost".
    return host.compare(QString::fromLocal8Bit(name), Qt::CaseInsensitive) == 0;
}

// Only a to z are folded, so non-ASCII letters must match exactly, unlike QString's
// case-insensitive compare.
bool SameAsciiCaseInsensitive(const QString& a, const QString& b) {
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a.at(i).unicode();
        char16_t y = b.at(i).unicode();
        if (x >= u'a' && x <= u'z') x = char16_t(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z') y = char16_t(y - u'a' + u'A');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

ESystemError::ESystemError(int code) : std::runtime_error(SystemErrorText(code)), code_(code) {}

void RaiseLastOSError(int code) { throw ESystemError(code); }

bool HasSuiteMask(int mask) {
    // suite is VER_SUITE_TERMINAL or 0, so a mask of 0 is always true and a mask with any other
    // bit is never true.
    const int suite = IsTerminalServer() ? VER_SUITE_TERMINAL : 0;
    return (suite & mask) == mask;
}

bool IsTerminalServer() {
    for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "XRDP_SESSION"})
        if (qEnvironmentVariableIsSet(name)) return true;
    // DISPLAY is [host]:display[.screen]; a host part other than this machine is a remote one.
    const QString display = qEnvironmentVariable("DISPLAY");
    // lastIndexOf keeps IPv6 hosts whole: "[::1]:0" gives host "[::1]", stripped to "::1", which
    // is local. With no colon (-1) or a bare ":0" (0), the display is local.
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) return false;
    QString host = display.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return !IsLocalDisplayHost(host);
}

QString GetWindowsUserName() {
    // sysconf gives -1 when the system sets no limit, so a fixed starting size is used instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    passwd pwd{};
    passwd* result = nullptr;
    int rc;
    // ERANGE means the entry did not fit, so the buffer doubles until it does.
    while ((rc = getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE)
        buf.resize(buf.size() * 2);
    // getpwuid_r returns the error number itself rather than setting errno.
    if (rc != 0) RaiseLastOSError(rc);
    if (!result) RaiseLastOSError(ENOENT);  // no entry for the user in the user database
    return QString::fromLocal8Bit(pwd.pw_name);
}

QString GetLocalAppDataFolder() {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty()) return local;
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home))
        return QDir::cleanPath(home) + QLatin1String("/.local/share");
    return QString();
}

QString GetProcessImagePath(quint32 processId) {
    const std::string link = "/proc/" + std::to_string(processId) + "/exe";
    std::vector<char> buf(4096);
    for (;;) {
        // readlink does not NUL-terminate, and a result filling the whole buffer may be cut short.
        // Only n below the size is taken as the full path; otherwise the buffer doubles and the
        // read is retried.
        const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return QString();
        if (static_cast<std::size_t>(n) < buf.size()) {
            QString path = QString::fromLocal8Bit(buf.data(), n);
            static const QLatin1String deleted(" (deleted)");
            if (path.endsWith(deleted)) path.chop(deleted.size());
            return path;
        }
        buf.resize(buf.size() * 2);
    }
}

bool IsProcessRunning(const QString& fullPath) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return false;
    while (dirent* entry = readdir(proc.get())) {
        const char* name = entry->d_name;
        // Only names made wholly of digits are process directories; entries such as "self" or "."
        // are skipped.
        if (!*name) continue;
        bool digits = true;
        for (const char* p = name; *p; ++p)
            if (*p < '0' || *p > '9') digits = false;
        if (!digits) continue;
        const unsigned long pid = std::strtoul(name, nullptr, 10);
        // Values above 32 bits are skipped so the cast to quint32 cannot wrap onto another pid.
        if (pid > 0xFFFFFFFFul) continue;
        const QString image = GetProcessImagePath(static_cast<quint32>(pid));
        if (!image.isEmpty() && SameAsciiCaseInsensitive(image, fullPath)) return true;
    }
    return false;
}
