// The manifest codec shared by the archive writer and folder verification: the name=value list,
// the comma text, the code page, the seal (against the OpenSSL command line), the file digest
// (against sha1sum), the settings and the generated orbisca.ini.
#include "manifest/ManifestCodec.h"
#include "ManifestTestSupport.h"
#include "OpenSslOracle.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

std::string Cp1250(const char* utf8) { return ManifestBytes(U(utf8)); }

// The items of a comma text as the writer makes it: split at the commas outside double quotes,
// a quoted item's doubled quotes made single.
QStringList ItemsOf(const std::string& text) {
    QStringList items;
    std::string item;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            items << ManifestTextOf(item);
            item.clear();
        } else {
            item += c;
        }
    }
    items << ManifestTextOf(item);
    return items;
}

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
        {{{"x", "1"}, {"y", "2"}, {"X", ""}}, "y=2"},  // emptied: the line goes
        {{{"\xc5\x91 \xc5\xb1", "\xc5\x90"}}, "\"\xF5 \xFB=\xD5\""},
    };
    for (const Case& c : cases) {
        TManifestList list;
        for (const auto& [name, value] : c.set) list.SetValue(U(name), U(value));
        EXPECT_EQ(ManifestBytes(list.CommaText()), c.expected) << c.expected;
    }
}

// Whatever the writer seals, the reader gives back line for line, each file under its whole name
// with its digest, however the name is spelled.
TEST(ManifestList, TheReaderReadsWhatTheWriterWrote) {
    const TManifestHeader header{"2024-05-01", "1A2B3C4D", U("CEG=1, \"A\""), "2023"};
    const std::vector<QString> names = {
        "adatok\\DB.FDB", "a b.txt", "a,b", "a\"b", "a=b.txt", "a==b=.txt", "=x.txt", "sz=v2\\a=b\\c.txt",
        "a\tb", "a\x01", U("Árvíz „tűrő” – ő.txt"), U("日本.txt"), "!VERSION.txt", "!x=y",
    };
    std::vector<THashRecord> records;
    for (std::size_t i = 0; i < names.size(); ++i)
        records.push_back({names[i], QCryptographicHash::hash(QByteArray::number(qulonglong(i)), QCryptographicHash::Sha1)
                                         .toHex()
                                         .toUpper()});
    const TManifestList written = BuildManifestList(header, records);
    const TManifestList read = ReadSealedManifest(BuildSealedManifest(header, records, kTestPassPhrase), kTestPassPhrase);
    QStringList spelled;  // the code page spells what it lacks with "?"
    for (const QString& line : written.Lines()) spelled << ManifestTextOf(ManifestBytes(line));
    EXPECT_EQ(read.Lines(), spelled);
    EXPECT_EQ(read.Header("!COMPANY_ID"), U("CEG=1, \"A\""));  // a header value may hold "="
    for (const THashRecord& r : records) {
        const QString name = ManifestTextOf(ManifestBytes(r.FileName));
        EXPECT_EQ(read.Value(name), r.Hash) << name.toStdString();
        EXPECT_EQ(read.Value(name.toUpper()), r.Hash) << name.toStdString();
    }
}

