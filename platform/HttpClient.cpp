#include "HttpClient.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kHex[] = "0123456789ABCDEF";

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void AppendEscape(std::string& out, unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

std::string Base64(const std::string& in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Overwrites a string that held a secret before it is released.
void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct TSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TFileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Where an answer's body goes: kept up to its cap; the caller's stop test is asked with every
// piece, so that a stop is taken at once while data pours in.
struct TBodySink {
    std::string* body;
    std::size_t cap;
    const THttpRequest* request;
    bool tooLarge = false;
    bool cancelled = false;
    std::size_t taken = 0;  // the bytes of the body so far, kept or handed on
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    TBodySink& sink = *static_cast<TBodySink*>(user);
    const size_t n = size * count;
    if (sink.request->Cancelled && sink.request->Cancelled()) {
        sink.cancelled = true;
        return 0;  // any other count ends the transfer
    }
    if (n > sink.cap - sink.taken) {
        sink.tooLarge = true;
        return 0;
    }
    sink.taken += n;
    if (sink.request->AnswerPiece) sink.request->AnswerPiece(data, n);
    else sink.body->append(data, n);
    return n;
}

// Where a body is read from, and who is told of each piece.
struct TBodySource {
    std::FILE* file;
    const THttpRequest* request;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
    const TBodySource& source = *static_cast<TBodySource*>(user);
    const size_t n = std::fread(buffer, 1, size * count, source.file);
    if (n == 0 && std::ferror(source.file)) return CURL_READFUNC_ABORT;
    if (n > 0 && source.request->BodyRead) source.request->BodyRead(buffer, n);
    return n;
}

// What the progress callback works with: the request, and when a byte last moved (so that a
// request ended by its whole time can be told from one kept waiting).
struct TProgressState {
    const THttpRequest* request;
    curl_off_t down = 0, up = 0;
    std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
};

// The progress callback: notes whether bytes moved, tells the caller how far the body went, then
// asks whether to stop; a non-zero answer ends the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t uploadTotal, curl_off_t uploaded) {
    TProgressState& state = *static_cast<TProgressState*>(user);
    if (downloaded != state.down || uploaded != state.up) {
        state.down = downloaded;
        state.up = uploaded;
        state.moved = std::chrono::steady_clock::now();
    }
    const THttpRequest& request = *state.request;
    if (request.Progress) request.Progress(uploaded, uploadTotal);
    return request.Cancelled && request.Cancelled() ? 1 : 0;
}

}  // namespace

struct THttpInterruptAccess {
    // The connection's socket, made here so that an interrupt can reach it.
    static curl_socket_t Open(void* user, curlsocktype, curl_sockaddr* address) {
        auto* in = static_cast<THttpInterrupt*>(user);
        std::lock_guard<std::mutex> lock(in->mutex_);
        if (in->interrupted_) return CURL_SOCKET_BAD;
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd >= 0) in->socket_ = fd;
        return fd >= 0 ? fd : CURL_SOCKET_BAD;
    }
    // Forgotten before it is closed, so that an interrupt never reaches a number reused since.
    static int Close(void* user, curl_socket_t fd) {
        auto* in = static_cast<THttpInterrupt*>(user);
        {
            std::lock_guard<std::mutex> lock(in->mutex_);
            if (in->socket_ == fd) in->socket_ = -1;
        }
        return ::close(fd);
    }
};

void THttpInterrupt::Interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void THttpInterrupt::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
}

bool THttpInterrupt::Interrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return interrupted_;
}

namespace {

THttpFailure FailureOf(CURLcode rc) {
    switch (rc) {
        case CURLE_OK: return THttpFailure::None;
        case CURLE_ABORTED_BY_CALLBACK: return THttpFailure::Cancelled;
        case CURLE_OPERATION_TIMEDOUT: return THttpFailure::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT: return THttpFailure::Connect;
        case CURLE_SSL_CONNECT_ERROR: return THttpFailure::Handshake;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return THttpFailure::Certificate;
        default: return THttpFailure::Broken;
    }
}

// Appends a header line; false when libcurl could not take it.
bool AddHeader(std::unique_ptr<curl_slist, TSlistDeleter>& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return false;
    list.release();
    list.reset(next);
    return true;
}

}  // namespace

