// What the search and the entry writer must not read silently: links that lead out of the folder
// being archived, folders that cannot be read (as an ordinary user: root reads every folder), and
// sources that are no longer regular files when they are opened. Each is a file failure through
// OnProcessFileFailure; the archives are read back with Python's zipfile.
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace za;
using namespace ziptest;
namespace fs = std::filesystem;

namespace {

struct TFailure {
    std::string Path;
    TZAProcessOperation Operation;
    std::int32_t Code;
    std::string Message;
};

// The entries of an archive as Python's zipfile reads them: name -> contents ("" for a folder).
std::map<std::string, std::string> Contents(const std::string& archive) {
    const auto r = Shell("python3 -c " +
                         Quote("import zipfile,sys\n"
                               "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                               "  print(i.filename+'='+('' if i.is_dir() else zipfile.ZipFile(sys.argv[1]).read(i).decode()))\n") +
                         " " + Quote(archive));
    EXPECT_EQ(r.Status, 0) << r.Output;
    std::map<std::string, std::string> out;
    std::istringstream in(r.Output);
    for (std::string line; std::getline(in, line);) out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    return out;
}

// An archive that already holds old.txt from an earlier transaction, its failures recorded and
// answered with Answer.
struct TArchive {
    std::string Path;
    TZipArchiver Zip;
    std::vector<TFailure> Failures;
    TZAAction Answer = fxaAbort;

    TArchive(const std::string& path, const std::string& base) : Path(path) {
        Zip.Options.FlushBuffers = false;
        Zip.Options.Recurse = true;
        Zip.SetFileName(path);
        Zip.OpenWithMode(fmCreate);
        Zip.AddTextEntry("old.txt", "old", 0x20, 0);
        Zip.SetBaseDir(base);
        Zip.OnProcessFileFailure = [this](TZABaseArchiver&, const std::string& file, TZAProcessOperation op,
                                          std::int32_t nativeError, std::int32_t, const std::string& message,
                                          TZAAction& action) {
            Failures.push_back({file, op, nativeError, message});
            action = Answer;
        };
    }
    std::map<std::string, std::string> Close() {
        Zip.Close();
        return Contents(Path);
    }
};

const std::map<std::string, std::string> kOldOnly = {{"old.txt", "old"}};

}  // namespace

// A link whose target lies outside the folder a mask names is not read but reported, a link to a
// folder as well as a link to a file; links to files inside it are read through; links to folders
// inside it or above it (a loop), loops, broken links and FIFOs are passed over quietly. A mask
// folder that is itself a link, in any part, is searched where it leads, and "inside" is then
// measured from there.
TEST(SearchFailures, LinksAreReadOnlyInsideTheFolderBeingArchived) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc", dok = doc + "/AuditDok";
    WriteFile(dok + "/a.txt", "a");
    WriteFile(dok + "/sub/b.txt", "b");
    WriteFile(doc + "/Munkalap/m.txt", "m");
    WriteFile(t.str() + "/secret.txt", "TOP SECRET");
    WriteFile(t.str() + "/outside/o.txt", "outside");
    WriteFile(t.str() + "/outside/in/i.txt", "i");
    WriteFile(t.str() + "/masik/masolat/k.txt", "k");
    fs::create_symlink("sub/b.txt", dok + "/in.txt");
    fs::create_symlink("../Munkalap/m.txt", dok + "/up.txt");
    fs::create_symlink(t.str() + "/secret.txt", dok + "/abs.txt");
    fs::create_directory_symlink(t.str() + "/outside", dok + "/dir");
    fs::create_directory_symlink("sub", dok + "/belul");
    fs::create_directory_symlink("..", dok + "/sub/vissza");
    fs::create_symlink("loop", dok + "/loop");
    fs::create_symlink("nothing", dok + "/dangling");
    ASSERT_EQ(::mkfifo((dok + "/pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(t.str() + "/outside", doc + "/Iktato");
    fs::create_directory_symlink("in", t.str() + "/outside/be");
    fs::create_symlink("in/i.txt", t.str() + "/outside/i.txt");
    fs::create_directory(doc + "/Posta");
    fs::create_directory_symlink(t.str() + "/masik", doc + "/Posta/BEJOVO");

    const std::map<std::string, std::string> taken = {
        {"old.txt", "old"},       {"AuditDok/a.txt", "a"},        {"AuditDok/in.txt", "b"},
        {"AuditDok/sub/", ""},    {"AuditDok/sub/b.txt", "b"},    {"Iktato/i.txt", "i"},
        {"Iktato/in/", ""},       {"Iktato/in/i.txt", "i"},       {"Iktato/o.txt", "outside"},
        {"Posta/BEJOVO/masolat/k.txt", "k"}};
    const struct {
        TZAAction answer;
        std::vector<std::string> reported;
        std::map<std::string, std::string> entries;
    } cases[] = {
        {fxaIgnore, {dok + "/abs.txt", dok + "/up.txt", dok + "/dir"}, taken},
        // The first add call is given up, nothing raised; the others stand.
        {fxaAbort,
         {dok + "/abs.txt"},
         {{"old.txt", "old"}, {"Iktato/i.txt", "i"}, {"Iktato/in/", ""}, {"Iktato/in/i.txt", "i"},
          {"Iktato/o.txt", "outside"}, {"Posta/BEJOVO/masolat/k.txt", "k"}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        TArchive a(t.str() + "/" + std::to_string(n++) + ".zip", doc);
        a.Answer = c.answer;
        EXPECT_NO_THROW(a.Zip.AddMatchingFiles("AuditDok\\*.*", 0x28BF));
        EXPECT_NO_THROW(a.Zip.AddMatchingFiles("Iktato\\*.*", 0x28BF));
        EXPECT_NO_THROW(a.Zip.AddMatchingFiles("Posta\\bejovo\\masolat\\*.*", 0x28BF));
        std::vector<std::string> reported;
        for (const auto& f : a.Failures) {
            reported.push_back(f.Path);
            EXPECT_EQ(f.Code, 69);
            EXPECT_EQ(f.Operation, poAdd);
            EXPECT_EQ(f.Message, "Link \"" + f.Path + "\" leads outside the folder being archived - Native error: 00069");
        }
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(a.Close(), c.entries);
        EXPECT_EQ(ReadFile(a.Path).find("TOP SECRET"), std::string::npos);
    }
}

// A folder that cannot be reached for a reason other than its absence is a failure that names it
// with the system's reason, as root too: a link loop, a path through a file. A missing one is none.
TEST(SearchFailures, OnlyAMissingFolderIsPassedOverQuietly) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc";
    WriteFile(doc + "/fajl", "f");
    fs::create_symlink("kor", doc + "/kor");
    const struct {
        std::string base;
        std::string reason;  // empty: nothing reported
    } cases[] = {
        {doc + "/kor", "Too many levels of symbolic links"},
        {doc + "/fajl/2022", "Not a directory"},
        {doc + "/nincs", ""},
    };
    for (const auto& c : cases) {
        for (const char* mask : {"*.*", "AuditDok\\*.*"}) {
            SCOPED_TRACE(c.base + " " + mask);
            TArchive a(t.str() + "/x.zip", c.base);
            a.Answer = fxaIgnore;
            EXPECT_NO_THROW(a.Zip.AddMatchingFiles(mask, 0x28BF));
            if (c.reason.empty()) {
                EXPECT_TRUE(a.Failures.empty());
            } else {
                ASSERT_EQ(a.Failures.size(), 1u);
                EXPECT_EQ(a.Failures[0].Path, c.base + "/");
                EXPECT_EQ(a.Failures[0].Message,
                          "Cannot read folder \"" + c.base + "/\": " + c.reason + " - Native error: 00068");
            }
            EXPECT_EQ(a.Close(), kOldOnly);
            fs::remove(a.Path);
        }
    }
}

// Between the search and the commit a listed file becomes a link to a file outside the folder:
// the entry writer does not read it either.
TEST(SearchFailures, AFileTurnedIntoALinkOutsideAfterTheSearchIsNotRead) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc";
    WriteFile(doc + "/a.txt", "a");
    WriteFile(doc + "/b.txt", "b");
    WriteFile(t.str() + "/secret.txt", "TOP SECRET");
    TArchive a(t.str() + "/x.zip", doc);
    a.Answer = fxaIgnore;
    a.Zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, bool&) {
        if (file != doc + "/a.txt") return;
        fs::remove(file);
        fs::create_symlink(t.str() + "/secret.txt", file);
    };
    a.Zip.AddMatchingFiles("*.*", 0x28BF);
    ASSERT_EQ(a.Failures.size(), 1u);
    EXPECT_EQ(a.Failures[0].Path, doc + "/a.txt");
    EXPECT_EQ(a.Failures[0].Code, 69);
    EXPECT_EQ(a.Close(), (std::map<std::string, std::string> {{"old.txt", "old"}, {"b.txt", "b"}}));
}

// A listed file swapped for a FIFO before the commit reads it: the open does not wait for a
// writer; the source is a file failure and the add call is given up.
TEST(SearchFailures, AFileSwappedForAFifoIsAFailureNotAHang) {
    TestTempDir t;
    const std::string doc = t.str() + "/doc", fifo = doc + "/a.txt";
    WriteFile(fifo, "a");
    WriteFile(doc + "/b.txt", "b");
    TArchive a(t.str() + "/x.zip", doc);
    a.Zip.OnConfirmProcessFile = [&](TZABaseArchiver&, const std::string& file, TZAProcessOperation, bool&) {
        if (file != fifo) return;
        fs::remove(file);
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    };
    auto add = std::async(std::launch::async, [&] { a.Zip.AddMatchingFiles("*.*", 0x28BF); });
    if (add.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the waiting open go, so that the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        add.wait();
        ADD_FAILURE() << "the add call waited on the FIFO";
    }
    EXPECT_NO_THROW(add.get());
    ASSERT_EQ(a.Failures.size(), 1u);
    EXPECT_EQ(a.Failures[0].Path, fifo);
    EXPECT_EQ(a.Failures[0].Code, 70);
    EXPECT_EQ(a.Failures[0].Message, "File \"" + fifo + "\" is not a regular file - Native error: 00070");
    EXPECT_EQ(a.Close(), kOldOnly);
}

// Folders that an ordinary user cannot read: not listable, listable but not searchable, closed
// altogether, the folder a mask names, and the base folder above it. Each is a file failure that
// names the folder; a missing folder is none; a link into a closed folder is a file that cannot
// be opened. Root reads every folder, so the case runs as an ordinary user in a child.
TEST(SearchFailures, FoldersThatCannotBeReadAreFileFailures) {
    if (::geteuid() == 0) {
        const auto r = Shell("ZIPTEST_AS_ORDINARY_USER=1 setpriv --reuid=65534 --regid=65534 --clear-groups " +
                             Quote(fs::read_symlink("/proc/self/exe").string()) +
                             " --gtest_filter=SearchFailures.FoldersThatCannotBeReadAreFileFailures");
        EXPECT_EQ(r.Status, 0) << r.Output;
        EXPECT_NE(r.Output.find("[  PASSED  ] 1 test"), std::string::npos) << r.Output;
        return;
    }
    ASSERT_NE(::geteuid(), 0u);
    TestTempDir t;
    const std::string doc = t.str() + "/doc", dok = doc + "/AuditDok";
    WriteFile(dok + "/a.txt", "a");
    WriteFile(dok + "/nolist/n.txt", "n");
    WriteFile(dok + "/nosearch/s.txt", "s");
    WriteFile(dok + "/zart/z.txt", "z");
    WriteFile(doc + "/Munkalap/m.txt", "m");
    WriteFile(t.str() + "/closed/AuditDok/c.txt", "c");
    // A link whose target cannot be looked at is reported as a file that cannot be opened.
    fs::create_symlink(t.str() + "/closed/AuditDok/c.txt", dok + "/c.txt");
    const struct {
        const char* folder;
        mode_t mode;
    } modes[] = {{"/doc/AuditDok/nolist", 0300}, {"/doc/AuditDok/nosearch", 0600}, {"/doc/AuditDok/zart", 0},
                 {"/doc/Munkalap", 0}, {"/closed", 0}};
    for (const auto& m : modes) ASSERT_EQ(::chmod((t.str() + m.folder).c_str(), m.mode), 0) << m.folder;

    const struct {
        std::string base, mask;
        TZAAction answer;
        std::vector<std::string> reported;
        std::map<std::string, std::string> entries;
    } cases[] = {
        {doc, "AuditDok\\*.*", fxaIgnore, {dok + "/c.txt", dok + "/nolist/", dok + "/nosearch/", dok + "/zart/"},
         {{"old.txt", "old"}, {"AuditDok/a.txt", "a"}, {"AuditDok/nolist/", ""}, {"AuditDok/nosearch/", ""},
          {"AuditDok/zart/", ""}}},
        {doc, "AuditDok\\*.*", fxaAbort, {dok + "/c.txt"}, kOldOnly},
        {doc, "Munkalap\\*.*", fxaAbort, {doc + "/Munkalap/"}, kOldOnly},
        {doc, "*.txt", fxaIgnore,
         {dok + "/c.txt", dok + "/nolist/", dok + "/nosearch/", dok + "/zart/", doc + "/Munkalap/"},
         {{"old.txt", "old"}, {"AuditDok/a.txt", "a"}}},
        {t.str() + "/closed", "AuditDok\\*.*", fxaAbort, {t.str() + "/closed/"}, kOldOnly},
        {doc, "Nincs\\*.*", fxaAbort, {}, kOldOnly},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " " + c.mask + " " + std::to_string(c.answer));
        TArchive a(t.str() + "/" + std::to_string(n++) + ".zip", c.base);
        a.Answer = c.answer;
        EXPECT_NO_THROW(a.Zip.AddMatchingFiles(c.mask, 0x28BF));
        std::vector<std::string> reported;
        for (const auto& f : a.Failures) {
            reported.push_back(f.Path);
            if (f.Path.ends_with("/c.txt"))
                EXPECT_EQ(f.Message, "Cannot open file \"" + f.Path + "\" - Native error: 00033");
            else
                EXPECT_EQ(f.Message, "Cannot read folder \"" + f.Path + "\": Permission denied - Native error: 00068");
        }
        EXPECT_EQ(reported, c.reported);
        EXPECT_EQ(a.Close(), c.entries);
    }
}
