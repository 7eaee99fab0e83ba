// INI files on real files: the Windows profile-file rules for reading and writing.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "ProfileIni.h"
#include "TestTemp.h"

namespace {

// Writes the bytes exactly as given, so tests control line ends, byte order marks and code-page
// bytes. Any existing file is replaced.
void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the file as raw bytes, so comparisons catch any change in line ends or encoding.
std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// TProfileIni takes its path as a QString, built here from the path's narrow string form.
QString Q(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

TEST(ProfileIniRead, FollowsTheProfileRules) {
    // At 3000 characters this is longer than the 2047 characters a read returns, so it shows the
    // cut.
    const std::string longValue(3000, 'v');
    // Each case holds the file bytes, the section and key asked for, and what ReadString should
    // return. An expected "<def>" means the key was not found and the default came back.
    struct Case { const char* what; std::string file; QString section, key; QString expected; };
    // Section and key names are matched with case ignored and blanks trimmed. A value loses its
    // outer blanks, then one pair of matching outer quotes. Only the first section with a matching
    // name is searched, and the first matching key in it wins. A key found with an empty value
    // returns "", not the default.
    const std::vector<Case> cases = {
        {"plain", "[SZERVEREK]\nname1=Orbisca\n", "SZERVEREK", "name1", "Orbisca"},
        {"section and key in other case", "[Szerverek]\nDBPath1=C:\\Orbisca\\RIVEDEVA.GDB\n", "SZERVEREK", "dbpath1",
         "C:\\Orbisca\\RIVEDEVA.GDB"},
        {"blanks around name and value", "  [ SZERVEREK ]  \n   port1 =   3051   \n", "szerverek", "PORT1", "3051"},
        {"double quotes dropped, backslash kept", "[S]\nk=\"D:\\Docs, Konyv\"\n", "S", "k", "D:\\Docs, Konyv"},
        {"single quotes dropped", "[S]\nk= 'a b' \n", "S", "k", "a b"},
        {"only one pair dropped", "[S]\nk=\"\"x\"\"\n", "S", "k", "\"x\""},
        {"inner quote kept", "[S]\nk=\"a\"b\"\n", "S", "k", "a\"b"},
        {"quotes that do not pair", "[S]\nk=\"abc'\n", "S", "k", "\"abc'"},
        {"a lone quote", "[S]\nk=\"\n", "S", "k", "\""},
        {"empty quotes", "[S]\nk=\"\"\n", "S", "k", ""},
        {"blanks inside quotes kept", "[S]\nk=\"  x  \"\n", "S", "k", "  x  "},
        {"value holding =", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"empty value is not the default", "[S]\nk=\n", "S", "k", ""},
        {"first key wins", "[S]\nk=first\nK=second\n", "S", "k", "first"},
        {"only the first section is searched", "[S]\na=1\n[s]\nk=second\n", "S", "k", "<def>"},
        {"first section's key wins", "[S]\nk=1\n[S]\nk=2\n", "S", "k", "1"},
        {"missing section", "[S]\nk=1\n", "T", "k", "<def>"},
        {"missing key", "[S]\nk=1\n", "S", "x", "<def>"},
        {"key of the next section", "[S]\n[T]\nk=1\n", "S", "k", "<def>"},
        {"line without =", "[S]\nk\n", "S", "k", "<def>"},
        {"key before any section", "k=1\n[S]\n", "S", "k", "<def>"},
        {"comment line is no key", "[S]\n;k=1\n", "S", "k", "<def>"},
        {"CRLF", "[S]\r\nk=v\r\nm=w\r\n", "S", "k", "v"},
        {"no line end at the end", "[S]\r\nk=v", "S", "k", "v"},
        {"UTF-8", "[S]\nk=D:\\Könyvvizsgálat\\Árvíztűrő\n", "S", "k", "D:\\Könyvvizsgálat\\Árvíztűrő"},
        {"UTF-8 with BOM", "\xEF\xBB\xBF[S]\nk=\xC5\x91\n", "S", "k", "ő"},
        {"code page 1250", "[SZERVEREK]\r\ndokpath1=D:\\K\xF6nyvvizsg\xE1lat\\\xC1rv\xEDzt\xFBr\xF5\r\n", "SZERVEREK",
         "dokpath1", "D:\\Könyvvizsgálat\\Árvíztűrő"},
        {"2047 characters at most", "[S]\nk=" + longValue + "\n", "S", "k", QString(2047, 'v')},
        {"quotes dropped before the limit", "[S]\nk=\"" + longValue + "\"\n", "S", "k", QString(2047, 'v')},
        {"exactly 2047", "[S]\nk=" + std::string(2047, 'w') + "\n", "S", "k", QString(2047, 'w')},
    };
    for (const auto& c : cases) {
        // Each case gets its own temporary folder, so no file carries over between cases.
        TestTempDir tmp;
        WriteBytes(tmp / "test.ini", c.file);
        TProfileIni ini(Q(tmp / "test.ini"));
        // The streamed description names the failing case, since all cases share one loop.
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<def>"), c.expected) << c.what;
    }
}

TEST(ProfileIniRead, MissingFileGivesTheDefaults) {
    TestTempDir tmp;
    TProfileIni ini(Q(tmp / "none.ini"));
    EXPECT_EQ(ini.ReadString("OBTOOLS", "Username", "x"), "x");
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "Debug", 5), 5);
    // Reading a missing file returns the defaults and never creates the file.
    EXPECT_FALSE(std::filesystem::exists(tmp / "none.ini"));
}

