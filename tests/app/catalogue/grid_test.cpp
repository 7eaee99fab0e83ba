/*
 * Tests for a data grid bound to an in-memory table. They cover sorting by title click through a
 * populate handler, clipboard copy, key and wheel navigation, the title cursor, column auto-fit,
 * current-row syncing both ways, and Tab focus. The fixture loads four rows and shows the grid
 * before each test. Its handler records every populate request and sorts the table to match, so
 * each test can check what the grid asked for as well as where the table's cursor ends up.
 */
#include "MemTable.h"
#include "catalogue/ZelDBGridV2.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

// One populate request as the grid passed it. The defaulted equality lets whole vectors of
// requests be compared in one EXPECT_EQ.
struct Call {
    QString field, direction;
    bool operator==(const Call&) const = default;
};

// A grid over a three-column table whose first field is an integer mark.
struct Grid : ::testing::Test {
    TMemTable table;
    // Declared after the table it is bound to, so it is destroyed first and never outlives its
    // data set.
    TZelDBGridV2 grid;
    std::vector<Call> calls;

    void SetUp() override {
        table.LoadFrom(QStringList{"MARK", "NAME", "CITY"},
                       {{1, "Béla", "Pécs"}, {0, "Anna", "Győr"}, {1, "Cecil", "Eger"}, {0, "Dóra", "Ózd"}});
        // Each spec is "FIELD=Title". Column 0 shows MARK under the title "V.", which the auto-fit
        // test measures.
        grid.SetColumns({"MARK=V.", "NAME=Név", "CITY=Város"});
        grid.SetDataSet(&table);
        // An empty field means no sort has been chosen yet, so the handler falls back to NAME. The
        // direction is upper-cased, so "desc" also sorts descending.
        grid.SetPopulateHandler([this](TZelDBGridV2*, const QString& f, const QString& d) {
            calls.push_back({f, d});
            if (f.isEmpty()) table.SortOn("NAME", msoIgnoreCase);
            else table.SortOn(f, msoIgnoreCase | (d.toUpper() == "DESC" ? msoDescending : 0));
        });
        grid.resize(400, 300);
        grid.show();
        // Header clicks and key events need a mapped window, so SetUp stops the test if the grid
        // is never exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
    }
    void Click(int column) {
        const QHeaderView* h = grid.horizontalHeader();
        // Clicks the middle of the section in header-viewport coordinates, so the click lands on
        // the title wherever the section sits.
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(column) + h->sectionSize(column) / 2, h->height() / 2));
    }
    bool Bold(int column) const { return grid.model()->headerData(column, Qt::Horizontal, Qt::FontRole).value<QFont>().bold(); }
    void Wheel(int delta) {
        // A vertical angle delta at viewport point (10,10). A negative delta moves toward later
        // rows, as the wheel cases show.
        QWheelEvent e(QPointF(10, 10), grid.mapToGlobal(QPoint(10, 10)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(grid.viewport(), &e);
    }
};

}  // namespace

TEST_F(Grid, TitleClicksSortAscendingThenAlternateAndBoldOnlyTheLastTitle) {
    grid.Populate();
    // Populate before any title click passes an empty field and direction.
    EXPECT_EQ(calls, (std::vector<Call>{{"", ""}}));
    calls.clear();
    struct Step {
        int column;
        Call call;
    } steps[] = {{1, {"NAME", "ASC"}}, {1, {"NAME", "DESC"}}, {1, {"NAME", "ASC"}}, {2, {"CITY", "ASC"}}, {1, {"NAME", "ASC"}}};
    for (const auto& s : steps) {
        Click(s.column);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), s.call);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(Bold(c), c == s.column) << "column " << c;
    }
    // Exactly one request per click: five steps give five calls.
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_EQ(grid.SortFieldName(), "NAME");
    // Once a sort has been chosen, a later Populate repeats it instead of passing empty values.
    grid.Populate();
    EXPECT_EQ(calls.back(), (Call{"NAME", "ASC"}));
}

