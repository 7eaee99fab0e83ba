// The archive roads attacked at their steps: a dossier, a stand-alone archive and a package, to a
// folder and to the cloud (the Apache and rclone services), each over a set already in place.
// kill -9 (then a normal run of the same work), SIGTERM, Abort, and a colleague who swaps a
// folder the run uses for a link to the administrator's private folder or changes a document as
// it is read. After each: nothing of the private folder touched, the old complete set or the new
// complete set in the target, Hungarian boxes, a stop within a second; after a killed run's
// successor, nothing left by the killed one.
#include "AttackBoxes.h"
#include "FormsTestSupport.h"
#include "OpenSslOracle.h"
#include "WebDavTestEnv.h"
#include "backup/frmBackupProcess.h"
#include "cloud/zelWebDAVClient.h"
#include "common/AppTermination.h"
#include "common/MessageBox.h"

#include <QPushButton>
#include <QRegularExpression>

#include <grp.h>

using namespace attack;

namespace {

// A colleague's move, made before the test program starts anything of its own.
const char* const kRow = "CEG001/2022";
const char* const kBase = "CEG001_2022";
const QString kTestPhrase = QStringLiteral("0F1E2D3C4B5A69788796A5B4C3D2E1F00123456789ABCDEFFEDCBA9876543210");

std::string Read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Sha3(const fs::path& p) {
    const TRun r = Command("openssl dgst -sha3-512 -r " + Quote(p.string()));
    std::string hex = r.Out.substr(0, r.Out.find(' '));
    for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// The suffix the lying server gives a file whose MOVE it does elsewhere.
constexpr std::string_view kMisplaced = ".mashol";

// The files of a snapshot under visible names: neither hidden nor put elsewhere by the lying server.
std::map<std::string, std::string> Visible(std::map<std::string, std::string> files) {
    for (auto it = files.begin(); it != files.end();)
        it = it->first[0] == '.' || it->first.ends_with(kMisplaced) ? files.erase(it) : std::next(it);
    return files;
}

// Whether a cloud run left a journal in a folder (the scene's settings folder) for the next run.
bool JournalIn(const fs::path& folder) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".journal") return true;
    return false;
}

// Visible and hidden names of a folder.
std::vector<std::string> Names(const fs::path& folder, bool hidden) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string n = e.path().filename().string();
        // Apache's own properties, and what the lying server itself put under a name of its own
        // choosing (a MOVE done elsewhere): the program cannot know that name.
        if ((n[0] == '.') == hidden && n != ".DAV" && !n.ends_with(kMisplaced)) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// What the target folder holds: "" when it is a complete set of the kinds allowed, else what is wrong.
// A dossier: the archive and its record whose SHA3-512 is the archive's. A stand-alone archive:
// alone, listing obtools.dat, each line of which matches the archived bytes. Packages: each one
// read whole by the independent reader.
std::string CheckSet(const fs::path& folder, const std::string& kind, const std::string& scratch) {
    const std::vector<std::string> names = Names(folder, false);
    const fs::path zip = folder / (std::string(kBase) + ".zip"), pdf = folder / (std::string(kBase) + ".pdf");
    if (kind == "package") {
        for (const auto& n : names) {
            if (!QString::fromStdString(n).endsWith(".OB2")) return "a file that is not a package: " + n;
            fs::create_directories(scratch);
            const TRun r = Command("python3 " + Quote(OBT_SOURCE_DIR "/tests/app/backup/ob2check.py") + " " +
                                   Quote((folder / n).string()) + " " + Quote(scratch));
            fs::remove_all(scratch);
            if (r.Status != 0) return "the package " + n + " is not whole: " + r.Out;
        }
        return names.empty() ? "no package" : "";
    }
    if (!fs::exists(zip)) return "no archive (" + Join(names) + ")";
    const TRun t = Command("unzip -tq " + Quote(zip.string()));
    if (t.Status != 0) return "the archive does not read whole: " + t.Out;
    if (kind == "dossier") {
        if (names.size() != 2 || !fs::exists(pdf)) return "not an archive and its record: " + Join(names);
        const TRun text = Command("pdftotext " + Quote(pdf.string()) + " - | tr -d ' \\n'");
        if (text.Out.find(Sha3(zip)) == std::string::npos) return "the record is not the archive's (its SHA3-512 is not in it)";
        return "";
    }
    // Stand-alone.
    if (names.size() != 1) return "not a stand-alone archive alone: " + Join(names);
    fs::create_directories(scratch);
    struct Clean {
        std::string p;
        ~Clean() { fs::remove_all(p); }
    } clean{scratch};
    const TRun x = Command("python3 " + Quote(OBT_SOURCE_DIR "/tests/app/backup/standalonecheck.py") + " " + Quote(zip.string()) +
                           " " + Quote(scratch + "/x") + " ''");
    if (x.Status != 0) return "the stand-alone archive does not read: " + x.Out;
    if (!fs::exists(scratch + "/x/obtools.dat")) return "the stand-alone archive lists no obtools.dat";
    TestTempDir dir;
    OpenSslOracle oracle(dir);
    oracle.Key(kTestPhrase.toStdString());
    const std::string opened = oracle.Open(Read(scratch + "/x/obtools.dat"));
    std::ofstream(scratch + "/opened", std::ios::binary) << opened;
    const TRun lines = Command("python3 " + Quote(OBT_SOURCE_DIR "/tests/app/backup/standalonecheck.py") + " --manifest " +
                               Quote(scratch + "/opened"));
    if (lines.Status != 0) return "obtools.dat does not read: " + lines.Out;
    int files = 0;
    for (const auto& line : Split(lines.Out, '\n')) {
        if (line.empty() || line[0] == '!') continue;
        const auto eq = line.rfind('=');
        std::string name = line.substr(0, eq);
        std::replace(name.begin(), name.end(), '\\', '/');
        const fs::path file = fs::path(scratch + "/x") / name;
        const TRun sum = Command("sha1sum " + Quote(file.string()));
        std::string hex = sum.Out.substr(0, 40);
        for (char& c : hex) c = char(std::toupper(static_cast<unsigned char>(c)));
        if (sum.Status != 0 || hex != line.substr(eq + 1)) return "the manifest line of " + name + " does not match the archived bytes";
        ++files;
    }
    return files > 0 ? "" : "obtools.dat lists no file";
}