// ProfileStrToIntDef accepts decimal with one optional sign, or 0x/0X hex up to 32 bits. Hex wraps
// into int, so 0xFFFFFFFF gives -1, while decimal outside the int range gives the default. Signed
// hex, fractions, inner blanks, trailing junk and non-ASCII digits also give the default.
TEST(ProfileIniRead, IntegersDecimalOrHexElseDefault) {
    struct Case { QString text; int expected; };
    const std::vector<Case> cases = {
        {"0", 0},           {"7", 7},           {"-12", -12},        {"+5", 5},
        {"0x1A", 26},       {"0X1", 1},         {"0x1a", 26},        {"0x7FFFFFFF", 2147483647},
        {"0xFFFFFFFF", -1}, {"2147483647", 2147483647},              {"-2147483648", -2147483647 - 1},
        {"yes", 99},        {"", 99},           {"0x", 99},          {"$1A", 99},
        {"0x1G", 99},       {"1.5", 99},        {"1 2", 99},         {"2147483648", 99},
        {"-2147483649", 99}, {"0x100000000", 99}, {"-", 99},        {"--1", 99},
        {"-0x1", 99},       {"１", 99},
    };
    // 99 is the default, so an expected 99 marks a refused text.
    for (const auto& c : cases) EXPECT_EQ(ProfileStrToIntDef(c.text, 99), c.expected) << c.text.toStdString();

    // Through a file: the value is trimmed and unquoted before it is converted.
    TestTempDir tmp;
    // "yes" is not a number, " 7 " is trimmed to 7, and "'0x1'" loses its quotes before
    // conversion.
    WriteBytes(tmp / "t.ini", "[OBTOOLS]\r\nRememberUsername=yes\r\nA= 7 \r\nB='0x1'\r\nC=0x1\r\n");
    TProfileIni ini(Q(tmp / "t.ini"));
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "RememberUsername", 0), 0);
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "A", 0), 7);
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "B", 0), 1);
    // Lowercase section and key names still find OBTOOLS and C.
    EXPECT_EQ(ini.ReadInteger("obtools", "c", 0), 1);
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "Missing", -3), -3);
}

