/*
 * Tests the company-year delete form against a fresh installation. The fixture logs in the demo
 * administrator, opens the form, ticks catalogue rows through DB_SELECTED and presses delete, and
 * a recorder answers the boxes. The checks cover the database, registry row and document tree of
 * each ticked row: when they are removed, and when refusals or failures leave them. They also
 * cover progress per row through the process-messages hook, aborting by button or Enter, links
 * followed or refused by owner, trees of any depth, and folders swapped at a chosen step through
 * the removal hook. Each test puts back the hooks and handlers it replaces.
 */
#include "FormsTestSupport.h"
#include "catalogue/ZelDBGridV2.h"
#include "common/ZelFunctions.h"
#include "ProfileIni.h"
#include "delete/frmDeleteDB.h"
#include "EnvGuard.h"
#include "backup/RunFixture.h"
#include "common/FolderTree.h"
#include "common/ZelFunctions.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Box texts are compared exactly, so the form's wording and these constants must change together.
const QString kRegistryFailure = QString::fromUtf8("Nem sikerült az adatbázist eltávolítani a RIVEDEVA.GDB-ből");
const QString kNothingTicked = QString::fromUtf8("Nincs kiválasztva egy cég év sem törlésre!");
const QString kNotAdmin = QString::fromUtf8("A cég évek törléséhez adminisztrátori jogosultság szükséges!");

// Builds a path longer than PATH_MAX below `base` one folder at a time; returns its depth.
int MakeDeepTree(const fs::path& base) {
    // Works through directory descriptors and the *at calls, so each call only sees one
    // 200-character name and never the whole path, which would be longer than PATH_MAX.
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(200, 'd');
    int depth = 0;
    // Each level adds 201 characters. If PATH_MAX is 4096 and the base is 100 characters, the loop
    // ends once 100 + 201k is more than 4296, which is after 21 levels.
    for (size_t total = base.string().size(); total <= PATH_MAX + 200; total += name.size() + 1, ++depth) {
        // If a level cannot be made, the loop stops and the depth counts only the levels that were
        // made.
        if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    // The file at the bottom gives the removal something to delete at the deepest level.
    const int file = ::openat(fd, "mély.txt", O_CREAT | O_WRONLY, 0644);
    ::write(file, "x", 1);
    ::close(file);
    ::close(fd);
    return depth;
}

// ended counts calls to the end-program handler in place of leaving the process. previousEnd and
// previousHook keep what SetUp replaced.
struct DeleteForm : ::testing::Test {
    Installation inst;
    BoxRecorder boxes;
    int ended = 0;
    TEndProgramHandler previousEnd;
    std::function<void()> previousHook;
    std::unique_ptr<TFormDeleteDB> form;

    void SetUp() override {
        // Clearing the process-messages hook means a hook left by another test cannot run during
        // this one.
        previousEnd = SetEndProgramHandler([this] { ++ended; });
        previousHook = TFormDeleteDB::SetProcessMessagesHook({});
        ASSERT_TRUE(inst.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
        // Deleting requires an administrator; OnlyAnAdministratorMayDelete logs in another user to
        // check the refusal.
        ASSERT_EQ(inst.data->CurrentUser.Admin, 1);
    }
    void TearDown() override {
        form.reset();
        TFormDeleteDB::SetProcessMessagesHook(previousHook);
        SetEndProgramHandler(previousEnd);
    }
    void Open() {
        // Shown and waited for until exposed, so mouse and key clicks reach real widgets.
        form.reset(TFormDeleteDB::Create(nullptr));
        ASSERT_TRUE(form);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    TMemTable* T() const { return inst.Table(); }
    // Asserts that each id has a row before setting its mark, so a wrong id fails here rather than
    // ticking nothing.
    void Tick(std::initializer_list<int> ids) {
        for (int id : ids) {
            const int row = RowOfId(T(), id);
            ASSERT_GE(row, 0) << id;
            T()->SetValue(row, "DB_SELECTED", 1);
        }
    }
    const fixtures::CompanyYear& Year(int id) const { return *inst.inst.FindYear(id); }
    bool DatabaseExists(int id) const { return QFile::exists(Year(id).File); }
    bool FolderExists(int id) const { return QFileInfo(Year(id).DocFolder).isDir(); }
    QPushButton* Button(const char* name) const { return form->findChild<QPushButton*>(name); }
    void ClickDelete(int answer = mbYes) {
        // Only a box offering Yes (the confirmation) gets the chosen answer; every other box is
        // answered OK.
        boxes.respond = [answer](const TMessageBoxRequest& r) { return (r.Buttons & mbYes) ? answer : mbOK; };
        QTest::mouseClick(Button("btnDelete"), Qt::LeftButton);
    }
    QList<int> TickedInCatalogue() const {
        QList<int> ids;
        for (int i = 0; i < T()->RecordCount(); ++i)
            if (T()->Value(i, "DB_SELECTED").toInt() != 0) ids.append(T()->Value(i, "DB_ID").toInt());
        return ids;
    }
    // The form's state once a run has finished or been stopped: delete shown, abort hidden, bare
    // captions, empty progress bar and the grid enabled again.
    void ExpectAtRest() const {
        EXPECT_TRUE(Button("btnDelete")->isVisible());
        EXPECT_FALSE(Button("btnAbort")->isVisible());
        EXPECT_EQ(form->findChild<QLabel*>("lblCompany")->text(), QString::fromUtf8("Cég:"));
        EXPECT_EQ(form->findChild<QLabel*>("lblDataYear")->text(), QString::fromUtf8("Év:"));
        EXPECT_EQ(form->findChild<QProgressBar*>("pbDelete")->value(), 0);
        EXPECT_TRUE(form->Grid()->isEnabled());
        EXPECT_FALSE(form->Running());
    }
};

}  // namespace

TEST_F(DeleteForm, DeletesTheTickedCompanyYearsWithTheirDocumentTrees) {
    // Documents that make deleting hard: a read-only file, a write-protected folder, a link to
    // something outside the tree, and a path longer than PATH_MAX.
    const fs::path doc = Year(1).DocFolder.toStdString();
    const fs::path outside = inst.tmp / "outside.txt";
    // A file outside the tree that link points to; it must survive.
    std::ofstream(outside) << "keep me";
    fs::create_directories(doc / "védett" / "belső");
    std::ofstream(doc / "védett" / "belső" / "a.txt") << "a";
    std::ofstream(doc / "csak olvasható.txt") << "r";
    // A read-only file, and a folder of mode 0555 whose entries cannot be removed until its mode
    // changes.
    fs::permissions(doc / "csak olvasható.txt", fs::perms::owner_read);
    fs::permissions(doc / "védett", fs::perms(0555));
    fs::create_symlink(outside, doc / "link");
    // A folder link whose target, outside the tree, must survive.
    fs::create_directory_symlink(inst.tmp / "local", doc / "mappalink");
    ASSERT_GT(MakeDeepTree(doc), 4);

    Open();
    Tick({1, 3});
    std::vector<QString> progress;
    // Called once per row while the run goes on. It records the labels and progress as
    // "value/maximum" and checks that abort has replaced delete.
    TFormDeleteDB::SetProcessMessagesHook([&] {
        progress.push_back(form->findChild<QLabel*>("lblCompany")->text() + " | " +
                           form->findChild<QLabel*>("lblDataYear")->text() + " | " +
                           QString::number(form->findChild<QProgressBar*>("pbDelete")->value()) + "/" +
                           QString::number(form->findChild<QProgressBar*>("pbDelete")->maximum()));
        EXPECT_TRUE(Button("btnAbort")->isVisible());
        EXPECT_FALSE(Button("btnDelete")->isVisible());
    });
    ClickDelete();

    ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
    EXPECT_EQ(boxes.seen[0].Buttons, mbYes | mbNo);
    // No is the default, so a hasty Enter deletes nothing.
    EXPECT_EQ(boxes.seen[0].DefaultButton, mbNo);
    EXPECT_TRUE(boxes.seen[0].Text.startsWith(QString::fromUtf8("FIGYELMEZTETÉS!\r\nEz a művelet véglegesen törli")));
    EXPECT_TRUE(boxes.seen[0].Text.endsWith(QString::fromUtf8("\r\n\r\nBiztosan végre akarja hajtani a törlést?")));
    // Catalogue order: year, then name.
    EXPECT_EQ(progress, (std::vector<QString>{QString::fromUtf8("Cég: Árvíztűrő Tükörfúrógép Kft. | Év: 2022 | 1/2"),
                                              QString::fromUtf8("Cég: O'Brien és Társa Bt. | Év: 2023 | 2/2")}));

    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_FALSE(DatabaseExists(3));
    // symlink_status makes a link left behind count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(doc)));
    EXPECT_FALSE(FolderExists(3));
    for (int id : {2, 4, 5}) {
        EXPECT_TRUE(DatabaseExists(id)) << id;
        EXPECT_TRUE(FolderExists(id)) << id;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(inst.tmp / "local"));
    // Only the registry rows of the two ticked ids are gone.
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 4, 5, 6}));
    // Reloaded: the deleted rows are gone and no mark is left.
    EXPECT_EQ(VisibleIds(T()), QList<int>({4, 5, 2}));
    EXPECT_TRUE(TickedInCatalogue().isEmpty());
    ExpectAtRest();
}

