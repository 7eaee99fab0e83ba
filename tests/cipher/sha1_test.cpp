// SHA-1 and the hash framework: published vectors fed in many ways on both compression engines,
// the start/finish state machine, and the read pattern of HashStream.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "CipherTestUtil.h"
#include "MCsha1.h"

namespace {

// Checks the SHA-1 object against published digests, crossing every message in Vectors() with
// every way of feeding it in Feeders(), on both the portable and the hardware compression engine.
// The other tests cover the start/finish state machine: adding or finishing before StartDigest, or
// after FinishDigest or WipeState, raises EMC_hash "Hash not initialized" and leaves the object
// idle. They also record the sizes HashStream asks its stream for, using RecordingStream. Each
// digest needs StartDigest, then any number of adds, then one FinishDigest, and the same object is
// reused across digests.
struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// Built once on first call. The 55, 56 and 64 byte messages straddle SHA-1 padding: 55 + 1 + 8 =
// 64 still fits one block, 56 needs a second, and 64 fills a block before padding starts.
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> v = {
        {"empty", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "A49B2446A02C645BF419F995B67091253A04A259"},
        {"55 a", std::string(55, 'a'), "C1C8BBDC22796E28C0E15163D20899B65621D65A"},
        {"56 a", std::string(56, 'a'), "C2DB330F6083854C99D4B5BFB6E8F29F201BE699"},
        {"64 a", std::string(64, 'a'), "0098BA824B5C16427BD7A1122A5A442A25EC644D"},
        {"million a", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    return v;
}

// FinishDigest writes 20 bytes (160 bits); their hex is compared with the digest strings of the
// table.
std::string Finish(TMC_sha1& sha) {
    std::uint8_t d[20];
    sha.FinishDigest(d);
    return Hex(d, 20);
}

// Feeds Message in pieces whose sizes come from Next (0 allowed) until all is fed.
void FeedInPieces(TMC_sha1& sha, const std::string& message, const std::function<std::size_t()>& next) {
    // The last piece is clipped by min, e.g. 5 bytes with pieces of 2 go in as 2, 2, 1. A zero
    // piece adds nothing and the loop asks again, so Next must not return zero forever.
    std::size_t pos = 0;
    while (pos < message.size()) {
        const std::size_t n = std::min(next(), message.size() - pos);
        sha.AddBytes(message.data() + pos, static_cast<std::uint32_t>(n));
        pos += n;
    }
}

using Feeder = std::function<void(TMC_sha1&, const std::string&)>;

const std::vector<std::pair<const char*, Feeder>>& Feeders() {
    static const std::vector<std::pair<const char*, Feeder>> f = {
        {"one call",
         [](TMC_sha1& s, const std::string& m) { s.AddBytes(m.data(), static_cast<std::uint32_t>(m.size())); }},
        {"single bytes", [](TMC_sha1& s, const std::string& m) { FeedInPieces(s, m, [] { return std::size_t{1}; }); }},
        {"0/63/64/65 pieces",
         [](TMC_sha1& s, const std::string& m) {
             // The sizes cycle with i % 8, so a 56-byte message goes in as 0, then 63 clipped to
             // 56; zero-length adds happen in the middle of a digest too.
             static const std::size_t sizes[] = {0, 63, 64, 65, 1, 127, 0, 200};
             std::size_t i = 0;
             FeedInPieces(s, m, [&] { return sizes[i++ % 8]; });
         }},
        {"random pieces",
         [](TMC_sha1& s, const std::string& m) {
             // Seeded inside the lambda, so every message is cut by the same piece sequence on
             // every run.
             std::mt19937 rng(12345);
             std::uniform_int_distribution<std::size_t> d(0, 300);
             FeedInPieces(s, m, [&] { return d(rng); });
         }},
        {"HashText", [](TMC_sha1& s, const std::string& m) { s.HashText(m); }},
        {"HashStream",
         [](TMC_sha1& s, const std::string& m) {
             // The count given is exactly the message size, so the stream is read to its end.
             MC_MemoryReadStream stream(m);
             s.HashStream(stream, static_cast<std::uint32_t>(m.size()));
         }},
    };
    return f;
}

class Sha1Engines : public ::testing::TestWithParam<TMC_sha1::Engine> {
protected:
    // Skipping here keeps the Hardware instance from failing on processors without the
    // instructions.
    void SetUp() override {
        if (GetParam() == TMC_sha1::Engine::Hardware && !TMC_sha1::HardwareAvailable())
            GTEST_SKIP() << "this processor has no SHA instructions";
    }
};

TEST_P(Sha1Engines, PublishedVectorsGiveTheSameDigestHoweverTheyAreFed) {
    TMC_sha1 sha(GetParam());
    // Guards against the constructor quietly falling back to the other engine, which would make
    // the Hardware run test nothing new.
    ASSERT_EQ(sha.EngineInUse(), GetParam());
    for (const auto& v : Vectors()) {
        for (const auto& [feederName, feed] : Feeders()) {
            // Restarting before each feed is what lets one object serve all message and feeder
            // pairs.
            sha.StartDigest();
            feed(sha, v.message);
            EXPECT_EQ(Finish(sha), v.digest) << v.name << ", " << feederName;
        }
    }
}

TEST_P(Sha1Engines, LongRandomMessageAgreesWithTheOtherEngine) {
    // Multi-block runs straight from the caller's buffer, at every offset of the block buffer.
    std::mt19937 rng(7);
    std::string message(100000, '\0');
    for (auto& ch : message) ch = static_cast<char>(rng());
    // The Portable run is compared with Automatic, which uses the hardware when there is some; the
    // Hardware run is compared with Portable.
    TMC_sha1 other(GetParam() == TMC_sha1::Engine::Portable ? TMC_sha1::Engine::Automatic : TMC_sha1::Engine::Portable);
    TMC_sha1 sha(GetParam());
    // The first add leaves head bytes buffered, so the long second add starts at offsets 0, 1, 31
    // and 63 of a 64-byte block.
    for (std::size_t head : {0u, 1u, 31u, 63u}) {
        sha.StartDigest();
        sha.AddBytes(message.data(), static_cast<std::uint32_t>(head));
        sha.AddBytes(message.data() + head, static_cast<std::uint32_t>(message.size() - head));
        other.StartDigest();
        other.HashText(message);
        EXPECT_EQ(Finish(sha), Finish(other)) << "head " << head;
    }
}

INSTANTIATE_TEST_SUITE_P(Sha1, Sha1Engines, ::testing::Values(TMC_sha1::Engine::Portable, TMC_sha1::Engine::Hardware),
                         [](const auto& info) {
                             // Gives the instances readable names instead of indexes.
                             return info.param == TMC_sha1::Engine::Portable ? std::string("Portable")
                                                                             : std::string("Hardware");
                         });

TEST(Sha1, HardwareDetectionAgreesWithTheKernel) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    // rfind at position 0 tests for a "flags" prefix; if no line has it, the last failed getline
    // leaves line empty, which the skip below relies on.
    while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
    }
    if (line.empty()) GTEST_SKIP() << "no processor flags to compare with";
    // Padding with spaces matches whole flag names only, so "sha_ni" will not match inside a
    // longer flag.
    const auto has = [&](const std::string& flag) { return (line + " ").find(" " + flag + " ") != std::string::npos; };
    EXPECT_EQ(TMC_sha1::HardwareAvailable(), has("sha_ni") && has("ssse3") && has("sse4_1")) << line;
}

