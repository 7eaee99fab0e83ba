// The deletion of company-years through the real deletion form (offscreen, shown), timed, and the
// trees of small files that compare-delete.sh gives it and `rm -rf`.
//
//   delete_bench --make DIR FILES
//       makes the folder DIR holding FILES small files (100 bytes each, 1,000 to a subfolder)
//   delete_bench --install DIR --user NAME --password TEXT --rows CEG_STRID/DB_DATAYEAR,...
//       logs in to the installation whose program folder is DIR, ticks the rows, presses
//       "Kijelölt cég évek törlése" and answers the confirmation Igen. Prints the run's time, how
//       often the window painted meanwhile (it is asked to every 10 ms) and the longest time the
//       run went without looking at pending events; last line "seconds <run time>".
//       Exit status 0 when the rows and their document folders are gone, else 1; 2 for a wrong
//       command line.
#include "BenchLogin.h"
#include "MemTable.h"
#include "common/MessageBox.h"
#include "data/dmData.h"
#include "delete/frmDeleteDB.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: delete_bench --make DIR FILES\n"
                 "       delete_bench --install DIR --user NAME --password TEXT --rows CEG_STRID/DB_DATAYEAR,...\n");
    return 2;
}

// One line of the report, out at once (compare-delete.sh reads the last one).
void Say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int Make(const QString& folder, long files) {
    const std::string root = QFile::encodeName(folder).toStdString();
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(root.c_str());
        return 1;
    }
    const std::string content(100, 'x');
    constexpr long kPerFolder = 1000;
    for (long made = 0, sub = 0; made < files; ++sub) {
        const std::string dir = root + "/irat" + std::to_string(sub);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            std::perror(dir.c_str());
            return 1;
        }
        for (long i = 0; i < kPerFolder && made < files; ++i, ++made) {
            const std::string file = dir + "/dokumentum" + std::to_string(i) + ".pdf";
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, content.data(), content.size()) != ssize_t(content.size())) {
                std::perror(file.c_str());
                return 1;
            }
            ::close(fd);
        }
    }
    return 0;
}

// Counts the paints of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++paints;
        return QObject::eventFilter(watched, event);
    }
};

int Delete(const QMap<QString, QString>& opt) {
    TBenchLogin login(opt["--install"], opt["--user"], opt["--password"]);
    TData& data = login.data;
    bool unexpectedBox = false;
    SetMessageBoxHandler([&](const TMessageBoxRequest& box) {
        if (box.Buttons & mbYes) return int(mbYes);
        unexpectedBox = true;
        Say(QStringLiteral("box: %1").arg(QString(box.Text).replace("\r\n", " | ")));
        return int(mbOK);
    });
    std::unique_ptr<TFormDeleteDB> form(TFormDeleteDB::Create(nullptr));
    if (!form) throw std::runtime_error("the deletion form could not be made");
    form->show();
    QCoreApplication::processEvents();

    TMemTable* table = data.kmCegEv;
    QStringList wanted = opt["--rows"].split(',', Qt::SkipEmptyParts);
    QStringList folders, databases;
    for (int i = 0; i < table->RecordCount(); ++i) {
        const QString strId = table->Value(i, "CEG_STRID").toString();
        const QString year = table->Value(i, "DB_DATAYEAR").toString();
        if (wanted.removeAll(strId + "/" + year) == 0) continue;
        table->SetValue(i, "DB_SELECTED", 1);
        folders << QDir::cleanPath(data.ServerSettings.DocPath + "/" + strId + "/" + year);
        databases << TData::LocalDatabaseFile(table->Value(i, "DB_PATH").toString());
    }
    // A row's folder is being removed once its database is gone (no event is looked at between
    // the drop and the removal) and while the folder is still there.
    const auto removing = [&] {
        for (qsizetype i = 0; i < folders.size(); ++i)
            if (!QFileInfo::exists(databases[i]) && QFileInfo::exists(folders[i])) return true;
        return false;
    };
    if (!wanted.isEmpty()) throw std::runtime_error("no such company-year: " + wanted.join(", ").toStdString());

    // The window is asked to paint every 10 ms; the gaps between the timer's turns are the
    // times the run went without looking at pending events (a local installation: the database
    // files are looked at to tell the folder's removal from the database's drop).
    PaintCounter counter;
    form->installEventFilter(&counter);
    QElapsedTimer sinceTurn;
    qint64 longestGap = 0, longestRemovalGap = 0;
    bool wasRemoving = false;
    QTimer painter;
    painter.setInterval(10);
    QObject::connect(&painter, &QTimer::timeout, [&] {
        if (form->Running()) {
            const qint64 gap = sinceTurn.elapsed();
            longestGap = std::max(longestGap, gap);
            if (wasRemoving) longestRemovalGap = std::max(longestRemovalGap, gap);
        }
        sinceTurn.restart();
        wasRemoving = form->Running() && removing();
        form->update();
    });
    painter.start();
    sinceTurn.start();

    QElapsedTimer timer;
    timer.start();
    const int paintsBefore = counter.paints;
    form->btnDeleteClick();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    painter.stop();

    bool left = unexpectedBox;
    for (const QString& folder : folders) {
        if (QFileInfo::exists(folder)) {
            Say(QStringLiteral("left: %1").arg(folder));
            left = true;
        }
    }
    for (int i = 0; i < table->RecordCount(); ++i)
        if (table->Value(i, "DB_SELECTED").toInt() != 0) left = true;
    Say(QStringLiteral("paints during the run: %1").arg(counter.paints - paintsBefore));
    Say(QStringLiteral("longest time without looking at events: %1 ms (while a folder was removed: %2 ms)")
            .arg(longestGap)
            .arg(longestRemovalGap));
    Say(QStringLiteral("seconds %1").arg(seconds, 0, 'f', 3));
    return left ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 3 && args[0] == "--make") {
        bool ok = false;
        const long files = args[2].toLong(&ok);
        return ok && files >= 0 ? Make(args[1], files) : Usage();
    }
    QMap<QString, QString> opt;
    for (int i = 0; i + 1 < args.size(); i += 2) {
        if (!args[i].startsWith("--")) return Usage();
        opt.insert(args[i], args[i + 1]);
    }
    if (args.size() % 2 != 0) return Usage();
    for (const char* required : {"--install", "--user", "--password", "--rows"})
        if (!opt.contains(required)) return Usage();
    int result = 1;
    if (!Guarded([&] { result = Delete(opt); })) return 1;
    return result;
}
