// Existing archives of other tools, self-extractors and damaged archives opened by the component
// and updated (a file added, a file moved in, a text entry, a replacement): the result stays
// valid for unzip -t, 7z t and Python, the old entries keep their names, sizes, CRCs and name
// bytes, and nothing of the old entries' data is lost.
#include "ZAReader.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// Every entry of before is in after with the same size, CRC, content and name bytes, and after
// holds `added` entries more.
void ExpectEveryEntryKept(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after,
                          std::size_t added) {
    for (const auto& [raw, value] : before) {
        auto it = after.find(raw);
        ASSERT_NE(it, after.end()) << "lost entry " << raw;
        EXPECT_EQ(it->second, value) << raw;
    }
    EXPECT_EQ(after.size(), before.size() + added);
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
        ExpectEveryEntryKept(before, after, 3);
        EXPECT_EQ(after.count(Hex("text entry.txt")), 1u);
        if (c.path.find("sfx") != std::string::npos || c.path.find("counted") != std::string::npos)
            EXPECT_EQ(ReadFile(path).substr(0, 40000), head);  // the stub stays in front
    }
}

// Archives with bytes after their end record (bytes appended, or a comment length that does not
// match what follows) are read through their central directory; without their end records the
// entries are walked by their sizes. Either way an update keeps every entry and makes up none:
// the engine's entry whose name of 161 characters brings over 300 bytes of Unicode name fields,
// and Info-ZIP's stored archive whose own entries belong to it, not to the outer archive.
TEST(ZipUpdate, BytesAfterTheEndRecordCostNoEntry) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    std::string longName = "dosszié/";
    for (int i = 0; std::count_if(longName.begin(), longName.end(), [](char c) { return (c & 0xC0) != 0x80; }) < 157; ++i)
        longName += i % 3 ? "a" : "ő";
    longName += ".txt";
    {
        TZipArchiver zip;
        zip.UnicodeFilenames = true;
        zip.SetFileName(out + "engine.zip");
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("első.txt", "first entry", 32, 0);
        zip.AddTextEntry(longName, "the entry with the long name", 32, 0);
        zip.AddTextEntry("utolsó.txt", "last entry", 32, 0);
        zip.Close();
    }
    WriteFile(tmp / "in/a.txt", "inner a\n");
    WriteFile(tmp / "in/b.txt", "inner b\n");
    WriteFile(tmp / "outer/a.txt", "outer a\n");
    Must("cd " + Quote((tmp / "in").string()) + " && zip -q " + Quote((tmp / "outer/inner.zip").string()) + " a.txt b.txt");
    Must("cd " + Quote((tmp / "outer").string()) + " && zip -q -0 " + Quote(out + "nested.zip") + " a.txt inner.zip");

    auto withCommentLength = [](std::string s, std::uint16_t length) {
        const std::size_t end = s.rfind(std::string("PK\x05\x06", 4));
        s[end + 20] = static_cast<char>(length & 0xFF);
        s[end + 21] = static_cast<char>(length >> 8);
        return s;
    };
    const struct {
        const char* what;
        std::function<std::string(const std::string&)> damage;
    } damages[] = {
        {"a line feed appended", [](const std::string& s) { return s + "\n"; }},
        {"a block of text appended", [](const std::string& s) { return s + std::string(3000, 't'); }},
        {"comment length 1 without a comment", [&](const std::string& s) { return withCommentLength(s, 1); }},
        {"comment length 0xFFFF", [&](const std::string& s) { return withCommentLength(s, 0xFFFF); }},
        {"end record cut off", [](const std::string& s) { return s.substr(0, s.size() - 22); }},
        {"end record's signature overwritten", [](std::string s) { return s.replace(s.rfind(std::string("PK\x05\x06", 4)), 4, "XXXX"); }},
    };
    for (const std::string archive : {out + "engine.zip", out + "nested.zip"}) {
        const auto before = PyEntries(archive);
        ASSERT_EQ(before.size(), archive == out + "engine.zip" ? 3u : 2u);
        for (const auto& d : damages) {
            SCOPED_TRACE(archive + ": " + d.what);
            const std::string path = out + "work.zip";
            WriteFile(path, d.damage(ReadFile(archive)));
            {
                TZipArchiver zip;
                zip.SetFileName(path);
                zip.OpenWithMode(fmOpenReadWriteDenyWrite);
                EXPECT_EQ(zip.DirManager()->Directory.Count(), static_cast<std::int32_t>(before.size()));
                zip.AddTextEntry("added.txt", "added", 32, 0);
                zip.Close();
            }
            Validate(path);
            ExpectEveryEntryKept(before, PyEntries(path), 1);
        }
    }

    // Without a directory, an entry that runs past the end of the file leaves the rebuild unsure
    // which entries there are: the archive is refused and the file stays as it was.
    const std::string nested = ReadFile(out + "nested.zip");
    const std::string cut = nested.substr(0, nested.find(std::string("PK\x03\x04", 4), nested.find("inner.zip")) + 40);
    WriteFile(out + "cut.zip", cut);
    TZipArchiver zip;
    zip.SetFileName(out + "cut.zip");
    try {
        zip.OpenWithMode(fmOpenReadWriteDenyWrite);
        zip.AddTextEntry("added.txt", "added", 32, 0);
        zip.Close();
        ADD_FAILURE() << "an archive cut inside an entry was updated";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 57);
    }
    EXPECT_TRUE(ReadFile(out + "cut.zip") == cut);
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
