// Default blend painting and the blend sample generator.
#include "blendpaint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "colourops.h"
#include "vmcontext.h"
#include "vmcore.h"

namespace {

int32_t roundHalfAway(double v) {
    if (!(v == v)) return 0;
    v = std::clamp(v, -1e9, 1e9);
    return int32_t(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5));
}

void rgbToHsb(const float* rgb, double* hsb) {
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    const double hi = std::max({r, g, b}), lo = std::min({r, g, b}), d = hi - lo;
    double h = 0;
    if (d > 0) {
        if (hi == r)
            h = (g - b) / d;
        else if (hi == g)
            h = 2 + (b - r) / d;
        else
            h = 4 + (r - g) / d;
        h /= 6;
        if (h < 0) h += 1;
    }
    hsb[0] = h;
    hsb[1] = hi > 0 ? d / hi : 0;
    hsb[2] = hi;
}

void put(uint8_t* out, int bits, int64_t i, uint32_t v) {
    if (bits == 16)
        reinterpret_cast<uint16_t*>(out)[i] = uint16_t(v);
    else
        out[i] = uint8_t(v);
}
uint32_t get(const uint8_t* in, int bits, int64_t i) {
    return bits == 16 ? reinterpret_cast<const uint16_t*>(in)[i] : in[i];
}

// The fixed-point ramps (kinds 0, 2 and 7): 8.8 values, 0xff00 being 1.0.
struct Fixed {
    int32_t v[32], d[32];
    int c;
    void step() {
        for (int k = 0; k < c; ++k) {
            const int64_t w = int64_t(v[k]) + d[k];
            v[k] = w < 0 ? 0 : w > 0xfeff ? 0xff00 : int32_t(w);
        }
    }
    void write(uint8_t* out, int bits, int64_t sample) const {
        for (int k = 0; k < c; ++k) put(out, bits, sample * c + k, bits == 16 ? uint32_t(v[k]) : uint32_t(v[k]) >> 8);
    }
};

}  // namespace

int colourBlendComponents(const ColourRecord* record) {
    if (record->family & (FAM_SEPARATION | FAM_INDEXED)) return 1;
    // A DeviceN family's count is its alternate's; its samples are its colorants.
    if ((record->family & FAM_DEVICEN) && record->colorantCount > 0) return std::clamp(int(record->colorantCount), 1, 32);
    return std::clamp(int(record->family & FAM_COUNT), 1, 32);
}

int colourBlendBytes(VmContext* ctx, const void* data, int count, int format, const ColourRecord* record, int pad,
                     int bits, int components, const uint8_t** out, uint8_t** owned) {
    *out = nullptr;
    *owned = nullptr;
    if (format < 0 || format > BLEND_PACKED || count < 1 || !data || components < 1) return E_rangecheck;
    const size_t total = size_t(count) * size_t(components);
    if (format == BLEND_PACKED) {
        if (bits == 8) {
            *out = static_cast<const uint8_t*>(data);
            return 0;
        }
        if (bits != 16) return E_unimplemented;
        auto* b = static_cast<uint8_t*>(memAlloc(ctx, total));
        if (!b) return E_VMerror;
        for (size_t i = 0; i < total; ++i) {
            uint16_t w;
            std::memcpy(&w, static_cast<const uint8_t*>(data) + 2 * i, 2);  // native order
            b[i] = uint8_t(w >> 8);
        }
        *out = *owned = b;
        return 0;
    }
    if (colourBlendComponents(record) != components) return E_rangecheck;
    int made = count;
    bool own = false;
    const uint8_t* ramp = nullptr;
    if (int e = colourConvertSamples(ctx, data, format, record, &made, pad, &ramp, &own, nullptr, 8)) return e;
    if (made == count) {
        *out = ramp;
        *owned = own ? const_cast<uint8_t*>(ramp) : nullptr;
        return 0;
    }
    // A ramp that does not change is one colour: it goes down at the count it came with.
    auto* b = static_cast<uint8_t*>(memAlloc(ctx, total));
    if (b)
        for (int i = 0; i < count; ++i) std::memcpy(b + size_t(i) * size_t(components), ramp, size_t(components));
    if (own) memFree(ctx, const_cast<uint8_t*>(ramp));
    if (!b) return E_VMerror;
    *out = *owned = b;
    return 0;
}

void colourRgbToCmyk8(const float* rgb, uint8_t* cmyk) {
    const double k = std::min({1.0 - rgb[0], 1.0 - rgb[1], 1.0 - rgb[2]});
    const double v[4] = {1 - rgb[0] - k, 1 - rgb[1] - k, 1 - rgb[2] - k, k};
    for (int i = 0; i < 4; ++i) cmyk[i] = uint8_t(std::clamp(roundHalfAway(v[i] * 255), 0, 255));
}

