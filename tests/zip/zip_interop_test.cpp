// Archives written by the engine from fixture trees, checked by independent readers: unzip -t,
// 7z t, Python's zipfile (every name and byte against the source) and zipdetails.
#include "CodePage.h"
#include "ZACrypt.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

using namespace za;
using namespace ziptest;

namespace {

// The fixture tree: Hungarian names (with „ ” – …), empty files and folders, nested folders,
// a file of a few MiB, a hidden file and a name outside both code pages.
void MakeTree(const std::filesystem::path& root) {
    WriteFile(root / "AuditDok/jelentés.pdf", "%PDF-1.4 " + std::string(5000, 'p'));
    WriteFile(root / "AuditDok/üres.txt", "");
    WriteFile(root / "AuditDok/Jelentés „végleges” – 2023….docx", NoiseBytes(20000, 1));
    WriteFile(root / "AuditDok/al/mély/árvíztűrő tükörfúrógép.txt", "ÁRVÍZTŰRŐ TÜKÖRFÚRÓGÉP\n");
    std::filesystem::create_directories(root / "AuditDok/üres mappa");
    std::string big;
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "sor " + std::to_string(i) + " adat\n";
    big += NoiseBytes(600000, 2);
    WriteFile(root / "Munkalap/nagy.bin", big);
    WriteFile(root / "Munkalap/ŐSZ ű.txt", "ősz\n");
    WriteFile(root / "漢字.txt", "kanji\n");
    WriteFile(root / ".rejtett", "hidden\n");
}

struct Mode {
    const char* name;
    TZACompressionLevel level;
    std::string password;
    bool oem;
    bool unicode;
    TZip64Mode zip64;
};

void CheckWithTools(const std::string& archive, const std::string& dir, const std::string& password, bool oem,
                    const std::vector<std::string>& expects = {}) {
    // CheckWithTools runs four readers on one archive. Each reader records a non-fatal failure, so
    // every tool reports even when an earlier one fails. An empty password drops unzip's -P
    // option, while 7z always gets -p with the quoted password. A non-empty dir adds --all so
    // Python compares the whole source tree, and each expects item is passed as a name=content
    // pair.
    const std::string pw = password.empty() ? "" : " -P " + Quote(password);
    auto unzip = Shell("unzip -t -qq" + pw + " " + Quote(archive));
    EXPECT_EQ(unzip.Status, 0) << unzip.Output;
    auto sevenZip = Shell("7z t -p" + Quote(password) + " " + Quote(archive));
    EXPECT_EQ(sevenZip.Status, 0) << sevenZip.Output;
    EXPECT_NE(sevenZip.Output.find("Everything is Ok"), std::string::npos) << sevenZip.Output;
    // When oem is false, names written without the UTF-8 flag are in the ANSI code page, so Python
    // is told to decode them as cp1250.
    std::string extra = oem ? "" : "--encoding cp1250";
    for (const auto& e : expects) extra += " --expect " + Quote(e);
    auto py = PyCheck(archive, dir, password, (dir.empty() ? "" : "--all ") + extra);
    EXPECT_EQ(py.Status, 0) << py.Output;
    auto details = Shell("zipdetails " + Quote(archive));
    EXPECT_EQ(details.Status, 0) << details.Output;
    EXPECT_EQ(details.Output.find("WARNING"), std::string::npos) << details.Output;
    EXPECT_EQ(details.Output.find("Error"), std::string::npos) << details.Output;
}

// gtest finds this by argument-dependent lookup in Mode's namespace, so failure messages show only
// the mode name instead of the raw bytes of the struct.
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// Local headers walked one after the other from the start of the file.
struct LocalHeader {
    // The fields mirror the fixed local header: version needed at offset 4, flags at 6, method at
    // 8, CRC at 14, compressed size at 18 and uncompressed size at 22. Name and extra are copied
    // raw, so names stay in their header bytes.
    std::uint16_t version, flags, method;
    std::uint32_t crc, csize, usize;
    std::string name;
    std::string extra;
};
// Walks the archive from offset 0 and stops at the first 4 bytes that are not the local header
// signature, normally the central directory. It also stops when fewer than 30 bytes, the fixed
// header size, remain. Each step skips the data by the header's size field, so it relies on the
// sizes being in the local header.
std::vector<LocalHeader> LocalHeaders(const std::string& bytes) {
    std::vector<LocalHeader> out;
    std::size_t at = 0;
    // These are little-endian reads. Each char is cast to uint8_t first so that bytes above 0x7F
    // are not sign-extended into the high bits.
    auto u16 = [&](std::size_t p) { return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[p]) | (static_cast<std::uint8_t>(bytes[p + 1]) << 8)); };
    auto u32 = [&](std::size_t p) { return static_cast<std::uint32_t>(u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16)); };
    while (at + 30 <= bytes.size() && u32(at) == 0x04034B50) {
        LocalHeader h {u16(at + 4), u16(at + 6), u16(at + 8), u32(at + 14), u32(at + 18), u32(at + 22), {}, {}};
        const std::uint16_t n = u16(at + 26), m = u16(at + 28);
        h.name = bytes.substr(at + 30, n);
        h.extra = bytes.substr(at + 30 + n, m);
        std::uint64_t data = h.csize;
        // A compressed size of 0xFFFFFFFF means the real size is in the Zip64 field. It is read
        // from extra bytes 12 to 19, after the 2-byte tag, the 2-byte length and the 8-byte
        // uncompressed size, which assumes the Zip64 field comes first. The check m >= 20
        // guarantees those bytes exist.
        if (h.csize == 0xFFFFFFFFu && m >= 20) {
            data = 0;
            for (int i = 7; i >= 0; --i) data = (data << 8) | static_cast<std::uint8_t>(h.extra[12 + i]);
        }
        // Example: a 5-byte name, no extra and 10 data bytes move at forward by 30 + 5 + 0 + 10 =
        // 45, onto the next signature.
        at += 30 + n + m + data;
        out.push_back(h);
    }
    return out;
}

}  // namespace

