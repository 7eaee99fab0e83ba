// Unit tests of the engine's parts: errors, masks, names, the name index, the directory array,
// end records, CRC-32 and PKWARE known answers, chunking and the component's properties.
#include "ZAConst.h"
#include "ZACrypt.h"
#include "ZAStrFunc.h"
#include "ZipArchiver.h"
#include "ZipTestUtil.h"

#include "CodePage.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <random>
#include <libdeflate.h>
#include <zlib.h>

using namespace za;

// ---- Errors -----------------------------------------------------------------------------------

TEST(ZipErrors, MessageAndCodeTables) {
    // An independent copy of the message table.
    const std::vector<std::string> messages = {
        "Unknown error", "Index out of bounds", "Invalid compression mode. Mode must be in [0-9] range",
        "Unexpected nil pointer", "Invalid size or check sum of file or unsupported compression format",
        "File name is blank. Specify appropriate file name", "File \"%s\" not found", "Archive is not open",
        "SFXStub property is not specified", "Cannot create file \"%s\"", "Cannot create directory \"%s\"",
        "Internal error. Update is not started", "Cannot open file \"%s\"",
        "Cannot proceed when update is not ended. Preceding EndUpdate call is required.", "Cannot delete file \"%s\"",
        "In-memory archive can be created only", "File is open in read-only mode",
        "Invalid compressed size, rfs.size = %d, count = %d", "Invalid archive file.",
        "Cannot create output file. Probably file is locked by another process. FileName = '%s'.",
        "Archive is open. You should close it beore performing this operation.", "Unable to create directory",
        "Cannot find Zip64 directory end record", "Cannot compress file '%s'. Zip64 mode is not enabled",
        "Cannot open archive file. Opening aborted or invalid file", "Write to stream error",
        "Cannot place SFX stub on volume. Volume size limit is too small", "Archive is damaged. Open failed",
        "MakeSFX is not allowed for splitted or spanned archives. Set SFXStub before archive creation instead of MakeSFX",
        "Archive already has SFX stub", "Multi-volume archive is not allowed for custom stream",
        "Multi-spanned archive is not allowed for modification. Use BeginUpdate/EndUpdate methods to add files several times",
        "Deflate64 compression method is not supported", "MakeSFX error", "Hashed list of file names is invalid",
        "Cannot delete folder \"%s\"", "File name is too long: \r\n\"%s\"",
        "Multiple transactions are not supported for multi-volume archives",
        "Invalid InitVector index = %d. Index should be >= 0 and < %d",
        "Disk is full. There is not enough free space on disk.", "", "Duplicate stored name \"%s\"",
        "Cannot read folder \"%s\": %s", "Link \"%s\" leads outside the folder being archived",
        "File \"%s\" is not a regular file",
        "The archive was left unchanged: it does not hold what its directory says (%s)"};
    // The engine's message table must match this copy entry for entry, so any edit to a message
    // text or its order fails here with the index of the first difference.
    ASSERT_EQ(messages.size(), ZAErrorMessages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], ZAErrorMessages[i]) << i;

    // Message index of every code 0..71, written out from the table of codes per message.
    std::map<int, int> expected;
    // Each pair is a message index and the error codes that share it. For example, codes 1, 2, 3,
    // 4, 7, 16, 21 and 24 all map to "Index out of bounds". Message index 40, the empty string,
    // has no code at all.
    const std::vector<std::pair<int, std::vector<int>>> byMessage = {
        {0, {0}}, {1, {1, 2, 3, 4, 7, 16, 21, 24}}, {2, {5}}, {3, {6}}, {4, {8}}, {5, {9, 10, 29}},
        {6, {11, 12, 15, 18, 30, 31, 38, 42, 53, 54}}, {7, {13, 14}}, {8, {17}}, {9, {19, 23}}, {10, {20}},
        {11, {22, 25}}, {12, {33}}, {13, {26}}, {14, {27}}, {15, {28}}, {16, {32}}, {17, {34}}, {18, {35}},
        {19, {36}}, {20, {37}}, {21, {39}}, {22, {40}}, {23, {41, 43}}, {24, {44, 45}}, {25, {46}}, {26, {47}},
        {27, {48, 57}}, {28, {49}}, {29, {50}}, {30, {51}}, {31, {52}}, {32, {55}}, {33, {56}}, {34, {58, 59}},
        {35, {60}}, {36, {61}}, {37, {62}}, {38, {63, 64}}, {39, {65, 66}}, {41, {67}}, {42, {68}}, {43, {69}},
        {44, {70}}, {45, {71}}};
    for (const auto& [msg, codes] : byMessage)
        for (int c : codes) expected[c] = msg;
    // All listed codes lie in 0..71, so 72 distinct keys prove that every code in that range
    // appears exactly once across the pairs.
    ASSERT_EQ(expected.size(), 72u);
    for (const auto& [code, msg] : expected) {
        EXPECT_EQ(ZAMessageIndexOf(code), msg) << code;
        // The codes table is indexed by the code itself, so entry c must carry code c.
        EXPECT_EQ(ZAErrorCodes[static_cast<std::size_t>(code)].Code, code);
    }
}

