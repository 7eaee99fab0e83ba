/*
 * Tests TMemTable, an in-memory table loaded from field names and value rows, and TMemTableModel,
 * the item model that shows it. The tests cover the filter language (comparisons, AND, NOT, LIKE
 * with * wildcards, UPPER/LOWER), sorting, the row cursor, bookmarks and change signals. Every
 * test starts from the fixture's six rows and judges the outcome by the DB_ID values that stay
 * visible, in their visible order. A filter takes effect only while SetFiltered(true) is on,
 * whether it is set before or after that call. A refused filter throws EMemTableFilter and leaves
 * the previous one in force.
 */
#include "MemTable.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A small catalogue: id, year, name, type, code, selected.
const QStringList kFields = {"DB_SELECTED", "DB_ID", "DB_DATAYEAR", "CEG_NAME", "CEG_TYPE", "DB_SORREND"};

// Values follow kFields order and DB_SELECTED starts at 0 everywhere. Id 2 has a null DB_SORREND
// and id 3 a blank-only one. Ids 5 and 6 differ only in letter case, which the sort tests need.
QList<QList<QVariant>> Rows() {
    return {
        {0, 1, 2021, "Cukor Kft.", "Kft", "A1"},
        {0, 2, 2020, "O'Neil Kft.", "KFT", QVariant()},
        {0, 3, 2020, "Csaba Bt.", "Bt", "  "},
        {0, 4, 2019, "álom Zrt.", "Zrt", "B2"},
        {0, 5, 2020, "Alma Kft.", "Kft", "A1"},
        {0, 6, 2020, "alma kft.", "Kft", "C3"},
    };
}

// Row indexes 0..RecordCount()-1 cover only the visible rows in their current order, so hidden
// rows never appear in the list.
QList<int> VisibleIds(const TMemTable& t) {
    QList<int> ids;
    for (int i = 0; i < t.RecordCount(); ++i) ids.append(t.Value(i, "DB_ID").toInt());
    return ids;
}

// Each test gets a fresh table holding Rows(), unfiltered and unsorted.
struct MemTable : ::testing::Test {
    TMemTable t;
    void SetUp() override { t.LoadFrom(kFields, Rows()); }
};

}  // namespace

TEST_F(MemTable, FilterExpressionsSelectTheExpectedRows) {
    struct Case {
        const char* filter;
        QList<int> ids;
    } cases[] = {
        {"DB_DATAYEAR >= 2020", {1, 2, 3, 5, 6}},
        {"DB_DATAYEAR >= 2020 AND DB_DATAYEAR <= 2019", {}},
        {"DB_DATAYEAR >= 2019 and DB_DATAYEAR <= 2020", {2, 3, 4, 5, 6}},
        {"CEG_NAME = 'O''Neil Kft.'", {2}},
        {"CEG_TYPE = 'KFT'", {2}},              // exact case: "Kft" rows stay hidden
        {"CEG_TYPE = 'Kft' AND DB_SORREND = 'A1'", {1, 5}},
        {"DB_SORREND = ''", {2}},                // a null text compares as empty text
        {"DB_DATAYEAR <> 2020", {1, 4}},
        {"DB_DATAYEAR != 2020 AND DB_DATAYEAR < 2021", {4}},
        {"DB_DATAYEAR > 2020", {1}},
        {"DB_SELECTED = 1", {}},
        {"   ", {1, 2, 3, 4, 5, 6}},             // an empty expression lets every row through
    };
    // Filtering is switched on once, and each SetFilter is then applied at once. For example,
    // "DB_DATAYEAR <> 2020" keeps only id 1 (2021) and id 4 (2019).
    t.SetFiltered(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        t.SetFilter(c.filter);
        EXPECT_EQ(VisibleIds(t), c.ids);
        // After each new filter the cursor goes to the first visible row, or to -1 when nothing
        // passes, as with the contradictory year range.
        EXPECT_EQ(t.CurrentIndex(), c.ids.isEmpty() ? -1 : 0);
    }
    // Turning filtering off shows all six rows again, whatever the last filter was.
    t.SetFiltered(false);
    EXPECT_EQ(t.RecordCount(), 6);
}