class ZipInterop : public ::testing::TestWithParam<Mode> {};

TEST_P(ZipInterop, FixtureTreeReadsBackWithEveryTool) {
    const Mode& m = GetParam();
    TestTempDir t;
    const auto src = t / "src";
    // Builds the fixture tree, archives it with the mode's settings and runs every reader. It then
    // checks each local header against the mode.
    MakeTree(src);
    const std::string archive = t.str() + "/out.zip";
    {
        TZipArchiver zip;
        zip.Name = "zaZip";
        zip.SetFileName(archive);
        zip.SetCompressionLevel(m.level);
        zip.SetPassword(m.password);
        zip.Options.OEMFileNames = m.oem;
        zip.UnicodeFilenames = m.unicode;
        zip.SetZip64Mode(m.zip64);
        // Any file the engine cannot process fails the test and aborts the run. Otherwise a
        // skipped file could pass as a smaller archive that the readers still accept.
        zip.OnProcessFileFailure = [](TZABaseArchiver&, const std::string& f, TZAProcessOperation, std::int32_t, std::int32_t,
                                      const std::string& msg, TZAAction& a) {
            ADD_FAILURE() << f << ": " << msg;
            a = fxaAbort;
        };
        zip.OpenWithMode(0xFFFF);
        zip.SetBaseDir(src.string());
        zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF);
        zip.AddMatchingFiles("Munkalap\\*.*", 0x28BF);
        zip.AddMatchingFiles("*.*", 0x28BF);  // replaces the entries above and adds the rest
        // The backslash in this name is stored as '/', as the expectation below spells it.
        zip.AddTextEntry("szöveg\\jegyzet – „új”.txt", "szöveg\n", 32, ZANow());
        zip.Close();
    }
    // The text entry is checked by its content, the tree by its files.
    CheckWithTools(archive, src.string(), m.password, m.oem, {"szöveg/jegyzet – „új”.txt=szöveg\n"});

    for (const auto& h : LocalHeaders(ReadFile(archive))) {
        const bool folder = !h.name.empty() && h.name.back() == '/';
        // Version needed is 45 whenever Zip64 is forced; otherwise it depends only on the OEM
        // setting.
        EXPECT_EQ(h.version, m.zip64 == zmAlways ? 45 : (m.oem ? 20 : 0x0B14)) << h.name;
        // Folder flags, apart from the UTF-8 bit, must be exactly 2, so folders never carry the
        // encryption bit even when a password is set.
        if (folder) EXPECT_EQ(h.flags & ~0x800, 2) << h.name;
        else EXPECT_EQ(h.flags & 1, m.password.empty() ? 0 : 1) << h.name;
        const bool utf8 = (h.flags & 0x800) != 0;
        // UTF-8 exactly for the names the code page cannot hold unchanged.
        const std::string decoded = utf8 ? h.name : obt::CodePageToUtf8(m.oem ? obt::CodePage::Oem852 : obt::CodePage::Ansi1250, h.name);
        // This is a round trip. The header bytes are decoded, as UTF-8 when flagged or else from
        // the mode's code page, and then encoded again. Getting back the same bytes and the same
        // flag shows the flag was set only when the code page could not hold the name.
        const TZANameBytes again = NameToHeaderBytes(decoded, m.oem);
        EXPECT_EQ(again.Utf8, utf8) << h.name;
        EXPECT_EQ(again.Bytes, h.name);
        // The NUCX field must be in every header, folders included, when UnicodeFilenames is on,
        // and in none when it is off.
        EXPECT_EQ(h.extra.find("NUCX") != std::string::npos, m.unicode) << h.name;
        // With Zip64 forced, each file header has 0xFFFFFFFF in both 32-bit sizes. Its extra opens
        // with tag 0x0001 and a 16-byte body holding the two 64-bit sizes. Folders are exempt.
        if (m.zip64 == zmAlways && !folder) {
            EXPECT_EQ(h.usize, 0xFFFFFFFFu);
            EXPECT_EQ(h.csize, 0xFFFFFFFFu);
            EXPECT_EQ(h.extra.substr(0, 4), std::string("\x01\x00\x10\x00", 4));
        }
    }
}

