// The data module's registry side against real Orbisca installations made by the fixture
// generator: local (embedded engine) and served by the private Firebird server.
#include "data/dmData.h"

#include "EnvGuard.h"
#include "FbTestSupport.h"
#include "Firebird.h"
#include "MemTable.h"
#include "OrbiscaFixture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

enum class Mode { Local, Server };

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
    return info.param == Mode::Local ? "Local" : "Server";
}

// Returns the text of a std::exception the action throws, or an empty string if it returns
// normally. Exceptions of other types pass through to the test.
QString MessageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// One installation per test, in its own temporary folder, and a data module reading it.
class RegistryTest : public ::testing::TestWithParam<Mode> {
protected:
    // LOCALAPPDATA is set first, so the installation, InitAppPaths and the data module are all
    // made while it points into this test's temporary folder.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        fixtures::FixtureOptions options;
        options.Documents = false;
        // Company-year databases are made only for suites that override NeedsCompanyDatabases to
        // return true.
        options.CompanyDatabases = NeedsCompanyDatabases();
        if (GetParam() == Mode::Server) {
            OBT_REQUIRE_FB_SERVER(server);
            options.Server = server;
        }
        env_.Set("LOCALAPPDATA", (tmp_.path() + "/appdata").toUtf8());
        inst_ = fixtures::MakeOrbiscaInstallation(tmp_.path() + "/orbisca", options);
        InitAppPaths(inst_.Folder);
        data_ = std::make_unique<TData>();
    }
    // The data module is destroyed here, before the members, so it is gone before tmp_ removes the
    // folder.
    void TearDown() override { data_.reset(); }

    virtual bool NeedsCompanyDatabases() const { return false; }

    // Opens its own attachment and transaction on each call, so the registry is checked apart from
    // any connection the data module holds.
    QList<QList<QVariant>> Registry(const QString& sql) const {
        Fb::Attachment db;
        db.Open(inst_.RegistryConnect());
        Fb::Transaction tr(db);
        return Fb::Query(tr, sql).Rows;
    }
    // The scripts given here end each statement with ^.
    void RunOnRegistry(const QString& script) const {
        Fb::Attachment db;
        db.Open(inst_.RegistryConnect());
        Fb::ExecuteScript(db, script);
    }
    // The data module holds no connection to the registry: dropping it would fail otherwise
    // (the engine refuses to drop a database that is in use).
    void ExpectRegistryNotInUse() const {
        ASSERT_NO_THROW(Fb::DropDatabase(inst_.RegistryConnect()));
        EXPECT_FALSE(QFile::exists(inst_.RegistryFile));
    }

    // Declared first, so it is destroyed last, after data_ and inst_ that use its folder.
    QTemporaryDir tmp_;
    EnvGuard env_;
    fixtures::OrbiscaInstallation inst_;
    std::unique_ptr<TData> data_;
};

// ---------------------------------------------------------------------------------------------
// Login

struct LoginCase {
    const char* name;
    const char* user;
    const char* password;
    // The expected return value of Login.
    bool result;
    // The name as the registry spells it, not as typed. The name matching below ignores case.
    const char* storedName;
    const char* fullName;
    // The admin flag Login is expected to leave in CurrentUser.
    int admin;
};

class LoginTest : public RegistryTest {};

