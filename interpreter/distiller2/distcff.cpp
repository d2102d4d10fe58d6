// CFF operands and DICTs, and the Private and Top DICTs of a Type 1 font
// embedded as CFF.
#include "distcff.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "distprivate.h"
#include "fonts.h"
#include "graphics.h"
#include "vmnames.h"

namespace {

// Writes without a bounds check and returns true whatever happens, so a caller must first reserve
// room with distCffReserve for all the bytes it is about to put.
bool put(DistCffBuffer* b, uint8_t v) {
    *b->at++ = v;
    return true;
}

// A null dictionary yields VM_EMPTY, so a font without a Private or FontInfo dictionary can be
// asked for its keys like one whose keys are absent.
VmValue key(VmContext* ctx, VmDict* d, const char* name) {
    if (!d) return VM_EMPTY;
    return dictGet(ctx, d, nameFromCString(ctx, name));
}

VmDict* dictAt(VmContext* ctx, VmDict* d, const char* name) {
    const VmValue v = key(ctx, d, name);
    return vmIsType(v, VT_DICT) ? vmDictOf(v) : nullptr;
}

// The fallback covers both a value that is not a number and one that is infinite or NaN, so
// callers can go on to compare and scale the result.
double number(VmValue v, double fallback) {
    if (!vmIsNumber(v)) return fallback;
    const double x = double(objToFloat(v));
    return std::isfinite(x) ? x : fallback;
}

// A 16.16 value of a real, rounded half away from zero and held within 32 bits.
int32_t fixedOf(double x) {
    const double v = std::round(x * 65536.0);
    // Both range tests are negated so that the cast below stays defined: a NaN fails the first
    // comparison and becomes INT32_MIN. 0.5 gives 32768, while 40000 is past the range and gives
    // INT32_MAX.
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (!(v < 2147483647.0)) return INT32_MAX;
    return int32_t(v);
}

// Up to max numbers of an array under a key; -1 when absent or not an array of numbers.
int32_t numbersOf(VmContext* ctx, VmDict* d, const char* name, double* out, int32_t max) {
    const VmValue v = key(ctx, d, name);
    if (!vmIsType(v, VT_ARRAY)) return -1;
    VmArray* a = vmArr(v);
    // Elements beyond max are dropped without an error, and an empty array gives 0 rather than -1.
    // When a bad element ends the loop with -1, the earlier entries of out have already been
    // overwritten.
    const int64_t n = a->h.length < max ? a->h.length : max;
    for (int64_t i = 0; i < n; ++i) {
        const VmValue e = objArrayGet(a, i);
        if (!vmIsNumber(e)) return -1;
        out[i] = double(objToFloat(e));
        if (!std::isfinite(out[i])) return -1;
    }
    return int32_t(n);
}

}  // namespace

// On success the buffer owns the block until distCffBufferFree. On failure only ctx and start have
// been set.
int distCffBufferInit(VmContext* ctx, DistCffBuffer* b) {
    b->ctx = ctx;
    b->start = static_cast<uint8_t*>(memAlloc(ctx, 56));
    if (!b->start) return E_VMerror;
    b->at = b->start;
    b->end = b->start + 56;
    return 0;
}

void distCffBufferFree(DistCffBuffer* b) {
    if (b->start) memFree(b->ctx, b->start);
    b->start = b->at = b->end = nullptr;
}

int distCffReserve(DistCffBuffer* b, size_t n) {
    // The test keeps more than n + 4 bytes free. A fresh buffer of 56 with 47 used has 9 left,
    // which is not more than 5 + 4, so asking for 5 grows it to 56 + 5 + 24 = 85.
    if (size_t(b->end - b->at) > n + 4) return 0;
    const size_t used = size_t(b->at - b->start);
    const size_t size = size_t(b->end - b->start) + n + 24;
    // The block may move, so the write position is carried over as an offset and rebuilt
    // afterwards; a pointer into the buffer held across this call would go stale. On failure the
    // fields of b are left as they were.
    void* block = b->start;
    if (!memReallocPtr(b->ctx, &block, size)) return E_VMerror;
    b->start = static_cast<uint8_t*>(block);
    b->at = b->start + used;
    b->end = b->start + size;
    return 0;
}

