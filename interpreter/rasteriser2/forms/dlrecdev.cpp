// The recording devices "@formdisplaylist" and "@patterndisplaylist": every
// device call of a PaintProc becomes an element of the node's recorded list
// instead of being painted.
#include <algorithm>
#include <cstring>

#include "fonts.h"
#include "formsprivate.h"
#include "halftone.h"

namespace {

DlList* listOf(DeviceNode* n) { return static_cast<DlList*>(n->priv); }
// A node whose list has been handed over has a null priv and counts as passing through, so late
// drawing calls still reach the device below.
bool passThrough(DlList* l) { return !l || l->state == DLS_PASSTHROUGH; }
bool uncoloured(DeviceNode* n) { return (n->flags & DEV_UNCOLOURED) != 0; }
int spillLimits(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    return g ? g->spillPermitted : 1;
}

// Reserve room, allocate a charged payload, append.
template <typename T>
int recordPayload(VmContext* ctx, DlList* l, DeviceNode* n, int32_t kind, int64_t cost, int limits, size_t bytes,
                  T** out) {
    // The result alone does not tell success: VM_PUSHED is non-zero although the element was
    // recorded. Callers start with a null pointer and test that instead. DL_SPILLED leaves before
    // anything is allocated or charged, so the same call can be made again.
    int reserved = 0;
    if (int e = dlRecReserveFor(ctx, l, cost, n, limits, &reserved)) return e;
    auto* p = static_cast<T*>(memAllocZero(ctx, bytes));
    if (!p) return E_VMerror;
    *out = p;
    dlRecCharge(ctx, l, cost);
    return dlRecAppend(ctx, l, kind, p, reserved);
}

// For elements that need a number and no allocation. A cost of 0 still goes through the limit
// test.
int recordValue(VmContext* ctx, DlList* l, DeviceNode* n, int32_t kind, int64_t value, int64_t cost, int limits) {
    int reserved = 0;
    if (int e = dlRecReserveFor(ctx, l, cost, n, limits, &reserved)) return e;
    dlRecCharge(ctx, l, cost);
    const int r = dlRecAppend(ctx, l, kind, nullptr, reserved);
    // Written after the append, which has just filled the slot with a null payload and raised the
    // count.
    l->table->elements[l->table->count - 1].value = value;
    return r;
}

// A copy of a colour record a list can keep past save levels: its space in global memory.
int copyColourForList(VmContext* ctx, ColourRecord* dst, const ColourRecord* src) {
    if (int e = colourCopyRecord(ctx, dst, 0, src)) return e;
    // A pattern record lives outside the save levels; the list holds a reference.
    dst->pattern = vmIsType(src->pattern, VT_PATTERN) ? src->pattern : VM_NULL;
    objAddRef(dst->pattern);
    // Null until the deep copy succeeds, so that on failure colourRelease is given a record
    // without a half-made space.
    dst->space = VM_NULL;
    if (vmIsHeap(src->space)) {
        const uint32_t mode = ctx->allocMode;
        ctx->allocMode = 8;
        const VmValue s = objDeepCopy(ctx, src->space);
        // Put back before the result is tested, so the error path does not leave the changed
        // allocation mode behind.
        ctx->allocMode = mode;
        if (vmIsCode(s)) {
            colourRelease(ctx, dst);
            return int(s);
        }
        dst->space = s;
    } else {
        // A space that is not a heap object is a plain value and needs no copy.
        dst->space = src->space;
    }
    return 0;
}

// The merge device's companion holds the name while images are being merged;
// it lets the real device in.
bool patternDevicePresent(VmContext* ctx) {
    const DeviceDescriptor* d = devFindDescriptor(ctx, "@pattern");
    return devIsNamed(ctx, d, "@pattern") || devIsNamed(ctx, d, "@imgmrgdv_pattern");
}

int recordColour(VmContext* ctx, DlList* l, DeviceNode* n, int32_t kind, const ColourRecord* c, int limits) {
    // Only DeviceN colours pay for their colorants: three of them cost 72 + 16 * 3 = 120 as
    // DLK_COLOUR. A DLK_COLOURCONTROL element costs a flat 80.
    const int64_t count = (c->family & FAM_DEVICEN) ? c->colorantCount : 0;
    int reserved = 0;
    const int64_t cost = kind == DLK_COLOUR ? 72 + 16 * count : 80;
    if (int e = dlRecReserveFor(ctx, l, cost, n, limits, &reserved)) return e;
    auto* p = static_cast<DlColour*>(memAllocZero(ctx, sizeof(DlColour)));
    if (!p) return E_VMerror;
    if (int e = copyColourForList(ctx, &p->colour, c)) {
        memFree(ctx, p);
        return e;
    }
    dlRecCharge(ctx, l, cost);
    return dlRecAppend(ctx, l, kind, p, reserved);
}

// Colours are recorded late. recSetColour just raises a flag, and the next mark calls this to
// store the colour current at that time, so several changes with no mark between them make one
// element.
int flushColour(VmContext* ctx, DlList* l, DeviceNode* n) {
    DlTable* t = l->table;
    if (!(t->flags & DLT_COLOURPENDING)) return 0;
    t->flags &= ~DLT_COLOURPENDING;
    if (l->state == DLS_PASSTHROUGH) return devForwardSetColour(ctx, t->pendingColour, n->next);
    const ColourRecord& c = gsCurrent(ctx)->colour;
    // Pattern colours are not recorded where a pattern device paints them;
    // without one the list keeps the pattern colour for the device below.
    if ((c.family & FAM_PATTERN) && patternDevicePresent(ctx)) {
        // The flag goes up again because the colour is still not in the list; it also holds off a
        // spill in dlRecReserve.
        t->flags |= DLT_COLOURPENDING;
        return 0;
    }
    // Limits are off for the colour. The mark that follows makes the test, and a spill there
    // replays this colour into "@dlist" before the mark is repeated.
    return recordColour(ctx, l, n, DLK_COLOUR, &c, 0);
}

// A shown glyph's outline fallback is the path and fill the show paints for it
// right after the offer: the path arrives at the glyph's origin and is not the
// current path. Any other call ends the fallback.
void closeGlyph(DlList* l) {
    // glyphOpen is the glyph element's index plus one, so 0 can mean that no glyph is open.
    DlTable* t = l->table;
    if (!t->glyphOpen) return;
    auto* g = static_cast<DlShownGlyph*>(t->elements[t->glyphOpen - 1].payload);
    // Counts the elements recorded after the glyph. A glyph at index 4 has glyphOpen 5; with its
    // path at 5 and its fill at 6 the count is 7, and fallback becomes 2.
    g->fallback = t->count - t->glyphOpen;
    t->glyphOpen = 0;
    t->glyphPath = 0;
}

void glyphOutlinePath(VmContext* ctx, DlList* l, PathObj* path) {
    DlTable* t = l->table;
    if (!t->glyphOpen) return;
    const auto* g = static_cast<const DlShownGlyph*>(t->elements[t->glyphOpen - 1].payload);
    const GsState* gs = gsCurrent(ctx);
    // The origin is compared exactly, because the show is expected to leave the current point on
    // the very values it offered. A second path for the same glyph fails the first test and closes
    // it.
    if (!t->glyphPath && path != gs->path && (gs->stateFlags & SF_CURPOINT) && gs->cp[0] == g->origin[0] &&
        gs->cp[1] == g->origin[1])
        t->glyphPath = 1;
    else
        closeGlyph(l);
}

// A device below that draws text itself (it may take the glyph when the list replays).
bool textDeviceBelow(DeviceNode* n) {
    for (DeviceNode* m = n->next; m; m = m->next) {
        // "@null" takes text only to drop it.
        if (m->desc && (m->desc->flags & DEV_NULL)) return false;
        if (m->desc && m->desc->showGlyphs) return true;
    }
    return false;
}

// --- Slots ---------------------------------------------------------------------------------

int recOpen(VmContext* ctx, DeviceNode* n) {
    DlList* l = dlRecNewObject(ctx);
    if (!l) return E_VMerror;
    // DLO_TABLE makes dlRecFormId read the table. The two callbacks are how destroyList and the
    // replay reach this kind of list.
    l->objFlags |= DLO_TABLE;
    l->freeContents = dlRecFreeContents;
    l->replay = dlRecReplay;
    GsState* gs = gsCurrent(ctx);
    // The list takes its own reference to the clip, given back in dlRecFreeContents; a spill also
    // passes this clip on to the "@dlist" list.
    l->recClip = gs->clip;
    pathRetain(l->recClip);
    n->priv = l;
    // The node is not linked yet: the chain head is the device below.
    DlFormProc proc = nullptr;
    (void)proc;
    int (*space)(VmContext*, int, VmValue, DeviceNode*) = nullptr;
    // Asks the devices below for their colour space handler. If none answers, space stays null and
    // recSetColourSpace uses its own rules.
    const int r = devForwardControl(ctx, 0x1000C, &space, sizeof space, gs->chain);
    if (r && r != VM_NOTHANDLED) return r;
    l->table->spaceProc = space;
    return 0;
}

// A recording that ends without handing its list over (an error in the
// PaintProc) takes the "@dlist" it spilled into out of the chain: the node it
// went into is the page device's, which the saved states share.
int recClose(VmContext* ctx, DeviceNode* n) {
    DlList* l = listOf(n);
    if (l && l->state == DLS_PASSTHROUGH && n->next && n->next->desc && devIsNamed(ctx, n->next->desc, "@dlist"))
        devRemoveNode(ctx, n->next);
    return 0;
}

// Records nothing itself. A later change before the next mark overwrites the pending one, and an
// uncoloured recording drops the call without an error.
int recSetColour(VmContext* ctx, int change, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetColour(ctx, change, n->next);
    closeGlyph(l);
    if (uncoloured(n)) return 0;
    l->table->flags |= DLT_COLOURPENDING;
    l->table->pendingColour = change;
    return 0;
}

int recSetOverprintOnce(VmContext* ctx, int change, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetOverprint(ctx, change, n->next);
    closeGlyph(l);
    l->content |= DLC_OVERPRINT;
    DlOverprint* p = nullptr;
    // Costs 4 and may spill. p is set only if the element exists, and the two flags are then taken
    // from the current paint flags.
    const int r = recordPayload(ctx, l, n, DLK_OVERPRINT, 4, spillLimits(ctx), sizeof(DlOverprint), &p);
    if (p) {
        const uint32_t f = gsCurrent(ctx)->sp.paintFlags;
        p->fill = (f & PF_OVERPRINT) ? 1 : 0;
        p->mode = (f & PF_OPMODE) ? 1 : 0;
    }
    return r;
}

int recSetHalftoneOnce(VmContext* ctx, int change, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetHalftone(ctx, change, n->next);
    closeGlyph(l);
    l->content |= DLC_HALFTONE;
    if (uncoloured(n)) return E_undefined;
    // A list outlives the restores of its recording's saves, which take their
    // local objects whatever references the list holds: it keeps copies.
    VmValue halftone, dict;
    if (const int k = htKeepCurrentPastRestore(ctx, &halftone, &dict)) return k;
    DlHalftone* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_HALFTONE, 104, 1, sizeof(DlHalftone), &p);
    if (p) {
        p->halftone = halftone;
        p->htDict = dict;
    } else {
        // Reached on errors and also on DL_SPILLED, where the repeated call goes to the device
        // below and these copies would have no owner.
        objRelease(ctx, halftone);
        objRelease(ctx, dict);
    }
    return r;
}

