#include "frmVerifyFolder.h"
#include "RoadSteps.h"
#include "common/ZelFunctions.h"

#include "manifest/ManifestCodec.h"
#include "MemTable.h"
#include "RoadSteps.h"
#include "common/AppTermination.h"
#include "common/MessageBox.h"
#include "catalogue/ZelDBGridV2.h"
#include "data/dmData.h"
#include "uFiles.h"

#include "ui_frmVerifyFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QSet>
#include <QStyle>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString TFormVerifyFolder::StatusNew = QStringLiteral("ÚJ FÁJL");
const QString TFormVerifyFolder::StatusOk = QStringLiteral("RENDBEN");
const QString TFormVerifyFolder::StatusChanged = QStringLiteral("MEGVÁLTOZOTT");
const QString TFormVerifyFolder::StatusError = QStringLiteral("HIBA");
const QString TFormVerifyFolder::StatusMissing = QStringLiteral("HIÁNYZIK");

namespace {

const QString kManifestName = QStringLiteral("OBTools.dat");

const QList<TMemField>& FileFields() {
    static const QList<TMemField> fields = {
        {QStringLiteral("FILENAME"), QMetaType::QString},
        {QStringLiteral("HASH"), QMetaType::QString},
        {QStringLiteral("STATUS"), QMetaType::QString},
        {QStringLiteral("FILE_HASH"), QMetaType::QString},
    };
    return fields;
}

QList<QVariant> Row(const QString& name, const QString& listed, const QString& status, const QString& digest) {
    return {name, listed, status, digest};
}

std::string Bytes(const QString& path) { return QFile::encodeName(path).toStdString(); }


// The identity of the manifest file `name` of the folder held by `folderFd`, without following a
// link.
TManifestFileId IdAt(int folderFd, const std::string& name) {
    TManifestFileId id;
    struct stat st {};
    if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return id;
    id.Name = name;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
    id.Size = st.st_size;
    id.ModifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ChangedNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// The manifest's name for a file or folder name of the walk.
QString EntryOf(QString name) {
    name.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return name;
}

}  // namespace

TFormVerifyFolder::TFormVerifyFolder(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TFormVerifyFolder>()) {
    ui->setupUi(this);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    ui->btnVerify->setIcon(style()->standardIcon(QStyle::SP_DialogApplyButton));
    ui->splMain->setStretchFactor(1, 1);
    ui->splMain->setSizes({260, width() - 260});

    kmFiles_ = new TMemTable(this);
    kmFiles_->setObjectName(QStringLiteral("kmFiles"));
    ui->dbgFiles->SetDataSet(kmFiles_);
    ui->dbgFiles->SetPopulateHandler([this](TZelDBGridV2* sender, const QString& field, const QString& direction) {
        dbgFilesPopulate(sender, field, direction);
    });

    // The folder tree: folders only, hidden ones too, following changes on disk.
    treeModel_ = new QFileSystemModel(this);
    treeModel_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::Drives);
    treeModel_->setRootPath(QStringLiteral("/"));
    ui->shTree->setModel(treeModel_);
    for (int c = 1; c < treeModel_->columnCount(); ++c) ui->shTree->hideColumn(c);
    // The tree starts at the folder verified last, else at the home folder: current at once (so
    // that focus does not move it to the top), taken up as a click would once the window is up
    // unless something else was chosen first, and kept in view while the tree fills.
    const QString verified = Data ? Data->ReadSettingStr(QStringLiteral("VerifyFolder"), QString()) : QString();
    const QString start = QDir::cleanPath(QFileInfo(verified).isDir() ? verified : QDir::homePath());
    ui->shTree->setCurrentIndex(treeModel_->index(start));
    const auto atStart = [this, start] {
        const QModelIndex current = ui->shTree->currentIndex();
        return current.isValid() && treeModel_->filePath(current) == start;
    };
    QTimer::singleShot(0, this, [this, start, atStart] {
        if (!atStart() || reading_ || kmFiles_->RecordCount() > 0) return;
        ui->shTree->scrollTo(ui->shTree->currentIndex(), QAbstractItemView::PositionAtCenter);
        Guarded([&] { shTreeChange(start); });
    });
    // The tree fills and sorts itself for a while after it opens; meanwhile the start folder is
    // brought back into view whenever rows move it out.
    auto opened = std::make_shared<QElapsedTimer>();
    opened->start();
    const auto keepInView = [this, atStart, opened] {
        if (opened->elapsed() < 3000 && atStart())
            ui->shTree->scrollTo(ui->shTree->currentIndex(), QAbstractItemView::EnsureVisible);
    };
    connect(treeModel_, &QFileSystemModel::directoryLoaded, this, keepInView);
    connect(treeModel_, &QAbstractItemModel::rowsInserted, this, keepInView);
    connect(treeModel_, &QAbstractItemModel::layoutChanged, this, keepInView);
    connect(ui->shTree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
        Guarded([&] { shTreeChange(current.isValid() ? treeModel_->filePath(current) : QString()); });
    });
    // Remembered for the next time the form opens.
    connect(ui->btnVerify, &QPushButton::clicked, this, [this] {
        const QString folder = treeModel_->filePath(ui->shTree->currentIndex());
        if (!reading_ && Data && !folder.isEmpty())
            Guarded([&] { Data->WriteSettingStr(QStringLiteral("VerifyFolder"), folder); });
    });

    // Why the chosen folder cannot be verified, below the button.
    lblReason_ = new QLabel(ui->grpDirectory);
    lblReason_->setObjectName(QStringLiteral("lblReason"));
    lblReason_->setWordWrap(true);
    lblReason_->hide();
    ui->layDirectory->addWidget(lblReason_, 2, 0, 1, 2);

    connect(ui->btnVerify, &QPushButton::clicked, this, [this] { Guarded([&] { btnVerifyClick(); }); });
    connect(ui->chkHideSysFiles, &QCheckBox::toggled, this, [this] { Guarded([&] { FiltersClick(); }); });
    connect(ui->chkHideAlapDir, &QCheckBox::toggled, this, [this] { Guarded([&] { FiltersClick(); }); });
    FormCreate();
    // Every column starts as wide as its title needs; the user may widen or narrow each.
    ui->dbgFiles->FitColumnsToTitles();
}

