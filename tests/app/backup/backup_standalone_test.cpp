// Runs of the stand-alone kind through the real form, with the real gbak, on local installations
// and through the private Firebird server. The archive is read back with Python's zipfile (and
// unzip), its manifest opened by the OpenSSL command line and read with Python's csv module, the
// digests taken by sha1sum; then the unpacked folder is verified by the verification form.
#include "common/ComputerId.h"
#include "common/RunTemporaries.h"
#include "ManifestTestSupport.h"
#include "OpenSslOracle.h"
#include "RunFixture.h"
#include "verify/frmVerifyFolder.h"

#include <QDate>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <fstream>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace backup_test;

// Readable failure output for names.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

namespace fs = std::filesystem;

const QString kRegistryFailed = QString::fromUtf8("Hiba történt a RIVEDEVA adatbázis másolása közben!");
const QString kCopyFailed = QString::fromUtf8("Hiba történt az adatbázis másolása közben!");

fs::path P(const QString& path) { return fs::path(path.toStdString()); }

// The program files the masks take from the fixture's program folder, as stored.
QStringList ProgramEntries(const QString& intl, const QString& udf) {
    return {intl + "/fbintl.conf", intl + "/fbintl.dll", udf + "/ib_udf.dll", udf + QString::fromUtf8("/beágyazott/"),
            udf + QString::fromUtf8("/beágyazott/x.so"), "firebird.conf", "fbclient.dll", "MIDAS.DLL",
            QString::fromUtf8("súgó.html"), "orbisca.exe.manifest", "firebird.msg", "OB_1.ini", "orbisca.exe",
            "gbak.exe"};
}

struct StandaloneRun : RunFixture {
    // Reads an archive of the target folder: its entries, and every entry (or only `names`)
    // extracted into `outDir`.
    QStringList Read(const QString& archive, const QString& outDir, const QString& password = {},
                     const QStringList& names = {}) {
        QDir().mkpath(outDir);
        const QByteArray out =
            backup_test::Run("python3", QStringList{QStringLiteral(OBT_SOURCE_DIR "/tests/app/backup/standalonecheck.py"),
                                       target + "/" + archive, outDir, password} +
                               names);
        return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    }

    // The lines of an extracted obtools.dat, opened by OpenSSL with the test pass phrase and read
    // as comma text by Python.
    QStringList ManifestLines(const QString& sealedFile) {
        TestTempDir dir;
        OpenSslOracle oracle(dir);
        oracle.Key(kTestPassPhrase.toStdString());
        const std::string opened = oracle.Open(ReadBytes(P(sealedFile)));
        WriteBytes(dir / "opened", opened);
        const QByteArray out = backup_test::Run("python3", {QStringLiteral(OBT_SOURCE_DIR "/tests/app/backup/standalonecheck.py"),
                                               "--manifest", QString::fromStdString((dir / "opened").string())});
        return QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    }

    // Checks the manifest of an unpacked archive: its header, and one line per stored file with
    // the digest sha1sum gives (the generated orbisca.ini and the manifest itself not listed).
    void ExpectManifest(const QString& folder, const QStringList& entries, const fixtures::CompanyYear& y) {
        const QStringList lines = ManifestLines(folder + "/obtools.dat");
        ASSERT_GE(lines.size(), 5);
        EXPECT_EQ(lines.mid(0, 5), (QStringList{"!VERSION=1.0", "!CREATED_AT=" + QDate::currentDate().toString("yyyy-MM-dd"),
                                                "!COMPUTER_ID=" + GetComputerIdText(), "!COMPANY_ID=" + y.CegStrId,
                                                "!DATA_YEAR=" + QString::number(y.Year)}));
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}$").match(GetComputerIdText()).hasMatch());
        QStringList expected;
        for (const QString& e : entries) {
            if (e.endsWith('/') || e == "orbisca.ini" || e == "obtools.dat") continue;
            expected << QString(e).replace('/', '\\') + "=" + QString::fromStdString(Sha1Sum(P(folder + "/" + e)));
        }
        QStringList listed = lines.mid(5);
        listed.sort();
        expected.sort();
        EXPECT_EQ(listed, expected);
    }

    QString Archive(int dbId) const { return Year(dbId).CegStrId + "_" + QString::number(Year(dbId).Year) + ".zip"; }
};

