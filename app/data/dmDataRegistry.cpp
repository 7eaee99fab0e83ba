// The data module's registry side: the connection to the registry database RIVEDEVA.GDB, the
// login of an Orbisca user, the company-year catalogue, the registry row delete, the company
// data of a company-year database and the SHA3-512 digest of a file.
//
// Every operation opens the connection it needs and closes it again on every path, errors
// included. The registry connection is reused only while it points at the registry that
// orbisca.ini names with the same credentials; a connection pointed elsewhere (at a trimmed
// copy, say) is closed and opened anew.
//
// Passwords (the database account's and the Orbisca user's) are kept in memory only; they reach
// the database only as connection parameters or bound values and are never logged or shown.
#include "dmData.h"

#include "DatabaseFailure.h"
#include "common/LongWork.h"

#include "Firebird.h"
#include "MemTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

// TConnections keeps two attachments. The registry one is shared by ConnectRegistry,
// LoadCompanyYears and UnregisterDatabase. registryParams holds the credentials that
// ReadCompanyData reuses for company-year databases, with only the database name swapped.
struct TData::TConnections {
    Fb::Attachment ibDBCegEv;             // the registry database
    Fb::ConnectParams registryParams;     // parameters of the last registry connection
    Fb::Attachment ibDBCeg;               // one company-year database at a time
};

