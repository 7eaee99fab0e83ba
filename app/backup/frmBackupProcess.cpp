#include "frmBackupProcess.h"

#include "common/AppTermination.h"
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

#include "HttpClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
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

// The remote path of an upload: the folder as the cloud folder browser hands it over (its names
// as the user wrote them; the HTTP layer encodes them on the wire and keeps a "%" escape that a
// stored folder path holds as it is), exactly one "/", and the file name as one encoded segment.
QString RemotePath(const QString& folder, const QString& fileName) {
    QString base = folder;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + QLatin1Char('/') + QString::fromStdString(EncodePathSegment(fileName.toStdString()));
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
        zaZipOverallProgress(progress, operation, phase, cancel);
    };
    zaZip.OnProcessFileFailure = [this](za::TZABaseArchiver&, const std::string& fileName,
                                        za::TZAProcessOperation operation, std::int32_t nativeError,
                                        std::int32_t errorCode, const std::string& message, za::TZAAction& action) {
        zaZipProcessFileFailure(fileName, operation, nativeError, errorCode, message, action);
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
    running_ = false;
    DiscardArchive();
    if (FAbort) RemoveAbortedRowFiles();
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
        const QFileInfo file(WithTrailingSlash(FTargetFolder) + fileName);
        return file.exists() && !file.isDir();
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
                    const TRemoteEntry entry = client.Stat(RemotePath(FTargetFolder, name), cancelled);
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

void TFormBackupProcess::RemoveReplacedRecord(const QString& archiveName) {
    const QString record = ChangeFileExt(archiveName, QStringLiteral(".pdf"));
    if (!replacedRecords_.contains(record)) return;
    if (FCloudUrl.isEmpty()) {
        const QString path = WithTrailingSlash(FTargetFolder) + record;
        // The name itself goes, a link too (never what it points to); gone already is fine.
        if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
            Raise(QStringLiteral("Nem sikerült törölni a fájlt: %1 (%2)").arg(path, SystemText(errno)));
    } else {
        // The record describes an archive that is no longer there: it goes even after Abort,
        // for as long as requests that put the folder in order may take.
        TNextcloudClient client(FCloudUrl, FCloudUser, FCloudPassword, UploadConnection());
        QString reason;
        if (!DeleteRemoteFile(client, record, reason)) {
            if (reason.isEmpty()) reason = QStringLiteral("A törlést a megszakítás félbehagyta.");
            Raise(QStringLiteral("Nem sikerült törölni a régi jegyzőkönyvet a felhőből: %1\r\n%2\r\n"
                                 "A felhőben a(z) %3 mellett ez a régi jegyzőkönyv maradhatott, amely nem ehhez az "
                                 "archívumhoz tartozik.")
                      .arg(record, reason, archiveName));
        }
    }
    replacedRecords_.remove(record);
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
    // Nothing is asked, and nothing sent to the cloud, once the run has stopped.
    const quint64 boxes = MessageBoxesShown();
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
            Upload(name);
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

void TFormBackupProcess::RemoveAbandonedRunFiles() {
    // On a helper thread: a large or slow folder is listed while the window answers, and
    // Megszakítás (or a termination request) ends the listing within a moment.
    const QStringList folders{FTempFolder, FCloudUrl.isEmpty() ? FTargetFolder : QString()};
    RunWithSpinner("backup.start.abandoned", folders.join(QLatin1Char(' ')), [&folders](const TStopToken& stop) {
        for (const QString& folder : folders) RemoveAbandonedTemporaries(folder, &stop.Flag());
    });
}

void TFormBackupProcess::CreateWorkFolder() {
    RemoveWorkFolder();
    if (FTempFolder.isEmpty() || !QFileInfo(FTempFolder).isDir())
        Raise(QStringLiteral("Az ideiglenes könyvtár nem érhető el: %1").arg(FTempFolder));
    QByteArray templ = QFile::encodeName(FTempFolder + QStringLiteral("OBTools-XXXXXX"));
    // Locked for the row's life, like the archive's temporary file.
    workFolderFd_ = CreateLockedTemporaryFolder(templ);
    if (workFolderFd_ < 0)
        Raise(QStringLiteral("Nem sikerült létrehozni a munkakönyvtárat a(z) %1 mappában (%2)")
                  .arg(FTempFolder, SystemText(errno)));
    workFolderName_ = QFile::decodeName(templ);
    // Used through its descriptor: someone who may write in the work folder can rename it away
    // and put another folder under its name, but never makes the run write in or remove that one.
    FWorkFolder = HeldFolderPath(workFolderFd_, workFolderName_);
}

void TFormBackupProcess::RemoveWorkFolder() noexcept {
    if (workFolderFd_ >= 0) {
        RemoveHeldTemporaryFolder(workFolderName_, workFolderFd_);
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
    // A builder that ended neither stopped nor with its archive has failed.
    if (!Stopped() && !archiveCommitted_) FError = true;
    if (!Stopped()) CheckWrittenFilesInPlace();
}

void TFormBackupProcess::CheckWrittenFilesInPlace() {
    for (const TWrittenFile* file : {&archiveWritten_, &recordWritten_}) {
        if (!file->IsOpen() || file->StandsAt(file->Path())) continue;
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
    if (file.IsOpen() && file.StandsAt(file.Path())) ::unlink(QFile::encodeName(file.Path()).constData());
    file.Close();
}

void TFormBackupProcess::RemoveAbortedRowFiles() noexcept {
    // Only a name that still leads to the file the row wrote goes (a link never, nor what it
    // points to, nor a file someone put there instead).
    for (TWrittenFile* file : {&archiveWritten_, &recordWritten_})
        if (rowWorkFiles_.contains(file->Path())) RemoveWrittenFile(*file);
    rowWorkFiles_.clear();
}

namespace {

// A name beside `fileName` in the same remote folder that nothing else takes:
// ".<name>.upload-<8 random letters and digits>".
QString TemporaryRemoteName(const QString& fileName) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 8; ++i) suffix += QLatin1Char(kChars[QRandomGenerator::system()->bounded(36)]);
    return QStringLiteral(".") + fileName + QStringLiteral(".upload-") + suffix;
}

}  // namespace

TCloudConnection TFormBackupProcess::UploadConnection() {
    TCloudConnection connection = CloudConnection();
    connection.Interrupt = &cloudInterrupt_;
    return connection;
}

void TFormBackupProcess::Upload(const QString& name) {
    TNextcloudClient client(FCloudUrl, FCloudUser, FCloudPassword, UploadConnection());
    struct TPart {
        QString name;        // the final name in the remote folder
        TWrittenFile* file;  // the file as written, in the work folder
        QString failure;     // the first line of its box
        QString temp;        // its temporary name on the server, while it may stand there
    };
    std::vector<TPart> parts{{name, &archiveWritten_, QStringLiteral("Hiba történt a ZIP fájl mentése közben!"), {}}};
    if (FArchiveType == atDossier)
        parts.push_back({ChangeFileExt(name, QStringLiteral(".pdf")), &recordWritten_,
                         QStringLiteral("Hiba történt a jegyzőkönyv mentése közben!"), {}});
    QString box;  // the failure box, when there is one to show
    const auto fail = [&](const TPart& part, const QString& reason) {
        box = part.failure + QStringLiteral("\r\n") + part.file->Path() + QStringLiteral("\r\n") + reason;
    };

    // 1. Each file goes to its temporary name and is checked there; nothing in place changes.
    bool sent = true;
    for (TPart& part : parts) {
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
        part.temp = TemporaryRemoteName(part.name);
        const QString remote = RemotePath(FTargetFolder, part.temp);
        const int fd = part.file->Fd();
        if (!CloudRequest(QStringLiteral("PUT ") + part.temp,
                          [&](const auto& cancelled, const auto& progress) {
                              return client.UploadFile(fd, remote, cancelled, progress);
                          },
                          TAbortRule::AtOnce, reason, part.file->Size())) {
            if (!FAbort) fail(part, reason);
            sent = false;
            break;
        }
    }

    // 2. Into place, one right after the other: Abort does not come between these moves (they
    // still end soon after it). A dossier's old record is first moved aside under a temporary
    // name, so that a record that cannot be moved (locked, for one) is found before anything in
    // place changes, and so that at every moment the record beside the archive is its own or
    // there is none. Each name is looked up before a move (a folder is never replaced) and after
    // it: the file there must be the one sent.
    const auto move = [&](const QString& fromName, const QString& toName, qint64 size, QString& reason,
                          bool& refused) {
        refused = false;
        const QString from = RemotePath(FTargetFolder, fromName), to = RemotePath(FTargetFolder, toName);
        return CloudRequest(
            QStringLiteral("MOVE %1 %2").arg(fromName, toName),
            [&](const auto& cancelled, const auto&) {
                // A move replaces what stands under the name: a folder that appeared there since
                // the names were looked up is never replaced (the server would delete it).
                if (client.Stat(to, cancelled).Kind == TRemoteEntry::Folder) {
                    refused = true;
                    throw EWebDavRefused(QStringLiteral("A felhő célmappájában mappa van a(z) %1 néven; a program "
                                                        "nem írja felül.")
                                             .arg(toName));
                }
                // The server's answer is not the last word: what stands under both names after it
                // decides. The file has moved when its temporary name is gone and the file it was
                // stands under the new name; it has not when it still stands where it was and the
                // new name does not hold it. Anything else is not known, and is never taken for
                // "nothing changed".
                const auto ours = [&](const TRemoteEntry& entry) {
                    return entry.Kind == TRemoteEntry::File && (size < 0 || entry.Size == size);
                };
                // Still where it was: a file whose size the server tells (an answer without one
                // proves nothing), the size sent when it is known.
                const auto stays = [&](const TRemoteEntry& entry) { return ours(entry) && entry.Size >= 0; };
                try {
                    if (!client.MoveFile(from, to, cancelled)) return false;
                } catch (const EWebDavError& e) {
                    const bool answeredNo = dynamic_cast<const EWebDavRefused*>(&e) != nullptr;
                    const TRemoteEntry left = client.Stat(from, cancelled), there = client.Stat(to, cancelled);
                    if (left.Kind == TRemoteEntry::Absent && ours(there)) return true;
                    refused = answeredNo && stays(left) && !(size >= 0 && ours(there));
                    throw;
                }
                const QString notMoved = QStringLiteral("A felhő szervere sikert jelzett, de a(z) %1 nem került át "
                                                        "a(z) %2 névre.")
                                             .arg(fromName, toName);
                const TRemoteEntry left = client.Stat(from, cancelled);
                if (left.Kind != TRemoteEntry::Absent) {
                    const TRemoteEntry there = client.Stat(to, cancelled);
                    refused = stays(left) && !(size >= 0 && ours(there));
                    throw EWebDavError(notMoved);
                }
                const TRemoteEntry entry = client.Stat(to, cancelled);
                if (size < 0 && entry.Kind != TRemoteEntry::File) throw EWebDavError(notMoved);
                if (!ours(entry))
                    throw EWebDavError(QStringLiteral("A felhő szervere nem a teljes fájlt tette a helyére: %1 bájt "
                                                      "helyett %2.")
                                           .arg(size)
                                           .arg(entry.Kind == TRemoteEntry::File && entry.Size >= 0
                                                    ? QString::number(entry.Size)
                                                    : QStringLiteral("ismeretlen számú")));
                return true;
            },
            TAbortRule::Tidy, reason);
    };
    const QString kHalted = QStringLiteral("A kérést a megszakítás félbehagyta.");
    bool archiveInPlace = false;
    if (sent && !FAbort) {
        TPart& archive = parts[0];
        TPart* record = parts.size() > 1 ? &parts[1] : nullptr;
        QString parked;  // the old record's temporary name while it is moved aside
        bool ready = true;
        if (record && replacedRecords_.contains(record->name)) {
            QString reason;
            bool refused = false;
            parked = TemporaryRemoteName(record->name);
            if (!move(record->name, parked, -1, reason, refused)) {
                ready = false;
                fail(*record, reason.isEmpty() ? kHalted : reason);
                box += refused ? QStringLiteral("\r\nA régi jegyzőkönyvet nem lehetett félretenni, ezért a program az "
                                                "új archívumot sem tette a helyére: a felhőben a régi archívum és a "
                                                "régi jegyzőkönyv maradt.")
                               : QStringLiteral("\r\nA felhőben a régi archívum maradt; a régi jegyzőkönyve a "
                                                "helyén vagy a(z) %1 néven van.")
                                     .arg(parked);
            }
        }
        if (ready) {
            QString reason;
            bool refused = false;
            archiveInPlace = move(archive.temp, archive.name, archive.file->Size(), reason, refused);
            if (archiveInPlace) archive.temp.clear();
            else fail(archive, reason.isEmpty() ? kHalted : reason);
            if (!archiveInPlace && !parked.isEmpty()) {
                // The old archive is still there when the server refused the move: its record goes
                // back. Otherwise the archive may be the new one, and the old record stays aside.
                QString back;
                bool backRefused = false;
                if (refused && move(parked, record->name, -1, back, backRefused)) {
                    parked.clear();
                    box += QStringLiteral("\r\nA felhőben a régi archívum és a régi jegyzőkönyv maradt.");
                } else
                    box += (refused ? QStringLiteral("\r\nA felhőben a régi archívum (%1) maradt; a régi "
                                                     "jegyzőkönyve a(z) %2 néven van.")
                                    : QStringLiteral("\r\nA felhőben a(z) %1 lehet a régi vagy az új archívum; a "
                                                     "régi jegyzőkönyve a(z) %2 néven van."))
                               .arg(archive.name, parked);
            }
        }
        if (archiveInPlace && record) {
            QString reason;
            bool refused = false;
            if (move(record->temp, record->name, record->file->Size(), reason, refused)) {
                record->temp.clear();
                // The pair is in place: the record stays in the work folder, as after a whole run.
                rowWorkFiles_.removeAll(record->file->Path());
            } else {
                fail(*record, reason.isEmpty() ? kHalted : reason);
                box += QStringLiteral("\r\nA felhőben az új archívum (%1) a helyén van, de jegyzőkönyv nélkül; az "
                                      "új jegyzőkönyv a munkakönyvtárban maradt.")
                           .arg(archive.name);
            }
        }
        // The old record, once its successor or no record stands beside the new archive.
        if (archiveInPlace && !parked.isEmpty()) {
            QString reason;
            if (!DeleteRemoteFile(client, parked, reason)) {
                if (box.isEmpty()) fail(*record, reason.isEmpty() ? kHalted : reason);
                box += QStringLiteral("\r\nA régi jegyzőkönyv törlése nem sikerült, a felhőben a(z) %1 néven "
                                      "maradt.")
                           .arg(parked);
            }
        }
        // A stand-alone archive or a package over a dossier: the old record describes nothing now.
        if (archiveInPlace && !record) {
            try {
                RemoveReplacedRecord(name);
            } catch (const std::exception& e) {
                box = MessageOfException(e);
            }
        }
    }

    // 3. What is still under a temporary name goes (a file only); so much after Abort too as
    // requests that put the folder in order may take.
    for (TPart& part : parts) {
        if (part.temp.isEmpty()) continue;
        QString reason;
        if (!DeleteRemoteFile(client, part.temp, reason) &&
            !box.isEmpty())
            box += QStringLiteral("\r\nA felhőben maradt egy félbehagyott feltöltés: %1").arg(part.temp);
    }

    if (!box.isEmpty()) {
        FError = true;
        ShowMessageBox(box, TMsgIcon::Error, mbOK, mbOK);
    }
    if (archiveInPlace) {
        // On the server now: the work copy goes. The PDF record stays in the work folder.
        RemoveWrittenFile(archiveWritten_);
    } else if (FAbort) {
        // An aborted run leaves no archive of its own in the work folder; a failed upload keeps
        // it for the user (its box named it).
        RemoveWrittenFile(archiveWritten_);
    }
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

bool TFormBackupProcess::DeleteRemoteFile(TNextcloudClient& client, const QString& fileName, QString& reason) {
    const QString remote = RemotePath(FTargetFolder, fileName);
    return CloudRequest(
        QStringLiteral("DELETE ") + fileName,
        [&](const auto& cancelled, const auto&) { return client.DeleteFile(remote, cancelled); }, TAbortRule::Tidy,
        reason);
}

bool TFormBackupProcess::CloudRequest(
    const QString& what, const std::function<bool(const TNextcloudClient::TCancelled&, const TNextcloudClient::TProgress&)>& work,
    TAbortRule rule, QString& reason, qint64 uploadSize) {
    currentCloudRequest_ = what;
    cloudInterrupt_.Reset();
    struct Clear {
        QString& what;
        ~Clear() { what.clear(); }
    } clear{currentCloudRequest_};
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

void TFormBackupProcess::ShowCompanyInfo() {
    TMemTable* table = Data->kmCegEv;
    ui->dfCompanyCount->setText(QString::number(FCompanyNo));
    ui->pbInfo->setValue(FCompanyNo - 1);
    const QString dbPath = table->FieldByName(QStringLiteral("DB_PATH")).toString();
    ui->dfDB->setText(Data->DatabaseConnection(dbPath));
    ui->dfKonyvvizsgalat->setText(DocumentFolder());
    ui->dfBackupFile->setText(QStringLiteral("%1_%2").arg(FCompanyId, FDataYear));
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

// ---- Archive ------------------------------------------------------------------------------

QString TFormBackupProcess::DocumentFolder() const {
    QString root = Data->ServerSettings.DocPath;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
    return root + QLatin1Char('/') + FCompanyId + QLatin1Char('/') + FDataYear;
}

QString TFormBackupProcess::ArchivePath(const QString& name) const {
    return FCloudUrl.isEmpty() ? WithTrailingSlash(FTargetFolder) + name : FTempFolder + name;
}

void TFormBackupProcess::OpenArchive(const QString& name) {
    DiscardArchive();
    archiveCommitted_ = false;
    archiveWritten_.Close();
    const QString finalPath = ArchivePath(name);
    const QFileInfo info(finalPath);
    QByteArray templ = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                         QStringLiteral(".part-XXXXXX"));
    // Locked while the run writes it: a later run removes it only once no live run holds it.
    const int fd = CreateLockedTemporaryFile(templ);
    // The box names the archive the user knows and its folder, not the temporary name.
    if (fd < 0) Raise(QStringLiteral("Nem sikerült létrehozni a fájlt: %1 (%2)").arg(finalPath, SystemText(errno)));
    // It holds company data: it stays readable by its owner only (mode 0600, as made). It stays
    // open: the engine writes this very file, reached through the descriptor and never by its
    // name in a folder that others may write in.
    archiveFd_ = fd;
    archiveTemp_ = QFile::decodeName(templ);
    archiveFinal_ = finalPath;

    // The engine writes the file made above through the descriptor held on it: someone who may
    // write in the target folder can put another file or a link under its name, but never makes
    // the engine open, empty and overwrite that one.
    zaZip.SetFileName(HeldFilePath(archiveFd_, archiveTemp_).toStdString());
    zaZip.SetTempDir(FTempFolder.toStdString());
    const QByteArray password = FArchivePassword.toUtf8();
    zaZip.SetPassword(obt::Utf8ToCodePage(obt::CodePage::Ansi1250,
                                          std::string_view(password.constData(), std::size_t(password.size()))));
    zaZip.SetCompressionLevel(za::TZACompressionLevel(FCompressionLevel));
    zaZip.OpenWithMode(za::fmCreate);
}

void TFormBackupProcess::CommitArchive() {
    if (archiveTemp_.isEmpty()) Raise(QStringLiteral("Nincs nyitott archívum."));
    // The file the engine wrote is the one made for it.
    const auto* stream = dynamic_cast<const za::TZAFileStream*>(zaZip.ArchiveStream());
    struct stat engine {}, made {};
    const bool same = stream && ::fstat(stream->Handle(), &engine) == 0 && ::fstat(archiveFd_, &made) == 0 &&
                      engine.st_dev == made.st_dev && engine.st_ino == made.st_ino;
    zaZip.Close();
    // A descriptor of its own; the one made stays until the rename, for DiscardArchive.
    TWrittenFile written(::fcntl(archiveFd_, F_DUPFD_CLOEXEC, 0), archiveTemp_);
    if (!same || !written.HasAt(written.Size() - 22, QByteArray("PK\x05\x06", 4)))
        Raise(QStringLiteral("Hiba történt az archívum lezárása közben: %1").arg(archiveFinal_));
    // Its temporary name must still lead to it: whatever else stands there is not renamed into
    // place.
    if (!written.StandsAt(archiveTemp_))
        Raise(QStringLiteral("Nem sikerült létrehozni a fájlt: %1 (az átmeneti fájl (%2) helyére időközben más került)")
                  .arg(archiveFinal_, archiveTemp_));
    if (::rename(QFile::encodeName(archiveTemp_).constData(), QFile::encodeName(archiveFinal_).constData()) != 0)
        Raise(QStringLiteral("Nem sikerült létrehozni a fájlt: %1 (%2)").arg(archiveFinal_, SystemText(errno)));
    archiveTemp_.clear();
    ReleaseArchiveTemp();
    archiveCommitted_ = true;
    written.SetPath(archiveFinal_);
    archiveWritten_ = std::move(written);
    if (CommitHook()) CommitHook()(archiveFinal_);
    if (FCloudUrl.isEmpty()) RemoveReplacedRecord(QFileInfo(archiveFinal_).fileName());
}

void TFormBackupProcess::DiscardArchive() noexcept {
    if (archiveTemp_.isEmpty()) return;
    zaZip.Close();
    // The name goes before the lock: no other run ever finds it unlocked. It goes only while it
    // stands for the file written, not for what someone put under it.
    const QByteArray name = QFile::encodeName(archiveTemp_);
    if (NameStandsFor(name, archiveFd_)) ::unlink(name.constData());
    archiveTemp_.clear();
    ReleaseArchiveTemp();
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
    zaZip.AddTextEntry(storedName.toStdString(), std::string_view(text.constData(), std::size_t(text.size())), 0x20,
                       za::ZANow());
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

void TFormBackupProcess::zaZipProcessFileFailure(const std::string& fileName, za::TZAProcessOperation,
                                                 std::int32_t nativeError, std::int32_t, const std::string& message,
                                                 za::TZAAction& action) {
    FError = true;
    action = za::fxaAbort;
    // The box names the file and why: the system's reason when there is one, else the engine's,
    // in words for the failures a document folder's links and odd files give.
    const int error = zaZip.FailureSystemError();
    const QString reason = error != 0 ? SystemText(error) : EngineFailureText(nativeError, message);
    // A full device fails the archive being written, whichever file was being stored.
    constexpr std::int32_t kDiskFull = 65;
    const bool full = error == ENOSPC || error == EDQUOT || error == EFBIG || nativeError == kDiskFull;
    const QString text = full ? QStringLiteral("Nem sikerült írni a fájlt: %1 (%2)").arg(archiveFinal_, reason)
                              : QStringLiteral("Nem sikerült a fájlt az archívumba tenni: %1 (%2)")
                                    .arg(QString::fromStdString(fileName), reason);
    ShowMessageBox(text, TMsgIcon::Error, mbOK, mbOK);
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
    if (FHashFiles && (fileAttr & 0x10) == 0 && !addingText_) {
        try {
            AddFileHash(QString::fromStdString(originalFileName), name);
        } catch (const std::exception& e) {
            FError = true;
            ShowMessageBox(MessageOfException(e), TMsgIcon::Error, mbOK, mbOK);
        }
    }
}
