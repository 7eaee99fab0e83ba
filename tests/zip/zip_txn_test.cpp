// Transactions of the engine: every add, move or text call leaves a complete archive, or, after a
// cancel, an abort answer or a failure, the archive byte for byte as it was before the call.
// Failures are injected through real file changes (the tests may run as root).
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace za;
using namespace ziptest;

namespace {

// Last failure reported through OnProcessFileFailure, as the fixture handler fills it. Tests reset
// it with `failure = {}` before a step whose failure they check, because count keeps growing and
// the other fields keep the last report.
struct Failure {
    int count = 0;
    std::int32_t native = 0, index = 0;
    std::string file, message;
};

// Each test gets a fresh temporary folder with five source files and a component set to a.zip in
// it. The failure handler answers with the field answer, so a test chooses abort, ignore or retry
// by setting that field before the call.
class Txn : public ::testing::Test {
protected:
    void SetUp() override {
        src = (t / "src").string();
        archive = t.str() + "/a.zip";
        temp = t.str() + "/tmp";
        std::filesystem::create_directories(temp);
        // Source fN.txt holds "file N", a newline and 1000·N x's; f3.txt, for example, is 7 + 3000
        // = 3007 bytes.
        for (int i = 1; i <= 5; ++i) WriteFile(src + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n" + std::string(1000 * i, 'x'));
        // The component name can appear in failure messages; the full-disk test checks for it.
        zip.Name = "zaZip";
        zip.SetFileName(archive);
        zip.SetTempDir(temp);
        // Copies every field of the report and answers with answer as it is at call time, so a
        // change to answer between calls takes effect.
        zip.OnProcessFileFailure = [this](TZABaseArchiver&, const std::string& f, TZAProcessOperation, std::int32_t n,
                                          std::int32_t e, const std::string& m, TZAAction& a) {
            ++failure.count;
            failure.native = n;
            failure.index = e;
            failure.file = f;
            failure.message = m;
            a = answer;
        };
    }
    // An archive holding two text entries, then the snapshot of its bytes.
    std::string Existing() {
        // Callers compare later bytes against the returned snapshot, so it is read only after both
        // entries are written.
        zip.OpenWithMode(0xFFFF);
        zip.SetBaseDir(src);
        zip.AddTextEntry("old1.txt", "old one\n", 32, 0);
        zip.AddTextEntry("old2.txt", NoiseBytes(3000, 4), 32, 0);
        return ReadFile(archive);
    }
    void ExpectValid(const std::vector<std::string>& expects = {}) { EXPECT_EQ(ArchiveFaults(archive, expects), ""); }
    std::vector<std::string> Names() { return PyNames(archive); }
    // True when the temporary folder still holds a file whose name starts with FC; files with
    // other names there do not count.
    bool TempFilesLeft() {
        for (const auto& e : std::filesystem::directory_iterator(temp))
            if (e.path().filename().string().starts_with("FC")) return true;
        return false;
    }

    TestTempDir t;
    std::string src, archive, temp;
    TZipArchiver zip;
    Failure failure;
    // The default answer aborts; tests that need another reaction set it before the call.
    TZAAction answer = fxaAbort;
};

}  // namespace

TEST_F(Txn, OpenFailuresAndClosedComponent) {
    zip.OpenWithMode(0xFFFF);
    // A path ending in a slash names a folder, so the open fails with code 10 while a.zip stays
    // open, as the checks after the catch show.
    zip.SetFileName(t.str() + "/dir/");
    try {
        zip.OpenWithMode(0xFFFF);
        FAIL();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 10);
    }
    EXPECT_TRUE(zip.IsOpen());
    zip.AddTextEntry("still.txt", "open", 32, 0);  // the archive that was open still works
    zip.SetFileName(t.str() + "/missing.zip");
    try {
        // Mode 0x22 on a path that does not exist fails with code 12, and the message quotes the
        // full path.
        zip.OpenWithMode(0x22);
        FAIL();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 12);
        EXPECT_NE(std::string(e.what()).find("\"" + t.str() + "/missing.zip\""), std::string::npos);
    }
    // Close acts on a.zip, the archive still open, so the names read from a.zip show the entry
    // added between the failed opens.
    zip.Close();
    EXPECT_EQ(Names(), std::vector<std::string> {"still.txt"});
    zip.OpenAuto();  // a missing file is created
    zip.Close();
    // 22 bytes is the size of a ZIP end-of-central-directory record with no comment, that is, an
    // empty archive.
    EXPECT_EQ(std::filesystem::file_size(t.str() + "/missing.zip"), 22u);

    // After Close the component is closed. Each of the four add and move calls must throw code 13
    // before it raises any progress or confirm event, which events == 0 proves.
    int events = 0;
    zip.OnOverallProgress = [&](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase, bool&) { ++events; };
    zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, bool&) { ++events; };
    for (int op = 0; op < 4; ++op) {
        try {
            if (op == 0) zip.AddMatchingFiles("*.*", 0x28BF);
            if (op == 1) zip.MoveMatchingFiles("*.*", 0x28BF);
            if (op == 2) zip.AddTextEntry("x", "y", 32, 0);
            if (op == 3) zip.AddStreamEntry("x", std::make_shared<TZAMemoryStream>("y"), false, true, 0, 0, 32, 0);
            // Reached only if the call returned without throwing; op tells which call it was.
            ADD_FAILURE() << op;
        } catch (const EZAException& e) {
            EXPECT_EQ(e.NativeError, 13);
        }
    }
    EXPECT_EQ(events, 0);
}

TEST_F(Txn, NestedTransactionsCommitOnce) {
    zip.EndUpdate();  // alone: nothing
    std::vector<TZAProgressPhase> phases;
    zip.OnOverallProgress = [&](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
        if (p != ppProcess) phases.push_back(p);
    };
    zip.OpenWithMode(0xFFFF);
    // Inside BeginUpdate the adds are only queued. The new file stays empty and no start or end
    // event fires until EndUpdate commits both adds at once, with one ppStart and one ppEnd.
    zip.BeginUpdate();
    zip.AddTextEntry("a.txt", "a", 32, 0);
    EXPECT_EQ(std::filesystem::file_size(archive), 0u);
    zip.AddTextEntry("b.txt", "b", 32, 0);
    EXPECT_EQ(std::filesystem::file_size(archive), 0u);
    EXPECT_TRUE(phases.empty());
    zip.EndUpdate();
    EXPECT_EQ(phases, (std::vector<TZAProgressPhase> {ppStart, ppEnd}));
    zip.BeginUpdate();
    zip.AddTextEntry("c.txt", "c", 32, 0);
    zip.Close();  // commits the pending transaction
    // The three entries come from two separate commits.
    ExpectValid({"a.txt=a", "b.txt=b", "c.txt=c"});
}

