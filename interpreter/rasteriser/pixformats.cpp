// The pixel formats: whole device pixels of up to four components, 8 bits
// each in 32-bit cells or 16 bits each in 64-bit cells, unscreened. Fills,
// glyphs and mask rows of 32-bit cells go through the shared word bodies
// (two cells a word); 64-bit cells are filled cell by cell.
#include <algorithm>
#include <cstring>

#include "rasterprivate.h"

namespace {

// Paints flat colour and image rows into a band whose pixel is one 32-bit or 64-bit cell; the
// template flag Deep picks the wider cell. The fill, line, glyph, image row and mask row paths
// first offer their arguments to the band's prePaint hook and end on a nonzero result. Flat paints
// then cut the area to the clip where they can, turn the current colour into fill and mask words,
// and pass these to a painter chosen by cell size and mask. Working out those words also stores
// the overprint lane mask in the graphics state. The two procedure tables at the end expose all
// this by slot.
const uint64_t kFull = ~uint64_t(0);

// The words of a paint: fill and write mask (a pair for 64-bit cells, the
// 32-bit cell repeated over each word otherwise); false when the colour
// paints nothing. The lane mask goes to the graphics state.
struct PixWords {
    // Both builders set entry 1 equal to entry 0, so code that needs a single cell or word may
    // read entry 0 alone.
    uint64_t fill[2], mask[2];
    // True when no destination bit has to be kept, which lets callers choose the unmasked
    // painters.
    bool full() const { return mask[0] == kFull && mask[1] == kFull; }
};

// On false neither the words nor the graphics state's lane mask has been touched, so callers must
// not read w.
bool pix32Words(VmContext* ctx, BandBuffer* b, PixWords* w) {
    uint8_t px[4];
    uint32_t wm, lm;
    if (renderColourPixel32(ctx, b, px, &wm, &lm) < 0) return false;
    // Component 0 lands in the lowest byte: px of 11, 22, 33, 44 hex gives p = 44332211 hex.
    const uint32_t p = uint32_t(px[0]) | uint32_t(px[1]) << 8 | uint32_t(px[2]) << 16 | uint32_t(px[3]) << 24;
    // The product puts the same 32-bit cell in both halves of the word, and as p is below 2^32 the
    // halves cannot overlap. Multiplication binds tighter than the exclusive or, so the 64-bit
    // invertMask acts on the doubled word.
    w->fill[0] = w->fill[1] = uint64_t(p) * 0x100000001ull ^ b->invertMask;
    w->mask[0] = w->mask[1] = uint64_t(wm) * 0x100000001ull;
    gsCurrent(ctx)->overprintLaneMask = uint64_t(lm) * 0x100000001ull;
    return true;
}

bool pix64Words(VmContext* ctx, BandBuffer* b, PixWords* w) {
    uint16_t v[4];
    uint32_t wm[2], lm[2];
    if (renderColourPixel64(ctx, b, v, wm, lm) < 0) return false;
    uint64_t p = 0;
    // Component i takes bits 16*i to 16*i+15, after its rescaling to the full 16-bit range.
    for (int i = 0; i < 4; ++i) p |= uint64_t(renderPix64Component(v[i])) << (16 * i);
    w->fill[0] = w->fill[1] = p ^ b->invertMask;
    // One cell fills the whole word here, so the two mask halves are joined, low half first,
    // instead of one half being repeated.
    w->mask[0] = w->mask[1] = uint64_t(wm[0]) | uint64_t(wm[1]) << 32;
    gsCurrent(ctx)->overprintLaneMask = uint64_t(lm[0]) | uint64_t(lm[1]) << 32;
    return true;
}

// The slot number equals the procedure's position in the BandProcs tables below, and it tells the
// hook how to read args. Without a hook the result is 0, which means carry on.
int prePaint(VmContext* ctx, BandBuffer* b, int slot, const void* args) {
    return b->procs->prePaint ? b->procs->prePaint(ctx, b, slot, args) : 0;
}

// The part of shape inside clip (shape itself without a clip); null when empty.
int intersect(VmContext* ctx, ShapeObj* shape, ShapeObj* clip, ShapeObj** area) {
    *area = shape;
    // The intersection yields either a shape or a code in one value; a code is handed back as the
    // result, and area is then not to be used.
    if (clip) {
        const VmValue v = shapeIntersect(ctx, shape, clip, 1);
        if (vmIsCode(v)) return int(v);
        *area = shapeOf(v);
    }
    if (*area && shapeIsEmpty(*area)) *area = nullptr;
    return 0;
}

template <bool Deep>
int fillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    // The hook runs before the null test, so it also hears of calls that have no shape to paint.
    const void* args[2] = {clip, shape};
    if (int e = prePaint(ctx, b, 0, args)) return e;
    if (!shape) return 0;
    ShapeObj* area;
    // The area is settled before the colour is looked up, so a fill that is clipped away leaves
    // the lane mask as it was.
    if (int e = intersect(ctx, shape, clip, &area)) return e;
    if (!area) return 0;
    PixWords w;
    // A colour that paints nothing counts as success, not as an error.
    if (!(Deep ? pix64Words : pix32Words)(ctx, b, &w)) return 0;
    if (Deep)
        return w.full() ? renderPix64FillSpans(ctx, b, area, w.fill) : renderPix64FillSpansMasked(ctx, b, area, w.fill, w.mask);
    return w.full() ? renderFillSpans(ctx, b, area, w.fill) : renderFillSpansMasked(ctx, b, area, w.fill, w.mask);
}