// Each mode becomes one test instance named by its name field. Together they cover stored and
// deflated levels, traditional encryption, OEM and ANSI names, the NUCX field and forced Zip64.
INSTANTIATE_TEST_SUITE_P(Modes, ZipInterop, ::testing::Values(
    Mode {"stored", clNone, "", true, false, zmAuto},
    Mode {"fastest", clFastest, "", true, true, zmAuto},
    Mode {"normal_password", clNormal, "titok", true, true, zmAuto},
    Mode {"max_ansi_names", clMax, "", false, false, zmAuto},
    Mode {"normal_zip64", clNormal, "", true, false, zmAlways},
    Mode {"fastest_password_zip64_unicode", clFastest, "jelsz\xF3", true, true, zmAlways}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZipInteropNames, OemBytesAndUtf8Flag) {
    TestTempDir t;
    const std::string archive = t.str() + "/n.zip";
    TZipArchiver zip;
    zip.SetFileName(archive);
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("ŐŰ ő ű.txt", "a", 32, 0);
    zip.AddTextEntry("漢字.txt", "b", 32, 0);
    zip.AddTextEntry("Jelentés – 2023 ’v’.txt", "c", 32, 0);
    zip.AddTextEntry("Jelentés - 2023 'v'.txt", "d", 32, 0);
    zip.Close();
    const auto headers = LocalHeaders(ReadFile(archive));
    ASSERT_EQ(headers.size(), 4u);
    // The Hungarian name fits the OEM code page, so it is stored in those bytes with the UTF-8 bit
    // clear.
    EXPECT_EQ(headers[0].name, "\x8A\xEB\x20\x8B\x20\xFB.txt");
    EXPECT_EQ(headers[0].flags & 0x800, 0);
    // Kanji have no OEM form, so the name stays UTF-8 and the flag is set.
    EXPECT_EQ(headers[1].name, "漢字.txt");
    EXPECT_EQ(headers[1].flags & 0x800, 0x800);
    // The typographic dash and quotes force UTF-8 as well, while the ASCII twin is stored as is.
    // Python must still tell the two entries apart by name.
    EXPECT_EQ(headers[2].name, "Jelentés – 2023 ’v’.txt");
    EXPECT_EQ(headers[2].flags & 0x800, 0x800);
    auto py = PyCheck(archive, "", "", "--expect 'ŐŰ ő ű.txt=a' --expect '漢字.txt=b' --expect 'Jelentés – 2023 ’v’.txt=c' "
                                       "--expect \"Jelentés - 2023 'v'.txt=d\"");
    EXPECT_EQ(py.Status, 0) << py.Output;
}

// The files under a folder, "/"-separated, as the file system names them.
std::set<std::string> TreeNames(const std::filesystem::path& root) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        names.insert(std::filesystem::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
    return names;
}

// Readers that do not know the engine's own Unicode field unpack every entry under its exact
// name: every name that is not ASCII carries the standard Unicode path field, the one in the OEM
// code page as well as the one flagged UTF-8 (which unzip would otherwise read as OEM bytes, the
// entry being made on a DOS file system). Folders are created by the readers from the paths.
TEST(ZipInteropNames, LinuxReadersUnpackTheExactNames) {
    TestTempDir t;
    // The names cover an OEM-only name, a file inside a non-ASCII folder, typographic punctuation,
    // kanji and plain ASCII. Each entry's content is its own name, so a misnamed file is also
    // caught by its content.
    const std::vector<std::string> names = {"ősz ű Á.txt", "Ő mappa/árvíztűrő.txt", "„idézet” – jel.txt",
                                            "漢字 – jel.txt", "plain.txt"};
    // The same names are written once without and once with the engine's NUCX field, and every
    // reader must give the same tree for both.
    for (const bool unicode : {false, true}) {
        const std::string archive = t.str() + (unicode ? "/nu.zip" : "/n.zip");
        {
            TZipArchiver zip;
            zip.SetFileName(archive);
            zip.UnicodeFilenames = unicode;
            zip.OpenWithMode(0xFFFF);
            for (const auto& n : names) zip.AddTextEntry(n, n, 32, 0);
            zip.Close();
        }
        // The readers create the folder of the nested entry, so the expected tree lists it with a
        // trailing '/'.
        std::set<std::string> want = {"Ő mappa/"};
        for (const auto& n : names) want.insert(n);
        const std::vector<std::pair<std::string, std::string>> readers = {
            {"unzip", "unzip -qq %A -d %O"}, {"7z", "7z x -y %A -o%O"}, {"bsdtar", "bsdtar -x -f %A -C %O"}};
        for (const auto& [reader, pattern] : readers) {
            SCOPED_TRACE(reader + (unicode ? " (with the engine's own field)" : ""));
            const std::string out = t.str() + "/" + reader + (unicode ? "-nu" : "");
            std::filesystem::create_directories(out);
            std::string cmd = pattern;
            // %A and %O each occur once in every pattern and are replaced by the quoted archive
            // and output folder.
            cmd.replace(cmd.find("%A"), 2, Quote(archive));
            cmd.replace(cmd.find("%O"), 2, Quote(out));
            // The UTF-8 locale makes the readers write the file names to disk as UTF-8 bytes.
            auto r = Shell("LC_ALL=C.UTF-8 " + cmd);
            ASSERT_EQ(r.Status, 0) << r.Output;
            EXPECT_EQ(TreeNames(out), want);
            for (const auto& n : names) EXPECT_EQ(ReadFile(out + "/" + n), n) << n;
        }
    }
    // The Hungarian names keep their OEM bytes, without the UTF-8 flag, beside the new field.
    const auto headers = LocalHeaders(ReadFile(t.str() + "/n.zip"));
    ASSERT_EQ(headers.size(), names.size());
    EXPECT_EQ(headers[0].name, "\x8B\x73\x7A\x20\xFB\x20\xB5.txt");
    EXPECT_EQ(headers[0].flags & 0x800, 0);
    const std::string utf8 = "ősz ű Á.txt";
    // The Unicode path field holds the CRC-32 of the header's name bytes. Starting at 0xFFFFFFFF
    // and inverting the result is the usual CRC-32 initialisation and finalisation.
    const std::uint32_t crc = ~ZACrc32(0xFFFFFFFFu, headers[0].name.data(), std::int64_t(headers[0].name.size()));
    // The layout is tag 0x7075 in little-endian, a 2-byte length, version 1, the 4-byte CRC and
    // then the UTF-8 name. The length counts the version and CRC, so this 14-byte name gives 5 +
    // 14 = 19.
    std::string field = "\x75\x70";
    field += char(5 + utf8.size());
    field += '\0';
    field += '\x01';
    for (int s = 0; s < 32; s += 8) field += char(crc >> s);
    // The whole extra must equal this field, so nothing else is written beside it when
    // UnicodeFilenames is off.
    EXPECT_EQ(headers[0].extra, field + utf8);
    EXPECT_EQ(headers[2].flags & 0x800, 0x800);
    EXPECT_EQ(headers[2].extra.substr(0, 2), "\x75\x70");
    // Offset 9 skips the tag, length, version and CRC (2 + 2 + 1 + 4) to reach the UTF-8 copy. A
    // name that is already flagged UTF-8 carries this copy too.
    EXPECT_EQ(headers[2].extra.substr(9), "„idézet” – jel.txt");
    EXPECT_TRUE(headers[4].extra.empty());  // plain ASCII needs no second copy
}

TEST(ZipInteropNames, UnicodeExtraFieldLength) {
    TestTempDir t;
    const std::string archive = t.str() + "/u.zip";
    TZipArchiver zip;
    zip.SetFileName(archive);
    // With UnicodeFilenames on, the engine's field goes into every header, ASCII names included,
    // and its size shows in both local and central headers.
    zip.UnicodeFilenames = true;
    zip.SetCompressionLevel(clNone);
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("abcdefghij", "", 32, 0);  // 10 code units
    zip.AddTextEntry("a.txt", "", 32, 0);
    zip.Close();
    const std::string bytes = ReadFile(archive);
    const auto headers = LocalHeaders(bytes);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].extra.size(), 32u);
    // The field opens with tag NU and length 0x1C = 28, which gives 4 + 28 = 32 bytes, followed by
    // the NUCX signature.
    EXPECT_EQ(headers[0].extra.substr(0, 8), std::string("NU\x1c\x00NUCX", 8));
    // Central header of a.txt: extra length 22, so the directory is 56 + 73 bytes.
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + bytes.size() - 22);
    // The first central header counts as the 46-byte fixed part, its 10-byte name and a 32-byte
    // extra. Adding 73 for a.txt (46 + 5 + 22) gives 161.
    EXPECT_EQ(p[12] | (p[13] << 8), 46 + 10 + 32 + 73);
    CheckWithTools(archive, "", "", true, {"abcdefghij=", "a.txt="});
}

