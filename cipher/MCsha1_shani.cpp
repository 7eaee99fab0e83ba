// SHA-1 block compression with the x86 SHA instructions. Only this file's functions are compiled
// for them (through a target attribute), so the library runs on any x86-64; the caller uses them
// only after Sha1HardwareSupported() said yes.
#include "MCsha1_compress.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

bool mc_detail::Sha1HardwareSupported() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// Four steps per instruction: W holds the message words of the group (and, from the second group
// on, the E value folded in by sha1nexte). Group g uses the round function g / 5.
#define MC_SHANI_GROUP(g)                                                                       \
    do {                                                                                        \
        __m128i& wg = msg[(g) % 4];                                                             \
        if ((g) == 0) {                                                                         \
            e = _mm_add_epi32(e, wg);                                                           \
        } else {                                                                                \
            e = _mm_sha1nexte_epu32(eSaved, wg);                                                \
        }                                                                                       \
        eSaved = abcd;                                                                          \
        /* message schedule: W(g+1) finished, W(g+2) and W(g+3) prepared */                     \
        if ((g) >= 3 && (g) <= 18) msg[((g) + 1) % 4] = _mm_sha1msg2_epu32(msg[((g) + 1) % 4], wg); \
        abcd = _mm_sha1rnds4_epu32(abcd, e, (g) / 5);                                           \
        if ((g) >= 1 && (g) <= 16) msg[((g) + 3) % 4] = _mm_sha1msg1_epu32(msg[((g) + 3) % 4], wg); \
        if ((g) >= 2 && (g) <= 17) msg[((g) + 2) % 4] = _mm_xor_si128(msg[((g) + 2) % 4], wg);     \
    } while (0)

__attribute__((target("sha,sse4.1,ssse3"))) void mc_detail::Sha1CompressHardware(std::uint32_t state[5],
                                                                                  const std::uint8_t* data,
                                                                                  std::size_t blocks) {
    // The big-endian words of a block, word 0 in the highest lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdStart = abcd;
        const __m128i eStart = e;
        __m128i eSaved;
        __m128i msg[4];
        for (int i = 0; i < 4; ++i)
            msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);

        MC_SHANI_GROUP(0);
        MC_SHANI_GROUP(1);
        MC_SHANI_GROUP(2);
        MC_SHANI_GROUP(3);
        MC_SHANI_GROUP(4);
        MC_SHANI_GROUP(5);
        MC_SHANI_GROUP(6);
        MC_SHANI_GROUP(7);
        MC_SHANI_GROUP(8);
        MC_SHANI_GROUP(9);
        MC_SHANI_GROUP(10);
        MC_SHANI_GROUP(11);
        MC_SHANI_GROUP(12);
        MC_SHANI_GROUP(13);
        MC_SHANI_GROUP(14);
        MC_SHANI_GROUP(15);
        MC_SHANI_GROUP(16);
        MC_SHANI_GROUP(17);
        MC_SHANI_GROUP(18);
        MC_SHANI_GROUP(19);

        e = _mm_sha1nexte_epu32(eSaved, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}

#undef MC_SHANI_GROUP

#else

bool mc_detail::Sha1HardwareSupported() { return false; }

void mc_detail::Sha1CompressHardware(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks) {
    Sha1CompressPortable(state, data, blocks);
}

#endif
