// The chaining modes of the 64-bit block-cipher framework, run on DES.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CipherTestUtil.h"
#include "DesVectors.h"
#include "MCdes.h"

namespace {

using ModeOp = void (TMC_blockcipher::*)(const void*, void*, std::uint32_t);

// One table row links a mode's printable name, the CipherMode value that selects it, and member
// pointers to its direct encrypt and decrypt methods. This lets each test drive every mode the
// same way.
struct Mode {
    const char* name;
    TMC_ciphermode mode;
    ModeOp encrypt;
    ModeOp decrypt;
};

const Mode kModes[] = {
    {"CBC", TMC_ciphermode::cmCBC, &TMC_blockcipher::CbcEncrypt, &TMC_blockcipher::CbcDecrypt},
    {"CFB8", TMC_ciphermode::cmCFB8bit, &TMC_blockcipher::Cfb8Encrypt, &TMC_blockcipher::Cfb8Decrypt},
    {"CFB-block", TMC_ciphermode::cmCFBblock, &TMC_blockcipher::CfbBlockEncrypt, &TMC_blockcipher::CfbBlockDecrypt},
    {"OFB", TMC_ciphermode::cmOFB, &TMC_blockcipher::OfbEncrypt, &TMC_blockcipher::OfbDecrypt},
    {"CTR", TMC_ciphermode::cmCTR, &TMC_blockcipher::CtrEncrypt, &TMC_blockcipher::CtrDecrypt},
};

// A linear search over kModes. It throws logic_error for a value not in the table, so a mistyped
// case fails loudly instead of testing nothing.
const Mode& ModeOf(TMC_ciphermode m) {
    for (const auto& mode : kModes)
        if (mode.mode == m) return mode;
    throw std::logic_error("no such mode");
}

// The shared key, starting block and 24-byte text (three DES blocks) of the fixed vectors.
const std::string kKey = Unhex("0123456789ABCDEF");
const std::string kIV = Unhex("1234567890ABCDEF");
const std::string kP24 = "Now is the time for all ";

// Every mode here maps n bytes to n bytes, so the output is sized like the input. The cipher's
// chain state moves on with each call.
std::string Apply(TMC_blockcipher& c, ModeOp op, const std::string& in) {
    std::string out(in.size(), '\0');
    (c.*op)(in.data(), out.data(), static_cast<std::uint32_t>(in.size()));
    return out;
}

// Copies the 8-byte chaining register and returns it as hex, for comparison with literal values.
std::string Chain(TMC_blockcipher& c) {
    std::string block(8, '\0');
    c.ReadChainBlock(block.data());
    return Hex(block);
}

// The seed fixes the bytes, so a failing length reproduces.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    return s;
}

TEST(Modes, FixedVectorsEncryptAndDecryptBack) {
    struct Case {
        TMC_ciphermode mode;
        std::size_t length;  // of the "Now is the time for all " text
        const char* cipher;
    };
    // Whole-message values of the classic examples; the partial-block rows follow the rule that
    // the last r bytes use a fresh keystream block (for OFB, CTR and 8-bit CFB that is a prefix).
    const std::vector<Case> cases = {
        {TMC_ciphermode::cmCBC, 24, "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"},
        {TMC_ciphermode::cmCFBblock, 24, "F3096249C7F46E51A69E839B1A92F78403467133898EA622"},
        {TMC_ciphermode::cmCFB8bit, 24, "F31FDA07011462EE187F43D80A7CD9B5B0D290DA6E5B9A87"},
        {TMC_ciphermode::cmOFB, 24, "F3096249C7F46E5135F24A242EEB3D3F3D6D5BE3255AF8C3"},
        {TMC_ciphermode::cmCTR, 24, "F3096249C7F46E51163A8CA0FFC94C27FA2F80F480B86F75"},
        {TMC_ciphermode::cmCBC, 13, "E5C7CDDE872BF27C492DDDE5B1"},
        {TMC_ciphermode::cmCBC, 5, "F3096249C7"},
        {TMC_ciphermode::cmCFBblock, 13, "F3096249C7F46E51A69E839B1A"},
        {TMC_ciphermode::cmCFB8bit, 10, "F31FDA07011462EE187F"},
        {TMC_ciphermode::cmOFB, 13, "F3096249C7F46E5135F24A242E"},
        {TMC_ciphermode::cmCTR, 13, "F3096249C7F46E51163A8CA0FF"},
    };
    // Each case checks the mode method, its inverse, and EncryptBytes/DecryptBytes selected
    // through CipherMode. RestartChain before each pass returns the register to the IV given to
    // SetKey. In the 5-byte CBC row the output equals the first five bytes of the CFB-block, OFB
    // and CTR rows, because with no whole block the tail is masked by the first keystream block
    // those modes also start with.
    for (const auto& c : cases) {
        const Mode& m = ModeOf(c.mode);
        const std::string plain = kP24.substr(0, c.length);
        TMC_des des;
        des.SetKey(kKey.data(), 64, kIV.data());
        const std::string cipher = Apply(des, m.encrypt, plain);
        EXPECT_EQ(Hex(cipher), c.cipher) << m.name << " " << c.length;
        des.RestartChain();
        EXPECT_EQ(Apply(des, m.decrypt, cipher), plain) << m.name << " " << c.length;
        // The same through EncryptBytes / DecryptBytes and CipherMode.
        des.RestartChain();
        des.CipherMode = c.mode;
        std::string viaMode(plain.size(), '\0');
        des.EncryptBytes(plain.data(), viaMode.data(), static_cast<std::uint32_t>(plain.size()));
        EXPECT_EQ(Hex(viaMode), c.cipher) << m.name << " " << c.length;
        des.RestartChain();
        // Source and destination are the same buffer here, so in-place decryption is covered too.
        des.DecryptBytes(viaMode.data(), viaMode.data(), static_cast<std::uint32_t>(plain.size()));
        EXPECT_EQ(viaMode, plain) << m.name << " " << c.length;
    }
}

