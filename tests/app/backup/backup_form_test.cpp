// The progress form itself: its controls, the run's frame (results, refusals before anything is
// written, boxes), the engine's events, the archive's temporary name, abort and minimise.
#include "RunFixture.h"

#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace backup_test;

namespace {

// Runs Python's zipfile module on the archive. testzip() reads every entry and checks its CRC, so
// a damaged entry fails the assertion instead of being listed. Otherwise it prints one entry name
// per line in the archive's own order, and empty lines are dropped from the returned list.
QStringList ListZip(const QString& archive) {
    const QByteArray out = Run("python3", {"-c",
                                           "import sys, zipfile\n"
                                           "z = zipfile.ZipFile(sys.argv[1])\n"
                                           "assert z.testzip() is None\n"
                                           "print('\\n'.join(i.filename for i in z.infolist()))",
                                           archive});
    return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
}

// Reads every thread id under /proc/self/task and asks each one for its scheduling policy. Returns
// the policy they all share, or -1 as soon as two threads differ. For example, OTHER, OTHER gives
// SCHED_OTHER, while OTHER, IDLE gives -1.
int PolicyOfAllThreads() {
    // -2 means no thread has been seen yet. It is kept apart from -1, which is the answer for
    // threads that disagree.
    int policy = -2;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const int p = sched_getscheduler(task.toInt());
        if (policy == -2) policy = p;
        else if (p != policy) return -1;
    }
    return policy;
}

}  // namespace

