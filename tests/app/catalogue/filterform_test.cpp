/*
 * Exercises the catalogue filter dialog through Qt's test helpers on a fixture installation. Each
 * test logs in as admin, opens the form, and checks one area: the combo contents, the filter
 * expression built from combo choices, marks set by clicks, keys and menu actions, Esc, an empty
 * catalogue, or a failing creation. The fixture swaps in an end-program handler that only counts
 * calls, and restores the previous handler afterwards. BoxRecorder collects every message box
 * shown, so most tests end by asserting that none appeared. Marks are read directly from the
 * shared table behind the grid through T().
 */
#include "common/ComputerId.h"
#include "FormsTestSupport.h"
#include "catalogue/ZelDBGridV2.h"
#include "catalogue/tmpDBFilter.h"

#include <QAction>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <zlib.h>

namespace {

struct FilterForm : ::testing::Test {
    Installation inst{fixtures::FixtureOptions{std::nullopt, false, false}};
    BoxRecorder boxes;
    int ended = 0;
    // Holds the handler replaced in SetUp so TearDown can put it back; otherwise the counting
    // lambda, which captures this fixture, would stay installed after the fixture is gone.
    TEndProgramHandler previousEnd;
    std::unique_ptr<TTemplateDBFilter> form;

    void SetUp() override {
        previousEnd = SetEndProgramHandler([this] { ++ended; });
        ASSERT_TRUE(inst.data->Login("admin", fixtures::kDemoPassword));
    }
    void TearDown() override { SetEndProgramHandler(previousEnd); }

    void Open() {
        // CreateForm hands back a raw pointer that the unique_ptr now owns; it is null when
        // creation fails, as the last test relies on.
        form.reset(TTemplateDBFilter::CreateForm<TTemplateDBFilter>(nullptr));
        ASSERT_TRUE(form);
        form->show();
        // Waiting until the window is exposed gives the grid real geometry, which ClickCell and
        // the header click depend on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
        form->Grid()->setFocus();
    }
    QComboBox* Combo(const char* name) const { return form->findChild<QComboBox*>(name); }
    // Assumes a line edit with this object name exists; findChild gives null otherwise.
    QString Field(const char* name) const { return form->findChild<QLineEdit*>(name)->text(); }
    TMemTable* T() const { return inst.Table(); }
    int Mark(int row) const { return T()->Value(row, "DB_SELECTED").toInt(); }
    // Collects the ids of every ticked record, including ones the current filter hides, sorted so
    // comparisons do not depend on the table's order.
    QList<int> Ticked() const {
        QList<int> ids;
        T()->DisableControls();
        const bool filtered = T()->Filtered();
        const QString filter = T()->Filter();
        // The filter is switched off only for the scan, then its text and on/off state are
        // restored in that order, all between DisableControls and EnableControls.
        T()->SetFiltered(false);
        for (int i = 0; i < T()->RecordCount(); ++i)
            if (Mark(i) == 1) ids.append(T()->Value(i, "DB_ID").toInt());
        T()->SetFilter(filter);
        T()->SetFiltered(filtered);
        T()->EnableControls();
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Clicks the centre of the cell's rectangle in viewport coordinates; row and column follow the
    // grid's display order.
    void ClickCell(int row, int column) {
        auto* grid = form->Grid();
        const QRect r = grid->visualRect(grid->model()->index(row, column));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, r.center());
    }
};

}  // namespace

