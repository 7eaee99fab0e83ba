#include "frmWebDavBrowser.h"

#include "common/LongWork.h"
#include "HttpClient.h"
#include "common/AppTermination.h"
#include "common/MessageBox.h"
#include "common/ZelFunctions.h"
#include "ui_frmWebDavBrowser.h"

#include <QApplication>
#include <QCoreApplication>
#include <QCollator>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QStringDecoder>
#include <QSet>
#include <QStyle>
#include <QTreeWidgetItem>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace {

const int kHrefRole = Qt::UserRole;
const int kKindRole = Qt::UserRole + 1;
const int kPlaceholderRole = Qt::UserRole + 2;

const QString kDav = QStringLiteral("DAV:");
const QString kPlaceholderText = QStringLiteral("Betöltés...");


bool IsHex(QChar c) { return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')); }

// A segment as a folder path shows it to the user: decoded, but with a "/" of the name and a "%"
// that would read as an escape left encoded, so that the path names the same folder on the wire.
// A name that is no UTF-8 text stays as the server wrote it: its escapes name its bytes.
QString PathSegment(const QString& segment) {
    const QString name = DecodedDavSegment(segment);
    if (name == segment && segment.contains(QLatin1Char('%'))) return segment;
    QString out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        if (c == QLatin1Char('/'))
            out += QStringLiteral("%2F");
        else if (c == QLatin1Char('%') && i + 2 < name.size() && IsHex(name.at(i + 1)) && IsHex(name.at(i + 2)))
            out += QStringLiteral("%25");
        else
            out += c;
    }
    return out;
}

}  // namespace

TFormWebDavBrowser::TFormWebDavBrowser(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TFormWebDavBrowser>()), FConnection(CloudConnection()) {
    ui->setupUi(this);
    setWindowTitle(AppTitle());
    // Made once: the style reads them from image files each time it is asked.
    FFolderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    FFileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    // Every row is one line of text: a folder of many thousands is laid out without measuring
    // each row.
    ui->tvBrowse->setUniformRowHeights(true);
    connect(ui->tvBrowse, &QTreeWidget::itemExpanded, this, &TFormWebDavBrowser::tvBrowseExpanded);
    connect(ui->tvBrowse, &QTreeWidget::itemSelectionChanged, this, &TFormWebDavBrowser::tvBrowseChange);
    connect(ui->tvBrowse, &QTreeWidget::itemDoubleClicked, this, &TFormWebDavBrowser::tvBrowseDblClick);
    connect(ui->btnCreateFolder, &QPushButton::clicked, this, &TFormWebDavBrowser::btnCreateFolderClick);
    connect(ui->btnDeleteFolder, &QPushButton::clicked, this, &TFormWebDavBrowser::btnDeleteFolderClick);
    connect(ui->btnSelect, &QPushButton::clicked, this, [this] { Choose(); });
    connect(ui->btnCancel, &QPushButton::clicked, this, [this] { done(mrCancel); });
}

TFormWebDavBrowser::~TFormWebDavBrowser() = default;

void TFormWebDavBrowser::SetServer(const QString& value) { FServer = value; }
void TFormWebDavBrowser::SetRootPath(const QString& value) { FRootPath = value; }
void TFormWebDavBrowser::SetUserName(const QString& value) { FUserName = value; }
void TFormWebDavBrowser::SetPassword(const QString& value) { FPassword = value; }
void TFormWebDavBrowser::SetSelectedPath(const QString& value) { FSelectedPath = value; }
void TFormWebDavBrowser::SetConnection(const TCloudConnection& value) { FConnection = value; }

int TFormWebDavBrowser::Execute() {
    RequireCloudServer(FServer);
    FAborted = false;
    FStopped = false;
    FDeleted.clear();
    ui->tvBrowse->clear();
    QTreeWidgetItem* root = AddNode(nullptr, FServer, FRootPath, TWebDavNodeKind::Folder);
    if (ExpandNode(root) && !FSelectedPath.isEmpty()) ExpandPath(FSelectedPath);
    // A failed first read ends the dialog before it is shown; a stopped one too, as Cancel.
    if (FAborted) return FStopped ? mrCancel : mrAbort;
    // A termination request during the first reads: the program is ending.
    if (ProgramEnding() || TerminationPending()) return mrCancel;
    // A large folder is laid out in a turn of its own before the dialog first shows.
    ui->tvBrowse->doItemsLayout();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (ProgramEnding() || TerminationPending()) return mrCancel;
    // Over the window it was opened from, unless the caller has placed it.
    if (!testAttribute(Qt::WA_Moved))
        PlaceOnScreenOf(this, parentWidget() ? parentWidget() : QApplication::activeWindow());
    FShowing = true;
    const int result = exec();
    FShowing = false;
    return result;
}

