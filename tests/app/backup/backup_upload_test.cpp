// The upload step of a run against the private HTTPS WebDAV server.
#include "RunFixture.h"
#include "WebDavTestEnv.h"
#include "cloud/zelWebDAVClient.h"

#include <QDate>

using namespace backup_test;

namespace {

QString Sha1(const QString& file) {
    const QString out = QString::fromUtf8(Run("openssl", {"dgst", "-sha1", "-r", file}));
    return out.section(' ', 0, 0);
}

struct UploadRun : RunFixture {
    std::optional<WebDavTestEnv> env;
    QStringList workCopies;  // each archive as it lay in the work folder when the upload began
    int copied = 0;

    void Cloud(const WebDavTestEnv& e, const QString& caFile) {
        env = e;
        inst->data->WriteSettingStr("CloudServer", Q(e.host));
        inst->data->WriteSettingStr("CloudCaFile", caFile);
        TFormBackupProcess::SetStepObserver([this](int step, bool done) {
            steps << (done ? QString::number(step) : "+" + QString::number(step));
            if (step != TFormBackupProcess::stUpload || done) return;
            for (const QString& f : QDir(work).entryList({"*.OB2"}, QDir::Files)) {
                const QString copy = inst->Path("feltoltes-") + QString::number(++copied) + "-" + f;
                QFile::copy(work + "/" + f, copy);
                workCopies << copy;
            }
        });
    }
    int RunToCloud(const QString& remoteFolder) {
        return Run(atPackage, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(env->user1));
            f.FCloudUser = Q(env->user1);
            f.FCloudPassword = Q(env->password1);
            f.SetTargetFolder(remoteFolder);
        });
    }
    QString OnServer(const std::string& folder, const QString& name) const {
        return Q(env->filesRoot + "/" + env->user1 + "/" + folder + "/") + name;
    }
    void MakeRemoteFolder(const std::string& folder) const {
        THttpRequest r;
        r.Method = "MKCOL";
        r.Host = env->host;
        r.Path = "/remote.php/dav/files/" + env->user1 + "/" + EncodePathSegment(folder);
        r.UserName = env->user1;
        r.Password = env->password1;
        r.CaFile = env->caFile;
        ASSERT_EQ(HttpSend(r).Status, 201) << folder;
    }
    QString PackageName(const QString& base, const char* version) const {
        return QStringLiteral("%1_%2_%3_25.OB2").arg(base, QDate::currentDate().toString("yyMMdd"), version);
    }
};

}  // namespace

TEST_F(UploadRun, ArchivesArriveWholeAndLeaveTheWorkFolder) {
    REQUIRE_WEBDAV(e);
    Make({std::nullopt, true, false});
    Cloud(e, Q(e.caFile));
    // A name that only survives the trip when it is sent as one encoded segment, into a folder
    // whose name the server encodes, handed over without its closing "/".
    const std::string folder = WebDavTestEnv::Unique("Mentés");
    MakeRemoteFolder(folder);
    QFile::copy(Year(1).File, inst->inst.Folder + "adatok/A%41#b.GDB");
    Select({1, 3});
    T()->SetValue(RowOfId(T(), 1), "DB_PATH", "adatok\\A%41#b.GDB");
    const QStringList names = {PackageName("A%41#b", "3121"), PackageName("CEG002_2023", "3124")};

    EXPECT_EQ(RunToCloud("/" + Q(EncodePathSegment(folder))), TFormBackupProcess::mrOk);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(steps, (QStringList{"+1", "1", "+2", "2", "+4", "4", "+6", "6", "+1", "1", "+2", "2", "+4", "4", "+6", "6"}));
    ASSERT_EQ(workCopies.size(), 2);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(QFile::exists(OnServer(folder, names[i]))) << names[i].toStdString();
        EXPECT_EQ(Sha1(OnServer(folder, names[i])), Sha1(workCopies[i]));
    }
    EXPECT_EQ(QDir(Q(e.filesRoot + "/" + e.user1 + "/" + folder)).entryList(QDir::Files), names);
    EXPECT_TRUE(Files(work).isEmpty());
    EXPECT_TRUE(Files(target).isEmpty());
}

TEST_F(UploadRun, FailedUploadKeepsTheArchiveNamesItAndStopsTheRun) {
    REQUIRE_WEBDAV(e);
    Make({std::nullopt, true, false});
    const std::string missing = WebDavTestEnv::Unique("nincs-ilyen");
    struct Case {
        const char* name;
        std::string ca;
        std::string remote;
        QString box;  // followed by the archive's path
    } cases[] = {
        {"refused by the server", e.caFile, "/" + missing, "Error uploading file: HTTP 409"},
        {"no answer", e.rogueCaFile, "/", QString::fromUtf8("Hiba történt a ZIP fájl mentése közben!")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        Cloud(e, Q(c.ca));
        Select({1, 3});
        EXPECT_EQ(RunToCloud(Q(c.remote)), TFormBackupProcess::mrCancel);
        const QString archive = work + "/" + PackageName("CEG001_2022", "3121");
        EXPECT_EQ(boxes.Texts(), QStringList{c.box + "\r\n" + archive});
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        // The second row is never begun; the archive stays for the user.
        EXPECT_EQ(steps, (QStringList{"+1", "1", "+2", "2", "+4", "4", "+6"}));
        EXPECT_EQ(Files(work), QStringList{PackageName("CEG001_2022", "3121")});
        ASSERT_EQ(workCopies.size(), 1);
        EXPECT_EQ(Sha1(archive), Sha1(workCopies[0]));
        QFile::remove(archive);
        workCopies.clear();
    }
    // One request reached the server: the refused upload of the first row.
    env->SettleLog();
    const auto lines = env->LogLines(missing);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("PUT "), std::string::npos);
    EXPECT_NE(lines[0].find("/CEG001_2022_"), std::string::npos);
}
