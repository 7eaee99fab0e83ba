// The upload step of a run against the private HTTPS WebDAV server.
#include "RunFixture.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"
#include "cloud/zelWebDAVClient.h"
#include "common/AppTermination.h"

#include <QDate>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <random>

using namespace backup_test;

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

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
    // `folder`: its names joined by "/", each encoded on the way.
    void MakeRemoteFolder(const std::string& folder) const {
        THttpRequest r;
        r.Method = "MKCOL";
        r.Host = env->host;
        r.Path = "/remote.php/dav/files/" + env->user1;
        for (const QString& name : Q(folder).split('/')) r.Path += "/" + EncodePathSegment(name.toStdString());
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
        QString box;  // the first line; the archive's path and the reason follow
        QString reason;
    } cases[] = {
        {"refused by the server", e.caFile, "/" + missing, U("Hiba történt a ZIP fájl mentése közben!"),
         U("A célmappa nem létezik a felhőben (HTTP 409).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        Cloud(e, Q(c.ca));
        // The folder is there when the run checks it before the first row, and is gone when the
        // upload begins.
        MakeRemoteFolder(missing);
        TFormBackupProcess::SetStepObserver(
            [&e, &missing, cloudObserver = TFormBackupProcess::SetStepObserver({})](int step, bool done) {
                if (step == TFormBackupProcess::stUpload && !done)
                    std::filesystem::remove_all(e.filesRoot + "/" + e.user1 + "/" + missing);
                cloudObserver(step, done);
            });
        Select({1, 3});
        EXPECT_EQ(RunToCloud(Q(c.remote)), TFormBackupProcess::mrCancel);
        const QString archive = work + "/" + PackageName("CEG001_2022", "3121");
        EXPECT_EQ(boxes.Texts(), QStringList{c.box + "\r\n" + archive + "\r\n" + c.reason});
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
    // The folder made, the questions whether the two packages are there already and whether the
    // folder is, then one upload: the refused upload of the first row. The paths carry no empty
    // segment.
    env->SettleLog();
    const auto lines = env->LogLines(missing);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("PROPFIND /remote.php/dav/files/alice/" + missing + "/"), std::string::npos);
    EXPECT_NE(lines[2].find("PROPFIND "), std::string::npos);
    EXPECT_NE(lines[3].find("PROPFIND /remote.php/dav/files/alice/" + missing + "/ "), std::string::npos);
    EXPECT_NE(lines[4].find("PUT "), std::string::npos);
    EXPECT_NE(lines[4].find("/CEG001_2022_"), std::string::npos);
}

// A server that answers 201 before it has read the body and then closes: the archive did not
// arrive, so the row fails and the archive stays in the work folder, named in the box.
TEST_F(UploadRun, SuccessStatusBeforeTheWholeArchiveWentOutIsAFailure) {
    REQUIRE_WEBDAV(e);
    Make({std::nullopt, true, true});
    AddIncompressibleDocument(1, 8u << 20);
    Cloud(e, Q(e.caFile));
    TlsTestServer::Options o = TlsTestServer::SignedFor(e);
    o.answerAfterHead = true;
    // Nothing of the run is there yet; every upload is answered 201 early.
    o.respond = [](const std::string& head) {
        return TlsTestServer::Reply(head.starts_with("PROPFIND ") ? 404 : 201);
    };
    TlsTestServer server(o);
    CloudAt(server);
    Select({1, 3});
    EXPECT_EQ(RunToCloud("/"), TFormBackupProcess::mrCancel);
    const QString archive = work + "/" + PackageName("CEG001_2022", "3121");
    ASSERT_EQ(boxes.seen.size(), 1u);
    // Refused while it went out, or cut off: either way not taken whole.
    const QString text = boxes.seen[0].Text;
    EXPECT_TRUE(text.startsWith(U("Hiba történt a ZIP fájl mentése közben!\r\n") + archive + "\r\n" +
                                U("A felhő szervere nem vette át a teljes fájlt (")) ||
                text.startsWith(U("Hiba történt a ZIP fájl mentése közben!\r\n") + archive + "\r\n" +
                                U("Megszakadt a kapcsolat a felhő szerverével (")))
        << text.toStdString();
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
        TlsTestServer::Options o = TlsTestServer::SignedFor(e, TlsTestServer::Mode::Silent);
        // The question whether the archive is there is answered: it is not.
        o.modeOf = [](const std::string& head) {
            return head.starts_with("PROPFIND ") ? TlsTestServer::Mode::Answer : TlsTestServer::Mode::Silent;
        };
        o.respond = [](const std::string&) { return TlsTestServer::Reply(404); };
        TlsTestServer server(o);
        CloudAt(server);
        Select({1});
        // The lookups of the question whether the archive and its record are there.
        const auto heads = [&] {
            int n = 0;
            for (const std::string& r : server.requests()) n += r.rfind("PROPFIND ", 0) == 0;
            return n;
        };
        bool pressed = false;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            // Pressed once the archive's upload has reached the server.
            if (pressed || form->FStep != TFormBackupProcess::stUpload || heads() < 2 ||
                server.connections() <= heads())
                return;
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

namespace {

// The run of one dossier or stand-alone archive of CEG001_2022 to the root of the cloud user's
// files, the cloud service being `server`.
struct CloudPeerRun : UploadRun {
    int RunKind(TArchiveType kind, const WebDavTestEnv& e) {
        return Run(kind, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(e.user1));
            f.FCloudUser = Q(e.user1);
            f.FCloudPassword = Q(e.password1);
            f.SetTargetFolder("/");
        });
    }
    // The request lines the server saw, method and path.
    static QStringList Lines(TlsTestServer& server) {
        QStringList out;
        for (const std::string& r : server.requests()) {
            const QString line = Q(r.substr(0, r.find("\r\n")));
            out << line.section(' ', 0, 1);
        }
        return out;
    }
};

}  // namespace