TEST_F(FilterForm, ShowsProgramInformationAndFillsTheCombos) {
    Open();
    EXPECT_EQ(form->windowTitle(), AppTitle());
    EXPECT_EQ(Field("dfDBUri"), QString::fromUtf8("adatok\\RIVEDEVA.GDB"));
    EXPECT_EQ(Field("dfDBType"), "Helyi");
    EXPECT_EQ(Field("dfOBFolder"), AppFolder);
    EXPECT_TRUE(AppFolder.endsWith('/'));
    EXPECT_EQ(Field("dfOBUsername"), "Admin");  // as stored, not as typed
    EXPECT_TRUE(Field("dfOperationMode") == "Helyi" || Field("dfOperationMode").startsWith(QString::fromUtf8("Távoli asztal (")));
    const QString id = Field("dfComputerID");
    EXPECT_EQ(id, GetComputerIdText());
    // The computer id is expected to be exactly eight uppercase hex digits.
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}$").match(id).hasMatch()) << id.toStdString();
    QFile machine("/etc/machine-id");
    // When /etc/machine-id is readable and non-empty, the id must equal the zlib CRC-32 of its
    // trimmed contents, starting from 0.
    if (machine.open(QIODevice::ReadOnly)) {
        const QByteArray m = machine.readAll().trimmed();
        if (!m.isEmpty())
            EXPECT_EQ(id.toUInt(nullptr, 16), quint32(crc32(0, reinterpret_cast<const Bytef*>(m.constData()), uInt(m.size()))));
    }

    // Every combo starts with "-", meaning no restriction, and must show it selected.
    struct Case {
        const char* combo;
        QStringList items;
    } cases[] = {
        {"cmbYearFrom", {"-", "2021", "2022", "2023"}},
        {"cmbYearTo", {"-", "2021", "2022", "2023"}},
        {"cmbName",
         {"-", QString::fromUtf8("„Gyöngy” – Ünnepi Egyesület"), QString::fromUtf8("Árvíztűrő Tükörfúrógép Kft."),
          QString::fromUtf8("O'Brien és Társa Bt."), QString::fromUtf8("Őszibarack Zrt.")}},
        // first seen order; "kft." is the same type as "Kft." for the listing
        {"cmbType", {"-", "Kft.", "Zrt.", QString::fromUtf8("Egyesület")}},
        {"cmbRegistrationCode", {"-", "R-001", "R-017", "R-020"}},  // blank codes are left out
        {"cmbGroup", {"-", "Budapest", QString::fromUtf8("Vidék")}},  // NULL and empty groups left out
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.combo);
        EXPECT_EQ(Items(Combo(c.combo)), c.items);
        EXPECT_EQ(Combo(c.combo)->currentIndex(), 0);
    }
    // Default order: year, then company name; the orphan row is not listed.
    EXPECT_EQ(VisibleIds(T()), QList<int>({4, 1, 5, 2, 3}));
    EXPECT_FALSE(T()->Filtered());
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(FilterForm, CombosBuildTheFilterExpression) {
    Open();
    struct Choice {
        const char* combo;
        QString text;
    };
    // Each case lists the user choices, the exact expression expected, and the ids left visible in
    // grid order. An inverted year range such as from 2023 to 2022 is kept as typed and matches
    // nothing. Apostrophes are doubled inside quoted values. Picking "-" after a name drops that
    // condition, so the expression is empty and the filter is off.
    struct Case {
        std::vector<Choice> choices;
        QString expression;
        QList<int> ids;
    } cases[] = {
        {{{"cmbYearFrom", "2023"}, {"cmbYearTo", "2022"}}, "DB_DATAYEAR >= 2023 AND DB_DATAYEAR <= 2022", {}},
        {{{"cmbYearFrom", "2022"}}, "DB_DATAYEAR >= 2022", {1, 5, 2, 3}},
        {{{"cmbName", QString::fromUtf8("O'Brien és Társa Bt.")}},
         QString::fromUtf8("CEG_NAME = 'O''Brien és Társa Bt.'"), {3}},
        {{{"cmbType", "Kft."}}, "CEG_TYPE = 'Kft.'", {1, 2}},  // not the "kft." company
        {{{"cmbYearTo", "2023"}, {"cmbRegistrationCode", "R-017"}, {"cmbGroup", QString::fromUtf8("Vidék")}},
         QString::fromUtf8("DB_DATAYEAR <= 2023 AND DB_SORREND = 'R-017' AND DB_CSOPORT = 'Vidék'"), {3}},
        {{{"cmbName", QString::fromUtf8("Őszibarack Zrt.")}, {"cmbName", "-"}}, "", {4, 1, 5, 2, 3}},
    };
    for (const auto& c : cases) {
        // Clearing first keeps choices from one case from leaking into the next.
        form->btnClearFilterClick();
        for (const auto& ch : c.choices) Choose(Combo(ch.combo), ch.text);
        SCOPED_TRACE(c.expression.toStdString());
        EXPECT_EQ(form->FilterFromCombos(), c.expression);
        EXPECT_EQ(T()->Filtered(), !c.expression.isEmpty());
        EXPECT_EQ(T()->Filter(), c.expression);
        EXPECT_EQ(VisibleIds(T()), c.ids);
        // The grid's model must show exactly as many rows as the filtered table.
        EXPECT_EQ(form->Grid()->model()->rowCount(), c.ids.size());
    }
    // A change made by code is not the user's: the filter stays as it was.
    form->btnClearFilterClick();
    // setCurrentIndex is a programmatic change, unlike Choose, so no filter is applied.
    Combo("cmbYearFrom")->setCurrentIndex(3);
    EXPECT_FALSE(T()->Filtered());
    Combo("cmbYearFrom")->setCurrentIndex(0);
    // The clear button puts every combo back to "-" and switches the filter off.
    Choose(Combo("cmbGroup"), "Budapest");
    // RecordCount here counts only the records the filter lets through.
    EXPECT_EQ(T()->RecordCount(), 2);
    QTest::mouseClick(form->findChild<QPushButton*>("btnClearFilter"), Qt::LeftButton);
    for (const char* n : {"cmbYearFrom", "cmbYearTo", "cmbName", "cmbType", "cmbRegistrationCode", "cmbGroup"})
        EXPECT_EQ(Combo(n)->currentIndex(), 0) << n;
    EXPECT_FALSE(T()->Filtered());
    EXPECT_EQ(T()->RecordCount(), 5);
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(FilterForm, ClicksAndKeysSetTheMarks) {
    Open();
    // A click counts only in the check column.
    ClickCell(1, 2);
    EXPECT_EQ(T()->CurrentIndex(), 1);
    EXPECT_EQ(Ticked(), QList<int>{});
    ClickCell(1, 0);
    EXPECT_EQ(Ticked(), QList<int>({1}));
    ClickCell(1, 0);
    EXPECT_EQ(Ticked(), QList<int>{});

    auto* grid = form->Grid();
    T()->SetCurrentIndex(0);
    QTest::keyClick(grid, Qt::Key_Insert);  // sets 1, next row
    EXPECT_EQ(Mark(0), 1);
    EXPECT_EQ(T()->CurrentIndex(), 1);
    QTest::keyClick(grid, Qt::Key_Insert);
    EXPECT_EQ(Mark(1), 1);
    T()->SetCurrentIndex(0);
    QTest::keyClick(grid, Qt::Key_Delete);  // sets 0, next row
    EXPECT_EQ(Mark(0), 0);
    EXPECT_EQ(Mark(1), 1);
    EXPECT_EQ(T()->CurrentIndex(), 1);
    EXPECT_EQ(T()->RecordCount(), 5);  // the grid's guards add or remove no row

    // Space on the last row toggles it, and the last row stays current.
    T()->SetCurrentIndex(4);
    // On the last row Space toggles the mark but has no next row to move to.
    QTest::keyClick(grid, Qt::Key_Space);
    EXPECT_EQ(Mark(4), 1);
    EXPECT_EQ(T()->CurrentIndex(), 4);
    QTest::keyClick(grid, Qt::Key_Space);
    EXPECT_EQ(Mark(4), 0);
    EXPECT_EQ(T()->CurrentIndex(), 4);
    EXPECT_EQ(grid->currentIndex().row(), 4);

    // A title click: the current row becomes the first in the new order with the same mark.
    T()->SetValue(RowOfId(T(), 3), "DB_SELECTED", 1);  // O'Brien (2023)
    T()->SetCurrentIndex(RowOfId(T(), 3));
    const QHeaderView* h = grid->horizontalHeader();
    // Clicks the middle of header section 2, which sorts by CEG_NAME.
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(2) + h->sectionSize(2) / 2, h->height() / 2));
    EXPECT_EQ(T()->SortFields(), "CEG_NAME");
    // By name: „Gyöngy” (5), Árvíztűrő (1, ticked), Árvíztűrő (2), O'Brien (3, ticked), Őszibarack (4).
    EXPECT_EQ(VisibleIds(T()), QList<int>({5, 1, 2, 3, 4}));
    // Marks at this point are ids 1 and 3: Insert ticked id 1 on row 1, Delete cleared id 4, and
    // id 3 was set just above. Id 3 is ticked, so the new current row is id 1, the first ticked
    // record in the order 5, 1, 2, 3, 4.
    EXPECT_EQ(T()->FieldByName("DB_ID").toInt(), 1);
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(FilterForm, CheckAllTouchesOnlyTheRowsShownAndKeepsTheCurrentRow) {
    Open();
    // Id 4 is ticked before the 2023 filter hides it, to show that bulk actions spare hidden rows.
    T()->SetValue(RowOfId(T(), 4), "DB_SELECTED", 1);
    Choose(Combo("cmbYearFrom"), "2023");
    ASSERT_EQ(VisibleIds(T()), QList<int>({5, 2, 3}));
    // Visible index 1 is id 2, which must stay current through every bulk action below.
    T()->SetCurrentIndex(1);
    QTest::keyClick(form->Grid(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(Ticked(), QList<int>({2, 3, 4, 5}));
    EXPECT_EQ(T()->FieldByName("DB_ID").toInt(), 2);
    QTest::keyClick(form->Grid(), Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(Ticked(), QList<int>({4}));  // the hidden row keeps its mark
    EXPECT_EQ(T()->FieldByName("DB_ID").toInt(), 2);
    // The check button ticks the visible rows, as Ctrl+A does.
    QTest::mouseClick(form->findChild<QPushButton*>("btnFilterCheck"), Qt::LeftButton);
    EXPECT_EQ(Ticked(), QList<int>({2, 3, 4, 5}));
    // The grid's context menu holds exactly two actions: tick all, then clear marks.
    ASSERT_EQ(form->GridMenu()->actions().size(), 2);
    EXPECT_EQ(form->GridMenu()->actions()[0]->text(), QString::fromUtf8("Összes kijelölése"));
    EXPECT_EQ(form->GridMenu()->actions()[1]->text(), QString::fromUtf8("Kijelölés törlése"));
    form->GridMenu()->actions()[1]->trigger();
    EXPECT_EQ(Ticked(), QList<int>({4}));
}

TEST_F(FilterForm, EscCancelsTheForm) {
    Open();
    Combo("cmbName")->setFocus();
    // Esc pressed on a combo, not only on the grid, rejects and hides the dialog.
    QTest::keyClick(Combo("cmbName"), Qt::Key_Escape);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->result(), QDialog::Rejected);
}

TEST_F(FilterForm, AnEmptyCatalogueOffersNothingToTick) {
    // With no registry rows, each combo offers only "-".
    inst.Registry({"DELETE FROM dbreg"});
    Open();
    EXPECT_EQ(T()->RecordCount(), 0);
    for (const char* n : {"cmbYearFrom", "cmbYearTo", "cmbName", "cmbType", "cmbRegistrationCode", "cmbGroup"})
        EXPECT_EQ(Items(Combo(n)), QStringList({"-"})) << n;
    auto* grid = form->Grid();
    // Keys and a click near the empty viewport's top-left corner must neither add rows nor raise a
    // message box.
    for (auto key : {Qt::Key_Space, Qt::Key_Insert, Qt::Key_Delete, Qt::Key_Down}) QTest::keyClick(grid, key);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::keyClick(grid, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(T()->RecordCount(), 0);
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(FilterForm, ACreationErrorIsShownAndEndsTheProgram) {
    // Without the ini file and with empty server settings, creation fails. CreateForm then returns
    // null, shows one error box, and calls the end-program handler exactly once.
    QFile::remove(inst.inst.IniFile);
    inst.data->ServerSettings = TDBInfo{};
    form.reset(TTemplateDBFilter::CreateForm<TTemplateDBFilter>(nullptr));
    EXPECT_FALSE(form);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].Text, QString::fromUtf8("Az orbisca.ini nem tartalmaz adatbázis adatokat!"));
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    EXPECT_EQ(ended, 1);
}
