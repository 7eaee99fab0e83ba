/*
 * Reads and writes single keys of an INI-style settings file, loading the whole file again on
 * every call. Parse splits the bytes into lines that keep their raw bytes and line end apart from
 * the decoded text, so a write reproduces every untouched line byte for byte. Lookups find the
 * first section of a name and then the first key inside it, both without regard to letter case.
 * Reads never fail and fall back to the default, while writes raise EIniFileException and save the
 * rebuilt file through QSaveFile.
 */
#include "ProfileIni.h"

#include "CodePage.h"

#include <QFile>
#include <QSaveFile>

#include <unistd.h>

#include <cerrno>

#include <optional>
#include <vector>

namespace {

// Raw and Eol are kept apart so that unchanged lines, mixed line ends included, are written back
// exactly as read.
struct TIniLine {
    QByteArray Raw;  // the line's bytes without its line end
    QByteArray Eol;  // "\r\n", "\n" or empty for a last line without one
    QString Text;    // the decoded line
};

struct TIniFileContent {
    bool Exists = false;
    bool Utf8 = true;  // false: read as code page 1250
    QByteArray Bom;
    std::vector<TIniLine> Lines;
};

const QByteArray kUtf8Bom("\xEF\xBB\xBF", 3);

QString Decode(const QByteArray& raw, bool utf8) {
    if (utf8) return QString::fromUtf8(raw);
    const std::string text = obt::CodePageToUtf8(obt::CodePage::Ansi1250, std::string_view(raw.constData(), raw.size()));
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// For example "a\r\nb" gives "a" with Eol "\r\n" and "b" with no Eol. A final "\n" adds no empty
// line, and an empty file yields no lines but still counts as existing.
TIniFileContent Parse(QByteArray bytes) {
    TIniFileContent content;
    content.Exists = true;
    if (bytes.startsWith(kUtf8Bom)) {
        content.Bom = kUtf8Bom;
        bytes.remove(0, kUtf8Bom.size());
    }
    // The encoding is chosen once for the whole file: with a BOM it is UTF-8 even if bad bytes
    // follow, otherwise a single invalid UTF-8 sequence makes every line decode as code page 1250.
    content.Utf8 = !content.Bom.isEmpty() || obt::IsValidUtf8(std::string_view(bytes.constData(), bytes.size()));
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        const qsizetype nl = bytes.indexOf('\n', pos);
        TIniLine line;
        if (nl < 0) {
            line.Raw = bytes.mid(pos);
            pos = bytes.size();
        } else {
            qsizetype end = nl;
            // Only a "\r" directly before the "\n" belongs to the line end; a lone "\r" elsewhere
            // stays in Raw.
            if (end > pos && bytes.at(end - 1) == '\r') --end;
            line.Raw = bytes.mid(pos, end - pos);
            line.Eol = bytes.mid(end, nl + 1 - end);
            pos = nl + 1;
        }
        line.Text = Decode(line.Raw, content.Utf8);
        content.Lines.push_back(std::move(line));
    }
    return content;
}

// std::nullopt: the file does not exist. Throws nothing; an unreadable file counts as missing
// for reading (a read never fails).
std::optional<TIniFileContent> Load(const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return Parse(file.readAll());
}

// Newline is absent because lines are already split on it.
bool IsBlankChar(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\v') || c == QLatin1Char('\f'); }

QString TrimBlanks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlankChar(s.at(b))) ++b;
    while (e > b && IsBlankChar(s.at(e - 1))) --e;
    return s.mid(b, e - b);
}

// The section name of a header line "[name]", or nullopt for any other line.
std::optional<QString> SectionOf(const QString& text) {
    const QString t = TrimBlanks(text);
    if (!t.startsWith(QLatin1Char('['))) return std::nullopt;
    // The last "]" closes the name, so "[a]b]" gives "a]b"; a line with "[" but no "]" is not a
    // header.
    const qsizetype close = t.lastIndexOf(QLatin1Char(']'));
    if (close < 0) return std::nullopt;
    return TrimBlanks(t.mid(1, close - 1));
}

// Key and raw (trimmed, still quoted) value of a "key=value" line.
bool SplitKey(const QString& text, QString& key, QString& value) {
    // The first "=" splits the line, so the value may hold further ones: "k = a=b" gives key "k"
    // and value "a=b".
    const qsizetype eq = text.indexOf(QLatin1Char('='));
    if (eq < 0) return false;
    key = TrimBlanks(text.left(eq));
    value = TrimBlanks(text.mid(eq + 1));
    return true;
}

