// How a cloud unit knows its own files: a run that finds a journal of a killed one tells the
// file it moved in from another of the same size and time by what the server tagged it with, and,
// when the server gives the file it moved in another tag, by the digest of its bytes.
#include "cloud/CloudSetCommit.h"
#include "cloud/zelWebDAVClient.h"

#include "HttpClient.h"
#include "TestTemp.h"
#include "WebDavTestEnv.h"
#include "data/dmData.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The process ended at this request: nothing after it runs, the journal stays.
struct Killed {};

TCloudSetCommit::TRunner Runner(const QString& killAt = {}) {
    return [killAt](const QString& what, const std::function<bool(const TNextcloudClient::TCancelled&)>& work,
                    QString& reason) {
        if (!killAt.isEmpty() && what.startsWith(killAt)) throw Killed{};
        try {
            return work([] { return false; });
        } catch (const std::exception& e) {
            reason = QString::fromUtf8(e.what());
            return false;
        }
    };
}

// A pair already on the server, a new pair whose archive has the old one's size; the run is killed
// once the new archive is in place, before its record follows. Then, before the next run, the
// archive under its name is the new one (its tag and time as the server gave them under the hidden
// name, or others, as a server whose tags change when a file is moved gives), or a file of its size
// and of the same second that the program never wrote (a colleague's, or what the server put
// there). The next run finishes the unit only when the file is the new one, by its tag or by its
// bytes; otherwise it moves nothing in beside a file it does not know, keeps the old pair aside
// and says that what stands under the name is not known.
TEST(CloudSetIdentity, AKilledRunsSuccessorKnowsTheArchiveItMovedIn) {
    REQUIRE_WEBDAV(env);
    TestTempDir tmp;
    SettingsFileName = QString::fromStdString((tmp.path() / "OBTools.ini").string());
    const QString url = Q("https://" + env.host + "/remote.php/dav/files/" + env.user1);
    TCloudConnection connection;
    connection.CaFile = Q(env.caFile);
    TNextcloudClient client(url, Q(env.user1), Q(env.password1), connection);
    const std::string oldZip(4096, 'o'), newZip(4096, 'n'), oldPdf = "regi jegyzokonyv", newPdf = "uj jegyzokonyv!";

    for (const int variant : {0, 1, 2, 3}) {
        const bool impostor = variant == 1, earlier = variant == 2, retagged = variant == 3;
        SCOPED_TRACE(impostor   ? "a file of the same size and second under the name"
                     : earlier  ? "the archive moved in, the journal in the form of an earlier version"
                     : retagged ? "the archive moved in, then given another tag and time by the server"
                                : "the archive moved in");
        const std::string folder = WebDavTestEnv::Unique("azonossag");
        const QString remote = Q("/" + folder);
        THttpRequest mk;
        mk.Method = "MKCOL";
        mk.Host = env.host;
        mk.Path = "/remote.php/dav/files/" + env.user1 + "/" + folder;
        mk.UserName = env.user1;
        mk.Password = env.password1;
        mk.CaFile = env.caFile;
        ASSERT_EQ(HttpSend(mk).Status, 201);
        const fs::path disk = fs::path(env.filesRoot) / env.user1 / folder;
        for (const auto& [name, bytes] : {std::pair{"a.zip", oldZip}, std::pair{"a.pdf", oldPdf}}) {
            Write(tmp.path() / name, bytes);
            ASSERT_TRUE(client.UploadFile(Q((tmp.path() / name).string()), RemoteFilePath(remote, name)));
        }
        Write(tmp.path() / "new.zip", newZip);
        Write(tmp.path() / "new.pdf", newPdf);

        std::vector<TCloudSetMember> members{
            {"a.zip", HiddenCloudName("a.zip", "upload"), HiddenCloudName("a.zip", "old"), qint64(newZip.size()), false, false},
            {"a.pdf", HiddenCloudName("a.pdf", "upload"), HiddenCloudName("a.pdf", "old"), qint64(newPdf.size()), true, false}};
        {
            auto journal = TCloudSetJournal::Begin(url, Q(env.user1), remote, members);
            for (size_t i = 0; i < members.size(); ++i) {
                const int fd = ::open((tmp.path() / (i == 0 ? "new.zip" : "new.pdf")).c_str(), O_RDONLY);
                ASSERT_GE(fd, 0);
                ASSERT_TRUE(client.UploadFile(fd, RemoteFilePath(remote, members[i].Upload), {}, {}, &journal->Members[i].New));
                ::close(fd);
            }
            TCloudSetCommit unit(client, *journal, Runner("MOVE " + members[1].Upload));
            EXPECT_THROW(unit.Commit(), Killed);
        }
        ASSERT_EQ(ReadAll(disk / "a.zip"), newZip);
        ASSERT_FALSE(fs::exists(disk / "a.pdf"));
        if (impostor) {
            // Other bytes of the same length, written within the same second as the archive.
            struct stat st {};
            ASSERT_EQ(::stat((disk / "a.zip").c_str(), &st), 0);
            Write(disk / "masik", std::string(newZip.size(), 'x'));
            timespec times[2] = {st.st_mtim, st.st_mtim};
            times[1].tv_nsec = (st.st_mtim.tv_nsec + 500000000) % 1000000000;
            ASSERT_EQ(::utimensat(AT_FDCWD, (disk / "masik").c_str(), times, 0), 0);
            fs::rename(disk / "masik", disk / "a.zip");
        }
        if (retagged) {
            // The same bytes under the name, written anew a few seconds later: a copy and a
            // deletion, as such a server makes a move. Its tag and time are not those noted.
            const TRemoteEntry before = client.Stat(RemoteFilePath(remote, "a.zip"));
            Write(disk / "masik", newZip);
            struct stat st {};
            ASSERT_EQ(::stat((disk / "a.zip").c_str(), &st), 0);
            timespec times[2] = {st.st_mtim, st.st_mtim};
            times[1].tv_sec += 5;
            ASSERT_EQ(::utimensat(AT_FDCWD, (disk / "masik").c_str(), times, 0), 0);
            fs::rename(disk / "masik", disk / "a.zip");
            const TRemoteEntry after = client.Stat(RemoteFilePath(remote, "a.zip"));
            ASSERT_NE(after.ETag, before.ETag);
            ASSERT_NE(after.Modified, before.Modified);
        }

        if (earlier) {
            // An earlier version noted six fields per member: the sizes only.
            int cut = 0;
            for (const auto& e : fs::recursive_directory_iterator(TCloudSetJournal::JournalFolder().toStdString())) {
                if (!e.is_regular_file()) continue;
                std::istringstream in(ReadAll(e.path()));
                std::string text;
                for (std::string line; std::getline(in, line);) {
                    if (line.starts_with("member ")) {
                        std::size_t at = 0;
                        for (int k = 0; k < 6 && at != std::string::npos; ++k) at = line.find(' ', at + 1);
                        if (at != std::string::npos) {
                            line.resize(at);
                            ++cut;
                        }
                    }
                    text += line + "\n";
                }
                Write(e.path(), text);
            }
            ASSERT_EQ(cut, 2);
        }
        auto journals = TCloudSetJournal::Abandoned(url, Q(env.user1), remote);
        ASSERT_EQ(journals.size(), 1u);
        TCloudSetCommit unit(client, *journals[0], Runner());
        unit.Resolve();
        if (!impostor) {
            EXPECT_EQ(unit.End(), TCloudSetCommit::TEnd::NewInPlace) << unit.Failure().toStdString();
            EXPECT_EQ(ReadAll(disk / "a.zip"), newZip);
            EXPECT_EQ(ReadAll(disk / "a.pdf"), newPdf);
            EXPECT_FALSE(fs::exists(disk / members[0].Aside.toStdString()));
            EXPECT_FALSE(fs::exists(disk / members[1].Aside.toStdString()));
        } else {
            EXPECT_EQ(unit.End(), TCloudSetCommit::TEnd::Unresolved);
            EXPECT_TRUE(unit.Standing().contains(QString::fromUtf8("Nem sikerült megállapítani, mi áll a(z) a.zip néven.")))
                << unit.Standing().toStdString();
            // No record beside an archive the program does not know; the old pair whole, aside.
            EXPECT_FALSE(fs::exists(disk / "a.pdf"));
            EXPECT_EQ(ReadAll(disk / members[0].Aside.toStdString()), oldZip);
            EXPECT_EQ(ReadAll(disk / members[1].Aside.toStdString()), oldPdf);
            EXPECT_EQ(ReadAll(disk / "a.zip"), std::string(newZip.size(), 'x'));
        }
        journals.clear();
        std::error_code ec;
        fs::remove_all(disk, ec);
        fs::remove_all(TCloudSetJournal::JournalFolder().toStdString(), ec);
    }
}

}  // namespace
