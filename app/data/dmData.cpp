// The data module's settings side: start-up paths, the settings store (OBTools.ini), the host
// settings (orbisca.ini) and the application title.
#include "dmData.h"
#include "common/ZelFunctions.h"

#include "ProfileIni.h"
#include "common/ZelVersionInfo.h"
#include "common/welWindows.h"

#include "common/MessageBox.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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

// Replacing the settings file waits for the disk, and a busy disk would hold the window as long:
// the writes go to one thread of their own, which replaces the file for each of them in the
// order asked (each replacement whole, never a half-written file). Until a value is on disk it
// is kept here, so that reads see it meanwhile.
class TData::TSettingsWriter {
public:
    TSettingsWriter() = default;
    TSettingsWriter(const TSettingsWriter&) = delete;
    TSettingsWriter& operator=(const TSettingsWriter&) = delete;
    ~TSettingsWriter();

    void Write(const QString& fileName, const QString& key, const QString& value);
    // The value written last for the key while it is not on disk yet.
    std::optional<QString> Unwritten(const QString& fileName, const QString& key) const;
    bool Finish(int limitMs);

private:
    struct TWrite {
        QString FileName, Key, Value;
        quint64 Number = 0;
    };
    struct TFailure {
        std::exception_ptr Error;
        QString Text;
    };
    // Shared with the thread, which outlives the writer when a write does not end in time.
    struct TState {
        mutable std::mutex Lock;
        std::condition_variable Wake;  // a write was asked, or the writer goes
        std::condition_variable Idle;  // nothing is left to write
        std::deque<TWrite> Queue;
        bool Busy = false;     // the thread is writing
        bool Stopped = false;  // the writer is gone: the thread ends and reports nothing more
        quint64 Count = 0;
        std::map<QString, std::pair<QString, quint64>> Unwritten;  // by Id: the value and its write
        std::vector<TFailure> Failures;                             // not shown yet
        std::map<QString, quint64> Told;  // by failure text: the last write asked when it was shown
    };

    static QString Id(const QString& fileName, const QString& key) {
        return fileName + QChar(0) + key.toCaseFolded();
    }
    static void Run(const std::shared_ptr<TState>& state);
    static void ShowFailures(TState& state);

    std::shared_ptr<TState> state_ = std::make_shared<TState>();
    std::thread thread_;
};

TData::TSettingsWriter::~TSettingsWriter() {
    Finish(1000);
    TState& s = *state_;
    bool busy;
    {
        const std::lock_guard lock(s.Lock);
        // What could not be written in time is given up; a write under way ends alone.
        s.Stopped = true;
        s.Queue.clear();
        busy = s.Busy;
    }
    s.Wake.notify_all();
    if (!thread_.joinable()) return;
    if (busy) thread_.detach();
    else thread_.join();
}

void TData::TSettingsWriter::Write(const QString& fileName, const QString& key, const QString& value) {
    TState& s = *state_;
    const std::lock_guard lock(s.Lock);
    // The thread inherits the caller's blocked termination signals.
    if (!thread_.joinable()) thread_ = std::thread(Run, state_);
    const quint64 number = ++s.Count;
    s.Unwritten[Id(fileName, key)] = {value, number};
    s.Queue.push_back({fileName, key, value, number});
    s.Wake.notify_one();
}

std::optional<QString> TData::TSettingsWriter::Unwritten(const QString& fileName, const QString& key) const {
    const TState& s = *state_;
    const std::lock_guard lock(s.Lock);
    const auto it = s.Unwritten.find(Id(fileName, key));
    if (it == s.Unwritten.end()) return std::nullopt;
    return it->second.first;
}

bool TData::TSettingsWriter::Finish(int limitMs) {
    TState& s = *state_;
    bool done;
    {
        std::unique_lock lock(s.Lock);
        done = s.Idle.wait_for(lock, std::chrono::milliseconds(std::max(limitMs, 0)),
                               [&s] { return s.Queue.empty() && !s.Busy; });
    }
    ShowFailures(s);
    return done;
}

void TData::TSettingsWriter::Run(const std::shared_ptr<TState>& state) {
    TState& s = *state;
    std::unique_lock lock(s.Lock);
    for (;;) {
        s.Wake.wait(lock, [&s] { return s.Stopped || !s.Queue.empty(); });
        if (s.Queue.empty()) return;
        const TWrite write = std::move(s.Queue.front());
        s.Queue.pop_front();
        s.Busy = true;
        lock.unlock();
        TFailure failure;
        try {
            TProfileIni(write.FileName).WriteString(kSettingsSection, write.Key, write.Value);
        } catch (const std::exception& e) {
            failure = {std::current_exception(), QString::fromUtf8(e.what())};
        } catch (...) {
            failure = {std::current_exception(), QString()};
        }
        lock.lock();
        s.Busy = false;
        const auto it = s.Unwritten.find(Id(write.FileName, write.Key));
        if (it != s.Unwritten.end() && it->second.second == write.Number) s.Unwritten.erase(it);
        // One box for the writes asked before the user learnt of the failure (a form writes
        // several settings at once), as a failed action shows one.
        const auto told = s.Told.find(failure.Text);
        const bool known = !failure.Text.isEmpty() &&
                           ((told != s.Told.end() && told->second >= write.Number) ||
                            std::any_of(s.Failures.begin(), s.Failures.end(),
                                        [&failure](const TFailure& f) { return f.Text == failure.Text; }));
        if (failure.Error && !known && !s.Stopped) {
            s.Failures.push_back(failure);
            // Boxes belong to the window's thread.
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    app,
                    [weak = std::weak_ptr<TState>(state)] {
                        if (const auto kept = weak.lock()) ShowFailures(*kept);
                    },
                    Qt::QueuedConnection);
        }
        if (s.Queue.empty()) s.Idle.notify_all();
    }
}

void TData::TSettingsWriter::ShowFailures(TState& state) {
    std::vector<TFailure> failures;
    {
        const std::lock_guard lock(state.Lock);
        failures.swap(state.Failures);
        for (const TFailure& failure : failures)
            if (!failure.Text.isEmpty()) state.Told[failure.Text] = state.Count;
    }
    for (const TFailure& failure : failures) Guarded([&failure] { std::rethrow_exception(failure.Error); });
}

void TData::InitSettingsSide() {
    settingsWriter_ = std::make_shared<TSettingsWriter>();
    viVersion = new TZelVersionInfo(this);
    viVersion->setObjectName(QStringLiteral("viVersion"));
    DataModuleCreate(this);
}

void TData::DataModuleCreate(QObject* /*sender*/) { ReadServerSettings(); }

int TData::ReadSettingInt(const QString& name, int defaultValue) const {
    return ProfileStrToIntDef(ReadSettingStr(name, QString()), defaultValue);
}

QString TData::ReadSettingStr(const QString& name, const QString& defaultValue) const {
    if (const auto unwritten = settingsWriter_->Unwritten(SettingsFileName, name))
        return TProfileIni::ValueAsRead(*unwritten);
    return TProfileIni(SettingsFileName).ReadString(kSettingsSection, name, defaultValue);
}

void TData::WriteSettingInt(const QString& name, int value) { WriteSettingStr(name, QString::number(value)); }

void TData::WriteSettingStr(const QString& name, const QString& value) {
    TProfileIni::CheckValue(name, value);
    settingsWriter_->Write(SettingsFileName, name, value);
}

bool TData::FinishSettingsWrites(int limitMs) { return settingsWriter_->Finish(limitMs); }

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