void colourRgbToCmyk16(const float* rgb, uint16_t* cmyk) {
    const double k = std::min({1.0 - rgb[0], 1.0 - rgb[1], 1.0 - rgb[2]});
    const double v[4] = {1 - rgb[0] - k, 1 - rgb[1] - k, 1 - rgb[2] - k, k};
    for (int i = 0; i < 4; ++i) cmyk[i] = uint16_t(std::clamp(roundHalfAway(v[i] * 65535), 0, 65535));
}

int colourConvertSamples(VmContext* ctx, const void* samples, int type, const ColourRecord* record, int* count, int pad,
                         const uint8_t** out, bool* owned, int32_t* directions, int bits) {
    const int c = colourBlendComponents(record);
    const int n = std::max(*count, 1);
    *owned = false;
    if (type == BLEND_PACKED) {
        const auto* in = static_cast<const uint8_t*>(samples);
        *out = in;
        if (directions)
            for (int k = 0; k < c; ++k) {
                const uint32_t a = get(in, bits, k), m = get(in, bits, int64_t(n / 2) * c + k),
                               z = get(in, bits, int64_t(n - 1) * c + k);
                directions[k] = a == m && m == z ? 0 : a < z ? 1 : -1;
            }
        return 0;
    }
    if (c != 4) {
        if (type == BLEND_HSB_DOWN || type == BLEND_HSB_UP) type = BLEND_LINEAR;
        if (type == BLEND_HSB_DOWN_HELD || type == BLEND_HSB_UP_HELD) type = BLEND_HELD;
    }
    // The blend's colour parameters: a start value and an increment per
    // component, in pairs (as the blend operators and the other converters
    // take them).
    if (c < 1 || c > 32) return E_rangecheck;
    const auto* f = static_cast<const float*>(samples);
    float start[32], inc[32];
    for (int k = 0; k < c; ++k) {
        start[k] = f[2 * k];
        inc[k] = f[2 * k + 1];
    }
    auto* buf = static_cast<uint8_t*>(memAlloc(ctx, size_t(bits / 8) * size_t(c) * size_t(n)));
    if (!buf) return E_VMerror;
    *out = buf;
    *owned = true;
    const double scale = bits == 16 ? 65535.0 : 255.0;
    if (type == BLEND_LINEAR || type == BLEND_HELD || type == BLEND_MIRRORED) {
        Fixed r{};
        r.c = c;
        bool change = false;
        for (int k = 0; k < c; ++k) {
            r.v[k] = std::clamp(roundHalfAway(double(start[k]) * 65280), 0, 0xff00);
            r.d[k] = roundHalfAway(double(inc[k]) * 65280);
            change = change || r.d[k] != 0;
            if (directions) directions[k] = r.d[k] > 0 ? 1 : r.d[k] < 0 ? -1 : 0;
        }
        if (!change) {
            r.write(buf, bits, 0);
            *count = 1;
            return 0;
        }
        if (type == BLEND_LINEAR) {
            for (int i = 0; i < n; ++i) {
                r.write(buf, bits, i);
                r.step();
            }
        } else if (type == BLEND_HELD) {
            const int held = pad < 0 ? 0 : std::min(pad, n / 2);
            const int tail = pad < 0 ? std::min(-pad, n) : held;
            int i = 0;
            for (; i < held; ++i) r.write(buf, bits, i);
            for (; i < n - tail; ++i) {
                r.write(buf, bits, i);
                r.step();
            }
            for (; i < n; ++i) r.write(buf, bits, i);
        } else {
            for (int i = 0; i < n / 2; ++i) {
                r.write(buf, bits, i);
                r.write(buf, bits, n - 1 - i);
                r.step();
            }
            if (n & 1) r.write(buf, bits, n / 2);
        }
        return 0;
    }
    if (type == BLEND_LOG) {
        bool change = false;
        for (int k = 0; k < c; ++k) {
            change = change || inc[k] != 0;
            if (directions) directions[k] = inc[k] > 0 ? 1 : inc[k] < 0 ? -1 : 0;
        }
        for (int k = 0; k < c; ++k) {
            const double c0 = double(start[k]) * scale, c1 = double(inc[k]) * scale * (n - 1);
            put(buf, bits, k, uint32_t(std::clamp(roundHalfAway(c0), 0, int32_t(scale))));
            if (!change) continue;
            for (int i = 1; i < n; ++i) {
                const double v = c0 + std::log10(1 + 9.0 * i / (n - 1)) * c1;
                put(buf, bits, int64_t(i) * c + k, uint32_t(std::clamp(roundHalfAway(v), 0, int32_t(scale))));
            }
        }
        if (!change) *count = 1;
        return 0;
    }
    // HSB ramps between two CMYK colours.
    float cmykA[4], cmykB[4], rgbA[3], rgbB[3];
    for (int k = 0; k < 4; ++k) {
        cmykA[k] = start[k];
        cmykB[k] = start[k] + float(n - 1) * inc[k];
    }
    for (int k = 0; k < 3; ++k) {
        rgbA[k] = std::max(0.0f, 1 - (cmykA[k] + cmykA[3]));
        rgbB[k] = std::max(0.0f, 1 - (cmykB[k] + cmykB[3]));
    }
    double a[3], b[3];
    rgbToHsb(rgbA, a);
    rgbToHsb(rgbB, b);
    double dh = b[0] - a[0];
    if (type == BLEND_HSB_UP || type == BLEND_HSB_UP_HELD) {
        if (dh == 0) dh = 0.99;
        if (dh < 0) dh += 1;
    } else {
        if (dh == 0) dh = -0.99;
        if (dh > 0) dh -= 1;
    }
    const bool held = type == BLEND_HSB_DOWN_HELD || type == BLEND_HSB_UP_HELD;
    // A negative pad -J (a radial fill with an inner radius) holds only J end samples.
    const int hold = held && pad > 0 ? std::min(pad, n / 2) : 0;
    const int tail = !held ? 0 : pad < 0 ? int(std::min<int64_t>(-int64_t(pad), n)) : hold;
    const int ramp = n - hold - tail;
    auto sample = [&](double fraction, int64_t at) {
        double h = a[0] + dh * fraction;
        h -= std::floor(h);
        float v[3] = {float(h), float(a[1] + (b[1] - a[1]) * fraction), float(a[2] + (b[2] - a[2]) * fraction)};
        colourHsbToRgb(v);
        if (bits == 16) {
            uint16_t o[4];
            colourRgbToCmyk16(v, o);
            for (int k = 0; k < 4; ++k) put(buf, bits, at * 4 + k, o[k]);
        } else {
            uint8_t o[4];
            colourRgbToCmyk8(v, o);
            for (int k = 0; k < 4; ++k) put(buf, bits, at * 4 + k, o[k]);
        }
    };
    for (int i = 0; i < n; ++i) {
        const int j = std::clamp(i - hold, 0, std::max(ramp - 1, 0));
        sample(ramp > 1 ? double(j) / (ramp - 1) : 0.0, i);
    }
    if (directions)
        for (int k = 0; k < 4; ++k) directions[k] = 1;
    return 0;
}

