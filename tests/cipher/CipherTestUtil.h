// Small helpers of the cipher tests: hexadecimal text and running a command-line tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

// Each byte becomes two uppercase digits, high half first, so the byte 0x3C gives "3C" and a size
// of 0 gives an empty string.
inline std::string Hex(const void* data, std::size_t size) {
    static const char* digits = "0123456789ABCDEF";
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::string s;
    for (std::size_t i = 0; i < size; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string Hex(std::string_view bytes) { return Hex(bytes.data(), bytes.size()); }

// Bytes of a hexadecimal text; blanks are skipped.
inline std::string Unhex(std::string_view hex) {
    std::string out;
    // The first digit of a pair waits here until its partner comes, and -1 means none is waiting;
    // "4a" gives 4 * 16 + 10, the byte 0x4A. Only the space character is skipped, so a tab or line
    // break throws.
    int high = -1;
    for (char ch : hex) {
        if (ch == ' ') continue;
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else throw std::invalid_argument("not hexadecimal");
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    // A lone digit at the end cannot make a byte, so "ABC" throws rather than dropping the C.
    if (high >= 0) throw std::invalid_argument("odd number of digits");
    return out;
}

struct CommandResult {
    int status;
    std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult RunCommand(const std::string& command) {
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // Only standard output is collected; standard error goes wherever the test's own does.
    const int rc = ::pclose(f);
    // The status is the exit code of a command that ended normally, and -1 for one ended by a
    // signal, and the output read so far is returned either way.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// Removes every trailing \n and \r, so "abc\r\n" gives "abc".
inline std::string TrimLineEnd(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}
