// The .ob1 container of an OB2 package and the CRC-32 helpers of its header.
//
// Layout (integers little-endian):
//   0   8  "<WELBZ2>"
//   8   4  total length of the file, header included (the low 32 bits)
//   12  4  CRC register over bytes 16 to the end: started at 0xFFFFFFFF, not complemented
//   16  -  one bzip2 stream, block size 9, whose content is exactly the source file
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

// A file the container could not open, create, read or write: what() reads as before
// ("Write error in file "<file>". <reason>"); the parts are there for a caller that words the
// failure itself.
class Ob1FileError : public std::runtime_error {
public:
    enum class TAction { Open, Create, Read, Write };
    Ob1FileError(TAction action, const std::string& file, int error);
    TAction Action() const { return action_; }
    const std::string& File() const { return file_; }
    int Error() const { return error_; }

private:
    TAction action_;
    std::string file_;
    int error_;
};

// Fills the reflected CRC-32 table (polynomial 0xEDB88320). Idempotent and thread-safe; the
// update functions call it themselves.
void BuildCrc32Table();

// For each byte b: reg := table[(reg xor b) and 0xFF] xor (reg shr 8). No inversion inside; a
// count of 0 returns reg unchanged.
std::uint32_t Crc32Update(std::uint32_t reg, const void* buf, std::size_t count);
std::uint32_t Crc32UpdateString(std::uint32_t reg, std::string_view s);

// Writes the container of `source` to `target`, which is created exclusively (O_EXCL, no link
// followed, mode 0600) and removed again on failure. The compression runs on helper threads;
// `pump` is called on the calling thread about every 200 ms and after each piece written, so the
// caller can turn its spinner and process messages (an exception it throws stops the work and
// removes the target). Read and write failures throw Ob1FileError naming the file.
// threads 0 means one helper per processor the process may run on.
void WriteOb1Container(const std::string& source, const std::string& target, const std::function<void()>& pump,
                       int threads = 0);
