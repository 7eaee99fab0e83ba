// Document folders reached through links, and document folders that cannot be reached, in every
// archive kind. A folder the installation names (the dossier's three folders, the document
// folder, #Alap, intl, udf) is archived where its link leads, under the usual names; a link to a
// folder below the folder being archived that leads out of it fails the run, naming the link; a
// folder that is there but cannot be reached fails the run with one box naming it and the reason.
// Archives are read with Python's zipfile, the record with poppler's tools.
#include "PdfTestSupport.h"
#include "RunFixture.h"

#include "backup/ArchivalRecord.h"
#include "backup/HeldFolderSearch.h"
#include "common/AppTermination.h"
#include "common/FolderTree.h"
#include "common/ZelFunctions.h"
#include "EnvGuard.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "RoadSteps.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace backup_test;
namespace fs = std::filesystem;

namespace {

fs::path P(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }

struct LinkRun : RunFixture {
    // The entries of the one archive in the target folder (names as the dossier's reader decodes
    // them): name -> CRC-32, "-" for the entries whose bytes are made anew by every run (database
    // copies, the container, generated files).
    QMap<QString, QString> Contents() const {
        const QStringList found = QDir(target).entryList({"*.zip", "*.OB2"}, QDir::Files);
        EXPECT_EQ(found.size(), 1) << found.join(' ').toStdString();
        if (found.isEmpty()) return {};
        const QByteArray out = backup_test::Run(
            "python3", {"-c",
                        "import zipfile,sys\n"
                        "z=zipfile.ZipFile(sys.argv[1])\n"
                        "assert z.testzip() is None\n"
                        "for i in z.infolist():\n"
                        "  n=i.filename if i.flag_bits&0x800 else i.filename.encode('cp437').decode('cp852')\n"
                        "  own=n.lower().endswith(('.ob1','.gdb','obtools.dat','orbisca.ini'))\n"
                        "  sys.stdout.buffer.write((n+'|'+('-' if own else str(i.CRC))+'\\n').encode())\n",
                        target + "/" + found[0]});
        QMap<QString, QString> entries;
        for (const QString& line : QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts))
            entries.insert(line.section('|', 0, 0), line.section('|', 1));
        return entries;
    }
    void ClearTarget() const {
        for (const QString& f : Files(target)) QFile::remove(target + "/" + f);
    }
    // The contents of a run that must succeed without a box.
    QMap<QString, QString> RunOk(const TKind& kind) {
        boxes.seen.clear();
        EXPECT_EQ(Run(kind.Type, [](TFormBackupProcess& f) { f.FIncludeAlap = 1; }), TFormBackupProcess::mrOk)
            << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        const QMap<QString, QString> contents = Contents();
        if (kind.Type == atDossier) {
            // The record lists what the archive holds.
            QStringList names;
            for (const QString& n : contents.keys()) names << QString(n).replace('/', '\\');
            SortArchivalRecordFiles(names);
            QStringList listed;
            for (const auto& row : pdf_test::RecordRows(target + "/CEG001_2022.pdf")) listed << row.second;
            EXPECT_EQ(listed, names);
        }
        ClearTarget();
        return contents;
    }
    // One run that must fail: result 2, one error box naming `path` (and `reason`), no archive.
    void ExpectFailureNaming(const TKind& kind, const QString& path, const QString& reason = {}) {
        boxes.seen.clear();
        EXPECT_EQ(Run(kind.Type), TFormBackupProcess::mrCancel);
        const QStringList left = Files(target);
        ClearTarget();
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        ASSERT_EQ(boxes.seen.size(), 1u) << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(boxes.seen[0].Text.contains(path)) << boxes.seen[0].Text.toStdString();
        EXPECT_TRUE(boxes.seen[0].Text.contains(reason)) << boxes.seen[0].Text.toStdString();
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    }
    // Moves `folder` to another disk (a folder outside the installation) and leaves a link to it
    // in its place; undone by Restore.
    void MoveAway(const QString& folder) {
        const QString away = inst->Path("masik_lemez/" + std::to_string(moved.size()));
        QDir().mkpath(away);
        const QString target = away + "/" + QFileInfo(folder).fileName();
        ASSERT_TRUE(QDir().rename(folder, target)) << folder.toStdString();
        fs::create_directory_symlink(P(target), P(folder));
        moved.append({folder, target});
    }
    void Restore() {
        for (const auto& [folder, away] : moved) {
            fs::remove(P(folder));
            EXPECT_TRUE(QDir().rename(away, folder)) << folder.toStdString();
        }
        moved.clear();
    }
    // The colleague's links of the cases below: as root, makes a shared folder with `links`
    // (owned by uid 65533) leading to "privat" there, and runs `test` as uid 65534 in a child
    // (returns nothing); in the child, makes "privat" (mode 700, holding id_secret) and returns
    // the shared folder.
    static std::optional<fs::path> SharedWithColleagueLinks(const char* test, const std::vector<std::string>& links) {
        if (::geteuid() == 0) {
            TestTempDir shared;
            fs::permissions(shared.path(), fs::perms(0777));
            for (const std::string& l : links) {
                fs::create_symlink(shared / "privat", shared / l);
                EXPECT_EQ(::lchown((shared / l).c_str(), 65533, 65533), 0);
            }
            EnvGuard env;
            env.Set("OBT_SHARED_FOLDER", QByteArray::fromStdString(shared.str()));
            RanAsOrdinaryUser(test);
            return std::nullopt;
        }
        const fs::path shared = qgetenv("OBT_SHARED_FOLDER").toStdString();
        fs::create_directory(shared / "privat");
        fs::permissions(shared / "privat", fs::perms(0700));
        std::ofstream(shared / "privat" / "id_secret") << "TITOK";
        return shared;
    }
    QList<QPair<QString, QString>> moved;
};

}  // namespace

