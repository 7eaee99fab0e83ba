#include "cloud/zelWebDAVClient.h"

#include "HttpClient.h"
#include "RoadSteps.h"
#include "TestTemp.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

TCloudConnection Trusting(const WebDavTestEnv& env, int waitMs = 90000) {
    TCloudConnection c;
    c.CaFile = Q(env.caFile);
    c.WaitTimeoutMs = waitMs;
    return c;
}

QString FilesRoot(const WebDavTestEnv& env, const std::string& userSegment) {
    return Q("https://" + env.host + "/remote.php/dav/files/" + userSegment);
}

// Creates a folder on the server through the server itself, so that it belongs to the server.
void CreateRemoteFolder(const WebDavTestEnv& env, const std::string& path) {
    THttpRequest r;
    r.Method = "MKCOL";
    r.Host = env.host;
    r.Path = "/remote.php/dav/files/" + env.user1 + path;
    r.UserName = env.user1;
    r.Password = env.password1;
    r.CaFile = env.caFile;
    const THttpResponse answer = HttpSend(r);
    ASSERT_EQ(answer.Status, 201) << path << " " << answer.Error;
}

std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

}  // namespace

TEST(NextcloudClientLogin, TrueOnlyWhenTheUsersFolderAnswersAsACollection) {
    REQUIRE_WEBDAV(env);
    const size_t landingsBefore = env.LogLines("/landing").size();
    struct Case {
        const char* name;
        QString url;
        std::string user, password;
        bool trusted;
        bool expected;
    } cases[] = {
        {"right password", FilesRoot(env, env.user1), env.user1, env.password1, true, true},
        {"wrong password", FilesRoot(env, env.user1), env.user1, "wrong", true, false},
        {"no password", FilesRoot(env, env.user1), env.user1, "", true, false},
        {"name with a blank and accents, encoded", FilesRoot(env, EncodePathSegment(env.user2)), env.user2,
         env.password2, true, true},
        {"the same name as typed", FilesRoot(env, env.user2), env.user2, env.password2, true, true},
        {"the same name, wrong password", FilesRoot(env, env.user2), env.user2, env.password1, true, false},
        {"a redirecting files root", FilesRoot(env, "moved"), env.user1, env.password1, true, false},
        {"certificate not trusted", FilesRoot(env, env.user1), env.user1, env.password1, false, false},
        {"not https", Q("http://" + env.host + "/remote.php/dav/files/alice"), env.user1, env.password1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TNextcloudClient client(c.url, Q(c.user), Q(c.password), c.trusted ? Trusting(env) : TCloudConnection{});
        EXPECT_EQ(client.CheckLogin(), c.expected);
    }
    // The redirect was not followed: the password went nowhere else.
    env.SettleLog();
    EXPECT_EQ(env.LogLines("/landing").size(), landingsBefore);
}

TEST(NextcloudClientUpload, PutsFilesIntoTheRemoteFolder) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    const std::string folder = WebDavTestEnv::Unique("up");
    CreateRemoteFolder(env, "/" + folder);
    const auto onDisk = std::filesystem::path(env.filesRoot) / env.user1 / folder;
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));

    std::ofstream(tmp / "empty.zip", std::ios::binary).flush();
    std::ofstream(tmp / "small.zip", std::ios::binary) << std::string("PK\x03\x04 small\0body\xFF", 18);
    std::ofstream(tmp / "other.zip", std::ios::binary) << "replaced content";

    struct Case {
        const char* name;
        std::string local;
        std::string remoteName;
        int status;  // as logged by the server
    } cases[] = {
        {"empty file", "empty.zip", "empty.zip", 201},
        {"small file", "small.zip", "Kft 2023 \xC3\xA1rv\xC3\xADz.zip", 201},
        {"replace", "other.zip", "Kft 2023 \xC3\xA1rv\xC3\xADz.zip", 204},
    };
    size_t puts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The remote path as the backup run passes it: "/" + folder + "/" + name.
        EXPECT_TRUE(client.UploadFile(Q((tmp / c.local).string()), Q("/" + folder + "/" + c.remoteName)));
        EXPECT_EQ(ReadAll(onDisk / c.remoteName), ReadAll(tmp / c.local));
        // Joined with one "/": no empty segment reaches the server.
        const auto lines = env.WaitLogLines("\"PUT /remote.php/dav/files/alice/" + folder + "/", ++puts);
        ASSERT_EQ(lines.size(), puts);
        EXPECT_NE(lines.back().find(" HTTP/1.1\" " + std::to_string(c.status)), std::string::npos) << lines.back();
    }
    env.SettleLog();
    EXPECT_TRUE(env.LogLines("alice//").empty());
}

TEST(NextcloudClientUpload, FailuresRaiseWithTheirReason) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "abc";
    const std::string marker = WebDavTestEnv::Unique("missing");
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));

    const auto raised = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const EWebDavError& e) {
            return QString::fromUtf8(e.what());
        }
        return QStringLiteral("no exception");
    };
    // Into a folder that does not exist: the server's 409 in words.
    EXPECT_EQ(raised([&] { client.UploadFile(Q((tmp / "a.zip").string()), Q("/" + marker + "/a.zip")); }),
              QString::fromUtf8("A célmappa nem létezik a felhőben (HTTP 409)."));
    // A local file that cannot be opened: raised before any request.
    const std::string marker2 = WebDavTestEnv::Unique("nolocal");
    const QString nope = Q((tmp / "nope.zip").string());
    EXPECT_EQ(raised([&] { client.UploadFile(nope, Q("/" + marker2)); }),
              QString::fromUtf8("Nem sikerült megnyitni a fájlt: %1 (%2)").arg(nope, SystemText(ENOENT)));
    // An untrusted server: refused, and nothing reached it.
    const std::string marker3 = WebDavTestEnv::Unique("untrusted");
    TNextcloudClient untrusting(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), TCloudConnection{});
    EXPECT_TRUE(raised([&] { untrusting.UploadFile(Q((tmp / "a.zip").string()), Q("/" + marker3)); })
                    .startsWith(QString::fromUtf8("A felhő szerverének tanúsítványát a program nem fogadta el.")));
    env.SettleLog();
    EXPECT_TRUE(env.LogLines(marker2).empty());
    EXPECT_TRUE(env.LogLines(marker3).empty());
}

