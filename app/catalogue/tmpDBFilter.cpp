/*
 * A dialog that lists the kmCegEv table of the data module in a grid whose check column the user
 * ticks, narrowed by filter combos; the file also holds the program's end hook. The constructor
 * only wires widgets; FormCreate, which needs Data, reads the settings, binds the grid, loads the
 * rows, fills the combos and applies the default order. A user choice in a combo rebuilds the
 * table's filter from all combos, and title clicks sort through dbgGridPopulate. Keys reach
 * FormKeyDown through an event filter on the dialog and its children, and while InputLocked is
 * true most user actions do nothing.
 */
#include "tmpDBFilter.h"

#include "common/AppTermination.h"
#include "common/ComputerId.h"
#include "MemTable.h"
#include "ZelDBGridV2.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"
#include "common/welWindows.h"

#include "ui_tmpDBFilter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCollator>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QStyledItemDelegate>

#include <stdexcept>

namespace {

const QString kSelected = QStringLiteral("DB_SELECTED");

TEndProgramHandler& EndHandler() {
    // A function-local static, created on first use and empty until a handler is set.
    static TEndProgramHandler handler;
    return handler;
}

// Draws the check column as check boxes: empty for 0, ticked for 1.
class TCheckColumnDelegate : public QStyledItemDelegate {
public:
    explicit TCheckColumnDelegate(TZelDBGridV2* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const TMemTable* table = grid_->DataSet();
        // Only a cell of the DB_SELECTED column (name compared ignoring case) in an active table
        // with rows is drawn as a box; every other cell gets the default painting.
        if (grid_->ColumnFieldName(index.column()).compare(kSelected, Qt::CaseInsensitive) != 0 || !table ||
            !table->Active() || table->RecordCount() == 0) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // The cell's background hides the digit; the box goes into the cell shrunk by 2 pixels.
        QStyleOptionViewItem cell(option);
        initStyleOption(&cell, index);
        cell.text.clear();
        QStyle* style = grid_->style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, grid_);
        QStyleOptionButton box;
        const QRect area = option.rect.adjusted(2, 2, -2, -2);
        // The box is square: a 32 by 24 cell shrinks to 28 by 20, and with an indicator width of
        // 16 the side is the least of 28, 20 and 18, so 18.
        const int side = std::min({area.width(), area.height(),
                                   style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, grid_) + 2});
        box.rect = QRect(0, 0, side, side);
        box.rect.moveCenter(area.center());
        box.state = QStyle::State_Enabled;
        // Exactly 1 ticks the box; 0, null or any other value leaves it empty.
        box.state |= index.data(Qt::EditRole).toInt() == 1 ? QStyle::State_On : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, grid_);
    }

private:
    TZelDBGridV2* grid_;
};

