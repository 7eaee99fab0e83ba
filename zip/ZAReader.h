// Reading an existing archive into the directory manager: the end records, the Zip64 records, the
// central directory with its extra fields, the rebuild from local headers when the directory is
// missing or damaged, and the measuring of a self-extractor stub.
//
// Names read from an archive are untrusted: they may be absolute, hold "..", a NUL, or a Unicode
// name field that differs from the name bytes. The engine never extracts; anything that turns
// stored names into paths must sanitise them first.
#pragma once

#include "ZADirectory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace za {

// Random-access reads of a stream through one buffer window, so that forward scans and record
// reads cost one stream read per window.
class TZAReadWindow {
public:
    explicit TZAReadWindow(TZAStream& stream, std::int64_t window = 1 << 20);
    std::int64_t Size() const { return size_; }
    // Exactly count bytes at position; code 57 (a damaged archive) when they are not all inside
    // the stream.
    void ReadAt(std::int64_t position, void* out, std::int64_t count);
    std::vector<std::uint8_t> ReadBytes(std::int64_t position, std::int64_t count);
    // The first position at or after from where the 4-byte little-endian signature lies wholly
    // inside the stream; -1 when there is none.
    std::int64_t FindSignature(std::int64_t from, std::uint32_t signature);

private:
    bool Fill(std::int64_t position);
    TZAStream& stream_;
    std::int64_t size_;
    std::int64_t windowSize_;
    std::vector<std::uint8_t> buf_;
    std::int64_t bufStart_ = 0;
    std::int64_t bufLength_ = 0;
};

// Options of the reader, taken from the component (or given directly by a test host).
struct TZAReaderOptions {
    bool ZipFormat = true;
    bool TolerantOpen = true;
    bool OEMFileNames = true;
    bool Spanned = false;  // SpanningMode is not smNone
    // Opens volume `volume` (0-based) of a multi-volume archive for reading, `last` being the
    // number of the last volume (the stream being read); null when it cannot be had. Without it
    // a multi-volume directory cannot be read (code 44). An EZAException with code 45 thrown from
    // it (a cancelled request) ends the read as it is, even when TolerantOpen would rebuild.
    std::function<std::unique_ptr<TZAStream>(std::int32_t volume, std::int32_t last)> OpenVolume;
};
TZAReaderOptions ReaderOptionsOf(const TZADirManager& manager);

// The directory and the end records of the archive in manager.Stream.
void ReadCentralDirectory(TZADirManager& manager);
void ReadCentralDirectory(TZADirManager& manager, const TZAReaderOptions& options);

// What an end record says of the number of entries, for a directory rebuilt without the central
// directory it describes. Only16Bits: the count of an end record without Zip64 records, which
// old writers wrapped at 16 bits.
struct TZAExpectedEntries {
    bool Known = false;
    std::uint64_t Count = 0;
    bool Only16Bits = false;
    bool Matches(std::int64_t count) const;
};

// The directory rebuilt from the local headers: code 44 when spanned, code 35 when there is none.
// oemNames: the name bytes are converted from the OEM page (an end record was found). The entries
// are walked one after the other by their sizes from the first local header on, so that nothing
// inside an entry's data is taken for a header; the walk ends at the first place that holds no
// local header. Code 57 (the archive is refused) when the walk cannot be sure that it found every
// entry and nothing else: an entry that runs past the end of the file, an entry with a data
// descriptor whose end cannot be told, a count other than the one expected, or, without an end
// record, anything but the end of the file or a directory record after the last entry.
void RebuildFromLocalHeaders(TZADirManager& manager, const TZAReaderOptions& options, bool oemNames,
                             const TZAExpectedEntries& expected = {});

// An entry's local record checked against its directory item: a local header at position with
// the item's name bytes, method, CRC-32 and sizes (the Zip64 field's values where a field holds
// the placeholder; with flag bit 3, those of the data descriptor after the data), the whole record
// inside the stream. Length is the record's length: header, name, extra field, data, descriptor.
// Fault says in English what does not match.
struct TZALocalRecordCheck {
    bool Ok = false;
    std::int64_t Length = 0;
    std::string Fault;
};
TZALocalRecordCheck CheckLocalRecord(TZAReadWindow& reader, std::int64_t position, const TDirItem& item);

// Sets manager.StubSize from the local header of the item that lies first in the file, EndOffset being the position of the
// end record (of the Zip64 end record when there is one).
void DetectStubSize(TZADirManager& manager, const TZAReaderOptions& options, std::int64_t endOffset);

// True when the bytes in front of the first entry (stubSize of them) begin with a local header
// whose data, walked by their sizes, run over that entry: the reader would take the file's entries
// for the data of an archive stored inside the stub, and refuse it.
bool StubRunsOverEntries(TZAStream& stream, std::int64_t stubSize, bool zipFormat);

// Adds delta to every item's local header offset, folders included, in 64 bits with the
// placeholder rule.
void ShiftItemOffsets(TZADirArray& directory, std::int64_t delta);

// Reads the extra area of an item by the reader's rules (Zip64, Unicode name, AES fields).
// index: the item's index in directory (its name may be replaced by a Unicode name field).
void ReadExtraFields(TZADirArray& directory, std::int32_t index, const std::uint8_t* data, std::int64_t length);

// The length of an entry's local record at position: the header, its name and extra field, the
// data (the item's compressed size) and, with flag bit 3, the data descriptor. The descriptor's
// sizes take 8 bytes each when the local header carries a Zip64 field, and its signature is
// optional; neither can be told from the central directory.
std::int64_t LocalRecordLength(TZAReadWindow& reader, std::int64_t position, const TDirItem& item);

}  // namespace za
