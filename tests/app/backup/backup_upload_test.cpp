// The upload step of a run against the private HTTPS WebDAV server.
#include "RunFixture.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"
#include "cloud/zelWebDAVClient.h"
#include "common/AppTermination.h"

#include <QDate>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <csignal>
#include <random>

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
    // The cloud service is a TLS peer of the test.
    void CloudAt(const TlsTestServer& server) {
        inst->data->WriteSettingStr("CloudServer", Q(server.host()));
    }
    // A file of bytes that do not compress, so that the archive holding it is as large.
    void AddIncompressibleDocument(int id, size_t size) const {
        std::mt19937_64 random(42);
        QByteArray bytes(qsizetype(size), Qt::Uninitialized);
        for (auto& b : bytes) b = char(random());
        QFile f(Year(id).DocFolder + "/AuditDok/nagy.bin");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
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
        // It holds company data: kept for its owner only.
        EXPECT_EQ(ModeOf(archive), 0600u);
        ASSERT_EQ(workCopies.size(), 1);
        EXPECT_EQ(Sha1(archive), Sha1(workCopies[0]));
        QFile::remove(archive);
        workCopies.clear();
    }
    // The questions whether the two packages are there already, then one upload: the refused
    // upload of the first row.
    env->SettleLog();
    const auto lines = env->LogLines(missing);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("HEAD "), std::string::npos);
    EXPECT_NE(lines[1].find("HEAD "), std::string::npos);
    EXPECT_NE(lines[2].find("PUT "), std::string::npos);
    EXPECT_NE(lines[2].find("/CEG001_2022_"), std::string::npos);
}

// A server that answers 201 before it has read the body and then closes: the archive did not
// arrive, so the row fails and the archive stays in the work folder, named in the box.
TEST_F(UploadRun, SuccessStatusBeforeTheWholeArchiveWentOutIsAFailure) {
    REQUIRE_WEBDAV(e);
    Make({std::nullopt, true, true});
    AddIncompressibleDocument(1, 8u << 20);
    Cloud(e, Q(e.caFile));
    TlsTestServer::Options o;
    o.answerAfterHead = true;
    o.certFile = e.serverCert;
    o.keyFile = e.serverKey;
    // Nothing of the run is there yet; every upload is answered 201 early.
    o.respond = [](const std::string& head) {
        return TlsTestServer::Reply(head.starts_with("HEAD ") ? 404 : 201);
    };
    TlsTestServer server(o);
    CloudAt(server);
    Select({1, 3});
    EXPECT_EQ(RunToCloud("/"), TFormBackupProcess::mrCancel);
    const QString archive = work + "/" + PackageName("CEG001_2022", "3121");
    EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8("Hiba történt a ZIP fájl mentése közben!\r\n") + archive});
    EXPECT_EQ(steps, (QStringList{"+1", "1", "+2", "2", "+4", "4", "+6"}));
    ASSERT_EQ(workCopies.size(), 1);
    EXPECT_EQ(Sha1(archive), Sha1(workCopies[0]));
    // The two questions whether the packages are there, then the one upload.
    EXPECT_EQ(server.connections(), 3);
}

// Abort, or a termination request, while the server takes the archive's upload and never
// answers: the upload ends at once, the PDF record is not sent, the run ends aborted without a
// box, and no archive of the run is left in the work folder.
TEST_F(UploadRun, AbortEndsAStalledUploadAndSendsNothingMore) {
    REQUIRE_WEBDAV(e);
    InstallTerminationHandling();
    Make({std::nullopt, true, true});
    AddIncompressibleDocument(1, 8u << 20);
    Cloud(e, Q(e.caFile));
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "termination request" : "Abort");
        boxes.seen.clear();
        TlsTestServer::Options o;
        o.mode = TlsTestServer::Mode::Silent;
        o.headNotFound = true;  // the question whether the archive is there is answered
        o.certFile = e.serverCert;
        o.keyFile = e.serverKey;
        TlsTestServer server(o);
        CloudAt(server);
        Select({1});
        // The HEAD requests of the question whether the archive and its record are there.
        const auto heads = [&] {
            int n = 0;
            for (const std::string& r : server.requests()) n += r.rfind("HEAD ", 0) == 0;
            return n;
        };
        bool pressed = false;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            // Pressed once the archive's upload has reached the server.
            if (pressed || form->FStep != TFormBackupProcess::stUpload || server.connections() <= heads()) return;
            pressed = true;
            if (signal) std::raise(SIGTERM);
            else QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        });
        const auto start = std::chrono::steady_clock::now();
        const int result = Run(atDossier, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(env->user1));
            f.FCloudUser = Q(env->user1);
            f.FCloudPassword = Q(env->password1);
            f.SetTargetFolder("/");
        });
        TFormBackupProcess::SetProcessMessagesHook(previous);
        EXPECT_TRUE(pressed);
        EXPECT_EQ(result, TFormBackupProcess::mrAbort);
        // The server's wait is 90 s; a liveness bound only.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        // The question's HEADs and the archive's upload; the record is not sent.
        EXPECT_GE(heads(), 1);
        EXPECT_EQ(server.connections(), heads() + 1);
        EXPECT_FALSE(Files(work).contains("CEG001_2022.zip"));
    }
}
