/*
 * Tests of the start form, TFormSelect: what its first show takes from the settings file, how a
 * refused login is reported, and how the archiving, deletion and verification buttons hand over to
 * their forms. Each test gets a fresh Installation and a BoxRecorder whose `seen` list collects
 * the message boxes shown meanwhile. The fixture swaps the two work-form factories: an empty
 * factory lets the real form open, and a test-installed lambda counts calls or returns its own
 * dialog. Clicks on buttons that open modal forms do not return until those forms close, so checks
 * inside them run from timers or callbacks.
 */
#include "common/AppSetup.h"
#include "FormsTestSupport.h"
#include "delete/frmDeleteDB.h"
#include "start/frmSelect.h"
#include "verify/frmVerifyFolder.h"
#include "EnvGuard.h"
#include "RealBoxes.h"
#include "manifest/ManifestCodec.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QPushButton>
#include <QToolButton>
#include <QTreeView>

namespace {

// Expected text of the error box for a refused login, compared for the login button, the delete
// button and the Enter key alike.
const QString kWrongLogin = QString::fromUtf8("Hibás felhasználónév vagy jelszó!");

struct SelectForm : ::testing::Test {
    Installation inst{fixtures::FixtureOptions{std::nullopt, false, false}};
    BoxRecorder boxes;
    // Factories in place before the test; TearDown puts them back so a lambda capturing one test's
    // locals is not left installed after it.
    TFormSelect::TWorkFormFactory previousBackup, previousDelete;

