// The Firebird client layer against real databases: the embedded engine for local files and the
// private server of the test command for "host/port:path" names.
#include "Firebird.h"

#include "FbTestSupport.h"
#include "OrbiscaFixture.h"
#include "TestTemp.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include <filesystem>

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// Connection parameters for a file in the test's temporary folder, as user SYSDBA with an empty
// password. The name is a plain path with no host part.
Fb::ConnectParams LocalDb(const TestTempDir& tmp, const char* name) {
    return Fb::ConnectParams{QString::fromStdString((tmp / name).string()), QStringLiteral("SYSDBA"), QString()};
}

// ---------------------------------------------------------------------------------------------
// Script splitting

struct SplitCase {
    const char* name;
    const char* script;
    std::vector<const char*> statements;
};

class SplitScriptTest : public ::testing::TestWithParam<SplitCase> {};

// Each case gives a script and the statements SplitScript must return, in order and trimmed, with
// the ^ terminators removed and empty pieces dropped.
TEST_P(SplitScriptTest, SplitsAtTheTerminatorOutsideQuotes) {
    const SplitCase& c = GetParam();
    const QStringList got = Fb::SplitScript(U(c.script));
    QStringList want;
    for (const char* s : c.statements) want << U(s);
    EXPECT_EQ(got, want);
}

