/*
 * Looks a value up in a version block: the first translation's language and code page, each as
 * four upper-case hexadecimal digits, name the string table that is read.
 */
#include "ZelVersionInfo.h"

TZelVersionInfo::TZelVersionInfo(QObject* parent) : TZelVersionInfo(ProgramVersionBlock(), parent) {}

TZelVersionInfo::TZelVersionInfo(TVersionBlock block, QObject* parent)
    : QObject(parent), block_(std::move(block)) {}

QString TZelVersionInfo::GetVersionValue(const QString& name) const {
    if (block_.Translations.empty()) return QString();
    const auto [language, codePage] = block_.Translations.front();
    // Example: (0x1a, 0x3f) gives "001A003F".
    const QString blockName = QStringLiteral("%1%2")
                                  .arg(language, 4, 16, QLatin1Char('0'))
                                  .arg(codePage, 4, 16, QLatin1Char('0'))
                                  .toUpper();
    const auto table = block_.StringTables.constFind(blockName);
    if (table == block_.StringTables.constEnd()) return QString();
    return table->value(name);
}
