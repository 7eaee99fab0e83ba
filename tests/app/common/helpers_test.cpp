// General helpers and the system queries, on real processes, files and the real environment.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QInputDialog>
#include <QTest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <clocale>
#include <locale.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "EnvGuard.h"
#include "common/RunTemporaries.h"
#include "common/ZelFunctions.h"
#include "common/welWindows.h"

// ---------------------------------------------------------------- AddWithSeparator

TEST(AddWithSeparator, AppendsSeparatorOnlyAfterNonBlankText) {
    struct Case { QString text, item, sep, expected; };
    const std::vector<Case> cases = {
        {"", "a", ",", "a"},
        {"a", "b", " AND ", "a AND b"},
        {"  ", "b", ",", "  b"},
        {"\t\r\n", "b", ",", "\t\r\nb"},
        {"x ", "b", ",", "x ,b"},
        {"a", "", ",", "a,"},
    };
    for (const auto& c : cases) {
        QString text = c.text;
        AddWithSeparator(text, c.item, c.sep);
        EXPECT_EQ(text, c.expected) << c.text.toStdString() << " + " << c.item.toStdString();
    }
}

TEST(AddWithSeparator, BuildsAListStepByStep) {
    QString text;
    AddWithSeparator(text, "DB_DATAYEAR = 2023", " AND ");
    AddWithSeparator(text, "CEG_TYPE = 'Kft.'", " AND ");
    EXPECT_EQ(text, "DB_DATAYEAR = 2023 AND CEG_TYPE = 'Kft.'");
}

// ---------------------------------------------------------------- ParseHttpDate

TEST(ParseHttpDate, ReadsTheFixedPositionsAsLocalTime) {
    struct Case { QString text; QDate date; QTime time; };
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", {1994, 11, 6}, {8, 49, 37}},
        {"Xyz, 29 Feb 2024 23:59:59 GMT", {2024, 2, 29}, {23, 59, 59}},  // weekday not read
        {"Mon, 01 Jan 0001 00:00:00", {1, 1, 1}, {0, 0, 0}},              // no zone at all
        {"Tue, 31 Dec 2030 12:00:00 +0200 and more", {2030, 12, 31}, {12, 0, 0}},
    };
    for (const auto& c : cases) {
        const QDateTime dt = ParseHttpDate(c.text);
        EXPECT_EQ(dt.date(), c.date) << c.text.toStdString();
        EXPECT_EQ(dt.time(), c.time) << c.text.toStdString();
        EXPECT_EQ(dt.time().msec(), 0);
        EXPECT_EQ(dt.timeSpec(), Qt::LocalTime);
    }
}

