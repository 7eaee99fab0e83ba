// The archive component: TZABaseArchiver (the engine) and TZipArchiver (the ZIP component).
//
// Single-file archives are written in update transactions: every add, move or text call collects
// new or replaced directory items, and the end of the outermost transaction commits them, leaving
// a complete archive, or the archive as it was before the call after a cancel, an abort answer or
// a failure. Names given to and by the component are UTF-8; stored names use "/" and reach the
// events with "\"; source paths are native paths.
#pragma once

#include "ZADirectory.h"
#include "ZAExcept.h"
#include "ZANames.h"
#include "ZAStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace za {

enum TZACompressionLevel : std::uint8_t { clNone = 0, clFastest = 1, clNormal = 2, clMax = 3 };
enum TZAOverwriteMode : std::uint8_t { omPrompt = 0, omAlways = 1, omNever = 2, omIfNewer = 3, omIfOlder = 4 };
enum TZAFileShareMode : std::uint8_t {
    smShareCompat = 0, smShareExclusive = 1, smShareDenyWrite = 2, smShareDenyRead = 3, smShareDenyNone = 4
};
enum TZAStorePathMode : std::uint8_t { spNoPath = 0, spRelativePath = 1, spFullPath = 2, spFullPathWithDrive = 3 };
enum TZip64Mode : std::uint8_t { zmDisabled = 0, zmAuto = 1, zmAlways = 2 };
enum TZASpanningMode : std::uint8_t { smNone = 0, smSpanning = 1, smSplitting = 2 };
enum TZAProgressPhase : std::uint8_t { ppStart = 0, ppProcess = 1, ppEnd = 2 };
enum TZAAction : std::uint8_t { fxaRetry = 0, fxaIgnore = 1, fxaAbort = 2 };
enum TZAVolumeSize : std::uint8_t {
    vsAutoDetect = 0, vsCustom = 1, vs1_44MB = 2, vs100MB = 3, vs200MB = 4, vs250MB = 5,
    vs600MB = 6, vs650MB = 7, vs700MB = 8, vs4700MB = 9
};
enum TZAVolumeKind : std::uint8_t { vkFirst = 0, vkLast = 1, vkNumbered = 2, vkUnknown = 3 };

struct TZAOptions {
    TZAStorePathMode StorePath = spRelativePath;
    bool Recurse = true;
    TZAFileShareMode ShareMode = smShareDenyNone;
    TZAOverwriteMode OverwriteMode = omAlways;
    bool CreateDirs = true;
    bool ReplaceReadOnly = true;
    bool SetAttributes = true;
    std::int32_t SearchAttr = 10431;
    bool FlushBuffers = true;
    bool OEMFileNames = true;
};

class TZAVolumeNumberInfo {
public:
    TZAVolumeNumberInfo() { Reset(); }
    void Reset() { VolumeNumber = -1; Kind = vkUnknown; LastVolumeNumber = -1; }
    void SetFirst(bool v) { if (v) { VolumeNumber = 0; Kind = vkFirst; } }
    void SetLast(bool v) { if (v) { VolumeNumber = LastVolumeNumber; Kind = vkLast; } }
    void SetNumber(std::int32_t n) { Kind = vkNumbered; VolumeNumber = n; }
    bool IsFirst() const { return VolumeNumber == 0; }
    bool IsLast() const { return LastVolumeNumber == -1 ? Kind == vkLast : VolumeNumber == LastVolumeNumber; }
    std::int32_t VolumeNumber;
    TZAVolumeKind Kind;
    std::int32_t LastVolumeNumber;
};

class TZASpanningOptions {
public:
    bool AdvancedNaming = false;
    std::int64_t FirstVolumeSize = 0;
    TZAVolumeSize VolumeSize = vsAutoDetect;
    std::int64_t CustomVolumeSize() const { return customVolumeSize_; }
    void SetCustomVolumeSize(std::int64_t v) { customVolumeSize_ = v < 65536 ? 65536 : v; }
    // Size limit of a volume in bytes; -1 for none.
    std::int64_t VolumeSizeFor(const TZAVolumeNumberInfo& volume) const;

private:
    std::int64_t customVolumeSize_ = 0;
};

