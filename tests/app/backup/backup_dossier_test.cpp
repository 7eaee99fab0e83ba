// Runs of the audit-dossier kind through the real progress form: the archive read back with
// unzip, zipinfo and Python's zipfile, its PDF archiving record with poppler's tools and the
// record's digest with openssl; a record that cannot be written; abort; upload to the private
// WebDAV server.
#include "backup/ArchivalRecord.h"
#include "PdfTestSupport.h"
#include "RunFixture.h"
#include "common/ZelFunctions.h"
#include "WebDavTestEnv.h"
#include "cloud/zelWebDAVClient.h"

#include <QDirIterator>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

using namespace backup_test;
using namespace pdf_test;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

const QString kRecordFailed = U("Hiba történt a jegyzőkönyv készítése közben!");
const QStringList kTrees = {"AuditDok", "Iktato/bejovo/masolat", "Munkalap"};

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

QString Sha3(const QString& file) {
    return QString::fromUtf8(Run("openssl", {"dgst", "-sha3-512", "-r", file})).section(' ', 0, 0).toUpper();
}

// The entries of an archive as Python's zipfile reads them: name and compression method.
QMap<QString, int> ReadDossier(const QString& zip) {
    QMap<QString, int> entries;
    const QByteArray out = Run("python3", {QStringLiteral(OBT_SOURCE_DIR "/tests/app/backup/dossiercheck.py"), zip});
    for (const QString& line : QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts))
        entries.insert(line.section('|', 0, -2), line.section('|', -1).toInt());
    return entries;
}

// What the dossier of a document folder must hold: every file and folder below its three
// folders, hidden ones included, named from the document folder.
QStringList DossierEntries(const QString& documents) {
    QStringList names;
    for (const QString& tree : kTrees) {
        QDirIterator it(documents + "/" + tree, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            names << QDir(documents).relativeFilePath(it.filePath()) + (it.fileInfo().isDir() ? "/" : "");
        }
    }
    names.sort();
    return names;
}

// The record beside `zip`: one page listing `names` ("/" shown as "\") in the record's order,
// numbered, with the archive's name and digest and the company's data.
void ExpectRecord(const QString& zip, const QStringList& names, const QString& customer, const QString& auditor) {
    SCOPED_TRACE(zip.toStdString());
    const QString pdf = TFormBackupProcess::ChangeFileExt(zip, ".pdf");
    EXPECT_EQ(PageCount(pdf), 1);
    QStringList expected;
    for (const QString& n : names) expected << QString(n).replace('/', '\\');
    SortArchivalRecordFiles(expected);
    QStringList listed;
    const auto rows = RecordRows(pdf);
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, i + 1);
        listed << rows[i].second;
    }
    EXPECT_EQ(listed, expected);
    const QString bare = WithoutBlanks(PageText(pdf, 1));
    EXPECT_TRUE(bare.contains(WithoutBlanks(U("Ügyfél:") + customer + U("Archiválás dátuma:"))));
    EXPECT_TRUE(bare.contains(WithoutBlanks(U("Könyvvizsgáló:") + auditor + U("Archív fájl:") + QFileInfo(zip).fileName())));
    EXPECT_TRUE(bare.contains(WithoutBlanks(U("Archív fájl (SHA3-512):") + Sha3(zip) + "Oldal:")));
    EXPECT_TRUE(bare.contains(WithoutBlanks("A " + QFileInfo(zip).fileName() + U(" csak a könyvvizsgálati dosszié"))));
}

QString Customer(const fixtures::CompanyYear& y) {
    QMap<QString, QString> settings;
    for (const auto& [name, value] : fixtures::CompanySettings(y)) settings.insert(name, value);
    return settings.value("PRG_CegNev_V") + " (" + settings.value("PRG_CegAdoszam") + ")";
}

QString Auditor(const fixtures::CompanyYear& y) {
    for (const auto& [name, value] : fixtures::CompanySettings(y))
        if (name == "PRG_CegKonyvvizsgalo") return value;
    return QString();
}

