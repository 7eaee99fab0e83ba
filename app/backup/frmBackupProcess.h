// The progress form of a backup run: for every ticked company-year of the catalogue it builds one
// archive of the chosen kind, uploads it when the target is the cloud service, shows what it is
// doing and ends with a modal result (1 success, 2 failure, 3 aborted).
//
// The run stays on the user-interface thread and processes pending events at fixed points; work
// that would block for long (a gbak run, a database file copy, a digest, an upload, every call of
// the archive engine, every write and sync of a file or folder, the set put in place) runs in
// another process or on helper threads while this thread waits (common/LongWork.h), turning the
// step's spinner and processing events every poll period. Widgets are touched only on this thread:
// the engine's events from a helper thread hand over what the window shows.
//
// How an archive builder works on the run (the builders are methods of this form, each in a file
// of its own):
//   - BeginStep(n) / FinishStep() keep the step list; Stopped() is the stop test, made after every
//     group of engine calls: when it holds the builder returns at once;
//   - the folder the row's set goes to (the target, or the work folder for the cloud) is opened
//     once when the run starts; every temporary, rename and removal there is made relative to it;
//   - OpenArchive(name) opens zaZip on a temporary file in that folder; CloseArchive() closes it
//     and checks it is complete. A dossier's record is written under a temporary name beside it.
//     Once the builder returns neither stopped nor failed, the run puts the whole set in place at
//     once (TArchiveSetCommit); a stopped or failed row puts nothing in place, and its temporaries
//     are removed; a builder that returns neither stopped nor with its archive closed has failed;
//   - the archive (and a dossier's record) stays open as written (WrittenArchive()): its digest
//     and its upload read that descriptor, never the name again, and at the end of the row the
//     name must still lead to that very file, or the row fails;
//   - AddTextEntry(name, text) stores a generated entry (never hashed for the manifest);
//   - WorkFolder() is the private folder (mode 0700) of the company-year in work, for database
//     copies and other work files; it is removed with everything in it when the builder returns;
//   - every failure a builder meets sets FError (or raises, which does the same), so that the row
//     is neither uploaded nor counted as done;
//   - RunWithSpinner(work) runs a long piece of work on a helper thread while the step turns; the
//     work takes a stop token that Abort sets.
#pragma once

#include "HttpClient.h"
#include "HeldFolderSearch.h"
#include "WrittenFile.h"
#include "cloud/CloudSetCommit.h"
#include "common/ArchiveSetCommit.h"
#include "common/FolderTree.h"
#include "cloud/zelWebDAVClient.h"
#include "common/LongWork.h"
#include "manifest/ManifestCodec.h"
#include "ZipArchiver.h"

#include <QDialog>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QSystemTrayIcon;
class QListWidgetItem;
struct TCegInfo;
namespace Ui {
class TFormBackupProcess;
}

// The archive kind of a run.
enum TArchiveType : quint8 { atDossier = 0, atStandalone = 1, atPackage = 2 };


class TFormBackupProcess : public QDialog {
    Q_OBJECT
public:
    // Modal results.
    enum { mrOk = 1, mrCancel = 2, mrAbort = 3 };
    // The steps of the step list (item index = step number).
    enum : quint8 {
        stRegistry = 0,     // "RIVEDEVA.GDB mentése"
        stCompanyDb = 1,    // "Cég adatbázis mentése"
        stDatabases = 2,    // "Adatbázisok tömörítése"
        stAlap = 3,         // "#Alap könyvtár tömörítése"
        stDocuments = 4,    // "Könyvvizsgálat mappa tömörítése"
        stProgram = 5,      // "Program fájlok másolása"
        stUpload = 6,       // "Mentési fájl feltöltése a felhőbe"
    };
    // The search attributes of every engine call of the builders.
    static constexpr std::int32_t kSearchAttr = 0x28BF;

    // Creation (FormCreate) posts the start of the run; it begins once the form is shown modally.
    explicit TFormBackupProcess(QWidget* parent = nullptr);
    ~TFormBackupProcess() override;