// Where a line splits into name and value: a header line at its first "=", a file line at its
// last; the header lines are the leading ones named by header keys not seen before.
TEST(ManifestList, NameAndValueOfALine) {
    struct Case {
        QString line, name, value;
    };
    const std::vector<Case> headers = {
        {"!VERSION=1.0", "!VERSION", "1.0"},
        {"!company_id=A=B", "!company_id", "A=B"},
    };
    const std::vector<Case> files = {
        {"a.txt=H", "a.txt", "H"},
        {"szerzodes=v2.txt=H", "szerzodes=v2.txt", "H"},
        {"mappa=1\\a=b.txt=H", "mappa=1\\a=b.txt", "H"},
        {"=x=H", "=x", "H"},
        {"!version=H", "!version", "H"},                  // the header key seen before: a file
        {"!COMPANY_ID=A=H", "!COMPANY_ID=A", "H"},        // after a file line: a file
        {"!DATA_YEAR=1=H", "!DATA_YEAR=1", "H"},
        {"!VERSION.txt=a=H", "!VERSION.txt=a", "H"},
        {"noequals", "", ""},
        {"x=", "x", ""},
    };
    QStringList lines;
    for (const Case& c : headers) lines << c.line;
    for (const Case& c : files) lines << c.line;
    TManifestList list;
    list.SetLines(lines + QStringList{"SZERZODES=V2.TXT=second"});
    ASSERT_EQ(list.HeaderCount(), int(headers.size()));
    for (int i = 0; i < list.Lines().size() - 1; ++i) {
        const Case& c = i < int(headers.size()) ? headers[i] : files[i - headers.size()];
        EXPECT_EQ(list.NameAt(i), c.name) << c.line.toStdString();
        EXPECT_EQ(list.ValueAt(i), c.value) << c.line.toStdString();
    }
    EXPECT_EQ(list.Value("SZERZODES=v2.txt"), "H");  // the first line of a name counts
    EXPECT_EQ(list.Value("szerzodes"), "");
    EXPECT_EQ(list.Header("!Company_Id"), "A=B");
    EXPECT_EQ(list.Value("!Company_Id"), "");
    EXPECT_EQ(list.Header("!VERSION"), "1.0");
    EXPECT_EQ(list.Value("!VERSION"), "H");
    EXPECT_EQ(list.Value("!data_year=1"), "H");
    EXPECT_EQ(list.Header("!DATA_YEAR"), "");
    EXPECT_FALSE(list.Contains("noequals"));
}

// Files named like header keys: written after the header, read back as files, the header intact.
// Only a first file line that would read as an absent header line is refused.
TEST(ManifestList, FilesNamedLikeHeaderKeysRoundTrip) {
    const std::string D = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    const std::vector<THashRecord> records = {
        {"!version", QString::fromStdString(D)},
        {"!DATA_YEAR=1", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"!Company_ID", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    for (const TManifestHeader& header : {TManifestHeader{"2024-05-01", "0000ABCD", "CEG001", "2023"},
                                          TManifestHeader{"2024-05-01", "0000ABCD", "", ""}}) {
        const TManifestList read = ReadSealedManifest(BuildSealedManifest(header, records, kTestPassPhrase), kTestPassPhrase);
        EXPECT_EQ(read.Header("!VERSION"), "1.0");
        EXPECT_EQ(read.Header("!DATA_YEAR"), header.DataYear);
        EXPECT_EQ(read.Header("!COMPANY_ID"), header.CompanyId);
        for (const THashRecord& r : records) EXPECT_EQ(read.Value(r.FileName), r.Hash) << r.FileName.toStdString();
        EXPECT_EQ(read.Lines().size() - read.HeaderCount(), int(records.size()));
    }
    // The company left out, a file of that name first: a reader would take it for the header.
    try {
        BuildSealedManifest({"2024-05-01", "0000ABCD", "", "2023"}, {records[2], records[0]}, kTestPassPhrase);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), U("Az obtools.dat nem írható meg: a(z) „!Company_ID” fájl sora fejlécsorként olvasódna."));
    }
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
    EXPECT_EQ(ReadManifestFile((dir / "real.dat").string(), kTestPassPhrase).Header("!COMPANY_ID"), "CEG001");
}