TEST(ZipInteropGolden, EmptyArchiveIsTheEndRecord) {
    TestTempDir t;
    const std::string archive = t.str() + "/e.zip";
    // Earlier content of the file must not survive. Opening and closing without entries leaves
    // only the end record.
    WriteFile(archive, "old content that must go");
    {
        TZipArchiver zip;
        zip.SetFileName(archive);
        zip.OpenWithMode(0xFFFF);
        zip.Close();
    }
    // The 22 bytes are the end-record signature followed by 18 zero bytes: no entries, an empty
    // directory at offset 0 and no comment.
    EXPECT_EQ(ReadFile(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    auto py = Shell("python3 -c \"import zipfile,sys; sys.exit(zipfile.ZipFile(sys.argv[1]).namelist() != [])\" " + Quote(archive));
    EXPECT_EQ(py.Status, 0) << py.Output;
    EXPECT_EQ(Shell("7z t " + Quote(archive)).Status, 0);
    // A mask that finds nothing still commits: the 22-byte end record.
    {
        TZipArchiver zip;
        zip.SetFileName(archive);
        zip.OpenWithMode(0xFFFF);
        zip.SetBaseDir(t.str());
        zip.AddMatchingFiles("*.nothing", 0x28BF);
        // The size is checked before Close and before the archiver leaves scope. So an add that
        // matched nothing must already have put the end record on disk.
        EXPECT_EQ(std::filesystem::file_size(archive), 22u);
    }
}

TEST(ZipInteropGolden, PkwareKnownAnswerArchive) {
    TestTempDir t;
    const std::string archive = t.str() + "/kat_pk.zip";
    // The random source fills each request with 0, 1, 2, ..., which makes the encryption header,
    // and with it the whole archive, reproducible byte for byte. It is reset right after Close so
    // that it affects only this archive.
    SetZARandomSource([](std::uint8_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    });
    {
        TZipArchiver zip;
        zip.SetFileName(archive);
        zip.SetCompressionMode(6);
        zip.SetPassword("titok");
        zip.OpenWithMode(0xFFFF);
        zip.AddTextEntry("a.txt", "abc", 32, 45292.5);  // 2024-01-01 12:00: DOS 0x5821 / 0x6000
        zip.Close();
    }
    SetZARandomSource(nullptr);
    const std::string bytes = ReadFile(archive);
    const unsigned char head[52] = {0x50, 0x4b, 0x03, 0x04, 0x14, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0x60, 0x21,
                                    0x58, 0xc2, 0x41, 0x24, 0x35, 0x11, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,
                                    0x05, 0x00, 0x00, 0x00, 0x61, 0x2e, 0x74, 0x78, 0x74, 0xf3, 0x04, 0xa1, 0xce,
                                    0xbb, 0xd4, 0x2c, 0xd2, 0xfa, 0x1b, 0x29, 0x31, 0xfe, 0xf5, 0xe4, 0x46, 0x51};
    // One 3-byte entry under traditional encryption comes to 125 bytes. Only the first 52 are
    // compared exactly; the readers check the rest.
    ASSERT_EQ(bytes.size(), 125u);
    EXPECT_EQ(bytes.substr(0, 52), std::string(reinterpret_cast<const char*>(head), 52));
    CheckWithTools(archive, "", "titok", true, {"a.txt=abc"});
    // Reading with a wrong password must fail, and the error text shows it failed at the password
    // check rather than later.
    auto wrong = Shell("python3 -c \"import zipfile,sys; zipfile.ZipFile(sys.argv[1]).read('a.txt', pwd=b'rossz')\" " + Quote(archive));
    EXPECT_NE(wrong.Status, 0);
    EXPECT_NE(wrong.Output.find("Bad password"), std::string::npos) << wrong.Output;
}

TEST(ZipInteropGolden, EmptyFileWithPassword) {
    TestTempDir t;
    const std::string archive = t.str() + "/p.zip";
    TZipArchiver zip;
    zip.SetFileName(archive);
    zip.SetPassword("titok");
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("empty.txt", "", 32, 0);
    zip.Close();
    const auto h = LocalHeaders(ReadFile(archive)).at(0);
    // Empty input is stored with method 0 even with a password. The compressed size of 12 is just
    // the traditional encryption header, and CRC 0 is the CRC-32 of no bytes.
    EXPECT_EQ(h.method, 0);
    EXPECT_EQ(h.csize, 12u);
    EXPECT_EQ(h.usize, 0u);
    EXPECT_EQ(h.crc, 0u);
    // The flags are exactly 1: only the encryption bit, with no data-descriptor bit, so the sizes
    // and CRC are final in the local header.
    EXPECT_EQ(h.flags, 1);
    CheckWithTools(archive, "", "titok", true, {"empty.txt="});
}

TEST(ZipInteropOps, TextEntriesMoveAndStoredKinds) {
    TestTempDir t;
    const auto src = t / "src";
    WriteFile(src / "docs/a.txt", "alpha\n");
    WriteFile(src / "docs/sub/b.txt", "beta\n");
    WriteFile(src / "film.MP4", NoiseBytes(70000, 5));
    WriteFile(src / "keep.dat", "keep\n");
    const std::string archive = t.str() + "/ops.zip";
    TZipArchiver zip;
    ApplyProgramDesign(zip);
    zip.SetFileName(archive);
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src.string());
    // The mask *.mp4 matches film.MP4, so matching ignores case here, and the entry is stored as
    // the check below expects.
    zip.AddMatchingFiles("*.mp4", 0x28BF);
    // Moving deletes each archived source file and each emptied subfolder. It keeps the mask's own
    // folder and every file outside the mask.
    zip.MoveMatchingFiles("docs\\*.*", 0x28BF);
    zip.AddTextEntry("a\\b.txt\\", "", 32, ZANow());
    zip.AddTextEntry("info.txt", "első\n", 32, ZANow());
    zip.AddTextEntry("info.txt", "második\n", 32, ZANow());  // replaces the first
    zip.Close();
    EXPECT_FALSE(std::filesystem::exists(src / "docs/a.txt"));
    EXPECT_FALSE(std::filesystem::exists(src / "docs/sub"));
    EXPECT_TRUE(std::filesystem::exists(src / "docs"));  // the mask's own folder is no entry
    EXPECT_TRUE(std::filesystem::exists(src / "keep.dat"));
    CheckWithTools(archive, "", "", true,
                   {"docs/a.txt=alpha\n", "docs/sub/b.txt=beta\n", "a/b.txt=", "info.txt=második\n"});
    const auto headers = LocalHeaders(ReadFile(archive));
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers[0].name, "film.MP4");
    EXPECT_EQ(headers[0].method, 0);  // never compressed
    auto list = PyCheck(archive, "", "", "--list");
    // Listing follows addition order: film, the moved files with the docs/sub/ folder entry, the
    // text entry, then a single info.txt. That makes 6 entries.
    EXPECT_EQ(list.Output, "film.MP4\ndocs/a.txt\ndocs/sub/\ndocs/sub/b.txt\na/b.txt\ninfo.txt\nOK 6\n");
}

