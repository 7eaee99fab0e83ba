// The PDF archiving record, read back with poppler's tools (pdfinfo, pdffonts, pdftotext).
#include "backup/ArchivalRecord.h"

#include "PdfTestSupport.h"
#include "TestTemp.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <climits>

using namespace pdf_test;

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

TArchivalRecordData RecordData(const QStringList& files) {
    TArchivalRecordData data;
    data.Datum = "2024.03.15 09:41:07";
    data.ArchivFajl = "ORB_12345678_2023.zip";
    data.ArchivFajlHash = QString::fromLatin1(QCryptographicHash::hash("dossier", QCryptographicHash::Sha3_512).toHex().toUpper());
    data.CegNev = U("Példa Gyártó Kft.");
    data.Adoszam = "12345678-2-41";
    data.Konyvvizsgalo = U("Dr. Kovács Ödön");
    data.Files = files;
    return data;
}

QStringList DossierNames(int count) {
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QString("AuditDok\\Mappa %1\\Dokumentum %2.pdf").arg(i % 7).arg(i, 3, 10, QChar('0')));
    return names;
}

const QStringList kLabels = {U("Ügyfél:"), U("Archiválás dátuma:"), U("Könyvvizsgáló:"), U("Archív fájl:"),
                             U("Archív fájl (SHA3-512):"), U("Oldal:")};
const QString kFirstPageSentence = U("Archiválást követően az archiválási jegyzéket írja alá elektronikusan, hogy a "
                                     "későbbiekben bizonyíthassa az archiválás dátumát.");
const QString kNote = U("A ORB_12345678_2023.zip csak a könyvvizsgálati dosszié fájljait tartalmazza, ezért nem "
                        "alkalmas az adatok visszatöltésére, így a rendszeres mentést nem helyettesíti.");

struct PagesCase {
    int names;
    int minPages;
    int maxPages;
};

void PrintTo(const PagesCase& c, std::ostream* os) { *os << c.names; }

class RecordPagesTest : public ::testing::TestWithParam<PagesCase> {};

