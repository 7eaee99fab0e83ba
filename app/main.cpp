#include <QApplication>
#include <QFileInfo>

#include "MessageBox.h"
#include "dmData.h"
#include "frmSelect.h"

int main(int argc, char** argv) {
    // The program's folders first: the settings file's place is known before any window.
    InitAppPaths(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath());
    QApplication app(argc, argv);
    SetAppTitle(QStringLiteral("OBTools"));
    int result = 1;
    Guarded([&] {
        TData data;
        Data = &data;
        struct Release {
            ~Release() { Data = nullptr; }
        } release;
        TFormSelect form;
        form.show();
        result = app.exec();
    });
    return result;
}
