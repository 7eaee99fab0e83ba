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

bool SelfExtracting(const TZABaseArchiver& a) {
    const TZADirManager* m = a.DirManager();
    return (m && m->StubSize > 0) || !a.SFXStub().empty() || HasExeExtension(a.FileName());
}

std::string VolumeName(const TZABaseArchiver& a, std::int32_t number) {
    return MakeVolumeName(a.FileName(), number, a.SpanningMode(), a.SpanningOptions.AdvancedNaming, SelfExtracting(a),
                          a.CompressionMethod() >= 0xFC);
}

void RemoveQuietly(const std::string& path) { std::remove(path.c_str()); }

}  // namespace

std::unique_ptr<TZAStream> TZAVolumeAccess::OpenVolumeForReading(const TZABaseArchiver& a, std::int32_t number,
                                                                 std::int32_t lastNumber) {
    std::string name = number == lastNumber
        ? a.FileName()
        : MakeExistingVolumeName(a.FileName(), number, a.SpanningMode(), a.SpanningOptions.AdvancedNaming, SelfExtracting(a),
                                 a.CompressionMethod() >= 0xFC);
    if (a.SpanningMode() == smSpanning && number != lastNumber) {
        bool cancel = false;
        auto& self = const_cast<TZABaseArchiver&>(a);
        if (number == 0 && a.OnRequestFirstVolume) a.OnRequestFirstVolume(self, name, cancel);
        else if (a.OnRequestMiddleVolume) a.OnRequestMiddleVolume(self, number + 1, name, cancel);
        if (cancel) return nullptr;
    }
    if (!FileIsPresent(name)) return nullptr;
    return std::make_unique<TZAFileStream>(name, fmOpenRead);
}

void TZAVolumeAccess::DetectSpanningMode(TZABaseArchiver& a) {
    TZADirManager& m = *a.dirManager_;
    a.spanningMode_ = smNone;
    // No end record, or one on the first disk: a single file (no drive is removable here).
    if (m.EndRecord.Signature == 0 || m.EndRecord.DiskNumber == 0) return;
    const std::int32_t n = m.EndRecord.DiskNumber;
    a.spanningMode_ = smSplitting;
    if (FileIsPresent(VolumeName(a, n - 1))) return;
    a.SpanningOptions.AdvancedNaming = !a.SpanningOptions.AdvancedNaming;
    if (FileIsPresent(VolumeName(a, n - 1))) return;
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
        a.currentVolume_.SetLast(true);
    }
}

