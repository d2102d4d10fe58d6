// Numbers: readers of value words, conversions, small arithmetic helpers, the
// degree-based maths by table and cubic interpolation, and the arithmetic
// operators in both integer modes.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "vmprivate.h"

// --- Fixed point ---------------------------------------------------------------------------

int64_t mathFloatToInt64(float x) {
    // Converts to fixed point with 12 fraction bits, rounding halves away from zero: 1.5 gives
    // 6144.
    const double d = x;
    const bool negative = std::signbit(d);
    // Beyond 2^51 (infinities and NaN too) the fixed-point value would not fit.
    if (!(std::fabs(d) < 2251799813685248.0)) return negative ? -INT64_MAX : INT64_MAX;
    // Magnitudes under one step become 0 before any rounding, so 0.0002 (0.82 of a step) gives 0
    // and not 1.
    if (std::fabs(d) < 1.0 / 4096.0) return 0;
    const double v = d * 4096.0;  // exact: a power-of-two scale
    return int64_t(negative ? std::trunc(v - 0.5) : std::trunc(v + 0.5));
}

// --- Reading numbers ----------------------------------------------------------------------

int64_t vmIntValue(VmValue v) { return vmIsInt(v) ? int64_t(vmIntOf(v)) : vmRealOf(v)->i; }

// The integer mode of the context sets the range: 32 bits with CF_INT32, 64 bits otherwise. The
// operators below use these limits to decide when a result turns real.
int64_t vmIntMin(VmContext* ctx) { return (ctx->flags & CF_INT32) ? INT32_MIN : INT64_MIN; }
int64_t vmIntMax(VmContext* ctx) { return (ctx->flags & CF_INT32) ? INT32_MAX : INT64_MAX; }

// Returns 1 and sets *out, or returns 0 and leaves it alone. A VT_REAL object holds either a float
// in f or, marked A_INT64, an integer in i, so the attribute must be tested before either is read.
// Large integers lose digits here: 16777217 becomes 16777216.
int objGetFloat(VmValue v, float* out) {
    if (vmIsInt(v)) {
        *out = float(vmIntOf(v));
        return 1;
    }
    if (!vmIsType(v, VT_REAL)) return 0;
    VmReal* r = vmRealOf(v);
    *out = (r->h.attrs & A_INT64) ? float(r->i) : r->f;
    return 1;
}

float objToFloat(VmValue v) {
    float f = 0;
    // A value that is no number leaves f at 0, so callers that must tell the two apart check the
    // type first.
    objGetFloat(v, &f);
    return f;
}

// Saturates: documents give numbers of any size (NaN is 0).
static int32_t roundHalfAway(float x) {
    // The half is added in double, where it does not round: in float, 0.49999997 + 0.5 would
    // already be 1. 2.5 gives 3 and -2.5 gives -3.
    const double d = x >= 0 ? double(x) + 0.5 : double(x) - 0.5;
    // Written as a negated comparison so that NaN comes in here as well and is sorted out by
    // isnan.
    if (!(d > -2147483648.0)) return std::isnan(d) ? 0 : INT32_MIN;
    if (!(d < 2147483648.0)) return INT32_MAX;
    return int32_t(d);
}

// Refuses a real outside the 32-bit range, whereas objToIntRounded saturates it.
int objGetIntRounded(VmValue v, int32_t* out) {
    if (vmIsInt(v)) {
        *out = vmIntOf(v);
        return 1;
    }
    if (!vmIsType(v, VT_REAL)) return 0;
    VmReal* r = vmRealOf(v);
    if (r->h.attrs & A_INT64) {
        *out = int32_t(uint32_t(uint64_t(r->i)));
        return 1;
    }
    const float x = r->f;
    if (!(x < 2147483648.0f && x >= -2147483648.0f)) return 0;
    *out = x >= 0 ? int32_t(double(x) + 0.5) : int32_t(double(x) - 0.5);
    return 1;
}

// Cannot report failure: a value that is no number gives 0, just like a real zero.
int32_t objToIntRounded(VmValue v) {
    if (vmIsInt(v)) return vmIntOf(v);
    if (!vmIsType(v, VT_REAL)) return 0;
    VmReal* r = vmRealOf(v);
    if (r->h.attrs & A_INT64) return int32_t(uint32_t(uint64_t(r->i)));
    return roundHalfAway(r->f);
}

