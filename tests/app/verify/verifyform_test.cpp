// Folder verification on real folders whose manifest was sealed by the OpenSSL command line from
// a comma text written by hand and converted by iconv, so that the reader cannot share a mistake
// with our writer. The pass phrase is a test-only one, set in the settings file.
#include "FormsTestSupport.h"
#include "ManifestTestSupport.h"
#include "OpenSslOracle.h"
#include "manifest/ManifestCodec.h"
#include "verify/frmVerifyFolder.h"
#include "verify/uFiles.h"
#include "common/AppTermination.h"
#include "RoadSteps.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QElapsedTimer>
#include <QTreeView>

#include "MemTable.h"
#include "catalogue/ZelDBGridV2.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

struct RowView {
    QString name, status, hash, fileHash;
    bool operator==(const RowView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RowView& r) {
    return os << r.name.toStdString() << " | " << r.status.toStdString() << " | " << r.hash.toStdString() << " | "
              << r.fileHash.toStdString();
}

std::vector<RowView> RowsOf(const TMemTable* t) {
    std::vector<RowView> rows;
    for (int i = 0; i < t->RecordCount(); ++i)
        rows.push_back({t->Value(i, "FILENAME").toString(), t->Value(i, "STATUS").toString(),
                        t->Value(i, "HASH").toString(), t->Value(i, "FILE_HASH").toString()});
    return rows;
}

// While alive, file permissions are checked for this thread even when it runs as root.
class PermissionsChecked {
public:
    PermissionsChecked() {
        if (::geteuid() != 0) {
            active_ = true;
            return;
        }
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~PermissionsChecked() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool Active() const { return active_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
    bool dropped_ = false;
};

const std::string kBig = "adatok/big.fdb";

// Runs the current test again in a child, `prefix` (a command and its arguments) before it, with
// `modify` run in the child before it starts; the test must pass there.
void RunInChild(const QStringList& prefix, const std::function<void()>& modify = {}) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    if (modify) child.setChildProcessModifier(modify);
    QStringList args = prefix;
    args << QCoreApplication::applicationFilePath()
         << QStringLiteral("--gtest_filter=%1.%2").arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()));
    child.start(args.takeFirst(), args);
    ASSERT_TRUE(child.waitForFinished(240000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

// A chain of `levels` folders "d" below `top`, made and removed one level at a time, so that
// neither the length of its paths nor the limit of open files gets in the way.
class DeepChain {
public:
    DeepChain(const fs::path& top, int levels) : top_(top) {
        int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
        for (int i = 0; i < levels && fd >= 0; ++i) {
            ::mkdirat(fd, "d", 0755);
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            ++made_;
        }
        if (fd >= 0) ::close(fd);
    }
    ~DeepChain() {
        // Down to the bottom, then up through "..", removing the files written and each folder.
        int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
        int level = 0;
        for (int next; level < made_ && (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY)) >= 0; ++level) {
            ::close(fd);
            fd = next;
        }
        for (; level > 0; --level) {
            for (const auto& [at, name] : written_)
                if (at == level) ::unlinkat(fd, name.c_str(), 0);
            const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = up;
            ::unlinkat(fd, "d", AT_REMOVEDIR);
        }
        ::close(fd);
    }
    int Made() const { return made_; }
    // Writes `name` at `level` (1 the first "d"); its relative path below the top.
    std::string Write(int level, const std::string& name, const std::string& content) {
        written_.emplace_back(level, name);
        int fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY);
        std::string path;
        for (int i = 0; i < level; ++i) {
            const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            path += "d/";
        }
        const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::write(file, content.data(), content.size()), ssize_t(content.size()));
        ::close(file);
        ::close(fd);
        return path + name;
    }

private:
    fs::path top_;
    int made_ = 0;
    std::vector<std::pair<int, std::string>> written_;
};

// Counts the openings of one file.
class OpenCounter {
public:
    explicit OpenCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, file.c_str(), IN_OPEN);
    }
    ~OpenCounter() { ::close(fd_); }
    int Take() {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0)
            for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens_;
        const int taken = opens_;
        opens_ = 0;
        return taken;
    }

private:
    int fd_;
    int opens_ = 0;
};

// The files of the folder, relative names in UTF-8, with their contents.
const std::vector<std::pair<std::string, std::string>>& Files() {
    static const std::vector<std::pair<std::string, std::string>> files = [] {
        std::string noise(4096, '\0');
        std::uint32_t x = 7;
        for (char& c : noise) c = char((x = x * 1103515245u + 12345u) >> 23);
        return std::vector<std::pair<std::string, std::string>>{
            {".h.txt", "rejtett fájl\n"},
            {"a=b.txt", "egyenlőség\n"},
            {"idéző\"jel.txt", "idézet\n"},
            {"orbisca.ini", "[LOGIN]\r\n"},
            {"Számla.txt", "számla\n"},
            {"日本.txt", "nihon\n"},
            {"adatok/DB.FDB", noise},
            {"Konyvvizsgalat/OBTools.dat", "nem a jegyzék\n"},
            {"Konyvvizsgalat/#Alap/x y.pdf", "alap\n"},
            {"Konyvvizsgalat/2023/a.txt", "a\n"},
            {".rejtett/h.txt", "rejtett mappa\n"},
        };
    }();
    return files;
}

struct VerifyForm : ::testing::Test {
    SettingsHome home;
    BoxRecorder boxes;
    TestTempDir work;
    fs::path root = work / "mappa";
    std::unique_ptr<TFormVerifyFolder> form;

    void SetUp() override {
        home.Set("ManifestPassPhrase", kTestPassPhrase);
        ASSERT_NO_FATAL_FAILURE(MakeFolder());
        form = std::make_unique<TFormVerifyFolder>();
    }

    // The folder, made anew.
    void MakeFolder() {
        fs::remove_all(root);
        for (const auto& [name, content] : Files()) WriteBytes(root / name, content);
        // A file of 4 GiB + 10 bytes (sparse): listed with the digest of its first 10 bytes.
        WriteBytes(root / kBig, "0123456789");
        ASSERT_EQ(::truncate((root / kBig).c_str(), (1LL << 32) + 10), 0);
        // Things the walk must pass by: a FIFO, a link loop, a link to a listed file.
        ASSERT_EQ(::mkfifo((root / "adatok/pipe").c_str(), 0600), 0);
        fs::create_directory_symlink(".", root / "Konyvvizsgalat/loop");
        fs::create_symlink(root / "Számla.txt", root / "link.txt");
        ASSERT_NO_FATAL_FAILURE(Seal(ManifestText(), kTestPassPhrase.toStdString()));
    }

    std::string D(const std::string& name) const { return Sha1Sum(root / name); }

