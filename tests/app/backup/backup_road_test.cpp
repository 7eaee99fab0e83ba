// The whole road through the real widgets: the start form, the login, the backup settings form,
// runs of the OB2 package and the audit-dossier kinds to a folder and to the private WebDAV
// server, the archives read back with independent tools and the result boxes read.
#include "SettingsFormSupport.h"

#include "HttpClient.h"
#include "catalogue/ZelDBGridV2.h"
#include "start/frmSelect.h"
#include "cloud/frmWebDavBrowser.h"

#include <QDate>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>

using namespace settings_test;
using backup_test::Run;

namespace {

// Start of every result box after a run that succeeded; the elapsed time follows it, and the loop
// near the end requires two-digit hours, minutes and seconds right after this prefix.
const QString kSuccess = QString::fromUtf8("A mentési művelet sikeresen véget ért!\r\nA mentés ideje: ");

// Entry names of an OB2 package after its container has been checked (see ob2check.py).
QStringList ReadPackage(const QString& package, const QString& outDir) {
    // The checker writes into outDir, so it is created first; each caller passes a folder of its
    // own for each package.
    QDir().mkpath(outDir);
    const QByteArray out = Run("python3", {QStringLiteral(OBT_SOURCE_DIR "/tests/app/backup/ob2check.py"), package, outDir});
    QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    // When the output ends in a compress_type= line, that line is dropped so only entry names are
    // returned; on empty output the list stays empty and nothing is removed.
    if (!lines.isEmpty() && lines.last().startsWith("compress_type=")) lines.removeLast();
    return lines;
}

// Entry names of an audit-dossier archive, every entry tested (see dossiercheck.py).
QStringList ReadDossier(const QString& zip) {
    const QByteArray out = Run("python3", {QStringLiteral(OBT_SOURCE_DIR "/tests/app/backup/dossiercheck.py"), zip});
    QStringList names;
    // section('|', 0, -2) keeps everything before the last '|' of a line, so "AuditDok/a.pdf|ok"
    // gives "AuditDok/a.pdf", and a name that itself holds '|' stays whole.
    for (const QString& line : QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts)) names << line.section('|', 0, -2);
    return names;
}

// The text of a PDF, read by poppler.
QString PdfText(const QString& pdf) { return QString::fromUtf8(Run("pdftotext", {"-layout", pdf, "-"})); }

// With OBT_SCREENSHOTS_DIR set (scripts/screenshots), a picture of the window goes there.
void Shot(QWidget* window, const char* name) {
    const QString folder = qEnvironmentVariable("OBT_SCREENSHOTS_DIR");
    // Pictures are optional: without the variable, or when the caller found no window (ActiveModal
    // can give null), nothing happens and nothing fails.
    if (folder.isEmpty() || !window) return;
    QDir().mkpath(folder);
    EXPECT_TRUE(window->grab().save(folder + "/" + name)) << name;
}

// Answers the folder dialog that is open with `folder`.
void AnswerFolderDialog(const QString& folder) {
    auto* dialog = ActiveModal<QFileDialog>();
    ASSERT_TRUE(dialog);
    // The object name tells the form's own folder dialog apart from any other file dialog that
    // could be modal at this moment.
    EXPECT_EQ(dialog->objectName(), "dlgFolder");
    // In the folder, with no name typed: the dialog answers that folder.
    dialog->setDirectory(folder);
    static_cast<QDialog*>(dialog)->accept();
}

}  // namespace

