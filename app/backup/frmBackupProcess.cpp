#include "frmBackupProcess.h"
#include "RoadSteps.h"

#include "common/AppTermination.h"
#include "common/ArchiveSetCommit.h"
#include "RoadSteps.h"
#include "CodePage.h"
#include "MemTable.h"
#include "common/MessageBox.h"
#include "common/RunTemporaries.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"
#include "cloud/zelWebDAVClient.h"

#include "ui_frmBackupProcess.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QThread>

#include "HttpClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const kStepCaptions[] = {
    "RIVEDEVA.GDB mentése",
    "Cég adatbázis mentése",
    "Adatbázisok tömörítése",
    "#Alap könyvtár tömörítése",
    "Könyvvizsgálat mappa tömörítése",
    "Program fájlok másolása",
    "Mentési fájl feltöltése a felhőbe",
};
constexpr int kStepCount = 7;

std::function<void()>& ProcessMessagesHook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void(const QString&)>& CommitHook() {
    static std::function<void(const QString&)> hook;
    return hook;
}

std::function<void(int, bool)>& StepObserver() {
    static std::function<void(int, bool)> observer;
    return observer;
}

[[noreturn]] void Raise(const QString& message) { throw std::runtime_error(message.toStdString()); }

bool HasControlChar(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control) return true;
    return false;
}

// True when a path (either separator) climbs out of its folder through a ".." part.
bool HasParentPart(const QString& path) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return path.split(separators).contains(QStringLiteral(".."));
}

// True when a registry value cannot be one part of a path or an entry name: besides what can
// never be a folder or file name, control characters and '"' (not allowed in names on Windows).
bool UnusableName(const QString& name) {
    return UnsafePathComponent(name) || HasControlChar(name) || name.contains(QLatin1Char('"'));
}

// A registry value as a box shows it: control characters as \xNN.
QString Printable(const QString& text) {
    QString out;
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            out += QStringLiteral("\\x") + QString::number(c.unicode(), 16).toUpper().rightJustified(2, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// True when this process may leave SCHED_IDLE again: a short-lived thread of its own tries it.
bool CanLeaveIdlePolicy() {
    bool can = false;
    std::thread([&can] {
        const sched_param param{};
        if (::sched_setscheduler(0, SCHED_IDLE, &param) == 0) can = ::sched_setscheduler(0, SCHED_OTHER, &param) == 0;
    }).join();
    return can;
}

}  // namespace

// ---- Creation and the modal frame ----------------------------------------------------------

QString TFormBackupProcess::DatabaseFileName(const QString& dbPath) {
    QString p = dbPath;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return p.mid(p.lastIndexOf(QLatin1Char('\\')) + 1);
}

QString TFormBackupProcess::ChangeFileExt(const QString& fileName, const QString& extension) {
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return (dot >= 0 ? fileName.left(dot) : fileName) + extension;
}

QString TFormBackupProcess::StepCaption(int step) {
    return step >= 0 && step < kStepCount ? QString::fromUtf8(kStepCaptions[step]) : QString();
}

std::function<void()> TFormBackupProcess::SetProcessMessagesHook(std::function<void()> hook) {
    return std::exchange(ProcessMessagesHook(), std::move(hook));
}

std::function<void(const QString&)> TFormBackupProcess::SetCommitHook(std::function<void(const QString&)> hook) {
    return std::exchange(CommitHook(), std::move(hook));
}

std::function<void(int, bool)> TFormBackupProcess::SetStepObserver(std::function<void(int, bool)> observer) {
    return std::exchange(StepObserver(), std::move(observer));
}

TFormBackupProcess::TFormBackupProcess(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      ui(std::make_unique<Ui::TFormBackupProcess>()) {
    ui->setupUi(this);
    ui->btnAbort->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
    ui->btnMinimize->setIcon(style()->standardIcon(QStyle::SP_TitleBarMinButton));
    for (int i = 0; i < kStepCount; ++i) StepItem(i)->setText(StepCaption(i));
    connect(ui->btnAbort, &QPushButton::clicked, this, [this] { btnAbortClick(); });
    connect(ui->btnMinimize, &QPushButton::clicked, this, [this] { Guarded([&] { btnMinimizeClick(); }); });

    za::ApplyProgramDesign(zaZip);
    zaZip.Name = "zaZip";
    // The container is compressed already: it is stored as it is.
    zaZip.NoCompressionMasks.push_back("*.ob1");
    zaZip.OnOverallProgress = [this](za::TZABaseArchiver&, double progress, za::TZAProcessOperation operation,
                                     za::TZAProgressPhase phase, bool& cancel) {
        if (OnWindowThread()) zaZipOverallProgress(progress, operation, phase, cancel);
        else EngineProgressBeside(progress, phase, cancel);
    };
    zaZip.OnProcessFileFailure = [this](za::TZABaseArchiver&, const std::string& fileName,
                                        za::TZAProcessOperation operation, std::int32_t nativeError,
                                        std::int32_t errorCode, const std::string& message, za::TZAAction& action) {
        if (OnWindowThread()) {
            zaZipProcessFileFailure(fileName, operation, nativeError, errorCode, message, action);
            return;
        }
        // Beside the window: the operation is aborted at once, its box shown once the call returned.
        action = za::fxaAbort;
        engineFailures_ << FileFailureText(fileName, nativeError, message);
    };
    zaZip.OnSourceRead = [this](za::TZABaseArchiver&, const std::string& storedName, std::int64_t size, std::int64_t offset,
                                const std::uint8_t* data, std::int64_t count) {
        zaZipSourceRead(storedName, size, offset, data, count);
    };
    zaZip.OnStoreFile = [this](za::TZABaseArchiver&, std::string& fileName, std::int32_t& fileAttr,
                               std::string& comment, const std::string& originalFileName) {
        zaZipStoreFile(fileName, fileAttr, comment, originalFileName);
    };

    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        rzTrayIcon = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveHDIcon), this);
        connect(rzTrayIcon, &QSystemTrayIcon::activated, this, [this] { rzTrayIconRestoreApp(); });
        rzTrayIcon->show();
    }
    FormCreate();
}

TFormBackupProcess::~TFormBackupProcess() {
    DiscardArchive();
    RemoveWorkFolder();
    SetIdlePriority(false);
}

void TFormBackupProcess::FormCreate() {
    setWindowTitle(AppTitle());
    FAbort = false;
    FError = false;
    FCompanyNo = 0;
    FCloudUrl.clear();
    FCloudUser.clear();
    FCloudPassword.clear();
    FTargetFolder.clear();
    FTempFolder.clear();
    FIncludeAlap = 0;
    FHashFiles = true;
    InitCounters();
    kmFiles.clear();
    // The run starts from the modal loop, once the settings have been handed over.
    QMetaObject::invokeMethod(this, &TFormBackupProcess::WMStartBackup, Qt::QueuedConnection);
}

void TFormBackupProcess::InitCounters() {
    FAbort = false;
    abortPressed_ = false;
    TMemTable* table = Data ? Data->kmCegEv : nullptr;
    const int rows = table ? table->RecordCount() : 0;
    if (table) table->First();
    ui->dfCompanyNum->setText(QString::number(rows));
    ui->pbInfo->setRange(0, rows);
    ui->pbInfo->setValue(0);
    ui->btnAbort->setFocus();
}

void TFormBackupProcess::SetTargetFolder(const QString& value) { FTargetFolder = value; }

void TFormBackupProcess::SetTempFolder(const QString& value) {
    FTempFolder = value.isEmpty() ? value : WithTrailingSlash(value);
    // Another folder named: it is held anew when it is next used.
    tempFolder_.Reset();
}

int TFormBackupProcess::RunResult() const { return FAbort ? mrAbort : FError ? mrCancel : mrOk; }

void TFormBackupProcess::FormClose() { done(RunResult()); }

void TFormBackupProcess::reject() {
    // Esc cannot end a run; after the run the form closes by itself.
    if (!running_) QDialog::reject();
}

void TFormBackupProcess::closeEvent(QCloseEvent* event) {
    if (running_) event->ignore();
    else QDialog::closeEvent(event);
}

void TFormBackupProcess::WMStartBackup() {
    running_ = true;
    // A termination request while the run lasts acts as Abort; the program ends once it stopped.
    TTerminationGuard termination([this] {
        if (!FAbort) btnAbortClick();
    });
    try {
        RunBackup();
    } catch (const std::exception& e) {
        FError = true;
        ShowMessageBox(MessageOfException(e), TMsgIcon::Error, mbOK, mbOK);
    } catch (...) {
        FError = true;
        ShowMessageBox(QStringLiteral("Ismeretlen hiba"), TMsgIcon::Error, mbOK, mbOK);
    }
    DiscardArchive();
    if (FAbort) RemoveAbortedRowFiles();
    // Running until here: the removals above let the window answer, and it must not close meanwhile.
    running_ = false;
    SetIdlePriority(false);
    FormClose();
}