TEST(ParseHttpDate, RaisesTheThreeErrors) {
    struct Case { QString text; std::string message; };
    const std::vector<Case> cases = {
        {"Sun, 06 nov 1994 08:49:37 GMT", "Invalid month string in date"},
        {"Sun, 06 NOV 1994 08:49:37 GMT", "Invalid month string in date"},
        {"Sun, 06 Now 1994 08:49:37 GMT", "Invalid month string in date"},
        // A one-digit day shifts every field; the day is read first.
        {"Sun, 6 Nov 1994 08:49:37 GMT", "'6 ' is not a valid integer value"},
        {"nov", "'' is not a valid integer value"},
        {"Sun, 06 Nov 19x4 08:49:37 GMT", "'19x4' is not a valid integer value"},
        {"Sun, 06 Nov 1994 08:4:37 GMT", "'4:' is not a valid integer value"},
        {"Sun, 06 Nov 1994 08:49:-1 GMT", "'-1' is not a valid integer value"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", "Invalid argument to date encode"},
        {"Sun, 31 Nov 1994 08:49:37 GMT", "Invalid argument to date encode"},
        {"Wed, 29 Feb 2023 08:49:37 GMT", "Invalid argument to date encode"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", "Invalid argument to date encode"},
        {"Sun, 06 Nov 0000 08:49:37 GMT", "Invalid argument to date encode"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", "Invalid argument to date encode"},
        {"Sun, 06 Nov 1994 08:60:00 GMT", "Invalid argument to date encode"},
        {"Sun, 06 Nov 1994 08:49:60 GMT", "Invalid argument to date encode"},
    };
    for (const auto& c : cases) {
        try {
            ParseHttpDate(c.text);
            ADD_FAILURE() << "no error for " << c.text.toStdString();
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.what(), c.message) << c.text.toStdString();
        }
    }
}

// ---------------------------------------------------------------- SetScreenCursor

TEST(SetScreenCursor, NestedHourglassKeepsTheOuterCallersCursor) {
    ASSERT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const TCursor outer = SetScreenCursor(crHourGlass);
    EXPECT_EQ(outer, crDefault);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);

    // An inner piece of work notes the hourglass and, when done, restores what it noted.
    const TCursor inner = SetScreenCursor(crHourGlass);
    EXPECT_EQ(inner, crHourGlass);
    EXPECT_EQ(SetScreenCursor(inner), crHourGlass);
    ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::WaitCursor);

    EXPECT_EQ(SetScreenCursor(outer), crHourGlass);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(SetScreenCursor(crDefault), crDefault);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST(SetScreenCursor, ProcessesPendingEventsAroundTheHourglass) {
    bool delivered = false;
    QTimer::singleShot(0, qApp, [&] { delivered = true; });
    const TCursor previous = SetScreenCursor(crHourGlass);
    EXPECT_TRUE(delivered) << "the hourglass must show before the work starts";

    delivered = false;
    QTimer::singleShot(0, qApp, [&] {
        delivered = true;
        // The screen catches up while the hourglass is still set.
        EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    });
    SetScreenCursor(previous);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    // Leaving a cursor other than the hourglass does not process events.
    SetScreenCursor(crHandPoint);
    delivered = false;
    QTimer::singleShot(0, qApp, [&] { delivered = true; });
    SetScreenCursor(crDefault);
    EXPECT_FALSE(delivered);
    QCoreApplication::processEvents();
    EXPECT_TRUE(delivered);
}

// ---------------------------------------------------------------- environment queries

TEST(Windows, TerminalServerFollowsTheRemoteSessionMarks) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct Case { std::optional<QByteArray> ssh, sshClient, xrdp, display; bool remote; };
    const std::vector<Case> cases = {
        {{}, {}, {}, {}, false},
        {{}, {}, {}, QByteArray(":0"), false},
        {{}, {}, {}, QByteArray(":1.0"), false},
        {{}, {}, {}, QByteArray("unix:0"), false},
        {{}, {}, {}, QByteArray("localhost:10.0"), false},
        {{}, {}, {}, QByteArray(host) + ":0", false},
        {{}, {}, {}, QByteArray("otherhost.example:10.0"), true},
        {{}, {}, {}, QByteArray("192.0.2.7:0"), true},
        {QByteArray("192.0.2.1 5000 192.0.2.2 22"), {}, {}, QByteArray(":0"), true},
        {{}, QByteArray("192.0.2.1 5000 22"), {}, {}, true},
        {{}, {}, QByteArray("1"), {}, true},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.Set("SSH_CONNECTION", c.ssh);
        env.Set("SSH_CLIENT", c.sshClient);
        env.Set("XRDP_SESSION", c.xrdp);
        env.Set("DISPLAY", c.display);
        const std::string label = c.display ? c.display->toStdString() : "(no display)";
        EXPECT_EQ(IsTerminalServer(), c.remote) << label;
        EXPECT_EQ(HasSuiteMask(VER_SUITE_TERMINAL), c.remote) << label;
        EXPECT_TRUE(HasSuiteMask(0));
        EXPECT_FALSE(HasSuiteMask(VER_SUITE_TERMINAL | 0x1)) << label;
    }
}

TEST(Windows, UserNameIsTheEffectiveUser) {
    QProcess id;
    id.start("id", {"-un"});
    ASSERT_TRUE(id.waitForFinished(10000));
    EXPECT_EQ(GetWindowsUserName(), QString::fromLocal8Bit(id.readAllStandardOutput()).trimmed());
}

