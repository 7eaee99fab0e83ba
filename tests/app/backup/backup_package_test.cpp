// Runs of the OB2 package kind through the real form: the package read back with independent
// tools, its database backup restored by gbak; stops, failures and the archive's temporary name.
#include "RunFixture.h"
#include "common/ZelFunctions.h"

#include "common/AppTermination.h"

#include <QDate>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <fstream>
#include <sched.h>
#include <unistd.h>

using namespace backup_test;

namespace {

const QString kBackupFailed = QString::fromUtf8("Hiba történt az adatbázis mentése közben!");

struct Ob2 {
    QStringList entries;  // the container first
    int containerMethod = -1;
    QString backup;  // the decompressed .GBK
};

// Reads the package with Python's zipfile, bz2, struct and zlib, and bzip2 (see ob2check.py).
Ob2 ReadPackage(const QString& package, const QString& outDir) {
    QDir().mkpath(outDir);
    const QByteArray out = Run("python3", {QStringLiteral(OBT_SOURCE_DIR "/tests/app/backup/ob2check.py"), package, outDir});
    Ob2 r;
    r.entries = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    if (!r.entries.isEmpty() && r.entries.last().startsWith("compress_type="))
        r.containerMethod = r.entries.takeLast().mid(14).toInt();
    r.backup = outDir + "/backup.gbk";
    return r;
}

// The rows of a backup file, restored by gbak into a fresh database.
QList<int> RestoredCounts(const QString& backup) {
    const QString restored = QFileInfo(backup).absolutePath() + "/restored.GDB";
    Run("/usr/bin/gbak", {"-rep", "-user", "SYSDBA", backup, restored});
    return CompanyCounts(restored);
}

struct PackageRun : RunFixture {
    // The package of a row as this run names it (the date of the run, two-digit year).
    QString PackageOf(const fixtures::CompanyYear& y, const QString& version) const {
        return QStringLiteral("%1_%2_%3_25.OB2")
            .arg(QFileInfo(QString(y.DbPath).replace('\\', '/')).completeBaseName(),
                 QDate::currentDate().toString("yyMMdd"), QString(version).remove('.'));
    }
    // The archive name, the catalogue's DB_VERSION of the row.
    QString PackageOf(int dbId) const {
        return PackageOf(Year(dbId), T()->Value(RowOfId(T(), dbId), "DB_VERSION").toString());
    }
    void ExpectPackage(int dbId, const QList<int>& sourceCounts) {
        SCOPED_TRACE(dbId);
        const QString name = PackageOf(dbId);
        const Ob2 p = ReadPackage(target + "/" + name, inst->Path("olvas") + QString::number(dbId));
        ASSERT_FALSE(p.entries.isEmpty());
        EXPECT_EQ(p.entries[0], name + ".ob1");
        EXPECT_EQ(p.containerMethod, 0);  // stored: it is compressed already
        QStringList documents = p.entries.mid(1);
        documents.sort();
        EXPECT_EQ(documents, DocumentEntries(Year(dbId).DocFolder, Year(dbId).CegStrId + "/" +
                                                                         QString::number(Year(dbId).Year) + "/"));
        EXPECT_EQ(RestoredCounts(p.backup), sourceCounts);
    }
};

}  // namespace

