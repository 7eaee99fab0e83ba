/*
 * Implements a file stream over a POSIX descriptor that keeps its own offset for pread and pwrite,
 * and a growable in-memory stream. A full device, quota or file-size limit ends a file write short
 * instead of throwing. TZAStream::WriteAll turns that short count into an EZAStreamError, while
 * other system errors throw at once.
 */
#include "ZAStream.h"

#include "ZAExcept.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace za {

std::atomic<int> TZAFileStream::FlushCount {0};

void TZAStream::WriteAll(const void* buffer, std::int64_t count) {
    // errno is cleared first so that a short count with no error set (a zero-byte write) is
    // reported as ENOSPC rather than as a stale code.
    errno = 0;
    if (Write(buffer, count) == count) return;
    // The file stream stops at a full device or the file-size limit with the reason in errno.
    const int error = errno == EFBIG || errno == EDQUOT ? errno : ENOSPC;
    const std::string name = Name();
    throw EZAStreamError(name.empty() ? std::string("Stream write error") : "Write error on \"" + name + "\": " + std::strerror(error), error);
}

std::int64_t TZAStream::ReadFull(void* buffer, std::int64_t count) {
    std::int64_t done = 0;
    auto* p = static_cast<char*>(buffer);
    while (done < count) {
        const std::int64_t r = Read(p + done, count - done);
        if (r <= 0) break;
        done += r;
    }
    return done;
}

// SIG_IGN replaces SIGXFSZ only while its disposition is the default, so a handler the program
// installed stays. With the signal ignored, exceeding the file-size limit fails the write with
// EFBIG instead of ending the process.
void IgnoreFileSizeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction now {};
        if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO))
            ::signal(SIGXFSZ, SIG_IGN);
    });
}

namespace {
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
    throw EZAStreamError(what + " \"" + path + "\": " + std::strerror(err), err);
}
}  // namespace

// The low two mode bits pick the access: 2 is read-write, 1 is write-only, anything else
// read-only. O_CLOEXEC keeps the descriptor out of executed child programs, and the umask narrows
// 0666.
TZAFileStream::TZAFileStream(const std::string& path, std::uint16_t mode) : path_(path) {
    int flags = O_CLOEXEC;
    if (mode == fmCreate) flags |= O_RDWR | O_CREAT | O_TRUNC;
    else if ((mode & 3) == 2) flags |= O_RDWR;
    else if ((mode & 3) == 1) flags |= O_WRONLY;
    else flags |= O_RDONLY;
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) Fail(mode == fmCreate ? "Cannot create file" : "Cannot open file", path, errno);
}

// Adopts fd, which the destructor closes.
TZAFileStream::TZAFileStream(int fd, const std::string& path) : fd_(fd), path_(path) {}

TZAFileStream::~TZAFileStream() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads at pos_ without moving the descriptor's own offset; a result of 0 means end of file.
std::int64_t TZAFileStream::Read(void* buffer, std::int64_t count) {
    for (;;) {
        const ssize_t r = ::pread(fd_, buffer, static_cast<std::size_t>(count), pos_);
        if (r < 0) {
            if (errno == EINTR) continue;
            Fail("Read error on", path_, errno);
        }
        pos_ += r;
        return r;
    }
}

std::int64_t TZAFileStream::Write(const void* buffer, std::int64_t count) {
    IgnoreFileSizeSignal();
    std::int64_t done = 0;
    const auto* p = static_cast<const char*>(buffer);
    while (done < count) {
        const ssize_t r = ::pwrite(fd_, p + done, static_cast<std::size_t>(count - done), pos_);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // a full device
            Fail("Write error on", path_, errno);
        }
        if (r == 0) break;
        done += r;
        pos_ += r;
    }
    return done;
}

// Seeking past the end is allowed, and a later pwrite there leaves a gap that reads back as zeros.
void TZAFileStream::Seek(std::int64_t position) { pos_ = position < 0 ? 0 : position; }

std::int64_t TZAFileStream::Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Fail("Cannot read the size of", path_, errno);
    return st.st_size;
}

// pos_ is pulled back so that it does not stay past the new end.
void TZAFileStream::SetSize(std::int64_t size) {
    IgnoreFileSizeSignal();
    if (::ftruncate(fd_, size) != 0) Fail("Cannot set the size of", path_, errno);
    if (pos_ > size) pos_ = size;
}

void TZAFileStream::Flush() {
    if (::fsync(fd_) != 0) Fail("Cannot flush", path_, errno);
    ++FlushCount;
}

TZAMemoryStream::TZAMemoryStream(std::string bytes) : data_(std::move(bytes)) {}

std::int64_t TZAMemoryStream::Read(void* buffer, std::int64_t count) {
    const std::int64_t avail = Size() - pos_;
    // A position past the end yields 0 rather than a negative count.
    const std::int64_t n = std::max<std::int64_t>(0, std::min(avail, count));
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
}

std::int64_t TZAMemoryStream::Write(const void* buffer, std::int64_t count) {
    // Writing past the end grows data_ with zero bytes. For example, pos_ 10 on 5 bytes writing 3
    // leaves 13 bytes, with bytes 5-9 zero.
    if (pos_ + count > Size()) data_.resize(static_cast<std::size_t>(pos_ + count));
    std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
    pos_ += count;
    return count;
}

}  // namespace za