// Runs gfix on a database file of a local installation (embedded engine).
void Gfix(const QStringList& args) {
    QProcess p;
    p.start("gfix", args + QStringList{"-user", fixtures::kLocalDbUser, "-password", fixtures::kLocalDbPassword});
    ASSERT_TRUE(p.waitForFinished(60000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

struct DossierRun : RunFixture {
    QString Zip(int dbId) const { return target + "/" + Year(dbId).CegStrId + "_" + QString::number(Year(dbId).Year) + ".zip"; }
};

}  // namespace

TEST_F(DossierRun, ThreeFoldersArchivedAndEveryEntryRecordedPerCompanyYear) {
    Make();
    // Beside the fixture's documents (nested folders, blanks, „ ” –, a fourth folder, a file of
    // Iktato\bejovo outside the copies): a hidden file, ő and ű, a video, a name that is markup.
    const QString docs = Year(1).DocFolder;
    WriteFile(docs + "/AuditDok/.rejtett.txt", "hidden");
    WriteFile(docs + U("/AuditDok/Árvíz tűrő.txt"), "ő ű");
    QByteArray video(256 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(video.data()), video.size() / 4);
    WriteFile(docs + U("/Munkalap/Felvétel/interjú – „első”.mp4"), video);
    WriteFile(docs + "/Munkalap/<b>x&amp;y</b>.txt", "markup");
    // The third company-year has no document folder.
    ASSERT_TRUE(QDir(Year(3).DocFolder).removeRecursively());
    Select({1, 2, 3});

    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(steps, (QStringList{"+4", "4", "+6", "6", "+4", "4", "+6", "6", "+4", "4", "+6", "6"}));
    for (int i = 0; i < 7; ++i) {
        const bool used = i == 4 || i == 6;
        EXPECT_EQ(Item(i)->checkState(), used ? Qt::Checked : Qt::Unchecked) << i;
        EXPECT_EQ(bool(Item(i)->flags() & Qt::ItemIsEnabled), used) << i;
    }
    EXPECT_EQ(Files(target), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip", "CEG001_2023.pdf", "CEG001_2023.zip",
                                          "CEG002_2023.pdf", "CEG002_2023.zip"}));
    EXPECT_TRUE(Files(work).isEmpty());

    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        const QString zip = Zip(id);
        backup_test::Run("unzip", {"-tq", zip});
        const QMap<QString, int> entries = ReadDossier(zip);
        EXPECT_EQ(entries.keys(), DossierEntries(Year(id).DocFolder));
        const QString footer = QString::fromUtf8(backup_test::Run("zipinfo", {zip})).trimmed().section('\n', -1);
        EXPECT_TRUE(footer.startsWith(QString::number(entries.size()) + " files,")) << footer.toStdString();
        EXPECT_EQ(entries.value(U("AuditDok/Mérleg „2023” – végleges.pdf"), -1), 8);
        ExpectRecord(zip, entries.keys(), Customer(Year(id)), Auditor(Year(id)));
    }
    const QMap<QString, int> first = ReadDossier(Zip(1));
    EXPECT_EQ(first.value(U("Munkalap/Felvétel/interjú – „első”.mp4"), -1), 0);  // stored
    EXPECT_TRUE(first.contains("AuditDok/.rejtett.txt"));
    EXPECT_TRUE(first.contains("Munkalap/<b>x&amp;y</b>.txt"));
    // The record of the second company-year lists its own entries only (checked above); the
    // third's archive is empty and its record has no rows.
    EXPECT_EQ(QFileInfo(Zip(3)).size(), 22);
    EXPECT_TRUE(ReadDossier(Zip(3)).isEmpty());
    ExpectRecord(Zip(3), {}, Customer(Year(3)), Auditor(Year(3)));
}