// A documents root written the Windows way and relative to the program folder, as Orbisca may
// keep it: the run reaches the real document folders and removes them.
TEST_F(DeleteForm, ARelativeWindowsStyleDocumentsRootIsReached) {
    const QString moved = inst.inst.Folder + "Dok/Archiv";
    ASSERT_TRUE(QDir().mkpath(inst.inst.Folder + "Dok"));
    // Moves the documents root below the program folder and writes it into the host settings as a
    // relative Windows-style path.
    ASSERT_TRUE(QDir().rename(inst.inst.DocRoot, moved));
    TProfileIni(inst.inst.IniFile).WriteString("SZERVEREK", "dokpath1", "Dok\\Archiv");
    // Document folders are laid out as root/<company id>/<year>.
    const auto docFolder = [&](int id) {
        const auto& y = Year(id);
        return moved + "/" + y.CegStrId + "/" + QString::number(y.Year);
    };
    ASSERT_TRUE(QFileInfo(docFolder(1)).isDir());
    Open();
    Tick({1});
    ClickDelete();
    EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_FALSE(QFileInfo::exists(docFolder(1)));
    EXPECT_TRUE(QFileInfo(docFolder(2)).isDir());
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 3, 4, 5, 6}));
}

// nameFilter narrows the catalogue with a combo before the run. removeFolderOf2 deletes row 2's
// document folder beforehand, so a missing folder must count as already deleted. registryAfter
// lists the ids still registered.
TEST_F(DeleteForm, RunsThatDeleteNothingOrOnlyWhatIsTicked) {
    struct Case {
        const char* name;
        std::vector<int> ticked;
        int answer;
        const char* nameFilter;  // a combo filter set before the run
        bool removeFolderOf2;
        QStringList extraBoxes;
        QList<int> registryAfter;
    } cases[] = {
        {"no tick", {}, mbYes, nullptr, false, {kNothingTicked}, {1, 2, 3, 4, 5, 6}},
        {"answer No", {1, 2}, mbNo, nullptr, false, {}, {1, 2, 3, 4, 5, 6}},
        {"ticked rows hidden by a combo", {1, 3}, mbYes, "O'Brien és Társa Bt.", false, {}, {2, 4, 5, 6}},
        {"missing document folder", {2, 5}, mbYes, nullptr, true, {}, {1, 3, 4, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh installation for each case, because runs delete files.
        Installation fresh;
        ASSERT_TRUE(fresh.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
        BoxRecorder rec;
        rec.respond = [&](const TMessageBoxRequest& r) { return (r.Buttons & mbYes) ? c.answer : mbOK; };
        std::unique_ptr<TFormDeleteDB> f(TFormDeleteDB::Create(nullptr));
        ASSERT_TRUE(f);
        f->show();
        for (int id : c.ticked) fresh.Table()->SetValue(RowOfId(fresh.Table(), id), "DB_SELECTED", 1);
        if (c.nameFilter) Choose(f->findChild<QComboBox*>("cmbName"), QString::fromUtf8(c.nameFilter));
        if (c.removeFolderOf2) fs::remove_all(fresh.inst.FindYear(2)->DocFolder.toStdString());
        // The bookmark shows whether the current row and the marks survive an answer of No.
        const TMemTable::TBookmark before = fresh.Table()->GetBookmark();
        f->btnDeleteClick();

        // Every case, even with nothing ticked, asks the question first; the nothing-ticked
        // warning follows it.
        ASSERT_GE(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].Buttons, mbYes | mbNo);
        // The question names every ticked company-year, also those the combos hide, one a line.
        const QString question = rec.seen[0].Text;
        // The header with the count appears only when something is ticked; each ticked row then
        // takes a line "Name (id) Year".
        EXPECT_EQ(question.contains(QString::fromUtf8("\r\n\r\nTörlésre kijelölt cég évek (%1):\r\n").arg(c.ticked.size())),
                  !c.ticked.empty())
            << question.toStdString();
        for (const auto& y : fresh.inst.CompanyYears) {
            const QString line = QStringLiteral("\r\n%1 (%2) %3\r\n").arg(y.CegName, y.CegStrId).arg(y.Year);
            const bool ticked = std::find(c.ticked.begin(), c.ticked.end(), y.DbId) != c.ticked.end();
            EXPECT_EQ(question.contains(line), ticked) << y.DbId << " " << question.toStdString();
        }
        EXPECT_TRUE(question.endsWith(QString::fromUtf8("\r\n\r\nBiztosan végre akarja hajtani a törlést?")));
        EXPECT_EQ(rec.Texts().mid(1), c.extraBoxes);
        if (!c.extraBoxes.isEmpty()) EXPECT_EQ(rec.seen[1].Icon, TMsgIcon::Warning);
        EXPECT_EQ(fresh.RegistryIds(), c.registryAfter);
        for (const auto& y : fresh.inst.CompanyYears) {
            // Rows without a company have no database or folder to compare.
            if (!y.HasCompany) continue;
            const bool kept = c.registryAfter.contains(y.DbId);
            EXPECT_EQ(QFile::exists(y.File), kept) << y.DbId;
            // Row 2's folder was removed on purpose in one case, so its state proves nothing
            // there.
            if (!(c.removeFolderOf2 && y.DbId == 2)) EXPECT_EQ(QFileInfo(y.DocFolder).isDir(), kept) << y.DbId;
        }
        if (c.answer == mbNo) {
            // Nothing happened at all: the marks and the current row are as they were.
            EXPECT_EQ(fresh.Table()->GetBookmark(), before);
            EXPECT_EQ(fresh.Table()->RecordCount(), 5);
        } else {
            // The combos' filter is back and the catalogue reloaded without marks.
            EXPECT_EQ(fresh.Table()->Filter(), f->FilterFromCombos());
            for (int i = 0; i < fresh.Table()->RecordCount(); ++i)
                EXPECT_EQ(fresh.Table()->Value(i, "DB_SELECTED").toInt(), 0);
        }
    }
}

TEST_F(DeleteForm, AbortDuringTheFirstRowStopsBeforeTheSecond) {
    Open();
    Tick({1, 2, 3});
    int calls = 0;
    bool lockedDuringRun = true;
    // The first hook call pumps events, tries every other way to act or close, records whether the
    // form ignored them, and then queues a click on abort.
    TFormDeleteDB::SetProcessMessagesHook([&] {
        ++calls;
        QCoreApplication::processEvents();
        if (calls == 1) {
            // While the run goes on, the catalogue and Esc take no input ...
            QTest::keyClick(form->Grid(), Qt::Key_Space);
            QTest::keyClick(form->Grid(), Qt::Key_Delete);
            QTest::keyClick(form.get(), Qt::Key_Escape);
            form->close();
            lockedDuringRun = form->isVisible() && !form->Grid()->isEnabled() && T()->RecordCount() == 3;
            // ... only the abort button does: clicked while row 1 is worked on, the click is
            // noticed before row 2.
            QTimer::singleShot(0, Button("btnAbort"), [this] { QTest::mouseClick(Button("btnAbort"), Qt::LeftButton); });
        }
    });
    ClickDelete();
    EXPECT_TRUE(lockedDuringRun);
    // The click is taken while row 1's work goes on beside the window.
    EXPECT_EQ(calls, 1);
    // Abort stays disabled once the click has been taken.
    EXPECT_FALSE(Button("btnAbort")->isEnabled());
    // Only row 1 was removed.
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 3, 4, 5, 6}));
    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_TRUE(DatabaseExists(2));
    EXPECT_TRUE(DatabaseExists(3));
    EXPECT_EQ(boxes.seen.size(), 1u);  // the confirmation only
    EXPECT_TRUE(form->isVisible());
    ExpectAtRest();
}