// ---- The run ----------------------------------------------------------------------------------

void TFormBackupProcess::CheckRows() {
    TMemTable* table = Data->kmCegEv;
    QHash<QString, QString> owners;  // archive name (lower case) -> the row that takes it
    static const QRegularExpression versionChars(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]*")));
    for (int i = 0; i < table->RecordCount(); ++i) {
        const QString strId = table->Value(i, QStringLiteral("CEG_STRID")).toString();
        const QVariant yearValue = table->Value(i, QStringLiteral("DB_DATAYEAR"));
        const QString year = yearValue.isNull() ? QString() : yearValue.toString();
        const QString dbPath = table->Value(i, QStringLiteral("DB_PATH")).toString();
        const QString fileName = DatabaseFileName(dbPath);
        const QString version = table->Value(i, QStringLiteral("DB_VERSION")).toString();
        const QString row = QStringLiteral("%1 (%2)").arg(Printable(strId), Printable(year));
        auto refuse = [&](const char* field, const QString& value) {
            Raise(QStringLiteral("A(z) %1 cég év nem menthető: a(z) %2 értéke („%3”) nem használható fájl- vagy "
                                 "mappanévként.")
                      .arg(row, QLatin1String(field), Printable(value)));
        };
        if (UnusableName(strId)) refuse("CEG_STRID", strId);
        if (UnusableName(year)) refuse("DB_DATAYEAR", year);
        if (HasControlChar(dbPath) || HasParentPart(dbPath)) refuse("DB_PATH", dbPath);
        if (UnusableName(fileName)) refuse("DB_PATH", fileName);
        if (FArchiveType == atPackage && !versionChars.match(version).hasMatch()) refuse("DB_VERSION", version);

        const QString name = ArchiveName(fileName, version);
        const QString key = name.toLower();
        if (owners.contains(key))
            Raise(QStringLiteral("A(z) %1 és a(z) %2 cég év mentése ugyanabba a fájlba kerülne: %3")
                      .arg(owners.value(key), row, name));
        owners.insert(key, row);
    }
}

bool TFormBackupProcess::ConfirmReplacements() {
    replacedRecords_.clear();
    const bool cloud = !FCloudUrl.isEmpty();
    // The run's names in the remote folder that the server reports as files.
    QSet<QString> remoteFiles;
    if (cloud && !LookUpRemoteNames(remoteFiles)) return true;
    const auto exists = [&](const QString& fileName) {
        if (cloud) return remoteFiles.contains(fileName);
        // Looked up in the target held since the run started; a link counts as a name to replace.
        return setPlace_->Look(fileName).Kind == TSetEntry::Name;
    };
    TMemTable* table = Data->kmCegEv;
    QStringList present;
    bool recordsRemoved = false;
    for (int i = 0; i < table->RecordCount(); ++i) {
        const QString name = ArchiveName(DatabaseFileName(table->Value(i, QStringLiteral("DB_PATH")).toString()),
                                         table->Value(i, QStringLiteral("DB_VERSION")).toString());
        const bool archivePresent = exists(name);
        if (archivePresent) present << name;
        // The record beside an archive: rewritten by a dossier; removed with a replaced archive
        // by the other kinds, whose archives have no record.
        const QString record = ChangeFileExt(name, QStringLiteral(".pdf"));
        if (FArchiveType == atPackage || (FArchiveType != atDossier && !archivePresent) || !exists(record)) continue;
        present << record;
        replacedRecords_.insert(record);
        if (FArchiveType != atDossier) recordsRemoved = true;
    }
    if (present.isEmpty()) return true;
    QString text = (cloud ? QStringLiteral("A felhő célmappájában már megvannak a következő fájlok:")
                          : QStringLiteral("A célmappában már megvannak a következő fájlok:")) +
                   QStringLiteral("\r\n\r\n") + present.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n\r\n");
    if (recordsRemoved) text += QStringLiteral("A lecserélt archívumok PDF jegyzéke törlődik.\r\n");
    text += QStringLiteral("Felülírja őket?");
    return ShowMessageBox(text, TMsgIcon::Warning, mbYes | mbNo, mbNo) == mbYes;
}

bool TFormBackupProcess::LookUpRemoteNames(QSet<QString>& files) {
    // Every archive of the run, and beside it the record that the question may name.
    QStringList names;
    TMemTable* table = Data->kmCegEv;
    for (int i = 0; i < table->RecordCount(); ++i) {
        const QString name = ArchiveName(DatabaseFileName(table->Value(i, QStringLiteral("DB_PATH")).toString()),
                                         table->Value(i, QStringLiteral("DB_VERSION")).toString());
        names << name;
        if (FArchiveType != atPackage) names << ChangeFileExt(name, QStringLiteral(".pdf"));
    }
    TNextcloudClient client(FCloudUrl, FCloudUser, FCloudPassword, UploadConnection());
    QString failedName, reason;
    bool folder = false, noTarget = false;
    // The requests go from a helper thread while the form turns and answers Abort at once: the upload
    // step's caption spins meanwhile.
    const quint8 step = FStep;
    FStep = stUpload;
    QString cancelledReason;
    CloudRequest(
        QStringLiteral("PROPFIND"),
        [&](const auto& cancelled, const auto&) {
            for (const QString& name : names) {
                if (cancelled()) return false;
                try {
                    const TRemoteEntry entry = client.Stat(RemoteFilePath(FTargetFolder, name), cancelled);
                    folder = entry.Kind == TRemoteEntry::Folder;
                    if (entry.Kind == TRemoteEntry::File) files.insert(name);
                } catch (const std::exception& e) {
                    reason = MessageOfException(e);
                }
                if (folder || !reason.isEmpty()) {
                    failedName = name;
                    return true;
                }
            }
            // Then the target folder itself: without it every upload would fail after its archive
            // was built.
            if (cancelled()) return false;
            try {
                noTarget = client.Stat(FTargetFolder, cancelled, true).Kind != TRemoteEntry::Folder;
            } catch (const std::exception& e) {
                reason = MessageOfException(e);
            }
            return true;
        },
        TAbortRule::AtOnce, cancelledReason);
    ShowStepCaption();
    FStep = step;
    if (FAbort) return false;
    QString text;
    if (noTarget)
        text = QStringLiteral("A felhő célmappája nem létezik, vagy nem mappa: %1\r\nVálasszon létező célmappát!")
                   .arg(FTargetFolder);
    else if (failedName.isEmpty() && !reason.isEmpty())
        text = QStringLiteral("Nem sikerült megállapítani, hogy a felhő célmappája (%1) megvan-e, ezért a program nem "
                              "ment oda.\r\n%2")
                   .arg(FTargetFolder, reason);
    else if (folder)
        text = QStringLiteral("A felhő célmappájában mappa van a(z) %1 néven. A program nem írja felül és nem törli, "
                              "ezért ez a cég év nem menthető oda.")
                   .arg(failedName);
    else if (!failedName.isEmpty())
        text = QStringLiteral("Nem sikerült megállapítani, hogy a(z) %1 megvan-e a felhő célmappájában, ezért a program "
                              "nem menti oda.\r\n%2")
                   .arg(failedName, reason);
    if (text.isEmpty()) return true;
    FError = true;
    ShowMessageBox(text, TMsgIcon::Error, mbOK, mbOK);
    return false;
}

QString TFormBackupProcess::ArchiveName(const QString& dbFileName, const QString& version) const {
    if (FArchiveType != atPackage) return ChangeFileExt(dbFileName, QStringLiteral(".zip"));
    return ChangeFileExt(dbFileName, QString()) + QStringLiteral("_") +
           QDate::currentDate().toString(QStringLiteral("yyMMdd")) + QStringLiteral("_") +
           QString(version).remove(QLatin1Char('.')) + QStringLiteral("_25.OB2");
}

