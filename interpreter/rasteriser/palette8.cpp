// The 8-bit dithered palette format: one byte per pixel, an index into the
// band's cube palette. Colours on the palette's levels are stored as they
// are; a component between two levels takes the upper one where its level is
// at or above its screen's threshold at the pixel.
#include <algorithm>
#include <cstring>
#include <vector>

#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

const uint64_t kFullMask = ~uint64_t(0);

int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

Pal8Private* privOf(BandBuffer* b) { return static_cast<Pal8Private*>(b->priv); }
const CubePalette* paletteOf(const BandBuffer* b) { return reinterpret_cast<const CubePalette*>(b->shared); }

uint8_t thresholdAt(const HalftoneScreen* s, int64_t x, int32_t y) { return htThresholdAt(s, x, y); }

// The current colour's R, G, B (light, 0 to 255), or false when it paints nothing here.
bool currentRGB(VmContext* ctx, const BandBuffer* b, int rgb[3]) {
    if (b->flags & BR_ONE) {
        const uint16_t v = renderBandColourLevel(ctx, b);
        if (v == 0xffff) return false;
        rgb[0] = rgb[1] = rgb[2] = v >> 8;
        return true;
    }
    GsState* gs = gsCurrent(ctx);
    const ColourRecord& c = gs->colour;
    const VmValue name = c.colorantName;
    if (vmIsName(name) && name == nameSystem(ctx, SN_None)) return false;
    if (vmIsName(name)) {
        if (colourIsProcessColorant(ctx, name, c.family) || !colourDeviceHasColorant(ctx, name, c.family)) {
            for (int k = 0; k < 3; ++k) rgb[k] = c.deviceValues[k] >> 8;
            return true;
        }
        if (gs->sp.paintFlags & PF_OVERPRINT) return false;
    }
    rgb[0] = colourTintTableLevel(ctx, nameSystem(ctx, SN_Red)) >> 8;
    rgb[1] = colourTintTableLevel(ctx, nameSystem(ctx, SN_Green)) >> 8;
    rgb[2] = colourTintTableLevel(ctx, nameSystem(ctx, SN_Blue)) >> 8;
    return true;
}

// A component lies on a level when its position is 0 (the lower) or 255 (the
// upper, which every threshold gives); a solid index takes the lower level of
// a component between two.
bool onLevel(uint16_t e) { return (e >> 8) == 0 || (e >> 8) == 255; }
// The step down to the lower level; none at the lowest level (value 0 has the
// lowest level's own part, and a step below it would leave the cube).
int32_t stepDown(const CubePalette* p, int k, uint16_t e) {
    return (e & 0xff) == (p->channel[k][0] & 0xff) ? 0 : p->strides[k];
}
uint8_t solidIndex(const CubePalette* p, int r, int g, int b) {
    if (r == g && g == b) return uint8_t((p->grey[r] >> 16) == 255 ? p->grey[r] >> 8 : p->grey[r]);
    const int c[3] = {r, g, b};
    int32_t sum = 0;
    for (int k = 0; k < 3; ++k) {
        const uint16_t e = p->channel[k][c[k]];
        sum += (e & 0xff) - ((e >> 8) == 255 ? 0 : stepDown(p, k, e));
    }
    return uint8_t(sum);
}

// Solid words through the span fills, dithered pixels one by one.
void ditherRow(BandBuffer* b, const Pal8Dither& d, int32_t y, int32_t x0, int32_t x1) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    if (y < by0 || y >= by1) return;
    x0 = std::max(x0, bx0);
    x1 = std::min(x1, bx1);
    uint8_t* row = bandRow(b, y);
    for (int32_t x = x0; x < x1; ++x) row[int64_t(x) + b->originX] = d.pixel(x, y);
}

int ditherShape(BandBuffer* b, const Pal8Dither& d, const ShapeObj* shape) {
    for (int32_t g = shape->bandCount - 2; g >= 0; --g) {
        const ShapeBand& band = shape->bands[g];
        if (band.count < 2 || !band.x) continue;
        for (int32_t y = shape->bands[g + 1].y - 1; y >= band.y; --y) {
            if (y < b->y0) break;
            if (y >= b->y1) continue;
            for (int32_t i = 0; i + 1 < band.count; i += 2) ditherRow(b, d, y, band.x[i], band.x[i + 1]);
        }
    }
    return 0;
}