TEST_F(DeleteForm, EnterPressesTheAbortButtonOnlyWhileItIsShown) {
    Open();
    Tick({1, 2});
    // At rest there is no default button, so Enter asks nothing and starts nothing.
    QTest::keyClick(form.get(), Qt::Key_Return);  // at rest: no default button, nothing starts
    EXPECT_TRUE(boxes.seen.empty());
    int calls = 0;
    TFormDeleteDB::SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        // Pressed while row 1 is worked on, noticed before row 2.
        if (++calls == 1) QTimer::singleShot(0, form.get(), [this] { QTest::keyClick(form.get(), Qt::Key_Return); });
    });
    ClickDelete();
    // Taken while row 1's work goes on beside the window.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 3, 4, 5, 6}));
    EXPECT_TRUE(DatabaseExists(2));
    ExpectAtRest();
}

TEST_F(DeleteForm, ADatabaseInUseStopsTheRunAndIsNotHeldAfterwards) {
    Open();
    Tick({1, 2});
    // A separate attachment keeps database 1 open, so its drop must fail as in use.
    auto user = std::make_unique<Fb::Attachment>();
    user->Open(inst.inst.Connect(Year(1).File));
    ClickDelete();
    // The error box names the file; the run stops, so row 2 is untouched and row 1 keeps its
    // folder and registry row.
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
    EXPECT_TRUE(boxes.seen[1].Text.contains(QString::fromUtf8("egy másik program használja")) && boxes.seen[1].Text.contains(Year(1).File))
        << boxes.seen[1].Text.toStdString();
    EXPECT_TRUE(DatabaseExists(1));
    EXPECT_TRUE(DatabaseExists(2));
    EXPECT_TRUE(FolderExists(1));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
    EXPECT_GE(RowOfId(T(), 1), 0);
    ExpectAtRest();
    // The failed drop left no connection of ours behind: once the user goes, it can be dropped.
    user.reset();
    // Succeeds only if the form released its own connection after the failed drop.
    EXPECT_NO_THROW(Fb::DropDatabase(inst.inst.Connect(Year(1).File)));
}

