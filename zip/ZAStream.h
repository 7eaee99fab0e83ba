// Streams of the engine: the archive file (POSIX descriptor), memory and byte-string streams.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace za {

// A write past the file-size limit is a failed write (EFBIG) like a full disk, not the end of the
// process: the signal the system sends with it is ignored from the first write on, unless the
// process handles it already.
void IgnoreFileSizeSignal();

class TZAStream {
public:
    virtual ~TZAStream() = default;
    // Reads up to count bytes; fewer only at the end of the stream.
    virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
    // Writes count bytes; returns fewer only when the device is full (the disk-full path).
    virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
    virtual void Seek(std::int64_t position) = 0;
    virtual std::int64_t Position() const = 0;
    virtual std::int64_t Size() const = 0;
    virtual void SetSize(std::int64_t size) = 0;
    virtual void Flush() {}
    virtual bool IsFile() const { return false; }
    // The file's path, named in errors; empty for a stream in memory.
    virtual std::string Name() const { return {}; }
    // Writes all bytes or throws EZAStreamError (used where a short write is not a disk-full case).
    void WriteAll(const void* buffer, std::int64_t count);
    // Reads until count bytes or the end of the stream; the number read.
    std::int64_t ReadFull(void* buffer, std::int64_t count);
};

// File modes of the component (OpenMode): 0xFFFF create, 0x22 read-write, 0x40 and 0 read only.
inline constexpr std::uint16_t fmCreate = 0xFFFF;
inline constexpr std::uint16_t fmOpenReadWriteDenyWrite = 0x22;
inline constexpr std::uint16_t fmOpenReadDenyNone = 0x40;
inline constexpr std::uint16_t fmOpenRead = 0;

class TZAFileStream : public TZAStream {
public:
    // Opens path in a file mode of the component; throws EZAStreamError on failure.
    TZAFileStream(const std::string& path, std::uint16_t mode);
    // Takes over an open descriptor (temporary files).
    TZAFileStream(int fd, const std::string& path);
    ~TZAFileStream() override;
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    void Seek(std::int64_t position) override;
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override;
    void SetSize(std::int64_t size) override;
    void Flush() override;
    bool IsFile() const override { return true; }
    std::string Name() const override { return path_; }
    int Handle() const { return fd_; }
    const std::string& Path() const { return path_; }
    // The name the file is known by after it was renamed.
    void SetPath(const std::string& path) { path_ = path; }

    // Number of flushes to disk made by every file stream (for tests).
    static std::atomic<int> FlushCount;

private:
    int fd_ = -1;
    std::int64_t pos_ = 0;
    std::string path_;
};

class TZAMemoryStream : public TZAStream {
public:
    TZAMemoryStream() = default;
    explicit TZAMemoryStream(std::string bytes);
    std::int64_t Read(void* buffer, std::int64_t count) override;
    std::int64_t Write(const void* buffer, std::int64_t count) override;
    void Seek(std::int64_t position) override { pos_ = position < 0 ? 0 : position; }
    std::int64_t Position() const override { return pos_; }
    std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }
    void SetSize(std::int64_t size) override { data_.resize(static_cast<std::size_t>(size)); }
    const std::string& Data() const { return data_; }

private:
    std::string data_;
    std::int64_t pos_ = 0;
};

// A string stream: the bytes of a text, owned by the stream.
using TZABytesStream = TZAMemoryStream;

}  // namespace za
