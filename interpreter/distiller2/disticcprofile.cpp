// Version 2.1 input profiles (XYZ connection space) made from the captured
// samples of a CIE-based space: the header, the tag directory and the tags of
// one of five sets, and the lookup table that runs every grid point through
// the space's pipeline on the captured tables and adapts it to D50.
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "colour.h"
#include "colourops.h"
#include "distcieprivate.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

// --- Sample tables ---------------------------------------------------------------------------------

DistSampleTable distSampleTableFromSamples(const float* in, const float* out, int32_t n) {
    // Needs two samples at least; with fewer, or with a null array, t.in stays null and
    // distSampleTableEval hands its input back unchanged. The table keeps the two pointers and
    // copies no samples, so the arrays must outlive it.
    DistSampleTable t;
    if (!in || !out || n < 2) return t;
    t.n = n;
    t.in = in;
    t.out = out;
    for (int32_t i = 0; i < n && t.identity; ++i) t.identity = distCieNear(out[i], in[i]);
    if (t.identity) return t;
    // Cleared before the search for an exponent, so that the early returns below leave a table
    // that is interpolated.
    t.power = false;
    bool found = false;
    // Looks for one exponent e with y = x^e for the usable samples. An x of 0.5 giving 0.25 yields
    // log 0.25 / log 0.5 = 2, and 0.25 giving 0.0625 yields 2 again, so the table is a power of 2.
    // Samples near 0 on either side, or with x near 1, are skipped: their logarithms run away or
    // make the divisor vanish.
    for (int32_t i = n - 1; i >= 0; --i) {
        const float x = in[i], y = out[i];
        if (std::fabs(x) < kCieEpsilon || std::fabs(y) < kCieEpsilon || std::fabs(x - 1.0f) < kCieEpsilon) continue;
        // No real exponent takes a negative input or output there.
        if (x <= 0 || y <= 0) return t;
        const float e = float(std::log(double(y)) / std::log(double(x)));
        if (!found) {
            // The last usable sample sets the reference; one that disagrees with it beyond the
            // tolerance ends the search, and the table is interpolated.
            t.exponent = e;
            found = true;
        } else if (!distCieNear(e, t.exponent)) {
            return t;
        }
    }
    // When each sample was skipped, as with inputs of just 0 and 1, nothing proves a power law and
    // the samples are interpolated.
    t.power = found;
    if (!found) t.exponent = 1.0f;
    return t;
}

// The string under the key holds n floats of input followed by n floats of output, in machine byte
// order: 72 bytes are 9 inputs, then 9 outputs. A missing entry, another type or fewer than 16
// bytes (two samples) gives an empty table. The result points into the string, which must stay in
// place while the table is used.
DistSampleTable distLoadSampleTable(VmContext* ctx, VmDict* samples, char key) {
    if (!samples) return {};
    const char text[2] = {key, 0};
    const VmValue v = dictGet(ctx, samples, nameFromCString(ctx, text));
    if (!vmIsType(v, VT_STRING) || vmStr(v)->h.length < 16) return {};
    const int32_t n = int32_t(vmStr(v)->h.length / 8);
    const float* in = reinterpret_cast<const float*>(vmStr(v)->chars);
    return distSampleTableFromSamples(in, in + n, n);
}

float distSampleTableEval(const DistSampleTable& t, float x) {
    if (t.identity || !t.in) return x;
    if (t.power) return std::fabs(x) < kCieEpsilon ? 0.0f : float(std::pow(double(x), double(t.exponent)));
    // Bisection needs ascending inputs. An x outside the samples ends in the first or last
    // interval, whose line is extended and not clamped. With inputs 0, 0.5, 1 and outputs 0, 0.2,
    // 1, an x of 0.75 gives 0.2 + 0.25 * 0.8 / 0.5 = 0.6, and 1.25 gives 1.4.
    int32_t lo = 0, hi = t.n - 1;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        if (t.in[mid] <= x) lo = mid;
        else hi = mid;
    }
    const float w = t.in[hi] - t.in[lo];
    // Two equal inputs make an interval of no width; the lower output is taken in place of a
    // division by zero.
    if (w == 0) return t.out[lo];
    return t.out[lo] + (x - t.in[lo]) * (t.out[hi] - t.out[lo]) / w;
}

void distCieCompose(float* out, const float* first, const float* second) { colourMatrixMultiply(second, first, out); }

// Matrices are in column order, as PostScript writes them: m[0..2] is what the first component
// adds to the three results. The sum is built in r, so out may be the same array as v.
void distCieApply(float* out, const float* m, const float* v) {
    float r[3];
    for (int row = 0; row < 3; ++row) r[row] = m[row] * v[0] + m[3 + row] * v[1] + m[6 + row] * v[2];
    std::memcpy(out, r, sizeof r);
}

// --- The analysis record -------------------------------------------------------------------------

