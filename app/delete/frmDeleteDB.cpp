#include "frmDeleteDB.h"

#include "common/AppTermination.h"
#include "Firebird.h"
#include "MemTable.h"
#include "catalogue/SelectedRowsScope.h"
#include "catalogue/ZelDBGridV2.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"
#include "common/welWindows.h"

#include "ui_frmDeleteDB.h"
#include "ui_tmpDBFilter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::function<void()>& ProcessMessagesHook() {
    static std::function<void()> hook;
    return hook;
}

void ProcessMessages() {
    if (ProcessMessagesHook()) ProcessMessagesHook()();
    else QCoreApplication::processEvents();
}

// While a document folder is removed, pending events are looked at after every
// kEntriesPerClockRead entries once kEventsEveryMs have passed since the last look, so that the
// window repaints and takes the click on Megszakítás without the looks slowing the removal down.
constexpr qint64 kEventsEveryMs = 25;
constexpr int kEntriesPerClockRead = 64;

const QString kConfirmation = QStringLiteral(
    "FIGYELMEZTETÉS!\r\nEz a művelet véglegesen törli a kijelölt adatbázisokat, valamint az azokhoz tartozó "
    "összes dokumentumot is (a kapcsolódó könyvtár tartalma el fog veszni).\r\nAz adatok nem állíthatók "
    "vissza!\r\n\r\nKérjük, győződjön meg róla, hogy rendelkezik biztonsági mentéssel a kijelölt "
    "adatbázisokról.\r\n\r\nBiztosan végre akarja hajtani a törlést?");

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Removes the folder `name` inside the open folder `parentFd` with everything in it. Every step is
// relative to an open folder, so no path grows beyond a single name and no link is followed.
// `betweenEntries` runs after every entry removed. The type the listing gives saves a look at
// each entry; only where the file system does not give it is the entry looked at.
void RemoveFolderAt(int parentFd, const std::string& name, const std::function<void()>& betweenEntries) {
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        // A folder the user may not read: give it back to its owner, as far as allowed.
        ::fchmodat(parentFd, name.c_str(), S_IRWXU, 0);
        fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) RaiseLastOSError(errno);
    Fd dir(fd);
    struct stat st {};
    // Entries of a write-protected folder cannot be removed: make it writable (failure ignored).
    if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, st.st_mode | S_IRWXU);

    struct Entry {
        std::string name;
        unsigned char type;
    };
    std::vector<Entry> entries;
    {
        const int listFd = ::dup(fd);
        if (listFd < 0) RaiseLastOSError(errno);
        DIR* d = ::fdopendir(listFd);
        if (!d) {
            const int e = errno;
            ::close(listFd);
            RaiseLastOSError(e);
        }
        errno = 0;
        while (dirent* entry = ::readdir(d)) {
            const char* n = entry->d_name;
            if (!(n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) entries.push_back({n, entry->d_type});
            errno = 0;
        }
        const int e = errno;
        ::closedir(d);
        if (e != 0) RaiseLastOSError(e);
    }
    for (const auto& entry : entries) {
        bool folder = entry.type == DT_DIR;
        if (entry.type == DT_UNKNOWN) {
            struct stat es {};
            if (::fstatat(fd, entry.name.c_str(), &es, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                RaiseLastOSError(errno);
            }
            folder = S_ISDIR(es.st_mode);
        }
        if (folder) RemoveFolderAt(fd, entry.name, betweenEntries);
        else if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) RaiseLastOSError(errno);
        if (betweenEntries) betweenEntries();
    }
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) RaiseLastOSError(errno);
}

QString NormalisedDatabasePath(const QString& path) {
    const QFileInfo info(TData::LocalDatabaseFile(path.trimmed()));
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

}  // namespace

std::function<void()> TFormDeleteDB::SetProcessMessagesHook(std::function<void()> hook) {
    return std::exchange(ProcessMessagesHook(), std::move(hook));
}

TFormDeleteDB::TFormDeleteDB(QWidget* parent) : TTemplateDBFilter(parent), dui(std::make_unique<Ui::TFormDeleteDB>()) {
    auto* panel = new QWidget(ui->pnlBottom);
    dui->setupUi(panel);
    ui->layBottom->addWidget(panel);
    dui->btnAbort->hide();
    connect(dui->btnDelete, &QPushButton::clicked, this, [this] { Guarded([&] { btnDeleteClick(); }); });
    connect(dui->btnAbort, &QPushButton::clicked, this, [this] { btnAbortClick(); });
    InstallKeyPreview();
}

