// Span shapes: bands of rows, each a sorted list of half-open pixel
// intervals; the shared empty shape, the temporaries, and intersection.
#include <cstring>
#include <new>

#include "gfxprivate.h"
#include "kplplatform.h"

namespace {

// Limits the band count and the span word count separately. 1 << 27 is 134,217,728, so even twice
// a count at the limit still fits in int32_t.
constexpr int32_t kMaxShapeWords = 1 << 27;

// One block holds the header, then the bands, then the span words. The bands come first because
// they contain pointers and need the stricter alignment.
size_t shapeBytes(int bands, int spanWords) {
    return sizeof(ShapeObj) + size_t(bands) * sizeof(ShapeBand) + size_t(spanWords) * sizeof(int32_t);
}

}  // namespace

// Creates the graphics state on first use and returns null if that allocation fails. The slot is a
// reference into the context and is filled only after the fields are set.
GfxGlobals* gfxGlobals(VmContext* ctx) {
    void*& slot = ctx->g->graphics;
    if (!slot) {
        auto* g = static_cast<GfxGlobals*>(memAllocZero(ctx, sizeof(GfxGlobals)));
        if (!g) return nullptr;
        g->temp.h.type = VT_SHAPE;
        g->temp.h.attrs = SH_RECT;
        g->glyphBox.h.type = VT_SHAPE;
        // The full coordinate range stands for "no device band"; gsDeviceBand tests for exactly
        // this.
        g->bandFirst = -int32_t(kCoordLimit);
        g->bandEnd = int32_t(kCoordLimit);
        g->cmykProbe = -2;
        g->cmykProc = VM_NULL;
        slot = g;
    }
    return static_cast<GfxGlobals*>(slot);
}

// Reads the slot directly, so asking never allocates the state; with no state yet, no shape can be
// a temporary. Both temporaries are members of GfxGlobals, so they must never reach objRelease or
// memFree.
bool isTemporaryShape(VmContext* ctx, const ShapeObj* s) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    return g && (s == &g->temp || s == &g->glyphBox);
}

ShapeObj* shapeTemporary(VmContext* ctx) {
    GfxGlobals* g = gfxGlobals(ctx);
    return g ? &g->temp : nullptr;
}

void gsSetDeviceBand(VmContext* ctx, int32_t first, int32_t end) {
    if (GfxGlobals* g = gfxGlobals(ctx)) {
        g->bandFirst = first;
        g->bandEnd = end;
    }
}

void gsClearDeviceBand(VmContext* ctx) { gsSetDeviceBand(ctx, -int32_t(kCoordLimit), int32_t(kCoordLimit)); }

// Returns false and leaves both outputs untouched when the range is the full one. Limiting just
// one end is enough for the band to be reported.
bool gsDeviceBand(VmContext* ctx, int32_t* first, int32_t* end) {
    const GfxGlobals* g = gfxGlobals(ctx);
    if (!g || (g->bandFirst <= -int32_t(kCoordLimit) && g->bandEnd >= int32_t(kCoordLimit))) return false;
    *first = g->bandFirst;
    *end = g->bandEnd;
    return true;
}

// Returns a zeroed shape with one reference, owned by the caller, who must still fill in bands,
// spans, bounds and rule.
ShapeObj* shapeAlloc(VmContext* ctx, int bands, int spanWords) {
    // Negative counts must be refused here, since the size_t casts in shapeBytes would turn them
    // into huge sizes.
    if (bands < 0 || spanWords < 0 || bands > kMaxShapeWords || spanWords > kMaxShapeWords) return nullptr;
    auto* s = static_cast<ShapeObj*>(memAllocZero(ctx, shapeBytes(bands, spanWords)));
    if (!s) return nullptr;
    s->h.refs = 1;
    s->h.type = VT_SHAPE;
    s->h.attrs = SH_INLINE;
    // Both arrays point into the block just allocated. SH_INLINE records that, so shapeDestroy
    // frees the block alone.
    s->bands = reinterpret_cast<ShapeBand*>(s + 1);
    s->spans = reinterpret_cast<int32_t*>(s->bands + bands);
    s->bandCount = bands;
    s->spanWords = spanWords;
    return s;
}

void shapeDestroy(VmContext* ctx, VmObject* o) {
    auto* s = reinterpret_cast<ShapeObj*>(o);
    // Gives back the reference that shapeCopy took when it duplicated the link.
    if (s->clipLink) objRelease(ctx, vmVal(s->clipLink));
    // Shapes made by shapeWorkFinish lack SH_INLINE and own two separate buffers. A wrong flag
    // would either leak those or free pointers into the middle of a block.
    if (!(s->h.attrs & SH_INLINE)) {
        memFree(ctx, s->bands);
        memFree(ctx, s->spans);
    }
    memFree(ctx, s);
}

// Accepts null and skips the temporaries, so callers can hand back whatever shapeIntersect gave
// them with useTemporary set, provided they own a reference to any other shape.
void shapeReleaseRef(VmContext* ctx, ShapeObj* s) {
    if (s && !isTemporaryShape(ctx, s)) objRelease(ctx, vmVal(s));
}

// Copies the arrays into one inline block. Each non-null band x must point into the given spans
// array, because only its offset carries over: a band at spans + 6 ends up at s->spans + 6.
ShapeObj* shapeNewFrom(VmContext* ctx, const ShapeBand* bands, int32_t bandCount, const int32_t* spans,
                       int32_t spanWords, int32_t rule) {
    ShapeObj* s = shapeAlloc(ctx, bandCount, spanWords);
    if (!s) return nullptr;
    if (spanWords) std::memcpy(s->spans, spans, size_t(spanWords) * sizeof(int32_t));
    for (int i = 0; i < bandCount; ++i) {
        s->bands[i].y = bands[i].y;
        s->bands[i].count = bands[i].count;
        s->bands[i].x = bands[i].x ? s->spans + (bands[i].x - spans) : nullptr;
    }
    s->rule = rule;
    shapeComputeBounds(s);
    // One row group plus the terminator, with a single span, is a plain rectangle.
    if (bandCount == 2 && s->bands[0].count == 2) s->h.attrs |= SH_RECT;
    return s;
}