TEST_P(RecordPagesTest, LayoutPropertiesAndFontsAsPopplerReadsThem) {
    TestTempDir tmp;
    const QString pdf = QString::fromStdString((tmp / "ORB_12345678_2023.pdf").string());
    const TArchivalRecordData data = RecordData(DossierNames(GetParam().names));
    WriteArchivalRecord(pdf, data);

    const auto info = PdfInfo(pdf);
    const int pages = info.value("Pages").toInt();
    EXPECT_GE(pages, GetParam().minPages);
    EXPECT_LE(pages, GetParam().maxPages);
    EXPECT_TRUE(info.value("Page size").startsWith("595.28 x 841.89 pts")) << qPrintable(info.value("Page size"));
    EXPECT_EQ(info.value("Author"), "OBTools");
    EXPECT_EQ(info.value("Subject"), U("OBTools Könyvvizsgálói dosszié"));
    EXPECT_EQ(info.value("Creator"), "OBTools");
    EXPECT_EQ(info.value("Title"), U("Archiválási jegyzék: ORB_12345678_2023.zip"));

    // Every font is embedded, and they are the two the program carries.
    const QStringList fontLines = RunTool("pdffonts", {pdf}).split('\n', Qt::SkipEmptyParts).mid(2);
    QStringList families;
    for (const QString& line : fontLines) {
        const QStringList cols = line.split(' ', Qt::SkipEmptyParts);
        ASSERT_GE(cols.size(), 7) << qPrintable(line);
        EXPECT_EQ(cols[cols.size() - 5], "yes") << "not embedded: " << qPrintable(line);
        families.append(cols[0].section('+', -1));
    }
    families.removeDuplicates();
    families.sort();
    EXPECT_EQ(families, QStringList({"DejaVuSans", "DejaVuSans-Bold"}));

    const QString sentence = WithoutBlanks(kFirstPageSentence), note = WithoutBlanks(kNote);
    for (int page = 1; page <= pages; ++page) {
        SCOPED_TRACE("page " + std::to_string(page));
        const QString text = PageText(pdf, page);
        const QString bare = WithoutBlanks(text);
        EXPECT_TRUE(text.contains(U("ARCHIVÁLÁSI JEGYZÉK")));
        for (const QString& label : kLabels) EXPECT_TRUE(text.contains(label)) << qPrintable(label);
        EXPECT_TRUE(text.contains(U("Példa Gyártó Kft. (12345678-2-41)")));
        EXPECT_TRUE(text.contains("2024.03.15 09:41:07"));
        EXPECT_TRUE(text.contains(U("Dr. Kovács Ödön")));
        // The digest wraps in its two-line field: whole between its label and the page row.
        EXPECT_TRUE(bare.contains(WithoutBlanks(kLabels[4]) + data.ArchivFajlHash + "Oldal:"));
        // The layout mode of pdftotext may close up the narrow blanks around the slash.
        EXPECT_TRUE(text.contains(QRegularExpression(QString("Oldal:\\s+%1 ?/ ?%2\\s").arg(pages).arg(page))));
        EXPECT_TRUE(text.contains(QRegularExpression(U("#\\s+Fájlnév"))));
        EXPECT_EQ(bare.contains(sentence), page == 1);
        EXPECT_EQ(bare.contains(note), page == 1);
    }

    const auto rows = RecordRows(pdf);
    ASSERT_EQ(rows.size(), data.Files.size());
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, i + 1);
        EXPECT_EQ(rows[i].second, data.Files[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, RecordPagesTest,
                         ::testing::Values(PagesCase{0, 1, 1}, PagesCase{3, 1, 1}, PagesCase{150, 3, INT_MAX}),
                         [](const auto& info) { return std::to_string(info.param.names); });

// File names, company data and the archive name are shown as the text they are: no markup is
// honoured and no character is replaced.
TEST(RecordTest, ValuesAreShownAsPlainTextInFullUnicode) {
    TestTempDir tmp;
    const QString pdf = QString::fromStdString((tmp / "r.pdf").string());
    const QStringList names = {"<b>x&amp;y</b>.txt", U("AuditDok\\Árvíz tűrő tükörfúrógép.txt"),
                               U("Munkalap\\„Idézet” – jegyzet.docx"), U("Iktato\\bejovo\\masolat\\Őszi űrlap <br/>.pdf")};
    TArchivalRecordData data = RecordData(names);
    data.CegNev = U("<i>Kovács & Fia</i> Kft.");
    data.Adoszam = "&lt;1&gt;";
    data.Konyvvizsgalo = U("Dr. <u>Őry Ügyes</u>");
    data.ArchivFajl = U("<b>Ű</b>.zip");
    WriteArchivalRecord(pdf, data);

    const QString text = PageText(pdf, 1);
    EXPECT_TRUE(text.contains(U("<i>Kovács & Fia</i> Kft. (&lt;1&gt;)")));
    EXPECT_TRUE(text.contains(U("Dr. <u>Őry Ügyes</u>")));
    EXPECT_TRUE(text.contains(U("Archív fájl:")));
    EXPECT_TRUE(WithoutBlanks(text).contains(WithoutBlanks(U("A <b>Ű</b>.zip csak a könyvvizsgálati"))));
    const auto rows = RecordRows(pdf);
    ASSERT_EQ(rows.size(), names.size());
    for (int i = 0; i < names.size(); ++i) EXPECT_EQ(rows[i].second, names[i]);
}

// Long names are listed whole: they wrap inside their column and the rows after them follow.
// Every character of a name is drawn: one the carried fonts lack comes from a font of the system
// that has it, embedded like the others; one that no font has is shown as its code point. Names in
// CJK (the system's CJK font comes with the program's packages), Arabic, with an emoji and with a
// combining accent.
TEST(RecordTest, EveryCharacterOfANameIsDrawnOrShownAsItsCodePoint) {
    TestTempDir tmp;
    const QString pdf = QString::fromStdString((tmp / "r.pdf").string());
    const QString cjk = U("AuditDok\\漢字 – jel.txt");
    const QStringList names = {cjk, U("AuditDok\\تقرير.pdf"), U("Munkalap\\\U0001F600 mosoly.txt"),
                               U("Munkalap\\Ke\u0301sz.txt")};
    WriteArchivalRecord(pdf, RecordData(names));

    const auto rows = RecordRows(pdf);
    ASSERT_EQ(rows.size(), names.size());
    static const QRegularExpression codePoint("<U\\+([0-9A-F]{4,6})>");
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        // The row as drawn, with each code point shown read back as its character.
        QString shown = rows[i].second;
        for (auto m = codePoint.match(shown); m.hasMatch(); m = codePoint.match(shown)) {
            const char32_t c = m.captured(1).toUInt(nullptr, 16);
            shown.replace(m.capturedStart(), m.capturedLength(), QString::fromUcs4(&c, 1));
        }
        // pdftotext gives joined Arabic letters as their presentation forms, inside direction marks.
        shown.remove(QRegularExpression(QString::fromUtf8("[\u202A-\u202E\u2066-\u2069]")));
        EXPECT_EQ(shown.normalized(QString::NormalizationForm_KC), names[i].normalized(QString::NormalizationForm_KC))
            << rows[i].second.toStdString();
    }
    EXPECT_EQ(rows[0].second, cjk);
    EXPECT_FALSE(rows[3].second.contains('<'));  // the carried fonts have the accent

    const QStringList fontLines = RunTool("pdffonts", {pdf}).split('\n', Qt::SkipEmptyParts).mid(2);
    ASSERT_GE(fontLines.size(), 3);  // a font of the system beside the two carried ones
    for (const QString& line : fontLines) {
        const QStringList cols = line.split(' ', Qt::SkipEmptyParts);
        ASSERT_GE(cols.size(), 7) << qPrintable(line);
        EXPECT_EQ(cols[cols.size() - 5], "yes") << "not embedded: " << qPrintable(line);
    }
}