void TFormBackupProcess::RunBackup() {
    const TCursor oldCursor = SetScreenCursor(crHourGlass);
    struct RestoreCursor {
        TCursor cursor;
        ~RestoreCursor() { SetScreenCursor(cursor); }
    } restoreCursor{oldCursor};

    TMemTable* table = Data->kmCegEv;
    CheckRows();
    if (table->RecordCount() == 0) return;  // nothing to archive, nothing to open
    // The folder the sets go to is held from here on; what a killed run left aside there is
    // finished or rolled back before anything is asked or written. The folders are looked up
    // beside the window: a busy disk keeps it waiting even for that.
    RunDiskWork("backup.start.hold", FCloudUrl.isEmpty() ? FTargetFolder : FTempFolder, [this] {
        HoldSetFolder();
        HoldTempFolder();
    });
    QStringList recovered;
    RunDiskWork("backup.set.recover", setPlace_->ShownPlace(), [&] { recovered = TArchiveSetCommit(*setPlace_).Recover(); });
    if (!recovered.isEmpty()) ShowMessageBox(recovered.join(QStringLiteral("\r\n")), TMsgIcon::Warning, mbOK, mbOK);
    // Nothing is asked, and nothing sent to the cloud, once the run has stopped.
    const quint64 boxes = MessageBoxesShown();
    // What earlier runs left unfinished in the cloud target is put in order before anything is
    // looked up there.
    if (!Stopped() && !FCloudUrl.isEmpty() && !FinishEarlierUploads()) return;
    if (!Stopped() && !ConfirmReplacements()) {
        FAbort = true;
        return;
    }
    // The run's time counts from the answer when the question was asked.
    if (MessageBoxesShown() != boxes && OnWorkBegins) OnWorkBegins();
    if (!Stopped()) RemoveAbandonedRunFiles();
    while (!FAbort && !FError && !table->Eof()) {
        FCompanyId = table->FieldByName(QStringLiteral("CEG_STRID")).toString();
        FDataYear = table->FieldByName(QStringLiteral("DB_DATAYEAR")).toString();

        if (rzTrayIcon) {
            const QString hint = QStringLiteral("%1 (%2)").arg(FCompanyId, FDataYear);
            rzTrayIcon->setToolTip(hint);
            if (QSystemTrayIcon::supportsMessages())
                rzTrayIcon->showMessage(QString(), hint, QSystemTrayIcon::Information, 10000);
        }

        ++FCompanyNo;
        ShowCompanyInfo();
        ProcessMessages();

        for (int i = 0; i < kStepCount; ++i) {
            QListWidgetItem* item = StepItem(i);
            item->setText(StepCaption(i));
            item->setCheckState(Qt::Unchecked);
            item->setFlags(Qt::NoItemFlags);
        }
        ui->pbProgress->setValue(0);

        if (Stopped()) break;
        const QString dbFileName = DatabaseFileName(table->FieldByName(QStringLiteral("DB_PATH")).toString());
        const QString name = ArchiveName(dbFileName, table->FieldByName(QStringLiteral("DB_VERSION")).toString());
        BuildCurrentRow(dbFileName, name);
        if (Stopped()) break;

        BeginStep(stUpload);
        if (!FCloudUrl.isEmpty()) {
            if (Upload(name)) {
                QStringList remote{RemoteFilePath(FTargetFolder, name)};
                if (FArchiveType == atDossier)
                    remote << RemoteFilePath(FTargetFolder, ChangeFileExt(name, QStringLiteral(".pdf")));
                finishedRows_ << QStringLiteral("%1 (%2): a felhőben: %3").arg(FCompanyId, FDataYear, remote.join(QStringLiteral(", ")));
            }
            if (Stopped()) break;
        }
        rowWorkFiles_.clear();  // the row is done: what it left in the work folder is its result
        FinishStep();
        if (Stopped()) break;
        // The top bar counts the company-years done.
        ui->pbInfo->setValue(FCompanyNo);
        table->Next();
    }
}

namespace {

// The folder `given` under the link rule, from the folder that holds it; raises with `failure`
// (its folder and the reason) or the link rule's refusal.
TFd HoldGivenFolder(const QString& given, const QString& failure, const char* step) {
    const QString folder = QDir::cleanPath(given);
    if (folder.isEmpty()) Raise(failure.arg(given, SystemText(ENOENT)));
    obt::steps::Report(obt::steps::TStepKind::Open, step, folder.toStdString());
    TNamedFolder found = OpenFolderPath(folder);
    if (found.Refused) Raise(LinkRefusalText(folder, found));
    if (!found.Fd.Valid()) Raise(failure.arg(folder, SystemText(found.Error)));
    return std::move(found.Fd);
}

const QString kTempFolderFailure = QStringLiteral("Az ideiglenes könyvtár nem érhető el: %1 (%2)");

}  // namespace

void TFormBackupProcess::RemoveAbandonedRunFiles() {
    // On a helper thread: a large or slow folder is listed while the window answers, and
    // Megszakítás (or a termination request) ends the listing within a moment.
    // The work folder and the target through the descriptors held on them; for the cloud the
    // sets' folder is the work folder itself.
    const int work = FCloudUrl.isEmpty() ? tempFolder_.Get() : -1;
    const int held = setFolder_.Get();
    // No step has begun yet: nothing turns, events are handled.
    TLongWork how = StepWait("backup.start.abandoned", FTempFolder);
    how.Poll = [this] { ProcessMessages(); };
    RunLongWork(how, [work, held](const TStopToken& stop) {
        if (work >= 0) RemoveAbandonedTemporariesAt(work, &stop.Flag());
        RemoveAbandonedTemporariesAt(held, &stop.Flag());
    });
}

void TFormBackupProcess::CreateWorkFolder() {
    RemoveWorkFolder();
    if (FTempFolder.isEmpty()) Raise(kTempFolderFailure.arg(FTempFolder, SystemText(ENOENT)));
    HoldTempFolder();
    QByteArray name("OBTools-XXXXXX");
    // Made in the folder held since the run started, and locked for the row's life, like the
    // archive's temporary file; beside the window.
    int fd = -1, error = 0;
    RunDiskWork("backup.work.create-folder", FTempFolder, [&] {
        fd = CreateLockedTemporaryFolderAt(tempFolder_.Get(), name);
        if (fd < 0) error = errno;
    });
    workFolderFd_ = fd;
    if (workFolderFd_ < 0)
        Raise(QStringLiteral("Nem sikerült létrehozni a munkakönyvtárat a(z) %1 mappában (%2)")
                  .arg(FTempFolder, SystemText(error)));
    workFolderName_ = QFile::decodeName(name);
    // Used through its descriptor: someone who may write in the work folder can rename it away
    // and put another folder under its name, but never makes the run write in or remove that one.
    FWorkFolder = HeldFolderPath(workFolderFd_, FTempFolder + workFolderName_);
}

void TFormBackupProcess::RemoveWorkFolder() noexcept {
    if (workFolderFd_ >= 0) {
        TidyBesideTheWindow("backup.work.remove-folder", FTempFolder + workFolderName_, [this] {
            RemoveHeldTemporaryFolderAt(tempFolder_.Get(), QFile::encodeName(workFolderName_), workFolderFd_);
        });
        ::close(workFolderFd_);
    }
    workFolderFd_ = -1;
    workFolderName_.clear();
    FWorkFolder.clear();
}

void TFormBackupProcess::BuildCurrentRow(const QString& dbFileName, const QString& name) {
    rowWorkFiles_.clear();
    archiveWritten_.Close();
    recordWritten_.Close();
    CreateWorkFolder();
    struct Cleanup {
        TFormBackupProcess& form;
        const QString& name;
        ~Cleanup() {
            form.DiscardArchive();
            form.RemoveWorkFolder();
            // A cloud run's archive waits in the work folder for its upload.
            if (form.archiveCommitted_ && !form.FCloudUrl.isEmpty()) form.rowWorkFiles_ << form.ArchivePath(name);
        }
    } cleanup{*this, name};

    archiveCommitted_ = false;
    switch (FArchiveType) {
        case atDossier: BuildDossierArchive(name); break;
        case atStandalone: BuildStandaloneArchive(dbFileName, name); break;
        case atPackage: BuildPackageArchive(name); break;
    }
    // The whole set in place at once, only when the builder ended neither stopped nor failed; a
    // builder that ended neither stopped nor with its archive has failed.
    if (!Stopped() && archiveClosed_) PutSetInPlace();
    if (!Stopped() && !archiveCommitted_) FError = true;
    if (!Stopped()) CheckWrittenFilesInPlace();
}

void TFormBackupProcess::CheckWrittenFilesInPlace() {
    for (const TWrittenFile* file : {&archiveWritten_, &recordWritten_}) {
        if (!file->IsOpen() || file->StandsIn(setFolder_.Get(), QFileInfo(file->Path()).fileName())) continue;
        FError = true;
        ShowMessageBox(QStringLiteral("A(z) %1 helyén már nem az a fájl áll, amelyet a program írt: valaki "
                                      "kicserélte vagy megváltoztatta, miután elkészült. A program ezt a fájlt nem "
                                      "tekinti a mentés eredményének, és nem tölti fel; a mentést meg kell ismételni.")
                           .arg(file->Path()),
                       TMsgIcon::Error, mbOK, mbOK);
        return;
    }
}