// Returns a counted reference to the shared shape. The state keeps its own reference, so the count
// seen by callers is above 1 and code that edits only uniquely held shapes leaves it alone.
VmValue shapeEmpty(VmContext* ctx) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return VmValue(E_VMerror);
    if (!g->empty) {
        g->empty = shapeAlloc(ctx, 0, 0);
        if (!g->empty) return VmValue(E_VMerror);
        g->empty->h.attrs |= SH_RECT;
    }
    objAddRef(vmVal(g->empty));
    return vmVal(g->empty);
}

// Relies on sorted spans: the first word of a band is its left edge and the last word its right
// edge. SH_ONESPAN is only ever set here, so a caller reusing old attributes must clear it first.
void shapeComputeBounds(ShapeObj* s) {
    if (s->bandCount == 0) {
        s->xmin = s->xmax = s->ymin = s->ymax = 0;
        return;
    }
    s->ymin = s->bands[0].y;
    // The last band is a terminator: it has no spans, and its y is the row just past the shape.
    // Bands at 0 and 3 with a terminator at 7 give ymin 0 and ymax 7.
    s->ymax = s->bands[s->bandCount - 1].y;
    bool first = true, one = true;
    for (int i = 0; i + 1 < s->bandCount; ++i) {
        const ShapeBand& b = s->bands[i];
        // An empty band between others also rules out the flag, since its count is 0.
        if (b.count != 2) one = false;
        if (b.count == 0) continue;
        if (first || b.x[0] < s->xmin) s->xmin = b.x[0];
        if (first || b.x[b.count - 1] > s->xmax) s->xmax = b.x[b.count - 1];
        first = false;
    }
    // No band had spans, so the x bounds were never written and would otherwise keep old values.
    if (first) s->xmin = s->xmax = 0;
    if (one) s->h.attrs |= SH_ONESPAN;
}

// Makes a deep copy in one inline block, however the source is stored, with one reference for the
// caller. The source's own count is not touched.
ShapeObj* shapeCopy(VmContext* ctx, ShapeObj* src) {
    ShapeObj* s = shapeAlloc(ctx, src->bandCount, src->spanWords);
    if (!s) return nullptr;
    // Only flags describing the geometry carry over; the storage flag is set afresh for the new
    // block.
    const uint32_t keep = src->h.attrs & (SH_RECT | SH_GLYPH | SH_ONESPAN);
    s->h.attrs = keep | SH_INLINE;
    s->xmin = src->xmin;
    s->xmax = src->xmax;
    s->ymin = src->ymin;
    s->ymax = src->ymax;
    s->rule = src->rule;
    s->clipLink = src->clipLink;
    // The copy shares the link and needs its own reference, which shapeDestroy later drops.
    if (s->clipLink) shapeRetainRef(s->clipLink);
    if (src->spanWords) std::memcpy(s->spans, src->spans, size_t(src->spanWords) * sizeof(int32_t));
    for (int i = 0; i < src->bandCount; ++i) {
        s->bands[i] = src->bands[i];
        if (src->bands[i].x) s->bands[i].x = s->spans + (src->bands[i].x - src->spans);
    }
    return s;
}

// Compares the band structure, not the covered area: the same pixels split into different bands
// count as unequal. Rule, flags and clip link are ignored.
int shapeEqual(const ShapeObj* a, const ShapeObj* b) {
    if (a == b) return 1;
    if (a->bandCount != b->bandCount || a->spanWords != b->spanWords) return 0;
    for (int i = 0; i < a->bandCount; ++i) {
        if (a->bands[i].y != b->bands[i].y || a->bands[i].count != b->bands[i].count) return 0;
        // Empty bands are skipped because their x may be null.
        if (a->bands[i].count && std::memcmp(a->bands[i].x, b->bands[i].x, size_t(a->bands[i].count) * 4)) return 0;
    }
    return 1;
}

namespace {

// Returns a shape that may be edited in place. If it has to copy, the caller's reference to s is
// consumed; on failure null comes back and that reference is still held.
ShapeObj* privateCopy(VmContext* ctx, ShapeObj* s) {
    if (s->h.refs == 1 && !isTemporaryShape(ctx, s)) return s;
    ShapeObj* c = shapeCopy(ctx, s);
    if (!c) return nullptr;
    if (!isTemporaryShape(ctx, s)) objRelease(ctx, vmVal(s));
    return c;
}

// Adds in 64 bits and clamps, so 2147483000 + 1000 gives 2147483647 instead of overflowing. The
// lower limit is INT32_MIN + 1, which keeps every result negatable in 32 bits.
int32_t addClamped(int32_t v, int64_t d) {
    const int64_t r = int64_t(v) + d;
    return int32_t(std::max<int64_t>(INT32_MIN + 1, std::min<int64_t>(INT32_MAX, r)));
}

}  // namespace

// Takes over the caller's reference to s and returns either s or a moved copy. On E_VMerror the
// reference to s remains with the caller.
VmValue shapeTranslate(VmContext* ctx, ShapeObj* s, int32_t dx, int32_t dy) {
    if ((dx == 0 && dy == 0) || s->bandCount == 0) return vmVal(s);
    ShapeObj* t = privateCopy(ctx, s);
    if (!t) return VmValue(E_VMerror);
    t->xmin = addClamped(t->xmin, dx);
    t->xmax = addClamped(t->xmax, dx);
    t->ymin = addClamped(t->ymin, dy);
    t->ymax = addClamped(t->ymax, dy);
    for (int i = 0; i < t->bandCount; ++i) t->bands[i].y = addClamped(t->bands[i].y, dy);
    // Walking the word array rather than the bands moves each word exactly once.
    for (int i = 0; i < t->spanWords; ++i) t->spans[i] = addClamped(t->spans[i], dx);
    return vmVal(t);
}