TEST_F(Grid, TitleClickDoesNothingWhenSortingIsOffOrTheTableClosed) {
    grid.SetSortEnabled(false);
    Click(1);
    grid.SetSortEnabled(true);
    // Sorting is enabled again here, so only the closed table can explain the missing request at
    // the second click.
    table.Close();
    Click(1);
    EXPECT_TRUE(calls.empty());
    for (int c = 0; c < 3; ++c) EXPECT_FALSE(Bold(c));
    TZelDBGridV2 noHandler;
    noHandler.SetColumns({"MARK=V."});
    noHandler.SetDataSet(&table);
    // With no handler, a title click records no sort column.
    noHandler.HandleTitleClick(0);
    EXPECT_EQ(noHandler.SortColumnIndex(), -1);
}

TEST_F(Grid, AfterASortTheCurrentRowIsTheFirstWithTheSameMark) {
    table.SetCurrentIndex(2);  // Cecil, mark 1
    // Cecil (mark 1) was current. After the sort, the first row with mark 1 is Béla at index 1, so
    // the cursor moves to Béla.
    Click(1);                  // by name: Anna 0, Béla 1, Cecil 1, Dóra 0
    EXPECT_EQ(table.FieldByName("NAME").toString(), "Béla");
    EXPECT_EQ(grid.currentIndex().row(), table.CurrentIndex());
    table.SetCurrentIndex(3);  // Dóra, mark 0
    // Dóra (mark 0) was current. In descending order Dóra is itself the first row with mark 0, so
    // the cursor stays on her.
    Click(1);                  // descending: Dóra, Cecil, Béla, Anna
    EXPECT_EQ(table.FieldByName("NAME").toString(), "Dóra");

    // A text first field: the grid leaves the row where the owner's sort put it.
    TMemTable texts;
    texts.LoadFrom(QStringList{"NAME", "N"}, {{"b", 1}, {"a", 2}});
    TZelDBGridV2 g;
    g.SetColumns({"NAME=Név", "N=N"});
    g.SetDataSet(&texts);
    g.SetPopulateHandler([&](TZelDBGridV2*, const QString& f, const QString&) { texts.SortOn(f); });
    texts.SetCurrentIndex(0);
    g.HandleTitleClick(0);
    // "b" was at index 0 and sorts to index 1. The cursor follows the record rather than keeping
    // the first row with the same first-field value.
    EXPECT_EQ(texts.FieldByName("NAME").toString(), "b");
    EXPECT_EQ(texts.CurrentIndex(), 1);
}

TEST_F(Grid, CtrlCCopiesTheCellAndCtrlShiftCTheRecord) {
    table.SetCurrentIndex(1);
    // The grid's current cell is row 1, column 2. Ctrl+C copies that one cell, and Ctrl+Shift+C
    // copies the whole record joined by tabs in column order.
    grid.setCurrentIndex(grid.model()->index(1, 2));
    QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Győr");
    QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "0\tAnna\tGyőr");
    // A column with an empty field name still takes its place in the record, as an empty text
    // between tabs.
    grid.SetColumns({"MARK=V.", "=Üres", "CITY=Város"});
    QTest::keyClick(&grid, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "0\t\tGyőr");
}

TEST_F(Grid, KeyGuardsKeepTheCursorOnTheLastRow) {
    // With inserting and deleting disabled, Down on the last row, Insert and Delete change neither
    // the position nor the record count.
    grid.SetInsertRowEnabled(false);
    grid.SetDeleteRowEnabled(false);
    table.SetCurrentIndex(2);
    QTest::keyClick(&grid, Qt::Key_Down);
    EXPECT_EQ(table.CurrentIndex(), 3);
    for (auto key : {Qt::Key_Down, Qt::Key_Insert, Qt::Key_Delete}) QTest::keyClick(&grid, key);
    EXPECT_EQ(table.CurrentIndex(), 3);
    EXPECT_EQ(table.RecordCount(), 4);
    QTest::keyClick(&grid, Qt::Key_Up);
    EXPECT_EQ(table.CurrentIndex(), 2);
}

TEST_F(Grid, WheelMovesByTheSystemLineCountWhateverTheDelta) {
    QApplication::setWheelScrollLines(1);
    struct Case {
        int start, delta, end;
    } cases[] = {{0, -120, 1}, {3, 120, 2}, {0, -15, 1}, {2, 0, 2}, {3, -120, 3}};
    for (const auto& c : cases) {
        table.SetCurrentIndex(c.start);
        Wheel(c.delta);
        EXPECT_EQ(table.CurrentIndex(), c.end) << c.start << " " << c.delta;
    }
    // With three lines per step, one notch down from row 0 reaches the last row.
    QApplication::setWheelScrollLines(3);
    EXPECT_EQ(grid.GetWheelScrollLines(), 3);
    table.SetCurrentIndex(0);
    Wheel(-120);
    EXPECT_EQ(table.CurrentIndex(), 3);
}

