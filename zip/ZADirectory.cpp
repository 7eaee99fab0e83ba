#include "ZADirectory.h"

#include "ZipArchiver.h"
#include "ZAStrFunc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace za {

// The array moves its items when it grows: a move that may throw would make it copy every name.
static_assert(std::is_nothrow_move_constructible_v<TDirItem>);

// ---- TZADirArray ------------------------------------------------------------------------------

void TZADirArray::SetCount(std::int32_t newCount) {
    if (newCount < 0) throw EZAException::CreateCode(1);
    if (newCount == 0) {
        items_.clear();
        items_.shrink_to_fit();
        origins_.clear();
        origins_.shrink_to_fit();
    } else if (newCount > Capacity()) {
        // Geometric growth: adding items one by one to a directory of any size costs a constant
        // number of item moves per item. Room not yet used is only reserved, never written.
        const std::int64_t wanted = std::max<std::int64_t>(newCount, std::max<std::int64_t>(2 * std::int64_t {Capacity()}, 16));
        Reserve(static_cast<std::int32_t>(std::min<std::int64_t>(wanted, std::numeric_limits<std::int32_t>::max())));
    }
    // Slots that become items start empty.
    items_.resize(static_cast<std::size_t>(newCount));
    origins_.resize(static_cast<std::size_t>(newCount), -1);
    count_ = newCount;
}

void TZADirArray::Reserve(std::int32_t capacity) {
    if (capacity <= Capacity()) return;
    items_.reserve(static_cast<std::size_t>(capacity));
    origins_.reserve(static_cast<std::size_t>(capacity));
}

TDirItem TZADirArray::GetItem(std::int32_t index) const {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(2);
    return items_[static_cast<std::size_t>(index)];
}

TDirItem& TZADirArray::ItemPtr(std::int32_t index) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    return items_[static_cast<std::size_t>(index)];
}

const TDirItem& TZADirArray::ItemPtr(std::int32_t index) const {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    return items_[static_cast<std::size_t>(index)];
}

void TZADirArray::SetItem(std::int32_t index, const TDirItem& item) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(1);
    if (names_.Count() > index) names_.ReplaceString(index, item.StoredName);
    else if (names_.Count() == index) names_.Add(item.StoredName);
    else throw EZAException::CreateCode(58);
    items_[static_cast<std::size_t>(index)] = item;
}

void TZADirArray::Delete(std::int32_t index) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(4);
    std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
    std::move(origins_.begin() + index + 1, origins_.begin() + count_, origins_.begin() + index);
    items_[static_cast<std::size_t>(count_ - 1)] = TDirItem();
    if (index < names_.Count()) names_.Delete(index);
    SetCount(count_ - 1);
}

bool TZADirArray::FindByName(const std::string& name, std::int32_t& index) {
    index = names_.IndexOfExact(name);
    if (index >= count_) index = -1;
    return index >= 0;
}

std::int32_t TZADirArray::Origin(std::int32_t index) const {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    return origins_[static_cast<std::size_t>(index)];
}

void TZADirArray::NumberOrigins() {
    for (std::int32_t i = 0; i < count_; ++i) origins_[static_cast<std::size_t>(i)] = i;
}

void TZADirArray::SetStoredName(std::int32_t index, const std::string& name) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    // Key i belongs to item i: it is replaced in place, or appended for the item appended last.
    if (names_.Count() > index) names_.ReplaceString(index, name);
    else if (names_.Count() == index) names_.Add(name);
    else throw EZAException::CreateCode(59);
    items_[static_cast<std::size_t>(index)].StoredName = name;
}

void TZADirArray::Clear() {
    items_.clear();
    origins_.clear();
    count_ = 0;
    names_.Clear();
}

