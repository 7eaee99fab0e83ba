#include "cloud/zelWebDAVClient.h"

#include "HttpClient.h"
#include "TestTemp.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"
#include "data/dmData.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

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

TEST(NextcloudClientLogin, HeadOnTheFilesRootIsTrueOnlyFor200) {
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
        const auto lines = env.WaitLogLines("\"PUT /remote.php/dav/files/alice//" + folder + "/", ++puts);
        ASSERT_EQ(lines.size(), puts);
        EXPECT_NE(lines.back().find(" HTTP/1.1\" " + std::to_string(c.status)), std::string::npos) << lines.back();
    }
}

TEST(NextcloudClientUpload, FailuresRaiseOrReturnFalse) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "abc";
    const std::string marker = WebDavTestEnv::Unique("missing");
    TNextcloudClient client(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), Trusting(env));

    // Into a folder that does not exist: the server's 409 is raised with its status.
    try {
        client.UploadFile(Q((tmp / "a.zip").string()), Q("/" + marker + "/a.zip"));
        ADD_FAILURE() << "no exception";
    } catch (const EWebDavError& e) {
        EXPECT_STREQ(e.what(), "Error uploading file: HTTP 409");
    }
    // A local file that cannot be opened: raised before any request.
    const std::string marker2 = WebDavTestEnv::Unique("nolocal");
    EXPECT_THROW(client.UploadFile(Q((tmp / "nope.zip").string()), Q("/" + marker2)), std::runtime_error);
    // An untrusted server: no answer, so false, and nothing reached it.
    const std::string marker3 = WebDavTestEnv::Unique("untrusted");
    TNextcloudClient untrusting(FilesRoot(env, env.user1), Q(env.user1), Q(env.password1), TCloudConnection{});
    EXPECT_FALSE(untrusting.UploadFile(Q((tmp / "a.zip").string()), Q("/" + marker3)));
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
        EXPECT_FALSE(client.UploadFile(Q((tmp / "a.zip").string()), Q(path)));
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

// Statuses a real server is not made to give on demand, from a TLS peer of the test: only 200,
// 201 and 204 are a successful upload; every other status raises with its number.
TEST(NextcloudClientUpload, StatusDecidesTheOutcome) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "abc";
    struct Case {
        int status;
        bool success;
    } cases[] = {{200, true},  {201, true},  {204, true},  {202, false}, {205, false},
                 {206, false}, {207, false}, {301, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        TlsTestServer::Options o;
        o.certFile = env.serverCert;
        o.keyFile = env.serverKey;
        o.respond = [&](const std::string&) { return TlsTestServer::Reply(c.status); };
        TlsTestServer server(o);
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env));
        if (c.success) {
            EXPECT_TRUE(client.UploadFile(Q((tmp / "a.zip").string()), "/f/a.zip"));
        } else {
            try {
                client.UploadFile(Q((tmp / "a.zip").string()), "/f/a.zip");
                ADD_FAILURE() << "no exception";
            } catch (const EWebDavError& e) {
                EXPECT_EQ(std::string(e.what()), "Error uploading file: HTTP " + std::to_string(c.status));
            }
        }
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].rfind("PUT /remote.php/dav/files/u//f/a.zip HTTP/1.1\r\n", 0), 0u);
    }
    // No answer within the wait: false.
    TlsTestServer::Options o;
    o.mode = TlsTestServer::Mode::Silent;
    o.certFile = env.serverCert;
    o.keyFile = env.serverKey;
    TlsTestServer silent(o);
    TNextcloudClient client(Q("https://" + silent.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env, 1000));
    EXPECT_FALSE(client.UploadFile(Q((tmp / "a.zip").string()), "/f/a.zip"));
}

// A success status alone is not a successful upload: the whole file must have gone out and the
// answer come whole. Answers a real server gives under fault, from a TLS peer of the test; the
// file is large enough that it cannot vanish into the connection's buffers unread.
TEST(NextcloudClientUpload, OnlyAWholeFileWithASuccessStatusCounts) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    const size_t size = 8u << 20;
    std::ofstream(tmp / "big.zip", std::ios::binary) << std::string(size, 'z');
    using Mode = TlsTestServer::Mode;
    struct Case {
        const char* name;
        Mode mode;
        bool answerAfterHead;
        int status;
        const char* outcome;  // "true", "false", or the text raised
    } cases[] = {
        {"201 after the whole file", Mode::Answer, false, 201, "true"},
        {"201 before the body, then closed", Mode::Answer, true, 201, "false"},
        {"201 head, then the server stalls", Mode::Stall, true, 201, "false"},
        {"connection reset during the body", Mode::Reset, false, 0, "false"},
        {"401 before the body", Mode::Answer, true, 401, "Error uploading file: HTTP 401"},
        {"403 before the body", Mode::Answer, true, 403, "Error uploading file: HTTP 403"},
        {"507 after the whole file", Mode::Answer, false, 507, "Error uploading file: HTTP 507"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer::Options o;
        o.mode = c.mode;
        o.answerAfterHead = c.answerAfterHead;
        o.certFile = env.serverCert;
        o.keyFile = env.serverKey;
        o.respond = [&](const std::string&) { return TlsTestServer::Reply(c.status, "answered\n"); };
        TlsTestServer server(o);
        TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p",
                                Trusting(env, 1500));
        std::string outcome;
        try {
            outcome = client.UploadFile(Q((tmp / "big.zip").string()), "/f/big.zip") ? "true" : "false";
        } catch (const EWebDavError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        if (c.mode == Mode::Answer && !c.answerAfterHead) EXPECT_GT(seen[0].size(), 1u << 20);
    }
}

// An upload asked to stop ends at once, also while the server takes nothing, long before its wait
// would run out.
TEST(NextcloudClientUpload, CancelledUploadEndsAtOnce) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    std::ofstream(tmp / "big.zip", std::ios::binary) << std::string(8u << 20, 'z');
    TlsTestServer::Options o;
    o.mode = TlsTestServer::Mode::Stall;
    o.certFile = env.serverCert;
    o.keyFile = env.serverKey;
    o.respond = [](const std::string&) { return TlsTestServer::Reply(201, "answered\n"); };
    TlsTestServer server(o);
    TNextcloudClient client(Q("https://" + server.host() + "/remote.php/dav/files/u"), "u", "p", Trusting(env));
    const auto start = std::chrono::steady_clock::now();
    int asked = 0;
    const bool sent = client.UploadFile(Q((tmp / "big.zip").string()), "/f/big.zip", [&] {
        ++asked;
        return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
    });
    EXPECT_FALSE(sent);
    EXPECT_GT(asked, 0);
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
