// The OB2 package: the company-year database's backup in a .ob1 container, and its documents.
#include "frmBackupProcess.h"

#include "MemTable.h"
#include "Ob1Container.h"
#include "common/FolderTree.h"
#include "HeldFolderSearch.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"
#include "uGBak.h"

#include <QFile>

#include <stdexcept>

void TFormBackupProcess::BuildPackageArchive(const QString& name) {
    const TDBInfo& db = Data->ServerSettings;
    const QString failure = QStringLiteral("Hiba történt az adatbázis mentése közben!");
    const QString backupFile = WorkFolder() + ChangeFileExt(name, QStringLiteral(".GBK"));
    const QString containerName = name + QStringLiteral(".ob1");
    const QString container = WorkFolder() + containerName;

    // The database's backup, compressed into the container.
    BeginStep(stCompanyDb);
    const QString dbPath = Data->kmCegEv->FieldByName(QStringLiteral("DB_PATH")).toString();
    const QString database = Data->DatabaseConnection(dbPath);
    FCopyError.clear();
    if (RunGBak(TGBakThread::gmBackup, database, backupFile, db.UserName, db.Password) != 0) {
        ShowStepCaption();
        QFile::remove(backupFile);
        if (FAbort) return;
        throw std::runtime_error(WithCopyError(failure).toStdString());
    }
    try {
        WriteOb1Container(QFile::encodeName(backupFile).toStdString(), QFile::encodeName(container).toStdString(),
                          [this] { SpinStep(); });
    } catch (const Ob1FileError& e) {
        ShowStepCaption();
        QFile::remove(backupFile);
        static const char* const kWhat[] = {"nem nyitható meg", "nem hozható létre", "nem olvasható", "nem írható"};
        throw std::runtime_error(QStringLiteral("%1\r\nA(z) %2 fájl %3: %4.")
                                     .arg(failure, ShownPath(QFile::decodeName(e.File().c_str())),
                                          QString::fromUtf8(kWhat[int(e.Action())]), SystemText(e.Error()))
                                     .toStdString());
    }
    ShowStepCaption();
    FinishStep();
    QFile::remove(backupFile);  // the disk space of the backup is given back before the documents

    FHashFiles = false;
    OpenArchive(name);

    // The container, moved from the top of the work folder.
    BeginStep(stDatabases);
    zaZip.SetBaseDir(WorkFolder().toStdString());
    zaZip.Options.Recurse = false;
    zaZip.MoveMatchingFiles(containerName.toStdString(), kSearchAttr);
    FinishStep();
    if (Stopped()) return;

    // The documents, under CEG_STRID\DB_DATAYEAR\.
    BeginStep(stDocuments);
    CheckNamedFolderLinks(Data->ServerSettings.DocPath, FCompanyId + QLatin1Char('/') + FDataYear);
    THeldFolderSearch held(zaZip, WalkBesideTheWindow());  // read through the folder the rule held, until the commit
    held.Add(Data->ServerSettings.DocPath, FCompanyId + QLatin1Char('/') + FDataYear, QString(), "*.*", kSearchAttr);
    if (Stopped()) return;
    FinishStep();
    CloseArchive();
}