TEST(Modes, SingleBlockKnownAnswersThroughEveryMode) {
    // With the right starting block each mode reduces to one encryption of the table's block.
    const std::string zeros(8, '\0');
    for (const auto& v : kDesVectors) {
        const std::string key = Unhex(v.key), plain = Unhex(v.plain);
        TMC_des des;
        // With a zero IV, CBC XORs the block with zeros before enciphering, so its output is one
        // plain encipherment.
        des.SetKey(key.data(), 64, zeros.data());
        EXPECT_EQ(Hex(Apply(des, &TMC_blockcipher::CbcEncrypt, plain)), v.cipher) << "CBC " << v.key;
        for (ModeOp op : {&TMC_blockcipher::CfbBlockEncrypt, &TMC_blockcipher::OfbEncrypt, &TMC_blockcipher::CtrEncrypt}) {
            // The start block is the plaintext and the input is zeros. CFB, OFB and CTR encipher
            // the register and XOR it into the input, so they output the enciphered plaintext
            // itself.
            des.SetStartBlock(plain.data());
            EXPECT_EQ(Hex(Apply(des, op, zeros)), v.cipher) << v.key;
        }
        des.SetStartBlock(plain.data());
        // CFB8 XORs the first byte of the enciphered register into its one input byte. A zero byte
        // therefore yields the first cipher byte, which is the first two hex digits of v.cipher.
        EXPECT_EQ(Hex(Apply(des, &TMC_blockcipher::Cfb8Encrypt, std::string(1, '\0'))), std::string(v.cipher, 2))
            << "CFB8 " << v.key;
    }
}

TEST(Modes, EveryModeAndLengthRoundTripsAlsoInPlace) {
    for (const auto& m : kModes) {
        // The lengths cover empty, under a block, exact multiples and one past a multiple,
        // exercising both the whole-block path and the partial tail.
        for (std::uint32_t count : {0u, 1u, 5u, 7u, 8u, 9u, 13u, 16u, 23u, 64u}) {
            const std::string plain = RandomBytes(count, count);
            TMC_des des;
            // No IV is given, so the register starts as the enciphered zero block.
            des.SetKey(kKey.data(), 64);
            const std::string cipher = Apply(des, m.encrypt, plain);
            // The check runs only for count > 0, because for zero bytes both strings are empty.
            if (count > 0) EXPECT_NE(cipher, plain) << m.name << " " << count;
            des.RestartChain();
            EXPECT_EQ(Apply(des, m.decrypt, cipher), plain) << m.name << " " << count;

            std::string buffer = plain;
            des.RestartChain();
            (des.*m.encrypt)(buffer.data(), buffer.data(), count);
            EXPECT_EQ(buffer, cipher) << m.name << " in place " << count;
            des.RestartChain();
            (des.*m.decrypt)(buffer.data(), buffer.data(), count);
            EXPECT_EQ(buffer, plain) << m.name << " in place " << count;
        }
    }
}