TEST_P(LoginTest, Table) {
    // Name matching ignores case, accented letters included, but passwords do not. Every failing
    // case expects every user field cleared, and text outside CP1250 or too long for a column is
    // only a failed login.
    const LoginCase cases[] = {
        {"exact", "Admin", "Orbisca1", true, "Admin", "Rendszergazda", 1},
        {"name in other case", "aDMIN", "Orbisca1", true, "Admin", "Rendszergazda", 1},
        {"accented name in other case", "árvíztűrő", "Tükör99", true, "ÁRVÍZTŰRŐ", "Árvíztűrő Tükörfúrógép", 0},
        {"password differing in case", "Admin", "orbisca1", false, "", "", 0},
        {"no such user", "senki", "Orbisca1", false, "", "", 0},
        {"character outside CP1250 in the name", "Admiŷ", "Orbisca1", false, "", "", 0},
        {"character outside CP1250 in the password", "Admin", "Orbisca1\xF0\x9F\x98\x80", false, "", "", 0},
        {"two matching rows take the first", "Kovacs", "Titok", true, "kovacs", "Kovács Első", 0},
        {"usr_admin 257 reads 1", "NAGY.EVA", "Jelszo", true, "nagy.eva", "Nagy Éva", 1},
        {"quote in the name is only a value", "Admin' OR '1'='1", "x' OR '1'='1", false, "", "", 0},
        {"name longer than the column", "AdminAdminAdminAdminAdminAdminAdminAdmin", "Orbisca1", false, "", "", 0},
        {"password longer than the column", "Admin", "Orbisca1Orbisca1Orbisca1Orbisca1Orbisca1", false, "", "", 0},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A user left from an earlier login is cleared by every login.
        data_->CurrentUser.LoggedIn = 1;
        data_->CurrentUser.UserName = QStringLiteral("előző");
        data_->CurrentUser.Admin = 7;
        bool result = false;
        // Login must return false rather than throw, even for input that cannot be encoded or
        // stored.
        ASSERT_NO_THROW(result = data_->Login(U(c.user), U(c.password)));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(data_->CurrentUser.LoggedIn, c.result ? 1 : 0);
        EXPECT_EQ(data_->CurrentUser.UserName, U(c.storedName));
        EXPECT_EQ(data_->CurrentUser.FullName, U(c.fullName));
        EXPECT_EQ(data_->CurrentUser.Admin, c.admin);
    }
    // After twelve logins the data module must have let go of the registry.
    ExpectRegistryNotInUse();
}

// With an ini naming no database and ServerSettings emptied, Login and LoadCompanyYears both throw
// the same message. Login leaves the current user as it was.
TEST_P(LoginTest, NoDatabaseConfigured) {
    QFile ini(inst_.IniFile);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Only an unrelated section, in CRLF lines, is written over the ini.
    ini.write("[MASIK]\r\nname1=x\r\n");
    ini.close();
    data_->ServerSettings = TDBInfo();
    data_->CurrentUser.UserName = QStringLiteral("marad");
    EXPECT_EQ(MessageOf([&] { data_->Login(QStringLiteral("Admin"), QStringLiteral("Orbisca1")); }),
              U("Az orbisca.ini nem tartalmaz adatbázis adatokat!"));
    EXPECT_EQ(data_->CurrentUser.UserName, QStringLiteral("marad"));  // left as it was
    EXPECT_EQ(MessageOf([&] { data_->LoadCompanyYears(); }), U("Az orbisca.ini nem tartalmaz adatbázis adatokat!"));
}

TEST_P(LoginTest, UnreachableRegistryRaisesTheClientsMessage) {
    if (GetParam() == Mode::Server) {
        // Credentials the server refuses.
        data_->ServerSettings.Password += QStringLiteral("rossz");
    } else {
        data_->ServerSettings.ConnectionString = QStringLiteral("adatok\\NINCS.GDB");
    }
    data_->CurrentUser.UserName = QStringLiteral("marad");
    const QString message = MessageOf([&] { data_->Login(QStringLiteral("Admin"), QStringLiteral("Orbisca1")); });
    if (GetParam() == Mode::Server) {
        EXPECT_TRUE(message.contains(QStringLiteral("user name and password are not defined"))) << message.toStdString();
        // The refused password must not appear in the message.
        EXPECT_FALSE(message.contains(data_->ServerSettings.Password));
    } else {
        EXPECT_TRUE(message.contains(QStringLiteral("I/O error"))) << message.toStdString();
        EXPECT_TRUE(message.contains(inst_.Folder + QStringLiteral("adatok/NINCS.GDB"))) << message.toStdString();
    }
    EXPECT_EQ(data_->CurrentUser.UserName, QStringLiteral("marad"));
}

// Each suite runs once with the embedded engine and once against the server. ModeName gives the
// instances readable names.
INSTANTIATE_TEST_SUITE_P(Modes, LoginTest, ::testing::Values(Mode::Local, Mode::Server), ModeName);

// ---------------------------------------------------------------------------------------------
// Catalogue

class CatalogueTest : public RegistryTest {};

