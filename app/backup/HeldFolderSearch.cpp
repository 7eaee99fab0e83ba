#include "HeldFolderSearch.h"

#include <QFile>

#include <dirent.h>
#include <stdexcept>

namespace {

// Looks for the first entry of a tree whose path, as the engine's search names it (the search's
// base in front), is longer than the longest path the system takes.
class TDepthCheck : public TTreeVisitor {
public:
    TDepthCheck(std::size_t base, const std::atomic<bool>& stop) : base_(base), stop_(stop) {}

    bool GoOn() override { return !stop_.load(std::memory_order_relaxed) && tooLong_.empty(); }

    void Visit(int fd, const std::string& path, const std::string&, std::size_t,
               std::vector<std::pair<std::string, ino_t>>& subfolders) override {
        std::vector<TListedEntry> listed;
        ListFolderAt(fd, listed);  // a folder that cannot be listed is reported by the search itself
        for (TListedEntry& e : listed) {
            const bool folder = e.Type == DT_DIR;
            if (base_ + path.size() + e.Name.size() + (folder ? 1 : 0) > THeldFolderSearch::kLongestPath) {
                tooLong_ = path + e.Name;
                return;
            }
            if (folder) subfolders.emplace_back(std::move(e.Name), e.Ino);
        }
    }

    void Unreachable(const std::string&, int) override {}

    const std::string& TooLong() const { return tooLong_; }

private:
    const std::size_t base_;
    const std::atomic<bool>& stop_;
    std::string tooLong_;
};

}  // namespace

bool THeldFolderSearch::CheckDepth(const THeld& folder) {
    std::string tooLong;
    const auto work = [&](const std::atomic<bool>& stop) {
        TDepthCheck check(folder.base.size(), stop);
        WalkTree(folder.fd.Get(), check, "backup.search");
        tooLong = check.TooLong();
    };
    if (longWork_) {
        if (!longWork_(work)) return false;
    } else {
        const std::atomic<bool> never{false};
        work(never);
    }
    if (tooLong.empty()) return true;
    // The box names the folder and the start of the deep path, not all of it.
    QString start = QFile::decodeName(QByteArray::fromStdString(tooLong.substr(0, 120)));
    if (tooLong.size() > 120) start += QStringLiteral("…");
    throw std::runtime_error(QStringLiteral("A(z) %1 mappa nem archiválható: van benne olyan mélyen fekvő fájl vagy mappa "
                                            "(%2), amelynek az útvonala hosszabb annál, amit a rendszer kezelni tud "
                                            "(legfeljebb %3 bájt). Az archívum nem készült el.")
                                 .arg(QFile::decodeName(QByteArray::fromStdString(folder.shown)), start)
                                 .arg(kLongestPath)
                                 .toStdString());
}
