#include "ZAReader.h"

#include "CodePage.h"
#include "ZAExcept.h"
#include "ZAStrFunc.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace za {

namespace {

constexpr std::uint32_t kEndSig = 0x06054B50u;
constexpr std::uint32_t kOwnEndSig = 0x06054141u;
constexpr std::uint32_t kLocatorSig = 0x07064B50u;
constexpr std::uint32_t kZip64EndSig = 0x06064B50u;
constexpr std::uint32_t kCentralSig = 0x02014B50u;
constexpr std::uint32_t kOwnCentralSig = 0x03025C61u;
constexpr std::uint32_t kLocalSig = 0x04034B50u;
constexpr std::uint32_t kOwnLocalSig = 0x05045C61u;
constexpr std::uint32_t kDescriptorSig = 0x08074B50u;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::uint64_t GetU64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Records that run past the end of the stream: the archive is damaged.
[[noreturn]] void BeyondEnd() { throw EZAException::CreateCode(57); }

// A 64-bit value read from the archive that a signed field cannot hold: the archive is damaged.
std::int64_t Checked64(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(kInt64Max)) throw EZAException::CreateCode(57);
    return static_cast<std::int64_t>(v);
}

// OEM (852) bytes to ANSI (1250) bytes up to the first zero byte; the rest stays as it is.
std::string OemToAnsi(const std::string& bytes) {
    const std::size_t nul = bytes.find('\0');
    const std::string head = bytes.substr(0, nul);
    std::string out = obt::Utf8ToCodePage(obt::CodePage::Ansi1250, obt::CodePageToUtf8(obt::CodePage::Oem852, head), '?');
    if (nul != std::string::npos) out.append(bytes, nul, std::string::npos);
    return out;
}

void LoadLocator(TZAZip64Locator& l, const std::uint8_t* p) {
    l.Signature = GetU32(p);
    l.EndRecordDisk = GetU32(p + 4);
    l.EndRecordOffset = GetU64(p + 8);
    l.TotalDisks = GetU32(p + 16);
}

void LoadZip64End(TZAZip64EndRecord& r, const std::uint8_t* p) {
    r.Signature = GetU32(p);
    r.RecordSize = GetU64(p + 4);
    r.VersionMadeBy = GetU16(p + 12);
    r.VersionNeeded = GetU16(p + 14);
    r.DiskNumber = GetU32(p + 16);
    r.StartDiskNumber = GetU32(p + 20);
    r.EntriesOnDisk = GetU64(p + 24);
    r.TotalEntries = GetU64(p + 32);
    r.DirectorySize = GetU64(p + 40);
    r.DirectoryOffset = GetU64(p + 48);
}

// The directory offset the commit appends at, with the placeholder rule.
void SetDirectoryOffset(TZADirManager& m, std::int64_t position) {
    if (position >= 0xFFFFFFFFll) {
        m.EndRecord.DirectoryOffset = kPlaceholder32;
        m.Zip64EndRecord.DirectoryOffset = static_cast<std::uint64_t>(position);
    } else {
        m.EndRecord.DirectoryOffset = static_cast<std::uint32_t>(position);
        m.Zip64EndRecord.DirectoryOffset = static_cast<std::uint64_t>(position);
    }
}

// A size field and its wide form, with the placeholder rule; a field that holds the placeholder
// already keeps it.
void SetSize(std::uint32_t& field, std::int64_t& wide, std::int64_t value) {
    if (field == kPlaceholder32 || value >= 0xFFFFFFFFll) {
        field = kPlaceholder32;
        wide = value;
    } else {
        field = static_cast<std::uint32_t>(value);
    }
}

void SetLocalOffset(TDirItem& it, std::int64_t offset) {
    if (offset >= 0xFFFFFFFFll) {
        it.LocalHeaderOffset = kPlaceholder32;
        it.LocalHeaderOffset64 = offset;
        it.Zip64 = true;
    } else {
        it.LocalHeaderOffset = static_cast<std::uint32_t>(offset);
    }
}

// True when an extra area holds a Zip64 field.
bool HasZip64Field(const std::vector<std::uint8_t>& extra) {
    std::size_t done = 0;
    while (extra.size() - done >= 4) {
        if (GetU16(&extra[done]) == 0x0001) return true;
        done += 4 + GetU16(&extra[done + 2]);
        if (done > extra.size()) break;
    }
    return false;
}

// The extra area of the local header h at position, empty when the file ends inside it.
std::vector<std::uint8_t> LocalExtra(TZAReadWindow& r, std::int64_t position, const std::uint8_t* h) {
    const std::int64_t at = position + 30 + GetU16(h + 26);
    const std::uint16_t length = GetU16(h + 28);
    if (r.Size() - at < length) return {};
    return r.ReadBytes(at, length);
}

// A data descriptor as it lies at a position: with or without its signature, with 4- or 8-byte
// sizes. Found is False when its bytes are not all in the stream.
struct TDescriptor {
    std::int64_t Length = 0;
    bool Found = false;
    std::uint32_t Crc32 = 0;
    std::int64_t CompressedSize = -1;
    std::int64_t UncompressedSize = -1;
};

TDescriptor ReadDescriptor(TZAReadWindow& r, std::int64_t at, bool zip64, std::uint32_t crc) {
    TDescriptor d;
    std::uint8_t b[24] = {};
    const std::int64_t available = at < 0 || at > r.Size() ? 0 : std::min<std::int64_t>(24, r.Size() - at);
    r.ReadAt(at, b, available);
    // A CRC that happens to equal the signature is told apart by the CRC that follows it.
    const bool signature = available >= 4 && GetU32(b) == kDescriptorSig && (crc != kDescriptorSig || (available >= 8 && GetU32(b + 4) == crc));
    const int s = signature ? 4 : 0;
    d.Length = s + 4 + (zip64 ? 16 : 8);
    if (available < d.Length) return d;
    d.Found = true;
    d.Crc32 = GetU32(b + s);
    auto value = [&](int at) {
        const std::uint64_t v = zip64 ? GetU64(b + s + 4 + 2 * at) : GetU32(b + s + 4 + at);
        return v > static_cast<std::uint64_t>(kInt64Max) ? -1 : static_cast<std::int64_t>(v);
    };
    d.CompressedSize = value(0);
    d.UncompressedSize = value(4);
    return d;
}

