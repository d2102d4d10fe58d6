// The path object: a flat array of segment slots in device space with one kind
// byte per slot, its bounds and the span shape made from it.
#include <cstring>

#include "gfxprivate.h"
#include "kplplatform.h"

namespace {

// Builds, copies, compares and moves reference-counted paths. Slots and kind bytes share one
// memory block, so code that resizes a path must also move the kind bytes. Glyph slots own
// references to their font and second values, which copying takes and destruction gives back.
// Changes to the current path go through pathCurrentForWrite, which first separates it from other
// holders, and code that adds segments to it drops its cached shape. Bounds are stored as x low, x
// high, y low, y high, with state bits telling whether they are valid or fixed. A path may hold at
// most this many slots, 67108864.
constexpr int kMaxSlots = 1 << 26;

// Bit 2 of the config flags turns on the annotation pairs for glyph slots. With no graphics state
// or no config the answer is no.
bool annotationsOn(VmContext* ctx) { return ctx->g && ctx->g->config && (ctx->g->config->flags & 2); }

// Takes the two references each glyph slot in the range from..to-1 must own. It has to run after
// slots are copied bytewise, since pathDestroy releases both values for every glyph slot, whoever
// filled it.
void retainGlyphRefs(PathObj* p, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (p->kinds[i] != SEG_GLYPH) continue;
        objAddRef(pathGlyph(p, i)->font);
        objAddRef(pathGlyph(p, i)->second);
    }
}

// Adds one zeroed pair of 32-bit words, 8 bytes in all. The capacity counts pairs, starts at 16
// and doubles: 16, 32, 64. The new pointer and capacity are stored only once the reallocation has
// succeeded; 0 means it failed.
int appendAnnotation(VmContext* ctx, PathObj* p) {
    if (p->annCount >= uint32_t(p->annCapacity)) {
        const int cap = p->annCapacity ? p->annCapacity * 2 : 16;
        void* block = p->annotations;
        if (!memReallocPtr(ctx, &block, size_t(cap) * 8)) return 0;
        p->annotations = static_cast<uint32_t*>(block);
        p->annCapacity = cap;
    }
    p->annotations[p->annCount * 2] = 0;
    p->annotations[p->annCount * 2 + 1] = 0;
    ++p->annCount;
    return 1;
}

// The next capacity under growth rule 1 (current path) or 2 (other paths).
// Other paths too grow by a quarter once long (from 20000 slots): steps of
// 200 would copy a stroke outline of many dashes over and over.
int nextCapacity(int cap, int rule) {
    // From empty the capacity goes 20, 40 and so on to 200, then 400, 600. Rule 1 changes to
    // quarters at 2000, giving 2500 next; rule 2 goes on by 200 until 20000, giving 25000 next.
    if (cap < 200) return cap + 20;
    if (cap < (rule == 2 ? 20000 : 2000)) return cap + 200;
    return cap + cap / 4;
}

// Stands in for a real slot when an end marker is appended to an empty path. All such calls share
// it, so nothing written to it belongs to a path.
PathSlot gMarkerSlot;

}  // namespace

// Returns a path with one reference, owned by the caller, or null for a capacity out of range or
// failed memory. Slots and kinds are not cleared, so only entries below count may be read.
// Capacity 0 leaves both pointers null until pathGrow makes the block.
PathObj* pathNewBlank(VmContext* ctx, int capacity, uint32_t attrs) {
    if (capacity < 0 || capacity > kMaxSlots) return nullptr;
    auto* p = static_cast<PathObj*>(memAllocZero(ctx, sizeof(PathObj)));
    if (!p) return nullptr;
    p->h.refs = 1;
    p->h.attrs = attrs;
    p->h.type = VT_PATH;
    if (capacity > 0) {
        // Each slot costs its own size plus one kind byte. The kind bytes start right after the
        // last slot of the capacity, not after the last used one, so their place depends on the
        // capacity.
        auto* block = static_cast<uint8_t*>(memAlloc(ctx, size_t(capacity) * (sizeof(PathSlot) + 1)));
        if (!block) {
            memFree(ctx, p);
            return nullptr;
        }
        p->slots = reinterpret_cast<PathSlot*>(block);
        p->kinds = block + size_t(capacity) * sizeof(PathSlot);
        p->capacity = capacity;
    }
    return p;
}