template <bool Deep>
int drawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count, ShapeObj* bounds) {
    // The count is passed by address because the entries are pointers; the hook may rely on it
    // only during the call.
    const void* args[4] = {clip, segments, &count, bounds};
    if (int e = prePaint(ctx, b, 1, args)) return e;
    PixWords w;
    if (!(Deep ? pix64Words : pix32Words)(ctx, b, &w)) return 0;
    const uint64_t colour = w.fill[0] & w.mask[0];
    // The condition groups as (Deep or combining). A 32-bit line that is simply stored gets the
    // complement, the bits to keep: a cell mask of 000000FF hex gives FFFFFF00 hex in both halves.
    // The other cases get the write mask itself.
    const uint64_t second = Deep || rasterCombining(ctx) ? w.mask[0] : ~w.mask[0];
    return renderLineList(ctx, b, clip, segments, count, bounds, &colour, &second, Deep ? renderPix64Line : renderPix32Line,
                          Deep ? renderPix64LineInShape : renderPix32LineInShape);
}

template <bool Deep>
int fillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
               ShapeObj* bounds) {
    const void* args[4] = {clip, glyphs, &count, bounds};
    if (int e = prePaint(ctx, b, 2, args)) return e;
    if (!bounds || !glyphs || count <= 0) return 0;
    ShapeObj* area;
    // The glyphs' bounds stand in for a shape here: what is left of them after clipping decides
    // whether anything is painted and which list painter is used.
    if (int e = intersect(ctx, bounds, clip, &area)) return e;
    if (!area) return 0;
    PixWords w;
    if (!(Deep ? pix64Words : pix32Words)(ctx, b, &w)) return 0;
    // Run-coded glyphs paint run by run only where whole words may be stored.
    const bool runs = !Deep && w.full();
    GlyphPaint paint = Deep ? renderPix64GlyphBits : renderPix32GlyphBits;
    GlyphPaintClipped clipped = Deep ? renderPix64GlyphBitsClipped : renderPix32GlyphBitsClipped;
    // Equal shapes mean the clip removes nothing from the bounds, so the glyphs can go through the
    // list painter that takes no area.
    if (shapeEqual(bounds, area))
        return renderGlyphList(ctx, b, glyphs, count, w.fill, w.mask, paint, runs ? renderPackedGlyphEntry : nullptr);
    return renderGlyphListClipped(ctx, b, glyphs, count, area, w.fill, w.mask, paint, clipped,
                                  runs ? renderPackedGlyphEntry : nullptr,
                                  runs ? renderPackedGlyphClippedEntry : nullptr);
}

