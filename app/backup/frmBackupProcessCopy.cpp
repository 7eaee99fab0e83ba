// The progress form's database copies: it lends the gbak runner and the file copy its wait.
#include "frmBackupProcess.h"
#include "uGBak.h"

#include "Firebird.h"
#include "common/MessageBox.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"

#include <QFileInfo>

// Replaces every occurrence of FWorkFolder, and leaves the text unchanged when either name is
// empty. With FWorkFolder "W/", FTempFolder "/tmp/" and workFolderName_ "r1", the path "W/a.GBK"
// reads "/tmp/r1/a.GBK".
QString TFormBackupProcess::ShownPath(const QString& text) const {
    // A work file is named in its folder as the user finds it, not by the path through the
    // descriptor the run holds on the folder.
    QString shown = text;
    if (!FWorkFolder.isEmpty() && !workFolderName_.isEmpty()) shown.replace(FWorkFolder, FTempFolder + workFolderName_ + QLatin1Char('/'));
    return shown;
}

QString TFormBackupProcess::WithCopyError(const QString& text) const {
    // With no recorded reason the message stays as it is; otherwise the reason follows on its own
    // line, with work-folder paths shown as the user finds them.
    if (FCopyError.isEmpty()) return text;
    return text + QStringLiteral("\r\n") + ShownPath(FCopyError);
}

int TFormBackupProcess::RunGBak(quint8 mode, const QString& database, const QString& backupFile,
                                const QString& userName, const QString& password) {
    // Returns RunGBakAndWait's result: -1 when gbak did not start or its old target could not be
    // removed, -2 when stopped, otherwise gbak's exit code. The reason lands in FCopyError for
    // WithCopyError.
    return RunGBakAndWait(mode, database, backupFile, userName, password, StepWait("backup.copy.gbak", database),
                          FCopyError);
}

bool TFormBackupProcess::CopyRegistryDatabase(int companyId, int databaseId, const QString& dbFileName) {
    const TDBInfo& db = Data->ServerSettings;
    // Cleared first, so a failure here never shows the reason an earlier copy left behind.
    FCopyError.clear();
    const TLongWork how = StepWait("backup.copy.registry", db.DBPath);
    // Always RIVEDEVA.GDB, whatever the registry's own file is called: the stand-alone archive
    // stores it as adatok\RIVEDEVA.GDB, the name its generated orbisca.ini gives.
    const QString target = WorkFolder() + QStringLiteral("RIVEDEVA.GDB");
    bool copied;
    // An empty IP means a local database file, copied directly. A server database goes through a
    // gbak backup into the .GBK beside the target, then a restore into the target.
    if (db.IP.isEmpty()) {
        copied = CopyLocalDatabase(TData::LocalDatabaseFile(db.DBPath), target, HeldTempFolder(), how, FCopyError);
    } else {
        const bool debug = Data->ReadSettingInt(QStringLiteral("Debug"), 0) == 1;
        copied = CopyServerDatabase(db.DBPath, target, ChangeFileExt(target, QStringLiteral(".GBK")), HeldTempFolder(), debug,
                                    how, FCopyError);
    }
    // Restores the step's caption after the wait, whether or not the copy worked.
    ShowStepCaption();
    // A copy reported as done but absent from disk also counts as a failure, before the trim tries
    // to open it.
    if (!copied || !QFileInfo(target).isFile()) return false;

    // The copy keeps user 1, this company and this company-year only; the database client works
    // beside the window.
    try {
        RunLongWork(StepWait("backup.copy.registry-trim", target), [&](const TStopToken&) {
        Fb::Attachment copy;
        copy.Open(Fb::ConnectParams{target, db.UserName, db.Password});
        {
            Fb::Transaction tr(copy);
            auto run = [&](const QString& sql, const QVariantList& values = {}) {
                Fb::Statement st(tr, sql);
                for (int i = 0; i < values.size(); ++i) st.Bind(i, values[i]);
                st.Execute();
            };
            run(QStringLiteral("DELETE FROM userreg WHERE usr_id <> 1"));
            run(QStringLiteral("DELETE FROM settings WHERE set_sectionid = 'DBSEL'"));
            run(QStringLiteral("DELETE FROM settings WHERE set_sectionid = 'GLOBALSET' AND set_entryid like 'CLOUD%'"));
            run(QStringLiteral("UPDATE SETTINGS SET set_value = ? WHERE set_sectionid = 'GLOBALSET' AND set_entryid = "
                               "'DEFDBPATH'"),
                {QStringLiteral("adatok\\")});
            run(QStringLiteral("DELETE FROM dbreg WHERE db_id <> ?"), {qlonglong(databaseId)});
            run(QStringLiteral("UPDATE dbreg SET db_path = ?"), {QStringLiteral("adatok\\") + dbFileName});
            run(QStringLiteral("DELETE FROM cegreg WHERE ceg_id <> ?"), {qlonglong(companyId)});
            tr.Commit();
        }
        copy.Close();
        });
        ShowStepCaption();
    } catch (const std::exception& e) {
        ShowStepCaption();
        // A trim failure is reported in its own box; the copy itself succeeded, so FCopyError
        // stays empty.
        ShowMessageBox(MessageOfException(e), TMsgIcon::Error, mbOK, mbOK);
        return false;
    }
    return true;
}

// Makes the same copy as the registry's, but without trimming, names it after the database's own
// file, and always keeps the gbak debug boxes off.
bool TFormBackupProcess::CopyCompanyDatabase(const QString& dbPath) {
    const TDBInfo& db = Data->ServerSettings;
    FCopyError.clear();
    const TLongWork how = StepWait("backup.copy.company", dbPath);
    const QString target = WorkFolder() + DatabaseFileName(dbPath);
    bool copied;
    if (db.IP.isEmpty()) {
        copied = CopyLocalDatabase(TData::LocalDatabaseFile(dbPath), target, HeldTempFolder(), how, FCopyError);
    } else {
        copied = CopyServerDatabase(dbPath, target, ChangeFileExt(target, QStringLiteral(".GBK")), HeldTempFolder(), false,
                                    how, FCopyError);
    }
    ShowStepCaption();
    return copied && QFileInfo(target).isFile();
}