// Marks the new path with PATH_GLYPH when the device flags ask for glyph paths or the glyph cache.
// Without a current graphics state it is just readable.
PathObj* pathNew(VmContext* ctx, int capacity) {
    uint32_t attrs = A_READ;
    if (GsState* gs = gsCurrent(ctx))
        if (gs->devFlags & (DEV_GLYPHPATHS | DEV_GLYPHCACHE)) attrs |= PATH_GLYPH;
    return pathNewBlank(ctx, capacity, attrs);
}

void pathRetain(PathObj* p) {
    if (p) kplAtomicIncrement(&p->h.refs);
}

void pathRelease(VmContext* ctx, PathObj* p) {
    if (p) objRelease(ctx, vmVal(p));
}

// The field is cleared before the release, so the path never points to a shape whose reference it
// has given up.
void pathDropShape(VmContext* ctx, PathObj* p) {
    if (!p->shape) return;
    ShapeObj* s = p->shape;
    p->shape = nullptr;
    objRelease(ctx, vmVal(s));
}

void pathDestroy(VmContext* ctx, VmObject* o) {
    auto* p = reinterpret_cast<PathObj*>(o);
    pathDropShape(ctx, p);
    // The glyph references must go while the slots can still be read, before the block is freed
    // below.
    for (int i = 0; i < p->count; ++i) {
        if (p->kinds[i] != SEG_GLYPH) continue;
        objRelease(ctx, pathGlyph(p, i)->font);
        objRelease(ctx, pathGlyph(p, i)->second);
    }
    memFree(ctx, p->annotations);
    // This frees the kind bytes too, as they lie in the same block; kinds must not be freed by
    // itself.
    memFree(ctx, p->slots);
    memFree(ctx, p);
}

// Makes room for at least needed slots in total, not needed more. It returns 1 on success and 0 on
// failure, and it may move the block, so slot pointers taken before the call are no longer valid.
int pathGrow(VmContext* ctx, PathObj* p, int needed, int rule) {
    if (needed <= p->capacity) return 1;
    if (needed > kMaxSlots) return 0;
    int cap = p->capacity;
    while (cap < needed) cap = nextCapacity(cap, rule);
    const int old = p->capacity;
    void* block = p->slots;
    if (!memReallocPtr(ctx, &block, size_t(cap) * (sizeof(PathSlot) + 1))) return 0;
    auto* b = static_cast<uint8_t*>(block);
    // After the resize the kind bytes still sit behind the old number of slots. Growing from 20 to
    // 40 moves 20 bytes from slot offset 20 to slot offset 40. memmove is used because the two
    // ranges may overlap when slots are few bytes wide compared with the capacity.
    if (old > 0) std::memmove(b + size_t(cap) * sizeof(PathSlot), b + size_t(old) * sizeof(PathSlot), size_t(old));
    p->slots = reinterpret_cast<PathSlot*>(b);
    p->kinds = b + size_t(cap) * sizeof(PathSlot);
    p->capacity = cap;
    return 1;
}

namespace {

// Appends one segment and returns its first slot, zeroed, for the caller to fill in. The pointer
// holds only until the path next grows. Null means memory or the slot limit ran out, and count is
// then unchanged.
PathSlot* appendSlots(VmContext* ctx, PathObj* p, uint8_t kind, int rule) {
    // An end marker on an empty path is not stored: count stays 0 and the caller gets the shared
    // dummy slot, so it need not treat this case apart.
    if (p->count == 0 && kind == SEG_END) return &gMarkerSlot;
    // A curve needs two slots of four floats each, and both get the kind SEG_CURVE. Code that
    // walks a path curve by curve must therefore step by two.
    const int n = kind == SEG_CURVE ? 2 : 1;
    if (!pathGrow(ctx, p, p->count + n, rule)) return nullptr;
    // The annotation is added before count goes up, so a failure here leaves no glyph slot without
    // its pair.
    if (kind == SEG_GLYPH && annotationsOn(ctx) && !appendAnnotation(ctx, p)) return nullptr;
    PathSlot* slot = &p->slots[p->count];
    std::memset(slot, 0, sizeof(PathSlot) * size_t(n));
    for (int i = 0; i < n; ++i) p->kinds[p->count + i] = kind;
    p->count += n;
    return slot;
}

}  // namespace

// Uses growth rule 2 and leaves the path's shape and bounds as they are, unlike
// pathAppendToCurrent, which drops the shape.
PathSlot* pathAppendSegment(VmContext* ctx, PathObj* p, uint8_t kind) { return appendSlots(ctx, p, kind, 2); }

