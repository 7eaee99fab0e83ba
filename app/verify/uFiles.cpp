#include "uFiles.h"
#include "RoadSteps.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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
};

QString Text(const std::string& bytes) { return QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size()))); }

void SortEntries(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return NameLessNoCase(a.text, b.text); });
}

int OpenFolder(int at, const char* name, int extraFlags) {
    int fd;
    obt::steps::Report(obt::steps::TStepKind::Open, "verify.open-folder", name);
    do {
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extraFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool SameFile(int fd, const struct stat& expected) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == expected.st_dev && st.st_ino == expected.st_ino;
}

// One folder of the way down from the listed folder.
struct Level {
    std::string name;            // its own name (empty for the listed folder)
    struct stat id {};           // device and inode, to know it again on the way back
    std::size_t pathLength = 0;  // of the running path up to and including its "/"
    qsizetype textLength = 0;    // the same for the running text
    std::vector<Entry> folders;  // its subfolders, sorted
    std::size_t next = 0;        // the next of them to walk
};

const TWalkVisitor& NoVisit() {
    static const TWalkVisitor none;
    return none;
}

class TWalk {
public:
    TWalk(const TWalkVisitor& visit, std::vector<TFolderFailure>* failures, const std::function<bool()>& goOn)
        : visit_(visit), failures_(failures), goOn_(goOn) {}
    // Only counts the files, leaving out those at the top that `leaveOut` accepts; the test
    // hook is not called.
    TWalk(const std::function<bool(const std::string&)>& leaveOut, const std::function<bool()>& goOn)
        : visit_(NoVisit()), failures_(nullptr), goOn_(goOn), hooked_(false), counting_(true), leaveOut_(leaveOut) {}
    int Count() const { return count_; }
    ~TWalk() {
        if (fd_ >= 0) ::close(fd_);
    }

    void Run(const std::string& dir) {
        root_ = dir.empty() ? "." : dir;
        fd_ = OpenFolder(AT_FDCWD, root_.c_str(), 0);
        if (fd_ < 0) return Fail(std::string(), QString(), errno);
        levels_.push_back({});
        if (::fstat(fd_, &levels_.back().id) != 0) return Fail(std::string(), QString(), errno);
        List();
        while (!levels_.empty() && !stopped_) {
            Level& level = levels_.back();
            if (level.next < level.folders.size()) {
                Entry& sub = level.folders[level.next++];
                if (!GoOn()) break;
                if (hooked_) AtStep(TWalkStep::Descend, path_ + sub.name + "/");
                Descend(std::move(sub));
            } else {
                if (hooked_ && levels_.size() > 1) AtStep(TWalkStep::Climb, path_);
                levels_.pop_back();
                if (!levels_.empty()) Climb();
            }
        }
    }

private:
    bool GoOn() {
        if (!stopped_ && goOn_ && !goOn_()) stopped_ = true;
        return !stopped_;
    }

    void Fail(const std::string& path, const QString& name, int error) {
        if (failures_) failures_->push_back({path, name, error});
    }

    // Lists the folder open as fd_ into the newest level.
    void List() {
        Level& level = levels_.back();
        const int listing = ::dup(fd_);
        DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
        if (!d) {
            const int error = errno;
            if (listing >= 0) ::close(listing);
            return Fail(path_, text_, error);
        }
        std::vector<Entry> files;
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) Fail(path_, text_, errno);
                break;
            }
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    Fail(path_ + name, text_ + Text(name), errno);
                    continue;
                }
                type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
            }
            if (type == DT_REG) {
                if (!counting_)
                    files.push_back({name, Text(name)});
                else if (!path_.empty() || !leaveOut_ || !leaveOut_(name))
                    ++count_;
            }
            else if (type == DT_DIR)
                level.folders.push_back({name, Text(name)});
        }
        ::closedir(d);
        SortEntries(files);
        SortEntries(level.folders);
        // Each file is handed over while its folder is held: fd_ stays this folder meanwhile.
        for (const Entry& f : files) {
            if (!GoOn()) return;
            const TFoundFile found{path_ + f.name, text_ + f.text};
            if (hooked_) AtStep(TWalkStep::File, found.Path);
            visit_(fd_, f.name, found);
        }
    }

    void Descend(Entry sub) {
        const int fd = OpenFolder(fd_, sub.name.c_str(), O_NOFOLLOW);
        if (fd < 0) return Fail(path_ + sub.name + "/", text_ + sub.text + QLatin1Char('/'), errno);
        Level level;
        if (::fstat(fd, &level.id) != 0) {
            const int error = errno;
            ::close(fd);
            return Fail(path_ + sub.name + "/", text_ + sub.text + QLatin1Char('/'), error);
        }
        ::close(fd_);
        fd_ = fd;
        path_ += sub.name + "/";
        text_ += sub.text + QLatin1Char('/');
        level.name = std::move(sub.name);
        level.pathLength = path_.size();
        level.textLength = text_.size();
        levels_.push_back(std::move(level));
        List();
    }

    // Back to the newest level from the folder below it.
    void Climb() {
        const int up = OpenFolder(fd_, "..", 0);
        if (up >= 0 && SameFile(up, levels_.back().id)) {
            ::close(fd_);
            fd_ = up;
        } else {
            if (up >= 0) ::close(up);
            // Moved meanwhile: down again from the top, each folder known by its identity. Where
            // that fails, the rest of that folder cannot be walked.
            ReopenFromTop();
        }
        path_.resize(levels_.empty() ? 0 : levels_.back().pathLength);
        text_.truncate(levels_.empty() ? 0 : levels_.back().textLength);
    }

    void ReopenFromTop() {
        ::close(fd_);
        fd_ = OpenFolder(AT_FDCWD, root_.c_str(), 0);
        std::size_t reached = 0;
        if (fd_ >= 0 && SameFile(fd_, levels_[0].id)) {
            for (reached = 1; reached < levels_.size(); ++reached) {
                const int fd = OpenFolder(fd_, levels_[reached].name.c_str(), O_NOFOLLOW);
                if (fd < 0 || !SameFile(fd, levels_[reached].id)) {
                    if (fd >= 0) ::close(fd);
                    break;
                }
                ::close(fd_);
                fd_ = fd;
            }
        } else {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
        if (reached == levels_.size()) return;
        const Level& lost = levels_[reached];
        Fail(path_.substr(0, lost.pathLength), text_.left(lost.textLength), ENOENT);
        levels_.resize(reached);
    }

    const TWalkVisitor& visit_;
    std::vector<TFolderFailure>* failures_;
    const std::function<bool()>& goOn_;
    const bool hooked_ = true;
    const bool counting_ = false;
    const std::function<bool(const std::string&)> leaveOut_;
    int count_ = 0;
    bool stopped_ = false;
    std::string root_;
    int fd_ = -1;  // the folder of the newest level
    std::vector<Level> levels_;
    std::string path_;  // relative path of the newest level, ending in "/" (empty at the top)
    QString text_;      // the same as text
};

}  // namespace

bool NameLessNoCase(const QString& a, const QString& b) {
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    if (folded != 0) return folded < 0;
    return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

void WalkFiles(const std::string& dir, const TWalkVisitor& visit, std::vector<TFolderFailure>* failures,
               const std::function<bool()>& goOn) {
    TWalk(visit, failures, goOn).Run(dir);
}

int CountFiles(const std::string& dir, const std::function<bool(const std::string& name)>& leaveOutAtTop,
               const std::function<bool()>& goOn) {
    TWalk walk(leaveOutAtTop, goOn);
    walk.Run(dir);
    return walk.Count();
}

void SetWalkHook(std::function<void(TWalkStep step, const std::string& path)> hook) { WalkHook() = std::move(hook); }

std::vector<TFoundFile> GetFileList(const std::string& dir, std::vector<TFolderFailure>* failures) {
    std::vector<TFoundFile> out;
    WalkFiles(dir, [&](int, const std::string&, const TFoundFile& found) { out.push_back(found); }, failures);
    return out;
}
