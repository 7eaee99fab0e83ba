// Trees of any depth: the search keeps no frame and no descriptor per level, and the entries it
// finds are read relative to the folder it held, so paths longer than the system takes are
// archived whole. The search is stopped from another thread at once, and a folder swapped by a
// colleague while it runs is never followed.
#include "ZipTestUtil.h"

#include "RoadSteps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace za;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

// A chain of `levels` folders named `name` below `top`, made relative to held folders (its path
// is longer than the system takes), with the file "k<i>.txt" (contents "<i>") every `every`
// levels and "alja.txt" at its bottom. The stored names the chain gives below `prefix`, folders
// with "/", and each file's contents.
std::map<std::string, std::string> MakeChain(const fs::path& top, int levels, const std::string& name, int every,
                                             const std::string& prefix) {
    std::map<std::string, std::string> names;
    fs::create_directories(top);
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(at, 0);
    const auto file = [&](const std::string& file, const std::string& text, const std::string& stored) {
        const int fd = ::openat(at, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        names[stored + file] = text;
    };
    std::string stored = prefix;
    for (int i = 1; i <= levels; ++i) {
        EXPECT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
        const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
        stored += name + "/";
        names[stored] = "";
        if (i % every == 0) file("k" + std::to_string(i) + ".txt", std::to_string(i), stored);
    }
    file("alja.txt", "alja", stored);
    ::close(at);
    return names;
}

// Every entry of an archive as Python's zipfile reads it: name -> contents ("" for a folder).
std::map<std::string, std::string> Contents(const std::string& archive) {
    const auto r = Shell("python3 -c " +
                         Quote("import zipfile,sys\n"
                               "z=zipfile.ZipFile(sys.argv[1])\n"
                               "for i in z.infolist(): print(i.filename+'='+('' if i.is_dir() else z.read(i).decode()))\n") +
                         " " + Quote(archive));
    EXPECT_EQ(r.Status, 0) << r.Output.substr(0, 2000);
    std::map<std::string, std::string> out;
    std::istringstream in(r.Output);
    for (std::string line; std::getline(in, line);) out[line.substr(0, line.rfind('='))] = line.substr(line.rfind('=') + 1);
    return out;
}

// Runs work in a forked child whose descriptors are limited to `limit`; its exit status.
int WithDescriptorLimit(rlim_t limit, const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit l {limit, limit};
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(10);
        int result = 3;
        try {
            result = work();
        } catch (...) {
        }
        ::_exit(result);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// A chain of 2,500 folders (a path of some 15,000 bytes) in the folder a mask names, searched as
// the program searches a document folder, with at most 24 descriptors: every folder and file is
// found and read, and every reader lists and reads the archive.
TEST(SearchDepth, ATreeDeeperThanTheSystemNamesIsArchivedWhole) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc";
    WriteFile(doc + "/AuditDok/a.txt", "a");
    auto expected = MakeChain(doc + "/AuditDok/mely", 2500, "mappa", 500, "AuditDok/mely/");
    expected["AuditDok/a.txt"] = "a";
    expected["AuditDok/mely/"] = "";
    const std::string archive = t.str() + "/x.zip";
    const int status = WithDescriptorLimit(24, [&] {
        TZipArchiver zip;
        zip.Options.FlushBuffers = false;
        zip.Options.Recurse = false;
        zip.SetThreads(1);
        zip.SetFileName(archive);
        zip.SetBaseDir(doc);
        int failures = 0;
        zip.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, std::int32_t, std::int32_t,
                                       const std::string&, TZAAction& action) {
            ++failures;
            action = fxaAbort;
        };
        zip.OpenWithMode(fmCreate);
        zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF);
        zip.Close();
        return failures == 0 ? 0 : 1;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Contents(archive), expected);
    const std::string deepest = (--expected.end())->first;
    ASSERT_GT(deepest.size(), 4096u);
    // unzip lists every entry; it cuts names longer than it takes itself (a warning, status 1)
    // and says so, which is the only complaint it may have. 7z and Python read every entry.
    const auto onlyCutNames = [](const std::string& output) {
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if ((line.find("warning") != std::string::npos || line.find("error") != std::string::npos) &&
                line.find("filename too long--truncating") == std::string::npos)
                return line;
        return std::string();
    };
    const auto unzip = Shell("unzip -l " + Quote(archive));
    EXPECT_LE(unzip.Status, 1);
    EXPECT_EQ(onlyCutNames(unzip.Output), "");
    EXPECT_NE(unzip.Output.find(" " + std::to_string(expected.size()) + " files"), std::string::npos)
        << unzip.Output.substr(unzip.Output.size() - 200);
    const auto seven = Shell("7z l -slt " + Quote(archive));
    EXPECT_EQ(seven.Status, 0);
    EXPECT_NE(seven.Output.find("Path = " + deepest + "\n"), std::string::npos);
    EXPECT_EQ(SevenZipFaults(archive), "");
}