PathSlot* pathAppendToCurrent(VmContext* ctx, uint8_t kind) {
    PathObj* p = pathCurrentForWrite(ctx);
    if (!p) return nullptr;
    // The shape was made from the old segments and would no longer match. It is dropped after the
    // path has been made private, so another holder of the old path keeps its shape.
    pathDropShape(ctx, p);
    return appendSlots(ctx, p, kind, 1);
}

// Copy on write: a path with one reference is returned as it is, a shared one is replaced in the
// graphics state by a private copy. The copy has no shape and loses PB_FIXED. If copying fails,
// the result is null and the state still holds the old path.
PathObj* pathCurrentForWrite(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    PathObj* p = gs->path;
    if (p->h.refs == 1) return p;
    PathObj* c = pathCopy(ctx, p, 0);
    if (!c) return nullptr;
    c->boundsState &= ~PB_FIXED;
    // The copy's only reference passes to the graphics state, which then gives up its reference to
    // the shared path.
    gs->path = c;
    pathRelease(ctx, p);
    return c;
}

// Takes over the caller's reference to p; no new one is added. A null p gives E_VMerror before
// anything is changed, so the result of a failed allocation can be passed straight in.
int pathSetCurrent(VmContext* ctx, PathObj* p) {
    if (!p) return E_VMerror;
    GsState* gs = gsCurrent(ctx);
    PathObj* old = gs->path;
    gs->path = p;
    pathRelease(ctx, old);
    if (p->count > 0) {
        const int last = p->count - 1;
        const float* e = pathEnd(p, last);
        // A glyph slot has its position in the first two floats, not at the place of a segment's
        // end point.
        if (p->kinds[last] == SEG_GLYPH) e = &p->slots[last].p[0];
        gs->cp[0] = e[0];
        gs->cp[1] = e[1];
        gs->stateFlags |= SF_CURPOINT;
        // A trailing end marker serves only to carry the current point. Once that is read the
        // marker is removed, so the next segment follows the real ones directly.
        if (p->kinds[last] == SEG_END) --p->count;
    } else {
        gs->stateFlags &= ~SF_CURPOINT;
    }
    return 0;
}

// Makes an independent path with room for exactly the source's slots, so the first append to it
// must grow it. A null source gives a new empty path with 20 slots. With keepShape the shape is
// shared by reference, not duplicated.
PathObj* pathCopy(VmContext* ctx, PathObj* src, int keepShape) {
    if (!src) return pathNew(ctx, 20);
    PathObj* p = pathNewBlank(ctx, src->count, src->h.attrs & ~PATH_UCACHE);
    if (!p) return nullptr;
    p->boundsState = src->boundsState & (PB_FIXED | PB_VALID | PB_PENDING);
    std::memcpy(p->bounds, src->bounds, sizeof p->bounds);
    if (src->count > 0) {
        std::memcpy(p->slots, src->slots, sizeof(PathSlot) * size_t(src->count));
        std::memcpy(p->kinds, src->kinds, size_t(src->count));
    }
    p->count = src->count;
    if (keepShape && src->shape) {
        p->shape = src->shape;
        shapeRetainRef(p->shape);
    }
    // This must come before the annotation allocation. If that fails, pathRelease destroys the
    // copy and releases its glyph values, which would otherwise take away references that belong
    // to the source.
    retainGlyphRefs(p, 0, p->count);
    if (src->annotations) {
        p->annotations = static_cast<uint32_t*>(memAlloc(ctx, size_t(src->annCapacity) * 8));
        if (!p->annotations) {
            pathRelease(ctx, p);
            return nullptr;
        }
        std::memcpy(p->annotations, src->annotations, size_t(src->annCount) * 8);
        p->annCapacity = src->annCapacity;
        p->annCount = src->annCount;
    }
    return p;
}

// One short-lived value is enough: the slot counts as transient if either its font or its second
// value would not outlive restores. Slot i must be a glyph slot.
bool pathGlyphTransient(VmContext* ctx, const PathObj* p, int32_t i) {
    const auto* g = reinterpret_cast<const PathGlyphSlot*>(&p->slots[i]);
    return !objOutlivesRestores(ctx, g->font) || !objOutlivesRestores(ctx, g->second);
}

