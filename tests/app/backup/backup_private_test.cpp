// A whole backup run as an ordinary user (uid 65534) in a child process, through backup_bench:
// what the run creates is readable by its owner only, and a link another user planted in a
// shared folder is never written through.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command; its output, and its exit status in `status`.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int rc = ::pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

// The entries of `folder` whose names start with `prefix`, leaving out `except`.
std::vector<std::string> Named(const fs::path& folder, const std::string& prefix, const std::vector<std::string>& except = {}) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && std::find(except.begin(), except.end(), name) == except.end()) out.push_back(name);
    }
    return out;
}

struct OrdinaryUserRun : ::testing::Test {
    fs::path root;  // 0755, so that the ordinary user reaches what lies in it

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
        char templ[] = "/tmp/obt-private-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        ::chmod(root.c_str(), 0755);
        int status = 0;
        const std::string out =
            Shell(Quote(OBT_BINARY_DIR "/tests/fixtures/make_orbisca_fixture") + " " + Quote(root / "orbisca"), &status);
        ASSERT_EQ(status, 0) << out;
        for (const char* dir : {"local", "fblock", "munka", "sajat"}) fs::create_directories(root / dir);
        Shell("chown -R 65534:65534 " + Quote(root / "orbisca") + " " + Quote(root / "local") + " " +
              Quote(root / "fblock") + " " + Quote(root / "munka") + " " + Quote(root / "sajat"));
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
    }

    // The command line of backup_bench as uid 65534 with umask 022, over the installation
    // `install` (a folder under root).
    // `extra`: more options of the bench; `groups`: the child's groups (none when empty).
    std::string BenchCommand(const std::string& kind, const std::string& row, const fs::path& target,
                             const std::string& install = "orbisca", const std::string& extra = "",
                             const std::string& groups = "") {
        return "setpriv --reuid=65534 --regid=65534 " + (groups.empty() ? std::string("--clear-groups") : "--groups=" + groups) +
               " env LANG=C LC_ALL=C HOME=" + Quote(root) +
               " LOCALAPPDATA=" + Quote(root / "local") + " FIREBIRD_LOCK=" + Quote(root / "fblock") +
               " QT_QPA_PLATFORM=offscreen sh -c 'umask 022; exec \"$@\"' bench " + Quote(OBT_BINARY_DIR "/bench/backup_bench") +
               " --install " + Quote(root / install) + " --user Admin --password Orbisca1 --kind " + kind +
               " --target " + Quote(target) + " --work " + Quote(root / "munka") + " --rows " + row + " " + extra;
    }
    // backup_bench as uid 65534; its output (boxes, steps, result line).
    std::string Bench(const std::string& kind, const std::string& row, const fs::path& target, int* status,
                      const std::string& install = "orbisca", const std::string& extra = "",
                      const std::string& groups = "") {
        return Shell(BenchCommand(kind, row, target, install, extra, groups), status);
    }
    // backup_bench started in the background, its output going to `log`; the process id is the
    // bench's own (every program on the way replaces itself).
    pid_t StartBench(const std::string& kind, const std::string& row, const fs::path& target, const fs::path& log) {
        const std::string command = "exec " + BenchCommand(kind, row, target) + " >" + Quote(log) + " 2>&1";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
};

}  // namespace

