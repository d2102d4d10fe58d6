// Sampling rasters into the source layer through the inverse of their
// matrix, serially or in row bands on the worker slots, and applying soft
// masks to layers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "transparency.h"

namespace {

// Affine map from composite pixels to raster samples, applied to row vectors: x' = x*m[0] + y*m[2]
// + m[4], and y' likewise from m[1], m[3] and m[5]. maxX and maxY are the last column and row in
// 16.16, so a position clamped to them has no fraction.
struct Mapping {
    double m[6];
    int64_t maxX, maxY;
    int32_t srcWidth;
};

// Rounds to 16.16, halves away from zero: 1.5 gives 98304. The range test is written negated so
// that NaN fails it as well; whatever fails comes back as INT32_MIN, which sampleIndex then clamps
// to 0.
int64_t fixed16(double v) {
    const double s = v * 65536.0;
    if (!(s > -2147483648.0 && s < 2147483647.0)) return INT32_MIN;
    return int64_t(s < 0 ? s - 0.5 : s + 0.5);
}

// Inverts a 2x3 matrix in doubles. A zero or non-finite determinant returns false with out
// untouched. With r = [2 0 0 2 10 0] the determinant is 4, out[0] is 0.5 and out[4] is -5, so x =
// 10 goes back to 0.
bool invert(const float* r, double* out) {
    const double det = double(r[0]) * r[3] - double(r[1]) * r[2];
    if (det == 0 || !std::isfinite(det)) return false;
    out[0] = r[3] / det;
    out[1] = -r[1] / det;
    out[2] = -r[2] / det;
    out[3] = r[0] / det;
    out[4] = (double(r[2]) * r[5] - double(r[3]) * r[4]) / det;
    out[5] = (double(r[1]) * r[4] - double(r[0]) * r[5]) / det;
    return true;
}

// Composite pixel space to raster sample space: the composite matrix, then
// the inverse of the raster's. An image's raster is reached through the
// whole image's matrix, less its first kept sample: which sample a pixel
// takes does not depend on the samples kept.
bool mappingOf(const float* composite, const RasterObject* r, Mapping* mp) {
    const int32_t width = r->width, height = r->height;
    double inv[6];
    if (!invert(r->hasWhole ? r->whole : r->matrix, inv) || width <= 0 || height <= 0) return false;
    if (r->hasWhole) {
        inv[4] -= double(r->firstColumn);
        inv[5] -= double(r->firstRow);
    }
    const double* c = nullptr;
    double cm[6];
    for (int i = 0; i < 6; ++i) cm[i] = composite[i];
    c = cm;
    double* m = mp->m;
    m[0] = c[0] * inv[0] + c[1] * inv[2];
    m[1] = c[0] * inv[1] + c[1] * inv[3];
    m[2] = c[2] * inv[0] + c[3] * inv[2];
    m[3] = c[2] * inv[1] + c[3] * inv[3];
    m[4] = c[4] * inv[0] + c[5] * inv[2] + inv[4];
    m[5] = c[4] * inv[1] + c[5] * inv[3] + inv[5];
    mp->maxX = int64_t(width - 1) * 65536;
    mp->maxY = int64_t(height - 1) * 65536;
    mp->srcWidth = width;
    return true;
}

// A row's start in sample space (as doubles); column i is reached from it
// by samplePoint. Each pixel's position is computed on its own: stepped in
// 16.16 from the row's start, the rounding carried along the row made the
// sample a pixel takes depend on where its region began, and the pixels
// of a region cut into tile areas came out otherwise than the whole's.
struct RowStart {
    double x, y;
};
// Position of column 0 in row r. Pixels are sampled at their centre, (0.5, r + 0.5), or at their
// corner, (0, r), where an image is interpolated between neighbouring samples.
RowStart rowStart(const Mapping& mp, int32_t r, bool corner) {
    const double px = corner ? 0.0 : 0.5, py = corner ? double(r) : double(r) + 0.5;
    return {px * mp.m[0] + py * mp.m[2] + mp.m[4], px * mp.m[1] + py * mp.m[3] + mp.m[5]};
}
inline void samplePoint(const Mapping& mp, const RowStart& s, int32_t i, int64_t* X, int64_t* Y) {
    *X = fixed16(s.x + double(i) * mp.m[0]);
    *Y = fixed16(s.y + double(i) * mp.m[1]);
}

// Index of a whole pixel, not of a word: the caller multiplies by the samples per pixel. Positions
// outside the raster take its edge sample. With srcWidth 10, X = 2.5 and Y = 1 in 16.16 give 2 +
// 10 = 12. cx returns the clamped X, whose fraction serves interpolation.
inline size_t sampleIndex(const Mapping& mp, int64_t X, int64_t Y, int64_t* cx) {
    X = std::clamp<int64_t>(X, 0, mp.maxX);
    Y = std::clamp<int64_t>(Y, 0, mp.maxY);
    if (cx) *cx = X;
    return size_t(X >> 16) + size_t(Y >> 16) * size_t(mp.srcWidth);
}

// The ROWS kinds read a coverage sample ahead of each pixel's colours, the IMAGE kinds have
// colours only, and W_LAYER copies whole pixels with their headers. The 8 or 16 is the sample
// width; W_LAYER reads 16-bit words.
enum Worker { W_ROWS8, W_ROWS16, W_IMAGE8, W_IMAGE16, W_LAYER };

// One band's job and its result. transSampleSource fills a template and copies it for each band;
// the copies differ in firstRow, rowCount, out and event. runRows writes back uniform and first,
// so bands share no field that is written.
struct SampleBlock {
    VmContext* ctx;
    CompositeContext* cc;
    const PaintNode* paint;
    int interpolate;
    uint16_t fill;
    Mapping map;
    int32_t firstRow, rowCount;
    const RasterObject* raster;
    uint16_t* out;
    int32_t single;
    int32_t C;
    const int32_t* componentMap;
    uint32_t alpha;
    int32_t mapLength;
    int32_t colourSamples;
    int32_t extraWords;
    int32_t headerWords;
    int32_t samplesPerPixel;
    int32_t outWords;
    int32_t worker;
    int32_t pendingMask;
    uint8_t uniform;
    uint16_t first[kMaxColourWords];
    void* event;
};

// 0xffff is kept free as the fill of an overprinting paint, which the soft mask code passes
// through unscaled; a sampled value that reaches it is lowered to 0xfffe.
inline uint16_t capWord(uint64_t v) { return v >= 0xffff ? 0xfffe : uint16_t(v); }

// Samples rowCount rows of W pixels into out, outWords per pixel. The raster, the paint and the
// map are only read, so bands may run at the same time as long as their output ranges do not
// overlap.
void runRows(SampleBlock* b) {
    const RasterObject* r = b->raster;
    const bool wide = b->worker == W_ROWS16 || b->worker == W_IMAGE16 || b->worker == W_LAYER;
    const auto* s8 = static_cast<const uint8_t*>(r->samples);
    const auto* s16 = static_cast<const uint16_t*>(r->samples);
    const int32_t W = b->cc->image.width;
    const int32_t C = b->C;
    const int32_t spp = b->samplesPerPixel;
    const bool coverage = b->worker == W_ROWS8 || b->worker == W_ROWS16;
    uint16_t* out = b->out;
    bool any = false;
    b->uniform = 1;
    for (int32_t row = b->firstRow; row < b->firstRow + b->rowCount; ++row) {
        const RowStart start = rowStart(b->map, row, !coverage && b->worker != W_LAYER && b->interpolate);
        for (int32_t i = 0; i < W; ++i, out += b->outWords) {
            int64_t X, Y;
            samplePoint(b->map, start, i, &X, &Y);
            int64_t cx = 0;
            const size_t at = sampleIndex(b->map, X, Y, &cx) * size_t(spp);
            uint16_t* colour = out + b->headerWords;
            auto sample = [&](int32_t k) -> uint32_t { return wide ? s16[at + size_t(k)] : s8[at + size_t(k)]; };
            if (b->worker == W_LAYER) {
                for (int32_t k = 0; k < spp; ++k) out[k] = uint16_t(sample(k));
                b->uniform = 0;
                continue;
            }
            if (coverage) {
                if (sample(0) == 0) {
                    std::memset(out, 0, size_t(b->outWords) * 2);
                } else {
                    out[0] = uint16_t(b->alpha);
                    out[1] = b->paint->header[1];
                    out[2] = b->paint->header[2];
                    out[3] = b->paint->header[3];
                    auto value = [&](uint32_t s) -> uint16_t {
                        // Times 257 widens 8 bits to 16, and alpha has 0x8000 as one: sample 255
                        // at full alpha gives 65535, which is capped to 0xfffe.
                        if (!wide) return capWord((uint64_t(s) * b->alpha * 257) >> 15);
                        const uint64_t v = uint64_t(s) * b->alpha;
                        return v > 0x7fff7fffu && b->componentMap ? 0xfffe : capWord(v >> 15);
                    };
                    if (b->single >= 0) {
                        for (int32_t k = 0; k < C; ++k) colour[k] = b->fill;
                        if (b->single < C) colour[b->single] = value(sample(1));
                    } else if (b->componentMap) {
                        for (int32_t k = 0; k < C; ++k) colour[k] = b->fill;
                        for (int32_t k = 0; k < b->mapLength; ++k) {
                            const int32_t t = b->componentMap[k];
                            if (t >= 0 && t < C) colour[t] = value(sample(1 + k));
                        }
                    } else {
                        for (int32_t k = 0; k < b->colourSamples; ++k) colour[k] = value(sample(1 + k));
                        for (int32_t k = 0; k < b->extraWords; ++k) colour[b->colourSamples + k] = b->fill;
                    }
                }
            } else {
                // Without coverage: the next column's sample is the right neighbour (the last column its own).
                const size_t nextAt =
                    (cx >> 16) + 1 < b->map.srcWidth ? at + size_t(spp) : at;
                // Upper 8 of the 16 fraction bits. Interpolation runs along x only; a position
                // clamped to the last column has fraction 0.
                const uint32_t f = uint32_t((cx >> 8) & 0xff);
                auto value = [&](int32_t k, bool interp) -> uint16_t {
                    int64_t w;
                    const int64_t s0 = wide ? s16[at + size_t(k)] : s8[at + size_t(k)];
                    if (interp) {
                        const int64_t s1 = wide ? s16[nextAt + size_t(k)] : s8[nextAt + size_t(k)];
                        // Blends in 16-bit scale: 8-bit samples 0 and 255 with f = 128 give
                        // (255*257*128) >> 8 = 32767. The differences are signed, so a falling
                        // edge works too.
                        w = wide ? s0 + (((s1 - s0) * f) >> 8) : s0 * 257 + (((s1 - s0) * 257 * f) >> 8);
                    } else {
                        w = wide ? s0 : s0 * 257;
                    }
                    if (b->pendingMask) w = (w * b->alpha) >> 15;
                    return w >= 0xffff ? 0xfffe : uint16_t(std::max<int64_t>(w, 0));
                };
                if (b->single >= 0) {
                    for (int32_t k = 0; k < C; ++k) colour[k] = b->fill;
                    if (b->single < C) colour[b->single] = value(0, b->interpolate);
                } else if (b->componentMap) {
                    for (int32_t k = 0; k < C; ++k) colour[k] = b->fill;
                    for (int32_t k = 0; k < b->mapLength; ++k) {
                        const int32_t t = b->componentMap[k];
                        if (t >= 0 && t < C) colour[t] = value(k, false);
                    }
                } else {
                    for (int32_t k = 0; k < b->colourSamples; ++k) colour[k] = value(k, b->interpolate);
                    for (int32_t k = 0; k < b->extraWords; ++k) colour[b->colourSamples + k] = b->fill;
                }
            }
            if (!any) {
                std::memcpy(b->first, colour, size_t(C) * 2);
                any = true;
            } else if (b->uniform && std::memcmp(b->first, colour, size_t(C) * 2) != 0) {
                b->uniform = 0;
            }
        }
    }
    // A band of no rows has no first colour, so it must not report one.
    if (!any) b->uniform = 0;
}

// Runs on a worker slot. The event is set after the last row is written, because the thread that
// queued the work takes it as leave to reuse the slot and to read the band.
int sampleWorkItem(void* arg) {
    auto* b = static_cast<SampleBlock*>(arg);
    runRows(b);
    return osSetEvent(b->ctx, b->event) != 0 ? E_unregistered : 0;
}

}  // namespace