// Returns a path the caller owns one reference to. When no glyph is transient that is p itself,
// otherwise a copy, so other holders of p keep their glyph values. Null comes back for a null p or
// a failed copy.
PathObj* pathKeepPastRestore(VmContext* ctx, PathObj* p) {
    if (!p) return nullptr;
    bool transient = false;
    for (int32_t i = 0; i < p->count && !transient; ++i)
        transient = p->kinds[i] == SEG_GLYPH && pathGlyphTransient(ctx, p, i);
    if (!transient) {
        pathRetain(p);
        return p;
    }
    PathObj* k = pathCopy(ctx, p, 1);
    if (!k) return nullptr;
    for (int32_t i = 0; i < k->count; ++i) {
        if (k->kinds[i] != SEG_GLYPH || !pathGlyphTransient(ctx, k, i)) continue;
        PathGlyphSlot* g = pathGlyph(k, i);
        // pathCopy took references for these values, so they are released before being
        // overwritten. The slot stays a SEG_GLYPH with its position, but with null values and
        // selector -1; destroying the path later then passes those null values to objRelease.
        objRelease(ctx, g->font);
        objRelease(ctx, g->second);
        g->font = g->second = VM_NULL;
        g->selector = -1;
    }
    return k;
}

// Puts the contents of src into the path at *holder, reusing that object and its block where it
// can. Other references to the object therefore see the new contents too. A null src releases the
// held path and empties the holder.
int pathCopyInto(VmContext* ctx, PathObj* src, PathObj** holder, int copyShape) {
    if (!src) {
        pathRelease(ctx, *holder);
        *holder = nullptr;
        return 0;
    }
    PathObj* d = *holder;
    bool fresh = false;
    if (!d) {
        d = pathNewBlank(ctx, src->count, A_READ);
        if (!d) return E_VMerror;
        fresh = true;
    } else {
        if (d->capacity < src->count && !pathGrow(ctx, d, src->count, 2)) return E_VMerror;
        // The old glyph references must be released before the slots are overwritten, since after
        // that their values could no longer be found.
        for (int i = 0; i < d->count; ++i) {
            if (d->kinds[i] != SEG_GLYPH) continue;
            objRelease(ctx, pathGlyph(d, i)->font);
            objRelease(ctx, pathGlyph(d, i)->second);
        }
        d->count = 0;
        memFree(ctx, d->annotations);
        d->annotations = nullptr;
        d->annCount = 0;
        d->annCapacity = 0;
    }
    // These four bits describe the contents, so the old ones are cleared and the source's are
    // taken, apart from PATH_UCACHE, which is not carried over. Other bits already set on the
    // target stay.
    d->h.attrs = (d->h.attrs & ~uint32_t(PATH_RECT | PATH_GLYPH | PATH_INTRECT | PATH_UCACHE)) |
                 (src->h.attrs & ~uint32_t(PATH_UCACHE));
    d->boundsState = src->boundsState & (PB_FIXED | PB_VALID | PB_PENDING);
    std::memcpy(d->bounds, src->bounds, sizeof d->bounds);
    if (src->count > 0) {
        std::memcpy(d->slots, src->slots, sizeof(PathSlot) * size_t(src->count));
        std::memcpy(d->kinds, src->kinds, size_t(src->count));
    }
    d->count = src->count;
    pathDropShape(ctx, d);
    if (copyShape && src->shape) {
        ShapeObj* s = shapeCopy(ctx, src->shape);
        if (!s) {
            if (fresh) pathRelease(ctx, d);
            return E_VMerror;
        }
        shapeComputeBounds(s);
        d->shape = s;
    }
    retainGlyphRefs(d, 0, d->count);
    if (src->annotations) {
        d->annotations = static_cast<uint32_t*>(memAlloc(ctx, size_t(src->annCapacity) * 8));
        if (!d->annotations) {
            pathRelease(ctx, d);
            // For a reused path the release gave up the holder's own reference, so the holder must
            // not keep the pointer. A fresh path was never stored there.
            if (!fresh) *holder = nullptr;
            return E_VMerror;
        }
        std::memcpy(d->annotations, src->annotations, size_t(src->annCount) * 8);
        d->annCapacity = src->annCapacity;
        d->annCount = src->annCount;
    }
    *holder = d;
    return 0;
}