    // The comma text as the writer would make it, spelled out by hand; names partly in another
    // letter case than on disk, the name outside the code page as the writer spells it.
    std::string ManifestText() const {
        return "!VERSION=1.0,!CREATED_AT=2024-05-01,!COMPUTER_ID=1A2B3C4D,!COMPANY_ID=CEG001,!DATA_YEAR=2023"
               ",.h.txt=" + D(".h.txt") +
               ",a=b.txt=" + D("a=b.txt") +
               ",\"idéző\"\"jel.txt=" + D("idéző\"jel.txt") + "\"" +
               ",SZÁMLA.TXT=" + D("Számla.txt") +
               ",??.txt=" + D("日本.txt") +
               ",.rejtett\\h.txt=" + D(".rejtett/h.txt") +
               ",ADATOK\\db.fdb=" + D("adatok/DB.FDB") +
               ",adatok\\big.fdb=" + Sha1Sum(root / kBig, 10) +
               ",\"konyvvizsgalat\\#alap\\X Y.PDF=" + D("Konyvvizsgalat/#Alap/x y.pdf") + "\"" +
               ",konyvvizsgalat\\2023\\A.txt=" + D("Konyvvizsgalat/2023/a.txt");
    }

    // Writes OBTools.dat as the command line seals it: iconv to code page 1250, then OpenSSL.
    void Seal(const std::string& commaTextUtf8, const std::string& phrase, const std::string& fileName = "OBTools.dat") {
        TestTempDir oracleDir;
        WriteBytes(oracleDir / "text", commaTextUtf8);
        const auto cp1250 = RunCommand("iconv -f UTF-8 -t CP1250 " + ShellQuote((oracleDir / "text").string()));
        ASSERT_EQ(cp1250.status, 0);
        OpenSslOracle oracle(oracleDir);
        ASSERT_NO_FATAL_FAILURE(oracle.Key(phrase));
        WriteBytes(root / fileName, oracle.Seal(cp1250.out) + "\n");
    }

    QString Root() const { return QString::fromStdString(root.string()); }
    template <class W>
    W* Child(const char* name) const {
        W* w = form->findChild<W*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString Field(const char* name) const { return Child<QLineEdit>(name)->text(); }
    QStringList Header() const {
        return {Field("dfVersion"), Field("dfComputerID"), Field("dfCreatedAt"), Field("dfCompanyID"), Field("dfDataYear")};
    }
    void ClickVerify() { QTest::mouseClick(Child<QPushButton>("btnVerify"), Qt::LeftButton); }
    std::vector<RowView> Rows() const { return RowsOf(form->Files()); }
    QString Counter() const { return Field("dfElteres"); }

    // The rows of the untouched folder, in list order.
    std::vector<RowView> Untouched() const {
        const auto ok = [&](const char* name, const std::string& digest) {
            return RowView{U(name), TFormVerifyFolder::StatusOk, QString::fromStdString(digest), QString::fromStdString(digest)};
        };
        const auto fresh = [](const char* name) { return RowView{U(name), TFormVerifyFolder::StatusNew, "", ""}; };
        return {
            ok(".h.txt", D(".h.txt")),
            ok("a=b.txt", D("a=b.txt")),
            ok("idéző\"jel.txt", D("idéző\"jel.txt")),
            fresh("orbisca.ini"),
            ok("Számla.txt", D("Számla.txt")),
            fresh("日本.txt"),
            ok(".rejtett/h.txt", D(".rejtett/h.txt")),
            ok("adatok/big.fdb", Sha1Sum(root / kBig, 10)),
            ok("adatok/DB.FDB", D("adatok/DB.FDB")),
            fresh("Konyvvizsgalat/OBTools.dat"),
            ok("Konyvvizsgalat/#Alap/x y.pdf", D("Konyvvizsgalat/#Alap/x y.pdf")),
            ok("Konyvvizsgalat/2023/a.txt", D("Konyvvizsgalat/2023/a.txt")),
        };
    }
};

TEST_F(VerifyForm, ChoosingTheFolderShowsTheHeaderAndVerifyingListsEveryFile) {
    EXPECT_EQ(form->windowTitle(), U("Könyvvizsgálat mappa ellenőrzése"));
    EXPECT_TRUE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(Child<QPushButton>("btnVerify")->isEnabled());
    form->SelectFolder(Root());
    auto* tree = Child<QTreeView>("shTree");
    auto* model = qobject_cast<QFileSystemModel*>(tree->model());
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->filePath(tree->currentIndex()), Root());
    EXPECT_EQ(Field("dfDirectory"), Root());
    EXPECT_TRUE(Child<QPushButton>("btnVerify")->isEnabled());
    EXPECT_EQ(Header(), QStringList({"1.0", "1A2B3C4D", "2024-05-01", "CEG001", "2023"}));