// The sizes a local header stands for: its fields, or the Zip64 field's values where a field
// holds the placeholder (uncompressed size first). -1 where a placeholder has no value behind it.
void LocalSizes(const std::uint8_t* h, const std::vector<std::uint8_t>& extra, std::int64_t& compressed, std::int64_t& uncompressed) {
    const std::uint32_t csize = GetU32(h + 18), usize = GetU32(h + 22);
    compressed = csize;
    uncompressed = usize;
    if (csize != kPlaceholder32 && usize != kPlaceholder32) return;
    if (csize == kPlaceholder32) compressed = -1;
    if (usize == kPlaceholder32) uncompressed = -1;
    std::size_t done = 0;
    while (extra.size() - done >= 4) {
        const std::uint16_t id = GetU16(&extra[done]);
        const std::size_t size = std::min<std::size_t>(GetU16(&extra[done + 2]), extra.size() - done - 4);
        const std::uint8_t* d = &extra[done + 4];
        if (id == 1) {
            std::size_t at = 0;
            auto take = [&](std::int64_t& value) {
                if (size < at + 8) return;
                const std::uint64_t v = GetU64(d + at);
                value = v > static_cast<std::uint64_t>(kInt64Max) ? -1 : static_cast<std::int64_t>(v);
                at += 8;
            };
            if (usize == kPlaceholder32) take(uncompressed);
            if (csize == kPlaceholder32) take(compressed);
            return;
        }
        done += 4 + size;
    }
}

// The compressed size a local header stands for (see LocalSizes).
std::int64_t LocalCompressedSize(const std::uint8_t* h, const std::vector<std::uint8_t>& extra) {
    std::int64_t c, u;
    LocalSizes(h, extra, c, u);
    return c;
}

}  // namespace

// ---- TZAReadWindow ----------------------------------------------------------------------------

TZAReadWindow::TZAReadWindow(TZAStream& stream, std::int64_t window)
    : stream_(stream), size_(stream.Size()), windowSize_(std::max<std::int64_t>(std::min(window, size_), 64)) {}

bool TZAReadWindow::Fill(std::int64_t position) {
    if (position < 0 || position >= size_) return false;
    if (buf_.empty()) buf_.resize(static_cast<std::size_t>(windowSize_));
    const std::int64_t n = std::min(windowSize_, size_ - position);
    stream_.Seek(position);
    const std::int64_t got = stream_.ReadFull(buf_.data(), n);
    bufStart_ = position;
    bufLength_ = std::max<std::int64_t>(got, 0);
    if (got != n) BeyondEnd();
    return true;
}

void TZAReadWindow::ReadAt(std::int64_t position, void* out, std::int64_t count) {
    if (count == 0) return;
    if (position < 0 || count < 0 || position > size_ || count > size_ - position) BeyondEnd();
    if (count > windowSize_) {
        stream_.Seek(position);
        if (stream_.ReadFull(out, count) != count) BeyondEnd();
        return;
    }
    if (position < bufStart_ || position + count > bufStart_ + bufLength_) Fill(position);
    std::memcpy(out, buf_.data() + (position - bufStart_), static_cast<std::size_t>(count));
}

std::vector<std::uint8_t> TZAReadWindow::ReadBytes(std::int64_t position, std::int64_t count) {
    if (count < 0 || count > size_) BeyondEnd();
    std::vector<std::uint8_t> v(static_cast<std::size_t>(count));
    ReadAt(position, v.data(), count);
    return v;
}

std::int64_t TZAReadWindow::FindSignature(std::int64_t from, std::uint32_t signature) {
    std::int64_t pos = std::max<std::int64_t>(from, 0);
    const auto first = static_cast<std::uint8_t>(signature);
    while (pos <= size_ - 4) {
        if (pos < bufStart_ || pos + 4 > bufStart_ + bufLength_) Fill(pos);
        const std::uint8_t* base = buf_.data();
        const std::uint8_t* p = base + (pos - bufStart_);
        const std::uint8_t* last = base + bufLength_ - 4;  // the last place a whole signature fits
        while (p <= last) {
            const void* q = std::memchr(p, first, static_cast<std::size_t>(last - p + 1));
            if (!q) break;
            p = static_cast<const std::uint8_t*>(q);
            if (GetU32(p) == signature) return bufStart_ + (p - base);
            ++p;
        }
        // The next window starts where a signature could still begin.
        pos = bufStart_ + bufLength_ - 3;
    }
    return -1;
}

// ---- Options ----------------------------------------------------------------------------------

TZAReaderOptions ReaderOptionsOf(const TZADirManager& manager) {
    TZAReaderOptions o;
    if (const TZABaseArchiver* c = manager.Component) {
        o.ZipFormat = c->ZipFormat();
        o.TolerantOpen = c->TolerantOpen;
        o.OEMFileNames = c->Options.OEMFileNames;
        o.Spanned = c->SpanningMode() != smNone;
    }
    return o;
}

// ---- Extra fields -----------------------------------------------------------------------------

