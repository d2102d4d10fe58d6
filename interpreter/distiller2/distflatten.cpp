// Type 2 charstrings made self-contained: subroutines inlined, computed
// operands replaced by their values, the width the PDF font states, and stem
// hints within the format's argument limit. Everything read comes from a
// font: every index, count and nesting is checked before it is used.
#include "distflatten.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "distprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Runs a charstring on a fixed-point operand stack while copying it to an output buffer. Each
// stacked operand remembers the output offset where its bytes begin, so an operator that is
// evaluated here backs the output up to that offset and writes its result over its operands.
// Operators that stay are appended behind the operand bytes already copied. run() walks the bytes
// and enters subroutines as nested frames, escape() takes the two-byte operators, and
// distFlattenCharstring() owns the state and hands out a copy once everything has succeeded.
constexpr int kMaxOperands = 241;
constexpr int kMaxNesting = 10;  // calls below the charstring itself
// Tested before each step of run() and once more after it, because the last operator can still add
// bytes behind the last test.
constexpr size_t kMaxOutput = 65535;

// The unread bytes of one nesting level. Numbers and mask bytes are read from a single frame, so
// one that is cut off by the end of a subroutine is an error and does not continue in the caller.
struct Frame {
    const uint8_t* p;
    const uint8_t* end;
};

// Entries of stack and pos below n belong together and have to be changed together. Whatever
// writes to out between operands must leave pos in step, or the next evaluated operator cuts the
// output at the wrong place.
struct Conv {
    VmContext* ctx;
    const DistFlattenOptions* o;
    DistCffBuffer out;
    // Values are 16.16 fixed point: 1 is stored as 65536 and -2.5 as -163840.
    int32_t stack[kMaxOperands];
    // Offsets from out.start and not pointers, so they stay right should the buffer move while it
    // grows.
    size_t pos[kMaxOperands];
    int n = 0;
    bool widthDone = false;
    // Stays set after the operator that settled the width, although the stack is empty by then. It
    // therefore counts only together with a flag saying that the present operator was that first
    // one, as in stemValues().
    bool widthAtBottom = false;
    int32_t target;  // whole units; negative: keep the charstring's width
    int hstems = 0, vstems = 0;
    int32_t transient[32] = {};
    float registers[3][32] = {};
    // Starts at zero for each charstring, so the same input gives the same output on every run.
    uint32_t random = 0;
    size_t lastCntr = SIZE_MAX;  // where the cntrmask last written starts, while it is the last thing written
    size_t lastCntrLength = 0;
    VmValue base = VM_NULL, accent = VM_NULL;
};

// Takes a value already scaled by 65536. Results outside the range stick at the nearest limit,
// because converting them to int32_t directly is undefined.
int32_t toFixed(double v) {
    v = std::round(v);
    if (v > 2147483647.0) return INT32_MAX;
    if (v < -2147483648.0) return INT32_MIN;
    return int32_t(v);
}
// Rounds to the nearest whole unit with halves going up: 1.5 becomes 2 and -1.5 becomes -1.
int32_t whole(int32_t v) { return int32_t((int64_t(v) + 32768) & ~int64_t(0xFFFF)); }
// Truncates toward zero, so -1.5 gives -1 where a plain shift would give -2. The 64-bit step lets
// the smallest int32_t be negated.
int32_t integerPart(int32_t v) { return v >= 0 ? v >> 16 : -((-int64_t(v)) >> 16); }

int putByte(Conv& c, uint8_t v) {
    if (int e = distCffReserve(&c.out, 1)) return e;
    *c.out.at++ = v;
    return 0;
}

// Writes the operands from first on as numbers; back to where the first began unless appending.
int emitFrom(Conv& c, int first, bool append = false) {
    // Callers lower n before they call. pos[first] must still hold the offset of an operand that
    // was there, unless append is set. With 100 and 200 at offsets 0 and 1, add leaves one
    // operand, and 300 is written from offset 0 over both.
    if (first < 0 || first > c.n || c.n > kMaxOperands || first >= kMaxOperands) return E_invalidfont;
    // pos[first] is where the first operand taken by the operator began.
    if (!append) c.out.at = c.out.start + c.pos[first];
    for (int i = first; i < c.n; ++i) {
        // The new encoding can differ in length from the copied one, so the offsets of all
        // rewritten operands are taken again.
        c.pos[i] = distCffLength(&c.out);
        if (int e = distCffPutFixed(&c.out, c.stack[i])) return e;
    }
    return 0;
}