// A remote path is a wire path: one whose segments decode to "." or "..", or that holds an
// encoded "/", would land outside its folder on the server. It is refused before any request.
TEST(NextcloudClientUpload, PathsThatClimbOutOfTheirFolderAreRefused) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "abc";
    const std::string folder = WebDavTestEnv::Unique("climb");
    CreateRemoteFolder(env, "/" + folder);
    CreateRemoteFolder(env, "/" + folder + "/in");
    const auto onDisk = std::filesystem::path(env.filesRoot) / env.user1;
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));
    const std::string refused[] = {
        "/" + folder + "/in/..%2Fup.zip", "/" + folder + "/in/../up.zip",     "/" + folder + "/in/%2e%2e/up.zip",
        "/" + folder + "/in/%2E%2E/up.zip", "/" + folder + "/in/%2e./up.zip", "/" + folder + "/in/./up.zip",
        "/" + folder + "/in/%2E/up.zip",    "/" + folder + "/in/a%2fb.zip",   "/" + folder + "/..",
    };
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_THROW(client.UploadFile(Q((tmp / "a.zip").string()), Q(path)), EWebDavError);
        EXPECT_THROW(client.Stat(Q(path)), EWebDavError);
        EXPECT_THROW(client.DeleteFile(Q(path)), EWebDavError);
    }
    EXPECT_FALSE(std::filesystem::exists(onDisk / folder / "up.zip"));
    EXPECT_FALSE(std::filesystem::exists(onDisk / "up.zip"));
    env.SettleLog();
    EXPECT_TRUE(env.LogLines(folder).size() == 2u) << "only the two MKCOL requests reach the server";
    // Dots inside a name, and encoded letters, are no climbing.
    EXPECT_TRUE(client.UploadFile(Q((tmp / "a.zip").string()), Q("/" + folder + "/in/..a..%2e.zip")));
    EXPECT_TRUE(std::filesystem::is_regular_file(onDisk / folder / "in" / "..a....zip"));
}

// Larger than 100 MiB: the body goes from disk to the wire, the memory of the process stays far
// below the file's size, and the server holds the same bytes.
TEST(NextcloudClientUpload, LargeFileIsStreamedFromDisk) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    const auto local = tmp / "large.zip";
    const size_t chunk = 1 << 20, chunks = 101;
    {
        std::ofstream out(local, std::ios::binary);
        std::string block(chunk, '\0');
        for (size_t i = 0; i < chunks; ++i) {
            for (size_t j = 0; j < chunk; j += 4096) block[j] = (char)(i * 7 + j / 4096);
            out.write(block.data(), (std::streamsize)block.size());
        }
    }
    const std::string folder = WebDavTestEnv::Unique("large");
    CreateRemoteFolder(env, "/" + folder);

    // Reset the peak so that it measures the upload alone.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));
    EXPECT_TRUE(client.UploadFile(Q(local.string()), Q("/" + folder + "/large.zip")));
    const long peak = StatusKb("VmHWM:");
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " kB, before " << before << " kB";

    const auto remote = std::filesystem::path(env.filesRoot) / env.user1 / folder / "large.zip";
    ASSERT_EQ(std::filesystem::file_size(remote), chunk * chunks);
    std::ifstream a(local, std::ios::binary), b(remote, std::ios::binary);
    std::string x(chunk, '\0'), y(chunk, '\0');
    for (size_t i = 0; i < chunks; ++i) {
        a.read(x.data(), chunk);
        b.read(y.data(), chunk);
        ASSERT_EQ(x, y) << "chunk " << i;
    }
    std::filesystem::remove(remote);
}

// What the server reports under a name decides what may be replaced or deleted: a folder is never
// taken for a file, and a delete of a folder's name sends nothing and keeps everything in it.
TEST(NextcloudClientStat, FoldersAreToldFromFilesAndNeverDeleted) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "12345";
    const std::string folder = WebDavTestEnv::Unique("stat");
    CreateRemoteFolder(env, "/" + folder);
    CreateRemoteFolder(env, "/" + folder + "/CEG004_2023.pdf");
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));
    for (const char* doc : {"egy.pdf", "ketto.pdf", "harom.pdf"})
        ASSERT_TRUE(client.UploadFile(Q((tmp / "a.zip").string()), Q("/" + folder + "/CEG004_2023.pdf/" + doc)));
    ASSERT_TRUE(client.UploadFile(Q((tmp / "a.zip").string()), Q("/" + folder + "/CEG004_2023.zip")));

    struct Case {
        const char* name;
        TRemoteEntry::TKind kind;
        qint64 size;
    } cases[] = {
        {"CEG004_2023.pdf", TRemoteEntry::Folder, -1},
        {"CEG004_2023.zip", TRemoteEntry::File, 5},
        {"nincs.zip", TRemoteEntry::Absent, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TRemoteEntry entry = client.Stat(Q("/" + folder + "/" + c.name));
        EXPECT_EQ(entry.Kind, c.kind);
        EXPECT_EQ(entry.Size, c.size);
    }
    const std::string marker = folder + "/CEG004_2023.pdf";
    EXPECT_THROW(client.DeleteFile(Q("/" + marker)), EWebDavError);
    const auto onDisk = std::filesystem::path(env.filesRoot) / env.user1 / folder;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(onDisk / "CEG004_2023.pdf"), {}), 3);
    env.SettleLog();
    for (const std::string& line : env.LogLines(marker)) EXPECT_EQ(line.find("\"DELETE "), std::string::npos) << line;
    // A file's name is deleted; a name gone already is fine.
    client.DeleteFile(Q("/" + folder + "/CEG004_2023.zip"));
    EXPECT_FALSE(std::filesystem::exists(onDisk / "CEG004_2023.zip"));
    EXPECT_NO_THROW(client.DeleteFile(Q("/" + folder + "/CEG004_2023.zip")));
    // Without an answer, nothing is known: raised, never "absent".
    TNextcloudClient untrusting(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), TCloudConnection{});
    EXPECT_THROW(untrusting.Stat(Q("/" + folder + "/CEG004_2023.zip")), EWebDavError);
}

