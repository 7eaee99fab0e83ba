#include "ZAParallel.h"

#include "ZADirectory.h"
#include "ZAStream.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace za {

std::int32_t ZAMachineThreads() { return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency())); }

// ---- Worker pool ------------------------------------------------------------------------------

TZAWorkerPool::TZAWorkerPool(int threads) : threads_(std::max(1, threads)) {}

TZAWorkerPool::~TZAWorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        for (auto* queue : {&urgent_, &background_}) {
            for (auto& job : *queue)
                if (job->state_ == TZAJob::jsQueued) job->state_ = TZAJob::jsCancelled;
            queue->clear();
        }
    }
    work_.notify_all();
    for (auto& t : workers_) t.join();
}

void TZAWorkerPool::Submit(const std::shared_ptr<TZAJob>& job, bool urgent) {
    if (threads_ == 1) {
        job->state_ = TZAJob::jsRunning;
        job->Run();
        job->state_ = TZAJob::jsDone;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        job->state_ = TZAJob::jsQueued;
        (urgent ? urgent_ : background_).push_back(job);
        // The threads start with the first job that needs them.
        if (workers_.size() < static_cast<std::size_t>(threads_)) workers_.emplace_back([this] { Work(); });
    }
    work_.notify_one();
}

void TZAWorkerPool::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !urgent_.empty() || !background_.empty(); });
        if (stop_) return;
        auto& queue = urgent_.empty() ? background_ : urgent_;
        std::shared_ptr<TZAJob> job = std::move(queue.front());
        queue.pop_front();
        if (job->state_ != TZAJob::jsQueued) continue;  // cancelled, or taken by a waiting caller
        job->state_ = TZAJob::jsRunning;
        lock.unlock();
        job->Run();
        lock.lock();
        job->state_ = TZAJob::jsDone;
        done_.notify_all();
    }
}

void TZAWorkerPool::Wait(const std::shared_ptr<TZAJob>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job->state_ == TZAJob::jsQueued) {
        // Rather than wait for a thread, the caller does the work (the queue drops it later).
        job->state_ = TZAJob::jsRunning;
        lock.unlock();
        job->Run();
        lock.lock();
        job->state_ = TZAJob::jsDone;
        return;
    }
    done_.wait(lock, [&] { return job->state_ != TZAJob::jsRunning; });
}

bool TZAWorkerPool::Done(const TZAJob& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    return job.state_ == TZAJob::jsDone;
}

void TZAWorkerPool::Cancel(TZAJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (job.state_ == TZAJob::jsQueued) job.state_ = TZAJob::jsCancelled;
    done_.wait(lock, [&] { return job.state_ != TZAJob::jsRunning; });
}

// ---- Chunks -----------------------------------------------------------------------------------

bool ZAFileIdentity(int fd, TZAFileIdentity& id) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) return false;
    id.Device = st.st_dev;
    id.Inode = st.st_ino;
    id.Size = st.st_size;
    id.ModifiedSec = st.st_mtim.tv_sec;
    id.ModifiedNsec = st.st_mtim.tv_nsec;
    id.ChangedSec = st.st_ctim.tv_sec;
    id.ChangedNsec = st.st_ctim.tv_nsec;
    return true;
}