    ClickVerify();
    const auto expected = Untouched();
    EXPECT_EQ(Rows(), expected);
    EXPECT_EQ(Counter(), "0");
    EXPECT_EQ(form->Differences(), 0);
    auto* progress = Child<QProgressBar>("pbProgress");
    EXPECT_EQ(progress->maximum(), int(expected.size()));
    EXPECT_EQ(progress->value(), int(expected.size()));
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VerifyForm, ChangesAdditionsDeletionsAndRunsAgain) {
    form->SelectFolder(Root());
    struct Case {
        const char* what;
        std::function<void(VerifyForm&)> change;
        std::function<void(VerifyForm&, std::vector<RowView>&)> expect;
        int counter;
    };
    const std::vector<Case> cases = {
        {"one byte changed",
         [](VerifyForm& t) {
             std::string bytes = ReadBytes(t.root / "adatok/DB.FDB");
             bytes[100] = char(bytes[100] ^ 1);
             WriteBytes(t.root / "adatok/DB.FDB", bytes);
         },
         [](VerifyForm& t, std::vector<RowView>& rows) {
             rows[8].status = TFormVerifyFolder::StatusChanged;
             rows[8].fileHash = QString::fromStdString(t.D("adatok/DB.FDB"));
         },
         1},
        {"files added, one with a path of over 300 characters",
         [](VerifyForm& t) {
             WriteBytes(t.root / "Konyvvizsgalat/2023/új.txt", "új\n");
             WriteBytes(t.root / "Konyvvizsgalat/2023" / std::string(200, 'h') / (std::string(100, 'n') + ".txt"), "x");
         },
         [](VerifyForm&, std::vector<RowView>& rows) {
             rows.push_back({U("Konyvvizsgalat/2023/új.txt"), TFormVerifyFolder::StatusNew, "", ""});
             rows.push_back({"Konyvvizsgalat/2023/" + QString(200, 'h') + "/" + QString(100, 'n') + ".txt",
                             TFormVerifyFolder::StatusNew, "", ""});  // kept whole
         },
         0},
        {"a listed file deleted",
         [](VerifyForm& t) { fs::remove(t.root / "Számla.txt"); },
         [](VerifyForm&, std::vector<RowView>& rows) {
             RowView missing = rows[4];
             rows.erase(rows.begin() + 4);
             missing.name = U("SZÁMLA.TXT");  // as the manifest spells it
             missing.status = TFormVerifyFolder::StatusMissing;
             missing.fileHash.clear();
             rows.push_back(missing);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(MakeFolder());
        form = std::make_unique<TFormVerifyFolder>();
        form->SelectFolder(Root());
        std::vector<RowView> expected = Untouched();
        c.change(*this);
        c.expect(*this, expected);
        for (int run = 0; run < 2; ++run) {  // the second run gives the same, counting from 0
            ClickVerify();
            EXPECT_EQ(Rows(), expected);
            EXPECT_EQ(Counter(), QString::number(c.counter));
        }
    }
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VerifyForm, AFileThatCannotBeReadIsAnErrorAndCounted) {
    ASSERT_EQ(::chmod((root / "Számla.txt").c_str(), 0), 0);
    PermissionsChecked checked;
    const int probe = ::open((root / "Számla.txt").c_str(), O_RDONLY);
    if (probe >= 0) ::close(probe);
    if (!checked.Active() || probe >= 0) GTEST_SKIP() << "file permissions are not enforced here";
    form->SelectFolder(Root());
    ClickVerify();
    auto expected = Untouched();
    expected[4].status = TFormVerifyFolder::StatusError;
    expected[4].fileHash.clear();
    EXPECT_EQ(Rows(), expected);  // the files after it are examined too
    EXPECT_EQ(Counter(), "1");
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VerifyForm, AManifestThatDoesNotOpenStopsTheRun) {
    const std::string good = ReadBytes(root / "OBTools.dat");
    struct Case {
        const char* what;
        std::function<void(VerifyForm&)> make;
    };
    const std::vector<Case> cases = {
        {"another pass phrase",
         [](VerifyForm& t) { t.Seal(t.ManifestText(), "00000000000000000000000000000000000000000000000000000000000000AA"); }},
        {"altered", [&](VerifyForm& t) { WriteBytes(t.root / "OBTools.dat", "QUJD" + good.substr(4)); }},
        {"cut to half", [&](VerifyForm& t) { WriteBytes(t.root / "OBTools.dat", good.substr(0, good.size() / 2)); }},
        {"ten characters replaced in the company",
         [&](VerifyForm& t) {
             static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             std::string s = good;
             const std::size_t at = t.ManifestText().find("CEG001") / 3 * 4;
             for (std::size_t i = at; i < at + 10; ++i) s[i] = alphabet[(alphabet.find(s[i]) + 17) % 64];
             WriteBytes(t.root / "OBTools.dat", s);
         }},
        {"a line added", [&](VerifyForm& t) { WriteBytes(t.root / "OBTools.dat", good + "QUJD\n"); }},
        {"junk", [](VerifyForm& t) { WriteBytes(t.root / "OBTools.dat", "ez nem jegyzék"); }},
        {"empty", [](VerifyForm& t) { WriteBytes(t.root / "OBTools.dat", ""); }},
        {"over 64 MiB", [&](VerifyForm& t) {
             WriteBytes(t.root / "OBTools.dat", good);
             ASSERT_EQ(::truncate((t.root / "OBTools.dat").c_str(), (64LL << 20) + 1), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteBytes(root / "OBTools.dat", good);
        form->SelectFolder(Root());
        ClickVerify();
        ASSERT_EQ(Rows().size(), Untouched().size());
        ASSERT_EQ(Header()[0], "1.0");
        c.make(*this);
        boxes.seen.clear();
        form->SelectFolder(Root());  // chosen again
        EXPECT_TRUE(Child<QPushButton>("btnVerify")->isEnabled());
        EXPECT_EQ(Header(), QStringList({"", "", "", "", ""}));
        EXPECT_TRUE(boxes.seen.empty());
        ClickVerify();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].Text, U("Az OBTools.dat nem olvasható, ezért a mappa nem ellenőrizhető!"));
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(Counter(), "0");
    }
}

TEST_F(VerifyForm, WhereTheManifestIsFound) {
    // Its name in another letter case.
    fs::rename(root / "OBTools.dat", root / "obtools.dat");
    form->SelectFolder(Root());
    EXPECT_TRUE(Child<QPushButton>("btnVerify")->isEnabled());
    EXPECT_EQ(Header()[3], "CEG001");
    ClickVerify();
    EXPECT_EQ(Rows(), Untouched());

    // Only in a subfolder: nothing to verify against, the header is cleared.
    fs::rename(root / "obtools.dat", root / "adatok/OBTools.dat");
    form->SelectFolder(QString::fromStdString(work.str()));
    form->SelectFolder(Root());
    EXPECT_FALSE(Child<QPushButton>("btnVerify")->isEnabled());
    EXPECT_EQ(Header(), QStringList({"", "", "", "", ""}));
    // The rows and the counter of the last run are gone.
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Counter(), "0");

    // A link named OBTools.dat is not followed.
    fs::create_symlink(root / "adatok/OBTools.dat", root / "OBTools.dat");
    form->SelectFolder(QString::fromStdString(work.str()));
    form->SelectFolder(Root());
    EXPECT_FALSE(Child<QPushButton>("btnVerify")->isEnabled());

    // No folder at all.
    form->shTreeChange(QString());
    EXPECT_EQ(Field("dfDirectory"), "");
    EXPECT_FALSE(Child<QPushButton>("btnVerify")->isEnabled());

    // Deleted between choosing and Ellenőrzés: the file error, no rows.
    fs::remove(root / "OBTools.dat");
    fs::rename(root / "adatok/OBTools.dat", root / "OBTools.dat");
    form->SelectFolder(Root());
    EXPECT_TRUE(Child<QPushButton>("btnVerify")->isEnabled());
    fs::remove(root / "OBTools.dat");
    ClickVerify();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_TRUE(boxes.seen[0].Text.startsWith("Cannot open file")) << boxes.seen[0].Text.toStdString();
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Error);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(VerifyForm, FiltersNarrowTheRowsButNotTheCounter) {
    fs::remove(root / "Konyvvizsgalat/2023/a.txt");  // one HIÁNYZIK row under the documents folder
    form->SelectFolder(Root());
    ClickVerify();
    const auto all = Rows();
    ASSERT_EQ(all.size(), 12u);
    const auto names = [&] {
        QStringList out;
        for (const RowView& r : Rows()) out << r.name;
        return out;
    };
    struct Case {
        bool hideSys, hideAlap;
        QStringList visible;
    };
    QStringList everything;
    for (const RowView& r : all) everything << r.name;
    const std::vector<Case> cases = {
        {true, false, {"Konyvvizsgalat/OBTools.dat", "Konyvvizsgalat/#Alap/x y.pdf", "konyvvizsgalat/2023/A.txt"}},
        {true, true, {"Konyvvizsgalat/OBTools.dat", "konyvvizsgalat/2023/A.txt"}},
        {false, true, QStringList(everything).filter(QRegularExpression("^(?!.*#Alap)"))},
        {false, false, everything},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hideSys) + std::to_string(c.hideAlap));
        Child<QCheckBox>("chkHideSysFiles")->setChecked(c.hideSys);
        Child<QCheckBox>("chkHideAlapDir")->setChecked(c.hideAlap);
        EXPECT_EQ(names(), c.visible);
        EXPECT_EQ(Counter(), "1");
    }
    // The filter stays in force for the next run.
    Child<QCheckBox>("chkHideSysFiles")->setChecked(true);
    ClickVerify();
    EXPECT_EQ(names(), cases[0].visible);
    EXPECT_TRUE(boxes.seen.empty());
}

