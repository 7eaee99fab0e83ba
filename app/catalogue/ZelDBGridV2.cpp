/*
 * Shows an in-memory table in a table view through a TMemTableModel that the grid creates and
 * owns. The table's current record and the view's current index are kept in step both ways: the
 * table's CurrentChanged and the model's reset call SyncFromDataSet, the view's currentChanged
 * sets the table's current index, and syncing_ keeps either side from echoing the other back. A
 * title click works out a sort field and direction and passes them to the owner's populate
 * handler. Keys and wheel turns are screened before the base view sees them.
 */
#include "ZelDBGridV2.h"

#include "MemTable.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QWheelEvent>

#include <algorithm>

TZelDBGridV2::TZelDBGridV2(QWidget* parent) : QTableView(parent), model_(new TMemTableModel(this)) {
    setModel(model_);
    model_->SetHeaderFont(horizontalHeader()->font());
    horizontalHeader()->setSectionsClickable(true);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setMinimumSectionSize(4);
    // Applies the field's starting height, so rows have it before any call from outside.
    SetDefaultRowHeight(defaultRowHeight_);
    // The grid selects whole rows: Tab and Shift+Tab move the focus to the next or previous
    // control instead of walking its cells (and changing the current row on the way).
    setTabKeyNavigation(false);
    connect(horizontalHeader(), &QHeaderView::sectionClicked, this, &TZelDBGridV2::HandleTitleClick);
    // A model reset can drop the view's current index, so it is set again from the table's current
    // record.
    connect(model_, &QAbstractItemModel::modelReset, this, &TZelDBGridV2::SyncFromDataSet);
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) emit CellClick(index.column());
    });
}

void TZelDBGridV2::SetDataSet(TMemTable* table) {
    // The old table's signal is dropped first, so only the table shown moves the grid; a null
    // table gets no connection, and the sync below then clears the current index.
    disconnect(currentConn_);
    model_->SetTable(table);
    if (table) currentConn_ = connect(table, &TMemTable::CurrentChanged, this, &TZelDBGridV2::SyncFromDataSet);
    SyncFromDataSet();
}

TMemTable* TZelDBGridV2::DataSet() const { return model_->Table(); }

QStringList TZelDBGridV2::Columns() const {
    QStringList out;
    for (const auto& c : model_->Columns()) out.append(c.FieldName + QLatin1Char('=') + c.Title);
    return out;
}

// An entry without "=" uses its trimmed text as both field and title; otherwise the field is
// trimmed and the title kept as written: "NAME" gives NAME titled NAME, "=Mark" gives no field
// titled "Mark", "A = B" gives field "A" titled " B".
void TZelDBGridV2::SetColumns(const QStringList& columns) {
    QList<TMemTableModel::Column> list;
    for (const auto& entry : columns) {
        const int eq = int(entry.indexOf(QLatin1Char('=')));
        if (eq < 0) list.append({entry.trimmed(), entry.trimmed()});
        else list.append({entry.left(eq).trimmed(), entry.mid(eq + 1)});
    }
    model_->SetColumns(list);
    SyncFromDataSet();
}

QString TZelDBGridV2::ColumnFieldName(int column) const { return model_->FieldNameOfColumn(column); }

void TZelDBGridV2::SetDefaultRowHeight(int height) {
    defaultRowHeight_ = height;
    // The minimum is only ever lowered, so it never sits above the new height: a minimum of 30
    // with a height of 20 becomes 20.
    verticalHeader()->setMinimumSectionSize(std::min(height, verticalHeader()->minimumSectionSize()));
    verticalHeader()->setDefaultSectionSize(height);
}

void TZelDBGridV2::SetPopulateHandler(TPopulateEvent handler) {
    onPopulate_ = std::move(handler);
    if (onPopulate_) horizontalHeader()->viewport()->setCursor(Qt::PointingHandCursor);
    else horizontalHeader()->viewport()->unsetCursor();
}

void TZelDBGridV2::Populate() {
    if (onPopulate_) onPopulate_(this, sortFieldName_, sortDirection_);
}

void TZelDBGridV2::HandleTitleClick(int column) {
    TMemTable* table = DataSet();
    if (!sortEnabled_ || !onPopulate_ || !table || !table->Active()) return;
    if (column < 0 || column >= model_->columnCount()) return;
    try {
        // Only the title of the last clicked column is bold.
        model_->SetBoldColumn(column);
        // A new column starts at ASC, and a repeated click on the same column flips ASC to DESC
        // and DESC back to ASC: column 2 clicked three times gives ASC, DESC, ASC, and column 3
        // then starts at ASC again.
        if (column != sortColumnIndex_) sortDirection_ = QStringLiteral("ASC");
        else if (sortDirection_ == QLatin1String("DESC")) sortDirection_ = QStringLiteral("ASC");
        else sortDirection_ = QStringLiteral("DESC");
        sortColumnIndex_ = column;
        sortFieldName_ = model_->FieldNameOfColumn(column);
        // With an integer first field (the catalogue's check mark), the current row afterwards is
        // the first one in the new order holding the same value.
        qint64 noted = -1;
        if (table->FieldCount() > 0 && table->IsIntegerField(0) && table->CurrentIndex() >= 0)
            noted = table->Value(table->CurrentIndex(), 0).toLongLong();
        onPopulate_(this, sortFieldName_, sortDirection_);
        if (noted >= 0) table->Locate(table->FieldName(0), noted);
    } catch (...) {
        // A failing sort leaves the grid as far as it got.
    }
}

