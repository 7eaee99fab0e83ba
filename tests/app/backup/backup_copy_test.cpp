// The gbak runner and the two database copies, with the real gbak, on local installations
// (embedded engine) and through the private Firebird server.
#include "BackupTestSupport.h"
#include "backup/uGBak.h"

#include <QDir>

#include <fstream>

using namespace backup_test;

namespace {

const QString kNotStarted = QStringLiteral("Nem sikerült elindítani a programot: ");

struct CopyCase : ::testing::Test {
    std::unique_ptr<Installation> inst;
    std::unique_ptr<TFormBackupProcess> form;
    BoxRecorder boxes;

    void Make(const fixtures::FixtureOptions& options = {}) {
        inst = std::make_unique<Installation>(options);
        form = IdleForm();
        QDir().mkpath(inst->Path("work"));
        form->SetTempFolder(inst->Path("work"));
        form->CreateWorkFolder();
    }
    void TearDown() override {
        if (form) form->RemoveWorkFolder();
        form.reset();
    }
    QString Work(const QString& name) const { return form->WorkFolder() + name; }
    // The files in the work folder besides the mark the run puts in it.
    QStringList WorkFiles() const {
        QStringList files = QDir(form->WorkFolder()).entryList(QDir::Files | QDir::Hidden);
        files.removeOne(QStringLiteral(".OBTools"));
        return files;
    }
    const fixtures::CompanyYear& Year(int id) const { return *inst->inst.FindYear(id); }
};

}  // namespace

TEST(GBakRunner, ArgumentsKeepGbaksOrderAndNeverThePassword) {
    struct Case {
        quint8 mode;
        const char* user;
        QStringList args;
    } cases[] = {
        {TGBakThread::gmBackup, "SYSDBA", {"-b", "-user", "SYSDBA", "db", "bak"}},
        {TGBakThread::gmBackup, "", {"-b", "db", "bak"}},
        {TGBakThread::gmRestore, "SYSDBA", {"-rep", "-user", "SYSDBA", "bak", "db"}},
        {TGBakThread::gmRestore, "", {"-rep", "bak", "db"}},
    };
    for (const auto& c : cases) {
        TGBakThread gbak(c.mode, "db", "bak", QString::fromLatin1(c.user), "titok jelszó", "/usr/bin/gbak");
        EXPECT_EQ(gbak.Arguments(), c.args);
        EXPECT_EQ(gbak.TargetFile(), c.mode == TGBakThread::gmBackup ? "bak" : "db");
    }
}