TEST_F(VerifyForm, ATitleClickSortsByThatColumnAndANewRunRestoresListOrder) {
    std::string bytes = ReadBytes(root / "adatok/DB.FDB");
    bytes[0] = char(bytes[0] ^ 1);
    WriteBytes(root / "adatok/DB.FDB", bytes);
    fs::remove(root / "Számla.txt");
    form->resize(1000, 600);
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->SelectFolder(Root());
    ClickVerify();
    const auto listOrder = Rows();
    auto* grid = Child<TZelDBGridV2>("dbgFiles");
    QHeaderView* header = grid->horizontalHeader();
    const int column = 1;
    ASSERT_EQ(grid->model()->headerData(column, Qt::Horizontal).toString(), U("Státusz"));
    const auto clickTitle = [&] {
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    };
    const auto statuses = [&] {
        QStringList out;
        for (const RowView& r : Rows()) out << r.status;
        return out;
    };
    const QString hianyzik = TFormVerifyFolder::StatusMissing, megvalt = TFormVerifyFolder::StatusChanged,
                  rendben = TFormVerifyFolder::StatusOk, uj = TFormVerifyFolder::StatusNew;
    const QStringList ascending = {hianyzik, megvalt, rendben, rendben, rendben, rendben, rendben, rendben, rendben, uj, uj, uj};
    clickTitle();
    EXPECT_EQ(statuses(), ascending);
    clickTitle();
    QStringList descending = ascending;
    std::reverse(descending.begin(), descending.end());
    EXPECT_EQ(statuses(), descending);
    ClickVerify();
    EXPECT_EQ(Rows(), listOrder);
    EXPECT_TRUE(boxes.seen.empty());
}

// A large manifest is read, and the columns of many rows fitted, with the window answering: the
// progress bar follows the read, and the button, another folder or closing the window abandons
// the read.
TEST_F(VerifyForm, ALargeManifestIsReadWithTheWindowAnswering) {
    const int extra = TFormVerifyFolder::kResponsiveFitRows + 1000;
    std::string text = ManifestText();
    for (int i = 0; i < extra; ++i)
        text += ",\"konyvvizsgalat\\2023\\nincs\\dokumentum " + std::to_string(i) + ".pdf=DA39A3EE5E6B4B0D3255BFEF95601890AFD80709\"";
    ASSERT_NO_FATAL_FAILURE(Seal(text, kTestPassPhrase.toStdString()));
    ASSERT_GT(fs::file_size(root / "OBTools.dat"), std::uintmax_t(TFormVerifyFolder::kResponsiveReadSize));
    form->show();
    auto* button = Child<QPushButton>("btnVerify");
    auto* progress = Child<QProgressBar>("pbProgress");

    // Read to the end, the timer answered meanwhile and the progress bar moving.
    std::vector<int> values;
    QStringList texts;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        values.push_back(progress->value());
        texts << button->text();
    });
    ticker.start(0);
    form->SelectFolder(Root());
    ticker.stop();
    EXPECT_EQ(Header(), QStringList({"1.0", "1A2B3C4D", "2024-05-01", "CEG001", "2023"}));
    ASSERT_GT(values.size(), 2u);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_LT(values.front(), values.back());
    EXPECT_EQ(texts.front(), U("Megszakítás"));
    EXPECT_EQ(button->text(), U("Ellenőrzés"));
    values.clear();
    texts.clear();
    ticker.start(0);
    ClickVerify();  // the manifest read before, the columns fitted with the window answering
    ticker.stop();
    EXPECT_GT(values.size(), 2u);
    EXPECT_TRUE(texts.contains(U("Megszakítás")));
    EXPECT_EQ(button->text(), U("Ellenőrzés"));
    EXPECT_EQ(Rows().size(), Untouched().size() + extra);
    EXPECT_EQ(form->Differences(), extra);  // the extra names have no files
    EXPECT_TRUE(boxes.seen.empty());

    // Written again since it was chosen, it is read again; the button abandons that read: no
    // rows, no box.
    const std::string sealed = ReadBytes(root / "OBTools.dat");
    WriteBytes(root / "OBTools.dat", sealed);
    QTimer::singleShot(0, [&] { QTest::mouseClick(button, Qt::LeftButton); });
    ClickVerify();
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Counter(), "0");
    EXPECT_EQ(button->text(), U("Ellenőrzés"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_TRUE(boxes.seen.empty());

    // Another folder chosen meanwhile: the read is abandoned and that folder shown.
    const QString other = QString::fromStdString((root / "adatok").string());
    QTimer::singleShot(0, [&] { form->shTreeChange(other); });
    form->shTreeChange(Root());
    QTest::qWait(50);
    EXPECT_EQ(Field("dfDirectory"), other);
    EXPECT_FALSE(button->isEnabled());

    // Closing the window meanwhile: the read is abandoned and the window closes.
    form->SelectFolder(Root());
    ASSERT_TRUE(button->isEnabled());
    WriteBytes(root / "OBTools.dat", sealed);
    QTimer::singleShot(0, [&] { form->close(); });
    ClickVerify();
    EXPECT_TRUE(Rows().empty());
    QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 20000);
    EXPECT_TRUE(boxes.seen.empty());
}

// The error box of an unreadable manifest as the user meets it: a real message box.
TEST_F(VerifyForm, RealBoxOfAnUnreadableManifest) {
    SetMessageBoxHandler(nullptr);
    WriteBytes(root / "OBTools.dat", "ez nem jegyzék");
    form->show();
    form->SelectFolder(Root());
    QString text, caption;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int attempts = 0;
    std::function<void()> answer = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            if (++attempts < 200) QTimer::singleShot(20, answer);
            return;
        }
        text = box->text();
        caption = box->windowTitle();
        icon = box->icon();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    };
    QTimer::singleShot(0, answer);
    ClickVerify();
    EXPECT_EQ(text, U("Az OBTools.dat nem olvasható, ezért a mappa nem ellenőrizhető!"));
    EXPECT_EQ(caption, AppTitle());
    EXPECT_EQ(icon, QMessageBox::Critical);
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(form->isVisible());
}