    void SetUp() override {
        // The setters return the factory they replace; empty factories are installed so the real
        // work forms open unless a test sets its own.
        previousBackup = TFormSelect::SetBackupFormFactory({});
        previousDelete = TFormSelect::SetDeleteFormFactory({});
    }
    void TearDown() override {
        TFormSelect::SetBackupFormFactory(previousBackup);
        TFormSelect::SetDeleteFormFactory(previousDelete);
    }
    // findChild gives null when no child has that object name, and callers dereference the result
    // at once, so a renamed widget crashes the test instead of failing it.
    static QLineEdit* Edit(QWidget& f, const char* name) { return f.findChild<QLineEdit*>(name); }
    static QCheckBox* Remember(QWidget& f) { return f.findChild<QCheckBox*>("chkRememberUsername"); }
    static void Show(QWidget& f) {
        f.show();
        // A failed ASSERT inside a void helper only returns from the helper; the calling test goes
        // on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    }
    static void Click(QWidget& f, const char* button) { QTest::mouseClick(f.findChild<QToolButton*>(button), Qt::LeftButton); }
    QString Setting(const char* name) const { return inst.data->ReadSettingStr(name, "<none>"); }
};

}  // namespace

// A remembered non-blank name ticks the box and moves focus to the password; an all-blank name
// still ticks the box and fills the field verbatim, but focus stays on the user name.
TEST_F(SelectForm, FirstShowTakesTheRememberedUser) {
    struct Case {
        QString username;  // null: no settings file
        bool ticked;
        QString focus;
    } cases[] = {
        {QString(), false, "dfCloudUsername"},
        {"JANI", true, "dfCloudPassword"},
        {"   ", true, "dfCloudUsername"},
    };
    for (const auto& c : cases) {
        // Labels each failure with the case's user name.
        SCOPED_TRACE(c.username.toStdString());
        // The last case's hide wrote the settings beside the window: on disk before the file is replaced.
        ASSERT_TRUE(inst.data->FinishSettingsWrites(30000));
        // Removed for every case, so the null case really starts without a file.
        QFile::remove(SettingsFileName);
        if (!c.username.isNull()) {
            // As another program may have written it: the quotes keep the blanks.
            QFile ini(SettingsFileName);
            ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
            // Written with CRLF line ends under the [OBTOOLS] section.
            ini.write("[OBTOOLS]\r\nUsername=\"" + c.username.toUtf8() + "\"\r\nRememberUsername=1\r\n");
        }
        TFormSelect form;
        EXPECT_EQ(form.windowTitle(), inst.data->GetAppTitle());
        EXPECT_EQ(AppTitle(), inst.data->GetAppTitle());
        Show(form);
        EXPECT_EQ(Remember(form)->isChecked(), c.ticked);
        EXPECT_EQ(Edit(form, "dfCloudUsername")->text(), c.username.isNull() ? QString() : c.username);
        EXPECT_EQ(Edit(form, "dfCloudPassword")->echoMode(), QLineEdit::Password);
        ASSERT_TRUE(form.focusWidget());
        EXPECT_EQ(form.focusWidget()->objectName(), c.focus);
        // The first show opens the first tab; the tab switch, hide and show that follow check that
        // a later show keeps the current tab.
        EXPECT_EQ(form.findChild<QTabWidget*>("pgcMain")->currentIndex(), 0);
        form.findChild<QTabWidget*>("pgcMain")->setCurrentIndex(1);
        form.hide();
        form.show();  // a later show reads nothing again
        EXPECT_EQ(form.findChild<QTabWidget*>("pgcMain")->currentIndex(), 1);
        form.close();
    }
    // No message box was shown across all three cases.
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SelectForm, WrongLoginIsReportedAndNothingOpens) {
    int created = 0;
    TFormSelect::SetBackupFormFactory([&](QWidget*) -> QDialog* { ++created; return nullptr; });
    TFormSelect::SetDeleteFormFactory([&](QWidget*) -> QDialog* { ++created; return nullptr; });
    TFormSelect form;
    Show(form);
    QTest::keyClicks(Edit(form, "dfCloudUsername"), "admin");
    QTest::keyClicks(Edit(form, "dfCloudPassword"), "orbisca1");  // the password's case matters
    // Both buttons check the login first, so each must show exactly one error box and open
    // nothing.
    for (const char* button : {"btnLogin", "btnDelete"}) {
        boxes.seen.clear();
        Click(form, button);
        ASSERT_EQ(boxes.seen.size(), 1u) << button;
        EXPECT_EQ(boxes.seen[0].Text, kWrongLogin);
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        // After a refusal the form stays up and the typed password is kept.
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(Edit(form, "dfCloudPassword")->text(), "orbisca1");
    }
    EXPECT_EQ(created, 0);
}

TEST_F(SelectForm, LoginStoresTheUserBeforeTheWorkFormAndShowsAgainAfterIt) {
    TFormSelect form;
    Show(form);
    QTest::keyClicks(Edit(form, "dfCloudUsername"), "admin");
    // The user name field turns typed letters into capitals.
    EXPECT_EQ(Edit(form, "dfCloudUsername")->text(), "ADMIN");
    QTest::keyClicks(Edit(form, "dfCloudPassword"), fixtures::kDemoPassword);
    Remember(form)->setChecked(true);
    int calls = 0;
    // At call time the start form must already be hidden and the settings already written.
    TFormSelect::SetBackupFormFactory([&](QWidget*) -> QDialog* {
        ++calls;
        EXPECT_FALSE(form.isVisible());
        EXPECT_EQ(Setting("Username"), "ADMIN");
        EXPECT_EQ(Setting("RememberUsername"), "1");
        auto* dialog = new QDialog;
        // The zero-delay accept fires once the dialog's modal loop runs, so the click returns
        // promptly.
        QTimer::singleShot(0, dialog, &QDialog::accept);
        return dialog;
    });
    Click(form, "btnLogin");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(boxes.seen.empty());
    // The current user name is expected as "Admin" while the field holds "ADMIN".
    EXPECT_EQ(inst.data->CurrentUser.UserName, "Admin");

    // Unticked and closed: an empty user name is stored.
    Remember(form)->setChecked(false);
    // Closing the form writes the settings.
    form.close();
    EXPECT_EQ(Setting("Username"), "");
    EXPECT_EQ(Setting("RememberUsername"), "0");
}

TEST_F(SelectForm, DeletionOpensTheRealFormWhileTheStartFormHides) {
    TFormSelect form;
    Show(form);
    QTest::keyClicks(Edit(form, "dfCloudUsername"), "Admin");
    QTest::keyClicks(Edit(form, "dfCloudPassword"), fixtures::kDemoPassword);
    bool sawDeleteForm = false, startHidden = false;
    // The login runs beside the window, which answers meanwhile: the form is looked for until it
    // is up.
    QTimer poll;
    poll.setInterval(10);
    // Each tick looks at the active modal widget; it is null or not a TFormDeleteDB until the
    // deletion form is up.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* modal = qobject_cast<TFormDeleteDB*>(QApplication::activeModalWidget());
        if (!modal || !modal->isVisible()) return;
        poll.stop();
        startHidden = !form.isVisible();
        // The deletion form must be parented to the start form and its table must hold 5 records.
        sawDeleteForm = modal->Table()->RecordCount() == 5 && modal->parent() == &form;
        // Escape closes the modal, letting the blocked click return.
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    poll.start();
    Click(form, "btnDelete");
    EXPECT_TRUE(sawDeleteForm);
    EXPECT_TRUE(startHidden);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.findChildren<TFormDeleteDB*>().isEmpty());  // freed when it closed
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SelectForm, VerificationOpensTheRealFormWithoutLoginWhileTheStartFormStays) {
    TFormSelect form;
    Show(form);
    QString caption;
    bool startVisible = false, parented = false;
    // The zero-delay shot fires inside the modal loop started by the click; if no verification
    // form is up it does nothing and the caption check fails.
    QTimer::singleShot(0, [&] {
        auto* modal = qobject_cast<TFormVerifyFolder*>(QApplication::activeModalWidget());
        if (!modal) return;
        caption = modal->windowTitle();
        startVisible = form.isVisible();
        parented = modal->parent() == &form;
        QTest::keyClick(modal, Qt::Key_Escape);
    });
    Click(form, "btnVerifyFolder");  // no user name, no password
    EXPECT_EQ(caption, QString::fromUtf8("Könyvvizsgálat mappa ellenőrzése"));
    EXPECT_TRUE(startVisible);
    EXPECT_TRUE(parented);
    EXPECT_TRUE(form.findChildren<TFormVerifyFolder*>().isEmpty());  // freed when it closed
    // The verification form opened without anyone logging in.
    EXPECT_EQ(inst.data->CurrentUser.LoggedIn, 0);
    EXPECT_TRUE(boxes.seen.empty());
}

