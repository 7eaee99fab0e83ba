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
    // A large file's room is given back beside the window.
    const auto removeBackup = [&] {
        RunDiskWork("backup.package.remove-backup", backupFile, [&] { QFile::remove(backupFile); });
    };
    if (RunGBak(TGBakThread::gmBackup, database, backupFile, db.UserName, db.Password) != 0) {
        ShowStepCaption();
        removeBackup();
        if (FAbort) return;
        throw std::runtime_error(WithCopyError(failure).toStdString());
    }
    // The container is written beside the window, to its end.
    try {
        RunWithSpinner("backup.package.container", container, [&](const TStopToken&) {
            WriteOb1Container(QFile::encodeName(backupFile).toStdString(), QFile::encodeName(container).toStdString(),
                              [] {});
        });
    } catch (const Ob1FileError& e) {
        ShowStepCaption();
        removeBackup();
        static const char* const kWhat[] = {"nem nyitható meg", "nem hozható létre", "nem olvasható", "nem írható"};
        throw std::runtime_error(QStringLiteral("%1\r\nA(z) %2 fájl %3: %4.")
                                     .arg(failure, ShownPath(QFile::decodeName(e.File().c_str())),
                                          QString::fromUtf8(kWhat[int(e.Action())]), SystemText(e.Error()))
                                     .toStdString());
    }
    ShowStepCaption();
    FinishStep();
    removeBackup();  // the disk space of the backup is given back before the documents

    FHashFiles = false;
    OpenArchive(name);

    // The container, moved from the top of the work folder.
    BeginStep(stDatabases);
    zaZip.SetBaseDir(WorkFolder().toStdString());
    zaZip.Options.Recurse = false;
    RunEngine("backup.zip.add", containerName,
              [&] { zaZip.MoveMatchingFiles(containerName.toStdString(), kSearchAttr); });
    FinishStep();
    if (Stopped()) return;

    // The documents, under CEG_STRID\DB_DATAYEAR\.
    BeginStep(stDocuments);
    CheckNamedFolderLinks(Data->ServerSettings.DocPath, FCompanyId + QLatin1Char('/') + FDataYear);
    // Read through the folder the rule held, until the commit.
    THeldFolderSearch held(zaZip, WalkBesideTheWindow(), CommitBesideTheWindow());
    held.Add(Data->ServerSettings.DocPath, FCompanyId + QLatin1Char('/') + FDataYear, QString(), "*.*", kSearchAttr);
    if (Stopped()) return;
    FinishStep();
    CloseArchive();
}