    // ---- Run state, in declaration order ----
    bool FAbort = false;
    bool FError = false;
    qint32 FCompanyNo = 0;
    qint32 FSpinner = 0;
    // Settings, written by the backup settings form before the form is shown.
    QString FCloudUrl;       // the cloud user's WebDAV files root; empty for a folder target
    QString FCloudUser;
    QString FCloudPassword;  // kept in memory only; never shown or logged
    QString FTargetFolder;   // local target folder, or the remote folder path for the cloud
    QString FTempFolder;     // the work folder, ending in "/"
    TArchiveType FArchiveType = atDossier;
    quint8 FIncludeAlap = 0;
    quint8 FCompressionLevel = 0;  // za::clNone .. za::clMax
    QString FArchivePassword;
    // Told when the replacement question has been answered Yes: the run's time counts from the
    // answer, not from while the question waited for the user.
    std::function<void()> OnWorkBegins;
    bool FHashFiles = true;
    quint16 FLastPercent = 0;
    quint8 FStep = 0;
    QString FCompanyId;  // CEG_STRID of the company-year in work
    QString FDataYear;   // DB_DATAYEAR of the company-year in work, as text
    std::vector<THashRecord> FHashes;

    // The archive of the company-year in work.
    za::TZipArchiver zaZip;
    // Stored names of the audit-dossier archive in work, whole and in full Unicode, as the store
    // event receives them ("\" separators), in the order stored.
    std::vector<QString> kmFiles;

    void SetTargetFolder(const QString& value);
    // Adds a trailing "/" when missing (an empty value stays empty).
    void SetTempFolder(const QString& value);
    // The dossiers of the run whose records were made without company data, the company database
    // being unreadable: one line each, "company-year (database): reason".
    const QStringList& UnreadCompanyData() const { return unreadCompanyData_; }

    // ---- The run ----
    // The posted start: runs RunBackup, shows an exception that leaves it, then closes the form.
    void WMStartBackup();
    void RunBackup();
    void InitCounters();
    void ShowCompanyInfo();
    QString NextSpinnerChar();
    void btnAbortClick();
    void btnMinimizeClick();
    void rzTrayIconMinimizeApp();
    void rzTrayIconRestoreApp();
    void FormCreate();
    // Closes the form with the run's modal result.
    void FormClose();
    bool Running() const { return running_; }
    // The modal result the run has earned so far: 3 aborted, else 2 failed, else 1.
    int RunResult() const;

    // ---- Archive builders, one per kind ----
    void BuildDossierArchive(const QString& name);
    void BuildStandaloneArchive(const QString& dbFileName, const QString& name);
    void BuildPackageArchive(const QString& name);
    // The manifest record of a stored file (the stand-alone kind): its digest is taken from the
    // bytes the engine reads to archive it (zaZipSourceRead), never from a read of its own.
    void ExpectFileHash(const QString& storedName);
    // The sealed manifest of the stand-alone archive in work: its header and FHashes. Raises when
    // a file listed was not read whole.
    std::string BuildManifest() const;

    // ---- Database copies (gbak or file copy) into WorkFolder() ----
    // A trimmed copy of the registry database, named RIVEDEVA.GDB: true when it stands in the
    // work folder.
    bool CopyRegistryDatabase(int companyId, int databaseId, const QString& dbFileName);
    // A copy of the company-year database named by `dbPath` (DB_PATH as stored).
    bool CopyCompanyDatabase(const QString& dbPath);
    // Runs gbak once (mode 0 backup, 1 restore) and waits for it with the step's spinner.
    // 0 when it ran and succeeded, -1 when it could not be started (its box has been shown), -2
    // when Abort ended it (nothing it wrote is left), otherwise its failure (FCopyError then
    // holds gbak's last line of output).
    int RunGBak(quint8 mode, const QString& database, const QString& backupFile, const QString& userName,
                const QString& password);
    // Why the last copy or gbak run failed, for the caller's box; empty when it did not say.
    QString FCopyError;
    // `text` with FCopyError on a new line when there is one.
    QString WithCopyError(const QString& text) const;
    // `text` with the work folder named as the user finds it instead of through its descriptor.
    QString ShownPath(const QString& text) const;

