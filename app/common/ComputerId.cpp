/*
 * Hashes the trimmed machine identifier into 32 bits with CRC-32, or the host name when that file
 * is empty or unreadable, and shows the result as eight zero-padded upper-case hex digits.
 */
#include "ComputerId.h"

#include <QFile>
#include <QSysInfo>

#include <zlib.h>

quint32 GetComputerId() {
    QByteArray id;
    QFile file(QStringLiteral("/etc/machine-id"));
    if (file.open(QIODevice::ReadOnly)) id = file.readAll().trimmed();
    if (id.isEmpty()) id = QSysInfo::machineHostName().toUtf8();
    return quint32(crc32(0L, reinterpret_cast<const Bytef*>(id.constData()), uInt(id.size())));
}

QString GetComputerIdText() { return QStringLiteral("%1").arg(GetComputerId(), 8, 16, QLatin1Char('0')).toUpper(); }