// --- Painting ----------------------------------------------------------------------------------

namespace {

constexpr int kMaxOwned = 3;

// The blend's unit square under its matrix, held for the painter's length.
// Making it snaps a nearly axis-aligned matrix (or a square of a pixel or
// less) to the axes, and the blend is painted under the snapped matrix.
struct UnitSquare {
    VmContext* ctx;
    float matrix[6];
    PathObj* path;
    UnitSquare(VmContext* c, const float* m) : ctx(c) {
        std::memcpy(matrix, m, sizeof matrix);
        path = pathFromIntRectSnapMatrix(ctx, matrix, 0, 0, 1, 1);
    }
    ~UnitSquare() {
        if (path) pathRelease(ctx, path);
    }
    UnitSquare(const UnitSquare&) = delete;
    UnitSquare& operator=(const UnitSquare&) = delete;
};
// The control that asks the devices below for the part of a box they will paint.
constexpr int kClipBoundsQuery = 0x10304;

// Rows of a dithered ramp: the samples with a little noise, mirrored for falling components.
struct DitherRows {
    VmContext* ctx;
    const uint8_t* samples;
    int count, c, bits, shift;
    const int32_t* directions;
};

void ditherFill(void* user, int32_t, uint8_t* row) {
    auto* d = static_cast<DitherRows*>(user);
    const int32_t top = d->bits == 16 ? 65535 : 255;
    for (int i = 0; i < d->count; ++i)
        for (int k = 0; k < d->c; ++k) {
            int32_t noise = int32_t(colourBlendRandom(d->ctx) << 7) >> d->shift;
            if (d->directions[k] < 0) noise ^= -1;
            const int64_t at = int64_t(i) * d->c + k;
            put(row, d->bits, at, uint32_t(std::clamp<int32_t>(int32_t(get(d->samples, d->bits, at)) + noise, 0, top)));
        }
}

// A blend sent as an image: the record the devices below are given, the
// colour it points to, where its rows come from and how far they are.
// Linear blends keep it in their "@blend" frame, so that the image's begin
// may wait for the devices below (a converter running a tint transform
// first); it then owns every buffer its rows come from.
struct BlendJob {
    ImageRecord rec;
    ColourRecord colour;
    bool colourCopied;
    PathObj* outline;
    DeviceNode* node;
    int32_t width, height, y;
    int32_t stage;  // 0 begin, 1 begun, 2 rows, 3 end, 4 done
    int32_t result;
    bool begun;
    size_t rowBytes;
    const uint8_t* data;  // the one row, when rows are not filled
    void (*fill)(void* user, int32_t y, uint8_t* row);
    void* user;
    uint8_t* scratch;
    uint8_t* owned[kMaxOwned];
    DitherRows dither;
    int32_t directions[32];
};

void blendJobFree(VmContext* ctx, BlendJob* j) {
    if (!j) return;
    if (j->outline) pathRelease(ctx, j->outline);
    if (j->colourCopied) colourRelease(ctx, &j->colour);
    for (uint8_t* b : j->owned) memFree(ctx, b);
    memFree(ctx, j);
}

// Runs the job from its stage: 2 when the image's begin waits for frames of
// the devices below (the job is run again when they are done), else 0 or an
// error. No device taking images skips the blend.
int blendJobRun(VmContext* ctx, BlendJob* j) {
    for (;;) {
        switch (j->stage) {
        case 0: {
            j->stage = 1;
            j->rec.declined = 0;
            const int e = devForwardImageBegin(ctx, &j->rec, j->node);
            if (e == VM_PUSHED) return VM_PUSHED;
            if (e) {
                j->stage = 4;
                return e == VM_NOTHANDLED ? 0 : e;
            }
            continue;
        }
        case 1:
            // A converter that found no device below to take the image has left.
            j->stage = j->rec.declined || j->rec.paintsNothing ? 4 : 2;
            j->begun = j->stage == 2;
            continue;
        case 2: {
            int e = 0;
            for (; j->y < j->height && !e; ++j->y) {
                const uint8_t* row = j->data;
                if (j->fill) {
                    j->fill(j->user, j->y, j->scratch);
                    row = j->scratch;
                }
                ImageRecord& r = j->rec;
                r.data = row;
                r.rowBytes = int32_t(j->rowBytes);
                r.firstRow = j->y;
                r.rowCount = 1;
                r.hasData = 1;
                e = devForwardImageData(ctx, &r, j->node);
                if (e == VM_NOTHANDLED) e = 0;
            }
            j->result = e;
            j->stage = 3;
            continue;
        }
        case 3: {
            j->stage = 4;
            j->begun = false;
            const int end = devForwardImageEnd(ctx, j->node);
            return j->result ? j->result : end;
        }
        default: return 0;
        }
    }
}

struct BlendFrameData {
    BlendJob* job;
};

// The "@blend" frame's steps run the job from its stage: a linear blend's
// rows are its ramp (or the ramp with noise), a radial blend's are filled
// ring by ring.
VmValue colourLinearBlendStep(VmFrame* f) {
    BlendJob* j = vmFrameDataAs<BlendFrameData>(f)->job;
    const int r = blendJobRun(f->ctx, j);
    return r == VM_PUSHED ? VmValue(VM_PUSHED) : VmValue(r);
}
VmValue colourRadialBlendStep(VmFrame* f) { return colourLinearBlendStep(f); }

int colourLinearBlendCleanup(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<BlendFrameData>(f);
    // Unwound with the image begun: the devices are left to the error's own unwinding.
    blendJobFree(f->ctx, d->job);
    d->job = nullptr;
    return 1;
}

// A new job: rows x width samples mapped by m (row by row from data, rowBytes
// apart, or filled into scratch). With copy set the colour is the job's own
// copy (its tables too); otherwise a byte copy.
BlendJob* blendJobNew(VmContext* ctx, const ColourRecord* record, int c, int bits, int32_t width, int32_t height,
                      const float* m, DeviceNode* node, bool copy, int* error) {
    auto* j = static_cast<BlendJob*>(memAllocZero(ctx, sizeof(BlendJob)));
    if (!j) {
        *error = E_VMerror;
        return nullptr;
    }
    if (copy) {
        if (int e = colourCopy(ctx, &j->colour, 0, record)) {
            memFree(ctx, j);
            *error = e;
            return nullptr;
        }
        j->colourCopied = true;
    } else {
        std::memcpy(&j->colour, record, sizeof j->colour);
    }
    ImageRecord& r = j->rec;
    r.kind = 1;
    r.bitsPerComponent = bits;
    std::memcpy(r.matrix, m, sizeof r.matrix);
    r.orientation = m[1] == 0 && m[2] == 0 ? 1 : m[0] == 0 && m[3] == 0 ? 2 : 0;
    r.width[0] = width;
    r.rows[0] = height;
    r.colour = &j->colour;
    r.components = c;
    r.intent = gsCurrent(ctx)->intent;
    const VmValue p = pathNewTransformedRect(ctx, m, 0, 0, float(width), float(height));
    if (vmIsCode(p)) {
        blendJobFree(ctx, j);
        *error = E_VMerror;
        return nullptr;
    }
    j->outline = pathOf(p);
    r.outline = j->outline;
    j->node = node;
    j->width = width;
    j->height = height;
    return j;
}

// Runs a job at once, in a frame of its own: when the image's begin waits,
// the frame stays (the job runs again after the devices' frames) and 2 is
// answered; a job that cannot wait (its buffers are the caller's) takes the
// devices' frames back instead and fails. The job is freed either way.
int blendJobStart(VmContext* ctx, BlendJob* j, bool canWait, bool radial = false) {
    VmFrame* f = vmPushFrameNamed(ctx, radial ? colourRadialBlendStep : colourLinearBlendStep,
                                  colourLinearBlendCleanup, 0, SN_at_blend, sizeof(BlendFrameData));
    if (vmFrameFailed(f)) {
        blendJobFree(ctx, j);
        return vmFrameCode(f);
    }
    vmFrameDataAs<BlendFrameData>(f)->job = j;
    const int r = blendJobRun(ctx, j);
    if (r == VM_PUSHED && canWait) return VM_PUSHED;
    if (r == VM_PUSHED) {
        while (ctx->topFrame && ctx->topFrame != f) vmPopFrame(ctx);
        vmPopFrame(ctx);
        return E_unimplemented;
    }
    vmPopFrame(ctx);
    return r;
}

// Sends rows x width samples (row by row from data, rowBytes apart) as an
// image mapped by m, at once: the caller's buffers are read in place.
int sendImage(VmContext* ctx, ColourRecord* record, int c, int bits, int32_t width, int32_t height, const float* m,
              const uint8_t* data, size_t rowBytes, DeviceNode* node,
              void (*fill)(void* user, int32_t y, uint8_t* row), void* user, uint8_t* scratch) {
    int e = 0;
    BlendJob* j = blendJobNew(ctx, record, c, bits, width, height, m, node, false, &e);
    if (!j) return e;
    j->data = data;
    j->rowBytes = rowBytes;
    j->fill = fill;
    j->user = user;
    j->scratch = scratch;
    return blendJobStart(ctx, j, false);
}

}  // namespace

