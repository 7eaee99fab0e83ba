// The archive reader on archives written at test time by Info-ZIP zip, Python's zipfile, 7z and
// the engine itself; damaged archives, self-extractor stubs and the rebuild from local headers.
// Python's zipfile is the independent listing every result is compared with.
#include "ZAReader.h"
#include "ZASpan.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <map>

using namespace za;
using namespace ziptest;

namespace {

// A component and a directory manager over an archive file, read as the open path reads it.
struct Reader {
    TZipArchiver zip;
    std::unique_ptr<TZAFileStream> stream;
    std::unique_ptr<TZADirManager> m;
    explicit Reader(const std::string& path, bool tolerant = true, bool oem = true) {
        zip.TolerantOpen = tolerant;
        zip.Options.OEMFileNames = oem;
        stream = std::make_unique<TZAFileStream>(path, fmOpenRead);
        m = std::make_unique<TZADirManager>(stream.get(), &zip, false);
        ReadCentralDirectory(*m);
    }
    TZADirArray& Dir() { return m->Directory; }
};

std::string Listing(const TZADirArray& d) {
    std::string s;
    for (std::int32_t i = 0; i < d.Count(); ++i) {
        const TDirItem& it = d.ItemPtr(i);
        char line[128];
        std::snprintf(line, sizeof line, "|%lld|%lld|%08X|%lld|%d\n", static_cast<long long>(it.UncompressedSizeValue()),
                      static_cast<long long>(it.CompressedSizeValue()), it.Crc32,
                      static_cast<long long>(it.LocalHeaderOffsetValue()), it.Flags);
        s += it.StoredName + line;
    }
    return s;
}

// Python's listings of several archives in one run, by archive path.
std::map<std::string, std::string> PyListings(const std::vector<std::string>& archives, const std::string& encoding = {}) {
    std::string cmd = "python3 " + Quote(SourceDir() + "/tests/zip/ziplist.py");
    if (!encoding.empty()) cmd += " --encoding " + encoding;
    for (const auto& a : archives) cmd += " " + Quote(a);
    auto r = Shell(cmd);
    EXPECT_EQ(r.Status, 0) << r.Output;
    std::map<std::string, std::string> out;
    std::string* cur = nullptr;
    std::istringstream in(r.Output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("== ", 0) == 0) cur = &out[line.substr(3)];
        else if (cur) *cur += line + "\n";
    }
    return out;
}

std::string PyListing(const std::string& archive, const std::string& encoding = {}) {
    return PyListings({archive}, encoding)[archive];
}

std::string Fixtures(const TestTempDir& tmp, const std::string& extra = {}) {
    const std::string dir = (tmp / "fx").string();
    std::filesystem::create_directories(dir);
    auto r = Shell("python3 " + Quote(SourceDir() + "/tests/zip/makefixtures.py") + " " + Quote(dir) + " " + extra);
    EXPECT_EQ(r.Status, 0) << r.Output;
    return dir + "/";
}

void Patch(const std::string& path, std::int64_t at, const std::string& bytes) {
    std::string s = ReadFile(path);
    s.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
    WriteFile(path, s);
}

void Cut(const std::string& path, std::size_t bytes) {
    std::string s = ReadFile(path);
    WriteFile(path, s.substr(0, s.size() - bytes));
}

std::string U16(std::uint16_t v) { return std::string {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v)) + U16(static_cast<std::uint16_t>(v >> 16)); }

std::int64_t EndRecordAt(const std::string& path) {
    const std::string s = ReadFile(path);
    return static_cast<std::int64_t>(s.rfind(std::string("PK\x05\x06", 4)));
}

int NativeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EZAException& e) {
        return e.NativeError;
    } catch (const EZAStreamError&) {
        return -2;
    }
    return -1;
}

// A source tree for Info-ZIP and 7z: a folder, an empty file, text, a compressible file.
void MakeTree(const std::filesystem::path& root) {
    WriteFile(root / "d/empty.txt", "");
    WriteFile(root / "d/text.txt", "text of the tree\n");
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
    WriteFile(root / "d/sub/big.txt", big);
}