bool SameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Line range of the first section called `section`: [header, end).
bool FindSection(const TIniFileContent& c, const QString& section, std::size_t& header, std::size_t& end) {
    // Later sections of the same name are never seen, neither by reads nor by writes.
    for (std::size_t i = 0; i < c.Lines.size(); ++i) {
        const auto name = SectionOf(c.Lines[i].Text);
        if (!name || !SameName(*name, section)) continue;
        header = i;
        end = i + 1;
        while (end < c.Lines.size() && !SectionOf(c.Lines[end].Text)) ++end;
        return true;
    }
    return false;
}

// Index of the first line holding `key` in lines (from, to), or nullopt.
std::optional<std::size_t> FindKey(const TIniFileContent& c, std::size_t from, std::size_t to, const QString& key,
                                   QString* value = nullptr) {
    for (std::size_t i = from; i < to; ++i) {
        QString k, v;
        if (SplitKey(c.Lines[i].Text, k, v) && SameName(k, key)) {
            if (value) *value = v;
            return i;
        }
    }
    return std::nullopt;
}

// Quotes are removed only when the same quote character opens and closes a value of at least two
// characters.
QString Unquote(const QString& value) {
    if (value.size() >= 2) {
        const QChar q = value.front();
        if ((q == QLatin1Char('"') || q == QLatin1Char('\'')) && value.back() == q) return value.mid(1, value.size() - 2);
    }
    return value;
}

// The limit counts UTF-16 units; a cut that would leave a lone high surrogate drops it too.
QString Truncate(QString value) {
    if (value.size() > TProfileIni::MaxValueLength) {
        value.truncate(TProfileIni::MaxValueLength);
        if (value.back().isHighSurrogate()) value.chop(1);  // never half a character
    }
    return value;
}

