#include "zelWebDAVClient.h"

#include "HttpClient.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"
#include "RoadSteps.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString RemoteFilePath(const QString& folder, const QString& fileName) {
    QString base = folder;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + QLatin1Char('/') + QString::fromStdString(EncodePathSegment(fileName.toStdString()));
}

QString CloudRootPath(const QString& userName) {
    return kFilesRoot + QString::fromStdString(EncodePathSegment(userName.toStdString())) + QLatin1Char('/');
}

QString CloudFailureReason(const THttpResponse& answer) {
    const int status = answer.Status;
    // A complete exchange failed by its status; one that broke off failed by that, unless its
    // status already refused the request.
    if (answer.Answered && (answer.Error.empty() || status < 200 || status > 299)) {
        const QString code = QStringLiteral(" (HTTP %1).").arg(status);
        switch (status) {
            case 401: return QStringLiteral("A felhő nem fogadta el a felhasználónevet vagy a jelszót") + code;
            case 403: return QStringLiteral("Ehhez nincs joga a felhőben") + code;
            case 404:
            case 409: return QStringLiteral("A célmappa nem létezik a felhőben") + code;
            case 413: return QStringLiteral("A fájl túl nagy a felhő szerverének") + code;
            case 423: return QStringLiteral("A fájl zárolva van a felhőben") + code;
            case 507: return QStringLiteral("Nincs elég hely a felhőben") + code;
            default: break;
        }
        if (status >= 500 && status <= 599) return QStringLiteral("Hiba történt a felhő szerverén") + code;
        if (status >= 300 && status <= 399)
            return QStringLiteral("A felhő szervere máshová irányította a kérést, a program ezt nem követi") + code;
        return QStringLiteral("A felhő szervere váratlan választ adott") + code;
    }
    const QString detail =
        answer.Error.empty() ? QStringLiteral(".") : QStringLiteral(" (%1).").arg(QString::fromStdString(answer.Error));
    switch (answer.Failure) {
        case THttpFailure::Timeout: return QStringLiteral("A felhő szervere nem válaszolt időben") + detail;
        case THttpFailure::Certificate:
            return QStringLiteral("A felhő szerverének tanúsítványát a program nem fogadta el") + detail;
        case THttpFailure::Incomplete: return QStringLiteral("A felhő szervere nem vette át a teljes fájlt") + detail;
        case THttpFailure::Broken: return QStringLiteral("Megszakadt a kapcsolat a felhő szerverével") + detail;
        case THttpFailure::Cancelled: return QStringLiteral("A kérés megszakadt.");
        case THttpFailure::Handshake:
            return QStringLiteral("A felhő szervere nem épített fel titkosított (HTTPS) kapcsolatot; lehet, hogy "
                                  "nem HTTPS-en válaszol") + detail;
        case THttpFailure::TooLarge:
            return QStringLiteral("A felhő szervere a vártnál jóval hosszabb választ adott, a program nem olvasta "
                                  "végig") + detail;
        case THttpFailure::Connect:
        case THttpFailure::None: break;
    }
    return QStringLiteral("Nem sikerült kapcsolódni a felhő szerveréhez") + detail;
}

bool IsDav(const QXmlStreamReader& x, const char* name) {
    return x.namespaceUri() == QLatin1String("DAV:") && x.name() == QLatin1String(name);
}

namespace {

// Reads the element the reader stands on: the first prop of a propstat.
void ReadProp(QXmlStreamReader& x, TSearchRec& rec) {
    while (x.readNextStartElement()) {
        if (IsDav(x, "resourcetype")) {
            while (x.readNextStartElement()) {
                if (IsDav(x, "collection")) rec.Attr |= faDirectory;
                x.skipCurrentElement();
            }
        } else if (IsDav(x, "getlastmodified")) {
            const QString text = x.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            // A value that cannot be read must not cost the listing: the date is then unknown.
            try {
                rec.Time = ParseHttpDate(text);
            } catch (const std::exception&) {
                rec.Time = QDateTime();
            }
        } else if (IsDav(x, "getcontentlength")) {
            bool ok = false;
            const qint64 size = x.readElementText(QXmlStreamReader::IncludeChildElements).trimmed().toLongLong(&ok);
            rec.Size = ok ? size : 0;
        } else {
            x.skipCurrentElement();
        }
    }
}

}  // namespace