TEST_F(DeleteForm, AFailingRegistryDeleteLeavesTheDocuments) {
    // A trigger makes every registry delete fail.
    inst.Registry({"CREATE EXCEPTION E_NO_DELETE 'no delete'",
                   "CREATE TRIGGER dbreg_bd FOR dbreg BEFORE DELETE AS BEGIN EXCEPTION E_NO_DELETE; END"});
    Open();
    Tick({1, 2});
    ClickDelete();
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].Text, kRegistryFailure);
    EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
    // The database is dropped before the registry row, and the documents go only after the
    // registry row, so the folder stays.
    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_TRUE(FolderExists(1));
    EXPECT_TRUE(DatabaseExists(2));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
    ExpectAtRest();
}

TEST_F(DeleteForm, OnlyAnAdministratorMayDelete) {
    ASSERT_TRUE(inst.data->Login("kovacs", "Titok"));
    ASSERT_EQ(inst.data->CurrentUser.Admin, 0);
    Open();
    Tick({1});
    ClickDelete();
    ASSERT_EQ(boxes.seen.size(), 1u);
    // A non-administrator is refused before the confirmation is asked, so this is the only box.
    EXPECT_EQ(boxes.seen[0].Text, kNotAdmin);
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    EXPECT_TRUE(DatabaseExists(1));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
}

