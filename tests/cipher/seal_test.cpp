// Base64, keys from a pass phrase and the sealing of strings, checked against the OpenSSL
// command line as an independent implementation of the same format.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "CipherTestUtil.h"
#include "OpenSslOracle.h"
#include "MCbase64.h"
#include "MCdes.h"
#include "MCsha1.h"
#include "TestTemp.h"

namespace {

// A test pass phrase of the manifest's shape (64 upper-case hexadecimal characters).
const std::string kPhrase = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A manifest text as the application writes it (comma text of name=value lines).
const std::string kManifest =
    "!VERSION=1.0,!CREATED_AT=2024-05-01,!COMPUTER_ID=1A2B3C4D,!COMPANY_ID=ACME01,!DATA_YEAR=2023,"
    "adatok\\RIVEDEVA.GDB=DA39A3EE5E6B4B0D3255BFEF95601890AFD80709,"
    "\"konyvvizsgalat\\a b.pdf=A9993E364706816ABA3E25717850C26C9CD0D89D\"";
// This is the sealed form of kManifest under kPhrase. Its 219 bytes give 4 × 73 = 292 Base64
// characters.
const std::string kManifestSealed =
    "VCc0JsrWFOlOI1kV5huUnJaVVqNuLshXbUD14wt9np9qsQkQsUk6tx4tKIB875K+0/xy4aHXiIG6ae352/kW3j89Mf2JZlZumLraTu/xsV2k"
    "5Yyf4pzdl/sVhPhqe2F+keAQctQtUO9Xoco16cT7buIobHFnT/tsCFCeXuKbThH9sl3H2+JNeUazmjRygZ+Iujee2neSb8QWvsNr68FbdK/r"
    "1xQvNS7sjd4/ezUVB/9IsunpUvfCUAafkozM/ajP7dUxFiOJe/CbvNeHhsHvqHql4RX8HbORI5uY";

// Each call keys a fresh object from the phrase through SHA-1 and wipes it afterwards. The chain
// therefore starts at the same point for every seal.
std::string Seal(std::string_view text, std::string_view phrase = kPhrase) {
    TMC_des des;
    des.SetKeyFromPassPhrase(phrase, TMC_sha1::ClassRef());
    std::string sealed = des.EncryptToBase64(text);
    des.WipeKey();
    return sealed;
}

// The mirror of Seal: a fresh object per call, so any single sealed line opens on its own.
std::string Open(std::string_view sealed, std::string_view phrase = kPhrase) {
    TMC_des des;
    des.SetKeyFromPassPhrase(phrase, TMC_sha1::ClassRef());
    std::string text = des.DecryptFromBase64(sealed);
    des.WipeKey();
    return text;
}

std::string ChainOf(TMC_blockcipher& c) {
    std::string block(8, '\0');
    c.ReadChainBlock(block.data());
    return Hex(block);
}

TEST(Base64, StandardVectorsBothWays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
    };
    // Each pair is checked both ways. The last row shows that bytes above 127 and a zero byte
    // survive.
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(EncodeBase64Text(plain), encoded) << encoded;
        EXPECT_EQ(DecodeBase64Text(encoded), plain) << encoded;
    }
}

TEST(Base64, DecoderRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Zm9v\r\n", "foo"},          // a line end after the last group is not read
        {"Zm9vY", "foo"},             // nor are 1 to 3 trailing characters of any kind
        {"Zm9vYm", "foo"},
        {"Zm9vYmE", "foo"},
        {"Zm9v\r\n\r", "foo"},
        {"Zg==Zm8=", "ffo"},          // no gap after a group that gave fewer bytes
        {"Zg=xZm8=", "ffo"},          // the fourth place is not read after "=" in the third
        {"", ""},
        {"abc", ""},
        // a text the encoder cannot have written is refused as a whole
        {"Zm9v!m9v", ""},
        {"Zm9vZm\r\n", ""},
        {"=m9vZm9v", ""},
        {"Z=9vZm9v", ""},
        {"Zm9vZm9v Zm", "foofoo"},     // the stray character is among the trailing ones
    };
    for (const auto& [encoded, plain] : cases) EXPECT_EQ(DecodeBase64Text(encoded), plain) << encoded;

    // Buffers of the stated sizes are enough, and the counts are exact.
    char out[8];
    // 5 bytes need 4 × 2 = 8 characters. Decoding those 8 characters gives 5 bytes, because the
    // one '=' removes a byte.
    EXPECT_EQ(EncodeBase64Bytes("fooba", out, 5), 8u);
    std::uint8_t bytes[6];
    EXPECT_EQ(DecodeBase64Bytes("Zm9vYmE=", bytes, 8), 5u);
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // n takes the values 0, 37, …, 222, each the tail of the 0..255 table. For example, n = 37
    // must encode to 4 × 13 = 52 characters.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(all.size() - n);
        const std::string encoded = EncodeBase64Text(part);
        EXPECT_EQ(encoded.size(), 4 * ((n + 2) / 3));
        EXPECT_EQ(DecodeBase64Text(encoded), part);
    }
    // The full 256 bytes are not reached by the steps of 37, so they are checked here.
    EXPECT_EQ(DecodeBase64Text(EncodeBase64Text(all)), all);
}

