// The PDF archiving record: layout, painting and the finished file.
//
// Page (A4 portrait, 5 mm margins on every side):
//   header, on every page: the centred bold title; six rows of a label and a value (the digest
//     field at least two lines high, so that its 128 digits wrap); a line across the page;
//   first page only: the sentence with its bold word; the rounded dash-dot-dot box with its drop
//     shadow around the justified note that names the archive in bold; a line;
//   column headings "#" and "Fájlnév" in bold with a line under them, on every page;
//   one numbered row per stored name; a long name wraps inside its column and the row grows.
//
// Pass 1 lays out every text and distributes the rows over the pages; pass 2 paints, so every
// page knows the page count. All values are laid out as plain text: nothing is parsed.
#include "backup/ArchivalRecord.h"
#include "RoadSteps.h"
#include "common/RunTemporaries.h"
#include "common/ZelFunctions.h"

#include <QBuffer>
#include <QCollator>
#include <QCollatorSortKey>
#include <QFont>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QRawFont>
#include <QHash>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextCharFormat>
#include <QTextLayout>

// qpdf's own smart pointers are not used here: take its std::shared_ptr interface only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

// --- texts of the record ---
const QString kTitle = QStringLiteral("ARCHIVÁLÁSI JEGYZÉK");
const QString kLabelCustomer = QStringLiteral("Ügyfél:");
const QString kLabelDate = QStringLiteral("Archiválás dátuma:");
const QString kLabelAuditor = QStringLiteral("Könyvvizsgáló:");
const QString kLabelArchive = QStringLiteral("Archív fájl:");
const QString kLabelDigest = QStringLiteral("Archív fájl (SHA3-512):");
const QString kLabelPage = QStringLiteral("Oldal:");
const QString kSignBefore = QStringLiteral("Archiválást követően az archiválási jegyzéket írja alá ");
const QString kSignBold = QStringLiteral("elektronikusan");
const QString kSignAfter = QStringLiteral(", hogy a későbbiekben bizonyíthassa az archiválás dátumát.");
const QString kNoteBefore = QStringLiteral("A ");
const QString kNoteAfter = QStringLiteral(
    " csak a könyvvizsgálati dosszié fájljait tartalmazza, ezért nem alkalmas az adatok "
    "visszatöltésére, így a rendszeres mentést nem helyettesíti.");
const QString kHeadingNumber = QStringLiteral("#");
const QString kHeadingName = QStringLiteral("Fájlnév");

// --- document properties ---
const char* const kAuthor = "OBTools";
const char* const kCreator = "OBTools";
const char* const kSubject = "OBTools Könyvvizsgálói dosszié";
const QString kDocumentTitle = QStringLiteral("Archiválási jegyzék: %1");  // the archive's file name

// --- geometry, in millimetres, and type sizes, in points ---
constexpr int kResolution = 1200;  // dots per inch of the painter's coordinates
constexpr qreal kMargin = 5.0;
constexpr qreal kTitleSize = 14.0;
constexpr qreal kTextSize = 9.0;
constexpr qreal kTitleGap = 3.0;        // under the title
constexpr qreal kLabelWidth = 44.0;     // the label column of the header
constexpr qreal kValueIndent = 46.0;    // where the header's values begin
constexpr qreal kHeaderRowGap = 0.6;
constexpr qreal kRuleGapAbove = 1.5;
constexpr qreal kRuleGapBelow = 2.5;
constexpr qreal kRuleWidth = 0.3;
constexpr qreal kSentenceGap = 3.0;     // between the sentence and the box
constexpr qreal kBoxPadding = 3.0;
constexpr qreal kBoxRadius = 2.0;
constexpr qreal kShadowOffset = 1.2;
constexpr qreal kFrameWidth = 0.35;
constexpr qreal kNumberWidth = 16.0;    // the "#" column, right-aligned
constexpr qreal kNameIndent = 19.0;     // where the "Fájlnév" column begins
constexpr qreal kHeadingRuleGap = 0.8;  // between the headings and their line
constexpr qreal kHeadingGap = 2.0;      // between the headings' line and the first row
constexpr qreal kRowGap = 0.6;

