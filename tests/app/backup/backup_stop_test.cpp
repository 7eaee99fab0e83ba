// How a backup run answers Abort and termination requests: during the archive's digest (a large
// archive), and while one of its real boxes is open. Real forms, real boxes, real signals.
#include "RealBoxes.h"
#include "BusyMachine.h"
#include "RunFixture.h"
#include "common/AppSetup.h"
#include "common/AppTermination.h"
#include "common/ModalRunner.h"
#include "RoadSteps.h"
#include "WebDavTestEnv.h"
#include "cloud/zelWebDAVClient.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

using namespace backup_test;

namespace {

struct BackupStop : RunFixture {
    void SetUp() override { SetupApplication(); }

    // Two company-years; the second holds a document of 1 GiB that takes no room (sparse), stored
    // as it is: its archive is 1 GiB.
    void MakeLargeDossier() {
        Make();
        const QString docs = Year(3).DocFolder + "/AuditDok";
        ASSERT_TRUE(QDir().mkpath(docs));
        const int fd = ::open(QFile::encodeName(docs + "/nagy.bin").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
        ::close(fd);
        Select({1, 3});
    }
};

}  // namespace

// Abort and SIGTERM at the moment the second company-year's 1 GiB archive is written and its
// digest begins: the run ends within a second as aborted, nothing of that company-year is put in
// place, and what the last box lists is the first company-year, finished, with its files.
TEST_F(BackupStop, AbortAndSigtermDuringTheArchivesDigestEndTheRunWithinASecond) {
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "SIGTERM" : "Abort");
        MakeLargeDossier();
        QElapsedTimer sinceStop;
        const auto previous = obt::steps::SetObserver([&](const obt::steps::TStep& step) {
            if (step.Kind != obt::steps::TStepKind::Wait || step.Where != "backup.dossier.digest" ||
                step.What.find("CEG002_2023") == std::string_view::npos || sinceStop.isValid())
                return;
            sinceStop.start();
            if (signal) ::kill(::getpid(), SIGTERM);
            else form->findChild<QPushButton*>("btnAbort")->click();
        });
        const int result = Run(atDossier, [](TFormBackupProcess& f) { f.FCompressionLevel = 0; });
        const qint64 took = sinceStop.isValid() ? sinceStop.elapsed() : -1;
        obt::steps::SetObserver(previous);
        EXPECT_EQ(result, TFormBackupProcess::mrAbort);
        ASSERT_GE(took, 0) << "the second archive's digest never began";
        EXPECT_LT(took, 1000);
        EXPECT_EQ(Files(target), (QStringList{"CEG001_2022.pdf", "CEG001_2022.zip"}));
        const QString finished = form->FinishedRowsText();
        EXPECT_TRUE(finished.contains("CEG001 (2022): " + target + "/CEG001_2022.zip, " + target + "/CEG001_2022.pdf"))
            << finished.toStdString();
        EXPECT_FALSE(finished.contains("CEG002")) << finished.toStdString();
        EXPECT_FALSE(TerminationPending());
        form.reset();
        inst.reset();
    }
}

// SIGTERM while a real box of a run is open, the run shown as the settings form shows it inside
// the program's main loop: the box closes with its cancelling answer, the run ends as after
// Abort, and the program ends within a second.
TEST_F(BackupStop, SigtermWithARunsBoxOpenEndsTheProgramWithinASecond) {
    struct Case {
        const char* name;
        bool existingArchive;  // the replace question comes up
        bool missingWorkFolder;  // the run fails with an error box
        QMessageBox::Icon icon;
    } cases[] = {
        {"the replace question", true, false, QMessageBox::Warning},
        {"an error box of the run", false, true, QMessageBox::Critical},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        Select({1});
        const QString existing = target + "/CEG001_2022.zip";
        if (c.existingArchive) {
            QFile old(existing);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("régi");
        }
        const TMessageBoxHandler boxes = SetMessageBoxHandler({});  // real boxes
        QString seen;
        QElapsedTimer sinceSignal;
        int result = -1;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box->icon() != c.icon) return;
            poll.stop();
            seen = box->text();
            sinceSignal.start();
            ::kill(::getpid(), SIGTERM);
        });
        poll.start();
        // Made and shown at once, as the settings form does: its posted start comes in its modal loop.
        QTimer::singleShot(0, [&] {
            form = std::make_unique<TFormBackupProcess>();
            form->SetTargetFolder(target);
            form->SetTempFolder(c.missingWorkFolder ? inst->Path("nincs ilyen") : work);
            form->FArchiveType = atDossier;
            result = TModalRunner::Run(form.get());
        });
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(60000);
        const int code = RunMainLoop();
        const qint64 took = sinceSignal.isValid() ? sinceSignal.elapsed() : -1;
        SetMessageBoxHandler(boxes);
        EXPECT_EQ(code, 0) << "99: the program ran on";
        ASSERT_GE(took, 0) << "no box came up";
        EXPECT_LT(took, 1000);
        EXPECT_FALSE(seen.isEmpty());
        EXPECT_EQ(result, int(TFormBackupProcess::mrAbort));
        if (c.existingArchive) {
            QFile old(existing);
            ASSERT_TRUE(old.open(QIODevice::ReadOnly));
            EXPECT_EQ(old.readAll(), QByteArray("régi"));
        }
        EXPECT_FALSE(QFile::exists(target + "/CEG001_2022.pdf"));
        form.reset();
        inst.reset();
    }
}

