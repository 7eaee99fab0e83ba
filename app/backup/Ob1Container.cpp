#include "Ob1Container.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace {

std::uint32_t crcTable[256];
std::once_flag crcTableOnce;

}  // namespace

void BuildCrc32Table() {
    std::call_once(crcTableOnce, [] {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            crcTable[n] = c;
        }
    });
}

std::uint32_t Crc32Update(std::uint32_t reg, const void* buf, std::size_t count) {
    BuildCrc32Table();
    const auto* p = static_cast<const unsigned char*>(buf);
    for (std::size_t i = 0; i < count; ++i) reg = crcTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

std::uint32_t Crc32UpdateString(std::uint32_t reg, std::string_view s) {
    return Crc32Update(reg, s.data(), s.size());
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPumpInterval = std::chrono::milliseconds(200);

// The input is cut into slices that bzip2 compresses independently, each into a stream of exactly
// one block. At level 9 the compressor closes a block once the run-length coded form of its input
// reaches 899,981 bytes. That coding writes a run of 4 to 255 equal bytes as the 4 bytes and a
// count byte, so 4 input bytes grow to 5 at worst (runs of exactly four) and shorter runs stay as
// they are. A slice of 700 KiB therefore codes to at most 716,800 * 5 / 4 = 896,000 bytes and
// always ends up in a single block, whatever its content.
constexpr std::size_t kSliceSize = 700 * 1024;

constexpr std::uint64_t kBlockMagic = 0x314159265359;
constexpr std::uint64_t kEndMagic = 0x177245385090;

[[noreturn]] void FileError(const char* what, const std::string& file, int err) {
    throw std::runtime_error(std::string(what) + " \"" + file + "\". " + std::generic_category().message(err));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and returns close's error (0 when none).
    int Close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Reads until `size` bytes are in or the file ends; returns how many were read.
std::size_t ReadFull(int fd, char* buf, std::size_t size, const std::string& name) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            FileError("Read error in file", name, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void WriteFull(int fd, const unsigned char* buf, std::size_t size, const std::string& name) {
    while (size > 0) {
        const ssize_t n = ::write(fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            FileError("Write error in file", name, errno);
        }
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
}

// `count` bits (at most 64) of `data` from bit `pos` on, most significant bit first.
std::uint64_t ReadBits(const unsigned char* data, std::uint64_t pos, int count) {
    std::uint64_t v = 0;
    for (int i = 0; i < count; ++i, ++pos) v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
    return v;
}

// One slice of the input and, once a helper has been at it, its compressed block.
struct Piece {
    std::vector<char> input;
    std::size_t inputSize = 0;
    std::vector<char> output;
    std::size_t outputSize = 0;
    std::uint32_t blockCrc = 0;
    std::uint64_t blockEnd = 0;  // bit position of the end-of-stream magic in `output`
    bool done = false;
    std::exception_ptr error;
};

void Compress(Piece& p) {
    bz_stream s {};
    int rc = BZ2_bzCompressInit(&s, 9, 0, 0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compressor error " + std::to_string(rc));
    struct End {
        bz_stream& s;
        ~End() { BZ2_bzCompressEnd(&s); }
    } end {s};
    // The library documents 1 % plus 600 bytes as enough; the loop grows the buffer all the same.
    const std::size_t bound = p.inputSize + p.inputSize / 100 + 600;
    if (p.output.size() < bound) p.output.resize(bound);
    s.next_in = p.input.data();
    s.avail_in = static_cast<unsigned>(p.inputSize);
    s.next_out = p.output.data();
    s.avail_out = static_cast<unsigned>(p.output.size());
    while ((rc = BZ2_bzCompress(&s, BZ_FINISH)) != BZ_STREAM_END) {
        if (rc != BZ_FINISH_OK) throw std::runtime_error("bzip2 compressor error " + std::to_string(rc));
        const std::size_t used = p.output.size() - s.avail_out;
        p.output.resize(p.output.size() * 2);
        s.next_out = p.output.data() + used;
        s.avail_out = static_cast<unsigned>(p.output.size() - used);
    }
    p.outputSize = p.output.size() - s.avail_out;
}

// Finds the one block inside the compressed slice: "BZh9", the block magic and CRC at bit 32, and
// at the end the end-of-stream magic, the stream CRC (the block's CRC, as there is one block) and
// up to 7 zero bits of padding. The end magic has no period of 7 bits or less, so only one of the
// eight positions can hold it.
void LocateBlock(Piece& p) {
    const auto* d = reinterpret_cast<const unsigned char*>(p.output.data());
    const std::uint64_t bits = std::uint64_t(p.outputSize) * 8;
    constexpr std::uint64_t minimum = 32 + 48 + 32 + 48 + 32;
    if (bits < minimum || std::memcmp(d, "BZh9", 4) != 0 || ReadBits(d, 32, 48) != kBlockMagic)
        throw std::logic_error("bzip2 output does not start with a block");
    p.blockCrc = static_cast<std::uint32_t>(ReadBits(d, 80, 32));
    for (int pad = 0; pad < 8; ++pad) {
        const std::uint64_t at = bits - 80 - pad;
        if (ReadBits(d, at, 48) == kEndMagic && ReadBits(d, at + 48, 32) == p.blockCrc && ReadBits(d, at + 80, pad) == 0) {
            p.blockEnd = at;
            return;
        }
    }
    throw std::logic_error("bzip2 output is not a single block");
}

// Helper threads that compress the pieces handed to them, in any order. A helper is started with
// each of the first pieces, so a small input does not wait for a thread of every processor.
class CompressorPool {
public:
    explicit CompressorPool(int threads) : maxThreads_(static_cast<std::size_t>(threads)) {}
    ~CompressorPool() { Stop(); }
    CompressorPool(const CompressorPool&) = delete;
    CompressorPool& operator=(const CompressorPool&) = delete;

    void Submit(Piece& p) {
        {
            std::lock_guard lock(mutex_);
            p.done = false;
            p.error = nullptr;
            queue_.push_back(&p);
        }
        if (threads_.size() < maxThreads_) threads_.emplace_back([this] { Work(); });
        work_.notify_one();
    }

    // True when the piece is done, false when the deadline came first.
    bool WaitDone(const Piece& p, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return done_.wait_until(lock, deadline, [&] { return p.done; });
    }

private:
    void Work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Piece& p = *queue_.front();
            queue_.pop_front();
            lock.unlock();
            try {
                Compress(p);
                LocateBlock(p);
            } catch (...) {
                p.error = std::current_exception();
            }
            lock.lock();
            p.done = true;
            done_.notify_all();
        }
    }

    // Pieces not yet started are dropped; the ones being compressed are finished first.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Piece*> queue_;
    bool stop_ = false;
    const std::size_t maxThreads_;
    std::vector<std::thread> threads_;
};

// Writes a bit string to the file through a buffer and keeps the CRC register of what it wrote.
class BitWriter {
public:
    BitWriter(int fd, const std::string& name) : fd_(fd), name_(name), buf_(1 << 20) {}

    // The low `count` bits of `v` (at most 32).
    void PutBits(std::uint32_t v, int count) {
        acc_ = (acc_ << count) | (v & ((std::uint64_t(1) << count) - 1));
        accBits_ += count;
        while (accBits_ >= 8) {
            accBits_ -= 8;
            PutByte(static_cast<unsigned char>(acc_ >> accBits_));
        }
        acc_ &= (1u << accBits_) - 1;
    }

    // Bits [begin, end) of `data`; `begin` is a multiple of 8.
    void PutBitRange(const unsigned char* data, std::uint64_t begin, std::uint64_t end) {
        const unsigned char* p = data + begin / 8;
        const unsigned char* last = data + end / 8;
        if (accBits_ == 0) {
            while (p < last) {
                const std::size_t n = std::min<std::size_t>(last - p, buf_.size() - used_);
                std::memcpy(buf_.data() + used_, p, n);
                used_ += n;
                p += n;
                if (used_ == buf_.size()) Flush();
            }
        } else {
            const int k = accBits_;
            std::uint32_t acc = static_cast<std::uint32_t>(acc_);
            for (; p < last; ++p) {
                PutByte(static_cast<unsigned char>((acc << (8 - k)) | (*p >> k)));
                acc = *p & ((1u << k) - 1);
            }
            acc_ = acc;
        }
        if (const int rest = static_cast<int>(end % 8)) PutBits(*last >> (8 - rest), rest);
    }

    // Pads the last byte with zero bits and writes out the buffer.
    void Finish() {
        if (accBits_ > 0) PutBits(0, 8 - accBits_);
        Flush();
    }

    std::uint64_t Written() const { return written_; }
    std::uint32_t Crc() const { return crc_; }

private:
    void PutByte(unsigned char b) {
        buf_[used_++] = b;
        if (used_ == buf_.size()) Flush();
    }

    void Flush() {
        crc_ = Crc32Update(crc_, buf_.data(), used_);
        WriteFull(fd_, buf_.data(), used_, name_);
        written_ += used_;
        used_ = 0;
    }

    int fd_;
    const std::string& name_;
    std::vector<unsigned char> buf_;
    std::size_t used_ = 0;
    std::uint64_t acc_ = 0;
    int accBits_ = 0;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0xFFFFFFFFu;
};

int ProcessorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

void PutLe32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void WriteContainer(int in, const std::string& source, int out, const std::string& target,
                    const std::function<void()>& pump, int threads) {
    unsigned char header[16] = {};
    WriteFull(out, header, sizeof header, target);

    BitWriter writer(out, target);
    for (char c : std::string_view("BZh9")) writer.PutBits(static_cast<unsigned char>(c), 8);

    // Declared before the pool, so that the helpers have stopped before the pieces go.
    std::deque<std::unique_ptr<Piece>> inFlight;
    std::vector<std::unique_ptr<Piece>> spare;
    CompressorPool pool(threads);
    // Enough pieces queued to keep every helper busy while the oldest one is written; the memory
    // in use stays the same however large the input is.
    const std::size_t maxInFlight = 2 * static_cast<std::size_t>(threads);

    auto nextPump = Clock::now() + kPumpInterval;
    auto doPump = [&] {
        if (pump) pump();
        nextPump = Clock::now() + kPumpInterval;
    };

    std::uint32_t combinedCrc = 0;
    bool eof = false;
    for (;;) {
        while (!eof && inFlight.size() < maxInFlight) {
            std::unique_ptr<Piece> p;
            if (spare.empty()) {
                p = std::make_unique<Piece>();
                p->input.resize(kSliceSize);
            } else {
                p = std::move(spare.back());
                spare.pop_back();
            }
            p->inputSize = ReadFull(in, p->input.data(), kSliceSize, source);
            eof = p->inputSize < kSliceSize;
            if (p->inputSize == 0) {
                spare.push_back(std::move(p));
                break;
            }
            pool.Submit(*p);
            inFlight.push_back(std::move(p));
            if (Clock::now() >= nextPump) doPump();
        }
        if (inFlight.empty()) break;

        Piece& p = *inFlight.front();
        while (!pool.WaitDone(p, nextPump)) doPump();
        if (p.error) std::rethrow_exception(p.error);
        writer.PutBitRange(reinterpret_cast<const unsigned char*>(p.output.data()), 32, p.blockEnd);
        combinedCrc = ((combinedCrc << 1) | (combinedCrc >> 31)) ^ p.blockCrc;
        spare.push_back(std::move(inFlight.front()));
        inFlight.pop_front();
        doPump();
    }

    writer.PutBits(static_cast<std::uint32_t>(kEndMagic >> 24), 24);
    writer.PutBits(static_cast<std::uint32_t>(kEndMagic & 0xFFFFFF), 24);
    writer.PutBits(combinedCrc, 32);
    writer.Finish();

    std::memcpy(header, "<WELBZ2>", 8);
    PutLe32(header + 8, static_cast<std::uint32_t>(sizeof header + writer.Written()));
    PutLe32(header + 12, writer.Crc());
    for (std::size_t done = 0; done < sizeof header;) {
        const ssize_t n = ::pwrite(out, header + done, sizeof header - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            FileError("Write error in file", target, errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void WriteOb1Container(const std::string& source, const std::string& target, const std::function<void()>& pump,
                       int threads) {
    if (threads <= 0) threads = ProcessorCount();
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) FileError("Cannot open file", source, errno);
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) FileError("Cannot create file", target, errno);
    try {
        WriteContainer(in.get(), source, out.get(), target, pump, threads);
        if (const int err = out.Close()) FileError("Write error in file", target, err);
    } catch (...) {
        if (out.get() >= 0) out.Close();
        ::unlink(target.c_str());
        throw;
    }
}
