// Forwarding down the chain: entry points that start at the chain head and
// forwarders that start at a node, each calling the first device that has the
// slot and may receive the call.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "colourops.h"
#include "devprivate.h"
#include "halftone.h"

// Default painters for blends that no device takes. The pointers start null, and the blend
// forwarders test them before calling and answer E_unimplemented while they are unset, so whoever
// supplies the defaults must assign them before such a blend is drawn.
int (*devDefaultLinearBlend)(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                             const void* geometry, int bits, DeviceNode* node) = nullptr;
int (*devDefaultRadialBlend)(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                             const void* geometry, int a, int b, int64_t c, DeviceNode* node) = nullptr;
bool (*devRowsAreHighBytes)(VmContext* ctx, DeviceNode* node, const ColourRecord** space) = nullptr;
bool (*devPageTakesCells)(VmContext* ctx, DeviceNode* node, int8_t* order) = nullptr;
int (*devPagePlaceCells)(VmContext* ctx, DeviceNode* node, int32_t row, const float* matrix, const uint32_t* cells,
                         int32_t width) = nullptr;
// A form object paints itself, or hands itself to the capturing device's form procedure.
int (*devFormExecute)(VmContext* ctx, void* form, void* matrix, void* box,
                      int (*formProc)(VmContext*, void*, void*, void*, DeviceNode*), DeviceNode* node) = nullptr;

namespace {

enum Rule { R1, R2, R3 };

// Turns a rule into the state bits that disqualify a node: R1 accepts a node in any state, R2
// passes over bypassed ones, R3 also passes over those with DEVS_NO_COLOUR.
uint32_t skipOf(Rule r) {
    switch (r) {
    case R1: return 0;
    case R2: return DEVS_BYPASSED;
    default: return DEVS_BYPASSED | DEVS_NO_COLOUR;
    }
}

// The search includes the starting node, so a device that hands a call further down must pass its
// own next node, or it finds itself again. A null start, or a chain without a match, gives null.
template <typename Has>
DeviceNode* findFrom(DeviceNode* n, Rule rule, Has has) {
    // The state is tested on each candidate: under R2, a chain of a bypassed node with the slot
    // followed by a plain node with the slot yields the second.
    const uint32_t skip = skipOf(rule);
    for (; n; n = n->next)
        if (n->desc && has(n->desc) && !(n->desc->state & skip)) return n;
    return nullptr;
}

// R4: the first node with the slot, while the starting node is not passing colour spaces by.
template <typename Has>
DeviceNode* findR4(DeviceNode* start, Has has) {
    // The state is tested on the starting node alone. Once it passes, a later node with the slot
    // is taken even if that node is itself bypassed, which is the difference from findFrom.
    if (!start || !start->desc || (start->desc->state & (DEVS_BYPASSED | DEVS_NO_SPACE))) return nullptr;
    for (DeviceNode* n = start; n; n = n->next)
        if (n->desc && has(n->desc)) return n;
    return nullptr;
}

// Builds the slot test for the searches. The lambda captures nothing and reads the descriptor
// without a null check, so the searches test desc before calling it.
#define HAS(slot) [](const DeviceDescriptor* d) { return d->slot != nullptr; }

GsState* gsOf(VmContext* ctx) { return gsCurrent(ctx); }

// Boxes are stored as low, high, low, high, one pair per axis. The comparisons are strict, so
// boxes that merely touch do not overlap: 0..10 against 10..20 fails on 10 < 10.
bool boxesOverlap(const float* a, const float* b) { return a[0] < b[1] && b[0] < a[1] && a[2] < b[3] && b[2] < a[3]; }

// VM_EMPTY as colorant name marks the erase colour, which devInitGraphics and devErasePage set.
// Fills and strokes in it skip the clip test and go to the devices wherever they lie.
bool eraseColour(GsState* gs) { return gs->colour.colorantName == VM_EMPTY; }

}  // namespace

// --- Simple changes -----------------------------------------------------------------------------

int devForwardSetColour(VmContext* ctx, int change, DeviceNode* node) {
    GsState* gs = gsOf(ctx);
    // A pattern colour travels as its pattern object through the colour space slot, so the
    // setColour slot is not used for it. A pattern field of zero is sent as VM_NULL.
    if (gs->colour.family & FAM_PATTERN)
        return devForwardSetColourSpace(ctx, change, gs->colour.pattern ? gs->colour.pattern : VM_NULL, node);
    DeviceNode* n = findFrom(node, R3, HAS(setColour));
    return n ? n->desc->setColour(ctx, change, n) : 0;
}
int devSetColour(VmContext* ctx, int change) { return devForwardSetColour(ctx, change, devHead(ctx)); }

int devForwardSetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    // R1 lets bypassed devices receive the change too. With no receiver the answer is 0, the same
    // as success; the other plain forwarders keep to this as well.
    DeviceNode* n = findFrom(node, R1, HAS(setOverprint));
    return n ? n->desc->setOverprint(ctx, change, n) : 0;
}
int devSetOverprint(VmContext* ctx) { return devForwardSetOverprint(ctx, 0, devHead(ctx)); }

int devForwardSetHalftone(VmContext* ctx, int change, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R1, HAS(setHalftone));
    return n ? n->desc->setHalftone(ctx, change, n) : 0;
}
namespace {

// The halftone's own screen frequency: the highest its screens ask for, 0
// when none asks (or it has no screen).
float halftoneFrequency(const HtRecord* h) {
    // Starting from 0 drops negative requests, and the finite test drops NaN and infinity, so
    // screens asking for 60, 133 and NaN give 133.
    float f = 0;
    for (int i = 0; i < h->count; ++i) {
        const float v = h->comps[i].requestedFrequency;
        if (std::isfinite(v) && v > f) f = v;
    }
    return f;
}

// The page device's screen frequency from the halftone about to go down: a
// halftoned page takes the halftone's (a stochastic one without a frequency
// a quarter of the resolution, another half of it, one with no screens 0);
// any other keeps its own, half the resolution when it has none.
void takeScreenFrequency(GsState* gs, PageDeviceRecord* pd, float r) {
    // The type test must come before the cast, since the halftone value may be something else;
    // such a page then takes the branch for pages that keep their own frequency.
    if ((pd->pageFlags & kPageHalftoned) && vmIsType(gs->halftone, VT_HALFTONE)) {
        const auto* h = reinterpret_cast<const HtRecord*>(vmObj(gs->halftone));
        if (h->count <= 0) {
            pd->screenFrequency = 0;
        } else {
            const float f = halftoneFrequency(h);
            // At a resolution of 600 with no requested frequency, type 99 gives 150 and any other
            // type 300.
            pd->screenFrequency = f > 0 ? f : h->type == 99 ? r / 4 : r / 2;
        }
    } else if (pd->screenFrequency == 0) {
        // Only a zero is filled in. A frequency set by an earlier call therefore stays, even if
        // the resolution has changed since.
        pd->screenFrequency = r / 2;
    }
}

// Device pixels per screen cell; no frequency leaves no cell.
void takeCellSize(PageDeviceRecord* pd, float r) {
    // A resolution of 600 and a frequency of 150 give cells of 4 pixels. Testing f > 0 first keeps
    // the zero of a halftone without screens out of the division.
    const float f = pd->screenFrequency;
    pd->cellSize = f > 0 && std::isfinite(f) && std::isfinite(r) ? r / f : 0;
}

}  // namespace

// The frequency is stored before the devices are called, so they can read the new one, while the
// cell size still has its old value during the call. Afterwards the cell size is computed from
// whatever frequency the record then holds, whether or not the call failed.
int devSetHalftoneFrom(VmContext* ctx, int change, DeviceNode* node) {
    GsState* gs = gsOf(ctx);
    PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    // The finer axis counts: 600 by 1200 gives 1200. The value is read once, so both steps work
    // with the same resolution even if a device alters the record in between.
    const float r = pd ? std::max(pd->xres, pd->yres) : 0;
    if (pd) takeScreenFrequency(gs, pd, r);
    const int e = devForwardSetHalftone(ctx, change, node);
    if (pd) takeCellSize(pd, r);
    return e;
}

// Brings the page record in line with the current halftone without calling any device. Use
// devSetHalftoneFrom when the devices must hear of the halftone as well.
void devUpdateScreenFrequency(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    PageDeviceRecord* pd = gs ? gs->pd : nullptr;
    if (!pd) return;
    const float r = std::max(pd->xres, pd->yres);
    takeScreenFrequency(gs, pd, r);
    takeCellSize(pd, r);
}

int devSetHalftone(VmContext* ctx, int change) { return devSetHalftoneFrom(ctx, change, devHead(ctx)); }

int devForwardSetTransfer(VmContext* ctx, int change, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R1, HAS(setTransfer));
    return n ? n->desc->setTransfer(ctx, change, n) : 0;
}
int devSetTransfer(VmContext* ctx, int change) { return devForwardSetTransfer(ctx, change, devHead(ctx)); }

int devForwardSetFont(VmContext* ctx, int change, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R1, HAS(setFont));
    return n ? n->desc->setFont(ctx, change, n) : 0;
}
int devSetFont(VmContext* ctx, int change) { return devForwardSetFont(ctx, change, devHead(ctx)); }

int devForwardBeginPage(VmContext* ctx, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R1, HAS(beginPage));
    return n ? n->desc->beginPage(ctx, n) : 0;
}

int devForwardControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(control));
    return n ? n->desc->control(ctx, code, block, size, n) : 0;
}
int devControl(VmContext* ctx, int code, void* block, size_t size) {
    // Control requests can arrive while there is no graphics state; they are then answered with 0
    // and the chain is not looked up.
    if (!gsCurrent(ctx)) return 0;
    return devForwardControl(ctx, code, block, size, devHead(ctx));
}

int devForwardSaveRestore(VmContext* ctx, int code, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R1, HAS(saveRestore));
    return n ? n->desc->saveRestore(ctx, code, n) : 0;
}
int devSaveRestore(VmContext* ctx, int code) { return devForwardSaveRestore(ctx, code, devHead(ctx)); }

int devFlushAll(VmContext* ctx, int code) {
    int first = 0;
    // Flushing does not stop at the first taker: each node with the slot is called, bypassed or
    // not, and an error does not keep the ones below from flushing. The next pointer is read after
    // the call, so a node must outlive its own flush.
    for (DeviceNode* n = devHead(ctx); n; n = n->next) {
        if (!n->desc || !n->desc->flush) continue;
        const int r = n->desc->flush(ctx, code, n);
        // The first real error is kept for the caller; VM_NOTHANDLED does not count as one.
        if (r && r != VM_NOTHANDLED && !first) first = r;
    }
    return first;
}

// --- Paths, shapes, fills, strokes and clips ------------------------------------------------------

int devForwardSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(setPath));
    return n ? n->desc->setPath(ctx, path, rule, n) : 0;
}

int devForwardSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(setShape));
    return n ? n->desc->setShape(ctx, shape, n) : 0;
}

// Chooses between the two ways of handing down an area. A path without segments on a raster node
// goes down as its shape; everything else goes through setPath. Only the starting node's flags
// decide this, not those of the device finally found.
int devForwardSetPathOrShape(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    if (node && (node->flags & DEV_RASTER) && path->count == 0) {
        ShapeObj* s = path->shape;
        // A rectangle qualifies only when both rules are 0 or 1. Strokes pass rule 2, so for them
        // the shape must have rule 3 or a nonzero xmax, and a rectangle with neither is replaced.
        const bool usable =
            s && (((s->h.attrs & SH_RECT) && rule <= 1 && s->rule <= 1) || s->rule == 3 || s->xmax != 0);
        // A missing or unusable shape is replaced by an empty one, so that the device is still
        // told that the current area is now empty instead of keeping the previous one. The
        // replacement is stored in the path, which the call thereby changes.
        if (!usable) {
            const VmValue e = shapeEmpty(ctx);
            // shapeEmpty returns either a shape or an error code in the same value, so the code
            // test must precede shapeOf. The old shape is dropped only after this, leaving the
            // path untouched on failure.
            if (vmIsCode(e)) return int(e);
            pathDropShape(ctx, path);
            path->shape = shapeOf(e);
            s = path->shape;
        }
        return devForwardSetShape(ctx, s, node);
    }
    return devForwardSetPath(ctx, path, rule, node);
}

int devSetPath(VmContext* ctx, PathObj* path, int rule) {
    return devForwardSetPathOrShape(ctx, path, rule, devHead(ctx));
}

int devForwardFill(VmContext* ctx, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(fill));
    return n ? n->desc->fill(ctx, n) : 0;
}
int devFillCurrent(VmContext* ctx) { return devForwardFill(ctx, devHead(ctx)); }

