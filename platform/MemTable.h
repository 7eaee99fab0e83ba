// The in-memory table that holds the company-year catalogue and the other lists of the forms.
// Its structure comes from whatever loads it; rows keep their load order until sorted.
//
// Rows are addressed in two ways: by position among the visible rows (the rows that pass the
// filter, in the current order; "index" below, record number = index + 1), and by bookmark, a
// stable identifier of a row that survives sorting and filtering until the next load.
#pragma once

#include <QAbstractTableModel>
#include <QCollator>
#include <QFont>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <stdexcept>
#include <vector>

// One field of the table's structure.
struct TMemField {
    QString Name;
    QMetaType::Type Type = QMetaType::UnknownType;  // UnknownType: taken from the loaded values
};

// Raised for a filter text that cannot be parsed or names a field the table lacks.
class EMemTableFilter : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Options of SortOn.
enum TMemSortOption : int {
    msoNone = 0,
    msoIgnoreCase = 0x1,   // text compared without regard to letter case
    msoDescending = 0x2,   // every field descending
};

class TMemTable : public QObject {
    Q_OBJECT
public:
    using TBookmark = qint64;
    static constexpr TBookmark NoBookmark = -1;

    explicit TMemTable(QObject* parent = nullptr);

    // Replaces the structure and every row. The table is active afterwards and the first row
    // (under the current filter) is current. The filter and the sort of the table stay in force
    // and are applied to the new rows.
    void LoadFrom(const QStringList& fieldNames, const QList<QList<QVariant>>& rows);
    void LoadFrom(const QList<TMemField>& fields, const QList<QList<QVariant>>& rows);
    // Drops structure and rows; the table is inactive.
    void Close();

    bool Active() const { return active_; }
    int FieldCount() const { return int(fields_.size()); }
    QString FieldName(int index) const { return index >= 0 && index < fields_.size() ? fields_[index].Name : QString(); }
    QMetaType::Type FieldType(int index) const;
    // True for the whole-number types (the grid uses it on the first field).
    bool IsIntegerField(int index) const;
    // Field names match without regard to letter case; -1 when there is no such field.
    int FieldIndex(const QString& name) const;

    // Rows visible under the current filter.
    int RecordCount() const { return int(visible_.size()); }
    bool IsEmpty() const { return visible_.isEmpty(); }
    // Position of the current row among the visible rows, -1 when there is none.
    int CurrentIndex() const { return current_; }
    void SetCurrentIndex(int index);
    // Record number of the current row (1-based), 0 when there is none.
    int RecNo() const { return current_ + 1; }
    void SetRecNo(int recNo) { SetCurrentIndex(recNo - 1); }

    // Cursor movement in the manner of a dataset: Eof after Next on the last row, Bof after
    // Prior on the first; both when the table holds no visible row.
    void First();
    void Last();
    void Next();
    void Prior();
    // Moves by `distance` rows, stopping at either end; returns the distance actually moved.
    int MoveBy(int distance);
    bool Eof() const { return eof_ || visible_.isEmpty(); }
    bool Bof() const { return bof_ || visible_.isEmpty(); }

    // Makes the first visible row (in the current order) whose field equals `value` current.
    bool Locate(const QString& fieldName, const QVariant& value);

    // Bookmarks: GetBookmark is NoBookmark without a current row. GotoBookmark makes the row
    // current when it is still visible and returns whether it did.
    TBookmark GetBookmark() const;
    bool BookmarkValid(TBookmark bookmark) const;
    bool GotoBookmark(TBookmark bookmark);

    // Value of a field of the current row; an invalid QVariant when there is no current row or field.
    QVariant FieldByName(const QString& name) const;
    // Value of a field of the visible row `index`.
    QVariant Value(int index, const QString& name) const;
    QVariant Value(int index, int field) const;
    // Writes a value of the visible row `index`. When the filter no longer lets the row through it
    // leaves the view; the current position then stays, so the next row becomes current.
    void SetValue(int index, const QString& name, const QVariant& value);

