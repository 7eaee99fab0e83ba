/*
 * Puts a set of freshly written files, each prepared under a hidden name, in place of their final
 * names in one folder that is held open by descriptor, so that an interruption leaves a journal
 * from which the set can be finished or rolled back. TArchiveSetCommit::Commit first checks what
 * stands. It then writes and syncs a journal with each member's final, prepared and aside names
 * and their device:inode ids, moves the old files aside, moves the new ones in, syncs the folder,
 * and removes the old files and the journal. TFolderSetPlace does every file step relative to the
 * folder descriptor and keeps each journal it wrote or took over open under an exclusive flock,
 * which marks it as a live run's. Recover takes the journals no live run holds, finishes or rolls
 * back each, and reports in Hungarian what it did.
 */
#include "ArchiveSetCommit.h"

#include "RoadSteps.h"
#include "common/ZelFunctions.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using obt::steps::Report;
using obt::steps::TStepKind;

// The journal's first line; Recover skips a journal whose first line differs.
constexpr char kMagic[] = "OBTools set 1";
// Six characters from a 62-character alphabet: 62^6, some 56.8 billion, possible tokens per name.
constexpr qsizetype kTokenChars = 6;
// A journal larger than this is never read back by AbandonedJournals.
constexpr qsizetype kJournalMax = 64 * 1024;

// The bytes the file system uses for the name under the process's locale, as every *at call below
// takes them.
QByteArray Encoded(const QString& name) { return QFile::encodeName(name); }
std::string Utf8(const QString& s) { return s.toStdString(); }

// Exactly six ASCII letters or digits, the alphabet NewToken draws from.
bool IsToken(QStringView s) {
    if (s.size() != kTokenChars) return false;
    for (const QChar c : s)
        if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return false;
    return true;
}

// Each character is one draw of bounded(62) from the system generator, an index into the 62
// letters and digits (the array's terminating NUL is never reached).
QString NewToken() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString token;
    for (qsizetype i = 0; i < kTokenChars; ++i) token += QLatin1Char(kChars[QRandomGenerator::system()->bounded(62)]);
    return token;
}

// The hidden names of the forms this unit and the run's temporaries use.
QString AsideName(const QString& name, const QString& token) { return QStringLiteral(".%1.old-%2").arg(name, token); }
// For a name "a.zip" and a token "Ab3xY9": ".a.zip.set-Ab3xY9"; AsideName gives
// ".a.zip.old-Ab3xY9".
QString JournalName(const QString& name, const QString& token) { return QStringLiteral(".%1.set-%2").arg(name, token); }
// True only for ".<name>.part-" followed by exactly one token, so a prepared name from a journal
// must belong to that very final name.
bool IsPreparedName(const QString& prepared, const QString& name) {
    const QString head = QStringLiteral(".%1.part-").arg(name);
    return prepared.size() == head.size() + kTokenChars && prepared.startsWith(head) &&
           IsToken(QStringView(prepared).mid(head.size()));
}
// The token of a journal's name; empty when the name is not of the form.
QString JournalToken(const QString& journal) {
    // At least a dot, a one-character name, ".set-" and six token characters: 13 characters.
    static const QString infix = QStringLiteral(".set-");
    if (journal.size() < 1 + 1 + infix.size() + kTokenChars || !journal.startsWith(QLatin1Char('.'))) return {};
    const QString token = journal.right(kTokenChars);
    if (!IsToken(token) || !journal.chopped(kTokenChars).endsWith(infix)) return {};
    return token;
}
// One path segment that cannot climb out of the folder or cut the C string short.
bool IsPlainName(const QString& name) {
    return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Label("move-in", "record") gives "backup.set.move-in-record".
std::string Label(const char* step, const QString& role) { return std::string("backup.set.") + step + "-" + Utf8(role); }

}  // namespace

// ---- The held local folder -------------------------------------------------------------------

TFolderSetPlace::TFolderSetPlace(int fd, QString shown) : fd_(fd), shown_(std::move(shown)) {
    while (shown_.size() > 1 && shown_.endsWith(QLatin1Char('/'))) shown_.chop(1);
}

// Closing drops each journal's flock but leaves its file, so a journal still held here when the
// object goes is found by the next Recover.
TFolderSetPlace::~TFolderSetPlace() {
    for (const auto& journal : journals_) ::close(journal.second);
}