TEST_F(MemTable, LikeUpperAndNotInFilters) {
    struct Case {
        const char* filter;
        QList<int> ids;
    } cases[] = {
        {"UPPER(CEG_NAME) LIKE 'ALMA*'", {5, 6}},
        {"CEG_NAME LIKE '*Kft.'", {1, 2, 5}},   // LIKE keeps letter case
        {"CEG_NAME LIKE 'Csaba Bt.'", {3}},
        {"CEG_NAME LIKE '*a*a*'", {3, 6}},
        {"CEG_NAME LIKE '*'", {1, 2, 3, 4, 5, 6}},
        {"DB_SORREND LIKE ''", {2}},
        {"NOT (UPPER(CEG_NAME) LIKE '*KFT*') AND DB_DATAYEAR = 2020", {3}},
        {"not CEG_TYPE = 'Kft'", {2, 3, 4}},
        {"lower(CEG_TYPE) = 'kft' AND NOT ((DB_ID = 1))", {2, 5, 6}},
        {"NOT NOT DB_ID = 4", {4}},
    };
    // LIKE matches the whole value and * stands for any run of characters. '*a*a*' needs two
    // lowercase a's, so only "Csaba Bt." and "alma kft." pass. LIKE '' matches the null id 2 but
    // not the blank id 3, so values are not trimmed.
    t.SetFiltered(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        t.SetFilter(c.filter);
        EXPECT_EQ(VisibleIds(t), c.ids);
    }
}

