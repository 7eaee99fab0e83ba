// The commit of a transaction: entry writer, compressor, copying of unchanged entries, the
// central directory, deletion of moved sources, and the rollback.
#include "ZipArchiver.h"

#include "ZAReader.h"
#include "ZASpan.h"
#include "ZAParallel.h"
#include "ZAStrFunc.h"
#include "RoadSteps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "RoadSteps.h"

namespace za {

namespace {
using obt::steps::Report;
using obt::steps::TStepKind;

constexpr int kMaxDiskFullRetries = 100;

// "/proc/self/fd/N", "/proc/PID/fd/N" or "/dev/fd/N": a name of an open descriptor.
bool IsDescriptorPath(const std::string& path) {
    const auto digits = [](const std::string& s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || !digits(path.substr(slash + 1))) return false;
    const std::string folder = path.substr(0, slash);
    if (folder == "/dev/fd" || folder == "/proc/self/fd") return true;
    return folder.rfind("/proc/", 0) == 0 && folder.size() > 9 && folder.compare(folder.size() - 3, 3, "/fd") == 0 &&
           digits(folder.substr(6, folder.size() - 9));
}

// The form of the name of a new archive made beside the old one: "." NAME "." and 8 of these.
constexpr char kTempNameDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempNameTail = 8;

bool IsTempNameOf(std::string_view name, const std::string& base) {
    if (name.size() != base.size() + 2 + kTempNameTail || name[0] != '.' || name.substr(1, base.size()) != base ||
        name[base.size() + 1] != '.')
        return false;
    return name.substr(base.size() + 2).find_first_not_of(kTempNameDigits) == std::string_view::npos;
}

// Removes what killed updates of the archive `base` left beside it: files of the form of a new
// archive's name, regular, of this user, with one link, that no process holds locked (a living
// update holds its new file locked from the moment it made it). Each is locked before it goes and
// goes only while its name still leads to it.
void RemoveDeadLeftovers(int folderFd, const std::string& folder, const std::string& base) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (IsTempNameOf(e->d_name, base)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : names) {
        const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() && held.st_nlink == 1 &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            const std::string path = folder + "/" + name;
            Report(TStepKind::Remove, "zip.update.remove-leftover", path);
            ::unlinkat(folderFd, name.c_str(), 0);
        }
        ::close(fd);
    }
}

// Copies count bytes at from of in to to of out: in the kernel where the system can
// (copy_file_range), else through a buffer. A source that ends first is code 7; a write that
// fails (a full disk, the file-size limit) an EZAStreamError with the system's reason.
void CopyFileRange(TZAFileStream& in, std::int64_t from, TZAFileStream& out, std::int64_t to, std::int64_t count) {
    auto writeFailed = [&](int error) {
        return EZAStreamError("Write error on \"" + out.Path() + "\": " + std::strerror(error), error);
    };
    IgnoreFileSizeSignal();
    bool kernel = true;
    std::vector<char> buf;
    while (count > 0) {
        if (kernel) {
            loff_t inPos = from, outPos = to;
            const ssize_t n = ::copy_file_range(in.Handle(), &inPos, out.Handle(), &outPos,
                                                static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 30)), 0);
            if (n > 0) {
                from += n;
                to += n;
                count -= n;
                continue;
            }
            if (n == 0) throw EZAException::CreateCode(7);
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF && errno != EPERM)
                throw writeFailed(errno);
            kernel = false;
        }
        if (buf.empty()) buf.resize(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
        const std::int64_t want = std::min<std::int64_t>(count, static_cast<std::int64_t>(buf.size()));
        in.Seek(from);
        const std::int64_t got = in.Read(buf.data(), want);
        if (got <= 0) throw EZAException::CreateCode(7);
        out.Seek(to);
        if (out.Write(buf.data(), got) != got) throw writeFailed(errno ? errno : ENOSPC);
        from += got;
        to += got;
        count -= got;
    }
    out.Seek(to);
}
constexpr std::int64_t kMaxSourcePath = PATH_MAX - 1;

bool HasParentPart(std::string_view name) {
    std::size_t from = 0;
    for (;;) {
        const std::size_t to = name.find('/', from);
        if (name.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from) == "..") return true;
        if (to == std::string_view::npos) return false;
        from = to + 1;
    }
}

// 0 when the file open as fd lies inside folder (a canonical path), 69 when it lies outside, or
// the system's reason why its path cannot be had (a path longer than the system names); also 0
// where the system cannot name the file of a descriptor (no /proc), as nothing can be told there.
int OpenFileLiesInside(int fd, const std::string& folder) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlink(self.c_str(), target.data(), target.size());
    if (n < 0) {
        if (errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) return 0;
        return errno == ENAMETOOLONG ? ENAMETOOLONG : 69;
    }
    if (static_cast<std::size_t>(n) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<std::size_t>(n));
    return folder == "/" || (!folder.empty() && target.starts_with(folder + "/")) ? 0 : 69;
}

}  // namespace