// Fills the source layer from the paint's raster: chooses the pixel layout, checks that it fits
// the layer, then samples in bands or in one run. With nothing to sample, a matrix without inverse
// or too small a layer it returns 0 and writes no samples.
int transSampleSource(VmContext* ctx, TransState* st, CompositeContext* cc, const PaintNode* paint) {
    CompositeLayer* layer = cc->layers;
    const RasterObject* r = paint ? static_cast<const RasterObject*>(paint->object) : nullptr;
    if (!layer || !r || !r->samples) return 0;
    layer->uniform = 0;
    layer->node.blendMode = paint->blendMode;
    std::memcpy(layer->node.header, paint->header, 8);
    layer->node.controlNested = paint->controlNested;
    const int32_t W = cc->image.width, R = cc->image.height, C = cc->componentCount, X = cc->extraCount;
    if (W <= 0 || R <= 0 || C < 0 || C > kMaxColourWords) return 0;
    const uint16_t fill = paint->blendMode == BM_OVERPRINT ? 0xffff : 0xfffe;
    const int32_t colourSamples = int32_t(r->family & 0x1f);
    int32_t count = colourSamples;
    int32_t extra = X;
    if (r->channelIndex < 0 && r->componentMap) {
        count = r->mapLength;
        extra = 0;
    }
    uint16_t* pixels = layerPixels(layer);
    const size_t room = size_t(layer->byteSize) - size_t(layer->pixelBase - reinterpret_cast<uint8_t*>(layer));
    if (r->channelIndex < 0 && count <= 0) {
        const size_t n = size_t(C) * size_t(W) * size_t(R);
        if (n * 2 > room) return 0;
        for (size_t i = 0; i < n; ++i) pixels[i] = fill;
        layer->perPixelHeaders = 0;
        return 0;
    }
    auto* blockTemplate = static_cast<SampleBlock*>(memAllocZero(ctx, sizeof(SampleBlock)));
    if (!blockTemplate) return E_VMerror;
    SampleBlock& t = *blockTemplate;
    t.ctx = ctx;
    t.cc = cc;
    t.paint = paint;
    t.fill = fill;
    t.raster = r;
    t.single = r->channelIndex;
    t.C = C;
    t.componentMap = r->channelIndex < 0 ? r->componentMap : nullptr;
    t.mapLength = r->mapLength;
    t.alpha = paint->header[0];
    t.colourSamples = colourSamples;
    t.extraWords = extra;
    t.pendingMask = cc->pendingMaskImage ? 1 : 0;
    const bool layerRaster = (paint->flags & PN_FULLRES) != 0;
    if (r->hasAlpha) {
        layer->perPixelHeaders = 1;
        t.headerWords = 4;
        if (layerRaster) {
            t.worker = W_LAYER;
            t.samplesPerPixel = colourSamples + st->pageSpotCount + 4;
        } else {
            t.worker = r->bits == 16 ? W_ROWS16 : W_ROWS8;
            t.samplesPerPixel = count + 1;
        }
    } else {
        layer->perPixelHeaders = 0;
        t.headerWords = 0;
        t.worker = r->bits == 16 ? W_IMAGE16 : W_IMAGE8;
        t.samplesPerPixel = r->channelIndex >= 0 ? 1 : count;
        t.interpolate = r->interpolation >= 1 && !t.componentMap ? 1 : 0;
    }
    // Size of an output pixel in 16-bit words. Samples in direct order bring the raster's own
    // colour count plus X extra words; a single channel or a map writes into all C components.
    if (t.worker == W_LAYER || (r->channelIndex < 0 && !t.componentMap))
        t.outWords = X + t.headerWords + colourSamples;
    else
        t.outWords = C + t.headerWords;
    if (t.worker == W_LAYER) t.outWords = t.samplesPerPixel;
    if (!mappingOf(cc->image.matrix, r, &t.map)) {
        memFree(ctx, blockTemplate);
        return 0;
    }
    // The layer must hold every sampled pixel.
    if (size_t(t.outWords) * size_t(W) * size_t(R) * 2 > room) {
        memFree(ctx, blockTemplate);
        return 0;
    }
    const VmWorkerRecord* workers = ctx->workers;
    const uint32_t nw = workers ? workers->count : 0;
    // One colour can stand for the layer only when no pixel has its own header and no soft mask is
    // in force or pending.
    const bool uniformAllowed = !layer->perPixelHeaders && st->softMaskDepth == 0 && !cc->pendingMaskImage;
    layer->sameColour = 0;
    if (W > 100 && nw > 1 && nw < uint32_t(R)) {
        auto* blocks = static_cast<SampleBlock*>(memAllocZero(ctx, sizeof(SampleBlock) * nw));
        if (!blocks) {
            memFree(ctx, blockTemplate);
            return E_VMerror;
        }
        // Rows per band, R / nw + 1, so that nw bands cover the R rows: 10 rows on 4 workers give
        // E = 3 and bands of 3, 3, 3 and 1. With 5 rows E is 2 and the last band starts beyond the
        // end, hence the clamp to 0 rows.
        const int32_t E = int32_t((nw + uint32_t(R)) / nw);
        const size_t D = size_t(t.outWords);
        bool failed = false;
        for (uint32_t k = 0; k < nw && !failed; ++k) {
            const int32_t rows = std::min<int32_t>(E, R - int32_t(k) * E);
            blocks[k] = t;
            blocks[k].firstRow = int32_t(k) * E;
            blocks[k].rowCount = rows > 0 ? rows : 0;
            blocks[k].out = pixels + D * size_t(W) * size_t(E) * k;
            int slot = 0;
            // Waits for a free slot, whose event the band then signals on finishing. Slots can
            // come back in any order, so k and slot need not agree.
            if (osWaitEvents(ctx, 0, &slot, nullptr) != 0 || slot < 0 || uint32_t(slot) >= nw) {
                failed = true;
                break;
            }
            blocks[k].event = workers->events[slot];
            if (osQueueWork(ctx, uint32_t(slot), sampleWorkItem, &blocks[k]) != 0) failed = true;
        }
        // Every queued band ends before the blocks are read or freed.
        osWaitEvents(ctx, 1, nullptr, nullptr);
        if (!failed && uniformAllowed) {
            bool same = true;
            // Each band has only compared its own pixels, so the bands' first colours are compared
            // with each other too.
            for (uint32_t k = 0; k < nw && same; ++k)
                if (!blocks[k].uniform || std::memcmp(blocks[k].first, blocks[0].first, size_t(C) * 2) != 0) same = false;
            if (same) {
                layer->sameColour = 1;
                std::memcpy(layer->sameColourWords, pixels, size_t(C) * 2);
            }
        }
        memFree(ctx, blocks);
        memFree(ctx, blockTemplate);
        return 0;
    }
    t.firstRow = 0;
    t.rowCount = R;
    t.out = pixels;
    runRows(&t);
    if (t.uniform && uniformAllowed) {
        layer->sameColour = 1;
        std::memcpy(layer->sameColourWords, pixels, size_t(C) * 2);
    }
    memFree(ctx, blockTemplate);
    return 0;
}

