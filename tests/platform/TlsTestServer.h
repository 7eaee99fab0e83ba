// A small HTTPS (or raw TCP) peer on 127.0.0.1 for the HTTP tests: it records each request as
// it arrived and answers what the test tells it to. It serves the cases a real server cannot be
// made to show on demand: an exact request as seen on the wire, a chosen status, an answer that
// trickles in slowly, a peer that never answers, one that answers before it has read the body or
// stops in the middle, one that resets the connection, one that closes it unanswered, one that
// reads only part of a body or reads it slowly, and what a client sends before TLS is up.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

class TlsTestServer {
public:
    enum class Mode {
        Answer,   // TLS; read one request, answer it
        Trickle,  // TLS; answer one byte of the body every TrickleMs
        Silent,   // TLS handshake done, then never answer
        RawTcp,   // no TLS: record the bytes that arrive; answer nothing, or with `respond` what a
                  // plain-HTTP server would (written once the first bytes are in)
        Stall,    // TLS; send the answer's head (through its blank line), then nothing more and
                  // read nothing more
        Reset,    // TLS; read what arrives for a moment, then reset the connection unanswered
        Close,    // TLS; read the request, then close the connection unanswered
    };
    struct Options {
        Mode mode = Mode::Answer;
        std::string certFile, keyFile;  // needed for every mode but RawTcp
        // Builds the whole answer (status line, headers, body) from the request; an empty one
        // resets the connection unanswered.
        std::function<std::string(const std::string& request)> respond;
        int trickleMs = 300;
        // Answer as soon as the request's head has arrived, leaving its body unread; in Answer
        // mode the connection is closed half a second after the answer.
        bool answerAfterHead = false;
        // The mode of one request, chosen from its head (the request line and headers); empty:
        // `mode` for all. Reset and RawTcp are chosen for the whole server only.
        std::function<Mode(const std::string& head)> modeOf;
        // Of a body, keep at most this many bytes (what `respond` and requests() see); the rest
        // is read and dropped before the answer, as if it had vanished into the connection's
        // buffers, so that the client has sent it all.
        size_t readBodyAtMost = std::string::npos;
        // Read a body slowly: at most readChunk bytes at a time, with this pause after each.
        int readPauseMs = 0;
        size_t readChunk = 65536;
        // The receive buffer of the server's connections (0: the system's), for a small window.
        int receiveBuffer = 0;
        // Stands for a server on which every folder exists: a look-up of a folder (PROPFIND,
        // "Depth: 0", a path ending in "/") is answered as a collection at once and is neither
        // recorded nor counted. False: it is handled like any request.
        bool foldersExist = true;
        // In Silent mode, ends the wait (the connection then closes unanswered) once it holds, so
        // that the server takes further requests; empty: the wait lasts as long as the server.
        std::function<bool()> silenceEnds;
        // After the answer, the body goes on with these pieces while the client reads, until one
        // comes back empty (an answer of any length without holding it in memory).
        std::function<std::string(size_t index)> more;
    };
    // Options of a server in `mode` that speaks TLS with the certificate and key of `env` (anything
    // with serverCert and serverKey, such as the WebDAV test environment, whose CA signed them).
    template <class Env>
    static Options SignedFor(const Env& env, Mode mode = Mode::Answer) {
        Options o;
        o.mode = mode;
        o.certFile = env.serverCert;
        o.keyFile = env.serverKey;
        return o;
    }

