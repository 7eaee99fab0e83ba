// The file search of add and move calls, the item list, and the public add operations.
//
// The search keeps no frame per folder on the call stack and no descriptor per level: it holds
// the folder a mask names and the one folder it is in, enters each subfolder relative to that
// folder (never through a link, and only when it is still the folder listed) and climbs back
// through "..", checked against the folder it came from. Trees of any depth are searched, and
// their files are read later relative to the folder held (TZASourceFolder), so that a path longer
// than the system takes does not matter.
#include "ZipArchiver.h"

#include "RoadSteps.h"
#include "ZAStrFunc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace za {

TZASourceFolder::~TZASourceFolder() {
    if (Fd >= 0) ::close(Fd);
}

namespace {

struct TSearchEntry {
    std::string Name;  // the bytes on disk
    std::string Text;  // the name in UTF-8, for masks and order (DiskNameToUtf8)
    std::int32_t Attributes = 0;
    std::int64_t Size = 0;
    std::int64_t ModTime = 0;  // last write, seconds since 1970
    std::uint64_t Dev = 0, Ino = 0;  // of the entry itself, or of a link's target
    bool Link = false;  // a link to a regular file or to a folder
    bool IsFolder() const { return (Attributes & 0x10) != 0; }
};

// Only a folder that is not there has nothing to list; any other error (no permission, a link
// loop, a path through a file, an I/O error) means that it cannot be reached, which is a failure.
bool IsMissing(int error) { return error == ENOENT; }

// Ends a search that was stopped, or whose failure event answered fxaAbort: the add or move
// call gives its transaction up and returns.
struct TSearchAborted {};

// A descriptor closed at the end of its scope.
class THandle {
public:
    THandle() = default;
    explicit THandle(int fd) : fd_(fd) {}
    ~THandle() { Reset(); }
    THandle(THandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    THandle& operator=(THandle&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

int OpenAt(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens the folder at path for listing, following links (the folder a mask names is the one the
// installation names, wherever it lies).
int OpenFolder(const std::string& path) { return OpenAt(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY); }

bool SameFile(int fd, std::uint64_t dev, std::uint64_t ino) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The canonical path of what fd holds, as the system names it; empty when it cannot be had (a
// path longer than the system names, or no /proc).
std::string RealPathOfFd(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Lists the regular files and folders of the folder held readable by fd, sorted
// case-insensitively and then by bytes, into out; links to files and to folders are listed with
// Link set. Special files (FIFOs, sockets, devices), broken links and link loops are never
// listed. Returns 0, or the error that kept the folder (or an entry of it) from being read;
// ECANCELED once stop is set.
int ListFolderAt(int fd, std::vector<TSearchEntry>& out, const std::atomic<bool>* stop) {
    out.clear();
    const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        return error;
    }
    ::rewinddir(d);  // the copy shares its place with fd: a listing starts at the beginning
    int error = 0;
    for (std::size_t seen = 0;; ++seen) {
        if (stop && (seen & 255) == 255 && stop->load(std::memory_order_relaxed)) {
            error = ECANCELED;
            break;
        }
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            error = errno;
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            error = errno;
            break;
        }
        bool link = false;
        if (S_ISLNK(st.st_mode)) {
            // A link to a file is read through (where its target may be read); a link to a folder
            // is listed for the search to judge, and neither a broken link nor a loop is listed.
            // A link whose target cannot be looked at is listed as a file, which the search then
            // reports.
            link = true;
            if (::fstatat(fd, name.c_str(), &st, 0) != 0) {
                if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
                st = {};
                st.st_mode = S_IFREG | S_IWUSR;
            }
            if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
        }
        TSearchEntry entry;
        if (S_ISDIR(st.st_mode)) {
            entry.Attributes = 0x10;
        } else if (S_ISREG(st.st_mode)) {
            entry.Attributes = 0x20;
            if (!(st.st_mode & S_IWUSR)) entry.Attributes |= 0x01;
            entry.Size = st.st_size;
        } else {
            continue;
        }
        if (name.starts_with('.')) entry.Attributes |= 0x02;
        entry.ModTime = st.st_mtime;
        entry.Dev = st.st_dev;
        entry.Ino = st.st_ino;
        entry.Link = link;
        entry.Text = DiskNameToUtf8(name);
        entry.Name = std::move(name);
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    if (error != 0) {
        out.clear();
        return error;
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(LowerCaseName(out[i].Text), i);
    std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return out[a.second].Name < out[b.second].Name;
    });
    std::vector<TSearchEntry> sorted;
    sorted.reserve(out.size());
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    out = std::move(sorted);
    return 0;
}

// The same for the folder at path, following links.
int ListFolder(const std::string& folder, std::vector<TSearchEntry>& out) {
    out.clear();
    const THandle fd(OpenFolder(folder));
    if (!fd.Valid()) return errno;
    return ListFolderAt(fd.Get(), out, nullptr);
}

// The canonical path of an existing folder or file, without a trailing "/"; empty when it cannot
// be had.
std::string RealPathOf(const std::string& path) {
    char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
    if (!real) return {};
    std::string out = real;
    std::free(real);
    return out;
}

bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// True when path is folder or lies below it (both canonical).
bool Within(const std::string& path, const std::string& folder) {
    return folder == "/" || path == folder || path.starts_with(folder + "/");
}

// A stored name given by a caller or an event, without leading separators, empty parts and "."
// parts; a folder's name keeps its trailing "/". A ".." part stays, for the entry writer to refuse.
std::string CleanStoredName(std::string_view name) {
    std::string out;
    std::size_t from = 0;
    while (from <= name.size()) {
        std::size_t to = name.find('/', from);
        if (to == std::string_view::npos) to = name.size();
        const std::string_view part = name.substr(from, to - from);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        from = to + 1;
    }
    if (!out.empty() && name.back() == '/') out += '/';
    return out;
}

// The existing folders that spell folder (a path ending in "/") with the letter case of its parts
// after the first known characters ignored, as folders copied from Windows vary in case: for each
// part the exact spelling first, then the other spellings in sorted order. A part that is a link
// to a folder is a spelling like a folder: the folder a mask names is the one the installation
// names, wherever it lies. A folder that exists in no spelling gives no path. A folder on the way
// that cannot be read is named in unreadable, with its error, and gives no path.
std::vector<std::string> CaseVariants(const std::string& folder, std::size_t known, std::string& unreadable, int& error) {
    std::vector<std::string> paths {folder.substr(0, known)};
    std::vector<TSearchEntry> entries;
    for (std::size_t i = known, j; (j = folder.find('/', i)) != std::string::npos; i = j + 1) {
        const std::string part = folder.substr(i, j - i);
        std::vector<std::string> next;
        for (const auto& p : paths) {
            if (part.empty() || part == "." || part == "..") {
                next.push_back(p + part + "/");
                continue;
            }
            struct stat st {};
            bool exact = false;
            if (::stat((p + part).c_str(), &st) == 0) {
                exact = S_ISDIR(st.st_mode);
            } else if (!IsMissing(errno)) {
                unreadable = p;
                error = errno;
                return {};
            }
            if (exact) next.push_back(p + part + "/");
            const int listed = ListFolder(p, entries);
            if (listed != 0) {
                // Without its listing only the exact spelling is known; without that as well the
                // folder cannot be searched for.
                if (!exact && !IsMissing(listed)) {
                    unreadable = p;
                    error = listed;
                    return {};
                }
                continue;
            }
            const std::string key = LowerCaseName(part);
            for (const auto& e : entries)
                if (e.IsFolder() && e.Name != part && LowerCaseName(e.Text) == key) next.push_back(p + e.Name + "/");
        }
        if (next.empty()) return {};
        paths = std::move(next);
    }
    return paths;
}

}  // namespace

class TZABaseArchiver::TSearch {
public:
    explicit TSearch(TZABaseArchiver& a) : a_(a) {}

    void SearchMask(const std::string& folder, const std::string& root, const std::string& mask, const std::string& def, bool recurse) {
        const auto [resolved, relative] = a_.ResolveMask(mask, folder);
        if (resolved.empty()) return;
        const bool named = resolved == mask && !HasWildcard(mask);
        // The folder part of the mask is searched in every spelling that exists on disk.
        const std::string base = AddTrailingSlash(CombineWithBase(folder, "", a_.searchBasePath_));
        const std::string maskFolder = FolderOf(resolved);
        std::vector<std::string> variants;
        for (;;) {
            std::string unreadable;
            int error = 0;
            variants = CaseVariants(maskFolder, maskFolder.starts_with(base) ? base.size() : 0, unreadable, error);
            if (unreadable.empty() || !RetryUnreadable(unreadable, error)) break;
        }
        for (const auto& f : variants) {
            StopCheck();
            // The folder a mask names is the folder being archived, measured by its real path (it
            // may be a link itself): a link found below it is read only when its target lies
            // inside it too.
            folderReal_ = RealPathOf(f);
            SearchResolved(folder, root, mask, def, recurse, f + FileNameOf(resolved), relative, named);
        }
    }

private:
    // A folder of the way down: the folder entered, the mask it is searched with, and the
    // subfolders still to be looked at. Its path is the start of path_; no level keeps a path of
    // its own, so that a deep tree takes memory in proportion to its depth only.
    struct TLevel {
        std::string name;  // its name in the folder above (empty for the first)
        std::uint64_t dev = 0, ino = 0;
        std::size_t pathLength = 0;  // of path_ up to and including this folder's "/"
        std::string mask;  // the mask it was searched with; a folder taken in makes it a file-name mask
        bool recurse = true;
        std::vector<TSearchEntry> folders;
        std::size_t next = 0;
    };

    void StopCheck() const {
        if (a_.searchStop_ && a_.searchStop_->load(std::memory_order_relaxed)) throw TSearchAborted {};
    }

    // Opens the folder at path (following links) and lists it into entries, a folder that cannot
    // be read being a file failure. An invalid handle when it is missing or was passed over.
    THandle OpenListed(const std::string& folder, std::vector<TSearchEntry>& entries) {
        for (;;) {
            THandle fd(OpenFolder(folder));
            int error = fd.Valid() ? 0 : errno;
            if (error == 0) error = ListFolderAt(fd.Get(), entries, a_.searchStop_);
            if (error == 0) return fd;
            StopCheck();
            if (IsMissing(error) || !RetryUnreadable(folder, error)) return {};
        }
    }

    // Reports a folder that cannot be read through the failure event: true to try it again,
    // false to pass it over; an abort ends the search.
    bool RetryUnreadable(const std::string& folder, int error) {
        return Failed(AddTrailingSlash(folder), 68, {AddTrailingSlash(folder), std::string(std::strerror(error))}, error);
    }

    // The failure event for a file or folder of the search, as the commit raises it for an entry:
    // true for fxaRetry, false for fxaIgnore; fxaAbort ends the search.
    bool Failed(const std::string& path, std::int32_t code, const TZAFormatArgs& args, int systemError = 0) {
        const EZAException e = EZAException::CreateCodeFmt(code, &a_, args);
        TZAAction action = fxaIgnore;
        a_.failureSystemError_ = systemError;
        a_.DoProcessFileFailure(path, a_.searchMove_ ? poMove : poAdd, e.NativeError, e.ErrorCode, e.what(), action);
        if (action == fxaAbort) throw TSearchAborted {};
        StopCheck();
        return action == fxaRetry;
    }

    // 0 when the target of the link `name` of the folder held by `at` lies inside the folder
    // being archived, or is that folder or one above it (a link to a folder that would lead round
    // in a loop); else the failure to report: 69 when it lies outside, 33 when it cannot be found
    // out.
    std::int32_t LinkFailure(int at, const std::string& name) const {
        const THandle target(OpenAt(at, name.c_str(), O_PATH));
        const std::string real = target.Valid() ? RealPathOfFd(target.Get()) : std::string();
        if (real.empty() || folderReal_.empty()) return 33;
        return Within(real, folderReal_) || Within(folderReal_, real) ? 0 : 69;
    }

    // A link to a folder below the folder being archived is never descended: a target inside it
    // is archived under its own path anyway and a loop leads nowhere new, but a target outside
    // would be left out without a word, so that link is a failure that names it.
    void CheckFolderLink(int at, const std::string& name, const std::string& path) {
        for (std::int32_t code; (code = LinkFailure(at, name)) != 0;)
            if (!Failed(path, code, {path})) return;
    }

    // The folder held by fd, named path (ending in "/"), as the folder its files are read from.
    void HoldSource(int fd, const std::string& path) {
        auto source = std::make_shared<TZASourceFolder>();
        source->Fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (source->Fd < 0) throw EZAException::CreateCodeFmt(68, &a_, {path, std::string(std::strerror(errno))});
        source->Path = path;
        source->Real = folderReal_;
        source_ = std::move(source);
    }

    // The full path of the folder at path, ending in "/", as the candidates found in it are named.
    std::string FullFolder(const std::string& folder, const std::string& def) const {
        return FolderWithBackslash(CombineWithBase(folder, "", def), def);
    }

    void SearchResolved(const std::string& folder, const std::string& root, const std::string& mask, const std::string& def,
                        bool recurse, const std::string& resolved, bool relative, bool named) {
        const std::int32_t searchAttr = a_.searchAttr_;
        std::vector<TSearchEntry> entries;
        // A named path: one entry, no further files and no subfolders.
        if (named) {
            const std::string parent = FolderOf(resolved);
            const std::string name = FileNameOf(resolved);
            const THandle fd = OpenListed(parent, entries);
            if (!fd.Valid()) return;
            const std::string full = FullFolder(parent, def);
            HoldSource(fd.Get(), full);
            for (const auto& e : entries)
                if (e.Name == name && !(e.Link && e.IsFolder()) && Qualifies(e, searchAttr))
                    ConsiderCandidate(e, fd.Get(), full, root);
            return;
        }
        // Files.
        const std::int32_t fileAttr = searchAttr & ~0x10;
        const std::string pattern = FileNameOf(resolved);
        const std::string filesFolder = FolderOf(resolved);
        THandle filesFd = OpenListed(filesFolder, entries);
        if (!filesFd.Valid()) return;
        const std::string filesFull = FullFolder(filesFolder, def);
        HoldSource(filesFd.Get(), filesFull);
        ConsiderFiles(entries, filesFd.Get(), filesFull, pattern, fileAttr, root);
        // Subfolders.
        if (!(searchAttr & 0x10) && !recurse) return;
        std::string sub = filesFolder;
        if (relative && CombineWithBase(sub, "", def).find(DropTrailingSlash(folder)) == std::string::npos)
            sub = AddTrailingSlash(folder);
        TLevel first;
        first.mask = mask;
        first.recurse = recurse;
        sub_ = sub;
        resolved_ = resolved;
        THandle top;
        if (sub == filesFolder) {
            top = std::move(filesFd);
            path_ = filesFull;
            first.folders = std::move(entries);
        } else {
            top = OpenListed(sub, first.folders);
            if (!top.Valid()) return;
            path_ = FullFolder(sub, def);
            HoldSource(top.Get(), path_);
        }
        std::erase_if(first.folders, [](const TSearchEntry& e) { return !e.IsFolder(); });
        struct stat st {};
        if (::fstat(top.Get(), &st) != 0) return;
        first.dev = st.st_dev;
        first.ino = st.st_ino;
        first.pathLength = path_.size();
        Walk(std::move(top), std::move(first), root);
    }

    void ConsiderFiles(const std::vector<TSearchEntry>& entries, int at, const std::string& full, const std::string& pattern,
                       std::int32_t fileAttr, const std::string& root) {
        for (const auto& e : entries) {
            if (e.IsFolder() || !Qualifies(e, fileAttr)) continue;
            if (!ZAWildcardMatch(e.Text, pattern, true)) continue;
            if ((e.Attributes & fileAttr) == 0) continue;
            ConsiderCandidate(e, at, full, root);
        }
    }

    // The subfolders below the folder held by top, depth first, each folder's files before its
    // subfolders, the subfolders in the order of the listing.
    void Walk(THandle top, TLevel first, const std::string& root) {
        top_ = std::move(top);
        cur_.Reset(::fcntl(top_.Get(), F_DUPFD_CLOEXEC, 0));
        if (!cur_.Valid()) throw EZAException::CreateCodeFmt(68, &a_, {path_, std::string(std::strerror(errno))});
        levels_.clear();
        levels_.push_back(std::move(first));
        while (!levels_.empty()) {
            StopCheck();
            TLevel& level = levels_.back();
            if (level.next < level.folders.size()) {
                const TSearchEntry e = level.folders[level.next++];
                std::string mask;
                if (Decide(level, e, root, mask)) Enter(e, std::move(mask), root);
                continue;
            }
            levels_.pop_back();
            if (!levels_.empty()) Climb();
        }
        cur_.Reset();
        top_.Reset();
    }

    // Whether the search leads into the subfolder e of the level, which is the folder held now,
    // and with which mask. The mask is matched against the path of the first folder as the
    // caller's mask names it; below it, where the mask holds no folder part any more, against the
    // name alone (the path before it is the same in both: a path, not a pattern).
    bool Decide(TLevel& level, const TSearchEntry& e, const std::string& root, std::string& mask) {
        const std::int32_t searchAttr = a_.searchAttr_;
        const bool first = levels_.size() == 1;
        const std::string path = (first ? sub_ : path_) + e.Name;
        for (const auto& x : *a_.searchExclusions_)
            if (a_.MatchesMask(path, x, true)) return false;
        bool matches = false;
        if (searchAttr & 0x10) {
            if (!first) {
                matches = ZAWildcardMatch(e.Name, level.mask, true) || ZAWildcardMatch(e.Name + ".", level.mask, true);
            } else if (resolved_.starts_with(sub_) && !HasWildcard(sub_)) {
                const std::string_view rest = std::string_view(resolved_).substr(sub_.size());
                matches = ZAWildcardMatch(e.Name, rest, true) || ZAWildcardMatch(e.Name + ".", rest, true);
            } else {
                matches = ZAWildcardMatch(path, resolved_, true) || ZAWildcardMatch(path + ".", resolved_, true);
            }
        }
        const bool separator = level.mask.find_first_of("/\\") != std::string::npos;
        if (e.Link) {
            // Only a link the search would lead into is judged.
            if (matches || (level.recurse && (!separator || HasWildcard(level.mask)))) CheckFolderLink(cur_.Get(), e.Name, path);
            return false;
        }
        if (matches) {
            if (!ConsiderCandidate(e, cur_.Get(), path_, root)) return false;
            level.mask = FileNameOf(level.mask);
            mask = level.mask;
            return true;
        }
        if (!level.recurse) return false;
        if (!separator) {
            mask = level.mask;
            return true;
        }
        if (!HasWildcard(level.mask)) return false;
        mask = FileNameOf(first ? resolved_ : level.mask);
        return true;
    }

    // Enters the subfolder e of the folder held now and takes its files; its subfolders become
    // the newest level. A folder that is not the one listed any more (moved, swapped, made a
    // link) is never entered.
    void Enter(const TSearchEntry& e, std::string mask, const std::string& root) {
        std::string path = path_ + e.Name + "/";
        obt::steps::Report(obt::steps::TStepKind::Open, "zip.search.enter", path);
        TLevel level;
        THandle fd;
        for (;;) {
            fd.Reset(OpenAt(cur_.Get(), e.Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            int error = fd.Valid() ? 0 : errno;
            // Gone: nothing to search, as for a folder not there. A link or a file in its place is
            // not the folder listed, as another folder put there is not: the folder, which may
            // stand elsewhere in the tree by now, is reported, never passed over quietly.
            if (error == ENOENT) return;
            if (error == ELOOP || error == ENOTDIR) error = ESTALE;
            if (error == 0 && !SameFile(fd.Get(), e.Dev, e.Ino)) error = ESTALE;
            if (error == 0) error = ListFolderAt(fd.Get(), level.folders, a_.searchStop_);
            if (error == 0) break;
            StopCheck();
            if (!RetryUnreadable(path, error)) return;
        }
        path_ = std::move(path);
        level.name = e.Name;
        level.dev = e.Dev;
        level.ino = e.Ino;
        level.pathLength = path_.size();
        level.mask = std::move(mask);
        level.recurse = true;
        cur_ = std::move(fd);
        levels_.push_back(std::move(level));
        TLevel& now = levels_.back();
        ConsiderFiles(now.folders, cur_.Get(), path_, FileNameOf(now.mask), a_.searchAttr_ & ~0x10, root);
        std::erase_if(levels_.back().folders, [](const TSearchEntry& x) { return !x.IsFolder(); });
    }

    // Back to the newest level from the folder below it. Where ".." is not that folder any more
    // (the folder below was moved), down again from the top, each folder known by its identity;
    // a folder no longer on that way is reported, and the search goes on above it.
    void Climb() {
        THandle up(OpenAt(cur_.Get(), "..", O_RDONLY | O_DIRECTORY));
        if (up.Valid() && SameFile(up.Get(), levels_.back().dev, levels_.back().ino)) {
            cur_ = std::move(up);
            path_.resize(levels_.back().pathLength);
            return;
        }
        for (;;) {
            cur_.Reset(::fcntl(top_.Get(), F_DUPFD_CLOEXEC, 0));
            std::size_t reached = 0;
            if (cur_.Valid() && SameFile(cur_.Get(), levels_[0].dev, levels_[0].ino)) {
                for (reached = 1; reached < levels_.size(); ++reached) {
                    THandle fd(OpenAt(cur_.Get(), levels_[reached].name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
                    if (!fd.Valid() || !SameFile(fd.Get(), levels_[reached].dev, levels_[reached].ino)) break;
                    cur_ = std::move(fd);
                }
            }
            if (reached < levels_.size() && RetryUnreadable(path_.substr(0, levels_[reached].pathLength), ENOENT)) continue;
            levels_.resize(reached);
            if (!levels_.empty()) path_.resize(levels_.back().pathLength);
            return;
        }
    }

    // Hidden entries qualify only when the mask holds the hidden bit.
    static bool Qualifies(const TSearchEntry& e, std::int32_t attr) {
        return !((e.Attributes & 0x02) && !(attr & 0x02)) && !(e.IsFolder() && !(attr & 0x10));
    }

    // The entry e of the folder held by at, whose full path is full.
    bool ConsiderCandidate(const TSearchEntry& e, int at, const std::string& full, const std::string& root) {
        StopCheck();
        // The open archive never takes itself in, under whatever name it is reached.
        if (a_.archiveIno_ != 0 && e.Dev == a_.archiveDev_ && e.Ino == a_.archiveIno_) return false;
        std::string candidate = full + e.Name;
        if (e.IsFolder()) candidate += '/';
        for (const auto& x : *a_.searchExclusions_)
            if (a_.MatchesMask(candidate, x, e.IsFolder())) return false;
        // A link that leads out of the folder being archived is not read: a file failure.
        if (e.Link) {
            for (std::int32_t code; (code = LinkFailure(at, e.Name)) != 0;)
                if (!Failed(candidate, code, {candidate})) return false;
        }
        AddCandidate(candidate, root, e, at);
        return true;
    }

    void AddCandidate(const std::string& candidate, const std::string& root, const TSearchEntry& e, int at) {
        const TZAProcessOperation op = a_.searchMove_ ? poMove : poAdd;
        bool confirm = true;
        a_.DoConfirmProcessFile(candidate, op, confirm);
        if (!confirm) return;
        // The item is filled from what the listing found, not by looking the path up again.
        const TFoundSource found {e.Attributes, e.IsFolder() ? -1 : ModTimeDosDateTime(e.ModTime)};
        struct TFound {
            TZABaseArchiver& a;
            TFound(TZABaseArchiver& archiver, const TFoundSource& f) : a(archiver) { a.foundSource_ = &f; }
            ~TFound() { a.foundSource_ = nullptr; }
        } holdFound {a_, found};
        const std::int32_t index = a_.AddOrReplaceItem(candidate, root, true, 0, 0);
        if (index < 0) return;
        TDirItem& it = a_.dirManager_->Directory.ItemPtr(index);
        if (a_.searchMove_) it.Operation = poMove;
        if (!e.IsFolder()) {
            TDirItemSource& source = it.EditSource();
            source.SourceFolder = source_;
            struct stat st {};
            if (::fstat(at, &st) == 0) {
                source.SourceParentDev = st.st_dev;
                source.SourceParentIno = st.st_ino;
            }
        }
        for (const auto& m : a_.NoCompressionMasks) {
            if (a_.MatchesMask(candidate, MaskPath(m), e.IsFolder())) {
                it.Level = 0;
                const std::uint16_t method = (a_.compressionMethod_ == 0 || a_.compressionMethod_ == 8) ? 0 : 255;
                it.Method = it.ActualMethod = method;
                break;
            }
        }
        if (e.IsFolder()) {
            if (a_.zip64Mode_ == zmAlways) it.Zip64 = true;  // a folder has no data: no size placeholder
            return;
        }
        if (e.Size >= 0xFFFFFFFFll || a_.zip64Mode_ == zmAlways) {
            it.Zip64 = true;
            it.UncompressedSize = kPlaceholder32;
            it.UncompressedSize64 = e.Size;
        } else {
            it.UncompressedSize = static_cast<std::uint32_t>(e.Size);
        }
    }

    TZABaseArchiver& a_;
    std::string folderReal_;  // the canonical path of the folder being archived
    std::shared_ptr<const TZASourceFolder> source_;  // the folder the candidates are found in, held
    THandle top_, cur_;        // the first folder of the walk, and the folder it is in
    std::vector<TLevel> levels_;
    std::string path_;          // the full path of the newest level, ending in "/"
    std::string sub_, resolved_;  // the first level's path as the mask is matched against it, and the mask resolved
};

std::pair<std::string, bool> TZABaseArchiver::ResolveMask(const std::string& maskIn, const std::string& folder) const {
    const std::string mask = MaskPath(maskIn);
    const std::string b = CombineWithBase(folder, "", searchBasePath_);
    if (mask.empty()) return {std::string(), false};
    if (mask.front() == '/') return {mask, false};
    if (mask.starts_with("./")) return {AddTrailingSlash(b) + mask.substr(2), false};
    if (mask.find("../") != std::string::npos) return {mask, false};
    return {AddTrailingSlash(b) + mask, true};
}

bool TZABaseArchiver::MatchesMask(const std::string& nameIn, const std::string& maskIn, bool isFolder) const {
    if (maskIn == "*.*") return true;
    std::string name = nameIn;  // a path on disk
    std::string mask = MaskPath(maskIn);
    if (isFolder) {
        name = FolderWithBackslash(name, searchBasePath_);
        if (!mask.empty() && mask.back() != '*') mask = AddTrailingSlash(mask);
    }
    const auto [resolved, relative] = ResolveMask(mask, searchBasePath_);
    if (!relative) {
        const std::string nameFolder = LowerCaseName(FolderOf(name));
        const std::string maskFolder = LowerCaseName(FolderOf(resolved));
        if (nameFolder == maskFolder) return ZAWildcardMatch(name, resolved, true);
        return FileNameOf(resolved) == "*.*" && nameFolder.starts_with(maskFolder);
    }
    std::string n = FileNameOf(RelativePathOf(AddTrailingSlash(searchBasePath_.empty() ? CurrentFolder() : searchBasePath_), name));
    if (n.empty()) n = FileNameOf(DropTrailingSlash(name));
    return ZAWildcardMatch(n, FileNameOf(resolved), true);
}

bool TZABaseArchiver::StoredNameFits(const std::string& storedName) const {
    // As the entry writer forms them: the name in the header, its UTF-16 form (with
    // UnicodeFilenames) and its UTF-8 form (for a name that is not plain ASCII) in extra fields,
    // and room for the largest Zip64 field of the central header and for the AES field.
    const TZANameBytes header = NameToHeaderBytes(storedName, Options.OEMFileNames);
    if (header.Bytes.size() > 0xFFFF) return false;
    std::size_t extras = 4 + 28 + 4 + 7;
    if (UnicodeFilenames) {
        const std::size_t utf16 = 8 + 2 * Utf8ToUtf16(storedName).size();
        if (utf16 > 0xFFFF) return false;
        extras += 4 + utf16;
    }
    const std::vector<std::uint8_t> unicodePath = UnicodePathExtraData(header, storedName);
    if (!unicodePath.empty()) extras += 4 + unicodePath.size();
    return extras <= 0xFFFF;
}

bool TZABaseArchiver::AddFilesByMasks(const std::vector<std::string>& masks, std::int32_t searchAttr,
                                      const std::vector<std::string>& exclusions, bool move, bool recurse) {
    struct TLock {
        TLock() { LockSearch(); }
        ~TLock() { UnlockSearch(); }
    } lock;
    struct TRestore {
        TZABaseArchiver& a;
        std::string saved;
        const std::vector<std::string>* exclusions;
        bool move;
        std::int32_t attr;
        ~TRestore() {
            a.searchBasePath_ = saved;
            a.searchExclusions_ = exclusions;
            a.searchMove_ = move;
            a.searchAttr_ = attr;
        }
    } restore {*this, searchBasePath_, searchExclusions_, searchMove_, searchAttr_};
    searchBasePath_ = CombineWithBase(baseDir_, "", restore.saved);
    if (searchBasePath_.empty()) return true;  // no current folder: nothing can be found
    searchExclusions_ = &exclusions;
    searchMove_ = move;
    searchAttr_ = searchAttr;
    TSearch search(*this);
    const std::string base = searchBasePath_;
    try {
        for (const auto& mask : masks) search.SearchMask(base, base, MaskPath(mask), base, recurse);
    } catch (const TSearchAborted&) {
        return false;
    }
    return true;
}

std::int32_t TZABaseArchiver::AddOrReplaceItem(const std::string& path, const std::string& base, bool fromFile,
                                               std::int32_t attributes, TDateTime dateTime) {
    auto cleanName = [](std::string& n) { n = CleanStoredName(n); };
    // What the search found for the path, or else what the path now names.
    const TFoundSource* source = fromFile ? foundSource_ : nullptr;
    auto isFolder = [&] { return source ? (source->Attributes & 0x10) != 0 : FolderExists(path); };
    std::string name;
    if (fromFile) {
        name = StoredNameFor(path, base, Options.StorePath, searchBasePath_);
        if (isFolder() && !name.empty() && name.back() != '/') name += '/';
    } else {
        name = DropTrailingSlash(SlashPath(path));
    }
    cleanName(name);
    if (name.empty()) return -1;
    std::int32_t attrs = attributes;
    if (fromFile) {
        attrs = source ? source->Attributes : ReadFileAttributes(path);
        if (attrs < 0) attrs = 32;
    }
    std::string comment;
    DoStoreFile(name, attrs, path, comment);
    cleanName(name);
    if (name.empty()) return -1;

    TZADirArray& dir = dirManager_->Directory;
    std::int32_t index = -1;
    TZAProcessOperation operation = poAdd;
    std::string replacedName;
    if (dir.FindByName(name, index)) {
        TDirItem& found = dir.ItemPtr(index);
        bool replace = false;
        switch (Options.OverwriteMode) {
            case omPrompt: {
                std::string dest = BackslashName(name);
                DoConfirmOverwrite(path, dest, replace);
                name = SlashPath(dest);
                cleanName(name);
                if (name.empty()) replace = false;
                break;
            }
            case omAlways: replace = true; break;
            case omNever: replace = false; break;
            case omIfNewer:
            case omIfOlder: {
                // A source without a date (none given, or none the DOS form can hold) never wins.
                const std::int64_t fileTime = fromFile ? (source ? source->DosTime : FileDosDateTime(path))
                                              : dateTime == 0 ? -1 : std::int64_t {DateTimeToDosDateTime(dateTime)};
                const std::uint32_t newTime = static_cast<std::uint32_t>(fileTime);
                const std::uint32_t oldTime = (static_cast<std::uint32_t>(found.ModDate) << 16) | found.ModTime;
                replace = fileTime >= 0 && (Options.OverwriteMode == omIfNewer ? newTime > oldTime : newTime < oldTime);
                break;
            }
        }
        if (!replace) return -1;
        // Two sources of this transaction under one name (names that differ only in letter case
        // on a case-sensitive file system) that would both be written: one of them would be lost.
        if (fromFile && found.Modified && !found.Source().SourceFileName.empty() && found.Source().SourceFileName != path)
            throw EZAException::CreateCodeFmt(67, this, {BackslashName(name)});
        // A name first added in this same transaction stays a new entry. A replacement remembers
        // the name of the entry it replaces, whatever its own spelling, so that the commit can keep
        // that entry when the new data are given up.
        replacedName = found.Modified ? found.Source().OldName : found.StoredName;
        operation = replacedName.empty() ? poAdd : poUpdate;
    } else {
        dir.SetCount(dir.Count() + 1);
        index = dir.Count() - 1;
    }
    FillNewItem(index, path, fromFile, attrs, dateTime, operation);
    dir.SetStoredName(index, name);
    TDirItem& it = dir.ItemPtr(index);
    it.NameLength = static_cast<std::uint16_t>(std::min<std::size_t>(Utf8ToUtf16(name).size(), 0xFFFF));
    it.ExternalAttributes = static_cast<std::uint32_t>(attrs);
    if (comment.size() > 0xFFFF) comment.resize(0xFFFF);
    it.Comment = comment;
    it.CommentLength = static_cast<std::uint16_t>(comment.size());
    it.Extras.clear();
    it.EditSource().OldName = replacedName;
    return index;
}

void TZABaseArchiver::FillNewItem(std::int32_t index, const std::string& path, bool fromFile, std::int32_t attributes,
                                  TDateTime dateTime, TZAProcessOperation operation) {
    TZADirArray& dir = dirManager_->Directory;
    TDirItem& slot = dir.ItemPtr(index);
    TDirItem it;  // every field starts afresh, also for a replaced item
    it.StoredName = slot.StoredName;
    const TFoundSource* found = fromFile ? foundSource_ : nullptr;
    const bool isFolder = fromFile && (found ? (found->Attributes & 0x10) != 0 : FolderExists(path));
    std::uint32_t dos;
    if (fromFile) {
        const std::int64_t t = found ? found->DosTime : FileDosDateTime(path);
        dos = t < 0 ? DateTimeToDosDateTime(ZANow()) : static_cast<std::uint32_t>(t);
    } else {
        dos = DateTimeToDosDateTime(dateTime == 0 ? ZANow() : dateTime);
    }
    const bool baseFormat = dirManager_->EndRecord.Signature == 0x06054141u;
    it.Signature = baseFormat ? 0x03025C61u : 0x02014B50u;
    it.VersionMadeBy = Options.OEMFileNames ? 20 : 0x0B14;
    it.VersionNeeded = baseFormat ? 0x4114 : it.VersionMadeBy;
    it.Flags = password_.empty() ? 0 : 1;
    it.Method = compressionMethod_;
    it.ModTime = static_cast<std::uint16_t>(dos & 0xFFFF);
    it.ModDate = static_cast<std::uint16_t>(dos >> 16);
    it.Crc32 = 0xFFFFFFFFu;
    it.ExternalAttributes = static_cast<std::uint32_t>(attributes);
    it.Modified = true;
    it.EditSource().Password = password_;
    it.EditSource().SourceFileName = fromFile ? path : std::string();
    it.Level = compressionMode_;
    it.ActualMethod = compressionMethod_;
    it.EncryptionMethod = EncryptionMethod;
    it.Operation = operation;
    if (isFolder) {
        it.Method = 0;
        it.Crc32 = 0;
        it.Flags = 2;
        it.Level = 0;
    }
    slot = std::move(it);
}

void TZABaseArchiver::RunAdd(std::string_view fileMask, std::int32_t searchAttr, std::string_view exclusionMask, bool move) {
    CheckOpen();
    CheckSpannedUpdate();
    const std::vector<std::string> masks {MaskPath(fileMask)};
    std::vector<std::string> exclusions;
    if (!exclusionMask.empty()) exclusions.push_back(MaskPath(exclusionMask));
    if (!inMemory_ && !fileName_.empty()) {
        const std::string self = CombineWithBase("", fileName_, "");
        exclusions.push_back(self);
        if (!currentVolumeFileName_.empty()) {
            const std::string volume = CombineWithBase("", currentVolumeFileName_, "");
            if (volume != self) exclusions.push_back(volume);
        }
    }
    BeginUpdate();
    try {
        // A failure of the search answered with fxaAbort gives the transaction up, as the commit
        // does for an entry.
        if (!AddFilesByMasks(masks, searchAttr, exclusions, move, Options.Recurse)) {
            AbandonUpdate();
            return;
        }
        EndUpdate();
    } catch (...) {
        AbandonUpdate();
        throw;
    }
}

void TZABaseArchiver::AddMatchingFiles(std::string_view fileMask, std::int32_t searchAttr, std::string_view exclusionMask) {
    RunAdd(fileMask, searchAttr, exclusionMask, false);
}

void TZABaseArchiver::MoveMatchingFiles(std::string_view fileMask, std::int32_t searchAttr, std::string_view exclusionMask) {
    RunAdd(fileMask, searchAttr, exclusionMask, true);
}

void TZABaseArchiver::AddStreamEntry(std::string_view fileName, std::shared_ptr<TZAStream> stream, bool copyMode, bool ownsStream,
                                     std::int64_t start, std::int64_t size, std::int32_t fileAttr, TDateTime dateTime) {
    CheckOpen();
    CheckSpannedUpdate();
    if (!stream) throw EZAException::CreateCode(6, this);
    BeginUpdate();
    try {
        const std::int32_t index = AddOrReplaceItem(std::string(fileName), std::string(), false, fileAttr, dateTime);
        if (index >= 0) {
            TDirItem& it = dirManager_->Directory.ItemPtr(index);
            it.ExternalAttributes = static_cast<std::uint32_t>(fileAttr);
            if (dateTime != 0) {
                const std::uint32_t dos = DateTimeToDosDateTime(dateTime);
                it.ModTime = static_cast<std::uint16_t>(dos & 0xFFFF);
                it.ModDate = static_cast<std::uint16_t>(dos >> 16);
            }
            // The entry holds the bytes [start, start + size) of the stream; size 0 = to its end.
            std::int64_t length;
            if (copyMode) {
                const std::int64_t saved = stream->Position();
                const std::int64_t from = size == 0 ? 0 : start;
                const std::int64_t count = size == 0 ? stream->Size() : size;
                auto copy = std::make_shared<TZAMemoryStream>();
                std::vector<char> buf(10000);
                stream->Seek(from);
                std::int64_t done = 0;
                while (done < count) {
                    const std::int64_t n = stream->Read(buf.data(), std::min<std::int64_t>(10000, count - done));
                    if (n <= 0) break;
                    copy->WriteAll(buf.data(), n);
                    done += n;
                }
                stream->Seek(saved);
                length = copy->Size();
                it.EditSource().Stream = std::move(copy);
                it.EditSource().StreamStart = 0;
                it.EditSource().OwnsStream = true;
            } else {
                length = size == 0 ? std::max<std::int64_t>(0, stream->Size() - start) : size;
                it.EditSource().Stream = stream;
                it.EditSource().StreamStart = start;
                it.EditSource().OwnsStream = ownsStream;
            }
            it.EditSource().StreamSize = length;
            if (length >= 0xFFFFFFFFll || zip64Mode_ == zmAlways) {
                it.Zip64 = true;
                it.UncompressedSize = kPlaceholder32;
                it.UncompressedSize64 = length;
            } else {
                it.UncompressedSize = static_cast<std::uint32_t>(length);
            }
        }
    } catch (...) {
        AbandonUpdate();
        throw;
    }
    EndUpdate();
}

void TZABaseArchiver::AddTextEntry(std::string_view fileName, std::string_view text, std::int32_t fileAttr, TDateTime dateTime) {
    CheckOpen();
    auto stream = std::make_shared<TZABytesStream>(std::string(text));
    const std::int64_t size = stream->Size();
    AddStreamEntry(fileName, std::move(stream), false, true, 0, size, fileAttr, dateTime);
}

}  // namespace za
