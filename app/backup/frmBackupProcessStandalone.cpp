// The stand-alone archive: a runnable copy of Orbisca holding one company-year.
#include "frmBackupProcess.h"

#include <stdexcept>

void TFormBackupProcess::BuildStandaloneArchive(const QString& /*dbFileName*/, const QString& /*name*/) {
    throw std::runtime_error(
        QStringLiteral("Ez az archívum típus még nem érhető el: ZIP (Önállóan kicsomagolható)").toStdString());
}

void TFormBackupProcess::AddFileHash(const QString& /*fileName*/, const QString& /*storedName*/) {
    throw std::runtime_error(QStringLiteral("A fájlok ellenőrző összege még nem készíthető el.").toStdString());
}