    // ---- Step bookkeeping, stop test and waiting ----
    void BeginStep(quint8 step, bool processMessages = true);
    void FinishStep();
    bool Stopped() const { return FAbort || FError; }
    // Shows the current step's caption with the next spinner character (at most five times a
    // second) and processes events.
    void SpinStep();
    // Puts the current step's plain caption back.
    void ShowStepCaption();
    void ProcessMessages();
    // How the run waits for long work (common/LongWork.h): the step turns, events are processed
    // every poll period, and Abort (which a termination request presses) stops the work.
    // `where` and `what` name the wait's step.
    TLongWork StepWait(const char* where, const QString& what);
    // Runs `work` on a helper thread that way. An exception of the work is raised here. False
    // when Abort stopped it.
    bool RunWithSpinner(const char* where, const QString& what, const std::function<void(const TStopToken&)>& work);
    // The same for the walks of THeldFolderSearch: false when Abort (or a termination request)
    // stopped the run meanwhile.
    THeldFolderSearch::TLongWork WalkBesideTheWindow();
    // The commits of THeldFolderSearch, as RunEngine runs them.
    THeldFolderSearch::TLongWork CommitBesideTheWindow();
    // Runs a call of zaZip (an open, a group of added files, a close) beside the window: the step
    // turns, the progress bar follows the engine's progress, Abort cancels the engine's operation
    // (which the engine then rolls back). The engine's file failures are shown, and FError set,
    // once the call has returned. An exception of the call is raised here.
    void RunEngine(const char* where, const QString& what, const std::function<void()>& call);
    // Runs disk work that must not be cut (a write and its sync, the set put in place) beside the
    // window to its end, whatever stop comes meanwhile: the caller looks at the stop afterwards.
    // An exception of the work is raised here.
    void RunDiskWork(const char* where, const QString& what, const std::function<void()>& work);

    // ---- Archive and work files ----
    // The private work folder of the company-year in work, ending in "/": a path through the
    // descriptor the run holds on it, so that whatever is put under its name is never used.
    QString WorkFolder() const { return FWorkFolder; }
    // Makes a fresh private work folder (mode 0700) inside FTempFolder; RemoveWorkFolder removes
    // it with everything in it. The run does both around each builder.
    void CreateWorkFolder();
    void RemoveWorkFolder() noexcept;
    // The company-year's document folder (no trailing "/").
    QString DocumentFolder() const;
    // Where the archive `name` finally lies: the work folder for the cloud, else the target.
    QString ArchivePath(const QString& name) const;
    // Opens zaZip in create mode on a fresh temporary file beside ArchivePath(name).
    void OpenArchive(const QString& name);
    // Closes zaZip and holds the archive as written, still under its temporary name; raises when
    // the closed archive is not complete.
    void CloseArchive();
    // Writes the dossier's record under a temporary name beside the archive, held as written.
    void WriteRecord(const QByteArray& pdf);
    // Puts the row's set in place (the archive, a dossier's record, or no record where a
    // stand-alone archive replaces a dossier): nothing once the run has stopped; a set that cannot
    // be put in place fails the row with a box saying what stands under each name.
    void PutSetInPlace();
    // Opens the folder the sets go to (under the link rule), once per run; raises with the box.
    void HoldSetFolder();
    // The company-years whose sets stand in place so far, and where, for the run's last box.
    QString FinishedRowsText() const;
    // The cloud request of the upload step that runs now ("PUT <name>", "MOVE <from> <to>",
    // "DELETE <name>", remote names in the target folder); empty between requests. The window's
    // thread sees every request of a unit here before it is sent.
    QString CurrentCloudRequest() const;
    // The archive committed last, held open as written.
    const TWrittenFile& WrittenArchive() const { return archiveWritten_; }
    // A generated entry (file attribute 0x20, the current time); never hashed.
    void AddTextEntry(const QString& storedName, const QByteArray& text);

    // ---- Events of zaZip ----
    // On the window's thread; while the engine works beside the window (RunEngine) its events come
    // from there and only what the window shows is handed over.
    void zaZipOverallProgress(double progress, za::TZAProcessOperation operation, za::TZAProgressPhase phase,
                              bool& cancel);
    void zaZipProcessFileFailure(const std::string& fileName, za::TZAProcessOperation operation,
                                 std::int32_t nativeError, std::int32_t errorCode, const std::string& message,
                                 za::TZAAction& action);
    void zaZipStoreFile(std::string& fileName, std::int32_t& fileAttr, std::string& comment,
                        const std::string& originalFileName);
    void zaZipSourceRead(const std::string& storedName, std::int64_t size, std::int64_t offset, const std::uint8_t* data,
                         std::int64_t count);

    // What each pending-events point does besides processing events (tests and the benchmark
    // look at the form there). Returns the previous hook; an empty one removes it.
    static std::function<void()> SetProcessMessagesHook(std::function<void()> hook);
    // Told right after a set was put in place, with the archive's final name (tests act there as
    // another user would).
    static std::function<void(const QString& finalPath)> SetCommitHook(std::function<void(const QString&)> hook);
    // Told when a step begins (done false) and when it is finished (done true).
    static std::function<void(int step, bool done)> SetStepObserver(std::function<void(int step, bool done)> observer);