// Paints in two steps: the path is made current in the device, then the fill slot is called.
// Before that, paths that cannot meet the clip are dropped with 0, as if painted.
int devFillPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    GsState* gs = gsOf(ctx);
    if (path->count == 0 && !path->shape) return 0;
    if ((gs->devFlags & DEV_CLIP_TEST) && (path->boundsState & PB_VALID) && !eraseColour(gs)) {
        PathObj* clip = gs->clip;
        // The clip's box is computed on demand and must be valid before the comparison. The path's
        // box is not computed here: without a valid one the test is skipped and the path is sent
        // down.
        if (!(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
        if (!boxesOverlap(path->bounds, clip->bounds)) {
            // Disjoint boxes settle the matter unless the chain starts at the base device, where
            // the two areas are compared again as pixel shapes.
            if (!(gs->chain && (gs->chain->flags & DEV_BASE))) return 0;
            // The pixels may still meet. The path is converted within the
            // clip's rows, so that the test costs those, not the path's.
            const VmValue cs = clipCurrentShape(ctx);
            bool overlap = false;
            if (!vmIsCode(cs)) {
                const VmValue ps = shapeFromPath(ctx, path, rule, shapeOf(cs));
                if (!vmIsCode(ps)) {
                    overlap = !shapeIsEmpty(shapeOf(ps)) && !shapeBoundsDisjoint(shapeOf(cs), shapeOf(ps));
                    shapeReleaseRef(ctx, shapeOf(ps));
                }
            }
            if (!overlap) return 0;
        }
    }
    // The pending clip is hidden while the path is set, so a receiver of setPath sees 0. It is put
    // back before the result is examined, so an error return leaves it intact and the fill itself
    // runs with it in place.
    const uint32_t pending = gs->pendingClip;
    gs->pendingClip = 0;
    const int r = devForwardSetPathOrShape(ctx, path, rule, node);
    gs->pendingClip = pending;
    // VM_NOTHANDLED from setting the path does not stop the fill; only a real error does.
    if (r && r != VM_NOTHANDLED) return r;
    return devForwardFill(ctx, node);
}

int devFill(VmContext* ctx, PathObj* path, int rule) { return devFillPath(ctx, path, rule, devHead(ctx)); }

int devForwardFillShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    // A shape without bands covers nothing, so neither slot is called for it.
    if (!shape || shape->bandCount == 0 || !node) return 0;
    const int r = devForwardSetShape(ctx, shape, node);
    if (r && r != VM_NOTHANDLED) return r;
    return devForwardFill(ctx, node);
}

int devForwardStroke(VmContext* ctx, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(stroke));
    return n ? n->desc->stroke(ctx, n) : 0;
}
int devStrokeCurrent(VmContext* ctx) { return devForwardStroke(ctx, devHead(ctx)); }

int devForwardStrokePath(VmContext* ctx, PathObj* path, DeviceNode* node) {
    GsState* gs = gsOf(ctx);
    // A lone segment has an extent only if it is a line between two different points. Anything
    // else, such as a line from 10,20 to 10,20, is dropped here unless the cap is 1, the round
    // cap, which can still paint a dot.
    if (path->count == 1 && gsCap(gs) != 1) {
        const float* s = path->slots[0].p;
        if (path->kinds[0] != SEG_LINE || (s[0] == s[2] && s[1] == s[3])) return 0;
    }
    if (path->count == 0 && !path->shape) return 0;
    if ((gs->devFlags & DEV_CLIP_TEST) && (path->boundsState & PB_VALID) && !eraseColour(gs)) {
        PathObj* clip = gs->clip;
        if (!(clip->boundsState & PB_VALID)) pathComputeBBox(ctx, clip);
        // Strokes reach beyond the path, so the clip box is widened by the padding on each side
        // before the test. With a clip of 0..100 and a padding of 5, a path at 102..110 is kept,
        // because 102 is below 105.
        const float wide[4] = {clip->bounds[0] - gs->padding[0], clip->bounds[1] + gs->padding[0],
                               clip->bounds[2] - gs->padding[1], clip->bounds[3] + gs->padding[1]};
        if (!boxesOverlap(path->bounds, wide)) return 0;
    }
    const uint32_t pending = gs->pendingClip;
    gs->pendingClip = 0;
    // Rule 2 tells the receiver that the path is set for stroking; fills and clips pass on the
    // caller's rule.
    const int r = devForwardSetPathOrShape(ctx, path, 2, node);
    gs->pendingClip = pending;
    if (r && r != VM_NOTHANDLED) return r;
    return devForwardStroke(ctx, node);
}

int devStroke(VmContext* ctx, PathObj* path) { return devForwardStrokePath(ctx, path, devHead(ctx)); }

int devForwardClip(VmContext* ctx, int mode, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R1, HAS(clip));
    return n ? n->desc->clip(ctx, mode, n) : 0;
}
int devApplyClip(VmContext* ctx, int mode) { return devForwardClip(ctx, mode, devHead(ctx)); }

int devForwardClipPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    GsState* gs = gsOf(ctx);
    const uint32_t pending = gs->pendingClip;
    gs->pendingClip = 0;
    const int r = devForwardSetPathOrShape(ctx, path, rule, node);
    gs->pendingClip = pending;
    if (r && r != VM_NOTHANDLED) return r;
    // Setting the path passes over bypassed devices, but the clip slot is searched under R1, so
    // the device that clips may be one that did not receive the path.
    return devForwardClip(ctx, 0, node);
}

int devClip(VmContext* ctx, PathObj* path, int rule) { return devForwardClipPath(ctx, path, rule, devHead(ctx)); }

int devForwardGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(glyphMasks));
    return n ? n->desc->glyphMasks(ctx, glyphs, count, n) : 0;
}
int devGlyphMasks(VmContext* ctx, const void* glyphs, int count) {
    return devForwardGlyphMasks(ctx, glyphs, count, devHead(ctx));
}

// --- Images ----------------------------------------------------------------------------------

