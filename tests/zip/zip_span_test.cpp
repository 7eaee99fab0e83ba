// Multi-volume archives: volume names, sizes and references, the volume writer (records kept on
// one volume, a new volume when one is full, the blank-volume and disk-full questions) and the
// copying of a stream into volumes.
#include "ZASpan.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

using namespace za;
using namespace ziptest;

namespace {

TEST(ZipSpan, VolumeNames) {
    const struct { const char* file; std::int32_t volume; TZASpanningMode mode; bool advanced, sfx, base; const char* name; } cases[] = {
        {"/a/x.zip", 0, smSplitting, false, false, false, "/a/x.z01"},
        {"/a/x.zip", 1, smSplitting, false, false, false, "/a/x.z02"},
        {"/a/x.zip", 11, smSplitting, false, false, false, "/a/x.z12"},
        {"/a/x.zip", -1, smSplitting, false, false, false, "/a/x.zip"},
        {"/a/x.zip", 0, smSplitting, true, false, false, "/a/x_001.zip"},
        {"/a/x.zip", 1, smSplitting, true, false, false, "/a/x_002.zip"},
        {"/a/x.exe", 0, smSplitting, false, true, false, "/a/x.exe"},
        {"/a/x.exe", 1, smSplitting, false, true, false, "/a/x.z02"},
        {"/a/x.exe", -1, smSplitting, false, true, false, "/a/x.zip"},
        {"/a/x.dat", 0, smSplitting, false, false, true, "/a/x.f01"},
        {"/a/x.exe", -1, smSplitting, false, true, true, "/a/x.za"},
        {"/a/x.zip", 0, smSpanning, false, false, false, "/a/x.zip"},
        {"/a/x.zip", 2, smSpanning, true, false, false, "/a/x_003.zip"},
        {"/a/x.zip", 2, smSpanning, false, true, false, "/a/x.exe"},
        {"/a/x.zip", 3, smNone, true, false, false, "/a/x.zip"},
        {"x", 0, smSplitting, false, false, false, "x.z01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeVolumeName(c.file, c.volume, c.mode, c.advanced, c.sfx, c.base), c.name)
            << c.file << " " << c.volume << " " << int(c.mode);
    EXPECT_TRUE(HasExeExtension("/a/SETUP.EXE"));
    EXPECT_FALSE(HasExeExtension("/a.exe/setup.zip"));

    // Spanning looks for the name by the other scheme when the first is missing.
    TestTempDir tmp;
    const std::string file = tmp.str() + "/x.zip";
    WriteFile(tmp.str() + "/x_002.zip", "v");
    EXPECT_EQ(MakeExistingVolumeName(file, 1, smSpanning, false, false, false), tmp.str() + "/x_002.zip");
    EXPECT_EQ(MakeExistingVolumeName(file, 2, smSpanning, false, false, false), file);
    // Splitting also finds volumes written with upper-case extensions.
    WriteFile(tmp.str() + "/x.Z01", "v");
    EXPECT_EQ(MakeExistingVolumeName(file, 0, smSplitting, false, false, false), tmp.str() + "/x.Z01");
    EXPECT_EQ(MakeExistingVolumeName(file, 1, smSplitting, false, false, false), tmp.str() + "/x.z02");
    EXPECT_EQ(MakeExistingVolumeName(file, -1, smSplitting, false, false, false), file);
}

TEST(ZipSpan, VolumeSizesAndReferences) {
    TZASpanningOptions o;
    const std::int64_t sizes[] = {-1, 0, 1457664, 104857600, 209715200, 262144000, 629145600, 681574400, 734003200, 4928307200};
    TZAVolumeNumberInfo v;
    v.SetNumber(3);
    for (int s = 0; s <= vs4700MB; ++s) {
        o.VolumeSize = static_cast<TZAVolumeSize>(s);
        EXPECT_EQ(o.VolumeSizeFor(v), sizes[s]) << s;
    }
    o.SetCustomVolumeSize(1000);
    EXPECT_EQ(o.CustomVolumeSize(), 65536);
    o.SetCustomVolumeSize(100000);
    EXPECT_EQ(o.CustomVolumeSize(), 100000);
    o.VolumeSize = vsCustom;
    TZAVolumeNumberInfo first;
    first.SetFirst(true);
    EXPECT_EQ(o.VolumeSizeFor(first), 100000);  // FirstVolumeSize 0: the same limit
    o.FirstVolumeSize = 70000;
    EXPECT_EQ(o.VolumeSizeFor(first), 70000);
    EXPECT_EQ(o.VolumeSizeFor(v), 100000);

    TZAVolumeNumberInfo a, b;
    a.SetLast(true);  // LastVolumeNumber unknown: number -1, kind last
    b.SetLast(true);
    EXPECT_TRUE(SameVolume(a, b));
    EXPECT_TRUE(a.IsLast());
    a.Reset();
    a.LastVolumeNumber = 4;
    a.SetNumber(4);
    EXPECT_TRUE(a.IsLast());
    b.Reset();
    b.SetNumber(4);
    EXPECT_TRUE(SameVolume(a, b));
    b.SetNumber(3);
    EXPECT_FALSE(SameVolume(a, b));
    a.Reset();
    b.Reset();
    EXPECT_TRUE(SameVolume(a, b));  // both unknown: the same kind
    b.SetFirst(true);
    EXPECT_FALSE(SameVolume(a, b));
    EXPECT_TRUE(b.IsFirst());
}

struct FreeSpace {
    explicit FreeSpace(std::int64_t bytes) { SetZAFreeSpaceSource([bytes](const std::string&) { return bytes; }); }
    ~FreeSpace() { SetZAFreeSpaceSource({}); }
};

struct Volumes {
    TestTempDir tmp;
    std::vector<std::int32_t> asked;
    TZASpanningOptions options;
    TZAVolumeHost host;
    Volumes() {
        options.VolumeSize = vsCustom;
        options.SetCustomVolumeSize(65536);
        host.RequestBlankVolume = [this](std::int32_t v, std::string& name, bool& cancel) {
            asked.push_back(v);
            name = MakeVolumeName(tmp.str() + "/x.zip", v, smSplitting, false, false, false);
            cancel = asked.size() > 50;
        };
    }
};

// Records stay whole on one volume; data fill every volume to its limit; the bytes of the
// volumes in order are the bytes written.
TEST(ZipSpan, WriterKeepsRecordsWholeAndFillsVolumes) {
    Volumes v;
    TZAVolumeWriter w(smSplitting, v.options, v.host);
    w.OpenVolume(0);
    const std::string a = NoiseBytes(60000, 1), rec = NoiseBytes(10000, 2), data = NoiseBytes(150000, 3);
    w.WriteChecked(a.data(), static_cast<std::int64_t>(a.size()), -1);
    w.WriteChecked(rec.data(), static_cast<std::int64_t>(rec.size()), 0);  // does not fit the 5536 left
    EXPECT_EQ(w.VolumeNumber(), 1);
    EXPECT_EQ(w.Position(), 10000);
    w.WriteChecked(data.data(), static_cast<std::int64_t>(data.size()), -1);
    w.CloseVolume();
    EXPECT_EQ(v.asked, (std::vector<std::int32_t> {0, 1, 2, 3}));
    std::string joined;
    for (const auto& name : w.VolumeNames()) {
        const std::string part = ReadFile(name);
        EXPECT_LE(part.size(), 65536u) << name;
        joined += part;
    }
    EXPECT_EQ(ReadFile(w.VolumeNames()[0]), a);
    EXPECT_EQ(joined, a + rec + data);
    EXPECT_EQ(ReadFile(w.VolumeNames()[1]).size(), 65536u);
}

// A record with its reserve larger than an empty volume is refused instead of asking for blank
// volumes for ever.
TEST(ZipSpan, RecordLargerThanAVolumeIsRefused) {
    Volumes v;
    TZAVolumeWriter w(smSplitting, v.options, v.host);
    w.OpenVolume(0);
    const std::string small = NoiseBytes(100, 1), big = NoiseBytes(70000, 2);
    w.WriteChecked(small.data(), 100, 0);
    try {
        w.WriteChecked(big.data(), static_cast<std::int64_t>(big.size()), 0);
        FAIL() << "no error";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 46);
    }
    EXPECT_EQ(v.asked.size(), 2u);  // one new volume was tried, no more
    // A header with a reserve for what follows it, also too large together.
    TZAVolumeWriter w2(smSplitting, v.options, v.host);
    v.asked.clear();
    w2.OpenVolume(0);
    EXPECT_THROW(w2.WriteChecked(small.data(), 100, 65500), EZAException);
    EXPECT_EQ(v.asked.size(), 1u);  // the empty first volume is not given up
}

TEST(ZipSpan, BlankVolumeNeedsFreeSpace) {
    Volumes v;
    int diskFull = 0;
    v.host.DiskFull = [&](std::int32_t volume, const std::string&, bool& cancel) {
        EXPECT_EQ(volume, 0);
        cancel = ++diskFull == 2;
    };
    {
        FreeSpace full(65536);  // never enough, splitting or not
        TZAVolumeWriter w(smSplitting, v.options, v.host);
        try {
            w.OpenVolume(0);
            FAIL() << "no error";
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 45);
        }
        EXPECT_EQ(diskFull, 2);
        EXPECT_TRUE(w.VolumeNames().empty());
    }
    {
        // Spanning asks for the whole volume size; splitting only for more than 64 KiB.
        FreeSpace some(80000);
        v.options.SetCustomVolumeSize(100000);
        diskFull = 0;
        TZAVolumeWriter split(smSplitting, v.options, v.host);
        split.OpenVolume(0);
        EXPECT_EQ(diskFull, 0);
        TZAVolumeWriter span(smSpanning, v.options, v.host);
        EXPECT_THROW(span.OpenVolume(0), EZAException);
        EXPECT_EQ(diskFull, 2);
    }
    // A cancelled blank-volume request.
    v.host.RequestBlankVolume = [](std::int32_t, std::string&, bool& cancel) { cancel = true; };
    TZAVolumeWriter w(smSplitting, v.options, v.host);
    try {
        w.OpenVolume(0);
        FAIL() << "no error";
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 45);
    }
}