namespace {

constexpr float kIdentity3[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// All or nothing: the defaults go in first and are replaced when the entry is an array of exactly
// n numbers. One bad element leaves the full default, since the values are gathered in tmp. n must
// not exceed 9, the size of tmp.
void numbers(VmContext* ctx, VmDict* d, int key, float* out, int n, const float* defaults) {
    std::memcpy(out, defaults, sizeof(float) * size_t(n));
    const VmValue v = dictGetSysName(ctx, d, key);
    if (!vmIsType(v, VT_ARRAY) || vmArr(v)->h.length != n) return;
    float tmp[9];
    for (int i = 0; i < n; ++i)
        if (!objGetFloat(objArrayGet(vmArr(v), i), &tmp[i])) return;
    std::memcpy(out, tmp, sizeof(float) * size_t(n));
}

// The Bradford adaptation from a white point to D50, column order.
void bradford(const float* white, const float* d50, float* out) {
    static const double kM[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    static const double kInv[9] = {0.9869929, -0.1470543, 0.1599627, 0.4323053, 0.5183603,
                                   0.0492912, -0.0085287, 0.0400428, 0.9684867};
    // The responses of the source white and of D50; their ratio scales each of the three channels.
    double cw[3], cd[3];
    for (int r = 0; r < 3; ++r) {
        cw[r] = kM[r * 3] * white[0] + kM[r * 3 + 1] * white[1] + kM[r * 3 + 2] * white[2];
        cd[r] = kM[r * 3] * d50[0] + kM[r * 3 + 1] * d50[1] + kM[r * 3 + 2] * d50[2];
    }
    // Row-major M^-1 · diag · M, stored by columns.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int k = 0; k < 3; ++k) {
                // A zero response cannot be divided by and keeps its channel unscaled. With the
                // default white of 0 0 0 all three scales are 1, and the product comes out close
                // to the identity.
                const double scale = cw[k] != 0 ? cd[k] / cw[k] : 1.0;
                s += kInv[r * 3 + k] * scale * kM[k * 3 + c];
            }
            out[c * 3 + r] = float(s);
        }
}

}  // namespace

// Fills the record from the space's dictionary. a->d50 is read here and not set, so it must hold
// its value before the call. Malformed ranges, matrices and points fall back to defaults, while a
// malformed table or profile entry is E_typecheck; after such an error a->adapt has not been
// written by this call.
int distCieAnalysisInit(VmContext* ctx, VmDict* d, int32_t family, DistCieAnalysis* a) {
    static const float kUnit[8] = {0, 1, 0, 1, 0, 1, 0, 1};
    static const float kZero3[3] = {0, 0, 0};
    a->family = family;
    a->tableInputs = 0;
    a->strings.clear();
    std::memcpy(a->rangeDEFG, kUnit, sizeof a->rangeDEFG);
    std::memcpy(a->rangeHIJK, kUnit, sizeof a->rangeHIJK);
    if (family == FAM_CIEA) {
        static const float kRangeA[2] = {0, 1}, kMatrixA[3] = {1, 1, 1};
        std::memcpy(a->rangeABC, kUnit, sizeof a->rangeABC);
        numbers(ctx, d, SN_RangeA, a->rangeABC, 2, kRangeA);
        float m[3];
        numbers(ctx, d, SN_MatrixA, m, 3, kMatrixA);
        // MatrixA becomes the first column of a 3 by 3 matrix whose other columns are zero, so a
        // one-component space can run through distCieABCToXYZ as (A, 0, 0). With MatrixA [0.95 1
        // 1.09], an A of 0.5 gives L, M, N of 0.475, 0.5, 0.545.
        std::memset(a->matrixABC, 0, sizeof a->matrixABC);
        std::memcpy(a->matrixABC, m, sizeof m);
    } else {
        numbers(ctx, d, SN_RangeABC, a->rangeABC, 6, kUnit);
        numbers(ctx, d, SN_MatrixABC, a->matrixABC, 9, kIdentity3);
    }
    numbers(ctx, d, SN_RangeLMN, a->rangeLMN, 6, kUnit);
    numbers(ctx, d, SN_MatrixLMN, a->matrixLMN, 9, kIdentity3);
    numbers(ctx, d, SN_WhitePoint, a->white, 3, kZero3);
    numbers(ctx, d, SN_BlackPoint, a->black, 3, kZero3);
    a->lmnIdentity = true;
    for (int i = 0; i < 9; ++i) a->lmnIdentity = a->lmnIdentity && distCieNear(a->matrixLMN[i], kIdentity3[i]);
    if (family == FAM_CIEDEF || family == FAM_CIEDEFG) {
        const int k = family == FAM_CIEDEF ? 3 : 4;
        a->tableInputs = k;
        numbers(ctx, d, k == 3 ? SN_RangeDEF : SN_RangeDEFG, a->rangeDEFG, 2 * k, kUnit);
        numbers(ctx, d, k == 3 ? SN_RangeHIJ : SN_RangeHIJK, a->rangeHIJK, 2 * k, kUnit);
        // [m1 .. mk table]: DEF's table holds m1 strings, DEFG's m1 arrays of m2 strings; three bytes an
        // entry, the last index fastest.
        const VmValue t = dictGetSysName(ctx, d, SN_Table);
        if (!vmIsType(t, VT_ARRAY) || vmArr(t)->h.length != k + 1) return E_typecheck;
        for (int i = 0; i < k; ++i) {
            const VmValue m = objArrayGet(vmArr(t), i);
            if (!vmIsInt(m) || vmIntOf(m) < 1 || vmIntOf(m) > 65535) return E_typecheck;
            a->dims[i] = vmIntOf(m);
        }
        const VmValue list = objArrayGet(vmArr(t), k);
        // Taken in 64 bits because two dimensions of 65535 would overflow 32. A DEF table of 9 by
        // 9 by 9 needs 9 strings of 3 * 81 = 243 bytes.
        const int64_t each = 3 * (k == 3 ? int64_t(a->dims[1]) * a->dims[2] : int64_t(a->dims[2]) * a->dims[3]);
        if (!vmIsType(list, VT_ARRAY) || vmArr(list)->h.length != a->dims[0]) return E_typecheck;
        // The exact length test is what lets distCieTableLookup index the strings without checks
        // of its own. Just the pointer is kept, so the strings must outlive the record.
        auto take = [&](VmValue s) {
            if (!vmIsType(s, VT_STRING) || vmStr(s)->h.length != each) return false;
            a->strings.push_back(vmStr(s)->chars);
            return true;
        };
        // Strings are stored with the first index slowest; for DEFG string (i, j) lands at i * m2
        // + j, the place distCieTableLookup reads.
        for (int32_t i = 0; i < a->dims[0]; ++i) {
            const VmValue e = objArrayGet(vmArr(list), i);
            if (k == 3) {
                if (!take(e)) return E_typecheck;
                continue;
            }
            if (!vmIsType(e, VT_ARRAY) || vmArr(e)->h.length != a->dims[1]) return E_typecheck;
            for (int32_t j = 0; j < a->dims[1]; ++j)
                if (!take(objArrayGet(vmArr(e), j))) return E_typecheck;
        }
    }
    const VmValue profile = dictGetSysName(ctx, d, SN_ICCProfile);
    a->profile = 0;
    if (profile != VM_EMPTY) {
        if (!vmIsType(profile, VT_STRING)) return E_typecheck;
        a->profile = profile;
    }
    // A white already near D50 gets the exact identity, which avoids the small rounding errors of
    // the Bradford constants.
    bool d50 = true;
    for (int i = 0; i < 3; ++i) d50 = d50 && distCieNear(a->white[i], a->d50[i]);
    if (d50) std::memcpy(a->adapt, kIdentity3, sizeof a->adapt);
    else bradford(a->white, a->d50, a->adapt);
    return 0;
}

