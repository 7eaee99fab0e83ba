// WinZip AES: the primitives against published vectors and the OpenSSL command line, the
// transform against known answers, and its chunking, round trip and authentication.
#include "ZAAes.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

using namespace za;
using namespace ziptest;

namespace {

// Reads two hex digits at a time and ignores a trailing odd digit, because the loop needs i + 1 <
// size: "abc" gives the single byte 0xab. std::stoi throws if a pair is not hex.
std::vector<std::uint8_t> Hex(const std::string& h) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

// Writes each byte as two lowercase digits, high nibble first, so 0x4b becomes "4b". Lowercase
// output compares equal to the literal vectors and to the hex printed by Python.
std::string ToHex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Byte i is from + i modulo 256. Counting(0, 16) is the key 00..0f, and Counting(1, 16) is the
// salt 01..10 used by the known-answer tests.
std::vector<std::uint8_t> Counting(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

// Replaces the engine's random source for one scope.
struct FixedRandom {
    // The lambda captures the bytes by value, so it outlives the constructor's argument. A request
    // longer than the pattern repeats it: 16 bytes from Counting(1, 8) are 01..08 twice.
    explicit FixedRandom(std::vector<std::uint8_t> bytes) {
        SetZARandomSource([bytes](std::uint8_t* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) p[i] = bytes[i % bytes.size()];
        });
    }
    // Installs an empty function when the scope ends, so a fixed salt does not reach the tests
    // that follow.
    ~FixedRandom() { SetZARandomSource({}); }
};

// FIPS-197 appendix C: plaintext 00112233..ff under the keys 000102...
TEST(ZipAes, BlockCipherMatchesFips197) {
    // Each length has its own expected block. The key is 00..(length-1) and the plaintext is the
    // same for all three.
    const struct { std::size_t keyLength; const char* cipher; } cases[] = {
        {16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {32, "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = Hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        TZAAesCipher aes;
        const auto key = Counting(0, c.keyLength);
        aes.SetKey(key.data(), key.size());
        std::uint8_t out[16];
        aes.EncryptBlock(plain.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.cipher) << c.keyLength;
    }
    // A 20-byte key is none of the lengths 16, 24 or 32, so SetKey must reject it.
    TZAAesCipher aes;
    const auto bad = Counting(0, 20);
    EXPECT_THROW(aes.SetKey(bad.data(), bad.size()), std::invalid_argument);
}

// Random keys and blocks against the OpenSSL command line in ECB mode without padding.
TEST(ZipAes, BlockCipherAgreesWithOpenssl) {
    TestTempDir tmp;
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        // The seed is the key length, so each length gets its own repeatable key. Seed + 1 keeps
        // the data apart from the key.
        const std::string keyBytes = NoiseBytes(keyLength, static_cast<std::uint32_t>(keyLength));
        // The data are 37 whole blocks, because -nopad accepts only a multiple of 16 bytes.
        const std::string data = NoiseBytes(16 * 37, static_cast<std::uint32_t>(keyLength + 1));
        WriteFile(tmp / "in", data);
        const std::vector<std::uint8_t> key(keyBytes.begin(), keyBytes.end());
        // -K takes the key in hex, and the cipher name carries the bit count: 24 bytes give
        // aes-192-ecb.
        auto r = Shell("openssl enc -aes-" + std::to_string(keyLength * 8) + "-ecb -nopad -K " + ToHex(key) + " -in " +
                       Quote((tmp / "in").string()) + " -out " + Quote((tmp / "out").string()));
        ASSERT_EQ(r.Status, 0) << r.Output;
        const std::string expected = ReadFile(tmp / "out");
        TZAAesCipher aes;
        aes.SetKey(key.data(), key.size());
        std::string mine(data.size(), '\0');
        // In ECB mode each 16-byte block is encrypted on its own, so block-by-block EncryptBlock
        // calls must reproduce the whole openssl output.
        for (std::size_t i = 0; i < data.size(); i += 16)
            aes.EncryptBlock(reinterpret_cast<const std::uint8_t*>(data.data() + i), reinterpret_cast<std::uint8_t*>(mine.data() + i));
        EXPECT_EQ(mine, expected) << keyLength;
    }
}

TEST(ZipAes, Sha1HmacAndPbkdf2MatchPublishedVectors) {
    // FIPS 180 "abc" and the two-block message; a message fed in odd pieces gives the same.
    struct { std::string msg; const char* digest; } sha[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : sha) {
        TZASha1 h;
        // Pieces are 1 + i % 97 bytes long, so the first run of pieces is 1, 2, 4, 8, 16, 32, 64
        // and then 31 bytes (at i = 127). The piece edges therefore fall inside and across the
        // 64-byte SHA-1 blocks.
        for (std::size_t i = 0; i < c.msg.size();) {
            const std::size_t n = std::min<std::size_t>(1 + i % 97, c.msg.size() - i);
            h.Update(c.msg.data() + i, n);
            i += n;
        }
        std::uint8_t d[20];
        h.Final(d);
        EXPECT_EQ(ToHex(d, 20), c.digest);
    }
    // RFC 2202 cases 2 and 6 (a key longer than a block).
    struct { std::vector<std::uint8_t> key; std::string data; const char* mac; } hmac[] = {
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(80, 0xAA), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : hmac) {
        TZAHmacSha1 m;
        // The key is set before any data. The second case's 80-byte key is longer than one block.
        m.Init(c.key.data(), c.key.size());
        m.Update(c.data.data(), c.data.size());
        std::uint8_t d[20];
        m.Final(d);
        EXPECT_EQ(ToHex(d, 20), c.mac);
    }
    // RFC 6070.
    struct { std::string pw, salt; std::uint32_t c; std::size_t len; const char* dk; } kdf[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto& c : kdf) {
        std::vector<std::uint8_t> out(c.len);
        // The salt's pointer and explicit size carry embedded NUL bytes. The 25-byte case needs
        // more than one 20-byte HMAC output block.
        ZAPbkdf2HmacSha1(c.pw, reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size(), c.c, out.data(), out.size());
        EXPECT_EQ(ToHex(out), c.dk);
    }
}

// The derivation lengths the transform uses (34, 50 and 66 bytes) against Python's hashlib.
TEST(ZipAes, Pbkdf2AgreesWithPythonForTransformLengths) {
    // One print line per key length is added. The whole Python output is then compared with
    // `mine`, built line by line in the same order.
    std::string script = "import hashlib\n";
    std::string mine;
    for (std::size_t keyLength : {16u, 24u, 32u}) {
        // The salt lengths are 8, 12 and 16 bytes for keys of 16, 24 and 32 bytes.
        const std::string salt = NoiseBytes(keyLength / 2, static_cast<std::uint32_t>(keyLength));
        // 2 * keyLength + 2 covers the encryption key, the MAC key and the 2-byte verifier: 34, 50
        // or 66 bytes.
        const std::size_t n = 2 * keyLength + 2;
        std::vector<std::uint8_t> out(n);
        // Python's encode() gives UTF-8, so the outputs agree only when the engine derives from
        // the same UTF-8 bytes of this literal.
        ZAPbkdf2HmacSha1("jelszó ű", reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size(), 1000, out.data(), n);
        mine += ToHex(out) + "\n";
        const std::vector<std::uint8_t> s(salt.begin(), salt.end());
        script += "print(hashlib.pbkdf2_hmac('sha1', 'jelszó ű'.encode(), bytes.fromhex('" + ToHex(s) + "'), 1000, " +
                  std::to_string(n) + ").hex())\n";
    }
    auto r = Shell("python3 -c " + Quote(script));
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(r.Output, mine);
}

// Known answers of the transform: keys, verifier, first keystream block, ciphertext and MAC.
TEST(ZipAes, TransformKnownAnswers) {
    {
        // The fixed salt 01..10 makes the keys, the verifier and the ciphertext repeatable.
        FixedRandom fixed(Counting(1, 16));
        TAESCryptoTransform t(256, 2, 8);
        // Mode 0 is set on the encrypting side. RoundTripAndAuthentication sets 1 on the
        // decrypting side.
        t.SetTransformMode(0);
        t.SetPassword("password");
        EXPECT_EQ(ToHex(t.GetEncryptionKey()), "eafb91255ee68040515b11fa8982ab1ca7ed0438b26a29b958f9cc2e77152f35");
        EXPECT_EQ(ToHex(t.HmacKey()), "240edc3ba2bbed118c888ea6f4f53f0a3df9133fb56c742083594335d33be526");
        // The header is the salt followed by the two verifier bytes: 16 + 2 = 18 bytes here, and 8
        // + 2 = 10 for AES-128 below.
        EXPECT_EQ(ToHex(t.GetHeader()), ToHex(Counting(1, 16)) + "4738");
        EXPECT_EQ(t.HeaderSize(), 18);
        // The first keystream block: zero bytes encrypt to it.
        std::vector<std::uint8_t> zeros(16, 0);
        // A separate transform with the same salt and password starts its own keystream at the
        // beginning, and t's position is left untouched. Encrypting zeros therefore exposes the
        // first keystream block.
        TAESCryptoTransform z(256, 2, 8);
        z.SetPassword("password");
        z.EncryptBuffer(zeros.data(), 0, zeros.data(), 0, 16);
        EXPECT_EQ(ToHex(zeros), "7f612cbc25cc89e4102cfedd0fd23b3a");
        // "abc" deflated at level 6 (4b 4c 4a 06 00).
        std::vector<std::uint8_t> data = Hex("4b4c4a0600");
        // Encryption is done in place and returns the number of bytes processed.
        EXPECT_EQ(t.EncryptBuffer(data.data(), 0, data.data(), 0, 5), 5);
        // Each byte is plaintext XOR keystream. The first byte is 0x4b XOR 0x7f = 0x34, and the
        // fourth is 0x06 XOR 0xbc = 0xba.
        EXPECT_EQ(ToHex(data), "342d66ba25");
        // The MAC is cut to 10 bytes, which AuthenticationCodeSize reports.
        EXPECT_EQ(ToHex(t.FinishAuthenticationCode()), "ba944f17cd216ab9d153");
        EXPECT_EQ(t.AuthenticationCodeSize(), 10);
    }
    {
        // An 8-byte pattern is enough, because the 128-bit strength takes an 8-byte salt.
        FixedRandom fixed(Counting(1, 8));
        TAESCryptoTransform t(128, 2, 8);
        t.SetPassword("password");
        EXPECT_EQ(ToHex(t.GetEncryptionKey()), "ed1b5a43d3a86504dd13c9da7606bd35");
        EXPECT_EQ(ToHex(t.HmacKey()), "5d8fa95233c23535998359328cfeb8d8");
        EXPECT_EQ(ToHex(t.GetHeader()), ToHex(Counting(1, 8)) + "882f");
        EXPECT_EQ(t.HeaderSize(), 10);
    }
}

TEST(ZipAes, ExtraFieldNamesStrengthAndActualMethod) {
    // The fifth byte 01/02/03 follows the strength 128/192/256. The last two bytes are the
    // constructor's method in little-endian order: 8 gives "0800" and 0 gives "0000".
    const struct { std::int32_t bits; std::uint16_t method; const char* data; } cases[] = {
        {128, 8, "0200414501" "0800"}, {192, 0, "0200414502" "0000"}, {256, 8, "0200414503" "0800"},
    };
    for (const auto& c : cases) {
        TAESCryptoTransform t(c.bits, 2, c.method);
        std::uint16_t id = 0;
        std::vector<std::uint8_t> data;
        t.GetExtraField(id, data);
        EXPECT_EQ(id, 0x9901);
        EXPECT_EQ(ToHex(data), c.data);
    }
    // 100 bits is not one of the three strengths, so the constructor throws.
    EXPECT_THROW(TAESCryptoTransform(100, 2, 8), std::invalid_argument);
}

// Encrypting in pieces of any size gives the ciphertext and MAC of one call: the keystream
// position carries across calls.
TEST(ZipAes, ChunkSplitInvariance) {
    // 5000 is not a multiple of any piece size tried, so every split ends with a short piece.
    const std::string plain = NoiseBytes(5000, 7);
    FixedRandom fixed(Counting(0x40, 16));
    // Each run makes a fresh transform. The fixed salt gives each run the same keys, so only the
    // piece size differs between runs.
    auto encrypt = [&](std::size_t piece) {
        TAESCryptoTransform t(192, 2, 8);
        t.SetPassword("titok");
        std::vector<std::uint8_t> buf(plain.begin(), plain.end());
        for (std::size_t i = 0; i < buf.size(); i += piece) {
            // The last piece is shortened to what remains. With 17-byte pieces, 294 pieces cover
            // 4998 bytes and a final piece of 2 bytes follows.
            const auto n = static_cast<std::int32_t>(std::min(piece, buf.size() - i));
            t.EncryptBuffer(buf.data(), static_cast<std::int32_t>(i), buf.data(), static_cast<std::int32_t>(i), n);
        }
        return std::make_pair(buf, t.FinishAuthenticationCode());
    };
    const auto whole = encrypt(plain.size());
    // The sizes 15, 16 and 17 put piece edges before, on and after 16-byte block edges, so a
    // block's keystream is split between calls.
    for (std::size_t piece : {1u, 15u, 16u, 17u, 1000u}) {
        const auto r = encrypt(piece);
        EXPECT_EQ(r.first, whole.first) << piece;
        EXPECT_EQ(r.second, whole.second) << piece;
    }
}

// The decryption side: the verifier tells a wrong password; the MAC check answers True (does not
// match) only for changed data.
TEST(ZipAes, RoundTripAndAuthentication) {
    for (std::int32_t bits : {128, 192, 256}) {
        const std::string plain = NoiseBytes(3001, static_cast<std::uint32_t>(bits));
        TAESCryptoTransform enc(bits, 2, 8);
        enc.SetTransformMode(0);
        enc.SetPassword("s3cret");
        std::vector<std::uint8_t> data(plain.begin(), plain.end());
        enc.EncryptBuffer(data.data(), 0, data.data(), 0, static_cast<std::int32_t>(data.size()));
        const auto header = enc.GetHeader();
        const auto mac = enc.FinishAuthenticationCode();
        // This guards against a transform that would leave the data unchanged, which would make
        // the later comparison prove nothing.
        ASSERT_NE(std::string(data.begin(), data.end()), plain);

        for (bool tamper : {false, true}) {
            TAESCryptoTransform dec(bits, 2, 8);
            dec.SetTransformMode(1);
            // The header supplies the salt and the verifier, and CheckPassword tests a password
            // against that verifier.
            dec.ReadHeader(header);
            EXPECT_FALSE(dec.CheckPassword("wrong"));
            EXPECT_TRUE(dec.CheckPassword("s3cret"));
            dec.SetPassword("s3cret");
            // The expected MAC is stored before decryption, and CheckAuthenticationCode compares
            // against it.
            dec.ReadAuthenticationCode(mac);
            auto copy = data;
            // Byte 1234 lies in the second piece, after byte 999.
            if (tamper) copy[1234] ^= 0x01;
            std::vector<std::uint8_t> out(copy.size());
            // Decrypt in two uneven pieces into a separate buffer.
            dec.DecryptBuffer(copy.data(), 0, out.data(), 0, 999);
            dec.DecryptBuffer(copy.data(), 999, out.data(), 999, static_cast<std::int32_t>(copy.size() - 999));
            // The result is true on a mismatch, so it must equal `tamper`. The 0 is a CRC
            // argument, which only an AE-1 transform consults.
            EXPECT_EQ(dec.CheckAuthenticationCode(0), tamper) << bits;
            // A tampered plaintext is not compared, because the flipped bit passes straight
            // through to the output.
            if (!tamper) EXPECT_EQ(std::string(out.begin(), out.end()), plain);
        }
    }
}

TEST(ZipAes, AeOneChecksTheCrcInsteadOfAMac) {
    TAESCryptoTransform t(256, 1, 8);
    t.SetPassword("x");
    // With the second constructor argument 1, there is no MAC at all.
    EXPECT_EQ(t.AuthenticationCodeSize(), 0);
    EXPECT_TRUE(t.FinishAuthenticationCode().empty());
    t.SetRecordedCrc(0x352441C2u);
    // Passing the recorded CRC gives false (a match), and any other CRC gives true.
    EXPECT_FALSE(t.CheckAuthenticationCode(0x352441C2u));
    EXPECT_TRUE(t.CheckAuthenticationCode(0x12345678u));
}

TEST(ZipAes, ClearForgetsKeysAndPassword) {
    TAESCryptoTransform t(128, 2, 8);
    t.SetPassword("pw");
    ASSERT_FALSE(t.GetEncryptionKey().empty());
    t.Clear();
    EXPECT_TRUE(t.GetEncryptionKey().empty());
    EXPECT_TRUE(t.GetPassword().empty());
    std::uint8_t b[4] = {};
    // Once Clear has run, encrypting throws instead of running without a key.
    EXPECT_THROW(t.EncryptBuffer(b, 0, b, 0, 4), std::logic_error);
}

// The known-answer archive: "a.txt" = "abc" at level 6, AES-256 with the password "password" and
// the salt 01..10, written on 2024-01-01 12:00. Every byte after the local header is known.
TEST(ZipAes, KnownAnswerArchiveByteForByte) {
    TestTempDir tmp;
    const std::string path = tmp.str() + "/kat_aes.zip";
    {
        // The fixed salt, together with the fixed date given to AddTextEntry, makes all 163 bytes
        // repeatable.
        FixedRandom fixed(Counting(1, 16));
        TZipArchiver zip;
        zip.SetFileName(path);
        zip.SetPassword("password");
        zip.EncryptionMethod = caAES_256;
        zip.SetCompressionLevel(clNormal);
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("a.txt", "abc", 32, 45292.5);
        zip.Close();
    }
    const std::string bytes = ReadFile(path);
    ASSERT_EQ(bytes.size(), 163u);
    const std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>(b.begin(), b.begin() + 30)),
              "504b0304" "1400" "0100" "6300" "0060" "2158" "00000000" "21000000" "03000000" "0500" "0b00");
    // The extra field starts at 35, which is the 30-byte local header plus the 5 bytes of "a.txt".
    // It spans 11 bytes: a 4-byte field header and 7 bytes of data.
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>(b.begin() + 35, b.begin() + 46)), "0199" "0700" "0200" "4145" "03" "0800");
    // 33 bytes = 18 header + 5 ciphertext + 10 MAC. These are the same values as in
    // TransformKnownAnswers, so the archive writer and the transform agree.
    EXPECT_EQ(ToHex(std::vector<std::uint8_t>(b.begin() + 46, b.begin() + 79)),
              ToHex(Counting(1, 16)) + "4738" "342d66ba25" "ba944f17cd216ab9d153");
    // 7z's test mode decrypts with the password, which checks the verifier, the data and the MAC.
    auto t = Shell("7z t -ppassword " + Quote(path));
    EXPECT_EQ(t.Status, 0) << t.Output;
    auto details = Shell("zipdetails " + Quote(path));
    EXPECT_NE(details.Output.find("Encryption Strength 03"), std::string::npos) << details.Output;
}