void ReadExtraFields(TZADirArray& directory, std::int32_t index, const std::uint8_t* data, std::int64_t length) {
    std::int64_t done = 0;
    while (done < length) {
        if (length - done < 4) break;
        TDirItemExtra e;
        e.Id = GetU16(data + done);
        std::int64_t size = GetU16(data + done + 2);
        done += 4;
        if (size > length - done) size = length - done;
        e.Size = static_cast<std::uint16_t>(size);
        e.Data.assign(data + done, data + done + size);
        done += size;
        const std::uint8_t* d = e.Data.data();
        if (e.Id == 0x0001) {
            TDirItem& it = directory.ItemPtr(index);
            std::int64_t p = 0;
            auto take = [&](std::uint32_t field, std::int64_t& wide) {
                if (field != kPlaceholder32 || size - p < 8) return;
                wide = Checked64(GetU64(d + p));
                p += 8;
            };
            take(it.UncompressedSize, it.UncompressedSize64);
            take(it.CompressedSize, it.CompressedSize64);
            take(it.LocalHeaderOffset, it.LocalHeaderOffset64);
            if (it.DiskNumberStart == kPlaceholder16 && size - p >= 2) it.DiskNumberStart32 = GetU16(d + p);
            it.Zip64 = true;
        } else if (e.Id == 0x554E) {
            // "NUCX", a count of UTF-16 units, the units; a count beyond the field is ignored.
            if (size >= 8 && std::memcmp(d, "NUCX", 4) == 0) {
                const std::uint32_t n = GetU32(d + 4);
                if (n <= static_cast<std::uint64_t>(size - 8) / 2) {
                    std::u16string w(n, u'\0');
                    for (std::uint32_t k = 0; k < n; ++k) w[k] = static_cast<char16_t>(GetU16(d + 8 + 2 * k));
                    directory.SetStoredName(index, Utf16ToUtf8(w));
                }
            }
        } else if (e.Id == 0x9901) {
            TDirItem& it = directory.ItemPtr(index);
            if (it.VersionNeeded < 0x4114 && size >= 7) {
                switch (d[4]) {
                    case 1: it.EncryptionMethod = caAES_128; break;
                    case 2: it.EncryptionMethod = caAES_192; break;
                    case 3: it.EncryptionMethod = caAES_256; break;
                    default: break;
                }
                it.ActualMethod = GetU16(d + 5);
            }
        }
        directory.ItemPtr(index).Extras.push_back(std::move(e));
    }
}

// ---- Central directory ------------------------------------------------------------------------

void ReadCentralDirectory(TZADirManager& manager) { ReadCentralDirectory(manager, ReaderOptionsOf(manager)); }