void TZADirArray::Assign(const TZADirArray& source) {
    if (&source == this) return;
    Clear();
    SetCount(source.count_);
    for (std::int32_t i = 0; i < source.count_; ++i) SetItem(i, source.items_[static_cast<std::size_t>(i)]);
    std::copy(source.origins_.begin(), source.origins_.begin() + source.count_, origins_.begin());
}

bool TZADirArray::IndexConsistent() const {
    if (names_.Count() != count_) return false;
    for (std::int32_t i = 0; i < count_; ++i)
        if (LowerCaseName(names_[i]) != LowerCaseName(items_[static_cast<std::size_t>(i)].StoredName)) return false;
    return true;
}

// ---- Records ----------------------------------------------------------------------------------

void TZAEndRecord::Store(std::uint8_t* p) const {
    PutU32(p, Signature);
    PutU16(p + 4, DiskNumber);
    PutU16(p + 6, StartDiskNumber);
    PutU16(p + 8, EntriesOnDisk);
    PutU16(p + 10, TotalEntries);
    PutU32(p + 12, DirectorySize);
    PutU32(p + 16, DirectoryOffset);
    PutU16(p + 20, CommentLength);
}

void TZAEndRecord::Load(const std::uint8_t* p) {
    Signature = GetU32(p);
    DiskNumber = GetU16(p + 4);
    StartDiskNumber = GetU16(p + 6);
    EntriesOnDisk = GetU16(p + 8);
    TotalEntries = GetU16(p + 10);
    DirectorySize = GetU32(p + 12);
    DirectoryOffset = GetU32(p + 16);
    CommentLength = GetU16(p + 20);
}

void TZAZip64EndRecord::Store(std::uint8_t* p) const {
    PutU32(p, Signature);
    PutU64(p + 4, RecordSize);
    PutU16(p + 12, VersionMadeBy);
    PutU16(p + 14, VersionNeeded);
    PutU32(p + 16, DiskNumber);
    PutU32(p + 20, StartDiskNumber);
    PutU64(p + 24, EntriesOnDisk);
    PutU64(p + 32, TotalEntries);
    PutU64(p + 40, DirectorySize);
    PutU64(p + 48, DirectoryOffset);
}

void TZAZip64Locator::Store(std::uint8_t* p) const {
    PutU32(p, Signature);
    PutU32(p + 4, EndRecordDisk);
    PutU64(p + 8, EndRecordOffset);
    PutU32(p + 16, TotalDisks);
}

// ---- TZADirManager ----------------------------------------------------------------------------

TZADirManager::TZADirManager(TZAStream* stream, TZABaseArchiver* component, bool createNew)
    : Stream(stream), Component(component) {
    CustomStream = component && stream != component->ArchiveStream();
    ResetEndRecord();
    if (createNew && component) {
        component->currentVolume_.SetFirst(true);
        if (!component->SFXStub().empty()) CopySfxStub();
    }
}

void TZADirManager::ResetEndRecord() {
    Directory.SetCount(0);
    EndRecord = TZAEndRecord();
    EndRecord.Signature = (!Component || Component->ZipFormat()) ? 0x06054B50u : 0x06054141u;
}

void TZADirManager::CopySfxStub() {
    TZAFileStream stub(Component->SFXStub(), fmOpenReadDenyNone);
    const std::int64_t size = stub.Size();
    if (Component->SpanningMode() != smNone) {
        TZAVolumeNumberInfo first;
        first.SetFirst(true);
        const std::int64_t limit = Component->SpanningOptions.VolumeSizeFor(first);
        if (limit != -1 && limit < size) throw EZAException::CreateCode(47, Component);
    }
    Stream->SetSize(0);
    Stream->Seek(0);
    std::vector<char> buf(1 << 20);
    for (;;) {
        const std::int64_t n = stub.Read(buf.data(), static_cast<std::int64_t>(buf.size()));
        if (n <= 0) break;
        Stream->WriteAll(buf.data(), n);
    }
    StubSize = size;
}

