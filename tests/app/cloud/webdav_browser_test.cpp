#include "cloud/frmWebDavBrowser.h"
#include "BusyMachine.h"

#include "common/LongWork.h"
#include "common/AppTermination.h"

#include "HttpClient.h"
#include "common/MessageBox.h"
#include "TestTemp.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"

#include <QApplication>
#include <QInputDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QScrollBar>
#include <QTreeView>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Answers every message box: the confirmation with `confirm`, all others with OK.
struct Boxes {
    std::vector<TMessageBoxRequest> seen;
    int confirm = mbNo;
    TMessageBoxHandler previous;
    Boxes() {
        previous = SetMessageBoxHandler([this](const TMessageBoxRequest& r) {
            seen.push_back(r);
            return (r.Buttons & mbYes) ? confirm : mbOK;
        });
    }
    ~Boxes() { SetMessageBoxHandler(previous); }
    QStringList Texts() const {
        QStringList t;
        for (const auto& r : seen) t << r.Text;
        return t;
    }
};

const QString kReadFailed =
    QString::fromUtf8("Hiba történt a könyvtár beolvasása közben!\r\nEllenőrizze a felhasználónevet és a jelszót!");

// Runs `fn` once the dialog is on screen, inside its modal loop.
void WhenShown(QDialog& dialog, std::function<void()> fn) {
    auto* timer = new QTimer(&dialog);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, &dialog, [timer, &dialog, fn] {
        if (!dialog.isVisible()) return;
        timer->stop();
        fn();
    });
    timer->start();
}

// Answers the next input box with `text` (OK) or, for nullopt, with Cancel.
void AnswerInputBox(std::optional<QString> text, QString* title = nullptr, QString* label = nullptr,
                    QStringList* buttons = nullptr) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, text, title, label, buttons] {
        auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!box) return;
        timer->stop();
        timer->deleteLater();
        if (title) *title = box->windowTitle();
        if (label) *label = box->labelText();
        if (buttons)
            for (const QPushButton* b : box->findChildren<QPushButton*>()) buttons->append(b->text());
        if (text) {
            box->setTextValue(*text);
            box->accept();
        } else {
            box->reject();
        }
    });
    timer->start();
}

QTreeView* Tree(QDialog& d) { return d.findChild<QTreeView*>("tvBrowse"); }
QPushButton* Button(QDialog& d, const char* name) { return d.findChild<QPushButton*>(name); }

// The tree's top node (the server).
QModelIndex Top(QDialog& d) { return Tree(d)->model()->index(0, 0); }
QString Text(const QModelIndex& node) { return node.data().toString(); }

// The texts of the rows the tree shows under `node`.
QStringList ChildTexts(const QModelIndex& node) {
    QStringList t;
    const QAbstractItemModel* m = node.model();
    for (int i = 0; m && i < m->rowCount(node); ++i) t << Text(m->index(i, 0, node));
    return t;
}

QModelIndex Child(const QModelIndex& node, const QString& text) {
    const QAbstractItemModel* m = node.model();
    for (int i = 0; m && i < m->rowCount(node); ++i)
        if (Text(m->index(i, 0, node)) == text) return m->index(i, 0, node);
    return {};
}

QString SelectedText(QDialog& d) {
    const QModelIndexList rows = Tree(d)->selectionModel()->selectedIndexes();
    return rows.isEmpty() ? QString() : Text(rows.first());
}

// Scrolls the tree to its last row again and again, as a user reading a long folder to its end
// does, until no more rows come.
void ScrollToTheEnd(QTreeView* tree) {
    for (int rows = -1; rows != tree->model()->rowCount(tree->model()->index(0, 0));) {
        rows = tree->model()->rowCount(tree->model()->index(0, 0));
        tree->verticalScrollBar()->setValue(tree->verticalScrollBar()->maximum());
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
}

// A folder tree of the test's own under a test user's files root (alice's, or with `accented`
// the one with a blank and accents in the name, which the server spells its own way), made
// through the server:
//   <root>/alpha/, Beta/ (with inner/ and a file), "Sz ámla"/"2023 év"/, "Új mappa"/, readme.txt
struct RemoteTree {
    const WebDavTestEnv& env;
    const bool accented;
    std::string user = accented ? env.user2 : env.user1;
    std::string password = accented ? env.password2 : env.password1;
    std::string name = WebDavTestEnv::Unique("browse");
    // As the program writes it: the user name encoded as one segment.
    std::string rootPath = "/remote.php/dav/files/" + EncodePathSegment(user) + "/" + name + "/";

    explicit RemoteTree(const WebDavTestEnv& e, bool accentedUser = false) : env(e), accented(accentedUser) {
        for (const char* p : {"", "alpha", "Beta", "Beta/inner", "Sz \xC3\xA1mla", "Sz \xC3\xA1mla/2023 \xC3\xA9v",
                              "\xC3\x9Aj mappa"})
            Request("MKCOL", *p ? std::string(p) + "/" : std::string(), 201);  // as nginx wants a collection
    }
    fs::path Disk(const std::string& rel = {}) const { return fs::path(env.filesRoot) / user / name / rel; }
    THttpRequest Make(const char* method, const std::string& rel) const {
        THttpRequest r;
        r.Method = method;
        r.Host = env.host;
        r.Path = rootPath + rel;
        r.UserName = user;
        r.Password = password;
        r.CaFile = env.caFile;
        return r;
    }
    int Request(const char* method, const std::string& rel, int expected = 0) const {
        const int status = HttpSend(Make(method, rel)).Status;
        if (expected) EXPECT_EQ(status, expected) << method << " " << rel;
        return status;
    }
    void Put(const std::string& rel, const std::string& content) const {
        const fs::path tmp = fs::temp_directory_path() / (name + "-put");
        std::ofstream(tmp, std::ios::binary) << content;
        THttpRequest r = Make("PUT", rel);
        r.BodyFile = tmp.string();
        EXPECT_EQ(HttpSend(r).Status, 201);
        fs::remove(tmp);
    }
    TCloudConnection Connection() const {
        TCloudConnection c;
        c.CaFile = Q(env.caFile);
        return c;
    }
    void Setup(TFormWebDavBrowser& b, const std::string& otherPassword = {}) const {
        b.SetConnection(Connection());
        b.SetServer(Q(env.host));
        b.SetRootPath(Q(rootPath));
        b.SetUserName(Q(user));
        b.SetPassword(Q(otherPassword.empty() ? password : otherPassword));
    }
};

}  // namespace

// --- reading multistatus answers ---

