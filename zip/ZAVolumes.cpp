// The component's side of multi-volume archives: the distribution of a new archive into its
// volumes, and the recognition and reading of an existing split set.
#include "ZAReader.h"
#include "ZASpan.h"
#include "ZAStrFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

namespace za {

namespace {

void RemoveQuietly(const std::string& path) { std::remove(path.c_str()); }

// A handler that keeps naming a missing volume would be asked for ever.
constexpr int kMaxVolumeRequests = 100;

// Asks for a volume through a request of the component (first, middle or last volume) until the
// name given exists: that name. Code 45 when a request is cancelled; empty when splitting and
// the request gives no name.
std::string RequestVolume(TZABaseArchiver& a, const std::function<void(std::string&, bool&)>& request) {
    for (int attempt = 0; attempt < kMaxVolumeRequests; ++attempt) {
        std::string name;
        bool cancel = true;
        request(name, cancel);
        if (cancel) break;
        if (name.empty() && a.SpanningMode() == smSplitting) return name;
        if (FileIsPresent(name)) return name;
    }
    throw EZAException::CreateCode(45, &a);
}

}  // namespace

std::unique_ptr<TZAStream> TZAVolumeAccess::OpenVolumeForReading(TZABaseArchiver& a, std::int32_t number,
                                                                 std::int32_t lastNumber) {
    const std::string name = RequestVolume(a, [&](std::string& n, bool& cancel) {
        if (number == lastNumber) a.DoRequestLastVolume(n, cancel);
        else if (number == 0) a.DoRequestFirstVolume(n, cancel);
        else a.DoRequestMiddleVolume(number, n, cancel);
    });
    if (name.empty()) return nullptr;
    a.currentVolume_.SetNumber(number);
    return std::make_unique<TZAFileStream>(name, fmOpenRead);
}

void TZAVolumeAccess::DetectSpanningMode(TZABaseArchiver& a) {
    TZADirManager& m = *a.dirManager_;
    a.spanningMode_ = smNone;
    // No end record, or one on the first disk: a single file (no drive is removable here).
    if (m.EndRecord.Signature == 0 || m.EndRecord.DiskNumber == 0) return;
    const std::int32_t n = m.EndRecord.DiskNumber;
    a.spanningMode_ = smSplitting;
    if (FileIsPresent(VolumeFileNameOf(a, n - 1, true))) return;
    a.SpanningOptions.AdvancedNaming = !a.SpanningOptions.AdvancedNaming;
    if (FileIsPresent(VolumeFileNameOf(a, n - 1, true))) return;
    a.SpanningOptions.AdvancedNaming = !a.SpanningOptions.AdvancedNaming;
    a.spanningMode_ = LowerCaseName(a.FileName()).find(".exe") != std::string::npos ? smNone : smSpanning;
}

void TZAVolumeAccess::ReadArchive(TZABaseArchiver& a) {
    DetectSpanningMode(a);
    TZAReaderOptions options = ReaderOptionsOf(*a.dirManager_);
    options.OpenVolume = [&a](std::int32_t volume, std::int32_t last) { return OpenVolumeForReading(a, volume, last); };
    ReadCentralDirectory(*a.dirManager_, options);
    if (a.spanningMode_ != smNone) {
        a.currentVolume_.LastVolumeNumber = a.dirManager_->EndRecord.DiskNumber;
        // Back on the last volume after reading others: it is asked for as any other volume.
        if (a.currentVolume_.Kind == vkNumbered && !a.currentVolume_.IsLast()) {
            const std::string name = RequestVolume(a, [&](std::string& n, bool& cancel) { a.DoRequestLastVolume(n, cancel); });
            if (!name.empty() && name != a.currentVolumeFileName_) {
                a.archiveStream_ = std::make_unique<TZAFileStream>(name, a.openMode_);
                a.dirManager_->Stream = a.archiveStream_.get();
                a.currentVolumeFileName_ = name;
            }
        }
        a.currentVolume_.SetLast(true);
    }
}

namespace {

// Copies count bytes of source from position `from` into the volumes (see
// TZAVolumeWriter::CopyStreamToVolumes); code 45 when the owner cancels, 46 when short.
void CopyToVolumes(TZABaseArchiver& a, TZAVolumeWriter& w, TZAStream& source, std::int64_t from, std::int64_t count,
                   std::int32_t reserve, bool progress) {
    bool cancel = false;
    source.Seek(from);
    if (w.CopyStreamToVolumes(source, progress, reserve, count, cancel) < count) {
        if (cancel) throw EZAException::CreateCode(45, &a);
        throw EZAException::CreateCode(46, &a);
    }
}

// Step 1: the stub and every entry's local record, each item taking its new volume and offset.
void CopyEntriesToVolumes(TZABaseArchiver& a, TZADirManager& m, TZAVolumeWriter& w, TZAStream& source) {
    TZADirArray& dir = m.Directory;
    if (m.StubSize > 0) CopyToVolumes(a, w, source, 0, m.StubSize, 0, false);
    const bool always = a.Zip64Mode() == zmAlways;
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        TDirItem& it = dir.ItemPtr(i);
        const std::int64_t at = it.LocalHeaderOffsetValue();
        std::uint8_t h[30];
        source.Seek(at);
        if (source.ReadFull(h, 30) != 30) throw EZAException::CreateCode(7, &a);
        const std::int64_t header = 30 + GetU16(h + 26) + GetU16(h + 28);
        TZAReadWindow window(source, 4096);
        const std::int64_t record = LocalRecordLength(window, at, it);
        // A volume never ends right after a local header: its first data byte stays with it
        // (a joiner that meets the end of a volume there loses the entry's data).
        CopyToVolumes(a, w, source, at, header, record > header ? 1 : 0, false);
        const std::int64_t position = w.Position() - header;
        if (position >= 0xFFFFFFFFll || always) {
            it.LocalHeaderOffset = kPlaceholder32;
            it.LocalHeaderOffset64 = position;
        } else {
            it.LocalHeaderOffset = static_cast<std::uint32_t>(position);
        }
        const std::int32_t disk = w.VolumeNumber();
        if (disk > 0xFFFE) {
            it.DiskNumberStart = kPlaceholder16;
            it.DiskNumberStart32 = static_cast<std::uint32_t>(disk);
        } else {
            it.DiskNumberStart = static_cast<std::uint16_t>(disk);
        }
        CopyToVolumes(a, w, source, at + header, record - header, -1, true);
    }
}

// Where the central directory went: its first volume, its start there, its size, and the volume
// of every record.
struct TVolumeDirectory {
    std::int32_t Disk = -1;
    std::int64_t Start = 0;
    std::int64_t Size = 0;
    std::vector<std::int32_t> RecordDisks;
};

// Step 2: the central directory as the directory writer makes it, one record at a time, each
// kept whole on one volume.
TVolumeDirectory WriteDirectoryToVolumes(TZABaseArchiver& a, TZADirManager& m, TZAVolumeWriter& w, TZAStream& source) {
    TZADirArray& dir = m.Directory;
    TZAMemoryStream records;
    m.WriteCentralDirectory(1, &records);
    m.Stream = &source;
    const std::string& cd = records.Data();
    {
        // 7-Zip misreads a set whose directory starts on the first volume and runs on into a
        // later one (it seeks the directory by the size of the last volume): when the
        // directory and the end records do not fit on the first volume, the directory starts
        // on a fresh one.
        TZAVolumeNumberInfo info;
        info.SetNumber(w.VolumeNumber());
        const std::int64_t limit = a.SpanningOptions.VolumeSizeFor(info);
        const std::int64_t at = w.Position(), size = static_cast<std::int64_t>(cd.size());
        const bool zip64 = dir.Count() >= 0xFFFF || at >= 0xFFFFFFFFll || size >= 0xFFFFFFFFll;
        const std::int64_t tail = (zip64 ? 76 : 0) + 22 + static_cast<std::int64_t>(m.ArchiveComment.size());
        if (w.VolumeNumber() == 0 && limit > 0 && at > 0 && at + size + tail > limit) w.OpenVolume(1);
    }
    TVolumeDirectory d;
    std::size_t p = 0;
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        const auto* r = reinterpret_cast<const std::uint8_t*>(cd.data() + p);
        const std::size_t length = 46 + GetU16(r + 28) + GetU16(r + 30);
        const std::size_t comment = GetU16(r + 32);
        // The comment stays with its record: readers take a record from one volume. The last
        // record stays with the end records (a joiner refuses end records alone on the last
        // volume), unless together they are more than a volume holds.
        std::int32_t reserve = 0;
        if (i + 1 == dir.Count()) {
            const std::int64_t start = i == 0 ? w.Position() : d.Start;
            const bool wide = dir.Count() >= 0xFFFF || start >= 0xFFFFFFFFll ||
                              d.Size + static_cast<std::int64_t>(length + comment) >= 0xFFFFFFFFll || w.VolumeNumber() >= 0xFFFE;
            const std::int64_t tail = (wide ? 76 : 0) + 22 + static_cast<std::int64_t>(m.ArchiveComment.size());
            TZAVolumeNumberInfo next;
            next.SetNumber(w.VolumeNumber() + 1);
            const std::int64_t limit = a.SpanningOptions.VolumeSizeFor(next);
            if (limit <= 0 || static_cast<std::int64_t>(length + comment) + tail <= limit) reserve = static_cast<std::int32_t>(tail);
        }
        w.WriteChecked(r, static_cast<std::int64_t>(length + comment), reserve);
        if (i == 0) {
            d.Disk = w.VolumeNumber();
            d.Start = w.Position() - static_cast<std::int64_t>(length + comment);
        }
        d.RecordDisks.push_back(w.VolumeNumber());
        p += length + comment;
        d.Size += static_cast<std::int64_t>(length + comment);
    }
    if (d.Disk < 0) {
        d.Disk = w.VolumeNumber();
        d.Start = w.Position();
    }
    return d;
}