// The family of the fonts the program carries, registered once per process.
QString RecordFontFamily() {
    static QString family;
    if (family.isEmpty()) {
        const int regular = QFontDatabase::addApplicationFont(QStringLiteral(":/obtools/fonts/DejaVuSans.ttf"));
        const int bold = QFontDatabase::addApplicationFont(QStringLiteral(":/obtools/fonts/DejaVuSans-Bold.ttf"));
        if (regular < 0 || bold < 0)
            throw std::runtime_error("A jegyzőkönyv betűtípusa nem tölthető be.");
        family = QFontDatabase::applicationFontFamilies(regular).value(0);
        if (family.isEmpty()) throw std::runtime_error("A jegyzőkönyv betűtípusa nem tölthető be.");
    }
    return family;
}

QFont RecordFont(qreal pointSize, bool bold) {
    QFont font(RecordFontFamily());
    font.setPointSizeF(pointSize);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// The text as the record can draw it: a character that neither the carried fonts nor any
// scalable font of the system (Qt falls back to those, and the PDF embeds them) has, and any
// character beyond U+FFFF, is shown as its code point, "<U+6F22>", so that no part of a name
// silently goes missing from the page or from its text. Invisible format characters (joiners,
// direction marks, variation selectors) are kept as they are.
class TDrawableText {
public:
    explicit TDrawableText(const QFont& font) : primary_(QRawFont::fromFont(font)) {}

    QString operator()(const QString& text) {
        bool plain = true;
        for (const QChar c : text) plain = plain && c.unicode() >= 0x20 && c.unicode() < 0x7F;
        if (plain) return text;
        QString out;
        out.reserve(text.size());
        for (const char32_t c : text.toUcs4()) {
            if (Drawable(c)) out += QString::fromUcs4(&c, 1);
            else out += QStringLiteral("<U+%1>").arg(QString::number(uint(c), 16).toUpper().rightJustified(4, QLatin1Char('0')));
        }
        return out;
    }

private:
    bool Drawable(char32_t c) {
        if (c >= 0x20 && c < 0x7F) return true;
        const QChar::Category category = QChar::category(c);
        if (category == QChar::Other_Format || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF))
            return true;
        if (category == QChar::Other_Control || category == QChar::Other_Surrogate) return false;
        // Qt's PDF writer maps only glyphs of the Basic Multilingual Plane back to text: a glyph
        // of a character beyond it would be drawn but read back as nothing.
        if (c > 0xFFFF) return false;
        if (primary_.supportsCharacter(c)) return true;
        const auto known = drawable_.constFind(c);
        if (known != drawable_.constEnd()) return *known;
        const auto& fonts = SystemFonts();
        const bool drawable =
            std::any_of(fonts.begin(), fonts.end(), [c](const QRawFont& f) { return f.supportsCharacter(c); });
        drawable_.insert(c, drawable);
        return drawable;
    }

    // The scalable fonts of the system, one per family, loaded once per process.
    static const std::vector<QRawFont>& SystemFonts() {
        static const std::vector<QRawFont> fonts = [] {
            std::vector<QRawFont> out;
            for (const QString& family : QFontDatabase::families()) {
                if (!QFontDatabase::isSmoothlyScalable(family)) continue;
                QFont font(family);
                font.setStyleStrategy(QFont::NoFontMerging);
                const QRawFont raw = QRawFont::fromFont(font);
                // A stand-in that claims every character (U+0378 is unassigned) draws boxes.
                if (raw.isValid() && !raw.supportsCharacter(0x0378u)) out.push_back(raw);
            }
            return out;
        }();
        return fonts;
    }

    QRawFont primary_;
    QHash<char32_t, bool> drawable_;
};

TArchivalRecordData DrawableData(const TArchivalRecordData& data, const QFont& font) {
    TDrawableText drawable(font);
    TArchivalRecordData out;
    out.Datum = drawable(data.Datum);
    out.ArchivFajl = drawable(data.ArchivFajl);
    out.ArchivFajlHash = drawable(data.ArchivFajlHash);
    out.CegNev = drawable(data.CegNev);
    out.Adoszam = drawable(data.Adoszam);
    out.Konyvvizsgalo = drawable(data.Konyvvizsgalo);
    out.Files.reserve(data.Files.size());
    for (const QString& name : data.Files) out.Files.append(drawable(name));
    return out;
}

QTextLayout::FormatRange BoldRange(qsizetype start, qsizetype length) {
    QTextLayout::FormatRange range;
    range.start = int(start);
    range.length = int(length);
    range.format.setFontWeight(QFont::Bold);
    return range;
}

