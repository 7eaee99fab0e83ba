// Constant texts and tables of the archive engine: the English error messages, the map from
// engine error codes to messages, the texts of the built-in dialogs and the version.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace za {

// Version suffix appended to CurrentVersion (empty in this build).
inline constexpr std::string_view ZAVersionSuffix = "";

// Messages, indexes 0 to 44. Index 40 is empty and no code maps to it. This engine adds codes
// 67 to 70 with messages 41 to 44: two sources that would share one stored name (67), a folder of
// the search that cannot be read (68), a link that leads outside the folder being archived (69),
// and a source that is no longer a regular file when it is opened (70).
inline constexpr int ZAErrorMessageCount = 46;
extern const std::array<std::string_view, ZAErrorMessageCount> ZAErrorMessages;

struct TZAErrorCode {
    std::int32_t Code;
    std::int32_t MessageIndex;
};
// Pairs {engine error code, message index} in code order 0 to 70.
inline constexpr int ZAErrorCodeCount = 72;
extern const std::array<TZAErrorCode, ZAErrorCodeCount> ZAErrorCodes;

// Texts of the built-in dialogs.
inline constexpr std::string_view SConfirmOverwrite = "Overwrite file \"%s\" with \"%s\"";
inline constexpr std::string_view SProcessFileFailure = "%s. File processing error, possibly disk is full";
inline constexpr std::string_view SInsertBlankDisk = "Please insert a blank disk #%d";
inline constexpr std::string_view SInsertFirstDisk = "Please insert the first disk";
inline constexpr std::string_view SInsertLastDisk = "Please insert the last disk";
inline constexpr std::string_view SLastDiskNotFound =
    "File '%s' not found on inserted disk. Please insert last disk with required file";
inline constexpr std::string_view SInsertDisk = "Please insert disk #%d";
inline constexpr std::string_view SDiskFull =
    "Disk is full. Required free space: %d bytes, but available only: %d bytes. Clean the disk or find another blank disk";
inline constexpr std::string_view SPasswordCaption = "Password for \"%s\"";
inline constexpr std::string_view SPasswordLabel = "Enter password: ";
inline constexpr std::string_view SCannotSetSpanningMode = "Cannot set spanning mode on open archive";

}  // namespace za