std::string EncodeWirePath(const std::string& path) {
    static const char kAlwaysEncoded[] = "\"<>\\^`{|}#?";
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        const unsigned char c = (unsigned char)path[i];
        if (c == '%') {
            if (i + 2 < path.size() && IsHexDigit(path[i + 1]) && IsHexDigit(path[i + 2]))
                out += '%';
            else
                out += "%25";
        } else if (c <= 0x20 || c >= 0x7F || std::strchr(kAlwaysEncoded, c)) {
            AppendEscape(out, c);
        } else {
            out += (char)c;
        }
    }
    return out;
}

std::string EncodePathSegment(const std::string& segment) {
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            (c != 0 && std::strchr("-._~():@", c)))
            out += (char)c;
        else
            AppendEscape(out, c);
    }
    return out;
}

bool IsValidHttpHost(const std::string& host) {
    if (host.empty()) return false;
    size_t end;  // end of the name part
    if (host[0] == '[') {
        end = host.find(']');
        if (end == std::string::npos || end == 1) return false;
        for (size_t i = 1; i < end; ++i)
            if (!IsHexDigit(host[i]) && host[i] != ':' && host[i] != '.') return false;
        ++end;
    } else {
        end = host.find(':');
        if (end == std::string::npos) end = host.size();
        if (end == 0) return false;
        for (size_t i = 0; i < end; ++i) {
            const char c = host[i];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.';
            if (!ok) return false;
        }
        if (host[0] == '.' || host[0] == '-') return false;
    }
    if (end == host.size()) return true;
    if (host[end] != ':' || end + 1 == host.size() || host.size() - end - 1 > 5) return false;
    long port = 0;
    for (size_t i = end + 1; i < host.size(); ++i) {
        if (host[i] < '0' || host[i] > '9') return false;
        port = port * 10 + (host[i] - '0');
    }
    return port >= 1 && port <= 65535;
}

