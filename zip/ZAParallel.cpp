#include "ZAParallel.h"

#include "ZACrypt.h"
#include "ZADirectory.h"
#include "ZAStream.h"
#include "ZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace za {

std::int32_t ZAMachineThreads() { return static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency())); }

// ---- Buffers ----------------------------------------------------------------------------------

TZABuffer& TZABuffer::operator=(TZABuffer&& other) noexcept {
    if (this != &other) {
        Release();
        store_ = std::move(other.store_);
        data_ = std::move(other.data_);
        capacity_ = other.capacity_;
    }
    return *this;
}

void TZABuffer::Release() noexcept {
    if (store_ && data_) store_->Put(std::move(data_), capacity_);
    data_.reset();
    store_.reset();
}

TZABuffer TZABufferStore::Get(std::size_t size) {
    TZABuffer b;
    b.store_ = shared_from_this();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->first >= size) {
                b.capacity_ = it->first;
                b.data_ = std::move(it->second);
                free_.erase(it);
                return b;
            }
        }
    }
    // Small requests get room for a larger use later.
    b.capacity_ = std::max<std::size_t>(size, 65536);
    b.data_.reset(new std::uint8_t[b.capacity_]);
    return b;
}

void TZABufferStore::Put(std::unique_ptr<std::uint8_t[]> data, std::size_t capacity) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < keep_) {
        free_.emplace_back(capacity, std::move(data));
        return;
    }
    // A full store keeps its largest buffers.
    auto smallest = std::min_element(free_.begin(), free_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (smallest->first < capacity) *smallest = {capacity, std::move(data)};
}

// ---- Worker pool ------------------------------------------------------------------------------

// The buffers kept: as many as the chunks in hand at once (input and output of each).
TZAWorkerPool::TZAWorkerPool(int threads)
    : threads_(std::max(1, threads)), buffers_(std::make_shared<TZABufferStore>(8 * static_cast<std::size_t>(threads_) + 4)) {
    if (threads_ > 1) workers_.reserve(static_cast<std::size_t>(threads_));
}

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
    // Only the caller's thread starts workers, so it may look without the lock.
    if (threads_ == 1 && workers_.empty()) {
        job->state_ = TZAJob::jsRunning;
        job->Run();
        job->state_ = TZAJob::jsDone;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (urgent ? urgent_ : background_).push_back(job);
        job->state_ = TZAJob::jsQueued;
        // The threads start with the first jobs that need them. Without any, the job stays queued
        // until the caller waits for it and runs it itself.
        if (workers_.size() < static_cast<std::size_t>(threads_)) StartWorker();
    }
    work_.notify_one();
}

