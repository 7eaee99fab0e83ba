// Split and spanned archives written by the component: volume names, sizes and events, the set
// read back by the engine and by 7z, and the transaction rules of multi-volume archives.
#include "ZASpan.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

using namespace za;
using namespace ziptest;

namespace {

int NativeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EZAException& e) {
        return e.NativeError;
    }
    return -1;
}

struct SplitSet {
    std::vector<std::string> volumes;  // in order, the last one the archive itself
    std::vector<std::int32_t> events;  // the volume numbers the blank-volume event got
};

void MakeSource(const std::filesystem::path& dir) {
    WriteFile(dir / "d/noise.bin", NoiseBytes(300000, 7));
    WriteFile(dir / "d/text.txt", "split text\n");
    WriteFile(dir / "d/empty.txt", "");
    std::filesystem::create_directories(dir / "d/folder");
}

SplitSet WriteSplit(const std::string& archive, const std::filesystem::path& source, bool advanced) {
    SplitSet set;
    TZipArchiver zip;
    zip.SetFileName(archive);
    zip.SetBaseDir(source.string());
    zip.SetSpanningMode(smSplitting);
    zip.SpanningOptions.AdvancedNaming = advanced;
    zip.SpanningOptions.VolumeSize = vsCustom;
    zip.SpanningOptions.SetCustomVolumeSize(65536);
    zip.OnRequestBlankVolume = [&](TZABaseArchiver&, std::int32_t number, std::string& name, bool&) {
        set.events.push_back(number);
        set.volumes.push_back(name);
    };
    zip.OpenWithMode(fmCreate);
    zip.AddMatchingFiles("*", 10431);
    zip.Close();
    set.volumes.back() = archive;  // the last volume was renamed to the archive's name
    return set;
}

TEST(ZipSplit, SplitSetIsReadBySevenZipAndByTheEngine) {
    TestTempDir tmp;
    MakeSource(tmp / "src");
    const std::string archive = tmp.str() + "/x.zip";
    const SplitSet set = WriteSplit(archive, tmp / "src", false);
    ASSERT_GE(set.volumes.size(), 5u);
    for (std::size_t i = 0; i < set.volumes.size(); ++i) {
        EXPECT_EQ(set.events[i], static_cast<std::int32_t>(i + 1));  // 1-based, as the event tells them
        if (i + 1 < set.volumes.size()) {
            char ext[8];
            std::snprintf(ext, sizeof ext, ".z%02d", static_cast<int>(i + 1));
            EXPECT_EQ(set.volumes[i], tmp.str() + "/x" + ext);
        }
        EXPECT_LE(std::filesystem::file_size(set.volumes[i]), 65536u) << set.volumes[i];
        EXPECT_TRUE(std::filesystem::exists(set.volumes[i]));
    }
    EXPECT_EQ(SevenZipFaults(archive), "");
    auto x = Shell("7z x -o" + Quote(tmp.str() + "/out") + " " + Quote(archive));
    ASSERT_EQ(x.Status, 0) << x.Output;
    EXPECT_EQ(ReadFile(tmp / "out/d/noise.bin"), ReadFile(tmp / "src/d/noise.bin"));
    EXPECT_EQ(ReadFile(tmp / "out/d/text.txt"), "split text\n");
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "out/d/folder"));

    // The engine opens the set from its last volume and reads the directory over the volumes.
    TZipArchiver zip;
    zip.SetFileName(archive);
    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
    EXPECT_EQ(zip.SpanningMode(), smSplitting);
    std::vector<std::string> names;
    for (std::int32_t i = 0; i < zip.DirManager()->Directory.Count(); ++i) names.push_back(zip.DirManager()->Directory.ItemPtr(i).StoredName);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"d/", "d/empty.txt", "d/folder/", "d/noise.bin", "d/text.txt"}));
    // An add outside a transaction to a multi-volume archive with entries is refused.
    EXPECT_EQ(NativeErrorOf([&] { zip.AddTextEntry("more.txt", "more", 32, 0); }), 52);
    zip.Close();
}