// A memory stream that records the size of every read.
class CountingStream : public TZAMemoryStream {
public:
    using TZAMemoryStream::TZAMemoryStream;
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = TZAMemoryStream::Read(buffer, count);
        if (n > 0) reads.push_back(n);
        return n;
    }
    std::vector<std::int64_t> reads;
};

TEST(ZipSpan, CopyStreamToVolumesReadsInMillionBytePieces) {
    Volumes v;
    v.options.VolumeSize = vsAutoDetect;  // no limit: one volume
    std::vector<std::pair<int, double>> progress;
    bool cancelAtStart = false;
    v.host.CopyProgress = [&](TZAProgressPhase phase, bool& cancel, double p) {
        progress.emplace_back(phase, p);
        cancel = cancelAtStart && phase == ppStart;
    };
    const std::string data = NoiseBytes(2500000, 4);
    TZAVolumeWriter w(smSplitting, v.options, v.host);
    w.OpenVolume(0);
    CountingStream source(data);
    bool cancel = false;
    EXPECT_EQ(w.CopyStreamToVolumes(source, true, -1, -1, cancel), 2500000);
    EXPECT_EQ(source.reads, (std::vector<std::int64_t> {1000000, 1000000, 500000}));
    EXPECT_EQ(progress, (std::vector<std::pair<int, double>> {{ppStart, 0}, {ppProcess, 40}, {ppProcess, 80}, {ppProcess, 100}, {ppEnd, 100}}));
    w.CloseVolume();
    EXPECT_EQ(ReadFile(w.VolumeNames()[0]), data);

    cancelAtStart = true;
    progress.clear();
    TZAVolumeWriter w2(smSplitting, v.options, v.host);
    w2.OpenVolume(0);
    CountingStream again(data);
    EXPECT_EQ(w2.CopyStreamToVolumes(again, true, -1, -1, cancel), 0);
    EXPECT_TRUE(cancel);
    EXPECT_TRUE(again.reads.empty());
    EXPECT_EQ(progress.size(), 1u);
}

// Without spanning the component writes in one write and never measures free space.
TEST(ZipSpan, SingleFileArchivesNeverMeasureFreeSpace) {
    TestTempDir tmp;
    const int before = ZAFreeSpaceQueries.load();
    TZipArchiver zip;
    zip.SetFileName(tmp.str() + "/one.zip");
    zip.OpenWithMode(fmCreate);
    zip.AddTextEntry("a.txt", NoiseBytes(300000, 1), 32, 0);
    zip.Close();
    EXPECT_EQ(ZAFreeSpaceQueries.load(), before);
    EXPECT_EQ(Shell("unzip -tqq " + Quote(tmp.str() + "/one.zip")).Status, 0);
}

}  // namespace
