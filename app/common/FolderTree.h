// Folders reached and removed through descriptors.
//
// A folder is opened once and then worked on through that descriptor: what lies below it is
// reached with openat relative to a folder held open, never by a path again, and every folder
// entered is compared (device and inode) with what its listing said. Links below a held folder
// are never followed.
//
// The link rule for the folders the installation names (the company's folder, the year's folder,
// the dossier's folders, #Alap, intl, udf): such a folder may be a link, and the link is followed
// only when the link, every further link on its way and the folder it leads to have the same
// owner. An administrator who moved a folder to another disk and linked it back owns both; a link
// another user put in its place, or in the place of the moved folder, leads nowhere.
#pragma once

#include "common/welWindows.h"

#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

// Device and inode: which folder or file something is, whatever name it has now.
struct TFileId {
    dev_t Dev = 0;
    ino_t Ino = 0;
    static TFileId Of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    bool operator==(const TFileId&) const = default;
};

// A descriptor closed at the end of its scope.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : fd_(fd) {}
    ~TFd() { Reset(); }
    TFd(TFd&& other) noexcept : fd_(other.Release()) {}
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// A folder the installation names, opened inside a held folder by OpenNamedFolder.
struct TNamedFolder {
    TFd Fd;             // an O_PATH descriptor of the folder; not valid when Error is set or Refused
    int Error = 0;      // errno when the folder could not be opened (ENOENT: it is not there)
    bool Refused = false;       // a link whose owner does not own the folder it leads to
    bool ThroughLink = false;   // the name is a link (followed unless Refused or Error)
    TFileId LinkId;             // the link itself, when ThroughLink
    std::string Target;         // the link's text, when ThroughLink
    uid_t LinkOwner = 0;        // when ThroughLink
    uid_t FolderOwner = 0;      // the folder's owner, when it was reached
    TFileId Id;                 // the folder, when it was reached
    // When Refused for a later link of the chain: that link (its path as the system names it),
    // its owner, and the folder the chain reached.
    QString ChainLink;
    uid_t ChainLinkOwner = 0;
    QString Reached;
};

// Opens `name` inside the folder held by `at` as a folder the installation names: a folder is
// opened as it is; a link is read through its own descriptor and followed (its text resolved
// from `at`, part by part), and the folder reached is kept only when it has the owner of the
// link and of every further link the way passed through. Anything else there is ENOTDIR.
TNamedFolder OpenNamedFolder(int at, const std::string& name);

// Opens the folder at `path` (one the user chose or configured) as OpenNamedFolder opens a name:
// the folder that holds it as the system finds it, the last part under the link rule. A path
// that names no folder inside another ("", "/") is opened as it is.
TNamedFolder OpenFolderPath(const QString& path);

// The name under which the system reaches exactly the file held by `fd` ("/proc/self/fd/N"):
// for calls that take no descriptor (changing a mode, checking access), so that no one can put
// something else under the name meanwhile.
std::string DescriptorPath(int fd);

// The path the system gives for what `fd` holds (for boxes); empty when it has none.
QString PathOfDescriptor(int fd);

// The box text for a refused link: names the link, where it leads and both owners.
QString LinkRefusalText(const QString& link, const TNamedFolder& folder);

// The name of the user `uid`, or the number where the user database has none.
QString OwnerName(uid_t uid);

// Looks at the folders named by `relative` (parts separated by "/" or "\") below `root` (a
// folder the user configured, followed as it is) the way a run meets them, part by part and in
// every letter case the part has on disk. Returns the box text of the first link the rule
// refuses; empty when none does. A part that is not there or cannot be reached is left to the
// caller, who reports it its own way.
QString NamedFolderLinkRefusal(const QString& root, const QString& relative);
// The same, raising std::runtime_error with that text.
void CheckNamedFolderLinks(const QString& root, const QString& relative);

// A folder the installation names, held open under the link rule: `Path` is the name it was
// reached by (for boxes), `Spelling` the letter case its parts after the fixed ones have on disk
// ("/"-separated, empty when there are none).
struct THeldFolder {
    TFd Fd;
    QString Path;
    QString Spelling;
};

// Opens the folder `fixed` below `root` part by part as spelled, then the parts of `variable`
// in every letter case they have on disk (the exact spelling first, then the others in byte
// order), each part through OpenNamedFolder relative to the folder held before it. A part that
// is not there gives no folder. Raises std::runtime_error with the box text for a link the rule
// refuses, and for a part that cannot be reached.
std::vector<THeldFolder> OpenNamedFolders(const QString& root, const QString& fixed, const QString& variable);