int distCffPutOperator(DistCffBuffer* b, int32_t op) {
    if (int e = distCffReserve(b, 2)) return e;
    // A two-byte operator carries its escape byte in the high half: 12 << 8 | 7 is 3079 and comes
    // out as 12, 7.
    if (op >= 256) {
        put(b, uint8_t(op >> 8));
        put(b, uint8_t(op));
    } else {
        put(b, uint8_t(op));
    }
    return 0;
}

int distCffPutFixed(DistCffBuffer* b, int32_t v) {
    if (int e = distCffReserve(b, 5)) return e;
    // The 255 form belongs to charstrings and is not a DICT operand, so the DICT writers here pass
    // values whose low 16 bits are zero. 0.5 is 32768 and would be written as 255, 0, 0, 128, 0.
    if (v & 0xFFFF) {
        put(b, 255);
        const uint32_t u = uint32_t(v);
        put(b, uint8_t(u >> 24));
        put(b, uint8_t(u >> 16));
        put(b, uint8_t(u >> 8));
        put(b, uint8_t(u));
        return 0;
    }
    // The low half is zero here, so the shift is exact and the result fits 16 bits, which the last
    // form (28 and two bytes) covers in full. The shortest form that fits is used: 1000 - 108 =
    // 892 gives 247 + 3 = 250 and 124, and -1000 gives 254 and 124.
    const int32_t i = v >> 16;
    if (i >= -107 && i <= 107) {
        put(b, uint8_t(i + 139));
    } else if (i >= 108 && i <= 1131) {
        put(b, uint8_t((i - 108) / 256 + 247));
        put(b, uint8_t((i - 108) % 256));
    } else if (i >= -1131 && i <= -108) {
        put(b, uint8_t((-i - 108) / 256 + 251));
        put(b, uint8_t((-i - 108) % 256));
    } else {
        put(b, 28);
        put(b, uint8_t(uint32_t(i) >> 8));
        put(b, uint8_t(i));
    }
    return 0;
}

int distCffPutNumber(DistCffBuffer* b, double x) {
    if (!std::isfinite(x)) return E_rangecheck;
    const double scaled = std::round(x * 65536.0);
    // The magnitude test comes first so that the cast to int64_t stays in range. A number that
    // rounds to a whole one at 1/65536 precision is written as that integer; 50000 exceeds the
    // 16.16 range and falls to the next case.
    if (std::fabs(scaled) < 2147483647.0 && (int64_t(scaled) & 0xFFFF) == 0) return distCffPutFixed(b, int32_t(scaled));
    if (std::fabs(x) < 2147483647.0 && x == std::floor(x)) {
        // An integer beyond the 16.16 range: a five-byte integer operand.
        if (int e = distCffReserve(b, 5)) return e;
        const uint32_t u = uint32_t(int32_t(x));
        put(b, 29);
        put(b, uint8_t(u >> 24));
        put(b, uint8_t(u >> 16));
        put(b, uint8_t(u >> 8));
        put(b, uint8_t(u));
        return 0;
    }
    char text[32];
    // Reals keep four significant digits. The text is then packed as nibbles: -2.5 becomes 14, 2,
    // 10, 5 and is written as 30, E2, A5, FF in hexadecimal.
    const int n = std::snprintf(text, sizeof text, "%.4g", x);
    if (n <= 0 || n >= int(sizeof text)) return E_rangecheck;
    uint8_t nibbles[40];
    int count = 0;
    for (int k = 0; k < n; ++k) {
        const char ch = text[k];
        if (ch >= '0' && ch <= '9') nibbles[count++] = uint8_t(ch - '0');
        else if (ch == '.') nibbles[count++] = 10;
        else if (ch == '-') nibbles[count++] = 14;
        else if (ch == 'e' || ch == 'E') {
            // A negative exponent has one nibble for both characters, so the minus is skipped
            // here; left in, it would be coded again as a sign. 1e-05 gives 1, 12, 0, 5. A plus
            // sign has no nibble and is dropped.
            if (k + 1 < n && text[k + 1] == '-') {
                nibbles[count++] = 12;
                ++k;
            } else {
                nibbles[count++] = 11;
                if (k + 1 < n && text[k + 1] == '+') ++k;
            }
        }
    }
    if (int e = distCffReserve(b, size_t(count / 2 + 3))) return e;
    put(b, 30);
    for (int k = 0; k < count; k += 2) {
        const uint8_t high = nibbles[k], low = k + 1 < count ? nibbles[k + 1] : 15;
        put(b, uint8_t(high << 4 | low));
    }
    // A real ends with a nibble of 15. With an odd count the loop has already put it in the last
    // low half; with an even count it needs a byte of its own.
    if (count % 2 == 0) put(b, 255);
    return 0;
}