// Built-in dialogs. The engine is free of any user interface: it asks through this interface, and
// the default answers every question as a dialog closed without a choice would.
enum TZAModalResult : std::uint8_t { mrNone, mrOk, mrCancel, mrAbort, mrRetry, mrIgnore, mrYes, mrNo, mrNoToAll, mrYesToAll };
enum TZAMsgButton : std::uint32_t {
    mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8, mbAbort = 16, mbRetry = 32, mbIgnore = 64, mbNoToAll = 128, mbYesToAll = 256
};
class IZADialogs {
public:
    virtual ~IZADialogs() = default;
    // A confirmation dialog (question icon) with the given buttons; the button chosen.
    virtual TZAModalResult Confirm(const std::string& text, std::uint32_t buttons) = 0;
    // The password dialog: True with the text for OK, False for Cancel or a closed window.
    virtual bool PasswordDialog(const std::string& caption, std::string& password) = 0;
};
class THeadlessZADialogs : public IZADialogs {
public:
    TZAModalResult Confirm(const std::string&, std::uint32_t) override { return mrNone; }
    bool PasswordDialog(const std::string&, std::string&) override { return false; }
};

class TZABaseArchiver;
using TZAProgressEvent = std::function<void(TZABaseArchiver& Sender, double Progress, TZAProcessOperation Operation,
                                            TZAProgressPhase ProgressPhase, bool& Cancel)>;
using TZAFileProgressEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName, double Progress,
                                                TZAProcessOperation Operation, TZAProgressPhase ProgressPhase, bool& Cancel)>;
using TZACopyTempFileProgressEvent = std::function<void(TZABaseArchiver& Sender, double Progress, TZAProgressPhase ProgressPhase, bool& Cancel)>;
using TZAConfirmOverwriteEvent = std::function<void(TZABaseArchiver& Sender, const std::string& SourceFileName,
                                                    std::string& DestFileName, bool& Confirm)>;
using TZAConfirmProcessFileEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName,
                                                      TZAProcessOperation Operation, bool& Confirm)>;
using TZAOnPasswordEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName, std::string& NewPassword, bool& SkipFile)>;
using TZAProcessFileFailureEvent = std::function<void(TZABaseArchiver& Sender, const std::string& FileName, TZAProcessOperation Operation,
                                                      std::int32_t NativeError, std::int32_t ErrorCode,
                                                      const std::string& ErrorMessage, TZAAction& Action)>;
using TZAOnRequestBlankVolumeEvent = std::function<void(TZABaseArchiver& Sender, std::int32_t VolumeNumber, std::string& VolumeFileName, bool& Cancel)>;
using TZAOnRequestFirstVolumeEvent = std::function<void(TZABaseArchiver& Sender, std::string& VolumeFileName, bool& Cancel)>;
using TZAOnRequestLastVolumeEvent = std::function<void(TZABaseArchiver& Sender, std::string& VolumeFileName, bool& Cancel)>;
using TZAOnRequestMiddleVolumeEvent = std::function<void(TZABaseArchiver& Sender, std::int32_t VolumeNumber, std::string& VolumeFileName, bool& Cancel)>;
using TZAOnDiskFullEvent = std::function<void(TZABaseArchiver& Sender, std::int32_t VolumeNumber, const std::string& VolumeFileName, bool& Cancel)>;
using TZAOnStoreFileEvent = std::function<void(TZABaseArchiver& Sender, std::string& FileName, std::int32_t& FileAttr,
                                               std::string& Comment, const std::string& OriginalFileName)>;
using TZAOnExtractFileEvent = std::function<void(TZABaseArchiver& Sender, std::string& FileName, std::uint32_t& FileAttr, const std::string& Comment)>;
using TZANotifyEvent = std::function<void(TZABaseArchiver& Sender)>;
// Told of the bytes of an entry's source as the commit reads them to write the entry, in order
// from the first: Offset is where they lie in the source, Size the source's size as the entry
// takes it; an empty source is told once, without bytes. A file entry's bytes are those read
// through the descriptor the commit opened, so a digest made of them is the digest of exactly
// what the entry holds. On the thread of the commit; an exception it raises fails the commit.
using TZASourceReadEvent = std::function<void(TZABaseArchiver& Sender, const std::string& StoredName, std::int64_t Size,
                                              std::int64_t Offset, const std::uint8_t* Data, std::int64_t Count)>;

// ---- Helpers of the engine (free functions) ---------------------------------------------------

std::int32_t ChunkBufferSize(std::uint8_t level);
std::uint8_t ModeForLevel(TZACompressionLevel level);
TZACompressionLevel LevelForMode(std::uint8_t mode);
// Output buffer of one deflated chunk of n bytes: n + n/10 + 12 rounded up to 256.
std::int64_t ChunkOutputBufferSize(std::int64_t n);
// The number of threads the machine runs at once (at least 1).
std::int32_t ZAMachineThreads();

