// For the length of a scope, the catalogue shows exactly its ticked rows ("DB_SELECTED = 1"),
// whatever its filter combos say, and the grid follows no change. On every way out of the scope,
// an exception included, the catalogue gets the filter of its combos back, the remembered
// record number becomes current again (a number that no longer names a row changes nothing)
// and the grid follows the table again.
#pragma once

#include <functional>

class TMemTable;

class TSelectedRowsScope {
public:
    // `restoreFilter` gives the catalogue the filter of its combos back.
    TSelectedRowsScope(TMemTable* table, std::function<void()> restoreFilter);
    ~TSelectedRowsScope();
    TSelectedRowsScope(const TSelectedRowsScope&) = delete;
    TSelectedRowsScope& operator=(const TSelectedRowsScope&) = delete;

private:
    TMemTable* table_;
    std::function<void()> restoreFilter_;
    int recNo_ = 0;
};