TEST(ProfileIniWrite, ChangesOnlyWhatItMust) {
    // Comments, blank lines, odd spacing, other sections, line ends: all kept byte for byte.
    const std::string before =
        "; settings of the tool\r\n"
        "[Other]\r\n"
        "Username = somebody else \r\n"
        "\r\n"
        "[obtools]\r\n"
        "  username = 'old'\r\n"
        "TempFolder=/tmp/Árvíz\r\n"
        "\r\n"
        "[Last]\r\n"
        "x=1";
    // Each case holds a section, a key and a value to write, plus the exact bytes the file must
    // hold afterwards.
    struct Case { const char* what; QString section, key, value; std::string after; };
    // A matching key's line is rewritten whole as Key=value, using the caller's spelling of the
    // key, so leading blanks and old quotes go. A new key goes after the section's last non-blank
    // line. For the unterminated last line, a CRLF is added before the new line. For a new
    // section, the "\r\n" before [NEW] ends the unterminated x=1 line; it is not a blank line.
    const std::vector<Case> cases = {
        {"replace the first matching key", "OBTOOLS", "Username", "anna",
         "; settings of the tool\r\n[Other]\r\nUsername = somebody else \r\n\r\n[obtools]\r\n"
         "Username=anna\r\nTempFolder=/tmp/Árvíz\r\n\r\n[Last]\r\nx=1"},
        {"append to the section, before its blank line", "OBTOOLS", "Debug", "1",
         "; settings of the tool\r\n[Other]\r\nUsername = somebody else \r\n\r\n[obtools]\r\n"
         "  username = 'old'\r\nTempFolder=/tmp/Árvíz\r\nDebug=1\r\n\r\n[Last]\r\nx=1"},
        {"append to the last section without a line end", "LAST", "y", "",
         "; settings of the tool\r\n[Other]\r\nUsername = somebody else \r\n\r\n[obtools]\r\n"
         "  username = 'old'\r\nTempFolder=/tmp/Árvíz\r\n\r\n[Last]\r\nx=1\r\ny=\r\n"},
        {"append a new section", "NEW", "Key", "Tükörfúrógép",
         before + "\r\n[NEW]\r\nKey=Tükörfúrógép\r\n"},
        {"empty value", "Other", "USERNAME", "",
         "; settings of the tool\r\n[Other]\r\nUSERNAME=\r\n\r\n[obtools]\r\n"
         "  username = 'old'\r\nTempFolder=/tmp/Árvíz\r\n\r\n[Last]\r\nx=1"},
    };
    for (const auto& c : cases) {
        TestTempDir tmp;
        // Every case starts again from the same original bytes.
        WriteBytes(tmp / "OBTools.ini", before);
        TProfileIni ini(Q(tmp / "OBTools.ini"));
        ini.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(ReadBytes(tmp / "OBTools.ini"), c.after) << c.what;
        // A fresh reader sees the new value at once.
        EXPECT_EQ(TProfileIni(Q(tmp / "OBTools.ini")).ReadString(c.section, c.key, "<def>"), c.value) << c.what;
    }
}

TEST(ProfileIniWrite, CreatesTheFileAndKeepsItsLineEnds) {
    TestTempDir tmp;
    // The file does not exist yet, so the first write creates it with CRLF line ends.
    TProfileIni ini(Q(tmp / "OBTools.ini"));
    ini.WriteInteger("OBTOOLS", "RememberUsername", 1);
    ini.WriteString("OBTOOLS", "Username", "");
    ini.WriteInteger("OBTOOLS", "RememberUsername", 0);
    ini.WriteInteger("OBTOOLS", "BackupFolderType", -1);
    // Rewriting RememberUsername keeps its first position, so lines stay in the order their keys
    // were first written.
    EXPECT_EQ(ReadBytes(tmp / "OBTools.ini"), "[OBTOOLS]\r\nRememberUsername=0\r\nUsername=\r\nBackupFolderType=-1\r\n");
    EXPECT_EQ(ini.ReadString("OBTOOLS", "Username", "x"), "");
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "BackupFolderType", 0), -1);

    WriteBytes(tmp / "lf.ini", "[A]\nk=1\n");
    TProfileIni lf(Q(tmp / "lf.ini"));
    lf.WriteString("A", "m", "2");
    lf.WriteString("B", "n", "3");
    // A file that uses LF keeps LF for every added line, including the new section B.
    EXPECT_EQ(ReadBytes(tmp / "lf.ini"), "[A]\nk=1\nm=2\n[B]\nn=3\n");

    WriteBytes(tmp / "bom.ini", "\xEF\xBB\xBF[A]\r\nk=1\r\n");
    TProfileIni(Q(tmp / "bom.ini")).WriteString("a", "K", "ő");
    // The byte order mark survives. Section "a" matches [A], and k is replaced by K with the value
    // stored as UTF-8.
    EXPECT_EQ(ReadBytes(tmp / "bom.ini"), "\xEF\xBB\xBF[A]\r\nK=\xC5\x91\r\n");
}

