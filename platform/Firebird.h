// A thin layer over the Firebird client library (libfbclient, the ISC C API).
//
// Every connection speaks the character set WIN1250: texts cross the layer as QString and are
// converted to and from CP1250 here; a character that CP1250 lacks is sent as "?". Every handle
// is owned by an object whose destructor releases it, so a connection is closed on every path
// (errors included). Failures raise Fb::Error with the client's own message.
//
// Database names are those of the client: a local file path, or "host/port:path" (also
// "host:path") for a server. Paths go to the client exactly as given.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <stdexcept>
#include <vector>

namespace Fb {

// A failure of the client or the server. what() is the client's text (UTF-8): the lines of the
// status vector as the client words them, joined by line breaks.
class Error : public std::runtime_error {
public:
    Error(const QString& message, long sqlCode = 0, long gdsCode = 0, std::vector<long> codes = {},
          QStringList arguments = {}, int systemError = 0);
    QString Message() const { return message_; }
    // The SQL code and the first engine error code of the status vector (0 when unknown).
    long SqlCode() const { return sqlCode_; }
    long GdsCode() const { return gdsCode_; }
    // Whether the status vector holds the engine error code anywhere.
    bool HasCode(long code) const;
    // A text value longer than its column or parameter allows ("string right truncation").
    bool IsStringTruncation() const;
    // The text arguments of the status vector in order (an operation, a file name...).
    const QStringList& Arguments() const { return arguments_; }
    // The operating system's error number the status vector carries (0 when none).
    int SystemError() const { return systemError_; }

private:
    QString message_;
    long sqlCode_;
    long gdsCode_;
    std::vector<long> codes_;
    QStringList arguments_;
    int systemError_;
};

// What is needed to attach: the database name, the user and the password (each left out of the
// connection parameters when empty). The character set is always WIN1250.
struct ConnectParams {
    QString Database;
    QString UserName;
    QString Password;
};

class Transaction;

// One connection to one database.
class Attachment {
public:
    Attachment();
    ~Attachment();  // detaches; errors are ignored
    Attachment(Attachment&& other) noexcept;
    Attachment& operator=(Attachment&& other) noexcept;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // Attaches; an open connection is closed first.
    void Open(const ConnectParams& params);
    // Creates the database (default character set WIN1250, dialect 3) and stays attached to it.
    void Create(const ConnectParams& params);
    // Detaches; transactions still active on the connection are rolled back first. Raises when
    // the client refuses, but the connection counts as closed anyway.
    void Close();
    // Drops the database this connection is attached to; the connection is closed afterwards
    // whether or not the drop succeeded. A database in use by other connections is not dropped.
    void Drop();

    bool IsOpen() const { return handle_ != 0; }
    // The name the connection was opened with (empty when closed).
    const QString& DatabaseName() const { return params_.Database; }
    const ConnectParams& Params() const { return params_; }

    // The raw client handle (isc_db_handle), for the layer's own classes.
    unsigned int* Handle() { return &handle_; }

private:
    friend class Transaction;
    void RollbackTransactions() noexcept;

    unsigned int handle_ = 0;
    ConnectParams params_;
    std::vector<Transaction*> transactions_;  // the live transactions on this connection
};

// A transaction with the parameters the application uses throughout: write, read_committed,
// rec_version, nowait (a row locked by another transaction fails at once instead of waiting).
// Ends with Commit or Rollback; a transaction still active when destroyed is rolled back.
class Transaction {
public:
    explicit Transaction(Attachment& attachment);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void Commit();
    // Never raises; does nothing when the transaction is no longer active.
    void Rollback() noexcept;
    bool IsActive() const { return handle_ != 0; }

    // Runs one statement without parameters and without result rows (DDL included).
    void ExecuteImmediate(const QString& sql);

    Attachment& Owner() { return *attachment_; }
    unsigned int* Handle() { return &handle_; }

private:
    friend class Attachment;
    void Detach() noexcept;

    Attachment* attachment_;  // null once the connection object is gone
    unsigned int handle_ = 0;
};

// One prepared SQL statement. Parameters are written "?" or ":name" (a name may appear more than
// once; every place gets the bound value). Result columns are read into QVariant:
// SMALLINT and INTEGER as int, BIGINT as qlonglong (scaled numbers as double), FLOAT and DOUBLE
// as double, CHAR and VARCHAR as QString (CHAR without its padding blanks), DATE as QDate, TIME as QTime,
// TIMESTAMP as QDateTime, BOOLEAN as bool, text BLOB as QString, other BLOBs as QByteArray;
// SQL NULL as an invalid (null) QVariant.
class Statement {
public:
    Statement(Transaction& transaction, const QString& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    int ParamCount() const;
    // Binds by position (0-based, in order of appearance) or by name. A null QVariant binds NULL;
    // strings go as CP1250 text, integers as 64-bit integers, QDate/QDateTime/QTime as such.
    void Bind(int index, const QVariant& value);
    void Bind(const QString& name, const QVariant& value);

    // Runs the statement. For a SELECT the rows are then read with Fetch.
    void Execute();
    // The next row; false when there is none (the cursor is closed then).
    bool Fetch();

    int ColumnCount() const;
    // The column's alias as the server gives it (upper case for unquoted names).
    QString ColumnName(int index) const;
    QStringList ColumnNames() const;
    int ColumnIndex(const QString& name) const;  // letter case ignored; -1 when missing
    // The type Value gives for the column (QMetaType::QString for text, ...).
    QMetaType::Type ColumnType(int index) const;
    QVariant Value(int index) const;
    QVariant Value(const QString& name) const;

    // The number of rows an INSERT, UPDATE or DELETE touched.
    long RowsAffected() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
};

// Splits a script into statements at `terminator`. Texts in single or double quotes are kept
// whole (a doubled quote stays inside); "\" is an ordinary character. Statements are trimmed and
// empty ones dropped; text after the last terminator counts as a statement too.
QStringList SplitScript(const QString& script, QChar terminator = QLatin1Char('^'));

// Runs every statement of the script in the given transaction, in order; the caller commits.
// The first failing statement raises; the statements before it are left to the caller's
// commit or rollback.
void ExecuteScript(Transaction& transaction, const QString& script, QChar terminator = QLatin1Char('^'));
// The same in a transaction of its own, committed at the end or rolled back on failure.
void ExecuteScript(Attachment& attachment, const QString& script, QChar terminator = QLatin1Char('^'));

// Runs a SELECT and returns its column names and all rows.
struct QueryResult {
    QStringList Columns;
    QList<QList<QVariant>> Rows;
};
QueryResult Query(Transaction& transaction, const QString& sql, const QVariantList& params = {});

// Creates a database and detaches again.
void CreateDatabase(const ConnectParams& params);
// Attaches to a database and drops it.
void DropDatabase(const ConnectParams& params);

}  // namespace Fb
