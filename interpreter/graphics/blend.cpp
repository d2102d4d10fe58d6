// Blends: the blend operators check their operands and build a record; the
// "@blend" continuation sets the colour space and the clip, computes samples
// when a PostScript procedure shapes the ramp, and hands the ramp to the
// device slots inside a gsave/grestore pair.
#include "blend.h"

#include <cmath>
#include <cstring>

#include "colour.h"
#include "gfxprivate.h"
#include "vmnames.h"

namespace {

// The record's size rounded up to a multiple of 8, so that the record and any inline bytes placed
// below it stay aligned; 100 bytes would take 104.
constexpr size_t kRecordBytes = (sizeof(BlendRecord) + 7) & ~size_t(7);

// The record sits directly below its frame in memory, so it is found by stepping back from the
// frame pointer. blendPush reserves the space, and the two must agree on kRecordBytes.
BlendRecord* recordOf(VmFrame* f) {
    return reinterpret_cast<BlendRecord*>(reinterpret_cast<uint8_t*>(f) - kRecordBytes);
}

// Mirrors the rounding around zero: 2.5 gives 3 and -2.5 gives -3, where a plain floor(x + 0.5)
// would give -2.
int64_t roundHalfAway(double x) { return int64_t(x >= 0 ? std::floor(x + 0.5) : -std::floor(-x + 0.5)); }

// The value a name has on the dictionary stack, or VM_EMPTY.
VmValue lookup(VmContext* ctx, int sysName) {
    const VmValue v = dictStackLookupSysName(ctx, sysName);
    return v ? v : VmValue(VM_EMPTY);
}

// Reads systemdict directly, so a redefinition in a user dictionary does not change which operator
// the blend runs. A missing name comes back as an error code in the value, which blendStep can
// return as it is.
VmValue systemOperator(VmContext* ctx, int sysName) {
    const VmValue op = dictGetSysName(ctx, ctx->g->systemdict, sysName);
    return op == VM_EMPTY ? VmValue(E_undefined) : op;
}

bool isName(VmValue v, int sysName, VmContext* ctx) {
    return vmIsName(vmLiteral(v)) && nameSystemIndex(ctx, vmLiteral(v)) == sysName;
}

// The device colour space the page device keeps for 1, 3 or 4 components.
int deviceColour(VmContext* ctx, int components, ColourRecord* out) {
    GsState* gs = gsCurrent(ctx);
    const int slot = components == 1 ? 0 : components == 3 ? 1 : 2;
    static const int kNames[3] = {SN_DeviceGray, SN_DeviceRGB, SN_DeviceCMYK};
    static const uint32_t kFamilies[3] = {FAM_GRAY, FAM_RGB, FAM_CMYK};
    VmValue space = nameSystem(ctx, kNames[slot]);
    uint32_t family = kFamilies[slot];
    // A default space of the page device replaces the plain device space; its family replaces the
    // usual one only when it is set.
    if (gs->pd && gs->pd->defaultSpace[slot]) {
        space = gs->pd->defaultSpace[slot];
        if (gs->pd->defaultSpaceFamily[slot]) family = gs->pd->defaultSpaceFamily[slot];
    }
    // Whatever the record held is released before it is cleared, so out must already be a valid
    // record, such as one from blendInitRecord.
    colourRelease(ctx, out);
    std::memset(out, 0, sizeof *out);
    out->family = family;
    out->profileIndex = -1;
    out->colorantName = VM_NULL;
    out->pattern = VM_NULL;
    out->attributes = VM_NULL;
    objAddRef(space);
    out->space = space;
    return 0;
}

// For every kind but BLEND_PACKED the samples are float pairs, a start and an increment for each
// component: component c of sample i is p[2c] + i * p[2c + 1]. For a packed ramp the same memory
// holds bytes and must not be read this way.
float* params(BlendRecord* r) { return reinterpret_cast<float*>(r->samples); }

// Samples for a separation plate k of a four-component blend: one
// component in DeviceGray, the plate's ink inverted.
int separationPlate(VmContext* ctx, BlendRecord* r, int k) {
    // Rewrites the record in place to a one-component ramp. k from 0 to 3 picks an ink and k = 4
    // gives blank white. HSB kinds need every sample computed, because their inks do not change
    // linearly; the other unpacked kinds stay a start and an increment.
    if (r->kind >= 3 && r->kind <= 6) {
        // HSB ramps go through their packed CMYK form (the ramp's own pad held at the ends).
        const int64_t n = r->count;
        auto* out = static_cast<uint8_t*>(memAlloc(ctx, size_t(n)));
        if (!out) return E_VMerror;
        float* p = params(r);
        float cmyk0[4], cmyk1[4];
        for (int i = 0; i < 4; ++i) {
            cmyk0[i] = p[2 * i];
            // The last sample's ink, reached after n - 1 increments; the hue path runs between
            // these two end colours.
            cmyk1[i] = p[2 * i] + float(n - 1) * p[2 * i + 1];
        }
        auto toHsb = [](const float* c, double* hsb) {
            const double rr = std::fmax(0.0, 1.0 - (c[0] + c[3])), gg = std::fmax(0.0, 1.0 - (c[1] + c[3])),
                         bb = std::fmax(0.0, 1.0 - (c[2] + c[3]));
            const double mx = std::fmax(rr, std::fmax(gg, bb)), mn = std::fmin(rr, std::fmin(gg, bb));
            double h = 0;
            const double d = mx - mn;
            if (d > 0) {
                if (mx == rr)
                    h = (gg - bb) / d;
                else if (mx == gg)
                    h = 2 + (bb - rr) / d;
                else
                    h = 4 + (rr - gg) / d;
                h /= 6;
                // Hue is kept from 0 to 1. With red largest and blue above green it comes out
                // negative: -0.5 / 6 = -0.083 becomes 0.917.
                if (h < 0) h += 1;
            }
            hsb[0] = h;
            hsb[1] = mx > 0 ? d / mx : 0;
            hsb[2] = mx;
        };
        double a[3], b[3];
        toHsb(cmyk0, a);
        toHsb(cmyk1, b);
        double dh = b[0] - a[0];
        const bool upwards = r->kind == 5 || r->kind == 6;
        // Kinds 5 and 6 turn the hue upwards, 3 and 4 downwards. From hue 0.1 to 0.3 that is a
        // turn of +0.2 or of -0.8. Equal hues, which include two greys, make nearly a full turn of
        // 0.99 rather than standing still.
        if (upwards) {
            if (dh == 0) dh = 0.99;
            else if (dh < 0) dh += 1;
        } else {
            if (dh == 0) dh = -0.99;
            else if (dh > 0) dh -= 1;
        }
        const bool held = r->kind == 4 || r->kind == 6;
        // The pad is limited to half the ramp, so the two held ends cannot overlap. With 100
        // samples and a pad of 10, samples 0 to 9 hold the first colour, 10 to 89 run the ramp and
        // 90 to 99 hold the last.
        const int64_t pad = held ? std::max<int64_t>(0, std::min<int64_t>(r->pad, n / 2)) : 0;
        const int64_t ramp = n - 2 * pad;
        auto plateOf = [&](double t) {
            double h = a[0] + dh * t, s = a[1] + (b[1] - a[1]) * t, v = a[2] + (b[2] - a[2]) * t;
            // The turn may carry the hue below 0 or past 1; dropping the whole part brings it back
            // into one circle.
            h -= std::floor(h);
            const double hh = h * 6;
            const int sector = int(hh) % 6;
            const double f = hh - std::floor(hh);
            const double pp = v * (1 - s), q = v * (1 - s * f), u = v * (1 - s * (1 - f));
            double rgb[3];
            switch (sector) {
            case 0: rgb[0] = v, rgb[1] = u, rgb[2] = pp; break;
            case 1: rgb[0] = q, rgb[1] = v, rgb[2] = pp; break;
            case 2: rgb[0] = pp, rgb[1] = v, rgb[2] = u; break;
            case 3: rgb[0] = pp, rgb[1] = q, rgb[2] = v; break;
            case 4: rgb[0] = u, rgb[1] = pp, rgb[2] = v; break;
            default: rgb[0] = v, rgb[1] = pp, rgb[2] = q; break;
            }
            // Black takes the part shared by all three inks and the colour inks keep the rest. The
            // chosen ink is then inverted, since DeviceGray counts 255 as white: an ink of 200
            // becomes 55.
            const double kk = std::fmin(1 - rgb[0], std::fmin(1 - rgb[1], 1 - rgb[2]));
            const double ink[4] = {1 - rgb[0] - kk, 1 - rgb[1] - kk, 1 - rgb[2] - kk, kk};
            const int64_t byte = std::min<int64_t>(255, std::max<int64_t>(0, roundHalfAway(ink[k] * 255)));
            return uint8_t(255 - byte);
        };
        for (int64_t i = 0; i < n; ++i) {
            int64_t j = i - pad;
            if (j < 0) j = 0;
            if (j > ramp - 1) j = ramp - 1;
            const double t = ramp > 1 ? double(j) / double(ramp - 1) : 0;
            // Plate 4 has to be tested first, because plateOf indexes an array of only four inks.
            out[i] = k == 4 ? 255 : plateOf(t);
        }
        memFree(ctx, r->sampleBuffer);
        r->sampleBuffer = out;
        r->samples = out;
        r->kind = BLEND_PACKED;
    } else if (r->kind == BLEND_PACKED) {
        const int64_t n = r->count;
        auto* out = static_cast<uint8_t*>(memAlloc(ctx, size_t(n)));
        if (!out) return E_VMerror;
        // Packed samples have four bytes each, so ink k of sample i is at i * 4 + k. The old
        // buffer may be the one read here, which is why it is freed only after the loop.
        for (int64_t i = 0; i < n; ++i) out[i] = k == 4 ? 255 : uint8_t(255 - r->samples[i * 4 + k]);
        memFree(ctx, r->sampleBuffer);
        r->sampleBuffer = out;
        r->samples = out;
    } else {
        // Inverting a linear ramp needs no samples: 1 - (s + i * d) is (1 - s) + i * (-d). A start
        // of 0.2 with an increment of 0.01 becomes 0.8 with -0.01, written over the first pair.
        float* p = params(r);
        float start = 1, inc = 0;
        if (k != 4) {
            start = 1 - p[2 * k];
            inc = -p[2 * k + 1];
        }
        p[0] = start;
        p[1] = inc;
    }
    r->components = 1;
    return deviceColour(ctx, 1, &r->colour);
}

// Defines "frac" in the current dictionary for sample i.
int defineFrac(VmContext* ctx, BlendRecord* r) {
    // Runs from 0 at the first sample to 1 at the last: with 5 samples 0, 0.25, 0.5, 0.75, 1. A
    // single sample would divide by zero, so its index 0 is used instead.
    const double f = r->count > 1 ? double(r->stepIndex) / double(r->count - 1) : double(r->stepIndex);
    VmValue v;
    if (int e = vmMakeReal(ctx, float(f), &v)) return e;
    VmDict* d = ctx->dstack[ctx->ddepth - 1];
    if (int e = dictPutSysName(ctx, d, SN_frac, v)) {
        // The new real still belongs to this function when the put fails, so it is released here.
        objRelease(ctx, v);
        return e;
    }
    return 0;
}

// The device slots (step 13) of the ramp; "not handled" counts as success.
int paintRamp(VmContext* ctx, BlendRecord* r) {
    // The device calls take an int, so a longer count is cut to the largest one. VM_PUSHED is
    // passed on to the caller, which must then wait for the pushed work.
    const int count = int(std::min<int64_t>(r->count, INT32_MAX));
    const int e = r->shaped ? devRadialBlend(ctx, r->samples, count, r->kind, &r->colour, r->pad, r->matrix, r->shape, 8, 0)
                            : devLinearBlend(ctx, r->samples, count, r->kind, &r->colour, r->pad, r->matrix, 8);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Internal state: painting (the outer area first when there is one).
constexpr int32_t kPaintState = 21;

VmValue code(int e) { return VmValue(e); }

// Runs the blend as a state machine that the interpreter enters again after each procedure or
// pushed frame. Each step therefore stores its successor in r->step before anything that can leave
// the function, or the same step would run twice. Returning an operator or procedure has it
// executed, VM_PUSHED waits for another frame, and 0 ends the blend. The usual order is 1, 2, the
// colour steps, 8, 3, 4, 9, painting, and 17 to 19 to finish.
VmValue blendStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    BlendRecord* r = recordOf(f);
    GsState* gs = gsCurrent(ctx);
    for (;;) {
        switch (r->step) {
        case 1: {
            const double det = double(r->matrix[0]) * r->matrix[3] - double(r->matrix[1]) * r->matrix[2];
            // A matrix without area, or with a value that is not finite, ends the blend quietly
            // before the gsave, so neither the finish hook nor newpath runs.
            if (det == 0 || !std::isfinite(det)) return 0;
            r->step = 2;
            const int e = gsSave(ctx);
            if (e && e != VM_NOTHANDLED && e != VM_PUSHED) return code(e);
            // Recorded before returning for a pushed frame, so that blendCleanup can undo the
            // gsave if that frame fails.
            r->gsaveDone = 1;
            if (e == VM_PUSHED) return code(VM_PUSHED);
            continue;
        }
        case 2:
            r->gsaveDone = 1;
            gs = gsCurrent(ctx);
            // customColour chooses the route: VM_EMPTY uses a device colour space, VM_NULL keeps
            // the current colour, and an array goes through the PostScript procedures for custom
            // colours. customPath adds the overprint steps 11 and 12 in front.
            if (r->customColour == VM_EMPTY) {
                if (int e = deviceColour(ctx, r->components, &r->colour)) return code(e);
                r->step = 8;
            } else {
                r->step = r->customPath ? 11 : 13;
            }
            continue;
        case 11: {
            r->step = 13;
            // Returning the value of objoverprint leaves it to the interpreter, and step 12 then
            // runs setoverprint on the result. Without the name both steps are skipped.
            const VmValue v = lookup(ctx, SN_objoverprint);
            if (v == VM_EMPTY) continue;
            r->step = 12;
            return v;
        }
        case 12:
            r->step = 13;
            return systemOperator(ctx, SN_setoverprint);
        case 13: {
            r->step = 10;
            if (r->customColour == VM_NULL) continue;
            const VmValue c = r->customColour;
            if (!vmIsType(c, VT_ARRAY) || vmObj(c)->length <= 4) return code(E_typecheck);
            VmValue a;
            // The procedure gets exactly five elements: an array of five is shared with an extra
            // reference, a longer one is cut to its first five. A successful push takes over that
            // reference; only a failed one releases it here.
            if (vmObj(c)->length == 5) {
                objAddRef(c);
                a = c;
            } else {
                VmArray* sub = vmNewSubarray(ctx, 5, vmArr(c), 0);
                if (!sub) return code(E_VMerror);
                a = vmVal(sub);
            }
            if (int e = vmPush(ctx, a)) {
                objRelease(ctx, a);
                return code(e);
            }
            const VmValue proc = lookup(ctx, SN_setcustomimagecolorspace);
            if (proc == VM_EMPTY) return code(E_undefined);
            return proc;
        }
        case 10: {
            gs = gsCurrent(ctx);
            // Copies the graphics state's colour into the record, either as the custom colour
            // procedure left it or, for VM_NULL, as it already was.
            if (int e = colourCopy(ctx, &r->colour, 1, &gs->colour)) return code(e);
            const VmValue name = vmLiteral(r->colour.colorantName);
            bool tintZero = isName(name, SN_None, ctx);
            if (!tintZero && isName(name, SN_CCI, ctx) && vmIsType(r->colour.space, VT_ARRAY) &&
                vmObj(r->colour.space)->length > 3) {
                const VmValue e3 = objArrayGet(vmArr(r->colour.space), 3);
                VmValue first = VM_EMPTY;
                if (vmIsType(e3, VT_ARRAY) && vmObj(e3)->length > 0) first = objArrayGet(vmArr(e3), 0);
                else if (vmIsNumber(e3)) first = e3;
                float v = 1;
                tintZero = first != VM_EMPTY && vmIsNumber(first) && objGetFloat(first, &v) && v == 0;
            }
            // Zeroes the first start and increment, 4 bytes each. Step 9 recognises this pair of
            // zeros and, for a custom colour array, fills the area instead of painting a ramp.
            if (tintZero && r->samples && r->kind != BLEND_PACKED) std::memset(r->samples, 0, 8);
            r->step = 8;
            continue;
        }
        case 8: {
            r->step = 3;
            const int e = colourPreparePaint(ctx, nullptr, 0, VM_NULL, &r->colour);
            if (e == VM_PUSHED) return code(VM_PUSHED);
            if (e) return code(e);
            continue;
        }
        case 3:
            r->step = 4;
            // Runs after the gsave, so the clip it sets is undone by the grestore in step 18.
            if (r->clipProc != VM_EMPTY) return r->clipProc;
            continue;
        case 4: {
            r->step = 9;
            if (!r->clipPath) continue;
            // The current path gets a copy, because the record keeps its own and releases it in
            // blendReleaseRecord.
            PathObj* p = pathCopy(ctx, r->clipPath, 0);
            if (!p) return code(E_VMerror);
            if (int e = pathSetCurrent(ctx, p)) return code(e);
            if (int e = clipApplyCurrentPath(ctx, 0)) {
                if (e != VM_PUSHED) return code(e);
            }
            float* m = r->matrix;
            // A circle looks the same however it is turned, so a rotated square matrix can be
            // replaced by an upright one. [0 -256 256 0 0 256] has its centre at (128, 128) and a
            // side of 256, and becomes [256 0 0 -256 0 256]. The centre must be taken before the
            // axes are overwritten.
            if (r->shaped && r->shape == 0 && std::fabs(std::fabs(m[0]) - std::fabs(m[3])) < 0.01f &&
                std::fabs(std::fabs(m[1]) - std::fabs(m[2])) < 0.01f) {
                // Axis-parallel about the same centre.
                const float cx = m[4] + 0.5f * (m[0] + m[2]), cy = m[5] + 0.5f * (m[1] + m[3]);
                const float a = std::hypot(m[0], m[1]);
                m[0] = a;
                m[1] = m[2] = 0;
                m[3] = -a;
                m[4] = cx - 0.5f * a;
                m[5] = cy + 0.5f * a;
            }
            continue;
        }
        case 9: {
            const int plate = gsSeparationPlate(ctx);
            // Must come before the sample buffer is sized below, since it reduces the components
            // to one and may change the kind to packed.
            if (plate >= 0 && plate <= 4 && r->components == 4)
                if (int e = separationPlate(ctx, r, plate)) return code(e);
            // A custom colour whose ramp stays at tint 0 throughout goes to steps 14 to 16, which
            // fill the area with that tint.
            if (r->customColour != VM_EMPTY && r->customColour != VM_NULL && r->kind != BLEND_PACKED && r->samples &&
                params(r)[0] == 0 && params(r)[1] == 0) {
                r->step = 14;
                continue;
            }
            if (r->shaping != VM_EMPTY) {
                // At most 2^28 samples, so even with four components the buffer stays at 2^30
                // bytes.
                if (r->count <= 0 || r->count > (int64_t(1) << 28)) return code(E_limitcheck);
                const int64_t bytes = r->count * r->components;
                auto* buf = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes)));
                if (!buf) return code(E_VMerror);
                // The parameters stay where they are; the computed samples go to a buffer of their own.
                if (r->sampleBuffer && r->samples == r->sampleBuffer) {
                    memFree(ctx, buf);
                    return code(E_rangecheck);
                }
                memFree(ctx, r->sampleBuffer);
                r->sampleBuffer = buf;
                r->stepIndex = 0;
                if (int e = defineFrac(ctx, r)) return code(e);
                // frac for sample 0 is defined already, so the procedure's return leads straight
                // to step 6; step 5 defines it for the samples after that.
                r->step = 6;
                return r->shaping;
            }
            r->step = kPaintState;
            continue;
        }
        case 5:
            if (int e = defineFrac(ctx, r)) return code(e);
            r->step = 6;
            return r->shaping;
        case 6: {
            // Read back through the dictionary stack: the procedure shapes the ramp by redefining
            // frac, and one that leaves it alone gives the linear ramp.
            const VmValue fv = lookup(ctx, SN_frac);
            float fr = 0;
            if (fv == VM_EMPTY || !vmIsNumber(fv) || !objGetFloat(fv, &fr)) return code(E_typecheck);
            const float* p = params(r);
            const int64_t i = r->stepIndex;
            for (int c = 0; c < r->components; ++c) {
                // frac times count - 1 is a position between samples. With a start of 0.2, an
                // increment of 0.01, 51 samples and frac at 0.5, the value is 0.45, stored as byte
                // 115.
                const double v = (double(p[2 * c]) + double(fr) * double(r->count - 1) * p[2 * c + 1]) * 255.0;
                const int64_t b = roundHalfAway(v);
                r->sampleBuffer[i * r->components + c] = uint8_t(b < 0 ? 0 : b > 255 ? 255 : b);
            }
            ++r->stepIndex;
            if (r->stepIndex < r->count) {
                r->step = 5;
                continue;
            }
            // Switched only after the last sample, because until then r->samples still points at
            // the parameters each step reads.
            r->samples = r->sampleBuffer;
            r->kind = BLEND_PACKED;
            r->step = kPaintState;
            continue;
        }
        case kPaintState: {
            if (r->outerPresent) {
                // The outer matrix's area in the first sample, then the ramp.
                r->outerPresent = 0;
                // outerPresent is already cleared and the step unchanged, so if this call pushes a
                // frame, the next entry goes on to the ramp.
                const int e = devLinearBlend(ctx, r->samples, 1, r->kind, &r->colour, 0, r->outer, 8);
                if (e == VM_PUSHED) return code(VM_PUSHED);
                if (e && e != VM_NOTHANDLED) return code(e);
            }
            r->step = 17;
            const int e = paintRamp(ctx, r);
            if (e == VM_PUSHED) return code(VM_PUSHED);
            if (e) return code(e);
            continue;
        }
        case 14: {
            r->step = 15;
            const VmValue c = r->customColour;
            if (!vmIsType(c, VT_ARRAY) || vmObj(c)->length <= 4) return code(E_typecheck);
            VmValue a;
            if (vmObj(c)->length == 5) {
                objAddRef(c);
                a = c;
            } else {
                VmArray* sub = vmNewSubarray(ctx, 5, vmArr(c), 0);
                if (!sub) return code(E_VMerror);
                a = vmVal(sub);
            }
            if (int e = vmPush(ctx, a)) {
                objRelease(ctx, a);
                return code(e);
            }
            // The second operand is tint 0, so setcustomcolor gets the five-element array and a
            // zero.
            if (int e = vmPush(ctx, vmInt(0))) return code(e);
            const VmValue proc = lookup(ctx, SN_setcustomcolor);
            if (proc == VM_EMPTY) return code(E_undefined);
            return proc;
        }
        case 15: {
            r->step = 16;
            // The unit square through the blend's matrix is the area the ramp would have covered.
            const VmValue p = pathNewTransformedRect(ctx, r->matrix, 0, 0, 1, 1);
            if (vmIsCode(p)) return p;
            if (int e = pathSetCurrent(ctx, pathOf(p))) return code(e);
            return systemOperator(ctx, SN_fill);
        }
        case 16: r->step = 17; continue;
        case 17:
            r->step = 18;
            // The finish hook runs while the blend's gsave is still in force, so it sees the
            // blend's clip and colour.
            if (r->finish && r->finish->proc) {
                const int e = r->finish->proc(ctx, r->finish);
                if (e == VM_PUSHED) return code(VM_PUSHED);
                if (e && e != VM_NOTHANDLED) return code(e);
            }
            continue;
        case 18: {
            r->step = 19;
            if (!r->gsaveDone) continue;
            // Cleared before the grestore, so that an error in it does not make blendCleanup
            // restore a second time.
            r->gsaveDone = 0;
            const int e = gsRestore(ctx);
            if (e == VM_PUSHED) return code(VM_PUSHED);
            if (e && e != VM_NOTHANDLED) return code(e);
            continue;
        }
        case 19:
            r->step = 20;
            // Only after the grestore, which brings back the caller's path; a newpath before it
            // would have no lasting effect.
            if (r->newpathAtEnd) return systemOperator(ctx, SN_newpath);
            return 0;
        case 20: return 0;
        default: return code(E_VMerror);
        }
    }
}

