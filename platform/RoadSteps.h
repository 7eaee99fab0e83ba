// The steps of the program's roads (backup, upload, verification, deletion, the ZIP engine's
// update): every point where a road opens, creates, renames, removes or changes the mode of a file
// or folder, or sends a cloud request, reports itself here before it acts. Nothing listens in the
// program; a test installs one observer and so learns every step of a run from the code itself,
// and can act at any of them (end the process, send a termination request, press Abort, let a
// colleague swap a folder). A new step in the code is a new step for such a test without anyone
// listing it.
//
// Plain C++ with no dependencies, so that the engine, the .ob1 writer and the application all
// report to the same place. Reports may come from any thread; with no observer installed a report
// costs one atomic load.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace obt::steps {

enum class TStepKind {
    Open,     // an existing file or folder is opened (for reading, or held)
    Create,   // a file or folder is created
    Write,    // a file is about to be written to (or its written content is committed, synced)
    Rename,   // a name is given to a file or folder (a rename, a move, a link)
    Remove,   // a file or folder is removed
    Mode,     // a file's or folder's mode is changed
    Request,  // a cloud request is about to be sent
    Wait      // a long wait begins (a digest, a database copy, a listing): Abort and termination
};

const char* KindName(TStepKind kind);

struct TStep {
    TStepKind Kind;
    std::string_view Where;  // which step of which road, e.g. "backup.commit.rename-archive"
    std::string_view What;   // the path, name or URL the step acts on (may be empty)
};

using TObserver = std::function<void(const TStep&)>;

// Installs `observer` (an empty one removes it) and returns the previous one. Install and remove
// only while no road runs.
TObserver SetObserver(TObserver observer);

namespace detail {
extern std::atomic<bool> Observed;
void Deliver(const TStep& step);
}

// Reports a step about to be taken.
inline void Report(TStepKind kind, std::string_view where, std::string_view what = {}) {
    if (detail::Observed.load(std::memory_order_acquire)) detail::Deliver(TStep{kind, where, what});
}

}  // namespace obt::steps