// Decides both the size and the writing of the bkpt tag, so the two agree.
bool distCieHasBlackPoint(const DistCieAnalysis& a) { return a.black[0] != 0 || a.black[1] != 0 || a.black[2] != 0; }

// Interpolates linearly between the 2^k grid entries around the point, 8 for DEF and 16 for DEFG.
// The results are on the scale of the table's bytes, 0 to 255; the caller maps them to RangeABC.
// Without a table the result is 0 0 0.
void distCieTableLookup(const DistCieAnalysis& a, const float* hijk, float* rgb) {
    const int k = a.tableInputs;
    int32_t lo[4] = {0, 0, 0, 0}, hi[4] = {0, 0, 0, 0};
    float f[4] = {0, 0, 0, 0};
    for (int i = 0; i < k; ++i) {
        const float min = a.rangeHIJK[2 * i], max = a.rangeHIJK[2 * i + 1];
        float v = hijk[i];
        if (!(v >= min)) v = min;  // also a value that is no number
        if (v > max) v = max;
        // An empty range has no width to divide by and maps to the first entry.
        const float frac = max > min ? (v - min) / (max - min) : 0.0f;
        // Positions in 1/256 of an entry.
        const int64_t at = std::llround(double(frac) * double(a.dims[i] - 1) * 256.0);
        // The high part is the entry, the low 8 bits the fraction. With 9 entries over 0 to 1, 0.3
        // gives 0.3 * 8 * 256 = 614: entry 2 and fraction 102/256.
        lo[i] = int32_t(at >> 8);
        if (lo[i] > a.dims[i] - 1) lo[i] = a.dims[i] - 1;
        f[i] = float(at & 255) / 256.0f;
        // At the last entry the fraction is 0, so the upper neighbour has no weight; it is set to
        // the entry itself to stay inside the table.
        hi[i] = lo[i] + 1 < a.dims[i] ? lo[i] + 1 : lo[i];
    }
    rgb[0] = rgb[1] = rgb[2] = 0;
    if (a.strings.empty()) return;
    const int corners = 1 << k;
    // Bit i of c chooses the upper or lower neighbour on channel i, and the weight is the product
    // of the matching fractions. The weights of all corners add up to 1.
    for (int c = 0; c < corners; ++c) {
        float w = 1;
        int32_t idx[4];
        for (int i = 0; i < k; ++i) {
            const bool up = (c >> i) & 1;
            idx[i] = up ? hi[i] : lo[i];
            w *= up ? f[i] : 1.0f - f[i];
        }
        if (w == 0) continue;
        const uint8_t* s;
        size_t at;
        if (k == 3) {
            s = a.strings[size_t(idx[0])];
            // With m3 = 9, indices 2 and 3 give 3 * (2 * 9 + 3) = 63, the first of the entry's
            // three bytes.
            at = 3 * (size_t(idx[1]) * size_t(a.dims[2]) + size_t(idx[2]));
        } else {
            s = a.strings[size_t(idx[0]) * size_t(a.dims[1]) + size_t(idx[1])];
            at = 3 * (size_t(idx[2]) * size_t(a.dims[3]) + size_t(idx[3]));
        }
        for (int j = 0; j < 3; ++j) rgb[j] += w * float(s[at + size_t(j)]);
    }
}

