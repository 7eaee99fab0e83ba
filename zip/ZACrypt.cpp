/*
 * Implements the CRC-32 register update on top of zlib, the PKWARE traditional cipher's key
 * schedule and byte encryption, a replaceable source of random bytes, and memory wiping.
 * Encryption starts with PkwareInitKeys over the password. Each byte is then masked with
 * PkwareStreamByte, after which PkwareUpdateKeys is fed the plain byte; PkwareEncryptBuffer keeps
 * that order. The random source is process-wide state guarded by one mutex.
 */
#include "ZACrypt.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <sys/random.h>
#include <zlib.h>

namespace za {

const std::array<std::uint32_t, 256>& ZACrcTable() {
    // Built on the first call; C++ initializes a function-local static exactly once, even when
    // callers arrive concurrently.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t ZACrc32(std::uint32_t reg, const void* buffer, std::int64_t count) {
    if (!buffer || count <= 0) return reg;
    // zlib's CRC works on the complemented register; the identity keeps ours uncomplemented.
    uLong c = ~reg & 0xFFFFFFFFu;
    const auto* p = static_cast<const Bytef*>(buffer);
    while (count > 0) {
        // zlib's length parameter is a uInt, so the input goes in chunks of at most 2^30 bytes; 3
        // GiB takes three calls.
        const uInt n = count > (1 << 30) ? (1u << 30) : static_cast<uInt>(count);
        c = ::crc32(c, p, n);
        p += n;
        count -= n;
    }
    return ~static_cast<std::uint32_t>(c);
}

void ZACrc32Update(std::uint32_t& reg, const void* buffer, std::int64_t count) { reg = ZACrc32(reg, buffer, count); }

namespace {
inline std::uint32_t CrcByte(std::uint32_t reg, std::uint8_t b) { return ZACrcTable()[(reg ^ b) & 0xFF] ^ (reg >> 8); }
}  // namespace

void PkwareUpdateKeys(std::uint8_t value, TZAPkwareKeys& k) {
    k.Key0 = CrcByte(k.Key0, value);
    k.Key1 = (k.Key1 + (k.Key0 & 0xFF)) * 134775813u + 1;
    k.Key2 = CrcByte(k.Key2, static_cast<std::uint8_t>(k.Key1 >> 24));
}

void PkwareInitKeys(std::string_view password, TZAPkwareKeys& k) {
    k.Key0 = 305419896u;
    k.Key1 = 591751049u;
    k.Key2 = 878082192u;
    for (char c : password) PkwareUpdateKeys(static_cast<std::uint8_t>(c), k);
}

std::uint8_t PkwareStreamByte(const TZAPkwareKeys& k) {
    // In unsigned 32 bits: the product of two 16-bit values does not fit an int.
    const std::uint32_t t = (k.Key2 | 2) & 0xFFFFu;
    return static_cast<std::uint8_t>((t * (t ^ 1u)) >> 8);
}

// The keys are updated with the plain byte, not the cipher byte, so bytes must be encrypted in
// stream order with one keys object carried across buffers.
void PkwareEncryptBuffer(std::int32_t count, std::int32_t offset, std::uint8_t* buffer, TZAPkwareKeys& k) {
    for (std::int32_t i = offset; i < offset + count; ++i) {
        const std::uint8_t plain = buffer[i];
        buffer[i] = plain ^ PkwareStreamByte(k);
        PkwareUpdateKeys(plain, k);
    }
}

namespace {
std::mutex& RandomMutex() {
    static std::mutex m;
    return m;
}
std::function<void(std::uint8_t*, std::size_t)>& RandomSource() {
    static std::function<void(std::uint8_t*, std::size_t)> f;
    return f;
}
}  // namespace

void SetZARandomSource(std::function<void(std::uint8_t*, std::size_t)> source) {
    std::lock_guard<std::mutex> g(RandomMutex());
    RandomSource() = std::move(source);
}

// An installed source runs while the mutex is held, so it must not call SetZARandomSource or
// ZARandomBytes. getrandom may return fewer bytes than requested; the loop resumes after them and
// retries on EINTR.
void ZARandomBytes(std::uint8_t* buffer, std::size_t count) {
    {
        std::lock_guard<std::mutex> g(RandomMutex());
        if (RandomSource()) {
            RandomSource()(buffer, count);
            return;
        }
    }
    std::size_t done = 0;
    while (done < count) {
        const ssize_t r = ::getrandom(buffer + done, count - done, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("No random bytes from the system");
        }
        done += static_cast<std::size_t>(r);
    }
}

void ZASecureWipe(void* data, std::size_t size) {
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

void ZASecureWipe(std::string& s) {
    if (!s.empty()) ZASecureWipe(s.data(), s.size());
}

}  // namespace za