uint32_t colourBlendRandom(VmContext* ctx) {
    uint32_t seed = uint32_t(ctx->g->randomSeed);
    seed = 907633129u - seed * 1043968403u;
    ctx->g->randomSeed = int32_t(seed);
    const uint32_t s = seed & 0x7FFFFFFFu;
    return s ^ (s >> 10);
}


ColourFlatSampleConverter colourFlatBlendConverter = nullptr;

int colourPaintFlatBlend(VmContext* ctx, PathObj* path, const ColourRecord* record, const uint8_t* sample, int bits,
                         DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    const uint32_t fam = record->family & 0xFFFFu;
    const int n = fam == FAM_GRAY ? 1 : fam == FAM_RGB ? 3 : fam == FAM_CMYK ? 4 : 0;
    ColourRecord flat;
    std::memcpy(&flat, record, sizeof flat);
    if (n) {
        for (int k = 0; k < n; ++k) {
            const uint32_t v = get(sample, bits, k);
            uint32_t w = bits == 16 ? (v == 0xffff ? kColourOne : v) : (v * 65534 + 127) / 255;
            if (n == 4) w = kColourOne - w;  // CMYK is held inverted
            flat.familyValues[k] = uint16_t(w);
        }
        // Every position a value before the converters give the model's own
        // (a byte copy: no references are taken).
        flat.family |= FAM_NONOTIFY;
        colourUpdateDeviceValues(ctx, &flat, fam, 0, 0);
        flat.family &= ~FAM_NONOTIFY;
    }
    if (colourFlatBlendConverter) {
        const int e = colourFlatBlendConverter(ctx, record, sample, bits, &flat);
        if (e != 0 && (e != VM_NOTHANDLED || !n)) return e;
    } else if (!n) {
        return VM_NOTHANDLED;
    }
    ColourRecord saved;
    std::memcpy(&saved, &gs->colour, sizeof saved);
    std::memcpy(&gs->colour, &flat, sizeof flat);
    int e = devForwardSetColour(ctx, 0, node);
    if (e == VM_NOTHANDLED) e = 0;
    if (!e) e = devFillPath(ctx, path, 0, node);
    if (e == VM_NOTHANDLED) e = 0;
    std::memcpy(&gs->colour, &saved, sizeof saved);
    const int back = devForwardSetColour(ctx, 0, node);
    return e ? e : (back == VM_NOTHANDLED ? 0 : back);
}