// The limit is checked after every digit, and since it never exceeds 0xFFFFFFFF, v times the base
// plus a digit cannot overflow quint64.
bool ParseUnsigned(const QString& digits, int base, quint64 limit, quint64& out) {
    if (digits.isEmpty()) return false;
    quint64 v = 0;
    for (QChar ch : digits) {
        int d;
        const char16_t c = ch.unicode();
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (base == 16 && c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (base == 16 && c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return false;
        v = v * quint64(base) + quint64(d);
        if (v > limit) return false;
    }
    out = v;
    return true;
}

[[noreturn]] void WriteFailed(const QString& fileName, int error) {
    throw EIniFileException(QStringLiteral("Unable to write to %1").arg(fileName), fileName, error);
}

}  // namespace

// No blanks are accepted. "0xFFFFFFFF" gives -1, "-2147483648" gives the smallest int, and
// "2147483648", "+", "0x" or "" give the default.
int ProfileStrToIntDef(const QString& text, int defaultValue) {
    quint64 v = 0;
    if (text.size() > 2 && text.at(0) == QLatin1Char('0') && (text.at(1) == QLatin1Char('x') || text.at(1) == QLatin1Char('X'))) {
        // Up to eight hexadecimal digits; the top bit makes the number negative.
        if (!ParseUnsigned(text.mid(2), 16, 0xFFFFFFFFull, v)) return defaultValue;
        return static_cast<int>(static_cast<quint32>(v));
    }
    QString digits = text;
    bool negative = false;
    if (digits.startsWith(QLatin1Char('-')) || digits.startsWith(QLatin1Char('+'))) {
        negative = digits.front() == QLatin1Char('-');
        digits.remove(0, 1);
    }
    if (!ParseUnsigned(digits, 10, negative ? 2147483648ull : 2147483647ull, v)) return defaultValue;
    // Negating through qint64 keeps 2147483648 from overflowing before it becomes the smallest
    // int.
    return negative ? static_cast<int>(-static_cast<qint64>(v)) : static_cast<int>(v);
}

// A key present with an empty value returns the empty text, not the default.
QString TProfileIni::ReadString(const QString& section, const QString& key, const QString& defaultValue) const {
    const auto content = Load(fileName_);
    if (!content) return defaultValue;
    std::size_t header = 0, end = 0;
    if (!FindSection(*content, section, header, end)) return defaultValue;
    QString value;
    if (!FindKey(*content, header + 1, end, key, &value)) return defaultValue;
    return Truncate(Unquote(value));
}

// A missing key yields the empty text, which ParseUnsigned rejects, so the default comes back.
int TProfileIni::ReadInteger(const QString& section, const QString& key, int defaultValue) const {
    return ProfileStrToIntDef(ReadString(section, key, QString()), defaultValue);
}

void TProfileIni::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TProfileIni::CheckValue(const QString& key, const QString& value) {
    // A line break would end the line early and the rest would be read as keys of its own.
    if (value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n')) || value.contains(QChar(0)))
        throw EIniFileException(
            QStringLiteral("A(z) \"%1\" beállítás értéke sortörést vagy NUL karaktert tartalmaz, nem menthető.").arg(key));
}

// Applies the same trimming, unquoting and truncation as ReadString, so a caller can see what a
// written value will read back as.
QString TProfileIni::ValueAsRead(const QString& written) { return Truncate(Unquote(TrimBlanks(written))); }

void TProfileIni::WriteString(const QString& section, const QString& key, const QString& value) {
    // The value is checked before the file is touched, so a refused value leaves the file as it
    // was.
    CheckValue(key, value);
    TIniFileContent content;
    // Unlike Load, an existing but unreadable file raises here. A missing file starts from empty
    // content: UTF-8 and without a BOM.
    if (QFile::exists(fileName_)) {
        QFile file(fileName_);
        if (!file.open(QIODevice::ReadOnly)) WriteFailed(fileName_, errno);
        content = Parse(file.readAll());
        // A read-only file is refused even where the folder would let it be replaced.
        if (::access(QFile::encodeName(fileName_).constData(), W_OK) != 0) WriteFailed(fileName_, errno);
    }

    // Lines written from now on are UTF-8: a code page 1250 file becomes UTF-8 as a whole.
    if (!content.Utf8) {
        for (auto& line : content.Lines) line.Raw = line.Text.toUtf8();
        content.Utf8 = true;
    }

    // The first line end found in the file is reused; CRLF is used when no line has one.
    QByteArray eol("\r\n");
    for (const auto& line : content.Lines)
        if (!line.Eol.isEmpty()) {
            eol = line.Eol;
            break;
        }
    const auto makeLine = [&eol](const QString& text) { return TIniLine{text.toUtf8(), eol, text}; };
    // The value is written as given, neither quoted nor trimmed, so blanks at its ends are lost on
    // reading.
    const QString keyLine = key + QLatin1Char('=') + value;

    std::size_t header = 0, end = 0;
    if (FindSection(content, section, header, end)) {
        // Only the first matching key line is replaced; its own line end is kept.
        if (const auto at = FindKey(content, header + 1, end, key)) {
            TIniLine& line = content.Lines[*at];
            line.Raw = keyLine.toUtf8();
            line.Text = keyLine;
        } else {
            // After the section's last non-blank line, so that a blank line before the next
            // section stays where it is.
            std::size_t last = end;
            while (last > header + 1 && TrimBlanks(content.Lines[last - 1].Text).isEmpty()) --last;
            // With the section ["[s]", "a=1", "", ""], last stops at 2 and the key goes in right
            // after "a=1". The preceding line gets a line end so the new line does not join it.
            if (content.Lines[last - 1].Eol.isEmpty()) content.Lines[last - 1].Eol = eol;
            content.Lines.insert(content.Lines.begin() + static_cast<std::ptrdiff_t>(last), makeLine(keyLine));
        }
    } else {
        // The new section is appended at the end of the file, after the last line has been given a
        // line end.
        if (!content.Lines.empty() && content.Lines.back().Eol.isEmpty()) content.Lines.back().Eol = eol;
        content.Lines.push_back(makeLine(QLatin1Char('[') + section + QLatin1Char(']')));
        content.Lines.push_back(makeLine(keyLine));
    }

    // A BOM that the file had is written back in front of the lines.
    QByteArray out = content.Bom;
    for (const auto& line : content.Lines) out += line.Raw + line.Eol;

    QSaveFile file(fileName_);
    // QSaveFile writes to a temporary file and renames it on commit; the fallback writes the
    // target directly where no temporary file can be created beside it.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) WriteFailed(fileName_, errno);
}
