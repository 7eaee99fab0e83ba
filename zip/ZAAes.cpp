/*
 * Wraps OpenSSL libcrypto for AES block encryption, SHA-1, HMAC-SHA1 and PBKDF2, and builds the
 * WinZip AES entry transform on top of them. A password and the salt run through PBKDF2, and the
 * output is split into an AES key, an HMAC key and a two-byte password verifier. Data is encrypted
 * in counter mode from AES-ECB blocks, and the HMAC always runs over the ciphertext. Reading an
 * entry takes ReadHeader, which gives the salt and verifier, together with SetPassword in either
 * order; the authentication code is checked only after all data has passed through DecryptBuffer.
 */
#include "ZAAes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace za {

namespace {

// Every wrapper below reports a libcrypto call that returns failure through this, as a
// std::runtime_error naming the call.
[[noreturn]] void CryptoFailure(const char* what) {
    throw std::runtime_error(std::string("libcrypto: ") + what + " failed");
}

}  // namespace

// ---- AES block cipher ---------------------------------------------------------------------------

TZAAesCipher::~TZAAesCipher() { Wipe(); }

// This runs from the destructor and before each rekey; a null ctx_ makes EncryptBlock refuse to
// run until SetKey is called again.
void TZAAesCipher::Wipe() {
    // Freeing the context cleanses the key schedule it holds.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
}

void TZAAesCipher::SetKey(const std::uint8_t* key, std::size_t length) {
    // The key length picks the cipher: 16 bytes gives AES-128, 24 gives AES-192 and 32 gives
    // AES-256. ECB with no IV turns each EncryptBlock call into one independent block encryption,
    // which Crypt uses to build its keystream.
    const EVP_CIPHER* cipher = length == 16 ? EVP_aes_128_ecb()
                               : length == 24 ? EVP_aes_192_ecb()
                               : length == 32 ? EVP_aes_256_ecb()
                                              : nullptr;
    // An unsupported length throws before Wipe, so the previous key stays usable.
    if (!cipher) throw std::invalid_argument("AES key length");
    Wipe();
    ctx_ = EVP_CIPHER_CTX_new();
    if (!ctx_) CryptoFailure("EVP_CIPHER_CTX_new");
    if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, key, nullptr) != 1) {
        // The half-initialised context is freed so that ctx_ is never left holding an unkeyed
        // cipher.
        Wipe();
        CryptoFailure("EVP_EncryptInit_ex");
    }
    // With padding off, each 16-byte update yields exactly 16 bytes, which is what the written !=
    // 16 check in EncryptBlock relies on.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
}

void TZAAesCipher::EncryptBlock(const std::uint8_t in[16], std::uint8_t out[16]) const {
    if (!ctx_) throw std::logic_error("AES block cipher used without a key");
    int written = 0;
    if (EVP_EncryptUpdate(ctx_, out, &written, in, 16) != 1 || written != 16) CryptoFailure("EVP_EncryptUpdate");
}

// ---- SHA-1 ----------------------------------------------------------------------------------------

TZASha1::TZASha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) CryptoFailure("EVP_MD_CTX_new");
    // The digest is started here so Update can follow construction directly; after Final it must
    // be started again with Init.
    Init();
}

TZASha1::~TZASha1() { EVP_MD_CTX_free(ctx_); }

void TZASha1::Init() {
    if (EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) CryptoFailure("EVP_DigestInit_ex");
}

void TZASha1::Update(const void* data, std::size_t count) {
    // A zero count skips the call, so a null data pointer with count 0 is accepted.
    if (count && EVP_DigestUpdate(ctx_, data, count) != 1) CryptoFailure("EVP_DigestUpdate");
}

void TZASha1::Final(std::uint8_t digest[DigestSize]) {
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &n) != 1 || n != DigestSize) CryptoFailure("EVP_DigestFinal_ex");
}

// ---- HMAC-SHA1 and PBKDF2 ---------------------------------------------------------------------