int mathRoundToInt(float f) { return roundHalfAway(f); }
// floor(x) from the float's bits: never traps, and saturates to +-0x7fffffff
// (never INT32_MIN) from 2^31, so hostile coordinates land on a band edge.
int mathFloorToInt(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int e = int((bits >> 23) & 0xff);
    const bool negative = (bits >> 31) != 0;
    // Exponent 158 stands for 2^31, so what gets past here fits 31 bits. Infinities and NaN have
    // exponent 255 and leave here by their sign bit.
    if (e > 157) return negative ? -0x7fffffff : 0x7fffffff;
    // For -2.5, e is 128 and m is 0x50000000; negated and shifted right by 157 - 128 = 29, it
    // gives -3.
    int32_t m = int32_t(((bits & 0x7fffff) | 0x800000) << 7);  // |x| * 2^(157 - e)
    // Negative zero is left positive, or the shift would turn it into -1.
    if (negative && (bits & 0x7fffffff)) m = -m;
    // The arithmetic shift of a negative value rounds towards minus infinity.
    return m >> (157 - e < 31 ? 157 - e : 31);
}

// Accepts a real only when it lies within 0.001 of a whole number: 3.0005 gives 3, and 3.01 is
// refused.
int objGetIntegral(VmValue v, int32_t* out) {
    if (vmIsInt(v)) {
        *out = vmIntOf(v);
        return 1;
    }
    if (!vmIsType(v, VT_REAL)) return 0;
    VmReal* r = vmRealOf(v);
    if (r->h.attrs & A_INT64) {
        *out = int32_t(uint32_t(uint64_t(r->i)));
        return 1;
    }
    const float x = r->f;
    // As a float this constant is 2^31. NaN fails the comparison too.
    if (!(std::fabs(x) < 2147483647.0f)) return 0;
    const int32_t i = roundHalfAway(x);
    if (std::fabs(double(x) - double(i)) > 0.001) return 0;
    *out = i;
    return 1;
}

// The 64-bit form of objGetIntegral: a boxed integer is returned whole instead of being cut to 32
// bits.
int objGetIntegral64(VmValue v, int64_t* out) {
    if (vmIsInt(v)) {
        *out = vmIntOf(v);
        return 1;
    }
    if (!vmIsType(v, VT_REAL)) return 0;
    VmReal* r = vmRealOf(v);
    if (r->h.attrs & A_INT64) {
        *out = r->i;
        return 1;
    }
    const double x = r->f;
    // The limit lies below 2^63, so the conversion after it stays in range.
    if (!(std::fabs(x) < 9.2e18)) return 0;
    const int64_t i = x >= 0 ? int64_t(x + 0.5) : int64_t(x - 0.5);
    if (std::fabs(x - double(i)) > 0.001) return 0;
    *out = i;
    return 1;
}

// Rounds any real in range, without the closeness test of objGetIntegral, so opIdiv sees 7.6 as 8.
// In 32-bit mode a boxed integer is wrapped to its low 32 bits.
int objGetInteger(VmContext* ctx, VmValue v, int64_t* out) {
    const bool i32 = ctx->flags & CF_INT32;
    if (vmIsInt(v)) {
        *out = vmIntOf(v);
        return 1;
    }
    if (!vmIsType(v, VT_REAL)) return 0;
    VmReal* r = vmRealOf(v);
    if (r->h.attrs & A_INT64) {
        *out = i32 ? int64_t(int32_t(uint32_t(uint64_t(r->i)))) : r->i;
        return 1;
    }
    const double x = r->f;
    if (i32) {
        if (!(x <= 2147483647.0 && x >= -2147483648.0)) return 0;
        *out = mathRoundToInt(float(x));
    } else {
        // As a double the upper constant is 2^63, one past the largest integer, hence the strict
        // comparison.
        if (!(x < 9223372036854775807.0 && x >= -9223372036854775808.0)) return 0;
        *out = x >= 0 ? int64_t(x + 0.5) : int64_t(x - 0.5);
    }
    return 1;
}

int objArrayToFloats(VmValue v, float* out, int n) {
    if (!vmIsType(v, VT_ARRAY)) return 0;
    VmArray* a = vmArr(v);
    const int len = a->h.length;
    // A count of zero or more asks for exactly that length; a negative one sets a maximum, so -4
    // accepts up to four elements. If an element is no number, the floats before it have already
    // been written.
    if (n >= 0 ? len != n : len > -n) return 0;
    for (int i = 0; i < len; ++i)
        if (!objGetFloat(objArrayGet(a, i), &out[i])) return 0;
    return 1;
}

int objStackToFloats(VmContext* ctx, VmValue* deepest, float* out, int n) {
    // Goes from the top of the stack down, so a missing or wrong operand nearest the top is
    // reported first. The operands stay on the stack, and out[0] receives the deepest.
    for (int i = n - 1; i >= 0; --i) {
        VmValue* slot = deepest + i;
        if (slot < ctx->base) return E_stackunderflow;
        if (*slot == VM_EMPTY) return E_stackunderflow;
        if (!objGetFloat(*slot, &out[i])) return E_typecheck;
    }
    return 0;
}