template <bool Deep>
int imageBegin(VmContext* ctx, BandBuffer* b, void*, ShapeObj*) {
    // Without this switch the lane mask keeps whatever an earlier paint stored. The image's pixels
    // come from its samples, so the words in w are dropped, and a colour that paints nothing is no
    // error here.
    if (!(ctx->g->renderSwitches & kRenderOverprintSimulation)) return 0;
    // Only the lane mask is kept from the colour (stored unless it paints nothing).
    PixWords w;
    (Deep ? pix64Words : pix32Words)(ctx, b, &w);
    return 0;
}

// Samples of a cell's size, copied when the caller's row is not aligned for them.
template <typename T>
const T* alignedRow(VmContext* ctx, const void* samples, int32_t width, void** owned) {
    *owned = nullptr;
    // Reading T through a misaligned pointer is undefined, hence the copy. The owned pointer stays
    // null when the caller's row is used directly, and as callers rule out null samples, a null
    // result means the allocation failed.
    if (reinterpret_cast<uintptr_t>(samples) % alignof(T) == 0) return static_cast<const T*>(samples);
    *owned = memAlloc(ctx, size_t(width) * sizeof(T));
    if (*owned) std::memcpy(*owned, samples, size_t(width) * sizeof(T));
    return static_cast<const T*>(*owned);
}

int pix32ImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                   const uint8_t* samples, int32_t width, int32_t, void* state) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, 4, args)) return e;
    if (!row || !samples || width <= 0) return 0;
    uint64_t mask = kFull;
    // The state, when given, starts with eight bytes of write mask; without it every bit is
    // written.
    if (state) std::memcpy(&mask, state, 8);
    void* owned;
    const uint32_t* px = alignedRow<uint32_t>(ctx, samples, width, &owned);
    if (!px) return E_VMerror;
    // The row record is read as starting with its 32-bit row number.
    const int32_t r = *static_cast<const int32_t*>(row);
    // Kinds 0 and 3 take the general placement and the rest the axis painter, which needs the kind
    // and only the mask's low 32 bits.
    if (kind == 0 || kind == 3)
        renderPix32ImageGeneral(ctx, b, clip, r, matrix, px, width, mask);
    else
        renderPix32ImageAxis(ctx, b, clip, r, matrix, kind, px, width, uint32_t(mask));
    memFree(ctx, owned);
    return 0;
}

// Sample is one whole pixel of four components: uint32_t for 8-bit input, uint64_t for 16-bit
// input. Its size also selects the slot reported to the hook, 4 or 5.
template <typename Sample>
int pix64ImageRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                  const void* samples, int32_t width, void* state) {
    const void* args[4] = {clip, row, matrix, samples};
    if (int e = prePaint(ctx, b, sizeof(Sample) == 4 ? 4 : 5, args)) return e;
    if (!row || !samples || width <= 0) return 0;
    // The mask is 32 bits although the cell has 64, so just four bytes of state are read, against
    // eight in the 32-bit format.
    uint32_t mask = ~0u;
    if (state) std::memcpy(&mask, state, 4);
    void* owned;
    const Sample* px = alignedRow<Sample>(ctx, samples, width, &owned);
    if (!px) return E_VMerror;
    const int32_t r = *static_cast<const int32_t*>(row);
    const bool general = kind == 0 || kind == 3;
    // The choice must be made at compile time: with a plain if, both branches would have to
    // compile for either type of px.
    if constexpr (sizeof(Sample) == 4) {
        if (general)
            renderPix64ImageGeneral8(ctx, b, clip, r, matrix, px, width, mask);
        else
            renderPix64ImageAxis8(ctx, b, clip, r, matrix, kind, px, width, mask);
    } else {
        if (general)
            renderPix64ImageGeneral16(ctx, b, clip, r, matrix, px, width, mask);
        else
            renderPix64ImageAxis16(ctx, b, clip, r, matrix, kind, px, width, mask);
    }
    memFree(ctx, owned);
    return 0;
}

template <bool Deep>
int imageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    const void* args[2] = {clip, row};
    if (int e = prePaint(ctx, b, 7, args)) return e;
    if (!row) return 0;
    PixWords w;
    if (!(Deep ? pix64Words : pix32Words)(ctx, b, &w)) return 0;
    // The 32-bit format leaves the choice by row kind to the shared painter; the 64-bit one makes
    // it below, and a kind other than 1 or 2 goes by path.
    if (!Deep) return renderMaskRow(ctx, b, clip, row, w.fill, w.mask);
    switch (row->kind) {
        case 1: return renderPix64MaskRowAxis(ctx, b, clip, row, w.fill, w.mask);
        case 2: return renderPix64MaskColumn(ctx, b, clip, row, w.fill, w.mask);
        default: return renderPix64MaskRowByPath(ctx, b, clip, row, w.fill, w.mask);
    }
}