// Builds the form directly, without a run, after ticking three rows. It then checks the copied
// title, the frame flags, the captions, the read-only fields, the seven step rows and the counters
// the constructor fills in.
TEST_F(RunFixture, ControlsAndCaptions) {
    Make({std::nullopt, false, false});
    // Set before the form is built, because the title is checked right after construction.
    SetAppTitle("OBTools próba (1.1.0.9)");
    Select({1, 2, 3});
    form = std::make_unique<TFormBackupProcess>();
    EXPECT_EQ(form->windowTitle(), QString::fromUtf8("OBTools próba (1.1.0.9)"));
    // No title-bar buttons: the run cannot be closed from the frame.
    EXPECT_FALSE(form->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_EQ(Child<QGroupBox>("grpInfo")->title(), QString::fromUtf8("Mentés alatt álló cég adatai"));
    EXPECT_EQ(Child<QGroupBox>("grpProgress")->title(), QString::fromUtf8("Aktuális cég mentési folyamata"));
    const std::pair<const char*, const char*> labels[] = {
        {"lblCompanyNum", "Cég évek száma"}, {"lblCompanySlash", "/"}, {"lblDB", "Adatbázis"},
        {"lblKonyvvizsgalat", "Könyvvizsgálat mappa"}, {"lblBackupFile", "Mentés fájl"},
    };
    // The streamed name tells which control failed when a caption differs.
    for (const auto& [name, text] : labels) EXPECT_EQ(Child<QLabel>(name)->text(), QString::fromUtf8(text)) << name;
    for (const char* name : {"dfCompanyNum", "dfCompanyCount", "dfDB", "dfKonyvvizsgalat", "dfBackupFile"})
        EXPECT_TRUE(Child<QLineEdit>(name)->isReadOnly()) << name;
    EXPECT_EQ(Child<QPushButton>("btnAbort")->text(), QString::fromUtf8("Megszakítás"));
    EXPECT_EQ(Child<QPushButton>("btnMinimize")->text(), QString::fromUtf8("Minimalizálás"));
    const QStringList captions = {"RIVEDEVA.GDB mentése", "Cég adatbázis mentése", "Adatbázisok tömörítése",
                                  "#Alap könyvtár tömörítése", "Könyvvizsgálat mappa tömörítése",
                                  "Program fájlok másolása", "Mentési fájl feltöltése a felhőbe"};
    // Asserted rather than expected, so the loop below never reads past the list when there are
    // fewer rows.
    ASSERT_EQ(Child<QListWidget>("clbProcess")->count(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Item(i)->text(), captions[i]);
    EXPECT_FALSE(Child<QProgressBar>("pbInfo")->isTextVisible());
    EXPECT_FALSE(Child<QProgressBar>("pbProgress")->isTextVisible());
    // InitCounters: the number of ticked rows, nothing begun.
    EXPECT_EQ(Text("dfCompanyNum"), "3");
    EXPECT_EQ(Child<QProgressBar>("pbInfo")->maximum(), 3);
    EXPECT_EQ(Child<QProgressBar>("pbInfo")->value(), 0);
    // The abort button holds focus, so a key press lands on it rather than on a read-only field.
    EXPECT_EQ(form->focusWidget(), Child<QPushButton>("btnAbort"));
    // Puts back the plain title for the tests that follow.
    SetAppTitle("OBTools");
}

// The top bar counts the company-years done: empty while the first is in work (also when it is
// the only one), full once the last is done.
TEST_F(RunFixture, TheTopBarCountsTheCompanyYearsDone) {
    Make({std::nullopt, true, true});
    // For one run, records the top bar's value at the start of each step, keeping each value only
    // once.
    const auto barAtEachStep = [&] {
        QList<int> seen;
        // SetStepObserver hands back the observer it replaces. That observer is put back at the
        // end of the lambda so the fixture's own observer keeps working.
        const auto fixtureObserver = TFormBackupProcess::SetStepObserver([&](int, bool done) {
            const int value = Child<QProgressBar>("pbInfo")->value();
            if (!done && !seen.contains(value)) seen << value;
        });
        // The target is emptied and made again, so each run starts without an earlier archive.
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        TFormBackupProcess::SetStepObserver(fixtureObserver);
        return seen;
    };
    Select({1});
    // With one row, every step starts with the bar at 0, and the run leaves it at 1 of 1.
    EXPECT_EQ(barAtEachStep(), QList<int>{0});
    EXPECT_EQ(Child<QProgressBar>("pbInfo")->value(), 1);
    EXPECT_EQ(Child<QProgressBar>("pbInfo")->maximum(), 1);
    Select({1, 2});
    // With two rows, the first row's steps start at 0 and the second row's at 1; the run ends at
    // 2.
    EXPECT_EQ(barAtEachStep(), (QList<int>{0, 1}));
    EXPECT_EQ(Child<QProgressBar>("pbInfo")->value(), 2);
}

// A path longer than its field shows its beginning, the leading "/" at the field's left edge, and
// whole in the tooltip.
TEST_F(RunFixture, LongPathsShowTheirBeginning) {
    Make({std::nullopt, true, true});
    // A folder name of some 160 characters makes the path much wider than the field.
    const QString root = inst->Path("dokumentumok-" + std::string(150, 'd'));
    ASSERT_TRUE(QDir().rename(inst->inst.DocRoot, root));
    // The settings are pointed at the renamed folder, so the run reads its documents there.
    inst->data->ServerSettings.DocPath = root;
    Select({1});
    QStringList shown;
    const auto fixtureObserver = TFormBackupProcess::SetStepObserver([&](int step, bool done) {
        // Only the start of the documents step is sampled, since that is when the field holds this
        // folder.
        if (done || step != TFormBackupProcess::stDocuments) return;
        auto* field = Child<QLineEdit>("dfKonyvvizsgalat");
        // A point 3 pixels inside the left content edge, at half height. cursorPositionAt
        // returning 0 there means the first character is what shows at the left, so the text has
        // not scrolled to its end.
        const QPoint leftEdge(field->contentsRect().left() + 3, field->height() / 2);
        shown << field->text() << field->toolTip() << QString::number(field->cursorPositionAt(leftEdge));
    });
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    TFormBackupProcess::SetStepObserver(fixtureObserver);
    // The expected field text is the document root, then the company id, then the year.
    const QString folder = root + "/" + Year(1).CegStrId + "/" + QString::number(Year(1).Year);
    EXPECT_EQ(shown, (QStringList{folder, folder, "0"}));
}

TEST_F(RunFixture, SpinnerBeginsWithSlashAndGoesRound) {
    Make({std::nullopt, false, false});
    form = IdleForm();
    QStringList shown;
    // The spinner cycles through four characters, so the fifth and sixth calls repeat the first
    // two.
    for (int i = 0; i < 6; ++i) shown << form->NextSpinnerChar();
    EXPECT_EQ(shown, (QStringList{"/", "-", "\\", "|", "/", "-"}));
}

TEST_F(RunFixture, RowsThatCannotBeNamedSafelyStopTheRunBeforeAnythingIsWritten) {
    // The company databases: the dossier at the end reads its company's data for the record.
    Make({std::nullopt, true, false});
    // Each case gives a trace name, the column and the value to write, the archive kind to run,
    // and the exact error box. In the box, control characters appear as \x escapes. For DB_PATH
    // only the part after the last backslash is quoted: "adatok\\" gives an empty name and
    // "adatok\\a\"b.gdb" gives a"b.gdb.
    struct Case {
        const char* name;
        QString column, value;
        TArchiveType kind;
        QString box;
    } cases[] = {
        {"company id climbing out", "CEG_STRID", "..", atPackage,
         "A(z) .. (2022) cég év nem menthető: a(z) CEG_STRID értéke („..”) nem használható fájl- vagy mappanévként."},
        {"company id with a separator", "CEG_STRID", "A\\B", atPackage,
         "A(z) A\\B (2022) cég év nem menthető: a(z) CEG_STRID értéke („A\\B”) nem használható fájl- vagy mappanévként."},
        {"database file name missing", "DB_PATH", "adatok\\", atDossier,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_PATH értéke („”) nem használható fájl- vagy mappanévként."},
        {"version with a separator", "DB_VERSION", "3/12", atPackage,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_VERSION értéke („3/12”) nem használható fájl- vagy "
         "mappanévként."},
        {"version with a quote", "DB_VERSION", "3\"1", atPackage,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_VERSION értéke („3\"1”) nem használható fájl- vagy "
         "mappanévként."},
        // "$" of a pattern also matches before a final line feed: the whole value must match.
        {"version ending in a line feed", "DB_VERSION", "3.12\n", atPackage,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_VERSION értéke („3.12\\x0A”) nem használható fájl- vagy "
         "mappanévként."},
        {"company id with a control character", "CEG_STRID", "CEG\x01" "001", atDossier,
         "A(z) CEG\\x01001 (2022) cég év nem menthető: a(z) CEG_STRID értéke („CEG\\x01001”) nem használható fájl- "
         "vagy mappanévként."},
        {"company id with a quote", "CEG_STRID", "CEG\"1", atStandalone,
         "A(z) CEG\"1 (2022) cég év nem menthető: a(z) CEG_STRID értéke („CEG\"1”) nem használható fájl- vagy "
         "mappanévként."},
        {"year with a line feed", "DB_DATAYEAR", "2022\n", atDossier,
         "A(z) CEG001 (2022\\x0A) cég év nem menthető: a(z) DB_DATAYEAR értéke („2022\\x0A”) nem használható fájl- "
         "vagy mappanévként."},
        {"database path climbing out", "DB_PATH", "adatok\\..\\..\\..\\etc\\passwd", atStandalone,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_PATH értéke („adatok\\..\\..\\..\\etc\\passwd”) nem "
         "használható fájl- vagy mappanévként."},
        {"database path climbing out with slashes", "DB_PATH", "adatok/../ceg001_2022.gdb", atPackage,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_PATH értéke („adatok/../ceg001_2022.gdb”) nem "
         "használható fájl- vagy mappanévként."},
        {"database path with a tab", "DB_PATH", "adatok\t\\ceg001_2022.gdb", atDossier,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_PATH értéke („adatok\\x09\\ceg001_2022.gdb”) nem "
         "használható fájl- vagy mappanévként."},
        {"database file name with a quote", "DB_PATH", "adatok\\a\"b.gdb", atDossier,
         "A(z) CEG001 (2022) cég év nem menthető: a(z) DB_PATH értéke („a\"b.gdb”) nem használható fájl- vagy "
         "mappanévként."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so the box check sees only this case's boxes.
        boxes.seen.clear();
        Select({2, 1});
        // The offending row is the second one: the first is not touched either.
        T()->SetValue(RowOfId(T(), 1), c.column, c.value);
        // mrCancel is the result of a run refused before any step begins.
        EXPECT_EQ(Run(c.kind), TFormBackupProcess::mrCancel);
        EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8(c.box.toUtf8())});
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        // The count field stays empty, so no company-year was started, not even the first row
        // ticked.
        EXPECT_TRUE(Text("dfCompanyCount").isEmpty());
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_TRUE(Files(target).isEmpty());
        EXPECT_TRUE(Files(work).isEmpty());
        // Reloads the company-years, dropping the bad value before the next case writes its own.
        inst->data->LoadCompanyYears();
    }
    // A version the dossier never uses does not stop it.
    boxes.seen.clear();
    Select({1});
    // The same version value that fails a package in the cases above.
    T()->SetValue(RowOfId(T(), 1), "DB_VERSION", "3/12");
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    // The dossier leaves exactly its record and its archive, both named after the company id and
    // the year.
    EXPECT_EQ(Files(target), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
}

TEST_F(RunFixture, TwoRowsGivingOneArchiveNameAreRefused) {
    Make({std::nullopt, false, false});
    // Another folder, the same file name (letter case aside).
    Select({1, 3, 2});
    // Row 2 differs from row 1 only in its folder, so its file name maps to the same dossier
    // archive.
    T()->SetValue(RowOfId(T(), 2), "DB_PATH", "adatok/regi/ceg001_2022.gdb");
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrCancel);
    // The box names both company-years and the shared archive name. The name is in lower case even
    // though the rows' ids are upper case.
    EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8(
                                 "A(z) CEG001 (2022) és a(z) CEG001 (2023) cég év mentése ugyanabba a fájlba kerülne: "
                                 "ceg001_2022.zip")});
    EXPECT_TRUE(steps.isEmpty());
    // Packages differ by version: the same file name with another version is no clash.
    boxes.seen.clear();
    T()->SetValue(RowOfId(T(), 2), "DB_VERSION", "3.12.1");
    // With 3.12.1 the two package names still coincide, both ending in _3121_25.OB2, so the run is
    // still refused.
    EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrCancel);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.Texts()[0].startsWith(QString::fromUtf8("A(z) CEG001 (2022) és a(z) CEG001 (2023) cég év mentése "
                                                              "ugyanabba a fájlba kerülne: ceg001_2022_")));
    EXPECT_TRUE(boxes.Texts()[0].endsWith("_3121_25.OB2"));
    boxes.seen.clear();
    T()->SetValue(RowOfId(T(), 2), "DB_VERSION", "3.12.4");
    // The result is not checked, only that no clash box appears with 3.12.4.
    Run(atPackage);
    EXPECT_FALSE(boxes.Texts().join("").contains("ugyanabba"));
}

