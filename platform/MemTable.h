// The in-memory table that holds the company-year catalogue and the other lists of the forms.
// Its structure comes from whatever loads it; rows keep their load order until sorted.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class TMemTable : public QObject {
    Q_OBJECT
public:
    explicit TMemTable(QObject* parent = nullptr);

    // Replaces the structure and every row. The table is active afterwards and the first row
    // (under the current filter) is current.
    void LoadFrom(const QStringList& fieldNames, const QList<QList<QVariant>>& rows);
    // Drops structure and rows; the table is inactive.
    void Close();

    bool Active() const { return active_; }
    int FieldCount() const { return int(fields_.size()); }
    QString FieldName(int index) const { return fields_.value(index); }
    // Field names match without regard to letter case; -1 when there is no such field.
    int FieldIndex(const QString& name) const;

    // Rows visible under the current filter.
    int RecordCount() const { return int(visible_.size()); }
    // Position of the current row among the visible rows, -1 when there is none.
    int CurrentIndex() const { return current_; }
    void SetCurrentIndex(int index);

    // Value of a field of the current row; an invalid QVariant when there is no current row or field.
    QVariant FieldByName(const QString& name) const;
    // Value of a field of the visible row `index`.
    QVariant Value(int index, const QString& name) const;
    void SetValue(int index, const QString& name, const QVariant& value);

signals:
    // Structure, rows, filter or order changed.
    void Changed();
    // The current row moved.
    void CurrentChanged(int index);

protected:
    bool active_ = false;
    QStringList fields_;
    QList<QList<QVariant>> rows_;   // every row, in table order
    QList<int> visible_;            // indexes into rows_ of the rows the filter lets through
    int current_ = -1;
};