void TZAVolumeAccess::SplitIntoVolumes(TZABaseArchiver& a) {
    TZADirManager& m = *a.dirManager_;
    TZADirArray& dir = m.Directory;
    const std::string fileName = a.FileName();
    // The single file moves aside, so that no volume name can overwrite what is still to copy.
    const std::string whole = fileName + ".volumes-" + std::to_string(::getpid());
    a.archiveStream_.reset();
    m.Stream = nullptr;
    if (!RenameFileTo(fileName, whole)) throw EZAStreamError("Cannot move the archive aside: " + fileName, errno);
    TZAFileStream source(whole, fmOpenReadWriteDenyWrite);

    TZAVolumeHost host;
    host.RequestBlankVolume = [&a](std::int32_t v, std::string& name, bool& cancel) { a.DoRequestBlankVolume(v, name, cancel); };
    host.DiskFull = [&a](std::int32_t v, const std::string& name, bool& cancel) { a.DoDiskFull(v, name, cancel); };
    host.CopyProgress = [&a](TZAProgressPhase phase, bool& cancel, double p) { a.DoCopyTempFileProgress(phase, cancel, p); };
    TZAVolumeWriter w(a.spanningMode_, a.SpanningOptions, host);
    TZADirArray saved;
    saved.Assign(dir);
    const auto trailer = m.SaveTrailer();
    try {
        a.currentVolume_.Reset();
        w.OpenVolume(0);
        bool cancel = false;
        auto copy = [&](std::int64_t from, std::int64_t count, std::int32_t reserve, bool progress) {
            source.Seek(from);
            if (w.CopyStreamToVolumes(source, progress, reserve, count, cancel) < count) {
                if (cancel) throw EZAException::CreateCode(45);
                throw EZAException::CreateCode(46);
            }
        };
        if (m.StubSize > 0) copy(0, m.StubSize, 0, false);
        const bool always = a.Zip64Mode() == zmAlways;
        for (std::int32_t i = 0; i < dir.Count(); ++i) {
            TDirItem& it = dir.ItemPtr(i);
            const std::int64_t at = it.LocalHeaderOffsetValue();
            std::uint8_t h[30];
            source.Seek(at);
            if (source.ReadFull(h, 30) != 30) throw EZAException::CreateCode(7);
            const std::int64_t header = 30 + GetU16(h + 26) + GetU16(h + 28);
            copy(at, header, 0, false);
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
            TZAReadWindow window(source, 4096);
            copy(at + header, LocalRecordLength(window, at, it) - header, -1, true);
        }

        // The central directory as the directory writer makes it, one record at a time, each
        // kept whole on one volume.
        TZAMemoryStream records;
        m.WriteCentralDirectory(1, &records);
        m.Stream = nullptr;
        const std::string& cd = records.Data();
        std::size_t p = 0;
        std::int32_t cdDisk = -1;
        std::int64_t cdStart = 0, cdSize = 0;
        std::vector<std::int32_t> recordDisks;
        for (std::int32_t i = 0; i < dir.Count(); ++i) {
            const auto* r = reinterpret_cast<const std::uint8_t*>(cd.data() + p);
            const std::size_t length = 46 + GetU16(r + 28) + GetU16(r + 30);
            const std::size_t comment = GetU16(r + 32);
            w.WriteChecked(r, static_cast<std::int64_t>(length), 0);
            if (i == 0) {
                cdDisk = w.VolumeNumber();
                cdStart = w.Position() - static_cast<std::int64_t>(length);
            }
            recordDisks.push_back(w.VolumeNumber());
            if (comment) w.WriteChecked(r + length, static_cast<std::int64_t>(comment), -1);
            p += length + comment;
            cdSize += static_cast<std::int64_t>(length + comment);
        }
        if (cdDisk < 0) {
            cdDisk = w.VolumeNumber();
            cdStart = w.Position();
        }

        // The end records, whole on the last volume: a tail that does not fit opens the next one.
        const std::int64_t count = dir.Count();
        const bool zip64 = count >= 0xFFFF || cdStart >= 0xFFFFFFFFll || cdSize >= 0xFFFFFFFFll || w.VolumeNumber() > 0xFFFE;
        const std::int64_t tail = (zip64 ? 76 : 0) + 22 + static_cast<std::int64_t>(m.ArchiveComment.size());
        {
            TZAVolumeNumberInfo info;
            info.SetNumber(w.VolumeNumber());
            const std::int64_t limit = a.SpanningOptions.VolumeSizeFor(info);
            if (limit > 0 && w.Position() > 0 && w.Position() + tail > limit) w.OpenVolume(w.VolumeNumber() + 1);
        }
        const auto disk = static_cast<std::uint32_t>(w.VolumeNumber());
        const std::int64_t onLastDisk = std::count(recordDisks.begin(), recordDisks.end(), static_cast<std::int32_t>(disk));
        std::vector<std::uint8_t> t(static_cast<std::size_t>(tail));
        std::size_t q = 0;
        if (zip64) {
            m.Zip64EndRecord = TZAZip64EndRecord();
            m.Zip64EndRecord.DiskNumber = disk;
            m.Zip64EndRecord.StartDiskNumber = static_cast<std::uint32_t>(cdDisk);
            m.Zip64EndRecord.EntriesOnDisk = static_cast<std::uint64_t>(onLastDisk);
            m.Zip64EndRecord.TotalEntries = static_cast<std::uint64_t>(count);
            m.Zip64EndRecord.DirectorySize = static_cast<std::uint64_t>(cdSize);
            m.Zip64EndRecord.DirectoryOffset = static_cast<std::uint64_t>(cdStart);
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
        e.StartDiskNumber = cdDisk > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(cdDisk);
        e.EntriesOnDisk = onLastDisk > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(onLastDisk);
        e.TotalEntries = count > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(count);
        e.DirectorySize = cdSize >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(cdSize);
        e.DirectoryOffset = cdStart >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(cdStart);
        e.CommentLength = static_cast<std::uint16_t>(m.ArchiveComment.size());
        e.Store(t.data() + q);
        std::copy(m.ArchiveComment.begin(), m.ArchiveComment.end(), t.begin() + static_cast<std::ptrdiff_t>(q + 22));
        w.WriteChecked(t.data(), tail, 0);

        // The last volume takes the archive's own name (one atomic rename) and stays open.
        const std::string current = w.VolumeFileName();
        w.CloseVolume();
        const std::string last = VolumeName(a, -1);
        if (current != last && !RenameFileTo(current, last)) throw EZAStreamError("Cannot name the last volume: " + last, errno);
        a.archiveStream_ = std::make_unique<TZAFileStream>(last, fmOpenReadWriteDenyWrite);
        m.Stream = a.archiveStream_.get();
        a.currentVolumeFileName_ = last;
        a.currentVolume_.LastVolumeNumber = static_cast<std::int32_t>(disk);
        a.currentVolume_.SetLast(true);
    } catch (...) {
        // The single file comes back as it was; the volumes made go.
        w.CloseVolume();
        for (const auto& v : w.VolumeNames())
            if (v != whole) RemoveQuietly(v);
        dir.Assign(saved);
        m.RestoreTrailer(trailer);
        RenameFileTo(whole, fileName);
        a.archiveStream_ = std::make_unique<TZAFileStream>(fileName, fmOpenReadWriteDenyWrite);
        m.Stream = a.archiveStream_.get();
        throw;
    }
    RemoveQuietly(whole);
}

}  // namespace za