// --- Conversions and small arithmetic -------------------------------------------------------

int64_t mathFloatToFixed12(float f) {
    const double d = f;
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const bool neg = bits >> 63;
    const int e = int((bits >> 52) & 0x7FF);
    if (e == 0) return 0;
    const int k = 1074 - e;
    // From 2^51 the result would not fit and saturates. Unlike mathFloatToInt64, the negative side
    // gives INT64_MIN.
    if (k <= 0) return neg ? INT64_MIN : INT64_MAX;
    // Below 1/4096 the result is 0.
    if (k > 63) return 0;
    // The significand with its leading one, left-aligned in 64 bits.
    const uint64_t sig = ((bits & 0xFFFFFFFFFFFFFull) | 0x10000000000000ull) << 11;
    const uint64_t shifted = k - 1 >= 64 ? 0 : sig >> (k - 1);
    // The shift leaves 13 fraction bits, and adding one before dropping the last rounds the
    // magnitude half up. For 1.5, k is 51, shifted is 12288 and the result 6144.
    const int64_t r = int64_t((shifted + 1) >> 1);
    return neg ? -r : r;
}

float mathHypot(float a, float b) {
    if (a == 0) return std::fabs(b);
    if (b == 0) return std::fabs(a);
    const float s = a * a + b * b;
    // Finds the root by three Newton steps starting from the longer side, with the halvings folded
    // together. For 3 and 4, s is 25 and the values run 4, 10.25 (twice the estimate), 5.0015 and
    // then about 5. Zero sides have returned above, so no divisor is 0.
    const float r0 = std::fabs(a) > std::fabs(b) ? std::fabs(a) : std::fabs(b);
    const float r1 = r0 + s / r0;
    const float r2 = s / r1 + r1 * 0.25f;
    return (s / r2 + r2) * 0.5f;
}

