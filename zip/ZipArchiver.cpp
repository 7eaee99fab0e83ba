/*
 * Backs the archiver with compression-level tables, per-volume size limits, stored-name building,
 * event dispatchers and the open, close and transaction cycle. OpenAuto picks a file mode and
 * hands it to OpenWithMode, which validates, closes any open archive and runs OpenInternal; that
 * either creates a new archive or opens the file and reads its central directory through
 * TZAVolumeAccess::ReadArchive. The state these steps share is archiveStream_, dirManager_ (which
 * holds a raw pointer to that stream), isOpen_ and updateLevel_. BeginUpdate and EndUpdate nest
 * through updateLevel_, and only the outermost EndUpdate commits. Each Do* dispatcher calls the
 * user's handler when one is set and otherwise falls back to dialogs_ or a default answer.
 */
#include "ZipArchiver.h"

#include "ZAAes.h"
#include "ZAConst.h"
#include "ZAReader.h"
#include "ZASpan.h"
#include "ZAStrFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace za {

// ---- Compression levels and chunks ------------------------------------------------------------

std::int32_t ChunkBufferSize(std::uint8_t level) {
    // Chunk buffers grow with the level: 512 KiB for levels 1 to 3, 1.5 MiB for 7 to 9, and 1 MiB
    // for everything else, including 0 and values above 9.
    if (level >= 1 && level <= 3) return 524288;
    if (level >= 7 && level <= 9) return 1572864;
    return 1048576;
}

// Each named level maps to one mode: clNormal gives 6, even though LevelForMode maps 4 to 6 back
// to clNormal.
std::uint8_t ModeForLevel(TZACompressionLevel level) {
    switch (level) {
        case clNone: return 0;
        case clFastest: return 1;
        case clNormal: return 6;
        case clMax: return 9;
    }
    return 0;
}

// This groups modes into levels; mode 0 and anything above 9 count as clNone. For example,
// SetCompressionMode(5) leaves the level at clNormal.
TZACompressionLevel LevelForMode(std::uint8_t mode) {
    if (mode >= 1 && mode <= 3) return clFastest;
    if (mode >= 4 && mode <= 6) return clNormal;
    if (mode >= 7 && mode <= 9) return clMax;
    return clNone;
}

// Adds a tenth plus 12 bytes to the input size and rounds up to a multiple of 256. For n =
// 1048576, raw is 1153445, and the result is 4506 * 256 = 1153536.
std::int64_t ChunkOutputBufferSize(std::int64_t n) {
    const std::int64_t raw = n + n / 10 + 12;
    return (raw + 255) / 256 * 256;
}

// A result of -1 means the volume has no size limit; the volume writers in ZAVolumes treat any
// limit <= 0 that way.
std::int64_t TZASpanningOptions::VolumeSizeFor(const TZAVolumeNumberInfo& volume) const {
    // Only volume 0 can take FirstVolumeSize, and only when it is positive; later volumes use
    // VolumeSize.
    if (volume.VolumeNumber == 0 && FirstVolumeSize > 0) return FirstVolumeSize;
    switch (VolumeSize) {
        case vsAutoDetect: return -1;
        case vsCustom: return customVolumeSize_;
        case vs1_44MB: return 1457664;
        case vs100MB: return 104857600;
        case vs200MB: return 209715200;
        case vs250MB: return 262144000;
        case vs600MB: return 629145600;
        case vs650MB: return 681574400;
        case vs700MB: return 734003200;
        // The LL suffix is needed because this size does not fit in 32 bits.
        case vs4700MB: return 4928307200LL;
    }
    return -1;
}

// ---- Stored names -----------------------------------------------------------------------------

std::string FolderWithBackslash(std::string_view first, std::string_view second) {
    // When first is empty, second is used in its place, and the result always ends in a separator.
    return AddTrailingSlash(first.empty() ? second : first);
}

