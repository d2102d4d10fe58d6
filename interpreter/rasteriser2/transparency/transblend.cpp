// The blend dispatcher: one span in the calling thread, or long spans in
// equal slices on the context's worker slots; the soft-light table; the
// set-luminosity routine of the non-separable modes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "transparency.h"

namespace {

// Pixel count up to and including which a span stays in the calling thread.
constexpr int32_t kSerialLimit = 12000;

// What one worker needs for its slice: a private copy of the span, so that counts and uniform
// results do not collide, and the event that reports its end. The dispatcher owns the array and
// frees it after the last wait.
struct WorkSlice {
    VmContext* ctx;
    TransState* state;
    BlendSpan span;
    BlendFunction builtIn;
    BlendFunction host;
    void* event;
};

int32_t roundHalfAway(double v) { return int32_t(v < 0 ? v - 0.5 : v + 0.5); }

// Writes the single header of a span whose inputs have no per-pixel headers. Each word is the
// union of the backdrop's and the source's. Backdrop removal instead repeats the backdrop's words
// 2 and 3 in both halves, so {a, b, c, d} gives {c, d, c, d}. A null resultAlpha means no header
// is wanted.
void writeResultHeader(BlendSpan* span, BlendFunction fn) {
    if (!span->resultAlpha) return;
    const uint16_t* b = span->backdropAlpha;
    const uint16_t* s = span->sourceAlpha;
    if (fn == transBlendRemoveBackdrop) {
        const uint16_t w2 = b[2], w3 = b[3];
        span->resultAlpha[0] = span->resultAlpha[2] = w2;
        span->resultAlpha[1] = span->resultAlpha[3] = w3;
        return;
    }
    uint16_t h[4];
    for (int i = 0; i < 4; ++i) h[i] = uint16_t(transUnion(b[i], s[i]));
    std::memcpy(span->resultAlpha, h, sizeof h);
}

}  // namespace

// Builds two curves of 257 entries in one block, once per state. Entries 0 to 256 hold ln(i/256)
// scaled so that i = 1 gives 65535 and i = 256 gives 0. Entries 257 to 513 hold the falling
// exponential, where i = 128 gives 65534/16, rounded to 4096. On failure the state keeps its null
// pointer, so a later call tries again.
int transBuildSoftLightTable(VmContext* ctx, TransState* state) {
    if (state->softLightTable) return 0;
    auto* t = static_cast<int32_t*>(memAlloc(ctx, 514 * sizeof(int32_t)));
    if (!t) return E_VMerror;
    // The logarithm of 0 is infinite, so a fixed value beyond the rest of the curve stands here.
    t[0] = 0x20000;
    const float lnMin = float(std::log(1.0 / 256.0));
    for (int i = 1; i <= 256; ++i) {
        const float l = float(std::log(double(i) / 256.0));
        const float q = (65535.0f * l) / lnMin;
        t[i] = roundHalfAway(double(q));
    }
    t[257] = 0xfffe;
    for (int i = 1; i <= 255; ++i) {
        const double e = double(i) * double(lnMin) / 256.0;
        const float v = float(65534.0 * std::exp(e));
        t[257 + i] = roundHalfAway(double(v));
    }
    // Set to 0 by hand: the formula would end at 256.
    t[513] = 0;
    state->softLightTable = t;
    return 0;
}

void transFreeSoftLightTable(VmContext* ctx, TransState* state) {
    if (!state) return;
    memFree(ctx, state->softLightTable);
    state->softLightTable = nullptr;
}

// Runs one slice on a worker. The built-in function follows the host's unless the host answers
// VM_NOTHANDLED. The event is set whatever the blend returned, because the dispatcher waits on it
// before it frees the slices.
int transBlendWorkItem(void* arg) {
    auto* slice = static_cast<WorkSlice*>(arg);
    int r = 0;
    if (slice->host) r = slice->host(slice->ctx, slice->state, &slice->span);
    if (r != VM_NOTHANDLED && slice->builtIn) r = slice->builtIn(slice->ctx, slice->state, &slice->span);
    if (osSetEvent(slice->ctx, slice->event) != 0) return E_unregistered;
    return r;
}