// Euclid's algorithm: 12 and 18 pass through (18, 12) and (12, 6) to 6. With b = 0 the result is
// a.
int64_t mathGcd(int64_t a, int64_t b) {
    while (b) {
        const int64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Divides before multiplying to keep the intermediate value small: 4 and 6 give 4 / 2 * 6 = 12.
// The arguments must not both be 0, as the divisor would then be 0.
int64_t mathLcm(int64_t a, int64_t b) { return a / mathGcd(a, b) * b; }

int64_t mathAlignDown(int64_t a, int64_t b) {
    if (b == 0) return a;
    // For a power of two, clearing the low bits rounds down: 13 by 4 gives 12.
    if ((b & (b - 1)) == 0) return a & ~(b - 1);
    return (a - 1) - ((a - 1) % b);
}

int64_t mathAlignUp(int64_t a, int64_t b) {
    if (b == 0) return a;
    if ((b & (b - 1)) == 0) return (a + b - 1) & ~(b - 1);
    // For a positive a, taking one off first keeps an exact multiple where it is: by 3, 9 stays 9
    // and 10 becomes 12.
    return (a - 1) - ((a - 1) % b) + b;
}

void mathLerp2(float* out, const float* p, float t, const float* q) {
    out[0] = p[0] + (q[0] - p[0]) * t;
    out[1] = p[1] + (q[1] - p[1]) * t;
}

void mathLerpN(float* out, const float* p, float t, const float* q, int n) {
    // The first component is computed even when n is 0 or less, so the arrays need room for at
    // least one. The same holds for mathScaledDiff.
    for (int i = 0; i < n || i == 0; ++i) out[i] = p[i] + (q[i] - p[i]) * t;
}

void mathScaledDiff(float* out, const float* p, const float* q, float t, int n) {
    for (int i = 0; i < n || i == 0; ++i) out[i] = (p[i] - q[i]) * t;
}

void gsMatrixCopy(const float* s, float* d) { std::memcpy(d, s, 6 * sizeof(float)); }

int strCompare(const char* a, const char* b) {
    const int c = std::strcmp(a, b);
    // strcmp promises only the sign of its result; callers get exactly -1, 0 or 1.
    return c < 0 ? -1 : c > 0;
}

// Forwards, word by word: a destination one word past its source repeats the
// first word, as callers replicating a pattern along a row expect.
int memCopyWords(const uint32_t* s, uint32_t* d, int count) {
    if (count <= 0) return 0;
    for (int i = count % 4; i > 0; --i) *d++ = *s++;
    for (int i = count / 4; i > 0; --i) {
        // These assignments must stay in this order: with d one word past s, s[1] is the word d[0]
        // has just received.
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        d += 4;
        s += 4;
    }
    return 0;
}

int memWordsDiffer(const uint32_t* p, const uint32_t* q, int count) {
    return count > 0 && std::memcmp(p, q, size_t(count) * 4) != 0;
}

namespace {
// The non-negative remainder of v modulo m (m > 0).
int32_t wrap(int64_t v, int32_t m) {
    if (v >= 0) return int32_t(v % m);
    // The shift by one puts exact multiples at 0: modulo 5, -1 gives 4 and -5 gives 0.
    return int32_t(m - ((-v - 1) % m) - 1);
}
}  // namespace

void tileWrapPoint(int32_t* x, int32_t* y, const VmTileCell* t) {
    if (!x || !y || !t) return;
    const int32_t l = t->offset;
    // Without an offset the cells form an upright grid, and each axis wraps by itself; a size that
    // is not positive leaves its axis alone.
    if (l == 0) {
        if (t->width > 0) *x = wrap(*x, t->width);
        if (t->height > 0) *y = wrap(*y, t->height);
        return;
    }
    if (t->width2 <= 0 || t->height2 <= 0) return;
    // A slanted lattice is first cut down to its width2 by height2 block, measured from the
    // offset; the matrix then says which cell within the block holds the point.
    int64_t px = wrap(int64_t(*x) - l, t->width2), py = wrap(*y, t->height2);
    const float* m = t->matrix;
    const float cx = float(px) * m[0] + float(py) * m[2] + m[4];
    const float cy = float(px) * m[1] + float(py) * m[3] + m[5];
    if (!std::isfinite(cx) || !std::isfinite(cy)) return;
    const double e = std::floor(double(cx)), g = std::floor(double(cy));
    // The bound keeps the products with the lattice steps small. The point is left unchanged when
    // it is exceeded, as with a result that is not finite.
    if (std::fabs(e) > 1e9 || std::fabs(g) > 1e9) return;
    const int64_t h = t->latticeX, o = t->latticeY, rowY = t->rowY;
    // Takes the whole cell steps back out; the + 1 returns the offset subtracted before the first
    // wrap.
    px += int64_t(l) * (int64_t(g) + 1) - int64_t(e) * h;
    py -= int64_t(g) * rowY + int64_t(e) * o;
    if (px < 0 || py < 0) {
        // Float rounding at a cell edge can put the point one cell too far and make a coordinate
        // negative. The fraction close to 0 shows which edge it was, and one step along that
        // lattice direction corrects it.
        if (cx - float(e) < 0.01f) {
            py += o;
            px += h;
        } else if (cy - float(g) < 0.01f) {
            py += rowY;
            px -= l;
        }
    }
    // A cell whose steps cannot bring x back would loop for ever: the walk
    // is bounded by the steps it can take.
    for (int guard = 0; px >= t->width && guard < 1 << 20; ++guard) {
        // Two steps lower x: (-l, +rowY) while y is less than o, otherwise (-h, -o), so y is never
        // taken below zero by the second. A step that would not lower x ends the walk.
        if (py < o) {
            if (l <= 0) break;
            px -= l;
            py += rowY;
        } else {
            if (h <= 0) break;
            px -= h;
            py -= o;
        }
    }
    *x = int32_t(px);
    *y = int32_t(py);
}

void imagePromotePending(VmImageStages* r) {
    // Acts only when nothing is active, slot 0 has no data and slot 1 has some. The pairs move
    // together so that the fields of one stage stay matched, and setting active makes a second
    // call do nothing.
    if (!r || r->active || r->data[0] || !r->data[1]) return;
    auto promote = [](auto& pair) {
        pair[0] = pair[1];
        pair[1] = {};
    };
    promote(r->kind);
    promote(r->first);
    promote(r->second);
    promote(r->third);
    promote(r->fourth);
    promote(r->data);
    r->active = 1;
}

int32_t imageCurrentWord(VmContext*, const VmImageStages* r) {
    if (!r) return 0;
    // A zero in slot 0 counts as unset, so the word of a waiting stage is seen even before
    // imagePromotePending moves it.
    return r->first[0] != 0 ? r->first[0] : r->first[1];
}

// --- Degree-based maths -----------------------------------------------------------------------

namespace {

// Entry i holds the value for step i - 1: sines every 0.1 degree from -0.1 on, arctangents every
// 1/500 of the ratio. The extra entries at both ends are the outer neighbours the cubic needs.
struct Tables {
    float sine[904];
    float atan[503];
    Tables() {
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < 904; ++i) sine[i] = float(std::sin((i - 1) * 0.1 * pi / 180.0));
        // The end points are set by hand, so 0 and 90 degrees, and the ratios 0 and 1, come out
        // exact.
        sine[1] = 0.0f;
        sine[901] = 1.0f;
        for (int i = 0; i < 503; ++i) atan[i] = float(std::atan((i - 1) / 500.0) * 180.0 / pi);
        atan[1] = 0.0f;
        atan[501] = 45.0f;
    }
};
const Tables& tables() {
    // Built on the first call; C++ guarantees a single construction even when threads arrive
    // together.
    static const Tables t;
    return t;
}

// The uniform Catmull-Rom cubic through p1 and p2 at f, as a Bezier curve.
float cubic(const float* p, float f) {
    // The outer points p[0] and p[3] only set the slopes: f = 0 gives p[1] and f = 1 gives p[2].
    const float c0 = p[1], c1 = p[1] + (p[2] - p[0]) / 6.0f, c2 = p[2] - (p[3] - p[1]) / 6.0f, c3 = p[2];
    const float a = c0 + (c1 - c0) * f, b = c1 + (c2 - c1) * f, c = c2 + (c3 - c2) * f;
    const float d = a + (b - a) * f, e = b + (c - b) * f;
    return d + (e - d) * f;
}

// Takes t in table steps and reads entries i to i + 3 when it falls between two of them.
float lookup(const float* table, int last, float t) {
    int i = int(t);
    if (i < 0) i = 0;
    if (i > last) i = last;
    const float f = t - float(i);
    // A whole step returns its entry unchanged, which keeps the exact end points exact and means
    // that t = last needs no neighbours.
    if (f == 0.0f) return table[i + 1];
    return cubic(table + i, f);
}

}  // namespace

// Folds the angle into 0 to 90 degrees and looks it up. For -30, k is -1 and r is 330; taking off
// 180 leaves 150 with neg set, the mirror gives 30, and entry 301 yields 0.5, returned as -0.5.
float mathSinDeg(float x) {
    if (!std::isfinite(x)) return 0.0f;
    float q = x / 360.0f;
    double k = std::floor(double(q));
    if (k > 2147483647.0) k = 2147483647.0;
    if (k < -2147483647.0) k = -2147483647.0;
    float r = float(double(x) - k * 360.0);
    // Rounding, or the limit on k for huge angles, can leave r outside one turn; it then counts as
    // 0.
    if (r < 0) r = 0;
    if (r >= 360) r = 0;
    bool neg = false;
    if (r > 180) {
        r -= 180;
        neg = true;
    }
    if (r > 90) r = 180 - r;
    const float t = float(10.0 * double(r));
    const float v = lookup(tables().sine, 900, t);
    return neg ? -v : v;
}

float mathCosDeg(float a) { return mathSinDeg(a + 90.0f); }
// Where the cosine comes out as 0, at 90 degrees for instance, the float division gives an
// infinity; mathCotDeg does the same at 0.
float mathTanDeg(float a) { return mathSinDeg(a) / mathSinDeg(a + 90.0f); }
float mathCotDeg(float a) { return mathSinDeg(a + 90.0f) / mathSinDeg(a); }

// Folds the direction into the first 45 degrees, where the ratio is at most 1, and unfolds the
// angle afterwards. For y = 2 and x = -1 the ratio 0.5 gives 26.57, the swap makes it 63.43 and
// the negative x 116.57.
float mathAtan2Deg(float y, float x, int full) {
    float a = std::fabs(x), b = std::fabs(y);
    if (!std::isfinite(a) || !std::isfinite(b)) return 0.0f;
    const bool xneg = x < 0, yneg = y < 0;
    bool swapped = false;
    if (b > a) {
        std::swap(a, b);
        swapped = true;
    }
    if (a == 0) return 0.0f;
    // The swap has made b no larger than a, so r is at most 500, the last step of the table.
    const float r = b / a * 500.0f;
    float g = lookup(tables().atan, 500, r);
    if (swapped) g = 90.0f - g;
    if (xneg) g = 180.0f - g;
    // This must come last, as the steps before it work on the upper half plane. For y = -1 and x =
    // 0 the angle 90 becomes 270 when full is set, otherwise -90.
    if (yneg) g = full ? 360.0f - g : -g;
    return g;
}

float mathPowf(float base, float exponent) {
    // A base this close to 0 gives 0 whatever the exponent, so the logarithm never sees 0.
    if (base > -1.1920929e-7f && base < 1.1920929e-7f) return 0.0f;
    return float(std::exp(std::log(double(base)) * double(exponent)));
}

uint32_t mathIntPow(uint32_t base, uint32_t exponent) {
    uint32_t r = base;
    // r already holds one factor, so the loop adds exponent - 1 more; the product wraps modulo
    // 2^32.
    for (uint32_t i = 1; i < exponent; ++i) r *= base;
    return r;
}

// --- Arithmetic operators -----------------------------------------------------------------

namespace {

// Operators call this after their result exists, so an error return leaves both operands on the
// stack. The result goes into the slot of the deeper operand once top has moved down.
inline int replace2(VmContext* ctx, VmValue result) {
    objRelease(ctx, vmArg(ctx, 1));
    objRelease(ctx, vmArg(ctx, 0));
    ctx->top--;
    vmArg(ctx, 0) = result;
    return 0;
}

inline int replace1(VmContext* ctx, VmValue result) {
    objRelease(ctx, vmArg(ctx, 0));
    vmArg(ctx, 0) = result;
    return 0;
}

int intResult(VmContext* ctx, int64_t v, VmValue* out) {
    // This is the range an immediate value can hold; anything outside it needs a boxed integer,
    // whose allocation can fail.
    if (v >= -1073741824 && v <= 1073741823) {
        *out = vmInt(int32_t(v));
        return 0;
    }
    VmReal* r = vmNewInt64(ctx, v);
    if (!r) return E_VMerror;
    *out = vmVal(r);
    return 0;
}

int realResult(VmContext* ctx, float f, VmValue* out) { return vmMakeReal(ctx, f, out); }


// Serves add and sub, told apart by op->h.length. Integers stay integers while the result fits the
// mode; otherwise, or when one operand is a real, the result is a float.
int opAdd(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), b = vmArg(ctx, 0);
    if (!vmIsNumber(a) || !vmIsNumber(b)) return E_typecheck;
    const bool sub = op->h.length == 1;
    VmValue r;
    int e;
    // Two immediates add up to at most 31 bits and a sign, so neither mode can overflow here.
    if (vmIsInt(a) && vmIsInt(b)) {
        const int64_t s = sub ? int64_t(vmIntOf(a)) - vmIntOf(b) : int64_t(vmIntOf(a)) + vmIntOf(b);
        e = intResult(ctx, s, &r);
    } else if (vmIsInteger(a) && vmIsInteger(b)) {
        const int64_t x = vmIntValue(a);
        int64_t y = vmIntValue(b);
        const int64_t mn = vmIntMin(ctx);
        const bool i32 = ctx->flags & CF_INT32;
        // The lowest integer cannot be negated, so subtracting it is handled apart: 0 when both
        // are equal, otherwise a real.
        if (sub && y == mn) {
            if (x == mn)
                e = intResult(ctx, 0, &r);
            else
                e = realResult(ctx, float(x) - float(y), &r);
        } else {
            if (sub) y = -y;
            int64_t s;
            bool overflow = __builtin_add_overflow(x, y, &s);
            // In 32-bit mode a sum that fits 64 bits may still be too large: 2147483647 + 1
            // becomes the real 2147483648.
            if (i32 && !overflow) overflow = s < INT32_MIN || s > INT32_MAX;
            e = overflow ? realResult(ctx, float(x) + float(y), &r) : intResult(ctx, s, &r);
        }
    } else {
        const float x = objToFloat(a), y = objToFloat(b);
        e = realResult(ctx, sub ? x - y : x + y, &r);
    }
    return e ? e : replace2(ctx, r);
}

int opMul(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), b = vmArg(ctx, 0);
    if (!vmIsNumber(a) || !vmIsNumber(b)) return E_typecheck;
    VmValue r;
    int e;
    if (vmIsInt(a) && vmIsInt(b)) {
        // The double product only chooses the range; an integer result outside the immediate range
        // is multiplied again in 64 bits, which two immediates cannot overflow. In 32-bit mode,
        // 65536 times 65536 becomes a real.
        const double p = double(vmIntOf(a)) * double(vmIntOf(b));
        if (p >= -1073741823.0 && p <= 1073741823.0)
            e = intResult(ctx, int64_t(p), &r);
        else if (p >= double(vmIntMin(ctx)) && p <= double(vmIntMax(ctx)))
            e = intResult(ctx, int64_t(vmIntOf(a)) * vmIntOf(b), &r);
        else
            e = realResult(ctx, float(p), &r);
    } else {
        // A boxed integer also takes this path, so its product is computed in float.
        const float p = objToFloat(a) * objToFloat(b);
        if (!std::isfinite(p)) return E_rangecheck;
        e = realResult(ctx, p, &r);
    }
    return e ? e : replace2(ctx, r);
}

