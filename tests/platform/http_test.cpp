/*
 * Tests the HTTP client: how paths, path segments and hosts are encoded or refused, and what a
 * request looks like on the wire as read by a TLS test peer. It also covers how failed certificate
 * checks, redirects, waits, unreadable body files and answer size caps end a request. Most tests
 * need the WebDAV test environment and start a TlsTestServer signed for its CA, then compare the
 * requests, log lines or connection counts that server recorded. Each request is a THttpRequest
 * sent with HttpSend, and its THttpResponse reports whether an answer came, with status, body,
 * failure kind and error text.
 */
#include "HttpClient.h"

#include "TestTemp.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

namespace {

// EVP_EncodeBlock writes 4 characters for every started 3 input bytes, plus a terminating NUL. For
// 5 bytes the buffer holds 4*2+1 = 9, and the returned length of 8 becomes the string's size.
std::string Base64Of(const std::string& s) {
    // Independent of the client's own encoder: OpenSSL's.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock((unsigned char*)out.data(), (const unsigned char*)s.data(), (int)s.size());
    out.resize(n);
    return out;
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
    // Writes the content unchanged in binary mode; the temporary stream is closed at the end of
    // the statement.
    std::ofstream(p, std::ios::binary) << content;
}

}  // namespace

// Spaces, non-ASCII bytes, '#', '?', control bytes, the listed punctuation and any '%' that does
// not start a two-digit escape are encoded with upper-case hex. Slashes, ':', '@' and existing %XX
// escapes are kept, so /x%4 becomes /x%254.
TEST(HttpWireEncoding, PathsKeepSlashesAndEscapesAndEncodeTheRest) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a b/", "/a%20b/"},
        {"/Sz\xC3\xA1mla", "/Sz%C3%A1mla"},
        {"/Sz%20%c3%a1mla/", "/Sz%20%c3%a1mla/"},  // a server's href stays as it was
        {"/100%zz", "/100%25zz"},
        {"/x%4", "/x%254"},
        {"/end%", "/end%25"},
        {"/a#frag", "/a%23frag"},
        {"/a?q=1", "/a%3Fq=1"},
        {"/a//b/", "/a//b/"},
        {"/x:y/@z", "/x:y/@z"},
        {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"/tab\there", "/tab%09here"},
        {"/del\x7F", "/del%7F"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeWirePath(c.in), c.out) << c.in;
}

// A single segment is stricter: '/' and every '%' are encoded, so even %41 becomes %2541. Of the
// listed punctuation, only - _ . ~ ( ) : and @ stay as they are.
TEST(HttpWireEncoding, SegmentsEncodeEverythingThatCouldLeaveTheSegment) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"alice", "alice"},
        {"Kov\xC3\xA1" "cs \xC3\x96" "d\xC3\xB6n", "Kov%C3%A1cs%20%C3%96d%C3%B6n"},
        {"a/../b", "a%2F..%2Fb"},
        {"50%", "50%25"},
        {"%41", "%2541"},
        {"q?x#y", "q%3Fx%23y"},
        {"anna@example.hu", "anna@example.hu"},
        {"a-b_c.d~e(f):g", "a-b_c.d~e(f):g"},
        {"a+b!$&'*,;=", "a%2Bb%21%24%26%27%2A%2C%3B%3D"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodePathSegment(c.in), c.out) << c.in;
    // Built with explicit lengths so the embedded NUL is part of the input; both encoders turn it
    // into %00.
    EXPECT_EQ(EncodePathSegment(std::string("a\0b", 3)), "a%00b");
    EXPECT_EQ(EncodeWirePath(std::string("/a\0b", 4)), "/a%00b");
}

// A host is accepted if it is a name, an IPv4 address or a bracketed IPv6 literal, with an
// optional port from 1 to 65535. Hosts that are empty or contain '@', '/', '?' or a space are
// refused, as are an empty or non-numeric port, port 0 or 65536, and a missing name.
TEST(HttpWireEncoding, HostMustBeANameWithAnOptionalPort) {
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"cloud.example.hu", true}, {"localhost:8443", true}, {"127.0.0.1", true}, {"[::1]:443", true},
        {"", false},                {"a@evil.test", false},   {"a/b", false},     {"host:", false},
        {"host:0", false},          {"host:65536", false},    {"host:12a", false}, {"a b", false},
        {":443", false},            {"host?x", false},        {"[zz]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsValidHttpHost(c.host), c.ok) << c.host;
}

