// What the README promises a new user, checked against the real thing: the demo users it names
// log in with the rights it states, and the commands and folders it names exist.
#include "FormsTestSupport.h"

#include <QFile>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

QString Readme() {
    QFile f(QStringLiteral(OBT_SOURCE_DIR "/README.md"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

}  // namespace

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
