// The temporaries a backup run makes while it writes, and the removal of those that a run which
// ended without cleaning up (killed, the machine stopped) left behind.
//
// A run's temporaries have names of two forms: ".<name>.part-XXXXXX" beside an archive or a
// record being written (<name> ends in ".zip", ".OB2" or ".pdf"), and "OBTools-XXXXXX" for the
// private folder of a company-year's work files (XXXXXX: six letters or digits). The run holds an
// exclusive flock on each (the file, or the folder) for as long as it uses it; the lock goes with
// the process, so a temporary whose lock can be taken belongs to no live run.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>

// Makes a file from `templ` (ending in "XXXXXX", replaced by the name made; mode 0600) and locks
// it. Returns its descriptor (close-on-exec), to be kept open while the file is in use: closing
// it releases the lock. -1 with errno set when it could not be made.
int CreateLockedTemporaryFile(QByteArray& templ);
// The same inside the folder held by `folder`: `name` is a plain name ending in "XXXXXX".
int CreateLockedTemporaryFileAt(int folder, QByteArray& name);

// Makes a folder from `templ` (ending in "XXXXXX"; mode 0700), locks it and marks it as a run's
// work folder (a hidden file in it). Returns the folder's descriptor, to be kept open while the
// folder is in use. -1 with errno set when it could not be made.
int CreateLockedTemporaryFolder(QByteArray& templ);
// The same inside the folder held by `folder` (any descriptor of it, O_PATH included): `name` is a
// plain name ending in "XXXXXX", replaced by the name made.
int CreateLockedTemporaryFolderAt(int folder, QByteArray& name);

// The path through which the folder held open as `fd` (named `name`) is used: the process's own
// entry for the descriptor, which stays that folder whatever someone who may write beside it
// renames or puts under its name, also for the programs the run starts (they run as its user).
// `name` itself, with a "/" at its end, when the system offers no such entry.
QString HeldFolderPath(int fd, const QString& name);

// True when `name` (a link there not followed) is the file or folder held open as `fd`, not
// something someone who may write beside it renamed or linked under the name.
bool NameStandsFor(const QByteArray& name, int fd);

// Likewise for a file held open as `fd` (named `name`), for this process's own use: the file
// itself, whatever someone later renames or links under its name; `name` when the system offers
// no such entry.
QString HeldFilePath(int fd, const QString& name);

// Removes the folder `name` made by CreateLockedTemporaryFolder and held open as `fd` (the caller
// still closes it): the files in it go through the descriptor, and the name only while it still
// stands for that folder. Whatever someone renamed or put under the name stays.
void RemoveHeldTemporaryFolder(const QString& name, int fd);
// The same for the folder `name` (a plain name) in the folder held by `folder`.
void RemoveHeldTemporaryFolderAt(int folder, const QByteArray& name, int fd);

// Removes from `folder` the temporaries of the forms above that are this user's own and that no
// live run holds: a file only when it is a regular file with no other name; a folder only when it
// is open to nobody else and holds nothing but files and links (which go as names, never what they
// point to), among them the mark of a run's work folder, or nothing at all. Nothing is followed: every entry is looked at and removed through the folder's
// descriptor, and an entry that changed between the look and the removal stays. Anything it cannot
// tell to be such a temporary, or cannot remove, stays; it never raises. Once `stop` (when given)
// is set it ends before the next entry, however many entries the folder holds.
void RemoveAbandonedTemporaries(const QString& folder, const std::atomic<bool>* stop = nullptr);
// The same in the folder held by `folder` (any descriptor of it).
void RemoveAbandonedTemporariesAt(int folder, const std::atomic<bool>* stop = nullptr);

// Tests: called with the name of a temporary file CreateLockedTemporaryFile has just made and
// locked, before its maker writes it (the moment a colleague could put something under its name).
// Returns the previous hook.
std::function<void(const QByteArray& name)> SetFreshTemporaryHook(std::function<void(const QByteArray& name)> hook);

// Tests: called with the entry's name once it has been found abandoned and locked, just before it
// is removed, and with a held folder's name just before its name goes (the moments a colleague
// could swap it). Returns the previous hook.
std::function<void(const QByteArray& name)> SetAbandonedTemporaryHook(std::function<void(const QByteArray& name)> hook);
