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
#include <QScrollBar>
#include <QStyle>
#include <QTreeView>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// How many rows of a folder the view is given at a time: more than any screen shows, few enough
// that laying them out never keeps the window waiting. The next share follows when the last row
// shown is scrolled to.
constexpr int kRowsPerShare = 1000;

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

struct TWebDavNode {
    QString Text;
    QString Href;      // as the server wrote it, for the requests
    QByteArray Name;   // the bytes its last segment names, to find it by a path
    TWebDavNodeKind Kind = TWebDavNodeKind::Folder;
    bool Placeholder = false;
    TWebDavNode* Parent = nullptr;
    int Row = 0;  // its place among its parent's children
    std::vector<std::unique_ptr<TWebDavNode>> Children;
    int Shown = 0;  // the first so many children are the view's rows
};

using TWebDavNodes = std::vector<std::unique_ptr<TWebDavNode>>;

namespace {

// Lets go of what a listing leaves (tens of thousands of nodes, a body of megabytes) on a thread
// of its own, so that freeing it keeps no window waiting.
template <class T>
void LetGoBeside(T&& value) {
    try {
        std::thread([held = std::move(value)]() mutable { T gone = std::move(held); }).detach();
    } catch (...) {
        // No thread to be had: let go here.
    }
}

}  // namespace

// The browser's tree. Every node holds all its children; the view sees the first Shown of them.
class TWebDavTreeModel : public QAbstractItemModel {
public:
    TWebDavTreeModel(QObject* parent, const QIcon* folderIcon, const QIcon* fileIcon)
        : QAbstractItemModel(parent), FFolderIcon(folderIcon), FFileIcon(fileIcon) {}
    ~TWebDavTreeModel() override {
        if (!FRoot.Children.empty()) LetGoBeside(std::move(FRoot.Children));
    }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override {
        const TWebDavNode* node = Node(parent);
        if (column != 0 || row < 0 || row >= node->Shown) return {};
        return createIndex(row, 0, node->Children[size_t(row)].get());
    }
    QModelIndex parent(const QModelIndex& child) const override {
        const TWebDavNode* node = child.isValid() ? Node(child)->Parent : nullptr;
        return node ? IndexOf(node) : QModelIndex();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.column() > 0 ? 0 : Node(parent)->Shown;
    }
    int columnCount(const QModelIndex& = {}) const override { return 1; }
    bool hasChildren(const QModelIndex& parent = {}) const override {
        return parent.column() <= 0 && !Node(parent)->Children.empty();
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const TWebDavNode* node = Node(index);
        if (role == Qt::DisplayRole) return node->Text;
        if (role == Qt::DecorationRole)
            return node->Kind == TWebDavNodeKind::File && !node->Placeholder ? *FFileIcon : *FFolderIcon;
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        // The placeholder names no folder: it is never what is chosen.
        return Node(index)->Placeholder ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren
                                        : Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    }

    // The node of an index; the invisible root above the top for an invalid one.
    TWebDavNode* Node(const QModelIndex& index) const {
        return index.isValid() ? static_cast<TWebDavNode*>(index.internalPointer()) : const_cast<TWebDavNode*>(&FRoot);
    }
    TWebDavNode* Root() { return &FRoot; }
    // The index of a node whose row is shown; invalid for the invisible root.
    QModelIndex IndexOf(const TWebDavNode* node) const {
        if (!node || node == &FRoot) return {};
        return createIndex(node->Row, 0, const_cast<TWebDavNode*>(node));
    }

