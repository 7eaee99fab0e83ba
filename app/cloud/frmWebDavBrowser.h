// The cloud folder browser: a modal dialog in which the user picks, creates or deletes a folder
// under the files root on the cloud service's WebDAV server.
#pragma once

#include "common/LongWork.h"
#include "HttpClient.h"
#include "zelWebDAVClient.h"

#include <QDateTime>
#include <QDialog>
#include <QIcon>
#include <QModelIndex>
#include <QString>
#include <QVector>

#include <memory>
#include <string>
#include <vector>

namespace Ui {
class TFormWebDavBrowser;
}

enum class TWebDavNodeKind { Folder, File };

// The tree the dialog shows (defined with the dialog): a node per folder, file or placeholder,
// the children of a node kept whole and handed to the view a share at a time.
struct TWebDavNode;
class TWebDavTreeModel;

class TFormWebDavBrowser : public QDialog {
    Q_OBJECT
public:
    // Modal results.
    enum { mrOk = 1, mrCancel = 2, mrAbort = 3 };

    explicit TFormWebDavBrowser(QWidget* parent = nullptr);
    ~TFormWebDavBrowser() override;

    void SetServer(const QString& value);
    void SetRootPath(const QString& value);
    void SetUserName(const QString& value);
    void SetPassword(const QString& value);
    void SetSelectedPath(const QString& value);
    // Trusted roots and waits of the requests; the cloud service's settings unless set.
    void SetConnection(const TCloudConnection& value);

    // Shows the dialog modally: 1 OK (read SelectedPath()), 2 Cancel, 3 when a folder could not
    // be read. When the first read fails the dialog is never shown. Without a server it raises
    // ENoCloudServer before any request.
    int Execute();

    // The folder below the files root with its names as the user wrote them ("/" for the root);
    // only a "/" inside a name and a "%" that would read as an escape stay encoded.
    QString SelectedPath() const { return FSelectedPath; }

    // Adds a node under `parent` (an invalid index: at the top) in its sorted place and returns it.
    QModelIndex AddNode(const QModelIndex& parent, const QString& text, const QString& href, TWebDavNodeKind kind);
    // The answer's body, or empty when no whole answer came. Every request runs with the window
    // answering and can be stopped with Mégsem on its waiting box (see common/LongWork.h).
    QString Propfind(const QString& path);
    // The entries of a multistatus text. `webDav` tells whether the text was a WebDAV document
    // at all: well-formed XML whose root element is in the "DAV:" namespace.
    TSearchRecArray ParseMultistatus(const QString& text, bool* webDav = nullptr) const;
    // Reads a folder's children into the tree; false when it could not (after the warning box,
    // the dialog ending with mrAbort) or was stopped (the folder stays unread).
    bool LoadChildren(const QModelIndex& node);
    void ExpandPath(const QString& path);
    bool CreateRemoteFolder(const QString& path);
    bool DeleteRemoteFolder(const QString& path);

    // True when `path` (a folder below the files root, as SelectedPath gives it) is a folder
    // deleted in this dialog or lies inside one.
    bool WasDeleted(const QString& path) const;

    // The text of a node for an href: its last segment decoded (the name as the user wrote it), a
    // trailing "/" ignored. Tree nodes keep the href itself for the requests.
    static QString NodeTextOf(const QString& href);

protected:
    void reject() override;

private slots:
    void tvBrowseExpanded(const QModelIndex& index);
    void tvBrowseChange();
    void tvBrowseDblClick(const QModelIndex& index);
    // The last row shown was scrolled to: the next share of the rows below it is shown.
    void tvBrowseScrolled(int value);
    void btnCreateFolderClick();
    void btnDeleteFolderClick();

private:
    // Loads a node's children when it still holds the placeholder, then expands it; false when
    // they could not be read.
    bool ExpandNode(TWebDavNode* node);
    bool LoadChildrenOf(TWebDavNode* node);
    // The node's children become the one placeholder.
    void SetPlaceholder(TWebDavNode* node);
    // Shows the node's row (and those before it) and makes it the current one.
    void SelectNode(TWebDavNode* node, bool scroll);
    TWebDavNode* SelectedNode() const;
    // OK (Választ, double click), unless the path chosen was deleted meanwhile.
    void Choose();

    struct TListing {
        bool Finished = false;  // false: stopped by the user or a termination request
        THttpResponse Answer;
        TMultistatus List;      // read only from a whole answer
        // With `childrenOf`: the nodes of the folder's own children, sorted, each once.
        std::vector<std::unique_ptr<TWebDavNode>> Children;
        TListing();
        TListing(TListing&&) noexcept;
        ~TListing();
    };
    // One PROPFIND of Depth 1, its answer read on the helper thread too, and with `childrenOf`
    // (the node of the folder) the nodes of the folder's children made there as well.
    TListing ReadFolder(const QString& path, TWebDavNode* childrenOf = nullptr);
    // The nodes of the direct children of the folder `href` (the node `parent`) among a
    // listing's records.
    std::vector<std::unique_ptr<TWebDavNode>> ChildrenOf(TWebDavNode* parent, const QString& href,
                                                         const TSearchRecArray& records,
                                                         const std::function<bool()>& stop) const;
    TMultistatus ReadMultistatusOf(const std::string& body, const std::function<bool()>& stop,
                                   std::size_t maxResponses = 0) const;
    THttpResponse Send(const QString& path, const char* method, bool http10, std::vector<std::string> headers,
                       std::size_t cap, const std::function<bool()>& stop) const;
    // Ends the dialog with mrAbort, or notes it while the dialog is still opening.
    void Abort();
    int InsertPosition(const TWebDavNode* parent, const QString& text) const;
    QString HrefPath(const QString& href) const;
    // True when `path` lies inside the files root (is the root itself only with `rootItself`) and
    // no segment of it could climb out ("." or "..", an encoded "/").
    bool InsideRoot(const QString& path, bool rootItself) const;
    // An href as a path below the files root ("/" for the root itself), its names decoded as
    // SelectedPath shows them; the whole href when it lies outside the root.
    QString PathBelowRoot(const QString& href) const;

    std::unique_ptr<Ui::TFormWebDavBrowser> ui;
    TWebDavTreeModel* FModel = nullptr;
    QString FServer;
    QString FRootPath;
    QString FUserName;
    QString FPassword;
    bool FShowFiles = false;
    QString FSelectedPath;
    TCloudConnection FConnection;
    bool FShowing = false;
    bool FAborted = false;
    bool FStopped = false;        // a read was stopped by the user or a termination request
    bool FDeleteStopped = false;  // the last deletion was stopped before its answer
    QStringList FDeleted;         // hrefs of the folders deleted in this dialog
    QIcon FFolderIcon, FFileIcon;
};