// One text laid out into lines of a given width, from y = 0 downwards.
class TTextBlock {
public:
    TTextBlock() = default;
    TTextBlock(const QString& text, const QFont& font, QPaintDevice* device, qreal width,
               Qt::Alignment alignment, const QList<QTextLayout::FormatRange>& formats = {})
        : layout_(std::make_unique<QTextLayout>(text, font, device)) {
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setAlignment(alignment);
        layout_->setTextOption(option);
        layout_->setFormats(formats);
        layout_->beginLayout();
        for (;;) {
            QTextLine line = layout_->createLine();
            if (!line.isValid()) break;
            line.setLeadingIncluded(true);
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height_));
            height_ += line.height();
        }
        layout_->endLayout();
    }

    qreal Height() const { return height_; }
    int LineCount() const { return layout_->lineCount(); }
    qreal LineTop(int i) const { return layout_->lineAt(i).y(); }
    qreal LineHeight(int i) const { return layout_->lineAt(i).height(); }
    // Height of the first line: a single line of this font.
    qreal FirstLineHeight() const { return LineCount() > 0 ? LineHeight(0) : 0; }

    void Draw(QPainter& painter, const QPointF& at) const { layout_->draw(&painter, at); }
    // Draws lines [first, end) so that line `first` has its top at `at`.
    void DrawLines(QPainter& painter, const QPointF& at, int first, int end) const {
        const qreal shift = LineTop(first);
        for (int i = first; i < end; ++i)
            layout_->lineAt(i).draw(&painter, at - QPointF(0, shift));
    }

private:
    std::unique_ptr<QTextLayout> layout_;
    qreal height_ = 0;
};

// A part of a row on one page: lines [first, end) of row `row`, with its top at `top`.
struct TRowPiece {
    int row = 0;
    int first = 0;
    int end = 0;
    qreal top = 0;
};

class TRecordLayout {
public:
    TRecordLayout(QPdfWriter& writer, const TArchivalRecordData& data)
        : device_(&writer),
          mm_(kResolution / 25.4),
          width_(writer.width()),
          height_(writer.height()),
          title_(RecordFont(kTitleSize, true)),
          text_(RecordFont(kTextSize, false)),
          bold_(RecordFont(kTextSize, true)) {
        LayOutHeader(data);
        LayOutFirstPageBlock(data);
        LayOutHeadings();
        LayOutRows(data.Files);
        Paginate();
    }

    int PageCount() const { return int(pages_.size()); }

    void PaintPage(QPainter& painter, int page) const {
        qreal y = PaintHeader(painter, page);
        if (page == 0) y = PaintFirstPageBlock(painter, y);
        PaintHeadings(painter, y);
        for (const TRowPiece& piece : pages_[size_t(page)]) PaintRow(painter, piece);
    }

private:
    qreal Mm(qreal millimetres) const { return millimetres * mm_; }

    // --- pass 1 ---

    void LayOutHeader(const TArchivalRecordData& data) {
        titleBlock_ = TTextBlock(kTitle, title_, device_, width_, Qt::AlignHCenter);
        const qreal valueWidth = width_ - Mm(kValueIndent);
        const QString customer = QStringLiteral("%1 (%2)").arg(data.CegNev, data.Adoszam);
        const QString values[] = {customer, data.Datum, data.Konyvvizsgalo, data.ArchivFajl, data.ArchivFajlHash};
        const QString labels[] = {kLabelCustomer, kLabelDate, kLabelAuditor, kLabelArchive, kLabelDigest, kLabelPage};
        for (int i = 0; i < 6; ++i)
            labelBlocks_.emplace_back(labels[i], text_, device_, Mm(kLabelWidth), Qt::AlignLeft);
        for (const QString& value : values)
            valueBlocks_.emplace_back(value, text_, device_, valueWidth, Qt::AlignLeft);
        lineHeight_ = labelBlocks_[0].FirstLineHeight();

        qreal y = titleBlock_.Height() + Mm(kTitleGap);
        for (int i = 0; i < 6; ++i) {
            headerRowTops_.push_back(y);
            qreal h = labelBlocks_[size_t(i)].Height();
            if (i < 5) h = std::max(h, valueBlocks_[size_t(i)].Height());
            if (i == 4) h = std::max(h, 2 * lineHeight_);  // the digest field is two lines high
            y += h + Mm(kHeaderRowGap);
        }
        headerRuleY_ = y + Mm(kRuleGapAbove);
        headerHeight_ = headerRuleY_ + Mm(kRuleGapBelow);
    }