// --- The profile dictionary and the pipeline's last stages ---------------------------------------

int distIccTableIndex(char key) {
    // Slots 0 to 6 are A to G and 7 to 9 are L to N, so the dictionary's arrays need ten places.
    // Any other key, H to K included, has no slot and gives -1.
    if (key >= 'A' && key <= 'G') return key - 'A';
    if (key >= 'L' && key <= 'N') return 7 + key - 'L';
    return -1;
}

// A key without a slot is ignored. The table is copied but its sample pointers are shared, so the
// samples must outlive the dictionary.
void distIccSetTable(DistIccProfileDict& d, char key, const DistSampleTable& t) {
    const int i = distIccTableIndex(key);
    if (i < 0) return;
    d.tables[i] = t;
    d.has[i] = true;
}

namespace {

float evalKey(const DistIccProfileDict& d, char key, float x) {
    const int i = distIccTableIndex(key);
    // A stage with no table passes its value through.
    return i >= 0 && d.has[i] ? distSampleTableEval(d.tables[i], x) : x;
}

}  // namespace

// The value is held to RangeLMN before its table is applied, and then the matrix follows. The
// negated test also sends a value that is no number to the lower bound. The XYZ is still relative
// to the space's own white; distWriteCieClut adapts it afterwards.
void distCieLMNToXYZ(const DistCieAnalysis& a, const DistIccProfileDict& d, const float* lmn, float* xyz) {
    float v[3];
    for (int i = 0; i < 3; ++i) {
        float x = lmn[i];
        if (!(x >= a.rangeLMN[2 * i])) x = a.rangeLMN[2 * i];
        if (x > a.rangeLMN[2 * i + 1]) x = a.rangeLMN[2 * i + 1];
        v[i] = evalKey(d, char('L' + i), x);
    }
    distCieApply(xyz, a.matrixLMN, v);
}

// Expects A, B and C already run through their tables: nothing here applies those or clamps to
// RangeABC.
void distCieABCToXYZ(const DistCieAnalysis& a, const DistIccProfileDict& d, const float* abc, float* xyz) {
    float lmn[3];
    distCieApply(lmn, a.matrixABC, abc);
    distCieLMNToXYZ(a, d, lmn, xyz);
}

// --- Writing -------------------------------------------------------------------------------------

namespace {

// Big-endian, as ICC files require; bits above the low 16 are dropped.
void put16(std::vector<uint8_t>& o, uint32_t v) {
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& o, uint32_t v) {
    put16(o, v >> 16);
    put16(o, v & 0xFFFF);
}
void putSig(std::vector<uint8_t>& o, const char* s) { o.insert(o.end(), s, s + 4); }
uint32_t sig(const char* s) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}
// s15Fixed16Number of v + 2^-17: the integer part high, the fraction truncated low.
void putS15(std::vector<uint8_t>& o, float v) {
    // Adding half of a 1/65536 step before the floor rounds to nearest: 0.9642 becomes 63190, or
    // 0xF6D6, and 1.0 becomes 0x00010000.
    double x = std::floor((double(v) + 1.0 / 131072.0) * 65536.0);
    // What is no number becomes 0 and the rest is clamped first, because converting a double
    // outside the range of int32_t is undefined. Negative values go out in two's complement.
    if (!(x == x)) x = 0;
    if (x > 2147483647.0) x = 2147483647.0;
    if (x < -2147483648.0) x = -2147483648.0;
    put32(o, uint32_t(int32_t(x)));
}
void putXYZ(std::vector<uint8_t>& o, const float* v) {
    putSig(o, "XYZ ");
    put32(o, 0);
    for (int i = 0; i < 3; ++i) putS15(o, v[i]);
}
// Negative values and those that are no number give 0; 0.5 gives 32768.
uint16_t unit16(float v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 0xFFFF;
    return uint16_t(std::floor(double(v) * 65535.0 + 0.5));
}
// The whole part goes in the high byte and the fraction is truncated to 1/256: 2.2 becomes 2 * 256
// + 51 = 0x0233. From 255.99609375, which is 65535/256, the result is the largest code.
uint16_t u8Fixed8(float e) {
    if (!(e > 0)) return 0;
    if (e >= 255.99609375f) return 0xFFFF;
    const double whole = std::floor(double(e));
    return uint16_t(uint32_t(whole) * 256 + uint32_t((double(e) - whole) * 256.0));
}

