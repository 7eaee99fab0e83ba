// Folder verification: the user picks the folder of an unpacked stand-alone archive; the form
// shows the header of its sealed manifest (OBTools.dat) and, on "Ellenőrzés", digests every file
// of the folder tree and lists each with a status:
//   "ÚJ FÁJL"       the manifest does not list the file (not digested, not counted);
//   "RENDBEN"       the digest equals the listed one;
//   "MEGVÁLTOZOTT"  the digest differs (counted);
//   "HIBA"          the file could not be opened or read, or a folder on its way could not be
//                   opened or listed; a row names each such folder too (counted);
//   "HIÁNYZIK"      the manifest lists the file but the folder lacks it (counted).
// A manifest that does not open to a manifest (another pass phrase, altered, cut, replaced, too
// large) is refused: the folder is not verified rather than reported without differences.
// Choosing a folder clears the rows of the last run; a folder that cannot be verified says why
// below the button.
// The folder is opened once when it is chosen: its manifest is read and its tree walked through
// that descriptor, so that a folder put under its name later is never verified in its place. The
// manifest is read once when the folder is chosen and used again by "Ellenőrzés" while the file
// is unchanged. The files are walked and digested on a helper thread, each opened relative
// to the folder the walk holds (links never followed, only regular files read), so that nothing
// outside the chosen folder is read. Meanwhile the window answers, and so it does while a large
// manifest is read and the columns of many rows are fitted: "Ellenőrzés" becomes "Megszakítás",
// which abandons the work (no rows), as choosing another folder, closing the window or a
// termination request does.
#pragma once

#include <QDialog>

#include "common/FolderTree.h"
#include "manifest/ManifestCodec.h"
#include "uFiles.h"

#include <QList>
#include <QSet>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFileSystemModel;
class QLabel;
class TMemTable;
class TZelDBGridV2;
namespace Ui {
class TFormVerifyFolder;
}

// What tells a manifest file from another: its name and the file's identity and times.
struct TManifestFileId {
    std::string Name;
    std::uint64_t Device = 0, Inode = 0;
    std::int64_t Size = -1, ModifiedNs = 0, ChangedNs = 0;
    bool operator==(const TManifestFileId&) const = default;
};

class TFormVerifyFolder : public QDialog {
    Q_OBJECT
public:
    explicit TFormVerifyFolder(QWidget* parent = nullptr);
    ~TFormVerifyFolder() override;

    // A manifest file larger than this is read with the window answering.
    static constexpr std::int64_t kResponsiveReadSize = std::int64_t{256} << 10;
    // How long the window waits at most between turns while files are digested, in ms.
    static constexpr int kAnswerMs = 40;
    // The columns of more rows than this are fitted with the window answering.
    static constexpr int kResponsiveFitRows = 10000;

    // The statuses of the result rows.
    static const QString StatusNew;
    static const QString StatusOk;
    static const QString StatusChanged;
    static const QString StatusError;
    static const QString StatusMissing;

    // The folder chosen in the tree changed: `path` is its file-system path, empty for an item
    // that is no folder. While a manifest is read, the read is abandoned and the new folder
    // taken up after it.
    void shTreeChange(const QString& path);
    // Verifies the folder; while a manifest is read, abandons the read instead.
    void btnVerifyClick();
    void FiltersClick();
    void dbgFilesPopulate(TZelDBGridV2* sender, const QString& sortFieldName, const QString& sortDirection);

    // Makes `path` the tree's current folder, as a click on it would.
    void SelectFolder(const QString& path);
    // The name of the manifest file at the top of the folder held by `folderFd` (matched without
    // regard to letter case; a regular file, links not followed); empty when there is none.
    static std::string FindManifestAt(int folderFd);

    TMemTable* Files() const { return kmFiles_; }
    int Differences() const { return differences_; }

    // Closing the window while a manifest is read abandons the read first.
    void reject() override;

private:
    void FormCreate();
    void ShowHeader(const TManifestList* manifest);
    // Why the chosen folder cannot be verified; empty hides the line.
    void ShowReason(const QString& reason);
    // Empties the rows and the counter.
    void ClearRows();
    // Reads the manifest file `name` of the folder held, or takes the one read before while the
    // file is unchanged; empty when the read was abandoned.
    std::optional<TManifestList> ReadManifest(const std::string& name);
    // What digesting the files of a folder found.
    struct TVerifyOutcome {
        QList<QList<QVariant>> Rows;            // one per file, in list order
        QSet<QString> Seen;                     // folded manifest names a file answered
        std::vector<TFolderFailure> Failures;  // what the walk could not look into
        int Differences = 0;
    };
    // Walks the folder held and digests each file the manifest lists, on a helper thread while
    // the window answers; empty when abandoned.
    std::optional<TVerifyOutcome> DigestFiles(const TManifestList& manifest);
    // Runs `work` with the window answering through the `answer` it gets (which tells whether to
    // go on); the button abandons it, another folder or closing the window are taken up after.
    void Answering(const std::function<void(const std::function<bool()>& answer)>& work);

    std::unique_ptr<Ui::TFormVerifyFolder> ui;
    QFileSystemModel* treeModel_ = nullptr;
    TMemTable* kmFiles_ = nullptr;
    int differences_ = 0;
    QLabel* lblReason_ = nullptr;
    // The folder chosen, opened once when it is chosen: its manifest is read and its tree walked
    // through this descriptor, whatever is put under its name meanwhile.
    TFd folder_;
    std::optional<TManifestList> manifest_;  // the last manifest read
    TManifestFileId manifestId_;             // the file it was read from
    bool reading_ = false;         // a large manifest is being read, or many columns fitted
    bool abandon_ = false;         // the read is to be abandoned
    bool closeAfterRead_ = false;  // the window is to close once the read has ended
    std::optional<QString> pendingFolder_;  // chosen while a manifest was being read
};