TEST_F(PackageRun, LocalInstallationEveryRowItsPackage) {
    Make();
    Select({1, 3});
    QStringList shown;  // what the info group shows when each database step begins
    auto previousObserver = TFormBackupProcess::SetStepObserver([&](int step, bool done) {
        steps << (done ? QString::number(step) : "+" + QString::number(step));
        if (step == 1 && !done)
            shown << QStringList{Text("dfCompanyNum"), Text("dfCompanyCount"), Text("dfDB"), Text("dfKonyvvizsgalat"),
                                 Text("dfBackupFile"), QString::number(Child<QProgressBar>("pbInfo")->value())}
                         .join(" | ");
    });
    QStringList spinner;
    // Each .GBK as the container was written from it: gbak may still be writing it when it is
    // first seen, so the last reading (taken while the container is compressed) counts.
    QMap<QString, QByteArray> backups;
    auto previousHook = TFormBackupProcess::SetProcessMessagesHook([&] {
        const QString text = Item(1)->text();
        // Each turn once, however often events are handled meanwhile.
        if (text.contains('[') && (spinner.isEmpty() || spinner.last() != text.mid(text.indexOf('['))))
            spinner << text.mid(text.indexOf('['));
        if (form->FStep != TFormBackupProcess::stCompanyDb || form->WorkFolder().isEmpty()) return;
        for (const QString& gbk : QDir(form->WorkFolder()).entryList({"*.GBK"}, QDir::Files)) {
            QFile f(form->WorkFolder() + gbk);
            if (f.open(QIODevice::ReadOnly)) backups.insert(gbk, f.readAll());
        }
    });
    const int result = Run(atPackage);
    TFormBackupProcess::SetProcessMessagesHook(previousHook);
    TFormBackupProcess::SetStepObserver(previousObserver);

    EXPECT_EQ(result, TFormBackupProcess::mrOk);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    const QString docs = inst->inst.DocRoot;
    // The top bar counts the company-years done.
    EXPECT_EQ(shown, (QStringList{"2 | 1 | " + Year(1).File + " | " + docs + "/CEG001/2022 | CEG001_2022 | 0",
                                  "2 | 2 | " + Year(3).File + " | " + docs + "/CEG002/2023 | CEG002_2023 | 1"}));
    EXPECT_EQ(steps, (QStringList{"+1", "1", "+2", "2", "+4", "4", "+6", "6", "+1", "1", "+2", "2", "+4", "4", "+6", "6"}));
    ASSERT_GE(spinner.size(), 4);
    EXPECT_EQ(spinner.mid(0, 4), (QStringList{"[ / ]", "[ - ]", "[ \\ ]", "[ | ]"}));
    // Every step of the kind checked, the others disabled and unchecked.
    for (int i = 0; i < 7; ++i) {
        const bool used = i == 1 || i == 2 || i == 4 || i == 6;
        EXPECT_EQ(Item(i)->checkState(), used ? Qt::Checked : Qt::Unchecked) << i;
        EXPECT_EQ(bool(Item(i)->flags() & Qt::ItemIsEnabled), used) << i;
        EXPECT_EQ(Item(i)->text(), TFormBackupProcess::StepCaption(i));
    }
    EXPECT_EQ(Files(target), (QStringList{PackageOf(1), PackageOf(3)}));
    EXPECT_TRUE(Files(work).isEmpty());
    ExpectPackage(1, CompanyCounts(Year(1).File));
    ExpectPackage(3, CompanyCounts(Year(3).File));
    // The container holds exactly the backup gbak wrote.
    ASSERT_EQ(backups.size(), 2);
    for (int id : {1, 3}) {
        QFile unpacked(inst->Path("olvas") + QString::number(id) + "/backup.gbk");
        ASSERT_TRUE(unpacked.open(QIODevice::ReadOnly));
        EXPECT_EQ(unpacked.readAll(), backups.value(TFormBackupProcess::ChangeFileExt(PackageOf(id), ".GBK"))) << id;
    }
}