const char* familyName(int32_t code) {
    switch (code) {
    case FAM_CIEA: return "CIEBasedA";
    case FAM_CIEABC: return "CIEBasedABC";
    case FAM_CIEDEF: return "CIEBasedDEF";
    case FAM_CIEDEFG: return "CIEBasedDEFG";
    default: return "";
    }
}

// origTag, when set, names the family in place of tag. sizeOf and writeElement both build the text
// here, so its length agrees in both.
std::string descText(const DistIccProfileDict& d) {
    return std::string("PostScript ") + familyName(d.origTag ? d.origTag : d.tag) + " CSA Profile";
}
const char kCopyright[] = "Made from the samples of a PostScript colour space";

// The low five bits of a family code are used as its channel count.
int inputsOf(int32_t tag) { return tag & 0x1F; }

// Holds references, so both records must outlive it.
struct Ctx {
    const DistCieAnalysis& a;
    const DistIccProfileDict& d;
};

// Red, Green and Blue must stay consecutive: curveTable subtracts Red to index the trc arrays.
enum class Curve { Gray, Red, Green, Blue, Identity };

// 12 bytes of type, reserved word and count, then one exponent (14 in all) or n 16-bit samples.
// The test must match the one in writeCurve, or the directory's sizes go wrong.
uint32_t curveSize(const DistSampleTable* t) {
    if (!t || t->power || !t->in) return 14;
    return 12 + 2 * uint32_t(t->n);
}
const DistSampleTable* curveTable(const Ctx& c, Curve which) {
    switch (which) {
    case Curve::Gray: return c.d.hasGrayTRC ? &c.d.grayTRC : nullptr;
    case Curve::Red:
    case Curve::Green:
    case Curve::Blue: {
        const int i = int(which) - int(Curve::Red);
        return c.d.hasTrc[i] ? &c.d.trc[i] : nullptr;
    }
    default: return nullptr;
    }
}
void writeCurve(std::vector<uint8_t>& o, const DistSampleTable* t) {
    putSig(o, "curv");
    put32(o, 0);
    if (!t || !t->in || t->power) {
        // A count of 1 marks the value after it as a u8Fixed8 exponent; 0x0100 is 1.0, the
        // straight line used when there is no table.
        put32(o, 1);
        put16(o, t && t->in ? u8Fixed8(t->exponent) : 0x0100);
        return;
    }
    // The outputs alone are stored; a reader takes the inputs as even steps from 0 to 1.
    put32(o, uint32_t(t->n));
    // Outputs outside [0, 1] are clamped.
    for (int32_t i = 0; i < t->n; ++i) put16(o, unit16(t->out[i]));
}

// For three channels the grid has 9^3 = 729 points. In 8 bits that is 48 + 768 + 2187 + 768 = 3771
// bytes; in 16 bits it is 64 + 12 + 4374 = 4450, where the 64 covers the 52-byte start and the 12
// bytes of output tables.
uint32_t lutSize(int32_t tag, int32_t bits) {
    const int n = inputsOf(tag);
    uint32_t points = 1;
    for (int i = 0; i < n; ++i) points *= 9;
    // lut8Type: 256-entry tables of bytes on every input and output channel, a grid of bytes.
    if (bits == 8) return 48 + 256 * uint32_t(n) + 3 * points + 256 * 3;
    return 64 + 4 * uint32_t(n) + 6 * points;
}

// A tag of a set: its signature, what it holds.
enum class Element { Desc, Cprt, KTrcIdentity, KTrc, RXYZ, GXYZ, BXYZ, RTrc, GTrc, BTrc, RTrcIdentity, GTrcIdentity,
                     BTrcIdentity, A2B0, Wtpt, Bkpt, End };
// A null signature ends a set; the loops test that and not the element. The order in a set is the
// order of both the directory and the data.
struct TagEntry {
    const char* signature;
    Element element;
};

constexpr TagEntry kLutSet[] = {{"desc", Element::Desc}, {"cprt", Element::Cprt}, {"A2B0", Element::A2B0},
                                {"wtpt", Element::Wtpt}, {"bkpt", Element::Bkpt}, {nullptr, Element::End}};
constexpr TagEntry kGrayLutSet[] = {{"desc", Element::Desc}, {"cprt", Element::Cprt},
                                    {"kTRC", Element::KTrcIdentity}, {"A2B0", Element::A2B0},
                                    {"wtpt", Element::Wtpt}, {"bkpt", Element::Bkpt}, {nullptr, Element::End}};
constexpr TagEntry kGrayCurveSet[] = {{"desc", Element::Desc}, {"cprt", Element::Cprt}, {"kTRC", Element::KTrc},
                                      {"wtpt", Element::Wtpt}, {"bkpt", Element::Bkpt}, {nullptr, Element::End}};
