/*
 * Implements DES on 64-bit blocks. The standard's tables are turned at compile time into
 * byte-indexed permutation tables and merged S-box/P tables. BuildRoundKeys turns an 8-byte key
 * into sixteen round keys, and Crypt runs the sixteen Feistel rounds with the keys either in order
 * or reversed. TMC_des keeps one set of round keys and fills it from ExpandKey. It clears that set
 * on construction, on WipeKey and on destruction, and runs single blocks through the static
 * helpers after checking the key.
 */
#include "MCdes.h"

#include <bit>
#include <cstring>

#include "MCwipe.h"

namespace {

// The standard's tables; bit numbers count from 1 at the most significant end.
constexpr std::uint8_t kIP[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                   23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                   41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                   44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7,  2,  13, 12, 0, 5,  10, 3,  13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5, 1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5,  14, 12, 11, 15, 1, 13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7,  2,  12, 1,  10, 14, 9,  10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4,  3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7, 8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

using PermTable = std::array<std::array<std::uint64_t, 256>, 8>;

// A 64-bit permutation as eight tables indexed by the input bytes: Out = OR of Table[j][byte j].
constexpr PermTable MakePermTable(const std::uint8_t* src) {
    // Each output bit is set in every entry of the table for its input bit's byte whose index has
    // that bit. An entry of 58 gives in = 57, so table 7 sets output bit 0 (the top bit of the
    // result) for every byte value with 0x40 set.
    PermTable t{};
    for (int out = 0; out < 64; ++out) {
        const int in = src[out] - 1;  // 0-based input bit, 0 = most significant
        for (int v = 0; v < 256; ++v)
            if (v & (0x80 >> (in % 8))) t[in / 8][v] |= std::uint64_t{1} << (63 - out);
    }
    return t;
}

constexpr std::array<std::uint8_t, 64> Inverse(const std::uint8_t (&perm)[64]) {
    std::array<std::uint8_t, 64> inv{};
    // Perm must hold each of 1..64 exactly once; value v at position i becomes i + 1 at position v
    // - 1, so the result undoes Perm bit for bit.
    for (int i = 0; i < 64; ++i) inv[perm[i] - 1] = static_cast<std::uint8_t>(i + 1);
    return inv;
}

// The final permutation is derived as the inverse of IP instead of being written out.
constexpr auto kFP = Inverse(kIP);

constexpr PermTable kIPTable = MakePermTable(kIP);
constexpr PermTable kFPTable = MakePermTable(kFP.data());

// Each S-box merged with the permutation P: the 32-bit round-function contribution of S-box i for
// a 6-bit input.
using SPTable = std::array<std::array<std::uint32_t, 64>, 8>;

constexpr SPTable MakeSPTable() {
    SPTable t{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            // The outer bits of the six (values 32 and 1) pick the row and the middle four pick
            // the column: v = 0b100001 gives row 3, column 0.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            // The 4-bit S-box output is placed at its box's nibble, box 0 in the top four bits, so
            // that P can be applied to it as to a full 32-bit S-box output.
            const std::uint32_t s = std::uint32_t{kS[box][row * 16 + col]} << (28 - 4 * box);
            std::uint32_t p = 0;
            // Output bit out (0 = top) takes input bit kP[out] (1 = top). Each box fills only its
            // own nibble, so the eight contributions combine by XOR in F.
            for (int out = 0; out < 32; ++out)
                if (s & (0x80000000u >> (kP[out] - 1))) p |= 0x80000000u >> out;
            t[box][v] = p;
        }
    }
    return t;
}

constexpr SPTable kSP = MakeSPTable();

inline std::uint64_t Permute(const PermTable& t, std::uint64_t x) {
    // Each input byte selects the output bits it feeds; table 0 is indexed by the top eight bits
    // of X.
    return t[0][x >> 56] | t[1][(x >> 48) & 0xFF] | t[2][(x >> 40) & 0xFF] | t[3][(x >> 32) & 0xFF] |
           t[4][(x >> 24) & 0xFF] | t[5][(x >> 16) & 0xFF] | t[6][(x >> 8) & 0xFF] | t[7][x & 0xFF];
}

inline std::uint64_t LoadBE64(const void* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    // A big-endian load puts byte 0 in the top bits, matching the standard's numbering of bit 1 as
    // most significant.
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

inline void StoreBE64(void* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// The round function: expansion, key mixing, S-boxes and P. S-box i meets the expansion's group
// of bits 4i .. 4i+5 of R (counted from 1, cyclically), which a left rotation by 4i + 5 brings to
// the low six bits.
inline std::uint32_t F(std::uint32_t r, const std::array<std::uint32_t, 2>& k) {
    // For S-box 0, rotl(r, 5) brings bits 1..5 of R to value bits 4..0 and bit 32 to value bit 5,
    // the expansion's first group; box 7's rotation of 33 wraps to 1. Each round-key byte holds
    // one 6-bit group, so the shift and the final & 63 align it with R's group.
    return kSP[0][(std::rotl(r, 5) ^ (k[0] >> 24)) & 63] ^ kSP[1][(std::rotl(r, 9) ^ (k[0] >> 16)) & 63] ^
           kSP[2][(std::rotl(r, 13) ^ (k[0] >> 8)) & 63] ^ kSP[3][(std::rotl(r, 17) ^ k[0]) & 63] ^
           kSP[4][(std::rotl(r, 21) ^ (k[1] >> 24)) & 63] ^ kSP[5][(std::rotl(r, 25) ^ (k[1] >> 16)) & 63] ^
           kSP[6][(std::rotl(r, 29) ^ (k[1] >> 8)) & 63] ^ kSP[7][(std::rotl(r, 1) ^ k[1]) & 63];
}

template <bool Decipher>
void Crypt(const void* inBlock, void* outBlock, const TMC_customdes::RoundKeys& roundKeys) {
    // After IP, the left half is the top 32 bits and the right half the low 32.
    const std::uint64_t x = Permute(kIPTable, LoadBE64(inBlock));
    std::uint32_t l = static_cast<std::uint32_t>(x >> 32);
    std::uint32_t r = static_cast<std::uint32_t>(x);
    for (int round = 0; round < 16; ++round) {
        // Deciphering runs the same network with the round keys in reverse order.
        const std::uint32_t t = l ^ F(r, roundKeys[Decipher ? 15 - round : round]);
        l = r;
        r = t;
    }
    // The halves are not swapped after the last round.
    StoreBE64(outBlock, Permute(kFPTable, (std::uint64_t{r} << 32) | l));
}

}  // namespace

void TMC_customdes::BuildRoundKeys(const std::uint8_t key[8], RoundKeys& roundKeys) {
    // K holds the key with byte 0 on top, so the standard's bit n is (k >> (64 - n)) & 1.
    const std::uint64_t k = LoadBE64(key);
    std::uint32_t c = 0, d = 0;  // the two 28-bit halves after permuted choice 1
    for (int i = 0; i < 28; ++i) {
        // C takes the first 28 entries of permuted choice 1 and D the other 28, each built most
        // significant bit first.
        c = (c << 1) | static_cast<std::uint32_t>((k >> (64 - kPC1[i])) & 1);
        d = (d << 1) | static_cast<std::uint32_t>((k >> (64 - kPC1[28 + i])) & 1);
    }
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            // This is a one-bit left rotation inside 28 bits: the mask drops the bit pushed past
            // bit 27, and a shift count of 2 rotates twice.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        const std::uint64_t cd = (std::uint64_t{c} << 28) | d;  // bit 1 of the 56 is bit 55 here
        std::uint32_t groups[8] = {};
        // Each run of six consecutive entries of permuted choice 2 forms one group; group i is the
        // one XORed into S-box i's input.
        for (int i = 0; i < 48; ++i)
            groups[i / 6] = (groups[i / 6] << 1) | static_cast<std::uint32_t>((cd >> (56 - kPC2[i])) & 1);
        // Groups 0..3 fill the bytes of word 0 from the top and groups 4..7 those of word 1, the
        // layout F reads with shifts of 24, 16, 8 and 0.
        roundKeys[round][0] = (groups[0] << 24) | (groups[1] << 16) | (groups[2] << 8) | groups[3];
        roundKeys[round][1] = (groups[4] << 24) | (groups[5] << 16) | (groups[6] << 8) | groups[7];
        // The groups hold key bits and are cleared every round.
        mc_detail::SecureZero(groups, sizeof groups);
    }
    // C and D still hold the last rotated key halves.
    mc_detail::SecureZero(&c, sizeof c);
    mc_detail::SecureZero(&d, sizeof d);
}

void TMC_customdes::EncipherWithRoundKeys(const void* inBlock, void* outBlock, const RoundKeys& roundKeys) {
    Crypt<false>(inBlock, outBlock, roundKeys);
}

void TMC_customdes::DecipherWithRoundKeys(const void* inBlock, void* outBlock, const RoundKeys& roundKeys) {
    Crypt<true>(inBlock, outBlock, roundKeys);
}

// ---------------------------------------------------------------------------------------------
// TMC_des

TMC_des::TMC_des() { mc_detail::SecureZero(fRoundKeys.data(), sizeof fRoundKeys); }

// The constructor also zeroes the round keys, since a std::array of integers is otherwise left
// uninitialised.
TMC_des::~TMC_des() { mc_detail::SecureZero(fRoundKeys.data(), sizeof fRoundKeys); }

void TMC_des::WipeKey() {
    mc_detail::SecureZero(fRoundKeys.data(), sizeof fRoundKeys);
    // The object's own round keys are cleared first; then the base clears its blocks and keyed
    // state.
    TMC_blockcipher64::WipeKey();
}

void TMC_des::ExpandKey(const void* key, std::uint32_t sizeBits) {
    std::uint8_t block[8] = {};
    // At most eight bytes are copied: sizeBits 60 gives 7 bytes and block[7] stays zero, and the
    // min stops a count above 64 from reading past eight bytes.
    const std::uint32_t bytes = sizeBits / 8 < 8 ? sizeBits / 8 : 8;
    std::memcpy(block, key, bytes);
    BuildRoundKeys(block, fRoundKeys);
    // The padded copy holds key bytes, so it is cleared once the round keys are built.
    mc_detail::SecureZero(block, sizeof block);
}

void TMC_des::EncipherBlock(const void* inBlock, void* outBlock) {
    // The key check comes before any use of the round keys.
    RequireKey();
    EncipherWithRoundKeys(inBlock, outBlock, fRoundKeys);
}

void TMC_des::DecipherBlock(const void* inBlock, void* outBlock) {
    RequireKey();
    DecipherWithRoundKeys(inBlock, outBlock, fRoundKeys);
}

bool TMC_des::PassesKnownAnswers() const {
    // (key, plaintext, ciphertext): the textbook example and the first row of the published
    // substitution-table test.
    static constexpr std::uint8_t kTriples[2][3][8] = {
        {{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1},
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
         {0x85, 0xE8, 0x13, 0x54, 0x0F, 0x0A, 0xB4, 0x05}},
        {{0x7C, 0xA1, 0x10, 0x45, 0x4A, 0x1A, 0x6E, 0x57},
         {0x01, 0xA1, 0xD6, 0xD0, 0x39, 0x77, 0x67, 0x42},
         {0x69, 0x0F, 0x5B, 0x0D, 0x9A, 0x26, 0x93, 0x9B}}};
    // A separate object is used, so this object's key and chain are untouched and the method can
    // stay const.
    TMC_des des;
    bool ok = true;
    for (const auto& t : kTriples) {
        std::uint8_t c[8], p[8];
        // The key is set with a null start block, then one block goes each way; both the
        // ciphertext and the round trip must match.
        des.SetKey(t[0], 64, nullptr);
        des.EncipherBlock(t[1], c);
        des.DecipherBlock(c, p);
        // Once any comparison fails, ok stays false, but every triple still runs and the key is
        // wiped after each one.
        ok = ok && std::memcmp(c, t[2], 8) == 0 && std::memcmp(p, t[1], 8) == 0;
        des.WipeKey();
    }
    return ok;
}