// Each case corrupts row 1's registry data so that its paths would leave the documents root or
// point at the registry database. undo puts it back, and the company id cases default to CEG001.
TEST_F(DeleteForm, UnsafeRowsAreRefusedBeforeAnythingIsTouched) {
    struct Case {
        const char* name;
        QString sql, undo;
    } cases[] = {
        {"parent folder as company id", "UPDATE cegreg SET ceg_strid = '..' WHERE ceg_id = 1", ""},
        {"empty company id", "UPDATE cegreg SET ceg_strid = '' WHERE ceg_id = 1", ""},
        {"separator in company id", "UPDATE cegreg SET ceg_strid = 'CEG002/../CEG003' WHERE ceg_id = 1", ""},
        {"absolute company id", "UPDATE cegreg SET ceg_strid = '/tmp' WHERE ceg_id = 1", ""},
        {"the registry as database", "UPDATE dbreg SET db_path = 'adatok\\RIVEDEVA.GDB' WHERE db_id = 1",
         "UPDATE dbreg SET db_path = '" + QString(Year(1).DbPath).replace("'", "''") + "' WHERE db_id = 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inst.Registry({c.sql});
        boxes.seen.clear();
        Open();
        Tick({1});
        ClickDelete();
        // The refusal box names the company. No database, registry row or folder of any row has
        // been touched.
        ASSERT_EQ(boxes.seen.size(), 2u);
        EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
        EXPECT_TRUE(boxes.seen[1].Text.contains(QString::fromUtf8("Árvíztűrő Tükörfúrógép Kft."))) << boxes.seen[1].Text.toStdString();
        EXPECT_TRUE(QFile::exists(inst.inst.RegistryFile));
        EXPECT_TRUE(DatabaseExists(1));
        EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
        for (const auto& y : inst.inst.CompanyYears)
            if (y.HasCompany) EXPECT_TRUE(QFileInfo(y.DocFolder).isDir()) << y.DbId;
        inst.Registry({c.undo.isEmpty() ? QStringLiteral("UPDATE cegreg SET ceg_strid = 'CEG001' WHERE ceg_id = 1") : c.undo});
    }
}

TEST(DeleteFolderTree, AMissingFolderCountsAsDeletedAndOtherFailuresRaise) {
    TestTempDir tmp;
    // A missing folder, or one whose parent is also missing, counts as already deleted.
    EXPECT_NO_THROW(TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "nincs").string())));
    EXPECT_NO_THROW(TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "nincs" / "alatta").string())));
    // A link in the folder's place goes; its target stays.
    fs::create_directories(tmp / "cél" / "x");
    fs::create_directory_symlink(tmp / "cél", tmp / "link");
    // A link in the folder's place is removed; the folder it points to stays.
    TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "link").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_TRUE(fs::is_directory(tmp / "cél" / "x"));
    // A folder whose entries cannot be removed is a failure, not a success.
    try {
        // Entries of this folder cannot be removed, so the failure must throw and not be reported
        // as success.
        TFormDeleteDB::DeleteFolderTree(QStringLiteral("/proc/self/fdinfo"));
        ADD_FAILURE() << "no error raised";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("System Error.  Code: ")) << e.what();
    }
    // Only for a non-root user, because root is not stopped by the protected parent.
    if (::geteuid() != 0) {
        // As a normal user a folder inside a write-protected one cannot be removed.
        fs::create_directories(tmp / "zárt" / "belső");
        fs::permissions(tmp / "zárt", fs::perms(0555));
        try {
            TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "zárt" / "belső").string()));
            ADD_FAILURE() << "no error raised";
        } catch (const std::exception& e) {
            // The message is "System Error.  Code: <errno>." followed by CRLF and the system's
            // text; 13 is EACCES on Linux.
            EXPECT_EQ(QString::fromUtf8(e.what()), "System Error.  Code: 13.\r\n" + SystemText(EACCES));
        }
        // The mode is put back so the temporary folder can be cleaned up.
        fs::permissions(tmp / "zárt", fs::perms(0755));
    }
}