// A removal that stopped: the system's error (or a folder that changed under the removal) and
// the entry where it stopped, relative to the folder being emptied ("/"-separated, folders end
// in "/", empty for that folder itself).
class ETreeRemoval : public ESystemError {
public:
    ETreeRemoval(int code, std::string where);
    // A folder that is not the one listed or entered any more (moved, swapped, replaced).
    static ETreeRemoval Changed(std::string where);
    const char* what() const noexcept override;
    const std::string& Where() const { return where_; }
    bool FolderChanged() const { return changed_; }
    // The reason in Hungarian, for a box.
    QString Reason() const;

private:
    std::string where_;
    bool changed_ = false;
    std::string text_;
};

// The steps of a removal at which a test may act (swap, link, change modes) so that a race with
// another user becomes deterministic. `at` is the held folder, `name` the entry about to be
// worked on there.
enum class TRemovalStep {
    Descend,       // a subfolder of `at` is about to be opened
    ModeChange,    // a subfolder the user cannot read is about to be made readable
    RemoveFolder,  // an emptied subfolder is about to be removed from `at`
};
using TRemovalHook = std::function<void(TRemovalStep step, int at, const std::string& name)>;
// Sets the hook (empty: none) and returns the previous one.
TRemovalHook SetRemovalHook(TRemovalHook hook);

// Removes everything inside the folder held by `folder` (any descriptor of it, O_PATH
// included), and nothing outside it: files and links are unlinked, subfolders entered one at a
// time and removed once empty. The walk keeps no frame per level and at most three descriptors
// open, so any depth is removed under any descriptor limit. A folder the user cannot read or
// write is given the owner's rights first (through its own descriptor). `betweenEntries` runs
// after every entry removed. Raises ETreeRemoval.
void RemoveFolderContents(int folder, const std::function<void()>& betweenEntries = {});

// Removes the empty folder `name` of the folder held by `at` when it is still the folder `id`.
// Raises ETreeRemoval (`where` names it in the failure).
void RemoveEmptyFolderAt(int at, const std::string& name, TFileId id, const std::string& where = {});

// Makes the folder held by `folder` (an O_PATH descriptor will do) readable: a descriptor to
// read it with, its mode given the owner's rights first when the user may not read it. -1 with
// errno set when that cannot be done.
int OpenFolderForReading(int folder);

// ---- Walk ----------------------------------------------------------------------------------

// An entry of a folder listing.
struct TListedEntry {
    std::string Name;
    unsigned char Type = 0;  // DT_REG, DT_DIR, DT_LNK, ... (a link's own type: never followed)
    ino_t Ino = 0;
    int Error = 0;  // errno when the entry could not be examined (Type then DT_UNKNOWN)
};

// Lists the folder held readable by `fd` ("." and ".." left out), each entry's type as the
// listing gives it or, where it gives none, as fstatat tells without following a link. Returns
// 0, or the errno that ended the listing (the entries read before it are kept).
int ListFolderAt(int fd, std::vector<TListedEntry>& out);

// What a walk of a folder tree does in each folder (WalkTree). The walk keeps no frame per level
// on the call stack and one folder open at a time (it climbs back through "..", checked against
// the folder it came from), so neither the depth of a tree nor the limit of open files bounds it.
class TTreeVisitor {
public:
    virtual ~TTreeVisitor() = default;
    // Asked before each folder is entered; false ends the walk (the visitor asks it itself
    // between the entries it handles).
    virtual bool GoOn() { return true; }
    // The folder `name` (empty for the top) at `depth` (0 for the top), held readable as `fd`
    // while the call lasts; `path` is its path from the top ("/"-separated, ending in "/", empty
    // for the top). Handles what the folder holds and names in `subfolders` the subfolders to
    // walk next, in order, each with the inode its listing gave (0: not known).
    virtual void Visit(int fd, const std::string& path, const std::string& name, std::size_t depth,
                       std::vector<std::pair<std::string, ino_t>>& subfolders) = 0;
    // The subfolder `path` (ending in "/") is about to be opened; the walk is about to climb out
    // of the folder `path`.
    virtual void BeforeDescend(const std::string& /*path*/) {}
    virtual void BeforeClimb(const std::string& /*path*/) {}
    // A folder (`path` ends in "/", empty for the top) could not be opened or was not the folder
    // listed any more (ESTALE) or was lost on the way back (ENOENT): what it holds is not walked.
    virtual void Unreachable(const std::string& path, int error) = 0;
};

// Walks the tree of the folder held by `top` (any descriptor of it, O_PATH included), in the
// order the visitor names the subfolders: a folder, then each of its subfolders' trees in turn.
// Subfolders are opened relative to the folder held, never through a link; one that is not the
// folder listed (its inode differs) is not entered. Each folder about to be opened is reported as
// the step "<where>.enter", each climb as "<where>.climb".
void WalkTree(int top, TTreeVisitor& visitor, std::string_view where);