// AES-192 entries of several chunks, and an empty one, come out of 7z byte for byte.
TEST(ZipAes, SevenZipExtractsMultiChunkAes192) {
    TestTempDir tmp;
    const std::string path = tmp.str() + "/aes192.zip";
    std::string text;
    // About 1.7 MB of text and 1.3 MB of noise make each entry span several chunks. The noise
    // barely compresses.
    for (int i = 0; text.size() < 1700000; ++i) text += "sor " + std::to_string(i) + " adat\n";
    const std::string noise = NoiseBytes(1300000, 5);
    {
        TZipArchiver zip;
        zip.SetFileName(path);
        zip.SetPassword("titok");
        zip.EncryptionMethod = caAES_192;
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("text.txt", text, 32, 0);
        zip.AddTextEntry("noise.bin", noise, 32, 0);
        // The empty entry still gets a header and a MAC with no data between them.
        zip.AddTextEntry("empty.txt", "", 32, 0);
        zip.Close();
    }
    const std::string out = tmp.str() + "/x";
    auto x = Shell("7z x -ptitok -o" + Quote(out) + " " + Quote(path));
    ASSERT_EQ(x.Status, 0) << x.Output;
    EXPECT_EQ(ReadFile(out + "/text.txt"), text);
    EXPECT_EQ(ReadFile(out + "/noise.bin"), noise);
    EXPECT_EQ(ReadFile(out + "/empty.txt"), "");
    // A wrong password must make 7z fail, through the verifier or the MAC.
    auto wrong = Shell("7z t -pwrong " + Quote(path));
    EXPECT_NE(wrong.Status, 0);
    // unzip has no AES: it reports the method as unsupported instead of extracting garbage.
    auto unzip = Shell("unzip -t -Ptitok " + Quote(path));
    EXPECT_NE(unzip.Output.find("unsupported"), std::string::npos) << unzip.Output;
}

}  // namespace