// Every folder a kind names, moved to another disk with a link left in its place, is archived
// where the link leads, under the same names as before (and listed in the dossier's record).
TEST_F(LinkRun, FoldersTheInstallationNamesAreArchivedThroughTheirLinks) {
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const QString program = inst->inst.Folder;
    const struct {
        TArchiveType type;
        QStringList linked;
    } cases[] = {
        {atDossier, {docs + "/AuditDok", docs + "/Iktato/bejovo/masolat", docs + "/Munkalap"}},
        {atStandalone, {docs, inst->inst.DocRoot + "/#Alap", program + "intl", program + "udf"}},
        {atStandalone, {QDir::cleanPath(program)}},  // the program folder, with everything in it
        {atPackage, {QFileInfo(docs).absolutePath()}},  // the company's folder above the year's
    };
    for (const auto& c : cases) {
        const TKind& kind = *std::find_if(std::begin(kKinds), std::end(kKinds), [&](const TKind& k) { return k.Type == c.type; });
        SCOPED_TRACE(kind.Name);
        const QMap<QString, QString> before = RunOk(kind);
        for (const QString& folder : c.linked) MoveAway(folder);
        EXPECT_EQ(RunOk(kind), before);
        Restore();
    }
}

// Links to folders below the folder being archived: one inside it and one back up to it (a loop)
// add nothing and pass quietly; one that leads out of it fails the run naming the link, and its
// target's files go nowhere.
TEST_F(LinkRun, AFolderLinkLeadingOutFailsTheRunNamingIt) {
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const QString outside = inst->Path("masik_lemez/kulso");
    QDir().mkpath(outside);
    QFile secret(outside + "/titok.txt");
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("TOP SECRET");
    secret.close();
    const QString link = docs + "/AuditDok/Kockázatelemzés/kulso";
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        const QMap<QString, QString> before = RunOk(kind);
        fs::create_directory_symlink("Mélyebb szint", P(docs + "/AuditDok/Kockázatelemzés/ujra"));
        fs::create_directory_symlink("..", P(docs + "/AuditDok/vissza"));
        EXPECT_EQ(RunOk(kind), before);
        fs::create_directory_symlink(P(outside), P(link));
        ExpectFailureNaming(kind, link, "a hivatkozás az archivált mappán kívülre mutat");
        for (const QString& l : {link, docs + "/AuditDok/Kockázatelemzés/ujra", docs + "/AuditDok/vissza"}) fs::remove(P(l));
    }
}