int recSetTransferOnce(VmContext* ctx, int change, DeviceNode* n) {
    if (uncoloured(n)) return E_undefined;
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetTransfer(ctx, change, n->next);
    closeGlyph(l);
    l->content |= DLC_TRANSFER;
    // Copies that outlive the recording's restores, one for each procedure
    // however many slots hold it.
    GsState* gs = gsCurrent(ctx);
    // Six slots often share few procedures. With one procedure in all four transfers and another
    // as both blackGen and ucr, two copies are made, the first held four times and the second
    // twice.
    const VmValue slots[6] = {gs->transfer[0], gs->transfer[1], gs->transfer[2], gs->transfer[3], gs->blackGen, gs->ucr};
    VmValue kept[6];
    int k = 0;
    for (; k < 6; ++k) {
        int same = 0;
        while (same < k && slots[same] != slots[k]) ++same;
        const VmValue v = same < k ? kept[same] : objKeepPastRestore(ctx, slots[k]);
        if (vmIsCode(v)) {
            // Slots before k each own a reference by now, shared copies included, so each is
            // released once.
            for (int i = 0; i < k; ++i) objRelease(ctx, kept[i]);
            return int(v);
        }
        // dlRecFreeElement releases slot by slot, so a shared copy needs a reference for each slot
        // that holds it.
        if (same < k) objAddRef(v);
        kept[k] = v;
    }
    DlTransfer* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_TRANSFER, 9 * 4 + 16, spillLimits(ctx), sizeof(DlTransfer), &p);
    if (p) {
        for (int i = 0; i < 4; ++i) p->transfer[i] = kept[i];
        p->blackGen = kept[4];
        p->ucr = kept[5];
    } else {
        for (VmValue v : kept) objRelease(ctx, v);
    }
    return r;
}

