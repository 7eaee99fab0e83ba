#include "ModalRunner.h"

#include "common/ZelFunctions.h"

#include <QDialog>
#include <QEventLoop>
#include <QPointer>

int TModalRunner::Run(QDialog* form, const QWidget* placeNear) {
    if (!form) return 0;
    QPointer<QDialog> guard(form);
    QEventLoop loop;
    bool finished = false;
    int result = 0;
    const auto onFinished = QObject::connect(form, &QDialog::finished, &loop, [&](int r) {
        finished = true;
        result = r;
        loop.quit();
    });
    const auto onDestroyed = QObject::connect(form, &QObject::destroyed, &loop, [&] {
        finished = true;
        loop.quit();
    });
    form->setAttribute(Qt::WA_QuitOnClose, false);
    form->setWindowModality(Qt::ApplicationModal);
    form->setResult(0);
    PlaceOnScreenOf(form, placeNear ? placeNear : form->parentWidget());
    form->show();
    // A form that finished while it was being shown (an error at its first show) needs no loop.
    if (!finished) loop.exec(QEventLoop::DialogExec);
    QObject::disconnect(onFinished);
    QObject::disconnect(onDestroyed);
    if (!guard) return result;
    if (!finished) {
        // The program is ending: the form goes away with it.
        guard->hide();
        return guard->result();
    }
    return result;
}