// Takes operands from first away, with what was written for them.
void removeFrom(Conv& c, int first) {
    // When nothing lies above first, pos[first] may be stale and the output must not be moved.
    if (first < c.n) c.out.at = c.out.start + c.pos[first];
    c.n = first;
}

// The width step, at the first operator that clears the stack: true when the operands changed.
int widthStep(Conv& c, int withoutWidth, bool* changed) {
    *changed = false;
    if (c.widthDone) return 0;
    c.widthDone = true;
    // withoutWidth is the operand count the operator takes by itself, so one more means a width at
    // the bottom. Five operands at a stem operator give withoutWidth 4 and a width; four give
    // none.
    const bool present = c.n > withoutWidth;
    c.widthAtBottom = present;
    if (c.target < 0) return 0;
    // A charstring states its width as the difference from the nominal width: target 600 with
    // nominal 500 is written as 100. The clamp keeps the whole part inside 16.16.
    const int32_t w = int32_t(std::fmax(-32767, std::fmin(32767, double(c.target) - c.o->nominalWidth))) << 16;
    if (!present) {
        if (c.n >= kMaxOperands) return E_invalidfont;
        // Runs from the top down so that no operand is overwritten before it has moved up.
        for (int i = c.n; i > 0; --i) {
            c.stack[i] = c.stack[i - 1];
            c.pos[i] = c.pos[i - 1];
        }
        c.stack[0] = w;
        c.pos[0] = 0;
        ++c.n;
    } else {
        // The stated width already matches in whole units, so the copied bytes stand and changed
        // stays false.
        if (integerPart(c.stack[0]) + c.o->nominalWidth == c.target) return 0;
        c.stack[0] = w;
    }
    c.widthAtBottom = true;
    c.pos[0] = 0;
    *changed = true;
    return emitFrom(c, 0);
}

// The stem operands on the stack: the width, when this operator settled it,
// is not one of them.
int stemValues(const Conv& c, bool first) { return c.n - (first && c.widthAtBottom ? 1 : 0); }

// The stem operands again in lists of at most 48, each list but the last followed by the operator.
int stemHints(Conv& c, uint8_t op, bool changed) {
    // An odd count means that the width lies at the bottom, since the callers have already refused
    // an odd number of stem values. It is left out of the sums.
    const int first = (c.n & 1) ? 1 : 0;
    if (c.n <= 48 && !changed) return 0;
    c.out.at = c.out.start + c.pos[0];
    int i = 0;
    // The width takes one place, and the list must still hold whole pairs. With 49 operands the
    // first list has the width and 46 values, and the second has the remaining 2.
    int limit = first ? 47 : 48;
    int64_t sum = 0;
    bool firstList = true;
    while (i < c.n) {
        const int end = std::min(c.n, i + limit);
        int64_t listSum = 0;
        for (int k = i; k < end; ++k) {
            int32_t v = c.stack[k];
            if (!(firstList && k < first)) {
                // Stem values are distances from the previous edge, and a new operator starts
                // again from zero. The first value of a later list therefore takes the position
                // reached so far: after edges summing to 700, a 20 becomes 720.
                if (k == i && !firstList) {
                    v = int32_t(std::fmax(-2147483648.0, std::fmin(2147483647.0, double(sum) + v)));
                    c.stack[k] = v;
                }
                listSum += v;
            }
            c.pos[k] = distCffLength(&c.out);
            if (int e = distCffPutFixed(&c.out, v)) return e;
        }
        sum = listSum;
        i = end;
        firstList = false;
        limit = 48;
        // Only the operators between lists are written here. The one behind the last list is left
        // to the caller, because a mask operator can stand in for it.
        if (i < c.n)
            if (int e = putByte(c, op)) return e;
    }
    return 0;
}

