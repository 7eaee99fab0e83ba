// The gbak runner and the two ways of copying a database into a work folder.
#include "uGBak.h"
#include "common/ZelFunctions.h"

#include "Firebird.h"
#include "MemTable.h"
#include "common/MessageBox.h"
#include "data/dmData.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char* const kGbakPathSetting = "GbakPath";

namespace {

const QString kNotStarted = QStringLiteral("Nem sikerült elindítani a programot: ");
// The trailer gbak writes after every failure; the line before it tells the reason.
const QString kGbakTrailer = QStringLiteral("Exiting before completion due to errors");

// Deletes a file (a link itself, never what it points to); a missing file counts as deleted.
bool DeleteFileIfPresent(const QString& path, QString* error = nullptr) {
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) return true;
    if (error) *error = QStringLiteral("%1: %2").arg(path, SystemText(errno));
    return false;
}

struct FileId {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId& o) const { return valid && o.valid && dev == o.dev && ino == o.ino; }
};

FileId IdOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino};
}


// Copies `source` to the new file `target` (created exclusively, mode 0600, no link followed).
// Runs on a helper thread: it touches no widget. Raises with the reason. Stopped, it removes the
// partial copy and returns false.
bool CopyDatabaseFile(int sourceFd, const QString& target, const TStopToken& stop) {
    const QByteArray targetName = QFile::encodeName(target);
    const int out = ::open(targetName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error(QStringLiteral("%1: %2").arg(target, SystemText(errno)).toStdString());
    QFile outFile;
    outFile.open(out, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    bool ok = false;
    struct Cleanup {
        const QByteArray& name;
        bool& ok;
        ~Cleanup() {
            if (!ok) ::unlink(name.constData());
        }
    } cleanup{targetName, ok};
    off_t inOffset = 0;
    // In pieces small enough for the stop test to come soon after a stop is asked.
    constexpr std::size_t kPiece = std::size_t(16) << 20;
    for (;;) {
        if (stop.Stopped()) return false;
        const ssize_t n = ::copy_file_range(sourceFd, &inOffset, out, nullptr, kPiece, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            throw std::runtime_error(QStringLiteral("%1: %2").arg(target, SystemText(errno)).toStdString());
        // The kernel cannot copy between these files: copy through a buffer from where it stopped.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            if (stop.Stopped()) return false;
            const ssize_t r = ::pread(sourceFd, buffer.data(), buffer.size(), inOffset);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::runtime_error(SystemText(errno).toStdString());
            if (r == 0) break;
            for (ssize_t done = 0; done < r;) {
                const ssize_t w = ::write(out, buffer.data() + done, std::size_t(r - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0)
                    throw std::runtime_error(QStringLiteral("%1: %2").arg(target, SystemText(errno)).toStdString());
                done += w;
            }
            inOffset += r;
        }
        break;
    }
    ok = true;
    return true;
}

}  // namespace

QString GbakDefaultPath() {
    const QString beside = AppFolder + QStringLiteral("gbak");
    const QFileInfo info(beside);
    if (info.isFile() && info.isExecutable()) return beside;
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("gbak"));
    return onPath.isEmpty() ? QStringLiteral("gbak") : onPath;
}

QString GbakPath() {
    const QString set = Data ? Data->ReadSettingStr(QString::fromLatin1(kGbakPathSetting), QString()).trimmed() : QString();
    return set.isEmpty() ? GbakDefaultPath() : set;
}

// ---- TGBakThread ----------------------------------------------------------------------------

TGBakThread::TGBakThread(quint8 mode, const QString& database, const QString& backupFile, const QString& userName,
                         const QString& password, const QString& gbakPath)
    : FGBakPath(gbakPath), FMode(mode), FDatabase(database), FBackupFile(backupFile), FUserName(userName),
      FPassword(password) {}

TGBakThread::~TGBakThread() {
    if (!process_ || process_->state() == QProcess::NotRunning) return;
    Stop();
    while (!WaitFor(-1)) {
    }
}

QStringList TGBakThread::Arguments() const {
    QStringList args{FMode == gmBackup ? QStringLiteral("-b") : QStringLiteral("-rep")};
    if (!FUserName.isEmpty()) args << QStringLiteral("-user") << FUserName;
    if (FMode == gmBackup) args << FDatabase << FBackupFile;
    else args << FBackupFile << FDatabase;
    return args;
}

QString TGBakThread::TargetFile() const { return FMode == gmBackup ? FBackupFile : FDatabase; }

bool TGBakThread::Start() {
    QString why;
    if (!DeleteFileIfPresent(TargetFile(), &why)) {
        FErrorMessage = why;
        return false;
    }
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!FUserName.isEmpty()) env.insert(QStringLiteral("ISC_PASSWORD"), FPassword);
    process_->setProcessEnvironment(env);
    process_->setChildProcessModifier([] {
        ::umask(077);
        ::setpgid(0, 0);
        // The program blocks its termination signals in every thread and takes them in one place
        // (AppTermination.h); gbak, which inherits the mask, is to end on them as usual.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    });
    process_->start(FGBakPath, Arguments(), QIODevice::ReadWrite);
    if (!process_->waitForStarted(-1)) {
        FErrorMessage = kNotStarted + FGBakPath;
        notStarted_ = true;
        process_.reset();
        return false;
    }
    group_ = process_->processId();
    process_->closeWriteChannel();
    started_ = true;
    return true;
}

namespace {

// True while a process of the group is still running (a zombie has ended).
bool GroupHasLiving(pid_t group) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool living = false;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char path[64], line[512];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = ::read(fd, line, sizeof line - 1);
        ::close(fd);
        if (got <= 0) continue;
        line[got] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
        const char* rest = std::strrchr(line, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (rest && std::sscanf(rest + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z') {
            living = true;
            break;
        }
    }
    ::closedir(proc);
    return living;
}

// After the kill, waits a short while at most until the whole group has ended: a killed process
// takes a moment to go, and what gbak started is no child of ours to wait for.
void AwaitGroupEnd(pid_t group) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (GroupHasLiving(group) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
}

}  // namespace

bool TGBakThread::WaitFor(int ms) {
    if (!process_) return true;
    if (stopped_ && !killed_ && process_->state() != QProcess::NotRunning) {
        // Waits no longer than up to the moment gbak is to be killed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt_ - std::chrono::steady_clock::now());
        if (ms < 0 || left.count() < ms) ms = int(std::max<qint64>(0, left.count()));
    }
    if (process_->state() != QProcess::NotRunning) process_->waitForFinished(ms);
    if (stopped_ && !killed_ && process_->state() != QProcess::NotRunning &&
        std::chrono::steady_clock::now() >= killAt_) {
        killed_ = true;
        ::kill(pid_t(-group_), SIGKILL);
        process_->waitForFinished(-1);
    }
    output_ += process_->readAll();
    const bool ended = process_->state() == QProcess::NotRunning;
    if (ended && stopped_ && group_ > 0) {
        // Whatever gbak started goes with it; what it had written is no result.
        ::kill(pid_t(-group_), SIGKILL);
        AwaitGroupEnd(pid_t(group_));
        group_ = 0;
        DeleteFileIfPresent(TargetFile());
    }
    return ended;
}

void TGBakThread::Stop(int graceMs) {
    if (stopped_ || !process_ || group_ <= 0 || process_->state() == QProcess::NotRunning) return;
    stopped_ = true;
    killAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    ::kill(pid_t(-group_), SIGTERM);
}

int TGBakThread::Result() const {
    if (!started_) return -1;
    if (process_->exitStatus() != QProcess::NormalExit) return 256;
    return process_->exitCode();
}

int TGBakThread::Signal() const {
    // After a crash the exit code is the number of the signal that ended the process.
    if (!started_ || process_->exitStatus() == QProcess::NormalExit) return 0;
    return process_->exitCode();
}

QString TGBakThread::Output() const { return QString::fromLocal8Bit(output_); }

QString TGBakThread::FailureLine() const {
    QStringList lines;
    for (const QString& line : Output().split(QLatin1Char('\n'))) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) lines << t;
    }
    while (lines.size() > 1 && lines.last().endsWith(kGbakTrailer)) lines.removeLast();
    return lines.isEmpty() ? QString() : lines.last();
}