int blendCleanup(VmFrame* f, int request) {
    // Request 2 leaves the record and the gsave as they are; any other request ends the blend and
    // releases both.
    if (request == 2) return 1;
    VmContext* ctx = f->ctx;
    BlendRecord* r = recordOf(f);
    // A blend that ends in an error leaves no gsave behind.
    if (r->gsaveDone) {
        r->gsaveDone = 0;
        gsRestore(ctx);
    }
    blendReleaseRecord(ctx, r);
    return 1;
}

// The custom2 run-length form: units of one sample (components bytes).
int decodeCustom2(const uint8_t* src, int64_t srcLen, int components, int64_t count, uint8_t* out) {
    const int64_t total = int64_t(components) * count;
    int64_t at = 0, i = 0;
    while (at < total) {
        if (i >= srcLen) return E_rangecheck;
        const int c = src[i++];
        if (c <= 128) {
            int64_t units = int64_t(c) + 1;
            for (int64_t u = 0; u < units && at < total; ++u) {
                if (i + components > srcLen) return E_rangecheck;
                std::memcpy(out + at, src + i, size_t(std::min<int64_t>(components, total - at)));
                at += components;
                i += components;
            }
        } else {
            if (i + components > srcLen) return E_rangecheck;
            const int64_t copies = 257 - c;
            for (int64_t u = 0; u < copies && at < total; ++u) {
                std::memcpy(out + at, src + i, size_t(std::min<int64_t>(components, total - at)));
                at += components;
            }
            i += components;
        }
    }
    return 0;
}

