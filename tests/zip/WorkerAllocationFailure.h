// Replaces operator new so that a test can make every allocation through it fail on the threads
// other than the main one, which are a pool's workers. Included by one source file of a program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace ziptest {

inline std::atomic<bool> failWorkerAllocations {false};
inline const std::thread::id mainThread = std::this_thread::get_id();

// Allocations off the main thread fail while an object of this lives.
class WorkerAllocationFailure {
public:
    WorkerAllocationFailure() { failWorkerAllocations = true; }
    ~WorkerAllocationFailure() { failWorkerAllocations = false; }
    WorkerAllocationFailure(const WorkerAllocationFailure&) = delete;
    WorkerAllocationFailure& operator=(const WorkerAllocationFailure&) = delete;
};

}  // namespace ziptest

// Every form of new and delete but the aligned ones is replaced, so that none of them meets a
// sanitizer's own.
void* operator new(std::size_t size) {
    if (ziptest::failWorkerAllocations.load(std::memory_order_relaxed) && std::this_thread::get_id() != ziptest::mainThread)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