// An empty base falls back to defaultFolder, and an empty defaultFolder falls back to the current
// folder.
std::string CombineWithBase(std::string_view base, std::string_view path, std::string_view defaultFolder) {
    std::string def(defaultFolder);
    if (def.empty()) def = CurrentFolder();
    const std::string baseFolder = FolderWithBackslash(base, def);
    const std::string p(path);
    if (!p.empty()) {
        // An absolute path ignores the base; a relative one is resolved under it. For example,
        // base "/data" with "a/b.txt" gives FullPathOf("/data/a/b.txt").
        if (p.front() == '/') return FullPathOf(p);
        return FullPathOf(baseFolder + p);
    }
    // With no path, the base folder itself is returned, unless it does not exist and a base was
    // given; the base then comes back unchanged.
    if (!FolderExists(baseFolder) && !base.empty()) return std::string(base);
    return FullPathOf(baseFolder);
}

std::string StoredNameFor(std::string_view path, std::string_view baseFolder, TZAStorePathMode mode,
                          std::string_view defaultFolder) {
    // The base is resolved first, so that both the relative computation and the full path start
    // from the same absolute folder.
    const std::string base = CombineWithBase(baseFolder, "", defaultFolder);
    std::string full = CombineWithBase(base, path, defaultFolder);
    // The trailing separator of a folder is dropped, so that FileNameOf and RelativePathOf see its
    // last component.
    if (!full.empty() && full.back() == '/') full.pop_back();
    std::string name;
    switch (mode) {
        case spNoPath: name = FileNameOf(full); break;
        case spRelativePath: {
            const std::string rel = RelativePathOf(FolderWithBackslash(base, defaultFolder), full);
            // A relative path that climbs out of the base (contains "../" or is exactly "..") is
            // replaced by the full path.
            name = (rel.find("../") == std::string::npos && rel != "..") ? rel : full;
            break;
        }
        case spFullPath: name = full; break;
        case spFullPathWithDrive: name = FullPathOf(full); break;
    }
    // No leading separator in any mode: there is no drive part on this file system.
    std::size_t start = 0;
    while (start < name.size() && IsSeparator(name[start])) ++start;
    // Separators are stripped before conversion, so an absolute name like "/home/x" is stored as
    // "home/x".
    return DiskPathToStoredName(name.substr(start));
}

// ---- File-system helpers ----------------------------------------------------------------------

// There are no floppy or removable drives in the engine's sense on this system: ":" is an
// ordinary character and every volume is a file. Spanning onto removable media therefore
// behaves as splitting into files of the given size.
bool IsFloppyDrive(std::string_view) { return false; }

// Always false on this system, so the removable-drive exception in OpenWithMode never applies.
bool IsRemovableDrive(std::string_view) { return false; }

// Removes a folder and its subfolders, deepest first. Files are never deleted here, so a folder
// that still holds files stays, and the result is then false.
bool RemoveFolderTree(const std::string& path) {
    const std::string dir = DropTrailingSlash(path);
    struct stat st {};
    // lstat and O_NOFOLLOW keep a symbolic link to a folder from being followed into its target.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            DIR* d = ::fdopendir(fd);
            if (!d) {
                ::close(fd);
            } else {
                // Subfolder names are gathered first and the recursion runs only after closedir,
                // so each level holds just one open directory stream.
                std::vector<std::string> subfolders;
                while (dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    if (name == "." || name == "..") continue;
                    struct stat est {};
                    // fstatat with AT_SYMLINK_NOFOLLOW counts links as non-folders, so they are
                    // never descended into.
                    if (::fstatat(fd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode))
                        subfolders.push_back(name);
                }
                ::closedir(d);
                for (const auto& name : subfolders)
                    if (!RemoveFolderTree(dir + "/" + name + "/")) return false;
            }
        }
    }
    // A path that never existed also yields true, because FolderExists is false for it.
    if (::rmdir(dir.c_str()) == 0) return true;
    return !FolderExists(dir);
}

// ---- Construction and properties --------------------------------------------------------------

TZABaseArchiver::TZABaseArchiver() : dialogs_(std::make_shared<THeadlessZADialogs>()) {
    // The default level clFastest gives compression mode 1.
    SetCompressionLevel(clFastest);
    currentVolume_.Reset();
}