// The verification form's folder tree: at the home folder the first time, at the folder verified
// last afterwards; that folder is current, selected, in view and taken up (its manifest read).
TEST_F(SelectForm, TheVerificationTreeStartsAtTheFolderVerifiedLastElseAtHome) {
    EnvGuard env;
    const QString home = inst.Path("otthon"), unpacked = inst.Path("otthon/a/b/c/kicsomagolt");
    QDir().mkpath(unpacked);
    // HOME points into the installation, so where the tree stands on its first opening is known.
    env.Set("HOME", home.toUtf8());
    {
        QFile manifest(unpacked + "/OBTools.dat");
        ASSERT_TRUE(manifest.open(QIODevice::WriteOnly));
        // A sealed manifest whose company field, "CEG001", the second opening must show in
        // dfCompanyID.
        manifest.write(QByteArray::fromStdString(
            BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG001", "2023"}, {}, ManifestPassPhrase())));
    }
    TFormSelect form;
    Show(form);
    struct Seen {
        QString current, company;
        bool selected = false, inView = false;
    };
    // Opens the form from the start form, notes where its tree stands, verifies `verify` when given.
    const auto open = [&](const QString& verify) {
        Seen seen;
        // The first lambda clicks the verification button; the second receives the opened modal
        // form.
        AnswerModal<TFormVerifyFolder>([&] { Click(form, "btnVerifyFolder"); }, [&](TFormVerifyFolder* modal) {
            auto* tree = modal->findChild<QTreeView*>("shTree");
            auto* model = qobject_cast<QFileSystemModel*>(tree->model());
            auto* company = modal->findChild<QLineEdit*>("dfCompanyID");
            // True when the current row has a non-empty rectangle lying wholly inside the tree's
            // viewport.
            const auto inView = [&] {
                const QRect r = tree->visualRect(tree->currentIndex());
                return !r.isEmpty() && tree->viewport()->rect().contains(r);
            };
            // Waits up to 5 seconds for the current folder to come into view.
            QTest::qWaitFor(inView, 5000);
            QTest::qWait(200);  // the tree goes on filling; the folder stays in view
            seen.current = model->filePath(tree->currentIndex());
            seen.selected = tree->selectionModel()->isSelected(tree->currentIndex());
            seen.inView = inView();
            seen.company = company->text();
            // Verifying a folder makes it the folder verified last, where the next opening must
            // start.
            if (!verify.isEmpty()) {
                modal->SelectFolder(verify);
                auto* button = modal->findChild<QPushButton*>("btnVerify");
                EXPECT_TRUE(button->isEnabled());
                QTest::mouseClick(button, Qt::LeftButton);
            }
            QTest::keyClick(modal, Qt::Key_Escape);
        });
        return seen;
    };
    // The first opening stands at home and verifies the unpacked folder; the second must stand at
    // that folder.
    const Seen first = open(unpacked);
    EXPECT_EQ(first.current, home);
    EXPECT_TRUE(first.selected);
    EXPECT_TRUE(first.inView);
    const Seen second = open({});
    EXPECT_EQ(second.current, unpacked);
    EXPECT_TRUE(second.selected);
    EXPECT_TRUE(second.inView);
    EXPECT_EQ(second.company, "CEG001");
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

TEST_F(SelectForm, UntilItsFormArrivesArchivingDoesNothing) {
    TFormSelect form;
    Show(form);
    // Only a password is given, with no user name.
    QTest::keyClicks(Edit(form, "dfCloudPassword"), "x");
    Click(form, "btnLogin");
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_TRUE(form.isVisible());
    // The exit button hides the form.
    Click(form, "btnExit");
    EXPECT_FALSE(form.isVisible());
}

// From the keyboard alone: Alt+F8 in the password field shows and hides the password (its button
// has a name), and Enter there presses "Archiválás", a wrong password included.
TEST_F(SelectForm, EnterInThePasswordFieldLogsInAndAKeyTogglesTheMask) {
    int calls = 0;
    // The factory only counts; returning null opens no work form.
    TFormSelect::SetBackupFormFactory([&](QWidget*) -> QDialog* {
        ++calls;
        return nullptr;
    });
    TFormSelect form;
    Show(form);
    auto* field = Edit(form, "dfCloudPassword");
    QStringList names;
    // Only direct children are counted, so the field must carry exactly one tool button, the
    // show/hide button, named for accessibility.
    for (auto* b : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) names << b->accessibleName();
    EXPECT_EQ(names, QStringList{QString::fromUtf8("A jelszó megmutatása vagy elrejtése")});
    QTest::keyClicks(Edit(form, "dfCloudUsername"), "admin");
    field->setFocus();
    QTest::keyClicks(field, "rossz");
    // Alt+F8 switches the mask off, and a second press switches it back on.
    QTest::keyClick(field, Qt::Key_F8, Qt::AltModifier);
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    QTest::keyClick(field, Qt::Key_F8, Qt::AltModifier);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // Return with a wrong password gives exactly the wrong-login box and no call to the factory.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(boxes.Texts(), QStringList{kWrongLogin});
    EXPECT_EQ(calls, 0);
    boxes.seen.clear();
    field->clear();
    QTest::keyClicks(field, fixtures::kDemoPassword);
    QTest::keyClick(field, Qt::Key_Enter);  // the keypad's Enter
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(inst.data->CurrentUser.UserName, "Admin");
}

TEST_F(SelectForm, PasswordMaskToggles) {
    TFormSelect form;
    Show(form);
    auto* field = Edit(form, "dfCloudPassword");
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    // Triggering the button's action toggles the echo mode between Password and Normal.
    form.PasswordButton()->trigger();
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    form.PasswordButton()->trigger();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
}

// Set up as the program entry sets it up, password fields show "*" for every character.
TEST_F(SelectForm, PasswordIsMaskedWithStars) {
    // SetupApplication sets the mask character, so "Titok 1", space included, shows as seven
    // stars.
    SetupApplication();
    TFormSelect form;
    Show(form);
    auto* field = Edit(form, "dfCloudPassword");
    QTest::keyClicks(field, "Titok 1");
    EXPECT_EQ(field->displayText(), "*******");
    form.PasswordButton()->trigger();
    EXPECT_EQ(field->displayText(), "Titok 1");
}

// Set up as the program entry sets it up, numbers, dates and the program's widgets are Hungarian
// whatever the environment's locale (the test's: C).
TEST_F(SelectForm, TheLocaleIsHungarianWhateverTheEnvironment) {
    // The C locale is set first, so a Hungarian default afterwards can only come from
    // SetupApplication.
    QLocale::setDefault(QLocale::c());
    SetupApplication();
    EXPECT_EQ(QLocale().language(), QLocale::Hungarian);
    // Hungarian formatting groups thousands with a no-break space and uses a decimal comma.
    EXPECT_EQ(QLocale().toString(1234.5, 'f', 2), QString::fromUtf8("1\u00a0234,50"));
    TFormSelect form;
    EXPECT_EQ(form.locale().language(), QLocale::Hungarian);
}

TEST_F(SelectForm, WarnsOnceWhenOrbiscaRunsWithALocalDatabase) {
    struct Case {
        const char* name;
        bool inProgramFolder;
        QString ip;
        size_t warnings;
    } cases[] = {
        {"local database, Orbisca running here", true, "", 1},
        {"database server", true, "127.0.0.1", 0},
        {"Orbisca running elsewhere", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only an Orbisca running from the program folder counts; "masik" is another folder.
        const QString folder = c.inProgramFolder ? AppFolder : inst.Path("masik") + "/";
        QDir().mkpath(folder);
        const QString exe = folder + "orbisca.exe";
        QFile::remove(exe);
        // A copy of sleep named orbisca.exe gives a process with that executable path running for
        // 30 seconds.
        ASSERT_TRUE(QFile::copy("/bin/sleep", exe));
        QProcess orbisca;
        orbisca.start(exe, {"30"});
        ASSERT_TRUE(orbisca.waitForStarted());
        boxes.seen.clear();
        {
            // An empty IP means a local database; an address means a database server.
            inst.data->ServerSettings.IP = c.ip;
            TFormSelect form;
            Show(form);
            // A second show must not repeat the warning, so it comes at most once per form.
            form.hide();
            form.show();
            EXPECT_EQ(boxes.seen.size(), c.warnings);
            if (c.warnings) {
                EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
                EXPECT_EQ(boxes.seen[0].Text,
                          QString::fromUtf8("Önnél helyi adatbázis van beállítva az Orbisca programban. Kérem, hogy zárja be, "
                                            "amíg az OBTools programot használja, ellenkező esetben hibás működést okozhat!"));
            }
        }
        // The process is killed and reaped so the next case can replace the executable.
        orbisca.kill();
        orbisca.waitForFinished();
    }
}

// The "Névjegy" tab shows the program's picture filling its place (not a small icon in an empty
// square), with the texts beside it.
TEST_F(SelectForm, TheAboutTabShowsThePictureAtTheSizeOfItsPlace) {
    TFormSelect form;
    Show(form);
    auto* tabs = form.findChild<QTabWidget*>("pgcMain");
    tabs->setCurrentWidget(form.findChild<QWidget*>("tabAbout"));
    // Lets the newly shown tab lay out before the picture is measured.
    QCoreApplication::processEvents();
    auto* picture = form.findChild<QLabel*>("imgAppIcon");
    // Device-independent size divides the pixmap's pixels by its device pixel ratio.
    const QSize shown = picture->pixmap().deviceIndependentSize().toSize();
    EXPECT_GE(shown.width(), 64);
    EXPECT_GE(shown.height(), 64);
    // The picture may be at most 8 pixels narrower than its label, so it fills its place.
    EXPECT_LE(picture->width() - shown.width(), 8) << picture->width() << " " << shown.width();
    // When OBT_ABOUT_SHOT is set, a screenshot of the form is saved to that path.
    if (const QString shots = qEnvironmentVariable("OBT_ABOUT_SHOT"); !shots.isEmpty()) form.grab().save(shots);
}
