/*
 * Converts bytes to and from standard Base64 text with padding and no line breaks, using a decode
 * table built at compile time from the same alphabet the encoder uses. The byte functions write
 * into caller-sized buffers and return the length written. The string wrappers size a string for
 * the worst case, call the byte function, and shrink the string to the length it returns.
 */
#include "MCbase64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both markers are negative, so a single `< 0` test rejects either one, while `== kInvalid` still
// lets padding through.
constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kPad = -2;

constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    // Each alphabet character maps to its 6-bit index; every other byte stays kInvalid.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    t[static_cast<unsigned char>('=')] = kPad;
    return t;
}

constexpr std::array<std::int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::size_t EncodeBase64Bytes(const void* input, char* output, std::size_t count) {
    const auto* in = static_cast<const std::uint8_t*>(input);
    char* out = output;
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes form a 24-bit value, which is cut into four 6-bit indices from the top down.
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // A tail of one or two bytes is padded with zero bits. For example, "M" (77) gives v = 77<<16,
    // indices 19 and 16, so the output is "TQ==".
    if (const std::size_t rest = count - i) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
        *out++ = kAlphabet[(v >> 18) & 63];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return static_cast<std::size_t>(out - output);
}

std::string EncodeBase64Text(std::string_view s) {
    // The buffer is sized for 4 * ceil(n / 3) characters, for example 8 for 4 bytes. The resize
    // then keeps exactly what was written.
    std::string result(4 * ((s.size() + 2) / 3), '\0');
    result.resize(EncodeBase64Bytes(s.data(), result.data(), s.size()));
    return result;
}

std::size_t DecodeBase64Bytes(const char* input, void* output, std::size_t count) {
    const auto* in = reinterpret_cast<const unsigned char*>(input);
    const std::size_t groups = count / 4;

    // The encoder never writes what is refused here; a text holding it is not ours.
    for (std::size_t g = 0; g < groups; ++g) {
        const unsigned char* c = in + 4 * g;
        // Every group is checked before anything is written, so refused text leaves Output
        // untouched. The first two places must be alphabet characters, and the last two may also
        // be "=".
        if (kDecode[c[0]] < 0 || kDecode[c[1]] < 0 || kDecode[c[2]] == kInvalid || kDecode[c[3]] == kInvalid)
            return 0;
    }

    auto* out = static_cast<std::uint8_t*>(output);
    std::size_t written = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const unsigned char* c = in + 4 * g;
        const std::int8_t v1 = kDecode[c[0]], v2 = kDecode[c[1]], v3 = kDecode[c[2]], v4 = kDecode[c[3]];
        // Worked example: "TWE=" gives 19, 22, 4. The first byte is (19<<2)|(22>>4) = 77. The
        // second is (22<<4)|(4>>2), truncated to 8 bits, which is 0x61. The "=" in the fourth
        // place stops the group after two bytes.
        out[written++] = static_cast<std::uint8_t>((v1 << 2) | (v2 >> 4));
        if (v3 == kPad) continue;
        out[written++] = static_cast<std::uint8_t>((v2 << 4) | (v3 >> 2));
        if (v4 == kPad) continue;
        out[written++] = static_cast<std::uint8_t>((v3 << 6) | v4);
    }
    return written;
}

std::string DecodeBase64Text(std::string_view s) {
    // The buffer holds three bytes per complete group, and a trailing partial group is dropped.
    // The resize shrinks the result to the bytes actually produced, which is 0 on refusal.
    std::string result((s.size() / 4) * 3, '\0');
    result.resize(DecodeBase64Bytes(s.data(), result.data(), s.size()));
    return result;
}