// Pushes out the outer edges only: with ax 2, a band {10, 20, 30, 40} becomes {8, 20, 30, 42}, and
// the gap inside keeps its width. References are handled as in shapeTranslate, but force demands a
// copy even for a sole owner.
VmValue shapeGrow(VmContext* ctx, ShapeObj* s, int32_t ax, int32_t ay, int force) {
    if ((ax == 0 && ay == 0) || s->bandCount == 0) return vmVal(s);
    ShapeObj* t = s;
    if (force || s->h.refs != 1 || isTemporaryShape(ctx, s)) {
        t = shapeCopy(ctx, s);
        if (!t) return VmValue(E_VMerror);
        if (!isTemporaryShape(ctx, s)) objRelease(ctx, vmVal(s));
    }
    // Widening ax before negating it keeps INT32_MIN from overflowing.
    t->xmin = addClamped(t->xmin, -int64_t(ax));
    t->xmax = addClamped(t->xmax, ax);
    t->ymin = addClamped(t->ymin, -int64_t(ay));
    t->ymax = addClamped(t->ymax, ay);
    // Only the top row and the terminator move in y; boundaries between inner bands stay where
    // they are.
    t->bands[0].y = addClamped(t->bands[0].y, -int64_t(ay));
    t->bands[t->bandCount - 1].y = addClamped(t->bands[t->bandCount - 1].y, ay);
    for (int i = 0; i + 1 < t->bandCount; ++i) {
        ShapeBand& b = t->bands[i];
        if (b.count == 0) continue;
        b.x[0] = addClamped(b.x[0], -int64_t(ax));
        b.x[b.count - 1] = addClamped(b.x[b.count - 1], ax);
    }
    return vmVal(t);
}

// Does not check the order of the edges; the callers here pass x0 <= x1 and y0 <= y1.
VmValue shapeRect(VmContext* ctx, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    ShapeObj* s = shapeAlloc(ctx, 2, 2);
    if (!s) return VmValue(E_VMerror);
    // Replaces the attributes set by shapeAlloc, so SH_INLINE has to be repeated.
    s->h.attrs = SH_INLINE | SH_RECT | SH_ONESPAN;
    s->spans[0] = x0;
    s->spans[1] = x1;
    s->bands[0] = ShapeBand{y0, 2, s->spans};
    s->bands[1] = ShapeBand{y1, 0, nullptr};
    s->xmin = x0;
    s->xmax = x1;
    s->ymin = y0;
    s->ymax = y1;
    s->rule = 0;
    return vmVal(s);
}

VmValue shapeFromRect(VmContext* ctx, float x0, float y0, float x1, float y1) {
    // This has to come first: a NaN would pass through the clamps and also fail the > test below.
    if (!finite2(x0, y0) || !finite2(x1, y1)) return VmValue(E_rangecheck);
    // Each edge is clamped on one side only. A rectangle wholly beyond the limit therefore ends
    // with its start past its end and becomes the empty shape.
    x0 = std::max(x0, -kCoordLimit);
    x1 = std::min(x1, kCoordLimit);
    y0 = std::max(y0, -kCoordLimit);
    y1 = std::min(y1, kCoordLimit);
    if (x0 > x1 || y0 > y1) return shapeEmpty(ctx);
    const int64_t fx0 = fx(x0), fx1 = fx(x1), fy0 = fx(y0), fy1 = fx(y1);
    auto floorPx = [](int64_t v) { return int32_t(v >> 12); };
    auto ceilPx = [](int64_t v) { return int32_t((v + 4095) >> 12); };
    int32_t ix0 = floorPx(fx0), ix1 = ceilPx(fx1), iy0 = floorPx(fy0), iy1 = ceilPx(fy1);
    GfxGlobals* g = gfxGlobals(ctx);
    // Tests the fixed-point values as well as the pixels: 2.25 to 2.25 rounds out to 2..3, yet has
    // no width.
    const bool degenerate = ix0 == ix1 || iy0 == iy1 || fx0 == fx1 || fy0 == fy1;
    if (g && (g->options & GO_DEGENERATE_RECTS_EMPTY) && degenerate) {
        // Rounding the ends down collapses the flat direction: 2.25 to 2.25 becomes 2..2. The
        // result is still a two-band shape, not the shared empty one.
        ix1 = floorPx(fx1);
        iy1 = floorPx(fy1);
    } else {
        // Without the option a flat rectangle on a pixel edge still gets one pixel: 2.0 to 2.0
        // becomes 2..3.
        if (ix0 == ix1) ++ix1;
        if (iy0 == iy1) ++iy1;
    }
    return shapeRect(ctx, ix0, iy0, ix1, iy1);
}

// Compares bounding boxes only. Edges are half-open, so a box ending at 10 and another starting at
// 10 are disjoint.
int shapeBoundsDisjoint(const ShapeObj* a, const ShapeObj* b) {
    return !(a->xmin < b->xmax && b->xmin < a->xmax && a->ymin < b->ymax && b->ymin < a->ymax);
}

// Gives the caller a reference it can keep. A temporary is copied because a later result
// overwrites it, so the returned pointer may differ from s.
VmValue shapeRetain(VmContext* ctx, ShapeObj* s) {
    if (isTemporaryShape(ctx, s)) {
        ShapeObj* c = shapeCopy(ctx, s);
        if (!c) return VmValue(E_VMerror);
        // The flag is worked out again from the bands, and shapeComputeBounds cannot clear it.
        c->h.attrs &= ~uint32_t(SH_ONESPAN);
        shapeComputeBounds(c);
        return vmVal(c);
    }
    shapeRetainRef(s);
    return vmVal(s);
}

// Drops the buffers but keeps the state itself. The capacities go to zero so the next BandWriter
// allocates again, and the temporary's views are cleared because they pointed into the freed
// memory.
void shapeFreeTemporaries(VmContext* ctx) {
    GfxGlobals* g = static_cast<GfxGlobals*>(ctx->g->graphics);
    if (!g) return;
    memFree(ctx, g->tempBands);
    memFree(ctx, g->tempSpans);
    g->tempBands = nullptr;
    g->tempSpans = nullptr;
    g->tempBandCap = g->tempSpanCap = 0;
    g->temp.bands = nullptr;
    g->temp.spans = nullptr;
    g->temp.bandCount = g->temp.spanWords = 0;
}