int opDiv(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), b = vmArg(ctx, 0);
    if (!vmIsNumber(a) || !vmIsNumber(b)) return E_typecheck;
    // Two integers are divided as floats as well; opIdiv is the operator that keeps integers.
    const float y = objToFloat(b);
    if (y == 0) return E_undefinedresult;
    const float q = objToFloat(a) / y;
    if (!std::isfinite(q)) return E_rangecheck;
    VmValue r;
    const int e = realResult(ctx, q, &r);
    return e ? e : replace2(ctx, r);
}

int opIdiv(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    int64_t x, y;
    if (!objGetInteger(ctx, vmArg(ctx, 1), &x) || !objGetInteger(ctx, vmArg(ctx, 0), &y)) return E_typecheck;
    if (y == 0) return E_undefinedresult;
    // This quotient is one above the largest integer and would overflow.
    if (x == vmIntMin(ctx) && y == -1) return E_undefinedresult;
    VmValue r;
    // C++ division drops the fraction towards zero: -7 by 2 gives -3.
    const int e = intResult(ctx, x / y, &r);
    return e ? e : replace2(ctx, r);
}

int opMod(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue a = vmArg(ctx, 1), b = vmArg(ctx, 0);
    if (!vmIsNumber(a) || !vmIsNumber(b)) return E_typecheck;
    VmValue r;
    int e;
    if (vmIsInteger(a) && vmIsInteger(b)) {
        const int64_t x = vmIntValue(a), y = vmIntValue(b);
        if (y == 0) return E_undefinedresult;
        // The remainder takes the sign of the dividend: -5 and 3 give -2. Division by -1 is
        // answered directly, because the lowest 64-bit integer % -1 overflows in C++.
        e = intResult(ctx, y == -1 ? 0 : x % y, &r);
    } else {
        const float y = objToFloat(b);
        if (y == 0) return E_undefinedresult;
        e = realResult(ctx, std::fmod(objToFloat(a), y), &r);
    }
    return e ? e : replace2(ctx, r);
}

