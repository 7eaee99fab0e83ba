// A logged-in program for the termination tests, started as a child process:
//   termination_probe PROGRAM_FOLDER USER PASSWORD [--guarded | --backup DB_ID TARGET WORK |
//                                                   --login-to PORT]
// Sets the application up as the program entry does (termination signals blocked before anything
// else), logs the user in (the embedded database engine then has installed its own handlers),
// shows the start form and runs the main loop. Prints "ready" once the loop runs and
// "ended <code>" when it has returned.
// With --guarded, work like a deletion run holds a termination guard: a termination request
// makes it log in once more a second later (as the rest of a run would use the database), print
// "login after the request: ok" or "... failed: <message>", and then let go.
// With --backup, the loop runs a dossier backup of the company-year DB_ID into TARGET (work folder
// WORK) through the real progress form; it prints "step <n>" when step n begins and
// "run <result>" when the form has closed.
// With --login-to, nobody is logged in first: the registry is taken to be served on 127.0.0.1 at
// PORT, and "Archiválás" is pressed on the start form once the loop runs; the program ends as the
// program entry ends it.
#include "common/AppSetup.h"
#include "common/AppTermination.h"
#include "common/LongWork.h"
#include "common/MessageBox.h"
#include "common/ModalRunner.h"
#include "MemTable.h"
#include "backup/frmBackupProcess.h"
#include "data/dmData.h"
#include "start/frmSelect.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

void Say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Ticks the one row and restricts the catalogue to it, as the settings form does.
void SelectOnly(TData& data, int dbId) {
    data.LoadCompanyYears();
    TMemTable* table = data.kmCegEv;
    for (int i = 0; i < table->RecordCount(); ++i)
        table->SetValue(i, "DB_SELECTED", table->Value(i, "DB_ID").toInt() == dbId ? 1 : 0);
    table->SetFilter("DB_SELECTED = 1");
    table->SetFiltered(true);
}

}  // namespace

int main(int argc, char** argv) {
    BlockTerminationSignals();
    const bool guarded = argc == 5 && QByteArray(argv[4]) == "--guarded";
    const bool backup = argc == 8 && QByteArray(argv[4]) == "--backup";
    const bool loginTo = argc == 6 && QByteArray(argv[4]) == "--login-to";
    if (argc != 4 && !guarded && !backup && !loginTo) {
        std::fprintf(stderr, "usage: termination_probe PROGRAM_FOLDER USER PASSWORD [--guarded | --backup DB_ID TARGET WORK | "
                             "--login-to PORT]\n");
        return 2;
    }
    QApplication app(argc, argv);
    SetupApplication();
    InitAppPaths(QString::fromLocal8Bit(argv[1]));
    const QString user = QString::fromLocal8Bit(argv[2]);
    const QString password = QString::fromLocal8Bit(argv[3]);
    int code = 1;
    {
        TData data;
        Data = &data;
        if (loginTo) {
            data.ServerSettings.IP = QStringLiteral("127.0.0.1");
            data.ServerSettings.Port = QString::fromLocal8Bit(argv[5]);
            data.ServerSettings.ConnectionString = QStringLiteral("%1/%2:%3").arg(
                data.ServerSettings.IP, data.ServerSettings.Port, data.ServerSettings.DBPath);
        } else if (!data.Login(user, password)) {
            std::printf("login failed\n");
            return 3;
        }
        TFormSelect form;
        std::unique_ptr<TTerminationGuard> work;
        if (guarded) {
            work = std::make_unique<TTerminationGuard>([&] {
                QTimer::singleShot(1000, [&] {
                    try {
                        std::printf("login after the request: %s\n", data.Login(user, password) ? "ok" : "refused");
                    } catch (const std::exception& e) {
                        std::printf("login after the request failed: %s\n", e.what());
                    }
                    std::fflush(stdout);
                    work.reset();
                });
            });
        }
        if (backup) {
            SelectOnly(data, QByteArray(argv[5]).toInt());
            SetMessageBoxHandler([](const TMessageBoxRequest& box) {
                Say(QStringLiteral("box: %1").arg(QString(box.Text).replace("\r\n", " | ")));
                return int(mbOK);
            });
            TFormBackupProcess::SetStepObserver([](int step, bool done) {
                if (!done) Say(QStringLiteral("step %1").arg(step));
            });
        }
        QTimer::singleShot(0, &form, [&] {
            form.show();
            Say(QStringLiteral("ready"));
            if (loginTo) {
                form.findChild<QLineEdit*>("dfCloudUsername")->setText(user);
                form.findChild<QLineEdit*>("dfCloudPassword")->setText(password);
                form.findChild<QToolButton*>("btnLogin")->click();
                return;
            }
            if (!backup) return;
            TFormBackupProcess run;
            run.SetTargetFolder(QString::fromLocal8Bit(argv[6]));
            run.SetTempFolder(QString::fromLocal8Bit(argv[7]));
            run.FArchiveType = atDossier;
            run.FCompressionLevel = 2;
            Say(QStringLiteral("run %1").arg(TModalRunner::Run(&run, &form)));
        });
        code = RunMainLoop();
        Data = nullptr;
    }
    Say(QStringLiteral("ended %1").arg(code));
    EndNowIfDetachedWorkRuns(code);
    return code;
}
