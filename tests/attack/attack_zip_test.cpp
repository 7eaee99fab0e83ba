// The ZIP engine's update attacked at its steps: an entry added to, or one replaced in, archives
// that Info-ZIP, 7-Zip, bsdtar and Python wrote (and the engine itself), killed at each step of
// the commit (SIGKILL, and SIGTERM with nobody handling it), then updated again normally. After
// the kill the archive is the old one byte for byte or the new one whole (every reader reads
// every entry, each old entry's data unchanged); after the next update, nothing the killed one
// left beside the archive or in the temporary folder stays.
#include "AttackSupport.h"
#include "TestTemp.h"
#include "ZipArchiver.h"

#include <pthread.h>

using namespace attack;

namespace {

struct TProducer {
    const char* Name;
    const char* Command;  // run in the folder "src", writes ../a.zip
};

const TProducer kProducers[] = {
    {"InfoZip", "zip -q -r ../a.zip ."},
    {"SevenZip", "7z a -tzip -bd -bso0 ../a.zip ."},
    {"Bsdtar", "bsdtar --format zip -cf ../a.zip ."},
    {"Python", "python3 -c \"import zipfile,os\nwith zipfile.ZipFile('../a.zip','w',zipfile.ZIP_DEFLATED) as z:\n"
               " [z.write(os.path.join(d,f), os.path.relpath(os.path.join(d,f))) for d,_,fs in sorted(os.walk('.')) for f in sorted(fs)]\""},
};

struct TCase {
    std::string Name;
    const TProducer* Producer;
    bool Replace;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

std::vector<TCase> Cases() {
    std::vector<TCase> out;
    for (const auto& p : kProducers)
        for (bool replace : {false, true}) out.push_back({std::string(p.Name) + (replace ? "Replace" : "Add"), &p, replace});
    return out;
}

// Every entry read by Python's zipfile (CRC checked): name|size|CRC lines, sorted; empty when the
// archive does not read whole.
std::string Entries(const fs::path& zip) {
    const TRun r = Command("python3 -c " +
                           Quote("import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                                 "print('\\n'.join(sorted('%s|%d|%08X'%(i.filename,i.file_size,i.CRC) for i in z.infolist())))") +
                           " " + Quote(zip.string()));
    return r.Status == 0 ? r.Out : "";
}

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

class ZipAttack : public ::testing::TestWithParam<TCase> {
protected:
    TestTempDir tmp;

    void Must(const std::string& line) {
        const TRun r = Command(line);
        ASSERT_EQ(r.Status, 0) << line << "\n" << r.Out;
    }

    TChildRun Update(const fs::path& dir, const std::string& at = {}, const std::string& move = {}) {
        const TCase& c = GetParam();
        return RunChild("DISABLED_ZipChild.Update", dir.string() + ".log",
                        {"OBT_ATTACK_ZIP=" + (dir / "a.zip").string() + "\t" + (c.Replace ? "d07/f3.txt" : "uj.txt"),
                         "OBT_ATTACK_ZIPTEMP=" + (dir / "temp").string()},
                        at, move);
    }
};

TEST_P(ZipAttack, EveryStepOfTheCommitHolds) {
    const TCase& c = GetParam();
    const std::uint64_t seed = Seed("ZipAttack." + c.Name);
    // Files of a few sizes in folders, written by the producer.
    const fs::path base = tmp / "alap";
    for (int d = 0; d < 10; ++d)
        for (int f = 0; f < 6; ++f) {
            const fs::path p = base / "src" / ("d0" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt");
            fs::create_directories(p.parent_path());
            std::ofstream o(p, std::ios::binary);
            std::mt19937 r(unsigned(d * 10 + f));
            const int n = (f == 5 ? 200000 : 3000) + d * 100;
            for (int i = 0; i < n; ++i) o.put(char('a' + r() % 7));
        }
    Must("cd " + Quote((base / "src").string()) + " && " + c.Producer->Command);
    fs::remove_all(base / "src");
    fs::create_directories(base / "temp");
    const std::string oldBytes = ReadAll(base / "a.zip");
    const std::string oldEntries = Entries(base / "a.zip");
    ASSERT_NE(oldEntries, "");

    // The first update lists the steps and gives the new archive's entries.
    const fs::path first = tmp / "elso";
    Must("cp -a " + Quote(base.string()) + " " + Quote(first.string()));
    const TChildRun listing = Update(first);
    ASSERT_EQ(listing.Result, 1) << listing.Output;
    const std::string newEntries = Entries(first / "a.zip");
    ASSERT_NE(newEntries, "");
    ASSERT_NE(newEntries, oldEntries);
    std::vector<TStepId> steps;
    for (const auto& s : listing.Steps)
        if (s.Where.rfind("zip.", 0) == 0) steps.push_back(s);
    ASSERT_FALSE(steps.empty());

    const auto movesFor = [](const TStepId&) { return std::vector<std::string>{"kill", "term"}; };
    const std::vector<TAttack> attacks = Sample(steps, seed, std::size_t(4 * Rounds()), movesFor);
    int serial = 0;
    for (const TAttack& a : attacks) {
        SCOPED_TRACE(a.Describe());
        std::printf("[ attack ] %s\n", a.Describe().c_str());
        std::fflush(stdout);
        const fs::path dir = tmp / ("t" + std::to_string(++serial));
        Must("cp -a " + Quote(base.string()) + " " + Quote(dir.string()));
        const TChildRun r = Update(dir, a.Step.Key(), a.Move);
        EXPECT_EQ(r.Status, 128 + (a.Move == "kill" ? SIGKILL : SIGTERM)) << a.Describe() << "\n" << r.Output;
        const bool old = ReadAll(dir / "a.zip") == oldBytes;
        if (!old) {
            EXPECT_EQ(Entries(dir / "a.zip"), newEntries)
                << a.Describe() << ": the archive is neither the old one nor the new one whole";
            const TRun t = Command("unzip -tq " + Quote((dir / "a.zip").string()) + " && 7z t -bd -bso0 " +
                                   Quote((dir / "a.zip").string()));
            EXPECT_EQ(t.Status, 0) << a.Describe() << ": " << t.Out;
        }
        // The same update again: it succeeds, and nothing of the killed one is left.
        const TChildRun again = Update(dir);
        EXPECT_EQ(again.Result, 1) << a.Describe() << ": the next update failed\n" << again.Output;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "a.zip" && e.path().filename() != "temp") left.push_back(e.path().filename().string());
        for (const auto& e : fs::directory_iterator(dir / "temp")) left.push_back("temp/" + e.path().filename().string());
        std::string l;
        for (const auto& x : left) l += " " + x;
        EXPECT_TRUE(left.empty()) << a.Describe() << ": left by the killed update after the next one:" << l;
        if (StopAfter(HasFailure())) break;
        fs::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(Producers, ZipAttack, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<TCase>& i) { return i.param.Name; });

}  // namespace

// The update in the child: OBT_ATTACK_ZIP names the archive and the entry to add or replace.
TEST(DISABLED_ZipChild, Update) {
    // A program that uses the engine with the system's own answer to a termination request: it
    // ends there and then (the test programs block it from the start, as the application does).
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    const auto job = Split(Env("OBT_ATTACK_ZIP"), '\t');
    ASSERT_EQ(job.size(), 2u);
    TChildObserver observer([] {});
    za::TZipArchiver zip;
    zip.SetFileName(job[0]);
    zip.SetTempDir(Env("OBT_ATTACK_ZIPTEMP"));
    zip.OpenWithMode(za::fmOpenReadWriteDenyWrite);
    zip.BeginUpdate();
    zip.AddTextEntry(job[1], std::string(150000, 'u') + "új tartalom\n", 32, 0);
    zip.EndUpdate();
    zip.Close();
    LogEnded(1);
}
