// The contone band formats: 8-bit and 16-bit separations (one level per
// pixel) and the 16-bit palette (one palette index per pixel).
#include "colour.h"
#include "halftoned.h"
#include "rasterprivate.h"

// Passed as the mask when every bit of the word is to be painted.
const uint64_t fullMask = ~uint64_t(0);
// Bit k of the index selects 16-bit lane k, lane 0 being the lowest: index 5 covers lanes 0 and 2.
const uint64_t laneMasks[16] = {
    0x0000000000000000ull, 0x000000000000ffffull, 0x00000000ffff0000ull, 0x00000000ffffffffull,
    0x0000ffff00000000ull, 0x0000ffff0000ffffull, 0x0000ffffffff0000ull, 0x0000ffffffffffffull,
    0xffff000000000000ull, 0xffff00000000ffffull, 0xffff0000ffff0000ull, 0xffff0000ffffffffull,
    0xffffffff00000000ull, 0xffffffff0000ffffull, 0xffffffffffff0000ull, 0xffffffffffffffffull,
};

namespace {

// The fill word of each format; false when the colour leaves the band untouched.
bool sep8Word(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    const uint16_t level = renderBandColourLevel(ctx, b);
    // This test has to come before the shift: 0xffff and white, 0xfffe, both have the high byte
    // 0xff and could not be told apart afterwards.
    if (level == 0xffff) return false;
    *word = uint64_t(level >> 8) * 0x0101010101010101ull ^ b->invertMask;
    return true;
}

// One level fills all four 16-bit lanes, then the band's inversion is applied. Level 0xfffe
// becomes 65535, and 32767 becomes 32767.5, which is cut to 32767.
bool sep16Word(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    const uint16_t level = renderBandColourLevel(ctx, b);
    if (level == 0xffff) return false;
    // 0xfffe is white: stretched to the full 16 bits in single precision.
    const uint32_t v = uint32_t(float(level) / 65534.0f * 65535.0f);
    *word = uint64_t(v > 65535 ? 65535 : v) * 0x0001000100010001ull ^ b->invertMask;
    return true;
}

// The inversion was already applied to the colour when its table entry was made, so the index
// itself is repeated in the four lanes without invertMask. A negative index means there is nothing
// to paint.
bool pal16Word(VmContext* ctx, BandBuffer* b, uint64_t* word) {
    const int32_t i = renderColourIndex16(ctx, b);
    if (i < 0) return false;
    *word = uint64_t(uint32_t(i) & 0xffff) * 0x0001000100010001ull;
    return true;
}

// Palette indices are stored plainly whatever the combine flag says: the
// flag is off while a palette band paints and back on after.
struct PlainStores {
    // Stays null for the other formats, which makes the destructor do nothing.
    GsState* gs = nullptr;
    uint32_t combine = 0;
    PlainStores(VmContext* ctx, bool palette) {
        if (!palette) return;
        gs = gsCurrent(ctx);
        combine = gs->sp.paintFlags & PF_COMBINE;
        gs->sp.paintFlags &= ~uint32_t(PF_COMBINE);
    }
    // Only the saved flag is put back, by OR, so other changes to the paint flags made during
    // painting survive. It runs on every return after the guard is built.
    ~PlainStores() {
        if (gs) gs->sp.paintFlags |= combine;
    }
};

// slot is the position of the operation in the BandProcs tables at the end: 0 shapes, 1 lines, 2
// glyphs, 4 and 5 image rows, 7 mask rows. It also decides what the args array holds. A nonzero
// result stops the operation and is returned to its caller.
int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

// Word turns the current colour into the format's 64-bit fill word, and Check is true only for
// 16-bit separations. The hook runs first and sees the shape before clipping.
template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*), bool Check>
int fillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    const void* args[2] = {clip, shape};
    if (int e = prePaint(ctx, b, 0, args)) return e;
    ShapeObj* r = shape;
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        // The intersection returns either an error code or a shape in the same value type, so the
        // code must be tested before shapeOf is applied.
        if (vmIsCode(v)) return int(v);
        r = shapeOf(v);
    }
    // An empty result is a success. Leaving before Word also matters for the palette format, where
    // working out the colour can add an entry to the table.
    if (!r || shapeIsEmpty(r)) return 0;
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    if (Check) renderSep16CombineCheck(ctx);
    // Built after Word has run, so the colour is worked out with the combine flag as the caller
    // set it and only the stores see it cleared.
    const PlainStores plain(ctx, Word == pal16Word);
    return renderFillSpans(ctx, b, r, &word);
}

