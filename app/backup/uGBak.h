// One run of the database server's backup tool gbak: a backup of a database into a backup file,
// or a restore of a backup file into a database file; and the two ways of copying a database into
// a work folder (a local file copied as it is, a served database through gbak).
//
// gbak runs as a child process started with an argument list (no shell, nothing re-parsed). The
// password reaches it through ISC_PASSWORD in its environment, never on its command line; the
// child creates its files with umask 077; its output is kept; a non-zero exit status or a crash
// is a failure. The file gbak is to write is deleted before it starts, so that a file left by an
// earlier run is never taken for this run's result. gbak runs in a process group of its own, so
// that stopping it also ends whatever it started.
#pragma once

#include "common/LongWork.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// The setting (section OBTOOLS) that names gbak; empty or missing: GbakDefaultPath().
extern const char* const kGbakPathSetting;

// gbak in the program folder when that file is executable, else the first gbak on PATH, else
// plain "gbak" (which then cannot be started).
QString GbakDefaultPath();
// The gbak the program uses: the setting GbakPath, or GbakDefaultPath().
QString GbakPath();

class TGBakThread {
public:
    enum : quint8 { gmBackup = 0, gmRestore = 1 };

    // Stores the arguments; nothing runs before Start. An empty user name leaves the user and
    // the password out.
    TGBakThread(quint8 mode, const QString& database, const QString& backupFile, const QString& userName,
                const QString& password, const QString& gbakPath = GbakPath());
    // A gbak still running is stopped (see Stop) and waited for.
    ~TGBakThread();
    TGBakThread(const TGBakThread&) = delete;
    TGBakThread& operator=(const TGBakThread&) = delete;

    // The arguments in gbak's order: "-b"/"-rep", ["-user", name,] source, target.
    QStringList Arguments() const;
    // The file this run writes: the backup file of a backup, the database of a restore.
    QString TargetFile() const;

    // Deletes the target file and starts gbak. False when the target could not be deleted or
    // gbak could not be started; FErrorMessage then says why.
    bool Start();
    // Waits up to `ms` milliseconds; true once gbak has ended. After Stop it kills gbak once the
    // grace time has passed, and removes the target file once gbak has ended.
    bool WaitFor(int ms);
    // Ends a running gbak: SIGTERM to it and everything it started now, SIGKILL when they have
    // not ended `graceMs` later; what it had written is removed. Nothing happens when gbak has
    // ended already; later calls change nothing.
    void Stop(int graceMs = 3000);
    // True once Stop has found gbak running.
    bool Stopped() const { return stopped_; }
    // After a failed Start: true when gbak itself could not be started (rather than its target
    // deleted).
    bool NotStarted() const { return notStarted_; }
    // 0 when gbak ran and succeeded, -1 when it was not started, otherwise its exit status
    // (256 for a crash).
    int Result() const;
    // The signal that ended gbak; 0 when it exited by itself or did not run.
    int Signal() const;
    // Everything gbak wrote (standard output and error together).
    QString Output() const;
    // The line of the output that tells why gbak failed: its last error line, else its last
    // non-empty line.
    QString FailureLine() const;

    QString FGBakPath;
    QString FErrorMessage;

private:
    quint8 FMode;
    QString FDatabase;
    QString FBackupFile;
    QString FUserName;
    QString FPassword;
    std::unique_ptr<QProcess> process_;
    QByteArray output_;
    bool started_ = false;
    bool notStarted_ = false;
    bool stopped_ = false;
    bool killed_ = false;
    qint64 group_ = 0;  // gbak's process group
    std::chrono::steady_clock::time_point killAt_;
};

// Runs gbak once (TGBakThread::gmBackup or gmRestore) and waits for it as `how` says
// (common/LongWork.h). 0 when it ran and succeeded; -1 when it could not be started (a box has
// said so, `error` stays empty) or its target could not be deleted; -2 when the wait was stopped:
// gbak was ended (see TGBakThread::Stop) and nothing it wrote is left, `error` stays empty;
// otherwise its exit status. `error` then holds why: gbak's failure line, or the reason the
// target could not be deleted.
int RunGBakAndWait(quint8 mode, const QString& database, const QString& backupFile, const QString& userName,
                   const QString& password, const TLongWork& how, QString& error);

// Copies the local database file `source` into `target` (created anew, mode 0600) on a helper
// thread, waiting as `how` says. Refused when `source` lies in `workFolder` or is `target`
// itself, or when a running database server holds it. False with `error` set when it cannot;
// false with `error` empty when the wait was stopped (the partial copy is removed).
bool CopyLocalDatabase(const QString& source, const QString& target, const QString& workFolder,
                       const TLongWork& how, QString& error);

// Copies the database `dbPath` of the configured server into `target`: a gbak backup into
// `backupFile`, then a restore into `target`; the backup file is removed afterwards. With `debug`
// an information box (never the password) precedes each gbak run. False with `error` set when it
// cannot.
bool CopyServerDatabase(const QString& dbPath, const QString& target, const QString& backupFile,
                        const QString& workFolder, bool debug, const TLongWork& how, QString& error);