TEST(Sha1, AutomaticEngineUsesTheHardwareWhenThereIsSome) {
    // The default constructor picks the engine itself.
    TMC_sha1 sha;
    EXPECT_EQ(sha.EngineInUse(),
              TMC_sha1::HardwareAvailable() ? TMC_sha1::Engine::Hardware : TMC_sha1::Engine::Portable);
}

TEST(Sha1, IdleObjectRefusesToAddOrFinish) {
    struct Case {
        const char* name;
        std::function<void(TMC_sha1&)> prepare;
        std::function<void(TMC_sha1&)> act;
    };
    // One digest buffer is shared by all cases through the lambdas that capture it.
    std::uint8_t digest[20];
    const auto none = [](TMC_sha1&) {};
    const auto finished = [&](TMC_sha1& s) {
        s.StartDigest();
        s.HashText("abc");
        s.FinishDigest(digest);
    };
    const auto wiped = [](TMC_sha1& s) {
        s.StartDigest();
        s.WipeState();
    };
    const std::vector<Case> cases = {
        {"AddBytes when new", none, [](TMC_sha1& s) { s.AddBytes("x", 1); }},
        {"AddBytes of nothing when new", none, [](TMC_sha1& s) { s.AddBytes("", 0); }},
        {"FinishDigest when new", none, [&](TMC_sha1& s) { s.FinishDigest(digest); }},
        {"HashText of an empty string when new", none, [](TMC_sha1& s) { s.HashText(""); }},
        {"second FinishDigest", finished, [&](TMC_sha1& s) { s.FinishDigest(digest); }},
        {"AddBytes after FinishDigest", finished, [](TMC_sha1& s) { s.AddBytes("x", 1); }},
        {"FinishDigest after WipeState", wiped, [&](TMC_sha1& s) { s.FinishDigest(digest); }},
    };
    // Each case gets a fresh object; only after prepare is it finished, wiped or still new. Even
    // zero-length adds and HashText("") must raise, so the idle check does not depend on the size.
    for (const auto& c : cases) {
        TMC_sha1 sha;
        c.prepare(sha);
        try {
            c.act(sha);
            ADD_FAILURE() << c.name << ": nothing raised";
        } catch (const EMC_hash& e) {
            EXPECT_STREQ(e.what(), "Hash not initialized") << c.name;
        }
        // The state is unchanged: still idle.
        EXPECT_THROW(sha.FinishDigest(digest), EMC_hash) << c.name;
    }
}

