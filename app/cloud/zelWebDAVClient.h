// The client of the cloud archive service's WebDAV server: the login check before a cloud
// target is accepted, and the upload of finished archives and their PDF records.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>

#include <QStringList>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>

// How requests to the cloud service are made: the trusted roots (empty: the system's store)
// and their time bounds. Every request ends when the server keeps it waiting for WaitTimeoutMs
// (connecting, or no byte moving), and, however the bytes trickle, when its whole time is up:
// WaitTimeoutMs for a request that moves little (a look-up, the login check, MKCOL, MOVE,
// DELETE), WaitTimeoutMs plus its bulk at MinBytesPerSecond for an upload (the file's size) and
// a folder listing (the listing's cap). Tests set lower bounds; the program keeps these.
class THttpInterrupt;
struct THttpRequest;
struct TCloudConnection {
    QString CaFile;
    int WaitTimeoutMs = 90000;
    int MinBytesPerSecond = 16 * 1024;
    // When set, its Interrupt() ends the client's request that runs at once (see HttpClient.h).
    THttpInterrupt* Interrupt = nullptr;
};

// Settings of the cloud service, section OBTOOLS of OBTools.ini (defaults when no data module
// is running):
//   CloudServer  host name of the WebDAV server, may carry ":port"   (empty: not set; every cloud
//                request is refused with ENoCloudServer before anything is sent)
//   CloudCaFile  PEM file of trusted roots for it; empty: the system's store   (empty)
//   HelpUrl      address of the online help page   (https://sorvellum.hu/obtools/sugo)
extern const char* const kCloudServerSetting;
extern const char* const kCloudCaFileSetting;
extern const char* const kHelpUrlSetting;
extern const char* const kDefaultCloudServer;
extern const char* const kDefaultHelpUrl;

QString CloudServer();
QString HelpUrl();
TCloudConnection CloudConnection();

// "https://" + the WebDAV host + "/remote.php/dav/files/%s".
QString CloudUrlFormat();
// The user's files root for TNextcloudClient: CloudUrlFormat with the user name filled in as one
// percent-encoded path segment (so that "/", "?", "#" or ".." in a name cannot change the
// request), without a trailing "/".
QString CloudUrl(const QString& userName);
// The files root path for the cloud folder browser: "/remote.php/dav/files/<user>/", the name
// encoded as in CloudUrl.
QString CloudRootPath(const QString& userName);