TEST_F(Txn, CancelInEveryPhaseLeavesTheArchive) {
    WriteFile(src + "/big.bin", NoiseBytes(1500000, 8));  // three chunks at level 1
    struct Row {
        const char* name;
        bool overall;
        TZAProgressPhase phase;
        int nth;
    };
    // Each row cancels at the nth event of one kind, overall or per-file, in the given phase. For
    // example {true, ppProcess, 2} cancels at the second overall chunk event.
    const Row rows[] = {{"overall start", true, ppStart, 1}, {"second chunk", true, ppProcess, 2},
                        {"file start", false, ppStart, 2}, {"file chunk", false, ppProcess, 3},
                        {"file end", false, ppEnd, 1}, {"overall end", true, ppEnd, 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each pass runs Existing again and closes the archive at its end, so every row starts
        // from a committed archive and takes a new snapshot.
        const std::string before = Existing();
        int seen = 0;
        // r is copied into the lambda while seen is shared by reference, so the count restarts
        // with each row and the check after the call can read it.
        auto cancelAt = [&, r](bool overall, TZAProgressPhase p, bool& cancel) {
            if (overall == r.overall && p == r.phase && ++seen == r.nth) cancel = true;
        };
        // Both handlers pass through cancelAt with their event kind, so one counter covers both
        // streams of events.
        zip.OnOverallProgress = [&](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase p, bool& c) { cancelAt(true, p, c); };
        zip.OnFileProgress = [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation, TZAProgressPhase p, bool& c) {
            cancelAt(false, p, c);
        };
        zip.AddMatchingFiles("*.*", 0x28BF);
        // Whatever the phase, even ppEnd after all data is written, the cancel restores the exact
        // prior bytes.
        EXPECT_EQ(ReadFile(archive), before);
        // seen equal to nth also shows that no event of the same kind was counted after the
        // cancel.
        EXPECT_EQ(seen, r.nth);
        zip.OnOverallProgress = nullptr;
        zip.OnFileProgress = nullptr;
        zip.AddTextEntry("after.txt", "after", 32, 0);  // the directory is as before the cancel
        zip.Close();
        EXPECT_EQ(Names(), (std::vector<std::string> {"old1.txt", "old2.txt", "after.txt"}));
        ExpectValid();
    }
    // On a new archive a cancel at the start leaves nothing until Close writes the end record.
    zip.OnOverallProgress = [](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase, bool& c) { c = true; };
    // The always-cancel handler is still set, so the text add is cancelled at its first overall
    // event.
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("x.txt", "x", 32, 0);
    EXPECT_EQ(std::filesystem::file_size(archive), 0u);
    zip.Close();
    EXPECT_EQ(std::filesystem::file_size(archive), 22u);
    int n = 0;
    // n counts overall ppProcess events, and the second one cancels the compression of big.bin
    // midway.
    zip.OnOverallProgress = [&](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase p, bool& c) {
        if (p == ppProcess && ++n == 2) c = true;
    };
    // The archive now holds only the 22-byte end record; after the cancel the file must be back to
    // exactly those bytes, the end signature followed by 18 zero bytes.
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.SetCompressionLevel(clFastest);
    zip.AddMatchingFiles("big.bin", 0x28BF);
    EXPECT_EQ(ReadFile(archive), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(Txn, SourceThatVanishes) {
    // Retry comes last because its branch replaces the fixture's failure handler for the rest of
    // the test.
    for (TZAAction a : {fxaAbort, fxaIgnore, fxaRetry}) {
        SCOPED_TRACE(int(a));
        // Sources are rewritten short on every pass, which also brings back f3.txt after a
        // previous pass deleted it.
        for (int i = 1; i <= 5; ++i) WriteFile(src + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
        const std::string before = Existing();
        answer = a;
        failure = {};
        int listed = 0;
        // The store event fires once per file in listing order. On the third file the source is
        // deleted after it was listed, so opening it fails with code 33.
        zip.OnStoreFile = [&](TZABaseArchiver&, std::string&, std::int32_t&, std::string&, const std::string& original) {
            if (++listed == 3) std::filesystem::remove(original);
        };
        if (a == fxaRetry) {
            // This handler records only count and native, and it recreates the file before
            // answering retry, so the second attempt succeeds.
            zip.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string& f, TZAProcessOperation, std::int32_t n, std::int32_t,
                                           const std::string&, TZAAction& act) {
                ++failure.count;
                failure.native = n;
                WriteFile(f, "file 3");
                act = fxaRetry;
            };
        }
        // The failure is reported through the handler rather than thrown, whatever the answer.
        EXPECT_NO_THROW(zip.AddMatchingFiles("f*.txt", 0x28BF));
        EXPECT_EQ(failure.count, 1);
        EXPECT_EQ(failure.native, 33);
        if (a == fxaAbort) {
            EXPECT_EQ(failure.index, 12);
            EXPECT_EQ(failure.file, src + "/f3.txt");
            EXPECT_EQ(ReadFile(archive), before);
        } else {
            // Ignore skips f3.txt alone; retry writes all five files.
            EXPECT_EQ(zip.WrittenCount(), a == fxaIgnore ? 4 : 5);
        }
        zip.OnStoreFile = nullptr;
        zip.Close();
        std::vector<std::string> want {"old1.txt", "old2.txt"};
        if (a != fxaAbort)
            for (int i = 1; i <= 5; ++i)
                if (a == fxaRetry || i != 3) want.push_back("f" + std::to_string(i) + ".txt");
        EXPECT_EQ(Names(), want);
        ExpectValid();
        // No stray bytes of the failed attempt: the entries follow one another exactly.
        auto details = Shell("zipdetails " + Quote(archive));
        EXPECT_EQ(details.Output.find("WARNING"), std::string::npos) << details.Output;
    }
}

TEST_F(Txn, SourceThatChangesWhileRead) {
    struct Row {
        const char* name;
        std::string password;
        std::function<void(const std::string&)> change;
    };
    // Three ways the source stops matching what was found: cut to 600000 bytes, four bytes
    // appended, or one byte overwritten with the size kept at 700000.
    const std::vector<Row> rows = {
        {"shrinks after its first chunk", "", [](const std::string& f) { ::truncate(f.c_str(), 600000); }},
        {"grows", "", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }},
        {"changes between the two passes", "titok", [](const std::string& f) {
             std::fstream s(f, std::ios::in | std::ios::out | std::ios::binary);
             s.seekp(5);
             s.put('#');
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // c.bin is rewritten to 700000 bytes on every row because each change alters it.
        WriteFile(src + "/c.bin", std::string(700000, 'c'));
        const std::string before = Existing();
        zip.SetPassword(r.password);
        failure = {};
        int chunks = 0;
        const int at = r.password.empty() ? 2 : 1;  // after the first chunk; for the two passes, between them
        zip.OnFileProgress = [&](TZABaseArchiver&, const std::string& f, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
            // r.change receives the path the event reports, which is the source file itself.
            if (p == ppProcess && ++chunks == at) r.change(f);
        };
        zip.AddMatchingFiles("c.bin", 0x28BF);
        // All three rows end in the same code 34 and index 17, and the message carries the size
        // recorded when the file was found.
        EXPECT_EQ(failure.native, 34);
        EXPECT_EQ(failure.index, 17);
        EXPECT_NE(failure.message.find("rfs.size = 700000"), std::string::npos) << failure.message;
        EXPECT_EQ(ReadFile(archive), before);
        zip.OnFileProgress = nullptr;
        // The password is cleared so the next row's Existing writes unencrypted entries.
        zip.SetPassword("");
        zip.Close();
    }
}

TEST_F(Txn, FailuresBeforeTheFirstWrite) {
    // A missing folder for the temporary copy, and a file too large without Zip64: the archive
    // and its directory stay as they were.
    zip.SetTempDir(t.str() + "/no/such/folder");
    const std::string before = Existing();
    try {
        // Replacing old1.txt needs the temporary copy, so with the folder missing the call throws
        // code 19 instead of reporting through the handler.
        zip.AddTextEntry("old1.txt", "replacement", 32, 0);
        FAIL();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 19);
    }
    EXPECT_EQ(ReadFile(archive), before);
    {
        // ftruncate to 0x100000000 bytes, 4 GiB, one more than the largest 32-bit size, makes a
        // sparse file without writing its data.
        const int fd = ::open((src + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);
        ::close(fd);
    }
    // Reported through the handler with code 43; the default abort leaves the archive bytes
    // unchanged.
    zip.AddMatchingFiles("huge.bin", 0x28BF);
    EXPECT_EQ(failure.native, 43);
    EXPECT_EQ(ReadFile(archive), before);
    // Appending a name not yet present succeeds even though the temporary folder is still missing.
    zip.AddTextEntry("new.txt", "new", 32, 0);
    zip.Close();
    EXPECT_EQ(Names(), (std::vector<std::string> {"old1.txt", "old2.txt", "new.txt"}));
    // old1.txt keeps its first content after the refused replacement.
    ExpectValid({"old1.txt=old one\n"});
}

TEST_F(Txn, NamesTooLongForTheirFields) {
    // A name over 65,535 bytes, or one whose Unicode name field would overflow, is refused with
    // code 61 instead of being cut.
    const std::string before = Existing();
    // 70000 bytes exceeds the 65535 that the name length field can hold; the refusal comes through
    // the handler, not as an exception.
    zip.AddTextEntry(std::string(70000, 'n'), "x", 32, 0);
    EXPECT_EQ(failure.native, 61);
    EXPECT_EQ(ReadFile(archive), before);
    failure = {};
    // With UnicodeFilenames a shorter name of 33000 bytes is already refused, while one of 30000
    // bytes passes.
    zip.UnicodeFilenames = true;
    zip.AddTextEntry(std::string(33000, 'u'), "x", 32, 0);
    EXPECT_EQ(failure.native, 61);
    EXPECT_EQ(ReadFile(archive), before);
    zip.AddTextEntry(std::string(30000, 'u'), "x", 32, 0);  // fits both fields
    zip.Close();
    auto py = PyCheck(archive, "", "", "--expect " + std::string(30000, 'u') + "=x");  // unzip stops at such names
    EXPECT_EQ(py.Status, 0) << py.Output.substr(0, 500);
}

TEST_F(Txn, FullDiskRollsBack) {
    // 3 MiB of noise, stored without compression in the child, cannot fit into the 1 MiB allowed
    // beyond the old archive, so the write must fail partway.
    WriteFile(src + "/big.bin", NoiseBytes(3 << 20, 11));
    const std::string before = Existing();
    // For an archive of 4000 bytes, for example, the child may grow files up to 4000 + 1048576
    // bytes.
    const std::int64_t limit = static_cast<std::int64_t>(before.size()) + (1 << 20);
    for (bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler);
        // The fixture archive is closed and its bytes are restored before each fork, so both
        // passes start from the same file.
        zip.Close();
        WriteFile(archive, before);
        // fork confines the file-size limit to the child; the parent only reads its exit status.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child cannot write past the limit: writes come back short, then fail with EFBIG.
            std::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limits are both set, so the child cannot raise the limit again.
            rlimit rl {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
            TZipArchiver child;
            child.Name = "zaZip";
            // native stays 0 unless a failure is reported.
            int native = 0;
            bool cancelled = false;
            // Records the code. A message naming the component turns it into -1, which makes the
            // exit status fail.
            child.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, std::int32_t n, std::int32_t,
                                             const std::string& m, TZAAction& a) {
                native = n;
                if (m.find("zaZip") != std::string::npos) native = -1;  // code 65 names no component
                a = fxaAbort;
            };
            // With the disk-full handler, the test expects it to be called with 0, to cancel, and
            // no failure event to follow.
            if (withHandler)
                child.OnDiskFull = [&](TZABaseArchiver&, std::int32_t v, const std::string&, bool& c) {
                    cancelled = v == 0;
                    c = true;
                };
            // The existing archive is opened by a fresh component on a fresh copy of its bytes.
            child.SetFileName(archive + ".new");
            // clNone keeps big.bin at its full 3 MiB in the archive.
            child.SetCompressionLevel(clNone);
            try {
                child.OpenWithMode(0xFFFF);
                child.AddTextEntry("old1.txt", "old one\n", 32, 0);
                // Snapshot after old1.txt is committed; the failed add must leave exactly these
                // bytes.
                const std::string small = ReadFile(archive + ".new");
                child.SetBaseDir(src);
                child.AddMatchingFiles("big.bin", 0x28BF);
                const bool same = ReadFile(archive + ".new") == small;
                // Exit 0 only when the bytes are unchanged and the expected path was taken.
                // Otherwise the status is 10 plus the recorded code, so the parent's failed check
                // shows which code arrived.
                _exit(same && (withHandler ? cancelled && native == 0 : native == 65) ? 0 : 10 + native);
            } catch (...) {
                // 99 marks any exception; _exit leaves the child without running test teardown or
                // atexit handlers.
                _exit(99);
            }
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // Points archive at the child's file for the check, then drops the four characters of
        // ".new".
        archive += ".new";
        ExpectValid({"old1.txt=old one\n"});
        archive.resize(archive.size() - 4);
    }
}

TEST_F(Txn, FailureInTheEndRecordsRestoresThemToo) {
    // A replacement whose very last bytes do not fit: the rollback puts the old bytes back, and
    // the next append must start where the restored directory starts. The result must equal the
    // archive made by the same calls without the failed one.
    const std::string bigA = NoiseBytes(5000, 2);
    // Both archives come from the same calls with the same fixed time value, so the byte
    // comparison at the end does not depend on the clock.
    auto start = [&](TZipArchiver& z, const std::string& path) {
        z.SetFileName(path);
        z.SetTempDir(temp);
        z.OpenWithMode(0xFFFF);
        z.AddTextEntry("a.txt", "first", 32, 45292.5);
        z.AddTextEntry("b.txt", NoiseBytes(5000, 1), 32, 45292.5);
    };
    const std::string reference = t.str() + "/reference.zip";
    {
        TZipArchiver z;
        start(z, reference);
        z.AddTextEntry("c.txt", "third", 32, 45292.5);
    }
    std::int64_t finalSize;
    {
        TZipArchiver z;
        start(z, t.str() + "/probe.zip");
        z.AddTextEntry("a.txt", bigA, 32, 45292.5);
        finalSize = static_cast<std::int64_t>(std::filesystem::file_size(t.str() + "/probe.zip"));
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        TZipArchiver child;
        // start runs before the limit is lowered, so the first two entries are written normally.
        start(child, archive);
        rlimit rl {};
        getrlimit(RLIMIT_FSIZE, &rl);
        const rlim_t saved = rl.rlim_cur;
        // Ten bytes short of the full size, for example 11990 for a finalSize of 12000; only the
        // last 10 bytes fail, and these lie in the 22-byte end record.
        rl.rlim_cur = static_cast<rlim_t>(finalSize - 10);  // inside the end record
        setrlimit(RLIMIT_FSIZE, &rl);
        bool failed = false;
        try {
            child.AddTextEntry("a.txt", bigA, 32, 45292.5);
        } catch (const EZAStreamError&) {
            failed = true;
        }
        // Only the soft limit was lowered, so putting the saved value back is allowed.
        rl.rlim_cur = saved;
        setrlimit(RLIMIT_FSIZE, &rl);
        // This append must begin where the restored directory begins, or its bytes would differ
        // from the reference.
        child.AddTextEntry("c.txt", "third", 32, 45292.5);
        child.Close();
        // Exit 5 when the replacement did not throw EZAStreamError.
        _exit(failed ? 0 : 5);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Byte equality with the reference shows the rollback left no trace.
    EXPECT_EQ(ReadFile(archive), ReadFile(reference));
    ExpectValid({"a.txt=first", "c.txt=third"});
}

TEST_F(Txn, HandlerExceptionsRestoreEverything) {
    for (int phase : {0, 1, 2}) {
        SCOPED_TRACE(phase);
        const std::string before = Existing();
        // Phases 0 and 1 throw from the overall start and the first overall process event. Phase 2
        // throws from the store event, which comes before any progress event.
        zip.OnOverallProgress = [phase](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
            if (phase < 2 && p == static_cast<TZAProgressPhase>(phase)) throw std::runtime_error("handler");
        };
        zip.OnStoreFile = [phase](TZABaseArchiver&, std::string&, std::int32_t&, std::string&, const std::string&) {
            if (phase == 2) throw std::runtime_error("handler");
        };
        // The handler's exception reaches the caller with its type unchanged.
        EXPECT_THROW(zip.AddMatchingFiles("f*.txt", 0x28BF), std::runtime_error);
        EXPECT_EQ(ReadFile(archive), before);
        zip.OnOverallProgress = nullptr;
        zip.OnStoreFile = nullptr;
        // After the rollback the component stays usable and appends after the old entries.
        zip.AddTextEntry("next.txt", "next", 32, 0);
        zip.Close();
        EXPECT_EQ(Names(), (std::vector<std::string> {"old1.txt", "old2.txt", "next.txt"}));
        ExpectValid();
    }
}

TEST_F(Txn, ReplacementKeepsTheOtherEntriesAndRollsBackWhole) {
    auto record = [](const std::string& bytes, const std::string& name) {
        // The local record of an entry (header, name, data) found by its name.
        const auto at = bytes.find(name);
        // Takes the name plus the next 40 bytes from the name's first occurrence, which lies in
        // the local record because local records come before the central directory; an absent name
        // gives an empty string.
        return at == std::string::npos ? std::string() : bytes.substr(at, name.size() + 40);
    };
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.AddMatchingFiles("f1.txt", 0x28BF);
    zip.AddMatchingFiles("f2.txt", 0x28BF);
    zip.AddMatchingFiles("f3.txt", 0x28BF);
    const std::string three = ReadFile(archive);
    // Abort, cancel at the final progress event, and a failure: all give the old bytes back.
    WriteFile(src + "/f1.txt", "new content of f1");
    // Cancels only at ppEnd, after all data of the replacement is written.
    zip.OnOverallProgress = [](TZABaseArchiver&, double, TZAProcessOperation, TZAProgressPhase p, bool& c) { c = p == ppEnd; };
    zip.AddMatchingFiles("f1.txt", 0x28BF);
    EXPECT_EQ(ReadFile(archive), three);
    zip.OnOverallProgress = nullptr;
    // The source is deleted when it is listed: code 33, unchanged bytes, and no temporary copy
    // left behind.
    zip.OnStoreFile = [](TZABaseArchiver&, std::string&, std::int32_t&, std::string&, const std::string& o) { std::filesystem::remove(o); };
    zip.AddMatchingFiles("f1.txt", 0x28BF);
    EXPECT_EQ(failure.native, 33);
    EXPECT_EQ(ReadFile(archive), three);
    EXPECT_FALSE(TempFilesLeft());
    zip.OnStoreFile = nullptr;
    WriteFile(src + "/f1.txt", "new content of f1");
    zip.AddMatchingFiles("F1.TXT", 0x28BF);  // the lookup ignores letter case
    const std::string after = ReadFile(archive);
    // The replacement leaves the local records of f2.txt and f3.txt byte for byte as they were.
    EXPECT_EQ(record(after, "f2.txt"), record(three, "f2.txt"));
    EXPECT_EQ(record(after, "f3.txt"), record(three, "f3.txt"));
    EXPECT_FALSE(TempFilesLeft());
    zip.Close();
    // f1.txt keeps its position and its lower-case name.
    EXPECT_EQ(Names(), (std::vector<std::string> {"f1.txt", "f2.txt", "f3.txt"}));
    ExpectValid({"f1.txt=new content of f1"});
    // omNever keeps the entry and the file as they are.
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("t.txt", "one", 32, 0);
    const std::string kept = ReadFile(archive);
    // With omNever, T.txt matches t.txt regardless of letter case, and the add is skipped without
    // writing.
    zip.Options.OverwriteMode = omNever;
    zip.AddTextEntry("T.txt", "two", 32, 0);
    EXPECT_EQ(ReadFile(archive), kept);
    zip.Options.OverwriteMode = omAlways;
    TZAProcessOperation op = poAdd;
    // op records the operation of the last file event; replacing an existing name reports
    // poUpdate, not poAdd.
    zip.OnFileProgress = [&](TZABaseArchiver&, const std::string&, double, TZAProcessOperation o, TZAProgressPhase, bool&) { op = o; };
    zip.AddTextEntry("t.txt", "three", 32, 0);
    EXPECT_EQ(op, poUpdate);
    zip.Close();
    ExpectValid({"t.txt=three"});
}

TEST_F(Txn, MovesDeleteSourcesOnlyAfterTheirCommit) {
    WriteFile(src + "/tree/a.txt", "a");
    WriteFile(src + "/tree/sub/b.txt", "b");
    std::filesystem::create_directories(src + "/tree/sub/empty");
    // FlushCount is a static counter shared by all file streams, so the test compares differences.
    const int flushesBefore = TZAFileStream::FlushCount;
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.MoveMatchingFiles("tree\\*.*", 0x28BF);
    // The whole move commits with exactly one flush.
    EXPECT_EQ(TZAFileStream::FlushCount - flushesBefore, 1);
    EXPECT_FALSE(std::filesystem::exists(src + "/tree/a.txt"));
    // The folder sub, with its empty subfolder, is removed too once the commit has succeeded.
    EXPECT_FALSE(std::filesystem::exists(src + "/tree/sub"));
    // With FlushBuffers off, the next commit adds no flush.
    zip.Options.FlushBuffers = false;
    zip.AddTextEntry("n.txt", "n", 32, 0);
    EXPECT_EQ(TZAFileStream::FlushCount - flushesBefore, 1);
    zip.Close();
    // Folders are stored as entries with a trailing slash, empty ones included.
    EXPECT_EQ(Names(), (std::vector<std::string> {"tree/a.txt", "tree/sub/", "tree/sub/b.txt", "tree/sub/empty/", "n.txt"}));

    // A source that cannot be deleted: the commit is rolled back, the source stays.
    const std::string before = Existing();
    WriteFile(src + "/m.txt", "m");
    // At the file's end event the source is replaced by a folder of the same name holding a file.
    // Deleting it after the commit then fails with code 27, and the commit is undone.
    zip.OnFileProgress = [&](TZABaseArchiver&, const std::string& f, double, TZAProcessOperation, TZAProgressPhase p, bool&) {
        if (p == ppEnd && f == src + "/m.txt") {
            std::filesystem::remove(f);
            WriteFile(f + "/inside", "x");  // a folder of the same name, not empty
        }
    };
    zip.MoveMatchingFiles("m.txt", 0x28BF);
    EXPECT_EQ(failure.native, 27);
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_TRUE(std::filesystem::exists(src + "/m.txt/inside"));
    zip.OnFileProgress = nullptr;
    // A moved folder that still holds an excluded file: code 60, the moved files stay deleted.
    WriteFile(src + "/outer/dir/x.txt", "x");
    WriteFile(src + "/outer/dir/skip.log", "s");
    failure = {};
    answer = fxaIgnore;
    zip.SetBaseDir(src + "/outer");
    // The third argument excludes *.log, so skip.log stays and its folder cannot be removed. Code
    // 60 names that folder with a trailing slash, and under ignore x.txt stays moved.
    zip.MoveMatchingFiles("*.*", 0x28BF, "*.log");
    EXPECT_EQ(failure.native, 60);
    EXPECT_EQ(failure.file, src + "/outer/dir/");
    EXPECT_FALSE(std::filesystem::exists(src + "/outer/dir/x.txt"));
    EXPECT_TRUE(std::filesystem::exists(src + "/outer/dir/skip.log"));
    zip.Close();
    ExpectValid({"dir/x.txt=x"});
}

TEST_F(Txn, SearchTable) {
    const auto base = t / "b";
    WriteFile(base / "intl/x.txt", "1");
    WriteFile(base / "intl/de/y.txt", "2");
    std::filesystem::create_directories(base / "intl/de/empty");
    WriteFile(base / "a.dll", "3");
    WriteFile(base / "libeay32.dll", "4");
    WriteFile(base / "ssleay32.dll", "5");
    WriteFile(base / "sub/x.dll", "6");
    WriteFile(base / "sub/libeay32.dll", "7");
    WriteFile(base / "r.txt", "8");
    WriteFile(base / "notes.txt/in.txt", "9");
    WriteFile(base / ".hidden.txt", "h");
    WriteFile(base / ".dot/d.txt", "d");
    // Mask, attribute filter, recursion, exclusion mask, and the expected names in order.
    struct Row {
        const char* mask;
        std::int32_t attr;
        bool recurse;
        const char* exclusion;
        std::vector<std::string> names;
    };
    // The folder mask takes intl with its subfolders, the empty one included, even without
    // Recurse. *.dll stays in the base folder without Recurse and reaches sub with it, and the
    // exclusion drops both eay names at any depth. *.txt also matches the folder notes.txt as a
    // folder entry. The last row's filter drops .hidden.txt and notes.txt/ but keeps the files
    // inside folders. Files of a folder are listed before its subfolders.
    const std::vector<Row> rows = {
        {"intl\\*.*", 0x28BF, false, "", {"intl/x.txt", "intl/de/", "intl/de/y.txt", "intl/de/empty/"}},
        {"*.dll", 0x28BF, false, "*eay*.dll", {"a.dll"}},
        {"*.dll", 0x28BF, true, "*eay*.dll", {"a.dll", "sub/x.dll"}},
        {"*.txt", 0x28BF, true, "", {".hidden.txt", "r.txt", ".dot/d.txt", "intl/x.txt", "intl/de/y.txt", "notes.txt/",
                                     "notes.txt/in.txt"}},
        {"*.txt", 0x28BF & ~0x12, true, "", {"r.txt", ".dot/d.txt", "intl/x.txt", "intl/de/y.txt", "notes.txt/in.txt"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mask);
        TZipArchiver z;
        // Each row writes s.zip afresh; only that row's names are expected.
        z.SetFileName(t.str() + "/s.zip");
        z.Options.Recurse = r.recurse;
        z.OpenWithMode(0xFFFF);
        z.SetBaseDir(base.string());
        z.AddMatchingFiles(r.mask, r.attr, r.exclusion);
        z.Close();
        // archive is repointed so that Names reads s.zip.
        archive = t.str() + "/s.zip";
        EXPECT_EQ(Names(), r.names);
    }
}

TEST_F(Txn, LinuxSearchRules) {
    // The archive inside the searched folder, also reached through a linked base folder, is
    // never taken in; a FIFO is never opened; a folder link loop ends; read-only gives 0x21.
    WriteFile(src + "/ro.txt", "r");
    ::chmod((src + "/ro.txt").c_str(), 0444);
    ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
    std::filesystem::create_directory_symlink(src, src + "/loop");
    std::filesystem::create_directory_symlink(src, t.str() + "/link");
    // The archive lies inside the searched folder, while the base is reached through the link, so
    // the two paths take different forms.
    archive = src + "/self.zip";
    zip.SetFileName(archive);
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(t.str() + "/link");
    zip.AddMatchingFiles("*.*", 0x28BF);
    // The move excludes f*.txt, so ro.txt alone is moved. It is deleted despite mode 0444, since
    // on Linux deletion depends on the folder's rights.
    zip.MoveMatchingFiles("*.*", 0x28BF, "f*.txt");
    EXPECT_TRUE(std::filesystem::exists(archive));
    zip.Close();
    EXPECT_EQ(Names(), (std::vector<std::string> {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "ro.txt"}));
    // Python's zipfile prints the entry's external attribute in hex.
    auto attr = Shell("python3 -c \"import zipfile,sys; print(hex(zipfile.ZipFile(sys.argv[1]).getinfo('ro.txt').external_attr))\" " + Quote(archive));
    EXPECT_EQ(attr.Output, "0x21\n");
    EXPECT_FALSE(std::filesystem::exists(src + "/ro.txt"));  // moved
}

TEST_F(Txn, NamesOnlyLetterCaseApartAreRefused) {
    WriteFile(src + "/Report.pdf", "1");
    WriteFile(src + "/report.pdf", "2");
    const std::string before = Existing();
    try {
        // Both names are found by one search; the second differs only in letter case, so the whole
        // add throws code 67, and the archive bytes stay unchanged.
        zip.AddMatchingFiles("*.pdf", 0x28BF);
        FAIL();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 67);
        EXPECT_NE(std::string(e.what()).find("Duplicate stored name \"report.pdf\""), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFile(archive), before);
}

TEST_F(Txn, RenamesInTheStoreEventKeepTheIndex) {
    // The handler renames every stored name, as the package kinds do; the same file added twice in
    // one transaction, then a third, must leave one entry per name, each found at its own index.
    zip.OnStoreFile = [](TZABaseArchiver&, std::string& name, std::int32_t&, std::string&, const std::string&) {
        name = "p\\" + name;
    };
    int declined = 0;
    // Declines only the folder entry skip/; in.txt inside it is still added, as the expected names
    // show.
    zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& f, TZAProcessOperation, bool& c) {
        if (f.ends_with("/skip/")) c = false, ++declined;
    };
    WriteFile(src + "/skip/in.txt", "in");
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.BeginUpdate();
    zip.AddMatchingFiles("f1.txt", 0x28BF);
    // The same file added twice in one transaction leaves a single entry.
    zip.AddMatchingFiles("f1.txt", 0x28BF);
    zip.AddMatchingFiles("f2.txt", 0x28BF);
    zip.AddMatchingFiles("skip\\*.*", 0x28BF);
    // "*" adds f3.txt to f5.txt, while the names already present keep their index.
    zip.AddMatchingFiles("*", 0x28BF);
    // The directory is read while the transaction is still pending.
    TZADirArray& dir = zip.DirManager()->Directory;
    EXPECT_TRUE(dir.IndexConsistent());
    for (std::int32_t i = 0; i < dir.Count(); ++i) {
        std::int32_t found;
        // FindByName must map each stored name back to its own index.
        ASSERT_TRUE(dir.FindByName(dir.ItemPtr(i).StoredName, found));
        EXPECT_EQ(found, i);
    }
    zip.EndUpdate();
    zip.Close();
    EXPECT_EQ(declined, 1);
    // The backslash the handler puts in becomes a slash in the stored names.
    EXPECT_EQ(Names(), (std::vector<std::string> {"p/f1.txt", "p/f2.txt", "p/skip/in.txt", "p/f3.txt", "p/f4.txt", "p/f5.txt"}));
}

TEST_F(Txn, EventOrderAndNames) {
    WriteFile(src + "/sub/big.bin", NoiseBytes(1200000, 3));
    std::vector<std::string> trace;
    zip.SetCompressionLevel(clFastest);
    zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& f, TZAProcessOperation, bool&) {
        // Folder events carry a trailing slash, which is dropped before the last part of the path
        // is taken.
        trace.push_back("confirm " + FileNameOf(DropTrailingSlash(f)));
    };
    zip.OnStoreFile = [&](TZABaseArchiver&, std::string& n, std::int32_t&, std::string&, const std::string&) {
        trace.push_back("store " + n);
    };
    zip.OnOverallProgress = [&](TZABaseArchiver&, double p, TZAProcessOperation, TZAProgressPhase ph, bool&) {
        trace.push_back("overall " + std::to_string(int(ph)) + " " + std::to_string(int(p)));
    };
    zip.OnFileProgress = [&](TZABaseArchiver&, const std::string& f, double p, TZAProcessOperation, TZAProgressPhase ph, bool&) {
        trace.push_back("file " + FileNameOf(f) + " " + std::to_string(int(ph)) + " " + std::to_string(int(p)));
    };
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.AddMatchingFiles("sub\\*.*", 0x28BF);
    // Confirm and store come before any progress. At each step the file event comes before the
    // overall one, percentages are cut down by int, and the phases 0, 1 and 2 start at 0 and end
    // at 100.
    const std::vector<std::string> expected = {
        "confirm big.bin", "store sub\\big.bin", "overall 0 0", "file big.bin 0 0", "file big.bin 1 0", "overall 1 0",
        "file big.bin 1 43", "overall 1 43", "file big.bin 1 87", "overall 1 87", "file big.bin 2 100", "overall 2 100"};
    EXPECT_EQ(trace, expected);
}

TEST_F(Txn, NestedSearchOnOneThreadDoesNotDeadlock) {
    TZipArchiver other;
    other.SetFileName(t.str() + "/other.zip");
    other.OpenWithMode(0xFFFF);
    other.SetBaseDir(src);
    // From inside zip's store event, on the same thread, another component runs a text add and a
    // search.
    zip.OnStoreFile = [&](TZABaseArchiver&, std::string& n, std::int32_t&, std::string&, const std::string&) {
        if (n == "f1.txt") {
            other.AddTextEntry("from-handler.txt", "x", 32, 0);
            other.AddMatchingFiles("f5.txt", 0x28BF);
        }
    };
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    // A third component searches on another thread at the same time.
    std::thread parallel([&] {
        TZipArchiver third;
        third.SetFileName(t.str() + "/third.zip");
        third.OpenWithMode(0xFFFF);
        third.SetBaseDir(src);
        third.AddMatchingFiles("*.txt", 0x28BF);
    });
    zip.AddMatchingFiles("f1.txt", 0x28BF);
    // join returning shows the threads did not block one another.
    parallel.join();
    other.Close();
    archive = t.str() + "/other.zip";
    // The names in other.zip show that both nested calls committed.
    EXPECT_EQ(Names(), (std::vector<std::string> {"from-handler.txt", "f5.txt"}));
}

namespace {

// Scripted answers of the built-in dialogs, recording what they were asked.
class FakeDialogs : public IZADialogs {
public:
    std::vector<TZAModalResult> Answers;
    std::vector<std::pair<std::string, std::uint32_t>> Asked;
    TZAModalResult Confirm(const std::string& text, std::uint32_t buttons) override {
        Asked.emplace_back(text, buttons);
        // Answers are used front to back. When none is left Confirm returns mrNone, which the
        // failure dispatch treats as a closed dialog.
        if (Answers.empty()) return mrNone;
        const auto a = Answers.front();
        Answers.erase(Answers.begin());
        return a;
    }
    // The password dialog always declines.
    bool PasswordDialog(const std::string&, std::string&) override { return false; }
};

// Makes the protected failure dispatch callable, so it can be tested without causing a real
// failure.
class DispatchProbe : public TZipArchiver {
public:
    using TZABaseArchiver::DoProcessFileFailure;
};

}  // namespace

TEST_F(Txn, BuiltInDialogsThroughTheirInterface) {
    auto dialogs = std::make_shared<FakeDialogs>();
    zip.SetDialogs(dialogs);
    zip.Options.OverwriteMode = omPrompt;
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("a.txt", "1", 32, 0);
    dialogs->Answers = {mrYesToAll};
    // One question only; the answer mrYesToAll changes OverwriteMode to omAlways.
    zip.AddTextEntry("a.txt", "2", 32, 0);
    ASSERT_EQ(dialogs->Asked.size(), 1u);
    EXPECT_EQ(dialogs->Asked[0].first, "Overwrite file \"a.txt\" with \"a.txt\"");
    EXPECT_EQ(dialogs->Asked[0].second, mbYes | mbNo | mbNoToAll | mbYesToAll);
    EXPECT_EQ(zip.Options.OverwriteMode, omAlways);
    zip.AddTextEntry("a.txt", "3", 32, 0);
    EXPECT_EQ(dialogs->Asked.size(), 1u);  // no further question
    zip.Options.OverwriteMode = omPrompt;
    dialogs->Answers = {mrNoToAll};
    // mrNoToAll sets omNever, so "4" is not written and a.txt keeps "3".
    zip.AddTextEntry("a.txt", "4", 32, 0);
    EXPECT_EQ(zip.Options.OverwriteMode, omNever);
    zip.Close();
    ExpectValid({"a.txt=3"});

    DispatchProbe probe;
    auto probeDialogs = std::make_shared<FakeDialogs>();
    probe.SetDialogs(probeDialogs);
    // action starts as fxaIgnore, so each call shows that it overwrites it.
    TZAAction action = fxaIgnore;
    // Code 45 aborts without asking.
    probe.DoProcessFileFailure("f", poAdd, 45, 24, "m45", action);
    EXPECT_EQ(action, fxaAbort);
    EXPECT_TRUE(probeDialogs->Asked.empty());
    probeDialogs->Answers = {mrIgnore};
    // Code 61 asks with its message unchanged and offers only abort and ignore.
    probe.DoProcessFileFailure("f", poAdd, 61, 36, "too long", action);
    EXPECT_EQ(action, fxaIgnore);
    EXPECT_EQ(probeDialogs->Asked.back(), std::make_pair(std::string("too long"), std::uint32_t {mbAbort | mbIgnore}));
    probeDialogs->Answers = {mrRetry};
    // Code 33 adds a disk-full hint to the message and offers retry as well.
    probe.DoProcessFileFailure("f", poAdd, 33, 12, "Cannot open file \"f\"", action);
    EXPECT_EQ(action, fxaRetry);
    EXPECT_EQ(probeDialogs->Asked.back().first, "Cannot open file \"f\". File processing error, possibly disk is full");
    EXPECT_EQ(probeDialogs->Asked.back().second, mbAbort | mbRetry | mbIgnore);
    probe.DoProcessFileFailure("f", poAdd, 33, 12, "x", action);  // a closed dialog aborts
    EXPECT_EQ(action, fxaAbort);
}

TEST_F(Txn, MemoryArchiveAndSpanningGuard) {
    zip.SetInMemory(true);
    zip.SetFileName("");
    // With SetInMemory(true) and an empty file name, the archive is held in memory.
    zip.OpenWithMode(0xFFFF);
    zip.AddTextEntry("m.txt", "memory", 32, 0);
    try {
        // Leaving memory mode with no file name fails with code 29 and leaves the state unchanged.
        zip.SetInMemory(false);
        FAIL();
    } catch (const EZAException& e) {
        EXPECT_EQ(e.NativeError, 29);
    }
    EXPECT_TRUE(zip.IsOpen());
    EXPECT_TRUE(zip.InMemory());
    const int flushes = TZAFileStream::FlushCount;
    zip.AddTextEntry("n.txt", "more", 32, 0);
    EXPECT_EQ(TZAFileStream::FlushCount, flushes);  // a memory archive is never flushed
    zip.SetFileName(archive);
    zip.BeginUpdate();
    zip.AddTextEntry("pending.txt", "p", 32, 0);  // committed before the switch
    // With a file name set, leaving memory mode writes the archive to that file, committing the
    // pending add first.
    zip.SetInMemory(false);
    EXPECT_FALSE(zip.InMemory());
    ExpectValid({"m.txt=memory", "n.txt=more", "pending.txt=p"});
    zip.OpenWithMode(0xFFFF);
    // EZAException is caught first, so the test requires a plain std::runtime_error here.
    try {
        zip.SetSpanningMode(smSplitting);
        FAIL();
    } catch (const EZAException&) {
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot set spanning mode on open archive");
    }
    EXPECT_EQ(zip.SpanningMode(), smNone);
}

TEST_F(Txn, CloseNeverFails) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        // 10 bytes is far less than one entry needs.
        rlimit rl {10, 10};
        setrlimit(RLIMIT_FSIZE, &rl);
        TZipArchiver child;
        child.SetFileName(archive);
        try {
            child.OpenWithMode(0xFFFF);
            // The write happens only in Close, as the commit of the pending transaction; Close
            // must absorb the failure and still close.
            child.BeginUpdate();
            child.AddTextEntry("x.txt", std::string(1000, 'x'), 32, 0);
            child.Close();
            // Exit 2 if the component is still open, 3 if anything threw.
            _exit(child.IsOpen() ? 2 : 0);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Txn, AppendAfterAStubThatTheOffsetsDoNotCount) {
    // Bytes put in front of an archive without correcting its offsets: the reader finds the
    // entries by the shift, while the end record still gives the uncorrected directory offset.
    // The append must start after the old entries, not inside them.
    Existing();
    zip.Close();
    // 1000 noise bytes are put in front of the archive.
    WriteFile(archive, NoiseBytes(1000, 77) + ReadFile(archive));
    TZipArchiver again;
    again.SetFileName(archive);
    again.OpenAuto();
    // Both entries are found despite the shift.
    ASSERT_EQ(again.DirManager()->Directory.Count(), 2);
    again.AddTextEntry("new.txt", "new", 32, 0);
    again.Close();
    EXPECT_EQ(Names(), (std::vector<std::string> {"old1.txt", "old2.txt", "new.txt"}));
    ExpectValid({"old1.txt=old one\n", "new.txt=new"});
}

TEST_F(Txn, OverallProgressIsFiftyWithoutKnownBytes) {
    // A file empty when it was found and filled before it is written: the commit knows no bytes,
    // so every overall progress event in between reports 50; the entry holds the whole file.
    WriteFile(src + "/late.txt", "");
    std::vector<double> overall;
    // The store event comes after the search recorded size zero, so the file grows to 1500000
    // bytes before it is read.
    zip.OnStoreFile = [&](TZABaseArchiver&, std::string&, std::int32_t&, std::string&, const std::string& original) {
        WriteFile(original, std::string(1500000, 'l'));
    };
    zip.OnOverallProgress = [&](TZABaseArchiver&, double p, TZAProcessOperation, TZAProgressPhase ph, bool&) {
        if (ph == ppProcess) overall.push_back(p);
    };
    zip.SetCompressionLevel(clFastest);
    zip.OpenWithMode(0xFFFF);
    zip.SetBaseDir(src);
    zip.AddMatchingFiles("late.txt", 0x28BF);
    zip.Close();
    // Each of the three process events reports 50 because no total byte count is known.
    EXPECT_EQ(overall, (std::vector<double> {50, 50, 50}));
    auto py = PyCheck(archive, src);  // the entry equals the file as it was written
    // PyCheck prints OK followed by the number of entries it checked.
    EXPECT_EQ(py.Output, "OK 1\n");
}
