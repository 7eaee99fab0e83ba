// How the program ends: only when the start form's Kilépés or close asks for it, or on SIGTERM or
// SIGINT, never because a message box closed over a hidden start form; a termination request
// during a deletion run acts as Abort. Real message boxes, real event loops, real signals.
#include "common/AppSetup.h"
#include "BusyMachine.h"
#include "common/AppTermination.h"
#include "common/LongWork.h"
#include "FormsTestSupport.h"
#include "RealBoxes.h"
#include "delete/frmDeleteDB.h"
#include "start/frmSelect.h"

#include <QApplication>
#include <QProgressDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <functional>
#include <optional>
#include <atomic>
#include <thread>
#include <vector>

namespace {

const QString kConfirmationStart = QString::fromUtf8("FIGYELMEZTETÉS!\r\nEz a művelet véglegesen törli");

// Runs the program's main loop; `start` runs first inside it. A loop that hangs is ended after
// `seconds` with the code 99.
int RunProgram(const std::function<void()>& start, int seconds = 120) {
    QTimer::singleShot(0, start);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(seconds * 1000);
    return RunMainLoop();
}

// Calls `fn` from the running loop as soon as `ready` holds (checked every 10 ms).
void WhenReady(std::function<bool()> ready, std::function<void()> fn) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, ready = std::move(ready), fn = std::move(fn)] {
        if (!ready()) return;
        timer->stop();
        timer->deleteLater();
        fn();
    });
    timer->start();
}

// Processes events until `done` holds or `ms` have passed.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

struct Lifetime : ::testing::Test {
    Installation inst;
    TFormSelect::TWorkFormFactory previousDelete;
    std::function<void()> previousHook;

    void SetUp() override {
        SetupApplication();
        previousDelete = TFormSelect::SetDeleteFormFactory({});
        previousHook = TFormDeleteDB::SetProcessMessagesHook({});
    }
    void TearDown() override {
        TFormDeleteDB::SetProcessMessagesHook(previousHook);
        TFormSelect::SetDeleteFormFactory(previousDelete);
    }
    bool DatabaseExists(int id) const { return QFile::exists(inst.inst.FindYear(id)->File); }
};

}  // namespace