    explicit TlsTestServer(Options options) : opt_(std::move(options)) {
        // A client that goes away while an answer is written must not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        if (opt_.mode != Mode::RawTcp) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, opt_.certFile.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, opt_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("test server: cannot load certificate " + opt_.certFile);
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (opt_.receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opt_.receiveBuffer, sizeof opt_.receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd_, (sockaddr*)&a, sizeof a) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("test server: cannot listen");
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            // A client that went away while an answer is written must not end the test process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            Serve();
        });
    }

    ~TlsTestServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    std::string host() const { return "localhost:" + std::to_string(port_); }

    // Every request (or, for RawTcp, every connection's bytes) seen so far.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

    static std::string Reply(int status, const std::string& body = {},
                             const std::string& extraHeaders = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    }

    // In an answer, stands for the path of the request it answers.
    static constexpr const char* kAskedPath = "{{asked-path}}";

    // A WebDAV server's answer to a PROPFIND of Depth 0 about the path asked: a file of `size`
    // bytes, or a folder. `href` names another path instead.
    static std::string Multistatus(long long size, bool folder = false, const std::string& href = kAskedPath) {
        const std::string props = folder ? "<d:resourcetype><d:collection/></d:resourcetype>"
                                         : "<d:resourcetype/><d:getcontentlength>" + std::to_string(size) +
                                               "</d:getcontentlength>";
        return Reply(207,
                     "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>" + href + "</d:href>"
                     "<d:propstat><d:prop>" + props + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                     "</d:response></d:multistatus>",
                     "Content-Type: application/xml\r\n");
    }

    // The Content-Length a request announced (0 when none).
    static long long ContentLength(const std::string& request) {
        std::string lower = request.substr(0, request.find("\r\n\r\n"));
        for (auto& ch : lower) ch = (char)tolower((unsigned char)ch);
        const size_t at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoll(lower.substr(at + 17));
    }

    // The path of a request (its request line's target).
    static std::string PathOf(const std::string& request) {
        const size_t from = request.find(' ');
        if (from == std::string::npos) return {};
        const size_t to = request.find(' ', from + 1);
        return request.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
    }