// The folder as given, trailing slashes trimmed by the constructor, joined with one "/": "/" and
// "a" give "/a", "/backup" and "a" give "/backup/a".
QString TFolderSetPlace::Shown(const QString& name) const {
    return shown_ == QStringLiteral("/") ? shown_ + name : shown_ + QLatin1Char('/') + name;
}

// Empty when the descriptor is negative or fstat fails.
QByteArray TFolderSetPlace::IdOf(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return {};
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

// Absent for any failure of fstatat, not only for a missing name. Any non-folder, a link included,
// is Name. Own asks for the running user as owner and, for a regular file, a single link, so that
// a file also named elsewhere is never counted as the run's own.
TSetEntry TFolderSetPlace::Look(const QString& name) const {
    TSetEntry entry;
    struct stat st {};
    if (::fstatat(fd_, Encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return entry;
    entry.Kind = S_ISDIR(st.st_mode) ? TSetEntry::Folder : TSetEntry::Name;
    entry.Id = QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
    entry.Own = st.st_uid == ::geteuid() && (!S_ISREG(st.st_mode) || st.st_nlink == 1);
    entry.Foreign = st.st_uid != ::geteuid();
    return entry;
}

// Returns 0 or an errno value, and reports the step before it is taken. The fallback's link fails
// with EEXIST over an existing name, which keeps the no-replace rule; the old name's unlink is not
// checked.
int TFolderSetPlace::MoveNoReplace(const QString& from, const QString& to, const char* step) {
    Report(TStepKind::Rename, step, Utf8(Shown(to)));
    const QByteArray f = Encoded(from), t = Encoded(to);
    if (::renameat2(fd_, f.constData(), fd_, t.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system that cannot refuse to replace in a rename: a second name, which is never
    // given over an existing one, then the first name goes.
    if (::linkat(fd_, f.constData(), fd_, t.constData(), 0) != 0) return errno;
    ::unlinkat(fd_, f.constData(), 0);
    return 0;
}

// Removes only what still carries the id recorded for it: ENOENT when the name is gone, ESTALE for
// another file or a folder.
int TFolderSetPlace::Remove(const QString& name, const QByteArray& id, const char* step) {
    const TSetEntry entry = Look(name);
    if (entry.Kind == TSetEntry::Absent) return ENOENT;
    if (entry.Id != id || entry.Kind != TSetEntry::Name) return ESTALE;
    Report(TStepKind::Remove, step, Utf8(Shown(name)));
    return ::unlinkat(fd_, Encoded(name).constData(), 0) == 0 ? 0 : errno;
}

// The folder's own fsync makes the renames in it durable; EINVAL, which some file systems give for
// a directory, counts as done.
int TFolderSetPlace::Sync(const char* step) {
    Report(TStepKind::Write, step, Utf8(shown_));
    const TFd dir(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return errno;
    return ::fsync(dir.Get()) == 0 || errno == EINVAL ? 0 : errno;
}

// Created exclusively, without following a link and with mode 0600, the form AbandonedJournals
// accepts. The write loop retries EINTR and treats a zero-byte write as EIO. File and folder are
// both synced before the journal counts. On any failure the name is unlinked; on success the
// descriptor, with its lock, is kept in journals_.
int TFolderSetPlace::WriteJournal(const QString& name, const QByteArray& text) {
    Report(TStepKind::Create, "backup.set.write-journal", Utf8(Shown(name)));
    const QByteArray n = Encoded(name);
    TFd file(::openat(fd_, n.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.Valid()) return errno;
    int error = 0;
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) error = errno;
    for (qsizetype done = 0; error == 0 && done < text.size();) {
        const ssize_t w = ::write(file.Get(), text.constData() + done, size_t(text.size() - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) error = w < 0 ? errno : EIO;
        else done += w;
    }
    if (error == 0 && ::fsync(file.Get()) != 0) error = errno;
    if (error == 0) error = Sync("backup.set.sync-journal");
    if (error != 0) {
        ::unlinkat(fd_, n.constData(), 0);
        return error;
    }
    journals_.emplace_back(name, file.Release());
    return 0;
}

// Closes and forgets a held journal in any case, but unlinks its name only when the name still
// stands for the held inode.
void TFolderSetPlace::RemoveJournal(const QString& name) {
    for (auto it = journals_.begin(); it != journals_.end(); ++it) {
        if (it->first != name) continue;
        // Only the journal held: whatever someone put under its name stays.
        struct stat held {}, named {};
        if (::fstat(it->second, &held) == 0 &&
            ::fstatat(fd_, Encoded(name).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            Report(TStepKind::Remove, "backup.set.remove-journal", Utf8(Shown(name)));
            ::unlinkat(fd_, Encoded(name).constData(), 0);
        }
        ::close(it->second);
        journals_.erase(it);
        return;
    }
}

// Collects the journal-form names first and opens them after the listing is closed. Each must be a
// regular file of the running user, with one link, no group or other permission bits and at most
// kJournalMax bytes. O_NONBLOCK keeps the open from waiting on a FIFO under such a name. A journal
// that is taken is kept open and locked, so no other run takes it as well.
std::vector<std::pair<QString, QByteArray>> TFolderSetPlace::AbandonedJournals() {
    std::vector<std::pair<QString, QByteArray>> out;
    std::vector<QString> names;
    {
        const int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!d) {
            if (listing >= 0) ::close(listing);
            return out;
        }
        while (const dirent* e = ::readdir(d)) {
            const QString name = QFile::decodeName(e->d_name);
            if (!JournalToken(name).isEmpty()) names.push_back(name);
        }
        ::closedir(d);
    }
    for (const QString& name : names) {
        Report(TStepKind::Open, "backup.set.open-journal", Utf8(Shown(name)));
        TFd file(::openat(fd_, Encoded(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_nlink != 1 || (st.st_mode & 077) != 0 || st.st_size > kJournalMax)
            continue;
        // A journal whose lock is held belongs to a run still going.
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live run's
        QByteArray text(qsizetype(st.st_size), Qt::Uninitialized);
        // A short read skips the journal.
        if (::pread(file.Get(), text.data(), size_t(text.size()), 0) != ssize_t(text.size())) continue;
        journals_.emplace_back(name, file.Release());
        out.emplace_back(name, text);
    }
    return out;
}

// ---- The protocol -------------------------------------------------------------------------------

struct TArchiveSetCommit::TMove {
    // AsideDone and InDone record which moves have been made, so that PutBack undoes exactly
    // those.
    TSetMember Member;
    QString Aside;     // where the old file goes
    QByteArray OldId;  // what stood under the final name; empty: nothing
    bool OldForeign = false;  // another user's
    bool AsideDone = false;
    bool InDone = false;
};

namespace {

// The magic line, then one line per member, each ending in '\n'; the empty piece after the last
// newline is what Recover's skip of empty lines passes over.
QByteArray JournalText(const std::vector<QByteArray>& lines) {
    QByteArray text = QByteArray(kMagic) + '\n';
    for (const QByteArray& line : lines) text += line + '\n';
    return text;
}

// Percent-encoding keeps tabs and newlines out of a field; ids are written raw, as they hold only
// digits and ':'.
QByteArray Field(const QString& s) { return QFile::encodeName(s).toPercentEncoding(); }
QString Unfield(const QByteArray& b) { return QFile::decodeName(QByteArray::fromPercentEncoding(b)); }

}  // namespace

// For each member, what its final name holds now, judged by comparing the id found there with the
// new file's and the old file's. When the old file stands at its aside name instead, that name is
// added. Lines are joined with CRLF.
QString TArchiveSetCommit::Standing(const std::vector<TMove>& moves) const {
    QStringList lines;
    for (const TMove& move : moves) {
        const TSetMember& m = move.Member;
        const TSetEntry now = place_.Look(m.Name);
        QString what;
        if (now.Kind == TSetEntry::Absent) what = QStringLiteral("nincs ilyen fájl");
        else if (now.Kind == TSetEntry::Folder) what = QStringLiteral("egy mappa, amelyet nem a program tett oda");
        else if (!m.Prepared.isEmpty() && now.Id == m.Id) what = QStringLiteral("az új %1").arg(m.Noun);
        else if (!move.OldId.isEmpty() && now.Id == move.OldId)
            what = move.OldForeign ? QStringLiteral("ami korábban is ott volt (egy másik felhasználó fájlja)")
                                   : QStringLiteral("a korábbi %1").arg(m.Noun);
        else what = QStringLiteral("egy fájl, amelyet nem ez a mentés írt");
        if (!move.OldId.isEmpty() && now.Id != move.OldId && place_.Look(move.Aside).Id == move.OldId)
            what += QStringLiteral("; a korábbi %1 a(z) %2 néven van").arg(m.Noun, place_.Shown(move.Aside));
        lines << QStringLiteral("%1: %2").arg(place_.Shown(m.Name), what);
    }
    return lines.join(QStringLiteral("\r\n"));
}

// Two passes, each in reverse order: new files back to their prepared names first, so that the
// final names are free when the old files come back, as MoveNoReplace needs. False when any move
// failed; the caller then keeps the journal for Recover.
bool TArchiveSetCommit::PutBack(std::vector<TMove>& moves) {
    bool whole = true;
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (it->InDone) {
            if (place_.MoveNoReplace(it->Member.Name, it->Member.Prepared, Label("move-back", it->Member.Role).c_str()) == 0)
                it->InDone = false;
            else
                whole = false;
        }
    }
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (it->AsideDone) {
            if (place_.MoveNoReplace(it->Aside, it->Member.Name, Label("put-back", it->Member.Role).c_str()) == 0)
                it->AsideDone = false;
            else
                whole = false;
        }
    }
    place_.Sync("backup.set.sync-folder");
    return whole;
}

// No members: an outcome with InPlace false and no text. The journal is named after the first
// member's final name.
TSetOutcome TArchiveSetCommit::Commit(const std::vector<TSetMember>& members) {
    TSetOutcome out;
    if (members.empty()) return out;
    const QString token = NewToken();
    const QString journal = JournalName(members.front().Name, token);
    std::vector<TMove> moves;
    const auto fail = [&](const QString& reason) {
        out.Text = QStringLiteral("Az új mentés nem került a helyére: %1\r\nA(z) %2 mappában most ez áll:\r\n%3")
                       .arg(reason, place_.ShownPlace(), Standing(moves));
        return out;
    };

    const auto replaced = [&](const TSetMember& m) {
        return QStringLiteral("az új %1 átmeneti fájlja (%2) helyére időközben más került.")
            .arg(m.Noun, place_.Shown(m.Prepared));
    };
    // What stands now: a folder under a final name is never replaced, and the new files must
    // still be the files written.
    QString refusal;
    // Every member is looked at, so the record of old ids is complete for Standing, but only the
    // first refusal is reported.
    for (const TSetMember& m : members) {
        // The old id starts empty: a final name holding nothing, or a folder, has nothing set
        // aside.
        TMove move{m, AsideName(m.Name, token), {}};
        const TSetEntry entry = place_.Look(m.Name);
        if (entry.Kind == TSetEntry::Folder && refusal.isEmpty())
            refusal = QStringLiteral("a(z) %1 helyén mappa áll, a program nem írja felül és nem törli.")
                          .arg(place_.Shown(m.Name));
        if (entry.Kind == TSetEntry::Name) {
            move.OldId = entry.Id;
            move.OldForeign = entry.Foreign;
        }
        // The prepared name must still hold the inode recorded when it was written.
        if (!m.Prepared.isEmpty() && place_.Look(m.Prepared).Id != m.Id && refusal.isEmpty()) refusal = replaced(m);
        moves.push_back(std::move(move));
    }
    if (!refusal.isEmpty()) return fail(refusal);

    // Six tab-separated fields per member: role, name, prepared name, new id, aside name, old id.
    // Recover accepts only lines with exactly six.
    std::vector<QByteArray> lines;
    for (const TMove& move : moves)
        lines.push_back(Field(move.Member.Role) + '\t' + Field(move.Member.Name) + '\t' + Field(move.Member.Prepared) +
                        '\t' + move.Member.Id + '\t' + Field(move.Aside) + '\t' + move.OldId);
    // The journal is on disk before the first rename, so an interruption at any later point leaves
    // a record of the set.
    if (const int error = place_.WriteJournal(journal, JournalText(lines)); error != 0)
        return fail(QStringLiteral("nem sikerült írni a(z) %1 fájlt (%2).").arg(place_.Shown(journal), SystemText(error)));

    // The old set aside, then the new set in, back to back.
    const auto undo = [&](const QString& reason) {
        // The journal goes only when every move was undone; otherwise it stays for Recover.
        if (PutBack(moves)) place_.RemoveJournal(journal);
        return fail(reason);
    };
    // Members without an old file have nothing set aside.
    for (TMove& move : moves) {
        if (move.OldId.isEmpty()) continue;
        const int error = place_.MoveNoReplace(move.Member.Name, move.Aside, Label("move-aside", move.Member.Role).c_str());
        if (error != 0)
            return undo(QStringLiteral("nem sikerült félretenni a korábbi %1 (%2) fájlt (%3).")
                            .arg(move.Member.Noun, place_.Shown(move.Member.Name), SystemText(error)));
        move.AsideDone = true;
        // A file exchanged between the Look above and the rename would otherwise be removed as the
        // old file later.
        if (place_.Look(move.Aside).Id != move.OldId)
            return undo(QStringLiteral("a(z) %1 helyén álló fájlt időközben kicserélték.").arg(place_.Shown(move.Member.Name)));
    }
    // A member without a prepared file gets no new file: its old file, set aside above, is removed
    // below.
    for (TMove& move : moves) {
        if (move.Member.Prepared.isEmpty()) continue;
        const int error =
            place_.MoveNoReplace(move.Member.Prepared, move.Member.Name, Label("move-in", move.Member.Role).c_str());
        // EEXIST or ENOTEMPTY means something took the final name after the old file was moved
        // aside.
        if (error != 0)
            return undo(error == EEXIST || error == ENOTEMPTY
                            ? QStringLiteral("a(z) %1 helyére időközben más került.").arg(place_.Shown(move.Member.Name))
                            : QStringLiteral("nem sikerült a helyére tenni a(z) %1 fájlt (%2).")
                                  .arg(place_.Shown(move.Member.Name), SystemText(error)));
        move.InDone = true;
        // What the move gave the final name must be the file written, not something put under
        // the hidden name meanwhile.
        if (place_.Look(move.Member.Name).Id != move.Member.Id) return undo(replaced(move.Member));
    }
    // From here the new set counts as in place; a failure while removing the old set does not
    // change that.
    place_.Sync("backup.set.sync-folder");
    out.InPlace = true;

    // The old set goes. A file that cannot be removed keeps the journal, so the next run removes it.
    bool removed = true;
    // A name already gone counts as removed. Any other failure leaves the journal in place, to be
    // closed by the destructor, so Recover finds a set whose new files stand and removes the old
    // files then.
    for (TMove& move : moves) {
        if (!move.AsideDone) continue;
        const int error = place_.Remove(move.Aside, move.OldId, Label("remove-old", move.Member.Role).c_str());
        if (error != 0 && error != ENOENT) removed = false;
    }
    if (removed) place_.RemoveJournal(journal);
    return out;
}

// Each abandoned journal is either finished, rolled back, or reported with what stands.
QStringList TArchiveSetCommit::Recover() {
    QStringList said;
    for (const auto& [journal, text] : place_.AbandonedJournals()) {
        const QString token = JournalToken(journal);
        const QList<QByteArray> lines = text.split('\n');
        // A journal without the magic line is skipped but stays held until the object goes.
        if (lines.value(0) != kMagic) continue;
        std::vector<TMove> moves;
        bool readable = true;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (lines[i].isEmpty()) continue;
            const QList<QByteArray> f = lines[i].split('\t');
            if (f.size() != 6) {
                readable = false;
                break;
            }
            TMove move;
            move.Member.Role = Unfield(f[0]);
            move.Member.Name = Unfield(f[1]);
            move.Member.Prepared = Unfield(f[2]);
            move.Member.Id = f[3];
            move.Aside = Unfield(f[4]);
            move.OldId = f[5];
            // The noun for messages: "record" gives jegyzőkönyv, every other role archívum.
            move.Member.Noun = move.Member.Role == QStringLiteral("record") ? QStringLiteral("jegyzőkönyv")
                                                                            : QStringLiteral("archívum");
            // Only names of the forms the run gives, for this very set.
            if (!IsPlainName(move.Member.Name) || move.Aside != AsideName(move.Member.Name, token) ||
                (!move.Member.Prepared.isEmpty() && !IsPreparedName(move.Member.Prepared, move.Member.Name)) ||
                move.Member.Role.contains(QLatin1Char('/'))) {
                readable = false;
                break;
            }
            moves.push_back(std::move(move));
        }
        if (!readable || moves.empty()) continue;
        // A new file is the run's own: the file recorded, the running user's with no other name. An
        // old one is the very file the run recorded under its final name (whoever wrote it).
        const auto isNew = [&](const QString& name, const QByteArray& id) {
            const TSetEntry e = place_.Look(name);
            return !id.isEmpty() && e.Kind == TSetEntry::Name && e.Own && e.Id == id;
        };
        // An old file may be anyone's; only its id must match.
        const auto isOld = [&](const QString& name, const QByteArray& id) {
            const TSetEntry e = place_.Look(name);
            return !id.isEmpty() && e.Kind == TSetEntry::Name && e.Id == id;
        };
        // The set can be finished only when each member's new file stands either at its final name
        // or still at its prepared name; members without a prepared file do not count.
        bool ready = true;
        QStringList names;
        for (TMove& move : moves) {
            names << place_.Shown(move.Member.Name);
            if (move.Member.Prepared.isEmpty()) continue;
            move.InDone = isNew(move.Member.Name, move.Member.Id);
            if (!move.InDone && !isNew(move.Member.Prepared, move.Member.Id)) ready = false;
        }
        bool whole = true;
        if (ready) {
            // Finish: what still stands of the old set aside, the new set in, the old set out.
            for (TMove& move : moves)
                if (isOld(move.Member.Name, move.OldId) &&
                    place_.MoveNoReplace(move.Member.Name, move.Aside, Label("recover-move-aside", move.Member.Role).c_str()) != 0)
                    whole = false;
            // After the first failed move no further new file is moved in, so a failure leaves as
            // few names changed as possible.
            for (TMove& move : moves)
                if (whole && !move.InDone && !move.Member.Prepared.isEmpty() &&
                    place_.MoveNoReplace(move.Member.Prepared, move.Member.Name, Label("recover-move-in", move.Member.Role).c_str()) != 0)
                    whole = false;
            place_.Sync("backup.set.sync-folder");
            // The old files go only when the whole new set is in.
            if (whole)
                for (TMove& move : moves)
                    if (isOld(move.Aside, move.OldId) &&
                        place_.Remove(move.Aside, move.OldId, Label("recover-remove-old", move.Member.Role).c_str()) != 0)
                        whole = false;
            if (whole) {
                said << QStringLiteral("Egy korábbi, félbeszakadt mentés új fájljait a program a helyükre tette: %1.")
                            .arg(names.join(QStringLiteral(", ")));
                place_.RemoveJournal(journal);
                continue;
            }
        } else {
            // Roll back: the new files that stand go, the old set comes back.
            for (TMove& move : moves) {
                if (move.Member.Prepared.isEmpty()) continue;
                if (move.InDone) place_.Remove(move.Member.Name, move.Member.Id, Label("recover-remove-new", move.Member.Role).c_str());
                if (isNew(move.Member.Prepared, move.Member.Id))
                    place_.Remove(move.Member.Prepared, move.Member.Id, Label("recover-remove-new", move.Member.Role).c_str());
                move.InDone = false;
            }
            for (TMove& move : moves) {
                if (!isOld(move.Aside, move.OldId)) continue;
                if (place_.MoveNoReplace(move.Aside, move.Member.Name, Label("recover-put-back", move.Member.Role).c_str()) != 0)
                    whole = false;
            }
            place_.Sync("backup.set.sync-folder");
            if (whole) {
                said << QStringLiteral("Egy korábbi, félbeszakadt mentés nem volt teljes; a program a korábbi fájlokat "
                                       "tette vissza a helyükre: %1.")
                            .arg(names.join(QStringLiteral(", ")));
                place_.RemoveJournal(journal);
                continue;
            }
        }
        // Neither path completed: the journal stays on disk and held, and the message names it
        // together with what each final name holds.
        said << QStringLiteral("Egy korábbi, félbeszakadt mentést a program nem tudott rendbe tenni (%1). A(z) %2 "
                               "mappában most ez áll:\r\n%3")
                    .arg(place_.Shown(journal), place_.ShownPlace(), Standing(moves));
    }
    return said;
}