// Blends one span. The host function, when given, decides which mode counts as running, both for
// the source-over test and for the shared header. Short spans, source-over and contexts with fewer
// than two workers stay serial; the rest is cut into one slice per worker.
int transRunBlend(VmContext* ctx, TransState* state, BlendSpan* span, BlendFunction builtIn, BlendFunction host) {
    if (span->componentCount > kMaxColourWords || span->componentCount < 0) return E_limitcheck;
    // Built before any slice is queued, so the workers find the table ready and none of them has
    // to allocate it.
    if ((builtIn == transBlendSoftLight || host == transBlendSoftLight) && !state->softLightTable) {
        const int e = transBuildSoftLightTable(ctx, state);
        if (e) return e;
    }
    const BlendFunction running = host ? host : builtIn;
    const bool sourceOver = running == transBlendSourceOver;
    const VmWorkerRecord* workers = ctx ? ctx->workers : nullptr;
    const uint32_t W = workers ? workers->count : 0;
    if (span->pixelCount <= kSerialLimit || sourceOver || W < 2) {
        int r = 0;
        if (host) r = host(ctx, state, span);
        if (r == VM_NOTHANDLED) {
            r = 0;
        } else if (builtIn) {
            r = builtIn(ctx, state, span);
        }
        // Source-over leaves here and so skips the shared header written at the end.
        if (sourceOver) return r;
        if (r) return r;
    } else {
        auto* slices = static_cast<WorkSlice*>(memAllocZero(ctx, sizeof(WorkSlice) * W));
        if (!slices) return E_VMerror;
        const bool perPixel = span->backdropAlphaStride != 0 || span->sourceAlphaStride != 0;
        // The division rounds down and the last slice takes the rest: 12001 pixels on 4 workers
        // give three slices of 3000 and one of 3001.
        const uint32_t L = uint32_t(span->pixelCount) / W;
        const size_t resultStep = size_t(span->componentCount) + (perPixel ? 4 : 0);
        int failure = 0;
        uint32_t queued = 0;
        for (uint32_t k = 0; k < W; ++k) {
            int slot = 0;
            // Waits for a free slot. Slice k runs on whichever slot comes free, so k and slot may
            // differ.
            if (osWaitEvents(ctx, 0, &slot, nullptr) != 0 || slot < 0 || uint32_t(slot) >= W) {
                failure = E_unregistered;
                break;
            }
            WorkSlice& s = slices[k];
            const size_t c = size_t(k) * L;
            s.ctx = ctx;
            s.state = state;
            // Copies just the members ahead of uniformColour; the slice's own uniform colour stays
            // zeroed until a blend function writes it.
            std::memcpy(&s.span, span, offsetof(BlendSpan, uniformColour));
            // Offsets count 16-bit words. A stride of 0 keeps all slices on the one shared colour.
            // With RGB and per-pixel headers a result pixel takes 7 words, so slice 1 of
            // 3000-pixel slices starts at word 21000.
            s.span.backdropColour = span->backdropColour + c * size_t(span->backdropColourStride);
            s.span.sourceColour = span->sourceColour + c * size_t(span->sourceColourStride);
            s.span.resultPixels = span->resultPixels + c * resultStep;
            if (perPixel) {
                s.span.backdropAlpha = span->backdropAlpha + c * size_t(span->backdropAlphaStride);
                s.span.sourceAlpha = span->sourceAlpha + c * size_t(span->sourceAlphaStride);
            }
            s.span.pixelCount = int32_t(k == W - 1 ? uint32_t(span->pixelCount) - (W - 1) * L : L);
            s.span.resultUniform = 0;
            s.builtIn = builtIn;
            s.host = host;
            s.event = workers->events[slot];
            // The slot's event is reset by the queueing itself.
            if (osQueueWork(ctx, uint32_t(slot), transBlendWorkItem, &s) != 0) {
                failure = E_unregistered;
                break;
            }
            ++queued;
        }
        // Every queued slice ends before the slices or the span's pixels go.
        if (osWaitEvents(ctx, 1, nullptr, nullptr) != 0 && !failure) failure = E_unregistered;
        if (failure) {
            memFree(ctx, slices);
            return failure;
        }
        // The whole span is uniform only if each slice is and all of them found the same colour;
        // two slices uniform in different colours clear the flag.
        span->resultUniform = 1;
        for (uint32_t k = 0; k < W && span->resultUniform; ++k)
            if (!slices[k].span.resultUniform) span->resultUniform = 0;
        const size_t cw = size_t(span->componentCount) * 2;
        if (span->resultUniform && W > 1)
            for (uint32_t k = 1; k < W; ++k)
                if (std::memcmp(slices[k].span.uniformColour, slices[0].span.uniformColour, cw) != 0) {
                    span->resultUniform = 0;
                    break;
                }
        if (span->resultUniform) std::memcpy(span->uniformColour, slices[0].span.uniformColour, cw);
        (void)queued;
        memFree(ctx, slices);
    }
    if (span->backdropAlphaStride == 0 && span->sourceAlphaStride == 0) writeResultHeader(span, running);
    return 0;
}

