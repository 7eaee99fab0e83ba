/*
 * Walks a folder tree held by a descriptor and hands each regular file to a visitor, or only
 * counts the files, with entries ordered by case-folded name. WalkTree drives a TFileWalk: for
 * each folder it lists the entries, records what could not be listed, names the subfolders for the
 * walk to enter and hands over the files while that folder's descriptor is still held. The path
 * overloads open the folder once and then walk through that descriptor. A hook set by SetWalkHook
 * sees each file, descend and climb step of a walk that does not only count.
 */
#include "uFiles.h"
#include "RoadSteps.h"

#include "common/FolderTree.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The hook lives in a function-local static, so it is built on first use; an empty function means
// no hook is called.
std::function<void(TWalkStep, const std::string&)>& WalkHook() {
    static std::function<void(TWalkStep, const std::string&)> hook;
    return hook;
}

void AtStep(TWalkStep step, const std::string& path) {
    if (const auto& hook = WalkHook()) hook(step, path);
}

struct Entry {
    std::string name;
    QString text;
    ino_t ino = 0;
};

// Raw name bytes become display text through Qt's file-name decoding; the raw bytes are kept
// beside it for opening.
QString Text(const std::string& bytes) { return QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size()))); }

void SortEntries(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return NameLessNoCase(a.text, b.text); });
}

// Retries openat while a signal interrupts it; any other failure returns a negative descriptor
// with errno set, and O_DIRECTORY makes a name that is no folder fail.
int OpenFolder(int at, const char* name, int extraFlags) {
    int fd;
    obt::steps::Report(obt::steps::TStepKind::Open, "verify.open-folder", name);
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}


// The counting walk needs a visitor reference to bind; this empty one is never called, because
// counting hands over no files.
const TWalkVisitor& NoVisit() {
    static const TWalkVisitor none;
    return none;
}

// The listing of each folder of the shared walk: its regular files handed over (or counted) while
// the folder is held, its subfolders named for the walk to enter next.
class TFileWalk : public TTreeVisitor {
public:
    TFileWalk(const TWalkVisitor& visit, std::vector<TFolderFailure>* failures, const std::function<bool()>& goOn)
        : visit_(visit), failures_(failures), goOn_(goOn) {}
    // Only counts the files, leaving out those at the top that `leaveOut` accepts; the test
    // hook is not called.
    TFileWalk(const std::function<bool(const std::string&)>& leaveOut, const std::function<bool()>& goOn)
        : visit_(NoVisit()), failures_(nullptr), goOn_(goOn), hooked_(false), counting_(true), leaveOut_(leaveOut) {}
    int Count() const { return count_; }

    // Once goOn_ says stop, the walk stays stopped and goOn_ is not asked again.
    bool GoOn() override {
        if (!stopped_ && goOn_ && !goOn_()) stopped_ = true;
        return !stopped_;
    }

    void Visit(int fd, const std::string& path, const std::string& name, std::size_t depth,
               std::vector<std::pair<std::string, ino_t>>& subfolders) override {
        // texts_ holds one prefix per depth: trimming to `depth` drops the prefixes of folders
        // already left, and this folder's prefix is its parent's plus its name and "/". Example:
        // folder "b" at depth 2 under "a/" gets "a/b/"; the top gets an empty prefix.
        texts_.resize(depth);
        texts_.push_back(depth == 0 ? QString() : texts_.back() + Text(name) + QLatin1Char('/'));
        const QString& text = texts_.back();
        std::vector<TListedEntry> listed;
        // A listing error is recorded, yet the entries listed before it are still handled.
        if (const int error = ListFolderAt(fd, listed); error != 0) Fail(path, text, error);
        std::vector<Entry> files, folders;
        for (TListedEntry& e : listed) {
            if (e.Error != 0) {
                Fail(path + e.Name, text + Text(e.Name), e.Error);
            } else if (e.Type == DT_REG) {
                // A counting walk builds no entries; a top-level file (empty path) is left out
                // only when leaveOut_ is set and accepts its name.
                if (!counting_)
                    files.push_back({e.Name, Text(e.Name), 0});
                else if (!path.empty() || !leaveOut_ || !leaveOut_(e.Name))
                    ++count_;
            } else if (e.Type == DT_DIR) {
                // Each subfolder's inode goes along with its name to the walk.
                folders.push_back({e.Name, Text(e.Name), e.Ino});
            }
        }
        // Sorting with NameLessNoCase puts names in an order independent of the file system, such
        // as "a", "B", "b".
        SortEntries(files);
        SortEntries(folders);
        for (Entry& f : folders) subfolders.emplace_back(std::move(f.name), f.ino);
        // Each file is handed over while its folder is held: fd stays this folder meanwhile.
        for (const Entry& f : files) {
            // Asked before each file, so an abandoned walk stops between files.
            if (!GoOn()) return;
            const TFoundFile found{path + f.name, text + f.text};
            if (hooked_) AtStep(TWalkStep::File, found.Path);
            visit_(fd, f.name, found);
        }
    }