// The service takes a body larger than 1 GiB: it is not refused from its announced length. The
// upload is stopped once well under way, so that nothing large is written.
TEST(NextcloudClientUpload, BodiesOverOneGibibyteAreTaken) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    const auto local = tmp / "huge.zip";
    std::ofstream(local, std::ios::binary).flush();
    std::filesystem::resize_file(local, (3ull << 30) / 2);  // sparse: costs no disk
    const std::string folder = WebDavTestEnv::Unique("huge");
    CreateRemoteFolder(env, "/" + folder);
    THttpRequest r;
    r.Method = "PUT";
    r.Host = env.host;
    r.Path = "/remote.php/dav/files/" + env.user1 + "/" + folder + "/huge.zip";
    r.UserName = env.user1;
    r.Password = env.password1;
    r.CaFile = env.caFile;
    r.BodyFile = local.string();
    std::int64_t sent = 0;
    r.Progress = [&](std::int64_t s, std::int64_t) { sent = s; };
    r.Cancelled = [&] { return sent >= (64 << 20); };
    const THttpResponse answer = HttpSend(r);
    EXPECT_FALSE(answer.Answered) << "answered " << answer.Status;
    EXPECT_EQ(answer.Failure, THttpFailure::Cancelled);
    EXPECT_GE(sent, 64 << 20);
}

// Statuses a real server is not made to give on demand, from a TLS peer of the test: only 200,
// 201 and 204 are a successful upload (and only once the server reports the whole file); every
// other answer raises its reason in words, with the status.
TEST(NextcloudClientUpload, StatusDecidesTheOutcome) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "abc";
    const QString unexpected = QString::fromUtf8("A felhő szervere váratlan választ adott (HTTP %1).");
    const QString redirect =
        QString::fromUtf8("A felhő szervere máshová irányította a kérést, a program ezt nem követi (HTTP %1).");
    const QString folderMissing = QString::fromUtf8("A célmappa nem létezik a felhőben (HTTP %1).");
    const QString serverError = QString::fromUtf8("Hiba történt a felhő szerverén (HTTP %1).");
    struct Case {
        int status;
        QString outcome;  // "true", or the reason raised
    } cases[] = {
        {200, "true"},
        {201, "true"},
        {204, "true"},
        {202, unexpected.arg(202)},
        {205, unexpected.arg(205)},
        {206, unexpected.arg(206)},
        {207, unexpected.arg(207)},
        {301, redirect.arg(301)},
        {307, redirect.arg(307)},
        {401, QString::fromUtf8("A felhő nem fogadta el a felhasználónevet vagy a jelszót (HTTP 401).")},
        {403, QString::fromUtf8("Ehhez nincs joga a felhőben (HTTP 403).")},
        {404, folderMissing.arg(404)},
        {409, folderMissing.arg(409)},
        {413, QString::fromUtf8("A fájl túl nagy a felhő szerverének (HTTP 413).")},
        {423, QString::fromUtf8("A fájl zárolva van a felhőben (HTTP 423).")},
        {500, serverError.arg(500)},
        {503, serverError.arg(503)},
        {507, QString::fromUtf8("Nincs elég hely a felhőben (HTTP 507).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TlsTestServer::Options o = TlsTestServer::SignedFor(env);
        o.respond = [&](const std::string& request) {
            return request.starts_with("PROPFIND ") ? TlsTestServer::Multistatus(3) : TlsTestServer::Reply(c.status);
        };
        TlsTestServer server(o);
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env));
        QString outcome;
        try {
            outcome = client.UploadFile(Q((tmp / "a.zip").string()), "/f/a.zip") ? "true" : "false";
        } catch (const EWebDavError& e) {
            outcome = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(outcome, c.outcome);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), c.outcome == "true" ? 2u : 1u);
        EXPECT_EQ(seen[0].rfind("PUT /remote.php/dav/files/u/f/a.zip HTTP/1.1\r\n", 0), 0u);
        if (seen.size() == 2) EXPECT_EQ(seen[1].rfind("PROPFIND /remote.php/dav/files/u/f/a.zip HTTP/1.1\r\n", 0), 0u);
    }
    // No answer within the wait.
    TlsTestServer::Options o = TlsTestServer::SignedFor(env, TlsTestServer::Mode::Silent);
    TlsTestServer silent(o);
    TNextcloudClient client(Q("https://" + silent.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env, 1000));
    try {
        client.UploadFile(Q((tmp / "a.zip").string()), "/f/a.zip");
        ADD_FAILURE() << "no exception";
    } catch (const EWebDavError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QString::fromUtf8("A felhő szervere nem válaszolt időben.")))
            << e.what();
    }
}