// Expects b0 to be 28 or at least 32, and f to stand behind it. A byte of 139 gives 0, 247
// followed by 0 gives 108, and 251 followed by 0 gives -108. The five-byte form is 16.16 already
// and is taken unscaled.
int readNumber(Frame& f, uint8_t b0, int32_t* v) {
    if (b0 == 28) {
        if (f.end - f.p < 2) return E_invalidfont;
        *v = int32_t(int16_t(uint16_t(f.p[0] << 8 | f.p[1]))) << 16;
        f.p += 2;
    } else if (b0 <= 246) {
        *v = (int32_t(b0) - 139) << 16;
    } else if (b0 <= 250) {
        if (f.end - f.p < 1) return E_invalidfont;
        *v = ((int32_t(b0) - 247) * 256 + f.p[0] + 108) << 16;
        f.p += 1;
    } else if (b0 <= 254) {
        if (f.end - f.p < 1) return E_invalidfont;
        *v = (-(int32_t(b0) - 251) * 256 - f.p[0] - 108) * 65536;
        f.p += 1;
    } else {
        if (f.end - f.p < 4) return E_invalidfont;
        *v = int32_t(uint32_t(f.p[0]) << 24 | uint32_t(f.p[1]) << 16 | uint32_t(f.p[2]) << 8 | f.p[3]);
        f.p += 4;
    }
    return 0;
}

// The bytes of subroutine number i of an INDEX, or invalidfont.
int subroutine(const DistCffIndexView* x, int64_t i, Frame* out) {
    // An index below count is enough for the two offsets read below, because the table has count +
    // 1 of them.
    if (!x || !x->offsets || !x->data || x->offSize < 1 || x->offSize > 4 || i < 0 || i >= x->count)
        return E_invalidfont;
    auto at = [&](int64_t k) {
        uint32_t v = 0;
        for (int32_t b = 0; b < x->offSize; ++b) v = v << 8 | x->offsets[size_t(k) * size_t(x->offSize) + size_t(b)];
        return v;
    };
    const uint32_t a = at(i), z = at(i + 1);
    // Equal offsets are accepted: the frame is empty, and run() leaves it at once.
    if (a < 1 || z < a || z > x->dataLength + 1) return E_invalidfont;
    out->p = x->data + a;
    out->end = x->data + z;
    return 0;
}

int32_t bias(const DistCffIndexView* x) {
    // A missing INDEX counts as empty. With 1000 subroutines the bias is 107, so the operand -107
    // calls number 0.
    const int32_t count = x ? x->count : 0;
    return count < 1240 ? 107 : count < 33900 ? 1131 : 32768;
}

VmValue standardName(VmContext* ctx, int32_t code) {
    const VmValue enc = dictGetSysName(ctx, ctx->g->systemdict, SN_StandardEncoding);
    if (!vmIsType(enc, VT_ARRAY)) return VM_EMPTY;
    VmArray* a = vmArr(enc);
    // The code comes from the font. VM_EMPTY is not a name, so the caller's type test turns a bad
    // code into invalidfont.
    if (code < 0 || code >= a->h.length) return VM_EMPTY;
    return objArrayGet(a, code);
}