// Archives of other tools: every entry's name, sizes, CRC, offset and flags as Python lists them.
TEST(ZipReader, ArchivesOfOtherToolsReadAsPythonListsThem) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    MakeTree(tmp / "src");
    const std::string src = Quote((tmp / "src").string());
    const std::string out = tmp.str() + "/";
    ASSERT_EQ(Shell("cd " + src + " && zip -q -r " + Quote(out + "iz.zip") + " d").Status, 0);
    ASSERT_EQ(Shell("cd " + src + " && zip -q -r -fz " + Quote(out + "izfz.zip") + " d").Status, 0);
    ASSERT_EQ(Shell("cd " + src + " && 7z a -tzip -mcu=on " + Quote(out + "7z.zip") + " d").Status, 0);
    const struct { std::string path; bool zip64; } cases[] = {
        {out + "iz.zip", false}, {out + "izfz.zip", true}, {out + "7z.zip", false}, {fx + "plain.zip", false},
        {fx + "utf8.zip", false}, {fx + "zip64.zip", true}, {fx + "stream.zip", false}, {fx + "extras.zip", false},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    auto py = PyListings(paths);
    for (const auto& c : cases) {
        Reader r(c.path, false);
        EXPECT_EQ(Listing(r.Dir()), py[c.path]) << c.path;
        EXPECT_EQ(r.m->StubSize, 0) << c.path;
        EXPECT_EQ(r.m->HasZip64, c.zip64) << c.path;
        EXPECT_TRUE(r.Dir().IndexConsistent());
    }
    Reader plain(fx + "plain.zip");
    EXPECT_EQ(plain.m->ArchiveComment, "archive comment");
    Reader extras(fx + "extras.zip");
    ASSERT_EQ(extras.Dir().Count(), 2);
    EXPECT_EQ(extras.Dir().ItemPtr(0).Comment, "entry comment");
    ASSERT_EQ(extras.Dir().ItemPtr(0).Extras.size(), 1u);
    EXPECT_EQ(extras.Dir().ItemPtr(0).Extras[0].Id, 0x1234);
    Reader utf8(fx + "utf8.zip");
    EXPECT_EQ(utf8.Dir().ItemPtr(0).StoredName, "árvíztűrő tükörfúrógép.txt");
    EXPECT_EQ(utf8.Dir().ItemPtr(1).StoredName, "漢字/名前.txt");
}

TEST(ZipReader, SeventyThousandEntriesComeFromTheZip64Count) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp, "--many");
    Reader r(fx + "many.zip", false);
    ASSERT_EQ(r.Dir().Count(), 70000);
    EXPECT_TRUE(r.m->HasZip64);
    EXPECT_EQ(r.m->EndRecord.TotalEntries, 0xFFFF);
    EXPECT_EQ(r.Dir().ItemPtr(69999).StoredName, "e69999");
    std::int32_t index = -1;
    EXPECT_TRUE(r.Dir().FindByName("E12345", index));
    EXPECT_EQ(index, 12345);
}

TEST(ZipReader, AesEntryOf7z) {
    TestTempDir tmp;
    MakeTree(tmp / "src");
    const std::string archive = tmp.str() + "/aes.zip";
    ASSERT_EQ(Shell("cd " + Quote((tmp / "src").string()) + " && 7z a -tzip -pX -mem=AES256 " + Quote(archive) + " d/sub/big.txt").Status, 0);
    Reader r(archive, false);
    ASSERT_EQ(r.Dir().Count(), 1);
    const TDirItem& it = r.Dir().ItemPtr(0);
    EXPECT_EQ(it.EncryptionMethod, caAES_256);
    EXPECT_EQ(it.Method, 99);
    EXPECT_EQ(it.ActualMethod, 8);
}

