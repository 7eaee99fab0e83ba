// An update killed at any moment (kill -9 or a termination request, the process's default answer
// to it) leaves the archive as it was or as the update makes it, nothing in between, for archives
// of Info-ZIP, 7-Zip, Python and this engine and for adds, replacements, adds with a password and
// with AES. What a killed update left beside the archive goes with the next update. A write past
// the file-size limit fails like one on a full disk and leaves the archive as it was.
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace za;
using namespace ziptest;

namespace {

std::string Must(const std::string& cmd) {
    auto r = Shell(cmd);
    EXPECT_EQ(r.Status, 0) << cmd << "\n" << r.Output;
    return r.Output;
}

// Every entry as Python's zipfile lists it (name, size, CRC), one line each, in directory order;
// "ERROR ..." when it cannot open the file.
std::string PyListing(const std::string& archive) {
    const std::string script =
        "import zipfile,sys\n"
        "try:\n"
        "  with zipfile.ZipFile(sys.argv[1]) as z:\n"
        "    for i in z.infolist(): print(i.filename.encode('utf-8','surrogateescape').hex(), i.file_size, i.CRC, i.compress_type)\n"
        "except Exception as e:\n"
        "  print('ERROR', e)\n";
    return Shell("python3 -c " + Quote(script) + " " + Quote(archive)).Output;
}

// What unzip, 7z and Python find wrong with the archive (unzip only lists an AES archive: it
// cannot decrypt one); empty when all three accept it.
std::string ReadersFaults(const std::string& archive, const std::string& password, bool aes) {
    std::string faults;
    const std::string pass = password.empty() ? "" : " -P " + Quote(password);
    auto u = Shell((aes ? "unzip -lqq " : "unzip -tqq" + pass + " ") + Quote(archive));
    if (u.Status != 0) faults += "unzip: " + u.Output;
    faults += SevenZipFaults(archive, password);
    if (PyListing(archive).starts_with("ERROR")) faults += "python: " + PyListing(archive);
    return faults;
}

struct Update {
    const char* name;
    std::string password;
    TZACryptoAlgorithm method;
    bool replace;  // the entry listed first gets new content; else an entry is added
};

const Update kUpdates[] = {
    {"add", "", caPkzipClassic, false},
    {"replace", "", caPkzipClassic, true},
    {"add with a password", "jelszo", caPkzipClassic, false},
    {"add with AES-256", "jelszo", caAES_256, false},
};

// Runs the update on the archive at path (in this process), after prepare (events).
void RunUpdate(const std::string& path, const Update& u, const std::string& content,
               const std::function<void(TZipArchiver&)>& prepare = {}) {
    TZipArchiver zip;
    if (prepare) prepare(zip);
    zip.SetFileName(path);
    zip.SetPassword(u.password);
    zip.EncryptionMethod = u.method;
    zip.SetCompressionLevel(clNormal);
    zip.OpenWithMode(fmOpenReadWriteDenyWrite);
    std::string name = "added-by-update.bin";
    if (u.replace) name = zip.DirManager()->Directory.ItemPtr(0).StoredName;
    zip.AddTextEntry(name, content, 32, 45292.5);
    zip.Close();
}

// The names in folder that begin with prefix.
std::vector<std::string> NamesStartingWith(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

class ZipCrashSafe : public ::testing::Test {
protected:
    void SetUp() override {
        out = t.str() + "/";
        WriteFile(t / "src/d/a.txt", "text of the tree\n");
        WriteFile(t / "src/d/empty.txt", "");
        WriteFile(t / "src/d/sub/mixed.txt", MixedText(3000000, 3));
        WriteFile(t / "src/d/noise.bin", NoiseBytes(2000000, 4));
        for (int i = 0; i < 200; ++i) WriteFile(t / ("src/d/many/f" + std::to_string(i) + ".txt"), "file " + std::to_string(i) + "\n");
        const std::string src = Quote((t / "src").string());
        Must("cd " + src + " && zip -q -r " + Quote(out + "infozip.zip") + " d");
        Must("cd " + src + " && 7z a -tzip " + Quote(out + "7zip.zip") + " d");
        Must("cd " + src + " && python3 -c " +
             Quote("import zipfile,os,sys\n"
                   "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                   "  for r,ds,fs in sorted(os.walk('d')):\n"
                   "    for f in sorted(fs): z.write(os.path.join(r,f))\n") +
             " " + Quote(out + "python.zip"));
        TZipArchiver zip;
        zip.SetFileName(out + "engine.zip");
        zip.SetCompressionLevel(clNormal);
        zip.OpenWithMode(fmCreate);
        zip.SetBaseDir((t / "src").string());
        zip.AddMatchingFiles("d\\*.*", 0x28BF);
        zip.Close();
    }

    TestTempDir t;
    std::string out;
};

}  // namespace

TEST_F(ZipCrashSafe, AnUpdateKilledAtAnyMomentLeavesTheOldOrTheNewArchive) {
    const std::vector<std::string> kinds = {"infozip", "7zip", "python", "engine"};
    const std::string content = MixedText(4000000, 11);
    // The outcome of each undisturbed update, and how long it takes in a child of its own.
    std::map<std::pair<std::string, int>, std::string> expected;
    std::map<std::pair<std::string, int>, double> seconds;
    for (const auto& kind : kinds) {
        for (int u = 0; u < 4; ++u) {
            const std::string path = out + "expected.zip";
            WriteFile(path, ReadFile(out + kind + ".zip"));
            const auto start = std::chrono::steady_clock::now();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                RunUpdate(path, kUpdates[u], content);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            seconds[{kind, u}] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            expected[{kind, u}] = PyListing(path);
            ASSERT_EQ(ReadersFaults(path, kUpdates[u].password, kUpdates[u].method != caPkzipClassic), "") << kind << ", " << kUpdates[u].name;
        }
    }
    const unsigned seed = 4301;
    std::printf("seed %u\n", seed);
    std::mt19937 random(seed);
    int oldKept = 0, newMade = 0;
    const std::string path = out + "work.zip";
    for (int round = 0; round < 40; ++round) {
        const std::string kind = kinds[random() % kinds.size()];
        const int u = static_cast<int>(random() % 4);
        const int signal = random() % 2 ? SIGKILL : SIGTERM;
        // Anywhere from before the update opens the archive to just after it ends.
        const double delay = seconds[{kind, u}] * 1.2 * std::uniform_real_distribution<double>(0, 1)(random);
        SCOPED_TRACE("round " + std::to_string(round) + ": " + kind + ", " + kUpdates[u].name + ", " +
                     (signal == SIGKILL ? "kill -9" : "SIGTERM") + " after " + std::to_string(delay) + " s");
        WriteFile(path, ReadFile(out + kind + ".zip"));
        const std::string before = ReadFile(path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                RunUpdate(path, kUpdates[u], content);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        ::kill(child, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the update failed on its own";
        if (ReadFile(path) == before) {
            ++oldKept;
            continue;
        }
        ++newMade;
        EXPECT_EQ(ReadersFaults(path, kUpdates[u].password, kUpdates[u].method != caPkzipClassic), "");
        EXPECT_EQ(PyListing(path), (expected[{kind, u}]));
    }
    std::printf("old archive %d times, new archive %d times\n", oldKept, newMade);
    // Whatever the kills left beside the archive goes with the next update.
    RunUpdate(path, kUpdates[0], "after");
    EXPECT_EQ(NamesStartingWith(out, ".work.zip."), std::vector<std::string> {});
    EXPECT_EQ(ReadersFaults(path, "", false), "");
}

// What a killed update left beside the archive is removed by the next update of that archive,
// unless it is locked (an update still running) or it is not of the form or the owner the engine
// gives its own files. Neither does a killed update leave anything in the temporary folder.
TEST_F(ZipCrashSafe, LeftoversOfKilledUpdatesGoWithTheNextUpdate) {
    const std::string path = out + "work.zip";
    const std::string temp = out + "tmp";
    std::filesystem::create_directories(temp);
    WriteFile(path, ReadFile(out + "infozip.zip"));
    // A replacement killed while it writes the new entry, its new archive half written.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TZipArchiver zip;
        zip.SetFileName(path);
        zip.SetTempDir(temp);
        zip.OpenWithMode(fmOpenReadWriteDenyWrite);
        zip.OnFileProgress = [](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
            if (p == ppProcess) ::raise(SIGKILL);
        };
        zip.AddTextEntry(zip.DirManager()->Directory.ItemPtr(0).StoredName, MixedText(3000000, 5), 32, 0);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::vector<std::string> dead = NamesStartingWith(out, ".work.zip.");
    ASSERT_EQ(dead.size(), 1u) << "the killed update left no new archive beside the old one";
    EXPECT_EQ(NamesStartingWith(temp, ""), std::vector<std::string> {});
    EXPECT_EQ(ReadFile(path), ReadFile(out + "infozip.zip"));

    // Files the engine cannot prove its own: one locked by a living process, one of another name
    // form, and a link.
    const std::string locked = ".work.zip.abcdefgh", otherForm = ".work.zip.ABCDEFGH", link = ".work.zip.zzzzzzzz";
    WriteFile(out + locked, "a living update's");
    WriteFile(out + otherForm, "not the engine's");
    ASSERT_EQ(::symlink("work.zip", (out + link).c_str()), 0);
    const int held = ::open((out + locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // The lock is held by another process: locks of this one's descriptors would not stop it.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::pause();
        ::_exit(0);
    }
    ::close(held);
    RunUpdate(path, kUpdates[0], "after");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    std::vector<std::string> left = NamesStartingWith(out, ".work.zip.");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {otherForm, locked, link}));
    EXPECT_EQ(ReadersFaults(path, "", false), "");
}

// Under a file-size limit below what the update needs, the update fails with the system's reason
// (the process lives on), the archive stays as it was and nothing is left beside it.
TEST_F(ZipCrashSafe, AWritePastTheFileSizeLimitFailsAndLeavesTheArchive) {
    const std::string path = out + "work.zip";
    const std::size_t size = ReadFile(out + "infozip.zip").size();
    // The limit reached while the new entry is written, or while the kept bytes are copied.
    for (const std::size_t limit : {size + 100000, size / 2})
    for (const Update& u : kUpdates) {
        SCOPED_TRACE(std::string(u.name) + ", limit " + std::to_string(limit));
        WriteFile(path, ReadFile(out + "infozip.zip"));
        const std::string before = ReadFile(path);
        const std::string report = out + "report";
        std::filesystem::remove(report);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit low {limit, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &low);
            // A failure is answered as the program answers it: the update is given up.
            std::string failure;
            auto record = [&](TZipArchiver& zip) {
                zip.OnProcessFileFailure = [&](TZABaseArchiver& z, const std::string&, TZAProcessOperation, std::int32_t,
                                               std::int32_t, const std::string& m, TZAAction& a) {
                    failure = std::string(std::strerror(z.FailureSystemError())) + ": " + m;
                    a = fxaAbort;
                };
            };
            try {
                RunUpdate(path, u, NoiseBytes(3000000, 8), record);
            } catch (const std::exception& e) {
                int error = 0;
                if (const auto* z = dynamic_cast<const EZAException*>(&e)) error = z->SystemError;
                if (const auto* s = dynamic_cast<const EZAStreamError*>(&e)) error = s->Errno;
                failure = std::string(std::strerror(error)) + ": " + e.what();
            }
            const rlimit none {RLIM_INFINITY, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &none);
            WriteFile(report, failure);
            ::_exit(failure.empty() ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the update reported success";
        EXPECT_NE(ReadFile(report).find(std::strerror(EFBIG)), std::string::npos) << ReadFile(report);
        EXPECT_EQ(ReadFile(path), before);
        EXPECT_EQ(NamesStartingWith(out, ".work.zip."), std::vector<std::string> {});
    }
}

// A file its caller holds and names through its descriptor (as a program does with an archive it
// keeps unseen until it puts it in place itself) cannot have another file put under that name:
// its updates are made in the file itself, and every reader opens the result.
TEST_F(ZipCrashSafe, AnArchiveNamedThroughItsDescriptorIsUpdatedInItself) {
    const std::string path = out + "held.zip";
    for (const Update& u : kUpdates) {
        SCOPED_TRACE(u.name);
        WriteFile(path, ReadFile(out + "infozip.zip"));
        const std::string listed = PyListing(path);
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat before {};
        ASSERT_EQ(::fstat(fd, &before), 0);
        RunUpdate("/proc/self/fd/" + std::to_string(fd), u, NoiseBytes(300000, 9));
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file held was replaced by another";
        ::close(fd);
        EXPECT_EQ(ReadersFaults(path, u.password, u.method != caPkzipClassic), "");
        EXPECT_NE(PyListing(path), listed) << "the update did not reach the file";
    }
}