TEST_F(RunFixture, ProgressEventsRepaintOnlyWhenTheWholePercentChanges) {
    Make({std::nullopt, false, false});
    form = IdleForm();
    auto* bar = Child<QProgressBar>("pbProgress");
    std::vector<int> pumps;
    // The hook records the bar's value each time the form pumps events. The previous hook it
    // returns is put back once the events have been driven.
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] { pumps.push_back(bar->value()); });
    bool cancel = false;
    // The start phase shows the bar before any progress arrives.
    form->zaZipOverallProgress(0, za::poAdd, za::ppStart, cancel);
    EXPECT_FALSE(bar->isHidden());
    // Each value is sent as a process event. The bar repaints, and events are pumped, only when
    // the rounded percent differs from the value already shown.
    for (double p : {0.2, 0.4, 0.6, 1.49, 1.51, 2.5, 3.5}) form->zaZipOverallProgress(p, za::poAdd, za::ppProcess, cancel);
    EXPECT_FALSE(cancel);
    // 0.6 -> 1, 1.51 -> 2, 3.5 -> 4 (2.5 rounds to 2, as before).
    EXPECT_EQ(pumps, (std::vector<int>{1, 2, 4}));
    // The end phase hides the bar and resets it to 0 for the next operation.
    form->zaZipOverallProgress(100, za::poAdd, za::ppEnd, cancel);
    EXPECT_TRUE(bar->isHidden());
    EXPECT_EQ(bar->value(), 0);
    // After Abort every phase cancels.
    form->btnAbortClick();
    for (auto phase : {za::ppStart, za::ppProcess, za::ppEnd}) {
        bool c = false;
        form->zaZipOverallProgress(50, za::poAdd, phase, c);
        EXPECT_TRUE(c);
    }
    TFormBackupProcess::SetProcessMessagesHook(previous);
    EXPECT_FALSE(Child<QPushButton>("btnAbort")->isEnabled());
    EXPECT_EQ(Child<QPushButton>("btnAbort")->text(), QString::fromUtf8("Aktuális folyamat befejezése..."));
    // A file failure marks the run failed and aborts the operation.
    za::TZAAction action = za::fxaRetry;
    boxes.seen.clear();
    form->zaZipProcessFileFailure("x", za::poAdd, 2, 1, "msg", action);
    EXPECT_EQ(action, za::fxaAbort);
    // Without a reason of the system's, the box gives the engine's.
    EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8("Nem sikerült a fájlt az archívumba tenni: x (msg)")});
    // FError marks the run as failed, and the run's result becomes mrAbort rather than mrOk.
    EXPECT_TRUE(form->FError);
    EXPECT_EQ(form->RunResult(), TFormBackupProcess::mrAbort);
}

