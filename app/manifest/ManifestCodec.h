// The sealed manifest of a stand-alone archive (the entry "obtools.dat"), shared by the writer
// (the backup run) and the reader (folder verification), so that both agree to the byte:
// - a list of name=value lines: the header lines "!VERSION", "!CREATED_AT", "!COMPUTER_ID",
//   "!COMPANY_ID", "!DATA_YEAR", then one line per archived file, entry name = digest;
// - turned into comma text, as code page 1250 bytes (a character the page lacks becomes "?");
// - enciphered with DES in 8-bit CFB under the key taken from the SHA-1 of the manifest pass
//   phrase, and written as one line of Base64.
// Also the file digest both sides compute, the generated orbisca.ini of a stand-alone archive and
// the settings these need.
//
// The seal keeps casual hands off the list; it is no proof against a forger: DES carries no
// integrity tag and the key ships with the program.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// One archived file: its entry name as stored ("\" as separator) and the digest of its source
// file (40 upper-case hexadecimal digits).
struct THashRecord {
    QString FileName;
    QString Hash;
};

// The header keys.
inline constexpr const char* kManifestVersion = "!VERSION";
inline constexpr const char* kManifestCreatedAt = "!CREATED_AT";
inline constexpr const char* kManifestComputerId = "!COMPUTER_ID";
inline constexpr const char* kManifestCompanyId = "!COMPANY_ID";
inline constexpr const char* kManifestDataYear = "!DATA_YEAR";
// The value of "!VERSION" that this program writes.
inline constexpr const char* kManifestVersionValue = "1.0";
// A manifest file larger than this is not read.
inline constexpr std::int64_t kManifestMaxFileSize = std::int64_t{64} << 20;
// The longest entry name a manifest may list, in characters: the longest name an archive entry
// can have (its length is a 16-bit field), so a longer name only tells that the manifest is not
// what the writer made.
inline constexpr int kManifestMaxNameLength = 65535;

// Raised when a manifest file was read but holds no manifest: sealed under another pass phrase,
// altered, cut, added to, replaced, or too large. The message is the one the user sees.
class EManifestUnreadable : public std::runtime_error {
public:
    EManifestUnreadable();
};

// Raised when the progress callback of a manifest read asked to stop.
class EManifestReadAborted : public std::runtime_error {
public:
    EManifestReadAborted();
};

// Told now and then how far a manifest read has come (`done` of `total`, in no particular unit);
// answering false abandons the read with EManifestReadAborted.
using TManifestProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// A list of name=value lines: the header lines first, then one line per file.
// The header lines are the leading lines whose text before the first "=" is a header key that
// none of them had before (in any order; "!VERSION", "!CREATED_AT" and "!COMPUTER_ID" always
// stand there, "!COMPANY_ID" and "!DATA_YEAR" are left out when their value is empty); a header
// line splits at its first "=", so that a header value may hold "=". Every later line is a file
// line, split at its last "=": a digest never holds one, a file name may. So a file may be named
// like a header key ("!version", "!DATA_YEAR=1"): its line comes after the header and reads as
// a file's. Names match without regard to letter case, header keys and file names apart; the
// first line of a name counts.
class TManifestList {
public:
    // Sets the header line `key` (one of the header keys): the line gets the new value in its
    // place, or is appended to the header lines; an empty value removes the line.
    void SetHeader(const QString& key, const QString& value);
    // The value of the header line `key`; empty when there is none.
    QString Header(const QString& key) const;

    // Sets the value of the file `name`: the first line of that name gets the new value in its
    // place, or a line is appended; an empty value removes the line, so no line with an empty
    // value is kept. Raises std::runtime_error (its message the one the user sees) for a line
    // that a reader would take for a header line: the first file line named like a header key
    // whose header line is absent.
    void SetValue(const QString& name, const QString& value);
    // The value of the first file line named `name`; empty when there is none.
    QString Value(const QString& name) const;
    // Index of the first file line named `name`, -1 when there is none.
    int IndexOfName(const QString& name) const;
    bool Contains(const QString& name) const { return IndexOfName(name) >= 0; }

    const QStringList& Lines() const { return lines_; }
    // How many of the lines are header lines (they come first).
    int HeaderCount() const { return headerCount_; }
    // The name and value of line `i`, split as its kind is.
    QString NameAt(int i) const;
    QString ValueAt(int i) const;
    // Replaces the lines, telling header lines from file lines as a reader does.
    void SetLines(QStringList lines);

    // The lines as comma text: separated by ","; a line holding a character of code 0 to 32,
    // a double quote or a comma is enclosed in double quotes with its double quotes doubled.
    QString CommaText() const;

private:
    qsizetype SplitAt(int i) const;
    void Reindex();
    static QString Key(const QString& name) { return name.toCaseFolded(); }

    QStringList lines_;
    int headerCount_ = 0;
    QHash<QString, int> headers_;  // folded key -> its line
    QHash<QString, int> files_;    // folded name -> first file line of that name
};

// --- code page of the manifest text ---