namespace {
// Image begins nested through the devices that the preparation puts in
// front of one another. A converter that leaves without taking away what
// asked for it is asked for again below itself, for ever: past this depth
// the image is refused instead.
constexpr int kMaxImageBeginDepth = 256;
// Counted per thread, so image begins running in different threads do not use up one another's
// allowance.
thread_local int tImageBeginDepth = 0;
}  // namespace

// Finds the receiver, lets devPrepareImage adapt the chain to the image, then finds the receiver
// again and begins the image there. Without a receiver nothing is prepared and the answer is 0.
int devForwardImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(imageBegin));
    if (!n) return 0;
    // Tested before counting, so 256 begins may be open inside one another and the next one gets
    // E_limitcheck.
    if (tImageBeginDepth >= kMaxImageBeginDepth) return E_limitcheck;
    // The count is lowered in the destructor, so each return path undoes it. The object lives
    // until imageBegin has returned, and a begin made from inside a device therefore counts as
    // nested.
    struct Depth {
        Depth() { ++tImageBeginDepth; }
        ~Depth() { --tImageBeginDepth; }
    } depth;
    if (int e = devPrepareImage(ctx, image, n)) return e;
    // Preparation can put a converter in front, so the earlier result may no longer be the right
    // receiver and the search is repeated from that position.
    n = findFrom(n, R2, HAS(imageBegin));
    return n ? n->desc->imageBegin(ctx, image, n) : 0;
}
int devImageBegin(VmContext* ctx, ImageRecord* image) { return devForwardImageBegin(ctx, image, devHead(ctx)); }

int devForwardImageEnd(VmContext* ctx, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(imageEnd));
    return n ? n->desc->imageEnd(ctx, n) : 0;
}
int devImageEnd(VmContext* ctx) { return devForwardImageEnd(ctx, devHead(ctx)); }

// --- Blends ----------------------------------------------------------------------------------

int devForwardLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                          const void* geometry, int bits, DeviceNode* node) {
    // Both uses pass the node the caller started from, so the default painter can send its own
    // drawing through the whole remaining chain.
    auto fallback = [&](DeviceNode* at) {
        if (devDefaultLinearBlend) return devDefaultLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, at);
        return int(E_unimplemented);
    };
    DeviceNode* n = findFrom(node, R2, HAS(linearBlend));
    if (!n) return fallback(node);
    // A blend has no image, but colour preparation works on an image record. This one lives for
    // the call and carries just the kind and the colour space to be converted.
    ImageRecord r{};
    r.kind = 1;
    r.colour = colour;
    if (int e = devPrepareColourConversion(ctx, &r, 1, n)) return e;
    n = findFrom(n, R2, HAS(linearBlend));
    if (!n) return fallback(node);
    return n->desc->linearBlend(ctx, data, count, format, colour, pad, geometry, bits, n);
}

int devLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int bits) {
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, devHead(ctx));
}

int devForwardRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                          const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    auto fallback = [&](DeviceNode* at) {
        if (devDefaultRadialBlend) return devDefaultRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, at);
        return int(E_unimplemented);
    };
    DeviceNode* n = findFrom(node, R2, HAS(radialBlend));
    if (!n) return fallback(node);
    ImageRecord r{};
    r.kind = 1;
    r.colour = colour;
    if (int e = devPrepareColourConversion(ctx, &r, 1, n)) return e;
    // This second search is looser than the first. From n on, the first node with the slot is
    // taken even if bypassed, while a bypassed node without the slot ends the search and leaves
    // the blend to the default painter.
    for (DeviceNode* m = n; m; m = m->next) {
        if (m->desc && m->desc->radialBlend) return m->desc->radialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, m);
        if (m->desc && (m->desc->state & DEVS_BYPASSED)) break;
    }
    return fallback(node);
}

int devRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int a, int b, int64_t c) {
    return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, devHead(ctx));
}

// --- Colour spaces and patterns --------------------------------------------------------------

int devForwardSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    // A shading pattern carries the colour of its shading: the first device
    // that takes spaces has it prepared (no back-end converters) before it
    // gets the pattern, so that a converter put in front of it sees it first.
    const PatternInstanceHead* pi = vmIsType(space, VT_PATTERN)
                                        ? reinterpret_cast<const PatternInstanceHead*>(vmObj(space))
                                        : nullptr;
    if (pi && pi->patternType == 2) {
        // For shading patterns both bits are checked on each node, unlike the search for other
        // spaces below, which looks at the starting node's state alone.
        constexpr uint32_t skip = DEVS_BYPASSED | DEVS_NO_SPACE;
        const auto takes = [](const DeviceDescriptor* d) { return d->setColourSpace && !(d->state & skip); };
        if (DeviceNode* n = findFrom(node, R1, takes)) {
            ImageRecord r{};
            r.kind = 1;
            r.colour = pi->colour;
            if (int e = devPrepareColourConversion(ctx, &r, 0, n)) return e;
            // If no device takes spaces any more after the preparation, control falls through to
            // the pattern device, as it does when none was found at first.
            if ((n = findFrom(n, R1, takes))) return n->desc->setColourSpace(ctx, change, space, n);
        }
        return devSetPatternDevice(ctx, space, 0, node);
    }
    // Ordinary spaces, other patterns and VM_NULL come here. When the starting node is bypassed or
    // passes spaces by, findR4 gives null and devSetPatternDevice handles the value.
    DeviceNode* n = findR4(node, HAS(setColourSpace));
    if (n) return n->desc->setColourSpace(ctx, change, space, n);
    return devSetPatternDevice(ctx, space, 0, node);
}

int devSetColourSpaceObject(VmContext* ctx, int change, VmValue space) {
    return devForwardSetColourSpace(ctx, change, space, devHead(ctx));
}

int devSetPattern(VmContext* ctx, int change, VmValue pattern) {
    return devForwardSetColourSpace(ctx, change, pattern, devHead(ctx));
}

// Replaces the current colour space in the graphics state and clears what belonged to the old one:
// its pattern, its DeviceN names and tints, and its colorant name. F2 becomes the new family.
int devSetColourSpace(VmContext* ctx, VmValue A, uint32_t F2) {
    GsState* gs = gsOf(ctx);
    ColourRecord& c = gs->colour;
    // The reference is taken first because A may be the very object now in c.space, which is
    // released further down. On success it passes to c.space; the error returns give it back.
    objAddRef(A);
    // Equal names count as the same space even when the two values are not identical, so setting
    // DeviceGray again keeps the profile index.
    const bool differs = A != c.space && !(vmIsName(vmLiteral(A)) && vmIsName(vmLiteral(c.space)) &&
                                           vmLiteral(A) == vmLiteral(c.space));
    const bool bothNames = vmIsName(vmLiteral(A)) && vmIsName(vmLiteral(c.space));
    if (A != c.space && !bothNames) {
        // Done before the colour is touched, so a failure here leaves the current space and
        // pattern as they were. A change from one name to another skips this step.
        if (int e = gsUniqueParamBlock(ctx, gs, 0x400FFF)) {
            objRelease(ctx, A);
            return e;
        }
    }
    // Kept because c.family is overwritten at the end, while the old family still decides what to
    // clear and whether the parameter mask is reset.
    const uint32_t old = c.family;
    if (old & FAM_PATTERN) {
        // The devices are told with VM_NULL that the pattern ends while the state still holds its
        // reference; only then is it released.
        DeviceNode* n = findR4(gs->chain, HAS(setColourSpace));
        if (n)
            n->desc->setColourSpace(ctx, 0, VM_NULL, n);
        else
            devSetPatternDevice(ctx, VM_NULL, 0, gs->chain);
        objRelease(ctx, c.pattern);
        c.pattern = VM_NULL;
    }
    // A borrowed name table belongs to someone else and must not be freed. Owned or not, the
    // pointers are cleared next, so nothing refers to the old table afterwards.
    if ((old & FAM_DEVICEN) && c.names && !c.tableBorrowed) memFree(ctx, c.names);
    if (old & FAM_DEVICEN) {
        c.names = nullptr;
        c.tints = nullptr;
        c.tints16 = nullptr;
        c.transferredTints = nullptr;
        c.colorantCount = 0;
    }
    if (F2 & FAM_PATTERN) {
        const int e = devForwardSetColourSpace(ctx, 0, VM_NULL, gs->chain);
        if (e && e != VM_NOTHANDLED) {
            objRelease(ctx, A);
            return e;
        }
    }
    if (differs) c.profileIndex = -1;
    objRelease(ctx, c.space);
    c.space = A;
    c.colorantName = VM_NULL;
    c.attributes = VM_NULL;  // borrowed from the space just released; a DeviceN space sets it again
    c.family = F2;
    if (((old | F2) & 0x780) && gs->params) gs->params->mask &= ~0x400FFFu;
    return 0;
}

// --- Forms and glyphs ------------------------------------------------------------------------------