TFormVerifyFolder::~TFormVerifyFolder() = default;

void TFormVerifyFolder::FormCreate() {
    ui->btnVerify->setEnabled(false);
    kmFiles_->LoadFrom(FileFields(), {});
    ui->dfElteres->setText(QLocale().toString(0));
}

std::string TFormVerifyFolder::FindManifestAt(int folderFd) {
    if (folderFd < 0) return {};
    const int listing = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
        if (listing >= 0) ::close(listing);
        return {};
    }
    std::string chosen;
    QString chosenText;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        const QString text = QFile::decodeName(e->d_name);
        if (text.compare(kManifestName, Qt::CaseInsensitive) != 0) continue;
        struct stat st {};
        if (::fstatat(folderFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // The exact spelling first, else the first name in sorted order.
        if (text == kManifestName) {
            chosen = name;
            break;
        }
        if (chosen.empty() || NameLessNoCase(text, chosenText)) {
            chosen = name;
            chosenText = text;
        }
    }
    ::closedir(d);
    return chosen;
}

void TFormVerifyFolder::ShowReason(const QString& reason) {
    lblReason_->setText(reason);
    lblReason_->setVisible(!reason.isEmpty());
}

void TFormVerifyFolder::ClearRows() {
    kmFiles_->SortOn(QString());
    kmFiles_->LoadFrom(FileFields(), {});
    ui->pbProgress->setValue(0);
    differences_ = 0;
    ui->dfElteres->setText(QLocale().toString(differences_));
}

void TFormVerifyFolder::ShowHeader(const TManifestList* manifest) {
    const auto value = [&](const char* key) { return manifest ? manifest->Header(QLatin1String(key)) : QString(); };
    ui->dfVersion->setText(value(kManifestVersion));
    ui->dfComputerID->setText(value(kManifestComputerId));
    ui->dfCreatedAt->setText(value(kManifestCreatedAt));
    ui->dfCompanyID->setText(value(kManifestCompanyId));
    ui->dfDataYear->setText(value(kManifestDataYear));
}

void TFormVerifyFolder::SelectFolder(const QString& path) {
    const QModelIndex index = path.isEmpty() ? QModelIndex() : treeModel_->index(QDir::cleanPath(path));
    if (!index.isValid() || index == ui->shTree->currentIndex()) {
        if (!index.isValid()) ui->shTree->selectionModel()->clearCurrentIndex();
        shTreeChange(index.isValid() ? treeModel_->filePath(index) : QString());
        return;
    }
    ui->shTree->setCurrentIndex(index);
}