// Shared by painted paths and by whole clips; recClipOnce changes the element's kind afterwards.
// The path is retained rather than copied, and the box and the clip flags are updated only once
// the element is in the list.
int recordPath(VmContext* ctx, DlList* l, DeviceNode* n, PathObj* path, int rule, int limits) {
    DlPath* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_PATH, dlRecPathCost(path), limits, sizeof(DlPath), &p);
    if (!p) return r;
    pathRetain(path);
    p->path = path;
    p->rule = rule;
    if (path->h.attrs & PATH_GLYPH) l->content |= DLC_GLYPHS;
    dlRecGrowBBoxPath(ctx, l, path);
    dlRecTrackPathInClip(ctx, l, path, rule);
    return r;
}

int recSetPathOnce(VmContext* ctx, PathObj* path, int rule, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetPath(ctx, path, rule, n->next);
    glyphOutlinePath(ctx, l, path);
    // The colour must come before the path in the list, so that a replay has it set when the fill
    // or stroke arrives.
    if (int e = flushColour(ctx, l, n)) return e;
    return recordPath(ctx, l, n, path, rule, spillLimits(ctx));
}

int recSetShapeOnce(VmContext* ctx, ShapeObj* shape, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetShape(ctx, shape, n->next);
    closeGlyph(l);
    if (int e = flushColour(ctx, l, n)) return e;
    // Taken before the reservation because retaining can itself fail. If no element results, the
    // reference goes back.
    const VmValue kept = shapeRetain(ctx, shape);
    if (vmIsCode(kept)) return int(kept);
    DlShape* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_SHAPE, dlRecShapeCost(shape), spillLimits(ctx), sizeof(DlShape), &p);
    if (!p) {
        shapeReleaseRef(ctx, shapeOf(kept));
        return r;
    }
    p->shape = shapeOf(kept);
    dlRecGrowBBoxShape(l, p->shape);
    dlRecTrackShapeInClip(ctx, l, p->shape);
    return r;
}

int recordFill(VmContext* ctx, DlList* l, DeviceNode* n);

int recFillOnce(VmContext* ctx, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardFill(ctx, n->next);
    // The fill that belongs to a shown glyph has to be inside its fallback, so the glyph is closed
    // after recording. For an ordinary fill it is closed first, which keeps the fill out.
    const bool glyphFill = l->table->glyphOpen && l->table->glyphPath;
    if (!glyphFill) closeGlyph(l);
    const int r = recordFill(ctx, l, n);
    if (glyphFill) closeGlyph(l);
    return r;
}