// The existence checks run while the form shows and turns; Abort or a termination request ends
// them within moments although the server never answers, and nothing is uploaded.
TEST_F(CloudPeerRun, ExistenceChecksTurnAndAnswerAbort) {
    REQUIRE_WEBDAV(e);
    InstallTerminationHandling();
    Make();
    Cloud(e, Q(e.caFile));
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "termination request" : "Abort");
        boxes.seen.clear();
        TlsTestServer::Options o = TlsTestServer::SignedFor(e, TlsTestServer::Mode::Silent);
        TlsTestServer server(o);
        CloudAt(server);
        Select({1, 3});
        QSet<QString> captions;  // of the upload step while the checks run
        bool pressed = false;
        std::chrono::steady_clock::time_point pressedAt;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (!form || form->FStep != TFormBackupProcess::stUpload || server.requests().empty()) return;
            captions << Item(TFormBackupProcess::stUpload)->text();
            if (pressed || captions.size() < 3) return;
            pressed = true;
            pressedAt = std::chrono::steady_clock::now();
            if (signal) std::raise(SIGTERM);
            else QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        });
        const int result = RunKind(atDossier, e);
        const auto ended = std::chrono::steady_clock::now();
        TFormBackupProcess::SetProcessMessagesHook(previous);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(result, TFormBackupProcess::mrAbort);
        // The wait of a request is 90 s; answered within a few seconds.
        EXPECT_LT(ended - pressedAt, std::chrono::seconds(5));
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_EQ(Lines(server), QStringList{"PROPFIND /remote.php/dav/files/alice/CEG001_2022.zip"});
        for (const QString& c : captions)
            EXPECT_TRUE(c.startsWith(U("Mentési fájl feltöltése a felhőbe [ "))) << c.toStdString();
    }
}