// A stop set from another thread while the search is deep in a tree ends the add call at once:
// the transaction is given up and the archive keeps what it held.
TEST(SearchDepth, AStopEndsTheSearchAndGivesTheTransactionUp) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc";
    MakeChain(doc + "/AuditDok", 2000, "m", 1, "");
    const std::string archive = t.str() + "/x.zip";
    TZipArchiver zip;
    zip.Options.FlushBuffers = false;
    zip.SetFileName(archive);
    zip.OpenWithMode(fmCreate);
    zip.AddTextEntry("old.txt", "old", 0x20, 0);
    zip.SetBaseDir(doc);
    std::atomic<bool> stop {false};
    std::atomic<int> entered {0};
    std::chrono::steady_clock::time_point stoppedAt;
    obt::steps::SetObserver([&](const obt::steps::TStep& s) {
        if (s.Where != "zip.search.enter" || ++entered != 1000) return;
        stoppedAt = std::chrono::steady_clock::now();
        stop = true;
    });
    zip.SetSearchStop(&stop);
    EXPECT_NO_THROW(zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF));
    const auto took = std::chrono::steady_clock::now() - stoppedAt;
    obt::steps::SetObserver({});
    zip.SetSearchStop(nullptr);
    EXPECT_TRUE(stop);
    EXPECT_LE(entered, 1001);
    EXPECT_LT(took, std::chrono::seconds(1));
    zip.Close();
    EXPECT_EQ(Contents(archive), (std::map<std::string, std::string> {{"old.txt", "old"}}));
}

// A colleague who puts another folder (a real one, or a link to it) in the place of a folder the
// search has listed but not yet entered, or in the place of a folder on the way to a file found,
// reaches nothing: the folder is not the one listed, so it is not searched, and the file is read
// only through the folders held, never through a link. Each is a file failure that names it.
TEST(SearchDepth, AFolderSwappedWhileTheSearchRunsIsNeverFollowed) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc", dok = doc + "/AuditDok";
    WriteFile(t.str() + "/titok/titok.txt", "TOP SECRET");
    WriteFile(t.str() + "/titok/f.txt", "TOP SECRET");
    const struct {
        const char* name;
        bool link;         // a link put in the folder's place, else the folder itself
        bool afterSearch;  // when the file below it is found, else when the search is to enter it
        std::vector<std::string> reported;
        std::map<std::string, std::string> entries;
    } cases[] = {
        {"a folder for a folder, before it is entered", false, false, {dok + "/a/b/"},
         {{"AuditDok/a/", ""}, {"AuditDok/a/b/", ""}}},
        {"a link for a folder, before it is entered", true, false, {dok + "/a/b/"},
         {{"AuditDok/a/", ""}, {"AuditDok/a/b/", ""}}},
        {"a link for a folder on the way to a file found", true, true, {dok + "/a/b/f.txt"},
         {{"AuditDok/a/", ""}, {"AuditDok/a/b/", ""}}},
        {"a folder for a folder on the way to a file found", false, true, {dok + "/a/b/f.txt"},
         {{"AuditDok/a/", ""}, {"AuditDok/a/b/", ""}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(doc);
        WriteFile(dok + "/a/b/f.txt", "own");
        const std::string b = dok + "/a/b";
        const auto swap = [&] {
            fs::rename(b, t.str() + "/sajat");
            if (c.link) fs::create_directory_symlink(t.str() + "/titok", b);
            else fs::rename(t.str() + "/titok", b);
        };
        const auto undo = [&] {
            if (c.link) fs::remove(b);
            else fs::rename(b, t.str() + "/titok");
            fs::rename(t.str() + "/sajat", b);
        };
        bool swapped = false;
        obt::steps::SetObserver([&](const obt::steps::TStep& s) {
            if (!c.afterSearch && !swapped && s.Where == "zip.search.enter" && s.What == b + "/") {
                swap();
                swapped = true;
            }
        });
        const std::string archive = t.str() + "/" + std::to_string(n++) + ".zip";
        TZipArchiver zip;
        zip.Options.FlushBuffers = false;
        zip.SetFileName(archive);
        zip.SetBaseDir(doc);
        std::vector<std::string> reported;
        zip.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, std::int32_t,
                                       std::int32_t, const std::string&, TZAAction& action) {
            reported.push_back(file);
            action = fxaIgnore;
        };
        zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, bool&) {
            if (c.afterSearch && !swapped && file == b + "/f.txt") {
                swap();
                swapped = true;
            }
        };
        zip.OpenWithMode(fmCreate);
        zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF);
        zip.Close();
        obt::steps::SetObserver({});
        EXPECT_TRUE(swapped);
        undo();
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(Contents(archive), c.entries);
        EXPECT_EQ(ReadFile(archive).find("TOP SECRET"), std::string::npos);
    }
}

