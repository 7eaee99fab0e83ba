// Name conversion, the hashed name index, path helpers of the POSIX file system and DOS times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace za {

// ---- Name conversion --------------------------------------------------------------------------

// 0: no byte is 0x80 or above; 1: well-formed UTF-8 with such a byte; 2: not well-formed.
int Utf8State(std::string_view bytes);
bool IsUtf8Bytes(std::string_view bytes);
// The full UTF-8 form of a name (names are held as UTF-8 already; this only validates the form).
std::string NameToUtf8(std::string_view name);

struct TZANameBytes {
    std::string Bytes;
    bool Utf8 = false;
};
// The name in the ANSI code page (1250) when it converts back unchanged, else UTF-8.
TZANameBytes NameToArchiveBytes(std::string_view name);
// The bytes written in the headers. With oemNames: the OEM code page (852) when the name
// round-trips through it, else UTF-8 with flag bit 11; without: the ANSI page or UTF-8.
TZANameBytes NameToHeaderBytes(std::string_view name, bool oemNames);
// Bytes of a header to a name: UTF-8 when well-formed, else the ANSI code page.
TZANameBytes ArchiveBytesToName(std::string_view bytes);
// The Unicode Path extra field (ID 0x7075): version 1, the CRC-32 of the header bytes, the UTF-8
// name. Readers outside Windows know neither the OEM code page of a name nor the engine's own
// Unicode field, and some read even a name flagged UTF-8 as OEM bytes when the entry was made on
// a DOS file system, so every name with a byte above 0x7F carries it. Its data is empty for a
// plain ASCII name, which every reader decodes alike.
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
std::vector<std::uint8_t> UnicodePathExtraData(const TZANameBytes& header, std::string_view name);
// A name as the file system holds it, in UTF-8: well-formed UTF-8 stays, any other name is read
// as the OEM code page (names unpacked from old archives), which maps every byte.
std::string DiskNameToUtf8(std::string_view name);

// ---- Hashed string index ----------------------------------------------------------------------

// Chained hash table of string keys with a 32-bit value each; among equal keys the one added last
// is found.
class TZAStringHash {
public:
    explicit TZAStringHash(std::uint32_t size);
    virtual ~TZAStringHash();
    TZAStringHash(const TZAStringHash&) = delete;
    TZAStringHash& operator=(const TZAStringHash&) = delete;

    void AddKey(const std::string& key, std::int32_t value);
    void ClearAll();
    void RemoveKey(const std::string& key);
    std::int32_t ValueOfKey(const std::string& key) const;
    // The value added last among those of key for which accept holds; -1 when none does.
    template <class Accept>
    std::int32_t ValueOfKeyWhere(const std::string& key, Accept accept) const {
        for (THashItem* const* link = FindLink(key); *link; link = &(*link)->Next)
            if ((*link)->Key == key && accept((*link)->Value)) return (*link)->Value;
        return -1;
    }
    virtual std::uint32_t HashOfKey(const std::string& key) const;
    std::uint32_t Size() const { return size_; }

    // The rotate-xor hash over UTF-16 code units: "abc" gives 0x7FB. It spreads numbered names
    // badly, so the table itself uses a stronger hash.
    static std::uint32_t RotateXorHash(std::u16string_view key);

private:
    struct THashItem {
        THashItem* Next;
        std::string Key;
        std::int32_t Value;
    };
    THashItem** FindLink(const std::string& key) const;
    std::vector<THashItem*> buckets_;
    std::uint32_t size_;
};

// A list of strings with a case-insensitive (lower-cased) index of whole strings and of the part
// before the first "=".
class TZAHashedStringList {
public:
    TZAHashedStringList() = default;
    std::int32_t Add(const std::string& s);
    void Clear();
    void Delete(std::int32_t index);
    std::int32_t IndexOf(const std::string& s);
    // The string spelt exactly as s when there is one, else IndexOf.
    std::int32_t IndexOfExact(const std::string& s);
    std::int32_t IndexOfName(const std::string& name);
    void ReplaceString(std::int32_t index, const std::string& s);
    void UpdateStringIndex();
    void UpdateNamePartIndex();
    std::int32_t Count() const { return static_cast<std::int32_t>(strings_.size()); }
    const std::string& operator[](std::int32_t i) const { return strings_[static_cast<std::size_t>(i)]; }
    bool CaseSensitive = false;
    // For tests: bucket count of the string index, 0 when there is none.
    std::uint32_t StringIndexBuckets() const { return stringIndex_ ? stringIndex_->Size() : 0; }

private:
    std::string Key(const std::string& s) const;
    std::vector<std::string> strings_;
    std::unique_ptr<TZAStringHash> stringIndex_, namePartIndex_;
    bool stringIndexValid_ = false, namePartIndexValid_ = false;
};

// ---- Paths (POSIX: "/" separates, a leading "/" makes a path absolute, ":" is ordinary) -------

// "\" read as "/" (names and masks given by callers). Paths on disk are never converted: there
// "\" is an ordinary character of a name.
std::string SlashPath(std::string_view path);
// A mask as callers write it, in "/" form; a single leading "\" means the base folder of the
// search and becomes "./".
std::string MaskPath(std::string_view mask);
// A path on disk made into a stored name: each "\" becomes "_", and each part that is not
// well-formed UTF-8 is read as the OEM code page (DiskNameToUtf8).
std::string DiskPathToStoredName(std::string_view path);
std::string BackslashName(std::string_view name);
bool IsSeparator(char c);
std::string AddTrailingSlash(std::string_view path);
std::string DropTrailingSlash(std::string_view path);
std::string FileNameOf(std::string_view path);
std::string FolderOf(std::string_view path);
std::string ExtensionOf(std::string_view path);
// Lexical full path against the current folder ("." and ".." resolved, links not followed);
// a trailing "/" is kept.
std::string FullPathOf(std::string_view path);
std::string CurrentFolder();
bool FolderExists(const std::string& path);
bool FileIsPresent(const std::string& path);
// Attributes: 0x10 folder, 0x20 file, +0x02 for a dot-name, +0x01 for a file without owner write
// permission; -1 for a missing path or a special file.
std::int32_t ReadFileAttributes(const std::string& path);
bool WriteFileAttributes(const std::string& path, std::int32_t attributes);
bool RemoveFile(const std::string& path);
bool RenameFileTo(const std::string& oldPath, const std::string& newPath);
// Path relative to a base folder (components compared as bytes); ".." steps when it lies outside.
std::string RelativePathOf(std::string_view baseFolder, std::string_view path);

// ---- Dates ------------------------------------------------------------------------------------

// Days since 1899-12-30 in local time, as the component's date-time arguments carry them.
using TDateTime = double;
TDateTime ZANow();
// DOS date (high 16 bits) and time (low 16 bits) of a local date-time; 1980-01-01 00:00 for
// dates before 1980.
std::uint32_t DateTimeToDosDateTime(TDateTime dt);
std::uint32_t UnixTimeToDosDateTime(std::int64_t seconds);
// DOS date-time of a file's last write; -1 for a missing path, a folder or a year outside
// 1980-2107.
std::int64_t FileDosDateTime(const std::string& path);
// The same for a last write given in seconds since 1970 (as a file's status gives it).
std::int64_t ModTimeDosDateTime(std::int64_t seconds);

}  // namespace za