struct Case {
    const char* what;
    bool server;
    quint8 alap;
    bool documents;
    QString password;
    bool foldersInOtherCase;  // the program folder's "intl" and "udf" spelt "Intl" and "UDF"
    bool registryRenamed;     // the registry file is not called RIVEDEVA.GDB
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class StandaloneCases : public StandaloneRun, public ::testing::WithParamInterface<Case> {};

TEST_P(StandaloneCases, TheArchiveHoldsExactlyWhatTheMasksTakeAndItsManifestListsEveryFile) {
    const Case c = GetParam();
    fixtures::FixtureOptions options;
    if (c.server) {
        options.Server = fixtures::ServerFromEnvironment();
        if (!options.Server) GTEST_SKIP() << "no Firebird server (OBT_FB_HOST)";
    }
    Make(options);
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    const auto& y = Year(2);  // CEG001 2023
    const QString folder = inst->inst.Folder;
    if (!c.documents) ASSERT_TRUE(QDir(y.DocFolder).removeRecursively());
    if (c.foldersInOtherCase) {
        ASSERT_TRUE(QDir(folder).rename("intl", "Intl"));
        ASSERT_TRUE(QDir(folder).rename("udf", "UDF"));
    }
    if (c.registryRenamed) {
        ASSERT_FALSE(c.server);
        ASSERT_TRUE(QFile::rename(folder + "adatok/RIVEDEVA.GDB", folder + "adatok/Nyilvantartas.gdb"));
        QFile ini(inst->inst.IniFile);
        ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
        QByteArray text = ini.readAll();
        ini.close();
        text.replace("adatok\\RIVEDEVA.GDB", "adatok\\Nyilvantartas.gdb");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(text);
        ini.close();
        inst->data->ReadServerSettings();
    }
    // Files named like the copies in the work folder and a subfolder of it: never taken.
    WriteBytes(P(work + "/RIVEDEVA.GDB"), "nem ez");
    WriteBytes(P(work + "/alatta/RIVEDEVA.GDB"), "nem ez sem");
    WriteBytes(P(work + "/alatta/CEG001_2023.GDB"), "ez sem");
    const QList<int> sourceCounts = CompanyCounts(inst->inst.Connect(y.File));
    Select({2});

    const int result = Run(atStandalone, [&](TFormBackupProcess& f) {
        f.FIncludeAlap = c.alap;
        f.FArchivePassword = c.password;
    });
    EXPECT_EQ(result, TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(Files(target), QStringList{Archive(2)});
    // The copies were moved into the archive; the look-alikes stay where they were.
    EXPECT_EQ(Files(work), (QStringList{"RIVEDEVA.GDB", "alatta"}));
    EXPECT_EQ(ReadBytes(P(work + "/RIVEDEVA.GDB")), "nem ez");

    const QString out = inst->Path("ki");
    QStringList entries = Read(Archive(2), out, c.password);
    QStringList expected = {"adatok/RIVEDEVA.GDB", "adatok/CEG001_2023.GDB"};
    if (c.alap) expected << DocumentEntries(inst->inst.DocRoot + "/#Alap", "konyvvizsgalat/#Alap/");
    if (c.documents) expected << DocumentEntries(y.DocFolder, "konyvvizsgalat/CEG001/2023/");
    expected << ProgramEntries(c.foldersInOtherCase ? "Intl" : "intl", c.foldersInOtherCase ? "UDF" : "udf");
    expected << "orbisca.ini"
             << "obtools.dat";
    // The databases first, the two generated entries last, the rest in the engine's order.
    EXPECT_EQ(entries.mid(0, 2), expected.mid(0, 2));
    EXPECT_EQ(entries.mid(entries.size() - 2), expected.mid(expected.size() - 2));
    entries.sort();
    expected.sort();
    EXPECT_EQ(entries, expected);

    if (!c.password.isEmpty() && c.password.toLatin1() == c.password.toUtf8())
        backup_test::Run("unzip", {"-tq", "-P", c.password, target + "/" + Archive(2)});
    EXPECT_EQ(ReadBytes(P(out + "/orbisca.ini")),
              ReadBytes(fs::path(OBT_SOURCE_DIR) / "tests/app/golden/standalone_orbisca.ini"));
    // The digests first: opening a database writes to its file.
    ExpectManifest(out, entries, y);
    ExpectTrimmed(out + "/adatok/RIVEDEVA.GDB", 1, 2, "CEG001_2023.GDB");
    EXPECT_EQ(CompanyCounts(out + "/adatok/CEG001_2023.GDB"), sourceCounts);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StandaloneCases,
    ::testing::Values(Case{"local, #Alap, documents, no password, look-alikes in the work folder", false, 1, true, "", false, false},
                      Case{"local, no #Alap, no documents, password", false, 0, false, QString::fromUtf8("Titkos Ő 1"), true, false},
                      Case{"local, registry under another name", false, 0, true, "", false, true},
                      Case{"server, #Alap, documents, password", true, 1, true, "jelszo 2", false, false}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(StandaloneRun, TwoArchivesOfOneRunEachListOnlyTheirOwnFiles) {
    Make();
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    // A file of 4 GiB + 100 bytes is listed with the digest of its first 100 bytes.
    const QString big = Year(1).DocFolder + "/AuditDok/nagy.bin";
    WriteBytes(P(big), std::string("Csak az elso szaz bajt szamit, a tobbi nulla. ") + std::string(54, '*'));
    ASSERT_EQ(fs::file_size(P(big)), 100u);
    ASSERT_EQ(::truncate(QFile::encodeName(big).constData(), (1LL << 32) + 100), 0);
    Select({1, 2});
    EXPECT_EQ(Run(atStandalone, [](TFormBackupProcess& f) { f.FCompressionLevel = 1; }), TFormBackupProcess::mrOk)
        << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(Files(target), (QStringList{Archive(1), Archive(2)}));

    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        const QString out = inst->Path("ki") + QString::number(id);
        Read(Archive(id), out, {}, {"obtools.dat"});
        const QStringList lines = ManifestLines(out + "/obtools.dat");
        const QString own = QString("konyvvizsgalat\\CEG001\\%1\\").arg(Year(id).Year);
        const QString other = QString("konyvvizsgalat\\CEG001\\%1\\").arg(Year(3 - id).Year);
        int documents = 0;
        for (const QString& line : lines) {
            EXPECT_FALSE(line.startsWith(other)) << line.toStdString();
            EXPECT_FALSE(line.startsWith(Year(3 - id).CegStrId + "_")) << line.toStdString();
            if (line.startsWith(own)) ++documents;
        }
        int onDisk = 0;
        for (QDirIterator it(Year(id).DocFolder, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next()) ++onDisk;
        EXPECT_EQ(documents, onDisk);
        EXPECT_EQ(lines.filter(QRegularExpression("^adatok\\\\")).size(), 2);
        if (id == 1)
            EXPECT_TRUE(lines.contains("konyvvizsgalat\\CEG001\\2022\\AuditDok\\nagy.bin=" +
                                       QString::fromStdString(Sha1Sum(P(big), 100))));
    }
}

// A copy that fails ends the run as failed: no archive for the row, and no later row either.
void ExpectFailedCopy(StandaloneRun& t, const QString& fileToRemove, const QString& box) {
    t.Select({2, 3});
    ASSERT_TRUE(QFile::remove(fileToRemove));
    EXPECT_EQ(t.Run(atStandalone), TFormBackupProcess::mrCancel);
    ASSERT_FALSE(t.boxes.seen.empty());
    EXPECT_TRUE(t.boxes.seen[0].Text.startsWith(box)) << t.boxes.seen[0].Text.toStdString();
    EXPECT_EQ(t.boxes.seen[0].Icon, TMsgIcon::Error);
    EXPECT_TRUE(t.Files(t.target).isEmpty());
    EXPECT_TRUE(t.Files(t.work).isEmpty());
}

TEST_F(StandaloneRun, AFailedRegistryCopyEndsTheRunAsFailed) {
    Make();
    ExpectFailedCopy(*this, inst->inst.RegistryFile, kRegistryFailed);
}

TEST_F(StandaloneRun, AFailedDatabaseCopyEndsTheRunAsFailed) {
    Make();
    ExpectFailedCopy(*this, Year(2).File, kCopyFailed);
}

TEST_F(StandaloneRun, ACompanyYearDatabaseNamedLikeTheRegistryIsRefused) {
    Make({std::nullopt, false, false});
    Select({2});
    T()->SetValue(RowOfId(T(), 2), "DB_PATH", "adatok\\rivedeva.gdb");
    EXPECT_EQ(Run(atStandalone), TFormBackupProcess::mrCancel);
    EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8("A cég év adatbázisának neve (rivedeva.gdb) azonos a "
                                                           "nyilvántartás adatbázisáéval, ezért nem menthető önállóan.")});
    EXPECT_TRUE(Files(target).isEmpty());
    EXPECT_TRUE(Files(work).isEmpty());
    EXPECT_TRUE(steps.isEmpty());
}

// The README's road: an untouched stand-alone archive, unpacked by the command the README names
// and by the other common readers of Linux, verifies with no difference, names in the OEM code
// page and in UTF-8 alike.
TEST_F(StandaloneRun, UnpackedByTheReadersOfLinuxTheArchiveVerifiesWithNoDifference) {
    Make();
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    WriteBytes(P(Year(2).DocFolder + QString::fromUtf8("/AuditDok/ősz ű Á.txt")), "ősz");
    WriteBytes(P(Year(2).DocFolder + QString::fromUtf8("/AuditDok/„idézet” – jel.txt")), "idezet");
    // The manifest's code page cannot spell this name: it is unpacked under its name but stays
    // unlisted (ÚJ FÁJL, no difference).
    const QString unlisted = QString::fromUtf8("konyvvizsgalat/CEG001/2023/AuditDok/漢字.txt");
    WriteBytes(P(Year(2).DocFolder + QString::fromUtf8("/AuditDok/漢字.txt")), "kanji");
    Select({2});
    ASSERT_EQ(Run(atStandalone), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    const QString archive = target + "/" + Archive(2);

    // The command of the README's unpack step, with this archive and folder in its place.
    QFile readme(QStringLiteral(OBT_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const auto step = QRegularExpression("To verify a stand-alone archive[^`]*`(unzip [^`]+)`")
                          .match(QString::fromUtf8(readme.readAll()).simplified());
    ASSERT_TRUE(step.hasMatch());
    const QStringList named = step.captured(1).split(' ');
    const auto unpackBy = [&](const QStringList& command) {
        QStringList args;
        for (const QString& a : command.mid(1)) args << (a.endsWith(".zip") ? archive : a);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C.UTF-8");
        p.setProcessEnvironment(env);
        p.start(command[0], args);
        p.waitForFinished(-1);
        EXPECT_EQ(p.exitCode(), 0) << command.join(' ').toStdString() << "\n" << p.readAllStandardError().toStdString();
    };
    QStringList readmeUnzip = named;
    ASSERT_EQ(readmeUnzip.indexOf("-d"), readmeUnzip.size() - 2);
    readmeUnzip.last() = "%O";

    const QList<QPair<QString, QStringList>> readers = {
        {"README", readmeUnzip}, {"7z", {"7z", "x", "-y", "x.zip", "-o%O"}}, {"bsdtar", {"bsdtar", "-x", "-f", "x.zip", "-C", "%O"}}};
    for (const auto& [name, command] : readers) {
        SCOPED_TRACE(name.toStdString());
        const QString out = inst->Path("ki-" + name.toStdString());
        QDir().mkpath(out);
        QStringList withOut;
        for (QString a : command) withOut << (a.contains("%O") ? a.replace("%O", out) : a);
        unpackBy(withOut);
        EXPECT_TRUE(QFile::exists(out + QString::fromUtf8("/súgó.html")));
        EXPECT_TRUE(QFile::exists(out + QString::fromUtf8("/konyvvizsgalat/CEG001/2023/AuditDok/„idézet” – jel.txt")));
        EXPECT_TRUE(QFile::exists(out + "/" + unlisted));

        TFormVerifyFolder verify;
        verify.SelectFolder(out);
        QTest::mouseClick(verify.findChild<QPushButton*>("btnVerify"), Qt::LeftButton);
        for (int i = 0; i < verify.Files()->RecordCount(); ++i) {
            const QString file = verify.Files()->Value(i, "FILENAME").toString();
            EXPECT_EQ(verify.Files()->Value(i, "STATUS").toString(),
                      file == "orbisca.ini" || file == unlisted ? TFormVerifyFolder::StatusNew : TFormVerifyFolder::StatusOk)
                << file.toStdString();
        }
        EXPECT_EQ(verify.findChild<QLabel*>("lblElteres")->text() + " " + verify.findChild<QLineEdit*>("dfElteres")->text(),
                  QString::fromUtf8("Eltérések száma: 0"));
    }
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

// A document written to after the search took it in, before the engine reads it, and a link
// judged to lead inside that is re-pointed at a private file at that moment (right after the
// engine's search stored each entry): the manifest's digest is made of the bytes the engine
// archives as it reads them, so every line matches the archived bytes; the re-pointed link fails
// the run with a box naming it, and the private file is never opened.
TEST_F(StandaloneRun, TheManifestVouchesForTheBytesArchivedAsTheEngineReadThem) {
    Make();
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    Select({2});
    const QString docs = Year(2).DocFolder;
    const fs::path grown = P(docs + "/AuditDok/no.txt");
    WriteBytes(grown, "eredeti\n");
    const auto storedThen = [](const std::function<void(const std::string& original)>& act) {
        return [act](TFormBackupProcess& f) {
            f.zaZip.OnStoreFile = [act, stored = f.zaZip.OnStoreFile](za::TZABaseArchiver& a, std::string& name, std::int32_t& attr,
                                                                     std::string& comment, const std::string& original) {
                act(original);
                stored(a, name, attr, comment, original);
            };
        };
    };

    // Grown after its entry was stored, before it is read.
    int grew = 0;
    ASSERT_EQ(Run(atStandalone, storedThen([&](const std::string& original) {
                  if (!original.ends_with("/no.txt") || grew++ > 0) return;
                  std::ofstream(grown, std::ios::app) << "hozzáírva\n";
              })),
              TFormBackupProcess::mrOk)
        << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(grew, 1);
    const QString out = inst->Path("ki");
    const QStringList entries = Read(Archive(2), out);
    ExpectManifest(out, entries, Year(2));
    EXPECT_EQ(ReadBytes(P(out + "/konyvvizsgalat/CEG001/2023/AuditDok/no.txt")), "eredeti\nhozzáírva\n");

    // A link to a file inside, re-pointed at a private file once the search has judged it.
    const fs::path secret = P(inst->Path("privat/titok.txt"));
    WriteBytes(secret, "TITOK");
    const fs::path link = P(docs + "/AuditDok/hivatkozas.txt");
    fs::create_symlink("no.txt", link);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
    int repointed = 0;
    boxes.seen.clear();
    for (const QString& f : Files(target)) QFile::remove(target + "/" + f);
    EXPECT_EQ(Run(atStandalone, storedThen([&](const std::string& original) {
                  if (!original.ends_with("/hivatkozas.txt") || repointed++ > 0) return;
                  fs::remove(link);
                  fs::create_symlink(secret, link);
              })),
              TFormBackupProcess::mrCancel);
    EXPECT_EQ(repointed, 1);
    alignas(inotify_event) char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the private file was opened or read";
    ::close(watch);
    ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen[0].Text.contains("hivatkozas.txt")) << boxes.seen[0].Text.toStdString();
    EXPECT_TRUE(boxes.seen[0].Text.contains(QString::fromUtf8("kívülre mutat"))) << boxes.seen[0].Text.toStdString();
    fs::remove(link);
}

// The folder of an archive the program made, verified by the verification form.
TEST_F(StandaloneRun, TheUnpackedArchiveVerifiesAndChangesShow) {
    Make();
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    Select({2});
    ASSERT_EQ(Run(atStandalone, [](TFormBackupProcess& f) { f.FIncludeAlap = 1; }), TFormBackupProcess::mrOk);
    const QString out = inst->Path("ki");
    const QStringList entries = Read(Archive(2), out);
    QStringList files;
    for (const QString& e : entries)
        if (!e.endsWith('/') && e != "obtools.dat") files << e;

    TFormVerifyFolder verify;
    const auto run = [&] {
        verify.SelectFolder(out);
        QTest::mouseClick(verify.findChild<QPushButton*>("btnVerify"), Qt::LeftButton);
        QMap<QString, QString> statuses;
        for (int i = 0; i < verify.Files()->RecordCount(); ++i)
            statuses.insert(verify.Files()->Value(i, "FILENAME").toString(), verify.Files()->Value(i, "STATUS").toString());
        return statuses;
    };
    QMap<QString, QString> expected;
    for (const QString& f : files) expected.insert(f, f == "orbisca.ini" ? TFormVerifyFolder::StatusNew : TFormVerifyFolder::StatusOk);
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(verify.Differences(), 0);
    EXPECT_EQ(verify.findChild<QLineEdit*>("dfCompanyID")->text(), "CEG001");
    // With OBT_SCREENSHOTS_DIR set (scripts/screenshots), a picture of the verified folder goes there.
    if (const QString shots = qEnvironmentVariable("OBT_SCREENSHOTS_DIR"); !shots.isEmpty()) {
        verify.resize(1100, 700);
        verify.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(verify.grab().save(shots + "/verify-form.png"));
        verify.hide();
    }

    // The folders in another letter case, a FIFO and a link loop: still every file RENDBEN.
    ASSERT_TRUE(QDir(out).rename("konyvvizsgalat", "KonyvVizsgalat"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(out + "/adatok/cso").constData(), 0600), 0);
    fs::create_directory_symlink("..", P(out + "/adatok/vissza"));
    QMap<QString, QString> renamed;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        renamed.insert(QString(it.key()).replace(QRegularExpression("^konyvvizsgalat/"), "KonyvVizsgalat/"), it.value());
    EXPECT_EQ(run(), renamed);
    EXPECT_EQ(verify.Differences(), 0);

    // One byte changed, a file added, a file deleted.
    const QString changed = out + "/adatok/CEG001_2023.GDB";
    std::string bytes = ReadBytes(P(changed));
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x40);
    WriteBytes(P(changed), bytes);
    EXPECT_EQ(run().value("adatok/CEG001_2023.GDB"), TFormVerifyFolder::StatusChanged);
    EXPECT_EQ(verify.Differences(), 1);
    WriteBytes(P(out + "/KonyvVizsgalat/CEG001/2023/uj.txt"), "új");
    EXPECT_EQ(run().value("KonyvVizsgalat/CEG001/2023/uj.txt"), TFormVerifyFolder::StatusNew);
    EXPECT_EQ(verify.Differences(), 1);
    ASSERT_TRUE(QFile::remove(out + "/gbak.exe"));
    EXPECT_EQ(run().value("gbak.exe"), TFormVerifyFolder::StatusMissing);
    EXPECT_EQ(verify.Differences(), 2);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

// Dot-folders, dot-files and names the engine sees as hidden: the builder archives and lists
// them, and verification of the unpacked folder walks the same files.
TEST_F(StandaloneRun, DotFoldersAndHiddenNamesVerifyWithoutDifferences) {
    Make();
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    const QString docs = Year(2).DocFolder;
    const QStringList hidden = {".rejtett/jegyzet.txt", ".rejtett/.belso/titok.txt", ".pont.txt", "AuditDok/.jel"};
    for (const QString& name : hidden) WriteBytes(P(docs + "/" + name), "rejtett: " + name.toStdString());
    Select({2});
    ASSERT_EQ(Run(atStandalone), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    const QString out = inst->Path("ki");
    const QStringList entries = Read(Archive(2), out);
    for (const QString& name : hidden) EXPECT_TRUE(entries.contains("konyvvizsgalat/CEG001/2023/" + name)) << name.toStdString();

    TFormVerifyFolder verify;
    verify.SelectFolder(out);
    QTest::mouseClick(verify.findChild<QPushButton*>("btnVerify"), Qt::LeftButton);
    QMap<QString, QString> statuses;
    for (int i = 0; i < verify.Files()->RecordCount(); ++i)
        statuses.insert(verify.Files()->Value(i, "FILENAME").toString(), verify.Files()->Value(i, "STATUS").toString());
    for (const QString& name : hidden)
        EXPECT_EQ(statuses.value("konyvvizsgalat/CEG001/2023/" + name), TFormVerifyFolder::StatusOk) << name.toStdString();
    EXPECT_EQ(verify.Differences(), 0);
    EXPECT_EQ(verify.findChild<QLineEdit*>("dfElteres")->text(), "0");
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

// A company code holding "=" (a valid folder name) is archived in every kind, its documents under
// their own names: the archives read by Python's zipfile, the stand-alone one's manifest opened by
// OpenSSL and its unpacked folder verified with no difference.
TEST_F(StandaloneRun, ACompanyCodeHoldingEqualsIsArchivedInEveryKind) {
    Make();
    inst->data->WriteSettingStr("ManifestPassPhrase", kTestPassPhrase);
    const QString code = "CEG=1";
    const QString docs = inst->inst.DocRoot + "/" + code + "/2022";
    ASSERT_TRUE(QDir().mkpath(inst->inst.DocRoot + "/" + code));
    ASSERT_TRUE(QDir().rename(Year(1).DocFolder, docs));
    WriteBytes(P(docs + "/AuditDok/a=b.txt"), "egyenlo");
    const QString document = "AuditDok/a=b.txt";
    struct Kind {
        TArchiveType type;
        const char* name;
        QString prefix;
    } kinds[] = {
        {atDossier, "dossier", ""},
        {atStandalone, "standalone", "konyvvizsgalat/" + code + "/2022/"},
        {atPackage, "package", code + "/2022/"},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (const QString& f : Files(target)) QFile::remove(target + "/" + f);
        boxes.seen.clear();
        Select({1});
        T()->SetValue(RowOfId(T(), 1), "CEG_STRID", code);
        ASSERT_EQ(Run(kind.type), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        const QStringList archives = QDir(target).entryList({"*.zip", "*.OB2"}, QDir::Files);
        ASSERT_EQ(archives.size(), 1) << Files(target).join(' ').toStdString();
        const QString out = inst->Path(std::string("ki-") + kind.name);
        const QStringList entries = Read(archives[0], out);
        EXPECT_TRUE(entries.contains(kind.prefix + document)) << entries.join(' ').toStdString();
        EXPECT_EQ(ReadBytes(P(out + "/" + kind.prefix + document)), "egyenlo");
        if (kind.type != atStandalone) continue;

        const QStringList lines = ManifestLines(out + "/obtools.dat");
        EXPECT_TRUE(lines.contains("!COMPANY_ID=" + code)) << lines.join('\n').toStdString();
        EXPECT_TRUE(lines.contains("konyvvizsgalat\\" + code + "\\2022\\AuditDok\\a=b.txt=" +
                                   QString::fromStdString(Sha1Sum(P(docs + "/" + document)))))
            << lines.join('\n').toStdString();
        TFormVerifyFolder verify;
        verify.SelectFolder(out);
        QTest::mouseClick(verify.findChild<QPushButton*>("btnVerify"), Qt::LeftButton);
        EXPECT_EQ(verify.findChild<QLineEdit*>("dfCompanyID")->text(), code);
        EXPECT_GT(verify.Files()->RecordCount(), 10);
        EXPECT_EQ(verify.Differences(), 0);
    }
}

}  // namespace

// Someone who may write in the target folder puts a link to a file of the user's, or that file
// itself, under the name of the archive's or the record's temporary file the moment it is made:
// the file stays whole where it was put, and the run fails naming the archive or the record
// instead of giving that name to it.
TEST_F(StandaloneRun, WhatIsPutUnderATemporaryFilesNameIsNeitherWrittenNorGivenTheFinalName) {
    Make();
    const QString own = inst->Path("sajat.txt"), aside = inst->Path("hivatkozas");
    struct Case {
        const char* temporary;  // what the temporary file's name holds
        bool link;
        const char* finalName;
    } cases[] = {
        {".zip.part-", true, "CEG001_2022.zip"},
        {".zip.part-", false, "CEG001_2022.zip"},
        {".pdf.part-", true, "CEG001_2022.pdf"},
        {".pdf.part-", false, "CEG001_2022.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.temporary) + (c.link ? " link" : " file"));
        for (const QString& f : Files(target)) QFile::remove(target + "/" + f);
        boxes.seen.clear();
        WriteBytes(P(own), "a felhasznalo adata");
        QString temp;
        auto previous = SetFreshTemporaryHook([&](const QByteArray& made) {
            if (!made.contains(c.temporary)) return;
            temp = QFile::decodeName(made);
            if (c.link) {
                EXPECT_TRUE(QFile::link(own, aside));
                EXPECT_EQ(::rename(QFile::encodeName(aside).constData(), made.constData()), 0);
            } else {
                EXPECT_EQ(::rename(QFile::encodeName(own).constData(), made.constData()), 0);
            }
        });
        Select({1});
        const int result = Run(atDossier);
        SetFreshTemporaryHook(previous);
        ASSERT_FALSE(temp.isEmpty());
        EXPECT_NE(result, TFormBackupProcess::mrOk);
        EXPECT_FALSE(QFileInfo(target + "/" + c.finalName).isFile()) << Files(target).join(' ').toStdString();
        EXPECT_TRUE(ReadBytes(P(c.link ? own : temp)) == "a felhasznalo adata") << "the user's file was written";
        const QString shown = boxes.Texts().join("\n");
        EXPECT_TRUE(shown.contains(target + "/" + c.finalName) && shown.contains(QString::fromUtf8("helyére időközben más került")))
            << shown.toStdString();
        QFile::remove(temp);
    }
}

// Someone who may write in the work folder renames the run's work folder away while the run copies
// a database into it and puts a private folder of the user's under its name: the run carries on in
// its own folder (also gbak, a program of its own), and the folder put in its place is neither
// written in, emptied nor changed in mode.
TEST_F(StandaloneRun, AWorkFolderSwappedDuringTheRunIsNeitherWrittenInNorRemoved) {
    Make();
    for (const TArchiveType kind : {atStandalone, atPackage}) {
        SCOPED_TRACE(int(kind));
        for (const QString& f : Files(target)) QFile::remove(target + "/" + f);
        for (const QString& f : Files(work)) QDir(work + "/" + f).removeRecursively();
        boxes.seen.clear();
        const QString own = work + "/sajat", moved = work + "/elvitt";
        ASSERT_TRUE(QDir().mkpath(own + "/belso"));
        WriteBytes(P(own + "/level.txt"), "sajat");
        WriteBytes(P(own + "/belso/b.txt"), "belso");
        ASSERT_EQ(::chmod(QFile::encodeName(own).constData(), 0700), 0);
        QString swapped;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (!swapped.isEmpty() || !form || form->FStep != TFormBackupProcess::stCompanyDb) return;
            const QStringList made = QDir(work).entryList({"OBTools-*"}, QDir::Dirs | QDir::Hidden);
            if (made.size() != 1) return;
            swapped = work + "/" + made[0];
            EXPECT_TRUE(QDir().rename(swapped, moved));
            EXPECT_TRUE(QDir().rename(own, swapped));
        });
        Select({1});
        const int result = Run(kind);
        TFormBackupProcess::SetProcessMessagesHook(previous);
        ASSERT_FALSE(swapped.isEmpty());
        EXPECT_EQ(result, TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        EXPECT_EQ(Files(swapped), QStringList({"belso", "level.txt"}));
        EXPECT_EQ(Files(swapped + "/belso"), QStringList{"b.txt"});
        EXPECT_EQ(ReadBytes(P(swapped + "/level.txt")), "sajat");
        EXPECT_EQ(ModeOf(swapped) & 07777, 0700u);
        EXPECT_TRUE(Files(moved).isEmpty()) << Files(moved).join(' ').toStdString();
        const QStringList archives = QDir(target).entryList({"*.zip", "*.OB2"}, QDir::Files);
        ASSERT_EQ(archives.size(), 1) << Files(target).join(' ').toStdString();
        backup_test::Run("unzip", {"-tq", target + "/" + archives[0]});
    }
}
