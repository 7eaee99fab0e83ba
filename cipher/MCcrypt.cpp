/*
 * Provides the shared groundwork of the cipher and hash classes: a memory read stream, byte xor,
 * hash helpers that feed AddBytes from a stream or string, and the cipher base's key-size check,
 * pass-phrase keying and Base64 round trips. TMC_cipher::SetKey only validates the size and marks
 * the object keyed; descendants call it first and then expand the key. The string helpers hand
 * long data to the cipher in 2^30-byte pieces so that each call fits a 32-bit count, and they make
 * at least one call even for empty input. TMC_blockcipher routes EncryptBytes and DecryptBytes by
 * CipherMode, while its Base64 helpers use 8-bit CFB whatever CipherMode is.
 */
#include "MCcrypt.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "MCbase64.h"
#include "MCwipe.h"

namespace {

// Strings may be longer than a 32-bit count: they are handed on in pieces of this size, a
// multiple of every block size, so that splitting them changes nothing.
constexpr std::size_t kLargePiece = std::size_t{1} << 30;

// The digest buffer of SetKeyFromPassPhrase: key material, overwritten with 0xFF on every path.
class DigestBuffer {
public:
    // The trailing () zero-initializes the buffer, so it never holds stale memory before the
    // digest is written.
    explicit DigestBuffer(std::size_t size) : fData(new std::uint8_t[size]()), fSize(size) {}
    ~DigestBuffer() { mc_detail::SecureFill(fData.get(), 0xFF, fSize); }
    DigestBuffer(const DigestBuffer&) = delete;
    DigestBuffer& operator=(const DigestBuffer&) = delete;
    std::uint8_t* data() { return fData.get(); }

private:
    std::unique_ptr<std::uint8_t[]> fData;
    std::size_t fSize;
};

}  // namespace

std::uint32_t MC_MemoryReadStream::Read(void* buffer, std::uint32_t count) {
    // Reads are clamped to the bytes left after fPosition, so reading at the end returns 0 and
    // leaves the position unchanged.
    const std::size_t n = std::min<std::size_t>(count, fData.size() - fPosition);
    if (n) std::memcpy(buffer, fData.data() + fPosition, n);
    fPosition += n;
    return static_cast<std::uint32_t>(n);
}

void XorBytes(void* dest, const void* src, std::size_t count) {
    auto* d = static_cast<std::uint8_t*>(dest);
    const auto* s = static_cast<const std::uint8_t*>(src);
    for (std::size_t i = 0; i < count; ++i) d[i] ^= s[i];
}

// ---------------------------------------------------------------------------------------------
// TMC_hash

// Each descendant wipes its own digest state in its own destructor; there is nothing here.
TMC_hash::~TMC_hash() = default;

void TMC_hash::HashStream(MC_ReadStream& stream, std::uint32_t count) {
    std::uint8_t buffer[kStreamPiece];
    // `count >> 13` is the number of whole 8192-byte pieces. A short read hashes only the bytes it
    // got and is not retried, so fewer than Count bytes may be hashed.
    for (std::uint32_t i = count >> 13; i > 0; --i) {
        const std::uint32_t got = stream.Read(buffer, kStreamPiece);
        // Clamping to the piece size keeps a stream that reports more than requested from making
        // AddBytes read past the buffer.
        AddBytes(buffer, std::min(got, kStreamPiece));
    }
    if (const std::uint32_t rest = count % kStreamPiece) {
        const std::uint32_t got = stream.Read(buffer, rest);
        AddBytes(buffer, std::min(got, rest));
    }
}

void TMC_hash::HashText(std::string_view s) {
    // One call for an empty string too, so that an idle object raises.
    do {
        const std::size_t n = std::min(s.size(), kLargePiece);
        AddBytes(s.data(), static_cast<std::uint32_t>(n));
        s.remove_prefix(n);
    } while (!s.empty());
}

// ---------------------------------------------------------------------------------------------
// TMC_cipher

// Each descendant wipes its own key material in its own destructor.
TMC_cipher::~TMC_cipher() = default;

void TMC_cipher::SetKey(const void* key, std::uint32_t sizeBits, const void* startBlock) {
    (void)key;
    (void)startBlock;
    if (fKeyed) WipeKey();
    // A key size is accepted only if it is nonzero, a multiple of 4 bits and within MaxKeyBits.
    // Any existing key has already been wiped by this point, so a refused size leaves the object
    // unkeyed.
    if (sizeBits == 0 || sizeBits % 4 != 0 || sizeBits > static_cast<std::uint32_t>(MaxKeyBits()))
        throw EMC_cipher(kMsgInvalidKeySize);
    fKeyed = true;
}

void TMC_cipher::WipeKey() { fKeyed = false; }