// The text of a message is the owner's Name and ": " when an owner is given, then the formatted
// message, then " - Native error: " and the code padded to five digits.
TEST(ZipErrors, MessageComposition) {
    TZipArchiver zip;
    zip.Name = "zaZip";
    struct Row {
        EZAException e;
        int error, index;
        std::string text;
    };
    // ErrorCode is the message index and NativeError is the raw code. Code 99 lies beyond the
    // table and falls back to index 0, "Unknown error". Code 28 has no placeholder, so its path
    // argument leaves no trace. The 64-bit argument 5000000000 prints in full.
    const std::vector<Row> rows = {
        {EZAException::CreateCode(5, &zip), 5, 2,
         "zaZip: Invalid compression mode. Mode must be in [0-9] range - Native error: 00005"},
        {EZAException::CreateCode(65), 65, 39, "Disk is full. There is not enough free space on disk. - Native error: 00065"},
        {EZAException::CreateCodeFmt(12, &zip, {std::string("/x/a.zip")}), 12, 6,
         "zaZip: File \"/x/a.zip\" not found - Native error: 00012"},
        {EZAException::CreateCodeFmt(28, &zip, {std::string("/x/a.zip")}), 28, 15,
         "zaZip: In-memory archive can be created only - Native error: 00028"},
        {EZAException::CreateCodeFmt(43, nullptr, {std::string("/big.bin")}), 43, 23,
         "Cannot compress file '/big.bin'. Zip64 mode is not enabled - Native error: 00043"},
        {EZAException::CreateCode(1), 1, 1, "Index out of bounds - Native error: 00001"},
        {EZAException::CreateCode(7), 7, 1, "Index out of bounds - Native error: 00007"},
        {EZAException::CreateCode(0), 0, 0, "Unknown error - Native error: 00000"},
        {EZAException::CreateCode(99), 99, 0, "Unknown error - Native error: 00099"},
        {EZAException::CreateCodeFmt(34, nullptr, {std::int64_t {5000000000}, std::int64_t {17}}), 34, 17,
         "Invalid compressed size, rfs.size = 5000000000, count = 17 - Native error: 00034"},
        {EZAException::CreateCodeFmt(61, nullptr, {std::string("p")}), 61, 36,
         "File name is too long: \r\n\"p\" - Native error: 00061"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.e.NativeError, r.error);
        EXPECT_EQ(r.e.ErrorCode, r.index);
        EXPECT_EQ(std::string(r.e.what()), r.text);
    }
    // An argument that does not fit its placeholder is the formatter's own error.
    EXPECT_THROW(EZAException::CreateCodeFmt(12, nullptr, {std::int64_t {1}}), std::invalid_argument);
    // Code 34 has two integer placeholders, and only one argument is supplied here.
    EXPECT_THROW(EZAException::CreateCodeFmt(34, nullptr, {std::int64_t {1}}), std::invalid_argument);
}

// ---- Masks and case -------------------------------------------------------------------------

TEST(ZipMasks, WildcardTable) {
    struct Row {
        const char* name;
        const char* pattern;
        bool match;
    };
    // The third argument true makes the match ignore letter case, also for accented letters. The
    // whole pattern "*.*" matches any name, even one without a dot or an empty one. At the end of
    // a longer pattern, "*.*" still needs a dot, as the "/base/intl" rows show. "*" also crosses
    // '/'. A single emoji needs two "?", so "?" takes one 16-bit unit.
    const Row rows[] = {
        {"README", "*.*", true}, {".profile", "*.*", true}, {"", "*.*", true}, {"README", "*.txt", false},
        {"anything", "*", true}, {"", "*", true}, {"", "", true}, {"a", "", false},
        {"a.c", "?.c", true}, {"ab.c", "?.c", false}, {"a.c", "a?c", true},
        {"libeay32.dll", "*eay*.dll", true}, {"LIBEAY32.DLL", "*eay*.dll", true}, {"other.dll", "*eay*.dll", false},
        {"/base/sub/x.txt", "/base/*.txt", true}, {"/base/intl/x", "/base/intl/*.*", false},
        {"/base/intl/x.", "/base/intl/*.*", true}, {"ÁRVÍZ.PDF", "*.pdf", true}, {"Ő.txt", "ő*.TXT", true},
        {"ű", "Ű", true}, {"a", "a**", false}, {"abc", "abc*.*", false}, {"abc.d", "abc*.*", true},
        {"x.MP4", "*.mp4", true}, {"😀", "?", false}, {"😀", "??", true}, {"ab", "a*b*", true},
    };
    for (const auto& r : rows) EXPECT_EQ(ZAWildcardMatch(std::string(r.name), std::string(r.pattern), true), r.match) << r.name << " ~ " << r.pattern;
    // With false, case counts, so "ABC" does not match "abc".
    EXPECT_FALSE(ZAWildcardMatch(std::string("ABC"), std::string("abc"), false));
}