namespace {

// An end record found at the end of the stream, with the comment that goes with it.
struct TEndFound {
    TZAEndRecord Rec;
    std::int64_t Offset = -1;
    std::string Comment;
    bool Loose = false;  // its comment length does not match the bytes after it
};

// What one attempt at reading a directory got to.
struct TAttempt {
    bool InEntries = false;     // the end records were read; the failure lies in the directory itself
    bool Cancelled = false;     // a volume request was cancelled
    bool CountUnknown = false;  // 0xFFFF entries without Zip64 records
    bool OemNames = false;
    TZAExpectedEntries Expected;
};

void BeginAttempt(TZADirManager& m, const TEndFound& f) {
    m.Directory.Clear();
    m.ResetEndRecord();
    m.StubSize = 0;
    m.HasZip64 = false;
    m.Zip64Locator = TZAZip64Locator();
    m.Zip64EndRecord = TZAZip64EndRecord();
    m.EndRecord = f.Rec;
    m.ArchiveComment = f.Comment;
}

// The Zip64 locator and end record in front of the end record at offset, when there are any:
// m.HasZip64 and the records are set, and the result is where they begin (offset itself when
// there are none).
std::int64_t ReadZip64Records(TZADirManager& m, TZAReadWindow& r, std::int64_t offset) {
    if (offset <= 20) return offset;
    std::uint8_t b[56];
    r.ReadAt(offset - 20, b, 20);
    if (GetU32(b) != kLocatorSig) return offset;
    LoadLocator(m.Zip64Locator, b);
    m.HasZip64 = true;
    offset -= 20;
    bool ok = false;
    if (offset > 56) {
        // The recorded offset is untrusted: outside the stream it is a wrong signature.
        const std::uint64_t at = m.Zip64Locator.EndRecordOffset;
        if (at <= static_cast<std::uint64_t>(r.Size() - 56)) {
            r.ReadAt(static_cast<std::int64_t>(at), b, 56);
            ok = GetU32(b) == kZip64EndSig;
        }
        // Bytes in front of the archive that its offsets do not count: the record lies right
        // before the locator.
        if (!ok) {
            r.ReadAt(offset - 56, b, 56);
            ok = GetU32(b) == kZip64EndSig;
        }
    }
    if (!ok) throw EZAException::CreateCode(40);
    LoadZip64End(m.Zip64EndRecord, b);
    return offset - 56;
}

// The volumes of a directory: the stream of the end record (the last volume), or one that the
// owner opens.
class TVolumeCursor {
public:
    TVolumeCursor(TZAReadWindow& last, std::int64_t lastDisk, const TZAReaderOptions& opt, TAttempt& a)
        : last_(last), lastDisk_(lastDisk), opt_(opt), a_(a), cur_(&last), volume_(lastDisk) {}
    TZAReadWindow& Window() { return *cur_; }
    std::int64_t Volume() const { return volume_; }
    void SwitchTo(std::int64_t number) {
        if (number == lastDisk_) {
            cur_ = &last_;
        } else {
            if (!opt_.OpenVolume || number < 0 || number > lastDisk_) throw EZAException::CreateCode(44);
            window_.reset();
            try {
                stream_ = opt_.OpenVolume(static_cast<std::int32_t>(number), static_cast<std::int32_t>(lastDisk_));
            } catch (const EZAException& e) {
                // A volume request the owner cancelled ends the read as such: nothing is rebuilt.
                if (e.NativeError == 45) a_.Cancelled = true;
                throw;
            }
            // A volume that cannot be had is a directory that cannot be read, not a cancel.
            if (!stream_) throw EZAException::CreateCode(45);
            window_ = std::make_unique<TZAReadWindow>(*stream_);
            cur_ = window_.get();
        }
        volume_ = number;
    }

private:
    TZAReadWindow& last_;
    std::int64_t lastDisk_;
    const TZAReaderOptions& opt_;
    TAttempt& a_;
    std::unique_ptr<TZAStream> stream_;
    std::unique_ptr<TZAReadWindow> window_;
    TZAReadWindow* cur_;
    std::int64_t volume_;
};

// One central header at pos (46 bytes read into h) with its name, extra field and comment, as
// item i of m's directory; the result is the position after it.
std::int64_t ReadCentralHeader(TZADirManager& m, TZAReadWindow& r, std::int64_t pos, const std::uint8_t* h, std::int32_t i, bool oemNames) {
    m.Directory.SetCount(i + 1);
    {
        TDirItem& it = m.Directory.ItemPtr(i);
        it.Signature = GetU32(h);
        it.VersionMadeBy = GetU16(h + 4);
        it.VersionNeeded = GetU16(h + 6);
        it.Flags = GetU16(h + 8);
        it.Method = GetU16(h + 10);
        it.ModTime = GetU16(h + 12);
        it.ModDate = GetU16(h + 14);
        it.Crc32 = GetU32(h + 16);
        it.CompressedSize = GetU32(h + 20);
        it.UncompressedSize = GetU32(h + 24);
        it.NameLength = GetU16(h + 28);
        it.ExtraLength = GetU16(h + 30);
        it.CommentLength = GetU16(h + 32);
        it.DiskNumberStart = GetU16(h + 34);
        it.InternalAttributes = GetU16(h + 36);
        it.ExternalAttributes = GetU32(h + 38);
        it.LocalHeaderOffset = GetU32(h + 42);
        if ((it.Flags & 1) && it.VersionNeeded < 0x4114) it.EncryptionMethod = caPkzipClassic;
        it.ActualMethod = it.Method;
    }
    const TDirItem& cur = m.Directory.ItemPtr(i);
    const std::uint16_t nameLength = cur.NameLength, extraLength = cur.ExtraLength, commentLength = cur.CommentLength;
    const bool utf8Flag = (cur.Flags & 0x800) != 0;
    pos += 46;
    if (nameLength > 0) {
        std::string raw(nameLength, '\0');
        r.ReadAt(pos, raw.data(), nameLength);
        if (oemNames && !utf8Flag) {
            m.Directory.SetStoredName(i, ArchiveBytesToName(OemToAnsi(raw)).Bytes);
        } else if (IsUtf8Bytes(raw)) {
            // The bytes are the name: kept once.
            m.Directory.SetStoredName(i, raw);
            m.Directory.ItemPtr(i).RawIsStoredName = true;
            raw.clear();
        } else {
            m.Directory.SetStoredName(i, ArchiveBytesToName(raw).Bytes);
        }
        if (!raw.empty()) m.Directory.ItemPtr(i).RawName = std::move(raw);
    } else {
        m.Directory.SetStoredName(i, std::string());
    }
    pos += nameLength;
    if (extraLength > 0) {
        std::uint8_t small[512];
        std::vector<std::uint8_t> large;
        std::uint8_t* extra = small;
        if (extraLength > sizeof small) {
            large.resize(extraLength);
            extra = large.data();
        }
        r.ReadAt(pos, extra, extraLength);
        m.Directory.ItemPtr(i).Zip64 = false;
        ReadExtraFields(m.Directory, i, extra, extraLength);
    }
    m.Directory.ItemPtr(i).ShareRawName();
    pos += extraLength;
    if (commentLength > 0) {
        std::string& comment = m.Directory.ItemPtr(i).Comment;
        comment.resize(commentLength);
        r.ReadAt(pos, comment.data(), commentLength);
    }
    return pos + commentLength;
}

// Where a single file's directory starts: its recorded size back from the end records. When no
// central header lies there but one lies at the recorded offset (a size field that is off), the
// directory is read from there.
std::int64_t SingleFileDirectoryStart(TZAReadWindow& r, std::int64_t end, std::uint64_t size, std::uint64_t recordedOffset,
                                      std::uint32_t own) {
    auto holdsHeader = [&](std::int64_t at) {
        if (at < 0 || at > end - 46) return false;
        std::uint8_t s[4];
        r.ReadAt(at, s, 4);
        return GetU32(s) == own || GetU32(s) == kCentralSig;
    };
    const std::int64_t bySize = size > static_cast<std::uint64_t>(end) ? -1 : end - static_cast<std::int64_t>(size);
    if (!holdsHeader(bySize) && recordedOffset < static_cast<std::uint64_t>(end) && holdsHeader(static_cast<std::int64_t>(recordedOffset)))
        return static_cast<std::int64_t>(recordedOffset);
    return bySize;
}

// True when the entries that lie in front of the first entry of the directory, walked by their
// sizes from a local header at the start of the file, run over that entry: the directory then
// belongs to an archive stored inside an entry's data, not to the file.
bool DirectoryInsideEntryData(TZAReadWindow& r, std::int64_t firstEntry, std::uint32_t sig) {
    std::int64_t pos = 0;
    while (pos < firstEntry && r.Size() - pos >= 30) {
        std::uint8_t h[30];
        r.ReadAt(pos, h, 30);
        if (GetU32(h) != sig) return false;
        const std::int64_t dataStart = pos + 30 + GetU16(h + 26) + GetU16(h + 28);
        if (dataStart > r.Size()) return false;
        const std::int64_t size = LocalCompressedSize(h, r.ReadBytes(pos + 30 + GetU16(h + 26), GetU16(h + 28)));
        // Sizes that follow the data cannot be walked over without a search.
        if ((GetU16(h + 6) & 0x08) && size <= 0) return false;
        if (size < 0 || size > r.Size() - dataStart) return false;
        if (dataStart + size > firstEntry) return true;
        pos = dataStart + size;
    }
    return false;
}

// Measures the stub in front of a single file's entries and moves offsets that do not count it.
// Code 57 (with a.InEntries still set) when the directory is that of an archive stored inside an
// entry of the file.
void MeasureStub(TZADirManager& m, const TZAReaderOptions& opt, TZAReadWindow& r, std::int64_t endOffset, TAttempt& a) {
    DetectStubSize(m, opt, endOffset);
    if (m.Directory.Count() == 0) return;
    std::int64_t lowest = kInt64Max;
    for (std::int32_t i = 0; i < m.Directory.Count(); ++i) lowest = std::min(lowest, m.Directory.ItemPtr(i).LocalHeaderOffsetValue());
    // Offsets that do not count the stub move by what is in front of the first entry.
    const std::int64_t delta = m.StubSize - lowest;
    if (delta > 0) ShiftItemOffsets(m.Directory, delta);
    if (m.StubSize > 0 && DirectoryInsideEntryData(r, m.StubSize, opt.ZipFormat ? kLocalSig : kOwnLocalSig)) {
        // The end record found does not count this file's entries.
        a.Expected = {};
        throw EZAException::CreateCode(57);
    }
}

// Reads the directory that the end record f describes into m; throws when it cannot. A loose end
// record is taken only for a single file whose directory fills exactly the space up to the end
// records and counts what they count.
void ReadDirectoryOf(TZADirManager& m, const TZAReaderOptions& opt, const TEndFound& f, TAttempt& a) {
    BeginAttempt(m, f);
    const TZAEndRecord& rec = f.Rec;
    const bool oemNames = rec.Signature == kEndSig && opt.OEMFileNames;
    a.OemNames = oemNames;
    TZAReadWindow r(*m.Stream);

    // 1. The Zip64 records, and what the end records say of the entries and the volumes.
    const std::int64_t offset = ReadZip64Records(m, r, f.Offset);
    // 0xFFFF entries without Zip64 records: exactly that many, or a count that did not fit. The
    // directory is read by its recorded size all the same, and rebuilt only when that fails.
    a.CountUnknown = !m.HasZip64 && rec.TotalEntries == 0xFFFF;
    if (m.HasZip64) a.Expected = {true, m.Zip64EndRecord.TotalEntries, false};
    else if (!a.CountUnknown) a.Expected = {true, rec.TotalEntries, true};
    std::int64_t lastDisk = rec.DiskNumber;
    if (rec.DiskNumber == 0xFFFF) lastDisk = m.HasZip64 ? static_cast<std::int64_t>(m.Zip64Locator.TotalDisks) - 1 : 0;
    std::int64_t dirDisk = rec.StartDiskNumber;
    if (rec.StartDiskNumber == 0xFFFF) dirDisk = m.HasZip64 ? static_cast<std::int64_t>(m.Zip64EndRecord.StartDiskNumber) : 0;

    // 2. Where the directory starts, on its volume.
    TVolumeCursor volumes(r, lastDisk, opt, a);
    a.InEntries = true;
    if (f.Loose && (opt.Spanned || lastDisk != 0 || dirDisk != 0)) throw EZAException::CreateCode(57);
    if (opt.Spanned) {
        if (lastDisk < 0 || dirDisk > lastDisk) throw EZAException::CreateCode(44);
        volumes.SwitchTo(dirDisk);
    }
    const std::uint32_t own = opt.ZipFormat ? kCentralSig : kOwnCentralSig;
    const std::uint64_t count = m.HasZip64 ? m.Zip64EndRecord.TotalEntries : rec.TotalEntries;
    const std::uint64_t recordedOffset = m.HasZip64 ? m.Zip64EndRecord.DirectoryOffset : rec.DirectoryOffset;
    std::int64_t position;
    if (opt.Spanned) position = Checked64(recordedOffset);
    else position = SingleFileDirectoryStart(r, offset, m.HasZip64 ? m.Zip64EndRecord.DirectorySize : rec.DirectorySize, recordedOffset, own);
    // A directory that would start before the stream is read no further. A single file's
    // directory is read until its recorded size is used up: old writers wrapped the 16-bit
    // count of the end record, so a count that disagrees with the size is not trusted. A
    // spanned directory is read by its count, every central header taking 46 bytes.
    if (position < 0 || position > volumes.Window().Size()) BeyondEnd();
    if (opt.Spanned && count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) BeyondEnd();

    // 3. The central headers, in room reserved for as many as the records count and the
    // directory's bytes can hold, and a few more for the entries an update adds.
    if (!opt.Spanned && offset > position) {
        const std::uint64_t fits = static_cast<std::uint64_t>(offset - position) / 46;
        const std::uint64_t n = std::min<std::uint64_t>(count, fits);
        if (n < static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max() / 2))
            m.Directory.Reserve(static_cast<std::int32_t>(n + n / 4 + 16));
    }
    std::int64_t pos = position;
    std::uint8_t h[46];
    for (std::uint64_t k = 0; opt.Spanned ? k < count : offset - pos >= 46; ++k) {
        if (k >= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) BeyondEnd();
        if (opt.Spanned && volumes.Window().Size() - pos < 46) {
            volumes.SwitchTo(volumes.Volume() + 1);
            pos = 0;
        }
        volumes.Window().ReadAt(pos, h, 46);
        if (GetU32(h) != own && GetU32(h) != kCentralSig) throw EZAException::CreateCode(57);
        pos = ReadCentralHeader(m, volumes.Window(), pos, h, static_cast<std::int32_t>(k), oemNames);
    }
    if (f.Loose && (pos != offset || !a.Expected.Matches(m.Directory.Count()))) throw EZAException::CreateCode(57);