// Close commits any pending transaction and swallows errors, so destruction never throws.
TZABaseArchiver::~TZABaseArchiver() { Close(); }

TZipArchiver::TZipArchiver() {
    zipFormat_ = true;
    SetZip64Mode(zmDisabled);
    // The base constructor's setter could not reach this class's override.
    UpdateCompressionMethod();
}

TZipArchiver::~TZipArchiver() {
    // Closed here so that the commit of a pending transaction still sees this class.
    Close();
}

// The level and the mode are kept in step, and the compression method is refreshed after either
// changes.
void TZABaseArchiver::SetCompressionLevel(TZACompressionLevel level) {
    compressionLevel_ = level;
    compressionMode_ = ModeForLevel(level);
    UpdateCompressionMethod();
}

void TZABaseArchiver::SetCompressionMode(int mode) {
    // Modes outside 0 to 9 are refused with code 5 before any field changes.
    if (mode < 0 || mode > 9) throw EZAException::CreateCode(5, this);
    compressionMode_ = static_cast<std::uint8_t>(mode);
    compressionLevel_ = LevelForMode(compressionMode_);
    UpdateCompressionMethod();
}

std::string TZABaseArchiver::CurrentVersion() const { return "5.03 " + std::string(ZAVersionSuffix); }

void TZABaseArchiver::SetSpanningMode(TZASpanningMode mode) {
    // The spanning mode is fixed while an archive is open; it is read at open and at BeginUpdate.
    if (isOpen_) throw std::runtime_error(std::string(SCannotSetSpanningMode));
    spanningMode_ = mode;
}

void TZABaseArchiver::SetDialogs(std::shared_ptr<IZADialogs> dialogs) {
    // A null argument installs headless dialogs again, so dialogs_ is never null.
    dialogs_ = dialogs ? std::move(dialogs) : std::make_shared<THeadlessZADialogs>();
}

void TZABaseArchiver::SetInMemory(bool value) {
    if (value == inMemory_) return;
    if (!isOpen_) {
        inMemory_ = value;
        return;
    }
    // Memory to file: pending changes are committed, an archive that is still only its stub gets
    // its central directory, the bytes are written to fileName_, and the file is reopened.
    if (inMemory_) {
        // Memory to file: the pending work is committed first, so that the file gets all of it.
        if (fileName_.empty()) throw EZAException::CreateCode(29, this);
        if (updateLevel_ > 0) CommitChanges();
        // A size equal to StubSize means nothing was written after the stub, so the end records
        // are written here to leave a readable empty archive.
        if (archiveStream_->Size() == dirManager_->StubSize) dirManager_->WriteCentralDirectory(1, archiveStream_.get());
        {
            // The inner scope closes the new file before Close and OpenAuto reopen it by name.
            TZAFileStream file(fileName_, fmCreate);
            auto& mem = static_cast<TZAMemoryStream&>(*archiveStream_);
            file.WriteAll(mem.Data().data(), static_cast<std::int64_t>(mem.Data().size()));
        }
        Close();
        inMemory_ = false;
        OpenAuto();
        return;
    }
    // File to memory: the file is closed, and OpenAuto in memory mode picks fmCreate, so a new,
    // empty archive starts in memory while the file on disk is left as it is.
    Close();
    inMemory_ = true;
    OpenAuto();
}

// Order matters: SetCompressionMode(5) follows SetCompressionLevel, so the mode ends at 5 and the
// level at clNormal. SetSpanningMode throws if the archive is open, and SetInMemory(false) may
// write a memory archive to its file.
void ApplyProgramDesign(TZipArchiver& zip) {
    zip.ExtractCorruptedFiles = false;
    zip.SetCompressionLevel(clNormal);
    zip.SetCompressionMode(5);
    zip.SetSpanningMode(smNone);
    zip.SpanningOptions.AdvancedNaming = false;
    zip.SpanningOptions.VolumeSize = vsAutoDetect;
    zip.Options.FlushBuffers = true;
    zip.Options.OEMFileNames = true;
    zip.NoCompressionMasks = {"*.avi", "*.mp3", "*.mp4", "*.mkv"};
    zip.SetInMemory(false);
    zip.SetZip64Mode(zmAuto);
    zip.UnicodeFilenames = true;
    zip.EncryptionMethod = caPkzipClassic;
}

