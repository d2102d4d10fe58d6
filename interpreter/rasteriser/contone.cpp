// The contone band formats: 8-bit and 16-bit separations (one level per
// pixel) and the 16-bit palette (one palette index per pixel).
#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"

namespace {

const uint64_t kFullMask = ~uint64_t(0);

// The fill word of each format; false when the colour leaves the band untouched.
bool sep8Word(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    const uint16_t level = renderBandColourLevel(ctx, b);
    if (level == 0xffff) return false;
    *word = uint64_t(level >> 8) * 0x0101010101010101ull ^ b->invertMask;
    return true;
}

bool sep16Word(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    const uint16_t level = renderBandColourLevel(ctx, b);
    if (level == 0xffff) return false;
    // 0xfffe is white: stretched to the full 16 bits in single precision.
    const uint32_t v = uint32_t(float(level) / 65534.0f * 65535.0f);
    *word = uint64_t(v > 65535 ? 65535 : v) * 0x0001000100010001ull ^ b->invertMask;
    return true;
}

bool pal16Word(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    const int32_t i = renderColourIndex16(ctx, b);
    if (i < 0) return false;
    *word = uint64_t(uint32_t(i) & 0xffff) * 0x0001000100010001ull;
    return true;
}

// Process CMYK with a gray level under overprint mode is written plainly from here on.
void sep16CombineCheck(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    const uint32_t pf = gs->sp.paintFlags;
    const uint32_t family = gs->colour.family;
    if ((pf & PF_COMBINE) && (pf & PF_OPMODE) && (family & 0xff) == FAM_CMYK &&
        !(family & (FAM_SEPARATION | FAM_DEVICEN | FAM_STDTINT)) && gs->colour.deviceValues[DV_GRAY] != 0)
        gs->sp.paintFlags = pf & ~uint32_t(PF_COMBINE);
}

int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*), bool Check>
int fillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    if (int e = prePaint(ctx, b, 0, args)) return e;
    ShapeObj* r = shape;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    if (Check) sep16CombineCheck(ctx);
    return renderFillSpans(ctx, b, r, &word);
}

template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*), bool Check, const GlyphPaint* Paint,
          const GlyphPaintClipped* Clipped>
int fillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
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
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    if (Check) sep16CombineCheck(ctx);
    // Bounds inside the clip: every glyph is; otherwise each clip span clips them.
    if (shapeEqual(bounds, r)) return renderGlyphList(ctx, b, glyphs, count, &word, &kFullMask, *Paint, renderPackedGlyphEntry);
    return renderGlyphListClipped(ctx, b, glyphs, count, r, &word, &kFullMask, *Paint, *Clipped,
                                  renderPackedGlyphEntry, renderPackedGlyphClippedEntry);
}

template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*), bool Check, const LinePaint* Paint,
          const LinePaintClipped* Clipped>
int drawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count, ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    if (Check) sep16CombineCheck(ctx);
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &kFullMask, *Paint, *Clipped);
}

template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*)>
int imageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    const void* args[2] = {clip, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    return renderMaskRow(ctx, b, clip, row, &word, &kFullMask);
}

template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*)>
int selectPaint(VmContext* ctx, BandBuffer* b, int, ShapeObj*, int, uint64_t* word, uint64_t* mask) {
    uint64_t w;
    if (!Word(ctx, b, &w)) return -1;
    *word = w;
    *mask = kFullMask;
    return 0;
}

int pal16SelectPaint(VmContext*, BandBuffer*, int, ShapeObj*, int, uint64_t*, uint64_t*) { return 0; }

int pal16ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    auto* p = static_cast<Pal16Private*>(b->priv);
    if (p && p->indexRow) {
        memFree(ctx, p->indexRow);
        p->indexRow = nullptr;
        p->cachedWidth = -1;
    }
    return 0;
}

template <bool Check>
int sepImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                 const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (Check) sep16CombineCheck(ctx);
    return renderSepImageRow8(ctx, b, clip, row, matrix, kind, samples, width);
}

int sep16ImageRow16(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                    const uint16_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 5, args)) return e;
    sep16CombineCheck(ctx);
    return renderSepImageRow16(ctx, b, clip, row, matrix, kind, samples, width);
}

int pal16ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                  const uint8_t* pixels, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, pixels};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    return renderPal16ImageRow(ctx, b, clip, row, matrix, kind, pixels, width);
}

}  // namespace

const BandProcs kSep8Procs = {
    fillShape<sep8Word, false>, drawLines<sep8Word, false, &kSep8Line, &kSep8LineClipped>, fillGlyphs<sep8Word, false, &kSep8GlyphBits, &kSep8GlyphBitsClipped>, nullptr, sepImageRow8<false>, nullptr, nullptr, imageMaskRow<sep8Word>,
    nullptr, selectPaint<sep8Word>, nullptr, nullptr, nullptr,
};
const BandProcs kSep16Procs = {
    fillShape<sep16Word, true>, drawLines<sep16Word, true, &kSep16Line, &kSep16LineClipped>, fillGlyphs<sep16Word, true, &kSep16GlyphBits, &kSep16GlyphBitsClipped>, nullptr, sepImageRow8<true>, sep16ImageRow16, nullptr, imageMaskRow<sep16Word>,
    nullptr, selectPaint<sep16Word>, nullptr, nullptr, nullptr,
};
const BandProcs kPal16Procs = {
    fillShape<pal16Word, false>, drawLines<pal16Word, false, &kPal16Line, &kPal16LineClipped>, fillGlyphs<pal16Word, false, &kPal16GlyphBits, &kPal16GlyphBitsClipped>, nullptr, pal16ImageRow, nullptr, nullptr, imageMaskRow<pal16Word>,
    nullptr, pal16SelectPaint, pal16ReleaseCaches, renderHt1Destroy, nullptr,
};