    // 4. The stub in front of a single file's entries.
    if (lastDisk == 0 && !opt.Spanned) MeasureStub(m, opt, r, offset, a);
    a.InEntries = false;

    // 5. A strict open: the entries' data fit in the file.
    if (!opt.TolerantOpen && !opt.Spanned) {
        // The sum saturates instead of wrapping.
        std::uint64_t total = 0;
        for (std::int32_t i = 0; i < m.Directory.Count(); ++i) {
            const std::int64_t c = m.Directory.ItemPtr(i).CompressedSizeValue();
            const std::uint64_t v = c < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(c);
            total = total > std::numeric_limits<std::uint64_t>::max() - v ? std::numeric_limits<std::uint64_t>::max() : total + v;
        }
        if (total > static_cast<std::uint64_t>(r.Size())) throw EZAException::CreateCode(57);
    }
    // New entries go where the central directory starts, whatever its recorded offset says.
    if (!opt.Spanned) SetDirectoryOffset(m, position);
}

}  // namespace

bool TZAExpectedEntries::Matches(std::int64_t count) const {
    if (!Known) return true;
    if (count < 0) return false;
    const auto n = static_cast<std::uint64_t>(count);
    return Only16Bits ? (n & 0xFFFF) == Count : n == Count;
}

void ReadCentralDirectory(TZADirManager& m, const TZAReaderOptions& opt) {
    m.ResetEndRecord();
    m.StubSize = 0;
    m.HasZip64 = false;
    m.Zip64Locator = TZAZip64Locator();
    m.Zip64EndRecord = TZAZip64EndRecord();

    // The end record whose comment length matches the bytes after it, or (loose) the last one
    // before bytes that it does not count.
    auto find = [&](bool loose, TEndFound& f) {
        auto one = [&](std::uint32_t sig) { return loose ? m.FindLooseEndRecord(f.Rec, f.Offset, sig) : m.FindEndRecord(f.Rec, f.Offset, sig); };
        const bool found = opt.ZipFormat ? one(kEndSig) : (one(kOwnEndSig) || one(kEndSig));
        f.Comment = m.ArchiveComment;
        f.Loose = loose;
        return found;
    };
    // A directory that cannot be read is rebuilt from the local headers when the component is
    // tolerant, and the rebuild must then find as many entries as the end record counts.
    auto rebuild = [&](const TEndFound& f, const TAttempt& a) {
        BeginAttempt(m, f);
        RebuildFromLocalHeaders(m, opt, a.OemNames, a.Expected);
    };

    TEndFound exact, loose;
    if (!find(false, exact)) {
        if (!find(true, loose)) {
            m.ResetEndRecord();
            m.ArchiveComment.clear();
            RebuildFromLocalHeaders(m, opt, false);
            return;
        }
        TAttempt a;
        try {
            ReadDirectoryOf(m, opt, loose, a);
        } catch (const std::exception&) {
            if (a.Cancelled || !a.InEntries || (!opt.TolerantOpen && !a.CountUnknown)) throw;
            rebuild(loose, a);
        }
        return;
    }
    TAttempt a;
    try {
        ReadDirectoryOf(m, opt, exact, a);
        return;
    } catch (const std::exception&) {
        if (a.Cancelled || !a.InEntries) throw;
        // Bytes appended after the archive may hold a record of their own: the archive's own
        // record before them may still lead to a directory that reads.
        const std::exception_ptr failure = std::current_exception();
        if (!opt.Spanned && find(true, loose) && loose.Offset != exact.Offset) {
            TAttempt b;
            try {
                ReadDirectoryOf(m, opt, loose, b);
                return;
            } catch (const std::exception&) {
                if (b.Cancelled) throw;
            }
        }
        if (!opt.TolerantOpen && !a.CountUnknown) std::rethrow_exception(failure);
    }
    rebuild(exact, a);
}

