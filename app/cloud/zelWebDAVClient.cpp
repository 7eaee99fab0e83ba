#include "zelWebDAVClient.h"

#include "HttpClient.h"
#include "RoadSteps.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <chrono>
#include <limits>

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
    for (const QString& segment : wirePath.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (!IsPlainDavSegment(segment)) return false;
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
    // The HTTP library's own text is English: the reason is said in Hungarian only.
    const QString detail = QStringLiteral(".");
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
        case THttpFailure::TimeUp:
            return QStringLiteral("A felhő szervere túl lassú: a kérés nem fejeződött be a rá szabott időn belül") +
                   detail;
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
        } else if (IsDav(x, "getetag")) {
            // Compared as the weak comparison does: a tag may lose its weak mark as the file ages
            // (Apache marks one weak within a second of its last change).
            QString tag = x.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
            if (tag.startsWith(QLatin1String("W/"))) tag.remove(0, 2);
            rec.ETag = tag;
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

namespace {

// The length of the UTF-8 sequence at `p` (`left` bytes on), 0 when the bytes there are none.
qsizetype Utf8Length(const uchar* p, qsizetype left) {
    const uchar b = p[0];
    if (b < 0x80) return 1;
    qsizetype n;
    uchar low = 0x80, high = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b == 0xE0) n = 3, low = 0xA0;
    else if (b == 0xED) n = 3, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) n = 3;
    else if (b == 0xF0) n = 4, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) n = 4;
    else if (b == 0xF4) n = 4, high = 0x8F;
    else return 0;
    if (left < n || p[1] < low || p[1] > high) return 0;
    for (qsizetype i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return n;
}

// A document declared (or taken) as UTF-8 that holds bytes which are no UTF-8 (a server may write a
// file's name as it stands on its disk, in a display name): a copy with each such byte replaced
// by U+FFFD, so that one odd name does not make the whole answer unreadable. Empty when the body
// needs no mending (a valid body costs no copy). An href so mended names nothing and is dropped.
QByteArray MendedUtf8(const QByteArray& body) {
    const qsizetype prologEnd = body.startsWith("<?xml") ? body.indexOf("?>") : -1;
    if (prologEnd > 0) {
        const QByteArray prolog = body.left(prologEnd).toLower();
        const qsizetype at = prolog.indexOf("encoding");
        if (at >= 0 && !prolog.mid(at).contains("utf-8")) return {};
    }
    const auto* p = reinterpret_cast<const uchar*>(body.constData());
    const qsizetype size = body.size();
    qsizetype at = 0, n;
    while (at < size && (n = Utf8Length(p + at, size - at)) > 0) at += n;
    if (at == size) return {};
    QByteArray out;
    out.reserve(size + 64);
    out.append(body.constData(), at);
    while (at < size) {
        n = Utf8Length(p + at, size - at);
        if (n > 0) {
            out.append(body.constData() + at, n);
            at += n;
        } else {
            out.append("\xEF\xBF\xBD");
            ++at;
        }
    }
    return out;
}

}  // namespace

TMultistatus ReadMultistatus(const QByteArray& body, const std::function<bool()>& cancelled,
                             std::size_t maxResponses) {
    TMultistatus out;
    const QByteArray mended = MendedUtf8(body);
    QXmlStreamReader x(mended.isEmpty() ? body : mended);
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
        if (ReadDavResponse(x, rec) && (mended.isEmpty() || !rec.Name.contains(QChar::ReplacementCharacter)))
            out.Records.append(rec);
    }
    out.WellFormed = !x.hasError() && seenRoot;
    if (!out.WellFormed) out.Records.clear();
    return out;
}

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

QByteArray DavSegmentBytes(const QString& segment) {
    const QByteArray in = segment.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const int high = in[i] == '%' && i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(in[i + 2]) : -1;
        if (low >= 0) {
            out += char(high << 4 | low);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

QString DecodedDavSegment(const QString& segment) {
    if (!segment.contains(QLatin1Char('%'))) return segment;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(DavSegmentBytes(segment));
    return utf8.hasError() ? segment : decoded;
}

bool IsPlainDavSegment(const QString& segment) {
    const QByteArray name = DavSegmentBytes(segment);
    return name != "." && name != ".." && !name.contains('/');
}

QList<QByteArray> DavPathBytes(const QString& hrefOrPath) {
    QString path = hrefOrPath;
    const qsizetype scheme = path.indexOf(QStringLiteral("://"));
    if (scheme > 0 && !path.left(scheme).contains(QLatin1Char('/'))) {
        const qsizetype slash = path.indexOf(QLatin1Char('/'), scheme + 3);
        path = slash < 0 ? QString() : path.mid(slash);
    }
    QList<QByteArray> out;
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) out.append(DavSegmentBytes(segment));
    return out;
}

bool SameDavPath(const QString& a, const QString& b) { return DavPathBytes(a) == DavPathBytes(b); }

long CloudTotalTimeoutMs(const TCloudConnection& connection, qint64 bulkBytes) {
    const long long wait = connection.WaitTimeoutMs > 0 ? connection.WaitTimeoutMs : 90000;
    const long long rate = std::max(1, connection.MinBytesPerSecond);
    const long long total = wait + std::max<qint64>(0, bulkBytes) / rate * 1000 + (bulkBytes % rate ? 1000 : 0);
    return long(std::min<long long>(total, std::numeric_limits<long>::max()));
}

THttpResponse CloudSend(THttpRequest request, const TCloudConnection& connection, qint64 bulkBytes) {
    request.WaitTimeoutMs = connection.WaitTimeoutMs;
    const long total = CloudTotalTimeoutMs(connection, bulkBytes);
    // A caller may have less time left (a check made of more than one request).
    request.TotalTimeoutMs = request.TotalTimeoutMs > 0 ? std::min(request.TotalTimeoutMs, total) : total;
    std::string method = request.Method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    obt::steps::Report(obt::steps::TStepKind::Request, "cloud." + method,
                       "https://" + request.Host + EncodeWirePath(request.Path));
    return HttpSend(request);
}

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
    // The path as it went on the wire: the server decoded it once, as the href is decoded here.
    const QString asked = QString::fromStdString(EncodeWirePath(askedPath));
    const QString origin = QStringLiteral("https://") + QString::fromStdString(host) + QLatin1Char('/');
    const TSearchRec* own = nullptr;
    for (const TSearchRec& rec : records) {
        if (rec.Name.contains(QStringLiteral("://")) && !rec.Name.startsWith(origin, Qt::CaseInsensitive)) continue;
        if (!SameDavPath(rec.Name, asked)) continue;
        if (own && ((own->Attr & faDirectory) != (rec.Attr & faDirectory) || own->Size != rec.Size || own->ETag != rec.ETag))
            return nullptr;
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
    entry.ETag = rec->ETag;
    return entry;
}

const QString kUserNameIsAFile = QStringLiteral("A felhőben a felhasználó nevén nem mappa van, hanem fájl.");

}  // namespace

