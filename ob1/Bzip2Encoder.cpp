#include "Bzip2Encoder.h"

#include <divsufsort.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

namespace {

// Table k holds the CRC register change of a byte followed by k zero bytes, so eight bytes are
// taken at a time.
struct CrcTables {
    std::uint32_t t[8][256];
    CrcTables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t c = b << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
            t[0][b] = c;
        }
        for (int k = 1; k < 8; ++k)
            for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 24];
    }
};

const CrcTables& Tables() {
    static const CrcTables tables;
    return tables;
}

constexpr std::uint32_t kBlockMagicHigh = 0x314159;
constexpr std::uint32_t kBlockMagicLow = 0x265359;
constexpr std::size_t kGroupSize = 50;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxCodeLength = 17;  // decoders accept 20; shorter codes keep the tables compact
constexpr int kIterations = 4;      // rounds of choosing a table per group and refitting the tables
constexpr std::uint16_t kRunA = 0;
constexpr std::uint16_t kRunB = 1;

// Appends bits, most significant first, to a byte buffer sized beforehand.
class BitSink {
public:
    explicit BitSink(unsigned char* out) : out_(out), start_(out) {}

    // The low `n` bits of `v` (n at most 32; the other bits of v must be zero).
    void Put(std::uint32_t v, int n) {
        acc_ = (acc_ << n) | v;
        pending_ += n;
        if (pending_ >= 32) {
            pending_ -= 32;
            const auto w = static_cast<std::uint32_t>(acc_ >> pending_);
            out_[0] = static_cast<unsigned char>(w >> 24);
            out_[1] = static_cast<unsigned char>(w >> 16);
            out_[2] = static_cast<unsigned char>(w >> 8);
            out_[3] = static_cast<unsigned char>(w);
            out_ += 4;
        }
    }

    // Writes out the bits still held, the last byte padded with zeros; returns the bit count.
    std::uint64_t Finish() {
        const std::uint64_t bits = std::uint64_t(out_ - start_) * 8 + pending_;
        while (pending_ > 0) {
            const int take = std::min(pending_, 8);
            pending_ -= take;
            *out_++ = static_cast<unsigned char>(((acc_ >> pending_) & ((1u << take) - 1)) << (8 - take));
        }
        return bits;
    }

private:
    unsigned char* out_;
    unsigned char* start_;
    std::uint64_t acc_ = 0;
    int pending_ = 0;
};

// Start of the least rotation of s[0, n): two candidates race, and on a mismatch after k equal
// bytes the larger one (and the k starts behind it, which cannot be least either) drops out.
std::size_t LeastRotation(const unsigned char* s, std::size_t n) {
    std::size_t i = 0, j = 1, k = 0;
    while (i < n && j < n && k < n) {
        std::size_t a = i + k, b = j + k;
        if (a >= n) a -= n;
        if (b >= n) b -= n;
        if (s[a] == s[b]) {
            ++k;
            continue;
        }
        if (s[a] > s[b])
            i += k + 1;
        else
            j += k + 1;
        if (i == j) ++j;
        k = 0;
    }
    return std::min(i, j);
}

// Finds `c` in the move-to-front list (it is there, after position 0) and moves it to the front
// (the caller writes it there); returns where it was. The list has 16 bytes of room before it and
// after its 256 bytes.
inline std::size_t MoveToFront(unsigned char* front, unsigned char c) {
    if (front[1] == c) {
        front[1] = front[0];
        return 1;
    }
#if defined(__SSE2__)
    // Random data puts a byte about 128 places back: search and move 16 bytes at a time. The move
    // goes from the top down; the lowest piece writes into the room before the list.
    const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
    std::size_t j = 0;
    for (std::size_t k = 0;; k += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(front + k));
        if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, needle))) {
            j = k + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
        }
    }
    for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(j); k > 0; k -= 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(front + k - 15),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(front + k - 16)));
    return j;
#else
    const auto j = static_cast<std::size_t>(static_cast<const unsigned char*>(std::memchr(front + 2, c, 254)) - front);
    std::memmove(front + 1, front, j);
    return j;
#endif
}

