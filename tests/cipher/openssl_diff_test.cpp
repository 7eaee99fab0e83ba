// DES and its chaining modes compared with OpenSSL's libcrypto on random keys, blocks and
// lengths. OpenSSL, like this library, ignores the key's parity bits.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <random>
#include <string>

#include "CipherTestUtil.h"
#include "MCdes.h"

namespace {

// DES is offered only by OpenSSL's legacy provider. Once a provider is loaded explicitly, the
// default one is no longer loaded on its own, so the suite loads both once and unloads them at the
// end.
class OpenSslDes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
        sDefault = OSSL_PROVIDER_load(nullptr, "default");
    }
    static void TearDownTestSuite() {
        if (sLegacy) OSSL_PROVIDER_unload(sLegacy);
        if (sDefault) OSSL_PROVIDER_unload(sDefault);
    }
    // Each test stops at once when the legacy provider is absent, instead of failing on every
    // cipher fetch.
    void SetUp() override { ASSERT_NE(sLegacy, nullptr) << "OpenSSL's legacy provider (DES) is missing"; }

    // One call of an OpenSSL cipher without padding.
    static std::string Crypt(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                             const std::string& in, bool encrypt) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // The 16 spare bytes give room for whatever EVP_CipherUpdate and EVP_CipherFinal_ex write
        // past the input length.
        std::string out(in.size() + 16, '\0');
        int n = 0, tail = 0;
        const auto* k = reinterpret_cast<const unsigned char*>(key.data());
        // An empty iv passes null, which is used for ECB since it takes no IV.
        const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
        // With padding off, the output is as long as the input. For a block mode,
        // EVP_CipherFinal_ex fails if a partial block is left over.
        bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, k, v, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                   reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
        EVP_CIPHER_CTX_free(ctx);
        // The context is freed before the throw, so a failure does not leak it.
        if (!ok) throw std::runtime_error("OpenSSL cipher failed");
        out.resize(static_cast<std::size_t>(n + tail));
        return out;
    }

    static std::string Random(std::mt19937& rng, std::size_t n) {
        std::string s(n, '\0');
        for (auto& ch : s) ch = static_cast<char>(rng());
        return s;
    }

    static inline OSSL_PROVIDER* sLegacy = nullptr;
    static inline OSSL_PROVIDER* sDefault = nullptr;
};

TEST_F(OpenSslDes, SingleBlocksAgreeForRandomKeys) {
    EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    ASSERT_NE(ecb, nullptr);
    std::mt19937 rng(1);
    TMC_des des;
    // Each of the 100000 random key and block pairs must encipher to OpenSSL's ECB output and then
    // decipher back, in place, to the original block.
    for (int i = 0; i < 100000; ++i) {
        const std::string key = Random(rng, 8), block = Random(rng, 8);
        des.SetKey(key.data(), 64);
        std::string ours(8, '\0');
        des.EncipherBlock(block.data(), ours.data());
        ASSERT_EQ(Hex(ours), Hex(Crypt(ecb, key, "", block, true))) << Hex(key) << " " << Hex(block);
        des.DecipherBlock(ours.data(), ours.data());
        ASSERT_EQ(ours, block);
    }
    EVP_CIPHER_free(ecb);
}

TEST_F(OpenSslDes, ModesAgreeOverRandomLengthsInOneCall) {
    struct Case {
        const char* name;
        void (TMC_blockcipher::*encrypt)(const void*, void*, std::uint32_t);
        void (TMC_blockcipher::*decrypt)(const void*, void*, std::uint32_t);
        // CBC without padding cannot end on a partial block in OpenSSL, so its lengths are cut to
        // whole blocks. The other modes take any length.
        bool wholeBlocksOnly;
    };
    const Case cases[] = {
        {"DES-CFB8", &TMC_blockcipher::Cfb8Encrypt, &TMC_blockcipher::Cfb8Decrypt, false},
        {"DES-CFB", &TMC_blockcipher::CfbBlockEncrypt, &TMC_blockcipher::CfbBlockDecrypt, false},
        {"DES-OFB", &TMC_blockcipher::OfbEncrypt, &TMC_blockcipher::OfbDecrypt, false},
        {"DES-CBC", &TMC_blockcipher::CbcEncrypt, &TMC_blockcipher::CbcDecrypt, true},
    };
    std::mt19937 rng(2);
    for (const auto& c : cases) {
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.name, nullptr);
        ASSERT_NE(cipher, nullptr) << c.name;
        for (int i = 0; i < 300; ++i) {
            // n lies in 0..199; for CBC, 13 becomes 8 and 7 becomes 0.
            std::size_t n = rng() % 200;
            if (c.wholeBlocksOnly) n -= n % 8;
            const std::string key = Random(rng, 8), iv = Random(rng, 8), plain = Random(rng, n);
            TMC_des des;
            des.SetKey(key.data(), 64, iv.data());
            std::string ours(n, '\0');
            (des.*c.encrypt)(plain.data(), ours.data(), static_cast<std::uint32_t>(n));
            // Each side processes the whole message in one call, so a partial block occurs only at
            // the very end. The two libraries must agree even for lengths like 13.
            ASSERT_EQ(Hex(ours), Hex(Crypt(cipher, key, iv, plain, true))) << c.name << " length " << n;
            des.RestartChain();
            (des.*c.decrypt)(ours.data(), ours.data(), static_cast<std::uint32_t>(n));
            ASSERT_EQ(ours, plain) << c.name << " length " << n;
        }
        EVP_CIPHER_free(cipher);
    }
}

}  // namespace