void TFormBackupProcess::RemoveWrittenFile(TWrittenFile& file) noexcept {
    // Beside the window: giving a large file's room back takes the disk a while.
    TidyBesideTheWindow("backup.work.remove-written", file.Path(), [this, &file] {
        obt::steps::Report(obt::steps::TStepKind::Remove, "backup.remove-written", file.Path().toStdString());
        // Every file the run writes lies in the set folder it holds.
        const QByteArray name = QFile::encodeName(QFileInfo(file.Path()).fileName());
        if (file.IsOpen() && setFolder_.Valid() && file.StandsIn(setFolder_.Get(), QFileInfo(file.Path()).fileName()))
            ::unlinkat(setFolder_.Get(), name.constData(), 0);
    });
    file.Close();
}

void TFormBackupProcess::RemoveAbortedRowFiles() noexcept {
    // Only a name that still leads to the file the row wrote goes (a link never, nor what it
    // points to, nor a file someone put there instead).
    for (TWrittenFile* file : {&archiveWritten_, &recordWritten_})
        if (rowWorkFiles_.contains(file->Path())) RemoveWrittenFile(*file);
    rowWorkFiles_.clear();
}

TCloudConnection TFormBackupProcess::UploadConnection() {
    TCloudConnection connection = CloudConnection();
    connection.Interrupt = &cloudInterrupt_;
    return connection;
}

bool TFormBackupProcess::FinishEarlierUploads() {
    std::vector<std::unique_ptr<TCloudSetJournal>> journals;
    try {
        journals = TCloudSetJournal::Abandoned(FCloudUrl, FCloudUser, FTargetFolder);
    } catch (const std::exception&) {
        return true;  // no journal can be read: there is nothing the program could prove its own
    }
    if (journals.empty()) return true;
    TNextcloudClient client(FCloudUrl, FCloudUser, FCloudPassword, UploadConnection());
    const quint8 step = FStep;
    FStep = stUpload;
    QStringList texts;
    bool whole = true;
    for (const auto& journal : journals) {
        if (FAbort) break;
        std::optional<TCloudSetCommit> made;
        RunCloudUnit(journal->Members.front().Name, [&](const TCloudSetCommit::TRunner& run) {
            made.emplace(client, *journal, run);
            made->Resolve();
        });
        const TCloudSetCommit& unit = *made;
        const TCloudSetCommit::TEnd end = unit.End();
        if (end == TCloudSetCommit::TEnd::Unresolved) whole = false;
        const QString archive = journal->Members.front().Name;
        texts << (end == TCloudSetCommit::TEnd::NewInPlace
                      ? QStringLiteral("A program befejezte egy korábbi, félbeszakadt feltöltését (%1).").arg(archive)
                  : end == TCloudSetCommit::TEnd::OldInPlace
                      ? QStringLiteral("A program visszavonta egy korábbi, félbeszakadt feltöltését (%1).").arg(archive)
                      : QStringLiteral("A program nem tudta rendbe tenni egy korábbi, félbeszakadt feltöltését (%1): %2")
                            .arg(archive, unit.Failure())) +
                     QStringLiteral("\r\n") + unit.Standing();
    }
    ShowStepCaption();
    FStep = step;
    if (texts.isEmpty()) return !FAbort;
    QString text = QStringLiteral("A felhő célmappájában (%1) egy korábbi mentés félbeszakadt feltöltése maradt.\r\n\r\n")
                       .arg(FTargetFolder) +
                   texts.join(QStringLiteral("\r\n\r\n"));
    if (!whole) {
        text += QStringLiteral("\r\n\r\nAmíg ez rendbe nem jön, a program nem ment ebbe a mappába.");
        FError = true;
    }
    ShowMessageBox(text, whole ? TMsgIcon::Information : TMsgIcon::Error, mbOK, mbOK);
    return whole && !FAbort;
}

bool TFormBackupProcess::Upload(const QString& name) {
    TNextcloudClient client(FCloudUrl, FCloudUser, FCloudPassword, UploadConnection());
    // The set: the archive, and beside it a dossier's new record, or the record of a dossier that
    // a stand-alone archive replaces (it goes with the old archive).
    struct TPart {
        TWrittenFile* file;  // the file as written, in the work folder
        QString failure;     // the first line of its box
    };
    std::vector<TCloudSetMember> members{
        {name, HiddenCloudName(name, "upload"), HiddenCloudName(name, "old"), archiveWritten_.Size(), false, false}};
    std::vector<TPart> parts{{&archiveWritten_, QStringLiteral("Hiba történt a ZIP fájl mentése közben!")}};
    const QString recordName = ChangeFileExt(name, QStringLiteral(".pdf"));
    if (FArchiveType == atDossier) {
        members.push_back({recordName, HiddenCloudName(recordName, "upload"), HiddenCloudName(recordName, "old"),
                           recordWritten_.Size(), true, false});
        parts.push_back({&recordWritten_, QStringLiteral("Hiba történt a jegyzőkönyv mentése közben!")});
    } else if (replacedRecords_.contains(recordName)) {
        members.push_back({recordName, QString(), HiddenCloudName(recordName, "old"), -1, true, false});
    }
    std::unique_ptr<TCloudSetJournal> journal;
    try {
        // Written and synced beside the window.
        RunDiskWork("backup.cloud.journal", name,
                    [&] { journal = TCloudSetJournal::Begin(FCloudUrl, FCloudUser, FTargetFolder, members); });
    } catch (const std::exception& e) {
        FError = true;
        ShowMessageBox(parts[0].failure + QStringLiteral("\r\n") + MessageOfException(e), TMsgIcon::Error, mbOK, mbOK);
        return false;
    }
    QString box;  // the failure box, when there is one to show
    const auto fail = [&](const TPart& part, const QString& reason) {
        box = part.failure + QStringLiteral("\r\n") + part.file->Path() + QStringLiteral("\r\n") + reason;
    };

    // 1. Each file goes to its hidden name and is checked there; nothing in place changes.
    bool sent = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        const TPart& part = parts[i];
        if (FAbort) {
            sent = false;
            break;
        }
        QString reason;
        if (!part.file->IsOpen() || !part.file->Unchanged()) {
            fail(part, QStringLiteral("A fájl megváltozott, mióta a program megírta."));
            sent = false;
            break;
        }
        const QString remote = RemoteFilePath(FTargetFolder, members[i].Upload);
        const int fd = part.file->Fd();
        // What the server reports of the file once it has it: how the unit knows it from now on.
        TRemoteEntry& stored = journal->Members[i].New;
        if (!CloudRequest(QStringLiteral("PUT ") + members[i].Upload,
                          [&](const auto& cancelled, const auto& progress) {
                              return client.UploadFile(fd, remote, cancelled, progress, &stored);
                          },
                          TAbortRule::AtOnce, reason, part.file->Size())) {
            if (!FAbort) fail(part, reason);
            sent = false;
            break;
        }
    }

    // 2. Into place as one unit: the old set aside, the new one in, the old one deleted; or, on
    // a refusal or an outcome that cannot be told, the old set back. Abort does not come between
    // these moves (they still end soon after it). After failed uploads only their hidden names go.
    std::optional<TCloudSetCommit> made;
    const bool commit = sent && !FAbort;
    RunCloudUnit(name, [&](const TCloudSetCommit::TRunner& run) {
        made.emplace(client, *journal, run);
        if (commit) made->Commit();
        else made->Resolve();
    });
    const TCloudSetCommit& unit = *made;
    const TCloudSetCommit::TEnd end = unit.End();
    // Stopped while uploading, with nothing in place touched: what could not be deleted of the
    // hidden uploads is the journal's for the next run, and needs no box.
    const bool untouched = FAbort && !sent && journal->Phase == TCloudSetPhase::Upload;
    if (!unit.Failure().isEmpty() && box.isEmpty() && !untouched) {
        const int m = unit.FailedMember();
        fail(parts[m > 0 && size_t(m) < parts.size() ? size_t(m) : 0], unit.Failure());
    }
    // Whatever the box says about the server was looked at last; what is not known is said so.
    if (!box.isEmpty() && (sent || end == TCloudSetCommit::TEnd::Unresolved))
        box += QStringLiteral("\r\n") + unit.Standing();
    else if (box.isEmpty() && end == TCloudSetCommit::TEnd::Unresolved && !untouched)
        box = unit.Standing();
    if (end == TCloudSetCommit::TEnd::Unresolved && !untouched) {
        // Nothing the server may lack is removed from the work folder: the files written stay.
        QStringList kept;
        for (const TPart& part : parts)
            if (part.file->IsOpen() && rowWorkFiles_.removeAll(part.file->Path())) kept << part.file->Path();
        if (!kept.isEmpty())
            box += QStringLiteral("\r\nA munkakönyvtárban maradt: %1").arg(kept.join(QStringLiteral(", ")));
    } else if (end == TCloudSetCommit::TEnd::NewInPlace && parts.size() > 1) {
        // The pair is in place: the record stays in the work folder, as after a whole run.
        rowWorkFiles_.removeAll(recordWritten_.Path());
    }

    if (!box.isEmpty()) {
        FError = true;
        ShowMessageBox(box, TMsgIcon::Error, mbOK, mbOK);
    }
    if (end == TCloudSetCommit::TEnd::NewInPlace || (FAbort && (end == TCloudSetCommit::TEnd::OldInPlace || untouched))) {
        // On the server now, or an aborted run's that nothing needs: the work copy goes. A failed
        // upload keeps it for the user (its box named it). The PDF record stays in the work folder.
        RemoveWrittenFile(archiveWritten_);
    }
    return end == TCloudSetCommit::TEnd::NewInPlace;
}

