// A file over 4 GiB (sparse on disk) written under Zip64: the records are checked with Python's
// zipfile and 7z. Labelled slow; it compresses about 4 GiB of zeros at level 1.
#include "ZipTestUtil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace za;
using namespace ziptest;

// Builds a sparse source file just over 4 GiB that ends in a five-byte tail, then archives it
// twice. The first pass runs with Zip64 left off: the failure handler aborts, and the archive
// keeps only its empty end record. The second pass sets Zip64 to automatic and adds both files.
// Python's zipfile streams the big entry back to check its size, version 45 and tail; 7z tests the
// archive, and zipdetails must find Zip64 records.
TEST(ZipLarge, SparseFileOver4GiB) {
    TestTempDir t;
    const std::string big = t.str() + "/src/big.bin";
    std::filesystem::create_directories(t.str() + "/src");
    const std::int64_t size = 0x100000000LL + 4097;  // 4 GiB + 4097 bytes, a hole but for its tail
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Truncating to extend leaves a hole; the write at 4,294,971,388 then brings the size to
        // 4,294,971,393.
        ASSERT_EQ(::ftruncate(fd, size - 5), 0);
        ASSERT_EQ(::pwrite(fd, "tail!", 5, size - 5), 5);
        ::close(fd);
    }
    WriteFile(t.str() + "/src/small.txt", "small\n");
    const std::string archive = t.str() + "/big.zip";
    {
        TZipArchiver zip;
        zip.SetFileName(archive);
        zip.SetCompressionLevel(clFastest);
        // Disabled Zip64: refused before anything is written.
        zip.OpenWithMode(0xFFFF);
        zip.SetBaseDir(t.str() + "/src");
        int native = 0;
        // Records the native code of a failed add and answers with abort.
        zip.OnProcessFileFailure = [&](TZABaseArchiver&, const std::string&, TZAProcessOperation, std::int32_t n, std::int32_t,
                                       const std::string&, TZAAction& a) {
            native = n;
            a = fxaAbort;
        };
        zip.AddMatchingFiles("big.bin", 0x28BF);
        EXPECT_EQ(native, 43);
        // 22 bytes is an end record with no comment and no entries, so nothing of big.bin reached
        // the file.
        EXPECT_EQ(std::filesystem::file_size(archive), 22u);
        zip.SetZip64Mode(zmAuto);
        native = 0;
        zip.AddMatchingFiles("*.*", 0x28BF);
        EXPECT_EQ(native, 0);
        zip.Close();
    }
    // Reading in 16 MiB chunks keeps memory bounded while checking the full length and the tail;
    // version 45 is the one Zip64 entries need.
    const std::string script =
        "import zipfile,sys,zlib\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "i=z.getinfo('big.bin')\n"
        "assert i.file_size==" + std::to_string(size) + ", i.file_size\n"
        "assert i.extract_version==45 and i.compress_size<i.file_size\n"
        "crc=0\n"
        "with z.open(i) as f:\n"
        "  n=0\n"
        "  while True:\n"
        "    b=f.read(1<<24)\n"
        "    if not b: break\n"
        "    n+=len(b); last=b\n"
        "assert n==i.file_size and last.endswith(b'tail!')\n"
        "assert z.read('small.txt')==b'small\\n'\n"
        "print('OK')\n";
    auto py = Shell("python3 -c " + Quote(script) + " " + Quote(archive));
    EXPECT_EQ(py.Output, "OK\n");
    auto sevenZip = Shell("7z t " + Quote(archive));
    EXPECT_EQ(sevenZip.Status, 0) << sevenZip.Output;
    // grep -c prints the count of matching lines, so "0" means no Zip64 record was found.
    auto details = Shell("zipdetails " + Quote(archive) + " | grep -c 'ZIP64'");
    EXPECT_NE(details.Output, "0\n");
}