// Huffman code lengths for the frequencies (a frequency of 0 counts as 1, since every symbol of
// the alphabet gets a code), none longer than kMaxCodeLength: while the tree is too deep, the
// weights are flattened and the tree built again.
void MakeCodeLengths(unsigned char* lengths, const std::uint32_t* freq, int alphaSize) {
    std::uint32_t weight[kMaxAlpha];
    for (int i = 0; i < alphaSize; ++i) weight[i] = freq[i] == 0 ? 1 : freq[i];
    int order[kMaxAlpha];
    std::uint64_t nodeWeight[2 * kMaxAlpha];
    int parent[2 * kMaxAlpha];
    int depth[2 * kMaxAlpha];
    for (;;) {
        std::iota(order, order + alphaSize, 0);
        std::stable_sort(order, order + alphaSize, [&](int a, int b) { return weight[a] < weight[b]; });
        for (int i = 0; i < alphaSize; ++i) nodeWeight[i] = weight[order[i]];
        // Leaves sorted by weight in [0, n); inner nodes are made in rising weight from n on, so
        // the two smallest nodes are always at the heads of the two queues.
        int leaf = 0, inner = alphaSize, made = alphaSize;
        auto take = [&]() {
            if (leaf < alphaSize && (inner == made || nodeWeight[leaf] <= nodeWeight[inner])) return leaf++;
            return inner++;
        };
        while (made < 2 * alphaSize - 1) {
            const int a = take();
            const int b = take();
            nodeWeight[made] = nodeWeight[a] + nodeWeight[b];
            parent[a] = parent[b] = made;
            ++made;
        }
        const int root = made - 1;
        depth[root] = 0;
        int deepest = 0;
        for (int node = root - 1; node >= 0; --node) {
            depth[node] = depth[parent[node]] + 1;
            if (node < alphaSize) deepest = std::max(deepest, depth[node]);
        }
        if (deepest <= kMaxCodeLength) {
            for (int i = 0; i < alphaSize; ++i) lengths[order[i]] = static_cast<unsigned char>(depth[i]);
            return;
        }
        for (int i = 0; i < alphaSize; ++i) weight[i] = 1 + weight[i] / 2;
    }
}

// Canonical codes as decoders rebuild them from the lengths: shorter codes first, and within a
// length in symbol order.
void AssignCodes(std::uint32_t* codes, const unsigned char* lengths, int alphaSize) {
    int minLen = 32, maxLen = 0;
    for (int i = 0; i < alphaSize; ++i) {
        minLen = std::min<int>(minLen, lengths[i]);
        maxLen = std::max<int>(maxLen, lengths[i]);
    }
    std::uint32_t next = 0;
    for (int len = minLen; len <= maxLen; ++len) {
        for (int i = 0; i < alphaSize; ++i)
            if (lengths[i] == len) codes[i] = next++;
        next <<= 1;
    }
}

}  // namespace

std::uint32_t Bzip2Crc(const void* data, std::size_t size) {
    const auto& t = Tables().t;
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint32_t c = 0xFFFFFFFFu;
    for (; size >= 8; size -= 8, p += 8) {
        const std::uint32_t hi = c ^ (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]);
        c = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; size > 0; --size, ++p) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
    return ~c;
}

namespace {

// Memory for an array that is read all over: in whole huge pages where the system offers them,
// which saves most of the address translation misses of the block sorting.
template <typename T>
T* AllocateLarge(std::size_t count) {
    constexpr std::size_t kHugePage = 2 << 20;
    const std::size_t bytes = (count * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, bytes);
    if (!p) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without huge pages the memory works all the same
    return static_cast<T*>(p);
}

}  // namespace

void Bzip2BlockEncoder::FreeDeleter::operator()(void* p) const noexcept { std::free(p); }

Bzip2BlockEncoder::Bzip2BlockEncoder()
    : block_(new unsigned char[kMaxBlock + 5]),
      rotated_(new unsigned char[kMaxBlock + 5]),
      suffixes_(AllocateLarge<std::int32_t>(kMaxBlock + 5)),
      mtf_(new std::uint16_t[kMaxBlock + 6]) {}

Bzip2BlockEncoder::~Bzip2BlockEncoder() = default;

std::size_t Bzip2BlockEncoder::Encode(const unsigned char* data, std::size_t size, std::vector<Block>& blocks) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < size) {
        // Run-length coding: a run of 4 to 255 equal bytes becomes the 4 bytes and a count byte.
        // A run never crosses into the next block.
        const std::size_t start = pos;
        unsigned char* b = block_.get();
        std::size_t n = 0;
        while (pos < size && n < kMaxBlock) {
            const unsigned char c = data[pos];
            const std::size_t limit = std::min(size, pos + 255);
            std::size_t end = pos + 1;
            while (end < limit && data[end] == c) ++end;
            const std::size_t run = end - pos;
            if (run < 4) {
                for (std::size_t r = 0; r < run; ++r) b[n++] = c;
            } else {
                b[n] = b[n + 1] = b[n + 2] = b[n + 3] = c;
                b[n + 4] = static_cast<unsigned char>(run - 4);
                n += 5;
            }
            pos = end;
        }
        if (blocks.size() <= count) blocks.emplace_back();
        CompressBlock(n, Bzip2Crc(data + start, pos - start), blocks[count]);
        ++count;
    }
    return count;
}