// These flags combine with the access bits of the file modes: fmOpenReadWriteDenyWrite (0x22)
// carries the 0x20 of smShareDenyWrite, and fmOpenReadDenyNone (0x40) is fmOpenRead with the 0x40
// of smShareDenyNone.
std::uint16_t TZABaseArchiver::ShareModeFlags(TZAFileShareMode mode) {
    switch (mode) {
        case smShareCompat: return 0x00;
        case smShareExclusive: return 0x10;
        case smShareDenyWrite: return 0x20;
        case smShareDenyRead: return 0x30;
        case smShareDenyNone: return 0x40;
    }
    return 0;
}

// ---- Dispatchers ------------------------------------------------------------------------------

void TZABaseArchiver::DoOverallProgress(TZAProcessOperation operation, TZAProgressPhase phase, bool& cancel, double progress) {
    // Without a handler, cancel is cleared, so work continues.
    if (OnOverallProgress) OnOverallProgress(*this, progress, operation, phase, cancel);
    else cancel = false;
}

void TZABaseArchiver::DoFileProgress(const std::string& fileName, TZAProcessOperation operation, bool& cancel,
                                     TZAProgressPhase phase, double progress) {
    if (OnFileProgress) OnFileProgress(*this, fileName, progress, operation, phase, cancel);
    else cancel = false;
}

void TZABaseArchiver::DoCopyTempFileProgress(TZAProgressPhase phase, bool& cancel, double progress) {
    // cancel is cleared before the handler runs, so a handler that leaves it alone lets the copy
    // go on.
    cancel = false;
    if (OnCopyTempFileProgress) OnCopyTempFileProgress(*this, progress, phase, cancel);
}

void TZABaseArchiver::DoConfirmOverwrite(const std::string& sourceFileName, std::string& destFileName, bool& confirm) {
    // The answer defaults to not overwriting. "No to all" and "yes to all" also change
    // Options.OverwriteMode, which affects every later file.
    confirm = false;
    if (OnConfirmOverwrite) {
        OnConfirmOverwrite(*this, sourceFileName, destFileName, confirm);
        return;
    }
    const auto answer = dialogs_->Confirm(ZAFormat(SConfirmOverwrite, {destFileName, sourceFileName}),
                                          mbYes | mbNo | mbNoToAll | mbYesToAll);
    switch (answer) {
        case mrYes: confirm = true; break;
        case mrNoToAll: Options.OverwriteMode = omNever; break;
        case mrYesToAll: confirm = true; Options.OverwriteMode = omAlways; break;
        default: break;
    }
}

void TZABaseArchiver::DoConfirmProcessFile(const std::string& fileName, TZAProcessOperation operation, bool& confirm) {
    // Files are processed unless the handler says otherwise.
    confirm = true;
    if (OnConfirmProcessFile) OnConfirmProcessFile(*this, fileName, operation, confirm);
}

void TZABaseArchiver::DoPassword(const std::string& fileName, std::string& newPassword, bool& skipFile) {
    // A handler receives skipFile as the caller set it; only the dialog path sets it either way.
    if (OnPassword) {
        OnPassword(*this, fileName, newPassword, skipFile);
        return;
    }
    std::string text;
    if (dialogs_->PasswordDialog(ZAFormat(SPasswordCaption, {fileName}), text)) {
        // A typed password is cut to 255 characters, and the dialog's copy is wiped after use on
        // both the accept and the cancel paths.
        newPassword = text.substr(0, 255);
        skipFile = false;
    } else {
        skipFile = true;
    }
    ZASecureWipe(text);
}

