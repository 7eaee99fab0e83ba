/*
 * Keeps a table of QVariant rows in memory with a cursor, a filter written in a small condition
 * language, and sorting on fields, and adapts it to a Qt item model. LoadFrom stores fields and
 * rows and calls Rebuild, which puts every row number into order_ (stably sorted when sort fields
 * are set) and then into visible_ those that pass the filter; the cursor current_ is an index into
 * visible_, not a row number. generation_ changes on each load and close, and bookmarks carry it
 * so that one from an earlier load is refused. Every signal goes through the Notify methods, which
 * hold signals back while DisableControls is in force, and TMemTableModel resets or repaints its
 * views from those signals.
 */
#include "MemTable.h"

#include <QLocale>

#include <algorithm>

namespace {

// Condition.op holds one of these as an int; CompareHolds treats any value past opGt as opGe, and
// opLike never reaches it.
enum Op { opEq, opNe, opLt, opLe, opGt, opGe, opLike };

// Bool and the char types count as numbers here, so true compares as 1 in Locate, sorting and
// filters.
bool IsNumberType(QMetaType::Type t) {
    switch (t) {
        case QMetaType::Int: case QMetaType::UInt: case QMetaType::LongLong: case QMetaType::ULongLong:
        case QMetaType::Short: case QMetaType::UShort: case QMetaType::Long: case QMetaType::ULong:
        case QMetaType::Char: case QMetaType::SChar: case QMetaType::UChar:
        case QMetaType::Double: case QMetaType::Float: case QMetaType::Bool:
            return true;
        default:
            return false;
    }
}

// Bool counts as an integer type too.
bool IsIntegerType(QMetaType::Type t) {
    return IsNumberType(t) && t != QMetaType::Double && t != QMetaType::Float;
}

QMetaType::Type TypeOf(const QVariant& v) { return QMetaType::Type(v.metaType().id()); }

// The filter's lexer and parser: comparisons of a field (or of UPPER/LOWER of a field) with a
// literal, each optionally negated by NOT and enclosed in parentheses, joined by AND.
class FilterParser {
public:
    explicit FilterParser(const QString& text) : s_(text) {}

