// What the README promises a new user, checked against the real thing: the demo users it names
// log in with the rights it states, and the commands and folders it names exist.
#include "FormsTestSupport.h"
#include "common/ZelFunctions.h"
#include "start/frmSelect.h"

#include <QDialog>
#include <QFile>
#include <QDirIterator>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace {

QString Readme() {
    QFile f(QStringLiteral(OBT_SOURCE_DIR "/README.md"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The demo's login as the README tells it, from the keyboard: Admin, Orbisca1, Enter. Returns
// how often the archiving form was asked for; the boxes go to `boxes`.
int DemoLogin(const QString& demo, BoxRecorder& boxes) {
    InitAppPaths(demo);
    TData data;
    Data = &data;
    int calls = 0;
    const auto previous = TFormSelect::SetBackupFormFactory([&](QWidget*) -> QDialog* {
        ++calls;
        return nullptr;
    });
    {
        TFormSelect form;
        form.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        QTest::keyClicks(form.findChild<QLineEdit*>("dfCloudUsername"), "Admin");
        auto* password = form.findChild<QLineEdit*>("dfCloudPassword");
        QTest::keyClicks(password, "Orbisca1");
        QTest::keyClick(password, Qt::Key_Return);
    }
    TFormSelect::SetBackupFormFactory(previous);
    Data = nullptr;
    return calls;
}

}  // namespace

// A newcomer's first steps, as an ordinary user (uid 65534, in no group) while /tmp/firebird
// stands as the Firebird server package leaves it (its own user and group, 0770): the demo
// installation is made by scripts/demo-installation and the login on it works with the lock
// folder scripts/demo gives the program; without a lock folder of its own, the login's box says
// the reason and the remedy in Hungarian. Run as root, the steps run in children as uid 65534;
// run as an ordinary user, the first step runs with that user's own rights.
TEST(Readme, AnOrdinaryUserMakesTheDemoAndLogsIn) {
    const QString step = qEnvironmentVariable("OBT_NEWCOMER_STEP");
    if (::geteuid() != 0 || !step.isEmpty()) {
        std::optional<QTemporaryDir> own;
        if (step.isEmpty()) own.emplace(QDir::tempPath() + "/obt-newcomer-XXXXXX");
        const QString home = own ? own->path() : qEnvironmentVariable("HOME");
        const QString demo = home + "/demo";
        BoxRecorder boxes;
        if (step == "nolock") {
            qunsetenv("FIREBIRD_LOCK");
            EXPECT_EQ(DemoLogin(demo, boxes), 0);
            ASSERT_EQ(boxes.seen.size(), 1u);
            const QString text = boxes.seen[0].Text;
            EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
            EXPECT_TRUE(text.startsWith(QString::fromUtf8("A Firebird adatbázismotor nem használhatja a zárolási fájljai "
                                                          "mappáját (/tmp/firebird): ") + SystemText(EACCES) + ".\r\n"))
                << text.toStdString();
            EXPECT_TRUE(text.contains(QString::fromUtf8("vegye fel a felhasználót a firebird csoportba (sudo adduser nobody "
                                                        "firebird), majd jelentkezzen be újra")))
                << text.toStdString();
            EXPECT_TRUE(text.contains("FIREBIRD_LOCK")) << text.toStdString();
            EXPECT_FALSE(text.contains("operating system") || text.contains("directive")) << text.toStdString();
            return;
        }
        QProcess maker;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("FIREBIRD_LOCK");
        maker.setProcessEnvironment(env);
        maker.setProcessChannelMode(QProcess::MergedChannels);
        maker.start("bash", {OBT_SOURCE_DIR "/scripts/demo-installation", OBT_BINARY_DIR, demo});
        ASSERT_TRUE(maker.waitForFinished(300000));
        ASSERT_EQ(maker.exitCode(), 0) << maker.readAll().toStdString();
        struct stat lock {};
        ASSERT_EQ(::stat(QFile::encodeName(demo + "/firebird-lock").constData(), &lock), 0);
        EXPECT_EQ(lock.st_mode & 07777, 0700u);
        // As scripts/demo starts the program.
        qputenv("FIREBIRD_LOCK", QFile::encodeName(demo + "/firebird-lock"));
        qputenv("LOCALAPPDATA", QFile::encodeName(demo + "/LocalAppData"));
        EXPECT_EQ(DemoLogin(demo, boxes), 1);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        return;
    }

    // /tmp/firebird as the server package leaves it: made so when it is missing (as the package
    // would), else taken as it is when it is that.
    const passwd* firebird = ::getpwnam("firebird");
    if (!firebird) GTEST_SKIP() << "no firebird user: the Firebird server package is not installed";
    struct stat st {};
    if (::stat("/tmp/firebird", &st) != 0) {
        ASSERT_EQ(::mkdir("/tmp/firebird", 0770), 0);
        ASSERT_EQ(::chown("/tmp/firebird", firebird->pw_uid, firebird->pw_gid), 0);
        ASSERT_EQ(::chmod("/tmp/firebird", 0770), 0);
        ASSERT_EQ(::stat("/tmp/firebird", &st), 0);
    }
    if (st.st_uid != firebird->pw_uid || (st.st_mode & 07777) != 0770)
        GTEST_SKIP() << "/tmp/firebird is not as the server package leaves it";

    QTemporaryDir root(QDir::tempPath() + "/obt-newcomer-XXXXXX");
    ASSERT_EQ(::chmod(QFile::encodeName(root.path()).constData(), 0755), 0);
    const QString home = root.path() + "/home";
    ASSERT_TRUE(QDir().mkdir(home));
    ASSERT_EQ(::chown(QFile::encodeName(home).constData(), 65534, 65534), 0);
    for (const char* step : {"demo", "nolock"}) {
        SCOPED_TRACE(step);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("FIREBIRD_LOCK");
        env.remove("LOCALAPPDATA");
        env.insert("HOME", home);
        env.insert("XDG_RUNTIME_DIR", home);
        env.insert("OBT_NEWCOMER_STEP", step);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                QFile::decodeName(std::filesystem::read_symlink("/proc/self/exe").string().c_str()),
                                "--gtest_filter=Readme.AnOrdinaryUserMakesTheDemoAndLogsIn"});
        ASSERT_TRUE(child.waitForFinished(600000));
        const QString out = QString::fromUtf8(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    }
    // /tmp/firebird is as it was.
    struct stat after {};
    ASSERT_EQ(::stat("/tmp/firebird", &after), 0);
    EXPECT_EQ(after.st_uid, firebird->pw_uid);
    EXPECT_EQ(after.st_mode & 07777, 0770u);
}

TEST(Readme, DemoUsersLogInWithTheRightsItStates) {
    const QString readme = Readme();
    ASSERT_FALSE(readme.isEmpty());
    Installation inst{fixtures::FixtureOptions{std::nullopt, false, false}};
    const QRegularExpression user(QString::fromUtf8(R"(^- \*\*(\S+)\*\*, \*\*(\S+)\*\* — (an administrator|not an administrator))"),
                                  QRegularExpression::MultilineOption);
    int admins = 0, others = 0;
    for (auto it = user.globalMatch(readme); it.hasNext();) {
        const auto m = it.next();
        SCOPED_TRACE(m.captured(1).toStdString());
        const bool admin = m.captured(3) == "an administrator";
        // As the start form sends it: upper case.
        ASSERT_TRUE(inst.data->Login(m.captured(1).toUpper(), m.captured(2)));
        EXPECT_EQ(inst.data->CurrentUser.Admin != 0, admin);
        ++(admin ? admins : others);
    }
    EXPECT_GE(admins, 1);
    EXPECT_GE(others, 1) << "a demo user who is not an administrator";
}

TEST(Readme, NamesOnlyWhatExists) {
    const QString readme = Readme();
    // Commands and folders of the source tree it names in backquotes.
    const QRegularExpression path(R"(`((?:app|forms|zip|cipher|platform|tests|bench|scripts)/[^`\s]*)`)");
    int named = 0;
    for (auto it = path.globalMatch(readme); it.hasNext(); ++named) {
        const QString name = it.next().captured(1);
        EXPECT_TRUE(QFileInfo::exists(QStringLiteral(OBT_SOURCE_DIR "/") + name)) << name.toStdString();
    }
    EXPECT_GT(named, 5);
    for (const char* command : {"scripts/demo", "scripts/test", "scripts/deps.sh"})
        EXPECT_TRUE(QFileInfo(QStringLiteral(OBT_SOURCE_DIR "/") + command).isExecutable()) << command;
    // A program on an invisible display helps nobody.
    EXPECT_FALSE(readme.contains("xvfb", Qt::CaseInsensitive));
}

// Every setting the program reads from OBTools.ini is documented: each key that the sources read
// (through the settings store, or named in a setting constant) is named in backquotes.
TEST(Readme, DocumentsEverySettingTheProgramReads) {
    const QString readme = Readme();
    const QRegularExpression read(
        R"re((?:ReadSetting(?:Str|Int)\(QStringLiteral\(|[^A-Za-z]Setting\(|Setting = )"([A-Z][A-Za-z]+)")re");
    QStringList keys;
    for (QDirIterator it(QStringLiteral(OBT_SOURCE_DIR "/app"), {"*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        for (auto m = read.globalMatch(QString::fromUtf8(f.readAll())); m.hasNext();) keys << m.next().captured(1);
    }
    keys.removeDuplicates();
    for (const char* known : {"TempFolder", "VerifyFolder", "GbakPath", "HelpUrl", "CloudServer", "ManifestPassPhrase"})
        EXPECT_TRUE(keys.contains(known)) << known << " not found in the sources: " << keys.join(' ').toStdString();
    for (const QString& key : keys) EXPECT_TRUE(readme.contains("`" + key + "`")) << key.toStdString();
}

// A test service that cannot start says why on the terminal before scripts/test removes its state
// folder: the reason its set-up met is printed, not left in a log. The tool each start needs first
// is replaced by one that fails with a reason of its own.
TEST(Readme, AServiceThatCannotStartSaysWhy) {
    const struct {
        const char* service;
        const char* tool;  // the program that fails
    } cases[] = {{"firebird", "isql-fb"}, {"webdav", "openssl"}, {"rclone", "openssl"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.service);
        QTemporaryDir state, tools;
        const QString fake = tools.path() + "/" + c.tool;
        {
            QFile f(fake);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\necho 'the reason: disk quota exceeded' >&2\nexit 1\n");
        }
        ASSERT_TRUE(QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcess start;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", tools.path() + ":" + env.value("PATH"));
        start.setProcessEnvironment(env);
        // The first service as scripts/test starts them all, the others by themselves.
        const bool first = std::string(c.service) == "firebird";
        if (first)
            start.start("bash", {"-c", "root=$1; . \"$root/scripts/services-lib.sh\"; start_services \"$2\"", "bash",
                                 OBT_SOURCE_DIR, state.path()});
        else
            start.start("bash", {QStringLiteral(OBT_SOURCE_DIR "/scripts/services/%1.sh").arg(c.service), "start", state.path()});
        ASSERT_TRUE(start.waitForFinished(120000));
        const QString err = QString::fromUtf8(start.readAllStandardError());
        EXPECT_NE(start.exitCode(), 0);
        EXPECT_TRUE(err.contains("the reason: disk quota exceeded")) << err.toStdString();
        if (first) EXPECT_TRUE(err.contains("The test service firebird did not start")) << err.toStdString();
        // Nothing it started keeps running.
        QProcess stop;
        stop.start("bash", {"-c", "root=$1; . \"$root/scripts/services-lib.sh\"; stop_services \"$2\"", "bash",
                            OBT_SOURCE_DIR, state.path()});
        ASSERT_TRUE(stop.waitForFinished(60000));
    }
}