int recordFill(VmContext* ctx, DlList* l, DeviceNode* n) {
    GsState* gs = gsCurrent(ctx);
    // l->placement holds the parameters last written to the list. A DLK_FILLSTATE goes in only
    // when the compared fields differ, so two fills with equal settings share one state element.
    if (gsDiffStrokeParams(&gs->sp, &l->placement, 0x6091)) {
        l->placement.paintFlags = (l->placement.paintFlags & ~(PF_OVERPRINT | PF_OPMODE)) |
                                  (gs->sp.paintFlags & (PF_OVERPRINT | PF_OPMODE));
        l->placement.flatness = gs->sp.flatness;
        l->placement.smoothness = gs->sp.smoothness;
        DlFillState* p = nullptr;
        // Recorded without a limit test so that the state and its fill stay together; the DLK_FILL
        // below does the test for both.
        const int r = recordPayload(ctx, l, n, DLK_FILLSTATE, 12, 0, sizeof(DlFillState), &p);
        if (!p) return r;
        p->overprint = (gs->sp.paintFlags & PF_OVERPRINT) ? 1 : 0;
        p->paintFlags = gs->sp.paintFlags;
        p->flatness = gs->sp.flatness;
        p->smoothness = gs->sp.smoothness;
    }
    // The element carries no data: it fills the path or shape recorded before it.
    return recordValue(ctx, l, n, DLK_FILL, 0, 0, spillLimits(ctx));
}

// Works like the fill, but a difference stores the full parameter set and the dash pattern. Since
// l->placement is replaced as a whole, a following fill compares against these values too.
int recStrokeOnce(VmContext* ctx, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardStroke(ctx, n->next);
    closeGlyph(l);
    GsState* gs = gsCurrent(ctx);
    if (gsDiffStrokeParams(&gs->sp, &l->placement, 0x45FF)) {
        l->placement = dlRecParams(gs->sp);
        const int32_t d = gs->dash ? gs->dash->count : 0;
        DlStrokeState* p = nullptr;
        // The dash lengths follow the header in one allocation. Three dashes cost 4 * 3 + 116 =
        // 128, and no dash pattern gives a count of 0.
        const int r = recordPayload(ctx, l, n, DLK_STROKESTATE, 4 * int64_t(d) + 116, 0,
                                    sizeof(DlStrokeState) + sizeof(float) * size_t(d), &p);
        if (!p) return r;
        p->params = dlRecParams(gs->sp);
        p->dashCount = d;
        p->dashOffset = gs->dash ? gs->dash->offset : 0;
        for (int32_t i = 0; i < d; ++i) p->dash[i] = gs->dash->lengths[i];
    }
    l->content |= DLC_STROKE;
    return recordValue(ctx, l, n, DLK_STROKE, 0, 0, 1);
}

// Clips are kept as a stack that follows the nesting level. The first clip at a level records a
// clip save and pushes a mark, further ones at that level add to it, and coming back out records
// how many saves to undo. For example, two clips at level 2 give DLK_CLIPSAVEPATH and
// DLK_CLIPPATH, and mode 1 at level 1 then gives DLK_CLIPRESTORE with 1.
int recClipOnce(VmContext* ctx, int mode, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardClip(ctx, mode, n->next);
    closeGlyph(l);
    DlTable* t = l->table;
    l->content |= DLC_CLIP;
    // The path to clip with is the newest element, so its kind is changed in place and its payload
    // stays. The reference e remains good because nothing below reserves room and moves the array.
    if (t->flags & DLT_LASTPATH) {
        DlElement& e = t->elements[t->count - 1];
        t->flags &= ~DLT_LASTPATH;
        const bool path = e.kind == DLK_PATH;
        if (l->marks && l->marks->level >= dlRecLevel(ctx)) {
            e.kind = path ? DLK_CLIPPATH : DLK_CLIPSHAPE;
        } else {
            const int r = dlClipMarkPush(ctx, l);
            if (r && r != VM_NOTHANDLED) return r;
            e.kind = path ? DLK_CLIPSAVEPATH : DLK_CLIPSAVESHAPE;
        }
        return 0;
    }
    if (mode == 1) {
        // Only marks deeper than the present level are removed. If there are none, the restore
        // cannot be expressed as a count and the whole current clip is recorded below.
        const int popped = dlClipMarksPop(ctx, l, 0);
        if (popped) return recordValue(ctx, l, n, DLK_CLIPRESTORE, popped, 0, spillLimits(ctx));
    }
    GsState* gs = gsCurrent(ctx);
    const int r = recordPath(ctx, l, n, gs->clip, (gs->stateFlags & SF_EOCLIP) ? 1 : 0, spillLimits(ctx));
    // VM_PUSHED still means that an element was appended. With any other non-zero result the last
    // element is an older one and must not be relabelled.
    if (r && r != VM_PUSHED) return r;
    t->elements[t->count - 1].kind = DLK_CLIPRECPATH;
    // dlRecAppend set the flag for the path just stored; left on, the next clip would take this
    // element as its own path.
    t->flags &= ~DLT_LASTPATH;
    return r;
}

int recGlyphMasksOnce(VmContext* ctx, const void* glyphs, int count, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardGlyphMasks(ctx, glyphs, count, n->next);
    // The mask of a shown glyph from the glyph cache is that glyph's fallback.
    const bool glyphMask = l->table->glyphOpen && !l->table->glyphPath && glyphs && count > 0;
    if (!glyphMask) closeGlyph(l);
    if (int e = flushColour(ctx, l, n)) return e;
    // With no glyphs there is nothing to store, but the reservation still runs the limit test and
    // its result is reported as usual.
    if (!glyphs || count <= 0) {
        int reserved = 0;
        if (int e = dlRecReserveFor(ctx, l, 0, n, spillLimits(ctx), &reserved)) return e;
        return reserved == 2 ? VM_PUSHED : 0;
    }
    l->content |= DLC_GLYPHS;
    DlGlyphs* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_GLYPHS, 16 * int64_t(count) + 16, spillLimits(ctx),
                                sizeof(DlGlyphs) + sizeof(DlGlyphEntry) * size_t(count), &p);
    if (!p) return r;
    p->count = count;
    std::memcpy(p->entries, glyphs, sizeof(DlGlyphEntry) * size_t(count));
    for (int i = 0; i < count; ++i) {
        const DlGlyphEntry& g = p->entries[i];
        // The list now uses the cached glyph: it stays until the store resets.
        if (VmGlyphBlock* b = vmGlyphBlockOfData(ctx, g.glyph))
            b->flags = (b->flags & ~VMGB_UNMARKED) | VMGB_LISTMARK | VMGB_LISTHELD;
        l->bbox[0] = std::min(l->bbox[0], float(g.x));
        l->bbox[1] = std::min(l->bbox[1], float(g.y));
        l->bbox[2] = std::max(l->bbox[2], float(g.x));
        l->bbox[3] = std::max(l->bbox[3], float(g.y));
    }
    // Closed after the append, so that the mask counts as the one fallback element of the shown
    // glyph.
    if (glyphMask) closeGlyph(l);
    return r;
}