QString TZelDBGridV2::CurrentRecordText() const {
    const TMemTable* table = DataSet();
    const int row = table ? table->CurrentIndex() : -1;
    QString line;
    const int n = model_->columnCount();
    for (int c = 0; c < n; ++c) {
        // Every column but the last adds a tab, even with no current row or no field: three
        // columns and no current row give just two tabs.
        if (row >= 0 && !model_->FieldNameOfColumn(c).isEmpty()) line += model_->DisplayText(row, c);
        if (c < n - 1) line += QLatin1Char('\t');
    }
    return line;
}

void TZelDBGridV2::keyPressEvent(QKeyEvent* event) {
    const bool ctrl = event->modifiers() & Qt::ControlModifier;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    if (ctrl && event->key() == Qt::Key_C) {
        const TMemTable* table = DataSet();
        // Ctrl+Shift+C copies the whole record; plain Ctrl+C copies the table's current row in the
        // view's current column, column 0 when there is none. Either way the key is used up, even
        // when nothing is copied.
        if (shift) {
            QGuiApplication::clipboard()->setText(CurrentRecordText());
        } else if (table && table->CurrentIndex() >= 0) {
            const int column = currentIndex().isValid() ? currentIndex().column() : 0;
            QGuiApplication::clipboard()->setText(model_->DisplayText(table->CurrentIndex(), column));
        }
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Delete && !deleteRowEnabled_) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Insert && !insertRowEnabled_) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Down && !insertRowEnabled_) {
        const TMemTable* table = DataSet();
        // With inserting off, Down is swallowed once the record number has reached the record
        // count, or when there is no table.
        if (!table || table->RecNo() >= table->RecordCount()) {
            event->accept();
            return;
        }
    }
    QTableView::keyPressEvent(event);
}

int TZelDBGridV2::GetWheelScrollLines() const { return QApplication::wheelScrollLines(); }

void TZelDBGridV2::wheelEvent(QWheelEvent* event) {
    const int delta = event->angleDelta().y();
    // A purely horizontal turn keeps the view's own handling.
    if (delta == 0) {
        QTableView::wheelEvent(event);
        return;
    }
    if (TMemTable* table = DataSet()) {
        const int lines = GetWheelScrollLines();
        // Each wheel event moves the table by the system's line count whatever its size: with 3
        // lines, a delta of +120 moves 3 records up and a fine-grained +15 also moves 3.
        table->MoveBy(delta > 0 ? -lines : lines);
    }
    event->accept();
    viewport()->update();
}

void TZelDBGridV2::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    // While SyncFromDataSet sets the view, the change is not passed back to the table; the flag
    // around SetCurrentIndex keeps the table's CurrentChanged from re-entering SyncFromDataSet.
    if (syncing_ || !current.isValid()) return;
    if (TMemTable* table = DataSet()) {
        syncing_ = true;
        table->SetCurrentIndex(current.row());
        syncing_ = false;
    }
}

void TZelDBGridV2::SyncFromDataSet() {
    if (syncing_) return;
    const TMemTable* table = DataSet();
    const int row = table ? table->CurrentIndex() : -1;
    syncing_ = true;
    if (row >= 0 && model_->columnCount() > 0) {
        const int column = currentIndex().isValid() ? currentIndex().column() : 0;
        // The view's current column is kept but clamped to the last one: column 5 with three
        // columns left becomes 2. The whole row is selected, and setting is skipped when that
        // index is already current.
        const QModelIndex index = model_->index(row, std::min(column, model_->columnCount() - 1));
        if (index != currentIndex()) selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(index);
    } else if (currentIndex().isValid()) {
        selectionModel()->clearCurrentIndex();
    }
    syncing_ = false;
}

void TZelDBGridV2::FitColumnsToTitles() {
    const QHeaderView* header = horizontalHeader();
    // Only widens: a column already wider than its title keeps its width.
    for (int c = 0; c < header->count(); ++c)
        if (!isColumnHidden(c)) setColumnWidth(c, std::max(columnWidth(c), header->sectionSizeHint(c)));
}

void TZelDBGridV2::AutoFitColumns() { AutoFitColumns({}); }

void TZelDBGridV2::AutoFitColumns(const std::function<bool()>& answer) {
    TMemTable* table = DataSet();
    if (!table || !table->Active() || table->RecordCount() == 0) return;
    // The bookmark is restored and controls are enabled on every way out, an early stop by
    // `answer` included.
    struct TRestore {
        TMemTable* table;
        decltype(table->GetBookmark()) mark;
        ~TRestore() {
            table->EnableControls();
            table->GotoBookmark(mark);
        }
    } restore{table, table->GetBookmark()};
    table->DisableControls();
    const int n = model_->columnCount();
    std::vector<int> widths(n, 0);
    const QFontMetrics titleMetrics(horizontalHeader()->font());
    const QFontMetrics cellMetrics(font());
    for (int c = 0; c < n; ++c)
        widths[c] = titleMetrics.horizontalAdvance(model_->headerData(c, Qt::Horizontal).toString());
    constexpr int kRowsBetweenAnswers = 1000;
    for (int r = 0; r < table->RecordCount(); ++r) {
        // `answer` is asked on rows 999, 1999 and so on; a false answer returns before any width
        // is set.
        if (answer && r % kRowsBetweenAnswers == kRowsBetweenAnswers - 1 && !answer()) return;
        for (int c = 0; c < n; ++c) {
            if (isColumnHidden(c) || model_->FieldNameOfColumn(c).isEmpty()) continue;
            widths[c] = std::max(widths[c], cellMetrics.horizontalAdvance(model_->DisplayText(r, c).trimmed()));
        }
    }
    for (int c = 0; c < n; ++c)
        if (!isColumnHidden(c)) setColumnWidth(c, widths[c] + columnPadding_ + 10);
}
