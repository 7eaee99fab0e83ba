/*
 * Converts entry names between the engine's UTF-8 strings and the byte forms stored in archives or
 * found on disk. A single-byte code page is tried first, with UTF-8 plus a flag as the fallback.
 * It provides a chained string hash and a string list that uses it for lookups. It also has path
 * helpers that treat '/' as the only separator and rely on POSIX stat and chmod, plus conversions
 * between TDateTime (days since 1899-12-30), Unix seconds and packed DOS date/time. The list keeps
 * two lazily built indexes: each change either patches them in place or marks them invalid, and
 * the next lookup rebuilds them.
 */
#include "ZANames.h"

#include "CodePage.h"
#include "ZACrypt.h"
#include "ZAStrFunc.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace za {

// ---- Name conversion --------------------------------------------------------------------------

int Utf8State(std::string_view s) {
    // Returns 0 for pure ASCII (empty included), 1 for valid UTF-8 with at least one non-ASCII
    // byte, and 2 otherwise. The lead-byte ranges reject C0, C1 and F5 and above, and the tight
    // second-byte ranges after E0, F0 and F4 reject overlong forms and values above U+10FFFF.
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == n) return 0;
    // Bounds-checked range test, so a sequence cut off at the end of s counts as invalid.
    auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        if (k >= n) return false;
        const unsigned v = static_cast<unsigned char>(s[k]);
        return v >= lo && v <= hi;
    };
    while (i < n) {
        const unsigned b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            i += 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            if (!in(i + 1, 0x80, 0xBF)) return 2;
            i += 2;
        } else if (b == 0xE0) {
            if (!in(i + 1, 0xA0, 0xBF) || !in(i + 2, 0x80, 0xBF)) return 2;
            i += 3;
        } else if (b >= 0xE1 && b <= 0xEF) {
            if (!in(i + 1, 0x80, 0xBF) || !in(i + 2, 0x80, 0xBF)) return 2;
            i += 3;
        } else if (b == 0xF0) {
            if (!in(i + 1, 0x90, 0xBF) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return 2;
            i += 4;
        } else if (b >= 0xF1 && b <= 0xF3) {
            if (!in(i + 1, 0x80, 0xBF) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return 2;
            i += 4;
        } else if (b == 0xF4) {
            if (!in(i + 1, 0x80, 0x8F) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return 2;
            i += 4;
        } else {
            return 2;
        }
    }
    return 1;
}

// Pure ASCII gives false here, because Utf8State returns 0 for it.
bool IsUtf8Bytes(std::string_view bytes) { return Utf8State(bytes) == 1; }

std::string NameToUtf8(std::string_view name) { return Utf16ToUtf8(Utf8ToUtf16(name)); }

namespace {
// Encodes one UTF-16 unit at a time. ASCII is copied, and any surrogate (so any character outside
// the BMP) fails. Other characters go through EncodeCodePageChar, where a negative result means
// the character cannot be encoded. On false, out holds a partial result, which the callers
// overwrite.
bool EncodeLossless(obt::CodePage page, std::string_view name, std::string& out) {
    out.clear();
    std::u16string w = Utf8ToUtf16(name);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char16_t c = w[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        // The bytes the ANSI page leaves undefined do not count as representable.
        if (page == obt::CodePage::Ansi1250 && (c == 0x81 || c == 0x83 || c == 0x88 || c == 0x90 || c == 0x98))
            return false;
        const int b = obt::EncodeCodePageChar(page, c);
        if (b < 0) return false;
        out += static_cast<char>(b);
    }
    return true;
}
}  // namespace

// Uses the ANSI page when every character fits and UTF-8 otherwise, setting Utf8 only in that
// fallback. An all-ASCII name therefore stays as it is, with Utf8 false.
TZANameBytes NameToArchiveBytes(std::string_view name) {
    TZANameBytes r;
    if (!EncodeLossless(obt::CodePage::Ansi1250, name, r.Bytes)) {
        r.Bytes = NameToUtf8(name);
        r.Utf8 = true;
    }
    return r;
}

// With oemNames the header uses OEM 852 instead of the ANSI page; otherwise this is the same as
// NameToArchiveBytes.
TZANameBytes NameToHeaderBytes(std::string_view name, bool oemNames) {
    if (!oemNames) return NameToArchiveBytes(name);
    TZANameBytes r;
    if (!EncodeLossless(obt::CodePage::Oem852, name, r.Bytes)) {
        r.Bytes = NameToUtf8(name);
        r.Utf8 = true;
    }
    return r;
}

// Bytes that are valid UTF-8 with some non-ASCII byte are taken as UTF-8. Everything else, ASCII
// included, is decoded from the ANSI page; Bytes then still holds UTF-8, but Utf8 stays false.
TZANameBytes ArchiveBytesToName(std::string_view bytes) {
    TZANameBytes r;
    if (IsUtf8Bytes(bytes)) {
        r.Bytes = std::string(bytes);
        r.Utf8 = true;
    } else {
        r.Bytes = obt::CodePageToUtf8(obt::CodePage::Ansi1250, bytes);
    }
    return r;
}

// Payload layout: a version byte 1, the CRC-32 of the header bytes least significant byte first,
// then the name in UTF-8. It is empty when the header bytes are pure ASCII.
std::vector<std::uint8_t> UnicodePathExtraData(const TZANameBytes& header, std::string_view name) {
    std::vector<std::uint8_t> data;
    if (Utf8State(header.Bytes) == 0) return data;
    const std::string utf8 = NameToUtf8(name);
    // The CRC is seeded with 0xFFFFFFFF and the result XORed with 0xFFFFFFFF, the usual pre- and
    // post-conditioning of CRC-32.
    const std::uint32_t crc = ZACrc32(0xFFFFFFFFu, header.Bytes.data(), static_cast<std::int64_t>(header.Bytes.size())) ^ 0xFFFFFFFFu;
    data.reserve(5 + utf8.size());
    data.push_back(1);
    for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<std::uint8_t>(crc >> shift));
    data.insert(data.end(), utf8.begin(), utf8.end());
    return data;
}