TEST(WebDavMultistatus, ElementsAreFoundByNamespaceNotByPrefix) {
    TFormWebDavBrowser b;
    b.SetServer("cloud.example.hu");
    struct Rec {
        const char* name;
        int attr;
        const char* time;  // "" for none
        qint64 size;
    };
    struct Case {
        const char* label;
        const char* xml;
        bool webDav;
        std::vector<Rec> records;
    } cases[] = {
        {"the service's style: prefix d, a 404 propstat after the 200 one",
         R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns">
            <d:response><d:href>/remote.php/dav/files/alice/</d:href>
              <d:propstat><d:prop><d:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</d:getlastmodified>
                <d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>
              <d:propstat><d:prop><d:getcontentlength/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>
            </d:response>
            <d:response><d:href>/remote.php/dav/files/alice/a.zip</d:href>
              <d:propstat><d:prop><d:resourcetype/><d:getcontentlength>123456789012</d:getcontentlength></d:prop></d:propstat>
            </d:response></d:multistatus>)",
         true,
         {{"/remote.php/dav/files/alice/", faDirectory, "1994-11-06T08:49:37", 0},
          {"/remote.php/dav/files/alice/a.zip", 0, "", 123456789012}}},
        {"Apache's style: prefixes D and lp1, the href padded with blanks",
         R"(<D:multistatus xmlns:D="DAV:"><D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
            <D:href>
              /remote.php/dav/files/alice/Sz%20%c3%a1mla/
            </D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>
            <lp1:getlastmodified>Mon, 14 Dec 2026 09:11:28 GMT</lp1:getlastmodified></D:prop>
            <D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)",
         true,
         {{"/remote.php/dav/files/alice/Sz%20%c3%a1mla/", faDirectory, "2026-12-14T09:11:28", 0}}},
        {"a prefix d bound to another namespace is not WebDAV",
         R"(<d:multistatus xmlns:d="urn:other"><d:response><d:href>/x/</d:href><d:propstat><d:prop/></d:propstat>
            </d:response></d:multistatus>)",
         false,
         {}},
        {"a WebDAV error document lists nothing",
         R"(<d:error xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns"><s:exception>NotFound</s:exception></d:error>)",
         true,
         {}},
        {"a well-formed web page",
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\" \"http://www.w3.org/TR/html4/strict.dtd\">\n"
         "<html><head><title>401 Unauthorized</title></head><body><p>no</p></body></html>",
         false,
         {}},
        {"skipped: no propstat, no href; kept: a bad date, a length that is no number",
         R"(<multistatus xmlns="DAV:">
            <response><href>/a/</href></response>
            <response><propstat><prop><resourcetype><collection/></resourcetype></prop></propstat></response>
            <response><href>/b/</href><propstat><prop><getlastmodified>Sun, 06 nov 1994 08:49:37 GMT</getlastmodified>
              <getcontentlength>abc</getcontentlength><resourcetype><collection/></resourcetype></prop></propstat></response>
            </multistatus>)",
         true,
         {{"/b/", faDirectory, "", 0}}},
        {"hrefs: only paths of this server",
         R"(<multistatus xmlns="DAV:">
            <response><href>https://cloud.example.hu/remote.php/dav/files/alice/abs/</href><propstat><prop/></propstat></response>
            <response><href>HTTPS://CLOUD.EXAMPLE.HU/up/</href><propstat><prop/></propstat></response>
            <response><href>https://evil.example/x/</href><propstat><prop/></propstat></response>
            <response><href>https://cloud.example.hu@evil.example/x/</href><propstat><prop/></propstat></response>
            <response><href>@evil.example/x/</href><propstat><prop/></propstat></response>
            <response><href>x/relative/</href><propstat><prop/></propstat></response>
            <response><href>//two/slashes/</href><propstat><prop/></propstat></response>
            </multistatus>)",
         true,
         {{"/remote.php/dav/files/alice/abs/", 0, "", 0}, {"/up/", 0, "", 0}, {"//two/slashes/", 0, "", 0}}},
        {"not well-formed", "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/a/</d:href>", false, {}},
        {"a web page that is no XML", "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><body><p>401</p></body></html>",
         false, {}},
        {"not XML", "Service Unavailable", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bool webDav = !c.webDav;
        const TSearchRecArray got = b.ParseMultistatus(QString::fromUtf8(c.xml), &webDav);
        EXPECT_EQ(webDav, c.webDav);
        ASSERT_EQ(got.size(), (qsizetype)c.records.size());
        for (size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(got[i].Name, QString::fromUtf8(c.records[i].name));
            EXPECT_EQ(got[i].Attr, c.records[i].attr);
            EXPECT_EQ(got[i].Size, c.records[i].size);
            if (*c.records[i].time)
                EXPECT_EQ(got[i].Time, QDateTime::fromString(c.records[i].time, Qt::ISODate));
            else
                EXPECT_FALSE(got[i].Time.isValid());
        }
    }
}

// The name as the user wrote it; escapes that decode to no UTF-8 text stay as the server wrote them.
TEST(WebDavMultistatus, NodeTextIsTheLastSegmentDecoded) {
    struct Case {
        const char* href;
        const char* text;
    } cases[] = {{"/a/b/", "b"},
                 {"/a/b", "b"},
                 {"/a/Sz%20%c3%a1mla/", "Sz \xC3\xA1mla"},
                 {"/a/%C3%9Agyf%C3%A9l%20+%2B1/", "\xC3\x9Agyf\xC3\xA9l ++1"},
                 {"/a/100%25/", "100%"},
                 {"/a/a%2Fb/", "a/b"},
                 {"/a/Latin%e1/", "Latin%e1"},
                 {"/a/x:y/", "x:y"},
                 {"/", ""}};
    for (const auto& c : cases) EXPECT_EQ(TFormWebDavBrowser::NodeTextOf(c.href), QString::fromUtf8(c.text)) << c.href;
}

// --- against the real WebDAV server ---

TEST(WebDavBrowser, ListsSortedFoldersLazilyAndFollowsThePreselectedPath) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    remote.Put("readme.txt", "not a folder");
    struct Case {
        const char* preselect;
        const char* selectedText;  // "" when nothing is selected
        const char* result;        // the path handed back by OK
    } cases[] = {
        {"/Sz \xC3\xA1mla/2023 \xC3\xA9v/", "2023 \xC3\xA9v", "/Sz \xC3\xA1mla/2023 \xC3\xA9v/"},
        // As an earlier version stored it: the server's spelling; OK hands it back as named.
        {"/Sz%20%c3%a1mla/2023%20%c3%a9v/", "2023 \xC3\xA9v", "/Sz \xC3\xA1mla/2023 \xC3\xA9v/"},
        {"/alpha/missing/", "", "/alpha/missing/"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.preselect);
        Boxes boxes;
        TFormWebDavBrowser b;
        remote.Setup(b);
        b.SetSelectedPath(c.preselect);
        bool checked = false;
        WhenShown(b, [&] {
            const QModelIndex root = Top(b);
            ASSERT_TRUE(root.isValid());
            EXPECT_EQ(Text(root), Q(env.host));
            EXPECT_TRUE(Tree(b)->isExpanded(root));
            // Folders only, sorted, named as they were made; not yet read ones carry a placeholder.
            EXPECT_EQ(ChildTexts(root), QStringList({"alpha", "Beta", QString::fromUtf8("Sz ámla"), QString::fromUtf8("Új mappa")}));
            EXPECT_EQ(ChildTexts(Child(root, "Beta")), QStringList({QString::fromUtf8("Betöltés...")}));
            EXPECT_EQ(SelectedText(b), QString::fromUtf8(c.selectedText));
            checked = true;
            Button(b, "btnSelect")->click();
        });
        EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrOk);
        EXPECT_TRUE(checked);
        EXPECT_EQ(b.SelectedPath(), QString::fromUtf8(c.result));
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("|").toStdString();
    }
    // Folders are read with PROPFIND over HTTP/1.0, each once per dialog.
    env.SettleLog();
    const auto reads = env.LogLines("\"PROPFIND " + remote.rootPath + " HTTP/1.0\" 207");
    EXPECT_EQ(reads.size(), 4u);
    EXPECT_EQ(env.LogLines("\"PROPFIND " + remote.rootPath + "Sz%20%c3%a1mla/ HTTP/1.0\" 207").size(), 2u);
}