namespace {

// "12,5 / 385,6 MB (3%), 2,1 MB/s": the bytes sent, the per cent and the mean speed so far.
QString UploadProgressText(qint64 sent, qint64 total, double seconds) {
    const QLocale hu(QLocale::Hungarian, QLocale::Hungary);
    const auto mb = [&](double bytes) { return hu.toString(bytes / 1e6, 'f', 1); };
    const int percent = total > 0 ? int(sent * 100 / total) : 0;
    return QStringLiteral("%1 / %2 MB (%3%), %4 MB/s")
        .arg(mb(double(sent)), mb(double(total)))
        .arg(percent)
        .arg(mb(seconds > 0 ? double(sent) / seconds : 0.0));
}

// After this long without a byte moving the caption says since when.
constexpr auto kStalledAfter = std::chrono::seconds(3);

}  // namespace

bool TFormBackupProcess::CloudRequest(
    const QString& what, const std::function<bool(const TNextcloudClient::TCancelled&, const TNextcloudClient::TProgress&)>& work,
    TAbortRule rule, QString& reason, qint64 uploadSize) {
    {
        std::lock_guard<std::mutex> guard(cloudLock_);
        currentCloudRequest_ = what;
    }
    cloudInterrupt_.Reset();
    struct Clear {
        TFormBackupProcess& form;
        ~Clear() {
            std::lock_guard<std::mutex> guard(form.cloudLock_);
            form.currentCloudRequest_.clear();
        }
    } clear{*this};
    std::atomic<qint64> sent{0}, total{uploadSize};
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    auto lastMove = start;
    QDateTime lastMoveClock = QDateTime::currentDateTime();
    qint64 lastSent = 0;
    const bool upload = uploadSize >= 0;
    if (upload) ui->pbProgress->setVisible(true);
    TLongWork how = StepWait("backup.cloud.wait", what);
    // A request that puts the remote folder in order is given a moment after Abort.
    how.StopAsked = [this, rule] {
        return FAbort && (rule == TAbortRule::AtOnce ||
                          std::chrono::steady_clock::now() - abortAt_ >= std::chrono::milliseconds(kTidyAfterAbortMs));
    };
    // The test the request asks now and then, and its connection shut down at once.
    how.OnStop = [this] { cloudInterrupt_.Interrupt(); };
    how.Poll = [&] {
        const auto now = std::chrono::steady_clock::now();
        const qint64 s = sent, t = total;
        if (s != lastSent) {
            lastSent = s;
            lastMove = now;
            lastMoveClock = QDateTime::currentDateTime();
        }
        if (now - spunAt_ >= std::chrono::milliseconds(200)) {
            spunAt_ = now;
            QString text = QStringLiteral("%1 [ %2 ]").arg(StepCaption(FStep), NextSpinnerChar());
            if (upload) {
                const double seconds = std::chrono::duration<double>(now - start).count();
                ui->pbProgress->setValue(t > 0 ? int(s * 100 / t) : 0);
                text += QLatin1Char(' ') + UploadProgressText(s, t, seconds);
            }
            if (now - lastMove >= kStalledAfter)
                text += QStringLiteral(" – %1 óta nem halad, a felhő szervere nem válaszol")
                            .arg(lastMoveClock.toString(QStringLiteral("HH:mm:ss")));
            StepItem(FStep)->setText(text);
        }
        ProcessMessages();
    };
    std::exception_ptr failure;
    try {
        RunLongWork(how, [&](const TStopToken& stop) {
            done = work(stop.Test(), [&](qint64 s, qint64 t) {
                sent = s;
                if (t > 0) total = t;
            });
        });
    } catch (...) {
        failure = std::current_exception();
    }
    ShowStepCaption();
    if (upload) {
        ui->pbProgress->setValue(0);
        ui->pbProgress->setVisible(false);
    }
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = MessageOfException(e);
        return false;
    }
    return done;
}

QString TFormBackupProcess::CurrentCloudRequest() const {
    std::lock_guard<std::mutex> guard(cloudLock_);
    return currentCloudRequest_;
}

void TFormBackupProcess::RunCloudUnit(const QString& what,
                                      const std::function<void(const TCloudSetCommit::TRunner&)>& work) {
    const quint8 step = FStep;
    // Since when the request in work has been waited for, to say so when the server stops answering.
    quint64 shownSerial = 0;
    auto since = std::chrono::steady_clock::now();
    QDateTime sinceClock = QDateTime::currentDateTime();
    TLongWork how = StepWait("backup.cloud.unit", what);
    // Abort ends a request that puts the remote folder in order only a moment after it.
    how.StopAsked = [this] {
        return FAbort && std::chrono::steady_clock::now() - abortAt_ >= std::chrono::milliseconds(kTidyAfterAbortMs);
    };
    how.OnStop = [this] { cloudInterrupt_.Interrupt(); };
    how.Poll = [&] {
        const auto now = std::chrono::steady_clock::now();
        QString request;
        quint64 serial;
        {
            std::lock_guard<std::mutex> guard(cloudLock_);
            request = currentCloudRequest_;
            serial = cloudRequestSerial_;
        }
        if (serial != shownSerial) {
            shownSerial = serial;
            since = now;
            sinceClock = QDateTime::currentDateTime();
        }
        if (now - spunAt_ >= std::chrono::milliseconds(200)) {
            spunAt_ = now;
            QString text = QStringLiteral("%1 [ %2 ]").arg(StepCaption(FStep), NextSpinnerChar());
            if (!request.isEmpty() && now - since >= kStalledAfter)
                text += QStringLiteral(" – %1 óta nem halad, a felhő szervere nem válaszol")
                            .arg(sinceClock.toString(QStringLiteral("HH:mm:ss")));
            StepItem(FStep)->setText(text);
        }
        ProcessMessages();
        // Shown, and every hook has seen it: the request may go.
        {
            std::lock_guard<std::mutex> guard(cloudLock_);
            cloudRequestSeen_ = serial;
        }
        cloudRequestSeenChanged_.notify_all();
    };
    struct TAfter {
        TFormBackupProcess& form;
        quint8 step;
        ~TAfter() {
            form.ShowStepCaption();
            form.FStep = step;
            std::lock_guard<std::mutex> guard(form.cloudLock_);
            form.currentCloudRequest_.clear();
        }
    } after{*this, step};
    FStep = stUpload;
    RunLongWork(how, [&](const TStopToken& stop) {
        // Each request of the unit, on this helper thread.
        const TCloudSetCommit::TRunner run = [this, &stop](const QString& request,
                                                           const std::function<bool(const TNextcloudClient::TCancelled&)>& send,
                                                           QString& reason) {
            obt::steps::Report(obt::steps::TStepKind::Wait, "backup.cloud.wait", request.toStdString());
            {
                std::unique_lock<std::mutex> guard(cloudLock_);
                currentCloudRequest_ = request;
                const quint64 serial = ++cloudRequestSerial_;
                while (cloudRequestSeen_ != serial && !stop.Stopped())
                    cloudRequestSeenChanged_.wait_for(guard, std::chrono::milliseconds(kLongWorkPollMs));
            }
            // A connection shut down by a stop stays shut for the requests after it.
            if (!stop.Stopped()) {
                cloudInterrupt_.Reset();
                if (stop.Stopped()) cloudInterrupt_.Interrupt();
            }
            bool done = false;
            try {
                done = send(stop.Test());
            } catch (const std::exception& e) {
                reason = MessageOfException(e);
            }
            std::lock_guard<std::mutex> guard(cloudLock_);
            currentCloudRequest_.clear();
            return done;
        };
        work(run);
    });
}

