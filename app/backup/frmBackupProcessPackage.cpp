// The OB2 package: the company-year database's backup in a .ob1 container, and its documents.
#include "frmBackupProcess.h"

#include <stdexcept>

void TFormBackupProcess::BuildPackageArchive(const QString& /*name*/) {
    throw std::runtime_error(
        QStringLiteral("Ez az archívum típus még nem érhető el: OB2 (Orbiscaban tölthető vissza)").toStdString());
}
