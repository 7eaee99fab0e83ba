// The .ob1 container and its CRC helpers, checked by independent readers: Python's struct, zlib
// and bz2 (ob1check.py), `bzip2 -dc`, `bzip2 -t` and `lbzip2 -dc`, a decoder of its own.
#include "Bzip2Encoder.h"
#include "Ob1Container.h"
#include "WorkerAllocationFailure.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// While set, write() to this path takes no byte and returns 0, as a broken file system might.
namespace {
std::atomic<const char*> writesTakeNothing {nullptr};
}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    if (const char* path = writesTakeNothing.load()) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == path) return 0;
    }
    return ::syscall(SYS_write, fd, buf, count);
}

namespace {

using namespace ziptest;

// The size of the slices the writer compresses one by one.
constexpr std::size_t kSlice = Bzip2BlockEncoder::kMaxBlock;

// A database backup's look: runs of similar records, now and then a stretch of random bytes.
std::string Mixed(std::size_t n) {
    std::string s;
    std::uint32_t k = 0;
    while (s.size() < n) {
        if (k % 7 == 6) {
            s += NoiseBytes(3000 + k % 50000, k);
        } else {
            for (int r = 0; r < 200; ++r, ++k)
                s += "\x0a\x40 " + std::to_string(k) + " Kovács Irodaszer " + std::to_string(k * 7919 % 100000) +
                     std::string(k % 13, ' ') + std::string(k % 5 * 4, '\0');
        }
        ++k;
    }
    s.resize(n);
    return s;
}

// Runs of exactly four equal bytes, the input that the compressor's first run-length coding
// grows the most (5 bytes for 4).
std::string RunsOfFour(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i / 4) % 26);
    return s;
}

struct Case {
    const char* name;
    std::size_t size;
    std::string (*make)(std::size_t);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every reader must agree that `container` holds exactly `source`.
void CheckContainer(const std::string& container, const std::string& source) {
    const auto py = Shell("python3 " + Quote(std::string(OBT_SOURCE_DIR) + "/tests/ob1/ob1check.py") + " " +
                          Quote(container) + " " + Quote(source));
    EXPECT_EQ(py.Status, 0) << py.Output;
    EXPECT_EQ(py.Output, "OK\n");
    const auto cmp = Shell("tail -c +17 " + Quote(container) + " | bzip2 -dc | cmp - " + Quote(source));
    EXPECT_EQ(cmp.Status, 0) << cmp.Output;
    const auto test = Shell("tail -c +17 " + Quote(container) + " | bzip2 -t");
    EXPECT_EQ(test.Status, 0) << test.Output;
    const auto other = Shell("tail -c +17 " + Quote(container) + " | lbzip2 -dc -n 2 | cmp - " + Quote(source));
    EXPECT_EQ(other.Status, 0) << other.Output;
}

class Ob1Sizes : public ::testing::TestWithParam<Case> {};

TEST_P(Ob1Sizes, IndependentReadersGetTheSourceBack) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string(), target = (dir / "forras.ob1").string();
    const std::string data = GetParam().make(GetParam().size);
    WriteFile(source, data);
    const auto caller = std::this_thread::get_id();
    std::size_t pumps = 0;
    bool otherThread = false;
    WriteOb1Container(source, target, [&] {
        ++pumps;
        otherThread |= std::this_thread::get_id() != caller;
    });
    CheckContainer(target, source);
    EXPECT_EQ(ReadFile(target).substr(16, 4), "BZh9");
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_GE(pumps, (data.size() + kSlice - 1) / kSlice) << "the caller hears of every piece";
    EXPECT_FALSE(otherThread) << "progress is reported on the calling thread only";
}

std::string Zeros(std::size_t n) { return std::string(n, '\0'); }
std::string Random(std::size_t n) { return NoiseBytes(n, 99); }

// Inputs whose blocks are powers of a shorter word: the block sorting meets rotations equal in full.
std::string RepeatAb(std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 1; i < n; i += 2) s[i] = 'b';
    return s;
}
std::string RepeatRandom1000(std::size_t n) {
    const std::string word = NoiseBytes(1000, 7);
    std::string s;
    while (s.size() < n) s += word;
    s.resize(n);
    return s;
}
// The Fibonacci word: no period, yet every prefix recurs, which makes suffixes hard to tell apart.
std::string Fibonacci(std::size_t n) {
    std::string a = "b", b = "a";
    while (b.size() < n) {
        std::string next = b + a;
        a = std::move(b);
        b = std::move(next);
    }
    b.resize(n);
    return b;
}
// Only two byte values, so the coding alphabet is at its smallest.
std::string TwoSymbols(std::size_t n) {
    std::string s = NoiseBytes(n, 5);
    for (auto& c : s) c = (c & 1) ? 'x' : 'y';
    return s;
}
// Runs around the longest run the first coding takes (255), of two alternating byte values.
std::string LongRuns(std::size_t n) {
    std::string s;
    for (std::size_t len = 250; s.size() < n; len = len == 260 ? 250 : len + 1) s += std::string(len, s.size() % 2 ? 'q' : '\xff');
    s.resize(n);
    return s;
}

