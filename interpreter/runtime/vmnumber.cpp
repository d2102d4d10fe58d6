// Number syntax: decides whether a token's text is a PostScript number and
// makes the number object.
#include <cmath>

#include "vmprivate.h"

namespace {

inline bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Works on the magnitude and ignores the sign, so callers divide for a negative power. For 5
// (binary 101) it multiplies 10 by 10^4.
double pow10(int power) {
    // Repeated squaring, applied for each set bit, lowest first.
    double result = 1.0, square = 10.0;
    for (unsigned p = unsigned(power < 0 ? -power : power); p; p >>= 1) {
        if (p & 1) result *= square;
        square *= square;
    }
    return result;
}

// A value too large for a float, such as 1e39, leaves its text as a string on the operand stack
// and returns E_limitcheck; if the push fails, the string is released here.
VmValue makeReal(VmContext* ctx, double value, bool neg, const uint8_t* text, size_t length) {
    float f = float(neg ? -value : value);
    if (!std::isfinite(f)) {
        VmString* s = vmNewStringFrom(ctx, text, length, vmAllocGlobal(ctx));
        if (!s) return VmValue(E_VMerror);
        if (vmPush(ctx, vmVal(s))) objRelease(ctx, vmVal(s));
        return VmValue(E_limitcheck);
    }
    VmValue r;
    const int e = vmMakeReal(ctx, f, &r);
    return e ? VmValue(e) : r;
}

VmValue makeInt(VmContext* ctx, int64_t v) {
    if (vmFitsImmediate(v)) return vmInt(int32_t(v));
    VmReal* r = vmNewInt64(ctx, v);
    return r ? vmVal(r) : VmValue(E_VMerror);
}

VmValue asName(VmContext* ctx, const uint8_t* text, size_t length) {
    const VmValue n = nameIntern(ctx, text, length);
    return vmIsCode(n) ? n : (n | VM_EXECBIT);
}

}  // namespace

