// An archive set (an archive, and a dossier's record beside it) put in place in a remote folder as
// one unit, with a journal that lets a later run finish or roll back what a killed one left.
//
// The new files are first uploaded under hidden names (".<name>.upload-XXXXXXXX"). Then the old
// set is moved aside (".<name>.old-XXXXXXXX"), the record first, so that the final names are free;
// then the new files are moved in, the archive first, each onto a name that must be absent before
// the move and must hold that very file after it (its size, and the entity tag and last-modified
// time the server gave it under its hidden name; when a server gives a moved file another tag, the
// digest of its bytes, read back): an old file of the same size is never taken for the new one.
// Only then does the old set go. A move that is refused, or whose outcome cannot be told, rolls the unit
// back: the new files move out, the old set back, and nothing is ever deleted that is the only
// copy of an old file. What a server answers is never the last word: each move is followed by a
// look at both names.
//
// The journal is a small file in the user's settings folder, written before each phase begins
// and removed once the unit is whole (new or old). It names the server, the user, the folder and
// every name of the unit, with what each file is known by (size, entity tag, time, and the digest
// of each new file's bytes); a run that finds a journal of an earlier run for its own target folder,
// which no live run holds, finishes or rolls back what it names, and touches nothing else.
#pragma once

#include "zelWebDAVClient.h"

#include <QString>
#include <QSet>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

// One name of the set.
struct TCloudSetMember {
    QString Name;     // its final name in the folder
    QString Upload;   // the new file's hidden name while it waits; empty: it has no successor (an obsolete record)
    QString Aside;    // the hidden name the old file is moved aside to
    qint64 Size = -1; // the new file's size
    bool Record = false;  // a PDF record (else an archive), for the box's words
    bool HadOld = false;  // a file stood under the name when the unit began to move
    // What the server reported of the new file under its hidden name once it was uploaded (with the
    // digest of the bytes sent), and of the old file under its name as the unit began to move: how
    // a file of the unit is told from any other, also by a later run.
    TRemoteEntry New, Old;
};

enum class TCloudSetPhase { Upload, Aside, In, Back, Clean };

// A hidden name beside `fileName`: ".<fileName>.<kind>-<8 random letters and digits>".
QString HiddenCloudName(const QString& fileName, const char* kind);

class TCloudSetJournal {
public:
    TCloudSetJournal(const TCloudSetJournal&) = delete;
    TCloudSetJournal& operator=(const TCloudSetJournal&) = delete;
    ~TCloudSetJournal();

    // The folder of the journals: beside the user's settings file.
    static QString JournalFolder();
    // A new journal for a set going to `folder` of the files root `url` as `user`, held by this
    // process until it is destroyed; written at once (phase Upload). Raises EWebDavError when it
    // cannot be written: nothing is sent then.
    static std::unique_ptr<TCloudSetJournal> Begin(const QString& url, const QString& user, const QString& folder,
                                                   std::vector<TCloudSetMember> members);
    // The journals of earlier runs for that very place that no live run holds, each held now.
    // A journal whose names are not all of the unit's own forms is not taken.
    static std::vector<std::unique_ptr<TCloudSetJournal>> Abandoned(const QString& url, const QString& user,
                                                                    const QString& folder);

    // Writes the phase (before it begins). Raises EWebDavError when it cannot.
    void Save(TCloudSetPhase phase);
    // Removes the journal: the unit is whole.
    void Finish();

    QString Url, User, Folder;
    TCloudSetPhase Phase = TCloudSetPhase::Upload;
    std::vector<TCloudSetMember> Members;

private:
    TCloudSetJournal() = default;
    QString file_;
    int lockFd_ = -1;
};

class TCloudSetCommit {
public:
    // Runs one step's requests: `what` names it ("MOVE a b"); `work` makes them, asking the test
    // it is given, and raises EWebDavError on a failure; false when it was ended. False when it
    // failed (`reason` says why) or was ended.
    using TRunner = std::function<bool(const QString& what,
                                       const std::function<bool(const TNextcloudClient::TCancelled&)>& work,
                                       QString& reason)>;

    TCloudSetCommit(TNextcloudClient& client, TCloudSetJournal& journal, TRunner run);

    // After the uploads: puts the new set in place, or the old one back.
    void Commit();
    // After the uploads failed or were stopped, and for an earlier run's journal: looks at every
    // name, then finishes the unit (when its archive is in place) or rolls it back.
    void Resolve();

    enum class TEnd { NewInPlace, OldInPlace, Unresolved };
    TEnd End() const;
    // Why the unit did not go in (empty when it did).
    const QString& Failure() const { return failure_; }
    // The member whose step failed first (-1: none, or not one member's).
    int FailedMember() const { return failedMember_; }
    // What stands where now, in sentences for a box, from the last look at each name.
    QString Standing() const;

private:
    enum class TWhere { Nowhere, AtName, AtUpload, AtAside, Unknown };
    struct TPlace {
        TWhere Old = TWhere::Nowhere, New = TWhere::Nowhere;
    };
    enum class TMoved { Yes, No, Unknown };

    // Moves `from` onto the free name `to`; the file moved is member `member`'s new file when
    // `isNew`, else its old one. The name is looked at first unless `lastLook` and the last look at
    // it, in this unit, found it free (the MOVE itself asks the server to refuse a name taken).
    TMoved Move(const QString& from, const QString& to, size_t member, bool isNew, QString& reason,
                bool lastLook = false);
    // A look at one name; remembers whether it was free.
    TRemoteEntry Look(const QString& name, const TNextcloudClient::TCancelled& cancelled);
    // True when `seen`, what a look found under `name`, is member `i`'s new file: known by what the
    // server said of it before, or, when the server now gives a file of its size another tag or
    // time (a move may), by the digest of its bytes read back; from then on it is known by what
    // the server says now. False for any other file, and when the reading failed or was ended.
    bool IsNewFile(size_t i, const QString& name, const TRemoteEntry& seen,
                   const TNextcloudClient::TCancelled& cancelled);
    static TRemoteEntry NewFile(const TCloudSetMember& m);
    bool Save(TCloudSetPhase phase);
    bool Delete(const QString& name, QString& reason);
    bool Survey();
    void Forward();
    void Back();
    void Fail(const QString& reason, int member = -1);
    QString Remote(const QString& name) const;

    TNextcloudClient& client_;
    TCloudSetJournal& journal_;
    TRunner run_;
    std::vector<TPlace> places_;
    QString failure_;
    int failedMember_ = -1;
    QStringList notes_;  // what the box must add: a file the server put who knows where
    QSet<QString> seenFree_;  // names the last look found free, nothing having been sent since
    bool readEnded_ = false;  // a reading back of a file's bytes was ended by the stop test
    QString readFailure_;     // why the last reading back of a file's bytes failed, if it did
};
