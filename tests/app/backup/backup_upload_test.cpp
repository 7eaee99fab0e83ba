// The upload step of a run against the private HTTPS WebDAV server.
#include "RunFixture.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"
#include "cloud/CloudSetCommit.h"
#include "cloud/zelWebDAVClient.h"
#include "common/AppTermination.h"
#include "RoadSteps.h"

#include <QDate>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <set>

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
    // folder is, then one upload: the refused upload of the first row, under a temporary name
    // beside its own, which is then looked for to be removed. The paths carry no empty segment.
    env->SettleLog();
    const auto lines = env->LogLines(missing);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[1].find("PROPFIND /remote.php/dav/files/alice/" + missing + "/"), std::string::npos);
    EXPECT_NE(lines[2].find("PROPFIND "), std::string::npos);
    EXPECT_NE(lines[3].find("PROPFIND /remote.php/dav/files/alice/" + missing + "/ "), std::string::npos);
    EXPECT_NE(lines[4].find("PUT "), std::string::npos);
    EXPECT_NE(lines[4].find("/.CEG001_2022_"), std::string::npos);
    EXPECT_NE(lines[4].find(".OB2.upload-"), std::string::npos);
    EXPECT_NE(lines[5].find("PROPFIND "), std::string::npos);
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
                                U("A felhő szervere nem vette át a teljes fájlt.")) ||
                text.startsWith(U("Hiba történt a ZIP fájl mentése közben!\r\n") + archive + "\r\n" +
                                U("Megszakadt a kapcsolat a felhő szerverével.")))
        << text.toStdString();
    EXPECT_EQ(steps, (QStringList{"+1", "1", "+2", "2", "+4", "4", "+6"}));
    ASSERT_EQ(workCopies.size(), 1);
    EXPECT_EQ(Sha1(archive), Sha1(workCopies[0]));
    // The two questions whether the packages are there, the one upload, and the look-up of its
    // temporary name before it would be removed.
    EXPECT_EQ(server.connections(), 4);
}

