#include "FormsTestSupport.h"
#include "catalogue/ZelDBGridV2.h"
#include "common/ZelFunctions.h"
#include "ProfileIni.h"
#include "delete/frmDeleteDB.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const QString kRegistryFailure = QString::fromUtf8("Nem sikerült az adatbázist eltávolítani a RIVEDEVA.GDB-ből");
const QString kNothingTicked = QString::fromUtf8("Nincs kiválasztva egy cég év sem törlésre!");
const QString kNotAdmin = QString::fromUtf8("A cég évek törléséhez adminisztrátori jogosultság szükséges!");

// Builds a path longer than PATH_MAX below `base` one folder at a time; returns its depth.
int MakeDeepTree(const fs::path& base) {
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(200, 'd');
    int depth = 0;
    for (size_t total = base.string().size(); total <= PATH_MAX + 200; total += name.size() + 1, ++depth) {
        if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    const int file = ::openat(fd, "mély.txt", O_CREAT | O_WRONLY, 0644);
    ::write(file, "x", 1);
    ::close(file);
    ::close(fd);
    return depth;
}

struct DeleteForm : ::testing::Test {
    Installation inst;
    BoxRecorder boxes;
    int ended = 0;
    TEndProgramHandler previousEnd;
    std::function<void()> previousHook;
    std::unique_ptr<TFormDeleteDB> form;

    void SetUp() override {
        previousEnd = SetEndProgramHandler([this] { ++ended; });
        previousHook = TFormDeleteDB::SetProcessMessagesHook({});
        ASSERT_TRUE(inst.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
        ASSERT_EQ(inst.data->CurrentUser.Admin, 1);
    }
    void TearDown() override {
        form.reset();
        TFormDeleteDB::SetProcessMessagesHook(previousHook);
        SetEndProgramHandler(previousEnd);
    }
    void Open() {
        form.reset(TFormDeleteDB::Create(nullptr));
        ASSERT_TRUE(form);
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    }
    TMemTable* T() const { return inst.Table(); }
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
        boxes.respond = [answer](const TMessageBoxRequest& r) { return (r.Buttons & mbYes) ? answer : mbOK; };
        QTest::mouseClick(Button("btnDelete"), Qt::LeftButton);
    }
    QList<int> TickedInCatalogue() const {
        QList<int> ids;
        for (int i = 0; i < T()->RecordCount(); ++i)
            if (T()->Value(i, "DB_SELECTED").toInt() != 0) ids.append(T()->Value(i, "DB_ID").toInt());
        return ids;
    }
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
    std::ofstream(outside) << "keep me";
    fs::create_directories(doc / "védett" / "belső");
    std::ofstream(doc / "védett" / "belső" / "a.txt") << "a";
    std::ofstream(doc / "csak olvasható.txt") << "r";
    fs::permissions(doc / "csak olvasható.txt", fs::perms::owner_read);
    fs::permissions(doc / "védett", fs::perms(0555));
    fs::create_symlink(outside, doc / "link");
    fs::create_directory_symlink(inst.tmp / "local", doc / "mappalink");
    ASSERT_GT(MakeDeepTree(doc), 4);

    Open();
    Tick({1, 3});
    std::vector<QString> progress;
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
    EXPECT_EQ(boxes.seen[0].DefaultButton, mbNo);
    EXPECT_TRUE(boxes.seen[0].Text.startsWith(QString::fromUtf8("FIGYELMEZTETÉS!\r\nEz a művelet véglegesen törli")));
    EXPECT_TRUE(boxes.seen[0].Text.endsWith(QString::fromUtf8("\r\n\r\nBiztosan végre akarja hajtani a törlést?")));
    // Catalogue order: year, then name.
    EXPECT_EQ(progress, (std::vector<QString>{QString::fromUtf8("Cég: Árvíztűrő Tükörfúrógép Kft. | Év: 2022 | 1/2"),
                                              QString::fromUtf8("Cég: O'Brien és Társa Bt. | Év: 2023 | 2/2")}));

    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_FALSE(DatabaseExists(3));
    EXPECT_FALSE(fs::exists(fs::symlink_status(doc)));
    EXPECT_FALSE(FolderExists(3));
    for (int id : {2, 4, 5}) {
        EXPECT_TRUE(DatabaseExists(id)) << id;
        EXPECT_TRUE(FolderExists(id)) << id;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(inst.tmp / "local"));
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
    ASSERT_TRUE(QDir().rename(inst.inst.DocRoot, moved));
    TProfileIni(inst.inst.IniFile).WriteString("SZERVEREK", "dokpath1", "Dok\\Archiv");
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
        const TMemTable::TBookmark before = fresh.Table()->GetBookmark();
        f->btnDeleteClick();

        ASSERT_GE(rec.seen.size(), 1u);
        EXPECT_EQ(rec.seen[0].Buttons, mbYes | mbNo);
        EXPECT_EQ(rec.Texts().mid(1), c.extraBoxes);
        if (!c.extraBoxes.isEmpty()) EXPECT_EQ(rec.seen[1].Icon, TMsgIcon::Warning);
        EXPECT_EQ(fresh.RegistryIds(), c.registryAfter);
        for (const auto& y : fresh.inst.CompanyYears) {
            if (!y.HasCompany) continue;
            const bool kept = c.registryAfter.contains(y.DbId);
            EXPECT_EQ(QFile::exists(y.File), kept) << y.DbId;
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
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(Button("btnAbort")->isEnabled());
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
    QTest::keyClick(form.get(), Qt::Key_Return);  // at rest: no default button, nothing starts
    EXPECT_TRUE(boxes.seen.empty());
    int calls = 0;
    TFormDeleteDB::SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        // Pressed while row 1 is worked on, noticed before row 2.
        if (++calls == 1) QTimer::singleShot(0, form.get(), [this] { QTest::keyClick(form.get(), Qt::Key_Return); });
    });
    ClickDelete();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 3, 4, 5, 6}));
    EXPECT_TRUE(DatabaseExists(2));
    ExpectAtRest();
}

