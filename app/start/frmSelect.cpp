/*
 * Builds the start window, keeps the remembered user name and runs the work forms. The archiving,
 * deletion and verification forms come from factories held in function-local statics, which the
 * static setters swap. Archiving and deletion first look the user up on a detachable task, then
 * hide this window and run the form in its own modal loop, showing the window again afterwards
 * unless the program is ending. Verification needs no login and runs over the visible window. Only
 * non-spontaneous show and hide events reach FormShow and FormHide: FormShow acts once after
 * FormCreate, and hiddenStored_ lets each hide store the user once.
 */
#include "frmSelect.h"

#include "common/LongWork.h"

#include "common/AppTermination.h"
#include "common/FieldButtons.h"
#include "common/MessageBox.h"
#include "common/ZelFunctions.h"
#include "common/ZelVersionInfo.h"
#include "data/dmData.h"
#include "common/ModalRunner.h"
#include "backup/frmBackup.h"
#include "delete/frmDeleteDB.h"
#include "verify/frmVerifyFolder.h"
#include "common/welWindows.h"

#include "ui_frmSelect.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QHideEvent>
#include <QShowEvent>
#include <QStyle>
#include <QValidator>

namespace {

// Letters typed into the user-name field are shown and returned in upper case.
class TUpperCaseValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Upper-cases the text in place and always answers Acceptable, so no input is refused: typing
    // "kovacs" leaves "KOVACS" in the field.
    State validate(QString& input, int&) const override {
        input = input.toUpper();
        return Acceptable;
    }
};

// Starts as a factory calling TFormBackup::Create; when a setter empties it, btnLoginClick returns
// at once.
TFormSelect::TWorkFormFactory& BackupFactory() {
    static TFormSelect::TWorkFormFactory factory = [](QWidget* parent) -> QDialog* { return TFormBackup::Create(parent); };
    return factory;
}

// Starts empty: an empty verification or deletion factory makes the click fall back to
// CreateVerifyForm or CreateDeleteForm.
TFormSelect::TWorkFormFactory& VerifyFactory() {
    static TFormSelect::TWorkFormFactory factory;
    return factory;
}

TFormSelect::TWorkFormFactory& DeleteFactory() {
    static TFormSelect::TWorkFormFactory factory;
    return factory;
}

QDialog* CreateDeleteForm(QWidget* parent) { return TFormDeleteDB::Create(parent); }
QDialog* CreateVerifyForm(QWidget* parent) { return new TFormVerifyFolder(parent); }

}  // namespace

TFormSelect::TWorkFormFactory TFormSelect::SetBackupFormFactory(TWorkFormFactory factory) {
    // std::exchange stores the new factory and hands back the old one, so a caller can restore it
    // afterwards.
    return std::exchange(BackupFactory(), std::move(factory));
}

TFormSelect::TWorkFormFactory TFormSelect::SetVerifyFormFactory(TWorkFormFactory factory) {
    return std::exchange(VerifyFactory(), std::move(factory));
}

TFormSelect::TWorkFormFactory TFormSelect::SetDeleteFormFactory(TWorkFormFactory factory) {
    return std::exchange(DeleteFactory(), std::move(factory));
}

TFormSelect::TFormSelect(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TFormSelect>()) {
    ui->setupUi(this);
    ui->dfCloudUsername->setValidator(new TUpperCaseValidator(ui->dfCloudUsername));
    passwordButton_ = ui->dfCloudPassword->addAction(style()->standardIcon(QStyle::SP_FileDialogContentsView),
                                                     QLineEdit::TrailingPosition);
    passwordButton_->setObjectName(QStringLiteral("actPasswordButton"));
    passwordButton_->setToolTip(QStringLiteral("A jelszó megmutatása vagy elrejtése"));
    MakeFieldButtonReachable(ui->dfCloudPassword, passwordButton_, QStringLiteral("A jelszó megmutatása vagy elrejtése"),
                             QKeySequence(Qt::ALT | Qt::Key_F8));
    ui->btnLogin->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    ui->btnVerifyFolder->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    ui->btnDelete->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
    ui->btnExit->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
    // The program's picture at the size of its place (the archiving picture: the style has it large).
    ui->imgAppIcon->setPixmap(style()->standardIcon(QStyle::SP_DialogSaveButton).pixmap(ui->imgAppIcon->minimumSize()));

    connect(passwordButton_, &QAction::triggered, this, [this] { dfCloudPasswordButtonClick(); });
    connect(ui->btnLogin, &QToolButton::clicked, this, [this] { Guarded([&] { btnLoginClick(); }); });
    // Enter in the password field presses "Archiválás", the form's default action.
    connect(ui->dfCloudPassword, &QLineEdit::returnPressed, ui->btnLogin, &QToolButton::click);
    connect(ui->btnDelete, &QToolButton::clicked, this, [this] { Guarded([&] { btnDeleteClick(); }); });
    connect(ui->btnVerifyFolder, &QToolButton::clicked, this, [this] { Guarded([&] { btnVerifyFolderClick(); }); });
    connect(ui->btnExit, &QToolButton::clicked, this, [this] { btnExitClick(); });
    FormCreate();
}

TFormSelect::~TFormSelect() {
    // Ending the program without closing the window still stores the remembered user.
    if (isVisible()) Guarded([&] { FormHide(); });
}

void TFormSelect::FormCreate() {
    if (Data) SetAppTitle(Data->GetAppTitle());
    setWindowTitle(AppTitle());
    ui->lblAppVersion->setText(Data && Data->viVersion ? Data->viVersion->FileVersion() : QString());
    PlaceOnScreenOf(this, nullptr);
    firstShow_ = true;
}

