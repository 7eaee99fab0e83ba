// Strings of the engine: UTF-8 <-> UTF-16, simple case mapping, locale-free comparison and the
// wildcard matcher through which every mask of the engine is tested.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace za {

// UTF-8 (the engine's text form) to UTF-16 code units and back. A malformed UTF-8 byte becomes
// U+FFFD; a lone surrogate is written as its three-byte form.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Simple 1:1 case mapping of one UTF-16 code unit. Covered: ASCII, Latin-1 Supplement,
// Latin Extended-A (Hungarian ő/Ő and ű/Ű included), basic Greek and basic Cyrillic.
// Every other code unit maps to itself.
char16_t ZAUpperChar(char16_t c);
char16_t ZALowerChar(char16_t c);

// The same over whole UTF-8 strings, code unit by code unit.
std::string UpperCaseName(std::string_view s);
std::string LowerCaseName(std::string_view s);

// Compares whole strings, case-insensitively when flags has bit 0: -1, 0 or 1.
int ZACompareAnsi(std::string_view s1, std::string_view s2, std::uint32_t flags);
// Compares the first count UTF-16 code units of each by code: -1, 0 or 1.
int ZACompareWide(std::u16string_view s1, std::u16string_view s2, int count);

// True when the whole of name matches the whole of pattern ("*" any run, "?" one code unit;
// a pattern that is exactly "*.*" matches everything, also after a "*").
bool ZAWildcardMatch(std::u16string_view name, std::u16string_view pattern, bool ignoreCase);
bool ZAWildcardMatch(std::string_view name, std::string_view pattern, bool ignoreCase);

}  // namespace za