// The last argument turns each case's name into its test name, so every name must be a distinct
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitScriptTest,
    ::testing::Values(
        // "\" is an ordinary character: the quote after it closes the literal.
        SplitCase{"BackslashBeforeQuote",
                  "UPDATE SETTINGS SET set_value = 'adatok\\' WHERE set_entryid = 'DEFDBPATH'^\n"
                  "DELETE FROM dbreg WHERE db_id <> 5 ^",
                  {"UPDATE SETTINGS SET set_value = 'adatok\\' WHERE set_entryid = 'DEFDBPATH'",
                   "DELETE FROM dbreg WHERE db_id <> 5"}},
        SplitCase{"TerminatorInsideQuotes", "INSERT INTO t VALUES ('a^b', \"c^d\")^SELECT 1 FROM x^",
                  {"INSERT INTO t VALUES ('a^b', \"c^d\")", "SELECT 1 FROM x"}},
        SplitCase{"DoubledQuote", "INSERT INTO t VALUES ('O''Brien ^ Társa')^", {"INSERT INTO t VALUES ('O''Brien ^ Társa')"}},
        SplitCase{"LastStatementWithoutTerminator", "DELETE FROM a^ DELETE FROM b", {"DELETE FROM a", "DELETE FROM b"}},
        SplitCase{"EmptyStatementsDropped", " ^ \r\n^DELETE FROM a^^", {"DELETE FROM a"}},
        SplitCase{"SemicolonIsNoTerminator", "DELETE FROM a; DELETE FROM b^", {"DELETE FROM a; DELETE FROM b"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Embedded engine

TEST(FirebirdTest, ColumnTypesAndTextRoundTrip) {
    // Creates a fresh database with one column for each type read back below, including a
    // CHARACTER SET NONE column and a NUMERIC.
    TestTempDir tmp;
    Fb::Attachment db;
    db.Create(LocalDb(tmp, "types.fdb"));
    Fb::ExecuteScript(db, QStringLiteral(
                              "CREATE TABLE t (id INTEGER NOT NULL, s SMALLINT, big BIGINT, vc VARCHAR(60), "
                              "ch CHAR(6), raw VARCHAR(60) CHARACTER SET NONE, d DATE, ts TIMESTAMP, "
                              "memo BLOB SUB_TYPE TEXT, money NUMERIC(15,2))^"));
    {
        // The row goes in through its own committed transaction, so the read below, in a new
        // transaction, sees it.
        Fb::Transaction tr(db);
        Fb::Statement ins(tr, QStringLiteral("INSERT INTO t VALUES (:id, :s, :big, :vc, :ch, :raw, :d, :ts, :memo, :money)"));
        ins.Bind(QStringLiteral("id"), 1);
        ins.Bind(QStringLiteral("s"), 257);
        // 9000000000 does not fit in 32 bits, so this checks that BIGINT keeps the full 64-bit
        // value.
        ins.Bind(QStringLiteral("big"), 9000000000LL);
        ins.Bind(QStringLiteral("vc"), U("Árvíztűrő „tükör” – fúrógép ŷ"));
        ins.Bind(QStringLiteral("ch"), U("ő"));
        ins.Bind(QStringLiteral("raw"), U("Őszibarack"));
        ins.Bind(QStringLiteral("d"), QDate(2023, 12, 31));
        ins.Bind(QStringLiteral("ts"), QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123)));
        // A null QVariant binds SQL NULL, which is read back below as a null value.
        ins.Bind(QStringLiteral("memo"), QVariant());
        // A double bound to a NUMERIC(15,2) column; it is read back as a double and compared with
        // EXPECT_DOUBLE_EQ.
        ins.Bind(QStringLiteral("money"), 1234.5);
        ins.Execute();
        EXPECT_EQ(ins.RowsAffected(), 1);
        tr.Commit();
    }
    Fb::Transaction tr(db);
    // The extra column casts a literal to a text BLOB, so reading text blobs is checked even
    // though memo holds NULL.
    Fb::Statement q(tr, QStringLiteral("SELECT id, s, big, vc, ch, raw, d, ts, memo, money, "
                                       "CAST('hosszú szöveg' AS BLOB SUB_TYPE TEXT) AS text_blob FROM t"));
    q.Execute();
    ASSERT_TRUE(q.Fetch());
    // Unquoted identifiers, the alias text_blob among them, come back in upper case.
    EXPECT_EQ(q.ColumnNames(), QStringList({"ID", "S", "BIG", "VC", "CH", "RAW", "D", "TS", "MEMO", "MONEY", "TEXT_BLOB"}));
    EXPECT_EQ(q.Value(0), QVariant(1));
    EXPECT_EQ(q.Value(1), QVariant(257));
    EXPECT_EQ(q.Value(2), QVariant(9000000000LL));
    // The character CP1250 lacks went to the database as "?".
    EXPECT_EQ(q.Value(3).toString(), U("Árvíztűrő „tükör” – fúrógép ?"));
    EXPECT_EQ(q.Value(4).toString(), U("ő"));  // CHAR without its padding
    EXPECT_EQ(q.Value(5).toString(), U("Őszibarack"));
    EXPECT_EQ(q.Value(6), QVariant(QDate(2023, 12, 31)));
    EXPECT_EQ(q.Value(7), QVariant(QDateTime(QDate(2024, 2, 29), QTime(23, 59, 58, 123))));
    EXPECT_TRUE(q.Value(8).isNull());
    EXPECT_DOUBLE_EQ(q.Value(9).toDouble(), 1234.5);
    EXPECT_EQ(q.Value(10).toString(), U("hosszú szöveg"));
    // ColumnType gives the Qt meta type that a column's values arrive as: INTEGER as Int, VARCHAR
    // as QString.
    EXPECT_EQ(q.ColumnType(0), QMetaType::Int);
    EXPECT_EQ(q.ColumnType(3), QMetaType::QString);
    // Only one row was inserted, so a second Fetch must report the end.
    EXPECT_FALSE(q.Fetch());
}

TEST(FirebirdTest, NoneColumnKeepsTheCp1250Bytes) {
    TestTempDir tmp;
    Fb::Attachment db;
    db.Create(LocalDb(tmp, "none.fdb"));
    Fb::ExecuteScript(db, QStringLiteral("CREATE TABLE t (raw VARCHAR(20) CHARACTER SET NONE)^"));
    Fb::Transaction tr(db);
    Fb::Query(tr, QStringLiteral("INSERT INTO t VALUES (?) RETURNING raw"), {U("őű")});
    // The cast to OCTETS reads the stored bytes with no character conversion, so this compares
    // exactly what the client wrote into the NONE column.
    const auto r = Fb::Query(tr, QStringLiteral("SELECT CAST(raw AS VARCHAR(20) CHARACTER SET OCTETS) FROM t"));
    ASSERT_EQ(r.Rows.size(), 1);
    EXPECT_EQ(r.Rows[0][0].toByteArray(), QByteArray("\xF5\xFB"));  // CP1250 ő, ű
}

TEST(FirebirdTest, NamedParameterUsedTwiceAndColonInsideQuotes) {
    TestTempDir tmp;
    Fb::Attachment db;
    db.Create(LocalDb(tmp, "named.fdb"));
    Fb::Transaction tr(db);
    // ':nem' is a quoted literal, not a parameter, and :a appears twice. A ParamCount of 2 shows
    // that each occurrence counts, and the single Bind below must fill both.
    Fb::Statement q(tr, QStringLiteral("SELECT ':nem' AS lit, CAST(:a AS INTEGER) + CAST(:a AS INTEGER) AS twice FROM RDB$DATABASE"));
    EXPECT_EQ(q.ParamCount(), 2);
    // Binding 'A' fills :a, so parameter names match regardless of case; 21 + 21 gives the 42
    // checked below.
    q.Bind(QStringLiteral("A"), 21);
    q.Execute();
    ASSERT_TRUE(q.Fetch());
    // Column lookup by name is case-insensitive too: the lower-case lit finds the LIT column.
    EXPECT_EQ(q.Value(QStringLiteral("lit")).toString(), QStringLiteral(":nem"));
    EXPECT_EQ(q.Value(QStringLiteral("TWICE")).toLongLong(), 42);
    // Binding a name the statement does not contain throws instead of being ignored.
    EXPECT_THROW(q.Bind(QStringLiteral("nincs"), 1), Fb::Error);
}

TEST(FirebirdTest, ScriptRunsInOneTransaction) {
    TestTempDir tmp;
    Fb::Attachment db;
    db.Create(LocalDb(tmp, "script.fdb"));
    Fb::ExecuteScript(db, QStringLiteral("CREATE TABLE s (v VARCHAR(20))^"));
    // SplitScript copes with a backslash before the closing quote and with a ^ inside quotes, so
    // exactly two rows go in.
    Fb::ExecuteScript(db, QStringLiteral("INSERT INTO s VALUES ('adatok\\')^INSERT INTO s VALUES ('x^y') ^"));
    // A failing statement leaves nothing of the statements before it.
    EXPECT_THROW(Fb::ExecuteScript(db, QStringLiteral("DELETE FROM s^INSERT INTO nincs VALUES (1)^")), Fb::Error);
    Fb::Transaction tr(db);
    // ORDER BY v puts 'adatok\' before 'x^y', which fixes the row indexes checked below.
    const auto r = Fb::Query(tr, QStringLiteral("SELECT v FROM s ORDER BY v"));
    ASSERT_EQ(r.Rows.size(), 2);
    EXPECT_EQ(r.Rows[0][0].toString(), QStringLiteral("adatok\\"));
    EXPECT_EQ(r.Rows[1][0].toString(), QStringLiteral("x^y"));
}

TEST(FirebirdTest, RegistryTrimScriptRunsOnAFixtureRegistry) {
    TestTempDir tmp;
    fixtures::FixtureOptions options;
    options.CompanyDatabases = false;
    options.Documents = false;
    // Builds an installation that holds only its registry database, since company databases and
    // documents are turned off.
    const auto inst = fixtures::MakeOrbiscaInstallation(QString::fromStdString(tmp.str()), options);
    Fb::Attachment db;
    db.Open(inst.RegistryConnect());
    Fb::Transaction tr(db);
    // This overload runs the script inside tr. Its changes, the Query and the second script all
    // become visible together with the Commit below.
    Fb::ExecuteScript(tr, QString::fromUtf8(
                              "DELETE FROM userreg WHERE usr_id <> 1^\n"
                              "DELETE FROM settings WHERE set_sectionid = 'DBSEL'^\n"
                              "DELETE FROM settings WHERE set_sectionid = 'GLOBALSET' AND set_entryid like 'CLOUD%'^\n"
                              "UPDATE SETTINGS SET set_value = 'adatok\\' WHERE set_sectionid = 'GLOBALSET' AND set_entryid = 'DEFDBPATH'^\n"
                              "DELETE FROM dbreg WHERE db_id <> 3 ^\n"));
    // The path contains a quote and a backslash. Passed as a bound parameter, it needs no escaping
    // in the SQL text.
    Fb::Query(tr, QStringLiteral("UPDATE dbreg SET db_path = ?"), {U("adatok\\O'Brien.GDB")});
    Fb::ExecuteScript(tr, QStringLiteral("DELETE FROM cegreg WHERE ceg_id <> 2 ^"));
    tr.Commit();
    // Every check reads in a fresh transaction started after the commit.
    Fb::Transaction check(db);
    EXPECT_EQ(Fb::Query(check, QStringLiteral("SELECT usr_id FROM userreg")).Rows, (QList<QList<QVariant>>{{1}}));
    EXPECT_EQ(Fb::Query(check, QStringLiteral("SELECT set_value FROM settings WHERE set_entryid = 'DEFDBPATH'")).Rows,
              (QList<QList<QVariant>>{{QStringLiteral("adatok\\")}}));
    EXPECT_EQ(Fb::Query(check, QStringLiteral("SELECT db_id, db_path FROM dbreg")).Rows,
              (QList<QList<QVariant>>{{3, U("adatok\\O'Brien.GDB")}}));
    // Counting instead of reading rows lets an empty result be checked as 0.
    EXPECT_EQ(Fb::Query(check, QStringLiteral("SELECT COUNT(*) FROM settings WHERE set_sectionid = 'DBSEL' OR set_entryid LIKE 'CLOUD%'"))
                  .Rows[0][0]
                  .toLongLong(),
              0);
}

TEST(FirebirdTest, NowaitFailsAtOnceOnALockedRow) {
    TestTempDir tmp;
    const auto params = LocalDb(tmp, "lock.fdb");
    // Two separate attachments to one database give two connections whose transactions can
    // conflict.
    Fb::CreateDatabase(params);
    Fb::Attachment a, b;
    a.Open(params);
    b.Open(params);
    Fb::ExecuteScript(a, QStringLiteral("CREATE TABLE r (id INTEGER, v INTEGER)^"));
    Fb::ExecuteScript(a, QStringLiteral("INSERT INTO r VALUES (1, 0)^"));
    // holder updates the row and stays open without committing, so the row stays locked against
    // other transactions for the rest of the test.
    Fb::Transaction holder(b);
    holder.ExecuteImmediate(QStringLiteral("UPDATE r SET v = 1 WHERE id = 1"));
    QElapsedTimer timer;
    timer.start();
    Fb::Transaction tr(a);
    // The delete must fail with an update conflict instead of waiting for holder; the 3000 ms
    // bound below catches any wait.
    try {
        tr.ExecuteImmediate(QStringLiteral("DELETE FROM r WHERE id = 1"));
        FAIL() << "the delete of a locked row succeeded";
    } catch (const Fb::Error& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("conflict"), Qt::CaseInsensitive)) << e.what();
    }
    EXPECT_LT(timer.elapsed(), 3000);
}