// Appends the segments of b to a, leaving the segments of b alone. The new bounds are worked out
// first in nb and stored only at the end, so a range error comes before any slot is added. Returns
// 0 or an error code.
int pathAppendPath(VmContext* ctx, PathObj* a, PathObj* b) {
    if (b->count == 0) return 0;
    if (!(b->boundsState & PB_VALID)) pathComputeBBox(ctx, b);
    if (a->count == 0 && (b->h.attrs & PATH_GLYPH)) a->h.attrs |= PATH_GLYPH;
    float nb[4];
    std::memcpy(nb, a->bounds, sizeof nb);
    uint32_t nstate = a->boundsState;
    auto unite = [&](const float* o) {
        nb[0] = std::min(nb[0], o[0]);
        nb[1] = std::max(nb[1], o[1]);
        nb[2] = std::min(nb[2], o[2]);
        nb[3] = std::max(nb[3], o[3]);
    };
    // Fixed bounds on b win: the result is fixed as well, and covers the bounds of both unless a
    // is empty.
    if (b->boundsState & PB_FIXED) {
        if (a->count == 0) {
            std::memcpy(nb, b->bounds, sizeof nb);
        } else {
            if (!(a->boundsState & PB_VALID)) pathComputeBBox(ctx, a);
            std::memcpy(nb, a->bounds, sizeof nb);
            unite(b->bounds);
        }
        nstate |= PB_FIXED | PB_VALID;
    } else if (!(a->boundsState & PB_FIXED)) {
        // An empty path or a lone glyph slot adds nothing to the bounds, so those of b are taken
        // alone. Otherwise they are united: a with 0, 10, 0, 10 and b with 5, 20, 2, 4 give 0, 20,
        // 0, 10.
        if (a->count > 1 || (a->count == 1 && a->kinds[0] != SEG_GLYPH)) {
            if (!(a->boundsState & PB_VALID)) pathComputeBBox(ctx, a);
            std::memcpy(nb, a->bounds, sizeof nb);
            unite(b->bounds);
        } else {
            std::memcpy(nb, b->bounds, sizeof nb);
        }
        // With a fixed and b not, b has to lie inside a's bounds, which then stay as they are. In
        // the example above, 20 is beyond 10, so the result would be E_rangecheck.
        nstate |= PB_VALID;
    } else if (b->bounds[0] < a->bounds[0] || b->bounds[1] > a->bounds[1] || b->bounds[2] < a->bounds[2] ||
               b->bounds[3] > a->bounds[3]) {
        return E_rangecheck;
    }
    // Grow in a fresh block to the exact size plus 20.
    const int64_t want = int64_t(a->count) + b->count + 20;
    if (want > kMaxSlots) return E_VMerror;
    // Counts of 30 and 50 ask for 100 slots. A block that is already large enough is kept, even if
    // fewer than 20 slots stay free.
    if (want > a->capacity) {
        const int cap = int(want);
        auto* block = static_cast<uint8_t*>(memAlloc(ctx, size_t(cap) * (sizeof(PathSlot) + 1)));
        if (!block) return E_VMerror;
        // Slots and kinds are copied separately because the kind bytes start at a different offset
        // under the new capacity.
        if (a->count > 0) {
            std::memcpy(block, a->slots, sizeof(PathSlot) * size_t(a->count));
            std::memcpy(block + size_t(cap) * sizeof(PathSlot), a->kinds, size_t(a->count));
        }
        memFree(ctx, a->slots);
        a->slots = reinterpret_cast<PathSlot*>(block);
        a->kinds = block + size_t(cap) * sizeof(PathSlot);
        a->capacity = cap;
    }
    if (b->annCount > 0) {
        const uint32_t need = a->annCount + b->annCount;
        if (need > uint32_t(a->annCapacity)) {
            // Twice the larger capacity covers both counts, as neither count exceeds its own
            // capacity. With 10 and 12 pairs in arrays of 16, 22 are needed and 32 are made.
            const int cap = 2 * std::max(a->annCapacity, b->annCapacity);
            void* block = a->annotations;
            if (int64_t(cap) < int64_t(need) || !memReallocPtr(ctx, &block, size_t(cap) * 8)) return E_VMerror;
            a->annotations = static_cast<uint32_t*>(block);
            a->annCapacity = cap;
        }
        std::memcpy(a->annotations + a->annCount * 2, b->annotations, size_t(b->annCount) * 8);
        a->annCount += b->annCount;
    }
    pathDropShape(ctx, a);
    std::memcpy(&a->slots[a->count], b->slots, sizeof(PathSlot) * size_t(b->count));
    std::memcpy(&a->kinds[a->count], b->kinds, size_t(b->count));
    const int from = a->count;
    a->count += b->count;
    // Only the appended slots need new references; those before from already own theirs.
    retainGlyphRefs(a, from, a->count);
    std::memcpy(a->bounds, nb, sizeof nb);
    // Whether bounds are pending is taken from b alone, whatever a had.
    a->boundsState = (nstate & ~PB_PENDING) | (b->boundsState & PB_PENDING);
    return 0;
}