// Opens the folder `relative` ("/"-separated, no "/" at either end; empty for the folder itself)
// below the folder held by `at` as an O_PATH descriptor, without following any link on the way
// and without leaving that folder, in pieces shorter than the longest path the system takes, so
// that any depth is reached. -1 with errno set when it cannot be reached so.
int ZAOpenFolderBeneath(int at, std::string_view relative) {
    int fd = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
    bool whole = true;  // the system resolves a piece of many parts at once (openat2)
    while (fd >= 0 && !relative.empty()) {
        std::size_t cut = relative.size();
        if (!whole) {
            cut = std::min(cut, relative.find('/'));
        } else if (cut > 3000) {
            cut = relative.rfind('/', 3000);
            if (cut == std::string_view::npos || cut == 0) cut = std::min(relative.size(), relative.find('/'));
        }
        const std::string piece(relative.substr(0, cut));
        int next;
        if (whole) {
            open_how how {};
            how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
            do {
                next = static_cast<int>(::syscall(SYS_openat2, fd, piece.c_str(), &how, sizeof how));
            } while (next < 0 && (errno == EINTR || errno == EAGAIN));
            if (next < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) {
                // Without it, part by part, none of them a link.
                whole = false;
                continue;
            }
        } else {
            do {
                next = ::openat(fd, piece.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } while (next < 0 && errno == EINTR);
        }
        const int error = errno;
        ::close(fd);
        fd = next;
        errno = error;
        relative.remove_prefix(std::min(relative.size(), cut + 1));
    }
    return fd;
}

namespace {

// Opens the source of an entry for reading. What the name leads to is first held without being
// opened for reading (O_PATH) and judged: anything that is not a regular file at this moment is
// refused (code 70), so a FIFO or device put in the file's place is never waited on; a file that
// now lies outside the folder it was found in (a link changed meanwhile) is refused (code 69) and
// never opened for reading. Only then is the file held opened for reading, through that hold.
// A source found by the search is reached relative to the folder it was found in, held since:
// no link on the way is followed, and the depth of its path does not matter; only a link in the
// file's own place is followed, and judged.
std::unique_ptr<TZAFileStream> OpenSourceFile(const TDirItem& item, const TZABaseArchiver& a) {
    const std::string& path = item.Source().SourceFileName;
    // "Cannot open" with the system's reason behind it.
    auto cannotOpen = [&](int error) {
        EZAException e = EZAException::CreateCodeFmt(33, &a, {path});
        e.SystemError = error;
        return e;
    };
    auto openRetrying = [](int at, const char* name, int flags) {
        int fd;
        do {
            fd = ::openat(at, name, flags);
        } while (fd < 0 && errno == EINTR);
        return fd;
    };
    const TZASourceFolder* folder = item.Source().SourceFolder.get();
    if (folder && (folder->Fd < 0 || !path.starts_with(folder->Path) || path.size() == folder->Path.size())) folder = nullptr;
    if (!folder && static_cast<std::int64_t>(path.size()) > kMaxSourcePath) {
        EZAException e = EZAException::CreateCodeFmt(61, &a, {path});
        e.SystemError = ENAMETOOLONG;
        throw e;
    }
    obt::steps::Report(obt::steps::TStepKind::Open, "zip.read-source", path);
    // The folder the file lies in, and its name there.
    int at = AT_FDCWD;
    std::string name = path;
    struct TClose {
        int fd = -1;
        ~TClose() {
            if (fd >= 0) ::close(fd);
        }
    } closeParent, closeHeld;
    if (folder) {
        const std::string_view relative = std::string_view(path).substr(folder->Path.size());
        const std::size_t slash = relative.rfind('/');
        closeParent.fd = ZAOpenFolderBeneath(folder->Fd, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
        if (closeParent.fd < 0) throw cannotOpen(errno);
        // Only the folder the search listed the file in: not one put in its place, or in the
        // place of a folder on the way, meanwhile.
        struct stat parent {};
        if (::fstat(closeParent.fd, &parent) != 0) throw cannotOpen(errno);
        if (item.Source().SourceParentIno != 0 && (parent.st_dev != item.Source().SourceParentDev || parent.st_ino != item.Source().SourceParentIno))
            throw cannotOpen(ESTALE);
        at = closeParent.fd;
        name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    }
    int held = openRetrying(at, name.c_str(), O_PATH | O_CLOEXEC | (folder ? O_NOFOLLOW : 0));
    if (held < 0) throw cannotOpen(errno);
    closeHeld.fd = held;
    struct stat st {};
    if (::fstat(held, &st) != 0) throw cannotOpen(errno);
    bool judge = !folder;
    if (folder && S_ISLNK(st.st_mode)) {
        // A link in the file's place: followed, and what it leads to judged below.
        held = openRetrying(at, name.c_str(), O_PATH | O_CLOEXEC);
        if (held < 0) throw cannotOpen(errno);
        ::close(closeHeld.fd);
        closeHeld.fd = held;
        if (::fstat(held, &st) != 0) throw cannotOpen(errno);
        judge = true;
    }
    if (!S_ISREG(st.st_mode)) throw EZAException::CreateCodeFmt(70, &a, {path});
    if (judge && item.Source().SourceFolder) {
        const int inside = OpenFileLiesInside(held, item.Source().SourceFolder->Real);
        // A path too long to be read back cannot be judged: the file is not read, for that reason.
        if (inside == ENAMETOOLONG) throw cannotOpen(ENAMETOOLONG);
        if (inside != 0) throw EZAException::CreateCodeFmt(69, &a, {path});
    }
    // Where the system cannot reopen a descriptor (no /proc), the name is opened once more and
    // must still be the file judged.
    int fd = openRetrying(AT_FDCWD, ("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        fd = openRetrying(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw cannotOpen(errno);
    auto file = std::make_unique<TZAFileStream>(fd, path);
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw cannotOpen(errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) throw EZAException::CreateCodeFmt(69, &a, {path});
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw cannotOpen(errno);
    return file;
}
}  // namespace

class TZABaseArchiver::TCommit {
public:
    explicit TCommit(TZABaseArchiver& a)
        : a_(a), m_(*a.dirManager_), dir_(m_.Directory), rb_(m_.RollbackDirectory), s_(a.archiveStream_.get()) {}

    ~TCommit() {
        DeleteTempFile();
        CompleteReplacement();
        AbandonReplacement();
    }

    void Run();

private:
    // ---- Commit steps ----
    std::int32_t FirstChangedIndex() const;
    void PlanRewrite();
    // A file without a name in the temporary folder (code 19 when the folder takes none).
    int OpenUnnamedTempFile() const;
    void CopyTailToTempFile();
    bool CanReplace() const;
    void BeginReplacement();
    void FinishReplacement();
    // After the exchange: the old archive, kept under the new one's name until now, goes.
    void CompleteReplacement() noexcept;
    // After the exchange: the names are exchanged back and the new archive goes.
    void UndoReplacement();
    void AbandonReplacement() noexcept;
    bool DeleteTempFile() noexcept;
    void RestoreFromTempFile();
    void RollbackChanges();
    void CopyOldEntry(std::int32_t index);
    // Kept entries that follow each other in the old archive are copied to the new one in one run.
    void FlushPendingCopy();
    // Where the archive being written ends, the copy not yet made counted. Nothing else writes to
    // the archive while a copy waits, so its end is known without asking the system.
    std::int64_t WrittenEnd() const { return pendingLength_ > 0 ? pendingTo_ + pendingLength_ : s_->Size(); }
    void WriteLoop();
    void DeletionPasses();

    // ---- Entry writer and compressor ----
    bool WriteNewEntry(std::int32_t index);
    bool CompressEntryData(TZAStream& source, std::int64_t start, std::int64_t size, TZAStream& target, TDirItem& item,
                           TZAAhead ahead, int fd);
    // The worker pool of this commit, started with the first entry that is written.
    TZAParallelDeflate& Parallel();
    bool WriteWithDiskFullRetry(TZAStream& target, const std::uint8_t* buffer, std::int64_t count);

    TZABaseArchiver& a_;
    TZADirManager& m_;
    TZADirArray& dir_;
    TZADirArray& rb_;
    TZAStream* s_;
    std::int32_t first_ = 0;
    std::int64_t startPosition_ = 0;
    // The length of every old entry's local record, as checked against its central record.
    std::vector<std::int64_t> oldLengths_;
    std::string tempFolder_;
    std::unique_ptr<TZAFileStream> temp_;
    // Where the kept entries are copied from: the temporary copy of the tail (its first byte at
    // sourceBase_ of the archive), or, when the archive is replaced, the old archive itself.
    TZAStream* source_ = nullptr;
    std::int64_t sourceBase_ = 0;
    // A full rewrite goes to a new file in the archive's folder, which replaces the archive only
    // when it is complete; until then the old archive stays as it was.
    bool fullRewrite_ = false;
    bool replacing_ = false;
    bool replaced_ = false;
    // The new archive took the old one's name by an exchange: the old one is kept under newName_
    // until the outcome is final, and a rollback exchanges the names back.
    bool exchanged_ = false;
    int folderFd_ = -1;
    std::string archivePath_;
    std::string newName_;
    std::unique_ptr<TZAStream> oldArchive_;
    std::int64_t pendingFrom_ = 0, pendingLength_ = 0, pendingTo_ = 0;
    TZAAction action_ = fxaIgnore;
    TZAProcessOperation operation_ = poDelete;
    bool sourceDeleted_ = false;
    TZADirManager::TTrailer trailer_;
    TZASplitState split_;
    std::unique_ptr<TZAParallelDeflate> parallel_;
};

void TZABaseArchiver::CommitChanges() {
    if (updateLevel_ <= 0) return;
    TCommit commit(*this);
    commit.Run();
}

void TZABaseArchiver::TCommit::Run() {
    a_.updateLevel_ = 0;
    a_.writtenCount_ = 0;
    a_.changedCount_ = 0;
    a_.cancelled_ = false;
    a_.reportProgress_ = true;
    a_.totalBytes_ = 0;
    a_.processedBytes_ = 0;
    trailer_ = m_.SaveTrailer();
    bool fileTouched = false;
    try {
        bool firstChanged = true;
        for (std::int32_t i = 0; i < dir_.Count(); ++i) {
            const TDirItem& it = dir_.ItemPtr(i);
            if (!it.Modified) continue;
            a_.totalBytes_ += it.UncompressedSizeValue();
            ++a_.changedCount_;
            if (firstChanged) operation_ = it.Operation;
            firstChanged = false;
        }
        first_ = FirstChangedIndex();
        a_.DoOverallProgress(operation_, ppStart, a_.cancelled_, 0);
        if (a_.cancelled_) {
            dir_.Assign(rb_);
            return;
        }
        PlanRewrite();
        // An archive file of its own is never written where it is: a kill at any moment leaves
        // either it or its complete successor under its name.
        if (CanReplace()) {
            // An update that keeps entries behind the first one it changes has always needed the
            // temporary folder; one that cannot be used still stops it before anything is written.
            if (!fullRewrite_ && first_ < rb_.Count()) ::close(OpenUnnamedTempFile());
            BeginReplacement();
        } else if (first_ < rb_.Count()) CopyTailToTempFile();
        fileTouched = true;
        s_->Seek(startPosition_);
        s_->SetSize(startPosition_);
        action_ = fxaIgnore;
        WriteLoop();
        FlushPendingCopy();
        if (!a_.cancelled_ && action_ != fxaAbort) {
            m_.WriteCentralDirectory(1, s_);
            // Entries behind a stub that itself begins like an entry whose data would run over
            // them (the directory written counts: it may be what the data reach): such an archive
            // would not be opened again, so it does not take the old one's place.
            if (m_.StubSize > 0 && dir_.Count() > 0 && StubRunsOverEntries(*s_, m_.StubSize, a_.zipFormat_))
                throw EZAException::CreateCode(57, &a_);
            if (replacing_) FinishReplacement();
        }
    } catch (...) {
        // Any failure from the first write on restores the archive as it was; before it only the
        // directory needs restoring.
        if (fileTouched) RollbackChanges();
        else dir_.Assign(rb_);
        throw;
    }
    try {
        if (!a_.cancelled_ && action_ != fxaAbort) {
            // The archive is on the disk, in its volumes when it is being split, before any moved
            // source is deleted; a failure up to here deletes nothing.
            if (a_.spanningMode_ != smNone && a_.openMode_ == fmCreate && !a_.inMemory_)
                TZAVolumeAccess::SplitIntoVolumes(a_, split_);
            else if (a_.Options.FlushBuffers && s_->IsFile() && !replaced_)
                s_->Flush();
            DeletionPasses();
        }
        if (!a_.cancelled_ && action_ != fxaAbort) a_.DoOverallProgress(operation_, ppEnd, a_.cancelled_, 100);
    } catch (...) {
        if (!sourceDeleted_) {
            TZAVolumeAccess::UndoSplit(a_, split_);
            RollbackChanges();
        } else {
            CompleteReplacement();
            try {
                TZAVolumeAccess::FinishSplit(a_, split_);
            } catch (...) {
                // The failure in hand is the one to report.
            }
        }
        throw;
    }
    if (!sourceDeleted_ && (a_.cancelled_ || action_ == fxaAbort)) {
        TZAVolumeAccess::UndoSplit(a_, split_);
        RollbackChanges();
    } else {
        CompleteReplacement();
        TZAVolumeAccess::FinishSplit(a_, split_);
    }
    // The temporary copy goes only now that the outcome is final (the destructor deletes it).
}

std::int32_t TZABaseArchiver::TCommit::FirstChangedIndex() const {
    const std::int32_t n = std::min(dir_.Count(), rb_.Count());
    for (std::int32_t i = 0; i < n; ++i)
        if (dir_.ItemPtr(i).Modified || dir_.Origin(i) != i) return i;
    return n;
}

// Before anything is written, every old entry's local record that this component did not write
// itself is checked against its central record: a local header at its offset with its name, method, CRC and sizes, the whole record in
// the file. An entry that does not check refuses the update (code 71) with the file untouched.
// The file keeps its head up to the first changed entry and is rewritten from there when the
// entries lie one after the other in the directory's order; otherwise (a directory in another
// order, records that overlap each other or the directory) every entry is rewritten from the
// first entry of the file on, each kept one copied from its checked record.
void TZABaseArchiver::TCommit::PlanRewrite() {
    const std::int32_t n = rb_.Count();
    oldLengths_.assign(static_cast<std::size_t>(n), 0);
    if (n == 0) {
        startPosition_ = m_.StubSize;
        return;
    }
    TZAReadWindow window(*s_, 4096);
    bool inOrder = true;
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max(), end = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const TDirItem& old = rb_.ItemPtr(i);
        const std::int64_t at = old.LocalHeaderOffsetValue();
        std::int64_t length = old.RecordLength;
        if (length < 0) {
            const TZALocalRecordCheck check = CheckLocalRecord(window, at, old);
            if (!check.Ok) throw EZAException::CreateCodeFmt(71, &a_, {"entry \"" + BackslashName(old.StoredName) + "\": " + check.Fault});
            length = check.Length;
        }
        oldLengths_[static_cast<std::size_t>(i)] = length;
        if (at < end) inOrder = false;
        end = at + length;
        lowest = std::min(lowest, at);
    }
    // Two entries whose records share bytes are damage: each copy would repeat the shared data.
    std::vector<std::int32_t> byOffset(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) byOffset[static_cast<std::size_t>(i)] = i;
    if (!inOrder)
        std::sort(byOffset.begin(), byOffset.end(), [&](std::int32_t x, std::int32_t y) {
            return rb_.ItemPtr(x).LocalHeaderOffsetValue() < rb_.ItemPtr(y).LocalHeaderOffsetValue();
        });
    for (std::size_t k = 1; k < byOffset.size(); ++k) {
        const TDirItem& before = rb_.ItemPtr(byOffset[k - 1]);
        const TDirItem& after = rb_.ItemPtr(byOffset[k]);
        if (before.LocalHeaderOffsetValue() + oldLengths_[static_cast<std::size_t>(byOffset[k - 1])] > after.LocalHeaderOffsetValue())
            throw EZAException::CreateCodeFmt(71, &a_, {"entries \"" + BackslashName(before.StoredName) + "\" and \"" +
                                                            BackslashName(after.StoredName) + "\" share bytes"});
    }
    const std::int64_t directory = m_.DirectoryOffset();
    if (end > directory) inOrder = false;
    if (inOrder) {
        startPosition_ = first_ < n ? rb_.ItemPtr(first_).LocalHeaderOffsetValue() : directory;
    } else {
        first_ = 0;
        startPosition_ = lowest;
        fullRewrite_ = true;
    }
}

// The copy of the tail of an archive that is rewritten where it is (a stream in memory or one
// handed in by the caller) goes to a file without a name in the temporary folder: a killed run
// leaves nothing there.
int TZABaseArchiver::TCommit::OpenUnnamedTempFile() const {
    const std::string folder = a_.TempFolder();
    Report(TStepKind::Create, "zip.update.create-tail-copy", folder);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, whose name goes at once.
        const std::string name = a_.MakeTempFileName();
        fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::unlink(name.c_str());
        if (fd < 0) throw EZAStreamError("Cannot open the temporary file \"" + name + "\": " + std::strerror(error), error);
    }
    return fd;
}

void TZABaseArchiver::TCommit::CopyTailToTempFile() {
    const std::string folder = a_.TempFolder();
    const int fd = OpenUnnamedTempFile();
    tempFolder_ = folder;
    temp_ = std::make_unique<TZAFileStream>(fd, folder + "/(unnamed)");
    const std::int64_t from = startPosition_;
    const std::int64_t end = s_->Size();
    std::vector<char> buf(1 << 20);
    s_->Seek(from);
    std::int64_t done = 0;
    while (done < end - from) {
        const std::int64_t n = s_->Read(buf.data(), std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), end - from - done));
        if (n <= 0) break;
        temp_->WriteAll(buf.data(), n);
        done += n;
    }
    // An entry that starts beyond the end of the file: the old archive does not hold it.
    if (done != end - from) throw EZAException::CreateCode(7, &a_);
    source_ = temp_.get();
    sourceBase_ = startPosition_;
}