std::optional<TManifestList> TFormVerifyFolder::ReadManifest(const std::string& name) {
    const TManifestFileId id = IdAt(folder_.Get(), name);
    if (manifest_ && !id.Name.empty() && id == manifestId_) return manifest_;
    manifest_.reset();
    const QString passPhrase = ManifestPassPhrase();
    std::optional<TManifestList> read;
    if (id.Size <= kResponsiveReadSize) {
        read = ReadManifestAt(folder_.Get(), name, passPhrase);
    } else {
        // A large one: the window keeps answering, the progress bar following the read.
        struct TRestoreProgress {
            QProgressBar* bar;
            int max, value;
            ~TRestoreProgress() {
                bar->setMaximum(max);
                bar->setValue(value);
            }
        } restore{ui->pbProgress, ui->pbProgress->maximum(), ui->pbProgress->value()};
        ui->pbProgress->setMaximum(1000);
        ui->pbProgress->setValue(0);
        try {
            Answering([&](const std::function<bool()>& answer) {
                read = ReadManifestAt(folder_.Get(), name, passPhrase, [&](std::uint64_t done, std::uint64_t total) {
                    ui->pbProgress->setValue(total ? int(done * 1000 / total) : 0);
                    return answer();
                });
            });
        } catch (const EManifestReadAborted&) {
            return std::nullopt;
        }
    }
    manifest_ = std::move(read);
    manifestId_ = id;
    return manifest_;
}

void TFormVerifyFolder::Answering(const std::function<void(const std::function<bool()>& answer)>& work) {
    reading_ = true;
    abandon_ = false;
    struct TRestore {
        TFormVerifyFolder& f;
        QString text;
        bool enabled;
        ~TRestore() {
            f.reading_ = false;
            f.ui->btnVerify->setText(text);
            f.ui->btnVerify->setEnabled(enabled);
            f.ui->grpFilters->setEnabled(true);
            f.ui->dbgFiles->setEnabled(true);
            // What was asked for meanwhile is taken up once this handler has returned.
            if (f.closeAfterRead_) {
                f.closeAfterRead_ = false;
                QTimer::singleShot(0, &f, [form = &f] { form->reject(); });
            } else if (f.pendingFolder_) {
                QTimer::singleShot(0, &f, [form = &f, path = *f.pendingFolder_] { Guarded([&] { form->shTreeChange(path); }); });
            }
            f.pendingFolder_.reset();
        }
    } restore{*this, ui->btnVerify->text(), ui->btnVerify->isEnabled()};
    ui->btnVerify->setText(QStringLiteral("Megszakítás"));
    ui->btnVerify->setEnabled(true);
    // The rows stay as they are meanwhile.
    ui->grpFilters->setEnabled(false);
    ui->dbgFiles->setEnabled(false);
    // The end of the program abandons the work too.
    work([this] {
        QCoreApplication::processEvents();
        return !abandon_ && !ProgramEnding();
    });
}

void TFormVerifyFolder::reject() {
    if (reading_) {
        abandon_ = true;
        closeAfterRead_ = true;
        return;
    }
    QDialog::reject();
}