TEST_F(PackageRun, ServedInstallationPackageRestoresToTheSourcesRows) {
    OBT_REQUIRE_FB_SERVER(server);
    Make({server, true, true});
    // A company-year without a document folder: the package holds the container only.
    QDir(Year(4).DocFolder).removeRecursively();
    Select({2, 4});
    QStringList databases;
    auto previousObserver = TFormBackupProcess::SetStepObserver([&](int step, bool done) {
        if (step == 1 && !done) databases << Text("dfDB");
    });
    EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrOk);
    TFormBackupProcess::SetStepObserver(previousObserver);
    EXPECT_EQ(databases, (QStringList{inst->inst.DatabaseName(Year(2).DbPath), inst->inst.DatabaseName(Year(4).DbPath)}));
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    EXPECT_EQ(Files(target), (QStringList{PackageOf(2), PackageOf(4)}));
    EXPECT_TRUE(Files(work).isEmpty());
    ExpectPackage(2, CompanyCounts(inst->inst.Connect(Year(2).File)));
    const Ob2 bare = ReadPackage(target + "/" + PackageOf(4), inst->Path("olvas4"));
    EXPECT_EQ(bare.entries, QStringList{PackageOf(4) + ".ob1"});
    EXPECT_EQ(RestoredCounts(bare.backup), CompanyCounts(inst->inst.Connect(Year(4).File)));
}

TEST_F(PackageRun, FailingBackupEndsTheRunWithItsReasonAndNoArchive) {
    OBT_REQUIRE_FB_SERVER(server);
    Make({server, true, false});
    const QString notStarted = QString::fromUtf8("Nem sikerült elindítani a programot: /nonexistent/gbak");
    // A gbak that says something and is then killed: the signal is the reason, not its last line.
    const QString killed = inst->Path("gbak-killed");
    {
        QFile script(killed);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\necho 'gbak:writing data for table FOKONYV'\nkill -KILL $$\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    struct Case {
        const char* name;
        QString gbak;
        QString password;
        QStringList boxes;
    } cases[] = {
        {"gbak missing", "/nonexistent/gbak", server.Password, {notStarted, kBackupFailed}},
        {"wrong password", "", "rossz jelszó",
         {kBackupFailed + "\r\ngbak: ERROR:Your user name and password are not defined. Ask your database "
                          "administrator to set up a Firebird login."}},
        {"killed by a signal", killed, server.Password, {kBackupFailed + "\r\ngbak: SIGKILL (Killed)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        inst->data->WriteSettingStr("GbakPath", c.gbak);
        inst->data->ServerSettings.Password = c.password;
        Select({1, 2});
        EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrCancel);
        EXPECT_EQ(boxes.Texts(), c.boxes);
        EXPECT_EQ(boxes.seen.back().Icon, TMsgIcon::Error);
        EXPECT_EQ(steps, QStringList{"+1"});
        EXPECT_TRUE(Files(target).isEmpty());
        EXPECT_TRUE(Files(work).isEmpty());
    }
}

TEST_F(PackageRun, AbortWhileGbakRunsEndsItAndKeepsTheLastGoodArchive) {
    Make({std::nullopt, true, true});
    Select({1, 2});
    const QString earlier = target + "/" + PackageOf(1);
    std::ofstream(earlier.toStdString()) << "the last good package";
    boxes.answer = mbYes;  // replace it
    bool pressed = false;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        if (!pressed && Item(1)->text().contains('[')) {
            pressed = true;
            QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        }
    });
    EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrAbort);
    TFormBackupProcess::SetProcessMessagesHook(previous);
    ASSERT_TRUE(pressed);
    // Only the question about the earlier package; the backup was ended; nothing more of the row,
    // no second row.
    EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8("A célmappában már megvannak a következő fájlok:\r\n\r\n") + PackageOf(1) + QString::fromUtf8("\r\n\r\nFelülírja őket?")});
    EXPECT_EQ(steps, QStringList{"+1"});
    EXPECT_EQ(Files(target), QStringList{PackageOf(1)});
    QFile kept(earlier);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "the last good package");
    EXPECT_TRUE(Files(work).isEmpty());
    EXPECT_EQ(Text("dfCompanyCount"), "1");
    EXPECT_FALSE(Child<QPushButton>("btnAbort")->isEnabled());
}