TEST(ProfileIniWrite, CodePage1250FileBecomesUtf8AsAWhole) {
    TestTempDir tmp;
    WriteBytes(tmp / "old.ini", "[OBTOOLS]\r\nBackupFolder=D:\\Ment\xE9s\r\n");
    TProfileIni ini(Q(tmp / "old.ini"));
    ini.WriteString("OBTOOLS", "Username", "Kovács Győző");
    // A file read as code page 1250 is written back wholly as UTF-8, so the untouched BackupFolder
    // line changes bytes too.
    EXPECT_EQ(ReadBytes(tmp / "old.ini"), "[OBTOOLS]\r\nBackupFolder=D:\\Mentés\r\nUsername=Kovács Győző\r\n");
    EXPECT_EQ(ini.ReadString("OBTOOLS", "BackupFolder", ""), "D:\\Mentés");
    EXPECT_EQ(ini.ReadString("OBTOOLS", "Username", ""), "Kovács Győző");
}

TEST(ProfileIniWrite, RefusedWriteRaisesAndLeavesTheFile) {
    TestTempDir tmp;
    WriteBytes(tmp / "plain-file", "not a folder");
    std::filesystem::create_directory(tmp / "folder.ini");
    WriteBytes(tmp / "readonly.ini", "[OBTOOLS]\r\nDebug=0\r\n");
    // The file is made read-only for every user. Only a non-root run can be refused by it.
    chmod((tmp / "readonly.ini").c_str(), 0444);

    std::vector<std::filesystem::path> paths = {
        tmp / "plain-file" / "OBTools.ini",   // a parent that is a regular file: refused even for root
        tmp / "missing" / "OBTools.ini",      // a parent that does not exist
        tmp / "folder.ini",                   // a folder in the file's place
    };
    if (geteuid() != 0) paths.push_back(tmp / "readonly.ini");  // root may write read-only files
    for (const auto& path : paths) {
        TProfileIni ini(Q(path));
        try {
            ini.WriteInteger("OBTOOLS", "Debug", 1);
            ADD_FAILURE() << "no error for " << path;
        } catch (const EIniFileException& e) {
            // Every refusal throws EIniFileException with the text "Unable to write to " followed
            // by the path.
            EXPECT_EQ(e.what(), "Unable to write to " + path.string());
        }
    }
    // The refused writes change nothing: the read-only file keeps its bytes, and no missing parent
    // folder is created.
    EXPECT_EQ(ReadBytes(tmp / "readonly.ini"), "[OBTOOLS]\r\nDebug=0\r\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

// A line break in a value would add keys of its own (another cloud host, say): such a value is
// refused, the error names the key, and the file keeps every byte.
TEST(ProfileIniWrite, ValueWithALineBreakIsRefused) {
    TestTempDir tmp;
    const std::string before = "[OBTOOLS]\r\nCloudUser=anna\r\nTempFolder=/tmp\r\n";
    WriteBytes(tmp / "OBTools.ini", before);
    TProfileIni ini(Q(tmp / "OBTools.ini"));
    // CRLF, a lone LF, a lone CR and a NUL character are each refused.
    const QString cases[] = {
        QString("/tmp/x\r\nCloudServer=evil.example\r\nCloudCaFile=/tmp/evil.pem"),
        QString("line\nCloudServer=evil.example"),
        QString("only a CR\r"),
        QString("nul") + QChar(0) + QString("byte"),
    };
    for (const QString& value : cases) {
        SCOPED_TRACE(value.toStdString());
        try {
            ini.WriteString("OBTOOLS", "TempFolder", value);
            ADD_FAILURE() << "no error";
        } catch (const EIniFileException& e) {
            // The error text names the key in double quotes.
            EXPECT_NE(std::string(e.what()).find("\"TempFolder\""), std::string::npos) << e.what();
        }
        // After each refusal the file still holds exactly its original bytes.
        EXPECT_EQ(ReadBytes(tmp / "OBTools.ini"), before);
    }
    // No key from the refused values reached the file.
    EXPECT_EQ(ini.ReadString("OBTOOLS", "CloudServer", "<none>"), "<none>");
    // Nothing else is refused: tabs, quotes, "=" and "[" stay in the one line.
    ini.WriteString("OBTOOLS", "TempFolder", "a\tb=\"[c]\"");
    // The value starts with 'a', so the outer-quote rule does not apply and it reads back exactly
    // as written.
    EXPECT_EQ(ini.ReadString("OBTOOLS", "TempFolder", ""), "a\tb=\"[c]\"");
}
