// Single-byte code pages of a Hungarian Windows: the ANSI page (1250) and the OEM page (852).
// Plain C++ so that every subsystem can use it; text is UTF-8 on the Unicode side.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace obt {

enum class CodePage { Ansi1250, Oem852 };

// The Unicode code point of one byte of the page.
char32_t DecodeCodePageByte(CodePage page, std::uint8_t byte);
// The byte of the page for a code point, or -1 when the page lacks the character.
int EncodeCodePageChar(CodePage page, char32_t ch);

// Bytes of the page to UTF-8.
std::string CodePageToUtf8(CodePage page, std::string_view bytes);
// UTF-8 to bytes of the page; a character the page lacks (and a malformed UTF-8 sequence)
// becomes `replacement`, as Windows does with its default character. `lossless`, when given,
// tells whether every character was mapped.
std::string Utf8ToCodePage(CodePage page, std::string_view utf8, char replacement = '?', bool* lossless = nullptr);

// Decodes one UTF-8 sequence at `pos`, advancing it; a malformed byte yields U+FFFD and advances by one.
char32_t NextUtf8Char(std::string_view utf8, std::size_t& pos);
void AppendUtf8(std::string& out, char32_t ch);
bool IsValidUtf8(std::string_view bytes);

}  // namespace obt
