// The packed 4-bit halftoned format: one colourant at four bits per pixel. A
// level on one of the sixteen values is painted solid; any other is painted as
// its two neighbouring values, the screen choosing between them at each pixel
// (the same screens, level patterns and phases as the 1-bit format).
#include <algorithm>
#include <cstring>

#include "halftoned.h"
#include "kplplatform.h"
#include "rasterprivate.h"

namespace {

const uint64_t kFullMask = ~uint64_t(0);

inline uint64_t loadCut(const uint8_t* p, const uint8_t* end) {
    uint64_t v = 0;
    std::memcpy(&v, p, end - p < 8 ? size_t(end - p) : 8);
    return v;
}
inline void storeCut(uint8_t* p, const uint8_t* end, uint64_t v) { std::memcpy(p, &v, end - p < 8 ? size_t(end - p) : 8); }

int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

Ht4Private* privOf(BandBuffer* b) { return static_cast<Ht4Private*>(b->priv); }
const HtLevelTable* tableOf(const BandBuffer* b) { return reinterpret_cast<const HtLevelTable*>(b->shared); }
bool inverted(const BandBuffer* b) { return uint32_t(b->invertMask) != 0; }

// The sixteen pixels of band word w (pixels 16w to 16w + 15) of device row y.
uint64_t pixels16(const Ht4Paint& p, int64_t w, int32_t y) {
    if (p.src.kind == 0) return p.src.solid;
    const int64_t first = w * 16;
    const uint64_t bits = (p.src.bits(first & ~int64_t(63), y) >> (first & 63)) & 0xffff;
    return uint64_t(p.expand[bits & 0xff]) | uint64_t(p.expand[bits >> 8]) << 32;
}

// Columns [x0, x1) of device row y, written under the nibble masks of the ends.
template <typename Source>
void spanRow(BandBuffer* b, int32_t y, int32_t x0, int32_t x1, Source source) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    if (y < by0 || y >= by1) return;
    x0 = std::max(x0, bx0);
    x1 = std::min(x1, bx1);
    if (x0 >= x1) return;
    uint8_t* row = bandRow(b, y);
    uint8_t* const end = row + b->stride;
    const int64_t c0 = int64_t(x0) + b->originX, c1 = int64_t(x1) + b->originX;
    for (int64_t w = c0 >> 4; w <= (c1 - 1) >> 4; ++w) {
        const int64_t first = w * 16;
        uint64_t m = kFullMask;
        if (first < c0) m &= kFullMask << (4 * (c0 - first));
        if (first + 16 > c1) m &= kFullMask >> (4 * (first + 16 - c1));
        uint8_t* p = row + w * 8;
        storeCut(p, end, (loadCut(p, end) & ~m) | (source(w, y) & m));
    }
}

uint64_t ht4TileWord(const void* paint, int64_t k, int32_t y) {
    return pixels16(*static_cast<const Ht4Paint*>(paint), k, y);
}

// A shape in the screened paint selectPaint prepared (case 1: its tile).
int ht4FillCase(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, int c, uint64_t* word, uint64_t* mask) {
    Ht4Private* p = privOf(b);
    if (c == 1 && p->tile) {
        if (p->tile->widthBits == 64) return renderFillSpansTile64(ctx, b, shape, word, mask, p->tile);
        return renderFillSpansTile(ctx, b, shape, word, mask, p->tile);
    }
    return renderHt4FillScreened(b, p->paint, shape);
}

int ht4MaskFill(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t* word, const uint64_t* mask,
                const void*) {
    uint64_t w = word ? *word : 0, m = mask ? *mask : kFullMask;
    return ht4FillCase(ctx, b, shape, privOf(b)->paintCase, &w, &m);
}

}  // namespace

int renderHt4FillScreened(BandBuffer* b, const Ht4Paint& paint, const ShapeObj* shape) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        if (band.count < 2 || !band.x) continue;
        const int32_t top = std::max(band.y, by0), stop = std::min(shape->bands[g + 1].y, by1);
        for (int32_t y = stop - 1; y >= top; --y)
            for (int32_t i = 0; i + 1 < band.count; i += 2)
                spanRow(b, y, band.x[i], band.x[i + 1], [&](int64_t w, int32_t row) { return pixels16(paint, w, row); });
    }
    return 0;
}

