/*
 * Builds the file names of a multi-volume archive's volumes, measures free disk space, and writes
 * data across numbered volume files. SplitName and MakeVolumeName derive every name, and
 * MakeExistingVolumeName and VolumeFileNameOf add existence checks and the archiver's settings.
 * TZAVolumeWriter keeps one open volume stream, so OpenVolume must run before any write. When the
 * current volume has no room, WriteToVolumes calls OpenVolume for the next number. On every pass
 * it checks FreeSpaceOf and the per-volume limit, and FreeSpaceOf can be replaced process-wide
 * through a mutex-guarded function.
 */
#include "ZASpan.h"

#include "ZAStrFunc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace za {

// ---- Names ------------------------------------------------------------------------------------

bool HasExeExtension(std::string_view name) {
    // True for any extension that contains ".exe" after lower-casing, so ".EXE" counts too.
    const std::string lower = LowerCaseName(ExtensionOf(name));
    return lower.find(".exe") != std::string::npos;
}

namespace {

struct TNameParts {
    std::string Path, Base, Ext;
};

// Cuts at the last '/', '\\' or ':' and then at the last dot of the file part. For example,
// "C:x.tar.gz" gives Path "C:", Base "x.tar" and Ext ".gz", and a name without a dot gets an empty
// Ext.
TNameParts SplitName(std::string_view name) {
    TNameParts p;
    const std::size_t cut = name.find_last_of("/\\:");
    p.Path = cut == std::string_view::npos ? std::string() : std::string(name.substr(0, cut + 1));
    const std::string file(cut == std::string_view::npos ? name : name.substr(cut + 1));
    const std::size_t dot = file.rfind('.');
    p.Base = dot == std::string::npos ? file : file.substr(0, dot);
    p.Ext = dot == std::string::npos ? std::string() : file.substr(dot);
    return p;
}

std::string Numbered(const char* format, std::int32_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, n);
    return buf;
}

std::mutex& FreeSpaceMutex() {
    static std::mutex m;
    return m;
}
std::function<std::int64_t(const std::string&)>& FreeSpaceSource() {
    static std::function<std::int64_t(const std::string&)> f;
    return f;
}

}  // namespace

// Worked cases for "d/a.zip", volume 0, no stub. Splitting gives "d/a.z01" ("d/a.f01" with
// baseFormat), and with advanced naming "d/a_001.zip". Spanning keeps "d/a.zip" unless advanced
// naming is on. Volume -1 keeps the given name, except that a self-extracting split set's last
// volume takes ".za" or ".zip".
std::string MakeVolumeName(std::string_view fileName, std::int32_t volumeNumber, TZASpanningMode mode,
                           bool advancedNaming, bool selfExtracting, bool baseFormat) {
    if (mode == smNone) return std::string(fileName);
    const TNameParts p = SplitName(fileName);
    if (volumeNumber == -1) {
        if (mode == smSplitting && selfExtracting) return p.Path + p.Base + (baseFormat ? ".za" : ".zip");
        return std::string(fileName);
    }
    if (mode == smSpanning) {
        const std::string ext = selfExtracting ? ".exe" : p.Ext;
        return advancedNaming ? p.Path + p.Base + "_" + Numbered("%.3u", volumeNumber + 1) + ext : p.Path + p.Base + ext;
    }
    // The first split volume of a self-extracting set is named with ".exe".
    if (volumeNumber == 0 && selfExtracting) return p.Path + p.Base + ".exe";
    if (advancedNaming) return p.Path + p.Base + "_" + Numbered("%.3u", volumeNumber + 1) + p.Ext;
    return p.Path + p.Base + (baseFormat ? ".f" : ".z") + Numbered("%.2d", volumeNumber + 1);
}