int opNeg(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    const VmValue a = vmArg(ctx, 0);
    if (!vmIsNumber(a)) return E_typecheck;
    // Length 1 selects abs, which leaves a number that is not negative untouched on the stack.
    const bool abs = op->h.length == 1;
    VmValue r;
    int e;
    if (vmIsInt(a)) {
        const int64_t v = vmIntOf(a);
        if (abs && v >= 0) return 0;
        e = intResult(ctx, -v, &r);
    } else if (vmIsBoxedInt(a)) {
        const int64_t v = vmRealOf(a)->i;
        if (abs && v >= 0) return 0;
        // The lowest integer of the mode has no positive counterpart and becomes a real: in 32-bit
        // mode -2147483648 gives 2147483648.0.
        e = v == vmIntMin(ctx) ? realResult(ctx, -float(v), &r) : intResult(ctx, -v, &r);
    } else {
        const float f = vmRealOf(a)->f;
        if (abs && !(f < 0)) return 0;
        // With a single reference nobody else can see the object, so it is changed in place; a
        // shared one must keep its value and gets a new result instead.
        if (vmObj(a)->refs == 1) {
            vmRealOf(a)->f = -f;
            return 0;
        }
        e = realResult(ctx, -f, &r);
    }
    return e ? e : replace1(ctx, r);
}