    void LayOutFirstPageBlock(const TArchivalRecordData& data) {
        const QString sentence = kSignBefore + kSignBold + kSignAfter;
        sentenceBlock_ = TTextBlock(sentence, text_, device_, width_, Qt::AlignLeft,
                                    {BoldRange(kSignBefore.size(), kSignBold.size())});
        const QString note = kNoteBefore + data.ArchivFajl + kNoteAfter;
        const qreal boxWidth = width_ - Mm(kShadowOffset);
        noteBlock_ = TTextBlock(note, text_, device_, boxWidth - 2 * Mm(kBoxPadding), Qt::AlignJustify,
                                {BoldRange(kNoteBefore.size(), data.ArchivFajl.size())});
        const qreal boxTop = sentenceBlock_.Height() + Mm(kSentenceGap);
        boxRect_ = QRectF(0, boxTop, boxWidth, noteBlock_.Height() + 2 * Mm(kBoxPadding));
        blockRuleY_ = boxRect_.bottom() + Mm(kShadowOffset) + Mm(kSentenceGap);
        blockHeight_ = blockRuleY_ + Mm(kRuleGapBelow);
    }

    void LayOutHeadings() {
        headingNumber_ = TTextBlock(kHeadingNumber, bold_, device_, Mm(kNumberWidth), Qt::AlignRight);
        headingName_ = TTextBlock(kHeadingName, bold_, device_, NameWidth(), Qt::AlignLeft);
        headingRuleY_ = headingName_.Height() + Mm(kHeadingRuleGap);
        headingsHeight_ = headingRuleY_ + Mm(kHeadingGap);
    }

    void LayOutRows(const QStringList& files) {
        rows_.reserve(size_t(files.size()));
        for (const QString& name : files)
            rows_.emplace_back(name, text_, device_, NameWidth(), Qt::AlignLeft);
    }

    qreal NameWidth() const { return width_ - Mm(kNameIndent); }
    qreal BodyTop(int page) const { return headerHeight_ + (page == 0 ? blockHeight_ : 0) + headingsHeight_; }

    // Rows go onto the page as long as they fit; a row that does not fit begins the next page,
    // and only a row taller than a whole page is split between its lines.
    void Paginate() {
        pages_.emplace_back();
        qreal y = BodyTop(0);
        const auto newPage = [&] {
            pages_.emplace_back();
            y = BodyTop(int(pages_.size()) - 1);
        };
        const auto pageIsEmpty = [&] { return y <= BodyTop(int(pages_.size()) - 1); };
        for (int r = 0; r < int(rows_.size()); ++r) {
            const TTextBlock& row = rows_[size_t(r)];
            if (y + row.Height() > height_ && !pageIsEmpty() && row.Height() <= height_ - BodyTop(1))
                newPage();
            TRowPiece piece{r, 0, 0, y};
            for (int i = 0; i < row.LineCount(); ++i) {
                if (y + row.LineHeight(i) > height_ && !pageIsEmpty()) {
                    piece.end = i;
                    if (piece.end > piece.first) pages_.back().push_back(piece);
                    newPage();
                    piece = TRowPiece{r, i, i, y};
                }
                y += row.LineHeight(i);
            }
            piece.end = row.LineCount();
            pages_.back().push_back(piece);
            y += Mm(kRowGap);
        }
    }

    // --- pass 2 ---

    void Rule(QPainter& painter, qreal y) const {
        painter.setPen(QPen(Qt::black, Mm(kRuleWidth)));
        painter.drawLine(QLineF(0, y, width_, y));
    }

    qreal PaintHeader(QPainter& painter, int page) const {
        titleBlock_.Draw(painter, QPointF(0, 0));
        const TTextBlock pageValue(QStringLiteral("%1 / %2").arg(PageCount()).arg(page + 1), text_, device_,
                                   width_ - Mm(kValueIndent), Qt::AlignLeft);
        for (int i = 0; i < 6; ++i) {
            const qreal top = headerRowTops_[size_t(i)];
            labelBlocks_[size_t(i)].Draw(painter, QPointF(0, top));
            const TTextBlock& value = i < 5 ? valueBlocks_[size_t(i)] : pageValue;
            value.Draw(painter, QPointF(Mm(kValueIndent), top));
        }
        Rule(painter, headerRuleY_);
        return headerHeight_;
    }