// Multiplies every pixel of the layer by the mask's sample there. The layer may be replaced by a
// grown one, so the caller must go on with *where. The mask is read as one 16-bit word per sample,
// with 0x8000 as full.
int transApplySoftMaskTo(VmContext* ctx, TransState*, CompositeContext* cc, CompositeLayer** where,
                         const RasterObject* mask, int alphaIsShape) {
    CompositeLayer* layer = *where;
    if (!layer || !mask || !mask->samples) return 0;
    const int32_t C = cc->componentCount;
    const bool wasUniform = layer->uniform != 0;
    // Alpha will differ from pixel to pixel, so each pixel needs a header of its own.
    if (layer->uniform || !layer->perPixelHeaders) {
        CompositeLayer* grown = transLayerGrow(ctx, cc, layer, C, 1, 1);
        if (!grown) return E_VMerror;
        layer = grown;
        *where = layer;
    }
    layer->sameColour = 0;
    Mapping mp;
    const int32_t W = cc->image.width, R = cc->image.height;
    if (!mappingOf(cc->image.matrix, mask, &mp)) return 0;
    const auto* ms = static_cast<const uint16_t*>(mask->samples);
    uint16_t* px = layerPixels(layer);
    uint16_t node[4 + kMaxColourWords];
    if (wasUniform) {
        std::memcpy(node, layer->node.header, 8);
        std::memcpy(node + 4, pnColour(&layer->node), size_t(C) * 2);
    }
    for (int32_t row = 0; row < R; ++row) {
        const RowStart start = rowStart(mp, row, false);
        for (int32_t i = 0; i < W; ++i, px += C + 4) {
            int64_t X, Y;
            samplePoint(mp, start, i, &X, &Y);
            const uint32_t H = ms[sampleIndex(mp, X, Y, nullptr)];
            const uint16_t* src = wasUniform ? node : px;
            const uint16_t a0 = uint16_t((uint32_t(src[0]) * H) >> 15);
            const uint16_t a2 = uint16_t((uint32_t(src[2]) * H) >> 15);
            // Words 1 and 3 are scaled only when alpha counts as shape; words 0 and 2 always.
            // 0x8000 under a mask sample of 0x4000 becomes 0x4000.
            const uint16_t a1 = alphaIsShape ? uint16_t((uint32_t(src[1]) * H) >> 15) : src[1];
            const uint16_t a3 = alphaIsShape ? uint16_t((uint32_t(src[3]) * H) >> 15) : src[3];
            for (int32_t k = 0; k < C; ++k) {
                const uint16_t w = src[4 + k];
                // An overprint word stays 0xffff, and a full mask, 0x7fff included, leaves the
                // colour exact. Otherwise the product is held to twice the new alpha, since
                // colours run to about 0xffff where alpha runs to 0x8000: w = 0xfffe, H = 0x4000
                // and a0 = 0x4000 give min(0x8000, 0x7fff).
                px[4 + k] = (w == 0xffff || H == 0x7fff || H == 0x8000)
                                ? w
                                : uint16_t(std::min<uint32_t>(2u * a0, (H * w) >> 15));
            }
            px[0] = a0;
            px[1] = a1;
            px[2] = a2;
            px[3] = a3;
        }
    }
    layer->uniform = 0;
    layer->perPixelHeaders = 1;
    return 0;
}

// Works on a copy of the pointer, so a layer grown on the way is not reported back;
// transApplySoftMaskTo is the one that hands it over.
int transApplySoftMask(VmContext* ctx, TransState* st, CompositeContext* cc, CompositeLayer* layer, const RasterObject* mask,
                       int alphaIsShape) {
    return transApplySoftMaskTo(ctx, st, cc, &layer, mask, alphaIsShape);
}