void TZABaseArchiver::DoProcessFileFailure(const std::string& fileName, TZAProcessOperation operation, std::int32_t nativeError,
                                           std::int32_t errorCode, const std::string& errorMessage, TZAAction& action) {
    // Without a handler, native error 45 aborts without asking, 61 offers only Abort or Ignore on
    // the bare message, and anything else also offers Retry; any other answer aborts.
    action = fxaIgnore;
    if (OnProcessFileFailure) {
        OnProcessFileFailure(*this, fileName, operation, nativeError, errorCode, errorMessage, action);
        return;
    }
    if (nativeError == 45) {
        action = fxaAbort;
        return;
    }
    if (nativeError == 61) {
        action = dialogs_->Confirm(errorMessage, mbAbort | mbIgnore) == mrIgnore ? fxaIgnore : fxaAbort;
        return;
    }
    switch (dialogs_->Confirm(ZAFormat(SProcessFileFailure, {errorMessage}), mbAbort | mbRetry | mbIgnore)) {
        case mrRetry: action = fxaRetry; break;
        case mrIgnore: action = fxaIgnore; break;
        default: action = fxaAbort; break;
    }
}

void TZABaseArchiver::DoRequestBlankVolume(std::int32_t volumeNumber, std::string& volumeFileName, bool& cancel) {
    // A negative number is clamped to 0. Handlers and dialogs receive one-based numbers, so volume
    // 0 is shown as 1.
    if (volumeNumber < 0) volumeNumber = 0;
    volumeFileName = VolumeFileNameOf(*this, volumeNumber, false);
    cancel = false;
    if (OnRequestBlankVolume) {
        OnRequestBlankVolume(*this, volumeNumber + 1, volumeFileName, cancel);
        return;
    }
    // Without a handler, only spanning asks for a disk; splitting accepts the default name as it
    // is.
    if (spanningMode_ == smSpanning)
        cancel = dialogs_->Confirm(ZAFormat(SInsertBlankDisk, {std::int64_t {volumeNumber + 1}}), mbOK | mbCancel) != mrOk;
}

void TZABaseArchiver::DoRequestFirstVolume(std::string& volumeFileName, bool& cancel) {
    volumeFileName = VolumeFileNameOf(*this, 0, !OnRequestFirstVolume);
    cancel = false;
    if (OnRequestFirstVolume) {
        OnRequestFirstVolume(*this, volumeFileName, cancel);
        return;
    }
    if (spanningMode_ == smSpanning) {
        cancel = dialogs_->Confirm(std::string(SInsertFirstDisk), mbOK | mbCancel) != mrOk;
        // The disk inserted is looked at again.
        volumeFileName = VolumeFileNameOf(*this, 0, true);
    } else {
        // Without a handler, a missing first volume cancels the request, except when the archive
        // is being created.
        cancel = !FileIsPresent(volumeFileName) && openMode_ != fmCreate;
    }
}

void TZABaseArchiver::DoRequestLastVolume(std::string& volumeFileName, bool& cancel) {
    volumeFileName = VolumeFileNameOf(*this, -1, true);
    cancel = false;
    if (OnRequestLastVolume) {
        OnRequestLastVolume(*this, volumeFileName, cancel);
        return;
    }
    if (spanningMode_ == smSpanning) {
        auto answer = dialogs_->Confirm(std::string(SInsertLastDisk), mbOK | mbCancel);
        // The user is asked again until the file exists or they cancel.
        while (answer == mrOk && !FileIsPresent(volumeFileName))
            answer = dialogs_->Confirm(ZAFormat(SLastDiskNotFound, {volumeFileName}), mbOK | mbCancel);
        cancel = answer != mrOk;
    } else {
        cancel = !FileIsPresent(volumeFileName);
    }
}

void TZABaseArchiver::DoRequestMiddleVolume(std::int32_t volumeNumber, std::string& volumeFileName, bool& cancel) {
    volumeFileName = VolumeFileNameOf(*this, volumeNumber, !OnRequestMiddleVolume);
    cancel = false;
    if (OnRequestMiddleVolume) {
        OnRequestMiddleVolume(*this, volumeNumber + 1, volumeFileName, cancel);
        return;
    }
    if (spanningMode_ == smSpanning) {
        cancel = dialogs_->Confirm(ZAFormat(SInsertDisk, {std::int64_t {volumeNumber + 1}}), mbOK | mbCancel) != mrOk;
        // The disk inserted is looked at again.
        volumeFileName = VolumeFileNameOf(*this, volumeNumber, true);
    } else {
        cancel = !FileIsPresent(volumeFileName);
    }
}