TEST(WebDavBrowser, SelectingANodeShowsItsPathBelowTheRoot) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    Boxes boxes;
    TFormWebDavBrowser b;
    remote.Setup(b);
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        Tree(b)->setCurrentIndex(Child(root, "alpha"));
        EXPECT_EQ(b.findChild<QLabel*>("lblSelectedNodeData")->text(), "/alpha/");
        Tree(b)->setCurrentIndex(root);
        EXPECT_EQ(b.findChild<QLabel*>("lblSelectedNodeData")->text(), "/");
        QTest::keyClick(Tree(b), Qt::Key_Escape);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_EQ(b.SelectedPath(), "/");
}

TEST(WebDavBrowser, ClosingTheDialogGivesItsModalResult) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    struct Case {
        const char* label;
        std::function<void(TFormWebDavBrowser&)> act;
        int result;
    } cases[] = {
        {"Választ", [](TFormWebDavBrowser& b) { Button(b, "btnSelect")->click(); }, TFormWebDavBrowser::mrOk},
        {"Enter", [](TFormWebDavBrowser& b) { QTest::keyClick(Tree(b), Qt::Key_Return); }, TFormWebDavBrowser::mrOk},
        {"double click",
         [](TFormWebDavBrowser& b) { emit Tree(b)->doubleClicked(Child(Top(b), "alpha")); },
         TFormWebDavBrowser::mrOk},
        {"Mégsem", [](TFormWebDavBrowser& b) { Button(b, "btnCancel")->click(); }, TFormWebDavBrowser::mrCancel},
        {"Esc", [](TFormWebDavBrowser& b) { QTest::keyClick(Tree(b), Qt::Key_Escape); }, TFormWebDavBrowser::mrCancel},
        {"window closed", [](TFormWebDavBrowser& b) { b.close(); }, TFormWebDavBrowser::mrCancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Boxes boxes;
        TFormWebDavBrowser b;
        remote.Setup(b);
        WhenShown(b, [&] {
            EXPECT_EQ(b.windowTitle(), AppTitle());
            Tree(b)->setFocus();
            c.act(b);
        });
        EXPECT_EQ(b.Execute(), c.result);
        // The hourglass of the requests is gone again.
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

TEST(WebDavBrowser, CreatesFoldersAfterTheInputBox) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    struct Case {
        const char* label;
        std::optional<QString> answer;
        const char* onDisk;  // the folder expected on the server's disk, "" for none
        bool selectsNew;     // the new node is selected; else the parent stays selected
    } cases[] = {
        {"plain name", QString("Plain"), "Plain", true},
        // The server lists them encoded; the new node is found by the typed name all the same.
        {"Hungarian letter", QString::fromUtf8("Új"), "\xC3\x9Aj", true},
        {"characters that would leave the segment", QString("a?b#c d"), "a?b#c d", true},
        {"existing name", QString("alpha"), "", false},
        {"dot", QString("."), "", false},
        {"dot dot", QString(".."), "", false},
        {"empty", QString(""), "", false},
        {"cancel", std::nullopt, "", false},
    };
    Boxes boxes;
    TFormWebDavBrowser b;
    remote.Setup(b);
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            const auto before = std::distance(fs::directory_iterator(remote.Disk()), {});
            Tree(b)->setCurrentIndex(root);
            QString title, label;
            QStringList buttons;
            AnswerInputBox(c.answer, &title, &label, &buttons);
            Button(b, "btnCreateFolder")->click();
            EXPECT_EQ(title, QString::fromUtf8("Könyvtár létrehozása"));
            EXPECT_EQ(label, QString::fromUtf8("Könyvtár neve:"));
            buttons.sort();
            EXPECT_EQ(buttons, QStringList({QString::fromUtf8("Mégsem"), "OK"}));
            const auto after = std::distance(fs::directory_iterator(remote.Disk()), {});
            EXPECT_EQ(after, before + (*c.onDisk ? 1 : 0));
            if (*c.onDisk) EXPECT_TRUE(fs::is_directory(remote.Disk(c.onDisk)));
            EXPECT_EQ(SelectedText(b), c.selectsNew ? *c.answer : Text(root));
        }
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("|").toStdString();
        // Refused names never reached the server.
        env.SettleLog();
        EXPECT_TRUE(env.LogLines("\"MKCOL " + remote.rootPath + ". ").empty());
        EXPECT_TRUE(env.LogLines("\"MKCOL " + remote.rootPath + ".. ").empty());
        // Reloaded after each creation: the new folders are there, named as they were typed.
        EXPECT_EQ(ChildTexts(root), QStringList({"a?b#c d", "alpha", "Beta", "Plain", QString::fromUtf8("Sz ámla"),
                                                 QString::fromUtf8("Új"), QString::fromUtf8("Új mappa")}));
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
}

TEST(WebDavBrowser, CreateNeedsASelectedFolder) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    Boxes boxes;
    TFormWebDavBrowser b;
    remote.Setup(b);
    WhenShown(b, [&] {
        Tree(b)->clearSelection();
        Button(b, "btnCreateFolder")->click();
        b.done(TFormWebDavBrowser::mrCancel);
    });
    b.Execute();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].Text,
              QString::fromUtf8("Először válasszon egy könyvtárat, ami alatt létrehozná az alkönyvtárat!"));
    EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
}

TEST(WebDavBrowser, DeletesAFolderWithItsContentsOnlyAfterYes) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    remote.Put("Beta/inner/data.zip", "content");
    struct Case {
        int answer;
        bool gone;
        QStringList boxes;
    } cases[] = {
        {mbNo, false, {QString::fromUtf8("Biztos, hogy törli a Beta könyvtárat és annak teljes tartalmát?")}},
        {mbYes, true,
         {QString::fromUtf8("Biztos, hogy törli a Beta könyvtárat és annak teljes tartalmát?"),
          QString::fromUtf8("Beta könyvtár sikeresen törölve!")}},
    };
    TFormWebDavBrowser b;
    remote.Setup(b);
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.answer == mbYes ? "yes" : "no");
            Boxes boxes;
            boxes.confirm = c.answer;
            Tree(b)->setCurrentIndex(Child(root, "Beta"));
            Button(b, "btnDeleteFolder")->click();
            EXPECT_EQ(boxes.Texts(), c.boxes);
            ASSERT_FALSE(boxes.seen.empty());
            EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
            EXPECT_EQ(boxes.seen[0].Buttons, mbYes | mbNo);
            EXPECT_EQ(boxes.seen[0].DefaultButton, mbNo);
            EXPECT_EQ(fs::exists(remote.Disk("Beta/inner/data.zip")), !c.gone);
            EXPECT_EQ(!Child(root, "Beta").isValid(), c.gone);
            if (c.gone) {
                EXPECT_EQ(boxes.seen[1].Icon, TMsgIcon::Information);
                EXPECT_EQ(SelectedText(b), Text(root));
                EXPECT_EQ(b.SelectedPath(), "/");
            } else {
                env.SettleLog();
                EXPECT_TRUE(env.LogLines("\"DELETE " + remote.rootPath + "Beta/").empty());
            }
        }
        b.done(TFormWebDavBrowser::mrCancel);
    });
    b.Execute();
    EXPECT_TRUE(fs::is_directory(remote.Disk("alpha")));
}

