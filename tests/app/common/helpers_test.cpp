// General helpers and the system queries, on real processes, files and the real environment.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

#include "EnvGuard.h"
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
        EXPECT_STREQ(e.what(), "System Error.  Code: 2.\r\nNo such file or directory");
    }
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