// The escape operators; f is positioned after the second byte.
int escape(Conv& c, Frame& f, uint8_t op) {
    auto need = [&](int k) { return c.n >= k; };
    // Keeps the operand count from before the operator; the cases below lower c.n but still index
    // and emit relative to this one.
    const int n = c.n;
    int32_t* s = c.stack;
    switch (op) {
    case 3: case 4: case 15: case 10: case 11: case 24: case 12: {
        if (!need(2)) return E_invalidfont;
        const int32_t a = s[n - 2], b = s[n - 1];
        int32_t r = 0;
        switch (op) {
        case 3: r = (a != 0 && b != 0) ? 65536 : 0; break;
        case 4: r = (a != 0 || b != 0) ? 65536 : 0; break;
        case 15: r = a == b ? 65536 : 0; break;
        // Sums, products and quotients are formed in double, since two int32_t values can
        // overflow; toFixed() then limits the result.
        case 10: r = toFixed(double(a) + b); break;
        case 11: r = toFixed(double(a) - b); break;
        // Two 16.16 factors give a product scaled twice, so one scale is divided out: 98304 *
        // 131072 / 65536 is 196608, that is 1.5 * 2 = 3.
        case 24: r = toFixed(double(a) * b / 65536.0); break;
        default: r = b == 0 ? 0 : toFixed(double(a) * 65536.0 / b); break;
        }
        c.n = n - 2;
        s[c.n++] = r;
        return emitFrom(c, n - 2);
    }
    case 5: case 9: case 14: case 26: {
        if (!need(1)) return E_invalidfont;
        const int32_t a = s[n - 1];
        int32_t r = 0;
        // The smallest int32_t has no positive counterpart, so abs and neg give INT32_MAX for it.
        // The root of zero or a negative value is 0.
        if (op == 5) r = a == 0 ? 65536 : 0;
        else if (op == 9) r = a == INT32_MIN ? INT32_MAX : (a < 0 ? -a : a);
        else if (op == 14) r = a == INT32_MIN ? INT32_MAX : -a;
        else r = a <= 0 ? 0 : int32_t(std::sqrt(double(a) / 65536.0) * 65536.0);
        s[n - 1] = r;
        return emitFrom(c, n - 1);
    }
    case 18:
        if (!need(1)) return E_invalidfont;
        removeFrom(c, n - 1);
        return 0;
    case 27:
        if (!need(1) || n >= kMaxOperands) return E_invalidfont;
        s[n] = s[n - 1];
        c.n = n + 1;
        // Rewrites from the original, not from the copy, because pos[n] has not been set for the
        // copy yet.
        return emitFrom(c, n - 1);
    case 28: {
        if (!need(2)) return E_invalidfont;
        std::swap(s[n - 1], s[n - 2]);
        return emitFrom(c, n - 2);
    }
    case 29: {
        if (!need(2)) return E_invalidfont;
        const int32_t i = integerPart(s[n - 1]);
        const int below = n - 2;  // the operand under the index
        // A negative index takes the operand just under it, and one that is too large takes the
        // bottom. For 10 20 30 1, below is 2 and from is 1, which gives 20.
        const int from = i < 0 ? below : std::max(0, below - i);
        s[n - 1] = s[from];
        return emitFrom(c, n - 1);
    }
    case 30: {
        if (!need(2)) return E_invalidfont;
        const int32_t count = integerPart(s[n - 2]);
        int32_t j = integerPart(s[n - 1]);
        const int rest = n - 2;
        if (count < 0 || count > rest) return E_invalidfont;
        // Has to be caught before the remainder below, which would divide by zero.
        if (count == 0) {
            removeFrom(c, rest);  // the count and the shift go, with their bytes
            return 0;
        }
        c.n = rest;
        int32_t tmp[kMaxOperands];
        // Brings the shift into 0 to count - 1, since the remainder of a negative number is
        // negative. Rolling 1 2 3 by 1 gives 3 1 2, and by -1, which becomes 2, gives 2 3 1.
        j %= count;
        if (j < 0) j += count;
        const int first = rest - count;
        for (int k = 0; k < count; ++k) tmp[(k + j) % count] = s[first + k];
        for (int k = 0; k < count; ++k) s[first + k] = tmp[k];
        return emitFrom(c, first);
    }
    case 20: {
        if (!need(2)) return E_invalidfont;
        const int32_t i = integerPart(s[n - 1]);
        if (i < 0 || i >= 32) return E_invalidfont;
        c.transient[i] = s[n - 2];
        removeFrom(c, n - 2);
        return 0;
    }
    case 21: {
        if (!need(1)) return E_invalidfont;
        const int32_t i = integerPart(s[n - 1]);
        if (i < 0 || i >= 32) return E_invalidfont;
        s[n - 1] = c.transient[i];
        return emitFrom(c, n - 1);
    }
    case 22: {
        if (!need(4)) return E_invalidfont;
        // For operands 5 6 1 2 the test 1 <= 2 holds and 5 stays; for 5 6 2 1 it is 6.
        const int32_t r = s[n - 2] <= s[n - 1] ? s[n - 4] : s[n - 3];
        c.n = n - 4;
        s[c.n++] = r;
        return emitFrom(c, n - 4);
    }
    case 23: {
        if (n >= kMaxOperands) return E_invalidfont;
        c.random = uint32_t(907633129u - c.random * 1043968403u);
        // The low 16 bits plus one give 1 to 65536, so the result is above 0 and at most 1.
        s[n] = int32_t((c.random & 0xFFFF) + 1);
        c.n = n + 1;
        // Appends, because no operand was replaced and pos[n] may be left over from earlier.
        return emitFrom(c, n, true);
    }
    case 8: {
        if (!need(4)) return E_invalidfont;
        const int32_t r = integerPart(s[n - 4]), i = integerPart(s[n - 3]), j = integerPart(s[n - 2]),
                      k = integerPart(s[n - 1]);
        if (i < 0 || j < 0 || k < 0 || i + k > 32 || j + k > 32) return E_invalidfont;
        float* bucket = c.registers[r == 1 ? 0 : r == 2 ? 1 : 2];
        for (int32_t m = 0; m < k; ++m) bucket[i + m] = float(c.transient[j + m]) / 65536.0f;
        removeFrom(c, n - 4);
        return 0;
    }
    case 13: {
        if (!need(3)) return E_invalidfont;
        const int32_t r = integerPart(s[n - 3]), j = integerPart(s[n - 2]), k = integerPart(s[n - 1]);
        if (j < 0 || k < 0 || j + k > 32) return E_invalidfont;
        const float* bucket = c.registers[r == 1 ? 0 : r == 2 ? 1 : 2];
        for (int32_t m = 0; m < k; ++m) c.transient[j + m] = toFixed(double(bucket[j + m]) * 65536.0);
        removeFrom(c, n - 3);
        return 0;
    }
    case 34: case 35: case 36: case 37: {
        if (c.o->dictMode) return E_invalidfont;
        const int take = op == 34 ? 7 : op == 35 ? 13 : op == 36 ? 9 : 11;
        if (!need(take)) return E_invalidfont;
        if (int e = putByte(c, 12)) return e;
        if (int e = putByte(c, op)) return e;
        // A drawing operator: operands left under it would be rewritten
        // from before its bytes by the next evaluated operator.
        c.n = 0;
        return 0;
    }
    case 16: {
        // An othersubr call: its pops give back the bottom operands.
        int k = 0;
        // The pops directly behind the call are consumed along with it. For operands 3 1 3 and one
        // pop, k is 1 and just the bottom 3 stays.
        while (f.end - f.p >= 2 && f.p[0] == 12 && f.p[1] == 17) {
            f.p += 2;
            ++k;
        }
        if (k >= n) return E_limitcheck;
        c.n = k;
        return emitFrom(c, 0);
    }
    // A pop that gets here does not directly follow an othersubr call, so there is no value to
    // give back.
    case 17:
        return E_undefined;
    default:
        if (int e = putByte(c, 12)) return e;
        return putByte(c, op);
    }
}