constexpr TagEntry kMatrixSet[] = {{"desc", Element::Desc}, {"cprt", Element::Cprt}, {"rXYZ", Element::RXYZ},
                                   {"gXYZ", Element::GXYZ}, {"bXYZ", Element::BXYZ}, {"rTRC", Element::RTrc},
                                   {"gTRC", Element::GTrc}, {"bTRC", Element::BTrc}, {"wtpt", Element::Wtpt},
                                   {"bkpt", Element::Bkpt}, {nullptr, Element::End}};
// Holds the matrix tags next to the lookup table; its curves are the identity kinds, which write
// an exponent of 1 whatever curves the dictionary has.
constexpr TagEntry kMatrixLutSet[] = {{"desc", Element::Desc}, {"cprt", Element::Cprt}, {"rXYZ", Element::RXYZ},
                                      {"gXYZ", Element::GXYZ}, {"bXYZ", Element::BXYZ},
                                      {"rTRC", Element::RTrcIdentity}, {"gTRC", Element::GTrcIdentity},
                                      {"bTRC", Element::BTrcIdentity}, {"A2B0", Element::A2B0},
                                      {"wtpt", Element::Wtpt}, {"bkpt", Element::Bkpt}, {nullptr, Element::End}};

const TagEntry* setOf(DistIccTagSet s) {
    switch (s) {
    case DistIccTagSet::Lut: return kLutSet;
    case DistIccTagSet::GrayLut: return kGrayLutSet;
    case DistIccTagSet::GrayCurve: return kGrayCurveSet;
    case DistIccTagSet::Matrix: return kMatrixSet;
    default: return kMatrixLutSet;
    }
}

// Must give exactly the number of bytes writeElement appends for the same element, since the
// directory is written from these sizes before any data. Zero leaves the tag out of the profile.
uint32_t sizeOf(const Ctx& c, Element e) {
    switch (e) {
    // 91 is 12 bytes of type, reserved word and count, the text's closing zero, and the 78 zero
    // bytes of the Unicode and ScriptCode parts. For CIEBasedABC the text has 34 characters and
    // the element 125 bytes.
    case Element::Desc: return uint32_t(descText(c.d).size()) + 91;
    case Element::Cprt: return 8 + uint32_t(sizeof kCopyright);
    case Element::KTrc: return curveSize(curveTable(c, Curve::Gray));
    case Element::RTrc: return curveSize(curveTable(c, Curve::Red));
    case Element::GTrc: return curveSize(curveTable(c, Curve::Green));
    case Element::BTrc: return curveSize(curveTable(c, Curve::Blue));
    case Element::KTrcIdentity:
    case Element::RTrcIdentity:
    case Element::GTrcIdentity:
    case Element::BTrcIdentity: return 14;
    case Element::RXYZ:
    case Element::GXYZ:
    case Element::BXYZ:
    case Element::Wtpt: return 20;
    case Element::Bkpt: return distCieHasBlackPoint(c.a) ? 20 : 0;
    case Element::A2B0: return lutSize(c.d.tag, c.d.lutBits);
    default: return 0;
    }
}