int renderHt4SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                         uint64_t* mask) {
    Ht4Private* p = privOf(b);
    if (operation != 0) {
        if (!p->tile || !p->tileIsWindow || p->paintCase != 1) return 0;
        return renderHtMoveWindow(p->paint.src.screen, operation, kind, ht4TileWord, &p->paint, p->tile);
    }
    if (mask) *mask = kFullMask;
    const uint16_t v = renderBandColourLevel(ctx, b);
    if (v == 0xffff) return -1;
    const int a = v >> 8;
    if ((a >> 4) == (a & 15)) {
        const uint64_t w = uint64_t(a) * 0x0101010101010101ull ^ b->invertMask;
        p->paint.src = Ht1Source{};
        p->paint.src.solid = w;
        if (word) *word = w;
        return 0;
    }
    const HtLevelTable* t = tableOf(b);
    if (!t) return -2;
    const bool inv = inverted(b);
    const int level = inv ? t->screenInverted[a] : t->screen[a];
    p->paint.expand = inv ? t->expandReversed[a] : t->expand[a];
    int c = renderHtSelectScreen(ctx, b, level, &p->paint.src);
    if (c < 0) return c;
    if (c == 2 && kind != 2) {  // glyphs paint from the pattern
        // The tile is keyed by the band level, which gives both the pattern and the expansion.
        const HtTileState st{&p->tile, &p->screenId, &p->tileLevel, &p->tileIsWindow, &p->tileInvert};
        c = renderHtPrepareTile(ctx, b, p->paint.src.screen, a, ht4TileWord, &p->paint, st, bounds);
        if (c < 0) return c;
    }
    p->paintCase = c;
    return c;
}

namespace {

int ht4FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    if (int e = prePaint(ctx, b, 0, args)) return e;
    ShapeObj* r = shape;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word, mask;
    const int c = b->procs->selectPaint(ctx, b, 0, clip, 0, &word, &mask);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    if (c == 0) return renderFillSpans(ctx, b, r, &word);
    return ht4FillCase(ctx, b, r, c, &word, &mask);
}

// Thin lines are not screened: the nearest lower of the sixteen values.
int ht4DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                 ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    const uint16_t v = renderBandColourLevel(ctx, b);
    if (v == 0xffff) return 0;
    const uint64_t word = uint64_t(v >> 12) * 0x1111111111111111ull ^ b->invertMask;
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &kFullMask, kHt4Line, kHt4LineClipped);
}

int ht4GlyphClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*, const uint64_t*,
                    int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->width <= 0 || g->height <= 0) return 0;
    const Ht4Paint& paint = privOf(b)->paint;
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    const int64_t top = std::min<int64_t>({yHigh, p->y, by1});
    const int64_t low = std::max<int64_t>({yLow, int64_t(p->y) - g->height, by0});
    const int64_t left = std::max<int64_t>({xLow, p->x, bx0});
    const int64_t right = std::min<int64_t>({xHigh, int64_t(p->x) + g->width, bx1});
    if (top <= low || right <= left) return 0;
    const uint32_t rowBytes = glyphRowBytes(g);
    const uint8_t* bits = glyphBits(g);
    for (int64_t y = top - 1; y >= low; --y) {
        const uint8_t* grow = bits + size_t(int64_t(p->y) - 1 - y) * rowBytes;
        uint8_t* row = bandRow(b, int32_t(y));
        uint8_t* const end = row + b->stride;
        const int64_t c0 = left + b->originX, c1 = right + b->originX;
        for (int64_t w = c0 >> 4; w <= (c1 - 1) >> 4; ++w) {
            uint64_t m = 0;
            for (int k = 0; k < 16; ++k) {
                const int64_t c = w * 16 + k;
                if (c < c0 || c >= c1) continue;
                const int64_t i = c - b->originX - p->x;
                if ((grow[i >> 3] >> (i & 7)) & 1) m |= uint64_t(15) << (4 * k);
            }
            if (!m) continue;
            uint8_t* q = row + w * 8;
            storeCut(q, end, (loadCut(q, end) & ~m) | (pixels16(paint, w, int32_t(y)) & m));
        }
    }
    return 0;
}

int ht4Glyph(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t* mask) {
    return ht4GlyphClipped(ctx, b, p, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
}

int ht4FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                  ShapeObj* bounds) {
    return renderHtFillGlyphs(ctx, b, clip, glyphs, count, bounds, ht4Glyph, ht4GlyphClipped);
}