// Names holding "=", in a file and in a folder, sealed by our writer and verified: each file is
// matched under its whole name, so a change and a deletion after unpacking are each counted.
TEST_F(VerifyForm, NamesHoldingEqualsRoundTrip) {
    fs::remove_all(root);
    WriteBytes(root / "szerzodes=v2.txt", "eredeti\n");
    WriteBytes(root / "mappa=1/a.txt", "a\n");
    WriteBytes(root / "mappa=1/b=c.txt", "b\n");
    WriteBytes(root / "mappa=1/valtozatlan=.txt", "v\n");
    std::vector<THashRecord> records;
    for (const TFoundFile& f : GetFileList(root.string() + "/")) {
        QString entry = f.Name;
        entry.replace('/', '\\');
        records.push_back({entry, FileDigest((root / f.Path).string(), false)});
    }
    WriteBytes(root / "OBTools.dat", BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG=1", "2023"}, records, kTestPassPhrase));

    WriteBytes(root / "szerzodes=v2.txt", "megváltozott\n");
    fs::remove(root / "mappa=1/b=c.txt");
    form->SelectFolder(Root());
    EXPECT_EQ(Header()[3], "CEG=1");
    ClickVerify();
    const auto digest = [&](const char* name) { return QString::fromStdString(Sha1Sum(root / name)); };
    const std::vector<RowView> expected = {
        {"szerzodes=v2.txt", TFormVerifyFolder::StatusChanged, records[0].Hash, digest("szerzodes=v2.txt")},
        {"mappa=1/a.txt", TFormVerifyFolder::StatusOk, records[1].Hash, digest("mappa=1/a.txt")},
        {"mappa=1/valtozatlan=.txt", TFormVerifyFolder::StatusOk, records[3].Hash, digest("mappa=1/valtozatlan=.txt")},
        {"mappa=1/b=c.txt", TFormVerifyFolder::StatusMissing, records[2].Hash, ""},
    };
    ASSERT_EQ(records[2].FileName, "mappa=1\\b=c.txt");
    EXPECT_EQ(Rows(), expected);
    EXPECT_EQ(Counter(), "2");
    EXPECT_TRUE(boxes.seen.empty());
}

// The digest of the file at `path` below `top` (a path of any length), from the sha1sum command
// line reading it on its standard input, opened one folder at a time.
std::string DigestOfFile(const fs::path& top, const std::string& path) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
        const int next = ::openat(fd, path.substr(from, slash - from).c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    const int file = ::openat(fd, path.substr(from).c_str(), O_RDONLY);
    ::close(fd);
    std::string hex;
    if (file < 0) return hex;
    QProcess sha;
    sha.setStandardInputFile(QStringLiteral("/proc/self/fd/%1").arg(file));
    sha.start(QStringLiteral("sha1sum"), {});
    sha.waitForFinished(30000);
    ::close(file);
    hex = sha.readAllStandardOutput().left(40).toUpper().toStdString();
    return hex;
}

// A chain of folders `levels` deep beside the archived files: listed files 1,500 levels down and
// at the bottom read RENDBEN, and nothing else changes.
void VerifyDeepChain(VerifyForm& t, int levels) {
    DeepChain chain(t.root, levels);
    ASSERT_EQ(chain.Made(), levels);
    const std::string listed = chain.Write(1500, "mid.txt", "középen\n");
    const std::string bottom = chain.Write(levels, "bottom.txt", "alul\n");
    const std::string digest = Sha1Sum(t.root / listed);
    // The bottom one is listed too: its name may be longer than a path can be (50,000 characters
    // 25,000 levels down), and it is read through the folders the walk holds.
    const std::string bottomDigest = DigestOfFile(t.root, bottom);
    const auto entry = [](std::string name) {
        std::replace(name.begin(), name.end(), '/', '\\');
        return name;
    };
    ASSERT_NO_FATAL_FAILURE(t.Seal(t.ManifestText() + "," + entry(listed) + "=" + digest + "," + entry(bottom) + "=" +
                                       bottomDigest,
                                   kTestPassPhrase.toStdString()));
    t.form->SelectFolder(t.Root());
    t.ClickVerify();
    std::vector<RowView> rows = t.Rows();
    const auto take = [&](const std::string& name) {
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const RowView& r) { return r.name.toStdString() == name; });
        if (it == rows.end()) return RowView{"(nincs sor)", "", "", ""};
        const RowView row = *it;
        rows.erase(it);
        return row;
    };
    const QString d = QString::fromStdString(digest);
    EXPECT_EQ(take(listed), (RowView{QString::fromStdString(listed), TFormVerifyFolder::StatusOk, d, d}));
    const QString b = QString::fromStdString(bottomDigest);
    EXPECT_EQ(take(bottom), (RowView{QString::fromStdString(bottom), TFormVerifyFolder::StatusOk, b, b}));
    EXPECT_EQ(rows, t.Untouched());
    EXPECT_EQ(t.Counter(), "0");
    EXPECT_TRUE(t.boxes.seen.empty());
}

// Deep trees are made in memory where the machine has a memory file system: removing 25,000
// folders one by one from a disk that discards freed blocks takes a minute.
struct InMemoryTemp {
    EnvGuard env;
    InMemoryTemp() {
        if (::access("/dev/shm", W_OK | X_OK) == 0) env.Set("TMPDIR", "/dev/shm");
    }
};
struct DeepVerifyForm : InMemoryTemp, VerifyForm {};

TEST_F(DeepVerifyForm, ATreeOf25000Levels) { VerifyDeepChain(*this, 25000); }

// Under the usual limit of 1,024 open files (set in a child where the limit is higher).
TEST_F(DeepVerifyForm, ATreeOf1500LevelsUnderADescriptorLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur > 1024) {
        RunInChild({}, [] {
            const rlimit lowered{1024, 1024};
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        });
        return;
    }
    VerifyDeepChain(*this, 1500);
}