// The name has no 'b', so every way of placing the ten stars fails. A matcher that backtracked
// over all of them would not finish within the two-second bound.
TEST(ZipMasks, ManyStarsStayPolynomial) {
    const std::string name(300, 'a');
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ZAWildcardMatch(name, std::string("*a*a*a*a*a*a*a*a*a*a*b"), true));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(ZipMasks, CaseMapping) {
    const std::vector<std::pair<std::string, std::string>> upper = {
        {"árvíztűrő tükörfúrógép", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP"}, {"őű", "ŐŰ"}, {"ÿ", "Ÿ"}, {"ß", "ß"},
        {"ĳ", "Ĳ"}, {"ł ń ś ź ż č ř", "Ł Ń Ś Ź Ż Č Ř"}, {"ı", "I"}, {"ωж", "ΩЖ"}, {"漢", "漢"}};
    // "ß" has no single capital and stays as it is. Dotless "ı" goes up to plain "I", and CJK
    // letters have no case.
    for (const auto& [lo, up] : upper) EXPECT_EQ(UpperCaseName(lo), up) << lo;
    // The dotted capital "İ" lowers to a plain "i", and "Ÿ" lowers to "ÿ".
    EXPECT_EQ(LowerCaseName("ŐSZ ÁRVÍZ İ Ÿ"), "ősz árvíz i ÿ");
    // For every code point below 0x180 that has an upper case, lowering that upper case must give
    // back the starting point. U+0131 is left out because its upper case is "I", whose lower case
    // is "i", and the other two listed points are also exempt.
    for (char16_t c = 0; c < 0x180; ++c) {
        const char16_t u = ZAUpperChar(c);
        if (u != c && c != 0x131 && c != 0x17F && c != 0xFF) EXPECT_EQ(ZALowerChar(u), c) << int(c);
    }
}

// ---- Names ----------------------------------------------------------------------------------

TEST(ZipNames, Utf8StateTable) {
    // State 0 is pure ASCII and state 1 is well-formed UTF-8 with some non-ASCII. State 2 covers
    // overlong forms, cut-off sequences, code points past U+10FFFF and stray high bytes. The
    // encoded surrogate row is classed as 1.
    const std::vector<std::pair<std::string, int>> rows = {
        {"plain", 0}, {"\xC3\xA9", 1}, {"\xC3", 2}, {"\xC0\x80", 2}, {"\xE2\x82", 2}, {"\xED\xA0\x80", 1},
        {"\xF4\x90\x80\x80", 2}, {"\xF0\x9F\x98\x80", 1}, {"ab\xE9", 2}};
    for (const auto& [bytes, state] : rows) EXPECT_EQ(Utf8State(bytes), state);
}

TEST(ZipNames, HeaderBytesTable) {
    struct Row {
        std::string name;
        bool oem;
        std::string bytes;
        bool utf8;
    };
    // With oem true, a name whose every character exists in the OEM page is written in that page
    // and Utf8 stays false; otherwise the UTF-8 bytes are kept and flagged. With oem false, the
    // ANSI page is used instead.
    const std::vector<Row> rows = {
        {"a.txt", true, "a.txt", false},
        {"árvíztűrő", true, "\xA0\x72\x76\xA1\x7A\x74\xFB\x72\x8B", false},
        {"ŐŰ ő ű", true, "\x8A\xEB\x20\x8B\x20\xFB", false},
        {"árvíz", false, "\xE1rv\xEDz", false},
        {"漢字", true, "漢字", true},
        {"😀", true, "\xF0\x9F\x98\x80", true},
        // Characters of the ANSI page that the OEM page lacks keep the name in UTF-8.
        {"a–b", true, "a–b", true},
        {"„x”", true, "„x”", true},
        {"a–b", false, "a\x96" "b", false},
    };
    for (const auto& r : rows) {
        const TZANameBytes b = NameToHeaderBytes(r.name, r.oem);
        EXPECT_EQ(b.Bytes, r.bytes) << r.name;
        EXPECT_EQ(b.Utf8, r.utf8) << r.name;
    }
    // Bytes read from an archive that are not valid UTF-8 go through a code page. Valid UTF-8 is
    // kept as is and flagged.
    EXPECT_FALSE(NameToArchiveBytes("árvíz").Utf8);
    EXPECT_EQ(ArchiveBytesToName("\xE9").Bytes, "é");
    EXPECT_TRUE(ArchiveBytesToName("\xC3\xA9").Utf8);
}

TEST(ZipNames, CodePagesAgreeWithIconv) {
    // The engine's names depend on both pages; every upper-half byte is checked against iconv.
    for (const auto& [page, name] : {std::pair {obt::CodePage::Oem852, "CP852"}, std::pair {obt::CodePage::Ansi1250, "CP1250"}}) {
        // iconv serves as the reference decoder for each page. An open that fails returns
        // (iconv_t)-1.
        iconv_t cd = iconv_open("UTF-8", name);
        ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << name;
        std::vector<int> undefined;
        for (int b = 0x80; b <= 0xFF; ++b) {
            char in = static_cast<char>(b), out[8];
            char* pin = &in;
            char* pout = out;
            std::size_t nin = 1, nout = sizeof out;
            // Calling iconv with null buffers resets its shift state, so one byte's failure cannot
            // affect the next byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &pin, &nin, &pout, &nout) == static_cast<std::size_t>(-1)) {
                undefined.push_back(b);
                continue;
            }
            EXPECT_EQ(obt::CodePageToUtf8(page, std::string(1, in)), std::string(out, pout)) << name << " " << b;
        }
        iconv_close(cd);
        // Only the ANSI page leaves bytes undefined, five of them. Every upper-half byte of the
        // OEM page has a character.
        const std::vector<int> expected = page == obt::CodePage::Ansi1250 ? std::vector<int> {0x81, 0x83, 0x88, 0x90, 0x98} : std::vector<int> {};
        EXPECT_EQ(undefined, expected);
    }
    // Those five bytes never stand for a name's character.
    EXPECT_TRUE(NameToHeaderBytes("a\u0081", false).Utf8);
}

TEST(ZipNames, HashedList) {
    // This pins the hash value of one key, so a change to the hash function shows up here before
    // any lookup test does.
    EXPECT_EQ(TZAStringHash::RotateXorHash(u"abc"), 0x7FBu);
    TZAHashedStringList list;
    for (int i = 0; i < 3000; ++i) list.Add("Name" + std::to_string(i));
    // Names are added in mixed case and looked up in lower case, so lookups ignore case. Each of
    // the 3000 names must come back at its own position.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(list.IndexOf("name" + std::to_string(i)), i);

    TZAHashedStringList grow;
    EXPECT_EQ(grow.IndexOf("x"), -1);  // the index is made while the list is empty
    // Indexing an empty list gives 1000 buckets.
    EXPECT_EQ(grow.StringIndexBuckets(), 1000u);
    for (int i = 0; i < 5000; ++i) grow.Add("f" + std::to_string(i));
    // Adding up to 5000 names keeps that same index.
    EXPECT_EQ(grow.StringIndexBuckets(), 1000u);
    grow.Add("f5000");
    // The 5001st name drops the index entirely.
    EXPECT_EQ(grow.StringIndexBuckets(), 0u);
    EXPECT_EQ(grow.IndexOf("F5000"), 5000);
    // The next lookup rebuilds the index with one bucket per item, 5001 here, and the case-blind
    // match still finds the new name.
    EXPECT_EQ(grow.StringIndexBuckets(), 5001u);

    TZAHashedStringList dup;
    dup.Add("A");
    dup.Add("b=1");
    dup.Add("a");
    EXPECT_EQ(dup.IndexOf("A"), 2);  // among equal keys the last one answers
    // IndexOfName compares only the part before '=', so "B" finds "b=1".
    EXPECT_EQ(dup.IndexOfName("B"), 1);
    dup.Add("c=2");
    EXPECT_EQ(dup.IndexOfName("c"), 3);
    // Replacing an item's string moves its key in the index. The new name is found at 0, and "a"
    // still answers at 2 after "A" is gone.
    dup.ReplaceString(0, "z");
    EXPECT_EQ(dup.IndexOf("z"), 0);
    EXPECT_EQ(dup.IndexOf("a"), 2);
}