template <bool Deep>
int selectPaint(VmContext* ctx, BandBuffer* b, int, ShapeObj*, int, uint64_t* word, uint64_t* mask) {
    PixWords w;
    if (!(Deep ? pix64Words : pix32Words)(ctx, b, &w)) return -1;
    // The caller's arrays need room for two words with 64-bit cells but one with 32-bit cells;
    // either pointer may be null.
    const int n = Deep ? 2 : 1;
    for (int i = 0; i < n; ++i) {
        if (word) word[i] = w.fill[i];
        if (mask) mask[i] = w.mask[i];
    }
    return 0;
}

// Calls span(first cell, cells) for every span of the area inside the band:
// row groups from the last, each span of a group on every row of the group
// from its top row down, so memory is written from the buffer's start on.
template <typename Span>
void walkSpans(const BandBuffer* b, const ShapeObj* area, Span span) {
    int32_t bx0, bx1, by0, by1;
    bandPaintLimits(b, &bx0, &bx1, &by0, &by1);
    if (!area || bx0 >= bx1 || by0 >= by1) return;
    // A group's rows end where the next entry's begin, so the last entry only closes the list and
    // the walk starts one before it.
    for (int32_t g = area->bandCount - 2; g >= 0; --g) {
        const ShapeBand& group = area->bands[g];
        const int32_t top = std::max(group.y, by0), end = std::min(area->bands[g + 1].y, by1);
        if (top >= end || group.count < 2 || !group.x) continue;
        for (int32_t i = 0; i + 1 < group.count; i += 2) {
            // The x values pair up as half-open spans: 2, 5, 8, 9 gives columns 2 to 4 and column
            // 8. Cutting to the band may leave a pair empty.
            const int32_t x0 = std::max(group.x[i], bx0), x1 = std::min(group.x[i + 1], bx1);
            if (x0 >= x1) continue;
            // The column is widened to 64 bits before the origin is added and the sum scaled to
            // bytes: x0 = 10 with originX = -4 starts 48 bytes into the row.
            for (int32_t y = end - 1; y >= top; --y) span(bandRow(b, y) + (int64_t(x0) + b->originX) * 8, x1 - x0);
        }
    }
}

}  // namespace

// Stretches a range whose top is 65534 to one whose top is 65535, dropping the fraction: 0 stays
// 0, 32767 gives 32767.5 and so 32767, and 65534 gives 65535.
uint16_t renderPix64Component(uint16_t v) {
    const uint32_t r = uint32_t(float(v) / 65534.0f * 65535.0f);
    // An input of 65535 comes out as 65536, which the cast alone would wrap to 0.
    return uint16_t(r > 65535 ? 65535 : r);
}

int renderPix64FillSpans(VmContext* ctx, BandBuffer* band, const ShapeObj* area, const uint64_t* fill) {
    const uint64_t c = fill[0];
    // Combining comes first because its result depends on the cell already there, so the plain
    // stores below cannot replace it.
    if (rasterCombining(ctx)) {
        walkSpans(band, area, [&](uint8_t* p, int32_t n) {
            for (int32_t i = 0; i < n; ++i, p += 8) {
                uint64_t cell;
                std::memcpy(&cell, p, 8);
                renderCombineLanes16(ctx, &cell, c, 1);
                std::memcpy(p, &cell, 8);
            }
        });
        return 0;
    }
    // A byte fill works only when all eight bytes of the cell are equal; zero and all ones are the
    // two cases picked out.
    if (c == 0 || c == kFull) {
        const int byte = c ? 0xff : 0;
        walkSpans(band, area, [&](uint8_t* p, int32_t n) { std::memset(p, byte, size_t(n) * 8); });
        return 0;
    }
    walkSpans(band, area, [&](uint8_t* p, int32_t n) {
        for (int32_t i = 0; i < n; ++i, p += 8) std::memcpy(p, &c, 8);
    });
    return 0;
}

