#include "CloudSetCommit.h"

#include "RoadSteps.h"
#include "common/MessageBox.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using obt::steps::Report;
using obt::steps::TStepKind;

QString HiddenCloudName(const QString& fileName, const char* kind) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString suffix;
    for (int i = 0; i < 8; ++i) suffix += QLatin1Char(kChars[QRandomGenerator::system()->bounded(36)]);
    return QStringLiteral(".") + fileName + QLatin1Char('.') + QLatin1String(kind) + QLatin1Char('-') + suffix;
}

namespace {

const char kJournalHead[] = "obtools-cloud-set 1";

// True when `hidden` is a hidden name of the unit's own form for `name`.
bool OfForm(const QString& hidden, const QString& name, const char* kind) {
    static const QRegularExpression suffix(QStringLiteral("^[a-z0-9]{8}$"));
    const QString prefix = QStringLiteral(".") + name + QLatin1Char('.') + QLatin1String(kind) + QLatin1Char('-');
    return hidden.startsWith(prefix) && suffix.match(hidden.mid(prefix.size())).hasMatch();
}

QString Encoded(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }
QString Decoded(const QString& value) { return QUrl::fromPercentEncoding(value.toLatin1()); }

// A file's identity in the journal: its entity tag and time, "-" for what the server did not give.
QString TagText(const QString& tag) { return tag.isEmpty() ? QStringLiteral("-") : Encoded(tag); }
QString TagOf(const QString& text) { return text == QLatin1String("-") ? QString() : Decoded(text); }
QString TimeText(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("-");
}
QDateTime TimeOf(const QString& text) {
    return text == QLatin1String("-") ? QDateTime() : QDateTime::fromString(text, Qt::ISODateWithMs);
}
// The digest of a file's bytes: 128 upper-case hexadecimal digits, "-" for none.
QString Sha3Text(const QString& sha3) { return sha3.isEmpty() ? QStringLiteral("-") : sha3; }
bool Sha3Of(const QString& text, QString& sha3) {
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]{128}$"));
    sha3 = text == QLatin1String("-") ? QString() : text;
    return sha3.isEmpty() || hex.match(sha3).hasMatch();
}

void Raise(const QString& what, int code) {
    throw EWebDavError(QStringLiteral("A program nem tudta feljegyezni a feltöltés állását: %1 (%2)")
                           .arg(what, SystemText(code)));
}

// Opens (making it when missing) and locks the lock file `path`; -1 when another process holds it
// or it is not this user's own regular file.
int LockFile(const QString& path, bool wait) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

QString TCloudSetJournal::JournalFolder() {
    const QString settings = SettingsFileName.isEmpty() ? QDir::homePath() + QStringLiteral("/OBTools.ini") : SettingsFileName;
    return QFileInfo(settings).absolutePath() + QStringLiteral("/OBTools-felhonaplo");
}

TCloudSetJournal::~TCloudSetJournal() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::unique_ptr<TCloudSetJournal> TCloudSetJournal::Begin(const QString& url, const QString& user,
                                                          const QString& folder, std::vector<TCloudSetMember> members) {
    const QString dir = JournalFolder();
    Report(TStepKind::Create, "cloud.journal.folder", dir.toStdString());
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) Raise(dir, errno);
    std::unique_ptr<TCloudSetJournal> j(new TCloudSetJournal);
    j->Url = url;
    j->User = user;
    j->Folder = folder;
    j->Members = std::move(members);
    const QString id = HiddenCloudName(QStringLiteral("x"), "set").mid(7);
    j->file_ = dir + QStringLiteral("/") + id + QStringLiteral(".journal");
    j->lockFd_ = LockFile(dir + QStringLiteral("/") + id + QStringLiteral(".lock"), true);
    if (j->lockFd_ < 0) Raise(dir, errno);
    j->Save(TCloudSetPhase::Upload);
    return j;
}

