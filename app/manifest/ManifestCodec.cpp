/*
 * Seals, checks and reads the manifest of a document folder, and computes the file digests it
 * lists. TManifestList holds the lines: a leading block of header lines ("!KEY=value"), then file
 * lines ("name=digest"). THeaderSection decides where that block ends, both for a reader and for a
 * writer, so the writer refuses any list that a reader would split differently. Writing goes
 * BuildManifestList, then CommaText, then ManifestBytes (code page 1250), then SealManifestText
 * (TMC_des keyed from the pass phrase, Base64). Reading runs the other way: ReadManifestAt reads
 * the file in pieces, and ReadSealed decodes and decrypts each piece into TStrictManifestReader,
 * which refuses anything a writer could not have produced.
 */
#include "ManifestCodec.h"
#include "RoadSteps.h"

#include "CodePage.h"
#include "MCdes.h"
#include "MCfilestream.h"
#include "MCsha1.h"
#include "RoadSteps.h"
#include "data/dmData.h"

#include <QDate>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The pass phrase used when the setting is absent.
const QString kDefaultPassPhrase = QStringLiteral("27CBFAF37C0294EAC690B824DB33250ED3073B54365FFD8FB4E6DB8F18C3CD8D");
const QString kDefaultLoginPassword = QStringLiteral("quarnelo");
const QString kDefaultDbPassword = QStringLiteral("quintfarm");

// With no data module (Data is null before main sets it and after its Release runs), the default
// is returned without touching the settings.
QString Setting(const char* name, const QString& defaultValue) {
    return Data ? Data->ReadSettingStr(QLatin1String(name), defaultValue) : defaultValue;
}

// The phrase's characters as single bytes; a phrase that passes IsValidManifestPassPhrase is all
// hex digits, so Latin-1 keeps each of them.
std::string PassPhraseBytes(const QString& phrase) {
    const QByteArray bytes = phrase.toLatin1();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

}  // namespace

EManifestUnreadable::EManifestUnreadable()
    : std::runtime_error("Az OBTools.dat nem olvasható, ezért a mappa nem ellenőrizhető!") {}

EManifestReadAborted::EManifestReadAborted() : std::runtime_error("manifest read abandoned") {}

// --- TManifestList ---

namespace {

const char* const kHeaderKeys[] = {kManifestVersion, kManifestCreatedAt, kManifestComputerId, kManifestCompanyId,
                                   kManifestDataYear};
// Must equal the length of kHeaderKeys; the indices 0 to 4 are also the cases of
// IsWellFormedHeader, in this order.
constexpr int kHeaderKeyCount = 5;
// The header keys a writer always writes (the others it leaves out when their value is empty).
constexpr int kRequiredHeaderKeys = 3;

// The index of the header key `name` in kHeaderKeys, -1 for any other name.
int HeaderKeyIndex(QStringView name) {
    // Only a name beginning with '!' can be a header key; the comparison ignores case.
    if (!name.startsWith(QLatin1Char('!'))) return -1;
    for (int k = 0; k < kHeaderKeyCount; ++k)
        if (name.compare(QLatin1String(kHeaderKeys[k]), Qt::CaseInsensitive) == 0) return k;
    return -1;
}

// Tells header lines from file lines as the lines come in order (see TManifestList).
class THeaderSection {
public:
    // The key index of `line` when it is a header line, else -1; after the first file line
    // every line is a file line.
    int Take(QStringView line) {
        // Once the block has ended it stays ended, so header keys can only lead the list.
        if (ended_) return -1;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const int key = eq < 0 ? -1 : HeaderKeyIndex(line.left(eq));
        // A second line with an already seen key ends the block: it and every later line are file
        // lines.
        if (key < 0 || seen_[key]) {
            ended_ = true;
            return -1;
        }
        seen_[key] = true;
        return key;
    }
    bool Seen(int key) const { return seen_[key]; }

private:
    bool seen_[kHeaderKeyCount] = {};
    bool ended_ = false;
};

// How many leading lines a reader takes for header lines.
int HeaderCountOf(const QStringList& lines) {
    // A fresh section, so the count is that of a reader starting at the first line.
    THeaderSection section;
    int count = 0;
    while (count < lines.size() && section.Take(lines[count]) >= 0) ++count;
    return count;
}

// A file line that a reader would take for a header line cannot be written.
[[noreturn]] void RefuseHeaderLike(const QString& name) {
    throw std::runtime_error(
        QStringLiteral("Az obtools.dat nem írható meg: a(z) „%1” fájl sora fejlécsorként olvasódna.").arg(name).toStdString());
}

}  // namespace