TEST(WebDavBrowser, DeleteRefusalsAndFailure) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    TFormWebDavBrowser b;
    remote.Setup(b);
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        struct Case {
            const char* label;
            QModelIndex select;
            QStringList boxes;
        } cases[] = {
            {"the root", root, {QString::fromUtf8("A szerver nem törölhető!")}},
            {"nothing selected", QModelIndex(), {QString::fromUtf8("Nincs könyvtár kiválasztva!")}},
            // Removed behind the dialog's back: the server answers 404.
            {"already gone", Child(root, "alpha"),
             {QString::fromUtf8("Biztos, hogy törli a alpha könyvtárat és annak teljes tartalmát?"),
              QString::fromUtf8("A(z) alpha könyvtárat nem sikerült törölni!")}},
        };
        remote.Request("DELETE", "alpha/", 204);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            Boxes boxes;
            boxes.confirm = mbYes;
            if (c.select.isValid())
                Tree(b)->setCurrentIndex(c.select);
            else
                Tree(b)->clearSelection();
            Button(b, "btnDeleteFolder")->click();
            EXPECT_EQ(boxes.Texts(), c.boxes);
            EXPECT_EQ(boxes.seen.back().Icon, TMsgIcon::Warning);
        }
        EXPECT_TRUE(Child(root, "alpha").isValid());
        b.done(TFormWebDavBrowser::mrCancel);
    });
    b.Execute();
}

TEST(WebDavBrowser, UnreadableRootEndsTheDialogBeforeItShows) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    struct Case {
        const char* label;
        std::string password;
        bool trusted;
        const char* logged;  // the server's log line of the read, "" when none may reach it
    } cases[] = {
        {"wrong password", "wrong password", true, " HTTP/1.0\" 401"},
        {"untrusted certificate: no answer", env.password1, false, ""},
    };
    const QString certificateRefused =
        QString::fromUtf8("Hiba történt a könyvtár beolvasása közben!\r\nA felhő szerverének tanúsítványát a program "
                          "nem fogadta el.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Boxes boxes;
        TFormWebDavBrowser b;
        remote.Setup(b, c.password);
        if (!c.trusted) b.SetConnection(TCloudConnection{});
        bool shown = false;
        WhenShown(b, [&] {
            shown = true;
            b.done(TFormWebDavBrowser::mrCancel);
        });
        EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrAbort);
        EXPECT_FALSE(shown);
        ASSERT_EQ(boxes.seen.size(), 1u);
        // The password is blamed only when the server refused it.
        if (c.trusted)
            EXPECT_EQ(boxes.seen[0].Text, kReadFailed);
        else
            EXPECT_EQ(boxes.seen[0].Text, certificateRefused) << boxes.seen[0].Text.toStdString();
        EXPECT_EQ(boxes.seen[0].Icon, TMsgIcon::Warning);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
    EXPECT_EQ(env.WaitLogLines("\"PROPFIND " + remote.rootPath + " HTTP/1.0\" 401").size(), 1u);
    env.SettleLog();
    EXPECT_EQ(env.LogLines("\"PROPFIND " + remote.rootPath).size(), 1u);
}

// --- answers a real server is not made to give on demand, from a TLS peer of the test ---

namespace {

std::string Multistatus(const std::string& responses) {
    return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)" + responses + "</d:multistatus>";
}

std::string Folder(const std::string& href, const std::string& date = "Sun, 06 Nov 1994 08:49:37 GMT") {
    return "<d:response><d:href>" + href +
           "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype><d:getlastmodified>" + date +
           "</d:getlastmodified></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

struct Canned {
    TlsTestServer server;
    Canned(const WebDavTestEnv& env, std::function<std::string(const std::string&)> respond)
        : server([&] {
              TlsTestServer::Options o = TlsTestServer::SignedFor(env);
              o.respond = std::move(respond);
              return o;
          }()) {}
    void Setup(TFormWebDavBrowser& b, const WebDavTestEnv& env, const QString& root = "/files/u/") {
        TCloudConnection c;
        c.CaFile = Q(env.caFile);
        c.WaitTimeoutMs = 3000;
        b.SetConnection(c);
        b.SetServer(Q(server.host()));
        b.SetRootPath(root);
        b.SetUserName("u");
        b.SetPassword("p");
    }
};

}  // namespace

TEST(WebDavBrowserAnswers, ThatAreNotWebDavEndTheDialogWithAWarning) {
    REQUIRE_WEBDAV(env);
    const QString notWebDav = QString::fromUtf8("A felhő szervere nem WebDAV választ adott (HTTP %1).");
    const QString unreadable = QString::fromUtf8("A felhő szervere olvashatatlan választ adott (HTTP 207).");
    struct Case {
        const char* label;
        std::string answer;
        QString reason;  // the box's second line
    } cases[] = {
        {"a web page", TlsTestServer::Reply(200, "<html><body><p>Welcome<br></body></html>"), notWebDav.arg(200)},
        {"plain text", TlsTestServer::Reply(207, "OK"), notWebDav.arg(207)},
        {"an empty body", TlsTestServer::Reply(207, ""), notWebDav.arg(207)},
        {"cut off", TlsTestServer::Reply(207, Multistatus(Folder("/files/u/")).substr(0, 60)), unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Canned canned(env, [&](const std::string&) { return c.answer; });
        Boxes boxes;
        TFormWebDavBrowser b;
        canned.Setup(b, env);
        EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrAbort);
        EXPECT_EQ(boxes.Texts(), QStringList({QString::fromUtf8("Hiba történt a könyvtár beolvasása közben!\r\n") + c.reason}));
    }
}

