/*
 * Wraps the Firebird client API for Qt code. An Attachment holds a database handle and a list of
 * its live Transactions. A Transaction starts, commits or rolls back work on that handle. A
 * Statement prepares SQL whose ":name" parameters are turned into "?", binds QVariants into input
 * descriptors, executes, and fetches rows into fixed output buffers that Read turns back into
 * QVariants. Text crosses the connection as CP1250. Failed status vectors become Fb::Error. Calls
 * must go in this order: attach, start a transaction, prepare, bind every parameter, execute,
 * fetch, read values. Closing or moving an Attachment rolls back or repoints its transactions.
 */
#include "Firebird.h"

#include "CodePage.h"

#include <ibase.h>
#include <langinfo.h>

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

namespace Fb {

namespace {

// Passed to every prepare, describe, execute and fetch call, and set on databases this file
// creates.
constexpr int kDialect = 3;
// Character set ids as they appear in the low byte of a text column's sqlsubtype.
constexpr int kCharsetNone = 0;
constexpr int kCharsetOctets = 1;

// Characters that CP1250 lacks become '?'. Used for SQL text and string parameters, to match the
// WIN1250 connection set in ConnectionBlock.
std::string ToCp1250(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return obt::Utf8ToCodePage(obt::CodePage::Ansi1250, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

// Goes by length, not a terminator, so CHAR padding and VARYING data can be passed by pointer and
// size.
QString FromCp1250(const char* bytes, std::size_t length) {
    return QString::fromStdString(obt::CodePageToUtf8(obt::CodePage::Ansi1250, std::string_view(bytes, length)));
}

// The client's messages: UTF-8 where they are valid UTF-8 (file names, engine texts), else the
// connection's CP1250 (texts of user exceptions, for example).
QString DecodeClientText(const std::string& bytes) {
    // Plain ASCII passes this test and reads the same under either decoding, so only texts with
    // bytes above 0x7F depend on which branch runs.
    if (obt::IsValidUtf8(bytes)) return QString::fromStdString(bytes);
    return FromCp1250(bytes.data(), bytes.size());
}

// Walks the status vector twice: once by hand to collect every gds code, the string arguments and
// the first system errno, and once through fb_interpret to get the readable message lines. gdsCode
// is the first code only when the vector opens with a gds entry, otherwise 0.
Error MakeError(const ISC_STATUS* status) {
    const long sqlCode = isc_sqlcode(status);
    const long gdsCode = (status[0] == isc_arg_gds) ? long(status[1]) : 0;
    std::vector<long> codes;
    QStringList arguments;
    int systemError = 0;
    for (const ISC_STATUS* s = status; *s != isc_arg_end;) {
        const ISC_STATUS kind = *s++;
        if (kind == isc_arg_gds) codes.push_back(long(*s));
        else if (kind == isc_arg_string)
            arguments << DecodeClientText(reinterpret_cast<const char*>(*s));
        else if (kind == isc_arg_cstring)
            arguments << DecodeClientText(std::string(reinterpret_cast<const char*>(s[1]), std::size_t(s[0])));
        else if (kind == isc_arg_unix && systemError == 0)
            systemError = int(*s);
        // A counted string takes two slots (length, then pointer); every other kind takes one
        // value slot after its kind.
        s += (kind == isc_arg_cstring) ? 2 : 1;
    }
    QStringList lines;
    const ISC_STATUS* p = status;
    // Each fb_interpret call writes one message line into the buffer and advances p. A return of 0
    // ends the message.
    char buffer[1024];
    while (fb_interpret(buffer, sizeof buffer, &p) > 0) lines << DecodeClientText(buffer);
    // Keeps the error's text from being empty even when fb_interpret yields no line.
    if (lines.isEmpty()) lines << QStringLiteral("Unknown Firebird error");
    return Error(lines.join(QLatin1Char('\n')), sqlCode, gdsCode, std::move(codes), std::move(arguments), systemError);
}

[[noreturn]] void Raise(const ISC_STATUS* status) { throw MakeError(status); }

// A status vector reports an error when it opens with isc_arg_gds (1) followed by a non-zero code.
inline bool Failed(const ISC_STATUS* status) { return status[0] == 1 && status[1] != 0; }

void Check(const ISC_STATUS* status) {
    if (Failed(status)) Raise(status);
}

// Connection parameters: version byte, then tag, length, value.
class ParamBlock {
public:
    // The version byte must come first. Each later entry is tag, one length byte, value.
    ParamBlock() { bytes_.push_back(char(isc_dpb_version1)); }
    void AddString(char tag, const std::string& value) {
        // An empty value is left out entirely, not sent as a zero-length entry. A value longer
        // than 255 bytes is cut to its first 255, since its length must fit in one byte.
        if (value.empty()) return;
        bytes_.push_back(tag);
        const std::size_t len = value.size() > 255 ? 255 : value.size();
        bytes_.push_back(char(len));
        bytes_.append(value.data(), len);
    }
    // A flag is a tag with length 0 and no value.
    void AddFlag(char tag) {
        bytes_.push_back(tag);
        bytes_.push_back(char(0));
    }
    // Four bytes, least significant first. For example 8192 becomes 00 20 00 00.
    void AddInt(char tag, int value) {
        bytes_.push_back(tag);
        bytes_.push_back(char(4));
        for (int i = 0; i < 4; ++i) bytes_.push_back(char((unsigned(value) >> (8 * i)) & 0xFF));
    }
    const char* data() const { return bytes_.data(); }
    // The client API takes the block length as a short.
    short size() const { return short(bytes_.size()); }

private:
    std::string bytes_;
};

// The client converts database file names between UTF-8 and the character set of the process's
// locale. A process still in the plain "C" locale would refuse every name with a letter beyond
// ASCII, while file names on disk are UTF-8 (as Qt writes them): use the UTF-8 variant of "C".
void EnsureUtf8FileNames() {
    // The static initialiser runs once per process, even with several threads. Only LC_CTYPE
    // changes. If the "C.UTF-8" locale is missing, setlocale fails and leaves the locale as it
    // was.
    static const bool done = [] {
        const char* codeset = nl_langinfo(CODESET);
        if (!codeset || std::strcmp(codeset, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
        return true;
    }();
    (void)done;
}

// Every attachment made here uses this block. Create adds its own entries to it.
ParamBlock ConnectionBlock(const ConnectParams& params) {
    EnsureUtf8FileNames();
    ParamBlock dpb;
    // Names, user and password are handed over as UTF-8; the client converts them for the server.
    dpb.AddFlag(char(isc_dpb_utf8_filename));
    dpb.AddString(char(isc_dpb_user_name), params.UserName.toStdString());
    dpb.AddString(char(isc_dpb_password), params.Password.toStdString());
    // The connection character set. It must stay WIN1250, because all SQL text, parameters and
    // results in this file are converted as CP1250.
    dpb.AddString(char(isc_dpb_lc_ctype), "WIN1250");
    return dpb;
}

std::string DatabaseNameBytes(const QString& name) { return name.toStdString(); }

// calloc zeroes every descriptor field. sqln is the capacity the client may fill, and the client
// reports the real count in sqld. A count below 1 still gets room for one variable.
XSQLDA* AllocSqlda(int count) {
    if (count < 1) count = 1;
    auto* sqlda = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(count)));
    sqlda->version = SQLDA_VERSION1;
    sqlda->sqln = short(count);
    return sqlda;
}

// The descriptors come from calloc, so they must be released with free, not delete.
struct SqldaDeleter {
    void operator()(XSQLDA* p) const { std::free(p); }
};
using SqldaPtr = std::unique_ptr<XSQLDA, SqldaDeleter>;

// Parameters written ":name" become "?"; quoted texts are left alone.
QString ConvertNamedParams(const QString& sql, QStringList& names) {
    // Appends one entry to `names` for each placeholder, in order: the name for ":name" and an
    // empty string for a plain "?". For example "a = :id and b = ? and c = ':x'" gives "a = ? and
    // b = ? and c = ':x'" with names ["id", ""].
    QString out;
    out.reserve(sql.size());
    QChar quote;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql[i];
        // Inside quotes everything is copied until the same quote character comes back. A doubled
        // quote closes and at once reopens, so it stays inside.
        if (!quote.isNull()) {
            out += c;
            if (c == quote) quote = QChar();
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            out += c;
            continue;
        }
        if (c == QLatin1Char('?')) {
            names << QString();
            out += c;
            continue;
        }
        // Only a colon followed by a letter or underscore starts a name. Inputs such as "::" or
        // ":1" are copied unchanged.
        if (c == QLatin1Char(':') && i + 1 < sql.size() &&
            (sql[i + 1].isLetter() || sql[i + 1] == QLatin1Char('_'))) {
            qsizetype j = i + 1;
            while (j < sql.size() && (sql[j].isLetterOrNumber() || sql[j] == QLatin1Char('_') || sql[j] == QLatin1Char('$'))) ++j;
            names << sql.mid(i + 1, j - i - 1);
            out += QLatin1Char('?');
            // One less than the end of the name, because the loop's ++i steps onto it.
            i = j - 1;
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// what() carries the UTF-8 form of the message. The other fields keep the parsed parts of the
// status vector.
Error::Error(const QString& message, long sqlCode, long gdsCode, std::vector<long> codes, QStringList arguments,
             int systemError)
    : std::runtime_error(message.toStdString()),
      message_(message),
      sqlCode_(sqlCode),
      gdsCode_(gdsCode),
      codes_(std::move(codes)),
      arguments_(std::move(arguments)),
      systemError_(systemError) {}

// Searches every gds code of the status vector, not only the first one.
bool Error::HasCode(long code) const { return std::find(codes_.begin(), codes_.end(), code) != codes_.end(); }

bool Error::IsStringTruncation() const { return HasCode(isc_string_truncation); }

// ---------------------------------------------------------------------------------------------
// Attachment

Attachment::Attachment() = default;

// A failing detach must not leave the destructor. Transactions still listed lose their back
// pointer, so their own destructor's Detach does not touch this object.
Attachment::~Attachment() {
    try {
        Close();
    } catch (...) {
    }
    for (Transaction* tr : transactions_) tr->attachment_ = nullptr;
}

// The source's list is cleared explicitly, so that its destructor does not null the back pointers
// that were just moved here.
Attachment::Attachment(Attachment&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      params_(std::move(other.params_)),
      transactions_(std::move(other.transactions_)) {
    other.transactions_.clear();
    for (Transaction* tr : transactions_) tr->attachment_ = this;
}

// The old handle is closed first, and its transactions are unhooked before the list is replaced.
// Otherwise they would keep pointing at an attachment that no longer lists them.
Attachment& Attachment::operator=(Attachment&& other) noexcept {
    if (this != &other) {
        try {
            Close();
        } catch (...) {
        }
        for (Transaction* tr : transactions_) tr->attachment_ = nullptr;
        handle_ = std::exchange(other.handle_, 0);
        params_ = std::move(other.params_);
        transactions_ = std::move(other.transactions_);
        other.transactions_.clear();
        for (Transaction* tr : transactions_) tr->attachment_ = this;
    }
    return *this;
}

void Attachment::RollbackTransactions() noexcept {
    // Rollback ignores errors and clears each handle. The transactions stay in the list until they
    // are destroyed.
    for (Transaction* tr : transactions_) tr->Rollback();
}

// handle_ and params_ are set only after a successful attach, so a failed Open leaves the
// attachment closed.
void Attachment::Open(const ConnectParams& params) {
    Close();
    ISC_STATUS_ARRAY status;
    const ParamBlock dpb = ConnectionBlock(params);
    const std::string name = DatabaseNameBytes(params.Database);
    isc_db_handle handle = 0;
    isc_attach_database(status, 0, name.c_str(), &handle, dpb.size(), dpb.data());
    if (Failed(status)) {
        // A handle the client may have set despite the failure is detached so that it is not held,
        // with its status discarded in favour of the original error.
        if (handle) {
            ISC_STATUS_ARRAY ignored;
            isc_detach_database(ignored, &handle);
        }
        Raise(status);
    }
    handle_ = handle;
    params_ = params;
}

// Adds the default character set, dialect and an 8192-byte page size to the connection block. As
// with Open, the state changes only on success.
void Attachment::Create(const ConnectParams& params) {
    Close();
    ISC_STATUS_ARRAY status;
    ParamBlock dpb = ConnectionBlock(params);
    dpb.AddString(char(isc_dpb_set_db_charset), "WIN1250");
    dpb.AddInt(char(isc_dpb_sql_dialect), kDialect);
    dpb.AddInt(char(isc_dpb_page_size), 8192);
    const std::string name = DatabaseNameBytes(params.Database);
    isc_db_handle handle = 0;
    isc_create_database(status, 0, name.c_str(), &handle, dpb.size(), dpb.data(), 0);
    Check(status);
    handle_ = handle;
    params_ = params;
}

void Attachment::Close() {
    if (!handle_) return;
    // The client refuses to detach while a transaction is active.
    RollbackTransactions();
    // handle_ is cleared before the detach, so the attachment counts as closed even when the
    // detach fails and Check throws.
    isc_db_handle handle = std::exchange(handle_, 0);
    params_ = ConnectParams();
    ISC_STATUS_ARRAY status;
    isc_detach_database(status, &handle);
    Check(status);
}

// Requires an open attachment. On success the handle is gone with the database, so handle_ is
// simply zeroed.
void Attachment::Drop() {
    if (!handle_) throw Error(QStringLiteral("Database is not attached"));
    ISC_STATUS_ARRAY status;
    RollbackTransactions();
    isc_db_handle handle = handle_;
    isc_drop_database(status, &handle);
    if (Failed(status)) {
        // The error is built before Close, which reuses no status but may throw. Close is tried so
        // the attachment ends closed, and the drop's own error is the one rethrown.
        const Error failure = MakeError(status);
        try {
            Close();
        } catch (...) {
        }
        throw failure;
    }
    handle_ = 0;
    params_ = ConnectParams();
}

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Attachment& attachment) : attachment_(&attachment) {
    // The transaction is listed before it is started, so that Detach can take it out again if the
    // start fails.
    if (!attachment.IsOpen()) throw Error(QStringLiteral("Database is not attached"));
    attachment.transactions_.push_back(this);
    // Read-committed with record versions, writable, and without waiting: a lock conflict fails at
    // once instead of blocking.
    static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_nowait};
    ISC_STATUS_ARRAY status;
    isc_tr_handle handle = 0;
    isc_start_transaction(status, &handle, 1, attachment.Handle(), short(sizeof tpb), tpb);
    if (Failed(status)) {
        Detach();
        Raise(status);
    }
    // The handle is kept only after a successful start. IsActive and every method here test
    // handle_.
    handle_ = handle;
}

// Uncommitted work is rolled back, then the transaction takes itself out of its attachment's list.
Transaction::~Transaction() {
    Rollback();
    Detach();
}

void Transaction::Detach() noexcept {
    if (!attachment_) return;
    auto& list = attachment_->transactions_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

// handle_ is cleared only when the commit succeeds. After a failed commit the transaction stays
// active, and the destructor rolls it back.
void Transaction::Commit() {
    if (!handle_) throw Error(QStringLiteral("Transaction is not active"));
    ISC_STATUS_ARRAY status;
    isc_commit_transaction(status, &handle_);
    Check(status);
    handle_ = 0;
}

// Errors are ignored and the handle is cleared either way, so this never throws and may be called
// repeatedly.
void Transaction::Rollback() noexcept {
    if (!handle_) return;
    ISC_STATUS_ARRAY status;
    isc_rollback_transaction(status, &handle_);
    handle_ = 0;
}

// Runs one statement with no parameters and no result set, sent as CP1250 text.
void Transaction::ExecuteImmediate(const QString& sql) {
    if (!handle_ || !attachment_) throw Error(QStringLiteral("Transaction is not active"));
    const std::string text = ToCp1250(sql);
    ISC_STATUS_ARRAY status;
    isc_dsql_execute_immediate(status, attachment_->Handle(), &handle_, 0, text.c_str(), kDialect, nullptr);
    Check(status);
}

// ---------------------------------------------------------------------------------------------
// Statement

struct Statement::Impl {
    // Execute, Fetch and blob reads use this transaction's handles, so the statement must not
    // outlive it.
    Transaction* tr = nullptr;
    isc_stmt_handle stmt = 0;
    // The statement kind reported by the server. It decides whether Execute opens a cursor or uses
    // execute2.
    int type = 0;
    // True from an Execute of a select until a fetch reaches the end or fails.
    bool cursorOpen = false;
    SqldaPtr out;
    SqldaPtr in;
    // One buffer per column, with each sqldata pointing inside it. The vectors are sized once by
    // PrepareOutput and must not be reallocated afterwards.
    std::vector<std::vector<char>> outBuffers;
    std::vector<short> outNulls;
    QStringList paramNames;
    QVariantList params;
    // Every parameter must be bound before Execute. Bound values are kept, so a later Execute
    // reuses them.
    std::vector<bool> bound;
    // Input buffers live until the next execution.
    std::vector<std::vector<char>> inBuffers;
    std::vector<short> inNulls;
    // The server's description, kept apart from the descriptor, because PrepareInput overwrites
    // type, length, subtype and scale for each value.
    std::vector<std::pair<short, short>> inDescribed;  // described type and length of each parameter
    std::vector<short> inDescribedSubtype;
    std::vector<short> inDescribedScale;

    void FreeStatement() {
        if (!stmt) return;
        ISC_STATUS_ARRAY status;
        // DSQL_drop releases the statement handle itself. Its status is not checked.
        isc_dsql_free_statement(status, &stmt, DSQL_drop);
        stmt = 0;
    }

    void CloseCursor() {
        if (!cursorOpen) return;
        cursorOpen = false;
        ISC_STATUS_ARRAY status;
        // DSQL_close ends only the cursor, so the prepared statement can be executed again.
        isc_dsql_free_statement(status, &stmt, DSQL_close);
    }

    // A VARYING column gets two extra bytes for its length prefix, and every column gets one spare
    // byte. For example, VARCHAR(10) reports sqllen 10 and gets a 13-byte buffer. Setting the
    // nullable bit makes the client fill sqlind for every column, which Read tests.
    void PrepareOutput() {
        const int n = out->sqld;
        outBuffers.assign(std::size_t(n), {});
        outNulls.assign(std::size_t(n), 0);
        for (int i = 0; i < n; ++i) {
            XSQLVAR& v = out->sqlvar[i];
            std::size_t size = std::size_t(v.sqllen);
            if ((v.sqltype & ~1) == SQL_VARYING) size += 2;
            outBuffers[std::size_t(i)].assign(size + 1, 0);
            v.sqldata = outBuffers[std::size_t(i)].data();
            v.sqlind = &outNulls[std::size_t(i)];
            v.sqltype = short(v.sqltype | 1);
        }
    }

    // Reads the whole blob in segments of up to 32768 bytes. isc_segment marks a partial segment
    // with more to follow, and isc_segstr_eof ends the data. A text blob is decoded from CP1250
    // and returned. Otherwise the bytes go to *raw and an empty string is returned.
    QString ReadBlob(ISC_QUAD id, bool text, QByteArray* raw) const {
        ISC_STATUS_ARRAY status;
        isc_blob_handle blob = 0;
        isc_open_blob2(status, tr->Owner().Handle(), tr->Handle(), &blob, &id, 0, nullptr);
        Check(status);
        std::string data;
        char segment[32768];
        for (;;) {
            unsigned short got = 0;
            const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof segment, segment);
            if (rc == 0 || rc == isc_segment) {
                data.append(segment, got);
                continue;
            }
            if (rc == isc_segstr_eof) break;
            // The blob is closed with its status discarded, so that the read error is the one
            // raised.
            ISC_STATUS_ARRAY ignored;
            isc_close_blob(ignored, &blob);
            Raise(status);
        }
        isc_close_blob(status, &blob);
        if (!text) {
            if (raw) *raw = QByteArray(data.data(), qsizetype(data.size()));
            return {};
        }
        return FromCp1250(data.data(), data.size());
    }

    QVariant Read(int index) const {
        const XSQLVAR& v = out->sqlvar[index];
        // sqlind below 0 marks SQL NULL, which becomes an invalid QVariant.
        if ((v.sqltype & 1) && v.sqlind && *v.sqlind < 0) return {};
        const char* p = v.sqldata;
        const int charset = v.sqlsubtype & 0xFF;
        switch (v.sqltype & ~1) {
            case SQL_TEXT: {
                // OCTETS data is returned as raw bytes, padding included.
                if (charset == kCharsetOctets) return QByteArray(p, v.sqllen);
                // CHAR comes padded with blanks, which SQL itself ignores; they are dropped so that
                // a CHAR identifier can name a folder.
                std::size_t len = std::size_t(v.sqllen);
                while (len > 0 && p[len - 1] == ' ') --len;
                return FromCp1250(p, len);
            }
            case SQL_VARYING: {
                short len = 0;
                std::memcpy(&len, p, sizeof len);
                // VARYING data starts with a two-byte length in host order, followed by that many
                // bytes.
                if (charset == kCharsetOctets) return QByteArray(p + 2, len);
                return FromCp1250(p + 2, std::size_t(len));
            }
            case SQL_SHORT: {
                short value;
                std::memcpy(&value, p, sizeof value);
                // A negative scale marks NUMERIC or DECIMAL. For example, stored 12345 with scale
                // -2 reads as 123.45, as a double.
                if (v.sqlscale < 0) return double(value) / std::pow(10.0, -v.sqlscale);
                return int(value);
            }
            case SQL_LONG: {
                ISC_LONG value;
                std::memcpy(&value, p, sizeof value);
                if (v.sqlscale < 0) return double(value) / std::pow(10.0, -v.sqlscale);
                return int(value);
            }
            case SQL_INT64: {
                ISC_INT64 value;
                std::memcpy(&value, p, sizeof value);
                if (v.sqlscale < 0) return double(value) / std::pow(10.0, -v.sqlscale);
                return qlonglong(value);
            }
            case SQL_FLOAT: {
                float value;
                std::memcpy(&value, p, sizeof value);
                return double(value);
            }
            case SQL_DOUBLE:
            case SQL_D_FLOAT: {
                double value;
                std::memcpy(&value, p, sizeof value);
                return value;
            }
            case SQL_BOOLEAN:
                return *reinterpret_cast<const unsigned char*>(p) != 0;
            case SQL_TYPE_DATE: {
                ISC_DATE value;
                std::memcpy(&value, p, sizeof value);
                struct tm t {};
                isc_decode_sql_date(&value, &t);
                return QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
            }
            case SQL_TYPE_TIME: {
                ISC_TIME value;
                std::memcpy(&value, p, sizeof value);
                struct tm t {};
                isc_decode_sql_time(&value, &t);
                // ISC_TIME counts ten-thousandths of a second. The remainder modulo 10000 is the
                // fraction, and /10 gives milliseconds. For example, a fraction of 1234 becomes
                // 123 ms.
                return QTime(t.tm_hour, t.tm_min, t.tm_sec, int((value % 10000) / 10));
            }
            case SQL_TIMESTAMP: {
                ISC_TIMESTAMP value;
                std::memcpy(&value, p, sizeof value);
                struct tm t {};
                isc_decode_timestamp(&value, &t);
                return QDateTime(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday),
                                 QTime(t.tm_hour, t.tm_min, t.tm_sec, int((value.timestamp_time % 10000) / 10)));
            }
            case SQL_BLOB: {
                ISC_QUAD id;
                std::memcpy(&id, p, sizeof id);
                // Subtype 1 is a text blob and comes back as a QString. Every other subtype comes
                // back as bytes.
                if (v.sqlsubtype == 1) return ReadBlob(id, true, nullptr);
                QByteArray raw;
                ReadBlob(id, false, &raw);
                return raw;
            }
            default:
                throw Error(QStringLiteral("Unsupported column type %1 of column %2")
                                .arg(v.sqltype & ~1)
                                .arg(QString::fromLatin1(v.aliasname, v.aliasname_length)));
        }
    }

    // Fills the input descriptors from the bound values.
    void PrepareInput() {
        // Rebuilds every input descriptor from the bound values before each execution. Scale and
        // subtype are first restored from the description, because an earlier value may have
        // changed them. Each value is then sent in its own type, and the server converts it to the
        // described one.
        const int n = in->sqld;
        inBuffers.assign(std::size_t(n), {});
        inNulls.assign(std::size_t(n), 0);
        for (int i = 0; i < n; ++i) {
            XSQLVAR& v = in->sqlvar[i];
            const QVariant& value = params[i];
            auto& buf = inBuffers[std::size_t(i)];
            v.sqlind = &inNulls[std::size_t(i)];
            v.sqlscale = inDescribedScale[std::size_t(i)];
            v.sqlsubtype = inDescribedSubtype[std::size_t(i)];
            const short describedType = inDescribed[std::size_t(i)].first;
            // NULL is sent with the described type and the nullable bit, an indicator of -1 and a
            // zeroed buffer, which is two bytes longer for a possible VARYING prefix.
            if (value.isNull()) {
                inNulls[std::size_t(i)] = -1;
                v.sqltype = short(describedType | 1);
                v.sqllen = inDescribed[std::size_t(i)].second;
                buf.assign(std::size_t(v.sqllen) + 2, 0);
                v.sqldata = buf.data();
                continue;
            }
            // Marks the value nullable with indicator 0 and copies it into its own buffer. An
            // empty value still gets one byte, so sqldata is never the data of an empty vector.
            auto put = [&](short type, const void* data, std::size_t size) {
                v.sqltype = short(type | 1);
                v.sqllen = short(size);
                buf.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
                if (buf.empty()) buf.push_back(0);
                v.sqldata = buf.data();
            };
            switch (value.typeId()) {
                case QMetaType::Bool:
                    // Sent as a native boolean only when the parameter is described as BOOLEAN.
                    // Otherwise it falls through and is sent as the integer 0 or 1.
                    if (describedType == SQL_BOOLEAN) {
                        const unsigned char b = value.toBool() ? 1 : 0;
                        v.sqlscale = 0;
                        put(SQL_BOOLEAN, &b, 1);
                        break;
                    }
                    [[fallthrough]];
                case QMetaType::Int:
                case QMetaType::UInt:
                case QMetaType::Long:
                case QMetaType::LongLong:
                case QMetaType::Short:
                case QMetaType::UShort:
                case QMetaType::UChar:
                case QMetaType::Char:
                case QMetaType::SChar: {
                    // Every integer type is sent as a 64-bit integer with scale 0, and the server
                    // converts it.
                    const ISC_INT64 x = value.toLongLong();
                    v.sqlscale = 0;
                    put(SQL_INT64, &x, sizeof x);
                    break;
                }
                case QMetaType::ULong:
                case QMetaType::ULongLong: {
                    const ISC_INT64 x = ISC_INT64(value.toULongLong());
                    v.sqlscale = 0;
                    put(SQL_INT64, &x, sizeof x);
                    break;
                }
                case QMetaType::Double:
                case QMetaType::Float: {
                    const double x = value.toDouble();
                    v.sqlscale = 0;
                    put(SQL_DOUBLE, &x, sizeof x);
                    break;
                }
                case QMetaType::QDate: {
                    const QDate d = value.toDate();
                    struct tm t {};
                    t.tm_year = d.year() - 1900;
                    t.tm_mon = d.month() - 1;
                    t.tm_mday = d.day();
                    ISC_DATE x;
                    isc_encode_sql_date(&t, &x);
                    v.sqlscale = 0;
                    put(SQL_TYPE_DATE, &x, sizeof x);
                    break;
                }
                case QMetaType::QTime: {
                    const QTime tm = value.toTime();
                    struct tm t {};
                    t.tm_hour = tm.hour();
                    t.tm_min = tm.minute();
                    t.tm_sec = tm.second();
                    ISC_TIME x;
                    isc_encode_sql_time(&t, &x);
                    // Milliseconds become ticks of 1/10000 s. For example, 250 ms adds 2500.
                    x += ISC_TIME(tm.msec() * 10);
                    v.sqlscale = 0;
                    put(SQL_TYPE_TIME, &x, sizeof x);
                    break;
                }
                case QMetaType::QDateTime: {
                    const QDateTime dt = value.toDateTime();
                    struct tm t {};
                    t.tm_year = dt.date().year() - 1900;
                    t.tm_mon = dt.date().month() - 1;
                    t.tm_mday = dt.date().day();
                    t.tm_hour = dt.time().hour();
                    t.tm_min = dt.time().minute();
                    t.tm_sec = dt.time().second();
                    ISC_TIMESTAMP x;
                    isc_encode_timestamp(&t, &x);
                    x.timestamp_time += ISC_TIME(dt.time().msec() * 10);
                    v.sqlscale = 0;
                    put(SQL_TIMESTAMP, &x, sizeof x);
                    break;
                }
                case QMetaType::QByteArray: {
                    const QByteArray bytes = value.toByteArray();
                    v.sqlscale = 0;
                    // Bytes are sent as OCTETS text, so no character conversion is applied to
                    // them.
                    v.sqlsubtype = kCharsetOctets;
                    put(SQL_TEXT, bytes.constData(), std::size_t(bytes.size()));
                    break;
                }
                default: {
                    const std::string text = ToCp1250(value.toString());
                    v.sqlscale = 0;
                    const bool describedText = describedType == SQL_TEXT || describedType == SQL_VARYING;
                    // A text target keeps its described character set. Any other target gets NONE,
                    // and the server converts the string to the described type.
                    v.sqlsubtype = describedText ? inDescribedSubtype[std::size_t(i)] : short(kCharsetNone);
                    // Checked before put, because the length goes into the short sqllen.
                    if (text.size() > 32765) throw Error(QStringLiteral("Parameter text is too long"));
                    put(SQL_TEXT, text.data(), text.size());
                    break;
                }
            }
        }
    }
};

// Prepares the statement and reads both descriptions. Each failure frees the statement handle
// before raising, because a constructor that throws never runs the destructor.
Statement::Statement(Transaction& transaction, const QString& sql) : d_(std::make_unique<Impl>()) {
    d_->tr = &transaction;
    if (!transaction.IsActive()) throw Error(QStringLiteral("Transaction is not active"));
    const QString converted = ConvertNamedParams(sql, d_->paramNames);
    const std::string text = ToCp1250(converted);
    ISC_STATUS_ARRAY status;
    isc_dsql_allocate_statement(status, transaction.Owner().Handle(), &d_->stmt);
    Check(status);

    d_->out.reset(AllocSqlda(20));
    isc_dsql_prepare(status, transaction.Handle(), &d_->stmt, 0, text.c_str(), kDialect, d_->out.get());
    if (Failed(status)) {
        d_->FreeStatement();
        Raise(status);
    }
    // The first descriptor holds 20 columns. When sqld reports more, a descriptor of the exact
    // size is allocated and the columns are described again into it.
    if (d_->out->sqld > d_->out->sqln) {
        const int n = d_->out->sqld;
        d_->out.reset(AllocSqlda(n));
        isc_dsql_describe(status, &d_->stmt, kDialect, d_->out.get());
        if (Failed(status)) {
            d_->FreeStatement();
            Raise(status);
        }
    }
    // The output buffers are made once and serve every fetch of this statement.
    d_->PrepareOutput();

    d_->in.reset(AllocSqlda(20));
    isc_dsql_describe_bind(status, &d_->stmt, kDialect, d_->in.get());
    if (Failed(status)) {
        d_->FreeStatement();
        Raise(status);
    }
    // Same two-step sizing as for the output: the first bind descriptor holds 20 parameters.
    if (d_->in->sqld > d_->in->sqln) {
        const int n = d_->in->sqld;
        d_->in.reset(AllocSqlda(n));
        isc_dsql_describe_bind(status, &d_->stmt, kDialect, d_->in.get());
        if (Failed(status)) {
            d_->FreeStatement();
            Raise(status);
        }
    }
    // Fixes the parameter count and keeps each parameter's described type, length, subtype and
    // scale for PrepareInput.
    const int inCount = d_->in->sqld;
    d_->params = QVariantList(inCount);
    d_->bound.assign(std::size_t(inCount), false);
    for (int i = 0; i < inCount; ++i) {
        const XSQLVAR& v = d_->in->sqlvar[i];
        d_->inDescribed.emplace_back(short(v.sqltype & ~1), v.sqllen);
        d_->inDescribedSubtype.push_back(v.sqlsubtype);
        d_->inDescribedScale.push_back(v.sqlscale);
    }
    while (d_->paramNames.size() < inCount) d_->paramNames << QString();

    // The reply is the item byte, a two-byte little-endian length, then the value. isc_vax_integer
    // reads that little-endian form.
    static const char typeItem[] = {isc_info_sql_stmt_type};
    char info[16] = {};
    isc_dsql_sql_info(status, &d_->stmt, sizeof typeItem, typeItem, sizeof info, info);
    if (Failed(status)) {
        d_->FreeStatement();
        Raise(status);
    }
    if (info[0] == isc_info_sql_stmt_type) {
        const short len = short(isc_vax_integer(info + 1, 2));
        d_->type = int(isc_vax_integer(info + 3, len));
    }
}

Statement::~Statement() {
    d_->CloseCursor();
    d_->FreeStatement();
}

int Statement::ParamCount() const { return d_->in->sqld; }

// Indexes start at 0. Binding again replaces the earlier value.
void Statement::Bind(int index, const QVariant& value) {
    if (index < 0 || index >= d_->in->sqld)
        throw Error(QStringLiteral("Parameter index %1 out of range").arg(index));
    d_->params[index] = value;
    d_->bound[std::size_t(index)] = true;
}

// Names are compared case-insensitively, and every placeholder with the name is bound. For
// example, ":id" used twice gets the value in both places.
void Statement::Bind(const QString& name, const QVariant& value) {
    bool found = false;
    for (int i = 0; i < d_->in->sqld && i < d_->paramNames.size(); ++i) {
        if (d_->paramNames[i].compare(name, Qt::CaseInsensitive) == 0) {
            Bind(i, value);
            found = true;
        }
    }
    if (!found) throw Error(QStringLiteral("Parameter %1 not found").arg(name));
}

// Closes any open cursor first, so a select can run again. A missing parameter is reported with a
// 1-based number.
void Statement::Execute() {
    d_->CloseCursor();
    for (std::size_t i = 0; i < d_->bound.size(); ++i)
        if (!d_->bound[i]) throw Error(QStringLiteral("Parameter %1 is not bound").arg(i + 1));
    d_->PrepareInput();
    XSQLDA* in = d_->in->sqld > 0 ? d_->in.get() : nullptr;
    ISC_STATUS_ARRAY status;
    // An executable procedure that returns values delivers its one row directly into the output
    // descriptor. No cursor opens, Fetch returns false, and Value can be read right after Execute.
    const bool returnsOneRow = d_->type == isc_info_sql_stmt_exec_procedure && d_->out->sqld > 0;
    if (returnsOneRow) {
        isc_dsql_execute2(status, d_->tr->Handle(), &d_->stmt, kDialect, in, d_->out.get());
        Check(status);
        return;
    }
    isc_dsql_execute(status, d_->tr->Handle(), &d_->stmt, kDialect, in);
    Check(status);
    // Only selects open a cursor. After any other statement, Fetch returns false.
    if (d_->type == isc_info_sql_stmt_select || d_->type == isc_info_sql_stmt_select_for_upd)
        d_->cursorOpen = true;
}

bool Statement::Fetch() {
    if (!d_->cursorOpen) return false;
    ISC_STATUS_ARRAY status;
    const ISC_STATUS rc = isc_dsql_fetch(status, &d_->stmt, kDialect, d_->out.get());
    // isc_dsql_fetch returns 100 when no rows remain. The cursor is closed so the statement can be
    // executed again.
    if (rc == 100) {
        d_->CloseCursor();
        return false;
    }
    if (Failed(status)) {
        d_->CloseCursor();
        Raise(status);
    }
    return true;
}

int Statement::ColumnCount() const { return d_->out->sqld; }

// An out-of-range index gives an empty name rather than an error.
QString Statement::ColumnName(int index) const {
    if (index < 0 || index >= d_->out->sqld) return {};
    const XSQLVAR& v = d_->out->sqlvar[index];
    return FromCp1250(v.aliasname, std::size_t(v.aliasname_length));
}

QStringList Statement::ColumnNames() const {
    QStringList names;
    for (int i = 0; i < ColumnCount(); ++i) names << ColumnName(i);
    return names;
}

// The first column whose name matches case-insensitively, or -1 when none does.
int Statement::ColumnIndex(const QString& name) const {
    for (int i = 0; i < ColumnCount(); ++i)
        if (ColumnName(i).compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

// Mirrors the branches of Read, so this type matches what Value returns for a non-null value.
QMetaType::Type Statement::ColumnType(int index) const {
    if (index < 0 || index >= d_->out->sqld) return QMetaType::UnknownType;
    const XSQLVAR& v = d_->out->sqlvar[index];
    const int charset = v.sqlsubtype & 0xFF;
    switch (v.sqltype & ~1) {
        case SQL_TEXT:
        case SQL_VARYING: return charset == kCharsetOctets ? QMetaType::QByteArray : QMetaType::QString;
        case SQL_SHORT:
        case SQL_LONG: return v.sqlscale < 0 ? QMetaType::Double : QMetaType::Int;
        case SQL_INT64: return v.sqlscale < 0 ? QMetaType::Double : QMetaType::LongLong;
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT: return QMetaType::Double;
        case SQL_BOOLEAN: return QMetaType::Bool;
        case SQL_TYPE_DATE: return QMetaType::QDate;
        case SQL_TYPE_TIME: return QMetaType::QTime;
        case SQL_TIMESTAMP: return QMetaType::QDateTime;
        case SQL_BLOB: return v.sqlsubtype == 1 ? QMetaType::QString : QMetaType::QByteArray;
        default: return QMetaType::UnknownType;
    }
}

QVariant Statement::Value(int index) const {
    if (index < 0 || index >= d_->out->sqld)
        throw Error(QStringLiteral("Column index %1 out of range").arg(index));
    return d_->Read(index);
}

// Reads the first column whose name matches, as ColumnIndex finds it.
QVariant Statement::Value(const QString& name) const {
    const int index = ColumnIndex(name);
    if (index < 0) throw Error(QStringLiteral("Column %1 not found").arg(name));
    return d_->Read(index);
}

// Sums the insert, update and delete counts of the last execution and ignores every other count in
// the reply. The reply opens with the item byte and a two-byte length. Each entry is a kind, a
// two-byte length and a value of that length.
long Statement::RowsAffected() const {
    static const char item[] = {isc_info_sql_records};
    char info[128] = {};
    ISC_STATUS_ARRAY status;
    isc_dsql_sql_info(status, &d_->stmt, sizeof item, item, sizeof info, info);
    Check(status);
    if (info[0] != isc_info_sql_records) return 0;
    long total = 0;
    const char* p = info + 3;  // item, two length bytes
    while (*p != isc_info_end && p < info + sizeof info) {
        const char kind = *p++;
        const short len = short(isc_vax_integer(p, 2));
        p += 2;
        const long count = long(isc_vax_integer(p, len));
        p += len;
        if (kind == isc_info_req_insert_count || kind == isc_info_req_update_count ||
            kind == isc_info_req_delete_count)
            total += count;
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Scripts and helpers

QStringList SplitScript(const QString& script, QChar terminator) {
    // Cuts the script at each terminator outside quotes, trims the pieces and drops empty ones. A
    // last piece without a terminator is kept. For example "a; ;b" gives ["a", "b"].
    QStringList statements;
    QString current;
    QChar quote;
    for (const QChar c : script) {
        if (!quote.isNull()) {
            current += c;
            if (c == quote) quote = QChar();  // a doubled quote closes and reopens: still inside
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            quote = c;
            current += c;
            continue;
        }
        if (c == terminator) {
            const QString s = current.trimmed();
            if (!s.isEmpty()) statements << s;
            current.clear();
            continue;
        }
        current += c;
    }
    const QString rest = current.trimmed();
    if (!rest.isEmpty()) statements << rest;
    return statements;
}

// Runs the pieces one by one in the caller's transaction. The first failure throws, and later
// pieces are not run.
void ExecuteScript(Transaction& transaction, const QString& script, QChar terminator) {
    for (const QString& statement : SplitScript(script, terminator)) transaction.ExecuteImmediate(statement);
}

// Commits only when every piece succeeded. Otherwise the exception leaves the scope and the
// transaction's destructor rolls it back.
void ExecuteScript(Attachment& attachment, const QString& script, QChar terminator) {
    Transaction tr(attachment);
    ExecuteScript(tr, script, terminator);
    tr.Commit();
}

// Parameters are bound by position. Every row is read into memory before the result is returned.
QueryResult Query(Transaction& transaction, const QString& sql, const QVariantList& params) {
    Statement st(transaction, sql);
    for (int i = 0; i < params.size(); ++i) st.Bind(i, params[i]);
    st.Execute();
    QueryResult result;
    result.Columns = st.ColumnNames();
    while (st.Fetch()) {
        QList<QVariant> row;
        row.reserve(st.ColumnCount());
        for (int i = 0; i < st.ColumnCount(); ++i) row << st.Value(i);
        result.Rows << row;
    }
    return result;
}

// The attachment made by the create is closed at once. Only the database file remains.
void CreateDatabase(const ConnectParams& params) {
    Attachment db;
    db.Create(params);
    db.Close();
}

// The database must be attachable before it can be dropped.
void DropDatabase(const ConnectParams& params) {
    Attachment db;
    db.Open(params);
    db.Drop();
}

}  // namespace Fb