// Folders that cannot be listed (run for real as an ordinary user, in a child when run as root):
// each is a HIBA row naming it, and the files the manifest lists below it are HIBA, not missing.
TEST_F(VerifyForm, AFolderThatCannotBeListedIsAnErrorAndSoAreItsFiles) {
    if (::geteuid() == 0) {
        RunInChild({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return;
    }
    struct Case {
        const char* what;
        mode_t mode;
    };
    std::vector<RowView> untouched = Untouched();
    const RowView listed = untouched.back();
    ASSERT_EQ(listed.name, "Konyvvizsgalat/2023/a.txt");
    untouched.pop_back();
    for (const Case& c : {Case{"no permission at all", 0}, Case{"searchable, not readable", 0100}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod((root / "Konyvvizsgalat/2023").c_str(), c.mode), 0);
        form->SelectFolder(Root());
        ClickVerify();
        std::vector<RowView> expected = untouched;
        expected.push_back({"Konyvvizsgalat/2023/", TFormVerifyFolder::StatusError, "", ""});
        expected.push_back({"konyvvizsgalat/2023/A.txt", TFormVerifyFolder::StatusError, listed.hash, ""});
        EXPECT_EQ(Rows(), expected);
        EXPECT_EQ(Counter(), "2");
        ASSERT_EQ(::chmod((root / "Konyvvizsgalat/2023").c_str(), 0755), 0);
    }
    EXPECT_TRUE(boxes.seen.empty());
}

// The manifest is read once: when the folder is chosen; Ellenőrzés reads it again only when the
// file has changed meanwhile.
TEST_F(VerifyForm, TheManifestIsReadOnce) {
    OpenCounter opens(root / "OBTools.dat");
    form->SelectFolder(Root());
    ClickVerify();
    ClickVerify();
    EXPECT_EQ(Rows(), Untouched());
    EXPECT_EQ(opens.Take(), 1);

    // Sealed anew, listing orbisca.ini too: read again, and the run follows the new one.
    ASSERT_NO_FATAL_FAILURE(Seal(ManifestText() + ",orbisca.ini=" + D("orbisca.ini"), kTestPassPhrase.toStdString()));
    opens.Take();
    ClickVerify();
    EXPECT_EQ(opens.Take(), 1);
    auto expected = Untouched();
    expected[3] = {"orbisca.ini", TFormVerifyFolder::StatusOk, QString::fromStdString(D("orbisca.ini")),
                   QString::fromStdString(D("orbisca.ini"))};
    EXPECT_EQ(Rows(), expected);
}

// Choosing another folder clears the rows of the last run, and a folder that cannot be verified
// says why in the form.
TEST_F(VerifyForm, AnotherFolderClearsTheRowsAndSaysWhyItCannotBeVerified) {
    auto* reason = form->findChild<QLabel*>("lblReason");
    ASSERT_NE(reason, nullptr);
    form->show();
    form->SelectFolder(Root());
    EXPECT_FALSE(reason->isVisible());
    std::string bytes = ReadBytes(root / "adatok/DB.FDB");
    bytes[0] = char(bytes[0] ^ 1);
    WriteBytes(root / "adatok/DB.FDB", bytes);
    ClickVerify();
    ASSERT_EQ(Rows().size(), Untouched().size());
    ASSERT_EQ(Counter(), "1");

    // A dossier's unpack has no manifest.
    const fs::path dossier = work / "dosszie";
    WriteBytes(dossier / "CEG001/2023/a.pdf", "pdf\n");
    form->SelectFolder(QString::fromStdString(dossier.string()));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(Counter(), "0");
    EXPECT_EQ(Child<QProgressBar>("pbProgress")->value(), 0);
    EXPECT_FALSE(Child<QPushButton>("btnVerify")->isEnabled());
    EXPECT_TRUE(reason->isVisible());
    EXPECT_TRUE(reason->text().contains("obtools.dat")) << reason->text().toStdString();
    EXPECT_TRUE(reason->text().contains(U("nem ellenőrizhető"))) << reason->text().toStdString();

    // A manifest that does not open: the reason is the one the box gives.
    WriteBytes(root / "OBTools.dat", "ez nem jegyzék");
    form->SelectFolder(Root());
    EXPECT_TRUE(reason->isVisible());
    EXPECT_EQ(reason->text(), U("Az OBTools.dat nem olvasható, ezért a mappa nem ellenőrizhető!"));

    // A folder that can be verified: no reason.
    ASSERT_NO_FATAL_FAILURE(MakeFolder());
    form->SelectFolder(QString::fromStdString(dossier.string()));
    form->SelectFolder(Root());
    EXPECT_FALSE(reason->isVisible());
    EXPECT_TRUE(Child<QPushButton>("btnVerify")->isEnabled());
    EXPECT_TRUE(boxes.seen.empty());
}

// A colleague swapping things inside the folder at the exact step of the walk (a hook there):
// whatever is swapped in, nothing outside the folder is opened, and no file the walk did not read
// shows RENDBEN.
TEST_F(VerifyForm, SwapsDuringTheWalkNeverReadOutsideTheFolder) {
    const fs::path outside = work / "kivul";
    const fs::path moved = work / "elvitt";
    const std::vector<std::string> names = {"1.txt", "2.txt", "3.txt"};
    struct Case {
        const char* what;
        TWalkStep step;
        std::string at;
        std::function<void(VerifyForm&)> swap;
        std::map<std::string, std::string> expected;  // status by row name below "sub/"
    };
    const auto folderToLink = [&](VerifyForm& t) {
        fs::rename(t.root / "sub", moved);
        fs::create_directory_symlink(outside, t.root / "sub");
    };
    const QString ok = TFormVerifyFolder::StatusOk;
    const std::string changed = TFormVerifyFolder::StatusChanged.toStdString(),
                      error = TFormVerifyFolder::StatusError.toStdString();
    const std::vector<Case> cases = {
        {"the folder swapped for a link before the walk reaches it", TWalkStep::File, ".h.txt", folderToLink,
         {{"sub/", error}, {"sub/1.txt", error}, {"sub/2.txt", error}, {"sub/3.txt", error}}},
        {"the folder swapped for a link as it is opened", TWalkStep::Descend, "sub/", folderToLink,
         {{"sub/", error}, {"sub/1.txt", error}, {"sub/2.txt", error}, {"sub/3.txt", error}}},
        {"the folder swapped for a link while it is walked", TWalkStep::File, "sub/2.txt", folderToLink,
         {{"sub/1.txt", changed}, {"sub/2.txt", changed}, {"sub/3.txt", changed}}},
        {"the folder swapped for a link as the walk climbs out", TWalkStep::Climb, "sub/", folderToLink,
         {{"sub/1.txt", changed}, {"sub/2.txt", changed}, {"sub/3.txt", changed}}},
        {"a file swapped for a link to a file outside", TWalkStep::File, "sub/2.txt",
         [&](VerifyForm& t) {
             fs::rename(t.root / "sub/2.txt", moved);
             fs::create_symlink(outside / "2.txt", t.root / "sub/2.txt");
         },
         {{"sub/1.txt", changed}, {"sub/2.txt", error}, {"sub/3.txt", changed}}},
        {"a file swapped for a FIFO", TWalkStep::File, "sub/2.txt",
         [&](VerifyForm& t) {
             fs::remove(t.root / "sub/2.txt");
             ASSERT_EQ(::mkfifo((t.root / "sub/2.txt").c_str(), 0600), 0);
         },
         {{"sub/1.txt", changed}, {"sub/2.txt", error}, {"sub/3.txt", changed}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The manifest lists the originals; the folder holds altered copies, the outside folder
        // the originals.
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::remove_all(moved);
        WriteBytes(root / ".h.txt", "rejtett\n");
        std::vector<THashRecord> records = {{".h.txt", QString::fromStdString(Sha1Sum(root / ".h.txt"))}};
        for (const std::string& name : names) {
            WriteBytes(outside / name, "eredeti " + name + "\n");
            WriteBytes(root / "sub" / name, "hamis " + name + "\n");
            records.push_back({QString::fromStdString("sub\\" + name), QString::fromStdString(Sha1Sum(outside / name))});
        }
        WriteBytes(root / "OBTools.dat", BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG001", "2023"}, records, kTestPassPhrase));
        form = std::make_unique<TFormVerifyFolder>();
        form->SelectFolder(Root());
        OpenCounter opens(outside);
        int swaps = 0;
        SetWalkHook([&](TWalkStep step, const std::string& path) {
            if (step == c.step && path == c.at && swaps++ == 0) c.swap(*this);
        });
        ClickVerify();
        SetWalkHook({});
        EXPECT_EQ(swaps, 1);
        std::map<std::string, std::string> below;
        for (const RowView& row : Rows()) {
            if (row.name.startsWith("sub/", Qt::CaseInsensitive)) below[row.name.toLower().toStdString()] = row.status.toStdString();
            else EXPECT_EQ(row, (RowView{".h.txt", ok, records[0].Hash, records[0].Hash}));
        }
        EXPECT_EQ(below, c.expected);
        EXPECT_EQ(opens.Take(), 0) << "a file outside the folder was opened";
    }
    EXPECT_TRUE(boxes.seen.empty());
}

// A colleague who puts a link to a private copy of the folder in its place once the manifest has
// been read (when the folder was chosen, and at the first step of the walk): the folder chosen is
// verified, so the file changed in it shows MEGVÁLTOZOTT, and nothing of the copy is opened.
TEST_F(VerifyForm, TheFolderChosenIsVerifiedWhateverIsPutUnderItsName) {
    const fs::path copy = work / "privat";
    const fs::path moved = work / "elvitt";
    struct Case {
        const char* what;
        const char* step;  // the step at which the swap is made; none: between choosing and Ellenőrzés
    };
    for (const Case& c : {Case{"between choosing the folder and Ellenőrzés", nullptr},
                          Case{"as the walk begins", "verify.walk.enter"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(copy);
        fs::remove_all(moved);
        if (fs::is_symlink(root)) fs::remove(root);
        ASSERT_NO_FATAL_FAILURE(MakeFolder());
        ASSERT_EQ(RunCommand("cp -a " + ShellQuote(root.string()) + " " + ShellQuote(copy.string())).status, 0);
        WriteBytes(root / "Számla.txt", "megváltozott számla\n");
        form = std::make_unique<TFormVerifyFolder>();
        form->SelectFolder(Root());
        int swaps = 0;
        const auto swap = [&] {
            if (swaps > 0) return;
            ++swaps;
            fs::rename(root, moved);
            fs::create_directory_symlink(copy, root);
        };
        OpenCounter opens(copy);
        if (!c.step) swap();
        obt::steps::SetObserver([&](const obt::steps::TStep& step) {
            if (c.step && step.Where == c.step) swap();
        });
        ClickVerify();
        obt::steps::SetObserver({});
        EXPECT_EQ(swaps, 1);
        std::map<QString, QString> statuses;
        for (const RowView& row : Rows()) statuses[row.name] = row.status;
        EXPECT_EQ(statuses[U("Számla.txt")], TFormVerifyFolder::StatusChanged);
        EXPECT_EQ(Counter(), "1");
        EXPECT_EQ(opens.Take(), 0) << "the private copy was opened";
    }
    EXPECT_TRUE(boxes.seen.empty());
}

// A colleague who puts a link of his own to a private copy (every file of it still matching the
// manifest) under the folder's name the moment the form opens it: the link is not followed, the
// form says why and offers no Ellenőrzés, and nothing of the copy is opened.
TEST_F(VerifyForm, AColleaguesLinkPutUnderTheChosenNameAsItIsOpenedIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user's is made as root";
    const fs::path copy = work / "privat";
    const fs::path moved = work / "elvitt";
    ASSERT_EQ(RunCommand("cp -a " + ShellQuote(root.string()) + " " + ShellQuote(copy.string())).status, 0);
    WriteBytes(root / "Számla.txt", "megváltozott számla\n");
    auto* reason = form->findChild<QLabel*>("lblReason");
    ASSERT_NE(reason, nullptr);
    form->show();
    int swaps = 0;
    obt::steps::SetObserver([&](const obt::steps::TStep& step) {
        if (step.Where != "verify.open-folder" || swaps++ > 0) return;
        fs::rename(root, moved);
        fs::create_directory_symlink(copy, root);
        ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0);
    });
    OpenCounter opens(copy);
    form->SelectFolder(Root());
    if (Child<QPushButton>("btnVerify")->isEnabled()) ClickVerify();
    obt::steps::SetObserver({});
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(opens.Take(), 0) << "the private copy was opened";
    for (const RowView& row : Rows()) EXPECT_NE(row.status, TFormVerifyFolder::StatusOk) << row.name.toStdString();
    EXPECT_FALSE(Child<QPushButton>("btnVerify")->isEnabled());
    EXPECT_TRUE(reason->text().contains(U("nem követi"))) << reason->text().toStdString();
}

// A colleague writing to a file while it is digested (a hook after the first piece read): the
// file does not show RENDBEN, whatever the part of it that was read still holds.
TEST_F(VerifyForm, AFileChangedWhileItIsReadIsAnError) {
    const fs::path file = root / "nagy.bin";
    const std::string original(3 << 20, 'a');
    struct Case {
        const char* what;
        std::function<void()> change;  // nothing: the file stays as it is
        QString status;
    };
    const auto openFile = [&](int flags) {
        const int fd = ::open(file.c_str(), flags | O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    };
    const std::vector<Case> cases = {
        {"left alone", {}, TFormVerifyFolder::StatusOk},
        {"grown past what was read",
         [&] {
             const int fd = openFile(O_APPEND);
             EXPECT_EQ(::write(fd, "b", 1), 1);
             ::close(fd);
         },
         TFormVerifyFolder::StatusError},
        {"written to where it was already read",
         [&] {
             // Past the coarse clock's step, so that the change time moves.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             const int fd = openFile(0);
             EXPECT_EQ(::pwrite(fd, "b", 1, 0), 1);
             ::close(fd);
         },
         TFormVerifyFolder::StatusError},
        {"cut", [&] { fs::resize_file(file, 1 << 20); }, TFormVerifyFolder::StatusError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        WriteBytes(file, original);
        const QString listed = QString::fromStdString(Sha1Sum(file));
        WriteBytes(root / "OBTools.dat",
                   BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG001", "2023"}, {{"nagy.bin", listed}}, kTestPassPhrase));
        form = std::make_unique<TFormVerifyFolder>();
        form->SelectFolder(Root());
        int pieces = 0;
        SetDigestPieceHook([&](const std::string&) {
            if (pieces++ == 0 && c.change) c.change();
        });
        ClickVerify();
        SetDigestPieceHook({});
        EXPECT_GE(pieces, 1);
        const QString digest = c.status == TFormVerifyFolder::StatusOk ? listed : QString();
        EXPECT_EQ(Rows(), (std::vector<RowView>{{"nagy.bin", c.status, listed, digest}}));
        EXPECT_EQ(Counter(), c.status == TFormVerifyFolder::StatusOk ? "0" : "1");
    }
    EXPECT_TRUE(boxes.seen.empty());
}

// A slow disk (a hook making each piece read take 600 ms): "Megszakítás", another folder or
// closing the window while a piece is being read; the window keeps answering until that piece is
// done, the run ends without rows, and what was asked for follows.
TEST_F(VerifyForm, TheWindowAnswersWhileAnAbandonedRunFinishesItsPiece) {
    fs::remove_all(root);
    std::vector<THashRecord> records;
    for (const char* name : {"a.bin", "b.bin"}) {
        WriteBytes(root / name, std::string(4 << 20, 'a'));
        records.push_back({name, QString::fromStdString(Sha1Sum(root / name))});
    }
    fs::create_directories(work / "masik");
    const QString other = QString::fromStdString((work / "masik").string());
    WriteBytes(root / "OBTools.dat", BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG001", "2023"}, records, kTestPassPhrase));
    struct Case {
        const char* what;
        std::function<void(QPushButton*)> request;
        std::function<void()> after;  // checks what followed
    };
    const std::vector<Case> cases = {
        {"Megszakítás", [](QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); },
         [&] { EXPECT_EQ(Child<QPushButton>("btnVerify")->text(), U("Ellenőrzés")); }},
        {"another folder", [&](QPushButton*) { form->shTreeChange(other); },
         [&] { QTRY_COMPARE_WITH_TIMEOUT(Field("dfDirectory"), other, 5000); }},
        {"closing the window", [&](QPushButton*) { form->close(); },
         [&] { QTRY_VERIFY_WITH_TIMEOUT(!form->isVisible(), 5000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form = std::make_unique<TFormVerifyFolder>();
        form->show();
        form->SelectFolder(Root());
        auto* button = Child<QPushButton>("btnVerify");
        std::atomic<bool> reading{false};
        SetDigestPieceHook([&](const std::string&) {
            reading = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        });
        QElapsedTimer clock;
        qint64 last = 0, longest = 0, pressed = -1;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            if (pressed >= 0) longest = std::max(longest, now - last);
            last = now;
            if (pressed < 0 && reading) {
                pressed = now;
                c.request(button);
            }
        });
        ticker.start(5);
        clock.start();
        ClickVerify();
        const qint64 ended = clock.elapsed();
        longest = std::max(longest, ended - last);
        ticker.stop();
        SetDigestPieceHook({});
        ASSERT_GE(pressed, 0);
        EXPECT_LT(longest, 150) << c.what << ": ended " << ended - pressed << " ms after the request";
        EXPECT_LT(ended - pressed, 1000);
        EXPECT_TRUE(Rows().empty());
        c.after();
    }
    EXPECT_TRUE(boxes.seen.empty());
}

// Two files of 1 GiB (sparse, in memory where the machine allows: reading holes from a disk file
// system is slow) are digested with the window answering all the while, and "Megszakítás" or a
// termination request ends the run within a second, with no rows.
struct LargeVerifyForm : InMemoryTemp, VerifyForm {};

TEST_F(LargeVerifyForm, TheWindowAnswersWhileLargeFilesAreDigestedAndMegszakitasStopsIt) {
    fs::remove_all(root);
    std::vector<THashRecord> records;
    for (const char* name : {"adatok/a.fdb", "adatok/b.fdb"}) {
        WriteBytes(root / name, "x");
        ASSERT_EQ(::truncate((root / name).c_str(), 1LL << 30), 0);
        QString entry = name;
        records.push_back({entry.replace('/', '\\'), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"});
    }
    WriteBytes(root / "OBTools.dat", BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG001", "2023"}, records, kTestPassPhrase));
    form->show();
    form->SelectFolder(Root());
    auto* button = Child<QPushButton>("btnVerify");

    // The longest time between two turns of the timer while the run lasts.
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
        ++turns;
    });
    ticker.start(10);
    clock.start();
    ClickVerify();
    longest = std::max(longest, clock.elapsed() - last);
    const qint64 run = clock.elapsed();
    ticker.stop();
    ASSERT_EQ(Rows().size(), 2u);
    for (const RowView& row : Rows()) EXPECT_EQ(row.status, TFormVerifyFolder::StatusChanged);
    EXPECT_LT(longest, 500) << "the run took " << run << " ms, " << turns << " turns";
    EXPECT_GT(turns, 2);

    // Megszakítás pressed, or a termination request (SIGTERM) made, once the run is under way:
    // the run ends within a second without rows (and with it the program's loop).
    InstallTerminationHandling();
    struct Stop {
        const char* what;
        std::function<void()> request, run;
    };
    const std::vector<Stop> stops = {
        {"Megszakítás",
         [&] {
             EXPECT_EQ(button->text(), U("Megszakítás"));
             QTest::mouseClick(button, Qt::LeftButton);
         },
         [&] { ClickVerify(); }},
        {"SIGTERM", [] { ::raise(SIGTERM); },
         [&] {
             QTimer::singleShot(0, [&] { ClickVerify(); });
             RunMainLoop();
         }},
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.what);
        qint64 requested = -1;
        QTimer::singleShot(200, [&] {
            requested = clock.elapsed();
            stop.request();
        });
        clock.restart();
        stop.run();
        const qint64 ended = clock.elapsed();
        ASSERT_GE(requested, 0);
        EXPECT_LT(ended - requested, 1000);
        EXPECT_TRUE(Rows().empty());
        EXPECT_EQ(Counter(), "0");
        EXPECT_EQ(button->text(), U("Ellenőrzés"));
        EXPECT_TRUE(button->isEnabled());
    }
    EXPECT_TRUE(boxes.seen.empty());
}

// Top-level files named like header keys, sealed by our writer and verified: each is matched
// as a file, and the header shows what the writer wrote.
TEST_F(VerifyForm, FilesNamedLikeHeaderKeysRoundTrip) {
    fs::remove_all(root);
    WriteBytes(root / "!version", "v\n");
    WriteBytes(root / "!DATA_YEAR=1", "y\n");
    std::vector<THashRecord> records;
    for (const char* name : {"!version", "!DATA_YEAR=1"})
        records.push_back({name, QString::fromStdString(Sha1Sum(root / name))});
    WriteBytes(root / "OBTools.dat", BuildSealedManifest({"2024-05-01", "1A2B3C4D", "CEG001", "2023"}, records, kTestPassPhrase));
    form->SelectFolder(Root());
    EXPECT_EQ(Header(), QStringList({"1.0", "1A2B3C4D", "2024-05-01", "CEG001", "2023"}));
    ClickVerify();
    EXPECT_EQ(Rows(), (std::vector<RowView>{{"!DATA_YEAR=1", TFormVerifyFolder::StatusOk, records[1].Hash, records[1].Hash},
                                            {"!version", TFormVerifyFolder::StatusOk, records[0].Hash, records[0].Hash}}));
    EXPECT_EQ(Counter(), "0");
    EXPECT_TRUE(boxes.seen.empty());
}

// A manifest as the installed program writes it for a company-year without company code and
// year: those header lines left out; the folder is verified with those fields empty.
TEST_F(VerifyForm, AManifestWithoutTheEmptyHeaderLinesIsRead) {
    std::string text = ManifestText();
    text.replace(text.find(",!COMPANY_ID=CEG001,!DATA_YEAR=2023"), std::string(",!COMPANY_ID=CEG001,!DATA_YEAR=2023").size(), "");
    ASSERT_NO_FATAL_FAILURE(Seal(text, kTestPassPhrase.toStdString()));
    form->SelectFolder(Root());
    EXPECT_EQ(Header(), QStringList({"1.0", "1A2B3C4D", "2024-05-01", "", ""}));
    ClickVerify();
    EXPECT_EQ(Rows(), Untouched());
    EXPECT_EQ(Counter(), "0");
    EXPECT_TRUE(boxes.seen.empty());
}

}  // namespace
