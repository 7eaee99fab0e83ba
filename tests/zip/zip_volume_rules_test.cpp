// Multi-volume archives as one transaction: every commit of a new split archive makes its
// volumes, a distribution that fails or is cancelled leaves the archive and the moved sources as
// before the call, the volume writer's errors name the component, volumes are asked for through
// the component's requests when a set is read, and split volumes carry lower-case extensions.
#include "ZASpan.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <optional>

using namespace za;
using namespace ziptest;

namespace {

void SplitInto64K(TZABaseArchiver& zip, const std::string& archive) {
    zip.Name = "zaZip";
    zip.SetFileName(archive);
    zip.SetSpanningMode(smSplitting);
    zip.SpanningOptions.VolumeSize = vsCustom;
    zip.SpanningOptions.SetCustomVolumeSize(65536);
}

std::vector<std::string> FilesIn(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> EntryNames(const TZABaseArchiver& zip) {
    std::vector<std::string> names;
    const TZADirArray& dir = zip.DirManager()->Directory;
    for (std::int32_t i = 0; i < dir.Count(); ++i) names.push_back(dir.ItemPtr(i).StoredName);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A transaction of a new split archive ended by Close or by the destructor makes the volumes.
TEST(ZipVolumeRules, CommitByCloseOrDestructorMakesTheVolumes) {
    for (bool byClose : {true, false}) {
        SCOPED_TRACE(byClose ? "Close" : "destructor");
        TestTempDir tmp;
        const std::string archive = tmp.str() + "/out/x.zip";
        std::filesystem::create_directories(tmp / "out");
        {
            TZipArchiver zip;
            SplitInto64K(zip, archive);
            zip.OpenWithMode(fmCreate);
            zip.BeginUpdate();
            zip.AddTextEntry("noise.bin", NoiseBytes(150000, 3), 32, 0);
            zip.AddTextEntry("text.txt", "split text", 32, 0);
            if (byClose) zip.Close();
        }
        EXPECT_EQ(FilesIn(tmp / "out"), (std::vector<std::string> {"x.z01", "x.z02", "x.zip"}));
        for (const auto& f : FilesIn(tmp / "out")) EXPECT_LE(std::filesystem::file_size(tmp / "out" / f), 65536u) << f;
        EXPECT_EQ(SevenZipFaults(archive), "");
        TZipArchiver reader;
        reader.SetFileName(archive);
        reader.OpenWithMode(fmOpenReadWriteDenyWrite);
        EXPECT_EQ(reader.SpanningMode(), smSplitting);
        EXPECT_EQ(EntryNames(reader), (std::vector<std::string> {"noise.bin", "text.txt"}));
    }
}

// A distribution into volumes that fails raises its error, named by the component; a failure or a
// cancel leaves the archive as before the call: no volumes, the moved sources in place. (A cancel
// at the end comes after the moved sources are gone, so it is tried on an add.)
TEST(ZipVolumeRules, FailedDistributionLeavesTheCallUndone) {
    const struct {
        const char* label;
        bool longName;  // a local header larger than a volume: code 46
        std::int32_t code;
    } rows[] = {
        {"blank volume refused", false, 45},
        {"record larger than a volume", true, 46},
        {"cancel at the end, the volumes made", false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        TestTempDir tmp;
        const std::string archive = tmp.str() + "/out/x.zip";
        std::filesystem::create_directories(tmp / "out");
        WriteFile(tmp / "src/noise.bin", NoiseBytes(150000, 4));
        WriteFile(tmp / "src/text.txt", "text");
        TZipArchiver zip;
        SplitInto64K(zip, archive);
        zip.UnicodeFilenames = true;
        if (r.code == 0)
            zip.OnOverallProgress = [](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase p, bool& cancel) { cancel = p == ppEnd; };
        else if (!r.longName)
            zip.OnRequestBlankVolume = [](TZABaseArchiver&, std::int32_t number, std::string&, bool& cancel) { cancel = number == 3; };
        else
            zip.OnStoreFile = [](TZABaseArchiver&, std::string& name, std::int32_t&, std::string&, const std::string&) {
                if (name == "text.txt") name = std::string(30000, 'n');
            };
        zip.OpenWithMode(fmCreate);
        zip.SetBaseDir((tmp / "src").string());
        std::string message;
        std::int32_t code = 0;
        try {
            if (r.code == 0) zip.AddMatchingFiles("*.*", 0x28BF);
            else zip.MoveMatchingFiles("*.*", 0x28BF);
        } catch (const EZAException& e) {
            code = e.NativeError;
            message = e.what();
        }
        EXPECT_EQ(code, r.code);
        if (r.code != 0) EXPECT_TRUE(message.starts_with("zaZip: ")) << message;
        EXPECT_TRUE(std::filesystem::exists(tmp / "src/noise.bin"));
        EXPECT_TRUE(std::filesystem::exists(tmp / "src/text.txt"));
        EXPECT_EQ(FilesIn(tmp / "out"), std::vector<std::string> {"x.zip"});
        EXPECT_EQ(zip.DirManager()->Directory.Count(), 0);
        zip.Close();
        EXPECT_EQ(std::filesystem::file_size(archive), 22u);  // the empty archive it was
    }
}

namespace {

// Records the volume requests that reach the component's dispatchers.
class RequestProbe : public TZipArchiver {
public:
    std::vector<std::string> Requests;

protected:
    void DoRequestFirstVolume(std::string& name, bool& cancel) override {
        TZipArchiver::DoRequestFirstVolume(name, cancel);
        Requests.push_back("first " + FileNameOf(name));
    }
    void DoRequestMiddleVolume(std::int32_t number, std::string& name, bool& cancel) override {
        TZipArchiver::DoRequestMiddleVolume(number, name, cancel);
        Requests.push_back("middle " + std::to_string(number) + " " + FileNameOf(name));
    }
    void DoRequestLastVolume(std::string& name, bool& cancel) override {
        TZipArchiver::DoRequestLastVolume(name, cancel);
        Requests.push_back("last " + FileNameOf(name));
    }
};

// Scripted answers of the built-in dialogs; a disk request "inserts" the disk by putting that
// volume's file where the archive's name points.
class DiskDialogs : public IZADialogs {
public:
    std::vector<std::string> Asked;
    std::function<void(const std::string&)> Insert;
    TZAModalResult Confirm(const std::string& text, std::uint32_t) override {
        Asked.push_back(text);
        if (Insert) Insert(text);
        return mrOk;
    }
    bool PasswordDialog(const std::string&, std::string&) override { return false; }
};

// A split set whose directory starts on the first of its three volumes, a layout the engine does
// not write: Info-ZIP's set of 400 entries with comments of 250 bytes, in dir. Its volumes in order.
std::vector<std::string> InfoZipSetFromTheFirstVolume(const std::filesystem::path& dir) {
    const std::filesystem::path src = dir / "src";
    for (int i = 0; i < 400; ++i) WriteFile(src / ("e" + std::to_string(i) + ".txt"), "entry " + std::to_string(i));
    const std::string archive = (dir / "x.zip").string();
    const auto made = Shell("cd " + Quote(src.string()) + " && python3 -c \"print(('c' * 250 + '\\n') * 400, end='')\"" +
                            " | zip -q -X -c -s 64k " + Quote(archive) + " *.txt");
    EXPECT_EQ(made.Status, 0) << made.Output;
    EXPECT_EQ(FilesIn(dir), (std::vector<std::string> {"x.z01", "x.z02", "x.zip"}));
    const std::string last = ReadFile(archive);
    EXPECT_GE(last.size(), 22u);
    if (last.size() >= 22) {
        const auto* end = reinterpret_cast<const unsigned char*>(last.data() + last.size() - 22);
        EXPECT_EQ(end[6] | end[7] << 8, 0);  // the volume where the directory starts
    }
    EXPECT_EQ(SevenZipFaults(archive), "");
    return {(dir / "x.z01").string(), (dir / "x.z02").string(), archive};
}

}  // namespace

// Reading a split set asks for the first, the middle and, back at the end, the last volume
// through the component's dispatchers, which hand the volume's own name to the handlers.
TEST(ZipVolumeRules, VolumeRequestsGoThroughTheDispatchers) {
    TestTempDir tmp;
    const std::string archive = InfoZipSetFromTheFirstVolume(tmp / "set").back();
    ASSERT_FALSE(::testing::Test::HasFailure());
    {
        // Without handlers: the dispatchers form the names and check that the files exist.
        RequestProbe probe;
        probe.SetFileName(archive);
        probe.OpenWithMode(fmOpenReadWriteDenyWrite);
        EXPECT_EQ(probe.DirManager()->Directory.Count(), 400);
        EXPECT_EQ(probe.Requests, (std::vector<std::string> {"first x.z01", "middle 1 x.z02", "last x.zip"}));
    }
    {
        // The handlers get the volumes' names and numbers counted from 1.
        TZipArchiver zip;
        zip.SetFileName(archive);
        std::vector<std::string> events;
        zip.OnRequestFirstVolume = [&](TZABaseArchiver&, std::string& name, bool&) { events.push_back("first " + FileNameOf(name)); };
        zip.OnRequestMiddleVolume = [&](TZABaseArchiver&, std::int32_t number, std::string& name, bool&) {
            events.push_back("middle " + std::to_string(number) + " " + FileNameOf(name));
        };
        zip.OnRequestLastVolume = [&](TZABaseArchiver&, std::string& name, bool&) { events.push_back("last " + FileNameOf(name)); };
        zip.OpenWithMode(fmOpenReadWriteDenyWrite);
        EXPECT_EQ(zip.DirManager()->Directory.Count(), 400);
        EXPECT_EQ(events, (std::vector<std::string> {"first x.z01", "middle 2 x.z02", "last x.zip"}));
    }
    {
        // A handler's cancel ends the open with code 45, named by the component.
        TZipArchiver zip;
        zip.Name = "zaZip";
        zip.SetFileName(archive);
        zip.OnRequestFirstVolume = [](TZABaseArchiver&, std::string&, bool& cancel) { cancel = true; };
        try {
            zip.OpenWithMode(fmOpenReadWriteDenyWrite);
            ADD_FAILURE();
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 45);
            EXPECT_TRUE(std::string(e.what()).starts_with("zaZip: ")) << e.what();
        }
    }
}

// Spanned disks without handlers: the built-in disk dialogs ask for each disk, and the disk
// "inserted" is read.
TEST(ZipVolumeRules, SpannedDisksAreAskedForByTheBuiltInDialogs) {
    TestTempDir tmp;
    const std::string archive = tmp.str() + "/span.zip";
    // Three disks whose directory starts on the first; the last one is in the drive.
    const std::vector<std::string> disks = InfoZipSetFromTheFirstVolume(tmp / "set");
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::filesystem::copy_file(disks[2], archive);
    auto dialogs = std::make_shared<DiskDialogs>();
    dialogs->Insert = [&](const std::string& text) {
        int disk = 3;
        if (text == "Please insert the first disk") disk = 1;
        else if (text == "Please insert disk #2") disk = 2;
        std::filesystem::remove(archive);
        std::filesystem::copy_file(disks[static_cast<std::size_t>(disk - 1)], archive);
    };
    TZipArchiver zip;
    zip.SetDialogs(dialogs);
    zip.SetFileName(archive);
    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
    EXPECT_EQ(zip.SpanningMode(), smSpanning);
    EXPECT_EQ(zip.DirManager()->Directory.Count(), 400);
    EXPECT_EQ(dialogs->Asked, (std::vector<std::string> {"Please insert the first disk", "Please insert disk #2", "Please insert the last disk"}));
    EXPECT_EQ(ReadFile(archive), ReadFile(disks[2]));
}

// Split volumes get lower-case extensions, which 7z finds by itself; a set written with
// upper-case extensions is still read.
TEST(ZipVolumeRules, LowerCaseVolumeExtensionsAndEitherCaseOnReading) {
    TestTempDir tmp;
    const std::string archive = tmp.str() + "/x.zip";
    WriteFile(tmp / "src/d/noise.bin", NoiseBytes(150000, 8));
    WriteFile(tmp / "src/d/text.txt", "split text\n");
    {
        TZipArchiver zip;
        SplitInto64K(zip, archive);
        zip.OpenWithMode(fmCreate);
        zip.SetBaseDir((tmp / "src").string());
        zip.AddMatchingFiles("*.*", 0x28BF);
    }
    EXPECT_EQ(FilesIn(tmp.path()), (std::vector<std::string> {"x.z01", "x.z02", "x.zip"}));
    EXPECT_EQ(SevenZipFaults(archive), "");
    auto seven = Shell("7z x -o" + Quote(tmp.str() + "/out") + " " + Quote(archive));
    ASSERT_EQ(seven.Status, 0) << seven.Output;
    EXPECT_EQ(ReadFile(tmp / "out/d/noise.bin"), ReadFile(tmp / "src/d/noise.bin"));
    EXPECT_EQ(ReadFile(tmp / "out/d/text.txt"), "split text\n");

    for (const char* v : {"x.z01", "x.z02"}) {
        std::string upper = v;
        upper[2] = 'Z';
        std::filesystem::rename(tmp / v, tmp / upper);
    }
    TZipArchiver reader;
    reader.SetFileName(archive);
    reader.OpenWithMode(fmOpenReadWriteDenyWrite);
    EXPECT_EQ(reader.SpanningMode(), smSplitting);
    EXPECT_EQ(EntryNames(reader), (std::vector<std::string> {"d/", "d/noise.bin", "d/text.txt"}));
}

// The volumes of an existing set cannot take further entries: a transaction on it is refused
// with code 62 and the set stays as it is.
TEST(ZipVolumeRules, AnExistingSetTakesNoTransaction) {
    TestTempDir tmp;
    const std::string archive = tmp.str() + "/x.zip";
    {
        TZipArchiver zip;
        SplitInto64K(zip, archive);
        zip.OpenWithMode(fmCreate);
        zip.AddTextEntry("noise.bin", NoiseBytes(100000, 9), 32, 0);
    }
    EXPECT_EQ(SevenZipFaults(archive), "");
    const std::string last = ReadFile(archive);
    auto beginUpdate = [](TZABaseArchiver& z) {
        try {
            z.BeginUpdate();
        } catch (const EZAException& e) {
            return e.NativeError;
        }
        return 0;
    };
    TZipArchiver zip;
    zip.SetFileName(archive);
    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
    ASSERT_EQ(zip.SpanningMode(), smSplitting);
    EXPECT_EQ(beginUpdate(zip), 62);
    zip.Close();
    TZipArchiver fresh;  // the transaction itself opens the set
    fresh.SetFileName(archive);
    EXPECT_EQ(beginUpdate(fresh), 62);
    fresh.Close();
    EXPECT_EQ(ReadFile(archive), last);
    EXPECT_EQ(FilesIn(tmp.path()), (std::vector<std::string> {"x.z01", "x.zip"}));
}

// Split sets whose central directory runs over several volumes: 7z tests them as sound, whatever
// the entries' encryption and Zip64 records. A directory that would start on the first volume and
// run on into the next starts on the second instead: 7z misreads the other layout.
TEST(ZipVolumeRules, CentralDirectoriesAcrossVolumesAreReadBy7z) {
    struct Case {
        const char* name;
        std::size_t noise;
        int files;
        std::size_t comment;  // bytes of each entry's comment
        std::size_t volumes;
        TZip64Mode zip64;
        std::optional<TZACryptoAlgorithm> crypto;  // none: not encrypted
        std::optional<int> directoryDisk;           // where the end record says the directory starts
    };
    const Case cases[] = {
        {"directory that would run from the first volume into the last", 1000, 760, 0, 3, zmAuto, std::nullopt, 1},
        {"directory that would run from the first volume over three", 1000, 800, 0, 3, zmAuto, std::nullopt, 1},
        {"entry comments that would run from the first volume over three", 0, 30, 5000, 4, zmAuto, std::nullopt, 1},
        {"directory and end records that fit the first volume", 0, 300, 0, 1, zmAuto, std::nullopt, 0},
        {"directory from the middle of the third volume", 100000, 600, 0, 4, zmAuto, std::nullopt, 2},
        {"Zip64 records", 30000, 900, 0, 4, zmAlways, std::nullopt, std::nullopt},
        {"AES-256", 60000, 700, 0, 4, zmAuto, caAES_256, std::nullopt},
        {"PKWARE encryption and Zip64", 65400, 400, 0, 3, zmAlways, caPkzipClassic, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestTempDir tmp;
        const std::string archive = tmp.str() + "/x.zip";
        {
            TZipArchiver zip;
            SplitInto64K(zip, archive);
            zip.SetZip64Mode(c.zip64);
            if (c.crypto) {
                zip.SetPassword("jelszó");
                zip.EncryptionMethod = *c.crypto;
            }
            if (c.comment > 0)
                zip.OnStoreFile = [&](TZABaseArchiver&, std::string&, std::int32_t&, std::string& comment, const std::string&) {
                    comment = std::string(c.comment, 'c');
                };
            zip.OpenWithMode(fmCreate);
            zip.BeginUpdate();
            zip.AddTextEntry("noise.bin", NoiseBytes(c.noise, 4), 32, 0);
            for (int i = 0; i < c.files; ++i)
                zip.AddTextEntry("a_rather_long_name_of_entry_number_" + std::to_string(i) + ".txt", std::to_string(i), 32, 0);
            zip.Close();
        }
        EXPECT_EQ(FilesIn(tmp.path()).size(), c.volumes);
        if (c.directoryDisk) {
            // The end record (no comment) is the last volume's last 22 bytes; bytes 6-7 hold the
            // number of the volume where the central directory starts.
            const std::string last = ReadFile(archive);
            ASSERT_GE(last.size(), 22u);
            const auto* end = reinterpret_cast<const unsigned char*>(last.data() + last.size() - 22);
            EXPECT_EQ(end[6] | end[7] << 8, *c.directoryDisk);
        }
        EXPECT_EQ(SevenZipFaults(archive, "jelszó"), "");
        const auto seven = Shell("7z t -p" + Quote("jelszó") + " " + Quote(archive));
        EXPECT_NE(seven.Output.find("Files: " + std::to_string(c.files + 1)), std::string::npos) << seven.Output;
    }
}
