// Entry compression when threads or memory run short: a commit under a process limit that lets
// fewer worker threads start than asked for (or none) runs on the threads it got and writes the
// same archive as one thread; a worker that runs out of memory fails its entry, not the program.
#include "WorkerAllocationFailure.h"
#include "ZAParallel.h"
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace za;
using namespace ziptest;

namespace {

// A flat tree (no folder entry carries the time of the run) of multi-chunk and small files.
void MakeTree(const std::string& src) {
    WriteFile(src + "/a_multi.txt", MixedText(3 * 1048576 + 12345, 1));
    WriteFile(src + "/b_noise.bin", NoiseBytes(1100000, 2));
    for (int i = 0; i < 10; ++i) WriteFile(src + "/c_small" + std::to_string(i) + ".txt", MixedText(2000 + 30000 * i, 10 + i));
    WriteFile(src + "/d_multi.txt", MixedText(2 * 1048576 + 5, 3));
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    for (const auto& e : std::filesystem::directory_iterator(src)) ::utimensat(AT_FDCWD, e.path().c_str(), times, 0);
}

void Archive(const std::string& archive, const std::string& src, int threads, const TZAFileProgressEvent& progress = nullptr,
             const TZAProcessFileFailureEvent& failure = nullptr) {
    TZipArchiver zip;
    zip.Name = "zaZip";
    zip.SetThreads(threads);
    zip.SetFileName(archive);
    zip.SetCompressionLevel(clNormal);
    zip.OnFileProgress = progress;
    zip.OnProcessFileFailure = failure;
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.AddMatchingFiles("*.*", 0x28BF);
    zip.Close();
}

}  // namespace

// In a child that runs as an ordinary user of its own under RLIMIT_NPROC, eight threads are asked
// for: with no thread more allowed no worker can start and the caller's thread does the work; with
// three more, three workers start and the fourth fails. Either way the commit succeeds and its
// archive is the one-thread archive byte for byte.
TEST(ParallelLimits, AProcessLimitLeavesThePoolWithTheThreadsItGot) {
    TestTempDir t;
    std::filesystem::permissions(t.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
    const std::string src = t.str() + "/src";
    MakeTree(src);
    const std::string reference = t.str() + "/one.zip";
    Archive(reference, src, 1);
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " more threads allowed");
        const std::string out = t.str() + "/out" + std::to_string(workers);
        std::filesystem::create_directories(out);
        std::filesystem::permissions(out, std::filesystem::perms::all);
        const std::string archive = out + "/x.zip";
        const int status = RunAsLimitedUser(workers, [&](const std::function<int()>& extraThreads) {
            int most = 0;
            try {
                Archive(archive, src, 8, [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase, bool&) {
                    most = std::max(most, extraThreads());
                });
            } catch (const EZAException&) {
                return 2;
            }
            return most == workers ? 0 : 20 + most;
        });
        EXPECT_EQ(status, 0) << "2: engine error, 3: other failure, 10: no user change, 2x: x workers";
        EXPECT_TRUE(ReadFile(archive) == ReadFile(reference));
        auto py = PyCheck(archive, src, "", "--all");
        EXPECT_EQ(py.Status, 0) << py.Output;
    }
}

// Workers that cannot allocate: chunks read ahead are read again by the writer, and a chunk whose
// buffer cannot be had fails its entry with an engine error (code 34) through the failure event,
// like any other failure of an entry. The archive holds the other entries, each sound.
TEST(ParallelLimits, AWorkerOutOfMemoryFailsItsEntry) {
    TestTempDir t;
    const std::string src = t.str() + "/src";
    MakeTree(src);
    const std::string archive = t.str() + "/x.zip";
    std::vector<std::string> failed;
    {
        WorkerAllocationFailure noMemory;
        Archive(archive, src, 8, nullptr,
                [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, std::int32_t native, std::int32_t, const std::string& text,
                    TZAAction& action) {
                    EXPECT_EQ(native, 34) << text;
                    EXPECT_TRUE(text.starts_with("zaZip: ")) << text;
                    failed.push_back(file);
                    action = fxaIgnore;
                });
    }
    EXPECT_FALSE(failed.empty());
    const auto names = PyNames(archive);
    for (const auto& f : failed)
        EXPECT_EQ(std::count(names.begin(), names.end(), std::filesystem::path(f).filename().string()), 0) << f;
    EXPECT_EQ(names.size() + failed.size(), 13u);
    auto py = PyCheck(archive, src);
    EXPECT_EQ(py.Status, 0) << py.Output;
    EXPECT_EQ(ArchiveFaults(archive), "");
}

// Buffers given back on a worker that cannot allocate: the store takes them without allocating,
// since giving back cannot fail, and hands the ones it keeps out again.
TEST(ParallelLimits, BuffersGoBackWithoutAllocating) {
    const auto store = std::make_shared<TZABufferStore>(4);
    std::vector<TZABuffer> buffers;
    std::vector<const std::uint8_t*> given;
    for (int i = 0; i < 6; ++i) {
        buffers.push_back(store->Get(100000));
        given.push_back(buffers.back().get());
    }
    {
        WorkerAllocationFailure noMemory;
        std::thread worker([&] { buffers.clear(); });
        worker.join();
    }
    for (int i = 0; i < 4; ++i) {
        buffers.push_back(store->Get(100000));
        EXPECT_NE(std::find(given.begin(), given.end(), buffers.back().get()), given.end());
    }
}
