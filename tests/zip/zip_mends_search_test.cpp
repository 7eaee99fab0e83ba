// The file search on trees as they come from Windows and from old archives: folder names whose
// letter case differs from the masks, names that are not UTF-8, "\" inside names, and masks that
// begin with "\". The archives are checked with Python's zipfile and unzip.
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

using namespace za;
using namespace ziptest;

namespace {

// Python's reading of archives, each entry as "name" or, for a file with contents, "name=text",
// in archive order, names without flag bit 11 read as CP852; one string an archive.
std::vector<std::string> Entries(const std::vector<std::string>& archives, bool contents = false) {
    std::string cmd = "python3 -c " +
                      Quote("import zipfile,sys\n"
                            "for a in sys.argv[2:]:\n"
                            "  print('==')\n"
                            "  z=zipfile.ZipFile(a,metadata_encoding='cp852')\n"
                            "  for i in z.infolist(): print(i.filename+('='+z.read(i).decode() if sys.argv[1]=='1' and not i.is_dir() else ''))\n") +
                      (contents ? " 1" : " 0");
    for (const auto& a : archives) cmd += " " + Quote(a);
    auto r = Shell(cmd);
    EXPECT_EQ(r.Status, 0) << r.Output;
    std::vector<std::string> out;
    std::istringstream in(r.Output);
    for (std::string line; std::getline(in, line);) {
        if (line == "==") out.emplace_back();
        else if (!out.empty()) out.back() += line + "\n";
    }
    return out;
}

// A new archive of the files that one add call finds under base.
std::string AddToNewArchive(const std::string& path, const std::string& base, const std::string& mask, bool recurse,
                            const std::string& exclusion = {}) {
    TZipArchiver zip;
    zip.Options.FlushBuffers = false;
    zip.Options.Recurse = recurse;
    zip.SetFileName(path);
    zip.SetBaseDir(base);
    zip.OpenWithMode(fmCreate);
    zip.AddMatchingFiles(mask, 10431, exclusion);
    zip.Close();
    return path;
}

// The folder parts of masks find their folders whatever the letter case on disk, as the
// audit dossier and the stand-alone archive name them; with two spellings on disk both are taken,
// the exact one first.
TEST(SearchMends, FolderPartsOfMasksIgnoreLetterCase) {
    TestTempDir tmp;
    const std::filesystem::path b = tmp / "doc";
    WriteFile(b / "auditdok/a.pdf", "a");
    WriteFile(b / "iktato/BEJOVO/Masolat/b.pdf", "b");
    WriteFile(b / "iktato/BEJOVO/other.pdf", "not below the mask's folder");
    WriteFile(b / "MUNKALAP/c.txt", "c");
    WriteFile(b / "MUNKALAP/sub/d.txt", "d");
    WriteFile(b / "#alap/x.conf", "x");
    WriteFile(b / "Intl/i1.txt", "i1");
    WriteFile(b / "intl/i2.txt", "i2");
    WriteFile(b / "udf/u.txt", "u");
    const struct { const char* mask; const char* names; } cases[] = {
        {"AuditDok\\*.*", "auditdok/a.pdf\n"},
        {"Iktato\\bejovo\\masolat\\*.*", "iktato/BEJOVO/Masolat/b.pdf\n"},
        {"Munkalap\\*.*", "MUNKALAP/c.txt\nMUNKALAP/sub/\nMUNKALAP/sub/d.txt\n"},
        {"#Alap\\*.*", "#alap/x.conf\n"},
        {"intl\\*.*", "intl/i2.txt\nIntl/i1.txt\n"},
        {"udf\\*.*", "udf/u.txt\n"},
        {"Nincs\\*.*", ""},
    };
    std::vector<std::string> archives;
    for (const auto& c : cases)
        archives.push_back(AddToNewArchive(tmp.str() + "/" + std::to_string(archives.size()) + ".zip", b.string(), c.mask, false));
    const auto entries = Entries(archives);
    ASSERT_EQ(entries.size(), archives.size());
    for (std::size_t i = 0; i < archives.size(); ++i) EXPECT_EQ(entries[i], cases[i].names) << cases[i].mask;
}

// Names in the OEM code page (CP852 bytes, not UTF-8) are archived under those very
// bytes and read back as their characters; two of them do not collide.
TEST(SearchMends, NamesThatAreNotUtf8AreReadAsTheOemCodePage) {
    TestTempDir tmp;
    const std::filesystem::path b = tmp / "doc";
    const struct { std::string disk, name; } files[] = {
        {"\xA0rv\xA1zt\xFBr\x8B.txt", "árvíztűrő.txt"},
        {"m\x82rleg/\xA0.txt", "mérleg/á.txt"},
        {"m\x82rleg/\xA1.txt", "mérleg/í.txt"},
        {"t\x81k\x94r.txt", "tükör.txt"},
    };
    for (const auto& f : files) WriteFile(b / f.disk, "content of " + f.name);
    const std::string archive = AddToNewArchive(tmp.str() + "/oem.zip", b.string(), "*.*", true);
    EXPECT_EQ(Entries({archive}, true).at(0),
              "tükör.txt=content of tükör.txt\nárvíztűrő.txt=content of árvíztűrő.txt\nmérleg/\n"
              "mérleg/á.txt=content of mérleg/á.txt\nmérleg/í.txt=content of mérleg/í.txt\n");
    const std::string raw = ReadFile(archive);
    for (const auto& f : files) EXPECT_NE(raw.find(f.disk), std::string::npos) << f.name << ": not stored under its own bytes";
    EXPECT_EQ(Shell("unzip -tqq " + Quote(archive)).Status, 0);
}

// A "\" inside a name on disk is an ordinary character until the stored name is
// made, where it becomes "_" (a folder so named is searched too); a mask or an exclusion mask
// that begins with "\" means the base folder, not the root of the file system.
TEST(SearchMends, BackslashesInNamesAndAtTheStartOfMasks) {
    TestTempDir tmp;
    const std::filesystem::path b = tmp / "doc";
    WriteFile(b / "back\\slash.txt", "one");
    WriteFile(b / "dir\\x/in.txt", "two");
    WriteFile(b / "sub/a.txt", "a");
    WriteFile(b / "sub/skip.txt", "skipped");
    WriteFile(b / "top.txt", "top");
    const struct { const char* mask; const char* exclusion; bool recurse; const char* names; } cases[] = {
        {"*.*", "", true, "back_slash.txt\ntop.txt\ndir_x/\ndir_x/in.txt\nsub/\nsub/a.txt\nsub/skip.txt\n"},
        {"\\sub\\*.txt", "\\sub\\skip*.*", false, "sub/a.txt\n"},
        {"\\*.txt", "", false, "back_slash.txt\ntop.txt\n"},
    };
    std::vector<std::string> archives;
    for (const auto& c : cases) {
        archives.push_back(AddToNewArchive(tmp.str() + "/" + std::to_string(archives.size()) + ".zip", b.string(), c.mask, c.recurse,
                                           c.exclusion));
        EXPECT_EQ(Shell("unzip -tqq " + Quote(archives.back())).Status, 0) << c.mask;
    }
    const auto entries = Entries(archives);
    ASSERT_EQ(entries.size(), archives.size());
    for (std::size_t i = 0; i < archives.size(); ++i) EXPECT_EQ(entries[i], cases[i].names) << cases[i].mask;
}

}  // namespace
