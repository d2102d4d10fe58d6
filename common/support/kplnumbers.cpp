/*
 * Converts numbers to text and back with a point as the decimal sign, whatever locale the program
 * has set, and encodes bytes as base64. The printf-style functions switch the calling thread to
 * one shared "C" locale for the length of a call, while parsing passes that locale directly and
 * the stream version uses the classic one.
 */
#include "kplnumbers.h"

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <vector>
#include <algorithm>

#include "kplerror.h"

namespace {

// The "C" locale, made once.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

// Runs f with the calling thread's locale switched to "C".
template <class F>
auto inCLocale(F f) {
    // uselocale affects the calling thread alone, so other threads keep their locale. The guard
    // puts the old one back even if f throws.
    locale_t old = uselocale(cLocale());
    struct Restore {
        locale_t o;
        ~Restore() { uselocale(o); }
    } restore{old};
    return f();
}

}  // namespace

int kplSnprintf(char* buffer, size_t size, const char* format, ...) {
    if (!buffer || !format || size == 0) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "common\\support\\kplnumbers", __LINE__);
    va_list ap;
    va_start(ap, format);
    int n = inCLocale([&] { return std::vsnprintf(buffer, size, format, ap); });
    va_end(ap);
    // n leaves out the terminating zero, so n equal to size is already too long: "1234" does not
    // fit in 4 bytes. Cut-off text is treated as an error and the buffer is emptied first.
    if (n < 0 || size_t(n) >= size) {
        buffer[0] = 0;
        KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "common\\support\\kplnumbers", __LINE__);
    }
    return n;
}

double kplStrtod(const char* text, const char** end) {
    char* e = nullptr;
    double v = strtod_l(text, &e, cLocale());
    // If no number is found, the result is 0 and end points at the start of the text.
    if (end) *end = e;
    return v;
}

namespace KPL {

KPLSysString formatDecimal(double value, int precision) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // Counts significant digits, not decimals: 1234567 with precision 6 gives 1.23457e+06.
    os.precision(precision);
    os << value;
    return sysStr(os.str());
}

void formatDoubleFixed(double value, int decimals, KPLSysString& out) {
    if (decimals < 0) decimals = 0;
    char buf[512];
    int n = inCLocale([&] { return std::snprintf(buf, sizeof(buf), "%.*f", decimals, value); });
    if (n <= 0) {
        out.clear();
    } else if (size_t(n) < sizeof(buf)) {
        out.assign(buf, size_t(n));
    } else {
        // Longer than the buffer (large magnitudes, many decimals): format again at full size.
        std::vector<char> big(size_t(n) + 1);
        n = inCLocale([&] { return std::snprintf(big.data(), big.size(), "%.*f", decimals, value); });
        out.assign(big.data(), n > 0 ? std::min(size_t(n), big.size() - 1) : 0);
    }
}

// out must hold 32 bytes. The switch to exponent form above 2147483647 and the cap of 9 decimals
// keep the text within that.
void formatFixedDecimals(double value, char* out, int decimals) {
    if (decimals < 0) decimals = 0;
    if (decimals > 9) decimals = 9;
    if (std::isnan(value)) {
        std::snprintf(out, 32, "nan");
        return;
    }
    inCLocale([&] {
        if (std::fabs(value) > 2147483647.0)
            std::snprintf(out, 32, "%e", value);
        else
            std::snprintf(out, 32, "%.*f", decimals, value);
        return 0;
    });
}

void formatUnsignedDecimal(uint32_t value, char* out) {
    char tmp[11];
    int n = 0;
    // Digits come out lowest first, 305 as "503", and are then reversed. The loop body runs once
    // even for 0; out needs up to 11 bytes.
    do {
        tmp[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
}

size_t base64Encode(const void* data, size_t length, char* out, size_t capacity) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t needed = 4 * ((length + 2) / 3);
    // A null out asks for the size; no terminating zero is counted or written.
    if (!out) return needed;
    if (capacity < needed) return 0;
    const unsigned char* s = static_cast<const unsigned char*>(data);
    size_t o = 0;
    for (size_t i = 0; i < length; i += 3) {
        // Packs three bytes into 24 bits. The single byte "M" gives 19 and 16, so "TQ==".
        uint32_t v = uint32_t(s[i]) << 16;
        if (i + 1 < length) v |= uint32_t(s[i + 1]) << 8;
        if (i + 2 < length) v |= s[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
    }
    return needed;
}

}  // namespace KPL