void TZABaseArchiver::DoDiskFull(std::int32_t volumeNumber, const std::string& volumeFileName, bool& cancel) {
    cancel = false;
    if (OnDiskFull) {
        OnDiskFull(*this, volumeNumber + 1, volumeFileName, cancel);
        return;
    }
    // Without a handler, a full disk is fatal (code 65) unless spanning. Spanning shows the
    // current volume's limit and the free space, which is 0 when the space query fails.
    if (spanningMode_ != smSpanning) throw EZAException::CreateCode(65);
    const std::int64_t limit = SpanningOptions.VolumeSizeFor(currentVolume_);
    std::error_code ec;
    // A volume name with no folder part is measured in the working folder.
    const auto space = std::filesystem::space(FolderOf(volumeFileName).empty() ? "." : FolderOf(volumeFileName), ec);
    cancel = dialogs_->Confirm(ZAFormat(SDiskFull, {limit, static_cast<std::int64_t>(ec ? 0 : space.available)}),
                               mbOK | mbCancel) != mrOk;
}

void TZABaseArchiver::DoUnpublishedEvent() {
    if (OnUnpublishedEvent) OnUnpublishedEvent(*this);
}

void TZABaseArchiver::DoStoreFile(std::string& fileName, std::int32_t& fileAttr, const std::string& originalFileName,
                                  std::string& comment) {
    if (!OnStoreFile) return;
    // The handler works on the backslash form of the name, and its answer is turned back into a
    // slash path for storing.
    std::string shown = BackslashName(fileName);
    OnStoreFile(*this, shown, fileAttr, comment, originalFileName);
    fileName = SlashPath(shown);
}

void TZABaseArchiver::DoExtractFile(std::string& fileName, std::uint32_t& fileAttr, const std::string& comment) {
    // The name is turned into the backslash form even when no handler is set, so callers always
    // get that form back.
    fileName = BackslashName(fileName);
    if (OnExtractFile) OnExtractFile(*this, fileName, fileAttr, comment);
}

void TZABaseArchiver::DoAfterOpen() {
    if (AfterOpen) AfterOpen(*this);
}

std::unique_ptr<TZACryptoTransform> TZABaseArchiver::CreateCryptoTransform(TZACryptoAlgorithm algorithm, std::uint16_t actualMethod) {
    const std::int32_t bits = AesKeyBits(algorithm);
    // Algorithms for which AesKeyBits gives 0 bits get no transform, and callers receive null.
    if (bits == 0) return nullptr;
    return std::make_unique<TAESCryptoTransform>(bits, 2, actualMethod);
}

void TZABaseArchiver::ReadCentralDirectory() { TZAVolumeAccess::ReadArchive(*this); }

// ---- Open, close, transactions ----------------------------------------------------------------

namespace {
std::recursive_mutex& SearchMutex() {
    // One recursive mutex is shared by every archiver in the process; it is recursive so the same
    // thread can lock it again while nested. Each LockSearch needs a matching UnlockSearch.
    static std::recursive_mutex m;
    return m;
}
}  // namespace

void TZABaseArchiver::LockSearch() { SearchMutex().lock(); }
void TZABaseArchiver::UnlockSearch() { SearchMutex().unlock(); }

void TZABaseArchiver::OpenWithMode(std::uint16_t mode) {
    // All checks run before Close, so a refused open leaves the current archive as it was.
    committedOnce_ = false;
    if (!inMemory_ && FileNameOf(fileName_).empty()) throw EZAException::CreateCode(10, this);
    // A missing file is an error (code 12) unless it is being created or spanned. Opening an
    // existing archive in memory is refused with code 28.
    if (mode != fmCreate && !FileIsPresent(fileName_) && spanningMode_ != smSpanning && !IsRemovableDrive(fileName_))
        throw EZAException::CreateCodeFmt(12, this, {fileName_});
    if (mode != fmCreate && inMemory_) throw EZAException::CreateCodeFmt(28, this, {fileName_});
    Close();
    externalStream_ = false;
    openMode_ = mode;
    OpenInternal();
}