// A document folder that is there but cannot be reached fails every kind with one box naming it
// and the system's reason, instead of counting as a company-year without documents: the
// company's folder closed to the user (mode 600), the year's folder itself closed (which the
// dossier's three folders all lie in), the year's folder a link loop. Root reads every folder:
// the case runs as an ordinary user in a child.
TEST_F(LinkRun, ADocumentFolderThatCannotBeReachedFailsTheRunOnce) {
    if (RanAsOrdinaryUser("LinkRun.ADocumentFolderThatCannotBeReachedFailsTheRunOnce")) return;
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const QString company = QFileInfo(docs).absolutePath();
    const QByteArray companyPath = QFile::encodeName(company), docsPath = QFile::encodeName(docs);
    const struct {
        const char* name;
        std::function<void()> make, undo;
        int error;
    } cases[] = {
        {"company folder at 600", [&] { ::chmod(companyPath.constData(), 0600); }, [&] { ::chmod(companyPath.constData(), 0700); },
         EACCES},
        {"year folder at 0", [&] { ::chmod(docsPath.constData(), 0); }, [&] { ::chmod(docsPath.constData(), 0700); }, EACCES},
        {"year folder a loop",
         [&] {
             QDir().rename(docs, docs + ".valodi");
             fs::create_directory_symlink(P(docs), P(docs));
         },
         [&] {
             fs::remove(P(docs));
             QDir().rename(docs + ".valodi", docs);
         },
         ELOOP},
    };
    for (const auto& c : cases) {
        c.make();
        for (const TKind& kind : kKinds) {
            SCOPED_TRACE(std::string(c.name) + " " + kind.Name);
            ExpectFailureNaming(kind, docs + "/", SystemText(c.error));
        }
        c.undo();
    }
    // A missing document folder is a company-year without documents.
    QDir(docs).removeRecursively();
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        boxes.seen.clear();
        EXPECT_EQ(Run(kind.Type), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
        ClearTarget();
    }
}

