// The program's version block and the component that reads its values.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

#include <utility>
#include <vector>

// A version block as the program carries it: its translation table (language, code page)
// and, per string table named by the eight hexadecimal digits of a translation, the values.
struct TVersionBlock {
    std::vector<std::pair<quint16, quint16>> Translations;
    QMap<QString, QMap<QString, QString>> StringTables;
};

// The block compiled into this program (generated from the project's version at build time).
const TVersionBlock& ProgramVersionBlock();

class TZelVersionInfo : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString CompanyName READ CompanyName)
    Q_PROPERTY(QString DateOfRelease READ DateOfRelease)
    Q_PROPERTY(QString FileDescription READ FileDescription)
    Q_PROPERTY(QString FileVersion READ FileVersion)
    Q_PROPERTY(QString LegalCopyright READ LegalCopyright)
    Q_PROPERTY(QString OriginalFilename READ OriginalFilename)
    Q_PROPERTY(QString ProductName READ ProductName)
    Q_PROPERTY(QString ProductVersion READ ProductVersion)
public:
    // Reads the program's own block.
    explicit TZelVersionInfo(QObject* parent = nullptr);
    // Reads the given block instead.
    explicit TZelVersionInfo(TVersionBlock block, QObject* parent = nullptr);

    // The value `name` of the block's first translation; empty when the block has no
    // translation or no such value.
    QString GetVersionValue(const QString& name) const;

    QString CompanyName() const { return GetVersionValue(QStringLiteral("CompanyName")); }
    QString DateOfRelease() const { return GetVersionValue(QStringLiteral("DateOfRelease")); }
    QString FileDescription() const { return GetVersionValue(QStringLiteral("FileDescription")); }
    QString FileVersion() const { return GetVersionValue(QStringLiteral("FileVersion")); }
    QString LegalCopyright() const { return GetVersionValue(QStringLiteral("LegalCopyright")); }
    QString OriginalFilename() const { return GetVersionValue(QStringLiteral("OriginalFilename")); }
    QString ProductName() const { return GetVersionValue(QStringLiteral("ProductName")); }
    QString ProductVersion() const { return GetVersionValue(QStringLiteral("ProductVersion")); }

private:
    TVersionBlock block_;
};