TEST(PassPhrase, KeyIsTheFirstEightDigestBytesAndTheChainStartsAtTheZeroBlockEnciphered) {
    struct Case {
        std::string phrase;
        const char* key;  // first 8 bytes of the phrase's SHA-1
        const char* startBlock;
    };
    std::string lower = kPhrase;
    // The lower-case phrase gives another key, so the phrase is hashed as given, not normalised.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::vector<Case> cases = {
        {kPhrase, "2B4489606A23FB31", "389D082873218B3D"},
        {lower, "CE4303F6B22257D9", nullptr},
    };
    for (const auto& c : cases) {
        TMC_des fromPhrase;
        fromPhrase.SetKeyFromPassPhrase(c.phrase, TMC_sha1::ClassRef());
        TMC_des fromKey;
        // fromKey gets the expected key with a null IV. An equal register and an equal
        // encipherment show the phrase produced exactly that key and start.
        fromKey.SetKey(Unhex(c.key).data(), 64, nullptr);
        EXPECT_EQ(ChainOf(fromPhrase), ChainOf(fromKey)) << c.phrase;
        // A start block is listed for kPhrase only.
        if (c.startBlock) EXPECT_EQ(ChainOf(fromPhrase), c.startBlock);
        const std::string block = "8 bytes!";
        std::string a(8, '\0'), b(8, '\0');
        fromPhrase.EncipherBlock(block.data(), a.data());
        fromKey.EncipherBlock(block.data(), b.data());
        EXPECT_EQ(a, b) << c.phrase;
    }
}

TEST(Seal, KnownSealedLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"a", "FA=="}, {"ab", "FDg="}, {"abc", "FDjJ"}, {"abcd", "FDjJWg=="}, {kManifest, kManifestSealed},
    };
    // The short rows show the output is as long as the text: one byte seals to "FA==", with no
    // padding to whole 8-byte blocks.
    for (const auto& [text, sealed] : cases) {
        EXPECT_EQ(Seal(text), sealed) << text;
        EXPECT_EQ(Open(sealed), text) << sealed;
    }
    ASSERT_EQ(kManifest.size(), 219u);
    ASSERT_EQ(kManifestSealed.size(), 292u);
}

TEST(Seal, LengthsPaddingAndLineEnds) {
    for (std::size_t n = 0; n <= 20; ++n) {
        const std::string text(n, 'x');
        const std::string sealed = Seal(text);
        // Sealed text is the Base64 of n bytes; for example, n = 20 gives 4 × 7 = 28 characters.
        EXPECT_EQ(sealed.size(), 4 * ((n + 2) / 3)) << n;
        EXPECT_EQ(sealed.find('\n'), std::string::npos);
        // This counts the trailing '=' characters: 2 when n % 3 is 1, 1 when it is 2, and none
        // otherwise.
        const std::size_t pads = sealed.size() - (sealed.find_last_not_of('=') + 1);
        EXPECT_EQ(pads, n % 3 == 1 ? 2u : n % 3 == 2 ? 1u : 0u) << n << " " << sealed;
        EXPECT_EQ(Open(sealed), text) << n;
        // The reader loads the manifest as text lines, each followed by CR LF.
        EXPECT_EQ(Open(sealed + "\r\n"), text) << n;
    }
}

TEST(Seal, FreshObjectsAgreeAndOneObjectMovesItsChainOn) {
    const std::string text = "!VERSION=1.0,a.txt=0000";
    const std::string first = Seal(text);
    EXPECT_EQ(Seal(text), first);
    EXPECT_EQ(Open(first), text);

    TMC_des des;
    des.SetKeyFromPassPhrase(kPhrase, TMC_sha1::ClassRef());
    EXPECT_EQ(des.EncryptToBase64(text), first);
    // The same object continues from where the first seal left its chain, so the second line
    // differs. A fresh object cannot open that line either.
    const std::string second = des.EncryptToBase64(text);
    EXPECT_NE(second, first);
    EXPECT_NE(Open(second), text);

    // A reader must open lines in the order they were sealed. Its chain advances with each line
    // just as the sealer's did.
    TMC_des reader;
    reader.SetKeyFromPassPhrase(kPhrase, TMC_sha1::ClassRef());
    EXPECT_EQ(reader.DecryptFromBase64(first), text);
    EXPECT_EQ(reader.DecryptFromBase64(second), text);

    // Sealing ignores CipherMode and does not restart the chain.
    TMC_des cbc;
    cbc.SetKeyFromPassPhrase(kPhrase, TMC_sha1::ClassRef());
    // The CBC setting leaves the output equal to first.
    cbc.CipherMode = TMC_ciphermode::cmCBC;
    EXPECT_EQ(cbc.EncryptToBase64(text), first);
}