// ---- Running gbak and the copies ----------------------------------------------------------

int RunGBakAndWait(quint8 mode, const QString& database, const QString& backupFile, const QString& userName,
                   const QString& password, const TLongWork& how, QString& error) {
    TGBakThread gbak(mode, database, backupFile, userName, password);
    error.clear();
    if (!gbak.Start()) {
        if (gbak.NotStarted()) {
            // A box of its own, shown while the caller waits.
            ShowMessageBox(gbak.FErrorMessage, TMsgIcon::NoIcon, mbOK, mbOK);
        } else {
            error = gbak.FErrorMessage;
        }
        return -1;
    }
    // Abort (or a termination request) ends gbak and removes what it had written.
    AwaitLongWork(how, [&gbak](int ms, const TStopToken& stop) {
        if (stop.Stopped()) gbak.Stop();
        return gbak.WaitFor(ms);
    });
    if (gbak.Stopped()) {
        error.clear();
        return -2;
    }
    const int result = gbak.Result();
    if (const int signal = gbak.Signal()) {
        // Killed: whatever it wrote last is not why it stopped.
        const char* abbrev = ::sigabbrev_np(signal);
        error = QStringLiteral("gbak: %1 (%2)")
                    .arg(abbrev ? QStringLiteral("SIG") + QLatin1String(abbrev) : QString::number(signal),
                         QString::fromLocal8Bit(::strsignal(signal)));
    } else if (result != 0) {
        error = gbak.FailureLine();
        if (error.isEmpty()) error = QStringLiteral("gbak: %1").arg(result);
    }
    return result;
}