// A success status alone is not a successful upload: the whole file must have gone out, the
// answer come whole, and the server must then report the file at its full size. Answers a real
// server gives under fault, from a TLS peer of the test.
TEST(NextcloudClientUpload, OnlyAWholeFileWithASuccessStatusCounts) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    const size_t big = 8u << 20, small = 385614;
    std::ofstream(tmp / "big.zip", std::ios::binary) << std::string(big, 'z');
    std::ofstream(tmp / "small.zip", std::ios::binary) << std::string(small, 's');
    using Mode = TlsTestServer::Mode;
    const QString notTaken = QString::fromUtf8("A felhő szervere nem vette át a teljes fájlt.");
    const QString broken = QString::fromUtf8("Megszakadt a kapcsolat a felhő szerverével.");
    struct Case {
        const char* name;
        const char* file;
        Mode mode;
        bool answerAfterHead;
        size_t readAtMost;  // of the body, by the server
        int status;
        QString outcome;  // "true", or the reason raised (or its beginning, ending in "(")
    } cases[] = {
        {"201 after the whole file", "big.zip", Mode::Answer, false, std::string::npos, 201, "true"},
        {"201 before the body, then closed", "big.zip", Mode::Answer, true, std::string::npos, 201, notTaken},
        {"201 head, then the server stalls", "big.zip", Mode::Stall, true, std::string::npos, 201,
         QString::fromUtf8("A felhő szervere nem válaszolt időben.")},
        {"connection reset during the body", "big.zip", Mode::Reset, false, std::string::npos, 0, broken},
        // The rest of a small body fits into the connection's buffers: all of it went out.
        {"201 after 1000 bytes of a small file", "small.zip", Mode::Answer, false, 1000, 201,
         QString::fromUtf8("A felhő szervere nem kapta meg a teljes fájlt: 385614 bájtból 1000 érkezett meg.")},
        {"401 before the body", "big.zip", Mode::Answer, true, std::string::npos, 401,
         QString::fromUtf8("A felhő nem fogadta el a felhasználónevet vagy a jelszót (HTTP 401).")},
        {"507 after the whole file", "big.zip", Mode::Answer, false, std::string::npos, 507,
         QString::fromUtf8("Nincs elég hely a felhőben (HTTP 507).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer::Options o = TlsTestServer::SignedFor(env, c.mode);
        o.answerAfterHead = c.answerAfterHead;
        o.readBodyAtMost = c.readAtMost;
        // What the server kept of the body is what it reports afterwards.
        std::atomic<long long> kept{0};
        o.modeOf = [&](const std::string& head) { return head.starts_with("PROPFIND ") ? Mode::Answer : c.mode; };
        o.respond = [&](const std::string& request) {
            if (request.starts_with("PROPFIND ")) return TlsTestServer::Multistatus(kept);
            kept = std::min<long long>(TlsTestServer::ContentLength(request),
                                       c.readAtMost == std::string::npos ? LLONG_MAX : (long long)c.readAtMost);
            return TlsTestServer::Reply(c.status, "answered\n");
        };
        TlsTestServer server(o);
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p",
                                Trusting(env, 1500));
        QString outcome;
        try {
            outcome = client.UploadFile(Q((tmp / c.file).string()), Q(std::string("/f/") + c.file)) ? "true" : "false";
        } catch (const EWebDavError& e) {
            outcome = QString::fromUtf8(e.what());
        }
        if (c.outcome.endsWith('('))
            EXPECT_TRUE(outcome.startsWith(c.outcome)) << outcome.toStdString();
        else
            EXPECT_EQ(outcome, c.outcome) << outcome.toStdString();
        const auto seen = server.requests();
        ASSERT_GE(seen.size(), 1u);
        if (c.mode == Mode::Answer && !c.answerAfterHead && c.readAtMost == std::string::npos)
            EXPECT_GT(seen[0].size(), 1u << 20);
    }
}

// An upload asked to stop ends at once, also while the server takes nothing, long before its wait
// would run out.
TEST(NextcloudClientUpload, CancelledUploadEndsAtOnce) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "big.zip", std::ios::binary) << std::string(8u << 20, 'z');
    TlsTestServer::Options o = TlsTestServer::SignedFor(env, TlsTestServer::Mode::Stall);
    o.respond = [](const std::string&) { return TlsTestServer::Reply(201, "answered\n"); };
    TlsTestServer server(o);
    TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env));
    const auto start = std::chrono::steady_clock::now();
    int asked = 0;
    // The progress seen while it ran: the body going out, then standing still.
    qint64 lastSent = -1, lastTotal = -1;
    const bool sent = client.UploadFile(
        Q((tmp / "big.zip").string()), "/f/big.zip",
        [&] {
            ++asked;
            return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
        },
        [&](qint64 s, qint64 t) {
            EXPECT_GE(s, lastSent);
            lastSent = s;
            lastTotal = t;
        });
    EXPECT_FALSE(sent);
    EXPECT_GT(asked, 0);
    EXPECT_EQ(lastTotal, qint64(8u << 20));
    EXPECT_GT(lastSent, 0);
    EXPECT_LT(lastSent, qint64(8u << 20));
    // The wait is 90 s; a liveness bound only.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(CloudSettings, UserNamesGoIntoTheUrlAsOneEncodedSegment) {
    TestTempDir tmp;
    setenv("LOCALAPPDATA", tmp.str().c_str(), 1);
    InitAppPaths(QString::fromStdString(tmp.str()));
    TData data;
    Data = &data;
    data.WriteSettingStr("CloudServer", "cloud.example.hu");
    struct Case {
        QString user;
        QString url;
        QString root;
    } cases[] = {
        {"alice", "https://cloud.example.hu/remote.php/dav/files/alice", "/remote.php/dav/files/alice/"},
        {QString::fromUtf8("Kovács Ödön"), "https://cloud.example.hu/remote.php/dav/files/Kov%C3%A1cs%20%C3%96d%C3%B6n",
         "/remote.php/dav/files/Kov%C3%A1cs%20%C3%96d%C3%B6n/"},
        {"../bob?x#y", "https://cloud.example.hu/remote.php/dav/files/..%2Fbob%3Fx%23y",
         "/remote.php/dav/files/..%2Fbob%3Fx%23y/"},
        // "@" stays: the host is fixed before the path, which cannot move it.
        {"anna@evil.test", "https://cloud.example.hu/remote.php/dav/files/anna@evil.test",
         "/remote.php/dav/files/anna@evil.test/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CloudUrl(c.user), c.url);
        EXPECT_EQ(CloudRootPath(c.user), c.root);
    }
    EXPECT_EQ(CloudUrlFormat(), "https://cloud.example.hu/remote.php/dav/files/%s");
    Data = nullptr;
}

// --- the login check and the look-up of a name against hostile or mistaken servers ---

namespace {

std::string DavDocument(const std::string& responses) {
    return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)" + responses + "</d:multistatus>";
}

std::string FileResponse(const std::string& href, long long size) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>" +
           std::to_string(size) + "</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
           "</d:response>";
}

// A TLS peer of the test that answers every request with `answer`.
TlsTestServer::Options Answering(const WebDavTestEnv& env, std::string answer,
                                 TlsTestServer::Mode mode = TlsTestServer::Mode::Answer) {
    TlsTestServer::Options o = TlsTestServer::SignedFor(env, mode);
    o.foldersExist = false;
    o.respond = [answer](const std::string&) { return answer; };
    return o;
}