struct TRoad {
    const char* Name;
    const char* Kind;     // of this run
    const char* OldKind;  // of the set in place
    const char* Server;   // "" a folder target; the services' variable prefix for the cloud
};

void PrintTo(const TRoad& r, std::ostream* os) { *os << r.Name; }

// One attack's world: the installation, the target (a folder here or on the server), the work
// folder, and the administrator's private folder, under group-writable folders of the shared group.
struct TScene {
    fs::path Dir;
    fs::path Install() const { return Dir / "orbisca"; }
    fs::path Local() const { return Dir / "local"; }
    fs::path Target() const { return Dir / "cel"; }
    fs::path Work() const { return Dir / "munka"; }
    fs::path Private() const { return Dir / "titok"; }
    fs::path Year() const { return Install() / "Konyvvizsgalat" / "CEG001" / "2022"; }
};

class BackupAttack : public ::testing::TestWithParam<TRoad> {
protected:
    TestTempDir tmp;
    fs::path base;  // the scene every attack starts from: the old set in place
    std::optional<WebDavTestEnv> dav;
    std::string remoteBase;
    int serial = 0;
    bool asRoot = ::geteuid() == 0;

    fs::path RemoteDir(const std::string& folder) const { return fs::path(dav->filesRoot) / dav->user1 / folder; }

    std::vector<std::string> ChildEnv(const TScene& s, const std::string& kind, const std::string& remote) const {
        std::vector<std::string> env = {"LOCALAPPDATA=" + s.Local().string(),
                                        "OBT_ATTACK_ROAD=" + kind + "\t" + s.Install().string() + "\t" +
                                            (remote.empty() ? s.Target().string() : "/" + remote) + "\t" + s.Work().string()};
        if (dav) env.push_back("OBT_ATTACK_CLOUD=" + dav->user1 + "\t" + dav->password1);
        return env;
    }

    TChildRun Run(const TScene& s, const std::string& kind, const std::string& remote, const std::string& at = {},
                  const std::string& move = {}) {
        return RunChild("DISABLED_BackupChild.Run", s.Dir.string() + ".log", ChildEnv(s, kind, remote), at, move);
    }

    // A copy of the scene `from` (and of its remote folder) for one attack, its folders open to the
    // shared group, the private folder the administrator's alone.
    TScene Copy(const fs::path& from, const std::string& name, std::string& remote) {
        TScene s{tmp / name};
        Must("cp -a " + Quote(from.string()) + " " + Quote(s.Dir.string()));
        fs::create_directories(s.Work());
        fs::create_directories(s.Private() / "belso");
        for (const char* n : {"CEG001_2022.zip", "CEG001_2022.pdf", "titok.txt", "belso/titok.txt"})
            std::ofstream(s.Private() / n) << "az adminisztrátor titka\n";
        EXPECT_EQ(ShareWithTheGroup(s.Dir, s.Private()), "");
        if (dav) {
            // Through the server, which may keep its own picture of its folders.
            remote = WebDavTestEnv::Unique("tamadas");
            if (remoteBase.empty()) Dav("MKCOL", remote + "/");
            else Dav("COPY", remoteBase + "/", {"Destination: " + DavUrl(remote + "/"), "Depth: infinity"});
        }
        return s;
    }

    std::string DavUrl(const std::string& path) const {
        return "https://" + dav->host + "/remote.php/dav/files/" + dav->user1 + "/" + path;
    }
    void Dav(const std::string& method, const std::string& path, const std::vector<std::string>& headers = {}) {
        std::string line = "curl -sS -f -o /dev/null --cacert " + Quote(dav->caFile) + " -u " + Quote(dav->user1 + ":" + dav->password1) +
                           " -X " + method;
        for (const auto& h : headers) line += " -H " + Quote(h);
        Must(line + " " + Quote(DavUrl(path)));
    }