void TZAHmacSha1::Init(const std::uint8_t* key, std::size_t length) {
    // Any earlier MAC and context are freed first, so calling Init again rekeys the object.
    Wipe();
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac_) CryptoFailure("EVP_MAC_fetch");
    ctx_ = EVP_MAC_CTX_new(mac_);
    if (!ctx_) CryptoFailure("EVP_MAC_CTX_new");
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    static const std::uint8_t kEmpty = 0;
    // An empty key still gets a valid pointer, and length 0 keeps the key empty.
    if (EVP_MAC_init(ctx_, length ? key : &kEmpty, length, params) != 1) CryptoFailure("EVP_MAC_init");
}

void TZAHmacSha1::Update(const void* data, std::size_t count) {
    if (!ctx_) throw std::logic_error("HMAC used without a key");
    if (count && EVP_MAC_update(ctx_, static_cast<const unsigned char*>(data), count) != 1)
        CryptoFailure("EVP_MAC_update");
}

void TZAHmacSha1::Restart() {
    // Without a key the context starts a new message under the key it has.
    if (!ctx_ || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) CryptoFailure("EVP_MAC_init");
}

void TZAHmacSha1::Final(std::uint8_t mac[TZASha1::DigestSize]) {
    if (!ctx_) throw std::logic_error("HMAC used without a key");
    std::size_t n = 0;
    // The full 20-byte SHA-1 HMAC is produced; the AES transform truncates it afterwards.
    if (EVP_MAC_final(ctx_, mac, &n, TZASha1::DigestSize) != 1 || n != TZASha1::DigestSize)
        CryptoFailure("EVP_MAC_final");
}

void TZAHmacSha1::Wipe() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
    ctx_ = nullptr;
    mac_ = nullptr;
}

void ZAPbkdf2HmacSha1(std::string_view password, const std::uint8_t* salt, std::size_t saltLength,
                      std::uint32_t iterations, std::uint8_t* out, std::size_t length) {
    // This fills exactly length bytes of out; each size is narrowed to int for the libcrypto call.
    if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(saltLength),
                               static_cast<int>(iterations), static_cast<int>(length), out) != 1)
        CryptoFailure("PKCS5_PBKDF2_HMAC_SHA1");
}

// ---- The WinZip AES transform -----------------------------------------------------------------

std::int32_t AesKeyBits(TZACryptoAlgorithm algorithm) {
    // Any algorithm that is not AES maps to 0 bits.
    switch (algorithm) {
        case caAES_128: return 128;
        case caAES_192: return 192;
        case caAES_256: return 256;
        default: return 0;
    }
}

std::uint8_t AesStrengthOf(std::int32_t keyBits) {
    // These are the WinZip strength codes written into the 0x9901 extra field; 0 marks an unknown
    // size.
    switch (keyBits) {
        case 128: return 1;
        case 192: return 2;
        case 256: return 3;
        default: return 0;
    }
}

TAESCryptoTransform::TAESCryptoTransform(std::int32_t keyBits, std::uint16_t version, std::uint16_t actualMethod)
    : keyLength_(static_cast<std::uint16_t>(keyBits / 8)), version_(version), actualMethod_(actualMethod) {
    // The check comes after the initialiser list, so a bad size, for example 100 bits, throws
    // before the object is used.
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) throw std::invalid_argument("AES key bits");
}

TAESCryptoTransform::~TAESCryptoTransform() { Clear(); }

// Setting keystreamUsed_ to 16 and zeroing the counter makes the next Crypt call generate a fresh
// block with counter 1.
void TAESCryptoTransform::WipeKeys() {
    ZASecureWipe(encryptionKey_.data(), encryptionKey_.size());
    ZASecureWipe(hmacKey_.data(), hmacKey_.size());
    encryptionKey_.clear();
    hmacKey_.clear();
    cipher_.Wipe();
    hmac_.Wipe();
    ZASecureWipe(keystream_.data(), keystream_.size());
    counter_.fill(0);
    keystreamUsed_ = 16;
    keyed_ = false;
}

