// A file the run has just written, held by a descriptor opened once: its bytes are read through
// that descriptor (the record's digest, the upload), never by its name again, and its name is
// checked to lead to it still (device, inode, size).
#pragma once

#include <QString>

class TStopToken;

#include <sys/types.h>

class TWrittenFile {
public:
    TWrittenFile() = default;
    // Takes over `fd`, a descriptor of the regular file `path` that the run wrote; raises, with
    // the descriptor closed, when it is not one.
    TWrittenFile(int fd, const QString& path);
    TWrittenFile(TWrittenFile&& other) noexcept;
    TWrittenFile& operator=(TWrittenFile&& other) noexcept;
    TWrittenFile(const TWrittenFile&) = delete;
    TWrittenFile& operator=(const TWrittenFile&) = delete;
    ~TWrittenFile();

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    qint64 Size() const { return size_; }
    const QString& Path() const { return path_; }
    // The name under which it is to be found from now on.
    void SetPath(const QString& path) { path_ = path; }
    // The file as written: device and inode of another descriptor of it.
    bool SameFileAs(int fd) const;
    // True when `path`, not followed when it is a link, is this very file with the size written.
    bool StandsAt(const QString& path) const;
    // The same for `name` in the folder held by `folder`.
    bool StandsIn(int folder, const QString& name) const;
    // True when the descriptor's file still has the size it was written with.
    bool Unchanged() const;
    // True when the file holds `bytes` at `offset` (the end record of an archive that the engine
    // closed: 22 bytes before the end, as it writes no comment).
    bool HasAt(qint64 offset, const QByteArray& bytes) const;
    // SHA3-512 of the bytes written, as 128 upper-case hexadecimal digits; raises (in Hungarian,
    // naming the file) when it cannot be read. Once `stop` is set (tested after every piece of a
    // mebibyte) the digest is abandoned and an empty text returned.
    QString Sha3_512(const TStopToken* stop = nullptr) const;
    void Close() noexcept;

private:
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    qint64 size_ = 0;
    QString path_;
};