TEST(ZipInteropGolden, SelfExtractorStubComesFirst) {
    TestTempDir t;
    const std::string stub = t.str() + "/stub.bin";
    WriteFile(stub, NoiseBytes(1000, 12));
    const std::string archive = t.str() + "/sfx.zip";
    {
        TZipArchiver zip;
        zip.SetFileName(archive);
        // With a stub set, the archive begins with the stub's bytes.
        zip.SetSFXStub(stub);
        zip.OpenWithMode(0xFFFF);
        zip.Close();
    }
    std::string eocd = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // End-record offset 16 holds the start of the central directory. With no entries it sits right
    // after the 1000-byte stub, so the field is 1000 in little-endian.
    eocd[16] = static_cast<char>(1000 & 0xFF);
    eocd[17] = static_cast<char>(1000 >> 8);
    EXPECT_EQ(ReadFile(archive), ReadFile(stub) + eocd);
    {
        TZipArchiver zip;
        zip.SetFileName(archive);
        zip.SetSFXStub(stub);
        zip.OpenWithMode(0xFFFF);
        zip.AddTextEntry("a.txt", "abc", 32, 0);
        zip.Close();
    }
    EXPECT_EQ(ReadFile(archive).substr(0, 1000), ReadFile(stub));
    auto unzip = Shell("unzip -t " + Quote(archive));
    EXPECT_EQ(unzip.Status, 0) << unzip.Output;
    // unzip reports extra bytes when the recorded offsets do not account for data before the first
    // header. Their absence shows the offsets include the stub.
    EXPECT_EQ(unzip.Output.find("extra bytes"), std::string::npos) << unzip.Output;
    CheckWithTools(archive, "", "", true, {"a.txt=abc"});
}