bool ReadDavResponse(QXmlStreamReader& x, TSearchRec& rec) {
    bool hasHref = false, hasProp = false;
    while (x.readNextStartElement()) {
        if (IsDav(x, "href") && !hasHref) {
            rec.Name = x.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            hasHref = true;
        } else if (IsDav(x, "propstat") && !hasProp) {
            while (x.readNextStartElement()) {
                if (IsDav(x, "prop") && !hasProp) {
                    ReadProp(x, rec);
                    hasProp = true;
                } else {
                    x.skipCurrentElement();
                }
            }
        } else {
            x.skipCurrentElement();
        }
    }
    return hasHref && hasProp;
}

TMultistatus ReadMultistatus(const QByteArray& body, const std::function<bool()>& cancelled,
                             std::size_t maxResponses) {
    TMultistatus out;
    QXmlStreamReader x(body);
    bool seenRoot = false;
    std::size_t responses = 0;
    while (!x.atEnd()) {
        x.readNext();
        if (!x.isStartElement()) continue;
        if (!seenRoot) {
            seenRoot = true;
            out.DavRoot = x.namespaceUri() == QLatin1String("DAV:");
        }
        if (!IsDav(x, "response")) continue;
        if (cancelled && cancelled()) {
            out.Cancelled = true;
            out.Records.clear();
            return out;
        }
        if (maxResponses && ++responses > maxResponses) {
            out.TooMany = true;
            out.Records.clear();
            out.Records.squeeze();
            return out;
        }
        TSearchRec rec;
        rec.Size = -1;
        if (ReadDavResponse(x, rec)) out.Records.append(rec);
    }
    out.WellFormed = !x.hasError() && seenRoot;
    if (!out.WellFormed) out.Records.clear();
    return out;
}

QString DecodedDavSegment(const QString& segment) {
    if (!segment.contains(QLatin1Char('%'))) return segment;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(QByteArray::fromPercentEncoding(segment.toUtf8()));
    return utf8.hasError() ? segment : decoded;
}

QStringList DavPathSegments(const QString& hrefOrPath) {
    QString path = hrefOrPath;
    const qsizetype scheme = path.indexOf(QStringLiteral("://"));
    if (scheme > 0 && !path.left(scheme).contains(QLatin1Char('/'))) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), scheme + 3);
        path = slash < 0 ? QString() : path.mid(slash);
    }
    QStringList out;
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) out.append(DecodedDavSegment(segment));
    return out;
}

bool SameDavPath(const QString& a, const QString& b) { return DavPathSegments(a) == DavPathSegments(b); }