TEST(Seal, OtherPassPhraseGivesOtherBytesWithoutError) {
    const std::string sealed = Seal(kManifest);
    std::string other = kPhrase;
    // Changing one character gives another SHA-1 digest and so another key. Opening still succeeds
    // and yields the same number of bytes, with no error.
    other[0] = '1';
    std::string opened;
    EXPECT_NO_THROW(opened = Open(sealed, other));
    EXPECT_EQ(opened.size(), kManifest.size());
    EXPECT_NE(opened, kManifest);
}

// A hash class whose digest cannot be started.
class BrokenHash : public TMC_hash {
public:
    static constexpr int kDigestBits = 160;
    int DigestBits() const override { return kDigestBits; }
    // Throwing here makes SetKeyFromPassPhrase fail while it derives the key.
    void StartDigest() override { throw std::runtime_error("no digest today"); }
};

TEST(Seal, UnkeyedAndFailedKeys) {
    const auto expectMessage = [](const char* what, const std::function<void()>& f, const std::string& name) {
        try {
            f();
            ADD_FAILURE() << name << ": nothing raised";
        } catch (const EMC_cipher& e) {
            EXPECT_STREQ(e.what(), what) << name;
        }
    };
    TMC_des fresh;
    expectMessage("Cipher not initialized", [&] { fresh.EncryptToBase64(""); }, "seal empty unkeyed");
    expectMessage("Cipher not initialized", [&] { fresh.EncryptToBase64("abc"); }, "seal unkeyed");
    expectMessage("Cipher not initialized", [&] { fresh.DecryptFromBase64("FDjJ"); }, "open unkeyed");
    expectMessage("Cipher not initialized", [&] { fresh.DecryptFromBase64(""); }, "open empty unkeyed");

    TMC_des des;
    des.SetKeyFromPassPhrase(kPhrase, TMC_sha1::ClassRef());
    // The runtime_error from the hash is not passed out. The cipher raises EMC_cipher with this
    // message instead.
    expectMessage("Unable to allocate sufficient memory for hash digest",
                  [&] { des.SetKeyFromPassPhrase(kPhrase, MC_HashClassOf<BrokenHash>()); }, "broken hash");
    // The previous key is gone.
    expectMessage("Cipher not initialized", [&] { des.EncryptToBase64("abc"); }, "after broken hash");
    // The original error is kept inside.
    try {
        des.SetKeyFromPassPhrase(kPhrase, MC_HashClassOf<BrokenHash>());
    } catch (const EMC_cipher& e) {
        try {
            // rethrow_if_nested rethrows the exception stored inside e, if it holds one. If there
            // is none it returns, and ADD_FAILURE fires.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no nested error";
        } catch (const std::runtime_error& inner) {
            EXPECT_STREQ(inner.what(), "no digest today");
        }
    }
    // A hash class without a digest (the base class) fails the same way.
    const MC_HashClass baseClass{TMC_hash::kDigestBits, [] { return std::make_unique<TMC_hash>(); }};
    expectMessage("Unable to allocate sufficient memory for hash digest",
                  [&] { des.SetKeyFromPassPhrase(kPhrase, baseClass); }, "base hash class");
}

TEST(Seal, BaseFormWithACipherThatDoesNothingKeepsTheText) {
    TMC_cipher base;
    // Encryption here leaves the text as it is, so the seal is the plain Base64 of the text.
    EXPECT_EQ(base.EncryptToBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base.DecryptFromBase64("Zm9vYmFy"), "foobar");
}

TEST(Seal, AgreesWithOpenSslBothWays) {
    TestTempDir dir;
    std::mt19937 rng(2024);
    // The texts cover short strings, the manifest, non-ASCII single-byte text, and random bytes of
    // lengths around 8 and 64.
    std::vector<std::string> texts = {"a", "abcd", kManifest, "\xC1rv\xED" "zt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p"};
    for (std::size_t n : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 300u}) {
        std::string s(n, '\0');
        for (auto& ch : s) ch = static_cast<char>(rng());
        texts.push_back(s);
    }
    std::string phrase2(64, '0');
    // A random second phrase of the same shape: 64 upper-case hexadecimal characters.
    for (auto& ch : phrase2) ch = "0123456789ABCDEF"[rng() % 16];

    for (const std::string& phrase : {kPhrase, phrase2}) {
        // Each phrase gets a fresh oracle, and the key must be set without a fatal failure before
        // any sealing.
        OpenSslOracle oracle(dir);
        ASSERT_NO_FATAL_FAILURE(oracle.Key(phrase));
        for (const auto& text : texts) {
            const std::string ours = Seal(text, phrase);
            // Three checks per text: our seal matches OpenSSL's, OpenSSL opens ours, and we open
            // OpenSSL's.
            EXPECT_EQ(ours, oracle.Seal(text)) << Hex(text);
            EXPECT_EQ(oracle.Open(ours), text) << Hex(text);
            EXPECT_EQ(Open(oracle.Seal(text), phrase), text) << Hex(text);
        }
    }
}

}  // namespace