TEST(ZipInteropGolden, EntryCountsAroundTheZip64Limit) {
    // 65534 fits the 16-bit entry counts, 65535 equals the value reserved as the Zip64 marker, and
    // 70000 overflows the field.
    for (int count : {65534, 65535, 70000}) {
        SCOPED_TRACE(count);
        TestTempDir t;
        const std::string archive = t.str() + "/many.zip";
        {
            TZipArchiver zip;
            zip.SetFileName(archive);
            zip.SetCompressionLevel(clNone);
            zip.OpenWithMode(0xFFFF);
            zip.BeginUpdate();
            for (int i = 0; i < count; ++i) zip.AddTextEntry("e" + std::to_string(i), "", 32, 45292.5);
            zip.EndUpdate();
            zip.Close();
        }
        const std::string script =
            "import zipfile,sys\n"
            "z=zipfile.ZipFile(sys.argv[1])\n"
            "n=z.namelist()\n"
            "assert len(n)==" + std::to_string(count) + " and n[-1]=='e" + std::to_string(count - 1) + "'\n"
            "assert z.testzip() is None\n"
            "print('OK')\n";
        auto py = Shell("python3 -c " + Quote(script) + " " + Quote(archive));
        EXPECT_EQ(py.Output, "OK\n");
        auto sevenZip = Shell("7z t " + Quote(archive));
        EXPECT_EQ(sevenZip.Status, 0) << sevenZip.Output.substr(0, 2000);
        const std::string bytes = ReadFile(archive);
        // A 56-byte Zip64 end record and its 20-byte locator precede the 22-byte end record, so
        // the Zip64 signature starts 98 bytes from the end.
        const bool zip64 = bytes.compare(bytes.size() - 98, 4, std::string("PK\x06\x06", 4)) == 0;
        EXPECT_EQ(zip64, count >= 65535);
    }
}

