// Fountain fills of recognised application procsets: the gradient procedures
// of several prologs, read from their own variables on the dictionary stack
// and painted as one blend instead of many thin bands.
#include <cctype>
#include <cmath>
#include <cstring>

#include "blend.h"
#include "colour.h"
#include "gfxprivate.h"
#include "vmnames.h"

namespace {

// The operators below read their colours, step counts and mode flags through these two lookups, by
// system name. The operand stack supplies geometry and, for some operators, colours as well.
int32_t intVar(VmContext* ctx, int sysName) { return dictStackLookupInt(ctx, sysName); }
double realVar(VmContext* ctx, int sysName) { return dictStackLookupReal(ctx, sysName); }

// A variable's value, or VM_EMPTY when no dictionary defines it.
VmValue var(VmContext* ctx, int sysName) {
    // A lookup result of 0 means undefined; turning it into VM_EMPTY lets callers compare against
    // one marker or go straight to a type test.
    const VmValue v = dictStackLookupSysName(ctx, sysName);
    return v ? v : VmValue(VM_EMPTY);
}
// Looks up variables that have no system name used here, such as "color?". When the name itself
// cannot be made, the error code is not used as a key and the variable counts as undefined.
VmValue namedVar(VmContext* ctx, const char* name) {
    const VmValue n = nameFromCString(ctx, name);
    const VmValue v = vmIsCode(n) ? 0 : dictStackLookup(ctx, n);
    return v ? v : VmValue(VM_EMPTY);
}

// Rounds half away from zero, limited to the int32 range (documents give any number).
int64_t roundLimited(double x) {
    // NaN is the one value unequal to itself. It must be caught first, since it passes both range
    // tests below and converting it to an integer is undefined.
    if (!(x == x)) return 0;
    if (x > 2147483647.0) return 2147483647;
    if (x < -2147483647.0) return -2147483647;
    // Rounding works on the magnitude, so both signs behave alike: 2.5 gives 3 and -2.5 gives -3.
    return int64_t(x >= 0 ? std::floor(x + 0.5) : -std::floor(-x + 0.5));
}
int64_t truncLimited(double x) {
    if (!(x == x)) return 0;
    if (x > 2147483647.0) return 2147483647;
    if (x < -2147483647.0) return -2147483647;
    return int64_t(x);
}

// The user-space matrix m composed with the CTM.
void toDevice(VmContext* ctx, const double* m, float* out) {
    float f[6];
    for (int i = 0; i < 6; ++i) f[i] = float(m[i]);
    gsMatrixMultiply(out, f, gsCurrent(ctx)->sp.dm);
}

// A square of the given side centred at (cx, cy), turned by `degrees`.
void centredSquare(double side, double cx, double cy, double degrees, double* m) {
    // The translation is chosen so that the unit square's centre (0.5, 0.5) lands on (cx, cy) at
    // whatever angle. Side 10 about (20, 30) at 0 degrees gives [10 0 0 10 15 25].
    const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    m[0] = side * c;
    m[1] = side * s;
    m[2] = -side * s;
    m[3] = side * c;
    m[4] = cx - 0.5 * (m[0] + m[2]);
    m[5] = cy - 0.5 * (m[1] + m[3]);
}

// The circle of centre (0.5, 0.5) and radius 0.5 (and, with inner > 0, the
// reversed circle of that radius: an annulus under the non-zero rule) in
// the space of the device matrix m; the current path and matrix are put back.
int circleClip(VmContext* ctx, const float* m, double inner, PathObj** out) {
    *out = nullptr;
    GsState* gs = gsCurrent(ctx);
    // A matrix without area has no usable circle. The answer is then success with *out still null,
    // so callers have to accept a missing clip path as a normal result.
    if (double(m[0]) * m[3] - double(m[1]) * m[2] == 0) return 0;
    float savedDm[6], savedUm[6], savedCp[2];
    std::memcpy(savedDm, gs->sp.dm, sizeof savedDm);
    std::memcpy(savedUm, gs->um, sizeof savedUm);
    std::memcpy(savedCp, gs->cp, sizeof savedCp);
    const uint32_t savedFlags = gs->stateFlags & SF_CURPOINT;
    PathObj* old = gs->path;
    // The old path gets a reference of its own before another path becomes current, so that there
    // is still something to put back at the end.
    pathRetain(old);
    PathObj* fresh = pathNew(ctx, 16);
    int e = fresh ? pathSetCurrent(ctx, fresh) : E_VMerror;
    if (!e) {
        gsSetDeviceMatrix(ctx, m);
        e = pathArc(ctx, 0.5f, 0.5f, 0.5f, 0, 360, 0);
        if (!e) e = pathClosePath(ctx);
        // The inner circle is measured in the unit square, not in user units, and drawn from 360
        // down to 0. The two windings cancel inside it, which leaves the hole.
        if (!e && inner > 0) {
            e = pathMoveTo(ctx, 0.5f + float(inner), 0.5f);
            if (!e) e = pathArc(ctx, 0.5f, 0.5f, float(inner), 360, 0, 1);
            if (!e) e = pathClosePath(ctx);
        }
    }
    if (!e) {
        *out = gs->path;
        // Retained before the old path returns as the current one; this reference goes to the
        // caller along with *out.
        pathRetain(*out);
    }
    // The restoring below runs after success and failure alike, so an error halfway through the
    // arcs still leaves the graphics state as it was found.
    pathSetCurrent(ctx, old);
    std::memcpy(gs->sp.dm, savedDm, sizeof savedDm);
    std::memcpy(gs->um, savedUm, sizeof savedUm);
    // The matrix was copied back behind the back of the graphics parameters, so they have to be
    // told about it, as anything derived from the circle's matrix is now stale.
    gsParamsMatrixChanged(&gs->sp);
    std::memcpy(gs->cp, savedCp, sizeof savedCp);
    gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | savedFlags;
    return e;
}

// Four numbers a0 a1 a2 a3 from the stack (deepest first).
int fourNumbers(VmContext* ctx, double* a) {
    // Reads without popping: on an error the operands are still on the stack, and on success the
    // operator pops them itself once it has finished.
    if (!vmHas(ctx, 4)) return E_stackunderflow;
    for (int i = 0; i < 4; ++i) {
        float f;
        if (!objGetFloat(vmArg(ctx, 3 - i), &f)) return E_typecheck;
        a[i] = f;
    }
    return 0;
}

// Hands the record to blendPush and pops the operands only once the push has succeeded, so a
// failed operator leaves its operands in place. The pairs are two floats per component, a start
// value and a step increment, hence 8 bytes for each component.
int pushRecord(VmContext* ctx, BlendRecord& r, const float* pairs, int pop) {
    const int e = blendPush(ctx, r, pairs, size_t(8 * r.components));
    if (e != VM_PUSHED) return e;
    vmPop(ctx, pop);
    return VM_PUSHED;
}

// b0 b1 b2 b3 _ftlfill_ (variant 0) / _ftrfill_ (1)
int opFtFill(VmContext* ctx, VmOperator* op) {
    // The variant travels in the operator's length field, where gsFountainOperator stored it.
    const bool radial = op && (op->h.length & 1);
    double b[4];
    if (int e = fourNumbers(ctx, b)) return e;
    BlendRecord r;
    blendInitRecord(&r);
    const double pad = realVar(ctx, SN_dollar_pad);
    const int64_t d = intVar(ctx, SN_dollar_fst);
    int64_t steps = d;
    r.kind = 0;
    if (pad != 0) {
        // pad is the share of the whole ramp held at one end, so the d changing steps are the
        // remaining 1 - 2 pad. With d = 100 and pad = 0.1 the ramp becomes 125 steps. A pad of 0.5
        // divides by zero, and roundLimited brings the infinity back into range.
        steps = roundLimited(double(d) / (1 - 2 * pad));
        r.kind = radial ? 0 : 2;
    }
    r.count = blendBoundSteps(ctx, steps);
    const int64_t held = r.count - d;
    // The extra steps are split between the two ends of a linear ramp but stay together in a
    // radial one: 25 extra steps give a pad of 12 or 25. They are counted from the bounded total,
    // so they follow whatever limit blendBoundSteps applied.
    r.pad = int32_t(radial ? held : held / 2);
    double m[6];
    if (radial) {
        // The two points are the ends of a diameter. From (0, 0) to (30, 40) the square has side
        // 50 and centre (15, 20). Coinciding points paint nothing, and the operands are still
        // consumed.
        const double t = std::hypot(b[3] - b[1], b[2] - b[0]);
        if (t == 0 || !std::isfinite(t)) {
            vmPop(ctx, 4);
            return 0;
        }
        centredSquare(t, (b[0] + b[2]) / 2, (b[1] + b[3]) / 2, 0, m);
        r.shaped = 1;
        r.shape = 0;
    } else {
        // Exchanges the axes: the unit origin goes to (b0, b3), the unit x axis runs from there to
        // (b0, b1) and the unit y axis to (b2, b3).
        const double u[6] = {0, b[1] - b[3], b[2] - b[0], 0, b[0], b[3]};
        std::memcpy(m, u, sizeof m);
    }
    toDevice(ctx, m, r.matrix);
    blendPadMatrix(r.matrix);
    float pairs[8];
    if (intVar(ctx, SN_ColorSeparationMode) != 0) {
        r.components = 1;
        // On a separation the single component is the complement of black, so the increment
        // changes sign too: $k 0.2 with $dk 0.01 starts at 0.8 and changes by -0.01 a step.
        pairs[0] = float(1 - realVar(ctx, SN_dollar_k));
        pairs[1] = float(-realVar(ctx, SN_dollar_dk));
    } else {
        r.components = 4;
        static const int kStart[4] = {SN_dollar_c, SN_dollar_m, SN_dollar_y, SN_dollar_k};
        static const int kInc[4] = {SN_dollar_dc, SN_dollar_dm, SN_dollar_dy, SN_dollar_dk};
        for (int i = 0; i < 4; ++i) {
            // Start and increment lie side by side for each component, the layout pushRecord
            // expects.
            pairs[2 * i] = float(realVar(ctx, kStart[i]));
            pairs[2 * i + 1] = float(realVar(ctx, kInc[i]));
        }
    }
    return pushRecord(ctx, r, pairs, 4);
}

bool processInk(const VmString* s) {
    static const char* const kInks[] = {"red", "cyan", "blue", "gray", "grey", "black", "green", "yellow", "magenta"};
    const int64_t n = s->h.length;
    // Seven letters is the longest name in the list, "magenta", and the limit also keeps the copy
    // and its terminating zero within low. The copy is lowered, so "Cyan" and "CYAN" both match.
    if (n <= 0 || n > 7) return false;
    char low[8];
    for (int64_t i = 0; i < n; ++i) low[i] = char(std::tolower(s->chars[i]));
    low[n] = 0;
    for (const char* ink : kInks)
        if (!std::strcmp(low, ink)) return true;
    return false;
}

// Compares lengths before bytes. Both values must already be known to be strings, as nothing is
// checked here.
bool sameString(VmValue a, VmValue b) {
    const VmString* x = vmStr(a);
    const VmString* y = vmStr(b);
    return x->h.length == y->h.length && std::memcmp(x->chars, y->chars, size_t(x->h.length)) == 0;
}

// a0 a1 a2 a3 _ftl4fill_ / _ftr4fill_ (bit 1 radial, bit 0 extended)
int opFt4Fill(VmContext* ctx, VmOperator* op) {
    const int variant = op ? op->h.length : 0;
    const bool radial = (variant & 2) != 0, extended = (variant & 1) != 0;
    double a[4];
    if (int e = fourNumbers(ctx, a)) return e;
    // The extended forms paint only while $ffpnt is true; otherwise the operands are consumed and
    // the operator succeeds without a blend.
    if (extended && vmLiteral(var(ctx, SN_dollar_ffpnt)) != VM_TRUE) {
        vmPop(ctx, 4);
        return 0;
    }
    BlendRecord r;
    blendInitRecord(&r);
    r.components = 4;
    const bool sepMode = intVar(ctx, SN_SepMode_5) != 0;
    bool tint = false;
    VmValue custom = VM_EMPTY;
    if (intVar(ctx, SN_dollar_fsit) != 0) {
        const VmValue frn = var(ctx, SN_dollar_frn), ton = var(ctx, SN_dollar_ton);
        if (!vmIsType(frn, VT_STRING) || !vmIsType(ton, VT_STRING)) return E_typecheck;
        // Two equal ink names make the ramp a tint of one ink with a single component. With
        // different names the code carries on with four components, as for a process colour ramp.
        if (sameString(frn, ton)) {
            tint = true;
            r.components = 1;
            // Outside separation mode the tint needs a colour to stand on: an array of the four
            // process values followed by the ink's name. On a separation the tint values alone are
            // enough, and custom stays empty.
            if (!sepMode) {
                VmArray* c = vmNewArray(ctx, 5, vmAllocGlobal(ctx));
                if (!c) return E_VMerror;
                static const int kInk[4] = {SN_dollar_frc, SN_dollar_frm, SN_dollar_fry, SN_dollar_frk};
                for (int i = 0; i < 4; ++i) {
                    VmValue v;
                    if (int e = vmMakeReal(ctx, float(realVar(ctx, kInk[i])), &v)) {
                        // A number that cannot be made ends the operator before the record owns
                        // the array, so the array has to be released here.
                        objRelease(ctx, vmVal(c));
                        return e;
                    }
                    c->elems[i] = v;
                }
                // The array keeps the name beyond this call, so it takes its own reference.
                objAddRef(frn);
                c->elems[4] = frn;
                custom = vmVal(c);
            }
        }
    } else if (sepMode) {
        const VmValue ink = var(ctx, SN_CurrentInkName_5);
        // While separating, a process colour ramp leaves nothing on the plate of an ink that is
        // not in processInk's list, so it is skipped there.
        if (vmIsType(ink, VT_STRING) && !processInk(vmStr(ink))) {
            vmPop(ctx, 4);
            return 0;
        }
    }
    // From here on the record owns the array, and every later way out has to release it or pass
    // the record on.
    r.customColour = custom;
    const int t = intVar(ctx, SN_dollar_frb);
    // Chooses two blend kinds from $frb: held for a ramp with padded or cut ends, plain for one
    // without. The value 2 gives 6 and 5, 1 gives 4 and 3, and others give 2 and 0.
    int held = t == 2 ? 6 : 4, plain = t == 2 ? 5 : 3;
    if (t != 1 && t != 2) held = 2, plain = 0;
    const int64_t fst = intVar(ctx, SN_dollar_fst), fss = intVar(ctx, SN_dollar_fss), fse = intVar(ctx, SN_dollar_fse);
    // $fss and $fse mark the part of the $fst steps to be painted; full means that this part is
    // the whole ramp.
    const bool full = fss == 0 && fse == fst;
    const double pad = realVar(ctx, SN_dollar_pad);
    double m[6];
    int64_t divisor = 1;
    // The way out for ramps without extent: it releases the record, which may already hold the
    // custom colour, pops the operands and reports success.
    auto nothing = [&]() {
        blendReleaseRecord(ctx, &r);
        vmPop(ctx, 4);
        return 0;
    };
    int64_t sPrime = 0;
    bool square = false;
    if (radial) {
        square = extended && intVar(ctx, SN_dollar_fty) == 3;
        const int64_t D = fst - fss;
        if (D <= 0) return nothing();
        // When the step count is limited, the start, end and total are scaled by the same factor
        // to keep their proportions. With fst 250, fss 50 and a limit of 100, D is 200 and F is
        // 0.5, so G becomes 125 and sPrime 25.
        const int64_t n = blendBoundSteps(ctx, D);
        const double F = double(n) / double(D);
        const int64_t G = truncLimited(double(fst) * F);
        sPrime = truncLimited(double(fss) * F);
        const int64_t ePrime = truncLimited(double(fse) * F);
        // G is a divisor in the size below, and scaling can truncate it to zero.
        if (G == 0) return nothing();
        r.count = n;
        r.pad = int32_t(ePrime - G);
        r.kind = ePrime == G ? plain : held;
        const double H = realVar(ctx, SN_dollar_rox) * (a[2] - a[0]), I = realVar(ctx, SN_dollar_roy) * (a[3] - a[1]);
        const double V = std::hypot(a[3] - a[1], a[2] - a[0]);
        // The centre moves by (H, I), so the diameter grows by twice that distance and the moved
        // circle still covers the original one. A 30 by 40 box has V = 50; an offset of 3 makes it
        // 56. Skipped starting steps and the pad then shrink it.
        const double R = (V + 2 * std::hypot(H, I)) * (1 - double(sPrime) / double(G)) * (1 - 2 * pad);
        if (R == 0 || !std::isfinite(R)) return nothing();
        const double fan = extended ? realVar(ctx, SN_dollar_fan) : 0;
        centredSquare(R, (a[0] + a[2]) / 2 + H, (a[1] + a[3]) / 2 + I, fan, m);
        // A ramp of n steps has n - 1 changes of colour, so dividing by one less makes the last
        // step land on the end colour.
        divisor = ePrime - sPrime - 1;
        r.shaped = 1;
        r.shape = square ? 1 : 0;
    } else {
        if (!full) {
            if (fst == 0) return nothing();
            // Both ends are cut from the original origin and width, which is why a0 and w are
            // saved before a is overwritten. From 0 to 200 with fst 100, fss 25 and fse 75, the
            // part runs from 50 to 150.
            const double w = a[2] - a[0], a0 = a[0];
            a[2] = a0 + double(fse) * w / double(fst);
            a[0] = a0 + double(fss) * w / double(fst);
        }
        if (full && pad != 0) {
            // The count grows to make room for the held ends, but the divisor stays at fst - 1
            // because the colour changes only between them. With fst 100 and pad 0.1 there are 125
            // steps, 12 of them as pad, and a divisor of 99.
            r.count = blendBoundSteps(ctx, roundLimited(double(fst) / (1 - 2 * pad)));
            r.pad = int32_t((r.count - fst) / 2);
            r.kind = held;
            divisor = fst - 1;
        } else {
            r.count = blendBoundSteps(ctx, fse - fss);
            r.pad = 0;
            r.kind = plain;
            divisor = fse - fss - 1;
        }
        // An empty or backward range would leave no steps at all; it is painted as a single one.
        if (r.count <= 0) r.count = 1;
        const double u[6] = {0, a[1] - a[3], a[2] - a[0], 0, a[0], a[3]};
        std::memcpy(m, u, sizeof m);
    }
    // A ramp of one step has no change to divide, and this keeps the increments finite.
    if (divisor < 1) divisor = 1;
    toDevice(ctx, m, r.matrix);
    blendPadMatrix(r.matrix);
    float pairs[8];
    if (tint) {
        double s = realVar(ctx, SN_dollar_frt), e = realVar(ctx, SN_dollar_tot);
        // Separation values run the other way, so both ends are complemented: a tint from 0.2 to 1
        // becomes 0.8 to 0.
        if (sepMode) s = 1 - s, e = 1 - e;
        pairs[0] = float(s);
        pairs[1] = float((e - s) / double(divisor));
    } else {
        static const int kFrom[4] = {SN_dollar_frc, SN_dollar_frm, SN_dollar_fry, SN_dollar_frk};
        static const int kTo[4] = {SN_dollar_toc, SN_dollar_tom, SN_dollar_toy, SN_dollar_tok};
        const double fs = std::fmin(1.0, realVar(ctx, SN_dollar_frt)), ts = std::fmin(1.0, realVar(ctx, SN_dollar_tot));
        for (int i = 0; i < 4; ++i) {
            // Each process value is scaled by the tint of its end, which is limited to 1 above:
            // cyan 0.8 at tint 0.5 starts at 0.4.
            const double s = realVar(ctx, kFrom[i]) * fs, e = realVar(ctx, kTo[i]) * ts;
            pairs[2 * i] = float(s);
            pairs[2 * i + 1] = float((e - s) / double(divisor));
        }
    }
    if (radial) {
        // When the ramp starts partway in, its size was already reduced for the missing steps, so
        // the pad is dropped.
        if (sPrime != 0) r.pad = 0;
        const bool padded = sPrime == 0 && pad != 0 && 1 - 2 * pad != 0;
        if (padded) {
            // The padded square about the same centre, painted in the first colour.
            const double k = 1 / (1 - 2 * pad);
            const float* b = r.matrix;
            // The centre is taken back out of the device matrix, and the axes grow about it by k.
            // That undoes the 1 - 2 pad factor in R: with pad 0.1 a side of 40 returns to 50.
            const double cx = b[4] + 0.5 * (b[0] + b[2]), cy = b[5] + 0.5 * (b[1] + b[3]);
            for (int i = 0; i < 4; ++i) r.outer[i] = float(b[i] * k);
            r.outer[4] = float(cx - 0.5 * (r.outer[0] + r.outer[2]));
            r.outer[5] = float(cy - 0.5 * (r.outer[1] + r.outer[3]));
            r.outerPresent = 1;
        }
        // A clip circle is made for round ramps that are padded or start partway in. It follows
        // the outer square when there is one, since a circle of the inner size would cut off the
        // padded rim.
        if (!square && !(pad == 0 && sPrime == 0)) {
            if (int e = circleClip(ctx, padded ? r.outer : r.matrix, 0, &r.clipPath)) {
                blendReleaseRecord(ctx, &r);
                return e;
            }
        }
    }
    return pushRecord(ctx, r, pairs, 4);
}

// _linImg_: the ramp samples of "bDataLen" bytes from the prolog's channels.
int channelBytes(VmContext* ctx, VmValue v, int64_t count, uint8_t* out, int stride, bool reversed, bool invert) {
    // A string supplies one byte per sample, and positions outside it count as 0, or 255 when
    // inverted. Three bytes read for five samples leave the last two at 0. Reversed reading starts
    // at the string's last byte, not at position count - 1. The stride interleaves channels in one
    // buffer.
    if (vmIsType(v, VT_STRING)) {
        const VmString* s = vmStr(v);
        const int64_t n = s->h.length;
        for (int64_t i = 0; i < count; ++i) {
            const int64_t at = reversed ? n - 1 - i : i;
            uint8_t b = at >= 0 && at < n ? s->chars[at] : 0;
            out[i * stride] = invert ? uint8_t(255 - b) : b;
        }
        return 0;
    }
    float f;
    if (!vmIsNumber(v) || !objGetFloat(v, &f)) return E_limitcheck;
    // A number stands for a constant channel: 0.5 gives 127.5, rounded to 128. Values outside 0 to
    // 1 are limited to 0 and 255.
    const int64_t b = roundLimited(255.0 * f);
    const uint8_t byte = uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
    for (int64_t i = 0; i < count; ++i) out[i * stride] = invert ? uint8_t(255 - byte) : byte;
    (void)ctx;
    return 0;
}

// Takes no operands: everything comes from the prolog's variables and the CTM. The samples are
// packed into one buffer, four interleaved channels for a composite colour ramp or "cData" alone
// otherwise, and pushed without colour pairs.
int opLinImg(VmContext* ctx, VmOperator*) {
    int64_t count = intVar(ctx, SN_bDataLen);
    if (count <= 0) count = 1;
    const bool colour = vmLiteral(namedVar(ctx, "color?")) == VM_TRUE;
    const bool composite = vmLiteral(namedVar(ctx, "composite?")) == VM_TRUE;
    BlendRecord r;
    blendInitRecord(&r);
    r.components = colour && composite ? 4 : 1;
    // Checked before the allocation, so the product with the component count stays small enough to
    // be a sound size.
    if (count > (int64_t(1) << 24)) return E_limitcheck;
    auto* buf = static_cast<uint8_t*>(memAlloc(ctx, size_t(count * r.components)));
    if (!buf) return E_VMerror;
    // The record owns the buffer from here, so releasing the record on a channel error frees the
    // samples too.
    r.sampleBuffer = buf;
    r.samples = buf;
    static const int kChannels[4] = {SN_cyData, SN_mgData, SN_yeData, SN_cData};
    int e = 0;
    if (r.components == 4) {
        for (int c = 0; c < 4 && !e; ++c)
            e = channelBytes(ctx, var(ctx, kChannels[c]), count, buf + c, 4, false, false);
    } else {
        e = channelBytes(ctx, var(ctx, SN_cData), count, buf, 1, false, false);
    }
    if (e) {
        blendReleaseRecord(ctx, &r);
        return e;
    }
    r.kind = BLEND_PACKED;
    r.count = count;
    // The CTM with its axes exchanged: the ramp runs along user y.
    const float* t = gsCurrent(ctx)->sp.dm;
    const float m[6] = {t[2], t[3], t[0], t[1], t[4], t[5]};
    std::memcpy(r.matrix, m, sizeof m);
    blendPadMatrix(r.matrix);
    return blendPush(ctx, r, nullptr, 0);
}

// A start or end colour of the angled and radial fills: 4 numbers (CMYK) or
// [tint spot-index]; answers the count of numbers read or 0.
int colourArray(VmValue v, float* out) {
    // The longer form is tried first. The callers insist that the start and end colours answer the
    // same count, so a CMYK colour is never blended with a tint.
    if (objArrayToFloats(v, out, 4)) return 4;
    if (objArrayToFloats(v, out, 2)) return 2;
    return 0;
}

// The taper operand: none, logarithmic (kind 1) or a shaping procedure.
int readTaper(VmContext* ctx, VmValue taper, int* kind, VmValue* shaping) {
    *kind = 0;
    *shaping = VM_EMPTY;
    // Heap objects keep the executable mark in their attributes, simple values in the value
    // itself. A literal taper is refused.
    const bool exec = vmIsHeap(taper) ? (vmObj(taper)->attrs & A_EXEC) != 0 : (taper & VM_EXECBIT) != 0;
    if (!exec) return E_typecheck;
    const VmValue logtaper = var(ctx, SN_logtaper);
    if (vmIsType(taper, VT_ARRAY)) {
        const int64_t n = vmObj(taper)->length;
        // An empty procedure changes nothing, so it means no taper at all and avoids running a
        // shaping procedure for each step.
        if (n == 0) return 0;
        if (n == 1) {
            const VmValue only = objArrayGet(vmArr(taper), 0);
            // The procedure { logtaper } is recognised by the name inside it, without being run;
            // the comparison further down catches the case where the operand is the value of
            // logtaper itself.
            if (vmIsName(vmLiteral(only)) && nameSystemIndex(ctx, vmLiteral(only)) == SN_logtaper) {
                *kind = 1;
                return 0;
            }
        }
    }
    if (taper == logtaper) {
        *kind = 1;
        return 0;
    }
    *shaping = taper;
    // The shaping value is handed back without a reference of its own; opLf4Fill adds one when it
    // stores it in the record.
    return 0;
}

// The spot entry of a tint ramp: "spots"[index] becomes the custom colour (counted).
int spotColour(VmContext* ctx, float indexF, VmValue* out) {
    const VmValue spots = var(ctx, SN_spots);
    if (spots == VM_EMPTY) return E_undefined;
    if (!vmIsType(spots, VT_ARRAY)) return E_typecheck;
    const int64_t index = truncLimited(indexF);
    // The index comes from the document, so both ends are checked before the array is read.
    if (index < 0 || index >= vmObj(spots)->length) return E_rangecheck;
    *out = objArrayGet(vmArr(spots), index);
    // The reference belongs to the record's customColour, the place where both callers put the
    // result.
    objAddRef(*out);
    return 0;
}

// m x T(-p) R(angle) T(p) x CTM: the box in a user space turned about (px, py).
void turnedToDevice(VmContext* ctx, const double* box, double px, double py, double angle, float* out) {
    float b[6], t[6];
    for (int i = 0; i < 6; ++i) b[i] = float(box[i]);
    const float* ctm = gsCurrent(ctx)->sp.dm;
    if (angle == 0) {
        gsMatrixMultiply(out, b, ctm);
        return;
    }
    // The translation keeps (px, py) fixed. For 90 degrees about (10, 0) the turn is [0 1 -1 0 10
    // -10], which maps (10, 0) to itself.
    const double a = angle * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
    // T(-p) R T(p) as one matrix.
    const float turn[6] = {float(c), float(s), float(-s), float(c), float(px - (px * c - py * s)),
                           float(py - (px * s + py * c))};
    gsMatrixMultiply(t, b, turn);
    gsMatrixMultiply(out, t, ctm);
}

// Reads one of three operand layouts into the same set of locals and then builds the blend in one
// way. Variant 0 has colour arrays and a clipper operand, variant 2 eight CMYK numbers, and
// variant 3 a spot index with two tints; the last two take the clipper from a variable.
int opLf4Fill(VmContext* ctx, VmOperator* op) {
    const int variant = op ? op->h.length : 0;
    const int total = variant == 2 ? 16 : 11;
    if (!vmHas(ctx, total)) return E_stackunderflow;
    auto arg = [&](int i) { return vmArg(ctx, total - 1 - i); };  // deepest first
    double geo[7];  // px py angle x0 y1 x1 y0
    VmValue taper, clipper = VM_EMPTY;
    float start[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
    int comps = 4;
    bool tint = false, clipperOnTop = false;
    float spotIndex = 0;
    auto num = [&](VmValue v, double* out) {
        float f;
        if (!objGetFloat(v, &f)) return false;
        *out = f;
        return true;
    };
    if (variant == 0) {
        // In variant 0 the clipper may lie on either side of the other operands. A literal array
        // on top must be the end colour, so the clipper is the deepest operand and the rest start
        // one place higher.
        const bool literalTop = vmIsType(arg(10), VT_ARRAY) && !(vmObj(arg(10))->attrs & A_EXEC);
        const int base = literalTop ? 1 : 0;
        clipperOnTop = !literalTop;
        clipper = literalTop ? arg(0) : arg(10);
        for (int i = 0; i < 7; ++i)
            if (!num(arg(base + i), &geo[i])) return E_typecheck;
        taper = arg(base + 7);
        const int ns = colourArray(arg(base + 8), start), ne = colourArray(arg(base + 9), end);
        // Both colours have to be of the same form; for tints the spot index is taken from the
        // start colour.
        if (!ns || ns != ne) return E_typecheck;
        if (ns == 2) {
            tint = true;
            comps = 1;
            spotIndex = start[1];
        }
    } else if (variant == 2) {
        for (int i = 0; i < 8; ++i) {
            double v;
            if (!num(arg(i), &v)) return E_typecheck;
            (i < 4 ? start : end)[i & 3] = float(v);
        }
        taper = arg(8);
        // x0 y1 x1 y0 angle px py
        double g[7];
        for (int i = 0; i < 7; ++i)
            if (!num(arg(9 + i), &g[i])) return E_typecheck;
        // Brings x0 y1 x1 y0 angle px py into the order px py angle x0 y1 x1 y0 that the code
        // after the branches uses.
        const double re[7] = {g[5], g[6], g[4], g[0], g[1], g[2], g[3]};
        std::memcpy(geo, re, sizeof geo);
    } else {
        double v[3];
        for (int i = 0; i < 3; ++i)
            if (!num(arg(i), &v[i])) return E_typecheck;
        spotIndex = float(v[0]);
        // The tints are complemented here: 0.3 becomes 0.7.
        start[0] = float(1 - v[1]);
        end[0] = float(1 - v[2]);
        taper = arg(3);
        double g[7];
        for (int i = 0; i < 7; ++i)
            if (!num(arg(4 + i), &g[i])) return E_typecheck;
        const double re[7] = {g[5], g[6], g[4], g[0], g[1], g[2], g[3]};
        std::memcpy(geo, re, sizeof geo);
        tint = true;
        comps = 1;
    }
    if (variant != 0) clipper = var(ctx, SN_clipper);
    int kind;
    VmValue shaping;
    if (int e = readTaper(ctx, taper, &kind, &shaping)) return e;
    BlendRecord r;
    blendInitRecord(&r);
    r.components = comps;
    if (tint)
        if (int e = spotColour(ctx, spotIndex, &r.customColour)) return e;
    double f = 0;
    // The step count follows the component that changes most, at 256 steps for a full range. A
    // largest change of 0.25 asks for 64 steps, and two equal colours still get one.
    for (int c = 0; c < comps; ++c) f = std::fmax(f, std::fabs(double(end[c]) - double(start[c])));
    const int64_t n = std::max<int64_t>(1, blendBoundSteps(ctx, roundLimited(256 * f)));
    // A shaping procedure can bend the ramp, so the colour difference says little about the steps
    // needed and a fixed 256 is used.
    r.count = shaping != VM_EMPTY ? 256 : n;
    r.kind = kind;
    r.customPath = 1;
    r.newpathAtEnd = clipperOnTop;
    // px py angle x0 y1 x1 y0: the box from x0 to x1 along the ramp.
    const double box[6] = {geo[5] - geo[3], 0, 0, geo[4] - geo[6], geo[3], geo[6]};
    turnedToDevice(ctx, box, geo[0], geo[1], geo[2], r.matrix);
    blendPadMatrix(r.matrix);
    // Something other than a procedure is ignored as a clipper, not refused. The record takes a
    // reference, since the operands are popped while the blend is still to run.
    if (clipper != VM_EMPTY && objIsProcedure(clipper)) {
        objAddRef(clipper);
        r.clipProc = clipper;
    }
    if (shaping != VM_EMPTY) {
        objAddRef(shaping);
        r.shaping = shaping;
    }
    const double div = r.count < 2 ? 1 : double(r.count - 1);
    float pairs[8];
    for (int c = 0; c < comps; ++c) {
        pairs[2 * c] = start[c];
        pairs[2 * c + 1] = float((double(end[c]) - double(start[c])) / div);
    }
    return pushRecord(ctx, r, pairs, total);
}

// Works like opLf4Fill for a disc or ring. The variant's bits choose the layout: 2 for plain
// numbers in place of arrays, 1 for a tint and 4 for an inner radius. Three numbers for the
// circle, one for the inner radius and three or eight for the colours make the totals 6, 7, 11 and
// 12.
int opRf4Fill(VmContext* ctx, VmOperator* op) {
    const int variant = op ? op->h.length : 0;
    const bool numbers = (variant & 2) != 0, tintNumbers = numbers && (variant & 1), inner = numbers && (variant & 4);
    const int total = !numbers ? 6 : tintNumbers ? (inner ? 7 : 6) : (inner ? 12 : 11);
    if (!vmHas(ctx, total)) return E_stackunderflow;
    auto arg = [&](int i) { return vmArg(ctx, total - 1 - i); };
    auto num = [&](VmValue v, double* out) {
        float f;
        if (!objGetFloat(v, &f)) return false;
        *out = f;
        return true;
    };
    double cx, cy, rad, r0 = 0;
    float start[4] = {0, 0, 0, 0}, end[4] = {0, 0, 0, 0};
    int comps = 4;
    bool tint = false, clipperOnTop = false;
    float spotIndex = 0;
    VmValue clipper = VM_EMPTY;
    if (!numbers) {
        // A procedure on top is the clipper; otherwise it is the deepest operand and the others
        // start one place higher.
        const bool procTop = objIsProcedure(arg(5));
        clipperOnTop = procTop;
        const int base = procTop ? 0 : 1;
        clipper = procTop ? arg(5) : arg(0);
        if (!num(arg(base), &cx) || !num(arg(base + 1), &cy) || !num(arg(base + 2), &rad)) return E_typecheck;
        const int ns = colourArray(arg(base + 3), start), ne = colourArray(arg(base + 4), end);
        if (!ns || ns != ne) return E_typecheck;
        if (ns == 2) tint = true, comps = 1, spotIndex = start[1];
    } else {
        if (!num(arg(0), &cx) || !num(arg(1), &cy) || !num(arg(2), &rad)) return E_typecheck;
        int at = 3;
        // The position moves on only when the layout has an inner radius, so the colours that
        // follow are found in both cases.
        if (inner && !num(arg(at++), &r0)) return E_typecheck;
        if (tintNumbers) {
            double v[3];
            for (int i = 0; i < 3; ++i)
                if (!num(arg(at + i), &v[i])) return E_typecheck;
            spotIndex = float(v[0]);
            start[0] = float(v[1]);
            end[0] = float(v[2]);
            tint = true;
            comps = 1;
        } else {
            for (int i = 0; i < 8; ++i) {
                double v;
                if (!num(arg(at + i), &v)) return E_typecheck;
                (i < 4 ? start : end)[i & 3] = float(v);
            }
        }
        clipper = var(ctx, SN_clipper);
    }
    // A ring without width or a circle without size paints nothing, but its operands are consumed.
    // Without an inner radius r0 is 0, so a negative radius ends here as well.
    if (r0 >= rad || rad == 0 || !std::isfinite(rad) || !std::isfinite(r0)) {
        vmPop(ctx, total);
        return 0;
    }
    BlendRecord r;
    blendInitRecord(&r);
    r.components = comps;
    if (tint)
        if (int e = spotColour(ctx, spotIndex, &r.customColour)) return e;
    double f = 0;
    for (int c = 0; c < comps; ++c) f = std::fmax(f, std::fabs(double(end[c]) - double(start[c])));
    const int64_t n = std::max<int64_t>(1, blendBoundSteps(ctx, roundLimited(256 * f)));
    const double box[6] = {2 * rad, 0, 0, 2 * rad, cx - rad, cy - rad};
    toDevice(ctx, box, r.matrix);
    blendPadMatrix(r.matrix);
    // The inner radius is converted to the unit square, where the outer one is 0.5: r0 20 in a
    // radius of 50 becomes 0.2.
    if (int e = circleClip(ctx, r.matrix, 0.5 * r0 / rad, &r.clipPath)) {
        blendReleaseRecord(ctx, &r);
        return e;
    }
    r.count = n;
    r.kind = 0;
    r.pad = 0;
    if (r0 != 0) {
        // J is the number of steps the hole would take at the ring's density. With n = 100, r0 =
        // 20 and rad = 50 it is 67, so the count becomes 167 and the pad -67.
        const int64_t J = roundLimited(double(n) * r0 / (rad - r0));
        r.count = std::min<int64_t>(int64_t(INT32_MAX), n + J);
        r.kind = 2;
        r.pad = int32_t(-J);
    }
    r.customPath = 1;
    r.newpathAtEnd = clipperOnTop;
    r.shaped = 1;
    r.shape = 0;
    if (clipper != VM_EMPTY && objIsProcedure(clipper)) {
        objAddRef(clipper);
        r.clipProc = clipper;
    }
    // Divides by the ring's own n, not by r.count, because the colours change only across the ring
    // and not over the steps added for the hole.
    const double div = n < 2 ? 1 : double(n - 1);
    float pairs[8];
    for (int c = 0; c < comps; ++c) {
        pairs[2 * c] = start[c];
        pairs[2 * c + 1] = float((double(end[c]) - double(start[c])) / div);
    }
    return pushRecord(ctx, r, pairs, total);
}

// --- Radial ramps of several colours ("_rdBlend_") -----------------------------------

// Samples a ramp may hold (a segment's "bDataLen" and a merged ramp alike).
constexpr int64_t kMaxRampSamples = int64_t(1) << 24;

// A name that is undefined, or that holds something other than true, counts as false.
bool flag(VmContext* ctx, const char* name) { return vmLiteral(namedVar(ctx, name)) == VM_TRUE; }

// The samples of one segment, as for "_linImg_" but each string read from its
// last byte; one channel is inverted in colour mode (a string only when the
// ramp is not a custom colour's).
int segmentSamples(VmContext* ctx, int64_t count, int comps, uint8_t** out) {
    *out = nullptr;
    if (count > kMaxRampSamples) return E_limitcheck;
    auto* buf = static_cast<uint8_t*>(memAlloc(ctx, size_t(count * comps)));
    if (!buf) return E_VMerror;
    static const int kChannels[4] = {SN_cyData, SN_mgData, SN_yeData, SN_cData};
    int e = 0;
    if (comps == 4) {
        for (int c = 0; c < 4 && !e; ++c) e = channelBytes(ctx, var(ctx, kChannels[c]), count, buf + c, 4, true, false);
    } else {
        const VmValue v = var(ctx, SN_cData);
        const bool invert = flag(ctx, "color?") && (!vmIsType(v, VT_STRING) || !flag(ctx, "customColor?"));
        e = channelBytes(ctx, v, count, buf, 1, true, invert);
    }
    // Until it is handed out the buffer belongs to this function; on success the caller has to
    // free it or give it to a record.
    if (e) {
        memFree(ctx, buf);
        return e;
    }
    *out = buf;
    return 0;
}

// round(count x inner / (outer - inner)): the samples the disc inside the ramp would take.
int32_t rampPad(int64_t count, double outer, double inner) {
    // Equal radii would divide by zero. Otherwise 60 samples from radius 50 down to 20 give 40 for
    // the inner disc.
    if (outer == inner) return 0;
    return int32_t(roundLimited(double(count) * inner / (outer - inner)));
}

// Moves a record held apart into a new "@blend" frame (2, or the push's error).
int pushHeld(VmContext* ctx, BlendRecord* held, BlendHook* finish) {
    // Only the block is freed, not what the record owns: samples and clip path pass to the copy.
    // The caller must not touch held afterwards, whatever the result.
    BlendRecord r = *held;
    memFree(ctx, held);
    r.finish = finish;
    return blendPush(ctx, r, nullptr, 0);
}

// The pending ramp of outer radius o and inner radius d0 (p samples over
// o - d0) merged with the segment from c down to d (l samples): the merged
// ramp runs from o down to d at the finer of the two densities.
int mergeSegment(VmContext* ctx, BlendRecord* p, const uint8_t* seg, int64_t l, double c, double d) {
    const double o = p->rampExtent[0], d0 = p->rampExtent[1];
    const int64_t pc = p->count;
    // Densities are samples per unit of radius. A pending 80 samples from 100 to 60 have density
    // 2, and a segment of 60 samples from 60 to 0 has 1, so the merged ramp takes 2 x 100 = 200
    // samples. A part without width counts as density 0.
    const double densityP = o != d0 ? double(pc) / (o - d0) : 0, densityS = c != d ? double(l) / (c - d) : 0;
    const double merged = std::fmax(densityP, densityS) * (o - d);
    // The size is tested while still a double, and p has not been changed yet, so the pending ramp
    // survives this error and a failed allocation.
    if (!std::isfinite(merged) || merged > double(kMaxRampSamples)) return E_limitcheck;
    const int64_t L = std::max<int64_t>(1, roundLimited(merged));
    const int h = p->components;
    auto* out = static_cast<uint8_t*>(memAlloc(ctx, size_t(L * h)));
    if (!out) return E_VMerror;
    for (int64_t k = 0; k < L; ++k) {
        // E is the radius of sample k, running from o at the first to d at the last.
        const double E = L > 1 ? o - (o - d) * double(k) / double(L - 1) : o;
        const uint8_t* from;
        if (E >= c) {
            const int64_t i = o != d0 ? roundLimited((o - E) * double(pc) / (o - d0)) : 0;
            // The nearest sample is taken, not a mean. At the inner edge the index comes out as pc
            // itself, in the example above 40 x 80 / 40 = 80, and the clamp brings it back to 79.
            from = p->samples + std::clamp<int64_t>(i, 0, pc - 1) * h;
        } else {
            const int64_t i = c != d ? roundLimited((c - E) * double(l) / (c - d)) : 0;
            from = seg + std::clamp<int64_t>(i, 0, l - 1) * h;
        }
        std::memcpy(out + k * h, from, size_t(h));
    }
    // The old samples are read throughout the loop, so they can be freed only now.
    memFree(ctx, p->sampleBuffer);
    p->sampleBuffer = out;
    p->samples = out;
    p->count = L;
    // Only the inner end moves. The matrix and clip path were built from the outer radius and stay
    // valid.
    p->rampExtent[1] = float(d);
    p->pad = rampPad(L, o, d);
    return 0;
}

// _rdBlend_: one segment of a radial ramp from "rampPoint" down to
// "endPoint". While the prolog's loop has more colours to come the segments
// are collected into one pending ramp and painted together with the last.
int opRdBlend(VmContext* ctx, VmOperator* op) {
    if (flag(ctx, "bHi?")) {
        // The procset's own procedure paints instead.
        const VmValue proc = op ? op->arg : VmValue(VM_NULL);
        return objIsProcedure(proc) ? vmExecObject(ctx, proc) : 0;
    }
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return E_VMerror;
    int64_t l = intVar(ctx, SN_bDataLen);
    if (l <= 0) l = 1;
    const int h = flag(ctx, "composite?") && flag(ctx, "color?") ? 4 : 1;
    const double c = realVar(ctx, SN_rampPoint), d = realVar(ctx, SN_endPoint);
    if (!std::isfinite(c) || !std::isfinite(d)) return E_limitcheck;
    const int32_t colours = intVar(ctx, SN_nColors);
    // A segment is held back only when more colours are expected in the running repeat loop and it
    // has some width; otherwise it completes the ramp.
    const bool more = colours > 1 && vmInRepeatIteration(ctx, colours) && c != d;
    uint8_t* seg = nullptr;
    // Done before the pending ramp is touched, so unreadable channels leave that ramp as it was.
    if (int e = segmentSamples(ctx, l, h, &seg)) return e;
    // A pending ramp of another component count, or a segment of no width,
    // ends the ramp collected so far: it is painted on its own first.
    BlendRecord* earlier = nullptr;
    if (g->pendingRamp && (g->pendingRamp->components != h || c == d)) {
        earlier = g->pendingRamp;
        g->pendingRamp = nullptr;
    }
    BlendRecord* r = g->pendingRamp;
    int e = 0;
    if (r) {
        e = mergeSegment(ctx, r, seg, l, c, d);
        // The merge copies what it needs, so the segment is freed on success and failure alike.
        // After a failure the unchanged ramp is still in g->pendingRamp.
        memFree(ctx, seg);
        if (e) {
            // The ramp collected so far is not lost with the segment.
            if (earlier) {
                const int pe = pushHeld(ctx, earlier, nullptr);
                if (pe != VM_PUSHED) return pe;
            }
            return e;
        }
        // Taken out of the globals while its fate is decided: it is put back below if more
        // segments follow, or pushed, which frees the block.
        g->pendingRamp = nullptr;
    } else {
        r = static_cast<BlendRecord*>(memAlloc(ctx, sizeof(BlendRecord)));
        if (!r) e = E_VMerror;
        if (!e) {
            blendInitRecord(r);
            r->sampleBuffer = seg;
            r->samples = seg;
            // The record owns the samples now; clearing seg keeps the error path below from
            // freeing them twice.
            seg = nullptr;
            r->count = l;
            r->components = h;
            r->kind = BLEND_PACKED;
            r->shaped = 1;
            r->shape = 0;
            r->rampExtent[0] = float(c);
            r->rampExtent[1] = float(d);
            r->pad = rampPad(l, c, d);
            // A square of side 2c about the user origin, clipped to its circle.
            const double box[6] = {2 * c, 0, 0, 2 * c, -c, -c};
            toDevice(ctx, box, r->matrix);
            // The clip is made from the exact matrix, before blendPadMatrix is applied to it.
            e = circleClip(ctx, r->matrix, 0, &r->clipPath);
            blendPadMatrix(r->matrix);
        }
        if (e) {
            memFree(ctx, seg);
            if (r) {
                blendReleaseRecord(ctx, r);
                memFree(ctx, r);
            }
            if (earlier) {
                const int pe = pushHeld(ctx, earlier, nullptr);
                if (pe != VM_PUSHED) return pe;
            }
            return e;
        }
    }
    int result = 0;
    if (more) {
        g->pendingRamp = r;
    } else {
        result = pushHeld(ctx, r, nullptr);
        if (result != VM_PUSHED) {
            // The earlier ramp is no longer reachable from the globals, so when the push fails it
            // has to be released here.
            if (earlier) {
                blendReleaseRecord(ctx, earlier);
                memFree(ctx, earlier);
            }
            return result;
        }
    }
    // Pushed last, so the ramp collected before runs first.
    if (earlier) {
        const int pe = pushHeld(ctx, earlier, nullptr);
        if (pe != VM_PUSHED) return pe;
        result = VM_PUSHED;
    }
    return result;
}

}  // namespace

// Paints a ramp whose loop ended without its last segment being pushed. VM_NOTHANDLED tells the
// caller that nothing was pushed, either because no ramp is waiting or because it is kept; finish
// is stored in the record that goes to the blend.
int blendFlushPending(VmContext* ctx, BlendHook* finish) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g || !g->pendingRamp) return VM_NOTHANDLED;
    // Modes in which the prolog's own procedures still paint the ramp keep it.
    if (flag(ctx, "bHi?")) return VM_NOTHANDLED;
    if (flag(ctx, "blend?") && (flag(ctx, "composite?") || vmIsType(var(ctx, SN_cData), VT_STRING)))
        return VM_NOTHANDLED;
    BlendRecord* r = g->pendingRamp;
    // Cleared before the push, since pushHeld frees the block and the globals must not keep
    // pointing at it.
    g->pendingRamp = nullptr;
    return pushHeld(ctx, r, finish);
}

