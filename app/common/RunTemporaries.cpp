#include "RunTemporaries.h"
#include "RoadSteps.h"

#include <QFile>
#include <QRandomGenerator>

#include "FolderTree.h"
#include "RoadSteps.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::function<void(const QByteArray&)>& Hook() {
    static std::function<void(const QByteArray&)> hook;
    return hook;
}

std::function<void(const QByteArray&)>& FreshHook() {
    static std::function<void(const QByteArray&)> hook;
    return hook;
}

constexpr std::string_view kFolderPrefix = "OBTools-";
constexpr std::string_view kPartInfix = ".part-";
constexpr std::size_t kUniqueChars = 6;
// The file a run puts in a work folder as soon as it has made and locked it. Nobody else can put
// a file in a folder open to its owner only: a folder of the name form that holds it (or nothing)
// was made by a run, not a private folder of the user's that someone renamed to such a name.
constexpr char kWorkMark[] = ".OBTools";
// How long a run waits for the lock on a temporary it has just made (a removal of another run may
// be looking at it that moment) before it makes another.
constexpr auto kLockWait = std::chrono::seconds(1);
constexpr int kAttempts = 8;

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The six characters that mkstemp and mkdtemp put in place of "XXXXXX".
bool IsUnique(std::string_view s) {
    if (s.size() != kUniqueChars) return false;
    for (const char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

enum class TKind { None, File, Folder };

TKind KindOfName(std::string_view name) {
    if (name.size() == kFolderPrefix.size() + kUniqueChars && name.starts_with(kFolderPrefix) &&
        IsUnique(name.substr(kFolderPrefix.size())))
        return TKind::Folder;
    // ".<name>.part-XXXXXX", <name> an archive's or a record's
    if (name.size() < 1 + kPartInfix.size() + kUniqueChars || name.front() != '.') return TKind::None;
    if (!IsUnique(name.substr(name.size() - kUniqueChars))) return TKind::None;
    std::string_view base = name.substr(0, name.size() - kUniqueChars);
    if (!base.ends_with(kPartInfix)) return TKind::None;
    base = base.substr(1, base.size() - 1 - kPartInfix.size());
    for (const std::string_view extension : {".zip", ".OB2", ".pdf"})
        if (base.size() > extension.size() && base.ends_with(extension)) return TKind::File;
    return TKind::None;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool StillTheSame(int dir, const char* name, const struct stat& held) {
    struct stat now {};
    return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, held);
}

bool TryLock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Locks a temporary just made (descriptor `fd`). False when it is gone meanwhile (a removal that
// found it before it was locked) or its lock stayed taken: the caller makes another. A file
// system without locks leaves it unlocked, and a removal, which cannot lock it either, leaves it.
bool LockFresh(int fd) {
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) break;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The names of `dir`'s entries for which `keep` holds; false when it cannot be listed.
template <class Keep>
bool ListNames(int dir, std::vector<std::string>& names, Keep keep, const std::atomic<bool>* stop = nullptr) {
    const int listFd = ::dup(dir);
    if (listFd < 0) return false;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return false;
    }
    // The copy shares its position with `dir`, which an earlier listing left at the end.
    ::rewinddir(d);
    errno = 0;
    bool ok = true;
    while (const dirent* entry = ::readdir(d)) {
        if (stop && *stop) {
            ::closedir(d);
            return false;
        }
        const std::string_view n = entry->d_name;
        if (n != "." && n != ".." && keep(n)) names.emplace_back(n);
        errno = 0;
    }
    if (errno != 0) ok = false;
    ::closedir(d);
    return ok;
}

// Removes `entries` of the work folder `folder` (a folder in it only when empty), its mark last:
// a removal cut short leaves a folder the next run still tells to be a run's.
void RemoveMarkedEntries(int folder, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        if (entry == kWorkMark) continue;
        struct stat st {};
        if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        obt::steps::Report(obt::steps::TStepKind::Remove, "temporaries.remove-entry", entry);
        ::unlinkat(folder, entry.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
    obt::steps::Report(obt::steps::TStepKind::Remove, "temporaries.remove-mark", kWorkMark);
    ::unlinkat(folder, kWorkMark, 0);
}

void RemoveAbandonedFile(int dir, const std::string& name) {
    const uid_t self = ::geteuid();
    struct stat seen {};
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(seen.st_mode) || seen.st_uid != self || seen.st_nlink != 1) return;
    obt::steps::Report(obt::steps::TStepKind::Open, "temporaries.open-abandoned-file", name);
    const Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) return;
    struct stat held {};
    if (::fstat(file.fd, &held) != 0 || !SameFile(held, seen) || !S_ISREG(held.st_mode) || held.st_uid != self ||
        held.st_nlink != 1)
        return;
    if (!TryLock(file.fd)) return;  // a live run's
    if (Hook()) Hook()(QByteArray::fromStdString(name));
    if (!StillTheSame(dir, name.c_str(), held)) return;
    obt::steps::Report(obt::steps::TStepKind::Remove, "backup.temporaries.remove-abandoned-file", name);
    ::unlinkat(dir, name.c_str(), 0);
}

void RemoveAbandonedFolder(int dir, const std::string& name) {
    const uid_t self = ::geteuid();
    struct stat seen {};
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(seen.st_mode) || seen.st_uid != self || (seen.st_mode & 077) != 0) return;
    obt::steps::Report(obt::steps::TStepKind::Open, "temporaries.open-abandoned-folder", name);
    const Fd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) return;
    struct stat held {};
    if (::fstat(folder.fd, &held) != 0 || !SameFile(held, seen) || held.st_uid != self || (held.st_mode & 077) != 0)
        return;
    if (!TryLock(folder.fd)) return;  // a live run's
    // A run's work folder holds files only; one with a folder in it was not left by a run.
    bool onlyFiles = true;
    std::vector<std::string> entries;
    if (!ListNames(folder.fd, entries, [&](std::string_view n) {
            struct stat st {};
            const std::string entry(n);
            if (::fstatat(folder.fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
                onlyFiles = false;
            return true;
        }) ||
        !onlyFiles)
        return;
    struct stat mark {};
    if (!entries.empty() && !(::fstatat(folder.fd, kWorkMark, &mark, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISREG(mark.st_mode) && mark.st_uid == self))
        return;
    if (Hook()) Hook()(QByteArray::fromStdString(name));
    if (!StillTheSame(dir, name.c_str(), held)) return;
    // Nobody else may change what a folder open to its owner only holds.
    RemoveMarkedEntries(folder.fd, entries);
    if (!StillTheSame(dir, name.c_str(), held)) return;
    obt::steps::Report(obt::steps::TStepKind::Remove, "backup.temporaries.remove-abandoned-folder", name);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

int CreateLockedTemporaryFile(QByteArray& templ) {
    const QByteArray pattern = templ;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        templ = pattern;
        obt::steps::Report(obt::steps::TStepKind::Create, "temporaries.create-file", templ.toStdString());
        const int fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) return -1;
        if (LockFresh(fd)) {
            if (FreshHook()) FreshHook()(templ);
            return fd;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

namespace {

// `pattern` with its trailing "XXXXXX" replaced by random letters and digits.
QByteArray UniqueName(const QByteArray& pattern) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name = pattern;
    for (qsizetype i = name.size() - qsizetype(kUniqueChars); i < name.size(); ++i)
        name[i] = kChars[QRandomGenerator::system()->bounded(62)];
    return name;
}

}  // namespace

int CreateLockedTemporaryFileAt(int folder, QByteArray& name) {
    const QByteArray pattern = name;
    if (!pattern.endsWith("XXXXXX")) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = UniqueName(pattern);
        obt::steps::Report(obt::steps::TStepKind::Create, "backup.set.create-temporary", name.toStdString());
        const int fd = ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (LockFresh(fd)) {
            // The hook gets a name it can reach the file by: through the folder held.
            if (FreshHook()) FreshHook()(QByteArray::fromStdString(DescriptorPath(folder)) + '/' + name);
            return fd;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return -1;
}

namespace {

// Takes the folder just made as `name` in `dir` for a run's work folder: the folder made, not one
// someone renamed into its place (the user's, open to nobody else, empty), locked and marked.
// Its descriptor, or -1 with errno set (the folder made stays, empty, for the next run to remove).
int TakeFreshFolder(int dir, const char* name) {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    std::vector<std::string> entries;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
        ListNames(fd, entries, [](std::string_view) { return true; }) && entries.empty() && LockFresh(fd)) {
        obt::steps::Report(obt::steps::TStepKind::Create, "temporaries.create-mark", name);
        const int mark = ::openat(fd, kWorkMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark >= 0) {
            ::close(mark);
            return fd;
        }
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    ::close(fd);
    errno = EAGAIN;
    return -1;
}

}  // namespace

int CreateLockedTemporaryFolder(QByteArray& templ) {
    QByteArray path = templ;
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    QByteArray name = path.mid(slash + 1);
    const Fd dir(::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return -1;
    const int fd = CreateLockedTemporaryFolderAt(dir.fd, name);
    if (fd >= 0) templ = path.left(slash + 1) + name;
    return fd;
}

int CreateLockedTemporaryFolderAt(int folder, QByteArray& name) {
    const QByteArray pattern = name;
    if (!pattern.endsWith("XXXXXX") || pattern.contains('/')) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < 64; ++attempt) {
        name = UniqueName(pattern);
        obt::steps::Report(obt::steps::TStepKind::Create, "temporaries.create-folder", name.toStdString());
        if (::mkdirat(folder, name.constData(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        const int fd = TakeFreshFolder(folder, name.constData());
        if (fd >= 0) return fd;
        if (errno != EAGAIN) return -1;
    }
    errno = EAGAIN;
    return -1;
}

// The process's entry for the descriptor `fd` when it stands for the file held; empty otherwise.
QString ViaDescriptor(int fd) {
    const QString path = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
    struct stat held {}, through {};
    if (::fstat(fd, &held) == 0 && ::stat(QFile::encodeName(path).constData(), &through) == 0 && SameFile(held, through))
        return path;
    return QString();
}

bool NameStandsFor(const QByteArray& name, int fd) {
    struct stat held {}, named {};
    return fd >= 0 && ::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 && SameFile(held, named);
}

QString HeldFolderPath(int fd, const QString& name) {
    const QString path = ViaDescriptor(fd);
    if (!path.isEmpty()) return path + QLatin1Char('/');
    return name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
}

QString HeldFilePath(int fd, const QString& name) {
    const QString path = ViaDescriptor(fd);
    return path.isEmpty() ? name : path;
}

void RemoveHeldTemporaryFolder(const QString& name, int fd) {
    QByteArray path = QFile::encodeName(name);
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray parent = slash > 0 ? path.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const Fd dir(::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) {
        // Its name gone with the folder that held it: what it holds goes all the same.
        RemoveHeldTemporaryFolderAt(-1, QByteArray(), fd);
        return;
    }
    RemoveHeldTemporaryFolderAt(dir.fd, path.mid(slash + 1), fd);
}

void RemoveHeldTemporaryFolderAt(int folder, const QByteArray& name, int fd) {
    struct stat held {};
    if (fd < 0 || ::fstat(fd, &held) != 0) return;
    // Nobody else may change what a folder open to its owner only holds. A run puts files only
    // in it; a folder in it (never made by a run) goes only when empty.
    std::vector<std::string> entries;
    ListNames(fd, entries, [](std::string_view) { return true; });
    RemoveMarkedEntries(fd, entries);
    if (folder < 0 || name.isEmpty()) return;
    if (Hook()) Hook()(name);
    if (!StillTheSame(folder, name.constData(), held)) return;
    obt::steps::Report(obt::steps::TStepKind::Remove, "temporaries.remove-work-folder", name.toStdString());
    ::unlinkat(folder, name.constData(), AT_REMOVEDIR);
}

void RemoveAbandonedTemporaries(const QString& folder, const std::atomic<bool>* stop) {
    if (folder.isEmpty()) return;
    obt::steps::Report(obt::steps::TStepKind::Open, "temporaries.open-folder", folder.toStdString());
    const Fd dir(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) RemoveAbandonedTemporariesAt(dir.fd, stop);
}

void RemoveAbandonedTemporariesAt(int folder, const std::atomic<bool>* stop) {
    const Fd dir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return;
    std::vector<std::string> names;
    ListNames(dir.fd, names, [](std::string_view n) { return KindOfName(n) != TKind::None; }, stop);
    for (const std::string& name : names) {
        if (stop && *stop) return;
        if (KindOfName(name) == TKind::Folder) RemoveAbandonedFolder(dir.fd, name);
        else RemoveAbandonedFile(dir.fd, name);
    }
}

std::function<void(const QByteArray&)> SetFreshTemporaryHook(std::function<void(const QByteArray&)> hook) {
    return std::exchange(FreshHook(), std::move(hook));
}

std::function<void(const QByteArray&)> SetAbandonedTemporaryHook(std::function<void(const QByteArray&)> hook) {
    return std::exchange(Hook(), std::move(hook));
}