int distCffPutDeltaInts(DistCffBuffer* b, const int32_t* values, int32_t count, int delta, int shift, int32_t op) {
    if (count <= 0) return 0;
    int32_t copy[32];
    if (count > 32) return E_limitcheck;
    for (int32_t k = 0; k < count; ++k) copy[k] = shift ? int32_t(uint32_t(values[k]) << 16) : values[k];
    // Runs from the last value down so that each subtraction still sees its predecessor's original
    // value: -15 0 650 660 becomes -15 15 650 10. The unsigned arithmetic wraps where signed
    // overflow would be undefined.
    if (delta)
        for (int32_t k = count - 1; k > 0; --k) copy[k] = int32_t(uint32_t(copy[k]) - uint32_t(copy[k - 1]));
    for (int32_t k = 0; k < count; ++k)
        if (int e = distCffPutFixed(b, copy[k])) return e;
    return distCffPutOperator(b, op);
}

int distCffPutKey(DistCffBuffer* b, VmDict* dict, const char* name, int delta, int32_t op, double defaultValue) {
    const VmValue v = key(b->ctx, dict, name);
    if (v == VM_EMPTY) return 0;
    // An array is written whatever defaultValue is, with elements that are not numbers taken as 0.
    // The limit of 48 is the size of the local array and also the most operands a DICT operator
    // may have.
    if (vmIsType(v, VT_ARRAY)) {
        VmArray* a = vmArr(v);
        const int64_t n = a->h.length;
        if (n > 48) return E_limitcheck;
        int32_t fixed[48];
        for (int64_t i = 0; i < n; ++i) fixed[i] = fixedOf(number(objArrayGet(a, i), 0));
        if (delta)
            for (int64_t i = n - 1; i > 0; --i) fixed[i] = int32_t(uint32_t(fixed[i]) - uint32_t(fixed[i - 1]));
        for (int64_t i = 0; i < n; ++i) {
            // Adding half and clearing the fraction rounds to a whole number, with halves going
            // up: 2.5 becomes 3 and -2.5 becomes -2. The fraction must go, or distCffPutFixed
            // would write its charstring form into the DICT.
            const int32_t whole = int32_t((uint32_t(fixed[i]) + 32768u) & 0xFFFF0000u);
            if (int e = distCffPutFixed(b, whole)) return e;
        }
        return distCffPutOperator(b, op);
    }
    double x;
    if (vmIsBool(v)) x = (vmLiteral(v) == VM_TRUE) ? 1 : 0;
    else if (vmIsNumber(v)) x = number(v, defaultValue);
    else return 0;
    // A number that is not finite was replaced by the default above, so it is left out here as
    // well.
    if (x == defaultValue) return 0;
    if (int e = distCffPutNumber(b, x)) return e;
    return distCffPutOperator(b, op);
}