// A port on 127.0.0.1 on which nothing listens.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// The login check asks for the user's folder as a collection and passes on the real servers with
// the right password; each way of failing says its own reason, and the password is blamed only
// when the server refused it.
TEST(NextcloudClientLogin, EachFailureSaysItsOwnReasonOnEveryServer) {
    REQUIRE_WEBDAV(apache);
    const std::vector<WebDavTestEnv> servers = AllWebDavServers();

    const std::string cut = "HTTP/1.1 207 X\r\nContent-Length: 900\r\nConnection: close\r\n\r\n<?xml";
    TlsTestServer webPage(Answering(apache, TlsTestServer::Reply(200, "<html><body>Welcome</body></html>")));
    TlsTestServer cutOff(Answering(apache, cut));
    TlsTestServer otherHref(Answering(
        apache, TlsTestServer::Reply(207, DavDocument(FileResponse("/remote.php/dav/files/u/other/", 0)))));
    TlsTestServer redirect(Answering(apache, TlsTestServer::Reply(308, "", "Location: /elsewhere/\r\n")));
    TlsTestServer frozen(Answering(apache, "", TlsTestServer::Mode::Silent));
    TlsTestServer::Options plain;
    plain.mode = TlsTestServer::Mode::RawTcp;
    plain.respond = [](const std::string&) { return TlsTestServer::Reply(400, "plain HTTP"); };
    TlsTestServer plainHttp(plain);
    const std::string closed = "localhost:" + std::to_string(ClosedPort());

    const QString wrongLogin = QString::fromUtf8("Hibás felhasználónév vagy jelszó!");
    struct Case {
        std::string name, host, user, password;
        bool trusted;
        TLoginFailure failure;
        QString reason;  // its beginning
    };
    std::vector<Case> cases;
    for (const WebDavTestEnv& s : servers) {
        const std::string tag = s.prefix;
        cases.push_back({tag + "right password", s.host, s.user1, s.password1, true, TLoginFailure::None, ""});
        cases.push_back({tag + "name with a blank and accents", s.host, s.user2, s.password2, true,
                         TLoginFailure::None, ""});
        cases.push_back({tag + "wrong password", s.host, s.user1, "wrong", true, TLoginFailure::Credentials, wrongLogin});
        cases.push_back({tag + "no such folder", s.host, s.user1 + "/../nincs-ilyen", s.password1, true, TLoginFailure::NoFolder,
                         QString::fromUtf8("A felhasználó mappája nem található a felhőben (HTTP 404).")});
        cases.push_back({tag + "certificate refused", s.host, s.user1, s.password1, false, TLoginFailure::Certificate,
                         QString::fromUtf8("A felhő szerverének tanúsítványát a program nem fogadta el.")});
    }
    const std::string p = "password";
    cases.push_back({"nothing listens", closed, "u", p, true, TLoginFailure::Unreachable,
                     QString::fromUtf8("Nem sikerült kapcsolódni a felhő szerveréhez.")});
    cases.push_back({"a frozen server", frozen.host(), "u", p, true, TLoginFailure::Unreachable,
                     QString::fromUtf8("A felhő szervere nem válaszolt időben.")});
    cases.push_back({"an answer cut off after its status line", cutOff.host(), "u", p, true,
                     TLoginFailure::Unreachable, QString::fromUtf8("Megszakadt a kapcsolat a felhő szerverével.")});
    cases.push_back({"a plain-HTTP server", plainHttp.host(), "u", p, true, TLoginFailure::NotWebDav,
                     QString::fromUtf8("A felhő szervere nem épített fel titkosított (HTTPS) kapcsolatot")});
    cases.push_back({"a web page", webPage.host(), "u", p, true, TLoginFailure::NotWebDav,
                     QString::fromUtf8("A megadott szerver nem WebDAV szerverként válaszolt")});
    cases.push_back({"a multistatus about another folder", otherHref.host(), "u", p, true, TLoginFailure::NotWebDav,
                     QString::fromUtf8("A felhő szervere nem a kérdezett névről válaszolt")});
    cases.push_back({"a redirect", redirect.host(), "u", p, true, TLoginFailure::Refused,
                     QString::fromUtf8("A felhő szervere máshová irányította a kérést, a program ezt nem követi (HTTP 308).")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "<user>/../<folder>": the user's credentials with another folder's name.
        const size_t up = c.user.find("/../");
        const std::string user = c.user.substr(0, up);
        const std::string segment = up == std::string::npos ? EncodePathSegment(user) : c.user.substr(up + 4);
        TNextcloudClient client(Q("https://" + c.host + "/remote.php/dav/files/" + segment), Q(user), Q(c.password),
                                c.trusted ? Trusting(apache, 1500) : TCloudConnection{});
        const TLoginResult result = client.CheckAccount();
        EXPECT_EQ(result.Failure, c.failure) << result.Reason.toStdString();
        // A reason ending in "." is the whole reason: in Hungarian only, the HTTP library's English
        // text never added.
        EXPECT_TRUE(c.reason.isEmpty()          ? result.Reason.isEmpty()
                    : c.reason.endsWith(u'.') ? result.Reason == c.reason
                                              : result.Reason.startsWith(c.reason))
            << result.Reason.toStdString();
        if (c.failure != TLoginFailure::Credentials) EXPECT_FALSE(result.Reason.contains(wrongLogin));
    }
    // The folder was asked for with its trailing "/", by PROPFIND of Depth 0.
    const auto seen = webPage.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("PROPFIND /remote.php/dav/files/u/ HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(seen[0].find("\r\nDepth: 0\r\n"), std::string::npos);
    EXPECT_EQ(redirect.connections(), 1);
}

// The look-up of a name takes only the response whose href is the path asked, however the server
// spells it; a multistatus about other names, or about none, is no answer. So the size check after
// an upload is never passed by an answer about another file.
TEST(NextcloudClientStat, OnlyTheResponseForThePathAskedCounts) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a b.zip", std::ios::binary) << "12345";
    std::string answer;
    TlsTestServer::Options o = TlsTestServer::SignedFor(env);
    o.foldersExist = false;
    o.respond = [&answer](const std::string& request) {
        return request.starts_with("PUT ") ? TlsTestServer::Reply(201) : answer;
    };
    TlsTestServer server(o);
    const std::string asked = "/remote.php/dav/files/u/f/a%20b.zip";
    const auto file = [](const std::string& href) { return TlsTestServer::Reply(207, DavDocument(FileResponse(href, 5))); };
    struct Case {
        const char* name;
        std::string answer;
        bool counts;
    } cases[] = {
        {"the path as asked", file(asked), true},
        {"escapes in lower case, a trailing slash", file("/remote.php/dav/files/u/f/a%20b.zip/"), true},
        {"the name unencoded", file("/remote.php/dav/files/u/f/a b.zip"), true},
        {"an absolute URL", file("https://" + server.host() + asked), true},
        {"after a response about another name",
         TlsTestServer::Reply(207, DavDocument(FileResponse("/remote.php/dav/files/u/f/", 0) + FileResponse(asked, 5))), true},
        {"doubled slashes", file("/remote.php/dav/files/u//f//a%20b.zip"), true},
        {"the same response twice",
         TlsTestServer::Reply(207, DavDocument(FileResponse(asked, 5) + FileResponse(asked, 5))), true},
        {"another file", file("/remote.php/dav/files/u/f/some-other-file.zip"), false},
        {"the path on another host", file("https://other.test" + asked), false},
        {"a path climbing back to the name", file("/remote.php/dav/files/u/x/../f/a%20b.zip"), false},
        {"two responses for the name with different sizes",
         TlsTestServer::Reply(207, DavDocument(FileResponse(asked, 5) + FileResponse(asked, 7))), false},
        {"the folder only", file("/remote.php/dav/files/u/f/"), false},
        {"an empty multistatus", TlsTestServer::Reply(207, DavDocument("")), false},
        {"a multistatus cut short", TlsTestServer::Reply(207, DavDocument(FileResponse(asked, 5)).substr(0, 120)), false},
    };
    TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env, 3000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer = c.answer;
        if (c.counts) {
            const TRemoteEntry entry = client.Stat("f/a%20b.zip");
            EXPECT_EQ(entry.Kind, TRemoteEntry::File);
            EXPECT_EQ(entry.Size, 5);
            EXPECT_TRUE(client.UploadFile(Q((tmp / "a b.zip").string()), "f/a%20b.zip"));
        } else {
            EXPECT_THROW(client.Stat("f/a%20b.zip"), EWebDavError);
            EXPECT_THROW(client.UploadFile(Q((tmp / "a b.zip").string()), "f/a%20b.zip"), EWebDavError);
        }
    }
}

