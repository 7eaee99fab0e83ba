/*
 * Drives the backup settings form on top of the inherited catalogue view. The constructor moves
 * this form's own designer controls into place, adds buttons inside the edit fields and routes
 * most handlers through Guarded. FormCreate loads the stored work folder, target kind, target and
 * cloud user, and the field handlers write changes back to the settings as they happen. The backup
 * button runs ValidateSettings, then RunProcess, which hides the form, narrows the catalogue to
 * the ticked rows, fills and times a TFormBackupProcess, and a switch over its modal result picks
 * the closing message. Three file-scope hooks (folder chooser, clock, run observer) replace the
 * defaults while they are set.
 */
#include "frmBackup.h"
#include "common/ZelFunctions.h"

#include "MemTable.h"
#include "common/FieldButtons.h"
#include "common/ModalRunner.h"
#include "catalogue/SelectedRowsScope.h"
#include "catalogue/ZelDBGridV2.h"
#include "data/dmData.h"
#include "frmBackupProcess.h"
#include "common/LongWork.h"
#include "cloud/frmWebDavBrowser.h"
#include "cloud/zelWebDAVClient.h"

#include "ui_frmBackup.h"
#include "ui_tmpDBFilter.h"

#include <QAction>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QIdentityProxyModel>
#include <QLineEdit>
#include <QLocale>
#include <QStyle>
#include <QUrl>

#include <stdexcept>
#include <sys/statvfs.h>

namespace {

// Catalogue column holding each row's tick; mnuCheckRows writes 1 or 0 into it.
const QString kSelected = QStringLiteral("DB_SELECTED");

// Each hook is a function-local static, built on first use, so no static initialisation order
// across files matters; an empty function means the default is used.
TFormBackup::TFolderChooser& FolderChooser() {
    static TFormBackup::TFolderChooser chooser;
    return chooser;
}

std::function<QDateTime()>& Clock() {
    static std::function<QDateTime()> clock;
    return clock;
}

std::function<void(TFormBackupProcess&)>& RunObserver() {
    static std::function<void(TFormBackupProcess&)> observer;
    return observer;
}

// RunProcess takes both the start and the end of a run from here, so a clock hook controls the
// whole elapsed figure.
QDateTime Now() { return Clock() ? Clock()() : QDateTime::currentDateTime(); }

// Every check failure leaves as std::runtime_error; btnBackupClick and dfBackupFolderButtonClick
// catch it and hand it to MessageOfException for the error box.
[[noreturn]] void Raise(const QString& message) { throw std::runtime_error(message.toStdString()); }

// The text without the blanks and control characters around it.
QString Trimmed(const QString& text) {
    // Any character at or below U+0020 counts as blank. For example, "\t ab \n" gives begin 2 and
    // end 4, so mid(2, 2) is "ab". An all-blank text drives begin up to end and yields an empty
    // string.
    qsizetype begin = 0, end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20) ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20) --end;
    return text.mid(begin, end - begin);
}

