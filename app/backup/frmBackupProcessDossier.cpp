// The audit-dossier archive and its PDF archiving record.
//
// The archive holds three folders of the company-year's document folder. Once it carries its
// final name, the record is written beside it: the archive's name, the SHA3-512 digest of exactly
// those bytes, the company's data and every stored name. A record that cannot be made fails the
// row (error box, FError), so the archive is not uploaded and the run does not end as a success.
#include "frmBackupProcess.h"

#include "ArchivalRecord.h"
#include "common/MessageBox.h"
#include "data/dmData.h"

#include <QDateTime>
#include <QFileInfo>

#include <stdexcept>

namespace {

// The folders of the dossier, relative to the document folder, in the order they are added.
const char* const kDossierMasks[] = {"AuditDok\\*.*", "Iktato\\bejovo\\masolat\\*.*", "Munkalap\\*.*"};

}  // namespace

void TFormBackupProcess::BuildDossierArchive(const QString& name) {
    FHashFiles = false;
    OpenArchive(name);
    kmFiles.clear();

    BeginStep(stDocuments);
    // A document folder that is not there has nothing to archive; one that cannot be reached is a
    // failure of the search, which names it. The run stops at the first failure, so that the next
    // mask does not report the same folder again.
    zaZip.SetBaseDir(DocumentFolder().toStdString());
    zaZip.Options.Recurse = true;
    for (const char* mask : kDossierMasks) {
        zaZip.AddMatchingFiles(mask, kSearchAttr);
        if (Stopped()) return;
    }
    FinishStep();
    CommitArchive();

    try {
        const QString archive = ArchivePath(name);
        TArchivalRecordData record;
        TCegInfo company;
        Data->ReadCompanyData(Data->GetCurrentDatabasePath(), company);
        record.Files = QStringList(kmFiles.begin(), kmFiles.end());
        SortArchivalRecordFiles(record.Files);
        RunWithSpinner([&] { record.ArchivFajlHash = Data->GetFileHash(archive); });
        ShowStepCaption();
        record.Datum = QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
        record.ArchivFajl = name;
        record.CegNev = company.Cegnev;
        record.Adoszam = company.Adoszam;
        record.Konyvvizsgalo = company.Konyvvizsgalo;
        WriteArchivalRecord(ChangeFileExt(archive, QStringLiteral(".pdf")), record);
    } catch (const std::exception& e) {
        ShowStepCaption();
        FError = true;
        ShowMessageBox(QStringLiteral("Hiba történt a jegyzőkönyv készítése közben!\r\n") + MessageOfException(e),
                       TMsgIcon::Error, mbOK, mbOK);
    }
}