void Bzip2BlockEncoder::CompressBlock(std::size_t n, std::uint32_t crc, Block& out) {
    // Block sorting. The rows are the block's rotations in sorted order. Started at its least
    // rotation, the block is a power of a word that is smaller than each of its own rotations, and
    // for such a text the order of its suffixes (a suffix before any longer one it begins) is the
    // order of its rotations; rotations that are equal in full give equal last bytes, so their
    // order does not matter.
    unsigned char* b = block_.get();
    unsigned char* rot = rotated_.get();
    const std::size_t r = LeastRotation(b, n);
    std::memcpy(rot, b + r, n - r);
    std::memcpy(rot + (n - r), b, r);
    std::int32_t* sa = suffixes_.get();
    if (divsufsort(rot, sa, static_cast<saidx_t>(n)) != 0) throw std::bad_alloc();
    const std::size_t origin = (n - r) % n;  // where the block itself starts in `rot`
    std::uint32_t origPtr = 0;
    bool inUse[256] = {};
    unsigned char* last = b;  // the last column replaces the block
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t j = static_cast<std::size_t>(sa[k]);
        last[k] = rot[j == 0 ? n - 1 : j - 1];
        inUse[last[k]] = true;
        if (j == origin) origPtr = static_cast<std::uint32_t>(k);
    }

    // Move-to-front over the bytes in use, runs of the front byte written as bijective base-2
    // numbers in the digits RUNA (1) and RUNB (2), every other position p as symbol p + 1.
    unsigned char toSeq[256];
    int nInUse = 0;
    for (int c = 0; c < 256; ++c)
        if (inUse[c]) toSeq[c] = static_cast<unsigned char>(nInUse++);
    const int alphaSize = nInUse + 2;
    const auto eob = static_cast<std::uint16_t>(nInUse + 1);
    std::uint32_t freq[kMaxAlpha] = {};
    std::uint16_t* m = mtf_.get();
    std::size_t w = 0;
    {
        // The list with 16 bytes of room on either side, so that it can be searched and moved
        // 16 bytes at a time.
        alignas(16) unsigned char list[16 + 256 + 16] = {};
        unsigned char* const front = list + 16;
        for (int i = 0; i < nInUse; ++i) front[i] = static_cast<unsigned char>(i);
        std::uint32_t zeros = 0;
        auto flushZeros = [&] {
            std::uint32_t z = zeros - 1;
            for (;;) {
                const std::uint16_t digit = (z & 1) ? kRunB : kRunA;
                m[w++] = digit;
                ++freq[digit];
                if (z < 2) break;
                z = (z - 2) / 2;
            }
            zeros = 0;
        };
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned char c = toSeq[last[k]];
            if (front[0] == c) {
                ++zeros;
                continue;
            }
            if (zeros > 0) flushZeros();
            const std::size_t j = MoveToFront(front, c);
            front[0] = c;
            const auto sym = static_cast<std::uint16_t>(j + 1);
            m[w++] = sym;
            ++freq[sym];
        }
        if (zeros > 0) flushZeros();
        m[w++] = eob;
        ++freq[eob];
    }
    const std::size_t nMtf = w;

    // Code tables: groups of 50 symbols each choose the table that codes them shortest, then the
    // tables are refitted to the groups that chose them, a few rounds over.
    const int nGroups = nMtf < 200 ? 2 : nMtf < 600 ? 3 : nMtf < 1200 ? 4 : nMtf < 2400 ? 5 : 6;
    const std::size_t nSelectors = (nMtf + kGroupSize - 1) / kGroupSize;
    unsigned char lengths[kMaxGroups][kMaxAlpha];
    {
        // First tables: each takes a run of symbols holding about an equal share of the counts.
        std::uint64_t remaining = nMtf;
        int gs = 0;
        for (int part = nGroups; part > 0; --part) {
            const std::uint64_t target = remaining / part;
            int ge = gs - 1;
            std::uint64_t got = 0;
            while (got < target && ge < alphaSize - 1) got += freq[++ge];
            if (ge > gs && part != nGroups && part != 1 && (nGroups - part) % 2 == 1) got -= freq[ge--];
            for (int v = 0; v < alphaSize; ++v) lengths[part - 1][v] = (v >= gs && v <= ge) ? 0 : 15;
            gs = ge + 1;
            remaining -= got;
        }
    }
    std::vector<unsigned char> selectors(nSelectors);
    for (int iter = 0; iter < kIterations; ++iter) {
        std::uint32_t groupFreq[kMaxGroups][kMaxAlpha] = {};
        // The lengths of tables 0-3 and 4-5 packed in 16-bit lanes: a group's 50 symbols cost at
        // most 50 * 17 bits per table, which a lane holds.
        std::uint64_t packedLow[kMaxAlpha], packedHigh[kMaxAlpha];
        for (int v = 0; v < alphaSize; ++v) {
            std::uint64_t lo = 0, hi = 0;
            for (int t = 0; t < nGroups; ++t) {
                const std::uint64_t len = lengths[t][v];
                if (t < 4)
                    lo |= len << (16 * t);
                else
                    hi |= len << (16 * (t - 4));
            }
            packedLow[v] = lo;
            packedHigh[v] = hi;
        }
        for (std::size_t g = 0, gs = 0; gs < nMtf; ++g, gs += kGroupSize) {
            const std::size_t ge = std::min(gs + kGroupSize, nMtf);
            std::uint64_t lo = 0, hi = 0;
            for (std::size_t i = gs; i < ge; ++i) {
                lo += packedLow[m[i]];
                hi += packedHigh[m[i]];
            }
            int best = 0;
            std::uint32_t bestCost = static_cast<std::uint32_t>(lo & 0xFFFF);
            for (int t = 1; t < nGroups; ++t) {
                const auto cost = static_cast<std::uint32_t>((t < 4 ? lo >> (16 * t) : hi >> (16 * (t - 4))) & 0xFFFF);
                if (cost < bestCost) {
                    bestCost = cost;
                    best = t;
                }
            }
            selectors[g] = static_cast<unsigned char>(best);
            for (std::size_t i = gs; i < ge; ++i) ++groupFreq[best][m[i]];
        }
        for (int t = 0; t < nGroups; ++t) MakeCodeLengths(lengths[t], groupFreq[t], alphaSize);
    }
    std::uint32_t codes[kMaxGroups][kMaxAlpha];
    for (int t = 0; t < nGroups; ++t) AssignCodes(codes[t], lengths[t], alphaSize);

    // The bits. The bound covers the header, the map, selectors of up to 7 bits, tables of up to
    // 2 * 20 + 1 bits per symbol and every symbol at the longest code length.
    const std::size_t bound = 64 + 34 + nSelectors + kMaxGroups * kMaxAlpha * 41 / 8 + nMtf * kMaxCodeLength / 8 + 16;
    if (out.capacity < bound) {
        out.bits.reset();
        out.bits.reset(new unsigned char[bound]);
        out.capacity = bound;
    }
    BitSink s(out.bits.get());
    s.Put(kBlockMagicHigh, 24);
    s.Put(kBlockMagicLow, 24);
    s.Put(crc, 32);
    s.Put(0, 1);  // not randomised
    s.Put(origPtr, 24);
    std::uint32_t ranges = 0;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j)
            if (inUse[i * 16 + j]) ranges |= 0x8000u >> i;
    s.Put(ranges, 16);
    for (int i = 0; i < 16; ++i) {
        if (!(ranges & (0x8000u >> i))) continue;
        std::uint32_t bits = 0;
        for (int j = 0; j < 16; ++j)
            if (inUse[i * 16 + j]) bits |= 0x8000u >> j;
        s.Put(bits, 16);
    }
    s.Put(static_cast<std::uint32_t>(nGroups), 3);
    s.Put(static_cast<std::uint32_t>(nSelectors), 15);
    {
        unsigned char order[kMaxGroups];
        for (int t = 0; t < nGroups; ++t) order[t] = static_cast<unsigned char>(t);
        for (const unsigned char sel : selectors) {
            int j = 0;
            while (order[j] != sel) ++j;
            std::memmove(order + 1, order, static_cast<std::size_t>(j));
            order[0] = sel;
            s.Put(((1u << j) - 1) << 1, j + 1);  // j ones and a zero
        }
    }
    for (int t = 0; t < nGroups; ++t) {
        int curr = lengths[t][0];
        s.Put(static_cast<std::uint32_t>(curr), 5);
        for (int v = 0; v < alphaSize; ++v) {
            for (; curr < lengths[t][v]; ++curr) s.Put(2, 2);
            for (; curr > lengths[t][v]; --curr) s.Put(3, 2);
            s.Put(0, 1);
        }
    }
    for (std::size_t g = 0, gs = 0; gs < nMtf; ++g, gs += kGroupSize) {
        const std::size_t ge = std::min(gs + kGroupSize, nMtf);
        const unsigned char* len = lengths[selectors[g]];
        const std::uint32_t* code = codes[selectors[g]];
        for (std::size_t i = gs; i < ge; ++i) s.Put(code[m[i]], len[m[i]]);
    }
    out.bitCount = s.Finish();
    out.crc = crc;
}