// --- Intersection -----------------------------------------------------------------------------

namespace {

// A growable band list written by the merges; it becomes the temporary's
// content or a new shape.
struct BandWriter {
    VmContext* ctx;
    GfxGlobals* g;
    // Counts of bands and words written so far. A new writer starts at zero and so overwrites
    // whatever the temporary held.
    int32_t nb = 0;
    int32_t nw = 0;
    // Stays set once any growth fails; callers test it instead of checking every write.
    bool failed = false;
    // Becomes true with the first band that has spans.
    bool started = false;
    // The row just past the last one handled, so the next adjoining band has y0 equal to it.
    int32_t lastEnd = 0;

    // Ensures space for more bands and words beyond those written. Either buffer may move, so
    // g->tempBands and g->tempSpans must be read again after each call.
    bool room(int32_t bands, int32_t words) {
        if (nb + bands > g->tempBandCap) {
            // Rounds up to a multiple of 256: needing 257 bands allocates 512.
            int64_t cap = std::max<int64_t>(256, (int64_t(nb + bands) + 255) / 256 * 256);
            // Sets the flag and returns false in one expression.
            if (cap > kMaxShapeWords) return !(failed = true);
            void* p = g->tempBands;
            if (!memReallocPtr(ctx, &p, size_t(cap) * sizeof(ShapeBand))) return !(failed = true);
            // Band pointers hold offsets until finished.
            g->tempBands = static_cast<ShapeBand*>(p);
            g->tempBandCap = int32_t(cap);
        }
        if (nw + words > g->tempSpanCap) {
            int64_t cap = std::max<int64_t>(int64_t(2) * g->tempBandCap,
                                            (int64_t(nw + words) + 511) / 512 * 512);
            cap = std::max<int64_t>(cap, 512);
            if (cap > kMaxShapeWords) return !(failed = true);
            void* p = g->tempSpans;
            if (!memReallocPtr(ctx, &p, size_t(cap) * sizeof(int32_t))) return !(failed = true);
            g->tempSpans = static_cast<int32_t*>(p);
            g->tempSpanCap = int32_t(cap);
        }
        return true;
    }
    // Offsets of the band being compared with.
    int32_t prevStart = 0, prevCount = -1;

    // Opens a run of rows without spans. Setting prevCount to 0 keeps the following spans from
    // being compared with those before the gap.
    void emptyBandAt(int32_t y) {
        if (!room(1, 0)) return;
        g->tempBands[nb++] = ShapeBand{y, 0, reinterpret_cast<int32_t*>(intptr_t(nw))};
        prevStart = nw;
        prevCount = 0;
    }

    // Writes spans for rows [y0, y1); spans were appended at words [from, nw).
    void band(int32_t y0, int32_t y1, int32_t from) {
        const int32_t count = nw - from;
        // Empty rows before the first spans are dropped, so the result starts at its first covered
        // row.
        if (!started && count == 0) return;
        // A band reaches down to the next band's y, so a gap needs an empty band of its own. After
        // rows 0..3, a band at 5 first gets an empty one at 3; otherwise the old spans would fill
        // rows 3 and 4.
        if (started && y0 > lastEnd && prevCount != 0) emptyBandAt(lastEnd);
        if (failed) return;
        // Merges equal neighbours: rows 0..4 with {2, 9} followed by 4..7 with {2, 9} become a
        // single band 0..7.
        if (started && y0 <= lastEnd && count == prevCount &&
            std::memcmp(g->tempSpans + prevStart, g->tempSpans + from, size_t(count) * 4) == 0) {
            nw = from;  // the same spans: the previous band runs on
            lastEnd = y1;
            return;
        }
        // An empty band is already open, so further empty rows only extend it.
        if (started && y0 > lastEnd && count == 0 && prevCount == 0) {
            lastEnd = y1;
            return;
        }
        if (!room(1, 0)) return;
        g->tempBands[nb++] = ShapeBand{y0, count, reinterpret_cast<int32_t*>(intptr_t(from))};
        prevStart = from;
        prevCount = count;
        started = true;
        lastEnd = y1;
    }