// Archives of the engine read back: the items the writer knows, and names in the OEM page, in a
// Unicode name field and in UTF-8 read back as they were given.
TEST(ZipReader, ArchivesOfTheEngineReadBackAsWritten) {
    TestTempDir tmp;
    MakeTree(tmp / "src");
    WriteFile(tmp / "src/d/árvíztűrő.txt", "OEM name\n");
    WriteFile(tmp / "src/d/漢字.txt", "UTF-8 name\n");
    for (TZip64Mode mode : {zmAuto, zmAlways}) {
        const std::string archive = tmp.str() + "/engine" + std::to_string(mode) + ".zip";
        std::string expected;
        {
            TZipArchiver zip;
            zip.SetZip64Mode(mode);
            zip.UnicodeFilenames = true;
            zip.SetFileName(archive);
            zip.SetBaseDir((tmp / "src").string());
            zip.OpenWithMode(fmCreate);
            zip.AddMatchingFiles("*", 10431);
            zip.AddTextEntry("text entry.txt", "generated", 32, 0);
            expected = Listing(zip.DirManager()->Directory);
            zip.Close();
        }
        Reader r(archive, false);
        EXPECT_EQ(Listing(r.Dir()), expected);
        EXPECT_EQ(Listing(r.Dir()), PyListing(archive, "cp852"));
        std::int32_t i;
        ASSERT_TRUE(r.Dir().FindByName("d/árvíztűrő.txt", i));
        EXPECT_EQ(r.Dir().ItemPtr(i).Flags & 0x800, 0);  // stored in the OEM page
        ASSERT_TRUE(r.Dir().FindByName("d/漢字.txt", i));
        ASSERT_TRUE(r.Dir().FindByName("d/", i));
        EXPECT_TRUE(r.Dir().ItemPtr(i).IsFolder());
        EXPECT_EQ(r.m->HasZip64, false);
    }
    // The Unicode name field wins over the name bytes.
    const std::string archive = tmp.str() + "/engine" + std::to_string(zmAuto) + ".zip";
    const std::string s = ReadFile(archive);
    const std::size_t central = s.find(std::string("PK\x01\x02", 4));
    const std::size_t at = s.find("text entry.txt", central);
    ASSERT_NE(at, std::string::npos);
    Patch(archive, static_cast<std::int64_t>(at), "XXXX");
    Reader r(archive, false);
    std::int32_t i;
    EXPECT_TRUE(r.Dir().FindByName("text entry.txt", i));
}

// A stub in front: offsets that do not count it are shifted for every entry, folders included,
// exactly as Python computes them; counted offsets stay.
TEST(ZipReader, SelfExtractorStubs) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    MakeTree(tmp / "src");
    const std::string out = tmp.str() + "/";
    ASSERT_EQ(Shell("cd " + Quote((tmp / "src").string()) + " && zip -q -r " + Quote(out + "a.zip") + " d").Status, 0);
    std::string stub = NoiseBytes(40000, 9);
    stub.replace(1000, 4, std::string("PK\x03\x04", 4));  // a fake local header inside the stub
    WriteFile(out + "sfx.zip", stub + ReadFile(out + "a.zip"));
    WriteFile(out + "counted.zip", stub + ReadFile(out + "a.zip"));
    ASSERT_EQ(Shell("zip -q -A " + Quote(out + "counted.zip")).Status, 0);
    WriteFile(out + "sfx64.zip", stub + ReadFile(fx + "zip64.zip"));
    WriteFile(out + "sfxempty.zip", stub + ReadFile(fx + "empty.zip"));

    const struct { std::string name; std::int64_t stubSize; } cases[] = {
        {"sfx.zip", 40000}, {"counted.zip", 40000}, {"sfx64.zip", 40000},
    };
    auto py = PyListings({out + "sfx.zip", out + "counted.zip", out + "sfx64.zip"});
    for (const auto& c : cases) {
        Reader r(out + c.name, false);
        EXPECT_EQ(r.m->StubSize, c.stubSize) << c.name;
        EXPECT_EQ(Listing(r.Dir()), py[out + c.name]) << c.name;
        // New entries go where the central directory starts.
        const std::string s = ReadFile(out + c.name);
        EXPECT_EQ(r.m->DirectoryOffset(), static_cast<std::int64_t>(s.find(std::string("PK\x01\x02", 4)))) << c.name;
    }
    Reader empty(out + "sfxempty.zip", false);
    EXPECT_EQ(empty.Dir().Count(), 0);
    EXPECT_EQ(empty.m->StubSize, 40000);
}