int devForwardForm(VmContext* ctx, void* form, void* matrix, void* box, DeviceNode* node) {
    DeviceNode* found = nullptr;
    // If the starting node passes spaces by, form slots further down do not stop the search, which
    // then ends only at a null or base device.
    const bool noSpace = node && node->desc && (node->desc->state & DEVS_NO_SPACE);
    for (DeviceNode* n = node; n; n = n->next) {
        if ((n->desc && n->desc->form && !noSpace) || (n->flags & (DEV_NULL | DEV_BASE))) {
            found = n;
            break;
        }
    }
    // A null device reached first means the form is not executed at all, and the caller learns
    // this from VM_NOTHANDLED.
    if (found && (found->flags & DEV_NULL)) return VM_NOTHANDLED;
    if (!devFormExecute) return E_unimplemented;
    // The procedure may be null, since a base device ends the search even without a form slot; the
    // form is then executed without one.
    auto proc = found && found->desc ? found->desc->form : nullptr;
    return devFormExecute(ctx, form, matrix, box, proc, found ? found : node);
}

int devForm(VmContext* ctx, void* form, void* matrix, void* box) { return devForwardForm(ctx, form, matrix, box, devHead(ctx)); }

int devForwardShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* node) {
    DeviceNode* n = findFrom(node, R2, HAS(showGlyphs));
    return n ? n->desc->showGlyphs(ctx, run, n) : 0;
}

int devShowGlyphs(VmContext* ctx, VmValue glyphs, const float* adjust, int64_t a, int64_t b) {
    GlyphRun run{};
    run.glyphs = glyphs;
    run.charCode = -1;
    // The five numbers are character adjustment x and y, character code, then glyph adjustment x
    // and y. Without them the adjustments stay 0 and the code stays -1; a code given as 32.0
    // becomes 32.
    if (adjust) {
        run.charAdjust[0] = adjust[0];
        run.charAdjust[1] = adjust[1];
        run.charCode = int32_t(adjust[2]);
        run.glyphAdjust[0] = adjust[3];
        run.glyphAdjust[1] = adjust[4];
    }
    run.pass[0] = a;
    run.pass[1] = b;
    return devForwardShowGlyphs(ctx, &run, devHead(ctx));
}

int devShowPathGlyphs(VmContext* ctx, PathObj* path, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    if (!gs || !path) return 0;
    // A device replaying its path passes its own node, and the glyphs start at the one below so
    // that they do not come back to it. A null node starts at the chain head.
    DeviceNode* below = node ? node->next : devHead(ctx);
    pathRetain(path);  // a receiver may replace the current path
    int e = 0;
    // The inner loop does the advancing. For fonts A, A, B it shows the first two, breaks at the
    // third with i unchanged, and the next outer round starts the run of B there.
    for (int i = 0; !e && i < path->count;) {
        if (path->kinds[i] != SEG_GLYPH || pathGlyph(path, i)->font == VM_NULL) {  // the closing segment
            ++i;
            continue;
        }
        // A run of glyphs of one font, shown with the point and font of each
        // segment; the state's own come back after the run.
        const VmValue font = pathGlyph(path, i)->font;
        const float cp[2] = {gs->cp[0], gs->cp[1]};
        const uint32_t hadPoint = gs->stateFlags & SF_CURPOINT;
        const VmValue savedFont = gs->font;
        for (; !e && i < path->count; ++i) {
            if (path->kinds[i] != SEG_GLYPH) continue;
            const PathGlyphSlot* g = pathGlyph(path, i);
            if (g->font == VM_NULL) continue;
            if (g->font != font) break;
            gs->cp[0] = g->x;
            gs->cp[1] = g->y;
            gs->stateFlags |= SF_CURPOINT;
            gs->font = font;  // held by the path for the run
            GlyphRun run{};
            run.glyphs = g->second;
            run.charCode = int32_t(g->selector);
            run.pass[0] = int64_t(font);
            run.pass[1] = kDevGlyphPathReplay;
            e = devForwardShowGlyphs(ctx, &run, below);
            // An unhandled glyph does not end the replay. A real error ends both loops, but the
            // state is still restored and the path still released.
            if (e == VM_NOTHANDLED) e = 0;
        }
        // The state is fetched again because the devices may have left another one current, and
        // the saved values belong in the current one.
        gs = gsCurrent(ctx);
        gs->font = savedFont;
        gs->cp[0] = cp[0];
        gs->cp[1] = cp[1];
        // Only the current point bit returns to its former value; other flags changed during the
        // run keep their new state.
        gs->stateFlags = (gs->stateFlags & ~SF_CURPOINT) | hadPoint;
    }
    pathRelease(ctx, path);
    return e;
}

int devHasShowGlyphs(VmContext* ctx) { return findFrom(devHead(ctx), R2, HAS(showGlyphs)) != nullptr; }

int devTakesShowRequests(VmContext* ctx) {
    DeviceNode* n = findFrom(devHead(ctx), R2, HAS(showGlyphs));
    while (n && (n->desc->flags & DEV_TEXT_RUNS_THROUGH)) n = findFrom(n->next, R2, HAS(showGlyphs));
    return n && (n->desc->flags & DEV_SHOW_REQUESTS);
}