namespace {

// Returns one row per registered company-year joined with its company. db_selected is the constant
// 0, so every catalogue row starts unticked.
const QString kCatalogueSql = QStringLiteral(
    "SELECT\n"
    "  0 as db_selected, a.db_id, a.db_ceg_id, a.db_datayear, a.db_otherinfo, a.db_path, a.db_version, a.allapot, "
    "a.mekallapot, a.db_sorrend, a.db_csoport, \n"
    "  b.ceg_strid, b.ceg_name, b.ceg_iba_id, b.ceg_type\n"
    "FROM\n"
    "  dbreg a\n"
    "JOIN\n"
    "  cegreg b ON (a.db_ceg_id = b.ceg_id)");

// The name is matched case-insensitively and the password exactly. Both are bound values, never
// spliced into the text.
const QString kLoginSql =
    QStringLiteral("SELECT * FROM userreg WHERE upper(usr_name) = upper(:usr_name) AND usr_pass = :usr_pass");

const QString kUnregisterSql = QStringLiteral("DELETE FROM dbreg WHERE db_id = :id");

// Each column is a scalar subquery on one PR_SETTINGS key, selected from the one-row RDB$DATABASE.
// The result is one row, with NULL where a setting is missing.
const QString kCompanySql = QStringLiteral(
    "SELECT\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegAdoszam') AS Adoszam,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegCegjegyzekSzam') AS Cegjegyzekszam,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegNev_V') AS Cegnev,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegStatisztikaiSzamjel') AS StatisztikaiSzamjel,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegSzekCim') AS Cim,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegSzekHely') AS Telepules,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegSzekIrSzam') AS Iranyitoszam,\n"
    "  (SELECT SET_VALUE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegKonyvvizsgalo') Konyvvizsgalo\n"
    "FROM RDB$DATABASE");

// GetFileHash reads the file in 64 KiB pieces through one buffer allocated once. A 150000-byte
// file is read as 65536, 65536 and 18928 bytes, then 0 ends the loop.
constexpr qint64 kHashPieceSize = 65536;

// Any close error is swallowed so that cleanup in destructors and catch paths never replaces the
// exception already on its way out.
void CloseQuietly(Fb::Attachment& attachment) noexcept {
    try {
        attachment.Close();
    } catch (...) {
    }
}

// Closes a connection when the operation that opened it ends, however it ends.
class CloseOnExit {
public:
    explicit CloseOnExit(Fb::Attachment& attachment) : attachment_(attachment) {}
    ~CloseOnExit() { CloseQuietly(attachment_); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

private:
    // This holds a reference, so the attachment must outlive the guard.
    Fb::Attachment& attachment_;
};

// This is the deleter that lets unique_ptr free the digest context on each path out of
// GetFileHash, including its throws.
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

QString TData::LocalDatabaseFile(const QString& path) { return LocalPathIn(path, AppFolder); }

// With no server IP, the name is resolved to a file under AppFolder. With a server, the name is
// passed unchanged for the server to resolve.
QString TData::DatabaseNameForClient(const QString& name) const {
    return ServerSettings.IP.isEmpty() ? LocalDatabaseFile(name) : name;
}

QString TData::DatabaseConnection(const QString& dbPath) const {
    if (ServerSettings.IP.isEmpty()) return LocalDatabaseFile(dbPath);
    const QString port = ServerSettings.Port.isEmpty() ? QStringLiteral("3050") : ServerSettings.Port;
    return QStringLiteral("%1/%2:%3").arg(ServerSettings.IP, port, dbPath);
}

TData::TData(QObject* parent) : QObject(parent), db_(std::make_unique<TConnections>()) {
    setObjectName(QStringLiteral("Data"));
    kmCegEv = new TMemTable(this);
    kmCegEv->setObjectName(QStringLiteral("kmCegEv"));
    InitSettingsSide();
}

// The connections close themselves with db_.
TData::~TData() = default;

// The settings are read lazily on first use. An open registry is kept only when database, user and
// password all match. registryParams is updated only after Open succeeds, so a failed open leaves
// the previous values.
void TData::ConnectRegistry() {
    if (ServerSettings.Name.isEmpty()) {
        ReadServerSettings();
        if (ServerSettings.Name.isEmpty())
            throw std::runtime_error(QStringLiteral("Az orbisca.ini nem tartalmaz adatbázis adatokat!").toStdString());
    }
    Fb::ConnectParams params;
    params.Database = DatabaseNameForClient(ServerSettings.ConnectionString);
    params.UserName = ServerSettings.UserName;
    params.Password = ServerSettings.Password;

    Fb::Attachment& registry = db_->ibDBCegEv;
    if (registry.IsOpen()) {
        const Fb::ConnectParams& open = registry.Params();
        if (open.Database == params.Database && open.UserName == params.UserName && open.Password == params.Password)
            return;
        CloseQuietly(registry);
    }
    registry.Open(params);
    db_->registryParams = params;
}

void TData::ClearCurrentUser() {
    CurrentUser.LoggedIn = 0;
    CurrentUser.UserName.clear();
    CurrentUser.FullName.clear();
    CurrentUser.Info.clear();
    CurrentUser.Admin = 0;
}

// One TRegistryAccess feeds both steps, so the user found and the credentials stored refer to the
// same registry. TakeLogin runs even when no user matched, so a failed login replaces CurrentUser
// with the unfilled user.
bool TData::Login(const QString& userName, const QString& password) {
    const TRegistryAccess access = RegistryAccess();
    const TDBUserInfo user = FindUser(access, userName, password);
    TakeLogin(access, user);
    return user.LoggedIn != 0;
}

// This uses the same lazy settings read as ConnectRegistry and throws when orbisca.ini names no
// database.
TRegistryAccess TData::RegistryAccess() {
    if (ServerSettings.Name.isEmpty()) {
        ReadServerSettings();
        if (ServerSettings.Name.isEmpty())
            throw std::runtime_error(QStringLiteral("Az orbisca.ini nem tartalmaz adatbázis adatokat!").toStdString());
    }
    return {DatabaseNameForClient(ServerSettings.ConnectionString), ServerSettings.UserName, ServerSettings.Password};
}

// The lookup uses its own short-lived attachment, not ibDBCegEv. The closer is made after Open, so
// a failed Open throws before any guard exists. The transaction and statement are declared after
// the closer and are therefore destroyed before the close.
TDBUserInfo TData::FindUser(const TRegistryAccess& access, const QString& userName, const QString& password) {
    Fb::Attachment registry;
    registry.Open({access.Database, access.UserName, access.Password});
    CloseOnExit closer(registry);
    TDBUserInfo user;
    Fb::Transaction ibTTemp(registry);
    Fb::Statement ibQTemp(ibTTemp, kLoginSql);
    ibQTemp.Bind(QStringLiteral("usr_name"), userName);
    ibQTemp.Bind(QStringLiteral("usr_pass"), password);
    try {
        ibQTemp.Execute();
        // When no row matches, the unfilled user is returned and LoggedIn is left untouched.
        if (!ibQTemp.Fetch()) return user;
    } catch (const Fb::Error& e) {
        // A typed name or password longer than its column equals no stored value.
        if (e.IsStringTruncation()) return user;
        throw;
    }
    user.LoggedIn = 1;
    user.UserName = ibQTemp.Value(QStringLiteral("USR_NAME")).toString();
    user.FullName = ibQTemp.Value(QStringLiteral("USR_FULLNAME")).toString();
    user.Info = ibQTemp.Value(QStringLiteral("USR_INFO")).toString();
    // Only the low byte of USR_ADMIN is kept: 1 stays 1, 257 becomes 1, and 256 becomes 0.
    user.Admin = quint8(ibQTemp.Value(QStringLiteral("USR_ADMIN")).toLongLong() & 0xFF);
    return user;
}

// The stored parameters are what ReadCompanyData later opens company-year databases with.
void TData::TakeLogin(const TRegistryAccess& access, const TDBUserInfo& user) {
    db_->registryParams = {access.Database, access.UserName, access.Password};
    CurrentUser = user;
}

void TData::LoadCompanyYears() {
    QList<TMemField> fields;
    QList<QList<QVariant>> rows;
    // The attach and the query beside the window; stopped, the catalogue stays as it was.
    const bool read = RunLongWork({"data.catalogue", ServerSettings.Name, nullptr,
                                   QStringLiteral("A cég évek beolvasása...")},
                                  [&](const TStopToken& stop) {
                                      ConnectRegistry();
                                      // The guard is on the shared registry attachment, so each
                                      // catalogue read leaves the registry closed and the next
                                      // ConnectRegistry opens it again. The transaction and
                                      // statement below are destroyed before this close.
                                      CloseOnExit closer(db_->ibDBCegEv);
                                      Fb::Transaction ibTCegEv(db_->ibDBCegEv);
                                      Fb::Statement ibQCegEv(ibTCegEv, kCatalogueSql);
                                      ibQCegEv.Execute();
                                      // The table's columns follow the query's result columns, in
                                      // their order, with DB_SELECTED first.
                                      for (int i = 0; i < ibQCegEv.ColumnCount(); ++i)
                                          fields << TMemField{ibQCegEv.ColumnName(i), ibQCegEv.ColumnType(i)};
                                      // The stop token is checked before each fetch, so a stop
                                      // leaves rows holding only what was fetched so far.
                                      while (!stop.Stopped() && ibQCegEv.Fetch()) {
                                          QList<QVariant> row;
                                          row.reserve(fields.size());
                                          for (int i = 0; i < fields.size(); ++i) row << ibQCegEv.Value(i);
                                          rows << row;
                                      }
                                  });
    // The table changes only once the whole result is in, on the window's thread.
    if (read) kmCegEv->LoadFrom(fields, rows);
}

// A failure in ConnectRegistry propagates unchanged. Only failures inside the try become the fixed
// message. An unknown id deletes nothing and still commits without error.
void TData::UnregisterDatabase(int dbId) {
    ConnectRegistry();
    CloseOnExit closer(db_->ibDBCegEv);
    try {
        Fb::Transaction ibTCegEv(db_->ibDBCegEv);
        {
            // The inner block destroys the statement before Commit runs on its transaction.
            Fb::Statement ibQCegEv(ibTCegEv, kUnregisterSql);
            ibQCegEv.Bind(QStringLiteral("id"), dbId);
            ibQCegEv.Execute();
        }
        ibTCegEv.Commit();
    } catch (...) {
        // The transaction has been rolled back by now; the client's own text is not passed on.
        throw std::runtime_error(
            QStringLiteral("Nem sikerült az adatbázist eltávolítani a RIVEDEVA.GDB-ből").toStdString());
    }
}

// This reads the catalogue's current row. An inactive or empty table gives an empty string. In
// local mode DB_PATH is returned as stored; with a server it is prefixed with address and port.
QString TData::GetCurrentDatabasePath() const {
    if (!kmCegEv || !kmCegEv->Active() || kmCegEv->RecordCount() == 0) return QString();
    const QString path = kmCegEv->FieldByName(QStringLiteral("DB_PATH")).toString();
    return ServerSettings.IP.isEmpty() ? path : DatabaseConnection(path);
}

// Any earlier company connection is closed first. data is written only once the row has been
// fetched, and ok is true only on that path. reason, when given, is cleared first and set on every
// false return.
bool TData::ReadCompanyData(const QString& databaseName, TCegInfo& data, QString* reason) {
    Fb::Attachment& ibDBCeg = db_->ibDBCeg;
    CloseQuietly(ibDBCeg);
    bool ok = false;
    if (reason) reason->clear();
    try {
        Fb::ConnectParams params = db_->registryParams;
        // The account is the registry login's; only the database name changes, resolved the same
        // way as the registry's.
        params.Database = DatabaseNameForClient(databaseName);
        ibDBCeg.Open(params);
        Fb::Transaction ibTCeg(ibDBCeg);
        Fb::Statement ibQCeg(ibTCeg, kCompanySql);
        ibQCeg.Execute();
        if (ibQCeg.Fetch()) {
            // Columns are read by upper-case names, since Firebird stores unquoted aliases such as
            // Cegnev in upper case.
            const auto read = [&](const char* column) { return ibQCeg.Value(QLatin1String(column)).toString(); };
            data.Cegnev = read("CEGNEV");
            data.Adoszam = read("ADOSZAM");
            data.Cegjegyzekszam = read("CEGJEGYZEKSZAM");
            data.StatisztikaiSzamjel = read("STATISZTIKAISZAMJEL");
            data.Iranyitoszam = read("IRANYITOSZAM");
            data.Telepules = read("TELEPULES");
            data.Cim = read("CIM");
            data.Konyvvizsgalo = read("KONYVVIZSGALO");
            ok = true;
        } else if (reason) {
            *reason = QStringLiteral("a lekérdezés nem adott vissza sort");
        }
    } catch (const Fb::Error& e) {
        // Fb::Error is caught before std::exception so that database errors get the text that
        // names the database.
        ok = false;
        if (reason) *reason = DatabaseFailureText(e, DatabaseNameForClient(databaseName));
    } catch (const std::exception& e) {
        ok = false;
        if (reason) *reason = QString::fromUtf8(e.what()).trimmed();
    } catch (...) {
        ok = false;
        if (reason) *reason = QStringLiteral("ismeretlen hiba");
    }
    // The transaction and statement have left scope by now, and the close runs after success and
    // after every caught error alike.
    CloseQuietly(ibDBCeg);
    return ok;
}

QString TData::GetFileHash(const QString& fileName) const {
    const QFileInfo info(fileName);
    // A missing path or a directory gives an empty string rather than an error. A file that exists
    // but cannot be opened or read throws.
    if (!info.exists() || info.isDir()) return QString();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(QStringLiteral("Nem sikerült megnyitni a fájlt: %1 (%2)").arg(fileName, file.errorString()).toStdString());

    std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha3_512(), nullptr) != 1)
        throw std::runtime_error("SHA3-512 is not available");
    QByteArray piece(kHashPieceSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(piece.data(), kHashPieceSize);
        if (got < 0)
            throw std::runtime_error(QStringLiteral("Nem sikerült olvasni a fájlt: %1 (%2)").arg(fileName, file.errorString()).toStdString());
        if (got == 0) break;
        // Only the bytes actually read are fed to the digest, so the last, short piece is hashed
        // without the buffer's stale tail.
        EVP_DigestUpdate(ctx.get(), piece.constData(), std::size_t(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    // SHA3-512 yields 64 bytes, so the result is 128 upper-case hex characters.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex().toUpper());
}