TEST(ZipInteropAes, SevenZipReadsAesEntriesAndTheReopenedArchive) {
    // AES adds an 8- or 16-byte salt, a 2-byte password verifier and a 10-byte authentication code
    // to each entry. That gives 20 bytes for AES-128 and 28 for AES-256.
    for (auto [algorithm, overhead] : {std::pair {caAES_128, 20u}, std::pair {caAES_256, 28u}}) {
        SCOPED_TRACE(int(algorithm));
        TestTempDir t;
        const std::string archive = t.str() + "/aes.zip";
        std::string big;
        for (int i = 0; i < 200000; ++i) big += "sor " + std::to_string(i) + "\n";
        {
            TZipArchiver zip;
            zip.SetFileName(archive);
            zip.SetPassword("jelszó");
            zip.EncryptionMethod = algorithm;
            zip.OpenWithMode(0xFFFF);
            // The level is taken at each add, so stored.txt is stored while the later entries are
            // deflated.
            zip.SetCompressionLevel(clNone);
            zip.AddTextEntry("stored.txt", "stored text", 32, 0);
            zip.SetCompressionLevel(clNormal);
            zip.AddTextEntry("big.txt", big, 32, 0);
            zip.AddTextEntry("empty.txt", "", 32, 0);
            // Clearing the password makes the next entry plain: method 8 and no AES field.
            zip.SetPassword("");
            zip.AddTextEntry("plain.txt", "no password", 32, 0);
            zip.Close();
        }
        const auto headers = LocalHeaders(ReadFile(archive));
        ASSERT_EQ(headers.size(), 4u);
        EXPECT_EQ(headers[0].method, 99);
        EXPECT_EQ(headers[0].csize, 11u + overhead);
        // CRC 0 fits vendor version 2 declared in the AES field, where the authentication code
        // takes the place of the CRC.
        EXPECT_EQ(headers[0].crc, 0u);
        // The AES extra field is tag 0x9901 with length 7, vendor version 2 and vendor ID AE.
        EXPECT_NE(headers[0].extra.find(std::string("\x01\x99\x07\x00\x02\x00" "AE", 8)), std::string::npos);
        EXPECT_EQ(headers[2].method, 99);  // an empty AES entry keeps its method
        EXPECT_EQ(headers[3].method, 8);
        EXPECT_EQ(headers[3].extra.find(std::string("\x01\x99", 2)), std::string::npos);
        {
            // An existing archive opened again takes further entries and a replacement.
            TZipArchiver zip;
            zip.SetFileName(archive);
            // OpenAuto opens the existing archive, so the AES entries must survive the rewrite
            // that the add and the replacement cause.
            zip.OpenAuto();
            zip.AddTextEntry("added.txt", "added", 32, 0);
            zip.AddTextEntry("plain.txt", "replaced", 32, 0);
            zip.Close();
        }
        const std::string out = t.str() + "/x";
        // 7z extracts everything with the one password; the plain entries need none.
        auto x = Shell("7z x -p" + Quote("jelszó") + " -o" + Quote(out) + " " + Quote(archive));
        ASSERT_EQ(x.Status, 0) << x.Output;
        EXPECT_EQ(ReadFile(out + "/stored.txt"), "stored text");
        EXPECT_EQ(ReadFile(out + "/big.txt"), big);
        EXPECT_EQ(ReadFile(out + "/empty.txt"), "");
        EXPECT_EQ(ReadFile(out + "/plain.txt"), "replaced");
        EXPECT_EQ(ReadFile(out + "/added.txt"), "added");
        auto details = Shell("zipdetails " + Quote(archive));
        EXPECT_EQ(details.Status, 0);
        EXPECT_EQ(details.Output.find("WARNING"), std::string::npos) << details.Output;
    }
}
