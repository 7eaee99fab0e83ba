// WinZip AES encryption of entries: thin wrappers over libcrypto's AES block cipher, SHA-1,
// HMAC-SHA1 and PBKDF2, and the transform that drives them (salt, password verifier, counter
// mode, MAC, the 0x9901 extra field).
#pragma once

#include "ZACrypt.h"
#include "ZADirectory.h"

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace za {

// AES in the encryption direction only: the counter mode never needs the inverse cipher.
class TZAAesCipher {
public:
    TZAAesCipher() = default;
    ~TZAAesCipher();
    TZAAesCipher(const TZAAesCipher&) = delete;
    TZAAesCipher& operator=(const TZAAesCipher&) = delete;
    // Key of 16, 24 or 32 bytes; any other length throws std::invalid_argument.
    void SetKey(const std::uint8_t* key, std::size_t length);
    void EncryptBlock(const std::uint8_t in[16], std::uint8_t out[16]) const;
    void Wipe();
    bool Keyed() const { return ctx_ != nullptr; }

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

class TZASha1 {
public:
    static constexpr std::size_t DigestSize = 20;
    static constexpr std::size_t BlockSize = 64;
    TZASha1();
    ~TZASha1();
    TZASha1(const TZASha1&) = delete;
    TZASha1& operator=(const TZASha1&) = delete;
    void Init();
    void Update(const void* data, std::size_t count);
    void Final(std::uint8_t digest[DigestSize]);
    void Wipe() { Init(); }

private:
    EVP_MD_CTX* ctx_ = nullptr;
};

class TZAHmacSha1 {
public:
    TZAHmacSha1() = default;
    ~TZAHmacSha1() { Wipe(); }
    TZAHmacSha1(const TZAHmacSha1&) = delete;
    TZAHmacSha1& operator=(const TZAHmacSha1&) = delete;
    void Init(const std::uint8_t* key, std::size_t length);
    void Update(const void* data, std::size_t count);
    // The MAC; the context must be initialised again before further use.
    void Final(std::uint8_t mac[TZASha1::DigestSize]);
    // Starts a new message under the same key.
    void Restart();
    void Wipe();

private:
    EVP_MAC* mac_ = nullptr;
    EVP_MAC_CTX* ctx_ = nullptr;
};

// PBKDF2 with HMAC-SHA1: length derived bytes into out.
void ZAPbkdf2HmacSha1(std::string_view password, const std::uint8_t* salt, std::size_t saltLength,
                      std::uint32_t iterations, std::uint8_t* out, std::size_t length);

// The WinZip AES transform (AE-2 as the engine writes it; AE-1 when read with version 1).
class TAESCryptoTransform : public TZACryptoTransform {
public:
    static constexpr std::int32_t kIterations = 1000;
    static constexpr std::int32_t kMacSize = 10;
    // keyBits 128, 192 or 256 (std::invalid_argument otherwise); version 2 as the engine writes.
    TAESCryptoTransform(std::int32_t keyBits, std::uint16_t version, std::uint16_t actualMethod);
    ~TAESCryptoTransform() override;

    void SetPassword(std::string_view password) override;
    bool CheckPassword(std::string_view password) override;
    std::vector<std::uint8_t> GetEncryptionKey() override;
    std::string GetPassword() override { return password_.str(); }
    void Clear() override;
    std::int32_t DecryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                               std::int32_t targetIndex, std::int32_t count) override;
    std::int32_t EncryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                               std::int32_t targetIndex, std::int32_t count) override;
    // Salt and password verifier, as they precede the encrypted data.
    std::vector<std::uint8_t> GetHeader() override;
    // Takes salt and verifier (HeaderSize bytes); keys are derived when a password is known.
    void ReadHeader(const std::vector<std::uint8_t>& bytes) override;
    std::int32_t HeaderSize() override { return SaltSize() + 2; }
    // The first 10 bytes of the HMAC over the encrypted data (none for AE-1).
    std::vector<std::uint8_t> FinishAuthenticationCode() override;
    void ReadAuthenticationCode(const std::vector<std::uint8_t>& bytes) override;
    std::int32_t AuthenticationCodeSize() override { return version_ == 1 ? 0 : kMacSize; }
    // Note the sense: True when the code (AE-1: the CRC) does NOT match, False when it does.
    bool CheckAuthenticationCode(std::uint32_t crc) override;
    void GetExtraField(std::uint16_t& id, std::vector<std::uint8_t>& data) override;

    // For AE-1 checks: the CRC the entry records.
    void SetRecordedCrc(std::uint32_t crc) { recordedCrc_ = crc; }
    std::int32_t SaltSize() const { return keyLength_ / 2; }
    std::int32_t KeyLength() const { return keyLength_; }
    std::vector<std::uint8_t> HmacKey() const { return hmacKey_; }
    std::array<std::uint8_t, 2> Verifier() const { return verifier_; }
    std::vector<std::uint8_t> Salt() const { return salt_; }

private:
    bool DeriveKeys(std::string_view password, std::array<std::uint8_t, 2>& verifier, bool keyUp);
    void Crypt(std::uint8_t* data, std::int32_t count);
    void WipeKeys();

    std::uint16_t keyLength_;
    std::uint16_t version_;
    std::uint16_t actualMethod_;
    TZASecret password_;
    std::vector<std::uint8_t> encryptionKey_, hmacKey_, salt_, mac_;
    std::array<std::uint8_t, 2> verifier_ {};
    bool saltRead_ = false;
    bool keyed_ = false;
    TZAAesCipher cipher_;
    TZAHmacSha1 hmac_;
    std::array<std::uint8_t, 16> counter_ {};
    std::array<std::uint8_t, 16> keystream_ {};
    std::int32_t keystreamUsed_ = 16;
    std::uint32_t recordedCrc_ = 0;
};

// Key bits of an AES algorithm of the component (0 for PKWARE encryption).
std::int32_t AesKeyBits(TZACryptoAlgorithm algorithm);
// The strength byte of the 0x9901 field for key bits, and back (0 when unknown).
std::uint8_t AesStrengthOf(std::int32_t keyBits);

}  // namespace za
