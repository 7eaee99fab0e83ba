// Helpers of the backup settings form tests: the form on a fixture installation, a snapshot of
// the catalogue's state, a small HTTPS peer that answers the cloud login and counts it, and a
// driver that plays a user's steps inside nested modal loops.
#pragma once

#include "BackupTestSupport.h"
#include "TlsTestServer.h"
#include "WebDavTestEnv.h"
#include "backup/frmBackup.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLocale>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

namespace settings_test {

using backup_test::Q;

// What the catalogue shows: its filter, the current row, the rows shown and every row's mark.
struct CatalogueState {
    QString filter;
    bool filtered = false;
    bool suspended = false;
    int currentId = -1;
    QList<int> visible;
    std::map<int, int> marks;  // DB_ID -> DB_SELECTED, every row of the catalogue
    bool operator==(const CatalogueState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const CatalogueState& s) {
    os << "filter '" << s.filter.toStdString() << "' " << (s.filtered ? "on" : "off")
       << (s.suspended ? " suspended" : "") << ", current " << s.currentId << ", shown";
    for (int id : s.visible) os << ' ' << id;
    os << ", marks";
    for (const auto& [id, mark] : s.marks) os << ' ' << id << '=' << mark;
    return os;
}

inline CatalogueState Capture(TMemTable* t) {
    CatalogueState s;
    s.filter = t->Filter();
    s.filtered = t->Filtered();
    s.suspended = t->ControlsDisabled();
    s.currentId = t->CurrentIndex() >= 0 ? t->FieldByName("DB_ID").toInt() : -1;
    s.visible = VisibleIds(t);
    // Every row's mark: the filter off for a moment, then back with the same current row.
    const TMemTable::TBookmark current = t->GetBookmark();
    t->SetFiltered(false);
    for (int i = 0; i < t->RecordCount(); ++i) s.marks[t->Value(i, "DB_ID").toInt()] = t->Value(i, "DB_SELECTED").toInt();
    t->SetFiltered(s.filtered);
    if (current != TMemTable::NoBookmark) t->GotoBookmark(current);
    return s;
}

// A stand-in for the cloud service's login that answers 200 exactly to the expected user and
// password (UTF-8, Basic) on the expected files root, 401 to anything else, and counts requests.
class LoginPeer {
public:
    explicit LoginPeer(const WebDavTestEnv& env) : server_(Options(env, this)) {}
    void Expect(const QString& user, const QString& password) {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = "/remote.php/dav/files/" + EncodePathSegment(user.toStdString());
        auth_ = "Basic " + QByteArray((user + ":" + password).toUtf8()).toBase64().toStdString();
    }
    std::string Host() const { return server_.host(); }
    int Requests() { return int(server_.requests().size()); }
    std::vector<std::string> RequestLines() {
        std::vector<std::string> lines;
        for (const auto& r : server_.requests()) lines.push_back(r.substr(0, r.find("\r\n")));
        return lines;
    }

private:
    static TlsTestServer::Options Options(const WebDavTestEnv& env, LoginPeer* self) {
        TlsTestServer::Options o = TlsTestServer::SignedFor(env);
        o.foldersExist = false;  // the login check is what it counts
        o.respond = [self](const std::string& request) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            const bool ok = request.rfind("PROPFIND " + self->path_ + "/ HTTP/1.1\r\n", 0) == 0 &&
                            request.find("\r\nAuthorization: " + self->auth_ + "\r\n") != std::string::npos;
            return ok ? TlsTestServer::Multistatus(0, true) : TlsTestServer::Reply(401);
        };
        return o;
    }
    std::mutex mutex_;
    std::string path_, auth_;
    TlsTestServer server_;
};

// Plays steps one after another: each waits until its condition holds, then runs its action
// from a fresh timer call, so that an action may open a modal loop of its own while the later
// steps go on being played inside it.
class Driver {
public:
    struct Step {
        std::string name;
        std::function<bool()> ready;
        std::function<void()> action;
    };
    Driver() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
    }
    Driver& Then(std::string name, std::function<bool()> ready, std::function<void()> action) {
        steps_.push_back({std::move(name), std::move(ready), std::move(action)});
        return *this;
    }
    void Start() {
        since_ = std::chrono::steady_clock::now();
        timer_.start();
    }
    bool Done() const { return steps_.empty(); }
    // The step that waits, for the failure message of a test that did not get through.
    std::string Waiting() const { return steps_.empty() ? std::string() : steps_.front().name; }
    // How long one step may wait for its condition before the driver gives up (and closes every
    // modal window so that the test ends).
    std::chrono::seconds patience{240};

private:
    void Tick() {
        if (steps_.empty()) {
            timer_.stop();
            return;
        }
        if (std::chrono::steady_clock::now() - since_ > patience) {
            ADD_FAILURE() << "the step '" << steps_.front().name << "' waited in vain";
            steps_.clear();
            timer_.stop();
            while (QWidget* modal = QApplication::activeModalWidget()) {
                if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->done(0);
                else modal->close();
                QCoreApplication::processEvents();
                if (modal == QApplication::activeModalWidget()) break;
            }
            return;
        }
        if (!steps_.front().ready()) return;
        auto action = std::move(steps_.front().action);
        steps_.pop_front();
        since_ = std::chrono::steady_clock::now();
        QTimer::singleShot(0, [action] { action(); });
    }
    QTimer timer_;
    std::deque<Step> steps_;
    std::chrono::steady_clock::time_point since_;
};

// The visible modal window of a class, or null.
template <class W>
W* ActiveModal() {
    auto* w = qobject_cast<W*>(QApplication::activeModalWidget());
    return w && w->isVisible() ? w : nullptr;
}

}  // namespace settings_test