// A whole deletion from the start form, every box answered through the real door while the
// start form is hidden: the program runs on, the start form shows again, and only Kilépés ends
// the main loop.
TEST_F(Lifetime, RealBoxesOverAHiddenStartFormDoNotEndTheProgram) {
    struct Case {
        const char* name;
        QStringList answers;  // button texts, box after box
        bool databaseInUse;   // row 1's database held open by another user
        QStringList texts;    // the boxes' texts (the first only by its start)
        QList<int> registryAfter;
    } cases[] = {
        {"answer Nem", {"Nem"}, false, {kConfirmationStart}, {1, 2, 3, 4, 5, 6}},
        {"answer Igen", {"Igen"}, false, {kConfirmationStart}, {2, 4, 5, 6}},
        {"a later error box", {"Igen", "OK"}, true, {kConfirmationStart, QString::fromUtf8("egy másik program használja")}, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation fresh;
        std::unique_ptr<Fb::Attachment> user;
        if (c.databaseInUse) {
            user = std::make_unique<Fb::Attachment>();
            user->Open(fresh.inst.Connect(fresh.inst.FindYear(1)->File));
        }
        TFormSelect form;
        bool sawDeleteForm = false, startHiddenMeanwhile = false, reachedTheEnd = false, startShownAgain = false;
        std::optional<TRealBoxClicker> clicker;
        const int code = RunProgram([&] {
            form.show();
            form.findChild<QLineEdit*>("dfCloudUsername")->setText(fixtures::kDemoUser);
            form.findChild<QLineEdit*>("dfCloudPassword")->setText(fixtures::kDemoPassword);
            // Inside the deletion form's modal loop: tick, delete, answer the boxes, close it.
            const auto deletionShown = [] {
                auto* w = qobject_cast<TFormDeleteDB*>(QApplication::activeModalWidget());
                return w && w->isVisible();
            };
            WhenReady(deletionShown, [&] {
                auto* deletion = qobject_cast<TFormDeleteDB*>(QApplication::activeModalWidget());
                sawDeleteForm = true;
                startHiddenMeanwhile = !form.isVisible();
                for (int id : {1, 3}) deletion->Table()->SetValue(RowOfId(deletion->Table(), id), "DB_SELECTED", 1);
                clicker.emplace(c.answers);
                QTest::mouseClick(deletion->findChild<QPushButton*>("btnDelete"), Qt::LeftButton);
                // Back from the run: the form is still open; Esc closes it, and the start form
                // shows again.
                EXPECT_EQ(QApplication::activeModalWidget(), deletion);
                QTest::keyClick(deletion, Qt::Key_Escape);
                WhenReady([&] { return form.isVisible(); }, [&] {
                    reachedTheEnd = true;
                    startShownAgain = form.isVisible();
                    QTest::mouseClick(form.findChild<QToolButton*>("btnExit"), Qt::LeftButton);
                });
            });
            QTest::mouseClick(form.findChild<QToolButton*>("btnDelete"), Qt::LeftButton);
        });
        EXPECT_EQ(code, 0) << "99: the loop hung";
        EXPECT_TRUE(sawDeleteForm);
        EXPECT_TRUE(startHiddenMeanwhile);
        EXPECT_TRUE(reachedTheEnd) << "the program ended before Kilépés";
        EXPECT_TRUE(startShownAgain);
        EXPECT_FALSE(form.isVisible());  // Kilépés closed it and ended the loop
        ASSERT_TRUE(clicker);
        ASSERT_EQ(clicker->Seen().size(), size_t(c.texts.size())) << clicker->Texts().join("\n").toStdString();
        for (qsizetype i = 0; i < c.texts.size(); ++i)
            EXPECT_TRUE(clicker->Seen()[i].Text.contains(c.texts[i], Qt::CaseInsensitive)) << clicker->Seen()[i].Text.toStdString();
        // The confirmation as the user sees it.
        EXPECT_EQ(clicker->Seen()[0].Buttons, QStringList({"Igen", "Nem"}));
        EXPECT_EQ(clicker->Seen()[0].Default, "Nem");
        EXPECT_EQ(clicker->Seen()[0].Icon, QMessageBox::Warning);
        EXPECT_EQ(clicker->Seen()[0].Caption, fresh.data->GetAppTitle());
        EXPECT_EQ(fresh.RegistryIds(), c.registryAfter);
    }
}

// Without a guard a termination request ends the program as Kilépés does; with guards it calls
// their aborts, and the program ends when the last guard is gone.
TEST_F(Lifetime, TerminationRequestsAndGuards) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signalNumber);
        EXPECT_EQ(RunProgram([signalNumber] { std::raise(signalNumber); }), 0);

        int aborts1 = 0, aborts2 = 0;
        bool ranOn = false;
        auto first = std::make_unique<TTerminationGuard>([&] { ++aborts1; });
        auto second = std::make_unique<TTerminationGuard>([&] { ++aborts2; });
        const int code = RunProgram([&] {
            std::raise(signalNumber);
            ASSERT_TRUE(WaitFor([&] { return aborts1 == 1; }));
            EXPECT_EQ(aborts2, 1);
            EXPECT_TRUE(TerminationPending());
            first.reset();
            // Still running: one guard is left.
            QTimer::singleShot(50, [&] {
                ranOn = true;
                EXPECT_FALSE(ProgramEnding());
                second.reset();
            });
        });
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(ranOn);
        EXPECT_FALSE(TerminationPending());
    }
}

// SIGTERM during a deletion run (the embedded engine has its signals since the login): the run
// stops as after Abort, before the next row, the form comes back to rest, and then the program
// ends.
TEST_F(Lifetime, TerminationDuringADeletionRunActsAsAbort) {
    ASSERT_TRUE(inst.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
    BoxRecorder boxes;
    boxes.answer = mbYes;
    std::unique_ptr<TFormDeleteDB> form(TFormDeleteDB::Create(nullptr));
    ASSERT_TRUE(form);
    for (int id : {1, 2, 3}) inst.Table()->SetValue(RowOfId(inst.Table(), id), "DB_SELECTED", 1);
    int calls = 0;
    bool requestSeen = false, backAtRest = false;
    TFormDeleteDB::SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        if (++calls == 2) {
            std::raise(SIGTERM);
            requestSeen = WaitFor([] { return TerminationPending(); });
        }
    });
    const int code = RunProgram([&] {
        form->show();
        form->btnDeleteClick();
        backAtRest = !form->Running() && form->findChild<QPushButton*>("btnDelete")->isVisible();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(requestSeen);
    EXPECT_TRUE(backAtRest);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_TRUE(DatabaseExists(2));
    EXPECT_TRUE(DatabaseExists(3));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 3, 4, 5, 6}));
    EXPECT_EQ(boxes.seen.size(), 1u);  // the confirmation only
}