    qreal PaintFirstPageBlock(QPainter& painter, qreal top) const {
        sentenceBlock_.Draw(painter, QPointF(0, top));
        const QRectF box = boxRect_.translated(0, top);
        const qreal radius = Mm(kBoxRadius);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(150, 150, 150));
        painter.drawRoundedRect(box.translated(Mm(kShadowOffset), Mm(kShadowOffset)), radius, radius);
        painter.setBrush(Qt::white);
        painter.setPen(QPen(Qt::black, Mm(kFrameWidth), Qt::DashDotDotLine));
        painter.drawRoundedRect(box, radius, radius);
        painter.setBrush(Qt::NoBrush);
        noteBlock_.Draw(painter, box.topLeft() + QPointF(Mm(kBoxPadding), Mm(kBoxPadding)));
        Rule(painter, top + blockRuleY_);
        return top + blockHeight_;
    }

    void PaintHeadings(QPainter& painter, qreal top) const {
        headingNumber_.Draw(painter, QPointF(0, top));
        headingName_.Draw(painter, QPointF(Mm(kNameIndent), top));
        Rule(painter, top + headingRuleY_);
    }

    void PaintRow(QPainter& painter, const TRowPiece& piece) const {
        if (piece.first == 0) {
            const TTextBlock number(QString::number(piece.row + 1) + QLatin1Char('.'), text_, device_,
                                    Mm(kNumberWidth), Qt::AlignRight);
            number.Draw(painter, QPointF(0, piece.top));
        }
        rows_[size_t(piece.row)].DrawLines(painter, QPointF(Mm(kNameIndent), piece.top), piece.first, piece.end);
    }

    QPaintDevice* device_;
    qreal mm_;
    qreal width_;
    qreal height_;
    QFont title_, text_, bold_;
    qreal lineHeight_ = 0;

    TTextBlock titleBlock_;
    std::vector<TTextBlock> labelBlocks_, valueBlocks_;
    std::vector<qreal> headerRowTops_;
    qreal headerRuleY_ = 0, headerHeight_ = 0;

    TTextBlock sentenceBlock_, noteBlock_;
    QRectF boxRect_;
    qreal blockRuleY_ = 0, blockHeight_ = 0;

    TTextBlock headingNumber_, headingName_;
    qreal headingRuleY_ = 0, headingsHeight_ = 0;

    std::vector<TTextBlock> rows_;
    std::vector<std::vector<TRowPiece>> pages_;
};

// The record as Qt's PDF writer makes it.
QByteArray DrawRecord(const TArchivalRecordData& data) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setResolution(kResolution);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(kMargin, kMargin, kMargin, kMargin), QPageLayout::Millimeter));

        const TRecordLayout layout(writer, DrawableData(data, RecordFont(kTextSize, false)));
        QPainter painter;
        if (!painter.begin(&writer)) throw std::runtime_error("A PDF dokumentum nem hozható létre.");
        painter.setRenderHint(QPainter::Antialiasing);
        for (int page = 0; page < layout.PageCount(); ++page) {
            if (page > 0 && !writer.newPage()) throw std::runtime_error("A PDF dokumentum új oldala nem hozható létre.");
            layout.PaintPage(painter, page);
        }
        if (!painter.end()) throw std::runtime_error("A PDF dokumentum nem zárható le.");
    }
    return buffer.data();
}

// Qt's writer gives the page size in whole points (595 x 842). The page box becomes A4 to the
// hundredth of a point (210 x 297 mm), keeping its top edge, where the drawing is anchored.
void SetExactA4(QPDFObjectHandle& page) {
    constexpr double kA4Width = 595.28, kA4Height = 841.89;
    QPDFObjectHandle box = page.getKey("/MediaBox");
    if (!box.isRectangle()) throw std::runtime_error("a page has no page box");
    const QPDFObjectHandle::Rectangle r = box.getArrayAsRectangle();
    page.replaceKey("/MediaBox", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                                     QPDFObjectHandle::newReal(r.llx, 2), QPDFObjectHandle::newReal(r.ury - kA4Height, 2),
                                     QPDFObjectHandle::newReal(r.llx + kA4Width, 2), QPDFObjectHandle::newReal(r.ury, 2)}));
}

