#include "frmDeleteDB.h"

#include "common/AppTermination.h"
#include "Firebird.h"
#include "MemTable.h"
#include "catalogue/SelectedRowsScope.h"
#include "catalogue/ZelDBGridV2.h"
#include "common/ZelFunctions.h"
#include "data/dmData.h"
#include "common/welWindows.h"
#include "common/FolderTree.h"
#include "common/LongWork.h"

#include "ui_frmDeleteDB.h"
#include "ui_tmpDBFilter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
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

const QString kConfirmationWarning = QStringLiteral(
    "FIGYELMEZTETÉS!\r\nEz a művelet véglegesen törli a kijelölt adatbázisokat, valamint az azokhoz tartozó "
    "összes dokumentumot is (a kapcsolódó könyvtár tartalma el fog veszni).\r\nAz adatok nem állíthatók "
    "vissza!");
const QString kConfirmationQuestion = QStringLiteral(
    "\r\n\r\nKérjük, győződjön meg róla, hogy rendelkezik biztonsági mentéssel a kijelölt "
    "adatbázisokról.\r\n\r\nBiztosan végre akarja hajtani a törlést?");

// The deletion question, naming every ticked company-year (also those the combos hide) in
// catalogue order: "name (id) year" a line.
QString ConfirmationFor(TMemTable* table) {
    QStringList ticked;
    if (table) {
        const bool filtered = table->Filtered();
        table->SetFiltered(false);
        for (int i = 0; i < table->RecordCount(); ++i) {
            if (table->Value(i, QStringLiteral("DB_SELECTED")).toInt() != 1) continue;
            const QVariant year = table->Value(i, QStringLiteral("DB_DATAYEAR"));
            ticked << QStringLiteral("%1 (%2) %3").arg(table->Value(i, QStringLiteral("CEG_NAME")).toString(),
                                                       table->Value(i, QStringLiteral("CEG_STRID")).toString(),
                                                       year.isNull() ? QString() : year.toString());
        }
        table->SetFiltered(filtered);
    }
    if (ticked.isEmpty()) return kConfirmationWarning + kConfirmationQuestion;
    return kConfirmationWarning + QStringLiteral("\r\n\r\nTörlésre kijelölt cég évek (%1):\r\n").arg(ticked.size()) +
           ticked.join(QStringLiteral("\r\n")) + kConfirmationQuestion;
}