    // Trims trailing empty bands, writes the terminator and rebases the pointers.
    void finish() {
        // The start of a dropped empty band becomes the end of the shape: with spans from row 0
        // and an empty band at 4, the terminator goes to 4.
        while (nb > 0 && g->tempBands[nb - 1].count == 0) {
            lastEnd = g->tempBands[nb - 1].y;
            --nb;
        }
        // Nothing overlapped; shapeIntersect sees nb == 0 and returns an empty result.
        if (nb == 0) return;
        if (!room(1, 0)) return;
        g->tempBands[nb++] = ShapeBand{lastEnd, 0, nullptr};
        // Offsets become pointers only now, when no further growth can move the span buffer. The
        // terminator is left out and keeps its null x.
        for (int i = 0; i + 1 < nb; ++i)
            g->tempBands[i].x = g->tempSpans + reinterpret_cast<intptr_t>(g->tempBands[i].x);
    }
};

// The general merge of two rows: their boundaries swept together in order
// with a two-bit state (inside a, inside b); a boundary is written where the
// state enters or leaves "inside both", and equal boundaries of the two rows
// flip both bits at once.
void intersectSpans(BandWriter& w, const ShapeBand& a, const ShapeBand& b) {
    int i = 0, j = 0;
    // The spans of either row that end before the other row's first span
    // begins meet nothing: passed over at once (a long row of a large shape
    // against a short one), the state outside both as the sweep leaves it.
    if (a.count >= 2 && b.count >= 2) {
        while (i + 1 < a.count && a.x[i + 1] <= b.x[0] && a.x[i + 1] < b.x[1]) i += 2;
        // The same skip for b, against the first span of a that is left. Steps of two keep both
        // indexes on span starts.
        if (i + 1 < a.count)
            while (j + 1 < b.count && b.x[j + 1] <= a.x[i] && b.x[j + 1] <= a.x[i + 1]) j += 2;
    }
    // For a = {2, 8} and b = {4, 6, 7, 12} the state is 1 at 2, 3 at 4, 1 at 6, 3 at 7 and 2 at 8,
    // which writes {4, 6, 7, 8}.
    unsigned state = 0;
    while (i < a.count && j < b.count) {
        const int32_t x = std::min(a.x[i], b.x[j]);
        const bool both = state == 3;
        // Both rows are tested against x before the state is judged. Where one span ends and the
        // other begins, the state goes straight from 1 to 2 and writes nothing.
        if (a.x[i] == x) {
            state ^= 1;
            ++i;
        }
        if (b.x[j] == x) {
            state ^= 2;
            ++j;
        }
        if (both != (state == 3)) {
            if (!w.room(0, 1)) return;
            w.g->tempSpans[w.nw++] = x;
        }
    }
    // A row whose boundaries have all been passed leaves the state outside it,
    // so the other's remaining boundaries write nothing.
}

// The one-span merge: the single span [g, h) of one shape's row cuts the
// other row's spans.
void cutBySpan(BandWriter& w, const ShapeBand& single, const ShapeBand& other) {
    // An empty band has no words to read and contributes nothing.
    if (single.count < 2 || other.count < 2) return;
    const int32_t g = single.x[0], h = single.x[1];
    if (other.count == 2) {
        const int32_t s = std::max(other.x[0], g), e = std::min(other.x[1], h);
        if (s < e) {
            if (!w.room(0, 2)) return;
            w.g->tempSpans[w.nw++] = s;
            w.g->tempSpans[w.nw++] = e;
        }
        return;
    }
    // Spans are sorted, so the first one starting at or past h ends the search. Cutting {0, 3, 4,
    // 8, 15, 30} by [5, 20) skips the first span and writes {5, 8, 15, 20}.
    for (int k = 0; k + 1 < other.count; k += 2) {
        if (other.x[k] >= h) break;
        if (other.x[k + 1] <= g) continue;
        if (!w.room(0, 2)) return;
        w.g->tempSpans[w.nw++] = std::max(other.x[k], g);
        w.g->tempSpans[w.nw++] = std::min(other.x[k + 1], h);
    }
}

// Empties the temporary but keeps its buffers for reuse. The views are set again because the
// buffers may have been moved or exchanged since.
void setTemporaryEmpty(GfxGlobals* g) {
    g->temp.bandCount = 0;
    g->temp.spanWords = 0;
    g->temp.bands = g->tempBands;
    g->temp.spans = g->tempSpans;
    g->temp.xmin = g->temp.xmax = g->temp.ymin = g->temp.ymax = 0;
    g->temp.h.attrs = SH_RECT;
    g->temp.rule = 3;
    g->temp.clipLink = nullptr;
}

// With the flag the result is the uncounted temporary, otherwise a counted reference to the shared
// empty shape.
VmValue emptyResult(VmContext* ctx, GfxGlobals* g, bool flag) {
    if (flag) {
        setTemporaryEmpty(g);
        return vmVal(&g->temp);
    }
    return shapeEmpty(ctx);
}

// Returns an operand as the result. With the flag it is borrowed and no reference is added;
// without it the caller receives its own reference, or a copy if s is a temporary.
VmValue keep(VmContext* ctx, ShapeObj* s, bool flag) {
    if (!flag && !isTemporaryShape(ctx, s)) shapeRetainRef(s);
    if (!flag && isTemporaryShape(ctx, s)) return shapeRetain(ctx, s);
    return vmVal(s);
}

// Compares boxes only, so it proves coverage only when a is a rectangle, which is why callers test
// SH_RECT first.
bool contains(const ShapeObj* a, const ShapeObj* b) {
    return a->xmin <= b->xmin && a->xmax >= b->xmax && a->ymin <= b->ymin && a->ymax >= b->ymax;
}

}  // namespace