// A company database that cannot be read does not keep the documents from being archived: the
// archive and its record are made, the record's name, tax number and auditor left empty, and the
// run keeps the company-year with the reason in Hungarian, the database named by its path, for
// its last box.
TEST_F(DossierRun, UnreadableCompanyDatabaseStillGetsItsArchiveAndARecordWithoutCompanyData) {
    Make();
    struct Case {
        const char* name;
        int dbId;  // the row spoilt and ticked
        std::function<void(const QString& file)> spoil;
        QString reason;
    } cases[] = {
        {"missing", 1, [](const QString& file) { ASSERT_TRUE(QFile::remove(file)); },
         U("adatbázis nem nyitható meg: ") + SystemText(ENOENT) + "."},
        {"damaged", 2,
         [](const QString& file) {
             QFile f(file);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             f.write(QByteArray(8192, 'x'));
         },
         U("adatbázis nem olvasható: a fájl nem Firebird adatbázis, vagy sérült.")},
        {"shut down", 4, [](const QString& file) { Gfix({"-shut", "full", "-force", "0", file}); },
         U("adatbázis le van állítva (shutdown).")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        for (const QString& name : Files(target)) QFile::remove(target + "/" + name);
        c.spoil(Year(c.dbId).File);
        Select({c.dbId});
        EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        const QString yearText = Year(c.dbId).CegStrId + " " + QString::number(Year(c.dbId).Year);
        EXPECT_EQ(form->UnreadCompanyData(),
                  QStringList{yearText + " (" + Year(c.dbId).File + "): A(z) " + Year(c.dbId).File + " " + c.reason});
        const QString zip = Zip(c.dbId);
        backup_test::Run("unzip", {"-tq", zip});
        const QStringList entries = ReadDossier(zip).keys();
        EXPECT_EQ(entries, DossierEntries(Year(c.dbId).DocFolder));
        EXPECT_FALSE(entries.isEmpty());
        ExpectRecord(zip, entries, "()", "");
    }
}

TEST_F(DossierRun, ARecordThatCannotBePutInPlaceKeepsItsArchiveOutToo) {
    Make({std::nullopt, true, true});
    Select({1, 2});
    // A folder where the record would go.
    ASSERT_TRUE(QDir().mkpath(target + "/CEG001_2022.pdf"));
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrCancel);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].Text,
              U("Az új mentés nem került a helyére: a(z) %1/CEG001_2022.pdf helyén mappa áll, a program nem írja felül "
                "és nem törli.\r\nA(z) %1 mappában most ez áll:\r\n%1/CEG001_2022.zip: nincs ilyen fájl\r\n"
                "%1/CEG001_2022.pdf: egy mappa, amelyet nem a program tett oda")
                  .arg(target));
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    // No archive without its record; no upload step, no second row, no temporary file left.
    EXPECT_EQ(steps, (QStringList{"+4", "4"}));
    EXPECT_EQ(Files(target), (QStringList{"CEG001_2022.pdf"}));
    EXPECT_TRUE(QFileInfo(target + "/CEG001_2022.pdf").isDir());
}

TEST_F(DossierRun, FailedRowNamesTheFileAndTheSystemsReason) {
    Make({std::nullopt, true, true});
    // The third company-year has no documents: its archive is a few bytes, its record is not.
    ASSERT_TRUE(QDir(Year(3).DocFolder).removeRecursively());
    struct Case {
        const char* name;
        int dbId;
        const char* diskSize;  // the target is a file system of this size
        QString box;           // %1 the target, %2 the archive's base name
    } cases[] = {
        {"target full while the archive is written", 1, "64k",
         U("Nem sikerült írni a fájlt: %1/%2.zip (") + SystemText(ENOSPC) + ")"},
        {"target full while the record is written", 3, "8k",
         kRecordFailed + U("\r\nA PDF fájl nem írható: %1/%2.pdf (") + SystemText(ENOSPC) +
             U(")\r\nA program semmit sem tett a helyére; ami a(z) %1 mappában volt, változatlanul megmaradt.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        std::optional<SmallDisk> disk;
        disk.emplace(inst->Path("kicsi"), QString::fromLatin1(c.diskSize));
        if (!disk->mounted) {
            ADD_FAILURE() << "cannot mount a tmpfs here";
            continue;
        }
        const QString folder = disk->path;
        Select({c.dbId});
        EXPECT_EQ(Run(atDossier, [&](TFormBackupProcess& f) { f.SetTargetFolder(folder); }), TFormBackupProcess::mrCancel);
        const QString base = Year(c.dbId).CegStrId + "_" + QString::number(Year(c.dbId).Year);
        const QString expected = QString(c.box).replace("%1", folder).replace("%2", base);
        EXPECT_EQ(boxes.Texts(), QStringList{expected})
            << boxes.Texts().join("\n").toStdString() << "\nexpected: " << expected.toStdString();
        if (!boxes.seen.empty()) EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        EXPECT_TRUE(Files(work).isEmpty());
    }
}

TEST_F(DossierRun, AbortWhileStoringLeavesNeitherArchiveNorRecord) {
    Make({std::nullopt, true, true});
    Select({1, 2});
    bool pressed = false;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        if (pressed || form->FStep != TFormBackupProcess::stDocuments) return;
        pressed = true;
        QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
    });
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrAbort);
    TFormBackupProcess::SetProcessMessagesHook(previous);
    EXPECT_TRUE(pressed);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(steps, QStringList{"+4"});
    EXPECT_TRUE(Files(target).isEmpty());
    EXPECT_TRUE(Files(work).isEmpty());
}

