// TMC_blockcipher64: key set-up with a starting block, the chaining register and the five
// chaining modes for any cipher with a 64-bit block. A concrete cipher supplies ExpandKey,
// EncipherBlock and DecipherBlock.
#pragma once

#include <array>
#include <cstdint>

#include "MCcrypt.h"

class TMC_blockcipher64 : public TMC_blockcipher {
public:
    static constexpr int kBlockBits = 64;
    static constexpr std::uint32_t kBlockBytes = 8;
    // Byte of the block that is enciphered to give the starting block when none is given.
    static constexpr std::uint8_t kStartBlockFill = 0x00;
    // Byte that the blocks are filled with while no key is set.
    static constexpr std::uint8_t kWipeFill = 0xFF;

    TMC_blockcipher64();
    ~TMC_blockcipher64() override;

    int BlockBits() const override { return kBlockBits; }

    void SetKey(const void* key, std::uint32_t sizeBits, const void* startBlock = nullptr) override;
    void WipeKey() override;
    void RestartChain() override;
    void SetStartBlock(const void* block) override;
    // The current chaining register (not the starting block).
    void ReadChainBlock(void* block) override;

    void CbcEncrypt(const void* in, void* out, std::uint32_t count) override;
    void CbcDecrypt(const void* in, void* out, std::uint32_t count) override;
    void Cfb8Encrypt(const void* in, void* out, std::uint32_t count) override;
    void Cfb8Decrypt(const void* in, void* out, std::uint32_t count) override;
    void CfbBlockEncrypt(const void* in, void* out, std::uint32_t count) override;
    void CfbBlockDecrypt(const void* in, void* out, std::uint32_t count) override;
    void OfbEncrypt(const void* in, void* out, std::uint32_t count) override;
    void OfbDecrypt(const void* in, void* out, std::uint32_t count) override;
    void CtrEncrypt(const void* in, void* out, std::uint32_t count) override;
    void CtrDecrypt(const void* in, void* out, std::uint32_t count) override;

    // Adds 1 to the chaining register read as a big-endian 64-bit number (all 0xFF wraps to 0).
    void StepCounter();

protected:
    // Raises EMC_blockcipher "Cipher not initialized" when no key is set.
    void RequireKey() const;
    void FinishPartialBlock(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t count);

    std::array<std::uint8_t, 8> fStartBlock;
    std::array<std::uint8_t, 8> fChainBlock;

private:
    // Output feedback and counter share this: Count bytes xored with a keystream block made
    // from the register per block.
    template <class NextKeystream>
    void KeystreamXor(const void* in, void* out, std::uint32_t count, NextKeystream next);
};