// Comma texts sealed by the OpenSSL command line: only what the writer can make is read.
TEST(ManifestRead, OnlyWhatTheWriterMakesIsRead) {
    TestTempDir dir;
    OpenSslOracle oracle(dir);
    ASSERT_NO_FATAL_FAILURE(oracle.Key(kTestPassPhrase.toStdString()));
    const std::string D = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    const std::string V = "!VERSION=1.0", C = "!CREATED_AT=2024-05-01", I = "!COMPUTER_ID=0000ABCD",
                      K = "!COMPANY_ID=CEG001", Y = "!DATA_YEAR=2023";
    const std::string H = V + "," + C + "," + I + "," + K + "," + Y;
    const std::string longest(kManifestMaxNameLength, 'n');
    struct Case {
        std::string text;
        bool read;
    };
    const std::vector<Case> cases = {
        {H, true},
        {H + ",a.txt=" + D + ",\"a b.txt=" + D + "\"", true},
        {H + ",a=b.txt=" + D, true},  // a name holding "=": the digest after the last one
        {H + ",=x.txt=" + D + ",sz=v2\\a==b=" + D, true},
        {V + "," + C + "," + I + ",!COMPANY_ID=C=1," + Y, true},  // a company holding "=" as before
        {H + ",\"a\"\"b, c=" + D + "\"", true},
        {H + ",\"" + Cp1250("Mérleg „2023” – ő.pdf") + "=" + D + "\"", true},
        {Y + "," + K + "," + I + "," + C + "," + V + ",a=" + D, true},  // header lines in another order
        {H + "," + longest + "=" + D, true},
        // A header line with an empty value left out, as the writer does.
        {V + "," + C + "," + I + "," + Y + ",a=" + D, true},
        {V + "," + C + "," + I + "," + K + ",a=" + D, true},
        {V + "," + C + "," + I + ",a=" + D, true},
        {I + "," + V + "," + C, true},
        // Files named like header keys, after the header.
        {H + ",!version=" + D + ",!DATA_YEAR=1=" + D, true},
        {V + "," + C + "," + I + ",a=" + D + ",!COMPANY_ID=" + D, true},
        // Header lines missing, twice, or malformed.
        {C + "," + I + "," + K + "," + Y, false},
        {V + "," + I + "," + K + "," + Y, false},
        {V + "," + C + "," + K + "," + Y, false},
        {V + "," + C + ",a=" + D + "," + I, false},
        {H + "," + V, false},
        {V + "," + C + "," + I + "," + V + "," + K, false},
        {H + ",!company_id=CEG002", false},
        {"!VERSION=1," + C + "," + I + "," + K + "," + Y, false},
        {"!VERSION=1.x," + C + "," + I + "," + K + "," + Y, false},
        {V + ",!CREATED_AT=2024-02-30," + I + "," + K + "," + Y, false},
        {V + ",!CREATED_AT=24-05-01," + I + "," + K + "," + Y, false},
        {V + "," + C + ",!COMPUTER_ID=0000abcd," + K + "," + Y, false},
        {V + "," + C + ",!COMPUTER_ID=0000ABC," + K + "," + Y, false},
        {V + "," + C + "," + I + ",!COMPANY_ID=," + Y, false},
        {V + "," + C + "," + I + ",\"!COMPANY_ID=CEG\x01\"," + Y, false},
        {V + "," + C + "," + I + "," + K + ",!DATA_YEAR=23", false},
        {V + "," + C + "," + I + "," + K + ",!DATA_YEAR=2O23", false},
        // File lines.
        {H + ",a.txt=" + D.substr(1), false},
        {H + ",a.txt=" + D + "0", false},
        {H + ",a.txt=" + QString::fromStdString(D).toLower().toStdString(), false},
        {H + ",a.txt=" + D.substr(1) + "G", false},
        {H + ",a.txt", false},
        {H + ",=" + D, false},
        {H + "," + longest + "n=" + D, false},
        // The comma text itself.
        {"", false},
        {H + ",", false},
        {H + ",,a=" + D, false},
        {H + ", a=" + D, false},
        {H + " ", false},
        {H + "\r\n", false},
        {H + std::string(1, '\0'), false},
        {H + ",\"a b=" + D, false},
        {H + ",\"a b=" + D + "\"x", false},
        {H + ",a\"b=" + D, false},
        {H + ",\"\"", false},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text.size() > 200 ? c.text.substr(c.text.size() - 120) : c.text;
        const std::string sealed = oracle.Seal(c.text);
        if (!c.read) {
            EXPECT_THROW(ReadSealedManifest(sealed, kTestPassPhrase), EManifestUnreadable) << shown;
            continue;
        }
        try {
            EXPECT_EQ(ReadSealedManifest(sealed, kTestPassPhrase).Lines(), ItemsOf(c.text)) << shown;
        } catch (const std::exception& e) {
            ADD_FAILURE() << shown << ": " << e.what();
        }
    }
}

