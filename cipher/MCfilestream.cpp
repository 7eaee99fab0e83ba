/*
 * Opens a file through openat and serves reads from a 1 MiB buffer, refilling it with repeated
 * read calls until the buffer is full or the file ends. Requests of at least a buffer's size
 * bypass the buffer. Every failure goes through Fail, which closes the descriptor and throws.
 */
#include "MCfilestream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

MC_FileReadStream::MC_FileReadStream(const std::string& path, MC_FileOpenOptions options) : fPath(path) {
    // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer, so the
    // fstat check can then refuse it.
    const int flags = O_RDONLY | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW) |
                      (options.regularFileOnly ? O_NONBLOCK : 0);
    do {
        fFd = ::openat(options.folderFd, path.c_str(), flags);
    } while (fFd < 0 && errno == EINTR);
    // Fail closes the descriptor itself because the destructor does not run when the constructor
    // throws.
    if (fFd < 0) Fail("Cannot open file", errno);
    struct stat st {};
    const bool known = ::fstat(fFd, &st) == 0;
    if (options.regularFileOnly) {
        // A FIFO, device or socket could block or never end.
        if (!known) Fail("Cannot open file", errno);
        if (!S_ISREG(st.st_mode)) Fail("Cannot open file", EINVAL);
    }
    // Without regularFileOnly, a failed fstat or a non-regular file just leaves the size at 0.
    if (known && S_ISREG(st.st_mode)) fSize = static_cast<std::uint64_t>(st.st_size);
#if defined(POSIX_FADV_SEQUENTIAL)
    ::posix_fadvise(fFd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    fBuffer.reset(new std::uint8_t[kBufferSize]);
}

MC_FileReadStream::~MC_FileReadStream() {
    if (fFd >= 0) ::close(fFd);
}

void MC_FileReadStream::Fail(const char* what, int error) {
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
    throw std::system_error(error, std::generic_category(), std::string(what) + " \"" + fPath + "\"");
}

std::size_t MC_FileReadStream::ReadOnce(void* dest, std::size_t count) {
    for (;;) {
        const ssize_t n = ::read(fFd, dest, count);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) Fail("Cannot read file", errno);
    }
}

bool MC_FileReadStream::Refill() {
    fBufferStart = 0;
    fBufferEnd = 0;
    // Short reads are followed by more until the buffer is full; fEnded latches at the first zero
    // read, so the file is not read again.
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
