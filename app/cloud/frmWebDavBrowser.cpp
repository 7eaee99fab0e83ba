#include "frmWebDavBrowser.h"

#include "HttpClient.h"
#include "common/MessageBox.h"
#include "common/ZelFunctions.h"
#include "ui_frmWebDavBrowser.h"

#include <QApplication>
#include <QCollator>
#include <QInputDialog>
#include <QStringDecoder>
#include <QStyle>
#include <QTreeWidgetItem>
#include <QXmlStreamReader>

namespace {

const int kHrefRole = Qt::UserRole;
const int kKindRole = Qt::UserRole + 1;
const int kPlaceholderRole = Qt::UserRole + 2;

const QString kDav = QStringLiteral("DAV:");
const QString kPlaceholderText = QStringLiteral("Betöltés...");

// The hourglass for the length of a block, the previous cursor back afterwards, also on errors.
class THourGlass {
public:
    THourGlass() : previous_(SetScreenCursor(crHourGlass)) {}
    ~THourGlass() { SetScreenCursor(previous_); }
    THourGlass(const THourGlass&) = delete;
    THourGlass& operator=(const THourGlass&) = delete;

private:
    TCursor previous_;
};

// The segments of a server path, percent-decoded. Servers spell one path in several ways (upper-
// or lower-case escapes, "+" as it stands or as "%2B", with or without a trailing "/"); compared
// segment by segment after decoding they are one path. An encoded "/" stays inside its segment.
// A segment whose escapes decode to no UTF-8 text stays as the server wrote it.
QString DecodedSegment(const QString& segment) {
    if (!segment.contains(QLatin1Char('%'))) return segment;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(QByteArray::fromPercentEncoding(segment.toUtf8()));
    return utf8.hasError() ? segment : decoded;
}

bool IsHex(QChar c) { return c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')); }

// A segment as a folder path shows it to the user: decoded, but with a "/" of the name and a "%"
// that would read as an escape left encoded, so that the path names the same folder on the wire.
QString PathSegment(const QString& segment) {
    const QString name = DecodedSegment(segment);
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

QStringList DecodedSegments(const QString& path) {
    QStringList out;
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) out.append(DecodedSegment(segment));
    return out;
}

bool SameServerPath(const QString& a, const QString& b) { return DecodedSegments(a) == DecodedSegments(b); }


}  // namespace

TFormWebDavBrowser::TFormWebDavBrowser(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TFormWebDavBrowser>()), FConnection(CloudConnection()) {
    ui->setupUi(this);
    setWindowTitle(AppTitle());
    connect(ui->tvBrowse, &QTreeWidget::itemExpanded, this, &TFormWebDavBrowser::tvBrowseExpanded);
    connect(ui->tvBrowse, &QTreeWidget::itemSelectionChanged, this, &TFormWebDavBrowser::tvBrowseChange);
    connect(ui->tvBrowse, &QTreeWidget::itemDoubleClicked, this, &TFormWebDavBrowser::tvBrowseDblClick);
    connect(ui->btnCreateFolder, &QPushButton::clicked, this, &TFormWebDavBrowser::btnCreateFolderClick);
    connect(ui->btnDeleteFolder, &QPushButton::clicked, this, &TFormWebDavBrowser::btnDeleteFolderClick);
    connect(ui->btnSelect, &QPushButton::clicked, this, [this] { done(mrOk); });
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
    ui->tvBrowse->clear();
    QTreeWidgetItem* root = AddNode(nullptr, FServer, FRootPath, TWebDavNodeKind::Folder);
    ExpandNode(root);
    if (!FAborted && !FSelectedPath.isEmpty()) ExpandPath(FSelectedPath);
    // A failed first read ends the dialog before it is shown.
    if (FAborted) return mrAbort;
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

int TFormWebDavBrowser::InsertPosition(QTreeWidgetItem* parent, const QString& text) const {
    static const QCollator collator(QLocale(QLocale::Hungarian, QLocale::Hungary));
    const int count = parent ? parent->childCount() : ui->tvBrowse->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        const QTreeWidgetItem* sibling = parent ? parent->child(i) : ui->tvBrowse->topLevelItem(i);
        if (collator.compare(text, sibling->text(0)) < 0) return i;
    }
    return count;
}

QTreeWidgetItem* TFormWebDavBrowser::AddNode(QTreeWidgetItem* parent, const QString& text, const QString& href,
                                             TWebDavNodeKind kind) {
    const bool folder = kind == TWebDavNodeKind::Folder;
    auto* item = new QTreeWidgetItem(QStringList(text));
    item->setData(0, kHrefRole, href);
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setIcon(0, style()->standardIcon(folder ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    const int at = InsertPosition(parent, text);
    if (parent)
        parent->insertChild(at, item);
    else
        ui->tvBrowse->insertTopLevelItem(at, item);
    if (folder) {
        auto* placeholder = new QTreeWidgetItem(item, QStringList(kPlaceholderText));
        placeholder->setData(0, kPlaceholderRole, true);
        placeholder->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    }
    return item;
}

namespace {

struct TAnswer {
    bool Answered = false;
    int Status = 0;
    QString Body;
};

TAnswer Send(const QString& server, const QString& path, const QString& user, const QString& password,
             const TCloudConnection& connection, const char* method, bool http10,
             std::vector<std::string> headers = {}) {
    THttpRequest r;
    r.Method = method;
    r.Host = server.toStdString();
    r.Path = path.toStdString();
    r.Http10 = http10;
    r.UserName = user.toStdString();
    r.Password = password.toStdString();
    r.Headers = std::move(headers);
    r.ContentType = "text/xml";
    r.CaFile = connection.CaFile.toStdString();
    r.WaitTimeoutMs = connection.WaitTimeoutMs;
    const THttpResponse response = HttpSend(r);
    TAnswer a;
    a.Answered = response.Answered;
    a.Status = response.Status;
    a.Body = QString::fromUtf8(response.Body);
    return a;
}

}  // namespace

QString TFormWebDavBrowser::Propfind(const QString& path) {
    THourGlass wait;
    const TAnswer a = Send(FServer, path, FUserName, FPassword, FConnection, "PROPFIND", true, {"Depth: 1"});
    return a.Answered ? a.Body : QString();
}

bool TFormWebDavBrowser::CreateRemoteFolder(const QString& path) {
    THourGlass wait;
    return Send(FServer, path, FUserName, FPassword, FConnection, "MKCOL", false).Status == 201;
}

bool TFormWebDavBrowser::DeleteRemoteFolder(const QString& path) {
    return Send(FServer, path, FUserName, FPassword, FConnection, "DELETE", false).Status == 204;
}

QString TFormWebDavBrowser::HrefPath(const QString& href) const {
    if (href.startsWith(QLatin1Char('/'))) return href;
    // An absolute URL is taken only when it names this very server; then its path is used.
    const QString origin = QStringLiteral("https://") + FServer + QLatin1Char('/');
    if (!FServer.isEmpty() && href.startsWith(origin, Qt::CaseInsensitive)) return href.mid(origin.size() - 1);
    return QString();
}

QString TFormWebDavBrowser::PathBelowRoot(const QString& href) const {
    const QStringList root = DecodedSegments(FRootPath);
    const QStringList segments = href.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (root.isEmpty() || segments.size() < root.size()) return href;
    for (qsizetype i = 0; i < root.size(); ++i)
        if (DecodedSegment(segments[i]) != root[i]) return href;
    QStringList names;
    for (const QString& segment : segments.mid(root.size())) names.append(PathSegment(segment));
    if (names.isEmpty()) return QStringLiteral("/");
    return QLatin1Char('/') + names.join(QLatin1Char('/')) + (href.endsWith(QLatin1Char('/')) ? QStringLiteral("/") : QString());
}

TSearchRecArray TFormWebDavBrowser::ParseMultistatus(const QString& text, bool* webDav) const {
    TSearchRecArray result;
    QXmlStreamReader x(text);
    bool davRoot = false, seenRoot = false;
    while (!x.atEnd()) {
        x.readNext();
        if (x.isStartElement() && !seenRoot) {
            seenRoot = true;
            davRoot = x.namespaceUri() == kDav;
        }
        if (x.isStartElement() && IsDav(x, "response")) {
            TSearchRec rec;
            if (!ReadDavResponse(x, rec)) continue;
            // Only paths on this server: anything else could carry the credentials elsewhere.
            rec.Name = HrefPath(rec.Name);
            if (!rec.Name.isEmpty()) result.append(rec);
        }
    }
    const bool wellFormed = !x.hasError();
    if (webDav) *webDav = wellFormed && davRoot;
    if (!wellFormed) result.clear();
    return result;
}

QString TFormWebDavBrowser::NodeTextOf(const QString& href) {
    QString path = href;
    if (path.endsWith(QLatin1Char('/'))) path.chop(1);
    return DecodedSegment(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
}

void TFormWebDavBrowser::LoadChildren(QTreeWidgetItem* node) {
    const QString href = node->data(0, kHrefRole).toString();
    const QString text = Propfind(href);
    bool webDav = false;
    const TSearchRecArray records = text.isEmpty() ? TSearchRecArray() : ParseMultistatus(text, &webDav);
    // No answer, an empty one, or one that is no WebDAV document at all (a web page, a proxy's
    // message, a login page): the folder could not be read. A WebDAV error document is read
    // like any answer and simply lists nothing.
    if (text.isEmpty() || !webDav) {
        ShowMessageBox(QStringLiteral("Hiba történt a könyvtár beolvasása közben!\r\n"
                                      "Ellenőrizze a felhasználónevet és a jelszót!"),
                       TMsgIcon::Warning, mbOK, mbOK);
        Abort();
        return;
    }
    for (const TSearchRec& rec : records) {
        if (SameServerPath(rec.Name, href)) continue;  // the folder itself
        if (rec.Attr & faDirectory)
            AddNode(node, NodeTextOf(rec.Name), rec.Name, TWebDavNodeKind::Folder);
        else if (FShowFiles)
            AddNode(node, NodeTextOf(rec.Name), rec.Name, TWebDavNodeKind::File);
    }
}

void TFormWebDavBrowser::ExpandNode(QTreeWidgetItem* node) {
    if (node->childCount() > 0 && node->child(0)->data(0, kPlaceholderRole).toBool()) {
        qDeleteAll(node->takeChildren());
        LoadChildren(node);
    }
    if (!FAborted) node->setExpanded(true);
}

void TFormWebDavBrowser::ExpandPath(const QString& path) {
    THourGlass wait;
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QTreeWidgetItem* parent = ui->tvBrowse->topLevelItem(0);
    for (int i = 0; parent && i < segments.size(); ++i) {
        QTreeWidgetItem* match = nullptr;
        for (int c = 0; c < parent->childCount() && !match; ++c) {
            QTreeWidgetItem* child = parent->child(c);
            // A path keeps some characters encoded (see PathSegment), and a stored path may hold
            // a segment encoded as the server wrote it.
            if (!child->data(0, kPlaceholderRole).toBool() &&
                (child->text(0) == segments[i] || child->text(0) == DecodedSegment(segments[i])))
                match = child;
        }
        if (!match) return;
        ExpandNode(match);
        if (FAborted) return;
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

void TFormWebDavBrowser::tvBrowseDblClick(QTreeWidgetItem*, int) { done(mrOk); }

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
        LoadChildren(node);
        if (FAborted) return;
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
        if (DeleteRemoteFolder(node->data(0, kHrefRole).toString())) {
            ShowMessageBox(QStringLiteral("%1 könyvtár sikeresen törölve!").arg(text), TMsgIcon::Information, mbOK,
                           mbOK);
            QTreeWidgetItem* parent = node->parent();
            delete node;
            ui->tvBrowse->setCurrentItem(parent);
            ui->tvBrowse->setFocus();
            ui->tvBrowse->viewport()->update();
        } else {
            ShowMessageBox(QStringLiteral("A(z) %1 könyvtárat nem sikerült törölni!").arg(text), TMsgIcon::Warning, mbOK,
                           mbOK);
        }
    });
}