INSTANTIATE_TEST_SUITE_P(Table, Ob1Sizes,
    ::testing::Values(Case {"empty", 0, Mixed}, Case {"one_byte", 1, Mixed}, Case {"b32767", 32767, Mixed},
                      Case {"b32768", 32768, Mixed}, Case {"b32769", 32769, Mixed},
                      Case {"slice_minus_1", kSlice - 1, Mixed}, Case {"slice", kSlice, Mixed},
                      Case {"slice_plus_1", kSlice + 1, Mixed}, Case {"two_slices", 2 * kSlice, Mixed},
                      Case {"two_slices_plus_1", 2 * kSlice + 1, Mixed}, Case {"mixed_7MiB", 7 * 1024 * 1024 + 333, Mixed},
                      Case {"runs_of_four", 3 * kSlice + 5, RunsOfFour}, Case {"zeros_3MiB", 3 << 20, Zeros},
                      Case {"random_2MiB", (2 << 20) + 3, Random}, Case {"repeat_ab", kSlice + 77, RepeatAb},
                      Case {"repeat_random_word", 2 * kSlice, RepeatRandom1000},
                      Case {"fibonacci_word", kSlice + 1000, Fibonacci}, Case {"two_symbols", kSlice / 2, TwoSymbols},
                      Case {"long_runs", 2 << 20, LongRuns}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The pieces are compressed in whatever order the helpers finish them, yet the file is the same
// for any number of helpers.
TEST(Ob1Container, SameBytesForAnyNumberOfHelpers) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string();
    WriteFile(source, Mixed(5 * kSlice + 12345));
    std::string first;
    for (int threads : {1, 3, 8}) {
        const std::string target = (dir / ("t" + std::to_string(threads) + ".ob1")).string();
        WriteOb1Container(source, target, {}, threads);
        const std::string bytes = ReadFile(target);
        if (first.empty()) {
            CheckContainer(target, source);
            first = bytes;
        } else {
            EXPECT_TRUE(bytes == first) << threads << " helpers";
        }
    }
}

std::uint32_t ZlibCrc(std::string_view s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(Crc32, StandardCheckValueAfterComplement) {
    EXPECT_EQ(Crc32UpdateString(0xFFFFFFFFu, "123456789") ^ 0xFFFFFFFFu, 0xCBF43926u);
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, "123456789", 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
    // From a zero register one byte gives the table entry itself.
    EXPECT_EQ(Crc32Update(0, "\x01", 1), 0x77073096u);
    EXPECT_EQ(Crc32Update(0, "\x80", 1), 0xEDB88320u);
    EXPECT_EQ(Crc32Update(0, "\xff", 1), 0x2D02EF8Du);
}

TEST(Crc32, EmptyInputLeavesTheRegister) {
    EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(Crc32Update(0xFFFFFFFFu, "abc", 0), 0xFFFFFFFFu);
    EXPECT_EQ(Crc32UpdateString(0xDEADBEEFu, ""), 0xDEADBEEFu);
}

TEST(Crc32, SplitAnywhereGivesTheSameRegister) {
    const std::string data = NoiseBytes(1000, 7) + Mixed(3000);
    const std::uint32_t whole = Crc32UpdateString(0xFFFFFFFFu, data);
    EXPECT_EQ(whole ^ 0xFFFFFFFFu, ZlibCrc(data));
    for (std::size_t cut = 0; cut <= data.size(); cut += 37) {
        const std::string_view v(data);
        EXPECT_EQ(Crc32UpdateString(Crc32UpdateString(0xFFFFFFFFu, v.substr(0, cut)), v.substr(cut)), whole) << cut;
    }
}

TEST(Crc32, TableIsBuiltOnceWhateverTheThreads) {
    std::vector<std::thread> threads;
    std::vector<std::uint32_t> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            BuildCrc32Table();
            results[i] = Crc32UpdateString(0xFFFFFFFFu, "123456789") ^ 0xFFFFFFFFu;
        });
    for (auto& t : threads) t.join();
    for (auto r : results) EXPECT_EQ(r, 0xCBF43926u);
}