namespace {

// The longest time the window's event loop went without turning while it lived (a timer asks to
// be served every 5 ms), and the steps the program reported around every long gap.
struct LoopGaps {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    std::string before;
    std::mutex lock;
    std::string last;  // the last step reported, from any thread
    obt::steps::TObserver previous;
    std::string lastAtTurn;
    LoopGaps() {
        previous = obt::steps::SetObserver([this](const obt::steps::TStep& step) {
            std::lock_guard<std::mutex> guard(lock);
            last = std::string(step.Where) + " " + std::string(step.What);
        });
        timer.setInterval(5);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 gap = since.restart();
            std::lock_guard<std::mutex> guard(lock);
            if (gap > longest) longest = gap;
            if (gap >= 100) before += "\n  " + std::to_string(gap) + " ms from " + lastAtTurn + " to " + last;
            lastAtTurn = last;
        });
        since.start();
        timer.start();
    }
    ~LoopGaps() { obt::steps::SetObserver(previous); }
};

}  // namespace

// A dossier and a stand-alone run into a folder, and a stand-alone run into the cloud, while 8
// other threads keep the machine busy: the window's event loop never waits 100 ms or more. Every
// step that waits for the disk (the engine's writes and syncs, the record's write, the set put in
// place, the journals, the removals) runs beside the window; on a disk that other programs keep
// busy with their own syncs any one of them would hold the window for longer than that. It runs
// with no other test beside it (more load than its own leaves turns the scheduler does not give).
TEST_F(BackupStop, TheWindowAnswersThroughWholeRunsOnABusyMachine) {
    const auto env = WebDavTestEnv::Load();
    struct Case {
        const char* name;
        TArchiveType kind;
        bool cloud;
    } cases[] = {
        {"dossier", atDossier, false},
        {"stand-alone", atStandalone, false},
        {"stand-alone to the cloud", atStandalone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.cloud && !env) {
            if (std::getenv("CI")) ADD_FAILURE() << "no WebDAV service";
            continue;
        }
        Make();
        Select({1, 3});
        std::string remote;
        if (c.cloud) {
            inst->data->WriteSettingStr("CloudServer", Q(env->host));
            inst->data->WriteSettingStr("CloudCaFile", Q(env->caFile));
            remote = WebDavTestEnv::Unique("Hezag");
            THttpRequest r;
            r.Method = "MKCOL";
            r.Host = env->host;
            r.Path = "/remote.php/dav/files/" + env->user1 + "/" + remote;
            r.UserName = env->user1;
            r.Password = env->password1;
            r.CaFile = env->caFile;
            ASSERT_EQ(HttpSend(r).Status, 201);
        }
        qint64 longest = -1;
        std::string before;
        int result = -1;
        {
            BusyMachine busy(8);
            // From the moment the form is made, as a click has made it.
            std::unique_ptr<LoopGaps> gaps;
            result = Run(c.kind, [&](TFormBackupProcess& f) {
                gaps = std::make_unique<LoopGaps>();
                if (!c.cloud) return;
                f.FCloudUrl = CloudUrl(Q(env->user1));
                f.FCloudUser = Q(env->user1);
                f.FCloudPassword = Q(env->password1);
                f.SetTargetFolder("/" + Q(remote));
            });
            ASSERT_TRUE(gaps);
            longest = gaps->longest;
            before = gaps->before;
        }
        EXPECT_EQ(result, TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        EXPECT_LT(longest, 100) << before;
        form.reset();
        inst.reset();
    }
}