// Header lines split at the first '=', file lines at the last, since a file name may hold '=' and
// a digest never does: "a=b=HEX" has the name "a=b".
qsizetype TManifestList::SplitAt(int i) const {
    return i < headerCount_ ? lines_[i].indexOf(QLatin1Char('=')) : lines_[i].lastIndexOf(QLatin1Char('='));
}

QString TManifestList::NameAt(int i) const {
    const qsizetype eq = SplitAt(i);
    return eq < 0 ? QString() : lines_[i].left(eq);
}

QString TManifestList::ValueAt(int i) const {
    const qsizetype eq = SplitAt(i);
    return eq < 0 ? QString() : lines_[i].mid(eq + 1);
}

void TManifestList::SetLines(QStringList lines) {
    lines_ = std::move(lines);
    // Recounted from the lines themselves, so they are split exactly as a reader would split them.
    headerCount_ = HeaderCountOf(lines_);
    Reindex();
}

void TManifestList::Reindex() {
    headers_.clear();
    files_.clear();
    // Header keys are indexed under Key(); lines without '=' stay in lines_ but are not indexed.
    for (int i = 0; i < headerCount_; ++i) headers_.insert(Key(NameAt(i)), i);
    // Backwards, so that the first line of a name is the one kept.
    for (int i = int(lines_.size()) - 1; i >= headerCount_; --i)
        if (lines_[i].contains(QLatin1Char('='))) files_.insert(Key(NameAt(i)), i);
}

// -1 when no file line has that name.
int TManifestList::IndexOfName(const QString& name) const { return files_.value(Key(name), -1); }

QString TManifestList::Value(const QString& name) const {
    const int i = IndexOfName(name);
    return i < 0 ? QString() : ValueAt(i);
}

QString TManifestList::Header(const QString& key) const {
    const int i = headers_.value(Key(key), -1);
    return i < 0 ? QString() : ValueAt(i);
}

// An empty value removes the header line; a new key is inserted at the end of the header block,
// never among file lines.
void TManifestList::SetHeader(const QString& key, const QString& value) {
    const int i = headers_.value(Key(key), -1);
    const QStringList before = lines_;
    const int headersBefore = headerCount_;
    if (value.isEmpty()) {
        if (i < 0) return;
        lines_.removeAt(i);
        --headerCount_;
    } else if (i >= 0) {
        lines_[i] = key + QLatin1Char('=') + value;
    } else {
        lines_.insert(headerCount_++, key + QLatin1Char('=') + value);
    }
    // Removing a header can let the first file line read as a header, which would change the
    // count; the list is then restored and the call throws, naming that file line.
    if (HeaderCountOf(lines_) != headerCount_) {
        // Without that header line, the first file line would read as it.
        lines_ = before;
        headerCount_ = headersBefore;
        RefuseHeaderLike(NameAt(headerCount_));
    }
    Reindex();
}

// An empty value removes the first line of that name; a replaced line keeps its index, so the maps
// stay valid without Reindex.
void TManifestList::SetValue(const QString& name, const QString& value) {
    const int i = IndexOfName(name);
    if (value.isEmpty()) {
        if (i >= 0) {
            lines_.removeAt(i);
            Reindex();
        }
        return;
    }
    const QString line = name + QLatin1Char('=') + value;
    if (i >= 0) {
        lines_[i] = line;
        return;
    }
    // Only the first file line can be mistaken for a header line; once a file line exists, the
    // block has ended for any reader.
    if (lines_.size() == headerCount_) {
        // The first file line: a reader must not take it for a header line.
        THeaderSection section;
        // The header lines are replayed into a fresh section so that its seen keys match a
        // reader's before the new line is tested.
        for (int h = 0; h < headerCount_; ++h) section.Take(lines_[h]);
        if (section.Take(line) >= 0)
            RefuseHeaderLike(name);
    }
    lines_.append(line);
    // Keyed as a reader splits the line.
    const QString key = Key(NameAt(int(lines_.size()) - 1));
    // Indexed only when no earlier line has that key, so the first line of a name wins, as in
    // Reindex.
    if (!files_.contains(key)) files_.insert(key, int(lines_.size()) - 1);
}