// The rebuild from local headers, against Python's listing of the intact archive.
TEST(ZipReader, RebuildFromLocalHeaders) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    const std::string out = tmp.str() + "/";
    MakeTree(tmp / "src");
    ASSERT_EQ(Shell("cd " + Quote((tmp / "src").string()) + " && zip -q -r -fz " + Quote(out + "izfz.zip") + " d").Status, 0);
    {
        TZipArchiver zip;
        zip.SetZip64Mode(zmAlways);
        zip.SetFileName(out + "always.zip");
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("one.txt", "first", 32, 0);
        zip.AddTextEntry("two.txt", NoiseBytes(70000, 3), 32, 0);
        zip.Close();
    }
    // End records cut: the last 22 bytes, or everything from the Zip64 end record on.
    const struct { std::string path; std::size_t cut; bool zip64; } cases[] = {
        {fx + "plain.zip", 22 + 15, false}, {fx + "stream.zip", 22, false}, {fx + "zip64.zip", 22, true},
        {out + "izfz.zip", 22, true}, {out + "always.zip", 22, true},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(c.path);
    auto py = PyListings(paths);
    for (const auto& c : cases) {
        const std::string& intact = py[c.path];
        const std::int64_t z64 = static_cast<std::int64_t>(ReadFile(c.path).rfind(std::string("PK\x06\x06", 4)));
        std::string s = ReadFile(c.path);
        WriteFile(c.path, c.zip64 ? s.substr(0, static_cast<std::size_t>(z64)) : s.substr(0, s.size() - c.cut));
        Reader r(c.path, false);
        EXPECT_EQ(Listing(r.Dir()), intact) << c.path;
        EXPECT_TRUE(r.Dir().IndexConsistent());
        // Appending starts after the last entry's bytes.
        const std::string names = ReadFile(c.path);
        EXPECT_EQ(r.m->DirectoryOffset(), static_cast<std::int64_t>(names.find(std::string("PK\x01\x02", 4)))) << c.path;
    }
    Reader plain(fx + "plain.zip");
    std::int32_t i;
    ASSERT_TRUE(plain.Dir().FindByName("dir/empty.txt", i));
    EXPECT_EQ(plain.Dir().ItemPtr(i).ExternalAttributes, 0x20u);  // an empty file stays a file
    ASSERT_TRUE(plain.Dir().FindByName("dir/text.txt", i));
    EXPECT_EQ(plain.Dir().ItemPtr(i).ExternalAttributes, 0x20u);
}

TEST(ZipReader, RebuildEdgeCases) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    const std::string out = tmp.str() + "/";
    // The entries are walked by their sizes: a stored archive inside an archive is one entry, its
    // own entries are none of the outer archive's.
    ASSERT_EQ(Shell("cd " + Quote(fx) + " && zip -q -0 " + Quote(out + "outer.zip") + " utf8.zip").Status, 0);
    Cut(out + "outer.zip", 22);
    Reader nested(out + "outer.zip");
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < nested.Dir().Count(); ++i) names.push_back(nested.Dir().ItemPtr(i).StoredName);
    EXPECT_EQ(names, (std::vector<std::string> {"utf8.zip"}));

    // A local extra area of 300 bytes and a name of 300 bytes are both taken.
    Cut(fx + "longs.zip", 22);
    Reader longs(fx + "longs.zip");
    ASSERT_EQ(longs.Dir().Count(), 2);
    EXPECT_EQ(longs.Dir().ItemPtr(0).StoredName, "big-extra.txt");
    EXPECT_EQ(longs.Dir().ItemPtr(1).StoredName, std::string(296, 'n') + ".txt");

    // The end record counts 0xFFFF entries without Zip64 records: rebuilt.
    const std::int64_t end = EndRecordAt(fx + "utf8.zip");
    Patch(fx + "utf8.zip", end + 8, U16(0xFFFF) + U16(0xFFFF));
    Reader rebuilt(fx + "utf8.zip", false);
    EXPECT_EQ(rebuilt.Dir().Count(), 2);

    // No local header at all.
    WriteFile(out + "noise.bin", NoiseBytes(5000, 5));
    EXPECT_EQ(NativeErrorOf([&] { Reader r(out + "noise.bin"); }), 35);
}

