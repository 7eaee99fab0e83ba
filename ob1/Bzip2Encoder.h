// A bzip2 block compressor whose blocks can be joined, bit for bit, into one stream.
//
// Each block is self-contained: its run-length coding starts afresh and its CRC covers exactly the
// bytes it holds, so blocks compressed on different threads from consecutive slices of a file,
// written one after the other between the stream header "BZh9" and the end-of-stream record,
// make a valid stream of that file. The stream's CRC is built from the block CRCs with
// `CombineStreamCrc`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The bzip2 CRC (polynomial 0x04C11DB7, most significant bit first, register started at
// 0xFFFFFFFF and complemented at the end) of `size` bytes.
std::uint32_t Bzip2Crc(const void* data, std::size_t size);

// The stream CRC after a block with CRC `blockCrc`: rotate left by one bit, then xor.
inline std::uint32_t CombineStreamCrc(std::uint32_t streamCrc, std::uint32_t blockCrc) {
    return ((streamCrc << 1) | (streamCrc >> 31)) ^ blockCrc;
}

class Bzip2BlockEncoder {
public:
    // The most bytes a block holds after its run-length coding. A stream that says block size 9
    // allows 900,000; the coding adds at most 5 bytes at a time, so stopping once this many are in
    // stays below it.
    static constexpr std::size_t kMaxBlock = 899981;

    struct Block {
        std::unique_ptr<unsigned char[]> bits;  // most significant bit first, from the block magic on
        std::size_t capacity = 0;               // bytes allocated at `bits`
        std::uint64_t bitCount = 0;
        std::uint32_t crc = 0;  // of the bytes the block holds
    };

    Bzip2BlockEncoder();
    ~Bzip2BlockEncoder();
    Bzip2BlockEncoder(const Bzip2BlockEncoder&) = delete;
    Bzip2BlockEncoder& operator=(const Bzip2BlockEncoder&) = delete;

    // Compresses data[0, size) into blocks stored in blocks[0, n) and returns n: one block unless
    // the run-length coded form outgrows kMaxBlock, none for size 0. The vector keeps the buffers
    // of earlier calls for reuse. Throws std::bad_alloc when memory runs out.
    std::size_t Encode(const unsigned char* data, std::size_t size, std::vector<Block>& blocks);

private:
    // Compresses block_[0, nblock) into `out`.
    void CompressBlock(std::size_t nblock, std::uint32_t crc, Block& out);

    // Work buffers, left uninitialised: every byte is written before it is read.
    std::unique_ptr<unsigned char[]> block_;    // run-length coded input, then its last column
    std::unique_ptr<unsigned char[]> rotated_;  // the block from its least rotation on
    struct FreeDeleter {
        void operator()(void* p) const noexcept;
    };
    std::unique_ptr<std::int32_t[], FreeDeleter> suffixes_;  // suffix array of rotated_
    std::unique_ptr<std::uint16_t[]> mtf_;      // move-to-front and zero-run coded symbols
};