int renderPix64FillSpansMasked(VmContext* ctx, BandBuffer* band, const ShapeObj* area, const uint64_t* fill,
                               const uint64_t* mask) {
    // Fill bits outside the mask are cleared up front, and the combine flag is read once for the
    // whole area.
    const uint64_t m = mask[0], c = fill[0] & m;
    const bool combine = rasterCombining(ctx);
    walkSpans(band, area, [&](uint8_t* p, int32_t n) {
        for (int32_t i = 0; i < n; ++i, p += 8) rasterPix64Write(ctx, p, c, m, combine);
    });
    return 0;
}

int renderPix32FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    return fillShape<false>(ctx, b, clip, shape);
}
int renderPix64FillShape(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    return fillShape<true>(ctx, b, clip, shape);
}
int renderPix32DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds) {
    return drawLines<false>(ctx, b, clip, segments, count, bounds);
}
int renderPix64DrawLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segments, int32_t count,
                         ShapeObj* bounds) {
    return drawLines<true>(ctx, b, clip, segments, count, bounds);
}
int renderPix32FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                          ShapeObj* bounds) {
    return fillGlyphs<false>(ctx, b, clip, glyphs, count, bounds);
}
int renderPix64FillGlyphs(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const GlyphPlacement* glyphs, int32_t count,
                          ShapeObj* bounds) {
    return fillGlyphs<true>(ctx, b, clip, glyphs, count, bounds);
}
int renderPix32ImageBegin(VmContext* ctx, BandBuffer* b, void* rows, ShapeObj* shape) {
    return imageBegin<false>(ctx, b, rows, shape);
}
int renderPix64ImageBegin(VmContext* ctx, BandBuffer* b, void* rows, ShapeObj* shape) {
    return imageBegin<true>(ctx, b, rows, shape);
}
int renderPix32ImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                         const uint8_t* samples, int32_t width, int32_t spp, void* state) {
    return pix32ImageRow8(ctx, b, clip, row, matrix, kind, samples, width, spp, state);
}
int renderPix64ImageRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                         const uint8_t* samples, int32_t width, int32_t, void* state) {
    // The samples per pixel are not passed on: width counts pixels, and each is read as four
    // bytes.
    return pix64ImageRow<uint32_t>(ctx, b, clip, row, matrix, kind, samples, width, state);
}
int renderPix64ImageRow16(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* matrix, int kind,
                          const uint16_t* samples, int32_t width, int32_t, void* state) {
    // The 16-bit samples are read four at a time as one 64-bit cell, so a row aligned only for
    // uint16_t is copied first.
    return pix64ImageRow<uint64_t>(ctx, b, clip, row, matrix, kind, samples, width, state);
}
int renderPix32ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    return imageMaskRow<false>(ctx, b, clip, row);
}
int renderPix64ImageMaskRow(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const ImageRowRecord* row) {
    return imageMaskRow<true>(ctx, b, clip, row);
}
int renderPix32SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                           uint64_t* mask) {
    return selectPaint<false>(ctx, b, operation, bounds, kind, word, mask);
}
int renderPix64SelectPaint(VmContext* ctx, BandBuffer* b, int operation, ShapeObj* bounds, int kind, uint64_t* word,
                           uint64_t* mask) {
    return selectPaint<true>(ctx, b, operation, bounds, kind, word, mask);
}

// Order matters, as the position is the slot. Slot 5, the 16-bit image row, is null here and
// filled in the 64-bit table.
const BandProcs kPix32Procs = {
    renderPix32FillShape, renderPix32DrawLines, renderPix32FillGlyphs, renderPix32ImageBegin, renderPix32ImageRow8,
    nullptr, nullptr, renderPix32ImageMaskRow, nullptr, renderPix32SelectPaint, nullptr, nullptr, nullptr,
};
const BandProcs kPix64Procs = {
    renderPix64FillShape, renderPix64DrawLines, renderPix64FillGlyphs, renderPix64ImageBegin, renderPix64ImageRow8,
    renderPix64ImageRow16, nullptr, renderPix64ImageMaskRow, nullptr, renderPix64SelectPaint, nullptr, nullptr, nullptr,
};