namespace {

// The start of an end-record search: nothing found yet (offset -1, no comment, a record with
// signature 0), and the last bytes of the stream where the record is looked for: the 22-byte
// record and the longest comment fit in 65,600 bytes. Empty when they cannot be read.
std::vector<std::uint8_t> EndWindow(TZAStream& stream, std::int64_t& start, TZAEndRecord& rec, std::int64_t& offset,
                                    std::string& comment) {
    offset = -1;
    comment.clear();
    rec = TZAEndRecord();
    rec.Signature = 0;
    const std::int64_t size = stream.Size();
    const std::int64_t window = std::min<std::int64_t>(size, 65600);
    start = size - window;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::max<std::int64_t>(window, 0)));
    stream.Seek(start);
    if (window <= 0 || stream.ReadFull(buf.data(), window) != window) buf.clear();
    return buf;
}

}  // namespace

bool TZADirManager::FindEndRecord(TZAEndRecord& rec, std::int64_t& offset, std::uint32_t signature) {
    std::int64_t start = 0;
    const std::vector<std::uint8_t> buf = EndWindow(*Stream, start, rec, offset, ArchiveComment);
    const auto window = static_cast<std::int64_t>(buf.size());
    const std::int64_t size = start + window;
    if (window < 4) return false;
    const std::uint8_t s0 = signature & 0xFF, s1 = (signature >> 8) & 0xFF, s2 = (signature >> 16) & 0xFF,
                       s3 = (signature >> 24) & 0xFF;
    for (std::int64_t k = window - 1; k >= 3; --k) {
        if (buf[k] != s3 || buf[k - 1] != s2 || buf[k - 2] != s1 || buf[k - 3] != s0) continue;
        const std::int64_t p = size - window + k - 3;
        if (size - p < 22) continue;
        const std::int64_t local = p - (size - window);
        if (GetU16(&buf[static_cast<std::size_t>(local + 20)]) != size - p - 22) continue;
        rec.Load(&buf[static_cast<std::size_t>(local)]);
        offset = p;
        if (rec.CommentLength)
            ArchiveComment.assign(reinterpret_cast<const char*>(&buf[static_cast<std::size_t>(local + 22)]), rec.CommentLength);
        return true;
    }
    return false;
}

bool TZADirManager::FindLooseEndRecord(TZAEndRecord& rec, std::int64_t& offset, std::uint32_t signature) {
    std::int64_t start = 0;
    const std::vector<std::uint8_t> buf = EndWindow(*Stream, start, rec, offset, ArchiveComment);
    const auto window = static_cast<std::int64_t>(buf.size());
    // Backwards from the end: a local or central header signature met before a record means that
    // every record further back lies inside the entries or the directory.
    for (std::int64_t k = window - 4; k >= 0; --k) {
        const std::uint32_t sig = GetU32(&buf[static_cast<std::size_t>(k)]);
        if (sig == 0x02014B50u || sig == 0x04034B50u || sig == 0x03025C61u || sig == 0x05045C61u) return false;
        if (sig != signature || window - k < 22) continue;
        TZAEndRecord found;
        found.Load(&buf[static_cast<std::size_t>(k)]);
        if ((found.DiskNumber != 0 && found.DiskNumber != 0xFFFF) || (found.StartDiskNumber != 0 && found.StartDiskNumber != 0xFFFF))
            continue;
        rec = found;
        offset = start + k;
        const std::int64_t comment = std::min<std::int64_t>(found.CommentLength, window - k - 22);
        ArchiveComment.assign(reinterpret_cast<const char*>(&buf[static_cast<std::size_t>(k + 22)]), static_cast<std::size_t>(comment));
        return true;
    }
    return false;
}

bool TZADirManager::LocateEndRecord() {
    std::int64_t offset;
    const std::uint32_t signature = Component->ZipFormat() ? 0x06054B50u : 0x06054141u;
    const bool found = FindEndRecord(EndRecord, offset, signature) || FindLooseEndRecord(EndRecord, offset, signature);
    return found || Component->TolerantOpen;
}