std::string FolderWithBackslash(std::string_view first, std::string_view second);
std::string CombineWithBase(std::string_view base, std::string_view path, std::string_view defaultFolder);
std::string StoredNameFor(std::string_view path, std::string_view baseFolder, TZAStorePathMode mode, std::string_view defaultFolder);

bool IsFloppyDrive(std::string_view path);
bool IsRemovableDrive(std::string_view path);
// Removes the folder and every folder below it (never through a symbolic link); files stay.
// True when the path is no longer a folder afterwards.
bool RemoveFolderTree(const std::string& path);

class TZABaseArchiver {
public:
    TZABaseArchiver();
    virtual ~TZABaseArchiver();
    TZABaseArchiver(const TZABaseArchiver&) = delete;
    TZABaseArchiver& operator=(const TZABaseArchiver&) = delete;

    std::string Name;  // component name used in error messages; empty = none

    // ---- Properties ----
    bool ExtractCorruptedFiles = false;
    TZACompressionLevel CompressionLevel() const { return compressionLevel_; }
    void SetCompressionLevel(TZACompressionLevel level);
    std::uint8_t CompressionMode() const { return compressionMode_; }
    void SetCompressionMode(int mode);
    std::string CurrentVersion() const;
    const std::string& Password() const { return password_.str(); }
    virtual void SetPassword(std::string_view password) { password_ = TZASecret(password); }
    const std::string& FileName() const { return fileName_; }
    void SetFileName(std::string_view v) { fileName_ = SlashPath(v); }
    const std::string& BaseDir() const { return baseDir_; }
    void SetBaseDir(std::string_view v) { baseDir_ = SlashPath(v); }
    const std::string& TempDir() const { return tempDir_; }
    void SetTempDir(std::string_view v) { tempDir_ = SlashPath(v); }
    TZASpanningMode SpanningMode() const { return spanningMode_; }
    void SetSpanningMode(TZASpanningMode mode);
    TZASpanningOptions SpanningOptions;
    const std::string& SFXStub() const { return sfxStub_; }
    void SetSFXStub(std::string_view v) { sfxStub_ = SlashPath(v); }
    TZAOptions Options;
    std::vector<std::string> FileMasks, ExclusionMasks, NoCompressionMasks;
    bool InMemory() const { return inMemory_; }
    void SetInMemory(bool value);
    TZip64Mode Zip64Mode() const { return zip64Mode_; }
    void SetZip64Mode(TZip64Mode m) { zip64Mode_ = m; }
    bool UnicodeFilenames = false;
    TZACryptoAlgorithm EncryptionMethod = caPkzipClassic;
    bool TolerantOpen = true;
    // Worker threads that compress the entries of a commit (at least 1; by default the machine's
    // cores). The archive's bytes do not depend on it.
    std::int32_t Threads() const { return threads_; }
    void SetThreads(std::int32_t threads) { threads_ = threads < 1 ? 1 : threads; }
    // Dialog provider of the built-in dialogs (never null; the default answers as a closed dialog).
    void SetDialogs(std::shared_ptr<IZADialogs> dialogs);
    IZADialogs& Dialogs() const { return *dialogs_; }

    // ---- Events ----
    TZAFileProgressEvent OnFileProgress;
    TZAProgressEvent OnOverallProgress;
    TZACopyTempFileProgressEvent OnCopyTempFileProgress;
    TZAConfirmOverwriteEvent OnConfirmOverwrite;
    TZAConfirmProcessFileEvent OnConfirmProcessFile;
    TZANotifyEvent AfterOpen;
    TZAOnPasswordEvent OnPassword;
    TZAProcessFileFailureEvent OnProcessFileFailure;
    TZAOnRequestBlankVolumeEvent OnRequestBlankVolume;
    TZAOnRequestFirstVolumeEvent OnRequestFirstVolume;
    TZAOnRequestLastVolumeEvent OnRequestLastVolume;
    TZAOnRequestMiddleVolumeEvent OnRequestMiddleVolume;
    TZAOnDiskFullEvent OnDiskFull;
    TZAOnStoreFileEvent OnStoreFile;
    TZAOnExtractFileEvent OnExtractFile;
    TZANotifyEvent OnUnpublishedEvent;
    TZASourceReadEvent OnSourceRead;