TEST(ZipNames, StoredNamesPosix) {
    TestTempDir t;
    const std::string base = t.str() + "/w/src";
    std::filesystem::create_directories(base + "/docs");
    struct Row {
        std::string path;
        TZAStorePathMode mode;
        std::string name;
    };
    // Relative mode strips the base folder. Paths outside the base, here reached through "..",
    // keep their full path without the leading '/'. A trailing '/' is dropped, and ':' and a
    // trailing '.' are kept. A backslash is not a separator here and becomes '_'. spNoPath keeps
    // only the file name, and both full-path modes drop only the leading '/'.
    const std::vector<Row> rows = {
        {base + "/docs/a.txt", spRelativePath, "docs/a.txt"},
        {"docs/a.txt", spRelativePath, "docs/a.txt"},
        {"docs\\a.txt", spRelativePath, "docs_a.txt"},  // on disk "\\" is a character of the name
        {base + "/docs/", spRelativePath, "docs"},
        {base + "/10:30 jegyzet.pdf", spRelativePath, "10:30 jegyzet.pdf"},
        {base + "/x.", spRelativePath, "x."},
        {base + "/../other/b.txt", spRelativePath, (t.str() + "/w/other/b.txt").substr(1)},
        {base + "/docs/a.txt", spNoPath, "a.txt"},
        {base + "/docs/a.txt", spFullPath, (base + "/docs/a.txt").substr(1)},
        {base + "/docs/a.txt", spFullPathWithDrive, (base + "/docs/a.txt").substr(1)},
    };
    for (const auto& r : rows) EXPECT_EQ(StoredNameFor(r.path, base, r.mode, base), r.name) << r.path;
    // An empty first argument takes the second one and adds a '/'. A non-empty first argument is
    // used as it already stands.
    EXPECT_EQ(FolderWithBackslash("", "/w"), "/w/");
    EXPECT_EQ(FolderWithBackslash("/", "x"), "/");
    // A dot in a folder part is not an extension. Only the last dot of the name counts, so
    // "c.tar.gz" gives ".gz".
    EXPECT_EQ(ExtensionOf("/a.b/c"), "");
    EXPECT_EQ(ExtensionOf("c.tar.gz"), ".gz");
    EXPECT_EQ(FileNameOf("a:b.txt"), "a:b.txt");
    // Drive letters mean nothing here: no path is a floppy or a removable drive.
    for (const char* path : {"a:\\x", "B:", "C:\\", "/home/x", "/media/usb/x.zip"}) {
        EXPECT_FALSE(IsFloppyDrive(path)) << path;
        EXPECT_FALSE(IsRemovableDrive(path)) << path;
    }
}

TEST(ZipNames, DosDateTime) {
    // Pinning TZ to UTC makes the local time that the DOS value encodes equal to the file's UTC
    // time stamp. The variable is removed again at the end of the test.
    setenv("TZ", "UTC", 1);
    tzset();
    TestTempDir t;
    const std::string f = t.str() + "/f";
    ziptest::WriteFile(f, "x");
    struct Row {
        std::int64_t seconds;
        std::int64_t dos;
    };
    // For 12:00:00, the time half is 12<<11, which is 0x6000. The date half is (2024-1980)<<9,
    // plus 1<<5 for the month, plus day 1, which is 0x5821. Seconds are stored halved, so
    // 1704110401 rounds down to the same value and 1704110402 adds 1.
    const Row rows[] = {
        {1704110400, (0x5821LL << 16) | 0x6000},  // 2024-01-01 12:00:00
        {1704110401, (0x5821LL << 16) | 0x6000},  // an odd second goes down
        {1704110402, (0x5821LL << 16) | 0x6001},
        {100000000, -1},                          // 1973: before the DOS epoch
    };
    for (const auto& r : rows) {
        struct timespec ts[2] = {{r.seconds, 0}, {r.seconds, 0}};
        // Both the access and modification times are set, so whichever one FileDosDateTime reads
        // gets the row's value.
        ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
        EXPECT_EQ(FileDosDateTime(f), r.dos) << r.seconds;
    }
    // A folder gives -1, the same as a time before the DOS epoch.
    EXPECT_EQ(FileDosDateTime(t.str()), -1);
    // The argument is a day count whose fraction .5 stands for noon.
    EXPECT_EQ(DateTimeToDosDateTime(45292.5), (0x5821u << 16) | 0x6000);  // 2024-01-01 12:00
    unsetenv("TZ");
    tzset();
}

TEST(ZipNames, RemoveFolderTreeNeverFollowsLinks) {
    TestTempDir t;
    const std::string tree = t.str() + "/tree";
    std::filesystem::create_directories(tree + "/a/b/.c");
    std::filesystem::create_directories(tree + "/d");
    // A tree of only empty folders, hidden ones included, is removed completely.
    EXPECT_TRUE(RemoveFolderTree(tree + "/"));
    EXPECT_FALSE(std::filesystem::exists(tree));
    EXPECT_TRUE(RemoveFolderTree(tree + "/"));  // a missing folder is no failure
    std::filesystem::create_directories(tree + "/a");
    ziptest::WriteFile(tree + "/a/file", "x");
    // A file anywhere in the tree makes the call fail, and the file is left in place.
    EXPECT_FALSE(RemoveFolderTree(tree + "/"));
    EXPECT_TRUE(std::filesystem::exists(tree + "/a/file"));
    std::filesystem::remove(tree + "/a/file");
    std::filesystem::create_directories(t.str() + "/outside/empty");
    std::filesystem::create_directory_symlink(t.str() + "/outside", tree + "/a/link");
    // A symbolic link to a folder also makes the call fail. The folder it points to and that
    // folder's contents stay untouched.
    EXPECT_FALSE(RemoveFolderTree(tree + "/"));
    EXPECT_TRUE(std::filesystem::exists(t.str() + "/outside/empty"));
}

// ---- Directory array ------------------------------------------------------------------------

namespace {
// This grows the array by one and then names the new last item, so each item gets its name key in
// order. Naming an item further past the keyed ones is refused, as ErrorCodes shows.
void Append(TZADirArray& a, const std::string& name) {
    a.SetCount(a.Count() + 1);
    a.SetStoredName(a.Count() - 1, name);
}
}  // namespace