TEST(WebDavBrowserAnswers, ErrorStatusWithXmlShowsNoFoldersAndNoMessage) {
    REQUIRE_WEBDAV(env);
    Canned canned(env, [](const std::string&) {
        return TlsTestServer::Reply(404, R"(<?xml version="1.0"?><d:error xmlns:d="DAV:" xmlns:s="http://sabredav.org/ns">)"
                                         R"(<s:exception>NotFound</s:exception></d:error>)");
    });
    Boxes boxes;
    TFormWebDavBrowser b;
    canned.Setup(b, env);
    WhenShown(b, [&] {
        EXPECT_EQ(Tree(b)->model()->rowCount(Top(b)), 0);
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_TRUE(boxes.seen.empty());
}

// Bad dates are ignored; hrefs are used only as paths of this server; a folder whose href lacks
// the trailing "/" gets one before a new folder's name, and the new folder is asked for with its
// own trailing "/" (a peer that refuses MKCOL without it, as some servers do, still makes it);
// the requests look as they should.
TEST(WebDavBrowserAnswers, HrefsDatesAndRequestsFromAServiceLikePeer) {
    REQUIRE_WEBDAV(env);
    std::string host;
    bool made = false;
    Canned canned(env, [&host, &made](const std::string& request) {
        if (request.rfind("MKCOL ", 0) == 0) {
            if (request.rfind("MKCOL /files/u/noslash/new/ ", 0) != 0) return TlsTestServer::Reply(409);
            made = true;
            return TlsTestServer::Reply(201);
        }
        if (request.rfind("PROPFIND /files/u/ ", 0) == 0)
            return TlsTestServer::Reply(
                207, Multistatus(Folder("/files/u/") + Folder("/files/u/baddate/", "Sun, 06 nov 1994 08:49:37 GMT") +
                                 Folder("https://" + host + "/files/u/absolute/") + Folder("https://evil.example/x/") +
                                 Folder("@evil.example/y/") + Folder("/files/u/noslash") +
                                 // the folder itself under other spellings
                                 Folder("/files/%75/") + Folder("/files/u")));
        return TlsTestServer::Reply(207, Multistatus(Folder("/files/u/noslash") +
                                                     (made ? Folder("/files/u/noslash/new/") : std::string())));
    });
    host = canned.server.host();
    Boxes boxes;
    TFormWebDavBrowser b;
    canned.Setup(b, env);
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        EXPECT_EQ(ChildTexts(root), QStringList({"absolute", "baddate", "noslash"}));
        Tree(b)->setCurrentIndex(Child(root, "noslash"));
        AnswerInputBox(QString("new"));
        Button(b, "btnCreateFolder")->click();
        EXPECT_EQ(SelectedText(b), "new");
        EXPECT_EQ(b.SelectedPath(), "/noslash/new/");
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("|").toStdString();
    const auto requests = canned.server.requests();
    QStringList lines;
    for (const auto& r : requests) lines << Q(r.substr(0, r.find("\r\n")));
    EXPECT_EQ(lines, QStringList({"PROPFIND /files/u/ HTTP/1.0", "MKCOL /files/u/noslash/new/ HTTP/1.1",
                                  "PROPFIND /files/u/noslash HTTP/1.0"}));
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests[0].find("\r\nDepth: 1\r\n"), std::string::npos);
    EXPECT_NE(requests[0].find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
}

// --- a files root that the server spells differently from the program ---

// The accented test user: the program encodes the name with upper-case escapes, Apache writes
// lower-case ones. The root is not its own child, the picked folder is a path below the root, and
// an upload into it lands there.
TEST(WebDavBrowserRoot, AnAccentedUserOnTheRealServer) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env, true);
    Boxes boxes;
    TFormWebDavBrowser b;
    remote.Setup(b);
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        EXPECT_EQ(ChildTexts(root), QStringList({"alpha", "Beta", QString::fromUtf8("Sz ámla"), QString::fromUtf8("Új mappa")}));
        Tree(b)->setCurrentIndex(Child(root, QString::fromUtf8("Sz ámla")));
        Button(b, "btnSelect")->click();
    });
    ASSERT_EQ(b.Execute(), TFormWebDavBrowser::mrOk);
    EXPECT_EQ(b.SelectedPath(), QString::fromUtf8("/Sz ámla/"));
    EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("|").toStdString();

    // The backup run's upload: the files root, "/", the picked folder and the archive's name.
    TestTempDir tmp;
    std::ofstream(tmp / "a.zip", std::ios::binary) << "archive";
    TNextcloudClient client(Q("https://" + env.host + remote.rootPath).chopped(1), Q(remote.user), Q(remote.password),
                            remote.Connection());
    EXPECT_TRUE(client.UploadFile(QString::fromStdString((tmp / "a.zip").string()), b.SelectedPath() + "a.zip"));
    EXPECT_TRUE(fs::is_regular_file(remote.Disk("Sz \xC3\xA1mla/a.zip")));
}

// A server that leaves "+" unencoded and writes the root in any of its spellings, with or without
// its trailing "/": none of them is a child of the root.
TEST(WebDavBrowserRoot, AUserWithAPlusOnAPeerThatLeavesItUnencoded) {
    REQUIRE_WEBDAV(env);
    const QString root = CloudRootPath("anna+bela");
    ASSERT_EQ(root, "/remote.php/dav/files/anna%2Bbela/");
    Canned canned(env, [](const std::string& request) {
        if (request.rfind("PROPFIND /remote.php/dav/files/anna%2Bbela/ ", 0) == 0)
            return TlsTestServer::Reply(
                207, Multistatus(Folder("/remote.php/dav/files/anna+bela/") + Folder("/remote.php/dav/files/anna%2bbela") +
                                 Folder("/remote.php/dav/files/anna+bela") + Folder("/remote.php/dav/files/anna+bela/Mentés+2024/") +
                                 Folder("/remote.php/dav/files/anna+bela/a%2Fb/")));
        return TlsTestServer::Reply(207, Multistatus(""));
    });
    Boxes boxes;
    TFormWebDavBrowser b;
    canned.Setup(b, env, root);
    WhenShown(b, [&] {
        const QModelIndex rootNode = Top(b);
        // A name holding a "/" is no child of the folder (a server takes it for a deeper path, or,
        // with "..", for one above): it is not offered.
        EXPECT_EQ(ChildTexts(rootNode), QStringList({QString::fromUtf8("Mentés+2024")}));
        Tree(b)->setCurrentIndex(Child(rootNode, QString::fromUtf8("Mentés+2024")));
        EXPECT_EQ(b.SelectedPath(), QString::fromUtf8("/Mentés+2024/"));
        // The root cannot be deleted, and it is not offered as a folder of its own.
        Tree(b)->setCurrentIndex(rootNode);
        EXPECT_EQ(b.SelectedPath(), "/");
        Button(b, "btnDeleteFolder")->click();
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_EQ(boxes.Texts(), QStringList({QString::fromUtf8("A szerver nem törölhető!")}));
    for (const auto& r : canned.server.requests()) EXPECT_NE(r.rfind("DELETE", 0), 0u) << r;
}

// --- waiting for the server ---

namespace {

// Measures the longest time the window's thread went without handling its events.
struct GapMeter {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    GapMeter() {
        clock.start();
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] { Tick(); });
        timer.start();
    }
    void Tick() {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    }
    // Ends the measuring here, the gap in progress counted.
    void Stop() {
        if (!timer.isActive()) return;
        Tick();
        timer.stop();
    }
};

// Once the waiting box of a cloud request shows and `afterMs` have passed, runs `stop` (which
// presses its Mégsem or asks the program to end) and notes when.
void StopTheWait(int afterMs, std::function<void(QProgressDialog&)> stop, std::chrono::steady_clock::time_point* at) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    QObject::connect(timer, &QTimer::timeout, [timer, since, afterMs, stop, at] {
        auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != kLongWorkBoxName || since->elapsed() < afterMs) return;
        timer->stop();
        timer->deleteLater();
        *at = std::chrono::steady_clock::now();
        stop(*box);
    });
    timer->start();
}

long VmHwmKb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// A listing that trickles in: the window answers all along and the folders come.
TEST(WebDavBrowserWaits, TheWindowAnswersWhileAListingTrickles) {
    REQUIRE_WEBDAV(env);
    TlsTestServer::Options o = TlsTestServer::SignedFor(env, TlsTestServer::Mode::Trickle);
    o.trickleMs = 4;
    o.respond = [](const std::string&) {
        return TlsTestServer::Reply(207, Multistatus(Folder("/files/u/") + Folder("/files/u/lassan/")));
    };
    TlsTestServer server(o);
    Boxes boxes;
    TFormWebDavBrowser b;
    TCloudConnection c;
    c.CaFile = Q(env.caFile);
    b.SetConnection(c);
    b.SetServer(Q(server.host()));
    b.SetRootPath("/files/u/");
    b.SetUserName("u");
    b.SetPassword("p");
    QStringList children;
    WhenShown(b, [&] {
        children = ChildTexts(Top(b));
        b.done(TFormWebDavBrowser::mrCancel);
    });
    QElapsedTimer took;
    took.start();
    GapMeter meter;
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_GT(took.elapsed(), 1000);  // it did trickle
    EXPECT_LT(meter.longest, 500);
    EXPECT_EQ(children, QStringList{"lassan"});
    EXPECT_TRUE(boxes.seen.empty());
}