    // ---- State (read only) ----
    bool IsOpen() const { return isOpen_; }
    std::int32_t UpdateLevel() const { return updateLevel_; }
    std::int32_t WrittenCount() const { return writtenCount_; }
    std::int32_t ChangedCount() const { return changedCount_; }
    std::int64_t TotalBytes() const { return totalBytes_; }
    std::int64_t ProcessedBytes() const { return processedBytes_; }
    bool Cancelled() const { return cancelled_; }
    // The system's error number (errno) behind the failure that OnProcessFileFailure is told of;
    // 0 when the failure is the engine's own.
    std::int32_t FailureSystemError() const { return failureSystemError_; }
    std::uint16_t OpenMode() const { return openMode_; }
    std::uint16_t CompressionMethod() const { return compressionMethod_; }
    bool ZipFormat() const { return zipFormat_; }
    TZADirManager* DirManager() const { return dirManager_.get(); }
    TZAStream* ArchiveStream() const { return archiveStream_.get(); }
    const TZAVolumeNumberInfo& CurrentVolume() const { return currentVolume_; }
    const std::string& CurrentVolumeFileName() const { return currentVolumeFileName_; }
    const std::string& SearchBasePath() const { return searchBasePath_; }

    // ---- Open, close, transactions ----
    void OpenWithMode(std::uint16_t mode);
    void OpenAuto();
    void Close() noexcept;
    void BeginUpdate();
    void EndUpdate();
    void AbandonUpdate();
    bool InUpdate() const { return updateLevel_ > 0; }
    void CheckOpen() const;
    void CheckSpannedUpdate() const;
    void SetOpenState(bool open);
    static void LockSearch();
    static void UnlockSearch();

    // ---- Operations ----
    void AddMatchingFiles(std::string_view fileMask, std::int32_t searchAttr, std::string_view exclusionMask = {});
    void MoveMatchingFiles(std::string_view fileMask, std::int32_t searchAttr, std::string_view exclusionMask = {});
    void AddTextEntry(std::string_view fileName, std::string_view text, std::int32_t fileAttr, TDateTime dateTime);
    void AddStreamEntry(std::string_view fileName, std::shared_ptr<TZAStream> stream, bool copyMode, bool ownsStream,
                        std::int64_t start, std::int64_t size, std::int32_t fileAttr, TDateTime dateTime);
    // The file search of an add or move call: new and replaced items in the directory. False
    // when a failure of the search was answered with fxaAbort.
    bool AddFilesByMasks(const std::vector<std::string>& masks, std::int32_t searchAttr,
                         const std::vector<std::string>& exclusions, bool move, bool recurse);
    // Set (from any thread) to end a running search: it then ends as a failure answered with
    // fxaAbort ends it, and the add or move call gives its transaction up. Null: none.
    void SetSearchStop(const std::atomic<bool>* stop) { searchStop_ = stop; }
    // True when an entry of this stored name ("/"-separated) can be written: its name and the
    // extra fields that carry the name fit the 16-bit lengths of the format.
    bool StoredNameFits(const std::string& storedName) const;
    bool MatchesMask(const std::string& name, const std::string& mask, bool isFolder) const;
    std::string MakeTempFileName() const;
    // TempDir, or the system's temporary folder when it is empty.
    std::string TempFolder() const;
    static std::uint16_t ShareModeFlags(TZAFileShareMode mode);
    // Writes count bytes to the archive (one write without spanning); the number written.
    std::int64_t WriteToVolumes(const void* data, std::int64_t count, std::int32_t reserve, TZAStream& target);
    // The same, with code 46 when fewer bytes were written.
    void WriteChecked(const void* data, std::int64_t count, std::int32_t reserve, TZAStream& target);

protected:
    // ---- Dispatchers of the events ----
    virtual void UpdateCompressionMethod() { compressionMethod_ = 0xFFFF; }
    virtual void DoOverallProgress(TZAProcessOperation operation, TZAProgressPhase phase, bool& cancel, double progress);
    virtual void DoFileProgress(const std::string& fileName, TZAProcessOperation operation, bool& cancel,
                                TZAProgressPhase phase, double progress);
    virtual void DoCopyTempFileProgress(TZAProgressPhase phase, bool& cancel, double progress);
    virtual void DoConfirmOverwrite(const std::string& sourceFileName, std::string& destFileName, bool& confirm);
    virtual void DoConfirmProcessFile(const std::string& fileName, TZAProcessOperation operation, bool& confirm);
    virtual void DoPassword(const std::string& fileName, std::string& newPassword, bool& skipFile);
    virtual void DoProcessFileFailure(const std::string& fileName, TZAProcessOperation operation, std::int32_t nativeError,
                                      std::int32_t errorCode, const std::string& errorMessage, TZAAction& action);
    virtual void DoRequestBlankVolume(std::int32_t volumeNumber, std::string& volumeFileName, bool& cancel);
    virtual void DoRequestFirstVolume(std::string& volumeFileName, bool& cancel);
    virtual void DoRequestLastVolume(std::string& volumeFileName, bool& cancel);
    virtual void DoRequestMiddleVolume(std::int32_t volumeNumber, std::string& volumeFileName, bool& cancel);
    virtual void DoDiskFull(std::int32_t volumeNumber, const std::string& volumeFileName, bool& cancel);
    virtual void DoUnpublishedEvent();
    virtual void DoStoreFile(std::string& fileName, std::int32_t& fileAttr, const std::string& originalFileName, std::string& comment);
    virtual void DoExtractFile(std::string& fileName, std::uint32_t& fileAttr, const std::string& comment);
    void DoAfterOpen();
    // Reads the central directory of an existing archive into the directory (the archive reader).
    virtual void ReadCentralDirectory();
    // The transform of an AES-encrypted entry; none in this build.
    virtual std::unique_ptr<TZACryptoTransform> CreateCryptoTransform(TZACryptoAlgorithm algorithm, std::uint16_t actualMethod);

