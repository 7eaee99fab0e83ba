// Directory items, the directory array with its name index, and the directory manager with the
// archive's end records.
#pragma once

#include "ZACrypt.h"
#include "ZANames.h"
#include "ZAStream.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace za {

class TZABaseArchiver;

enum TZAProcessOperation : std::uint8_t {
    poAdd = 0, poMove = 1, poDelete = 2, poUpdate = 3, poExtract = 4, poTest = 5,
    poRename = 6, poChangeAttr = 7, poChangeComment = 8, poMakeSFX = 9, poMerge = 10
};
enum TZACryptoAlgorithm : std::uint8_t { caPkzipClassic = 0, caAES_128 = 1, caAES_192 = 2, caAES_256 = 3 };

// The bytes of an extra field. The fields most archives carry (times, owners) are short enough
// to be held inside the item's own storage, so that reading or copying a directory does not
// allocate for each of them.
using TZAExtraBytes = std::basic_string<std::uint8_t>;

struct TDirItemExtra {
    std::uint16_t Id = 0;
    std::uint16_t Size = 0;
    TZAExtraBytes Data;
};

// The folder a search took its files from, held open from the search until the entries are
// written: its files are reached again relative to this descriptor, never through a link on the
// way, so neither a path longer than the system takes nor a folder swapped meanwhile matters.
struct TZASourceFolder {
    std::string Real;  // its canonical path (a link found in it is read only when it leads inside)
    std::string Path;  // the path the search named it by, ending in "/": the start of SourceFileName
    int Fd = -1;       // the folder, read-only
    TZASourceFolder() = default;
    TZASourceFolder(const TZASourceFolder&) = delete;
    TZASourceFolder& operator=(const TZASourceFolder&) = delete;
    ~TZASourceFolder();
};

// Opens the folder `relative` ("/"-separated, no "/" at either end; empty for the folder itself)
// below the folder held by `at` as an O_PATH descriptor, following no link on the way and never
// leaving that folder, at any depth. -1 with errno set when it cannot be reached so.
int ZAOpenFolderBeneath(int at, std::string_view relative);

// Where the data of an entry that a transaction adds or replaces come from. Items read from an
// archive have none, so that a large directory does not carry these fields for every entry.
struct TDirItemSource {
    TZASecret Password;
    std::shared_ptr<TZAStream> Stream;
    bool OwnsStream = false;
    std::int64_t StreamStart = 0;
    std::int64_t StreamSize = -1;  // bytes of Stream from StreamStart; -1 = to its end
    std::string SourceFileName;  // native path; empty for stream entries
    // The folder the search took the source from; its data are read only from a file that lies
    // inside it.
    std::shared_ptr<const TZASourceFolder> SourceFolder;
    // The folder the search listed the source in (device, inode): the source is read from that
    // folder only.
    std::uint64_t SourceParentDev = 0, SourceParentIno = 0;
    // The name of the entry a replacement stands for.
    std::string OldName;
};

// The source of an item, held by value: copied with the item, absent until it is written.
class TDirItemSourceBox {
public:
    TDirItemSourceBox() = default;
    TDirItemSourceBox(const TDirItemSourceBox& o) : p_(o.p_ ? std::make_unique<TDirItemSource>(*o.p_) : nullptr) {}
    TDirItemSourceBox(TDirItemSourceBox&&) noexcept = default;
    TDirItemSourceBox& operator=(const TDirItemSourceBox& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<TDirItemSource>(*o.p_) : nullptr;
        return *this;
    }
    TDirItemSourceBox& operator=(TDirItemSourceBox&&) noexcept = default;
    const TDirItemSource& Get() const {
        static const TDirItemSource none;
        return p_ ? *p_ : none;
    }
    TDirItemSource& Edit() {
        if (!p_) p_ = std::make_unique<TDirItemSource>();
        return *p_;
    }

private:
    std::unique_ptr<TDirItemSource> p_;
};

inline constexpr std::uint32_t kPlaceholder32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kPlaceholder16 = 0xFFFF;

// One directory entry: the central header's 46 bytes as fields, then the working state.
struct TDirItem {
    std::uint32_t Signature = 0;
    std::uint16_t VersionMadeBy = 0;
    std::uint16_t VersionNeeded = 0;
    std::uint16_t Flags = 0;
    std::uint16_t Method = 0;
    std::uint16_t ModTime = 0;
    std::uint16_t ModDate = 0;
    std::uint32_t Crc32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t UncompressedSize = 0;
    std::uint16_t NameLength = 0;
    std::uint16_t ExtraLength = 0;
    std::uint16_t CommentLength = 0;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalAttributes = 0;
    std::uint32_t ExternalAttributes = 0;
    std::uint32_t LocalHeaderOffset = 0;
    // (The one- and two-byte fields lie together, so that an item takes no padding.)
    std::uint16_t ActualMethod = 0;
    TZACryptoAlgorithm EncryptionMethod = caPkzipClassic;
    bool Zip64 = false;
    bool Modified = false;
    // See RawName.
    bool RawIsStoredName = false;
    std::uint8_t Level = 0;
    TZAProcessOperation Operation = poAdd;
    std::uint32_t DiskNumberStart32 = 0;
    std::int64_t UncompressedSize64 = 0;
    std::int64_t CompressedSize64 = 0;
    std::int64_t LocalHeaderOffset64 = 0;
    // The length of the entry's local record as the commit of this component wrote it; -1 for an
    // entry read from an archive, whose record an update checks before it relies on it.
    std::int64_t RecordLength = -1;