// ---- Stub detection ---------------------------------------------------------------------------

bool StubRunsOverEntries(TZAStream& stream, std::int64_t stubSize, bool zipFormat) {
    TZAReadWindow r(stream, 4096);
    return DirectoryInsideEntryData(r, stubSize, zipFormat ? kLocalSig : kOwnLocalSig);
}

TZALocalRecordCheck CheckLocalRecord(TZAReadWindow& r, std::int64_t at, const TDirItem& item) {
    TZALocalRecordCheck c;
    auto fault = [&](const std::string& what) {
        c.Fault = what;
        return c;
    };
    const std::string where = " at offset " + std::to_string(at);
    if (at < 0 || at > r.Size() || r.Size() - at < 30) return fault("no local header" + where);
    std::uint8_t h[30];
    r.ReadAt(at, h, 30);
    if (GetU32(h) != kLocalSig && GetU32(h) != kOwnLocalSig) return fault("no local header" + where);
    const std::uint16_t flags = GetU16(h + 6), nameLength = GetU16(h + 26), extraLength = GetU16(h + 28);
    const std::int64_t dataStart = at + 30 + nameLength + extraLength;
    if (dataStart > r.Size()) return fault("the local header" + where + " runs past the end of the file");
    if (const std::string& raw = item.RawNameBytes(); !raw.empty()) {
        std::string name(nameLength, '\0');
        r.ReadAt(at + 30, name.data(), nameLength);
        if (name != raw) return fault("the local header" + where + " holds another name");
    }
    if (GetU16(h + 8) != item.Method) return fault("the local header" + where + " gives another compression method");
    const std::vector<std::uint8_t> extra = r.ReadBytes(at + 30 + nameLength, extraLength);
    const std::int64_t size = item.CompressedSizeValue();
    if (size < 0 || size > r.Size() - dataStart) return fault("the data" + where + " run past the end of the file");
    std::int64_t descriptor = 0;
    if (flags & 0x08) {
        // The descriptor's sizes take 8 bytes after a local Zip64 field, 4 otherwise; a writer
        // that did not follow that is read as well.
        const bool zip64 = HasZip64Field(extra);
        bool found = false;
        for (const bool wide : {zip64, !zip64}) {
            const TDescriptor d = ReadDescriptor(r, dataStart + size, wide, item.Crc32);
            if (d.Found && d.Crc32 == item.Crc32 && d.CompressedSize == size && d.UncompressedSize == item.UncompressedSizeValue()) {
                descriptor = d.Length;
                found = true;
                break;
            }
        }
        if (!found) return fault("the data descriptor of the entry" + where + " does not match its central record");
    } else {
        std::int64_t compressed, uncompressed;
        LocalSizes(h, extra, compressed, uncompressed);
        if (GetU32(h + 14) != item.Crc32 || compressed != size || uncompressed != item.UncompressedSizeValue())
            return fault("the local header" + where + " gives another CRC or other sizes");
    }
    c.Ok = true;
    c.Length = dataStart - at + size + descriptor;
    return c;
}