bool Listed(const QComboBox* combo, const QString& value) {
    // Index 0 ("-") is searched too, so a value "-" counts as listed and is never added.
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemText(i).compare(value, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Adds to a combo that keeps its entries in alphabetical order (letter case ignored); "-" stays first.
void AddSorted(QComboBox* combo, const QString& value, const QCollator& collator) {
    int at = 1;
    while (at < combo->count() && collator.compare(combo->itemText(at), value) <= 0) ++at;
    combo->insertItem(at, value);
}

QString Quoted(const QString& value) {
    QString text = value;
    // Single quotes are doubled for the filter text: O'Neil becomes 'O''Neil'.
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

}  // namespace

TEndProgramHandler SetEndProgramHandler(TEndProgramHandler handler) {
    // The previous handler is returned so a caller can put it back.
    return std::exchange(EndHandler(), std::move(handler));
}

void EndProgram() {
    // With a handler installed only the handler runs; the program's own way out is skipped.
    if (EndHandler()) {
        EndHandler()();
        return;
    }
    // In the program's main loop through its one way out, so that no form shows itself again;
    // a form used on its own ends the loop it runs in.
    QuitProgram(1);
    if (!ProgramEnding()) QCoreApplication::exit(1);
}

TTemplateDBFilter::TTemplateDBFilter(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TTemplateDBFilter>()) {
    ui->setupUi(this);
    auto* grid = ui->dbgGrid;
    grid->setItemDelegate(new TCheckColumnDelegate(grid));
    // These widths are set before FitColumnsToTitles, which only widens, so a title wider than a
    // set width still fits.
    grid->setColumnWidth(0, 32);  // the check column holds only the box
    grid->setColumnWidth(2, 240);
    grid->FitColumnsToTitles();
    grid->SetPopulateHandler([this](TZelDBGridV2* sender, const QString& field, const QString& direction) {
        dbgGridPopulate(sender, field, direction);
    });
    connect(grid, &TZelDBGridV2::CellClick, this, [this](int column) { Guarded([&] { dbgGridCellClick(column); }); });

    pmGrid_ = new QMenu(this);
    pmGrid_->addAction(ui->mnuCheckAll);
    pmGrid_->addAction(ui->mnuUncheckAll);
    // The actions are added to the grid as well, so their shortcuts work without the menu being
    // open.
    grid->addAction(ui->mnuCheckAll);
    grid->addAction(ui->mnuUncheckAll);
    connect(ui->mnuCheckAll, &QAction::triggered, this, [this] { Guarded([&] { CheckAllRows(true); }); });
    connect(ui->mnuUncheckAll, &QAction::triggered, this, [this] { Guarded([&] { CheckAllRows(false); }); });
    connect(grid, &QWidget::customContextMenuRequested, this, [this, grid](const QPoint& pos) {
        // While input is locked the menu does not open.
        if (!InputLocked()) pmGrid_->popup(grid->viewport()->mapToGlobal(pos));
    });

    // The user's choices only: a change made by code does not rebuild the filter by itself.
    for (QComboBox* combo : FilterCombos())
        connect(combo, &QComboBox::activated, this, [this] { Guarded([&] { FilterChange(); }); });
    connect(ui->btnClearFilter, &QPushButton::clicked, this, [this] { Guarded([&] { btnClearFilterClick(); }); });
    connect(ui->btnFilterCheck, &QPushButton::clicked, this, [this] { Guarded([&] { btnFilterCheckClick(); }); });
    // Runs last, after setupUi, because only the widgets existing now get the filter; a widget
    // created later is not watched.
    InstallKeyPreview();
}

TTemplateDBFilter::~TTemplateDBFilter() = default;

void TTemplateDBFilter::InstallKeyPreview() {
    installEventFilter(this);
    for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

// Null while the data module does not exist; the methods below check for that before use.
TMemTable* TTemplateDBFilter::Table() const { return Data ? Data->kmCegEv : nullptr; }

TZelDBGridV2* TTemplateDBFilter::Grid() const { return ui->dbgGrid; }

QList<QComboBox*> TTemplateDBFilter::FilterCombos() const {
    return {ui->cmbYearFrom, ui->cmbYearTo, ui->cmbName, ui->cmbType, ui->cmbRegistrationCode, ui->cmbGroup};
}

void TTemplateDBFilter::FormCreate() {
    setWindowTitle(AppTitle());
    if (!Data) throw std::runtime_error("Az adatmodul nem jött létre.");
    Data->ReadServerSettings();
    // The grid is bound before the rows are loaded, and the filter is dropped so no earlier filter
    // stays on. Populate sends the last title click's field, empty before any, which gives the
    // default order by year and name.
    ui->dbgGrid->SetDataSet(Data->kmCegEv);
    Data->LoadCompanyYears();
    TMemTable* table = Table();
    table->SetFilter(QString());
    table->SetFiltered(false);
    FillFilterCombos();
    ui->dbgGrid->Populate();

    const TDBInfo& db = Data->ServerSettings;
    ui->dfDBUri->setText(db.ConnectionString);
    // An empty server IP means a local database.
    ui->dfDBType->setText(db.IP.isEmpty() ? QStringLiteral("Helyi") : QStringLiteral("FB Szerver"));
    ui->dfOBFolder->setText(AppFolder);
    ui->dfComputerID->setText(GetComputerIdText());
    ui->dfOBUsername->setText(Data->CurrentUser.UserName);
    const QString windowsUser = GetWindowsUserName();
    ui->dfOperationMode->setText(IsTerminalServer() ? QStringLiteral("Távoli asztal (%1)").arg(windowsUser)
                                                    : QStringLiteral("Helyi"));
}

void TTemplateDBFilter::FillFilterCombos() {
    // Every combo in the filter group is reset to just "-" first, even when the table is inactive
    // and nothing more is added.
    for (QComboBox* combo : ui->grpFilters->findChildren<QComboBox*>()) {
        combo->clear();
        combo->addItem(QStringLiteral("-"));
        combo->setCurrentIndex(0);
    }
    TMemTable* table = Table();
    if (!table || !table->Active()) return;
    QCollator collator{QLocale(QLocale::Hungarian, QLocale::Hungary)};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    auto text = [table](int row, const char* field) {
        const QVariant v = table->Value(row, QLatin1String(field));
        return v.isNull() ? QString() : v.toString();
    };
    for (int row = 0; row < table->RecordCount(); ++row) {
        // Null values become empty strings; an empty year, name or type is still added, while
        // blank codes and groups are skipped.
        const QString year = text(row, "DB_DATAYEAR");
        if (!Listed(ui->cmbYearFrom, year)) {
            // A year goes into both year combos at once, checked against the From list only; names
            // are kept sorted, while types, codes and groups keep the order in which they first
            // appear.
            AddSorted(ui->cmbYearFrom, year, collator);
            AddSorted(ui->cmbYearTo, year, collator);
        }
        const QString name = text(row, "CEG_NAME");
        if (!Listed(ui->cmbName, name)) AddSorted(ui->cmbName, name, collator);
        const QString type = text(row, "CEG_TYPE");
        if (!Listed(ui->cmbType, type)) ui->cmbType->addItem(type);
        const QString code = text(row, "DB_SORREND");
        if (!code.trimmed().isEmpty() && !Listed(ui->cmbRegistrationCode, code)) ui->cmbRegistrationCode->addItem(code);
        const QString group = text(row, "DB_CSOPORT");
        if (!group.trimmed().isEmpty() && !Listed(ui->cmbGroup, group)) ui->cmbGroup->addItem(group);
    }
    table->First();
}

QString TTemplateDBFilter::FilterFromCombos() const {
    QString expression;
    auto add = [&](QComboBox* combo, const QString& clause) {
        // Index 0 ("-") adds no clause. Years go in unquoted, as DB_DATAYEAR >= 2019, the text
        // fields quoted, as CEG_NAME = 'O''Neil', and the clauses are joined with " AND ".
        if (combo->currentIndex() > 0) AddWithSeparator(expression, clause.arg(combo->currentText()), QStringLiteral(" AND "));
    };
    auto addText = [&](QComboBox* combo, const QString& field) {
        if (combo->currentIndex() > 0)
            AddWithSeparator(expression, field + QLatin1String(" = ") + Quoted(combo->currentText()), QStringLiteral(" AND "));
    };
    add(ui->cmbYearFrom, QStringLiteral("DB_DATAYEAR >= %1"));
    add(ui->cmbYearTo, QStringLiteral("DB_DATAYEAR <= %1"));
    addText(ui->cmbName, QStringLiteral("CEG_NAME"));
    addText(ui->cmbType, QStringLiteral("CEG_TYPE"));
    addText(ui->cmbRegistrationCode, QStringLiteral("DB_SORREND"));
    addText(ui->cmbGroup, QStringLiteral("DB_CSOPORT"));
    return expression;
}

void TTemplateDBFilter::FilterChange() {
    TMemTable* table = Table();
    if (!table) return;
    bool any = false;
    // The combos are read from the filter group, not from FilterCombos; when every one is at "-"
    // the filter is switched off rather than set empty.
    for (QComboBox* combo : ui->grpFilters->findChildren<QComboBox*>()) any = any || combo->currentIndex() > 0;
    if (!any) {
        table->SetFilter(QString());
        table->SetFiltered(false);
        return;
    }
    table->SetFilter(FilterFromCombos());
    table->SetFiltered(true);
}

void TTemplateDBFilter::btnClearFilterClick() {
    // setCurrentIndex does not emit activated, so the filter is rebuilt explicitly.
    for (QComboBox* combo : ui->grpFilters->findChildren<QComboBox*>()) combo->setCurrentIndex(0);
    FilterChange();
}

void TTemplateDBFilter::btnFilterCheckClick() { CheckAllRows(true); }

void TTemplateDBFilter::dbgGridPopulate(TZelDBGridV2*, const QString& sortFieldName, const QString& sortDirection) {
    TMemTable* table = Table();
    if (!table) return;
    // An empty field gives the default order of year then name. The direction is compared in upper
    // case, so "desc" also sorts descending and anything else ascending; letter case in the data
    // is always ignored.
    if (sortFieldName.isEmpty()) table->SortOn(QStringLiteral("DB_DATAYEAR;CEG_NAME"), msoIgnoreCase);
    else
        table->SortOn(sortFieldName, msoIgnoreCase | (sortDirection.toUpper() == QLatin1String("DESC") ? msoDescending : 0));
}

void TTemplateDBFilter::ToggleCurrent() {
    TMemTable* table = Table();
    // Any value other than 0 counts as ticked and becomes 0. The caller must have checked the
    // table and its current row, as dbgGridCellClick and FormKeyDown do.
    SetCurrentMark(table->FieldByName(kSelected).toInt() == 0 ? 1 : 0);
}

void TTemplateDBFilter::SetCurrentMark(int value) {
    TMemTable* table = Table();
    table->SetValue(table->CurrentIndex(), kSelected, value);
    // The delegate draws the box from the stored value, so the grid is repainted for the change to
    // show.
    ui->dbgGrid->viewport()->update();
}

void TTemplateDBFilter::dbgGridCellClick(int column) {
    if (InputLocked()) return;
    // The grid selects whole rows: only a click in its first column (the check column) counts.
    if (column != 0) return;
    TMemTable* table = Table();
    if (!table || !table->Active() || table->CurrentIndex() < 0) return;
    ToggleCurrent();
}

void TTemplateDBFilter::CheckAllRows(bool value) {
    TMemTable* table = Table();
    if (!table || !table->Active() || InputLocked()) return;
    // The bookmark comes back and controls are enabled again on every way out; with controls off
    // the grid does not follow each row written.
    const auto mark = table->GetBookmark();
    table->DisableControls();
    struct Restore {
        TMemTable* t;
        TMemTable::TBookmark m;
        ~Restore() {
            t->GotoBookmark(m);
            t->EnableControls();
        }
    } restore{table, mark};
    for (int row = 0; row < table->RecordCount(); ++row) table->SetValue(row, kSelected, value ? 1 : 0);
}

bool TTemplateDBFilter::FormKeyDown(QObject* target, QKeyEvent* event) {
    // Escape without modifiers is always used up, even while locked, so neither the grid nor the
    // dialog's own key handling gets it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        if (!InputLocked()) reject();
        return true;
    }
    if (InputLocked() || target != ui->dbgGrid) return false;
    const int key = event->key();
    if (key != Qt::Key_Space && key != Qt::Key_Insert && key != Qt::Key_Delete) return false;
    TMemTable* table = Table();
    if (!table || !table->Active() || table->CurrentIndex() < 0) return false;
    Guarded([&] {
        // Space toggles, Insert ticks and Delete unticks; the next record then becomes current, so
        // repeated keys mark rows one after another.
        if (key == Qt::Key_Space) ToggleCurrent();
        else SetCurrentMark(key == Qt::Key_Insert ? 1 : 0);
        table->Next();
    });
    // The key still reaches the grid, whose guards keep Insert and Delete from changing rows.
    return false;
}

bool TTemplateDBFilter::eventFilter(QObject* watched, QEvent* event) {
    // Key preview: the form sees a key once, when it reaches the widget that has the focus.
    if (event->type() == QEvent::KeyPress && watched != this && watched == QApplication::focusWidget()) {
        // Returning true drops the key before the focused widget sees it; only Escape does that.
        if (FormKeyDown(watched, static_cast<QKeyEvent*>(event))) return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TTemplateDBFilter::keyPressEvent(QKeyEvent* event) {
    // A key sent to the form itself (no child has the focus, or a child passed it on).
    if (FormKeyDown(this, event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TTemplateDBFilter::reject() {
    // While input is locked, neither Escape nor a reject call closes the dialog; closeEvent below
    // refuses a close likewise.
    if (InputLocked()) return;
    QDialog::reject();
}

void TTemplateDBFilter::closeEvent(QCloseEvent* event) {
    if (InputLocked()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TTemplateDBFilter::LockCatalogue(bool locked) {
    ui->dbgGrid->setEnabled(!locked);
    ui->grpFilters->setEnabled(!locked);
    ui->mnuCheckAll->setEnabled(!locked);
    ui->mnuUncheckAll->setEnabled(!locked);
    // An open context menu is closed when the catalogue is locked.
    if (locked) pmGrid_->close();
}