// A folder the installation names is followed through a link only when the link and the folder
// it leads to have the same owner. A colleague's link in the place of AuditDok (dossier) or of
// the year's folder (stand-alone, package), leading to the private folder of the user who runs
// the backup, fails the run with one box naming the link and both owners, and nothing of that
// folder is archived; the user's own link to a folder moved elsewhere is archived as before, and
// refused like the first once the colleague has put his link in the moved folder's place (every
// link of the way is judged). The cases run as uid 65534; the colleague's link (uid 65533) is made
// beforehand by root.
TEST_F(LinkRun, AFolderLinkedByAnotherUserIsNotFollowed) {
    const auto found = SharedWithColleagueLinks("LinkRun.AFolderLinkedByAnotherUserIsNotFollowed", {"kollega"});
    if (!found) return;
    const fs::path shared = *found;
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const struct {
        TArchiveType type;
        QString linked;
    } cases[] = {
        {atDossier, docs + "/AuditDok"},
        {atStandalone, docs},
        {atPackage, docs},
    };
    for (const auto& c : cases) {
        const TKind& kind = *std::find_if(std::begin(kKinds), std::end(kKinds), [&](const TKind& k) { return k.Type == c.type; });
        SCOPED_TRACE(kind.Name);
        const QMap<QString, QString> before = RunOk(kind);
        // The colleague's link.
        ASSERT_TRUE(QDir().rename(c.linked, c.linked + ".valodi"));
        fs::rename(shared / "kollega", P(c.linked));
        ExpectFailureNaming(kind, c.linked + " hivatkozást a program nem követi");
        EXPECT_TRUE(boxes.seen[0].Text.contains(OwnerName(65533))) << boxes.seen[0].Text.toStdString();
        EXPECT_TRUE(boxes.seen[0].Text.contains(OwnerName(::geteuid()))) << boxes.seen[0].Text.toStdString();
        fs::rename(P(c.linked), shared / "kollega");
        ASSERT_TRUE(QDir().rename(c.linked + ".valodi", c.linked));
        // The user's own link, to the folder moved to another disk.
        MoveAway(c.linked);
        EXPECT_EQ(RunOk(kind), before);
        // The moved folder replaced by the colleague's link: the second link of the way is
        // judged as well.
        const QString away = moved.back().second;
        ASSERT_TRUE(QDir().rename(away, away + ".valodi"));
        fs::rename(shared / "kollega", P(away));
        ExpectFailureNaming(kind, c.linked + " hivatkozást a program nem követi");
        EXPECT_TRUE(boxes.seen[0].Text.contains(OwnerName(65533))) << boxes.seen[0].Text.toStdString();
        fs::rename(P(away), shared / "kollega");
        ASSERT_TRUE(QDir().rename(away + ".valodi", away));
        Restore();
    }
}

// A colleague who swaps a named folder for a link to the private folder of the user who runs the
// backup between the link rule's check and the search reaches nothing: the search reads the
// folder the check held, so the archive holds exactly what a run without the swap holds (names
// and CRCs) and nothing of the private folder. The swaps happen at that step through the hook;
// the cases run as uid 65534, the colleague's links (uid 65533) are made beforehand by root.
TEST_F(LinkRun, AFolderSwappedAfterTheCheckIsReadAsChecked) {
    const auto found =
        SharedWithColleagueLinks("LinkRun.AFolderSwappedAfterTheCheckIsReadAsChecked", {"kollega0", "kollega1", "kollega2"});
    if (!found) return;
    const fs::path shared = *found;
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const struct {
        TArchiveType type;
        QStringList swapped;
    } cases[] = {
        {atDossier, {docs + "/AuditDok", docs + "/Iktato/bejovo/masolat"}},
        {atStandalone, {inst->inst.DocRoot + "/#Alap", docs}},
        {atPackage, {docs}},
    };
    for (const auto& c : cases) {
        const TKind& kind = *std::find_if(std::begin(kKinds), std::end(kKinds), [&](const TKind& k) { return k.Type == c.type; });
        SCOPED_TRACE(kind.Name);
        const QMap<QString, QString> before = RunOk(kind);
        QStringList done;
        THeldFolderSearch::HeldHook() = [&](const QString& path) {
            if (!c.swapped.contains(path) || done.contains(path)) return;
            ASSERT_TRUE(QDir().rename(path, path + ".valodi")) << path.toStdString();
            fs::rename(shared / ("kollega" + std::to_string(done.size())), P(path));
            done << path;
        };
        const QMap<QString, QString> swapped = RunOk(kind);
        THeldFolderSearch::HeldHook() = nullptr;
        EXPECT_EQ(done, c.swapped);
        EXPECT_EQ(swapped, before);
        for (const QString& name : swapped.keys()) EXPECT_FALSE(name.contains("id_secret")) << name.toStdString();
        for (int i = 0; i < done.size(); ++i) {
            fs::rename(P(done[i]), shared / ("kollega" + std::to_string(i)));
            ASSERT_TRUE(QDir().rename(done[i] + ".valodi", done[i]));
        }
    }
}