// The array grows geometrically: items added one by one to a directory of any size move a
// bounded number of times each (a directory of 50,000 entries took ten moves of all of them per
// added item when it grew by a fixed step), and an emptied array gives its memory back.
TEST(ZipDirArray, Growth) {
    TZADirArray a;
    int growths = 0;
    for (std::int32_t count = 1; count <= 200000; ++count) {
        const std::int32_t before = a.Capacity();
        a.SetCount(count);
        EXPECT_GE(a.Capacity(), count);
        if (a.Capacity() != before) ++growths;
    }
    // With at most 20 capacity changes over 200,000 single-step growths, the growth is geometric
    // and not a fixed step.
    EXPECT_LE(growths, 20);
    // Shrinking to zero frees the storage.
    a.SetCount(0);
    EXPECT_EQ(a.Capacity(), 0);
    // From empty, a single jump allocates exactly the requested count.
    a.SetCount(70000);
    EXPECT_EQ(a.Capacity(), 70000);
    a.SetCount(70001);
    // One more item from a full 70,000 grows capacity to at least one and a half times the old
    // size, 105,000.
    EXPECT_GE(a.Capacity(), 105000);
}

TEST(ZipDirArray, ErrorCodes) {
    TZADirArray a;
    Append(a, "x");
    TDirItem item;
    // This runs f and returns the NativeError it throws, or -1 when nothing is thrown.
    auto code = [](auto f) {
        try {
            f();
        } catch (const EZAException& e) {
            // The array has no owning component, so its messages carry no "zaZip:" prefix.
            EXPECT_EQ(std::string(e.what()).find("zaZip"), std::string::npos);
            return e.NativeError;
        }
        return -1;
    };
    // Both -1 and 1 are out of range for a one-item array, and each method reports its own code:
    // GetItem 2, ItemPtr 3, SetItem 1, Delete 4.
    for (int index : {-1, 1}) {
        EXPECT_EQ(code([&] { a.GetItem(index); }), 2);
        EXPECT_EQ(code([&] { a.ItemPtr(index); }), 3);
        EXPECT_EQ(code([&] { a.SetItem(index, item); }), 1);
        EXPECT_EQ(code([&] { a.Delete(index); }), 4);
    }
    TZADirArray b;
    b.SetCount(3);
    // SetCount made three unnamed items. Setting or naming item 2 before items 0 and 1 have keys
    // is refused with codes 58 and 59.
    EXPECT_EQ(code([&] { b.SetItem(2, item); }), 58);
    EXPECT_EQ(code([&] { b.SetStoredName(2, "late"); }), 59);
    EXPECT_EQ(b.KeyCount(), 0);  // refused calls change nothing
}

TEST(ZipDirArray, NameIndex) {
    TZADirArray a;
    Append(a, "ősz/a.txt");
    Append(a, "b.txt");
    Append(a, "c.txt");
    std::int32_t i;
    EXPECT_TRUE(a.FindByName("ŐSZ/A.TXT", i));
    EXPECT_EQ(i, 0);
    // Deleting item 0 shifts the later items down, and their index keys must follow, so "b.txt" is
    // now found at 0.
    a.Delete(0);
    EXPECT_TRUE(a.FindByName("b.txt", i));
    EXPECT_EQ(i, 0);
    EXPECT_TRUE(a.FindByName("C.TXT", i));
    EXPECT_EQ(i, 1);
    // A rename of an existing item keeps key i with item i (no spurious failure, no shift).
    a.SetStoredName(0, "p/b.txt");
    EXPECT_TRUE(a.IndexConsistent());
    EXPECT_FALSE(a.FindByName("b.txt", i));
    EXPECT_TRUE(a.FindByName("p/B.txt", i));
    EXPECT_EQ(i, 0);
    // Assign gives the copy its own extra data.
    auto src = std::make_unique<TZADirArray>();
    Append(*src, "e");
    src->ItemPtr(0).Extras.push_back({0x554E, 3, {1, 2, 3}});
    a.Assign(*src);
    // The source is destroyed before the copy's extra data is read, so the copy cannot rely on the
    // source's storage.
    src.reset();
    ASSERT_EQ(a.Count(), 1);
    EXPECT_EQ(a.ItemPtr(0).Extras.at(0).Data, (TZAExtraBytes {1, 2, 3}));
    EXPECT_TRUE(a.IndexConsistent());
}