// A glyph offered by the show loop: kept for a device below that draws text,
// followed by the outline the show then paints (answered 0, so it does). A
// string offered whole is left to the glyph loop, and so are Type 3 glyphs
// (their procedures are recorded).
int recShowGlyphsOnce(VmContext* ctx, GlyphRun* run, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardShowGlyphs(ctx, run, n->next);
    closeGlyph(l);
    if (!run || run->pass[1] != kShowGlyphOffer || !run->pass[0]) return 0;
    const auto& g = *reinterpret_cast<const ShownGlyph*>(intptr_t(run->pass[0]));
    GsState* gs = gsCurrent(ctx);
    // The glyph is kept only if the offered font is the one in the graphics state, since that is
    // the object the list will hold. With no text device below, the element would have no use and
    // the show paints as normal.
    if (!g.font || fontRecType(g.font) == 3 || fontRecOf(gs->font) != g.font || !textDeviceBelow(n)) return 0;
    // Done before the glyph element, so the colour is not counted among the glyph's fallback
    // elements.
    if (int e = flushColour(ctx, l, n)) return e;
    DlShownGlyph* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_SHOWGLYPH, 80, spillLimits(ctx), sizeof(DlShownGlyph), &p);
    if (!p) return r;
    gs = gsCurrent(ctx);
    p->font = gs->font;
    objAddRef(p->font);
    p->selector = g.selector;
    objAddRef(p->selector);
    p->code = g.code;
    p->rawCode = g.rawCode;
    p->rawLength = g.rawLength;
    p->invisible = g.invisible;
    std::memcpy(p->origin, g.origin, sizeof p->origin);
    std::memcpy(p->advance, g.advance, sizeof p->advance);
    std::memcpy(p->dm, gs->sp.dm, sizeof p->dm);
    l->content |= DLC_GLYPHS;
    // The box takes in the origin and the point after the advance: origin (100, 200) with advance
    // (6, 0) covers x from 100 to 106 at y 200.
    for (int i = 0; i < 2; ++i) {
        const float x = g.origin[0] + (i ? g.advance[0] : 0), y = g.origin[1] + (i ? g.advance[1] : 0);
        l->bbox[0] = std::min(l->bbox[0], x);
        l->bbox[1] = std::min(l->bbox[1], y);
        l->bbox[2] = std::max(l->bbox[2], x);
        l->bbox[3] = std::max(l->bbox[3], y);
    }
    // The append has already raised the count, so this is the glyph's index plus one, as
    // closeGlyph expects.
    l->table->glyphOpen = l->table->count;
    l->table->glyphPath = 0;
    return r;
}

// Rows belong to an image only while it is the newest element; null makes recImageDataOnce answer
// E_undefined.
DlImage* currentImage(DlList* l) {
    DlTable* t = l->table;
    if (t->count == 0 || t->elements[t->count - 1].kind != DLK_IMAGE) return nullptr;
    return static_cast<DlImage*>(t->elements[t->count - 1].payload);
}

int recImageBeginOnce(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardImageBegin(ctx, image, n->next);
    closeGlyph(l);
    // Kind 0 is painted in the current colour, so it is allowed in an uncoloured recording and
    // needs the pending colour stored first. The other kinds are refused there.
    if (image->kind != 0 && uncoloured(n)) return E_undefined;
    if (image->kind == 0)
        if (int e = flushColour(ctx, l, n)) return e;
    int reserved = 0;
    if (int e = dlRecReserveFor(ctx, l, 424, n, 1, &reserved)) return e;
    auto* p = static_cast<DlImage*>(memAllocZero(ctx, sizeof(DlImage)));
    if (!p) return E_VMerror;
    // Copies the record but not what it points to. The pointers into the caller's memory are
    // cleared, and the colour, decode array and outline are then replaced by copies or references
    // the list owns.
    p->image = *image;
    p->image.lookup = nullptr;
    p->image.data = nullptr;
    p->image.maskData = nullptr;
    p->image.colourKey = nullptr;
    p->image.colourKeyRange = nullptr;
    p->image.owner = nullptr;
    p->image.receiver = nullptr;
    if (image->colour) {
        if (int e = copyColourForList(ctx, &p->colour, image->colour)) {
            memFree(ctx, p);
            return e;
        }
        p->image.colour = &p->colour;
    }
    // The decode array holds a pair for each component, so three components copy 6 floats. With
    // more than 32 components the recorded image has no decode array.
    const int comps = image->kind == 0 ? 1 : std::max(1, image->components);
    if (image->decode && comps <= 32) {
        p->decodeCount = 2 * comps;
        std::memcpy(p->decode, image->decode, sizeof(float) * size_t(p->decodeCount));
        p->image.decode = p->decode;
    } else {
        p->image.decode = nullptr;
    }
    if (image->outline) pathRetain(image->outline);
    // The extras are charged once known, although the reservation tested 424 alone. A colour and
    // three components come to 424 + 216 + 8 * 6 / 2 = 664.
    dlRecCharge(ctx, l, 424 + (image->colour ? 216 : 0) + 8 * p->decodeCount / 2);
    const int r = dlRecAppend(ctx, l, DLK_IMAGE, p, reserved);
    // Set after the reservation, so this call can still spill ahead of the image. From now until
    // recImageEnd, dlRecSpill leaves the image in the list.
    l->table->imageOpen = 1;
    l->content |= DLC_IMAGE;
    if (image->outline) {
        dlRecGrowBBoxPath(ctx, l, image->outline);
        dlRecTrackPathInClip(ctx, l, image->outline, 0);
    }
    return r;
}