// Abort, or a termination request, while the server takes the archive's upload and never
// answers: meanwhile the step says since when nothing has moved; the upload ends at once, the PDF
// record is not sent, the run ends aborted without a box, and no archive of the run is left in the
// work folder.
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
        QString caption;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            // Pressed once the archive's upload has reached the server, and the step says since
            // when nothing has moved.
            if (pressed || form->FStep != TFormBackupProcess::stUpload || heads() < 2 ||
                server.connections() <= heads())
                return;
            caption = Item(TFormBackupProcess::stUpload)->text();
            static const QRegularExpression stalled(U(" – \\d\\d:\\d\\d:\\d\\d óta nem halad, a felhő szervere nem válaszol$"));
            if (!stalled.match(caption).hasMatch()) return;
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
        // The question's look-ups, the archive's upload and the look-up of its temporary name to
        // remove it; the record is not sent.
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
    // The user's settings (and so the journals of cloud uploads) in `folder`, the cloud service
    // set up there again.
    void UseSettingsIn(const QString& folder, const WebDavTestEnv& e) {
        qputenv("LOCALAPPDATA", QFile::encodeName(folder));
        InitAppPaths(inst->inst.Folder);
        Cloud(e, Q(e.caFile));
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
        // The wait of a request is 90 s; answered within a second.
        EXPECT_LT(ended - pressedAt, std::chrono::seconds(1));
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
        {"connection closed unanswered", Q(closing.host()), Q(e.caFile), U("Megszakadt a kapcsolat a felhő szerverével.")},
        {"certificate refused", Q(e.host), Q(e.rogueCaFile), U("A felhő szerverének tanúsítványát a program nem fogadta el.")},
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

namespace {

// A WebDAV server of the test's own that keeps names and sizes in memory (PROPFIND, PUT, MOVE,
// DELETE), each file marked with the run that put it: "old" for what was there before. `locked`
// names answer 423 to everything that would change them; `refuse` gives a status to requests
// whose request line starts with its key.
struct MemoryDav {
    struct File {
        long long size;
        std::string from;
    };
    std::mutex mutex;
    // An archive of CEG001_2022 and its record are there.
    std::map<std::string, File> files{{"CEG001_2022.zip", {10, "old"}}, {"CEG001_2022.pdf", {10, "old"}}};
    std::set<std::string> locked;
    std::set<std::string> folders;  // names in `files` that are folders
    std::map<std::string, int> refuse;
    // A lying server: a request whose line starts with the key moves (or does not) as `moves`
    // says, onto `elsewhere` when that is given, and answers `status` whatever it did (0: the
    // connection is reset unanswered).
    struct Lie {
        bool moves;
        int status;
        std::string elsewhere = {};
    };
    // The old archive takes the size of the new one as its upload arrives: a re-run's archive.
    bool sameSize = false;
    std::map<std::string, Lie> lies;
    std::function<void(const std::string& line)> seen;  // told of each request line

    static std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    // The options of a test server that answers as this one.
    TlsTestServer::Options ServerOptions(const WebDavTestEnv& e) {
        TlsTestServer::Options o = TlsTestServer::SignedFor(e);
        o.respond = [this](const std::string& request) { return Respond(request); };
        return o;
    }

    std::string Respond(const std::string& request) {
        const std::string line = request.substr(0, request.find("\r\n"));
        if (seen) seen(line);
        std::lock_guard<std::mutex> lock(mutex);
        const std::string path = line.substr(line.find(' ') + 1, line.find(" HTTP/") - line.find(' ') - 1);
        const std::string name = NameOf(path);
        for (const auto& [key, status] : refuse)
            if (line.starts_with(key)) return TlsTestServer::Reply(status);
        if (line.starts_with("PROPFIND ")) {
            if (name.empty()) return TlsTestServer::Multistatus(0, true);
            if (folders.count(name)) return TlsTestServer::Multistatus(0, true);
            return files.count(name) ? TlsTestServer::Multistatus(files[name].size) : TlsTestServer::Reply(404);
        }
        if (line.starts_with("PUT ")) {
            if (locked.count(name)) return TlsTestServer::Reply(423);
            files[name] = {TlsTestServer::ContentLength(request), "new"};
            if (sameSize && name.starts_with(".CEG001_2022.zip.upload-") && files.count("CEG001_2022.zip"))
                files["CEG001_2022.zip"].size = files[name].size;
            return TlsTestServer::Reply(201);
        }
        if (line.starts_with("MOVE ")) {
            const std::string key = "\r\nDestination: ";
            const size_t at = request.find(key);
            const std::string to = NameOf(request.substr(at + key.size(), request.find("\r\n", at + 2) - at - key.size()));
            if (locked.count(name) || locked.count(to)) return TlsTestServer::Reply(423);
            if (!files.count(name)) return TlsTestServer::Reply(404);
            for (const auto& [key, lie] : lies)
                if (line.starts_with(key)) {
                    if (lie.moves) {
                        files[lie.elsewhere.empty() ? to : lie.elsewhere] = files[name];
                        files.erase(name);
                    }
                    return lie.status ? TlsTestServer::Reply(lie.status) : std::string();
                }
            const bool replaced = files.count(to);
            if (replaced && request.find("\r\nOverwrite: F\r\n") != std::string::npos) return TlsTestServer::Reply(412);
            files[to] = files[name];
            files.erase(name);
            return TlsTestServer::Reply(replaced ? 204 : 201);
        }
        if (line.starts_with("DELETE ")) {
            if (locked.count(name)) return TlsTestServer::Reply(423);
            return TlsTestServer::Reply(files.erase(name) ? 204 : 404);
        }
        return TlsTestServer::Reply(405);
    }
    // "archive-from/record-from" of CEG001_2022, "-" for a name that is not there; and the names
    // left under a temporary name.
    std::string Pair() {
        std::lock_guard<std::mutex> lock(mutex);
        const auto of = [&](const std::string& n) { return files.count(n) ? files[n].from : std::string("-"); };
        return of("CEG001_2022.zip") + "/" + of("CEG001_2022.pdf");
    }
    std::vector<std::string> Temporaries() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& [n, f] : files)
            if (n.find(".upload-") != std::string::npos || n.find(".old-") != std::string::npos) out.push_back(n);
        return out;
    }
};

// The request lines with the random part of temporary names blanked: "PUT .a.zip.upload-*".
QStringList Blanked(const QStringList& lines) {
    static const QRegularExpression random(QStringLiteral("\\.(upload|old)-[a-z0-9]{8}"));
    QStringList out;
    for (QString l : lines) out << l.replace(random, ".\\1-*");
    return out;
}

}  // namespace