TEST_F(RunFixture, StoredNamesByKindAndStep) {
    Make({std::nullopt, false, false});
    form = IdleForm();
    // Set by hand because no run fills in these fields on an idle form.
    form->FCompanyId = "CEG001";
    form->FDataYear = "2022";
    form->FHashFiles = false;
    // Each case pairs an archive kind and a step with the name the engine proposes and the name
    // actually stored. In a stand-alone archive, the database goes under adatok, documents go
    // under konyvvizsgalat plus company and year, and #Alap goes under konyvvizsgalat. A package
    // puts documents under company and year only. The other pairs keep the name as given.
    struct Case {
        TArchiveType kind;
        quint8 step;
        const char* in;
        const char* out;
    } cases[] = {
        {atStandalone, 2, "RIVEDEVA.GDB", "adatok\\RIVEDEVA.GDB"},
        {atStandalone, 4, "AuditDok\\a.pdf", "konyvvizsgalat\\CEG001\\2022\\AuditDok\\a.pdf"},
        {atPackage, 4, "AuditDok\\a.pdf", "CEG001\\2022\\AuditDok\\a.pdf"},
        {atStandalone, 3, "#Alap\\b.doc", "konyvvizsgalat\\#Alap\\b.doc"},
        {atPackage, 2, "X_2022.OB2.ob1", "X_2022.OB2.ob1"},
        {atStandalone, 5, "intl\\fbintl.conf", "intl\\fbintl.conf"},
        {atDossier, 4, "AuditDok\\a.pdf", "AuditDok\\a.pdf"},
    };
    for (const auto& c : cases) {
        form->FArchiveType = c.kind;
        // FStep picks which step's naming rule applies.
        form->FStep = c.step;
        std::string name = c.in;
        std::int32_t attr = 0x20;
        std::string comment;
        form->zaZipStoreFile(name, attr, comment, "/forras/" + std::string(c.in));
        EXPECT_EQ(name, c.out) << c.in;
    }
    // The dossier lists what it stores, whole and in full Unicode.
    form->kmFiles.clear();
    form->FArchiveType = atDossier;
    // A name with accents and CJK characters, and one of more than 300 characters, must be kept
    // whole.
    for (std::string name : {std::string("Munkalap\\Árvíztűrő 日本.xls"), "AuditDok\\" + std::string(300, 'x')}) {
        std::int32_t attr = 0x20;
        std::string comment;
        form->zaZipStoreFile(name, attr, comment, "/forras");
    }
    ASSERT_EQ(form->kmFiles.size(), 2u);
    EXPECT_EQ(form->kmFiles[0], QString::fromUtf8("Munkalap\\Árvíztűrő 日本.xls"));
    EXPECT_EQ(form->kmFiles[1], "AuditDok\\" + QString(300, 'x'));
}