void TFormBackupProcess::ShowCompanyInfo() {
    TMemTable* table = Data->kmCegEv;
    ui->dfCompanyCount->setText(QString::number(FCompanyNo));
    ui->pbInfo->setValue(FCompanyNo - 1);
    const QString dbPath = table->FieldByName(QStringLiteral("DB_PATH")).toString();
    ui->dfDB->setText(Data->DatabaseConnection(dbPath));
    ui->dfKonyvvizsgalat->setText(DocumentFolder());
    ui->dfBackupFile->setText(QStringLiteral("%1_%2").arg(FCompanyId, FDataYear));
    // A path longer than its field shows its beginning, from the leading "/", and whole in the tooltip.
    for (QLineEdit* field : {ui->dfDB, ui->dfKonyvvizsgalat}) {
        field->setCursorPosition(0);
        field->setToolTip(field->text());
    }
    ProcessMessages();
}

QString TFormBackupProcess::NextSpinnerChar() {
    static const char* const kChars[] = {"|", "/", "-", "\\"};
    if (++FSpinner > 3) FSpinner = 0;
    return QString::fromLatin1(kChars[FSpinner]);
}

// ---- Buttons, tray and priority ---------------------------------------------------------------

void TFormBackupProcess::btnAbortClick() {
    ui->btnAbort->setEnabled(false);
    ui->btnAbort->setText(QStringLiteral("Aktuális folyamat befejezése..."));
    if (!FAbort) abortAt_ = std::chrono::steady_clock::now();
    FAbort = true;
    abortPressed_.store(true, std::memory_order_release);
}

void TFormBackupProcess::btnMinimizeClick() {
    if (rzTrayIcon) {
        hide();
        rzTrayIconMinimizeApp();
    } else {
        // Without a notification area the window goes to the task bar (changeEvent lowers the
        // priority).
        showMinimized();
    }
}

void TFormBackupProcess::rzTrayIconMinimizeApp() { SetIdlePriority(true); }

void TFormBackupProcess::rzTrayIconRestoreApp() {
    if (rzTrayIcon && isHidden() && running_) {
        show();
        raise();
        activateWindow();
    }
    SetIdlePriority(false);
}

void TFormBackupProcess::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized()) rzTrayIconMinimizeApp();
    else if (idle_) rzTrayIconRestoreApp();
}

void TFormBackupProcess::SetIdlePriority(bool idle) {
    if (idle == idle_) return;
    idle_ = idle;
    // Leaving SCHED_IDLE needs the right to raise priority (root, or a high enough RLIMIT_NICE);
    // without it the run would stay idle for good, so it goes to SCHED_BATCH instead, which any
    // user may leave again.
    if (idle) lowPolicy_ = CanLeaveIdlePolicy() ? SCHED_IDLE : SCHED_BATCH;
    // Every thread of the process; threads and processes started later inherit the policy.
    const sched_param param{};
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) ::sched_setscheduler(pid_t(task.toInt()), idle ? lowPolicy_ : SCHED_OTHER, &param);
}

// ---- Steps, stop test and waiting ----------------------------------------------------------

QListWidgetItem* TFormBackupProcess::StepItem(int step) const { return ui->clbProcess->item(step); }

void TFormBackupProcess::ProcessMessages() {
    if (ProcessMessagesHook()) ProcessMessagesHook()();
    QCoreApplication::processEvents();
}

void TFormBackupProcess::BeginStep(quint8 step, bool processMessages) {
    FStep = step;
    StepItem(step)->setFlags(Qt::ItemIsEnabled);
    if (StepObserver()) StepObserver()(step, false);
    if (processMessages) ProcessMessages();
}

void TFormBackupProcess::FinishStep() {
    StepItem(FStep)->setCheckState(Qt::Checked);
    if (StepObserver()) StepObserver()(FStep, true);
    ProcessMessages();
}

void TFormBackupProcess::SpinStep() {
    const auto now = std::chrono::steady_clock::now();
    // Turned when due, and at once when the step shows its plain caption.
    if (now - spunAt_ >= std::chrono::milliseconds(200) || StepItem(FStep)->text() == StepCaption(FStep)) {
        spunAt_ = now;
        StepItem(FStep)->setText(QStringLiteral("%1 [ %2 ]").arg(StepCaption(FStep), NextSpinnerChar()));
    }
    ProcessMessages();
}

void TFormBackupProcess::ShowStepCaption() { StepItem(FStep)->setText(StepCaption(FStep)); }

TLongWork TFormBackupProcess::StepWait(const char* where, const QString& what) {
    TLongWork how;
    how.Where = where;
    how.What = what;
    how.StopAsked = [this] { return FAbort; };
    how.Poll = [this] { SpinStep(); };
    return how;
}

bool TFormBackupProcess::RunWithSpinner(const char* where, const QString& what,
                                        const std::function<void(const TStopToken&)>& work) {
    return RunLongWork(StepWait(where, what), work);
}

THeldFolderSearch::TLongWork TFormBackupProcess::WalkBesideTheWindow() {
    return [this](const std::function<void(const std::atomic<bool>& stop)>& work) {
        const bool walked = RunWithSpinner("backup.search.walk", DocumentFolder(),
                                           [&work](const TStopToken& stop) { work(stop.Flag()); });
        ShowStepCaption();
        return walked && !FAbort;
    };
}

THeldFolderSearch::TLongWork TFormBackupProcess::CommitBesideTheWindow() {
    return [this](const std::function<void(const std::atomic<bool>& stop)>& work) {
        RunEngine("backup.zip.commit", DocumentFolder(), [&work] {
            const std::atomic<bool> never{false};
            work(never);
        });
        return !Stopped();
    };
}

bool TFormBackupProcess::OnWindowThread() const { return QThread::currentThread() == thread(); }

void TFormBackupProcess::RunEngine(const char* where, const QString& what, const std::function<void()>& call) {
    engineFailures_.clear();
    engineProgress_ = -1;
    TLongWork how = StepWait(where, what);
    how.Wake = &engineWake_;
    how.Poll = [this] {
        quint64 serial;
        {
            std::lock_guard<std::mutex> guard(engineLock_);
            serial = engineSerial_;
        }
        ShowEngineProgress();
        SpinStep();
        {
            std::lock_guard<std::mutex> guard(engineLock_);
            engineSeen_ = serial;
        }
        engineShown_.notify_all();
    };
    struct TAfter {
        TFormBackupProcess& form;
        ~TAfter() {
            form.engineBeside_ = false;
            form.engineProgress_ = -1;
            form.ShowEngineProgress();
            form.ShowStepCaption();
        }
    } after{*this};
    engineBeside_ = true;
    // Abort does not end the wait: it cancels the engine's operation, which rolls it back and
    // returns soon after.
    const auto showFailures = [this] {
        const QStringList failures = std::exchange(engineFailures_, {});
        for (const QString& text : failures) {
            FError = true;
            ShowMessageBox(text, TMsgIcon::Error, mbOK, mbOK);
        }
    };
    try {
        RunLongWork(how, [&call](const TStopToken&) { call(); });
    } catch (...) {
        showFailures();
        throw;
    }
    showFailures();
}

void TFormBackupProcess::RunDiskWork(const char* where, const QString& what, const std::function<void()>& work) {
    TLongWork how = StepWait(where, what);
    // Nothing turns: the step's work is done, or none has begun.
    how.Poll = [this] { ProcessMessages(); };
    RunLongWork(how, [&work](const TStopToken&) { work(); });
}

// ---- Archive ------------------------------------------------------------------------------

QString TFormBackupProcess::DocumentFolder() const {
    QString root = Data->ServerSettings.DocPath;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
    return root + QLatin1Char('/') + FCompanyId + QLatin1Char('/') + FDataYear;
}

QString TFormBackupProcess::ArchivePath(const QString& name) const {
    return FCloudUrl.isEmpty() ? WithTrailingSlash(FTargetFolder) + name : FTempFolder + name;
}

void TFormBackupProcess::HoldSetFolder() {
    if (setPlace_) return;
    const bool cloud = !FCloudUrl.isEmpty();
    // The folder under the link rule, from the folder that holds it; from here on the run works
    // through this descriptor only, whatever is later renamed or linked under the folder's name.
    setFolder_ = HoldGivenFolder(cloud ? FTempFolder : FTargetFolder,
                                 cloud ? kTempFolderFailure : QStringLiteral("A célmappa nem érhető el: %1 (%2)"),
                                 "backup.set.open-folder");
    setPlace_ = std::make_unique<TFolderSetPlace>(setFolder_.Get(), QDir::cleanPath(cloud ? FTempFolder : FTargetFolder));
}

