// The data module: the application's only door to Orbisca's settings and databases.
// It lives from start to end of the program.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class TMemTable;
class TZelVersionInfo;

// Folder and file paths computed once when the program loads (see InitAppPaths).
// AppFolder ends in "/": the folder of the running executable.
extern QString AppFolder;
// LOCALAPPDATA, or on Linux the per-user data folder that stands for it; empty when none.
extern QString LocalAppDataFolder;
// Full path of the tool's own settings file OBTools.ini.
extern QString SettingsFileName;

// Computes the three paths from the executable's folder and the environment; creates the
// per-user "Welbrant" folder when needed. Runs before the data module is created; tests call
// it again with their own folders.
void InitAppPaths(const QString& exeFolder);

// Orbisca's host settings (section SZERVEREK of orbisca.ini) and the connection string.
struct TDBInfo {
    QString Name;
    QString IP;
    QString Port;
    QString DBPath;
    QString UserName;
    QString Password;
    // The documents root as this computer reaches it, local and served installations alike (the
    // documents are always read and deleted here): "\" becomes "/" and a relative "dokpath1" is
    // taken from the program folder; the program folder + "Konyvvizsgalat" when it is empty.
    QString DocPath;
    QString ConnectionString;
};

// The Orbisca user of the last successful login.
struct TDBUserInfo {
    quint8 LoggedIn = 0;
    QString UserName;
    QString FullName;
    QString Info;
    quint8 Admin = 0;
};

// What reaches the registry database: its name for the database client and the database
// account.
struct TRegistryAccess {
    QString Database;
    QString UserName;
    QString Password;
};

// The eight company values of a company-year database.
struct TCegInfo {
    QString Cegnev;
    QString Adoszam;
    QString Cegjegyzekszam;
    QString StatisztikaiSzamjel;
    QString Iranyitoszam;
    QString Telepules;
    QString Cim;
    QString Konyvvizsgalo;
};

class TData : public QObject {
    Q_OBJECT
public:
    explicit TData(QObject* parent = nullptr);
    ~TData() override;

    // --- start-up, settings store and host settings ---
    // A write returns at once: one thread beside the window replaces the settings file for each
    // write, in the order asked, and reads see every value written before them, on disk yet or
    // not. A value that cannot be written as one line is refused at once (EIniFileException); a
    // write that the file system refuses is shown in the default error box from the window's
    // event loop. May be called from any thread.
    int ReadSettingInt(const QString& name, int defaultValue) const;
    QString ReadSettingStr(const QString& name, const QString& defaultValue) const;
    void WriteSettingInt(const QString& name, int value);
    void WriteSettingStr(const QString& name, const QString& value);
    // Waits until the settings written so far are on disk, at most `limitMs`, and shows the
    // failed writes not shown yet. True when none is left to write. Call it on the window's
    // thread; the data module's end calls it with a short limit.
    bool FinishSettingsWrites(int limitMs = 1000);
    void ReadServerSettings();
    void DataModuleCreate(QObject* sender);
    QString GetAppTitle() const;
    // The host settings of the orbisca.ini in `appFolder` by the rules of ReadServerSettings
    // (the file's name matched without regard to letter case).
    static TDBInfo ReadServerSettingsFile(const QString& appFolder);
    // The title "FileDescription (FileVersion)" of a version block.
    static QString AppTitleOf(const TZelVersionInfo& versionInfo);

    // --- registry database and company data ---
    void ConnectRegistry();
    bool Login(const QString& userName, const QString& password);
    // The login in three parts, for a login beside the window. The registry's access by the host
    // settings (read when not read yet); raises when orbisca.ini names no database.
    TRegistryAccess RegistryAccess();
    // Looks the Orbisca user up in the registry through a connection of its own, closed again.
    // It uses nothing but its arguments, so it may run on any thread and outlive the data module.
    // The user found (LoggedIn 1), or an empty user when the name or the password is wrong;
    // raises the client's failure.
    static TDBUserInfo FindUser(const TRegistryAccess& access, const QString& userName, const QString& password);
    // Takes what FindUser found as the current user; later connections use the same access.
    void TakeLogin(const TRegistryAccess& access, const TDBUserInfo& user);
    void ClearCurrentUser();
    void LoadCompanyYears();
    void UnregisterDatabase(int dbId);
    QString GetCurrentDatabasePath() const;
    // The eight company values of a company-year database; false when they cannot be read, and
    // `reason`, when given, then says why (the database client's message). Never raises.
    bool ReadCompanyData(const QString& databaseName, TCegInfo& data, QString* reason = nullptr);
    QString GetFileHash(const QString& fileName) const;
    // The file of a local database path (an empty IP): "\" becomes "/" and a relative path is
    // taken from AppFolder. Paths for a server are never changed.
    static QString LocalDatabaseFile(const QString& path);
    // A path of Orbisca's settings or registry as a path on this computer: "\" becomes "/" and a
    // relative path is taken from `folder`.
    static QString LocalPathIn(const QString& path, const QString& folder);
    // The name the database client gets for a registry or DB_PATH value: LocalDatabaseFile of it
    // for a local installation, else the value as stored.
    QString DatabaseNameForClient(const QString& name) const;
    // The database a DB_PATH value names, as the client and gbak open it: the local file for a
    // local installation, else "host/port:path" on the server (port 3050 when none is set).
    QString DatabaseConnection(const QString& dbPath) const;

    TDBInfo ServerSettings;
    TDBUserInfo CurrentUser;
    TMemTable* kmCegEv = nullptr;
    TZelVersionInfo* viVersion = nullptr;

private:
    // The constructor and destructor live with the registry side (dmDataRegistry.cpp); the
    // constructor calls InitSettingsSide (dmData.cpp), which creates viVersion and runs
    // DataModuleCreate.
    void InitSettingsSide();

    // --- registry side: private members ---
    struct TConnections;
    std::unique_ptr<TConnections> db_;
    // --- end of registry side ---

    // --- settings side: private members ---
    class TSettingsWriter;
    // Finishes the writes asked (bounded) when it goes.
    std::shared_ptr<TSettingsWriter> settingsWriter_;
    // --- end of settings side ---
};

// The one data module of the running program (null in tests that make their own).
extern TData* Data;