TEST(Modes, SplittingACallChangesNothingAtBlockBoundaries) {
    const std::string plain = RandomBytes(40, 99);
    for (const auto& m : kModes) {
        TMC_des des;
        des.SetKey(kKey.data(), 64, kIV.data());
        const std::string whole = Apply(des, m.encrypt, plain);
        // CFB8 advances one byte at a time, so every split point must agree. The other modes agree
        // only at multiples of 8, because a partial block throws away the rest of its keystream.
        const bool anySplit = m.mode == TMC_ciphermode::cmCFB8bit;
        // split runs from 0 to 40 inclusive, so a call with empty input on either side is
        // included.
        for (std::size_t split = 0; split <= plain.size(); split += anySplit ? 1 : 8) {
            des.RestartChain();
            std::string parts = Apply(des, m.encrypt, plain.substr(0, split));
            parts += Apply(des, m.encrypt, plain.substr(split));
            EXPECT_EQ(parts, whole) << m.name << " split at " << split;
        }
    }
}

TEST(Modes, SplittingAfterAPartialBlockDiscardsTheRestOfItsKeystream) {
    // OFB over "Now i" and then the rest: the second call starts from a fresh keystream block.
    TMC_des des;
    des.SetKey(kKey.data(), 64, kIV.data());
    std::string split = Apply(des, &TMC_blockcipher::OfbEncrypt, kP24.substr(0, 5));
    split += Apply(des, &TMC_blockcipher::OfbEncrypt, kP24.substr(5));
    // The first five bytes equal those of the 24-byte OFB vector. After them the output differs,
    // because the second call began a new keystream block instead of using up the three bytes left
    // over.
    EXPECT_EQ(Hex(split), "F3096249C72EB71E3822A62C76366709A52B44B48214945A");
}

TEST(Modes, ChainingRegisterContents) {
    TMC_des des;
    des.SetKey(kKey.data(), 64);
    EXPECT_EQ(Chain(des), "D5D44FF720683D0D");  // the encryption of the zero block
    {
        TMC_des other;
        // The explicit null IV is checked with a second key, so the register's start is seen to
        // depend on the key.
        other.SetKey(Unhex("133457799BBCDFF1").data(), 64, nullptr);
        EXPECT_EQ(Chain(other), "948A43F98A834F7E");
    }
    des.SetKey(kKey.data(), 64, kIV.data());
    // With an IV, the register holds it unchanged.
    EXPECT_EQ(Chain(des), "1234567890ABCDEF");

    // 8-bit CFB: the register holds the last eight ciphertext bytes.
    const std::string cfb8 = Apply(des, &TMC_blockcipher::Cfb8Encrypt, kP24.substr(0, 11));
    // Each CFB8 byte shifts one ciphertext byte into the register. After 11 bytes it holds
    // ciphertext bytes 3 to 10.
    EXPECT_EQ(Chain(des), Hex(cfb8.substr(3)));

    // CBC over whole blocks: the last ciphertext block; after a partial block, its keystream block.
    des.RestartChain();
    EXPECT_EQ(Chain(des), "1234567890ABCDEF");
    const std::string cbc = Apply(des, &TMC_blockcipher::CbcEncrypt, kP24.substr(0, 16));
    EXPECT_EQ(Chain(des), Hex(cbc.substr(8)));
    des.RestartChain();
    // 13 bytes are one whole block and 5 more. The register then holds the encipherment of the
    // first ciphertext block, which EncipherBlock recomputes from cbc13's first 8 bytes.
    const std::string cbc13 = Apply(des, &TMC_blockcipher::CbcEncrypt, kP24.substr(0, 13));
    std::string keystream(8, '\0');
    des.EncipherBlock(cbc13.data(), keystream.data());
    EXPECT_EQ(Chain(des), Hex(keystream));

    // SetStartBlock moves the register too.
    des.SetStartBlock(Unhex("0011223344556677").data());
    EXPECT_EQ(Chain(des), "0011223344556677");
    Apply(des, &TMC_blockcipher::OfbEncrypt, "abc");
    des.RestartChain();
    EXPECT_EQ(Chain(des), "0011223344556677");
}

TEST(Modes, CounterStepsAsABigEndianNumber) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"FFFFFFFFFFFFFFFF", "0000000000000000"},
        {"00000000000000FF", "0000000000000100"},
        {"00000000FFFFFFFF", "0000000100000000"},
        {"0000000000000000", "0000000000000001"},
    };
    // Each start value is the IV. After one step the register must hold start + 1 read as a
    // big-endian 64-bit number: carries ripple from the last byte, and all ones wraps to zero.
    for (const auto& [start, next] : cases) {
        TMC_des des;
        des.SetKey(kKey.data(), 64, Unhex(start).data());
        Apply(des, &TMC_blockcipher::CtrEncrypt, std::string(8, 'x'));
        EXPECT_EQ(Chain(des), next) << start;
        // A partial block steps it as well.
        des.SetStartBlock(Unhex(start).data());
        Apply(des, &TMC_blockcipher::CtrEncrypt, std::string(3, 'x'));
        EXPECT_EQ(Chain(des), next) << start;
    }
}