// Adds a block of rows to the open image instead of a new element. p points to the payload, not
// into the element array, so it stays good when the reservation grows that array.
int recImageDataOnce(VmContext* ctx, ImageRecord* image, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardImageData(ctx, image, n->next);
    DlImage* p = currentImage(l);
    if (!p) return E_undefined;
    // A row count of 0 is taken as one row. 300 bytes a row, 4 rows and a 50-byte mask row give
    // 1200 and 50, charged as 1282 with the 32 added for the block.
    const int64_t dataBytes = image->hasData && image->data ? int64_t(image->rowBytes) * std::max(1, image->rowCount) : 0;
    const int64_t maskBytes = image->hasMask && image->maskData ? int64_t(image->maskRowBytes) : 0;
    if (dataBytes < 0 || maskBytes < 0) return E_rangecheck;
    int reserved = 0;
    if (int e = dlRecReserveFor(ctx, l, dataBytes + maskBytes + 32, n, 1, &reserved)) return e;
    if (p->blockCount >= p->blockCapacity) {
        const int32_t cap = p->blockCapacity ? p->blockCapacity * 2 : 8;
        auto* grown = static_cast<DlImageBlock*>(memRealloc(ctx, p->blocks, sizeof(DlImageBlock) * size_t(cap)));
        if (!grown) return E_VMerror;
        p->blocks = grown;
        p->blockCapacity = cap;
    }
    // Data and mask share one buffer, with the mask starting at dataBytes. The extra byte keeps
    // the request above zero when a call brings neither.
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, size_t(dataBytes + maskBytes) + 1));
    if (!bytes) return E_VMerror;
    if (dataBytes) std::memcpy(bytes, image->data, size_t(dataBytes));
    if (maskBytes) std::memcpy(bytes + dataBytes, image->maskData, size_t(maskBytes));
    DlImageBlock& b = p->blocks[p->blockCount++];
    b.firstRow = image->firstRow;
    b.rowCount = dataBytes ? std::max(1, image->rowCount) : 0;
    b.rowBytes = dataBytes ? image->rowBytes : 0;
    b.data = bytes;
    b.maskRow = image->maskRow;
    b.maskRowBytes = int32_t(maskBytes);
    b.hasData = dataBytes != 0;
    b.hasMask = maskBytes != 0;
    p->dataBytes += uint64_t(dataBytes + maskBytes);
    dlRecCharge(ctx, l, dataBytes + maskBytes + 32);
    return reserved == 2 ? VM_PUSHED : 0;
}

int recImageEnd(VmContext* ctx, DeviceNode* n) {
    DlList* l = listOf(n);
    // Cleared before the pass-through test, so the list may spill again from the next element on.
    if (l) l->table->imageOpen = 0;
    if (passThrough(l)) return devForwardImageEnd(ctx, n->next);
    return 0;
}

int recSetFont(VmContext* ctx, int change, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSetFont(ctx, change, n->next);
    closeGlyph(l);
    l->content |= DLC_FONT;
    return 0;
}

int recSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* n) {
    DlList* l = listOf(n);
    if (l && l->state != DLS_PASSTHROUGH) closeGlyph(l);
    // The handler fetched when the device was opened, or set by control 0x1000B, goes first, even
    // when the recording has spilled.
    if (l && l->table->spaceProc) return l->table->spaceProc(ctx, change, space, n);
    if (passThrough(l)) return devForwardSetColourSpace(ctx, change, space, n->next);
    if (!patternDevicePresent(ctx)) {
        // The pattern becomes the colour of the next mark.
        if (patternOf(space)) l->table->flags |= DLT_COLOURPENDING;
        return 0;
    }
    return devSetPatternDevice(ctx, space, 0, n);
}

int recLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int bits, DeviceNode* n) {
    if (passThrough(listOf(n))) return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, n->next);
    // The default may be absent from the program, hence the test. It is given n itself, not the
    // device below.
    if (!devDefaultLinearBlend) return E_unimplemented;
    return devDefaultLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, n);
}

int recRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int a, int b, int64_t c, DeviceNode* n) {
    if (passThrough(listOf(n)))
        return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, n->next);
    if (!devDefaultRadialBlend) return E_unimplemented;
    return devDefaultRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, n);
}

int recSaveRestoreOnce(VmContext* ctx, int code, DeviceNode* n) {
    DlList* l = listOf(n);
    if (passThrough(l)) return devForwardSaveRestore(ctx, code, n->next);
    closeGlyph(l);
    // The code is kept as the element's value, so freeing the element has nothing to release.
    return recordValue(ctx, l, n, DLK_SAVERESTORE, code, 4, 1);
}