// Names found whatever their letter case, in every script the case mapping knows, with
// characters beyond 16 bits and with bytes that are not UTF-8 (read as U+FFFD by the case mapping).
TEST(ZipDirArray, NameIndexOfAnyBytes) {
    // Each stored name pairs with a query that differs only in case or in invalid bytes. Every
    // invalid byte becomes one U+FFFD, so "\xFF\xC3" turns into two replacement characters.
    const std::pair<std::string, std::string> table[] = {
        {"ŐSZ/ÁRVÍZTŰRŐ.TXT", "ősz/árvíztűrő.txt"},
        {"ΑΒΓ/Д.txt", "αβγ/д.TXT"},
        {"İ/Ÿ/Ё", "i/ÿ/ё"},
        {"😀/Ä", "😀/ä"},
        {"a\xFF\xC3" "B", "A\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        {"x\xE2\x82", "X\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAFz", "\xEF\xBF\xBD\xEF\xBF\xBDZ"},
    };
    TZADirArray a;
    for (const auto& [stored, query] : table) Append(a, stored);
    ASSERT_TRUE(a.IndexConsistent());
    for (std::size_t k = 0; k < std::size(table); ++k) {
        const auto& [stored, query] = table[k];
        // This checks the test data itself: both sides of each row must fold to the same
        // lower-case name.
        ASSERT_EQ(LowerCaseName(stored), LowerCaseName(query)) << k;  // the table itself
        std::int32_t i = -1;
        EXPECT_TRUE(a.FindByName(query, i)) << k;
        EXPECT_EQ(i, static_cast<std::int32_t>(k));
        EXPECT_TRUE(a.FindByName(stored, i)) << k;
        EXPECT_EQ(i, static_cast<std::int32_t>(k));
    }
}

TEST(ZipDirArray, RandomOperationsAgainstModel) {
    // The fixed seed makes the 4000 steps the same on every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    TZADirArray a, copy;
    std::vector<std::string> model;
    for (int step = 0; step < 4000; ++step) {
        // Half the steps find-or-add, two in ten delete, one in ten renames a random item, and one
        // in ten copies back and forth. The last tenth clears with a chance of 1 in 50. When the
        // model is empty, delete and rename draws fall through to the copy.
        const int op = static_cast<int>(rng() % 10);
        const std::string name = "N" + std::to_string(rng() % 300);
        // A name that is already present is renamed by appending "x"; otherwise it is appended.
        if (op < 5) {
            std::int32_t found;
            if (a.FindByName(name, found)) {
                a.SetStoredName(found, name + "x");
                model[static_cast<std::size_t>(found)] = name + "x";
            } else {
                Append(a, name);
                model.push_back(name);
            }
        } else if (op < 7 && !model.empty()) {
            const auto k = static_cast<std::int32_t>(rng() % model.size());
            a.Delete(k);
            model.erase(model.begin() + k);
        } else if (op < 8 && !model.empty()) {
            const auto k = static_cast<std::int32_t>(rng() % model.size());
            // A random rename may give two items the same name. The check below then only needs
            // the found item to carry that name.
            a.SetStoredName(k, name);
            model[static_cast<std::size_t>(k)] = name;
        } else if (op < 9) {
            copy.Assign(a);
            a.Assign(copy);
        } else if (rng() % 50 == 0) {
            a.Clear();
            model.clear();
        }
        ASSERT_TRUE(a.IndexConsistent()) << step;
        ASSERT_EQ(a.Count(), static_cast<std::int32_t>(model.size()));
        std::int32_t found;
        const bool inModel = std::find(model.begin(), model.end(), name) != model.end();
        // After every step, the index must agree with a plain linear search of the model about
        // whether the name exists.
        ASSERT_EQ(a.FindByName(name, found), inModel);
        if (inModel) ASSERT_EQ(a.ItemPtr(found).StoredName, name);
    }
}

// ---- End records ----------------------------------------------------------------------------

TEST(ZipEndRecord, FindEndRecordTable) {
    // This builds a 22-byte end record with no other fields set. Its last two bytes hold the
    // comment length, low byte first.
    auto eocd = [](std::uint16_t commentLength) {
        std::string r(22, '\0');
        r[0] = 'P'; r[1] = 'K'; r[2] = 5; r[3] = 6;
        r[20] = static_cast<char>(commentLength & 0xFF);
        r[21] = static_cast<char>(commentLength >> 8);
        return r;
    };
    const std::string body(100, 'x');
    // The fake comment starts with the end signature, but its length bytes are both 1, giving 257.
    // Since that does not reach the end of the data, the real record at 100 still wins.
    std::string fakeComment = std::string("PK\x05\x06", 4) + std::string(18, '\1');
    std::string bigFake(65535, 'c');
    const std::string fake = eocd(0);
    // The last 22 bytes of a 65,535-byte comment are replaced by a record with no comment, which
    // does end exactly at the end of the data.
    bigFake.replace(bigFake.size() - 22, 22, fake);
    struct Row {
        std::string bytes;
        std::int64_t offset;
    };
    // A record counts only if its comment length reaches exactly the end of the data. One byte too
    // many or too few, or one trailing byte, gives -1. So do empty data and data shorter than a
    // record. A comment of the maximum 65,535 bytes is still found.
    const std::vector<Row> rows = {
        {body + eocd(0), 100},
        {body + eocd(100) + std::string(100, 'c'), 100},
        {body + eocd(22) + fakeComment, 100},
        {body + eocd(0) + body + eocd(0), 222},
        {body + eocd(101) + std::string(100, 'c'), -1},
        {body + eocd(99) + std::string(100, 'c'), -1},
        {body + eocd(0) + "j", -1},
        {"", -1},
        {std::string(21, 'P'), -1},
        {eocd(0), 0},
        {body + eocd(65535) + std::string(65535, 'c'), 100},
        {body + eocd(65535) + bigFake, 100 + 22 + 65535 - 22},  // the record nearest the end wins
    };
    TZipArchiver zip;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        TZAMemoryStream s(rows[i].bytes);
        TZADirManager m(&s, &zip, false);
        TZAEndRecord rec;
        std::int64_t offset = 0;
        // On failure, the offset is set to -1 and not left at its starting 0.
        EXPECT_EQ(m.FindEndRecord(rec, offset, 0x06054B50), rows[i].offset >= 0) << i;
        EXPECT_EQ(offset, rows[i].offset) << i;
    }
}

TEST(ZipEndRecord, Zip64RecordsFromCount) {
    // 65,535 items bring the Zip64 end record and locator; 65,534 do not.
    for (int count : {65534, 65535}) {
        TZipArchiver zip;
        zip.SetInMemory(true);
        zip.OpenWithMode(0xFFFF);
        TZADirManager& m = *zip.DirManager();
        m.Directory.SetCount(count);
        for (int i = 0; i < count; ++i) {
            TDirItem& it = m.Directory.ItemPtr(i);
            it.Signature = 0x02014B50;
            it.VersionMadeBy = it.VersionNeeded = 20;
            it.StoredName = "e" + std::to_string(i);
        }
        TZAMemoryStream out;
        m.WriteCentralDirectory(1, &out);
        m.Stream = zip.ArchiveStream();
        const std::string& d = out.Data();
        // The Zip64 end record of 56 bytes, its locator of 20 and the classic record of 22 make 98
        // bytes. With Zip64, the Zip64 signature sits 98 bytes before the end.
        const bool zip64 = d.size() >= 98 && d.compare(d.size() - 98, 4, std::string("PK\x06\x06", 4)) == 0;
        EXPECT_EQ(zip64, count == 65535);
        // Eight bytes into the classic record is the count of entries on this disk. Zip64 puts
        // 0xFFFF there, and otherwise the real count of 65,534.
        EXPECT_EQ(static_cast<std::uint8_t>(d[d.size() - 14]) | (static_cast<std::uint8_t>(d[d.size() - 13]) << 8),
                  count == 65535 ? 0xFFFF : 65534);
        m.Directory.Clear();
    }
}

