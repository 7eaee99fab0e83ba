// The audit-dossier archive and its PDF archiving record.
#include "frmBackupProcess.h"

#include <stdexcept>

void TFormBackupProcess::BuildDossierArchive(const QString& /*name*/) {
    throw std::runtime_error(
        QStringLiteral("Ez az archívum típus még nem érhető el: ZIP (Könyvizsgálati dosszié)").toStdString());
}