int ht4ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row) {
    return renderHtImageMaskRow(ctx, b, shape, row, ht4MaskFill);
}

// An image pixel: the lower of the sample's two values, or the upper where the
// screen at the table's level says so; the band's polarity inverts the nibble.
void ht4ImagePixel(BandBuffer* b, int64_t column, int32_t y, uint8_t sample) {
    const HtLevelTable* t = tableOf(b);
    const Ht1Source& src = privOf(b)->image;
    const bool inv = inverted(b);
    uint32_t nibble;
    if ((sample >> 4) == (sample & 15)) {
        nibble = sample & 15;
    } else {
        const bool up = src.bit(column, y, uint8_t(t->screen[sample]), inv ? ~uint64_t(0) : 0) != inv;
        nibble = uint32_t(t->lower[sample]) + (up ? 1 : 0);
    }
    if (inv) nibble ^= 15;
    uint8_t* p = bandRow(b, y) + (column >> 1);
    const int sh = int(column & 1) * 4;
    *p = uint8_t((*p & ~(15 << sh)) | (nibble << sh));
}

// A run of image pixels: each nibble as ht4ImagePixel makes it, the
// thresholds of the run found together.
void ht4ImageSpan(BandBuffer* b, int64_t c0, int32_t y, const uint8_t* samples, int32_t n, int32_t step) {
    const Ht1Source& src = privOf(b)->image;
    const uint8_t* thresholds = src.kind == 2 ? renderHtSpanThresholds(src.screen, c0, y, n) : nullptr;
    if (!thresholds) {
        for (int32_t i = 0; i < n; ++i) ht4ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
        return;
    }
    const HtLevelTable* t = tableOf(b);
    const uint32_t flip = inverted(b) ? 15 : 0;
    uint8_t* row = bandRow(b, y);
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t sample = samples[int64_t(i) * step];
        uint32_t nibble = (sample >> 4) == (sample & 15)
                              ? uint32_t(sample & 15)
                              : uint32_t(t->lower[sample]) + (t->screen[sample] >= thresholds[i] ? 1 : 0);
        nibble ^= flip;
        const int64_t column = c0 + i;
        uint8_t* p = row + (column >> 1);
        const int sh = int(column & 1) * 4;
        *p = uint8_t((*p & ~(15 << sh)) | (nibble << sh));
    }
}

int renderHt4ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                      const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row || !tableOf(b)) return 0;
    Ht4Private* p = privOf(b);
    if (renderHtSelectScreen(ctx, b, -1, &p->image) < 0) return E_VMerror;
    const int32_t v = *static_cast<const int32_t*>(row);
    // A kind other than these names no other placement: rows along device columns.
    if (kind != 0 && kind != 1 && kind != 3) kind = 2;
    const int e = kind == 0 || kind == 3 ? renderHt4ImageGeneral(ctx, b, clip, v, matrix, samples, width)
                                         : renderHt4ImageAxis(ctx, b, clip, v, matrix, kind, samples, width);
    if (e != 1) return e;
    renderHtImagePlace(ctx, b, clip, *static_cast<const int32_t*>(row), matrix, kind == 3 ? 0 : kind, samples, width,
                       ht4ImagePixel, ht4ImageSpan);
    return 0;
}

int renderHt4ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    if (Ht4Private* p = privOf(b)) {
        htTileFree(ctx, p->tile);
        p->tile = nullptr;
        p->paintCase = 0;
        p->screenId = 0;
        p->paint = Ht4Paint{};
        p->image = Ht1Source{};
        renderHt4ImageRelease(ctx, p);
    }
    return 0;
}

int ht4Destroy(VmContext* ctx, BandBuffer* b) {
    if (b->procs && b->procs->releaseCaches)
        if (int e = b->procs->releaseCaches(ctx, b)) return e;
    if (Ht4Private* p = privOf(b)) {
        if (p->sharedRef && kplAtomicDecrement(p->sharedRef) == 0) memFree(ctx, p->sharedRef);
        p->sharedRef = nullptr;
    }
    memFree(ctx, b->priv);
    b->priv = nullptr;
    return 0;
}

}  // namespace

const BandProcs kHt4Procs = {
    ht4FillShape, ht4DrawLines, ht4FillGlyphs, nullptr, renderHt4ImageRow, nullptr, nullptr, ht4ImageMaskRow,
    nullptr,      renderHt4SelectPaint, renderHt4ReleaseCaches, ht4Destroy, nullptr,
};