TEST_F(RunFixture, ArchiveGetsItsFinalNameOnlyWhenCommitted) {
    Make({std::nullopt, false, true});
    form = IdleForm();
    form->SetTargetFolder(target);
    form->SetTempFolder(work);
    form->FCompressionLevel = 2;
    form->FArchiveType = atStandalone;
    form->FStep = 5;
    form->FHashFiles = false;
    const QString final = target + "/CEG001_2022.zip";
    // Stands for the archive of an earlier good run, which an unfinished run must not touch.
    std::ofstream(final.toStdString()) << "the last good archive";
    // Lists the hidden temporary files in the target whose names start with the final name plus a
    // part suffix.
    auto partFiles = [&] { return QDir(target).entryList({".CEG001_2022.zip.part-*"}, QDir::Files | QDir::Hidden); };

    // Opened, filled, then given up (a stop or a failure): the earlier archive stays as it was.
    form->OpenArchive("CEG001_2022.zip");
    // Opening writes to exactly one temporary file, never to the final name.
    ASSERT_EQ(partFiles().size(), 1);
    form->zaZip.SetBaseDir(Year(1).DocFolder.toStdString());
    form->zaZip.AddMatchingFiles("Munkalap\\*.*", TFormBackupProcess::kSearchAttr);
    // Removing the work folder and destroying the form, without closing or committing, stands for
    // a stop or a failure. The temporary file must be gone and the earlier archive unchanged.
    form->RemoveWorkFolder();
    form.reset();
    EXPECT_TRUE(partFiles().isEmpty());
    QFile kept(final);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "the last good archive");
    kept.close();

    // Committed: the new archive replaces it. A text entry is not hashed (the stand-alone kind
    // hashes every stored file).
    form = IdleForm();
    // A trailing slash on the target must still give the same final path.
    form->SetTargetFolder(target + "/");
    form->SetTempFolder(work);
    form->FArchiveType = atStandalone;
    form->FStep = 5;
    form->FHashFiles = true;
    form->OpenArchive("CEG001_2022.zip");
    form->AddTextEntry("orbisca.ini", "[LOGIN]\r\n");
    form->CloseArchive();
    // Only this step moves the closed temporary file onto the final name, replacing the earlier
    // archive.
    form->PutSetInPlace();
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_FALSE(form->FError);
    EXPECT_TRUE(partFiles().isEmpty());
    // ListZip also checks every CRC, so the new archive is whole, not only present.
    EXPECT_EQ(ListZip(final), QStringList{"orbisca.ini"});
    // Company data: readable by the owner only, whatever the umask.
    EXPECT_EQ(ModeOf(final), 0600u);

    // A cloud target builds the archive in the work folder.
    form->FCloudUrl = "https://felho.example.invalid/remote.php/dav/files/alice";
    // Once a cloud address is set, ArchivePath builds into the work folder instead of the target
    // folder.
    EXPECT_EQ(form->ArchivePath("a.zip"), work + "/a.zip");
}