// A chain of `levels` folders named `name` below `top` (made relative to held folders: its path
// is longer than the system takes), with a file at its bottom.
void MakeChain(const fs::path& top, int levels, const std::string& name = "a") {
    fs::create_directories(top);
    TFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at.Valid());
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(at.Get(), name.c_str(), 0755), 0);
        at.Reset(::openat(at.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at.Valid());
    }
    const int fd = ::openat(at.Get(), "alja.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "alja\n", 5), 5);
    ::close(fd);
}

// The CRC-32 of the file at the bottom of a chain.
const QString kBottomCrc = QString::number(3404930133u);

void RemoveChain(const fs::path& top) {
    TFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) return;
    RemoveFolderContents(fd.Get());
    fs::remove(top);
}

// Trees deeper than the system can name in a document folder are archived whole by every kind:
// a chain of 2,500 levels by the package and the stand-alone archive, a chain of long names
// (a path of some 4,300 bytes) by the dossier, whose record lists every name. A name longer than
// the format can hold refuses the run with a box that names the document folder and says why, and
// nothing is archived.
TEST_F(LinkRun, ATreeOfAnyDepthIsArchivedWhole) {
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const fs::path chain = P(docs + "/AuditDok/mely");
    ASSERT_NO_FATAL_FAILURE(MakeChain(chain, 2500));
    QString deepest = "AuditDok/mely/";
    for (int i = 0; i < 2500; ++i) deepest += "a/";
    for (const TKind* kind : {&kKinds[1], &kKinds[2]}) {
        SCOPED_TRACE(kind->Name);
        ASSERT_NE(kind->Type, atDossier);
        const QMap<QString, QString> contents = RunOk(*kind);
        EXPECT_EQ(contents.value(kind->Prefix + deepest + "alja.txt"), kBottomCrc);
        EXPECT_TRUE(contents.contains(kind->Prefix + deepest));
    }
    RemoveChain(chain);

    const std::string longName(250, 'h');
    ASSERT_NO_FATAL_FAILURE(MakeChain(chain, 17, longName));
    QString longest = "AuditDok/mely/";
    for (int i = 0; i < 17; ++i) longest += QString::fromStdString(longName) + "/";
    ASSERT_GT(longest.size(), 4096);
    boxes.seen.clear();
    EXPECT_EQ(Run(atDossier), TFormBackupProcess::mrOk) << boxes.Texts().join("\n").toStdString();
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
    const QMap<QString, QString> contents = Contents();
    EXPECT_EQ(contents.value(longest + "alja.txt"), kBottomCrc);
    // The record lists every name; a name longer than a line goes on in the lines below its row.
    QStringList names;
    for (const QString& n : contents.keys()) names << QString(n).replace('/', '\\');
    SortArchivalRecordFiles(names);
    const auto rows = pdf_test::RecordRows(target + "/CEG001_2022.pdf");
    ASSERT_EQ(rows.size(), names.size());
    for (int i = 0; i < rows.size(); ++i) EXPECT_TRUE(names[i].startsWith(rows[i].second)) << rows[i].second.toStdString();
    ClearTarget();
    RemoveChain(chain);

    // 270 names of 250 bytes: a name of 67,770 bytes, more than the format holds.
    ASSERT_NO_FATAL_FAILURE(MakeChain(chain, 270, longName));
    for (const TKind& kind : kKinds) {
        SCOPED_TRACE(kind.Name);
        ExpectFailureNaming(kind, docs, QString::fromUtf8("amelynek a neve hosszabb annál, amit a ZIP formátum tárolni tud"));
    }
    RemoveChain(chain);
}