// Blends the parts of a row named by begin and end pairs, up to a negative begin. The runs {2, 5,
// 8, 8, 10, 12, -1} blend pixels 2 to 4, skip the empty pair and blend pixels 10 and 11. Each run
// goes through transRunBlend on a private span, and the first error ends the row.
int transRunBlendRows(VmContext* ctx, TransState* state, const int32_t* runs, BlendSpan* span, BlendFunction builtIn,
                      BlendFunction host) {
    auto* priv = static_cast<BlendSpan*>(memAlloc(ctx, sizeof(BlendSpan)));
    if (!priv) return E_VMerror;
    std::memcpy(priv, span, offsetof(BlendSpan, uniformColour));
    const bool perPixel = span->backdropAlphaStride != 0 || span->sourceAlphaStride != 0;
    const size_t step = size_t(span->componentCount) + (perPixel ? 4 : 0);
    // Runs write the shared header here, and it reaches the caller only after all have succeeded.
    // The caller's header is loaded first, so a row with no runs gives it back unchanged.
    uint16_t header[4] = {0, 0, 0, 0};
    if (!perPixel && span->resultAlpha) std::memcpy(header, span->resultAlpha, sizeof header);
    int r = 0;
    bool first = true;
    const size_t cw = size_t(span->componentCount > 0 ? span->componentCount : 0) * 2;
    for (const int32_t* run = runs; run && run[0] >= 0; run += 2) {
        const size_t f = size_t(run[0]);
        if (run[1] <= run[0]) continue;
        priv->backdropAlpha = span->backdropAlpha + f * size_t(span->backdropAlphaStride);
        priv->sourceAlpha = span->sourceAlpha + f * size_t(span->sourceAlphaStride);
        priv->backdropColour = span->backdropColour + f * size_t(span->backdropColourStride);
        priv->sourceColour = span->sourceColour + f * size_t(span->sourceColourStride);
        priv->resultPixels = span->resultPixels + f * step;
        // With per-pixel headers, the header is the first four words of the result pixel itself.
        priv->resultAlpha = perPixel ? span->resultPixels + f * step : header;
        priv->pixelCount = run[1] - run[0];
        priv->resultUniform = 0;
        r = transRunBlend(ctx, state, priv, builtIn, host);
        if (r) break;
        // The first run sets the row's uniform colour; later runs can only clear the flag, by
        // being mixed or of another colour.
        if (first) {
            span->resultUniform = priv->resultUniform;
            std::memcpy(span->uniformColour, priv->uniformColour, cw);
            first = false;
        } else if (!priv->resultUniform || std::memcmp(priv->uniformColour, span->uniformColour, cw) != 0) {
            span->resultUniform = 0;
        }
    }
    if (!r && !perPixel && span->resultAlpha) std::memcpy(span->resultAlpha, header, sizeof header);
    memFree(ctx, priv);
    return r;
}

// The weights add up to 256 and 128 rounds the shift, so a gray (v, v, v) gives exactly v.
int32_t transBlendLum(const int32_t* c) { return (77 * c[0] + 150 * c[1] + 29 * c[2] + 128) >> 8; }

// Shifts c by the difference in luminosity, then pulls the components towards the luminosity until
// they fit 0 to 0xfffe. For c = (60000, 0, 0) and a gray l of 30000, the shift is 11953 and gives
// (71953, 11953, 11953). The excess is then scaled by 35534/41953, giving (65534, 14715, 14715).
// The arithmetic is 64-bit because the products can pass the signed 32-bit range.
void transBlendSetLum(const int32_t* c, const int32_t* l, int32_t* out) {
    const int32_t d = transBlendLum(l) - transBlendLum(c);
    int64_t v[3] = {int64_t(c[0]) + d, int64_t(c[1]) + d, int64_t(c[2]) + d};
    const int32_t t[3] = {int32_t(v[0]), int32_t(v[1]), int32_t(v[2])};
    const int64_t lum = transBlendLum(t);
    const int64_t n = std::min({v[0], v[1], v[2]});
    const int64_t x = std::max({v[0], v[1], v[2]});
    if (n < 0) {
        int64_t q = lum - n;
        if (q == 0) q = 1;
        for (auto& e : v) e = lum + (lum * (e - lum)) / q;
    }
    if (x > 0xfffe) {
        int64_t q = x - lum;
        if (q == 0) q = 1;
        const int64_t p = 0xfffe - lum;
        for (auto& e : v) e = lum + ((e - lum) * p) / q;
    }
    for (int i = 0; i < 3; ++i) out[i] = int32_t(v[i]);
}