    void Must(const std::string& line) {
        const TRun r = Command(line);
        ASSERT_EQ(r.Status, 0) << line << "\n" << r.Out;
    }

    fs::path TargetOf(const TScene& s, const std::string& remote) const { return dav ? RemoteDir(remote) : s.Target(); }

    void SetUp() override {
        const TRoad& road = GetParam();
        if (*road.Server) {
            lying_ = std::string(road.Server) == "LYING";
            dav = WebDavTestEnv::Load(lying_ ? "WEBDAV_" : road.Server);
            if (!dav) {
                if (WebDavTestEnv::UnderCi()) FAIL() << road.Server << "HOST is not set: the service is not running";
                GTEST_SKIP() << "WebDAV service not running";
            }
        }
        // The shared group must reach every folder on the way.
        ::chmod(tmp.path().c_str(), 0755);
        std::string cloudServer = dav ? dav->host : "";
        if (lying_) {
            // The lying server in front of the Apache service, stopped by its process id.
            lieFile_ = tmp / "hazugsag";
            const fs::path portFile = tmp / "port";
            std::vector<std::string> argv = {"python3", OBT_SOURCE_DIR "/tests/attack/lying_dav.py", "--cert", dav->serverCert,
                                             "--key", dav->serverKey, "--cafile", dav->caFile, "--upstream", dav->host,
                                             "--port-file", portFile.string(), "--lie-file", lieFile_.string()};
            std::vector<char*> args;
            for (auto& s : argv) args.push_back(s.data());
            args.push_back(nullptr);
            const TPlainSpawn plain;
            ASSERT_EQ(::posix_spawnp(&liar_, "python3", nullptr, plain.Get(), args.data(), environ), 0);
            for (int i = 0; i < 1000 && !fs::exists(portFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(fs::exists(portFile)) << "the lying server did not start";
            std::ifstream in(portFile);
            std::string port;
            in >> port;
            cloudServer = "localhost:" + port;
        }
        // The installation, and the settings every run reads.
        fs::path first = tmp / "telepites";
        {
            Installation inst;
            inst.data->WriteSettingStr("ManifestPassPhrase", kTestPhrase);
            if (dav) {
                inst.data->WriteSettingStr("CloudServer", QString::fromStdString(cloudServer));
                inst.data->WriteSettingStr("CloudCaFile", QString::fromStdString(dav->caFile));
            }
            fs::create_directories(first);
            Must("cp -a " + Quote(inst.Path("orbisca").toStdString()) + " " + Quote(inst.Path("local").toStdString()) + " " +
                 Quote(first.string()));
        }
        fs::create_directories(first / "cel");
        // The administrator moved the company-year's folder to another place and linked it back (a link the
        // link rule follows: the same owner at both ends); its new place is group-writable, like
        // any document folder.
        const fs::path year = first / "orbisca/Konyvvizsgalat/CEG001/2022";
        fs::create_directories(first / "athelyezett");
        fs::rename(year, first / "athelyezett/2022");
        fs::create_directory_symlink("../../../athelyezett/2022", year);
        // The old set in place, by a run of its own kind.
        std::string remote;
        const TScene s = Copy(first, "alap", remote);
        const TChildRun old = Run(s, road.OldKind, remote);
        ASSERT_EQ(old.Result, 1) << "the run that puts the old set in place failed: " << Join(old.Boxes) << "\n" << old.Output;
        ASSERT_EQ(CheckSet(TargetOf(s, remote), road.OldKind, (tmp / "check").string()), "");
        base = s.Dir;
        remoteBase = remote;
        remotes_.push_back(remote);
    }

    void TearDown() override {
        if (liar_ > 0) {
            ::kill(liar_, SIGTERM);
            int st = 0;
            ::waitpid(liar_, &st, 0);
        }
        if (dav) {
            for (const auto& r : remotes_) Command("curl -s -o /dev/null --cacert " + Quote(dav->caFile) + " -u " +
                                                    Quote(dav->user1 + ":" + dav->password1) + " -X DELETE " + Quote(DavUrl(r + "/")));
        }
    }

    std::vector<std::string> remotes_;
    bool lying_ = false;
    fs::path lieFile_;
    pid_t liar_ = -1;

    // The old set's bytes, to tell it from a new one.
    std::map<std::string, std::string> oldSet_;

    bool OldSetAside(const TScene& s, const std::map<std::string, std::string>& all) const;

    // Checks the target after an attack: the old complete set as it was, or a new complete set.
    // `aside`: a killed run's target, which may hold a set in the middle of being put in place.
    void ExpectOldOrNew(const fs::path& target, const TAttack& a, int result, const TScene* aside = nullptr) {
        const TRoad& road = GetParam();
        const auto all = Snapshot(target);
        const auto visible = Visible(all);
        const bool old = visible == oldSet_;
        if (old) {
            // A run that says it put the new set in place must have done so.
            EXPECT_NE(result, 1) << a.Describe() << ": the run reported success, but the target holds the old set";
            return;
        }
        const std::string newSet = CheckSet(target, road.Kind, (tmp / "check").string());
        if (aside && !newSet.empty() && OldSetAside(*aside, all)) return;
        if (std::string(road.Kind) == "package") {
            EXPECT_EQ(newSet, "") << a.Describe() << ": " << target;
            return;
        }
        EXPECT_EQ(newSet, "") << a.Describe() << ": the target holds neither the old complete set nor a new one ("
                              << Join(Names(target, false)) << ")";
    }
};

// A set is put in place by renames (or MOVEs) one after another: a run killed between them leaves
// its journal, and every file of the old set still there, in place or under a hidden name aside;
// the next run finishes or rolls back (checked after it).
bool BackupAttack::OldSetAside(const TScene& s, const std::map<std::string, std::string>& all) const {
    bool journal = false;
    if (dav) {
        journal = JournalIn(s.Local());
    } else {
        for (const auto& [name, bytes] : all) journal = journal || name.find(".set-") != std::string::npos;
    }
    if (!journal) return false;
    for (const auto& [name, bytes] : oldSet_) {
        bool found = false;
        for (const auto& [n, b] : all) found = found || b == bytes;
        if (!found) return false;
    }
    return true;
}

TEST_P(BackupAttack, EveryStepHolds) {
    const TRoad road = GetParam();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::uint64_t seed = Seed("BackupAttack." + name);
    // The old set as it stands.
    oldSet_ = Snapshot(dav ? RemoteDir(remoteBase) : base / "cel");
    // The first run: the steps of this road, and that it succeeds unattacked.
    std::string remote;
    TScene first = Copy(base, "elso", remote);
    remotes_.push_back(remote);
    const TChildRun listing = Run(first, road.Kind, remote);
    ASSERT_EQ(listing.Result, 1) << Join(listing.Boxes) << "\n" << listing.Output;
    ASSERT_FALSE(listing.Steps.empty()) << "the road reported no step";
    EXPECT_EQ(CheckSet(TargetOf(first, remote), road.Kind, (tmp / "check").string()), "");
    std::printf("[ attack ] %s: %zu steps, %zu labels\n", name.c_str(), listing.Steps.size(),
                std::set<std::string>([&] {
                    std::set<std::string> l;
                    for (const auto& s : listing.Steps) l.insert(s.Where);
                    return l;
                }()).size());

    // The folders a colleague may swap (relative to the scene), and the moves at a step.
    std::vector<std::string> swaps = {"munka"};
    if (!dav) swaps.push_back("cel");
    swaps.push_back("orbisca/Konyvvizsgalat/CEG001");
    swaps.push_back("orbisca/Konyvvizsgalat/CEG001/2022");
    swaps.push_back("athelyezett/2022");  // the far end of the administrator's own link
    for (const auto& e : fs::directory_iterator(first.Year()))
        if (e.is_directory() && !e.is_symlink())
            swaps.push_back("orbisca/Konyvvizsgalat/CEG001/2022/" + e.path().filename().string());
    std::sort(swaps.begin() + 1, swaps.end());
    const auto movesFor = [&](const TStepId& s) {
        std::vector<std::string> m;
        if (lying_) {
            // This road is about the server's lies; the other moves are the other roads'.
            // A trickled answer is met with Abort or SIGTERM a second into it.
            if (s.Where == "cloud.move") {
                for (const char* lie : {"MOVE:201-undone", "MOVE:500-done", "MOVE:423", "MOVE:reset", "MOVE:423:abort",
                                        "MOVE:trickle:abort", "MOVE:trickle:term"})
                    m.push_back(std::string("lie:") + lie);
                // Only a new file's move in: an old file that the server puts elsewhere as it is
                // moved aside is out of any client's reach (it stands under a name the server
                // chose and told nobody), so no run could put the old set back.
                if (s.What.find(".upload-") != std::string::npos) {
                    m.push_back("lie:MOVE:elsewhere");
                    m.push_back("lie:MOVE:elsewhere-twin");
                }
            }
            if (s.Where == "cloud.propfind")
                for (const char* lie : {"PROPFIND:other-href", "PROPFIND:trickle:term"}) m.push_back(std::string("lie:") + lie);
            if (s.Where == "cloud.put")
                for (const char* lie : {"PUT:500-done", "PUT:trickle:abort"}) m.push_back(std::string("lie:") + lie);
            return m;
        }
        m = {"kill", "term", "abort"};
        if (!asRoot) return m;
        for (const auto& f : swaps) m.push_back("swap:" + f);
        if (s.Where == "zip.read-source") {
            m.push_back("append");
            m.push_back("replace");
        }
        return m;
    };
    const std::size_t count = std::size_t(5 * Rounds());
    const std::vector<TAttack> attacks = Sample(listing.Steps, seed, count, movesFor);

    for (const TAttack& a : attacks) {
        SCOPED_TRACE(a.Describe());
        std::printf("[ attack ] %s\n", a.Describe().c_str());
        std::fflush(stdout);
        std::string remote;
        TScene s = Copy(base, "t" + std::to_string(++serial), remote);
        remotes_.push_back(remote);
        std::string move = a.Move;
        fs::path realTarget = TargetOf(s, remote);
        if (move.rfind("swap:", 0) == 0) {
            const fs::path folder = s.Dir / move.substr(5);
            move = "swap\t" + folder.string() + "\t" + s.Private().string();
            if (folder == s.Target()) realTarget = folder.string() + ".kolléga";
        } else if (move.rfind("lie:", 0) == 0) {
            std::string lie = move.substr(4);
            std::replace(lie.begin(), lie.end(), ':', '\t');
            move = "lie\t" + lieFile_.string() + "\t" + lie;
        } else if (move == "append") {
            move = "append\t@";
        } else if (move == "replace") {
            move = "replace\t@\t" + (s.Private() / "titok.txt").string();
        }
        const auto before = Snapshot(s.Private());
        TPrivateWatch watch(s.Private());
        const TChildRun r = Run(s, road.Kind, remote, a.Step.Key(), move);
        std::printf("[ attack ]   result %d, exit status %d%s\n", r.Result, r.Status, r.Boxes.empty() ? "" : ", boxes:");
        for (const auto& box : r.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
        std::fflush(stdout);
        ExpectPrivateUntouched(watch, s.Private(), before, a);
        ExpectMoveMade(r, a, move);
        ExpectHungarianBoxes(r, a);
        ExpectStoppedInTime(r, a);
        // A stop that the server's answers could not keep pace with (a trickle, a refusal met by
        // Abort as its request leaves) may leave the unit on the server half moved: then the box
        // must say that the upload is noted for the next run, and that run must finish it or put
        // the old set back, as after a kill.
        const bool stopped = a.Move == "abort" || a.Move == "term" || a.Move.ends_with(":abort") || a.Move.ends_with(":term");
        const bool noted = std::any_of(r.Boxes.begin(), r.Boxes.end(), [](const std::string& b) {
            return b.find("A program feljegyezte ezt a félbemaradt feltöltést") != std::string::npos;
        });
        if (a.Move != "kill" && dav && stopped && noted) {
            EXPECT_TRUE(r.Status == 0) << a.Describe() << ": exit status " << r.Status << "\n" << r.Output;
            const TChildRun again = Run(s, road.Kind, remote);
            std::printf("[ attack ]   the next run: result %d\n", again.Result);
            EXPECT_EQ(again.Result, 1) << a.Describe() << ": the run after the stop failed\n" << again.Output;
            ExpectHungarianBoxes(again, a);
            EXPECT_EQ(CheckSet(realTarget, road.Kind, (tmp / "check").string()), "") << a.Describe() << ": after the next run";
        } else if (a.Move != "kill") {
            EXPECT_TRUE(r.Status == 0) << a.Describe() << ": exit status " << r.Status << "\n" << r.Output;
            ExpectOldOrNew(realTarget, a, r.Result);
            // A stopped or refused run leaves nothing aside in a target folder (a server may still
            // be taking in a cut upload under its hidden name: that one is the next run's to tidy).
            if (!dav) EXPECT_EQ(Join(Names(realTarget, true)), "") << a.Describe() << ": left in the target";
        } else {
            EXPECT_EQ(r.Status, 128 + SIGKILL) << r.Output;
            ExpectOldOrNew(realTarget, a, -1, &s);
            // The same work again: it succeeds, and what the killed run left is gone.
            const TChildRun again = Run(s, road.Kind, remote);
            EXPECT_EQ(again.Result, 1) << a.Describe() << ": the run after the kill failed\n" << again.Output;
            ExpectHungarianBoxes(again, a);
            EXPECT_EQ(CheckSet(realTarget, road.Kind, (tmp / "check").string()), "") << a.Describe() << ": after the next run";
            EXPECT_EQ(Join(Names(realTarget, true)), "") << a.Describe() << ": the killed run's leftovers stay in the target";
            // A cloud run keeps the record it uploaded in the work folder, as the user's copy.
            std::vector<std::string> work = Names(s.Work(), false);
            if (dav) work.erase(std::remove(work.begin(), work.end(), std::string(kBase) + ".pdf"), work.end());
            EXPECT_EQ(Join(work), "") << a.Describe() << ": the killed run's leftovers stay in the work folder";
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(s.Dir, ec);
        }
        if (StopAfter(HasFailure())) break;
    }
}

const TRoad kRoads[] = {
    {"DossierOverDossierToAFolder", "dossier", "dossier", ""},
    {"StandaloneOverDossierToAFolder", "standalone", "dossier", ""},
    {"StandaloneOverStandaloneToAFolder", "standalone", "standalone", ""},
    {"PackageToAFolder", "package", "package", ""},
    {"DossierOverDossierToApache", "dossier", "dossier", "WEBDAV_"},
    {"StandaloneOverDossierToApache", "standalone", "dossier", "WEBDAV_"},
    {"DossierOverDossierToRclone", "dossier", "dossier", "RCLONEDAV_"},
    {"StandaloneOverDossierToRclone", "standalone", "dossier", "RCLONEDAV_"},
    {"PackageToRclone", "package", "package", "RCLONEDAV_"},
    {"DossierOverDossierToNginx", "dossier", "dossier", "NGINXDAV_"},
    {"DossierOverDossierToALyingServer", "dossier", "dossier", "LYING"},
    {"StandaloneOverDossierToALyingServer", "standalone", "dossier", "LYING"},
    {"StandaloneOverDossierToNginx", "standalone", "dossier", "NGINXDAV_"},
};

INSTANTIATE_TEST_SUITE_P(Roads, BackupAttack, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<TRoad>& i) { return std::string(i.param.Name); });

// Each new file's move into place on the lying server, met by what the server may do there:
// - a refusal (423) as Abort or a termination request comes: the roll-back runs in the moments a
//   stop leaves, so the run ends within a second with the old pair back in place, nothing half
//   moved and nothing noted for the next run, and its box says that the old pair stayed;
// - a MOVE done under another name, the server then describing a file of the right size and time
//   under the name, with another entity tag: the run never reports success; the old pair is back.
// The lying server's attacks at each new file's move into place.
class LyingServerMoves : public BackupAttack {
protected:
    // Runs the road once unattacked, the old set taken first, and gives one attack per lie at each
    // move of a new file into place; `remote` is the folder of that run.
    void AttacksAtNewFilesMoves(const std::vector<const char*>& lies, std::string& remote, std::vector<TAttack>& attacks) {
        oldSet_ = Snapshot(RemoteDir(remoteBase));
        TScene first = Copy(base, "elso", remote);
        remotes_.push_back(remote);
        const TChildRun listing = Run(first, GetParam().Kind, remote);
        ASSERT_EQ(listing.Result, 1) << Join(listing.Boxes) << "\n" << listing.Output;
        for (const TStepId& step : listing.Steps)
            if (step.Where == "cloud.move" && step.What.find(".upload-") != std::string::npos)
                for (const char* lie : lies) attacks.push_back({step, lie});
    }
};

TEST_P(LyingServerMoves, ANewFilesMoveInRefusedOrMisreported) {
    const TRoad road = GetParam();
    std::string remote;
    std::vector<TAttack> attacks;
    ASSERT_NO_FATAL_FAILURE(AttacksAtNewFilesMoves({"lie:MOVE:423:abort", "lie:MOVE:423:term", "lie:MOVE:elsewhere-twin"}, remote, attacks));
    ASSERT_EQ(attacks.size(), std::string(road.Kind) == "dossier" ? 6u : 3u);
    for (const TAttack& a : attacks) {
        SCOPED_TRACE(a.Describe());
        TScene s = Copy(base, "t" + std::to_string(++serial), remote);
        remotes_.push_back(remote);
        std::string lie = a.Move.substr(4);
        std::replace(lie.begin(), lie.end(), ':', '\t');
        const TChildRun r = Run(s, road.Kind, remote, a.Step.Key(), "lie\t" + lieFile_.string() + "\t" + lie);
        std::printf("[ attack ] %s: result %d\n", a.Describe().c_str(), r.Result);
        for (const auto& box : r.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
        ExpectMoveMade(r, a, a.Move);
        ExpectHungarianBoxes(r, a);
        ExpectStoppedInTime(r, a);
        EXPECT_EQ(r.Status, 0) << r.Output;
        const bool stopped = a.Move.find(":423:") != std::string::npos;
        EXPECT_EQ(r.Result, stopped ? 3 : 2);
        // The old pair as it was, and nothing else under a visible name.
        const auto visible = Visible(Snapshot(RemoteDir(remote)));
        EXPECT_TRUE(visible == oldSet_) << "the target holds " << Join(Names(RemoteDir(remote), false));
        const std::string boxes = Join(r.Boxes);
        EXPECT_NE(boxes.find("A felhőben a régi archívum és a régi jegyzőkönyv maradt."), std::string::npos) << boxes;
        EXPECT_EQ(boxes.find("feljegyezte"), std::string::npos) << boxes;
        EXPECT_FALSE(JournalIn(s.Local())) << "a journal was left for the next run";
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(s.Dir, ec);
        }
    }
}

// A server whose entity tags change as a file is moved (a MOVE made as a copy and a deletion): a
// new file moved into place is then described under its name with another tag than the one it had
// under its hidden name. The run knows it by its bytes and puts the new set in place, leaving
// nothing aside and no journal. Should it ever fail instead, the pair under the visible names is
// never half old, half new, nothing of the old set is lost while the new set is not whole, and a
// later run (the server still giving its own tags) finishes the unit or rolls it back.
TEST_P(LyingServerMoves, ANewFilesMoveRetagged) {
    const TRoad road = GetParam();
    std::string remote;
    std::vector<TAttack> attacks;
    ASSERT_NO_FATAL_FAILURE(AttacksAtNewFilesMoves({"lie:MOVE:retag"}, remote, attacks));
    ASSERT_FALSE(attacks.empty());
    for (const TAttack& a : attacks) {
        SCOPED_TRACE(a.Describe());
        TScene s = Copy(base, "t" + std::to_string(++serial), remote);
        remotes_.push_back(remote);
        const TChildRun r = Run(s, road.Kind, remote, a.Step.Key(), "lie\t" + lieFile_.string() + "\tMOVE\tretag");
        std::printf("[ attack ] %s: result %d\n", a.Describe().c_str(), r.Result);
        for (const auto& box : r.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
        ExpectMoveMade(r, a, a.Move);
        ExpectHungarianBoxes(r, a);
        EXPECT_EQ(r.Status, 0) << r.Output;
        const auto all = Snapshot(RemoteDir(remote));
        const auto visible = Visible(all);
        const bool old = visible == oldSet_;
        const std::string newSet = CheckSet(RemoteDir(remote), road.Kind, (tmp / "check").string());
        EXPECT_EQ(r.Result, 1) << Join(r.Boxes);
        EXPECT_EQ(newSet, "") << Join(r.Boxes);
        EXPECT_TRUE(old || newSet.empty()) << "the target holds neither the old set nor a new one: "
                                           << Join(Names(RemoteDir(remote), true)) << "\n" << Join(r.Boxes);
        if (newSet.empty()) {
            EXPECT_EQ(Join(Names(RemoteDir(remote), true)), "") << "left aside in the target";
            EXPECT_FALSE(JournalIn(s.Local())) << "a journal was left for the next run";
        } else {
            // The new set is not whole: the old one is still somewhere, none of it deleted.
            for (const auto& [name, bytes] : oldSet_) {
                bool kept = false;
                for (const auto& [n, b] : all) kept = kept || b == bytes;
                EXPECT_TRUE(kept) << name << " of the old set is lost";
            }
        }
        // The server keeps giving its own tags: a run after it finishes the unit or rolls it back.
        if (!old && !newSet.empty()) {
            const TChildRun again = Run(s, road.Kind, remote);
            std::printf("[ attack ]   the next run: result %d\n", again.Result);
            for (const auto& box : again.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
            const auto now = Visible(Snapshot(RemoteDir(remote)));
            EXPECT_TRUE(now == oldSet_ || CheckSet(RemoteDir(remote), road.Kind, (tmp / "check").string()).empty())
                << "after the next run the target holds " << Join(Names(RemoteDir(remote), false));
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(s.Dir, ec);
        }
    }
}

// A server that gives a moved file another tag, met where the run reads the file back to know it
// by its bytes: the server then sends other bytes of the file's length, one byte short, a login
// page as a 200 answer, drops the connection, or trickles the bytes and the run is stopped (Abort,
// SIGTERM) a second into them; or the run is killed, stopped or terminated as the reading is sent.
// What the run could not read it never takes for its own: it never reports success after a lie,
// the visible names never hold half the old pair beside another file, the old set stays (in place
// or aside), a stop ends the run within a second, and the next run (the server's readings honest
// again, its tags still its own) puts the new set in place and leaves nothing aside.
TEST_P(LyingServerMoves, ANewFilesReadingBackLiesOrIsCut) {
    const TRoad road = GetParam();
    std::string remote;
    std::vector<TAttack> attacks;
    ASSERT_NO_FATAL_FAILURE(AttacksAtNewFilesMoves({"lie:MOVE:retag-other", "lie:MOVE:retag-short", "lie:MOVE:retag-html",
                                                    "lie:MOVE:retag-reset", "lie:MOVE:retag-trickle:abort",
                                                    "lie:MOVE:retag-trickle:term"},
                                                   remote, attacks));
    ASSERT_FALSE(attacks.empty());
    // The reading itself: the archive's move into place retagged by a lie told before the run.
    const auto retagFirstMoveIn = [this] {
        const fs::path part = lieFile_.string() + ".part";
        std::ofstream(part) << "elore-" << ++serial << "\tMOVE\tretag\t.upload-\n";
        fs::rename(part, lieFile_);
    };
    {
        TScene s = Copy(base, "olvasas", remote);
        remotes_.push_back(remote);
        retagFirstMoveIn();
        const TChildRun r = Run(s, road.Kind, remote);
        ASSERT_EQ(r.Result, 1) << Join(r.Boxes) << "\n" << r.Output;
        std::size_t readings = 0;
        for (const TStepId& step : r.Steps)
            if (step.Where == "cloud.get" && step.What.find(".upload-") == std::string::npos) {
                ++readings;
                for (const char* m : {"kill", "abort", "term"}) attacks.push_back({step, m});
            }
        ASSERT_GT(readings, 0u) << "the retagged archive was not read back";
    }
    for (const TAttack& a : attacks) {
        SCOPED_TRACE(a.Describe());
        TScene s = Copy(base, "t" + std::to_string(++serial), remote);
        remotes_.push_back(remote);
        std::string move = a.Move;
        const bool lie = move.rfind("lie:", 0) == 0;
        if (lie) {
            std::string l = move.substr(4);
            std::replace(l.begin(), l.end(), ':', '\t');
            move = "lie\t" + lieFile_.string() + "\t" + l;
        } else {
            retagFirstMoveIn();
        }
        const TChildRun r = Run(s, road.Kind, remote, a.Step.Key(), move);
        std::printf("[ attack ] %s: result %d, exit status %d\n", a.Describe().c_str(), r.Result, r.Status);
        for (const auto& box : r.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
        ExpectMoveMade(r, a, move);
        ExpectHungarianBoxes(r, a);
        ExpectStoppedInTime(r, a);
        if (a.Move == "kill") {
            EXPECT_EQ(r.Status, 128 + SIGKILL) << r.Output;
        } else {
            EXPECT_EQ(r.Status, 0) << r.Output;
            if (lie) EXPECT_NE(r.Result, 1) << "a file the run could not read back was taken for its own";
        }
        if (a.Move == "lie:MOVE:retag-reset") {
            // Not read is not known: the box says so, and does not say that the bytes differ.
            const std::string boxes = Join(r.Boxes);
            EXPECT_NE(boxes.find("nem tudta visszaolvasni"), std::string::npos) << boxes;
            EXPECT_EQ(boxes.find("a tartalma más"), std::string::npos) << boxes;
        }
        const auto all = Snapshot(RemoteDir(remote));
        // Never half the old pair beside another file.
        int old = 0, other = 0;
        for (const auto& [name, bytes] : oldSet_) {
            const auto it = all.find(name);
            if (it == all.end()) continue;
            (it->second == bytes ? old : other) += 1;
        }
        EXPECT_FALSE(old > 0 && other > 0) << "half the old pair in place: " << Join(Names(RemoteDir(remote), true));
        ExpectOldOrNew(RemoteDir(remote), a, a.Move == "kill" ? -1 : r.Result, &s);
        const TChildRun again = Run(s, road.Kind, remote);
        std::printf("[ attack ]   the next run: result %d\n", again.Result);
        for (const auto& box : again.Boxes) std::printf("[ attack ]     %s\n", box.c_str());
        EXPECT_EQ(again.Result, 1) << "the run after it failed\n" << Join(again.Boxes);
        EXPECT_EQ(CheckSet(RemoteDir(remote), road.Kind, (tmp / "check").string()), "") << "after the next run";
        EXPECT_EQ(Join(Names(RemoteDir(remote), true)), "") << "left aside after the next run";
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(s.Dir, ec);
        }
        if (StopAfter(HasFailure())) break;
    }
}

const TRoad kLyingRoads[] = {
    {"DossierOverDossier", "dossier", "dossier", "LYING"},
    {"StandaloneOverDossier", "standalone", "dossier", "LYING"},
};

INSTANTIATE_TEST_SUITE_P(Lying, LyingServerMoves, ::testing::ValuesIn(kLyingRoads),
                         [](const ::testing::TestParamInfo<TRoad>& i) { return std::string(i.param.Name); });

}  // namespace

// The road in the child: a backup run as the settings form starts it, over the installation and
// folders OBT_ATTACK_ROAD names, with the attack's observer. Only run by the tests above.
TEST(DISABLED_BackupChild, Run) {
    const auto road = Split(Env("OBT_ATTACK_ROAD"), '\t');
    ASSERT_EQ(road.size(), 4u);
    InstallTerminationHandling();
    LogBoxes();
    InitAppPaths(QString::fromStdString(road[1]));
    TData data;
    Data = &data;
    data.LoadCompanyYears();
    TMemTable* table = data.kmCegEv;
    for (int i = 0; i < table->RecordCount(); ++i) {
        const QString id = table->Value(i, "CEG_STRID").toString() + "/" + table->Value(i, "DB_DATAYEAR").toString();
        table->SetValue(i, "DB_SELECTED", id == QLatin1String(kRow) ? 1 : 0);
    }
    table->SetFilter("DB_SELECTED = 1");
    table->SetFiltered(true);
    static const std::map<std::string, TArchiveType> kinds = {
        {"dossier", atDossier}, {"standalone", atStandalone}, {"package", atPackage}};
    int result = 0;
    {
        TFormBackupProcess form;
        const auto cloud = Split(Env("OBT_ATTACK_CLOUD"), '\t');
        if (cloud.size() == 2) {
            form.FCloudUrl = CloudUrl(QString::fromStdString(cloud[0]));
            form.FCloudUser = QString::fromStdString(cloud[0]);
            form.FCloudPassword = QString::fromStdString(cloud[1]);
        }
        form.SetTargetFolder(QString::fromStdString(road[2]));
        form.SetTempFolder(QString::fromStdString(road[3]));
        form.FArchiveType = kinds.at(road[0]);
        form.FCompressionLevel = 2;
        form.FIncludeAlap = 0;
        TChildObserver observer([&form] {
            OnWindowThread([&form] {
                if (auto* abort = form.findChild<QPushButton*>("btnAbort")) abort->click();
            });
        });
        result = form.exec();
        LogEnded(result);
    }
    Data = nullptr;
}