void TFormBackupProcess::HoldTempFolder() {
    if (tempFolder_.Valid()) return;
    if (!FCloudUrl.isEmpty()) {
        // A cloud run's sets wait in the work folder: it is the set folder, held already.
        HoldSetFolder();
        tempFolder_ = TFd(::fcntl(setFolder_.Get(), F_DUPFD_CLOEXEC, 0));
        if (!tempFolder_.Valid()) Raise(kTempFolderFailure.arg(FTempFolder, SystemText(errno)));
        return;
    }
    tempFolder_ = HoldGivenFolder(FTempFolder, kTempFolderFailure, "backup.work.open-folder");
}

QString TFormBackupProcess::HeldTempFolder() const { return HeldFolderPath(tempFolder_.Get(), FTempFolder); }

void TFormBackupProcess::OpenArchive(const QString& name) {
    DiscardArchive();
    archiveCommitted_ = false;
    archiveClosed_ = false;
    archiveWritten_.Close();
    HoldSetFolder();
    const QString finalPath = ArchivePath(name);
    QByteArray templ = QFile::encodeName(QStringLiteral(".") + name + QStringLiteral(".part-XXXXXX"));
    // Made in the folder held, exclusively, and locked while the run writes it: a later run
    // removes it only once no live run holds it. Beside the window, as every write of the run.
    int fd = -1, error = 0;
    RunDiskWork("backup.zip.create", finalPath, [&] {
        fd = CreateLockedTemporaryFileAt(setFolder_.Get(), templ);
        if (fd < 0) error = errno;
    });
    // The box names the archive the user knows and its folder, not the temporary name.
    if (fd < 0) Raise(QStringLiteral("Nem sikerült létrehozni a fájlt: %1 (%2)").arg(finalPath, SystemText(error)));
    // It holds company data: it stays readable by its owner only (mode 0600, as made). It stays
    // open: the engine writes this very file, reached through the descriptor and never by its
    // name in a folder that others may write in.
    archiveFd_ = fd;
    archiveTemp_ = QFile::decodeName(templ);
    archiveFinal_ = finalPath;

    zaZip.SetFileName(HeldFilePath(archiveFd_, setPlace_->Shown(archiveTemp_)).toStdString());
    // Whatever the engine needs aside goes to the row's private work folder, through its descriptor.
    zaZip.SetTempDir(FWorkFolder.toStdString());
    const QByteArray password = FArchivePassword.toUtf8();
    zaZip.SetPassword(obt::Utf8ToCodePage(obt::CodePage::Ansi1250,
                                          std::string_view(password.constData(), std::size_t(password.size()))));
    zaZip.SetCompressionLevel(za::TZACompressionLevel(FCompressionLevel));
    zaZip.OpenWithMode(za::fmCreate);
}

void TFormBackupProcess::CloseArchive() {
    if (archiveTemp_.isEmpty()) Raise(QStringLiteral("Nincs nyitott archívum."));
    TWrittenFile written;
    // The engine's last write and the sync beside the window.
    RunDiskWork("backup.zip.close", setPlace_->Shown(archiveTemp_), [&] {
        // The file the engine wrote is the one made for it.
        const auto* stream = dynamic_cast<const za::TZAFileStream*>(zaZip.ArchiveStream());
        struct stat engine {}, made {};
        const bool same = stream && ::fstat(stream->Handle(), &engine) == 0 && ::fstat(archiveFd_, &made) == 0 &&
                          engine.st_dev == made.st_dev && engine.st_ino == made.st_ino;
        zaZip.Close();
        // A descriptor of its own; the one made stays until the set is in place, for DiscardArchive.
        written = TWrittenFile(::fcntl(archiveFd_, F_DUPFD_CLOEXEC, 0), archiveFinal_);
        if (!same || !written.HasAt(written.Size() - 22, QByteArray("PK\x05\x06", 4)))
            Raise(QStringLiteral("Hiba történt az archívum lezárása közben: %1").arg(archiveFinal_));
        // Complete on the disk before anything is put in place.
        obt::steps::Report(obt::steps::TStepKind::Write, "backup.set.sync-archive",
                           setPlace_->Shown(archiveTemp_).toStdString());
        if (::fsync(archiveFd_) != 0)
            Raise(QStringLiteral("Nem sikerült írni a fájlt: %1 (%2)").arg(archiveFinal_, SystemText(errno)));
        // Its temporary name must still lead to it: whatever else stands there is not put in place.
        if (!written.StandsIn(setFolder_.Get(), archiveTemp_))
            Raise(QStringLiteral("Nem sikerült létrehozni a fájlt: %1 (az átmeneti fájl (%2) helyére időközben más került)")
                      .arg(archiveFinal_, setPlace_->Shown(archiveTemp_)));
    });
    archiveWritten_ = std::move(written);
    archiveClosed_ = true;
}

