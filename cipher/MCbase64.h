// Base64 of the standard alphabet, in one line without line breaks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Encodes Count bytes of Input into Output, which must hold 4 * ((Count + 2) / 3) characters;
// answers the number of characters written. No terminator is written.
std::size_t EncodeBase64Bytes(const void* input, char* output, std::size_t count);
std::string EncodeBase64Text(std::string_view s);

// Decodes the Count / 4 complete groups of four characters in Input into Output, which must hold
// (Count / 4) * 3 bytes; the 1 to 3 characters after the last complete group are not read. A
// group ends early at "=" in its third or fourth place, and the next group's bytes follow without
// a gap. Text with a character outside the alphabet in a group, or with "=" in a group's first or
// second place, is refused as a whole: the result is then 0 bytes. Nothing is ever raised.
std::size_t DecodeBase64Bytes(const char* input, void* output, std::size_t count);
std::string DecodeBase64Text(std::string_view s);