    void BeforeDescend(const std::string& path) override {
        if (hooked_) AtStep(TWalkStep::Descend, path);
    }
    void BeforeClimb(const std::string& path) override {
        if (hooked_) AtStep(TWalkStep::Climb, path);
    }
    void Unreachable(const std::string& path, int error) override {
        // An empty path stands for the top folder and gets an empty name.
        Fail(path, path.empty() ? QString() : Text(path), error);
    }

private:
    void Fail(const std::string& path, const QString& name, int error) {
        if (failures_) failures_->push_back({path, name, error});
    }

    // visit_ and goOn_ are references, so what they refer to must outlive this walk.
    const TWalkVisitor& visit_;
    std::vector<TFolderFailure>* failures_;
    const std::function<bool()>& goOn_;
    const bool hooked_ = true;
    const bool counting_ = false;
    const std::function<bool(const std::string&)> leaveOut_;
    int count_ = 0;
    bool stopped_ = false;
    std::vector<QString> texts_;  // of the folders down to the newest, each ending in "/"
};

void Walk(int folderFd, TFileWalk& walk) { WalkTree(folderFd, walk, "verify.walk"); }

// The same for a folder path: the folder opened once, as it is named.
template <class F>
void WithFolder(const std::string& dir, F&& work, std::vector<TFolderFailure>* failures) {
    // An empty dir names the current working folder.
    TFd fd(OpenFolder(AT_FDCWD, dir.empty() ? "." : dir.c_str(), 0));
    if (!fd.Valid()) {
        // A top folder that cannot be opened gives one failure with an empty path and name and the
        // errno of the open.
        if (failures) failures->push_back({std::string(), QString(), errno});
        return;
    }
    work(fd.Get());
}

}  // namespace

// Names equal without regard to case are ordered case-sensitively, so "A" comes before "a" and
// distinct names never compare equal.
bool NameLessNoCase(const QString& a, const QString& b) {
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    if (folded != 0) return folded < 0;
    return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

void WalkFiles(int folderFd, const TWalkVisitor& visit, std::vector<TFolderFailure>* failures, const std::function<bool()>& goOn) {
    TFileWalk walk(visit, failures, goOn);
    Walk(folderFd, walk);
}

void WalkFiles(const std::string& dir, const TWalkVisitor& visit, std::vector<TFolderFailure>* failures,
               const std::function<bool()>& goOn) {
    WithFolder(dir, [&](int fd) { WalkFiles(fd, visit, failures, goOn); }, failures);
}

int CountFiles(int folderFd, const std::function<bool(const std::string& name)>& leaveOutAtTop,
               const std::function<bool()>& goOn) {
    TFileWalk walk(leaveOutAtTop, goOn);
    Walk(folderFd, walk);
    return walk.Count();
}

void SetWalkHook(std::function<void(TWalkStep step, const std::string& path)> hook) { WalkHook() = std::move(hook); }

// Collects every file found, in walk order.
std::vector<TFoundFile> GetFileList(const std::string& dir, std::vector<TFolderFailure>* failures) {
    std::vector<TFoundFile> out;
    WalkFiles(dir, [&](int, const std::string&, const TFoundFile& found) { out.push_back(found); }, failures);
    return out;
}