int blendFillSingle(VmContext* ctx, PathObj* region, ColourRecord* record, const uint8_t* sample, int bits, int c,
                    const float* matrix, DeviceNode* node) {
    const int e = colourPaintFlatBlend(ctx, region, record, sample, bits, node);
    if (e != VM_NOTHANDLED) return e;
    return sendImage(ctx, record, c, bits, 1, 1, matrix, sample, size_t(c) * size_t(bits / 8), node, nullptr, nullptr,
                     nullptr);
}

int colourPaintLinearBlend(VmContext* ctx, const void* samples, int n, int type, ColourRecord* record, int pad,
                           const float* matrix, int bits, DeviceNode* node) {
    if (!samples || !record || !matrix || n < 1 || (bits != 8 && bits != 16)) return E_rangecheck;
    const UnitSquare square(ctx, matrix);
    if (!square.path) return E_VMerror;
    matrix = square.matrix;
    const int c = colourBlendComponents(record);
    ColourRecord copy;
    std::memcpy(&copy, record, sizeof copy);
    int count = n;
    const uint8_t* out = nullptr;
    bool owned = false;
    int32_t directions[32] = {};
    if (int e = colourConvertSamples(ctx, samples, type, &copy, &count, pad, &out, &owned, directions, bits)) return e;
    // Dithered ramps get rows of their own, each with fresh noise against banding.
    static const int ditherKey = upBoolIndex("DitherBlends");
    const bool dither = count > 1 && ditherKey >= 0 && upBool(ctx, ditherKey);
    const int32_t rows = dither ? std::max<int32_t>(8, roundHalfAway(0.75 * count)) : 1;
    // A ramp of one colour is one sample over the whole square.
    const float grid[6] = {1.0f / float(count), 0, 0, 1.0f / float(rows), 0, 0};
    float m[6];
    gsMatrixMultiply(m, grid, matrix);
    const size_t rowBytes = size_t(count) * size_t(c) * size_t(bits / 8);
    // The samples the rows come from are the painter's own: the image's
    // begin may wait for the devices below past this call.
    auto* own = owned ? const_cast<uint8_t*>(out) : static_cast<uint8_t*>(memDup(ctx, out, rowBytes));
    if (!own) return E_VMerror;
    if (count == 1) {
        // One colour: a fill of the blend's square (a family not converted as one sample of image).
        const int e = colourPaintFlatBlend(ctx, square.path, &copy, own, bits, node);
        if (e != VM_NOTHANDLED) {
            memFree(ctx, own);
            return e;
        }
    }
    int e = 0;
    BlendJob* j = blendJobNew(ctx, &copy, c, bits, count, rows, m, node, true, &e);
    if (!j) {
        memFree(ctx, own);
        return e;
    }
    j->owned[0] = own;
    j->rowBytes = rowBytes;
    if (dither) {
        GsState* gs = gsCurrent(ctx);
        j->scratch = j->owned[1] = static_cast<uint8_t*>(memAlloc(ctx, rowBytes));
        if (!j->scratch) {
            blendJobFree(ctx, j);
            return E_VMerror;
        }
        std::memcpy(j->directions, directions, sizeof j->directions);
        j->dither = DitherRows{ctx, own, count, c, bits, gs->pd && (gs->pd->flags & 0x20000000u) ? 29 : 30, j->directions};
        j->fill = ditherFill;
        j->user = &j->dither;
    } else {
        j->data = own;
    }
    return blendJobStart(ctx, j, true);
}