// Unlike WipeKeys, this also forgets the password, the salt and any read authentication code.
void TAESCryptoTransform::Clear() {
    WipeKeys();
    password_.clear();
    salt_.clear();
    mac_.clear();
    verifier_.fill(0);
    saltRead_ = false;
}

bool TAESCryptoTransform::DeriveKeys(std::string_view password, std::array<std::uint8_t, 2>& verifier, bool keyUp) {
    // PBKDF2 output is laid out as key | HMAC key | verifier; for AES-256 that is 66 bytes: 0–31
    // the key, 32–63 the HMAC key, 64–65 the verifier. With keyUp false only the verifier is
    // computed and the live keys are left alone.
    const std::size_t n = 2u * keyLength_ + 2;
    std::vector<std::uint8_t> derived(n);
    ZAPbkdf2HmacSha1(password, salt_.data(), salt_.size(), kIterations, derived.data(), n);
    verifier = {derived[n - 2], derived[n - 1]};
    if (keyUp) {
        WipeKeys();
        encryptionKey_.assign(derived.begin(), derived.begin() + keyLength_);
        hmacKey_.assign(derived.begin() + keyLength_, derived.begin() + 2 * keyLength_);
        cipher_.SetKey(encryptionKey_.data(), encryptionKey_.size());
        hmac_.Init(hmacKey_.data(), hmacKey_.size());
        keyed_ = true;
    }
    ZASecureWipe(derived.data(), derived.size());
    return true;
}

void TAESCryptoTransform::SetPassword(std::string_view password) {
    password_ = TZASecret(password);
    // Unless TransformMode is 1 and a header has been read, each call draws a new random salt, so
    // every SetPassword gives new keys.
    if (!(TransformMode == 1 && saltRead_)) {
        salt_.assign(static_cast<std::size_t>(SaltSize()), 0);
        ZARandomBytes(salt_.data(), salt_.size());
        saltRead_ = false;
    }
    std::array<std::uint8_t, 2> v {};
    DeriveKeys(password, v, true);
    // When decrypting, the verifier read from the entry stays for CheckPassword.
    if (!saltRead_) verifier_ = v;
    // A code read for an earlier key is dropped so it is not compared against the new HMAC.
    mac_.clear();
}

bool TAESCryptoTransform::CheckPassword(std::string_view password) {
    // Without a salt there is nothing to derive from, so the password is rejected.
    if (salt_.empty()) return false;
    std::array<std::uint8_t, 2> v {};
    DeriveKeys(password, v, false);
    return v == verifier_;
}

std::vector<std::uint8_t> TAESCryptoTransform::GetEncryptionKey() { return encryptionKey_; }

void TAESCryptoTransform::Crypt(std::uint8_t* data, std::int32_t count) {
    if (!keyed_) throw std::logic_error("AES transform used without a password");
    for (std::int32_t i = 0; i < count; ++i) {
        // The counter is incremented before encrypting, so the first block uses counter 1. Because
        // keystreamUsed_ persists across calls, a 10-byte call followed by another 10-byte call
        // uses bytes 0–9 of block 1, then bytes 10–15 of block 1 and bytes 0–3 of block 2.
        if (keystreamUsed_ == 16) {
            // The 128-bit block counter counts little-endian from 1.
            for (std::size_t j = 0; j < counter_.size(); ++j)
                if (++counter_[j] != 0) break;
            cipher_.EncryptBlock(counter_.data(), keystream_.data());
            keystreamUsed_ = 0;
        }
        data[i] ^= keystream_[static_cast<std::size_t>(keystreamUsed_++)];
    }
}

std::int32_t TAESCryptoTransform::EncryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                                                std::int32_t targetIndex, std::int32_t count) {
    if (count <= 0) return 0;
    std::uint8_t* out = target + targetIndex;
    // The copy is skipped when encrypting in place; memmove handles overlapping ranges.
    if (out != source + index) std::memmove(out, source + index, static_cast<std::size_t>(count));
    Crypt(out, count);
    // The ciphertext is authenticated, after encryption.
    hmac_.Update(out, static_cast<std::size_t>(count));
    return count;
}