void TCloudSetJournal::Save(TCloudSetPhase phase) {
    Phase = phase;
    // Joined, not formatted: the encoded values hold "%".
    const QString nl = QStringLiteral("\n"), sp = QStringLiteral(" ");
    QString text = QString::fromLatin1(kJournalHead) + nl;
    text += QStringLiteral("url ") + Encoded(Url) + nl + QStringLiteral("user ") + Encoded(User) + nl +
            QStringLiteral("folder ") + Encoded(Folder) + nl + QStringLiteral("phase ") + QString::number(int(phase)) + nl;
    for (const TCloudSetMember& m : Members)
        text += QStringLiteral("member ") + QString::number(int(m.Record) + 2 * int(m.HadOld)) + sp +
                QString::number(m.Size) + sp + Encoded(m.Name) + sp +
                Encoded(m.Upload.isEmpty() ? QStringLiteral("-") : m.Upload) + sp + Encoded(m.Aside) + sp +
                TagText(m.New.ETag) + sp + TimeText(m.New.Modified) + sp + QString::number(m.Old.Size) + sp +
                TagText(m.Old.ETag) + sp + TimeText(m.Old.Modified) + sp + Sha3Text(m.New.Sha3) + nl;
    // Written whole under another name, then renamed over the journal: a journal is never torn.
    const QString temp = file_ + QStringLiteral(".tmp");
    const QByteArray bytes = text.toUtf8();
    Report(TStepKind::Write, "cloud.journal.write", file_.toStdString());
    const int fd = ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Raise(temp, errno);
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() && ::fsync(fd) == 0;
    const int e = errno;
    ::close(fd);
    if (!written) {
        ::unlink(QFile::encodeName(temp).constData());
        Raise(temp, e ? e : EIO);
    }
    Report(TStepKind::Rename, "cloud.journal.rename", file_.toStdString());
    if (::rename(QFile::encodeName(temp).constData(), QFile::encodeName(file_).constData()) != 0) {
        const int re = errno;
        ::unlink(QFile::encodeName(temp).constData());
        Raise(file_, re);
    }
}

void TCloudSetJournal::Finish() {
    Report(TStepKind::Remove, "cloud.journal.remove", file_.toStdString());
    ::unlink(QFile::encodeName(file_).constData());
    QString lock = file_;
    lock.replace(QStringLiteral(".journal"), QStringLiteral(".lock"));
    ::unlink(QFile::encodeName(lock).constData());
}