    // The step captions, by step number.
    static QString StepCaption(int step);
    // The file-name part of a DB_PATH value ("/" read as "\").
    static QString DatabaseFileName(const QString& dbPath);
    // The name with its extension (from the last ".") replaced; without one, the extension added.
    static QString ChangeFileExt(const QString& fileName, const QString& extension);

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QListWidgetItem* StepItem(int step) const;
    // The box of an engine's file failure.
    QString FileFailureText(const std::string& fileName, std::int32_t nativeError, const std::string& message) const;
    // The progress event of an engine call beside the window (RunEngine): Abort cancels, the
    // per cent is handed to the window's thread.
    void EngineProgressBeside(double progress, za::TZAProgressPhase phase, bool& cancel);
    // Shows on pbProgress the per cent handed over (hidden when no operation runs).
    void ShowEngineProgress();
    bool OnWindowThread() const;
    // Removals that never raise (a work folder, a temporary, a work copy): beside the window while
    // the run is under way (RunDiskWork), else here; whatever fails is left.
    void TidyBesideTheWindow(const char* where, const QString& what, const std::function<void()>& work) noexcept;
    // The checks made before anything is written: every row's names usable in paths, and no two
    // rows giving the same archive name. Raises with the box's text.
    void CheckRows();
    // Asks once, before anything is written, whether the archives and records of the run that are
    // in the target already (the folder, or the remote folder of a cloud target) may be replaced.
    // False when the user keeps them. A remote name that is a folder, or whose state the server
    // did not tell, fails the run instead (FError, with its box); nothing is asked then.
    bool ConfirmReplacements();
    // Looks up on the server every archive name of the run and the record name beside it, from a
    // helper thread while the form turns; Abort ends it. Gives the names the server reports as
    // files. False when it was aborted, or a name was a folder or could not be looked up (its box
    // shown, FError set).
    bool LookUpRemoteNames(QSet<QString>& files);
    // The archive's name for a company-year database file (and, for the package kind, its
    // DB_VERSION); the duplicate check and the run both take it from here.
    QString ArchiveName(const QString& dbFileName, const QString& version) const;
    void BuildCurrentRow(const QString& dbFileName, const QString& name);
    // The company's data for a dossier's record. When the company database cannot be read the
    // fields stay empty, the dossier is made all the same, and the company-year with the reason
    // joins UnreadCompanyData.
    void ReadDossierCompany(TCegInfo& company);
    // After Abort or a termination request: removes what the row in work put into the work
    // folder (its archive and record waiting for the upload), so that nothing of it is left.
    void RemoveAbortedRowFiles() noexcept;
    // Puts the row's archive (and a dossier's record) into the remote folder: each is sent under
    // a hidden name beside its final one and checked there, then the set is put in place as one
    // unit (TCloudSetCommit) with its journal; a stand-alone archive's unit takes the record of the
    // dossier it replaces aside with the old archive.
    // True when the new set stands in the cloud.
    bool Upload(const QString& name);
    // How a cloud request meets Abort: at once, or (a request that puts the remote folder in
    // order: the moves into place, removing what must not stay) until kTidyAfterAbortMs after it.
    enum class TAbortRule { AtOnce, Tidy };
    static constexpr int kTidyAfterAbortMs = 400;
    // One cloud request on a helper thread while the upload step turns and events are processed
    // five times a second; the caption shows the bytes sent, the per cent and the speed of an
    // upload, and since when nothing has moved when the server stopped answering. `work` gets the
    // test that ends its request and the progress to feed; it returns false when that ended it.
    // False when it failed (`reason` says why) or was ended by Abort.
    // `what`: the method and the remote names, for CurrentCloudRequest().
    bool CloudRequest(const QString& what,
                      const std::function<bool(const TNextcloudClient::TCancelled&, const TNextcloudClient::TProgress&)>& work,
                      TAbortRule rule, QString& reason, qint64 uploadSize = -1);
    // The connection of the upload's requests: CloudRequest can end them at once.
    TCloudConnection UploadConnection();
    // Runs the work of a cloud unit (TCloudSetCommit: its requests and its journal's writes) on
    // a helper thread to its end while the upload step turns; `work` gets the runner of the unit's
    // requests, each a request that puts the folder in order (Abort ends it kTidyAfterAbortMs
    // after it was pressed). `what` names the unit's wait.
    void RunCloudUnit(const QString& what, const std::function<void(const TCloudSetCommit::TRunner&)>& work);
    // Before the first row of a cloud run: finishes or rolls back what earlier runs of the program
    // left unfinished in the target folder (their journals), and says so in a box. False when the
    // run must not go on (aborted, or something left could not be put in order: FError, its box).
    bool FinishEarlierUploads();
    // Checks at the end of a row that the archive's (and the record's) name still leads to the
    // file written; else fails the row with a box.
    void CheckWrittenFilesInPlace();
    // Removes a file the row wrote into the work folder, only when its name still leads to it.
    void RemoveWrittenFile(TWrittenFile& file) noexcept;
    // Closes an archive (and a record) not put in place and removes their temporary files.
    void DiscardArchive() noexcept;
    // Gives up the lock on the archive's temporary file (renamed or removed by then).
    void ReleaseArchiveTemp() noexcept;
    // Removes what runs that ended without cleaning up left in the work and the target folder.
    void RemoveAbandonedRunFiles();
    // Holds the folder the work folders are made in (FTempFolder) under the link rule, once.
    void HoldTempFolder();
    // The held FTempFolder as a path through its descriptor (for comparing identities by name).
    QString HeldTempFolder() const;
    void SetIdlePriority(bool idle);