// A colleague exchanges (RENAME_EXCHANGE) a folder the search has listed but not yet entered with
// a link of theirs beside it that leads out of the tree: the folder is still in the tree, under
// the link's name, but the search, which listed both, enters neither. Its files are missing from
// the archive, so the search must report the folder it could not enter, as it does a folder put
// in the place of another.
TEST(SearchDepth, AFolderExchangedWithALinkBeforeItIsEnteredIsReported) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc", dok = doc + "/AuditDok";
    WriteFile(t.str() + "/titok/titok.txt", "TOP SECRET");
    WriteFile(dok + "/a/b/f.txt", "own");
    const std::string b = dok + "/a/b", link = dok + "/a/c";
    fs::create_directory_symlink(t.str() + "/titok", link);
    bool swapped = false;
    obt::steps::SetObserver([&](const obt::steps::TStep& s) {
        if (!swapped && s.Where == "zip.search.enter" && s.What == b + "/") {
            ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, b.c_str(), AT_FDCWD, link.c_str(), 2 /* RENAME_EXCHANGE */), 0);
            swapped = true;
        }
    });
    const std::string archive = t.str() + "/x.zip";
    TZipArchiver zip;
    zip.Options.FlushBuffers = false;
    zip.SetFileName(archive);
    zip.SetBaseDir(doc);
    std::vector<std::string> reported;
    zip.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, std::int32_t, std::int32_t,
                                   const std::string&, TZAAction& action) {
        reported.push_back(file);
        action = fxaIgnore;
    };
    zip.OpenWithMode(fmCreate);
    zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF);
    zip.Close();
    obt::steps::SetObserver({});
    ASSERT_TRUE(swapped);
    EXPECT_EQ(ReadFile(archive).find("TOP SECRET"), std::string::npos);
    const auto entries = Contents(archive);
    // Either the folder's file is in the archive, or the search says what it could not take.
    EXPECT_TRUE(entries.count("AuditDok/a/b/f.txt") || entries.count("AuditDok/a/c/f.txt") || !reported.empty())
        << "the folder's file is missing and nothing was reported";
}

// Files found by the search are read ahead by the compression threads while earlier entries are
// written. A colleague who swaps a folder on the way for a link to a private folder as the
// first file is written makes neither the writer nor the reading ahead open anything in it.
TEST(SearchDepth, ReadingAheadNeverOpensAFileThroughAFolderSwappedForALink) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc", dok = doc + "/AuditDok", b = dok + "/a/b", secret = t.str() + "/titok";
    const std::string text(20000, 'x');
    for (int i = 0; i < 200; ++i) {
        WriteFile(b + "/f" + std::to_string(i) + ".txt", text);
        WriteFile(secret + "/f" + std::to_string(i) + ".txt", "TOP SECRET " + text);
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    bool swapped = false;
    TZipArchiver zip;
    zip.SetThreads(4);
    zip.Options.FlushBuffers = false;
    zip.SetFileName(t.str() + "/a.zip");
    zip.SetBaseDir(doc);
    zip.OnProcessFileFailure = [](TZABaseArchiver&, const std::string&, TZAProcessOperation, std::int32_t, std::int32_t,
                                  const std::string&, TZAAction& action) { action = fxaIgnore; };
    zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, bool&) {
        if (!swapped && file.ends_with(".txt")) {
            fs::rename(b, t.str() + "/sajat");
            fs::create_directory_symlink(secret, b);
            swapped = true;
        }
    };
    zip.OpenWithMode(fmCreate);
    zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF);
    zip.Close();
    ASSERT_TRUE(swapped);
    char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    ::close(watch);
    EXPECT_LE(got, 0) << "the private folder was opened or read";
    EXPECT_EQ(ReadFile(t.str() + "/a.zip").find("TOP SECRET"), std::string::npos);
}