// Without useTemporary the result carries a reference for the caller. With it, the result is
// borrowed: the temporary, or an operand itself, and a later intersection may overwrite the
// temporary. An operand that gets as far as the merge must not be that temporary, since its
// buffers are written while the operands are read.
VmValue shapeIntersect(VmContext* ctx, ShapeObj* a, ShapeObj* b, int useTemporary) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return VmValue(E_VMerror);
    const bool flag = useTemporary != 0;
    if (a == b || a->bandCount == 0) return keep(ctx, a, flag);
    if (b->bandCount == 0) return keep(ctx, b, flag);
    // A shape's clip link is treated as already applied to it, so intersecting with it again
    // changes nothing.
    if (b == a->clipLink) return keep(ctx, a, flag);
    if (a->xmin >= b->xmax || b->xmin >= a->xmax || a->ymin >= b->ymax || b->ymin >= a->ymax)
        return emptyResult(ctx, g, flag);
    const bool ra = a->h.attrs & SH_RECT, rb = b->h.attrs & SH_RECT;
    if (ra && contains(a, b)) return keep(ctx, b, flag);
    if (rb && contains(b, a)) return keep(ctx, a, flag);
    if (ra && rb) {
        // The disjoint case has already returned, so x0 < x1 and y0 < y1 hold here.
        const int32_t x0 = std::max(a->xmin, b->xmin), x1 = std::min(a->xmax, b->xmax);
        const int32_t y0 = std::max(a->ymin, b->ymin), y1 = std::min(a->ymax, b->ymax);
        if (!flag) {
            const VmValue r = shapeRect(ctx, x0, y0, x1, y1);
            // shapeRect stores rule 0; this matches the value the merged results carry.
            if (!vmIsCode(r)) shapeOf(r)->rule = 3;
            return r;
        }
        BandWriter w{ctx, g};
        // The buffers must be grown before their addresses are stored in the bands below.
        if (!w.room(2, 2)) return VmValue(E_VMerror);
        g->tempSpans[0] = x0;
        g->tempSpans[1] = x1;
        g->tempBands[0] = ShapeBand{y0, 2, g->tempSpans};
        g->tempBands[1] = ShapeBand{y1, 0, nullptr};
        g->temp.bands = g->tempBands;
        g->temp.spans = g->tempSpans;
        g->temp.bandCount = 2;
        g->temp.spanWords = 2;
        g->temp.xmin = x0;
        g->temp.xmax = x1;
        g->temp.ymin = y0;
        g->temp.ymax = y1;
        g->temp.h.attrs = SH_RECT | SH_ONESPAN;
        g->temp.rule = 3;
        g->temp.clipLink = nullptr;
        return vmVal(&g->temp);
    }
    // Both band lists are walked together in y, from the first bands that
    // can meet: the groups of either that end above the other's first row
    // meet nothing, and the walk would step over them one by one.
    BandWriter w{ctx, g};
    // With a's bands at 0, 10, 20 and 30, and b covering rows 25..40, ia starts at 2, the band for
    // rows 20..30.
    int ia = 0, ib = 0;
    if (b->bandCount >= 2)
        while (ia + 1 < a->bandCount && a->bands[ia + 1].y <= b->bands[0].y && a->bands[ia + 1].y < b->bands[1].y)
            ++ia;
    if (ia + 1 < a->bandCount)
        while (ib + 1 < b->bandCount && b->bands[ib + 1].y <= a->bands[ia].y && b->bands[ib + 1].y < a->bands[ia + 1].y)
            ++ib;
    // A shape of one span a band cuts the other's rows; otherwise the rows are swept together.
    const bool oneA = a->h.attrs & SH_ONESPAN, oneB = b->h.attrs & SH_ONESPAN;
    // Band i covers rows from its own y to the y of band i + 1, so the loop stops before either
    // terminator.
    while (ia + 1 < a->bandCount && ib + 1 < b->bandCount && !w.failed) {
        const int32_t ay0 = a->bands[ia].y, ay1 = a->bands[ia + 1].y;
        const int32_t by0 = b->bands[ib].y, by1 = b->bands[ib + 1].y;
        const int32_t y0 = std::max(ay0, by0), y1 = std::min(ay1, by1);
        if (y0 < y1) {
            // Marks where this row group's words begin, so that band() can count them or drop them
            // again.
            const int32_t from = w.nw;
            if (oneA)
                cutBySpan(w, a->bands[ia], b->bands[ib]);
            else if (oneB)
                cutBySpan(w, b->bands[ib], a->bands[ia]);
            else
                intersectSpans(w, a->bands[ia], b->bands[ib]);
            if (!w.failed) w.band(y0, y1, from);
        }
        // Moves past whichever group ends first, or both when they end together. With a at 0..10
        // and b at 4..6 and 6..12, the groups met are 4..6 and then 6..10.
        if (ay1 < by1)
            ++ia;
        else if (by1 < ay1)
            ++ib;
        else {
            ++ia;
            ++ib;
        }
    }
    if (!w.failed) w.finish();
    if (w.failed) {
        // A buffer may have moved before the failure, so the temporary's old views cannot be left
        // in place.
        setTemporaryEmpty(g);
        return VmValue(E_VMerror);
    }
    if (w.nb == 0) return emptyResult(ctx, g, flag);
    ShapeObj& t = g->temp;
    t.bands = g->tempBands;
    t.spans = g->tempSpans;
    t.bandCount = w.nb;
    t.spanWords = w.nw;
    t.rule = 3;
    t.clipLink = nullptr;
    // Clears flags of the previous result before the bounds pass adds SH_ONESPAN.
    t.h.attrs = 0;
    shapeComputeBounds(&t);
    if (w.nb == 2 && t.bands[0].count == 2) t.h.attrs |= SH_RECT;
    if (flag) return vmVal(&t);
    // The caller wants to keep the result, so it is copied out and the temporary is emptied.
    ShapeObj* s = shapeNewFrom(ctx, t.bands, t.bandCount, t.spans, t.spanWords, 3);
    setTemporaryEmpty(g);
    if (!s) return VmValue(E_VMerror);
    // If every span has equal start and end, the result covers no pixels and is exchanged for the
    // shared empty shape.
    bool allZero = true;
    for (int i = 0; i + 1 < s->spanWords && allZero; i += 2)
        if (s->spans[i] != s->spans[i + 1]) allZero = false;
    if (allZero) {
        objRelease(ctx, vmVal(s));
        return shapeEmpty(ctx);
    }
    return vmVal(s);
}

// --- Integer rectangles --------------------------------------------------------------------------

PathObj* pathFromIntRect(VmContext* ctx, const float* m, int32_t x, int32_t y, int32_t w, int32_t h) {
    PathObj* p = pathNewBlank(ctx, 4, PATH_INTRECT);
    if (!p) return nullptr;
    // The sums are done in float because x + w could overflow int32_t.
    const float xs[4] = {float(x), float(x) + float(w), float(x) + float(w), float(x)};
    const float ys[4] = {float(y), float(y), float(y) + float(h), float(y) + float(h)};
    float c[4][2];
    for (int i = 0; i < 4; ++i)
        if (!gsMatrixTransform(m, xs[i], ys[i], &c[i][0], &c[i][1])) {
            pathRelease(ctx, p);
            return nullptr;
        }
    for (int i = 0; i < 4; ++i) {
        // The fourth segment closes the path; its end index (3 + 1) & 3 is 0, the first corner.
        p->kinds[i] = i == 3 ? SEG_CLOSE : SEG_LINE;
        std::memset(&p->slots[i], 0, sizeof(PathSlot));
        p->slots[i].p[0] = c[i][0];
        p->slots[i].p[1] = c[i][1];
        p->slots[i].p[2] = c[(i + 1) & 3][0];
        p->slots[i].p[3] = c[(i + 1) & 3][1];
    }
    p->count = 4;
    pathComputeBBox(ctx, p);
    if (pathComputeShape(ctx, p) != 0) {
        pathRelease(ctx, p);
        return nullptr;
    }
    return p;
}