std::int32_t TZADirManager::Zip64ExtraSize(std::int32_t index) const {
    const TDirItem& it = Directory.ItemPtr(index);
    std::int32_t n = 0;
    if (it.UncompressedSize == kPlaceholder32) n += 8;
    if (it.CompressedSize == kPlaceholder32) n += 8;
    if (it.LocalHeaderOffset == kPlaceholder32) n += 8;
    if (it.DiskNumberStart == kPlaceholder16) n += 4;
    return n > 0 ? n + 4 : 0;
}

std::int32_t TZADirManager::CentralExtraLength(std::int32_t index) const {
    std::int32_t n = Zip64ExtraSize(index);
    for (const auto& e : Directory.ItemPtr(index).Extras)
        if (e.Id != 1) n += 4 + e.Size;
    return n;
}

void TZADirManager::ShiftOffsetsByStub() {
    for (std::int32_t i = 0; i < Directory.Count(); ++i) {
        TDirItem& it = Directory.ItemPtr(i);
        if (!it.IsFolder()) it.LocalHeaderOffset = static_cast<std::uint32_t>(it.LocalHeaderOffset + StubSize);
    }
}

std::int64_t TZADirManager::DirectoryOffset() const {
    if (EndRecord.DirectoryOffset == kPlaceholder32) return static_cast<std::int64_t>(Zip64EndRecord.DirectoryOffset);
    return EndRecord.DirectoryOffset;
}

