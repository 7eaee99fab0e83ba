// Putting an archive set in place: the files that belong together under their final names in one
// target (an archive and the record beside it; or an archive whose old record must go), so that
// the target never holds a pair half old and half new, a stopped run puts nothing in place, and
// what a killed run left aside is finished or rolled back by the next run.
//
// The new set is made whole first, every file under a hidden name of its own (".<name>.part-XXXXXX",
// complete and synced, the record carrying the digest of the archive as written). Then:
//   1. a journal ".<archive>.set-TTTTTT" is written beside them (synced, locked while the run
//      lives): every member's final name, its new file's hidden name and identity, the identity of
//      what stands under the final name now, and the hidden name ".<name>.old-TTTTTT" it goes to;
//   2. the old set is moved aside under those names, each move refusing to replace anything;
//   3. the new set is moved in, back to back, each final name required to be absent;
//   4. the folder is synced, the old set removed, the journal removed.
// A failure before step 3 ends puts back what was moved (the old set stands as before); the box
// text says what stands under every name afterwards, as looked up then. A run killed anywhere
// leaves a journal that the next run to the target reads before anything else: when every new
// file is still there (under its hidden or its final name) the set is finished, otherwise the old
// set is put back; only files named in a journal the run can prove its own (this user's, no live
// run holding its lock, of the name forms above) and still the very files recorded are touched.
//
// The protocol works on a TSetPlace: the held local folder is one (TFolderSetPlace); a remote
// folder can be another, with its own identities (an entity tag, say) and its own journal store.
#pragma once

#include "common/FolderTree.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// What stands under a name of the place.
struct TSetEntry {
    enum TKind { Absent, Name, Folder };  // Name: a file, a link or anything else that is not a folder
    TKind Kind = Absent;
    QByteArray Id;  // which file it is (empty when Absent)
    bool Own = false;      // the running user's (a file with no other name)
    bool Foreign = false;  // another user's
};

// The primitive steps of a place. Every step reports itself (obt::steps) before it acts.
class TSetPlace {
public:
    virtual ~TSetPlace() = default;
    // A name of the place as a box shows it.
    virtual QString Shown(const QString& name) const = 0;
    // The place itself as a box shows it.
    virtual QString ShownPlace() const = 0;
    virtual TSetEntry Look(const QString& name) const = 0;
    // Gives `from` the name `to`, which must be absent. 0, or the system's error.
    virtual int MoveNoReplace(const QString& from, const QString& to, const char* step) = 0;
    // Removes `name` when it is still the file `id`. 0, ENOENT when gone, ESTALE when it is another.
    virtual int Remove(const QString& name, const QByteArray& id, const char* step) = 0;
    // Makes the names given so far durable.
    virtual int Sync(const char* step) = 0;
    // Writes the journal `name` (new, exclusive, synced) and holds it for as long as the place
    // lives or until it is removed. 0, or the system's error.
    virtual int WriteJournal(const QString& name, const QByteArray& text) = 0;
    virtual void RemoveJournal(const QString& name) = 0;
    // The journals of the name form that the running user owns and that no live run holds, with
    // their text; each is held from now on (so that no other run recovers it at the same time).
    virtual std::vector<std::pair<QString, QByteArray>> AbandonedJournals() = 0;
};

// The held local folder of a run: every step relative to its descriptor.
class TFolderSetPlace : public TSetPlace {
public:
    // `fd`: a descriptor of the folder (O_PATH will do); `shown`: its path as the user gave it.
    TFolderSetPlace(int fd, QString shown);
    ~TFolderSetPlace() override;
    QString Shown(const QString& name) const override;
    QString ShownPlace() const override { return shown_; }
    TSetEntry Look(const QString& name) const override;
    int MoveNoReplace(const QString& from, const QString& to, const char* step) override;
    int Remove(const QString& name, const QByteArray& id, const char* step) override;
    int Sync(const char* step) override;
    int WriteJournal(const QString& name, const QByteArray& text) override;
    void RemoveJournal(const QString& name) override;
    std::vector<std::pair<QString, QByteArray>> AbandonedJournals() override;
    // The identity of a file held open (device and inode), as Look gives it.
    static QByteArray IdOf(int fd);

private:
    int fd_;
    QString shown_;
    std::vector<std::pair<QString, int>> journals_;  // held: name, descriptor (its lock)
};

// One file of a set.
struct TSetMember {
    QString Role;      // "archive" or "record": the steps' labels say it
    QString Noun;      // "archívum" or "jegyzőkönyv": the boxes say it
    QString Name;      // its final name
    QString Prepared;  // the hidden name of the new file; empty: the final name is to end empty
    QByteArray Id;     // the new file's identity
};

struct TSetOutcome {
    bool InPlace = false;  // the new set stands whole under its names
    QString Text;          // when not: why, and what stands under each name now (Hungarian)
};

class TArchiveSetCommit {
public:
    explicit TArchiveSetCommit(TSetPlace& place) : place_(place) {}
    // Puts the set in place as described above. Never raises.
    TSetOutcome Commit(const std::vector<TSetMember>& members);
    // Finishes or rolls back the sets that killed runs left in the place; for each, a sentence
    // saying what was done (Hungarian). Never raises.
    QStringList Recover();

private:
    struct TMove;
    QString Standing(const std::vector<TMove>& moves) const;
    bool PutBack(std::vector<TMove>& moves);
    TSetPlace& place_;
};