TEST(Windows, SystemErrorCarriesNumberAndDescription) {
    try {
        RaiseLastOSError(ENOENT);
        FAIL();
    } catch (const ESystemError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
        EXPECT_EQ(QString::fromUtf8(e.what()), QString::fromUtf8("System Error.  Code: 2.\r\nNincs ilyen fájl vagy könyvtár"));
    }
}

// The system's reason is the C library's Hungarian text whatever the program's locale (the tests
// run under C), also on another thread; scripts/deps.sh installs the locale.
TEST(SystemText, GivesTheCLibrarysHungarianText) {
    ASSERT_NE(::newlocale(LC_ALL_MASK, "hu_HU.UTF-8", locale_t(nullptr)), locale_t(nullptr))
        << "the hu_HU.UTF-8 locale is not installed (scripts/deps.sh installs it)";
    EXPECT_EQ(SystemText(EACCES), QString::fromUtf8("Engedély megtagadva"));
    EXPECT_EQ(SystemText(ENOSPC), QString::fromUtf8("Nincs több hely a lemezen"));
    QString fromThread;
    std::thread([&] { fromThread = SystemText(EPERM); }).join();
    EXPECT_EQ(fromThread, QString::fromUtf8("A művelet nem engedélyezett"));
    // A number the library has no text for still says which it is.
    EXPECT_TRUE(SystemText(4242).contains("4242")) << SystemText(4242).toStdString();
}

TEST(Windows, LocalAppDataFolderFromTheEnvironment) {
    const QByteArray longPath = "/data/" + QByteArray(300, 'x');
    struct Case { std::optional<QByteArray> local, xdg, home; QString expected; };
    const std::vector<Case> cases = {
        {QByteArray("/users/anna/AppData/Local"), QByteArray("/xdg"), QByteArray("/home/anna"), "/users/anna/AppData/Local"},
        {longPath, {}, {}, QString::fromLatin1(longPath)},  // never truncated
        {QByteArray(""), QByteArray("/xdg/data"), QByteArray("/home/anna"), "/xdg/data"},
        {{}, QByteArray("/xdg/data"), QByteArray("/home/anna"), "/xdg/data"},
        {{}, QByteArray("relative/data"), QByteArray("/home/anna"), "/home/anna/.local/share"},
        {{}, {}, QByteArray("/home/anna/"), "/home/anna/.local/share"},
        {{}, {}, {}, ""},
        {{}, {}, QByteArray(""), ""},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.Set("LOCALAPPDATA", c.local);
        env.Set("XDG_DATA_HOME", c.xdg);
        env.Set("HOME", c.home);
        EXPECT_EQ(GetLocalAppDataFolder(), c.expected) << c.expected.toStdString();
    }
}

// ---------------------------------------------------------------- processes

namespace {

// A copy of /bin/sleep started from `path`; killed and waited for at the end.
class SleepingProgram {
public:
    explicit SleepingProgram(const QString& path) {
        QDir().mkpath(QFileInfo(path).path());
        EXPECT_TRUE(QFile::copy("/bin/sleep", path));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        process_.start(path, {"300"});
        EXPECT_TRUE(process_.waitForStarted(10000)) << process_.errorString().toStdString();
    }
    ~SleepingProgram() { Stop(); }
    void Stop() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    quint32 Pid() const { return static_cast<quint32>(process_.processId()); }

private:
    QProcess process_;
};

}  // namespace

TEST(Windows, ProcessImagePathOfRunningAndDeletedPrograms) {
    EXPECT_EQ(GetProcessImagePath(static_cast<quint32>(getpid())), QCoreApplication::applicationFilePath());

    QTemporaryDir tmp;
    const QString path = tmp.path() + "/Orbisca Program/orbisca.exe";
    SleepingProgram program(path);
    EXPECT_EQ(GetProcessImagePath(program.Pid()), path);

    // A program whose file was removed while it runs keeps its path, without a deletion mark.
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(GetProcessImagePath(program.Pid()), path);

    const quint32 pid = program.Pid();
    program.Stop();
    EXPECT_EQ(GetProcessImagePath(pid), "");
    EXPECT_EQ(GetProcessImagePath(0xFFFFFFFFu), "");
}