// One session from login to closing: a Driver chain is armed, the login click opens the forms
// modally and each step fires once its condition holds; only after the click returns are the
// flags, settings and archives read back.
TEST(BackupRoad, FromTheStartFormToAFolderAndToTheCloud) {
    // e carries the host, CA file, user accounts and server-side files root that the rest of the
    // test uses.
    REQUIRE_WEBDAV(e);
    // Set before any form is built: the elapsed times in the boxes take their separator from the
    // default locale, and the check near the end expects ':' as this locale gives.
    QLocale::setDefault(QLocale(QLocale::Hungarian, QLocale::Hungary));
    Installation inst({std::nullopt, true, true});
    // Boxes are recorded rather than shown, so each finished run adds one entry; the steps below
    // count them to know that a run has ended.
    BoxRecorder boxes;
    inst.data->WriteSettingStr("CloudServer", Q(e.host));
    inst.data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    const QString work = inst.Path("munka"), target = inst.Path("cel");
    QDir().mkpath(work);
    QDir().mkpath(target);
    // A unique remote name keeps repeated runs from sharing a folder; 201 is the WebDAV answer for
    // a folder created.
    const std::string remote = WebDavTestEnv::Unique("Archivum");
    ASSERT_EQ(MakeRemoteFolder(e, remote), 201);

    TFormSelect start;
    start.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&start));
    QTest::keyClicks(start.findChild<QLineEdit*>("dfCloudUsername"), fixtures::kDemoUser);
    QTest::keyClicks(start.findChild<QLineEdit*>("dfCloudPassword"), fixtures::kDemoPassword);

    Shot(&start, "start-form.png");
    // The first run pictured when it begins with the documents.
    bool runShot = false;
    // The observer is static state of the progress form; the previous one is kept so it can be put
    // back once the login click returns.
    const auto previousObserver = TFormBackupProcess::SetStepObserver([&](int step, bool done) {
        // Only the first run's documents step, at its beginning (done false), is pictured; later
        // steps and runs return at once.
        if (runShot || done || step != TFormBackupProcess::stDocuments) return;
        runShot = true;
        Shot(ActiveModal<TFormBackupProcess>(), "backup-run.png");
    });
    // Set by the first step and used by every later one; the child lambda dereferences it, so it
    // may only run after that step.
    TFormBackup* form = nullptr;
    bool startHidden = false, progressShown = false, formHiddenDuringRun = false;
    QString browserRoot;
    auto settings = [&] { return ActiveModal<TFormBackup>(); };
    auto child = [&](const char* name) { return form->findChild<QWidget*>(name); };
    // Each Then adds a named step with a condition and an action; Done tells whether all of them
    // ran and Waiting names the step the chain stopped at.
    Driver d;
    d.Then("the settings form opens", [&] { return settings() != nullptr; },
           [&] {
               form = settings();
               // The start form is expected to hide while the settings form is open; the session's
               // end checks that it shows again.
               startHidden = !start.isVisible();
               // Tick CEG002 2023 (DB_ID 3) with a click in its check cell.
               TMemTable* t = inst.Table();
               const int row = RowOfId(t, 3);
               auto* grid = form->Grid();
               // Scrolling first makes the row's cell visible, so visualRect gives the real place
               // of its check cell for the click.
               grid->scrollTo(grid->model()->index(row, 0));
               QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(row, 0)).center());
               Choose(form->findChild<QComboBox*>("cmbArchiveType"), QString::fromUtf8("OB2 (Orbiscában tölthető vissza)"));
               // The trigger opens the folder dialog modally and returns only after it closes, so
               // the next step's action answers it.
               form->TempFolderButton()->trigger();  // the folder dialog: answered by the next step
           })
        .Then("the work folder dialog", [&] { return ActiveModal<QFileDialog>() != nullptr; },
              [&] {
                  AnswerFolderDialog(work);
                  // Queued for the event loop rather than called here: this step runs while the
                  // work folder dialog still has to close, and the target dialog would otherwise
                  // open inside it.
                  QTimer::singleShot(0, [&] { form->BackupFolderButton()->trigger(); });
              })
        .Then("the target folder dialog", [&] { return ActiveModal<QFileDialog>() != nullptr; },
              [&] { AnswerFolderDialog(target); })
        .Then("back on the settings form", [&] { return settings() != nullptr && !ActiveModal<QFileDialog>(); },
              [&] {
                  Shot(form, "settings-form.png");
                  QTest::mouseClick(form->findChild<QToolButton*>("btnBackup"), Qt::LeftButton);
              })
        .Then("the progress form runs", [&] { return ActiveModal<TFormBackupProcess>() != nullptr; },
              [&] {
                  progressShown = true;
                  // Sampled when the progress form is first seen; the settings form must be hidden
                  // while the run goes on.
                  formHiddenDuringRun = !form->isVisible();
              })
        .Then("the package run to the folder ends", [&] { return boxes.seen.size() == 1 && settings() != nullptr; },
              [&] {
                  Choose(form->findChild<QComboBox*>("cmbArchiveType"), QString::fromUtf8("ZIP (Könyvvizsgálati dosszié)"));
                  QTest::mouseClick(form->findChild<QToolButton*>("btnBackup"), Qt::LeftButton);
              })
        .Then("the dossier run to the folder ends", [&] { return boxes.seen.size() == 2 && settings() != nullptr; },
              [&] {
                  // The package kind is chosen again before the switch to the cloud, so the third
                  // run writes a package remotely.
                  Choose(form->findChild<QComboBox*>("cmbArchiveType"), QString::fromUtf8("OB2 (Orbiscában tölthető vissza)"));
                  // To the cloud: kind, account, then the folder through the browser.
                  Choose(form->findChild<QComboBox*>("cmbBackupType"), QString::fromUtf8("Sorvellum szolgáltatás"));
                  QTest::keyClicks(qobject_cast<QLineEdit*>(child("dfCloudUsername")), Q(e.user1));
                  qobject_cast<QLineEdit*>(child("dfCloudPassword"))->setText(Q(e.password1));
                  // With the cloud kind the target button opens the cloud folder browser, answered
                  // by the next step.
                  form->BackupFolderButton()->trigger();
              })
        .Then("the cloud folder browser", [&] { return ActiveModal<TFormWebDavBrowser>() != nullptr; },
              [&] {
                  auto* b = ActiveModal<TFormWebDavBrowser>();
                  auto* tree = b->findChild<QTreeView*>("tvBrowse");
                  const QModelIndex root = tree->model()->index(0, 0);
                  // The first top-level entry stands for the server; its text is compared with the
                  // host after the session.
                  browserRoot = root.data().toString();
                  for (int i = 0; i < tree->model()->rowCount(root); ++i)
                      if (tree->model()->index(i, 0, root).data().toString() == Q(remote))
                          tree->setCurrentIndex(tree->model()->index(i, 0, root));
                  QTest::mouseClick(b->findChild<QPushButton*>("btnSelect"), Qt::LeftButton);
              })
        .Then("the remote folder taken", [&] { return settings() != nullptr && !ActiveModal<TFormWebDavBrowser>(); },
              [&] { QTest::mouseClick(form->findChild<QToolButton*>("btnBackup"), Qt::LeftButton); })
        .Then("the package run to the cloud ends", [&] { return boxes.seen.size() == 3 && settings() != nullptr; },
              [&] {
                  Choose(form->findChild<QComboBox*>("cmbArchiveType"), QString::fromUtf8("ZIP (Könyvvizsgálati dosszié)"));
                  QTest::mouseClick(form->findChild<QToolButton*>("btnBackup"), Qt::LeftButton);
              })
        .Then("the dossier run to the cloud ends", [&] { return boxes.seen.size() == 4 && settings() != nullptr; },
              [&] { QTest::keyClick(form->Grid(), Qt::Key_Escape); });
    d.Start();
    QTest::mouseClick(start.findChild<QToolButton*>("btnLogin"), Qt::LeftButton);
    // Put back before the assertion, so a chain that stopped early does not leave this test's
    // observer installed.
    TFormBackupProcess::SetStepObserver(previousObserver);
    ASSERT_TRUE(d.Done()) << "stopped at: " << d.Waiting();

    EXPECT_TRUE(startHidden);
    EXPECT_TRUE(progressShown);
    EXPECT_TRUE(formHiddenDuringRun);
    EXPECT_TRUE(start.isVisible());
    EXPECT_EQ(browserRoot, Q(e.host));
    ASSERT_EQ(boxes.seen.size(), 4u) << boxes.Texts().join("\n").toStdString();
    for (const auto& box : boxes.seen) {
        EXPECT_TRUE(box.Text.startsWith(kSuccess)) << box.Text.toStdString();
        EXPECT_EQ(box.Icon, TMsgIcon::Information);
        EXPECT_TRUE(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$").match(box.Text.mid(kSuccess.size())).hasMatch());
    }
    // The settings the form left behind.
    EXPECT_EQ(inst.data->ReadSettingStr("TempFolder", ""), work);
    EXPECT_EQ(inst.data->ReadSettingStr("BackupFolderType", ""), "1");
    EXPECT_EQ(inst.data->ReadSettingStr("BackupFolder", ""), "/" + Q(remote) + "/");

    // The package in the target folder and the one on the server, read back independently.
    const QString name = QStringLiteral("CEG002_2023_%1_3124_25.OB2").arg(QDate::currentDate().toString("yyMMdd"));
    const QString local = target + "/" + name;
    const QString uploaded = Q(e.filesRoot + "/" + e.user1 + "/" + remote + "/") + name;
    // On failure the listing of the whole installation shows where the package went instead.
    ASSERT_TRUE(QFile::exists(local)) << backup_test::Run("find", {inst.Path("")}).toStdString();
    ASSERT_TRUE(QFile::exists(uploaded));
    for (const QString& package : {local, uploaded}) {
        SCOPED_TRACE(package.toStdString());
        // qHash of the path gives each package its own extraction folder, so the local and the
        // uploaded copy never mix.
        const QStringList entries = ReadPackage(package, inst.Path("olvas") + QString::number(qHash(package)));
        ASSERT_FALSE(entries.isEmpty());
        // The first entry must be the inner file named after the package with .ob1 appended.
        EXPECT_EQ(entries[0], name + ".ob1");
        EXPECT_TRUE(entries.contains("CEG002/2023/AuditDok/")) << entries.join(",").toStdString();
    }
    // The dossiers with their archiving records, in the folder and on the server.
    const QString remoteFolder = Q(e.filesRoot + "/" + e.user1 + "/" + remote + "/");
    for (const QString& folder : {target + "/", remoteFolder}) {
        SCOPED_TRACE(folder.toStdString());
        const QStringList entries = ReadDossier(folder + "CEG002_2023.zip");
        EXPECT_TRUE(entries.contains(QString::fromUtf8("AuditDok/Szkennelt irat.pdf"))) << entries.join(",").toStdString();
        EXPECT_TRUE(entries.contains(QString::fromUtf8("Munkalap/Üres mappa/"))) << entries.join(",").toStdString();
        // The archiving record is a PDF next to the dossier; its text must name the company and
        // the dossier file.
        const QString record = PdfText(folder + "CEG002_2023.pdf");
        EXPECT_TRUE(record.contains(QString::fromUtf8("O'Brien és Társa Bt."))) << record.toStdString();
        EXPECT_TRUE(record.contains("CEG002_2023.zip")) << record.toStdString();
    }
    // Of the uploads only the archiving record stays in the work folder.
    EXPECT_EQ(QDir(work).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"CEG002_2023.pdf"}));
}
