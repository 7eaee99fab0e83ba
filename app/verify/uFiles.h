// The recursive file list of a folder tree, for folder verification.
//
// Only regular files are listed, each found with lstat: symbolic links are never followed (so a
// link loop cannot trap the walk), FIFOs, sockets and devices are left out (opening one could
// block forever). Names beginning with "." (hidden ones) are walked like any other, folders and
// files alike, as the archive writer takes them in. A folder's own files come before those of its
// subfolders; within a folder names are sorted without regard to letter case, so that the order
// does not depend on the file system. Folders that cannot be opened are skipped silently.
#pragma once

#include <QString>

#include <string>
#include <vector>

struct TFoundFile {
    std::string Path;  // relative to the listed folder, "/" as separator, the bytes of the names
    QString Name;      // the same as text
};

// Every regular file under Dir (a folder path, with or without a trailing "/").
std::vector<TFoundFile> GetFileList(const std::string& dir);

// Whether the two names sort before one another without regard to letter case (then by their
// exact text, so that the order is total).
bool NameLessNoCase(const QString& a, const QString& b);
