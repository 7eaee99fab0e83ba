// Multi-volume archives: the names of volume files, the free space of a volume's disk, the volume
// writer (a new volume when one is full, records never divided between volumes), and the
// distribution of a finished archive into volumes.
//
// On this platform no drive counts as removable or floppy and setting a volume label does
// nothing, so spanning behaves as splitting into files whose names the blank-volume handler
// gives.
#pragma once

#include "ZipArchiver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace za {

// The extension of name, lower-cased, contains ".exe".
bool HasExeExtension(std::string_view name);

// The name of a volume file of the archive fileName; volumeNumber -1 is the last volume.
// selfExtracting: the archive carries a stub (or is to get one). baseFormat: the compression
// method of the component is 0xFC or more. The extensions of split volumes are lower case
// (x.z01, x.z02, ...), as the readers of case-sensitive file systems look for them.
std::string MakeVolumeName(std::string_view fileName, std::int32_t volumeNumber, TZASpanningMode mode,
                           bool advancedNaming, bool selfExtracting, bool baseFormat);
// The same with the existence check: when that file is missing, the name by the other scheme
// (spanning) or with an upper-case extension (splitting, as x.Z01) when that file exists.
std::string MakeExistingVolumeName(std::string_view fileName, std::int32_t volumeNumber, TZASpanningMode mode,
                                   bool advancedNaming, bool selfExtracting, bool baseFormat);
// The name of volume volumeNumber of the component's archive by its naming settings.
std::string VolumeFileNameOf(const TZABaseArchiver& archiver, std::int32_t volumeNumber, bool checkExisting);

bool SameVolume(const TZAVolumeNumberInfo& a, const TZAVolumeNumberInfo& b);

// Free bytes available to the user on the file system of path (its nearest existing folder).
std::int64_t FreeSpaceOf(const std::string& path);
// Tests replace the measurement (an empty function restores it) and count the measurements.
void SetZAFreeSpaceSource(std::function<std::int64_t(const std::string&)> source);
extern std::atomic<int> ZAFreeSpaceQueries;

// What the volume writer asks of its owner.
struct TZAVolumeHost {
    // The component named in the writer's errors; none for a writer of its own.
    const TZABaseArchiver* Component = nullptr;
    // Forms (or is given by the owner's handler) the name of blank volume `volume` (0-based).
    std::function<void(std::int32_t volume, std::string& name, bool& cancel)> RequestBlankVolume;
    std::function<void(std::int32_t volume, const std::string& name, bool& cancel)> DiskFull;
    std::function<void(TZAProgressPhase phase, bool& cancel, double progress)> CopyProgress;
};

// Writes an archive into numbered volume files.
class TZAVolumeWriter {
public:
    TZAVolumeWriter(TZASpanningMode mode, const TZASpanningOptions& options, TZAVolumeHost host);
    ~TZAVolumeWriter();

    // Makes volume `number` the open one, asking for a blank volume: code 45 when the owner cancels.
    void OpenVolume(std::int32_t number);
    // Writes count bytes, continuing in new volumes; with reserve >= 0 the data and reserve more
    // bytes are kept on one volume. The number written (short only when a volume has no room).
    std::int64_t WriteToVolumes(const void* data, std::int64_t count, std::int32_t reserve);
    // The same; code 46 when fewer bytes were written, and when a record does not fit even an
    // empty volume.
    void WriteChecked(const void* data, std::int64_t count, std::int32_t reserve);
    // Copies count bytes of source from its position (-1: to its end) in pieces of 1,000,000
    // bytes; with showProgress the copy-progress events are raised. The number copied.
    std::int64_t CopyStreamToVolumes(TZAStream& source, bool showProgress, std::int32_t reserve, std::int64_t count,
                                     bool& cancel);

    std::int32_t VolumeNumber() const { return number_; }
    std::int64_t Position() const;
    const std::string& VolumeFileName() const { return name_; }
    const std::vector<std::string>& VolumeNames() const { return names_; }
    // Closes the open volume file.
    void CloseVolume();
    // Flushes the open volume file to disk.
    void SyncVolume();
    // Every volume is flushed to disk before the next one is opened.
    bool SyncVolumes = false;

    // Size of one read of CopyStreamToVolumes.
    static constexpr std::int64_t kCopyBuffer = 1000000;

private:
    TZASpanningMode mode_;
    TZASpanningOptions options_;
    TZAVolumeHost host_;
    std::int32_t number_ = -1;
    std::string name_;
    std::unique_ptr<TZAFileStream> stream_;
    std::vector<std::string> names_;
};

// A distribution into volumes that its commit can still take back.
struct TZASplitState {
    bool Active = false;               // the volumes are made and the single file is moved aside
    std::string Whole;                 // the single file's name while it is moved aside
    std::vector<std::string> Volumes;  // the volume files made, the last under its final name
    TZADirArray Directory;             // the directory as it was before the split
    TZADirManager::TTrailer Trailer;
    TZAVolumeNumberInfo Volume;
};

// Distributes the finished single-file archive of a newly created multi-volume archive into its
// volumes (the component's naming, sizes and volume events), the last volume taking the archive's
// own name; the items get their disk numbers and offsets within their volumes. Until
// FinishSplit the single file stays, moved aside and still the archive stream, so that UndoSplit
// can put everything back. On failure the volumes made are removed and the single file stays.
class TZAVolumeAccess {
public:
    static void SplitIntoVolumes(TZABaseArchiver& archiver, TZASplitState& state);
    // The volumes become the archive: the single file goes, the last volume is the open stream.
    static void FinishSplit(TZABaseArchiver& archiver, TZASplitState& state);
    // The volumes go, the single file and the directory come back as they were before the split.
    static void UndoSplit(TZABaseArchiver& archiver, TZASplitState& state) noexcept;
    // The volume layout of an opened archive from its end record (split set or single file).
    static void DetectSpanningMode(TZABaseArchiver& archiver);
    // Reads the directory of the opened archive, following a split set over its volumes.
    static void ReadArchive(TZABaseArchiver& archiver);
    // Opens volume `number` of an existing multi-volume archive for reading, asking for it through
    // the component's first-, middle- or last-volume request; code 45 when a request is cancelled,
    // null when splitting and the request gives no name.
    static std::unique_ptr<TZAStream> OpenVolumeForReading(TZABaseArchiver& archiver, std::int32_t number,
                                                           std::int32_t lastNumber);
};

}  // namespace za