int32_t colourBlendStripCount(const float* m, int n, float factor) {
    const double w = std::max(std::hypot(double(m[0]), double(m[1])), std::hypot(double(m[2]), double(m[3])));
    double C = std::min({std::floor(w * factor + 0.5), w, 10.0 * n});
    if (!(C >= 2)) C = 2;
    return int32_t(std::min(C, 16384.0));
}

namespace {

// The ramp entry of cell (x, y) of a size x size raster: rings of entries from
// the rim (0) to the centre (n - 1), the first `skip` left out.
int64_t ringIndex(int n, int skip, int shape, int32_t size, int32_t x, int32_t y) {
    const double half = size / 2.0;
    const double r = std::fabs(half - (y + 0.5));
    const double dx = std::fabs(half - (x + 0.5));
    const double d = shape == BLEND_SQUARE ? std::max(dx, r) : shape == BLEND_DIAMOND ? dx + r : std::hypot(dx, r);
    const int64_t index = int64_t(n) - 1 - int64_t(std::floor(d * n / half)) - skip;
    return std::clamp<int64_t>(index, 0, std::max(n - skip, 1) - 1);
}

}  // namespace

bool blendGeometry(const float* matrix, int length, float factor, float* cellMatrix, int32_t* width, int32_t* rows) {
    const int32_t C = colourBlendStripCount(matrix, length, factor);
    const float grid[6] = {1.0f / float(C), 0, 0, 1.0f / float(C), 0, 0};
    gsMatrixMultiply(cellMatrix, grid, matrix);
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(cellMatrix[i])) return false;
    float inverse[6];
    *width = *rows = C;
    return gsMatrixInvert(inverse, cellMatrix) != 0;
}

void blendIndexRow(int n, int skip, int shape, int32_t size, int32_t k, int32_t x0, int32_t x1, int32_t* map) {
    for (int32_t x = x0; x < x1; ++x) map[x - x0] = int32_t(ringIndex(n, skip, shape, size, x, k));
}

bool colourBlendWindow(const float* cellMatrix, int32_t size, float bx0, float by0, float bx1, float by1,
                       int32_t window[4]) {
    float inverse[6];
    if (!gsMatrixInvert(inverse, cellMatrix)) return false;
    if (!gsMatrixTransformBBox(inverse, &bx0, &by0, &bx1, &by1)) return false;
    // Two cells past the box: the pixels along the image's edge may take the
    // samples of the cell beyond, and a window one cell wide there painted
    // them otherwise than a wider clip does.
    auto cell = [&](double v) { return int32_t(std::clamp(v == v ? v : 0.0, 0.0, double(size))); };
    window[0] = cell(std::floor(double(bx0)) - 2);
    window[1] = cell(std::floor(double(by0)) - 2);
    window[2] = cell(std::ceil(double(bx1)) + 2);
    window[3] = cell(std::ceil(double(by1)) + 2);
    return window[2] > window[0] && window[3] > window[1];
}