// A file of its own name only: a stream handed in by the caller or one in memory is rewritten
// where it is, and so is a file the caller holds and names through its descriptor
// ("/proc/self/fd/N"): such a name cannot be given to another file, and the caller, who keeps the
// file unseen until it puts it in place itself, answers for it.
bool TZABaseArchiver::TCommit::CanReplace() const {
    if (a_.externalStream_ || a_.inMemory_ || !s_->IsFile() || a_.spanningMode_ != smNone) return false;
    const auto* file = dynamic_cast<TZAFileStream*>(s_);
    return file != nullptr && !IsDescriptorPath(file->Path());
}

// The new archive is made beside the old one, in the folder opened once, locked from the moment
// it exists, with the archive's owner and mode; it takes the bytes in front of the first entry
// that changes, and the commit writes into it from there on. What killed updates of this archive
// left beside it goes first.
void TZABaseArchiver::TCommit::BeginReplacement() {
    auto& old = static_cast<TZAFileStream&>(*s_);
    // The archive that is open, whatever name the component was given since it was opened.
    archivePath_ = old.Path();
    const std::string& path = archivePath_;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string prefix = slash == std::string::npos ? "" : (slash == 0 ? "/" : folder + "/");
    struct stat st {}, named {};
    if (::fstat(old.Handle(), &st) != 0) throw EZAStreamError("Cannot read the archive's mode: " + path, errno);
    Report(TStepKind::Open, "zip.update.open-folder", folder);
    folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) throw EZAStreamError("Cannot open the archive's folder: " + folder, errno);
    // The name must lead to the archive that is open, or the new one could not take its place.
    if (::fstatat(folderFd_, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
        named.st_ino != st.st_ino)
        throw EZAStreamError("The archive was moved or replaced, or its name is a link: " + path, ESTALE);
    RemoveDeadLeftovers(folderFd_, folder == "/" ? "" : folder, base);
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        std::string name = "." + base + ".";
        std::uint64_t r = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<std::uint64_t>(attempt) << 40);
        for (std::size_t k = 0; k < kTempNameTail; ++k, r /= 36) name += kTempNameDigits[r % 36];
        Report(TStepKind::Create, "zip.update.create-temp", prefix + name);
        fd = ::openat(folderFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST || attempt > 100) throw EZAStreamError("Cannot create a file beside the archive: " + path, errno);
            continue;
        }
        // Another update's clean-up may have taken the file before it was locked: then another name.
        struct stat mine {}, now {};
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &mine) != 0 ||
            ::fstatat(folderFd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != mine.st_ino ||
            now.st_dev != mine.st_dev) {
            ::close(fd);
            fd = -1;
            if (attempt > 100) throw EZAStreamError("Cannot create a file beside the archive: " + path, EAGAIN);
            continue;
        }
        newName_ = name;
    }
    auto fresh = std::make_unique<TZAFileStream>(fd, prefix + newName_);
    // The owner's and the group's ids as far as this user may give them, then the mode.
    Report(TStepKind::Mode, "zip.update.mode-temp", fresh->Path());
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The new file keeps this user's ids.
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) throw EZAStreamError("Cannot set the mode of the new archive: " + path, errno);
    Report(TStepKind::Write, "zip.update.copy-head", fresh->Path());
    CopyFileRange(old, 0, *fresh, 0, startPosition_);
    oldArchive_ = std::move(a_.archiveStream_);
    a_.archiveStream_ = std::move(fresh);
    s_ = a_.archiveStream_.get();
    m_.Stream = s_;
    source_ = oldArchive_.get();
    sourceBase_ = 0;
    replacing_ = true;
}