// What goes on the wire, read back by a TLS peer: the request line with its version, Basic
// credentials with the first request, content headers only with a body (an empty file's body
// announces its length 0), never "Expect".
TEST(HttpRequestOnTheWire, RequestLinesHeadersAndBodies) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    // The file is 17 bytes, which gives the Content-Length: 17 expected for the put with body.
    WriteFile(tmp / "small.xml", "<x>0123456789</x>");
    WriteFile(tmp / "empty.bin", "");
    // 2 << 20 is 2097152 bytes, the Content-Length expected for the large put.
    WriteFile(tmp / "big.bin", std::string(2 << 20, 'b'));  // large enough for libcurl to want "Expect"
    const std::string user = "Kov\xC3\xA1" "cs \xC3\x96" "d\xC3\xB6n";
    const std::string password = "p@ss w\xC3\xB6rd:1";
    // Basic credentials are the Base64 of user:password; the ':' inside the password stays part of
    // the password.
    const std::string auth = "Authorization: Basic " + Base64Of(user + ":" + password) + "\r\n";

    struct Case {
        const char* name;
        std::string method;
        bool http10;
        std::string user;
        std::string bodyFile;
        std::vector<std::string> extra;
        std::string requestLine;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        std::string body;  // "*" when too large to compare here
    } cases[] = {
        {"head with credentials", "HEAD", false, user, "", {}, "HEAD /remote.php/dav/files/Kov%C3%A1cs%20x HTTP/1.1\r\n",
         {auth, "Host: localhost:"}, {"Content-Type", "Content-Length", "Expect"}, ""},
        {"propfind 1.0", "PROPFIND", true, user, "", {"Depth: 1"}, "PROPFIND /remote.php/dav/files/Kov%C3%A1cs%20x HTTP/1.0\r\n",
         {auth, "Depth: 1\r\n"}, {"Content-Type", "Content-Length"}, ""},
        {"put with body", "PUT", false, user, (tmp / "small.xml").string(), {},
         "PUT /remote.php/dav/files/Kov%C3%A1cs%20x HTTP/1.1\r\n",
         {auth, "Content-Type: text/xml\r\n", "Content-Length: 17\r\n"}, {"Expect", "Transfer-Encoding"},
         "<x>0123456789</x>"},
        {"large put", "PUT", false, user, (tmp / "big.bin").string(), {},
         "PUT /remote.php/dav/files/Kov%C3%A1cs%20x HTTP/1.1\r\n",
         {auth, "Content-Type: text/xml\r\n", "Content-Length: 2097152\r\n"}, {"Expect", "Transfer-Encoding"}, "*"},
        {"empty put", "PUT", false, user, (tmp / "empty.bin").string(), {},
         "PUT /remote.php/dav/files/Kov%C3%A1cs%20x HTTP/1.1\r\n", {auth, "Content-Length: 0\r\n"},
         {"Content-Type", "Expect", "Transfer-Encoding"}, ""},
        {"mkcol without user", "MKCOL", false, "", "", {}, "MKCOL /remote.php/dav/files/Kov%C3%A1cs%20x HTTP/1.1\r\n", {},
         {"Authorization", "Content-Type", "Content-Length"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so requests() holds only that case's request.
        auto opt = TlsTestServer::SignedFor(env);
        opt.respond = [](const std::string&) { return TlsTestServer::Reply(201); };
        TlsTestServer server(opt);
        THttpRequest r;
        r.Method = c.method;
        r.Host = server.host();
        // In every expected request line, the space in the path becomes %20 and the two non-ASCII
        // bytes become %C3%A1.
        r.Path = "/remote.php/dav/files/Kov\xC3\xA1" "cs x";
        r.Http10 = c.http10;
        r.UserName = c.user;
        r.Password = password;
        r.Headers = c.extra;
        r.ContentType = "text/xml";
        r.BodyFile = c.bodyFile;
        r.CaFile = env.caFile;
        const THttpResponse answer = HttpSend(r);
        EXPECT_TRUE(answer.Answered) << answer.Error;
        EXPECT_EQ(answer.Status, 201);
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), 1u);
        const std::string& req = seen[0];
        const size_t end = req.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        // head runs up to and including the CRLF of the last header line, so expected texts ending
        // in \r\n match whole lines.
        const std::string head = req.substr(0, end + 2);
        // rfind from position 0 returns 0 only when head starts with the request line.
        EXPECT_EQ(head.rfind(c.requestLine, 0), 0u) << head;
        for (const auto& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << p << "\n" << head;
        for (const auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << a << "\n" << head;
        // The body is whatever follows the blank line; the large put's body is not compared.
        if (c.body != "*") EXPECT_EQ(req.substr(end + 4), c.body);
    }
}

// A certificate that cannot be verified ends the request before anything of it is sent: no
// answer, nothing in the server's log, the password in no error text.
TEST(HttpTls, UnverifiableServersGetNoRequest) {
    REQUIRE_WEBDAV(env);
    struct Case {
        const char* name;
        std::string host;
        std::string caFile;
    } cases[] = {
        {"system store does not know the test CA", env.host, ""},
        {"a CA that did not sign the certificate", env.host, env.rogueCaFile},
        {"certificate for another name", "127.0.0.1:" + std::to_string(env.port), env.caFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker unique to each case goes into the path, so the server log can be searched for
        // this one request.
        const std::string marker = WebDavTestEnv::Unique("tls");
        THttpRequest r;
        r.Method = "HEAD";
        r.Host = c.host;
        r.Path = "/remote.php/dav/files/" + env.user1 + "/" + marker;
        r.UserName = env.user1;
        r.Password = env.password1;
        r.CaFile = c.caFile;
        const THttpResponse answer = HttpSend(r);
        EXPECT_FALSE(answer.Answered);
        EXPECT_EQ(answer.Status, 0);
        EXPECT_FALSE(answer.Error.empty());
        EXPECT_EQ(answer.Error.find(env.password1), std::string::npos);
        env.SettleLog();
        // An empty log for the marker shows that the request never reached the server.
        EXPECT_TRUE(env.LogLines(marker).empty());
    }
    // The same request with the right CA does reach the server.
    const std::string marker = WebDavTestEnv::Unique("tls-ok");
    THttpRequest r;
    r.Method = "HEAD";
    r.Host = env.host;
    r.Path = "/remote.php/dav/files/" + env.user1 + "/" + marker;
    r.UserName = env.user1;
    r.Password = env.password1;
    r.CaFile = env.caFile;
    // With the right CA, the same kind of request is answered and logged exactly once.
    EXPECT_TRUE(HttpSend(r).Answered);
    EXPECT_EQ(env.WaitLogLines(marker).size(), 1u);
}

// A peer that is not TLS at all sees only the client's handshake: neither the path, nor the
// credentials, in clear or in Base64.
TEST(HttpTls, NothingGoesOutInClearBeforeTheHandshake) {
    REQUIRE_WEBDAV(env);
    TlsTestServer::Options o;
    // The raw TCP peer records the bytes it receives without doing any TLS, so they are what the
    // client sent before any handshake could finish.
    o.mode = TlsTestServer::Mode::RawTcp;
    TlsTestServer raw(o);
    THttpRequest r;
    r.Method = "PUT";
    r.Host = raw.host();
    r.Path = "/remote.php/dav/files/alice/secret-folder/";
    r.UserName = "alice";
    r.Password = "p@ss w\xC3\xB6rd:1";
    r.CaFile = env.caFile;
    r.WaitTimeoutMs = 3000;
    const THttpResponse answer = HttpSend(r);
    EXPECT_FALSE(answer.Answered);
    const auto seen = raw.requests();
    ASSERT_EQ(seen.size(), 1u);
    const std::string& bytes = seen[0];
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ((unsigned char)bytes[0], 0x16);  // a TLS handshake record
    // The path, the header name, the password in clear and in Basic form, and the method must all
    // be absent from those bytes.
    for (const std::string& secret : {std::string("secret-folder"), std::string("Authorization"), r.Password,
                                      Base64Of("alice:" + r.Password), std::string("PUT ")})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

// A redirect is the answer: it is not followed, so the credentials go nowhere else.
TEST(HttpRedirect, IsReturnedAndNotFollowed) {
    REQUIRE_WEBDAV(env);
    const std::string marker = WebDavTestEnv::Unique("redir");
    // Counts the /landing log lines before the request, so the check afterwards shows that the
    // request added none.
    const size_t landingsBefore = env.LogLines("/landing").size();
    THttpRequest r;
    r.Method = "HEAD";
    r.Host = env.host;
    r.Path = "/remote.php/dav/files/moved/" + marker;
    r.UserName = env.user1;
    r.Password = env.password1;
    r.CaFile = env.caFile;
    const THttpResponse answer = HttpSend(r);
    EXPECT_TRUE(answer.Answered);
    // The 302 status itself comes back as the answer.
    EXPECT_EQ(answer.Status, 302);
    EXPECT_EQ(env.WaitLogLines(marker).size(), 1u);
    env.SettleLog();
    EXPECT_EQ(env.LogLines("/landing").size(), landingsBefore);
}

TEST(HttpTimeouts, AreWaitsNotALimitOnTheWholeTransfer) {
    REQUIRE_WEBDAV(env);
    {
        // A peer that never answers: given up after the wait.
        TlsTestServer silent(TlsTestServer::SignedFor(env, TlsTestServer::Mode::Silent));
        THttpRequest r;
        r.Method = "HEAD";
        r.Host = silent.host();
        r.Path = "/x";
        r.CaFile = env.caFile;
        // With a 1000 ms wait, a silent peer must be given up on well within the 8 seconds allowed
        // below.
        r.WaitTimeoutMs = 1000;
        const auto start = std::chrono::steady_clock::now();
        const THttpResponse answer = HttpSend(r);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(answer.Answered);
        EXPECT_LT(took, std::chrono::seconds(8));
    }
    {
        // An answer that takes longer than the wait in all, but keeps moving: received whole.
        auto opt = TlsTestServer::SignedFor(env, TlsTestServer::Mode::Trickle);
        opt.trickleMs = 250;
        opt.respond = [](const std::string&) { return TlsTestServer::Reply(207, "0123456789ab"); };
        TlsTestServer slow(opt);
        THttpRequest r;
        r.Method = "PROPFIND";
        r.Http10 = true;
        r.Host = slow.host();
        r.Path = "/x/";
        r.CaFile = env.caFile;
        r.WaitTimeoutMs = 2000;
        const auto start = std::chrono::steady_clock::now();
        const THttpResponse answer = HttpSend(r);
        EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_TRUE(answer.Answered) << answer.Error;
        EXPECT_EQ(answer.Status, 207);
        EXPECT_EQ(answer.Body, "0123456789ab");
        EXPECT_TRUE(answer.Error.empty()) << answer.Error;
    }
}

TEST(HttpBody, UnreadableFileRaisesBeforeAnythingIsSent) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    TlsTestServer server(TlsTestServer::SignedFor(env));
    // A missing file and a directory both count as unreadable body files.
    for (const std::string& file : {(tmp / "missing.zip").string(), tmp.str()}) {
        THttpRequest r;
        r.Method = "PUT";
        r.Host = server.host();
        r.Path = "/x";
        r.BodyFile = file;
        r.CaFile = env.caFile;
        // Each one must throw EHttpFileError instead of returning an answer.
        EXPECT_THROW(HttpSend(r), EHttpFileError) << file;
    }
    // No connection at all shows that the body file is checked before connecting.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpRequestChecks, BadHostOrRelativePathSendsNothing) {
    struct Case {
        const char* host;
        const char* path;
    } cases[] = {{"cloud.test@evil.invalid", "/x"}, {"localhost:1", "x/y"}, {"localhost:1", ""}};
    for (const auto& c : cases) {
        THttpRequest r;
        r.Host = c.host;
        r.Path = c.path;
        const THttpResponse answer = HttpSend(r);
        EXPECT_FALSE(answer.Answered) << c.host << c.path;
        EXPECT_FALSE(answer.Error.empty());
    }
}

// An answer's body is taken up to its cap, exactly; one byte more ends the request as too large,
// also with the default cap. A stop asked while the body pours in is taken at once.
TEST(HttpAnswerCap, BodiesAreTakenUpToTheirCapAndNoFurther) {
    REQUIRE_WEBDAV(env);
    std::string body;
    TlsTestServer::Options o = TlsTestServer::SignedFor(env);
    o.foldersExist = false;
    // body is captured by reference, so assigning it in each case changes what the same server
    // sends.
    o.respond = [&body](const std::string&) { return TlsTestServer::Reply(200, body); };
    TlsTestServer server(o);
    struct Case {
        const char* name;
        size_t cap, size;
        THttpFailure failure;
    } cases[] = {
        {"exactly the cap", 1000, 1000, THttpFailure::None},
        {"one byte more", 1000, 1001, THttpFailure::TooLarge},
        {"the default cap", 0, kHttpDefaultAnswerCap, THttpFailure::None},
        {"one byte over the default cap", 0, kHttpDefaultAnswerCap + 1, THttpFailure::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        body.assign(c.size, 'x');
        THttpRequest r;
        r.Method = "GET";
        r.Host = server.host();
        r.Path = "/a";
        r.CaFile = env.caFile;
        // A MaxAnswerBytes of 0 selects kHttpDefaultAnswerCap, so the default-cap cases send
        // exactly that many bytes and then one more.
        r.MaxAnswerBytes = c.cap;
        const THttpResponse answer = HttpSend(r);
        EXPECT_EQ(answer.Failure, c.failure) << answer.Error;
        // A successful answer keeps the whole body; a failed one must explain itself in Error.
        if (c.failure == THttpFailure::None) EXPECT_EQ(answer.Body.size(), c.size);
        else EXPECT_FALSE(answer.Error.empty());
    }
    // A stop asked once the first piece of the body has arrived ends the request there.
    body.assign(4 << 20, 'x');
    THttpRequest r;
    r.Host = server.host();
    r.Path = "/a";
    r.CaFile = env.caFile;
    // The 4 << 20 = 4194304-byte body fits under this 8 << 20 = 8388608 cap, so only the stop can
    // end the request early.
    r.MaxAnswerBytes = 8 << 20;
    int asked = 0;
    // Returns false on the first three calls and true from the fourth on, so the stop is asked for
    // after a few checks.
    r.Cancelled = [&asked] { return ++asked > 3; };
    const THttpResponse answer = HttpSend(r);
    EXPECT_EQ(answer.Failure, THttpFailure::Cancelled);
    // The body is cut short of the 4194304 bytes sent.
    EXPECT_LT(answer.Body.size(), size_t(4 << 20));
}

// What a peer sends before the body is bounded too: an endless header block, one endless header
// line, and a chunked body announcing giant chunks each end the request long before the peer has
// sent much (the count of pieces it could write says how far the client read).
TEST(HttpAnswerCap, HeadersAndChunksOfAnyLengthEndTheRequest) {
    REQUIRE_WEBDAV(env);
    struct Case {
        const char* name;
        std::string head;                  // what the answer starts with
        std::function<std::string()> piece;  // what follows, piece after piece
    } cases[] = {
        {"endless header block", "HTTP/1.1 200 OK\r\n", [] { return "X-Filler: " + std::string(8000, 'a') + "\r\n"; }},
        {"endless header line", "HTTP/1.1 200 OK\r\nX-Filler: ", [] { return std::string(8000, 'a'); }},
        {"giant chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFFF\r\n",
         [] { return std::string(8000, 'a'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because the server's more callback writes it while this test reads it afterwards.
        std::atomic<size_t> sent{0};
        TlsTestServer::Options o = TlsTestServer::SignedFor(env);
        o.foldersExist = false;
        o.respond = [&c](const std::string&) { return c.head; };
        // Records the index of the last piece asked for and supplies at most 100000 pieces of 8000
        // bytes.
        o.more = [&c, &sent](size_t index) {
            sent = index;
            return index < 100000 ? c.piece() : std::string();  // 800 MB at most
        };
        TlsTestServer server(o);
        THttpRequest r;
        r.Host = server.host();
        r.Path = "/a";
        r.CaFile = env.caFile;
        // A 64 KiB cap of 65536 bytes. The bound of 2000 pieces below is about 16 MB, so the
        // client must stop reading long before the peer's 800 MB.
        r.MaxAnswerBytes = 64 * 1024;
        const THttpResponse answer = HttpSend(r);
        EXPECT_NE(answer.Failure, THttpFailure::None);
        EXPECT_FALSE(answer.Error.empty());
        EXPECT_LT(sent.load(), size_t(2000)) << "pieces the client took: " << sent.load();
    }
}
