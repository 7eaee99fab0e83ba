#include "ManifestCodec.h"

#include "CodePage.h"
#include "MCdes.h"
#include "MCfilestream.h"
#include "MCsha1.h"
#include "data/dmData.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

// The pass phrase used when the setting is absent.
const QString kDefaultPassPhrase = QStringLiteral("27CBE2FB34ED793D2C940952A579BAE4BAEED34E1226012E81FB603C9B4B38B1");
const QString kDefaultLoginPassword = QStringLiteral("quarnelo");
const QString kDefaultDbPassword = QStringLiteral("quintfarm");

QString Setting(const char* name, const QString& defaultValue) {
    return Data ? Data->ReadSettingStr(QLatin1String(name), defaultValue) : defaultValue;
}

bool IsBlankOrControl(QChar ch) { return ch.unicode() >= 1 && ch.unicode() <= 32; }

// The lines of a text each followed by CR LF, as a text file's lines are read back.
std::string AsCrLfLines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = text.find_first_of("\r\n", i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        out.append(text.substr(i, stop - i));
        out += "\r\n";
        i = stop;
        if (i < text.size()) {
            const bool cr = text[i++] == '\r';
            if (cr && i < text.size() && text[i] == '\n') ++i;  // CR LF ends one line
        }
    }
    return out;
}

std::string PassPhraseBytes(const QString& phrase) {
    const QByteArray bytes = phrase.toLatin1();
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

}  // namespace

EManifestUnreadable::EManifestUnreadable()
    : std::runtime_error("Az OBTools.dat nem olvasható, ezért a mappa nem ellenőrizhető!") {}

// --- TManifestList ---

QString TManifestList::NameOf(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.left(eq);
}

QString TManifestList::ValueOf(const QString& line) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    return eq < 0 ? QString() : line.mid(eq + 1);
}

void TManifestList::Reindex() {
    // Backwards, so that the first line of a name is the one kept.
    index_.clear();
    for (int i = int(lines_.size()) - 1; i >= 0; --i)
        if (lines_[i].contains(QLatin1Char('='))) index_.insert(Key(NameOf(lines_[i])), i);
}

int TManifestList::IndexOfName(const QString& name) const { return index_.value(Key(name), -1); }

QString TManifestList::Value(const QString& name) const {
    const int i = IndexOfName(name);
    return i < 0 ? QString() : ValueOf(lines_[i]);
}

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
    lines_.append(line);
    // A name holding "=" is found by its text before the first "=", as a reader will see it.
    const QString key = Key(NameOf(line));
    if (!index_.contains(key)) index_.insert(key, int(lines_.size()) - 1);
}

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

void TManifestList::SetCommaText(QStringView text) {
    const qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0) text = text.left(nul);
    lines_.clear();
    qsizetype p = 0;
    const qsizetype n = text.size();
    const auto skipBlanks = [&] {
        while (p < n && IsBlankOrControl(text[p])) ++p;
    };
    skipBlanks();
    while (p < n) {
        QString item;
        if (text[p] == QLatin1Char('"')) {
            ++p;
            while (p < n) {
                if (text[p] == QLatin1Char('"')) {
                    if (p + 1 < n && text[p + 1] == QLatin1Char('"')) {
                        item += QLatin1Char('"');
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                item += text[p++];
            }
        } else {
            const qsizetype start = p;
            while (p < n && text[p].unicode() > 32 && text[p] != QLatin1Char(',')) ++p;
            item = text.mid(start, p - start).toString();
        }
        lines_.append(item);
        skipBlanks();
        if (p < n && text[p] == QLatin1Char(',')) {
            if (p + 1 == n) lines_.append(QString());
            do {
                ++p;
            } while (p < n && IsBlankOrControl(text[p]));
        }
    }
    Reindex();
}

// --- code page ---

std::string ManifestBytes(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return obt::Utf8ToCodePage(obt::CodePage::Ansi1250, std::string_view(utf8.constData(), std::size_t(utf8.size())));
}

QString ManifestTextOf(std::string_view bytes) {
    return QString::fromStdString(obt::CodePageToUtf8(obt::CodePage::Ansi1250, bytes));
}

bool FitsManifestCodePage(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    bool lossless = true;
    obt::Utf8ToCodePage(obt::CodePage::Ansi1250, std::string_view(utf8.constData(), std::size_t(utf8.size())), '?',
                        &lossless);
    return lossless;
}

// --- seal ---

namespace {

// Runs one sealing operation on a fresh cipher keyed from the pass phrase; the key is wiped after.
template <class Operation>
std::string WithManifestKey(const QString& passPhrase, Operation operation) {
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

std::string OpenManifestText(std::string_view sealed, const QString& passPhrase) {
    return WithManifestKey(passPhrase, [&](TMC_des& des) { return des.DecryptFromBase64(sealed); });
}

// --- writer and reader ---

TManifestList BuildManifestList(const TManifestHeader& header, const std::vector<THashRecord>& records) {
    TManifestList list;
    list.SetValue(QLatin1String(kManifestVersion), QLatin1String(kManifestVersionValue));
    list.SetValue(QLatin1String(kManifestCreatedAt), header.CreatedAt);
    list.SetValue(QLatin1String(kManifestComputerId), header.ComputerId);
    list.SetValue(QLatin1String(kManifestCompanyId), header.CompanyId);
    list.SetValue(QLatin1String(kManifestDataYear), header.DataYear);
    for (const THashRecord& r : records) list.SetValue(r.FileName, r.Hash);
    return list;
}

std::string BuildSealedManifest(const TManifestHeader& header, const std::vector<THashRecord>& records,
                                const QString& passPhrase) {
    return SealManifestText(ManifestBytes(BuildManifestList(header, records).CommaText()), passPhrase);
}

TManifestList ReadSealedManifest(std::string_view fileContent, const QString& passPhrase) {
    TManifestList list;
    list.SetCommaText(ManifestTextOf(OpenManifestText(AsCrLfLines(fileContent), passPhrase)));
    if (!list.Contains(QLatin1String(kManifestVersion))) throw EManifestUnreadable();
    return list;
}

TManifestList ReadManifestFile(const std::string& path, const QString& passPhrase) {
    MC_FileReadStream file(path, {/*followLinks=*/false, /*regularFileOnly=*/true});
    if (file.Size() > std::uint64_t(kManifestMaxFileSize)) throw EManifestUnreadable();
    std::string content(std::size_t(file.Size()), '\0');
    // Fewer bytes when the file shrank meanwhile.
    content.resize(file.Read(content.data(), std::uint32_t(content.size())));
    return ReadSealedManifest(content, passPhrase);
}

// --- file digest ---

QString FileDigest(const std::string& path, bool followLinks) {
    MC_FileReadStream file(path, {followLinks, /*regularFileOnly=*/true});
    TMC_sha1 sha;
    sha.StartDigest();
    // Sizes of 4 GiB and more count modulo 2^32, as the manifest format has always had it. When
    // the file shrank meanwhile, the digest covers what is there.
    sha.HashStream(file, std::uint32_t(file.Size()));
    std::uint8_t digest[TMC_sha1::kDigestBytes];
    sha.FinishDigest(digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex().toUpper());
}

// --- settings ---

bool IsValidManifestPassPhrase(const QString& phrase) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-F]{64}$"));
    return pattern.match(phrase).hasMatch();
}

QString ManifestPassPhrase() {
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
    for (const QString& line : lines) text += line + QStringLiteral("\r\n");
    return ManifestBytes(text);
}