namespace {

// A deflate stream per thread, reset between chunks instead of being set up anew.
class TThreadDeflater {
public:
    ~TThreadDeflater() {
        if (level_ >= 0) deflateEnd(&zs_);
    }
    z_stream* For(int level) {
        if (level_ == level) {
            if (deflateReset(&zs_) == Z_OK) return &zs_;
        }
        if (level_ >= 0) deflateEnd(&zs_);
        level_ = -1;
        zs_ = z_stream {};
        if (deflateInit2(&zs_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
        level_ = level;
        return &zs_;
    }

private:
    z_stream zs_ {};
    int level_ = -1;
};

thread_local TThreadDeflater threadDeflater;

}  // namespace

void TZAChunkJob::Run() noexcept {
    std::uint8_t* bytes = Input.get() + Dictionary;
    uLong crc = crc32(0, Z_NULL, 0);
    for (std::int64_t done = 0; done < Count;) {
        const uInt n = static_cast<uInt>(std::min<std::int64_t>(Count - done, 1 << 30));
        crc = crc32(crc, bytes + done, n);
        done += n;
    }
    Crc = static_cast<std::uint32_t>(crc);
    if (Level <= 0) {
        Data = bytes;
        OutCount = Count;
        return;
    }
    z_stream* zs = threadDeflater.For(Level);
    if (!zs || (Dictionary > 0 && deflateSetDictionary(zs, Input.get(), static_cast<uInt>(Dictionary)) != Z_OK)) {
        Failed = true;
        return;
    }
    // One call per chunk, into a buffer for the worst case.
    const std::int64_t room = std::max<std::int64_t>(ChunkOutputBufferSize(Count),
                                                     static_cast<std::int64_t>(deflateBound(zs, static_cast<uLong>(Count))) + 16);
    output_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(room)]);
    if (!output_) {
        Failed = true;
        return;
    }
    zs->next_in = bytes;
    zs->avail_in = static_cast<uInt>(Count);
    zs->next_out = output_.get();
    zs->avail_out = static_cast<uInt>(room);
    const int r = deflate(zs, Last ? Z_FINISH : Z_SYNC_FLUSH);
    if (zs->avail_in != 0 || (Last ? r != Z_STREAM_END : (r != Z_OK || zs->avail_out == 0))) {
        Failed = true;
        return;
    }
    Data = output_.get();
    OutCount = room - zs->avail_out;
    Input.reset();
}

void TZAPrefetchJob::Run() noexcept {
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct TClose {
        int fd;
        ~TClose() { ::close(fd); }
    } closer {fd};
    if (!ZAFileIdentity(fd, Identity) || Identity.Size <= 0) return;
    auto chunk = std::make_shared<TZAChunkJob>();
    chunk->Count = std::min(ChunkSize, Identity.Size);
    chunk->Level = Level;
    chunk->Last = chunk->Count == Identity.Size;
    chunk->Input.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(chunk->Count)]);
    if (!chunk->Input) return;
    for (std::int64_t done = 0; done < chunk->Count;) {
        const ssize_t r = ::pread(fd, chunk->Input.get() + done, static_cast<std::size_t>(chunk->Count - done), done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        done += r;
    }
    if (!chunk->Last) {
        const std::int64_t n = std::min(kZADictionarySize, chunk->Count);
        Tail.assign(chunk->Input.get() + chunk->Count - n, chunk->Input.get() + chunk->Count);
    }
    chunk->Run();
    if (chunk->Failed) return;
    Chunk = std::move(chunk);
    Ok = true;
}

// ---- Compression ahead ------------------------------------------------------------------------

TZAParallelDeflate::TZAParallelDeflate(int threads) : pool_(threads) {}

TZAParallelDeflate::~TZAParallelDeflate() {
    for (auto& [name, ahead] : ahead_) pool_.Cancel(*ahead.Job);
}

void TZAParallelDeflate::Prefetch(const TZADirArray& dir, std::int32_t from) {
    const int threads = pool_.Threads();
    if (threads <= 1) return;
    // Bounds: a few entries per thread, and two chunks' worth of input per thread.
    const std::int32_t last = std::min<std::int64_t>(dir.Count(), static_cast<std::int64_t>(from) + 4 * threads);
    const std::int64_t budget = 2LL * threads * ChunkBufferSize(6);
    for (std::int32_t i = from; i < last && aheadBytes_ < budget; ++i) {
        const TDirItem& it = dir.ItemPtr(i);
        const bool written = it.Modified && it.Operation != poRename && it.Operation != poChangeComment && it.Operation != poChangeAttr;
        if (!written || it.Stream || it.IsFolder() || it.SourceFileName.empty() || it.ActualMethod != 8 || it.Level == 0)
            continue;
        const std::int64_t listed = it.UncompressedSizeValue();
        if (listed <= 0 || ahead_.count(it.StoredName)) continue;
        const std::int64_t chunk = ChunkBufferSize(it.Level);
        auto job = std::make_shared<TZAPrefetchJob>(it.SourceFileName, chunk, it.Level);
        ahead_.emplace(it.StoredName, TAhead {job, std::min(chunk, listed)});
        aheadBytes_ += std::min(chunk, listed);
        pool_.Submit(job, false);
    }
}