// Damaged directories: tolerant opens rebuild, strict opens fail with the reader's codes.
TEST(ZipReader, DamagedDirectories) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    // One more entry counted than there are: the directory's size decides, strict or not.
    const std::int64_t end = EndRecordAt(fx + "stream.zip");
    Patch(fx + "stream.zip", end + 8, U16(3) + U16(3));
    Reader strict(fx + "stream.zip", false);
    EXPECT_EQ(strict.Dir().Count(), 2);
    Reader tolerant(fx + "stream.zip", true);
    EXPECT_EQ(tolerant.Dir().Count(), 2);

    // A compressed size beyond the file: code 57 when strict; read as it is when tolerant.
    const std::string utf8 = ReadFile(fx + "utf8.zip");
    Patch(fx + "utf8.zip", static_cast<std::int64_t>(utf8.find(std::string("PK\x01\x02", 4))) + 20, U32(0x7FFFFFF0));
    EXPECT_EQ(NativeErrorOf([&] { Reader r(fx + "utf8.zip", false); }), 57);
    Reader lenient(fx + "utf8.zip", true);
    EXPECT_EQ(lenient.Dir().ItemPtr(0).CompressedSize, 0x7FFFFFF0u);

    // A Zip64 locator whose end record is gone: code 40, tolerant or not.
    const std::string z = ReadFile(fx + "zip64.zip");
    Patch(fx + "zip64.zip", static_cast<std::int64_t>(z.rfind(std::string("PK\x06\x06", 4))), "XXXX");
    EXPECT_EQ(NativeErrorOf([&] { Reader r(fx + "zip64.zip", true); }), 40);
    EXPECT_EQ(NativeErrorOf([&] { Reader r(fx + "zip64.zip", false); }), 40);

    // The last extra field declares more than the area holds: cut to what is there, and the
    // comment after it is still read from the right place.
    const std::string e = ReadFile(fx + "extras.zip");
    const std::string field("\x34\x12\x04\x00" "abcd", 8);
    const std::size_t central = e.find(field, e.find(field) + 1);
    Patch(fx + "extras.zip", static_cast<std::int64_t>(central) + 2, U16(14));
    Reader extras(fx + "extras.zip", false);
    ASSERT_EQ(extras.Dir().ItemPtr(0).Extras.size(), 1u);
    EXPECT_EQ(extras.Dir().ItemPtr(0).Extras[0].Size, 4);
    EXPECT_EQ(extras.Dir().ItemPtr(0).Comment, "entry comment");
}

