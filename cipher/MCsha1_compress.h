// The SHA-1 block compression functions: State (five words) absorbs Blocks blocks of 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mc_detail {

void Sha1CompressPortable(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);

// True when the processor has the SHA, SSSE3 and SSE4.1 instructions that the hardware path needs.
bool Sha1HardwareSupported();
// Only to be called when Sha1HardwareSupported() is true.
void Sha1CompressHardware(std::uint32_t state[5], const std::uint8_t* data, std::size_t blocks);

}  // namespace mc_detail