TEST(RecordTest, LongNamesWrapInsideTheirColumn) {
    TestTempDir tmp;
    const QString pdf = QString::fromStdString((tmp / "r.pdf").string());
    QString solid = "Munkalap\\";
    while (solid.size() < 300) solid += U("hosszúnév_ő_ű_");
    solid = solid.left(296) + ".txt";
    QString words = "AuditDok\\";
    while (words.size() < 300) words += U("nagyon hosszú fájlnév ");
    words = words.left(296) + ".pdf";
    ASSERT_EQ(solid.size(), 300);
    ASSERT_EQ(words.size(), 300);
    WriteArchivalRecord(pdf, RecordData({"a.txt", solid, words, "z.txt"}));

    const QString text = PageText(pdf, 1);
    const QString bare = WithoutBlanks(text);
    for (const QString& name : {solid, words}) {
        EXPECT_TRUE(bare.contains(WithoutBlanks(name))) << "not whole: " << qPrintable(name);
        EXPECT_FALSE(text.contains(name)) << "not wrapped: " << qPrintable(name);
    }
    const auto rows = RecordRows(pdf);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].second, "a.txt");
    EXPECT_EQ(rows[3], qMakePair(4, QString("z.txt")));

    // No word reaches past the right margin (5 mm from the edge of a 595.28 pt page).
    const QString boxes = RunTool("pdftotext", {"-bbox", "-f", "1", "-l", "1", pdf, "-"});
    static const QRegularExpression xMax("xMax=\"([0-9.]+)\"");
    int words_ = 0;
    for (auto it = xMax.globalMatch(boxes); it.hasNext(); ++words_)
        EXPECT_LE(it.next().captured(1).toDouble(), 595.28 - 5 * 72 / 25.4 + 0.5);
    EXPECT_GT(words_, 50);
}

TEST(RecordTest, ReplacesAnOlderFileAndLeavesNoTemporaryFile) {
    TestTempDir tmp;
    const QString pdf = QString::fromStdString((tmp / "r.pdf").string());
    {
        QFile old(pdf);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old record");
    }
    WriteArchivalRecord(pdf, RecordData({"a.txt"}));
    EXPECT_EQ(PdfInfo(pdf).value("Pages"), "1");
    EXPECT_EQ(QDir(QString::fromStdString(tmp.str())).entryList(QDir::Files | QDir::Hidden), QStringList({"r.pdf"}));
}

TEST(RecordTest, UnwritableTargetRaisesWithTheReason) {
    TestTempDir tmp;
    const QString pdf = QString::fromStdString((tmp / "missing" / "r.pdf").string());
    try {
        WriteArchivalRecord(pdf, RecordData({"a.txt"}));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(pdf)) << e.what();
    }
    EXPECT_FALSE(QFile::exists(pdf));
}

// Hungarian order without regard to letter case; names that collate equal by their raw text.
TEST(RecordTest, SortUsesHungarianCollationIgnoringCase) {
    struct Case {
        QStringList input, expected;
    };
    const Case cases[] = {
        {{"b.txt", "a.txt", "A.txt"}, {"A.txt", "a.txt", "b.txt"}},
        {{"Zebra.doc", "alma.doc", "Körte.doc"}, {"alma.doc", U("Körte.doc"), "Zebra.doc"}},
        // "cs" is a letter of its own after "c"; "ö" comes after every "o" word and before "p".
        {{"csak.txt", "cukor.txt"}, {"cukor.txt", "csak.txt"}},
        {{"pap.txt", U("öt.txt"), "ott.txt"}, {"ott.txt", U("öt.txt"), "pap.txt"}},
        {{"AuditDok\\B.txt", "AuditDok\\a\\c.txt"}, {"AuditDok\\a\\c.txt", "AuditDok\\B.txt"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        QStringList files = c.input;
        SortArchivalRecordFiles(files);
        EXPECT_EQ(files, c.expected) << qPrintable(c.input.join(", "));
    }
}

}  // namespace
