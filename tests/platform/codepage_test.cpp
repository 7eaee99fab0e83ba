/*
 * Checks conversion between the two supported code pages and UTF-8, and UTF-8 validation. Each
 * known case must convert correctly in both directions and report a lossless result. Characters a
 * page cannot hold, and malformed UTF-8, must come out as the default character the caller gives.
 */
#include "CodePage.h"

#include <gtest/gtest.h>

using obt::CodePage;

struct RoundTrip {
    CodePage page;
    std::string bytes;
    std::string utf8;
};

TEST(CodePage, KnownCharactersBothWays) {
    const RoundTrip cases[] = {
        {CodePage::Ansi1250, "\xC1rv\xEDzt\xFBr\xF5 t\xFCk\xF6rf\xFAr\xF3g\xE9p", "Árvíztűrő tükörfúrógép"},
        {CodePage::Ansi1250, "\x84\x94\x96\x85", "„”–…"},
        {CodePage::Ansi1250, "\xDB\xD5\x8A\x9A", "ŰŐŠš"},
        {CodePage::Oem852, "\xB5rv\xA1zt\xFBr\x8B t\x81k\x94rf\xA3r\xA2g\x82p", "Árvíztűrő tükörfúrógép"},
        {CodePage::Oem852, "\xEB\x8A\xE9", "ŰŐÚ"},
        {CodePage::Ansi1250, "plain ASCII / \\", "plain ASCII / \\"},
    };
    // Both directions are checked for each case. lossless starts false, so only the call itself
    // can make it true.
    for (const auto& c : cases) {
        EXPECT_EQ(obt::CodePageToUtf8(c.page, c.bytes), c.utf8);
        bool lossless = false;
        EXPECT_EQ(obt::Utf8ToCodePage(c.page, c.utf8, '?', &lossless), c.bytes);
        EXPECT_TRUE(lossless);
    }
}

TEST(CodePage, MissingCharactersBecomeTheDefaultCharacter) {
    bool lossless = true;
    // The literal is split in two so that the hex escape ends before the letter b. The two-byte
    // and the four-byte sequence each become one '?'. lossless starts true, so false shows that
    // the call cleared it.
    EXPECT_EQ(obt::Utf8ToCodePage(CodePage::Ansi1250, "a\xC5\xB7" "b\xF0\x9F\x98\x80", '?', &lossless), "a?b?");
    EXPECT_FALSE(lossless);
    // The OEM page has no curly quotes.
    EXPECT_EQ(obt::Utf8ToCodePage(CodePage::Oem852, "„x”", '_'), "_x_");
    // Malformed UTF-8 is not passed through.
    EXPECT_EQ(obt::Utf8ToCodePage(CodePage::Ansi1250, "\xC3", '?'), "?");
}

TEST(CodePage, Utf8Validity) {
    EXPECT_TRUE(obt::IsValidUtf8("Árvíz \xEF\xBF\xBD"));
    EXPECT_FALSE(obt::IsValidUtf8("\xC1rv\xEDz"));
    EXPECT_FALSE(obt::IsValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(obt::IsValidUtf8("\xC0\xAF"));      // overlong
}
