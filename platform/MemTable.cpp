#include "MemTable.h"

TMemTable::TMemTable(QObject* parent) : QObject(parent) {}

void TMemTable::LoadFrom(const QStringList& fieldNames, const QList<QList<QVariant>>& rows) {
    fields_ = fieldNames;
    rows_ = rows;
    visible_.clear();
    for (int i = 0; i < rows_.size(); ++i) visible_.append(i);
    active_ = true;
    current_ = visible_.isEmpty() ? -1 : 0;
    emit Changed();
    emit CurrentChanged(current_);
}

void TMemTable::Close() {
    active_ = false;
    fields_.clear();
    rows_.clear();
    visible_.clear();
    current_ = -1;
    emit Changed();
    emit CurrentChanged(current_);
}

int TMemTable::FieldIndex(const QString& name) const {
    for (int i = 0; i < fields_.size(); ++i)
        if (fields_[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

void TMemTable::SetCurrentIndex(int index) {
    if (index < 0 || index >= visible_.size()) index = visible_.isEmpty() ? -1 : qBound(0, index, int(visible_.size()) - 1);
    if (index == current_) return;
    current_ = index;
    emit CurrentChanged(current_);
}

QVariant TMemTable::FieldByName(const QString& name) const { return Value(current_, name); }

QVariant TMemTable::Value(int index, const QString& name) const {
    const int f = FieldIndex(name);
    if (!active_ || f < 0 || index < 0 || index >= visible_.size()) return {};
    return rows_[visible_[index]].value(f);
}

void TMemTable::SetValue(int index, const QString& name, const QVariant& value) {
    const int f = FieldIndex(name);
    if (!active_ || f < 0 || index < 0 || index >= visible_.size()) return;
    auto& row = rows_[visible_[index]];
    while (row.size() <= f) row.append(QVariant());
    row[f] = value;
    emit Changed();
}
