// Our HTTP layer: one blocking HTTPS request per call, on libcurl's easy interface.
//
// What it always does, whatever the caller asks:
// - https only, to the host given (an optional ":port" included); the path is put on the wire
//   after EncodeWirePath and cannot move the request to another host;
// - the server certificate is verified, its chain and its name; there is no switch to turn this
//   off. CaFile replaces the system's trusted roots (tests and private services), empty means
//   the system's store;
// - an answer's body is kept up to MaxAnswerBytes; a longer one ends the request (TooLarge), so
//   that what a server sends cannot grow the program's memory without bound;
// - redirects are never followed: a redirect answer is the answer;
// - Basic authentication is sent with the request itself when a user name is given;
// - time-outs are per wait (connecting, or no byte moving for WaitTimeoutMs) and, when the caller
//   sets TotalTimeoutMs, for the whole exchange too, so that a peer that trickles a byte now and
//   then cannot hold a request for ever;
// - a body is streamed from a file, never read into memory as a whole;
// - "Expect: 100-continue" is not sent; with HTTP/1.0, ALPN is switched off.
// The password never appears in an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// Ends requests from another thread at once, whatever the server does: Interrupt() shuts the
// connection of the request that runs down (and refuses the connections of later ones until
// Reset()). The Cancelled test is asked only now and then while nothing moves; this is for when a
// request must end within moments.
class THttpInterrupt {
public:
    void Interrupt();
    void Reset();
    bool Interrupted();

private:
    friend struct THttpInterruptAccess;
    std::mutex mutex_;
    int socket_ = -1;
    bool interrupted_ = false;
};

// What an answer's body may hold unless a request says otherwise: enough for any status page or
// error document a WebDAV server writes.
constexpr std::size_t kHttpDefaultAnswerCap = 1 << 20;

struct THttpRequest {
    std::string Method = "GET";  // HEAD, PUT, PROPFIND, MKCOL, DELETE, ...
    std::string Host;            // "name" or "name:port"; nothing else
    std::string Path;            // absolute path ("/..."), UTF-8, escapes allowed
    bool Http10 = false;         // request line version "1.0" instead of "1.1"
    std::string UserName;        // Basic credentials; none sent when the user name is empty
    std::string Password;
    std::vector<std::string> Headers;  // extra "Name: value" lines
    std::string ContentType;           // sent only with a non-empty body
    std::string BodyFile;              // the body, streamed from this file; empty: no body;
                                       // an empty file is sent as "Content-Length: 0"
    int BodyFd = -1;                   // or the body streamed from this open file, from its
                                       // start to its end (the descriptor is not closed); it is
                                       // taken instead of BodyFile when not -1
    std::string CaFile;                // trusted roots; empty: the system's store
    long WaitTimeoutMs = 90000;
    // The longest the whole exchange may take, however the bytes trickle; 0: no bound.
    long TotalTimeoutMs = 0;
    // The most bytes of an answer's body that are taken; beyond it the request ends with
    // THttpFailure::TooLarge. 0 means kHttpDefaultAnswerCap.
    std::size_t MaxAnswerBytes = 0;
    // Asked while the request runs (at least about once a second, also while nothing moves);
    // true ends the request at once. It is called on the thread that sends.
    std::function<bool()> Cancelled;
    // Told how much of the body has gone out (bytes sent, body size) each time libcurl reports
    // progress: many times a second while data moves, about once a second while nothing does.
    // Called on the thread that sends.
    std::function<void(std::int64_t sent, std::int64_t total)> Progress;
    // When set, Interrupt() on it ends the request at once (reported as cancelled).
    THttpInterrupt* Interrupt = nullptr;
    // Told each piece of the body as it is read from its file, in order, before it goes out (a
    // digest of what was sent). Called on the thread that sends.
    std::function<void(const char* data, std::size_t size)> BodyRead;
    // When set, the answer's body is handed to it piece by piece as it arrives instead of being
    // kept in Body; MaxAnswerBytes still bounds the whole. Called on the thread that sends.
    std::function<void(const char* data, std::size_t size)> AnswerPiece;
};

// Why an exchange did not complete, for a text the user understands.
enum class THttpFailure {
    None,         // complete
    Connect,      // the server could not be reached (name, refused connection, network)
    Timeout,      // nothing moved for the whole wait
    Certificate,  // the server's certificate was refused
    Cancelled,    // the caller asked it to stop
    Incomplete,   // the body did not go out whole
    Broken,       // the connection broke, or the answer was cut short or unreadable
    Handshake,    // the server did not complete a TLS handshake (it may not speak TLS at all)
    TooLarge,     // the answer's body went past MaxAnswerBytes
    TimeUp,       // the whole exchange took longer than TotalTimeoutMs
};

struct THttpResponse {
    bool Answered = false;  // a status line arrived
    int Status = 0;
    std::string Body;
    // Why the exchange did not complete: no answer, an answer cut short, a body that did not go
    // out whole (the server answered before taking all of it), a cancelled request. Empty only
    // when the request was sent whole and its answer received whole.
    std::string Error;
    THttpFailure Failure = THttpFailure::None;
};

// The body file could not be opened: raised before anything is sent.
class EHttpFileError : public std::runtime_error {
public:
    EHttpFileError(const std::string& message, int error) : std::runtime_error(message), Errno(error) {}
    int Errno;  // the system's error number
};

// Sends one request and waits for its answer. Raises EHttpFileError only; every network or TLS
// failure is reported in the response.
THttpResponse HttpSend(const THttpRequest& request);

// The path as it goes on the wire: bytes up to 0x20, from 0x7F up, and "<>\^`{|}#?" are
// percent-encoded; "/" and existing "%XX" escapes are kept; a "%" that starts no escape becomes
// "%25". Already encoded paths (hrefs of a server) come out unchanged.
std::string EncodeWirePath(const std::string& utf8Path);

// One path segment (a user name, a folder name): everything but letters, digits and "-._~():@"
// is percent-encoded ("/", "%", "?", "#" included), upper-case hexadecimal. The kept characters
// are those a WebDAV server of the cloud service leaves unencoded in its own hrefs, so that an
// e-mail address as user name is spelled as the server spells it.
std::string EncodePathSegment(const std::string& utf8Segment);

// True when the host is a plain DNS name, an IPv4 address or a bracketed IPv6 address,
// optionally followed by ":port" (1-65535).
bool IsValidHttpHost(const std::string& host);
