// Base classes of the hash and cipher components: TMC_hash, TMC_cipher, TMC_blockcipher, the
// chaining modes and the exceptions they raise.
//
// Strings handed to the library are bytes: what is hashed, enciphered and encoded are the bytes
// of the std::string / std::string_view as they are. The library never converts text.
//
// Hash and cipher objects hold key material, so they can be neither copied nor moved; every
// class wipes its own state in its own destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised by the hash operations ("Hash not initialized").
class EMC_hash : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by the cipher operations ("Invalid key size", "Unable to allocate sufficient memory for
// hash digest").
class EMC_cipher : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by the block-cipher operations ("Cipher not initialized").
class EMC_blockcipher : public EMC_cipher {
public:
    using EMC_cipher::EMC_cipher;
};

// The library's exact messages.
inline constexpr const char* kMsgHashNotInitialized = "Hash not initialized";
inline constexpr const char* kMsgInvalidKeySize = "Invalid key size";
inline constexpr const char* kMsgHashDigestMemory = "Unable to allocate sufficient memory for hash digest";
inline constexpr const char* kMsgCipherNotInitialized = "Cipher not initialized";

// A readable stream as HashStream sees it. Read copies up to Count bytes from the current
// position into Buffer and answers how many it copied; fewer than asked means the stream ended.
// A stream may raise an exception, which HashStream lets through.
class MC_ReadStream {
public:
    virtual ~MC_ReadStream() = default;
    virtual std::uint32_t Read(void* buffer, std::uint32_t count) = 0;
};

// A read stream over bytes in memory.
class MC_MemoryReadStream : public MC_ReadStream {
public:
    explicit MC_MemoryReadStream(std::string_view data) : fData(data) {}
    std::uint32_t Read(void* buffer, std::uint32_t count) override;
    std::size_t Position() const { return fPosition; }

private:
    std::string_view fData;
    std::size_t fPosition = 0;
};

// ---------------------------------------------------------------------------------------------
// Hash components

class TMC_hash;

// What SetKeyFromPassPhrase needs to know of a hash class: its digest size and how to make one.
struct MC_HashClass {
    int digestBits;
    std::unique_ptr<TMC_hash> (*create)();
};

// The descriptor of a concrete hash class H (one whose kDigestBits is positive).
template <class H>
MC_HashClass MC_HashClassOf() {
    static_assert(H::kDigestBits > 0 && H::kDigestBits % 8 == 0, "a concrete hash class is needed");
    return MC_HashClass{H::kDigestBits, []() -> std::unique_ptr<TMC_hash> { return std::make_unique<H>(); }};
}

// Base of the message-digest components. Calling order for one digest: StartDigest, any number
// of AddBytes / HashStream / HashText, FinishDigest into a buffer of DigestBits / 8 bytes. The
// base class computes nothing; its operations do nothing.
class TMC_hash {
public:
    static constexpr int kAlgorithmNumber = -1;
    static constexpr int kDigestBits = -1;

    TMC_hash() = default;
    virtual ~TMC_hash();
    TMC_hash(const TMC_hash&) = delete;
    TMC_hash& operator=(const TMC_hash&) = delete;
    TMC_hash(TMC_hash&&) = delete;
    TMC_hash& operator=(TMC_hash&&) = delete;

    // Class constants.
    virtual int AlgorithmNumber() const { return kAlgorithmNumber; }
    virtual std::string AlgorithmName() const { return {}; }
    virtual int DigestBits() const { return kDigestBits; }
    virtual bool PassesKnownAnswers() const { return false; }

    virtual void StartDigest() {}
    virtual void FinishDigest(void* digest) { (void)digest; }
    virtual void WipeState() {}
    virtual void AddBytes(const void* buffer, std::uint32_t count) {
        (void)buffer;
        (void)count;
    }

    // Feeds the next Count bytes of Stream into the started digest, in reads of 8,192 bytes and
    // one read of the remainder. A read that returns fewer bytes than asked is not an error; an
    // exception of the stream passes through and the digest stays started.
    void HashStream(MC_ReadStream& stream, std::uint32_t count);
    // Feeds the bytes of S, without a terminator.
    void HashText(std::string_view s);

    // Read-only properties; writes are accepted and ignored.
    int Id() const { return AlgorithmNumber(); }
    std::string Algorithm() const { return AlgorithmName(); }
    int HashSize() const { return DigestBits(); }
    void SetId(int) {}
    void SetAlgorithm(const std::string&) {}
    void SetHashSize(int) {}

    static constexpr std::uint32_t kStreamPiece = 8192;

protected:
    bool fStarted = false;
};

// ---------------------------------------------------------------------------------------------
// Cipher components

enum class TMC_ciphermode : std::uint8_t {
    cmCBC = 0,       // cipher-block chaining
    cmCFB8bit = 1,   // 8-bit cipher feedback
    cmCFBblock = 2,  // cipher feedback over whole blocks
    cmOFB = 3,       // output feedback
    cmCTR = 4,       // counter
};

// Base of all cipher components. Calling order: SetKey or SetKeyFromPassPhrase, any number of
// encrypt or decrypt calls (RestartChain between independent messages), WipeKey.
class TMC_cipher {
public:
    static constexpr int kAlgorithmNumber = -1;
    static constexpr int kMaxKeyBits = -1;

    TMC_cipher() = default;
    virtual ~TMC_cipher();
    TMC_cipher(const TMC_cipher&) = delete;
    TMC_cipher& operator=(const TMC_cipher&) = delete;
    TMC_cipher(TMC_cipher&&) = delete;
    TMC_cipher& operator=(TMC_cipher&&) = delete;

    // Class constants.
    virtual int AlgorithmNumber() const { return kAlgorithmNumber; }
    virtual std::string AlgorithmName() const { return {}; }
    virtual int MaxKeyBits() const { return kMaxKeyBits; }
    virtual bool PassesKnownAnswers() const { return false; }

    // Sets the key: the first SizeBits bits of Key. SizeBits must be a non-zero multiple of 4 no
    // greater than MaxKeyBits. A block cipher's chaining register starts at StartBlock, or, when
    // it is null, at the encryption of the all-zero block under the new key.
    virtual void SetKey(const void* key, std::uint32_t sizeBits, const void* startBlock = nullptr);
    virtual void WipeKey();
    virtual void RestartChain() {}
    virtual void EncryptBytes(const void* in, void* out, std::uint32_t count) {
        (void)in;
        (void)out;
        (void)count;
    }
    virtual void DecryptBytes(const void* in, void* out, std::uint32_t count) {
        (void)in;
        (void)out;
        (void)count;
    }
    // Enciphers the bytes of S from the current chaining state and answers them as one line of
    // Base64; DecryptFromBase64 is the inverse. The base forms use EncryptBytes/DecryptBytes.
    virtual std::string EncryptToBase64(std::string_view s);
    virtual std::string DecryptFromBase64(std::string_view s);

    // Keys the cipher from the digest of Phrase's bytes under the hash class HashClass: the key
    // is the first min(MaxKeyBits, digest bits) bits of the digest. Any failure leaves the cipher
    // unkeyed and raises EMC_cipher "Unable to allocate sufficient memory for hash digest" (the
    // original error is nested in it).
    void SetKeyFromPassPhrase(std::string_view phrase, const MC_HashClass& hashClass);

    // Read-only properties; writes are accepted and ignored.
    int Id() const { return AlgorithmNumber(); }
    std::string Algorithm() const { return AlgorithmName(); }
    int MaxKeySize() const { return MaxKeyBits(); }
    void SetId(int) {}
    void SetAlgorithm(const std::string&) {}
    void SetMaxKeySize(int) {}

protected:
    bool fKeyed = false;
};

// Base of all block ciphers: the mode dispatch and the per-mode operations, which a block size
// family (TMC_blockcipher64) implements. In the base class every operation does nothing.
//
// Partial blocks: a call whose Count is not a multiple of the block size enciphers its last r
// bytes with a fresh keystream block and throws the rest of that block away. Splitting a message
// into calls therefore changes the result unless every call but the last covers whole blocks;
// 8-bit CFB has no partial block and may be split anywhere.
class TMC_blockcipher : public TMC_cipher {
public:
    static constexpr int kBlockBits = -1;

    TMC_blockcipher() = default;
    ~TMC_blockcipher() override;

    // Mode used by EncryptBytes and DecryptBytes; a value outside the enumeration makes them do
    // nothing.
    TMC_ciphermode CipherMode = TMC_ciphermode::cmCBC;

    int BlockSize() const { return BlockBits(); }
    void SetBlockSize(int) {}

    void EncryptBytes(const void* in, void* out, std::uint32_t count) override;
    void DecryptBytes(const void* in, void* out, std::uint32_t count) override;
    // 8-bit CFB whatever CipherMode says, from the current chaining register, which ends
    // advanced by the length of the text; the chain is not restarted.
    std::string EncryptToBase64(std::string_view s) override;
    std::string DecryptFromBase64(std::string_view s) override;

    virtual void ExpandKey(const void* key, std::uint32_t sizeBits) {
        (void)key;
        (void)sizeBits;
    }
    virtual int BlockBits() const { return kBlockBits; }
    virtual void SetStartBlock(const void* block) { (void)block; }
    virtual void ReadChainBlock(void* block) { (void)block; }
    // One block with the key alone (In and Out may be the same buffer).
    virtual void EncipherBlock(const void* inBlock, void* outBlock) {
        (void)inBlock;
        (void)outBlock;
    }
    virtual void DecipherBlock(const void* inBlock, void* outBlock) {
        (void)inBlock;
        (void)outBlock;
    }

    // The mode operations; In and Out may be the same memory.
    virtual void CbcEncrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void CbcDecrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void Cfb8Encrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void Cfb8Decrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void CfbBlockEncrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void CfbBlockDecrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void OfbEncrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void OfbDecrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void CtrEncrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }
    virtual void CtrDecrypt(const void* in, void* out, std::uint32_t count) { Nothing(in, out, count); }

private:
    static void Nothing(const void*, void*, std::uint32_t) {}
};

// Sets Dest[i] := Dest[i] xor Src[i] for i from 0 to Count - 1.
void XorBytes(void* dest, const void* src, std::size_t count);
