// ob1_bench IN OUT [THREADS]: writes the .ob1 container of IN to OUT (which must not exist yet)
// and prints the sizes, the time, the throughput and how often the progress callback came.
// THREADS defaults to every processor the process may use.
#include "Ob1Container.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s IN OUT [THREADS]\n", argv[0]);
        return 2;
    }
    const int threads = argc == 4 ? std::atoi(argv[3]) : 0;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto last = start;
    double longestGap = 0;
    long pumps = 0;
    try {
        WriteOb1Container(argv[1], argv[2], [&] {
            const auto now = Clock::now();
            longestGap = std::max(longestGap, std::chrono::duration<double>(now - last).count());
            last = now;
            ++pumps;
        }, threads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ob1_bench: %s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::error_code ec;
    const auto inSize = std::filesystem::file_size(argv[1], ec);
    const auto in = ec ? 0 : inSize;  // no size for a pipe or a device
    const auto out = std::filesystem::file_size(argv[2]);
    std::printf("%s: %llu bytes -> %llu bytes (%.2f %%) in %.3f s, %.1f MB/s; %ld progress calls, longest gap %.0f ms\n",
                argv[1], static_cast<unsigned long long>(in), static_cast<unsigned long long>(out),
                in ? 100.0 * static_cast<double>(out) / static_cast<double>(in) : 0.0, seconds,
                static_cast<double>(in) / 1e6 / seconds, pumps, longestGap * 1000);
    return 0;
}