// Requires f to throw EMC_cipher with exactly this message. An exception of any other type
// propagates and fails the test.
void ExpectRaises(const char* what, const std::string& name, const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << name << ": nothing raised";
    } catch (const EMC_cipher& e) {
        EXPECT_STREQ(e.what(), what) << name;
    }
}

TEST(Modes, UnkeyedCipherRefusesEveryChainOperation) {
    char buf[16] = {};
    std::vector<std::pair<std::string, std::function<void(TMC_des&)>>> ops = {
        {"RestartChain", [](TMC_des& d) { d.RestartChain(); }},
        {"SetStartBlock", [&](TMC_des& d) { d.SetStartBlock(buf); }},
        {"ReadChainBlock", [&](TMC_des& d) { d.ReadChainBlock(buf); }},
        {"EncryptBytes", [&](TMC_des& d) { d.EncryptBytes(buf, buf, 0); }},
        {"DecryptBytes", [&](TMC_des& d) { d.DecryptBytes(buf, buf, 0); }},
    };
    for (const auto& m : kModes) {
        // Encrypt is given 0 bytes and decrypt 16. The refusal must come even when there is
        // nothing to process.
        ops.push_back({std::string(m.name) + " encrypt", [&, op = m.encrypt](TMC_des& d) { (d.*op)(buf, buf, 0); }});
        ops.push_back({std::string(m.name) + " decrypt", [&, op = m.decrypt](TMC_des& d) { (d.*op)(buf, buf, 16); }});
    }
    for (const auto& [name, op] : ops) {
        TMC_des fresh;
        // A new object defaults to CBC.
        EXPECT_EQ(fresh.CipherMode, TMC_ciphermode::cmCBC);
        ExpectRaises("Cipher not initialized", "new object: " + name, [&] { op(fresh); });
        TMC_des wiped;
        wiped.SetKey(kKey.data(), 64);
        // WipeKey must bring back the same refusal as a never-keyed object.
        wiped.WipeKey();
        ExpectRaises("Cipher not initialized", "wiped object: " + name, [&] { op(wiped); });
    }
}

TEST(Modes, KeySizesAreCheckedAndARefusedKeyWipesTheOldOne) {
    // The refused sizes are zero, 2, 6 and values above 64 up to the 32-bit maximum. The accepted
    // sizes below are multiples of 4 up to 64.
    for (std::uint32_t bits : {0u, 2u, 6u, 68u, 72u, 0xFFFFFFFFu}) {
        TMC_des des;
        des.SetKey(kKey.data(), 64);
        ExpectRaises("Invalid key size", "bits " + std::to_string(bits), [&] { des.SetKey(kKey.data(), bits); });
        char buf[8];
        // A refused SetKey also discards the 64-bit key set just before, leaving the object
        // unkeyed.
        ExpectRaises("Cipher not initialized", "after bits " + std::to_string(bits),
                     [&] { des.EncryptBytes(buf, buf, 8); });
    }
    for (std::uint32_t bits : {4u, 8u, 32u, 56u, 60u, 64u}) {
        TMC_des des;
        EXPECT_NO_THROW(des.SetKey(kKey.data(), bits)) << bits;
    }
}

TEST(Modes, AnUnknownModeDoesNothing) {
    TMC_des des;
    des.SetKey(kKey.data(), 64);
    // 7 matches none of the modes in kModes.
    des.CipherMode = static_cast<TMC_ciphermode>(7);
    std::string out = "untouched";
    // out has exactly 9 characters, matching the count, so any write would change it. That it
    // stays unchanged shows nothing was written.
    EXPECT_NO_THROW(des.EncryptBytes("abcdefghi", out.data(), 9));
    EXPECT_EQ(out, "untouched");
    EXPECT_NO_THROW(des.DecryptBytes("abcdefghi", out.data(), 9));
    EXPECT_EQ(out, "untouched");
    // The register still holds its starting value, the enciphered zero block for this key.
    EXPECT_EQ(Chain(des), "D5D44FF720683D0D");
}

}  // namespace
