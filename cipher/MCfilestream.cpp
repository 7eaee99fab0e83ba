#include "MCfilestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

MC_FileReadStream::MC_FileReadStream(const std::string& path) : fPath(path) {
    do {
        fFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fFd < 0 && errno == EINTR);
    if (fFd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
    struct stat st {};
    if (::fstat(fFd, &st) == 0 && S_ISREG(st.st_mode)) fSize = static_cast<std::uint64_t>(st.st_size);
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fFd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    fBuffer.reset(new std::uint8_t[kBufferSize]);
}

MC_FileReadStream::~MC_FileReadStream() {
    if (fFd >= 0) ::close(fFd);
}

std::size_t MC_FileReadStream::ReadOnce(void* dest, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fFd, dest, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot read " + fPath);
    }
}

bool MC_FileReadStream::Refill() {
    fBufferStart = 0;
    fBufferEnd = 0;
    while (!fEnded && fBufferEnd < kBufferSize) {
        const std::size_t n = ReadOnce(fBuffer.get() + fBufferEnd, kBufferSize - fBufferEnd);
        if (n == 0)
            fEnded = true;
        else
            fBufferEnd += n;
    }
    return fBufferEnd > 0;
}

std::uint32_t MC_FileReadStream::Read(void* buffer, std::uint32_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        if (fBufferStart == fBufferEnd) {
            // A large request beyond the buffered bytes goes straight into the caller's buffer.
            if (count - done >= kBufferSize) {
                if (fEnded) break;
                const std::size_t n = ReadOnce(out + done, count - done);
                if (n == 0) {
                    fEnded = true;
                    break;
                }
                done += n;
                continue;
            }
            if (!Refill()) break;
        }
        const std::size_t n = std::min<std::size_t>(count - done, fBufferEnd - fBufferStart);
        std::memcpy(out + done, fBuffer.get() + fBufferStart, n);
        fBufferStart += n;
        done += n;
    }
    return static_cast<std::uint32_t>(done);
}