    // Filter: comparisons of a field with a literal joined by AND, for example
    //   DB_DATAYEAR >= 2020 AND CEG_NAME = 'O''Brien'
    //   UPPER(FILENAME) LIKE 'KONYVVIZSGALAT*' AND NOT (UPPER(FILENAME) LIKE '*#ALAP*')
    // Operators = <> != < <= > >= and LIKE (text only; "*" matches any run of characters);
    // literals are numbers or text in single quotes with embedded quotes doubled. A field may be
    // wrapped in UPPER() or LOWER(); a comparison may be enclosed in parentheses and negated by
    // NOT. Keywords are matched without regard to case. Text compares exactly, letter case
    // included; a null text value compares as the empty text; a number literal never matches
    // a null value or one that is not a number. Raises EMemTableFilter for a malformed text, or
    // for a field the loaded table lacks.
    void SetFilter(const QString& text);
    QString Filter() const { return filterText_; }
    void SetFiltered(bool on);
    bool Filtered() const { return filtered_; }

    // Sorts on the fields named in `fieldList` (separated by ";"). Numbers compare as numbers,
    // text through the Hungarian collation; null values come first. Rows with equal keys keep
    // their load order. The sort stays in force across loads. An empty list restores load order.
    void SortOn(const QString& fieldList, int options = msoNone);
    QString SortFields() const { return sortFields_.join(QLatin1Char(';')); }
    int SortOptions() const { return sortOptions_; }

    // Suspends change notifications (nesting); the last resume sends one notice for all changes.
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disabled_ > 0; }

signals:
    // Structure, rows, filter or order changed.
    void Changed();
    // Values of the visible row `index` changed.
    void RowChanged(int index);
    // The current row moved.
    void CurrentChanged(int index);

protected:
    struct Condition {
        QString field;
        int op = 0;
        QVariant literal;  // qlonglong/double for numbers, QString for text
        int fieldIndex = -1;
        int caseFunction = 0;  // 1 UPPER, 2 LOWER of the field's text
        bool negate = false;
    };

    static std::vector<Condition> ParseFilter(const QString& text);
    bool ResolveConditions(std::vector<Condition>& conditions, bool raise) const;
    bool Passes(int row) const;
    static bool Holds(const Condition& condition, const QVariant& value);
    int CompareForSort(int a, int b) const;
    void Rebuild(int keepRow);
    void NotifyChanged();
    void NotifyRow(int index);
    void NotifyCurrent();
    void SetCurrentInternal(int index);
    int RowOf(int index) const { return index >= 0 && index < visible_.size() ? visible_[index] : -1; }
    void DeduceTypes();

    bool active_ = false;
    QList<TMemField> fields_;
    QList<QList<QVariant>> rows_;   // every row, in load order
    QList<int> order_;              // indexes into rows_ in sort order
    QList<int> visible_;            // the part of order_ the filter lets through
    int current_ = -1;
    bool eof_ = false;
    bool bof_ = false;
    qint64 generation_ = 0;         // bumped by every load, so old bookmarks are refused

    QString filterText_;
    std::vector<Condition> conditions_;
    bool filtered_ = false;

    QStringList sortFields_;
    QList<int> sortFieldIndexes_;
    int sortOptions_ = msoNone;
    QCollator collator_;

    int disabled_ = 0;
    bool pendingChanged_ = false;
    bool pendingCurrent_ = false;
    QList<int> pendingRows_;
};

// The table as an item model for the grids: one column per configured field, the visible rows.
class TMemTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Column {
        QString FieldName;
        QString Title;
    };

    explicit TMemTableModel(QObject* parent = nullptr);

    void SetTable(TMemTable* table);
    TMemTable* Table() const { return table_; }
    void SetColumns(const QList<Column>& columns);
    const QList<Column>& Columns() const { return columns_; }
    QString FieldNameOfColumn(int column) const;
    // The column whose title is drawn in bold; -1 none.
    void SetBoldColumn(int column);
    int BoldColumn() const { return bold_; }
    // Font used for the titles (bold applied on top for the bold column).
    void SetHeaderFont(const QFont& font) { headerFont_ = font; }

    // Display text of a cell as the grid shows it.
    QString DisplayText(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    void Reset();

    TMemTable* table_ = nullptr;
    QList<Column> columns_;
    int bold_ = -1;
    QFont headerFont_;
    QMetaObject::Connection changed_, rowChanged_, destroyed_;
};
