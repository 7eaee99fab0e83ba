// What a run leaves when it cannot finish a row: Abort or a termination request at any point of a
// cloud dossier leaves nothing of the row in the work folder. Real installations, the real WebDAV
// service, real signals.
#include "RunFixture.h"
#include "WebDavTestEnv.h"
#include "cloud/zelWebDAVClient.h"
#include "common/AppTermination.h"
#include "RoadSteps.h"

#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <QThread>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

using namespace backup_test;

namespace {

struct CleanupRun : RunFixture {};

}  // namespace

// Abort, or a termination request, at each point of a cloud dossier after its archive has its
// name in the work folder: the run ends aborted without a box, and neither the archive nor its
// record is left in the work folder (once the pair is in place on the server, the record stays
// there, as after a successful run).
TEST_F(CleanupRun, AbortOrTerminationLeavesNothingOfTheRowInTheWorkFolder) {
    REQUIRE_WEBDAV(e);
    InstallTerminationHandling();
    Make({std::nullopt, true, true});
    inst->data->WriteSettingStr("CloudServer", Q(e.host));
    inst->data->WriteSettingStr("CloudCaFile", Q(e.caFile));
    // The step's caption carries the spinner only while its work runs on a helper thread.
    const auto spinning = [&](TFormBackupProcess& f) { return Item(f.FStep)->text().contains(" [ "); };
    // The upload step also shows while the names in the remote folder are looked up, before the
    // first row: these cases are about the row, so its documents step must have begun.
    const auto uploading = [&](TFormBackupProcess& f) {
        return f.FStep == TFormBackupProcess::stUpload && steps.contains("+4");
    };
    // A moment of the window (its step and caption), or a cloud request of the road as the road
    // reports it, just before the request is sent: a request may end before the window next
    // looks, so the window's caption is no sure sign of it.
    struct Case {
        const char* name;
        bool signal;  // a termination request instead of the button
        std::function<bool(TFormBackupProcess&)> when;
        const char* request = nullptr;  // "cloud.<method>" of the request at which to act
        const char* upload = nullptr;   // the hidden upload name it is about begins so
    } cases[] = {
        {"Abort while the archive is digested", false,
         [&](TFormBackupProcess& f) { return f.FStep == TFormBackupProcess::stDocuments && spinning(f); }},
        {"termination request while the archive is digested", true,
         [&](TFormBackupProcess& f) { return f.FStep == TFormBackupProcess::stDocuments && spinning(f); }},
        {"Abort as the upload step begins", false,
         [&](TFormBackupProcess& f) { return uploading(f); }},
        {"Abort while the archive is uploaded", false, {}, "cloud.put", ".CEG001_2022.zip.upload-"},
        {"termination request while the record is uploaded", true, {}, "cloud.put", ".CEG001_2022.pdf.upload-"},
        {"Abort as the archive is moved into place", false, {}, "cloud.move", ".CEG001_2022.zip.upload-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.seen.clear();
        const std::string folder = WebDavTestEnv::Unique("megszakitas");
        ASSERT_EQ(MakeRemoteFolder(e, folder), 201);
        Select({1, 2});
        std::atomic<bool> pressed = false;
        const auto press = [&] {
            if (c.signal) std::raise(SIGTERM);
            else QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
        };
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (pressed || !c.when || !c.when(*form)) return;
            pressed = true;
            press();
        });
        // On the request's own thread: the press is made on the window's thread, and the request
        // is sent only once it has been made.
        obt::steps::SetObserver([&](const obt::steps::TStep& step) {
            if (pressed || !c.request || step.Where != c.request || step.What.find(c.upload) == std::string_view::npos)
                return;
            pressed = true;
            if (QThread::currentThread() == qApp->thread()) return press();
            // A termination request reaches the run through the window's events: the request
            // waits until the run has taken it.
            std::atomic<bool> done = false;
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    press();
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                    while (!form->FAbort && std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
                    done = true;
                },
                Qt::QueuedConnection);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        const int result = Run(atDossier, [&](TFormBackupProcess& f) {
            f.FCloudUrl = CloudUrl(Q(e.user1));
            f.FCloudUser = Q(e.user1);
            f.FCloudPassword = Q(e.password1);
            f.SetTargetFolder("/" + Q(folder));
        });
        TFormBackupProcess::SetProcessMessagesHook(previous);
        obt::steps::SetObserver({});
        EXPECT_TRUE(pressed);
        EXPECT_EQ(result, TFormBackupProcess::mrAbort);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        const QStringList left = Files(work);
        if (QString(c.name).contains("moved into place"))
            EXPECT_EQ(left, QStringList{"CEG001_2022.pdf"}) << left.join(' ').toStdString();
        else
            EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        EXPECT_FALSE(TerminationPending());
        // The second row is never begun.
        EXPECT_EQ(steps.count("+4"), 1) << steps.join(' ').toStdString();
    }
}