std::vector<std::unique_ptr<TCloudSetJournal>> TCloudSetJournal::Abandoned(const QString& url, const QString& user,
                                                                           const QString& folder) {
    std::vector<std::unique_ptr<TCloudSetJournal>> out;
    const QString dir = JournalFolder();
    for (const QString& entry : QDir(dir).entryList({QStringLiteral("*.journal")}, QDir::Files | QDir::Hidden)) {
        const QString file = dir + QLatin1Char('/') + entry;
        QString lock = file;
        lock.replace(QStringLiteral(".journal"), QStringLiteral(".lock"));
        std::unique_ptr<TCloudSetJournal> j(new TCloudSetJournal);
        j->file_ = file;
        j->lockFd_ = LockFile(lock, false);
        if (j->lockFd_ < 0) continue;  // a live run's, or not ours
        QFile f(file);
        struct stat st {};
        if (::lstat(QFile::encodeName(file).constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            st.st_size > 64 * 1024 || !f.open(QIODevice::ReadOnly))
            continue;
        const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (lines.isEmpty() || lines[0] != QLatin1String(kJournalHead)) continue;
        bool sound = true;
        for (const QString& line : lines.mid(1)) {
            const QStringList w = line.split(QLatin1Char(' '));
            if (w.size() == 2 && w[0] == QLatin1String("url")) j->Url = Decoded(w[1]);
            else if (w.size() == 2 && w[0] == QLatin1String("user")) j->User = Decoded(w[1]);
            else if (w.size() == 2 && w[0] == QLatin1String("folder")) j->Folder = Decoded(w[1]);
            else if (w.size() == 2 && w[0] == QLatin1String("phase")) {
                const int p = w[1].toInt(&sound);
                sound = sound && p >= 0 && p <= int(TCloudSetPhase::Clean);
                j->Phase = TCloudSetPhase(p);
            } else if ((w.size() == 6 || w.size() == 11 || w.size() == 12) && w[0] == QLatin1String("member")) {
                TCloudSetMember m;
                const int flags = w[1].toInt();
                m.Record = flags & 1;
                m.HadOld = flags & 2;
                m.Size = w[2].toLongLong();
                m.Name = Decoded(w[3]);
                m.Upload = Decoded(w[4]) == QLatin1String("-") ? QString() : Decoded(w[4]);
                m.Aside = Decoded(w[5]);
                // What each file is known by (a journal of an earlier version knows the sizes only,
                // or not the digest of the new file's bytes).
                if (w.size() >= 11) {
                    m.New = {TRemoteEntry::File, m.Size, TimeOf(w[7]), TagOf(w[6]), QString()};
                    m.Old = {m.HadOld ? TRemoteEntry::File : TRemoteEntry::Absent, w[8].toLongLong(), TimeOf(w[10]),
                             TagOf(w[9]), QString()};
                }
                if (w.size() == 12) sound = Sha3Of(w[11], m.New.Sha3) && sound;
                // Only names of the unit's own forms are ever touched.
                sound = sound && !m.Name.isEmpty() && !m.Name.contains(QLatin1Char('/')) &&
                        (m.Upload.isEmpty() || OfForm(m.Upload, m.Name, "upload")) && OfForm(m.Aside, m.Name, "old");
                j->Members.push_back(m);
            } else {
                sound = false;
            }
        }
        if (!sound || j->Members.empty() || j->Url != url || j->User != user || !SameDavPath(j->Folder, folder)) continue;
        out.push_back(std::move(j));
    }
    return out;
}

// ---- The unit ---------------------------------------------------------------------------------

TCloudSetCommit::TCloudSetCommit(TNextcloudClient& client, TCloudSetJournal& journal, TRunner run)
    : client_(client), journal_(journal), run_(std::move(run)), places_(journal.Members.size()) {
    for (size_t i = 0; i < places_.size(); ++i) {
        const TCloudSetMember& m = journal.Members[i];
        places_[i].New = m.Upload.isEmpty() ? TWhere::Nowhere : TWhere::AtUpload;
        places_[i].Old = m.HadOld ? TWhere::AtName : TWhere::Nowhere;
    }
}

QString TCloudSetCommit::Remote(const QString& name) const { return RemoteFilePath(journal_.Folder, name); }

void TCloudSetCommit::Fail(const QString& reason, int member) {
    if (!failure_.isEmpty()) return;
    failure_ = reason.isEmpty() ? QStringLiteral("A kérést a megszakítás félbehagyta.") : reason;
    failedMember_ = member;
}

bool TCloudSetCommit::Save(TCloudSetPhase phase) {
    try {
        journal_.Save(phase);
        return true;
    } catch (const std::exception& e) {
        Fail(MessageOfException(e));
        return false;
    }
}

TRemoteEntry TCloudSetCommit::Look(const QString& name, const TNextcloudClient::TCancelled& cancelled) {
    seenFree_.remove(name);
    const TRemoteEntry e = client_.Stat(Remote(name), cancelled);
    if (e.Kind == TRemoteEntry::Absent) seenFree_.insert(name);
    return e;
}

TRemoteEntry TCloudSetCommit::NewFile(const TCloudSetMember& m) {
    TRemoteEntry e = m.New;
    e.Kind = TRemoteEntry::File;
    e.Size = m.Size;
    return e;
}

bool TCloudSetCommit::IsNewFile(size_t i, const QString& name, const TRemoteEntry& seen,
                                const TNextcloudClient::TCancelled& cancelled) {
    TCloudSetMember& m = journal_.Members[i];
    if (m.Upload.isEmpty() || seen.Kind != TRemoteEntry::File) return false;
    if (SameRemoteFile(NewFile(m), seen)) return true;
    // Of its size but with another tag or time: only its bytes can tell. Rare (a server whose
    // tags change as a file moves), so the ordinary run never reads anything back.
    if (seen.Size != m.Size || m.New.Sha3.isEmpty()) return false;
    QString sha3;
    try {
        if (!client_.FileSha3(Remote(name), m.Size, sha3, cancelled)) {
            readEnded_ = true;
            return false;
        }
    } catch (const EWebDavError& e) {
        readFailure_ = QString::fromStdString(e.what());
        return false;  // not read: not known
    }
    if (sha3 != m.New.Sha3) return false;
    m.New.ETag = seen.ETag;
    m.New.Modified = seen.Modified;
    return true;
}

TCloudSetCommit::TMoved TCloudSetCommit::Move(const QString& from, const QString& to, size_t member, bool isNew,
                                              QString& reason, bool lastLook) {
    TMoved moved = TMoved::Unknown;
    const bool done = run_(
        QStringLiteral("MOVE %1 %2").arg(from, to),
        [&](const TNextcloudClient::TCancelled& cancelled) {
            // The name must be free: what stands there is never replaced, and a file found there
            // afterwards can only be the one moved. A roll-back, which must end soon after a stop,
            // trusts the look it has just taken at the name.
            const TRemoteEntry before = lastLook && seenFree_.contains(to) ? TRemoteEntry{} : Look(to, cancelled);
            if (before.Kind != TRemoteEntry::Absent) {
                moved = TMoved::No;
                throw EWebDavRefused(
                    (before.Kind == TRemoteEntry::Folder
                         ? QStringLiteral("A felhő célmappájában mappa van a(z) %1 néven; a program nem írja felül.")
                         : QStringLiteral("A felhő célmappájában a(z) %1 néven olyan fájl áll, amelyet a program nem "
                                          "ismer; nem írja felül."))
                        .arg(to));
            }
            QString answer;
            seenFree_.remove(from);
            seenFree_.remove(to);
            try {
                if (!client_.MoveFile(Remote(from), Remote(to), cancelled, false)) return false;
            } catch (const EWebDavError& e) {
                answer = QString::fromStdString(e.what());
            }
            // The server's answer is not the last word: what stands under both names decides, the
            // file under the new name known by its size, entity tag and time (a new file also by
            // its bytes).
            const TRemoteEntry left = Look(from, cancelled), there = Look(to, cancelled);
            readEnded_ = false;
            readFailure_.clear();
            const bool ours = isNew ? IsNewFile(member, to, there, cancelled)
                                    : SameRemoteFile(journal_.Members[member].Old, there);
            if (readEnded_) return false;  // what stands there is not known
            if (left.Kind == TRemoteEntry::Absent && ours) {
                moved = TMoved::Yes;
                return true;
            }
            if (left.Kind == TRemoteEntry::File && there.Kind == TRemoteEntry::Absent) {
                moved = TMoved::No;
                throw EWebDavRefused(answer.isEmpty() ? QStringLiteral("A felhő szervere sikert jelzett, de a(z) %1 "
                                                                       "nem került át a(z) %2 névre.")
                                                            .arg(from, to)
                                                      : answer);
            }
            if (left.Kind == TRemoteEntry::Absent && there.Kind == TRemoteEntry::Absent)
                notes_ << QStringLiteral("A felhő szervere a(z) %1 fájlt nem a(z) %2 néven tárolta; hogy hová tette, "
                                         "nem tudni.")
                              .arg(from, to);
            if (left.Kind == TRemoteEntry::Absent && there.Kind == TRemoteEntry::File && !ours && !readFailure_.isEmpty())
                notes_ << QStringLiteral("A(z) %1 néven álló fájlt a program nem tudta visszaolvasni, így nem tudni, "
                                         "hogy az-e, amelyet oda áthelyezett: %2")
                              .arg(to, readFailure_);
            else if (left.Kind == TRemoteEntry::Absent && there.Kind == TRemoteEntry::File && !ours)
                notes_ << QStringLiteral("A(z) %1 néven a felhő szervere szerint más fájl áll, mint amelyet a program "
                                         "oda áthelyezett (a mérete, a címkéje, az ideje vagy a tartalma más).")
                              .arg(to);
            throw EWebDavError(
                (answer.isEmpty() ? QString() : answer + QLatin1Char(' ')) +
                QStringLiteral("A(z) %1 áthelyezése a(z) %2 névre nem ellenőrizhető: a felhő szervere utána nem azt "
                               "mutatta, hogy a fájl átkerült.")
                    .arg(from, to));
        },
        reason);
    return done ? TMoved::Yes : moved;
}

bool TCloudSetCommit::Delete(const QString& name, QString& reason) {
    return run_(
        QStringLiteral("DELETE ") + name,
        [&](const TNextcloudClient::TCancelled& cancelled) {
            seenFree_.remove(name);
            return client_.DeleteFile(Remote(name), cancelled);
        },
        reason);
}

bool TCloudSetCommit::Survey() {
    const TCloudSetPhase phase = journal_.Phase;
    std::vector<TPlace> places = places_;
    QString reason;
    const bool done = run_(
        QStringLiteral("PROPFIND"),
        [&](const TNextcloudClient::TCancelled& cancelled) {
            readEnded_ = false;
            for (size_t i = 0; i < places.size(); ++i) {
                const TCloudSetMember& m = journal_.Members[i];
                TPlace& p = places[i];
                const TRemoteEntry name = Look(m.Name, cancelled);
                const TRemoteEntry aside = Look(m.Aside, cancelled);
                const TRemoteEntry up = m.Upload.isEmpty() ? TRemoteEntry{} : Look(m.Upload, cancelled);
                if (cancelled()) return false;
                // Each file is known by what the journal says of it: a file of the same size under
                // the name is not taken for the new one, nor any file for the old one, when its
                // entity tag or time tell otherwise (unless its bytes are the new file's). What is
                // there but is neither is not known.
                const auto absent = [](const TRemoteEntry& e) { return e.Kind == TRemoteEntry::Absent; };
                const auto isNew = [&](const TRemoteEntry& e, const QString& at) { return IsNewFile(i, at, e, cancelled); };
                const auto isOld = [&](const TRemoteEntry& e) { return m.HadOld && SameRemoteFile(m.Old, e); };
                const TWhere atUpload = absent(up) ? TWhere::Nowhere : isNew(up, m.Upload) ? TWhere::AtUpload : TWhere::Unknown;
                const TWhere oldAside = absent(aside) ? TWhere::Nowhere : isOld(aside) ? TWhere::AtAside : TWhere::Unknown;
                if (phase == TCloudSetPhase::Upload) {
                    // Nothing in place has been touched: what stands under the name stays as it is,
                    // and an upload, perhaps cut short, is known by its hidden name alone.
                    p.Old = oldAside != TWhere::Nowhere ? oldAside
                            : name.Kind == TRemoteEntry::File ? TWhere::AtName : TWhere::Nowhere;
                    p.New = up.Kind == TRemoteEntry::File ? TWhere::AtUpload : TWhere::Nowhere;
                } else if (phase == TCloudSetPhase::Aside) {
                    // Nothing new has been moved in yet.
                    p.Old = oldAside != TWhere::Nowhere ? oldAside
                            : absent(name) ? TWhere::Nowhere : isOld(name) ? TWhere::AtName : TWhere::Unknown;
                    p.New = atUpload;
                } else if (!absent(aside)) {
                    // The old file is aside: what stands under the name is the new one, or nothing.
                    p.Old = oldAside;
                    p.New = atUpload != TWhere::Nowhere ? atUpload
                            : absent(name) ? TWhere::Nowhere : isNew(name, m.Name) ? TWhere::AtName : TWhere::Unknown;
                } else if (phase == TCloudSetPhase::Back && m.HadOld) {
                    // Rolled back this far: the old file went back under its name.
                    p.Old = absent(name) ? TWhere::Nowhere : isOld(name) ? TWhere::AtName : TWhere::Unknown;
                    p.New = atUpload;
                } else {
                    p.Old = TWhere::Nowhere;
                    p.New = atUpload != TWhere::Nowhere ? atUpload
                            : absent(name) ? TWhere::Nowhere : isNew(name, m.Name) ? TWhere::AtName : TWhere::Unknown;
                }
                if (readEnded_) return false;  // a reading back ended: what it was to tell is not known
            }
            return true;
        },
        reason);
    if (!done) {
        Fail(reason);
        for (TPlace& p : places_) {
            if (p.Old != TWhere::Nowhere) p.Old = TWhere::Unknown;
            if (p.New != TWhere::Nowhere) p.New = TWhere::Unknown;
        }
        return false;
    }
    places_ = places;
    return true;
}

void TCloudSetCommit::Commit() {
    // What stands under each name now; the new files as they wait.
    QString reason;
    int member = -1;
    const bool looked = run_(
        QStringLiteral("PROPFIND"),
        [&](const TNextcloudClient::TCancelled& cancelled) {
            for (size_t i = 0; i < places_.size(); ++i) {
                TCloudSetMember& m = journal_.Members[i];
                member = int(i);
                const TRemoteEntry name = Look(m.Name, cancelled);
                if (name.Kind == TRemoteEntry::Folder)
                    throw EWebDavRefused(QStringLiteral("A felhő célmappájában mappa van a(z) %1 néven; a program "
                                                        "nem írja felül.")
                                             .arg(m.Name));
                m.HadOld = name.Kind == TRemoteEntry::File;
                places_[i].Old = m.HadOld ? TWhere::AtName : TWhere::Nowhere;
                m.Old = name;
                if (m.Upload.isEmpty()) continue;
                // The upload as its own check after the PUT found it.
                const TRemoteEntry up = Look(m.Upload, cancelled);
                if (up.Size != m.Size || !SameRemoteFile(NewFile(m), up))
                    throw EWebDavError(QStringLiteral("A felhő szervere nem a feltöltött fájlt mutatja a(z) %1 "
                                                      "néven.")
                                           .arg(m.Upload));
                const QString sha3 = m.New.Sha3;
                m.New = up;
                m.New.Sha3 = sha3;
            }
            return true;
        },
        reason);
    if (!looked) {
        Fail(reason, member);
        return Back();  // nothing has moved
    }
    // The old set aside, the record first: no moment shows a new archive beside an old record.
    if (!Save(TCloudSetPhase::Aside)) return Back();
    for (size_t k = places_.size(); k-- > 0;) {
        const TCloudSetMember& m = journal_.Members[k];
        if (places_[k].Old != TWhere::AtName) continue;
        const TMoved moved = Move(m.Name, m.Aside, k, false, reason);
        if (moved == TMoved::Yes) {
            places_[k].Old = TWhere::AtAside;
            continue;
        }
        Fail(reason, int(k));
        if (moved == TMoved::Unknown) Survey();
        return Back();
    }
    // The new set in, the archive first.
    if (!Save(TCloudSetPhase::In)) return Back();
    Forward();
}

void TCloudSetCommit::Forward() {
    QString reason;
    for (size_t i = 0; i < places_.size(); ++i) {
        const TCloudSetMember& m = journal_.Members[i];
        if (places_[i].New != TWhere::AtUpload) continue;
        const TMoved moved = Move(m.Upload, m.Name, i, true, reason);
        if (moved == TMoved::Yes) {
            places_[i].New = TWhere::AtName;
            continue;
        }
        Fail(reason, int(i));
        if (moved == TMoved::Unknown) Survey();
        return Back();
    }
    // Whole: the old set goes.
    if (!Save(TCloudSetPhase::Clean)) return;
    bool clean = true;
    for (size_t i = 0; i < places_.size(); ++i) {
        if (places_[i].Old != TWhere::AtAside) continue;
        if (Delete(journal_.Members[i].Aside, reason)) {
            places_[i].Old = TWhere::Nowhere;
        } else {
            clean = false;
            Fail(reason, int(i));
        }
    }
    if (clean) journal_.Finish();
}

void TCloudSetCommit::Back() {
    for (const TPlace& p : places_)
        if (p.Old == TWhere::Unknown || p.New == TWhere::Unknown) return;  // nothing is moved blind
    // Before anything new was moved in, the phase that stands tells a later run enough: under the
    // final names stands nothing new.
    if ((journal_.Phase == TCloudSetPhase::In || journal_.Phase == TCloudSetPhase::Clean) && !Save(TCloudSetPhase::Back))
        return;
    QString reason;
    // The new files out of the way, the record first; then the old ones back under their names,
    // the archive first: an archive and a record of two runs never stand side by side.
    for (size_t k = places_.size(); k-- > 0;) {
        const TCloudSetMember& m = journal_.Members[k];
        TPlace& p = places_[k];
        if (p.New != TWhere::AtName) continue;
        if (Move(m.Name, m.Upload, k, true, reason, true) != TMoved::Yes) {
            Fail(reason, int(k));
            Survey();
            return;
        }
        p.New = TWhere::AtUpload;
    }
    for (size_t i = 0; i < places_.size(); ++i) {
        const TCloudSetMember& m = journal_.Members[i];
        TPlace& p = places_[i];
        if (p.Old != TWhere::AtAside) continue;
        if (Move(m.Aside, m.Name, i, false, reason, true) != TMoved::Yes) {
            Fail(reason, int(i));
            Survey();
            return;
        }
        p.Old = TWhere::AtName;
    }
    bool clean = true;
    for (size_t i = 0; i < places_.size(); ++i) {
        if (places_[i].New != TWhere::AtUpload) continue;
        if (Delete(journal_.Members[i].Upload, reason)) places_[i].New = TWhere::Nowhere;
        else clean = false;
    }
    if (clean) journal_.Finish();
}

void TCloudSetCommit::Resolve() {
    // While the new files are only being uploaded, nothing in place has changed: they are all
    // that goes (a name already gone is fine).
    if (journal_.Phase != TCloudSetPhase::Upload && !Survey()) return;
    // Finished when the archive stands in place and its record is in place or can be moved in;
    // otherwise rolled back.
    const TPlace& archive = places_.front();
    bool forward = journal_.Phase != TCloudSetPhase::Upload && journal_.Phase != TCloudSetPhase::Aside &&
                   archive.New == TWhere::AtName;
    for (size_t i = 0; i < places_.size(); ++i)
        if (!journal_.Members[i].Upload.isEmpty() && places_[i].New != TWhere::AtName &&
            places_[i].New != TWhere::AtUpload)
            forward = false;
    if (forward) {
        if (Save(TCloudSetPhase::In)) Forward();
    } else {
        Back();
    }
}

TCloudSetCommit::TEnd TCloudSetCommit::End() const {
    bool whole = true, old = true;
    for (size_t i = 0; i < places_.size(); ++i) {
        const TCloudSetMember& m = journal_.Members[i];
        const TPlace& p = places_[i];
        if (p.Old != TWhere::Nowhere || (m.Upload.isEmpty() ? false : p.New != TWhere::AtName)) whole = false;
        if (p.New != TWhere::Nowhere || p.Old != (m.HadOld ? TWhere::AtName : TWhere::Nowhere)) old = false;
    }
    return whole ? TEnd::NewInPlace : old ? TEnd::OldInPlace : TEnd::Unresolved;
}

QString TCloudSetCommit::Standing() const {
    const QString kJournalKept = QStringLiteral("A program feljegyezte ezt a félbemaradt feltöltést; a következő "
                                                "mentés ebbe a felhőmappába befejezi vagy visszavonja.");
    const auto what = [](const TCloudSetMember& m, bool isNew) {
        return QString(isNew ? QStringLiteral("az új ") : QStringLiteral("a régi ")) +
               (m.Record ? QStringLiteral("jegyzőkönyv") : QStringLiteral("archívum"));
    };
    QStringList out;
    const TEnd end = End();
    if (end != TEnd::Unresolved) {
        QStringList kept;
        for (size_t i = 0; i < places_.size(); ++i) {
            const TCloudSetMember& m = journal_.Members[i];
            if (end == TEnd::NewInPlace && !m.Upload.isEmpty()) kept << what(m, true);
            if (end == TEnd::OldInPlace && m.HadOld) kept << what(m, false);
        }
        if (kept.isEmpty()) out << QStringLiteral("A felhőbe ebből a feltöltésből nem került semmi.");
        else if (end == TEnd::NewInPlace) out << QStringLiteral("A felhőben %1 a helyén van.").arg(kept.join(QStringLiteral(" és ")));
        else out << QStringLiteral("A felhőben %1 maradt.").arg(kept.join(QStringLiteral(" és ")));
    } else if (journal_.Phase == TCloudSetPhase::Upload) {
        // Nothing in place was touched; only the hidden uploads may be left.
        out << QStringLiteral("A felhőben a helyükön álló fájlokhoz a program nem nyúlt.");
        for (size_t i = 0; i < places_.size(); ++i)
            if (places_[i].New != TWhere::Nowhere)
                out << QStringLiteral("%1 a(z) %2 néven maradhatott.").arg(what(journal_.Members[i], true), journal_.Members[i].Upload);
        out << kJournalKept;
    } else {
        for (size_t i = 0; i < places_.size(); ++i) {
            const TCloudSetMember& m = journal_.Members[i];
            const TPlace& p = places_[i];
            QString at;
            if (p.New == TWhere::AtName) at = QStringLiteral("A(z) %1 néven %2 áll.").arg(m.Name, what(m, true));
            else if (p.Old == TWhere::AtName) at = QStringLiteral("A(z) %1 néven %2 áll.").arg(m.Name, what(m, false));
            else if (p.New == TWhere::Unknown || p.Old == TWhere::Unknown)
                at = QStringLiteral("Nem sikerült megállapítani, mi áll a(z) %1 néven.").arg(m.Name);
            else at = QStringLiteral("A(z) %1 néven nincs semmi.").arg(m.Name);
            out << at;
            if (p.Old == TWhere::AtAside)
                out << QStringLiteral("%1 a(z) %2 néven van.").arg(what(m, false), m.Aside);
            if (p.New == TWhere::AtUpload)
                out << QStringLiteral("%1 a(z) %2 néven van.").arg(what(m, true), m.Upload);
            if (m.HadOld && p.Old == TWhere::Nowhere && journal_.Phase != TCloudSetPhase::Clean)
                out << QStringLiteral("%1 nincs meg sem a helyén, sem a(z) %2 néven.").arg(what(m, false), m.Aside);
        }
        out << kJournalKept;
    }
    for (QString& s : out) s[0] = s[0].toUpper();
    return (out + notes_).join(QStringLiteral("\r\n"));
}