TEST_P(CatalogueTest, ColumnsRowsAndText) {
    data_->LoadCompanyYears();
    TMemTable* t = data_->kmCegEv;
    ASSERT_TRUE(t->Active());
    QStringList names;
    // Both the set of columns and their order are checked.
    for (int i = 0; i < t->FieldCount(); ++i) names << t->FieldName(i);
    EXPECT_EQ(names, QStringList({"DB_SELECTED", "DB_ID", "DB_CEG_ID", "DB_DATAYEAR", "DB_OTHERINFO", "DB_PATH",
                                  "DB_VERSION", "ALLAPOT", "MEKALLAPOT", "DB_SORREND", "DB_CSOPORT", "CEG_STRID",
                                  "CEG_NAME", "CEG_IBA_ID", "CEG_TYPE"}));
    ASSERT_EQ(t->RecordCount(), 5);  // the orphan row is absent
    for (int i = 0; i < t->RecordCount(); ++i) {
        const int dbId = t->Value(i, QStringLiteral("DB_ID")).toInt();
        SCOPED_TRACE(dbId);
        const fixtures::CompanyYear* y = inst_.FindYear(dbId);
        ASSERT_NE(y, nullptr);
        EXPECT_TRUE(y->HasCompany);
        // Every loaded row starts unmarked.
        EXPECT_EQ(t->Value(i, QStringLiteral("DB_SELECTED")), QVariant(0));
        EXPECT_EQ(t->Value(i, QStringLiteral("DB_DATAYEAR")).toInt(), y->Year);
        EXPECT_EQ(t->Value(i, QStringLiteral("CEG_NAME")).toString(), y->CegName);
        EXPECT_EQ(t->Value(i, QStringLiteral("CEG_TYPE")).toString(), y->CegType);
        EXPECT_EQ(t->Value(i, QStringLiteral("DB_PATH")).toString(), y->DbPath);
    }
    // Gives the table row holding dbId, or -1 if none does.
    auto rowOf = [&](int dbId) {
        for (int i = 0; i < t->RecordCount(); ++i)
            if (t->Value(i, QStringLiteral("DB_ID")).toInt() == dbId) return i;
        return -1;
    };
    // Hungarian text in a WIN1250 column and in a CHARACTER SET NONE column holding CP1250 bytes.
    EXPECT_EQ(t->Value(rowOf(5), QStringLiteral("CEG_NAME")).toString(), U("„Gyöngy” – Ünnepi Egyesület"));
    EXPECT_EQ(t->Value(rowOf(2), QStringLiteral("DB_OTHERINFO")).toString(), U("Folyamatban – „jó”"));
    // A NULL in the registry stays a null QVariant, not an empty string.
    EXPECT_TRUE(t->Value(rowOf(4), QStringLiteral("DB_OTHERINFO")).isNull());
    EXPECT_EQ(t->Value(rowOf(3), QStringLiteral("CEG_NAME")).toString(), U("O'Brien és Társa Bt."));
    ExpectRegistryNotInUse();
}

TEST_P(CatalogueTest, SecondLoadReplacesRowsAndClearsMarks) {
    data_->LoadCompanyYears();
    TMemTable* t = data_->kmCegEv;
    // Every row is marked first, to show that a reload clears the marks.
    for (int i = 0; i < t->RecordCount(); ++i) t->SetValue(i, QStringLiteral("DB_SELECTED"), 1);
    // Deleting db_id 1 leaves four rows. The rename of company 2 must show in the row with DB_ID
    // 3.
    RunOnRegistry(QStringLiteral("DELETE FROM dbreg WHERE db_id = 1^UPDATE cegreg SET ceg_name = 'Új név' WHERE ceg_id = 2^"));
    data_->LoadCompanyYears();
    ASSERT_EQ(t->RecordCount(), 4);
    for (int i = 0; i < t->RecordCount(); ++i) {
        EXPECT_EQ(t->Value(i, QStringLiteral("DB_SELECTED")), QVariant(0));
        EXPECT_NE(t->Value(i, QStringLiteral("DB_ID")).toInt(), 1);
        if (t->Value(i, QStringLiteral("DB_ID")).toInt() == 3)
            EXPECT_EQ(t->Value(i, QStringLiteral("CEG_NAME")).toString(), U("Új név"));
    }
}

