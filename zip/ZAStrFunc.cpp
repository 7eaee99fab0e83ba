/*
 * Converts between UTF-8 and UTF-16, and builds case mapping, comparison and wildcard matching on
 * the UTF-16 form. Case mapping works one code unit at a time through ZAUpperChar and ZALowerChar,
 * which MapCase, ZACompareAnsi and the matcher all call. The matcher copies both strings,
 * upper-cases them when asked, and memoises its recursion in a table of (name length + 1) x
 * (pattern length + 1) cells.
 */
#include "ZAStrFunc.h"

#include "CodePage.h"

#include <vector>

namespace za {

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // NextUtf8Char advances i. A code point above U+FFFF becomes a surrogate pair; for
        // example, U+1F600 minus 0x10000 is 0xF600, giving 0xD83D then 0xDE00.
        char32_t cp = obt::NextUtf8Char(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        // Only a high surrogate directly followed by a low one is combined, so 0xD83D 0xDE00 turns
        // back into U+1F600. Any other surrogate passes through on its own.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        obt::AppendUtf8(out, cp);
    }
    return out;
}

// Latin-1, basic Greek and Cyrillic lower-case letters sit 32 above their capitals, and
// 0x0450-0x045F sit 80 above. In Latin Extended-A the capital is the even member in 0x0100-0x0137
// and 0x014A-0x0177 but the odd member in 0x0139-0x0148 and 0x0179-0x017E. For example, 0x0151
// maps to 0x0150 and 0x013A maps to 0x0139. The division sign 0xF7 is skipped.
char16_t ZAUpperChar(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (c < 0x100) {
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 32);
        if (c == 0xFF) return 0x0178;
        return c;  // µ and ß keep their form: their capitals lie outside a 1:1 map
    }
    if (c <= 0x017F) {
        if (c == 0x0131) return u'I';   // dotless i
        if (c == 0x017F) return u'S';   // long s
        if (c == 0x0130 || c == 0x0138 || c == 0x0149 || c == 0x0178) return c;
        if ((c >= 0x0100 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
            return (c & 1) ? static_cast<char16_t>(c - 1) : c;
        if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
            return (c & 1) ? c : static_cast<char16_t>(c - 1);
        return c;
    }
    if (c >= 0x03B1 && c <= 0x03C9 && c != 0x03C2) return static_cast<char16_t>(c - 32);
    if (c == 0x03C2) return 0x03A3;  // final sigma
    if (c >= 0x0430 && c <= 0x044F) return static_cast<char16_t>(c - 32);
    if (c >= 0x0450 && c <= 0x045F) return static_cast<char16_t>(c - 80);
    return c;
}

// Not an exact inverse of ZAUpperChar: 0x0130 lowers to 'i', while 0x0131 and 0x017F raise to
// ASCII but are left alone by lowering.
char16_t ZALowerChar(char16_t c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    if (c < 0x100) {
        if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 32);
        return c;
    }
    if (c <= 0x017F) {
        if (c == 0x0130) return u'i';
        if (c == 0x0178) return 0x00FF;
        if (c == 0x0131 || c == 0x0138 || c == 0x0149 || c == 0x017F) return c;
        if ((c >= 0x0100 && c <= 0x0137) || (c >= 0x014A && c <= 0x0177))
            return (c & 1) ? c : static_cast<char16_t>(c + 1);
        if ((c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E))
            return (c & 1) ? static_cast<char16_t>(c + 1) : c;
        return c;
    }
    if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) return static_cast<char16_t>(c + 32);
    if (c >= 0x0410 && c <= 0x042F) return static_cast<char16_t>(c + 32);
    if (c >= 0x0400 && c <= 0x040F) return static_cast<char16_t>(c + 80);
    return c;
}

namespace {
// All-ASCII input is mapped byte by byte. Anything else goes through UTF-16, where surrogate units
// map to themselves, so characters above U+FFFF are kept.
std::string MapCase(std::string_view s, char16_t (*f)(char16_t)) {
    bool ascii = true;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
    if (ascii) {
        std::string out(s);
        for (char& ch : out) ch = static_cast<char>(f(static_cast<unsigned char>(ch)));
        return out;
    }
    std::u16string w = Utf8ToUtf16(s);
    for (char16_t& ch : w) ch = f(ch);
    return Utf16ToUtf8(w);
}
}  // namespace

