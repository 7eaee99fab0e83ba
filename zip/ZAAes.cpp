#include "ZAAes.h"

#include <cstring>
#include <stdexcept>

namespace za {

namespace {

// ---- AES tables, computed once from the field arithmetic ---------------------------------------

std::uint8_t XTime(std::uint8_t x) { return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

struct TAesTables {
    std::uint8_t SBox[256];
    std::uint32_t Te[4][256];
    TAesTables() {
        // Powers of the generator 3 give logarithms; the inverse is 3^(255 - log x).
        std::uint8_t pow[256], log[256] = {};
        std::uint8_t x = 1;
        for (int i = 0; i < 255; ++i) {
            pow[i] = x;
            log[x] = static_cast<std::uint8_t>(i);
            x = static_cast<std::uint8_t>(x ^ XTime(x));
        }
        for (int i = 0; i < 256; ++i) {
            std::uint8_t inv = i == 0 ? 0 : pow[(255 - log[i]) % 255];
            std::uint8_t s = inv;
            for (int r = 1; r <= 4; ++r) s ^= static_cast<std::uint8_t>((inv << r) | (inv >> (8 - r)));
            SBox[i] = static_cast<std::uint8_t>(s ^ 0x63);
        }
        for (int i = 0; i < 256; ++i) {
            const std::uint8_t s = SBox[i], s2 = XTime(s), s3 = static_cast<std::uint8_t>(s2 ^ s);
            const std::uint32_t w = (static_cast<std::uint32_t>(s2) << 24) | (static_cast<std::uint32_t>(s) << 16) |
                                    (static_cast<std::uint32_t>(s) << 8) | s3;
            Te[0][i] = w;
            Te[1][i] = (w >> 8) | (w << 24);
            Te[2][i] = (w >> 16) | (w << 16);
            Te[3][i] = (w >> 24) | (w << 8);
        }
    }
};

const TAesTables& Tables() {
    static const TAesTables t;
    return t;
}

std::uint32_t LoadBE(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void StoreBE(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t SubWord(std::uint32_t w) {
    const auto& s = Tables().SBox;
    return (static_cast<std::uint32_t>(s[w >> 24]) << 24) | (static_cast<std::uint32_t>(s[(w >> 16) & 0xFF]) << 16) |
           (static_cast<std::uint32_t>(s[(w >> 8) & 0xFF]) << 8) | s[w & 0xFF];
}
std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

// ---- AES --------------------------------------------------------------------------------------

TZAAesCipher::~TZAAesCipher() { Wipe(); }

void TZAAesCipher::Wipe() {
    ZASecureWipe(roundKeys_.data(), sizeof roundKeys_);
    rounds_ = 0;
}

void TZAAesCipher::SetKey(const std::uint8_t* key, std::size_t length) {
    if (length != 16 && length != 24 && length != 32) throw std::invalid_argument("AES key length");
    const int nk = static_cast<int>(length / 4);
    rounds_ = nk + 6;
    const int total = 4 * (rounds_ + 1);
    for (int i = 0; i < nk; ++i) roundKeys_[static_cast<std::size_t>(i)] = LoadBE(key + 4 * i);
    std::uint8_t rcon = 1;
    for (int i = nk; i < total; ++i) {
        std::uint32_t t = roundKeys_[static_cast<std::size_t>(i - 1)];
        if (i % nk == 0) {
            t = SubWord(Rotl(t, 8)) ^ (static_cast<std::uint32_t>(rcon) << 24);
            rcon = XTime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = SubWord(t);
        }
        roundKeys_[static_cast<std::size_t>(i)] = roundKeys_[static_cast<std::size_t>(i - nk)] ^ t;
    }
}

void TZAAesCipher::EncryptBlock(const std::uint8_t in[16], std::uint8_t out[16]) const {
    const TAesTables& T = Tables();
    const std::uint32_t* rk = roundKeys_.data();
    std::uint32_t s0 = LoadBE(in) ^ rk[0], s1 = LoadBE(in + 4) ^ rk[1], s2 = LoadBE(in + 8) ^ rk[2],
                  s3 = LoadBE(in + 12) ^ rk[3];
    for (int r = 1; r < rounds_; ++r) {
        rk += 4;
        const std::uint32_t t0 = T.Te[0][s0 >> 24] ^ T.Te[1][(s1 >> 16) & 0xFF] ^ T.Te[2][(s2 >> 8) & 0xFF] ^ T.Te[3][s3 & 0xFF] ^ rk[0];
        const std::uint32_t t1 = T.Te[0][s1 >> 24] ^ T.Te[1][(s2 >> 16) & 0xFF] ^ T.Te[2][(s3 >> 8) & 0xFF] ^ T.Te[3][s0 & 0xFF] ^ rk[1];
        const std::uint32_t t2 = T.Te[0][s2 >> 24] ^ T.Te[1][(s3 >> 16) & 0xFF] ^ T.Te[2][(s0 >> 8) & 0xFF] ^ T.Te[3][s1 & 0xFF] ^ rk[2];
        const std::uint32_t t3 = T.Te[0][s3 >> 24] ^ T.Te[1][(s0 >> 16) & 0xFF] ^ T.Te[2][(s1 >> 8) & 0xFF] ^ T.Te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0; s1 = t1; s2 = t2; s3 = t3;
    }
    rk += 4;
    const auto& S = T.SBox;
    auto last = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t k) {
        return ((static_cast<std::uint32_t>(S[a >> 24]) << 24) | (static_cast<std::uint32_t>(S[(b >> 16) & 0xFF]) << 16) |
                (static_cast<std::uint32_t>(S[(c >> 8) & 0xFF]) << 8) | S[d & 0xFF]) ^ k;
    };
    StoreBE(out, last(s0, s1, s2, s3, rk[0]));
    StoreBE(out + 4, last(s1, s2, s3, s0, rk[1]));
    StoreBE(out + 8, last(s2, s3, s0, s1, rk[2]));
    StoreBE(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// ---- SHA-1 ------------------------------------------------------------------------------------

void TZASha1::Init() {
    h_[0] = 0x67452301u; h_[1] = 0xEFCDAB89u; h_[2] = 0x98BADCFEu; h_[3] = 0x10325476u; h_[4] = 0xC3D2E1F0u;
    used_ = 0;
    length_ = 0;
}

void TZASha1::Wipe() {
    ZASecureWipe(h_, sizeof h_);
    ZASecureWipe(buffer_, sizeof buffer_);
    used_ = 0;
    length_ = 0;
}

void TZASha1::Compress(const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = LoadBE(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999u; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1u; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDCu; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6u; }
        const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d; d = c; c = Rotl(b, 30); b = a; a = t;
    }
    h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d; h_[4] += e;
    ZASecureWipe(w, sizeof w);
}

void TZASha1::Update(const void* data, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    length_ += count;
    if (used_ > 0) {
        const std::size_t take = std::min(count, BlockSize - used_);
        std::memcpy(buffer_ + used_, p, take);
        used_ += take; p += take; count -= take;
        if (used_ < BlockSize) return;
        Compress(buffer_);
        used_ = 0;
    }
    while (count >= BlockSize) {
        Compress(p);
        p += BlockSize;
        count -= BlockSize;
    }
    if (count > 0) {
        std::memcpy(buffer_, p, count);
        used_ = count;
    }
}

void TZASha1::Final(std::uint8_t digest[DigestSize]) {
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t pad = 0x80;
    Update(&pad, 1);
    const std::uint8_t zero[BlockSize] = {};
    Update(zero, (used_ <= 56 ? 56 - used_ : 120 - used_));
    std::uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Update(len, 8);
    for (int i = 0; i < 5; ++i) StoreBE(digest + 4 * i, h_[i]);
}

// ---- HMAC-SHA1 and PBKDF2 ---------------------------------------------------------------------

void TZAHmacSha1::Init(const std::uint8_t* key, std::size_t length) {
    std::uint8_t k[TZASha1::BlockSize] = {};
    if (length > TZASha1::BlockSize) {
        TZASha1 h;
        h.Update(key, length);
        h.Final(k);
    } else if (length > 0) {
        std::memcpy(k, key, length);
    }
    std::uint8_t pad[TZASha1::BlockSize];
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
    innerStart_.Init();
    innerStart_.Update(pad, sizeof pad);
    for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5C);
    outerStart_.Init();
    outerStart_.Update(pad, sizeof pad);
    ZASecureWipe(k, sizeof k);
    ZASecureWipe(pad, sizeof pad);
    Restart();
}

void TZAHmacSha1::Restart() {
    inner_ = innerStart_;
    outer_ = outerStart_;
}

void TZAHmacSha1::Final(std::uint8_t mac[TZASha1::DigestSize]) {
    std::uint8_t d[TZASha1::DigestSize];
    inner_.Final(d);
    outer_.Update(d, sizeof d);
    outer_.Final(mac);
    ZASecureWipe(d, sizeof d);
}

void TZAHmacSha1::Wipe() {
    inner_.Wipe();
    outer_.Wipe();
    innerStart_.Wipe();
    outerStart_.Wipe();
}

void ZAPbkdf2HmacSha1(std::string_view password, const std::uint8_t* salt, std::size_t saltLength,
                      std::uint32_t iterations, std::uint8_t* out, std::size_t length) {
    TZAHmacSha1 prf;
    prf.Init(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    std::uint8_t u[TZASha1::DigestSize], t[TZASha1::DigestSize];
    for (std::uint32_t block = 1; length > 0; ++block) {
        const std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                       static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        prf.Restart();
        prf.Update(salt, saltLength);
        prf.Update(index, 4);
        prf.Final(u);
        std::memcpy(t, u, sizeof t);
        for (std::uint32_t i = 1; i < iterations; ++i) {
            prf.Restart();
            prf.Update(u, sizeof u);
            prf.Final(u);
            for (std::size_t j = 0; j < sizeof t; ++j) t[j] ^= u[j];
        }
        const std::size_t take = std::min(length, sizeof t);
        std::memcpy(out, t, take);
        out += take;
        length -= take;
    }
    ZASecureWipe(u, sizeof u);
    ZASecureWipe(t, sizeof t);
}

// ---- The WinZip AES transform -----------------------------------------------------------------

std::int32_t AesKeyBits(TZACryptoAlgorithm algorithm) {
    switch (algorithm) {
        case caAES_128: return 128;
        case caAES_192: return 192;
        case caAES_256: return 256;
        default: return 0;
    }
}

std::uint8_t AesStrengthOf(std::int32_t keyBits) {
    switch (keyBits) {
        case 128: return 1;
        case 192: return 2;
        case 256: return 3;
        default: return 0;
    }
}

TAESCryptoTransform::TAESCryptoTransform(std::int32_t keyBits, std::uint16_t version, std::uint16_t actualMethod)
    : keyLength_(static_cast<std::uint16_t>(keyBits / 8)), version_(version), actualMethod_(actualMethod) {
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) throw std::invalid_argument("AES key bits");
}

TAESCryptoTransform::~TAESCryptoTransform() { Clear(); }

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

void TAESCryptoTransform::Clear() {
    WipeKeys();
    password_.clear();
    salt_.clear();
    mac_.clear();
    verifier_.fill(0);
    saltRead_ = false;
}

bool TAESCryptoTransform::DeriveKeys(std::string_view password, std::array<std::uint8_t, 2>& verifier, bool keyUp) {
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
    if (!(TransformMode == 1 && saltRead_)) {
        salt_.assign(static_cast<std::size_t>(SaltSize()), 0);
        ZARandomBytes(salt_.data(), salt_.size());
        saltRead_ = false;
    }
    std::array<std::uint8_t, 2> v {};
    DeriveKeys(password, v, true);
    // When decrypting, the verifier read from the entry stays for CheckPassword.
    if (!saltRead_) verifier_ = v;
    mac_.clear();
}

bool TAESCryptoTransform::CheckPassword(std::string_view password) {
    if (salt_.empty()) return false;
    std::array<std::uint8_t, 2> v {};
    DeriveKeys(password, v, false);
    return v == verifier_;
}

std::vector<std::uint8_t> TAESCryptoTransform::GetEncryptionKey() { return encryptionKey_; }

void TAESCryptoTransform::Crypt(std::uint8_t* data, std::int32_t count) {
    if (!keyed_) throw std::logic_error("AES transform used without a password");
    for (std::int32_t i = 0; i < count; ++i) {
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
    if (out != source + index) std::memmove(out, source + index, static_cast<std::size_t>(count));
    Crypt(out, count);
    hmac_.Update(out, static_cast<std::size_t>(count));
    return count;
}

std::int32_t TAESCryptoTransform::DecryptBuffer(const std::uint8_t* source, std::int32_t index, std::uint8_t* target,
                                                std::int32_t targetIndex, std::int32_t count) {
    if (count <= 0) return 0;
    if (!keyed_) throw std::logic_error("AES transform used without a password");
    hmac_.Update(source + index, static_cast<std::size_t>(count));
    std::uint8_t* out = target + targetIndex;
    if (out != source + index) std::memmove(out, source + index, static_cast<std::size_t>(count));
    Crypt(out, count);
    return count;
}

std::vector<std::uint8_t> TAESCryptoTransform::GetHeader() {
    std::vector<std::uint8_t> h(salt_);
    h.push_back(verifier_[0]);
    h.push_back(verifier_[1]);
    return h;
}

void TAESCryptoTransform::ReadHeader(const std::vector<std::uint8_t>& bytes) {
    if (static_cast<std::int32_t>(bytes.size()) < HeaderSize()) throw std::invalid_argument("AES header too short");
    salt_.assign(bytes.begin(), bytes.begin() + SaltSize());
    verifier_ = {bytes[static_cast<std::size_t>(SaltSize())], bytes[static_cast<std::size_t>(SaltSize()) + 1]};
    saltRead_ = true;
    mac_.clear();
    if (!password_.empty()) {
        std::array<std::uint8_t, 2> v {};
        DeriveKeys(password_.str(), v, true);
    } else {
        WipeKeys();
    }
}

std::vector<std::uint8_t> TAESCryptoTransform::FinishAuthenticationCode() {
    if (version_ == 1 || !keyed_) return {};
    std::uint8_t full[TZASha1::DigestSize];
    hmac_.Final(full);
    std::vector<std::uint8_t> code(full, full + kMacSize);
    ZASecureWipe(full, sizeof full);
    hmac_.Restart();
    return code;
}

void TAESCryptoTransform::ReadAuthenticationCode(const std::vector<std::uint8_t>& bytes) {
    if (version_ == 1) return;
    mac_.assign(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), kMacSize));
}

bool TAESCryptoTransform::CheckAuthenticationCode(std::uint32_t crc) {
    if (version_ == 1) return crc != recordedCrc_;
    const std::vector<std::uint8_t> computed = FinishAuthenticationCode();
    if (computed.size() != kMacSize || mac_.size() != kMacSize) return true;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < kMacSize; ++i) diff |= static_cast<std::uint8_t>(computed[i] ^ mac_[i]);
    return diff != 0;
}

void TAESCryptoTransform::GetExtraField(std::uint16_t& id, std::vector<std::uint8_t>& data) {
    id = 0x9901;
    data.clear();
    AppendU16(data, version_);
    data.push_back('A');
    data.push_back('E');
    data.push_back(AesStrengthOf(keyLength_ * 8));
    AppendU16(data, actualMethod_);
}

}  // namespace za