// The paint of the current colour: 0 solid (word stored), 1 dithered, -1 nothing, -2, -3.
int setup(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    int rgb[3];
    if (!currentRGB(ctx, b, rgb)) return -1;
    Pal8Dither& d = privOf(b)->paint;
    const int c = renderPal8Dither(ctx, b, rgb[0], rgb[1], rgb[2], &d);
    if (c == 0 && word) *word = uint64_t(d.solid) * 0x0101010101010101ull;
    return c;
}

int64_t lcm(int64_t a, int64_t b) {
    int64_t x = a, y = b;
    while (y) {
        const int64_t t = x % y;
        x = y;
        y = t;
    }
    return a / x * b;
}

bool sameDither(const Pal8Dither& a, const Pal8Dither& b) {
    if (a.kind != b.kind || a.solid != b.solid || a.lower != b.lower || a.upper != b.upper) return false;
    for (int k = 0; k < 3; ++k)
        if (a.level[k] != b.level[k] || a.part[k] != b.part[k] || a.step[k] != b.step[k] || a.screens[k] != b.screens[k])
            return false;
    return true;
}

// Eight pixels of band word k of scanline y: phases at device columns.
struct Pal8Source {
    const Pal8Dither* d;
    int64_t origin;  // band column of device column 0
};
uint64_t pal8TileWord(const void* paint, int64_t k, int32_t y) {
    const auto* src = static_cast<const Pal8Source*>(paint);
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v |= uint64_t(src->d->pixel(k * 8 + j - src->origin, y)) << (8 * j);
    return v;
}

constexpr int64_t kPal8TileWords = 4096;

// A shape in the dither: from the tile when there is one, else pixel by pixel.
int pal8DitherFill(VmContext* ctx, BandBuffer* b, const ShapeObj* shape) {
    Pal8Private* p = privOf(b);
    if (p->tile && !p->tileStale) {
        uint64_t word = 0, mask = kFullMask;
        return renderFillSpansTile(ctx, b, shape, &word, &mask, p->tile);
    }
    return ditherShape(b, p->paint, shape);
}

int pal8FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    if (int e = prePaint(ctx, b, 0, args)) return e;
    ShapeObj* r = shape;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word = 0;
    const int c = setup(ctx, b, &word);
    if (c == -3) return E_limitcheck;
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    if (c == 0) return renderFillSpans(ctx, b, r, &word);
    const int t = renderPal8PrepareTile(ctx, b, clip);
    if (t == -2) return E_VMerror;
    return pal8DitherFill(ctx, b, r);
}

// Thin lines take the undithered index.
int pal8DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                  ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    int rgb[3];
    if (!currentRGB(ctx, b, rgb) || !paletteOf(b)) return 0;
    const uint64_t word = uint64_t(solidIndex(paletteOf(b), rgb[0], rgb[1], rgb[2])) * 0x0101010101010101ull;
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &kFullMask, kSep8Line, kSep8LineClipped);
}

int pal8GlyphClipped(VmContext*, BandBuffer* b, const GlyphPlacement* p, const uint64_t*, const uint64_t*,
                     int32_t yLow, int32_t yHigh, int32_t xLow, int32_t xHigh) {
    const CachedGlyph* g = p->glyph;
    if (!g || g->width <= 0 || g->height <= 0) return 0;
    const Pal8Dither& d = privOf(b)->paint;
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
        for (int64_t x = left; x < right; ++x) {
            const int64_t i = x - p->x;
            if ((grow[i >> 3] >> (i & 7)) & 1) row[x + b->originX] = d.pixel(x, int32_t(y));
        }
    }
    return 0;
}

int pal8Glyph(VmContext* ctx, BandBuffer* b, const GlyphPlacement* p, const uint64_t* word, const uint64_t* mask) {
    return pal8GlyphClipped(ctx, b, p, word, mask, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX);
}