// Crafted directories from the hardening list: huge counts, offsets before the stream, Zip64
// values beyond the signed range, a Unicode name count beyond its field, a bad signature.
TEST(ZipReader, CraftedDirectoriesAreRefusedOrRebuilt) {
    TestTempDir tmp;
    const std::string fx = Fixtures(tmp);
    const std::string base = ReadFile(fx + "zip64.zip");
    const auto locator = static_cast<std::int64_t>(base.rfind(std::string("PK\x06\x07", 4)));
    const auto z64 = static_cast<std::int64_t>(base.rfind(std::string("PK\x06\x06", 4)));
    const auto central = static_cast<std::int64_t>(base.find(std::string("PK\x01\x02", 4)));
    const struct { const char* what; std::int64_t at; std::string bytes; int strict; } cases[] = {
        {"total entries 2^62", z64 + 32, U32(0) + U32(0x40000000), 0},  // read by the directory's size
        // A directory size that cannot be right: the directory is read at its recorded offset.
        {"directory size beyond the start", z64 + 40, U32(0xFFFFFF00) + U32(0), 0},
        {"directory size 2^63", z64 + 40, U32(0) + U32(0x80000000), 0},
        {"locator offset beyond the file", locator + 8, U32(0xFFFFFFF0) + U32(0xFFFF), 0},
        {"central signature", central, "PK\x01\x03", 57},
    };
    for (const auto& c : cases) {
        const std::string path = tmp.str() + "/crafted.zip";
        WriteFile(path, base);
        Patch(path, c.at, c.bytes);
        EXPECT_EQ(NativeErrorOf([&] { Reader r(path, false); }), c.strict ? c.strict : -1) << c.what;
        Reader r(path, true);
        EXPECT_EQ(r.Dir().Count(), 3) << c.what;  // rebuilt (or read) all the same
    }
    // A Unicode name field whose count runs past the field is ignored: the name bytes stay.
    {
        const std::string path = tmp.str() + "/nu.zip";
        {
            TZipArchiver zip;
            zip.UnicodeFilenames = true;
            zip.SetFileName(path);
            zip.OpenWithMode(fmCreate);
            zip.AddTextEntry("name.txt", "x", 32, 0);
            zip.Close();
        }
        const std::string s = ReadFile(path);
        const std::size_t field = s.find("NUCX", s.find(std::string("PK\x01\x02", 4)));
        ASSERT_NE(field, std::string::npos);
        Patch(path, static_cast<std::int64_t>(field) + 4, U32(0x7FFFFFFF));
        Reader r(path, false);
        ASSERT_EQ(r.Dir().Count(), 1);
        EXPECT_EQ(r.Dir().ItemPtr(0).StoredName, "name.txt");
    }
    // A Zip64 extra value of 2^63 or more.
    {
        const std::string path = tmp.str() + "/big64.zip";
        WriteFile(path, base);
        const std::string extraStart("\x01\x00", 2);
        const std::size_t field = base.find(extraStart, static_cast<std::size_t>(central) + 46);
        Patch(path, static_cast<std::int64_t>(field) + 4, U32(0) + U32(0x80000000));
        EXPECT_EQ(NativeErrorOf([&] { Reader r(path, false); }), 57);
    }
}

