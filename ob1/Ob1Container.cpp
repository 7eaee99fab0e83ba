#include "Ob1Container.h"

#include "Bzip2Encoder.h"
#include "RoadSteps.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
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
    // zlib's CRC-32 is the same register run with a complement before and after, and it takes
    // several bytes at a time: the container's whole output passes through here.
    if (count >= 256) return ~static_cast<std::uint32_t>(crc32_z(~reg & 0xFFFFFFFFu, p, count));
    for (std::size_t i = 0; i < count; ++i) reg = crcTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

std::uint32_t Crc32UpdateString(std::uint32_t reg, std::string_view s) {
    return Crc32Update(reg, s.data(), s.size());
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPumpInterval = std::chrono::milliseconds(200);

// The input is cut into slices that the helpers compress independently into whole blocks. A slice
// holds at most as many bytes as a block may after its run-length coding; that coding seldom makes
// a slice longer (only runs of exactly four equal bytes grow), and when it does the slice simply
// ends up in two blocks.
constexpr std::size_t kSliceSize = Bzip2BlockEncoder::kMaxBlock;

constexpr std::uint64_t kEndMagic = 0x177245385090;

[[noreturn]] void FileError(Ob1FileError::TAction action, const std::string& file, int err) {
    throw Ob1FileError(action, file, err);
}

const char* ActionText(Ob1FileError::TAction action) {
    switch (action) {
        case Ob1FileError::TAction::Open: return "Cannot open file";
        case Ob1FileError::TAction::Create: return "Cannot create file";
        case Ob1FileError::TAction::Read: return "Read error in file";
        case Ob1FileError::TAction::Write: break;
    }
    return "Write error in file";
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
std::size_t ReadFull(int fd, unsigned char* buf, std::size_t size, const std::string& name) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            FileError(Ob1FileError::TAction::Read, name, errno);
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
            FileError(Ob1FileError::TAction::Write, name, errno);
        }
        // A write that takes nothing would be repeated for ever.
        if (n == 0) FileError(Ob1FileError::TAction::Write, name, EIO);
        buf += n;
        size -= static_cast<std::size_t>(n);
    }
}

// One slice of the input and, once a helper has been at it, its compressed blocks.
struct Piece {
    std::unique_ptr<unsigned char[]> input;  // kSliceSize bytes
    std::size_t inputSize = 0;
    std::vector<Bzip2BlockEncoder::Block> blocks;  // [0, blockCount) hold this slice's blocks
    std::size_t blockCount = 0;
    bool done = false;
    std::exception_ptr error;
};

// Helper threads that compress the pieces handed to them, in any order. A helper is started with
// each of the first pieces, so a small input does not wait for a thread of every processor. A
// helper that cannot be started (a process limit) leaves the pool with the helpers it has; with
// none, the caller compresses each piece itself when it waits for it.
class CompressorPool {
public:
    explicit CompressorPool(int threads) : maxThreads_(static_cast<std::size_t>(threads)) { threads_.reserve(maxThreads_); }
    ~CompressorPool() { Stop(); }
    CompressorPool(const CompressorPool&) = delete;
    CompressorPool& operator=(const CompressorPool&) = delete;

    // Queues the piece, which must outlive the pool.
    void Submit(Piece& p) {
        if (threads_.size() < maxThreads_) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::exception&) {
                maxThreads_ = threads_.size();
            }
        }
        {
            std::lock_guard lock(mutex_);
            p.done = false;
            p.error = nullptr;
            queue_.push_back(&p);
        }
        work_.notify_one();
    }

    // True when the piece is done, false when the deadline came first.
    bool WaitDone(Piece& p, Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (threads_.empty() && !p.done) {
            // No helper: the caller's own thread compresses the piece.
            const auto queued = std::find(queue_.begin(), queue_.end(), &p);
            if (queued != queue_.end()) {
                queue_.erase(queued);
                lock.unlock();
                Compress(callerEncoder_, p);
                lock.lock();
                p.done = true;
            }
        }
        return done_.wait_until(lock, deadline, [&] { return p.done; });
    }