// A cloud request that failed; the message is the reason in the user's words, in Hungarian,
// with the HTTP status or the system's text in brackets where there is one (never the HTTP
// library's own English text). Callers put the
// file's name before it.
class EWebDavError : public std::runtime_error {
public:
    explicit EWebDavError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// The server answered a MOVE with a status that refuses it: nothing was moved.
class EWebDavRefused : public EWebDavError {
public:
    using EWebDavError::EWebDavError;
};

// No host of the cloud service is set: "A felhő szolgáltatás címe nincs beállítva (CloudServer)!".
class ENoCloudServer : public EWebDavError {
public:
    ENoCloudServer();
};

// Raises ENoCloudServer when `host` is empty.
void RequireCloudServer(const QString& host);

struct THttpResponse;
// Sends one request to the cloud service: the one place every cloud request of the program goes
// through. It reports the step ("cloud.<method>" with the URL) and sets the time bounds of
// `connection` (see TCloudConnection), `bulkBytes` being the bytes the request may move.
THttpResponse CloudSend(THttpRequest request, const TCloudConnection& connection, qint64 bulkBytes = 0);
// The whole-time bound of a request moving `bulkBytes`, in milliseconds.
long CloudTotalTimeoutMs(const TCloudConnection& connection, qint64 bulkBytes);

// Why a request came back without the outcome wanted: the status in words, or, without an
// answer, what kept it.
QString CloudFailureReason(const THttpResponse& answer);

// What the server reports under one name.
// One entry of a multistatus answer.
struct TSearchRec {
    QString Name;    // the entry's href (a path on the server, as the server encoded it)
    int Attr = 0;    // faDirectory for a folder
    QDateTime Time;  // last modification; invalid when the server gave none that could be read
    qint64 Size = 0;
    QString ETag;    // the opaque part of its entity tag (getetag), without a weak mark; empty: none given
};
using TSearchRecArray = QVector<TSearchRec>;
constexpr int faDirectory = 16;

class QXmlStreamReader;

// The "DAV:" namespace of every element of a multistatus answer.
bool IsDav(const QXmlStreamReader& x, const char* name);

// Reads one response element of a multistatus answer, the reader standing on it: its href and
// the first prop of its propstats (a size only when the server gave one). False when it has no
// href or no propstat with a prop.
bool ReadDavResponse(QXmlStreamReader& x, TSearchRec& rec);

// The most an answer may hold, in bytes. A look-up of one name (and the login check) gets one
// response: 858 bytes from Apache's mod_dav, 552 from rclone for a user's folder. A folder
// listing takes about 0.8 KB per entry from Apache (805 KB for 1,000 folders) and 0.5 KB from
// rclone (513 KB), so the listing's cap holds some 60,000 entries of Apache's. Beyond the cap the
// request ends with a reason (THttpFailure::TooLarge).
constexpr std::size_t kLookUpAnswerCap = 64 * 1024;
constexpr std::size_t kListingAnswerCap = 48 * 1024 * 1024;
// The most responses a folder listing may hold (the folder itself counted). Under the byte cap a
// server can pack some 400,000 minimal responses; a folder of real use holds far fewer, and
// 50,000 leaves room beyond the largest folder tried (20,000 subfolders). The reading stops at the
// first response past it, so no more than this many are ever kept.
constexpr std::size_t kListingEntryCap = 50000;

// A multistatus answer read whole.
struct TMultistatus {
    TSearchRecArray Records;  // the responses with an href and a prop, in document order
    bool WellFormed = false;  // XML without error, read to its end
    bool DavRoot = false;     // its root element is in the "DAV:" namespace
    bool Cancelled = false;   // the stop test ended the reading
    bool TooMany = false;     // more responses than allowed: the reading ended there, nothing kept
};
// Reads a multistatus answer, asking `cancelled` between responses. With `maxResponses` (0: no
// limit), a response element past that number ends the reading with TooMany.
TMultistatus ReadMultistatus(const QByteArray& body, const std::function<bool()>& cancelled = {},
                             std::size_t maxResponses = 0);

// The bytes a server path segment or href segment names: its escapes ("%" and two hexadecimal
// digits, either case) decoded once; a "%" that starts no escape stays as it stands, the rest is
// taken as UTF-8. Names are compared as these byte strings, so that a name holding a "%" or bytes
// that are no UTF-8 text is told from every other.
QByteArray DavSegmentBytes(const QString& segment);
// The segments of a server path or href as DavSegmentBytes gives them; empty segments, and the
// scheme and host of an absolute URL, are left out. Two spellings of one path (escapes in either
// case, "+" as it stands or encoded, with or without a trailing "/") give the same list. Compare a
// path as it goes on the wire (EncodeWirePath) with an href: each is decoded once.
QList<QByteArray> DavPathBytes(const QString& hrefOrPath);
// A segment's name for the user: its bytes as text, or, when they are no UTF-8 text, the segment
// as written.
QString DecodedDavSegment(const QString& segment);
bool SameDavPath(const QString& a, const QString& b);
// False for a segment whose bytes are "." or "..", or hold a "/": on a server it could name
// another folder than a child of the folder it stands in.
bool IsPlainDavSegment(const QString& segment);

// How the login check ended.
enum class TLoginFailure {
    None,         // the user's folder is there, as a collection
    Credentials,  // 401: user name or password refused
    NoFolder,     // the server has no folder under the user's name
    Unreachable,  // no connection, no answer in time, the connection broke, or an answer cut off
    Certificate,  // the server's certificate was refused
    NotWebDav,    // something answered, but not a WebDAV server (plain HTTP, a web page, ...)
    Refused,      // another answer: no right (403), a redirect, a server error
    Cancelled,    // the caller stopped it
};
struct TLoginResult {
    TLoginFailure Failure = TLoginFailure::Unreachable;
    QString Reason;  // in Hungarian, for a box; empty for None
};

struct TRemoteEntry {
    enum TKind { Absent, File, Folder } Kind = Absent;
    qint64 Size = -1;    // a file's length when the server gave it
    QDateTime Modified;  // its last modification when the server gave one (a move keeps it)
    QString ETag;        // its entity tag without a weak mark, when the server gave one (a move may not keep it)
    // SHA3-512 of its bytes, 128 upper-case hexadecimal digits, when the program knows them (the
    // bytes it uploaded); empty otherwise. A look-up never gives it.
    QString Sha3;
};

// A file on the server is known by more than its size: true when `seen` is a file that may be the
// one `known` describes, of its size (when known), with its entity tag and its last-modified time
// wherever both give them. Apache's tag holds the time to the microsecond, rclone's to the
// nanosecond; nginx gives none, and its time is to the second. A server may give a file another
// tag (and time) when it is moved: then only its bytes tell it (TNextcloudClient::FileSha3).
bool SameRemoteFile(const TRemoteEntry& known, const TRemoteEntry& seen);

// The remote path of a file in a remote folder: the folder as the cloud folder browser hands it
// over (its names as the user wrote them; the HTTP layer encodes them on the wire and keeps a "%"
// escape that a stored folder path holds as it is), exactly one "/", and the file name as one
// encoded segment.
QString RemoteFilePath(const QString& folder, const QString& fileName);

class TNextcloudClient {
public:
    // url: the user's files root, "https://host[:port]/path" without a trailing "/".
    TNextcloudClient(const QString& url, const QString& userName, const QString& password,
                     const TCloudConnection& connection = CloudConnection());