// Refused forms include OR, ==, a bare word where a number is due, an unpaired quote, a dangling
// AND or NOT, unknown fields, unknown functions such as TRIM, and unbalanced parentheses.
TEST_F(MemTable, MalformedFiltersAreRefusedAndTheOldFilterStays) {
    t.SetFilter("DB_DATAYEAR = 2019");
    t.SetFiltered(true);
    for (const char* bad : {"DB_DATAYEAR", "DB_DATAYEAR = ", "CEG_NAME = 'O'Neil'", "CEG_NAME = 'open",
                            "DB_DATAYEAR = 2020 OR DB_ID = 1", "DB_DATAYEAR = 2020 AND", "NOSUCH = 1",
                            "DB_DATAYEAR == 2020", "= 2020", "DB_DATAYEAR = abc", "CEG_NAME LIKE 5",
                            "CEG_NAME LIKES 'a'", "TRIM(CEG_NAME) = 'a'", "NOT (DB_ID = 1", "UPPER(CEG_NAME = 'a'",
                            "NOT", "UPPER(NOSUCH) LIKE 'A*'"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(t.SetFilter(bad), EMemTableFilter);
        EXPECT_EQ(t.Filter(), "DB_DATAYEAR = 2019");
        EXPECT_EQ(VisibleIds(t), QList<int>({4}));
    }
}

TEST_F(MemTable, SortUsesHungarianCollationAndKeepsLoadOrderForTies) {
    t.SortOn("CEG_NAME", msoIgnoreCase);
    // "cs" is a letter of its own after "c"; á sorts with a; "Alma" and "alma" keep load order.
    EXPECT_EQ(VisibleIds(t), QList<int>({5, 6, 4, 1, 3, 2}));
    // Descending reverses the key order, but ties still keep load order, so id 5 stays ahead of id
    // 6.
    t.SortOn("CEG_NAME", msoIgnoreCase | msoDescending);
    EXPECT_EQ(VisibleIds(t), QList<int>({2, 3, 1, 4, 5, 6}));
    // Keys separated by ';' sort by year first, then by name. That gives 2019 (id 4), then 2020 as
    // Alma, alma, Csaba, O'Neil (5, 6, 3, 2), then 2021 (id 1).
    t.SortOn("DB_DATAYEAR; CEG_NAME", msoIgnoreCase);
    EXPECT_EQ(VisibleIds(t), QList<int>({4, 5, 6, 3, 2, 1}));
    // An empty sort string restores load order.
    t.SortOn("");
    EXPECT_EQ(VisibleIds(t), QList<int>({1, 2, 3, 4, 5, 6}));
    // An unknown sort field throws the same exception type as a bad filter.
    EXPECT_THROW(t.SortOn("NOSUCH"), EMemTableFilter);
}

TEST_F(MemTable, SortAndFilterKeepTheCurrentRowWhileItIsVisible) {
    t.SetCurrentIndex(3);  // id 4
    // Sorting moves id 4 from index 3 to index 2, but it stays the current row.
    t.SortOn("CEG_NAME", msoIgnoreCase);
    EXPECT_EQ(t.FieldByName("DB_ID").toInt(), 4);
    t.SetFilter("DB_DATAYEAR = 2020");
    t.SetFiltered(true);
    // The name sort still holds, so the 2020 rows show as 5, 6, 3, 2 and the cursor falls to id 5.
    EXPECT_EQ(t.CurrentIndex(), 0);  // id 4 is gone: the first row
    EXPECT_EQ(t.FieldByName("DB_ID").toInt(), 5);
}

TEST_F(MemTable, FilterAndSortSurviveAReload) {
    t.SetFilter("CEG_TYPE = 'Kft'");
    t.SetFiltered(true);
    t.SortOn("CEG_NAME", msoIgnoreCase | msoDescending);
    // Edits row 0 of the sorted, filtered view. The reload below brings back the loaded value of
    // 0.
    t.SetValue(0, "DB_SELECTED", 1);
    auto rows = Rows();
    rows.removeAt(0);
    t.LoadFrom(kFields, rows);
    EXPECT_TRUE(t.Filtered());
    EXPECT_EQ(t.Filter(), "CEG_TYPE = 'Kft'");
    // Id 1 is no longer loaded, and id 2's "KFT" fails the exact match. That leaves 5 and 6, tied
    // in a case-blind descending sort and so kept in load order.
    EXPECT_EQ(VisibleIds(t), QList<int>({5, 6}));
    EXPECT_EQ(t.CurrentIndex(), 0);
    for (int i = 0; i < t.RecordCount(); ++i) EXPECT_EQ(t.Value(i, "DB_SELECTED").toInt(), 0);
}

TEST_F(MemTable, ARowThatLeavesTheFilterMovesTheCursorOn) {
    // Even indexes get 1, so ids 1, 3 and 5 are ticked.
    for (int i = 0; i < 6; ++i) t.SetValue(i, "DB_SELECTED", i % 2 ? 0 : 1);  // ids 1, 3, 5 ticked
    t.SetFilter("DB_SELECTED = 1");
    t.SetFiltered(true);
    ASSERT_EQ(VisibleIds(t), QList<int>({1, 3, 5}));
    t.SetCurrentIndex(1);
    QSignalSpy moved(&t, &TMemTable::CurrentChanged);
    // Id 3 no longer passes the filter and vanishes at once. The cursor stays at index 1, which
    // now holds id 5, and one CurrentChanged is sent.
    t.SetValue(1, "DB_SELECTED", 0);
    EXPECT_EQ(VisibleIds(t), QList<int>({1, 5}));
    EXPECT_EQ(t.FieldByName("DB_ID").toInt(), 5);
    EXPECT_EQ(moved.count(), 1);
    t.SetValue(1, "DB_SELECTED", 0);  // the last one leaves: the new last row is current
    EXPECT_EQ(t.FieldByName("DB_ID").toInt(), 1);
    t.SetValue(0, "DB_SELECTED", 0);
    // With no visible rows left, the index is -1 and Eof is true.
    EXPECT_EQ(t.CurrentIndex(), -1);
    EXPECT_TRUE(t.Eof());
}

TEST_F(MemTable, BookmarksFollowRowsThroughSortAndFilterButNotAReload) {
    t.SetCurrentIndex(2);  // id 3
    // The bookmark follows the record, not its visible position, so it still finds id 3 after the
    // descending sort.
    const auto mark = t.GetBookmark();
    t.SortOn("CEG_NAME", msoIgnoreCase | msoDescending);
    t.SetCurrentIndex(0);
    ASSERT_TRUE(t.GotoBookmark(mark));
    EXPECT_EQ(t.FieldByName("DB_ID").toInt(), 3);
    t.SetFilter("DB_ID <> 3");
    t.SetFiltered(true);
    // While the filter hides id 3 the bookmark is invalid. Once filtering is off it works again.
    EXPECT_FALSE(t.BookmarkValid(mark));
    EXPECT_FALSE(t.GotoBookmark(mark));
    t.SetFiltered(false);
    EXPECT_TRUE(t.GotoBookmark(mark));
    t.LoadFrom(kFields, Rows());
    // LoadFrom makes older bookmarks fail even though the same rows come back.
    EXPECT_FALSE(t.GotoBookmark(mark));
    EXPECT_EQ(t.GetBookmark() >= 0, true);
    t.Close();
    EXPECT_EQ(t.GetBookmark(), TMemTable::NoBookmark);
}

TEST_F(MemTable, WalkingWithFirstNextEofVisitsEveryVisibleRowOnce) {
    t.SetFilter("DB_DATAYEAR = 2020");
    t.SetFiltered(true);
    QList<int> seen;
    for (t.First(); !t.Eof(); t.Next()) seen.append(t.FieldByName("DB_ID").toInt());
    EXPECT_EQ(seen, QList<int>({2, 3, 5, 6}));
    // RecNo counts from 1. Next on the last visible row sets Eof without moving past row 4.
    EXPECT_EQ(t.RecNo(), 4);
    // MoveBy stops at the first row and returns the distance actually moved: from row 4 back to
    // row 1 is -3.
    EXPECT_EQ(t.MoveBy(-10), -3);
    EXPECT_EQ(t.RecNo(), 1);
    EXPECT_TRUE(t.Locate("DB_ID", 5));
    EXPECT_EQ(t.RecNo(), 3);
    // Locate searches only visible rows. On a miss the cursor stays where it was.
    EXPECT_FALSE(t.Locate("DB_ID", 4));  // hidden by the filter
    EXPECT_EQ(t.RecNo(), 3);

    TMemTable empty;
    empty.LoadFrom(kFields, {});
    empty.First();
    // On an empty table, First leaves Eof true and the index at -1, and FieldByName gives an
    // invalid QVariant.
    EXPECT_TRUE(empty.Eof());
    EXPECT_EQ(empty.CurrentIndex(), -1);
    EXPECT_FALSE(empty.FieldByName("DB_ID").isValid());
}

TEST_F(MemTable, SuspendedUpdatesSendOneNoticeWhenResumed) {
    QSignalSpy changed(&t, &TMemTable::Changed);
    QSignalSpy rows(&t, &TMemTable::RowChanged);
    QSignalSpy moved(&t, &TMemTable::CurrentChanged);
    t.DisableControls();
    t.DisableControls();
    for (int i = 0; i < t.RecordCount(); ++i) {
        t.SetCurrentIndex(i);
        t.SetValue(i, "DB_SELECTED", 1);
    }
    t.SetCurrentIndex(0);
    // Disables nest as a count, so this first Enable still sends nothing.
    t.EnableControls();
    EXPECT_EQ(changed.count() + rows.count() + moved.count(), 0);
    t.EnableControls();
    // The last Enable sends one RowChanged for each of the six edited rows and a single
    // CurrentChanged for all the cursor moves.
    EXPECT_EQ(rows.count(), 6);
    EXPECT_EQ(moved.count(), 1);
    t.DisableControls();
    t.SortOn("CEG_NAME", msoIgnoreCase);
    t.EnableControls();
    // A sort done while disabled gives one Changed notice on resume.
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(MemTable, TypesComeFromTheLoaderOrTheValues) {
    // Without declared types, the values decide: field 0 (DB_SELECTED) holds ints, while field 3
    // (CEG_NAME) holds text.
    EXPECT_TRUE(t.IsIntegerField(0));
    EXPECT_FALSE(t.IsIntegerField(3));
    TMemTable typed;
    // TMemField entries give explicit types, and a LongLong field counts as integer.
    typed.LoadFrom(QList<TMemField>{{"NAME", QMetaType::QString}, {"N", QMetaType::LongLong}}, {});
    EXPECT_EQ(typed.FieldType(0), QMetaType::QString);
    EXPECT_TRUE(typed.IsIntegerField(1));
    // FieldIndex ignores letter case.
    EXPECT_EQ(typed.FieldIndex("name"), 0);
}

TEST_F(MemTable, ModelShowsVisibleRowsAndTheBoldTitle) {
    TMemTableModel model;
    model.SetTable(&t);
    // Each column is a field name with its header title. Columns need not follow the table's field
    // order.
    model.SetColumns({{"DB_SELECTED", "V."}, {"CEG_NAME", "Cég név"}, {"DB_SORREND", "Iktatókód"}});
    EXPECT_EQ(model.rowCount(), 6);
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Cég név");
    // Row 1 is id 2, whose null DB_SORREND shows as empty text.
    EXPECT_EQ(model.index(1, 2).data().toString(), "");  // null shows as empty
    model.SetBoldColumn(1);
    EXPECT_TRUE(model.headerData(1, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());

    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy data(&model, &QAbstractItemModel::dataChanged);
    t.SetFilter("CEG_TYPE = 'Kft'");
    t.SetFiltered(true);
    EXPECT_EQ(model.rowCount(), 3);
    // A filter change resets the model, which then shows the three "Kft" rows (ids 1, 5 and 6).
    EXPECT_GE(reset.count(), 1);
    t.SetValue(2, "DB_SELECTED", 1);
    // A single value edit sends one dataChanged rather than a reset. Row 2 is id 6.
    EXPECT_EQ(data.count(), 1);
    EXPECT_EQ(model.index(2, 0).data().toString(), "1");
    t.Close();
    // Close empties the table, and the model then has no rows.
    EXPECT_EQ(model.rowCount(), 0);
}