// May change the caller's matrix. The path is built beforehand, so it keeps the original transform
// and only later uses of m see the change.
PathObj* pathFromIntRectSnapMatrix(VmContext* ctx, float* m, int32_t x, int32_t y, int32_t w, int32_t h) {
    PathObj* p = pathFromIntRect(ctx, m, x, y, w, h);
    if (!p) return nullptr;
    // True for an edge that is clearly slanted, covering more than one unit in both x and y. Two
    // neighbouring edges are enough to test, since opposite ones are parallel.
    auto longer = [&](int i) {
        const float dx = std::fabs(p->slots[i].p[2] - p->slots[i].p[0]);
        const float dy = std::fabs(p->slots[i].p[3] - p->slots[i].p[1]);
        return dx > 1 && dy > 1;
    };
    if (!longer(0) && !longer(1) && m[0] != 0 && m[1] != 0) {
        // Keeps the dominant pair of terms. With edges of (200, 0.5) and (-0.5, 200) neither is
        // slanted, and m[1] and m[2] are zeroed; for a near quarter turn m[0] and m[3] go instead.
        if (std::fabs(m[0]) < std::fabs(m[1])) {
            m[0] = 0;
            m[3] = 0;
        } else {
            m[1] = 0;
            m[2] = 0;
        }
    }
    return p;
}

// --- Working clips ---------------------------------------------------------------------------

struct ShapeWork {
    // Capacities count elements, not bytes, and must travel with their buffers, as in the exchange
    // in shapeWorkTake.
    int32_t bandCap;
    int32_t spanCap;
    ShapeObj shape;  // its bands and span words live in the buffers below
    ShapeBand* bandBuf;
    int32_t* spanBuf;
};

namespace {

// Adds four spare bands and rounds up to 256: 252 bands give 256, 253 give 512.
int32_t workBandCap(int32_t bands) { return (bands + 4 + 255) / 256 * 256; }

// Grows a pair of buffers to hold the bands and span words; contents are not kept.
bool growBuffers(VmContext* ctx, ShapeBand** bands, int32_t* bandCap, int32_t** spans, int32_t* spanCap,
                 int32_t needBands, int32_t needSpans) {
    if (needBands > kMaxShapeWords || needSpans > kMaxShapeWords) return false;
    // Each pointer and capacity is updated right after its own reallocation, so the pair stays
    // consistent even if growing the other buffer fails.
    if (needBands > *bandCap) {
        void* p = *bands;
        if (!memReallocPtr(ctx, &p, size_t(needBands) * sizeof(ShapeBand))) return false;
        *bands = static_cast<ShapeBand*>(p);
        *bandCap = needBands;
    }
    if (needSpans > *spanCap) {
        void* p = *spans;
        if (!memReallocPtr(ctx, &p, size_t(needSpans) * sizeof(int32_t))) return false;
        *spans = static_cast<int32_t*>(p);
        *spanCap = needSpans;
    }
    return true;
}

// Copies a shape's bands and span words into the working clip's buffers.
bool workCopy(VmContext* ctx, ShapeWork* w, const ShapeObj* s) {
    const int32_t bandCap = workBandCap(s->bandCount);
    // Leaves room for at least one span, two words, per band of capacity.
    const int32_t spanCap = std::max(2 * bandCap, s->spanWords);
    if (s->bandCount > w->bandCap || s->spanWords > w->spanCap)
        if (!growBuffers(ctx, &w->bandBuf, &w->bandCap, &w->spanBuf, &w->spanCap, bandCap, spanCap)) return false;
    if (s->spanWords) std::memcpy(w->spanBuf, s->spans, size_t(s->spanWords) * sizeof(int32_t));
    for (int32_t i = 0; i < s->bandCount; ++i) {
        w->bandBuf[i].y = s->bands[i].y;
        w->bandBuf[i].count = s->bands[i].count;
        w->bandBuf[i].x = s->bands[i].x ? w->spanBuf + (s->bands[i].x - s->spans) : nullptr;
    }
    ShapeObj& t = w->shape;
    // The header is copied for its type and flags, then corrected: this shape is embedded in
    // ShapeWork, is not reference counted, and has its arrays in separate buffers.
    t.h = s->h;
    t.h.refs = 0;
    t.h.attrs &= ~uint32_t(SH_INLINE);
    t.xmin = s->xmin;
    t.xmax = s->xmax;
    t.ymin = s->ymin;
    t.ymax = s->ymax;
    t.rule = s->rule;
    // The working clip holds no reference to a link, so it must not carry one.
    t.clipLink = nullptr;
    t.bandCount = s->bandCount;
    t.bands = w->bandBuf;
    t.spanWords = s->spanWords;
    t.spans = w->spanBuf;
    return true;
}

}  // namespace

// Returns 0 with the new working clip in *holder, or E_VMerror with *holder null. The given shape
// is copied and stays the caller's.
int shapeWorkNew(VmContext* ctx, ShapeWork** holder, ShapeObj* shape) {
    *holder = nullptr;
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g || !shape) return E_VMerror;
    auto* w = static_cast<ShapeWork*>(memAllocZero(ctx, sizeof(ShapeWork)));
    if (!w) return E_VMerror;
    if (!workCopy(ctx, w, shape)) {
        shapeWorkFree(ctx, w);
        return E_VMerror;
    }
    // The temporary gets room for results of the same size; what it held is dropped.
    const int32_t bandCap = workBandCap(shape->bandCount);
    const int32_t spanCap = std::max(shape->spanWords, 2048);
    if (bandCap > g->tempBandCap || spanCap > g->tempSpanCap) {
        // Growing does not keep the contents, so the temporary is emptied first. It is emptied
        // again afterwards because its views must follow buffers that may have moved.
        setTemporaryEmpty(g);
        if (!growBuffers(ctx, &g->tempBands, &g->tempBandCap, &g->tempSpans, &g->tempSpanCap, bandCap,
                         std::max(spanCap, 2 * bandCap))) {
            setTemporaryEmpty(g);
            shapeWorkFree(ctx, w);
            return E_VMerror;
        }
        setTemporaryEmpty(g);
    }
    *holder = w;
    return 0;
}

// The result is borrowed and can be the temporary, the working shape or the given shape. Pass it
// to shapeWorkTake before the next intersection to make it the new working clip.
VmValue shapeWorkIntersect(VmContext* ctx, ShapeWork* w, ShapeObj* shape) {
    return shapeIntersect(ctx, &w->shape, shape, 1);
}

