// The shading image: its record and outline, the rows sent down the chain,
// and the colour evaluation every shading procedure shares.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "shadeprivate.h"

// Carries a finished shading image down the device chain and evaluates the shading's functions. A
// setup call fills the image record and its outline; shadeImageRun then copies both to a VM frame,
// whose step begins the image, has the caller's rows procedure send its rows and ends it. Between
// begin and rows the step may be suspended, so what it needs lives in the frame, not on the C
// stack. The frame also owns the outline and the work, and its cleanup releases whatever is left.
int shadeImageSetup(VmContext* ctx, ShadingRecord* s, int32_t width, int32_t height, int masked, const float* matrix,
                    const float* decode, int depth, ShadeImage* image) {
    return shadeImageSetupIn(ctx, &s->colour, s->components, width, height, masked, matrix, decode, depth, image);
}

// The record ends up pointing into the image itself (colour, decode), so an image may not be
// copied without repointing these, as shadeImageRun does. The outline is made last: a failure
// leaves the caller nothing to release.
int shadeImageSetupIn(VmContext* ctx, const ColourRecord* colour, int components, int32_t width, int32_t height,
                      int masked, const float* matrix, const float* decode, int depth, ShadeImage* image) {
    std::memset(image, 0, sizeof *image);
    image->width = width;
    image->height = height;
    image->components = components;
    image->depth = depth;
    image->masked = masked;
    std::memcpy(&image->colour, colour, sizeof image->colour);
    // The marks say how the colour was prepared under the block of its own
    // setting; the image is painted under the block in force (a pattern's
    // painting may have dropped the tables they point to): prepared afresh.
    image->colour.conversionMarks = 0;
    ImageRecord& r = image->rec;
    r.kind = masked ? 2 : 1;
    r.bitsPerComponent = depth;
    std::memcpy(r.matrix, matrix, sizeof r.matrix);
    // 1 when the axes stay put, as with 2 0 0 3; 2 when they swap, as with 0 2 3 0; 0 for a skew
    // or any other turn.
    r.orientation = matrix[1] == 0 && matrix[2] == 0 ? 1 : matrix[0] == 0 && matrix[3] == 0 ? 2 : 0;
    r.width[0] = width;
    r.rows[0] = height;
    if (masked) {
        r.width[1] = width;
        r.rows[1] = height;
    }
    r.colour = &image->colour;
    r.components = components;
    if (decode) {
        std::memcpy(image->decode, decode, sizeof(float) * size_t(2 * components));
        r.decode = image->decode;
    }
    r.intent = gsCurrent(ctx)->intent;
    const VmValue p = pathNewTransformedRect(ctx, matrix, 0, 0, float(width), float(height));
    if (vmIsCode(p)) return E_VMerror;
    image->outline = pathOf(p);
    r.outline = image->outline;
    return 0;
}

namespace {

struct ShadeRun {
    ShadeImage image;  // the record the devices below are given
    DeviceNode* target;
    ShadeRowsProc rows;
    ShadeReleaseProc release;
    // Owned by the run until cleared; release frees it.
    void* work;
    int32_t stage;  // 0 begin, 1 rows, 2 done
};

VmValue shadeRunStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ShadeRun>(f);
    ImageRecord& r = d->image.rec;
    if (d->stage == 0) {
        // Advanced before the call: after VM_PUSHED the next step goes on to the rows instead of
        // beginning the image twice.
        d->stage = 1;
        r.declined = 0;
        const int e = devForwardImageBegin(ctx, &r, d->target);
        // A converter prepares its tables first and says when the image has begun.
        if (e == VM_PUSHED) return VM_PUSHED;
        if (e) {
            d->stage = 2;
            return e == VM_NOTHANDLED ? 0 : VmValue(e);
        }
    }
    if (d->stage == 1) {
        d->stage = 2;
        // No device below took the image: nothing is delivered.
        if (r.declined || r.paintsNothing) return 0;
        // Set only once a device has taken the image, since shadeImageEnd forwards an end only
        // when this is set.
        d->image.begun = 1;
        // Tied to this one rows procedure because the mesh shadings bring a different work record,
        // whose buckets are still empty until their own step has read the vertex data.
        if (d->rows == shadeMeshWorkRows && d->work && shadeMeshWorkOffered(ctx, d->work, d->target)) {
            d->work = nullptr;
            const int end = shadeImageEnd(ctx, &d->image, d->target);
            return VmValue(end == VM_NOTHANDLED ? 0 : end);
        }
        int e = d->rows(ctx, d->work, &d->image, d->target);
        // Ends the image even when the rows failed; the rows' error is then reported ahead of the
        // end's.
        int end = shadeImageEnd(ctx, &d->image, d->target);
        if (e == VM_NOTHANDLED) e = 0;
        if (end == VM_NOTHANDLED) end = 0;
        return VmValue(e ? e : end);
    }
    return 0;
}

int shadeRunCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<ShadeRun>(f);
    VmContext* ctx = f->ctx;
    // Unwound before the image ended: the devices are left to the error's own unwinding.
    d->image.begun = 0;
    // With begun cleared this only releases the outline, and does nothing if the step has already
    // done so.
    shadeImageEnd(ctx, &d->image, d->target);
    if (d->work && d->release) d->release(ctx, d->work);
    d->work = nullptr;
    d->stage = 2;
    return 1;
}

}  // namespace

// Takes over the outline and the work whatever the result: on failure both are released here, so
// the caller must not free them afterwards. On success nothing has been painted yet; VM_PUSHED
// only means the frame is waiting to run.
int shadeImageRun(VmContext* ctx, ShadeImage* image, DeviceNode* target, ShadeRowsProc rows, ShadeReleaseProc release,
                  void* work) {
    VmFrame* f = vmPushFrameNamed(ctx, shadeRunStep, shadeRunCleanup, 0, SN_at_image, sizeof(ShadeRun));
    if (vmFrameFailed(f)) {
        image->begun = 0;
        shadeImageEnd(ctx, image, target);
        if (work && release) release(ctx, work);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<ShadeRun>(f);
    std::memcpy(&d->image, image, sizeof d->image);
    // The record points into its own image, now the frame's.
    d->image.rec.colour = &d->image.colour;
    if (d->image.rec.decode) d->image.rec.decode = d->image.decode;
    // The image counts as begun only when the step has started it.
    d->image.begun = 0;
    d->target = target;
    d->rows = rows;
    d->release = release;
    d->work = work;
    d->stage = 0;
    // The caller's copy no longer owns the outline.
    image->outline = nullptr;
    return VM_PUSHED;
}

int shadeImageRow(VmContext* ctx, ShadeImage* image, int32_t row, const uint8_t* data, const uint8_t* mask,
                  DeviceNode* target) {
    ImageRecord& r = image->rec;
    r.data = data;
    // Multiplied in 64 bits: 100 samples of 3 components take 300 bytes at depth 8 and 600 at
    // depth 16.
    r.rowBytes = int32_t(int64_t(image->width) * image->components * (image->depth / 8));
    r.firstRow = row;
    r.rowCount = 1;
    r.hasData = 1;
    r.hasMask = image->masked ? 1 : 0;
    r.maskData = image->masked ? mask : nullptr;
    // One bit a sample, rounded up to whole bytes: 100 samples take 13.
    r.maskRowBytes = image->masked ? (image->width + 7) / 8 : 0;
    r.maskRow = row;
    return devForwardImageData(ctx, &r, target);
}

// May be called again: both the begun mark and the outline are cleared as they are dealt with.
int shadeImageEnd(VmContext* ctx, ShadeImage* image, DeviceNode* target) {
    int e = 0;
    if (image->begun) {
        image->begun = 0;
        e = devForwardImageEnd(ctx, target);
    }
    if (image->outline) {
        pathRelease(ctx, image->outline);
        image->outline = nullptr;
    }
    return e;
}

// --- Colours ---------------------------------------------------------------------------------------

FuncRecord* shadeFunctionRecord(VmContext* ctx, const ShadingRecord* s, int i) {
    // A shading without functions gets null here, which callers must test for.
    if (i >= s->functionCount) return nullptr;
    return funcOf(ctx, s->functions[i]);
}

int32_t shadeStitchCount(VmContext* ctx, const ShadingRecord* s) {
    FuncRecord* f = shadeFunctionRecord(ctx, s, 0);
    if (f && f->type == 3 && f->data) return std::max<int32_t>(1, static_cast<FuncStitching*>(f->data)->k);
    return 1;
}

// Accepts either one function giving all n components or n functions giving one each; any other
// shape is undefinedresult. The inputs must fit args, so m is at most 8. With several functions,
// an error can leave the first entries of out already written.
int shadeEvaluate(VmContext* ctx, ShadingRecord* s, const float* in, int m, float* out) {
    const int n = s->components;
    float args[8];
    if (s->functionCount == 1) {
        FuncRecord* f = shadeFunctionRecord(ctx, s, 0);
        if (!f || f->n != n || f->m != m) return E_undefinedresult;
        float res[32];
        std::memcpy(args, in, sizeof(float) * size_t(m));
        FuncArgs a{args, res};
        if (int e = funcEvaluate(ctx, f, &a)) return e;
        std::memcpy(out, res, sizeof(float) * size_t(n));
        return 0;
    }
    if (s->functionCount != n) return E_undefinedresult;
    for (int i = 0; i < n; ++i) {
        FuncRecord* f = shadeFunctionRecord(ctx, s, i);
        if (!f || f->n != 1 || f->m != m) return E_undefinedresult;
        std::memcpy(args, in, sizeof(float) * size_t(m));
        float res[1];
        FuncArgs a{args, res};
        if (int e = funcEvaluate(ctx, f, &a)) return e;
        out[i] = res[0];
    }
    return 0;
}

// Samples i from first up to, not including, end, written from the start of out, so a long ramp
// can be filled in pieces. With n = 4, offset 0.5, t0 = 2 and span = 8, sample 1 lies at 1.5 / 4 =
// 0.375 and is evaluated at t = 5.
int shadeSampleFunction(VmContext* ctx, ShadingRecord* s, float* out, int64_t first, int64_t end, double n, double t0,
                        double span, double offset) {
    const int c = s->components;
    double last = 0;
    bool have = false;
    for (int64_t i = first; i < end; ++i) {
        const double f = n > 0 ? std::clamp((double(i) + offset) / n, 0.0, 1.0) : 0.0;
        const double t = t0 + f * span;
        float* o = out + (i - first) * c;
        // Clamping or a zero span repeats the same t, so the colour before it is copied instead of
        // evaluated. The have test keeps the first sample from reading in front of out.
        if (have && t == last) {
            std::memcpy(o, o - c, sizeof(float) * size_t(c));
            continue;
        }
        const float in = float(t);
        if (int e = shadeEvaluate(ctx, s, &in, 1, o)) return e;
        last = t;
        have = true;
    }
    return 0;
}

// Writes a start and a span for each component and returns true when one differs from 0 and 1,
// that is, when the image needs a Decode. A CIE-based space uses its own ranges even if
// outputRange is set.
bool shadeValueRanges(const ShadingRecord* s, float* ranges) {
    bool other = false;
    const bool cie = (s->colour.family & FAM_CIE) != 0;
    for (int i = 0; i < s->components; ++i) {
        float lo = 0, span = 1;
        if (cie) {
            lo = s->componentRange[2 * i];
            span = s->componentRange[2 * i + 1];
        } else if (s->outputRange) {
            lo = s->outputRange[2 * i];
            span = s->outputRange[2 * i + 1];
        }
        // Guarantees callers a finite, positive span to divide by; the negated test also catches
        // NaN.
        if (!(span > 0) || !std::isfinite(span) || !std::isfinite(lo)) {
            lo = 0;
            span = 1;
        }
        ranges[2 * i] = lo;
        ranges[2 * i + 1] = span;
        if (lo != 0 || span != 1) other = true;
    }
    return other;
}
