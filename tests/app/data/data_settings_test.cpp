// The data module's settings side on real files: start-up paths, the settings store, the host
// settings of orbisca.ini and the application title.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "EnvGuard.h"
#include "ProfileIni.h"
#include "common/MessageBox.h"
#include "common/ZelFunctions.h"
#include "common/ZelVersionInfo.h"
#include "data/dmData.h"

namespace {

// Makes any missing parent folders first, so a case can write into a nested path such as
// local3/<name>. A failed open fails the running test through ASSERT_TRUE, which returns only from
// this helper, and the path is printed with the failure.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

// A file that cannot be opened reads as an empty array, so a missing file compares equal to empty
// expected contents.
QByteArray ReadFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Puts the program's paths back as the unit's initialization left them.
class PathsGuard {
public:
    // Takes a copy of the three path globals at construction, and the destructor writes them back.
    // This lets InitAppPaths in one case or test leave nothing behind for the next.
    PathsGuard() : app_(AppFolder), local_(LocalAppDataFolder), settings_(SettingsFileName) {}
    ~PathsGuard() {
        AppFolder = app_;
        LocalAppDataFolder = local_;
        SettingsFileName = settings_;
    }

private:
    QString app_, local_, settings_;
};

}  // namespace

// ---------------------------------------------------------------- start-up paths

TEST(AppPaths, UnitInitializationUsesTheExecutablesFolder) {
    // Process start-up has already run the unit's initialization: AppFolder is the executable's
    // folder with a trailing slash. Whichever folder the environment chose, the settings file name
    // ends in OBTools.ini.
    EXPECT_EQ(AppFolder, QCoreApplication::applicationDirPath() + "/");
    EXPECT_TRUE(SettingsFileName.endsWith("/OBTools.ini"));
}