void TFormVerifyFolder::shTreeChange(const QString& path) {
    if (reading_) {
        abandon_ = true;
        pendingFolder_ = path;
        return;
    }
    ui->dfDirectory->setText(path);
    // The rows of another folder would read as this one's.
    ClearRows();
    folder_.Reset();
    QString refusal;
    if (!path.isEmpty()) {
        obt::steps::Report(obt::steps::TStepKind::Open, "verify.open-folder", Bytes(path));
        // Under the link rule, as every folder a road uses: a link put under the chosen name by
        // someone who does not own the folder it leads to is not followed.
        const TNamedFolder found = OpenFolderPath(path);
        if (found.Refused) refusal = LinkRefusalText(path, found);
        else if (found.Fd.Valid()) folder_.Reset(::openat(found.Fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    const std::string manifestFile = FindManifestAt(folder_.Get());
    ui->btnVerify->setEnabled(!manifestFile.empty());
    if (manifestFile.empty()) {
        ShowHeader(nullptr);
        ShowReason(path.isEmpty()        ? QString()
                   : !refusal.isEmpty() ? refusal
                                        : QStringLiteral("A mappában nincs obtools.dat, ezért nem ellenőrizhető: csak "
                                                   "önállóan kicsomagolható archívum kibontott mappája ellenőrizhető."));
        return;
    }
    ShowReason(QString());
    try {
        const std::optional<TManifestList> manifest = ReadManifest(manifestFile);
        ShowHeader(manifest ? &*manifest : nullptr);
    } catch (const EManifestUnreadable& e) {
        // Opened to no manifest: nothing of it is shown. Ellenőrzés says it again in a box.
        ShowHeader(nullptr);
        ShowReason(QString::fromUtf8(e.what()));
    }
}

void TFormVerifyFolder::btnVerifyClick() {
    if (reading_) {
        abandon_ = true;
        ui->btnVerify->setEnabled(false);  // the request is noticed
        return;
    }
    const QString folder = ui->dfDirectory->text();
    if (folder.isEmpty()) return;
    const QString dir = WithTrailingSlash(folder);
    ClearRows();

    // The folder opened when it was chosen, never its name again.
    const std::string manifestFile = FindManifestAt(folder_.Get());
    if (manifestFile.empty())
        throw std::system_error(ENOENT, std::generic_category(),
                                "Cannot open file \"" + Bytes(dir + kManifestName) + "\"");
    const std::optional<TManifestList> read = ReadManifest(manifestFile);
    if (!read) return;  // abandoned: no rows
    const TManifestList& manifest = *read;

    ui->pbProgress->setMaximum(1);
    ui->pbProgress->setValue(0);
    std::optional<TVerifyOutcome> outcome = DigestFiles(manifest);
    if (!outcome) {  // abandoned: no rows
        ClearRows();
        return;
    }
    QList<QList<QVariant>> rows = std::move(outcome->Rows);
    QSet<QString> seen = std::move(outcome->Seen);
    const std::vector<TFolderFailure>& failures = outcome->Failures;
    differences_ = outcome->Differences;

    // Folders that could not be looked into, each a row of its own; the files the manifest lists
    // below them were not looked at.
    QSet<QString> unlisted;  // folded entry names of those folders, ending in "\"
    for (const TFolderFailure& failure : failures) {
        const QString entry = EntryOf(failure.Name);
        // An entry that could not be examined may be a listed file: its row shows the digest.
        const QString listed = entry.endsWith(QLatin1Char('\\')) ? QString() : manifest.Value(entry);
        rows.append(Row(failure.Name.isEmpty() ? folder : failure.Name, listed, StatusError, QString()));
        ++differences_;
        unlisted.insert(entry.toCaseFolded());
        seen.insert(entry.toCaseFolded());
    }
    const auto belowUnlisted = [&](const QString& foldedName) {
        if (unlisted.isEmpty()) return false;
        if (unlisted.contains(QString())) return true;
        for (qsizetype at = foldedName.indexOf(QLatin1Char('\\')); at >= 0; at = foldedName.indexOf(QLatin1Char('\\'), at + 1))
            if (unlisted.contains(foldedName.left(at + 1))) return true;
        return unlisted.contains(foldedName);
    };

    // Files that the manifest lists and the folder lacks (a name listed twice counts once).
    for (int i = manifest.HeaderCount(); i < manifest.Lines().size(); ++i) {
        const QString name = manifest.NameAt(i);
        const QString listed = manifest.ValueAt(i);
        if (name.isEmpty() || listed.isEmpty()) continue;
        const QString folded = name.toCaseFolded();
        if (seen.contains(folded) || manifest.IndexOfName(name) != i) continue;
        QString shown = name;
        shown.replace(QLatin1Char('\\'), QLatin1Char('/'));
        rows.append(Row(shown, listed, belowUnlisted(folded) ? StatusError : StatusMissing, QString()));
        ++differences_;
    }

    kmFiles_->LoadFrom(FileFields(), rows);
    rows = {};  // the table holds them now
    ui->dfElteres->setText(QLocale().toString(differences_));
    if (kmFiles_->RecordCount() <= kResponsiveFitRows)
        ui->dbgFiles->AutoFitColumns();
    else
        Answering([&](const std::function<bool()>& answer) { ui->dbgFiles->AutoFitColumns(answer); });
}

std::optional<TFormVerifyFolder::TVerifyOutcome> TFormVerifyFolder::DigestFiles(const TManifestList& manifest) {
    const int dir = folder_.Get();
    // The helper thread's work and what it leaves; the window only reads `total` and `done`
    // meanwhile, the rest once the thread has ended.
    struct TShared {
        std::atomic<bool> stop{false};
        std::atomic<int> total{0}, done{0};
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        std::exception_ptr failure;
        TVerifyOutcome outcome;
    } shared;
    const auto goOn = [&shared] { return !shared.stop.load(std::memory_order_relaxed); };
    const auto isManifest = [](const TFoundFile& f) {
        return !f.Name.contains(QLatin1Char('/')) && f.Name.toUpper() == kManifestName.toUpper();
    };
    const auto work = [&] {
        try {
            // The files are counted first, for the progress bar.
            shared.total = CountFiles(
                dir, [&](const std::string& name) { return QFile::decodeName(name.c_str()).toUpper() == kManifestName.toUpper(); },
                goOn);
            TVerifyOutcome& out = shared.outcome;
            WalkFiles(
                dir,
                [&](int folderFd, const std::string& fileName, const TFoundFile& f) {
                    if (isManifest(f)) return;
                    const QString entry = EntryOf(f.Name);
                    QString listed;
                    if (FitsManifestCodePage(entry)) {
                        listed = manifest.Value(entry);
                        out.Seen.insert(entry.toCaseFolded());
                    } else {
                        // The manifest spells such a name with "?" in place of what its code page
                        // lacks: the file cannot be matched, and the spelled name is not missing either.
                        out.Seen.insert(ManifestTextOf(ManifestBytes(entry)).toCaseFolded());
                    }
                    if (listed.isEmpty()) {
                        out.Rows.append(Row(f.Name, listed, StatusNew, QString()));
                    } else {
                        // Read through the folder the walk holds, never again by its path.
                        QString digest, status;
                        try {
                            const std::optional<QString> computed = FileDigestAt(folderFd, fileName, goOn);
                            if (!computed) return;  // abandoned
                            digest = *computed;
                            status = digest == listed ? StatusOk : StatusChanged;
                        } catch (const std::system_error&) {
                            digest.clear();
                            status = StatusError;
                        }
                        if (status != StatusOk) ++out.Differences;
                        out.Rows.append(Row(f.Name, listed, status, digest));
                    }
                    shared.done.fetch_add(1, std::memory_order_relaxed);
                },
                &out.Failures, goOn);
        } catch (...) {
            shared.failure = std::current_exception();
        }
        std::lock_guard lock(shared.mutex);
        shared.ended = true;
        shared.changed.notify_all();
    };
    // Whatever ends this function, the thread is stopped and waited for first.
    struct TJoin {
        TShared& shared;
        std::thread thread;
        ~TJoin() {
            shared.stop = true;
            if (thread.joinable()) thread.join();
        }
    } worker{shared, {}};
    try {
        worker.thread = std::thread(work);
    } catch (const std::system_error&) {
        work();  // no thread to be had: the work is done here, the window waiting
    }

    // The window answers meanwhile; the button, another folder, closing the window or the end
    // of the program stop the thread at its next piece, and the window answers until it has.
    bool abandoned = false;
    Answering([&](const std::function<bool()>& answer) {
        std::unique_lock lock(shared.mutex);
        while (!shared.ended) {
            shared.changed.wait_for(lock, std::chrono::milliseconds(kAnswerMs));
            if (shared.ended) break;
            lock.unlock();
            const int total = shared.total.load(std::memory_order_relaxed);
            if (total > 0 && ui->pbProgress->maximum() != total) ui->pbProgress->setMaximum(total);
            ui->pbProgress->setValue(std::min(shared.done.load(std::memory_order_relaxed), ui->pbProgress->maximum()));
            if (!answer() && !abandoned) {
                abandoned = true;
                shared.stop = true;
            }
            lock.lock();
        }
    });
    if (worker.thread.joinable()) worker.thread.join();
    if (shared.failure) std::rethrow_exception(shared.failure);
    if (abandoned) return std::nullopt;
    const int done = shared.done.load();
    ui->pbProgress->setMaximum(std::max({done, shared.total.load(), 1}));
    ui->pbProgress->setValue(done);
    return std::move(shared.outcome);
}

void TFormVerifyFolder::FiltersClick() {
    if (reading_) return;  // the boxes are disabled meanwhile
    QString expression;
    if (ui->chkHideSysFiles->isChecked()) expression = QStringLiteral("UPPER(filename) LIKE 'KONYVVIZSGALAT*'");
    if (ui->chkHideAlapDir->isChecked()) {
        if (!expression.isEmpty()) expression += QStringLiteral(" AND ");
        expression += QStringLiteral("NOT (UPPER(filename) LIKE '*#ALAP*')");
    }
    kmFiles_->SetFilter(expression);
    kmFiles_->SetFiltered(ui->chkHideSysFiles->isChecked() || ui->chkHideAlapDir->isChecked());
}

void TFormVerifyFolder::dbgFilesPopulate(TZelDBGridV2* /*sender*/, const QString& sortFieldName,
                                         const QString& sortDirection) {
    if (!kmFiles_->Active() || reading_) return;
    kmFiles_->SortOn(sortFieldName, sortDirection == QLatin1String("ASC") ? msoNone : msoDescending);
}
