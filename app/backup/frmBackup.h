// The backup settings form: the user ticks company-years in the catalogue, chooses where the
// archives go (a folder, or a folder on the cloud service with its user name and password), the
// work folder, the archive kind and its options, and starts the run. It checks the settings in a
// fixed order, hands them to the progress form, hides itself while the run lasts and tells how
// the run ended.
//
// It carries the catalogue view of the filter form (loading, filters, check column, sorting,
// keys, program information) with its own controls in the bottom panel, two tick buttons beside
// the grid and the help button beside the program information. Run it through TModalRunner: it
// hides itself for every run and must come back afterwards with its marks.
#pragma once

#include "catalogue/tmpDBFilter.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <stdexcept>

class QAction;
class TFormBackupProcess;
namespace Ui {
class TFormBackup;
}

// The login check was stopped by the user (Mégsem) or a termination request: no box follows.
class ECloudCheckStopped : public std::runtime_error {
public:
    ECloudCheckStopped() : std::runtime_error("A Sorvellum fiók ellenőrzése megszakadt.") {}
};

class TFormBackup : public TTemplateDBFilter {
    Q_OBJECT
public:
    // Modal results of the form's finish (Esc, the window's close button).
    enum { mrCancel = 2 };

    explicit TFormBackup(QWidget* parent = nullptr);
    ~TFormBackup() override;

    // Creates the form with its catalogue and stored settings; null after a creation error (shown,
    // program ended).
    static TFormBackup* Create(QWidget* parent) { return CreateForm<TFormBackup>(parent); }

    // Creation: the catalogue view, then the work folder, target kind, target, cloud user and
    // archive options from the stored settings.
    void FormCreate() override;
    // Stores the cloud user name and its remember flag (whenever the form closes).
    void FormClose();

    // "Archiválás": the checks, then the run; every failure ends in an error box.
    void btnBackupClick();
    // The checks before a run, in their fixed order; raises with the message of the first failure.
    void ValidateSettings();
    // The cloud checks and the login test (one request, made with the window answering); nothing
    // for the folder kind. A refused check raises with its reason; a stopped one raises
    // ECloudCheckStopped.
    void CheckCloudAccount(bool checkPath);

    // A target kind chosen by the user (an index differing from the current one).
    void cmbBackupTypeChange();
    void UpdateCloudControls();
    // The target field's button: the folder dialog, or the cloud folder browser.
    void dfBackupFolderButtonClick();
    // Shows `path` in the target field and stores it, when it is taken (see ShowBackupFolder).
    void SetBackupFolder(const QString& path);
    void dfTempFolderButtonClick();
    void dfTempFolderAltBtnClick();
    void SetTempFolder(const QString& path);
    void cmbArchiveTypeChange();
    void chkArchivePasswordClick();
    // `fromArchiveType`: the archive kind combo is the sender (the kind changed).
    void UpdateArchiveOptions(bool fromArchiveType);
    void dfCloudPasswordButtonClick();
    void btnHelpClick();
    // Ticks (`check`) or unticks all rows shown, the grid following the walk row by row; the
    // current record number is current again afterwards.
    void mnuCheckRows(bool check);
    void btnSelectALlClick() { mnuCheckRows(true); }
    void btnDeselectAllClick() { mnuCheckRows(false); }

    // Free space of the volume holding `path` available to the user, in units of 2^30 bytes;
    // -1 when it cannot be read.
    static double GetFreeSpaceGB(const QString& path);
    // The system's temporary folder with a trailing "/"; empty when there is none.
    static QString GetSystemTempFolder();
    // "<caption> (<free> GB szabad)", the figure with two decimals in the user's locale.
    static QString FreeSpaceCaption(const QString& caption, double freeGB);
    // The run's length as hours, minutes and seconds, two digits each, joined by the time
    // separator of the user's locale; hours go on counting past 24.
    static QString ElapsedText(qint64 milliseconds);

    // The buttons of the three edit fields.
    QAction* BackupFolderButton() const { return backupFolderButton_; }
    QAction* TempFolderButton() const { return tempFolderButton_; }
    QAction* TempFolderResetButton() const { return tempFolderResetButton_; }
    QAction* CloudPasswordButton() const { return cloudPasswordButton_; }

    // ---- Hooks (each returns the previous one; an empty function restores the default) ----
    // The folder dialog: returns the chosen folder, or an empty string for Cancel.
    using TFolderChooser = std::function<QString(QWidget* parent, const QString& start)>;
    static TFolderChooser SetFolderChooser(TFolderChooser chooser);
    // The clock that times a run.
    static std::function<QDateTime()> SetClock(std::function<QDateTime()> clock);
    // Told about the progress form after it has been handed its settings, before it is shown.
    static std::function<void(TFormBackupProcess&)> SetRunObserver(std::function<void(TFormBackupProcess&)> observer);

protected:
    // Esc and the window's close button: the settings are stored and the form finishes with 2.
    void reject() override;

private:
    struct TRunResult {
        int modalResult = 0;
        qint64 elapsedMs = 0;  // the run's length in milliseconds
        QString finished;      // which company-years were archived, and where
        QStringList unreadCompanyData;  // records made without company data (TFormBackupProcess::UnreadCompanyData)
    };
    // Runs the progress form over the ticked rows and returns its modal result and length.
    TRunResult RunProcess();
    // Writes the kind index and the target field's text.
    void StoreTarget();
    // Shows `path` in the target field with its free space; for the folder kind only an existing
    // folder is taken, else the field is cleared. Stores nothing; true when the path was taken.
    bool ShowBackupFolder(const QString& path);
    void ChooseCloudFolder();
    void ShowError(const QString& message) const;

    std::unique_ptr<Ui::TFormBackup> bui;
    QAction* backupFolderButton_ = nullptr;
    QAction* tempFolderButton_ = nullptr;
    QAction* tempFolderResetButton_ = nullptr;
    QAction* cloudPasswordButton_ = nullptr;
    QString FTempPathCaption;
    QString FBackupPathCaption;
    // The entries the user had chosen last: choosing the same again changes nothing.
    int backupTypeIndex_ = -1;
    int archiveTypeIndex_ = -1;
    bool finishing_ = false;
};