// A split set of Info-ZIP with a central directory that runs over several volumes: every entry of the source tree, each pointing at its
// own local header in its own volume.
TEST(ZipReader, SplitSetOfInfoZip) {
    TestTempDir tmp;
    const std::filesystem::path src = tmp / "src";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 1500; ++i) {
        const std::string name = "d/a rather long file name for a large central directory " + std::to_string(i) + ".txt";
        files[name] = i % 100 == 0 ? NoiseBytes(20000, static_cast<std::uint32_t>(i)) : "entry " + std::to_string(i);
        WriteFile(src / name, files[name]);
    }
    const std::string archive = tmp.str() + "/split.zip";
    ASSERT_EQ(Shell("cd " + Quote(src.string()) + " && zip -q -r -s 64k " + Quote(archive) + " d").Status, 0);
    EXPECT_EQ(SevenZipFaults(archive), "");
    int volumes = 0;
    for (int v = 1;; ++v) {
        char ext[8];
        std::snprintf(ext, sizeof ext, ".z%02d", v);
        const std::string lower = tmp.str() + "/split" + ext;
        if (!std::filesystem::exists(lower)) break;
        ++volumes;
    }
    ASSERT_GE(volumes, 3);

    TZipArchiver zip;
    zip.SetSpanningMode(smSplitting);
    TZAFileStream last(archive, fmOpenRead);
    TZADirManager m(&last, &zip, false);
    TZAReaderOptions options = ReaderOptionsOf(m);
    options.TolerantOpen = false;
    std::vector<std::int32_t> opened;
    options.OpenVolume = [&](std::int32_t v, std::int32_t lastNumber) -> std::unique_ptr<TZAStream> {
        EXPECT_EQ(lastNumber, volumes);
        opened.push_back(v);
        return std::make_unique<TZAFileStream>(MakeVolumeName(archive, v, smSplitting, false, false, false), fmOpenRead);
    };
    ReadCentralDirectory(m, options);
    ASSERT_EQ(m.Directory.Count(), 1501);  // the folder and the files
    EXPECT_GE(opened.size(), 2u);            // the directory starts in an earlier volume
    EXPECT_EQ(m.EndRecord.DiskNumber, volumes);
    for (std::int32_t i = 0; i < m.Directory.Count(); ++i) {
        const TDirItem& it = m.Directory.ItemPtr(i);
        if (it.StoredName == "d/") continue;
        ASSERT_EQ(files.count(it.StoredName), 1u) << it.StoredName;
        EXPECT_EQ(it.UncompressedSizeValue(), static_cast<std::int64_t>(files[it.StoredName].size()));
        EXPECT_EQ(it.Crc32, ZACrc32(0xFFFFFFFFu, files[it.StoredName].data(), static_cast<std::int64_t>(files[it.StoredName].size())) ^ 0xFFFFFFFFu);
        const std::string volume = ReadFile(it.DiskNumberStart == volumes ? archive : MakeVolumeName(archive, it.DiskNumberStart, smSplitting, false, false, false));
        const auto at = static_cast<std::size_t>(it.LocalHeaderOffsetValue());
        ASSERT_LE(at + 30 + it.StoredName.size(), volume.size()) << it.StoredName;
        EXPECT_EQ(volume.substr(at, 4), std::string("PK\x03\x04", 4));
        EXPECT_EQ(volume.substr(at + 30, it.StoredName.size()), it.StoredName);
    }
    // Without a way to the other volumes the directory cannot be read.
    TZADirManager again(&last, &zip, false);
    options.OpenVolume = nullptr;
    EXPECT_EQ(NativeErrorOf([&] { ReadCentralDirectory(again, options); }), 44);
    // A volume that cannot be had sends a tolerant read to the rebuild from local headers, which
    // cannot read a multi-volume set (code 44); a cancelled volume request ends the read with the
    // cancel itself, asking for nothing more.
    options.TolerantOpen = true;
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "not to be had");
        TZADirManager tolerant(&last, &zip, false);
        int asked = 0;
        options.OpenVolume = [&](std::int32_t, std::int32_t) -> std::unique_ptr<TZAStream> {
            ++asked;
            if (cancel) throw EZAException::CreateCode(45);
            return nullptr;
        };
        EXPECT_EQ(NativeErrorOf([&] { ReadCentralDirectory(tolerant, options); }), cancel ? 45 : 44);
        EXPECT_EQ(tolerant.Directory.Count(), 0);
        EXPECT_EQ(asked, 1);
    }
}

// The buffered scan finds every signature a naive search finds, also across window boundaries
// and in signature-dense data, and reads bytes across windows.
TEST(ZipReader, ScanWindowAgreesWithANaiveSearch) {
    std::string data = NoiseBytes(5000, 3);
    const std::string sig("PK\x03\x04", 4);
    for (std::size_t at : {0u, 61u, 62u, 63u, 64u, 125u, 126u, 127u, 1000u, 4996u}) data.replace(at, 4, sig);
    data += std::string(40, 'P') + sig + "PPK" + sig + sig;  // dense and overlapping near the end
    for (std::int64_t window : {64, 100, 4096}) {
        TZAMemoryStream stream(data);
        TZAReadWindow r(stream, window);
        std::vector<std::int64_t> found, naive;
        for (std::int64_t p = r.FindSignature(0, 0x04034B50u); p >= 0; p = r.FindSignature(p + 1, 0x04034B50u)) found.push_back(p);
        for (std::size_t p = data.find(sig); p != std::string::npos; p = data.find(sig, p + 1)) naive.push_back(static_cast<std::int64_t>(p));
        EXPECT_EQ(found, naive) << window;
        std::string bytes(300, '\0');
        r.ReadAt(50, bytes.data(), 300);
        EXPECT_EQ(bytes, data.substr(50, 300));
        EXPECT_THROW(r.ReadAt(static_cast<std::int64_t>(data.size()) - 2, bytes.data(), 3), EZAException);
        EXPECT_THROW(r.ReadAt(-1, bytes.data(), 1), EZAException);
    }
}

}  // namespace
