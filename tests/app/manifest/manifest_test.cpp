// The manifest codec shared by the archive writer and folder verification: the name=value list,
// the comma text, the code page, the seal (against the OpenSSL command line), the file digest
// (against sha1sum), the settings and the generated orbisca.ini.
#include "manifest/ManifestCodec.h"
#include "ManifestTestSupport.h"
#include "OpenSslOracle.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

std::string Cp1250(const char* utf8) { return ManifestBytes(U(utf8)); }

TEST(ManifestList, CommaTextOfTheWriter) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> set;  // SetValue calls in order
        std::string expected;                                  // the comma text as bytes
    };
    const std::vector<Case> cases = {
        {{{"a\\b.txt", "H"}}, "a\\b.txt=H"},
        {{{"a b.txt", "H"}}, "\"a b.txt=H\""},
        {{{"a,b", "H"}}, "\"a,b=H\""},
        {{{"a\"b", "H"}}, "\"a\"\"b=H\""},
        {{{"a=b.txt", "H"}}, "a=b.txt=H"},  // a name with "=" is written unchanged
        {{{"\xc3\x81rv\xc3\xadz.txt", "H"}}, "\xC1rv\xEDz.txt=H"},
        {{{"\xe6\x97\xa5.txt", "H"}}, "?.txt=H"},  // outside the code page
        {{{"a\tb", "H"}}, "\"a\tb=H\""},
        {{{"a\x01", "H"}}, std::string("\"a\x01=H\"")},
        {{{"A.TXT", "1"}, {"b", "2"}, {"a.txt", "3"}}, "a.txt=3,b=2"},  // replaced in place
        {{{"!COMPANY_ID", ""}, {"!DATA_YEAR", "2023"}}, "!DATA_YEAR=2023"},  // empty value: no line
        {{{"x", "1"}, {"y", "2"}, {"X", ""}}, "y=2"},  // emptied: the line goes
        {{{"\xc5\x91 \xc5\xb1", "\xc5\x90"}}, "\"\xF5 \xFB=\xD5\""},
    };
    for (const Case& c : cases) {
        TManifestList list;
        for (const auto& [name, value] : c.set) list.SetValue(U(name), U(value));
        EXPECT_EQ(ManifestBytes(list.CommaText()), c.expected) << c.expected;
        // Whatever the writer wrote reads back to the same lines.
        TManifestList back;
        back.SetCommaText(list.CommaText());
        EXPECT_EQ(back.Lines(), list.Lines()) << c.expected;
    }
}

