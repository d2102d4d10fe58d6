// Locale-free number formatting and parsing, and bounded formatting.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplstring.h"

// printf in the "C" locale; error 2 when the buffer or format is null or the
// text does not fit with its terminator. Returns the length written.
int kplSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The longest prefix strtod accepts, in the "C" locale; end == text when nothing was read.
double kplStrtod(const char* text, const char** end);

namespace KPL {

// Classic-locale stream output with that precision, default float format (%.Ng).
KPLSysString formatDecimal(double value, int precision);
// Fixed notation with exactly `decimals` digits after ".", no exponent.
void formatDoubleFixed(double value, int decimals, KPLSysString& out);
// Into a buffer of at least 32 characters: decimals clamped to 0..9, "nan" for
// NaN, "%e" for a magnitude above 2147483647.
void formatFixedDecimals(double value, char* out, int decimals);
// Unsigned decimal digits and a terminating zero (buffer of at least 11).
void formatUnsignedDecimal(uint32_t value, char* out);

// Standard base64 without line breaks. Without a buffer returns the encoded
// length; with a buffer too small returns 0 and writes nothing.
size_t base64Encode(const void* data, size_t length, char* out, size_t capacity);

}  // namespace KPL