// Fills in the document information (title, author, subject and creator next to the producer
// and creation date of Qt's writer) and writes the whole file compressed.
QByteArray CompleteDocumentInfo(const QByteArray& pdf, const QString& title) {
    try {
        QPDF doc;
        doc.setSuppressWarnings(true);
        doc.processMemoryFile("record.pdf", pdf.constData(), size_t(pdf.size()));
        QPDFObjectHandle trailer = doc.getTrailer();
        QPDFObjectHandle info = trailer.getKey("/Info");
        if (!info.isDictionary()) {
            info = doc.makeIndirectObject(QPDFObjectHandle::newDictionary());
            trailer.replaceKey("/Info", info);
        }
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(title.toStdString()));
        info.replaceKey("/Author", QPDFObjectHandle::newUnicodeString(kAuthor));
        info.replaceKey("/Subject", QPDFObjectHandle::newUnicodeString(kSubject));
        info.replaceKey("/Creator", QPDFObjectHandle::newUnicodeString(kCreator));
        for (QPDFObjectHandle page : doc.getAllPages()) SetExactA4(page);

        QPDFWriter writer(doc);
        writer.setOutputMemory();
        writer.setCompressStreams(true);
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.write();
        const std::shared_ptr<Buffer> out = writer.getBufferSharedPointer();
        return QByteArray(reinterpret_cast<const char*>(out->getBuffer()), qsizetype(out->getSize()));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("A PDF dokumentum tulajdonságai nem állíthatók be: ") + e.what());
    }
}

[[noreturn]] void RaiseWriteError(const QString& path, int error) {
    throw std::runtime_error(QStringLiteral("A PDF fájl nem írható: %1 (%2)").arg(path, SystemText(error)).toStdString());
}

// Writes the file under a fresh name beside `path` (created exclusively, mode 0600) and renames
// it into place: whatever lies under the final name, a link too, is replaced, never written
// through. The file stays open for the caller.
TWrittenFile SaveFile(const QString& path, const QByteArray& bytes) {
    const QFileInfo info(path);
    QByteArray temp = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".part-XXXXXX"));
    // Locked until it has its final name: a later run removes it only when no live run holds it.
    const int fd = CreateLockedTemporaryFile(temp);
    if (fd < 0) RaiseWriteError(path, errno);
    struct Temp {
        const QByteArray& name;
        int fd;
        bool renamed = false;
        ~Temp() {
            // The name goes only while it stands for the file written.
            obt::steps::Report(obt::steps::TStepKind::Remove, "record.remove-temporary", name.toStdString());
            if (!renamed && NameStandsFor(name, fd)) ::unlink(name.constData());
            if (fd >= 0) ::close(fd);
        }
    } file{temp, fd};
    obt::steps::Report(obt::steps::TStepKind::Write, "record.write", path.toStdString());
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) RaiseWriteError(path, n < 0 ? errno : EIO);
        done += n;
    }
    if (::fsync(fd) != 0) RaiseWriteError(path, errno);
    // Only the file written gets the record's name, never what someone put under the temporary one.
    if (!NameStandsFor(temp, fd))
        throw std::runtime_error(QStringLiteral("A PDF fájl nem írható: %1 (az átmeneti fájl (%2) helyére időközben más került)")
                                     .arg(path, QFile::decodeName(temp))
                                     .toStdString());
    // A descriptor of its own for the caller; the one made stays with the temporary name until the
    // rename, so that a failed rename still removes it.
    TWrittenFile written(::fcntl(fd, F_DUPFD_CLOEXEC, 0), path);
    obt::steps::Report(obt::steps::TStepKind::Rename, "record.rename", path.toStdString());
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) RaiseWriteError(path, errno);
    file.renamed = true;
    return written;
}

}  // namespace

void SortArchivalRecordFiles(QStringList& files) {
    QCollator collator(QLocale(QLocale::Hungarian, QLocale::Hungary));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::vector<QCollatorSortKey> keys;
    keys.reserve(size_t(files.size()));
    for (const QString& name : files) keys.push_back(collator.sortKey(name));
    std::vector<qsizetype> order(size_t(files.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
        const int c = keys[size_t(a)].compare(keys[size_t(b)]);
        return c != 0 ? c < 0 : files[a] < files[b];
    });
    QStringList sorted;
    sorted.reserve(files.size());
    for (const qsizetype i : order) sorted.append(files[i]);
    files = std::move(sorted);
}

QByteArray ArchivalRecordPdf(const TArchivalRecordData& data) {
    return CompleteDocumentInfo(DrawRecord(data), kDocumentTitle.arg(data.ArchivFajl));
}

TWrittenFile WriteArchivalRecord(const QString& pdfPath, const TArchivalRecordData& data) {
    return SaveFile(pdfPath, ArchivalRecordPdf(data));
}