int shapeWorkTake(VmContext* ctx, ShapeWork* w, ShapeObj* result) {
    // The intersection left the working clip unchanged.
    if (result == &w->shape) return 0;
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g) return E_VMerror;
    // The result is some other shape, such as an operand lying wholly inside the clip. Its buffers
    // belong to it, so the contents are copied.
    if (result != &g->temp) return workCopy(ctx, w, result) ? 0 : E_VMerror;
    // The temporary's buffers hold the result: exchange them with the working clip's.
    ShapeObj t = g->temp;
    // Exchanging buffers avoids a copy, and the clip's old ones serve the next result.
    std::swap(w->bandBuf, g->tempBands);
    std::swap(w->bandCap, g->tempBandCap);
    std::swap(w->spanBuf, g->tempSpans);
    std::swap(w->spanCap, g->tempSpanCap);
    t.h.refs = 0;
    t.h.attrs &= ~uint32_t(SH_INLINE);
    t.clipLink = nullptr;
    t.bands = w->bandBuf;
    t.spans = w->spanBuf;
    w->shape = t;
    // The temporary's views still point at buffers that now belong to the working clip, so they
    // must be reset.
    setTemporaryEmpty(g);
    return 0;
}

// The pointer is borrowed and ends with shapeWorkFinish or shapeWorkFree.
ShapeObj* shapeWorkShape(ShapeWork* w) { return &w->shape; }

int shapeWorkIsEmpty(const ShapeWork* w) { return w->shape.bandCount == 0; }

// Turns the working clip into a counted shape by handing over its buffers. On success w is gone
// and must not be used or freed again.
VmValue shapeWorkFinish(VmContext* ctx, ShapeWork* w) {
    auto* s = static_cast<ShapeObj*>(memAllocZero(ctx, sizeof(ShapeObj)));
    if (!s) return VmValue(E_VMerror);  // the working clip stays the caller's to free
    *s = w->shape;
    s->h.refs = 1;
    s->h.type = VT_SHAPE;
    // Leaving out SH_INLINE makes shapeDestroy free the two buffers separately. SH_ONESPAN is
    // dropped too, which only means later intersections use the general merge.
    s->h.attrs = (s->bandCount == 2 && s->spanWords == 2) ? uint32_t(SH_RECT) : 0u;
    s->rule = 3;
    s->clipLink = nullptr;
    s->bands = w->bandBuf;
    s->spans = w->spanBuf;
    memFree(ctx, w);
    return vmVal(s);
}

// Accepts null and a partly built clip, as shapeWorkNew needs when its copy fails.
void shapeWorkFree(VmContext* ctx, ShapeWork* w) {
    if (!w) return;
    memFree(ctx, w->bandBuf);
    memFree(ctx, w->spanBuf);
    memFree(ctx, w);
}

// Returns the band covering row y, or null above the first row and from the terminator's row on.
// The band found may be an empty one.
const ShapeBand* shapeFindRowGroup(const ShapeObj* s, int32_t y) {
    if (!s || s->bandCount < 2 || y < s->bands[0].y || y >= s->bands[s->bandCount - 1].y) return nullptr;
    // The last group whose first row is at or before y.
    int32_t lo = 0, hi = s->bandCount - 2;
    while (lo < hi) {
        // Rounding up is needed: with hi == lo + 1, rounding down would give mid == lo and the
        // loop would never end. For bands at 0, 5 and 9, row 7 tries 1, then 2, and returns band
        // 1.
        const int32_t mid = lo + (hi - lo + 1) / 2;
        if (s->bands[mid].y <= y)
            lo = mid;
        else
            hi = mid - 1;
    }
    return &s->bands[lo];
}

// Returns the shared glyphBox, which the next call overwrites, or null if no glyph has any extent.
ShapeObj* glyphRunBBoxShape(VmContext* ctx, const GlyphPlacement* glyphs, int32_t count) {
    GfxGlobals* g = gfxGlobals(ctx);
    if (!g || !glyphs) return nullptr;
    // The limits start inverted, so a run of blank glyphs leaves x0 >= x1 and is caught below.
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
    for (int32_t i = 0; i < count; ++i) {
        const CachedGlyph* c = glyphs[i].glyph;
        if (!c || c->width == 0 || c->height == 0) continue;
        x0 = std::min<int64_t>(x0, glyphs[i].x);
        x1 = std::max<int64_t>(x1, int64_t(glyphs[i].x) + c->width);
        // A glyph's y is its bottom edge, with the rows above it. At x 10, y 50, with width 8 and
        // height 12, it covers 10..18 by 38..50.
        y0 = std::min<int64_t>(y0, int64_t(glyphs[i].y) - c->height);
        y1 = std::max<int64_t>(y1, glyphs[i].y);
    }
    if (x0 >= x1 || y0 >= y1) return nullptr;
    // Positions come from documents: the box stays within the coordinate range.
    auto clamp = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
    ShapeObj& s = g->glyphBox;
    // Clamping to half the int32_t range means the width and height of the box still fit: the
    // largest difference is exactly 2147483647.
    g->glyphBoxSpans[0] = clamp(x0);
    g->glyphBoxSpans[1] = clamp(x1);
    g->glyphBoxBands[0] = ShapeBand{clamp(y0), 2, g->glyphBoxSpans};
    g->glyphBoxBands[1] = ShapeBand{clamp(y1), 0, nullptr};
    // The header is set again on each call. SH_INLINE fits because the arrays are members of
    // GfxGlobals and are not to be freed on their own.
    s.h.refs = 1;
    s.h.attrs = SH_RECT | SH_ONESPAN | SH_INLINE;
    s.bandCount = 2;
    s.bands = g->glyphBoxBands;
    s.spanWords = 2;
    s.spans = g->glyphBoxSpans;
    s.xmin = g->glyphBoxSpans[0];
    s.xmax = g->glyphBoxSpans[1];
    s.ymin = g->glyphBoxBands[0].y;
    s.ymax = g->glyphBoxBands[1].y;
    return &s;
}