    // The grammar is Term (AND Term)*, with AND in any letter case; there is no OR, and a blank
    // text yields no conditions. For example "a = 1 and NOT b LIKE 'x*'" gives two conditions, the
    // second negated. A trailing AND fails, because the next Term finds no field.
    template <class Cond>
    std::vector<Cond> Parse() {
        std::vector<Cond> out;
        SkipBlanks();
        if (AtEnd()) return out;
        for (;;) {
            Cond c;
            Term(c);
            out.push_back(c);
            SkipBlanks();
            if (AtEnd()) break;
            const QString word = Identifier();
            if (word.compare(QLatin1String("AND"), Qt::CaseInsensitive) != 0) Fail();
            SkipBlanks();
        }
        return out;
    }

private:
    bool AtEnd() const { return p_ >= s_.size(); }
    // Past the end a null QChar is returned, which matches none of the characters tested, so
    // lookahead never reads out of range.
    QChar Peek(int ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : QChar(); }
    void SkipBlanks() {
        while (!AtEnd() && s_[p_].isSpace()) ++p_;
    }
    // The message gives the 1-based position where parsing stopped, then the whole filter text.
    [[noreturn]] void Fail() const {
        throw EMemTableFilter(QStringLiteral("Hibás szűrőfeltétel a(z) %1. karakternél: %2")
                                  .arg(p_ + 1).arg(s_).toStdString());
    }
    QString Identifier() {
        const int start = p_;
        while (!AtEnd() && (s_[p_].isLetterOrNumber() || s_[p_] == QLatin1Char('_') || s_[p_] == QLatin1Char('$'))) ++p_;
        // An empty name or one starting with a digit rewinds to its start, so the error points at
        // where the name should begin.
        if (p_ == start || s_[start].isDigit()) {
            p_ = start;
            Fail();
        }
        return s_.mid(start, p_ - start);
    }
    // [NOT] comparison, or [NOT] ( term ).
    template <class Cond>
    void Term(Cond& c) {
        const int start = p_;
        if (Peek().isLetter()) {
            const QString word = Identifier();
            SkipBlanks();
            // NOT counts as a keyword only when a letter or "(" follows it; otherwise the position
            // is rewound, so a field named NOT can still be compared ("NOT = 1"). Each NOT flips
            // negate, so "NOT NOT a = 1" is plain again.
            if (word.compare(QLatin1String("NOT"), Qt::CaseInsensitive) == 0 &&
                (Peek() == QLatin1Char('(') || Peek().isLetter())) {
                Term(c);
                c.negate = !c.negate;
                return;
            }
            p_ = start;
        }
        // Parentheses hold a single term, not an AND list: "(a = 1 AND b = 2)" fails at the AND.
        if (Peek() == QLatin1Char('(')) {
            ++p_;
            SkipBlanks();
            Term(c);
            SkipBlanks();
            if (Peek() != QLatin1Char(')')) Fail();
            ++p_;
            return;
        }
        Operand(c);
        SkipBlanks();
        c.op = Operator();
        SkipBlanks();
        c.literal = Literal();
        // LIKE takes only a quoted string, so "x LIKE 5" fails.
        if (c.op == opLike && c.literal.typeId() != QMetaType::QString) Fail();
    }
    // A field, or UPPER(field) / LOWER(field).
    template <class Cond>
    void Operand(Cond& c) {
        c.field = Identifier();
        SkipBlanks();
        // A name followed by "(" must be UPPER or LOWER (caseFunction 1 or 2) around exactly one
        // field; "UPPER(LOWER(x))" fails because ")" is expected after LOWER.
        if (Peek() != QLatin1Char('(')) return;
        if (c.field.compare(QLatin1String("UPPER"), Qt::CaseInsensitive) == 0) c.caseFunction = 1;
        else if (c.field.compare(QLatin1String("LOWER"), Qt::CaseInsensitive) == 0) c.caseFunction = 2;
        else Fail();
        ++p_;
        SkipBlanks();
        c.field = Identifier();
        SkipBlanks();
        if (Peek() != QLatin1Char(')')) Fail();
        ++p_;
    }
    // LIKE is the only word operator. "<>" and "!=" are both not-equal; a lone "!" fails, and "=="
    // reads as "=" followed by a literal "=", which then fails.
    int Operator() {
        if (Peek().isLetter()) {
            const int start = p_;
            if (Identifier().compare(QLatin1String("LIKE"), Qt::CaseInsensitive) == 0) return opLike;
            p_ = start;
            Fail();
        }
        const QChar c = Peek(), d = Peek(1);
        if (c == QLatin1Char('=')) { p_ += 1; return opEq; }
        if (c == QLatin1Char('!') && d == QLatin1Char('=')) { p_ += 2; return opNe; }
        if (c == QLatin1Char('<')) {
            if (d == QLatin1Char('>')) { p_ += 2; return opNe; }
            if (d == QLatin1Char('=')) { p_ += 2; return opLe; }
            p_ += 1;
            return opLt;
        }
        if (c == QLatin1Char('>')) {
            if (d == QLatin1Char('=')) { p_ += 2; return opGe; }
            p_ += 1;
            return opGt;
        }
        Fail();
    }
    QVariant Literal() {
        // A quoted literal doubles a quote to contain one: 'it''s' gives it's. A literal with no
        // closing quote fails.
        if (Peek() == QLatin1Char('\'')) {
            ++p_;
            QString text;
            for (;;) {
                if (AtEnd()) Fail();
                const QChar c = s_[p_++];
                if (c == QLatin1Char('\'')) {
                    if (Peek() == QLatin1Char('\'')) {
                        text += c;
                        ++p_;
                        continue;
                    }
                    break;
                }
                text += c;
            }
            return text;
        }
        // Unquoted, only a number is allowed: an optional sign, then digits and dots, tried as an
        // integer first and as a double second. "1.5" gives 1.5, while "1.2.3" or a bare word
        // fails, reported at the literal's start.
        const int start = p_;
        if (Peek() == QLatin1Char('-') || Peek() == QLatin1Char('+')) ++p_;
        while (!AtEnd() && (s_[p_].isDigit() || s_[p_] == QLatin1Char('.'))) ++p_;
        const QString number = s_.mid(start, p_ - start);
        bool ok = false;
        const qlonglong whole = number.toLongLong(&ok);
        if (ok) return whole;
        const double real = number.toDouble(&ok);
        if (ok) return real;
        p_ = start;
        Fail();
    }

