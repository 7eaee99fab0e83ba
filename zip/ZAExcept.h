// The engine's exception: an engine error code, the index of its message and the composed text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace za {

class TZABaseArchiver;

using TZAFormatArg = std::variant<std::string, std::int64_t>;
using TZAFormatArgs = std::vector<TZAFormatArg>;

// Formats "%s", "%d" and width/precision forms such as "%5d" or "%.3u" with the given arguments.
// Arguments beyond the placeholders are ignored; a missing or mistyped argument throws
// std::invalid_argument.
std::string ZAFormat(std::string_view format, const TZAFormatArgs& args);

// Message index of an engine error code (0, "Unknown error", for a code the table lacks).
std::int32_t ZAMessageIndexOf(std::int32_t nativeError);

class EZAException : public std::runtime_error {
public:
    EZAException(std::int32_t nativeError, std::int32_t errorCode, const std::string& text)
        : std::runtime_error(text), NativeError(nativeError), ErrorCode(errorCode) {}

    // Builds the exception for a message without arguments; component may be null.
    static EZAException CreateCode(std::int32_t nativeError, const TZABaseArchiver* component = nullptr);
    // The same with the message formatted with args first.
    static EZAException CreateCodeFmt(std::int32_t nativeError, const TZABaseArchiver* component,
                                      const TZAFormatArgs& args);
    // The composition itself, for a component known by its name only (empty = none).
    static EZAException Compose(std::int32_t nativeError, std::string_view componentName,
                                const TZAFormatArgs* args);

    std::int32_t NativeError;  // engine error code
    std::int32_t ErrorCode;    // index into ZAErrorMessages
    std::int32_t SystemError = 0;  // the system's error number (errno) behind it; 0 when none
};

// A failure of a file stream of the engine (open, read, write other than a full disk, seek, cut).
// Deliberately not an EZAException: it is not offered to OnProcessFileFailure.
class EZAStreamError : public std::runtime_error {
public:
    EZAStreamError(const std::string& what, int err) : std::runtime_error(what), Errno(err) {}
    int Errno;
};

}  // namespace za