// The new archive on the disk, then in the archive's place, if that name still holds the archive
// that was opened.
void TZABaseArchiver::TCommit::FinishReplacement() {
    auto& fresh = static_cast<TZAFileStream&>(*s_);
    if (a_.Options.FlushBuffers) {
        Report(TStepKind::Write, "zip.update.sync-temp", fresh.Path());
        fresh.Flush();
    }
    const std::string& path = archivePath_;
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat was {}, held {};
    if (::fstatat(folderFd_, base.c_str(), &was, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(static_cast<TZAFileStream&>(*oldArchive_).Handle(), &held) != 0 || was.st_dev != held.st_dev ||
        was.st_ino != held.st_ino)
        throw EZAStreamError("The archive was moved or replaced during the update: " + path, ESTALE);
    // The old archive is locked while it waits under the new one's name, so that no other update
    // takes it for a dead one's leftover.
    auto& old = static_cast<TZAFileStream&>(*oldArchive_);
    ::flock(old.Handle(), LOCK_EX | LOCK_NB);
    Report(TStepKind::Rename, "zip.update.rename-in", path);
    if (::renameat2(folderFd_, newName_.c_str(), folderFd_, base.c_str(), RENAME_EXCHANGE) == 0) {
        exchanged_ = true;
    } else {
        // A file system that cannot exchange names: the new archive replaces the old one, which
        // then cannot come back.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw EZAStreamError("Cannot put the new archive in place: " + path, errno);
        if (::renameat(folderFd_, newName_.c_str(), folderFd_, base.c_str()) != 0)
            throw EZAStreamError("Cannot put the new archive in place: " + path, errno);
        newName_.clear();
    }
    replaced_ = true;
    if (a_.Options.FlushBuffers) {
        Report(TStepKind::Write, "zip.update.sync-folder", path);
        ::fsync(folderFd_);
    }
    fresh.SetPath(path);
    struct stat now {};
    if (::fstat(fresh.Handle(), &now) == 0) {
        a_.archiveDev_ = now.st_dev;
        a_.archiveIno_ = now.st_ino;
    }
    source_ = nullptr;
    if (!exchanged_) oldArchive_.reset();
}

void TZABaseArchiver::TCommit::CompleteReplacement() noexcept {
    if (!exchanged_) return;
    exchanged_ = false;
    // The name must still lead to the old archive: whatever else now stands there stays.
    struct stat named {}, held {};
    auto& old = static_cast<TZAFileStream&>(*oldArchive_);
    if (::fstatat(folderFd_, newName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(old.Handle(), &held) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        const std::size_t slash = archivePath_.rfind('/');
        Report(TStepKind::Remove, "zip.update.remove-old",
               (slash == std::string::npos ? std::string() : archivePath_.substr(0, slash + 1)) + newName_);
        ::unlinkat(folderFd_, newName_.c_str(), 0);
    }
    newName_.clear();
    oldArchive_.reset();
}

void TZABaseArchiver::TCommit::UndoReplacement() {
    const std::string& path = archivePath_;
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string kept = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + newName_;
    auto& old = static_cast<TZAFileStream&>(*oldArchive_);
    auto& fresh = static_cast<TZAFileStream&>(*s_);
    // Both names must still lead to the files this update put there.
    struct stat atBase {}, atKept {}, oldSt {}, freshSt {};
    if (::fstatat(folderFd_, base.c_str(), &atBase, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(folderFd_, newName_.c_str(), &atKept, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(old.Handle(), &oldSt) != 0 ||
        ::fstat(fresh.Handle(), &freshSt) != 0 || atBase.st_dev != freshSt.st_dev || atBase.st_ino != freshSt.st_ino ||
        atKept.st_dev != oldSt.st_dev || atKept.st_ino != oldSt.st_ino) {
        exchanged_ = false;
        throw EZAStreamError("Cannot put the old archive back in place of the new one, which was moved or replaced: \"" +
                                 path + "\"; the old archive is kept in \"" + kept + "\"",
                             ESTALE);
    }
    Report(TStepKind::Rename, "zip.update.rename-back", path);
    if (::renameat2(folderFd_, newName_.c_str(), folderFd_, base.c_str(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        exchanged_ = false;
        throw EZAStreamError("Cannot put the old archive back in place: \"" + path + "\"; it is kept in \"" + kept + "\"", error);
    }
    exchanged_ = false;
    replaced_ = false;
    if (a_.Options.FlushBuffers) ::fsync(folderFd_);
    fresh.SetPath(kept);
    old.SetPath(path);
    a_.archiveDev_ = oldSt.st_dev;
    a_.archiveIno_ = oldSt.st_ino;
    // The new archive now has the temporary name: AbandonReplacement removes it.
    replacing_ = true;
    AbandonReplacement();
}

// Before the new archive is in place: the old one takes its place back in the component, and the
// new file goes.
void TZABaseArchiver::TCommit::AbandonReplacement() noexcept {
    if (replaced_) {
        // The new archive is in place: what still has the other name stays.
        oldArchive_.reset();
        newName_.clear();
    }
    if (oldArchive_) {
        a_.archiveStream_ = std::move(oldArchive_);
        s_ = a_.archiveStream_.get();
        m_.Stream = s_;
        source_ = nullptr;
    }
    pendingLength_ = 0;
    if (folderFd_ >= 0) {
        if (!newName_.empty()) {
            Report(TStepKind::Remove, "zip.update.remove-temp", newName_);
            ::unlinkat(folderFd_, newName_.c_str(), 0);
        }
        newName_.clear();
        ::close(folderFd_);
        folderFd_ = -1;
    }
    replacing_ = false;
}

bool TZABaseArchiver::TCommit::DeleteTempFile() noexcept {
    // The copy has no name: closing it is its end.
    const bool had = temp_ != nullptr;
    temp_.reset();
    return had;
}

void TZABaseArchiver::TCommit::RestoreFromTempFile() {
    s_->Seek(startPosition_);
    s_->SetSize(startPosition_);
    temp_->Seek(0);
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::int64_t n = temp_->Read(buf.data(), static_cast<std::int64_t>(buf.size()));
        if (n <= 0) break;
        s_->WriteAll(buf.data(), n);
    }
    // The end records belong with the bytes they describe.
    m_.RestoreTrailer(trailer_);
}

void TZABaseArchiver::TCommit::RollbackChanges() {
    // A new archive already in place is the outcome, unless the old one waits for it to be final.
    if (replaced_ && !exchanged_) return;
    dir_.Assign(rb_);
    if (replaced_) {
        UndoReplacement();
        m_.RestoreTrailer(trailer_);
    } else if (replacing_) {
        AbandonReplacement();
        m_.RestoreTrailer(trailer_);
        // A file made empty for a new archive gets the end record of the directory it keeps.
        if (startPosition_ == 0 && s_->Size() == 0) m_.WriteCentralDirectory(1, s_);
    } else if (temp_) {
        try {
            RestoreFromTempFile();
        } catch (const std::exception& e) {
            // The temporary copy is now the only intact copy of the old entries: it gets a name
            // and stays.
            std::string kept = tempFolder_ + "/FC" + std::to_string(::getpid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
            const std::string self = "/proc/self/fd/" + std::to_string(temp_->Handle());
            Report(TStepKind::Rename, "zip.update.keep-tail-copy", kept);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW) != 0) kept = "(not kept: " + std::string(std::strerror(errno)) + ")";
            temp_.reset();
            const auto* stream = dynamic_cast<const EZAStreamError*>(&e);
            throw EZAStreamError("Cannot restore the archive \"" + a_.fileName_ + "\" (" + e.what() + "); its bytes from offset " +
                                     std::to_string(startPosition_) + " on are kept in \"" + kept + "\"",
                                 stream ? stream->Errno : EIO);
        }
    } else {
        s_->Seek(startPosition_);
        s_->SetSize(startPosition_);
        m_.WriteCentralDirectory(1, s_);
    }
}

void TZABaseArchiver::TCommit::FlushPendingCopy() {
    if (pendingLength_ == 0) return;
    auto& out = static_cast<TZAFileStream&>(*s_);
    const std::int64_t to = out.Size(), count = pendingLength_;
    pendingLength_ = 0;
    CopyFileRange(static_cast<TZAFileStream&>(*source_), pendingFrom_, out, to, count);
}

void TZABaseArchiver::TCommit::CopyOldEntry(std::int32_t index) {
    // The old entry an item stands for is the one at its place in the old directory.
    const std::int32_t oldIndex = dir_.Origin(index);
    if (oldIndex < 0 || oldIndex >= rb_.Count() || !source_) throw EZAException::CreateCode(7, &a_);
    const TDirItem& old = rb_.ItemPtr(oldIndex);
    const std::int64_t pos = old.LocalHeaderOffsetValue() - sourceBase_;
    if (pos < 0) throw EZAException::CreateCode(7, &a_);
    // An entry whose new data was given up gets its old item back (its source stays untouched).
    if (dir_.ItemPtr(index).Modified) dir_.SetItem(index, old);
    TDirItem& it = dir_.ItemPtr(index);
    // Exactly the old local record: header, name, local extra field, data, and a data descriptor.
    const std::int64_t count = oldLengths_[static_cast<std::size_t>(oldIndex)];
    const std::int64_t newPos = WrittenEnd();
    if (newPos >= 0xFFFFFFFFll || old.UncompressedSize == kPlaceholder32 || old.LocalHeaderOffset == kPlaceholder32) {
        if (newPos >= 0xFFFFFFFFll) it.Zip64 = true;
        it.LocalHeaderOffset = kPlaceholder32;
        it.LocalHeaderOffset64 = newPos;
    } else {
        it.LocalHeaderOffset = static_cast<std::uint32_t>(newPos);
    }
    if (replacing_) {
        // From the old archive file to the new one: runs of records that follow each other are
        // copied at once.
        if (pendingLength_ > 0 && pendingFrom_ + pendingLength_ != pos) FlushPendingCopy();
        if (pendingLength_ == 0) {
            pendingFrom_ = pos;
            pendingTo_ = newPos;
        }
        pendingLength_ += count;
        return;
    }
    s_->Seek(newPos);
    source_->Seek(pos);
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t n = source_->Read(buf.data(), std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), count - done));
        if (n <= 0) throw EZAException::CreateCode(7, &a_);
        a_.WriteChecked(buf.data(), n, -1, *s_);
        done += n;
    }
}

void TZABaseArchiver::TCommit::WriteLoop() {
    std::int32_t i = first_;
    while (i < dir_.Count() && !a_.cancelled_) {
        const std::int64_t entryStart = WrittenEnd();
        bool written;
        do {
            action_ = fxaIgnore;
            written = true;
            const TDirItem& it = dir_.ItemPtr(i);
            if (IsWrittenAnew(it)) {
                FlushPendingCopy();
                s_->Seek(entryStart);
                written = WriteNewEntry(i);
            } else {
                CopyOldEntry(i);
            }
            // The bytes of a failed attempt do not stay behind, unreferenced, in the archive.
            if (!written && !a_.cancelled_ && action_ != fxaAbort) {
                s_->SetSize(entryStart);
                s_->Seek(entryStart);
            }
        } while (action_ == fxaRetry && !a_.cancelled_);
        if (action_ == fxaAbort || a_.cancelled_) break;
        if (written) {
            dir_.ItemPtr(i).RecordLength = WrittenEnd() - entryStart;
            ++a_.writtenCount_;
            ++i;
            continue;
        }
        if (dir_.Origin(i) < 0) {
            dir_.Delete(i);
        } else {
            CopyOldEntry(i);
            dir_.ItemPtr(i).RecordLength = WrittenEnd() - entryStart;
            ++i;
        }
    }
}

void TZABaseArchiver::TCommit::DeletionPasses() {
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int32_t i = 0; i < dir_.Count(); ++i) {
            const TDirItem& it = dir_.ItemPtr(i);
            if (!it.Modified || it.Operation != poMove || it.Source().SourceFileName.empty()) continue;
            if (it.IsFolder() != (pass == 1)) continue;
            const std::string source = it.Source().SourceFileName;
            const TZAProcessOperation op = it.Operation;
            for (;;) {
                try {
                    if (pass == 0) {
                        if (!RemoveFile(source)) {
                            WriteFileAttributes(source, 0);
                            if (!RemoveFile(source)) throw EZAException::CreateCodeFmt(27, &a_, {source});
                        }
                    } else if (!RemoveFolderTree(source)) {
                        throw EZAException::CreateCodeFmt(60, &a_, {source});
                    }
                    sourceDeleted_ = true;
                    break;
                } catch (const EZAException& e) {
                    TZAAction act = fxaIgnore;
                    a_.failureSystemError_ = e.SystemError;
                    a_.DoProcessFileFailure(source, op, e.NativeError, e.ErrorCode, e.what(), act);
                    if (act == fxaRetry) continue;
                    if (act == fxaAbort) {
                        action_ = fxaAbort;
                        return;
                    }
                    break;
                }
            }
        }
    }
}