// An item is quoted when it holds a character at or below 32, a '"' or a ','. Quotes inside are
// doubled: a b="x" is written as "a b=""x""". Other items are written bare.
QString TManifestList::CommaText() const {
    QString out;
    for (int i = 0; i < lines_.size(); ++i) {
        const QString& line = lines_[i];
        const bool quote = std::any_of(line.begin(), line.end(), [](QChar ch) {
            return ch.unicode() <= 32 || ch == QLatin1Char('"') || ch == QLatin1Char(',');
        });
        if (i > 0) out += QLatin1Char(',');
        if (quote) {
            QString inner = line;
            inner.replace(QLatin1String("\""), QLatin1String("\"\""));
            out += QLatin1Char('"') + inner + QLatin1Char('"');
        } else {
            out += line;
        }
    }
    return out;
}

// --- code page ---

std::string ManifestBytes(const QString& text) {
    // Characters are passed through UTF-8 into code page 1250; FitsManifestCodePage tells
    // beforehand whether this conversion loses any.
    const QByteArray utf8 = text.toUtf8();
    return obt::Utf8ToCodePage(obt::CodePage::Ansi1250, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

QString ManifestTextOf(std::string_view bytes) {
    return QString::fromStdString(obt::CodePageToUtf8(obt::CodePage::Ansi1250, bytes));
}

bool FitsManifestCodePage(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    bool lossless = true;
    // The conversion reports through `lossless` whether every character had a byte; '?' is what it
    // substitutes.
    obt::Utf8ToCodePage(obt::CodePage::Ansi1250, std::string_view(utf8.constData(), std::size_t(utf8.size())), '?',
                        &lossless);
    return lossless;
}

// --- seal ---

namespace {

// Runs one sealing operation on a fresh cipher keyed from the pass phrase; the key is wiped after.
template <class Operation>
std::string WithManifestKey(const QString& passPhrase, Operation operation) {
    // Each operation gets a fresh cipher, so no key state carries over between seals.
    TMC_des des;
    des.SetKeyFromPassPhrase(PassPhraseBytes(passPhrase), TMC_sha1::ClassRef());
    std::string result = operation(des);
    des.WipeKey();
    return result;
}

}  // namespace

std::string SealManifestText(std::string_view plain, const QString& passPhrase) {
    return WithManifestKey(passPhrase, [&](TMC_des& des) { return des.EncryptToBase64(plain); });
}

// --- writer and reader ---

TManifestList BuildManifestList(const TManifestHeader& header, const std::vector<THashRecord>& records) {
    // The version header is always set; a header field with an empty value is left out through
    // SetHeader's removal, and a file record with an empty hash removes any line of its name.
    TManifestList list;
    list.SetHeader(QLatin1String(kManifestVersion), QLatin1String(kManifestVersionValue));
    list.SetHeader(QLatin1String(kManifestCreatedAt), header.CreatedAt);
    list.SetHeader(QLatin1String(kManifestComputerId), header.ComputerId);
    list.SetHeader(QLatin1String(kManifestCompanyId), header.CompanyId);
    list.SetHeader(QLatin1String(kManifestDataYear), header.DataYear);
    for (const THashRecord& r : records) list.SetValue(r.FileName, r.Hash);
    return list;
}

std::string BuildSealedManifest(const TManifestHeader& header, const std::vector<THashRecord>& records,
                                const QString& passPhrase) {
    // Order of steps: the list, its comma text, its code page bytes, then the sealed Base64 text.
    return SealManifestText(ManifestBytes(BuildManifestList(header, records).CommaText()), passPhrase);
}

namespace {

[[noreturn]] void Unreadable() { throw EManifestUnreadable(); }

// The value of each Base64 character, -1 for the others.
const std::array<std::int8_t, 256>& Base64Values() {
    // Only the 64 standard alphabet characters get a value; '=' maps to -1 and is handled as
    // padding by ReadSealed.
    static const std::array<std::int8_t, 256> values = [] {
        std::array<std::int8_t, 256> v{};
        v.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) v[std::uint8_t(alphabet[i])] = std::int8_t(i);
        return v;
    }();
    return values;
}

// The characters of the manifest's code page, by byte.
const std::array<char16_t, 256>& ManifestChars() {
    // Each byte is decoded once, so Append maps bytes to characters by a table lookup.
    static const std::array<char16_t, 256> chars = [] {
        std::array<char16_t, 256> c{};
        for (int b = 0; b < 256; ++b) c[b] = char16_t(obt::DecodeCodePageByte(obt::CodePage::Ansi1250, std::uint8_t(b)));
        return c;
    }();
    return chars;
}

// Exact length and only 0-9 and A-F; lower-case digits are refused. A 40-character digest is
// SHA-1's 20 bytes.
bool IsUpperHex(QStringView text, qsizetype length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
           });
}

