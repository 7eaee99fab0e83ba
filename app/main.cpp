#include <QApplication>

#include "MessageBox.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    SetAppTitle(QStringLiteral("OBTools"));
    // The data module and the start form are created here as they land.
    return 0;
}
