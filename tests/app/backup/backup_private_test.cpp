// A whole backup run as an ordinary user (uid 65534) in a child process, through backup_bench:
// what the run creates is readable by its owner only, and a link another user planted in a
// shared folder is never written through.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

    // backup_bench as uid 65534 with umask 022; its output (boxes, steps, result line).
    std::string Bench(const std::string& kind, const std::string& row, const fs::path& target, int* status) {
        const std::string command =
            "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + Quote(root) +
            " LOCALAPPDATA=" + Quote(root / "local") + " FIREBIRD_LOCK=" + Quote(root / "fblock") +
            " QT_QPA_PLATFORM=offscreen sh -c 'umask 022; exec \"$@\"' bench " + Quote(OBT_BINARY_DIR "/bench/backup_bench") +
            " --install " + Quote(root / "orbisca") + " --user Admin --password Orbisca1 --kind " + kind +
            " --target " + Quote(target) + " --work " + Quote(root / "munka") + " --rows " + row;
        return Shell(command, status);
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
    // The link is not the user's to replace: asked whether to replace what stands under the
    // record's name (answered Igen), the run cannot remove it, and the row fails with the reason.
    EXPECT_TRUE(fs::is_symlink(shared / "CEG001_2022.pdf"));
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("box: Nem sikerült törölni a fájlt: " + (shared / "CEG001_2022.pdf").string() +
                       " (Operation not permitted)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("result 2 "), std::string::npos) << out;
    EXPECT_EQ(ModeOf(shared / "CEG001_2022.zip"), 0600u);
    // No temporary file of the record stays behind.
    for (const auto& e : fs::directory_iterator(shared))
        EXPECT_TRUE(e.path().filename() == "CEG001_2022.pdf" || e.path().filename() == "CEG001_2022.zip")
            << e.path();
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
    EXPECT_NE(out.find("box: Nem sikerült a fájlt az archívumba tenni: " + document.string() + " (Permission denied)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("result 2 "), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(target / "CEG001_2022.zip"));
}