int opRound(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    const VmValue a = vmArg(ctx, 0);
    if (!vmIsNumber(a)) return E_typecheck;
    // Integers, boxed ones included, are already whole and stay as they are.
    if (vmIsInteger(a)) return 0;
    const double x = vmRealOf(a)->f;
    double y;
    switch (op->h.length) {
    case 0: y = std::ceil(x); break;
    case 1: y = x < 0 ? std::ceil(x) : std::floor(x); break;
    case 2: y = std::floor(x); break;
    // Halves go up, not away from zero as in roundHalfAway: 2.5 gives 3 and -2.5 gives -2.
    default: y = std::floor(x + 0.5); break;
    }
    if (vmObj(a)->refs == 1) {
        vmRealOf(a)->f = float(y);
        return 0;
    }
    VmValue r;
    const int e = realResult(ctx, float(y), &r);
    return e ? e : replace1(ctx, r);
}

int opMathFn(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 1);
    float x;
    if (!objGetFloat(vmArg(ctx, 0), &x)) return E_typecheck;
    float y;
    switch (op->h.length) {
    case 0:
        // Logarithms need a number above 0, while the square root below also accepts 0.
        if (x <= 0) return E_rangecheck;
        y = float(std::log10(double(x)));
        break;
    case 1:
        if (x <= 0) return E_rangecheck;
        y = float(std::log(double(x)));
        break;
    case 2:
        if (x < 0) return E_rangecheck;
        y = float(std::sqrt(double(x)));
        break;
    case 3: y = mathSinDeg(x); break;
    // Cosine is the sine a quarter turn on, as in mathCosDeg.
    default: y = mathSinDeg(x + 90.0f); break;
    }
    VmValue r;
    const int e = realResult(ctx, y, &r);
    return e ? e : replace1(ctx, r);
}

