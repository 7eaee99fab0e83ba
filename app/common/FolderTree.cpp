/*
 * Opens folders by name without letting links lead elsewhere, empties folder trees, and walks
 * them, always through held descriptors, so that a name swapped meanwhile is noticed rather than
 * followed. OpenNamedFolder accepts a link in a folder's place only when that link, every link met
 * while resolving its text part by part, and the folder reached share one owner. OpenFolderPath,
 * NamedFolderLinkRefusal and OpenNamedFolders build on it, the last two trying every letter-case
 * spelling of each part. TRemoval and TWalk both hold one folder at a time, check identities on
 * the way down, and go back up through "..", checked against the parent they left.
 */
#include "FolderTree.h"
#include "RoadSteps.h"

#include "ZelFunctions.h"

#include "RoadSteps.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <stdexcept>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Reports the step before acting, retries when a signal interrupts the call, and always adds
// O_CLOEXEC; on failure it returns -1 with errno set.
int OpenAt(int at, const char* name, int flags) {
    int fd;
    obt::steps::Report(obt::steps::TStepKind::Open, "folders.open", name);
    do {
        fd = ::openat(at, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The text of the link held as `fd` (an O_PATH descriptor of it, `st` its status); false with
// errno set when it cannot be read.
bool ReadLinkText(int fd, const struct stat& st, std::string& text) {
    // A link's st_size is its text's length; when it is 0, 255 is guessed. One byte more is asked
    // for, so a result shorter than the buffer proves the text whole: size 10 gives 11 bytes, and
    // 10 read ends the loop.
    text.assign(std::size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
        // An empty name makes readlinkat read the link held as fd itself, so the text comes from
        // the link already judged.
        const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
        if (n < 0) return false;
        if (std::size_t(n) < text.size()) {
            text.resize(std::size_t(n));
            return true;
        }
        // A read that fills the whole buffer may be cut short, so the buffer is doubled and the
        // read repeated.
        text.resize(text.size() * 2);
    }
}

// The one hook shared by every removal; it stays empty until SetRemovalHook installs one.
TRemovalHook& Hook() {
    static TRemovalHook hook;
    return hook;
}

// Lets the hook, when one is set, act just before a removal step touches name under at.
void RunHook(TRemovalStep step, int at, const std::string& name) {
    if (Hook()) Hook()(step, at, name);
}

}  // namespace

// The kernel resolves this path to the descriptor's own file, so a path can be read or a mode
// changed without going through a name.
std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Empty when the link cannot be read; at most PATH_MAX bytes are taken.
QString PathOfDescriptor(int fd) {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink(DescriptorPath(fd).c_str(), buf, PATH_MAX);
    return n > 0 ? QFile::decodeName(QByteArray(buf, int(n))) : QString();
}

// Closes what was held before taking the new descriptor; -1 leaves it holding nothing.
void TFd::Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// On return, either Fd holds the folder, or Error or Refused says why not. The name is opened
// without following, so a folder is taken as it stands and a link is resolved by hand below.
TNamedFolder OpenNamedFolder(int at, const std::string& name) {
    TNamedFolder out;
    TFd own(OpenAt(at, name.c_str(), O_PATH | O_NOFOLLOW));
    if (!own.Valid()) {
        out.Error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(own.Get(), &st) != 0) {
        out.Error = errno;
        return out;
    }
    if (S_ISDIR(st.st_mode)) {
        out.FolderOwner = st.st_uid;
        out.Id = TFileId::Of(st);
        out.Fd = std::move(own);
        return out;
    }
    // Anything that is neither a folder nor a link is reported as ENOTDIR.
    if (!S_ISLNK(st.st_mode)) {
        out.Error = ENOTDIR;
        return out;
    }
    // The link's owner and text come from the link held open, so the link judged is the link
    // followed, whatever is put under its name meanwhile.
    out.ThroughLink = true;
    out.LinkId = TFileId::Of(st);
    out.LinkOwner = st.st_uid;
    if (!ReadLinkText(own.Get(), st, out.Target)) {
        out.Error = errno;
        return out;
    }
    // The text is followed part by part, each part opened without following a link: every link
    // met on the way (another disk's folder replaced by a link, a link in the text's path) is
    // read through its own descriptor as well and judged like the first.
    std::vector<std::string> parts;  // still to go, the next one last
    // Splits on '/', dropping empty parts, and stacks them so that the first part ends up last and
    // is taken first: pushing "a//b" onto [x] gives [x, b, a]. A link text met midway lands on
    // top, so its parts come before the rest of the earlier text.
    const auto push = [&](const std::string& text) {
        std::vector<std::string> split;
        for (std::size_t from = 0; from <= text.size();) {
            std::size_t to = text.find('/', from);
            if (to == std::string::npos) to = text.size();
            if (to > from) split.push_back(text.substr(from, to - from));
            from = to + 1;
        }
        parts.insert(parts.end(), split.rbegin(), split.rend());
    };
    struct TChainLink {
        TFd fd;
        uid_t owner;
    };
    std::vector<TChainLink> chain;
    // An absolute text starts from "/", a relative one from the folder holding the link, as the
    // kernel would resolve it.
    TFd cur(OpenAt(out.Target.starts_with('/') ? AT_FDCWD : at, out.Target.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY));
    push(out.Target);
    // The first link counts as one.
    int links = 1;
    while (cur.Valid() && !parts.empty()) {
        const std::string part = std::move(parts.back());
        parts.pop_back();
        // "." is skipped; ".." needs nothing special, since it is opened relative to the folder
        // reached so far.
        if (part == ".") continue;
        TFd next(OpenAt(cur.Get(), part.c_str(), O_PATH | O_NOFOLLOW));
        if (!next.Valid()) {
            out.Error = errno;
            return out;
        }
        if (::fstat(next.Get(), &st) != 0) {
            out.Error = errno;
            return out;
        }
        if (S_ISDIR(st.st_mode)) {
            cur = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            out.Error = ENOTDIR;
            return out;
        }
        std::string text;
        // The counter rises before the check, so the 40th link met is still read and the 41st ends
        // with ELOOP.
        if (++links > 40) errno = ELOOP;
        if (links > 40 || !ReadLinkText(next.Get(), st, text)) {
            out.Error = errno;
            return out;
        }
        chain.push_back({std::move(next), st.st_uid});
        // An absolute text restarts from the root; a relative one continues from the folder that
        // holds the link, which cur still is.
        if (text.starts_with('/')) cur.Reset(OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
        push(text);
    }
    // cur is invalid here only when an open of "/" or of the starting folder failed, and errno
    // comes from that open.
    if (!cur.Valid() || ::fstat(cur.Get(), &st) != 0) {
        out.Error = errno;
        return out;
    }
    out.FolderOwner = st.st_uid;
    out.Id = TFileId::Of(st);
    // The first link's owner is compared with the final folder's; a mismatch is refused with
    // ChainLink left empty, so the refusal text names the first link.
    if (out.FolderOwner != out.LinkOwner) {
        out.Refused = true;
        return out;
    }
    // Every further link must have the folder's owner as well; the first that does not is named,
    // together with the folder reached, for the refusal text.
    for (const TChainLink& link : chain) {
        if (link.owner == out.FolderOwner) continue;
        out.Refused = true;
        out.ChainLinkOwner = link.owner;
        out.ChainLink = PathOfDescriptor(link.fd.Get());
        out.Reached = PathOfDescriptor(cur.Get());
        return out;
    }
    out.Fd = std::move(cur);
    return out;
}

// Splits the cleaned path into a parent and a last name: "/a/b/" gives "/a" and "b", "b" gives "."
// and "b", and "/" gives "/" and ".". The parent is opened as given, and only the last name is
// judged by OpenNamedFolder.
TNamedFolder OpenFolderPath(const QString& path) {
    const QString folder = QDir::cleanPath(path);
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    const QString parent = slash < 0 ? QStringLiteral(".") : slash == 0 ? QStringLiteral("/") : folder.left(slash);
    const QString name = folder == QStringLiteral("/") ? QStringLiteral(".") : folder.mid(slash + 1);
    TNamedFolder out;
    if (folder.isEmpty()) {
        out.Error = ENOENT;
        return out;
    }
    const TFd at(::open(QFile::encodeName(parent).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.Valid()) {
        out.Error = errno;
        return out;
    }
    return OpenNamedFolder(at.Get(), QFile::encodeName(name).toStdString());
}

// The user name for uid, or the number itself when there is no entry or the reentrant lookup into
// a 16 KiB buffer fails.
QString OwnerName(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

// With ChainLink set, the text names the further link, its owner, the folder reached and that
// folder's owner; otherwise it names the first link's owner, the link text as read and the
// folder's owner.
QString LinkRefusalText(const QString& link, const TNamedFolder& folder) {
    if (!folder.ChainLink.isEmpty())
        return QStringLiteral(
                   "A(z) %1 hivatkozást a program nem követi: egy másik hivatkozáson át vezet tovább (%2), amelynek "
                   "tulajdonosa %3, a mappáé pedig, ahová végül mutat (%4), %5. Egy mappa helyén álló hivatkozást a program "
                   "csak akkor követ, ha a hivatkozásnak, a rajta át elért további hivatkozásoknak és a mappának ugyanaz a "
                   "tulajdonosa.")
            .arg(link, folder.ChainLink, OwnerName(folder.ChainLinkOwner), folder.Reached, OwnerName(folder.FolderOwner));
    return QStringLiteral(
               "A(z) %1 hivatkozást a program nem követi: a hivatkozás tulajdonosa %2, a mappáé pedig, ahová mutat (%3), "
               "%4. Egy mappa helyén álló hivatkozást a program csak akkor követ, ha a hivatkozásnak és a mappának "
               "ugyanaz a tulajdonosa.")
        .arg(link, OwnerName(folder.LinkOwner), QFile::decodeName(QByteArray::fromStdString(folder.Target)),
             OwnerName(folder.FolderOwner));
}

// Empty when root cannot be opened or no refused link is met; otherwise the refusal text of the
// first one found. Every letter-case spelling of each part is tried in every folder reached, so a
// link is judged whichever spelling a search may take.
QString NamedFolderLinkRefusal(const QString& root, const QString& relative) {
    struct THeld {
        TFd fd;
        QString path;
    };
    std::vector<THeld> held;
    {
        TFd top(OpenAt(AT_FDCWD, QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY));
        if (!top.Valid()) return {};
        // Trailing slashes are cut so that joined paths carry one slash: "/x//" becomes "/x",
        // while "/" stays.
        QString path = root;
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
        held.push_back({std::move(top), path});
    }
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    for (const QString& part : relative.split(separators, Qt::SkipEmptyParts)) {
        // Each spelling of the part that the run's search may take (letter case aside).
        std::vector<THeld> next;
        for (const THeld& at : held) {
            std::vector<std::string> names {QFile::encodeName(part).toStdString()};
            if (TFd listing(OpenAt(at.fd.Get(), ".", O_RDONLY | O_DIRECTORY)); listing.Valid()) {
                if (DIR* d = ::fdopendir(listing.Get())) {
                    // closedir now owns and closes the descriptor, so the TFd lets go of it.
                    listing.Release();
                    while (const dirent* e = ::readdir(d)) {
                        // The exact spelling is already first in names and is not added twice.
                        if (e->d_name != names.front() && QFile::decodeName(e->d_name).compare(part, Qt::CaseInsensitive) == 0)
                            names.emplace_back(e->d_name);
                    }
                    ::closedir(d);
                }
            }
            for (const std::string& name : names) {
                const QString path = at.path + QLatin1Char('/') + QFile::decodeName(QByteArray::fromStdString(name));
                TNamedFolder found = OpenNamedFolder(at.fd.Get(), name);
                if (found.Refused) return LinkRefusalText(path, found);
                // A part that is missing, or is not a folder, just ends that branch.
                if (found.Fd.Valid()) next.push_back({std::move(found.Fd), path});
            }
        }
        held = std::move(next);
    }
    return {};
}

// Returns every folder reached from root: the fixed parts taken only as spelled, then the variable
// parts in any letter case, each held folder carrying the spelling its variable parts were found
// under. A missing root gives none; a refused link, or a folder unreachable for another reason,
// throws.
std::vector<THeldFolder> OpenNamedFolders(const QString& root, const QString& fixed, const QString& variable) {
    std::vector<THeldFolder> held;
    {
        TFd top(OpenAt(AT_FDCWD, QFile::encodeName(root).constData(), O_PATH | O_DIRECTORY));
        QString path = root;
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
        if (!top.Valid()) {
            // A missing root is no error: there is simply nothing under it.
            if (errno == ENOENT) return {};
            throw std::runtime_error(QStringLiteral("A(z) %1 mappa nem érhető el: %2")
                                         .arg(path + QLatin1Char('/'), SystemText(errno))
                                         .toStdString());
        }
        held.push_back({std::move(top), path, QString()});
    }
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList fixedParts = fixed.split(separators, Qt::SkipEmptyParts);
    const QStringList variableParts = variable.split(separators, Qt::SkipEmptyParts);
    for (qsizetype i = 0; i < fixedParts.size() + variableParts.size(); ++i) {
        const bool exactOnly = i < fixedParts.size();
        const QString part = exactOnly ? fixedParts[i] : variableParts[i - fixedParts.size()];
        std::vector<THeldFolder> next;
        for (const THeldFolder& at : held) {
            const std::string exact = QFile::encodeName(part).toStdString();
            std::vector<std::string> names {exact};
            if (!exactOnly) {
                std::vector<std::string> others;
                if (TFd listing(OpenAt(at.Fd.Get(), ".", O_RDONLY | O_DIRECTORY)); listing.Valid()) {
                    if (DIR* d = ::fdopendir(listing.Get())) {
                        listing.Release();
                        while (const dirent* e = ::readdir(d)) {
                            if (e->d_name != exact && QFile::decodeName(e->d_name).compare(part, Qt::CaseInsensitive) == 0)
                                others.emplace_back(e->d_name);
                        }
                        ::closedir(d);
                    }
                }
                // Sorting makes the result independent of listing order; the exact spelling stays
                // first.
                std::sort(others.begin(), others.end());
                names.insert(names.end(), others.begin(), others.end());
            }
            for (const std::string& name : names) {
                const QString shown = QFile::decodeName(QByteArray::fromStdString(name));
                const QString path = at.Path + QLatin1Char('/') + shown;
                TNamedFolder found = OpenNamedFolder(at.Fd.Get(), name);
                if (found.Refused) throw std::runtime_error(LinkRefusalText(path, found).toStdString());
                if (found.Fd.Valid()) {
                    // Empty for fixed parts; for variable ones, the names as found joined by '/',
                    // so "Foo" then "bar" give "Foo/bar".
                    const QString spelling = exactOnly ? QString() : at.Spelling.isEmpty() ? shown : at.Spelling + QLatin1Char('/') + shown;
                    next.push_back({std::move(found.Fd), path, spelling});
                } else if (found.Error != ENOENT && found.Error != ENOTDIR) {
                    throw std::runtime_error(QStringLiteral("A(z) %1 mappa nem érhető el: %2")
                                                 .arg(path + QLatin1Char('/'), SystemText(found.Error))
                                                 .toStdString());
                }
            }
        }
        held = std::move(next);
    }
    return held;
}

void CheckNamedFolderLinks(const QString& root, const QString& relative) {
    const QString refusal = NamedFolderLinkRefusal(root, relative);
    if (!refusal.isEmpty()) throw std::runtime_error(refusal.toStdString());
}

// ---- Removal -------------------------------------------------------------------------------

ETreeRemoval::ETreeRemoval(int code, std::string where) : ESystemError(code), where_(std::move(where)) {}

// ESTALE marks a folder changed under the removal; the reason is stored in text_ so that what()
// returns a pointer living as long as the exception.
ETreeRemoval ETreeRemoval::Changed(std::string where) {
    ETreeRemoval e(ESTALE, std::move(where));
    e.changed_ = true;
    e.text_ = e.Reason().toStdString();
    return e;
}

const char* ETreeRemoval::what() const noexcept { return changed_ ? text_.c_str() : ESystemError::what(); }

QString ETreeRemoval::Reason() const {
    if (changed_) return QStringLiteral("A mappa a törlés közben megváltozott (áthelyezték vagy kicserélték).");
    return QString::fromUtf8(ESystemError::what());
}

// Returns the hook it replaces, so a caller can put it back.
TRemovalHook SetRemovalHook(TRemovalHook hook) { return std::exchange(Hook(), std::move(hook)); }

// When reading is refused, the owner's read, write and search rights are added through the
// descriptor's /proc path and the open is tried once more; any other failure returns -1 with errno
// set.
int OpenFolderForReading(int folder) {
    int fd = OpenAt(folder, ".", O_RDONLY | O_DIRECTORY);
    if (fd >= 0 || errno != EACCES) return fd;
    struct stat st {};
    if (::fstat(folder, &st) != 0) return -1;
    // Only through the descriptor: a name could be swapped for a link to something else.
    obt::steps::Report(obt::steps::TStepKind::Mode, "folders.make-readable", DescriptorPath(folder));
    if (::chmod(DescriptorPath(folder).c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return -1;
    return OpenAt(folder, ".", O_RDONLY | O_DIRECTORY);
}

// Removes name only while it is still a folder with identity id. A name gone or replaced throws
// Changed; any other failure throws the system error for where. The hook runs first.
void RemoveEmptyFolderAt(int at, const std::string& name, TFileId id, const std::string& where) {
    RunHook(TRemovalStep::RemoveFolder, at, name);
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) throw ETreeRemoval::Changed(where);
        throw ETreeRemoval(errno, where);
    }
    if (!S_ISDIR(st.st_mode) || !(TFileId::Of(st) == id)) throw ETreeRemoval::Changed(where);
    obt::steps::Report(obt::steps::TStepKind::Remove, "folders.remove-folder", name);
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) throw ETreeRemoval(errno, where);
}

namespace {

// The removal's walk. One folder is held at a time (the one being emptied); the way back up
// goes through "..", checked against the folder that was left. Each level keeps its name, its
// identity and the subfolders still to be entered, on the heap.
class TRemoval {
public:
    // between_ is held by reference, so the function passed must outlive the run.
    explicit TRemoval(const std::function<void()>& betweenEntries) : between_(betweenEntries) {}

    // Empties the top folder, then, depth first, enters each listed subfolder, empties it, climbs
    // back and removes it; the top folder itself is kept. Throws at the first failure, leaving
    // whatever was not yet reached.
    void Run(int folder) {
        cur_.Reset(OpenFolderForReading(folder));
        if (!cur_.Valid()) throw ETreeRemoval(errno, std::string());
        struct stat st {};
        if (::fstat(cur_.Get(), &st) != 0) throw ETreeRemoval(errno, std::string());
        dev_ = st.st_dev;
        MakeWritable(st);
        // The top level has an empty name; its identity is what Climb checks on returning to it.
        levels_.push_back({std::string(), TFileId::Of(st), {}, 0, 0});
        Empty();
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next < level.folders.size()) {
                const Sub sub = std::move(level.folders[level.next++]);
                Descend(sub);
                continue;
            }
            const Level done = std::move(levels_.back());
            levels_.pop_back();
            if (levels_.empty()) break;
            Climb();
            // Climb has already cut path_ back to the parent, so done's path is rebuilt as the
            // parent's path plus its name.
            RemoveEmptyFolderAt(cur_.Get(), done.name, done.id, path_ + done.name + "/");
            Between();
        }
    }

private:
    struct Sub {
        std::string name;
        ino_t ino = 0;
    };
    struct Level {
        std::string name;
        TFileId id;
        std::vector<Sub> folders;  // to be entered
        std::size_t next = 0;
        std::size_t pathLength = 0;  // of path_ while this level is the newest
    };

    // Runs the caller's function, when one was given, after each file and each folder removed.
    void Between() {
        if (between_) between_();
    }

    void MakeWritable(const struct stat& st) {
        // Entries of a write-protected folder cannot be removed (failure ignored: the removal of
        // the entries then says why).
        obt::steps::Report(obt::steps::TStepKind::Mode, "folders.make-writable", path_);
        // Only when the owner lacks read, write or search; every other mode bit is kept.
        if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(cur_.Get(), (st.st_mode & 07777) | S_IRWXU);
    }

    // Removes the files and links of the folder held as cur_ and notes its subfolders.
    void Empty() {
        // The whole listing is read before anything is removed, so removals cannot disturb the
        // listing; "." and ".." are skipped.
        Level& level = levels_.back();
        struct Entry {
            std::string name;
            unsigned char type;
            ino_t ino;
        };
        std::vector<Entry> entries;
        {
            // Listing uses a copy of the descriptor, because closedir closes what fdopendir was
            // given, and cur_ must stay open.
            const int listing = ::dup(cur_.Get());
            DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
            if (!d) {
                const int error = errno;
                if (listing >= 0) ::close(listing);
                throw ETreeRemoval(error, path_);
            }
            for (;;) {
                // Cleared so that a null from readdir can be told apart: errno 0 means the end,
                // anything else a read error.
                errno = 0;
                const dirent* e = ::readdir(d);
                if (!e) break;
                const char* n = e->d_name;
                if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
                entries.push_back({n, e->d_type, e->d_ino});
            }
            const int error = errno;
            ::closedir(d);
            if (error != 0) throw ETreeRemoval(error, path_);
        }
        for (auto& entry : entries) {
            // Where the listing gives no type, the entry is looked up without following links; an
            // entry gone meanwhile is skipped, and a link counts as a file.
            if (entry.type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(cur_.Get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    throw ETreeRemoval(errno, path_ + entry.name);
                }
                entry.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            // Subfolders wait for Descend, which checks them against the inode listed here.
            if (entry.type == DT_DIR) {
                level.folders.push_back({std::move(entry.name), entry.ino});
                continue;
            }
            obt::steps::Report(obt::steps::TStepKind::Remove, "folders.remove-file", entry.name);
            if (::unlinkat(cur_.Get(), entry.name.c_str(), 0) != 0) {
                // A folder now where a file was listed was put there by someone else: not ours.
                if (errno == EISDIR || errno == EPERM) {
                    struct stat st {};
                    if (::fstatat(cur_.Get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                        throw ETreeRemoval::Changed(path_ + entry.name + "/");
                }
                // A file already gone counts as removed.
                if (errno != ENOENT) throw ETreeRemoval(errno, path_ + entry.name);
            }
            Between();
        }
    }

    // Enters a listed subfolder only while it is still the folder listed (the same inode on the
    // same device), then makes it writable and empties it.
    void Descend(const Sub& sub) {
        const std::string where = path_ + sub.name + "/";
        RunHook(TRemovalStep::Descend, cur_.Get(), sub.name);
        TFd fd(OpenAt(cur_.Get(), sub.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        struct stat st {};
        if (!fd.Valid()) {
            if (errno == ENOENT) return;  // gone meanwhile
            if (errno != EACCES) {
                // ENOTDIR, ELOOP: a link or a file in the folder's place, which is not the folder
                // listed.
                if (errno == ENOTDIR || errno == ELOOP) throw ETreeRemoval::Changed(where);
                throw ETreeRemoval(errno, where);
            }
            // A folder the user may not read: known by its identity first, then given the
            // owner's rights through its own descriptor, never by its name.
            TFd held(OpenAt(cur_.Get(), sub.name.c_str(), O_PATH | O_NOFOLLOW));
            if (!held.Valid()) {
                if (errno == ENOENT) return;
                throw ETreeRemoval(errno, where);
            }
            if (::fstat(held.Get(), &st) != 0) throw ETreeRemoval(errno, where);
            if (!S_ISDIR(st.st_mode) || st.st_ino != sub.ino) throw ETreeRemoval::Changed(where);
            if (st.st_dev != dev_) throw ETreeRemoval(EXDEV, where);
            RunHook(TRemovalStep::ModeChange, cur_.Get(), sub.name);
            fd.Reset(OpenFolderForReading(held.Get()));
            if (!fd.Valid()) throw ETreeRemoval(errno, where);
        }
        if (::fstat(fd.Get(), &st) != 0) throw ETreeRemoval(errno, where);
        // Another file system mounted here is not part of the folder; a folder other than the
        // one listed was put in its place.
        if (st.st_dev != dev_) throw ETreeRemoval(EXDEV, where);
        // A folder opened directly gets the same device and inode checks on its open descriptor.
        if (st.st_ino != sub.ino) throw ETreeRemoval::Changed(where);
        cur_ = std::move(fd);
        MakeWritable(st);
        path_ = where;
        // pathLength records path_ including this level's name, so Climb can cut back to it later.
        levels_.push_back({sub.name, TFileId::Of(st), {}, 0, path_.size()});
        Empty();
    }

    // From the folder just emptied up to its parent, the newest level.
    void Climb() {
        const std::string left = path_;
        TFd up(OpenAt(cur_.Get(), "..", O_RDONLY | O_DIRECTORY));
        if (!up.Valid()) throw ETreeRemoval(errno, left);
        struct stat st {};
        if (::fstat(up.Get(), &st) != 0) throw ETreeRemoval(errno, left);
        const Level& parent = levels_.back();
        // left keeps the emptied folder's path for errors, while path_ returns to the parent's.
        path_.resize(parent.pathLength);
        // The emptied folder was moved elsewhere meanwhile: its parent is not where the walk came
        // from, and nothing is removed there.
        if (!(TFileId::Of(st) == parent.id)) throw ETreeRemoval::Changed(left);
        cur_ = std::move(up);
    }

    const std::function<void()>& between_;
    TFd cur_;
    dev_t dev_ = 0;
    std::vector<Level> levels_;
    std::string path_;  // of the newest level relative to the top, ending in "/" (empty at the top)
};

}  // namespace

// Removes everything inside folder but not folder itself.
void RemoveFolderContents(int folder, const std::function<void()>& betweenEntries) { TRemoval(betweenEntries).Run(folder); }

// ---- Walk ----------------------------------------------------------------------------------

int ListFolderAt(int fd, std::vector<TListedEntry>& out) {
    // Appends every entry except "." and "..". A missing type is filled by fstatat without
    // following links; when that fails, the entry keeps DT_UNKNOWN and its errno in Error. Returns
    // 0, or the error from opening or reading the listing; entries read before a read error stay
    // in out.
    const int listing = ::dup(fd);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        return error;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            error = errno;
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        TListedEntry entry{n, e->d_type, e->d_ino, 0};
        if (entry.Type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) entry.Error = errno;
            else entry.Type = IFTODT(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return error;
}

namespace {

// True only when fd is the folder with identity id; a failing fstat counts as not.
bool SameFolder(int fd, TFileId id) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && TFileId::Of(st) == id;
}

// Walks the tree under top depth first, holding one folder at a time. The visitor fills each
// folder's list of subfolders to enter and can end the walk through GoOn.
class TWalk {
public:
    // enter_ and climb_ are the step labels reported, built from where.
    TWalk(int top, TTreeVisitor& visitor, std::string_view where)
        : top_(top), visitor_(visitor), enter_(std::string(where) + ".enter"), climb_(std::string(where) + ".climb") {}

    void Run() {
        obt::steps::Report(obt::steps::TStepKind::Open, enter_, std::string());
        cur_.Reset(OpenAt(top_, ".", O_RDONLY | O_DIRECTORY));
        struct stat st {};
        // An unreachable top is reported with an empty path, and nothing is visited.
        if (!cur_.Valid() || ::fstat(cur_.Get(), &st) != 0) return visitor_.Unreachable(std::string(), errno);
        levels_.push_back({std::string(), TFileId::Of(st), 0, {}, 0});
        // The visitor fills the level's folders with the subfolders to walk, each with its listed
        // inode, where 0 means unchecked.
        visitor_.Visit(cur_.Get(), path_, levels_.back().name, 0, levels_.back().folders);
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.next < level.folders.size()) {
                auto sub = std::move(level.folders[level.next++]);
                // GoOn is asked before each descent; false ends the walk at once, with no
                // BeforeClimb for the levels still open.
                if (!visitor_.GoOn()) break;
                Descend(std::move(sub.first), sub.second);
                continue;
            }
            // Every level except the top gets BeforeClimb with its own path before it is left.
            if (levels_.size() > 1) visitor_.BeforeClimb(path_);
            levels_.pop_back();
            if (!levels_.empty()) Climb();
        }
    }

private:
    struct Level {
        std::string name;
        TFileId id;
        std::size_t pathLength = 0;  // of path_ up to and including this folder's "/"
        std::vector<std::pair<std::string, ino_t>> folders;  // to be walked
        std::size_t next = 0;
    };

    void Descend(std::string name, ino_t listed) {
        const std::string where = path_ + name + "/";
        visitor_.BeforeDescend(where);
        obt::steps::Report(obt::steps::TStepKind::Open, enter_, where);
        TFd fd(OpenAt(cur_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
        struct stat st {};
        // A subfolder that fails to open is reported to the visitor and skipped, and the walk
        // stays where it was.
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return visitor_.Unreachable(where, errno);
        // A different folder now under the listed name is reported as ESTALE.
        if (listed != 0 && st.st_ino != listed) return visitor_.Unreachable(where, ESTALE);
        cur_ = std::move(fd);
        path_ = where;
        levels_.push_back({std::move(name), TFileId::Of(st), path_.size(), {}, 0});
        Level& level = levels_.back();
        visitor_.Visit(cur_.Get(), path_, level.name, levels_.size() - 1, level.folders);
    }

    // Back to the newest level from the folder below it; where ".." is not that folder any more
    // (the folder below was moved), down again from the top, each folder known by its identity.
    void Climb() {
        obt::steps::Report(obt::steps::TStepKind::Open, climb_, path_);
        TFd up(OpenAt(cur_.Get(), "..", O_RDONLY | O_DIRECTORY));
        if (up.Valid() && SameFolder(up.Get(), levels_.back().id)) {
            cur_ = std::move(up);
        } else {
            // From the top, each kept level is opened again by name and checked by identity;
            // reached counts the levels matched.
            cur_.Reset(OpenAt(top_, ".", O_RDONLY | O_DIRECTORY));
            std::size_t reached = 0;
            if (cur_.Valid() && SameFolder(cur_.Get(), levels_[0].id)) {
                for (reached = 1; reached < levels_.size(); ++reached) {
                    TFd fd(OpenAt(cur_.Get(), levels_[reached].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
                    if (!fd.Valid() || !SameFolder(fd.Get(), levels_[reached].id)) break;
                    cur_ = std::move(fd);
                }
            }
            // Example: with levels top, a and b kept after leaving c, and b replaced, reached is
            // 2. "a/b/" is then reported unreachable, levels shrink to top and a, cur_ is a, and
            // the walk goes on with a's remaining subfolders.
            if (reached < levels_.size()) {
                const std::string lost = path_.substr(0, levels_[reached].pathLength);
                levels_.resize(reached);
                visitor_.Unreachable(lost, ENOENT);
            }
        }
        // path_ returns to the newest level kept, or becomes empty when even the top was lost,
        // which ends Run's loop.
        path_.resize(levels_.empty() ? 0 : levels_.back().pathLength);
    }

    const int top_;
    TTreeVisitor& visitor_;
    const std::string enter_, climb_;
    TFd cur_;  // the folder of the newest level
    std::vector<Level> levels_;
    std::string path_;  // of the newest level, ending in "/" (empty at the top)
};

}  // namespace

// Failures met along the way go to the visitor's Unreachable.
void WalkTree(int top, TTreeVisitor& visitor, std::string_view where) { TWalk(top, visitor, where).Run(); }