namespace {

// The files root's path and the remote path joined by exactly one "/", with no empty segment.
std::string JoinedPath(const std::string& rootPath, const QString& remotePath) {
    std::string out = rootPath;
    while (!out.empty() && out.back() == '/') out.pop_back();
    for (const QString& segment : remotePath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        out += "/" + segment.toStdString();
    return out.empty() ? std::string("/") : out;
}

const QString kNoAnswerForName =
    QStringLiteral("A felhő szervere nem a kérdezett névről válaszolt (a válaszában nincs róla adat).");

QString UnreadableAnswer(const QString& detail) {
    return QStringLiteral("A felhő szervere olvashatatlan választ adott (%1).").arg(detail);
}

// The response of a multistatus about the path asked on `host`: its href names that path (an
// absolute one on that very host). Null when none does, and when two do but disagree on what the
// name is: a contradicting answer is no answer.
const TSearchRec* ResponseFor(const TSearchRecArray& records, const std::string& askedPath, const std::string& host) {
    const QString asked = QString::fromStdString(askedPath);
    const QString origin = QStringLiteral("https://") + QString::fromStdString(host) + QLatin1Char('/');
    const TSearchRec* own = nullptr;
    for (const TSearchRec& rec : records) {
        if (rec.Name.contains(QStringLiteral("://")) && !rec.Name.startsWith(origin, Qt::CaseInsensitive)) continue;
        if (!SameDavPath(rec.Name, asked)) continue;
        if (own && ((own->Attr & faDirectory) != (rec.Attr & faDirectory) || own->Size != rec.Size)) return nullptr;
        own = &rec;
    }
    return own;
}

// What a PROPFIND of Depth 0 answered about the path asked: its own response, matched by its
// href. An answer about other names only, or about none, is no answer.
TRemoteEntry ParseEntry(const std::string& body, const std::string& askedPath, const std::string& host,
                        const std::function<bool()>& cancelled) {
    const TMultistatus answer = ReadMultistatus(QByteArray::fromStdString(body), cancelled);
    if (answer.Cancelled) throw EWebDavError(QStringLiteral("A kérés megszakadt."));
    if (!answer.WellFormed || !answer.DavRoot) throw EWebDavError(UnreadableAnswer(QStringLiteral("nem WebDAV válasz")));
    const TSearchRec* rec = ResponseFor(answer.Records, askedPath, host);
    if (!rec) throw EWebDavError(kNoAnswerForName);
    TRemoteEntry entry;
    entry.Kind = rec->Attr & faDirectory ? TRemoteEntry::Folder : TRemoteEntry::File;
    entry.Size = rec->Size;
    entry.Modified = rec->Time;
    return entry;
}

// Sends a request of the cloud road, reporting it first as "cloud.<method>" with its path.
THttpResponse Send(const THttpRequest& r) {
    std::string where = "cloud." + r.Method;
    for (char& c : where) c = char(std::tolower(static_cast<unsigned char>(c)));
    obt::steps::Report(obt::steps::TStepKind::Request, where, r.Path);
    return HttpSend(r);
}

}  // namespace

TNextcloudClient::TNextcloudClient(const QString& url, const QString& userName, const QString& password,
                                   const TCloudConnection& connection)
    : FUrl(url), FUserName(userName), FPassword(password), FConnection(connection) {}

bool TNextcloudClient::CheckLogin() { return CheckAccount().Failure == TLoginFailure::None; }

TLoginResult TNextcloudClient::CheckAccount(const std::function<bool()>& cancelled) {
    RequireCloudServer(HostOf(FUrl));
    TLoginResult result;
    THttpRequest r;
    if (!SplitHttpsUrl(FUrl, r.Host, r.Path)) {
        result.Failure = TLoginFailure::NotWebDav;
        result.Reason = QStringLiteral("A felhő címe nem https:// kezdetű, érvényes cím: %1").arg(FUrl);
        return result;
    }
    // The folder is asked for as a collection: without the "/" some servers answer with a
    // redirect to it, which is not followed.
    if (r.Path.empty() || r.Path.back() != '/') r.Path += '/';
    r.Method = "PROPFIND";
    r.Headers.push_back("Depth: 0");
    r.UserName = FUserName.toStdString();
    r.Password = FPassword.toStdString();
    r.CaFile = FConnection.CaFile.toStdString();
    r.WaitTimeoutMs = FConnection.WaitTimeoutMs;
    r.MaxAnswerBytes = kLookUpAnswerCap;
    r.Cancelled = cancelled;
    const THttpResponse answer = Send(r);
    const QString status = QStringLiteral(" (HTTP %1).").arg(answer.Status);
    const QString notWebDav =
        QStringLiteral("A megadott szerver nem WebDAV szerverként válaszolt, ezért a felhő nem érhető el rajta");
    // A status counts only with its whole answer: one cut off after its status line is none.
    if (answer.Failure == THttpFailure::Cancelled) {
        result.Failure = TLoginFailure::Cancelled;
        result.Reason = CloudFailureReason(answer);
    } else if (!answer.Answered || !answer.Error.empty()) {
        switch (answer.Failure) {
            case THttpFailure::Certificate: result.Failure = TLoginFailure::Certificate; break;
            case THttpFailure::Handshake:
            case THttpFailure::TooLarge: result.Failure = TLoginFailure::NotWebDav; break;
            default: result.Failure = TLoginFailure::Unreachable; break;
        }
        // Its status, if one came, is not taken: the reason is what cut the answer short.
        THttpResponse unanswered = answer;
        unanswered.Answered = false;
        result.Reason = CloudFailureReason(unanswered);
    } else if (answer.Status == 401) {
        result.Failure = TLoginFailure::Credentials;
        result.Reason = QStringLiteral("Hibás felhasználónév vagy jelszó!");
    } else if (answer.Status == 404 || answer.Status == 409) {
        result.Failure = TLoginFailure::NoFolder;
        result.Reason = QStringLiteral("A felhasználó mappája nem található a felhőben") + status;
    } else if (answer.Status == 207) {
        const TMultistatus list = ReadMultistatus(QByteArray::fromStdString(answer.Body), cancelled);
        const TSearchRec* own = ResponseFor(list.Records, r.Path, r.Host);
        if (list.Cancelled) {
            result.Failure = TLoginFailure::Cancelled;
            result.Reason = QStringLiteral("A kérés megszakadt.");
        } else if (!list.WellFormed || !list.DavRoot) {
            result.Failure = TLoginFailure::NotWebDav;
            result.Reason = notWebDav + status;
        } else if (!own) {
            result.Failure = TLoginFailure::NotWebDav;
            result.Reason = kNoAnswerForName;
        } else if (!(own->Attr & faDirectory)) {
            result.Failure = TLoginFailure::NoFolder;
            result.Reason = QStringLiteral("A felhőben a felhasználó nevén nem mappa van, hanem fájl.");
        } else {
            result.Failure = TLoginFailure::None;
        }
    } else if ((answer.Status >= 200 && answer.Status <= 299) || answer.Status == 405 || answer.Status == 501) {
        // A web page, or a server that knows no PROPFIND.
        result.Failure = TLoginFailure::NotWebDav;
        result.Reason = notWebDav + status;
    } else {
        result.Failure = TLoginFailure::Refused;
        result.Reason = CloudFailureReason(answer);
    }
    return result;
}

namespace {

const QString kRefusedPath = QStringLiteral("A felhőbeli elérési út a mappáján kívülre mutat.");

// A request on the files root + "/" + remotePath, made ready but for its method and body.
THttpRequest RequestTo(const QString& url, const QString& userName, const QString& password,
                       const TCloudConnection& connection, const char* method, const QString& remotePath) {
    THttpRequest r;
    r.Method = method;
    r.UserName = userName.toStdString();
    r.Password = password.toStdString();
    r.CaFile = connection.CaFile.toStdString();
    r.WaitTimeoutMs = connection.WaitTimeoutMs;
    r.Interrupt = connection.Interrupt;
    // Without a usable https URL nothing can be sent: the empty host refuses the request.
    if (!SplitHttpsUrl(url, r.Host, r.Path)) r.Host.clear();
    r.Path = JoinedPath(r.Path, remotePath);
    return r;
}

}  // namespace

bool TNextcloudClient::UploadFile(const QString& localFile, const QString& remotePath, const TCancelled& cancelled,
                                  const TProgress& progress) {
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(remotePath)) throw EWebDavError(kRefusedPath);
    const int fd = ::open(QFile::encodeName(localFile).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw EWebDavError(QStringLiteral("Nem sikerült megnyitni a fájlt: %1 (%2)").arg(localFile, SystemText(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw EWebDavError(QStringLiteral("Nem sikerült megnyitni a fájlt: %1 (%2)")
                               .arg(localFile, SystemText(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
    return UploadFile(fd, remotePath, cancelled, progress);
}

bool TNextcloudClient::UploadFile(int fd, const QString& remotePath, const TCancelled& cancelled,
                                  const TProgress& progress) {
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(remotePath)) throw EWebDavError(kRefusedPath);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw EWebDavError(QStringLiteral("Nem sikerült olvasni a feltöltendő fájlt (%1).").arg(SystemText(EBADF)));
    const qint64 local = st.st_size;
    THttpRequest r = RequestTo(FUrl, FUserName, FPassword, FConnection, "PUT", remotePath);
    r.BodyFd = fd;
    r.ContentType = "text/xml";
    r.Cancelled = cancelled;
    if (progress) r.Progress = [&progress](std::int64_t sent, std::int64_t total) { progress(sent, total); };
    THttpResponse answer;
    try {
        answer = Send(r);
    } catch (const EHttpFileError& e) {
        throw EWebDavError(QStringLiteral("Nem sikerült olvasni a feltöltendő fájlt (%1).").arg(SystemText(e.Errno)));
    }
    if (answer.Failure == THttpFailure::Cancelled) return false;
    const bool success = answer.Status == 200 || answer.Status == 201 || answer.Status == 204;
    if (!answer.Answered || !success || !answer.Error.empty()) throw EWebDavError(CloudFailureReason(answer));
    // A success status does not prove that the server kept every byte: it may have answered
    // before it read the rest, which then vanished into the connection's buffers. The server's
    // own figure decides.
    TRemoteEntry entry;
    if (!StatUnlessCancelled(remotePath, cancelled, entry)) return false;
    if (entry.Kind != TRemoteEntry::File || entry.Size != local)
        throw EWebDavError(QStringLiteral("A felhő szervere nem kapta meg a teljes fájlt: %1 bájtból %2 érkezett meg.")
                               .arg(local)
                               .arg(entry.Kind == TRemoteEntry::File && entry.Size >= 0 ? QString::number(entry.Size)
                                                                                        : QStringLiteral("ismeretlen számú")));
    return true;
}

bool TNextcloudClient::StatUnlessCancelled(const QString& remotePath, const TCancelled& cancelled,
                                           TRemoteEntry& entry) {
    try {
        entry = Stat(remotePath, cancelled);
    } catch (const EWebDavError&) {
        if (cancelled && cancelled()) return false;
        throw;
    }
    return true;
}

bool TNextcloudClient::MoveFile(const QString& fromPath, const QString& toPath, const TCancelled& cancelled,
                                bool overwrite) {
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(fromPath) || !StaysInItsFolder(toPath)) throw EWebDavError(kRefusedPath);
    THttpRequest r = RequestTo(FUrl, FUserName, FPassword, FConnection, "MOVE", fromPath);
    const THttpRequest to = RequestTo(FUrl, FUserName, FPassword, FConnection, "MOVE", toPath);
    r.Headers.push_back("Destination: https://" + to.Host + EncodeWirePath(to.Path));
    r.Headers.push_back(overwrite ? "Overwrite: T" : "Overwrite: F");
    r.Cancelled = cancelled;
    const THttpResponse answer = Send(r);
    if (answer.Failure == THttpFailure::Cancelled) return false;
    if (answer.Answered && answer.Error.empty() && (answer.Status == 201 || answer.Status == 204)) return true;
    if (answer.Answered && answer.Error.empty()) throw EWebDavRefused(CloudFailureReason(answer));
    throw EWebDavError(CloudFailureReason(answer));
}

TRemoteEntry TNextcloudClient::Stat(const QString& remotePath, const TCancelled& cancelled, bool asFolder) {
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(remotePath)) throw EWebDavError(kRefusedPath);
    THttpRequest r = RequestTo(FUrl, FUserName, FPassword, FConnection, "PROPFIND", remotePath);
    if (asFolder && r.Path.back() != '/') r.Path += '/';
    r.Headers.push_back("Depth: 0");
    r.Cancelled = cancelled;
    r.MaxAnswerBytes = kLookUpAnswerCap;
    const THttpResponse answer = Send(r);
    if (answer.Answered && answer.Status == 404 && answer.Error.empty()) return {};
    if (!answer.Answered || answer.Status != 207 || !answer.Error.empty()) throw EWebDavError(CloudFailureReason(answer));
    return ParseEntry(answer.Body, r.Path, r.Host, cancelled);
}

bool TNextcloudClient::DeleteFile(const QString& remotePath, const TCancelled& cancelled) {
    TRemoteEntry entry;
    if (!StatUnlessCancelled(remotePath, cancelled, entry)) return false;
    if (entry.Kind == TRemoteEntry::Absent) return true;
    if (entry.Kind == TRemoteEntry::Folder)
        throw EWebDavError(QStringLiteral("A felhőben ezen a néven mappa van, nem fájl; a program nem törli."));
    THttpRequest r = RequestTo(FUrl, FUserName, FPassword, FConnection, "DELETE", remotePath);
    r.Cancelled = cancelled;
    const THttpResponse answer = Send(r);
    if (answer.Failure == THttpFailure::Cancelled) return false;
    if (answer.Answered && answer.Error.empty() &&
        ((answer.Status >= 200 && answer.Status <= 299) || answer.Status == 404))
        return true;
    throw EWebDavError(CloudFailureReason(answer));
}
