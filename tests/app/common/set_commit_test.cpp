// The archive set's commit in a folder, killed (SIGKILL, in a child) at every step it reports,
// then recovered as the next run does: the folder holds the old set or the new one, whole, and
// nothing else. The cases: a dossier over a dossier, a stand-alone archive over a dossier (the old
// record goes), a first set (nothing old).
#include "common/ArchiveSetCommit.h"
#include "common/RunTemporaries.h"
#include "RoadSteps.h"
#include "TestTemp.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A new file under a fresh hidden name in the folder held by `fd`.
TSetMember Prepared(int fd, const QString& role, const QString& name, const std::string& bytes) {
    QByteArray temp = QFile::encodeName("." + name + ".part-XXXXXX");
    const int file = CreateLockedTemporaryFileAt(fd, temp);
    if (file < 0 || ::write(file, bytes.data(), bytes.size()) != ssize_t(bytes.size())) ::_exit(3);
    // Kept open (and locked) for the child's life, as a run keeps its temporaries.
    return {role, role, name, QFile::decodeName(temp), TFolderSetPlace::IdOf(file)};
}

struct Case {
    const char* name;
    bool oldArchive, oldRecord;  // what stands before
    bool newRecord;              // the new set has a record; else the record's name is to end empty
};

}  // namespace

TEST(SetCommit, AKillAtAnyStepLeavesTheOldSetOrTheNewOneAfterRecovery) {
    const Case cases[] = {
        {"dossier over a dossier", true, true, true},
        {"stand-alone over a dossier", true, true, false},
        {"first dossier", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        for (int killAt = 1; !finished && killAt < 40; ++killAt) {
            SCOPED_TRACE(killAt);
            TestTempDir dir;
            const fs::path a = dir / "CEG001_2022.zip", r = dir / "CEG001_2022.pdf";
            if (c.oldArchive) std::ofstream(a) << "old archive";
            if (c.oldRecord) std::ofstream(r) << "old record";
            const pid_t child = ::fork();
            if (child == 0) {
                const int fd = ::open(dir.str().c_str(), O_PATH | O_DIRECTORY);
                TFolderSetPlace place(fd, QString::fromStdString(dir.str()));
                std::vector<TSetMember> members{Prepared(fd, "archive", "CEG001_2022.zip", "new archive")};
                if (c.newRecord) members.push_back(Prepared(fd, "record", "CEG001_2022.pdf", "new record"));
                else members.push_back({"record", "record", "CEG001_2022.pdf", QString(), QByteArray()});
                int seen = 0;
                obt::steps::SetObserver([&](const obt::steps::TStep& step) {
                    if (step.Where.starts_with("backup.set.") && ++seen == killAt) ::raise(SIGKILL);
                });
                ::_exit(TArchiveSetCommit(place).Commit(members).InPlace ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            if (WIFEXITED(status)) {
                ASSERT_EQ(WEXITSTATUS(status), 0);
                finished = true;
            } else {
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            }
            // The next run: recovery, then the temporaries no live run holds.
            const int fd = ::open(dir.str().c_str(), O_PATH | O_DIRECTORY);
            {
                TFolderSetPlace place(fd, QString::fromStdString(dir.str()));
                const QStringList said = TArchiveSetCommit(place).Recover();
                for (const QString& s : said) EXPECT_FALSE(s.contains("nem tudott")) << s.toStdString();
            }
            RemoveAbandonedTemporariesAt(fd);
            ::close(fd);
            const bool isNew = Read(a) == "new archive";
            std::vector<std::string> expected;
            if (isNew) {
                expected.push_back("CEG001_2022.zip");
                if (c.newRecord) {
                    expected.insert(expected.begin(), "CEG001_2022.pdf");
                    EXPECT_EQ(Read(r), "new record");
                }
            } else {
                if (c.oldRecord) expected.push_back("CEG001_2022.pdf");
                if (c.oldArchive) expected.push_back("CEG001_2022.zip");
                if (c.oldArchive) EXPECT_EQ(Read(a), "old archive");
                if (c.oldRecord) EXPECT_EQ(Read(r), "old record");
            }
            EXPECT_EQ(Entries(dir.path()), expected);
            if (finished) EXPECT_TRUE(isNew);
        }
        EXPECT_TRUE(finished);
    }
}
