// Runs that meet documents they must not read, for every archive kind: a link out of the document
// folder, a folder that cannot be read (as an ordinary user, in a child: root reads every folder),
// a file swapped for a FIFO before it is compressed. Each ends the run as failed with a box that
// names the file or folder, and no archive is left under a final name.
#include "RunFixture.h"
#include "backup/frmBackup.h"
#include "common/ZelFunctions.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace backup_test;
namespace fs = std::filesystem;

namespace {

void WriteFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

fs::path P(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }

struct FaultRun : RunFixture {
    // The contents of one entry of an archive, read by Python's zipfile.
    QString Entry(const QString& archive, const QString& name) const {
        return QString::fromUtf8(backup_test::Run(
            "python3", {"-c", "import zipfile,sys; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())",
                        archive, name}));
    }
    // The one archive of company-year 1 in the target folder (the record beside a dossier aside).
    QString Archive() const {
        const QStringList found = QDir(target).entryList({"*.zip", "*.OB2"}, QDir::Files);
        EXPECT_EQ(found.size(), 1) << found.join(' ').toStdString();
        return found.isEmpty() ? QString() : target + "/" + found[0];
    }
    void ClearTarget() const {
        for (const QString& f : Files(target)) QFile::remove(target + "/" + f);
    }
    // One run of the kind that must fail on `path`: result 2, one error box naming it, no archive.
    void ExpectFailureNaming(const TKind& kind, const QString& path,
                             const std::function<void(TFormBackupProcess&)>& more = {}) {
        boxes.seen.clear();
        EXPECT_EQ(Run(kind.Type, more), TFormBackupProcess::mrCancel);
        ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(boxes.seen[0].Text.contains(path)) << boxes.seen[0].Text.toStdString();
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        EXPECT_TRUE(Files(target).isEmpty()) << Files(target).join(' ').toStdString();
    }
};

}  // namespace

// A link to a file outside the document folder fails the run in every kind and its target's
// bytes go nowhere; a link inside the folder is read through.
TEST_F(FaultRun, LinksOutOfTheDocumentFolderAreNotRead) {
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    WriteFile(docs + "/AuditDok/belso/b.txt", "belso");
    fs::create_symlink("belso/b.txt", P(docs + "/AuditDok/in.txt"));
    const QString secret = inst->Path("titok.txt");
    WriteFile(secret, "TOP SECRET");
    const QString link = docs + "/AuditDok/x.txt";
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        fs::create_symlink(P(secret), P(link));
        ExpectFailureNaming(kind, link);
        fs::remove(P(link));
        boxes.seen.clear();
        EXPECT_EQ(Run(kind.Type), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        EXPECT_EQ(Entry(Archive(), kind.Prefix + "AuditDok/in.txt"), "belso");
        ClearTarget();
    }
}

// A document folder that the user cannot read fails the run in every kind, naming the folder.
// Root reads every folder: the case runs as an ordinary user in a child.
TEST_F(FaultRun, AFolderThatCannotBeReadFailsTheRun) {
    if (RanAsOrdinaryUser("FaultRun.AFolderThatCannotBeReadFailsTheRun")) return;
    Make();
    Select({1});
    const QString folder = Year(1).DocFolder + "/Munkalap/titkos";
    WriteFile(folder + "/t.txt", "titkos");
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0), 0);
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        ExpectFailureNaming(kind, folder);
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// A listed document swapped for a FIFO between the search and its compression: the run does not
// wait for a writer but fails, naming the file.
TEST_F(FaultRun, ADocumentSwappedForAFifoFailsTheRunInsteadOfHanging) {
    Make();
    Select({1});
    const QString file = Year(1).DocFolder + "/AuditDok/cso.txt";
    WriteFile(file, "cso");
    std::atomic<bool> done{false}, released{false};
    // Lets a blocked open go after a generous time, so that a fault ends the test rather than
    // hanging it.
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) return;
        released = true;
        const int writer = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    });
    const std::string name = QFile::encodeName(file).toStdString();
    ExpectFailureNaming(kKinds[0], file, [&](TFormBackupProcess& f) {
        f.zaZip.OnConfirmProcessFile = [&](za::TZABaseArchiver&, const std::string& found, za::TZAProcessOperation,
                                           bool&) {
            // The search reads the folder through the descriptor it holds, under another name.
            if (!found.ends_with("/cso.txt")) return;
            ::unlink(name.c_str());
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        };
    });
    done = true;
    watchdog.join();
    EXPECT_FALSE(released) << "the run waited on the FIFO";
}