    std::string StoredName;   // UTF-8, "/" separated, a folder's name ends in "/"
    // The name bytes as read from an archive; an unchanged entry's central header repeats them
    // (with its flags as read), so that it keeps agreeing with its local header. Bytes equal to
    // StoredName are not kept twice: RawIsStoredName says that they are StoredName's.
    std::string RawName;
    std::string Comment;      // 8-bit
    std::vector<TDirItemExtra> Extras;
    TDirItemSourceBox NewSource;

    const TDirItemSource& Source() const { return NewSource.Get(); }
    TDirItemSource& EditSource() { return NewSource.Edit(); }
    std::int64_t UncompressedSizeValue() const { return UncompressedSize == kPlaceholder32 ? UncompressedSize64 : UncompressedSize; }
    std::int64_t CompressedSizeValue() const { return CompressedSize == kPlaceholder32 ? CompressedSize64 : CompressedSize; }
    std::int64_t LocalHeaderOffsetValue() const { return LocalHeaderOffset == kPlaceholder32 ? LocalHeaderOffset64 : LocalHeaderOffset; }
    bool IsFolder() const { return (ExternalAttributes & 0x10) != 0; }
    // The name bytes read from an archive; empty for an item that was not read from one.
    const std::string& RawNameBytes() const { return RawIsStoredName ? StoredName : RawName; }
    // The name bytes read are kept once when they are the stored name.
    void ShareRawName() {
        if (!RawIsStoredName && !RawName.empty() && RawName == StoredName) {
            std::string().swap(RawName);
            RawIsStoredName = true;
        }
    }
};

// A changed entry that is written anew; after a rename or a new comment or attributes, its old
// local record is copied as it is.
inline bool IsWrittenAnew(const TDirItem& item) {
    return item.Modified && item.Operation != poRename && item.Operation != poChangeComment && item.Operation != poChangeAttr;
}

// Storage of large arrays of items: blocks of several megabytes are mapped in huge pages where
// the system offers them, as a directory of many entries otherwise spends much of its reading
// and copying on faulting in its pages one by one.
void* ZALargeAllocate(std::size_t bytes);
void ZALargeFree(void* p, std::size_t bytes) noexcept;