// An answer of a gigabyte is read no further than its cap: the look-up and the login check end
// with a reason, and the program's memory stays small.
TEST(NextcloudClientStat, AGigabyteAnswerEndsAtItsCapWithAReason) {
    REQUIRE_WEBDAV(env);
    const long long total = 1ll << 30;
    TlsTestServer::Options o = TlsTestServer::SignedFor(env);
    o.foldersExist = false;
    o.respond = [total](const std::string&) {
        return "HTTP/1.1 207 X\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n" +
               R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)";
    };
    const std::string piece = [] {
        std::string s;
        while (s.size() < (1 << 20)) s += FileResponse("/remote.php/dav/files/u/padding.zip", 1);
        return s;
    }();
    std::atomic<long long> served{0};
    o.more = [&](size_t) {
        if (served >= total) return std::string();
        served += piece.size();
        return piece;
    };
    TlsTestServer server(o);
    TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env, 3000));
    const QString tooLong = QString::fromUtf8("A felhő szervere a vártnál jóval hosszabb választ adott");
    try {
        client.Stat("a.zip");
        ADD_FAILURE() << "no exception";
    } catch (const EWebDavError& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(tooLong)) << e.what();
    }
    const TLoginResult login = client.CheckAccount();
    EXPECT_EQ(login.Failure, TLoginFailure::NotWebDav);
    EXPECT_TRUE(login.Reason.startsWith(tooLong)) << login.Reason.toStdString();
    EXPECT_LT(served.load(), 64ll << 20);
    EXPECT_LT(StatusKb("VmHWM:"), 300 * 1024);
}

// --- the whole time of a request, and the reasons ---

