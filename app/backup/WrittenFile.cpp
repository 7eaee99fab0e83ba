/*
 * Implements TWrittenFile, which keeps one descriptor of a regular file together with the device,
 * inode and size it had when taken over. The StandsAt, StandsIn, SameFileAs and Unchanged checks
 * compare a fresh stat against those three values. HasAt and Sha3_512 read through the descriptor
 * with pread at explicit offsets, which leaves the descriptor's file offset untouched, and they
 * read only within the recorded size.
 */
#include "WrittenFile.h"
#include "RoadSteps.h"

#include "common/LongWork.h"
#include "common/ZelFunctions.h"

#include <QFile>

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

[[noreturn]] void RaiseRead(const QString& path, int error) {
    throw std::runtime_error(
        QStringLiteral("Nem sikerült olvasni a fájlt: %1 (%2)").arg(path, SystemText(error)).toStdString());
}

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

TWrittenFile::TWrittenFile(int fd, const QString& path) : fd_(fd), path_(path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        // A constructor that throws never reaches the destructor, so the descriptor taken over is
        // closed here before raising.
        Close();
        RaiseRead(path, error);
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_ = st.st_size;
}

// The source is left with -1, so its destructor and Close do nothing.
TWrittenFile::TWrittenFile(TWrittenFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_), size_(other.size_),
      path_(std::move(other.path_)) {}

TWrittenFile& TWrittenFile::operator=(TWrittenFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other's is taken. The self-check keeps
        // an assignment to itself from closing its own descriptor.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        dev_ = other.dev_;
        ino_ = other.ino_;
        size_ = other.size_;
        path_ = std::move(other.path_);
    }
    return *this;
}

TWrittenFile::~TWrittenFile() { Close(); }

void TWrittenFile::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TWrittenFile::SameFileAs(int fd) const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

bool TWrittenFile::StandsAt(const QString& path) const {
    struct stat st {};
    // lstat does not follow links, so a link standing at `path` fails the check even when it
    // points to this file. The size comparison catches a file that was truncated or extended.
    return fd_ >= 0 && ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_;
}

bool TWrittenFile::StandsIn(int folder, const QString& name) const {
    struct stat st {};
    return fd_ >= 0 && ::fstatat(folder, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_;
}

bool TWrittenFile::Unchanged() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_;
}

bool TWrittenFile::HasAt(qint64 offset, const QByteArray& bytes) const {
    // Reads past the recorded size are refused. With a size of 100, 22 bytes fit at offset 78
    // (ending at 100), but at offset 79 the check fails.
    if (fd_ < 0 || offset < 0 || offset + bytes.size() > size_) return false;
    QByteArray got(bytes.size(), Qt::Uninitialized);
    const ssize_t n = ::pread(fd_, got.data(), size_t(got.size()), off_t(offset));
    return n == got.size() && got == bytes;
}

QString TWrittenFile::Sha3_512(const TStopToken* stop) const {
    std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha3_512(), nullptr) != 1)
        throw std::runtime_error("SHA3-512 is not available");
    constexpr size_t kPiece = 1 << 20;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    // Exactly the bytes written: up to the size the file had when it was written.
    obt::steps::Report(obt::steps::TStepKind::Wait, "written.digest", path_.toStdString());
    // The stop token is tested before each piece of at most 1 MiB. Bytes beyond `size_` are never
    // read.
    for (qint64 done = 0; done < size_;) {
        if (stop && stop->Stopped()) return QString();
        const ssize_t n = ::pread(fd_, piece.get(), size_t(std::min<qint64>(qint64(kPiece), size_ - done)), off_t(done));
        if (n < 0 && errno == EINTR) continue;
        // A zero-length read means the file ended before the recorded size, and this is reported
        // as EIO.
        if (n <= 0) RaiseRead(path_, n < 0 ? errno : EIO);
        EVP_DigestUpdate(ctx.get(), piece.get(), size_t(n));
        done += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex().toUpper());
}