// Step 3: the end records, whole on the last volume (a tail that does not fit opens the next
// one). The result is the number of the last volume.
std::uint32_t WriteEndRecordsToVolumes(TZABaseArchiver& a, TZADirManager& m, TZAVolumeWriter& w, const TVolumeDirectory& d) {
    const std::int64_t count = m.Directory.Count();
    const bool zip64 = count >= 0xFFFF || d.Start >= 0xFFFFFFFFll || d.Size >= 0xFFFFFFFFll || w.VolumeNumber() > 0xFFFE;
    const std::int64_t tail = (zip64 ? 76 : 0) + 22 + static_cast<std::int64_t>(m.ArchiveComment.size());
    {
        TZAVolumeNumberInfo info;
        info.SetNumber(w.VolumeNumber());
        const std::int64_t limit = a.SpanningOptions.VolumeSizeFor(info);
        if (limit > 0 && w.Position() > 0 && w.Position() + tail > limit) w.OpenVolume(w.VolumeNumber() + 1);
    }
    const auto disk = static_cast<std::uint32_t>(w.VolumeNumber());
    const std::int64_t onLastDisk = std::count(d.RecordDisks.begin(), d.RecordDisks.end(), static_cast<std::int32_t>(disk));
    std::vector<std::uint8_t> t(static_cast<std::size_t>(tail));
    std::size_t q = 0;
    if (zip64) {
        m.Zip64EndRecord = TZAZip64EndRecord();
        m.Zip64EndRecord.DiskNumber = disk;
        m.Zip64EndRecord.StartDiskNumber = static_cast<std::uint32_t>(d.Disk);
        m.Zip64EndRecord.EntriesOnDisk = static_cast<std::uint64_t>(onLastDisk);
        m.Zip64EndRecord.TotalEntries = static_cast<std::uint64_t>(count);
        m.Zip64EndRecord.DirectorySize = static_cast<std::uint64_t>(d.Size);
        m.Zip64EndRecord.DirectoryOffset = static_cast<std::uint64_t>(d.Start);
        m.Zip64Locator = TZAZip64Locator();
        m.Zip64Locator.EndRecordDisk = disk;
        m.Zip64Locator.EndRecordOffset = static_cast<std::uint64_t>(w.Position());
        m.Zip64Locator.TotalDisks = disk + 1;
        m.Zip64EndRecord.Store(t.data());
        m.Zip64Locator.Store(t.data() + 56);
        q = 76;
    }
    m.HasZip64 = zip64;
    TZAEndRecord& e = m.EndRecord;
    e.DiskNumber = disk > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(disk);
    e.StartDiskNumber = d.Disk > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(d.Disk);
    e.EntriesOnDisk = onLastDisk > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(onLastDisk);
    e.TotalEntries = count > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(count);
    e.DirectorySize = d.Size >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(d.Size);
    e.DirectoryOffset = d.Start >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(d.Start);
    e.CommentLength = static_cast<std::uint16_t>(m.ArchiveComment.size());
    e.Store(t.data() + q);
    std::copy(m.ArchiveComment.begin(), m.ArchiveComment.end(), t.begin() + static_cast<std::ptrdiff_t>(q + 22));
    w.WriteChecked(t.data(), tail, 0);
    return disk;
}

}  // namespace