void TFormWebDavBrowser::reject() { done(mrCancel); }

void TFormWebDavBrowser::Abort() {
    FAborted = true;
    if (FShowing) done(mrAbort);
}

namespace {

const QCollator& NodeCollator() {
    static const QCollator collator(QLocale(QLocale::Hungarian, QLocale::Hungary));
    return collator;
}

}  // namespace

int TFormWebDavBrowser::InsertPosition(QTreeWidgetItem* parent, const QString& text) const {
    // Siblings are kept sorted: the first one after `text` is found by halving.
    const QCollator& collator = NodeCollator();
    int low = 0, high = parent ? parent->childCount() : ui->tvBrowse->topLevelItemCount();
    while (low < high) {
        const int mid = (low + high) / 2;
        const QTreeWidgetItem* sibling = parent ? parent->child(mid) : ui->tvBrowse->topLevelItem(mid);
        if (collator.compare(text, sibling->text(0)) < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

QTreeWidgetItem* TFormWebDavBrowser::AddNode(QTreeWidgetItem* parent, const QString& text, const QString& href,
                                             TWebDavNodeKind kind) {
    const bool folder = kind == TWebDavNodeKind::Folder;
    auto* item = new QTreeWidgetItem(QStringList(text));
    item->setData(0, kHrefRole, href);
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setIcon(0, folder ? FFolderIcon : FFileIcon);
    const int at = InsertPosition(parent, text);
    if (parent)
        parent->insertChild(at, item);
    else
        ui->tvBrowse->insertTopLevelItem(at, item);
    if (folder) AddPlaceholder(item);
    return item;
}

THttpResponse TFormWebDavBrowser::Send(const QString& path, const char* method, bool http10,
                                       std::vector<std::string> headers, std::size_t cap,
                                       const std::function<bool()>& stop) const {
    THttpRequest r;
    r.Method = method;
    r.Host = FServer.toStdString();
    r.Path = path.toStdString();
    r.Http10 = http10;
    r.UserName = FUserName.toStdString();
    r.Password = FPassword.toStdString();
    r.Headers = std::move(headers);
    r.ContentType = "text/xml";
    r.CaFile = FConnection.CaFile.toStdString();
    r.MaxAnswerBytes = cap;
    r.Cancelled = stop;
    // Nothing is ever asked outside the files root the dialog browses, and nothing but a folder
    // below it is deleted.
    if (!InsideRoot(path, std::strcmp(method, "DELETE") != 0)) {
        THttpResponse refused;
        refused.Error = "outside the files root";
        return refused;
    }
    // A listing moves up to its cap; anything else little.
    return CloudSend(r, FConnection, cap > kLookUpAnswerCap ? qint64(cap) : 0);
}

bool TFormWebDavBrowser::InsideRoot(const QString& path, bool rootItself) const {
    if (!path.startsWith(QLatin1Char('/'))) return false;
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (!IsPlainDavSegment(segment)) return false;
    const QList<QByteArray> root = DavPathBytes(FRootPath), asked = DavPathBytes(path);
    if (root.isEmpty() || asked.mid(0, root.size()) != root) return false;
    return rootItself || asked.size() > root.size();
}

TFormWebDavBrowser::TListing TFormWebDavBrowser::ReadFolder(const QString& path) {
    TListing listing;
    // Over the dialog once it shows; before that, over the window that opened it.
    QWidget* over = FShowing ? static_cast<QWidget*>(this) : parentWidget();
    const QString text = QStringLiteral("A könyvtár beolvasása a felhőből...");
    listing.Finished = RunLongWork({"browser.list", path, over, text},
                                       [&](const TStopToken& token) {
                                           const auto stop = token.Test();
                                           listing.Answer = Send(path, "PROPFIND", true, {"Depth: 1"},
                                                                 kListingAnswerCap, stop);
                                           // Read on this thread too: a long answer keeps no window waiting.
                                           if (listing.Answer.Answered && listing.Answer.Error.empty()) {
                                               listing.List =
                                                   ReadMultistatusOf(listing.Answer.Body, stop, kListingEntryCap);
                                               // In the tree's order, so that the nodes are appended.
                                               QCollator collator(QLocale(QLocale::Hungarian, QLocale::Hungary));
                                               std::stable_sort(listing.List.Records.begin(),
                                                                listing.List.Records.end(),
                                                                [&collator](const TSearchRec& a, const TSearchRec& b) {
                                                                    return collator.compare(NodeTextOf(a.Name),
                                                                                            NodeTextOf(b.Name)) < 0;
                                                                });
                                           }
                                       });
    return listing;
}

TMultistatus TFormWebDavBrowser::ReadMultistatusOf(const std::string& body, const std::function<bool()>& stop,
                                                   std::size_t maxResponses) const {
    // Read in place: a listing may be tens of megabytes, not to be held twice.
    TMultistatus list = ReadMultistatus(QByteArray::fromRawData(body.data(), qsizetype(body.size())), stop, maxResponses);
    // Only paths on this server: anything else could carry the credentials elsewhere.
    TSearchRecArray kept;
    for (TSearchRec& rec : list.Records) {
        rec.Name = HrefPath(rec.Name);
        if (rec.Size < 0) rec.Size = 0;  // no length given
        if (!rec.Name.isEmpty()) kept.append(rec);
    }
    list.Records = kept;
    return list;
}

QString TFormWebDavBrowser::Propfind(const QString& path) {
    const TListing listing = ReadFolder(path);
    return listing.Answer.Answered && listing.Answer.Error.empty() ? QString::fromStdString(listing.Answer.Body)
                                                                   : QString();
}

bool TFormWebDavBrowser::CreateRemoteFolder(const QString& path) {
    THttpResponse answer;
    const bool finished = RunLongWork({"browser.create-folder", path, this, QStringLiteral("Könyvtár létrehozása a felhőben...")},
                                          [&](const TStopToken& stop) {
                                              answer = Send(path, "MKCOL", false, {}, 0, stop.Test());
                                          });
    return finished && answer.Error.empty() && answer.Status == 201;
}

bool TFormWebDavBrowser::DeleteRemoteFolder(const QString& path) {
    THttpResponse answer;
    FDeleteStopped = !RunLongWork({"browser.remove-folder", path, this, QStringLiteral("Könyvtár törlése a felhőben...")},
                                      [&](const TStopToken& stop) {
                                          answer = Send(path, "DELETE", false, {}, 0, stop.Test());
                                      });
    return !FDeleteStopped && answer.Error.empty() && answer.Status == 204;
}

QString TFormWebDavBrowser::HrefPath(const QString& href) const {
    if (href.startsWith(QLatin1Char('/'))) return href;
    // An absolute URL is taken only when it names this very server; then its path is used.
    const QString origin = QStringLiteral("https://") + FServer + QLatin1Char('/');
    if (!FServer.isEmpty() && href.startsWith(origin, Qt::CaseInsensitive)) return href.mid(origin.size() - 1);
    return QString();
}

QString TFormWebDavBrowser::PathBelowRoot(const QString& href) const {
    const QList<QByteArray> root = DavPathBytes(FRootPath);
    const QStringList segments = href.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (root.isEmpty() || segments.size() < root.size()) return href;
    for (qsizetype i = 0; i < root.size(); ++i)
        if (DavSegmentBytes(segments[i]) != root[i]) return href;
    QStringList names;
    for (const QString& segment : segments.mid(root.size())) names.append(PathSegment(segment));
    if (names.isEmpty()) return QStringLiteral("/");
    return QLatin1Char('/') + names.join(QLatin1Char('/')) + (href.endsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString());
}

TSearchRecArray TFormWebDavBrowser::ParseMultistatus(const QString& text, bool* webDav) const {
    const TMultistatus list = ReadMultistatusOf(text.toStdString(), {});
    if (webDav) *webDav = list.WellFormed && list.DavRoot;
    return list.Records;
}

QString TFormWebDavBrowser::NodeTextOf(const QString& href) {
    QString path = href;
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return DecodedDavSegment(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}

bool TFormWebDavBrowser::LoadChildren(QTreeWidgetItem* node) {
    const QString href = node->data(0, kHrefRole).toString();
    // A listing may hold tens of thousands of entries: what it leaves is let go on a thread of its
    // own, so that freeing it keeps no window waiting.
    struct TLetGoBeside {
        std::shared_ptr<TListing> listing;
        QSet<QByteArray> seen;  // a child listed twice (spelled another way) is shown once
        ~TLetGoBeside() {
            try {
                std::thread([listing = std::move(listing), seen = std::move(seen)]() mutable {
                    listing.reset();
                    seen.clear();
                }).detach();
            } catch (...) {
                // No thread to be had: let go here.
            }
        }
    } held{std::make_shared<TListing>(ReadFolder(href)), {}};
    const TListing& listing = *held.listing;
    QSet<QByteArray>& seen = held.seen;
    if (!listing.Finished) {
        // Stopped by the user or a termination request: the folder stays unread, to be read on
        // its next expansion; before the dialog shows, the dialog is not opened.
        AddPlaceholder(node);
        node->setExpanded(false);
        FStopped = true;
        if (!FShowing) FAborted = true;
        return false;
    }
    const THttpResponse& answer = listing.Answer;
    const TMultistatus& list = listing.List;
    // No answer, an empty one, or one that is no WebDAV document at all (a web page, a proxy's
    // message, a login page): the folder could not be read. A WebDAV error document is read
    // like any answer and simply lists nothing.
    QString reason;
    const QString status = QStringLiteral(" (HTTP %1).").arg(answer.Status);
    if (!answer.Answered || !answer.Error.empty())
        reason = CloudFailureReason(answer);
    else if (answer.Status == 401)
        reason = QStringLiteral("Ellenőrizze a felhasználónevet és a jelszót!");
    else if (answer.Body.empty() || !list.DavRoot)
        reason = QStringLiteral("A felhő szervere nem WebDAV választ adott") + status;
    else if (list.TooMany)
        reason = QStringLiteral("A felhő szervere a könyvtárban több mint %1 elemet sorolt fel, a program nem olvasta "
                                "végig (HTTP %2).")
                     .arg(QLocale(QLocale::Hungarian, QLocale::Hungary).toString(qulonglong(kListingEntryCap)))
                     .arg(answer.Status);
    else if (!list.WellFormed)
        reason = QStringLiteral("A felhő szervere olvashatatlan választ adott") + status;
    if (!reason.isEmpty()) {
        ShowMessageBox(QStringLiteral("Hiba történt a könyvtár beolvasása közben!\r\n") + reason, TMsgIcon::Warning,
                       mbOK, mbOK);
        Abort();
        return false;
    }
    // Only the folder's direct children are shown, matched by their names' bytes: an href of the
    // folder itself, of a place above or beside it, of a grandchild, or whose last segment names
    // "." or ".." or holds a "/" is none. A child's node is the folder's href and the child's
    // segment as the server wrote it, so that every request it leads to stays in the folder.
    const QList<QByteArray> folder = DavPathBytes(href);
    const QString childBase = href.endsWith(QLatin1Char('/')) ? href : href + QLatin1Char('/');
    int added = 0;
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    for (const TSearchRec& rec : list.Records) {
        QString path = rec.Name;
        const bool asFolder = path.endsWith(QLatin1Char('/'));
        while (path.endsWith(QLatin1Char('/'))) path.chop(1);
        const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const QList<QByteArray> bytes = DavPathBytes(rec.Name);
        if (bytes.size() != folder.size() + 1 || bytes.mid(0, folder.size()) != folder || !IsPlainDavSegment(segment) ||
            seen.contains(bytes.last()))
            continue;
        seen.insert(bytes.last());
        const QString childHref = childBase + segment + (asFolder ? QStringLiteral("/") : QString());
        if (rec.Attr & faDirectory)
            AddNode(node, NodeTextOf(segment), childHref, TWebDavNodeKind::Folder);
        else if (FShowFiles)
            AddNode(node, NodeTextOf(segment), childHref, TWebDavNodeKind::File);
        else
            continue;
        // A large folder: the window goes on painting while its nodes are made, and a termination
        // request ends the making.
        if (++added % 64 != 0 || sinceEvents.elapsed() < kLongWorkPollMs) continue;
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        sinceEvents.restart();
        if (TerminationPending() || ProgramEnding()) {
            // Stopped as a stopped reading is: the folder stays unread.
            qDeleteAll(node->takeChildren());
            AddPlaceholder(node);
            node->setExpanded(false);
            FStopped = true;
            if (!FShowing) FAborted = true;
            return false;
        }
    }
    return true;
}

void TFormWebDavBrowser::AddPlaceholder(QTreeWidgetItem* node) {
    auto* placeholder = new QTreeWidgetItem(node, QStringList(kPlaceholderText));
    placeholder->setData(0, kPlaceholderRole, true);
    placeholder->setIcon(0, FFolderIcon);
}

bool TFormWebDavBrowser::ExpandNode(QTreeWidgetItem* node) {
    if (node->childCount() > 0 && node->child(0)->data(0, kPlaceholderRole).toBool()) {
        qDeleteAll(node->takeChildren());
        if (!LoadChildren(node)) return false;
    }
    node->setExpanded(true);
    return true;
}

void TFormWebDavBrowser::ExpandPath(const QString& path) {
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QTreeWidgetItem* parent = ui->tvBrowse->topLevelItem(0);
    for (int i = 0; parent && i < segments.size(); ++i) {
        QTreeWidgetItem* match = nullptr;
        for (int c = 0; c < parent->childCount() && !match; ++c) {
            QTreeWidgetItem* child = parent->child(c);
            // A path keeps some characters encoded (see PathSegment), and a stored path may hold
            // a segment encoded as the server wrote it: the names' bytes are compared.
            if (child->data(0, kPlaceholderRole).toBool()) continue;
            const QList<QByteArray> name = DavPathBytes(child->data(0, kHrefRole).toString());
            if (!name.isEmpty() && name.last() == DavSegmentBytes(segments[i])) match = child;
        }
        if (!match) return;
        if (!ExpandNode(match)) return;
        if (i == segments.size() - 1) {
            ui->tvBrowse->setCurrentItem(match);
            ui->tvBrowse->scrollToItem(match);
        }
        parent = match;
    }
}

void TFormWebDavBrowser::tvBrowseExpanded(QTreeWidgetItem* item) {
    Guarded([&] { ExpandNode(item); });
}

void TFormWebDavBrowser::tvBrowseChange() {
    const QList<QTreeWidgetItem*> selected = ui->tvBrowse->selectedItems();
    if (selected.isEmpty()) return;
    FSelectedPath = PathBelowRoot(selected.first()->data(0, kHrefRole).toString());
    ui->lblSelectedNodeData->setText(FSelectedPath);
}

void TFormWebDavBrowser::tvBrowseDblClick(QTreeWidgetItem*, int) { Choose(); }

void TFormWebDavBrowser::Choose() {
    // The path chosen (the one preselected, when nothing was selected) must not be a folder
    // deleted in this dialog, nor lie inside one.
    if (WasDeleted(FSelectedPath)) {
        ShowMessageBox(QStringLiteral("A(z) %1 könyvtárat törölte. Válasszon egy létező könyvtárat!").arg(FSelectedPath),
                       TMsgIcon::Warning, mbOK, mbOK);
        return;
    }
    done(mrOk);
}

bool TFormWebDavBrowser::WasDeleted(const QString& path) const {
    if (path.isEmpty()) return false;
    const QList<QByteArray> chosen = DavPathBytes(FRootPath) + DavPathBytes(path);
    for (const QString& deleted : FDeleted) {
        const QList<QByteArray> gone = DavPathBytes(deleted);
        if (chosen.mid(0, gone.size()) == gone) return true;
    }
    return false;
}

void TFormWebDavBrowser::btnCreateFolderClick() {
    Guarded([&] {
        const QList<QTreeWidgetItem*> selected = ui->tvBrowse->selectedItems();
        QTreeWidgetItem* node = selected.isEmpty() ? nullptr : selected.first();
        if (!node || node->data(0, kKindRole).toInt() != static_cast<int>(TWebDavNodeKind::Folder)) {
            ShowMessageBox(QStringLiteral("Először válasszon egy könyvtárat, ami alatt létrehozná az alkönyvtárat!"),
                           TMsgIcon::Warning, mbOK, mbOK);
            return;
        }
        QInputDialog box(this);
        box.setWindowTitle(QStringLiteral("Könyvtár létrehozása"));
        box.setLabelText(QStringLiteral("Könyvtár neve:"));
        box.setTextValue(QString());
        box.setOkButtonText(QStringLiteral("OK"));
        box.setCancelButtonText(QStringLiteral("Mégsem"));
        WidenForTitle(&box);
        if (box.exec() != QDialog::Accepted) return;
        const QString name = box.textValue();
        if (name.isEmpty()) return;
        // "." and ".." would name the folder itself or its parent: refused like a failed request.
        if (name == QLatin1String(".") || name == QLatin1String("..")) return;

        QString parentPath = node->data(0, kHrefRole).toString();
        if (!parentPath.endsWith(QLatin1Char('/'))) parentPath += QLatin1Char('/');
        // With its trailing "/": some servers refuse a collection named without it.
        const QString path =
            parentPath + QString::fromStdString(EncodePathSegment(name.toStdString())) + QLatin1Char('/');
        if (!CreateRemoteFolder(path)) return;

        qDeleteAll(node->takeChildren());
        if (!LoadChildren(node)) return;
        node->setExpanded(true);
        ui->tvBrowse->setFocus();
        for (int i = 0; i < node->childCount(); ++i) {
            if (node->child(i)->text(0) == name) {
                ui->tvBrowse->setCurrentItem(node->child(i));
                break;
            }
        }
    });
}

void TFormWebDavBrowser::btnDeleteFolderClick() {
    Guarded([&] {
        const QList<QTreeWidgetItem*> selected = ui->tvBrowse->selectedItems();
        QTreeWidgetItem* node = selected.isEmpty() ? nullptr : selected.first();
        if (node && !node->parent()) {
            ShowMessageBox(QStringLiteral("A szerver nem törölhető!"), TMsgIcon::Warning, mbOK, mbOK);
            return;
        }
        if (!node) {
            ShowMessageBox(QStringLiteral("Nincs könyvtár kiválasztva!"), TMsgIcon::Warning, mbOK, mbOK);
            return;
        }
        const QString text = node->text(0);
        if (ShowMessageBox(QStringLiteral("Biztos, hogy törli a %1 könyvtárat és annak teljes tartalmát?").arg(text),
                           TMsgIcon::Warning, mbYes | mbNo, mbNo) != mbYes)
            return;
        const QString href = node->data(0, kHrefRole).toString();
        if (DeleteRemoteFolder(href)) {
            FDeleted.append(href);
            ShowMessageBox(QStringLiteral("%1 könyvtár sikeresen törölve!").arg(text), TMsgIcon::Information, mbOK,
                           mbOK);
            QTreeWidgetItem* parent = node->parent();
            delete node;
            ui->tvBrowse->setCurrentItem(parent);
            parent->setSelected(true);
            FSelectedPath = PathBelowRoot(parent->data(0, kHrefRole).toString());
            ui->lblSelectedNodeData->setText(FSelectedPath);
            ui->tvBrowse->setFocus();
            ui->tvBrowse->viewport()->update();
        } else if (FDeleteStopped) {
            // Whether the server went on with it is not known: the folder counts as gone.
            FDeleted.append(href);
            ShowMessageBox(QStringLiteral("A %1 könyvtár törlése megszakadt; lehet, hogy a felhőben már nincs meg.")
                               .arg(text),
                           TMsgIcon::Warning, mbOK, mbOK);
        } else {
            ShowMessageBox(QStringLiteral("A(z) %1 könyvtárat nem sikerült törölni!").arg(text), TMsgIcon::Warning, mbOK,
                           mbOK);
        }
    });
}
