// CRC-32, PKWARE traditional encryption, the crypto-transform interface for further ciphers,
// random bytes and wiping of secrets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace za {

// The register after count bytes (no initial or final complement; callers start at 0xFFFFFFFF and
// complement at the end). A null buffer or a count of 0 or less leaves the register unchanged.
std::uint32_t ZACrc32(std::uint32_t reg, const void* buffer, std::int64_t count);
void ZACrc32Update(std::uint32_t& reg, const void* buffer, std::int64_t count);
// The standard reflected table of polynomial 0xEDB88320.
const std::array<std::uint32_t, 256>& ZACrcTable();

struct TZAPkwareKeys {
    std::uint32_t Key0 = 0, Key1 = 0, Key2 = 0;
};
void PkwareInitKeys(std::string_view password, TZAPkwareKeys& keys);
void PkwareUpdateKeys(std::uint8_t value, TZAPkwareKeys& keys);
std::uint8_t PkwareStreamByte(const TZAPkwareKeys& keys);
// Encrypts count bytes of buffer from offset in place; each plain byte updates the keys.
void PkwareEncryptBuffer(std::int32_t count, std::int32_t offset, std::uint8_t* buffer, TZAPkwareKeys& keys);

// Fills a buffer from the system's cryptographically secure generator. Tests may replace the
// source (for known-answer archives); an empty function restores the system generator.
void ZARandomBytes(std::uint8_t* buffer, std::size_t count);
void SetZARandomSource(std::function<void(std::uint8_t*, std::size_t)> source);

// Overwrites memory so that the compiler cannot drop the stores.
void ZASecureWipe(void* data, std::size_t size);
void ZASecureWipe(std::string& s);

// An 8-bit secret that is wiped when it is replaced or released.
class TZASecret {
public:
    TZASecret() = default;
    TZASecret(std::string_view s) : value_(s) {}  // NOLINT: implicit from text
    TZASecret(const TZASecret& o) : value_(o.value_) {}
    TZASecret(TZASecret&& o) noexcept : value_(o.value_) { ZASecureWipe(o.value_); o.value_.clear(); }
    TZASecret& operator=(const TZASecret& o) {
        if (this != &o) { ZASecureWipe(value_); value_ = o.value_; }
        return *this;
    }
    TZASecret& operator=(TZASecret&& o) noexcept {
        if (this != &o) { ZASecureWipe(value_); value_ = o.value_; ZASecureWipe(o.value_); o.value_.clear(); }
        return *this;
    }
    ~TZASecret() { ZASecureWipe(value_); }
    const std::string& str() const { return value_; }
    bool empty() const { return value_.empty(); }
    void clear() { ZASecureWipe(value_); value_.clear(); }

private:
    std::string value_;
};

// Abstract encryption transform of the engine (the WinZip AES transform implements it). A
// transform lives for one step of one entry.
class TZACryptoTransform {
public:
    virtual ~TZACryptoTransform() = default;
    virtual void SetPassword(std::string_view password) = 0;
    virtual bool CheckPassword(std::string_view password) = 0;
    virtual std::vector<std::uint8_t> GetEncryptionKey() = 0;
    virtual std::string GetPassword() = 0;
    virtual void SetTransformMode(std::uint8_t mode) { TransformMode = mode; }
    virtual void Clear() = 0;
    virtual std::int32_t DecryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                                       std::int32_t targetIndex, std::int32_t count) = 0;
    virtual std::int32_t EncryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                                       std::int32_t targetIndex, std::int32_t count) = 0;
    virtual std::vector<std::uint8_t> GetHeader() = 0;
    virtual void ReadHeader(const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::int32_t HeaderSize() = 0;
    virtual std::vector<std::uint8_t> FinishAuthenticationCode() = 0;
    virtual void ReadAuthenticationCode(const std::vector<std::uint8_t>& bytes) = 0;
    virtual std::int32_t AuthenticationCodeSize() = 0;
    virtual bool CheckAuthenticationCode(std::uint32_t crc) = 0;
    // The extra field the transform puts into the headers: its ID and data.
    virtual void GetExtraField(std::uint16_t& id, std::vector<std::uint8_t>& data) = 0;

    std::uint8_t TransformMode = 0;  // 0 encryption, 1 decryption
};

}  // namespace za