bool IsDigits(QStringView text) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
}

// The checks follow the key order of kHeaderKeys. Examples: a version "1.0" passes while ".1",
// "1." and "1.2.3" fail; a date must be a real day in yyyy-MM-dd form; "0999" fails as a year.
bool IsWellFormedHeader(int key, QStringView value) {
    switch (key) {
    case 0: {  // !VERSION
        const qsizetype dot = value.indexOf(QLatin1Char('.'));
        return dot > 0 && IsDigits(value.left(dot)) && IsDigits(value.mid(dot + 1));
    }
    case 1:  // !CREATED_AT
        return value.size() == 10 && QDate::fromString(value.toString(), QStringLiteral("yyyy-MM-dd")).isValid();
    case 2:  // !COMPUTER_ID
        return IsUpperHex(value, 8);
    case 3:  // !COMPANY_ID
        return !value.isEmpty() && std::none_of(value.begin(), value.end(), [](QChar c) {
                   // A company id may hold any printable character, but no C0 or C1 control
                   // character.
                   return c.unicode() < 32 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F);
               });
    default:  // !DATA_YEAR
        return value.size() == 4 && IsDigits(value) && value[0] != QLatin1Char('0');
    }
}

// Reads the opened bytes of a manifest as the writer's comma text, piece by piece, refusing
// whatever the writer cannot have made (see ReadSealedManifest).
class TStrictManifestReader {
public:
    // Each byte moves a four-state machine. A plain item cannot hold a blank, a control byte or a
    // quote, since the writer would have quoted it; a quoted item may hold any byte but NUL, and
    // '"' must be doubled or followed by ','.
    void Feed(const std::uint8_t* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t b = bytes[i];
            switch (state_) {
            case State::ItemStart:
                if (b == '"') {
                    state_ = State::Quoted;
                } else if (b > 32 && b != ',') {
                    Append(b);
                    state_ = State::Plain;
                } else {
                    Unreadable();  // an empty item, or a blank before it
                }
                break;
            case State::Plain:
                if (b == ',') {
                    EndItem();
                } else if (b > 32 && b != '"') {
                    Append(b);
                } else {
                    Unreadable();
                }
                break;
            case State::Quoted:
                if (b == '"') {
                    state_ = State::QuoteSeen;
                } else if (b != 0) {
                    Append(b);
                } else {
                    Unreadable();
                }
                break;
            case State::QuoteSeen:
                if (b == '"') {  // a doubled quote stands for one
                    Append(b);
                    state_ = State::Quoted;
                } else if (b == ',') {
                    EndItem();
                } else {
                    Unreadable();  // something after the closing quote
                }
                break;
            }
        }
    }

    TManifestList Finish() {
        // Ending in ItemStart means an empty text or a trailing comma; ending in Quoted means an
        // unclosed quote.
        if (state_ != State::Plain && state_ != State::QuoteSeen) Unreadable();  // empty, open quote or comma at the end
        EndItem();
        // The first kRequiredHeaderKeys keys must each have appeared; the other header keys may be
        // absent.
        for (int k = 0; k < kRequiredHeaderKeys; ++k)
            if (!header_.Seen(k)) Unreadable();
        TManifestList list;
        list.SetLines(std::move(lines_));
        return list;
    }