// Only strings that are neither ASCII nor valid UTF-8 are reinterpreted as OEM 852; everything
// else passes through unchanged.
std::string DiskNameToUtf8(std::string_view name) {
    if (Utf8State(name) != 2) return std::string(name);
    return obt::CodePageToUtf8(obt::CodePage::Oem852, name);
}

// ---- Hash -------------------------------------------------------------------------------------

TZAStringHash::TZAStringHash(std::uint32_t size) : buckets_(size ? size : 1, nullptr), size_(size ? size : 1) {}

// Frees every node through ClearAll.
TZAStringHash::~TZAStringHash() { ClearAll(); }

// Rotates the running value left by two bits and XORs in each UTF-16 unit. For example, "ab" gives
// 0x184 ^ 0x62 = 0x1E6.
std::uint32_t TZAStringHash::RotateXorHash(std::u16string_view key) {
    std::uint32_t h = 0;
    for (char16_t c : key) h = ((h << 2) | (h >> 30)) ^ static_cast<std::uint32_t>(c);
    return h;
}

std::uint32_t TZAStringHash::HashOfKey(const std::string& key) const {
    // FNV-1a over the key's bytes; callers take the result modulo size_ to pick a bucket.
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Returns the address of the link that points at the first node with this key, or of the null link
// at the end of the chain. Callers can then both read and unlink through one pointer. Because
// AddKey pushes at the head, the node found is the newest one for that key.
TZAStringHash::THashItem** TZAStringHash::FindLink(const std::string& key) const {
    auto** link = const_cast<THashItem**>(&buckets_[HashOfKey(key) % size_]);
    while (*link && (*link)->Key != key) link = &(*link)->Next;
    return link;
}

// No duplicate check: equal keys stack up, and lookups see the most recently added value.
void TZAStringHash::AddKey(const std::string& key, std::int32_t value) {
    THashItem*& head = buckets_[HashOfKey(key) % size_];
    head = new THashItem{head, key, value};
}

// Keeps the bucket count; every head ends up null.
void TZAStringHash::ClearAll() {
    for (auto& head : buckets_) {
        while (head) {
            THashItem* next = head->Next;
            delete head;
            head = next;
        }
    }
}

// Unlinks only the newest node for the key, so an older duplicate becomes visible again.
void TZAStringHash::RemoveKey(const std::string& key) {
    THashItem** link = FindLink(key);
    if (*link) {
        THashItem* item = *link;
        *link = item->Next;
        delete item;
    }
}

// Returns -1 when the key is absent.
std::int32_t TZAStringHash::ValueOfKey(const std::string& key) const {
    THashItem** link = FindLink(key);
    return *link ? (*link)->Value : -1;
}

// ---- Hashed list ------------------------------------------------------------------------------

std::string TZAHashedStringList::Key(const std::string& s) const { return CaseSensitive ? s : LowerCaseName(s); }

// The key is added incrementally only while a valid string index exists. Once the list grows past
// five entries per bucket, the index is dropped so the next lookup rebuilds it larger. For
// example, with 1000 buckets, adding the 5001st string discards it.
std::int32_t TZAHashedStringList::Add(const std::string& s) {
    strings_.push_back(s);
    const auto index = static_cast<std::int32_t>(strings_.size() - 1);
    if (stringIndex_ && stringIndexValid_) {
        stringIndex_->AddKey(Key(s), index);
        if (strings_.size() > 5ull * stringIndex_->Size()) {
            stringIndex_.reset();
            stringIndexValid_ = false;
        }
    }
    // The new string may contain '=', so the name-part index is always invalidated here.
    namePartIndexValid_ = false;
    return index;
}

// stringIndexValid_ is left unchanged; that stays consistent because both the list and the hash
// are now empty.
void TZAHashedStringList::Clear() {
    strings_.clear();
    if (stringIndex_) stringIndex_->ClearAll();
    namePartIndexValid_ = false;
}

// Erasing shifts every later index, so the string index cannot be patched and is marked for a
// rebuild. index must be in range.
void TZAHashedStringList::Delete(std::int32_t index) {
    strings_.erase(strings_.begin() + index);
    stringIndexValid_ = false;
    namePartIndexValid_ = false;
}

// A rebuild adds keys in list order, so with duplicate keys the highest index wins. Keys are
// lowercased unless CaseSensitive is set. Returns -1 when nothing matches.
std::int32_t TZAHashedStringList::IndexOf(const std::string& s) {
    UpdateStringIndex();
    return stringIndex_->ValueOfKey(Key(s));
}

// Among entries that share the key, it prefers one whose stored text equals s byte for byte. When
// none does, it falls back to the plain key lookup.
std::int32_t TZAHashedStringList::IndexOfExact(const std::string& s) {
    UpdateStringIndex();
    const std::string key = Key(s);
    const std::int32_t exact = stringIndex_->ValueOfKeyWhere(key, [&](std::int32_t v) {
        return v >= 0 && static_cast<std::size_t>(v) < strings_.size() && strings_[static_cast<std::size_t>(v)] == s;
    });
    return exact >= 0 ? exact : stringIndex_->ValueOfKey(key);
}

// Matches against the part before the first '=' of each entry; entries without '=' are not
// indexed.
std::int32_t TZAHashedStringList::IndexOfName(const std::string& name) {
    UpdateNamePartIndex();
    return namePartIndex_->ValueOfKey(Key(name));
}

void TZAHashedStringList::ReplaceString(std::int32_t index, const std::string& s) {
    auto& slot = strings_[static_cast<std::size_t>(index)];
    if (stringIndex_ && stringIndexValid_) {
        // The entry of this index is removed, not merely the newest one of an equal key.
        const std::string old = Key(slot);
        // RemoveKey only unlinks the newest node of a key, so it is used only when that node
        // belongs to this index. For example, with key "a" at indexes 2 and 5, replacing index 2
        // marks the index invalid instead of dropping 5's node.
        if (stringIndex_->ValueOfKey(old) == index) {
            stringIndex_->RemoveKey(old);
        } else {
            stringIndexValid_ = false;
        }
    }
    slot = s;
    // The new key is added only if the index is still valid, so a stale index never gets new keys.
    if (stringIndex_ && stringIndexValid_) stringIndex_->AddKey(Key(s), index);
    namePartIndexValid_ = false;
}

// The hash is created on first use, or after Add dropped it, with max(list size, 1000) buckets. It
// is rebuilt whenever it is marked invalid.
void TZAHashedStringList::UpdateStringIndex() {
    if (!stringIndex_) {
        stringIndex_ = std::make_unique<TZAStringHash>(std::max<std::uint32_t>(static_cast<std::uint32_t>(strings_.size()), 1000));
        stringIndexValid_ = false;
    }
    if (!stringIndexValid_) {
        stringIndex_->ClearAll();
        for (std::size_t i = 0; i < strings_.size(); ++i) stringIndex_->AddKey(Key(strings_[i]), static_cast<std::int32_t>(i));
        stringIndexValid_ = true;
    }
}

// Uses a fixed 256 buckets and is rebuilt in full after any change to the list.
void TZAHashedStringList::UpdateNamePartIndex() {
    if (namePartIndex_ && namePartIndexValid_) return;
    if (namePartIndex_) namePartIndex_->ClearAll();
    else namePartIndex_ = std::make_unique<TZAStringHash>(256);
    for (std::size_t i = 0; i < strings_.size(); ++i) {
        // Only the first '=' counts, so "a=b=c" is indexed under "a".
        const auto eq = strings_[i].find('=');
        if (eq != std::string::npos) namePartIndex_->AddKey(Key(strings_[i].substr(0, eq)), static_cast<std::int32_t>(i));
    }
    namePartIndexValid_ = true;
}

// ---- Paths ------------------------------------------------------------------------------------

bool IsSeparator(char c) { return c == '/'; }

std::string SlashPath(std::string_view path) {
    std::string s(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string MaskPath(std::string_view mask) {
    if (!mask.empty() && mask[0] == '\\' && (mask.size() == 1 || mask[1] != '\\')) return "./" + SlashPath(mask.substr(1));
    return SlashPath(mask);
}

// Splits the path on '/' and replaces backslashes inside each component with '_', so a later
// SlashPath cannot split that component. Each component that is not valid UTF-8 is converted from
// OEM 852 on its own. Empty components and a trailing '/' are kept, so "a/b\c/" becomes "a/b_c/".
std::string DiskPathToStoredName(std::string_view path) {
    std::string out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string part(path.substr(i, j - i));
        for (char& c : part)
            if (c == '\\') c = '_';
        out += DiskNameToUtf8(part);
        if (j < path.size()) out += '/';
        i = j + 1;
    }
    return out;
}

std::string BackslashName(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// An empty path becomes "/".
std::string AddTrailingSlash(std::string_view path) {
    std::string s(path);
    if (s.empty() || !IsSeparator(s.back())) s += '/';
    return s;
}

// Removes at most one slash, so "/" becomes empty.
std::string DropTrailingSlash(std::string_view path) {
    std::string s(path);
    if (!s.empty() && IsSeparator(s.back())) s.pop_back();
    return s;
}

// Returns the text after the last '/', so a path ending in '/' gives an empty name.
std::string FileNameOf(std::string_view path) {
    const auto p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

// Keeps the trailing slash: "a/b.txt" gives "a/", and a path with no slash gives an empty string.
std::string FolderOf(std::string_view path) {
    const auto p = path.rfind('/');
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

// Includes the dot and uses only the last one: "x.tar.gz" gives ".gz", and ".bashrc" gives
// ".bashrc".
std::string ExtensionOf(std::string_view path) {
    const std::string name = FileNameOf(path);
    const auto p = name.rfind('.');
    return p == std::string::npos ? std::string() : name.substr(p);
}

// Returns an empty string when the current folder cannot be read.
std::string CurrentFolder() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

// Makes the path absolute against the current folder, or "/" if that cannot be read, then
// normalizes it as text only without resolving links. Empty and "." components vanish, and ".."
// drops the previous component but never goes above the root. A trailing slash survives except on
// the root, so "a/../b/./c/" under /home gives "/home/b/c/".
std::string FullPathOf(std::string_view path) {
    if (path.empty()) return CurrentFolder();
    std::string s(path);
    const bool trailing = s.back() == '/';
    if (s.front() != '/') {
        const std::string cur = CurrentFolder();
        s = AddTrailingSlash(cur.empty() ? "/" : cur) + s;
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= s.size()) {
        const auto j = s.find('/', i);
        const std::string part = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    if (out.empty()) return "/";
    if (trailing) out += '/';
    return out;
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any entry that is not a directory counts, and stat follows symbolic links.
bool FileIsPresent(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Maps stat results to DOS-style bits: 0x10 for a directory, 0x20 for a regular file, plus 0x01
// when the owner cannot write and 0x02 when the name starts with '.'. The trailing slash is
// dropped first, so "x/.cfg/" counts as hidden. Other file types and stat failures give -1.
std::int32_t ReadFileAttributes(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    std::int32_t attr;
    if (S_ISDIR(st.st_mode)) {
        attr = 0x10;
    } else if (S_ISREG(st.st_mode)) {
        attr = 0x20;
        if (!(st.st_mode & S_IWUSR)) attr |= 0x01;
    } else {
        return -1;
    }
    if (FileNameOf(DropTrailingSlash(path)).starts_with('.')) attr |= 0x02;
    return attr;
}

// Only the read-only bit is applied. Setting it removes every write permission, while clearing it
// grants write to the owner only. The 07777 mask strips the file-type bits before chmod.
bool WriteFileAttributes(const std::string& path, std::int32_t attributes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    if (attributes & 0x01) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else mode |= S_IWUSR;
    return ::chmod(path.c_str(), mode) == 0;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFileTo(const std::string& oldPath, const std::string& newPath) {
    return ::rename(oldPath.c_str(), newPath.c_str()) == 0;
}

// Returns path unchanged when either side is empty or only one of them is absolute. Otherwise it
// compares components split on '/' (empty ones ignored, case-sensitive), adds one "../" for each
// leftover base component and appends the rest. For example, base "/a/b/c" and path "/a/x/y.txt"
// give "../../x/y.txt", and equal paths give an empty string.
std::string RelativePathOf(std::string_view baseFolder, std::string_view path) {
    auto split = [](std::string_view s) {
        std::vector<std::string> v;
        std::size_t i = 0;
        while (i < s.size()) {
            auto j = s.find('/', i);
            if (j == std::string_view::npos) j = s.size();
            if (j > i) v.emplace_back(s.substr(i, j - i));
            i = j + 1;
        }
        return v;
    };
    if (baseFolder.empty() || path.empty() || (path.front() == '/') != (baseFolder.front() == '/')) return std::string(path);
    const auto base = split(baseFolder);
    const auto parts = split(path);
    std::size_t common = 0;
    while (common < base.size() && common < parts.size() && base[common] == parts[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < base.size(); ++i) out += "../";
    for (std::size_t i = common; i < parts.size(); ++i) {
        out += parts[i];
        if (i + 1 < parts.size()) out += '/';
    }
    // The trailing slash is carried over only when there is a result to attach it to.
    if (!out.empty() && IsSeparator(path.back()) && out.back() != '/') out += '/';
    return out;
}

// ---- Dates ------------------------------------------------------------------------------------

namespace {
// Days since 1970-01-01 of a proleptic Gregorian date. It counts in 400-year eras of years that
// start on March 1, so the leap day falls at the end of a year. 1899-12-30 gives -25569.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// The inverse of DaysFromCivil, flooring negative day counts into the earlier era.
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2));
}
// Packs the date into the high 16 bits (year-1980 in 7 bits, month in 4, day in 5) and the time
// into the low 16 (hour in 5, minute in 6, seconds/2 in 5). For example, 10:30:45 packs to
// (10<<11)|(30<<5)|22 = 0x53D6, losing the odd second. Years before 1980 give midnight on
// 1980-01-01, and later years are clamped to 2107 with month, day and time kept.
std::uint32_t PackDos(int year, unsigned mon, unsigned day, unsigned h, unsigned mi, unsigned s) {
    if (year < 1980) return 0x00210000u;  // 1980-01-01 00:00:00
    if (year > 2107) year = 2107;
    const std::uint32_t date = (static_cast<std::uint32_t>(year - 1980) << 9) | (mon << 5) | day;
    const std::uint32_t time = (h << 11) | (mi << 5) | (s / 2);
    return (date << 16) | time;
}
}  // namespace

// Local wall-clock time in whole seconds, as days since 1899-12-30 plus the fraction of the day.
TDateTime ZANow() {
    const std::time_t t = std::time(nullptr);
    std::tm lt {};
    localtime_r(&t, &lt);
    const std::int64_t days = DaysFromCivil(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday)) -
                              DaysFromCivil(1899, 12, 30);
    return static_cast<double>(days) + (lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) / 86400.0;
}

// Splits the value into whole days and seconds, flooring negative values so the fraction stays
// non-negative, rounds to the nearest second and carries 86400 into the next day. For example,
// -0.25 gives day -1 with 64800 s, which is 18:00 on 1899-12-29 and packs to 0x00210000.
std::uint32_t DateTimeToDosDateTime(TDateTime dt) {
    std::int64_t days = static_cast<std::int64_t>(dt);
    if (dt < 0 && static_cast<double>(days) != dt) --days;
    std::int64_t secs = static_cast<std::int64_t>((dt - static_cast<double>(days)) * 86400.0 + 0.5);
    if (secs >= 86400) {
        secs -= 86400;
        ++days;
    }
    int y;
    unsigned m, d;
    CivilFromDays(days + DaysFromCivil(1899, 12, 30), y, m, d);
    return PackDos(y, m, d, static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60));
}

// Converts through local time and clamps out-of-range years the way PackDos does.
std::uint32_t UnixTimeToDosDateTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm lt {};
    localtime_r(&t, &lt);
    return PackDos(lt.tm_year + 1900, static_cast<unsigned>(lt.tm_mon + 1), static_cast<unsigned>(lt.tm_mday),
                   static_cast<unsigned>(lt.tm_hour), static_cast<unsigned>(lt.tm_min), static_cast<unsigned>(lt.tm_sec));
}

// Directories and stat failures give -1.
std::int64_t FileDosDateTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
    return ModTimeDosDateTime(st.st_mtime);
}

// Unlike UnixTimeToDosDateTime, a local year outside 1980–2107 gives -1 instead of being clamped.
std::int64_t ModTimeDosDateTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm lt {};
    localtime_r(&t, &lt);
    if (lt.tm_year + 1900 < 1980 || lt.tm_year + 1900 > 2107) return -1;
    return UnixTimeToDosDateTime(seconds);
}

}  // namespace za