TEST_F(DossierRun, CloudTargetGetsArchiveAndRecordUnlessTheRecordFails) {
    REQUIRE_WEBDAV(e);
    Make({std::nullopt, true, true});
    inst->data->WriteSettingStr("CloudServer", Q(e.host));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    QByteArray uploaded;  // the archive as it lay in the work folder when the upload began
    TFormBackupProcess::SetStepObserver([&](int step, bool done) {
        steps << (done ? QString::number(step) : "+" + QString::number(step));
        QFile f(work + "/CEG001_2022.zip");
        if (step == TFormBackupProcess::stUpload && !done && f.open(QIODevice::ReadOnly)) uploaded = f.readAll();
    });
    const auto runToCloud = [&](const std::string& folder) {
        EXPECT_EQ(MakeRemoteFolder(e, folder), 201) << folder;
        Select({1});
        return Run(atDossier, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(e.user1));
            f.FCloudUser = Q(e.user1);
            f.FCloudPassword = Q(e.password1);
            f.SetTargetFolder("/" + Q(EncodePathSegment(folder)));
        });
    };
    const auto onServer = [&](const std::string& folder) { return Q(e.filesRoot + "/" + e.user1 + "/" + folder); };

    // Both arrive whole; the archive leaves the work folder, the record stays there. A link planted
    // in the work folder under the record's name is replaced, never written through.
    const QString victim = inst->Path("fontos.txt");
    WriteFile(victim, "fontos adat");
    ASSERT_TRUE(QFile::link(victim, work + "/CEG001_2022.pdf"));
    const std::string folder = WebDavTestEnv::Unique(U("Dosszié").toStdString());
    EXPECT_EQ(runToCloud(folder), TFormBackupProcess::mrOk);
    QFile victimFile(victim);
    ASSERT_TRUE(victimFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(victimFile.readAll() == "fontos adat");
    EXPECT_FALSE(QFileInfo(work + "/CEG001_2022.pdf").isSymLink());
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(steps, (QStringList{"+4", "4", "+6", "6"}));
    EXPECT_EQ(QDir(onServer(folder)).entryList(QDir::Files), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
    EXPECT_EQ(Files(work), QStringList{"CEG001_2022.pdf"});
    EXPECT_EQ(ModeOf(work + "/CEG001_2022.pdf"), 0600u);
    QFile zip(onServer(folder) + "/CEG001_2022.zip"), pdf(onServer(folder) + "/CEG001_2022.pdf"),
        kept(work + "/CEG001_2022.pdf");
    ASSERT_TRUE(zip.open(QIODevice::ReadOnly) && pdf.open(QIODevice::ReadOnly) && kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(zip.readAll(), uploaded);
    EXPECT_EQ(pdf.readAll(), kept.readAll());
    ExpectRecord(zip.fileName(), ReadDossier(zip.fileName()).keys(), Customer(Year(1)), Auditor(Year(1)));

    // A record that cannot be put in place: nothing is sent, and the archive is not put in place
    // without it.
    boxes.seen.clear();
    ASSERT_TRUE(QFile::remove(work + "/CEG001_2022.pdf"));
    ASSERT_TRUE(QDir().mkpath(work + "/CEG001_2022.pdf"));
    const std::string refused = WebDavTestEnv::Unique("nincs-jegyzek");
    EXPECT_EQ(runToCloud(refused), TFormBackupProcess::mrCancel);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].Text.startsWith(U("Az új mentés nem került a helyére: ")));
    EXPECT_TRUE(boxes.seen[0].Text.contains(U("%1/CEG001_2022.pdf: egy mappa").arg(QDir::cleanPath(work))));
    EXPECT_EQ(steps, (QStringList{"+4", "4"}));
    EXPECT_TRUE(QDir(onServer(refused)).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(Files(work), (QStringList{"CEG001_2022.pdf"}));
}

namespace {

const QString kReplaceQuestion = U("Felülírja őket?");

// The files of a folder with their bytes.
QMap<QString, QByteArray> Contents(const QString& folder) {
    QMap<QString, QByteArray> out;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden)) {
        QFile f(folder + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
        out.insert(name, f.readAll());
    }
    return out;
}

// Makes the dossier of CEG001_2022 in `folder` through `run`, then declines the question of a
// stand-alone run over it: the run ends before anything is written. `where` names the folder in
// the question. Gives the dossier's files.
QMap<QString, QByteArray> MakeDossierAndDeclineItsReplacement(DossierRun& t, const std::function<int(TArchiveType)>& run,
                                                              const QString& folder, const QString& where) {
    EXPECT_EQ(run(atDossier), TFormBackupProcess::mrOk) << t.boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(t.boxes.seen.empty());
    const auto dossier = Contents(folder);
    EXPECT_EQ(dossier.keys(), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));

    const auto work = Contents(t.work);
    t.boxes.answer = mbNo;
    EXPECT_EQ(run(atStandalone), TFormBackupProcess::mrAbort);
    EXPECT_EQ(t.boxes.Texts(), QStringList{where + U(" már megvannak a következő fájlok:\r\n\r\nCEG001_2022.zip\r\n"
                                                     "CEG001_2022.pdf\r\n\r\nA lecserélt archívumok PDF jegyzéke "
                                                     "törlődik.\r\n") +
                                           kReplaceQuestion});
    if (!t.boxes.seen.empty()) {
        EXPECT_EQ(t.boxes.seen[0].Icon, TMsgIcon::Warning);
        EXPECT_EQ(t.boxes.seen[0].Buttons, mbYes | mbNo);
        EXPECT_EQ(t.boxes.seen[0].DefaultButton, mbNo);
    }
    EXPECT_TRUE(t.steps.isEmpty());
    EXPECT_EQ(Contents(folder), dossier);
    EXPECT_EQ(Contents(t.work), work);
    t.boxes.seen.clear();
    return dossier;
}

}  // namespace