// Controls that go to the device below and are not recorded. In group 0x10900 bits 6 and 7 decide:
// low bytes 0x80 to 0xBF are forwarded, 0x40 to 0x7F are ignored, and the rest are recorded. Codes
// 0x10507, 0x10508 and 0x10A0F are the exceptions in their groups.
bool forwarded(int code) {
    const int group = code & ~0xFF;
    if (group == 0x10500) return code != 0x10507 && code != 0x10508;
    if (group == 0x10A00 && code != 0x10A0F) return true;
    if (group == 0x10900 && ((code >> 6) & 3) == 2) return true;
    switch (code) {
    case 0x10801: case 0x10305: case 0x10605: case 0x10001: case 0x10003: case 0x10602: case 0x10603:
    case 0x1400B: case 0x14016: case 0x14017: case 0x14018: case 0x14019: case 0x1401C: case 0x1401D:
    case 0x1401E: case 0x1401F: case 0x14020: case 0x14021: case 0x10802: case 0x10606: case 0x10607:
    case 0x10304: case 0x12006: return true;
    default: return false;
    }
}

// Answered with 0 and dropped. recControlOnce tests this before closeGlyph, so these codes do not
// end a shown glyph's fallback.
bool ignored(int code) {
    const int group = code & ~0xFF;
    if (code < 0x100) return true;
    if (group == 0x10200 || group == 0x10400) return true;
    if (group == 0x10900 && ((code >> 6) & 3) == 1) return true;
    return code == 0x10006 || code == 0x10007;
}

int recControlOnce(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    // Has to come first: codes below 0x100 count as ignored, and 12 would be dropped with them.
    if (code == 12) return devForwardControl(ctx, code, block, size, n->next);
    DlList* l = listOf(n);
    if (!l || ignored(code)) return 0;
    // The glyph cache's build of a shown glyph belongs to that glyph.
    if (code != 0x10401 && code != 0x10402) closeGlyph(l);
    DlTable* t = l->table;
    // Only takes note of the object number; the code is in the forwarded set and still goes down
    // below.
    if (code == 0x10001 && block) {
        // The form being recorded: its PDF object goes with the list.
        const void* form = *static_cast<void* const*>(block);
        formObjectOf(form, &l->formRecord.objNum, &l->formRecord.gen);
    }
    if (code == 0x10A0F) {
        if (l->state == DLS_PASSTHROUGH) return devForwardControl(ctx, code, block, size, n->next);
        l->content |= DLC_CONTROL;
        if (!block) return recordValue(ctx, l, n, DLK_COLOURCONTROL, 0, 0, spillLimits(ctx));
        return recordColour(ctx, l, n, DLK_COLOURCONTROL, static_cast<const ColourRecord*>(block), spillLimits(ctx));
    }
    // After a spill everything goes down except 0x10002 and 0x10004, which hand over the list and
    // must also take "@dlist" out of the chain.
    if (forwarded(code) || (l->state == DLS_PASSTHROUGH && code != 0x10002 && code != 0x10004))
        return devForwardControl(ctx, code, block, size, n->next);
    switch (code) {
    case 0x10301: {
        const VmValue v = block ? *static_cast<const VmValue*>(block) : VM_NULL;
        if (PatternRecord* p = patternOf(v))
            if ((p->head.patternType == 1 && p->head.paintType == 2) || !patternDevicePresent(ctx))
                t->flags |= DLT_COLOURPENDING;
        return 0;
    }
    case 0x10002:
    case 0x10004: {
        // A spilled recording: the list is the one of "@dlist" below, which goes.
        if (l->state == DLS_PASSTHROUGH && n->next && n->next->desc && devIsNamed(ctx, n->next->desc, "@dlist")) {
            DlList* spilled = nullptr;
            // The list has to be fetched before its node is removed. If the caller gave nowhere to
            // put it, its reference is released.
            const int r = devForwardControl(ctx, code, &spilled, sizeof spilled, n->next);
            if (r && r != VM_NOTHANDLED) return r;
            devRemoveNode(ctx, n->next);
            if (!spilled) return E_VMerror;
            if (block) *static_cast<DlList**>(block) = spilled;
            else objRelease(ctx, vmVal(spilled));
            return 0;
        }
        int r = 0;
        if (l->state == DLS_RECORDING) {
            // Clips still open at the end are closed by one DLK_CLIPRESTORE with their count, so
            // replaying leaves no clip saves behind. If this last element makes the list spill,
            // DL_SPILLED is returned and the repeated call takes the branch above.
            const int popped = dlClipMarksPop(ctx, l, 1);
            if (popped) r = recordValue(ctx, l, n, DLK_CLIPRESTORE, popped, 0, spillLimits(ctx));
            if (r && r != VM_PUSHED) return r;
        }
        if (block) *static_cast<DlList**>(block) = l;
        n->priv = nullptr;  // the caller takes the node's reference
        return r;
    }
    case 0x10005: {
        PathObj* p = block ? *static_cast<PathObj**>(block) : nullptr;
        // Retained before the old one is released, in case both are the same path. With a new
        // reference clip both containment flags start again as true.
        pathRetain(p);
        pathRelease(ctx, t->clipRef);
        t->clipRef = p;
        t->flags |= DLT_INSIDE_REF | DLT_INSIDE_CLIP;
        return 0;
    }
    case 0x10008: l->objFlags |= DLO_PATTERN; return 0;
    case 0x10009:
        if (block) *static_cast<int32_t*>(block) = (l->objFlags & DLO_PATTERN) ? 1 : 0;
        return 0;
    case 0x1000F:
        if (block) t->formId = *static_cast<const int32_t*>(block);
        return 0;
    case 0x1000B:
        // A null handler is ignored, so the one found when the device was opened stays.
        if (block && *static_cast<void* const*>(block))
            t->spaceProc = *static_cast<int (*const*)(VmContext*, int, VmValue, DeviceNode*)>(block);
        return 0;
    default: break;
    }
    l->content |= DLC_CONTROL;
    if (code == 0x14006) l->content |= DLC_CONTROL9;
    if (code == 0x14001 && block && size >= 3 && (static_cast<const uint8_t*>(block)[2] & 3)) l->content |= DLC_CONTROL9;
    if (code == 0x14007) l->content |= DLC_CONTROL11;
    if (code == 0x1000E) {
        const VmValue v = block ? *static_cast<const VmValue*>(block) : VM_NULL;
        // Only heap objects are worth recording for this code; any other value is answered with 0
        // and makes no element.
        if (!vmIsHeap(v)) return 0;
    }
    // Keeps the size well inside the int32_t it is stored in, and the allocation sum below from
    // overflowing.
    if (size > 0x10000000) return E_limitcheck;
    DlControl* p = nullptr;
    const int r = recordPayload(ctx, l, n, DLK_CONTROL, int64_t(size) + 16, spillLimits(ctx), sizeof(DlControl) + size, &p);
    if (!p) return r;
    p->code = code;
    p->size = int32_t(size);
    // The bytes are copied behind the header because the caller's block may not outlive the call.
    // With size 0 the block pointer itself is kept as the value and is not owned by the list.
    if (size) {
        std::memcpy(p + 1, block, size);
        p->data = p + 1;
    } else {
        p->data = block;
    }
    return r;
}

