// The recursive file list of a folder tree, for folder verification.
//
// Only regular files are listed, each found with lstat: symbolic links are never followed (so a
// link loop cannot trap the walk), FIFOs, sockets and devices are left out (opening one could
// block forever). Names beginning with "." (hidden ones) are walked like any other, folders and
// files alike, as the archive writer takes them in. A folder's own files come before those of its
// subfolders; within a folder names are sorted without regard to letter case, so that the order
// does not depend on the file system.
//
// The walk is the shared one of common/FolderTree: no frame on the call stack and one folder open
// at a time (it climbs back through ".."), so neither the depth of the tree nor the limit of open
// files bounds it. A folder that cannot be opened or listed is reported, never skipped in
// silence.
#pragma once

#include <QString>

#include <functional>
#include <string>
#include <vector>

struct TFoundFile {
    std::string Path;  // relative to the listed folder, "/" as separator, the bytes of the names
    QString Name;      // the same as text
};

// A folder (or an entry that could not be examined) that the walk could not look into. For a
// folder the names end in "/"; both are empty for the listed folder itself.
struct TFolderFailure {
    std::string Path;
    QString Name;
    int Error = 0;  // errno
};

// Called for each file the walk found: `folderFd` is the folder it was listed in (open only for
// the time of the call), `name` its name there.
using TWalkVisitor = std::function<void(int folderFd, const std::string& name, const TFoundFile& found)>;

// Walks the tree of the folder held by `folderFd` (the shared walk of common/FolderTree) in list
// order, calling `visit` for each regular file. `goOn`, when given, is asked before each file and
// each folder; once it answers false the walk ends. Failures are reported as for GetFileList.
void WalkFiles(int folderFd, const TWalkVisitor& visit, std::vector<TFolderFailure>* failures = nullptr,
               const std::function<bool()>& goOn = {});
// The same for the folder `dir`, opened once as it is named.
void WalkFiles(const std::string& dir, const TWalkVisitor& visit, std::vector<TFolderFailure>* failures = nullptr,
               const std::function<bool()>& goOn = {});

// How many regular files are in the tree of the folder held by `folderFd`, walked as WalkFiles
// does, leaving out those at the top whose names `leaveOutAtTop` accepts; `goOn` as there (the
// test hook below is not called).
int CountFiles(int folderFd, const std::function<bool(const std::string& name)>& leaveOutAtTop,
               const std::function<bool()>& goOn = {});

// The steps of WalkFiles at which a test may act (on the walking thread): before a subfolder is
// opened (`path` ends in "/"), before a file is handed to the visitor, and before the walk climbs
// back out of a folder (`path` is that folder's). An empty hook removes it.
enum class TWalkStep { Descend, File, Climb };
void SetWalkHook(std::function<void(TWalkStep step, const std::string& path)> hook);

// Every regular file under Dir (a folder path, with or without a trailing "/"). Folders that
// could not be opened or listed are appended to `failures` when given; what they held is not in
// the list (a folder that broke off while it was listed keeps the names read before).
std::vector<TFoundFile> GetFileList(const std::string& dir, std::vector<TFolderFailure>* failures = nullptr);

// Whether the two names sort before one another without regard to letter case (then by their
// exact text, so that the order is total).
bool NameLessNoCase(const QString& a, const QString& b);
