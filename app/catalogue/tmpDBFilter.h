// The catalogue view: loads the company-year catalogue of the registry database, shows it in a
// grid with a check column, offers six filter combo boxes and a box of program information.
// The deletion form derives from it; the form's own controls come from forms/tmpDBFilter.ui and
// a derived form puts its controls into the bottom panel (pnlBottom).
#pragma once

#include "common/MessageBox.h"

#include <QDialog>

#include <exception>
#include <functional>
#include <memory>

class QAction;
class QComboBox;
class QMenu;
class TMemTable;
class TZelDBGridV2;
namespace Ui {
class TTemplateDBFilter;
}

// Ends the program after a catalogue form could not be created (its error box has been shown).
// Tests replace the handler; an empty handler restores the default, which quits the event loop.
using TEndProgramHandler = std::function<void()>;
TEndProgramHandler SetEndProgramHandler(TEndProgramHandler handler);
void EndProgram();

class TTemplateDBFilter : public QDialog {
    Q_OBJECT
public:
    explicit TTemplateDBFilter(QWidget* parent = nullptr);
    ~TTemplateDBFilter() override;

    // Creates a catalogue form and runs its creation (FormCreate). Any error is shown in an error
    // box, the program is ended (EndProgram) and the result is null.
    template <class TForm>
    static TForm* CreateForm(QWidget* parent) {
        std::unique_ptr<TForm> form;
        QString message;
        try {
            form = std::make_unique<TForm>(parent);
            form->FormCreate();
            return form.release();
        } catch (const std::exception& e) {
            message = MessageOfException(e);
        } catch (...) {
            message = QStringLiteral("Ismeretlen hiba");
        }
        form.reset();
        ShowMessageBox(message, TMsgIcon::Error, mbOK, mbOK);
        EndProgram();
        return nullptr;
    }

    // Creation: caption, host settings, catalogue, combos, default order, program information.
    // Raises on failure (CreateForm reports it).
    virtual void FormCreate();
    void FillFilterCombos();
    // Rebuilds the catalogue's filter from the combos.
    void FilterChange();
    void btnClearFilterClick();
    void btnFilterCheckClick();
    // The grid's sort handler.
    void dbgGridPopulate(TZelDBGridV2* sender, const QString& sortFieldName, const QString& sortDirection);
    // A click in a data cell of the grid.
    void dbgGridCellClick(int column);
    // Sets the mark of every row that passes the current filter.
    void CheckAllRows(bool value);
    // The filter text the combos give (empty when every combo shows "-").
    QString FilterFromCombos() const;

    TMemTable* Table() const;
    TZelDBGridV2* Grid() const;
    QMenu* GridMenu() const { return pmGrid_; }

protected:
    // Every key of the form passes here before its control sees it; true consumes it.
    virtual bool FormKeyDown(QObject* target, QKeyEvent* event);
    // While true (a deletion run), the catalogue takes no input and the form cannot be closed.
    virtual bool InputLocked() const { return false; }
    // Locks or unlocks the catalogue's controls (grid, filters, pop-up menu).
    void LockCatalogue(bool locked);

    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;
    // Installs the key preview on every child widget (also those a derived form adds).
    void InstallKeyPreview();

    std::unique_ptr<Ui::TTemplateDBFilter> ui;

private:
    void ToggleCurrent();
    void SetCurrentMark(int value);
    QList<QComboBox*> FilterCombos() const;

    QMenu* pmGrid_ = nullptr;
};