    std::unique_ptr<Ui::TFormBackupProcess> ui;
    QSystemTrayIcon* rzTrayIcon = nullptr;
    bool running_ = false;
    bool idle_ = false;
    int lowPolicy_ = 0;  // the scheduling policy of a minimised run
    bool addingText_ = false;
    // The records of FHashes by stored name, and the digest of the file the engine reads.
    QHash<QString, std::size_t> hashIndex_;
    TManifestDigest digest_;
    QString FWorkFolder;
    QString archiveTemp_;   // the open archive's temporary name in the set folder; empty when none
    mutable std::mutex cloudLock_;  // guards the three below: a unit's requests come from a helper thread
    QString currentCloudRequest_;
    quint64 cloudRequestSerial_ = 0;  // requests begun in a unit
    quint64 cloudRequestSeen_ = 0;    // of those, the last the window's thread has shown
    std::condition_variable cloudRequestSeenChanged_;
    THttpInterrupt cloudInterrupt_;
    int archiveFd_ = -1;    // the open archive's file, as made; the engine writes through it, and it holds
                            // the run's lock on it until it is renamed or removed
    TWrittenFile archiveWritten_;  // the committed archive of the row, as written
    TWrittenFile recordWritten_;   // the dossier's record of the row, as written
    std::chrono::steady_clock::time_point abortAt_;  // when Abort was pressed
    std::atomic<bool> abortPressed_{false};          // FAbort as the engine's thread sees it
    std::atomic<int> engineProgress_{-1};  // the per cent of the engine's operation beside the window; -1 none
    int shownProgress_ = -1;               // what pbProgress shows of it
    // A new whole per cent of the engine beside the window waits until the window has shown it
    // and handled events, as when the engine ran on the window's thread.
    std::atomic<bool> engineBeside_{false};  // RunEngine waits for the engine
    TLongWorkWake engineWake_;
    std::mutex engineLock_;
    std::condition_variable engineShown_;
    quint64 engineSerial_ = 0;  // per cents handed over
    quint64 engineSeen_ = 0;    // of those, the last shown
    QStringList engineFailures_;           // the boxes of file failures met beside the window
    std::chrono::steady_clock::time_point spunAt_;   // when the spinner turned last
    int workFolderFd_ = -1;   // the work folder's descriptor, holding the run's lock on it
    QString workFolderName_;  // the work folder's name as it was made
    QString archiveFinal_;  // its final name
    bool archiveCommitted_ = false;  // the row's archive has its final name
    bool archiveClosed_ = false;     // the row's archive is complete under its temporary name
    QString recordTemp_;             // the record's temporary name in the set folder; empty when none
    TFd setFolder_;                  // the folder the sets go to, held since the run started
    TFd tempFolder_;                 // the folder the work folders are made in, held likewise
    std::unique_ptr<TFolderSetPlace> setPlace_;
    QStringList finishedRows_;       // "CEG (year): where" of every set in place
    QSet<QString> replacedRecords_;  // records in the target that the run replaces or removes
    QStringList rowWorkFiles_;       // files the row in work made in the work folder, until uploaded
    QStringList unreadCompanyData_;  // "company-year (database): reason" of the records made without company data
};