std::string TMC_cipher::EncryptToBase64(std::string_view s) {
    std::string bytes(s);
    std::size_t done = 0;
    do {
        // The copy is enciphered in place, piece by piece. The do-while makes one call even for an
        // empty string, so an unkeyed cipher still raises.
        const std::size_t n = std::min(bytes.size() - done, kLargePiece);
        EncryptBytes(bytes.data() + done, bytes.data() + done, static_cast<std::uint32_t>(n));
        done += n;
    } while (done < bytes.size());
    return EncodeBase64Text(bytes);
}

std::string TMC_cipher::DecryptFromBase64(std::string_view s) {
    std::string bytes = DecodeBase64Text(s);
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(bytes.size() - done, kLargePiece);
        DecryptBytes(bytes.data() + done, bytes.data() + done, static_cast<std::uint32_t>(n));
        done += n;
    } while (done < bytes.size());
    return bytes;
}

void TMC_cipher::SetKeyFromPassPhrase(std::string_view phrase, const MC_HashClass& hashClass) {
    if (fKeyed) WipeKey();
    try {
        if (hashClass.digestBits <= 0 || hashClass.digestBits % 8 != 0 || !hashClass.create)
            throw std::invalid_argument("the key hash has no digest");
        // The digest is held in DigestBuffer, which fills it with 0xFF when it goes out of scope,
        // whether the block returns normally or throws.
        DigestBuffer digest(static_cast<std::size_t>(hashClass.digestBits / 8));
        {
            std::unique_ptr<TMC_hash> hash = hashClass.create();
            hash->StartDigest();
            hash->HashText(phrase);
            hash->FinishDigest(digest.data());
        }
        const int maxBits = MaxKeySize();
        // The key takes the leading bits of the digest, up to the cipher's limit. For example, a
        // 256-bit digest with a limit of 448 gives a 256-bit key.
        const int keyBits = maxBits < hashClass.digestBits ? maxBits : hashClass.digestBits;
        SetKey(digest.data(), static_cast<std::uint32_t>(keyBits), nullptr);
    } catch (...) {
        if (fKeyed) WipeKey();
        // Any failure, including the digest check above, leaves the cipher unkeyed and is rethrown
        // as EMC_cipher with the original exception nested inside.
        std::throw_with_nested(EMC_cipher(kMsgHashDigestMemory));
    }
}

// ---------------------------------------------------------------------------------------------
// TMC_blockcipher

TMC_blockcipher::~TMC_blockcipher() = default;

void TMC_blockcipher::EncryptBytes(const void* in, void* out, std::uint32_t count) {
    switch (CipherMode) {
        case TMC_ciphermode::cmCBC: CbcEncrypt(in, out, count); break;
        case TMC_ciphermode::cmCFB8bit: Cfb8Encrypt(in, out, count); break;
        case TMC_ciphermode::cmCFBblock: CfbBlockEncrypt(in, out, count); break;
        case TMC_ciphermode::cmOFB: OfbEncrypt(in, out, count); break;
        case TMC_ciphermode::cmCTR: CtrEncrypt(in, out, count); break;
        // An unrecognized mode leaves Out unwritten.
        default: break;  // unknown mode: nothing happens
    }
}

void TMC_blockcipher::DecryptBytes(const void* in, void* out, std::uint32_t count) {
    switch (CipherMode) {
        case TMC_ciphermode::cmCBC: CbcDecrypt(in, out, count); break;
        case TMC_ciphermode::cmCFB8bit: Cfb8Decrypt(in, out, count); break;
        case TMC_ciphermode::cmCFBblock: CfbBlockDecrypt(in, out, count); break;
        case TMC_ciphermode::cmOFB: OfbDecrypt(in, out, count); break;
        case TMC_ciphermode::cmCTR: CtrDecrypt(in, out, count); break;
        default: break;
    }
}

std::string TMC_blockcipher::EncryptToBase64(std::string_view s) {
    std::string bytes(s.size(), '\0');
    std::size_t done = 0;
    do {  // at least one call, so that an unkeyed cipher raises for an empty string too
        const std::size_t n = std::min(s.size() - done, kLargePiece);
        // The Base64 helpers always use 8-bit CFB, regardless of CipherMode, so the ciphertext has
        // the same length as the text and needs no padding.
        Cfb8Encrypt(s.data() + done, bytes.data() + done, static_cast<std::uint32_t>(n));
        done += n;
    } while (done < s.size());
    return EncodeBase64Text(bytes);
}

std::string TMC_blockcipher::DecryptFromBase64(std::string_view s) {
    // Refused Base64 decodes to an empty string, which is still passed once through Cfb8Decrypt so
    // that an unkeyed cipher raises.
    std::string bytes = DecodeBase64Text(s);
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(bytes.size() - done, kLargePiece);
        Cfb8Decrypt(bytes.data() + done, bytes.data() + done, static_cast<std::uint32_t>(n));
        done += n;
    } while (done < bytes.size());
    return bytes;
}