private:
    enum class State { ItemStart, Plain, Quoted, QuoteSeen };
    // The longest item: a name of the longest length, "=" and a digest.
    static constexpr int kMaxItemLength = kManifestMaxNameLength + 1 + 40;

    void Append(std::uint8_t b) {
        if (item_.size() >= kMaxItemLength) Unreadable();
        item_ += QChar(ManifestChars()[b]);
    }

    void EndItem() {
        // The same THeaderSection across all items, so a header line is recognised only inside the
        // leading block.
        const int key = header_.Take(item_);
        if (key >= 0) {
            // A header line's value is what follows its first '='.
            if (!IsWellFormedHeader(key, QStringView(item_).mid(item_.indexOf(QLatin1Char('=')) + 1))) Unreadable();
        } else {
            // A file's digest follows the last "=": its name may hold "=".
            const qsizetype lastEq = item_.lastIndexOf(QLatin1Char('='));
            // lastEq <= 0 refuses a line without '=' and one with an empty name; the name length
            // is capped, and the digest must be exactly 40 upper-case hex digits.
            if (lastEq <= 0 || lastEq > kManifestMaxNameLength || !IsUpperHex(QStringView(item_).mid(lastEq + 1), 40))
                Unreadable();
        }
        lines_.append(item_);
        item_.clear();
        state_ = State::ItemStart;
    }

    State state_ = State::ItemStart;
    QString item_;
    QStringList lines_;
    THeaderSection header_;
};

// Opens the sealed text and reads it; `progress` is told of `base` + the characters done, of
// `total`.
TManifestList ReadSealed(std::string_view text, const QString& passPhrase, const TManifestProgress& progress,
                         std::uint64_t base, std::uint64_t total) {
    // One line end may follow the line.
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    // Base64 text is a whole number of four-character groups; an empty text is refused.
    if (text.empty() || text.size() % 4 != 0) Unreadable();
    // Padding is taken only at the very end; a '=' anywhere else has no value and is refused
    // below.
    const std::size_t pads = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    const auto& values = Base64Values();

    TMC_des des;
    des.SetKeyFromPassPhrase(PassPhraseBytes(passPhrase), TMC_sha1::ClassRef());
    // The key is wiped on every exit, including the throws from Unreadable and an abandoned read.
    struct TWipe {
        TMC_des& des;
        ~TWipe() { des.WipeKey(); }
    } wipe{des};

    TStrictManifestReader reader;
    // 65536 characters, a multiple of 4, so no group straddles two pieces; a piece decodes to at
    // most 49152 bytes.
    constexpr std::size_t kPiece = std::size_t{64} << 10;  // characters, a multiple of 4
    std::vector<std::uint8_t> bytes(kPiece / 4 * 3);
    for (std::size_t from = 0; from < text.size(); from += kPiece) {
        const std::size_t to = std::min(text.size(), from + kPiece);
        std::size_t n = 0;
        for (std::size_t i = from; i < to; i += 4) {
            // Only the text's final group may carry padding.
            const bool last = i + 4 == text.size();
            const int groupPads = last ? int(pads) : 0;
            std::uint32_t group = 0;
            for (int j = 0; j < 4; ++j) {
                int v = 0;
                // A padded position adds six zero bits, so the group keeps its 24-bit layout.
                if (j < 4 - groupPads) {
                    v = values[std::uint8_t(text[i + j])];
                    if (v < 0) Unreadable();
                }
                group = group << 6 | std::uint32_t(v);
            }
            // The bits the padding leaves over are zero in what an encoder writes.
            if ((groupPads == 1 && (group & 0xFF) != 0) || (groupPads == 2 && (group & 0xFFFF) != 0)) Unreadable();
            // Three bytes per group, minus one per pad: "QQ==" gives the one byte 0x40.
            bytes[n++] = std::uint8_t(group >> 16);
            if (groupPads < 2) bytes[n++] = std::uint8_t(group >> 8);
            if (groupPads < 1) bytes[n++] = std::uint8_t(group);
        }
        // Decrypted in place, in the buffer the next piece reuses.
        des.Cfb8Decrypt(bytes.data(), bytes.data(), std::uint32_t(n));
        reader.Feed(bytes.data(), n);
        // Progress counts characters of the text; when the callback returns false, the read is
        // abandoned with EManifestReadAborted.
        if (progress && !progress(base + to, total)) throw EManifestReadAborted();
    }
    return reader.Finish();
}

}  // namespace