void DetectStubSize(TZADirManager& m, const TZAReaderOptions& opt, std::int64_t endOffset) {
    if (m.Directory.Count() == 0) {
        m.StubSize = std::max<std::int64_t>(endOffset, 0);
        return;
    }
    TZAReadWindow r(*m.Stream, 1 << 16);
    const std::uint32_t sig = opt.ZipFormat ? kLocalSig : kOwnLocalSig;
    // The entry that lies first in the file: the directory's order need not be the file's.
    std::int32_t lowest = 0;
    for (std::int32_t i = 1; i < m.Directory.Count(); ++i)
        if (m.Directory.ItemPtr(i).LocalHeaderOffsetValue() < m.Directory.ItemPtr(lowest).LocalHeaderOffsetValue()) lowest = i;
    const TDirItem& first = m.Directory.ItemPtr(lowest);
    std::int64_t start = std::max<std::int64_t>(first.LocalHeaderOffsetValue(), 0);
    for (;;) {
        const std::int64_t f = r.FindSignature(start, sig);
        if (f < 0) return;
        if (CheckLocalRecord(r, f, first).Ok) {
            m.StubSize = f;
            return;
        }
        start = f + 1;
    }
}

void ShiftItemOffsets(TZADirArray& directory, std::int64_t delta) {
    for (std::int32_t i = 0; i < directory.Count(); ++i) {
        TDirItem& it = directory.ItemPtr(i);
        const std::int64_t v = it.LocalHeaderOffsetValue();
        SetLocalOffset(it, v > kInt64Max - delta ? kInt64Max : v + delta);
    }
}

// ---- Rebuild from local headers ---------------------------------------------------------------

std::int64_t LocalRecordLength(TZAReadWindow& r, std::int64_t at, const TDirItem& item) {
    std::uint8_t h[30];
    r.ReadAt(at, h, 30);
    const std::int64_t header = 30 + GetU16(h + 26) + GetU16(h + 28);
    const std::int64_t c = std::max<std::int64_t>(item.CompressedSizeValue(), 0);
    if (c > kInt64Max - at - header) return kInt64Max - at;
    if (!((GetU16(h + 6) | item.Flags) & 0x08)) return header + c;
    const TDescriptor d = ReadDescriptor(r, at + header + c, HasZip64Field(LocalExtra(r, at, h)), item.Crc32);
    return header + c + d.Length;
}

namespace {

// Bytes that the rebuild may read in all while it looks for second readings of data descriptors.
constexpr std::int64_t kDescriptorSearchBudget = std::int64_t {8} << 30;

// The rebuild cannot be sure of the entries: the archive is refused.
[[noreturn]] void NotSure() { throw EZAException::CreateCode(57); }

// The records that may follow the last entry: central headers, the Zip64 end record and locator,
// the end record, a digital signature, archive extra data.
bool IsDirectoryRecord(std::uint32_t sig) {
    switch (sig) {
        case kCentralSig: case kOwnCentralSig: case kZip64EndSig: case kLocatorSig: case kEndSig: case kOwnEndSig:
        case 0x05054B50u: case 0x08064B50u:
            return true;
        default:
            return false;
    }
}

// Where an entry's local record ends, and what its data descriptor says.
struct TLocalRecord {
    std::int64_t End = 0;
    bool Descriptor = false;
    std::uint32_t Crc32 = 0;
    std::int64_t CompressedSize = 0;
    std::int64_t UncompressedSize = 0;
};

// The local record of the header h, its data starting at dataStart. Without flag bit 3 the
// header's compressed size (or its Zip64 field's) gives the end. With it the data are followed by
// a descriptor: right after the sizes the header gives, when it gives them; otherwise the one
// descriptor signature whose compressed size is exactly the number of bytes before it and which
// is followed by a record or the end of the file. None, or more than one: NotSure.
TLocalRecord LocalRecordOf(TZAReadWindow& r, const std::uint8_t* h, const std::vector<std::uint8_t>& extra, std::int64_t dataStart,
                           std::uint32_t localSig, std::int64_t& searched) {
    const std::int64_t size = r.Size();
    const std::uint16_t flags = GetU16(h + 6);
    const std::int64_t stated = LocalCompressedSize(h, extra);
    TLocalRecord rec;
    if (!(flags & 0x08)) {
        if (stated < 0 || stated > size - dataStart) NotSure();
        std::int64_t compressed = 0, uncompressed = 0;
        LocalSizes(h, extra, compressed, uncompressed);
        // Data that cannot be what the header says, such as those of an entry cut right after its
        // header was written (no data; its CRC and sizes still to come), are damage, not an entry.
        const bool encrypted = (flags & 1) != 0;
        const std::uint16_t method = GetU16(h + 8);
        const std::uint32_t crc = GetU32(h + 14);
        if ((encrypted && stated < 12) || (method == 8 && stated - (encrypted ? 12 : 0) < 2) ||
            (method == 0 && !encrypted && uncompressed >= 0 && (stated != uncompressed || (stated == 0 && crc != 0))))
            NotSure();
        rec.End = dataStart + stated;
        return rec;
    }
    auto followedByRecord = [&](std::int64_t at) {
        if (at == size) return true;
        if (size - at < 4) return false;
        std::uint8_t s[4];
        r.ReadAt(at, s, 4);
        return GetU32(s) == localSig || IsDirectoryRecord(GetU32(s));
    };
    const bool zip64 = HasZip64Field(extra);
    rec.Descriptor = true;
    if (stated > 0 && stated <= size - dataStart) {
        const TDescriptor d = ReadDescriptor(r, dataStart + stated, zip64, GetU32(h + 14));
        if (d.Found && d.CompressedSize == stated && d.UncompressedSize >= 0 && followedByRecord(dataStart + stated + d.Length)) {
            rec.End = dataStart + stated + d.Length;
            rec.Crc32 = d.Crc32;
            rec.CompressedSize = d.CompressedSize;
            rec.UncompressedSize = d.UncompressedSize;
            return rec;
        }
    }
    // Every reading that fits is sought: stored data may hold a descriptor and a header of their
    // own, and where two readings fit nobody can tell which entries the archive holds.
    bool found = false;
    // The search reads the rest of the file once per such entry; past a bound the rebuild gives up
    // rather than take the time of a quadratic search.
    searched += size - dataStart;
    if (searched > kDescriptorSearchBudget) NotSure();
    for (std::int64_t q = r.FindSignature(dataStart, kDescriptorSig); q >= 0; q = r.FindSignature(q + 1, kDescriptorSig)) {
        // Sizes of 8 bytes after a local Zip64 field, of 4 otherwise; the other width is tried too.
        for (const bool wide : {zip64, !zip64}) {
            const std::int64_t length = wide ? 24 : 16;
            if (size - q < length) continue;
            std::uint8_t b[24];
            r.ReadAt(q, b, length);
            const std::uint64_t c = wide ? GetU64(b + 8) : GetU32(b + 8);
            const std::uint64_t u = wide ? GetU64(b + 16) : GetU32(b + 12);
            if (c != static_cast<std::uint64_t>(q - dataStart) || u > static_cast<std::uint64_t>(kInt64Max)) continue;
            if (!followedByRecord(q + length)) continue;
            if (found) NotSure();
            found = true;
            rec.End = q + length;
            rec.Crc32 = GetU32(b + 4);
            rec.CompressedSize = static_cast<std::int64_t>(c);
            rec.UncompressedSize = static_cast<std::int64_t>(u);
            break;
        }
    }
    if (found) return rec;
    NotSure();
}

}  // namespace