    // The node's children become `children`; those it had are let go beside.
    void Replace(TWebDavNode* parent, TWebDavNodes children) {
        const QModelIndex at = IndexOf(parent);
        TWebDavNodes old;
        if (parent->Shown > 0) beginRemoveRows(at, 0, parent->Shown - 1);
        old.swap(parent->Children);
        const bool removed = parent->Shown > 0;
        parent->Shown = 0;
        if (removed) endRemoveRows();
        // Children made on the helper thread come placed already (a large folder's nodes are not
        // all touched here again).
        if (!children.empty() && children.front()->Parent != parent)
            for (size_t i = 0; i < children.size(); ++i) {
                children[i]->Parent = parent;
                children[i]->Row = int(i);
            }
        const int first = int(std::min<size_t>(children.size(), kRowsPerShare));
        if (first > 0) beginInsertRows(at, 0, first - 1);
        parent->Children = std::move(children);
        parent->Shown = first;
        if (first > 0) endInsertRows();
        if (!old.empty()) LetGoBeside(std::move(old));
    }
    // Puts `node` among the parent's children at `at`; it is a row at once unless it lies among
    // the children not yet shown.
    TWebDavNode* Insert(TWebDavNode* parent, std::unique_ptr<TWebDavNode> node, int at) {
        TWebDavNode* added = node.get();
        added->Parent = parent;
        const bool shown = at < parent->Shown || parent->Shown == int(parent->Children.size());
        if (shown) beginInsertRows(IndexOf(parent), at, at);
        parent->Children.insert(parent->Children.begin() + at, std::move(node));
        Renumber(parent, at);
        if (shown) {
            ++parent->Shown;
            endInsertRows();
        }
        return added;
    }
    // Takes the node (with all below it) out of the tree and lets it go beside.
    void Remove(TWebDavNode* node) {
        TWebDavNode* parent = node->Parent;
        const int row = node->Row;
        const bool shown = row < parent->Shown;
        if (shown) beginRemoveRows(IndexOf(parent), row, row);
        std::unique_ptr<TWebDavNode> gone = std::move(parent->Children[size_t(row)]);
        parent->Children.erase(parent->Children.begin() + row);
        Renumber(parent, row);
        if (shown) {
            --parent->Shown;
            endRemoveRows();
        }
        LetGoBeside(std::move(gone));
    }
    // Shows the parent's children up to `rows` (as many as it has, when fewer).
    void ShowUpTo(TWebDavNode* parent, int rows) {
        rows = std::min(rows, int(parent->Children.size()));
        if (rows <= parent->Shown) return;
        beginInsertRows(IndexOf(parent), parent->Shown, rows - 1);
        parent->Shown = rows;
        endInsertRows();
    }
    // The next share of the parent's children; false when all of them are shown already.
    bool ShowMore(TWebDavNode* parent) {
        if (parent->Shown >= int(parent->Children.size())) return false;
        ShowUpTo(parent, parent->Shown + kRowsPerShare);
        return true;
    }

private:
    static void Renumber(TWebDavNode* parent, int from) {
        for (size_t i = size_t(from); i < parent->Children.size(); ++i) parent->Children[i]->Row = int(i);
    }

    TWebDavNode FRoot;
    const QIcon* FFolderIcon;
    const QIcon* FFileIcon;
};

TFormWebDavBrowser::TListing::TListing() = default;
TFormWebDavBrowser::TListing::TListing(TListing&&) noexcept = default;
TFormWebDavBrowser::TListing::~TListing() = default;

