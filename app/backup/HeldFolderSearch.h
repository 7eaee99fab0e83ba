// Files of the folders the installation names, read through the descriptors the link rule held.
//
// A named folder is opened once under the link rule (OpenNamedFolders) and the engine's search
// is then given "/proc/self/fd/N/" as its base: that name always leads to the folder held, so a
// link put in the folder's place after the check leads nowhere. The engine measures "inside" from
// that folder's real path, as before. Stored names are those a search from the former base gives
// (the folder's own spelling in front), and a failure names the folder by its usual path.
//
// The engine's search of a folder runs beside the window (it keeps no frame and no descriptor
// per level, so a tree of any depth is searched), stoppable by Abort and by a termination
// request; what it found is written by the commit afterwards, beside the window as well when the
// caller gives a way to run it there. A failure the search or the commit reports is shown by the
// window's thread. An entry whose name would be
// longer than the format can hold refuses the run with a box that says so, instead of the
// engine failing on it when it writes the entry.
#pragma once

#include "common/FolderTree.h"
#include "RoadSteps.h"
#include "ZipArchiver.h"

#include <QString>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class THeldFolderSearch {
public:
    // Runs with each folder's usual path once it is held and before the engine reads it, so that
    // a test can put something else under that name at exactly that step.
    static std::function<void(const QString& path)>& HeldHook() {
        static std::function<void(const QString&)> hook;
        return hook;
    }

    // Runs `work` beside the window until it returns; `stop` is set once the run is to stop.
    // False when it was stopped.
    using TLongWork = std::function<bool(const std::function<void(const std::atomic<bool>& stop)>& work)>;

    // `longWork` runs each search, `commitWork` the commit of what it found (each inline when
    // empty). The commit runs to its end: a stop asked meanwhile reaches it through the engine's
    // progress event, which cancels (and so rolls back) the operation.
    explicit THeldFolderSearch(za::TZABaseArchiver& zip, TLongWork longWork = {}, TLongWork commitWork = {})
        : zip_(zip), longWork_(std::move(longWork)), commitWork_(std::move(commitWork)) {
        store_ = zip_.OnStoreFile;
        failure_ = zip_.OnProcessFileFailure;
        zip_.OnStoreFile = [this](za::TZABaseArchiver& a, std::string& name, std::int32_t& attr, std::string& comment,
                                  const std::string& original) {
            const THeld* from = nullptr;
            for (const auto& f : folders_)
                if (original.starts_with(f.base)) {
                    name = f.prefix + name;
                    from = &f;
                    break;
                }
            if (store_) store_(a, name, attr, comment, original);
            if (from) CheckName(*from, name);
        };
        zip_.OnProcessFileFailure = [this](za::TZABaseArchiver& a, const std::string& fileName, za::TZAProcessOperation op,
                                           std::int32_t native, std::int32_t code, const std::string& message,
                                           za::TZAAction& action) {
            // The box is the window's; a search stopped meanwhile stops here.
            const bool shown = OnWindowThread([&] {
                if (failure_) failure_(a, Shown(fileName), op, native, code, Shown(message), action);
            });
            if (!shown) action = za::fxaAbort;
        };
    }
    // The events are given back; the folders stay held until here, past the commit that reads them.
    ~THeldFolderSearch() {
        zip_.OnStoreFile = std::move(store_);
        zip_.OnProcessFileFailure = std::move(failure_);
    }
    THeldFolderSearch(const THeldFolderSearch&) = delete;
    THeldFolderSearch& operator=(const THeldFolderSearch&) = delete;

    // Adds the files `mask` (relative, "\"-separated) finds in every folder `variable` spells
    // below `fixed` below `root`; their stored names start with that spelling ("\"-separated).
    // Raises std::runtime_error when the link rule refuses a link on the way, or an entry's name
    // is longer than the format can hold. False when the search was stopped (nothing of it added).
    bool Add(const QString& root, const QString& fixed, const QString& variable, const std::string& mask, std::int32_t attr) {
        for (THeldFolder& held : OpenNamedFolders(root, fixed, variable)) {
            THeld f;
            f.base = DescriptorPath(held.Fd.Get()) + "/";
            f.shown = (held.Path + QLatin1Char('/')).toStdString();
            if (!held.Spelling.isEmpty()) f.prefix = QString(held.Spelling + QLatin1Char('/')).replace(QLatin1Char('/'), QLatin1Char('\\')).toStdString();
            f.fd = std::move(held.Fd);
            folders_.push_back(std::move(f));
            obt::steps::Report(obt::steps::TStepKind::Open, "backup.search-folder", held.Path.toStdString());
            if (HeldHook()) HeldHook()(held.Path);
            zip_.SetBaseDir(folders_.back().base);
            if (!Search(mask, attr)) return false;
        }
        return true;
    }

private:
    struct THeld {
        TFd fd;
        std::string base;    // "/proc/self/fd/N/"
        std::string shown;   // the folder's usual path, with "/"
        std::string prefix;  // of the stored names
    };

    // The engine's search for mask in the folder set as its base, beside the window, in a
    // transaction of its own that the commit ends once the search is complete. False when it was
    // stopped: nothing it found is kept.
    bool Search(const std::string& mask, std::int32_t attr);

    // Raises with the box's text when the stored name `name` ("\"-separated) of an entry found
    // in `folder` is longer than the format can hold.
    void CheckName(const THeld& folder, const std::string& name) const;

    // Runs `call` on the window's thread and waits for it; false when the search was stopped
    // before it could run there (it then never runs).
    bool OnWindowThread(const std::function<void()>& call);

    std::string Shown(std::string text) const {
        for (const auto& f : folders_)
            for (std::size_t at; (at = text.find(f.base)) != std::string::npos;) text.replace(at, f.base.size(), f.shown);
        return text;
    }

    za::TZABaseArchiver& zip_;
    TLongWork longWork_;
    TLongWork commitWork_;
    const std::atomic<bool>* stop_ = nullptr;  // of the search running beside the window
    std::vector<THeld> folders_;
    za::TZAOnStoreFileEvent store_;
    za::TZAProcessFileFailureEvent failure_;
};