int pal8FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                   ShapeObj* bounds) {
    const void* args[4] = {clip, glyphs, &count, bounds};
    if (int e = prePaint(ctx, b, 2, args)) return e;
    if (!bounds || count <= 0) return 0;
    ShapeObj* r = bounds;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, bounds, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word = 0;
    const int c = setup(ctx, b, &word);
    if (c == -3) return E_limitcheck;
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    GlyphPaint paint = c == 0 ? kSep8GlyphBits : pal8Glyph;
    GlyphPaintClipped clipped = c == 0 ? kSep8GlyphBitsClipped : pal8GlyphClipped;
    if (shapeEqual(bounds, r)) return renderGlyphList(ctx, b, glyphs, count, &word, &kFullMask, paint);
    return renderGlyphListClipped(ctx, b, glyphs, count, r, &word, &kFullMask, paint, clipped);
}

int pal8MaskFill(VmContext* ctx, BandBuffer* b, const ShapeObj* shape, const uint64_t*, const uint64_t*, const void*) {
    return pal8DitherFill(ctx, b, shape);
}

int pal8MaskRowAxis(VmContext* ctx, BandBuffer* b, const ShapeObj* clip, const ImageRowRecord* row) {
    return renderHtMaskRowAxis(ctx, b, clip, row, pal8MaskFill);
}

// A stochastic screen paints nothing here (the fills report limitcheck).
int pal8ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* shape, const ImageRowRecord* row) {
    const void* args[2] = {shape, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    if (!row) return 0;
    uint64_t word = 0;
    const int c = setup(ctx, b, &word);
    if (c == -2) return E_VMerror;
    if (c < 0) return 0;
    if (c == 0) return renderMaskRow(ctx, b, shape, row, &word, &kFullMask);
    if (renderPal8PrepareTile(ctx, b, shape) == -2) return E_VMerror;
    switch (row->kind) {
    case 1: return pal8MaskRowAxis(ctx, b, shape, row);
    case 2: return renderMaskColumnRects(ctx, b, shape, row, &word, &kFullMask, pal8MaskFill, nullptr);
    default: return renderMaskRowByPath(ctx, b, shape, row, &word, &kFullMask, pal8MaskFill, nullptr);
    }
}

// Image pixels: the sample's R, G and B dithered where they land, a gray
// sample too (images take the cube, not the gray ramp).
void pal8ImagePixel(BandBuffer* b, int64_t column, int32_t y, uint32_t sample) {
    const CubePalette* pal = paletteOf(b);
    const Pal8Private* p = privOf(b);
    const int c[3] = {int(sample & 0xff), int((sample >> 8) & 0xff), int((sample >> 16) & 0xff)};
    const int64_t x = column - b->originX;
    int32_t sum = 0;
    for (int k = 0; k < 3; ++k) {
        const uint16_t e = pal->channel[k][c[k]];
        sum += e & 0xff;
        const uint8_t* t = renderPal8ImageThresholds(p, k, x, y, 1);
        if ((e >> 8) < (t ? *t : thresholdAt(p->image[k], x, y))) sum -= stepDown(pal, k, e);
    }
    bandRow(b, y)[column] = uint8_t(sum);
}

// A run of image pixels: each index as pal8ImagePixel makes it, the
// thresholds of the run's three screens found together.
void pal8ImageSpan(BandBuffer* b, int64_t c0, int32_t y, const uint32_t* samples, int32_t n, int32_t step) {
    const CubePalette* pal = paletteOf(b);
    const Pal8Private* p = privOf(b);
    const int64_t x = c0 - b->originX;
    // A few pixels cost less one by one than three screens' rows; an angled
    // screen's walk runs along the span from its first pixel.
    const bool angled = (p->image[0]->flags | p->image[1]->flags | p->image[2]->flags) & HS_ACCURATE_CLASS;
    if (n < 16 && !angled) {
        for (int32_t i = 0; i < n; ++i) pal8ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
        return;
    }
    // The thresholds land in one buffer a call: each screen's are copied out.
    thread_local std::vector<uint8_t> kept;
    if (kept.size() < size_t(n) * 3) kept.resize(size_t(n) * 3);
    for (int k = 0; k < 3; ++k) {
        const uint8_t* t = renderPal8ImageThresholds(p, k, x, y, n);
        if (!t) {
            for (int32_t i = 0; i < n; ++i) pal8ImagePixel(b, c0 + i, y, samples[int64_t(i) * step]);
            return;
        }
        std::memcpy(kept.data() + size_t(k) * size_t(n), t, size_t(n));
    }
    const uint8_t* T[3] = {kept.data(), kept.data() + n, kept.data() + 2 * size_t(n)};
    uint8_t* row = bandRow(b, y) + c0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t sample = samples[int64_t(i) * step];
        const int c[3] = {int(sample & 0xff), int((sample >> 8) & 0xff), int((sample >> 16) & 0xff)};
        int32_t sum = 0;
        for (int k = 0; k < 3; ++k) {
            const uint16_t e = pal->channel[k][c[k]];
            sum += e & 0xff;
            if ((e >> 8) < T[k][i]) sum -= stepDown(pal, k, e);
        }
        row[i] = uint8_t(sum);
    }
}

}  // namespace