// The result has three meanings: 0 when the operand was written, 10 when no string matched and
// nothing was written, and any other value is an error. A caller has to test for 10 before
// treating the result as a failure.
int distCffFindSid(DistCffBuffer* b, const DistCffStrings* strings, const uint8_t* bytes, size_t length) {
    int32_t sid = -1;
    // System names 0 to 390 are used as the CFF standard strings, the index being the SID. They
    // are tried first, so a standard string is found even when no String INDEX is given.
    for (int i = 0; i <= 390 && sid < 0; ++i) {
        const VmValue n = nameSystem(b->ctx, i);
        if (vmIsName(n) && size_t(nameLength(n)) == length && std::memcmp(nameText(n), bytes, length) == 0) sid = i;
    }
    if (sid < 0 && strings && strings->offsets && strings->offSize >= 1 && strings->offSize <= 4) {
        auto offsetAt = [&](int32_t i) {
            uint32_t v = 0;
            // Offsets are big-endian numbers of offSize bytes: 1 and 44 in two bytes make 300. The
            // loop below reads entry j + 1 too, so the table must hold count + 1 of them.
            for (int32_t k = 0; k < strings->offSize; ++k) v = v << 8 | strings->offsets[size_t(i) * size_t(strings->offSize) + size_t(k)];
            return v;
        };
        for (int32_t j = 0; j < strings->count && sid < 0; ++j) {
            const uint32_t a = offsetAt(j), z = offsetAt(j + 1);
            // Offsets count from 1; a string outside the data is no match.
            if (a < 1 || z < a || z > strings->dataLength + 1) continue;
            if (size_t(z - a) == length && std::memcmp(strings->data + a, bytes, length) == 0) sid = 391 + j;
        }
    }
    if (sid < 0) return 10;
    if (int e = distCffPutFixed(b, int32_t(uint32_t(sid) << 16))) return e;
    return 0;
}