int devTakesTextRuns(VmContext* ctx) {
    // Stopping at either slot matters: a device with only glyphMasks ends the search and makes the
    // answer no, since the result requires both slots in one device.
    const auto takesGlyphs = [](const DeviceDescriptor* d) { return d->showGlyphs || d->glyphMasks; };
    DeviceNode* n = findFrom(devHead(ctx), R2, takesGlyphs);
    // Layers that only filter what reaches the device below (optional content) hand runs on.
    while (n && (n->desc->flags & DEV_TEXT_RUNS_THROUGH) && n->desc->showGlyphs) n = findFrom(n->next, R2, takesGlyphs);
    return n && (n->desc->flags & DEV_TEXT_RUNS) && n->desc->showGlyphs && n->desc->glyphMasks;
}

int devBaseTakesGlyphMasks(VmContext* ctx) {
    DeviceNode* last = nullptr;
    for (DeviceNode* n = devHead(ctx); n; n = n->next) {
        last = n;
        // The walk ends at the first base device or, in a chain without one, at the last node.
        // States are ignored, so a bypassed base still counts.
        if (n->flags & DEV_BASE) break;
    }
    return last && last->desc && last->desc->glyphMasks != nullptr;
}

// --- Page sequences --------------------------------------------------------------------------------

int devInitGraphics(VmContext* ctx) {
    DeviceNode* head = devHead(ctx);
    if (int e = devForwardBeginPage(ctx, head); e && e != VM_NOTHANDLED) return e;
    if (int e = devForwardSetTransfer(ctx, 0, head); e && e != VM_NOTHANDLED) return e;
    if (int e = devForwardSetHalftone(ctx, 0, head); e && e != VM_NOTHANDLED) return e;
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) return e;
    // Fetched after gsSave, because the changes below must go into the state that gsRestore will
    // discard.
    GsState* gs = gsOf(ctx);
    ColourRecord& c = gs->colour;
    if ((c.family & FAM_DEVICEN) && c.names && !c.tableBorrowed) memFree(ctx, c.names);
    c.names = nullptr;
    c.colorantCount = 0;
    objRelease(ctx, c.space);
    c.space = nameSystem(ctx, SN_DeviceGray);
    c.family = FAM_GRAY;
    c.colorantName = VM_EMPTY;
    int first = devSetColour(ctx, 0);
    if (first == VM_NOTHANDLED) first = 0;
    if (!first && gs->pd && gs->pd->pagePath[0]) {
        first = devForwardSetPathOrShape(ctx, gs->pd->pagePath[0], 0, gs->chain);
        if (first == VM_NOTHANDLED) first = 0;
        if (!first) first = devForwardFill(ctx, gs->chain);
        if (first == VM_NOTHANDLED) first = 0;
    }
    // Reached after painting errors too, so the save is always matched. An earlier error takes
    // precedence over the result of the restore.
    const int r = gsRestore(ctx);
    return first ? first : r;
}

// Works without a save: it marks the current colour as the erase colour, paints the second page
// path and puts the marker back. Each step is skipped once an earlier one has failed.
int devErasePage(VmContext* ctx) {
    GsState* gs = gsOf(ctx);
    const VmValue saved = gs->colour.colorantName;
    gs->colour.colorantName = VM_EMPTY;
    auto ok = [](int r) { return r == 0 || r == VM_NOTHANDLED; };
    int first = 0;
    DeviceNode* head = gs->chain;
    int r = devForwardSetTransfer(ctx, 0, head);
    if (!ok(r)) first = r;
    if (!first && !ok(r = devForwardSetHalftone(ctx, 0, head))) first = r;
    if (!first && !ok(r = devSetColour(ctx, 0))) first = r;
    if (!first && gs->pd && gs->pd->pagePath[1]) {
        if (!ok(r = devForwardSetPathOrShape(ctx, gs->pd->pagePath[1], 0, head))) first = r;
        if (!first && !ok(r = devFillCurrent(ctx))) first = r;
    }
    // The name goes back before the colour is sent again, and both happen after an error too, so
    // the devices do not stay on the erase colour.
    gs->colour.colorantName = saved;
    if (gs->colour.family & FAM_PATTERN)
        r = devForwardSetColourSpace(ctx, 0, gs->colour.pattern ? gs->colour.pattern : VM_NULL, head);
    else {
        DeviceNode* n = findFrom(head, R3, HAS(setColour));
        r = n ? n->desc->setColour(ctx, 0, n) : 0;
    }
    // A failure in resending the colour is reported only if nothing failed before it.
    if (!first && !ok(r)) first = r;
    return first;
}

int devProcessColourantIndex(VmContext* ctx, VmValue name) { return colourProcessIndex(ctx, name); }
