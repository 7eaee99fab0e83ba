// SHA-1 (FIPS 180-4) as a TMC_hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "MCcrypt.h"

class TMC_sha1 final : public TMC_hash {
public:
    static constexpr int kAlgorithmNumber = 2;
    static constexpr int kDigestBits = 160;
    static constexpr std::size_t kDigestBytes = kDigestBits / 8;

    // How blocks are compressed: the processor's SHA instructions when it has them (chosen at
    // run time), or the portable code. Both give the same digests.
    enum class Engine { Automatic, Portable, Hardware };

    explicit TMC_sha1(Engine engine = Engine::Automatic);
    ~TMC_sha1() override;

    // The descriptor that SetKeyFromPassPhrase takes.
    static MC_HashClass ClassRef() { return MC_HashClassOf<TMC_sha1>(); }
    // Whether this processor has the SHA instructions.
    static bool HardwareAvailable();
    // The engine in use: Portable or Hardware (Hardware is asked for in vain without support).
    Engine EngineInUse() const { return fHardware ? Engine::Hardware : Engine::Portable; }

    int AlgorithmNumber() const override { return kAlgorithmNumber; }
    std::string AlgorithmName() const override { return "SHA1"; }
    int DigestBits() const override { return kDigestBits; }
    bool PassesKnownAnswers() const override;

    // Discards any digest in progress and starts a new one.
    void StartDigest() override;
    // Writes the 20-byte digest and returns to the idle state, all digest state wiped.
    void FinishDigest(void* digest) override;
    void WipeState() override;
    void AddBytes(const void* buffer, std::uint32_t count) override;

private:
    void Compress(const std::uint8_t* data, std::size_t blocks);

    std::uint32_t fBitCountHigh = 0;
    std::uint32_t fBitCountLow = 0;
    std::uint32_t fBufferUsed = 0;
    std::uint32_t fChainWords[5] = {};
    std::uint8_t fBlockBuffer[64] = {};
    bool fHardware = false;
};