    void CommitChanges();

    bool zipFormat_ = false;
    std::uint16_t compressionMethod_ = 0xFFFF;

private:
    friend class TZADirManager;
    friend class TZAVolumeAccess;
    class TCommit;
    friend class TCommit;
    class TSearch;
    friend class TSearch;

    void OpenInternal();
    void CreateNewArchive();
    void OpenExistingArchive();
    void OpenVolume();
    void ReleaseArchive() noexcept;
    void RunAdd(std::string_view fileMask, std::int32_t searchAttr, std::string_view exclusionMask, bool move);
    std::int32_t AddOrReplaceItem(const std::string& path, const std::string& base, bool fromFile,
                                  std::int32_t attributes, TDateTime dateTime);
    void FillNewItem(std::int32_t index, const std::string& path, bool fromFile, std::int32_t attributes,
                     TDateTime dateTime, TZAProcessOperation operation);
    std::pair<std::string, bool> ResolveMask(const std::string& mask, const std::string& folder) const;

    std::string searchBasePath_;
    std::int32_t updateLevel_ = 0;
    bool isOpen_ = false;
    bool externalStream_ = false;
    std::string fileName_, currentVolumeFileName_;
    TZAVolumeNumberInfo currentVolume_;
    std::uint16_t openMode_ = 0;
    std::string tempDir_, baseDir_, sfxStub_;
    bool inMemory_ = false;
    std::int32_t writtenCount_ = 0, changedCount_ = 0;
    std::int64_t totalBytes_ = 0, processedBytes_ = 0;
    bool cancelled_ = false;
    std::int32_t failureSystemError_ = 0;
    bool reportProgress_ = false;
    TZASpanningMode spanningMode_ = smNone;
    std::int64_t fileProcessedBytes_ = 0, fileTotalBytes_ = 0;
    bool committedOnce_ = false;
    std::unique_ptr<TZADirManager> dirManager_;
    std::uint8_t compressionMode_ = 1;
    TZACompressionLevel compressionLevel_ = clFastest;
    TZASecret password_;
    std::unique_ptr<TZAStream> archiveStream_;
    TZip64Mode zip64Mode_ = zmAuto;
    std::int32_t threads_ = ZAMachineThreads();
    std::shared_ptr<IZADialogs> dialogs_;
    // Identity of the open archive file, never taken in by a search.
    std::uint64_t archiveDev_ = 0, archiveIno_ = 0;
    // Exclusions of the running search, for the mask tests of its candidates.
    const std::vector<std::string>* searchExclusions_ = nullptr;
    bool searchMove_ = false;
    std::int32_t searchAttr_ = 0;
    const std::atomic<bool>* searchStop_ = nullptr;
    // What the search found for the candidate being added (its attributes and its DOS date-time,
    // -1 for none): the item is filled from it, not by looking the path up again.
    struct TFoundSource {
        std::int32_t Attributes = 0;
        std::int64_t DosTime = -1;
    };
    const TFoundSource* foundSource_ = nullptr;
};

class TZipArchiver : public TZABaseArchiver {
public:
    TZipArchiver();
    ~TZipArchiver() override;
    void SetPassword(std::string_view password) override { TZABaseArchiver::SetPassword(password); }

protected:
    void UpdateCompressionMethod() override { compressionMethod_ = CompressionMode() > 0 ? 8 : 0; }
};

// The settings of the program's own instance, applied in the order of its form definition.
void ApplyProgramDesign(TZipArchiver& zip);

}  // namespace za
