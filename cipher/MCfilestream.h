// A file opened for reading as an MC_ReadStream, for digesting files.
//
// It reads the file in large pieces and serves HashStream's requests from its buffer. Every
// request is filled completely unless the file ends: a read that returns fewer bytes (as network
// and user-space file systems may do in the middle of a file) is followed by further reads, and
// an interrupted read is retried. A read that fails raises std::system_error, so that a digest
// never silently covers less of the file than asked for.
//
// Failures raise std::system_error with the text 'Cannot open file "<path>"' or
// 'Cannot read file "<path>"' and the errno value as its code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MCcrypt.h"

#include <fcntl.h>

// How MC_FileReadStream opens its file.
struct MC_FileOpenOptions {
    // A symbolic link as the last part of the path is followed; when false, opening one fails
    // (ELOOP).
    bool followLinks = true;
    // Only a regular file is opened; anything else fails (EINVAL). The file is opened without
    // blocking, so that a FIFO is refused instead of waited on.
    bool regularFileOnly = false;
    // The folder a relative path is opened in (a descriptor held open), else the current one.
    int folderFd = AT_FDCWD;
};

class MC_FileReadStream final : public MC_ReadStream {
public:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

    // Opens Path for reading; raises std::system_error when it cannot be opened.
    explicit MC_FileReadStream(const std::string& path, MC_FileOpenOptions options = {});
    ~MC_FileReadStream() override;
    MC_FileReadStream(const MC_FileReadStream&) = delete;
    MC_FileReadStream& operator=(const MC_FileReadStream&) = delete;

    // The file's size in bytes when it was opened (0 for what is not a regular file).
    std::uint64_t Size() const { return fSize; }

    std::uint32_t Read(void* buffer, std::uint32_t count) override;

private:
    // Closes the file and raises; a stream that failed reads nothing more.
    [[noreturn]] void Fail(const char* what, int error);
    // One read(2) call into Dest, retried when interrupted; 0 at the end of the file.
    std::size_t ReadOnce(void* dest, std::size_t count);
    // Refills the buffer as far as the file allows; false at the end of the file.
    bool Refill();

    int fFd = -1;
    std::uint64_t fSize = 0;
    std::string fPath;
    std::unique_ptr<std::uint8_t[]> fBuffer;
    std::size_t fBufferStart = 0;
    std::size_t fBufferEnd = 0;
    bool fEnded = false;
};
