/*
 * Implements the chaining register and the CBC, 8-bit CFB, block CFB, OFB and CTR modes for
 * 64-bit-block ciphers on top of a descendant's ExpandKey, EncipherBlock and DecipherBlock. SetKey
 * validates through the base class, expands the key, fixes the starting block and copies it into
 * the register. Each mode then reads and advances fChainBlock, so successive calls continue one
 * stream until RestartChain or SetStartBlock resets it. Each mode method first calls RequireKey.
 * Both blocks hold the wipe byte while no key is set and are overwritten on WipeKey and
 * destruction.
 */
#include "MCblockciphers.h"

#include <cstring>

#include "MCwipe.h"

using Block = std::array<std::uint8_t, 8>;

TMC_blockcipher64::TMC_blockcipher64() {
    fStartBlock.fill(kWipeFill);
    fChainBlock.fill(kWipeFill);
}

TMC_blockcipher64::~TMC_blockcipher64() {
    mc_detail::SecureFill(fStartBlock.data(), kWipeFill, fStartBlock.size());
    mc_detail::SecureFill(fChainBlock.data(), kWipeFill, fChainBlock.size());
}

void TMC_blockcipher64::RequireKey() const {
    if (!fKeyed) throw EMC_blockcipher(kMsgCipherNotInitialized);
}

// The bytes after the last whole block, in the chaining modes that feed back whole blocks: the
// register is enciphered once more and its first bytes are the key stream.
void TMC_blockcipher64::FinishPartialBlock(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t count) {
    if (count == 0) return;
    // The register is enciphered in place, so a later call continues from this changed register.
    // Encryption and decryption both reach here with the last ciphertext block in the register, so
    // they derive the same key stream and the tail round-trips.
    EncipherBlock(fChainBlock.data(), fChainBlock.data());
    for (std::uint32_t i = 0; i < count; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ fChainBlock[i]);
}

void TMC_blockcipher64::SetKey(const void* key, std::uint32_t sizeBits, const void* startBlock) {
    // The base call sets fKeyed before the steps below, which RestartChain needs; without it
    // RequireKey would raise during SetKey itself.
    TMC_cipher::SetKey(key, sizeBits, startBlock);  // the checks; fKeyed is set from here on
    ExpandKey(key, sizeBits);
    if (startBlock) {
        std::memcpy(fStartBlock.data(), startBlock, kBlockBytes);
    } else {
        fStartBlock.fill(kStartBlockFill);
        // With no starting block given, the start is an all-kStartBlockFill block enciphered under
        // the new key, so it depends on the key.
        EncipherBlock(fStartBlock.data(), fStartBlock.data());
    }
    RestartChain();
}

void TMC_blockcipher64::WipeKey() {
    mc_detail::SecureFill(fStartBlock.data(), kWipeFill, fStartBlock.size());
    mc_detail::SecureFill(fChainBlock.data(), kWipeFill, fChainBlock.size());
    TMC_cipher::WipeKey();
}

void TMC_blockcipher64::RestartChain() {
    RequireKey();
    // Copies the starting block into the register, so the next mode call begins a fresh stream.
    fChainBlock = fStartBlock;
}

void TMC_blockcipher64::SetStartBlock(const void* block) {
    RequireKey();
    std::memcpy(fStartBlock.data(), block, kBlockBytes);
    fChainBlock = fStartBlock;
}

void TMC_blockcipher64::ReadChainBlock(void* block) {
    RequireKey();
    std::memcpy(block, fChainBlock.data(), kBlockBytes);
}

void TMC_blockcipher64::StepCounter() {
    // Increments the register as a big-endian number: the last byte rises, and a carry moves left
    // only when a byte wraps to 0. For example, 00..00 FF becomes 00..01 00.
    for (int i = 7; i >= 0; --i)
        if (++fChainBlock[i] != 0) break;
}

// Every mode reads the whole input block before it writes the output block, so In and Out may
// be the same memory.

void TMC_blockcipher64::CbcEncrypt(const void* in, void* out, std::uint32_t count) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    for (std::uint32_t n = count / kBlockBytes; n > 0; --n, src += kBlockBytes, dst += kBlockBytes) {
        Block b;
        std::memcpy(b.data(), src, kBlockBytes);
        // This is CBC: the plaintext is xored with the previous ciphertext (the register) and
        // enciphered. The result is written straight into the register, so it becomes the chain
        // value for the next block.
        XorBytes(b.data(), fChainBlock.data(), kBlockBytes);
        EncipherBlock(b.data(), fChainBlock.data());
        std::memcpy(dst, fChainBlock.data(), kBlockBytes);
    }
    FinishPartialBlock(src, dst, count % kBlockBytes);
}