// The folder dialog's list writes sizes and dates as the program's locale does: Qt's file model
// writes them in the environment's locale.
class TLocaleFileColumns : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    // Only the display text of column 1 (size, files only) and column 3 (modification time) is
    // replaced; folders keep the model's own size text, and every other column and role passes
    // through unchanged. The index is mapped to the source because size and lastModified take the
    // file model's own indexes.
    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (files && role == Qt::DisplayRole && index.isValid()) {
            const QModelIndex source = mapToSource(index);
            if (index.column() == 1 && !files->isDir(source)) return QLocale().formattedDataSize(files->size(source));
            if (index.column() == 3) return QLocale().toString(files->lastModified(source), QLocale::ShortFormat);
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// The folder dialog: folders only, hidden ones shown, with buttons to create folders and a
// context menu that deletes them. It opens at `start` with that folder selected, so that
// confirming at once keeps it.
QString ChooseFolderInDialog(QWidget* parent, const QString& start) {
    // The dialog must be Qt's own widget dialog rather than the native one: the proxy model and
    // the lookup of its internal name field below only apply to that dialog.
    QFileDialog dialog(parent, AppTitle(), start);
    dialog.setObjectName(QStringLiteral("dlgFolder"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setProxyModel(new TLocaleFileColumns(&dialog));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // AllDirs lists folders whatever the name filter is, Hidden adds hidden ones, NoDotAndDotDot
    // drops "." and "..", and Drives adds drive roots where the platform has them.
    dialog.setFilter(QDir::AllDirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::Drives);
    const QFileInfo folder(QDir::cleanPath(start));
    // Roots and paths that are not folders are not preselected; the dialog then just opens at
    // `start` with an empty name field.
    if (!start.isEmpty() && folder.isDir() && !folder.isRoot()) {
        dialog.selectFile(folder.filePath());
        // Once the dialog shows another folder, the starting folder's name no longer stands for
        // the choice: a folder gone into is chosen with the name field empty.
        auto* files = dialog.findChild<QFileSystemModel*>();
        // Both children are looked up inside Qt's dialog, the field by its object name; if either
        // is missing, the clearing below is simply not installed.
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (files && name)
            QObject::connect(files, &QFileSystemModel::rootPathChanged, name,
                             [name, parent = folder.absolutePath(), base = folder.fileName()](const QString& root) {
                                 // For example, with start /home/u/backup, parent is /home/u and
                                 // base is backup. Going into /home/u/backup makes root differ
                                 // from /home/u, so the field, still reading backup, is emptied. A
                                 // name the user typed differs from base and is kept.
                                 if (QDir::cleanPath(root) != parent && name->text() == base) name->clear();
                             });
    }
    // Cancel, or an accepted dialog with nothing selected, yields an empty string, which every
    // caller here treats as no choice.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return QString();
    return dialog.selectedFiles().constFirst();
}

QString ChooseFolder(QWidget* parent, const QString& start) {
    return FolderChooser() ? FolderChooser()(parent, start) : ChooseFolderInDialog(parent, start);
}

// The separator between hours and minutes in the user's locale.
QString TimeSeparator() {
    // Skips to the first h or H, then past that run, then up to the next lowercase m (uppercase M
    // is the month). What lies between is the separator. For "HH:mm", at becomes 2 and end 3,
    // giving ":"; "h.mm" gives ".". With no m after the hours, or nothing between them, ":" is
    // used.
    const QString format = QLocale().timeFormat(QLocale::ShortFormat);
    qsizetype at = 0;
    while (at < format.size() && format.at(at).toLower() != QLatin1Char('h')) ++at;
    while (at < format.size() && format.at(at).toLower() == QLatin1Char('h')) ++at;
    qsizetype end = at;
    while (end < format.size() && format.at(end) != QLatin1Char('m')) ++end;
    const QString separator = format.mid(at, end - at);
    return separator.isEmpty() || end >= format.size() ? QStringLiteral(":") : separator;
}

}  // namespace

// Swaps in the new hook and returns the old one, so the caller can restore it by setting it again;
// the other two setters work the same way.
TFormBackup::TFolderChooser TFormBackup::SetFolderChooser(TFolderChooser chooser) {
    return std::exchange(FolderChooser(), std::move(chooser));
}

std::function<QDateTime()> TFormBackup::SetClock(std::function<QDateTime()> clock) {
    return std::exchange(Clock(), std::move(clock));
}

std::function<void(TFormBackupProcess&)> TFormBackup::SetRunObserver(std::function<void(TFormBackupProcess&)> observer) {
    return std::exchange(RunObserver(), std::move(observer));
}

// bui holds this form's own designer controls. They are built into a fresh panel that joins the
// inherited bottom layout, and single widgets are then moved out of it to other places.
TFormBackup::TFormBackup(QWidget* parent) : TTemplateDBFilter(parent), bui(std::make_unique<Ui::TFormBackup>()) {
    auto* panel = new QWidget(ui->pnlBottom);
    bui->setupUi(panel);
    ui->layBottom->addWidget(panel);
    // A close and a maximise button, no minimise button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);

    // The filter form's check-mark button is not on this form; two picture buttons beside the
    // grid take its place, and the help button stands at the right of the program information.
    delete ui->btnFilterCheck;
    // Reset after the delete so that a later use of ui->btnFilterCheck meets a null pointer
    // instead of a freed widget.
    ui->btnFilterCheck = nullptr;
    ui->layTop->insertWidget(1, bui->btnHelp, 0, Qt::AlignTop);
    auto* gridPanel = new QWidget(this);
    gridPanel->setObjectName(QStringLiteral("pnlGrid"));
    auto* gridLayout = new QHBoxLayout(gridPanel);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    // replaceWidget returns the layout item that held the grid, and only that item is deleted. The
    // grid is then added to the new panel with stretch 1, so it takes all the width the
    // tick-button column leaves.
    delete ui->layMain->replaceWidget(ui->dbgGrid, gridPanel);
    gridLayout->addWidget(ui->dbgGrid, 1);
    auto* tickButtons = new QVBoxLayout;
    tickButtons->addWidget(bui->btnSelectALl);
    tickButtons->addWidget(bui->btnDeselectAll);
    tickButtons->addStretch(1);
    gridLayout->addLayout(tickButtons);
    // The help and tick buttons have been reparented by the layouts above, so deleting this
    // container no longer takes them with it; any child still inside goes with it.
    delete bui->pnlPlaced;
    bui->pnlPlaced = nullptr;

    // The option controls keep their places while the archive kind hides some of them, so that
    // nothing moves under the mouse between two clicks.
    for (QWidget* w : {static_cast<QWidget*>(bui->lblCompressionLevel), static_cast<QWidget*>(bui->cmbCompressionLevel),
                       static_cast<QWidget*>(bui->lblFolderAlap), static_cast<QWidget*>(bui->cmbFolderAlap),
                       static_cast<QWidget*>(bui->chkArchivePassword), static_cast<QWidget*>(bui->dfArchivePassword)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }

    QStyle* s = style();
    bui->btnBackup->setIcon(s->standardIcon(QStyle::SP_DialogSaveButton));
    bui->btnHelp->setIcon(s->standardIcon(QStyle::SP_DialogHelpButton));
    bui->btnSelectALl->setIcon(s->standardIcon(QStyle::SP_DialogYesButton));
    bui->btnDeselectAll->setIcon(s->standardIcon(QStyle::SP_DialogNoButton));
    // addAction returns the QAction drawn inside the line edit; the pointers are kept for the
    // handlers and the public accessors. The work-folder field carries two actions: the chooser
    // and the reset to the system folder.
    backupFolderButton_ = bui->dfBackupFolder->addAction(s->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
    tempFolderButton_ = bui->dfTempFolder->addAction(s->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
    tempFolderResetButton_ =
        bui->dfTempFolder->addAction(s->standardIcon(QStyle::SP_BrowserReload), QLineEdit::TrailingPosition);
    cloudPasswordButton_ =
        bui->dfCloudPassword->addAction(s->standardIcon(QStyle::SP_FileDialogContentsView), QLineEdit::TrailingPosition);
    // Object names let the actions be found with findChild.
    backupFolderButton_->setObjectName(QStringLiteral("actBackupFolderButton"));
    tempFolderButton_->setObjectName(QStringLiteral("actTempFolderButton"));
    tempFolderResetButton_->setObjectName(QStringLiteral("actTempFolderAltButton"));
    cloudPasswordButton_->setObjectName(QStringLiteral("actCloudPasswordButton"));
    backupFolderButton_->setToolTip(QStringLiteral("A mentés helyének kiválasztása"));
    tempFolderButton_->setToolTip(QStringLiteral("Az ideiglenes könyvtár kiválasztása"));
    cloudPasswordButton_->setToolTip(QStringLiteral("A jelszó megmutatása vagy elrejtése"));
    tempFolderResetButton_->setToolTip(
        QStringLiteral("Ideiglenes könyvtárnak a rendszer átmeneti könyvtárát állítja be (%1)").arg(GetSystemTempFolder()));
    // The keys are F4 for both folder choosers, Shift+F4 for the reset and Alt+F8 for the password
    // toggle, so the two actions on the work-folder field do not share a key.
    MakeFieldButtonReachable(bui->dfBackupFolder, backupFolderButton_, QStringLiteral("A mentés helyének kiválasztása"),
                             QKeySequence(Qt::Key_F4));
    MakeFieldButtonReachable(bui->dfTempFolder, tempFolderButton_, QStringLiteral("Az ideiglenes könyvtár kiválasztása"),
                             QKeySequence(Qt::Key_F4));
    MakeFieldButtonReachable(bui->dfTempFolder, tempFolderResetButton_,
                             QStringLiteral("A rendszer átmeneti könyvtárának beállítása"), QKeySequence(Qt::SHIFT | Qt::Key_F4));
    MakeFieldButtonReachable(bui->dfCloudPassword, cloudPasswordButton_, QStringLiteral("A jelszó megmutatása vagy elrejtése"),
                             QKeySequence(Qt::ALT | Qt::Key_F8));

    // The user's choices only: an index set by the program runs no handler, and choosing the
    // entry already chosen changes nothing.
    connect(bui->cmbBackupType, &QComboBox::activated, this, [this](int index) {
        // activated fires only on a user choice, not on setCurrentIndex. Picking index 1 twice in
        // a row therefore runs the handler once.
        if (index == backupTypeIndex_) return;
        backupTypeIndex_ = index;
        Guarded([&] { cmbBackupTypeChange(); });
    });
    connect(bui->cmbArchiveType, &QComboBox::activated, this, [this](int index) {
        if (index == archiveTypeIndex_) return;
        archiveTypeIndex_ = index;
        Guarded([&] { cmbArchiveTypeChange(); });
    });
    // Also when the program unticks it (a kind change).
    connect(bui->chkArchivePassword, &QCheckBox::toggled, this, [this] { Guarded([&] { chkArchivePasswordClick(); }); });
    connect(bui->btnBackup, &QToolButton::clicked, this, [this] { Guarded([&] { btnBackupClick(); }); });
    connect(bui->btnHelp, &QToolButton::clicked, this, [this] { Guarded([&] { btnHelpClick(); }); });
    connect(bui->btnSelectALl, &QToolButton::clicked, this, [this] { Guarded([&] { btnSelectALlClick(); }); });
    connect(bui->btnDeselectAll, &QToolButton::clicked, this, [this] { Guarded([&] { btnDeselectAllClick(); }); });
    connect(backupFolderButton_, &QAction::triggered, this, [this] { Guarded([&] { dfBackupFolderButtonClick(); }); });
    connect(tempFolderButton_, &QAction::triggered, this, [this] { Guarded([&] { dfTempFolderButtonClick(); }); });
    connect(tempFolderResetButton_, &QAction::triggered, this, [this] { Guarded([&] { dfTempFolderAltBtnClick(); }); });
    // The password toggle alone runs without Guarded; it only switches the echo mode.
    connect(cloudPasswordButton_, &QAction::triggered, this, [this] { dfCloudPasswordButtonClick(); });
    // Both menu items walk the rows shown as this form does it.
    disconnect(ui->mnuCheckAll, &QAction::triggered, this, nullptr);
    disconnect(ui->mnuUncheckAll, &QAction::triggered, this, nullptr);
    connect(ui->mnuCheckAll, &QAction::triggered, this, [this] { Guarded([&] { mnuCheckRows(true); }); });
    connect(ui->mnuUncheckAll, &QAction::triggered, this, [this] { Guarded([&] { mnuCheckRows(false); }); });
    InstallKeyPreview();
}

TFormBackup::~TFormBackup() = default;

// The order matters. The base creation fills the catalogue first. The kind combo must be filled
// and set before SetBackupFolder, because ShowBackupFolder takes any path for a non-folder kind
// but only an existing folder for kind 0.
void TFormBackup::FormCreate() {
    // Caption, host settings, catalogue (unfiltered, every mark 0), combos, default order and
    // the program information.
    TTemplateDBFilter::FormCreate();
    SetTempFolder(Data->ReadSettingStr(QStringLiteral("TempFolder"), QString()));
    QComboBox* kind = bui->cmbBackupType;
    kind->clear();
    kind->addItem(style()->standardIcon(QStyle::SP_DirIcon), QStringLiteral("Könyvtár"));
    kind->addItem(style()->standardIcon(QStyle::SP_DriveNetIcon), QStringLiteral("Sorvellum szolgáltatás"));
    // An index outside the two entries selects none.
    kind->setCurrentIndex(Data->ReadSettingInt(QStringLiteral("BackupFolderType"), 0));
    // Seeding the remembered index keeps a first user pick of the same entry from running
    // cmbBackupTypeChange, which would clear the target loaded just below.
    backupTypeIndex_ = kind->currentIndex();
    UpdateCloudControls();
    // The setting is written back only when the path is taken; a folder that no longer exists
    // leaves the field empty but its stored value untouched.
    SetBackupFolder(Data->ReadSettingStr(QStringLiteral("BackupFolder"), QString()));
    bui->chkRememberUsername->setChecked(Data->ReadSettingInt(QStringLiteral("RememberCloudUser"), 0) != 0);
    bui->dfCloudUsername->setText(Data->ReadSettingStr(QStringLiteral("CloudUser"), QString()));
    // The archive options are not read from the settings: each opening starts with compression
    // entry 2, the first folder entry and the first archive kind.
    bui->cmbCompressionLevel->setCurrentIndex(2);
    bui->cmbFolderAlap->setCurrentIndex(0);
    bui->cmbArchiveType->setCurrentIndex(0);
    archiveTypeIndex_ = 0;
    // false: nothing is unticked or reset; only visibility follows archive kind 0.
    UpdateArchiveOptions(false);
}

void TFormBackup::FormClose() {
    // Without Data there is nowhere to store, so nothing is written.
    if (!Data) return;
    const bool remember = bui->chkRememberUsername->isChecked();
    // With remember off, an empty name is written, so a name the user did not want kept does not
    // stay in the settings.
    Data->WriteSettingStr(QStringLiteral("CloudUser"), remember ? bui->dfCloudUsername->text() : QString());
    Data->WriteSettingInt(QStringLiteral("RememberCloudUser"), remember ? 1 : 0);
}

void TFormBackup::reject() {
    // finishing_ blocks re-entry: a reject arriving while this one is still storing or finishing
    // returns at once. done(mrCancel) ends the modal run with 2.
    if (finishing_) return;
    finishing_ = true;
    Guarded([&] { FormClose(); });
    done(mrCancel);
    finishing_ = false;
}

void TFormBackup::ShowError(const QString& message) const { ShowMessageBox(message, TMsgIcon::Error, mbOK, mbOK); }

// ---- Target kind and cloud account --------------------------------------------------------------

void TFormBackup::UpdateCloudControls() {
    // Index 1 is the cloud service. Any other index, including -1 with nothing chosen, disables
    // the four account controls.
    const bool cloud = bui->cmbBackupType->currentIndex() == 1;
    for (QWidget* w : {static_cast<QWidget*>(bui->chkRememberUsername), static_cast<QWidget*>(bui->dfCloudUsername),
                       static_cast<QWidget*>(bui->lblCloudPassword), static_cast<QWidget*>(bui->dfCloudPassword)})
        w->setEnabled(cloud);
}

// Runs only on a real change by the user. The target belongs to one kind, so it is cleared and the
// plain group title restored; StoreTarget then writes the new kind with an empty target.
void TFormBackup::cmbBackupTypeChange() {
    UpdateCloudControls();
    if (bui->dfCloudUsername->isEnabled()) bui->dfCloudUsername->setFocus();
    bui->dfBackupFolder->clear();
    bui->grpBackupPath->setTitle(FBackupPathCaption);
    StoreTarget();
}

void TFormBackup::dfCloudPasswordButtonClick() {
    QLineEdit* field = bui->dfCloudPassword;
    field->setEchoMode(field->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
}

void TFormBackup::CheckCloudAccount(bool checkPath) {
    // Index 0 is the folder kind; every other index, -1 included, goes through the cloud checks.
    if (bui->cmbBackupType->currentIndex() == 0) return;
    const QString user = bui->dfCloudUsername->text();
    const QString password = bui->dfCloudPassword->text();
    // The order of the checks decides which message appears: user name, then password, then (with
    // checkPath) the target, and only then the network request. Blank-only input fails like empty
    // input because of Trimmed.
    if (Trimmed(user).isEmpty())
        Raise(QStringLiteral("Sorvellum szolgáltatás használatához a felhasználónevet meg kell adni!"));
    if (Trimmed(password).isEmpty())
        Raise(QStringLiteral("Sorvellum szolgáltatás használatához a jelszót meg kell adni!"));
    if (checkPath && Trimmed(bui->dfBackupFolder->text()).isEmpty())
        Raise(QStringLiteral("Sorvellum szolgáltatás használatához a mentési útvonalat ki kell választani!"));
    // The name goes to the server as typed, as one encoded segment of the path.
    TNextcloudClient client(CloudUrl(user), user, password);
    TLoginResult login;
    // The window answers meanwhile; Mégsem or a termination request stops the check.
    if (!RunLongWork({"settings.check-account", user, this, QStringLiteral("A Sorvellum fiók ellenőrzése...")},
                     [&](const TStopToken& stop) { login = client.CheckAccount(stop.Test()); }) ||
        login.Failure == TLoginFailure::Cancelled)
        throw ECloudCheckStopped();
    // Any other failure raises with the reason the client gives.
    if (login.Failure != TLoginFailure::None) Raise(login.Reason);
}

// ---- Target and work folder -------------------------------------------------------------------

void TFormBackup::StoreTarget() {
    // Kind and target are written together, so the stored target matches the stored kind after a
    // kind change or a browse.
    Data->WriteSettingInt(QStringLiteral("BackupFolderType"), bui->cmbBackupType->currentIndex());
    Data->WriteSettingStr(QStringLiteral("BackupFolder"), bui->dfBackupFolder->text());
}

void TFormBackup::ChooseCloudFolder() {
    // The account is checked first without the path, so a refused login fails before the browser
    // opens; the exception passes on to dfBackupFolderButtonClick.
    CheckCloudAccount(false);
    const QString user = bui->dfCloudUsername->text();
    // Created with a null parent and placed on this form's screen by PlaceOnScreenOf.
    TFormWebDavBrowser browser(nullptr);
    browser.SetServer(CloudServer());
    browser.SetRootPath(CloudRootPath(user));
    browser.SetUserName(user);
    browser.SetPassword(bui->dfCloudPassword->text());
    browser.SetSelectedPath(bui->dfBackupFolder->text());
    PlaceOnScreenOf(&browser, this);
    // On OK the chosen path replaces the target. On any other close, the target is cleared only
    // when the browser reports it deleted; otherwise it stays.
    if (browser.Execute() == TFormWebDavBrowser::mrOk)
        bui->dfBackupFolder->setText(browser.SelectedPath());
    else if (browser.WasDeleted(bui->dfBackupFolder->text()))
        bui->dfBackupFolder->clear();  // the target was deleted in the browser: it is no target any more
}

void TFormBackup::dfBackupFolderButtonClick() {
    // The folder kind opens the local folder dialog. Any other kind opens the cloud browser, whose
    // errors are shown here rather than passed on, so StoreTarget still runs afterwards.
    if (bui->cmbBackupType->currentIndex() == 0) {
        // At the current target; without one, at the program folder.
        const QString current = bui->dfBackupFolder->text();
        // For example, a target that no longer exists makes the dialog start at the program folder
        // shown in dfOBFolder.
        const QString folder = ChooseFolder(this, QFileInfo(current).isDir() ? current : ui->dfOBFolder->text());
        if (!folder.isEmpty()) ShowBackupFolder(folder);  // stored below with the kind
    } else {
        try {
            ChooseCloudFolder();
        } catch (const ECloudCheckStopped&) {
        } catch (const std::exception& e) {
            ShowError(MessageOfException(e));
        } catch (...) {
            ShowError(QStringLiteral("Ismeretlen hiba"));
        }
    }
    StoreTarget();
}

void TFormBackup::SetBackupFolder(const QString& path) {
    // The field's text is stored, not `path`, so the setting holds exactly what the line edit
    // shows.
    if (ShowBackupFolder(path)) Data->WriteSettingStr(QStringLiteral("BackupFolder"), bui->dfBackupFolder->text());
}

bool TFormBackup::ShowBackupFolder(const QString& path) {
    // The group's designer title is captured once and kept as the base of every free-space title;
    // building on the current title would add the figure again on each call.
    if (FBackupPathCaption.isEmpty()) FBackupPathCaption = bui->grpBackupPath->title();
    const int kind = bui->cmbBackupType->currentIndex();
    // For kind 0 only an existing folder is taken; any other kind takes any path, even an empty
    // one.
    if (kind != 0 || (!path.isEmpty() && QFileInfo(path).isDir())) {
        bui->dfBackupFolder->setText(path);
        const QString text = bui->dfBackupFolder->text();
        // Free space is shown only for a non-empty local folder; for a cloud target the title
        // stays as it is.
        if (kind == 0 && !text.isEmpty())
            bui->grpBackupPath->setTitle(FreeSpaceCaption(FBackupPathCaption, GetFreeSpaceGB(text)));
        return true;
    }
    // The stored target stays: the folder may come back (a drive plugged in again).
    bui->grpBackupPath->setTitle(FBackupPathCaption);
    bui->dfBackupFolder->clear();
    return false;
}

void TFormBackup::dfTempFolderButtonClick() {
    const QString folder = ChooseFolder(this, bui->dfTempFolder->text());
    if (!folder.isEmpty()) SetTempFolder(folder);
}

void TFormBackup::dfTempFolderAltBtnClick() { SetTempFolder(QString()); }

void TFormBackup::SetTempFolder(const QString& path) {
    // An empty or missing path falls back to the system temporary folder. The result is stored at
    // once and the group title gets its free space, captured the same way as the target's.
    const QString folder = path.isEmpty() || !QFileInfo(path).isDir() ? GetSystemTempFolder() : path;
    bui->dfTempFolder->setText(folder);
    Data->WriteSettingStr(QStringLiteral("TempFolder"), bui->dfTempFolder->text());
    if (FTempPathCaption.isEmpty()) FTempPathCaption = bui->grpTempPath->title();
    bui->grpTempPath->setTitle(FreeSpaceCaption(FTempPathCaption, GetFreeSpaceGB(folder)));
}

QString TFormBackup::GetSystemTempFolder() {
    const QString folder = QDir::tempPath();
    // An empty tempPath gives an empty result, which SetTempFolder then shows and stores.
    if (folder.isEmpty()) return QString();
    return WithTrailingSlash(folder);
}

double TFormBackup::GetFreeSpaceGB(const QString& path) {
    struct statvfs st {};
    // f_bavail counts the blocks free to unprivileged users, each f_frsize bytes; dividing by 2^30
    // gives the figure. For example, 2621440 blocks of 4096 bytes give 10.0. An empty path or a
    // failed statvfs gives -1, which FreeSpaceCaption prints as -1 with two decimals.
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0) return -1;
    return double(st.f_bavail) * double(st.f_frsize) / 1073741824.0;
}

QString TFormBackup::FreeSpaceCaption(const QString& caption, double freeGB) {
    QLocale locale;
    // Group separators are dropped, so 1234.5 reads as 1234.50 and not as 1,234.50 in an English
    // locale.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return QStringLiteral("%1 (%2 GB szabad)").arg(caption, locale.toString(freeGB, 'f', 2));
}

// ---- Archive options ------------------------------------------------------------------------

void TFormBackup::cmbArchiveTypeChange() { UpdateArchiveOptions(true); }

// On a kind change the password box is unticked and the folder option reset before visibility is
// worked out.
void TFormBackup::UpdateArchiveOptions(bool fromArchiveType) {
    if (fromArchiveType) {
        // Unticking a ticked box runs its handler at once; an unticked box runs nothing.
        bui->chkArchivePassword->setChecked(false);
        bui->cmbFolderAlap->setCurrentIndex(0);
    }
    const int kind = bui->cmbArchiveType->currentIndex();
    // Kinds outside atDossier..atPackage, such as -1 with nothing chosen, leave every control as
    // it is.
    if (kind < atDossier || kind > atPackage) return;
    const bool compression = kind != atPackage;
    const bool standalone = kind == atStandalone;
    bui->lblCompressionLevel->setVisible(compression);
    bui->cmbCompressionLevel->setVisible(compression);
    bui->lblFolderAlap->setVisible(standalone);
    bui->cmbFolderAlap->setVisible(standalone);
    bui->chkArchivePassword->setVisible(standalone);
    bui->dfArchivePassword->setVisible(standalone);
    // The password field's enabled state follows the tick even while hidden; ValidateSettings
    // demands a password only when the field is enabled and the box is ticked.
    bui->dfArchivePassword->setEnabled(bui->chkArchivePassword->isChecked());
}

void TFormBackup::chkArchivePasswordClick() {
    UpdateArchiveOptions(false);
    // A disabled field is emptied, so an old password does not stay in it.
    if (!bui->dfArchivePassword->isEnabled()) bui->dfArchivePassword->clear();
}

// ---- Help and ticking ---------------------------------------------------------------------

void TFormBackup::btnHelpClick() {
    // The address comes from the settings file: only a web page is handed to the desktop.
    const QUrl url(Trimmed(HelpUrl()), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return;
    // Without a web browser to hand it to, the user gets the address to open it elsewhere.
    if (!QDesktopServices::openUrl(url))
        ShowMessageBox(QStringLiteral("A súgó oldalát nem sikerült megnyitni, mert nem található webböngésző.\r\n"
                                      "A súgó címe:\r\n%1")
                           .arg(url.toString()),
                       TMsgIcon::Warning, mbOK, mbOK);
}

void TFormBackup::mnuCheckRows(bool check) {
    TMemTable* table = Table();
    // With no table, or an inactive one, nothing is ticked.
    if (!table || !table->Active()) return;
    const int recNo = table->RecNo();
    // The walk from First to Eof visits the rows the table presents now, writing through
    // CurrentIndex at each.
    table->First();
    while (!table->Eof()) {
        table->SetValue(table->CurrentIndex(), kSelected, check ? 1 : 0);
        table->Next();
    }
    // recNo is restored only while it is still in range; for example, 0 (no current record) is
    // left alone.
    if (recNo >= 1 && recNo <= table->RecordCount()) table->SetRecNo(recNo);
    // The viewport is repainted so the tick column shows the new marks at once.
    ui->dbgGrid->viewport()->update();
}

// ---- Checks and the run --------------------------------------------------------------------

void TFormBackup::ValidateSettings() {
    {
        // Ticked rows that the combos hide count too.
        TSelectedRowsScope selected(Table(), [this] { FilterChange(); });
        // Inside this block the table holds the ticked rows only, so RecordCount is their number;
        // the block ends the scope before the other checks run.
        if (Table()->RecordCount() == 0) Raise(QStringLiteral("A mentéshez legalább egy céget ki kell választani!"));
    }
    const QString temp = bui->dfTempFolder->text();
    // Blank text fails with its own message before the existence check, and both come before the
    // cloud check, so a wrong work folder costs no network request.
    if (Trimmed(temp).isEmpty()) Raise(QStringLiteral("Az átmeneti könyvtárat kötelező megadni!"));
    if (!QFileInfo(temp).isDir()) Raise(QStringLiteral("Az átmeneti könyvtár nem létezik!"));
    CheckCloudAccount(true);
    // For the cloud kind an empty target has already been caught inside CheckCloudAccount with its
    // own message; this check covers the folder kind.
    if (Trimmed(bui->dfBackupFolder->text()).isEmpty()) Raise(QStringLiteral("A mentés helyét kötelező megadni!"));
    if (bui->dfArchivePassword->isEnabled() && bui->chkArchivePassword->isChecked() &&
        Trimmed(bui->dfArchivePassword->text()).isEmpty())
        Raise(QStringLiteral(
            "Megjelölte, hogy szeretné jelszóval védeni az archív fájlt, de nem adott meg jelszót!"));
}

TFormBackup::TRunResult TFormBackup::RunProcess() {
    // The guard shows the form again on every way out of RunProcess, exceptions included. Declared
    // first, it is destroyed last, after the process form and the row scope.
    struct ShowAgain {
        TFormBackup* form;
        ~ShowAgain() { form->show(); }
    } showAgain{this};
    hide();
    // The run sees exactly the ticked rows, in the catalogue's order.
    TSelectedRowsScope selected(Table(), [this] { FilterChange(); });
    QDateTime start = Now();
    auto process = std::make_unique<TFormBackupProcess>(this);
    // Any index above 0 counts as cloud here; for the folder kind the process's cloud fields stay
    // unset.
    if (bui->cmbBackupType->currentIndex() > 0) {
        const QString user = bui->dfCloudUsername->text();
        process->FCloudUrl = CloudUrl(user);
        process->FCloudUser = user;
        process->FCloudPassword = bui->dfCloudPassword->text();
    }
    process->SetTargetFolder(bui->dfBackupFolder->text());
    process->SetTempFolder(bui->dfTempFolder->text());
    // Combo indexes are handed over as numbers: the archive kind as TArchiveType, the compression
    // level and the folder choice as quint8.
    process->FArchiveType = TArchiveType(bui->cmbArchiveType->currentIndex());
    process->FCompressionLevel = quint8(bui->cmbCompressionLevel->currentIndex());
    process->FIncludeAlap = quint8(bui->cmbFolderAlap->currentIndex());
    // The archive password goes over only while the box is ticked, whatever the field still holds.
    process->FArchivePassword = bui->chkArchivePassword->isChecked() ? bui->dfArchivePassword->text() : QString();
    // The time the replacement question waited for the user is not the run's.
    process->OnWorkBegins = [&start] { start = Now(); };
    if (RunObserver()) RunObserver()(*process);
    const int result = TModalRunner::Run(process.get());
    // Both texts are read before process.reset destroys the form; the elapsed time is taken after
    // the reset.
    const QString finished = process->FinishedRowsText();
    const QStringList unread = process->UnreadCompanyData();
    process.reset();
    return {result, start.msecsTo(Now()), finished, unread};
}

void TFormBackup::btnBackupClick() {
    TRunResult run;
    try {
        // Checks and the run share one try, so a failed check stops everything before the form
        // hides.
        ValidateSettings();
        run = RunProcess();
    } catch (const ECloudCheckStopped&) {
        return;  // the user stopped it: nothing to tell
    } catch (const std::exception& e) {
        ShowError(MessageOfException(e));
        return;
    } catch (...) {
        ShowError(QStringLiteral("Ismeretlen hiba"));
        return;
    }
    // Only mrOk, mrCancel and mrAbort get a box; any other result ends without a message.
    switch (run.modalResult) {
        case TFormBackupProcess::mrOk:
            // A non-empty list turns the success box into a warning that names those
            // company-years.
            if (!run.unreadCompanyData.isEmpty()) {
                // Every archive is in place, but some records lack what the company database holds.
                ShowMessageBox(QStringLiteral("A mentési művelet véget ért, de az alábbi cég évek adatbázisából nem "
                                              "sikerült beolvasni a cég adatait, ezért archiválási jegyzékükben üresen "
                                              "maradt az ügyfél neve, adószáma és a könyvvizsgáló:\r\n%1\r\n\r\nA mentés ideje: %2")
                                   .arg(run.unreadCompanyData.join(QStringLiteral("\r\n")), ElapsedText(run.elapsedMs)),
                               TMsgIcon::Warning, mbOK, mbOK);
                break;
            }
            ShowMessageBox(QStringLiteral("A mentési művelet sikeresen véget ért!\r\nA mentés ideje: %1").arg(ElapsedText(run.elapsedMs)),
                           TMsgIcon::Information, mbOK, mbOK);
            break;
        // The last box says which company-years were archived before the run ended, and where.
        case TFormBackupProcess::mrCancel:
            ShowError(QStringLiteral("A mentési művelet hiba miatt megszakadt!\r\n") + run.finished);
            break;
        case TFormBackupProcess::mrAbort:
            ShowError(QStringLiteral("A mentési művelet meg lett szakítva!\r\n") + run.finished);
            break;
        default: break;
    }
}

QString TFormBackup::ElapsedText(qint64 milliseconds) {
    // Negative lengths count as 0. For example, 3723456 ms gives 3723 seconds: hours 1, minutes 62
    // % 60 = 2 and seconds 3, so the text is 01:02:03 with ":". 90000000 ms gives 25:00:00. The
    // separator fills both %2 places, since arg replaces every occurrence of the lowest
    // placeholder.
    const qint64 seconds = std::max<qint64>(milliseconds, 0) / 1000;
    const QString separator = TimeSeparator();
    return QStringLiteral("%1%2%3%2%4")
        .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
        .arg(separator)
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}