TEST_F(RunFixture, EscAndCloseDoNotEndARun) {
    Make({std::nullopt, true, false});  // the dossier's record reads the company database
    Select({1});
    bool tried = false;
    // The hook acts on the first pump only, while the run is under way.
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        if (tried) return;
        tried = true;
        EXPECT_TRUE(form->Running());
        QTest::keyClick(form.get(), Qt::Key_Escape);
        form->close();
        // Three ways of dismissing a dialog are tried in turn: Escape, close and reject. The form
        // must stay visible after all of them.
        static_cast<QDialog*>(form.get())->reject();
        EXPECT_TRUE(form->isVisible());
    });
    // The run still ends normally, so none of the three attempts stopped it.
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk);
    TFormBackupProcess::SetProcessMessagesHook(previous);
    EXPECT_TRUE(tried);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

TEST_F(RunFixture, MinimisedRunsAtIdlePriorityUntilRestored) {
    Make({std::nullopt, false, false});
    form = IdleForm();
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    // Every thread starts at the normal policy, so a change seen later comes from minimising.
    ASSERT_EQ(PolicyOfAllThreads(), SCHED_OTHER);
    QTest::mouseClick(Child<QPushButton>("btnMinimize"), Qt::LeftButton);
    QCoreApplication::processEvents();
    // With a system tray the form hides itself; without one it is only minimised.
    if (QSystemTrayIcon::isSystemTrayAvailable()) EXPECT_FALSE(form->isVisible());
    else EXPECT_TRUE(form->isMinimized());
    EXPECT_EQ(PolicyOfAllThreads(), SCHED_IDLE);
    // A thread started now inherits it.
    int inherited = -1;
    // A new thread reads its own policy with pid 0, showing that the policy the form set is passed
    // on to threads started later.
    std::thread([&] { inherited = sched_getscheduler(0); }).join();
    EXPECT_EQ(inherited, SCHED_IDLE);
    // The tray restore handler is called directly, then the window is shown normally, before
    // checking that every thread is back at SCHED_OTHER.
    form->rzTrayIconRestoreApp();
    form->showNormal();
    QCoreApplication::processEvents();
    EXPECT_EQ(PolicyOfAllThreads(), SCHED_OTHER);
}

