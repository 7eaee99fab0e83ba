#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include "common/AppSetup.h"
#include "common/AppTermination.h"
#include "common/LongWork.h"
#include "common/MessageBox.h"
#include "data/dmData.h"
#include "frmSelect.h"

int main(int argc, char** argv) {
    // Before any thread or handler of a library: termination signals are taken in one place.
    BlockTerminationSignals();
    // The program's folders first: the settings file's place is known before any window.
    InitAppPaths(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath());
    QApplication app(argc, argv);
    SetupApplication();
    SetAppTitle(QStringLiteral("OBTools"));
    int result = 1;
    Guarded([&] {
        TData data;
        Data = &data;
        struct Release {
            ~Release() { Data = nullptr; }
        } release;
        TFormSelect form;
        // Shown from inside the main loop, so that whatever its first show brings up (a warning
        // box) already runs under it, termination requests included.
        QTimer::singleShot(0, &form, [&form] { form.show(); });
        result = RunMainLoop();
    });
    // A login left to finish alone (its server never answered) still holds the database client,
    // whose own ending would wait for it.
    EndNowIfDetachedWorkRuns(result);
    return result;
}