    QString s_;
    int p_ = 0;
};

// A LIKE pattern: "*" stands for any run of characters, everything else for itself (letter case
// included).
bool LikeMatches(const QString& text, const QString& pattern) {
    // Matches by walking both strings and, on a mismatch, going back to the last "*" and letting
    // it take one more character. For "abcbd" against "a*bd", the star first takes "", fails at
    // "c", then takes "bc" and matches the final "bd". Characters compare case-sensitively, and
    // there is no single-character wildcard.
    qsizetype t = 0, p = 0, starP = -1, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP >= 0) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == QLatin1Char('*')) ++p;
    // Stars left at the pattern's end match nothing, so "" matches "" or "**" only.
    return p == pattern.size();
}

bool CompareHolds(int cmp, int op) {
    switch (op) {
        case opEq: return cmp == 0;
        case opNe: return cmp != 0;
        case opLt: return cmp < 0;
        case opLe: return cmp <= 0;
        case opGt: return cmp > 0;
        default: return cmp >= 0;
    }
}

}  // namespace

// The collator is fixed to the Hungarian locale; string sorting follows its order.
TMemTable::TMemTable(QObject* parent) : QObject(parent), collator_(QLocale(QLocale::Hungarian, QLocale::Hungary)) {}

void TMemTable::LoadFrom(const QStringList& fieldNames, const QList<QList<QVariant>>& rows) {
    QList<TMemField> fields;
    // With every type left unknown, DeduceTypes takes each field's type from the data.
    for (const auto& name : fieldNames) fields.append({name, QMetaType::UnknownType});
    LoadFrom(fields, rows);
}

void TMemTable::LoadFrom(const QList<TMemField>& fields, const QList<QList<QVariant>>& rows) {
    fields_ = fields;
    rows_ = rows;
    for (auto& row : rows_)
        while (row.size() < fields_.size()) row.append(QVariant());
    DeduceTypes();
    ++generation_;
    active_ = true;
    // The stored filter and sort names are resolved against the new fields without raising. A
    // condition on a missing field keeps index -1 and fails every row, and a missing sort field is
    // skipped.
    ResolveConditions(conditions_, false);
    sortFieldIndexes_.clear();
    for (const auto& f : sortFields_) sortFieldIndexes_.append(FieldIndex(f));
    Rebuild(-1);
    current_ = visible_.isEmpty() ? -1 : 0;
    eof_ = bof_ = false;
    NotifyChanged();
    NotifyCurrent();
}

// A field of unknown type takes the type of its first non-null value; a column of nulls stays
// UnknownType, and later values of other types are not checked.
void TMemTable::DeduceTypes() {
    for (int f = 0; f < fields_.size(); ++f) {
        if (fields_[f].Type != QMetaType::UnknownType) continue;
        for (const auto& row : rows_) {
            if (!row[f].isNull()) {
                fields_[f].Type = TypeOf(row[f]);
                break;
            }
        }
    }
}

// Filter text, conditions and sort settings survive Close and apply again at the next LoadFrom.
void TMemTable::Close() {
    active_ = false;
    fields_.clear();
    rows_.clear();
    order_.clear();
    visible_.clear();
    current_ = -1;
    eof_ = bof_ = false;
    ++generation_;
    NotifyChanged();
    NotifyCurrent();
}