// A termination request (SIGTERM) during a run acts as Abort: the running gbak is ended, the run
// stops and the last good package survives.
TEST_F(PackageRun, TerminationRequestDuringARunActsAsAbort) {
    InstallTerminationHandling();
    Make({std::nullopt, true, true});
    Select({1, 2});
    const QString earlier = target + "/" + PackageOf(1);
    std::ofstream(earlier.toStdString()) << "the last good package";
    boxes.answer = mbYes;  // replace it
    bool raised = false, seen = false;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        if (!raised && Item(1)->text().contains('[')) {
            raised = true;
            std::raise(SIGTERM);
            QElapsedTimer t;
            t.start();
            while (!TerminationPending() && t.elapsed() < 10000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            seen = TerminationPending();
        }
    });
    EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrAbort);
    TFormBackupProcess::SetProcessMessagesHook(previous);
    ASSERT_TRUE(raised);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(TerminationPending());  // the run's guard is gone
    EXPECT_EQ(boxes.Texts(), QStringList{QString::fromUtf8("A célmappában már megvannak a következő fájlok:\r\n\r\n") + PackageOf(1) + QString::fromUtf8("\r\n\r\nFelülírja őket?")});
    EXPECT_EQ(steps, QStringList{"+1"});
    QFile kept(earlier);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "the last good package");
    EXPECT_TRUE(Files(work).isEmpty());
}

// A gbak that never ends (a wrapper that sleeps) cannot hold the run: Abort, or a termination
// request, asks it and everything it started to end, kills them when they do not, and the run
// ends aborted within seconds, leaving nothing of it behind.
TEST_F(PackageRun, AbortOrTerminationEndsAGbakThatNeverEnds) {
    InstallTerminationHandling();
    Make({std::nullopt, true, false});
    struct Case {
        const char* name;
        const char* script;  // $pids: where it notes the processes that must not survive
        bool signal;         // a termination request instead of the button
    } cases[] = {
        {"sleeps", "echo $$ > \"$pids\"; exec sleep 600", false},
        {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$pids\"; exec sleep 600", false},
        {"its own child sleeps", "sleep 600 & echo \"$$ $!\" > \"$pids\"; wait", false},
        {"sleeps, termination request", "echo $$ > \"$pids\"; exec sleep 600", true},
    };
    auto alive = [](const QString& pid) {
        QFile stat("/proc/" + pid + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) return false;
        const QByteArray line = stat.readAll();
        return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        const QString pids = inst->Path("pids");
        QFile::remove(pids);
        const QString script = inst->Path("gbak-wrapper.sh");
        {
            QFile f(script);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // The last argument is the backup file: a partial one is written first.
            f.write(QStringLiteral("#!/bin/sh\npids='%1'\nfor target; do :; done\necho partial > \"$target\"\n%2\n")
                        .arg(pids, QString::fromUtf8(c.script))
                        .toUtf8());
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        inst->data->WriteSettingStr("GbakPath", script);
        Select({1, 2});
        QStringList noted;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (!noted.isEmpty() || form->FStep != TFormBackupProcess::stCompanyDb) return;
            QFile f(pids);
            if (!f.open(QIODevice::ReadOnly)) return;
            noted = QString::fromLatin1(f.readAll()).split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
            if (noted.isEmpty()) return;
            if (c.signal) std::raise(SIGTERM);
            else QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        });
        QElapsedTimer took;
        took.start();
        EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrAbort);
        // A liveness bound only: the wrapper would sleep for ten minutes.
        EXPECT_LT(took.elapsed(), 20000);
        TFormBackupProcess::SetProcessMessagesHook(previous);
        ASSERT_FALSE(noted.isEmpty());
        for (const QString& pid : noted) EXPECT_FALSE(alive(pid)) << pid.toStdString();
        for (const QString& pid : noted)
            if (alive(pid)) ::kill(pid.toInt(), SIGKILL);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        EXPECT_EQ(steps, QStringList{"+1"});
        EXPECT_TRUE(Files(target).isEmpty());
        EXPECT_TRUE(Files(work).isEmpty());
    }
}