TFormWebDavBrowser::TFormWebDavBrowser(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TFormWebDavBrowser>()), FConnection(CloudConnection()) {
    ui->setupUi(this);
    setWindowTitle(AppTitle());
    // Made once: the style reads them from image files each time it is asked.
    FFolderIcon = style()->standardIcon(QStyle::SP_DirIcon);
    FFileIcon = style()->standardIcon(QStyle::SP_FileIcon);
    FModel = new TWebDavTreeModel(this, &FFolderIcon, &FFileIcon);
    ui->tvBrowse->setModel(FModel);
    // Every row is one line of text: a folder of many thousands is laid out without measuring
    // each row.
    ui->tvBrowse->setUniformRowHeights(true);
    connect(ui->tvBrowse, &QTreeView::expanded, this, &TFormWebDavBrowser::tvBrowseExpanded);
    connect(ui->tvBrowse->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &TFormWebDavBrowser::tvBrowseChange);
    connect(ui->tvBrowse, &QTreeView::doubleClicked, this, &TFormWebDavBrowser::tvBrowseDblClick);
    connect(ui->tvBrowse->verticalScrollBar(), &QScrollBar::valueChanged, this, &TFormWebDavBrowser::tvBrowseScrolled);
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
    FModel->Replace(FModel->Root(), {});
    TWebDavNode* root = FModel->Node(AddNode({}, FServer, FRootPath, TWebDavNodeKind::Folder));
    if (ExpandNode(root) && !FSelectedPath.isEmpty()) ExpandPath(FSelectedPath);
    // A failed first read ends the dialog before it is shown; a stopped one too, as Cancel.
    if (FAborted) return FStopped ? mrCancel : mrAbort;
    // A termination request during the first reads: the program is ending.
    if (ProgramEnding() || TerminationPending()) return mrCancel;
    // The rows are laid out in a turn of their own before the dialog first shows.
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

int TFormWebDavBrowser::InsertPosition(const TWebDavNode* parent, const QString& text) const {
    // Siblings are kept sorted: the first one after `text` is found by halving.
    const QCollator& collator = NodeCollator();
    int low = 0, high = int(parent->Children.size());
    while (low < high) {
        const int mid = (low + high) / 2;
        if (collator.compare(text, parent->Children[size_t(mid)]->Text) < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return low;
}

QModelIndex TFormWebDavBrowser::AddNode(const QModelIndex& parent, const QString& text, const QString& href,
                                        TWebDavNodeKind kind) {
    TWebDavNode* under = FModel->Node(parent);
    auto node = std::make_unique<TWebDavNode>();
    node->Text = text;
    node->Href = href;
    const QList<QByteArray> bytes = DavPathBytes(href);
    if (!bytes.isEmpty()) node->Name = bytes.last();
    node->Kind = kind;
    TWebDavNode* added = FModel->Insert(under, std::move(node), InsertPosition(under, text));
    if (kind == TWebDavNodeKind::Folder) SetPlaceholder(added);
    return FModel->IndexOf(added);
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

TFormWebDavBrowser::TListing TFormWebDavBrowser::ReadFolder(const QString& path, TWebDavNode* childrenOf) {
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
                                               if (childrenOf)
                                                   listing.Children =
                                                       ChildrenOf(childrenOf, path, listing.List.Records, stop);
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

TWebDavNodes TFormWebDavBrowser::ChildrenOf(TWebDavNode* parent, const QString& href, const TSearchRecArray& records,
                                           const std::function<bool()>& stop) const {
    // Only the folder's direct children are shown, matched by their names' bytes: an href of the
    // folder itself, of a place above or beside it, of a grandchild, or whose last segment names
    // "." or ".." or holds a "/" is none. A child's node is the folder's href and the child's
    // segment as the server wrote it, so that every request it leads to stays in the folder.
    const QList<QByteArray> folder = DavPathBytes(href);
    const QString childBase = href.endsWith(QLatin1Char('/')) ? href : href + QLatin1Char('/');
    QSet<QByteArray> seen;  // a child listed twice (spelled another way) is shown once
    TWebDavNodes children;
    int done = 0;
    for (const TSearchRec& rec : records) {
        if (++done % 256 == 0 && stop && stop()) break;
        QString path = rec.Name;
        const bool asFolder = path.endsWith(QLatin1Char('/'));
        while (path.endsWith(QLatin1Char('/'))) path.chop(1);
        const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
        const QList<QByteArray> bytes = DavPathBytes(rec.Name);
        if (bytes.size() != folder.size() + 1 || bytes.mid(0, folder.size()) != folder || !IsPlainDavSegment(segment) ||
            seen.contains(bytes.last()))
            continue;
        seen.insert(bytes.last());
        const bool isFolder = rec.Attr & faDirectory;
        if (!isFolder && !FShowFiles) continue;
        auto node = std::make_unique<TWebDavNode>();
        node->Text = NodeTextOf(segment);
        node->Href = childBase + segment + (asFolder ? QStringLiteral("/") : QString());
        node->Name = bytes.last();
        node->Kind = isFolder ? TWebDavNodeKind::Folder : TWebDavNodeKind::File;
        node->Parent = parent;  // only noted here: the node is the window thread's to touch
        node->Row = int(children.size());
        if (isFolder) {
            auto placeholder = std::make_unique<TWebDavNode>();
            placeholder->Text = kPlaceholderText;
            placeholder->Placeholder = true;
            placeholder->Parent = node.get();
            node->Children.push_back(std::move(placeholder));
            node->Shown = 1;
        }
        children.push_back(std::move(node));
    }
    return children;
}

bool TFormWebDavBrowser::LoadChildren(const QModelIndex& node) { return LoadChildrenOf(FModel->Node(node)); }

bool TFormWebDavBrowser::LoadChildrenOf(TWebDavNode* node) {
    // A listing may hold tens of thousands of entries: its nodes are made on the helper thread,
    // given to the view a share at a time, and what the listing leaves is let go beside.
    TListing listing = ReadFolder(node->Href, node);
    struct TLetGo {
        TListing& listing;
        ~TLetGo() { LetGoBeside(std::move(listing)); }
    } letGo{listing};
    if (!listing.Finished) {
        // Stopped by the user or a termination request: the folder stays unread, to be read on
        // its next expansion; before the dialog shows, the dialog is not opened.
        SetPlaceholder(node);
        ui->tvBrowse->collapse(FModel->IndexOf(node));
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
        FModel->Replace(node, {});
        ShowMessageBox(QStringLiteral("Hiba történt a könyvtár beolvasása közben!\r\n") + reason, TMsgIcon::Warning,
                       mbOK, mbOK);
        Abort();
        return false;
    }
    FModel->Replace(node, std::move(listing.Children));
    return true;
}

void TFormWebDavBrowser::SetPlaceholder(TWebDavNode* node) {
    auto placeholder = std::make_unique<TWebDavNode>();
    placeholder->Text = kPlaceholderText;
    placeholder->Placeholder = true;
    TWebDavNodes children;
    children.push_back(std::move(placeholder));
    FModel->Replace(node, std::move(children));
}

bool TFormWebDavBrowser::ExpandNode(TWebDavNode* node) {
    // A folder past the rows shown so far (on a preselected path) becomes a row first: its
    // children are the view's only below a row it has.
    if (node->Parent) FModel->ShowUpTo(node->Parent, node->Row + 1);
    if (!node->Children.empty() && node->Children.front()->Placeholder) {
        if (!LoadChildrenOf(node)) return false;
    }
    ui->tvBrowse->expand(FModel->IndexOf(node));
    return true;
}

void TFormWebDavBrowser::ExpandPath(const QString& path) {
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    TWebDavNode* parent = FModel->Root()->Children.empty() ? nullptr : FModel->Root()->Children.front().get();
    for (int i = 0; parent && i < segments.size(); ++i) {
        // A path keeps some characters encoded (see PathSegment), and a stored path may hold a
        // segment encoded as the server wrote it: the names' bytes are compared.
        const QByteArray wanted = DavSegmentBytes(segments[i]);
        TWebDavNode* match = nullptr;
        for (const auto& child : parent->Children) {
            if (!child->Placeholder && !child->Name.isEmpty() && child->Name == wanted) {
                match = child.get();
                break;
            }
        }
        if (!match) return;
        if (!ExpandNode(match)) return;
        if (i == segments.size() - 1) SelectNode(match, true);
        parent = match;
    }
}

void TFormWebDavBrowser::SelectNode(TWebDavNode* node, bool scroll) {
    // A row past those shown so far: the rows up to it are shown first.
    if (node->Parent) FModel->ShowUpTo(node->Parent, node->Row + 1);
    const QModelIndex index = FModel->IndexOf(node);
    ui->tvBrowse->setCurrentIndex(index);
    if (scroll) ui->tvBrowse->scrollTo(index);
}

TWebDavNode* TFormWebDavBrowser::SelectedNode() const {
    const QModelIndexList selected = ui->tvBrowse->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? nullptr : FModel->Node(selected.first());
}

void TFormWebDavBrowser::tvBrowseScrolled(int value) {
    if (value < ui->tvBrowse->verticalScrollBar()->maximum()) return;
    // The last row: the last shown child of the last expanded one, down from the top. The
    // nearest node above it with children not yet shown shows its next share.
    std::vector<TWebDavNode*> open{FModel->Root()};
    for (TWebDavNode* node = FModel->Root(); node->Shown > 0;) {
        TWebDavNode* last = node->Children[size_t(node->Shown - 1)].get();
        if (!ui->tvBrowse->isExpanded(FModel->IndexOf(last))) break;
        open.push_back(last);
        node = last;
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (FModel->ShowMore(*it)) return;
}

void TFormWebDavBrowser::tvBrowseExpanded(const QModelIndex& index) {
    Guarded([&] { ExpandNode(FModel->Node(index)); });
}

void TFormWebDavBrowser::tvBrowseChange() {
    const TWebDavNode* node = SelectedNode();
    if (!node) return;
    FSelectedPath = PathBelowRoot(node->Href);
    ui->lblSelectedNodeData->setText(FSelectedPath);
}

void TFormWebDavBrowser::tvBrowseDblClick(const QModelIndex&) { Choose(); }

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
        TWebDavNode* node = SelectedNode();
        if (!node || node->Kind != TWebDavNodeKind::Folder) {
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

        QString parentPath = node->Href;
        if (!parentPath.endsWith(QLatin1Char('/'))) parentPath += QLatin1Char('/');
        // With its trailing "/": some servers refuse a collection named without it.
        const QString path =
            parentPath + QString::fromStdString(EncodePathSegment(name.toStdString())) + QLatin1Char('/');
        if (!CreateRemoteFolder(path)) return;

        if (!LoadChildrenOf(node)) return;
        ui->tvBrowse->expand(FModel->IndexOf(node));
        ui->tvBrowse->setFocus();
        for (const auto& child : node->Children) {
            if (child->Text == name) {
                SelectNode(child.get(), false);
                break;
            }
        }
    });
}

void TFormWebDavBrowser::btnDeleteFolderClick() {
    Guarded([&] {
        TWebDavNode* node = SelectedNode();
        if (node && node->Parent == FModel->Root()) {
            ShowMessageBox(QStringLiteral("A szerver nem törölhető!"), TMsgIcon::Warning, mbOK, mbOK);
            return;
        }
        if (!node) {
            ShowMessageBox(QStringLiteral("Nincs könyvtár kiválasztva!"), TMsgIcon::Warning, mbOK, mbOK);
            return;
        }
        const QString text = node->Text;
        if (ShowMessageBox(QStringLiteral("Biztos, hogy törli a %1 könyvtárat és annak teljes tartalmát?").arg(text),
                           TMsgIcon::Warning, mbYes | mbNo, mbNo) != mbYes)
            return;
        const QString href = node->Href;
        if (DeleteRemoteFolder(href)) {
            FDeleted.append(href);
            ShowMessageBox(QStringLiteral("%1 könyvtár sikeresen törölve!").arg(text), TMsgIcon::Information, mbOK,
                           mbOK);
            TWebDavNode* parent = node->Parent;
            FModel->Remove(node);
            SelectNode(parent, false);
            ui->tvBrowse->selectionModel()->select(FModel->IndexOf(parent), QItemSelectionModel::ClearAndSelect);
            FSelectedPath = PathBelowRoot(parent->Href);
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
