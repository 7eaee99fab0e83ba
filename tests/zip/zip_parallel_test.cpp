// Entry compression on worker threads: the archive does not depend on the number of threads, a
// cancel or failure in the middle of a multi-threaded entry rolls back byte for byte, and no
// worker thread is left once the call has returned.
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace za;
using namespace ziptest;

namespace {

void SetOldTime(const std::string& path) {
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class Parallel : public ::testing::Test {
protected:
    void SetUp() override {
        src = (t / "src").string();
        // Flat, so that no folder entry carries the time of the run.
        WriteFile(src + "/a_multi.txt", MixedText(3 * 1048576 + 12345, 1));  // four chunks at normal
        WriteFile(src + "/b_noise.bin", NoiseBytes(1100000, 2));               // stored blocks, two chunks
        WriteFile(src + "/c_empty.txt", "");
        for (int i = 0; i < 12; ++i) WriteFile(src + "/d_small" + std::to_string(i) + ".txt", MixedText(1000 + 4000 * i, 10 + i));
        WriteFile(src + "/e_exact.txt", MixedText(1048576, 3));  // exactly one chunk at normal
        for (const auto& e : std::filesystem::directory_iterator(src)) SetOldTime(e.path().string());
    }
    TestTempDir t;
    std::string src;
};

}  // namespace

TEST(ParallelProperty, DefaultIsTheMachinesCores) {
    TZipArchiver zip;
    EXPECT_EQ(zip.Threads(), static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency())));
    zip.SetThreads(0);
    EXPECT_EQ(zip.Threads(), 1);
    zip.SetThreads(8);
    EXPECT_EQ(zip.Threads(), 8);
}

TEST_F(Parallel, OneAndEightThreadsGiveArchivesEveryReaderExtractsAlike) {
    struct Mode {
        const char* name;
        TZACompressionLevel level;
        std::string password;
        TZACryptoAlgorithm cipher;
        TZip64Mode zip64;
    };
    const Mode modes[] = {
        {"stored", clNone, "", caPkzipClassic, zmAuto},
        {"fastest", clFastest, "", caPkzipClassic, zmAuto},
        {"normal", clNormal, "", caPkzipClassic, zmAuto},
        {"max_zip64", clMax, "", caPkzipClassic, zmAlways},
        {"normal_pkware", clNormal, "titok", caPkzipClassic, zmAuto},
        {"fastest_aes256", clFastest, "jelsz\xC3\xB3", caAES_256, zmAuto},  // unzip reads no AES
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        std::string bytes[2];
        for (int k = 0; k < 2; ++k) {
            const int threads = k == 0 ? 1 : 8;
            const std::string archive = t.str() + "/" + m.name + std::to_string(threads) + ".zip";
            int chunkEvents = 0;
            {
                TZipArchiver zip;
                zip.Name = "zaZip";
                zip.SetThreads(threads);
                zip.SetFileName(archive);
                zip.SetCompressionLevel(m.level);
                zip.SetPassword(m.password);
                zip.EncryptionMethod = m.cipher;
                zip.SetZip64Mode(m.zip64);
                zip.OnProcessFileFailure = [](TZABaseArchiver&, const std::string& f, TZAProcessOperation, std::int32_t,
                                              std::int32_t, const std::string& msg, TZAAction& a) {
                    ADD_FAILURE() << f << ": " << msg;
                    a = fxaAbort;
                };
                zip.OnFileProgress = [&](TZABaseArchiver&, const std::string& f, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
                    if (p == ppProcess && f.ends_with("a_multi.txt")) ++chunkEvents;
                };
                zip.OpenWithMode(0xFFFF);
                zip.SetBaseDir(src);
                zip.AddMatchingFiles("*.*", 0x28BF);
                zip.Close();
            }
            // One progress event per chunk, whatever the threads.
            EXPECT_EQ(chunkEvents, m.level == clFastest ? 7 : (m.level == clMax ? 3 : 4));
            if (m.cipher == caPkzipClassic) {
                auto unzip = Shell("unzip -t -qq" + (m.password.empty() ? std::string() : " -P " + Quote(m.password)) + " " + Quote(archive));
                EXPECT_EQ(unzip.Status, 0) << unzip.Output;
            }
            auto sevenZip = Shell("7z t -p" + Quote(m.password) + " " + Quote(archive));
            EXPECT_NE(sevenZip.Output.find("Everything is Ok"), std::string::npos) << sevenZip.Output;
            if (m.cipher == caPkzipClassic) {  // Python's zipfile reads no AES
                auto py = PyCheck(archive, src, m.password, "--all");
                EXPECT_EQ(py.Status, 0) << py.Output;
            } else {
                const std::string out = t.str() + "/x" + std::to_string(threads);
                auto x = Shell("7z x -y -p" + Quote(m.password) + " -o" + Quote(out) + " " + Quote(archive));
                EXPECT_EQ(x.Status, 0) << x.Output;
                auto diff = Shell("diff -r " + Quote(src) + " " + Quote(out));
                EXPECT_EQ(diff.Status, 0) << diff.Output;
            }
            bytes[k] = ReadFile(archive);
        }
        // Without a cipher's random bytes the archives are the same bytes.
        if (m.password.empty()) EXPECT_TRUE(bytes[0] == bytes[1]);
        else EXPECT_EQ(bytes[0].size(), bytes[1].size());
    }
}