void TZAWorkerPool::StartWorker() {
    try {
        workers_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
        // No thread to be had (std::system_error under a process limit, or no memory for one).
        threads_ = std::max(1, static_cast<int>(workers_.size()));
    }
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

void TZAWorkerPool::Promote(const std::shared_ptr<TZAJob>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Its place in the background queue is skipped once it has run.
    if (job->state_ == TZAJob::jsQueued) urgent_.push_back(job);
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

// The whole-buffer compressor of a thread, for chunks that are a whole entry.
class TThreadWholeDeflater {
public:
    ~TThreadWholeDeflater() { libdeflate_free_compressor(c_); }
    libdeflate_compressor* For(int level) {
        if (level_ != level) {
            libdeflate_free_compressor(c_);
            c_ = libdeflate_alloc_compressor(level);
            level_ = c_ ? level : -1;
        }
        return c_;
    }

private:
    libdeflate_compressor* c_ = nullptr;
    int level_ = -1;
};

thread_local TThreadWholeDeflater threadWholeDeflater;

}  // namespace

void TZAChunkJob::Run() noexcept {
    std::uint8_t* bytes = Input.get() + Dictionary;
    // The chunk's own finished CRC, which the writer combines into the entry's.
    Crc = ~ZACrc32(0xFFFFFFFFu, bytes, Count);
    if (Level <= 0) {
        Data = bytes;
        OutCount = Count;
        return;
    }
    if (Last && Dictionary == 0 && Count >= kZAWholeChunkMinimum) {
        // A whole entry in one chunk: one finished stream, made by the faster whole-buffer
        // compressor (smaller too, except for the shortest inputs, which zlib keeps).
        libdeflate_compressor* c = threadWholeDeflater.For(Level);
        if (!c) {
            Failed = true;
            return;
        }
        const std::size_t room = std::max<std::size_t>(static_cast<std::size_t>(ChunkOutputBufferSize(Count)),
                                                       libdeflate_deflate_compress_bound(c, static_cast<std::size_t>(Count)));
        try {
            output_ = Buffers->Get(room);
        } catch (...) {
            Failed = true;
            return;
        }
        OutCount = static_cast<std::int64_t>(libdeflate_deflate_compress(c, bytes, static_cast<std::size_t>(Count), output_.get(), room));
        Failed = OutCount == 0;
        Data = output_.get();
        if (!KeepInput) Input.Release();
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
    try {
        output_ = Buffers->Get(static_cast<std::size_t>(room));
    } catch (...) {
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
    if (!KeepInput) Input.Release();
}

void TZAPrefetchJob::Run() noexcept {
    // Never waits on a file that has become something other than a regular file, and never reads
    // through a link: a link is read by the writer in its turn, once it has judged where it leads.
    int fd = -1;
    const TZASourceFolder* folder = Folder.get();
    if (folder && folder->Fd >= 0 && Path.size() > folder->Path.size() && Path.starts_with(folder->Path)) {
        const std::string_view relative = std::string_view(Path).substr(folder->Path.size());
        const std::size_t slash = relative.rfind('/');
        const int parent = ZAOpenFolderBeneath(folder->Fd, slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash));
        if (parent < 0) return;
        struct stat held {};
        if (::fstat(parent, &held) == 0 && (ParentIno == 0 || (held.st_dev == ParentDev && held.st_ino == ParentIno))) {
            const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
            fd = ::openat(parent, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
        }
        ::close(parent);
    } else if (!folder) {
        fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    }
    if (fd < 0) return;
    struct TClose {
        int fd;
        ~TClose() { ::close(fd); }
    } closer {fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ZAFileIdentity(fd, Identity) || Identity.Size <= Offset) return;
    // Out of memory, the chunk is not read ahead: the writer reads it in its turn.
    std::shared_ptr<TZAChunkJob> chunk;
    try {
        chunk = std::make_shared<TZAChunkJob>();
        chunk->Dictionary = std::min(kZADictionarySize, Offset);
        chunk->Count = std::min(ChunkSize, Identity.Size - Offset);
        chunk->Level = Level;
        chunk->Last = Offset + chunk->Count == Identity.Size;
        chunk->Buffers = Buffers;
        chunk->KeepInput = KeepInput;
        const std::int64_t from = Offset - chunk->Dictionary, count = chunk->Dictionary + chunk->Count;
        chunk->Input = Buffers->Get(static_cast<std::size_t>(count));
        for (std::int64_t done = 0; done < count;) {
            const ssize_t r = ::pread(fd, chunk->Input.get() + done, static_cast<std::size_t>(count - done), from + done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            done += r;
        }
        const std::uint8_t* input = chunk->Input.get();
        Dictionary.assign(input, input + chunk->Dictionary);
        if (!chunk->Last) Tail.assign(input + count - std::min(kZADictionarySize, chunk->Count), input + count);
    } catch (...) {
        return;
    }
    chunk->Run();
    if (chunk->Failed) return;
    Chunk = std::move(chunk);
    Ok = true;
}

// ---- Compression ahead ------------------------------------------------------------------------

TZAParallelDeflate::TZAParallelDeflate(int threads, bool keepInput) : pool_(threads), keepInput_(keepInput) {}

TZAParallelDeflate::~TZAParallelDeflate() {
    for (auto& [name, chunks] : ahead_)
        for (auto& job : chunks) pool_.Cancel(*job);
}

void TZAParallelDeflate::Prefetch(const TZADirArray& dir, std::int32_t from) {
    const int threads = pool_.Threads();
    if (threads <= 1) return;
    // Bounds: two chunks per thread, from the next few entries.
    const std::int32_t last = std::min<std::int64_t>(dir.Count(), static_cast<std::int64_t>(from) + 4 * threads);
    const std::size_t budget = 2 * static_cast<std::size_t>(threads);
    for (std::int32_t i = from; i < last && aheadChunks_ < budget; ++i) {
        const TDirItem& it = dir.ItemPtr(i);
        if (!IsWrittenAnew(it) || it.Source().Stream || it.IsFolder() || it.Source().SourceFileName.empty() || it.ActualMethod != 8 || it.Level == 0)
            continue;
        const std::int64_t listed = it.UncompressedSizeValue();
        const std::int64_t chunk = ChunkBufferSize(it.Level);
        TZAAhead& chunks = ahead_[it.StoredName];
        for (std::int64_t offset = static_cast<std::int64_t>(chunks.size()) * chunk; offset < listed && aheadChunks_ < budget;
             offset += chunk) {
            chunks.push_back(std::make_shared<TZAPrefetchJob>(it.Source().SourceFileName, offset, chunk, it.Level, pool_.Buffers()));
            chunks.back()->KeepInput = keepInput_;
            chunks.back()->Folder = it.Source().SourceFolder;
            chunks.back()->ParentDev = it.Source().SourceParentDev;
            chunks.back()->ParentIno = it.Source().SourceParentIno;
            ++aheadChunks_;
            pool_.Submit(chunks.back(), false);
        }
    }
}

TZAAhead TZAParallelDeflate::Take(const std::string& storedName) {
    const auto at = ahead_.find(storedName);
    if (at == ahead_.end()) return {};
    TZAAhead chunks = std::move(at->second);
    aheadChunks_ -= chunks.size();
    ahead_.erase(at);
    return chunks;
}

// ---- The chunks of one entry ------------------------------------------------------------------

TZAEntryChunks::TZAEntryChunks(TZAWorkerPool& pool, TZAStream& source, std::int64_t size, std::int64_t chunk, int level,
                               TZAAhead ahead, int fd, bool keepInput)
    : pool_(pool), source_(source), size_(size), chunk_(chunk), level_(level), start_(source.Position()), keepInput_(keepInput) {
    if (ahead.empty() || size <= 0 || !ZAFileIdentity(fd, identity_) || identity_.Size != size) {
        for (auto& job : ahead) pool_.Cancel(*job);
        return;
    }
    // The writer waits for these first.
    for (auto& job : ahead) {
        pool_.Promote(job);
        ahead_.push_back(std::move(job));
    }
}

TZAEntryChunks::~TZAEntryChunks() {
    for (auto& job : ahead_) pool_.Cancel(*job);
    for (auto& job : inHand_) pool_.Cancel(*job);
}

void TZAEntryChunks::ReadAhead() {
    const std::size_t window = pool_.Threads() == 1 ? 1 : 2 * static_cast<std::size_t>(pool_.Threads());
    while (!short_ && read_ < size_ && inHand_.size() < window) {
        auto job = std::make_shared<TZAChunkJob>();
        const std::int64_t n = std::min(chunk_, size_ - read_);
        job->Dictionary = level_ > 0 ? static_cast<std::int64_t>(tail_.size()) : 0;
        job->Count = n;
        job->Level = level_;
        job->Last = read_ + n == size_;
        job->Buffers = pool_.Buffers();
        job->KeepInput = keepInput_;
        job->Input = job->Buffers->Get(static_cast<std::size_t>(job->Dictionary + n));
        if (job->Dictionary > 0) std::memcpy(job->Input.get(), tail_.data(), tail_.size());
        std::int64_t got = 0;
        try {
            got = source_.ReadFull(job->Input.get() + job->Dictionary, n);
        } catch (...) {
            error_ = std::current_exception();
        }
        if (got < n) {
            short_ = true;
            return;
        }
        if (level_ > 0 && !job->Last) {
            const std::int64_t keep = std::min(kZADictionarySize, n);
            const std::uint8_t* end = job->Input.get() + job->Dictionary + n;
            tail_.assign(end - keep, end);
        }
        read_ += n;
        pool_.Submit(job, true);
        inHand_.push_back(std::move(job));
    }
}

std::shared_ptr<TZAChunkJob> TZAEntryChunks::Next() {
    if (!ahead_.empty()) {
        std::shared_ptr<TZAPrefetchJob> job = std::move(ahead_.front());
        ahead_.pop_front();
        pool_.Wait(job);
        // Taken over only when it was read from this file as it is now, where the chunks before
        // it end, and compressed with their last bytes as its dictionary.
        if (job->Ok && job->Identity == identity_ && job->Offset == read_ && job->Level == level_ && job->ChunkSize == chunk_ &&
            job->Dictionary == tail_) {
            read_ += job->Chunk->Count;
            tail_ = std::move(job->Tail);
            if (ahead_.empty()) {
                // The source goes on from here; keep the workers busy while this one is written.
                source_.Seek(start_ + read_);
                ReadAhead();
            }
            return std::move(job->Chunk);
        }
        for (auto& other : ahead_) pool_.Cancel(*other);
        ahead_.clear();
        source_.Seek(start_ + read_);
    }
    ReadAhead();
    if (inHand_.empty()) {
        if (error_) std::rethrow_exception(error_);
        return nullptr;
    }
    std::shared_ptr<TZAChunkJob> job = std::move(inHand_.front());
    inHand_.pop_front();
    pool_.Wait(job);
    // Keep the workers busy while the writer writes this one.
    ReadAhead();
    return job;
}

}  // namespace za