// ---- CRC-32 and PKWARE ----------------------------------------------------------------------

TEST(ZipCrypto, CrcKnownAnswers) {
    // The register starts at all ones and the result is inverted, so the empty string gives 0.
    auto crc = [](const std::string& s) { return ~ZACrc32(0xFFFFFFFFu, s.data(), static_cast<std::int64_t>(s.size())); };
    EXPECT_EQ(crc(""), 0u);
    EXPECT_EQ(crc("abc"), 0x352441C2u);
    // The check string "123456789" must give the standard CRC-32 check value.
    EXPECT_EQ(crc("123456789"), 0xCBF43926u);
    EXPECT_EQ(ZACrcTable()[1], 0x77073096u);
    // Entry 128 of the reflected table equals the polynomial 0xEDB88320 itself.
    EXPECT_EQ(ZACrcTable()[128], 0xEDB88320u);
    EXPECT_EQ(ZACrcTable()[255], 0x2D02EF8Du);
    const std::string data = ziptest::NoiseBytes(1 << 20, 3);
    // Updating in two pieces, 1000 bytes and then the rest, must equal one pass over the whole
    // megabyte.
    std::uint32_t split = 0xFFFFFFFFu;
    ZACrc32Update(split, data.data(), 1000);
    ZACrc32Update(split, data.data() + 1000, static_cast<std::int64_t>(data.size()) - 1000);
    EXPECT_EQ(~split, crc(data));
    // A null buffer or a zero length leaves the running value unchanged.
    EXPECT_EQ(ZACrc32(0x1234u, nullptr, 5), 0x1234u);
    EXPECT_EQ(ZACrc32(0x1234u, data.data(), 0), 0x1234u);
}

TEST(ZipCrypto, PkwareKnownAnswers) {
    struct Row {
        std::string password;
        std::uint32_t k0, k1, k2;
    };
    // An empty password leaves the three keys at their starting values.
    const std::vector<Row> rows = {
        {"", 0x12345678, 0x23456789, 0x34567890},
        {"titok", 0x5DD3375D, 0xBD5C9EEC, 0x6926357B},
        {"jelsz\xF3", 0x1E57D546, 0xA7A85CCA, 0xF018065F},  // "jelszó" in CP1250
    };
    for (const auto& r : rows) {
        TZAPkwareKeys k;
        PkwareInitKeys(r.password, k);
        EXPECT_EQ(k.Key0, r.k0);
        EXPECT_EQ(k.Key1, r.k1);
        EXPECT_EQ(k.Key2, r.k2);
    }
    TZAPkwareKeys k;
    PkwareInitKeys("titok", k);
    std::uint8_t buf[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x24, 0x35, 0x4b, 0x4c, 0x4a, 0x06, 0x00};
    // The key state carries from the first call into the second. The 12 header bytes and the 5
    // data bytes are therefore encrypted as one stream, with the second call's offset of 12.
    PkwareEncryptBuffer(12, 0, buf, k);
    PkwareEncryptBuffer(5, 12, buf, k);
    const std::uint8_t expected[17] = {0xf3, 0x04, 0xa1, 0xce, 0xbb, 0xd4, 0x2c, 0xd2, 0xfa,
                                       0x1b, 0x29, 0x31, 0xfe, 0xf5, 0xe4, 0x46, 0x51};
    EXPECT_EQ(0, std::memcmp(buf, expected, 17));
}

// The key stream byte over the whole range of the low half of Key2, where the product of the two
// 16-bit factors exceeds an int.
TEST(ZipCrypto, PkwareStreamByteOfLargeKeys) {
    // The byte is (t*(t^1))>>8 taken to 8 bits, where t is the low half of Key2 with bit 1 set.
    // For 0x0000C000, t is 0xC002 and t^1 is 0xC003. Their product is 0x9003C006, past the largest
    // int, and its second byte is 0xC0.
    const std::pair<std::uint32_t, std::uint8_t> rows[] = {
        {0x00000000u, 0x00}, {0x0000C000u, 0xC0}, {0xFFFFFFFFu, 0x00}, {0x12345678u, 0x88}, {0xABCDB505u, 0x31}};
    for (const auto& [key2, expected] : rows) {
        TZAPkwareKeys k;
        k.Key2 = key2;
        EXPECT_EQ(PkwareStreamByte(k), expected) << std::hex << key2;
    }
}

// ---- Compression settings and chunks --------------------------------------------------------

TEST(ZipCompression, ChunkAndBufferSizes) {
    // Levels 1 to 3 use half a mebibyte, 7 to 9 one and a half, and the others, including the
    // out-of-range 12, one mebibyte.
    const std::vector<std::pair<int, int>> chunks = {{0, 1048576}, {1, 524288}, {3, 524288}, {4, 1048576},
                                                     {6, 1048576}, {7, 1572864}, {9, 1572864}, {12, 1048576}};
    for (const auto& [level, size] : chunks) EXPECT_EQ(ChunkBufferSize(static_cast<std::uint8_t>(level)), size);
    // The output buffer is larger than its chunk by 52,480, 104,960 and 157,440 bytes for the
    // three sizes, so compressed output that grows can still fit.
    EXPECT_EQ(ChunkOutputBufferSize(524288), 576768);
    EXPECT_EQ(ChunkOutputBufferSize(1048576), 1153536);
    EXPECT_EQ(ChunkOutputBufferSize(1572864), 1730304);
}