void renderPal8PaintRun(const BandBuffer* b, uint8_t* out, uint32_t sample, int32_t n, const uint8_t* const T[3]) {
    const CubePalette* pal = paletteOf(b);
    const int c[3] = {int(sample & 0xff), int((sample >> 8) & 0xff), int((sample >> 16) & 0xff)};
    int32_t sum = 0, level[3], step[3];
    for (int k = 0; k < 3; ++k) {
        const uint16_t e = pal->channel[k][c[k]];
        sum += e & 0xff;
        level[k] = e >> 8;
        step[k] = stepDown(pal, k, e);
    }
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = sum;
        for (int k = 0; k < 3; ++k)
            if (level[k] < T[k][i]) v -= step[k];
        out[i] = uint8_t(v);
    }
}

namespace {

// Samples of four bytes: R, G, B and one not read.
int renderPal8ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row || !samples || !paletteOf(b)) return 0;
    Pal8Private* p = privOf(b);
    GsState* gs = gsCurrent(ctx);
    if (!vmIsType(gs->halftone, VT_HALFTONE)) return E_VMerror;
    static const int kNames[3] = {SN_Red, SN_Green, SN_Blue};
    for (int k = 0; k < 3; ++k) {
        HalftoneScreen* s = htScreenForColourant(ctx, gs->halftone, nameSystem(ctx, kNames[k]));
        if (!s) return E_VMerror;
        if (s->flags & HS_STOCHASTIC) return E_limitcheck;
        p->image[k] = s;
    }
    if (!renderPal8StepTables(ctx, p)) return E_VMerror;
    const int32_t v = *static_cast<const int32_t*>(row);
    // A kind other than these names no other placement: rows along device
    // columns. Kind 3 (a general matrix) is placed as one.
    if (kind != 0 && kind != 1 && kind != 3) kind = 2;
    const int e = kind == 0 || kind == 3 ? renderPal8ImageGeneral(ctx, b, clip, v, matrix, samples, width)
                                         : renderPal8ImageAxis(ctx, b, clip, v, matrix, kind, samples, width);
    if (e != 1) return e;
    renderHtImagePlace32(ctx, b, clip, *static_cast<const int32_t*>(row), matrix, kind == 3 ? 0 : kind,
                         reinterpret_cast<const uint32_t*>(samples), width, pal8ImagePixel, pal8ImageSpan);
    return 0;
}

int pal8SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj*, int kind, uint64_t* word, uint64_t* mask) {
    if (mask) *mask = kFullMask;
    if (operation != 0) {
        Pal8Private* p = privOf(b);
        if (!p->tile || p->tile->periodic || p->tileStale) return 0;
        const Pal8Source src{&p->paint, b->originX};
        // One gray screen moves its rows by its brick shift; three are made again.
        const HalftoneScreen* s = p->paint.kind == 1 ? p->paint.screens[0] : nullptr;
        return renderHtMoveWindow(s, operation, kind, pal8TileWord, &src, p->tile);
    }
    return setup(ctx, b, word);
}