TEST(GBakRunner, PathFromTheSettingOrBesideTheProgramOrOnPath) {
    Installation inst(fixtures::FixtureOptions{std::nullopt, false, false});
    EXPECT_EQ(GbakPath(), QStringLiteral("/usr/bin/gbak"));
    // An executable gbak in the program folder comes first; a file that cannot run does not count.
    const QString beside = inst.inst.Folder + "gbak";
    QFile f(beside);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(GbakPath(), QStringLiteral("/usr/bin/gbak"));
    ASSERT_TRUE(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
    EXPECT_EQ(GbakPath(), beside);
    inst.data->WriteSettingStr("GbakPath", "/opt/firebird/bin/gbak");
    EXPECT_EQ(GbakPath(), QStringLiteral("/opt/firebird/bin/gbak"));
}

TEST_F(CopyCase, LocalRegistryCopyIsTrimmedToOneCompanyYear) {
    Make({std::nullopt, false, false});
    // A database file name holding a quote goes into the copy as it is.
    ASSERT_TRUE(form->CopyRegistryDatabase(2, 3, "O'Brien.GDB")) << form->FCopyError.toStdString();
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(WorkFiles(), QStringList{"RIVEDEVA.GDB"});
    EXPECT_EQ(ModeOf(Work("RIVEDEVA.GDB")), 0600u);
    EXPECT_EQ(ModeOf(form->WorkFolder()), 0700u);
    ExpectTrimmed(Work("RIVEDEVA.GDB"), 2, 3, "O'Brien.GDB");
    // The live registry is untouched.
    EXPECT_EQ(inst->RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
    // The registry connection of the data module works on the live registry again.
    ASSERT_TRUE(inst->data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
    inst->data->LoadCompanyYears();
    EXPECT_EQ(inst->Table()->RecordCount(), 5);
}

TEST_F(CopyCase, LocalCompanyCopyReplacesAStaleFileAndHasTheSourcesRows) {
    Make();
    std::ofstream(Work("CEG001_2022.GDB").toStdString()) << "left by an earlier run";
    ASSERT_TRUE(form->CopyCompanyDatabase("adatok\\CEG001_2022.GDB")) << form->FCopyError.toStdString();
    EXPECT_EQ(WorkFiles(), QStringList{"CEG001_2022.GDB"});
    EXPECT_EQ(ModeOf(Work("CEG001_2022.GDB")), 0600u);
    EXPECT_EQ(CompanyCounts(Work("CEG001_2022.GDB")), CompanyCounts(Year(1).File));
    // "/" separators in a stored path name the same file.
    ASSERT_TRUE(form->CopyCompanyDatabase("adatok/CEG002_2023.GDB"));
    EXPECT_EQ(CompanyCounts(Work("CEG002_2023.GDB")), CompanyCounts(Year(3).File));
    // The step's plain caption is back after the wait.
    EXPECT_EQ(form->findChild<QListWidget*>("clbProcess")->item(form->FStep)->text(),
              TFormBackupProcess::StepCaption(form->FStep));
}

TEST_F(CopyCase, LocalCopyIsRefusedWhereItWouldTouchTheLiveDatabase) {
    Make();
    const QByteArray before = [&] {
        QFile f(Year(1).File);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // The work folder is the database's folder.
    form->RemoveWorkFolder();
    form->SetTempFolder(inst->inst.Folder + "adatok");
    form->CreateWorkFolder();
    EXPECT_FALSE(form->CopyCompanyDatabase("adatok\\CEG001_2022.GDB"));
    EXPECT_TRUE(form->FCopyError.startsWith(QString::fromUtf8("A munkakönyvtár azonos az adatbázis könyvtárával")))
        << form->FCopyError.toStdString();
    EXPECT_FALSE(form->CopyRegistryDatabase(1, 1, "CEG001_2022.GDB"));
    EXPECT_TRUE(WorkFiles().isEmpty());
    QFile f(Year(1).File);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_EQ(inst->RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
    // A database that is missing fails with its reason.
    EXPECT_FALSE(form->CopyCompanyDatabase("adatok\\NINCS.GDB"));
    EXPECT_TRUE(form->FCopyError.contains("NINCS.GDB")) << form->FCopyError.toStdString();
}

TEST_F(CopyCase, LocalDatabaseHeldByARunningServerIsNotCopied) {
    OBT_REQUIRE_FB_SERVER(server);
    Make();
    Fb::Attachment held;
    held.Open(Fb::ConnectParams{QStringLiteral("%1/%2:%3").arg(server.Host, server.Port, Year(1).File), server.User,
                                server.Password});
    EXPECT_FALSE(form->CopyCompanyDatabase("adatok\\CEG001_2022.GDB"));
    EXPECT_EQ(form->FCopyError,
              QString::fromUtf8("Az adatbázist egy futó adatbázis-kiszolgáló használja: ") + Year(1).File);
    EXPECT_EQ(form->WithCopyError("Hiba történt az adatbázis másolása közben!"),
              QString::fromUtf8("Hiba történt az adatbázis másolása közben!\r\n") + form->FCopyError);
    EXPECT_TRUE(WorkFiles().isEmpty());
    held.Close();
    EXPECT_TRUE(form->CopyCompanyDatabase("adatok\\CEG001_2022.GDB")) << form->FCopyError.toStdString();
}

TEST_F(CopyCase, ServerRegistryCopyWithDebugBoxesAndNoPasswordShown) {
    OBT_REQUIRE_FB_SERVER(server);
    Make({server, false, false});
    inst->data->WriteSettingInt("Debug", 1);
    std::vector<QString> spinner;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        spinner.push_back(form->findChild<QListWidget*>("clbProcess")->item(0)->text());
    });
    form->FStep = 0;
    const bool copied = form->CopyRegistryDatabase(1, 2, "CEG001_2023.GDB");
    TFormBackupProcess::SetProcessMessagesHook(previous);
    ASSERT_TRUE(copied) << form->FCopyError.toStdString();
    const QString source = QStringLiteral("%1/%2:%3").arg(server.Host, server.Port, inst->inst.RegistryFile);
    ASSERT_EQ(boxes.seen.size(), 2u);
    EXPECT_EQ(boxes.seen[0].Text, "Command: GBAK backup\r\nDBSource: " + source + "\r\nDBTarget: " +
                                      Work("RIVEDEVA.GBK") + "\r\nUsername: " + server.User);
    EXPECT_EQ(boxes.seen[1].Text, "Command: GBAK restore\r\nDBSource: " + Work("RIVEDEVA.GDB") +
                                      "\r\nDBTarget: " + Work("RIVEDEVA.GBK") + "\r\nUsername: " + server.User);
    for (const auto& box : boxes.seen) {
        EXPECT_EQ(box.Icon, TMsgIcon::Information);
        EXPECT_FALSE(box.Text.contains(server.Password));
    }
    // The backup file is gone; the restored copy is the work folder's only file.
    EXPECT_EQ(WorkFiles(), QStringList{"RIVEDEVA.GDB"});
    ExpectTrimmed(Work("RIVEDEVA.GDB"), 1, 2, "CEG001_2023.GDB");
    EXPECT_EQ(Rows(inst->inst.RegistryConnect(), "SELECT COUNT(*) FROM dbreg")[0][0].toInt(), 6);
    // The step turned while gbak ran, beginning with "/"; the plain caption is back.
    ASSERT_GE(spinner.size(), 2u);
    EXPECT_EQ(spinner[0], QString::fromUtf8("RIVEDEVA.GDB mentése [ / ]"));
    EXPECT_EQ(form->findChild<QListWidget*>("clbProcess")->item(0)->text(), QString::fromUtf8("RIVEDEVA.GDB mentése"));
}

TEST_F(CopyCase, ServerCompanyCopyHasTheSourcesRows) {
    OBT_REQUIRE_FB_SERVER(server);
    Make({server, true, false});
    inst->data->WriteSettingInt("Debug", 1);  // the company copy shows no debug box
    ASSERT_TRUE(form->CopyCompanyDatabase(Year(3).DbPath)) << form->FCopyError.toStdString();
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(WorkFiles(), QStringList{"CEG002_2023.GDB"});
    EXPECT_EQ(ModeOf(Work("CEG002_2023.GDB")), 0600u);
    EXPECT_EQ(CompanyCounts(Work("CEG002_2023.GDB")), CompanyCounts(inst->inst.Connect(Year(3).File)));
}

TEST_F(CopyCase, FailingGbakNeverLeavesAStaleFileForTheRun) {
    OBT_REQUIRE_FB_SERVER(server);
    Make({server, true, false});
    struct Case {
        const char* name;
        QString gbak;
        QString password;
        QStringList boxes;
        const char* reason;  // in FCopyError
    } cases[] = {
        {"gbak missing", "/nonexistent/gbak", server.Password, {kNotStarted + "/nonexistent/gbak"}, ""},
        {"wrong password", "", "nem ez a jelszó", {}, "Your user name and password are not defined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        inst->data->WriteSettingStr("GbakPath", c.gbak);
        inst->data->ServerSettings.Password = c.password;
        // Files of an earlier run under the names this run writes.
        for (const char* name : {"CEG001_2022.GDB", "CEG001_2022.GBK", "RIVEDEVA.GDB", "RIVEDEVA.GBK"})
            std::ofstream(Work(name).toStdString()) << "earlier run";
        EXPECT_FALSE(form->CopyCompanyDatabase(Year(1).DbPath));
        EXPECT_FALSE(form->CopyRegistryDatabase(1, 1, "CEG001_2022.GDB"));
        // One start failure per copy: no restore follows a backup that did not run.
        QStringList expected;
        for (const auto& b : c.boxes) expected << b << b;
        EXPECT_EQ(boxes.Texts(), expected);
        for (const auto& box : boxes.seen) {
            EXPECT_FALSE(box.Text.contains(server.Password));
            EXPECT_EQ(box.Icon, TMsgIcon::NoIcon);  // a plain box
        }
        EXPECT_TRUE(form->FCopyError.contains(QString::fromUtf8(c.reason))) << form->FCopyError.toStdString();
        EXPECT_FALSE(form->FCopyError.contains("Exiting before completion"));
        // The earlier run's databases are gone, so nobody can take them for this run's copies.
        EXPECT_FALSE(QFile::exists(Work("CEG001_2022.GDB")));
        EXPECT_FALSE(QFile::exists(Work("RIVEDEVA.GDB")));
    }
}
