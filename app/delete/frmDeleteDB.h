// Company-year deletion: for each ticked row of the catalogue, drops the company-year's database,
// deletes its registry row and deletes its document folder with everything in it.
#pragma once

#include "catalogue/tmpDBFilter.h"
#include "common/LongWork.h"

#include <functional>
#include <memory>
#include <vector>

namespace Ui {
class TFormDeleteDB;
}

class TFormDeleteDB : public TTemplateDBFilter {
    Q_OBJECT
public:
    explicit TFormDeleteDB(QWidget* parent = nullptr);
    ~TFormDeleteDB() override;

    // Creates the form with its catalogue; null after a creation error (shown, program ended).
    static TFormDeleteDB* Create(QWidget* parent) { return CreateForm<TFormDeleteDB>(parent); }

    // "Kijelölt cég évek törlése": the administrator check, the confirmation, then the run.
    void btnDeleteClick();
    // "Megszakítás": asks the run to stop before the next row.
    void btnAbortClick();
    // The deletion run over the ticked rows (also those the combos hide). A termination request
    // (SIGTERM, SIGINT) during the run acts as Abort: the company-year in work is deleted to its
    // end (database, registry row, whole document folder), no later one is begun, and the program
    // ends when the run has stopped.
    void DeleteSelected();
    bool Running() const { return running_; }

    // Deletes the folder `path` with all its files and subfolders. A link in its place is removed,
    // links inside are removed, none is followed; trees of any depth are handled. A folder that
    // does not exist counts as deleted; any other failure raises ETreeRemoval (a system error).
    // `betweenEntries` runs after every file or folder removed.
    static void DeleteFolderTree(const QString& path, const std::function<void()>& betweenEntries = {});

    // A company-year of the catalogue: what its document folder is compared with.
    struct TCompanyYearRow {
        int DbId = 0;
        QString StrId, Year;
    };
    // The document folder of the current row, found and checked before anything is dropped, and
    // held open until it is removed.
    struct TDocumentFolder;

    // What the run does once per row to keep the window alive (by default: process pending
    // events). Tests replace it; an empty function restores the default. Returns the previous one.
    static std::function<void()> SetProcessMessagesHook(std::function<void()> hook);

protected:
    bool InputLocked() const override { return running_; }

private:
    // Raises, with a box text naming what is wrong, when the current row must not be deleted;
    // else returns its document folder, opened. `rows` is the whole catalogue.
    std::unique_ptr<TDocumentFolder> CheckedDocumentFolder(const std::vector<TCompanyYearRow>& rows) const;
    void DropCurrentDatabase();
    // How a row's long work (the drop, the registry's update, the folder's walk) waits: beside
    // the window, which answers Megszakítás meanwhile (common/LongWork.h).
    TLongWork RowWait(const char* where, const QString& what);
    // The run's removal of a company-year's document folder, after its database and registry row:
    // pending events are processed every few milliseconds so that the window repaints;
    // Megszakítás and a termination request are taken but do not cut the removal short. A
    // failure raises with a box text that says which folder is left, that the database and the
    // registry row are already gone, and why.
    void RemoveDocumentFolder(TDocumentFolder& folder);

    std::unique_ptr<Ui::TFormDeleteDB> dui;
    bool abort_ = false;
    bool running_ = false;
};