// A registry connection left pointing elsewhere (the trimmed copy of a stand-alone archive) is
// never reused for the registry orbisca.ini names.
TEST_P(CatalogueTest, ConnectionPointedAtACopyIsNotReused) {
    const QString copyFile = inst_.Folder + QStringLiteral("adatok/MASOLAT.GDB");
    ASSERT_TRUE(QFile::copy(inst_.RegistryFile, copyFile));
    {
        Fb::Attachment copy;
        copy.Open(inst_.Connect(copyFile));
        // The copy keeps one dbreg row, so any load served from it would give one row, not five.
        Fb::ExecuteScript(copy, QStringLiteral("DELETE FROM dbreg WHERE db_id <> 3^DELETE FROM userreg WHERE usr_id <> 1^"));
    }
    const TDBInfo real = data_->ServerSettings;
    // Server mode uses the host/port:path form for the copy. Local mode uses a relative path under
    // the installation.
    data_->ServerSettings.ConnectionString =
        GetParam() == Mode::Server ? QStringLiteral("%1/%2:%3").arg(real.IP, real.Port, copyFile) : QStringLiteral("adatok\\MASOLAT.GDB");
    data_->ConnectRegistry();  // stays open, pointing at the copy
    // With the real settings restored, five rows can only come from the registry the ini names.
    data_->ServerSettings = real;
    data_->LoadCompanyYears();
    EXPECT_EQ(data_->kmCegEv->RecordCount(), 5);
    EXPECT_TRUE(data_->Login(QStringLiteral("kovacs"), QStringLiteral("Titok")));
    ExpectRegistryNotInUse();
    ASSERT_NO_THROW(Fb::DropDatabase(inst_.Connect(copyFile)));  // the copy was let go as well
}

TEST_P(CatalogueTest, CurrentDatabasePath) {
    EXPECT_EQ(data_->GetCurrentDatabasePath(), QString());  // nothing loaded
    data_->LoadCompanyYears();
    TMemTable* t = data_->kmCegEv;
    for (int i = 0; i < t->RecordCount(); ++i) {
        // Each row is made current in turn. The path follows the current row.
        t->SetCurrentIndex(i);
        const fixtures::CompanyYear* y = inst_.FindYear(t->FieldByName(QStringLiteral("DB_ID")).toInt());
        ASSERT_NE(y, nullptr);
        if (GetParam() == Mode::Local)
            EXPECT_EQ(data_->GetCurrentDatabasePath(), y->DbPath);  // as stored: "adatok\..."
        else
            EXPECT_EQ(data_->GetCurrentDatabasePath(),
                      QStringLiteral("%1/%2:%3").arg(inst_.Server->Host, inst_.Server->Port, y->DbPath));
    }
    // A filter matching nothing leaves no current row, and then the path is empty.
    t->SetFilter(QStringLiteral("DB_ID = 999"));
    t->SetFiltered(true);
    EXPECT_EQ(t->RecordCount(), 0);
    EXPECT_EQ(data_->GetCurrentDatabasePath(), QString());
}

INSTANTIATE_TEST_SUITE_P(Modes, CatalogueTest, ::testing::Values(Mode::Local, Mode::Server), ModeName);

// ---------------------------------------------------------------------------------------------
// Registry row delete

class UnregisterTest : public RegistryTest {};

TEST_P(UnregisterTest, DeletesTheRow) {
    data_->UnregisterDatabase(2);
    EXPECT_EQ(Registry(QStringLiteral("SELECT COUNT(*) FROM dbreg WHERE db_id = 2"))[0][0].toLongLong(), 0);
    // Five rows remain, so the fixture registry held six, the orphan row included.
    EXPECT_EQ(Registry(QStringLiteral("SELECT COUNT(*) FROM dbreg"))[0][0].toLongLong(), 5);
    ExpectRegistryNotInUse();
}

TEST_P(UnregisterTest, FailingDeleteKeepsTheRow) {
    // The trigger raises an exception only when db_id 2 is deleted, so the delete fails inside the
    // engine.
    RunOnRegistry(QStringLiteral(
        "CREATE EXCEPTION E_TILTOTT 'Tiltott törlés'^"
        "CREATE TRIGGER dbreg_bd FOR dbreg BEFORE DELETE AS BEGIN IF (OLD.db_id = 2) THEN EXCEPTION E_TILTOTT; END^"));
    // The data module reports its own message, naming the registry file, in place of the engine's
    // text.
    EXPECT_EQ(MessageOf([&] { data_->UnregisterDatabase(2); }), U("Nem sikerült az adatbázist eltávolítani a RIVEDEVA.GDB-ből"));
    EXPECT_EQ(Registry(QStringLiteral("SELECT COUNT(*) FROM dbreg WHERE db_id = 2"))[0][0].toLongLong(), 1);
    ExpectRegistryNotInUse();
}