void TFormSelect::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A spontaneous show, one sent by the window system, changes nothing; a show the program makes
    // re-arms the hide handler.
    if (event->spontaneous()) return;
    hiddenStored_ = false;
    Guarded([&] { FormShow(); });
}

void TFormSelect::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // hiddenStored_ is set before FormHide runs, so a second hide before the next show stores
    // nothing, even when FormHide threw.
    if (event->spontaneous() || hiddenStored_) return;
    hiddenStored_ = true;
    Guarded([&] { FormHide(); });
}

void TFormSelect::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Only an accepted close ends the program, with exit code 0.
    if (event->isAccepted()) QuitProgram(0);
}

void TFormSelect::FormShow() {
    if (!firstShow_) return;
    firstShow_ = false;
    if (!Data) return;
    // A stored nonzero value checks the box; focus goes to the password when a user name was
    // restored, otherwise to the user name.
    ui->chkRememberUsername->setChecked(Data->ReadSettingInt(QStringLiteral("RememberUsername"), 0) != 0);
    ui->dfCloudUsername->setText(Data->ReadSettingStr(QStringLiteral("Username"), QString()));
    ui->dfCloudPassword->setEchoMode(QLineEdit::Password);
    ui->pgcMain->setCurrentWidget(ui->tabLogin);
    if (!ui->dfCloudUsername->text().trimmed().isEmpty()) ui->dfCloudPassword->setFocus();
    else ui->dfCloudUsername->setFocus();
    CheckLocalDatabaseInUse();
}

void TFormSelect::FormHide() {
    if (!Data) return;
    const bool remember = ui->chkRememberUsername->isChecked();
    Data->WriteSettingInt(QStringLiteral("RememberUsername"), remember ? 1 : 0);
    // With the box unchecked an empty name is written, erasing a user stored earlier.
    Data->WriteSettingStr(QStringLiteral("Username"), remember ? ui->dfCloudUsername->text() : QString());
}

void TFormSelect::CheckLocalDatabaseInUse() {
    // The warning applies only to a local database (no server IP set) while orbisca.exe from the
    // program's own folder is running.
    if (!Data || !Data->ServerSettings.IP.isEmpty()) return;
    if (IsProcessRunning(AppFolder + QStringLiteral("orbisca.exe")))
        ShowMessageBox(QStringLiteral("Önnél helyi adatbázis van beállítva az Orbisca programban. Kérem, hogy zárja be, "
                                      "amíg az OBTools programot használja, ellenkező esetben hibás működést okozhat!"),
                       TMsgIcon::Warning, mbOK, mbOK);
}

void TFormSelect::LoginAndRun(const TWorkFormFactory& factory, bool createBeforeHide) {
    // The attach to the registry database takes a while, and a server that does not answer keeps
    // the database client waiting long: the look-up runs beside the window on a thread that owns
    // all it uses, and Mégsem or a termination request ends the wait at once, leaving the thread
    // to its end. Only what a finished look-up found is taken.
    const QString user = ui->dfCloudUsername->text(), password = ui->dfCloudPassword->text();
    const TRegistryAccess access = Data->RegistryAccess();
    auto found = std::make_shared<TDBUserInfo>();
    if (!RunDetachableWork({"start.login", user, this, QStringLiteral("Bejelentkezés...")},
                           [access, user, password, found](const TStopToken&) {
                               *found = TData::FindUser(access, user, password);
                           }))
        return;
    // TakeLogin receives the result whether or not the login succeeded; LoggedIn is checked only
    // afterwards.
    Data->TakeLogin(access, *found);
    if (!found->LoggedIn) {
        ShowMessageBox(QStringLiteral("Hibás felhasználónév vagy jelszó!"), TMsgIcon::Error, mbOK, mbOK);
        return;
    }
    QDialog* form = nullptr;
    // Deletion (true) builds its form, parented to this window, while the window is still shown,
    // so a null form returns without hiding it; archiving (false) builds a parentless form after
    // the hide.
    if (createBeforeHide) {
        form = factory(this);
        if (!form) return;  // the form has reported the error and ended the program
    }
    // Declared before hide(), its destructor shows the window again on every later exit: a null
    // form, an exception from the modal run, or the normal end.
    struct ShowAgain {
        TFormSelect* self;
        ~ShowAgain() {
            if (!ProgramEnding()) self->show();
        }
    } showAgain{this};
    hide();
    if (!createBeforeHide) {
        form = factory(nullptr);
        if (!form) return;
    }
    // Declared after showAgain, so it is destroyed first: the form is deleted before the start
    // window reappears.
    std::unique_ptr<QDialog> owned(form);
    // Its own loop: a work form that hides itself for a while (the backup settings form during
    // a run) is not ended by it.
    TModalRunner::Run(form, this);
}

void TFormSelect::btnLoginClick() {
    if (!BackupFactory()) return;  // archiving arrives with its own form
    LoginAndRun(BackupFactory(), false);
}

void TFormSelect::btnDeleteClick() {
    LoginAndRun(DeleteFactory() ? DeleteFactory() : TWorkFormFactory(&CreateDeleteForm), true);
}

void TFormSelect::btnVerifyFolderClick() {
    // No login and no hide: the form sits over this window and is deleted once its modal run
    // returns; a null form is not run.
    std::unique_ptr<QDialog> form(VerifyFactory() ? VerifyFactory()(this) : CreateVerifyForm(this));
    if (form) TModalRunner::Run(form.get());
}

void TFormSelect::btnExitClick() { close(); }

void TFormSelect::dfCloudPasswordButtonClick() {
    QLineEdit* field = ui->dfCloudPassword;
    // Flips between masked and plain text; FormShow masks the field again on the first show.
    field->setEchoMode(field->echoMode() == QLineEdit::Password ? QLineEdit::Normal : QLineEdit::Password);
}