// A lookup that got no answer never counts as "not there": the run stops with the name and the
// reason, and nothing is uploaded over what may be there.
TEST_F(CloudPeerRun, UnansweredChecksAreNeverTakenForAbsent) {
    REQUIRE_WEBDAV(e);
    Make();
    TlsTestServer::Options o = TlsTestServer::SignedFor(e, TlsTestServer::Mode::Close);
    TlsTestServer closing(o);
    const QString question = U("Nem sikerült megállapítani, hogy a(z) CEG001_2022.zip megvan-e a felhő célmappájában, "
                               "ezért a program nem menti oda.\r\n");
    struct Case {
        const char* name;
        QString server, ca;
        QString reason;  // its beginning
    } cases[] = {
        {"connection closed unanswered", Q(closing.host()), Q(e.caFile), U("Megszakadt a kapcsolat a felhő szerverével (")},
        {"certificate refused", Q(e.host), Q(e.rogueCaFile), U("A felhő szerverének tanúsítványát a program nem fogadta el (")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        boxes.answer = mbYes;
        Cloud(e, c.ca);
        inst->data->WriteSettingStr("CloudServer", c.server);
        Select({1});
        EXPECT_EQ(RunKind(atStandalone, e), TFormBackupProcess::mrCancel);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_TRUE(boxes.seen[0].Text.startsWith(question + c.reason)) << boxes.seen[0].Text.toStdString();
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_TRUE(Files(work).isEmpty());
    }
    EXPECT_EQ(Lines(closing), QStringList{"PROPFIND /remote.php/dav/files/alice/CEG001_2022.zip"});
}

// A folder on the real service under an archive's or a record's name is never replaced or
// deleted: the run stops with a box naming it, and nothing is sent for it.
TEST_F(UploadRun, FolderUnderAnArchivesOrRecordsNameIsLeftAlone) {
    REQUIRE_WEBDAV(e);
    Make();
    Cloud(e, Q(e.caFile));
    struct Case {
        const char* name;
        TArchiveType kind;
        const char* folderName;  // the folder on the server
        const char* fileName;    // a file of the run already there, or nullptr
    } cases[] = {
        {"stand-alone over a folder under the record's name", atStandalone, "CEG001_2022.pdf", "CEG001_2022.zip"},
        {"dossier over a folder under the archive's name", atDossier, "CEG001_2022.zip", nullptr},
        {"dossier over a folder under the record's name", atDossier, "CEG001_2022.pdf", nullptr},
    };
    TNextcloudClient client(CloudUrl(Q(e.user1)), Q(e.user1), Q(e.password1), TCloudConnection{Q(e.caFile)});
    const QString doc = inst->Path("dok.txt");
    {
        QFile f(doc);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("dokumentum");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        boxes.answer = mbYes;
        const std::string folder = WebDavTestEnv::Unique("mappa");
        MakeRemoteFolder(folder);
        MakeRemoteFolder(folder + "/" + c.folderName);
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            ASSERT_TRUE(client.UploadFile(doc, Q("/" + folder + "/" + c.folderName + "/" + name)));
        if (c.fileName) ASSERT_TRUE(client.UploadFile(doc, Q("/" + folder + "/" + c.fileName)));
        env->SettleLog();
        const size_t before = env->LogLines(folder).size();
        Select({1});
        EXPECT_EQ(Run(c.kind, [&](TFormBackupProcess& f) {
                      f.FCloudUrl = CloudUrl(Q(e.user1));
                      f.FCloudUser = Q(e.user1);
                      f.FCloudPassword = Q(e.password1);
                      f.SetTargetFolder(Q("/" + folder));
                  }),
                  TFormBackupProcess::mrCancel);
        EXPECT_EQ(boxes.Texts(), QStringList{U("A felhő célmappájában mappa van a(z) %1 néven. A program nem írja "
                                                "felül és nem törli, ezért ez a cég év nem menthető oda.")
                                                  .arg(c.folderName)});
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_EQ(QDir(OnServer(folder, c.folderName)).entryList(QDir::Files),
                  (QStringList{"a.txt", "b.txt", "c.txt"}));
        // Only lookups went to the server.
        env->SettleLog();
        const auto lines = env->LogLines(folder);
        for (size_t i = before; i < lines.size(); ++i)
            EXPECT_NE(lines[i].find("\"PROPFIND "), std::string::npos) << lines[i];
    }
}

// A record is replaced only by its successor, and removed (for a stand-alone archive over a
// dossier) only once the new archive is whole on the server: a refused upload leaves the old
// record where it was, and no DELETE is ever sent for a dossier.
TEST_F(CloudPeerRun, OldRecordStaysUntilItsSuccessorIsInPlace) {
    REQUIRE_WEBDAV(e);
    Make();
    Cloud(e, Q(e.caFile));
    const QString zip = "/remote.php/dav/files/alice/CEG001_2022.zip",
                  pdf = "/remote.php/dav/files/alice/CEG001_2022.pdf";
    struct Case {
        const char* name;
        TArchiveType kind;
        const char* refused;  // the upload answered 507, or nullptr
        int result;
        QStringList requests;
        QString box;  // its first line; the local file and the reason follow
    } cases[] = {
        {"dossier whose record is refused", atDossier, "CEG001_2022.pdf", TFormBackupProcess::mrCancel,
         {"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zip, "PROPFIND " + zip, "PUT " + pdf},
         U("Hiba történt a jegyzőkönyv mentése közben!")},
        {"stand-alone whose archive is refused", atStandalone, "CEG001_2022.zip", TFormBackupProcess::mrCancel,
         {"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zip}, U("Hiba történt a ZIP fájl mentése közben!")},
        {"stand-alone taken whole", atStandalone, nullptr, TFormBackupProcess::mrOk,
         {"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zip, "PROPFIND " + zip, "PROPFIND " + pdf, "DELETE " + pdf},
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        boxes.answer = mbYes;
        // Both files are there; what is put takes the size it was sent with.
        std::mutex mutex;
        std::map<std::string, long long> sizes{{"CEG001_2022.zip", 10}, {"CEG001_2022.pdf", 10}};
        TlsTestServer::Options o = TlsTestServer::SignedFor(e);
        o.respond = [&](const std::string& request) {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string line = request.substr(0, request.find("\r\n"));
            const std::string path = line.substr(0, line.find(" HTTP/"));
            const std::string name = path.substr(path.rfind('/') + 1);
            if (line.starts_with("PROPFIND "))
                return sizes.count(name) ? TlsTestServer::Multistatus(sizes[name]) : TlsTestServer::Reply(404);
            if (line.starts_with("PUT ")) {
                if (c.refused && name == c.refused) return TlsTestServer::Reply(507);
                sizes[name] = TlsTestServer::ContentLength(request);
                return TlsTestServer::Reply(204);
            }
            sizes.erase(name);
            return TlsTestServer::Reply(204);
        };
        TlsTestServer server(o);
        CloudAt(server);
        Select({1});
        EXPECT_EQ(RunKind(c.kind, e), c.result);
        EXPECT_EQ(Lines(server), c.requests);
        if (c.box.isEmpty()) {
            EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();  // the question
        } else {
            ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
            EXPECT_EQ(boxes.seen[1].Text, c.box + "\r\n" + work + "/" + c.refused + "\r\n" +
                                              U("Nincs elég hely a felhőben (HTTP 507)."));
        }
        for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
    }
}

// The upload step shows the bytes sent, the per cent and the speed, several times a second, while
// a slow server takes the archive.
TEST_F(CloudPeerRun, UploadShowsBytesPerCentAndSpeed) {
    REQUIRE_WEBDAV(e);
    Make({std::nullopt, true, true});
    AddIncompressibleDocument(1, 8u << 20);
    Cloud(e, Q(e.caFile));
    std::mutex mutex;
    std::map<std::string, long long> sizes;
    TlsTestServer::Options o = TlsTestServer::SignedFor(e);
    // About 1.6 MB a second, through a small window, so that the connection's buffers take only
    // part of the archive at once.
    o.readChunk = 16 << 10;
    o.readPauseMs = 10;
    o.receiveBuffer = 64 << 10;
    o.respond = [&](const std::string& request) {
        std::lock_guard<std::mutex> lock(mutex);
        const std::string line = request.substr(0, request.find("\r\n"));
        const std::string path = line.substr(line.find(' ') + 1, line.find(" HTTP/") - line.find(' ') - 1);
        if (line.starts_with("PROPFIND "))
            return sizes.count(path) ? TlsTestServer::Multistatus(sizes[path]) : TlsTestServer::Reply(404);
        sizes[path] = TlsTestServer::ContentLength(request);
        return TlsTestServer::Reply(201);
    };
    TlsTestServer server(o);
    CloudAt(server);
    Select({1});
    static const QRegularExpression shown(QRegularExpression::anchoredPattern(
        U("Mentési fájl feltöltése a felhőbe \\[ . \\] (\\d+,\\d) / (\\d+,\\d) MB \\((\\d+)%\\), (\\d+,\\d) MB/s")));
    struct Seen {
        std::chrono::steady_clock::time_point at;
        QString text;
        int bar;
    };
    std::vector<Seen> seen;
    QByteArray archive;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        // The archive's upload (its work copy goes once it is on the server).
        if (!form || form->FStep != TFormBackupProcess::stUpload || !QFile::exists(work + "/CEG001_2022.zip")) return;
        const QString text = Item(TFormBackupProcess::stUpload)->text();
        if (!shown.match(text).hasMatch()) return;
        if (seen.empty()) {
            QFile f(work + "/CEG001_2022.zip");
            if (f.open(QIODevice::ReadOnly)) archive = f.readAll();
        }
        if (seen.empty() || seen.back().text != text)
            seen.push_back({std::chrono::steady_clock::now(), text, Child<QProgressBar>("pbProgress")->value()});
    });
    EXPECT_EQ(RunKind(atDossier, e), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    TFormBackupProcess::SetProcessMessagesHook(previous);
    ASSERT_GT(archive.size(), 8 << 20);
    std::string all;
    for (const auto& x : seen) all += x.text.toStdString() + "\n";
    SCOPED_TRACE(all);
    ASSERT_GE(seen.size(), 4u);
    const auto number = [](const QString& text) { return QString(text).replace(',', '.').toDouble(); };
    double last = -1;
    int lastPercent = -1;
    bool between = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto m = shown.match(seen[i].text);
        const double sent = number(m.captured(1)), total = number(m.captured(2));
        SCOPED_TRACE(seen[i].text.toStdString());
        EXPECT_GE(sent, last);
        last = sent;
        EXPECT_NEAR(total, archive.size() / 1e6, 0.051);
        const int percent = m.captured(3).toInt();
        EXPECT_EQ(percent, seen[i].bar);
        EXPECT_GE(percent, lastPercent);
        EXPECT_LE(percent, 100);
        lastPercent = percent;
        if (sent > 0 && sent < total) {
            between = true;
            EXPECT_GT(number(m.captured(4)), 0.0);
        }
    }
    EXPECT_TRUE(between);
    EXPECT_GT(lastPercent, 0);
    // At least twice a second.
    const double seconds = std::chrono::duration<double>(seen.back().at - seen.front().at).count();
    EXPECT_GE(double(seen.size() - 1), 2 * seconds) << seconds << " s";
    // The caption is put back afterwards.
    EXPECT_EQ(Item(TFormBackupProcess::stUpload)->text(), U("Mentési fájl feltöltése a felhőbe"));
}

// The boxes of a failed upload: in Hungarian, the archive kept in the work folder named, and the
// reason in words with the status in brackets. The last answer is a server that read 1,000 bytes
// and answered 201: what it reports afterwards is what it has.
TEST_F(CloudPeerRun, EveryFailedUploadSaysWhyInItsBox) {
    REQUIRE_WEBDAV(e);
    Make();
    Cloud(e, Q(e.caFile));
    struct Case {
        int status;
        size_t readAtMost;
        QString reason;
    } cases[] = {
        {401, std::string::npos, U("A felhő nem fogadta el a felhasználónevet vagy a jelszót (HTTP 401).")},
        {403, std::string::npos, U("Ehhez nincs joga a felhőben (HTTP 403).")},
        {409, std::string::npos, U("A célmappa nem létezik a felhőben (HTTP 409).")},
        {413, std::string::npos, U("A fájl túl nagy a felhő szerverének (HTTP 413).")},
        {423, std::string::npos, U("A fájl zárolva van a felhőben (HTTP 423).")},
        {507, std::string::npos, U("Nincs elég hely a felhőben (HTTP 507).")},
        {500, std::string::npos, U("Hiba történt a felhő szerverén (HTTP 500).")},
        {307, std::string::npos, U("A felhő szervere máshová irányította a kérést, a program ezt nem követi (HTTP 307).")},
        {201, 1000, U("A felhő szervere nem kapta meg a teljes fájlt: %1 bájtból 1000 érkezett meg.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        boxes.seen.clear();
        std::atomic<long long> kept{-1};
        TlsTestServer::Options o = TlsTestServer::SignedFor(e);
        o.readBodyAtMost = c.readAtMost;
        o.respond = [&](const std::string& request) {
            if (request.starts_with("PROPFIND "))
                return kept < 0 ? TlsTestServer::Reply(404) : TlsTestServer::Multistatus(kept);
            kept = std::min<long long>(TlsTestServer::ContentLength(request), (long long)c.readAtMost);
            return TlsTestServer::Reply(c.status, "", c.status == 307 ? "Location: https://localhost/\r\n" : "");
        };
        TlsTestServer server(o);
        CloudAt(server);
        Select({1});
        EXPECT_EQ(RunKind(atDossier, e), TFormBackupProcess::mrCancel);
        const QString archive = work + "/CEG001_2022.zip";
        const qint64 size = QFileInfo(archive).size();
        EXPECT_GT(size, 1000);
        const QString reason = c.reason.contains("%1") ? c.reason.arg(size) : c.reason;
        EXPECT_EQ(boxes.Texts(), QStringList{U("Hiba történt a ZIP fájl mentése közben!\r\n") + archive + "\r\n" + reason});
        for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
    }
}

// A target folder that is not on the server (deleted meanwhile), or is a file there, stops the run
// before the first row with a box that says so: no archive is built for an upload bound to fail.
TEST_F(UploadRun, AMissingTargetFolderStopsTheRunBeforeTheFirstRow) {
    REQUIRE_WEBDAV(e);
    Make();
    Cloud(e, Q(e.caFile));
    const std::string parent = WebDavTestEnv::Unique("cel");
    MakeRemoteFolder(parent);
    std::ofstream(e.filesRoot + "/" + e.user1 + "/" + parent + "/fajl", std::ios::binary) << "x";
    for (const std::string& folder : {parent + "/torolt", parent + "/fajl"}) {
        SCOPED_TRACE(folder);
        boxes.seen.clear();
        steps.clear();
        Select({1, 3});
        EXPECT_EQ(RunToCloud("/" + Q(folder)), TFormBackupProcess::mrCancel);
        EXPECT_EQ(boxes.Texts(), QStringList{U("A felhő célmappája nem létezik, vagy nem mappa: /") + Q(folder) +
                                             U("\r\nVálasszon létező célmappát!")});
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_TRUE(Files(work).isEmpty());
    }
}