std::int32_t TAESCryptoTransform::DecryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                                                std::int32_t targetIndex, std::int32_t count) {
    if (count <= 0) return 0;
    if (!keyed_) throw std::logic_error("AES transform used without a password");
    // The ciphertext must be fed to the HMAC before Crypt, because out may be the same buffer and
    // gets overwritten with plaintext.
    hmac_.Update(source + index, static_cast<std::size_t>(count));
    std::uint8_t* out = target + targetIndex;
    if (out != source + index) std::memmove(out, source + index, static_cast<std::size_t>(count));
    Crypt(out, count);
    return count;
}

std::vector<std::uint8_t> TAESCryptoTransform::GetHeader() {
    // The header is the salt followed by the two verifier bytes, in that order.
    std::vector<std::uint8_t> h(salt_);
    h.push_back(verifier_[0]);
    h.push_back(verifier_[1]);
    return h;
}

void TAESCryptoTransform::ReadHeader(const std::vector<std::uint8_t>& bytes) {
    // Bytes beyond HeaderSize are ignored.
    if (static_cast<std::int32_t>(bytes.size()) < HeaderSize()) throw std::invalid_argument("AES header too short");
    salt_.assign(bytes.begin(), bytes.begin() + SaltSize());
    verifier_ = {bytes[static_cast<std::size_t>(SaltSize())], bytes[static_cast<std::size_t>(SaltSize()) + 1]};
    saltRead_ = true;
    mac_.clear();
    // If a password is already set, keys come from the read salt now; otherwise the keys are
    // cleared and SetPassword derives them later, keeping this verifier.
    if (!password_.empty()) {
        std::array<std::uint8_t, 2> v {};
        DeriveKeys(password_.str(), v, true);
    } else {
        WipeKeys();
    }
}

std::vector<std::uint8_t> TAESCryptoTransform::FinishAuthenticationCode() {
    // Version 1 carries no code, and an unkeyed transform has none to give; both return an empty
    // vector.
    if (version_ == 1 || !keyed_) return {};
    std::uint8_t full[TZASha1::DigestSize];
    hmac_.Final(full);
    std::vector<std::uint8_t> code(full, full + kMacSize);
    ZASecureWipe(full, sizeof full);
    // Restarting under the same key lets the next data start a fresh HMAC.
    hmac_.Restart();
    return code;
}

void TAESCryptoTransform::ReadAuthenticationCode(const std::vector<std::uint8_t>& bytes) {
    if (version_ == 1) return;
    mac_.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), kMacSize));
}

bool TAESCryptoTransform::CheckAuthenticationCode(std::uint32_t crc) {
    // A true return means a mismatch; version 1 checks only the CRC.
    if (version_ == 1) return crc != recordedCrc_;
    const std::vector<std::uint8_t> computed = FinishAuthenticationCode();
    // A missing or short code, computed or read, counts as a mismatch.
    if (computed.size() != kMacSize || mac_.size() != kMacSize) return true;
    std::uint8_t diff = 0;
    // Every byte is compared without stopping early, and any difference leaves diff nonzero.
    for (std::size_t i = 0; i < kMacSize; ++i) diff |= static_cast<std::uint8_t>(computed[i] ^ mac_[i]);
    return diff != 0;
}

void TAESCryptoTransform::GetExtraField(std::uint16_t& id, std::vector<std::uint8_t>& data) {
    // The data is the 2-byte version, the letters "AE", the strength code and the 2-byte actual
    // compression method: 7 bytes in all.
    id = 0x9901;
    data.clear();
    AppendU16(data, version_);
    data.push_back('A');
    data.push_back('E');
    data.push_back(AesStrengthOf(keyLength_ * 8));
    AppendU16(data, actualMethod_);
}

}  // namespace za