void TZADirManager::WriteCentralDirectory(int /*mode*/, TZAStream* stream) {
    if (stream) Stream = stream;
    TZABaseArchiver& c = *Component;
    const std::int64_t start = Stream->Size();
    Stream->SetSize(start);
    Stream->Seek(start);
    const std::uint32_t vn = c.SpanningMode() == smNone ? 0u : static_cast<std::uint32_t>(std::max(c.CurrentVolume().VolumeNumber, 0));
    EndRecord.StartDiskNumber = vn > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(vn);

    // The whole directory is built in memory and written with one call.
    std::vector<std::uint8_t> buf;
    const std::int32_t count = Directory.Count();
    for (std::int32_t i = 0; i < count; ++i) {
        TDirItem& it = Directory.ItemPtr(i);
        const std::int32_t extraLength = CentralExtraLength(i);
        const bool raw = !it.Modified && !it.RawName.empty();
        TZANameBytes name;
        if (raw) name.Bytes = it.RawName;
        else name = NameToHeaderBytes(it.StoredName, c.Options.OEMFileNames);
        if (name.Bytes.size() > 0xFFFF || extraLength > 0xFFFF)
            throw EZAException::CreateCodeFmt(61, &c, {BackslashName(it.StoredName)});
        it.ExtraLength = static_cast<std::uint16_t>(extraLength);
        if (!raw) it.Flags = static_cast<std::uint16_t>(name.Utf8 ? (it.Flags | 0x800) : (it.Flags & ~0x800));
        it.NameLength = static_cast<std::uint16_t>(name.Bytes.size());
        const std::size_t at = buf.size();
        buf.resize(at + 46);
        std::uint8_t* h = &buf[at];
        PutU32(h, it.Signature);
        PutU16(h + 4, it.VersionMadeBy);
        PutU16(h + 6, it.VersionNeeded);
        PutU16(h + 8, it.Flags);
        PutU16(h + 10, it.Method);
        PutU16(h + 12, it.ModTime);
        PutU16(h + 14, it.ModDate);
        PutU32(h + 16, it.Crc32);
        PutU32(h + 20, it.CompressedSize);
        PutU32(h + 24, it.UncompressedSize);
        PutU16(h + 28, it.NameLength);
        PutU16(h + 30, it.ExtraLength);
        PutU16(h + 32, it.CommentLength);
        PutU16(h + 34, it.DiskNumberStart);
        PutU16(h + 36, it.InternalAttributes);
        PutU32(h + 38, it.ExternalAttributes);
        PutU32(h + 42, it.LocalHeaderOffset);
        buf.insert(buf.end(), name.Bytes.begin(), name.Bytes.end());
        const std::int32_t z64 = Zip64ExtraSize(i);
        if (z64 > 0) {
            AppendU16(buf, 1);
            AppendU16(buf, static_cast<std::uint16_t>(z64 - 4));
            if (it.UncompressedSize == kPlaceholder32) AppendU64(buf, static_cast<std::uint64_t>(it.UncompressedSize64));
            if (it.CompressedSize == kPlaceholder32) AppendU64(buf, static_cast<std::uint64_t>(it.CompressedSize64));
            if (it.LocalHeaderOffset == kPlaceholder32) AppendU64(buf, static_cast<std::uint64_t>(it.LocalHeaderOffset64));
            if (it.DiskNumberStart == kPlaceholder16) AppendU32(buf, it.DiskNumberStart32);
        }
        for (const auto& e : it.Extras) {
            if (e.Id == 1) continue;
            AppendU16(buf, e.Id);
            AppendU16(buf, e.Size);
            buf.insert(buf.end(), e.Data.begin(), e.Data.begin() + std::min<std::size_t>(e.Size, e.Data.size()));
        }
        const std::size_t commentBytes = std::min<std::size_t>(it.CommentLength, it.Comment.size());
        buf.insert(buf.end(), it.Comment.begin(), it.Comment.begin() + static_cast<std::ptrdiff_t>(commentBytes));
        buf.resize(buf.size() + (it.CommentLength - commentBytes), 0);
    }
    if (!buf.empty()) c.WriteChecked(buf.data(), static_cast<std::int64_t>(buf.size()), 0, *Stream);

    const std::int64_t trailerPos = start + static_cast<std::int64_t>(buf.size());
    const std::int64_t dirSize = trailerPos - start;
    if (ArchiveComment.size() > 0xFFFF) ArchiveComment.resize(0xFFFF);
    EndRecord.DiskNumber = EndRecord.StartDiskNumber;
    EndRecord.EntriesOnDisk = EndRecord.TotalEntries = count > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(count);
    EndRecord.DirectorySize = dirSize >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(dirSize);
    EndRecord.DirectoryOffset = start >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(start);
    EndRecord.CommentLength = static_cast<std::uint16_t>(ArchiveComment.size());

    std::vector<std::uint8_t> tail;
    if (trailerPos >= 0xFFFFFFFFll || count >= 0xFFFF) {
        Zip64EndRecord = TZAZip64EndRecord();
        Zip64EndRecord.DiskNumber = Zip64EndRecord.StartDiskNumber = vn;
        Zip64EndRecord.EntriesOnDisk = Zip64EndRecord.TotalEntries = static_cast<std::uint64_t>(count);
        Zip64EndRecord.DirectorySize = static_cast<std::uint64_t>(dirSize);
        Zip64EndRecord.DirectoryOffset = static_cast<std::uint64_t>(start);
        Zip64Locator = TZAZip64Locator();
        Zip64Locator.EndRecordDisk = vn;
        Zip64Locator.EndRecordOffset = static_cast<std::uint64_t>(trailerPos);
        Zip64Locator.TotalDisks = vn + 1;
        tail.resize(56 + 20);
        Zip64EndRecord.Store(tail.data());
        Zip64Locator.Store(tail.data() + 56);
        HasZip64 = true;
    } else {
        HasZip64 = false;
    }
    const std::size_t at = tail.size();
    tail.resize(at + 22);
    EndRecord.Store(tail.data() + at);
    tail.insert(tail.end(), ArchiveComment.begin(), ArchiveComment.end());
    Stream->WriteAll(tail.data(), static_cast<std::int64_t>(tail.size()));
}

}  // namespace za