TEST_F(DeleteForm, ADatabaseInUseStopsTheRunAndIsNotHeldAfterwards) {
    Open();
    Tick({1, 2});
    auto user = std::make_unique<Fb::Attachment>();
    user->Open(inst.inst.Connect(Year(1).File));
    ClickDelete();
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
    EXPECT_TRUE(boxes.seen[1].Text.contains("in use", Qt::CaseInsensitive)) << boxes.seen[1].Text.toStdString();
    EXPECT_TRUE(DatabaseExists(1));
    EXPECT_TRUE(DatabaseExists(2));
    EXPECT_TRUE(FolderExists(1));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
    EXPECT_GE(RowOfId(T(), 1), 0);
    ExpectAtRest();
    // The failed drop left no connection of ours behind: once the user goes, it can be dropped.
    user.reset();
    EXPECT_NO_THROW(Fb::DropDatabase(inst.inst.Connect(Year(1).File)));
}

TEST_F(DeleteForm, AFailingRegistryDeleteLeavesTheDocuments) {
    inst.Registry({"CREATE EXCEPTION E_NO_DELETE 'no delete'",
                   "CREATE TRIGGER dbreg_bd FOR dbreg BEFORE DELETE AS BEGIN EXCEPTION E_NO_DELETE; END"});
    Open();
    Tick({1, 2});
    ClickDelete();
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[1].Text, kRegistryFailure);
    EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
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
    EXPECT_EQ(boxes.seen[0].Text, kNotAdmin);
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    EXPECT_TRUE(DatabaseExists(1));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
}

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
    // A company folder that is a link to a place outside the documents root.
    const fs::path company = fs::path(Year(1).DocFolder.toStdString()).parent_path();
    fs::rename(company, inst.tmp / "máshol");
    fs::create_directory_symlink(inst.tmp / "máshol", company);
    boxes.seen.clear();
    Open();
    Tick({1});
    ClickDelete();
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_TRUE(boxes.seen[1].Text.contains(QString::fromUtf8("nem a dokumentumok mappáján belül"))) << boxes.seen[1].Text.toStdString();
    EXPECT_TRUE(DatabaseExists(1));
    EXPECT_TRUE(fs::is_directory(inst.tmp / "máshol" / "2022"));
}

TEST(DeleteFolderTree, AMissingFolderCountsAsDeletedAndOtherFailuresRaise) {
    TestTempDir tmp;
    EXPECT_NO_THROW(TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "nincs").string())));
    EXPECT_NO_THROW(TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "nincs" / "alatta").string())));
    // A link in the folder's place goes; its target stays.
    fs::create_directories(tmp / "cél" / "x");
    fs::create_directory_symlink(tmp / "cél", tmp / "link");
    TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "link").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_TRUE(fs::is_directory(tmp / "cél" / "x"));
    // A folder whose entries cannot be removed is a failure, not a success.
    try {
        TFormDeleteDB::DeleteFolderTree(QStringLiteral("/proc/self/fdinfo"));
        ADD_FAILURE() << "no error raised";
    } catch (const std::exception& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("System Error.  Code: ")) << e.what();
    }
    if (::geteuid() != 0) {
        // As a normal user a folder inside a write-protected one cannot be removed.
        fs::create_directories(tmp / "zárt" / "belső");
        fs::permissions(tmp / "zárt", fs::perms(0555));
        try {
            TFormDeleteDB::DeleteFolderTree(QString::fromStdString((tmp / "zárt" / "belső").string()));
            ADD_FAILURE() << "no error raised";
        } catch (const std::exception& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), "System Error.  Code: 13.\r\n" + SystemText(EACCES));
        }
        fs::permissions(tmp / "zárt", fs::perms(0755));
    }
}
