// The data module's settings side: start-up paths, the settings store (OBTools.ini), the host
// settings (orbisca.ini) and the application title.
#include "dmData.h"
#include "common/ZelFunctions.h"

#include "ProfileIni.h"
#include "common/ZelVersionInfo.h"
#include "common/welWindows.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

QString AppFolder;
QString LocalAppDataFolder;
QString SettingsFileName;

TData* Data = nullptr;

namespace {

const QString kSettingsSection = QStringLiteral("OBTOOLS");
const QString kServerSection = QStringLiteral("SZERVEREK");


// The file `name` in `folder`, its name matched without regard to letter case as the Windows
// file system would; the exact spelling is preferred. Empty when there is none.
QString FindFileNoCase(const QString& folder, const QString& name) {
    const QString exact = folder + name;
    if (QFileInfo(exact).isFile()) return exact;
    const QStringList entries =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString& entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0) return folder + entry;
    return QString();
}

// The unit's initialization: the paths are known before the program entry runs.
[[maybe_unused]] const bool g_pathsInitialized = [] {
    const QString exe = GetProcessImagePath(static_cast<quint32>(getpid()));
    InitAppPaths(exe.isEmpty() ? QDir::currentPath() : QFileInfo(exe).path());
    return true;
}();

}  // namespace

void InitAppPaths(const QString& exeFolder) {
    AppFolder = WithTrailingSlash(exeFolder);
    LocalAppDataFolder = GetLocalAppDataFolder();
    const QString inProgramFolder = AppFolder + QStringLiteral("OBTools.ini");
    if (LocalAppDataFolder.isEmpty()) {
        SettingsFileName = inProgramFolder;
        return;
    }
    const QString folder = WithTrailingSlash(LocalAppDataFolder) + QStringLiteral("Welbrant");
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        SettingsFileName = inProgramFolder;
        return;
    }
    SettingsFileName = folder + QStringLiteral("/OBTools.ini");
}

void TData::InitSettingsSide() {
    viVersion = new TZelVersionInfo(this);
    viVersion->setObjectName(QStringLiteral("viVersion"));
    DataModuleCreate(this);
}

void TData::DataModuleCreate(QObject* /*sender*/) { ReadServerSettings(); }

int TData::ReadSettingInt(const QString& name, int defaultValue) const {
    return TProfileIni(SettingsFileName).ReadInteger(kSettingsSection, name, defaultValue);
}

QString TData::ReadSettingStr(const QString& name, const QString& defaultValue) const {
    return TProfileIni(SettingsFileName).ReadString(kSettingsSection, name, defaultValue);
}

void TData::WriteSettingInt(const QString& name, int value) {
    TProfileIni(SettingsFileName).WriteInteger(kSettingsSection, name, value);
}

void TData::WriteSettingStr(const QString& name, const QString& value) {
    TProfileIni(SettingsFileName).WriteString(kSettingsSection, name, value);
}

void TData::ReadServerSettings() { ServerSettings = ReadServerSettingsFile(AppFolder); }

TDBInfo TData::ReadServerSettingsFile(const QString& appFolder) {
    const QString folder = WithTrailingSlash(appFolder);
    const QString fileName = FindFileNoCase(folder, QStringLiteral("orbisca.ini"));
    TDBInfo info;
    if (!fileName.isEmpty()) {
        const TProfileIni ini(fileName);
        const auto read = [&](const char* key) { return ini.ReadString(kServerSection, QLatin1String(key), QString()); };
        info.Name = read("name1");
        info.IP = read("ip1");
        info.Port = read("port1");
        info.DBPath = read("dbpath1");
        info.UserName = read("username1");
        info.Password = read("password1");
        info.DocPath = read("dokpath1");
    }
    info.ConnectionString = info.DBPath;
    if (!info.IP.isEmpty()) {
        if (info.Port.isEmpty()) info.Port = QStringLiteral("3050");
        info.ConnectionString = QStringLiteral("%1/%2:%3").arg(info.IP, info.Port, info.DBPath);
    }
    if (info.DocPath.isEmpty()) info.DocPath = folder + QStringLiteral("Konyvvizsgalat");
    else info.DocPath = LocalPathIn(info.DocPath, folder);
    return info;
}

QString TData::LocalPathIn(const QString& path, const QString& folder) {
    QString file = path;
    file.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!file.isEmpty() && QDir::isRelativePath(file)) file = WithTrailingSlash(folder) + file;
    return file;
}

QString TData::GetAppTitle() const { return AppTitleOf(*viVersion); }

QString TData::AppTitleOf(const TZelVersionInfo& versionInfo) {
    return QStringLiteral("%1 (%2)").arg(versionInfo.FileDescription(), versionInfo.FileVersion());
}
