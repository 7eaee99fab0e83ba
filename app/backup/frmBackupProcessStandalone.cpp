// The stand-alone archive: a runnable copy of Orbisca holding one company-year, with its generated
// orbisca.ini and the sealed manifest of the digests of every file it stores.
#include "frmBackupProcess.h"
#include "common/ZelFunctions.h"
#include "common/FolderTree.h"
#include "HeldFolderSearch.h"

#include "common/ComputerId.h"
#include "manifest/ManifestCodec.h"
#include "MemTable.h"
#include "common/MessageBox.h"
#include "data/dmData.h"

#include <QDate>
#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace {

const QString kRegistryName = QStringLiteral("RIVEDEVA.GDB");

// The files of `folder` named `name` without regard to letter case (a copy of a Windows
// installation may spell them either way), in sorted order; never links.
QStringList FilesNoCase(const QString& folder, const QString& name) {
    QStringList out;
    const QDir::Filters filter = QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& entry : QDir(folder).entryList(filter, QDir::Name)) {
        if (entry.compare(name, Qt::CaseInsensitive) != 0) continue;
        struct stat st {};
        if (::lstat(QFile::encodeName(folder + entry).constData(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) out << entry;
    }
    return out;
}


}  // namespace

void TFormBackupProcess::BuildStandaloneArchive(const QString& dbFileName, const QString& name) {
    const TMemTable* table = Data->kmCegEv;
    // The registry copy is always RIVEDEVA.GDB: a company-year database of that name would take
    // its place in the archive.
    if (dbFileName.compare(kRegistryName, Qt::CaseInsensitive) == 0)
        throw std::runtime_error(QStringLiteral("A cég év adatbázisának neve (%1) azonos a nyilvántartás "
                                                "adatbázisáéval, ezért nem menthető önállóan.")
                                     .arg(dbFileName)
                                     .toStdString());

    BeginStep(stRegistry, false);
    if (!CopyRegistryDatabase(table->FieldByName(QStringLiteral("DB_CEG_ID")).toInt(),
                              table->FieldByName(QStringLiteral("DB_ID")).toInt(), dbFileName)) {
        if (FAbort) return;
        // No archive for this company-year: the run must not end as a success.
        FError = true;
        ShowMessageBox(WithCopyError(QStringLiteral("Hiba történt a RIVEDEVA adatbázis másolása közben!")),
                       TMsgIcon::Error, mbOK, mbOK);
        return;
    }
    FinishStep();
    if (Stopped()) return;

    BeginStep(stCompanyDb, false);
    if (!CopyCompanyDatabase(table->FieldByName(QStringLiteral("DB_PATH")).toString())) {
        if (FAbort) return;
        FError = true;
        ShowMessageBox(WithCopyError(QStringLiteral("Hiba történt az adatbázis másolása közben!")), TMsgIcon::Error,
                       mbOK, mbOK);
        return;
    }
    FinishStep();
    if (Stopped()) return;

    FHashFiles = true;
    FHashes.clear();
    hashIndex_.clear();
    OpenArchive(name);
    zaZip.Options.Recurse = false;

    BeginStep(stDatabases, false);
    zaZip.SetBaseDir(WorkFolder().toStdString());
    // Every group of files is searched for and written beside the window.
    const auto moveIn = [this](const QString& mask) {
        RunEngine("backup.zip.add", mask, [&] { zaZip.MoveMatchingFiles(mask.toStdString(), kSearchAttr); });
    };
    const auto add = [this](const QString& mask, const char* exclusion = "") {
        RunEngine("backup.zip.add", mask, [&] { zaZip.AddMatchingFiles(mask.toStdString(), kSearchAttr, exclusion); });
    };
    moveIn(kRegistryName);
    if (Stopped()) return;
    moveIn(dbFileName);
    if (Stopped()) return;
    FinishStep();

    // The named folders are read through the descriptors the link rule held, until the commit.
    THeldFolderSearch held(zaZip, WalkBesideTheWindow(), CommitBesideTheWindow());
    if (FIncludeAlap == 1) {
        BeginStep(stAlap);
        const QString root = WithTrailingSlash(Data->ServerSettings.DocPath);
        // The folder is taken in every letter case, and through a link too.
        CheckNamedFolderLinks(root, QStringLiteral("#Alap"));
        held.Add(root, QString(), QStringLiteral("#Alap"), "*.*", kSearchAttr);
        if (Stopped()) return;
        FinishStep();
    }

    BeginStep(stDocuments);
    CheckNamedFolderLinks(Data->ServerSettings.DocPath, FCompanyId + QLatin1Char('/') + FDataYear);
    held.Add(Data->ServerSettings.DocPath, FCompanyId + QLatin1Char('/') + FDataYear, QString(), "*.*", kSearchAttr);
    if (Stopped()) return;
    FinishStep();

    BeginStep(stProgram);
    zaZip.SetBaseDir(AppFolder.toStdString());
    const auto addFile = [&](const QString& file) {
        for (const QString& found : FilesNoCase(AppFolder, file)) add(found);
    };
    CheckNamedFolderLinks(AppFolder, QStringLiteral("intl"));
    held.Add(AppFolder, QString(), QStringLiteral("intl"), "*.*", kSearchAttr);
    if (Stopped()) return;
    CheckNamedFolderLinks(AppFolder, QStringLiteral("udf"));
    held.Add(AppFolder, QString(), QStringLiteral("udf"), "*.*", kSearchAttr);
    zaZip.SetBaseDir(AppFolder.toStdString());
    if (Stopped()) return;
    add(QStringLiteral("*.conf"));
    if (Stopped()) return;
    add(QStringLiteral("*.dll"), "*eay*.dll");
    if (Stopped()) return;
    for (const char* mask : {"*.html", "*.manifest", "*.msg", "OB_*.ini"}) add(QString::fromLatin1(mask));
    if (Stopped()) return;
    addFile(QStringLiteral("orbisca.exe"));
    addFile(QStringLiteral("gbak.exe"));
    if (Stopped()) return;

    const std::string settings = BuildApplicationSettings();
    AddTextEntry(QStringLiteral("orbisca.ini"), QByteArray(settings.data(), qsizetype(settings.size())));
    const std::string manifest = BuildManifest();
    AddTextEntry(QStringLiteral("obtools.dat"), QByteArray(manifest.data(), qsizetype(manifest.size())));
    // An archive whose manifest a stop rolled back is not complete.
    if (Stopped()) return;
    FinishStep();
    CloseArchive();
}

void TFormBackupProcess::ExpectFileHash(const QString& storedName) {
    if (hashIndex_.contains(storedName)) return;  // replaced: one line, the digest of what is read
    hashIndex_.insert(storedName, FHashes.size());
    FHashes.push_back({storedName, QString()});
}

std::string TFormBackupProcess::BuildManifest() const {
    for (const THashRecord& record : FHashes)
        if (record.Hash.isEmpty())
            throw std::runtime_error(QStringLiteral("Az obtools.dat nem írható meg: a(z) „%1” fájlt az archiválás nem olvasta végig.")
                                         .arg(record.FileName)
                                         .toStdString());
    const TManifestHeader header{QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")), GetComputerIdText(),
                                 FCompanyId, FDataYear};
    return BuildSealedManifest(header, FHashes, ManifestPassPhrase());
}