void TZABaseArchiver::OpenAuto() {
    committedOnce_ = false;
    if (!inMemory_ && FileNameOf(fileName_).empty()) throw EZAException::CreateCode(9, this);
    std::uint16_t mode = fmCreate;
    if (!inMemory_ && FileIsPresent(fileName_)) {
        // Opening the file read-write probes for write permission; a file that cannot be opened
        // that way falls back to a read-only open that denies no one.
        const int fd = ::open(fileName_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            mode = fmOpenReadWriteDenyWrite;
        } else {
            mode = fmOpenReadDenyNone;
        }
    }
    OpenWithMode(mode);
}

void TZABaseArchiver::OpenInternal() {
    // Any failure releases the partly built stream and directory manager. isOpen_ and AfterOpen
    // follow only a successful open.
    try {
        if (openMode_ == fmCreate || inMemory_) CreateNewArchive();
        else OpenExistingArchive();
    } catch (...) {
        ReleaseArchive();
        throw;
    }
    isOpen_ = true;
    DoAfterOpen();
}

void TZABaseArchiver::OpenVolume() {
    // Single file: the archive file itself is the one volume.
    if (!archiveStream_) {
        // Only a file stream is made here; in-memory archives get their stream in
        // CreateNewArchive, so this branch never runs for them.
        archiveStream_ = std::make_unique<TZAFileStream>(fileName_, openMode_);
        currentVolumeFileName_ = fileName_;
        struct stat st {};
        // The device and inode identify the opened file; they stay 0 if fstat fails.
        if (::fstat(static_cast<TZAFileStream&>(*archiveStream_).Handle(), &st) == 0) {
            archiveDev_ = st.st_dev;
            archiveIno_ = st.st_ino;
        }
    }
    currentVolume_.SetFirst(true);
}

void TZABaseArchiver::CreateNewArchive() {
    if (inMemory_) {
        archiveStream_ = std::make_unique<TZAMemoryStream>();
    } else {
        OpenVolume();
    }
    dirManager_ = std::make_unique<TZADirManager>(archiveStream_.get(), this, true);
}

void TZABaseArchiver::OpenExistingArchive() {
    // The spanning mode is cleared and detected again from the end record by ReadCentralDirectory.
    spanningMode_ = smNone;
    currentVolume_.Reset();
    OpenVolume();
    dirManager_ = std::make_unique<TZADirManager>(archiveStream_.get(), this, false);
    // A file without an end record is refused with code 48 before any directory is read.
    if (!dirManager_->LocateEndRecord()) throw EZAException::CreateCode(48, this);
    ReadCentralDirectory();
}

void TZABaseArchiver::ReleaseArchive() noexcept {
    // The directory manager goes first because it holds a raw pointer to the stream. An external
    // stream is released, not deleted, since its owner frees it.
    dirManager_.reset();
    if (externalStream_) (void)archiveStream_.release();
    else archiveStream_.reset();
    archiveDev_ = archiveIno_ = 0;
    currentVolumeFileName_.clear();
    // Clearing updateLevel_ drops any pending transaction without committing it.
    updateLevel_ = 0;
}

void TZABaseArchiver::Close() noexcept {
    if (isOpen_) {
        try {
            if (updateLevel_ > 0) CommitChanges();
            // An archive that is still only its stub gets its end records, so that a file created
            // and closed without entries is still an archive.
            if (archiveStream_ && dirManager_ && archiveStream_->Size() == dirManager_->StubSize)
                dirManager_->WriteCentralDirectory(1, nullptr);
        } catch (...) {
            // Closing never fails.
        }
        isOpen_ = false;
    }
    ReleaseArchive();
}

void TZABaseArchiver::SetOpenState(bool open) {
    if (open == isOpen_) return;
    if (open) OpenAuto();
    else Close();
}