void RebuildFromLocalHeaders(TZADirManager& m, const TZAReaderOptions& opt, bool oemNames, const TZAExpectedEntries& expected) {
    m.Directory.Clear();
    if (opt.Spanned) throw EZAException::CreateCode(44);
    TZAReadWindow r(*m.Stream);
    const std::int64_t size = r.Size();
    const std::uint32_t sig = opt.ZipFormat ? kLocalSig : kOwnLocalSig;
    std::int64_t pos = r.FindSignature(0, sig);
    if (pos < 0 || size - pos < 30) throw EZAException::CreateCode(35);
    auto holdsHeader = [&](std::int64_t at) {
        if (size - at < 30) return false;
        std::uint8_t s[4];
        r.ReadAt(at, s, 4);
        return GetU32(s) == sig;
    };
    std::int64_t searched = 0;
    try {
        do {
            std::uint8_t h[30];
            r.ReadAt(pos, h, 30);
            const std::uint16_t flags = GetU16(h + 6), nameLength = GetU16(h + 26), extraLength = GetU16(h + 28);
            const std::int64_t dataStart = pos + 30 + nameLength + extraLength;
            if (dataStart > size) NotSure();
            const std::vector<std::uint8_t> extra = r.ReadBytes(pos + 30 + nameLength, extraLength);
            const TLocalRecord record = LocalRecordOf(r, h, extra, dataStart, sig, searched);

            const std::int32_t i = m.Directory.Count();
            m.Directory.SetCount(i + 1);
            {
                TDirItem& it = m.Directory.ItemPtr(i);
                it.Signature = opt.ZipFormat ? kCentralSig : kOwnCentralSig;
                it.VersionMadeBy = it.VersionNeeded = GetU16(h + 4);
                it.Flags = flags;
                it.Method = GetU16(h + 8);
                it.ModTime = GetU16(h + 10);
                it.ModDate = GetU16(h + 12);
                it.Crc32 = GetU32(h + 14);
                it.CompressedSize = GetU32(h + 18);
                it.UncompressedSize = GetU32(h + 22);
                it.NameLength = nameLength;
                it.ExtraLength = extraLength;
                it.ActualMethod = it.Method;
                if ((flags & 1) && it.VersionNeeded < 0x4114) it.EncryptionMethod = caPkzipClassic;
            }
            std::string name;
            if (nameLength > 0) {
                const auto bytes = r.ReadBytes(pos + 30, nameLength);
                name.assign(bytes.begin(), bytes.end());
                m.Directory.ItemPtr(i).RawName = name;
                if (oemNames && !(flags & 0x800)) name = OemToAnsi(name);
            }
            m.Directory.SetStoredName(i, name.empty() ? std::string() : ArchiveBytesToName(name).Bytes);
            if (extraLength > 0) {
                m.Directory.ItemPtr(i).Zip64 = false;
                ReadExtraFields(m.Directory, i, extra.data(), extraLength);
            }
            m.Directory.ItemPtr(i).ShareRawName();
            TDirItem& it = m.Directory.ItemPtr(i);
            if (record.Descriptor) {
                it.Crc32 = record.Crc32;
                SetSize(it.CompressedSize, it.CompressedSize64, record.CompressedSize);
                SetSize(it.UncompressedSize, it.UncompressedSize64, record.UncompressedSize);
            }
            // Only a name that ends in "/" is a folder; an empty file stays a file.
            it.ExternalAttributes = !it.StoredName.empty() && it.StoredName.back() == '/' ? 0x10 : 0x20;
            SetLocalOffset(it, pos);
            pos = record.End;
        } while (holdsHeader(pos));

        // After the last entry: with an end record, exactly the entries it counts; without one,
        // the end of the file or the directory's own records.
        if (expected.Known) {
            if (!expected.Matches(m.Directory.Count())) NotSure();
        } else if (pos != size) {
            std::uint8_t s[4];
            if (size - pos < 4) NotSure();
            r.ReadAt(pos, s, 4);
            if (!IsDirectoryRecord(GetU32(s))) NotSure();
        }
    } catch (...) {
        m.Directory.Clear();
        throw;
    }
    // New entries go right after the last entry's bytes.
    SetDirectoryOffset(m, pos);
}

}  // namespace za
