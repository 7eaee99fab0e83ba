// libFuzzer target: opening an archive from bytes. Byte 0 selects the tolerant open and OEM names;
// the rest is the archive. The reader may refuse an archive only with the engine's own error;
// any other exception, a crash, a sanitizer report, a hang or unbounded memory is a finding.
#include "ZAReader.h"
#include "ZipArchiver.h"

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace za;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    TZipArchiver zip;
    zip.TolerantOpen = (data[0] & 1) != 0;
    zip.Options.OEMFileNames = (data[0] & 2) != 0;
    TZAMemoryStream stream(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    TZADirManager m(&stream, &zip, false);
    try {
        ReadCentralDirectory(m);
    } catch (const EZAException&) {
        return 0;
    }
    // What a successful read promises.
    if (!m.Directory.IndexConsistent()) std::abort();
    if (m.StubSize < 0 || m.StubSize > stream.Size()) std::abort();
    if (m.DirectoryOffset() < 0 || m.DirectoryOffset() > stream.Size()) std::abort();
    for (std::int32_t i = 0; i < m.Directory.Count(); ++i) {
        const TDirItem& it = m.Directory.ItemPtr(i);
        if (it.UncompressedSize64 < 0 || it.CompressedSize64 < 0 || it.LocalHeaderOffset64 < 0) std::abort();
        if (it.LocalHeaderOffsetValue() < 0) std::abort();
    }
    return 0;
}