template <class T>
struct TZALargeAllocator {
    using value_type = T;
    TZALargeAllocator() = default;
    template <class U>
    TZALargeAllocator(const TZALargeAllocator<U>&) noexcept {}  // NOLINT: rebinding
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(ZALargeAllocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { ZALargeFree(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const TZALargeAllocator<U>&) const noexcept { return true; }
};

// The items of one archive in archive order, with a case-insensitive index of their stored names.
// The index keeps no copy of a name: per item the hash of its lower-cased name and a link in
// the hash chains, the names themselves being the items' own.
// Item references (ItemPtr) stay valid until the next SetCount growth, Delete, Clear or Assign.
class TZADirArray {
public:
    TZADirArray() = default;
    std::int32_t Count() const { return count_; }
    std::int32_t Capacity() const { return static_cast<std::int32_t>(items_.capacity()); }
    void SetCount(std::int32_t newCount);
    // Room for capacity items, reserved and not written, so that many items can be appended
    // without moving the ones before them.
    void Reserve(std::int32_t capacity);
    TDirItem GetItem(std::int32_t index) const;
    TDirItem& ItemPtr(std::int32_t index);
    const TDirItem& ItemPtr(std::int32_t index) const;
    void SetItem(std::int32_t index, const TDirItem& item);
    void Delete(std::int32_t index);
    // The item of that name: one whose name is spelt exactly so when there is one (among equal
    // names the one added last), else one whose name differs only in letter case.
    bool FindByName(const std::string& name, std::int32_t& index);
    void SetStoredName(std::int32_t index, const std::string& name);
    void Clear();
    void Assign(const TZADirArray& source);
    // Consistency of the name index: one key per item, key i the lower-cased name of item i.
    bool IndexConsistent() const;
    std::int32_t KeyCount() const { return static_cast<std::int32_t>(keys_.size()); }
    // The old entry an item stands for: the index it had when NumberOrigins last ran, kept
    // through deletions of other items and through the replacement of the item itself; -1 for an
    // item added since.
    std::int32_t Origin(std::int32_t index) const;
    void NumberOrigins();

private:
    // Key i belongs to item i: set in place, or appended for the item appended last.
    void SetKey(std::int32_t index, std::uint32_t key, std::int32_t code);
    void Link(std::int32_t index);
    void BuildIndex();
    std::vector<TDirItem, TZALargeAllocator<TDirItem>> items_;
    std::vector<std::int32_t> origins_;
    std::vector<std::uint32_t> keys_;   // hash of the lower-cased name of item i
    // Chains of equal hashes, newest key first: head per bucket, next per item; -1 ends a chain.
    std::vector<std::int32_t> buckets_;
    std::vector<std::int32_t> next_;
    bool indexValid_ = false;
    std::int32_t count_ = 0;
};

struct TZAEndRecord {
    std::uint32_t Signature = 0x06054B50;
    std::uint16_t DiskNumber = 0;
    std::uint16_t StartDiskNumber = 0;
    std::uint16_t EntriesOnDisk = 0;
    std::uint16_t TotalEntries = 0;
    std::uint32_t DirectorySize = 0;
    std::uint32_t DirectoryOffset = 0;
    std::uint16_t CommentLength = 0;
    void Store(std::uint8_t* p) const;
    void Load(const std::uint8_t* p);
};

struct TZAZip64EndRecord {
    std::uint32_t Signature = 0x06064B50;
    std::uint64_t RecordSize = 44;
    std::uint16_t VersionMadeBy = 45;
    std::uint16_t VersionNeeded = 45;
    std::uint32_t DiskNumber = 0;
    std::uint32_t StartDiskNumber = 0;
    std::uint64_t EntriesOnDisk = 0;
    std::uint64_t TotalEntries = 0;
    std::uint64_t DirectorySize = 0;
    std::uint64_t DirectoryOffset = 0;
    void Store(std::uint8_t* p) const;
};

struct TZAZip64Locator {
    std::uint32_t Signature = 0x07064B50;
    std::uint32_t EndRecordDisk = 0;
    std::uint64_t EndRecordOffset = 0;
    std::uint32_t TotalDisks = 1;
    void Store(std::uint8_t* p) const;
};

// The directory, its rollback copy and the trailing records of one open archive.
class TZADirManager {
public:
    TZADirManager(TZAStream* stream, TZABaseArchiver* component, bool createNew);

    TZAStream* Stream = nullptr;
    bool CustomStream = false;
    TZABaseArchiver* Component = nullptr;
    TZADirArray RollbackDirectory;
    TZADirArray Directory;
    std::string ArchiveComment;
    TZAZip64Locator Zip64Locator;
    TZAZip64EndRecord Zip64EndRecord;
    TZAEndRecord EndRecord;
    std::int64_t StubSize = 0;
    bool HasZip64 = false;

    void ResetEndRecord();
    void CopySfxStub();
    bool FindEndRecord(TZAEndRecord& rec, std::int64_t& offset, std::uint32_t signature);
    // The end record of a single-file archive whose comment length does not match the bytes after
    // it (bytes appended, or the field damaged): in the last 65,600 bytes, the record nearest the
    // end whose disk numbers are 0 (or 0xFFFF) and after which no local or central header
    // signature lies. The comment is what the length field counts, as far as it is there.
    // Whether its directory reads is for the reader to check.
    bool FindLooseEndRecord(TZAEndRecord& rec, std::int64_t& offset, std::uint32_t signature);
    bool LocateEndRecord();
    // Mode 1: after the data at the end of the stream (the only mode this engine uses).
    void WriteCentralDirectory(int mode, TZAStream* stream);
    std::int32_t Zip64ExtraSize(std::int32_t index) const;
    std::int32_t CentralExtraLength(std::int32_t index) const;
    void ShiftOffsetsByStub();
    // Where the entries end: the central directory's offset as the end records hold it.
    std::int64_t DirectoryOffset() const;

    // The trailing records as a whole, saved and put back with a rollback copy of the file.
    struct TTrailer {
        TZAEndRecord End;
        TZAZip64EndRecord Zip64End;
        TZAZip64Locator Locator;
        bool HasZip64 = false;
        std::string Comment;
    };
    TTrailer SaveTrailer() const { return {EndRecord, Zip64EndRecord, Zip64Locator, HasZip64, ArchiveComment}; }
    void RestoreTrailer(const TTrailer& t) {
        EndRecord = t.End; Zip64EndRecord = t.Zip64End; Zip64Locator = t.Locator; HasZip64 = t.HasZip64; ArchiveComment = t.Comment;
    }
};

// Little-endian stores into a byte buffer.
inline void PutU16(std::uint8_t* p, std::uint16_t v) { p[0] = static_cast<std::uint8_t>(v); p[1] = static_cast<std::uint8_t>(v >> 8); }
inline void PutU32(std::uint8_t* p, std::uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i)); }
inline void PutU64(std::uint8_t* p, std::uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i)); }
inline std::uint16_t GetU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t GetU32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24); }
inline void AppendU16(std::vector<std::uint8_t>& v, std::uint16_t x) { v.push_back(static_cast<std::uint8_t>(x)); v.push_back(static_cast<std::uint8_t>(x >> 8)); }
inline void AppendU32(std::vector<std::uint8_t>& v, std::uint32_t x) { for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i))); }
inline void AppendU64(std::vector<std::uint8_t>& v, std::uint64_t x) { for (int i = 0; i < 8; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i))); }

}  // namespace za
