// Digests a file the way folder verification does (file read stream, HashStream, FinishDigest)
// and prints the 40 upper-case hexadecimal digits of its SHA-1, then the throughput.
//
//   sha1_bench FILE [--portable | --hardware]
//
// The whole file is digested, in HashStream calls of at most 1 GiB each.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "MCfilestream.h"
#include "MCsha1.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [--portable | --hardware]\n", argv[0]);
        return 2;
    }
    TMC_sha1::Engine engine = TMC_sha1::Engine::Automatic;
    if (argc > 2 && std::strcmp(argv[2], "--portable") == 0) engine = TMC_sha1::Engine::Portable;
    if (argc > 2 && std::strcmp(argv[2], "--hardware") == 0) engine = TMC_sha1::Engine::Hardware;
    try {
        const auto start = std::chrono::steady_clock::now();
        MC_FileReadStream stream(argv[1]);
        TMC_sha1 sha(engine);
        sha.StartDigest();
        constexpr std::uint64_t kPiece = std::uint64_t{1} << 30;
        for (std::uint64_t left = stream.Size(); left > 0;) {
            const std::uint64_t n = left < kPiece ? left : kPiece;
            sha.HashStream(stream, static_cast<std::uint32_t>(n));
            left -= n;
        }
        std::uint8_t digest[20];
        sha.FinishDigest(digest);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (std::uint8_t b : digest) std::printf("%02X", b);
        std::printf("\n%.1f MB/s (%s, %llu bytes in %.3f s)\n", stream.Size() / 1e6 / (seconds > 0 ? seconds : 1e-9),
                    sha.EngineInUse() == TMC_sha1::Engine::Hardware ? "SHA instructions" : "portable",
                    static_cast<unsigned long long>(stream.Size()), seconds);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sha1_bench: %s\n", e.what());
        return 1;
    }
}