// SIGTERM while a large document folder is being removed: the window goes on taking events during
// the removal, which goes on to the folder's end; the company-year is deleted whole, the run stops
// before the next one as after Abort, and the program ends.
TEST_F(Lifetime, TerminationDuringALargeFolderRemovalFinishesTheCompanyYear) {
    ASSERT_TRUE(inst.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
    BoxRecorder boxes;
    boxes.answer = mbYes;
    const QString folder = inst.inst.FindYear(1)->DocFolder;
    const QString many = folder + QString::fromUtf8("/Sok irat");
    ASSERT_TRUE(QDir().mkpath(many));
    constexpr int kFiles = 50000;
    {
        const int dir = ::open(QFile::encodeName(many).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        for (int i = 0; i < kFiles; ++i) {
            const int fd = ::openat(dir, (std::to_string(i) + ".pdf").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        ::close(dir);
    }
    const auto filesLeft = [&] { return int(QDir(many).entryList(QDir::Files).size()); };
    std::unique_ptr<TFormDeleteDB> form(TFormDeleteDB::Create(nullptr));
    ASSERT_TRUE(form);
    for (int id : {1, 2}) inst.Table()->SetValue(RowOfId(inst.Table(), id), "DB_SELECTED", 1);
    int calls = 0;
    int leftWhenSeen = -1;
    bool requestSeen = false;
    TFormDeleteDB::SetProcessMessagesHook([&] {
        QCoreApplication::processEvents();
        if (++calls != 1) return;
        // Delivered once the removal has begun: during row 1's work.
        WhenReady([&] { return filesLeft() < kFiles; }, [&] {
            leftWhenSeen = filesLeft();
            std::raise(SIGTERM);
            requestSeen = WaitFor([] { return TerminationPending(); });
        });
    });
    const int code = RunProgram([&] {
        form->show();
        form->btnDeleteClick();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(requestSeen);
    EXPECT_EQ(calls, 1);
    // Seen while the folder was partly removed; the removal went on to its end.
    EXPECT_GT(leftWhenSeen, 0);
    EXPECT_LT(leftWhenSeen, kFiles);
    EXPECT_FALSE(QFileInfo::exists(folder));
    EXPECT_FALSE(DatabaseExists(1));
    EXPECT_TRUE(DatabaseExists(2));
    EXPECT_TRUE(QFileInfo(inst.inst.FindYear(2)->DocFolder).isDir());
    EXPECT_EQ(inst.RegistryIds(), QList<int>({2, 3, 4, 5, 6}));
    EXPECT_EQ(boxes.seen.size(), 1u);  // the confirmation only
}

// The program logged in (the embedded engine has taken SIGINT and SIGTERM over) receives the
// signal in its main loop and ends as Kilépés does; with work under a guard, the work may still
// use the database after the request (the engine did not shut its connections down), and the
// program ends when the work lets go.
TEST_F(Lifetime, ALoggedInProgramEndsOnSigtermAndSigint) {
    struct Case {
        int signalNumber;
        bool guarded;
        const char* expected;
    } cases[] = {
        {SIGTERM, false, "ended 0"},
        {SIGINT, false, "ended 0"},
        {SIGTERM, true, "login after the request: ok\nended 0"},
        {SIGINT, true, "login after the request: ok\nended 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signalNumber) + (c.guarded ? " guarded" : ""));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        QStringList arguments = {inst.inst.Folder, fixtures::kDemoUser, fixtures::kDemoPassword};
        if (c.guarded) arguments << "--guarded";
        program.start(QStringLiteral(OBT_BINARY_DIR "/tests/app/start/termination_probe"), arguments);
        ASSERT_TRUE(program.waitForStarted());
        QByteArray output;
        QElapsedTimer t;
        t.start();
        while (!output.contains("ready") && t.elapsed() < 60000 && program.state() == QProcess::Running) {
            program.waitForReadyRead(200);
            output += program.readAll();
        }
        ASSERT_TRUE(output.contains("ready")) << output.toStdString();
        ::kill(static_cast<pid_t>(program.processId()), c.signalNumber);
        const bool finished = program.waitForFinished(30000);
        output += program.readAll();
        if (!finished) {
            program.kill();
            program.waitForFinished();
        }
        EXPECT_TRUE(finished) << "the program ran on after the signal\n" << output.toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(c.expected)) << output.toStdString();
    }
}

namespace {

// Starts the probe with `arguments` and reads its output until `line` appears (or it ends).
bool StartProbe(QProcess& program, const QStringList& arguments, const QByteArray& line, QByteArray& output) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(OBT_BINARY_DIR "/tests/app/start/termination_probe"), arguments);
    if (!program.waitForStarted()) return false;
    QElapsedTimer t;
    t.start();
    while (!output.contains(line) && t.elapsed() < 120000 && program.state() == QProcess::Running) {
        program.waitForReadyRead(20);
        output += program.readAll();
    }
    return output.contains(line);
}

// Sends the probe SIGTERM and waits for it to end (killing it after 30 s); the milliseconds from
// the signal to its end, or -1 when it did not end by itself. Its output is added to `output`.
qint64 TerminateProbe(QProcess& program, QByteArray& output) {
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    const bool finished = program.waitForFinished(30000);
    const qint64 took = sinceSignal.elapsed();
    output += program.readAll();
    if (finished) return took;
    program.kill();
    program.waitForFinished();
    return -1;
}

}  // namespace

// SIGTERM (to the process, as a shutdown sends it) 0.3 s into the ZIP step of a dossier run, with
// the database client attached and its own signal handlers installed: the run ends as after
// Abort, nothing is put in place, nothing is left in the work folder, and the program ends
// normally, not by the signal.
TEST_F(Lifetime, SigtermInTheZipStepWithTheDatabaseClientAttachedActsAsAbort) {
    const QString docs = inst.inst.FindYear(1)->DocFolder + "/AuditDok";
    ASSERT_TRUE(QDir().mkpath(docs));
    {
        // Random bytes do not compress: the ZIP step takes a while.
        QFile random("/dev/urandom"), big(docs + "/nagy.bin");
        ASSERT_TRUE(random.open(QIODevice::ReadOnly) && big.open(QIODevice::WriteOnly));
        for (int i = 0; i < 96; ++i) ASSERT_EQ(big.write(random.read(1 << 20)), 1 << 20);
    }
    const QString target = inst.Path("cel"), work = inst.Path("munka");
    ASSERT_TRUE(QDir().mkpath(target) && QDir().mkpath(work));
    QProcess program;
    QByteArray output;
    ASSERT_TRUE(StartProbe(program,
                           {inst.inst.Folder, fixtures::kDemoUser, fixtures::kDemoPassword, "--backup", "1", target, work},
                           "step 4", output))
        << output.toStdString();
    QTest::qWait(300);
    const qint64 took = TerminateProbe(program, output);
    ASSERT_GE(took, 0) << output.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("run 3\n")) << output.toStdString();
    EXPECT_TRUE(output.contains("ended 0")) << output.toStdString();
    EXPECT_LT(took, 5000) << output.toStdString();
    const auto all = QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    EXPECT_EQ(QDir(target).entryList(all), QStringList()) << "put in place";
    EXPECT_EQ(QDir(work).entryList(all), QStringList()) << "left in the work folder";
}

// SIGTERM while a real error box of a deletion run is open (a database held by another user
// cannot be dropped): the box closes as if closed without a button, the run stops as after Abort,
// and the program ends within a second.
TEST_F(Lifetime, SigtermWithADeletionErrorBoxOpenEndsTheProgram) {
    ASSERT_TRUE(inst.data->Login(fixtures::kDemoUser, fixtures::kDemoPassword));
    Fb::Attachment user;
    user.Open(inst.inst.Connect(inst.inst.FindYear(1)->File));
    std::unique_ptr<TFormDeleteDB> form(TFormDeleteDB::Create(nullptr));
    ASSERT_TRUE(form);
    for (int id : {1, 3}) inst.Table()->SetValue(RowOfId(inst.Table(), id), "DB_SELECTED", 1);
    QString seen;
    QElapsedTimer sinceSignal;
    const int code = RunProgram(
        [&] {
            form->show();
            // The confirmation answered Igen; the run's error box is left open and SIGTERM sent.
            TRealBoxClicker clicker({"Igen"});
            WhenReady(
                [&] {
                    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    return box && box->isVisible() && box->icon() == QMessageBox::Critical;
                },
                [&] {
                    seen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())->text();
                    sinceSignal.start();
                    ::kill(::getpid(), SIGTERM);
                });
            Guarded([&] { form->btnDeleteClick(); });
        },
        30);
    EXPECT_EQ(code, 0) << "99: the program ran on";
    EXPECT_TRUE(sinceSignal.isValid());
    EXPECT_LT(sinceSignal.elapsed(), 1000);
    EXPECT_TRUE(seen.contains(QString::fromUtf8("egy másik program használja"))) << seen.toStdString();
    // Stopped as after Abort: the second row is not touched.
    EXPECT_TRUE(DatabaseExists(3));
    EXPECT_EQ(inst.RegistryIds(), QList<int>({1, 2, 3, 4, 5, 6}));
}

namespace {

// The longest time the event loop went without turning while it lived (a timer asks to be served
// every 5 ms).
struct LoopGaps {
    QTimer timer;
    QElapsedTimer since;
    qint64 longest = 0;
    LoopGaps() {
        timer.setInterval(5);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            longest = std::max(longest, since.restart());
        });
        since.start();
        timer.start();
    }
};

}  // namespace