// Builds the Private DICT first because the Top DICT states its length, using one buffer for both.
// The error e is carried through, so steps after a failure are skipped, and the record changes
// only once both copies exist.
int distType1CffDicts(VmContext* ctx, DistContent* content, DistFont* record, VmDict* font) {
    VmDict* priv = dictAt(ctx, font, "Private");
    DistCffBuffer b{};
    if (distCffBufferInit(ctx, &b)) return -1;
    int e = 0;
    const char* const blues[4] = {"BlueValues", "OtherBlues", "FamilyBlues", "FamilyOtherBlues"};
    const int32_t blueMax[4] = {14, 10, 14, 10};
    double values[14];
    bool ordered = true;
    // One descending pair in any of the four arrays drops all four: [-15 0 660 650] clears
    // ordered. With the 0x100000 bit set the check is skipped and the arrays are written as they
    // stand.
    if (!(content->job->offTulnOptimizations & 0x100000))
        for (int k = 0; k < 4; ++k) {
            const int32_t n = numbersOf(ctx, priv, blues[k], values, blueMax[k]);
            for (int32_t i = 0; i + 1 < n; i += 2)
                if (values[i + 1] < values[i]) ordered = false;
        }
    for (int k = 0; k < 4 && ordered && !e; ++k) {
        const int32_t n = numbersOf(ctx, priv, blues[k], values, blueMax[k]);
        int32_t ints[14];
        // Clamped to 16 bits because distCffPutDeltaInts shifts the values up by 16. The operators
        // 6 to 9 follow the order of the names in blues.
        for (int32_t i = 0; i < n; ++i) ints[i] = int32_t(std::fmax(-32768, std::fmin(32767, std::round(values[i]))));
        if (n > 0) e = distCffPutDeltaInts(&b, ints, n, 1, 1, 6 + k);
    }
    // StdHW and StdVW are written always; StemSnapH and StemSnapV as deltas when present.
    const char* const stds[2] = {"StdHW", "StdVW"};
    for (int k = 0; k < 2 && !e; ++k) {
        const int32_t n = numbersOf(ctx, priv, stds[k], values, 1);
        // A missing width is written as 0. Going through fixedOf limits the value to the 16.16
        // range and precision.
        e = distCffPutNumber(&b, n > 0 ? double(fixedOf(values[0])) / 65536.0 : 0);
        if (!e) e = distCffPutOperator(&b, 10 + k);
    }
    const char* const snaps[2] = {"StemSnapH", "StemSnapV"};
    for (int k = 0; k < 2 && !e; ++k) {
        double snap[12];
        const int32_t n = numbersOf(ctx, priv, snaps[k], snap, 12);
        if (n <= 0) continue;
        for (int32_t i = 0; i < n && !e; ++i)
            e = distCffPutNumber(&b, double(fixedOf(i ? snap[i] - snap[i - 1] : snap[i])) / 65536.0);
        if (!e) e = distCffPutOperator(&b, 12 << 8 | (12 + k));
    }
    const VmValue bold = key(ctx, priv, "ForceBold");
    if (!e && vmIsBool(bold) && (vmLiteral(bold) == VM_TRUE)) {
        e = distCffPutNumber(&b, 1);
        if (!e) e = distCffPutOperator(&b, 12 << 8 | 14);
    }
    const VmValue group = key(ctx, priv, "LanguageGroup");
    if (!e && vmIsInt(group) && vmIntOf(group) == 1) {
        e = distCffPutNumber(&b, 1);
        if (!e) e = distCffPutOperator(&b, 12 << 8 | 17);
        if (!e) e = distCffPutNumber(&b, number(key(ctx, priv, "ExpansionFactor"), 0.06));
        if (!e) e = distCffPutOperator(&b, 12 << 8 | 18);
    }
    // These three are written only when they differ from the CFF defaults. BlueScale is compared
    // with a tolerance because the value has been through single precision, where 0.039625 is not
    // exact.
    const double shift = number(key(ctx, priv, "BlueShift"), 7), fuzz = number(key(ctx, priv, "BlueFuzz"), 1);
    const double scale = number(key(ctx, priv, "BlueScale"), 0.039625);
    if (!e && shift != 7 && !(e = distCffPutNumber(&b, shift))) e = distCffPutOperator(&b, 12 << 8 | 10);
    if (!e && fuzz != 1 && !(e = distCffPutNumber(&b, fuzz))) e = distCffPutOperator(&b, 12 << 8 | 11);
    if (!e && std::fabs(scale - 0.039625) > 1e-7 && !(e = distCffPutNumber(&b, scale)))
        e = distCffPutOperator(&b, 12 << 8 | 9);
    // Rounded before it is written because the record keeps it as an integer; charstring widths
    // are relative to nominalWidthX, so the DICT and the record must agree.
    const double nominal = std::round(number(key(ctx, priv, "nominalWidthX"), 0));
    if (!e) e = distCffPutNumber(&b, number(key(ctx, priv, "defaultWidthX"), 0));
    if (!e) e = distCffPutOperator(&b, 20);
    if (!e) e = distCffPutNumber(&b, nominal);
    if (!e) e = distCffPutOperator(&b, 21);
    uint8_t* privateDict = nullptr;
    const size_t privateLength = distCffLength(&b);
    if (!e) {
        privateDict = static_cast<uint8_t*>(memAlloc(ctx, privateLength ? privateLength : 1));
        if (!privateDict) e = E_VMerror;
        else std::memcpy(privateDict, b.start, privateLength);
    }
    // The Top DICT, in the same buffer.
    b.at = b.start;
    if (VmDict* info = dictAt(ctx, font, "FontInfo"); info && !e) {
        const struct {
            const char* name;
            int32_t op;
        } strings[] = {{"version", 0}, {"Notice", 1}, {"Copyright", 12 << 8 | 0}, {"FullName", 2},
                       {"FamilyName", 3}, {"Weight", 4}};
        for (const auto& s : strings) {
            const VmValue v = key(ctx, info, s.name);
            if (!vmIsType(v, VT_STRING)) continue;
            // No String INDEX is passed, so only text equal to a standard string gets an operand;
            // other strings are left out of the Top DICT without an error.
            const int r = distCffFindSid(&b, nullptr, vmStr(v)->chars, size_t(vmStr(v)->h.length));
            if (r == 10) continue;
            if ((e = r) || (e = distCffPutOperator(&b, s.op))) break;
        }
        if (!e) e = distCffPutKey(&b, info, "isFixedPitch", 0, 12 << 8 | 1, 0);
        if (!e) e = distCffPutKey(&b, info, "ItalicAngle", 0, 12 << 8 | 2, 0);
        if (!e) e = distCffPutKey(&b, info, "UnderlinePosition", 0, 12 << 8 | 3, -100);
        if (!e) e = distCffPutKey(&b, info, "UnderlineThickness", 0, 12 << 8 | 4, 50);
    }
    if (!e) e = distCffPutKey(&b, font, "PaintType", 0, 12 << 8 | 5, 0);
    double matrix[6];
    static const double kDefault[6] = {0.001, 0, 0, 0.001, 0, 0};
    if (!e && numbersOf(ctx, font, "FontMatrix", matrix, 6) == 6) {
        // A scaled font's dictionary holds its matrix times the scale; the text is written in the
        // font's own ems, so the program carries the font's own matrix.
        if (FontRec* shown = fontRecOf(vmVal(font)); shown && fontRecType(shown) != 0) {
            // The scale is removed by multiplying with the inverse of the size matrix: a font
            // scaled by 12 holds 0.012, which comes back to 0.001. If the size cannot be inverted
            // or the product is not finite, the dictionary's matrix stays.
            float inverse[6], own[6];
            if (gsMatrixInvert(inverse, fontRecSize(shown)) == 1) {
                gsMatrixMultiply(own, fontRecMatrix(shown), inverse);
                bool finite = true;
                for (float v : own) finite = finite && std::isfinite(v);
                if (finite)
                    for (int k = 0; k < 6; ++k) matrix[k] = double(own[k]);
            }
        }
        bool standard = true;
        for (int k = 0; k < 6; ++k)
            if (float(matrix[k]) != float(kDefault[k])) standard = false;
        if (!standard) {
            for (int k = 0; k < 6 && !e; ++k) e = distCffPutNumber(&b, matrix[k]);
            if (!e) e = distCffPutOperator(&b, 12 << 8 | 7);
        }
    }
    if (!e && (content->job->offTulnOptimizations & 0x1000)) {
        // Writes the five-byte integer form for any value, so identifiers keep all 32 bits without
        // passing through 16.16. XUID elements that are not integers become 0, and at most 64 are
        // written.
        auto put29 = [&](int32_t v) {
            if (int r = distCffReserve(&b, 5)) return r;
            const uint32_t u = uint32_t(v);
            put(&b, 29);
            put(&b, uint8_t(u >> 24));
            put(&b, uint8_t(u >> 16));
            put(&b, uint8_t(u >> 8));
            put(&b, uint8_t(u));
            return 0;
        };
        const VmValue uid = key(ctx, font, "UniqueID");
        if (vmIsInt(uid) && !(e = put29(int32_t(vmIntOf(uid))))) e = distCffPutOperator(&b, 13);
        const VmValue xuid = key(ctx, font, "XUID");
        if (!e && vmIsType(xuid, VT_ARRAY)) {
            VmArray* a = vmArr(xuid);
            for (int64_t i = 0; i < a->h.length && i < 64 && !e; ++i) {
                const VmValue x = objArrayGet(a, i);
                e = put29(vmIsInt(x) ? int32_t(vmIntOf(x)) : 0);
            }
            if (!e) e = distCffPutOperator(&b, 14);
        }
    }
    if (!e) e = distCffPutKey(&b, font, "FontBBox", 0, 5, 0);
    if (!e) e = distCffPutKey(&b, font, "StrokeWidth", 0, 12 << 8 | 8, 0);
    // The Private DICT's size and its offset, filled when the program is assembled.
    if (!e) e = distCffPutNumber(&b, double(privateLength));
    if (!e && !(e = distCffReserve(&b, 5))) {
        // The offset takes the full five-byte form although it is zero, so that it can be
        // overwritten without changing the length of the DICT. Its four bytes end just before the
        // final operator 18, so nothing may be appended after it.
        for (uint8_t v : {uint8_t(29), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)}) put(&b, v);
        e = distCffPutOperator(&b, 18);
    }
    uint8_t* topDict = nullptr;
    const size_t topLength = distCffLength(&b);
    if (!e) {
        topDict = static_cast<uint8_t*>(memAlloc(ctx, topLength ? topLength : 1));
        if (!topDict) e = E_VMerror;
        else std::memcpy(topDict, b.start, topLength);
    }
    distCffBufferFree(&b);
    if (e) {
        memFree(ctx, privateDict);
        memFree(ctx, topDict);
        return -1;
    }
    // The record's earlier DICTs are released only now, after every step has succeeded; on failure
    // it keeps them. From here the record owns the two new blocks.
    memFree(ctx, record->cffPrivate);
    memFree(ctx, record->cffTop);
    record->cffPrivate = privateDict;
    record->cffPrivateLength = int32_t(privateLength);
    record->cffTop = topDict;
    record->cffTopLength = int32_t(topLength);
    record->nominalWidth = int32_t(nominal);
    return 0;
}
