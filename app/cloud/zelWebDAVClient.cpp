#include "zelWebDAVClient.h"

#include "HttpClient.h"
#include "data/dmData.h"

const char* const kCloudServerSetting = "CloudServer";
const char* const kCloudCaFileSetting = "CloudCaFile";
const char* const kHelpUrlSetting = "HelpUrl";
const char* const kDefaultCloudServer = "";
const char* const kDefaultHelpUrl = "https://sorvellum.hu/obtools/sugo";

namespace {

const QString kFilesRoot = QStringLiteral("/remote.php/dav/files/");

QString ReadSetting(const char* name, const char* defaultValue) {
    const QString def = QString::fromUtf8(defaultValue);
    return Data ? Data->ReadSettingStr(QString::fromUtf8(name), def) : def;
}

// False when a segment of the wire path decodes to "." or "..", or holds an encoded "/": the
// server would resolve it to a place outside the folder the path names.
bool StaysInItsFolder(const QString& wirePath) {
    for (const QString& segment : wirePath.split(QLatin1Char('/'))) {
        if (segment.contains(QLatin1String("%2F"), Qt::CaseInsensitive)) return false;
        const QByteArray decoded = QByteArray::fromPercentEncoding(segment.toUtf8());
        if (decoded == "." || decoded == "..") return false;
    }
    return true;
}

const QString kHttpsScheme = QStringLiteral("https://");

// The host part of "https://host[:port]/path" (empty when the setting was empty); anything else
// comes back whole and is refused later as no https URL.
QString HostOf(const QString& url) {
    if (!url.startsWith(kHttpsScheme, Qt::CaseInsensitive)) return url;
    const QString rest = url.mid(kHttpsScheme.size());
    return rest.left(rest.indexOf(QLatin1Char('/')));
}

// Splits "https://host[:port]/path" into host and path; false for anything else.
bool SplitHttpsUrl(const QString& url, std::string& host, std::string& path) {
    if (!url.startsWith(kHttpsScheme, Qt::CaseInsensitive)) return false;
    const QString h = HostOf(url);
    const QString rest = url.mid(kHttpsScheme.size() + h.size());
    host = h.toStdString();
    path = rest.isEmpty() ? std::string("/") : rest.toStdString();
    return IsValidHttpHost(host);
}

}  // namespace

ENoCloudServer::ENoCloudServer()
    : EWebDavError(QStringLiteral("A felhő szolgáltatás címe nincs beállítva (CloudServer)!")) {}

void RequireCloudServer(const QString& host) {
    if (host.trimmed().isEmpty()) throw ENoCloudServer();
}

QString CloudServer() { return ReadSetting(kCloudServerSetting, kDefaultCloudServer); }

QString HelpUrl() { return ReadSetting(kHelpUrlSetting, kDefaultHelpUrl); }

TCloudConnection CloudConnection() {
    TCloudConnection c;
    c.CaFile = ReadSetting(kCloudCaFileSetting, "");
    return c;
}

QString CloudUrlFormat() { return QStringLiteral("https://") + CloudServer() + QStringLiteral("/remote.php/dav/files/%s"); }

QString CloudUrl(const QString& userName) {
    return QStringLiteral("https://") + CloudServer() + kFilesRoot.chopped(1) + QLatin1Char('/') +
           QString::fromStdString(EncodePathSegment(userName.toStdString()));
}

QString CloudRootPath(const QString& userName) {
    return kFilesRoot + QString::fromStdString(EncodePathSegment(userName.toStdString())) + QLatin1Char('/');
}

TNextcloudClient::TNextcloudClient(const QString& url, const QString& userName, const QString& password,
                                   const TCloudConnection& connection)
    : FUrl(url), FUserName(userName), FPassword(password), FConnection(connection) {}

bool TNextcloudClient::CheckLogin() {
    RequireCloudServer(HostOf(FUrl));
    THttpRequest r;
    if (!SplitHttpsUrl(FUrl, r.Host, r.Path)) return false;
    r.Method = "HEAD";
    r.UserName = FUserName.toStdString();
    r.Password = FPassword.toStdString();
    r.CaFile = FConnection.CaFile.toStdString();
    r.WaitTimeoutMs = FConnection.WaitTimeoutMs;
    const THttpResponse answer = HttpSend(r);
    return answer.Answered && answer.Status == 200;
}

bool TNextcloudClient::UploadFile(const QString& localFile, const QString& remotePath,
                                  const std::function<bool()>& cancelled) {
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(remotePath)) return false;
    THttpRequest r;
    r.Method = "PUT";
    r.BodyFile = localFile.toStdString();
    r.ContentType = "text/xml";
    r.UserName = FUserName.toStdString();
    r.Password = FPassword.toStdString();
    r.CaFile = FConnection.CaFile.toStdString();
    r.WaitTimeoutMs = FConnection.WaitTimeoutMs;
    r.Cancelled = cancelled;
    const bool urlOk = SplitHttpsUrl(FUrl, r.Host, r.Path);
    r.Path += "/" + remotePath.toStdString();
    if (!urlOk) {
        // Nothing can be sent; the local file is still checked first, as for any upload.
        r.Host.clear();
    }
    const THttpResponse answer = HttpSend(r);
    if (!answer.Answered) return false;
    if (answer.Status != 200 && answer.Status != 201 && answer.Status != 204)
        throw EWebDavError(QStringLiteral("Error uploading file: HTTP %1").arg(answer.Status));
    // A success status counts only for a request that completed: the whole file sent, the
    // answer received whole, nothing cancelled.
    return answer.Error.empty();
}

namespace {

// One request without a body on the files root + "/" + remotePath.
THttpResponse SendToFile(const QString& url, const QString& userName, const QString& password,
                         const TCloudConnection& connection, const char* method, const QString& remotePath) {
    THttpRequest r;
    r.Method = method;
    r.UserName = userName.toStdString();
    r.Password = password.toStdString();
    r.CaFile = connection.CaFile.toStdString();
    r.WaitTimeoutMs = connection.WaitTimeoutMs;
    if (!SplitHttpsUrl(url, r.Host, r.Path)) return {};
    r.Path += "/" + remotePath.toStdString();
    return HttpSend(r);
}

}  // namespace

std::optional<bool> TNextcloudClient::FileExists(const QString& remotePath) {
    RequireCloudServer(HostOf(FUrl));
    const QString failure = QStringLiteral("Hiba történt a felhő mappájának olvasása közben!");
    if (!StaysInItsFolder(remotePath)) throw EWebDavError(failure);
    const THttpResponse answer = SendToFile(FUrl, FUserName, FPassword, FConnection, "HEAD", remotePath);
    if (!answer.Answered) return std::nullopt;
    if (answer.Status == 200) return true;
    if (answer.Status == 404) return false;
    throw EWebDavError(failure + QStringLiteral(" HTTP %1").arg(answer.Status));
}

bool TNextcloudClient::DeleteFile(const QString& remotePath) {
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(remotePath)) return false;
    const THttpResponse answer = SendToFile(FUrl, FUserName, FPassword, FConnection, "DELETE", remotePath);
    if (!answer.Answered) return false;
    if (answer.Status == 200 || answer.Status == 204 || answer.Status == 404) return true;
    throw EWebDavError(QStringLiteral("Error deleting file: HTTP %1").arg(answer.Status));
}