// Gives an integer, a real, an executable name when the text is no number, or an error code. The
// digits are gathered twice: exactly in uv, and in dv for reals and for integers that are too
// large.
VmValue scanNumber(VmContext* ctx, const uint8_t* text, size_t length) {
    size_t i = 0;
    bool neg = false;
    if (length && (text[0] == '+' || text[0] == '-')) {
        neg = text[0] == '-';
        i = 1;
    }
    if (i == length) return asName(ctx, text, length);
    // Up to nine digits stay below 2^30 and need no range check. The same flag chooses float or
    // double arithmetic for reals.
    const bool wide = length - i > 9;
    const bool compat = ctx->flags & CF_INT32;
    // Integer part
    double dv = 0;
    uint64_t uv = 0;
    bool uOverflow = false;
    size_t n1 = 0;
    while (i < length && isDigit(text[i])) {
        const int d = text[i] - '0';
        dv = dv * 10 + d;
        // Tested before the multiplication, since uv would wrap unnoticed afterwards.
        if (uv > (UINT64_MAX - uint64_t(d)) / 10) uOverflow = true;
        uv = uv * 10 + uint64_t(d);
        ++i;
        ++n1;
    }
    if (i == length) {
        if (!wide) return makeInt(ctx, neg ? -int64_t(uv) : int64_t(uv));
        const double limit = compat ? 2147483647.0 : 9223372036854775807.0;
        if (!uOverflow && uv <= 1073741823u) return vmInt(int32_t(neg ? -int64_t(uv) : int64_t(uv)));
        const uint64_t ulimit = compat ? 2147483647u : 9223372036854775807ull;
        if (uOverflow || uv > ulimit) {
            // The negative range reaches one further: with CF_INT32, -2147483648 is still an
            // integer, while 2147483648 becomes a real.
            if (neg && !uOverflow && uv - 1 == ulimit) return makeInt(ctx, compat ? INT32_MIN : INT64_MIN);
            (void)limit;
            return makeReal(ctx, dv, neg, text, length);
        }
        int64_t v = neg ? -int64_t(uv) : int64_t(uv);
        if (compat) v = int64_t(int32_t(uint32_t(uint64_t(v))));
        VmReal* r = vmNewInt64(ctx, v);
        return r ? vmVal(r) : VmValue(E_VMerror);
    }
    // Radix numbers
    if (text[i] == '#' && n1 > 0 && i + 1 < length) {
        // The digits before the number sign are the base, 2 to 36: 16#FF gives 15 * 16 + 15 = 255.
        // A digit not below the base makes the whole text a name.
        if (uOverflow || uv < 2 || uv > 36) return asName(ctx, text, length);
        const unsigned radix = unsigned(uv);
        uint64_t acc = 0;
        for (size_t k = i + 1; k < length; ++k) {
            const uint8_t c = text[k];
            unsigned d;
            if (isDigit(c))
                d = c - '0';
            else if (c >= 'A' && c <= 'Z')
                d = c - 'A' + 10u;
            else if (c >= 'a' && c <= 'z')
                d = c - 'a' + 10u;
            else
                return asName(ctx, text, length);
            if (d >= radix) return asName(ctx, text, length);
            acc = acc * radix + d;
        }
        // Radix numbers wrap instead of turning real: 16#FFFFFFFF is -1 with CF_INT32 and
        // 4294967295 without.
        int64_t v = compat ? int64_t(int32_t(uint32_t(acc))) : int64_t(acc);
        // Negated as unsigned, because the lowest signed value has no positive counterpart.
        if (neg) v = compat ? int64_t(int32_t(uint32_t(-uint64_t(v)))) : int64_t(0 - uint64_t(v));
        return makeInt(ctx, v);
    }
    // Fraction
    size_t n2 = 0;
    bool sawPoint = false;
    if (text[i] == '.') {
        sawPoint = true;
        ++i;
        while (i < length && isDigit(text[i])) {
            // Fraction digits extend the same mantissa: 3.14 becomes 314 with n2 = 2, later
            // divided by 100.
            dv = dv * 10 + (text[i] - '0');
            ++i;
            ++n2;
        }
        // A lone point is a name, but "5." and ".5" are reals.
        if (n1 == 0 && n2 == 0 && i == length) return asName(ctx, text, length);
        if (i == length) {
            if (!wide) {
                const float f = float(dv) / float(pow10(int(n2)));
                return makeReal(ctx, double(f), neg, text, length);
            }
            return makeReal(ctx, dv / pow10(int(n2)), neg, text, length);
        }
    }
    // Exponent
    if ((text[i] == 'E' || text[i] == 'e') && (n1 > 0 || sawPoint)) {
        const size_t start = neg || text[0] == '+' ? 1 : 0;
        // At least three characters must follow the sign, so 3E is a name.
        if (length - start <= 2 || i + 1 >= length) return asName(ctx, text, length);
        size_t k = i + 1;
        bool eneg = false;
        if (text[k] == '+' || text[k] == '-') {
            eneg = text[k] == '-';
            ++k;
        }
        if (k >= length) return asName(ctx, text, length);
        int64_t ex = 0;
        for (; k < length; ++k) {
            if (!isDigit(text[k])) return asName(ctx, text, length);
            // Digits past this size are still checked but no longer added, so ex cannot overflow
            // and stays far outside the 400 limit below.
            if (ex < 100000) ex = ex * 10 + (text[k] - '0');
        }
        if (eneg) ex = -ex;
        // The exponent takes in the fraction digits: 1.5e3 has mantissa 15 and power 3 - 1 = 2,
        // giving 1500.
        const int64_t power = ex - int64_t(n2);
        double mant = sawPoint && !wide ? double(float(dv)) : dv;
        double value;
        // The bounds keep pow10 to small arguments. HUGE_VAL makes makeReal report E_limitcheck,
        // while a zero mantissa stays 0 whatever the exponent.
        if (power > 400)
            value = mant == 0 ? 0 : HUGE_VAL;
        else if (power < -400)
            value = 0;
        else
            value = power >= 0 ? mant * pow10(int(power)) : mant / pow10(int(-power));
        return makeReal(ctx, value, neg, text, length);
    }
    return asName(ctx, text, length);
}