TEST(FirebirdTest, AccentedLocalPath) {
    TestTempDir tmp;
    // A folder and a file name with accented letters and curly quotes check that the path reaches
    // the engine and the file system unchanged.
    const auto folder = tmp / "Könyvelés „2023”";
    std::filesystem::create_directory(folder);
    const QString file = QString::fromStdString((folder / "Őszibarack.fdb").string());
    Fb::CreateDatabase({file, QStringLiteral("SYSDBA"), QString()});
    EXPECT_TRUE(std::filesystem::exists(folder / "Őszibarack.fdb"));
    Fb::Attachment db;
    ASSERT_NO_THROW(db.Open({file, QStringLiteral("SYSDBA"), QString()}));
    // DatabaseName returns the name exactly as it was given to Open.
    EXPECT_EQ(db.DatabaseName(), file);
}

TEST(FirebirdTest, ClientErrorTexts) {
    TestTempDir tmp;
    Fb::Attachment db;
    try {
        // Opening a file that does not exist must fail and leave db closed, while Create on the
        // same object still works below.
        db.Open(LocalDb(tmp, "nincs.fdb"));
        FAIL() << "a missing database opened";
    } catch (const Fb::Error& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("I/O error"))) << e.what();
        EXPECT_TRUE(e.Message().contains(QStringLiteral("nincs.fdb"))) << e.what();
        EXPECT_TRUE(e.Message().contains(QLatin1Char('\n'))) << "one line per status entry: " << e.what();
    }
    EXPECT_FALSE(db.IsOpen());
    db.Create(LocalDb(tmp, "err.fdb"));
    Fb::Transaction tr(db);
    try {
        // The misspelled keyword fails at prepare, inside the Statement constructor, and the error
        // carries a nonzero SQL code.
        Fb::Statement st(tr, QStringLiteral("SELEC 1 FROM RDB$DATABASE"));
        FAIL() << "a syntax error was prepared";
    } catch (const Fb::Error& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("Token unknown"))) << e.what();
        EXPECT_NE(e.SqlCode(), 0);
    }
}

