// The database client's failures told in Hungarian: what could not be done, with the path the
// user knows, the system's reason, and where the user can mend it, how. The client's own English
// lines never reach a box.
#pragma once

#include <QString>

namespace Fb {
class Error;
}

// The text of a box for a failure of the database client. `database` names the database the
// operation worked on, as the user knows it; empty when only the failure itself names it.
QString DatabaseFailureText(const Fb::Error& error, const QString& database = QString());

// The folder the embedded engine keeps its lock files in: FIREBIRD_LOCK, else /tmp/firebird.
QString FirebirdLockFolder();
