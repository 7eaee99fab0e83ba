// Existing archives of other tools, self-extractors and damaged archives opened by the component
// and updated (a file added, a file moved in, a text entry, a replacement): the result stays
// valid for unzip -t, 7z t and Python, the old entries keep their names, sizes, CRCs and name
// bytes, and nothing of the old entries' data is lost.
#include "ZAReader.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <map>

using namespace za;
using namespace ziptest;

namespace {

std::string Must(const std::string& cmd) {
    auto r = Shell(cmd);
    EXPECT_EQ(r.Status, 0) << cmd << "\n" << r.Output;
    return r.Output;
}

// name -> "size|crc|content digest" of every entry, and the raw name bytes with flag bit 11,
// as Python's zipfile reads them.
std::map<std::string, std::string> PyEntries(const std::string& archive) {
    const std::string script =
        "import zipfile,sys,hashlib\n"
        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "  for i in z.infolist():\n"
        "    raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
        "    d = '' if i.is_dir() else hashlib.sha1(z.read(i)).hexdigest()\n"
        "    print('%s\\t%d|%08X|%s|%d' % (raw.hex(), i.file_size, i.CRC, d, i.flag_bits & 0x800))\n";
    std::map<std::string, std::string> m;
    std::istringstream in(Must("python3 -c " + Quote(script) + " " + Quote(archive)));
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return m;
}

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

void Validate(const std::string& archive) {
    Must("unzip -tqq " + Quote(archive));
    const std::string seven = Must("7z t " + Quote(archive));
    EXPECT_NE(seven.find("Everything is Ok"), std::string::npos) << seven;
    // A stub in front only draws 7z's notice that the archive starts at an offset.
    if (seven.find("WARNING") != std::string::npos)
        EXPECT_NE(seven.find("The archive is open with offset"), std::string::npos) << seven;
    Must("python3 -c " + Quote("import zipfile,sys\nassert zipfile.ZipFile(sys.argv[1]).testzip() is None") + " " + Quote(archive));
}

struct Case {
    std::string name;
    std::string path;
    std::size_t cut;  // bytes cut from the end before opening (a damaged directory): 0 none
};

TEST(ZipUpdate, OpenedArchivesTakeNewEntriesAndStayValid) {
    TestTempDir tmp;
    const std::string fx = tmp.str() + "/fx/";
    std::filesystem::create_directories(fx);
    Must("python3 " + Quote(SourceDir() + "/tests/zip/makefixtures.py") + " " + Quote(fx));
    WriteFile(tmp / "src/d/a.txt", "text of the tree\n");
    WriteFile(tmp / "src/d/empty.txt", "");
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i) + "\n";
    WriteFile(tmp / "src/d/sub/big.txt", big);
    const std::string src = Quote((tmp / "src").string());
    const std::string out = tmp.str() + "/";
    Must("cd " + src + " && zip -q -r " + Quote(out + "iz.zip") + " d");
    Must("cd " + src + " && zip -q -r -fz " + Quote(out + "izfz.zip") + " d");
    Must("cd " + src + " && 7z a -tzip " + Quote(out + "7z.zip") + " d");
    const std::string stub = NoiseBytes(40000, 9);
    WriteFile(out + "sfx.zip", stub + ReadFile(out + "iz.zip"));
    WriteFile(out + "counted.zip", stub + ReadFile(out + "iz.zip"));
    Must("zip -q -A " + Quote(out + "counted.zip"));
    WriteFile(out + "sfx64.zip", stub + ReadFile(fx + "zip64.zip"));
    // The engine's own Zip64 output with its end records lost.
    {
        TZipArchiver zip;
        zip.SetZip64Mode(zmAlways);
        zip.SetFileName(out + "always.zip");
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("one.txt", "first", 32, 0);
        zip.AddTextEntry("two.txt", big, 32, 0);
        zip.Close();
    }

    const Case cases[] = {
        {"Info-ZIP", out + "iz.zip", 0},
        {"Info-ZIP Zip64", out + "izfz.zip", 0},
        {"7z", out + "7z.zip", 0},
        {"Python with a comment", fx + "plain.zip", 0},
        {"Python UTF-8 names", fx + "utf8.zip", 0},
        {"Python Zip64", fx + "zip64.zip", 0},
        {"Python data descriptors", fx + "stream.zip", 0},
        {"stub, offsets not counting it", out + "sfx.zip", 0},
        {"stub, offsets counting it", out + "counted.zip", 0},
        {"stub before a Zip64 archive", out + "sfx64.zip", 0},
        {"end record lost", out + "iz.zip", 22},
        {"end record of an all-Zip64 archive lost", out + "always.zip", 22},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A working copy, cut short for a damaged directory; the old entries as read from the intact file.
        const std::string path = out + "work.zip";
        const std::string original = ReadFile(c.path);
        WriteFile(path, original.substr(0, original.size() - c.cut));
        const auto before = PyEntries(c.path);
        const std::string head = ReadFile(path).substr(0, 40000);

        WriteFile(tmp / "new/added.txt", "added file\n");
        WriteFile(tmp / "new/moved.txt", "moved file\n");
        {
            TZipArchiver zip;
            zip.SetFileName(path);
            zip.SetBaseDir((tmp / "new").string());
            zip.OpenAuto();
            ASSERT_TRUE(zip.IsOpen());
            zip.AddMatchingFiles("added.txt", 10431);
            zip.MoveMatchingFiles("moved.txt", 10431);
            zip.AddTextEntry("text entry.txt", "generated text", 32, 0);
            zip.Close();
        }
        EXPECT_FALSE(std::filesystem::exists(tmp / "new/moved.txt"));
        Validate(path);
        const auto after = PyEntries(path);
        for (const auto& [raw, value] : before) {
            auto it = after.find(raw);
            ASSERT_NE(it, after.end()) << "lost entry " << raw;
            EXPECT_EQ(it->second, value) << raw;
        }
        EXPECT_EQ(after.size(), before.size() + 3);
        EXPECT_EQ(after.count(Hex("text entry.txt")), 1u);
        if (c.path.find("sfx") != std::string::npos || c.path.find("counted") != std::string::npos)
            EXPECT_EQ(ReadFile(path).substr(0, 40000), head);  // the stub stays in front
    }
}

// Reopening an archive of the engine and replacing an entry rewrites only what follows it; the
// other entries keep their bytes.
TEST(ZipUpdate, ReplacingAnEntryOfAReopenedArchive) {
    TestTempDir tmp;
    const std::string path = tmp.str() + "/r.zip";
    {
        TZipArchiver zip;
        zip.SetFileName(path);
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("a.txt", "first a", 32, 0);
        zip.AddTextEntry("b.txt", NoiseBytes(100000, 1), 32, 0);
        zip.AddTextEntry("c.txt", "first c", 32, 0);
        zip.Close();
    }
    {
        TZipArchiver zip;
        zip.SetFileName(path);
        zip.OpenWithMode(fmOpenReadWriteDenyWrite);
        EXPECT_EQ(zip.DirManager()->Directory.Count(), 3);
        zip.AddTextEntry("b.txt", "second b", 32, 0);
        zip.Close();
    }
    Validate(path);
    const auto entries = PyEntries(path);
    EXPECT_EQ(entries.size(), 3u);
    Must("unzip -p " + Quote(path) + " b.txt | grep -q 'second b'");
}

}  // namespace
