#include "uFiles.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Entry {
    std::string name;
    QString text;
};

void SortEntries(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return NameLessNoCase(a.text, b.text); });
}

// Lists the folder open as `dirFd` (the descriptor is taken over and closed) into `out`.
void Walk(int dirFd, const std::string& prefix, std::vector<TFoundFile>& out) {
    DIR* d = ::fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<Entry> files, folders;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG)
            files.push_back({name, QFile::decodeName(QByteArray(name.data(), qsizetype(name.size())))});
        else if (type == DT_DIR)
            folders.push_back({name, QFile::decodeName(QByteArray(name.data(), qsizetype(name.size())))});
    }
    SortEntries(files);
    SortEntries(folders);
    const QString textPrefix = QFile::decodeName(QByteArray(prefix.data(), qsizetype(prefix.size())));
    for (const Entry& f : files) out.push_back({prefix + f.name, textPrefix + f.text});
    for (const Entry& f : folders) {
        int fd;
        do {
            fd = ::openat(dirFd, f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) Walk(fd, prefix + f.name + "/", out);
    }
    ::closedir(d);
}

}  // namespace

bool NameLessNoCase(const QString& a, const QString& b) {
    const int folded = QString::compare(a, b, Qt::CaseInsensitive);
    if (folded != 0) return folded < 0;
    return QString::compare(a, b, Qt::CaseSensitive) < 0;
}

std::vector<TFoundFile> GetFileList(const std::string& dir) {
    std::vector<TFoundFile> out;
    int fd;
    do {
        fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) Walk(fd, std::string(), out);
    return out;
}
