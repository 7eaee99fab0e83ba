// The backup settings form on fixture installations: its controls, creation from the stored
// settings, the target kind and archive options, the checks in their order (with the cloud
// login counted at a small HTTPS peer), the catalogue after every refusal and every outcome of
// a run, the result boxes, closing, the help button, and the cloud target chosen through the
// real folder browser against the private WebDAV server.
#include "SettingsFormSupport.h"

#include "common/AppSetup.h"
#include "EnvGuard.h"
#include "RealBoxes.h"

#include "HttpClient.h"
#include "common/ModalRunner.h"
#include "common/ZelFunctions.h"
#include "catalogue/ZelDBGridV2.h"
#include "common/LongWork.h"
#include "cloud/frmWebDavBrowser.h"
#include "cloud/zelWebDAVClient.h"

#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QTreeView>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeView>

#include <filesystem>

using namespace settings_test;

namespace {

// Error texts of the checks made when the backup button is pressed; the rows of the checks test
// show which input leads to which.
const QString kNoRow = QString::fromUtf8("A mentéshez legalább egy céget ki kell választani!");
const QString kNoTemp = QString::fromUtf8("Az átmeneti könyvtárat kötelező megadni!");
const QString kTempGone = QString::fromUtf8("Az átmeneti könyvtár nem létezik!");
const QString kNoUser = QString::fromUtf8("Sorvellum szolgáltatás használatához a felhasználónevet meg kell adni!");
const QString kNoPassword = QString::fromUtf8("Sorvellum szolgáltatás használatához a jelszót meg kell adni!");
const QString kNoPath = QString::fromUtf8("Sorvellum szolgáltatás használatához a mentési útvonalat ki kell választani!");
const QString kWrongLogin = QString::fromUtf8("Hibás felhasználónév vagy jelszó!");
// Given for the folder kind when no target is set; the cloud kind gives kNoPath for the same blank
// target.
const QString kNoTarget = QString::fromUtf8("A mentés helyét kötelező megadni!");
const QString kNoArchivePassword =
    QString::fromUtf8("Megjelölte, hogy szeretné jelszóval védeni az archív fájlt, de nem adott meg jelszót!");
const QString kSuccess = QString::fromUtf8("A mentési művelet sikeresen véget ért!\r\nA mentés ideje: ");
// A run that ended before any company-year was archived says so.
const QString kFailed = QString::fromUtf8("A mentési művelet hiba miatt megszakadt!\r\nEgyetlen cég év mentése sem készült el.");
// Also the expected last box of every row in the checks test whose checks all pass, since its
// observer aborts the run at once.
const QString kAborted = QString::fromUtf8("A mentési művelet meg lett szakítva!\r\nEgyetlen cég év mentése sem készült el.");
// Entries of cmbBackupType at indexes 0 and 1; index 1 is the kind stored as "1".
const QString kFolder = QString::fromUtf8("Könyvtár");
const QString kCloud = QString::fromUtf8("Sorvellum szolgáltatás");
// Entries of cmbArchiveType at indexes 0, 1 and 2, the index the progress form gets as its archive
// type.
const QString kDossier = QString::fromUtf8("ZIP (Könyvvizsgálati dosszié)");
const QString kStandalone = QString::fromUtf8("ZIP (Önállóan kicsomagolható)");
const QString kPackage = QString::fromUtf8("OB2 (Orbiscában tölthető vissza)");

// What the form handed to the progress form.
struct HandOver {
    // Copied from the progress form's fields inside the run observer, so it holds exactly what the
    // run started with.
    QString cloudUrl, cloudUser, cloudPassword, target, temp, archivePassword;
    // -1 marks a value never handed over; compression and alap are combo indexes.
    int kind = -1, compression = -1, alap = -1;
    // True when the settings form was already hidden as the run began.
    bool formHidden = false;
    CatalogueState catalogue;
};

// The form's static hooks (folder chooser, run observer, clock) and the end-program handler are
// replaced in SetUp and put back in TearDown, so no test's hooks reach the next one.
struct SettingsForm : ::testing::Test {
    std::unique_ptr<Installation> inst;
    BoxRecorder boxes;
    // Counts calls of the end-program handler; a creation error must raise it to exactly one.
    int ended = 0;
    TEndProgramHandler previousEnd;
    std::unique_ptr<TFormBackup> form;
    EnvGuard env;
    QString systemTemp;
    // Folders the folder dialog was opened at, and what it answers next.
    QStringList chooserStarts;
    QString chooserAnswer;
    TFormBackup::TFolderChooser previousChooser;
    std::function<void(TFormBackupProcess&)> previousObserver;
    std::function<QDateTime()> previousClock;