void colourRadialBlendRow(const uint8_t* samples, int n, int skip, int c, int bits, int shape, int32_t size, int32_t y,
                          uint8_t* row) {
    for (int32_t x = 0; x < (size + 1) / 2; ++x) {
        const int64_t index = ringIndex(n, skip, shape, size, x, y);
        for (int k = 0; k < c; ++k) {
            const uint32_t v = get(samples, bits, index * c + k);
            put(row, bits, int64_t(x) * c + k, v);
            put(row, bits, int64_t(size - 1 - x) * c + k, v);
        }
    }
}

namespace {

struct RadialRows {
    const uint8_t* samples;
    int n, skip, c, bits, shape;
    int32_t size, x0, y0, width;
    uint8_t* full;
    // The image's matrix and the device box the clip can show, when there
    // is a clip: rows whose parallelogram lies outside it are sent blank.
    float matrix[6];
    float showBox[4];
    bool clipped;
};

// Whether row y's parallelogram, a margin wider, misses the box: nothing the
// row paints can show, so its ring need not be worked out.
bool radialRowHidden(const RadialRows& r, int32_t y) {
    if (!r.clipped) return false;
    const float* m = r.matrix;
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (const float u : {0.0f, float(r.width)})
        for (const float v : {float(y), float(y) + 1.0f}) {
            const float dx = m[0] * u + m[2] * v + m[4], dy = m[1] * u + m[3] * v + m[5];
            x0 = std::min(x0, dx);
            x1 = std::max(x1, dx);
            y0 = std::min(y0, dy);
            y1 = std::max(y1, dy);
        }
    const float margin = 2.0f;
    return x1 + margin < r.showBox[0] || x0 - margin > r.showBox[2] || y1 + margin < r.showBox[1] ||
           y0 - margin > r.showBox[3];
}

void radialFill(void* user, int32_t y, uint8_t* row) {
    auto* r = static_cast<RadialRows*>(user);
    if (radialRowHidden(*r, y)) {
        std::memset(row, 0, size_t(r->width) * size_t(r->c) * size_t(r->bits / 8));
        return;
    }
    colourRadialBlendRow(r->samples, r->n, r->skip, r->c, r->bits, r->shape, r->size, r->y0 + y, r->full);
    const size_t px = size_t(r->c) * size_t(r->bits / 8);
    std::memcpy(row, r->full + size_t(r->x0) * px, size_t(r->width) * px);
}

// The device box of a clip shape (ends exclusive), or one wider than any
// page without a shape.
void clipWindowBox(const ShapeObj* clipShape, float box[4]) {
    if (clipShape) {
        box[0] = float(clipShape->xmin);
        box[1] = float(clipShape->ymin);
        box[2] = float(clipShape->xmax);
        box[3] = float(clipShape->ymax);
    } else {
        box[0] = box[1] = -1e6f;
        box[2] = box[3] = 1e6f;
    }
}

}  // namespace

bool colourRadialWindowBox(VmContext* ctx, float box[4]) {
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return false;
    const auto* clipShape = reinterpret_cast<const ShapeObj*>(uintptr_t(clip));
    if (clipShape && (clipShape->bandCount <= 1 || clipShape->xmin >= clipShape->xmax || clipShape->ymin >= clipShape->ymax))
        return false;
    clipWindowBox(clipShape, box);
    return true;
}

int colourPaintRadialBlend(VmContext* ctx, const void* samples, int n, int type, ColourRecord* record, int pad,
                           const float* matrix, int bits, float factor, int skip, int shape, DeviceNode* node) {
    return colourPaintRadialBlendIn(ctx, samples, n, type, record, pad, matrix, bits, factor, skip, shape, nullptr,
                                    node);
}