TEST(Windows, ProcessRunningMatchesAToZWithoutCase) {
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/Kézi Orbisca";
    const QString path = folder + "/Orbisca.exe";
    SleepingProgram program(path);

    struct Case { QString query; bool expected; };
    const std::vector<Case> cases = {
        {path, true},
        {folder + "/ORBISCA.EXE", true},
        {folder + "/orbisca.exe", true},
        {(tmp.path() + "/Kézi Orbisca/Orbisca.exe").toUpper().replace("É", "é"), true},
        {tmp.path() + "/KÉZI ORBISCA/ORBISCA.EXE", false},  // É is not one of A to Z
        {tmp.path() + "/Kezi Orbisca/Orbisca.exe", false},
        {folder + "/Orbisca.ex", false},
        {folder + "/Orbisca.exe ", false},
        {tmp.path() + "/Orbisca.exe", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsProcessRunning(c.query), c.expected) << c.query.toStdString();

    program.Stop();
    EXPECT_FALSE(IsProcessRunning(path));
}

// ---- Temporaries a run leaves behind -------------------------------------------------------

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& text, unsigned mode = 0600) {
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), mode);
}

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

struct Temporaries : ::testing::Test {
    fs::path root, folder, outside;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's files";
        char templ[] = "/tmp/obt-temporaries-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root = templ;
        folder = root / "cel";
        outside = root / "sajat";
        fs::create_directories(folder);
        fs::create_directories(outside);
    }
    void TearDown() override {
        SetAbandonedTemporaryHook({});
        if (!root.empty()) fs::remove_all(root);
    }
    QString Folder() const { return QString::fromStdString(folder.string()); }
};

}  // namespace

// A work folder as a killed run leaves it: made and marked by a run, holding `file`; its name.
std::string AbandonedWorkFolder(const fs::path& in, const std::string& file) {
    QByteArray made = QByteArray::fromStdString((in / "OBTools-XXXXXX").string());
    const int fd = CreateLockedTemporaryFolder(made);
    EXPECT_GE(fd, 0);
    Write(fs::path(made.toStdString()) / file, "adatbazis");
    ::close(fd);
    return fs::path(made.toStdString()).filename().string();
}