bool readFloats(VmValue arr, float* out, int n) { return objArrayToFloats(arr, out, n) != 0; }

const float* ctmOf(VmContext* ctx) { return gsCurrent(ctx)->sp.dm; }

}  // namespace

// Lengthens both axes by one unit, half of it at each end, so the centre stays put: [10 0 0 5 20
// 30] becomes [11 0 0 6 19.5 29.5]. An axis of zero length has no direction and stays zero, which
// step 1 of blendStep then treats as nothing to paint.
void blendPadMatrix(float* m) {
    const double p00x = m[4], p00y = m[5];
    const double ax = m[0], ay = m[1], bx = m[2], by = m[3];
    double ux = 0, uy = 0, vx = 0, vy = 0;
    const double la = std::hypot(ax, ay), lb = std::hypot(bx, by);
    if (la > 0) ux = ax / la, uy = ay / la;
    if (lb > 0) vx = bx / lb, vy = by / lb;
    m[4] = float(p00x - 0.5 * ux - 0.5 * vx);
    m[5] = float(p00y - 0.5 * uy - 0.5 * vy);
    m[0] = float(ax + ux);
    m[1] = float(ay + uy);
    m[2] = float(bx + vx);
    m[3] = float(by + vy);
}

// The lower limit is tested first and wins if the two conflict; an upper limit of 0 or less means
// none.
int64_t blendBoundSteps(VmContext* ctx, int64_t n) {
    const int64_t lo = upInt(ctx, UPI_MinBlendSteps), hi = upInt(ctx, UPI_MaxBlendSteps);
    if (n < lo) return lo;
    if (hi > 0 && n > hi) return hi;
    return n;
}