namespace {

// Files below `dir` (links not followed), for "untouched" checks.
int CountEntries(const fs::path& dir) {
    int n = 0;
    // The recursive iterator does not follow directory links by default, and it counts folders as
    // well as files.
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
    return n;
}

QByteArray ReadAll(const fs::path& file) {
    QFile f(QString::fromStdString(file.string()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Moves `folder` to `away` and leaves a link to it in its place.
void MoveAndLink(const fs::path& folder, const fs::path& away) {
    // fs::rename needs source and target on one file system; the other disk of the test names is
    // simulated inside the same temporary folder.
    fs::create_directories(away.parent_path());
    fs::rename(folder, away);
    fs::create_directory_symlink(away, folder);
}

}  // namespace

// A company's or a company-year's folder that is a link: followed where the rule lets it, and
// then the documents it leads to are removed with the link; refused, with nothing dropped, where
// it leads to another company's or company-year's folder, to the documents root or the home
// folder, or where the link's owner is not the folder's.
TEST_F(DeleteForm, LinkedFoldersAreRemovedWhereTheyLeadOrRefusedBeforeAnythingIsDropped) {
    // make builds the links and returns the folder that must stay unchanged (empty: none). refusal
    // is a part of the expected error text (empty: the row is deleted). after runs extra checks.
    struct Case {
        const char* name;
        int row;
        // Makes the links; returns the folder whose contents must stay as they were (empty: none).
        std::function<fs::path(Installation&, const fs::path& root, const fs::path& away)> make;
        QString refusal;  // a text of the refusal box; empty: the row is deleted
        std::function<void(Installation&, const fs::path& root, const fs::path& away)> after;
    } cases[] = {
        {"company folder a link to another company's", 2,
         [](Installation&, const fs::path& root, const fs::path&) {
             fs::rename(root / "CEG001", root / "CEG001.old");
             // The relative target is resolved from the documents root, so CEG001 now leads to
             // CEG002.
             fs::create_directory_symlink("CEG002", root / "CEG001");
             return root / "CEG002";
         },
         "CEG002", {}},
        {"company folder a link to another company's, the year missing there", 1,
         [](Installation&, const fs::path& root, const fs::path&) {
             fs::rename(root / "CEG001", root / "CEG001.old");
             fs::create_directory_symlink("CEG002", root / "CEG001");
             return root / "CEG002";
         },
         "CEG002", {}},
        {"year folder a link to another company-year's", 1,
         [](Installation&, const fs::path& root, const fs::path&) {
             fs::remove_all(root / "CEG001" / "2022");
             fs::create_directory_symlink(root / "CEG002" / "2023", root / "CEG001" / "2022");
             return root / "CEG002";
         },
         "CEG002/2023", {}},
        {"year folder a link to the documents root", 1,
         [](Installation&, const fs::path& root, const fs::path&) {
             fs::remove_all(root / "CEG001" / "2022");
             // "../" from inside CEG001 resolves to the documents root itself.
             fs::create_directory_symlink("../", root / "CEG001" / "2022");
             return root;
         },
         "a dokumentumok mappája", {}},
        {"year folder a link to the home folder", 1,
         [](Installation& i, const fs::path& root, const fs::path&) {
             const fs::path home = i.tmp / "otthon";
             fs::create_directories(home / "fontos");
             std::ofstream(home / "fontos" / "levél.txt") << "x";
             // HOME points at the made folder; the EnvGuard of the loop puts it back.
             qputenv("HOME", QByteArray::fromStdString(home.string()));
             fs::remove_all(root / "CEG001" / "2022");
             fs::create_directory_symlink(home, root / "CEG001" / "2022");
             return home;
         },
         QString::fromUtf8("otthon"), {}},
        {"year folder linked by another user", 1,
         [](Installation&, const fs::path& root, const fs::path& away) {
             MoveAndLink(root / "CEG001" / "2022", away / "2022");
             // lchown changes the owner of the link itself and not its target, so the link's owner
             // differs from the folder's.
             EXPECT_EQ(::lchown((root / "CEG001" / "2022").c_str(), 65533, 65533), 0);
             return away;
         },
         QString::fromUtf8("hivatkozást a program nem követi: a hivatkozás tulajdonosa %1, a mappáé pedig").arg(OwnerName(65533)),
         {}},
        {"year folder moved to another disk and linked back, the moved folder then a colleague's link", 1,
         [](Installation& i, const fs::path& root, const fs::path& away) {
             MoveAndLink(root / "CEG001" / "2022", away / "2022");
             const fs::path secret = i.tmp / "privat";
             fs::create_directories(secret / "titok");
             std::ofstream(secret / "titok" / "levél.txt") << "x";
             // The moved folder is replaced in turn by a link, owned by another uid, to a private
             // folder. The link in the documents root is still the user's own.
             fs::rename(away / "2022", away / "2022.athelyezett");
             fs::create_directory_symlink(secret, away / "2022");
             EXPECT_EQ(::lchown((away / "2022").c_str(), 65533, 65533), 0);
             return secret;
         },
         QString::fromUtf8("amelynek tulajdonosa %1, a mappáé pedig").arg(OwnerName(65533)),
         {}},
        {"year folder moved to another disk and linked back", 4,
         [](Installation&, const fs::path& root, const fs::path& away) {
             // A linked year folder that leads to plain documents: followed, emptied and removed,
             // link included.
             MoveAndLink(root / "CEG003" / "2021", away / "2021");
             return fs::path();
         },
         {},
         [](Installation&, const fs::path& root, const fs::path& away) {
             EXPECT_FALSE(fs::exists(away / "2021"));
             EXPECT_TRUE(fs::is_directory(away));
             EXPECT_FALSE(fs::exists(fs::symlink_status(root / "CEG003" / "2021")));
         }},
        {"company folder moved to another disk and linked back", 1,
         [](Installation&, const fs::path& root, const fs::path& away) {
             // Only the year is removed through the company link; the link stays because the
             // company still has other years.
             MoveAndLink(root / "CEG001", away / "CEG001");
             return fs::path();
         },
         {},
         [](Installation&, const fs::path& root, const fs::path& away) {
             EXPECT_FALSE(fs::exists(away / "CEG001" / "2022"));
             EXPECT_TRUE(fs::is_directory(away / "CEG001" / "2023"));
             EXPECT_TRUE(fs::is_symlink(root / "CEG001"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env;
        // Saves the current HOME into the guard, so a case that changes it is undone.
        env.Set("HOME", qgetenv("HOME"));
        Installation fresh;
        ASSERT_TRUE(fresh.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
        const fs::path root = fresh.inst.DocRoot.toStdString();
        const fs::path away = fresh.tmp / "masik lemez";
        fs::create_directories(away);
        const fs::path kept = c.make(fresh, root, away);
        // Entries are counted before the run so the run can be shown to have changed nothing
        // there.
        const int keptBefore = kept.empty() ? 0 : CountEntries(kept);
        BoxRecorder rec;
        rec.respond = [](const TMessageBoxRequest& r) { return (r.Buttons & mbYes) ? mbYes : mbOK; };
        std::unique_ptr<TFormDeleteDB> f(TFormDeleteDB::Create(nullptr));
        ASSERT_TRUE(f);
        fresh.Table()->SetValue(RowOfId(fresh.Table(), c.row), "DB_SELECTED", 1);
        f->btnDeleteClick();
        const auto& year = *fresh.inst.FindYear(c.row);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(rec.seen.size(), 1u) << rec.Texts().join("\n").toStdString();
            EXPECT_FALSE(QFile::exists(year.File));
            EXPECT_FALSE(fresh.RegistryIds().contains(c.row));
        } else {
            // A refusal leaves the database and the registry row in place, so nothing was dropped.
            ASSERT_EQ(rec.seen.size(), 2u);
            EXPECT_EQ(rec.seen[1].Icon, TMsgIcon::Error);
            EXPECT_TRUE(rec.seen[1].Text.contains(c.refusal)) << rec.seen[1].Text.toStdString();
            EXPECT_TRUE(QFile::exists(year.File));
            EXPECT_TRUE(fresh.RegistryIds().contains(c.row));
        }
        if (!kept.empty()) EXPECT_EQ(CountEntries(kept), keptBefore);
        if (c.after) c.after(fresh, root, away);
    }
}

// Trees deeper than any stack or descriptor limit would allow one frame or one descriptor per
// level: removed whole, with the company-year.
TEST_F(DeleteForm, TreesOfAnyDepthAreRemovedWhole) {
    struct Case {
        const char* name;
        int depth;
        rlim_t files;  // descriptor limit during the run, 0: unchanged
    } cases[] = {{"25,000 levels", 25000, 0}, {"5,000 levels under a limit of 1,024 descriptors", 5000, 1024}};
    int row = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = Year(row).DocFolder.toStdString();
        // Built with *at calls one level at a time, as in MakeDeepTree, below the year's AuditDok
        // folder.
        int fd = ::open((doc / "AuditDok").c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < c.depth && fd >= 0; ++i) {
            ASSERT_EQ(::mkdirat(fd, "m", 0755), 0);
            const int next = ::openat(fd, "m", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
        }
        // A failed open leaves fd at -1, and the loop's condition stops there.
        ASSERT_GE(fd, 0);
        ::close(::openat(fd, "alja.txt", O_CREAT | O_WRONLY, 0644));
        ::close(fd);
        struct rlimit saved {};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        if (c.files) {
            struct rlimit low = saved;
            low.rlim_cur = c.files;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        boxes.seen.clear();
        Open();
        Tick({row});
        ClickDelete();
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
        EXPECT_FALSE(fs::exists(fs::symlink_status(doc)));
        EXPECT_FALSE(DatabaseExists(row));
        EXPECT_FALSE(inst.RegistryIds().contains(row));
        // Row 1 is gone after the first case, so the second uses row 2.
        row = 2;
    }
}

// A colleague who swaps at the exact step of the removal: the company's folder for a link to a
// folder outside, or a subfolder for another folder of theirs. Nothing outside is touched; a
// folder that changed under the removal stops it with a box naming the folder left.
TEST_F(DeleteForm, ASwapAtTheExactStepTouchesNothingOutside) {
    const fs::path root = inst.inst.DocRoot.toStdString();
    const fs::path outside = inst.tmp / "kívül";
    // Entries named like the company's years and subfolders, so a removal that wandered outside
    // would hit them.
    fs::create_directories(outside / "AuditDok");
    std::ofstream(outside / "AuditDok" / "idegen.txt") << "idegen";
    std::ofstream(outside / "2022") << "fájl";
    std::ofstream(outside / "2023") << "fájl";
    fs::create_directories(outside / "üres");
    struct stat empty {};
    // The empty folder's inode identifies it after it has been swapped in.
    ASSERT_EQ(::stat((outside / "üres").c_str(), &empty), 0);
    struct Case {
        const char* name;
        int row;
        TRemovalStep step;
        // Limits the swap to a call made inside the company's folder for that entry. null: the
        // first matching call.
        const char* entry;  // the entry of the company's folder at whose step the swap is made; null: the first
        std::function<void(int at, const std::string& name)> swap;
        bool removed;
    } cases[] = {
        {"the company's folder for a link to a folder outside", 1, TRemovalStep::Descend, nullptr,
         [&](int, const std::string&) {
             fs::create_directory_symlink(outside, root / "csere");
             // RENAME_EXCHANGE swaps the two names in one step. CEG001 becomes the link to
             // outside, and "csere" holds the real company folder, where the removal goes on.
             ASSERT_EQ(::renameat2(AT_FDCWD, (root / "CEG001").c_str(), AT_FDCWD, (root / "csere").c_str(), RENAME_EXCHANGE), 0);
         },
         true},
        {"a subfolder for a folder outside", 3, TRemovalStep::Descend, nullptr,
         [&](int at, const std::string& name) {
             // The real subfolder moves outside, and the outside folder takes its place below the
             // descriptor being removed.
             ASSERT_EQ(::renameat2(at, name.c_str(), AT_FDCWD, (outside / "AuditDok").c_str(), RENAME_EXCHANGE), 0);
         },
         false},
        {"the emptied year folder for an empty folder outside", 5, TRemovalStep::RemoveFolder, "2023",
         [&](int at, const std::string& name) {
             ASSERT_EQ(::renameat2(at, name.c_str(), AT_FDCWD, (outside / "üres").c_str(), RENAME_EXCHANGE), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = Year(c.row).DocFolder.toStdString();
        bool swapped = false;
        std::string swappedName;
        // Skips calls for other entries, or for a directory whose inode is not the company
        // folder's. It then swaps once, at the chosen step.
        const TRemovalHook previous = SetRemovalHook([&](TRemovalStep step, int at, const std::string& name) {
            struct stat held {}, company {};
            if (c.entry && (name != c.entry || ::fstat(at, &held) != 0 || ::stat(doc.parent_path().c_str(), &company) != 0 ||
                            held.st_ino != company.st_ino))
                return;
            if (step != c.step || swapped) return;
            swapped = true;
            swappedName = name;
            c.swap(at, name);
        });
        boxes.seen.clear();
        Open();
        Tick({c.row});
        ClickDelete();
        // Restored before the checks, so a later test never meets this hook.
        SetRemovalHook(previous);
        // Without the swap the case would prove nothing.
        EXPECT_TRUE(swapped);
        // The swap comes after the drop, so the database is gone in every case.
        EXPECT_FALSE(DatabaseExists(c.row));
        if (c.removed) {
            EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
            // Removal went on in the real folder, now named "csere": 2022 is gone and the other
            // year stays.
            EXPECT_FALSE(fs::exists(root / "csere" / "2022"));
            EXPECT_TRUE(fs::exists(root / "csere" / "2023"));
        } else {
            ASSERT_EQ(boxes.seen.size(), 2u);
            const QString text = boxes.seen[1].Text;
            EXPECT_TRUE(text.contains(QString::fromUtf8("már törölve van"))) << text.toStdString();
            EXPECT_TRUE(text.contains(Year(c.row).DocFolder)) << text.toStdString();
            EXPECT_TRUE(text.contains(QString::fromUtf8("megváltozott"))) << text.toStdString();
            // The colleague's folder, now where the subfolder was, is whole.
            struct stat there {};
            // The outside folder now sits below the year folder, with its file whole.
            if (c.step == TRemovalStep::Descend) EXPECT_EQ(ReadAll(doc / swappedName / "idegen.txt"), QByteArray("idegen"));
            else EXPECT_TRUE(::stat(doc.c_str(), &there) == 0 && there.st_ino == empty.st_ino);
        }
        // The folders and files outside are as they were.
        EXPECT_EQ(ReadAll(outside / "2022"), QByteArray("fájl"));
        EXPECT_EQ(ReadAll(outside / "2023"), QByteArray("fájl"));
    }
}

// As an ordinary user: a removal that fails part-way (an entry of another user in a folder that
// keeps it) says which folder is left, that the database and the registry row are gone, and why;
// a folder the user cannot read swapped for a link to a file at the moment its mode is changed
// leaves that file's mode alone. Root reads everything: the cases run in a child as uid 65534,
// with the other user's folder made beforehand by root.
TEST_F(DeleteForm, AsAnOrdinaryUserFailuresPartWaySayWhatIsLeft) {
    // As root, a shared folder of mode 0777 is made, holding a sticky folder of mode 01777 with a
    // file root owns. Its path goes into the environment, the test reruns as an ordinary user in a
    // child, and the root run ends there.
    if (::geteuid() == 0) {
        TestTempDir shared;
        fs::permissions(shared.path(), fs::perms(0777));
        fs::create_directory(shared / "ragados");
        std::ofstream(shared / "ragados" / "másé.txt") << "másé";
        fs::permissions(shared / "ragados", fs::perms(01777));
        EnvGuard env;
        env.Set("OBT_OTHER_USERS_FOLDER", QByteArray::fromStdString((shared / "ragados").string()));
        backup_test::RanAsOrdinaryUser("DeleteForm.AsAnOrdinaryUserFailuresPartWaySayWhatIsLeft");
        return;
    }
    const fs::path doc1 = Year(1).DocFolder.toStdString();
    // The sticky folder goes into row 1's documents. Its root-owned file cannot be removed by this
    // user, which gives EPERM.
    fs::rename(qgetenv("OBT_OTHER_USERS_FOLDER").toStdString(), doc1 / "ragados");
    const fs::path doc3 = Year(3).DocFolder.toStdString();
    fs::create_directories(doc3 / "zárt" / "belső");
    // Mode none makes the removal change the folder's mode before entering it; the hook swaps it
    // at exactly that step.
    fs::permissions(doc3 / "zárt", fs::perms::none);
    const fs::path file = inst.tmp / "kulso.txt";
    std::ofstream(file) << "kívül";
    fs::permissions(file, fs::perms(0640));
    bool swapped = false;
    const TRemovalHook previous = SetRemovalHook([&](TRemovalStep step, int at, const std::string& name) {
        if (step != TRemovalStep::ModeChange || name != "zárt") return;
        swapped = true;
        ASSERT_EQ(::symlinkat(file.c_str(), at, "csere"), 0);
        // The link to the outside file is made first, then exchanged in, so "zárt" becomes the
        // link at the moment its mode changes.
        ASSERT_EQ(::renameat2(at, name.c_str(), at, "csere", RENAME_EXCHANGE), 0);
    });
    struct Case {
        int row;
        QString where, reason;
    } cases[] = {
        {1, QString::fromUtf8("ragados/másé.txt"), SystemText(EPERM)},
        {3, QString::fromUtf8("zárt/"), QString::fromUtf8("megváltozott")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        boxes.seen.clear();
        Open();
        Tick({c.row});
        ClickDelete();
        ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
        const QString text = boxes.seen[1].Text;
        EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
        // Each box must say that the database and registry row are gone, which folder is left,
        // where the removal stopped and why.
        for (const QString& part : {QString::fromUtf8("adatbázisa és a RIVEDEVA.GDB-ben lévő sora már törölve van"),
                                    QString::fromUtf8("Ez a mappa megmaradt: ") + Year(c.row).DocFolder, c.where, c.reason})
            EXPECT_TRUE(text.contains(part)) << text.toStdString();
        EXPECT_FALSE(DatabaseExists(c.row));
        EXPECT_FALSE(inst.RegistryIds().contains(c.row));
        EXPECT_TRUE(FolderExists(c.row));
    }
    SetRemovalHook(previous);
    // Moved back so root can clean it up after the child ends.
    fs::rename(doc1 / "ragados", qgetenv("OBT_OTHER_USERS_FOLDER").toStdString());
    // What can be known before the drop is checked before it: a company's folder the user may
    // not write in refuses the company-year with nothing dropped.
    const fs::path company4 = fs::path(Year(4).DocFolder.toStdString()).parent_path();
    // A company folder the user cannot write in is found before the drop, so row 4 is refused with
    // nothing removed.
    fs::permissions(company4, fs::perms(0555));
    boxes.seen.clear();
    Open();
    Tick({4});
    ClickDelete();
    // The mode is restored before the checks, so cleanup works even if an assertion stops the
    // test.
    fs::permissions(company4, fs::perms(0755));
    ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen[1].Text.contains(SystemText(EACCES))) << boxes.seen[1].Text.toStdString();
    EXPECT_TRUE(boxes.seen[1].Text.contains(QString::fromStdString(company4.string()))) << boxes.seen[1].Text.toStdString();
    EXPECT_TRUE(DatabaseExists(4));
    EXPECT_TRUE(inst.RegistryIds().contains(4));
    EXPECT_TRUE(FolderExists(4));
    EXPECT_TRUE(swapped);
    // The outside file's mode and contents are unchanged, so the mode change did not go through
    // the swapped link.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
    EXPECT_EQ(ReadAll(file), QByteArray("kívül"));
}