TManifestList ReadSealedManifest(std::string_view fileContent, const QString& passPhrase,
                                 const TManifestProgress& progress) {
    // Base 0 and the text's size as total: the progress covers opening the text only.
    return ReadSealed(fileContent, passPhrase, progress, 0, fileContent.size());
}

TManifestList ReadManifestFile(const std::string& path, const QString& passPhrase, const TManifestProgress& progress) {
    return ReadManifestAt(AT_FDCWD, path, passPhrase, progress);
}

TManifestList ReadManifestAt(int folderFd, const std::string& name, const QString& passPhrase, const TManifestProgress& progress) {
    obt::steps::Report(obt::steps::TStepKind::Open, "verify.open-manifest", name);
    // The name is taken relative to folderFd (AT_FDCWD for a plain path); a link is not followed,
    // and only a regular file is read.
    MC_FileReadStream file(name, {/*followLinks=*/false, /*regularFileOnly=*/true, folderFd});
    // The size is capped before the content buffer is allocated from it.
    if (file.Size() > std::uint64_t(kManifestMaxFileSize)) Unreadable();
    // Reading the file and opening its text count as equal halves of the work.
    const std::uint64_t total = 2 * file.Size();
    // Example: a 1000-byte file is reported as reaching 1000 of 2000 while reading, then from 1000
    // towards 2000 while opening.
    std::string content(std::size_t(file.Size()), '\0');
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::size_t done = 0;
    while (done < content.size()) {
        const std::uint32_t got = file.Read(content.data() + done, std::uint32_t(std::min(kPiece, content.size() - done)));
        if (got == 0) break;  // the file shrank meanwhile
        done += got;
        if (progress && !progress(done, total)) throw EManifestReadAborted();
    }
    // After a shrink, only the bytes read are opened.
    content.resize(done);
    return ReadSealed(content, passPhrase, progress, file.Size(), total);
}

// --- file digest ---

namespace {

// Empty by default; FileDigestAt calls it with the file's name after each piece it hashes.
std::function<void(const std::string&)>& DigestPieceHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

QString FinishedDigest(TMC_sha1& sha) {
    std::uint8_t digest[TMC_sha1::kDigestBytes];
    sha.FinishDigest(digest);
    // 20 digest bytes become 40 upper-case hex digits, the form TStrictManifestReader demands.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex().toUpper());
}

}  // namespace

QString FileDigest(const std::string& path, bool followLinks) {
    MC_FileReadStream file(path, {followLinks, /*regularFileOnly=*/true});
    TMC_sha1 sha;
    sha.StartDigest();
    // The manifest's digest covers the file's first (size modulo 2^32) bytes: the whole file
    // below 4 GiB. When the file shrank meanwhile, the digest covers what is there.
    sha.HashStream(file, std::uint32_t(file.Size()));
    // Example: for a 5 GiB file, 5 GiB modulo 4 GiB leaves the first 1 GiB hashed.
    return FinishedDigest(sha);
}

struct TManifestDigest::TState {
    TMC_sha1 sha;
    // Bytes still to be hashed; Add takes no more than this.
    std::uint64_t left = 0;
};

TManifestDigest::TManifestDigest() : state_(std::make_unique<TState>()) {}
TManifestDigest::~TManifestDigest() = default;

// Must come before Add; the size is cut to 32 bits so that the digest equals FileDigest's for the
// same file.
void TManifestDigest::Start(std::uint64_t size) {
    state_->sha.StartDigest();
    // The same count as FileDigest's.
    state_->left = std::uint32_t(size);
}

// Bytes past the counted size are ignored, so feeding the whole file is allowed.
void TManifestDigest::Add(const void* data, std::size_t count) {
    const std::uint64_t taken = std::min<std::uint64_t>(count, state_->left);
    if (taken == 0) return;
    state_->sha.AddBytes(static_cast<const std::uint8_t*>(data), std::uint32_t(taken));
    state_->left -= taken;
}

QString TManifestDigest::Finish() { return FinishedDigest(state_->sha); }

void SetDigestPieceHook(std::function<void(const std::string& name)> hook) { DigestPieceHook() = std::move(hook); }