namespace {

QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Abort pressed while the manifest entry is written (the engine rolls that entry back): the
// archive without its manifest is not complete, and nothing of the run is put in place; the old
// archive stays byte for byte, and no temporary is left.
TEST_F(FaultRun, AnAbortWhileTheManifestIsWrittenPutsNothingInPlace) {
    Make();
    Select({1});
    boxes.answer = mbYes;
    ASSERT_EQ(Run(atStandalone), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    const QString zip = target + "/CEG001_2022.zip";
    const QByteArray before = ReadBytes(zip);
    ASSERT_FALSE(before.isEmpty());
    bool pressed = false;
    const int result = Run(atStandalone, [&](TFormBackupProcess& f) {
        f.zaZip.OnStoreFile = [&f, &pressed](za::TZABaseArchiver&, std::string& name, std::int32_t& attr,
                                             std::string& comment, const std::string& original) {
            f.zaZipStoreFile(name, attr, comment, original);
            if (name != "obtools.dat") return;
            pressed = true;
            f.btnAbortClick();
        };
    });
    EXPECT_TRUE(pressed);
    EXPECT_EQ(result, TFormBackupProcess::mrAbort);
    EXPECT_TRUE(ReadBytes(zip) == before) << "the archive in place changed";
    EXPECT_EQ(Files(target), QStringList{"CEG001_2022.zip"});
}

// A folder planted under the record's name before the dossier is re-run: the new pair is not put
// in place, and the box says what stands under each name: the old archive, and the folder.
TEST_F(FaultRun, AFolderPlantedUnderTheRecordsNameLeavesTheOldArchiveAndTheBoxSaysSo) {
    Make({std::nullopt, true, true});
    Select({1});
    boxes.answer = mbYes;
    ASSERT_EQ(Run(atDossier), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    const QString zip = target + "/CEG001_2022.zip", pdf = target + "/CEG001_2022.pdf";
    const QByteArray before = ReadBytes(zip);
    ASSERT_TRUE(QFile::remove(pdf));
    ASSERT_TRUE(QDir().mkdir(pdf));
    boxes.seen.clear();
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrCancel);
    ASSERT_FALSE(boxes.seen.empty());
    const QString text = boxes.seen.back().Text;
    EXPECT_TRUE(text.contains(zip + ": a korábbi archívum")) << text.toStdString();
    EXPECT_TRUE(text.contains(pdf + ": egy mappa, amelyet nem a program tett oda")) << text.toStdString();
    EXPECT_TRUE(ReadBytes(zip) == before);
    EXPECT_TRUE(QFileInfo(pdf).isDir());
    EXPECT_EQ(Files(target), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
}

// Every box a failure brings is Hungarian, says why, and names files and folders by the path the
// user knows, never through a descriptor (/proc/.../fd/...): an OB2 run whose work folder fills up
// while the .ob1 container is written (as root, which may mount a small file system), then as an
// ordinary user in a child (root passes every permission check) a settings file that cannot be
// written when the settings form closes, a company folder with mode 000 and a company database
// that cannot be read. The boxes are those the settings form and the run show.
TEST_F(FaultRun, EveryFailureBoxIsHungarianWithTheRealPath) {
    const bool root = ::geteuid() == 0;
    Make();
    Select({1});
    const fixtures::CompanyYear& year = Year(1);
    const QString companyFolder = QFileInfo(year.DocFolder).path();
    struct Case {
        const char* name;
        bool asRoot;
        const TKind* kind;                   // a run of this kind; none: the settings form is closed
        std::function<QString()> spoil;      // returns the work folder of the run
        std::function<void()> mend;
        QString path, reason;                // what the first box names
    };
    std::unique_ptr<SmallDisk> disk;
    const Case cases[] = {
        {"OB2 package with a full work folder", true, &kKinds[2],
         [&] {
             // Room for gbak's backup (in pages of the file system) but not for its container
             // beside it: the rest of the small file system is taken by a file of its own.
             const QString gbk = inst->Path("meres.gbk");
             backup_test::Run("gbak", {"-b", "-user", fixtures::kLocalDbUser, "-password", fixtures::kLocalDbPassword,
                                       year.File, gbk});
             const qint64 backupPages = (QFileInfo(gbk).size() + 4095) / 4096, diskPages = backupPages + 64;
             disk = std::make_unique<SmallDisk>(inst->Path("kicsi"), QString::number(diskPages * 4096));
             EXPECT_TRUE(disk->mounted);
             QFile filler(disk->path + "/toltelek");
             EXPECT_TRUE(filler.open(QIODevice::WriteOnly));
             EXPECT_EQ(filler.write(QByteArray(64 * 4096, 'x')), 64 * 4096);
             filler.close();
             QDir(disk->path).mkdir("munka");
             return disk->path + "/munka";
         },
         [&] { disk.reset(); },
         QString(), SystemText(ENOSPC)},
        {"settings file that cannot be written", false, nullptr,
         [&] {
             inst->data->WriteSettingStr("TempFolder", work);
             ::chmod(QFile::encodeName(SettingsFileName).constData(), 0400);
             return work;
         },
         [&] { ::chmod(QFile::encodeName(SettingsFileName).constData(), 0600); },
         SettingsFileName, SystemText(EACCES)},
        {"company folder with mode 000", false, &kKinds[0],
         [&] {
             ::chmod(QFile::encodeName(companyFolder).constData(), 0);
             return work;
         },
         [&] { ::chmod(QFile::encodeName(companyFolder).constData(), 0755); },
         companyFolder, SystemText(EACCES)},
        {"company database that cannot be read", false, &kKinds[0],
         [&] {
             ::chmod(QFile::encodeName(year.File).constData(), 0);
             return work;
         },
         [&] { ::chmod(QFile::encodeName(year.File).constData(), 0600); },
         year.File, SystemText(EACCES)},
    };
    for (const Case& c : cases) {
        if (c.asRoot != root) continue;
        SCOPED_TRACE(c.name);
        ClearTarget();
        boxes.seen.clear();
        QString runWork;
        {
            std::unique_ptr<TFormBackup> settings(TFormBackup::Create(nullptr));
            ASSERT_TRUE(settings) << boxes.Texts().join("\n").toStdString();
            settings->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(settings.get()));
            runWork = c.spoil();
            if (c.kind) {
                settings->SetTempFolder(runWork);
                settings->SetBackupFolder(target);
                Choose(settings->findChild<QComboBox*>("cmbArchiveType"),
                       settings->findChild<QComboBox*>("cmbArchiveType")->itemText(int(c.kind->Type)));
                for (int i = 0; i < T()->RecordCount(); ++i)
                    T()->SetValue(i, "DB_SELECTED", T()->Value(i, "DB_ID").toInt() == year.DbId ? 1 : 0);
                QTest::mouseClick(settings->findChild<QToolButton*>("btnBackup"), Qt::LeftButton);
            } else {
                QTest::keyClick(settings.get(), Qt::Key_Escape);
            }
        }
        // Settings are written beside the window: their failure is shown once they are done.
        inst->data->FinishSettingsWrites(30000);
        c.mend();
        ASSERT_FALSE(boxes.seen.empty());
        const QString first = boxes.seen[0].Text;
        const QString path = c.path.isEmpty() ? runWork : c.path;
        EXPECT_TRUE(first.contains(path)) << first.toStdString();
        EXPECT_TRUE(first.contains(c.reason)) << first.toStdString();
        for (const auto& box : boxes.seen) {
            EXPECT_FALSE(box.Text.contains("/proc/")) << box.Text.toStdString();
            for (const char* english : {"rror", "Unable", "Cannot", "System", "operation", "failed", "denied", "No space"})
                EXPECT_FALSE(box.Text.contains(QLatin1String(english))) << english << ": " << box.Text.toStdString();
        }
    }
    if (root) RanAsOrdinaryUser("FaultRun.EveryFailureBoxIsHungarianWithTheRealPath");
}