// Returns 1 for equal and 0 for different. Coordinates are compared exactly, with no tolerance,
// and a difference in PATH_RECT alone does not count. Two nulls are equal; one null is not equal
// to a path.
int pathEqual(PathObj* a, PathObj* b) {
    if (a == b) return 1;
    if (!a || !b) return 0;
    if (a->count != b->count || ((a->h.attrs ^ b->h.attrs) & ~uint32_t(PATH_RECT)) || a->h.type != b->h.type) return 0;
    // Without segments the shapes are all there is to compare, and only if both paths have one.
    // Two empty paths are otherwise equal.
    if (a->count == 0 && a->shape && b->shape) return shapeEqual(a->shape, b->shape);
    if (a->count == 0) return 1;
    if (std::memcmp(a->kinds, b->kinds, size_t(a->count)) != 0) return 0;
    for (int i = 0; i < a->count; ++i) {
        switch (a->kinds[i]) {
        case SEG_CLOSE:
        case SEG_LINE:
        case SEG_CURVE:
            // Both points of a slot must match. A NaN equals nothing, so a path that holds one
            // differs even from an exact copy, though not from itself, thanks to the pointer test
            // at the top.
            for (int k = 0; k < 4; ++k)
                if (!(a->slots[i].p[k] == b->slots[i].p[k])) return 0;
            break;
        case SEG_GLYPH:
            if (pathGlyph(a, i)->font != pathGlyph(b, i)->font || pathGlyph(a, i)->selector != pathGlyph(b, i)->selector)
                return 0;
            break;
        default: break;
        }
    }
    return 1;
}

int pathTranslate(VmContext* ctx, PathObj* p, float dx, float dy) {
    // Bounds that are not valid are left alone, as they have to be computed from the slots anyway.
    if (p->boundsState & PB_VALID) {
        p->bounds[0] += dx;
        p->bounds[1] += dx;
        p->bounds[2] += dy;
        p->bounds[3] += dy;
    }
    for (int i = 0; i < p->count; ++i) {
        float* s = p->slots[i].p;
        switch (p->kinds[i]) {
        case SEG_CLOSE:
        case SEG_LINE:
        case SEG_CURVE:
            s[0] += dx;
            s[1] += dy;
            s[2] += dx;
            s[3] += dy;
            break;
        case SEG_GLYPH:
            // Only the position moves. The slot also holds font, second and selector, which must
            // not be changed by a shift.
            s[0] += dx;
            s[1] += dy;
            break;
        default: break;
        }
    }
    if (p->shape) {
        // The shape can move by whole pixels only, so the offset is cut toward zero: 2.7 becomes 2
        // and -2.7 becomes -2. An infinite or NaN offset moves it by 0.
        const int32_t ix = std::isfinite(dx) ? int32_t(std::max(-2147483647.0f, std::min(2147483647.0f, std::trunc(dx)))) : 0;
        const int32_t iy = std::isfinite(dy) ? int32_t(std::max(-2147483647.0f, std::min(2147483647.0f, std::trunc(dy)))) : 0;
        ShapeObj* s = p->shape;
        // The path lets go of the shape during the call, then takes either the shape that comes
        // back or, on an error code, the old one.
        p->shape = nullptr;
        const VmValue r = shapeTranslate(ctx, s, ix, iy);
        if (vmIsCode(r)) {
            p->shape = s;
            return int(r);
        }
        p->shape = shapeOf(r);
    }
    return 0;
}

