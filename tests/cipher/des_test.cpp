// DES: published known answers, the iterative test, parity, key lengths and the key's life.
#include <gtest/gtest.h>

#include <string>

#include "CipherTestUtil.h"
#include "DesVectors.h"
#include "MCdes.h"

namespace {

// out is sized to one 8-byte block, and block must hold at least 8 bytes.
std::string Encipher(TMC_des& des, const std::string& block) {
    std::string out(8, '\0');
    des.EncipherBlock(block.data(), out.data());
    return out;
}

std::string Decipher(TMC_des& des, const std::string& block) {
    std::string out(8, '\0');
    des.DecipherBlock(block.data(), out.data());
    return out;
}

TEST(Des, PublishedKnownAnswersEncipherAndDecipher) {
    // Hex output is uppercase without spaces, so the vectors' texts must be written the same way
    // to compare equal.
    for (const auto& v : kDesVectors) {
        TMC_des des;
        const std::string key = Unhex(v.key), plain = Unhex(v.plain), cipher = Unhex(v.cipher);
        // The key length is given in bits, and 64 is the whole 8-byte key with its parity bits.
        des.SetKey(key.data(), 64);
        EXPECT_EQ(Hex(Encipher(des, plain)), v.cipher) << v.key << " " << v.plain;
        EXPECT_EQ(Hex(Decipher(des, cipher)), v.plain) << v.key << " " << v.cipher;
        // In place.
        std::string block = plain;
        // The same buffer serves as input and output, which checks that the cipher copes when the
        // two overlap.
        des.EncipherBlock(block.data(), block.data());
        EXPECT_EQ(Hex(block), v.cipher);
        des.DecipherBlock(block.data(), block.data());
        EXPECT_EQ(Hex(block), v.plain);
    }
}

TEST(Des, IterativeTestOfSixteenAlternatingSteps) {
    // Each step keys the cipher with the current value and enciphers (even steps) or deciphers
    // (odd steps) that same value.
    std::string x = Unhex("9474B8E8C73BCA7D");
    TMC_des des;
    for (int i = 0; i < 16; ++i) {
        des.SetKey(x.data(), 64);
        x = i % 2 == 0 ? Encipher(des, x) : Decipher(des, x);
    }
    EXPECT_EQ(Hex(x), "1B1A2DDB4C642438");
}

TEST(Des, ParityBitsOfTheKeyTakeNoPart) {
    // Vectors 0 and 10 are used, so kDesVectors must hold at least 11 entries.
    for (const auto& v : {kDesVectors[0], kDesVectors[10]}) {
        const std::string plain = Unhex(v.plain);
        for (int byte = 0; byte < 8; ++byte) {
            std::string key = Unhex(v.key);
            // XOR with 1 flips bit 0 of one key byte, the bit this test expects to be ignored, one
            // byte at a time for all 8 bytes.
            key[byte] = static_cast<char>(key[byte] ^ 1);
            TMC_des des;
            des.SetKey(key.data(), 64);
            EXPECT_EQ(Hex(Encipher(des, plain)), v.cipher) << v.key << " byte " << byte;
        }
    }
}

TEST(Des, ShortKeysArePaddedWithZeroBytes) {
    const std::string plain = Unhex("0123456789ABCDEF");
    const std::string key = Unhex("0123456789ABCDEF");
    auto encipherWith = [&](const std::string& k, std::uint32_t bits) {
        TMC_des des;
        des.SetKey(k.data(), bits);
        return Hex(Encipher(des, plain));
    };
    // 32 bits: the key followed by four zero bytes.
    EXPECT_EQ(encipherWith(key, 32), encipherWith(Unhex("0123456700000000"), 64));
    // 60 bits: the last 4 bits are dropped, so it is the 56-bit key.
    EXPECT_EQ(encipherWith(key, 60), encipherWith(key, 56));
    // 56 bits keeps the first 7 bytes and zeroes the eighth.
    EXPECT_EQ(encipherWith(key, 56), encipherWith(Unhex("0123456789ABCD00"), 64));
    // The dropped last byte 0xEF differs from 0x00 in more than its parity bit, so the two
    // ciphertexts must differ.
    EXPECT_NE(encipherWith(key, 56), encipherWith(key, 64));

    TMC_des des;
    try {
        // 72 bits is above MaxKeySize, so SetKey throws EMC_cipher instead of keying the cipher.
        des.SetKey(Unhex("0123456789ABCDEF01").data(), 72);
        ADD_FAILURE() << "a 72-bit key was taken";
    } catch (const EMC_cipher& e) {
        EXPECT_STREQ(e.what(), "Invalid key size");
    }
}

TEST(Des, AWipedKeyCanNoLongerBeUsed) {
    TMC_des des;
    const std::string key = Unhex("133457799BBCDFF1"), block(8, 'x');
    char out[8];
    for (int keyed = 0; keyed < 2; ++keyed) {
        // First as a new object, then after SetKey and WipeKey.
        if (keyed) {
            des.SetKey(key.data(), 64);
            des.WipeKey();
        }
        // Pointers to member functions let the same check run for both directions.
        for (auto op : {&TMC_des::EncipherBlock, &TMC_des::DecipherBlock}) {
            try {
                (des.*op)(block.data(), out);
                ADD_FAILURE() << "an unkeyed cipher worked";
            } catch (const EMC_blockcipher& e) {
                EXPECT_STREQ(e.what(), "Cipher not initialized");
            }
        }
    }
}

TEST(Des, ConstantsAndKnownAnswerSelfTest) {
    TMC_des des;
    EXPECT_EQ(des.Id(), 23);
    EXPECT_EQ(des.Algorithm(), "DES");
    EXPECT_EQ(des.MaxKeySize(), 64);
    EXPECT_EQ(des.BlockSize(), 64);
    // The setters leave both sizes at 64, so DES keeps a fixed key size and block size.
    des.SetMaxKeySize(128);
    des.SetBlockSize(128);
    EXPECT_EQ(des.MaxKeySize(), 64);
    EXPECT_EQ(des.BlockSize(), 64);
    EXPECT_TRUE(des.PassesKnownAnswers());
}

}  // namespace