TEST_P(UnregisterTest, LockedRowFailsWithoutWaiting) {
    {
        Fb::Attachment other;
        other.Open(inst_.RegistryConnect());
        Fb::Transaction holder(other);
        // This uncommitted update on another attachment holds row 2 locked until the rollback
        // below.
        holder.ExecuteImmediate(QStringLiteral("UPDATE dbreg SET db_version = '9.9.9' WHERE db_id = 2"));
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(MessageOf([&] { data_->UnregisterDatabase(2); }),
                  U("Nem sikerült az adatbázist eltávolítani a RIVEDEVA.GDB-ből"));
        // The delete must fail on the lock conflict within five seconds, not wait for the other
        // transaction.
        EXPECT_LT(timer.elapsed(), 5000);
        holder.Rollback();
    }
    // After the rollback the row still carries its fixture version, so the failed delete changed
    // nothing.
    EXPECT_EQ(Registry(QStringLiteral("SELECT db_version FROM dbreg WHERE db_id = 2"))[0][0].toString(), QStringLiteral("3.12.4"));
    ExpectRegistryNotInUse();
}

INSTANTIATE_TEST_SUITE_P(Modes, UnregisterTest, ::testing::Values(Mode::Local, Mode::Server), ModeName);

// ---------------------------------------------------------------------------------------------
// Company data

class CompanyDataTest : public RegistryTest {
protected:
    bool NeedsCompanyDatabases() const override { return true; }
};

// Each case may alter one company-year database, then reads it through the data module. On failure
// the caller's record must keep its old values.
TEST_P(CompanyDataTest, Table) {
    struct Case {
        const char* name;
        int dbId;
        const char* prepare;  // script run on the company-year database first
        bool result;
        const char* konyvvizsgalo;  // expected when result is true
    };
    const Case cases[] = {
        {"all eight", 1, "", true, "Dr. Könyvvizsgáló Ödön – kamarai tag"},
        {"one missing", 2, "DELETE FROM PR_SETTINGS WHERE SET_NAME = 'PRG_CegKonyvvizsgalo'^", true, ""},
        {"no PR_SETTINGS table", 3, "DROP TABLE PR_SETTINGS^", false, nullptr},
        {"a setting held twice", 4,
         "INSERT INTO PR_SETTINGS (SET_NAME, SET_VALUE) VALUES ('PRG_CegSzekHely', 'Debrecen')^", false, nullptr},
    };
    data_->LoadCompanyYears();  // sets the connection parameters the company databases use
    TMemTable* t = data_->kmCegEv;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixtures::CompanyYear* y = inst_.FindYear(c.dbId);
        ASSERT_NE(y, nullptr);
        // An empty script means the database is read as the fixture made it.
        if (*c.prepare) {
            Fb::Attachment db;
            db.Open(inst_.Connect(y->File));
            Fb::ExecuteScript(db, U(c.prepare));
        }
        // Makes the case's row current, so GetCurrentDatabasePath yields that database.
        for (int i = 0; i < t->RecordCount(); ++i)
            if (t->Value(i, QStringLiteral("DB_ID")).toInt() == c.dbId) t->SetCurrentIndex(i);
        TCegInfo data;
        // Prefilled so that a failed read can be told apart from one that wrote empty values.
        data.Cegnev = QStringLiteral("régi");
        data.Konyvvizsgalo = QStringLiteral("régi");
        bool ok = true;
        ASSERT_NO_THROW(ok = data_->ReadCompanyData(data_->GetCurrentDatabasePath(), data));
        EXPECT_EQ(ok, c.result);
        if (c.result) {
            const auto settings = fixtures::CompanySettings(*y);
            // Looks up the fixture's value for a setting name, or an empty string if the fixture
            // has none.
            auto setting = [&](const char* name) {
                for (const auto& [n, v] : settings)
                    if (n == QLatin1String(name)) return v;
                return QString();
            };
            EXPECT_EQ(data.Cegnev, y->CegName);
            EXPECT_EQ(data.Adoszam, setting("PRG_CegAdoszam"));
            EXPECT_EQ(data.Cegjegyzekszam, setting("PRG_CegCegjegyzekSzam"));
            EXPECT_EQ(data.StatisztikaiSzamjel, setting("PRG_CegStatisztikaiSzamjel"));
            EXPECT_EQ(data.Iranyitoszam, setting("PRG_CegSzekIrSzam"));
            EXPECT_EQ(data.Telepules, setting("PRG_CegSzekHely"));
            EXPECT_EQ(data.Cim, setting("PRG_CegSzekCim"));
            EXPECT_EQ(data.Konyvvizsgalo, U(c.konyvvizsgalo));
        } else {
            EXPECT_EQ(data.Cegnev, QStringLiteral("régi"));
            EXPECT_EQ(data.Konyvvizsgalo, QStringLiteral("régi"));
        }
        // The company database is let go on every path.
        EXPECT_NO_THROW(Fb::DropDatabase(inst_.Connect(y->File)));
    }
    TCegInfo data;
    // A database that does not exist gives false.
    EXPECT_FALSE(data_->ReadCompanyData(QStringLiteral("adatok\\NINCS.GDB"), data));
}

