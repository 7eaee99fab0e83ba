// Entry compression on worker threads.
//
// An entry's source is cut into the chunks of its level. Each chunk is deflated on its own, with
// the 32 KiB of source before it as the preset dictionary, and ended with a sync flush (the last
// one finished), so that the chunks joined in order form the entry's one raw deflate stream: the
// same bytes whatever the number of threads. The writer reads the source in order a few chunks
// ahead, the workers compress them, and the writer takes them back in order. Meanwhile the chunks
// of later file entries are read and compressed ahead, within a bounded amount of memory; the
// writer takes them over only when the file is still the one they were read from.
//
// The worker pool belongs to one commit: no worker outlives it. With one thread nothing runs in
// the background; every chunk is compressed on the caller's thread when it is taken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace za {

class TZAStream;
struct TZASourceFolder;
class TZADirArray;

// The preset dictionary of a chunk: deflate's whole window.
inline constexpr std::int64_t kZADictionarySize = 32768;
// An entry of one chunk is compressed as a whole buffer from this size on; shorter ones go
// through zlib, whose static blocks suit a few bytes better.
inline constexpr std::int64_t kZAWholeChunkMinimum = 65536;

// Buffers of the chunks, kept for reuse: a fresh buffer costs a page fault per page written.
class TZABufferStore;
class TZABuffer {
public:
    TZABuffer() = default;
    TZABuffer(TZABuffer&&) = default;
    TZABuffer& operator=(TZABuffer&& other) noexcept;
    ~TZABuffer() { Release(); }
    std::uint8_t* get() const { return data_.get(); }
    explicit operator bool() const { return data_ != nullptr; }
    // Gives the buffer back to its store.
    void Release() noexcept;

private:
    friend class TZABufferStore;
    std::shared_ptr<TZABufferStore> store_;
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
};

class TZABufferStore : public std::enable_shared_from_this<TZABufferStore> {
public:
    // Room for the buffers kept is taken at once: giving a buffer back never allocates.
    explicit TZABufferStore(std::size_t keep) : keep_(keep) { free_.reserve(keep); }
    // A buffer of at least size bytes (contents undefined); throws std::bad_alloc.
    TZABuffer Get(std::size_t size);

private:
    friend class TZABuffer;
    void Put(std::unique_ptr<std::uint8_t[]> data, std::size_t capacity) noexcept;
    std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::unique_ptr<std::uint8_t[]>>> free_;
    const std::size_t keep_;
};

// Work for the pool.
class TZAJob {
public:
    virtual ~TZAJob() = default;
    virtual void Run() noexcept = 0;

private:
    friend class TZAWorkerPool;
    enum TState { jsNew, jsQueued, jsRunning, jsDone, jsCancelled };
    TState state_ = jsNew;  // guarded by the pool's mutex
};

// Up to a fixed number of worker threads, started with the first jobs. Urgent jobs (the chunks the
// writer waits for) run before background jobs (compression ahead), each kind in its order. A
// thread that cannot be started (a process limit) leaves the pool with the threads it has; with
// none, the caller's thread does all the work, as with one thread.
class TZAWorkerPool {
public:
    explicit TZAWorkerPool(int threads);
    // Drops the queued jobs, waits for the running ones and ends the threads.
    ~TZAWorkerPool();
    TZAWorkerPool(const TZAWorkerPool&) = delete;
    TZAWorkerPool& operator=(const TZAWorkerPool&) = delete;

    // The threads the pool works with; fewer than asked for once a thread could not be started.
    // Read and changed on the caller's thread only.
    int Threads() const { return threads_; }
    const std::shared_ptr<TZABufferStore>& Buffers() const { return buffers_; }
    // Queues a job; without worker threads it runs at once on the caller's thread.
    void Submit(const std::shared_ptr<TZAJob>& job, bool urgent);
    // Waits until the job has run. A job still queued runs on the caller's thread instead.
    void Wait(const std::shared_ptr<TZAJob>& job);
    // A queued job never runs; a running one is waited for.
    void Cancel(TZAJob& job);
    // A queued job moves to the end of the urgent queue.
    void Promote(const std::shared_ptr<TZAJob>& job);

private:
    void Work();
    // Starts one more worker; a failure lowers Threads to the workers running (one at least).
    void StartWorker();

    int threads_;
    std::shared_ptr<TZABufferStore> buffers_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::shared_ptr<TZAJob>> urgent_, background_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};

// Identity of a source file as its descriptor reports it; a file that differs in any of these
// was changed (or replaced) in between.
struct TZAFileIdentity {
    std::uint64_t Device = 0, Inode = 0;
    std::int64_t Size = -1;
    std::int64_t ModifiedSec = 0, ModifiedNsec = 0, ChangedSec = 0, ChangedNsec = 0;
    bool operator==(const TZAFileIdentity&) const = default;
};
// False when the descriptor cannot be examined.
bool ZAFileIdentity(int fd, TZAFileIdentity& identity);