// Clears the record and then sets the fields whose resting value is not zero, which makes it fit
// for blendReleaseRecord even if nothing more is filled in.
void blendInitRecord(BlendRecord* r) {
    std::memset(r, 0, sizeof *r);
    r->step = 1;
    r->components = 1;
    r->shaping = VM_EMPTY;
    r->clipProc = VM_EMPTY;
    r->customColour = VM_EMPTY;
    r->colour.space = VM_NULL;
    r->colour.colorantName = VM_NULL;
    r->colour.pattern = VM_NULL;
    r->colour.attributes = VM_NULL;
    r->colour.profileIndex = -1;
}

// Drops every reference the record holds and empties most of the fields behind it. samples is only
// cleared, not freed, since it points either into sampleBuffer or at inline bytes that belong to
// the frame.
void blendReleaseRecord(VmContext* ctx, BlendRecord* r) {
    objRelease(ctx, r->clipProc);
    objRelease(ctx, r->shaping);
    objRelease(ctx, r->customColour);
    r->clipProc = r->shaping = r->customColour = VM_EMPTY;
    if (r->clipPath) pathRelease(ctx, r->clipPath);
    r->clipPath = nullptr;
    memFree(ctx, r->sampleBuffer);
    r->sampleBuffer = nullptr;
    r->samples = nullptr;
    colourRelease(ctx, &r->colour);
}