// An archive of the same name in the target folder is replaced only after one question; "Nem"
// writes nothing, "Igen" replaces, and the record of a replaced dossier goes with its archive.
TEST_F(DossierRun, AnArchiveInTheTargetIsReplacedOnlyWhenTheUserSaysSo) {
    Make();
    Select({1});
    MakeDossierAndDeclineItsReplacement(*this, [&](TArchiveType kind) { return Run(kind); }, target, U("A célmappában"));

    // "Igen": the stand-alone archive takes the name, and the dossier's record is gone with it.
    boxes.answer = mbYes;
    EXPECT_EQ(Run(atStandalone), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(Files(target), QStringList{"CEG001_2022.zip"});
    EXPECT_TRUE(QString::fromUtf8(backup_test::Run("unzip", {"-Z1", Zip(1)})).split('\n').contains("obtools.dat"));

    // A dossier over it: only the archive is asked about, and the new record describes it.
    boxes.seen.clear();
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].Text,
              U("A célmappában már megvannak a következő fájlok:\r\n\r\nCEG001_2022.zip\r\n\r\n") + kReplaceQuestion);
    EXPECT_EQ(Files(target), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
    ExpectRecord(Zip(1), ReadDossier(Zip(1)).keys(), Customer(Year(1)), Auditor(Year(1)));

    // Nothing of the run in the target: no question.
    boxes.seen.clear();
    Select({2});
    EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
}

