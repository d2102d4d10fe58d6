// The option-value parsers shared by the outputs' setParameter and the
// distiller input. Each reads the whole value and throws SDK error 110 on
// text it cannot take; none changes its input.
#pragma once

#include <cstdint>
#include <string_view>

namespace TulnOrvo {

// A floating-point number (leading white space allowed); nothing may follow it.
double configValueToDouble(std::string_view value);
// A base-10 signed 64-bit integer (leading white space and a sign allowed);
// out-of-range values come back clamped.
int64_t configValueToInt(std::string_view value);
// A base-10 unsigned 32-bit integer (leading white space and '+' allowed; a
// '-' anywhere is refused); values above 4294967295 come back as that.
uint32_t configValueToUnsigned(std::string_view value);
// A base-10 unsigned 64-bit integer (leading white space and '+' allowed); a
// '-' anywhere, trailing characters and values past 2^64 - 1 are refused.
uint64_t configValueToUInt64(std::string_view value);
// "subsample" 0, "average" 1, "bicubic" 2, in any case.
uint32_t configValueToDownsampleMethod(std::string_view value);
// Exactly "true" or "false".
bool configValueToBool(std::string_view value);

}  // namespace TulnOrvo