// An ordinary user (the machine and CI run as root, so this case runs again in a child as
// nobody): minimising lowers the priority in a way the user may undo, and restoring gives every
// thread its normal policy back.
TEST_F(RunFixture, OrdinaryUserGetsItsPriorityBackAfterMinimise) {
    // As root, the process starts itself again as uid and gid 65534 through setpriv. The filter
    // selects only this test, and the root copy returns after checking the child.
    if (::getuid() == 0) {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", QCoreApplication::applicationFilePath(),
                                "--gtest_filter=RunFixture.OrdinaryUserGetsItsPriorityBackAfterMinimise"});
        // The child has a minute; a hang fails the assertion rather than the whole suite.
        ASSERT_TRUE(child.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        // The pass line is checked as well, because a filter that matched nothing would also exit
        // with 0.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
        return;
    }
    // No data module here: the form's posted start never runs, the tray handlers are driven
    // directly.
    form = std::make_unique<TFormBackupProcess>();
    ASSERT_EQ(PolicyOfAllThreads(), SCHED_OTHER);
    form->rzTrayIconMinimizeApp();
    const int lowered = PolicyOfAllThreads();
    // For an unprivileged user either lower policy is accepted, as long as every thread shares it.
    EXPECT_TRUE(lowered == SCHED_BATCH || lowered == SCHED_IDLE) << lowered;
    form->rzTrayIconRestoreApp();
    EXPECT_EQ(PolicyOfAllThreads(), SCHED_OTHER);
    // And once more: the way down and back stays open.
    form->rzTrayIconMinimizeApp();
    // The second minimise reaches the same policy as the first, and the restore below brings back
    // SCHED_OTHER again.
    EXPECT_EQ(PolicyOfAllThreads(), lowered);
    form->rzTrayIconRestoreApp();
    EXPECT_EQ(PolicyOfAllThreads(), SCHED_OTHER);
}
