#include "SelectedRowsScope.h"

#include "MemTable.h"

TSelectedRowsScope::TSelectedRowsScope(TMemTable* table, std::function<void()> restoreFilter)
    : table_(table), restoreFilter_(std::move(restoreFilter)) {
    recNo_ = table_->RecNo();
    table_->DisableControls();
    try {
        table_->SetFilter(QStringLiteral("DB_SELECTED = 1"));
        table_->SetFiltered(true);
    } catch (...) {
        table_->EnableControls();
        throw;
    }
}

TSelectedRowsScope::~TSelectedRowsScope() {
    try {
        restoreFilter_();
    } catch (...) {
        // The combos built that filter before; should it fail now, the view shows every row
        // rather than only the ticked ones.
        try {
            table_->SetFilter(QString());
            table_->SetFiltered(false);
        } catch (...) {
        }
    }
    if (recNo_ >= 1 && recNo_ <= table_->RecordCount()) table_->SetRecNo(recNo_);
    table_->EnableControls();
}