void TMC_blockcipher64::CbcDecrypt(const void* in, void* out, std::uint32_t count) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    for (std::uint32_t n = count / kBlockBytes; n > 0; --n, src += kBlockBytes, dst += kBlockBytes) {
        Block x, p;
        // The ciphertext is copied into x before decryption, so the register can take x even when
        // In and Out are the same memory.
        std::memcpy(x.data(), src, kBlockBytes);
        DecipherBlock(x.data(), p.data());
        XorBytes(p.data(), fChainBlock.data(), kBlockBytes);
        fChainBlock = x;
        std::memcpy(dst, p.data(), kBlockBytes);
    }
    FinishPartialBlock(src, dst, count % kBlockBytes);
}

void TMC_blockcipher64::Cfb8Encrypt(const void* in, void* out, std::uint32_t count) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    Block t;
    for (std::uint32_t i = 0; i < count; ++i) {
        EncipherBlock(fChainBlock.data(), t.data());
        // Only the first byte of the enciphered register is used per input byte. The register
        // shifts left one byte and takes the ciphertext byte as its last byte.
        const auto x = static_cast<std::uint8_t>(src[i] ^ t[0]);
        std::memmove(fChainBlock.data(), fChainBlock.data() + 1, kBlockBytes - 1);
        fChainBlock[7] = x;
        dst[i] = x;
    }
    mc_detail::SecureZero(t.data(), t.size());
}

void TMC_blockcipher64::Cfb8Decrypt(const void* in, void* out, std::uint32_t count) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    Block t;
    for (std::uint32_t i = 0; i < count; ++i) {
        EncipherBlock(fChainBlock.data(), t.data());
        const std::uint8_t x = src[i];
        std::memmove(fChainBlock.data(), fChainBlock.data() + 1, kBlockBytes - 1);
        // Decryption feeds the input byte, which is the ciphertext, into the register, so both
        // directions keep the same register.
        fChainBlock[7] = x;
        dst[i] = static_cast<std::uint8_t>(x ^ t[0]);
    }
    mc_detail::SecureZero(t.data(), t.size());
}

void TMC_blockcipher64::CfbBlockEncrypt(const void* in, void* out, std::uint32_t count) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    for (std::uint32_t n = count / kBlockBytes; n > 0; --n, src += kBlockBytes, dst += kBlockBytes) {
        EncipherBlock(fChainBlock.data(), fChainBlock.data());
        XorBytes(fChainBlock.data(), src, kBlockBytes);  // the register becomes the ciphertext
        std::memcpy(dst, fChainBlock.data(), kBlockBytes);
    }
    FinishPartialBlock(src, dst, count % kBlockBytes);
}

void TMC_blockcipher64::CfbBlockDecrypt(const void* in, void* out, std::uint32_t count) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    for (std::uint32_t n = count / kBlockBytes; n > 0; --n, src += kBlockBytes, dst += kBlockBytes) {
        Block t, x;
        // The enciphered register is the key stream, and the saved ciphertext x becomes the next
        // register value, which matches what encryption left there.
        EncipherBlock(fChainBlock.data(), t.data());
        std::memcpy(x.data(), src, kBlockBytes);
        XorBytes(t.data(), x.data(), kBlockBytes);
        fChainBlock = x;
        std::memcpy(dst, t.data(), kBlockBytes);
    }
    FinishPartialBlock(src, dst, count % kBlockBytes);
}

template <class NextKeystream>
void TMC_blockcipher64::KeystreamXor(const void* in, void* out, std::uint32_t count, NextKeystream next) {
    RequireKey();
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    Block t;
    // The loop counter is 64-bit, so `done += 8` cannot wrap around a count near the 32-bit limit.
    // A final partial block uses only its first n bytes, and the rest of that key stream block is
    // discarded rather than kept for the next call.
    for (std::uint64_t done = 0; done < count; done += kBlockBytes) {
        next(t);
        const std::uint64_t n = count - done < kBlockBytes ? count - done : kBlockBytes;
        for (std::uint64_t i = 0; i < n; ++i) dst[done + i] = static_cast<std::uint8_t>(src[done + i] ^ t[i]);
    }
    mc_detail::SecureZero(t.data(), t.size());
}

void TMC_blockcipher64::OfbEncrypt(const void* in, void* out, std::uint32_t count) {
    KeystreamXor(in, out, count, [this](Block& t) {
        // In OFB the register is enciphered in place each block and never touches the data, so
        // decryption is the same operation.
        EncipherBlock(fChainBlock.data(), fChainBlock.data());
        t = fChainBlock;
    });
}

void TMC_blockcipher64::OfbDecrypt(const void* in, void* out, std::uint32_t count) { OfbEncrypt(in, out, count); }

void TMC_blockcipher64::CtrEncrypt(const void* in, void* out, std::uint32_t count) {
    KeystreamXor(in, out, count, [this](Block& t) {
        // In CTR the key stream is the enciphered counter, and the counter then steps by one per
        // 8-byte block, including a partial final block.
        EncipherBlock(fChainBlock.data(), t.data());
        StepCounter();
    });
}

void TMC_blockcipher64::CtrDecrypt(const void* in, void* out, std::uint32_t count) { CtrEncrypt(in, out, count); }