// Damages of a sealed manifest file: each is refused, or where the seal cannot tell (it has no
// integrity check) the lines read differ from the written ones, which verification counts.
TEST(ManifestRead, DamagedFilesAreRefused) {
    TestTempDir dir;
    OpenSslOracle oracle(dir);
    ASSERT_NO_FATAL_FAILURE(oracle.Key(kTestPassPhrase.toStdString()));
    std::string text = "!VERSION=1.0,!CREATED_AT=2024-05-01,!COMPUTER_ID=0000ABCD,!COMPANY_ID=CEG001,!DATA_YEAR=2023";
    for (int i = 0; i < 12; ++i) {
        const std::string digest = QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha1).toHex().toUpper().toStdString();
        text += i % 3 == 0 ? ",\"konyvvizsgalat\\CEG001\\2023\\Jegyz\xF5k\xF6nyv " + std::to_string(i) + ".pdf=" + digest + "\""
                           : ",adatok\\f" + std::to_string(i) + ".gdb=" + digest;
    }
    const std::string line = oracle.Seal(text);
    const std::string good = line + "\r\n";
    TManifestList written;
    written.SetLines(ItemsOf(text));
    ASSERT_EQ(ReadSealedManifest(good, kTestPassPhrase).Lines(), written.Lines());

    // The Base64 characters that carry the byte at `offset` of the text start at this index.
    const auto charOf = [](std::size_t offset) { return offset / 3 * 4; };
    const std::size_t company = text.find("CEG001,");
    const std::size_t middleDigest = text.find("=", text.find("f5.gdb")) + 5;
    const std::size_t middleName = text.find("nyv 6.pdf") - 12;
    const auto cut = [&](std::size_t n) { return line.substr(0, n); };
    const auto flip = [&](std::size_t at, char mask) {
        std::string s = good;
        s[at] = char(s[at] ^ mask);
        return s;
    };
    // Ten characters from `at` turned into other characters of the alphabet.
    const auto replace = [&](std::size_t at) {
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s = good;
        for (std::size_t i = at; i < at + 10; ++i) s[i] = alphabet[(alphabet.find(s[i]) + 17) % 64];
        return s;
    };
    enum Outcome { Refused, RefusedOrChanged };
    struct Case {
        std::string what;
        std::string content;
        Outcome outcome;
    };
    const std::size_t n = line.size();
    const std::vector<Case> cases = {
        {"cut to nothing", cut(0), Refused},
        {"cut to one group", cut(4), Refused},
        {"cut to a third", cut(n / 3), Refused},
        {"cut to half", cut(n / 2), Refused},
        {"cut to half, whole groups", cut(n / 2 / 4 * 4), Refused},
        {"cut to three quarters, whole groups", cut(n * 3 / 4 / 4 * 4), Refused},
        {"last group cut off", cut(n - 4), Refused},
        {"last character cut off", cut(n - 1), Refused},
        {"byte flipped in the first group", flip(1, char(0xFF)), Refused},
        {"byte flipped in the middle", flip(n / 2, char(0xFF)), Refused},
        {"byte flipped in the last group", flip(n - 2, char(0xFF)), Refused},
        {"letter case flipped in the first group", flip(1, 0x20), Refused},
        {"letter case flipped in the middle", flip(charOf(middleDigest), 0x20), Refused},
        {"letter case flipped in the last group", flip(n - 3, 0x20), RefusedOrChanged},
        {"ten characters replaced in the company", replace(charOf(company)), Refused},
        {"ten characters replaced in a digest", replace(charOf(middleDigest)), Refused},
        {"ten characters replaced in a name", replace(charOf(middleName)), RefusedOrChanged},
        {"a line added after", good + line + "\r\n", Refused},
        {"an empty line added after", good + "\r\n", Refused},
        {"a line added before", "QUJD\r\n" + good, Refused},
        {"the line split in two", line.substr(0, 40) + "\r\n" + line.substr(40) + "\r\n", Refused},
        {"a blank at the end", line + " ", Refused},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.content, good) << c.what;
        try {
            const QStringList lines = ReadSealedManifest(c.content, kTestPassPhrase).Lines();
            EXPECT_EQ(c.outcome, RefusedOrChanged) << c.what << ": read";
            EXPECT_NE(lines, written.Lines()) << c.what;
            bool lost = false;
            for (const QString& l : written.Lines()) lost = lost || !lines.contains(l);
            EXPECT_TRUE(lost) << c.what << ": no line of the writer changed";
        } catch (const EManifestUnreadable&) {
        }
    }
}