void TZAVolumeAccess::SplitIntoVolumes(TZABaseArchiver& a, TZASplitState& state) {
    TZADirManager& m = *a.dirManager_;
    const std::string fileName = a.FileName();
    // The single file moves aside, so that no volume name can overwrite what is still to copy; it
    // stays open as the archive stream.
    const std::string whole = fileName + ".volumes-" + std::to_string(::getpid());
    state.Volumes.clear();
    state.Directory.Assign(m.Directory);
    state.Trailer = m.SaveTrailer();
    state.Volume = a.currentVolume_;
    if (!RenameFileTo(fileName, whole)) throw EZAStreamError("Cannot move the archive aside: " + fileName, errno);
    TZAStream& source = *a.archiveStream_;
    state.Active = true;
    state.Whole = whole;

    TZAVolumeHost host;
    host.Component = &a;
    host.RequestBlankVolume = [&a](std::int32_t v, std::string& name, bool& cancel) { a.DoRequestBlankVolume(v, name, cancel); };
    host.DiskFull = [&a](std::int32_t v, const std::string& name, bool& cancel) { a.DoDiskFull(v, name, cancel); };
    host.CopyProgress = [&a](TZAProgressPhase phase, bool& cancel, double p) { a.DoCopyTempFileProgress(phase, cancel, p); };
    TZAVolumeWriter w(a.spanningMode_, a.SpanningOptions, host);
    w.SyncVolumes = a.Options.FlushBuffers;
    try {
        a.currentVolume_.Reset();
        w.OpenVolume(0);
        CopyEntriesToVolumes(a, m, w, source);
        const TVolumeDirectory directory = WriteDirectoryToVolumes(a, m, w, source);
        const std::uint32_t disk = WriteEndRecordsToVolumes(a, m, w, directory);

        // The last volume takes the archive's own name (one atomic rename).
        if (w.SyncVolumes) w.SyncVolume();
        const std::string current = w.VolumeFileName();
        w.CloseVolume();
        const std::string last = VolumeFileNameOf(a, -1, false);
        state.Volumes = w.VolumeNames();
        if (current != last && !RenameFileTo(current, last)) throw EZAStreamError("Cannot name the last volume: " + last, errno);
        state.Volumes.back() = last;
        a.currentVolume_.LastVolumeNumber = static_cast<std::int32_t>(disk);
        a.currentVolume_.SetLast(true);
    } catch (...) {
        // The single file comes back as it was; the volumes made go.
        w.CloseVolume();
        state.Volumes = w.VolumeNames();
        UndoSplit(a, state);
        throw;
    }
}

void TZAVolumeAccess::FinishSplit(TZABaseArchiver& a, TZASplitState& state) {
    if (!state.Active) return;
    state.Active = false;
    RemoveQuietly(state.Whole);
    a.archiveStream_.reset();
    a.dirManager_->Stream = nullptr;
    // The last volume stays open.
    a.archiveStream_ = std::make_unique<TZAFileStream>(state.Volumes.back(), fmOpenReadWriteDenyWrite);
    a.dirManager_->Stream = a.archiveStream_.get();
    a.currentVolumeFileName_ = state.Volumes.back();
}

void TZAVolumeAccess::UndoSplit(TZABaseArchiver& a, TZASplitState& state) noexcept {
    if (!state.Active) return;
    state.Active = false;
    for (const auto& v : state.Volumes)
        if (v != state.Whole) RemoveQuietly(v);
    RenameFileTo(state.Whole, a.FileName());
    TZADirManager& m = *a.dirManager_;
    try {
        m.Directory.Assign(state.Directory);
    } catch (...) {
        // Only memory can fail here; the commit's rollback assigns the directory again.
    }
    m.RestoreTrailer(state.Trailer);
    m.Stream = a.archiveStream_.get();
    a.currentVolume_ = state.Volume;
}

}  // namespace za