// Returns no value when goOn asks to stop; any open, read or change failure throws a
// std::system_error naming the file.
std::optional<QString> FileDigestAt(int folderFd, const std::string& name, const std::function<bool()>& goOn) {
    const auto fail = [&](const char* what, int error) {
        throw std::system_error(error, std::generic_category(), std::string(what) + " \"" + name + "\"");
    };
    // Without blocking, so that a FIFO put in its place is refused instead of waited on.
    obt::steps::Report(obt::steps::TStepKind::Open, "verify.open-file", name);
    int fd;
    obt::steps::Report(obt::steps::TStepKind::Open, "verify.open-file", name);
    do {
        // Retried while interrupted by a signal; O_NOFOLLOW makes a link at the name fail instead
        // of being followed.
        fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("Cannot open file", errno);
    struct TClose {
        int fd;
        ~TClose() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("Cannot open file", errno);
    // A folder, device or other non-regular file is refused as EINVAL.
    if (!S_ISREG(st.st_mode)) fail("Cannot open file", EINVAL);
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // The same count as FileDigest's; a file cut or grown meanwhile is refused below.
    std::uint64_t left = std::uint32_t(std::uint64_t(st.st_size));
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const std::size_t bufferSize = std::size_t(std::min<std::uint64_t>(left, kPiece));
    // At least one byte, so an empty file still gets a buffer; the loop below does not run for it.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[std::max<std::size_t>(bufferSize, 1)]);
    TMC_sha1 sha;
    sha.StartDigest();
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer.get(), std::size_t(std::min<std::uint64_t>(left, bufferSize)));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot read file", errno);
        }
        // An early end means the file shrank; the size check below then refuses it.
        if (n == 0) break;
        sha.AddBytes(buffer.get(), std::uint32_t(n));
        left -= std::uint64_t(n);
        if (const auto& hook = DigestPieceHook()) hook(name);
        // goOn is asked after every piece, so a stop waits at most for one piece of up to 1 MiB.
        if (goOn && !goOn()) return std::nullopt;
    }
    // A file written to, cut or grown while it was read is not the file whose digest this is.
    struct stat after {};
    if (::fstat(fd, &after) != 0) fail("Cannot read file", errno);
    // Size, modification time and status-change time must all be unchanged from the opening fstat.
    if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec || after.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        after.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
        fail("File changed while it was read", EAGAIN);
    return FinishedDigest(sha);
}

// --- settings ---

bool IsValidManifestPassPhrase(const QString& phrase) {
    // Exactly 64 characters, each 0-9 or A-F; lower case is refused.
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-F]{64}$"));
    return pattern.match(phrase).hasMatch();
}

QString ManifestPassPhrase() {
    // Checked at every call, so an invalid setting throws, with its message text, before any key
    // is made from it.
    const QString phrase = Setting("ManifestPassPhrase", kDefaultPassPhrase);
    if (!IsValidManifestPassPhrase(phrase))
        throw std::runtime_error(
            "A ManifestPassPhrase beállítás érvénytelen: 64 nagybetűs hexadecimális karakter kell.");
    return phrase;
}

QString StandaloneLoginPassword() { return Setting("StandaloneLoginPassword", kDefaultLoginPassword); }

QString StandaloneDbPassword() { return Setting("StandaloneDbPassword", kDefaultDbPassword); }

std::string BuildApplicationSettings() {
    const QStringList lines = {
        QStringLiteral("[LOGIN]"),
        QStringLiteral("server=Helyi (adatok\\RIVEDEVA.GDB)"),
        QStringLiteral("username=WELBRANT"),
        QStringLiteral("password=") + StandaloneLoginPassword(),
        QStringLiteral("autologin=1"),
        QString(),
        QStringLiteral("[SZERVEREK]"),
        QStringLiteral("name1=Helyi"),
        QStringLiteral("ip1="),
        QStringLiteral("port1="),
        QStringLiteral("dbpath1=adatok\\RIVEDEVA.GDB"),
        QStringLiteral("username1=SYSDBA"),
        QStringLiteral("password1=") + StandaloneDbPassword(),
        QStringLiteral("dokpath1="),
    };
    QString text;
    // Every line ends with CR LF, the empty separator and the last line included, before the text
    // is encoded in the manifest's code page.
    for (const QString& line : lines) text += line + QStringLiteral("\r\n");
    return ManifestBytes(text);
}