int pal8ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    if (Pal8Private* p = privOf(b)) {
        htTileFree(ctx, p->tile);
        p->tile = nullptr;
        p->tileStale = 1;
        std::memset(p->screenIds, 0, sizeof p->screenIds);
        p->paint = Pal8Dither{};
        for (auto& s : p->image) s = nullptr;
        renderPal8ImageRelease(ctx, p);
    }
    return 0;
}

}  // namespace

uint8_t Pal8Dither::pixel(int64_t x, int32_t y) const {
    if (kind == 0) return solid;
    if (kind == 1) return level[0] < thresholdAt(screens[0], x, y) ? lower : upper;
    int32_t sum = part[0] + part[1] + part[2];
    for (int k = 0; k < 3; ++k)
        if (level[k] < thresholdAt(screens[k], x, y)) sum -= step[k];
    return uint8_t(sum);
}

int renderPal8Dither(VmContext* ctx, BandBuffer* b, int r, int g, int bl, Pal8Dither* d) {
    const CubePalette* p = paletteOf(b);
    *d = Pal8Dither{};
    if (!p) return -2;
    GsState* gs = gsCurrent(ctx);
    d->solid = solidIndex(p, r, g, bl);
    if (!vmIsType(gs->halftone, VT_HALFTONE)) return 0;
    if (r == g && g == bl) {
        const int32_t e = p->grey[r];
        if ((e >> 16) == 0 || (e >> 16) == 255) return 0;
        HalftoneScreen* s = htScreenForColourant(ctx, gs->halftone, nameSystem(ctx, SN_Gray));
        if (!s) return -2;
        if (s->flags & HS_STOCHASTIC) return -3;
        d->kind = 1;
        d->lower = uint8_t(e);
        d->upper = uint8_t(e >> 8);
        d->level[0] = e >> 16;
        d->screens[0] = d->screens[1] = d->screens[2] = s;
        return 1;
    }
    const int c[3] = {r, g, bl};
    bool between = false;
    for (int k = 0; k < 3; ++k) between = between || !onLevel(p->channel[k][c[k]]);
    if (!between) return 0;
    static const int kNames[3] = {SN_Red, SN_Green, SN_Blue};
    for (int k = 0; k < 3; ++k) {
        HalftoneScreen* s = htScreenForColourant(ctx, gs->halftone, nameSystem(ctx, kNames[k]));
        if (!s) return -2;
        if (s->flags & HS_STOCHASTIC) return -3;
        const uint16_t e = p->channel[k][c[k]];
        d->screens[k] = s;
        d->part[k] = e & 0xff;
        d->level[k] = e >> 8;
        d->step[k] = stepDown(p, k, e);
    }
    d->kind = 2;
    return 1;
}