QMetaType::Type TMemTable::FieldType(int index) const {
    return index >= 0 && index < fields_.size() ? fields_[index].Type : QMetaType::UnknownType;
}

bool TMemTable::IsIntegerField(int index) const { return IsIntegerType(FieldType(index)); }

// Names match in any letter case; with duplicates the first wins.
int TMemTable::FieldIndex(const QString& name) const {
    for (int i = 0; i < fields_.size(); ++i)
        if (fields_[i].Name.compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

// Clamps into the visible range: with 5 visible rows 9 becomes 4 and -3 becomes 0; with none the
// cursor is -1. It signals only a real change.
void TMemTable::SetCurrentInternal(int index) {
    if (visible_.isEmpty()) index = -1;
    else index = qBound(0, index, int(visible_.size()) - 1);
    if (index == current_) return;
    current_ = index;
    NotifyCurrent();
}

void TMemTable::SetCurrentIndex(int index) {
    eof_ = bof_ = false;
    SetCurrentInternal(index);
}

void TMemTable::First() {
    eof_ = bof_ = false;
    SetCurrentInternal(0);
    bof_ = true;
}

void TMemTable::Last() {
    eof_ = bof_ = false;
    SetCurrentInternal(int(visible_.size()) - 1);
    eof_ = true;
}

// At the last row, or on an empty table (-1 + 1 >= 0), it stays put and sets eof. Prior does the
// same with bof at the first row.
void TMemTable::Next() {
    bof_ = false;
    if (current_ + 1 >= visible_.size()) {
        eof_ = true;
        return;
    }
    eof_ = false;
    SetCurrentInternal(current_ + 1);
}

void TMemTable::Prior() {
    eof_ = false;
    if (current_ <= 0) {
        bof_ = true;
        return;
    }
    bof_ = false;
    SetCurrentInternal(current_ - 1);
}

// Returns the distance actually moved: with 10 rows at index 7, MoveBy(5) lands on 9, sets eof and
// returns 2. An empty table returns 0 and leaves the flags alone.
int TMemTable::MoveBy(int distance) {
    if (visible_.isEmpty()) return 0;
    const int from = current_;
    const int target = qBound(0, current_ + distance, int(visible_.size()) - 1);
    eof_ = distance > 0 && current_ + distance >= visible_.size();
    bof_ = distance < 0 && current_ + distance < 0;
    SetCurrentInternal(target);
    return current_ - from;
}

// Scans visible rows in their present order and stops at the first match. Null matches only null,
// two numbers compare as doubles (1 matches 1.0), and anything else compares by exact,
// case-sensitive text.
bool TMemTable::Locate(const QString& fieldName, const QVariant& value) {
    const int f = FieldIndex(fieldName);
    if (!active_ || f < 0) return false;
    for (int i = 0; i < visible_.size(); ++i) {
        const QVariant& v = rows_[visible_[i]][f];
        if (v.isNull() != value.isNull()) continue;
        bool equal;
        if (IsNumberType(TypeOf(v)) && IsNumberType(TypeOf(value))) equal = v.toDouble() == value.toDouble();
        else equal = v.toString() == value.toString();
        if (equal) {
            SetCurrentIndex(i);
            return true;
        }
    }
    return false;
}

// The generation goes in the high 32 bits and the row number (not the visible index) in the low
// ones, so a bookmark survives re-sorting and re-filtering within the same load.
TMemTable::TBookmark TMemTable::GetBookmark() const {
    const int row = RowOf(current_);
    if (row < 0) return NoBookmark;
    return (generation_ << 32) | TBookmark(row);
}

// False for a bookmark from another generation or for a row the filter now hides.
bool TMemTable::BookmarkValid(TBookmark bookmark) const {
    if (bookmark < 0 || (bookmark >> 32) != generation_) return false;
    return visible_.contains(int(bookmark & 0xffffffff));
}

bool TMemTable::GotoBookmark(TBookmark bookmark) {
    if (bookmark < 0 || (bookmark >> 32) != generation_) return false;
    const int index = int(visible_.indexOf(int(bookmark & 0xffffffff)));
    if (index < 0) return false;
    SetCurrentIndex(index);
    return true;
}

QVariant TMemTable::FieldByName(const QString& name) const { return Value(current_, name); }

QVariant TMemTable::Value(int index, const QString& name) const { return Value(index, FieldIndex(name)); }

// index is a visible index; an inactive table or any index out of range gives a null QVariant.
QVariant TMemTable::Value(int index, int field) const {
    const int row = RowOf(index);
    if (!active_ || field < 0 || field >= fields_.size() || row < 0) return {};
    return rows_[row][field];
}

void TMemTable::SetValue(int index, const QString& name, const QVariant& value) {
    const int f = FieldIndex(name);
    const int row = RowOf(index);
    if (!active_ || f < 0 || row < 0) return;
    rows_[row][f] = value;
    // When the new value makes the row fail the filter, it leaves visible_ at once. The table is
    // not re-sorted, even if a sort field changed.
    if (filtered_ && !conditions_.empty() && !Passes(row)) {
        visible_.removeAt(index);
        NotifyChanged();
        // The current position stays, so the row after the one that left becomes current.
        int keep = current_;
        // Worked cases: current 3 and index 1 removed gives 2, so the same row stays current; the
        // current row removed keeps 3, so the next row takes its place; an index after the cursor
        // changes nothing.
        if (index < current_) --keep;
        if (index <= current_) {
            current_ = visible_.isEmpty() ? -1 : qBound(0, keep, int(visible_.size()) - 1);
            NotifyCurrent();
        }
        return;
    }
    NotifyRow(index);
}

std::vector<TMemTable::Condition> TMemTable::ParseFilter(const QString& text) {
    return FilterParser(text).Parse<Condition>();
}

// On an inactive table unknown names are accepted, as the fields are not known yet. With raise set
// it throws at the first unknown field.
bool TMemTable::ResolveConditions(std::vector<Condition>& conditions, bool raise) const {
    bool ok = true;
    for (auto& c : conditions) {
        c.fieldIndex = FieldIndex(c.field);
        if (c.fieldIndex < 0 && active_) {
            ok = false;
            if (raise) throw EMemTableFilter(QStringLiteral("Ismeretlen mező a szűrőben: %1").arg(c.field).toStdString());
        }
    }
    return ok;
}

void TMemTable::SetFilter(const QString& text) {
    // Parsing and resolving come first, so an invalid text throws and the previous filter stays in
    // force. Stored conditions only take effect while filtered_ is on.
    auto conditions = ParseFilter(text);
    ResolveConditions(conditions, true);
    filterText_ = text;
    conditions_ = std::move(conditions);
    if (filtered_ && active_) Rebuild(RowOf(current_));
}

void TMemTable::SetFiltered(bool on) {
    if (on == filtered_) return;
    filtered_ = on;
    if (active_) Rebuild(RowOf(current_));
}

// Every condition must hold; negate flips its result, and an unresolved field fails the row.
bool TMemTable::Passes(int row) const {
    for (const auto& c : conditions_) {
        if (c.fieldIndex < 0) return false;
        if (Holds(c, rows_[row][c.fieldIndex]) == c.negate) return false;
    }
    return true;
}

// The literal's type picks the comparison. Against a string, the value's text (null as empty, then
// UPPER/LOWER) is compared by UTF-16 code unit, not with the collator, so 10 < '9' holds. Against
// a number, a null or non-numeric value makes the comparison false, so NOT of it passes;
// UPPER/LOWER are ignored there.
bool TMemTable::Holds(const Condition& c, const QVariant& v) {
    if (c.literal.typeId() == QMetaType::QString) {
        QString text = v.isNull() ? QString() : v.toString();
        if (c.caseFunction == 1) text = text.toUpper();
        else if (c.caseFunction == 2) text = text.toLower();
        if (c.op == opLike) return LikeMatches(text, c.literal.toString());
        return CompareHolds(QString::compare(text, c.literal.toString(), Qt::CaseSensitive), c.op);
    }
    if (v.isNull()) return false;
    bool ok = false;
    const double number = v.toDouble(&ok);
    if (!ok) return false;
    const double literal = c.literal.toDouble();
    return CompareHolds(number < literal ? -1 : number > literal ? 1 : 0, c.op);
}

// Names are split on ";" and blank parts dropped. On an active table an unknown name throws before
// anything is stored, and an empty list turns sorting off, leaving load order.
void TMemTable::SortOn(const QString& fieldList, int options) {
    QStringList names;
    QList<int> indexes;
    for (const auto& part : fieldList.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (name.isEmpty()) continue;
        const int f = FieldIndex(name);
        if (f < 0 && active_) throw EMemTableFilter(QStringLiteral("Ismeretlen mező a rendezésben: %1").arg(name).toStdString());
        names.append(name);
        indexes.append(f);
    }
    sortFields_ = names;
    sortFieldIndexes_ = indexes;
    sortOptions_ = options;
    if (active_) Rebuild(RowOf(current_));
}

// Nulls come before any value, two numbers compare numerically, and any other pair compares by
// text with the collator. msoDescending reverses every field, nulls included, and a full tie
// returns 0, so stable_sort keeps load order.
int TMemTable::CompareForSort(int a, int b) const {
    for (int f : sortFieldIndexes_) {
        if (f < 0) continue;
        const QVariant& x = rows_[a][f];
        const QVariant& y = rows_[b][f];
        int cmp;
        if (x.isNull() || y.isNull()) {
            cmp = x.isNull() && y.isNull() ? 0 : (x.isNull() ? -1 : 1);
        } else if (IsNumberType(TypeOf(x)) && IsNumberType(TypeOf(y))) {
            const double dx = x.toDouble(), dy = y.toDouble();
            cmp = dx < dy ? -1 : dx > dy ? 1 : 0;
        } else {
            cmp = collator_.compare(x.toString(), y.toString());
        }
        if (cmp != 0) return (sortOptions_ & msoDescending) ? -cmp : cmp;
    }
    return 0;
}

// keepRow is a row number, not a visible index. The collator's case sensitivity is set from
// sortOptions_ on every rebuild.
void TMemTable::Rebuild(int keepRow) {
    order_.clear();
    for (int i = 0; i < rows_.size(); ++i) order_.append(i);
    if (!sortFieldIndexes_.isEmpty()) {
        collator_.setCaseSensitivity((sortOptions_ & msoIgnoreCase) ? Qt::CaseInsensitive : Qt::CaseSensitive);
        std::stable_sort(order_.begin(), order_.end(), [this](int a, int b) { return CompareForSort(a, b) < 0; });
    }
    visible_.clear();
    const bool filtering = filtered_ && !conditions_.empty();
    for (int row : order_)
        if (!filtering || Passes(row)) visible_.append(row);
    // The current row stays current when it is still visible; otherwise the first row is.
    int index = keepRow >= 0 ? int(visible_.indexOf(keepRow)) : -1;
    if (index < 0) index = visible_.isEmpty() ? -1 : 0;
    eof_ = bof_ = false;
    // CurrentChanged also fires when the index is the same but another row now sits there, e.g.
    // after a sort moves a different row to position 0.
    const bool moved = index != current_ || keepRow != RowOf(index);
    current_ = index;
    NotifyChanged();
    if (moved) NotifyCurrent();
}

void TMemTable::DisableControls() { ++disabled_; }

// Calls nest; an extra EnableControls does nothing. The pending flags are copied and cleared
// before emitting, so slots that change the table get fresh signals.
void TMemTable::EnableControls() {
    if (disabled_ == 0) return;
    if (--disabled_ > 0) return;
    const bool changed = pendingChanged_, current = pendingCurrent_;
    const QList<int> rows = pendingRows_;
    pendingChanged_ = pendingCurrent_ = false;
    pendingRows_.clear();
    // A held-back Changed replaces the separate RowChanged signals, and CurrentChanged follows
    // whenever either the current row or the whole table changed.
    if (changed) emit Changed();
    else
        for (int r : rows) emit RowChanged(r);
    if (current || changed) emit CurrentChanged(current_);
}

void TMemTable::NotifyChanged() {
    if (disabled_ > 0) pendingChanged_ = true;
    else emit Changed();
}

void TMemTable::NotifyRow(int index) {
    if (disabled_ > 0) {
        // Rows are collected once each while signals are held back.
        if (!pendingRows_.contains(index)) pendingRows_.append(index);
    } else {
        emit RowChanged(index);
    }
}

void TMemTable::NotifyCurrent() {
    if (disabled_ > 0) pendingCurrent_ = true;
    else emit CurrentChanged(current_);
}

// --- the item-model adapter ---

TMemTableModel::TMemTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// The old connections go before the new ones; the destroyed connection clears table_ so the model
// never reads a deleted table.
void TMemTableModel::SetTable(TMemTable* table) {
    beginResetModel();
    disconnect(changed_);
    disconnect(rowChanged_);
    disconnect(destroyed_);
    table_ = table;
    if (table_) {
        changed_ = connect(table_, &TMemTable::Changed, this, &TMemTableModel::Reset);
        rowChanged_ = connect(table_, &TMemTable::RowChanged, this, [this](int row) {
            // Rows outside the present row count are ignored; a changed row repaints all its
            // columns.
            if (row >= 0 && row < rowCount() && !columns_.isEmpty())
                emit dataChanged(index(row, 0), index(row, int(columns_.size()) - 1));
        });
        destroyed_ = connect(table_, &QObject::destroyed, this, [this] { SetTable(nullptr); });
    }
    endResetModel();
}

void TMemTableModel::SetColumns(const QList<Column>& columns) {
    beginResetModel();
    columns_ = columns;
    // A bold column that no longer exists is dropped.
    if (bold_ >= columns_.size()) bold_ = -1;
    endResetModel();
}

QString TMemTableModel::FieldNameOfColumn(int column) const {
    return column >= 0 && column < columns_.size() ? columns_[column].FieldName : QString();
}

// Both the old and the new sections are repainted; a negative column means no bold one.
void TMemTableModel::SetBoldColumn(int column) {
    const int old = bold_;
    bold_ = column;
    if (old >= 0) emit headerDataChanged(Qt::Horizontal, old, old);
    if (column >= 0) emit headerDataChanged(Qt::Horizontal, column, column);
}

// Every Changed from the table resets the whole model.
void TMemTableModel::Reset() {
    beginResetModel();
    endResetModel();
}

// The field is looked up by name on each call; null shows as empty text.
QString TMemTableModel::DisplayText(int row, int column) const {
    if (!table_ || column < 0 || column >= columns_.size()) return {};
    const QVariant v = table_->Value(row, columns_[column].FieldName);
    if (v.isNull()) return {};
    return v.toString();
}

int TMemTableModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || !table_ || !table_->Active()) return 0;
    return table_->RecordCount();
}

int TMemTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

// DisplayRole gives text and EditRole the raw value; other roles give nothing.
QVariant TMemTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || !table_) return {};
    if (role == Qt::DisplayRole) return DisplayText(index.row(), index.column());
    if (role == Qt::EditRole) return table_->Value(index.row(), FieldNameOfColumn(index.column()));
    return {};
}

QVariant TMemTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columns_.size()) {
        // The vertical header numbers rows from 1.
        if (orientation == Qt::Vertical && role == Qt::DisplayRole) return section + 1;
        return {};
    }
    if (role == Qt::DisplayRole) return columns_[section].Title;
    if (role == Qt::FontRole) {
        QFont font = headerFont_;
        font.setBold(section == bold_);
        return font;
    }
    return {};
}