// Abort, and a termination request, while the search of a tree of 2,500 levels waits at its
// 100th folder: the search stops there, and the run ends as stopped within a second, with no box
// and nothing in the target folder.
TEST_F(LinkRun, AbortAndSigtermDuringTheSearchOfADeepTreeEndTheRunWithinASecond) {
    InstallTerminationHandling();
    Make();
    Select({1});
    const QString docs = Year(1).DocFolder;
    const fs::path chain = P(docs + "/AuditDok/mely");
    ASSERT_NO_FATAL_FAILURE(MakeChain(chain, 2500));
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "SIGTERM" : "Abort");
        std::atomic<int> entered{0};
        std::atomic<bool> reached{false}, aborted{false};
        bool pressed = false;
        QElapsedTimer sinceStop;
        obt::steps::SetObserver([&](const obt::steps::TStep& step) {
            if (step.Where != "zip.search.enter" || ++entered != 100) return;
            // The search waits here until the window has taken the request up.
            reached = true;
            if (signal) {
                sinceStop.start();
                ::kill(::getpid(), SIGTERM);
            }
            for (int i = 0; i < 1000 && !aborted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // And until the wait has passed the stop on to the search (it looks every poll period).
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        auto previous = TFormBackupProcess::SetProcessMessagesHook([&] {
            if (!signal && reached && !pressed) {
                pressed = true;
                sinceStop.start();
                QTest::mouseClick(Child<QPushButton>("btnAbort"), Qt::LeftButton);
            }
            if (form->FAbort) aborted = true;
        });
        boxes.seen.clear();
        const int result = Run(atStandalone);
        const qint64 took = sinceStop.isValid() ? sinceStop.elapsed() : -1;
        TFormBackupProcess::SetProcessMessagesHook(previous);
        obt::steps::SetObserver({});
        EXPECT_TRUE(reached);
        EXPECT_TRUE(aborted);
        EXPECT_EQ(result, TFormBackupProcess::mrAbort);
        EXPECT_GE(took, 0);
        EXPECT_LT(took, 1000);
        EXPECT_LE(entered, 101);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        EXPECT_TRUE(Files(target).isEmpty()) << Files(target).join(' ').toStdString();
        EXPECT_FALSE(TerminationPending());
        ClearTarget();
    }
    RemoveChain(chain);
}

// The rule judges a named folder in every letter case the run's search takes it in, and only a
// link: a colleague's link spelt "#alap" is refused when "#Alap" is named, the user's own link
// and a plain folder pass, and a part that is not there is left to the run.
TEST(NamedFolderLinks, EverySpellingOfAPartIsJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    TestTempDir tmp;
    fs::create_directories(tmp / "gyoker");
    fs::create_directories(tmp / "privat");
    const QString root = QString::fromStdString((tmp / "gyoker").string());
    EXPECT_TRUE(NamedFolderLinkRefusal(root, "#Alap").isEmpty());  // not there
    fs::create_directory_symlink(tmp / "privat", tmp / "gyoker" / "#alap");
    EXPECT_TRUE(NamedFolderLinkRefusal(root, "#Alap").isEmpty());  // the user's own link
    ASSERT_EQ(::lchown((tmp / "gyoker" / "#alap").c_str(), 65533, 65533), 0);
    const QString refusal = NamedFolderLinkRefusal(root, "#Alap");
    EXPECT_TRUE(refusal.startsWith("A(z) " + root + "/#alap hivatkozást a program nem követi")) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(OwnerName(65533)) && refusal.contains(OwnerName(0))) << refusal.toStdString();
    // Deeper parts too, with either separator.
    fs::remove(tmp / "gyoker" / "#alap");
    fs::create_directories(tmp / "gyoker" / "CEG001" / "2022");
    fs::create_directory_symlink(tmp / "privat", tmp / "gyoker" / "CEG001" / "2022" / "AuditDok");
    ASSERT_EQ(::lchown((tmp / "gyoker" / "CEG001" / "2022" / "AuditDok").c_str(), 65533, 65533), 0);
    EXPECT_FALSE(NamedFolderLinkRefusal(root, "CEG001/2022\\AuditDok").isEmpty());
    EXPECT_TRUE(NamedFolderLinkRefusal(root, "CEG001/2022").isEmpty());
}
