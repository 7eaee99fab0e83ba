// A logged-in program for the termination tests, started as a child process:
//   termination_probe PROGRAM_FOLDER USER PASSWORD [--guarded]
// Sets the application up as the program entry does, logs the user in (the embedded database
// engine then holds SIGINT and SIGTERM), shows the start form and runs the main loop. Prints
// "ready" once the loop runs and "ended <code>" when it has returned.
// With --guarded, work like a deletion run holds a termination guard: a termination request
// makes it log in once more a second later (as the rest of a run would use the database), print
// "login after the request: ok" or "... failed: <message>", and then let go.
#include "common/AppSetup.h"
#include "common/AppTermination.h"
#include "data/dmData.h"
#include "start/frmSelect.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <stdexcept>

int main(int argc, char** argv) {
    const bool guarded = argc == 5 && QByteArray(argv[4]) == "--guarded";
    if (argc != 4 && !guarded) {
        std::fprintf(stderr, "usage: termination_probe PROGRAM_FOLDER USER PASSWORD [--guarded]\n");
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
        if (!data.Login(user, password)) {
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
        QTimer::singleShot(0, &form, [&form] {
            form.show();
            std::printf("ready\n");
            std::fflush(stdout);
        });
        code = RunMainLoop();
        Data = nullptr;
    }
    std::printf("ended %d\n", code);
    std::fflush(stdout);
    return code;
}