TEST(ZipSplit, AdvancedNamingAndTheTransactionRule) {
    TestTempDir tmp;
    MakeSource(tmp / "src");
    const std::string archive = tmp.str() + "/x.zip";
    const SplitSet set = WriteSplit(archive, tmp / "src", true);
    ASSERT_GE(set.volumes.size(), 2u);
    EXPECT_EQ(set.volumes[0], tmp.str() + "/x_001.zip");
    EXPECT_EQ(set.volumes[1], tmp.str() + "/x_002.zip");
    EXPECT_EQ(SevenZipSetFaults(set.volumes, tmp / "7z"), "");
    TZipArchiver reopened;
    reopened.SetFileName(archive);
    reopened.OpenWithMode(fmOpenReadWriteDenyWrite);
    EXPECT_EQ(reopened.SpanningMode(), smSplitting);
    EXPECT_TRUE(reopened.SpanningOptions.AdvancedNaming);
    EXPECT_EQ(reopened.DirManager()->Directory.Count(), 5);
    reopened.Close();

    // A second transaction on a newly created multi-volume archive is refused.
    TZipArchiver zip;
    zip.SetFileName(tmp.str() + "/y.zip");
    zip.SetSpanningMode(smSplitting);
    zip.SpanningOptions.VolumeSize = vsCustom;
    zip.SpanningOptions.SetCustomVolumeSize(65536);
    zip.OpenWithMode(fmCreate);
    zip.AddTextEntry("one.txt", "one", 32, 0);
    EXPECT_EQ(NativeErrorOf([&] { zip.BeginUpdate(); }), 62);
    EXPECT_EQ(NativeErrorOf([&] { zip.AddTextEntry("two.txt", "two", 32, 0); }), 52);  // entries, no transaction
    zip.Close();
    auto t = Shell("unzip -tqq " + Quote(tmp.str() + "/y.zip"));  // one volume: an ordinary archive
    EXPECT_EQ(t.Status, 0) << t.Output;
}

