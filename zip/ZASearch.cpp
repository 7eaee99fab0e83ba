// The file search of add and move calls, the item list, and the public add operations.
#include "ZipArchiver.h"

#include "ZAStrFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace za {

namespace {

struct TSearchEntry {
    std::string Name;  // the bytes on disk
    std::string Text;  // the name in UTF-8, for masks and order (DiskNameToUtf8)
    std::int32_t Attributes = 0;
    std::int64_t Size = 0;
    std::uint64_t Dev = 0, Ino = 0;
    bool Link = false;  // a link to a regular file or to a folder
    bool IsFolder() const { return (Attributes & 0x10) != 0; }
};

// Only a folder that is not there has nothing to list; any other error (no permission, a link
// loop, a path through a file, an I/O error) means that it cannot be reached, which is a failure.
bool IsMissing(int error) { return error == ENOENT; }

// Lists the regular files and folders of one folder, sorted case-insensitively and then by bytes,
// into out; links to files and to folders are listed with Link set. Special files (FIFOs, sockets,
// devices), broken links and link loops are never listed. With followLink false a folder that has
// become a link meanwhile counts as missing. Returns 0, or the error that kept the folder (or an
// entry of it) from being read.
int ListFolder(const std::string& folder, std::vector<TSearchEntry>& out, bool followLink = true) {
    out.clear();
    const std::string dir = folder.empty() ? std::string(".") : followLink ? folder : DropTrailingSlash(folder);
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return !followLink && errno == ELOOP ? ENOENT : errno;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    int error = 0;
    for (;;) {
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

// Ends a search whose failure event answered fxaAbort: the add or move call gives its
// transaction up and returns.
struct TSearchAborted {};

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
            // The folder a mask names is the folder being archived, measured by its real path (it
            // may be a link itself): a link found below it is read only when its target lies
            // inside it too.
            if (depth_ == 0) folderReal_ = std::make_shared<const std::string>(RealPathOf(f));
            SearchResolved(folder, root, mask, def, recurse, f + FileNameOf(resolved), relative, named);
        }
    }

private:
    // Lists folder into entries; a folder that cannot be read is a file failure. False when the
    // folder is missing or was passed over.
    bool List(const std::string& folder, std::vector<TSearchEntry>& entries) {
        for (;;) {
            const int error = ListFolder(folder, entries, depth_ == 0);
            if (error == 0) return true;
            if (IsMissing(error) || !RetryUnreadable(folder, error)) return false;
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
        return action == fxaRetry;
    }

    // 0 when the target of the link path lies inside the folder being archived, or is that folder
    // or one above it (a link to a folder that would lead round in a loop); else the failure to
    // report: 69 when it lies outside, 33 when it cannot be found out.
    std::int32_t LinkFailure(const std::string& path) const {
        const std::string target = RealPathOf(path);
        if (target.empty() || !folderReal_ || folderReal_->empty()) return 33;
        return Within(target, *folderReal_) || Within(*folderReal_, target) ? 0 : 69;
    }

    // A link to a folder below the folder being archived is never descended: a target inside it
    // is archived under its own path anyway and a loop leads nowhere new, but a target outside
    // would be left out without a word, so that link is a failure that names it.
    void CheckFolderLink(const std::string& path) {
        for (std::int32_t code; (code = LinkFailure(path)) != 0;)
            if (!Failed(path, code, {path})) return;
    }

    void SearchResolved(const std::string& folder, const std::string& root, std::string mask, const std::string& def, bool recurse,
                        const std::string& resolved, bool relative, bool named) {
        const std::int32_t searchAttr = a_.searchAttr_;
        std::vector<TSearchEntry> entries;
        // A named path: one entry, no further files and no subfolders.
        if (named) {
            const std::string parent = FolderOf(resolved);
            const std::string name = FileNameOf(resolved);
            if (!List(parent, entries)) return;
            for (const auto& e : entries)
                if (e.Name == name && !(e.Link && e.IsFolder()) && Qualifies(e, searchAttr))
                    ConsiderCandidate(e, parent, root, def);
            return;
        }
        // Files.
        const std::int32_t fileAttr = searchAttr & ~0x10;
        const std::string pattern = FileNameOf(resolved);
        if (!List(FolderOf(resolved), entries)) return;
        for (const auto& e : entries) {
            if (e.IsFolder() || !Qualifies(e, fileAttr)) continue;
            if (!ZAWildcardMatch(e.Text, pattern, true)) continue;
            if ((e.Attributes & fileAttr) == 0) continue;
            ConsiderCandidate(e, FolderOf(resolved), root, def);
        }
        // Subfolders.
        if (!(searchAttr & 0x10) && !recurse) return;
        std::string sub = FolderOf(resolved);
        if (relative && CombineWithBase(sub, "", def).find(DropTrailingSlash(folder)) == std::string::npos)
            sub = AddTrailingSlash(folder);
        std::vector<TSearchEntry> others;
        if (sub != FolderOf(resolved) && !List(sub, others)) return;
        const auto& folders = sub == FolderOf(resolved) ? entries : others;
        for (const auto& e : folders) {
            if (!e.IsFolder()) continue;
            const std::string path = sub + e.Name;
            bool excluded = false;
            for (const auto& x : *a_.searchExclusions_)
                if (a_.MatchesMask(path, x, true)) { excluded = true; break; }
            if (excluded) continue;
            const bool matches =
                (searchAttr & 0x10) && (ZAWildcardMatch(path, resolved, true) || ZAWildcardMatch(path + ".", resolved, true));
            if (e.Link) {
                // Only a link the search would lead into is judged.
                if (matches || (recurse && (mask.find_first_of("/\\") == std::string::npos || HasWildcard(mask))))
                    CheckFolderLink(path);
                continue;
            }
            if (matches) {
                if (ConsiderCandidate(e, sub, root, def)) {
                    mask = FileNameOf(mask);
                    Descend(path, root, mask, def);
                }
                continue;
            }
            if (recurse) {
                if (mask.find_first_of("/\\") != std::string::npos) {
                    if (HasWildcard(mask)) Descend(path, root, FileNameOf(resolved), def);
                } else {
                    Descend(path, root, mask, def);
                }
            }
        }
    }

    // Searches a subfolder found by a listing.
    void Descend(const std::string& path, const std::string& root, const std::string& mask, const std::string& def) {
        struct TDepth {
            int& depth;
            explicit TDepth(int& d) : depth(d) { ++depth; }
            ~TDepth() { --depth; }
        } depth {depth_};
        SearchMask(path, root, mask, def, true);
    }

    // Hidden entries qualify only when the mask holds the hidden bit.
    static bool Qualifies(const TSearchEntry& e, std::int32_t attr) {
        return !((e.Attributes & 0x02) && !(attr & 0x02)) && !(e.IsFolder() && !(attr & 0x10));
    }

    bool ConsiderCandidate(const TSearchEntry& e, const std::string& folder, const std::string& root, const std::string& def) {
        // The open archive never takes itself in, under whatever name it is reached.
        if (a_.archiveIno_ != 0 && e.Dev == a_.archiveDev_ && e.Ino == a_.archiveIno_) return false;
        const std::string f = CombineWithBase(folder, "", def);
        std::string candidate = FolderWithBackslash(f, def) + e.Name;
        if (e.IsFolder()) candidate += '/';
        for (const auto& x : *a_.searchExclusions_)
            if (a_.MatchesMask(candidate, x, e.IsFolder())) return false;
        // A link that leads out of the folder being archived is not read: a file failure.
        if (e.Link) {
            for (std::int32_t code; (code = LinkFailure(candidate)) != 0;)
                if (!Failed(candidate, code, {candidate})) return false;
        }
        AddCandidate(candidate, root, e);
        return true;
    }

    void AddCandidate(const std::string& candidate, const std::string& root, const TSearchEntry& e) {
        const TZAProcessOperation op = a_.searchMove_ ? poMove : poAdd;
        bool confirm = true;
        a_.DoConfirmProcessFile(candidate, op, confirm);
        if (!confirm) return;
        const std::int32_t index = a_.AddOrReplaceItem(candidate, root, true, 0, 0);
        if (index < 0) return;
        TDirItem& it = a_.dirManager_->Directory.ItemPtr(index);
        if (a_.searchMove_) it.Operation = poMove;
        if (!e.IsFolder()) it.EditSource().SourceFolder = folderReal_;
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
    int depth_ = 0;  // 0 in the folder a mask names, 1 and more in its subfolders
    std::shared_ptr<const std::string> folderReal_;  // the canonical path of the folder being archived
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
    std::string name;
    if (fromFile) {
        name = StoredNameFor(path, base, Options.StorePath, searchBasePath_);
        if (FolderExists(path) && !name.empty() && name.back() != '/') name += '/';
    } else {
        name = DropTrailingSlash(SlashPath(path));
    }
    cleanName(name);
    if (name.empty()) return -1;
    std::int32_t attrs = attributes;
    if (fromFile) {
        attrs = ReadFileAttributes(path);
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
                const std::int64_t fileTime = fromFile ? FileDosDateTime(path)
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
    const bool isFolder = fromFile && FolderExists(path);
    std::uint32_t dos;
    if (fromFile) {
        const std::int64_t t = FileDosDateTime(path);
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