THttpResponse HttpSend(const THttpRequest& request) {
    THttpResponse response;

    // The body file is opened first: a file that cannot be read stops the request before
    // anything goes out.
    std::unique_ptr<std::FILE, TFileDeleter> body;
    curl_off_t bodySize = 0;
    if (request.BodyFd >= 0) {
        // A descriptor of its own, read from the start; the caller's stays open.
        const int fd = ::dup(request.BodyFd);
        int err = fd < 0 ? errno : 0;
        struct stat st {};
        if (!err && ::fstat(fd, &st) != 0) err = errno;
        if (!err && !S_ISREG(st.st_mode)) err = EINVAL;
        if (!err && ::lseek(fd, 0, SEEK_SET) != 0) err = errno;
        if (!err && !(body.reset(::fdopen(fd, "rb")), body)) err = errno;
        if (err) {
            if (fd >= 0 && !body) ::close(fd);
            throw EHttpFileError("Cannot read the body's file. " + std::string(std::strerror(err)), err);
        }
        bodySize = st.st_size;
    } else if (!request.BodyFile.empty()) {
        body.reset(std::fopen(request.BodyFile.c_str(), "rb"));
        struct stat st {};
        if (!body || fstat(fileno(body.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
            const int err = body ? (S_ISDIR(st.st_mode) ? EISDIR : errno) : errno;
            throw EHttpFileError("Cannot open file \"" + request.BodyFile + "\". " + std::strerror(err), err);
        }
        bodySize = st.st_size;
    }

    if (!IsValidHttpHost(request.Host)) {
        response.Error = "invalid host name";
        return response;
    }
    if (request.Path.empty() || request.Path[0] != '/') {
        response.Error = "the request path must begin with \"/\"";
        return response;
    }
    const std::string url = "https://" + request.Host + EncodeWirePath(request.Path);

    GlobalInit();
    std::unique_ptr<CURL, TCurlDeleter> curl(curl_easy_init());
    if (!curl) {
        response.Error = "the HTTP client could not be created";
        return response;
    }
    CURL* c = curl.get();
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.CaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.CaFile.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, request.Http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    // Offering only "http/1.0" in ALPN makes some servers break the handshake.
    if (request.Http10) curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
    // Every request is one connection of its own.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);

    // Time-outs per wait: connecting (TLS handshake included), then no byte moving in either
    // direction for the same time.
    const long waitMs = request.WaitTimeoutMs > 0 ? request.WaitTimeoutMs : 90000;
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, waitMs);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, (waitMs + 999) / 1000);
    if (request.TotalTimeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.TotalTimeoutMs);

    std::unique_ptr<curl_slist, TSlistDeleter> headers;
    bool headersOk = AddHeader(headers, "Expect:");
    if (!request.UserName.empty()) {
        std::string credentials = request.UserName + ":" + request.Password;
        std::string line = "Authorization: Basic " + Base64(credentials);
        Wipe(credentials);
        headersOk = headersOk && AddHeader(headers, line);
        Wipe(line);
    }
    for (const std::string& h : request.Headers) headersOk = headersOk && AddHeader(headers, h);
    if (body && bodySize > 0 && !request.ContentType.empty())
        headersOk = headersOk && AddHeader(headers, "Content-Type: " + request.ContentType);
    if (!headersOk) {
        response.Error = "out of memory";
        return response;
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    TBodySource source{body.get(), &request};
    if (request.Method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (body) {
        // An empty body is still a body, announced with its length 0: some servers refuse a PUT
        // that says nothing of its length.
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, bodySize);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &source);
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    } else if (request.Method != "GET") {
        // No body: nothing to upload, no Content-Type.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }
    TBodySink sink{&response.Body, request.MaxAnswerBytes ? request.MaxAnswerBytes : kHttpDefaultAnswerCap,
                   &request};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    TProgressState progress{&request};
    if (request.Cancelled || request.Progress || request.TotalTimeoutMs > 0) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    if (request.Interrupt) {
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &THttpInterruptAccess::Open);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, request.Interrupt);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &THttpInterruptAccess::Close);
        curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, request.Interrupt);
    }

    // A connection shut down under the TLS layer (an interrupt, or a server that went away) makes
    // its writes fail with SIGPIPE, which would end the program: the signal is held back on this
    // thread while the request runs and one that came is taken before it is let through again.
    sigset_t pipe, previousMask;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    const bool pipeWasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previousMask);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && request.Interrupt && request.Interrupt->Interrupted()) rc = CURLE_ABORTED_BY_CALLBACK;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.Status = (int)status;
    response.Answered = status != 0;
    response.Failure = FailureOf(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && request.TotalTimeoutMs > 0) {
        // The whole time, not a wait, ran out when the exchange lasted that long while bytes still
        // moved within the wait; a peer that moved nothing for the wait did not answer in time.
        curl_off_t tookUs = 0;
        curl_easy_getinfo(c, CURLINFO_TOTAL_TIME_T, &tookUs);
        const auto still = std::chrono::steady_clock::now() - progress.moved;
        if (tookUs / 1000 + 50 >= request.TotalTimeoutMs && still < std::chrono::milliseconds(waitMs - waitMs / 4))
            response.Failure = THttpFailure::TimeUp;
    }
    if (sink.cancelled) {
        response.Failure = THttpFailure::Cancelled;
        response.Error = "cancelled";
    } else if (sink.tooLarge) {
        response.Failure = THttpFailure::TooLarge;
        response.Error = "the answer is longer than " + std::to_string(sink.cap) + " bytes";
    } else if (rc != CURLE_OK) {
        response.Error = rc == CURLE_ABORTED_BY_CALLBACK ? std::string("cancelled")
                         : errorText[0]                  ? std::string(errorText)
                                                         : std::string(curl_easy_strerror(rc));
    } else if (body) {
        // A server may answer before it has read the body and close: libcurl can count that as
        // done. Only a body that went out whole makes a complete request.
        curl_off_t sent = -1;
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
        if (sent != bodySize) {
            response.Failure = THttpFailure::Incomplete;
            response.Error = "the body was not sent whole: " + std::to_string((long long)sent) + " of " +
                             std::to_string((long long)bodySize) + " bytes";
        }
    }
    // The connection is closed while SIGPIPE is still held back; a SIGPIPE it raised is taken.
    curl.reset();
    if (!pipeWasPending) {
        const timespec now{};
        while (sigtimedwait(&pipe, nullptr, &now) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return response;
}