// The login and a deletion of a company-year whose document folder holds 100,000 files, while 8
// other threads keep the machine busy: the window's event loop never waits 100 ms or more, also
// while the deletion form paints itself the first time and again when the real confirmation box
// closes over it.
// It runs with no other test beside it: more load than its own leaves turns that the scheduler
// does not give the window's thread, which no code of the program can shorten.
TEST_F(Lifetime, TheWindowAnswersThroughTheLoginAndALargeDeletion) {
    const QString many = inst.inst.FindYear(1)->DocFolder + QString::fromUtf8("/Sok irat");
    ASSERT_TRUE(QDir().mkpath(many));
    {
        const int dir = ::open(QFile::encodeName(many).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        for (int i = 0; i < 100000; ++i) {
            const int fd = ::openat(dir, (std::to_string(i) + ".pdf").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
        ::close(dir);
    }
    BusyMachine busy(8);
    TFormSelect form;
    qint64 loginGap = -1, deletionGap = -1;
    const int code = RunProgram([&] {
        // Shown and painted, as the user finds it before logging in.
        form.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.findChild<QLineEdit*>("dfCloudUsername")->setText(fixtures::kDemoUser);
        form.findChild<QLineEdit*>("dfCloudPassword")->setText(fixtures::kDemoPassword);
        QTest::qWait(100);
        auto gaps = std::make_shared<LoopGaps>();
        WhenReady(
            [] {
                auto* w = qobject_cast<TFormDeleteDB*>(QApplication::activeModalWidget());
                return w && w->isVisible();
            },
            [&, gaps] {
                loginGap = gaps->longest;
                auto* deletion = qobject_cast<TFormDeleteDB*>(QApplication::activeModalWidget());
                deletion->Table()->SetValue(RowOfId(deletion->Table(), 1), "DB_SELECTED", 1);
                TRealBoxClicker clicker({"Igen"});
                LoopGaps during;
                deletion->btnDeleteClick();
                deletionGap = during.longest;
                QTest::keyClick(deletion, Qt::Key_Escape);
                WhenReady([&] { return form.isVisible(); },
                          [&] { QTest::mouseClick(form.findChild<QToolButton*>("btnExit"), Qt::LeftButton); });
            });
        QTest::mouseClick(form.findChild<QToolButton*>("btnDelete"), Qt::LeftButton);
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(QFileInfo::exists(many));
    ASSERT_GE(loginGap, 0);
    ASSERT_GE(deletionGap, 0);
    EXPECT_LT(loginGap, 100) << "the login";
    EXPECT_LT(deletionGap, 100) << "the deletion";
}

namespace {

// A database server that takes every connection and never answers; the connections close when it
// goes.
struct SilentServer {
    int listener = -1;
    int port = 0;
    std::vector<int> taken;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    SilentServer() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        acceptor = std::thread([this] {
            while (!stop) {
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) taken.push_back(fd);
            }
        });
    }
    ~SilentServer() {
        stop = true;
        if (acceptor.joinable()) acceptor.join();
        for (int fd : taken) ::close(fd);
        if (listener >= 0) ::close(listener);
    }
};

}  // namespace

// A login to a registry whose server takes the connection and never answers, while 8 other
// threads keep the machine busy: Mégsem in the waiting box and a termination request each end the
// wait within a second, nobody is logged in and no work form opens; the window never waits 100 ms
// or more; the attach left behind ends once the server goes.
TEST_F(Lifetime, MegsemAndATerminationRequestEndALoginToASilentServerWithinASecond) {
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "termination request" : "Mégsem");
        qint64 took = -1, longest = -1;
        bool boxSeen = false, startVisible = false;
        int created = 0;
        const auto previousBackup = TFormSelect::SetBackupFormFactory([&](QWidget*) -> QDialog* {
            ++created;
            return nullptr;
        });
        BoxRecorder boxes;
        {
            SilentServer server;
            ASSERT_GT(server.port, 0);
            TDBInfo& settings = inst.data->ServerSettings;
            settings.IP = QStringLiteral("127.0.0.1");
            settings.Port = QString::number(server.port);
            settings.ConnectionString = QStringLiteral("%1/%2:%3").arg(settings.IP, settings.Port, settings.DBPath);
            BusyMachine busy(8);
            TFormSelect form;
            QElapsedTimer sinceStop;
            const int code = RunProgram(
                [&] {
                    // Shown and painted, as the user finds it before logging in.
                    form.show();
                    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
                    form.findChild<QLineEdit*>("dfCloudUsername")->setText(fixtures::kDemoUser);
                    form.findChild<QLineEdit*>("dfCloudPassword")->setText(fixtures::kDemoPassword);
                    QTest::qWait(100);
                    LoopGaps gaps;
                    WhenReady(
                        [] {
                            auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
                            return box && box->isVisible() && box->objectName() == kLongWorkBoxName;
                        },
                        [&] {
                            auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
                            boxSeen = box->labelText() == QStringLiteral("Bejelentkezés...");
                            sinceStop.start();
                            if (signal) ::kill(::getpid(), SIGTERM);
                            else QTest::mouseClick(box->findChild<QPushButton*>(), Qt::LeftButton);
                        });
                    QTest::mouseClick(form.findChild<QToolButton*>("btnLogin"), Qt::LeftButton);
                    took = sinceStop.isValid() ? sinceStop.elapsed() : -1;
                    longest = gaps.longest;
                    startVisible = form.isVisible();
                    if (!signal) QTest::mouseClick(form.findChild<QToolButton*>("btnExit"), Qt::LeftButton);
                },
                60);
            EXPECT_EQ(code, 0) << "99: the program ran on";
        }
        TFormSelect::SetBackupFormFactory(previousBackup);
        EXPECT_TRUE(boxSeen);
        ASSERT_GE(took, 0) << "the wait ended before its box came up";
        EXPECT_LT(took, 1000);
        EXPECT_LT(longest, 100);
        EXPECT_TRUE(startVisible);
        EXPECT_EQ(created, 0);
        EXPECT_EQ(inst.data->CurrentUser.LoggedIn, 0);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        EXPECT_FALSE(TerminationPending());
        // The server gone, the attach left behind ends.
        EXPECT_TRUE(WaitFor([] { return DetachedWorkRunning() == 0; }, 5000));
    }
}

// SIGTERM to the program while its login waits for a server that never answers: the program ends
// within a second, normally, although the database client still waits for the server.
TEST_F(Lifetime, SigtermDuringALoginToASilentServerEndsTheProgramWithinASecond) {
    SilentServer server;
    ASSERT_GT(server.port, 0);
    QProcess program;
    QByteArray output;
    ASSERT_TRUE(StartProbe(program,
                           {inst.inst.Folder, fixtures::kDemoUser, fixtures::kDemoPassword, "--login-to",
                            QString::number(server.port)},
                           "ready", output))
        << output.toStdString();
    // The attach is under way and its waiting box up.
    QTest::qWait(600);
    const qint64 took = TerminateProbe(program, output);
    ASSERT_GE(took, 0) << output.toStdString();
    EXPECT_LT(took, 1000) << output.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("ended 0")) << output.toStdString();
}