int renderPal8PrepareTile(VmContext* ctx, BandBuffer* b, const ShapeObj* bounds) {
    Pal8Private* p = privOf(b);
    const Pal8Dither& d = p->paint;
    p->tileStale = 1;
    if (d.kind != 1 && d.kind != 2) return 2;
    const int used = d.kind == 1 ? 1 : 3;
    int64_t rows = 1, height = 1;
    bool periodic = true;
    for (int k = 0; k < used; ++k) {
        const HalftoneScreen* s = d.screens[k];
        if (!s || (s->flags & (HS_STOCHASTIC | HS_ACCURATE_CLASS))) return 2;
        height = std::max<int64_t>(height, s->height);
        const int32_t v = htScreenRepeatRows(s);
        if (v <= 0 || !periodic) {
            periodic = false;
            continue;
        }
        rows = lcm(rows, v);
        if (rows > 150) periodic = false;
    }
    if (!periodic) rows = height;
    const int64_t bytes = ((int64_t(b->x1) + b->originX + 7) & ~int64_t(7));
    if (bytes <= 0 || bytes / 8 * rows > kPal8TileWords) return 2;
    const int32_t ids[3] = {d.screens[0]->screenId, d.screens[used - 1]->screenId, d.screens[used == 3 ? 1 : 0]->screenId};
    HalftoneTile* t = p->tile;
    if (periodic && t && t->periodic && sameDither(p->made, d) && p->madeOrigin == b->originX &&
        std::memcmp(p->madeIds, ids, sizeof ids) == 0 && t->rows == rows && t->rowBytes == bytes) {
        p->tileStale = 0;
        return 1;
    }
    t = htTileMake(ctx, t, bytes * 8, rows, periodic, !periodic, 8, used == 1 ? d.screens[0]->cellWidth : 0,
                   periodic ? int32_t(rows) : 0);
    p->tile = t;
    if (!t) return -2;
    t->firstColumn = 0;
    t->endColumn = int32_t(bytes);
    const Pal8Source src{&d, b->originX};
    if (periodic) {
        t->windowBase = t->savedBase = t->rows;
    } else {
        int64_t top = b->y1;
        if (bounds && bounds->bandCount >= 1) top = std::min<int64_t>(top, bounds->bands[bounds->bandCount - 1].y);
        int64_t m = (top - 1) % rows;
        if (m < 0) m += rows;
        const int64_t base = top + rows - m - 1;
        if (base > INT32_MAX || base < INT32_MIN + 2 * rows) return 2;
        t->windowBase = t->savedBase = int32_t(base);
    }
    htFillWindowRows(t, pal8TileWord, &src);
    p->made = d;
    p->madeOrigin = b->originX;
    std::memcpy(p->madeIds, ids, sizeof ids);
    p->tileStale = 0;
    return 1;
}

namespace {
int64_t roundHalfAway(float f) {
    const double d = double(f);
    return int64_t(d < 0 ? d - 0.5 : d + 0.5);
}
}  // namespace

Pal8AngledCell renderPal8AngledCell(const HalftoneScreen* s) {
    Pal8AngledCell c{};
    if (!s || !(s->flags & HS_ACCURATE_CLASS) || !s->data) return c;
    const HtAccurateLattice& L = s->accurate;
    c.cellUx = float(double(L.vec[0]) / 4096);
    c.cellUy = float(-double(L.vec[2]) / 4096);
    c.cellVx = float(double(L.vec[1]) / 1024);
    c.cellVy = float(double(L.vec[3]) / 1024);
    // The vectors carry 12 fraction bits (quarter rows two more): 20 with these.
    c.latticeAU = L.vec[0] * 256;
    c.latticeAV = L.vec[1] * 1024;
    c.latticeBU = -L.vec[2] * 256;
    c.latticeBV = L.vec[3] * 1024;
    c.cornerU = (L.corner[0] >> 32) * 1048576;
    c.cornerV = (L.corner[1] >> 30) * 1048576;
    c.width = s->rowStride;
    c.height = s->height;
    c.usable = c.latticeAU > 0 && c.latticeAV >= 0 && c.latticeBU >= 0 && c.latticeBV > 0 && c.width > 0 &&
               c.height > 0 && c.width * 4 * c.height <= int64_t(s->dataSize);
    return c;
}