// Takes over the references and the buffer in rec whether or not it succeeds: they move into the
// frame's record, or are released here when no frame can be made. Callers must not release them
// afterwards.
int blendPush(VmContext* ctx, const BlendRecord& rec, const void* inlineBytes, size_t inlineSize) {
    const size_t inl = (inlineSize + 7) & ~size_t(7);
    VmFrame* f = vmPushFrameNamed(ctx, blendStep, blendCleanup, 0, SN_at_blend, inl + kRecordBytes);
    if (vmFrameFailed(f)) {
        BlendRecord copy = rec;
        blendReleaseRecord(ctx, &copy);
        return vmFrameCode(f);
    }
    BlendRecord* r = recordOf(f);
    *r = rec;
    if (inlineSize) {
        // The inline bytes go below the record in the same frame. samples must be set to this
        // copy, as the caller's array is gone by the time blendStep runs.
        uint8_t* at = reinterpret_cast<uint8_t*>(r) - inl;
        std::memcpy(at, inlineBytes, inlineSize);
        r->samples = at;
    }
    return VM_PUSHED;
}

// samples count kind components pad matrix shape ##_tulnblend_##
int opTulnBlend(VmContext* ctx, VmOperator*) {
    // Operands are counted from the top, with the shape at 0 and the samples at 6. They are popped
    // only once the frame is pushed, so an error leaves them on the stack.
    if (!vmHas(ctx, 7)) return E_stackunderflow;
    BlendRecord r;
    blendInitRecord(&r);
    const VmValue shape = vmLiteral(vmArg(ctx, 0));
    if (!vmIsName(shape)) return E_typecheck;
    switch (nameSystemIndex(ctx, shape)) {
    case SN_linear: break;
    case SN_radial: r.shaped = 1, r.shape = 0; break;
    case SN_square: r.shaped = 1, r.shape = 1; break;
    case SN_diamond: r.shaped = 1, r.shape = 2; break;
    default: return E_rangecheck;
    }
    float m[6];
    if (!readFloats(vmArg(ctx, 1), m, 6)) return E_typecheck;
    if (!vmIsInt(vmArg(ctx, 2))) return E_typecheck;
    r.pad = vmIntOf(vmArg(ctx, 2));
    const VmValue comps = vmArg(ctx, 3);
    VmValue custom = VM_EMPTY;
    if (vmIsInt(comps)) {
        r.components = vmIntOf(comps);
        if (r.components != 1 && r.components != 3 && r.components != 4) return E_rangecheck;
    } else if (vmIsType(comps, VT_STRING)) {
        // A string names an entry in the Transspots dictionary, whose value becomes the custom
        // colour; such a ramp has a single component, the tint.
        const VmValue spots = lookup(ctx, SN_Transspots);
        if (!vmIsType(spots, VT_DICT)) return E_typecheck;
        const VmValue key = nameFromKey(ctx, comps);
        if (vmIsCode(key)) return int(key);
        custom = dictGet(ctx, vmDictOf(spots), key);
        if (custom == VM_EMPTY) return E_typecheck;
        r.components = 1;
    } else {
        return E_typecheck;
    }
    const VmValue kind = vmLiteral(vmArg(ctx, 4));
    if (!vmIsName(kind)) return E_typecheck;
    bool custom2 = false;
    switch (nameSystemIndex(ctx, kind)) {
    case SN_linear: r.kind = 0; break;
    case SN_log: r.kind = 1; break;
    case SN_piecewise: r.kind = 2; break;
    case SN_hsb: r.kind = 3; break;
    case SN_piecewisehsb: r.kind = 4; break;
    case SN_hsbcounter: r.kind = 5; break;
    case SN_piecewisehsbcounter: r.kind = 6; break;
    case SN_double: r.kind = 7; break;
    case SN_custom: r.kind = BLEND_PACKED; break;
    case SN_custom2: r.kind = BLEND_PACKED, custom2 = true; break;
    default: return E_rangecheck;
    }
    const VmValue countV = vmArg(ctx, 5);
    if (!vmIsInteger(countV)) return E_typecheck;
    const int64_t count = vmIntValue(countV);
    if (count <= 0) return E_rangecheck;
    r.count = count;
    const VmValue samples = vmArg(ctx, 6);
    float pairs[8];
    if (r.kind == BLEND_PACKED) {
        if (!vmIsType(samples, VT_STRING)) return E_typecheck;
        // The device slots take an int count; a ramp is never longer than that.
        if (count > INT32_MAX / 4) return E_rangecheck;
        // Bytes needed after unpacking. Plain custom samples must match this length exactly.
        const int64_t need = count * r.components;
        const int64_t have = vmObj(samples)->length;
        if (!custom2 && have != need) return E_rangecheck;
        // A run unit yields at most 128 samples: a string too short for the count is refused before sizing.
        if (custom2 && (have <= 0 || need > have * 128)) return E_rangecheck;
        auto* buf = static_cast<uint8_t*>(memAlloc(ctx, size_t(need)));
        if (!buf) return E_VMerror;
        const uint8_t* src = vmStr(samples)->chars;
        const int e = custom2 ? decodeCustom2(src, have, r.components, count, buf) : (std::memcpy(buf, src, size_t(need)), 0);
        if (e) {
            memFree(ctx, buf);
            return e;
        }
        r.sampleBuffer = buf;
        r.samples = buf;
    } else {
        if (!readFloats(samples, pairs, 2 * r.components)) return E_typecheck;
    }
    gsMatrixMultiply(r.matrix, m, ctmOf(ctx));
    // The value is borrowed from the dictionary, so the record takes its own reference, which
    // blendReleaseRecord gives back.
    if (custom != VM_EMPTY) objAddRef(custom);
    r.customColour = custom;
    const int e = r.kind == BLEND_PACKED ? blendPush(ctx, r, nullptr, 0) : blendPush(ctx, r, pairs, size_t(8 * r.components));
    if (e != VM_PUSHED) return e;
    vmPop(ctx, 7);
    return VM_PUSHED;
}