// A plain query: it changes nothing and answers false when there are no graphics globals.
bool blendRampPending(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g ? ctx->g->graphics : nullptr);
    return g && g->pendingRamp;
}

// Discards a waiting ramp unpainted. The record's contents are released before its block, and the
// pointer is cleared so that a second call does nothing.
void blendDropPending(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g ? ctx->g->graphics : nullptr);
    if (!g || !g->pendingRamp) return;
    blendReleaseRecord(ctx, g->pendingRamp);
    memFree(ctx, g->pendingRamp);
    g->pendingRamp = nullptr;
}

// Makes an operator that carries the procset's own procedure, which opRdBlend runs while "bHi?" is
// true. Failure comes back as an error code in the value, so the result needs testing before use.
VmValue gsRdBlendOperator(VmContext* ctx, VmValue procedure) {
    // A global object may not refer to a local one in PostScript, so the operator is made global
    // only if its procedure is global or is not a heap object.
    const bool global = !vmIsHeap(procedure) || (vmObj(procedure)->attrs & A_GLOBAL);
    auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), global ? 1 : 0));
    if (!op) return VmValue(E_VMerror);
    op->h = VmObject{1, uint32_t(A_XOPER | (global ? uint32_t(A_GLOBAL) : 0u) | A_READ | A_EXEC), VT_OPERATOR, 0, 0, 0};
    op->proc = opRdBlend;
    op->name = nameSystem(ctx, SN__rdBlend_);
    op->arg = VM_NULL;
    if (vmIsHeap(procedure)) {
        // The operator keeps the procedure for as long as it lives and so counts a reference to
        // it.
        objAddRef(procedure);
        op->arg = procedure;
        op->h.perType = 2;
    }
    return vmVal(op);
}