void TFormBackupProcess::WriteRecord(const QByteArray& pdf) {
    const QString shown = ChangeFileExt(archiveFinal_, QStringLiteral(".pdf"));
    const QString name = QFileInfo(shown).fileName();
    QByteArray templ = QFile::encodeName(QStringLiteral(".") + name + QStringLiteral(".part-XXXXXX"));
    TFd file;
    int error = 0;
    bool made = false;
    // Made, written and synced beside the window.
    RunDiskWork("backup.record.save", shown, [&] {
        file = TFd(CreateLockedTemporaryFileAt(setFolder_.Get(), templ));
        if (!file.Valid()) {
            error = errno;
            return;
        }
        made = true;
        obt::steps::Report(obt::steps::TStepKind::Write, "backup.set.write-record",
                           setPlace_->Shown(QFile::decodeName(templ)).toStdString());
        for (qsizetype done = 0; error == 0 && done < pdf.size();) {
            const ssize_t n = ::write(file.Get(), pdf.constData() + done, std::size_t(pdf.size() - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = n < 0 ? errno : EIO;
            else done += n;
        }
        if (error == 0 && ::fsync(file.Get()) != 0) error = errno;
    });
    if (!made) Raise(QStringLiteral("A PDF fájl nem írható: %1 (%2)").arg(shown, SystemText(error)));
    recordTemp_ = QFile::decodeName(templ);
    // Held as written (the descriptor keeps the run's lock on it) until it is in place or removed.
    recordWritten_ = TWrittenFile(file.Release(), shown);
    if (error != 0) Raise(QStringLiteral("A PDF fájl nem írható: %1 (%2)").arg(shown, SystemText(error)));
}

void TFormBackupProcess::PutSetInPlace() {
    // A stopped run puts nothing in place, and nothing goes in place unless it is complete.
    if (Stopped() || !archiveClosed_ || archiveTemp_.isEmpty()) return;
    const QString name = QFileInfo(archiveFinal_).fileName();
    const QString record = ChangeFileExt(name, QStringLiteral(".pdf"));
    std::vector<TSetMember> members{{QStringLiteral("archive"), QStringLiteral("archívum"), name, archiveTemp_,
                                     TFolderSetPlace::IdOf(archiveFd_)}};
    if (FArchiveType == atDossier) {
        if (recordTemp_.isEmpty() || !recordWritten_.IsOpen()) return;  // no record: the row has failed
        members.push_back({QStringLiteral("record"), QStringLiteral("jegyzőkönyv"), record, recordTemp_,
                           TFolderSetPlace::IdOf(recordWritten_.Fd())});
    } else if (FCloudUrl.isEmpty() && replacedRecords_.contains(record)) {
        // A stand-alone archive over a dossier: the dossier's record goes with the old archive.
        members.push_back({QStringLiteral("record"), QStringLiteral("jegyzőkönyv"), record, QString(), QByteArray()});
    }
    // Beside the window and whole: a stop asked meanwhile is looked at once the set stands.
    TSetOutcome outcome;
    RunDiskWork("backup.set.put-in-place", setPlace_->Shown(name),
                [&] { outcome = TArchiveSetCommit(*setPlace_).Commit(members); });
    if (!outcome.InPlace) {
        FError = true;
        ShowMessageBox(outcome.Text, TMsgIcon::Error, mbOK, mbOK);
        return;
    }
    archiveTemp_.clear();
    ReleaseArchiveTemp();
    recordTemp_.clear();
    archiveCommitted_ = true;
    if (FCloudUrl.isEmpty()) {
        replacedRecords_.remove(record);
        QStringList placed{archiveFinal_};
        if (FArchiveType == atDossier) placed << recordWritten_.Path();
        finishedRows_ << QStringLiteral("%1 (%2): %3").arg(FCompanyId, FDataYear, placed.join(QStringLiteral(", ")));
    }
    if (CommitHook()) CommitHook()(archiveFinal_);
}

QString TFormBackupProcess::FinishedRowsText() const {
    if (finishedRows_.isEmpty()) return QStringLiteral("Egyetlen cég év mentése sem készült el.");
    return QStringLiteral("Ezeknek a cég éveknek a mentése elkészült:\r\n") + finishedRows_.join(QStringLiteral("\r\n"));
}

void TFormBackupProcess::DiscardArchive() noexcept {
    // The temporaries of a set not put in place go, each only while its name stands for the file
    // written, not for what someone put under it; the name before the lock, so that no other run
    // ever finds it unlocked.
    const auto remove = [this](QString& temp, int fd, const char* step) {
        if (temp.isEmpty()) return;
        if (setPlace_ && setPlace_->Look(temp).Id == TFolderSetPlace::IdOf(fd)) {
            obt::steps::Report(obt::steps::TStepKind::Remove, step, setPlace_->Shown(temp).toStdString());
            ::unlinkat(setFolder_.Get(), QFile::encodeName(temp).constData(), 0);
        }
        temp.clear();
    };
    if (archiveTemp_.isEmpty() && recordTemp_.isEmpty()) {
        archiveClosed_ = false;
        return;
    }
    TidyBesideTheWindow("backup.set.discard", archiveFinal_, [&] {
        if (!archiveTemp_.isEmpty()) {
            zaZip.Close();
            remove(archiveTemp_, archiveFd_, "backup.set.remove-temporary-archive");
            ReleaseArchiveTemp();
            if (!archiveCommitted_) archiveWritten_.Close();
        }
        archiveClosed_ = false;
        if (!recordTemp_.isEmpty()) {
            remove(recordTemp_, recordWritten_.Fd(), "backup.set.remove-temporary-record");
            recordWritten_.Close();
        }
    });
}

void TFormBackupProcess::TidyBesideTheWindow(const char* where, const QString& what,
                                             const std::function<void()>& work) noexcept {
    bool begun = false;
    const auto once = [&] {
        begun = true;
        work();
    };
    // Only while the run waits in its own steps: a form being made or freed does it here.
    if (running_ && OnWindowThread()) {
        try {
            RunDiskWork(where, what, once);
            return;
        } catch (...) {
            // No helper thread could be had: done here (never twice).
        }
    }
    if (begun) return;
    try {
        once();
    } catch (...) {
    }
}

void TFormBackupProcess::ReleaseArchiveTemp() noexcept {
    if (archiveFd_ >= 0) ::close(archiveFd_);
    archiveFd_ = -1;
}

void TFormBackupProcess::AddTextEntry(const QString& storedName, const QByteArray& text) {
    struct Flag {
        bool& flag;
        explicit Flag(bool& f) : flag(f) { flag = true; }
        ~Flag() { flag = false; }
    } adding(addingText_);
    RunEngine("backup.zip.add", storedName, [&] {
        zaZip.AddTextEntry(storedName.toStdString(), std::string_view(text.constData(), std::size_t(text.size())), 0x20,
                           za::ZANow());
    });
}

// ---- Events of zaZip ------------------------------------------------------------------------

void TFormBackupProcess::zaZipOverallProgress(double progress, za::TZAProcessOperation, za::TZAProgressPhase phase,
                                              bool& cancel) {
    if (FAbort) cancel = true;
    switch (phase) {
        case za::ppStart:
            ui->pbProgress->setVisible(true);
            ui->pbProgress->setValue(0);
            FLastPercent = 0;
            break;
        case za::ppProcess: {
            // Rounded to the nearest whole per cent, a half to the even one.
            const quint16 p = quint16(std::nearbyint(progress));
            if (p == FLastPercent) return;
            FLastPercent = p;
            ui->pbProgress->setValue(p);
            ProcessMessages();
            break;
        }
        case za::ppEnd:
            ui->pbProgress->setVisible(false);
            ui->pbProgress->setValue(0);
            break;
    }
}

namespace {

// The engine's own failures that a user meets with ordinary document folders, in Hungarian; any
// other keeps the engine's message.
QString EngineFailureText(std::int32_t nativeError, const std::string& message) {
    constexpr std::int32_t kLinkTargetUnknown = 33, kLinkLeadsOut = 69, kNotRegularFile = 70;
    switch (nativeError) {
    case kLinkLeadsOut: return QStringLiteral("a hivatkozás az archivált mappán kívülre mutat");
    case kLinkTargetUnknown: return QStringLiteral("nem állapítható meg, hová mutat a hivatkozás");
    case kNotRegularFile: return QStringLiteral("nem közönséges fájl");
    default: return QString::fromStdString(message);
    }
}

}  // namespace

QString TFormBackupProcess::FileFailureText(const std::string& fileName, std::int32_t nativeError,
                                            const std::string& message) const {
    // The box names the file and why: the system's reason when there is one, else the engine's,
    // in words for the failures a document folder's links and odd files give.
    const int error = zaZip.FailureSystemError();
    const QString reason = error != 0 ? SystemText(error) : EngineFailureText(nativeError, message);
    // A full device fails the archive being written, whichever file was being stored.
    constexpr std::int32_t kDiskFull = 65;
    const bool full = error == ENOSPC || error == EDQUOT || error == EFBIG || nativeError == kDiskFull;
    return full ? QStringLiteral("Nem sikerült írni a fájlt: %1 (%2)").arg(archiveFinal_, reason)
                : QStringLiteral("Nem sikerült a fájlt az archívumba tenni: %1 (%2)").arg(QString::fromStdString(fileName), reason);
}

void TFormBackupProcess::zaZipProcessFileFailure(const std::string& fileName, za::TZAProcessOperation,
                                                 std::int32_t nativeError, std::int32_t, const std::string& message,
                                                 za::TZAAction& action) {
    FError = true;
    action = za::fxaAbort;
    ShowMessageBox(FileFailureText(fileName, nativeError, message), TMsgIcon::Error, mbOK, mbOK);
}

void TFormBackupProcess::EngineProgressBeside(double progress, za::TZAProgressPhase phase, bool& cancel) {
    const auto aborted = [this] { return abortPressed_.load(std::memory_order_acquire); };
    if (aborted()) cancel = true;
    switch (phase) {
        case za::ppStart: engineProgress_ = 0; break;
        case za::ppProcess: {
            // Rounded to the nearest whole per cent, a half to the even one; the same per cent
            // again changes nothing.
            const int p = int(std::nearbyint(progress));
            if (p == engineProgress_.exchange(p) || !engineBeside_) return;
            // The window shows it and handles events (Abort among them) before the engine goes on.
            std::unique_lock<std::mutex> guard(engineLock_);
            const quint64 serial = ++engineSerial_;
            engineWake_.Wake();
            while (engineSeen_ < serial && !aborted())
                engineShown_.wait_for(guard, std::chrono::milliseconds(kLongWorkPollMs));
            if (aborted()) cancel = true;
            break;
        }
        case za::ppEnd: engineProgress_ = -1; break;
    }
}

void TFormBackupProcess::ShowEngineProgress() {
    const int p = engineProgress_.load();
    if (p == shownProgress_) return;
    shownProgress_ = p;
    ui->pbProgress->setVisible(p >= 0);
    ui->pbProgress->setValue(p >= 0 ? p : 0);
}

void TFormBackupProcess::zaZipStoreFile(std::string& fileName, std::int32_t& fileAttr, std::string&,
                                        const std::string& originalFileName) {
    QString name = QString::fromStdString(fileName);
    if (FArchiveType == atDossier) {
        kmFiles.push_back(name);
    } else {
        if (FArchiveType == atStandalone && FStep == stDatabases)
            name = QStringLiteral("adatok\\") + name;
        else if (FArchiveType == atStandalone && FStep == stDocuments)
            name = QStringLiteral("konyvvizsgalat\\%1\\%2\\%3").arg(FCompanyId, FDataYear, name);
        else if (FArchiveType == atPackage && FStep == stDocuments)
            name = QStringLiteral("%1\\%2\\%3").arg(FCompanyId, FDataYear, name);
        else if (FArchiveType == atStandalone && FStep == stAlap)
            name = QStringLiteral("konyvvizsgalat\\") + name;
        fileName = name.toStdString();
    }
    // Entries of generated text carry their own name as "source": they are never hashed.
    if (FHashFiles && (fileAttr & 0x10) == 0 && !addingText_) ExpectFileHash(name);
}

void TFormBackupProcess::zaZipSourceRead(const std::string& storedName, std::int64_t size, std::int64_t offset,
                                         const std::uint8_t* data, std::int64_t count) {
    if (!FHashFiles) return;
    const auto at = hashIndex_.constFind(QString::fromStdString(storedName));
    if (at == hashIndex_.cend()) return;
    if (offset == 0) {
        digest_.Start(std::uint64_t(size));
        FHashes[*at].Hash.clear();
    }
    digest_.Add(data, std::size_t(count));
    if (offset + count == size) FHashes[*at].Hash = digest_.Finish();
}