// Returns a path value, or an error code that callers must test for with vmIsCode. Corners may
// come in any order: 10, 5, 0, 20 is sorted to x from 0 to 10 and y from 5 to 20, so the bounds
// are 0, 10, 5, 20.
VmValue pathNewRect(VmContext* ctx, float x0, float y0, float x1, float y1) {
    PathObj* p = pathNewBlank(ctx, 4, uint32_t(A_READ) | PATH_RECT);
    if (!p) return VmValue(E_VMerror);
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    p->bounds[0] = x0;
    p->bounds[1] = x1;
    p->bounds[2] = y0;
    p->bounds[3] = y1;
    p->boundsState = PB_VALID;
    // The first corner is repeated as a fifth point so that slot 3, the closing one, ends where
    // slot 0 began without a special case.
    const float pts[5][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}};
    for (int i = 0; i < 4; ++i) {
        p->kinds[i] = i == 3 ? SEG_CLOSE : SEG_LINE;
        float* s = p->slots[i].p;
        std::memset(s, 0, sizeof(PathSlot));
        s[0] = pts[i][0];
        s[1] = pts[i][1];
        s[2] = pts[i + 1][0];
        s[3] = pts[i + 1][1];
    }
    p->count = 4;
    const VmValue r = shapeFromRect(ctx, x0, y0, x1, y1);
    if (vmIsCode(r)) {
        pathRelease(ctx, p);
        return r;
    }
    p->shape = shapeOf(r);
    return vmVal(p);
}

