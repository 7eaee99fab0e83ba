// The Data Encryption Standard as a 64-bit block cipher on the TMC_blockcipher64 framework.
//
// Byte 0 of a key or block holds bits 1 to 8 of the standard's 64-bit string (bit 1 its most
// significant bit); with this order the cipher is the standard one byte for byte. The parity bits
// of the key (the low bit of each byte) take no part.
#pragma once

#include <array>
#include <cstdint>

#include "MCblockciphers.h"

class TMC_customdes : public TMC_blockcipher64 {
public:
    // The 48-bit subkey of each round as eight 6-bit groups, four to a word, one to a byte
    // (most significant byte first): the groups that meet the eight S-boxes in order.
    using RoundKeys = std::array<std::array<std::uint32_t, 2>, 16>;

    static void BuildRoundKeys(const std::uint8_t key[8], RoundKeys& roundKeys);
    static void EncipherWithRoundKeys(const void* inBlock, void* outBlock, const RoundKeys& roundKeys);
    static void DecipherWithRoundKeys(const void* inBlock, void* outBlock, const RoundKeys& roundKeys);
};

class TMC_des final : public TMC_customdes {
public:
    static constexpr int kAlgorithmNumber = 23;
    static constexpr int kMaxKeyBits = 64;

    TMC_des();
    ~TMC_des() override;

    int AlgorithmNumber() const override { return kAlgorithmNumber; }
    std::string AlgorithmName() const override { return "DES"; }
    int MaxKeyBits() const override { return kMaxKeyBits; }
    // Checks two published known-answer triples on an object of its own.
    bool PassesKnownAnswers() const override;

    // Clears the round keys, then the blocks and the keyed state.
    void WipeKey() override;
    // The first SizeBits / 8 bytes of Key, padded with zero bytes to eight; with a count that is
    // not a multiple of 8 the last 4 bits are dropped.
    void ExpandKey(const void* key, std::uint32_t sizeBits) override;
    void EncipherBlock(const void* inBlock, void* outBlock) override;
    void DecipherBlock(const void* inBlock, void* outBlock) override;

private:
    RoundKeys fRoundKeys;
};