// The same question for a cloud target, about the remote folder.
TEST_F(DossierRun, AnArchiveInTheRemoteFolderIsReplacedOnlyWhenTheUserSaysSo) {
    REQUIRE_WEBDAV(e);
    Make();
    inst->data->WriteSettingStr("CloudServer", Q(e.host));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    const std::string folder = WebDavTestEnv::Unique(U("Csere").toStdString());
    ASSERT_EQ(MakeRemoteFolder(e, folder), 201);
    const QString onServer = Q(e.filesRoot + "/" + e.user1 + "/" + folder);
    const auto runToCloud = [&](TArchiveType kind) {
        Select({1});
        return Run(kind, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(e.user1));
            f.FCloudUser = Q(e.user1);
            f.FCloudPassword = Q(e.password1);
            f.SetTargetFolder("/" + Q(EncodePathSegment(folder)));
        });
    };
    const auto dossier =
        MakeDossierAndDeclineItsReplacement(*this, runToCloud, onServer, U("A felhő célmappájában"));

    // "Igen": the stand-alone archive is uploaded, and the dossier's record is deleted there.
    boxes.answer = mbYes;
    EXPECT_EQ(runToCloud(atStandalone), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(QDir(onServer).entryList(QDir::Files), QStringList{"CEG001_2022.zip"});
    EXPECT_NE(Contents(onServer).value("CEG001_2022.zip"), dossier.value("CEG001_2022.zip"));
}

// Someone who may write in the folder renames a forged file over the fresh archive the moment it
// has its name (a hook stands for the watcher): the record vouches for the bytes the program
// wrote, never for the forged file; the run fails with a box naming the archive, and nothing is
// uploaded from the work folder.
TEST_F(DossierRun, AForgedFileRenamedOverTheFreshArchiveIsNeitherRecordedNorUploaded) {
    Make({std::nullopt, true, true});
    std::optional<WebDavTestEnv> cloud = WebDavTestEnv::Load();
    for (const bool toCloud : {false, true}) {
        SCOPED_TRACE(toCloud ? "cloud target" : "folder target");
        if (toCloud && !cloud) {
            if (WebDavTestEnv::UnderCi()) ADD_FAILURE() << "WEBDAV_HOST is not set";
            continue;
        }
        boxes.seen.clear();
        const QString written = inst->Path(toCloud ? "irt-felho.zip" : "irt.zip");
        const QString forged = inst->Path("hamis.zip");
        QString committed;
        auto previous = TFormBackupProcess::SetCommitHook([&](const QString& path) {
            committed = path;
            ASSERT_TRUE(QFile::copy(path, written));
            WriteFile(forged, "PK\x05\x06 forged archive....");
            ASSERT_EQ(::rename(QFile::encodeName(forged).constData(), QFile::encodeName(path).constData()), 0);
        });
        std::string folder;
        if (toCloud) {
            inst->data->WriteSettingStr("CloudServer", Q(cloud->host));
            inst->data->WriteSettingStr("CloudCaFile", Q(cloud->caFile));
            folder = WebDavTestEnv::Unique("hamis");
            ASSERT_EQ(MakeRemoteFolder(*cloud, folder), 201);
        }
        Select({1});
        const int result = Run(atDossier, [&](TFormBackupProcess& f) {
            if (!toCloud) return;
            f.FCloudUrl = CloudUrl(Q(cloud->user1));
            f.FCloudUser = Q(cloud->user1);
            f.FCloudPassword = Q(cloud->password1);
            f.SetTargetFolder("/" + Q(folder));
        });
        TFormBackupProcess::SetCommitHook(previous);
        EXPECT_EQ(result, TFormBackupProcess::mrCancel);
        const QString zip = (toCloud ? work : target) + "/CEG001_2022.zip";
        EXPECT_EQ(committed, zip);
        ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(boxes.seen[0].Text.startsWith(U("A(z) %1 helyén már nem az a fájl áll, amelyet a program írt").arg(zip)))
            << boxes.seen[0].Text.toStdString();
        // The record holds the digest of what the program wrote.
        const QString bare = WithoutBlanks(PageText(TFormBackupProcess::ChangeFileExt(zip, ".pdf"), 1));
        EXPECT_TRUE(bare.contains(WithoutBlanks(U("Archív fájl (SHA3-512):") + Sha3(written) + "Oldal:")));
        EXPECT_FALSE(bare.contains(Sha3(zip)));
        if (toCloud) {
            EXPECT_TRUE(QDir(Q(cloud->filesRoot + "/" + cloud->user1 + "/" + folder))
                            .entryList(QDir::Files | QDir::Hidden)
                            .isEmpty());
            for (const QString& f : Files(work)) QFile::remove(work + "/" + f);
        }
    }
}