// bounds stands for the extent of all the glyphs: it alone is intersected with the clip, and
// without it nothing is painted. Glyphs that could cross the clip need the clipped painters, which
// is why both kinds are passed in.
template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*), bool Check, GlyphPaint Paint, GlyphPaintClipped Clipped>
int fillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
               ShapeObj* bounds) {
    // The count is handed to the hook by address, as every argument travels as a pointer.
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
    if (Check) renderSep16CombineCheck(ctx);
    const PlainStores plain(ctx, Word == pal16Word);
    // Bounds inside the clip: every glyph is; otherwise each clip span clips them.
    if (shapeEqual(bounds, r)) return renderGlyphList(ctx, b, glyphs, count, &word, &fullMask, Paint, renderPackedGlyphEntry);
    return renderGlyphListClipped(ctx, b, glyphs, count, r, &word, &fullMask, Paint, Clipped, renderPackedGlyphEntry,
                                  renderPackedGlyphClippedEntry);
}

// Unlike shapes and glyphs, lines are not intersected with the clip here: clip and bounds both go
// on to renderLineList. A colour that leaves the band untouched ends the call with success.
template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*), bool Check, LinePaint Paint, const LinePaintClipped* Clipped>
int drawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count, ShapeObj* bounds) {
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    if (Check) renderSep16CombineCheck(ctx);
    const PlainStores plain(ctx, Word == pal16Word);
    return renderLineList(ctx, b, clip, segments, count, bounds, &word, &fullMask, Paint, *Clipped);
}

// The mask row's clip is passed on unchanged, and the combine flag is held off for palette bands
// while the row is painted.
template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*)>
int imageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    const void* args[2] = {clip, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    uint64_t word;
    if (!Word(ctx, b, &word)) return 0;
    const PlainStores plain(ctx, Word == pal16Word);
    return renderMaskRow(ctx, b, clip, row, &word, &fullMask);
}

// An untouched colour gives -1 here, where the painting functions return 0, and word and mask are
// then left unwritten. Operation, bounds and kind have no influence on the result.
template <bool (*Word)(VmContext*, BandBuffer*, uint64_t*)>
int selectPaint(VmContext* ctx, BandBuffer* b, int, ShapeObj*, int, uint64_t* word, uint64_t* mask) {
    uint64_t w;
    if (!Word(ctx, b, &w)) return -1;
    *word = w;
    *mask = fullMask;
    return 0;
}

// Reports success without writing word or mask, so a caller must not expect a fill word from this
// format.
int pal16SelectPaint(VmContext*, BandBuffer*, int, ShapeObj*, int, uint64_t*, uint64_t*) { return 0; }

}  // namespace

// Process CMYK with a gray level under overprint mode is written plainly from here on.
void renderSep16CombineCheck(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    const uint32_t pf = gs->sp.paintFlags;
    const uint32_t family = gs->colour.family;
    // The flag is cleared in the graphics state itself and not restored here, unlike the clearing
    // in PlainStores. Separation, DeviceN and standard tint colours keep it, as does a colour
    // whose gray level is 0.
    if ((pf & PF_COMBINE) && (pf & PF_OPMODE) && (family & 0xff) == FAM_CMYK &&
        !(family & (FAM_SEPARATION | FAM_DEVICEN | FAM_STDTINT)) && gs->colour.deviceValues[DV_GRAY] != 0)
        gs->sp.paintFlags = pf & ~uint32_t(PF_COMBINE);
}

int renderSep8FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    return fillShape<sep8Word, false>(ctx, b, clip, shape);
}
int renderSep16FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    return fillShape<sep16Word, true>(ctx, b, clip, shape);
}
int renderPal16FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    return fillShape<pal16Word, false>(ctx, b, clip, shape);
}

int renderSep8DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                        ShapeObj* bounds) {
    return drawLines<sep8Word, false, renderSep8Line, &kSep8LineClipped>(ctx, b, clip, segments, count, bounds);
}
int renderSep16DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds) {
    return drawLines<sep16Word, true, renderSep16Line, &kSep16LineClipped>(ctx, b, clip, segments, count, bounds);
}
int renderPal16DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds) {
    return drawLines<pal16Word, false, renderPal16Line, &kPal16LineClipped>(ctx, b, clip, segments, count, bounds);
}

int renderSep8FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                         ShapeObj* bounds) {
    return fillGlyphs<sep8Word, false, renderSep8GlyphBits, renderSep8GlyphBitsClipped>(ctx, b, clip, glyphs, count,
                                                                                        bounds);
}
int renderSep16FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                          ShapeObj* bounds) {
    return fillGlyphs<sep16Word, true, renderSep16GlyphBits, renderSep16GlyphBitsClipped>(ctx, b, clip, glyphs,
                                                                                          count, bounds);
}
int renderPal16FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                          ShapeObj* bounds) {
    return fillGlyphs<pal16Word, false, renderPal16GlyphBits, renderPal16GlyphBitsClipped>(ctx, b, clip, glyphs,
                                                                                           count, bounds);
}