// The archive and its record go to temporary names, and only then into place as one unit: the old
// record, then the old archive, are moved aside, the archive and the record are moved in onto free
// names, the old ones go. A refusal anywhere leaves what was in place, and a dossier's record that a
// stand-alone archive makes obsolete is moved aside before that archive comes in.
TEST_F(CloudPeerRun, OldRecordStaysUntilItsSuccessorIsInPlace) {
    REQUIRE_WEBDAV(e);
    Make();
    Cloud(e, Q(e.caFile));
    const QString root = "/remote.php/dav/files/alice/";
    const QString zip = root + "CEG001_2022.zip", pdf = root + "CEG001_2022.pdf";
    const QString zipTemp = root + ".CEG001_2022.zip.upload-*", pdfTemp = root + ".CEG001_2022.pdf.upload-*";
    const QString zipOld = root + ".CEG001_2022.zip.old-*", pdfOld = root + ".CEG001_2022.pdf.old-*";
    // A move: the name it goes to is free before, and both names are looked at after.
    const auto move = [](const QString& from, const QString& to) {
        return QStringList{"PROPFIND " + to, "MOVE " + from, "PROPFIND " + from, "PROPFIND " + to};
    };
    struct Case {
        const char* name;
        TArchiveType kind;
        const char* refused;  // the upload answered 507, or nullptr
        int result;
        QStringList requests;
        std::string pair;  // what stands on the server afterwards
        QString box;       // its first line; the local file and the reason follow
    } cases[] = {
        {"dossier whose record is refused", atDossier, "PUT /remote.php/dav/files/alice/.CEG001_2022.pdf",
         TFormBackupProcess::mrCancel,
         {"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zipTemp, "PROPFIND " + zipTemp, "PUT " + pdfTemp,
          "PROPFIND " + zipTemp, "DELETE " + zipTemp, "PROPFIND " + pdfTemp},
         "old/old", U("Hiba történt a jegyzőkönyv mentése közben!")},
        {"dossier taken whole", atDossier, nullptr, TFormBackupProcess::mrOk,
         QStringList{"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zipTemp, "PROPFIND " + zipTemp, "PUT " + pdfTemp,
                     "PROPFIND " + pdfTemp, "PROPFIND " + zip, "PROPFIND " + zipTemp, "PROPFIND " + pdf,
                     "PROPFIND " + pdfTemp} +
             move(pdf, pdfOld) + move(zip, zipOld) + move(zipTemp, zip) + move(pdfTemp, pdf) +
             QStringList{"PROPFIND " + zipOld, "DELETE " + zipOld, "PROPFIND " + pdfOld, "DELETE " + pdfOld},
         "new/new", QString()},
        {"stand-alone whose archive is refused", atStandalone, "PUT /remote.php/dav/files/alice/.CEG001_2022.zip",
         TFormBackupProcess::mrCancel, {"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zipTemp, "PROPFIND " + zipTemp},
         "old/old", U("Hiba történt a ZIP fájl mentése közben!")},
        {"stand-alone taken whole", atStandalone, nullptr, TFormBackupProcess::mrOk,
         QStringList{"PROPFIND " + zip, "PROPFIND " + pdf, "PUT " + zipTemp, "PROPFIND " + zipTemp, "PROPFIND " + zip,
                     "PROPFIND " + zipTemp, "PROPFIND " + pdf} +
             move(pdf, pdfOld) + move(zip, zipOld) + move(zipTemp, zip) +
             QStringList{"PROPFIND " + zipOld, "DELETE " + zipOld, "PROPFIND " + pdfOld, "DELETE " + pdfOld},
         "new/-", QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        boxes.answer = mbYes;
        MemoryDav dav;
        if (c.refused) dav.refuse[c.refused] = 507;
        TlsTestServer server(dav.ServerOptions(e));
        CloudAt(server);
        Select({1});
        EXPECT_EQ(RunKind(c.kind, e), c.result);
        EXPECT_EQ(Blanked(Lines(server)).join("\n").toStdString(), c.requests.join("\n").toStdString());
        EXPECT_EQ(dav.Pair(), c.pair);
        EXPECT_TRUE(dav.Temporaries().empty());
        if (c.box.isEmpty()) {
            EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();  // the question
        } else {
            ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
            const QString local = work + "/" + (c.kind == atDossier ? "CEG001_2022.pdf" : "CEG001_2022.zip");
            EXPECT_EQ(boxes.seen[1].Text, c.box + "\r\n" + local + "\r\n" + U("Nincs elég hely a felhőben (HTTP 507)."));
        }
        for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
    }
}

// A dossier whose run is aborted, or refused, at each request of its upload, with an archive and
// its record on the server: afterwards the archive and the record there are of one run, or there
// is no record beside a new archive; nothing is left under a temporary name.
TEST_F(CloudPeerRun, ArchiveAndRecordOnTheServerAlwaysMatch) {
    REQUIRE_WEBDAV(e);
    const char* const kArchiveIn = "MOVE /remote.php/dav/files/alice/.CEG001_2022.zip.upload";
    const char* const kRecordIn = "MOVE /remote.php/dav/files/alice/.CEG001_2022.pdf.upload";
    InstallTerminationHandling();
    Make();
    Cloud(e, Q(e.caFile));
    struct Case {
        const char* name;
        const char* abortAt;  // Abort when this request of the upload step begins, or nullptr
        bool signal;          // a termination request instead of the button
        bool lockRecord;      // the old record answers 423 to every change
        const char* refused;  // this request (its line's beginning) is answered 403
        std::set<std::string> pairs;  // what may stand afterwards
        bool box;
        const char* lie = nullptr;  // this MOVE's answer does not tell what the server did
        MemoryDav::Lie how{};
        const char* says = nullptr;  // what the box says, when not the usual
        bool sameSize = false;       // the old archive has the new one's size
    } cases[] = {
        {"Abort as the names are looked up", "PROPFIND", false, false, nullptr, {"old/old"}, false},
        {"Abort during the archive's upload", "PUT .CEG001_2022.zip", false, false, nullptr, {"old/old"}, false},
        {"termination during the record's upload", "PUT .CEG001_2022.pdf", true, false, nullptr, {"old/old"}, false},
        {"Abort as the old record is moved aside", "MOVE CEG001_2022.pdf", false, false, nullptr, {"new/new"}, false},
        {"Abort as the archive is moved into place", "MOVE .CEG001_2022.zip", false, false, nullptr, {"new/new"}, false},
        {"termination as the record is moved into place", "MOVE .CEG001_2022.pdf", true, false, nullptr, {"new/new"},
         false},
        {"termination as the old record is deleted", "DELETE .CEG001_2022.pdf", true, false, nullptr, {"new/new"},
         false},
        {"old record locked (423)", nullptr, false, true, nullptr, {"old/old"}, true},
        {"record refused its place", nullptr, false, false, kRecordIn, {"old/old"}, true},
        {"archive refused its place", nullptr, false, false, kArchiveIn, {"old/old"}, true},
        {"a folder appeared under the archive's name", nullptr, false, false, nullptr, {"folder/old"}, true},
        {"archive moved but 500 answered", nullptr, false, false, nullptr, {"new/new"}, false, kArchiveIn, {true, 500}},
        {"archive not moved but 201 answered", nullptr, false, false, nullptr, {"old/old"}, true, kArchiveIn,
         {false, 201}},
        {"old record not moved aside but 201 answered", nullptr, false, false, nullptr, {"old/old"}, true,
         "MOVE /remote.php/dav/files/alice/CEG001_2022.pdf", {false, 201}},
        // The old archive has the new one's size: what stands under the name after a move tells
        // nothing by its size alone.
        {"same size: archive put elsewhere, 201 answered", nullptr, false, false, nullptr, {"old/old"}, true,
         kArchiveIn, {true, 201, "CEG001_2022.zip.masik"}, "néven tárolta; hogy hová tette, nem tudni", true},
        {"same size: archive refused with 423", nullptr, false, false, nullptr, {"old/old"}, true, kArchiveIn,
         {false, 423}, nullptr, true},
        {"same size: the connection reset, nothing moved", nullptr, false, false, nullptr, {"old/old"}, true,
         kArchiveIn, {false, 0}, nullptr, true},
        {"same size: the connection reset after the move", nullptr, false, false, nullptr, {"new/new"}, false,
         kArchiveIn, {true, 0}, nullptr, true},
        // The record's move refused with 423 as Abort or a termination request comes: the record
        // stays where the box says.
        {"Abort as the record's move is refused (423)", "MOVE .CEG001_2022.pdf.upload", false, false, nullptr,
         {"old/old"}, true, kRecordIn, {false, 423}},
        {"termination as the record's move is refused (423)", "MOVE .CEG001_2022.pdf.upload", true, false, nullptr,
         {"old/old"}, true, kRecordIn, {false, 423}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        boxes.answer = mbYes;
        MemoryDav dav;
        if (c.lockRecord) dav.locked = {"CEG001_2022.pdf"};
        if (c.refused) dav.refuse[c.refused] = 403;
        if (c.lie) dav.lies[c.lie] = c.how;
        dav.sameSize = c.sameSize;
        // Made once the names were looked up: when the archive's upload begins.
        const bool folderLater = c.pairs.count("folder/old");
        TlsTestServer server(dav.ServerOptions(e));
        CloudAt(server);
        Select({1});
        bool pressed = false;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (folderLater && form && form->CurrentCloudRequest().startsWith("PUT ")) {
                std::lock_guard<std::mutex> lock(dav.mutex);
                dav.files["CEG001_2022.zip"] = {0, "folder"};
                dav.folders.insert("CEG001_2022.zip");
            }
            if (pressed || !c.abortAt || !form || !form->CurrentCloudRequest().startsWith(c.abortAt)) return;
            pressed = true;
            if (c.signal) std::raise(SIGTERM);
            else QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        });
        const int result = RunKind(atDossier, e);
        TFormBackupProcess::SetProcessMessagesHook(previous);
        EXPECT_EQ(pressed, c.abortAt != nullptr);
        EXPECT_EQ(result, c.abortAt ? TFormBackupProcess::mrAbort
                                    : c.box ? TFormBackupProcess::mrCancel : TFormBackupProcess::mrOk);
        EXPECT_TRUE(c.pairs.count(dav.Pair())) << dav.Pair();
        EXPECT_TRUE(dav.Temporaries().empty()) << dav.Temporaries().front();
        // The question (unless Abort came before it), and a box when the upload failed.
        const bool beforeQuestion = c.abortAt && std::string(c.abortAt) == "PROPFIND";
        EXPECT_EQ(boxes.seen.size(), c.box ? 2u : beforeQuestion ? 0u : 1u) << boxes.Texts().join("\n").toStdString();
        if (c.box && boxes.seen.size() == 2) {
            // The box says what the cloud holds now, checked against what it holds.
            const QString text = boxes.seen[1].Text;
            EXPECT_TRUE(text.startsWith(U("Hiba történt a "))) << text.toStdString();
            if (dav.Pair() == "old/old")
                EXPECT_TRUE(text.contains(U("\r\nA felhőben a régi archívum és a régi jegyzőkönyv maradt.")))
                    << text.toStdString();
            else
                EXPECT_FALSE(text.contains(U("maradt."))) << text.toStdString();
            if (folderLater)
                EXPECT_TRUE(text.contains(U("A felhő célmappájában mappa van a(z) CEG001_2022.zip néven"))) << text.toStdString();
            if (c.says) EXPECT_TRUE(text.contains(U(c.says))) << text.toStdString();
        }
        // The record the box speaks of is on the server, and the work folder keeps nothing the
        // server lacks.
        if (dav.Pair() == "new/new") EXPECT_FALSE(boxes.Texts().join("").contains(U("munkakönyvtárban maradt")));
        for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
    }
}

// A stand-alone archive over a dossier: the obsolete record, moved aside with the old archive, is
// deleted last; that deletion, which the server never answers, ends within a second of Abort, the
// box says where the old record stands, and the next run to the folder deletes it and says so.
TEST_F(CloudPeerRun, ObsoleteRecordDeletionAnswersAbortWithinASecond) {
    REQUIRE_WEBDAV(e);
    Make();
    Cloud(e, Q(e.caFile));
    boxes.answer = mbYes;
    MemoryDav dav;
    std::atomic<bool> silent{true};
    TlsTestServer::Options o = dav.ServerOptions(e);
    o.silenceEnds = [&] { return !silent; };
    o.modeOf = [&](const std::string& head) {
        return silent && head.starts_with("DELETE /remote.php/dav/files/alice/.CEG001_2022.pdf.old-")
                   ? TlsTestServer::Mode::Silent
                   : TlsTestServer::Mode::Answer;
    };
    TlsTestServer server(o);
    CloudAt(server);
    Select({1});
    bool pressed = false;
    std::chrono::steady_clock::time_point pressedAt;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        if (pressed || !form || !form->CurrentCloudRequest().startsWith("DELETE .CEG001_2022.pdf.old-")) return;
        // Once the request has gone out.
        for (const QString& line : Lines(server))
            if (line.startsWith("DELETE /remote.php/dav/files/alice/.CEG001_2022.pdf.old-")) {
                pressed = true;
                pressedAt = std::chrono::steady_clock::now();
                QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
                return;
            }
    });
    const int result = RunKind(atStandalone, e);
    const auto ended = std::chrono::steady_clock::now();
    TFormBackupProcess::SetProcessMessagesHook(previous);
    ASSERT_TRUE(pressed);
    EXPECT_LT(ended - pressedAt, std::chrono::milliseconds(1000));
    EXPECT_EQ(result, TFormBackupProcess::mrAbort);
    EXPECT_EQ(dav.Pair(), "new/-");
    ASSERT_EQ(dav.Temporaries().size(), 1u);
    const QString aside = Q(dav.Temporaries()[0]);
    EXPECT_TRUE(aside.startsWith(".CEG001_2022.pdf.old-")) << aside.toStdString();
    ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
    const QString text = boxes.seen[1].Text;
    EXPECT_TRUE(text.contains(U("A(z) CEG001_2022.zip néven az új archívum áll.\r\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(U("A régi jegyzőkönyv a(z) ") + aside + U(" néven van."))) << text.toStdString();

    // The next run to the folder finishes the earlier one before it looks at anything, and says so.
    silent = false;
    boxes.seen.clear();
    const int before = int(Lines(server).size());
    EXPECT_EQ(RunKind(atStandalone, e), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(dav.Pair(), "new/-");
    EXPECT_TRUE(dav.Temporaries().empty());
    ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen[0].Text.contains(U("A program befejezte egy korábbi, félbeszakadt feltöltését (CEG001_2022.zip)")))
        << boxes.seen[0].Text.toStdString();
    EXPECT_TRUE(Lines(server).mid(before).join("\n").contains("DELETE /remote.php/dav/files/alice/" + aside));
    EXPECT_TRUE(QDir(TCloudSetJournal::JournalFolder()).entryList(QDir::Files).isEmpty());
}

namespace {

// The child's side of a run killed at one cloud request: OBT_KILL_AT names the request (counted
// from 1 over every cloud request of the run), OBT_KILL_SERVER the cloud service, OBT_KILL_LOCAL
// the folder of the user's settings.
bool KilledChildRun(CloudPeerRun& t, const WebDavTestEnv& e) {
    const QByteArray at = qgetenv("OBT_KILL_AT");
    if (at.isEmpty()) return false;
    t.Make();
    t.UseSettingsIn(qEnvironmentVariable("OBT_KILL_LOCAL"), e);
    t.inst->data->WriteSettingStr("CloudServer", qEnvironmentVariable("OBT_KILL_SERVER"));
    t.boxes.answer = mbYes;
    static int left;
    left = at.toInt();
    obt::steps::SetObserver([](const obt::steps::TStep& step) {
        if (step.Kind == obt::steps::TStepKind::Request && step.Where.starts_with("cloud.") && --left == 0)
            ::kill(::getpid(), SIGKILL);
    });
    t.Select({1});
    t.RunKind(atStandalone, e);
    obt::steps::SetObserver({});
    return true;
}

}  // namespace

// A stand-alone archive over a dossier's pair, the run killed outright (kill -9, a child process)
// at each of its cloud requests in turn: at no moment does the new archive stand beside the old
// record, and the next run to the folder finishes or rolls back what the killed one left, says
// so, and leaves nothing of it on the server.
TEST_F(CloudPeerRun, AStandaloneOverADossierKilledAtEachRequest) {
    REQUIRE_WEBDAV(e);
    if (KilledChildRun(*this, e)) return;
    Make();
    const QString local = inst->Path("sajat"), kids = inst->Path("gyerekek");
    QDir().mkpath(local);
    QDir().mkpath(kids);
    UseSettingsIn(local, e);
    boxes.answer = mbYes;
    bool ranThrough = false;
    for (int at = qEnvironmentVariableIntValue("OBT_KILL_FROM") + 1; at <= 60 && !ranThrough; ++at) {
        SCOPED_TRACE("killed at request " + std::to_string(at));
        MemoryDav dav;
        std::atomic<bool> mismatched{false};
        dav.seen = [&](const std::string&) {
            if (dav.Pair() == "new/old") mismatched = true;
        };
        TlsTestServer server(dav.ServerOptions(e));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("OBT_KILL_AT", QString::number(at));
        env.insert("OBT_KILL_SERVER", Q(server.host()));
        env.insert("OBT_KILL_LOCAL", local);
        env.insert("TMPDIR", kids);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QFile::decodeName(std::filesystem::read_symlink("/proc/self/exe").string().c_str()),
                    {"--gtest_filter=CloudPeerRun.AStandaloneOverADossierKilledAtEachRequest"});
        ASSERT_TRUE(child.waitForFinished(300000));
        const QString out = QString::fromUtf8(child.readAll());
        ranThrough = child.exitStatus() == QProcess::NormalExit;
        if (ranThrough) EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
        else EXPECT_TRUE(out.contains("AStandaloneOverADossierKilledAtEachRequest")) << out.toStdString();
        EXPECT_FALSE(mismatched);
        const std::string left = dav.Pair();
        EXPECT_NE(left, "new/old");

        // The next run to the folder.
        boxes.seen.clear();
        CloudAt(server);
        Select({1});
        EXPECT_EQ(RunKind(atStandalone, e), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        EXPECT_FALSE(mismatched);
        EXPECT_EQ(dav.Pair(), "new/-");
        EXPECT_TRUE(dav.Temporaries().empty()) << dav.Temporaries().front();
        const QStringList journals = QDir(TCloudSetJournal::JournalFolder()).entryList(QDir::Files);
        EXPECT_TRUE(journals.isEmpty()) << journals.join(' ').toStdString() << "\n" << boxes.Texts().join("\n").toStdString()
            << [&] {
                   QFile f(TCloudSetJournal::JournalFolder() + "/" + (journals.isEmpty() ? QString() : journals[0]));
                   return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
               }();
        // What an earlier run left is put in order with a box that says so; a run killed before
        // its unit began left nothing to put in order.
        const QString said = boxes.Texts().join("\n");
        if (said.contains(U("félbeszakadt feltöltés")))
            EXPECT_TRUE(said.contains(U("A program befejezte")) || said.contains(U("A program visszavonta")))
                << said.toStdString();
        for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
    }
    EXPECT_TRUE(ranThrough);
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
        if (line.starts_with("MOVE ")) {
            const std::string key = "\r\nDestination: https://";
            const size_t at = request.find(key);
            std::string to = request.substr(at + key.size(), request.find("\r\n", at + 2) - at - key.size());
            to = to.substr(to.find('/'));
            sizes[to] = sizes[path];
            sizes.erase(path);
            return TlsTestServer::Reply(201);
        }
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
        // The archive's upload.
        if (!form || !form->CurrentCloudRequest().startsWith("PUT .CEG001_2022.zip.upload-")) return;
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

namespace {

// Runs against rclone's slowed server, which writes a PUT straight into the file it names.
struct RcloneRun : UploadRun {
    void Previous(const std::string& folder, const QString& name, int size) {
        std::mt19937_64 random(7);
        QByteArray bytes(size, Qt::Uninitialized);
        for (auto& b : bytes) b = char(random());
        QFile f(OnServer(folder, name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
};

}  // namespace

// Abort, or a termination request, at several moments of the archive's upload to a server that
// writes in place, with the previous archive (and record) there: they stay byte for byte, and
// nothing of the run stands under any name but its temporary one.
TEST_F(RcloneRun, AbortMidUploadKeepsThePreviousArchiveWhole) {
    REQUIRE_RCLONE_WEBDAV(fast);
    long long rate = 0;
    const std::optional<WebDavTestEnv> slowed = fast.Slowed(&rate);
    ASSERT_TRUE(slowed);
    InstallTerminationHandling();
    Make({std::nullopt, true, true});
    // Several seconds of upload at the slowed rate, beyond what the connection's buffers take.
    AddIncompressibleDocument(1, size_t(std::max<long long>(8 << 20, rate * 6)));
    Cloud(*slowed, Q(slowed->caFile));
    struct Case {
        const char* name;
        TArchiveType kind;
        int afterMs;  // after the archive's upload began
        bool signal;
    } cases[] = {
        {"stand-alone, 300 ms", atStandalone, 300, false},
        {"stand-alone, 1200 ms", atStandalone, 1200, false},
        {"dossier, 700 ms", atDossier, 700, false},
        {"dossier, termination request at 2000 ms", atDossier, 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        boxes.answer = mbYes;
        const std::string folder = WebDavTestEnv::Unique("elozo");
        MakeRemoteFolder(folder);
        Previous(folder, "CEG001_2022.zip", 3 << 20);
        Previous(folder, "CEG001_2022.pdf", 40000);
        const QString zipBefore = Sha1(OnServer(folder, "CEG001_2022.zip"));
        const QString pdfBefore = Sha1(OnServer(folder, "CEG001_2022.pdf"));
        Select({1});
        bool pressed = false;
        std::optional<std::chrono::steady_clock::time_point> began;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (pressed || !form || !form->CurrentCloudRequest().startsWith("PUT .CEG001_2022.zip.upload-")) return;
            if (!began) began = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - *began < std::chrono::milliseconds(c.afterMs)) return;
            pressed = true;
            if (c.signal) std::raise(SIGTERM);
            else QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        });
        const int result = Run(c.kind, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(slowed->user1));
            f.FCloudUser = Q(slowed->user1);
            f.FCloudPassword = Q(slowed->password1);
            f.SetTargetFolder("/" + Q(folder));
        });
        TFormBackupProcess::SetProcessMessagesHook(previous);
        ASSERT_TRUE(pressed);
        EXPECT_EQ(result, TFormBackupProcess::mrAbort);
        EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();  // the question
        EXPECT_EQ(Sha1(OnServer(folder, "CEG001_2022.zip")), zipBefore);
        EXPECT_EQ(Sha1(OnServer(folder, "CEG001_2022.pdf")), pdfBefore);
        // rclone keeps writing a cut upload for a while after the connection is gone, and shows
        // it only once it is done: what it leaves is under the upload's hidden temporary name.
        static const QRegularExpression temporary(
            QRegularExpression::anchoredPattern(QStringLiteral("\\.CEG001_2022\\.zip\\.upload-[a-z0-9]{8}")));
        QStringList names = QDir(OnServer(folder, "")).entryList(QDir::Files | QDir::Hidden);
        names.removeIf([](const QString& n) { return temporary.match(n).hasMatch(); });
        EXPECT_EQ(names, (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
        EXPECT_TRUE(Files(work).isEmpty()) << Files(work).join(' ').toStdString();
    }
}

// A dossier replacing the one on each real server (Apache, rclone, nginx), then replacing itself
// (an old archive of the same size): the archive and the record arrive whole, the record's digest
// is that of the archive on the server, and nothing else is left there, nor a journal.
TEST_F(RcloneRun, ADossierReplacesTheArchiveAndItsRecordTogether) {
    REQUIRE_WEBDAV(apache);
    Make({std::nullopt, true, true});
    for (const WebDavTestEnv& e : AllWebDavServers()) {
        SCOPED_TRACE(e.prefix);
        Cloud(e, Q(e.caFile));
        boxes.answer = mbYes;
        const std::string folder = WebDavTestEnv::Unique("Mentés");
        ASSERT_EQ(::MakeRemoteFolder(e, folder), 201);
        Previous(folder, "CEG001_2022.zip", 100000);
        Previous(folder, "CEG001_2022.pdf", 20000);
        qint64 size = -1;
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round ? "over its own archive" : "over an older pair");
            boxes.seen.clear();
            Select({1});
            EXPECT_EQ(Run(atDossier,
                          [&](TFormBackupProcess& f) {
                              f.FCloudUrl = CloudUrl(Q(e.user1));
                              f.FCloudUser = Q(e.user1);
                              f.FCloudPassword = Q(e.password1);
                              f.SetTargetFolder("/" + Q(EncodePathSegment(folder)));
                          }),
                      TFormBackupProcess::mrOk)
                << boxes.Texts().join("\n").toStdString();
            EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();  // the question
            EXPECT_EQ(QDir(OnServer(folder, "")).entryList(QDir::Files | QDir::Hidden),
                      (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
            EXPECT_EQ(Sha1(OnServer(folder, "CEG001_2022.pdf")), Sha1(work + "/CEG001_2022.pdf"));
            const QString digest = QString::fromUtf8(backup_test::Run(
                "openssl", {"dgst", "-sha3-512", "-r", OnServer(folder, "CEG001_2022.zip")})).section(' ', 0, 0).toUpper();
            const QString text = QString::fromUtf8(backup_test::Run("pdftotext", {OnServer(folder, "CEG001_2022.pdf"), "-"}));
            EXPECT_TRUE(QString(text).remove(QRegularExpression("\\s")).contains(digest)) << text.toStdString();
            EXPECT_TRUE(QDir(TCloudSetJournal::JournalFolder()).entryList(QDir::Files).isEmpty());
            if (round) EXPECT_EQ(QFileInfo(OnServer(folder, "CEG001_2022.zip")).size(), size);
            size = QFileInfo(OnServer(folder, "CEG001_2022.zip")).size();
            for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
        }
    }
}

// A dossier re-run (the old archive has the new one's size) on each real server, Abort pressed as
// each of its moves and deletions goes out: afterwards one pair stands, its record vouching for its
// archive, with nothing under a hidden name and no journal left.
TEST_F(RcloneRun, AbortAtEachMoveOfADossierRerunLeavesOnePairOnEveryServer) {
    REQUIRE_WEBDAV(apache);
    Make({std::nullopt, true, true});
    for (const WebDavTestEnv& e : AllWebDavServers()) {
        SCOPED_TRACE(e.prefix);
        Cloud(e, Q(e.caFile));
        boxes.answer = mbYes;
        const std::string folder = WebDavTestEnv::Unique("Megszakitas");
        ASSERT_EQ(::MakeRemoteFolder(e, folder), 201);
        const auto run = [&] {
            Select({1});
            return Run(atDossier, [&](TFormBackupProcess& f) {
                f.FCloudUrl = CloudUrl(Q(e.user1));
                f.FCloudUser = Q(e.user1);
                f.FCloudPassword = Q(e.password1);
                f.SetTargetFolder("/" + Q(EncodePathSegment(folder)));
            });
        };
        ASSERT_EQ(run(), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        bool reached = true;
        for (int at = 1; reached; ++at) {
            SCOPED_TRACE("Abort at move or deletion " + std::to_string(at));
            std::atomic<int> seen{0};
            std::atomic<bool> wanted{false};
            obt::steps::SetObserver([&](const obt::steps::TStep& step) {
                if (step.Kind == obt::steps::TStepKind::Request &&
                    (step.Where == "cloud.move" || step.Where == "cloud.delete") && ++seen == at)
                    wanted = true;
            });
            bool pressed = false;
            auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
                if (pressed || !wanted || !form) return;
                pressed = true;
                QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
            });
            boxes.seen.clear();
            const int result = run();
            TFormBackupProcess::SetProcessMessagesHook(previous);
            obt::steps::SetObserver({});
            reached = wanted;
            EXPECT_EQ(result, reached ? TFormBackupProcess::mrAbort : TFormBackupProcess::mrOk)
                << boxes.Texts().join("\n").toStdString();
            EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();  // the question
            EXPECT_EQ(QDir(OnServer(folder, "")).entryList(QDir::Files | QDir::Hidden),
                      (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
            const QString digest = QString::fromUtf8(backup_test::Run(
                "openssl", {"dgst", "-sha3-512", "-r", OnServer(folder, "CEG001_2022.zip")})).section(' ', 0, 0).toUpper();
            const QString text = QString::fromUtf8(backup_test::Run("pdftotext", {OnServer(folder, "CEG001_2022.pdf"), "-"}));
            EXPECT_TRUE(QString(text).remove(QRegularExpression("\\s")).contains(digest)) << text.toStdString();
            EXPECT_TRUE(QDir(TCloudSetJournal::JournalFolder()).entryList(QDir::Files).isEmpty());
            for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
        }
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