// A name no archive entry can have ends the read as soon as it is seen, whatever follows it.
TEST(ManifestRead, ANameLongerThanAnEntryNameEndsTheReadEarly) {
    const std::string D = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";
    std::vector<THashRecord> records = {{"a.txt", QString::fromStdString(D)}};
    for (int i = 0; i < 4; ++i) records.push_back({QString(1 << 20, QChar('a' + i)), QString::fromStdString(D)});
    const std::string sealed = BuildSealedManifest({"2024-05-01", "0000ABCD", "CEG001", "2023"}, records, kTestPassPhrase);
    std::uint64_t reached = 0;
    EXPECT_THROW(ReadSealedManifest(sealed, kTestPassPhrase,
                                    [&](std::uint64_t done, std::uint64_t) {
                                        reached = done;
                                        return true;
                                    }),
                 EManifestUnreadable);
    EXPECT_LT(reached, sealed.size() / 8);  // stopped in the first of the four names
}

// The progress of a read, and a read abandoned through it.
TEST(ManifestRead, ProgressAndAbandon) {
    TestTempDir dir;
    std::vector<THashRecord> records;
    for (int i = 0; i < 20000; ++i)
        records.push_back({QString("konyvvizsgalat\\CEG001\\2023\\dok%1.pdf").arg(i), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"});
    const std::string sealed = BuildSealedManifest({"2024-05-01", "0000ABCD", "CEG001", "2023"}, records, kTestPassPhrase);
    WriteBytes(dir / "OBTools.dat", sealed);
    std::vector<std::uint64_t> seen;
    const auto record = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, 2 * sealed.size());
        seen.push_back(done);
        return true;
    };
    EXPECT_EQ(ReadManifestFile((dir / "OBTools.dat").string(), kTestPassPhrase, record).Lines().size(), 20005);
    ASSERT_GT(seen.size(), 2u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 2 * sealed.size());

    int calls = 0;
    EXPECT_THROW(ReadManifestFile((dir / "OBTools.dat").string(), kTestPassPhrase, [&](std::uint64_t, std::uint64_t) {
                     return ++calls < 3;
                 }),
                 EManifestReadAborted);
    EXPECT_EQ(calls, 3);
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
        const std::string expected = Sha1Sum(path, c.hashed);
        EXPECT_EQ(FileDigest(path.string(), false).toStdString(), expected) << c.name;
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(FileDigestAt(folder, c.name).value_or("abandoned").toStdString(), expected) << c.name;
        ::close(folder);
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

    // Relative to a folder held open: links, FIFOs and folders refused alike.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(FileDigestAt(folder, "a.txt"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    for (const char* name : {"link", "fifo", "folder", "none"}) EXPECT_THROW(FileDigestAt(folder, name), std::system_error) << name;
    ::close(folder);
}

// A digest abandoned through its question stops at the next piece read and gives nothing.
TEST(FileDigest, AnAbandonedDigestStopsAtTheNextPiece) {
    TestTempDir dir;
    WriteBytes(dir / "big", "x");
    ASSERT_EQ(::truncate((dir / "big").c_str(), 64 << 20), 0);
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    int asked = 0;
    EXPECT_EQ(FileDigestAt(folder, "big", [&] { return ++asked < 3; }), std::nullopt);
    EXPECT_EQ(asked, 3);
    ::close(folder);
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