TEST(FirebirdTest, DropRefusedWhileInUseAndConnectionsCloseOnEveryPath) {
    TestTempDir tmp;
    const auto params = LocalDb(tmp, "drop.fdb");
    const auto file = tmp / "drop.fdb";
    Fb::CreateDatabase(params);
    {
        Fb::Attachment other;
        other.Open(params);
        Fb::Attachment dropper;
        dropper.Open(params);
        // While other is still attached, the drop is refused; dropper still ends up closed and the
        // file stays.
        EXPECT_THROW(dropper.Drop(), Fb::Error);
        EXPECT_FALSE(dropper.IsOpen());  // closed even though the drop failed
        EXPECT_TRUE(std::filesystem::exists(file));
        // A failing statement and an open transaction on `other` end with the scope.
        Fb::Transaction tr(other);
        // Constructing the statement throws; other and its open transaction tr are then destroyed
        // at the closing brace.
        EXPECT_THROW(Fb::Statement(tr, QStringLiteral("SELECT * FROM nincs")), Fb::Error);
    }
    // The drop succeeds only if every attachment from the block was released, including the one
    // whose statement failed.
    Fb::DropDatabase(params);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(FirebirdTest, CloseRollsBackActiveTransactions) {
    TestTempDir tmp;
    const auto params = LocalDb(tmp, "close.fdb");
    Fb::CreateDatabase(params);
    Fb::Attachment db;
    db.Open(params);
    Fb::Transaction tr(db);
    // A DDL statement that runs in tr and is never committed.
    tr.ExecuteImmediate(QStringLiteral("CREATE TABLE t (v INTEGER)"));
    // Close with tr still active must not throw. It ends tr, and the count below, read through a
    // fresh attachment, finds no table T.
    ASSERT_NO_THROW(db.Close());
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(tr.IsActive());
    Fb::Attachment again;
    again.Open(params);
    Fb::Transaction check(again);
    // The unquoted name t is stored as T, so a count of 0 means the CREATE TABLE was rolled back.
    EXPECT_EQ(Fb::Query(check, QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'T'")).Rows[0][0].toLongLong(), 0);
}

// ---------------------------------------------------------------------------------------------
// Server

TEST(FirebirdServerTest, AttachCreateAndDropThroughTheServer) {
    // Makes the test server's host, port, user and password available as server.
    OBT_REQUIRE_FB_SERVER(server);
    TestTempDir tmp;
    // Builds the host/port:path name with the file in the local temporary folder, so the server
    // process must be able to reach that same folder.
    const QString name = QStringLiteral("%1/%2:%3").arg(server.Host, server.Port, QString::fromStdString((tmp / "srv.fdb").string()));
    const Fb::ConnectParams params{name, server.User, server.Password};
    Fb::Attachment db;
    db.Create(params);
    Fb::ExecuteScript(db, QStringLiteral("CREATE TABLE t (v VARCHAR(30))^"));
    {
        Fb::Transaction tr(db);
        Fb::Query(tr, QStringLiteral("INSERT INTO t VALUES (?)"), {U("Tükörfúrógép „ő”")});
        tr.Commit();
        // A new transaction after the commit reads the text back through the server, which checks
        // that the accented letters and curly quotes survive both ways.
        Fb::Transaction read(db);
        EXPECT_EQ(Fb::Query(read, QStringLiteral("SELECT v FROM t")).Rows[0][0].toString(), U("Tükörfúrógép „ő”"));
    }
    // Dropping through the attachment removes the file, which is then checked directly on disk.
    db.Drop();
    EXPECT_FALSE(std::filesystem::exists(tmp / "srv.fdb"));
}

TEST(FirebirdServerTest, RefusedCredentialsGiveTheClientsMessage) {
    OBT_REQUIRE_FB_SERVER(server);
    TestTempDir tmp;
    const QString name = QStringLiteral("%1/%2:%3").arg(server.Host, server.Port, QString::fromStdString((tmp / "cred.fdb").string()));
    Fb::CreateDatabase({name, server.User, server.Password});
    struct Case {
        QString user, password;
    };
    // Three refused logins: the right user with a wrong password, an unknown user, and no user or
    // password at all. The wrong password starts with the real one, so the check that the message
    // leaves out server.Password covers it as well.
    for (const Case& c : {Case{server.User, server.Password + QStringLiteral("x")}, Case{QStringLiteral("NOBODY"), server.Password},
                          Case{QString(), QString()}}) {
        Fb::Attachment db;
        try {
            db.Open({name, c.user, c.password});
            FAIL() << "attached as " << c.user.toStdString();
        } catch (const Fb::Error& e) {
            // Every refusal gives the same client message, so the error text cannot tell the three
            // cases apart.
            EXPECT_TRUE(e.Message().contains(QStringLiteral("user name and password are not defined"))) << e.what();
            EXPECT_FALSE(e.Message().contains(server.Password)) << "the password must not appear in the message";
        }
        EXPECT_FALSE(db.IsOpen());
    }
    // The database made for this test is removed with the valid credentials.
    Fb::DropDatabase({name, server.User, server.Password});
}

}  // namespace