TEST_F(PackageRun, StopsInsideTheDocumentsLeaveNoPartialPackage) {
    Make({std::nullopt, true, true});
    struct Case {
        const char* name;
        bool abort;  // else a document vanishes while the engine writes (a file failure)
        int result;
    } cases[] = {
        {"abort at a progress event", true, TFormBackupProcess::mrAbort},
        {"file failure", false, TFormBackupProcess::mrCancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        Select({1, 2});
        const QString earlier = target + "/" + PackageOf(1);
        std::ofstream(earlier.toStdString()) << "the last good package";
        boxes.answer = mbYes;  // replace it
        // The documents not yet written vanish while the engine writes (the one it reads stays
        // readable through its open handle).
        QStringList renamed;
        bool done = false;
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (done || form->FStep != TFormBackupProcess::stDocuments || Child<QProgressBar>("pbProgress")->value() == 0)
                return;
            done = true;
            if (c.abort) {
                QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
                return;
            }
            QDirIterator it(Year(1).DocFolder, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) renamed << it.next();
            for (const QString& f : renamed) QFile::rename(f, f + ".el");
        });
        EXPECT_EQ(Run(atPackage), c.result);
        TFormBackupProcess::SetProcessMessagesHook(previous);
        for (const QString& f : renamed) QFile::rename(f + ".el", f);
        ASSERT_TRUE(done);
        // First the question about the earlier package.
        ASSERT_FALSE(boxes.seen.empty());
        EXPECT_EQ(boxes.seen[0].Text, QString::fromUtf8("A célmappában már megvannak a következő fájlok:\r\n\r\n") + PackageOf(1) + QString::fromUtf8("\r\n\r\nFelülírja őket?"));
        if (c.abort) {
            EXPECT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
        } else {
            // The box names the document that went missing and the system's reason.
            ASSERT_EQ(boxes.seen.size(), 2u) << boxes.Texts().join("\n").toStdString();
            const QString text = boxes.seen[1].Text;
            EXPECT_TRUE(text.startsWith(QString::fromUtf8("Nem sikerült a fájlt az archívumba tenni: ") + Year(1).DocFolder + "/"))
                << text.toStdString();
            EXPECT_TRUE(renamed.contains(text.section(": ", 1).section(" (", 0, -2))) << text.toStdString();
            EXPECT_TRUE(text.endsWith(" (" + SystemText(ENOENT) + ")")) << text.toStdString();
            EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Error);
        }
        EXPECT_EQ(steps, (QStringList{"+1", "1", "+2", "2", "+4"}));
        EXPECT_EQ(Files(target), QStringList{PackageOf(1)});
        QFile kept(earlier);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), "the last good package");
        EXPECT_TRUE(Files(work).isEmpty());
    }
}

TEST_F(PackageRun, GbakStartedWhileMinimisedRunsAtIdlePriority) {
    Make({std::nullopt, true, false});
    Select({1});
    std::vector<int> childPolicies;
    bool minimised = false;
    auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
        if (form->FStep != TFormBackupProcess::stCompanyDb) return;
        if (!minimised) {
            // Step 1 has begun; gbak starts right after this.
            minimised = true;
            QTest::mouseClick(Child<QPushButton>("btnMinimize"), Qt::LeftButton);
            return;
        }
        // The children of this process that are gbak.
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
            QFile stat("/proc/" + pid + "/stat");
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (line.contains("(gbak)") && fields.size() > 1 && fields[1].toInt() == getpid())
                childPolicies.push_back(sched_getscheduler(pid.toInt()));
        }
    });
    EXPECT_EQ(Run(atPackage), TFormBackupProcess::mrOk);
    TFormBackupProcess::SetProcessMessagesHook(previous);
    ASSERT_FALSE(childPolicies.empty());
    for (int policy : childPolicies) EXPECT_EQ(policy, SCHED_IDLE);
    // The run's end gives the program its normal priority back.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}