TEST(Sha1, StartingAgainDiscardsTheDigestInProgress) {
    TMC_sha1 sha;
    // The 100 'z' bytes are dropped by the second StartDigest, so only "abc" counts.
    sha.StartDigest();
    sha.HashText(std::string(100, 'z'));
    sha.StartDigest();
    sha.HashText("abc");
    EXPECT_EQ(Finish(sha), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // One object serves digest after digest.
    sha.StartDigest();
    EXPECT_EQ(Finish(sha), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

TEST(Sha1, ConstantsAndIgnoredWrites) {
    TMC_sha1 sha;
    EXPECT_EQ(sha.Id(), 2);
    EXPECT_EQ(sha.Algorithm(), "SHA1");
    EXPECT_EQ(sha.HashSize(), 160);
    // Both setters are ignored; size and id stay fixed at 160 and 2.
    sha.SetHashSize(128);
    sha.SetId(9);
    EXPECT_EQ(sha.HashSize(), 160);
    EXPECT_EQ(sha.Id(), 2);
    EXPECT_TRUE(sha.PassesKnownAnswers());

    // The base class answers with sentinels: id and size -1, an empty name, and failed known
    // answers.
    TMC_hash base;
    EXPECT_EQ(base.Id(), -1);
    EXPECT_EQ(base.Algorithm(), "");
    EXPECT_EQ(base.HashSize(), -1);
    EXPECT_FALSE(base.PassesKnownAnswers());
}

// A stream over bytes in memory that records the sizes asked for and can raise at one read.
class RecordingStream : public MC_ReadStream {
public:
    explicit RecordingStream(std::string data, int throwAtRead = -1)
        : fData(std::move(data)), fThrowAt(throwAtRead) {}
    // Each request is logged before the throw check, so the read that throws is counted too. At
    // the end it returns fewer bytes than asked, then 0.
    std::uint32_t Read(void* buffer, std::uint32_t count) override {
        requests.push_back(count);
        // requests.size() - 1 is the zero-based index of this read.
        if (static_cast<int>(requests.size()) - 1 == fThrowAt) throw std::runtime_error("device gone");
        const std::size_t n = std::min<std::size_t>(count, fData.size() - fPos);
        std::memcpy(buffer, fData.data() + fPos, n);
        fPos += n;
        return static_cast<std::uint32_t>(n);
    }
    std::vector<std::uint32_t> requests;

private:
    std::string fData;
    std::size_t fPos = 0;
    int fThrowAt;
};

// Reference digest from a fresh object fed by a single HashText call.
std::string DigestOf(std::string_view bytes) {
    TMC_sha1 sha;
    sha.StartDigest();
    sha.HashText(bytes);
    return Finish(sha);
}

TEST(Sha1, HashStreamReadsInPiecesOf8192AndOneRemainder) {
    struct Case {
        std::uint32_t count;
        std::vector<std::uint32_t> reads;
    };
    // Reads are of at most 8192 bytes, the last one being the remainder, and count 0 reads
    // nothing; e.g. 3·8192 + 5 gives three full reads and one of 5.
    const std::vector<Case> cases = {
        {0, {}},
        {1, {1}},
        {8191, {8191}},
        {8192, {8192}},
        {8193, {8192, 1}},
        {3 * 8192 + 5, {8192, 8192, 8192, 5}},
    };
    std::mt19937 rng(3);
    // Four full pieces of data cover every count in the table.
    std::string data(4 * 8192, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    for (const auto& c : cases) {
        RecordingStream stream(data);
        TMC_sha1 sha;
        sha.StartDigest();
        sha.HashStream(stream, c.count);
        EXPECT_EQ(stream.requests, c.reads) << "count " << c.count;
        EXPECT_EQ(Finish(sha), DigestOf(std::string_view(data).substr(0, c.count))) << "count " << c.count;
    }
}

TEST(Sha1, HashStreamBeyondTheEndDigestsWhatIsThere) {
    // The stream holds 10 bytes, yet the requests continue after the short read: the count left
    // falls by the size asked, 20000 − 8192 − 8192 = 3616.
    RecordingStream stream("0123456789");
    TMC_sha1 sha;
    sha.StartDigest();
    sha.HashStream(stream, 20000);
    EXPECT_EQ(stream.requests, (std::vector<std::uint32_t>{8192, 8192, 3616}));
    EXPECT_EQ(Finish(sha), "87ACEC17CD9DCD20A716CC2CF67417B71C8A7016");
}

// The idle object still performs the first read and raises when adding its bytes, so exactly one
// request is recorded.
TEST(Sha1, HashStreamOnAnIdleObjectRaisesAfterOneRead) {
    RecordingStream stream(std::string(20000, 'x'));
    TMC_sha1 sha;
    try {
        sha.HashStream(stream, 20000);
        ADD_FAILURE() << "nothing raised";
    } catch (const EMC_hash& e) {
        EXPECT_STREQ(e.what(), "Hash not initialized");
    }
    EXPECT_EQ(stream.requests.size(), 1u);
    // With Count 0 nothing is read and nothing raised.
    RecordingStream empty("abc");
    EXPECT_NO_THROW(sha.HashStream(empty, 0));
    EXPECT_TRUE(empty.requests.empty());
}

TEST(Sha1, AnExceptionOfTheStreamPassesThroughAndTheDigestStaysStarted) {
    const std::string data(3 * 8192, 'q');
    // Read index 2 is the third request, so 2·8192 bytes have been added before the throw; the
    // digest stays started and finishes over exactly those bytes.
    RecordingStream stream(data, /*throwAtRead=*/2);
    TMC_sha1 sha;
    sha.StartDigest();
    try {
        sha.HashStream(stream, static_cast<std::uint32_t>(data.size()));
        ADD_FAILURE() << "nothing raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "device gone");
    }
    EXPECT_EQ(Finish(sha), DigestOf(std::string_view(data).substr(0, 2 * 8192)));
}

}  // namespace
