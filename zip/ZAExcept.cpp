/*
 * Builds the engine's exceptions from an engine error code. The code is mapped through
 * ZAErrorCodes to a message index, and the message from ZAErrorMessages can be filled in by the
 * small printf-like ZAFormat. The text then gets the component's name in front and the zero-padded
 * code at the end. CreateCode and CreateCodeFmt only turn a component pointer into its Name and
 * leave all the work to Compose.
 */
#include "ZAExcept.h"

#include "ZAConst.h"
#include "ZipArchiver.h"

#include <cctype>
#include <cstdio>

namespace za {

// Walks the format once, copying plain characters and using one argument per placeholder, in
// order. Flags may only be digits, '.' and '-'; they go to snprintf for numbers but are ignored
// for %s. For example, "%5d" with 42 builds "%5lld" and yields "   42".
std::string ZAFormat(std::string_view format, const TZAFormatArgs& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        // "%%" emits a single percent sign and uses no argument.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::string conversion = "%";
        while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) || format[j] == '.' || format[j] == '-')) {
            conversion += format[j];
            ++j;
        }
        // A trailing '%' or '%5' with no type letter after it ends up here.
        if (j >= format.size()) throw std::invalid_argument("Format '" + std::string(format) + "' invalid");
        char type = format[j];
        if (next >= args.size()) throw std::invalid_argument("Format '" + std::string(format) + "': missing argument");
        const TZAFormatArg& a = args[next++];
        char buf[64];
        if (type == 's') {
            const auto* s = std::get_if<std::string>(&a);
            if (!s) throw std::invalid_argument("Format '" + std::string(format) + "': argument is not a string");
            out += *s;
        } else if (type == 'd' || type == 'u') {
            const auto* v = std::get_if<std::int64_t>(&a);
            if (!v) throw std::invalid_argument("Format '" + std::string(format) + "': argument is not a number");
            // Both d and u print the signed 64-bit value, so a negative value under %u still
            // prints its minus sign.
            conversion += "lld";
            std::snprintf(buf, sizeof buf, conversion.c_str(), static_cast<long long>(*v));
            out += buf;
        } else {
            throw std::invalid_argument("Format '" + std::string(format) + "' invalid");
        }
        // Resumes after the type letter; the loop's increment steps past it.
        i = j;
    }
    return out;
}

// Linear scan in which the first entry with a matching code wins.
std::int32_t ZAMessageIndexOf(std::int32_t nativeError) {
    for (const auto& pair : ZAErrorCodes)
        if (pair.Code == nativeError) return pair.MessageIndex;
    return 0;
}

EZAException EZAException::Compose(std::int32_t nativeError, std::string_view componentName,
                                   const TZAFormatArgs* args) {
    const std::int32_t index = ZAMessageIndexOf(nativeError);
    std::string text(ZAErrorMessages[static_cast<std::size_t>(index)]);
    if (args) text = ZAFormat(text, *args);
    // The prefix is added after formatting, so a '%' in a component name is never read as a
    // placeholder.
    if (!componentName.empty()) text = std::string(componentName) + ": " + text;
    char digits[32];
    // The code is printed at width 5 and the padding spaces are turned into zeros, so 42 becomes
    // "00042" and -3 becomes "000-3".
    std::snprintf(digits, sizeof digits, "%5d", static_cast<int>(nativeError));
    for (char* p = digits; *p; ++p)
        if (*p == ' ') *p = '0';
    text += " - Native error: ";
    text += digits;
    return EZAException(nativeError, index, text);
}

EZAException EZAException::CreateCode(std::int32_t nativeError, const TZABaseArchiver* component) {
    // A null component gives an empty name, so Compose adds no prefix.
    return Compose(nativeError, component ? std::string_view(component->Name) : std::string_view(), nullptr);
}

EZAException EZAException::CreateCodeFmt(std::int32_t nativeError, const TZABaseArchiver* component,
                                         const TZAFormatArgs& args) {
    return Compose(nativeError, component ? std::string_view(component->Name) : std::string_view(), &args);
}

}  // namespace za
