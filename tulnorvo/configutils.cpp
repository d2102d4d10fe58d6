/*
 * Turns the text of an option value into a number, a method code or a flag, or throws the
 * configuration error. The number parsers first go through terminated, which makes a C string of
 * the view, then let the C library convert it and check that it stopped at the terminator. Range
 * handling differs by parser: a value too large is clamped in some and refused in
 * configValueToUInt64.
 */
#include "configutils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "kplerror.h"

namespace TulnOrvo {

namespace {

constexpr const char* kPlace = "tulnorvo\\configutils";

[[noreturn]] void refuse(int line) { KPL::throwKPLError(KPL::KPL_ERR_CONFIGURATION, kPlace, line); }

// The C conversions need a terminated string; an embedded NUL would end the
// text early and let trailing characters pass, so it is refused.
std::string terminated(std::string_view value, int line) {
    if (value.empty() || value.find('\0') != std::string_view::npos) refuse(line);
    return std::string(value);
}

}  // namespace

double configValueToDouble(std::string_view value) {
    const std::string text = terminated(value, __LINE__);
    char* end = nullptr;
    const double result = std::strtod(text.c_str(), &end);
    // No progress means that no number was found, as in "abc"; a stop before the terminator means
    // trailing text, as in "12pt".
    if (end == text.c_str() || *end != '\0') refuse(__LINE__);
    return result;
}

int64_t configValueToInt(std::string_view value) {
    const std::string text = terminated(value, __LINE__);
    char* end = nullptr;
    errno = 0;
    const long long result = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') refuse(__LINE__);
    return int64_t(result);  // strtoll clamps an out-of-range value to its limit
}

uint32_t configValueToUnsigned(std::string_view value) {
    const std::string text = terminated(value, __LINE__);
    // strtoull accepts a minus sign and wraps the result, so "-1" would turn into 2^64 - 1 instead
    // of being refused.
    if (text.find('-') != std::string::npos) refuse(__LINE__);
    char* end = nullptr;
    // strtoull leaves errno alone on success, so a stale ERANGE would make a good value come back
    // as the limit.
    errno = 0;
    const unsigned long long result = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0') refuse(__LINE__);
    if (errno == ERANGE || result > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return uint32_t(result);
}

uint64_t configValueToUInt64(std::string_view value) {
    const std::string text = terminated(value, __LINE__);
    if (text.find('-') != std::string::npos) refuse(__LINE__);
    char* end = nullptr;
    errno = 0;
    const unsigned long long result = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) refuse(__LINE__);
    return uint64_t(result);
}

uint32_t configValueToDownsampleMethod(std::string_view value) {
    std::string lower(value);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (lower == "subsample") return 0;
    if (lower == "average") return 1;
    if (lower == "bicubic") return 2;
    refuse(__LINE__);
}

bool configValueToBool(std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    refuse(__LINE__);
}

}  // namespace TulnOrvo
