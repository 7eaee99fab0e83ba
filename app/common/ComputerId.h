// The identifier of the computer the program runs on: 32 bits, shown as 8 upper-case
// hexadecimal digits on the catalogue forms and written into the manifest.
#pragma once

#include <QString>

// CRC-32 of the system's machine identifier (/etc/machine-id, blanks around it removed);
// of the host name when that file cannot be read or is empty.
quint32 GetComputerId();
// The identifier as exactly 8 upper-case hexadecimal digits.
QString GetComputerIdText();
