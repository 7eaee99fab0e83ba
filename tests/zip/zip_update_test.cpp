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
#include <set>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace za;
using namespace ziptest;

namespace {

std::string Must(const std::string& cmd) {
    auto r = Shell(cmd);
    EXPECT_EQ(r.Status, 0) << cmd << "\n" << r.Output;
    return r.Output;
}

// name -> "size|crc|content digest" of every entry (a name as often as the archive holds it),
// and the raw name bytes with flag bit 11, as Python's zipfile reads them; reading an entry
// checks its CRC.
std::multimap<std::string, std::string> PyEntries(const std::string& archive) {
    const std::string script =
        "import zipfile,sys,hashlib\n"
        "with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "  for i in z.infolist():\n"
        "    raw = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
        "    d = '' if i.is_dir() else hashlib.sha1(z.read(i)).hexdigest()\n"
        "    print('%s\\t%d|%08X|%s|%d' % (raw.hex(), i.file_size, i.CRC, d, i.flag_bits & 0x800))\n";
    std::multimap<std::string, std::string> m;
    std::istringstream in(Must("python3 -c " + Quote(script) + " " + Quote(archive)));
    for (std::string line; std::getline(in, line);) {
        const auto tab = line.find('\t');
        if (tab != std::string::npos) m.emplace(line.substr(0, tab), line.substr(tab + 1));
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

// Every entry of before is in after with the same size, CRC, content and name bytes (as often as
// before holds it), except those named in `gone`, and after holds `added` entries more.
void ExpectEveryEntryKept(const std::multimap<std::string, std::string>& before, const std::multimap<std::string, std::string>& after,
                          std::size_t added, const std::multiset<std::string>& gone = {}) {
    std::multimap<std::string, std::string> rest = after;
    for (const auto& [raw, value] : before) {
        if (gone.count(raw)) continue;
        auto [from, to] = rest.equal_range(raw);
        auto it = std::find_if(from, to, [&](const auto& e) { return e.second == value; });
        if (it == to) {
            ADD_FAILURE() << "lost entry " << raw << " " << value;
            continue;
        }
        rest.erase(it);
    }
    EXPECT_EQ(after.size() + gone.size(), before.size() + added);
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


// ---- Layouts that other writers make, and damage ------------------------------------------------

void Layout(const std::string& args) { Must("python3 " + Quote(SourceDir() + "/tests/zip/layouts.py") + " " + args); }

// Opens the archive at path for writing and runs change on it in one transaction.
void Update(const std::string& path, const std::function<void(TZipArchiver&)>& change) {
    TZipArchiver zip;
    zip.SetFileName(path);
    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
    zip.BeginUpdate();
    change(zip);
    zip.EndUpdate();
    zip.Close();
}

// The native error of an update that must be refused, and its message; the file stays as it was.
std::pair<int, std::string> RefusedUpdate(const std::string& path, const std::function<void(TZipArchiver&)>& change) {
    const std::string was = ReadFile(path);
    std::pair<int, std::string> r {0, ""};
    try {
        Update(path, change);
        ADD_FAILURE() << "the update was not refused";
    } catch (const EZAException& e) {
        r = {e.NativeError, e.what()};
    }
    EXPECT_TRUE(ReadFile(path) == was) << "the refused update changed the file";
    return r;
}

void DeleteEntry(TZipArchiver& zip, const std::string& name, int occurrence = 0) {
    TZADirArray& dir = zip.DirManager()->Directory;
    for (std::int32_t i = 0; i < dir.Count(); ++i)
        if (dir.ItemPtr(i).StoredName == name && occurrence-- == 0) return dir.Delete(i);
    ADD_FAILURE() << "no entry " << name;
}

// Info-ZIP's Zip64 output and Python's forced Zip64 field behind 1,000 bytes that the offsets do
// not count: the stub is found through the Zip64 fields, the update keeps every old entry and
// the bytes in front.
TEST(ZipUpdate, AZip64ArchiveBehindAnUncountedPrefixKeepsItsEntries) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    WriteFile(tmp / "src/a.txt", std::string(3000, 'a'));
    WriteFile(tmp / "src/b.txt", "bee\n");
    Must("cd " + Quote((tmp / "src").string()) + " && zip -q -fz " + Quote(out + "fz.zip") + " a.txt b.txt");
    Layout("zip64 " + Quote(out + "py64.zip"));
    const struct {
        const char* what;
        std::string archive;
        std::string replaced;  // empty: a new entry is added
    } rows[] = {
        {"Info-ZIP -fz, an entry added", out + "fz.zip", ""},
        {"Info-ZIP -fz, the first entry replaced", out + "fz.zip", "a.txt"},
        {"Python forced Zip64, that entry replaced", out + "py64.zip", "forced.txt"},
        {"Python forced Zip64, the other entry replaced", out + "py64.zip", "plain.txt"},
        {"Python forced Zip64, an entry added", out + "py64.zip", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = out + "work.zip";
        Layout("prefix " + Quote(row.archive) + " " + Quote(path) + " 1000");
        const std::string prefix = ReadFile(path).substr(0, 1000);
        const auto before = PyEntries(row.archive);
        {
            TZipArchiver zip;
            zip.SetFileName(path);
            zip.OpenWithMode(fmOpenReadWriteDenyWrite);
            EXPECT_EQ(zip.DirManager()->StubSize, 1000);
        }
        Update(path, [&](TZipArchiver& zip) { zip.AddTextEntry(row.replaced.empty() ? "new.txt" : row.replaced, "new text", 32, 0); });
        Validate(path);
        EXPECT_EQ(ReadFile(path).substr(0, 1000), prefix);
        std::multiset<std::string> gone;
        if (!row.replaced.empty()) gone.insert(Hex(row.replaced));
        ExpectEveryEntryKept(before, PyEntries(path), 1, gone);
        Must("unzip -p " + Quote(path) + " " + (row.replaced.empty() ? "new.txt" : row.replaced) + " | grep -q 'new text'");
    }
}

// Entries of one name: a replacement of another entry, or the deletion of one of them, leaves
// each of the others with its own data.
TEST(ZipUpdate, DuplicateNamesKeepTheirOwnData) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    Layout("dups " + Quote(out + "dups.zip"));
    const auto before = PyEntries(out + "dups.zip");
    ASSERT_EQ(before.count(Hex("a.txt")), 2u);
    const struct {
        const char* what;
        std::function<void(TZipArchiver&)> change;
        std::multiset<std::string> gone;
        std::size_t added;
        std::string check;
    } rows[] = {
        {"b.txt replaced", [](TZipArchiver& z) { z.AddTextEntry("b.txt", "new bee", 32, 0); }, {Hex("b.txt")}, 1, "b.txt"},
        {"the first a.txt deleted", [](TZipArchiver& z) { DeleteEntry(z, "a.txt", 0); }, {}, 0, ""},
        {"the second a.txt deleted", [](TZipArchiver& z) { DeleteEntry(z, "a.txt", 1); }, {}, 0, ""},
        {"z.txt replaced", [](TZipArchiver& z) { z.AddTextEntry("z.txt", "new zed", 32, 0); }, {Hex("z.txt")}, 1, "z.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = out + "work.zip";
        WriteFile(path, ReadFile(out + "dups.zip"));
        Update(path, row.change);
        Validate(path);
        const auto after = PyEntries(path);
        if (row.gone.empty()) {
            // One of the a.txt entries is gone: the other keeps its own data.
            std::multimap<std::string, std::string> expected = before;
            auto first = expected.find(Hex("a.txt"));
            if (std::string(row.what).find("second") != std::string::npos) ++first;
            expected.erase(first);
            EXPECT_EQ(after, expected);
        } else {
            ExpectEveryEntryKept(before, after, row.added, row.gone);
        }
        if (!row.check.empty()) Must("unzip -p " + Quote(path) + " " + row.check + " | grep -q new");
    }
}

// README and readme: a replacement takes the entry spelt exactly so, and the other keeps its data.
TEST(ZipUpdate, AReplacementTakesTheEntrySpeltExactlySo) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    Layout("cases " + Quote(out + "cases.zip"));
    const auto before = PyEntries(out + "cases.zip");
    for (const std::string name : {"README", "readme"}) {
        SCOPED_TRACE(name);
        const std::string path = out + "work.zip";
        WriteFile(path, ReadFile(out + "cases.zip"));
        Update(path, [&](TZipArchiver& zip) { zip.AddTextEntry(name, "replaced", 32, 0); });
        Validate(path);
        const auto after = PyEntries(path);
        ExpectEveryEntryKept(before, after, 1, {Hex(name)});
        EXPECT_EQ(after.count(Hex("README")), 1u);
        EXPECT_EQ(after.count(Hex("readme")), 1u);
        Must("unzip -p " + Quote(path) + " " + name + " | grep -q replaced");
    }
}

// Names as other writers store them: 8-bit (DOS) names without the UTF-8 flag and UTF-8 names,
// each pair differing in case only, UTF-8 bytes without the flag (read as DOS bytes), a name
// given by a Unicode path field, a name whose hash in the name index is that of another name, one
// name twice.
// Replacing one entry (spelt exactly so), adding one or deleting one keeps every other entry byte
// for byte, its name bytes and flags included.
TEST(ZipUpdate, NamesOfOtherWritersAreKeptByteForByte) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    Layout("names " + Quote(out + "names.zip"));
    const auto before = PyEntries(out + "names.zip");
    ASSERT_EQ(before.size(), 9u);
    const struct {
        const char* what;
        std::function<void(TZipArchiver&)> change;
        std::multiset<std::string> gone;
        std::size_t added;
    } rows[] = {
        {"the lower-case 8-bit name replaced", [](TZipArchiver& z) { z.AddTextEntry("ä.txt", "new", 32, 0); }, {Hex("\x84.txt")}, 1},
        {"the upper-case 8-bit name replaced", [](TZipArchiver& z) { z.AddTextEntry("Ä.txt", "new", 32, 0); }, {Hex("\x8e.txt")}, 1},
        {"the lower-case UTF-8 name replaced", [](TZipArchiver& z) { z.AddTextEntry("árvíz.txt", "new", 32, 0); }, {Hex("árvíz.txt")}, 1},
        {"the upper-case UTF-8 name replaced", [](TZipArchiver& z) { z.AddTextEntry("ÁRVÍZ.txt", "new", 32, 0); }, {Hex("ÁRVÍZ.txt")}, 1},
        {"the entry with a Unicode path field replaced", [](TZipArchiver& z) { z.AddTextEntry("alt.txt", "new", 32, 0); }, {Hex("alt.txt")}, 1},
        {"UTF-8 bytes without the flag deleted", [](TZipArchiver& z) { DeleteEntry(z, "t??z.txt"); }, {Hex("tűz.txt")}, 0},
        {"a name of the same hash as another added", [](TZipArchiver& z) { z.AddTextEntry("f0729192.txt", "new", 32, 0); }, {}, 1},
        {"the second of one name deleted", [](TZipArchiver& z) { DeleteEntry(z, "d.txt", 1); }, {}, 0},
        {"a name added", [](TZipArchiver& z) { z.AddTextEntry("új.txt", "new", 32, 0); }, {}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = out + "work.zip";
        WriteFile(path, ReadFile(out + "names.zip"));
        Update(path, row.change);
        Validate(path);
        const auto after = PyEntries(path);
        if (row.gone.empty() && row.added == 0) {
            std::multimap<std::string, std::string> expected = before;
            expected.erase(std::next(expected.find(Hex("d.txt"))));
            EXPECT_EQ(after, expected);
        } else {
            ExpectEveryEntryKept(before, after, row.added, row.gone);
        }
        EXPECT_EQ(after.size(), before.size() + row.added - row.gone.size() - (row.gone.empty() && row.added == 0 ? 1 : 0));
    }
}

// Info-ZIP's archive of a.txt, b.bin and c.txt as out/iz.zip, and out/rotated.zip with its
// directory rotated (c.txt, stored last, listed first); the entries of iz.zip as Python reads them.
std::multimap<std::string, std::string> RotatedArchive(const TestTempDir& tmp) {
    const std::string out = tmp.str() + "/";
    WriteFile(tmp / "src/a.txt", "first stored\n");
    WriteFile(tmp / "src/b.bin", NoiseBytes(137000, 3));
    WriteFile(tmp / "src/c.txt", MixedText(20000, 4));
    Must("cd " + Quote((tmp / "src").string()) + " && zip -q " + Quote(out + "iz.zip") + " a.txt b.bin c.txt");
    Layout("rotate " + Quote(out + "iz.zip") + " " + Quote(out + "rotated.zip"));
    return PyEntries(out + "iz.zip");
}

// A directory that lists the entry stored last first: no stub is made up, and replacing,
// deleting or adding any entry keeps the others whole.
TEST(ZipUpdate, ADirectoryInAnotherOrderThanTheFileCostsNoEntry) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    const auto before = RotatedArchive(tmp);
    {
        TZipArchiver zip;
        zip.SetFileName(out + "rotated.zip");
        zip.OpenWithMode(fmOpenReadWriteDenyWrite);
        EXPECT_EQ(zip.DirManager()->StubSize, 0);
        EXPECT_EQ(zip.DirManager()->Directory.ItemPtr(0).StoredName, "c.txt");
    }
    const struct {
        const char* what;
        std::function<void(TZipArchiver&)> change;
        std::multiset<std::string> gone;
        std::size_t added;
    } rows[] = {
        {"the entry listed first replaced", [](TZipArchiver& z) { z.AddTextEntry("c.txt", "new", 32, 0); }, {Hex("c.txt")}, 1},
        {"the entry stored first replaced", [](TZipArchiver& z) { z.AddTextEntry("a.txt", "new", 32, 0); }, {Hex("a.txt")}, 1},
        {"the entry listed last replaced", [](TZipArchiver& z) { z.AddTextEntry("b.bin", "new", 32, 0); }, {Hex("b.bin")}, 1},
        {"the entry listed first deleted", [](TZipArchiver& z) { DeleteEntry(z, "c.txt"); }, {Hex("c.txt")}, 0},
        {"the entry listed second deleted", [](TZipArchiver& z) { DeleteEntry(z, "a.txt"); }, {Hex("a.txt")}, 0},
        {"an entry added", [](TZipArchiver& z) { z.AddTextEntry("d.txt", "new", 32, 0); }, {}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = out + "work.zip";
        WriteFile(path, ReadFile(out + "rotated.zip"));
        Update(path, row.change);
        Validate(path);
        ExpectEveryEntryKept(before, PyEntries(path), row.added, row.gone);
    }
}

// A directory in another order than the file makes the update write every entry anew: that goes
// to a new file beside the archive, which takes the archive's place and mode only when complete.
// Killed in the middle of it (while the added entry is written, every kept one already copied),
// the archive is as it was; a whole run then keeps every entry.
TEST(ZipUpdate, AFullRewriteKilledHalfwayLeavesTheArchiveAsItWas) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    const auto before = RotatedArchive(tmp);
    const std::string path = out + "work.zip";
    WriteFile(path, ReadFile(out + "rotated.zip"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const std::string was = ReadFile(path);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            TZipArchiver zip;
            zip.SetFileName(path);
            zip.OpenWithMode(fmOpenReadWriteDenyWrite);
            // The one entry written anew is the added one; the kept ones are copied without a word.
            zip.OnFileProgress = [](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase, bool&) {
                ::raise(SIGKILL);
            };
            zip.BeginUpdate();
            zip.AddTextEntry("added.txt", "added", 32, 0);
            zip.EndUpdate();
            zip.Close();
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the update did not reach the added entry";
    EXPECT_TRUE(ReadFile(path) == was) << "the archive changed before its successor was complete";
    struct stat old {};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    Update(path, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, old.st_ino) << "the archive was rewritten in place";
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    Validate(path);
    ExpectEveryEntryKept(before, PyEntries(path), 1);
}

// Info-ZIP stores an inner archive as it is; with the outer directory lost, the inner archive's
// end record is the last in the file. Its directory is not taken for the file's: the update
// keeps the outer entries.
TEST(ZipUpdate, AnInnerArchiveIsNotTakenForTheFileWhenTheOuterDirectoryIsLost) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    WriteFile(tmp / "in/a.txt", "inner a\n");
    WriteFile(tmp / "in/b.txt", "inner b\n");
    WriteFile(tmp / "outer/outer.txt", MixedText(5000, 2));
    Must("cd " + Quote((tmp / "in").string()) + " && zip -q " + Quote((tmp / "outer/inner.zip").string()) + " a.txt b.txt");
    Must("cd " + Quote((tmp / "outer").string()) + " && zip -q " + Quote(out + "outer.zip") + " outer.txt inner.zip");
    const std::string whole = ReadFile(out + "outer.zip");
    const auto before = PyEntries(out + "outer.zip");
    const std::string path = out + "work.zip";
    // Cut where the outer directory starts (the offset in the end record).
    const std::size_t end = whole.rfind(std::string("PK\x05\x06", 4));
    std::uint32_t directory = 0;
    for (int k = 3; k >= 0; --k) directory = (directory << 8) | static_cast<unsigned char>(whole[end + 16 + k]);
    WriteFile(path, whole.substr(0, directory));
    ASSERT_EQ(ReadFile(path).substr(directory - 22, 4), std::string("PK\x05\x06", 4));  // the inner archive's end record
    Update(path, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
    Validate(path);
    ExpectEveryEntryKept(before, PyEntries(path), 1);
}

// A rebuilt directory makes folders only of names that end in "/": an empty file stays a file.
// An end record whose directory size is one too large but whose offset is right is read through
// its directory (entry comments and extra fields kept), not rebuilt.
TEST(ZipUpdate, EmptyFilesStayFilesAndAWrongDirectorySizeStillReadsTheDirectory) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    const std::string fx = out + "fx/";
    std::filesystem::create_directories(fx);
    Must("python3 " + Quote(SourceDir() + "/tests/zip/makefixtures.py") + " " + Quote(fx));
    const std::string plain = ReadFile(fx + "plain.zip");
    const std::string path = out + "work.zip";
    WriteFile(path, plain.substr(0, plain.find(std::string("PK\x01\x02", 4))));
    Update(path, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
    Validate(path);
    ExpectEveryEntryKept(PyEntries(fx + "plain.zip"), PyEntries(path), 1);
    Must("cd " + Quote(out) + " && 7z x -y -ox " + Quote(path));
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "x/dir/empty.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "x/dir"));

    Layout("sizeoff " + Quote(fx + "extras.zip") + " " + Quote(path));
    {
        TZipArchiver zip;
        zip.SetFileName(path);
        zip.OpenWithMode(fmOpenReadWriteDenyWrite);
        ASSERT_EQ(zip.DirManager()->Directory.Count(), 2);
        EXPECT_EQ(zip.DirManager()->Directory.ItemPtr(0).Comment, "entry comment");
    }
    Update(path, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
    Validate(path);
    ExpectEveryEntryKept(PyEntries(fx + "extras.zip"), PyEntries(path), 1);
    Must("python3 -c " + Quote("import zipfile,sys\nassert zipfile.ZipFile(sys.argv[1]).getinfo('x.txt').comment == b'entry comment'") + " " +
         Quote(path));
}

// Stored data holding a data descriptor and a local header of their own: two readings of the
// local headers fit, so the archive is refused and stays as it was.
TEST(ZipUpdate, TwoReadingsOfTheLocalHeadersAreRefused) {
    TestTempDir tmp;
    const std::string path = tmp.str() + "/trap.zip";
    Layout("trap " + Quote(path));
    const auto [code, text] = RefusedUpdate(path, [](TZipArchiver& zip) { zip.AddTextEntry("added.txt", "added", 32, 0); });
    EXPECT_EQ(code, 57);
}

// An entry whose central record does not lead to its local record: the update is refused with
// a text that says so, and the file stays as it was.
TEST(ZipUpdate, AnEntryThatDoesNotCheckRefusesTheUpdateWithWhatIsWrong) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    WriteFile(tmp / "src/a.txt", "first\n");
    WriteFile(tmp / "src/b.txt", MixedText(3000, 5));
    WriteFile(tmp / "src/c.txt", "third\n");
    Must("cd " + Quote((tmp / "src").string()) + " && zip -q " + Quote(out + "iz.zip") + " a.txt b.txt c.txt");
    const std::string good = ReadFile(out + "iz.zip");
    // The offset field of b.txt's central record (the second one).
    const std::size_t second = good.find(std::string("PK\x01\x02", 4), good.find(std::string("PK\x01\x02", 4)) + 1);
    auto withOffset = [&](std::uint32_t v) {
        std::string s = good;
        for (int k = 0; k < 4; ++k) s[second + 42 + k] = static_cast<char>(v >> (8 * k));
        return s;
    };
    const struct {
        const char* what;
        std::string archive;
        std::string expected;
    } rows[] = {
        {"offset beyond the end of the file", withOffset(0x7FFFFFF0u), "entry \"b.txt\": no local header at offset"},
        {"offset one byte off", withOffset(static_cast<std::uint32_t>(good.find("b.txt") - 30 + 1)), "entry \"b.txt\": no local header at offset"},
        {"offset of another entry", withOffset(0), "entry \"b.txt\": the local header at offset 0 holds another name"},
    };
    for (const auto& row : rows) {
        for (const char* change : {"a.txt", "c.txt", "new.txt"}) {
            SCOPED_TRACE(std::string(row.what) + ", " + change);
            const std::string path = out + "work.zip";
            WriteFile(path, row.archive);
            const auto [code, text] = RefusedUpdate(path, [&](TZipArchiver& zip) { zip.AddTextEntry(change, "new", 32, 0); });
            EXPECT_EQ(code, 71);
            EXPECT_NE(text.find(row.expected), std::string::npos) << text;
            EXPECT_EQ(text.find("Index out of bounds"), std::string::npos) << text;
        }
    }
}

// The update over the archives of other writers, as they are, behind 1,000 bytes that their
// offsets do not count, with their central directory rotated, and both: the entry that lies in
// the middle of the file is replaced and one is added; every other entry keeps its bytes.
TEST(ZipUpdate, EveryWritersArchiveWithAPrefixOrARotatedDirectory) {
    TestTempDir tmp;
    const std::string out = tmp.str() + "/";
    const std::string fx = out + "fx/";
    std::filesystem::create_directories(fx);
    Must("python3 " + Quote(SourceDir() + "/tests/zip/makefixtures.py") + " " + Quote(fx));
    WriteFile(tmp / "src/d/a.txt", "text of the tree\n");
    WriteFile(tmp / "src/d/empty.txt", "");
    WriteFile(tmp / "src/d/sub/big.txt", MixedText(200000, 6));
    WriteFile(tmp / "src/d/noise.bin", NoiseBytes(50000, 7));
    const std::string src = Quote((tmp / "src").string());
    Must("cd " + src + " && zip -q -r " + Quote(out + "iz.zip") + " d");
    Must("cd " + src + " && zip -q -r -fz " + Quote(out + "izfz.zip") + " d");
    Must("cd " + src + " && zip -q -r - d > " + Quote(out + "izstream.zip"));
    Must("cd " + src + " && 7z a -tzip " + Quote(out + "7z.zip") + " d");
    Must("cd " + src + " && bsdtar -cf " + Quote(out + "bsdtar.zip") + " --format zip d");
    Must("cd " + src + " && jar cf " + Quote(out + "jar.jar") + " d");
    {
        TZipArchiver zip;
        zip.SetFileName(out + "engine.zip");
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("one.txt", "first", 32, 0);
        zip.AddTextEntry("two.txt", MixedText(30000, 8), 32, 0);
        zip.AddTextEntry("three.txt", "third", 32, 0);
        zip.Close();
    }
    const std::string archives[] = {out + "iz.zip",     out + "izfz.zip",  out + "izstream.zip", out + "7z.zip",
                                    out + "bsdtar.zip", out + "jar.jar",   fx + "utf8.zip",       fx + "zip64.zip",
                                    fx + "stream.zip",  fx + "longs.zip",  out + "engine.zip"};
    for (const auto& archive : archives) {
        const auto before = PyEntries(archive);
        const std::string variants = out + "variant";
        Layout("variants " + Quote(archive) + " " + Quote(variants));
        for (const std::string kind : {"", "-rotated", "-prefix", "-rotated-prefix"}) {
            SCOPED_TRACE(archive + kind);
            const std::string path = out + "work.zip";
            WriteFile(path, ReadFile(kind.empty() ? archive : variants + kind + ".zip"));
            const std::string head = ReadFile(path).substr(0, 1000);
            std::string replaced, raw;
            Update(path, [&](TZipArchiver& zip) {
                // The entry in the middle of the file whose name is not a folder's.
                const TZADirArray& dir = zip.DirManager()->Directory;
                std::vector<std::pair<std::int64_t, std::int32_t>> byOffset;
                for (std::int32_t i = 0; i < dir.Count(); ++i)
                    if (!dir.ItemPtr(i).StoredName.ends_with('/')) byOffset.emplace_back(dir.ItemPtr(i).LocalHeaderOffsetValue(), i);
                std::sort(byOffset.begin(), byOffset.end());
                const TDirItem& it = dir.ItemPtr(byOffset[byOffset.size() / 2].second);
                replaced = it.StoredName;
                raw = it.RawNameBytes();
                zip.AddTextEntry(replaced, "replaced text", 32, 0);
                zip.AddTextEntry("added.txt", "added", 32, 0);
            });
            // unzip -t and 7z t; Python reads every entry, checking its CRC.
            Must("unzip -tqq " + Quote(path));
            const std::string seven = Must("7z t " + Quote(path));
            EXPECT_NE(seven.find("Everything is Ok"), std::string::npos) << seven;
            if (kind.find("prefix") != std::string::npos) EXPECT_EQ(ReadFile(path).substr(0, 1000), head);
            ExpectEveryEntryKept(before, PyEntries(path), 2, {Hex(raw)});
            EXPECT_EQ(Must("unzip -p " + Quote(path) + " " + Quote(replaced)), "replaced text");
        }
    }
}

}  // namespace
