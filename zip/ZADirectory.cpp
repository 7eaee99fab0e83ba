/*
 * Keeps the archive's central directory in memory and writes it to the archive stream. TZADirArray
 * stores the items with two parallel vectors, an origin per item and a name key per item, plus
 * hash chains over the keys; the chains are rebuilt lazily whenever a change cannot update them in
 * place. FindByName reads the chains, while SetItem and SetStoredName keep the keys current.
 * TZADirManager binds a directory to a stream and an archiver: it can place an SFX stub first,
 * finds the end record by scanning the stream's tail, and WriteCentralDirectory appends every
 * header, the Zip64 records when limits are reached, and the end record.
 */
#include "ZADirectory.h"

#include "ZipArchiver.h"
#include "ZAStrFunc.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <exception>
#include <limits>
#include <thread>
#include <type_traits>

namespace za {

// The array moves its items when it grows: a move that may throw would make it copy every name.
static_assert(std::is_nothrow_move_constructible_v<TDirItem>);

// ---- Large blocks ------------------------------------------------------------------------------

namespace {
// Blocks of 4 MiB or more are mapped; smaller ones come from operator new.
constexpr std::size_t kLargeBlock = 4u << 20;
constexpr std::size_t kHugePage = 2u << 20;
// Rounds up to a multiple of 2 MiB: 5 MiB becomes 6 MiB, and 4 MiB stays 4 MiB.
std::size_t HugeRounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

// A block must be released through ZALargeFree with the same byte count, because the size alone
// chooses between operator delete and munmap.
void* ZALargeAllocate(std::size_t bytes) {
    if (bytes < kLargeBlock) return ::operator new(bytes);
    const std::size_t used = HugeRounded(bytes);
    // Keeps used + kHugePage from wrapping for a request near the size limit.
    if (used > std::numeric_limits<std::size_t>::max() - kHugePage) throw std::bad_alloc();
    // Mapped with a huge page's room to spare, then cut to start and end on huge-page bounds.
    const std::size_t length = used + kHugePage;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    // mmap returns page-aligned memory, so the head is under 2 MiB and the tail is 2 MiB minus the
    // head: a mapping 4 KiB past a bound loses 2 MiB minus 4 KiB in front and 4 KiB behind.
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
    const std::size_t head = aligned - start;
    if (head > 0) ::munmap(mapped, head);
    if (length - head - used > 0) ::munmap(reinterpret_cast<void*>(aligned + used), length - head - used);
    ::madvise(reinterpret_cast<void*>(aligned), used, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

// A large block is unmapped at its rounded size, which is exactly the range ZALargeAllocate kept.
void ZALargeFree(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kLargeBlock) ::operator delete(p);
    else ::munmap(p, HugeRounded(bytes));
}

// ---- TZADirArray ------------------------------------------------------------------------------

namespace {

bool IsAscii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// FNV-1a over the bytes of LowerCaseName(name). A well-formed UTF-8 name is lower-cased on the
// fly, character by character, as LowerCaseName does it; any other goes through LowerCaseName.
std::uint32_t NameKey(std::string_view name) {
    // Names that SameLowerCase treats as equal must hash alike, or FindByName would miss a
    // case-insensitive match; the fast path must therefore produce the very bytes LowerCaseName
    // would.
    std::uint32_t h = 2166136261u;
    auto add = [&h](unsigned char c) {
        h ^= c;
        h *= 16777619u;
    };
    const std::size_t n = name.size();
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            add(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++i;
            continue;
        }
        std::size_t length;
        char32_t cp, least;
        // Sets the sequence length, the lead byte's payload and the smallest code point that
        // length may encode; a stray continuation byte or an invalid lead byte ends the fast path.
        if ((c & 0xE0) == 0xC0) length = 2, cp = c & 0x1F, least = 0x80;
        else if ((c & 0xF0) == 0xE0) length = 3, cp = c & 0x0F, least = 0x800;
        else if ((c & 0xF8) == 0xF0) length = 4, cp = c & 0x07, least = 0x10000;
        else break;
        if (n - i < length) break;
        bool formed = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(name[i + k]);
            if ((b & 0xC0) != 0x80) formed = false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, values above U+10FFFF and surrogates are left to LowerCaseName, as is a
        // sequence truncated by the end of the name.
        if (!formed || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        // Only BMP characters go through ZALowerChar; four-byte characters are hashed unchanged.
        // The result is re-encoded so the hash sees UTF-8 bytes.
        if (cp < 0x10000) cp = ZALowerChar(static_cast<char16_t>(cp));
        if (cp < 0x80) {
            add(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            add(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            add(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            add(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            add(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            add(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            add(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            add(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            add(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            add(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
        i += length;
    }
    // After an early stop, hashing restarts over the whole lowered name rather than continuing
    // from the stopping point.
    if (i == n) return h;
    h = 2166136261u;
    for (const char c : LowerCaseName(name)) add(static_cast<unsigned char>(c));
    return h;
}

bool SameLowerCase(std::string_view a, std::string_view b) {
    // When both names are ASCII, they compare byte by byte with only A to Z folded; otherwise both
    // are lowered in full.
    if (IsAscii(a) && IsAscii(b)) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
            const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
            if (x != y) return false;
        }
        return true;
    }
    return LowerCaseName(a) == LowerCaseName(b);
}

}  // namespace

void TZADirArray::SetCount(std::int32_t newCount) {
    // A negative count throws code 1, and zero releases the storage of items and origins.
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
    // Slots that become items start empty; keys of items that go, go with them.
    items_.resize(static_cast<std::size_t>(newCount));
    origins_.resize(static_cast<std::size_t>(newCount), -1);
    if (keys_.size() > static_cast<std::size_t>(newCount)) {
        keys_.resize(static_cast<std::size_t>(newCount));
        indexValid_ = false;
    }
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

// Changing StoredName through this reference leaves the item's key as it was; SetStoredName
// changes key and name together.
TDirItem& TZADirArray::ItemPtr(std::int32_t index) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    return items_[static_cast<std::size_t>(index)];
}

const TDirItem& TZADirArray::ItemPtr(std::int32_t index) const {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    return items_[static_cast<std::size_t>(index)];
}

// A key at an existing index is replaced, and a key at the next index is appended and linked while
// the chains are valid. Any higher index throws the given code, so with three keys a key for index
// 5 throws.
void TZADirArray::SetKey(std::int32_t index, std::uint32_t key, std::int32_t code) {
    const auto at = static_cast<std::size_t>(index);
    if (at < keys_.size()) {
        if (keys_[at] == key) return;
        keys_[at] = key;
        // The old key's place in its chain is not known cheaply: the index is made anew.
        indexValid_ = false;
    } else if (at == keys_.size()) {
        keys_.push_back(key);
        if (indexValid_) Link(index);
    } else {
        throw EZAException::CreateCode(code);
    }
}

void TZADirArray::Link(std::int32_t index) {
    // A chain table kept at least as large as the number of keys.
    if (keys_.size() > buckets_.size()) {
        indexValid_ = false;
        return;
    }
    const auto at = static_cast<std::size_t>(index);
    if (next_.size() <= at) next_.resize(std::max(at + 1, 2 * next_.size()), -1);
    // Pushes onto the chain's head, so a newer index is met before older ones.
    std::int32_t& head = buckets_[keys_[at] % buckets_.size()];
    next_[at] = head;
    head = index;
}

void TZADirArray::BuildIndex() {
    const std::size_t n = keys_.size();
    // At least 1024 buckets and two per key, so Link can keep adding keys until their number
    // passes the bucket count.
    buckets_.assign(std::max<std::size_t>(2 * n, 1024), -1);
    next_.assign(std::max<std::size_t>(n, 16), -1);
    // In index order: among equal keys the item of the highest index comes first.
    indexValid_ = true;
    for (std::size_t i = 0; i < n; ++i) Link(static_cast<std::int32_t>(i));
}

void TZADirArray::SetItem(std::int32_t index, const TDirItem& item) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(1);
    // The key is set first, so a throw with code 58 leaves the item untouched, even for an index
    // inside the count.
    SetKey(index, NameKey(item.StoredName), 58);
    items_[static_cast<std::size_t>(index)] = item;
}

void TZADirArray::Delete(std::int32_t index) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(4);
    // Items and origins shift down one place, and erasing the key invalidates the chains. A bad
    // index throws code 4.
    std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
    std::move(origins_.begin() + index + 1, origins_.begin() + count_, origins_.begin() + index);
    items_[static_cast<std::size_t>(count_ - 1)] = TDirItem();
    if (static_cast<std::size_t>(index) < keys_.size()) {
        keys_.erase(keys_.begin() + index);
        indexValid_ = false;
    }
    SetCount(count_ - 1);
}

// An exact match returns at once; otherwise the first case-insensitive match in chain order, the
// highest index, wins. Example: with 'a.txt' at 2 and 'A.TXT' at 5, 'a.TXT' finds 5, while 'a.txt'
// passes 5 and returns 2. With no match, the result is false and the index is -1.
bool TZADirArray::FindByName(const std::string& name, std::int32_t& index) {
    index = -1;
    if (keys_.empty()) return false;
    if (!indexValid_) BuildIndex();
    const std::uint32_t key = NameKey(name);
    for (std::int32_t i = buckets_[key % buckets_.size()]; i >= 0; i = next_[static_cast<std::size_t>(i)]) {
        // Skips names that share the bucket or collide on the key, and chain entries at or beyond
        // the count.
        if (keys_[static_cast<std::size_t>(i)] != key || i >= count_) continue;
        const std::string& stored = items_[static_cast<std::size_t>(i)].StoredName;
        if (stored == name) {
            index = i;
            return true;
        }
        if (index < 0 && SameLowerCase(stored, name)) index = i;
    }
    return index >= 0;
}

std::int32_t TZADirArray::Origin(std::int32_t index) const {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    return origins_[static_cast<std::size_t>(index)];
}

// Gives each item its current position; Delete moves origins with their items, so an origin keeps
// naming the item's position at the time this ran.
void TZADirArray::NumberOrigins() {
    for (std::int32_t i = 0; i < count_; ++i) origins_[static_cast<std::size_t>(i)] = i;
}

void TZADirArray::SetStoredName(std::int32_t index, const std::string& name) {
    if (index < 0 || index >= count_) throw EZAException::CreateCode(3);
    // Throws code 59 when the index is beyond the next key slot, before the name changes.
    SetKey(index, NameKey(name), 59);
    TDirItem& it = items_[static_cast<std::size_t>(index)];
    // Name bytes read that were the stored name stay what they were.
    if (it.RawIsStoredName && it.StoredName != name) {
        it.RawName = it.StoredName;
        it.RawIsStoredName = false;
    }
    it.StoredName = name;
}

void TZADirArray::Clear() {
    items_.clear();
    origins_.clear();
    keys_.clear();
    indexValid_ = false;
    count_ = 0;
}

void TZADirArray::Assign(const TZADirArray& source) {
    if (&source == this) return;
    const auto n = static_cast<std::size_t>(source.count_);
    items_.clear();
    items_.reserve(n);
    // Copying an item mostly allocates its strings: a large directory is copied by several
    // threads at once (the allocator serves each from its own arena).
    const std::size_t threads = n < 16384 ? 1 : std::min<std::size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
    if (threads == 1) {
        items_.insert(items_.end(), source.items_.begin(), source.items_.begin() + static_cast<std::ptrdiff_t>(n));
    } else try {
        // Items are default-built first so that each thread assigns into its own disjoint range
        // without resizing the vector.
        items_.resize(n);
        std::vector<std::exception_ptr> failures(threads);
        {
            std::vector<std::jthread> workers;
            const std::size_t step = (n + threads - 1) / threads;
            for (std::size_t t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    try {
                        for (std::size_t i = t * step; i < std::min(n, (t + 1) * step); ++i) items_[i] = source.items_[i];
                    } catch (...) {
                        failures[t] = std::current_exception();
                    }
                });
        }
        // The first failure is rethrown, and the handler below clears the array, so a failed copy
        // leaves it empty.
        for (const auto& failure : failures)
            if (failure) std::rethrow_exception(failure);
    } catch (...) {
        Clear();
        throw;
    }
    origins_.assign(source.origins_.begin(), source.origins_.begin() + static_cast<std::ptrdiff_t>(n));
    // Every item of the copy has its key.
    keys_.assign(source.keys_.begin(), source.keys_.begin() + static_cast<std::ptrdiff_t>(std::min(n, source.keys_.size())));
    // Missing keys are computed from the copied names, which is why the items are copied before
    // the keys.
    for (std::size_t i = keys_.size(); i < n; ++i) keys_.push_back(NameKey(items_[i].StoredName));
    count_ = source.count_;
    // The chains are not copied; the next FindByName builds them.
    indexValid_ = false;
}

bool TZADirArray::IndexConsistent() const {
    // False when an item lacks a key or holds one that differs from its current name's key, as
    // after a rename through ItemPtr.
    if (keys_.size() != static_cast<std::size_t>(count_)) return false;
    for (std::int32_t i = 0; i < count_; ++i)
        if (keys_[static_cast<std::size_t>(i)] != NameKey(items_[static_cast<std::size_t>(i)].StoredName)) return false;
    return true;
}

// ---- Records ----------------------------------------------------------------------------------

void TZAEndRecord::Store(std::uint8_t* p) const {
    // Writes the fixed 22-byte record; the caller writes the comment that follows it.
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
    // Reads the same layout as Store; 22 bytes must be readable at p.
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
    // Writes the 56-byte Zip64 end record.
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
    // Writes the 20-byte locator that points at the Zip64 end record.
    PutU32(p, Signature);
    PutU32(p + 4, EndRecordDisk);
    PutU64(p + 8, EndRecordOffset);
    PutU32(p + 16, TotalDisks);
}

// ---- TZADirManager ----------------------------------------------------------------------------

TZADirManager::TZADirManager(TZAStream* stream, TZABaseArchiver* component, bool createNew)
    : Stream(stream), Component(component) {
    // A stream other than the archiver's own counts as custom; with no component, the value is
    // false.
    CustomStream = component && stream != component->ArchiveStream();
    ResetEndRecord();
    // A new archive starts at the first volume and begins with the SFX stub when one is set.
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

// Throws code 47 when spanning is on and the first volume's limit, where -1 means none, is below
// the stub's size. The stream is truncated and the stub is copied in 1 MiB reads; StubSize is
// later added to the offsets by ShiftOffsetsByStub.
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
    // Example: a 1,000-byte stream is read whole from 0, and a 1,000,000-byte stream from 934,400.
    const std::int64_t window = std::min<std::int64_t>(size, 65600);
    start = size - window;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::max<std::int64_t>(window, 0)));
    stream.Seek(start);
    // A short read or an empty stream yields an empty buffer, which callers treat as finding no
    // record.
    if (window <= 0 || stream.ReadFull(buf.data(), window) != window) buf.clear();
    return buf;
}

}  // namespace

// Scans backwards so the last occurrence wins, accepting only a record whose comment length
// exactly fills the bytes to the end of the stream. Example: in a 10,000-byte stream, a signature
// at 9,970 needs a comment length of 8.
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
        // A match closer than 22 bytes to the end cannot hold a whole record.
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

// The comment is clipped to the bytes present: a record claiming 100 comment bytes with only 40
// remaining yields 40. Both disk fields must be 0 or 0xFFFF.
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
    // With TolerantOpen the result is true even when neither search found a record; EndRecord then
    // holds EndWindow's empty record with signature 0.
    const bool found = FindEndRecord(EndRecord, offset, signature) || FindLooseEndRecord(EndRecord, offset, signature);
    return found || Component->TolerantOpen;
}

// Counts 8 bytes per 32-bit placeholder field, 4 for the disk, and 4 for the ID and size header:
// both sizes as placeholders give 20, and none gives 0. WriteCentralDirectory writes these same
// fields in this order.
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
    // ID 1 is skipped because the Zip64 extra is rebuilt from the item's fields rather than
    // copied.
    std::int32_t n = Zip64ExtraSize(index);
    for (const auto& e : Directory.ItemPtr(index).Extras)
        if (e.Id != 1) n += 4 + e.Size;
    return n;
}

void TZADirManager::ShiftOffsetsByStub() {
    for (std::int32_t i = 0; i < Directory.Count(); ++i) {
        TDirItem& it = Directory.ItemPtr(i);
        // Folders keep their offsets; every other item's 32-bit offset grows by the stub size.
        if (!it.IsFolder()) it.LocalHeaderOffset = static_cast<std::uint32_t>(it.LocalHeaderOffset + StubSize);
    }
}

std::int64_t TZADirManager::DirectoryOffset() const {
    // A placeholder in the end record defers to the Zip64 record's offset.
    if (EndRecord.DirectoryOffset == kPlaceholder32) return static_cast<std::int64_t>(Zip64EndRecord.DirectoryOffset);
    return EndRecord.DirectoryOffset;
}

void TZADirManager::WriteCentralDirectory(int /*mode*/, TZAStream* stream) {
    if (stream) Stream = stream;
    TZABaseArchiver& c = *Component;
    const std::int64_t start = Stream->Size();
    Stream->SetSize(start);
    Stream->Seek(start);
    // Without spanning the disk is 0, a negative volume counts as 0, and numbers above 0xFFFE are
    // stored as 0xFFFF.
    const std::uint32_t vn = c.SpanningMode() == smNone ? 0u : static_cast<std::uint32_t>(std::max(c.CurrentVolume().VolumeNumber, 0));
    EndRecord.StartDiskNumber = vn > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(vn);

    // The directory is built in a buffer of its own and written a megabyte at a time: a large
    // directory does not fault in a buffer of its whole size.
    constexpr std::size_t kPart = 1u << 20;
    std::vector<std::uint8_t> buf;
    // Room for one more header past the flush size: 46 fixed bytes plus up to 0xFFFF each of name,
    // extra and comment.
    buf.reserve(kPart + 3 * 0x10000 + 46);
    std::int64_t directoryBytes = 0;
    const std::int32_t count = Directory.Count();
    TZANameBytes written;
    for (std::int32_t i = 0; i < count; ++i) {
        TDirItem& it = Directory.ItemPtr(i);
        const std::int32_t extraLength = CentralExtraLength(i);
        // An unmodified item with raw name bytes is written with those bytes and its flags kept;
        // any other item is encoded anew, with bit 0x800 matching the UTF-8 result.
        const bool raw = !it.Modified && !it.RawNameBytes().empty();
        if (!raw) written = NameToHeaderBytes(it.StoredName, c.Options.OEMFileNames);
        const std::string& nameBytes = raw ? it.RawNameBytes() : written.Bytes;
        // Code 61 when the name or the extra block is too long for a 16-bit length.
        if (nameBytes.size() > 0xFFFF || extraLength > 0xFFFF)
            throw EZAException::CreateCodeFmt(61, &c, {BackslashName(it.StoredName)});
        it.ExtraLength = static_cast<std::uint16_t>(extraLength);
        if (!raw) it.Flags = static_cast<std::uint16_t>(written.Utf8 ? (it.Flags | 0x800) : (it.Flags & ~0x800));
        it.NameLength = static_cast<std::uint16_t>(nameBytes.size());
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
        buf.insert(buf.end(), nameBytes.begin(), nameBytes.end());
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
        // A comment shorter than CommentLength is padded with zero bytes, so the header's length
        // field stays true.
        buf.resize(buf.size() + (it.CommentLength - commentBytes), 0);
        // Flushes past 1 MiB and after the last item; with no items, nothing is written and the
        // directory size is 0.
        if (buf.size() >= kPart || i + 1 == count) {
            c.WriteChecked(buf.data(), static_cast<std::int64_t>(buf.size()), 0, *Stream);
            directoryBytes += static_cast<std::int64_t>(buf.size());
            buf.clear();
        }
    }

    const std::int64_t trailerPos = start + directoryBytes;
    const std::int64_t dirSize = trailerPos - start;
    if (ArchiveComment.size() > 0xFFFF) ArchiveComment.resize(0xFFFF);
    EndRecord.DiskNumber = EndRecord.StartDiskNumber;
    // Counts above 0xFFFE, and sizes or offsets of 0xFFFFFFFF or more, become placeholders, and
    // the Zip64 record carries the real values.
    EndRecord.EntriesOnDisk = EndRecord.TotalEntries = count > 0xFFFE ? 0xFFFF : static_cast<std::uint16_t>(count);
    EndRecord.DirectorySize = dirSize >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(dirSize);
    EndRecord.DirectoryOffset = start >= 0xFFFFFFFFll ? kPlaceholder32 : static_cast<std::uint32_t>(start);
    EndRecord.CommentLength = static_cast<std::uint16_t>(ArchiveComment.size());

    std::vector<std::uint8_t> tail;
    // Example: 70,000 items put 0xFFFF in the end record and 70,000 in the Zip64 record. The
    // locator points at that record, at trailerPos.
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
    // The end record follows the Zip64 records and precedes the comment, and all of them go out in
    // one write.
    const std::size_t at = tail.size();
    tail.resize(at + 22);
    EndRecord.Store(tail.data() + at);
    tail.insert(tail.end(), ArchiveComment.begin(), ArchiveComment.end());
    Stream->WriteAll(tail.data(), static_cast<std::int64_t>(tail.size()));
}

}  // namespace za