std::string UpperCaseName(std::string_view s) { return MapCase(s, ZAUpperChar); }
std::string LowerCaseName(std::string_view s) { return MapCase(s, ZALowerChar); }

// A negative count compares whole strings; otherwise each is cut to at most count units. For
// example, "abc" and "abd" with count 2 give 0, and "ab" and "abc" with count 5 give -1.
int ZACompareWide(std::u16string_view s1, std::u16string_view s2, int count) {
    const std::size_t n1 = std::min<std::size_t>(s1.size(), count < 0 ? s1.size() : static_cast<std::size_t>(count));
    const std::size_t n2 = std::min<std::size_t>(s2.size(), count < 0 ? s2.size() : static_cast<std::size_t>(count));
    const int r = s1.substr(0, n1).compare(s2.substr(0, n2));
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int ZACompareAnsi(std::string_view s1, std::string_view s2, std::uint32_t flags) {
    std::u16string a = Utf8ToUtf16(s1), b = Utf8ToUtf16(s2);
    // Upper-casing leaves ß alone, so "STRAßE" and "STRASSE" still differ.
    if (flags & 1) {
        for (char16_t& c : a) c = ZAUpperChar(c);
        for (char16_t& c : b) c = ZAUpperChar(c);
    }
    return ZACompareWide(a, b, -1);
}

namespace {

// Memoised form of the anchored matcher. Entry(i, j) is one call of the matcher on name[i..] and
// pattern[j..]: it answers True for a rest of pattern that is exactly "*.*", then walks the two
// strings; a "*" tries Entry(i + k, j + 1) for k = 0 .. remaining - 1. Each entry state is
// computed once, so the cost is bounded by (name length) x (pattern length) states.
class Matcher {
public:
    Matcher(std::u16string_view name, std::u16string_view pattern, bool ignoreCase)
        : n_(name), p_(pattern), memo_((name.size() + 1) * (pattern.size() + 1), 0) {
        if (ignoreCase) {
            for (char16_t& c : n_) c = ZAUpperChar(c);
            for (char16_t& c : p_) c = ZAUpperChar(c);
        }
    }
    // Memo cells hold 0 for unknown, 1 for false and 2 for true. The "*.*" tail test runs before
    // the lookup.
    bool Entry(std::size_t i, std::size_t j) {
        const std::size_t m = p_.size();
        if (m - j == 3 && p_[j] == u'*' && p_[j + 1] == u'.' && p_[j + 2] == u'*') return true;
        unsigned char& slot = memo_[i * (m + 1) + j];
        if (slot) return slot == 2;
        const bool r = Walk(i, j);
        slot = r ? 2 : 1;
        return r;
    }

private:
    // A lone trailing '*' matches any rest, even an empty one; otherwise name and pattern must run
    // out together. Any other '*' tries runs of 0 up to remaining-1 units. For "abc" against
    // "a*c", Entry(1,2) fails on 'b' and Entry(2,2) matches 'c' with both strings used up.
    bool Walk(std::size_t i, std::size_t j) {
        const std::size_t n = n_.size(), m = p_.size();
        for (;;) {
            if (m - j == 1 && p_[j] == u'*') return true;
            if (i == n) return j == m;
            if (j == m) return false;
            const char16_t pc = p_[j];
            if (pc == u'*') {
                for (std::size_t k = 0; k < n - i; ++k)
                    if (Entry(i + k, j + 1)) return true;
                return false;
            }
            if (pc != u'?' && pc != n_[i]) return false;
            ++i;
            ++j;
        }
    }
    std::u16string n_, p_;
    std::vector<unsigned char> memo_;
};

}  // namespace

bool ZAWildcardMatch(std::u16string_view name, std::u16string_view pattern, bool ignoreCase) {
    Matcher m(name, pattern, ignoreCase);
    return m.Entry(0, 0);
}

bool ZAWildcardMatch(std::string_view name, std::string_view pattern, bool ignoreCase) {
    return ZAWildcardMatch(Utf8ToUtf16(name), Utf8ToUtf16(pattern), ignoreCase);
}

}  // namespace za
