// Keeps `count` threads busy for as long as it lives: for tests that measure how the window or a
// stop answers on a machine whose cores have other work.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

struct BusyMachine {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    explicit BusyMachine(int count) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~BusyMachine() {
        stop = true;
        for (auto& t : threads) t.join();
    }
};
