// A small HTTPS (or raw TCP) peer on 127.0.0.1 for the HTTP tests: it records each request as
// it arrived and answers what the test tells it to. It serves the cases a real server cannot be
// made to show on demand: an exact request as seen on the wire, a chosen status, an answer that
// trickles in slowly, a peer that never answers, one that answers before it has read the body or
// stops in the middle, one that resets the connection, and what a client sends before TLS is up.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class TlsTestServer {
public:
    enum class Mode {
        Answer,   // TLS; read one request, answer it
        Trickle,  // TLS; answer one byte of the body every TrickleMs
        Silent,   // TLS handshake done, then never answer
        RawTcp,   // no TLS: record the bytes that arrive, answer nothing
        Stall,    // TLS; send the answer's head (through its blank line), then nothing more and
                  // read nothing more
        Reset,    // TLS; read what arrives for a moment, then reset the connection unanswered
    };
    struct Options {
        Mode mode = Mode::Answer;
        std::string certFile, keyFile;  // needed for every mode but RawTcp
        // Builds the whole answer (status line, headers, body) from the request.
        std::function<std::string(const std::string& request)> respond;
        int trickleMs = 300;
        // Answer as soon as the request's head has arrived, leaving its body unread; in Answer
        // mode the connection is closed half a second after the answer.
        bool answerAfterHead = false;
        // Silent mode: a HEAD request is still answered, "404 Not Found" (nothing is there yet).
        bool headNotFound = false;
    };

    explicit TlsTestServer(Options options) : opt_(std::move(options)) {
        if (opt_.mode != Mode::RawTcp) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, opt_.certFile.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, opt_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
                throw std::runtime_error("test server: cannot load certificate " + opt_.certFile);
        }
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (bind(fd_, (sockaddr*)&a, sizeof a) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("test server: cannot listen");
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr*)&a, &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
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

private:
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

    // Reads until the end of the request's body (by its Content-Length), or of its head when
    // `headOnly`, or until the peer stops.
    template <class ReadFn, class PendingFn>
    std::string ReadRequest(ReadFn read, PendingFn pending, int fd, bool headOnly = false) {
        std::string data;
        char buf[65536];
        size_t need = std::string::npos;
        const size_t keep = 1 << 20;  // large bodies are counted, not kept
        size_t total = 0;
        while (!stop_) {
            if (need != std::string::npos && total >= need) break;
            if (!pending() && !WaitReadable(fd, 100)) continue;
            const int n = read(buf, sizeof buf);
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
                    need = end + 4 + (headOnly ? 0 : length);
                }
            }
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
            const bool headOnly = opt_.answerAfterHead || opt_.mode == Mode::Stall;
            std::string request =
                ReadRequest([ssl](char* b, int n) { return SSL_read(ssl, b, n); },
                            [ssl] { return SSL_pending(ssl) > 0; }, c, headOnly);
            Record(request);
            if (opt_.mode == Mode::Stall) {
                const std::string answer = opt_.respond ? opt_.respond(request) : Reply(200);
                SSL_write(ssl, answer.data(), (int)(answer.find("\r\n\r\n") + 4));
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (opt_.mode == Mode::Silent) {
                if (opt_.headNotFound && request.rfind("HEAD ", 0) == 0) {
                    const std::string answer = Reply(404);
                    SSL_write(ssl, answer.data(), (int)answer.size());
                    SSL_shutdown(ssl);
                } else {
                    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            } else {
                const std::string answer = opt_.respond ? opt_.respond(request) : Reply(200);
                if (opt_.mode == Mode::Trickle) {
                    const size_t head = answer.find("\r\n\r\n") + 4;
                    SSL_write(ssl, answer.data(), (int)head);
                    for (size_t i = head; i < answer.size() && !stop_; ++i) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(opt_.trickleMs));
                        SSL_write(ssl, answer.data() + i, 1);
                    }
                } else {
                    SSL_write(ssl, answer.data(), (int)answer.size());
                }
                SSL_shutdown(ssl);
                if (opt_.answerAfterHead) {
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