// Split sets around the two places where Info-ZIP's joiner fails: a volume that would end right
// after a local header, and end records that would stand alone on the last volume. For each entry
// count the volume sizes are taken from the same entries written as one file (whose bytes the
// volumes hold in order): the end of the second entry's local header, and the sizes for which
// the central directory ends within 22 bytes of the second volume's end. Every set is joined by
// zip -s 0 and the joined archive tested by unzip -t; 7z and the engine read the set itself.
// Entries without data may still end a volume with their header, which the joiner takes.
TEST(ZipSplit, SetsAroundBothBoundariesAreJoinedByInfoZip) {
    TestTempDir tmp;
    auto write = [](TZipArchiver& zip, int entries, bool empty) {
        zip.OpenWithMode(fmCreate);
        zip.BeginUpdate();
        zip.AddTextEntry("noise.bin", NoiseBytes(140000, 5), 32, 0);
        for (int i = 0; i < entries; ++i)
            zip.AddTextEntry("entry " + std::to_string(i) + ".txt", empty ? std::string() : "entry " + std::to_string(i) + "\n", 32, 0);
        zip.Close();
    };
    const struct { int entries; bool empty; } rows[] = {{1, false}, {4, false}, {40, false}, {4, true}};
    for (const auto [entries, empty] : rows) {
        const std::string single = tmp.str() + "/single.zip";
        {
            TZipArchiver zip;
            zip.SetFileName(single);
            write(zip, entries, empty);
        }
        const std::string bytes = ReadFile(single);
        auto u16 = [&](std::size_t at) { return static_cast<std::int64_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
        auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
        // The first entry's record, then the second entry's local header.
        const std::int64_t second = 30 + u16(26) + u16(28) + u32(18);
        ASSERT_EQ(u32(static_cast<std::size_t>(second)), 0x04034B50);
        const std::int64_t headerEnd = second + 30 + u16(static_cast<std::size_t>(second) + 26) + u16(static_cast<std::size_t>(second) + 28);
        const std::int64_t endRecord = static_cast<std::int64_t>(bytes.size()) - 22;
        std::vector<std::int64_t> sizes;
        for (std::int64_t d = -1; d <= 1; ++d) sizes.push_back(headerEnd + d);
        for (std::int64_t size = endRecord / 2 - 1; size <= (endRecord + 21) / 2 + 1; ++size) sizes.push_back(size);
        for (const std::int64_t size : sizes) {
            SCOPED_TRACE(std::to_string(entries) + (empty ? " empty" : "") + " entries, volumes of " + std::to_string(size) + " bytes");
            const std::filesystem::path dir = tmp / ("set" + std::to_string(entries) + "_" + std::to_string(size));
            std::filesystem::create_directories(dir);
            const std::string archive = (dir / "x.zip").string();
            {
                TZipArchiver zip;
                zip.SetFileName(archive);
                zip.SetSpanningMode(smSplitting);
                zip.SpanningOptions.VolumeSize = vsCustom;
                zip.SpanningOptions.SetCustomVolumeSize(size);
                write(zip, entries, empty);
            }
            for (const auto& v : std::filesystem::directory_iterator(dir)) EXPECT_LE(static_cast<std::int64_t>(v.file_size()), size) << v.path();
            const auto joined = Shell("cd " + Quote(dir.string()) + " && zip -s 0 x.zip --out joined.zip");
            EXPECT_EQ(joined.Status, 0) << joined.Output;
            const auto tested = Shell("unzip -t -qq " + Quote((dir / "joined.zip").string()));
            EXPECT_EQ(tested.Status, 0) << tested.Output;
            EXPECT_EQ(SevenZipFaults(archive), "");
            TZipArchiver zip;
            zip.SetFileName(archive);
            zip.OpenWithMode(fmOpenReadWriteDenyWrite);
            EXPECT_EQ(zip.DirManager()->Directory.Count(), entries + 1);
            zip.Close();
            std::filesystem::remove_all(dir);
        }
    }
}

// Spanning: each volume where the blank-volume handler puts it; without a handler the headless
// dialog cancels.
TEST(ZipSplit, SpanningFollowsTheBlankVolumeHandler) {
    TestTempDir tmp;
    MakeSource(tmp / "src");
    // Enough entries for a central directory larger than one volume.
    for (int i = 0; i < 1200; ++i)
        WriteFile(tmp / "src/many" / ("an entry with a long name to fill the directory " + std::to_string(i)), "x");
    std::vector<std::string> disks;
    {
        TZipArchiver zip;
        zip.SetFileName(tmp.str() + "/span.zip");
        zip.SetBaseDir((tmp / "src").string());
        zip.SetSpanningMode(smSpanning);
        zip.SpanningOptions.VolumeSize = vsCustom;
        zip.SpanningOptions.SetCustomVolumeSize(100000);
        zip.OnRequestBlankVolume = [&](TZABaseArchiver&, std::int32_t number, std::string& name, bool&) {
            const std::string disk = tmp.str() + "/disk" + std::to_string(number);
            std::filesystem::create_directories(disk);
            name = disk + "/span.zip";
            disks.push_back(name);
        };
        zip.OpenWithMode(fmCreate);
        zip.AddMatchingFiles("*", 10431);
        zip.Close();
    }
    ASSERT_GE(disks.size(), 3u);
    for (std::size_t i = 0; i + 1 < disks.size(); ++i) EXPECT_LE(std::filesystem::file_size(disks[i]), 100000u);
    EXPECT_TRUE(std::filesystem::exists(tmp.str() + "/span.zip"));  // the last volume by the archive's name
    {
        std::vector<std::string> volumes(disks.begin(), disks.end() - 1);
        volumes.push_back(tmp.str() + "/span.zip");
        EXPECT_EQ(SevenZipSetFaults(volumes, tmp / "7z"), "");
    }
    {
        // Read back: the volumes come from the middle-volume handler, which knows the disks; the
        // last volume, asked for again after them, is the archive itself.
        TZipArchiver reader;
        reader.SetFileName(tmp.str() + "/span.zip");
        std::vector<std::int32_t> asked;
        reader.OnRequestMiddleVolume = [&](TZABaseArchiver&, std::int32_t number, std::string& name, bool&) {
            asked.push_back(number);
            name = tmp.str() + "/disk" + std::to_string(number) + "/span.zip";
        };
        reader.OnRequestLastVolume = [&](TZABaseArchiver&, std::string& name, bool&) {
            asked.push_back(-1);
            EXPECT_EQ(name, tmp.str() + "/span.zip");
        };
        reader.OpenWithMode(fmOpenReadWriteDenyWrite);
        EXPECT_EQ(reader.SpanningMode(), smSpanning);
        EXPECT_EQ(reader.DirManager()->Directory.Count(), 5 + 1 + 1200);
        ASSERT_GE(asked.size(), 2u);
        EXPECT_EQ(asked.back(), -1);
        reader.Close();
    }

    TZipArchiver zip;
    zip.SetFileName(tmp.str() + "/nohandler.zip");
    zip.SetBaseDir((tmp / "src").string());
    zip.SetSpanningMode(smSpanning);
    zip.OpenWithMode(fmCreate);
    EXPECT_EQ(NativeErrorOf([&] { zip.AddMatchingFiles("*", 10431); }), 45);
    zip.Close();
}

// A local record larger than a whole volume is refused instead of asking for volumes for ever;
// the archive stays as it was before the call.
TEST(ZipSplit, RecordLargerThanAVolume) {
    TestTempDir tmp;
    TZipArchiver zip;
    int asked = 0;
    zip.SetFileName(tmp.str() + "/big.zip");
    zip.SetSpanningMode(smSplitting);
    zip.UnicodeFilenames = true;
    zip.SpanningOptions.VolumeSize = vsCustom;
    zip.SpanningOptions.SetCustomVolumeSize(65536);
    zip.OnRequestBlankVolume = [&](TZABaseArchiver&, std::int32_t, std::string&, bool& cancel) { cancel = ++asked > 100; };
    zip.OpenWithMode(fmCreate);
    EXPECT_EQ(NativeErrorOf([&] { zip.AddTextEntry(std::string(30000, 'n'), "x", 32, 0); }), 46);
    EXPECT_LE(asked, 3);
    zip.Close();
    EXPECT_FALSE(std::filesystem::exists(tmp.str() + "/big.z01"));
}

// A disk without room for a blank volume: the disk-full event, and a cancel there leaves the
// archive as it was before the call.
TEST(ZipSplit, DiskFullWhileChoosingAVolume) {
    TestTempDir tmp;
    SetZAFreeSpaceSource([](const std::string&) { return std::int64_t {65536}; });
    std::vector<std::int32_t> full;
    TZipArchiver zip;
    zip.SetFileName(tmp.str() + "/x.zip");
    zip.SetSpanningMode(smSplitting);
    zip.SpanningOptions.VolumeSize = vsCustom;
    zip.SpanningOptions.SetCustomVolumeSize(65536);
    zip.OnDiskFull = [&](TZABaseArchiver&, std::int32_t number, const std::string& name, bool& cancel) {
        full.push_back(number);
        EXPECT_EQ(name, tmp.str() + "/x.z01");
        cancel = full.size() == 2;
    };
    zip.OpenWithMode(fmCreate);
    const int code = NativeErrorOf([&] { zip.AddTextEntry("a.txt", "abc", 32, 0); });
    SetZAFreeSpaceSource({});
    EXPECT_EQ(code, 45);
    EXPECT_EQ(full, (std::vector<std::int32_t> {1, 1}));
    zip.Close();
    EXPECT_FALSE(std::filesystem::exists(tmp.str() + "/x.z01"));
    EXPECT_EQ(ReadFile(tmp.str() + "/x.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // empty, as before the call
}

// Splitting asks no disk questions: without a disk-full handler the full disk is code 65 and the
// archive stays as it was before the call.
TEST(ZipSplit, DiskFullWithoutAHandlerIsCode65) {
    TestTempDir tmp;
    SetZAFreeSpaceSource([](const std::string&) { return std::int64_t {65536}; });
    TZipArchiver zip;
    zip.SetFileName(tmp.str() + "/x.zip");
    zip.SetSpanningMode(smSplitting);
    zip.SpanningOptions.VolumeSize = vsCustom;
    zip.SpanningOptions.SetCustomVolumeSize(65536);
    zip.OpenWithMode(fmCreate);
    const int code = NativeErrorOf([&] { zip.AddTextEntry("a.txt", "abc", 32, 0); });
    SetZAFreeSpaceSource({});
    EXPECT_EQ(code, 65);
    zip.Close();
    EXPECT_FALSE(std::filesystem::exists(tmp.str() + "/x.z01"));
    EXPECT_EQ(ReadFile(tmp.str() + "/x.zip"), std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // empty, as before the call
}

}  // namespace