// Runs the writer and returns its error message; empty when it succeeded.
std::string ErrorOf(const std::string& source, const std::string& target, const std::function<void()>& pump = {}) {
    try {
        WriteOb1Container(source, target, pump);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

// A missing source, and one that opens but cannot be read (a folder).
TEST(Ob1ContainerFailure, UnreadableSourceLeavesNoTarget) {
    TestTempDir dir;
    std::filesystem::create_directory(dir / "mappa.GBK");
    for (const char* name : {"nincs.GBK", "mappa.GBK"}) {
        const std::string source = (dir / name).string(), target = source + ".ob1";
        const std::string error = ErrorOf(source, target);
        EXPECT_NE(error.find(source), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(target)) << name;
    }
}

TEST(Ob1ContainerFailure, ExistingTargetIsNeitherUsedNorRemoved) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string();
    WriteFile(source, Mixed(100000));
    WriteFile(dir / "regi.ob1", "an earlier file");
    std::filesystem::create_symlink(dir / "celpont", dir / "link.ob1");  // dangling: must not be created
    for (const char* name : {"regi.ob1", "link.ob1"}) {
        const std::string target = (dir / name).string();
        const std::string error = ErrorOf(source, target);
        EXPECT_NE(error.find(target), std::string::npos) << error;
    }
    EXPECT_EQ(ReadFile(dir / "regi.ob1"), "an earlier file");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ob1"));
    EXPECT_FALSE(std::filesystem::exists(dir / "celpont"));
}

TEST(Ob1ContainerFailure, WriteFailureRemovesThePartialTarget) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string(), target = (dir / "forras.ob1").string();
    WriteFile(source, Random(3 * kSlice));
    // A file size limit makes the writes fail part way (EFBIG) instead of a full disk.
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error = ErrorOf(source, target);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(error.find(target), std::string::npos) << error;
    EXPECT_NE(error.find("Write error"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(target));
}

// The same limit with the signal at the system's default (a process that never asked for it):
// the write still fails with the reason and the partial target goes, the process lives on.
TEST(Ob1ContainerFailure, TheFileSizeLimitDoesNotEndTheProcess) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string(), target = (dir / "forras.ob1").string();
    WriteFile(source, Random(3 * kSlice));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit small {};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = 1 << 20;
        setrlimit(RLIMIT_FSIZE, &small);
        const std::string error = ErrorOf(source, target);
        const bool ok = error.find(target) != std::string::npos && error.find("Write error") != std::string::npos &&
                        !std::filesystem::exists(target);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// A write that takes no byte is an error naming the target, not a loop that never ends. Run in a
// child that an alarm ends should it hang.
TEST(Ob1ContainerFailure, AWriteThatTakesNothingIsAnError) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string(), target = (dir / "forras.ob1").string();
    WriteFile(source, Mixed(kSlice / 2));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);
        writesTakeNothing = target.c_str();
        const std::string error = ErrorOf(source, target);
        writesTakeNothing = nullptr;
        if (error.find("Write error in file \"" + target + "\"") == std::string::npos) ::_exit(2);
        ::_exit(std::filesystem::exists(target) ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no write error naming the target, 3: target left behind";
}

// A helper that fails (here: no memory for its work buffers) fails the container with an error
// that names it.
TEST(Ob1ContainerFailure, AHelperFailureNamesTheTarget) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string(), target = (dir / "forras.ob1").string();
    WriteFile(source, Mixed(2 * kSlice));
    std::string error;
    {
        WorkerAllocationFailure noMemory;
        error = ErrorOf(source, target);
    }
    EXPECT_NE(error.find("\"" + target + "\""), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(target));
}

// In a child that runs as an ordinary user of its own under RLIMIT_NPROC, eight helpers are asked
// for: with no thread more allowed none can start and the caller compresses every piece; with two
// more, two start and the third fails. Either way the container is the one of a single helper,
// byte for byte.
TEST(Ob1ContainerFailure, AProcessLimitLeavesThePoolWithTheHelpersItGot) {
    TestTempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    const std::string source = (dir / "forras.GBK").string();
    WriteFile(source, Mixed(5 * kSlice + 12345));
    const std::string reference = (dir / "one.ob1").string();
    WriteOb1Container(source, reference, {}, 1);
    for (const int helpers : {0, 2}) {
        SCOPED_TRACE(std::to_string(helpers) + " more threads allowed");
        const std::filesystem::path out = dir / ("out" + std::to_string(helpers));
        std::filesystem::create_directories(out);
        std::filesystem::permissions(out, std::filesystem::perms::all);
        const std::string target = (out / "forras.ob1").string();
        const int status = RunAsLimitedUser(helpers, [&](const std::function<int()>& extraThreads) {
            int most = 0;
            WriteOb1Container(source, target, [&] { most = std::max(most, extraThreads()); }, 8);
            return most == helpers ? 0 : 20 + most;
        });
        EXPECT_EQ(status, 0) << "3: failure, 10: no user change, 2x: x helpers";
        EXPECT_TRUE(ReadFile(target) == ReadFile(reference));
    }
}

TEST(Ob1ContainerFailure, ExceptionFromTheCallerStopsAndRemovesTheTarget) {
    TestTempDir dir;
    const std::string source = (dir / "forras.GBK").string(), target = (dir / "forras.ob1").string();
    WriteFile(source, Mixed(4 * kSlice));
    int calls = 0;
    EXPECT_THROW(WriteOb1Container(source, target, [&] {
        if (++calls == 2) throw std::logic_error("stop");
    }), std::logic_error);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