// One chunk of an entry and what a worker made of it.
class TZAChunkJob : public TZAJob {
public:
    // The input: Dictionary bytes of source before the chunk, then the chunk's Count bytes.
    TZABuffer Input;
    std::int64_t Dictionary = 0;
    std::int64_t Count = 0;
    int Level = 0;      // deflate level; 0 stores the bytes as they are
    bool Last = false;  // the chunk ends the source: the stream is finished
    bool KeepInput = false;  // the input stays after compression, for the writer to look at
    // The result: OutCount bytes at Data (the output buffer, or the input for a stored chunk),
    // which the writer may encrypt in place; the CRC-32 of the chunk's bytes (zlib's value).
    std::uint8_t* Data = nullptr;
    std::int64_t OutCount = 0;
    std::uint32_t Crc = 0;
    bool Failed = false;
    // Where the output buffer comes from.
    std::shared_ptr<TZABufferStore> Buffers;

    void Run() noexcept override;

private:
    TZABuffer output_;
};

// A chunk of a later file entry, read from a descriptor of its own and compressed ahead.
class TZAPrefetchJob : public TZAJob {
public:
    TZAPrefetchJob(std::string path, std::int64_t offset, std::int64_t chunk, int level, std::shared_ptr<TZABufferStore> buffers)
        : Path(std::move(path)), Offset(offset), ChunkSize(chunk), Level(level), Buffers(std::move(buffers)) {}
    const std::string Path;
    // A source found by a search is read ahead as the writer reads it: relative to the folder the
    // search held, through no link on the way, from the folder it was listed in, and never through
    // a link in the file's place (the writer judges that in its turn).
    std::shared_ptr<const TZASourceFolder> Folder;
    std::uint64_t ParentDev = 0, ParentIno = 0;
    const std::int64_t Offset;  // where the chunk starts in the file
    const std::int64_t ChunkSize;
    const int Level;
    const std::shared_ptr<TZABufferStore> Buffers;
    bool KeepInput = false;  // as the chunk's
    // The result: the file as it was when read; the chunk; the dictionary it was compressed with
    // and, unless it ends the file, its last bytes (the next chunk's dictionary).
    bool Ok = false;
    TZAFileIdentity Identity;
    std::shared_ptr<TZAChunkJob> Chunk;
    std::vector<std::uint8_t> Dictionary, Tail;

    void Run() noexcept override;
};
// The chunks of one entry read ahead, in order from its first.
using TZAAhead = std::vector<std::shared_ptr<TZAPrefetchJob>>;

// The worker pool of a commit and the compression ahead of later entries.
class TZAParallelDeflate {
public:
    // keepInput: every chunk keeps its input (TZAChunkJob::KeepInput).
    TZAParallelDeflate(int threads, bool keepInput);
    ~TZAParallelDeflate();
    TZAWorkerPool& Pool() { return pool_; }
    // Compresses chunks of the file entries of dir from index from on (those a commit writes
    // anew), in order, as far as the bounds of memory allow.
    void Prefetch(const TZADirArray& dir, std::int32_t from);
    // The entry's work ahead, taken out (empty when there is none).
    TZAAhead Take(const std::string& storedName);

private:
    TZAWorkerPool pool_;
    std::map<std::string, TZAAhead> ahead_;
    std::size_t aheadChunks_ = 0;
    const bool keepInput_;
};

// The chunks of one entry: read from the source in order, compressed by the pool, taken back in
// order. Nothing is read before the first Next; then up to two chunks per thread are in hand.
class TZAEntryChunks {
public:
    // source: positioned at the entry's start; size: its byte count; level 0 stores.
    // ahead: the entry's chunks read ahead, taken over while fd (the source's descriptor) still
    // shows the file they were read from and each chunk's dictionary is the chunk before it.
    // keepInput: every chunk keeps its input (TZAChunkJob::KeepInput).
    TZAEntryChunks(TZAWorkerPool& pool, TZAStream& source, std::int64_t size, std::int64_t chunk, int level,
                   TZAAhead ahead, int fd, bool keepInput);
    // Drops the chunks not taken; none is left running.
    ~TZAEntryChunks();
    TZAEntryChunks(const TZAEntryChunks&) = delete;
    TZAEntryChunks& operator=(const TZAEntryChunks&) = delete;

    // The next chunk, compressed (Failed set when deflate failed); none when the source gave fewer
    // bytes than its size. A read error of the source is raised here, at the chunk it hit.
    std::shared_ptr<TZAChunkJob> Next();

private:
    void ReadAhead();

    TZAWorkerPool& pool_;
    TZAStream& source_;
    const std::int64_t size_, chunk_;
    const int level_;
    const std::int64_t start_;
    const bool keepInput_;
    std::deque<std::shared_ptr<TZAPrefetchJob>> ahead_;
    TZAFileIdentity identity_;
    std::int64_t read_ = 0;  // bytes read from the source
    bool short_ = false;  // the source ran short (or failed); nothing more is read
    std::exception_ptr error_;
    std::vector<std::uint8_t> tail_;
    std::deque<std::shared_ptr<TZAChunkJob>> inHand_;
};

}  // namespace za