TEST_F(OrdinaryUserRun, ArchiveAndRecordAreReadableByTheirOwnerOnly) {
    const fs::path target = root / "sajat" / "cel";
    fs::create_directories(target);
    ::chown(target.c_str(), kNobody, kNobody);
    int status = -1;
    const std::string out = Bench("dossier", "CEG001/2022", target, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("result 1 "), std::string::npos) << out;
    for (const char* name : {"CEG001_2022.zip", "CEG001_2022.pdf"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((target / name).c_str(), &st), 0) << name << "\n" << out;
        EXPECT_EQ(st.st_uid, kNobody) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    // Nothing else is left behind: no temporary file, no work folder.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target)) ++count;
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(fs::is_empty(root / "munka"));
}

TEST_F(OrdinaryUserRun, LinkPlantedUnderTheRecordsNameIsNeverWrittenThrough) {
    // A shared folder (sticky, writable by all, as the system's temporary folder) where another
    // user has planted a link under the name the record will get, pointing at a file of the user.
    const fs::path shared = root / "kozos";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path victim = root / "sajat" / "fontos.txt";
    std::ofstream(victim) << "fontos adat";
    ::chown(victim.c_str(), kNobody, kNobody);
    ::chmod(victim.c_str(), 0600);
    fs::create_symlink(victim, shared / "CEG001_2022.pdf");

    int status = -1;
    const std::string out = Bench("dossier", "CEG001/2022", shared, &status);
    EXPECT_TRUE(ReadAll(victim) == "fontos adat") << "the file behind the link was written\n" << out;
    EXPECT_EQ(ModeOf(victim), 0600u);
    // The link is not the user's to move: asked whether to replace what stands under the
    // record's name (answered Igen), the run cannot move it aside, so it puts nothing in place, and
    // the box says why and what stands under each name.
    EXPECT_TRUE(fs::is_symlink(shared / "CEG001_2022.pdf"));
    EXPECT_NE(status, 0) << out;
    const std::string pdf = (shared / "CEG001_2022.pdf").string(), zip = (shared / "CEG001_2022.zip").string();
    EXPECT_NE(out.find("box: Az új mentés nem került a helyére: nem sikerült félretenni a korábbi jegyzőkönyv (" + pdf +
                       ") fájlt (A művelet nem engedélyezett). | A(z) " + shared.string() + " mappában most ez áll: | " +
                       zip + ": nincs ilyen fájl | " + pdf +
                       ": ami korábban is ott volt (egy másik felhasználó fájlja)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("result 2 "), std::string::npos) << out;
    // No temporary file of the set stays behind.
    EXPECT_EQ(Named(shared, ""), std::vector<std::string>{"CEG001_2022.pdf"});
}

// A target folder the user may not write in: the box names the archive the user knows, in its
// folder, never the hidden temporary name, with the system's reason in Hungarian although the
// program runs under the C locale.
TEST_F(OrdinaryUserRun, AnArchiveThatCannotBeCreatedIsNamedWithItsFolder) {
    const fs::path target = root / "zart";
    fs::create_directories(target);
    ::chmod(target.c_str(), 0755);
    int status = -1;
    const std::string out = Bench("dossier", "CEG001/2022", target, &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("box: Nem sikerült létrehozni a fájlt: " + (target / "CEG001_2022.zip").string() +
                       " (Engedély megtagadva)\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(".part-"), std::string::npos) << out;
    EXPECT_NE(out.find("result 2 "), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(OrdinaryUserRun, UnreadableDocumentFailsTheRowWithItsNameAndReason) {
    const fs::path target = root / "sajat" / "cel";
    fs::create_directories(target);
    ::chown(target.c_str(), kNobody, kNobody);
    const fs::path document = root / "orbisca" / "Konyvvizsgalat" / "CEG001" / "2022" / "AuditDok" / "Szkennelt irat.pdf";
    ASSERT_TRUE(fs::exists(document));
    ::chmod(document.c_str(), 0);
    int status = -1;
    const std::string out = Bench("dossier", "CEG001/2022", target, &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("box: Nem sikerült a fájlt az archívumba tenni: " + document.string() + " (Engedély megtagadva)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("result 2 "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(target / "CEG001_2022.zip"));
}

// A run killed with kill -9 leaves its hidden temporary archive in the target folder and its work
// folder in the work folder; the next run removes them. A live run's temporaries (a run stopped
// while it writes) stay, and so does whatever someone else put under such a name: another
// owner's file, a link (and what it leads to), another owner's folder.
TEST_F(OrdinaryUserRun, TemporariesOfAKilledRunGoWithTheNextRunAndALiveRunsStay) {
    const fs::path target = root / "sajat" / "cel", work = root / "munka";
    fs::create_directories(target);
    ::chown(target.c_str(), kNobody, kNobody);
    // A document large enough that the archive is being written for a while.
    const fs::path big = root / "orbisca" / "Konyvvizsgalat" / "CEG001" / "2022" / "AuditDok" / "nagy.bin";
    int status = -1;
    Shell("head -c 48000000 /dev/urandom > " + Quote(big) + " && chown 65534:65534 " + Quote(big), &status);
    ASSERT_EQ(status, 0);
    // Another installation for a run beside the stopped one (a database is open to one process).
    const std::string made =
        Shell(Quote(OBT_BINARY_DIR "/tests/fixtures/make_orbisca_fixture") + " " + Quote(root / "orbisca2"), &status);
    ASSERT_EQ(status, 0) << made;
    Shell("chown -R 65534:65534 " + Quote(root / "orbisca2"));

    const fs::path victim = root / "sajat" / "fontos.txt";
    std::ofstream(victim) << "fontos adat";
    ::chown(victim.c_str(), kNobody, kNobody);
    ::chmod(victim.c_str(), 0600);
    const std::vector<std::string> plantedFiles = {".CEG009_2020.zip.part-Idegen", ".CEG008_2020.zip.part-Link01"};
    std::ofstream(target / plantedFiles[0]) << "masee";
    fs::create_symlink(victim, target / plantedFiles[1]);
    const std::vector<std::string> plantedFolders = {"OBTools-Idegen"};
    fs::create_directory(work / plantedFolders[0]);
    ::chmod((work / plantedFolders[0]).c_str(), 0700);
    std::ofstream(work / plantedFolders[0] / "x") << "x";

    // Waits until a run has its temporary archive and its work folder (names not in `known`).
    const auto waitForTemporaries = [&](std::vector<std::string> knownFiles, std::vector<std::string> knownFolders,
                                        std::string& file, std::string& folder) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (std::chrono::steady_clock::now() < until) {
            const auto files = Named(target, ".CEG001_2022.zip.part-", knownFiles);
            const auto folders = Named(work, "OBTools-", knownFolders);
            if (!files.empty() && !folders.empty()) {
                file = files[0];
                folder = folders[0];
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };

    const pid_t killed = StartBench("dossier", "CEG001/2022", target, root / "killed.log");
    std::string killedFile, killedFolder;
    const bool seen = waitForTemporaries(plantedFiles, plantedFolders, killedFile, killedFolder);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_TRUE(seen) << ReadAll(root / "killed.log");
    ASSERT_TRUE(fs::exists(target / killedFile));
    ASSERT_TRUE(fs::exists(work / killedFolder));
    ASSERT_FALSE(fs::exists(target / "CEG001_2022.zip"));

    // The next run removes them before it makes its own; it is stopped while it writes.
    const pid_t live = StartBench("dossier", "CEG001/2022", target, root / "live.log");
    std::vector<std::string> knownFiles = plantedFiles, knownFolders = plantedFolders;
    knownFiles.push_back(killedFile);
    knownFolders.push_back(killedFolder);
    std::string liveFile, liveFolder;
    const bool liveSeen = waitForTemporaries(knownFiles, knownFolders, liveFile, liveFolder);
    ::kill(live, SIGSTOP);
    EXPECT_TRUE(liveSeen) << ReadAll(root / "live.log");
    EXPECT_FALSE(fs::exists(target / killedFile));
    EXPECT_FALSE(fs::exists(work / killedFolder));

    // A whole run of the other installation into the same folders meanwhile.
    const std::string other = Bench("dossier", "CEG002/2023", target, &status, "orbisca2");
    EXPECT_EQ(status, 0) << other;
    EXPECT_NE(other.find("result 1 "), std::string::npos) << other;
    EXPECT_TRUE(fs::exists(target / liveFile)) << "a live run's temporary archive was removed";
    EXPECT_TRUE(fs::exists(work / liveFolder)) << "a live run's work folder was removed";

    ::kill(live, SIGCONT);
    int liveStatus = -1;
    ::waitpid(live, &liveStatus, 0);
    EXPECT_TRUE(WIFEXITED(liveStatus) && WEXITSTATUS(liveStatus) == 0) << ReadAll(root / "live.log");
    Shell("unzip -tq " + Quote(target / "CEG001_2022.zip"), &status);
    EXPECT_EQ(status, 0);

    // What others put under the temporaries' names is untouched, and nothing else is left.
    EXPECT_EQ(ReadAll(target / plantedFiles[0]), "masee");
    EXPECT_TRUE(fs::is_symlink(target / plantedFiles[1]));
    EXPECT_EQ(ReadAll(victim), "fontos adat");
    EXPECT_EQ(ReadAll(work / plantedFolders[0] / "x"), "x");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".CEG008_2020.zip.part-Link01", ".CEG009_2020.zip.part-Idegen",
                                               "CEG001_2022.pdf", "CEG001_2022.zip", "CEG002_2023.pdf", "CEG002_2023.zip"}));
    EXPECT_EQ(Named(work, ""), plantedFolders);
}

namespace {

// SHA3-512 of a file as the record shows it (upper-case hexadecimal).
std::string Sha3(const fs::path& file) {
    std::string out = Shell("openssl dgst -sha3-512 -r " + Quote(file) + " | cut -d' ' -f1 | tr a-f A-F | tr -d '\\n'");
    return out;
}

// True when the record beside `zip` carries the digest of exactly that archive.
bool RecordVouchesFor(const fs::path& zip) {
    fs::path pdf = zip;
    pdf.replace_extension(".pdf");
    const std::string digest = Sha3(zip);
    const std::string text = Shell("pdftotext " + Quote(pdf) + " - | tr -d ' \\n'");
    return digest.size() == 128 && text.find(digest) != std::string::npos;
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names = Named(folder, "");
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A colleague who shares a group with the user and may write in the folder that holds the target
// and in the target itself (2775) watches the target; the moment the new archive has its name,
// they rename the target away and put a link to the user's private folder in its place. Nothing
// in the private folder is touched, and the real target holds a whole set.
TEST_F(OrdinaryUserRun, AColleagueWhoSwapsTheTargetForALinkTouchesNothingPrivate) {
    constexpr gid_t kShared = 4242;
    constexpr uid_t kColleague = 65532;
    const fs::path shared = root / "kozos", target = shared / "cel", moved = shared / "cel-regi";
    fs::create_directories(target);
    for (const fs::path& p : {shared, target}) {
        ASSERT_EQ(::chown(p.c_str(), kNobody, kShared), 0);
        ASSERT_EQ(::chmod(p.c_str(), 02775), 0);
    }
    const fs::path secret = root / "sajat" / "titkos";
    fs::create_directories(secret);
    std::ofstream(secret / "CEG001_2022.pdf") << "privat jegyzokonyv";
    std::ofstream(secret / "CEG001_2022.zip") << "privat archivum";
    Shell("chown -R 65534:65534 " + Quote(secret) + " && chmod 0700 " + Quote(secret) + " && chmod 0600 " +
          Quote(secret) + "/*");
    // A document large enough that the record's digest takes a while.
    const fs::path big = root / "orbisca" / "Konyvvizsgalat" / "CEG001" / "2022" / "AuditDok" / "nagy.bin";
    int status = -1;
    Shell("head -c 32000000 /dev/urandom > " + Quote(big) + " && chown 65534:65534 " + Quote(big), &status);
    ASSERT_EQ(status, 0);
    std::string out = Bench("dossier", "CEG001/2022", target, &status, "orbisca", "", "4242");
    ASSERT_EQ(status, 0) << out;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t colleague = ::fork();
    if (colleague == 0) {
        const gid_t groups[] = {kShared};
        if (::setgroups(1, groups) != 0 || ::setresgid(kColleague, kColleague, kColleague) != 0 ||
            ::setresuid(kColleague, kColleague, kColleague) != 0)
            ::_exit(2);
        const int in = ::inotify_init();
        if (in < 0 || ::inotify_add_watch(in, target.c_str(), IN_MOVED_TO | IN_CREATE) < 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) ::_exit(4);
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && std::string(e->name) == "CEG001_2022.zip") {
                    if (::rename(target.c_str(), moved.c_str()) != 0 || ::symlink(secret.c_str(), target.c_str()) != 0)
                        ::_exit(5);
                    ::_exit(0);
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    out = Bench("dossier", "CEG001/2022", target, &status, "orbisca", "", "4242");
    int colleagueStatus = -1;
    for (int i = 0; i < 100 && ::waitpid(colleague, &colleagueStatus, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(colleague, &colleagueStatus, WNOHANG) == 0) {
        ::kill(colleague, SIGKILL);
        ::waitpid(colleague, &colleagueStatus, 0);
    }
    ASSERT_TRUE(WIFEXITED(colleagueStatus) && WEXITSTATUS(colleagueStatus) == 0) << "the colleague did not act\n" << out;

    EXPECT_EQ(ReadAll(secret / "CEG001_2022.pdf"), "privat jegyzokonyv") << out;
    EXPECT_EQ(ReadAll(secret / "CEG001_2022.zip"), "privat archivum") << out;
    EXPECT_EQ(Entries(secret), (std::vector<std::string>{"CEG001_2022.pdf", "CEG001_2022.zip"}));
    EXPECT_EQ(Entries(moved), (std::vector<std::string>{"CEG001_2022.pdf", "CEG001_2022.zip"})) << out;
    EXPECT_TRUE(RecordVouchesFor(moved / "CEG001_2022.zip")) << out;
}

// The same colleague may write in the folder that holds the work folder and in the work folder
// itself: the moment the first company-year's work folder appears, they rename the work folder
// away and put a link to the user's private folder in its place. The run goes on in the folder it
// held when it started: the next company-year's work folder is made there, and both go from there.
TEST_F(OrdinaryUserRun, AColleagueWhoSwapsTheWorkFolderForALinkTouchesNothingPrivate) {
    constexpr gid_t kShared = 4242;
    constexpr uid_t kColleague = 65532;
    const fs::path shared = root / "kozos", work = shared / "munka", moved = shared / "munka-regi";
    const fs::path target = root / "sajat" / "cel";
    fs::create_directories(work);
    fs::create_directories(target);
    for (const fs::path& p : {shared, work}) {
        ASSERT_EQ(::chown(p.c_str(), kNobody, kShared), 0);
        ASSERT_EQ(::chmod(p.c_str(), 02775), 0);
    }
    ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
    const fs::path secret = root / "sajat" / "titkos";
    fs::create_directories(secret);
    std::ofstream(secret / "titok.txt") << "privat";
    Shell("chown -R 65534:65534 " + Quote(secret) + " && chmod 0700 " + Quote(secret) + " && chmod 0600 " +
          Quote(secret) + "/*");
    // A document large enough that the first company-year takes a while after its work folder is made.
    const fs::path big = root / "orbisca" / "Konyvvizsgalat" / "CEG001" / "2022" / "AuditDok" / "nagy.bin";
    int status = -1;
    Shell("head -c 8000000 /dev/urandom > " + Quote(big) + " && chown 65534:65534 " + Quote(big), &status);
    ASSERT_EQ(status, 0);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t colleague = ::fork();
    if (colleague == 0) {
        const gid_t groups[] = {kShared};
        if (::setgroups(1, groups) != 0 || ::setresgid(kColleague, kColleague, kColleague) != 0 ||
            ::setresuid(kColleague, kColleague, kColleague) != 0)
            ::_exit(2);
        const int in = ::inotify_init();
        if (in < 0 || ::inotify_add_watch(in, work.c_str(), IN_CREATE) < 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t n = ::read(in, buf, sizeof buf);
            if (n <= 0) ::_exit(4);
            for (char* p = buf; p < buf + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0 && std::string(e->name).rfind("OBTools-", 0) == 0) {
                    if (::rename(work.c_str(), moved.c_str()) != 0 || ::symlink(secret.c_str(), work.c_str()) != 0)
                        ::_exit(5);
                    ::_exit(0);
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // Whatever the run does in the private folder, even what it undoes before it ends.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVE), 0);
    const std::string out =
        Bench("dossier", "CEG001/2022,CEG002/2023", target, &status, "orbisca", "--work " + Quote(work), "4242");
    int colleagueStatus = -1;
    for (int i = 0; i < 100 && ::waitpid(colleague, &colleagueStatus, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(colleague, &colleagueStatus, WNOHANG) == 0) {
        ::kill(colleague, SIGKILL);
        ::waitpid(colleague, &colleagueStatus, 0);
    }
    ASSERT_TRUE(WIFEXITED(colleagueStatus) && WEXITSTATUS(colleagueStatus) == 0) << "the colleague did not act\n" << out;

    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("result 1 "), std::string::npos) << out;
    alignas(inotify_event) char events[4096];
    const ssize_t seen = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LE(seen, 0) << "the run reached into the private folder\n" << out;
    EXPECT_EQ(Entries(secret), std::vector<std::string>{"titok.txt"}) << out;
    EXPECT_EQ(ReadAll(secret / "titok.txt"), "privat");
    EXPECT_EQ(Entries(moved), std::vector<std::string>{}) << out;
    EXPECT_TRUE(RecordVouchesFor(target / "CEG001_2022.zip")) << out;
    EXPECT_TRUE(RecordVouchesFor(target / "CEG002_2023.zip")) << out;
}

// kill -9 at each step that the set commit of a dossier re-run reports, then a run of another
// company-year into the same target: that run finishes or rolls back what the killed run left
// (and says so), so the target holds a whole pair, old or new, whose record carries the digest
// of the archive beside it, and nothing else of the killed run is left.
TEST_F(OrdinaryUserRun, AKillAtAnyStepOfTheSetCommitLeavesAWholePairAfterTheNextRun) {
    const fs::path target = root / "sajat" / "cel", work = root / "munka";
    fs::create_directories(target);
    ::chown(target.c_str(), kNobody, kNobody);
    const fs::path documents = root / "orbisca" / "Konyvvizsgalat" / "CEG001" / "2022" / "AuditDok";
    int status = -1;
    std::string out = Bench("dossier", "CEG001/2022", target, &status);
    ASSERT_EQ(status, 0) << out;
    // The steps of a re-run, as it reports them.
    out = Bench("dossier", "CEG001/2022", target, &status, "orbisca", "--steps");
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> labels;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string head, kind, where;
        words >> head >> kind >> where;
        if (head == "step:" && where.rfind("backup.set.", 0) == 0 &&
            std::find(labels.begin(), labels.end(), where) == labels.end())
            labels.push_back(where);
    }
    for (const char* needed : {"backup.set.write-journal", "backup.set.move-aside-archive", "backup.set.move-aside-record",
                               "backup.set.move-in-archive", "backup.set.move-in-record", "backup.set.remove-old-record",
                               "backup.set.remove-journal"})
        ASSERT_NE(std::find(labels.begin(), labels.end(), needed), labels.end()) << needed << "\n" << out;
    // The steps of the commit itself, from the journal's writing to its removal (what a kill
    // before them leaves, the temporaries, is the test above); after the first of them a journal
    // stands until the next run finishes or rolls back the set.
    labels.erase(labels.begin(), std::find(labels.begin(), labels.end(), "backup.set.write-journal"));
    labels.erase(std::find(labels.begin(), labels.end(), "backup.set.remove-journal") + 1, labels.end());
    const auto journalled = [&](const std::string& label) { return label != "backup.set.write-journal"; };
    int round = 0;
    for (const std::string& label : labels) {
        SCOPED_TRACE(label);
        // A new document each round, so that the new archive differs from the old one.
        std::ofstream(documents / ("uj-" + std::to_string(++round) + ".txt")) << label;
        const std::string killed = Bench("dossier", "CEG001/2022", target, &status, "orbisca", "--kill-at " + label);
        EXPECT_EQ(killed.find("result "), std::string::npos) << "not killed at " << label << "\n" << killed;
        const std::string next = Bench("dossier", "CEG002/2023", target, &status);
        EXPECT_EQ(status, 0) << next;
        EXPECT_EQ(journalled(label), next.find("box: Egy korábbi, félbeszakadt mentés") != std::string::npos) << next;
        EXPECT_EQ(next.find("nem tudott rendbe tenni"), std::string::npos) << next;
        EXPECT_TRUE(RecordVouchesFor(target / "CEG001_2022.zip")) << next;
        EXPECT_EQ(Entries(target), (std::vector<std::string>{"CEG001_2022.pdf", "CEG001_2022.zip", "CEG002_2023.pdf",
                                                              "CEG002_2023.zip"}));
        EXPECT_TRUE(fs::is_empty(work));
    }
}