// Answers the operator for a name and variant, made on first request and then reused from a table
// in the graphics globals. Errors come back as codes in the value.
VmValue gsFountainOperator(VmContext* ctx, int sysName, int variant) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return VmValue(E_VMerror);
    VmOpProc proc = nullptr;
    // The variant is brought into its valid range before the table is searched, so equivalent
    // requests share one entry: _ftr4fill_ with 0 and with 2 both become 2, and an unknown
    // _lf4fill_ variant becomes 0.
    switch (sysName) {
    case SN__ftlfill_: proc = opFtFill, variant = 0; break;
    case SN__ftrfill_: proc = opFtFill, variant = 1; break;
    case SN__ftl4fill_: proc = opFt4Fill, variant &= 1; break;
    case SN__ftr4fill_: proc = opFt4Fill, variant = 2 | (variant & 1); break;
    case SN__linImg_: proc = opLinImg, variant = 0; break;
    case SN__lf4fill_:
        proc = opLf4Fill;
        if (variant != 2 && variant != 3) variant = 0;
        break;
    case SN__rf4fill_: proc = opRf4Fill, variant &= 7; break;
    default: return VmValue(E_rangecheck);
    }
    for (int i = 0; i < g->fountainOpCount; ++i)
        if (g->fountainOps[i].sysName == sysName && g->fountainOps[i].variant == variant) return g->fountainOps[i].op;
    // Tested before the operator is made, so a full table leaves no stray object behind.
    if (g->fountainOpCount >= int(sizeof g->fountainOps / sizeof g->fountainOps[0])) return VmValue(E_limitcheck);
    VmOperator* op = vmNewOperatorRecord(ctx);
    if (!op) return VmValue(E_VMerror);
    op->proc = proc;
    op->name = nameSystem(ctx, sysName);
    // The length field carries the variant to the operator procedures, which read it back as
    // op->h.length.
    op->h.length = variant;
    auto& slot = g->fountainOps[g->fountainOpCount++];
    slot.sysName = sysName;
    slot.variant = variant;
    slot.op = vmVal(op);
    return slot.op;
}