// An answer of a gigabyte: read no further than the listing's cap, with the reason in the box and
// the memory small; and while it pours in slowly, Mégsem or a termination request ends the read
// at once and the dialog does not open. A whole answer just under the cap made of minimal
// responses (some 300,000 folders) is refused by its number of entries, as small and as quickly.
TEST(WebDavBrowserWaits, AGigabyteListingEndsAtItsCapOrAtAStop) {
    REQUIRE_WEBDAV(env);
    InstallTerminationHandling();
    const std::string head = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:">)", tail = "</d:multistatus>";
    const std::string piece = [] {
        std::string s;
        for (int i = 0; s.size() < (1 << 20); ++i) s += Folder("/files/u/mappa-" + std::to_string(i) + "/");
        return s;
    }();
    // About 1 MiB of minimal folders, named after the piece so that no two are alike.
    const auto minimalPiece = [](size_t k) {
        std::string s;
        for (int i = 0; i < 7000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%03zu%05d", k, i);
            s += std::string("<d:response><d:href>/files/u/") + name +
                 "/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
                 "</d:propstat></d:response>";
        }
        return s;
    };
    const size_t minimalPieces = (kListingAnswerCap - head.size() - tail.size()) / minimalPiece(0).size();
    struct Case {
        const char* name;
        int pauseMs;  // after each megabyte
        std::function<void(QProgressDialog&)> stop;
        bool minimal = false;  // the whole answer, of minimal responses, under the byte cap
    } cases[] = {
        {"read to its cap", 0, nullptr},
        {"Mégsem", 100, [](QProgressDialog& box) { QTest::mouseClick(box.findChild<QPushButton*>(), Qt::LeftButton); }},
        {"termination request", 100, [](QProgressDialog&) { std::raise(SIGTERM); }},
        {"minimal responses under the cap", 0, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long long total =
            c.minimal ? head.size() + minimalPieces * minimalPiece(0).size() + tail.size() : 1ll << 30;
        if (c.minimal) ASSERT_LE(total, (long long)kListingAnswerCap);
        std::atomic<long long> served{0};
        TlsTestServer::Options o = TlsTestServer::SignedFor(env);
        o.respond = [total, &head](const std::string&) {
            return "HTTP/1.1 207 X\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n" +
                   head;
        };
        o.more = [&](size_t k) {
            if (c.minimal) {
                if (k > minimalPieces) return std::string();
                std::string s = k < minimalPieces ? minimalPiece(k) : tail;
                served += s.size();
                return s;
            }
            if (served >= total) return std::string();
            if (c.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            served += piece.size();
            return piece;
        };
        TlsTestServer server(o);
        Canned setup(env, [](const std::string&) { return std::string(); });
        Boxes boxes;
        TFormWebDavBrowser b;
        setup.Setup(b, env);
        b.SetServer(Q(server.host()));
        std::chrono::steady_clock::time_point stoppedAt{};
        if (c.stop) StopTheWait(1000, c.stop, &stoppedAt);
        GapMeter meter;
        const int result = b.Execute();
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_LT(VmHwmKb(), 300 * 1024);
        EXPECT_LT(meter.longest, 500);
        if (c.minimal) {
            EXPECT_EQ(result, TFormWebDavBrowser::mrAbort);
            EXPECT_EQ(served.load(), total - (long long)head.size());  // the whole answer was there to read
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_TRUE(boxes.seen[0].Text.startsWith(
                QString::fromUtf8("Hiba történt a könyvtár beolvasása közben!\r\n"
                                  "A felhő szervere a könyvtárban több mint ")))
                << boxes.seen[0].Text.toStdString();
            EXPECT_TRUE(boxes.seen[0].Text.contains(QString::fromUtf8(" elemet sorolt fel, a program nem olvasta végig")))
                << boxes.seen[0].Text.toStdString();
        } else if (!c.stop) {
            EXPECT_EQ(result, TFormWebDavBrowser::mrAbort);
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_TRUE(boxes.seen[0].Text.startsWith(
                QString::fromUtf8("Hiba történt a könyvtár beolvasása közben!\r\n"
                                  "A felhő szervere a vártnál jóval hosszabb választ adott")))
                << boxes.seen[0].Text.toStdString();
            EXPECT_LT(served.load(), 64ll << 20);
        } else {
            EXPECT_EQ(result, TFormWebDavBrowser::mrCancel);
            ASSERT_NE(stoppedAt, std::chrono::steady_clock::time_point{});
            EXPECT_LT(ended - stoppedAt, std::chrono::seconds(2));
            EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        }
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
}

// A folder deleted in the dialog is never what Választ returns, also when nothing is selected
// afterwards.
TEST(WebDavBrowser, ADeletedFolderIsNeverChosen) {
    REQUIRE_WEBDAV(env);
    RemoteTree remote(env);
    Boxes boxes;
    boxes.confirm = mbYes;
    TFormWebDavBrowser b;
    remote.Setup(b);
    b.SetSelectedPath("/alpha");
    WhenShown(b, [&] {
        EXPECT_EQ(SelectedText(b), "alpha");
        QTest::mouseClick(Button(b, "btnDeleteFolder"), Qt::LeftButton);
        Tree(b)->clearSelection();
        QTest::mouseClick(Button(b, "btnSelect"), Qt::LeftButton);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrOk);
    EXPECT_FALSE(fs::exists(remote.Disk("alpha")));
    EXPECT_EQ(b.SelectedPath(), "/");
}

// A folder of 20,000 subfolders: the window keeps answering while they are read and put into the
// tree, sorted.
TEST(WebDavBrowserWaits, AFolderOfTwentyThousandSubfoldersKeepsTheWindowAnswering) {
    REQUIRE_WEBDAV(env);
    std::string responses = Folder("/files/u/");
    for (int i = 20000; i > 0; --i) responses += Folder("/files/u/mappa-" + std::to_string(i) + "/");
    Canned canned(env, [&](const std::string&) { return TlsTestServer::Reply(207, Multistatus(responses)); });
    Boxes boxes;
    TFormWebDavBrowser b;
    canned.Setup(b, env);
    QStringList shown, children;
    WhenShown(b, [&] {
        shown = ChildTexts(Top(b));
        ScrollToTheEnd(Tree(b));
        children = ChildTexts(Top(b));
        b.done(TFormWebDavBrowser::mrCancel);
    });
    GapMeter meter;
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_LT(meter.longest, 500);
    // The view is given the rows a share at a time; scrolled to its end, it shows them all.
    EXPECT_LT(shown.size(), 20000);
    EXPECT_EQ(shown, children.mid(0, shown.size()));
    ASSERT_EQ(children.size(), 20000);
    EXPECT_EQ(children.first(), "mappa-1");
    EXPECT_EQ(children[1], "mappa-10");
    EXPECT_TRUE(boxes.seen.empty());
}

// In a folder of 20,000 subfolders, folders past the rows shown first are reached all the same:
// a preselected one is shown and selected, a new one is selected after the reload, and deleting
// it removes its row.
TEST(WebDavBrowserWaits, FoldersPastTheFirstRowsShownArePreselectedMadeAndDeleted) {
    REQUIRE_WEBDAV(env);
    std::string responses = Folder("/files/u/");
    for (int i = 20000; i > 0; --i) responses += Folder("/files/u/mappa-" + std::to_string(i) + "/");
    bool made = false;
    Canned canned(env, [&](const std::string& request) {
        if (request.rfind("MKCOL /files/u/zuzm%C3%B3/ ", 0) == 0) {
            made = true;
            return TlsTestServer::Reply(201);
        }
        if (request.rfind("DELETE /files/u/zuzm%C3%B3/ ", 0) == 0) return TlsTestServer::Reply(204);
        if (request.rfind("PROPFIND /files/u/ ", 0) != 0) return TlsTestServer::Reply(207, Multistatus(""));
        return TlsTestServer::Reply(207, Multistatus(responses + (made ? Folder("/files/u/zuzm%C3%B3/") : "")));
    });
    Boxes boxes;
    boxes.confirm = mbYes;
    TFormWebDavBrowser b;
    canned.Setup(b, env);
    b.SetSelectedPath("/mappa-5000/");
    WhenShown(b, [&] {
        const QModelIndex root = Top(b);
        EXPECT_EQ(SelectedText(b), "mappa-5000");
        EXPECT_EQ(b.findChild<QLabel*>("lblSelectedNodeData")->text(), "/mappa-5000/");
        EXPECT_LT(Tree(b)->model()->rowCount(root), 20000);
        Tree(b)->setCurrentIndex(root);
        AnswerInputBox(QString::fromUtf8("zuzmó"));
        Button(b, "btnCreateFolder")->click();
        EXPECT_EQ(SelectedText(b), QString::fromUtf8("zuzmó"));
        EXPECT_EQ(b.SelectedPath(), QString::fromUtf8("/zuzmó/"));
        Button(b, "btnDeleteFolder")->click();
        EXPECT_EQ(SelectedText(b), Text(root));
        EXPECT_FALSE(Child(root, QString::fromUtf8("zuzmó")).isValid());
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    EXPECT_EQ(boxes.Texts(), QStringList({QString::fromUtf8("Biztos, hogy törli a zuzmó könyvtárat és annak teljes tartalmát?"),
                                          QString::fromUtf8("zuzmó könyvtár sikeresen törölve!")}));
}

// A preselected folder inside one that sorts past the rows shown first: the folder on the way
// becomes a row, is expanded, and the folder inside it is the current row.
TEST(WebDavBrowserWaits, APreselectedPathThroughAFolderPastTheFirstRowsShown) {
    REQUIRE_WEBDAV(env);
    std::string responses = Folder("/files/u/");
    for (int i = 3000; i > 0; --i) responses += Folder("/files/u/mappa-" + std::to_string(i) + "/");
    Canned canned(env, [&](const std::string& request) {
        if (request.rfind("PROPFIND /files/u/mappa-2500/ ", 0) == 0)
            return TlsTestServer::Reply(207, Multistatus(Folder("/files/u/mappa-2500/") + Folder("/files/u/mappa-2500/belso/")));
        if (request.rfind("PROPFIND /files/u/ ", 0) != 0) return TlsTestServer::Reply(207, Multistatus(""));
        return TlsTestServer::Reply(207, Multistatus(responses));
    });
    TFormWebDavBrowser b;
    canned.Setup(b, env);
    b.SetSelectedPath("/mappa-2500/belso/");
    WhenShown(b, [&] {
        const QModelIndex way = Child(Top(b), "mappa-2500");
        EXPECT_TRUE(way.isValid()) << "the folder on the way is not a row";
        EXPECT_TRUE(way.isValid() && Tree(b)->isExpanded(way));
        EXPECT_TRUE(way.isValid() && Tree(b)->currentIndex() == Child(way, "belso"));
        EXPECT_EQ(SelectedText(b), "belso");
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
}

// A listing of 50,000 entries (the folder and its subfolders, as many as a listing may hold)
// while 8 other threads keep the machine busy: the window never waits 100 ms or more while the
// listing is read and shown, and scrolled to its end the dialog shows all 49,999 subfolders;
// Mégsem (in the waiting box) and a termination request end the listing within a second without
// opening the dialog. It runs with no other test beside it.
TEST(WebDavBrowserWaits, AFiftyThousandEntryListingOnABusyMachineAnswersTheWindowAndAStop) {
    REQUIRE_WEBDAV(env);
    InstallTerminationHandling();
    std::string responses = Folder("/files/u/");
    for (int i = 49999; i > 0; --i) responses += Folder("/files/u/mappa-" + std::to_string(i) + "/");
    const std::string answer = TlsTestServer::Reply(207, Multistatus(responses));
    struct Case {
        const char* name;
        int afterMs;  // after the waiting box shows
        std::function<void(QProgressDialog&)> stop;
    } cases[] = {
        {"read to its end", 0, nullptr},
        {"Mégsem", 0, [](QProgressDialog& box) { QTest::mouseClick(box.findChild<QPushButton*>(), Qt::LeftButton); }},
        {"termination request in the wait", 200, [](QProgressDialog&) { std::raise(SIGTERM); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Canned canned(env, [&](const std::string&) { return answer; });
        Boxes boxes;
        TFormWebDavBrowser b;
        canned.Setup(b, env);
        int children = -1;
        GapMeter* meter = nullptr;
        WhenShown(b, [&] {
            // Read and shown: the measuring ends, and the listing is scrolled through to its end.
            if (meter) meter->Stop();
            ScrollToTheEnd(Tree(b));
            children = Tree(b)->model()->rowCount(Top(b));
            b.done(TFormWebDavBrowser::mrCancel);
        });
        std::chrono::steady_clock::time_point stoppedAt{};
        if (c.stop) StopTheWait(c.afterMs, c.stop, &stoppedAt);
        int result = -1;
        qint64 longest = -1;
        {
            BusyMachine busy(8);
            GapMeter gaps;
            gaps.timer.setInterval(5);
            gaps.timer.setTimerType(Qt::PreciseTimer);
            meter = &gaps;
            result = b.Execute();
            gaps.Stop();
            meter = nullptr;
            longest = gaps.longest;
        }
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_LT(longest, 100);
        EXPECT_TRUE(boxes.seen.empty()) << boxes.Texts().join("\n").toStdString();
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(TerminationPending());
        if (!c.stop) {
            EXPECT_EQ(result, TFormWebDavBrowser::mrCancel);
            EXPECT_EQ(children, 49999);
        } else {
            EXPECT_NE(result, TFormWebDavBrowser::mrOk);
            EXPECT_EQ(children, -1) << "the dialog opened";
            ASSERT_NE(stoppedAt, std::chrono::steady_clock::time_point{}) << "the stop came too late";
            EXPECT_LT(ended - stoppedAt, std::chrono::seconds(1));
        }
    }
}

// --- hrefs that are no child of the folder listed ---

// A listing of Archivum that also names the account root, another user's folder, paths that climb
// with ".." (plain or encoded), a grandchild and a folder beside it: only Archivum's own children
// are shown, and neither the listing nor a deletion ever sends a request outside the folder.
TEST(WebDavBrowserAnswers, OnlyTheFoldersOwnChildrenAreShownAndNothingIsAskedOutsideIt) {
    REQUIRE_WEBDAV(env);
    std::string host;
    const std::string root = "/remote.php/dav/files/alice/", archivum = root + "Archivum/";
    Canned canned(env, [&](const std::string& request) {
        if (request.rfind("DELETE ", 0) == 0) return TlsTestServer::Reply(204);
        if (request.rfind("PROPFIND " + root + " ", 0) == 0)
            return TlsTestServer::Reply(207, Multistatus(Folder(root) + Folder(archivum)));
        if (request.rfind("PROPFIND " + archivum + " ", 0) != 0) return TlsTestServer::Reply(207, Multistatus(""));
        return TlsTestServer::Reply(
            207, Multistatus(Folder(archivum) + Folder(root) + Folder("https://" + host + root) +
                             Folder("/remote.php/dav/files/bob/") + Folder(archivum + "../") +
                             Folder(archivum + "%2e%2e/") + Folder(archivum + "..%2F..%2Fbob/") +
                             Folder(archivum + "./") + Folder(archivum + "2023/januar/") +
                             Folder(root + "Archivumx/") + Folder(archivum + "2023/") + Folder(archivum + "%32023/") +
                             Folder("https://" + host + root + "%41rchivum/2024/")));
    });
    host = canned.server.host();
    Boxes boxes;
    boxes.confirm = mbYes;
    TFormWebDavBrowser b;
    canned.Setup(b, env, Q(root));
    b.SetSelectedPath("/Archivum");
    WhenShown(b, [&] {
        const QModelIndex folder = Child(Top(b), "Archivum");
        ASSERT_TRUE(folder.isValid());
        EXPECT_EQ(ChildTexts(folder), QStringList({"2023", "2024"}));
        for (const char* name : {"2023", "2024"}) {
            Tree(b)->setCurrentIndex(Child(folder, name));
            Button(b, "btnDeleteFolder")->click();
        }
        EXPECT_EQ(Tree(b)->model()->rowCount(folder), 0);
        // Paths outside the files root, or climbing out of it, are never sent.
        EXPECT_FALSE(b.DeleteRemoteFolder(Q(root)));
        EXPECT_FALSE(b.DeleteRemoteFolder(Q(archivum + "../../bob/")));
        EXPECT_FALSE(b.DeleteRemoteFolder(Q(archivum + "..%2F..%2Fbob/")));
        EXPECT_FALSE(b.CreateRemoteFolder("/remote.php/dav/files/bob/x/"));
        EXPECT_TRUE(b.Propfind("/remote.php/dav/files/").isEmpty());
        b.done(TFormWebDavBrowser::mrCancel);
    });
    EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
    QStringList lines;
    for (const auto& r : canned.server.requests()) lines << Q(r.substr(0, r.find("\r\n")));
    EXPECT_EQ(lines, QStringList({"PROPFIND " + Q(root) + " HTTP/1.0", "PROPFIND " + Q(archivum) + " HTTP/1.0",
                                  "DELETE " + Q(archivum) + "2023/ HTTP/1.1", "DELETE " + Q(archivum) + "2024/ HTTP/1.1"}));
    EXPECT_EQ(boxes.Texts(), QStringList({QString::fromUtf8("Biztos, hogy törli a 2023 könyvtárat és annak teljes tartalmát?"),
                                          QString::fromUtf8("2023 könyvtár sikeresen törölve!"),
                                          QString::fromUtf8("Biztos, hogy törli a 2024 könyvtárat és annak teljes tartalmát?"),
                                          QString::fromUtf8("2024 könyvtár sikeresen törölve!")}));
}

// --- names with "%", "#", "?", "+", accents and bytes that are no UTF-8, on the three servers ---

namespace {

std::string ReadAllBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Folders named "100% kész", "Ünnep #1 50% ?+" and one whose name holds the byte F5 (no UTF-8):
// the folder holding them is listed whole on every server, each can be chosen and an upload into
// the path chosen lands in it, and in the odd one a folder can be made and deleted.
TEST(WebDavBrowserNames, OddNamesAreListedChosenUploadedIntoMadeAndDeletedOnEveryServer) {
    const std::vector<WebDavTestEnv> servers = AllWebDavServers();
    if (servers.empty()) GTEST_SKIP() << "no WebDAV test service running";
    const std::string percent = "100% k\xC3\xA9sz", feast = "\xC3\x9Cnnep #1 50% ?+", noUtf8 = "Gy\xF5r";
    TestTempDir tmp;
    std::ofstream(tmp / "egy.zip", std::ios::binary) << "egy archiv";
    for (const WebDavTestEnv& env : servers) {
        SCOPED_TRACE(env.prefix);
        RemoteTree remote(env);
        // Made through the server (a name that is no UTF-8 cannot be typed in the dialog).
        for (const std::string& name : {percent, feast, noUtf8}) remote.Request("MKCOL", EncodePathSegment(name) + "/", 201);
        Boxes boxes;
        boxes.confirm = mbYes;
        TFormWebDavBrowser b;
        remote.Setup(b);
        std::map<std::string, QString> chosen;
        WhenShown(b, [&] {
            const QModelIndex root = Top(b);
            const QStringList texts = ChildTexts(root);
            EXPECT_TRUE(texts.contains(Q(percent)) && texts.contains(Q(feast)) && texts.contains("alpha"))
                << texts.join("|").toStdString();
            QModelIndex odd;
            for (const QString& text : texts)
                if (text.startsWith("Gy")) odd = Child(root, text);
            EXPECT_TRUE(odd.isValid()) << texts.join("|").toStdString();
            for (const auto& [name, item] : {std::pair{percent, Child(root, Q(percent))}, std::pair{feast, Child(root, Q(feast))},
                                             std::pair{noUtf8, odd}}) {
                if (!item.isValid()) continue;
                Tree(b)->setCurrentIndex(item);
                chosen[name] = b.SelectedPath();
            }
            if (!odd.isValid()) return b.done(TFormWebDavBrowser::mrCancel);
            // A folder made in the odd one, then deleted.
            Tree(b)->setCurrentIndex(odd);
            AnswerInputBox(QString::fromUtf8("új"));
            Button(b, "btnCreateFolder")->click();
            EXPECT_TRUE(fs::is_directory(remote.Disk(noUtf8 + "/\xC3\xBAj")));
            EXPECT_EQ(SelectedText(b), QString::fromUtf8("új"));
            if (SelectedText(b) == QString::fromUtf8("új")) Button(b, "btnDeleteFolder")->click();
            EXPECT_FALSE(fs::exists(remote.Disk(noUtf8 + "/\xC3\xBAj")));
            b.done(TFormWebDavBrowser::mrCancel);
        });
        EXPECT_EQ(b.Execute(), TFormWebDavBrowser::mrCancel);
        EXPECT_FALSE(boxes.Texts().join("|").contains(QString::fromUtf8("Hiba"))) << boxes.Texts().join("|").toStdString();
        // The upload road's remote path: the folder as chosen, "/", the file name as one segment.
        TNextcloudClient client(Q("https://" + env.host) + Q(remote.rootPath).chopped(1), Q(remote.user),
                                Q(remote.password), remote.Connection());
        for (const std::string& name : {percent, feast, noUtf8}) {
            SCOPED_TRACE(chosen[name].toStdString());
            ASSERT_FALSE(chosen[name].isEmpty());
            try {
                EXPECT_TRUE(client.UploadFile(Q((tmp / "egy.zip").string()), chosen[name] + "/egy.zip"));
            } catch (const EWebDavError& e) {
                ADD_FAILURE() << e.what();
            }
            EXPECT_EQ(ReadAllBytes(remote.Disk(name + "/egy.zip")), "egy archiv");
        }
    }
}