int renderSep8ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    return imageMaskRow<sep8Word>(ctx, b, clip, row);
}
int renderSep16ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    return imageMaskRow<sep16Word>(ctx, b, clip, row);
}
int renderPal16ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    return imageMaskRow<pal16Word>(ctx, b, clip, row);
}

int renderSep8SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                          uint64_t* mask) {
    return selectPaint<sep8Word>(ctx, b, operation, bounds, kind, word, mask);
}
int renderSep16SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                           uint64_t* mask) {
    return selectPaint<sep16Word>(ctx, b, operation, bounds, kind, word, mask);
}

// The width goes back to -1 together with the pointer, so no later row can match a buffer that has
// been freed. A second call finds a null pointer and does nothing.
int renderPal16ReleaseCaches(VmContext* ctx, BandBuffer* b) {
    auto* p = static_cast<Pal16Private*>(b->priv);
    if (p && p->indexRow) {
        memFree(ctx, p->indexRow);
        p->indexRow = nullptr;
        p->cachedWidth = -1;
    }
    return 0;
}

// Image rows: kind 0 the general placement, 3 the precise one, any other along an axis.
int renderSep8ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                       const uint8_t* samples, int32_t width, int32_t, void*) {
    // The hook is called even when row is null; only the painting is skipped then.
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row) return 0;
    // The row record begins with a 32-bit integer, the row number that the placement routines
    // take.
    const int32_t r = *static_cast<const int32_t*>(row);
    if (kind == 0) renderSep8ImageGeneral(ctx, b, clip, r, matrix, samples, width);
    else if (kind == 3) renderSep8ImageGeneralPrecise(ctx, b, clip, r, matrix, samples, width);
    else renderSep8ImageAxis(ctx, b, clip, r, matrix, kind, samples, width);
    return 0;
}

int renderSep16ImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                         const uint8_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    // The combine flag has to be settled before the placement routines run, since no fill word is
    // made for image rows and the check is not reached another way.
    renderSep16CombineCheck(ctx);
    if (!row) return 0;
    const int32_t r = *static_cast<const int32_t*>(row);
    if (kind == 0) renderSep16ImageGeneral8(ctx, b, clip, r, matrix, samples, width);
    else if (kind == 3) renderSep16ImageGeneralPrecise8(ctx, b, clip, r, matrix, samples, width);
    else renderSep16ImageAxis8(ctx, b, clip, r, matrix, kind, samples, width);
    return 0;
}

int renderSep16ImageRow16(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                          const uint16_t* samples, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, samples};
    // Slot 5 rather than 4 tells the hook that the samples are 16 bits wide.
    if (int e = prePaint(ctx, b, 5, args)) return e;
    renderSep16CombineCheck(ctx);
    if (!row) return 0;
    const int32_t r = *static_cast<const int32_t*>(row);
    if (kind == 0) renderSep16ImageGeneral16(ctx, b, clip, r, matrix, samples, width);
    else if (kind == 3) renderSep16ImageGeneralPrecise16(ctx, b, clip, r, matrix, samples, width);
    else renderSep16ImageAxis16(ctx, b, clip, r, matrix, kind, samples, width);
    return 0;
}

namespace {

// Runs the hook, then hands the row record on as it is; the row number is not read here, and
// renderPal16ImageRow receives the kind instead of a choice being made between three routines.
int pal16ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                  const uint8_t* pixels, int32_t width, int32_t, void*) {
    const void* args[4] = {clip, row, matrix, pixels};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    return renderPal16ImageRow(ctx, b, clip, row, matrix, kind, pixels, width);
}

}  // namespace

// Entries are matched by position, and the slot numbers given to prePaint count the same
// positions, so moving an entry means changing those numbers too. A null entry marks an operation
// without a function for this format, so it must be tested before a call.
const BandProcs kSep8Procs = {
    renderSep8FillShape, renderSep8DrawLines, renderSep8FillGlyphs, nullptr, renderSep8ImageRow, nullptr, nullptr,
    renderSep8ImageMaskRow, nullptr, renderSep8SelectPaint, nullptr, nullptr, nullptr,
};
// The only one of the three tables with an entry at position 5, for image rows of 16-bit samples.
const BandProcs kSep16Procs = {
    renderSep16FillShape, renderSep16DrawLines, renderSep16FillGlyphs, nullptr, renderSep16ImageRow8,
    renderSep16ImageRow16, nullptr, renderSep16ImageMaskRow, nullptr, renderSep16SelectPaint, nullptr, nullptr,
    nullptr,
};
// The only table here with entries after the paint selector: one frees the cached index row, the
// other is renderHt1Destroy.
const BandProcs kPal16Procs = {
    renderPal16FillShape, renderPal16DrawLines, renderPal16FillGlyphs, nullptr, pal16ImageRow, nullptr, nullptr,
    renderPal16ImageMaskRow, nullptr, pal16SelectPaint, renderPal16ReleaseCaches, renderHt1Destroy, nullptr,
};