int run(Conv& c, const uint8_t* cs, size_t length) {
    Frame frames[kMaxNesting + 1];
    int depth = 0;
    frames[0] = Frame{cs, cs + length};
    const DistFlattenOptions* o = c.o;
    for (;;) {
        if (distCffLength(&c.out) > kMaxOutput) return E_limitcheck;
        Frame& f = frames[depth];
        if (f.p >= f.end) {
            if (depth == 0) return 0;
            --depth;  // a subroutine without return ends as if it had one
            continue;
        }
        const uint8_t b0 = *f.p++;
        if (b0 == 28 || b0 >= 32) {
            const uint8_t* start = f.p - 1;
            int32_t v;
            if (int e = readNumber(f, b0, &v)) return e;
            if (c.n >= kMaxOperands) return E_invalidfont;
            // Taken before the bytes are copied, so that it marks the first of them. The number
            // keeps its source encoding unless an operator rewrites it.
            c.pos[c.n] = distCffLength(&c.out);
            c.stack[c.n++] = v;
            const size_t bytes = size_t(f.p - start);
            if (int e = distCffReserve(&c.out, bytes)) return e;
            std::memcpy(c.out.at, start, bytes);
            c.out.at += bytes;
            c.lastCntr = SIZE_MAX;
            continue;
        }
        bool changed = false;
        switch (b0) {
        case 1: case 18: case 3: case 23: {
            if (o->dictMode) return E_invalidfont;
            // A single operand cannot be a stem, but it may be the width. The operator is dropped
            // and the operand waits for the next one.
            if (c.n < 2) break;
            // Read before widthStep(), which sets widthDone.
            const bool first = !c.widthDone;
            if (int e = widthStep(c, c.n & ~1, &changed)) return e;
            // Stems come in pairs: an odd one out would be copied and read
            // differently by the next reader.
            if (stemValues(c, first) & 1) return E_invalidfont;
            if (int e = stemHints(c, b0, changed)) return e;
            if (int e = putByte(c, b0)) return e;
            // Leaves the width out: five operands are two stems. The counts decide how long the
            // later masks are.
            const int stems = (c.n - (c.n & 1)) / 2;
            if (b0 == 1 || b0 == 18) c.hstems += stems;
            else c.vstems += stems;
            c.n = 0;
            break;
        }
        case 4: case 22: case 21: {
            if (o->dictMode) return E_invalidfont;
            if (int e = widthStep(c, b0 == 21 ? 2 : 1, &changed)) return e;
            if (int e = putByte(c, b0)) return e;
            c.n = 0;
            break;
        }
        case 5: case 6: case 7: case 8: case 24: case 25: case 26: case 27: case 30: case 31:
            if (o->dictMode) return E_invalidfont;
            if (int e = putByte(c, b0)) return e;
            c.n = 0;
            break;
        case 10: case 29: {
            if (o->dictMode) return E_invalidfont;
            if (c.n < 1) return E_invalidfont;
            const DistCffIndexView* x = b0 == 10 ? o->local : o->global;
            const int64_t number = int64_t(integerPart(c.stack[c.n - 1])) + bias(x);
            Frame sub;
            if (int e = subroutine(x, number, &sub)) return e;
            if (depth >= kMaxNesting) return E_invalidfont;
            // The number goes with its bytes and the call is not written, so the subroutine's own
            // bytes take its place. The caller's frame already stands behind the call and goes on
            // from there.
            removeFrom(c, c.n - 1);
            frames[++depth] = sub;
            break;
        }
        case 11:
            if (depth == 0) return E_invalidfont;
            --depth;
            break;
        case 14: {
            if (c.n >= 4) {
                // The two top operands are character codes of the base and the accent. They are
                // looked up before anything is written, and all operands stay in the output.
                const VmValue b = standardName(c.ctx, integerPart(c.stack[c.n - 2]));
                const VmValue a = standardName(c.ctx, integerPart(c.stack[c.n - 1]));
                if (!vmIsName(b) || !vmIsName(a)) return E_invalidfont;
                c.base = b;
                c.accent = a;
            }
            if (!o->dictMode)
                if (int e = widthStep(c, c.n & ~1, &changed)) return e;
            if (int e = putByte(c, 14)) return e;
            return 0;
        }
        case 16: {
            if (c.n < 1) return E_invalidfont;
            const int32_t count = integerPart(c.stack[c.n - 1]);
            const int k = o->masters > 0 ? o->masters : 1;
            // The 64-bit product keeps a huge count from wrapping past the test; after it, the int
            // product below is in range.
            if (count < 0 || int64_t(count) * k > c.n - 1) return E_invalidfont;
            const int first = c.n - 1 - count * k;
            int32_t results[kMaxOperands];
            for (int32_t i = 0; i < count; ++i) {
                double v = c.stack[first + i];
                for (int j = 1; j < k; ++j) {
                    const double w = o->weights ? double(o->weights[j]) : 0.0;
                    // The count default values come first, then k - 1 differences for each. With
                    // two masters and weight 0.5, operands 100 200 10 20 2 give 105 and 210.
                    v += double(c.stack[first + count + i * (k - 1) + (j - 1)]) * w;
                }
                results[i] = whole(toFixed(v));
            }
            for (int32_t i = 0; i < count; ++i) c.stack[first + i] = results[i];
            c.n = first + count;
            if (int e = emitFrom(c, first)) return e;
            break;
        }
        case 19: case 20: {
            if (o->dictMode) return E_invalidfont;
            const bool first = !c.widthDone;
            if (int e = widthStep(c, c.n & ~1, &changed)) return e;
            const int values = stemValues(c, first);
            if (values & 1) return E_invalidfont;
            // Stems before the first mask are implicit vstemhm; later ones,
            // and the last list of implicit ones split at 48 operands, get
            // the operator, so that the next reader counts them alike.
            if (values >= 2) {
                if (int e = stemHints(c, 23, changed)) return e;
                if (c.vstems > 0 || c.n > 48)
                    if (int e = putByte(c, 23)) return e;
                c.vstems += values / 2;
            }
            // One bit for each stem, rounded up: 9 stems need 2 bytes. Stems that came with this
            // operator must have been added by now, or the mask bytes would be read as operators.
            const size_t maskBytes = size_t(c.hstems + c.vstems + 7) / 8;
            if (size_t(f.end - f.p) < maskBytes) return E_invalidfont;
            const size_t here = distCffLength(&c.out);
            // Drops a cntrmask only if the one before it ends exactly here in the output and has
            // the same bytes.
            const bool repeat = b0 == 20 && o->collapse && c.n == 0 && c.lastCntr != SIZE_MAX &&
                                c.lastCntr + 1 + c.lastCntrLength == here && c.lastCntrLength == maskBytes &&
                                std::memcmp(c.out.start + c.lastCntr + 1, f.p, maskBytes) == 0;
            if (!repeat) {
                if (int e = putByte(c, b0)) return e;
                if (int e = distCffReserve(&c.out, maskBytes)) return e;
                std::memcpy(c.out.at, f.p, maskBytes);
                c.out.at += maskBytes;
            }
            f.p += maskBytes;
            c.n = 0;
            if (b0 == 20) {
                if (!repeat) {
                    c.lastCntr = here;
                    c.lastCntrLength = maskBytes;
                }
                // Skips the reset below the switch, so a third identical mask is still compared
                // with the one written.
                continue;
            }
            break;
        }
        case 12: {
            if (f.p >= f.end) return E_invalidfont;
            const uint8_t op = *f.p++;
            if (int e = escape(c, f, op)) return e;
            break;
        }
        default:
            break;  // 0, 2, 9, 13, 15, 17: dropped, the operands stay
        }
        c.lastCntr = SIZE_MAX;
    }
}

}  // namespace