// A call whose recording spilled the list is made again: the recording
// device now passes it to "@dlist".
template <typename F, typename... A>
int again(F once, VmContext* ctx, A... args) {
    // The arguments are used twice, so a recorder must not have consumed them when it returns
    // DL_SPILLED. Slots that reserve no room, such as recSetColour and recSetFont, are installed
    // without this wrapper.
    const int r = once(ctx, args...);
    return r == DL_SPILLED ? once(ctx, args...) : r;
}

int recSetOverprint(VmContext* ctx, int change, DeviceNode* n) { return again(recSetOverprintOnce, ctx, change, n); }
int recSetHalftone(VmContext* ctx, int change, DeviceNode* n) { return again(recSetHalftoneOnce, ctx, change, n); }
int recSetTransfer(VmContext* ctx, int change, DeviceNode* n) { return again(recSetTransferOnce, ctx, change, n); }
int recSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* n) { return again(recSetPathOnce, ctx, path, rule, n); }
int recSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* n) { return again(recSetShapeOnce, ctx, shape, n); }
int recFill(VmContext* ctx, DeviceNode* n) { return again(recFillOnce, ctx, n); }
int recStroke(VmContext* ctx, DeviceNode* n) { return again(recStrokeOnce, ctx, n); }
int recClip(VmContext* ctx, int mode, DeviceNode* n) { return again(recClipOnce, ctx, mode, n); }
int recGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* n) {
    return again(recGlyphMasksOnce, ctx, glyphs, count, n);
}
int recShowGlyphs(VmContext* ctx, GlyphRun* run, DeviceNode* n) { return again(recShowGlyphsOnce, ctx, run, n); }
int recImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* n) { return again(recImageBeginOnce, ctx, image, n); }
int recImageData(VmContext* ctx, ImageRecord* image, DeviceNode* n) { return again(recImageDataOnce, ctx, image, n); }
int recSaveRestore(VmContext* ctx, int code, DeviceNode* n) { return again(recSaveRestoreOnce, ctx, code, n); }
int recControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* n) {
    return again(recControlOnce, ctx, code, block, size, n);
}

// Both devices share all their slots and differ in name only. A list becomes a pattern's through
// control 0x10008, which sets DLO_PATTERN and with it the choice of spill limit. Slots not
// assigned here stay null.
DeviceDescriptor makeDescriptor(const char* name) {
    DeviceDescriptor d{};
    d.name = name;
    d.flags = DEV_DEPTH_AWARE | DEV_DISPLAY_LIST | DEV_OBJECT_DATA;
    d.state = DEVS_DEEP;
    d.setColour = recSetColour;
    d.setOverprint = recSetOverprint;
    d.setHalftone = recSetHalftone;
    d.setTransfer = recSetTransfer;
    d.setPath = recSetPath;
    d.setShape = recSetShape;
    d.fill = recFill;
    d.stroke = recStroke;
    d.clip = recClip;
    d.glyphMasks = recGlyphMasks;
    d.imageBegin = recImageBegin;
    d.imageEnd = recImageEnd;
    d.imageData = recImageData;
    d.open = recOpen;
    d.close = recClose;
    d.setFont = recSetFont;
    d.showGlyphs = recShowGlyphs;
    d.setColourSpace = recSetColourSpace;
    d.linearBlend = recLinearBlend;
    d.radialBlend = recRadialBlend;
    d.control = recControl;
    d.saveRestore = recSaveRestore;
    return d;
}

}  // namespace

const DeviceDescriptor kDevFormDisplayList = makeDescriptor("@formdisplaylist");
const DeviceDescriptor kDevPatternDisplayList = makeDescriptor("@patterndisplaylist");