// When the computed name is absent, one alternative is tried. Splitting upper-cases the extension
// ("a.Z01"), and spanning flips advancedNaming. If that is also absent, the first name is
// returned, so the caller still gets a name to report.
std::string MakeExistingVolumeName(std::string_view fileName, std::int32_t volumeNumber, TZASpanningMode mode,
                                   bool advancedNaming, bool selfExtracting, bool baseFormat) {
    const std::string first = MakeVolumeName(fileName, volumeNumber, mode, advancedNaming, selfExtracting, baseFormat);
    if (mode == smNone || FileIsPresent(first)) return first;
    if (mode == smSplitting) {
        // Sets written with upper-case extensions are read as well.
        if (first == fileName) return first;
        // Only the extension's case changes; path and base keep their spelling.
        const TNameParts p = SplitName(first);
        const std::string upper = p.Path + p.Base + UpperCaseName(p.Ext);
        return FileIsPresent(upper) ? upper : first;
    }
    // A spanned set's last volume has the same name under both schemes, so there is nothing else
    // to try.
    if (volumeNumber == -1) return first;
    const std::string other = MakeVolumeName(fileName, volumeNumber, mode, !advancedNaming, selfExtracting, baseFormat);
    return FileIsPresent(other) ? other : first;
}

std::string VolumeFileNameOf(const TZABaseArchiver& a, std::int32_t volumeNumber, bool checkExisting) {
    const TZADirManager* m = a.DirManager();
    // Any one of three signs makes the archive self-extracting: a stub already in the directory, a
    // configured SFX stub, or an ".exe" extension.
    const bool selfExtracting = (m && m->StubSize > 0) || !a.SFXStub().empty() || HasExeExtension(a.FileName());
    const bool baseFormat = a.CompressionMethod() >= 0xFC;
    return checkExisting
        ? MakeExistingVolumeName(a.FileName(), volumeNumber, a.SpanningMode(), a.SpanningOptions.AdvancedNaming, selfExtracting, baseFormat)
        : MakeVolumeName(a.FileName(), volumeNumber, a.SpanningMode(), a.SpanningOptions.AdvancedNaming, selfExtracting, baseFormat);
}

// Two first or two last volumes always match. Otherwise a's number decides: when it is negative,
// only the kinds are compared; otherwise only the numbers are.
bool SameVolume(const TZAVolumeNumberInfo& a, const TZAVolumeNumberInfo& b) {
    if (a.Kind == vkLast && b.Kind == vkLast) return true;
    if (a.Kind == vkFirst && b.Kind == vkFirst) return true;
    if (a.VolumeNumber < 0) return a.Kind == b.Kind;
    return a.VolumeNumber == b.VolumeNumber;
}

std::atomic<int> ZAFreeSpaceQueries {0};

void SetZAFreeSpaceSource(std::function<std::int64_t(const std::string&)> source) {
    std::lock_guard<std::mutex> lock(FreeSpaceMutex());
    FreeSpaceSource() = std::move(source);
}