int distFlattenCharstring(VmContext* ctx, const uint8_t* charstring, size_t length, const DistFlattenOptions* options,
                          uint8_t** out, int32_t* outLength, VmValue* base, VmValue* accent) {
    *out = nullptr;
    *outLength = 0;
    if (base) *base = VM_NULL;
    if (accent) *accent = VM_NULL;
    auto* c = static_cast<Conv*>(memAllocZero(ctx, sizeof(Conv)));
    if (!c) return E_VMerror;
    // Sets the defaults that are not zero bytes, such as lastCntr.
    new (c) Conv();
    c->ctx = ctx;
    c->o = options;
    c->target = options->targetWidth < 0 ? -1 : int32_t(std::fmin(65535.0, std::round(options->targetWidth)));
    // A count outside 1 to 16 is treated as one master here, which keeps the copy inside the 32
    // entries of a register row.
    const int k = options->masters > 0 && options->masters <= 16 ? options->masters : 1;
    for (int j = 0; j < k && options->weights; ++j) c->registers[0][j] = options->weights[j];
    int e = distCffBufferInit(ctx, &c->out);
    if (!e) e = run(*c, charstring, length);
    if (!e && distCffLength(&c->out) > kMaxOutput) e = E_limitcheck;
    if (!e) {
        // The copy has the exact length; an empty result still gets a block of one byte, so
        // success does not depend on a zero-size allocation.
        const size_t n = distCffLength(&c->out);
        *out = static_cast<uint8_t*>(memAlloc(ctx, n ? n : 1));
        if (!*out) e = E_VMerror;
        else {
            std::memcpy(*out, c->out.start, n);
            *outLength = int32_t(n);
            if (base) *base = c->base;
            if (accent) *accent = c->accent;
        }
    }
    distCffBufferFree(&c->out);
    memFree(ctx, c);
    return e;
}