// What a run may remove: its own abandoned temporaries of its two name forms (a work folder made
// by a run, or an empty one). Everything else stays: other names, another user's entries, links
// (and what they lead to), a file with a second name, a folder others may enter, one holding a
// folder, a private folder no run made, odd files, and what a live run holds.
TEST_F(Temporaries, OnlyTheUsersOwnAbandonedTemporariesGo) {
    Write(outside / "fontos.txt", "fontos");
    fs::create_directories(outside / "mappa");
    Write(outside / "mappa" / "belul.txt", "belul");

    std::vector<std::string> removed = {".CEG001_2022.zip.part-Ab12Cd", ".CEG001_2022.pdf.part-Ab12Ce",
                                        ".CEG002_2023_251215_3124_25.OB2.part-x1y2z3"};
    for (const std::string& name : removed) Write(folder / name, "ceg adat");
    removed.push_back(AbandonedWorkFolder(folder, "RIVEDEVA.GDB"));
    fs::create_symlink(outside / "fontos.txt", folder / removed.back() / "hivatkozas");
    // Killed between making its work folder and marking it.
    removed.push_back("OBTools-Empty1");
    fs::create_directory(folder / removed.back());
    ::chmod((folder / removed.back()).c_str(), 0700);

    struct Kept {
        std::string name;
        std::function<void(const fs::path&)> make;
    } kept[] = {
        {".CEG003_2022.zip.part-Zz9999", [](const fs::path& p) { Write(p, "masee"); ::chown(p.c_str(), 65534, 65534); }},
        {".CEG004_2022.zip.part-Ln0001", [&](const fs::path& p) { fs::create_symlink(outside / "fontos.txt", p); }},
        {".CEG005_2022.zip.part-Hl0001", [&](const fs::path& p) { fs::create_hard_link(outside / "fontos.txt", p); }},
        {".jegyzet.txt.part-Ab12Cd", [](const fs::path& p) { Write(p, "jegyzet"); }},
        {".zip.part-Ab12Cd", [](const fs::path& p) { Write(p, "nev nelkul"); }},
        {".CEG006_2022.zip.part-Ab12C", [](const fs::path& p) { Write(p, "ot jel"); }},
        {".CEG007_2022.zip.part-Ab12C!", [](const fs::path& p) { Write(p, "jel"); }},
        {"CEG008_2022.zip.part-Ab12Cd", [](const fs::path& p) { Write(p, "nem rejtett"); }},
        {".CEG009_2022.zip.part-Dir001", [](const fs::path& p) { fs::create_directory(p); }},
        {".CEG010_2022.zip.part-Fifo01", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
        {"OBTools-Other1",
         [](const fs::path& p) {
             fs::create_directory(p);
             Write(p / "x", "x");
             ::chmod(p.c_str(), 0700);
             ::chown(p.c_str(), 65534, 65534);
         }},
        {"OBTools-Open01",
         [](const fs::path& p) {
             fs::create_directory(p);
             Write(p / "x", "x");
             ::chmod(p.c_str(), 0755);
         }},
        {"OBTools-Deep01",
         [](const fs::path& p) {
             fs::create_directories(p / "al");
             Write(p / "al" / "x", "x");
             ::chmod(p.c_str(), 0700);
         }},
        {"OBTools-Own001",  // the user's own private folder, renamed to such a name by someone
         [](const fs::path& p) {
             fs::create_directory(p);
             Write(p / "RIVEDEVA.GDB", "sajat");
             ::chmod(p.c_str(), 0700);
         }},
        {"OBTools-Link01", [&](const fs::path& p) { fs::create_symlink(outside / "mappa", p); }},
        {"OBTools-File01", [](const fs::path& p) { Write(p, "fajl"); }},
    };
    for (const Kept& k : kept) k.make(folder / k.name);

    // A live run's temporaries: held, with their locks, while the removal runs.
    QByteArray liveFile = QByteArray::fromStdString((folder / ".CEG011_2022.zip.part-XXXXXX").string());
    const int fileFd = CreateLockedTemporaryFile(liveFile);
    ASSERT_GE(fileFd, 0);
    QByteArray liveFolder = QByteArray::fromStdString((folder / "OBTools-XXXXXX").string());
    const int folderFd = CreateLockedTemporaryFolder(liveFolder);
    ASSERT_GE(folderFd, 0);
    Write(fs::path(liveFolder.toStdString()) / "ceg.gdb", "adatbazis");

    RemoveAbandonedTemporaries(Folder());

    for (const std::string& name : removed) EXPECT_FALSE(Present(folder / name)) << name;
    for (const Kept& k : kept) EXPECT_TRUE(Present(folder / k.name)) << k.name;
    EXPECT_EQ(Read(outside / "fontos.txt"), "fontos");
    EXPECT_EQ(Read(outside / "mappa" / "belul.txt"), "belul");
    EXPECT_EQ(Read(folder / "OBTools-Deep01" / "al" / "x"), "x");
    EXPECT_TRUE(Present(liveFile.toStdString()));
    EXPECT_EQ(Read(fs::path(liveFolder.toStdString()) / "ceg.gdb"), "adatbazis");

    // Once the run is gone its temporaries are abandoned too.
    ::close(fileFd);
    ::close(folderFd);
    RemoveAbandonedTemporaries(Folder());
    EXPECT_FALSE(Present(liveFile.toStdString()));
    EXPECT_FALSE(Present(liveFolder.toStdString()));
    for (const Kept& k : kept) EXPECT_TRUE(Present(folder / k.name)) << k.name;
}

// A colleague who may write in the folder swaps an abandoned temporary at the last moment, just
// before its removal: for a file of theirs, or a link to a folder of the user's. What was swapped
// in stays whole.
TEST_F(Temporaries, WhatIsSwappedInAtTheLastMomentStays) {
    Write(folder / ".CEG001_2022.zip.part-Ab12Cd", "elhagyott");
    fs::rename(folder / AbandonedWorkFolder(folder, "ceg.gdb"), folder / "OBTools-Qw12Er");
    Write(folder / "OBTools-Qw12Er" / "ceg.gdb", "elhagyott");
    Write(outside / "kollega.txt", "a kolléga fájlja");
    ::chown((outside / "kollega.txt").c_str(), 65534, 65534);
    fs::create_directories(outside / "mappa");
    ::chmod((outside / "mappa").c_str(), 0700);
    Write(outside / "mappa" / "belul.txt", "belul");

    SetAbandonedTemporaryHook([&](const QByteArray& name) {
        const fs::path entry = folder / name.toStdString();
        if (name.startsWith("OBTools-")) {
            fs::rename(entry, outside / "elhagyott-mappa");
            fs::create_symlink(outside / "mappa", entry);
        } else {
            fs::rename(outside / "kollega.txt", entry);
        }
    });
    RemoveAbandonedTemporaries(Folder());
    EXPECT_EQ(Read(folder / ".CEG001_2022.zip.part-Ab12Cd"), "a kolléga fájlja");
    EXPECT_TRUE(fs::is_symlink(folder / "OBTools-Qw12Er"));
    EXPECT_EQ(Read(outside / "mappa" / "belul.txt"), "belul");
    EXPECT_EQ(Read(outside / "elhagyott-mappa" / "ceg.gdb"), "elhagyott");
}

// A folder someone filled with entries does not hold up a run that is stopped: once told to stop,
// the removal ends before the next entry. Stopped before it begins, nothing goes; stopped while it
// removes the first entry, that one alone goes.
TEST_F(Temporaries, AStopEndsTheRemovalBeforeTheNextEntry) {
    const std::vector<std::string> names = {".A_2022.zip.part-Aaaaa1", ".B_2022.zip.part-Bbbbb1", ".C_2022.zip.part-Ccccc1"};
    for (const std::string& name : names) Write(folder / name, "x");
    const auto left = [&] { return std::count_if(names.begin(), names.end(), [&](const std::string& n) { return Present(folder / n); }); };
    std::atomic<bool> stop = true;
    RemoveAbandonedTemporaries(Folder(), &stop);
    EXPECT_EQ(left(), 3);
    stop = false;
    SetAbandonedTemporaryHook([&](const QByteArray&) { stop = true; });
    RemoveAbandonedTemporaries(Folder(), &stop);
    EXPECT_EQ(left(), 2);
}

// A small question box whose title would be cut in the title bar ("Könyv… ozása") is shown wide
// enough for the whole title in bold beside the bar's icon and buttons; a wide one keeps its size.
TEST(WidenForTitle, ASmallBoxShowsItsWholeTitle) {
    QInputDialog box;
    box.setWindowTitle(QString::fromUtf8("Könyvtár létrehozása"));
    box.setLabelText(QString::fromUtf8("Könyvtár neve:"));
    const int natural = box.sizeHint().width();
    QFont bold = box.font();
    bold.setBold(true);
    const int title = QFontMetrics(bold).horizontalAdvance(box.windowTitle());
    ASSERT_LT(natural, title + 3 * 32) << "the box would fit its title anyway";
    WidenForTitle(&box);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_GE(box.width(), title + 3 * 32 + 40);
    EXPECT_LT(box.width(), 600);
    box.hide();

    QInputDialog wide;
    wide.setWindowTitle("OK");
    wide.setLabelText(QString(80, QChar('x')));
    const QSize hint = wide.sizeHint();
    WidenForTitle(&wide);
    wide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wide));
    EXPECT_EQ(wide.width(), hint.width());
}