int writeElement(const Ctx& c, Element e, std::vector<uint8_t>& o) {
    switch (e) {
    case Element::Desc: {
        const std::string text = descText(c.d);
        putSig(o, "desc");
        put32(o, 0);
        // The count includes the closing zero.
        put32(o, uint32_t(text.size() + 1));
        o.insert(o.end(), text.begin(), text.end());
        o.push_back(0);
        // Unicode language and count, ScriptCode code and count, its 67 bytes.
        o.insert(o.end(), 4 + 4 + 2 + 1 + 67, 0);
        return 0;
    }
    case Element::Cprt:
        putSig(o, "text");
        put32(o, 0);
        o.insert(o.end(), kCopyright, kCopyright + sizeof kCopyright);
        return 0;
    case Element::KTrc: writeCurve(o, curveTable(c, Curve::Gray)); return 0;
    case Element::RTrc: writeCurve(o, curveTable(c, Curve::Red)); return 0;
    case Element::GTrc: writeCurve(o, curveTable(c, Curve::Green)); return 0;
    case Element::BTrc: writeCurve(o, curveTable(c, Curve::Blue)); return 0;
    case Element::KTrcIdentity:
    case Element::RTrcIdentity:
    case Element::GTrcIdentity:
    case Element::BTrcIdentity: writeCurve(o, nullptr); return 0;
    case Element::RXYZ:
    case Element::GXYZ:
    case Element::BXYZ: {
        const int col = e == Element::RXYZ ? 0 : e == Element::GXYZ ? 1 : 2;
        // The colorant matrix is in column order, so each colorant's XYZ is three consecutive
        // floats; without a matrix the columns of the identity stand in.
        putXYZ(o, (c.d.hasColorantMatrix ? c.d.colorantMatrix : kIdentity3) + 3 * col);
        return 0;
    }
    case Element::Wtpt: putXYZ(o, c.a.white); return 0;
    case Element::Bkpt:
        if (distCieHasBlackPoint(c.a)) putXYZ(o, c.a.black);
        return 0;
    case Element::A2B0: {
        const int n = inputsOf(c.d.tag);
        // Both forms: the type, the channels, 9 grid points, the identity matrix.
        putSig(o, c.d.lutBits == 8 ? "mft1" : "mft2");
        put32(o, 0);
        o.push_back(uint8_t(n));
        o.push_back(3);
        o.push_back(9);
        o.push_back(0);
        for (int i = 0; i < 9; ++i) putS15(o, kIdentity3[i]);
        if (c.d.lutBits == 8) {
            // Each input channel gets the ramp 0 to 255, which changes nothing: the space's own
            // curves are already worked into the grid.
            for (int i = 0; i < n; ++i)
                for (int v = 0; v < 256; ++v) o.push_back(uint8_t(v));
            // The grid is made in 16 bits and rounded to 8.
            std::vector<uint8_t> wide;
            if (int err = distWriteCieClut(c.a, c.d.tag, wide, c.d)) return err;
            // Reads back the big-endian pairs and rounds to nearest: 32768 becomes 128 and 65535
            // becomes 255. The product stays well within 32 bits.
            for (size_t k = 0; k + 1 < wide.size(); k += 2) {
                const uint32_t v = uint32_t(wide[k]) << 8 | wide[k + 1];
                o.push_back(uint8_t((v * 255u + 32767u) / 65535u));
            }
            for (int i = 0; i < 3; ++i)
                for (int v = 0; v < 256; ++v) o.push_back(uint8_t(v));
            return 0;
        }
        // Two entries for each input table and two for each output table; 0 and 0xFFFF make a
        // straight line.
        put16(o, 2);
        put16(o, 2);
        for (int i = 0; i < n; ++i) {
            put16(o, 0);
            put16(o, 0xFFFF);
        }
        if (int err = distWriteCieClut(c.a, c.d.tag, o, c.d)) return err;
        for (int i = 0; i < 3; ++i) {
            put16(o, 0);
            put16(o, 0xFFFF);
        }
        return 0;
    }
    default: return 0;
    }
}

// Grid point i of a first-stage channel: the table's i-th input and output, or the range's point.
void gridPoint(const DistIccProfileDict& d, char key, const float* range, int32_t i, float* decoded) {
    // A table of exactly 9 samples is taken as captured at the grid points themselves, so its
    // outputs are used without evaluating a power or interpolating. Otherwise the point is i
    // eighths of the way through the range, 0.375 for i = 3 over 0 to 1, and goes through the
    // table if there is one.
    const int k = distIccTableIndex(key);
    if (k >= 0 && d.has[k] && d.tables[k].in && d.tables[k].n == 9) {
        *decoded = d.tables[k].out[i];
        return;
    }
    const float x = range[0] + float(i) * (range[1] - range[0]) / 8.0f;
    *decoded = k >= 0 && d.has[k] ? distSampleTableEval(d.tables[k], x) : x;
}

}  // namespace

// Appends exactly 128 bytes, the length distMakeIccProfile counts on for its offsets. size is the
// length of the whole profile. A component count other than 1 or 3 is written as CMYK.
void distWriteIccHeader(std::vector<uint8_t>& o, int32_t components, uint32_t size, const float* illuminant) {
    put32(o, size);
    put32(o, 0);
    // The version field, 2.1.0: the major number in the first byte, the minor number in the high
    // half of the second.
    o.push_back(2);
    o.push_back(0x10);
    o.push_back(0);
    o.push_back(0);
    putSig(o, "scnr");
    putSig(o, components == 1 ? "GRAY" : components == 3 ? "RGB " : "CMYK");
    putSig(o, "XYZ ");
    // The creation time is the local time of the call, so the same space gives different bytes at
    // another second.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    put16(o, uint32_t(local.tm_year + 1900));
    put16(o, uint32_t(local.tm_mon + 1));
    put16(o, uint32_t(local.tm_mday));
    put16(o, uint32_t(local.tm_hour));
    put16(o, uint32_t(local.tm_min));
    put16(o, uint32_t(local.tm_sec));
    putSig(o, "acsp");
    put32(o, 0);
    put32(o, 0);
    putSig(o, "none");
    // The device model, then two words of attributes and the rendering intent, 0 for perceptual.
    put32(o, 0);
    put32(o, 0);
    put32(o, 0);
    put32(o, 0);
    for (int i = 0; i < 3; ++i) putS15(o, illuminant[i]);
    putSig(o, "TULN");
    // Zeros fill the header up to 128 bytes.
    o.insert(o.end(), 44, 0);
}