int colourPaintRadialBlendIn(VmContext* ctx, const void* samples, int n, int type, ColourRecord* record, int pad,
                             const float* matrix, int bits, float factor, int skip, int shape, const float* windowBox,
                             DeviceNode* node) {
    if (!samples || !record || !matrix || n < 1 || (bits != 8 && bits != 16) || skip < 0 || skip >= n)
        return E_rangecheck;
    const VmValue clip = clipCurrentShape(ctx);
    if (vmIsCode(clip)) return int(clip);
    const auto* clipShape = reinterpret_cast<const ShapeObj*>(uintptr_t(clip));
    // Shape bounds end exclusive.
    if (clipShape && (clipShape->bandCount <= 1 || clipShape->xmin >= clipShape->xmax || clipShape->ymin >= clipShape->ymax))
        return 0;
    const UnitSquare square(ctx, matrix);
    if (!square.path) return E_VMerror;
    matrix = square.matrix;
    const int c = colourBlendComponents(record);
    ColourRecord copy;
    std::memcpy(&copy, record, sizeof copy);
    int count = type == BLEND_PACKED ? n - skip : n;
    const uint8_t* out = nullptr;
    bool owned = false;
    if (int e = colourConvertSamples(ctx, samples, type, &copy, &count, pad, &out, &owned, nullptr, bits)) return e;
    auto done = [&](int e) {
        if (owned) memFree(ctx, const_cast<uint8_t*>(out));
        return e;
    };
    if (count == 1) return done(blendFillSingle(ctx, square.path, &copy, out, bits, c, matrix, node));
    const int ramp = type == BLEND_PACKED ? n : count;
    // Blends that step at a reference resolution below the render resolution
    // (anti-aliased separations) get a raster of that resolution.
    if (const GsState* gs = gsCurrent(ctx); gs && gs->pd && gs->pd->blendDivisor > 0) factor /= gs->pd->blendDivisor;
    int32_t C = 0, rows = 0;
    float m[6];
    // Leading samples skipped leave the rings of the rest, ramp forms alike.
    if (!blendGeometry(matrix, ramp - skip, factor, m, &C, &rows)) return done(0);
    // The window of the raster the clip can show (or the box given: the
    // clip's when the blend was made, so that a band or tile area played
    // under a clip of its own paints the raster of the same window).
    float box[4];
    if (windowBox) {
        std::memcpy(box, windowBox, sizeof box);
    } else {
        clipWindowBox(clipShape, box);
        // A chain that tests clips may paint less than the clip shows (a band
        // or tile area): the devices below narrow the box.
        if (const GsState* gs = gsCurrent(ctx); gs && (gs->devFlags & DEV_CLIP_TEST)) {
            int32_t q[4];
            for (int i = 0; i < 4; ++i) q[i] = int32_t(std::clamp(box[i], -1e9f, 1e9f));
            const int r = devForwardControl(ctx, kClipBoundsQuery, q, sizeof q, node);
            if (r && r != VM_NOTHANDLED) return done(r);
            for (int i = 0; i < 4; ++i) box[i] = float(q[i]);
            if (q[0] >= q[2] || q[1] >= q[3]) return done(0);  // they paint none of it
        }
    }
    int32_t w[4];
    if (!colourBlendWindow(m, C, box[0], box[1], box[2], box[3], w)) return done(0);
    const int32_t wx0 = w[0], wy0 = w[1], wx1 = w[2], wy1 = w[3];
    const float shift[6] = {1, 0, 0, 1, float(wx0), float(wy0)};
    float wm[6];
    gsMatrixMultiply(wm, shift, m);
    // The rows' state, the ramp and the full raster row are the job's own:
    // the image's begin may wait for the devices below past this call.
    const size_t px = size_t(c) * size_t(bits / 8);
    const size_t rampBytes = size_t(count) * px;
    const size_t head = (sizeof(RadialRows) + 15) & ~size_t(15);
    auto* block = static_cast<uint8_t*>(memAlloc(ctx, head + rampBytes + size_t(C) * px));
    auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(wx1 - wx0) * px));
    if (!block || !row) {
        memFree(ctx, block);
        memFree(ctx, row);
        return done(E_VMerror);
    }
    auto* rr = new (block) RadialRows{};
    uint8_t* ownRamp = block + head;
    std::memcpy(ownRamp, out, rampBytes);
    *rr = RadialRows{ownRamp, ramp, skip, c, bits, shape, C, wx0, wy0, wx1 - wx0,
                     ownRamp + rampBytes, {}, {}, clipShape != nullptr};
    std::memcpy(rr->matrix, wm, sizeof rr->matrix);
    clipWindowBox(clipShape, rr->showBox);
    int e = 0;
    BlendJob* j = blendJobNew(ctx, &copy, c, bits, wx1 - wx0, wy1 - wy0, wm, node, true, &e);
    if (!j) {
        memFree(ctx, block);
        memFree(ctx, row);
        return done(e);
    }
    j->owned[0] = block;
    j->owned[1] = row;
    j->rowBytes = size_t(wx1 - wx0) * px;
    j->fill = radialFill;
    j->user = rr;
    j->scratch = row;
    return done(blendJobStart(ctx, j, true, true));
}

namespace {

int defaultLinear(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int bits, DeviceNode* node) {
    return colourPaintLinearBlend(ctx, data, count, format, colour, pad, static_cast<const float*>(geometry), bits, node);
}

// The chain's radial call carries the shape, the bits and the leading samples to skip.
int defaultRadial(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                  const void* geometry, int shape, int bits, int64_t skip, DeviceNode* node) {
    if (skip < 0 || skip > INT32_MAX) return E_rangecheck;
    return colourPaintRadialBlend(ctx, data, count, format, colour, pad, static_cast<const float*>(geometry), bits, 1.0f,
                                  int(skip), shape, node);
}

}  // namespace

void colourInstallBlendPainters() {
    devDefaultLinearBlend = defaultLinear;
    devDefaultRadialBlend = defaultRadial;
}