bool TNextcloudClient::NamesAFile(const THttpRequest& asked, const std::function<bool()>& cancelled,
                                  std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 100 || (cancelled && cancelled())) return false;
    THttpRequest r = asked;
    while (r.Path.size() > 1 && r.Path.back() == '/') r.Path.pop_back();
    r.TotalTimeoutMs = long(left.count());
    const THttpResponse answer = CloudSend(r, FConnection);
    if (!answer.Answered || !answer.Error.empty() || answer.Status != 207) return false;
    const TMultistatus list = ReadMultistatus(QByteArray::fromStdString(answer.Body), cancelled);
    if (!list.WellFormed || !list.DavRoot) return false;
    const TSearchRec* own = ResponseFor(list.Records, r.Path, r.Host);
    return own && !(own->Attr & faDirectory);
}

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
    r.MaxAnswerBytes = kLookUpAnswerCap;
    r.Cancelled = cancelled;
    // The whole check, a second look included, keeps to the bound of one look-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CloudTotalTimeoutMs(FConnection, 0));
    const THttpResponse answer = CloudSend(r, FConnection);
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
    } else if (answer.Status != 207 && answer.Status >= 400 && answer.Status <= 499 &&
               NamesAFile(r, cancelled, deadline)) {
        // Asked as a collection, a file under the user's name is refused with a status of the
        // server's choice (403, 404, 409, ...): the look-up of the name itself tells why.
        result.Failure = TLoginFailure::NoFolder;
        result.Reason = kUserNameIsAFile;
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
            result.Reason = kUserNameIsAFile;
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
                                  const TProgress& progress, TRemoteEntry* stored) {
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
    // The digest of what goes out: a later look can tell the file by its bytes.
    QCryptographicHash digest(QCryptographicHash::Sha3_512);
    r.BodyRead = [&digest](const char* data, std::size_t size) { digest.addData(QByteArrayView(data, qsizetype(size))); };
    if (progress) r.Progress = [&progress](std::int64_t sent, std::int64_t total) { progress(sent, total); };
    THttpResponse answer;
    try {
        answer = CloudSend(r, FConnection, local);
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
    entry.Sha3 = QString::fromLatin1(digest.result().toHex().toUpper());
    if (stored) *stored = entry;
    return true;
}

bool TNextcloudClient::FileSha3(const QString& remotePath, qint64 size, QString& sha3, const TCancelled& cancelled) {
    sha3.clear();
    RequireCloudServer(HostOf(FUrl));
    if (!StaysInItsFolder(remotePath)) throw EWebDavError(kRefusedPath);
    THttpRequest r = RequestTo(FUrl, FUserName, FPassword, FConnection, "GET", remotePath);
    r.Cancelled = cancelled;
    // A byte past the size shows another file: the reading ends there.
    r.MaxAnswerBytes = std::size_t(std::max<qint64>(size, 0)) + 1;
    QCryptographicHash digest(QCryptographicHash::Sha3_512);
    qint64 got = 0;
    r.AnswerPiece = [&](const char* data, std::size_t n) {
        got += qint64(n);
        digest.addData(QByteArrayView(data, qsizetype(n)));
    };
    const THttpResponse answer = CloudSend(r, FConnection, size);
    if (answer.Failure == THttpFailure::Cancelled) return false;
    if (answer.Failure == THttpFailure::TooLarge) return true;
    if (!answer.Answered || answer.Status != 200 || !answer.Error.empty()) throw EWebDavError(CloudFailureReason(answer));
    if (got == size) sha3 = QString::fromLatin1(digest.result().toHex().toUpper());
    return true;
}

bool SameRemoteFile(const TRemoteEntry& known, const TRemoteEntry& seen) {
    if (seen.Kind != TRemoteEntry::File || (known.Size >= 0 && seen.Size != known.Size)) return false;
    if (!known.ETag.isEmpty() && !seen.ETag.isEmpty() && known.ETag != seen.ETag) return false;
    return !known.Modified.isValid() || !seen.Modified.isValid() || known.Modified == seen.Modified;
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
    const THttpResponse answer = CloudSend(r, FConnection);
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
    const THttpResponse answer = CloudSend(r, FConnection);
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
    const THttpResponse answer = CloudSend(r, FConnection);
    if (answer.Failure == THttpFailure::Cancelled) return false;
    if (answer.Answered && answer.Error.empty() &&
        ((answer.Status >= 200 && answer.Status <= 299) || answer.Status == 404))
        return true;
    throw EWebDavError(CloudFailureReason(answer));
}