int opAtan(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    float n, d;
    if (!objGetFloat(vmArg(ctx, 1), &n) || !objGetFloat(vmArg(ctx, 0), &d)) return E_typecheck;
    if (n == 0 && d == 0) return E_undefinedresult;
    VmValue r;
    // The deeper operand is the numerator. Full range is asked for, so -1 and 0 give 270; two
    // zeros have no direction and were refused above.
    const int e = realResult(ctx, mathAtan2Deg(n, d, 1), &r);
    return e ? e : replace2(ctx, r);
}

int opExp(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    float base;
    const VmValue ev = vmArg(ctx, 0);
    if (!objGetFloat(vmArg(ctx, 1), &base) || !vmIsNumber(ev)) return E_typecheck;
    VmValue r;
    int e;
    // An immediate integer exponent is raised by repeated squaring, which also works for a
    // negative base: -2 to the 3 is -8. For 3 to the 5, res goes 3, then 243 as sq reaches 81. A
    // negative exponent takes the reciprocal at the end.
    if (vmIsInt(ev)) {
        const int32_t n = vmIntOf(ev);
        uint64_t m = n < 0 ? uint64_t(-int64_t(n)) : uint64_t(n);
        float res = 1.0f, sq = base;
        while (m) {
            if (m & 1) res *= sq;
            sq *= sq;
            m >>= 1;
        }
        if (n < 0) res = 1.0f / res;
        e = realResult(ctx, res, &r);
    } else {
        const float x = objToFloat(ev);
        // Other exponents go through the logarithm, which has no value for a negative base; a base
        // of 0 is answered with the integer 0.
        if (base < 0) return E_undefinedresult;
        if (base == 0)
            r = vmInt(0), e = 0;
        else
            e = realResult(ctx, float(std::exp(std::log(double(base)) * double(x))), &r);
    }
    return e ? e : replace2(ctx, r);
}

// Raises x to 1/g and keeps the sign of x by working on its magnitude: 9 and 2 give 3, -8 and 3
// give -2. Zero is answered directly, as it has no logarithm.
int opGamma(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    float x, g;
    if (!objGetFloat(vmArg(ctx, 1), &x) || !objGetFloat(vmArg(ctx, 0), &g)) return E_typecheck;
    if (g == 0) return E_undefinedresult;
    VmValue r;
    int e = 0;
    if (x == 0)
        r = vmInt(0);
    else if (x > 0)
        e = realResult(ctx, float(std::exp(std::log(double(x)) / double(g))), &r);
    else
        e = realResult(ctx, float(-std::exp(std::log(-double(x)) / double(g))), &r);
    return e ? e : replace2(ctx, r);
}

// A positive count shifts left and a negative one right, filling with zeros whatever the sign: in
// 32-bit mode, -1 shifted by -28 gives 15. The count must be an immediate integer.
int opBitshift(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue sv = vmArg(ctx, 0);
    int64_t v;
    if (!vmIsInt(sv) || !objGetInteger(ctx, vmArg(ctx, 1), &v)) return E_typecheck;
    const int32_t s = vmIntOf(sv);
    int64_t res;
    if (ctx->flags & CF_INT32) {
        const uint32_t u = uint32_t(uint64_t(v));
        uint32_t o = 0;
        // C++ leaves shifts by the full width or more undefined, so such counts give 0 by never
        // shifting.
        if (s >= 0 && s < 32) o = u << s;
        else if (s < 0 && s > -32) o = u >> (-s);
        // The bits are read back as signed: in 32-bit mode, 1 shifted by 31 gives -2147483648.
        res = int32_t(o);
    } else {
        const uint64_t u = uint64_t(v);
        uint64_t o = 0;
        if (s >= 0 && s < 64) o = u << s;
        else if (s < 0 && s > -64) o = u >> (-s);
        res = int64_t(o);
    }
    VmValue r;
    const int e = intResult(ctx, res, &r);
    return e ? e : replace2(ctx, r);
}

}  // namespace

extern const VmOperatorDef kVmMathOperators[] = {
    {opAdd, SN_add, 0},         {opAdd, SN_sub, 1},          {opMul, SN_mul, 0},       {opDiv, SN_div, 0},
    {opIdiv, SN_idiv, 0},       {opMod, SN_mod, 0},          {opNeg, SN_neg, 0},       {opNeg, SN_abs, 1},
    {opRound, SN_ceiling, 0},   {opRound, SN_truncate, 1},   {opRound, SN_floor, 2},   {opRound, SN_round, 3},
    {opMathFn, SN_log, 0},      {opMathFn, SN_ln, 1},        {opMathFn, SN_sqrt, 2},   {opMathFn, SN_sin, 3},
    {opMathFn, SN_cos, 4},      {opAtan, SN_atan, 0},        {opExp, SN_exp, 0},       {opGamma, SN_gamma, 0},
    {opBitshift, SN_bitshift, 0}, {nullptr, 0, 0},
};