void TZABaseArchiver::BeginUpdate() {
    // Once a multi-volume archive has committed, no further transaction is allowed (code 62).
    if (spanningMode_ != smNone && committedOnce_) throw EZAException::CreateCode(62);
    if (updateLevel_ == 0) {
        if (!isOpen_) OpenAuto();
        // A multi-volume archive takes one transaction, the one that creates it: the commit cannot
        // append to the volumes of an existing set.
        if (spanningMode_ != smNone && openMode_ != fmCreate) throw EZAException::CreateCode(62);
        // Read-only opens are refused: the commit could neither cut nor write the file.
        if ((openMode_ == fmOpenRead || openMode_ == fmOpenReadDenyNone) && !externalStream_ && !inMemory_)
            throw EZAException::CreateCode(32, this);
        // Only the outermost call takes the snapshot; nested calls just raise the level.
        TZADirArray& dir = dirManager_->Directory;
        for (std::int32_t i = 0; i < dir.Count(); ++i) dir.ItemPtr(i).Modified = false;
        // The commit tells the old entries by their places, never by their names.
        dir.NumberOrigins();
        // AbandonUpdate restores the directory from this snapshot.
        dirManager_->RollbackDirectory.Assign(dir);
    }
    ++updateLevel_;
}

void TZABaseArchiver::EndUpdate() {
    if (updateLevel_ <= 0) return;
    // Inner EndUpdate calls only unwind the nesting; the outermost one commits.
    if (updateLevel_ > 1) {
        --updateLevel_;
        return;
    }
    committedOnce_ = true;
    // The commit of a multi-volume archive being created also makes its volumes; no further
    // transaction is allowed on it.
    CommitChanges();
    // Switching from fmCreate makes any later BeginUpdate on this set fail with code 62.
    if (spanningMode_ != smNone && openMode_ == fmCreate) openMode_ = fmOpenReadWriteDenyWrite;
}

void TZABaseArchiver::AbandonUpdate() {
    if (updateLevel_ <= 0) return;
    // The whole nesting is dropped at once, and only the in-memory directory is restored here.
    updateLevel_ = 0;
    if (dirManager_) dirManager_->Directory.Assign(dirManager_->RollbackDirectory);
}

void TZABaseArchiver::CheckOpen() const {
    if (!isOpen_) throw EZAException::CreateCode(13, this);
}

void TZABaseArchiver::CheckSpannedUpdate() const {
    // A non-empty multi-volume archive can be changed only inside a transaction (code 52).
    if (!InUpdate() && dirManager_ && dirManager_->Directory.Count() > 0 && spanningMode_ != smNone)
        throw EZAException::CreateCode(52, this);
}

// The reserve is ignored here because a single stream has no volume end to keep bytes away from.
std::int64_t TZABaseArchiver::WriteToVolumes(const void* data, std::int64_t count, std::int32_t /*reserve*/, TZAStream& target) {
    // Without spanning everything goes to the one archive stream in one write.
    return target.Write(data, count);
}

void TZABaseArchiver::WriteChecked(const void* data, std::int64_t count, std::int32_t reserve, TZAStream& target) {
    // A short write fails with code 46.
    if (WriteToVolumes(data, count, reserve, target) < count) throw EZAException::CreateCode(46, this);
}

std::string TZABaseArchiver::TempFolder() const {
    if (!tempDir_.empty()) return tempDir_;
    std::error_code ec;
    std::string dir = std::filesystem::temp_directory_path(ec).string();
    // An explicit tempDir_ wins; when the system query fails or returns nothing, "/tmp" is used.
    return ec || dir.empty() ? "/tmp" : dir;
}

std::string TZABaseArchiver::MakeTempFileName() const {
    std::string templ = AddTrailingSlash(TempFolder()) + "FCXXXXXX";
    // mkstemp replaces the six X characters and creates the file. The descriptor is closed but the
    // file stays, so the caller must remove it. On failure, code 19 names the template.
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) throw EZAException::CreateCodeFmt(19, this, {templ});
    ::close(fd);
    return templ;
}

}  // namespace za
