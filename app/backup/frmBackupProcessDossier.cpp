// The audit-dossier archive and its PDF archiving record.
//
// The archive holds three folders of the company-year's document folder. Once it is complete,
// the record is written beside it, both under temporary names until the run puts the pair in
// place together: the archive's name, the SHA3-512 digest of exactly
// the bytes written (read through the descriptor held since the archive was made, never through
// its name, which someone who may write in the folder could have pointed elsewhere by then), the
// company's data and every stored name. A record that cannot be made fails the
// row (error box, FError), so the archive is not uploaded and the run does not end as a success.
// A company database that cannot be read (locked, missing, damaged) leaves the record's name, tax
// number and auditor empty, so that the documents are archived all the same; the run's last box
// names each such company-year and says which fields of its record are empty.
#include "frmBackupProcess.h"

#include "ArchivalRecord.h"
#include "common/FolderTree.h"
#include "HeldFolderSearch.h"
#include "common/MessageBox.h"
#include "data/dmData.h"
#include "MemTable.h"

#include <QDateTime>
#include <QFileInfo>

#include <stdexcept>

namespace {

// The folders of the dossier, relative to the document folder, in the order they are added.
const char* const kDossierMasks[] = {"AuditDok\\*.*", "Iktato\\bejovo\\masolat\\*.*", "Munkalap\\*.*"};

const QString kRecordFailed = QStringLiteral("Hiba történt a jegyzőkönyv készítése közben!");

}  // namespace

void TFormBackupProcess::BuildDossierArchive(const QString& name) {
    FHashFiles = false;
    TCegInfo company;
    ReadDossierCompany(company);
    if (Stopped()) return;
    OpenArchive(name);
    kmFiles.clear();

    BeginStep(stDocuments);
    // A document folder that is not there has nothing to archive; one that cannot be reached is a
    // failure of the search, which names it. The run stops at the first failure, so that the next
    // mask does not report the same folder again.
    zaZip.Options.Recurse = true;
    THeldFolderSearch held(zaZip, WalkBesideTheWindow(), CommitBesideTheWindow());
    for (const char* mask : kDossierMasks) {
        // A folder link the rule refuses stops the run before anything is read through it; what
        // is read, is read through the folders the rule held.
        const QString folder = QString::fromLatin1(mask).section(QLatin1Char('\\'), 0, -2);
        const QString companyYear = FCompanyId + QLatin1Char('/') + FDataYear;
        CheckNamedFolderLinks(Data->ServerSettings.DocPath, companyYear + QLatin1Char('/') + folder);
        held.Add(Data->ServerSettings.DocPath, companyYear, folder, "*.*", kSearchAttr);
        if (Stopped()) return;
    }
    FinishStep();
    CloseArchive();

    try {
        const QString archive = ArchivePath(name);
        TArchivalRecordData record;
        record.Files = QStringList(kmFiles.begin(), kmFiles.end());
        SortArchivalRecordFiles(record.Files);
        const bool digested = RunWithSpinner("backup.dossier.digest", archive, [&](const TStopToken& stop) {
            record.ArchivFajlHash = WrittenArchive().Sha3_512(&stop);
        });
        ShowStepCaption();
        // Stopped: the company-year is not finished, and no record is written.
        if (!digested) return;
        record.Datum = QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd hh:mm:ss"));
        record.ArchivFajl = name;
        record.CegNev = company.Cegnev;
        record.Adoszam = company.Adoszam;
        record.Konyvvizsgalo = company.Konyvvizsgalo;
        const QString recordFile = ChangeFileExt(archive, QStringLiteral(".pdf"));
        // The record's page is laid out beside the window.
        QByteArray pdf;
        const bool made = RunWithSpinner("backup.dossier.record", recordFile,
                                         [&](const TStopToken&) { pdf = ArchivalRecordPdf(record); });
        ShowStepCaption();
        if (!made) return;
        WriteRecord(pdf);
        // With the archive it waits in the work folder of a cloud run for the upload.
        if (!FCloudUrl.isEmpty()) rowWorkFiles_ << recordFile;
    } catch (const std::exception& e) {
        ShowStepCaption();
        FError = true;
        // Nothing of the set has been put in place yet: what the folder held stays as it was.
        ShowMessageBox(kRecordFailed + QStringLiteral("\r\n") + MessageOfException(e) +
                           QStringLiteral("\r\nA program semmit sem tett a helyére; ami a(z) %1 mappában volt, "
                                          "változatlanul megmaradt.")
                               .arg(QFileInfo(ArchivePath(name)).absolutePath()),
                       TMsgIcon::Error, mbOK, mbOK);
    }
}

void TFormBackupProcess::ReadDossierCompany(TCegInfo& company) {
    QString reason;
    // The database client attaches beside the window; no step has begun yet, so nothing turns.
    const QString databasePath = Data->GetCurrentDatabasePath();
    bool read = false;
    TLongWork how = StepWait("backup.dossier.company", databasePath);
    how.Poll = [this] { ProcessMessages(); };
    // Stopped meanwhile: the run ends before anything is written, and there is nothing to note.
    if (!RunLongWork(how, [&](const TStopToken&) { read = Data->ReadCompanyData(databasePath, company, &reason); }) ||
        read)
        return;
    company = TCegInfo();
    const QString database = Data->DatabaseConnection(Data->kmCegEv->FieldByName(QStringLiteral("DB_PATH")).toString());
    unreadCompanyData_ << QStringLiteral("%1 %2 (%3): %4")
                              .arg(FCompanyId, FDataYear, database, reason.replace(QLatin1Char('\n'), QLatin1Char(' ')));
}