    // The login check: one PROPFIND of Depth 0 on the files root as a collection (with a
    // trailing "/"), no redirect followed; true exactly when a complete multistatus names the
    // files root as a collection. A files root without a host raises ENoCloudServer before
    // anything is sent.
    bool CheckLogin();

    // Asked while a request runs (from the thread that sends, at least about once a second):
    // true ends it at once.
    using TCancelled = std::function<bool()>;
    // Told the bytes of the body sent so far and the body's size, many times a second while data
    // moves.
    using TProgress = std::function<void(qint64 sent, qint64 total)>;

    // One PUT of the local file to the files root + "/" + remotePath, then the name is looked up
    // again: the upload counts only when the server reports a file of exactly the local size.
    // remotePath is a wire path: percent-encoded as the server's own hrefs are (the cloud folder
    // browser's selected paths are such), and sent as it stands, with the one "/" between it and
    // the files root. A path with a segment that decodes to "." or "..", or with an encoded "/",
    // could climb out of its folder: it is refused before any request. The body is streamed
    // from the file, opened once without following a link. Only 200, 201 and 204 are a success
    // status. True when the whole file is on the server; false only when `cancelled` ended it;
    // every failure raises EWebDavError with its reason (a local file that cannot be opened before
    // anything is sent; a files root without a host ENoCloudServer).
    bool UploadFile(const QString& localFile, const QString& remotePath, const TCancelled& cancelled = {},
                    const TProgress& progress = {});
    // The same with the body read from an open regular file, from its start to its end (the
    // descriptor stays the caller's).
    // `stored`, when given, gets what the server reported under the name after the upload, with
    // the SHA3-512 of the bytes sent (taken as they went out).
    bool UploadFile(int fd, const QString& remotePath, const TCancelled& cancelled = {},
                    const TProgress& progress = {}, TRemoteEntry* stored = nullptr);
    // One GET of the file at remotePath (as for UploadFile), its bytes streamed into a SHA3-512
    // digest and never kept: `sha3` gets the digest (128 upper-case hexadecimal digits) when the
    // server answered 200 with exactly `size` bytes, and stays empty when it sent another number
    // of bytes. Bounded like an upload of `size` bytes. False only when `cancelled` ended it;
    // any other failure (no answer, another status) raises EWebDavError.
    bool FileSha3(const QString& remotePath, qint64 size, QString& sha3, const TCancelled& cancelled = {});
    // One MOVE of `fromPath` onto `toPath` (both as for UploadFile), replacing what is there
    // ("Overwrite: T"), or, without `overwrite`, only onto a free name ("Overwrite: F": a server
    // answers 412 when the name is taken); 201 and 204 are a success. True when the server moved it; false only when
    // `cancelled` ended the request (the server may have moved it or not); every failure raises
    // EWebDavError, an answer with another status EWebDavRefused. The caller looks the name up afterwards: the answer alone proves nothing.
    bool MoveFile(const QString& fromPath, const QString& toPath, const TCancelled& cancelled = {},
                  bool overwrite = true);
    // One PROPFIND of Depth 0 on the files root + "/" + remotePath (with a trailing "/" when
    // `asFolder`, as servers want a collection named): a 404 is Absent; a collection is a
    // Folder, anything else a File with its length. Only the response whose href is the path
    // asked (on this server) counts; two such responses that disagree are none. No answer,
    // another status, an answer without that response, a refused path
    // or a cancelled request raise EWebDavError: a name whose state is not known is never taken
    // for absent.
    TRemoteEntry Stat(const QString& remotePath, const TCancelled& cancelled = {}, bool asFolder = false);
    // Deletes the name when the server reports it as a file (gone already is fine): a folder
    // under it is never deleted; that, and any failure, raises EWebDavError. False only when
    // `cancelled` ended it (the name may be gone or not).
    bool DeleteFile(const QString& remotePath, const TCancelled& cancelled = {});

    // The login check with its reason.
    TLoginResult CheckAccount(const std::function<bool()>& cancelled = {});

    QString FUrl;
    QString FUserName;

private:
    // After the login check's look-up of the user's folder as a collection was refused: true when
    // a look-up of the name without its trailing "/" (ending by `deadline`) names a file.
    bool NamesAFile(const THttpRequest& asked, const std::function<bool()>& cancelled,
                    std::chrono::steady_clock::time_point deadline);
    // Stat, but false instead of a failure when `cancelled` ended the look-up.
    bool StatUnlessCancelled(const QString& remotePath, const TCancelled& cancelled, TRemoteEntry& entry);

    QString FPassword;
    TCloudConnection FConnection;
};