TEST_F(Grid, HandCursorOverTitlesOnlyWithAPopulateHandler) {
    // The hand cursor comes from the handler set in SetUp. Clearing the handler restores the
    // arrow.
    EXPECT_EQ(grid.horizontalHeader()->viewport()->cursor().shape(), Qt::PointingHandCursor);
    grid.SetPopulateHandler({});
    EXPECT_EQ(grid.horizontalHeader()->viewport()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(Grid, AutoFitTakesTheWidestTrimmedTextPlusPadding) {
    // Leading and trailing blanks are trimmed before measuring. A hidden column keeps its width,
    // and auto-fit leaves the table's current row where it was.
    table.LoadFrom(QStringList{"MARK", "NAME", "CITY"}, {{0, "  Kovács és Társa Kft.  ", "X"}, {1, "Bo", "Y"}});
    grid.setColumnWidth(2, 77);
    grid.setColumnHidden(2, true);
    table.SetCurrentIndex(1);
    grid.AutoFitColumns();
    const QFontMetrics cell(grid.font()), title(grid.horizontalHeader()->font());
    EXPECT_EQ(grid.columnWidth(1), cell.horizontalAdvance("Kovács és Társa Kft.") + 15);
    // A column is as wide as its widest text, the title included, plus 15 pixels of padding.
    EXPECT_EQ(grid.columnWidth(0), std::max(title.horizontalAdvance("V."), cell.horizontalAdvance("1")) + 15);
    grid.setColumnHidden(2, false);
    EXPECT_EQ(grid.columnWidth(2), 77);
    EXPECT_EQ(table.CurrentIndex(), 1);

    table.LoadFrom(QStringList{"MARK", "NAME", "CITY"}, {});
    grid.setColumnWidth(1, 33);
    // With no rows, auto-fit leaves the widths unchanged.
    grid.AutoFitColumns();
    EXPECT_EQ(grid.columnWidth(1), 33);
}

TEST_F(Grid, CurrentRowFollowsTheTableBothWays) {
    table.SetCurrentIndex(2);
    EXPECT_EQ(grid.currentIndex().row(), 2);
    grid.setCurrentIndex(grid.model()->index(1, 1));
    EXPECT_EQ(table.CurrentIndex(), 1);
    table.SetFilter("MARK = 1");
    table.SetFiltered(true);
    // The filter keeps only the two mark-1 rows, and the grid's current row follows the table's
    // new position.
    EXPECT_EQ(grid.model()->rowCount(), 2);
    EXPECT_EQ(grid.currentIndex().row(), table.CurrentIndex());
}

// The grid selects whole rows: Tab and Shift+Tab leave it for the next and previous control
// and never move the current row (which a following Space would then tick).
TEST(GridFocus, TabAndShiftTabLeaveTheGrid) {
    TMemTable table;
    table.LoadFrom(QStringList{"MARK", "NAME", "CITY"}, {{0, "Anna", "Győr"}, {0, "Béla", "Pécs"}, {0, "Cecil", "Eger"}});
    QWidget form;
    auto* before = new QLineEdit(&form);
    auto* grid = new TZelDBGridV2(&form);
    auto* after = new QPushButton("Tovább", &form);
    auto* layout = new QVBoxLayout(&form);
    layout->addWidget(before);
    layout->addWidget(grid);
    layout->addWidget(after);
    grid->SetColumns({"MARK=V.", "NAME=Név", "CITY=Város"});
    grid->SetDataSet(&table);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QWidget* focus;
    } cases[] = {{Qt::Key_Tab, Qt::NoModifier, after}, {Qt::Key_Tab, Qt::ShiftModifier, before}, {Qt::Key_Backtab, Qt::ShiftModifier, before}};
    for (const auto& c : cases) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        table.SetCurrentIndex(0);
        grid->setFocus();
        ASSERT_TRUE(grid->hasFocus());
        QTest::keyClick(grid, c.key, c.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), c.focus);
        // Leaving the grid by Tab must not move the current row, which a following Space would
        // then tick.
        EXPECT_EQ(table.CurrentIndex(), 0);
    }
}