// colours [geometry] top _blnd_ / _xblnd_
int opBlnd(VmContext* ctx, VmOperator* op) {
    // The variant travels in the operator's length field, set by gsBlendOperator. Bit 0 means the
    // top operand is an integer, with 2 for four components, instead of a boolean; bit 1 means a
    // geometry code lies below it.
    const int variant = op ? op->h.length : 0;
    const bool extended = (variant & 2) != 0;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue top = vmArg(ctx, 0);
    int components;
    if (variant & 1) {
        if (!vmIsInt(top)) return E_typecheck;
        components = vmIntOf(top) == 2 ? 4 : 1;
    } else {
        if (!vmIsBool(top)) return E_typecheck;
        components = vmLiteral(top) == VM_TRUE ? 4 : 1;
    }
    int at = 1;
    int geometry = -1;
    if (extended) {
        if (!vmHas(ctx, 2)) return E_stackunderflow;
        if (!vmIsInt(vmArg(ctx, 1))) return E_typecheck;
        geometry = vmIntOf(vmArg(ctx, 1));
        at = 2;
    }
    const int values = 2 * components;
    if (!vmHas(ctx, at + values)) return E_stackunderflow;
    float v[8];
    for (int i = 0; i < values; ++i)
        if (!objGetFloat(vmArg(ctx, at + values - 1 - i), &v[i])) return E_typecheck;
    BlendRecord r;
    blendInitRecord(&r);
    r.components = components;
    double largest = 0;
    for (int c = 0; c < components; ++c)
        largest = std::fmax(largest, std::fabs(double(v[components + c]) - double(v[c])));
    // The component that changes most decides the steps. With a maxblnd of 100, a change from 0.2
    // to 0.7 gives 50 steps of 0.01. At least one step remains, which keeps the division below
    // from dividing by zero.
    const double steps = largest * double(dictStackLookupReal(ctx, SN_maxblnd));
    int64_t raw = 1;
    if (steps > double(INT32_MAX))
        raw = INT32_MAX;
    else if (steps >= 0.5)
        raw = std::max<int64_t>(1, roundHalfAway(steps));
    float pairs[8];
    for (int c = 0; c < components; ++c) {
        pairs[2 * c] = v[c];
        pairs[2 * c + 1] = float((double(v[components + c]) - double(v[c])) / double(raw));
    }
    r.count = blendBoundSteps(ctx, raw + 1);
    const float* t = ctmOf(ctx);
    float* m = r.matrix;
    // Maps the unit square onto a square of 256 user units, with its origin at (0, 256), the first
    // axis running down and the second to the right. For an identity CTM this is [0 -256 256 0 0
    // 256].
    m[0] = -256 * t[2];
    m[1] = -256 * t[3];
    m[2] = 256 * t[0];
    m[3] = 256 * t[1];
    m[4] = t[4] + 256 * t[2];
    m[5] = t[5] + 256 * t[3];
    if (extended) {
        switch (geometry) {
        case 0: r.kind = 7, r.count *= 2; break;
        case 1: r.shaped = 1, r.shape = 1; break;
        case 2: r.shaped = 1, r.shape = 2; break;
        case 4: {
            r.shaped = 1;
            r.shape = 0;
            // Enlarges the circle about the same centre until it reaches the square's corners: 256
            // becomes 362, and the origin moves out by 0.2071, half the growth, on each axis. It
            // must move before the axes are scaled, since the factor applies to their old length.
            m[4] -= 0.2071f * (m[0] + m[2]);
            m[5] -= 0.2071f * (m[1] + m[3]);
            for (int i = 0; i < 4; ++i) m[i] *= 1.4142f;
            break;
        }
        default: r.shaped = 1, r.shape = 0; break;
        }
    }
    blendPadMatrix(m);
    // With a separation as the current colour, VM_NULL makes blendStep keep that colour; otherwise
    // a one-component blend uses the device gray space.
    if (components == 1) r.customColour = (gsCurrent(ctx)->colour.family & FAM_SEPARATION) ? VM_NULL : VM_EMPTY;
    const int e = blendPush(ctx, r, pairs, size_t(8 * components));
    if (e != VM_PUSHED) return e;
    vmPop(ctx, at + values);
    return VM_PUSHED;
}

// Creates each of the four operators on first use and keeps it in the globals, so later calls
// return the same value.
VmValue gsBlendOperator(VmContext* ctx, int variant) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g || variant < 0 || variant > 3) return VmValue(E_rangecheck);
    if (!g->blendOps[variant]) {
        VmOperator* op = vmNewOperatorRecord(ctx);
        if (!op) return VmValue(E_VMerror);
        op->proc = opBlnd;
        op->name = nameSystem(ctx, variant & 2 ? SN__xblnd_ : SN__blnd_);
        op->h.length = variant;
        g->blendOps[variant] = vmVal(op);
    }
    return g->blendOps[variant];
}

void gsSetSeparationPlate(VmContext* ctx, int plate) {
    // Stored one higher than given, so 0 can mean no plate: plate 0 is kept as 1, and anything
    // outside 0 to 4 turns separation off.
    if (GfxGlobals* g = gfxGlobals(ctx)) g->separationPlate = plate < 0 || plate > 4 ? 0 : plate + 1;
}

int gsSeparationPlate(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    // Takes the one off again; both missing globals and a stored 0 read as -1, which blendStep
    // takes as no separation.
    return g ? g->separationPlate - 1 : -1;
}