// A replacement source answers while the mutex is held. Otherwise the path climbs to its nearest
// existing ancestor, with "." when a relative path has none. For example, "out/new/a.z01" with
// only "out" present measures "out". A failure to measure yields 0.
std::int64_t FreeSpaceOf(const std::string& path) {
    ++ZAFreeSpaceQueries;
    {
        std::lock_guard<std::mutex> lock(FreeSpaceMutex());
        if (FreeSpaceSource()) return FreeSpaceSource()(path);
    }
    std::filesystem::path p = path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
    std::error_code ec;
    while (!p.empty() && !std::filesystem::exists(p, ec)) p = p.parent_path();
    if (p.empty()) p = ".";
    const auto space = std::filesystem::space(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(space.available);
}

// ---- Volume writer ----------------------------------------------------------------------------

TZAVolumeWriter::TZAVolumeWriter(TZASpanningMode mode, const TZASpanningOptions& options, TZAVolumeHost host)
    : mode_(mode), options_(options), host_(std::move(host)) {}

TZAVolumeWriter::~TZAVolumeWriter() { CloseVolume(); }

void TZAVolumeWriter::CloseVolume() { stream_.reset(); }

void TZAVolumeWriter::SyncVolume() {
    if (stream_) stream_->Flush();
}

// Reports the open volume's file size rather than a stream offset, and 0 when no volume is open.
std::int64_t TZAVolumeWriter::Position() const { return stream_ ? stream_->Size() : 0; }

// The previous volume is flushed (if SyncVolumes) and closed before any handler runs. Each round
// asks for a name and requires more than 65536 free bytes; outside splitting with a positive
// limit, it also requires at least the limit. Otherwise DiskFull may cancel or let the request
// repeat. name carries over between rounds, so a handler sees its last answer. Creating the file
// truncates any existing one.
void TZAVolumeWriter::OpenVolume(std::int32_t number) {
    if (SyncVolumes) SyncVolume();
    CloseVolume();
    TZAVolumeNumberInfo info;
    info.SetNumber(number);
    const std::int64_t limit = options_.VolumeSizeFor(info);
    std::string name;
    for (;;) {
        bool cancel = false;
        if (host_.RequestBlankVolume) host_.RequestBlankVolume(number, name, cancel);
        if (cancel) throw EZAException::CreateCode(45, host_.Component);
        const std::int64_t space = FreeSpaceOf(name);
        if (space > 65536 && (limit <= 0 || mode_ == smSplitting || space >= limit)) break;
        cancel = true;
        if (host_.DiskFull) host_.DiskFull(number, name, cancel);
        if (cancel) throw EZAException::CreateCode(45, host_.Component);
    }
    stream_ = std::make_unique<TZAFileStream>(name, fmCreate);
    number_ = number;
    name_ = name;
    names_.push_back(name);
    // A spanned disk would get the label "pkback# NNN" here; this platform has no volume labels.
}

// With reserve >= 0, bytes are written only when rest plus reserve fits the room, so a record
// lands whole on one volume or moves to a fresh one. Room is free space capped by limit minus
// size. For example, limit 1000, size 900, rest 90, reserve 20 needs 110 of 100, so nothing is
// written and volume number_+1 opens.
std::int64_t TZAVolumeWriter::WriteToVolumes(const void* data, std::int64_t count, std::int32_t reserve) {
    if (mode_ == smNone) return stream_->Write(data, count);
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::int64_t written = 0;
    TZAVolumeNumberInfo info;
    while (written < count) {
        info.SetNumber(number_);
        const std::int64_t limit = options_.VolumeSizeFor(info);
        std::int64_t room = FreeSpaceOf(name_);
        if (limit > 0) room = std::min(room, limit - stream_->Size());
        if (room < 0) break;
        const std::int64_t rest = count - written;
        std::int64_t now = 0;
        if (reserve < 0 || room >= rest + reserve) {
            now = std::min(room, rest);
            if (now > 0) {
                const std::int64_t n = stream_->Write(p + written, now);
                written += n;
                // A short write means the device filled, so the loop stops and the caller sees the
                // shortfall.
                if (n < now) break;
            }
        }
        if (written < count) {
            // A record that an empty volume cannot hold would ask for volumes for ever.
            if (stream_->Size() == 0 && now == 0) break;
            if (mode_ == smSpanning) stream_->Flush();
            OpenVolume(number_ + 1);
        }
    }
    return written;
}

void TZAVolumeWriter::WriteChecked(const void* data, std::int64_t count, std::int32_t reserve) {
    if (WriteToVolumes(data, count, reserve) < count) throw EZAException::CreateCode(46, host_.Component);
}

// amount is count, or the bytes from the source position to its end clamped at 0. The buffer
// always holds at least one byte. Each piece of up to kCopyBuffer bytes is its own WriteToVolumes
// call, so reserve applies per piece. A cancel returns without ppEnd; a read end or short write
// still raises it.
std::int64_t TZAVolumeWriter::CopyStreamToVolumes(TZAStream& source, bool showProgress, std::int32_t reserve,
                                                  std::int64_t count, bool& cancel) {
    const std::int64_t amount = count < 0 ? std::max<std::int64_t>(0, source.Size() - source.Position()) : count;
    cancel = false;
    if (showProgress && host_.CopyProgress) {
        host_.CopyProgress(ppStart, cancel, 0);
        if (cancel) return 0;
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(kCopyBuffer, std::max<std::int64_t>(amount, 1))));
    std::int64_t copied = 0;
    while (copied < amount) {
        const std::int64_t n = source.Read(buf.data(), std::min<std::int64_t>(kCopyBuffer, amount - copied));
        if (n <= 0) break;
        const std::int64_t w = WriteToVolumes(buf.data(), n, reserve);
        copied += w;
        if (w < n) break;
        if (showProgress && host_.CopyProgress) {
            // amount is positive inside the loop, so there is no division by zero; 250000 of
            // 1000000 reports 25.
            host_.CopyProgress(ppProcess, cancel, static_cast<double>(copied) / static_cast<double>(amount) * 100.0);
            if (cancel) return copied;
        }
    }
    if (showProgress && host_.CopyProgress) host_.CopyProgress(ppEnd, cancel, 100);
    return copied;
}

}  // namespace za
