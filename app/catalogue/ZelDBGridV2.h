// The data-aware grid on which the application's lists are shown: a table view over an in-memory
// table. It adds sorting by a click on a column title (carried out by the owner through the
// populate handler), copying a cell or a whole record with Ctrl+C / Ctrl+Shift+C, guards against
// keyboard inserts and deletes, mouse-wheel movement by records, a hand cursor over the titles
// and fitting the column widths to their contents. The grid never sorts the data itself.
#pragma once

#include <QStringList>
#include <QTableView>

#include <functional>

class TMemTable;
class TMemTableModel;

class TZelDBGridV2 : public QTableView {
    Q_OBJECT
    Q_PROPERTY(int DefaultRowHeight READ DefaultRowHeight WRITE SetDefaultRowHeight)
    Q_PROPERTY(bool SortEnabled READ SortEnabled WRITE SetSortEnabled)
    Q_PROPERTY(bool InsertRowEnabled READ InsertRowEnabled WRITE SetInsertRowEnabled)
    Q_PROPERTY(bool DeleteRowEnabled READ DeleteRowEnabled WRITE SetDeleteRowEnabled)
    // The columns, in order, each as "FIELD=Title"; a column without a field is "=Title".
    Q_PROPERTY(QStringList Columns READ Columns WRITE SetColumns)

public:
    // The owner's sort handler: the grid, the field to sort by (empty: the owner's default order)
    // and the direction ("ASC", "DESC" or empty).
    using TPopulateEvent = std::function<void(TZelDBGridV2* sender, const QString& sortFieldName,
                                              const QString& sortDirection)>;

    explicit TZelDBGridV2(QWidget* parent = nullptr);

    // The dataset shown (the grid's data source); null shows nothing.
    void SetDataSet(TMemTable* table);
    TMemTable* DataSet() const;
    TMemTableModel* GridModel() const { return model_; }

    QStringList Columns() const;
    void SetColumns(const QStringList& columns);
    QString ColumnFieldName(int column) const;

    int DefaultRowHeight() const { return defaultRowHeight_; }
    void SetDefaultRowHeight(int height);
    bool SortEnabled() const { return sortEnabled_; }
    void SetSortEnabled(bool on) { sortEnabled_ = on; }
    bool InsertRowEnabled() const { return insertRowEnabled_; }
    void SetInsertRowEnabled(bool on) { insertRowEnabled_ = on; }
    bool DeleteRowEnabled() const { return deleteRowEnabled_; }
    void SetDeleteRowEnabled(bool on) { deleteRowEnabled_ = on; }

    // Assigning a handler also switches the hand cursor over the titles on.
    void SetPopulateHandler(TPopulateEvent handler);
    bool HasPopulateHandler() const { return bool(onPopulate_); }

    // Calls the populate handler with the last title click's field and direction.
    void Populate();
    // Sets every visible column's width from its title and its contents.
    void AutoFitColumns();
    // The same, calling `answer` now and then; when it answers false the fitting stops and the
    // widths stay as they were.
    void AutoFitColumns(const std::function<bool()>& answer);
    // Widens every visible column that is narrower than its title needs.
    void FitColumnsToTitles();
    // Lines to move per wheel notch: the system's setting.
    int GetWheelScrollLines() const;
    // What a click on the title of `column` does.
    void HandleTitleClick(int column);

    int SortColumnIndex() const { return sortColumnIndex_; }
    QString SortDirection() const { return sortDirection_; }
    QString SortFieldName() const { return sortFieldName_; }
    int ColumnPadding() const { return columnPadding_; }

    // Text of the current record's cells, as Ctrl+Shift+C copies it.
    QString CurrentRecordText() const;

signals:
    // A data cell was clicked (press and release on it); `column` is the column under the mouse.
    void CellClick(int column);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void SyncFromDataSet();

    TMemTableModel* model_ = nullptr;
    int columnPadding_ = 5;
    int sortColumnIndex_ = -1;
    QString sortDirection_;
    QString sortFieldName_;
    int defaultRowHeight_ = 24;
    bool sortEnabled_ = true;
    bool insertRowEnabled_ = true;
    bool deleteRowEnabled_ = true;
    TPopulateEvent onPopulate_;
    bool syncing_ = false;
    QMetaObject::Connection currentConn_;
};