TEST_F(Parallel, CancelOrFailureInAMultiThreadedEntryRollsBackAndEndsTheWorkers) {
    WriteFile(src + "/a_big.txt", MixedText(8 * 1048576, 5));  // eight chunks
    const int baseline = ThreadsOfProcess();
    struct Row {
        const char* name;
        bool cancel;  // otherwise the handler throws
    };
    for (const Row r : {Row {"cancel", true}, Row {"handler exception", false}}) {
        SCOPED_TRACE(r.name);
        const std::string archive = t.str() + "/c.zip";
        std::filesystem::remove(archive);
        int during = 0;
        {
            TZipArchiver zip;
            zip.SetThreads(8);
            zip.SetFileName(archive);
            zip.SetCompressionLevel(clNormal);
            zip.OpenWithMode(0xFFFF);
            zip.AddTextEntry("old1.txt", "old one\n", 32, 0);
            zip.AddTextEntry("old2.txt", MixedText(2500000, 9), 32, 0);  // a multi-chunk text entry
            const std::string before = ReadFile(archive);
            int chunks = 0;
            zip.OnFileProgress = [&](TZABaseArchiver&, const std::string& f, double, TZAProcessOperation, TZAProgressPhase p, bool& c) {
                if (p != ppProcess || !f.ends_with("a_big.txt") || ++chunks != 4) return;
                during = ThreadsOfProcess();
                if (!r.cancel) throw std::runtime_error("handler");
                c = true;
            };
            zip.SetBaseDir(src);
            if (r.cancel) EXPECT_NO_THROW(zip.AddMatchingFiles("*.*", 0x28BF));
            else EXPECT_THROW(zip.AddMatchingFiles("*.*", 0x28BF), std::runtime_error);
            EXPECT_EQ(chunks, 4);
            EXPECT_EQ(ReadFile(archive), before);
            // The workers ran during the entry and are gone when the call returns.
            EXPECT_GT(during, baseline);
            EXPECT_EQ(ThreadsOfProcess(), baseline);
            zip.OnFileProgress = nullptr;
            zip.AddTextEntry("after.txt", "after", 32, 0);
        }
        EXPECT_EQ(ThreadsOfProcess(), baseline);
        auto py = PyCheck(archive, "", "", "--expect 'old1.txt=old one\n' --expect after.txt=after");
        EXPECT_EQ(py.Status, 0) << py.Output;
        auto unzip = Shell("unzip -t -qq " + Quote(archive));
        EXPECT_EQ(unzip.Status, 0) << unzip.Output;
    }
}

TEST_F(Parallel, AFileChangedAfterItWasReadAheadIsReadAgain) {
    // The small files are read ahead while the first entry is written; one of them is rewritten
    // (same size) before its turn. The archive holds what the file holds at its turn.
    int starts = 0;
    const std::string changed = src + "/d_small7.txt";
    const std::string now = std::string(ReadFile(changed).size(), 'Z');
    const std::string archive = t.str() + "/r.zip";
    {
        TZipArchiver zip;
        zip.SetThreads(8);
        zip.SetFileName(archive);
        zip.SetCompressionLevel(clNormal);
        zip.OnFileProgress = [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
            if (p == ppEnd && ++starts == 3) WriteFile(changed, now);  // after a few entries were written
        };
        zip.OpenWithMode(0xFFFF);
        zip.SetBaseDir(src);
        zip.AddMatchingFiles("*.*", 0x28BF);
        zip.Close();
    }
    auto py = PyCheck(archive, src, "", "--all");  // compares with the tree as it is now
    EXPECT_EQ(py.Status, 0) << py.Output;
}
