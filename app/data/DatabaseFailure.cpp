/*
 * Turns a Firebird client failure into a Hungarian message. DatabaseFailureText first asks
 * LockFolderOf whether the engine refused its lock folder. If so, it explains how to fix this,
 * naming the folder, the reason and the current user. Otherwise FileOf picks the file to name, and
 * the GDS codes are tested in a fixed order, the first match choosing the text. Any other failure
 * shows its code number. Reason prefers the operating system's text when the client passed an
 * error number on.
 */
#include "DatabaseFailure.h"

#include "Firebird.h"
#include "common/ZelFunctions.h"
#include "common/welWindows.h"

#include <ibase.h>

#include <QDir>
#include <QFileInfo>

namespace {

// The system's reason when the client passed one on, else `otherwise`.
QString Reason(const Fb::Error& e, const QString& otherwise) {
    // A SystemError of 0 means the client passed no operating-system error.
    return e.SystemError() != 0 ? SystemText(e.SystemError()) : otherwise;
}

QString Clean(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path;
}

// The lock folder the failure names, when the failure is the engine's refusal to use it.
QString LockFolderOf(const Fb::Error& e) {
    if (e.HasCode(isc_lock_dir_access)) {
        const QStringList& a = e.Arguments();
        // The last argument is taken as the folder; with no arguments the configured lock folder
        // is named.
        return a.isEmpty() ? FirebirdLockFolder() : a.last();
    }
    // An isc_sys_request counts only when one of its arguments is the lock folder. Any other
    // system request falls through to the general texts.
    if (!e.HasCode(isc_sys_request)) return QString();
    for (const QString& argument : e.Arguments())
        if (argument.startsWith(QLatin1Char('/')) && Clean(argument) == Clean(FirebirdLockFolder())) return Clean(argument);
    return QString();
}

// The database file the failure is about: the one an I/O failure names (its second text
// argument, after the operation), else `database`, else the first path among the arguments.
QString FileOf(const Fb::Error& e, const QString& database) {
    const QStringList& a = e.Arguments();
    // Arguments ("open", "/data/x.fdb") name "/data/x.fdb" even when `database` is given, since
    // the I/O failure names the actual file.
    if (e.HasCode(isc_io_error) && a.size() >= 2) return a.at(1);
    if (!database.isEmpty()) return database;
    for (const QString& argument : a)
        if (argument.startsWith(QLatin1Char('/'))) return argument;
    return QString();
}

}  // namespace

QString FirebirdLockFolder() {
    const QString set = qEnvironmentVariable("FIREBIRD_LOCK");
    // An empty FIREBIRD_LOCK is treated like an unset one.
    return set.isEmpty() ? QStringLiteral("/tmp/firebird") : set;
}

QString DatabaseFailureText(const Fb::Error& e, const QString& database) {
    const QString lockFolder = LockFolderOf(e);
    if (!lockFolder.isEmpty()) {
        QString user;
        // GetWindowsUserName can raise ESystemError; a placeholder name keeps the guidance text
        // rather than losing it.
        try {
            user = GetWindowsUserName();
        } catch (...) {
            user = QStringLiteral("<felhasználó>");
        }
        return QStringLiteral(
                   "A Firebird adatbázismotor nem használhatja a zárolási fájljai mappáját (%1): %2.\r\n"
                   "A helyi adatbázisokat csak az a felhasználó nyithatja meg, aki ebben a mappában írhat.\r\n\r\n"
                   "Megoldás: vegye fel a felhasználót a firebird csoportba (sudo adduser %3 firebird), majd "
                   "jelentkezzen be újra. Ha az adatbázisokat más program nem használja, a FIREBIRD_LOCK "
                   "környezeti változóban saját, írható mappát is megadhat.")
            .arg(Clean(lockFolder), Reason(e, QStringLiteral("nincs hozzáférés")), user);
    }
    const QString file = FileOf(e, database);
    const QString named = file.isEmpty() ? QStringLiteral("Az adatbázis") : QStringLiteral("A(z) %1 adatbázis").arg(file);
    // Order matters: an error carrying both a lock code and isc_io_error gets the "in use" text.
    if (e.HasCode(isc_lock_conflict) || e.HasCode(isc_lock_timeout) || e.HasCode(isc_obj_in_use) ||
        e.HasCode(isc_already_opened))
        return QStringLiteral("%1 most nem használható: egy másik program használja.").arg(named);
    if (e.HasCode(isc_io_error)) {
        const QString operation = e.Arguments().isEmpty() ? QString() : e.Arguments().first();
        // The operation is the first argument; a missing or unknown one gets the general "cannot
        // be reached" wording.
        const QString what = operation == QLatin1String("open") ? QStringLiteral("nem nyitható meg")
                             : operation == QLatin1String("read") ? QStringLiteral("nem olvasható")
                             : operation == QLatin1String("write") ? QStringLiteral("nem írható")
                                                                   : QStringLiteral("nem érhető el");
        return QStringLiteral("%1 %2: %3.").arg(named, what, Reason(e, QStringLiteral("be- vagy kiviteli hiba")));
    }
    if (e.HasCode(isc_bad_db_format))
        return QStringLiteral("%1 nem olvasható: a fájl nem Firebird adatbázis, vagy sérült.").arg(named);
    if (e.HasCode(isc_login))
        return QStringLiteral("%1 nem nyitható meg: az orbisca.ini adatbázis-felhasználója vagy jelszava hibás.").arg(named);
    if (e.HasCode(isc_network_error) || e.HasCode(isc_unavailable))
        return QStringLiteral("%1 nem érhető el: a Firebird kiszolgáló nem válaszol.").arg(named);
    if (e.HasCode(isc_shutdown)) return QStringLiteral("%1 le van állítva (shutdown).").arg(named);
    // With no system error the third argument is empty, so the parenthesis closes straight after
    // the code number.
    return QStringLiteral("%1 használata nem sikerült (Firebird hibakód: %2%3).")
        .arg(named, QString::number(e.GdsCode()),
             e.SystemError() != 0 ? QStringLiteral(", ") + SystemText(e.SystemError()) : QString());
}
