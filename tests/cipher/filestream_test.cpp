// Digesting real files through MC_FileReadStream: agreement with sha1sum and OpenSSL, full
// requests from a source that delivers in small pieces, interrupted reads, read failures, the
// open options, and the size-modulo-2^32 rule of the manifest on sparse files around 4 GiB.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "CipherTestUtil.h"
#include "MCfilestream.h"
#include "MCsha1.h"
#include "TestTemp.h"

namespace {

// Hashes an in-memory string in one pass and returns the 40-character hex digest, which is the
// reference the stream digests are compared with.
std::string DigestOfText(std::string_view bytes) {
    TMC_sha1 sha;
    std::uint8_t d[20];
    sha.StartDigest();
    sha.HashText(bytes);
    sha.FinishDigest(d);
    return Hex(d, 20);
}

// The digest the manifest records for a file: its first (size modulo 2^32) bytes. The cast is
// the caller's, as in the application.
std::string ManifestDigest(const std::string& path, TMC_sha1::Engine engine = TMC_sha1::Engine::Automatic) {
    MC_FileReadStream stream(path);
    TMC_sha1 sha(engine);
    std::uint8_t d[20];
    sha.StartDigest();
    // Size() is 64-bit, and the cast keeps only its low 32 bits. A file of 2^32 + 10 bytes is
    // therefore digested over its first 10 bytes, and a file of exactly 2^32 bytes over none.
    sha.HashStream(stream, static_cast<std::uint32_t>(stream.Size()));
    sha.FinishDigest(d);
    return Hex(d, 20);
}

// Hex's output is upper case, so the tools' digests are raised to match it. The unsigned char cast
// keeps toupper's argument in range for byte values above 127.
std::string Upper(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Each size is written to its own file and digested four ways: by sha1sum, by openssl, and by the
// stream with the portable engine and with the automatic one. All four must give the same 40 hex
// digits.
TEST(FileDigest, AgreesWithSha1sumAndOpenSsl) {
    TestTempDir dir;
    std::mt19937 rng(11);
    // Sizes around the stream's buffer and HashStream's pieces.
    for (std::size_t size : {std::size_t{0}, std::size_t{8193}, MC_FileReadStream::kBufferSize,
                             3 * MC_FileReadStream::kBufferSize + 123}) {
        std::string data(size, '\0');
        // A fixed seed gives the same file contents on every run, so a failing size reproduces.
        for (auto& ch : data) ch = static_cast<char>(rng());
        const std::string path = (dir / ("file" + std::to_string(size))).string();
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

        // Both tools print the digest first on the line (openssl only with -r), so the first 40
        // characters of their output are the hex digest.
        const auto sha1sum = RunCommand("sha1sum " + path);
        ASSERT_EQ(sha1sum.status, 0);
        const auto openssl = RunCommand("openssl dgst -sha1 -r " + path);
        ASSERT_EQ(openssl.status, 0);
        const std::string expected = Upper(sha1sum.out.substr(0, 40));
        EXPECT_EQ(Upper(openssl.out.substr(0, 40)), expected);
        EXPECT_EQ(ManifestDigest(path, TMC_sha1::Engine::Portable), expected) << size;
        EXPECT_EQ(ManifestDigest(path), expected) << size;
    }
}

// A FIFO whose writer delivers the data in small pieces, so that single reads come back short.
class SlowWriter {
public:
    // The thread starts at construction. Opening a FIFO for writing blocks until a reader opens
    // it, so the writer proceeds only once the test's MC_FileReadStream opens the other end.
    SlowWriter(std::string path, std::string data, std::size_t piece)
        : fThread([path = std::move(path), data = std::move(data), piece] {
              const int fd = ::open(path.c_str(), O_WRONLY);
              if (fd < 0) return;
              // The data goes out in pieces of piece bytes with a 200 µs pause between them, so a
              // reader asking for more than what has arrived gets a short read. A short or failed
              // write ends the delivery early.
              for (std::size_t pos = 0; pos < data.size(); pos += piece) {
                  const std::size_t n = std::min(piece, data.size() - pos);
                  if (::write(fd, data.data() + pos, n) != static_cast<ssize_t>(n)) break;
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
              ::close(fd);
          }) {}
    // Joining in the destructor keeps the thread from outliving the test that owns the FIFO. The
    // thread ends once all pieces are written or a write fails.
    ~SlowWriter() { fThread.join(); }

private:
    std::thread fThread;
};

TEST(FileDigest, ShortReadsAreFollowedUntilTheRequestIsFilled) {
    TestTempDir dir;
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string data(50000, '\0');
    std::mt19937 rng(5);
    for (auto& ch : data) ch = static_cast<char>(rng());

    // Fifty pieces of 1000 bytes reach the pipe one at a time.
    SlowWriter writer(fifo, data, 1000);
    MC_FileReadStream stream(fifo);
    std::string first(8192, '\0');
    // A single Read of 8192 bytes must return all 8192, although the pipe holds only about 1000
    // new bytes at a time. The stream therefore has to keep reading until the request is filled.
    EXPECT_EQ(stream.Read(first.data(), 8192), 8192u);
    EXPECT_EQ(first, data.substr(0, 8192));

    TMC_sha1 sha;
    std::uint8_t d[20];
    sha.StartDigest();
    // The first 8192 bytes are fed by hand, and HashStream takes the remaining 41808 (50000 −
    // 8192). Together they must give the digest of the whole 50000-byte string.
    sha.AddBytes(first.data(), 8192);
    sha.HashStream(stream, static_cast<std::uint32_t>(data.size() - 8192));
    sha.FinishDigest(d);
    EXPECT_EQ(Hex(d, 20), DigestOfText(data));
}

// The handler runs on the reader thread while the main thread reads the count, so the counter is
// atomic.
std::atomic<int> gSignals{0};
void CountSignal(int) { ++gSignals; }

TEST(FileDigest, InterruptedReadsAreRetried) {
    TestTempDir dir;
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // A handler without SA_RESTART: a blocked read(2) comes back with EINTR.
    struct sigaction action {}, previous {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // Should the reader give up early, the write below fails instead of killing the test.
    struct sigaction ignore {}, previousPipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipe);

    const std::string data = "interrupted but complete";
    std::string digest;
    std::string error;
    std::atomic<bool> opened{false};
    // The reader's open blocks until the main thread opens the write end. Any exception is stored
    // in error, because one escaping the thread would terminate the program.
    std::thread reader([&] {
        try {
            MC_FileReadStream stream(fifo);
            opened = true;
            TMC_sha1 sha;
            std::uint8_t d[20];
            sha.StartDigest();
            sha.HashStream(stream, static_cast<std::uint32_t>(data.size()));
            sha.FinishDigest(d);
            digest = Hex(d, 20);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    // Opening the write end releases the reader's open. opened then tells this thread that the
    // reader has moved on towards its blocking read.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Five SIGUSR1 signals go to the reader thread alone, 20 ms apart, while the pipe is still
    // empty. Each one interrupts the pending read, which the stream must retry rather than report
    // as an error or a short count.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader is blocked in read(2)
        ::pthread_kill(reader.native_handle(), SIGUSR1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The data is written only after all the signals. The digest can come out right only if every
    // interrupted read was retried.
    const ssize_t written = ::write(fd, data.data(), data.size());
    ::close(fd);
    reader.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);

    EXPECT_EQ(written, static_cast<ssize_t>(data.size()));

    EXPECT_EQ(error, "");
    // A count of zero would mean no read was ever interrupted, and the test would have proved
    // nothing.
    EXPECT_GT(gSignals.load(), 0);
    EXPECT_EQ(digest, DigestOfText(data));
}

TEST(FileDigest, FailuresRaiseInsteadOfShorteningTheDigest) {
    TestTempDir dir;
    // A missing path fails in the constructor, so a missing file cannot yield the digest of zero
    // bytes.
    EXPECT_THROW(MC_FileReadStream((dir / "missing").string()), std::system_error);

    // A folder opens for reading, but reading it fails (EISDIR).
    MC_FileReadStream folder(dir.str());
    TMC_sha1 sha;
    sha.StartDigest();
    try {
        // Requesting 100 bytes makes HashStream read. The read error must come out as system_error
        // carrying EISDIR, not as a digest that ends early.
        sha.HashStream(folder, 100);
        ADD_FAILURE() << "a failed read went unnoticed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EISDIR);
    }
}

TEST(FileDigest, OpenOptionsRefuseLinksAndWhatIsNotARegularFile) {
    TestTempDir dir;
    const std::string file = (dir / "a.txt").string(), link = (dir / "link").string(),
                      fifo = (dir / "fifo").string(), folder = (dir / "folder").string();
    std::ofstream(file, std::ios::binary) << "abc";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The fields are followLinks then regularFileOnly, in the order the trace prints them. noLinks
    // does neither, regular does both, and strict requires a regular file without following links.
    const MC_FileOpenOptions noLinks{false, false}, regular{true, true}, strict{false, true};
    struct Case {
        const std::string& path;
        MC_FileOpenOptions options;
        int error;  // 0: opens
    };
    // A link that is not followed is refused with ELOOP. A FIFO or a folder is refused with EINVAL
    // when only regular files are allowed, and a folder opens otherwise. A missing name gives
    // ENOENT.
    const Case cases[] = {
        {file, strict, 0},         {link, regular, 0},       {link, noLinks, ELOOP},
        {link, strict, ELOOP},     {fifo, regular, EINVAL},  {folder, regular, EINVAL},
        {folder, noLinks, 0},      {dir.str() + "/none", strict, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " followLinks=" + std::to_string(c.options.followLinks) +
                     " regularFileOnly=" + std::to_string(c.options.regularFileOnly));
        try {
            MC_FileReadStream stream(c.path, c.options);
            EXPECT_EQ(c.error, 0);
            // Only cases with regularFileOnly read from the stream. The accepted case without it
            // is the folder, whose read would throw.
            if (c.options.regularFileOnly) {
                char buffer[8];
                EXPECT_EQ(stream.Size(), 3u);
                // The buffer holds 8 bytes but the file has 3, so Read returns the 3 it got rather
                // than failing.
                EXPECT_EQ(stream.Read(buffer, sizeof buffer), 3u);
                EXPECT_EQ(std::string(buffer, 3), "abc");
            }
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
            // rfind(prefix, 0) == 0 is a starts-with test: the message must begin with the quoted
            // path, whatever follows it.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + c.path + "\"", 0), 0u) << e.what();
        }
    }

    // A failed read names the file too.
    MC_FileReadStream stream(folder);
    char buffer[8];
    try {
        stream.Read(buffer, sizeof buffer);
        ADD_FAILURE() << "reading a folder succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot read file \"" + folder + "\"", 0), 0u) << e.what();
    }
}

// Makes a sparse file of Size bytes starting with Head; false when the file system would have to
// store it in full.
bool MakeSparseFile(const std::string& path, std::string_view head, std::uint64_t size) {
    // Only the head is written. ftruncate then extends the file to size, leaving a hole that reads
    // back as zeros.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size()) &&
              ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    struct stat st {};
    // st_blocks counts 512-byte units. More than 16 MiB allocated means the file system has filled
    // the hole, and the test skips rather than use gigabytes of disk.
    ok = ok && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < (std::uint64_t{1} << 24);
    ::close(fd);
    // A refused file is removed, so a fully allocated large file is not left behind.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

TEST(FileDigest, FilesOfFourGibibytesAndMoreAreDigestedOverTheirSizeModulo2To32) {
    TestTempDir dir;
    constexpr std::uint64_t k4G = std::uint64_t{1} << 32;
    struct Case {
        std::uint64_t size;
        const char* digest;
    };
    const Case cases[] = {
        {k4G + 10, "87ACEC17CD9DCD20A716CC2CF67417B71C8A7016"},  // SHA-1 of "0123456789"
        {k4G, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},       // the empty message
    };
    for (const auto& c : cases) {
        const std::string path = (dir / ("sparse" + std::to_string(c.size))).string();
        // GTEST_SKIP returns from the test, so the remaining cases are skipped as well.
        if (!MakeSparseFile(path, "0123456789", c.size)) GTEST_SKIP() << "no sparse files here";
        MC_FileReadStream stream(path);
        // Size reports the full 64-bit length. The truncation to 32 bits belongs to the manifest
        // digest alone.
        EXPECT_EQ(stream.Size(), c.size);
        EXPECT_EQ(ManifestDigest(path), c.digest) << c.size;
        ::unlink(path.c_str());
    }
}

}  // namespace