TEST(ManifestList, CommaTextOfTheReader) {
    struct Case {
        std::string text;
        QStringList lines;
    };
    const std::vector<Case> cases = {
        {"a,b", {"a", "b"}},
        {"  a ,\t b  ", {"a", "b"}},
        {"a b", {"a", "b"}},  // a blank ends an unquoted item
        {"\"a b\",c", {"a b", "c"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"\"a,b\" , \"\"", {"a,b", ""}},
        {"a,", {"a", ""}},  // a comma at the very end adds an empty item
        {"a, ", {"a"}},
        {",", {"", ""}},
        {"\"open", {"open"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {std::string("a,b\0c,d", 7), {"a", "b"}},  // code 0 ends the text
        {"", {}},
        {" \r\n", {}},
        {"x=1=2", {"x=1=2"}},
    };
    for (const Case& c : cases) {
        TManifestList list;
        list.SetCommaText(ManifestTextOf(c.text));
        EXPECT_EQ(list.Lines(), c.lines) << c.text;
    }
    TManifestList list;
    list.SetCommaText(U("x=1=2,X=3,\"a b=4\",noequals"));
    EXPECT_EQ(list.Value("x"), "1=2");  // the first line of a name counts; split at the first "="
    EXPECT_EQ(list.Value("A B"), "4");
    EXPECT_EQ(list.Value("noequals"), "");
    EXPECT_FALSE(list.Contains("noequals"));
    EXPECT_EQ(list.Value("x=1"), "");
}

TEST(ManifestList, HeaderAndRecordsInOrder) {
    const TManifestHeader header{"2024-05-01", "1A2B3C4D", "", "2023"};
    const std::vector<THashRecord> records = {
        {"adatok\\RIVEDEVA.GDB", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {U("konyvvizsgalat\\CEG001\\2023\\Mérleg „2023”.pdf"), "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    };
    const TManifestList list = BuildManifestList(header, records);
    EXPECT_EQ(list.Lines(), QStringList({"!VERSION=1.0", "!CREATED_AT=2024-05-01", "!COMPUTER_ID=1A2B3C4D",
                                         "!DATA_YEAR=2023", "adatok\\RIVEDEVA.GDB=DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
                                         U("konyvvizsgalat\\CEG001\\2023\\Mérleg „2023”.pdf=A9993E364706816ABA3E25717850C26C9CD0D89D")}));
    EXPECT_EQ(ManifestBytes(list.CommaText()),
              "!VERSION=1.0,!CREATED_AT=2024-05-01,!COMPUTER_ID=1A2B3C4D,!DATA_YEAR=2023,"
              "adatok\\RIVEDEVA.GDB=DA39A3EE5E6B4B0D3255BFEF95601890AFD80709,"
              "\"konyvvizsgalat\\CEG001\\2023\\M\xE9rleg \x84" "2023\x94.pdf=A9993E364706816ABA3E25717850C26C9CD0D89D\"");
}

TEST(ManifestSeal, AgreesWithOpenSslBothWays) {
    TestTempDir dir;
    OpenSslOracle oracle(dir);
    ASSERT_NO_FATAL_FAILURE(oracle.Key(kTestPassPhrase.toStdString()));
    const TManifestHeader header{"2024-05-01", "0000ABCD", "CEG001", "2023"};
    const std::vector<THashRecord> records = {
        {U("adatok\\CEG001_2023.GDB"), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {U("konyvvizsgalat\\#Alap\\Sablon „alap” – 1.doc"), "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {U("idéző\"jel, vessző.txt"), "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    // Ours sealed, OpenSSL opens it to the comma text in code page 1250.
    const std::string sealed = BuildSealedManifest(header, records, kTestPassPhrase);
    EXPECT_EQ(sealed.find_first_of("\r\n"), std::string::npos);
    const std::string expected =
        "!VERSION=1.0,!CREATED_AT=2024-05-01,!COMPUTER_ID=0000ABCD,!COMPANY_ID=CEG001,!DATA_YEAR=2023,"
        "adatok\\CEG001_2023.GDB=DA39A3EE5E6B4B0D3255BFEF95601890AFD80709,"
        "\"konyvvizsgalat\\#Alap\\Sablon \x84" "alap\x94 \x96 1.doc=A9993E364706816ABA3E25717850C26C9CD0D89D\","
        "\"id\xE9z\xF5\"\"jel, vessz\xF5.txt=84983E441C3BD26EBAAE4AA1F95129E5E54670F1\"";
    EXPECT_EQ(oracle.Open(sealed), expected);
    EXPECT_EQ(oracle.Seal(expected), sealed);

    // OpenSSL sealed (as its command line writes it, with a line end), ours reads it.
    const TManifestList list = ReadSealedManifest(oracle.Seal(expected) + "\n", kTestPassPhrase);
    EXPECT_EQ(list.Lines(), BuildManifestList(header, records).Lines());
    EXPECT_EQ(list.Value(U("KONYVVIZSGALAT\\#ALAP\\SABLON „ALAP” – 1.DOC")), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(ReadSealedManifest(oracle.Seal(expected) + "\r\n", kTestPassPhrase).Lines(), list.Lines());
}

TEST(ManifestSeal, WhatDoesNotOpenToAManifestIsUnreadable) {
    TestTempDir dir;
    const std::string good = BuildSealedManifest({"2024-05-01", "0000ABCD", "CEG001", "2023"}, {}, kTestPassPhrase);
    std::string otherPhrase = kTestPassPhrase.toStdString();
    otherPhrase[5] = otherPhrase[5] == 'A' ? 'B' : 'A';
    std::string flipped = good;
    flipped[2] = flipped[2] == 'A' ? 'B' : 'A';  // the first bytes of "!VERSION" change
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"another pass phrase", BuildSealedManifest({"2024-05-01", "", "", ""}, {}, QString::fromStdString(otherPhrase))},
        {"altered", flipped},
        {"junk", "not a manifest at all"},
        {"empty", ""},
        {"two lines", good.substr(0, 12) + "\r\n" + good.substr(12)},
    };
    for (const auto& [what, content] : cases) {
        EXPECT_THROW(ReadSealedManifest(content, kTestPassPhrase), EManifestUnreadable) << what;
        WriteBytes(dir / "OBTools.dat", content);
        EXPECT_THROW(ReadManifestFile((dir / "OBTools.dat").string(), kTestPassPhrase), EManifestUnreadable) << what;
    }
    try {
        ReadSealedManifest("junk", kTestPassPhrase);
    } catch (const EManifestUnreadable& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), U("Az OBTools.dat nem olvasható, ezért a mappa nem ellenőrizhető!"));
    }

    // Size cap: one byte over 64 MiB is refused before it is read.
    WriteBytes(dir / "OBTools.dat", good);
    ASSERT_EQ(::truncate((dir / "OBTools.dat").c_str(), kManifestMaxFileSize + 1), 0);
    EXPECT_THROW(ReadManifestFile((dir / "OBTools.dat").string(), kTestPassPhrase), EManifestUnreadable);
    // A missing file and a link are errors of the file, not an unreadable manifest.
    EXPECT_THROW(ReadManifestFile((dir / "none.dat").string(), kTestPassPhrase), std::system_error);
    WriteBytes(dir / "real.dat", good);
    fs::create_symlink(dir / "real.dat", dir / "link.dat");
    EXPECT_THROW(ReadManifestFile((dir / "link.dat").string(), kTestPassPhrase), std::system_error);
    EXPECT_EQ(ReadManifestFile((dir / "real.dat").string(), kTestPassPhrase).Value("!COMPANY_ID"), "CEG001");
}

TEST(FileDigest, AgreesWithSha1sumAndCountsSizesModulo4GiB) {
    TestTempDir dir;
    std::string noise(3 * 1024 * 1024 + 7, '\0');
    std::uint32_t x = 2024;
    for (char& c : noise) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    struct Case {
        const char* name;
        std::string content;
        long long sparseSize;  // the file is then extended to this size with a hole
        long long hashed;      // the bytes sha1sum must see, -1 all
    };
    const std::vector<Case> cases = {
        {"empty", "", 0, -1},
        {"one", "x", 0, -1},
        {"noise", noise, 0, -1},
        {"4 GiB + 100", noise.substr(0, 100), (1LL << 32) + 100, 100},
        {"exactly 4 GiB", noise.substr(0, 100), 1LL << 32, 0},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / c.name;
        WriteBytes(path, c.content);
        if (c.sparseSize) ASSERT_EQ(::truncate(path.c_str(), c.sparseSize), 0);
        EXPECT_EQ(FileDigest(path.string(), false).toStdString(), Sha1Sum(path, c.hashed)) << c.name;
        fs::remove(path);
    }
}

TEST(FileDigest, OnlyRegularFilesAreReadAndLinksOnlyWhenAsked) {
    TestTempDir dir;
    WriteBytes(dir / "a.txt", "abc");
    fs::create_symlink(dir / "a.txt", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(FileDigest((dir / "link").string(), true), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    for (const char* name : {"link", "fifo", "folder", "none"})
        EXPECT_THROW(FileDigest((dir / name).string(), false), std::system_error) << name;
    EXPECT_THROW(FileDigest((dir / "fifo").string(), true), std::system_error);  // refused, not waited on
}

TEST(ManifestSettings, DefaultsAndSettingsOfTheSettingsFile) {
    SettingsHome home;
    const std::string golden = ReadBytes(fs::path(OBT_SOURCE_DIR) / "tests/app/golden/standalone_orbisca.ini");
    ASSERT_EQ(std::count(golden.begin(), golden.end(), '\n'), 14);
    EXPECT_EQ(BuildApplicationSettings(), golden);
    EXPECT_TRUE(IsValidManifestPassPhrase(ManifestPassPhrase()));
    EXPECT_NE(ManifestPassPhrase(), kTestPassPhrase);

    home.Set("StandaloneLoginPassword", U("Őszi-jelszó"));
    home.Set("StandaloneDbPassword", "masik");
    home.Set("ManifestPassPhrase", kTestPassPhrase);
    std::string expected = golden;
    expected.replace(expected.find("password=quarnelo"), 17, "password=" + Cp1250("Őszi-jelszó"));
    expected.replace(expected.find("password1=quintfarm"), 19, "password1=masik");
    EXPECT_EQ(BuildApplicationSettings(), expected);
    EXPECT_EQ(ManifestPassPhrase(), kTestPassPhrase);

    // A pass phrase of the wrong form is refused, and the refusal does not repeat it.
    for (const QString& bad : {kTestPassPhrase.toLower(), kTestPassPhrase.left(63), kTestPassPhrase + "0",
                               QString(kTestPassPhrase).replace(0, 1, "G")}) {
        home.Set("ManifestPassPhrase", bad);
        try {
            ManifestPassPhrase();
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(bad.left(16), Qt::CaseInsensitive));
        }
    }
}

}  // namespace