private:
    static bool IsFolderLookUp(const std::string& head) {
        std::string lower = head;
        for (auto& ch : lower) ch = (char)tolower((unsigned char)ch);
        const std::string path = PathOf(head);
        return head.rfind("PROPFIND ", 0) == 0 && lower.find("\r\ndepth: 0\r\n") != std::string::npos &&
               !path.empty() && path.back() == '/';
    }

    // Puts the request's path where an answer holds kAskedPath, its length mended.
    static std::string WithAskedPath(std::string answer, const std::string& request) {
        const size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos || answer.find(kAskedPath) == std::string::npos) return answer;
        std::string head = answer.substr(0, headEnd + 4), body = answer.substr(headEnd + 4);
        const std::string token = kAskedPath, path = PathOf(request);
        for (size_t at; (at = body.find(token)) != std::string::npos;) body.replace(at, token.size(), path);
        const size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos) {
            const size_t end = head.find("\r\n", cl);
            head.replace(cl, end - cl, "Content-Length: " + std::to_string(body.size()));
        }
        return head + body;
    }

    bool WaitReadable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    void Serve() {
        while (!stop_) {
            if (!WaitReadable(fd_, 50)) continue;
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++connections_;
            Handle(c);
            close(c);
        }
    }

    // Reads the request's head, then as many bytes of its body (by its Content-Length) as
    // `bodyWanted(head)` allows, or until the peer stops. Gives the bytes read and, in `head`, the
    // head alone.
    template <class ReadFn, class PendingFn>
    std::string ReadRequest(ReadFn read, PendingFn pending, int fd, std::string& head,
                            const std::function<size_t(const std::string& head, size_t length)>& bodyWanted) {
        std::string data;
        char buf[65536];
        size_t need = std::string::npos;
        const size_t keep = 1 << 20;  // large bodies are counted, not kept
        size_t total = 0;
        while (!stop_) {
            if (need != std::string::npos && total >= need) break;
            if (!pending() && !WaitReadable(fd, 100)) continue;
            size_t want = sizeof buf;
            if (need != std::string::npos) want = std::min(want, std::min(need - total, opt_.readChunk));
            const int n = read(buf, (int)want);
            if (n <= 0) break;
            total += n;
            if (data.size() < keep) data.append(buf, n);
            if (need == std::string::npos) {
                const size_t end = data.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t length = 0;
                    std::string lower = data.substr(0, end);
                    for (auto& ch : lower) ch = (char)tolower((unsigned char)ch);
                    const size_t at = lower.find("\r\ncontent-length:");
                    if (at != std::string::npos) length = std::stoull(lower.substr(at + 17));
                    head = data.substr(0, end + 4);
                    need = end + 4 + std::min(length, bodyWanted(head, length));
                }
            }
            if (need != std::string::npos && opt_.readPauseMs > 0 && total < need)
                std::this_thread::sleep_for(std::chrono::milliseconds(opt_.readPauseMs));
        }
        return data;
    }

    void Record(const std::string& r) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r);
    }

    void Handle(int c) {
        if (opt_.mode == Mode::RawTcp) {
            std::string data;
            char buf[4096];
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                if (!WaitReadable(c, 50)) continue;
                const ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                if (data.empty() && opt_.respond) {
                    const std::string answer = opt_.respond(std::string(buf, n));
                    (void)!::write(c, answer.data(), answer.size());
                }
                data.append(buf, n);
            }
            Record(data);
            return;
        }
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // The handshake waits for the client; a client that refuses our certificate ends it.
        int rc;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((rc = SSL_accept(ssl)) != 1) {
            const int e = SSL_get_error(ssl, rc);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || stop_ ||
                std::chrono::steady_clock::now() > until)
                break;
            WaitReadable(c, 50);
        }
        if (rc == 1 && opt_.mode == Mode::Reset) {
            // Whatever arrives within a moment, then a reset instead of an answer.
            std::string data;
            char buf[65536];
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                if (SSL_pending(ssl) == 0 && !WaitReadable(c, 20)) continue;
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                if (data.size() < (1u << 20)) data.append(buf, n);
            }
            Record(data);
            linger reset{1, 0};
            setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        } else if (rc == 1) {
            Mode mode = opt_.mode;
            bool bodyUnread = false;
            std::string head;
            std::string request = ReadRequest(
                [ssl](char* b, int n) { return SSL_read(ssl, b, n); }, [ssl] { return SSL_pending(ssl) > 0; }, c,
                head, [&](const std::string& h, size_t length) {
                    if (opt_.modeOf) mode = opt_.modeOf(h);
                    const size_t wanted = mode == Mode::Stall || opt_.answerAfterHead ? 0 : length;
                    bodyUnread = wanted < length;
                    return wanted;
                });
            if (opt_.readBodyAtMost != std::string::npos && request.size() > head.size() + opt_.readBodyAtMost)
                request.resize(head.size() + opt_.readBodyAtMost);
            if (opt_.foldersExist && IsFolderLookUp(head)) {
                const std::string answer = WithAskedPath(Multistatus(0, true), request);
                SSL_write(ssl, answer.data(), (int)answer.size());
                SSL_shutdown(ssl);
                --connections_;
                ERR_clear_error();
                SSL_free(ssl);
                return;
            }
            Record(request);
            if (mode == Mode::Stall) {
                const std::string answer = WithAskedPath(opt_.respond ? opt_.respond(request) : Reply(200), request);
                SSL_write(ssl, answer.data(), (int)(answer.find("\r\n\r\n") + 4));
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (mode == Mode::Silent) {
                while (!stop_ && !(opt_.silenceEnds && opt_.silenceEnds()))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (mode == Mode::Close) {
                SSL_shutdown(ssl);
            } else {
                const std::string answer = WithAskedPath(opt_.respond ? opt_.respond(request) : Reply(200), request);
                if (mode == Mode::Trickle) {
                    const size_t headEnd = answer.find("\r\n\r\n") + 4;
                    SSL_write(ssl, answer.data(), (int)headEnd);
                    for (size_t i = headEnd; i < answer.size() && !stop_; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(opt_.trickleMs));
                        SSL_write(ssl, answer.data() + i, 1);
                    }
                } else if (answer.empty()) {
                    // No answer at all: the connection is reset.
                    linger reset{1, 0};
                    setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ERR_clear_error();
                    SSL_free(ssl);
                    return;
                } else {
                    bool open = SSL_write(ssl, answer.data(), (int)answer.size()) > 0;
                    for (size_t i = 0; open && opt_.more && !stop_; ++i) {
                        const std::string piece = opt_.more(i);
                        if (piece.empty()) break;
                        open = SSL_write(ssl, piece.data(), (int)piece.size()) > 0;
                    }
                }
                SSL_shutdown(ssl);
                if (bodyUnread) {
                    // The unread body makes the close a reset, which would throw the answer away
                    // on the client's side: it gets a moment to read it first.
                    ::shutdown(c, SHUT_WR);
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
                    while (!stop_ && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        ERR_clear_error();
        SSL_free(ssl);
    }

    Options opt_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};