// ---- Entry writer -----------------------------------------------------------------------------

TZAParallelDeflate& TZABaseArchiver::TCommit::Parallel() {
    if (!parallel_) parallel_ = std::make_unique<TZAParallelDeflate>(a_.Threads(), bool(a_.OnSourceRead));
    return *parallel_;
}

bool TZABaseArchiver::TCommit::WriteWithDiskFullRetry(TZAStream& target, const std::uint8_t* buffer, std::int64_t count) {
    const std::int64_t pos = target.Position();
    for (int attempt = 0;; ++attempt) {
        if (target.Write(buffer, count) == count) return true;
        // The file stream stops at a full device with the reason still in errno.
        const int error = errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
        bool cancel = true;
        try {
            a_.DoDiskFull(-1, a_.fileName_, cancel);
        } catch (EZAException& e) {
            if (e.SystemError == 0) e.SystemError = error;
            throw;
        }
        if (cancel) {
            a_.cancelled_ = true;
            return false;
        }
        // A handler that never gives up would retry for ever on a disk that stays full.
        if (attempt >= kMaxDiskFullRetries) throw EZAException::CreateCode(65);
        target.Seek(pos);
    }
}

bool TZABaseArchiver::TCommit::WriteNewEntry(std::int32_t index) {
    a_.UpdateCompressionMethod();
    TDirItem& item = dir_.ItemPtr(index);
    // The entry's work done ahead, if any, and work ahead on the entries that follow it.
    TZAAhead ahead = Parallel().Take(item.StoredName);
    Parallel().Prefetch(dir_, index + 1);
    const TZAProcessOperation op = item.Operation;
    const std::string display = (op == poAdd || op == poMove) ? item.Source().SourceFileName : BackslashName(item.StoredName);
    a_.DoFileProgress(display, op, a_.cancelled_, ppStart, 0);
    if (a_.cancelled_) return false;

    std::unique_ptr<TZAFileStream> file;
    std::shared_ptr<TZAStream> attached;
    std::int64_t savedPosition = 0;
    auto release = [&]() {
        file.reset();
        if (attached) {
            if (!item.Source().OwnsStream) attached->Seek(savedPosition);
            attached.reset();
        }
    };
    try {
        // Extra fields of an earlier attempt are not repeated.
        item.Extras.erase(std::remove_if(item.Extras.begin(), item.Extras.end(),
                                         [](const TDirItemExtra& e) {
                                             return e.Id == 0x554E || e.Id == kUnicodePathExtraId || e.Id == 0x9901;
                                         }),
                          item.Extras.end());
        if (Utf8State(item.StoredName) == 2) throw EZAException::CreateCodeFmt(33, &a_, {item.Source().SourceFileName});
        // A ".." part would let the entry land outside the folder it is extracted into.
        if (HasParentPart(item.StoredName)) throw EZAException::CreateCodeFmt(61, &a_, {BackslashName(item.StoredName)});
        const TZANameBytes name = NameToHeaderBytes(item.StoredName, a_.Options.OEMFileNames);
        item.Flags = static_cast<std::uint16_t>(name.Utf8 ? (item.Flags | 0x800) : (item.Flags & ~0x800));
        item.Zip64 = false;

        TZAStream* source = nullptr;
        std::int64_t start = 0, size = 0;
        if (item.Source().Stream) {
            attached = item.Source().Stream;
            savedPosition = attached->Position();
            start = item.Source().StreamStart;
            size = item.Source().StreamSize >= 0 ? item.Source().StreamSize : std::max<std::int64_t>(0, attached->Size() - start);
            attached->Seek(start);
            source = attached.get();
        } else if (!item.IsFolder()) {
            file = OpenSourceFile(item, a_);
            size = file->Size();
            source = file.get();
        }

        const TZip64Mode zmode = a_.zip64Mode_;
        // A folder has no data to encrypt: it gets neither method 99 nor the AES field.
        const bool aes = a_.EncryptionMethod != caPkzipClassic && !item.Source().Password.empty() && a_.zipFormat_ && source;
        // Sizes: the uncompressed size gets its placeholder (and the header its Zip64 field) when
        // the size, or the worst case of the compressed size, can reach 4 GiB.
        if (source) {
            const std::int64_t worst = size + (size / 16000 + 1) * 5 + 64 + (item.Source().Password.empty() ? 0 : 28);
            if (size >= 0xFFFFFFFFll || zmode == zmAlways || (zmode != zmDisabled && worst >= 0xFFFFFFFFll)) {
                item.Zip64 = true;
                item.UncompressedSize = kPlaceholder32;
                item.UncompressedSize64 = size;
            } else {
                item.UncompressedSize = static_cast<std::uint32_t>(size);
            }
        } else {
            item.UncompressedSize = 0;
        }
        item.CompressedSize = 0;
        item.CompressedSize64 = 0;
        const std::int64_t offset = s_->Position();
        if (offset >= 0xFFFFFFFFll || zmode == zmAlways) {
            item.Zip64 = true;
            item.LocalHeaderOffset = kPlaceholder32;
            item.LocalHeaderOffset64 = offset;
        } else {
            item.LocalHeaderOffset = static_cast<std::uint32_t>(offset);
        }
        std::uint16_t version;
        if (!a_.zipFormat_) version = item.Zip64 ? 0x412D : 0x4114;
        else version = item.Zip64 ? 45 : (a_.Options.OEMFileNames ? 20 : 0x0B14);
        item.VersionNeeded = item.VersionMadeBy = version;
        if (zmode == zmDisabled && item.Zip64) throw EZAException::CreateCodeFmt(43, &a_, {item.Source().SourceFileName});

        // Extra blocks: the Unicode name, the Unicode path, then the AES field.
        std::vector<std::uint8_t> blocks;
        if (a_.UnicodeFilenames) {
            const std::u16string w = Utf8ToUtf16(item.StoredName);
            TDirItemExtra nu;
            nu.Id = 0x554E;
            std::vector<std::uint8_t> d {'N', 'U', 'C', 'X'};
            AppendU32(d, static_cast<std::uint32_t>(w.size()));
            for (char16_t c : w) AppendU16(d, c);
            if (d.size() > 0xFFFF) throw EZAException::CreateCodeFmt(61, &a_, {BackslashName(item.StoredName)});
            nu.Size = static_cast<std::uint16_t>(d.size());
            nu.Data.assign(d.begin(), d.end());
            item.Extras.push_back(std::move(nu));
        }
        // A name that is not plain ASCII also carries its UTF-8 form in the standard field, the
        // one readers outside Windows look for.
        if (std::vector<std::uint8_t> up = UnicodePathExtraData(name, item.StoredName); !up.empty()) {
            if (up.size() > 0xFFFF) throw EZAException::CreateCodeFmt(61, &a_, {BackslashName(item.StoredName)});
            TDirItemExtra x;
            x.Id = kUnicodePathExtraId;
            x.Size = static_cast<std::uint16_t>(up.size());
            x.Data.assign(up.begin(), up.end());
            item.Extras.push_back(std::move(x));
        }
        std::unique_ptr<TZACryptoTransform> transform;
        if (aes && source && size == 0) item.ActualMethod = 0;  // the AES field names the real method
        if (aes) {
            transform = a_.CreateCryptoTransform(a_.EncryptionMethod, item.ActualMethod);
            if (!transform) throw std::runtime_error("WinZip AES encryption is not available in this build of the engine");
            TDirItemExtra x;
            transform->SetTransformMode(0);
            std::vector<std::uint8_t> data;
            transform->GetExtraField(x.Id, data);
            x.Data.assign(data.begin(), data.end());
            x.Size = static_cast<std::uint16_t>(x.Data.size());
            item.Extras.push_back(std::move(x));
        }
        for (const auto& e : item.Extras) {
            AppendU16(blocks, e.Id);
            AppendU16(blocks, e.Size);
            blocks.insert(blocks.end(), e.Data.begin(), e.Data.end());
        }
        const bool gap = item.UncompressedSize == kPlaceholder32;
        const std::size_t extraLength = (gap ? 20 : 0) + blocks.size();
        if (name.Bytes.size() > 0xFFFF || extraLength > 0xFFFF)
            throw EZAException::CreateCodeFmt(61, &a_, {BackslashName(item.StoredName)});

        std::vector<std::uint8_t> head(30 + name.Bytes.size() + extraLength, 0);
        auto fillHeader = [&](std::uint8_t* h) {
            PutU32(h, a_.zipFormat_ ? 0x04034B50u : 0x05045C61u);
            PutU16(h + 4, version);
            PutU16(h + 6, item.Flags);
            PutU16(h + 8, aes ? 99 : item.Method);
            PutU16(h + 10, item.ModTime);
            PutU16(h + 12, item.ModDate);
            PutU32(h + 14, item.Crc32);
            PutU32(h + 18, item.CompressedSize);
            PutU32(h + 22, item.UncompressedSize);
            PutU16(h + 26, static_cast<std::uint16_t>(name.Bytes.size()));
            PutU16(h + 28, static_cast<std::uint16_t>(extraLength));
        };
        fillHeader(head.data());
        std::copy(name.Bytes.begin(), name.Bytes.end(), head.begin() + 30);
        // The Zip64 gap stays zero until the sizes are known.
        std::copy(blocks.begin(), blocks.end(), head.begin() + 30 + static_cast<std::ptrdiff_t>(name.Bytes.size()) + (gap ? 20 : 0));
        s_->Seek(offset);
        s_->WriteAll(head.data(), static_cast<std::int64_t>(head.size()));

        if (source) {
            if (aes) item.Method = 99;
            const bool done = CompressEntryData(*source, start, size, *s_, item, file ? std::move(ahead) : TZAAhead {},
                                                file ? file->Handle() : -1);
            if (done) {
                std::uint8_t h[30];
                fillHeader(h);
                s_->Seek(offset);
                s_->WriteAll(h, 30);
                if (gap) {
                    std::uint8_t z[20];
                    PutU16(z, 1);
                    PutU16(z + 2, 16);
                    PutU64(z + 4, static_cast<std::uint64_t>(item.UncompressedSize64));
                    PutU64(z + 12, static_cast<std::uint64_t>(item.CompressedSizeValue()));
                    s_->Seek(offset + 30 + static_cast<std::int64_t>(name.Bytes.size()));
                    s_->WriteAll(z, 20);
                }
            }
        }
        if (a_.cancelled_) {
            release();
            return false;
        }
        s_->Seek(s_->Size());
        // An owned source has done its work.
        if (attached && item.Source().OwnsStream) item.EditSource().Stream.reset();
        release();
        a_.DoFileProgress(display, op, a_.cancelled_, ppEnd, 100);
        return true;
    } catch (const EZAException& e) {
        release();
        if (!a_.archiveStream_) {
            action_ = fxaAbort;
            return false;
        }
        const std::string failed = op == poUpdate ? BackslashName(item.StoredName) : item.Source().SourceFileName;
        a_.failureSystemError_ = e.SystemError;
        a_.DoProcessFileFailure(failed, op, e.NativeError, e.ErrorCode, e.what(), action_);
        return false;
    } catch (...) {
        release();
        throw;
    }
}