// One byte every 0.9 s keeps a request moving under a rule of a least rate per wait; the whole
// time bounds it: a look-up and the login check end within the wait (here 2 s), an upload within
// the wait plus its size at the least rate.
// A file on the server is told by its bytes: the digest of what an upload sent is the digest of
// the file (as an independent reader computes it), and a read back gives it only for a whole file
// of the size asked. A read back is stopped at once and bounded like an upload of its size.
TEST(NextcloudClientRead, AFileIsToldByTheDigestOfItsBytes) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    const auto local = tmp / "olvas.zip";
    {
        std::ofstream out(local, std::ios::binary);
        for (int i = 0; i < (3 << 20) + 17; ++i) out.put(char(i * 31 + i / 4099));
    }
    const qint64 size = qint64(std::filesystem::file_size(local));
    std::string expected;
    {
        FILE* p = ::popen(("openssl dgst -sha3-512 -r '" + local.string() + "'").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[512] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        ::pclose(p);
        expected = QString::fromLatin1(line).section(QLatin1Char(' '), 0, 0).toUpper().toStdString();
        ASSERT_EQ(expected.size(), 128u);
    }
    const std::string folder = WebDavTestEnv::Unique("olvas");
    CreateRemoteFolder(env, "/" + folder);
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));
    const QString remote = Q("/" + folder + "/olvas.zip");
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TRemoteEntry stored;
    EXPECT_TRUE(client.UploadFile(fd, remote, {}, {}, &stored));
    ::close(fd);
    EXPECT_EQ(stored.Sha3.toStdString(), expected);
    EXPECT_EQ(stored.Size, size);

    const struct {
        qint64 size;
        bool whole;
    } cases[] = {{size, true}, {size - 1, false}, {size + 1, false}};
    for (const auto& c : cases) {
        QString sha3 = QStringLiteral("x");
        EXPECT_TRUE(client.FileSha3(remote, c.size, sha3)) << c.size;
        EXPECT_EQ(sha3.toStdString(), c.whole ? expected : std::string()) << c.size;
    }
    QString none;
    EXPECT_THROW(client.FileSha3(Q("/" + folder + "/nincs.zip"), size, none), EWebDavError);
    std::filesystem::remove_all(std::filesystem::path(env.filesRoot) / env.user1 / folder);

    using Clock = std::chrono::steady_clock;
    {
        // A server that sends the head of its answer and then nothing: the stop ends the read.
        TlsTestServer::Options o = TlsTestServer::SignedFor(env, TlsTestServer::Mode::Stall);
        o.respond = [](const std::string&) { return TlsTestServer::Reply(200, std::string(4096, 'a')); };
        TlsTestServer server(o);
        TNextcloudClient stalled(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env));
        const auto start = Clock::now();
        QString sha3;
        EXPECT_FALSE(stalled.FileSha3("/f/a.zip", 4096, sha3,
                                      [&] { return Clock::now() - start > std::chrono::milliseconds(300); }));
        EXPECT_TRUE(sha3.isEmpty());
        // The wait is 90 s; a liveness bound only.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    }
    {
        // A server that trickles the bytes: the read ends when the time for its size is up.
        // Its bound: the wait of 2 s, and 1 s for 400 bytes at the lowest rate; the whole answer
        // would take 40 s.
        TlsTestServer::Options o = Answering(env, TlsTestServer::Reply(200, std::string(400, 'a')),
                                             TlsTestServer::Mode::Trickle);
        o.trickleMs = 100;
        TlsTestServer server(o);
        TNextcloudClient slow(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env, 2000));
        const auto start = Clock::now();
        QString sha3;
        try {
            slow.FileSha3("/f/a.zip", 400, sha3);
            ADD_FAILURE() << "no exception";
        } catch (const EWebDavError& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QString::fromUtf8("A felhő szervere túl lassú: a kérés nem fejeződött be a rá szabott időn belül."));
        }
        EXPECT_TRUE(sha3.isEmpty());
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    }
}

TEST(NextcloudClientTimes, ATrickleEndsWithinTheWholeTimeBound) {
    REQUIRE_WEBDAV(env);
    using Clock = std::chrono::steady_clock;
    const QString tooSlow =
        QString::fromUtf8("A felhő szervere túl lassú: a kérés nem fejeződött be a rá szabott időn belül.");
    auto trickling = [&] {
        TlsTestServer::Options o = Answering(
            env, TlsTestServer::Reply(207, DavDocument(FileResponse("/remote.php/dav/files/u/", 0))),
            TlsTestServer::Mode::Trickle);
        o.trickleMs = 900;
        return o;
    };
    const TCloudConnection bounds = Trusting(env, 2000);
    {
        TlsTestServer server(trickling());
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", bounds);
        const auto started = Clock::now();
        const TLoginResult login = client.CheckAccount();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
        EXPECT_EQ(login.Failure, TLoginFailure::Unreachable);
        EXPECT_EQ(login.Reason, tooSlow);
    }
    {
        TlsTestServer server(trickling());
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", bounds);
        const auto started = Clock::now();
        try {
            client.Stat("a.zip");
            ADD_FAILURE() << "no exception";
        } catch (const EWebDavError& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), tooSlow);
        }
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(15));
    }
    {
        // A peer that takes the body at some 1.3 MB a second, so that bytes keep moving: the
        // upload of 16 MiB would take some 12 s; its bound at 8 MiB/s is 3 s + 2 s.
        TlsTestServer::Options o = Answering(env, TlsTestServer::Reply(201));
        o.readChunk = 128 * 1024;
        o.readPauseMs = 100;
        TlsTestServer server(o);
        TestTempDir tmp;
        const auto file = tmp / "nagy.zip";
        std::ofstream(file, std::ios::binary).close();
        std::filesystem::resize_file(file, 16 << 20);
        TCloudConnection upload = Trusting(env, 3000);
        upload.MinBytesPerSecond = 8 << 20;
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", upload);
        const auto started = Clock::now();
        try {
            client.UploadFile(Q(file.string()), "nagy.zip");
            ADD_FAILURE() << "no exception";
        } catch (const EWebDavError& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()), tooSlow);
        }
        const auto took = Clock::now() - started;
        EXPECT_GT(took, std::chrono::milliseconds(4500));
        EXPECT_LT(took, std::chrono::seconds(10));
    }
}

