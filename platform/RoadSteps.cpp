/*
 * Keeps the one installed step observer behind a mutex and hands each reported step to it.
 * SetObserver swaps the shared pointer and sets the Observed flag that Report checks before
 * calling Deliver.
 */
#include "RoadSteps.h"

#include <memory>
#include <mutex>

namespace obt::steps {

namespace detail {
std::atomic<bool> Observed{false};
}

namespace {
std::mutex& ObserverLock() {
    static std::mutex lock;
    return lock;
}
std::shared_ptr<TObserver>& Current() {
    static std::shared_ptr<TObserver> current;
    return current;
}
}  // namespace

const char* KindName(TStepKind kind) {
    switch (kind) {
    case TStepKind::Open: return "open";
    case TStepKind::Create: return "create";
    case TStepKind::Write: return "write";
    case TStepKind::Rename: return "rename";
    case TStepKind::Remove: return "remove";
    case TStepKind::Mode: return "mode";
    case TStepKind::Request: return "request";
    case TStepKind::Wait: return "wait";
    }
    return "?";
}

TObserver SetObserver(TObserver observer) {
    std::lock_guard<std::mutex> guard(ObserverLock());
    TObserver previous = Current() ? *Current() : TObserver{};
    // An empty observer is stored as null, so Observed turns false and Report stops calling
    // Deliver.
    Current() = observer ? std::make_shared<TObserver>(std::move(observer)) : nullptr;
    detail::Observed.store(Current() != nullptr, std::memory_order_release);
    return previous;
}

void detail::Deliver(const TStep& step) {
    std::shared_ptr<TObserver> observer;
    {
        std::lock_guard<std::mutex> guard(ObserverLock());
        // The copied pointer keeps this observer alive through its call even if SetObserver
        // replaces it meanwhile.
        observer = Current();
    }
    // Called outside the lock: an observer may take long (a colleague's swap, a signal) or report
    // from another thread.
    if (observer) (*observer)(step);
}

}  // namespace obt::steps