    void SetUp() override {
        QLocale::setDefault(QLocale(QLocale::Hungarian, QLocale::Hungary));
        // The program is not ended; the call is only counted.
        previousEnd = SetEndProgramHandler([this] { ++ended; });
        previousChooser = TFormBackup::SetFolderChooser([this](QWidget*, const QString& start) {
            chooserStarts << start;
            return chooserAnswer;
        });
        // Emptied so that only an observer or clock a test installs itself is active.
        previousObserver = TFormBackup::SetRunObserver({});
        previousClock = TFormBackup::SetClock({});
    }
    void TearDown() override {
        // The form goes first, so whatever it does while being destroyed still meets this test's
        // hooks and handler.
        form.reset();
        TFormBackup::SetFolderChooser(previousChooser);
        TFormBackup::SetRunObserver(previousObserver);
        TFormBackup::SetClock(previousClock);
        SetEndProgramHandler(previousEnd);
        QLocale::setDefault(QLocale::c());
    }
    void Make(const fixtures::FixtureOptions& options = {std::nullopt, false, false}) {
        inst = std::make_unique<Installation>(options);
        // The system's temporary folder of this test: a folder of its own.
        systemTemp = inst->Path("rendszer-temp");
        QDir().mkpath(systemTemp);
        // TMPDIR points the system's temporary folder at systemTemp, so the form's default work
        // folder is known in advance: systemTemp with a trailing slash.
        env.Set("TMPDIR", systemTemp.toUtf8());
    }
    void Open() {
        // Create gives null when the form cannot be made, after showing the error box (see the
        // creation error test).
        form.reset(TFormBackup::Create(nullptr));
        ASSERT_TRUE(form);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    TMemTable* T() const { return inst->Table(); }
    template <class W>
    W* C(const char* name) const {
        // A missing child records a failure naming it and returns null.
        W* w = form->findChild<W*>(name);
        EXPECT_TRUE(w) << name;
        return w;
    }
    QLineEdit* Edit(const char* name) const { return C<QLineEdit>(name); }
    QComboBox* Combo(const char* name) const { return C<QComboBox>(name); }
    QString Setting(const char* name) const { return inst->data->ReadSettingStr(name, "<none>"); }
    QString Title(const char* group) const { return C<QGroupBox>(group)->title(); }
    // Marks rows directly in the table, bypassing the grid; each id must have a row, otherwise the
    // assertion fails with that id.
    void Tick(const std::vector<int>& ids) {
        for (int id : ids) {
            const int row = RowOfId(T(), id);
            ASSERT_GE(row, 0) << id;
            // DB_SELECTED is the column a run later filters on ("DB_SELECTED = 1").
            T()->SetValue(row, "DB_SELECTED", 1);
        }
    }
    void ClickBackup() { QTest::mouseClick(C<QToolButton>("btnBackup"), Qt::LeftButton); }
    QString Folder(const char* name) const {
        const QString f = inst->Path(name);
        QDir().mkpath(f);
        return f;
    }
    // The form on an installation with databases and documents, set to write OB2 packages from
    // the work folder "munka" into the target folder "cel", which it returns.
    QString OpenForPackages() {
        Make({std::nullopt, true, true});
        const QString temp = Folder("munka"), dir = Folder("cel");
        Open();
        // Set through the form's setters, as both folder fields are read-only.
        form->SetTempFolder(temp);
        form->SetBackupFolder(dir);
        // Choose goes through the combo as a user would, so the kind's handler runs;
        // setCurrentIndex would not (see the target kind test).
        Choose(Combo("cmbArchiveType"), kPackage);
        return dir;
    }
};

// The free space of a folder's volume in GiB, as the standard library reads it.
double FreeGB(const QString& folder) {
    // 1073741824 is 2^30 bytes, one GiB; available is the space this process may use, the figure
    // the captions are compared with.
    return double(std::filesystem::space(folder.toStdString()).available) / 1073741824.0;
}

// The figure of a free-space caption "<caption> (12,34 GB szabad)", or -2 when there is none.
double CaptionFigure(const QString& caption, const QString& design) {
    // Captures the caption's design part, then the whole figure with an optional minus and the two
    // decimals after the decimal comma.
    static const QRegularExpression re(QStringLiteral("^(.*) \\((-?\\d+),(\\d\\d) GB szabad\\)$"));
    const auto m = re.match(caption);
    // -2 lies below any figure a caption can show (at least -1), so a failed match never falls
    // within 0.05 of a real value.
    if (!m.hasMatch() || m.captured(1) != design) return -2;
    // For "Cél könyvtár (12,34 GB szabad)" the captures "12" and "34" are joined with a point into
    // 12.34.
    return (m.captured(2) + "." + m.captured(3)).toDouble();
}

}  // namespace

TEST_F(SettingsForm, ControlsCaptionsItemsAndHints) {
    Make();
    // The title is set before Open and must show on the form; it is put back right after, as it is
    // shared by every form.
    SetAppTitle(QString::fromUtf8("OBTools próba (1.1.0.9)"));
    Open();
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("OBTools próba (1.1.0.9)"));
    SetAppTitle("OBTools");
    const Qt::WindowFlags flags = form->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMaximizeButtonHint);
    // Close and maximize are offered, minimize is not.
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);

    const std::pair<const char*, const char*> groups[] = {
        {"grpAppInfo", "Program információk"},   {"grpFilters", "Szűrési feltételek"},
        {"grpBackupType", "Mentés helye és adatai"}, {"grpOptions", "Archiválás tulajdonságai"},
        {"grpBackupPath", "Cél könyvtár"},
    };
    for (const auto& [name, title] : groups) EXPECT_EQ(Title(name), QString::fromUtf8(title)) << name;
    // The rest of this caption is the free-space figure, checked in the creation test.
    EXPECT_TRUE(Title("grpTempPath").startsWith(QString::fromUtf8("Ideiglenes könyvtár (")));
    const std::pair<const char*, const char*> labels[] = {
        {"lblBackupType", "Cél típusa"}, {"lblCloudPassword", "Jelszó"}, {"lblArchiveType", "Archiválás típusa"},
        {"lblCompressionLevel", "Tömörítési szint"}, {"lblFolderAlap", "#Alap mentése"},
    };
    for (const auto& [name, text] : labels) EXPECT_EQ(C<QLabel>(name)->text(), QString::fromUtf8(text)) << name;
    EXPECT_EQ(C<QCheckBox>("chkRememberUsername")->text(), QString::fromUtf8("Felhasználónév"));
    EXPECT_EQ(C<QCheckBox>("chkArchivePassword")->text(), QString::fromUtf8("Archívum jelszó"));
    EXPECT_EQ(C<QToolButton>("btnBackup")->text(), QString::fromUtf8("Archiválás"));
    EXPECT_EQ(C<QToolButton>("btnHelp")->text(), QString::fromUtf8("Segítség"));
    EXPECT_EQ(C<QToolButton>("btnHelp")->cursor().shape(), Qt::WhatsThisCursor);
    // Button names used as they stand; both buttons must show only an icon.
    for (const char* name : {"btnSelectALl", "btnDeselectAll"}) {
        EXPECT_TRUE(C<QToolButton>(name)->text().isEmpty()) << name;
        EXPECT_FALSE(C<QToolButton>(name)->icon().isNull()) << name;
    }
    // The filter form's check-mark button is not on this form.
    EXPECT_FALSE(form->findChild<QPushButton*>("btnFilterCheck"));

    EXPECT_EQ(Items(Combo("cmbBackupType")), QStringList({kFolder, kCloud}));
    EXPECT_FALSE(Combo("cmbBackupType")->itemIcon(0).isNull());
    EXPECT_FALSE(Combo("cmbBackupType")->itemIcon(1).isNull());
    EXPECT_EQ(Items(Combo("cmbArchiveType")), QStringList({kDossier, kStandalone, kPackage}));
    EXPECT_EQ(Items(Combo("cmbCompressionLevel")),
              QStringList({"Nincs", "Gyors", QString::fromUtf8("Normál"), QString::fromUtf8("Maximális")}));
    EXPECT_EQ(Items(Combo("cmbFolderAlap")), QStringList({"Nem", "Igen"}));
    // None of the four combos accepts free text, so only the listed entries can be chosen.
    for (const char* name : {"cmbBackupType", "cmbArchiveType", "cmbCompressionLevel", "cmbFolderAlap"})
        EXPECT_FALSE(Combo(name)->isEditable()) << name;
    const QString hint = QString::fromUtf8(
        "A Konyvvizsgalat\\#Alap könyvtár tartalmazza\naz internetről letöltött dokumentumokat.\nA könyvtár mentése nem "
        "kötelező, mivel az\nOrbisca programban bármikor letöltheti újra.\n\nAlapértelmezett érték: NEM");
    // The same hint is on the label and on the combo, so hovering either shows it.
    EXPECT_EQ(C<QLabel>("lblFolderAlap")->toolTip(), hint);
    EXPECT_EQ(Combo("cmbFolderAlap")->toolTip(), hint);

    EXPECT_EQ(Edit("dfCloudPassword")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Edit("dfArchivePassword")->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(Edit("dfBackupFolder")->isReadOnly());
    EXPECT_TRUE(Edit("dfTempFolder")->isReadOnly());
    // One action on the target field (choose), two on the work folder (choose and reset to the
    // system folder) and one on the cloud password (show or hide), as the key test below uses
    // them.
    EXPECT_EQ(Edit("dfBackupFolder")->actions().size(), 1);
    EXPECT_EQ(Edit("dfTempFolder")->actions().size(), 2);
    EXPECT_EQ(Edit("dfCloudPassword")->actions().size(), 1);
    // The cloud password's button switches the mask off and on.
    form->CloudPasswordButton()->trigger();
    EXPECT_EQ(Edit("dfCloudPassword")->echoMode(), QLineEdit::Normal);
    form->CloudPasswordButton()->trigger();
    EXPECT_EQ(Edit("dfCloudPassword")->echoMode(), QLineEdit::Password);
    // The catalogue view of the filter form.
    EXPECT_EQ(T()->RecordCount(), 5);
    EXPECT_EQ(Items(Combo("cmbYearFrom")).first(), "-");
    // Nothing here may raise a box.
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SettingsForm, CreationFromStoredSettings) {
    struct Case {
        const char* name;
        std::map<QString, QString> stored;  // "<temp>", "<gone>", "<dir>" stand for folders of the test
        QString temp;                       // the work folder shown ("<sys>": the system's)
        int kind;
        QString target;
        bool targetCaptionWithFree;
        // What the settings file holds after opening: in "folder target gone" the field stays
        // empty but the gone path stays stored, and in "kind 5", which selects no entry, the
        // stored path is both shown and kept.
        QString storedTargetAfter;
        bool remember;
        QString user;
    } cases[] = {
        {"no settings file", {}, "<sys>", 0, "", false, "<none>", false, ""},
        {"work folder gone, folder target", {{"TempFolder", "<gone>"}, {"BackupFolderType", "0"}, {"BackupFolder", "<dir>"}},
         "<sys>", 0, "<dir>", true, "<dir>", false, ""},
        {"folder target gone", {{"TempFolder", "<temp>"}, {"BackupFolderType", "0"}, {"BackupFolder", "<gone>"}},
         "<temp>", 0, "", false, "<gone>", false, ""},
        {"kind 5", {{"BackupFolderType", "5"}, {"BackupFolder", "<gone>"}, {"CloudUser", "jani"}}, "<sys>", -1, "<gone>",
         false, "<gone>", false, "jani"},
        {"stored cloud path", {{"BackupFolderType", "1"}, {"BackupFolder", QString::fromUtf8("/Mentés, 2024/")},
          {"CloudUser", QString::fromUtf8("Kovács Ödön")}, {"RememberCloudUser", "1"}},
         "<sys>", 1, QString::fromUtf8("/Mentés, 2024/"), false, QString::fromUtf8("/Mentés, 2024/"), true,
         QString::fromUtf8("Kovács Ödön")},
    };
    // Each case writes its stored settings into an emptied settings file, opens the form and
    // compares what it shows and what it stores back; the placeholders expand to folders of this
    // installation.
    Make();
    // A request made at creation would reach this peer.
    TlsTestServer::Options o;
    // A raw TCP peer as the stored cloud server counts any connection; none is expected, not even
    // for a stored cloud kind, so opening the form sends no request.
    o.mode = TlsTestServer::Mode::RawTcp;
    TlsTestServer peer(o);
    const QString temp = Folder("munka"), dir = Folder("cel"), gone = inst->Path("nincs-mar");
    auto expand = [&](const QString& v) {
        if (v == "<temp>") return temp;
        if (v == "<dir>") return dir;
        if (v == "<gone>") return gone;
        // The system folder is shown with a trailing slash after systemTemp, as TMPDIR gives it.
        if (v == "<sys>") return systemTemp + "/";
        return v;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no settings file; the cloud server is written again because
        // removing the file dropped it.
        QFile::remove(SettingsFileName);
        inst->data->WriteSettingStr("CloudServer", Q(peer.host()));
        for (const auto& [key, value] : c.stored) inst->data->WriteSettingStr(key, expand(value));
        Open();
        const QString shownTemp = expand(c.temp);
        EXPECT_EQ(Edit("dfTempFolder")->text(), shownTemp);
        // Even the system folder, taken when the stored one is missing or gone, is written back as
        // TempFolder.
        EXPECT_EQ(Setting("TempFolder"), shownTemp);  // the folder taken is stored
        // Within 0.05 GB: the caption rounds to two decimals and the free space can change between
        // the two reads.
        EXPECT_NEAR(CaptionFigure(Title("grpTempPath"), QString::fromUtf8("Ideiglenes könyvtár")), FreeGB(shownTemp), 0.05);
        EXPECT_EQ(Combo("cmbBackupType")->currentIndex(), c.kind);
        const bool cloud = c.kind == 1;
        // The account controls follow the kind: enabled only for index 1, so also disabled when no
        // entry is selected.
        for (const char* name : {"chkRememberUsername", "dfCloudUsername", "lblCloudPassword", "dfCloudPassword"})
            EXPECT_EQ(C<QWidget>(name)->isEnabled(), cloud) << name;
        EXPECT_EQ(Edit("dfBackupFolder")->text(), expand(c.target));
        if (c.targetCaptionWithFree)
            EXPECT_NEAR(CaptionFigure(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár")), FreeGB(dir), 0.05);
        else
            EXPECT_EQ(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár"));
        EXPECT_EQ(Setting("BackupFolder"), expand(c.storedTargetAfter));
        EXPECT_EQ(C<QCheckBox>("chkRememberUsername")->isChecked(), c.remember);
        EXPECT_EQ(Edit("dfCloudUsername")->text(), c.user);
        // Not stored: each opening starts with the dossier kind, "Normál", "Nem", no password.
        EXPECT_EQ(Combo("cmbArchiveType")->currentIndex(), 0);
        EXPECT_EQ(Combo("cmbCompressionLevel")->currentIndex(), 2);
        EXPECT_EQ(Combo("cmbFolderAlap")->currentIndex(), 0);
        EXPECT_FALSE(C<QCheckBox>("chkArchivePassword")->isChecked());
        EXPECT_TRUE(Edit("dfArchivePassword")->text().isEmpty());
        EXPECT_EQ(Edit("dfCloudPassword")->text(), "");
        EXPECT_EQ(T()->RecordCount(), 5);
        EXPECT_FALSE(T()->Filtered());
        // Destroyed per case, so the next Open reads the settings just written.
        form.reset();
    }
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

TEST_F(SettingsForm, ACreationErrorIsShownAndEndsTheProgram) {
    Make();
    // Without the ini file Create must give null, show one error box and call the end-program
    // handler once.
    QFile::remove(inst->inst.IniFile);
    form.reset(TFormBackup::Create(nullptr));
    EXPECT_FALSE(form);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].Text, QString::fromUtf8("Az orbisca.ini nem tartalmaz adatbázis adatokat!"));
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(ended, 1);
}

// FreeSpaceCaption, GetFreeSpaceGB and ElapsedText are static and are tested without a form.
TEST_F(SettingsForm, FreeSpaceCaptionsAndElapsedTimes) {
    struct Caption {
        double value;
        const char* text;
    } captions[] = {{12.34, "Ideiglenes könyvtár (12,34 GB szabad)"},
                    {1234.5, "Ideiglenes könyvtár (1234,50 GB szabad)"},  // no thousands separator
                    {0, "Ideiglenes könyvtár (0,00 GB szabad)"},
                    {-1, "Ideiglenes könyvtár (-1,00 GB szabad)"}};
    QLocale::setDefault(QLocale(QLocale::Hungarian, QLocale::Hungary));
    // Two decimals after a decimal comma and no thousands separator, so 1234.5 gives "1234,50";
    // the -1 of an unreadable folder is shown as "-1,00".
    for (const auto& c : captions)
        EXPECT_EQ(TFormBackup::FreeSpaceCaption(QString::fromUtf8("Ideiglenes könyvtár"), c.value), QString::fromUtf8(c.text));
    // A folder that does not exist gives -1.
    EXPECT_EQ(TFormBackup::GetFreeSpaceGB("/nincs/ilyen/mappa"), -1);
    EXPECT_NEAR(TFormBackup::GetFreeSpaceGB(QDir::tempPath()), FreeGB(QDir::tempPath()), 0.05);

    struct Elapsed {
        qint64 ms;
        const char* text;
    } times[] = {
        {0, "00:00:00"},
        {999, "00:00:00"},
        {(1 * 3600 + 2 * 60 + 3) * 1000LL + 999, "01:02:03"},
        {(23 * 3600 + 59 * 60 + 59) * 1000LL, "23:59:59"},
        {(25 * 3600 + 5 * 60) * 1000LL, "25:05:00"},  // not 01:05:00: hours go on past a day
        {100 * 3600 * 1000LL, "100:00:00"},
    };
    // Milliseconds are cut off, not rounded: 999 ms gives 00:00:00, (3600+120+3)·1000+999 =
    // 3723999 ms gives 01:02:03, and 90300000 ms, 25 hours 5 minutes, gives 25:05:00.
    for (const auto& t : times) EXPECT_EQ(TFormBackup::ElapsedText(t.ms), t.text) << t.ms;
    // The separator is the locale's.
    QLocale::setDefault(QLocale(QLocale::Finnish, QLocale::Finland));
    // 3723000 ms is 1 h 2 min 3 s, written with this locale's separator.
    EXPECT_EQ(TFormBackup::ElapsedText(3723000), "01.02.03");
    QLocale::setDefault(QLocale(QLocale::Hungarian, QLocale::Hungary));
}

TEST_F(SettingsForm, TargetKindChosenByTheUser) {
    Make();
    const QString dir = Folder("cel");
    // Stored before Open, so the form starts with a folder target showing dir and a free-space
    // figure in its caption.
    inst->data->WriteSettingStr("BackupFolder", dir);
    inst->data->WriteSettingStr("CloudUser", "jani");
    Open();
    ASSERT_EQ(Edit("dfBackupFolder")->text(), dir);
    ASSERT_NE(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár"));
    // Choosing the entry already chosen changes nothing.
    Choose(Combo("cmbBackupType"), kFolder);
    EXPECT_EQ(Edit("dfBackupFolder")->text(), dir);
    // Folder to cloud: target emptied, plain caption, the user name takes the focus, stored at once.
    Choose(Combo("cmbBackupType"), kCloud);
    EXPECT_EQ(Edit("dfBackupFolder")->text(), "");
    EXPECT_EQ(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár"));
    EXPECT_EQ(QApplication::focusWidget(), Edit("dfCloudUsername"));
    EXPECT_EQ(Setting("BackupFolderType"), "1");
    EXPECT_EQ(Setting("BackupFolder"), "");
    for (const char* name : {"chkRememberUsername", "dfCloudUsername", "lblCloudPassword", "dfCloudPassword"})
        EXPECT_TRUE(C<QWidget>(name)->isEnabled()) << name;
    Edit("dfCloudPassword")->setText("titok");
    form->SetBackupFolder("/Mentések/");  // a remote path is taken as it is
    EXPECT_EQ(Edit("dfBackupFolder")->text(), "/Mentések/");
    EXPECT_EQ(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár"));
    // Choosing the cloud entry again while it is chosen keeps the remote path.
    Choose(Combo("cmbBackupType"), kCloud);
    EXPECT_EQ(Edit("dfBackupFolder")->text(), "/Mentések/");
    // Back to the folder kind: the account is kept but disabled.
    Choose(Combo("cmbBackupType"), kFolder);
    EXPECT_FALSE(Edit("dfCloudUsername")->isEnabled());
    EXPECT_EQ(Edit("dfCloudUsername")->text(), "jani");
    EXPECT_EQ(Edit("dfCloudPassword")->text(), "titok");
    EXPECT_EQ(Setting("BackupFolderType"), "0");
    // An index set by the program runs no handler.
    Combo("cmbBackupType")->setCurrentIndex(1);
    // The combo now shows the cloud entry, yet the account stays disabled and "0" stays stored.
    EXPECT_FALSE(Edit("dfCloudUsername")->isEnabled());
    EXPECT_EQ(Setting("BackupFolderType"), "0");
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SettingsForm, FolderTargetAndWorkFolderThroughTheFolderDialog) {
    Make();
    Open();
    const QString dir = Folder("cel"), temp = Folder("munka");
    // The target dialog opens at the program folder; Cancel changes nothing but still stores.
    chooserAnswer.clear();
    form->BackupFolderButton()->trigger();
    // With no target yet the dialog opens at the program folder.
    EXPECT_EQ(chooserStarts, QStringList({AppFolder}));
    EXPECT_EQ(Edit("dfBackupFolder")->text(), "");
    // Even after Cancel the kind and an empty target are written.
    EXPECT_EQ(Setting("BackupFolderType"), "0");
    EXPECT_EQ(Setting("BackupFolder"), "");
    chooserAnswer = dir;
    form->BackupFolderButton()->trigger();
    EXPECT_EQ(Edit("dfBackupFolder")->text(), dir);
    EXPECT_EQ(Setting("BackupFolder"), dir);
    // A folder target gets a free-space figure in its caption.
    EXPECT_NEAR(CaptionFigure(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár")), FreeGB(dir), 0.05);
    // The work folder's dialog opens at the work folder; the second button puts the system's back.
    chooserStarts.clear();
    chooserAnswer = temp;
    form->TempFolderButton()->trigger();
    // The work folder is still the system one here, so the dialog opens there, trailing slash
    // included.
    EXPECT_EQ(chooserStarts, QStringList({systemTemp + "/"}));
    EXPECT_EQ(Edit("dfTempFolder")->text(), temp);
    EXPECT_EQ(Setting("TempFolder"), temp);
    // A cancelled second choice keeps the folder chosen first.
    chooserAnswer.clear();
    form->TempFolderButton()->trigger();
    EXPECT_EQ(Edit("dfTempFolder")->text(), temp);
    form->TempFolderResetButton()->trigger();
    EXPECT_EQ(Edit("dfTempFolder")->text(), systemTemp + "/");
    EXPECT_EQ(Setting("TempFolder"), systemTemp + "/");
    EXPECT_TRUE(boxes.seen.empty());
}

// The buttons inside the fields answer a key while their field has the focus, and carry names for
// assistive technology that the field's description repeats with the key.
TEST_F(SettingsForm, TheButtonsInsideTheFieldsAnswerAKeyAndHaveNames) {
    Make();
    Open();
    const QString temp = Folder("munka");
    form->SetTempFolder(temp);
    chooserAnswer.clear();
    // Each case focuses a field, presses the key and checks the effect, then looks for a direct
    // child tool button with the expected accessible name and for "<key>: <name>" in the field's
    // description.
    struct Case {
        const char* field;
        QKeySequence key;
        const char* name;
        std::function<void()> expect;
    } cases[] = {
        {"dfBackupFolder", QKeySequence(Qt::Key_F4), "A mentés helyének kiválasztása",
         [&] { EXPECT_EQ(chooserStarts.size(), 1); }},
        {"dfTempFolder", QKeySequence(Qt::Key_F4), "Az ideiglenes könyvtár kiválasztása",
         [&] { EXPECT_EQ(chooserStarts, QStringList({AppFolder, temp})); }},
        {"dfTempFolder", QKeySequence(Qt::SHIFT | Qt::Key_F4), "A rendszer átmeneti könyvtárának beállítása",
         [&] { EXPECT_EQ(Edit("dfTempFolder")->text(), systemTemp + "/"); }},
        {"dfCloudPassword", QKeySequence(Qt::ALT | Qt::Key_F8), "A jelszó megmutatása vagy elrejtése",
         [&] { EXPECT_EQ(Edit("dfCloudPassword")->echoMode(), QLineEdit::Normal); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The password field takes input for the cloud kind only.
        if (std::string(c.field) == "dfCloudPassword") Choose(Combo("cmbBackupType"), kCloud);
        QLineEdit* field = Edit(c.field);
        field->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
        // c.key[0] is the sequence's first key combination, split into key and modifiers for
        // keyClick; Shift+F4 and Alt+F8 carry modifiers.
        QTest::keyClick(field, Qt::Key(c.key[0].key()), c.key[0].keyboardModifiers());
        c.expect();
        const QString name = QString::fromUtf8(c.name);
        QStringList buttons;
        for (auto* b : field->findChildren<QToolButton*>(Qt::FindDirectChildrenOnly)) buttons << b->accessibleName();
        EXPECT_TRUE(buttons.contains(name)) << buttons.join('|').toStdString();
        // The key is written in the platform's own text, followed by ": " and the button's name.
        EXPECT_TRUE(field->accessibleDescription().contains(c.key.toString(QKeySequence::NativeText) + ": " + name))
            << field->accessibleDescription().toStdString();
    }
    // The key of the work folder's field is not the target field's: F4 there chose nothing more.
    EXPECT_EQ(chooserStarts.size(), 2);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

// The real folder dialog, the program set up as its entry does, in an environment whose locale is
// not Hungarian (the test's: C): the kinds, dates and titles of its list are Hungarian.
TEST_F(SettingsForm, TheFolderDialogIsHungarianWhateverTheEnvironment) {
    // The check needs a system locale other than Hungarian; under a Hungarian one the Hungarian
    // list would prove nothing.
    ASSERT_NE(QLocale::system().language(), QLocale::Hungarian) << "run this test under a non-Hungarian locale";
    Make();
    // The program's own set-up, so the Hungarian texts must come from it and not from the
    // environment.
    SetupApplication();
    Open();
    // With the chooser hook emptied the real QFileDialog opens.
    TFormBackup::SetFolderChooser({});
    const QString folder = Folder("cel");
    // Read before the dialog lists the folder, so the expected date is the folder's own.
    const QDateTime modified = QFileInfo(folder).lastModified();
    QStringList seen;
    AnswerModal<QFileDialog>([&] { form->BackupFolderButton()->trigger(); }, [&](QFileDialog* dialog) {
        // The detail view shows the type and date columns read below.
        dialog->setViewMode(QFileDialog::Detail);
        dialog->setDirectory(inst->Path(""));
        auto* view = dialog->findChild<QTreeView*>("treeView");
        QAbstractItemModel* model = view->model();
        const auto row = [&]() -> int {
            // Row of "cel" in the shown folder, or -1 while the model has not listed it yet.
            for (int r = 0; r < model->rowCount(view->rootIndex()); ++r)
                if (model->index(r, 0, view->rootIndex()).data().toString() == "cel") return r;
            return -1;
        };
        // The file system model fills in the background, so up to 20 seconds are allowed; if the
        // row never shows, seen stays empty and the comparison below fails with both lists
        // printed.
        if (QTest::qWaitFor([&] { return row() >= 0; }, 20000)) {
            const int r = row();
            // Columns 2 and 3 of the row are its type and modification date; then the headers of
            // columns 0, 2 and 3 are read.
            for (int c : {2, 3}) seen << model->index(r, c, view->rootIndex()).data().toString();
            for (int c : {0, 2, 3}) seen << model->headerData(c, Qt::Horizontal).toString();
        }
        // Rejected, so the target is left as it was.
        dialog->reject();
    });
    const QStringList expected = {"Mappa", QLocale(QLocale::Hungarian, QLocale::Hungary).toString(modified, QLocale::ShortFormat),
                                  QString::fromUtf8("Név"), QString::fromUtf8("Típus"), QString::fromUtf8("Módosítás dátuma")};
    // Compared as joined strings so a mismatch prints both lists in full.
    EXPECT_EQ(seen.join(" | ").toStdString(), expected.join(" | ").toStdString());
    EXPECT_TRUE(boxes.seen.empty());
}

// The real folder dialog, for the target and for the work folder: it opens at the folder in the
// field with that folder selected, and "Kiválasztás" pressed at once keeps it.
TEST_F(SettingsForm, TheFolderDialogOpensAtTheCurrentFolderAndConfirmingAtOnceKeepsIt) {
    Make();
    SetupApplication();
    Open();
    // The real dialog opens for both buttons.
    TFormBackup::SetFolderChooser({});
    const QString target = Folder("archivum"), temp = Folder("munka");
    form->SetBackupFolder(target);
    form->SetTempFolder(temp);
    struct Case {
        const char* name;
        QAction* button;
        const char* field;
        QString folder;
    } cases[] = {
        {"target", form->BackupFolderButton(), "dfBackupFolder", target},
        {"work folder", form->TempFolderButton(), "dfTempFolder", temp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList selected;
        QString accept;
        AnswerModal<QFileDialog>([&] { c.button->trigger(); }, [&](QFileDialog* dialog) {
            // The dialog must open with the current folder already selected.
            selected = dialog->selectedFiles();
            QPushButton* button = dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open);
            // '&' marks a mnemonic and is dropped before the text is compared.
            accept = button->text().remove('&');
            // Pressed at once, with the preselection untouched, it must keep that folder.
            button->click();
        });
        EXPECT_EQ(selected, QStringList{c.folder});
        EXPECT_EQ(accept, QString::fromUtf8("Kiválasztás"));
        EXPECT_EQ(Edit(c.field)->text(), c.folder);
    }
    EXPECT_EQ(Setting("BackupFolder"), target);
    EXPECT_EQ(Setting("TempFolder"), temp);
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SettingsForm, ArchiveOptionsFollowTheKind) {
    Make();
    Open();
    struct Case {
        QString kind;
        // Whether the compression, #Alap and archive-password controls show for that kind; the
        // list comes back to each kind, so showing after hiding is covered too.
        bool compression, alap, password;
    } cases[] = {{kDossier, true, false, false}, {kStandalone, true, true, true}, {kPackage, false, false, false},
                 {kStandalone, true, true, true}, {kDossier, true, false, false}};
    // The controls keep their places whatever the kind shows or hides: a second click lands where
    // the first one did.
    const auto placeOf = [this](const char* name) {
        // Pending events are handled first, so the layout has settled before the place is read.
        QCoreApplication::processEvents();
        QWidget* w = C<QWidget>(name);
        // In form coordinates, so a move of the control inside its parent counts as well.
        return QRect(w->mapTo(form.get(), QPoint(0, 0)), w->size());
    };
    const QRect kindPlace = placeOf("cmbArchiveType");
    const QRect levelPlace = placeOf("cmbCompressionLevel");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.toStdString());
        Choose(Combo("cmbArchiveType"), c.kind);
        EXPECT_EQ(placeOf("cmbArchiveType"), kindPlace);
        // The level combo's place is compared only when it is shown.
        if (c.compression) EXPECT_EQ(placeOf("cmbCompressionLevel"), levelPlace);
        EXPECT_EQ(C<QWidget>("lblCompressionLevel")->isVisible(), c.compression);
        EXPECT_EQ(C<QWidget>("cmbCompressionLevel")->isVisible(), c.compression);
        EXPECT_EQ(C<QWidget>("lblFolderAlap")->isVisible(), c.alap);
        EXPECT_EQ(C<QWidget>("cmbFolderAlap")->isVisible(), c.alap);
        EXPECT_EQ(C<QWidget>("chkArchivePassword")->isVisible(), c.password);
        EXPECT_EQ(C<QWidget>("dfArchivePassword")->isVisible(), c.password);
        // The archive password field stays disabled until its box is ticked, whatever the kind.
        EXPECT_FALSE(Edit("dfArchivePassword")->isEnabled());
    }
    // A password typed for the stand-alone kind: the box enables the field, unticking forgets it.
    Choose(Combo("cmbArchiveType"), kStandalone);
    auto* box = C<QCheckBox>("chkArchivePassword");
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(Edit("dfArchivePassword")->isEnabled());
    QTest::keyClicks(Edit("dfArchivePassword"), "titok");
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(Edit("dfArchivePassword")->isEnabled());
    EXPECT_EQ(Edit("dfArchivePassword")->text(), "");
    // Choosing the same kind again keeps everything; another kind forgets password and #Alap.
    QTest::mouseClick(box, Qt::LeftButton);
    QTest::keyClicks(Edit("dfArchivePassword"), "titok");
    // #Alap set to "Igen" so that the kind change below can be seen to reset it.
    Choose(Combo("cmbFolderAlap"), "Igen");
    Choose(Combo("cmbArchiveType"), kStandalone);
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(Edit("dfArchivePassword")->text(), "titok");
    Choose(Combo("cmbArchiveType"), kPackage);
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(Edit("dfArchivePassword")->text(), "");
    EXPECT_EQ(Combo("cmbFolderAlap")->currentIndex(), 0);
    // Back to stand-alone: the box stays unticked and the field disabled.
    Choose(Combo("cmbArchiveType"), kStandalone);
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(Edit("dfArchivePassword")->isEnabled());
    // An index set by the program runs no handler.
    Combo("cmbArchiveType")->setCurrentIndex(2);
    // The combo shows the package kind, yet the password box, shown for stand-alone, stays
    // visible.
    EXPECT_TRUE(C<QWidget>("chkArchivePassword")->isVisible());
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SettingsForm, ChecksRefuseTheEarliestFaultAndLeaveTheCatalogueAsItWas) {
    REQUIRE_WEBDAV(e);
    Make();
    // LoginPeer stands as the cloud server and counts login requests; Expect sets the one user and
    // password pair it accepts.
    LoginPeer peer(e);
    inst->data->WriteSettingStr("CloudServer", Q(peer.Host()));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    const QString temp = Folder("munka"), dir = Folder("cel"), gone = inst->Path("eltunt");
    // With blanks around both, a login that trimmed either would be refused by the peer.
    const QString goodUser = QString::fromUtf8(" Ödön "), goodPassword = QString::fromUtf8(" jel szó ");
    peer.Expect(goodUser, goodPassword);
    // One row per refusal or handover: its inputs, the expected box and how many login requests it
    // may cost.
    struct Row {
        const char* name;
        std::vector<int> ticked;
        const char* hideWithName;  // a company name chosen in the combo (hiding other rows)
        QString temp;              // "<temp>": a folder; "<gone>": a folder removed after it was taken
        int kind;                  // -1: a stored kind that selects no entry
        QString user, password, target;  // target "<dir>": an existing folder
        int archive;
        bool archivePasswordTicked;
        QString archivePassword;
        QString message;
        int logins;
    } rows[] = {
        {"nothing ticked", {}, nullptr, "", 1, "", "", "", 1, true, "", kNoRow, 0},
        {"ticked row hidden by a combo", {3}, "Őszibarack Zrt.", "", 1, "", "", "", 1, true, "", kNoTemp, 0},
        {"blank work folder", {1}, nullptr, "   ", 0, "", "", "", 0, false, "", kNoTemp, 0},
        {"work folder gone", {1}, nullptr, "<gone>", 1, "  ", "", "", 1, true, "", kTempGone, 0},
        {"blank user", {1}, nullptr, "<temp>", 1, " \t ", "x", "", 1, true, "", kNoUser, 0},
        {"blank password", {1}, nullptr, "<temp>", 1, "a", "  ", "", 1, true, "", kNoPassword, 0},
        {"blank remote path", {1}, nullptr, "<temp>", 1, "a", "p", " ", 1, true, "", kNoPath, 0},
        {"wrong login", {1}, nullptr, "<temp>", 1, "a", "p", "/X/", 1, true, "  ", kWrongLogin, 1},
        {"the user name is sent untrimmed", {1}, nullptr, "<temp>", 1, QString::fromUtf8("Ödön"), goodPassword, "/X/", 0,
         false, "", kWrongLogin, 1},
        {"no kind selected", {1}, nullptr, "<temp>", -1, "", "p", "/X/", 0, false, "", kNoUser, 0},
        {"no folder target", {1}, nullptr, "<temp>", 0, "a", "", "", 1, true, "  ", kNoTarget, 0},
        {"archive password of blanks", {1}, nullptr, "<temp>", 0, "", "", "<dir>", 1, true, "  ", kNoArchivePassword, 0},
        {"cloud run with blanks around user and password", {4, 3}, "Őszibarack Zrt.", "<temp>", 1, goodUser, goodPassword,
         "/X/", 2, false, "", kAborted, 1},
        {"folder run with a password with blanks around it", {2}, nullptr, "<temp>", 0, "", "", "<dir>", 1, true, " q ",
         kAborted, 0},
    };
    // Rows walk the checks in order: "ticked row hidden by a combo" is refused for the work
    // folder, not for rows, so a hidden ticked row counts; "wrong login" also has a blank archive
    // password, but the login comes first and costs one request; with no kind selected the user
    // check applies as for the cloud.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Open();
        Tick(r.ticked);
        if (r.hideWithName) Choose(Combo("cmbName"), QString::fromUtf8(r.hideWithName));
        // The last row is made current, so the capture compares the current record too.
        T()->SetCurrentIndex(T()->RecordCount() - 1);
        if (r.kind >= 0) Choose(Combo("cmbBackupType"), r.kind == 1 ? kCloud : kFolder);
        else Combo("cmbBackupType")->setCurrentIndex(-1);
        QString tempText = r.temp;
        if (r.temp == "<temp>") tempText = temp;
        if (r.temp == "<gone>") {
            // The folder exists while the form takes it and is removed afterwards, so the form
            // holds a path that is gone.
            QDir().mkpath(gone);
            form->SetTempFolder(gone);
            QDir(gone).removeRecursively();
            tempText = gone;
        }
        // setText reaches the read-only field; the blank row puts three spaces in it.
        if (r.temp != "<gone>") Edit("dfTempFolder")->setText(tempText);
        Edit("dfCloudUsername")->setText(r.user);
        Edit("dfCloudPassword")->setText(r.password);
        if (r.target == "<dir>") form->SetBackupFolder(dir);
        else Edit("dfBackupFolder")->setText(r.target);
        // The archive kind is chosen through its text, looked up by the row's index.
        Choose(Combo("cmbArchiveType"), Items(Combo("cmbArchiveType"))[r.archive]);
        if (r.archivePasswordTicked) C<QCheckBox>("chkArchivePassword")->setChecked(true);
        Edit("dfArchivePassword")->setText(r.archivePassword);

        // Taken before the click; after any refusal the table must match it exactly.
        const CatalogueState before = Capture(T());
        std::optional<HandOver> handed;
        TFormBackup::SetRunObserver([&](TFormBackupProcess& p) {
            handed = HandOver{p.FCloudUrl, p.FCloudUser, p.FCloudPassword, p.FTargetFolder, p.FTempFolder,
                              p.FArchivePassword, p.FArchiveType, p.FCompressionLevel, p.FIncludeAlap,
                              !form->isVisible(), Capture(T())};
            // Aborting at once ends a handed run without archiving, with kAborted as its box.
            p.FAbort = true;
        });
        boxes.seen.clear();
        const int requestsBefore = peer.Requests();
        ClickBackup();
        TFormBackup::SetRunObserver({});

        ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
        EXPECT_EQ(boxes.seen[0].Text, r.message);
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        // Only rows that reach the login check cost a request; a row refused earlier sends none.
        EXPECT_EQ(peer.Requests() - requestsBefore, r.logins);
        EXPECT_EQ(Capture(T()), before);
        EXPECT_TRUE(form->isVisible());
        // The inputs are kept.
        EXPECT_EQ(Edit("dfCloudUsername")->text(), r.user);
        EXPECT_EQ(Edit("dfCloudPassword")->text(), r.password);
        EXPECT_EQ(Edit("dfTempFolder")->text(), tempText);
        // A run is handed over only when every check passed, which here is each row ending in
        // kAborted.
        EXPECT_EQ(handed.has_value(), r.message == kAborted);
        if (handed) {
            const bool cloud = r.kind == 1;
            EXPECT_TRUE(handed->formHidden);
            // goodUser, with blanks around it and accented letters, is sent percent-encoded as one
            // path segment: blanks as %20 and each accented letter as its two UTF-8 bytes.
            EXPECT_EQ(handed->cloudUrl, cloud ? "https://" + Q(peer.Host()) + "/remote.php/dav/files/%20%C3%96d%C3%B6n%20"
                                              : QString());
            // Folder runs get no cloud address, user or password.
            EXPECT_EQ(handed->cloudUser, cloud ? r.user : QString());
            EXPECT_EQ(handed->cloudPassword, cloud ? r.password : QString());
            EXPECT_EQ(handed->target, r.target == "<dir>" ? dir : r.target);
            // The work folder is handed on with a trailing slash added.
            EXPECT_EQ(handed->temp, temp + "/");
            EXPECT_EQ(handed->kind, r.archive);
            EXPECT_EQ(handed->compression, 2);  // also when the kind hides it
            EXPECT_EQ(handed->alap, 0);
            EXPECT_EQ(handed->archivePassword, r.archivePassword);
            // The run sees exactly the ticked rows, hidden ones too, with the grid suspended.
            EXPECT_EQ(handed->catalogue.filter, "DB_SELECTED = 1");
            EXPECT_TRUE(handed->catalogue.filtered);
            EXPECT_TRUE(handed->catalogue.suspended);
            // In the cloud row ids 4 and 3 are ticked and 3 is hidden by the name filter, yet both
            // are handed over.
            QList<int> ticked = handed->catalogue.visible;
            std::sort(ticked.begin(), ticked.end());
            QList<int> expected(r.ticked.begin(), r.ticked.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(ticked, expected);
        }
        form.reset();
    }
    // Every login asked for the files root of the name as typed, encoded as one segment, as a
    // collection.
    for (const std::string& line : peer.RequestLines()) {
        // rfind(prefix, 0) == 0 is a starts-with test; each PROPFIND path must also end in a
        // slash, a collection.
        EXPECT_EQ(line.rfind("PROPFIND /remote.php/dav/files/", 0), 0u) << line;
        EXPECT_TRUE(line.ends_with("/ HTTP/1.1")) << line;
    }
}

TEST_F(SettingsForm, EveryOutcomeOfARunEndsInItsBoxWithTheCatalogueAsBefore) {
    const QString dir = OpenForPackages();
    // Ids 2 and 4 are ticked; the year filter hides 4, and current index 1 is id 2 among the shown
    // 5, 2, 3.
    Tick({2, 4});
    Choose(Combo("cmbYearFrom"), "2023");  // hides 4 (2021)
    T()->SetCurrentIndex(1);

    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(22, 0));
    // The clock hook returns `now`; each outcome moves it during the run to set the elapsed time.
    TFormBackup::SetClock([&] { return now; });
    struct Outcome {
        const char* name;
        std::function<void(TFormBackupProcess&)> during;
        // The expected box texts in order; only their count and the last text are compared.
        QStringList boxes;
        TMsgIcon icon;
    } outcomes[] = {
        {"success after 25 hours and 5 minutes", [&](TFormBackupProcess&) { now = now.addSecs(25 * 3600 + 5 * 60); },
         {kSuccess + "25:05:00"}, TMsgIcon::Information},
        {"success within a minute", [&](TFormBackupProcess&) { now = now.addMSecs(59999); }, {kSuccess + "00:00:59"},
         TMsgIcon::Information},
        {"failure: the target folder went away",
         [&](TFormBackupProcess&) { QDir(dir).removeRecursively(); },
         {"<the run's own box>", kFailed}, TMsgIcon::Error},
        {"aborted", [](TFormBackupProcess& p) { p.FAbort = true; }, {kAborted}, TMsgIcon::Error},
        {"an error while the run is set up",
         [](TFormBackupProcess&) { throw std::runtime_error("Nem sikerült előkészíteni a mentést."); },
         {QString::fromUtf8("Nem sikerült előkészíteni a mentést.")}, TMsgIcon::Error},
    };
    // For instance 25·3600+5·60 = 90300 s gives "25:05:00" and 59999 ms gives "00:00:59", the last
    // 999 ms cut off; for the failure the run's own box comes first and kFailed last.
    for (const auto& o : outcomes) {
        SCOPED_TRACE(o.name);
        // Each outcome starts from an empty target, so that no package of the one before is there
        // to be replaced.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        const CatalogueState before = Capture(T());
        // The shown rows and the current id must be as set above before every outcome, showing the
        // previous run put them back.
        ASSERT_EQ(before.visible, QList<int>({5, 2, 3}));
        ASSERT_EQ(before.currentId, 2);
        bool hidden = false;
        QList<int> running;
        TFormBackup::SetRunObserver([&](TFormBackupProcess& p) {
            hidden = !form->isVisible();
            running = VisibleIds(T());
            // Each outcome's effect runs inside the observer, while the run is under way.
            o.during(p);
        });
        boxes.seen.clear();
        ClickBackup();
        EXPECT_TRUE(hidden);
        // The run sees both ticked rows, the hidden 4 first, in the catalogue's order.
        EXPECT_EQ(running, QList<int>({4, 2}));  // catalogue order: 2021, then 2023
        ASSERT_EQ(boxes.seen.size(), size_t(o.boxes.size())) << boxes.Texts().join("\n").toStdString();
        EXPECT_EQ(boxes.seen.back().Text, o.boxes.back());
        EXPECT_EQ(boxes.seen.back().Icon, o.icon);
        EXPECT_EQ(Capture(T()), before);
        EXPECT_TRUE(form->isVisible());
        // No progress form is left as a child of the settings form.
        EXPECT_FALSE(form->findChild<TFormBackupProcess*>());  // freed
    }
    // The folder the failed run lost is empty again; the same rows can be saved again at once.
    EXPECT_TRUE(QDir(dir).entryList(QDir::Files).isEmpty());
    TFormBackup::SetRunObserver({});
    boxes.seen.clear();
    ClickBackup();
    ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
    // The clock stands still with no observer, so the elapsed time is zero.
    EXPECT_EQ(boxes.seen[0].Text, kSuccess + "00:00:00");
    // One package for each of ids 2 and 4.
    EXPECT_EQ(QDir(dir).entryList({"*_25.OB2"}, QDir::Files).size(), 2);
}

// After an Abort part-way the last box says which company-years were archived, and where.
TEST_F(SettingsForm, TheLastBoxAfterAnAbortNamesTheCompanyYearsArchived) {
    OpenForPackages();
    Tick({2, 4});
    TFormBackupProcess* process = nullptr;
    // Keeps the progress form, so the commit hook can read its current company-year.
    TFormBackup::SetRunObserver([&](TFormBackupProcess& p) { process = &p; });
    QString placed, row;
    // The hook gets the path of each archive as it is placed; only the first is taken, then the
    // run is aborted as its Abort button would; the previous hook is restored after the click.
    const auto previous = TFormBackupProcess::SetCommitHook([&](const QString& path) {
        if (!placed.isEmpty()) return;
        placed = path;
        row = process->FCompanyId + " (" + process->FDataYear + ")";
        process->btnAbortClick();
    });
    boxes.seen.clear();
    ClickBackup();
    TFormBackupProcess::SetCommitHook(previous);
    TFormBackup::SetRunObserver({});
    ASSERT_FALSE(placed.isEmpty());
    ASSERT_FALSE(boxes.seen.empty());
    // The last box lists each finished company-year as "<company> (<year>): <path>", here the one
    // placed before the abort.
    EXPECT_EQ(boxes.seen.back().Text, QString::fromUtf8("A mentési művelet meg lett szakítva!\r\nEzeknek a cég éveknek a "
                                                        "mentése elkészült:\r\n") +
                                          row + ": " + placed);
}

// The run's time counts from the answer to the replacement question: the time the question
// waited for the user is not the run's.
// A dossier whose company database cannot be read: the run makes every archive and record and
// ends in one box that names the company-year, its database and why, and the record's empty fields.
TEST_F(SettingsForm, ARunWithAnUnreadableCompanyDatabaseEndsInABoxNamingIt) {
    Make({std::nullopt, true, true});
    const QString temp = Folder("munka"), dir = Folder("cel");
    Open();
    form->SetTempFolder(temp);
    form->SetBackupFolder(dir);
    Choose(Combo("cmbArchiveType"), kDossier);
    // Deleting the database file of DB_ID 1 leaves its company data unreadable while the rest of
    // the installation stays.
    const fixtures::CompanyYear& missing = *inst->inst.FindYear(1);
    ASSERT_TRUE(QFile::remove(missing.File));
    // Ids 1 and 2: the unreadable year and one that reads normally.
    Tick({1, 2});
    TFormBackup::SetClock([] { return QDateTime(QDate(2026, 3, 1), QTime(22, 0)); });
    ClickBackup();
    ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
    // One warning box: the company-year with its file, the reason with the system's text for
    // ENOENT, then the elapsed time, zero with the fixed clock.
    EXPECT_EQ(boxes.seen[0].Text,
              QString::fromUtf8("A mentési művelet véget ért, de az alábbi cég évek adatbázisából nem sikerült beolvasni a "
                                "cég adatait, ezért archiválási jegyzékükben üresen maradt az ügyfél neve, adószáma és a "
                                "könyvvizsgáló:\r\nCEG001 2022 (") +
                  missing.File + "): A(z) " + missing.File + QString::fromUtf8(" adatbázis nem nyitható meg: ") +
                  SystemText(ENOENT) + QString::fromUtf8(".\r\n\r\nA mentés ideje: 00:00:00"));
    // Both dossiers and both records are still written.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files),
              QStringList({"CEG001_2022.pdf", "CEG001_2022.zip", "CEG001_2023.pdf", "CEG001_2023.zip"}));
}

TEST_F(SettingsForm, TheRunsTimeCountsFromTheAnswerToTheReplacementQuestion) {
    const QString dir = OpenForPackages();
    Tick({2});
    QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(22, 0));
    TFormBackup::SetClock([&] { return now; });
    // Each run's work takes 16 s; the question waits 41 s for its answer.
    bool begun = false;
    // Adds 16 s once per run: std::exchange returns the old flag and sets it, so only the first
    // step of a run moves the clock.
    const auto previousSteps = TFormBackupProcess::SetStepObserver([&](int, bool) {
        if (!std::exchange(begun, true)) now = now.addSecs(16);
    });
    // A box with a Yes button is the replacement question; it adds 41 s and is answered Yes, every
    // other box gets OK.
    boxes.respond = [&](const TMessageBoxRequest& r) {
        if (r.Buttons & mbYes) now = now.addSecs(41);
        return r.Buttons & mbYes ? int(mbYes) : int(mbOK);
    };
    ClickBackup();
    // First run: no package yet, so no question, and 16 s.
    ASSERT_EQ(boxes.Texts(), QStringList{kSuccess + "00:00:16"});
    boxes.seen.clear();
    // Reset so the second run's first step moves the clock again.
    begun = false;
    ClickBackup();  // the package is there now: the question comes first
    TFormBackupProcess::SetStepObserver(previousSteps);
    ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen[0].Buttons & mbYes) << boxes.seen[0].Text.toStdString();
    // 16 s again, not 57 s: the 41 s the question waited are not counted.
    EXPECT_EQ(boxes.seen[1].Text, kSuccess + "00:00:16");
}

TEST_F(SettingsForm, EscOrTheCloseButtonStoresTheCloudUser) {
    Make();
    struct Case {
        const char* name;
        bool remember;
        bool esc;
    } cases[] = {{"Esc in the user name field", true, true}, {"close button, not remembered", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        Choose(Combo("cmbBackupType"), kCloud);
        C<QCheckBox>("chkRememberUsername")->setChecked(c.remember);
        QLineEdit* user = Edit("dfCloudUsername");
        user->setFocus();
        user->setText(QString::fromUtf8("Kovács Ödön"));
        Edit("dfCloudPassword")->setText("titok");
        int result = -1;
        // Queued, so the key or the close comes once the modal loop below is running.
        QTimer::singleShot(0, [&] {
            // Esc goes to the focused widget, the user name field.
            if (c.esc) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            else form->close();
        });
        result = TModalRunner::Run(form.get());
        EXPECT_FALSE(form->isVisible());
        // Both ways end the form with the result 2.
        EXPECT_EQ(result, 2);
        // Remembered, the name is stored; not remembered, an empty name is stored and the flag is
        // "0".
        EXPECT_EQ(Setting("CloudUser"), c.remember ? QString::fromUtf8("Kovács Ödön") : QString());
        EXPECT_EQ(Setting("RememberCloudUser"), c.remember ? "1" : "0");
        form.reset();
    }
    // The password is never stored.
    QFile ini(SettingsFileName);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    // Searches the raw settings file for the password text.
    EXPECT_FALSE(ini.readAll().contains("titok"));
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(SettingsForm, TickingAllRowsShownFollowsTheWalkAndKeepsTheRecordNumber) {
    Make();
    Open();
    // Id 4 is ticked and then hidden by the year filter.
    Tick({4});
    Choose(Combo("cmbYearFrom"), "2023");
    ASSERT_EQ(VisibleIds(T()), QList<int>({5, 2, 3}));
    T()->SetCurrentIndex(1);
    QList<int> walked;
    // Records every change of the current row while "select all" runs.
    const auto c = QObject::connect(T(), &TMemTable::CurrentChanged, [&](int index) { walked << index; });
    QTest::mouseClick(C<QToolButton>("btnSelectALl"), Qt::LeftButton);
    QObject::disconnect(c);
    EXPECT_EQ(walked, QList<int>({0, 1, 2, 1}));  // row by row, then back to the record number
    auto ticked = [&] {
        const CatalogueState s = Capture(T());
        QList<int> ids;
        for (const auto& [id, mark] : s.marks)
            if (mark) ids << id;
        return ids;
    };
    // The shown rows 2, 3 and 5, plus the hidden 4 ticked before.
    EXPECT_EQ(ticked(), QList<int>({2, 3, 4, 5}));
    // The current record is back at id 2, index 1.
    EXPECT_EQ(T()->FieldByName("DB_ID").toInt(), 2);
    QTest::mouseClick(C<QToolButton>("btnDeselectAll"), Qt::LeftButton);
    EXPECT_EQ(ticked(), QList<int>({4}));  // the hidden row keeps its mark
    // Focus on the grid so the Ctrl shortcuts reach it.
    form->Grid()->setFocus();
    QTest::keyClick(form->Grid(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(ticked(), QList<int>({2, 3, 4, 5}));
    // Index 2 is id 3, which must stay current after Ctrl+D.
    T()->SetCurrentIndex(2);
    QTest::keyClick(form->Grid(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(ticked(), QList<int>({4}));
    EXPECT_EQ(T()->FieldByName("DB_ID").toInt(), 3);
    EXPECT_TRUE(boxes.seen.empty());
}

// Receives the addresses the desktop would open.
class HelpUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    // Found by the name "open" passed to setUrlHandler; Q_OBJECT needs the moc output included at
    // the file's end.
    void open(const QUrl& url) { opened << url; }
};

TEST_F(SettingsForm, HelpOpensOnlyWebAddresses) {
    Make();
    HelpUrlCatcher catcher;
    // Handlers for these schemes catch any address the form hands on, allowed or not; they are
    // removed after the cases.
    const char* schemes[] = {"https", "http", "file", "ftp", "mailto", "javascript", "smb"};
    for (const char* s : schemes) QDesktopServices::setUrlHandler(s, &catcher, "open");
    struct Case {
        QString setting;  // null: not set
        QString opened;   // empty: nothing handed to the desktop
    } cases[] = {
        {QString(), "https://sorvellum.hu/obtools/sugo"},
        {"https://example.hu/sugo?lap=mentes", "https://example.hu/sugo?lap=mentes"},
        {"  HTTP://example.hu/sugo  ", "http://example.hu/sugo"},
        {"file:///etc/passwd", ""},
        {"ftp://example.hu/sugo", ""},
        {"javascript:alert(1)", ""},
        {"mailto:help@example.hu", ""},
        {"smb://server/share", ""},
        {"https:///nincs-gep", ""},
        {"", ""},
    };
    // The first case leaves the setting unwritten and must stay first, since later cases write it
    // and nothing removes it; blanks are trimmed and "HTTP" lowercased, and only http and https
    // with a host are opened.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.toStdString());
        if (!c.setting.isNull()) inst->data->WriteSettingStr("HelpUrl", c.setting);
        Open();
        catcher.opened.clear();
        QTest::mouseClick(C<QToolButton>("btnHelp"), Qt::LeftButton);
        if (c.opened.isEmpty()) EXPECT_TRUE(catcher.opened.isEmpty());
        else EXPECT_EQ(catcher.opened, QList<QUrl>({QUrl(c.opened)}));
        form.reset();
    }
    for (const char* s : schemes) QDesktopServices::unsetUrlHandler(s);
    EXPECT_TRUE(boxes.seen.empty());
}

// The offscreen platform hands a web page to no browser, as a desktop without one: the box tells
// the address instead.
TEST_F(SettingsForm, HelpWithoutABrowserShowsTheAddress) {
    Make();
    // The blanks around the stored address do not appear in the box.
    inst->data->WriteSettingStr("HelpUrl", " https://example.hu/sugo?lap=mentes ");
    Open();
    QTest::mouseClick(C<QToolButton>("btnHelp"), Qt::LeftButton);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].Text, QString::fromUtf8("A súgó oldalát nem sikerült megnyitni, mert nem található "
                                                    "webböngésző.\r\nA súgó címe:\r\nhttps://example.hu/sugo?lap=mentes"));
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
    // The box offers OK only.
    EXPECT_EQ(boxes.seen[0].Buttons, mbOK);
}

TEST_F(SettingsForm, CloudTargetThroughTheRealFolderBrowser) {
    REQUIRE_WEBDAV(e);
    Make();
    inst->data->WriteSettingStr("CloudServer", Q(e.host));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    // The server writes such a name encoded (lower-case escapes, "+" as it stands); the tree, the
    // target field and the stored target show it as it was made.
    const std::string folder = WebDavTestEnv::Unique("Ügyfél mappa+Cél");
    ASSERT_EQ(MakeRemoteFolder(e, folder), 201);
    const QString node = Q(folder);
    Open();
    Choose(Combo("cmbBackupType"), kCloud);
    QTest::keyClicks(Edit("dfCloudUsername"), Q(e.user1));
    int browsers = 0;
    QString preselected;
    // The target button blocks in the browser's modal loop, so a timer polls every 20 ms for the
    // browser, then stops and deletes itself; it records the preselected entry, makes `text`
    // current among the server's folders and presses Select or Cancel.
    auto pick = [&](const QString& text, bool ok) {
        auto* timer = new QTimer(form.get());
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [&browsers, &preselected, timer, text, ok] {
            auto* b = ActiveModal<TFormWebDavBrowser>();
            if (!b) return;
            timer->stop();
            timer->deleteLater();
            ++browsers;
            auto* tree = b->findChild<QTreeView*>("tvBrowse");
            const QModelIndexList selected = tree->selectionModel()->selectedIndexes();
            preselected = selected.isEmpty() ? QString() : selected.first().data().toString();
            const QModelIndex root = tree->model()->index(0, 0);
            // root.isValid() guards a tree with no top-level entry.
            for (int i = 0; root.isValid() && i < tree->model()->rowCount(root); ++i)
                if (tree->model()->index(i, 0, root).data().toString() == text)
                    tree->setCurrentIndex(tree->model()->index(i, 0, root));
            QTest::mouseClick(b->findChild<QPushButton*>(ok ? "btnSelect" : "btnCancel"), Qt::LeftButton);
        });
        timer->start();
    };
    struct Refusal {
        QString password;
        QString message;
    } refusals[] = {{"  ", kNoPassword}, {"rossz jelszó", kWrongLogin}};
    // Refused before any browser opens: a blank password, then a wrong one after a login request.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message.toStdString());
        Edit("dfCloudPassword")->setText(r.password);
        boxes.seen.clear();
        form->BackupFolderButton()->trigger();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].Text, r.message);
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        EXPECT_EQ(Edit("dfBackupFolder")->text(), "");
        // Kind and target are stored also after a refusal.
        EXPECT_EQ(Setting("BackupFolderType"), "1");
        EXPECT_EQ(Setting("BackupFolder"), "");
    }
    EXPECT_EQ(browsers, 0);

    Edit("dfCloudPassword")->setText(Q(e.password1));
    boxes.seen.clear();
    pick(node, true);
    form->BackupFolderButton()->trigger();
    EXPECT_EQ(browsers, 1);
    const QString chosen = "/" + node + "/";  // the folder's path below the files root
    EXPECT_EQ(Edit("dfBackupFolder")->text(), chosen);
    // A remote target gets no free-space figure.
    EXPECT_EQ(Title("grpBackupPath"), QString::fromUtf8("Cél könyvtár"));
    EXPECT_EQ(Setting("BackupFolderType"), "1");
    EXPECT_EQ(Setting("BackupFolder"), chosen);
    // The browser opens at the current target; Cancel leaves the target as it was.
    pick("", false);
    form->BackupFolderButton()->trigger();
    EXPECT_EQ(browsers, 2);
    // Opened again, the browser preselects the current target.
    EXPECT_EQ(preselected, node);
    EXPECT_EQ(Edit("dfBackupFolder")->text(), chosen);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

TEST(ModalRunner, AFormThatHidesItselfStaysInItsLoopUntilItFinishes) {
    QDialog dialog;
    QStringList events;
    QTimer::singleShot(0, [&] {
        // Hiding inside the loop does not end Run; 20 ms later the dialog is still running, shows
        // again and ends with 7.
        dialog.hide();
        events << "hidden";
        QTimer::singleShot(20, [&] {
            events << "still running";
            dialog.show();
            QTimer::singleShot(0, [&] { dialog.done(7); });
        });
    });
    EXPECT_EQ(TModalRunner::Run(&dialog), 7);
    EXPECT_EQ(events, QStringList({"hidden", "still running"}));
    EXPECT_FALSE(dialog.isVisible());
    // Esc (reject) ends it with the rejected result.
    QTimer::singleShot(0, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
    // Esc rejects, and QDialog::Rejected is 0.
    EXPECT_EQ(TModalRunner::Run(&dialog), QDialog::Rejected);
    // A form destroyed while it runs ends the wait.
    auto* doomed = new QDialog;
    QTimer::singleShot(0, [doomed] { delete doomed; });
    // A form deleted while it runs ends Run with 0.
    EXPECT_EQ(TModalRunner::Run(doomed), 0);
}

// The login check of the target button and of "Archiválás" keeps the window answering while a
// server trickles its answer, can be stopped with the waiting box's Mégsem (no box follows), and
// says the real reason when it fails instead of blaming the password.
TEST_F(SettingsForm, TheLoginCheckKeepsTheWindowAnsweringAndTellsItsReason) {
    REQUIRE_WEBDAV(e);
    Make();
    // A server whose certificate the test CA signed, trickling its answers.
    TlsTestServer::Options o = TlsTestServer::SignedFor(e, TlsTestServer::Mode::Trickle);
    o.foldersExist = false;
    o.trickleMs = 5;
    o.respond = [](const std::string&) { return TlsTestServer::Multistatus(0, true); };
    // Requests carrying the Basic credentials of the first user set below trickle their answer;
    // any other request is never answered.
    o.modeOf = [](const std::string& head) {
        return head.find("Authorization: Basic " + QByteArray("lassu:jelszo").toBase64().toStdString()) !=
                       std::string::npos
                   ? TlsTestServer::Mode::Trickle
                   : TlsTestServer::Mode::Silent;
    };
    TlsTestServer peer(o);
    inst->data->WriteSettingStr("CloudServer", Q(peer.host()));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    Open();
    Tick({1});
    Edit("dfTempFolder")->setText(Folder("munka"));
    Choose(Combo("cmbBackupType"), kCloud);
    Edit("dfBackupFolder")->setText("/X/");

    // A trickling answer: the check passes, the window handled its events all along.
    Edit("dfCloudUsername")->setText("lassu");
    Edit("dfCloudPassword")->setText("jelszo");
    QTimer meter;
    QElapsedTimer clock;
    // Notes the longest gap between the meter's 10 ms ticks; a blocked event loop would show as
    // one long gap.
    qint64 last = 0, longest = 0;
    QObject::connect(&meter, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    clock.start();
    meter.start(10);
    EXPECT_NO_THROW(form->CheckCloudAccount(true));
    meter.stop();
    // More than a second in all, so the answer was slow; no gap reaching 500 ms means events were
    // handled throughout.
    EXPECT_GT(clock.elapsed(), 1000);  // it did trickle
    EXPECT_LT(longest, 500);

    // A server that never answers: Mégsem on the waiting box ends the check at once, silently.
    Edit("dfCloudUsername")->setText("nema");
    auto* press = new QTimer(form.get());
    std::chrono::steady_clock::time_point pressedAt{};
    // Every 200 ms looks for the long-work box by its object name and presses its only push
    // button; pressedAt records when.
    QObject::connect(press, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != kLongWorkBoxName) return;
        press->stop();
        pressedAt = std::chrono::steady_clock::now();
        QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
    });
    press->start(200);
    boxes.seen.clear();
    ClickBackup();
    // The waiting box must have appeared.
    ASSERT_NE(pressedAt, std::chrono::steady_clock::time_point{});
    // The check ends within a second of the press.
    EXPECT_LT(std::chrono::steady_clock::now() - pressedAt, std::chrono::seconds(1));
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(form->isVisible());

    // A certificate the program refuses: said so, the password is not blamed.
    inst->data->WriteSettingStr("CloudServer", Q(e.host));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.rogueCaFile));
    Edit("dfCloudUsername")->setText(Q(e.user1));
    Edit("dfCloudPassword")->setText(Q(e.password1));
    boxes.seen.clear();
    form->BackupFolderButton()->trigger();
    ASSERT_EQ(boxes.seen.size(), 1u);
    // The message names the certificate, not the password.
    EXPECT_TRUE(boxes.seen[0].Text.startsWith(QString::fromUtf8("A felhő szerverének tanúsítványát a program nem fogadta el.")))
        << boxes.seen[0].Text.toStdString();
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
}

#include "backup_settings_test.moc"