TEST(ZipCompression, PropertyTransitions) {
    TZipArchiver zip;
    EXPECT_EQ(zip.CompressionLevel(), clFastest);
    EXPECT_EQ(zip.CompressionMode(), 1);
    EXPECT_EQ(zip.CompressionMethod(), 8);
    EXPECT_EQ(zip.Zip64Mode(), zmDisabled);
    EXPECT_EQ(zip.EncryptionMethod, caPkzipClassic);
    EXPECT_FALSE(zip.UnicodeFilenames);
    EXPECT_EQ(zip.Options.SearchAttr, 10431);
    EXPECT_EQ(zip.CurrentVersion(), "5.03 ");
    // Level clNone forces mode 0 and method 0, which stores data without compression.
    zip.SetCompressionLevel(clNone);
    EXPECT_EQ(zip.CompressionMode(), 0);
    EXPECT_EQ(zip.CompressionMethod(), 0);
    // Modes 4 to 6 all report clNormal with deflate, and setting clNormal back gives mode 6.
    for (int mode : {4, 5, 6}) {
        zip.SetCompressionMode(mode);
        EXPECT_EQ(zip.CompressionLevel(), clNormal);
        EXPECT_EQ(zip.CompressionMethod(), 8);
    }
    zip.SetCompressionLevel(clNormal);
    EXPECT_EQ(zip.CompressionMode(), 6);
    zip.SetCompressionMode(0);
    EXPECT_EQ(zip.CompressionLevel(), clNone);
    zip.SetCompressionMode(7);
    // Mode 10 is outside 0..9 and throws code 5. The mode set before it, 7, which reports clMax,
    // stays in place.
    try {
        zip.SetCompressionMode(10);
        FAIL();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 5);
    }
    EXPECT_EQ(zip.CompressionMode(), 7);
    EXPECT_EQ(zip.CompressionLevel(), clMax);
    TZipArchiver program;
    // The program's settings differ from a bare component: mode 5, Zip64 on demand, UTF-8 names
    // and four masks that are stored without compression.
    ApplyProgramDesign(program);
    EXPECT_EQ(program.CompressionMode(), 5);
    EXPECT_EQ(program.Zip64Mode(), zmAuto);
    EXPECT_TRUE(program.UnicodeFilenames);
    EXPECT_EQ(program.NoCompressionMasks.size(), 4u);
    // An unknown share mode maps to no flags at all.
    EXPECT_EQ(TZABaseArchiver::ShareModeFlags(smShareDenyNone), 0x40);
    EXPECT_EQ(TZABaseArchiver::ShareModeFlags(static_cast<TZAFileShareMode>(9)), 0);
}

namespace {
// The data bytes of the first entry of an archive held in memory.
std::string FirstEntryData(const std::string& archive) {
    // In the local header, the compressed size is at offset 18 and the name and extra lengths are
    // at 26 and 28. The data starts right after the 30-byte header and those two fields.
    const auto* p = reinterpret_cast<const std::uint8_t*>(archive.data());
    const std::uint32_t csize = GetU32(p + 18);
    const std::size_t at = 30 + GetU16(p + 26) + GetU16(p + 28);
    return archive.substr(at, csize);
}

std::string ExpectedRawDeflate(const std::string& data, int level, std::size_t chunk) {
    // This mirrors the engine's choice. An entry that fits one chunk and is at least 64 KiB uses
    // one libdeflate call; anything else goes through zlib chunk by chunk.
    if (data.size() <= chunk && data.size() >= 65536) {
        // A whole entry of one chunk is compressed as one buffer by libdeflate.
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        std::string out(libdeflate_deflate_compress_bound(c, data.size()), '\0');
        out.resize(libdeflate_deflate_compress(c, data.data(), data.size(), out.data(), out.size()));
        libdeflate_free_compressor(c);
        return out;
    }
    z_stream zs {};
    // Window bits of -15 give raw deflate with no zlib header, which is what a ZIP entry holds.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out;
    // The buffer is bounded by the whole input plus some margin, so each call's output fits and is
    // appended in one piece.
    std::vector<unsigned char> buf(deflateBound(&zs, data.size()) + 1024);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        const std::size_t n = std::min(chunk, data.size() - at);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        zs.avail_in = static_cast<uInt>(n);
        zs.next_out = buf.data();
        zs.avail_out = static_cast<uInt>(buf.size());
        // Each chunk but the last ends with a sync flush, so the chunks join into one stream. The
        // last chunk finishes it.
        deflate(&zs, at + n == data.size() ? Z_FINISH : Z_SYNC_FLUSH);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
    }
    deflateEnd(&zs);
    return out;
}
}  // namespace

TEST(ZipCompression, ChunkedRawDeflate) {
    struct Row {
        int mode;
        std::size_t size;
        bool noise;
    };
    // The rows hit sizes just below and just past each level's chunk size. 524,288 at mode 1 is
    // one chunk and goes to libdeflate; one byte more makes two zlib chunks. The noise row checks
    // input that barely compresses.
    const Row rows[] = {{6, 1, false}, {1, 524288, false}, {1, 524289, false}, {6, 1048577, false},
                        {9, 1572865, false}, {6, 1100000, true}};
    for (const auto& r : rows) {
        std::string data = r.noise ? ziptest::NoiseBytes(r.size, 9) : std::string();
        if (!r.noise)
            for (std::size_t i = 0; i < r.size; ++i) data += static_cast<char>('a' + (i * 7 + i / 13) % 26);
        TZipArchiver zip;
        zip.SetInMemory(true);
        zip.SetCompressionMode(r.mode);
        zip.OpenWithMode(0xFFFF);
        zip.AddTextEntry("d.bin", data, 32, 0);
        // The archive lives in a memory stream, so its bytes can be read back without a file.
        const std::string archive = static_cast<TZAMemoryStream*>(zip.ArchiveStream())->Data();
        const std::string entry = FirstEntryData(archive);
        EXPECT_EQ(entry, ExpectedRawDeflate(data, r.mode, static_cast<std::size_t>(ChunkBufferSize(static_cast<std::uint8_t>(r.mode)))))
            << r.mode << " " << r.size;
    }
    // "x" at level 6 is AB 00 00; "abc" is 4B 4C 4A 06 00.
    for (const auto& [text, bytes] : std::vector<std::pair<std::string, std::string>> {
             {"x", std::string("\xAB\x00\x00", 3)}, {"abc", std::string("\x4B\x4C\x4A\x06\x00", 5)}}) {
        TZipArchiver zip;
        zip.SetInMemory(true);
        zip.SetCompressionMode(6);
        zip.OpenWithMode(0xFFFF);
        zip.AddTextEntry("t", text, 32, 0);
        EXPECT_EQ(FirstEntryData(static_cast<TZAMemoryStream*>(zip.ArchiveStream())->Data()), bytes);
    }
}