namespace {

// Why the database file `source` must not be copied into `target`; empty when it may.
QString RefusalOfCopy(const QString& source, const QString& target, const QString& workFolder) {
    if (!IdOf(source).valid) return QString();  // not a file of this computer
    const QFileInfo src(source);
    if (IdOf(src.absolutePath()) == IdOf(workFolder))
        return QStringLiteral("A munkakönyvtár azonos az adatbázis könyvtárával: %1").arg(src.absolutePath());
    if (IdOf(source) == IdOf(target)) return QStringLiteral("A másolat helye azonos az adatbázissal: %1").arg(source);
    return QString();
}

}  // namespace

bool CopyLocalDatabase(const QString& source, const QString& target, const QString& workFolder,
                       const TLongWork& how, QString& error) {
    error = RefusalOfCopy(source, target, workFolder);
    if (!error.isEmpty()) return false;
    if (!DeleteFileIfPresent(target, &error)) return false;
    QFile sourceFile(source);
    if (!sourceFile.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("%1: %2").arg(source, sourceFile.errorString());
        return false;
    }
    const int in = sourceFile.handle();
    // A database that a running server holds would be copied torn.
    if (::flock(in, LOCK_SH | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK
                    ? QStringLiteral("Az adatbázist egy futó adatbázis-kiszolgáló használja: %1").arg(source)
                    : QStringLiteral("%1: %2").arg(source, SystemText(errno));
        return false;
    }
    try {
        bool copied = false;
        RunLongWork(how, [&](const TStopToken& stop) { copied = CopyDatabaseFile(in, target, stop); });
        return copied;
    } catch (const std::exception& e) {
        error = MessageOfException(e);
        return false;
    }
}

bool CopyServerDatabase(const QString& dbPath, const QString& target, const QString& backupFile,
                        const QString& workFolder, bool debug, const TLongWork& how, QString& error) {
    const TDBInfo& db = Data->ServerSettings;
    // A server on this computer may name a file that lies here too.
    error = RefusalOfCopy(dbPath, target, workFolder);
    if (!error.isEmpty()) return false;
    const QString source = Data->DatabaseConnection(dbPath);
    if (!DeleteFileIfPresent(target, &error)) return false;
    struct RemoveBackup {
        QString path;
        ~RemoveBackup() { DeleteFileIfPresent(path); }
    } removeBackup{backupFile};
    // The password is never shown.
    auto debugBox = [&](const char* command, const QString& database) {
        if (!debug) return;
        ShowMessageBox(QStringList{QStringLiteral("Command: GBAK ") + QLatin1String(command),
                                   QStringLiteral("DBSource: ") + database, QStringLiteral("DBTarget: ") + backupFile,
                                   QStringLiteral("Username: ") + db.UserName}
                           .join(QStringLiteral("\r\n")),
                       TMsgIcon::Information, mbOK, mbOK);
    };
    debugBox("backup", source);
    if (RunGBakAndWait(TGBakThread::gmBackup, source, backupFile, db.UserName, db.Password, how, error) != 0)
        return false;
    debugBox("restore", target);
    if (RunGBakAndWait(TGBakThread::gmRestore, target, backupFile, db.UserName, db.Password, how, error) != 0)
        return false;
    // The database engine gives its files group access of its own accord.
    ::chmod(QFile::encodeName(target).constData(), 0600);
    return true;
}