// Maps the corners through m and joins them in order, so the result may be a slanted
// quadrilateral. All four are mapped before anything is allocated, so a failing transform has
// nothing to free.
VmValue pathNewTransformedRect(VmContext* ctx, const float* m, float x0, float y0, float x1, float y1) {
    float c[4][2];
    const float in[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (int i = 0; i < 4; ++i)
        if (!gsMatrixTransform(m, in[i][0], in[i][1], &c[i][0], &c[i][1])) return VmValue(E_rangecheck);
    PathObj* p = pathNewBlank(ctx, 4, A_READ);
    if (!p) return VmValue(E_VMerror);
    for (int i = 0; i < 4; ++i) {
        p->kinds[i] = i == 3 ? SEG_CLOSE : SEG_LINE;
        float* s = p->slots[i].p;
        std::memset(s, 0, sizeof(PathSlot));
        s[0] = c[i][0];
        s[1] = c[i][1];
        // The mask wraps the index, so slot 3 runs from corner 3 back to corner 0.
        s[2] = c[(i + 1) & 3][0];
        s[3] = c[(i + 1) & 3][1];
    }
    // The count must be set before the rectangle test below, which reads it and would reject an
    // empty path.
    p->count = 4;
    p->bounds[0] = p->bounds[1] = c[0][0];
    p->bounds[2] = p->bounds[3] = c[0][1];
    for (int i = 1; i < 4; ++i) {
        p->bounds[0] = std::min(p->bounds[0], c[i][0]);
        p->bounds[1] = std::max(p->bounds[1], c[i][0]);
        p->bounds[2] = std::min(p->bounds[2], c[i][1]);
        p->bounds[3] = std::max(p->bounds[3], c[i][1]);
    }
    p->boundsState = PB_VALID;
    // Only a result that still lies along the axes, such as after scaling or a quarter turn, gets
    // a shape at once. Others are returned with none.
    if (pathIsRectangle(p)) {
        const VmValue r = shapeFromPath(ctx, p, 0, nullptr);
        if (vmIsCode(r)) {
            pathRelease(ctx, p);
            return r;
        }
        // The conversion may have cached the shape on the path already, with a reference of its own.
        pathDropShape(ctx, p);
        p->shape = shapeOf(r);
    }
    return vmVal(p);
}

namespace {

// Two coordinates that form one side of a rectangle agree: on the low side in
// the same pixel (by floor), on the high side by ceiling, or within 0.01.
bool sideAgrees(float a, float b, bool low) {
    // For 3.0 and 3.9 the low side agrees, both having floor 3, but the high side does not, with
    // ceilings 3 and 4. The tolerance also accepts close values on either side of a pixel edge,
    // such as 2.995 and 3.001.
    if (std::fabs(a - b) <= 0.01f) return true;
    return low ? std::floor(a) == std::floor(b) : std::ceil(a) == std::ceil(b);
}

}  // namespace

// Returns 1 if the segments draw one rectangle along the axes, within the pixel rules of
// sideAgrees. It accepts three lines, three lines plus a line or close, or four lines plus a
// close; curves, glyphs and other kinds fail.
int pathIsRectangle(PathObj* p) {
    const int n = p->count;
    if (n < 3 || n > 5) return 0;
    for (int i = 0; i < 3; ++i)
        if (p->kinds[i] != SEG_LINE) return 0;
    if (n == 4 && p->kinds[3] != SEG_LINE && p->kinds[3] != SEG_CLOSE) return 0;
    if (n == 5 && (p->kinds[3] != SEG_LINE || p->kinds[4] != SEG_CLOSE)) return 0;
    float P[4][2];
    for (int i = 0; i < 3; ++i) {
        P[i][0] = p->slots[i].p[0];
        P[i][1] = p->slots[i].p[1];
    }
    // The fourth corner is the end of the third line, so the test works even when no closing slot
    // exists.
    P[3][0] = p->slots[2].p[2];
    P[3][1] = p->slots[2].p[3];
    for (int i = 0; i < 4; ++i)
        if (!finite2(P[i][0], P[i][1])) return 0;
    // The slots must follow on from each other.
    for (int i = 0; i < 2; ++i)
        if (p->slots[i].p[2] != p->slots[i + 1].p[0] || p->slots[i].p[3] != p->slots[i + 1].p[1]) return 0;
    // The longer extent of the first side decides its direction. For corners 0,0 then 10,0 then
    // 10,5 then 0,5 it is horizontal, so a is y and b is x. Side 0 has y sum 0 against 10 and is
    // low; slot 1 has x sum 20 against 0 and is high.
    const bool horizontalFirst = std::fabs(P[1][0] - P[0][0]) > std::fabs(P[1][1] - P[0][1]);
    const int a = horizontalFirst ? 1 : 0;  // the coordinate that stays along slots 0 and 2
    const int b = 1 - a;                    // the one that stays along slot 1 and the closing side
    const bool side0Low = P[0][a] + P[1][a] < P[2][a] + P[3][a];
    if (!sideAgrees(P[0][a], P[1][a], side0Low) || !sideAgrees(P[2][a], P[3][a], !side0Low)) return 0;
    const bool side1Low = P[1][b] + P[2][b] < P[3][b] + P[0][b];
    if (!sideAgrees(P[1][b], P[2][b], side1Low) || !sideAgrees(P[3][b], P[0][b], !side1Low)) return 0;
    // Fixed bounds may be wider than what is drawn. The path then counts as a rectangle only if
    // its corners reach those bounds exactly.
    if (p->boundsState & PB_FIXED) {
        float x0 = P[0][0], x1 = P[0][0], y0 = P[0][1], y1 = P[0][1];
        for (int i = 1; i < 4; ++i) {
            x0 = std::min(x0, P[i][0]);
            x1 = std::max(x1, P[i][0]);
            y0 = std::min(y0, P[i][1]);
            y1 = std::max(y1, P[i][1]);
        }
        if (x0 != p->bounds[0] || x1 != p->bounds[1] || y0 != p->bounds[2] || y1 != p->bounds[3]) return 0;
    }
    // A drawn fourth side must start at the fourth corner and end exactly on the first. For
    // SEG_CLOSE the stored points are not looked at.
    if (n >= 4 && p->kinds[3] == SEG_LINE) {
        if (p->slots[3].p[0] != P[3][0] || p->slots[3].p[1] != P[3][1]) return 0;
        if (p->slots[3].p[2] != P[0][0] || p->slots[3].p[3] != P[0][1]) return 0;
    }
    return 1;
}

// Allows 0.1 of slack on every side: with an upper limit of 10, 10.05 is still inside and 10.2 is
// outside. The bounds are used as stored, so they must be valid before the call. A NaN coordinate
// compares false throughout and gives 0.
int pathOutsideBounds(PathObj* p, float x, float y) {
    return x < p->bounds[0] - 0.1f || x > p->bounds[1] + 0.1f || y < p->bounds[2] - 0.1f || y > p->bounds[3] + 0.1f;
}

void pathSetCurrentPoint(GsState* gs, const float* pt) {
    gs->cp[0] = pt[0];
    gs->cp[1] = pt[1];
    gs->stateFlags |= SF_CURPOINT;
}

// An empty path gives 1. Glyph slots are tested by position only, and kinds that are neither
// glyphs nor numbered up to SEG_CURVE are passed over.
int pathAllFinite(const PathObj* p) {
    for (int i = 0; i < p->count; ++i) {
        const uint8_t k = p->kinds[i];
        const float* q = p->slots[i].p;
        if (k <= SEG_CURVE) {
            if (!finite2(q[0], q[1]) || !finite2(q[2], q[3])) return 0;
        } else if (k == SEG_GLYPH) {
            if (!finite2(q[0], q[1])) return 0;
        }
    }
    return 1;
}
