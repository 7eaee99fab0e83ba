// The client of the cloud archive service's WebDAV server: the login check before a cloud
// target is accepted, and the upload of finished archives and their PDF records.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

// How requests to the cloud service are made: the trusted roots (empty: the system's store)
// and the longest wait for the server (connecting, or no byte moving).
struct TCloudConnection {
    QString CaFile;
    int WaitTimeoutMs = 90000;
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

// An upload answered with a status that is neither success nor a missing answer.
class EWebDavError : public std::runtime_error {
public:
    explicit EWebDavError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

// No host of the cloud service is set: "A felhő szolgáltatás címe nincs beállítva (CloudServer)!".
class ENoCloudServer : public EWebDavError {
public:
    ENoCloudServer();
};

// Raises ENoCloudServer when `host` is empty.
void RequireCloudServer(const QString& host);

class TNextcloudClient {
public:
    // url: the user's files root, "https://host[:port]/path" without a trailing "/".
    TNextcloudClient(const QString& url, const QString& userName, const QString& password,
                     const TCloudConnection& connection = CloudConnection());

    // One HEAD on the files root: true exactly when it was answered with 200. A files root
    // without a host raises ENoCloudServer before anything is sent.
    bool CheckLogin();

    // One PUT of the local file to the files root + "/" + remotePath. remotePath is a wire path:
    // percent-encoded as the server's own hrefs are (the cloud folder browser's selected paths
    // are such), and sent as it stands. A path with a segment that decodes to "." or "..", or
    // with an encoded "/", could climb out of its folder: it is refused before any request and
    // the upload gives false. The body is streamed from the file. Any status other than 200, 201
    // and 204 raises EWebDavError "Error uploading file: HTTP <status>"; true only for one of
    // those three after the whole file went out and the answer came whole; false otherwise (no
    // answer, an answer before the whole file was taken, a transfer that broke off or stalled).
    // `cancelled`, when given, is asked while the request runs (from the calling thread, about
    // once a second at least): true ends the upload at once, with false. A local file that
    // cannot be opened raises before anything is sent; a files root without a host raises
    // ENoCloudServer.
    bool UploadFile(const QString& localFile, const QString& remotePath,
                    const std::function<bool()>& cancelled = {});

    // One HEAD on the files root + "/" + remotePath (a wire path, refused as for an upload):
    // true for 200, false for 404, nothing when no answer came. A refused path or any other
    // status raises EWebDavError.
    std::optional<bool> FileExists(const QString& remotePath);
    // One DELETE of the file: true for 200, 204 and 404 (gone either way), false when no answer
    // came or the path is refused; any other status raises EWebDavError.
    bool DeleteFile(const QString& remotePath);

    QString FUrl;
    QString FUserName;

private:
    QString FPassword;
    TCloudConnection FConnection;
};
