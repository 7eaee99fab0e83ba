// Wiping of key material and digest state in a way the optimiser may not remove.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mc_detail {

// Fills Count bytes at Dest with Value through a volatile pointer, followed by a compiler
// barrier, so that a wipe right before an object dies is not dropped as a dead store.
inline void SecureFill(void* dest, std::uint8_t value, std::size_t count) noexcept {
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(dest);
    for (std::size_t i = 0; i < count; ++i) p[i] = value;
#if defined(__GNUC__) || defined(__clang__)
    __asm__ __volatile__("" : : "r"(dest) : "memory");
#endif
}

inline void SecureZero(void* dest, std::size_t count) noexcept { SecureFill(dest, 0, count); }

}  // namespace mc_detail