// ---- Compressor -------------------------------------------------------------------------------

bool TZABaseArchiver::TCommit::CompressEntryData(TZAStream& source, std::int64_t start, std::int64_t size, TZAStream& target,
                                                 TDirItem& item, TZAAhead ahead, int fd) {
    const std::int64_t chunk = ChunkBufferSize(item.Level);
    const bool encrypted = !item.Source().Password.empty();
    const bool aes = encrypted && a_.EncryptionMethod != caPkzipClassic && a_.zipFormat_;
    std::unique_ptr<TZACryptoTransform> transform;
    if (aes) {
        transform = a_.CreateCryptoTransform(a_.EncryptionMethod, item.ActualMethod);
        if (!transform) throw std::runtime_error("WinZip AES encryption is not available in this build of the engine");
        item.Method = 99;
        item.EncryptionMethod = a_.EncryptionMethod;
    }
    const bool deflating = item.ActualMethod == 8 && item.Level > 0;
    std::int64_t bytesRead = 0, bytesWritten = 0;
    std::uint32_t crc = 0xFFFFFFFFu, passCrc = 0xFFFFFFFFu;
    TZAPkwareKeys keys;
    struct TWipe {
        TZAPkwareKeys& k;
        ~TWipe() { ZASecureWipe(&k, sizeof k); }
    } wipe {keys};

    if (aes) {
        // Salt and password verifier precede the data; no CRC is needed before it.
        transform->SetTransformMode(0);
        transform->SetPassword(item.Source().Password.str());
        const std::vector<std::uint8_t> header = transform->GetHeader();
        target.WriteAll(header.data(), static_cast<std::int64_t>(header.size()));
        bytesWritten += static_cast<std::int64_t>(header.size());
    } else if (encrypted) {
        // CRC pre-pass: the encryption header carries the CRC before the data.
        std::vector<std::uint8_t> in(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(chunk, size))));
        source.Seek(start);
        std::int64_t done = 0;
        while (done < size) {
            const std::int64_t n = std::min(chunk, size - done);
            const std::int64_t got = source.ReadFull(in.data(), n);
            ZACrc32Update(crc, in.data(), got);
            done += got;
            if (got < n) break;
        }
        source.Seek(start);
        std::uint8_t header[12];
        ZARandomBytes(header, 10);
        const std::uint32_t value = ~crc;
        header[10] = static_cast<std::uint8_t>(value >> 16);
        header[11] = static_cast<std::uint8_t>(value >> 24);
        PkwareInitKeys(item.Source().Password.str(), keys);
        PkwareEncryptBuffer(12, 0, header, keys);
        target.WriteAll(header, 12);
        bytesWritten += 12;
    }

    a_.fileTotalBytes_ = size;
    bool stoppedEarly = false;
    const std::string& display = item.Source().SourceFileName;
    // Chunks are read ahead and compressed by the workers; each is written in order, after the
    // progress events that announce it.
    TZAEntryChunks chunks(Parallel().Pool(), source, size, chunk, deflating ? item.Level : 0, std::move(ahead), fd,
                          bool(a_.OnSourceRead));
    const std::string stored = a_.OnSourceRead ? BackslashName(item.StoredName) : std::string();
    if (size == 0 && a_.OnSourceRead) a_.OnSourceRead(a_, stored, 0, 0, nullptr, 0);
    std::uint32_t dataCrc = 0;  // the CRC-32 value (not the register) of the bytes read
    while (bytesRead < size) {
        a_.fileProcessedBytes_ = bytesRead;
        if (a_.reportProgress_) {
            a_.DoFileProgress(display, item.Operation, a_.cancelled_, ppProcess,
                              size > 0 ? static_cast<double>(bytesRead) / static_cast<double>(size) * 100.0 : 0);
            if (a_.cancelled_) { stoppedEarly = true; break; }
            const double overall = a_.totalBytes_ > 0
                ? static_cast<double>(a_.processedBytes_ + bytesRead) / static_cast<double>(a_.totalBytes_) * 100.0 : 50.0;
            a_.DoOverallProgress(item.Operation, ppProcess, a_.cancelled_, overall);
            if (a_.cancelled_) { stoppedEarly = true; break; }
        }
        const std::int64_t n = std::min(chunk, size - bytesRead);
        const std::shared_ptr<TZAChunkJob> piece = chunks.Next();
        if (!piece) { stoppedEarly = true; break; }
        // One call per chunk must have taken the whole chunk and, for the last, finished the
        // stream; a chunk that failed (deflate, or no memory for its buffer) fails its entry.
        if (piece->Failed) throw EZAException::CreateCodeFmt(34, &a_, {size, bytesRead});
        if (a_.OnSourceRead) a_.OnSourceRead(a_, stored, size, bytesRead, piece->Input.get() + piece->Dictionary, n);
        dataCrc = static_cast<std::uint32_t>(crc32_combine(dataCrc, piece->Crc, static_cast<z_off_t>(n)));
        ((encrypted && !aes) ? passCrc : crc) = ~dataCrc;
        const std::int64_t count = piece->OutCount;
        std::uint8_t* data = piece->Data;
        bytesRead += n;
        if (aes) transform->EncryptBuffer(data, 0, data, 0, static_cast<std::int32_t>(count));
        else if (encrypted) PkwareEncryptBuffer(static_cast<std::int32_t>(count), 0, data, keys);
        if (!WriteWithDiskFullRetry(target, data, count)) {
            bytesRead -= n;
            stoppedEarly = true;
            break;
        }
        bytesWritten += count;
    }
    a_.processedBytes_ += size;
    if (aes && bytesRead == size && !stoppedEarly) {
        const std::vector<std::uint8_t> mac = transform->FinishAuthenticationCode();
        if (!WriteWithDiskFullRetry(target, mac.data(), static_cast<std::int64_t>(mac.size()))) stoppedEarly = true;
        else bytesWritten += static_cast<std::int64_t>(mac.size());
    }

    if (bytesRead == size && !stoppedEarly) {
        // A source that grew or shrank while it was read, or changed between the two passes of an
        // encrypted entry, does not give an entry whose data and CRC disagree.
        std::uint8_t probe;
        std::int64_t now = size;
        if (size > 0 && &source != item.Source().Stream.get()) now = source.Read(&probe, 1) > 0 ? size + 1 : source.Size();
        if (now != size || (encrypted && !aes && passCrc != crc))
            throw EZAException::CreateCodeFmt(34, &a_, {size, now});
        const TZip64Mode zmode = a_.zip64Mode_;
        if (bytesWritten >= 0xFFFFFFFFll || zmode == zmAlways) {
            item.Zip64 = true;
            item.CompressedSize = kPlaceholder32;
            item.CompressedSize64 = bytesWritten;
        } else {
            item.CompressedSize = static_cast<std::uint32_t>(bytesWritten);
        }
        if (size >= 0xFFFFFFFFll || zmode == zmAlways || item.UncompressedSize == kPlaceholder32) {
            item.Zip64 = true;
            item.UncompressedSize = kPlaceholder32;
            item.UncompressedSize64 = size;
        } else {
            item.UncompressedSize = static_cast<std::uint32_t>(size);
        }
        // An AE-2 entry records no CRC: the authentication code checks its data.
        item.Crc32 = aes ? 0 : ~crc;
        if (item.Zip64 && zmode == zmDisabled) throw EZAException::CreateCodeFmt(41, &a_, {item.Source().SourceFileName});
        // An empty AES entry keeps method 99: its field names the real method 0.
        if (size == 0) {
            item.ActualMethod = 0;
            if (!aes) item.Method = 0;
        }
        return true;
    }
    if (a_.cancelled_) return false;
    throw EZAException::CreateCodeFmt(34, &a_, {size, bytesRead});
}

}  // namespace za
