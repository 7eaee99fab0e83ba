/*
 * Computes SHA-1 digests. AddBytes gathers input into 64-byte blocks for a compression routine,
 * either the portable unrolled one here or a hardware one chosen when the object is built. The
 * chain words, the 64-bit bit count and the partial block are the shared state. StartDigest loads
 * the initial chain, and FinishDigest pads, appends the length and writes the 20-byte digest. Both
 * go through WipeState, so every digest needs its own StartDigest.
 */
#include "MCsha1.h"

#include <bit>
#include <cstring>

#include "MCsha1_compress.h"
#include "MCwipe.h"

namespace {

// StartDigest copies these five chain words in before the first block.
constexpr std::uint32_t kInitialChain[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

inline std::uint32_t SwapByteOrder32(std::uint32_t v) { return __builtin_bswap32(v); }

// Message words and the length are big-endian: byte 0 is the top byte of the word.
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = SwapByteOrder32(v);
    return v;
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = SwapByteOrder32(v);
    std::memcpy(p, &v, 4);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Portable compression: the 80 steps unrolled with the five working variables renamed from step
// to step instead of moved, and the message schedule kept as a ring of 16 words.

#define MC_SHA1_LOAD(i) (w[i] = LoadBE32(data + 4 * (i)))
// Schedule word i is rotl(w[i-3] ^ w[i-8] ^ w[i-14] ^ w[i-16], 1). In a ring of 16, i+13, i+8 and
// i+2 are i-3, i-8 and i-14 mod 16, and slot i & 15 still holds w[i-16] until this step overwrites
// it.
#define MC_SHA1_NEXT(i) \
    (w[(i) & 15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// This equals (b & c) | (~b & d): the bits of c where b is set, and those of d elsewhere.
#define MC_SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MC_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// This is the majority function: a bit is set when at least two of b, c and d have it.
#define MC_SHA1_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// Each step adds into e and rotates b by 30; the caller's argument order shifts the roles instead
// of moving the five values.
#define MC_SHA1_R0(a, b, c, d, e, i)                                                  \
    e += MC_SHA1_CH(b, c, d) + MC_SHA1_LOAD(i) + 0x5A827999u + std::rotl(a, 5); \
    b = std::rotl(b, 30);
#define MC_SHA1_R1(a, b, c, d, e, i)                                                  \
    e += MC_SHA1_CH(b, c, d) + MC_SHA1_NEXT(i) + 0x5A827999u + std::rotl(a, 5); \
    b = std::rotl(b, 30);
#define MC_SHA1_R2(a, b, c, d, e, i)                                                      \
    e += MC_SHA1_PARITY(b, c, d) + MC_SHA1_NEXT(i) + 0x6ED9EBA1u + std::rotl(a, 5); \
    b = std::rotl(b, 30);
#define MC_SHA1_R3(a, b, c, d, e, i)                                                   \
    e += MC_SHA1_MAJ(b, c, d) + MC_SHA1_NEXT(i) + 0x8F1BBCDCu + std::rotl(a, 5); \
    b = std::rotl(b, 30);
#define MC_SHA1_R4(a, b, c, d, e, i)                                                      \
    e += MC_SHA1_PARITY(b, c, d) + MC_SHA1_NEXT(i) + 0xCA62C1D6u + std::rotl(a, 5); \
    b = std::rotl(b, 30);
// Each of the five steps shifts the names a..e by one place, so after five steps the names match
// their original roles again.
#define MC_SHA1_FIVE(R, i)    \
    R(a, b, c, d, e, (i))     \
    R(e, a, b, c, d, (i) + 1) \
    R(d, e, a, b, c, (i) + 2) \
    R(c, d, e, a, b, (i) + 3) \
    R(b, c, d, e, a, (i) + 4)
#define MC_SHA1_TWENTY(R, i) MC_SHA1_FIVE(R, i) MC_SHA1_FIVE(R, (i) + 5) MC_SHA1_FIVE(R, (i) + 10) MC_SHA1_FIVE(R, (i) + 15)

void mc_detail::Sha1CompressPortable(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t w[16];
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // Steps 0..15 load the block's words, while steps 16..19 keep the first function but take
        // computed schedule words.
        MC_SHA1_FIVE(MC_SHA1_R0, 0)
        MC_SHA1_FIVE(MC_SHA1_R0, 5)
        MC_SHA1_FIVE(MC_SHA1_R0, 10)
        MC_SHA1_R0(a, b, c, d, e, 15)
        MC_SHA1_R1(e, a, b, c, d, 16)
        MC_SHA1_R1(d, e, a, b, c, 17)
        MC_SHA1_R1(c, d, e, a, b, 18)
        MC_SHA1_R1(b, c, d, e, a, 19)
        MC_SHA1_TWENTY(MC_SHA1_R2, 20)
        MC_SHA1_TWENTY(MC_SHA1_R3, 40)
        MC_SHA1_TWENTY(MC_SHA1_R4, 60)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
    // The schedule holds message words, so it is cleared after the last block.
    mc_detail::SecureZero(w, sizeof w);
}

#undef MC_SHA1_LOAD
#undef MC_SHA1_NEXT
#undef MC_SHA1_CH
#undef MC_SHA1_PARITY
#undef MC_SHA1_MAJ
#undef MC_SHA1_R0
#undef MC_SHA1_R1
#undef MC_SHA1_R2
#undef MC_SHA1_R3
#undef MC_SHA1_R4
#undef MC_SHA1_FIVE
#undef MC_SHA1_TWENTY

// ---------------------------------------------------------------------------------------------
// TMC_sha1

TMC_sha1::TMC_sha1(Engine engine) {
    // The hardware probe runs once per process. Engine::Portable forces the portable routine; any
    // other value uses hardware only when it is present.
    static const bool supported = mc_detail::Sha1HardwareSupported();
    fHardware = supported && engine != Engine::Portable;
}

TMC_sha1::~TMC_sha1() { WipeState(); }

bool TMC_sha1::HardwareAvailable() { return mc_detail::Sha1HardwareSupported(); }

void TMC_sha1::Compress(const std::uint8_t* data, std::size_t blocks) {
    if (fHardware)
        mc_detail::Sha1CompressHardware(fChainWords, data, blocks);
    else
        mc_detail::Sha1CompressPortable(fChainWords, data, blocks);
}

void TMC_sha1::StartDigest() {
    // Wiping first discards any unfinished digest, so StartDigest may be called at any time.
    WipeState();
    std::memcpy(fChainWords, kInitialChain, sizeof fChainWords);
    fStarted = true;
}

void TMC_sha1::WipeState() {
    fBitCountHigh = 0;
    fBitCountLow = 0;
    fBufferUsed = 0;
    mc_detail::SecureZero(fBlockBuffer, sizeof fBlockBuffer);
    mc_detail::SecureZero(fChainWords, sizeof fChainWords);
    fStarted = false;
}

void TMC_sha1::AddBytes(const void* buffer, std::uint32_t count) {
    if (!fStarted) throw EMC_hash(kMsgHashNotInitialized);
    if (count == 0) return;

    // The bit count spans two words. count << 3 loses count's top three bits, which count >> 29
    // adds to the high word, and a wrapped low word carries one: count 0x20000000 adds 0 to the
    // low word and 1 to the high word.
    const std::uint32_t bits = count << 3;
    fBitCountHigh += count >> 29;
    fBitCountLow += bits;
    if (fBitCountLow < bits) ++fBitCountHigh;

    const auto* p = static_cast<const std::uint8_t*>(buffer);
    if (fBufferUsed != 0) {
        const std::uint32_t free = 64 - fBufferUsed;
        // The test is strict: input that exactly fills the buffer is compressed at once, so
        // fBufferUsed never reaches 64.
        if (count < free) {
            std::memcpy(fBlockBuffer + fBufferUsed, p, count);
            fBufferUsed += count;
            return;
        }
        std::memcpy(fBlockBuffer + fBufferUsed, p, free);
        Compress(fBlockBuffer, 1);
        fBufferUsed = 0;
        p += free;
        count -= free;
    }
    // Whole blocks are compressed straight from the caller's buffer.
    if (const std::uint32_t blocks = count / 64) {
        Compress(p, blocks);
        p += std::size_t{blocks} * 64;
        count %= 64;
    }
    // At most 63 bytes are left for the next call or for FinishDigest.
    if (count) {
        std::memcpy(fBlockBuffer, p, count);
        fBufferUsed = count;
    }
}

void TMC_sha1::FinishDigest(void* digest) {
    if (!fStarted) throw EMC_hash(kMsgHashNotInitialized);

    // The padding area is cleared here rather than trusted to be zero.
    fBlockBuffer[fBufferUsed] = 0x80;
    // fBufferUsed is at most 63, so the 0x80 marker fits and the memset clears the rest of the
    // block after it.
    std::memset(fBlockBuffer + fBufferUsed + 1, 0, 63 - fBufferUsed);
    // With 55 bytes buffered, the marker and the 8-byte length fit in one block; with 56 or more,
    // an extra block is compressed first and a fresh zeroed block carries the length.
    if (fBufferUsed >= 56) {
        Compress(fBlockBuffer, 1);
        std::memset(fBlockBuffer, 0, 56);
    }
    // The bit count goes into the last eight bytes, big-endian, high word first.
    StoreBE32(fBlockBuffer + 56, fBitCountHigh);
    StoreBE32(fBlockBuffer + 60, fBitCountLow);
    Compress(fBlockBuffer, 1);

    auto* out = static_cast<std::uint8_t*>(digest);
    for (int i = 0; i < 5; ++i) StoreBE32(out + 4 * i, fChainWords[i]);
    // The digest ends here; AddBytes or FinishDigest raises again until the next StartDigest.
    WipeState();
}

bool TMC_sha1::PassesKnownAnswers() const {
    static constexpr std::uint8_t kAbc[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                              0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    static constexpr std::uint8_t kTwoBlocks[20] = {0x84, 0x98, 0x3E, 0x44, 0x1C, 0x3B, 0xD2, 0x6E, 0xBA, 0xAE,
                                                    0x4A, 0xA1, 0xF9, 0x51, 0x29, 0xE5, 0xE5, 0x46, 0x70, 0xF1};
    // A separate object leaves this object's digest state untouched. The second message is 56
    // bytes long, so it takes FinishDigest's two-block path.
    TMC_sha1 sha;
    std::uint8_t d1[20], d2[20];
    sha.StartDigest();
    sha.HashText("abc");
    sha.FinishDigest(d1);
    sha.StartDigest();
    sha.HashText("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    sha.FinishDigest(d2);
    return std::memcmp(d1, kAbc, 20) == 0 && std::memcmp(d2, kTwoBlocks, 20) == 0;
}
