// INI files read and written by the rules of Windows profile files, so that files made by and
// for Windows programs keep their meaning:
// - section and key names match without regard to letter case; the first match wins (only the
//   first section of a name is searched);
// - a value is trimmed, one pair of quotes (" or ') enclosing all of it is dropped, and at most
//   MaxValueLength characters are returned;
// - a missing file, section or key gives the default;
// - writing replaces the first matching key, else appends the key to its section, else appends
//   the section; every other line stays byte for byte, line ends included.
// A file is read as UTF-8 when it is valid UTF-8 (a byte-order mark allowed), else as code page
// 1250. Written lines are UTF-8; a code page 1250 file is turned into UTF-8 as a whole when
// written, so that it never mixes the two.
// Every call opens and closes the file: nothing is cached between calls.
#pragma once

#include <QString>

#include <stdexcept>

// A write that the file system refused ("Unable to write to <file>"), or a value that cannot be
// written as one line.
class EIniFileException : public std::runtime_error {
public:
    explicit EIniFileException(const QString& message) : std::runtime_error(message.toStdString()) {}
    // A write the file system refused: the file and the system's error number (0 when unknown).
    EIniFileException(const QString& message, const QString& fileName, int error)
        : std::runtime_error(message.toStdString()), fileName_(fileName), error_(error) {}
    // Empty for a value that cannot be written.
    const QString& FileName() const { return fileName_; }
    int ErrorCode() const { return error_; }

private:
    QString fileName_;
    int error_ = 0;
};

class TProfileIni {
public:
    static constexpr int MaxValueLength = 2047;

    explicit TProfileIni(QString fileName) : fileName_(std::move(fileName)) {}
    const QString& FileName() const { return fileName_; }

    QString ReadString(const QString& section, const QString& key, const QString& defaultValue) const;
    // A decimal whole number (optionally signed) or, after "0x" or "0X", a hexadecimal one;
    // anything else gives the default.
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;

    // Raise EIniFileException when the file cannot be written. A value holding CR, LF or NUL
    // would add lines of its own: it is refused with an EIniFileException naming the key, and
    // the file is left as it was.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);

    // The refusal of WriteString for a value that cannot be written as one line; touches no file.
    static void CheckValue(const QString& key, const QString& value);
    // What a read gives for a value once WriteString has written it: trimmed, one pair of
    // enclosing quotes dropped, at most MaxValueLength characters.
    static QString ValueAsRead(const QString& written);

private:
    QString fileName_;
};

// The integer rule of ReadInteger on a text already read.
int ProfileStrToIntDef(const QString& text, int defaultValue);