// The text as code page 1250 bytes; a character the page lacks becomes "?".
std::string ManifestBytes(const QString& text);
QString ManifestTextOf(std::string_view bytes);
// Whether the name survives the code page unchanged (a name that does not can never match).
bool FitsManifestCodePage(const QString& text);

// --- seal ---

// The Base64 line of `plain` enciphered under the pass phrase (ReadSealedManifest opens it).
std::string SealManifestText(std::string_view plain, const QString& passPhrase);

// --- writer and reader ---

struct TManifestHeader {
    QString CreatedAt;   // yyyy-mm-dd
    QString ComputerId;  // 8 upper-case hexadecimal digits
    QString CompanyId;   // CEG_STRID
    QString DataYear;    // DB_DATAYEAR
};

// The manifest list of a header and the records, in order.
TManifestList BuildManifestList(const TManifestHeader& header, const std::vector<THashRecord>& records);
// The sealed Base64 line of that list.
std::string BuildSealedManifest(const TManifestHeader& header, const std::vector<THashRecord>& records,
                                const QString& passPhrase);

// The lines of a sealed manifest text (the content of a manifest file). The text is read only
// as the writer makes it, anything else raises EManifestUnreadable:
// - one line of Base64 (padded, no character outside the alphabet, no bits left over), followed
//   by nothing or by one line end (LF or CR LF);
// - opened, its bytes are a comma text of items separated by single commas, each either quoted
//   (doubled quotes inside, a comma or the end right after the closing quote) or plain (no
//   blank, control character or quote), with no empty item and nothing after the last one;
// - every item is a line "name=value"; the header lines (see TManifestList) "!VERSION" (digits
//   "." digits), "!CREATED_AT" (a date yyyy-mm-dd) and "!COMPUTER_ID" (8 upper-case hexadecimal
//   digits) are there, "!COMPANY_ID" (not empty, no control characters) and "!DATA_YEAR" (a
//   four-digit year) may be (a writer leaves a header line with an empty value out); every file
//   line ends in "=" and 40 upper-case hexadecimal digits after a name of 1 to
//   kManifestMaxNameLength characters (which may hold "=").
// A name too long ends the read as soon as it is seen. `progress`, when given, is called after
// each piece of the text.
TManifestList ReadSealedManifest(std::string_view fileContent, const QString& passPhrase,
                                 const TManifestProgress& progress = {});
// The same for a file (symbolic links are not followed, only a regular file is read), with
// `progress` called while the file is read too. Raises EManifestUnreadable for a file larger
// than kManifestMaxFileSize, std::system_error when it cannot be opened or read.
TManifestList ReadManifestFile(const std::string& path, const QString& passPhrase,
                               const TManifestProgress& progress = {});
// The same for the file `name` of the folder held by `folderFd`.
TManifestList ReadManifestAt(int folderFd, const std::string& name, const QString& passPhrase,
                             const TManifestProgress& progress = {});

// --- file digest ---

// SHA-1 over the file's first (size modulo 2^32) bytes, which is the whole file below 4 GiB, as
// 40 upper-case hexadecimal digits. Only a regular file is read; with followLinks false a
// symbolic link is refused. Raises std::system_error when the file cannot be opened or read.
QString FileDigest(const std::string& path, bool followLinks);

// The same digest of the file `name` in the folder open as `folderFd`, opened relative to it
// without following a link; only a regular file is read. `goOn`, when given, is asked after each
// piece read: once it answers false the digest is abandoned and nothing is returned. Raises
// std::system_error when the file cannot be opened or read, or when its size or its times differ
// after the read from before it (written to, cut or grown meanwhile).
std::optional<QString> FileDigestAt(int folderFd, const std::string& name, const std::function<bool()>& goOn = {});
// The same digest of bytes handed over in order as they are read (the archive writer's read of a
// file it archives), without reading anything itself.
class TManifestDigest {
public:
    TManifestDigest();
    ~TManifestDigest();
    TManifestDigest(const TManifestDigest&) = delete;
    TManifestDigest& operator=(const TManifestDigest&) = delete;
    // Starts the digest of a file of `size` bytes.
    void Start(std::uint64_t size);
    // The next bytes of the file.
    void Add(const void* data, std::size_t count);
    QString Finish();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// A test may act after each piece FileDigestAt has read (on the thread that digests); an empty
// hook removes it.
void SetDigestPieceHook(std::function<void(const std::string& name)> hook);

// --- settings (section OBTOOLS of the tool's settings file) ---

// The manifest pass phrase (setting "ManifestPassPhrase"): 64 upper-case hexadecimal
// characters; raises when the setting holds anything else.
QString ManifestPassPhrase();
bool IsValidManifestPassPhrase(const QString& phrase);
// The passwords written into a stand-alone archive's generated orbisca.ini (settings
// "StandaloneLoginPassword" and "StandaloneDbPassword").
QString StandaloneLoginPassword();
QString StandaloneDbPassword();

// The generated orbisca.ini of a stand-alone archive: 14 lines, each ended by CR LF, as code
// page 1250 bytes.
std::string BuildApplicationSettings();
