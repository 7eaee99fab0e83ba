// What the WebDAV test services tell the tests through the environment, and a few helpers around
// it: the Apache service (scripts/services/webdav.sh, WEBDAV_*), rclone's server
// (scripts/services/rclone.sh, RCLONEDAV_*; its slowed twin through `Slowed()`) and nginx's
// (scripts/services/nginx.sh, NGINXDAV_*). Without the service the tests are skipped on a
// developer's machine and fail under CI=true.
#pragma once

#include "HttpClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

struct WebDavTestEnv {
    std::string host;  // "localhost:port"
    int port = 0;
    std::string caFile, rogueCaFile, serverCert, serverKey;
    std::string filesRoot;  // the users' folders on the server's disk
    std::string accessLog;
    std::string user1, password1;  // plain name
    std::string user2, password2;  // a name with a blank and Hungarian letters

    std::string prefix = "WEBDAV_";  // which service's variables these are

    // The Apache service ("WEBDAV"), rclone's server ("RCLONEDAV") or nginx's ("NGINXDAV"); the
    // variables' "_" after the name may be given or not.
    static std::optional<WebDavTestEnv> Load(std::string prefix = "WEBDAV_") {
        if (!prefix.empty() && prefix.back() != '_') prefix += '_';
        auto get = [&](const char* name) {
            const char* v = std::getenv((prefix + name).c_str());
            return std::string(v ? v : "");
        };
        WebDavTestEnv e;
        e.prefix = prefix;
        e.host = get("HOST");
        if (e.host.empty()) return std::nullopt;
        e.port = std::atoi(get("PORT").c_str());
        e.caFile = get("CA_FILE");
        e.rogueCaFile = get("ROGUE_CA_FILE");
        e.serverCert = get("SERVER_CERT");
        e.serverKey = get("SERVER_KEY");
        e.filesRoot = get("FILES_ROOT");
        e.accessLog = get("ACCESS_LOG");
        e.user1 = get("USER1");
        e.password1 = get("PASSWORD1");
        e.user2 = get("USER2");
        e.password2 = get("PASSWORD2");
        return e;
    }

    bool IsRclone() const { return prefix == "RCLONEDAV_"; }
    bool IsNginx() const { return prefix == "NGINXDAV_"; }

    // rclone's second server on the same files root, slowed with --bwlimit (bytes a second in
    // `bytesPerSecond`); nullopt for the Apache service.
    std::optional<WebDavTestEnv> Slowed(long long* bytesPerSecond = nullptr) const {
        const char* host = std::getenv((prefix + "SLOW_HOST").c_str());
        if (!host || !*host) return std::nullopt;
        WebDavTestEnv e = *this;
        e.host = host;
        const char* port = std::getenv((prefix + "SLOW_PORT").c_str());
        e.port = port ? std::atoi(port) : 0;
        const char* log = std::getenv((prefix + "SLOW_ACCESS_LOG").c_str());
        e.accessLog = log ? log : "";
        if (bytesPerSecond) {
            const char* rate = std::getenv((prefix + "SLOW_BWLIMIT").c_str());
            std::string r = rate ? rate : "1M";
            long long n = std::atoll(r.c_str());
            const char unit = r.empty() ? '\0' : r.back();
            if (unit == 'k' || unit == 'K') n *= 1024;
            if (unit == 'M') n *= 1024 * 1024;
            *bytesPerSecond = n;
        }
        return e;
    }

    static bool UnderCi() {
        const char* ci = std::getenv("CI");
        return ci && std::string(ci) == "true";
    }

    // Lines of the server's access log that contain `needle`.
    std::vector<std::string> LogLines(const std::string& needle) const {
        std::vector<std::string> out;
        std::ifstream in(accessLog);
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    // The server writes a request's log line after it has answered: waits until `needle` is
    // on at least `atLeast` lines (or a few seconds have passed) and returns those lines.
    std::vector<std::string> WaitLogLines(const std::string& needle, size_t atLeast = 1) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<std::string> lines = LogLines(needle);
        while (lines.size() < atLeast && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            lines = LogLines(needle);
        }
        return lines;
    }

    // Makes sure that the log lines of every request answered so far are written: one more
    // request, waited for in the log.
    void SettleLog() const {
        const std::string marker = Unique("settle");
        THttpRequest r;
        r.Method = "HEAD";
        r.Host = host;
        r.Path = "/remote.php/dav/files/" + marker;
        r.CaFile = caFile;
        HttpSend(r);
        WaitLogLines(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // A name no other test (or test process) uses, for folders and files on the shared server.
    static std::string Unique(const std::string& stem) {
        static std::atomic<int> n{0};
        return stem + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
    }
};

// Declares `env` (a WebDavTestEnv) or leaves the test: skipped on a developer's machine without
// the service, failed under CI.
#define REQUIRE_WEBDAV(env)                                                                  \
    auto env##_loaded = WebDavTestEnv::Load();                                               \
    if (!env##_loaded) {                                                                     \
        if (WebDavTestEnv::UnderCi()) FAIL() << "WEBDAV_HOST is not set: the WebDAV service is not running"; \
        GTEST_SKIP() << "WebDAV test service not running (scripts/services/webdav.sh)";      \
    }                                                                                        \
    const WebDavTestEnv& env = *env##_loaded

// The same for rclone's server (scripts/services/rclone.sh).
#define REQUIRE_RCLONE_WEBDAV(env)                                                           \
    auto env##_loaded = WebDavTestEnv::Load("RCLONEDAV_");                                   \
    if (!env##_loaded) {                                                                     \
        if (WebDavTestEnv::UnderCi()) FAIL() << "RCLONEDAV_HOST is not set: rclone's WebDAV service is not running"; \
        GTEST_SKIP() << "rclone WebDAV test service not running (scripts/services/rclone.sh)"; \
    }                                                                                        \
    const WebDavTestEnv& env = *env##_loaded

// The same for nginx's server (scripts/services/nginx.sh).
#define REQUIRE_NGINX_WEBDAV(env)                                                            \
    auto env##_loaded = WebDavTestEnv::Load("NGINXDAV_");                                    \
    if (!env##_loaded) {                                                                     \
        if (WebDavTestEnv::UnderCi()) FAIL() << "NGINXDAV_HOST is not set: nginx's WebDAV service is not running"; \
        GTEST_SKIP() << "nginx WebDAV test service not running (scripts/services/nginx.sh)"; \
    }                                                                                        \
    const WebDavTestEnv& env = *env##_loaded

// The WebDAV servers of the tests that are running: Apache, rclone and nginx; under CI a missing
// one fails the test.
inline std::vector<WebDavTestEnv> AllWebDavServers() {
    std::vector<WebDavTestEnv> out;
    for (const char* prefix : {"WEBDAV", "RCLONEDAV", "NGINXDAV"}) {
        if (auto e = WebDavTestEnv::Load(prefix))
            out.push_back(*e);
        else if (WebDavTestEnv::UnderCi())
            ADD_FAILURE() << prefix << "_HOST is not set: that WebDAV service is not running";
    }
    return out;
}

// Makes a folder (one encoded segment) in the first test user's files root, named with its
// trailing "/" as nginx wants a collection; returns the status.
inline int MakeRemoteFolder(const WebDavTestEnv& e, const std::string& folder) {
    THttpRequest r;
    r.Method = "MKCOL";
    r.Host = e.host;
    r.Path = "/remote.php/dav/files/" + e.user1 + "/" + EncodePathSegment(folder) + "/";
    r.UserName = e.user1;
    r.Password = e.password1;
    r.CaFile = e.caFile;
    return HttpSend(r).Status;
}