std::shared_ptr<TZAPrefetchJob> TZAParallelDeflate::Take(const std::string& storedName) {
    const auto at = ahead_.find(storedName);
    if (at == ahead_.end()) return nullptr;
    std::shared_ptr<TZAPrefetchJob> job = std::move(at->second.Job);
    aheadBytes_ -= at->second.Bytes;
    ahead_.erase(at);
    return job;
}

// ---- The chunks of one entry ------------------------------------------------------------------

TZAEntryChunks::TZAEntryChunks(TZAWorkerPool& pool, TZAStream& source, std::int64_t size, std::int64_t chunk, int level,
                               std::shared_ptr<TZAPrefetchJob> ahead, int fd)
    : pool_(pool), source_(source), size_(size), chunk_(chunk), level_(level) {
    if (!ahead || size <= 0) return;
    pool_.Wait(ahead);
    TZAFileIdentity now;
    if (!ahead->Ok || ahead->Level != level || ahead->ChunkSize != chunk || !ZAFileIdentity(fd, now) || !(now == ahead->Identity) ||
        now.Size != size)
        return;
    // The first chunk is taken over; reading goes on after it.
    read_ = ahead->Chunk->Count;
    readChunks_ = 1;
    tail_ = std::move(ahead->Tail);
    inHand_.push_back(std::move(ahead->Chunk));
    source_.Seek(source_.Position() + read_);
}

TZAEntryChunks::~TZAEntryChunks() {
    for (auto& job : inHand_) pool_.Cancel(*job);
}

void TZAEntryChunks::ReadAhead() {
    const std::size_t window = pool_.Threads() == 1 ? 1 : 2 * static_cast<std::size_t>(pool_.Threads());
    while (shortAt_ < 0 && read_ < size_ && inHand_.size() < window) {
        auto job = std::make_shared<TZAChunkJob>();
        const std::int64_t n = std::min(chunk_, size_ - read_);
        job->Dictionary = level_ > 0 ? static_cast<std::int64_t>(tail_.size()) : 0;
        job->Count = n;
        job->Level = level_;
        job->Last = read_ + n == size_;
        job->Input.reset(new std::uint8_t[static_cast<std::size_t>(job->Dictionary + n)]);
        if (job->Dictionary > 0) std::memcpy(job->Input.get(), tail_.data(), tail_.size());
        std::int64_t got = 0;
        try {
            got = source_.ReadFull(job->Input.get() + job->Dictionary, n);
        } catch (...) {
            error_ = std::current_exception();
        }
        if (got < n) {
            shortAt_ = readChunks_;
            return;
        }
        if (level_ > 0 && !job->Last) {
            const std::int64_t keep = std::min(kZADictionarySize, n);
            const std::uint8_t* end = job->Input.get() + job->Dictionary + n;
            tail_.assign(end - keep, end);
        }
        read_ += n;
        ++readChunks_;
        pool_.Submit(job, true);
        inHand_.push_back(std::move(job));
    }
}

std::shared_ptr<TZAChunkJob> TZAEntryChunks::Next() {
    ReadAhead();
    if (inHand_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return nullptr;
    }
    std::shared_ptr<TZAChunkJob> job = std::move(inHand_.front());
    inHand_.pop_front();
    pool_.Wait(job);
    ++takenChunks_;
    // Keep the workers busy while the writer writes this one.
    ReadAhead();
    return job;
}

}  // namespace za