TFormDeleteDB::~TFormDeleteDB() = default;

void TFormDeleteDB::btnAbortClick() { abort_ = true; }

void TFormDeleteDB::btnDeleteClick() {
    if (running_) return;
    // An irreversible deletion is for administrators only.
    if (!Data || Data->CurrentUser.Admin == 0) {
        ShowMessageBox(QStringLiteral("A cég évek törléséhez adminisztrátori jogosultság szükséges!"), TMsgIcon::Error,
                       mbOK, mbOK);
        return;
    }
    if (ShowMessageBox(kConfirmation, TMsgIcon::Warning, mbYes | mbNo, mbNo) != mbYes) return;
    DeleteSelected();
}

QString TFormDeleteDB::CheckedDocumentFolder() const {
    TMemTable* table = Table();
    const TDBInfo& db = Data->ServerSettings;
    const QString strId = table->FieldByName(QStringLiteral("CEG_STRID")).toString();
    const QVariant yearValue = table->FieldByName(QStringLiteral("DB_DATAYEAR"));
    const QString year = yearValue.isNull() ? QString() : yearValue.toString();
    auto refuse = [&](const QString& reason) {
        throw std::runtime_error(QStringLiteral("A(z) %1 cég %2. évének törlése nem biztonságos, a törlés leáll: %3")
                                     .arg(table->FieldByName(QStringLiteral("CEG_NAME")).toString(), year, reason)
                                     .toStdString());
    };
    if (UnsafePathComponent(strId) || UnsafePathComponent(year))
        refuse(QStringLiteral("a dokumentummappa neve (%1/%2) nem használható.").arg(strId, year));

    // The registry database itself is never dropped.
    QString dbPath = table->FieldByName(QStringLiteral("DB_PATH")).toString();
    const bool sameDatabase =
        db.IP.isEmpty() ? NormalisedDatabasePath(dbPath) == NormalisedDatabasePath(db.DBPath)
                        : QDir::cleanPath(dbPath.trimmed().replace(QLatin1Char('\\'), QLatin1Char('/')))
                                  .compare(QDir::cleanPath(QString(db.DBPath).trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'))),
                                           Qt::CaseInsensitive) == 0;
    if (sameDatabase) refuse(QStringLiteral("az adatbázis útvonala a RIVEDEVA.GDB útvonalával egyezik."));

    QString root = db.DocPath;
    if (!root.endsWith(QLatin1Char('/'))) root += QLatin1Char('/');
    const QString folder = root + strId + QLatin1Char('/') + year;
    // The folder must lie strictly inside the documents root, whatever links lie on the way.
    const QString canonicalRoot = QFileInfo(db.DocPath).canonicalFilePath();
    const QFileInfo company(root + strId);
    if (canonicalRoot.isEmpty() || !company.exists()) return folder;  // nothing there to delete
    const QString canonicalCompany = company.canonicalFilePath();
    if (!canonicalCompany.startsWith(canonicalRoot + QLatin1Char('/')) ||
        canonicalCompany.size() <= canonicalRoot.size() + 1)
        refuse(QStringLiteral("a dokumentummappa (%1) nem a dokumentumok mappáján belül van.").arg(folder));
    return canonicalCompany + QLatin1Char('/') + year;
}

void TFormDeleteDB::DropCurrentDatabase() {
    TMemTable* table = Table();
    const TDBInfo& db = Data->ServerSettings;
    const QString dbPath = table->FieldByName(QStringLiteral("DB_PATH")).toString();
    Fb::ConnectParams params;
    params.Database = Data->DatabaseConnection(dbPath);
    params.UserName = db.UserName;
    params.Password = db.Password;
    Fb::Attachment ibDBDelete;
    try {
        ibDBDelete.Open(params);
        ibDBDelete.Drop();
    } catch (...) {
        // Never keep holding a database whose drop failed.
        if (ibDBDelete.IsOpen()) {
            try {
                ibDBDelete.Close();
            } catch (...) {
            }
        }
        throw;
    }
}

void TFormDeleteDB::DeleteSelected() {
    TMemTable* table = Table();
    if (!table || !Data) return;
    const TCursor oldCursor = SetScreenCursor(crHourGlass);
    // Only the ticked rows, the grid suspended, until the run is over.
    std::optional<TSelectedRowsScope> selected;
    // A termination request during the run acts as Abort; the program ends once the run has
    // stopped and the form is back at rest.
    std::optional<TTerminationGuard> termination;
    std::exception_ptr failure;
    try {
        selected.emplace(table, [this] { FilterChange(); });
        if (table->RecordCount() == 0) {
            ShowMessageBox(QStringLiteral("Nincs kiválasztva egy cég év sem törlésre!"), TMsgIcon::Warning, mbOK, mbOK);
        } else {
            // While the run goes on, only the abort button takes input.
            running_ = true;
            termination.emplace([this] { btnAbortClick(); });
            LockCatalogue(true);
            dui->btnDelete->hide();
            dui->btnAbort->show();
            dui->btnAbort->setEnabled(true);
            abort_ = false;
            table->First();
            dui->pbDelete->setRange(0, table->RecordCount());
            int number = 0;
            while (!table->Eof()) {
                ++number;
                dui->pbDelete->setValue(number);
                dui->lblDataYear->setText(
                    QStringLiteral("Év: %1").arg(table->FieldByName(QStringLiteral("DB_DATAYEAR")).toUInt()));
                dui->lblCompany->setText(
                    QStringLiteral("Cég: %1").arg(table->FieldByName(QStringLiteral("CEG_NAME")).toString()));
                ProcessMessages();
                if (abort_) {
                    dui->btnAbort->setEnabled(false);
                    break;
                }
                try {
                    const QString folder = CheckedDocumentFolder();
                    DropCurrentDatabase();
                    Data->UnregisterDatabase(table->FieldByName(QStringLiteral("DB_ID")).toInt());
                    RemoveDocumentFolder(folder);
                } catch (const std::exception& e) {
                    ShowMessageBox(MessageOfException(e), TMsgIcon::Error, mbOK, mbOK);
                    break;
                }
                if (abort_) {
                    dui->btnAbort->setEnabled(false);
                    break;
                }
                table->Next();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // Back to rest in every case, with a fresh catalogue.
    try {
        SetScreenCursor(oldCursor);
        dui->btnAbort->hide();
        dui->btnDelete->show();
        running_ = false;
        LockCatalogue(false);
        selected.reset();
        dui->lblDataYear->setText(QStringLiteral("Év:"));
        dui->lblCompany->setText(QStringLiteral("Cég:"));
        dui->pbDelete->setValue(0);
        Data->LoadCompanyYears();
    } catch (...) {
        running_ = false;
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

void TFormDeleteDB::RemoveDocumentFolder(const QString& folder) {
    // A large folder takes long: the window keeps painting and takes the click on Megszakítás
    // (and a termination request, which acts as that click). Neither stops the removal: the
    // company-year in work is deleted to its end, and the run stops before the next one.
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    int removed = 0;
    DeleteFolderTree(folder, [&] {
        if (++removed % kEntriesPerClockRead != 0 || sinceEvents.elapsed() < kEventsEveryMs) return;
        QCoreApplication::processEvents();
        if (abort_) dui->btnAbort->setEnabled(false);
        sinceEvents.restart();
    });
}

void TFormDeleteDB::DeleteFolderTree(const QString& path, const std::function<void()>& betweenEntries) {
    QString clean = QDir::cleanPath(path);
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
    const QByteArray native = QFile::encodeName(clean);
    const int slash = int(native.lastIndexOf('/'));
    const QByteArray parent = slash > 0 ? native.left(slash) : (slash == 0 ? QByteArray("/") : QByteArray("."));
    const std::string name = native.mid(slash + 1).toStdString();
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("Érvénytelen mappa: " + clean.toStdString());

    const int parentFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;  // no folder there: already deleted
        RaiseLastOSError(errno);
    }
    Fd parentDir(parentFd);
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        RaiseLastOSError(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        // A link in the folder's place: the link goes, what it points to stays.
        if (::unlinkat(parentFd, name.c_str(), 0) != 0) RaiseLastOSError(errno);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;  // not a folder: there is no folder to delete
    RemoveFolderAt(parentFd, name, betweenEntries);
}