private:
    static void Compress(std::unique_ptr<Bzip2BlockEncoder>& encoder, Piece& p) noexcept {
        try {
            if (!encoder) encoder = std::make_unique<Bzip2BlockEncoder>();
            p.blockCount = encoder->Encode(p.input.get(), p.inputSize, p.blocks);
        } catch (...) {
            p.error = std::current_exception();
        }
    }

    void Work() {
        std::unique_ptr<Bzip2BlockEncoder> encoder;  // its buffers serve every piece of this helper
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            Piece& p = *queue_.front();
            queue_.pop_front();
            lock.unlock();
            Compress(encoder, p);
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
    std::size_t maxThreads_;
    std::vector<std::thread> threads_;  // started and read on the caller's thread only
    std::unique_ptr<Bzip2BlockEncoder> callerEncoder_;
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

    // The first `bits` bits of `data`.
    void PutBitString(const unsigned char* data, std::uint64_t bits) {
        const unsigned char* p = data;
        const unsigned char* last = data + bits / 8;
        const int k = accBits_;
        // Off a byte boundary, each byte written is the held bits followed by the top of the next
        // input byte: out[i] = in[i - 1] << (8 - k) | in[i] >> k, with the held bits as in[-1].
        unsigned char held = static_cast<unsigned char>(acc_);
        while (p < last) {
            const std::size_t n = std::min<std::size_t>(last - p, buf_.size() - used_);
            unsigned char* o = buf_.data() + used_;
            if (k == 0) {
                std::memcpy(o, p, n);
            } else {
                o[0] = static_cast<unsigned char>((held << (8 - k)) | (p[0] >> k));
                for (std::size_t i = 1; i < n; ++i) o[i] = static_cast<unsigned char>((p[i - 1] << (8 - k)) | (p[i] >> k));
                held = static_cast<unsigned char>(p[n - 1] & ((1u << k) - 1));
            }
            used_ += n;
            p += n;
            if (used_ == buf_.size()) Flush();
        }
        if (k != 0) acc_ = held;
        if (const int rest = static_cast<int>(bits % 8)) PutBits(*last >> (8 - rest), rest);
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
                p->input.reset(new unsigned char[kSliceSize]);
            } else {
                p = std::move(spare.back());
                spare.pop_back();
            }
            p->inputSize = ReadFull(in, p->input.get(), kSliceSize, source);
            eof = p->inputSize < kSliceSize;
            if (p->inputSize == 0) {
                spare.push_back(std::move(p));
                break;
            }
            // Held by inFlight, which outlives the pool, before a helper can take it.
            inFlight.push_back(std::move(p));
            pool.Submit(*inFlight.back());
            if (Clock::now() >= nextPump) doPump();
        }
        if (inFlight.empty()) break;

        Piece& p = *inFlight.front();
        while (!pool.WaitDone(p, nextPump)) doPump();
        if (p.error) {
            try {
                std::rethrow_exception(p.error);
            } catch (const std::exception& e) {
                throw std::runtime_error("Compression error in file \"" + target + "\". " + e.what());
            }
        }
        for (std::size_t i = 0; i < p.blockCount; ++i) {
            writer.PutBitString(p.blocks[i].bits.get(), p.blocks[i].bitCount);
            combinedCrc = CombineStreamCrc(combinedCrc, p.blocks[i].crc);
        }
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
            FileError(Ob1FileError::TAction::Write, target, errno);
        }
        if (n == 0) FileError(Ob1FileError::TAction::Write, target, EIO);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

Ob1FileError::Ob1FileError(TAction action, const std::string& file, int error)
    : std::runtime_error(std::string(ActionText(action)) + " \"" + file + "\". " + std::generic_category().message(error)),
      action_(action),
      file_(file),
      error_(error) {}

void WriteOb1Container(const std::string& source, const std::string& target, const std::function<void()>& pump,
                       int threads) {
    // A write past the file-size limit fails (EFBIG) like one on a full disk and the output goes;
    // the signal the system sends with it must not end the process, unless the process handles it.
    {
        struct sigaction now {};
        if (::sigaction(SIGXFSZ, nullptr, &now) == 0 && now.sa_handler == SIG_DFL && !(now.sa_flags & SA_SIGINFO))
            ::signal(SIGXFSZ, SIG_IGN);
    }
    if (threads <= 0) threads = ProcessorCount();
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) FileError(Ob1FileError::TAction::Open, source, errno);
    obt::steps::Report(obt::steps::TStepKind::Create, "ob1.write.create", target);
    FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) FileError(Ob1FileError::TAction::Create, target, errno);
    try {
        WriteContainer(in.get(), source, out.get(), target, pump, threads);
        if (const int err = out.Close()) FileError(Ob1FileError::TAction::Write, target, err);
    } catch (...) {
        if (out.get() >= 0) out.Close();
        obt::steps::Report(obt::steps::TStepKind::Remove, "ob1.write.remove-partial", target);
        ::unlink(target.c_str());
        throw;
    }
}