// Each case runs InitAppPaths on <tmp>/prog under a chosen environment and checks three things:
// the local data folder it derived, the settings path, and whether the vendor subfolder was
// created.
TEST(AppPaths, SettingsFileLocation) {
    QTemporaryDir tmp;
    const QString t = tmp.path();
    // A regular file, so that a LOCALAPPDATA below it can never be created and the program folder
    // has to be used.
    WriteFile(t + "/a-file", "x");
    // A regular file takes the name the vendor subfolder would need, which forces the fallback to
    // the program folder.
    WriteFile(t + "/local3/Welbrant", "a file where the folder should be");
    QString longFolder = t;
    // Five segments of 1 + 60 characters add 305 characters to the temporary path, so the folder
    // goes past 300 characters whatever that path is.
    for (int i = 0; i < 5; ++i) longFolder += "/" + QString(60, QChar('A' + i));

    // expectedLocal is what LocalAppDataFolder must become. createdFolder must exist as a folder
    // afterwards; when it is empty, no folder is checked.
    struct Case {
        const char* what;
        std::optional<QByteArray> local, xdg, home;
        QString expectedLocal, expectedSettings, createdFolder;
    };
    // The fallback whenever no local data folder can hold the settings.
    const QString inProgram = t + "/prog/OBTools.ini";
    // The order is LOCALAPPDATA, then XDG_DATA_HOME, then HOME plus "/.local/share". The
    // variable's text is kept as given: "local2/deep/" stays "local2/deep/", and the settings land
    // in "local2/deep/<vendor>/OBTools.ini" without a doubled separator. When the vendor subfolder
    // cannot be made, LocalAppDataFolder keeps the variable's value but the settings fall back to
    // the program folder.
    const std::vector<Case> cases = {
        {"nothing set", {}, {}, {}, "", inProgram, ""},
        {"LOCALAPPDATA, Welbrant missing", (t + "/local1").toUtf8(), {}, {}, t + "/local1",
         t + "/local1/Welbrant/OBTools.ini", t + "/local1/Welbrant"},
        {"LOCALAPPDATA with a trailing separator and missing parents", (t + "/local2/deep/").toUtf8(), {}, {},
         t + "/local2/deep/", t + "/local2/deep/Welbrant/OBTools.ini", t + "/local2/deep/Welbrant"},
        {"LOCALAPPDATA below a regular file", (t + "/a-file/local").toUtf8(), {}, {}, t + "/a-file/local", inProgram, ""},
        {"Welbrant is a regular file", (t + "/local3").toUtf8(), {}, {}, t + "/local3", inProgram, ""},
        {"LOCALAPPDATA of 300 characters and more", longFolder.toUtf8(), {}, {}, longFolder,
         longFolder + "/Welbrant/OBTools.ini", longFolder + "/Welbrant"},
        {"LOCALAPPDATA wins over XDG", (t + "/local4").toUtf8(), (t + "/xdg0").toUtf8(), t.toUtf8(), t + "/local4",
         t + "/local4/Welbrant/OBTools.ini", t + "/local4/Welbrant"},
        {"XDG_DATA_HOME", {}, (t + "/xdg").toUtf8(), t.toUtf8(), t + "/xdg", t + "/xdg/Welbrant/OBTools.ini",
         t + "/xdg/Welbrant"},
        {"HOME", {}, {}, (t + "/home").toUtf8(), t + "/home/.local/share",
         t + "/home/.local/share/Welbrant/OBTools.ini", t + "/home/.local/share/Welbrant"},
    };
    for (const auto& c : cases) {
        // The guards live inside the loop, so every case starts from the same globals and
        // environment.
        PathsGuard paths;
        EnvGuard env;
        env.Set("LOCALAPPDATA", c.local);
        env.Set("XDG_DATA_HOME", c.xdg);
        env.Set("HOME", c.home);
        // The folder is passed without a trailing slash, and AppFolder must still end with one.
        InitAppPaths(t + "/prog");
        EXPECT_EQ(AppFolder, t + "/prog/") << c.what;
        EXPECT_EQ(LocalAppDataFolder, c.expectedLocal) << c.what;
        EXPECT_EQ(SettingsFileName, c.expectedSettings) << c.what;
        // Only cases that expect a vendor subfolder check that it exists.
        if (!c.createdFolder.isEmpty()) EXPECT_TRUE(QFileInfo(c.createdFolder).isDir()) << c.what;
        // The settings file itself waits for the first write.
        EXPECT_FALSE(QFileInfo::exists(c.expectedSettings)) << c.what;
    }
    // In the "LOCALAPPDATA wins" case the lower-ranked XDG folder is never created.
    EXPECT_FALSE(QFileInfo::exists(t + "/xdg0")) << "the unused XDG folder is left alone";
}

// ---------------------------------------------------------------- host settings

