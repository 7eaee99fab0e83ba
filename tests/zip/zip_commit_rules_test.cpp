// Rules of the commit and of the item list that keep entries and sources safe: an ignored
// replacement keeps the old entry, a failed rollback keeps its copy, moved sources go only once
// the archive is on the disk, folders are never encrypted, dates and duplicate names decide as
// the overwrite mode says, and stored names never climb out of the archive's folder.
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace za;
using namespace ziptest;

namespace {

// Days since 1899-12-30 of a date at noon (the component's date-time arguments).
TDateTime DateOf(int y, int m, int d) {
    const int a = (14 - m) / 12, yy = y + 4800 - a, mm = m + 12 * a - 3;
    const long jdn = d + (153 * mm + 2) / 5 + 365L * yy + yy / 4 - yy / 100 + yy / 400 - 32045;
    return static_cast<double>(jdn - 2415019) + 0.5;
}

// Sets a file's last write time to noon of a local date.
void SetFileDate(const std::string& path, int y, int m, int d) {
    std::tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    const timespec ts[2] = {{std::mktime(&t), 0}, {std::mktime(&t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

class ZipCommitRules : public ::testing::Test {
protected:
    void SetUp() override {
        src = t.str() + "/src";
        archive = t.str() + "/a.zip";
        temp = t.str() + "/tmp";
        std::filesystem::create_directories(src);
        std::filesystem::create_directories(temp);
    }
    // A fresh component on the archive, failures recorded and answered with `answer`.
    void Start(TZipArchiver& zip) {
        zip.Name = "zaZip";
        zip.SetFileName(archive);
        zip.SetTempDir(temp);
        zip.OnProcessFileFailure = [this](TZABaseArchiver&, const std::string& f, TZAProcessOperation, std::int32_t n,
                                          std::int32_t, const std::string& m, TZAAction& a) {
            natives.push_back(n);
            messages.push_back(m);
            (void)f;
            a = answer;
        };
        zip.OpenWithMode(fmCreate);
        zip.SetBaseDir(src);
    }
    std::vector<std::string> Names() { return PyNames(archive); }
    void ExpectValid(const std::vector<std::string>& expects) { EXPECT_EQ(ArchiveFaults(archive, expects), ""); }

    TestTempDir t;
    std::string src, archive, temp;
    std::vector<std::int32_t> natives;
    std::vector<std::string> messages;
    TZAAction answer = fxaAbort;
};

}  // namespace

// A replacement whose new data fail and are ignored leaves the entry as it was, whatever
// spelling the replacement had.
TEST_F(ZipCommitRules, IgnoredReplacementKeepsTheOldEntry) {
    const struct {
        const char* label;
        const char* file;
        TZAOverwriteMode mode;
        const char* renameTo;
        bool move;
    } rows[] = {
        {"other letter case", "REPORT.TXT", omAlways, "", false},
        {"other letter case, moved", "REPORT.TXT", omAlways, "", true},
        {"renamed in the overwrite question", "report.txt", omPrompt, "renamed.txt", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        natives.clear();
        answer = fxaIgnore;
        TZipArchiver zip;
        Start(zip);
        zip.AddTextEntry("report.txt", "old report", 32, 0);
        zip.AddTextEntry("other.txt", "other", 32, 0);
        const std::string source = src + "/" + r.file;
        WriteFile(source, "new report");
        zip.Options.OverwriteMode = r.mode;
        zip.OnConfirmOverwrite = [&](TZABaseArchiver&, const std::string&, std::string& dest, bool& confirm) {
            dest = r.renameTo;
            confirm = true;
        };
        // The source vanishes just before it is read: code 33, answered with Ignore.
        zip.OnFileProgress = [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
            if (p == ppStart) std::filesystem::remove(source);
        };
        if (r.move) zip.MoveMatchingFiles(r.file, 0x28BF);
        else zip.AddMatchingFiles(r.file, 0x28BF);
        EXPECT_EQ(natives, std::vector<std::int32_t> {33});
        zip.Close();
        EXPECT_EQ(Names(), (std::vector<std::string> {"report.txt", "other.txt"}));
        ExpectValid({"report.txt=old report", "other.txt=other"});
    }
}

// The disk fills while a replacement is written and the update is abandoned: the archive, never
// written where it is, stays byte for byte, and neither the temporary folder nor the archive's
// folder keeps anything of the update.
TEST_F(ZipCommitRules, AFullDiskDuringAReplacementLeavesTheArchiveWhole) {
    {
        TZipArchiver zip;
        Start(zip);
        zip.AddTextEntry("a.txt", "first", 32, 0);
        zip.AddTextEntry("b.bin", NoiseBytes(200000, 5), 32, 0);
    }
    const std::string before = ReadFile(archive);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        TZipArchiver child;
        child.SetFileName(archive);
        child.SetTempDir(temp);
        child.OnProcessFileFailure = [](TZABaseArchiver&, const std::string&, TZAProcessOperation, std::int32_t, std::int32_t,
                                        const std::string&, TZAAction& a) { a = fxaAbort; };
        // From the first entry's start on no file may grow beyond 1000 bytes.
        child.OnFileProgress = [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
            if (p != ppStart) return;
            rlimit rl = saved;
            rl.rlim_cur = 1000;
            setrlimit(RLIMIT_FSIZE, &rl);
        };
        try {
            child.OpenAuto();
            child.AddTextEntry("a.txt", NoiseBytes(300000, 6), 32, 0);
            child.Close();
        } catch (const std::exception&) {
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(ReadFile(archive) == before);
    for (const std::string& folder : {temp, t.str()})
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with("FC") || name.starts_with(".a.zip.")) << e.path();
        }
}

// The archive is flushed to the disk before the first moved source is deleted.
TEST_F(ZipCommitRules, MovedSourcesGoOnlyOnceTheArchiveIsOnTheDisk) {
    WriteFile(src + "/m.txt", "m");
    WriteFile(src + "/n.txt", "n");
    TZipArchiver zip;
    Start(zip);
    const int flushes = TZAFileStream::FlushCount;
    int flushesAtDeletion = -1;
    // m.txt becomes a folder that is not empty once it is written: its deletion fails.
    zip.OnFileProgress = [&](TZABaseArchiver&, const std::string& f, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
        if (p == ppEnd && f == src + "/m.txt") {
            std::filesystem::remove(f);
            WriteFile(f + "/inside", "x");
        }
    };
    zip.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, std::int32_t n, std::int32_t,
                                   const std::string&, TZAAction& a) {
        natives.push_back(n);
        flushesAtDeletion = TZAFileStream::FlushCount - flushes;
        a = fxaIgnore;
    };
    zip.MoveMatchingFiles("*.txt", 0x28BF);
    EXPECT_EQ(natives, std::vector<std::int32_t> {27});
    EXPECT_EQ(flushesAtDeletion, 1);
    EXPECT_EQ(TZAFileStream::FlushCount - flushes, 1);
    EXPECT_FALSE(std::filesystem::exists(src + "/n.txt"));
    zip.Close();
    ExpectValid({"m.txt=m", "n.txt=n"});
}

// With WinZip AES, folders get neither method 99 nor the AES field; files (empty ones too) do.
TEST_F(ZipCommitRules, FoldersAreNeverEncrypted) {
    WriteFile(src + "/d/secret.txt", "secret text");
    WriteFile(src + "/d/empty.txt", "");
    std::filesystem::create_directories(src + "/d/sub/deeper");
    {
        TZipArchiver zip;
        zip.SetPassword("jelszó");
        zip.EncryptionMethod = caAES_256;
        Start(zip);
        zip.AddMatchingFiles("*.*", 0x28BF);
    }
    auto seven = Shell("7z t -p" + Quote("jelszó") + " " + Quote(archive));
    EXPECT_EQ(seven.Status, 0) << seven.Output;
    EXPECT_EQ(seven.Output.find("Headers Error"), std::string::npos) << seven.Output;
    // name|method|flags|AES field in the central header|AES field in the local header
    const std::string script =
        "import zipfile,struct,sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
        "  h = i.header_offset\n"
        "  n, m = struct.unpack('<HH', data[h + 26:h + 30])\n"
        "  local = data[h + 30 + n:h + 30 + n + m]\n"
        "  print('%s|%d|%d|%d|%d' % (i.filename, struct.unpack('<H', data[h + 8:h + 10])[0], i.flag_bits & 1,\n"
        "        b'\\x01\\x99' in i.extra, b'\\x01\\x99' in local))\n";
    auto listing = Shell("python3 -c " + Quote(script) + " " + Quote(archive));
    ASSERT_EQ(listing.Status, 0) << listing.Output;
    EXPECT_EQ(listing.Output,
              "d/|0|0|0|0\n"
              "d/empty.txt|99|1|1|1\n"
              "d/secret.txt|99|1|1|1\n"
              "d/sub/|0|0|0|0\n"
              "d/sub/deeper/|0|0|0|0\n");
}

// omIfNewer and omIfOlder: a source without a date never replaces an entry; real dates compare
// as unsigned DOS date-times (2050 is later than 2001).
TEST_F(ZipCommitRules, OverwriteByDateNeverFavoursAMissingDate) {
    const struct {
        const char* label;
        TZAOverwriteMode mode;
        int year;  // of the new file; 0: a text entry without a date
        bool replaced;
    } rows[] = {
        {"file of 1975 (no DOS date), if newer", omIfNewer, 1975, false},
        {"file of 1975 (no DOS date), if older", omIfOlder, 1975, false},
        {"text without a date, if older", omIfOlder, 0, false},
        {"text without a date, if newer", omIfNewer, 0, false},
        {"file of 2050, if newer", omIfNewer, 2050, true},
        {"file of 2050, if older", omIfOlder, 2050, false},
        {"file of 1990, if older", omIfOlder, 1990, true},
        {"file of 1990, if newer", omIfNewer, 1990, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        TZipArchiver zip;
        Start(zip);
        zip.AddTextEntry("x.txt", "old", 32, DateOf(2001, 6, 1));
        zip.Options.OverwriteMode = r.mode;
        if (r.year == 0) {
            zip.AddTextEntry("x.txt", "new", 32, 0);
        } else {
            WriteFile(src + "/x.txt", "new");
            SetFileDate(src + "/x.txt", r.year, 6, 1);
            zip.AddMatchingFiles("x.txt", 0x28BF);
        }
        zip.Close();
        ExpectValid({std::string("x.txt=") + (r.replaced ? "new" : "old")});
    }
}

// Two files of one call whose stored names differ only in letter case: an error (code 67) only
// when the overwrite mode would write both; otherwise the first stays without an error.
TEST_F(ZipCommitRules, DuplicateNamesAreAnErrorOnlyWhenBothWouldBeWritten) {
    WriteFile(src + "/Report.pdf", "first");
    WriteFile(src + "/report.pdf", "second");
    SetFileDate(src + "/Report.pdf", 2001, 6, 1);
    const struct {
        const char* label;
        TZAOverwriteMode mode;
        int secondYear;
        bool error;
    } rows[] = {
        {"never", omNever, 2002, false},
        {"if newer, second older", omIfNewer, 2000, false},
        {"if older, second newer", omIfOlder, 2002, false},
        {"if newer, second newer", omIfNewer, 2002, true},
        {"always", omAlways, 2002, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        SetFileDate(src + "/report.pdf", r.secondYear, 6, 1);
        TZipArchiver zip;
        Start(zip);
        zip.Options.OverwriteMode = r.mode;
        int code = 0;
        try {
            zip.AddMatchingFiles("*.pdf", 0x28BF);
        } catch (const EZAException& e) {
            code = e.NativeError;
        }
        zip.Close();
        if (r.error) {
            EXPECT_EQ(code, 67);
            EXPECT_TRUE(Names().empty());
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(Names(), std::vector<std::string> {"Report.pdf"});
            ExpectValid({"Report.pdf=first"});
        }
    }
}

// Names given by callers and events lose "." and empty parts; a ".." part is refused with code
// 61, naming the name, and Ignore leaves that entry out.
TEST_F(ZipCommitRules, StoredNamesNeverClimbOutOfTheArchive) {
    WriteFile(src + "/f.txt", "f");
    WriteFile(src + "/g.txt", "g");
    answer = fxaIgnore;
    TZipArchiver zip;
    Start(zip);
    zip.AddTextEntry("./a/./b.txt", "1", 32, 0);
    zip.AddTextEntry("c//d.txt", "2", 32, 0);
    zip.AddTextEntry(".\\e\\.\\f.txt", "3", 32, 0);
    zip.AddTextEntry("g..h.txt", "4", 32, 0);
    zip.AddTextEntry("../up.txt", "5", 32, 0);
    zip.AddTextEntry("i/../../j.txt", "6", 32, 0);
    zip.AddTextEntry("k/..", "7", 32, 0);
    zip.OnStoreFile = [](TZABaseArchiver&, std::string& name, std::int32_t&, std::string&, const std::string&) {
        name = name == "f.txt" ? ".\\x\\f.txt" : "..\\out\\" + name;
    };
    zip.AddMatchingFiles("*.txt", 0x28BF);
    zip.Close();
    EXPECT_EQ(natives, (std::vector<std::int32_t> {61, 61, 61, 61}));
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_NE(messages[0].find("\"..\\up.txt\""), std::string::npos) << messages[0];
    EXPECT_NE(messages[3].find("\"..\\out\\g.txt\""), std::string::npos) << messages[3];
    EXPECT_EQ(Names(), (std::vector<std::string> {"a/b.txt", "c/d.txt", "e/f.txt", "g..h.txt", "x/f.txt"}));
    ExpectValid({"a/b.txt=1", "e/f.txt=3", "x/f.txt=f"});
}