// A user whose folder is a file is told so on every server, whatever status the server gives the
// folder asked for as a collection: the reason follows from the look-up of the name, not from the
// status alone; the lying server shows the cases a real one will not.
TEST(NextcloudClientLogin, AUserWhoseFolderIsAFileIsToldSoOnEveryServer) {
    REQUIRE_WEBDAV(apache);
    const QString isAFile = QString::fromUtf8("A felhőben a felhasználó nevén nem mappa van, hanem fájl.");
    for (const WebDavTestEnv& env : AllWebDavServers()) {
        SCOPED_TRACE(env.prefix);
        // A file where a user's folder would be, put there through the server.
        const std::string name = WebDavTestEnv::Unique("fajl");
        TestTempDir tmp;
        std::ofstream(tmp / "f", std::ios::binary) << "nem mappa";
        THttpRequest put;
        put.Method = "PUT";
        put.Host = env.host;
        put.Path = "/remote.php/dav/files/" + name;
        put.UserName = env.user1;
        put.Password = env.password1;
        put.CaFile = env.caFile;
        put.BodyFile = (tmp / "f").string();
        ASSERT_EQ(HttpSend(put).Status, 201);
        TNextcloudClient client(FilesRoot(env, name), Q(env.user1), Q(env.password1), Trusting(env, 5000));
        const TLoginResult result = client.CheckAccount();
        EXPECT_EQ(result.Failure, TLoginFailure::NoFolder) << result.Reason.toStdString();
        EXPECT_EQ(result.Reason, isAFile) << result.Reason.toStdString();
        put.Method = "DELETE";
        put.BodyFile.clear();
        HttpSend(put);
    }
    struct Case {
        const char* label;
        int collection;      // the status of the name asked for as a collection
        std::string plain;   // the answer about the name without its "/"
        TLoginFailure failure;
        QString reason;
    } cases[] = {
        {"403, then a file", 403, TlsTestServer::Reply(207, DavDocument(FileResponse("/remote.php/dav/files/u", 9))),
         TLoginFailure::NoFolder, isAFile},
        {"409, then a file", 409, TlsTestServer::Reply(207, DavDocument(FileResponse("/remote.php/dav/files/u", 9))),
         TLoginFailure::NoFolder, isAFile},
        {"403, then 403", 403, TlsTestServer::Reply(403), TLoginFailure::Refused,
         QString::fromUtf8("Ehhez nincs joga a felhőben (HTTP 403).")},
        {"403, then a file of another name", 403,
         TlsTestServer::Reply(207, DavDocument(FileResponse("/remote.php/dav/files/other", 9))), TLoginFailure::Refused,
         QString::fromUtf8("Ehhez nincs joga a felhőben (HTTP 403).")},
        {"404, then 404", 404, TlsTestServer::Reply(404), TLoginFailure::NoFolder,
         QString::fromUtf8("A felhasználó mappája nem található a felhőben (HTTP 404).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TlsTestServer::Options o = Answering(apache, "");
        o.respond = [&c](const std::string& request) {
            return TlsTestServer::PathOf(request).back() == '/' ? TlsTestServer::Reply(c.collection) : c.plain;
        };
        TlsTestServer server(o);
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(apache, 3000));
        const TLoginResult result = client.CheckAccount();
        EXPECT_EQ(result.Failure, c.failure);
        EXPECT_EQ(result.Reason, c.reason);
    }
}

// Every request of the client reports itself once, just before it is sent: "cloud.<method>" with
// the URL as it goes on the wire.
TEST(NextcloudClientSteps, EveryRequestIsReportedOnceWithItsUrl) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a b.zip", std::ios::binary) << "12345";
    const std::string folder = WebDavTestEnv::Unique("steps");
    ASSERT_EQ(MakeRemoteFolder(env, folder), 201);
    std::vector<std::string> steps;
    std::mutex mutex;
    const auto previous = obt::steps::SetObserver([&](const obt::steps::TStep& step) {
        std::lock_guard<std::mutex> lock(mutex);
        steps.push_back(std::string(obt::steps::KindName(step.Kind)) + " " + std::string(step.Where) + " " +
                        std::string(step.What));
    });
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));
    EXPECT_TRUE(client.CheckLogin());
    EXPECT_TRUE(client.UploadFile(Q((tmp / "a b.zip").string()), Q(folder + "/a%20b.zip")));
    EXPECT_TRUE(client.MoveFile(Q(folder + "/a%20b.zip"), Q(folder + "/c.zip")));
    EXPECT_TRUE(client.DeleteFile(Q(folder + "/c.zip")));
    obt::steps::SetObserver(previous);
    const std::string kind = obt::steps::KindName(obt::steps::TStepKind::Request);
    const std::string root = "https://" + env.host + "/remote.php/dav/files/" + env.user1;
    EXPECT_EQ(steps, (std::vector<std::string>{
                         kind + " cloud.propfind " + root + "/",
                         kind + " cloud.put " + root + "/" + folder + "/a%20b.zip",
                         kind + " cloud.propfind " + root + "/" + folder + "/a%20b.zip",
                         kind + " cloud.move " + root + "/" + folder + "/a%20b.zip",
                         kind + " cloud.propfind " + root + "/" + folder + "/c.zip",
                         kind + " cloud.delete " + root + "/" + folder + "/c.zip",
                     }));
}

// A multistatus declared as UTF-8 that holds bytes which are no UTF-8 (nginx writes a name as it
// stands on its disk into the display name): the answer stays readable, and only a response whose
// href itself holds such bytes is dropped. A document in another encoding is read as such.
TEST(WebDavMultistatusBytes, BytesThatAreNoUtf8CostOnlyTheirOwnEntry) {
    const auto response = [](const std::string& href, const std::string& name) {
        return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:displayname>" + name +
               "</D:displayname><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response>";
    };
    const std::string responses = response("/f/", "f") + response("/f/Gy%F5r/", "Gy\xF5r") +
                                  response("/f/Gy\xF5r-2/", "Gy\xF5r-2") + response("/f/rendes/", "rendes");
    for (const char* prolog : {"<?xml version=\"1.0\" encoding=\"utf-8\" ?>", ""}) {
        SCOPED_TRACE(prolog);
        const TMultistatus list =
            ReadMultistatus(QByteArray::fromStdString(prolog + std::string("<D:multistatus xmlns:D=\"DAV:\">") +
                                                      responses + "</D:multistatus>"));
        EXPECT_TRUE(list.WellFormed && list.DavRoot);
        QStringList hrefs;
        for (const TSearchRec& rec : list.Records) hrefs << rec.Name;
        EXPECT_EQ(hrefs, QStringList({"/f/", "/f/Gy%F5r/", "/f/rendes/"}));
    }
    const TMultistatus latin1 = ReadMultistatus(QByteArray::fromStdString(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><D:multistatus xmlns:D=\"DAV:\">" + responses +
        "</D:multistatus>"));
    ASSERT_EQ(latin1.Records.size(), 4);
    EXPECT_EQ(latin1.Records[2].Name, QString::fromUtf8("/f/Gy\xC3\xB5r-2/"));
    // Each href decoded once, compared as bytes: a name with the byte F5 is not the name "Gy%F5r".
    EXPECT_TRUE(SameDavPath("/f/Gy%F5r/", "/f/Gy%f5r"));
    EXPECT_FALSE(SameDavPath("/f/Gy%F5r/", "/f/Gy%25F5r/"));
    EXPECT_TRUE(SameDavPath(QString::fromStdString(EncodeWirePath("/f/100% k\xC3\xA9sz/egy.zip")),
                            "/f/100%25%20k%C3%A9sz/egy.zip"));
    EXPECT_TRUE(SameDavPath(QString::fromUtf8("/f/100% k\xC3\xA9sz/"), "/f/100%25%20k%C3%A9sz/"));
}