// Appends 9^n grid points of three big-endian 16-bit values to o and leaves what is already there.
// The DEF and DEFG families go through the first tables, the lookup table, the A, B, C tables and
// the LMN stage; the others enter at A, B, C.
int distWriteCieClut(const DistCieAnalysis& a, int32_t tag, std::vector<uint8_t>& o, const DistIccProfileDict& d) {
    if (tag != FAM_CIEA && tag != FAM_CIEABC && tag != FAM_CIEDEF && tag != FAM_CIEDEFG) return E_limitcheck;
    // The analysis must have been made for the same number of table inputs, or the lookup would
    // use dimensions that were not filled.
    if ((tag == FAM_CIEDEF || tag == FAM_CIEDEFG) && a.tableInputs != inputsOf(tag)) return E_limitcheck;
    const int n = inputsOf(tag);
    const char first = tag == FAM_CIEDEF || tag == FAM_CIEDEFG ? 'D' : 'A';
    const float* ranges = first == 'D' ? a.rangeDEFG : a.rangeABC;
    // The first stage depends on one channel at a time, so it is worked out once for each channel
    // and step, not for each grid point.
    float decoded[4][9];
    for (int c = 0; c < n; ++c)
        for (int32_t i = 0; i < 9; ++i) gridPoint(d, char(first + c), ranges + 2 * c, i, &decoded[c][i]);
    int32_t points = 1;
    for (int c = 0; c < n; ++c) points *= 9;
    o.reserve(o.size() + size_t(points) * 6);
    for (int32_t p = 0; p < points; ++p) {
        // The first channel varies slowest.
        int32_t idx[4] = {0, 0, 0, 0};
        // The digits of p in base 9, last channel first: with three channels p = 100 gives 1, 2,
        // 1, as 81 + 18 + 1 = 100.
        for (int c = n - 1, q = p; c >= 0; --c, q /= 9) idx[c] = q % 9;
        float xyz[3];
        if (tag == FAM_CIEA) {
            const float v[3] = {decoded[0][idx[0]], 0, 0};
            distCieABCToXYZ(a, d, v, xyz);
        } else if (tag == FAM_CIEABC) {
            const float v[3] = {decoded[0][idx[0]], decoded[1][idx[1]], decoded[2][idx[2]]};
            distCieABCToXYZ(a, d, v, xyz);
        } else {
            float hijk[4];
            for (int c = 0; c < n; ++c) hijk[c] = decoded[c][idx[c]];
            float r[3], abc[3];
            distCieTableLookup(a, hijk, r);
            for (int c = 0; c < 3; ++c) {
                const float min = a.rangeABC[2 * c], max = a.rangeABC[2 * c + 1];
                // The byte scale is mapped to RangeABC before the table of A, B or C: over -1 to
                // 1, 255 becomes 1 and 0 becomes -1.
                abc[c] = evalKey(d, char('A' + c), r[c] / 255.0f * (max - min) + min);
            }
            distCieABCToXYZ(a, d, abc, xyz);
        }
        float adapted[3];
        distCieApply(adapted, a.adapt, xyz);
        for (int c = 0; c < 3; ++c) {
            // XYZ in 16 bits runs from 0 to just under 2, with 1.0 stored as 0x8000. Clamping
            // comes first, so 2 gives 65535 and a value that is no number gives 0.
            float v = adapted[c];
            if (!(v > 0)) v = 0;
            if (v > 2) v = 2;
            put16(o, uint32_t(std::floor(double(v) / 2.0 * 65535.0 + 0.5)));
        }
    }
    return 0;
}

// Works in passes over the same tag set: the sizes are summed, the header and directory written,
// then the data in the same order. The directory can thus give offsets before any data exists. On
// an error *out may hold an unfinished profile, so the caller must look at the result first.
int distMakeIccProfile(const DistCieAnalysis& a, DistIccTagSet set, const DistIccProfileDict& d,
                       std::vector<uint8_t>* out) {
    const int n = inputsOf(d.tag);
    if (d.tag <= 0 || (n != 1 && n != 3 && n != 4)) return E_limitcheck;
    const Ctx c{a, d};
    const TagEntry* tags = setOf(set);
    uint32_t count = 0, total = 0;
    for (const TagEntry* t = tags; t->signature; ++t) {
        const uint32_t s = sizeOf(c, t->element);
        if (s) {
            ++count;
            total += s;
        }
    }
    const uint32_t size = 128 + 4 + 12 * count + total;
    std::vector<uint8_t>& o = *out;
    o.clear();
    o.reserve(size);
    distWriteIccHeader(o, n, size, a.d50);
    put32(o, count);
    // Data begins right after the directory: with four tags at 128 + 4 + 48 = 180.
    uint32_t at = 128 + 4 + 12 * count;
    for (const TagEntry* t = tags; t->signature; ++t) {
        const uint32_t s = sizeOf(c, t->element);
        if (!s) continue;
        put32(o, sig(t->signature));
        put32(o, at);
        put32(o, s);
        at += s;
    }
    for (const TagEntry* t = tags; t->signature; ++t)
        if (int e = writeElement(c, t->element, o)) return e;
    // Catches any disagreement between sizeOf and writeElement, which would make the directory's
    // offsets wrong.
    return o.size() == size ? 0 : E_limitcheck;
}