TEST(ServerSettings, HostPortConnectionStringAndDocumentsRoot) {
    struct Case {
        const char* what;
        // nullopt writes no file at all, which is not the same as a file without the section.
        std::optional<QByteArray> file;  // nullopt: no orbisca.ini at all
        TDBInfo expected;
    };
    // A local database: empty ip1 and port1 leave the connection string equal to dbpath1. The
    // lines end in CRLF, and the empty dokpath1 must fall back to the default documents root.
    const QByteArray local =
        "[SZERVEREK]\r\nname1=Helyi\r\nip1=\r\nport1=\r\ndbpath1=adatok\\RIVEDEVA.GDB\r\n"
        "username1=SYSDBA\r\npassword1=masterkey\r\ndokpath1=\r\n";
    // The connection string is "ip/port:dbpath" when there is a host, with port 3050 when none is
    // given; for example "srv/3050:C:\\...". A port without a host is stored but not used. The
    // documents root defaults to "<app>Konyvvizsgalat". A relative root goes below the program
    // folder with backslashes turned into slashes, so "Dok\\Archiv" becomes "<app>Dok/Archiv".
    // Values are trimmed and unquoted, and the bytes are read as code page 1250, as the case name
    // says.
    const std::vector<Case> cases = {
        {"local database", local,
         {"Helyi", "", "", "adatok\\RIVEDEVA.GDB", "SYSDBA", "masterkey", "<app>Konyvvizsgalat", "adatok\\RIVEDEVA.GDB"}},
        {"server without a port",
         "[SZERVEREK]\nname1=Szerver\nip1=srv\ndbpath1=C:\\Orbisca\\RIVEDEVA.GDB\ndokpath1=/srv/docs\n",
         {"Szerver", "srv", "3050", "C:\\Orbisca\\RIVEDEVA.GDB", "", "", "/srv/docs", "srv/3050:C:\\Orbisca\\RIVEDEVA.GDB"}},
        {"server with a port", "[SZERVEREK]\nname1=S\nip1=127.0.0.1\nport1=3051\ndbpath1=/data/RIVEDEVA.GDB\n",
         {"S", "127.0.0.1", "3051", "/data/RIVEDEVA.GDB", "", "", "<app>Konyvvizsgalat", "127.0.0.1/3051:/data/RIVEDEVA.GDB"}},
        {"port without a host is kept but not used", "[SZERVEREK]\nname1=S\nport1=3051\ndbpath1=x.gdb\n",
         {"S", "", "3051", "x.gdb", "", "", "<app>Konyvvizsgalat", "x.gdb"}},
        {"names in other letter case, quotes, code page 1250",
         "[szerverek]\r\nNAME1='K\xF6nyvel\xE9s'\r\nDbPath1=\"D:\\\xC1rv\xEDz\\RIVEDEVA.GDB\"\r\nDOKPATH1= /mnt/Dokumentumok \r\n",
         {"Könyvelés", "", "", "D:\\Árvíz\\RIVEDEVA.GDB", "", "", "/mnt/Dokumentumok", "D:\\Árvíz\\RIVEDEVA.GDB"}},
        // The documents root is mapped as local database paths are, for served installations too.
        {"relative documents root, Windows style", "[SZERVEREK]\nname1=H\ndbpath1=adatok\\RIVEDEVA.GDB\ndokpath1=Dok\\Archiv\n",
         {"H", "", "", "adatok\\RIVEDEVA.GDB", "", "", "<app>Dok/Archiv", "adatok\\RIVEDEVA.GDB"}},
        {"relative documents root of a served installation",
         "[SZERVEREK]\nname1=S\nip1=srv\ndbpath1=/data/RIVEDEVA.GDB\ndokpath1=..\\K\xF6z\xF6s\\Dok\\\n",
         {"S", "srv", "3050", "/data/RIVEDEVA.GDB", "", "", "<app>../Közös/Dok/", "srv/3050:/data/RIVEDEVA.GDB"}},
        {"no section", "[MASIK]\nname1=x\n", {"", "", "", "", "", "", "<app>Konyvvizsgalat", ""}},
        {"no file", std::nullopt, {"", "", "", "", "", "", "<app>Konyvvizsgalat", ""}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so an orbisca.ini from an earlier case cannot be picked
        // up.
        QTemporaryDir tmp;
        const QString app = tmp.path() + "/";
        if (c.file) WriteFile(app + "orbisca.ini", *c.file);
        const TDBInfo got = TData::ReadServerSettingsFile(app);
        TDBInfo want = c.expected;
        // The program folder is known only at run time, so the placeholder is filled in here.
        want.DocPath.replace("<app>", app);
        EXPECT_EQ(got.Name, want.Name) << c.what;
        EXPECT_EQ(got.IP, want.IP) << c.what;
        EXPECT_EQ(got.Port, want.Port) << c.what;
        EXPECT_EQ(got.DBPath, want.DBPath) << c.what;
        EXPECT_EQ(got.UserName, want.UserName) << c.what;
        EXPECT_EQ(got.Password, want.Password) << c.what;
        EXPECT_EQ(got.DocPath, want.DocPath) << c.what;
        EXPECT_EQ(got.ConnectionString, want.ConnectionString) << c.what;
    }
}

// Each file names itself in name1, so the Name that is read back shows which file was chosen. An
// exact lower-case spelling beats the other spellings. Names that only contain "orbisca.ini" are
// not matched.
TEST(ServerSettings, FileNameMatchedWithoutLetterCase) {
    struct Case { QStringList files; QString expectedName; };
    const std::vector<Case> cases = {
        {{"ORBISCA.INI"}, "ORBISCA.INI"},
        {{"Orbisca.Ini"}, "Orbisca.Ini"},
        {{"ORBISCA.INI", "orbisca.ini", "Orbisca.ini"}, "orbisca.ini"},  // the exact spelling first
        {{"orbisca.ini.bak", "xorbisca.ini"}, ""},
    };
    for (const auto& c : cases) {
        QTemporaryDir tmp;
        for (const QString& f : c.files) WriteFile(tmp.path() + "/" + f, "[SZERVEREK]\nname1=" + f.toUtf8() + "\n");
        EXPECT_EQ(TData::ReadServerSettingsFile(tmp.path()).Name, c.expectedName) << c.files.join(",").toStdString();
    }
    QTemporaryDir tmp;
    QDir(tmp.path()).mkdir("orbisca.ini");
    // A folder with the exact name is skipped, so all fields stay empty.
    EXPECT_EQ(TData::ReadServerSettingsFile(tmp.path()).Name, "") << "a folder is no settings file";
}

// ---------------------------------------------------------------- version block and title

TEST(VersionInfo, ProgramBlockAndTitle) {
    // Default construction reads the program's own version block.
    TZelVersionInfo info;
    EXPECT_EQ(info.FileDescription(), "Orbisca Tools");
    EXPECT_EQ(info.FileVersion(), "1.1.0.9");
    EXPECT_EQ(info.DateOfRelease(), "");
    // The same values are also reachable through the Qt property system.
    EXPECT_EQ(info.property("FileVersion").toString(), "1.1.0.9");
    // The title has the form "<FileDescription> (<FileVersion>)".
    EXPECT_EQ(TData::AppTitleOf(info), "Orbisca Tools (1.1.0.9)");
}

TEST(VersionInfo, ValuesOfTheFirstTranslation) {
    const QMap<QString, QString> hu{{"FileDescription", "Magyar"}, {"FileVersion", "2.0"}};
    const QMap<QString, QString> en{{"FileDescription", "English"}, {"FileVersion", "3.0"}};
    struct Case { const char* what; TVersionBlock block; QString title; };
    // Values come only from the string table whose key is the first translation's language and
    // code page as eight hex digits; for example {0x040E, 0x04E2} gives "040E04E2". A missing or
    // mismatched table leaves both values empty, and the title becomes " ()". The key is built
    // with upper-case digits, so a table keyed "040904b0" is not found.
    const std::vector<Case> cases = {
        {"no translation table", {{}, {{"040E04E2", hu}}}, " ()"},
        {"empty block", {}, " ()"},
        {"translation without its string table", {{{0x040E, 0x04E2}}, {{"040904B0", en}}}, " ()"},
        {"first translation wins", {{{0x0409, 0x04B0}, {0x040E, 0x04E2}}, {{"040E04E2", hu}, {"040904B0", en}}},
         "English (3.0)"},
        {"block name in upper-case digits", {{{0x0409, 0x04B0}}, {{"040904b0", en}}}, " ()"},
    };
    for (const auto& c : cases) {
        TZelVersionInfo info(c.block);
        EXPECT_EQ(TData::AppTitleOf(info), c.title) << c.what;
        // An unknown value name reads as empty, whatever the block holds.
        EXPECT_EQ(info.GetVersionValue("Missing"), "") << c.what;
    }
}

// ---------------------------------------------------------------- the data module

TEST(DataSettings, CreationReadsHostSettingsAndTitle) {
    PathsGuard paths;
    EnvGuard env;
    QTemporaryDir tmp;
    env.Set("LOCALAPPDATA", (tmp.path() + "/local").toUtf8());
    // The mixed-case file name tests the letter-case matching through the data module's own
    // start-up.
    WriteFile(tmp.path() + "/prog/Orbisca.INI", "[SZERVEREK]\r\nname1=Orbisca\r\nip1=db.example\r\ndbpath1=/db/RIVEDEVA.GDB\r\n");
    InitAppPaths(tmp.path() + "/prog");

    // Construction reads the host settings from AppFolder and builds the title; no explicit call
    // is needed first.
    TData data;
    ASSERT_NE(data.viVersion, nullptr);
    EXPECT_EQ(data.GetAppTitle(), "Orbisca Tools (1.1.0.9)");
    EXPECT_EQ(data.ServerSettings.Name, "Orbisca");
    EXPECT_EQ(data.ServerSettings.ConnectionString, "db.example/3050:/db/RIVEDEVA.GDB");
    // No dokpath1 in the file, so the default root below the program folder is used.
    EXPECT_EQ(data.ServerSettings.DocPath, tmp.path() + "/prog/Konyvvizsgalat");

    // Re-reading picks up a changed file.
    WriteFile(tmp.path() + "/prog/Orbisca.INI", "[SZERVEREK]\r\nname1=Masik\r\n");
    // Re-reading replaces every field. IP, port and connection string that are missing from the
    // new file come back empty rather than keeping their old values.
    data.ReadServerSettings();
    EXPECT_EQ(data.ServerSettings.Name, "Masik");
    EXPECT_EQ(data.ServerSettings.IP, "");
    EXPECT_EQ(data.ServerSettings.Port, "");
    EXPECT_EQ(data.ServerSettings.ConnectionString, "");
}

// A settings folder of the test's own: LOCALAPPDATA a fresh temporary folder, the program folder
// inside it.
struct OwnSettingsFolder {
    // Members are destroyed in reverse order: the temporary folder goes first, then the
    // environment is restored, then the paths.
    PathsGuard paths;
    EnvGuard env;
    QTemporaryDir tmp;
    OwnSettingsFolder() {
        env.Set("LOCALAPPDATA", tmp.path().toUtf8());
        // With LOCALAPPDATA set to the fresh folder, the settings file becomes
        // <tmp>/<vendor>/OBTools.ini; it is not in the program folder.
        InitAppPaths(tmp.path() + "/prog");
    }
};

TEST(DataSettings, StoreReadsAndWritesSectionObtools) {
    OwnSettingsFolder home;
    const QTemporaryDir& tmp = home.tmp;
    ASSERT_EQ(SettingsFileName, tmp.path() + "/Welbrant/OBTools.ini");
    TData data;

    // No file yet, so the defaults are returned.
    EXPECT_EQ(data.ReadSettingInt("RememberUsername", 0), 0);
    EXPECT_EQ(data.ReadSettingStr("Username", "def"), "def");

    // Section and key names match without regard to case. "yes" is no number, so the integer read
    // falls back to 0, while "0x1" reads as 1. Quotes are stripped from the string value, and keys
    // of other sections are not seen.
    WriteFile(SettingsFileName, "[obtools]\r\nrememberusername=yes\r\nDebug=0x1\r\nusername='Kovács'\r\n[OTHER]\r\nTempFolder=/x\r\n");
    EXPECT_EQ(data.ReadSettingInt("RememberUsername", 0), 0);
    EXPECT_EQ(data.ReadSettingInt("Debug", 0), 1);
    EXPECT_EQ(data.ReadSettingStr("Username", ""), "Kovács");
    EXPECT_EQ(data.ReadSettingStr("TempFolder", "none"), "none");

    // Writes are queued. FinishSettingsWrites waits up to the given number of milliseconds and
    // returns true once the queue is empty.
    data.WriteSettingInt("RememberUsername", 1);
    data.WriteSettingStr("Username", "");
    data.WriteSettingStr("BackupFolder", "/mnt/mentés");
    ASSERT_TRUE(data.FinishSettingsWrites(30000));
    // An existing key's line is rewritten where it stands, spelled as in the write call. A new key
    // is added at the end of its section, before the next one. Other sections stay byte for byte,
    // and values are written as UTF-8.
    EXPECT_EQ(ReadFile(SettingsFileName),
              "[obtools]\r\nRememberUsername=1\r\nDebug=0x1\r\nUsername=\r\nBackupFolder=/mnt/ment\xC3\xA9s\r\n"
              "[OTHER]\r\nTempFolder=/x\r\n");
    EXPECT_EQ(data.ReadSettingInt("RememberUsername", 0), 1);
    EXPECT_EQ(data.ReadSettingStr("Username", "def"), "");
}

// The settings file a FIFO: the writer's reading of the file waits until the test opens the FIFO
// for writing, as a busy disk would hold it. The calls return meanwhile; reads see the values.
TEST(DataSettings, WritesLeaveTheCallerAtOnceKeepTheirOrderAndAreReadMeanwhile) {
    OwnSettingsFolder home;
    const QTemporaryDir& tmp = home.tmp;
    const QByteArray fifo = QFile::encodeName(SettingsFileName);
    // Opening a FIFO for reading blocks until a writer opens it, so the background writer hangs
    // while the calls under test must still return.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);

    // Should a write wait for the file, the FIFO is opened after a while so that the test ends.
    std::mutex lock;
    std::condition_variable returned;
    bool callsReturned = false, heldTooLong = false;
    std::thread watchdog([&] {
        std::unique_lock l(lock);
        // If the calls return within 20 seconds, the watchdog leaves without touching the FIFO.
        // Otherwise it records the failure and opens the FIFO for writing, which releases the
        // blocked reader so the test can end.
        if (returned.wait_for(l, std::chrono::seconds(20), [&] { return callsReturned; })) return;
        heldTooLong = true;
        l.unlock();
        ::close(::open(fifo.constData(), O_WRONLY));
    });

    // 3000 characters is more than MaxValueLength: the file keeps the whole value, but a read
    // returns only the first MaxValueLength characters.
    const QString longValue(3000, QChar(u'é'));
    struct Case { const char* key; QString value; QString read; };
    const std::vector<Case> cases = {
        {"Username", "  'Kovács Ödön'  ", "Kovács Ödön"},  // read by the file's rules meanwhile too
        {"BackupFolder", "/mnt/a=b", "/mnt/a=b"},
        {"TempFolder", "", ""},
        {"CloudUser", longValue, longValue.left(TProfileIni::MaxValueLength)},
    };
    // Held in an optional so the destructor, which finishes the queued writes, runs at a chosen
    // point.
    std::optional<TData> data;
    data.emplace();
    // Twenty queued writes to two keys; "username" and "Username" are the same key.
    for (int i = 0; i < 10; ++i) {
        data->WriteSettingInt("RememberUsername", i);
        data->WriteSettingStr("username", QString::number(i));
    }
    for (const auto& c : cases) data->WriteSettingStr(c.key, c.value);
    // A last write to the same key in other letter case: reads must return this value, so the
    // later write wins.
    data->WriteSettingInt("REMEMBERUSERNAME", 0x7fffffff);
    {
        // The flag is set under the mutex before notifying, so the watchdog's predicate cannot
        // miss it.
        const std::lock_guard l(lock);
        callsReturned = true;
    }
    returned.notify_all();
    watchdog.join();
    EXPECT_FALSE(heldTooLong) << "a settings write waited for the file";

    // With a zero timeout it returns false, because the writer is still blocked on the FIFO.
    EXPECT_FALSE(data->FinishSettingsWrites(0)) << "the writer is still held";
    // Reads are answered from the pending values before anything reaches the file.
    EXPECT_EQ(data->ReadSettingInt("RememberUsername", -1), 0x7fffffff);
    for (const auto& c : cases) EXPECT_EQ(data->ReadSettingStr(c.key, "<def>"), c.read) << c.key;

    // The writer reads the file as it finds it: what another program put there stays.
    {
        QFile writer(SettingsFileName);
        // Opening for writing releases the writer's read. Unbuffered output sends the bytes at
        // once, and closing at the end of the scope gives the reader end of file.
        ASSERT_TRUE(writer.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        writer.write("[OBTOOLS]\r\nKept=igen\r\nUsername=regi\r\n");
    }
    // The data module's end finishes what is left.
    data.reset();
    // The FIFO has been replaced by a regular file.
    EXPECT_TRUE(QFileInfo(SettingsFileName).isFile());
    // The lines from the other program stay. Username keeps the raw value with its spaces and
    // quotes. New keys appear in the order they were first written, each spelled as in its last
    // write, and the long value is stored whole.
    EXPECT_EQ(ReadFile(SettingsFileName),
              "[OBTOOLS]\r\nKept=igen\r\nUsername=  'Kov\xC3\xA1" "cs \xC3\x96" "d\xC3\xB6n'  \r\nREMEMBERUSERNAME=2147483647\r\n"
              "BackupFolder=/mnt/a=b\r\nTempFolder=\r\nCloudUser=" + longValue.toUtf8() + "\r\n");
    const TProfileIni ini(SettingsFileName);
    EXPECT_EQ(ini.ReadInteger("OBTOOLS", "RememberUsername", -1), 0x7fffffff);
    for (const auto& c : cases) EXPECT_EQ(ini.ReadString("OBTOOLS", c.key, "<def>"), c.read) << c.key;
    // A fresh data module reads the same values back from the file.
    const TData again;
    for (const auto& c : cases) EXPECT_EQ(again.ReadSettingStr(c.key, "<def>"), c.read) << c.key;
    // Hidden and system entries are included, so only the settings file may remain in the folder.
    EXPECT_EQ(QDir(QFileInfo(SettingsFileName).path()).entryList(QDir::Files | QDir::System | QDir::Hidden),
              QStringList{"OBTools.ini"}) << "no temporary file is left";
}

// A write the file system refuses: the call returns, and the failure is shown once, from the
// window's event loop, as the default error box naming the file; the value is not kept.
TEST(DataSettings, RefusedWriteIsShownFromTheWindowsLoop) {
    PathsGuard paths;
    EnvGuard env;
    QTemporaryDir tmp;
    // With all three variables unset, the settings fall back to the program folder.
    env.Set("LOCALAPPDATA", std::nullopt);
    env.Set("XDG_DATA_HOME", std::nullopt);
    env.Set("HOME", std::nullopt);
    WriteFile(tmp.path() + "/a-file", "x");
    // The program folder lies below a regular file: nothing can be written there, even by root.
    InitAppPaths(tmp.path() + "/a-file/prog");
    ASSERT_EQ(SettingsFileName, tmp.path() + "/a-file/prog/OBTools.ini");
    struct Box { TMessageBoxRequest request; bool onWindowThread; };
    std::vector<Box> boxes;
    // Records each box and whether it was shown on the application's main thread. The earlier
    // handler is put back at the end.
    const TMessageBoxHandler previous = SetMessageBoxHandler([&](const TMessageBoxRequest& r) {
        boxes.push_back({r, QThread::currentThread() == qApp->thread()});
        return int(mbOK);
    });
    {
        TData data;
        // A value that would add lines of its own is refused at once, as before.
        EXPECT_THROW(data.WriteSettingStr("Username", "anna\r\nDebug=1"), EIniFileException);
        // As the start form's hide writes: two settings in a row.
        EXPECT_NO_THROW(data.WriteSettingInt("RememberUsername", 1));
        EXPECT_NO_THROW(data.WriteSettingStr("Username", "anna"));
        // Waits up to 30 seconds for the first box to arrive through the event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 30000));
        // Lets any further queued boxes through, so the count below is final.
        QCoreApplication::processEvents();
        EXPECT_TRUE(data.FinishSettingsWrites(30000));
        // Two refused writes in a row give a single box.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(boxes[0].onWindowThread);
        EXPECT_EQ(boxes[0].request.Icon, TMsgIcon::Error);
        EXPECT_EQ(boxes[0].request.Text,
                  QString::fromUtf8("A beállítások nem menthetők: a(z) %1 fájl nem írható (%2).")
                      .arg(SettingsFileName, SystemText(ENOTDIR)));
        // Failed writes leave neither value readable; the defaults come back.
        EXPECT_EQ(data.ReadSettingStr("Username", "def"), "def");
        EXPECT_EQ(data.ReadSettingInt("RememberUsername", 0), 0);

        // The data module's end shows what failed meanwhile.
        boxes.clear();
        // Queued without waiting; the failure can only show up during destruction at the end of
        // the scope.
        data.WriteSettingStr("BackupFolder", "/mnt");
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].request.Text.contains(SettingsFileName));
    SetMessageBoxHandler(previous);
}