INSTANTIATE_TEST_SUITE_P(Modes, CompanyDataTest, ::testing::Values(Mode::Local, Mode::Server), ModeName);

// ---------------------------------------------------------------------------------------------
// File digest

QString OpensslSha3(const QString& file) {
    // Reference digest from the openssl command line, uppercased to compare with GetFileHash.
    QProcess p;
    p.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha3-512"), QStringLiteral("-r"), file});
    // On failure it returns text that no 128-digit hash can equal, so the comparison fails
    // visibly.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return QStringLiteral("openssl failed");
    // With -r the digest comes first, before a space and the file name, so the first field is the
    // hash.
    return QString::fromLatin1(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0).toUpper();
}

TEST(FileHashTest, MatchesOpenssl) {
    QTemporaryDir tmp;
    EnvGuard env;
    env.Set("LOCALAPPDATA", (tmp.path() + "/appdata").toUtf8());
    InitAppPaths(tmp.path());
    TData data;
    struct Case {
        const char* name;
        qint64 size;
    };
    // The sizes are 0, exactly 65536, and 3 × 65536 + 4321 = 200929. The names carry accented
    // letters, spaces and typographic quotes.
    for (const Case& c : {Case{"üres.bin", 0}, Case{"one piece.bin", 65536}, Case{"nagy „fájl” – 1.bin", 3 * 65536 + 4321}}) {
        SCOPED_TRACE(c.name);
        const QString file = tmp.path() + QLatin1Char('/') + U(c.name);
        QByteArray bytes(c.size, Qt::Uninitialized);
        // A fixed seed, reset for each case, makes the contents the same on every run.
        QRandomGenerator rng(42);
        for (qint64 i = 0; i < c.size; ++i) bytes[i] = char(rng.generate() & 0xFF);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        const QString hash = data.GetFileHash(file);
        // 128 hexadecimal digits are the 512 bits of SHA3-512.
        EXPECT_EQ(hash.size(), 128);
        EXPECT_EQ(hash, hash.toUpper());
        EXPECT_EQ(hash, OpensslSha3(file));
    }
    // The digest of no bytes, as FIPS 202 gives it.
    EXPECT_EQ(data.GetFileHash(tmp.path() + U("/üres.bin")).left(8), QStringLiteral("A69F73CC"));
    // A missing file gives an empty string rather than an exception.
    EXPECT_EQ(data.GetFileHash(tmp.path() + QStringLiteral("/nincs.bin")), QString());
    EXPECT_EQ(data.GetFileHash(tmp.path()), QString());  // a folder is no file
    // A file that opens but cannot be read (the first page of the process's memory is not
    // mapped) is a failure in words, with the file's name and the system's reason.
    try {
        data.GetFileHash(QStringLiteral("/proc/self/mem"));
        // Reached only if GetFileHash returned instead of throwing.
        ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
        // The message gives a fixed prefix, then the path, then the system's reason in
        // parentheses.
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(U("Nem sikerült olvasni a fájlt: /proc/self/mem ("))) << e.what();
    }
}

}  // namespace