int renderPal8StepTables(VmContext* ctx, Pal8Private* p) {
    bool angled = false, same = p->stepTables != nullptr;
    for (int k = 0; k < 3; ++k) {
        const HalftoneScreen* s = p->image[k];
        if (!s) return 1;
        angled = angled || (s->flags & HS_ACCURATE_CLASS);
        same = same && p->stepScreenIds[k] == s->screenId && p->stepWidths[k] == s->rowStride;
    }
    if (!angled || same) return 1;
    memFree(ctx, p->stepTables);
    p->stepTables = nullptr;
    for (int k = 0; k < 3; ++k) {
        p->runStepU[k] = p->runStepV[k] = nullptr;
        p->stepScreenIds[k] = p->stepWidths[k] = 0;
    }
    int64_t entries = 6;
    for (const HalftoneScreen* s : p->image) entries += 2 * int64_t(std::max(s->rowStride, 0));
    auto* at = static_cast<int64_t*>(memAlloc(ctx, size_t(entries) * sizeof(int64_t)));
    if (!at) return 0;
    p->stepTables = at;
    for (int k = 0; k < 3; ++k) {
        const HalftoneScreen* s = p->image[k];
        const int64_t W = std::max(s->rowStride, 0);
        int64_t su = 0, sv = 0;
        const Pal8AngledCell c = renderPal8AngledCell(s);
        if (c.usable) {
            const float r = 1.0f / (c.cellVy * c.cellUx + c.cellVx * c.cellUy);
            const double u = double(c.latticeAU) * double(c.cellVy * r) - double(c.latticeBU) * double(-c.cellVx * r);
            const double v = double(c.latticeBV) * double(-c.cellVx * r) + double(c.latticeAV) * double(c.cellVy * r);
            su = roundHalfAway(float(u));
            sv = roundHalfAway(float(v));
        }
        int64_t* U = at;
        int64_t* V = at + W + 1;
        for (int64_t n = 0; n <= W; ++n) U[n] = n * su, V[n] = n * sv;
        p->runStepU[k] = U;
        p->runStepV[k] = V;
        p->stepScreenIds[k] = s->screenId;
        p->stepWidths[k] = s->rowStride;
        at += 2 * (W + 1);
    }
    return 1;
}

const uint8_t* renderPal8ImageThresholds(const Pal8Private* p, int k, int64_t x, int32_t y, int32_t n) {
    const HalftoneScreen* s = p->image[k];
    if (!s || n <= 0) return nullptr;
    if (!(s->flags & HS_ACCURATE_CLASS)) return renderHtSpanThresholds(s, x, y, n);
    const Pal8AngledCell c = renderPal8AngledCell(s);
    // Tables made for another screen are not read.
    if (!c.usable || !p->runStepU[k] || p->stepScreenIds[k] != s->screenId || p->stepWidths[k] != s->rowStride)
        return renderHtSpanThresholds(s, x, y, n);
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < size_t(n)) buffer.resize(size_t(n));
    uint8_t* out = buffer.data();
    int32_t pu, pv;
    htAccuratePhase(s, x, y, &pu, &pv);
    int64_t u = int64_t(float(pu) * c.cellUx - float(pv) * c.cellUy) - c.cornerU;
    int64_t v = int64_t(float(pv) * c.cellVy + float(pu) * c.cellVx) - c.cornerV;
    const int64_t W = c.width, H = c.height, W20 = W << 20, H20 = H << 20;
    const int64_t AU = c.latticeAU, AV = c.latticeAV, BU = c.latticeBU, BV = c.latticeBV;
    for (int32_t i = 0; i < n;) {
        if (u >= W20) {
            // A step of less than a pixel may leave the run's start right of
            // the tile, where a run would have no pixels: step again.
            for (int guard = 0; u >= W20 && guard < 4096; ++guard) {
                if (v >= AV)
                    v -= AV, u -= AU;
                else
                    v += BV, u -= BU;
            }
        } else if (v >= H20) {
            v -= AV, u -= AU;
        } else if (v < 0) {
            v += BV, u -= BU;
        }
        for (int guard = 0; u < 0 && guard < 4096; ++guard) {
            if (v > BV)
                v -= BV, u += BU;
            else
                v += AV, u += AU;
        }
        // A position the steps leave outside the tile reads the tile's nearest edge.
        const int64_t col = std::clamp<int64_t>(u >> 20, 0, W - 1), q = std::clamp<int64_t>(v >> 20, 0, H - 1);
        const int64_t m = W - col, take = std::min<int64_t>(m, n - i);
        std::memcpy(out + i, s->data + q * 4 * W + col, size_t(take));
        i += int32_t(take);
        u += p->runStepU[k][m];
        v += p->runStepV[k][m];
    }
    return out;
}


const BandProcs kPal8Procs = {
    pal8FillShape, pal8DrawLines, pal8FillGlyphs, nullptr, renderPal8ImageRow, nullptr, nullptr, pal8ImageMaskRow,
    nullptr,       pal8SelectPaint, pal8ReleaseCaches, renderHt1Destroy, nullptr,
};