// The folder held by `fd` and every folder above it, up to "/", by identity.
std::vector<TFileId> ChainOf(int fd) {
    std::vector<TFileId> chain;
    TFd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    while (cur.Valid()) {
        struct stat st {};
        if (::fstat(cur.Get(), &st) != 0) break;
        const TFileId id = TFileId::Of(st);
        if (!chain.empty() && chain.back() == id) break;  // "/" is its own parent
        chain.push_back(id);
        cur = TFd(::openat(cur.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return chain;
}

bool Holds(const std::vector<TFileId>& chain, TFileId id) { return std::find(chain.begin(), chain.end(), id) != chain.end(); }

// The path a descriptor's folder has now, for a box.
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
    if (ShowMessageBox(ConfirmationFor(Table()), TMsgIcon::Warning, mbYes | mbNo, mbNo) != mbYes) return;
    DeleteSelected();
}

struct TFormDeleteDB::TDocumentFolder {
    QString Named;          // root/company/year, as the installation names it
    bool Present = false;   // false: there is no folder (nor link) to remove
    TFd Folder;             // the company-year's folder, O_PATH; not valid for a dangling link
    TFileId Id;
    TFd Parent;             // the folder that holds it
    std::string Name;       // its name there
    bool Link = false;      // the year's name is a link, removed after the folder it leads to
    TFd Company;            // the company's folder holding the link
    std::string LinkName;
    TFileId LinkId;
    // The folder where it lies, for a box: the named path, and where a link led to.
    QString Shown() const {
        if (!Link || !Folder.Valid()) return Named;
        return QStringLiteral("%1 (a hivatkozás célja: %2)").arg(Named, PathOfDescriptor(Folder.Get()));
    }
};

std::unique_ptr<TFormDeleteDB::TDocumentFolder> TFormDeleteDB::CheckedDocumentFolder(const std::vector<TCompanyYearRow>& rows) const {
    TMemTable* table = Table();
    const TDBInfo& db = Data->ServerSettings;
    const int dbId = table->FieldByName(QStringLiteral("DB_ID")).toInt();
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

    auto out = std::make_unique<TDocumentFolder>();
    QString rootPath = db.DocPath;
    while (rootPath.size() > 1 && rootPath.endsWith(QLatin1Char('/'))) rootPath.chop(1);
    const QString companyPath = rootPath + QLatin1Char('/') + strId;
    out->Named = companyPath + QLatin1Char('/') + year;
    auto unreachable = [&](const QString& path, int error) {
        refuse(QStringLiteral("a(z) %1 mappa nem érhető el (%2).").arg(path, SystemText(error)));
    };

    // The documents root is the folder the settings name, wherever it lies; below it the
    // company's and the year's folders are opened one by one, a link followed only under the
    // link rule. What is opened here is what is removed later: nothing is looked up by name again.
    TFd root(::open(QFile::encodeName(rootPath).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        if (errno == ENOENT) return out;  // no documents at all
        unreachable(rootPath, errno);
    }
    // What neither the company's folder nor the company-year's may be, hold, or lie inside: the
    // root, the program folder, the home folder (these three they may lie inside), any other
    // company's folder and any other company-year's folder, each as a run would reach it.
    struct TGuarded {
        std::vector<TFileId> chain;  // the folder and those above it
        QString what;
        bool mayHoldIt;
        bool sameCompany;  // a folder of the same company: not judged against the company's folder
    };
    std::vector<TGuarded> guarded;
    auto addGuarded = [&](int fd, const QString& what, bool mayHoldIt, bool sameCompany) {
        std::vector<TFileId> chain = ChainOf(fd);
        if (!chain.empty()) guarded.push_back({std::move(chain), what, mayHoldIt, sameCompany});
    };
    addGuarded(root.Get(), QStringLiteral("a dokumentumok mappája (%1)").arg(rootPath), true, false);
    for (const QString& path : {QDir::cleanPath(AppFolder), QDir::homePath()}) {
        TFd fd(::open(QFile::encodeName(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (fd.Valid()) addGuarded(fd.Get(), QStringLiteral("a(z) %1 mappa").arg(path), true, false);
    }
    QStringList companiesSeen;
    for (const TCompanyYearRow& row : rows) {
        if (UnsafePathComponent(row.StrId)) continue;
        TNamedFolder otherCompany = OpenNamedFolder(root.Get(), QFile::encodeName(row.StrId).toStdString());
        if (!otherCompany.Fd.Valid()) continue;
        const QString otherPath = rootPath + QLatin1Char('/') + row.StrId;
        if (row.StrId != strId && !companiesSeen.contains(row.StrId)) {
            companiesSeen.append(row.StrId);
            addGuarded(otherCompany.Fd.Get(), QStringLiteral("egy másik cég mappája (%1)").arg(otherPath), false, false);
        }
        if (row.DbId == dbId || (row.StrId == strId && row.Year == year) || UnsafePathComponent(row.Year)) continue;
        TNamedFolder otherYear = OpenNamedFolder(otherCompany.Fd.Get(), QFile::encodeName(row.Year).toStdString());
        if (otherYear.Fd.Valid())
            addGuarded(otherYear.Fd.Get(),
                       QStringLiteral("egy másik cég év dokumentummappája (%1)").arg(otherPath + QLatin1Char('/') + row.Year), false,
                       row.StrId == strId);
    }
    auto check = [&](int fd, const QString& shown, bool company) {
        const std::vector<TFileId> chain = ChainOf(fd);
        if (chain.empty()) return;
        for (const TGuarded& g : guarded) {
            if (company && g.sameCompany) continue;
            if (Holds(g.chain, chain.front()))
                refuse(QStringLiteral("a(z) %1 mappa %2, vagy azt tartalmazza.").arg(shown, g.what));
            if (!g.mayHoldIt && Holds(chain, g.chain.front()))
                refuse(QStringLiteral("a(z) %1 mappa ezen belül van: %2.").arg(shown, g.what));
        }
    };

    TNamedFolder company = OpenNamedFolder(root.Get(), QFile::encodeName(strId).toStdString());
    if (company.Refused) refuse(LinkRefusalText(companyPath, company));
    if (company.Error == ENOENT) return out;
    if (company.Error != 0) unreachable(companyPath, company.Error);
    check(company.Fd.Get(), companyPath, true);
    const std::string yearName = QFile::encodeName(year).toStdString();
    TNamedFolder folder = OpenNamedFolder(company.Fd.Get(), yearName);
    if (folder.Refused) refuse(LinkRefusalText(out->Named, folder));
    if (folder.Error != 0 && !(folder.Error == ENOENT && folder.ThroughLink)) {
        if (folder.Error == ENOENT) return out;
        unreachable(out->Named, folder.Error);
    }
    out->Present = true;
    out->Link = folder.ThroughLink;
    out->LinkId = folder.LinkId;
    out->LinkName = yearName;
    if (!folder.Fd.Valid()) {
        // A link that leads nowhere: only the link is there to remove.
        out->Company = std::move(company.Fd);
        return out;
    }
    out->Folder = std::move(folder.Fd);
    out->Id = folder.Id;
    check(out->Folder.Get(), out->Shown(), false);

    // Where it is removed from: its own folder, found through ".." and known again by its name.
    if (!out->Link) {
        out->Parent = std::move(company.Fd);
        out->Name = yearName;
    } else {
        out->Company = std::move(company.Fd);
        out->Parent = TFd(::openat(out->Folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        const QString real = PathOfDescriptor(out->Folder.Get());
        out->Name = QFile::encodeName(QFileInfo(real).fileName()).toStdString();
        struct stat st {};
        if (!out->Parent.Valid() || out->Name.empty() ||
            ::fstatat(out->Parent.Get(), out->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !(TFileId::Of(st) == out->Id))
            refuse(QStringLiteral("nem állapítható meg, melyik mappában van a dokumentummappa (%1).").arg(out->Shown()));
    }
    // What can be known before the database is dropped: the folders it is removed from may be
    // written in, and the folder itself may be read and emptied (or made so by its owner).
    auto mayWrite = [&](int fd, const QString& path) {
        if (::access(DescriptorPath(fd).c_str(), W_OK | X_OK) != 0) unreachable(path, errno);
    };
    mayWrite(out->Parent.Get(), PathOfDescriptor(out->Parent.Get()));
    if (out->Link) mayWrite(out->Company.Get(), companyPath);
    struct stat st {};
    if (::fstat(out->Folder.Get(), &st) != 0) unreachable(out->Shown(), errno);
    if (st.st_uid != ::geteuid() && ::access(DescriptorPath(out->Folder.Get()).c_str(), R_OK | W_OK | X_OK) != 0)
        unreachable(out->Shown(), errno);
    return out;
}

void TFormDeleteDB::DropCurrentDatabase() {
    TMemTable* table = Table();
    const TDBInfo& db = Data->ServerSettings;
    const QString dbPath = table->FieldByName(QStringLiteral("DB_PATH")).toString();
    Fb::ConnectParams params;
    params.Database = Data->DatabaseConnection(dbPath);
    params.UserName = db.UserName;
    params.Password = db.Password;
    RunLongWork(RowWait("delete.drop", params.Database), [&params](const TStopToken&) {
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
    });
}

TLongWork TFormDeleteDB::RowWait(const char* where, const QString& what) {
    TLongWork how;
    how.Where = where;
    how.What = what;
    // Megszakítás (and a termination request, which presses it) stops the run before the next
    // company-year; the one in work is deleted to its end.
    how.StopAsked = [this] { return abort_; };
    how.Poll = [this] {
        QCoreApplication::processEvents();
        if (abort_) dui->btnAbort->setEnabled(false);
    };
    return how;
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
        // Every company-year of the catalogue, ticked or not: a document folder is checked
        // against all of theirs.
        std::vector<TCompanyYearRow> rows;
        {
            const bool filtered = table->Filtered();
            table->SetFiltered(false);
            for (int i = 0; i < table->RecordCount(); ++i) {
                const QVariant year = table->Value(i, QStringLiteral("DB_DATAYEAR"));
                rows.push_back({table->Value(i, QStringLiteral("DB_ID")).toInt(), table->Value(i, QStringLiteral("CEG_STRID")).toString(),
                                year.isNull() ? QString() : year.toString()});
            }
            table->SetFiltered(filtered);
        }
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
                    const std::unique_ptr<TDocumentFolder> folder = CheckedDocumentFolder(rows);
                    DropCurrentDatabase();
                    const int dbId = table->FieldByName(QStringLiteral("DB_ID")).toInt();
                    RunLongWork(RowWait("delete.unregister", QString::number(dbId)),
                                [dbId](const TStopToken&) { Data->UnregisterDatabase(dbId); });
                    RemoveDocumentFolder(*folder);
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

void TFormDeleteDB::RemoveDocumentFolder(TDocumentFolder& folder) {
    if (!folder.Present) return;
    // A large folder takes long: the walk runs beside the window, which keeps painting and takes
    // the click on Megszakítás (and a termination request, which acts as that click). Neither
    // stops the removal: the company-year in work is deleted to its end, and the run stops before
    // the next one.
    try {
        if (folder.Folder.Valid()) {
            RunLongWork(RowWait("delete.walk", folder.Shown()), [&folder](const TStopToken&) {
                RemoveFolderContents(folder.Folder.Get());
                RemoveEmptyFolderAt(folder.Parent.Get(), folder.Name, folder.Id);
            });
        }
        if (folder.Link) {
            // The link last, when it is still the link that was followed.
            struct stat st {};
            if (::fstatat(folder.Company.Get(), folder.LinkName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) throw ETreeRemoval(errno, std::string());
            } else if (!(TFileId::Of(st) == folder.LinkId)) {
                throw ETreeRemoval::Changed(std::string());
            } else if (::unlinkat(folder.Company.Get(), folder.LinkName.c_str(), 0) != 0 && errno != ENOENT) {
                throw ETreeRemoval(errno, std::string());
            }
        }
    } catch (const ETreeRemoval& e) {
        TMemTable* table = Table();
        QString text =
            QStringLiteral("A(z) %1 cég %2. évének adatbázisa és a RIVEDEVA.GDB-ben lévő sora már törölve van, de a "
                           "dokumentummappája nem törölhető teljesen. Ez a mappa megmaradt: %3")
                .arg(table->FieldByName(QStringLiteral("CEG_NAME")).toString(),
                     table->FieldByName(QStringLiteral("DB_DATAYEAR")).toString(), folder.Shown());
        if (!e.Where().empty()) text += QStringLiteral("\r\nA törlés itt akadt el: %1").arg(QFile::decodeName(QByteArray::fromStdString(e.Where())));
        text += QStringLiteral("\r\n%1\r\nA megmaradt mappát kézzel kell törölni.").arg(e.Reason());
        throw std::runtime_error(text.toStdString());
    }
}

void TFormDeleteDB::DeleteFolderTree(const QString& path, const std::function<void()>& betweenEntries) {
    QString clean = QDir::cleanPath(path);
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/'))) clean.chop(1);
    const QByteArray native = QFile::encodeName(clean);
    const int slash = int(native.lastIndexOf('/'));
    const QByteArray parent = slash > 0 ? native.left(slash) : (slash == 0 ? QByteArray("/") : QByteArray("."));
    const std::string name = native.mid(slash + 1).toStdString();
    if (name.empty() || name == "." || name == "..") throw std::runtime_error("Érvénytelen mappa: " + clean.toStdString());

    TFd parentDir(::open(parent.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentDir.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return;  // no folder there: already deleted
        throw ETreeRemoval(errno, std::string());
    }
    TFd folder(::openat(parentDir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        throw ETreeRemoval(errno, std::string());
    }
    struct stat st {};
    if (::fstat(folder.Get(), &st) != 0) throw ETreeRemoval(errno, std::string());
    if (S_ISLNK(st.st_mode)) {
        // A link in the folder's place: the link goes, what it points to stays.
        if (::unlinkat(parentDir.Get(), name.c_str(), 0) != 0 && errno != ENOENT) throw ETreeRemoval(errno, std::string());
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;  // not a folder: there is no folder to delete
    RemoveFolderContents(folder.Get(), betweenEntries);
    RemoveEmptyFolderAt(parentDir.Get(), name, TFileId::Of(st));
}
