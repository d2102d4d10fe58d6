// The transparency devices: the two fronts at the top of the chain and the
// back end that records painting into the compositor (transdevcomp.h).
#include "devtransparency.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "colour.h"
#include "colourops.h"
#include "glyphruns.h"
#include "graphics.h"
#include "band.h"
#include "blendpaint.h"
#include "devbits.h"
#include "forms.h"
#include "gfxprivate.h"
#include "nearpaths.h"
#include "transdevcomp.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

constexpr uint32_t kFlag16Bit = 0x10000000;
constexpr uint32_t kFlagBack = 0x2000000;
constexpr uint32_t kFlagFront = 0x4000000;
constexpr uint32_t kFlagFront2 = 0x8000000;
constexpr uint32_t kFlagListBelow = 0x8000;  // the display list inserts the back end below this node
constexpr int kControlTextPreservation = 0x14023;  // an output below that keeps text answers non-zero

int backControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);

// Nodes move when a device is inserted or removed in their place: the back
// device's state follows its node, which the flush sends below.
TransparencyState* stateOf(DeviceNode* node) {
    auto* st = static_cast<TransparencyState*>(node->priv);
    if (st && node->desc && node->desc->control == backControl) st->node = node;
    return st;
}

bool nameIs(VmValue v, const char* text) {
    if (!vmIsName(v)) return false;
    const size_t n = std::strlen(text);
    return nameLength(v) == n && std::memcmp(nameText(v), text, n) == 0;
}

bool named(const DeviceNode* n, const char* name) {
    return n && n->desc && n->desc->name && std::strcmp(n->desc->name, name) == 0;
}

VmValue queriedName(const void* block, size_t size) {
    return block && size >= sizeof(VmValue) ? *static_cast<const VmValue*>(block) : VM_NULL;
}

bool active(const TransparencyState* st) { return st && st->currentGroup && (st->flags & 1); }

// The front notes the page's marks while the page is composited, and below a
// page list while the list is recorded (no group is open then).
bool frontRecords(const TransparencyState* st) { return active(st) || (st && !st->directMode && (st->flags & 1)); }

// The compositor keeps no soft-mask entries of its own yet: an id in force is its entry.
bool softMaskInForce(const TransparencyState* st) { return st->params.softMask != 0; }

bool patternColour(VmContext* ctx) { return (gsCurrent(ctx)->colour.family & FAM_PATTERN) != 0; }

void dropPending(VmContext* ctx, TransparencyState* st) {
    if (st->pendingPath) pathRelease(ctx, st->pendingPath);
    if (st->pendingShape) shapeReleaseRef(ctx, st->pendingShape);
    st->pendingPath = nullptr;
    st->pendingShape = nullptr;
}

void resetParams(TransparencyState* st) {
    st->params = TransparencyParams{};
    st->params.fillAlpha = st->params.strokeAlpha = 1.0f;
}

// What marks inside a group that took the outer alpha, blend and soft mask
// paint with: the rest of the outer parameters, plainly.
TransparencyParams plainInside(const TransparencyParams& outer) {
    TransparencyParams inner = outer;
    inner.fillAlpha = inner.strokeAlpha = 1.0f;
    inner.blendMode = 0;
    inner.softMask = 0;
    return inner;
}

// A text object's knockout group takes the alpha, blend and soft mask the
// text paints with; its glyphs paint plainly inside it (else the alpha would
// count twice) and knock each other out.
int openTextKnockoutGroup(VmContext* ctx, TransparencyState* st, int32_t kind) {
    const TransparencyParams outer = st->params;
    TransparencyGroup* g = compBeginGroup(ctx, st, -1, -1, kind);
    if (!g) return E_VMerror;
    st->knockoutGroupOpen = 1;
    compEngineTextKnockout(st, 1);
    g->textKnockoutGroup = 1;
    g->outerParams = outer;
    TransparencyParams inner = plainInside(outer);
    compSetParams(ctx, st, &inner);
    return 0;
}

// Closes it; the text's own parameters come back.
int closeTextKnockoutGroup(VmContext* ctx, TransparencyState* st, DeviceNode* node) {
    st->knockoutGroupOpen = 0;
    compEngineTextKnockout(st, 0);
    TransparencyGroup* ending = st->currentGroup;
    const int e = compEndGroup(ctx, st, nullptr, node);
    if (ending && ending->textKnockoutGroup) {
        ending->textKnockoutGroup = 0;
        compSetParams(ctx, st, &ending->outerParams);
    }
    return e;
}

// A colour whose every colorant is "None" paints nothing anywhere.
bool noneColour(const ColourRecord& c) {
    if (c.family & FAM_SEPARATION) return nameIs(c.colorantName, "None");
    if ((c.family & FAM_DEVICEN) && c.colorantCount > 0 && c.names) {
        for (int i = 0; i < c.colorantCount; ++i)
            if (!nameIs(c.names[i], "None")) return false;
        return true;
    }
    return false;
}

void dropBandAreas(VmContext* ctx, TransparencyState* st) {
    if (st->bandClip) shapeReleaseRef(ctx, st->bandClip);
    if (st->bandLeft) shapeReleaseRef(ctx, st->bandLeft);
    st->bandClip = st->bandLeft = nullptr;
    st->bandAreaNext = 0;
    st->bandPlays = 0;
}

void releaseState(VmContext* ctx, TransparencyState* st) {
    compFreeGroups(ctx, st, 1);
    compEngineFree(ctx, st);
    dropPending(ctx, st);
    if (st->bandRegion) shapeReleaseRef(ctx, st->bandRegion);
    if (st->limitedRegion) shapeReleaseRef(ctx, st->limitedRegion);
    st->bandRegion = st->limitedRegion = nullptr;
    dropBandAreas(ctx, st);
    if (st->tiles) memFree(ctx, st->tiles);
    st->tiles = nullptr;
    if (st->captureBuffer) memFree(ctx, st->captureBuffer);
    st->captureBuffer = nullptr;
    compFreeImage(ctx, st->engineMask);
    st->engineMask = nullptr;
    if (st->rowCapture) memFree(ctx, st->rowCapture);
    st->rowCapture = nullptr;
    if (st->glyphTextData) memFree(ctx, st->glyphTextData);
    st->glyphTextData = nullptr;
    if (st->replacementColour) memFree(ctx, st->replacementColour);
    st->replacementColour = nullptr;
    spotListReset(ctx, st);
    compOverprintFree(ctx, &st->overprint);
}

// ---- The tile grid and the page start ---------------------------------------------------

bool sequentialAnswer(VmContext* ctx) {
    if (!upBool(ctx, upBoolIndex("SequentialBlending"))) return false;
    int32_t word = 0;
    return devControl(ctx, 0x14022, &word, sizeof word) == 0 && word != 0;
}

void pageExtent(VmContext* ctx, int32_t e[4], float res[2]) {
    GsState* gs = gsCurrent(ctx);
    e[0] = e[2] = 0;
    e[1] = e[3] = 1;
    res[0] = res[1] = 72.0f;
    if (gs && gs->pd) {
        e[0] = gs->pd->pageRect[0];
        e[1] = gs->pd->pageRect[1];
        e[2] = gs->pd->pageRect[2];
        e[3] = gs->pd->pageRect[3];
        res[0] = gs->pd->xres;
        res[1] = gs->pd->yres;
    }
}

// keepTiles: a pass of a page run in tile passes, whose statistics stay.
int restartFrontPage(VmContext* ctx, TransparencyState* st, bool keepTiles = false) {
    st->currentGroup = nullptr;
    compFreeGroups(ctx, st, 0);
    int32_t e[4];
    float res[2];
    pageExtent(ctx, e, res);
    st->firstRow = 0;
    st->lastRow = st->currentRow = int32_t((int64_t(e[3]) - st->originY - 1) >> st->rowShift);
    if (st->bandRegion) shapeReleaseRef(ctx, st->bandRegion);
    st->bandRegion = nullptr;
    st->currentColumn = 0;
    if (const int e1 = compResetBandWindow(ctx, st)) return e1;
    if (const int e2 = compStartPage(ctx, st)) return e2;
    resetParams(st);
    st->groupFillAlpha = st->groupStrokeAlpha = 1.0f;
    if (!compOpenPageGroup(ctx, st, st->pageGroupModel, -1, -1, 6)) return E_VMerror;
    st->pageActive = 1;
    compUpdateOpaqueFlags(ctx, st);
    if (keepTiles) return 0;
    // The front device counts the page's marks into the engine's tiles.
    return compEngineTileGrid(ctx, st);
}

// Tile passes of direct-mode pages (asked for by the runner with 0x1401F).
std::atomic<bool> g_tilePasses{true};
std::atomic<uint32_t> g_tileLimit{0};
std::atomic<uint64_t> g_tilePassesBegun{0};
// The page runner runs a page at most 16 times: the analysis pass and 15 areas.
constexpr int32_t kMaxTilePasses = 14;
constexpr int32_t kFarRows = 1 << 24;

// The rows y0 <= y < y1 of the page as the clip of a pass, on a clip save,
// told to the devices from below on.
int clipTileRows(VmContext* ctx, TransparencyState* st, int32_t y0, int32_t y1, DeviceNode* below) {
    if (const int e = clipSave(ctx)) return e;
    st->tileAreaClipped = 1;
    st->tileAreaNesting = gsCurrent(ctx)->nesting;
    const VmValue v = pathNewRect(ctx, float(-kFarRows), float(y0), float(kFarRows), float(y1));
    if (vmIsCode(v)) return int(v);
    int e = clipIntersectPath(ctx, pathOf(v), 0);
    objRelease(ctx, v);
    if (e == 0) {
        const int f = devForwardClipPath(ctx, gsCurrent(ctx)->clip, 0, below);
        if (f && f != VM_NOTHANDLED) e = f;
    } else if (e == VM_NOTHANDLED) {
        e = 0;
    }
    return e;
}

// The next tile area of a page run in tile passes and the clip of its pass:
// the rows from the area's first row down to the area painted before it (the
// first area down to the page's end, the last up from the page's start), so
// that every row is painted in exactly one pass, marks outside every counted
// tile included. *again 1 when a pass follows; none left ends the passes.
int beginTileArea(VmContext* ctx, TransparencyState* st, bool restart, DeviceNode* below, int* again) {
    *again = 0;
    int found = 0, last = 1;
    int32_t top = 0;
    if (const int e = compEngineNextTileArea(ctx, st, st->tilePass >= kMaxTilePasses, &found, &top, &last)) return e;
    if (!found) {
        st->tilePasses = 0;
        st->tilePass = 0;
        return 0;
    }
    if (restart)
        if (const int e = restartFrontPage(ctx, st, true)) return e;
    const int32_t y0 = last ? -kFarRows : top;
    const int32_t y1 = st->tilePass == 0 ? kFarRows : st->tileAreaTop;
    st->tileAreaTop = top;
    ++st->tilePass;
    g_tilePassesBegun.fetch_add(1);
    if (y0 >= y1) return 0;
    if (const int e = clipTileRows(ctx, st, y0, y1, below)) return e;
    *again = 1;
    return 0;
}

// The end of a painting pass: its clip goes, the next area is chosen.
int endTilePass(VmContext* ctx, TransparencyState* st, void* block, size_t size, DeviceNode* node) {
    if (st->tileAreaClipped) {
        st->tileAreaClipped = 0;
        const GsState* gs = gsCurrent(ctx);
        // The page's restore at the end of the pass may have taken the clip
        // save with it, and when the chain it went back to is not the pass's
        // (the pass pushed devices above the front) it tells the devices
        // below nothing: a display list there would keep the area's clip and
        // record the next area's inside it, so that nothing it paints shows.
        const bool saved = gs->saved && gsIsClipEntry(gs->saved) && gs->nesting == st->tileAreaNesting;
        const int r = saved ? clipRestoreFrom(ctx, node->next) : devForwardClip(ctx, 1, node->next);
        if (r && r != VM_NOTHANDLED) return r;
    }
    int again = 0;
    if (const int e = beginTileArea(ctx, st, true, node->next, &again)) return e;
    if (again && block && size == sizeof(int32_t)) std::memcpy(block, &again, sizeof again);
    return 0;
}

// ---- Bands of a page list in tile areas ----------------------------------------------------

// The band walk plays a band at most this often in a row: the last play
// takes every tile left.
constexpr int32_t kMaxBandPlays = 16;

// The list is recorded as the page's counting pass: the front counts its
// marks into the engine's tiles, for the bands' tile areas.
int startListCounting(VmContext* ctx, TransparencyState* st) {
    dropBandAreas(ctx, st);
    st->bandTiles = g_tilePasses.load() ? 1 : 0;
    st->tileComplexityLimit = g_tileLimit.load();
    return st->bandTiles ? compEngineTileGrid(ctx, st) : 0;
}

// The clip of the band's next play: the next area's tiles among the rows no
// play painted, or for the last area all those rows, so that every pixel of
// the band is painted in exactly one play, marks outside every counted tile
// included. *found 0 when no area is left.
int chooseBandArea(VmContext* ctx, TransparencyState* st, int* found, int* marked) {
    *found = 0;
    *marked = 0;
    if (st->bandClip) shapeReleaseRef(ctx, st->bandClip);
    st->bandClip = nullptr;
    while (st->bandLeft && !shapeIsEmpty(st->bandLeft)) {
        ShapeObj* area = nullptr;
        int last = 1;
        const bool forceLast = st->bandPlays + 1 >= kMaxBandPlays;
        if (const int e = compEngineNextBandArea(ctx, st, st->firstRow, st->lastRow, forceLast, &area, &last, marked))
            return e;
        if (!area) return 0;
        const VmValue clip = last ? shapeRetain(ctx, st->bandLeft) : shapeIntersect(ctx, area, st->bandLeft, 0);
        shapeReleaseRef(ctx, area);
        if (vmIsCode(clip)) return int(clip);
        if (shapeIsEmpty(shapeOf(clip))) {
            // Its tiles were painted by the plays before.
            shapeReleaseRef(ctx, shapeOf(clip));
            continue;
        }
        const VmValue left = shapeSubtract(ctx, st->bandLeft, shapeOf(clip), 0);
        if (vmIsCode(left)) {
            shapeReleaseRef(ctx, shapeOf(clip));
            return int(left);
        }
        shapeReleaseRef(ctx, st->bandLeft);
        st->bandLeft = shapeOf(left);
        st->bandClip = shapeOf(clip);
        *found = 1;
        return 0;
    }
    return 0;
}

// A band's play begins (its page begun below): its first play chooses the
// band's first area, a play again takes the area its flush chose. Under the
// area's clip the play paints that area alone; with no area the band is
// played once, whole.
int beginBandPlay(VmContext* ctx, TransparencyState* st, DeviceNode* node) {
    const bool again = st->bandAreaNext && st->bandRows[0] == st->window[1] && st->bandRows[1] == st->window[3];
    st->bandAreaNext = 0;
    if (!again) {
        dropBandAreas(ctx, st);
        st->bandRows[0] = st->window[1];
        st->bandRows[1] = st->window[3];
        const VmValue rows = shapeRect(ctx, -kFarRows, st->window[1], kFarRows, st->window[3]);
        if (vmIsCode(rows)) return int(rows);
        st->bandLeft = shapeOf(rows);
        int found = 0, marked = 0;
        if (const int e = chooseBandArea(ctx, st, &found, &marked)) return e;
        if (!found) {
            shapeReleaseRef(ctx, st->bandLeft);
            st->bandLeft = nullptr;
        }
        if (found || marked) g_tilePassesBegun.fetch_add(1);
    } else {
        g_tilePassesBegun.fetch_add(1);
    }
    ++st->bandPlays;
    if (!st->bandClip) return 0;
    PathObj* p = pathNew(ctx, 0);
    if (!p) return E_VMerror;
    objAddRef(vmVal(st->bandClip));
    p->shape = st->bandClip;
    int e = clipIntersectPath(ctx, p, 0);
    if (e == 0) {
        const int f = devForwardClipPath(ctx, gsCurrent(ctx)->clip, 0, node->next);
        if (f && f != VM_NOTHANDLED) e = f;
    } else if (e == VM_NOTHANDLED) {
        e = 0;
    }
    objRelease(ctx, vmVal(p));
    return e;
}

// The initial clip a play's initclip gets (none: the page device's) as its
// part within the play's area.
int keepInitialClipToArea(VmContext* ctx, TransparencyState* st, PathObj** got) {
    GsState* gs = gsCurrent(ctx);
    // With neither, the play's own starting clip is taken: it has the area.
    PathObj* initial = *got ? *got : gs && gs->pd ? gs->pd->defaultClip : nullptr;
    if (!initial || (!initial->shape && initial->count == 0)) return 0;
    ShapeObj* held = initial->shape;
    if (!held) {
        const VmValue v = shapeFromPath(ctx, initial, 0, nullptr);
        if (vmIsCode(v)) return int(v);
        held = shapeOf(v);
    } else {
        shapeRetainRef(held);
    }
    const VmValue cut = shapeIntersect(ctx, held, st->bandClip, 0);
    shapeReleaseRef(ctx, held);
    if (vmIsCode(cut)) return int(cut);
    PathObj* p = pathNew(ctx, 0);
    if (!p) {
        shapeReleaseRef(ctx, shapeOf(cut));
        return E_VMerror;
    }
    p->shape = shapeOf(cut);
    if (*got) pathRelease(ctx, *got);
    *got = p;
    return 0;
}

// The band's play is flushed: the next area is chosen, and control 14 tells
// the band walk whether the band plays again. After its last play every tile
// of the band's rows loses its painted byte.
int endBandPlay(VmContext* ctx, TransparencyState* st, DeviceNode* node) {
    int found = 0, marked = 0;
    if (const int e = chooseBandArea(ctx, st, &found, &marked)) return e;
    int32_t again = found;
    if (found) {
        st->bandAreaNext = 1;
    } else {
        compEngineEndBand(st, st->firstRow, st->lastRow);
        dropBandAreas(ctx, st);
    }
    const int r = devForwardControl(ctx, 14, &again, sizeof again, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

// ---- "@transparencyfront" -----------------------------------------------------------------

TransparencyState* frontState(DeviceNode* node) { return stateOf(node); }

// The block of control 0x10605 for one colorant of a DeviceN colour.
struct SpotColorantQuery {
    int32_t kind;  // 256
    VmValue name;
};

bool answered(int r) { return r == 0 || r == VM_NOTHANDLED; }

// A writer below keeps the page's spot colours: a Separation colorant, or a
// DeviceN colour all of whose colorants, that the device below does not
// take as its own (it answers 10 to 0x10605), goes into the list.
int frontSetColour(VmContext* ctx, int change, DeviceNode* node) {
    TransparencyState* st = frontState(node);
    if (st && st->spotCollection && change != 1) {
        const ColourRecord& c = gsCurrent(ctx)->colour;
        bool spot = false;
        if (c.family & FAM_SEPARATION) {
            ColourRecord copy = c;
            const int r = devForwardControl(ctx, 0x10605, &copy, sizeof copy, node->next);
            if (!answered(r)) return r;
            spot = r == VM_NOTHANDLED;
        } else if (c.family & FAM_DEVICEN) {
            spot = true;
            for (int i = 0; c.names && i < c.colorantCount; ++i) {
                SpotColorantQuery q{256, c.names[i]};
                const int r = devForwardControl(ctx, 0x10605, &q, sizeof q, node->next);
                if (!answered(r)) return r;
                if (r != VM_NOTHANDLED) spot = false;
            }
        }
        if (spot)
            if (const int e = spotRegisterColorants(ctx, st, &c, change)) return e;
    }
    return devForwardSetColour(ctx, change, node->next);
}

int frontSetPath(VmContext* ctx, PathObj* path, int rule, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (st && (active(st) || !st->directMode)) {
        dropPending(ctx, st);
        if (path) {
            // Above a page list the path may stay held until the list plays,
            // past the page's restores: held as the list keeps it, without
            // the glyphs' fonts those free.
            PathObj* held = path;
            if (st->directMode)
                pathRetain(path);
            else if (!(held = pathKeepPastRestore(ctx, path)))
                return E_VMerror;
            st->pendingPath = held;
            st->pendingRule = uint32_t(rule);
        }
    }
    return devForwardSetPath(ctx, path, rule, node->next);
}

int frontSetShape(VmContext* ctx, ShapeObj* shape, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (st && (active(st) || !st->directMode)) {
        dropPending(ctx, st);
        if (shape) {
            const VmValue held = shapeRetain(ctx, shape);  // a temporary shape is copied
            if (vmIsCode(held)) return int(held);
            st->pendingShape = shapeOf(held);
        }
    }
    return devForwardSetShape(ctx, shape, node->next);
}

int frontRecordPending(VmContext* ctx, TransparencyState* st, int strokeRule) {
    if (!frontRecords(st)) return 0;
    int e = 0;
    if (st->pendingPath)
        e = compFrontRecordPath(ctx, st, st->pendingPath, strokeRule >= 0 ? strokeRule : int(st->pendingRule),
                                st->objectFlags, st->patternKind == 2);
    else if (st->pendingShape)
        e = compFrontRecordShape(ctx, st, st->pendingShape, st->objectFlags, st->patternKind == 2);
    if (!st->directMode) dropPending(ctx, st);
    return e;
}

int frontFill(VmContext* ctx, DeviceNode* node) {
    if (TransparencyState* st = frontState(node))
        if (const int e = frontRecordPending(ctx, st, -1)) return e;
    return devForwardFill(ctx, node->next);
}

int frontStroke(VmContext* ctx, DeviceNode* node) {
    if (TransparencyState* st = frontState(node))
        if (const int e = frontRecordPending(ctx, st, 2)) return e;
    return devForwardStroke(ctx, node->next);
}

int frontGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    TransparencyState* st = frontState(node);
    if (frontRecords(st) && glyphs && count > 0)
        if (ShapeObj* box = glyphRunBBoxShape(ctx, static_cast<const GlyphPlacement*>(glyphs), count))
            if (const int e = compFrontRecordShape(ctx, st, box, st->objectFlags | 0x20, 0)) return e;
    return devForwardGlyphMasks(ctx, glyphs, count, node->next);
}

int frontImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    TransparencyState* st = frontState(node);
    if (frontRecords(st) && image->outline) {
        const int flags = st->objectFlags | (st->imageNotice ? 1 : 0);
        if (const int e = compFrontRecordPath(ctx, st, image->outline, 0, flags, 1)) return e;
    }
    if (st) st->imageNotice = 0;
    if (st && st->spotCollection && image->colour)
        if (const int e = spotRegisterColorants(ctx, st, image->colour, 0)) return e;
    const int r = devForwardImageBegin(ctx, image, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The continuation "Blend": the clip counted as the blend's area, the
// colorants listed, then the blend offered below from a copy of its
// arguments (the sample table too), freed once that is done.
struct FrontBlendStep {
    DeviceNode* node;
    uint8_t* samples;  // owned copy
    int32_t count, format, pad, bits;
    int32_t radial, shape;
    int64_t skip;
    float geometry[6];
    ColourRecord colour;  // the caller's, its tables borrowed
    int32_t stage;
};

void releaseFrontBlendStep(VmContext* ctx, FrontBlendStep* p) {
    if (p->samples) memFree(ctx, p->samples);
    p->samples = nullptr;
}

VmValue frontBlendStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* p = vmFrameDataAs<FrontBlendStep>(f);
    TransparencyState* st = frontState(p->node);
    switch (p->stage) {
    case 0:
        p->stage = 1;
        if (frontRecords(st) && gsCurrent(ctx)->clip)
            if (const int e = compFrontRecordPath(ctx, st, gsCurrent(ctx)->clip, 0, st->objectFlags, 1)) {
                releaseFrontBlendStep(ctx, p);
                return VmValue(e);
            }
        [[fallthrough]];
    case 1:
        p->stage = 2;
        if (st && st->spotCollection)
            if (const int e = spotRegisterColorants(ctx, st, &p->colour, 0)) {
                releaseFrontBlendStep(ctx, p);
                return VmValue(e);
            }
        [[fallthrough]];
    case 2: {
        p->stage = 3;
        const int r = p->radial ? devForwardRadialBlend(ctx, p->samples, p->count, p->format, &p->colour, p->pad,
                                                        p->geometry, p->shape, p->bits, p->skip, p->node->next)
                                : devForwardLinearBlend(ctx, p->samples, p->count, p->format, &p->colour, p->pad,
                                                        p->geometry, p->bits, p->node->next);
        if (r == VM_PUSHED) return VmValue(r);  // the copy stays until those frames have run
        releaseFrontBlendStep(ctx, p);
        p->stage = 4;
        return VmValue(r == VM_NOTHANDLED ? 0 : r);
    }
    case 3:
        p->stage = 4;
        releaseFrontBlendStep(ctx, p);
        return 0;
    default:
        return 0;
    }
}

int frontBlendStepControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    releaseFrontBlendStep(f->ctx, vmFrameDataAs<FrontBlendStep>(f));
    return 1;
}

int pushFrontBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                   const void* geometry, int bits, bool radial, int shape, int64_t skip, DeviceNode* node) {
    // Without the arguments a copy could be made of, the blend goes below as it came.
    const int64_t comps = colour ? colourBlendComponents(colour) : 0;
    const int64_t bytes = format == BLEND_PACKED ? int64_t(std::max(count, 0)) * comps * (bits == 16 ? 2 : 1)
                                                 : comps * 8;
    if (!data || !colour || !geometry || count < 1 || comps < 1 || bytes <= 0)
        return radial ? devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, shape, bits, skip,
                                              node->next)
                      : devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
    if (bytes > (int64_t(1) << 30)) return E_limitcheck;
    auto* samples = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes)));
    if (!samples) return E_VMerror;
    std::memcpy(samples, data, size_t(bytes));
    VmFrame* f = vmPushFrameNamed(ctx, frontBlendStep, frontBlendStepControl, 0, SN_Blend, sizeof(FrontBlendStep));
    if (vmFrameFailed(f)) {
        memFree(ctx, samples);
        return vmFrameCode(f);
    }
    auto* p = vmFrameDataAs<FrontBlendStep>(f);
    *p = FrontBlendStep{};
    p->node = node;
    p->samples = samples;
    p->count = count;
    p->format = format;
    p->pad = pad;
    p->bits = bits;
    p->radial = radial ? 1 : 0;
    p->shape = shape;
    p->skip = skip;
    std::memcpy(p->geometry, geometry, sizeof p->geometry);
    p->colour = *colour;
    p->colour.tableBorrowed = 1;
    return VM_PUSHED;
}

int frontLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int bits, DeviceNode* node) {
    return pushFrontBlend(ctx, data, count, format, colour, pad, geometry, bits, false, 0, 0, node);
}

// The radial call's a, b and c are the shape, the bits and the leading samples to skip.
int frontRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                     const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    return pushFrontBlend(ctx, data, count, format, colour, pad, geometry, b, true, a, c, node);
}

int frontOpen(VmContext* ctx, DeviceNode* node) {
    if (upBool(ctx, upBoolIndex("Enable16BitTransparency"))) node->desc->flags |= kFlag16Bit;
    else node->desc->flags &= ~kFlag16Bit;
    for (const int code : {0x14000, 0x14021}) {
        int32_t word = 0;
        const int r = devControl(ctx, code, &word, sizeof word);
        if (r != 0 && r != 2 && r != VM_NOTHANDLED) return r;
    }
    bool writer = false;
    node->desc->state |= 0x4;
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n != node && n->desc && (n->desc->flags & (0x40000000u | 0x80000u))) writer = true;
    if (writer) node->desc->state &= ~0x4u;
    else node->flags &= ~0x80000u;
    TransparencyState* st = trFindState(ctx);
    if (!st) return E_undefined;  // the back end must be installed first
    node->priv = st;
    st->flags |= 1;
    st->spotCollection = writer ? 1 : 0;
    // A page's first front (the fronts of its captures come on a grid made).
    const bool fresh = !st->tiles;
    int e = trSetupTileGrid(ctx, st, node);
    if (!e && st->directMode) e = restartFrontPage(ctx, st);
    else if (!e && fresh) e = startListCounting(ctx, st);
    // A failed open has its node's private data freed: the state is not the front's.
    if (e) node->priv = nullptr;
    return e;
}

int frontClose(VmContext*, DeviceNode* node) {
    node->priv = nullptr;  // the state belongs to "@transparency"
    return 0;
}

// A recorded form offered below may be played there, unseen here: where its
// placement puts the recorded marks' box stands for them in the analysis.
int frontForm(VmContext* ctx, void* form, void* matrix, void* box, DeviceNode* node) {
    TransparencyState* st = frontState(node);
    if (frontRecords(st) && form && matrix && box) {
        const float* b = static_cast<const DlList*>(form)->bbox;  // x0, y0, x1, y1 at the base
        const auto* base = static_cast<const GsStrokeParams*>(matrix);
        const auto* placement = static_cast<const GsStrokeParams*>(box);
        float m[6];
        if (b[2] > b[0] && b[3] > b[1] && std::isfinite(b[0]) && std::isfinite(b[1]) && std::isfinite(b[2]) &&
            std::isfinite(b[3]) && gsMatrixPreConcatInverse(m, base->dm, placement->dm)) {
            const VmValue v = pathNewTransformedRect(ctx, m, b[0], b[1], b[2], b[3]);
            if (vmIsCode(v)) return int(v);
            PathObj* p = pathOf(v);
            if (!(p->boundsState & PB_VALID)) pathComputeBBox(ctx, p);
            const int e = compFrontRecordPath(ctx, st, p, 0, 1, 0);
            pathRelease(ctx, p);
            if (e) return e;
        }
    }
    return devForwardForm(ctx, form, matrix, box, node->next);
}

const PatternInstanceHead* patternOf(VmValue pattern);

// A shading pattern paints in the shading's colour, an uncoloured tiling
// pattern in the current one: their colorants are the page's too.
// The continuation "setpattern" of such a space: its colorants listed, then
// the space handed below. The space is held until it has gone.
struct FrontPatternStep {
    DeviceNode* node;
    VmValue space;  // counted, or none
    int32_t change;
    int32_t stage;
};

void releaseFrontPatternStep(VmContext* ctx, FrontPatternStep* p) {
    if (p->space != VM_NULL) objRelease(ctx, p->space);
    p->space = VM_NULL;
}

VmValue frontPatternStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* p = vmFrameDataAs<FrontPatternStep>(f);
    switch (p->stage) {
    case 0: {
        p->stage = 1;
        TransparencyState* st = frontState(p->node);
        const PatternInstanceHead* pi = patternOf(p->space);
        if (st && st->spotCollection && pi) {
            const ColourRecord* c = pi->patternType == 2 ? pi->colour : &gsCurrent(ctx)->colour;
            if (c)
                if (const int e = spotRegisterColorants(ctx, st, c, 0)) {
                    releaseFrontPatternStep(ctx, p);
                    return VmValue(e);
                }
        }
        [[fallthrough]];
    }
    case 1: {
        p->stage = 2;
        const VmValue space = p->space;
        p->space = VM_NULL;
        const int r = devForwardSetColourSpace(ctx, p->change, space, p->node->next);
        objRelease(ctx, space);
        return VmValue(r == VM_NOTHANDLED ? 0 : r);
    }
    default:
        return 0;
    }
}

int frontPatternStepControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    releaseFrontPatternStep(f->ctx, vmFrameDataAs<FrontPatternStep>(f));
    return 1;
}

int frontSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    const PatternInstanceHead* pi = patternOf(space);
    if (!pi || !(pi->patternType == 2 || (pi->patternType == 1 && pi->paintType == 2)))
        return devForwardSetColourSpace(ctx, change, space, node->next);
    VmFrame* f =
        vmPushFrameNamed(ctx, frontPatternStep, frontPatternStepControl, 0, SN_setpattern, sizeof(FrontPatternStep));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    objAddRef(space);
    *vmFrameDataAs<FrontPatternStep>(f) = FrontPatternStep{node, space, change, 0};
    return VM_PUSHED;
}

// Form and pattern captures get their own front devices.
int reinstallFronts(VmContext* ctx) {
    DeviceNode* head = devHead(ctx);
    if (named(head, "@transparencyfront")) return 0;
    bool list = false;
    for (DeviceNode* n = head; n; n = n->next)
        if (n->flags & kFlagListBelow) list = true;
    if (!list) return 0;
    if (const int e = devPush(ctx, devFindDescriptor(ctx, "@transparencyfront2"))) return e;
    return devPush(ctx, devFindDescriptor(ctx, "@transparencyfront"));
}

// The block is the colour record, or (as the DeviceN converter sends it) a
// pointer to one; anything shorter is no colour.
int processBlendAnswer(VmContext* ctx, TransparencyState* st, void* block, size_t size) {
    TransparencyGroup* g = st ? st->currentGroup : nullptr;
    if (!g || !block || (g->model != 4 && g->model != 0x10004)) return 0;
    const ColourRecord* c = nullptr;
    if (size >= sizeof(ColourRecord)) c = static_cast<const ColourRecord*>(block);
    else if (size == sizeof(ColourRecord*)) std::memcpy(&c, block, sizeof c);
    if (!c || !(c->family & FAM_DEVICEN) || !c->names || c->colorantCount != g->components) return 0;
    // Both flag bytes: a colorant the device lacks, and every colorant a process one.
    if (!c->someColorantMissing || !c->allProcess) return 0;
    for (int i = 0; i < c->colorantCount; ++i)
        if (!nameIs(c->names[i], "Cyan") && !nameIs(c->names[i], "Magenta") && !nameIs(c->names[i], "Yellow") &&
            !nameIs(c->names[i], "Black"))
            return 0;
    (void)ctx;
    return VM_NOTHANDLED;
}

int groupFlag8Open(TransparencyState* st) {
    for (TransparencyGroup* g = st ? st->currentGroup : nullptr; g; g = g->parent)
        if (g->flags & 8) return 1;
    return 0;
}

int blendModelAnswer(VmContext*, TransparencyState* st, void* block, size_t size) {
    TransparencyGroup* g = st ? st->currentGroup : nullptr;
    if (!g || !g->model || !block || size < 8 * sizeof(int32_t)) return 0;
    auto* w = static_cast<int32_t*>(block);
    w[6] = int32_t(g->model);
    // A group that kept no count has its model's.
    w[7] = g->components > 0 ? g->components : int32_t(g->model & 0x1f);
    return 0;
}

int frontControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    TransparencyState* st = frontState(node);
    switch (code) {
    case 51:
        return processBlendAnswer(ctx, st, block, size);
    case 0x10001:
    case 0x10003:
        if (const int e = reinstallFronts(ctx)) return e;
        break;
    case 0x10a01:
        return blendModelAnswer(ctx, st, block, size);
    case 0x10602: {
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r == 0)
            if (const int e = compRegisterColourModel(ctx, st, block, size)) return e;
        return r;
    }
    case 0x10a02:
        // A conversion asked for the output's model converts into the
        // group's. Its word 8 is the destination profile (0 or less: the
        // colour management chooses), not a component count: the model's
        // low bits carry those, and the word is left as it came.
        if (TransparencyGroup* g = st ? st->currentGroup : nullptr;
            g && g->model && block && size >= 9 * sizeof(int32_t)) {
            auto* w = static_cast<int32_t*>(block);
            if (w[7] == 0) w[7] = int32_t(g->model);
        }
        break;
    case 0x14001:
        if (st && block && size >= sizeof(TransparencyParams)) {
            const auto* p = static_cast<const TransparencyParams*>(block);
            uint8_t flags = p->needFlags;
            TransparencyGroup* g = st->currentGroup;
            if (g && ((g->model != st->pageGroupModel) ||
                      ((g->flags & 1) && st->textDepth == 0 && !patternColour(ctx))))
                flags |= 3;
            st->objectFlags = flags;
        }
        break;
    case 0x14003:
        if (const auto* w = static_cast<const int32_t*>(block);
            st && !st->directMode && w && size >= 3 * sizeof(int32_t))
            if (const int e = compFrontBeginGroup(ctx, st, w[0], w[1], w[2])) return e;
        break;
    case 0x14004:
        // The block is there only when a soft-mask group ends.
        if (st && !st->directMode)
            if (const int e = compFrontEndGroup(ctx, st, block != nullptr)) return e;
        break;
    case 0x14006:
        if (st && block && size) st->imageNotice = *static_cast<const uint8_t*>(block);
        return devForwardControl(ctx, code, block, size, node->next);
    case 0x1400b:
        return VM_NOTHANDLED;
    case 0x14017:
        return trSeparationInBlendSpace(ctx, st, queriedName(block, size), node);
    case 0x1401e: {
        if (!st) return 0;
        // The analysis pass of a page run in tile passes is over: the first area is painted next.
        const bool tilePass = st->tilePasses && st->tilePass == 0;
        if (const int e = restartFrontPage(ctx, st, tilePass)) return e;
        int again = 0;
        return tilePass ? beginTileArea(ctx, st, false, node->next, &again) : 0;
    }
    case 0x14024:
        if (block && size) *static_cast<uint8_t*>(block) = uint8_t(groupFlag8Open(st));
        return 0;
    default:
        break;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

// ---- "@transparencyfront2" ----------------------------------------------------------------

int front2GlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    uint8_t* data = reinterpret_cast<uint8_t*>(intptr_t(-1));
    if (devControl(ctx, 0x14010, &data, sizeof data) == 0 && data && data != reinterpret_cast<uint8_t*>(intptr_t(-1))) {
        uint32_t length = 0;
        std::memcpy(&length, data, sizeof length);
        if (length < sizeof length) length = sizeof length;  // the length word itself at least
        const int r = devForwardControl(ctx, 0x1400f, data, length, node->next);
        memFree(ctx, data);
        if (r != 0 && r != VM_NOTHANDLED) return r;
    }
    return devForwardGlyphMasks(ctx, glyphs, count, node->next);
}

int front2Control(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    if (code == 0x14017)
        return trSeparationInBlendSpace(ctx, trFindState(ctx), queriedName(block, size), node);
    return devForwardControl(ctx, code, block, size, node->next);
}

// ---- "@transparency" ----------------------------------------------------------------------

int backSetColour(VmContext* ctx, int change, DeviceNode* node) {
    if (TransparencyState* st = stateOf(node)) st->noneColour = noneColour(gsCurrent(ctx)->colour) ? 1 : 0;
    return devForwardSetColour(ctx, change, node->next);
}

int backSetOverprint(VmContext* ctx, int change, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (active(st)) compUpdateOpaqueFlags(ctx, st);
    return devForwardSetOverprint(ctx, change, node->next);
}

int backClip(VmContext* ctx, int mode, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (active(st)) dropPending(ctx, st);
    return devForwardClip(ctx, mode, node->next);
}

// The clip's shape (borrowed), made now when the chain keeps clip paths
// unconverted (a display list on top of the chain at band playback); none
// with *error 0 for no clip, or a clip held as its shape that has none.
ShapeObj* clipShape(VmContext* ctx, int* error) {
    *error = 0;
    PathObj* clip = gsCurrent(ctx)->clip;
    if (!clip) return nullptr;
    if (clip->shape || clip->count == 0) return clip->shape;
    const VmValue v = clipCurrentShape(ctx);
    if (vmIsCode(v)) {
        *error = int(v);
        return nullptr;
    }
    return shapeOf(v);
}

// shape ∩ band ∩ clip as a new reference; null with *error 0 when empty.
ShapeObj* clipToBand(VmContext* ctx, TransparencyState* st, ShapeObj* shape, int* error) {
    ShapeObj* clip = clipShape(ctx, error);
    if (*error) return nullptr;
    shapeRetain(ctx, shape);
    ShapeObj* s = shape;
    for (ShapeObj* other : {st->bandRegion, clip}) {
        if (!other) continue;
        const VmValue v = shapeIntersect(ctx, s, other, 0);
        shapeReleaseRef(ctx, s);
        if (vmIsCode(v)) {
            *error = int(v);
            return nullptr;
        }
        s = shapeOf(v);
        if (shapeIsEmpty(s)) {
            shapeReleaseRef(ctx, s);
            return nullptr;
        }
    }
    if (shapeIsEmpty(s)) {
        shapeReleaseRef(ctx, s);
        return nullptr;
    }
    return s;
}

// In a sequential tile with no group open but the page's (and the mark's
// own implicit one), what was recorded is rendered at once and let go, so
// that no object lists build up.
int renderSequential(VmContext* ctx, TransparencyState* st, DeviceNode* node) {
    TransparencyGroup* g = st->currentGroup;
    if (!st->currentTileSequential || !g || !g->objects) return 0;
    const TransparencyGroup* outer = st->implicitGroupOpen && g->parent ? g->parent : g;
    if (outer->parent) return 0;
    g->objects->flags &= ~3u;
    if (const int e = compRenderObjects(ctx, st, g->objects, node->next, 8)) return e;
    compReleaseObjects(ctx, st, g);
    return 0;
}

int endImplicitGroup(VmContext* ctx, TransparencyState* st, DeviceNode* node) {
    if (!st->implicitGroupOpen) return 0;
    st->implicitGroupOpen = 0;
    return compEndGroup(ctx, st, nullptr, node);
}

// The pixels a stroke that went down painted. Below, a stroke not drawn as
// thin lines (and any pattern stroke) is its outline filled by the non-zero
// rule. The stroke's own shape takes both ends of every outline edge and
// holds a pixel more here and there: cut with it, what the engine holds
// under the stroke lost pixels the stroke never painted.
VmValue paintedStrokeShape(VmContext* ctx, PathObj* path, ShapeObj* band, const float* rows) {
    int err = 0;
    PathObj* outline = strokePathOutline(ctx, path, &err, rows);
    if (!outline) return VmValue(err ? err : E_VMerror);
    const VmValue s = shapeFromPath(ctx, outline, 0, band);
    pathRelease(ctx, outline);
    return s;
}

// The pixels of a stroke the page device draws as thin lines: its line walk,
// through the page device's own routine, within the band (else the clip).
// The stroke's shape differs from the walk along every curve, so what the
// engine held under a hairline kept or lost pixels the line did not.
VmValue thinLineShape(VmContext* ctx, PathObj* path, ShapeObj* band) {
    ShapeObj* window = band;
    if (!window) {
        const VmValue clip = clipCurrentShape(ctx);  // borrowed
        if (vmIsCode(clip)) return clip;
        window = shapeOf(clip);
    }
    return renderThinStrokeShape(ctx, path, window);
}

// Whether the path's paint can reach the box: its bounds grown by the
// stroke's reach (twice over, as the scan converter allows) and the fill
// adjustment. Bounds that are not finite count as reaching.
bool pathMayReach(VmContext* ctx, PathObj* path, bool stroke, const ShapeObj* box) {
    if (!(path->boundsState & PB_VALID)) pathComputeBBox(ctx, path);
    float pad[2] = {0.0f, 0.0f};
    if (stroke) gsStrokePaddingOf(gsCurrent(ctx), pad);
    const float* b = path->bounds;
    const double px = 2.0 * double(pad[0]) + 2.0, py = 2.0 * double(pad[1]) + 2.0;
    const bool apart = double(b[1]) + px < box->xmin || double(b[0]) - px > box->xmax ||
                       double(b[3]) + py < box->ymin || double(b[2]) - py > box->ymax;
    return !apart;
}

int recordMark(VmContext* ctx, TransparencyState* st, bool stroke, DeviceNode* node) {
    if (st->pageActive && !st->bandRegion && !st->directMode) return 0;
    if (!st->pendingPath && !st->pendingShape) return 0;
    // A band plays the page's whole list: a path that cannot reach the band
    // is not outlined and converted for it (the shape within it is empty).
    if (st->pendingPath && st->bandRegion && !pathMayReach(ctx, st->pendingPath, stroke, st->bandRegion)) return 0;
    ShapeObj* base = nullptr;
    VmValue made = VM_NULL;
    if (st->pendingPath) {
        // The pattern device paints a pattern stroke through its outline too.
        const bool lines = stroke && !patternColour(ctx) && renderStrokeDrawnAsLines(ctx, st->pendingPath);
        // A stroke is outlined from the subpaths that can reach the clip, as
        // the page device strokes it.
        PathObj* path = st->pendingPath;
        PathObj* near = nullptr;
        float rows[2] = {1, 0};
        if (stroke && !lines && !(path->h.attrs & PATH_GLYPH)) {
            bool none = false;
            if (const int e = nearStrokeSubpaths(ctx, path, &near, &none, rows)) return e;
            if (none) return 0;
            if (near) path = near;
        }
        made = lines ? thinLineShape(ctx, path, st->bandRegion)
               : stroke && st->markDown
                   ? paintedStrokeShape(ctx, path, st->bandRegion, rows)
                   : shapeFromPathCached(ctx, path, stroke ? 2 : int(st->pendingRule),
                                         st->bandRegion ? st->bandRegion : nullptr, nullptr);
        pathRelease(ctx, near);
        if (vmIsCode(made)) return int(made);
        base = shapeOf(made);
    } else {
        base = st->pendingShape;
    }
    int e = 0;
    ShapeObj* s = clipToBand(ctx, st, base, &e);
    if (made != VM_NULL) shapeReleaseRef(ctx, base);
    if (!s) return e;
    const int kind = stroke ? TR_OBJ_STROKE : TR_OBJ_FILL;
    if (st->textDepth > 0 && !patternColour(ctx)) {
        e = compAddToTextLayer(ctx, st, s, kind);
    } else if (softMaskInForce(st)) {
        e = compAddShapeUnderMask(ctx, st, s, kind);
    } else {
        const float a = stroke ? st->params.strokeAlpha : st->params.fillAlpha;
        e = compSetPaint(ctx, st, int32_t(std::clamp(a, 0.0f, 1.0f) * 32768.0f + 0.5f),
                         stroke ? st->opaqueStroke : st->opaqueFill, 1);
        if (!e) e = compAddShape(ctx, st, s, kind);
        if (!e && stroke && st->currentGroup && (st->currentGroup->flags & 0x10) && st->currentGroup->objects) {
            TransparencyObject* o = st->currentGroup->objects;
            while (o->next) o = o->next;
            o->flags |= 0x1000;
        }
    }
    shapeReleaseRef(ctx, s);
    if (!e) e = renderSequential(ctx, st, node);
    if (!e) e = endImplicitGroup(ctx, st, node);
    return e;
}

bool marksPassDown(const TransparencyState* st, bool stroke);

// The pattern device below, which paints a pattern fill into the node it targets.
DeviceNode* patternDeviceBelow(DeviceNode* node) {
    int guard = 0;
    for (DeviceNode* n = node->next; n && ++guard < 4096; n = n->next)
        if (named(n, "@pattern") && (n->flags & DEV_PATTERNS)) return n;
    return nullptr;
}

// Whether a group a pattern paint opened is open.
bool inPatternGroup(const TransparencyState* st) {
    int guard = 0;
    for (const TransparencyGroup* g = st->currentGroup; g && ++guard < 100000; g = g->parent)
        if (g->patternGroup) return true;
    return false;
}

// A mark outside every pattern's group: the pattern paints sent here are over.
void patternPaintsOver(TransparencyState* st) {
    if (st && st->patternPaintPending && !inPatternGroup(st)) st->patternPaintPending = 0;
}

// The node the pattern device paints into (null: the one below it again).
int setPatternTarget(VmContext* ctx, DeviceNode* patterns, DeviceNode* target) {
    constexpr int kSetTarget = 0x10303;
    if (!target) target = patterns->next ? patterns->next : devHead(ctx);
    const int r = devForwardControl(ctx, kSetTarget, &target, sizeof target, patterns);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A pattern fill (kind 0), stroke (1) or glyph run (2) that must be
// composited: the pattern device below paints it with this device as its
// target, so that the cells' marks and the shading's rows come back here in
// their own colours and go into the engine (clipped to the mark, under the
// soft mask and the group in force). The device's target is its own next
// again once the paint is under way: the paint keeps the target it was handed.
int paintPatternHere(VmContext* ctx, TransparencyState* st, DeviceNode* node, DeviceNode* patterns, int kind,
                     const void* glyphs, int count) {
    int r = setPatternTarget(ctx, patterns, node);
    if (r) {
        dropPending(ctx, st);
        return r;
    }
    st->patternPaintPending = 1;
    r = kind == 2   ? devForwardGlyphMasks(ctx, glyphs, count, node->next)
        : kind == 1 ? devForwardStroke(ctx, node->next)
                    : devForwardFill(ctx, node->next);
    const int t = setPatternTarget(ctx, patterns, nullptr);
    if (kind != 2) dropPending(ctx, st);
    if (r != VM_PUSHED) patternPaintsOver(st);
    if (r && r != VM_PUSHED) return r;
    if (t) return t;
    return r;
}

// A direct paint whose devices below pushed frames: the mark is recorded
// once they have run. The pending path or shape goes with the frame, since
// the frames may set others here.
struct PaintStep {
    DeviceNode* node;
    TransparencyState* st;
    PathObj* path;  // counted
    ShapeObj* shape;  // counted
    uint32_t rule;
    int32_t stroke;
    int32_t done;
};

void releasePaintStep(VmContext* ctx, PaintStep* p) {
    if (p->path) pathRelease(ctx, p->path);
    if (p->shape) shapeReleaseRef(ctx, p->shape);
    p->path = nullptr;
    p->shape = nullptr;
}

VmValue paintStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* p = vmFrameDataAs<PaintStep>(f);
    if (p->done) return 0;
    p->done = 1;
    TransparencyState* st = p->st;
    // The device may have left the chain while the frames ran.
    if (p->node->priv != st || !st) {
        releasePaintStep(ctx, p);
        return 0;
    }
    PathObj* heldPath = st->pendingPath;
    ShapeObj* heldShape = st->pendingShape;
    const uint32_t heldRule = st->pendingRule;
    st->pendingPath = p->path;
    st->pendingShape = p->shape;
    st->pendingRule = p->rule;
    p->path = nullptr;
    p->shape = nullptr;
    st->markDown = 1;
    const int e = recordMark(ctx, st, p->stroke != 0, p->node);
    st->markDown = 0;
    dropPending(ctx, st);
    // What the frames set here stays pending for its own paint.
    st->pendingPath = heldPath;
    st->pendingShape = heldShape;
    st->pendingRule = heldRule;
    return e ? VmValue(e) : 0;
}

int paintStepControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* p = vmFrameDataAs<PaintStep>(f);
    p->done = 1;
    releasePaintStep(f->ctx, p);
    return 1;
}

// Puts the continuation that records the pending mark under the frame the
// devices below pushed (`below` the top frame before they ran), so that it
// runs after it. When they pushed several, the mark is recorded at once.
int recordAfterFrames(VmContext* ctx, TransparencyState* st, DeviceNode* node, bool stroke, VmFrame* below) {
    if (!ctx->topFrame || ctx->topFrame == below || ctx->topFrame->parent != below) {
        st->markDown = 1;
        const int e = recordMark(ctx, st, stroke, node);
        st->markDown = 0;
        dropPending(ctx, st);
        return e ? e : VM_PUSHED;
    }
    VmFrame* f = vmPushFrameNamedLinked(ctx, paintStep, paintStepControl, 0, stroke ? SN_stroke : SN_fill,
                                        sizeof(PaintStep), below);
    if (vmFrameFailed(f)) {
        dropPending(ctx, st);
        return vmFrameCode(f);
    }
    *vmFrameDataAs<PaintStep>(f) =
        PaintStep{node, st, st->pendingPath, st->pendingShape, st->pendingRule, stroke ? 1 : 0, 0};
    st->pendingPath = nullptr;
    st->pendingShape = nullptr;
    return VM_PUSHED;
}

int backPaint(VmContext* ctx, DeviceNode* node, bool stroke) {
    TransparencyState* st = stateOf(node);
    patternPaintsOver(st);
    // The erase fill a page list plays at each band's start (before any
    // mark of the band) paints the page's background below: the engine's
    // page group starts on that backdrop already, and would read the erase
    // colour as black.
    const bool erase = st && !st->directMode && gsCurrent(ctx) && gsCurrent(ctx)->colour.colorantName == VM_EMPTY;
    if (erase && st->bandTiles && st->bandPlays > 1) {
        // A band's later area plays: the device below ignores the clip, and
        // would erase what the earlier plays painted.
        dropPending(ctx, st);
        return 0;
    }
    if (!active(st) || st->noneColour || erase) {
        const int r = stroke ? devForwardStroke(ctx, node->next) : devForwardFill(ctx, node->next);
        if (st) dropPending(ctx, st);
        return r;
    }
    if (patternColour(ctx) && !(stroke ? st->directStroke : st->directFill))
        if (DeviceNode* patterns = patternDeviceBelow(node))
            return paintPatternHere(ctx, st, node, patterns, stroke ? 1 : 0, nullptr, 0);
    if (patternColour(ctx) && marksPassDown(st, stroke)) {
        VmFrame* const below = ctx->topFrame;
        // An opaque pattern fill at the page (or one with no pattern device
        // below to paint it here) goes to the devices below as it comes. An
        // opaque one is recorded as gone down, so that what the engine holds
        // under it is not painted over it later; what it holds beside the
        // fill is painted at the flush. (A flush first is safe too: the flat
        // colours it sends down carry no pattern.)
        const int r = stroke ? devForwardStroke(ctx, node->next) : devForwardFill(ctx, node->next);
        if (r && r != VM_PUSHED) {
            dropPending(ctx, st);
            return r;
        }
        int e = 0;
        if (stroke ? st->directStroke : st->directFill) {
            if (r == VM_PUSHED) return recordAfterFrames(ctx, st, node, stroke, below);
            st->markDown = 1;
            e = recordMark(ctx, st, stroke, node);
            st->markDown = 0;
        }
        dropPending(ctx, st);
        return e ? e : r;
    }
    if (stroke ? st->directStroke : st->directFill) {
        VmFrame* const below = ctx->topFrame;
        const int r = stroke ? devForwardStroke(ctx, node->next) : devForwardFill(ctx, node->next);
        if (r == VM_PUSHED) return recordAfterFrames(ctx, st, node, stroke, below);
        if (r) return r;
        st->markDown = 1;
    } else {
        // The path was set below as well; a device there would hold it (and
        // the glyph details it carries) past the paint, and a restore may
        // reclaim those while it is still held.
        const int r = devForwardSetShape(ctx, nullptr, node->next);
        if (r && r != VM_NOTHANDLED) return r;
    }
    const int e = recordMark(ctx, st, stroke, node);
    st->markDown = 0;
    dropPending(ctx, st);
    return e;
}

int backFill(VmContext* ctx, DeviceNode* node) { return backPaint(ctx, node, false); }
int backStroke(VmContext* ctx, DeviceNode* node) { return backPaint(ctx, node, true); }

bool boxesOverlap(const int32_t a[4], const ShapeObj* b) {
    return a[0] < b->xmax && b->xmin < a[2] && a[1] < b->ymax && b->ymin < a[3];
}

int recordGlyphs(VmContext* ctx, TransparencyState* st, const GlyphPlacement* glyphs, int count, DeviceNode* node) {
    const ShapeObj* box = glyphRunBBoxShape(ctx, glyphs, count);
    if (!box) return 0;
    // The box is the context's temporary: the layer keeps a shape of its own.
    const VmValue made = shapeRect(ctx, box->xmin, box->ymin, box->xmax, box->ymax);
    if (vmIsCode(made)) return int(made);
    ShapeObj* s = shapeOf(made);
    if (st->bandRegion) {
        const VmValue v = shapeIntersect(ctx, s, st->bandRegion, 0);
        shapeReleaseRef(ctx, s);
        if (vmIsCode(v)) return int(v);
        s = shapeOf(v);
    }
    if (shapeIsEmpty(s)) {
        shapeReleaseRef(ctx, s);
        return 0;
    }
    int e = 0;
    if (st->layerPending && st->pendingLayer &&
        (st->glyphTextData || st->glyphTextInRun || st->pendingLayer->kind == 1 ||
         (!st->params.textKnockout && boxesOverlap(st->pendingLayer->box, s))))
        e = trFlushTextLayer(ctx, st, node);
    if (!e) {
        if (st->layerPending && st->pendingLayer) {
            e = compAppendLayerGlyphs(ctx, st, s, count);
        } else {
            e = compStartTextLayer(ctx, st, s, count, 0);
            if (e == 10) e = 0;
        }
    }
    shapeReleaseRef(ctx, s);
    return e;
}

// Whether a placed glyph's pixels (rows y - height to y - 1) can lie in the box's bounds.
bool glyphMeetsBox(const GlyphPlacement& p, const ShapeObj* box) {
    const CachedGlyph* g = p.glyph;
    if (!g || g->width == 0 || g->height == 0) return false;
    return int64_t(p.x) < box->xmax && int64_t(p.x) + g->width > box->xmin && int64_t(p.y) - g->height < box->ymax &&
           int64_t(p.y) > box->ymin;
}

// The engine and the text layer take the run (`down`: its direct part went below).
int recordGlyphRun(VmContext* ctx, TransparencyState* st, const GlyphPlacement* run, int count, DeviceNode* node,
                   bool down) {
    if (st->pageActive && !st->bandRegion && !st->directMode) return 0;
    if (!run || count <= 0) return 0;
    {
        // The engine takes the glyphs' pixels, within the band and the clip.
        int failed = 0;
        ShapeObj* clip = clipShape(ctx, &failed);
        if (failed) return failed;
        ShapeObj* limit = st->bandRegion ? st->bandRegion : clip;
        VmValue both = VM_NULL;
        if (st->bandRegion && clip) {
            both = shapeIntersect(ctx, st->bandRegion, clip, 0);
            if (vmIsCode(both)) return int(both);
            limit = shapeOf(both);
        }
        // A band plays the page's whole list: only the glyphs that can meet
        // the band are converted, not the page's text again in every band.
        const GlyphPlacement* meeting = run;
        int meetingCount = count;
        GlyphPlacement* kept = nullptr;
        int e = 0;
        if (limit) {
            meetingCount = 0;
            for (int i = 0; i < count; ++i)
                meetingCount += glyphMeetsBox(run[i], limit) ? 1 : 0;
            if (meetingCount > 0 && meetingCount < count) {
                kept = static_cast<GlyphPlacement*>(memAlloc(ctx, sizeof(GlyphPlacement) * size_t(meetingCount)));
                if (!kept) e = E_VMerror;
                for (int i = 0, k = 0; kept && i < count; ++i)
                    if (glyphMeetsBox(run[i], limit)) kept[k++] = run[i];
                meeting = kept;
            }
        }
        if (!e && meetingCount > 0) {
            st->markDown = down ? 1 : 0;
            e = compEngineGlyphs(ctx, st, meeting, meetingCount, limit);
            st->markDown = 0;
        }
        if (kept) memFree(ctx, kept);
        if (both != VM_NULL) shapeReleaseRef(ctx, shapeOf(both));
        if (e) return e;
    }
    const TransparencyParams& p = st->params;
    const bool whole = p.textKnockout || ((p.blendMode == 0 || p.blendMode == 18) && p.fillAlpha == 1.0f &&
                                          p.strokeAlpha == 1.0f);
    if (whole) {
        if (const int e = recordGlyphs(ctx, st, run, count, node)) return e;
    } else {
        for (int i = 0; i < count; ++i)
            if (const int e = recordGlyphs(ctx, st, run + i, 1, node)) return e;
    }
    return 0;
}

// A direct glyph run whose devices below pushed a frame: recorded by a
// continuation "stroke" under it once it has run, from a copy of the
// placements (the caller's may be gone by then).
struct GlyphStep {
    DeviceNode* node;
    TransparencyState* st;
    GlyphPlacement* run;  // memAlloc'd copy
    int32_t count;
    uint8_t textInRun;
    uint8_t done;
    uint8_t clipped;   // the limited region's clip save is to be undone first
    uint32_t nesting;  // the graphics state's nesting under that save
};

// The direct glyphs of a page with a limited region keep within it: the clip
// is saved and cut to the region, the devices below told of the change.
// *clipped when a save was made (undone by restoreLimitedClip).
int clipToLimitedRegion(VmContext* ctx, TransparencyState* st, DeviceNode* node, bool* clipped, uint32_t* nesting) {
    *clipped = false;
    if (!st->pageActive || !st->limitedRegion) return 0;
    if (const int e = clipSave(ctx)) return e;
    *clipped = true;
    *nesting = gsCurrent(ctx)->nesting;
    PathObj* p = pathNew(ctx, 0);
    if (!p) return E_VMerror;
    shapeRetainRef(st->limitedRegion);
    p->shape = st->limitedRegion;
    int e = clipIntersectPath(ctx, p, 0);
    if (e == 0) {
        const int f = devForwardClipPath(ctx, gsCurrent(ctx)->clip, 0, node->next);
        if (f && f != VM_NOTHANDLED) e = f;
    } else if (e == VM_NOTHANDLED) {
        e = 0;  // the clip lay within the region already
    }
    pathRelease(ctx, p);
    return e;
}

// Undoes that save while it is still the latest (a restore in between took it).
int restoreLimitedClip(VmContext* ctx, DeviceNode* node, uint32_t nesting) {
    const GsState* gs = gsCurrent(ctx);
    if (!gs || !gs->saved || !gsIsClipEntry(gs->saved) || gs->nesting != nesting) return 0;
    const int r = clipRestoreFrom(ctx, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

VmValue glyphStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* g = vmFrameDataAs<GlyphStep>(f);
    if (g->done) return 0;
    g->done = 1;
    int e = 0;
    if (g->clipped) {
        g->clipped = 0;
        e = restoreLimitedClip(ctx, g->node, g->nesting);
    }
    TransparencyState* st = g->st;
    if (!e && st && g->node->priv == st) {
        st->glyphTextInRun = g->textInRun;
        e = recordGlyphRun(ctx, st, g->run, g->count, g->node, true);
        st->glyphTextInRun = 0;
    }
    memFree(ctx, g->run);
    g->run = nullptr;
    return e ? VmValue(e) : 0;
}

int glyphStepControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* g = vmFrameDataAs<GlyphStep>(f);
    // Unwound before it ran: the clip goes back all the same (code 1 ends
    // the job, whose graphics states go with it).
    if (code == 0 && g->clipped) (void)restoreLimitedClip(f->ctx, g->node, g->nesting);
    g->clipped = 0;
    g->done = 1;
    memFree(f->ctx, g->run);
    g->run = nullptr;
    return 1;
}

int recordGlyphsAfterFrames(VmContext* ctx, TransparencyState* st, const GlyphPlacement* run, int count,
                            DeviceNode* node, VmFrame* below, bool clipped, uint32_t nesting) {
    const bool one = ctx->topFrame && ctx->topFrame != below && ctx->topFrame->parent == below;
    if (!run || count <= 0 || !one) {
        int e = clipped ? restoreLimitedClip(ctx, node, nesting) : 0;
        if (!e && run && count > 0) e = recordGlyphRun(ctx, st, run, count, node, true);
        return e ? e : VM_PUSHED;
    }
    auto* copy = static_cast<GlyphPlacement*>(memAlloc(ctx, sizeof(GlyphPlacement) * size_t(count)));
    if (!copy) {
        if (clipped) (void)restoreLimitedClip(ctx, node, nesting);
        return E_VMerror;
    }
    std::memcpy(copy, run, sizeof(GlyphPlacement) * size_t(count));
    VmFrame* f = vmPushFrameNamedLinked(ctx, glyphStep, glyphStepControl, 0, SN_stroke, sizeof(GlyphStep), below);
    if (vmFrameFailed(f)) {
        memFree(ctx, copy);
        if (clipped) (void)restoreLimitedClip(ctx, node, nesting);
        return vmFrameCode(f);
    }
    *vmFrameDataAs<GlyphStep>(f) = GlyphStep{node,   st, copy, count, uint8_t(st->glyphTextInRun ? 1 : 0), 0,
                                             uint8_t(clipped ? 1 : 0), nesting};
    return VM_PUSHED;
}

int glyphMasksHere(VmContext* ctx, TransparencyState* st, const void* glyphs, int count, DeviceNode* node) {
    patternPaintsOver(st);
    if (!active(st) || st->noneColour) return devForwardGlyphMasks(ctx, glyphs, count, node->next);
    if (patternColour(ctx) && !st->directFill && glyphs && count > 0)
        if (DeviceNode* patterns = patternDeviceBelow(node))
            return paintPatternHere(ctx, st, node, patterns, 2, glyphs, count);
    const auto* run = static_cast<const GlyphPlacement*>(glyphs);
    bool down = false;
    if (st->directFill && !(st->pageActive && st->limitedRegion && shapeIsEmpty(st->limitedRegion))) {
        bool clipped = false;
        uint32_t nesting = 0;
        int r = clipToLimitedRegion(ctx, st, node, &clipped, &nesting);
        VmFrame* const below = ctx->topFrame;
        if (!r) r = devForwardGlyphMasks(ctx, glyphs, count, node->next);
        if (r == VM_PUSHED) return recordGlyphsAfterFrames(ctx, st, run, count, node, below, clipped, nesting);
        if (clipped)
            if (const int e = restoreLimitedClip(ctx, node, nesting); e && !r) r = e;
        if (r) return r;
        down = true;
    }
    return recordGlyphRun(ctx, st, run, count, node, down);
}

// The colour put back after the invisible copy: the record moved aside goes
// back into the graphics state and the devices below hear of it.
int putColourBack(VmContext* ctx, TransparencyState* st, const ColourRecord& saved, DeviceNode* node) {
    GsState* gs = gsCurrent(ctx);
    std::memcpy(static_cast<void*>(&gs->colour), &saved, sizeof saved);
    st->colourSwapped = 0;
    const int c = devForwardSetColour(ctx, 0, node->next);
    return c == VM_NOTHANDLED ? 0 : c;
}

// The invisible copy's devices pushed frames: they paint in the replacement
// colour when they run, so the colour goes back (and the run is painted and
// recorded as it is) only after them.
struct InvisibleTextStep {
    DeviceNode* node;
    TransparencyState* st;
    ColourRecord saved;     // the caller's colour, moved aside
    GlyphPlacement* run;    // memAlloc'd copy
    int32_t count;
    int32_t stage;          // 0 colour still swapped, 1 run sent, 2 done
};

VmValue invisibleTextStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* p = vmFrameDataAs<InvisibleTextStep>(f);
    if (p->stage == 0) {
        p->stage = 1;
        int e = putColourBack(ctx, p->st, p->saved, p->node);
        if (!e && p->node->priv == p->st) {
            e = glyphMasksHere(ctx, p->st, p->run, p->count, p->node);
            p->st->glyphTextInRun = 0;
        }
        if (e == VM_PUSHED) return VmValue(e);  // the copy stays until those frames have run
        memFree(ctx, p->run);
        p->run = nullptr;
        p->stage = 2;
        return e ? VmValue(e) : 0;
    }
    memFree(ctx, p->run);
    p->run = nullptr;
    p->stage = 2;
    return 0;
}

int invisibleTextStepControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* p = vmFrameDataAs<InvisibleTextStep>(f);
    // Unwound while the replacement was in place: the caller's colour goes
    // back where the replacement still stands, else its references are let go.
    if (p->stage == 0) {
        GsState* gs = gsCurrent(f->ctx);
        if (code == 0 && gs && std::memcmp(&gs->colour, p->st->replacementColour, sizeof(ColourRecord)) == 0) {
            std::memcpy(static_cast<void*>(&gs->colour), &p->saved, sizeof p->saved);
        } else {
            colourRelease(f->ctx, &p->saved);
        }
        p->st->colourSwapped = 0;
    }
    p->stage = 2;
    memFree(f->ctx, p->run);
    p->run = nullptr;
    return 1;
}

// The invisible copy of a glyph run for an output that keeps text: the run
// goes below in the replacement colour, the current colour put back after.
// *deferred: the copy's devices pushed a frame, and the step under it puts
// the colour back and paints the run itself.
int sendInvisibleText(VmContext* ctx, TransparencyState* st, const void* glyphs, int count, DeviceNode* node,
                      bool* deferred) {
    *deferred = false;
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    // The record is moved aside whole, its references with it, and put back
    // as it was; the replacement holds none.
    ColourRecord saved;
    std::memcpy(static_cast<void*>(&saved), &gs->colour, sizeof saved);
    std::memcpy(static_cast<void*>(&gs->colour), st->replacementColour, sizeof saved);
    st->colourSwapped = 1;
    VmFrame* const below = ctx->topFrame;
    int r = devForwardSetColour(ctx, 0, node->next);
    if (r == VM_NOTHANDLED) r = 0;
    if (!r) r = devForwardGlyphMasks(ctx, glyphs, count, node->next);
    if (r == VM_PUSHED && ctx->topFrame && ctx->topFrame != below && ctx->topFrame->parent == below) {
        auto* copy = static_cast<GlyphPlacement*>(memAlloc(ctx, sizeof(GlyphPlacement) * size_t(count)));
        VmFrame* f = copy ? vmPushFrameNamedLinked(ctx, invisibleTextStep, invisibleTextStepControl, 0, SN_stroke,
                                                   sizeof(InvisibleTextStep), below)
                          : nullptr;
        if (copy && !vmFrameFailed(f)) {
            std::memcpy(copy, glyphs, sizeof(GlyphPlacement) * size_t(count));
            auto* p = vmFrameDataAs<InvisibleTextStep>(f);
            p->node = node;
            p->st = st;
            std::memcpy(static_cast<void*>(&p->saved), &saved, sizeof saved);
            p->run = copy;
            p->count = count;
            p->stage = 0;
            *deferred = true;
            return VM_PUSHED;
        }
        memFree(ctx, copy);
        const int c = putColourBack(ctx, st, saved, node);
        return copy ? vmFrameCode(f) : c ? c : E_VMerror;
    }
    const int c = putColourBack(ctx, st, saved, node);
    return r ? r : c;
}

int backGlyphMasks(VmContext* ctx, const void* glyphs, int count, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    int pushed = 0;
    if (st && st->textPreservation && st->replacementColour && st->colourSwapped == 0 && glyphs && count > 0) {
        bool deferred = false;
        const int r = sendInvisibleText(ctx, st, glyphs, count, node, &deferred);
        if (deferred) return r;
        if (r && r != VM_PUSHED) return r;
        pushed = r;
    }
    int e = glyphMasksHere(ctx, st, glyphs, count, node);
    if (!e) e = pushed;
    if (st) st->glyphTextInRun = 0;
    return e;
}

bool inSoftMaskGroup(const TransparencyState* st) {
    for (const TransparencyGroup* g = st->currentGroup; g; g = g->parent)
        if (g->kind & 8) return true;
    return false;
}

// An image goes straight down when it is opaque at the page group, and
// outside soft-mask groups when the engine cannot take it: in direct mode,
// and below a page list an image with samples and its outline placed while
// the engine composites the page (it takes image masks as fills there, and
// no one would paint the samples kept beside it): what the engine holds is
// composited below first, so that it stays under the image.
bool imagePassesDown(const TransparencyState* st, const ImageRecord* image) {
    if (st->imageMode != 0) return false;
    if (st->directFill) return true;
    if (inSoftMaskGroup(st)) return false;
    if (image->kind == 0 && st->directMode && compEngineLive(st)) return false;
    return st->directMode || (st->bandRegion && image->kind != 0 && image->outline && compEngineLive(st));
}

// In direct mode an image mask that does not go down (at alpha, under a
// blend or a soft mask, or inside a group) composites in the engine as a
// fill does: its rows are kept and made the fill's shape at its end.
bool maskCompositesHere(const TransparencyState* st, int kind) {
    return kind == 0 && st->directMode && !st->bandRegion && st->imageMode == 0 && !st->imageDown &&
           compEngineLive(st);
}

// The same for the other marks the engine cannot composite (pattern fills, shadings).
bool marksPassDown(const TransparencyState* st, bool stroke) {
    if (stroke ? st->directStroke : st->directFill) return true;
    return st->directMode && !inSoftMaskGroup(st);
}

// A blend is painted from here by the default painter, as images of its
// ramp, so that what reaches the devices below passes through the engine
// like any other mark (forwarded, a blend would go past the compositing).
int backLinearBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                    const void* geometry, int bits, DeviceNode* node) {
    if (devDefaultLinearBlend)
        return devDefaultLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node);
    return devForwardLinearBlend(ctx, data, count, format, colour, pad, geometry, bits, node->next);
}

int backRadialBlend(VmContext* ctx, const void* data, int count, int format, ColourRecord* colour, int pad,
                    const void* geometry, int a, int b, int64_t c, DeviceNode* node) {
    if (devDefaultRadialBlend)
        return devDefaultRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node);
    return devForwardRadialBlend(ctx, data, count, format, colour, pad, geometry, a, b, c, node->next);
}


// The record of an image's mask rows (kind 2), one bit a sample: the mask
// spans the image's unit square at its own width and height.
int beginEngineMask(VmContext* ctx, TransparencyState* st, const ImageRecord* image) {
    const int32_t w = image->width[1], h = image->rows[1];
    if (w <= 0 || h <= 0 || image->width[0] <= 0 || image->rows[0] <= 0) return E_rangecheck;
    const uint64_t rowSize = (uint64_t(w) + 7) / 8, size = rowSize * uint64_t(h);
    if (size > (uint64_t(1) << 31)) return E_limitcheck;
    auto* im = static_cast<TransparencyImage*>(memAllocZero(ctx, sizeof(TransparencyImage)));
    if (!im) return E_VMerror;
    im->kind = 0;
    im->width = w;
    im->height = h;
    im->components = 1;
    const float* m = image->matrix;
    const float sx = float(image->width[0]) / float(w), sy = float(image->rows[0]) / float(h);
    const float scaled[6] = {m[0] * sx, m[1] * sx, m[2] * sy, m[3] * sy, m[4], m[5]};
    std::memcpy(im->matrix, scaled, sizeof im->matrix);
    im->rowSize = size_t(rowSize);
    im->size = size_t(size);
    im->data = static_cast<uint8_t*>(memAllocZero(ctx, im->size));
    if (!im->data) {
        memFree(ctx, im);
        return E_VMerror;
    }
    st->engineMask = im;
    return 0;
}

int backImageBegin(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (!st) return devForwardImageBegin(ctx, image, node->next);
    st->flags &= ~6u;
    if (st->capture) {
        if (image->rows[0] != 1 && image->width[0] != 1) return E_undefined;
        const int comps = std::max(1, image->kind == 0 ? 1 : image->components);
        auto* buf = static_cast<uint16_t*>(memAllocZero(ctx, sizeof(uint16_t) * size_t(comps)));
        if (!buf) return E_VMerror;
        if (st->captureBuffer) memFree(ctx, st->captureBuffer);
        st->captureBuffer = buf;
        st->captureComponents = comps;
        return 0;
    }
    if (st->imageMode == 2 && st->captureBuffer) {
        // The rows of the image the captured samples apply to are copied here first.
        const uint64_t bits = uint64_t(std::max(image->width[0], 0)) *
                              uint64_t(std::max(1, image->kind == 0 ? 1 : image->components)) *
                              uint64_t(std::max(image->bitsPerComponent, 1));
        const uint64_t bytes = (bits + 7) / 8;
        if (bytes == 0 || bytes > (uint64_t(1) << 28)) return E_limitcheck;
        auto* row = static_cast<uint8_t*>(memAlloc(ctx, size_t(bytes)));
        if (!row) return E_VMerror;
        if (st->rowCapture) memFree(ctx, st->rowCapture);
        st->rowCapture = row;
        st->rowCaptureSize = size_t(bytes);
    }
    patternPaintsOver(st);
    st->imageViaPattern = 0;
    if (!active(st)) return devForwardImageBegin(ctx, image, node->next);
    if (image->kind == 0 && st->imageMode == 0 && !st->directFill && patternColour(ctx))
        if (DeviceNode* patterns = patternDeviceBelow(node)) {
            // The mask's rows are painted with the pattern, into the engine:
            // the target stays this device until the image ends.
            if (const int e = setPatternTarget(ctx, patterns, node)) return e;
            st->imageViaPattern = 1;
            st->patternPaintPending = 1;
            const int r = devForwardImageBegin(ctx, image, node->next);
            if (r && r != VM_NOTHANDLED) {
                st->imageViaPattern = 0;
                setPatternTarget(ctx, patterns, nullptr);
                return r;
            }
            return 0;
        }
    {
        int32_t word = 0;
        const int r = devForwardControl(ctx, 0x1401a, &word, sizeof word, node->next);
        if (r && r != VM_NOTHANDLED) return r;
    }
    st->imageDropped = 0;
    st->imageDown = imagePassesDown(st, image) ? 1 : 0;
    st->engineImageDown = 0;
    compEngineImageDrop(st);
    compFreeImage(ctx, st->engineMask);
    st->engineMask = nullptr;
    // What can show through goes into the engine as a raster (the image of
    // a soft mask too, and an image with a mask, whose rows make its shape);
    // only what it cannot take passes down unblended.
    if (!st->directFill) {
        const int r = compEngineImageBegin(ctx, st, image);
        if (r == 0) st->imageDown = 0;
        else if (r != 10) return r;
        if (r == 0 && image->kind == 2)
            if (const int m = beginEngineMask(ctx, st, image)) {
                compEngineImageDrop(st);
                return m;
            }
    }
    if (st->imageDown) {
        // The engine paints what it holds at once (direct mode) or at the
        // band's end (below a page list): either way an image going down
        // now must not be painted over by marks it holds from before.
        const bool painting = st->directMode || st->bandRegion;
        if (painting && compEngineHolds(st))
            if (const int e = compFlushRegion(ctx, st, nullptr, node->next, false)) return e;
        if (painting)
            if (const int e = compEngineCoveredBelow(ctx, st, image)) return e;
        // An opaque image at the page group goes below as it comes; the
        // engine keeps its samples as well, marked as painted, so that later
        // marks over it blend over the image and not over white. What it
        // keeps is bounded: past the budget images go down alone, as before.
        constexpr uint64_t kKeptImageBudget = uint64_t(64) << 20;
        const uint64_t bytes = uint64_t(std::max(image->width[0], 0)) * uint64_t(std::max(image->rows[0], 0)) *
                               uint64_t(std::max(image->components, 1)) * (image->bitsPerComponent > 8 ? 2u : 1u);
        if (painting && st->directFill && compEngineAtPage(st) && image->kind == 1 &&
            bytes <= kKeptImageBudget - std::min(st->keptImageBytes, kKeptImageBudget)) {
            const int r = compEngineImageBegin(ctx, st, image);
            if (r == 0) {
                st->engineImageDown = 1;
                st->keptImageBytes += bytes;
            } else if (r != 10) {
                return r;
            }
        }
        const int r = devForwardImageBegin(ctx, image, node->next);
        if (r == VM_NOTHANDLED) {
            image->declined = 1;
            st->engineImageDown = 0;  // nothing painted it: the engine composites it
        } else if (r) {
            compEngineImageDrop(st);
            st->engineImageDown = 0;
            return r;
        }
    }
    if (!st->pageActive || st->bandRegion || maskCompositesHere(st, image->kind)) {
        st->imageKind = image->kind;
        // The engine's raster holds what it took of the image, converted to
        // the group's model, or the image went down: a copy of the samples
        // beside it would be read by no one (and has no converter for
        // another model).
        if (st->engineImage || st->imageDown) return 0;
        const int e = image->kind == 0 ? compBeginImageMask(ctx, st, image) : compBeginImage(ctx, st, image, 0);
        if (e) return e;
    }
    return 0;
}

// One row into the record at the cursor.
int storeRow(TransparencyState* st, const ImageRecord* image, const uint8_t* row, const uint8_t* mask) {
    TransparencyImage* im = st->currentImage;
    if (!im || st->imageCursor + im->rowSize > im->size) return 0;
    uint8_t* out = im->data + st->imageCursor;
    if (im->kind == 0) {
        std::memcpy(out, row + st->imageColumnOffset, std::min<size_t>(im->rowSize, size_t(image->rowBytes)));
        st->imageCursor += im->rowSize;
        return 0;
    }
    const int bpc = image->bitsPerComponent;
    if (bpc != 8 && bpc != 16) return E_rangecheck;
    const int n = im->converted ? im->sourceComponents : im->components;
    const size_t need = size_t(im->width) * size_t(n) * size_t(bpc / 8);
    if (size_t(image->rowBytes) < need) return E_rangecheck;
    // 16-bit rows come in native order, as the image code writes them.
    auto sample = [&](int32_t x, int c) -> uint32_t {
        const size_t i = size_t(x) * size_t(n) + size_t(c);
        if (bpc != 16) return uint32_t(row[i]) * 257u;
        uint16_t w;
        std::memcpy(&w, row + 2 * i, 2);
        return w;
    };
    if (st->imageMode == 1) {
        auto* w = reinterpret_cast<uint16_t*>(out);
        size_t k = 0;
        for (int32_t x = 0; x < im->width; ++x) {
            if (im->kind == 2) w[k++] = 0x7FFF;
            for (int c = 0; c < n; ++c) w[k++] = uint16_t(sample(x, c) >> 1);
        }
    } else if (im->takesSamples) {
        size_t k = 0;
        for (int32_t x = 0; x < im->width; ++x) {
            bool covered = true;
            if (im->kind == 2 && mask) covered = (mask[x >> 3] >> (7 - (x & 7))) & 1;
            if (im->deep) {
                auto* w = reinterpret_cast<uint16_t*>(out);
                if (im->kind == 2) w[k++] = covered ? 0xFFFF : 0;
                for (int c = 0; c < n; ++c) w[k++] = covered ? uint16_t(~sample(x, c)) : 0;
            } else {
                if (im->kind == 2) out[k++] = covered ? 0xFF : 0;
                for (int c = 0; c < n; ++c) out[k++] = covered ? uint8_t(~row[size_t(x) * n + c]) : 0;
            }
        }
    } else if (im->converted) {
        // The default converter gives the group's components: CMYK as the
        // engine's no-ink-high values (already the kept form), gray and RGB
        // as light values, kept inverted like the samples taken directly.
        const int g = im->components, bytes = bpc / 8;
        const size_t pixels = size_t(im->width);
        if (st->imageMode == 2 && st->captureBuffer && st->rowCapture && st->rowCaptureSize >= need) {
            std::memcpy(st->rowCapture, row, need);
            row = st->rowCapture;
        }
        std::vector<uint8_t> converted(pixels * size_t(g) * size_t(bytes));
        compEngineConvertRow(row, n, converted.data(), g, bytes, pixels);
        const uint32_t top = bytes == 1 ? 0xffu : 0xffffu;
        auto* w = reinterpret_cast<uint16_t*>(out);
        size_t k = 0;
        for (size_t x = 0; x < pixels; ++x) {
            bool covered = true;
            if (im->kind == 2 && mask) covered = (mask[x >> 3] >> (7 - (x & 7))) & 1;
            if (im->kind == 2) w[k++] = covered ? 0xFFFF : 0;
            for (int c = 0; c < g; ++c) {
                const size_t i = x * size_t(g) + size_t(c);
                uint32_t v = converted[i];
                if (bytes == 2) {
                    uint16_t word;
                    std::memcpy(&word, converted.data() + 2 * i, 2);
                    v = word;
                }
                const uint32_t kept = g == 4 ? v : top - v;
                w[k++] = covered ? uint16_t(bytes == 1 ? kept * 257u : kept) : 0;
            }
        }
    } else {
        return E_typecheck;  // no converter from the image's model to the group's
    }
    st->imageCursor += im->rowSize;
    return 0;
}

int backImageData(VmContext* ctx, ImageRecord* image, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (!st) return devForwardImageData(ctx, image, node->next);
    if (st->capture) {
        if (!st->captureBuffer || !image->data) return 0;
        const int n = st->captureComponents;
        const int bpc = image->bitsPerComponent;
        for (int c = 0; c < n; ++c) {
            if (bpc == 16 && image->rowBytes >= 2 * (c + 1))
                std::memcpy(&st->captureBuffer[c], image->data + 2 * c, 2);  // native order
            else if (bpc == 8 && image->rowBytes >= c + 1)
                st->captureBuffer[c] = uint16_t(image->data[c] * 257u);
        }
        return 0;
    }
    if (!active(st) || st->imageViaPattern) return devForwardImageData(ctx, image, node->next);
    if (st->imageDown)
        if (const int r = devForwardImageData(ctx, image, node->next); r && r != VM_NOTHANDLED) return r;
    if (st->engineImage && image->data && image->hasData)
        for (int32_t i = 0; i < std::max(1, image->rowCount); ++i)
            if (const int e = compEngineImageRow(ctx, st, image, image->firstRow + i,
                                                 image->data + size_t(i) * size_t(image->rowBytes)))
                return e;
    if (st->engineImage && st->engineMask && image->hasMask && image->maskData && image->maskRowBytes > 0) {
        TransparencyImage* m = st->engineMask;
        if (image->maskRow >= 0 && image->maskRow < m->height)
            std::memcpy(m->data + size_t(image->maskRow) * m->rowSize, image->maskData,
                        std::min(m->rowSize, size_t(image->maskRowBytes)));
    }
    if ((st->pageActive && !st->bandRegion && !maskCompositesHere(st, st->imageKind)) || st->imageDropped ||
        !st->currentImage)
        return 0;
    // The samples of an image that went down are the devices' below: a copy
    // here would be read by no one (and has no converter for another model).
    if (st->imageDown && st->imageKind != 0) return 0;
    if (!image->data || !image->hasData) return 0;
    for (int32_t i = 0; i < std::max(1, image->rowCount); ++i) {
        const int32_t y = image->firstRow + i;
        if (y < st->imageRowFirst || y >= st->imageRowEnd) continue;
        const uint8_t* row = image->data + size_t(i) * size_t(image->rowBytes);
        const uint8_t* mask = image->hasMask ? image->maskData : nullptr;
        if (const int e = storeRow(st, image, row, mask)) return e;
    }
    return 0;
}

// The device pixels an image mask paints, as the page device sets them:
// rows along device x and quarter-turned rows by the same rounded sample
// edges, any other placement by the outlines of the rows' runs. Only the
// rows [first, end) are built (a band's).
VmValue imageMaskShape(VmContext* ctx, const TransparencyImage* im, int32_t first, int32_t end) {
    const float* m = im->matrix;
    const int32_t w = im->width, h = im->height;
    if (w <= 0 || h <= 0 || !im->data || first >= end) return shapeEmpty(ctx);
    const bool rows = m[1] == 0 && m[2] == 0, columns = m[0] == 0 && m[3] == 0;
    auto sampleRow = [&](int32_t v) { return im->data + size_t(v) * im->rowSize; };
    if (!rows && !columns) {
        PathObj* p = pathNew(ctx, 16);
        if (!p) return VmValue(E_VMerror);
        int e = 0;
        for (int32_t v = 0; v < h && !e; ++v) {
            int32_t start = 0, pos = 0;
            while (!e && maskFindNextRun(sampleRow(v), &start, &pos, 1, w)) {
                const float u[4] = {float(start), float(pos), float(pos), float(start)};
                const float y[4] = {float(v), float(v), float(v + 1), float(v + 1)};
                float q[8];
                for (int i = 0; i < 4 && !e; ++i)
                    if (!gsMatrixTransform(m, u[i], y[i], &q[2 * i], &q[2 * i + 1]) || !std::isfinite(q[2 * i]) ||
                        !std::isfinite(q[2 * i + 1]))
                        e = E_rangecheck;
                if (!e) e = pathAppendQuad(ctx, p, q);
            }
        }
        if (e || p->count == 0) {
            pathRelease(ctx, p);
            return e ? VmValue(e) : shapeEmpty(ctx);
        }
        const VmValue band = shapeRect(ctx, -0x3fffffff, first, 0x3fffffff, end);
        if (vmIsCode(band)) {
            pathRelease(ctx, p);
            return band;
        }
        const VmValue made = shapeFromPath(ctx, p, 0, shapeOf(band));
        pathRelease(ctx, p);
        if (vmIsCode(made)) {
            shapeReleaseRef(ctx, shapeOf(band));
            return made;
        }
        const VmValue both = shapeIntersect(ctx, shapeOf(made), shapeOf(band), 0);
        shapeReleaseRef(ctx, shapeOf(made));
        shapeReleaseRef(ctx, shapeOf(band));
        return both;
    }
    constexpr int64_t kLimit = int64_t(1) << 24;
    auto rowFloor = [](float v) { return mathFloorToInt(v + 0.4995f); };
    // The sample edges along the rows' direction, rounded as the page device rounds them.
    const float step = rows ? m[0] : m[1], origin = rows ? m[4] : m[5];
    std::vector<int32_t> edge(size_t(w) + 1);
    double position = origin;
    for (int32_t i = 0; i <= w; ++i, position += step)
        edge[size_t(i)] = int32_t(std::clamp<int64_t>(mathRoundToInt64(float(position)), -kLimit, kLimit));
    // Device rows [first, end) within the mask's reach.
    int32_t y0 = first, y1 = end;
    if (rows) {
        int32_t a = rowFloor(m[5]), b = rowFloor(float(h) * m[3] + m[5]);
        if (a > b) std::swap(a, b);
        y0 = std::max(y0, a);
        y1 = std::min(y1, b);
    } else {
        y0 = std::max(y0, std::min(edge.front(), edge.back()));
        y1 = std::min(y1, std::max(edge.front(), edge.back()));
    }
    if (y0 >= y1) return shapeEmpty(ctx);
    std::vector<std::vector<int32_t>> spans(size_t(y1 - y0));
    for (int32_t v = 0; v < h; ++v) {
        const float fv = float(v);
        int32_t a = rowFloor(fv * (rows ? m[3] : m[2]) + (rows ? m[5] : m[4]));
        int32_t b = rowFloor((fv + 1) * (rows ? m[3] : m[2]) + (rows ? m[5] : m[4]));
        if (a > b) std::swap(a, b);
        if (a >= b) continue;
        int32_t start = 0, pos = 0;
        while (maskFindNextRun(sampleRow(v), &start, &pos, 1, w)) {
            int32_t lo = edge[size_t(start)], hi = edge[size_t(pos)];
            if (lo > hi) std::swap(lo, hi);
            if (lo >= hi) continue;
            // Rows along x: the run spans columns [lo, hi) over rows [a, b);
            // quarter-turned: columns [a, b) over rows [lo, hi).
            const int32_t x0 = rows ? lo : a, x1 = rows ? hi : b;
            const int32_t r0 = std::max(rows ? a : lo, y0), r1 = std::min(rows ? b : hi, y1);
            for (int32_t y = r0; y < r1; ++y) {
                std::vector<int32_t>& row = spans[size_t(y - y0)];
                row.push_back(x0);
                row.push_back(x1);
            }
        }
    }
    // Each row's spans sorted and joined; equal neighbouring rows one band.
    std::vector<int32_t> words;
    std::vector<ShapeBand> bands;
    std::vector<size_t> at;
    size_t previous = 0, previousCount = 0;
    for (int32_t y = y0; y < y1; ++y) {
        std::vector<int32_t>& row = spans[size_t(y - y0)];
        std::vector<std::pair<int32_t, int32_t>> runs;
        for (size_t k = 0; k + 1 < row.size(); k += 2) runs.emplace_back(row[k], row[k + 1]);
        std::sort(runs.begin(), runs.end());
        const size_t from = words.size();
        for (const auto& [lo, hi] : runs) {
            if (words.size() > from && lo <= words.back()) words.back() = std::max(words.back(), hi);
            else words.push_back(lo), words.push_back(hi);
        }
        const size_t count = words.size() - from;
        if (!bands.empty() && count == previousCount &&
            std::equal(words.begin() + long(from), words.end(), words.begin() + long(previous))) {
            words.resize(from);
            continue;
        }
        bands.push_back(ShapeBand{y, int32_t(count), nullptr});
        at.push_back(from);
        previous = from;
        previousCount = count;
    }
    bands.push_back(ShapeBand{y1, 0, nullptr});
    if (words.size() > size_t(INT32_MAX) || bands.size() > size_t(INT32_MAX)) return VmValue(E_limitcheck);
    for (size_t i = 0; i < at.size(); ++i)
        if (bands[i].count) bands[i].x = words.data() + at[i];
    ShapeObj* s = shapeNewFrom(ctx, bands.data(), int32_t(bands.size()), words.data(), int32_t(words.size()), 0);
    return s ? vmVal(s) : VmValue(E_VMerror);
}

// An image mask composites in the region engine as the fill of its set
// samples in the current colour, under the alpha, blend, soft mask and text
// in force; one that went down already is recorded as painted there.
int markImageMask(VmContext* ctx, TransparencyState* st, bool wentDown, DeviceNode* node) {
    TransparencyImage* im = st->currentImage;
    st->currentImage = nullptr;
    if (!im) return 0;
    // Rows within the band and the clip only.
    int failed = 0;
    ShapeObj* clip = clipShape(ctx, &failed);
    if (failed) {
        compFreeImage(ctx, im);
        return failed;
    }
    int32_t first = -0x3fffffff, end = 0x3fffffff;
    for (const ShapeObj* limit : {static_cast<const ShapeObj*>(st->bandRegion), static_cast<const ShapeObj*>(clip)})
        if (limit) {
            first = std::max(first, limit->ymin);
            end = std::min(end, limit->ymax);
        }
    VmValue made;
    try {
        made = imageMaskShape(ctx, im, first, end);
    } catch (const std::bad_alloc&) {
        made = VmValue(E_VMerror);
    }
    compFreeImage(ctx, im);
    if (vmIsCode(made)) return int(made);
    if (shapeIsEmpty(shapeOf(made))) {
        shapeReleaseRef(ctx, shapeOf(made));
        return 0;
    }
    dropPending(ctx, st);
    st->pendingShape = shapeOf(made);
    st->markDown = wentDown ? 1 : 0;
    const int e = recordMark(ctx, st, false, node);
    st->markDown = 0;
    dropPending(ctx, st);
    return e;
}

int backImageEnd(VmContext* ctx, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (!st) return devForwardImageEnd(ctx, node->next);
    if (st->capture) {
        st->capture = 0;
        return 0;
    }
    if (st->imageViaPattern) {
        st->imageViaPattern = 0;
        const int r = devForwardImageEnd(ctx, node->next);
        DeviceNode* patterns = patternDeviceBelow(node);
        const int t = patterns ? setPatternTarget(ctx, patterns, nullptr) : 0;
        return r && r != VM_NOTHANDLED ? r : t;
    }
    if (!active(st)) return devForwardImageEnd(ctx, node->next);
    const bool wentDown = st->imageDown != 0;
    if (st->imageDown) {
        st->imageDown = 0;
        if (const int r = devForwardImageEnd(ctx, node->next); r && r != VM_NOTHANDLED) return r;
    }
    if (st->engineImage && st->engineMask) {
        VmValue mask;
        try {
            mask = imageMaskShape(ctx, st->engineMask, -0x3fffffff, 0x3fffffff);
        } catch (const std::bad_alloc&) {
            mask = VmValue(E_VMerror);
        }
        compFreeImage(ctx, st->engineMask);
        st->engineMask = nullptr;
        if (vmIsCode(mask)) {
            compEngineImageDrop(st);
            return int(mask);
        }
        const int e = compEngineImageMask(ctx, st, shapeOf(mask));
        shapeReleaseRef(ctx, shapeOf(mask));
        if (e) {
            compEngineImageDrop(st);
            return e;
        }
    }
    if (st->engineImage) {
        st->markDown = st->engineImageDown;
        st->engineImageDown = 0;
        const int e = compEngineImageEnd(ctx, st, st->opaqueFill);
        st->markDown = 0;
        if (e) return e;
    }
    if (st->pageActive && !st->bandRegion && !(!wentDown && st->currentImage && maskCompositesHere(st, st->imageKind)))
        return 0;
    if ((st->flags & 2) && !(st->flags & 4)) st->imageDropped = 1;
    int e = 0;
    if (st->imageDropped) {
        compFreeImage(ctx, st->currentImage);
        st->currentImage = nullptr;
    } else {
        bool opaque = st->opaqueFill;
        if (st->imageMode == 1) {
            if (!st->captureHold) st->imageMode = 2;
            if (st->currentImage && st->imageKind != 0) st->currentImage->marked = 1;
        } else if (st->imageMode == 2) {
            if (!st->captureHold) st->imageMode = 0;
            opaque = false;
        }
        const int32_t alpha = int32_t(std::clamp(st->params.fillAlpha, 0.0f, 1.0f) * 32768.0f + 0.5f);
        if (st->imageKind != 0) {
            e = compSetPaintImage(ctx, st, alpha, opaque);
            if (!e) e = compAddImage(ctx, st, softMaskInForce(st));
        } else if (st->imageMode == 0 && compEngineLive(st)) {
            e = markImageMask(ctx, st, wentDown, node);
        } else {
            e = compSetPaint(ctx, st, alpha, opaque, 1);
            if (!e) e = compAddImageMask(ctx, st, softMaskInForce(st));
        }
        if (!e) e = renderSequential(ctx, st, node);
        if (!e && st->imageMode != 2) e = endImplicitGroup(ctx, st, node);
    }
    if (st->rowCapture) memFree(ctx, st->rowCapture);
    st->rowCapture = nullptr;
    st->rowCaptureSize = 0;
    if (e) return e;
    int32_t word = 0;
    const int r = devForwardControl(ctx, 0x1401b, &word, sizeof word, node->next);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The output's colour models, asked from the top of the chain, mark roles
// first: a profile block {bytes, size, identifier, channels} for 0x10a03 to
// 0x10a0c, {identifier, channels} for 0x10a10. The identifiers are kept; the
// engine registers its blending spaces from them when it is made.
void queryColourModels(VmContext* ctx, TransparencyState* st, int32_t* finalChannels) {
    struct ProfileAnswer {
        const uint8_t* bytes;
        int32_t size;
        int32_t index;
        int32_t channels;
    };
    static const int kCodes[11] = {0x10a06, 0x10a07, 0x10a08, 0x10a09, 0x10a0a, 0x10a0b,
                                   0x10a03, 0x10a04, 0x10a05, 0x10a0c, 0x10a10};
    *finalChannels = 0;
    for (const int code : kCodes) {
        if (code == 0x10a10) {
            int32_t answer[2] = {-1, 0};
            if (devControl(ctx, code, answer, sizeof answer) == 0 && answer[0] >= 0) {
                st->modelIds[10] = answer[0];
                *finalChannels = answer[1];
            }
            continue;
        }
        ProfileAnswer a{nullptr, 0, -1, 0};
        if (devControl(ctx, code, &a, sizeof a) == 0 && a.index >= 0) st->modelIds[code - 0x10a03] = a.index;
    }
}

int backOpen(VmContext* ctx, DeviceNode* node) {
    auto* st = static_cast<TransparencyState*>(memAllocZero(ctx, sizeof(TransparencyState)));
    if (!st) return E_VMerror;
    node->priv = st;
    st->node = node;
    st->fragmentMapThreshold = 750;
    if (const char* t = std::getenv("Q_FRAGMAP_THRESH")) st->fragmentMapThreshold = int32_t(std::atol(t));
    if (const char* t = std::getenv("Q_RENDER_GENERAL_IMAGEMASK_LAYERS"))
        if (std::atol(t) != 0) st->flags |= 8;
    if (upBool(ctx, upBoolIndex("Enable16BitTransparency"))) node->desc->flags |= kFlag16Bit;
    else node->desc->flags &= ~kFlag16Bit;
    resetParams(st);
    st->objectFlags = 0;
    st->patternKind = 0;
    st->patternFillMode = 1;
    st->nesting = 0;
    st->groupFillAlpha = st->groupStrokeAlpha = 1.0f;
    // Pushed rather than inserted under a display list: composite at once.
    bool inserted = false;
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->flags & kFlagBack) inserted = true;
    if (!inserted) {
        st->directMode = 1;
        st->pageActive = 1;
    }
    st->renderingIntent = nameSystem(ctx, SN_Default);
    for (int32_t& id : st->modelIds) id = -1;
    GsState* gs = gsCurrent(ctx);
    const uint8_t model = gs && gs->pd ? gs->pd->colourModel : 0;
    st->deviceModel = model == 1 ? 3 : model == 2 ? 1 : 4;
    st->deviceComponents = int32_t(st->deviceModel);
    st->pageGroupModel = st->deviceModel;
    st->pageGroupComponents = st->deviceComponents;
    int32_t finalChannels = 0;
    queryColourModels(ctx, st, &finalChannels);
    // A job's blend space may give way to the output's final profile.
    if (st->modelIds[10] > 0 && upBool(ctx, upBoolIndex("OverrideJobBlendSpace")) &&
        (finalChannels == 1 || finalChannels == 3 || finalChannels == 4)) {
        st->pageGroupModel = uint32_t(finalChannels);
        st->pageGroupComponents = finalChannels;
    }
    compUpdateOpaqueFlags(ctx, st);
    // Whether an output below keeps the text: it then gets every glyph run
    // again, invisible, in a Separation "None" (CMYK alternate) colour.
    int r = devForwardControl(ctx, kControlTextPreservation, &st->textPreservation, sizeof st->textPreservation,
                              node->next);
    if (r == VM_NOTHANDLED) r = 0;
    if (r == 0 && st->textPreservation) {
        ctx->g->flags |= GF_TEXTPRESERVED;
        auto* c = static_cast<ColourRecord*>(memAllocZero(ctx, sizeof(ColourRecord)));
        if (!c) return E_VMerror;
        c->family = FAM_SEPARATION | FAM_CMYK;
        c->profileIndex = -1;
        c->space = VM_NULL;
        c->colorantName = nameFromCString(ctx, "None");
        for (uint16_t& v : c->deviceValues) v = kColourOne;
        st->replacementColour = c;
    } else if (r != 0) {
        st->textPreservation = 0;
    }
    st->colourSwapped = -1;
    return r;
}

int backClose(VmContext* ctx, DeviceNode* node) {
    if (TransparencyState* st = stateOf(node)) {
        releaseState(ctx, st);
        memFree(ctx, st);
        node->priv = nullptr;
    }
    // The text layers' unions leave the shape operations' scratch behind, as the engine's reset does.
    shapeSetScratchRelease(ctx);
    return 0;
}

// The limited region: every tile whose skip byte is 0, rows last to first.
int buildLimitedRegion(VmContext* ctx, TransparencyState* st) {
    if (st->limitedRegion) shapeReleaseRef(ctx, st->limitedRegion);
    st->limitedRegion = nullptr;
    ShapeObj* region = nullptr;
    for (int32_t r = st->tiles ? st->rows - 1 : -1; r >= 0; --r)
        for (int32_t c = 0; c < st->columns; ++c) {
            if (st->tiles[size_t(r) * size_t(st->columns) + size_t(c)].skip) continue;
            const int64_t x0 = int64_t(st->originX) + (int64_t(c) << st->columnShift);
            const int64_t y0 = int64_t(st->originY) + (int64_t(r) << st->rowShift);
            const VmValue tile = shapeRect(ctx, int32_t(x0), int32_t(y0), int32_t(std::min<int64_t>(x0 + st->tileWidth, INT32_MAX)),
                                           int32_t(std::min<int64_t>(y0 + st->tileHeight, INT32_MAX)));
            if (vmIsCode(tile)) {
                if (region) shapeReleaseRef(ctx, region);
                return int(tile);
            }
            if (!region) {
                region = shapeOf(tile);
                continue;
            }
            const VmValue u = shapeUnion(ctx, region, shapeOf(tile), 0);
            shapeReleaseRef(ctx, shapeOf(tile));
            shapeReleaseRef(ctx, region);
            if (vmIsCode(u)) return int(u);
            region = shapeOf(u);
        }
    if (!region) {
        const VmValue none = shapeEmpty(ctx);
        if (vmIsCode(none)) return int(none);
        region = shapeOf(none);
    }
    st->limitedRegion = region;
    return 0;
}

int backBeginPage(VmContext* ctx, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (!st || !(st->flags & 1)) return devForwardBeginPage(ctx, node->next);
    st->allColorantsPresent = 0;
    // Below a page list the band being played is the page's window.
    int32_t bandFirst = 0, bandEnd = 0;
    const bool banded = !st->directMode && gsDeviceBand(ctx, &bandFirst, &bandEnd);
    if (banded) {
        int32_t e[4];
        float res[2];
        pageExtent(ctx, e, res);
        // A page device without a page rectangle: the band walk's page is
        // the clip's bounds, and so is the band's width here (else every
        // mark of the band was cut to nothing).
        if (e[1] <= e[0] + 1)
            if (PathObj* c = gsCurrent(ctx)->clip) {
                if (!(c->boundsState & PB_VALID)) pathComputeBBox(ctx, c);
                if (std::isfinite(c->bounds[0]) && std::isfinite(c->bounds[1]) && c->bounds[1] > c->bounds[0] &&
                    std::fabs(c->bounds[0]) < 1e9f && std::fabs(c->bounds[1]) < 1e9f) {
                    e[0] = int32_t(std::floor(c->bounds[0]));
                    e[1] = int32_t(std::ceil(c->bounds[1]));
                }
            }
        st->window[0] = e[0];
        st->window[1] = bandFirst;
        st->window[2] = e[1];
        st->window[3] = bandEnd;
    }
    st->firstRow = std::max(0, int32_t((int64_t(st->window[1]) - st->originY) >> st->rowShift));
    st->lastRow = int32_t((int64_t(st->window[3]) - st->originY - 1) >> st->rowShift);
    if (st->bandRegion) shapeReleaseRef(ctx, st->bandRegion);
    st->bandRegion = nullptr;
    st->currentColumn = -1;
    if (st->tiles) {
        const bool sequential = sequentialAnswer(ctx);
        if (sequential || upBool(ctx, upBoolIndex("TransAutoTileSize"))) {
            const float density = ctx->up.reals[7];  // TransLimitDensityOfTile
            const uint32_t objects = uint32_t(upInt(ctx, UPI_TransLimitObjectsInTile));
            const uint32_t images = uint32_t(upInt(ctx, UPI_TransLimitImagesInTile));
            for (int32_t r = std::min(st->lastRow, st->rows - 1); r >= std::max(0, st->firstRow); --r)
                for (int32_t c = 0; c < st->columns; ++c) {
                    TransparencyTile& t = st->tiles[size_t(r) * size_t(st->columns) + size_t(c)];
                    // A tile nothing was painted in has no box: its density is 0.
                    const double area = t.maxX > t.minX && t.maxY > t.minY
                                            ? double(t.maxX - t.minX) * double(t.maxY - t.minY)
                                            : 0.0;
                    const double painted = area > 0 ? double(t.painted) / area : 0.0;
                    if (density > painted && t.objectCount < objects && t.imageCount < images) t.sequential = 0;
                }
        }
    }
    st->currentRow = st->lastRow;
    if (const int e = compStartPage(ctx, st)) return e;
    if (st->limitedRegionWanted)
        if (const int e = buildLimitedRegion(ctx, st)) return e;
    st->currentGroup = nullptr;
    compFreeGroups(ctx, st, 0);
    resetParams(st);
    st->groupFillAlpha = st->groupStrokeAlpha = 1.0f;
    if (!compOpenPageGroup(ctx, st, st->pageGroupModel, st->pageGroupA, st->pageGroupB, 6)) return E_VMerror;
    st->pageActive = 1;
    compUpdateOpaqueFlags(ctx, st);
    st->colourSwapped = 0;
    if (banded) {
        const int32_t band[4] = {st->window[0], st->window[1], st->window[2], st->window[3]};
        if (const int e = trSetBandRegion(ctx, st, band)) return e;
    }
    const int r = devForwardBeginPage(ctx, node->next);
    if (r && r != VM_NOTHANDLED) return r;
    // The walk's own beginPage of a band's play (the output device's page
    // set-up sends others while a band is out).
    if (banded && st->bandTiles && (node->desc->state & DEVS_BAND_BEGIN))
        if (const int e = beginBandPlay(ctx, st, node)) return e;
    return r;
}

// The chain is handed the instance itself; a dictionary holds its instance.
const PatternInstanceHead* patternOf(VmValue pattern) {
    return vmIsType(pattern, VT_PATTERN) ? reinterpret_cast<const PatternInstanceHead*>(uintptr_t(pattern))
           : vmIsType(pattern, VT_DICT)  ? colourPatternInstance(pattern)
                                         : nullptr;
}

void notePattern(TransparencyState* st, VmValue pattern) {
    const PatternInstanceHead* pi = patternOf(pattern);
    st->patternKind = pi ? pi->patternType : 0;
    if (pi) st->patternFillMode = 1;
}

// The pattern kind is kept; the chain's default pattern handling below takes the space.
int backSetColourSpace(VmContext* ctx, int change, VmValue space, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (active(st)) notePattern(st, space);
    return devForwardSetColourSpace(ctx, change, space, node->next);
}

// Whether the device right above is a page list taking the page's images.
bool belowImageSink(VmContext* ctx, const DeviceNode* node) {
    int guard = 0;
    for (DeviceNode* n = devHead(ctx); n && ++guard < 1000; n = n->next)
        if (n->next == node) return (n->flags & DEV_IMAGE_SINK) != 0;
    return false;
}

int backControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node) {
    TransparencyState* st = stateOf(node);
    if (code == 0x1400b) return VM_NOTHANDLED;
    if (code == 0x1401F && st) {
        // The page runner asks whether the page runs in tile passes.
        st->tilePasses = 0;
        st->tilePass = 0;
        st->tileAreaClipped = 0;
        if (st->directMode && g_tilePasses.load() && block && size == sizeof(int32_t)) {
            const int32_t one = 1;
            std::memcpy(block, &one, sizeof one);
            st->tilePasses = 1;
            st->tileComplexityLimit = g_tileLimit.load();
            return 0;
        }
        return devForwardControl(ctx, code, block, size, node->next);
    }
    if (!st || !(st->flags & 1)) return devForwardControl(ctx, code, block, size, node->next);
    switch (code) {
    case 7:
        // The models registered since go; those of an open group wait for it to close.
        compEngineRestore(ctx, st);
        break;
    case 2:
        // Banded: the region flush comes down from the top of the chain.
        // Right below a page list that takes the page's images the band walk
        // flushes after each band's play instead: one sent from here would be
        // recorded and played in every band once more.
        if (!st->directMode && !belowImageSink(ctx, node)) {
            const int r = devControl(ctx, 0x14002, block, size);
            if (r && r != VM_NOTHANDLED) return r;
        } else if (const int e = compFlushRegion(ctx, st, block, node->next, true)) {
            return e;
        }
        break;
    case 0x1401e:
        // The analysis pass of a page run in tile passes is over (the front
        // devices went with that pass): the first area is painted next.
        if (st->tilePasses && st->tilePass == 0) {
            if (const int e = restartFrontPage(ctx, st, true)) return e;
            int again = 0;
            return beginTileArea(ctx, st, false, node->next, &again);
        }
        break;
    case 0x14002: {
        st->currentTileSequential = 0;
        const int r = compFlushRegion(ctx, st, block, node->next, true);
        if (!r && !st->directMode && st->bandTiles && st->bandPlays > 0) return endBandPlay(ctx, st, node);
        if (r || !st->tilePasses || !st->tilePass) return r;
        return endTilePass(ctx, st, block, size, node);
    }
    case 3: {
        st->flags &= ~1u;
        dropBandAreas(ctx, st);
        compEngineDiscard(ctx, st);
        st->argument9 = nullptr;
        spotListReset(ctx, st);
        if (st->tiles) memFree(ctx, st->tiles);
        st->tiles = nullptr;
        int32_t word = 0;
        if (const int r = devForwardControl(ctx, 0x14020, &word, sizeof word, node->next); r && r != VM_NOTHANDLED)
            return r;
        compFreePageObjects(ctx, st);
        break;
    }
    case 9: {
        const int r = devForwardControl(ctx, code, block, size, node->next);
        st->argument9 = block;
        return r;
    }
    case 33:
        compFreePageObjects(ctx, st);
        break;
    case 13: {
        // initclip in a band's area play: the page's clip within the area, or
        // the play would paint (and composite) the rest of the band again.
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r && r != VM_NOTHANDLED) return r;
        if (st->directMode || !st->bandClip || !block || size != sizeof(PathObj*)) return r;
        return keepInitialClipToArea(ctx, st, static_cast<PathObj**>(block));
    }
    case 51:
        return processBlendAnswer(ctx, st, block, size);
    case 0x10001:
    case 0x10003:
        if (const int e = reinstallFronts(ctx)) return e;
        break;
    case 0x10007:
    case 0x10307:
        return 0;
    case 0x10304: {
        if (!block || size < 4 * sizeof(int32_t)) return 0;
        if (!st->bandRegion || (st->pageActive && st->opaqueFill && st->opaqueStroke)) return 0;
        auto* r = static_cast<int32_t*>(block);
        r[0] = std::max(r[0], st->window[0] - 1);
        r[1] = std::max(r[1], st->window[1] - 1);
        r[2] = std::min(r[2], st->window[2] + 1);
        r[3] = std::min(r[3], st->window[3] + 1);
        r[0] = std::min(r[0], r[2]);
        r[1] = std::min(r[1], r[3]);
        return 0;
    }
    case 0x10308:
        if (st->imageMode == 1) st->imageMode = 2;
        else if (st->imageMode == 2) st->imageMode = 0;
        return 0;
    case 0x10301:
        notePattern(st, block && size >= sizeof(VmValue) ? *static_cast<const VmValue*>(block) : VM_NULL);
        break;
    case 0x12021: {
        // A pattern space handed over while the pattern device paints a
        // stroke: the graphics state takes the block's reference (its slot
        // is emptied), and the pattern goes to the chain's pattern handling.
        if (st->patternFillMode != 0 || !block || size < sizeof(VmValue)) break;
        auto* slot = static_cast<VmValue*>(block);
        const VmValue pattern = *slot;
        *slot = VM_NULL;
        ColourRecord& colour = gsCurrent(ctx)->colour;
        objRelease(ctx, colour.pattern);
        colour.pattern = pattern;
        if (!st->currentGroup) return devForwardSetColourSpace(ctx, 0, pattern, node->next);
        notePattern(st, pattern);
        return devSetPatternDevice(ctx, pattern, 0, node);
    }
    case 0x10401:
        ++st->textDepth;
        break;
    case 0x10402:
        if (st->textDepth) --st->textDepth;
        break;
    case 0x10604:
        st->renderingIntent = block && size >= sizeof(VmValue) && vmIsName(*static_cast<VmValue*>(block))
                                  ? *static_cast<VmValue*>(block)
                                  : nameSystem(ctx, SN_Default);
        compEngineIntent(st);
        break;
    case 0x10a01:
        return blendModelAnswer(ctx, st, block, size);
    case 0x10602: {
        const int r = devForwardControl(ctx, code, block, size, node->next);
        if (r == 0)
            if (const int e = compRegisterColourModel(ctx, st, block, size)) return e;
        return r;
    }
    case 0x10a0f: {
        // The paint colour of what follows: the colorants it overprints.
        const auto* c = block && size >= sizeof(ColourRecord) ? static_cast<const ColourRecord*>(block) : nullptr;
        TransparencyOverprint& op = st->overprint;
        compOverprintReset(ctx, &op, c);
        if (c && upBool(ctx, UPB_SimulateOverprint)) {
            const VmValue* names = nullptr;
            int count = 0;
            if (c->family & FAM_SEPARATION) {
                names = &c->colorantName;
                count = 1;
            } else if ((c->family & FAM_DEVICEN) && c->names) {
                names = c->names;
                count = c->colorantCount;
            }
            for (int i = 0; i < count; ++i)
                if (vmIsName(vmLiteral(names[i])))
                    if (const int e = compOverprintAddColorant(ctx, st, &op, vmLiteral(names[i]))) return e;
            if ((gsCurrent(ctx)->sp.paintFlags & PF_OVERPRINT) && op.mode == 0 && op.colorantCount > 0)
                op.flags |= 4;
        }
        break;
    }
    case 0x14001: {
        if (!block || size < sizeof(TransparencyParams)) return E_rangecheck;
        if (st->textDepth < 2 && st->layerPending)
            if (const int e = trFlushTextLayer(ctx, st, node)) return e;
        const TransparencyParams p = *static_cast<const TransparencyParams*>(block);
        compSetParams(ctx, st, &p);
        if (st->patternFillMode == 0 && st->knockoutGroupOpen && st->params.textKnockout &&
            st->params.fillAlpha == st->params.strokeAlpha) {
            // A new knockout group with the new parameters as its own.
            if (const int e = closeTextKnockoutGroup(ctx, st, node)) return e;
            compSetParams(ctx, st, &p);
            if (const int e = openTextKnockoutGroup(ctx, st, 33)) return e;
        }
        return 0;
    }
    case 0x14003: {
        const auto* w = static_cast<const int32_t*>(block);
        if (!w || size < 3 * sizeof(int32_t)) return E_rangecheck;
        const bool pattern = st->patternPaintPending != 0;
        const TransparencyParams outer = st->params;
        TransparencyGroup* g = compBeginGroup(ctx, st, w[0], w[1], w[2]);
        if (!g) return E_VMerror;
        if (pattern) {
            // A pattern paints as one object: the group takes the alpha, blend
            // and soft mask of the fill, its marks paint plainly inside it
            // (else the alpha would count twice), and the fill's come back at
            // its end.
            g->patternGroup = 1;
            g->outerParams = outer;
            TransparencyParams inner = plainInside(outer);
            compSetParams(ctx, st, &inner);
        }
        return 0;
    }
    case 0x14004: {
        // The soft mask's number in the block, or (with no size) as the block word itself.
        int32_t number = 0;
        if (block && size >= sizeof number) std::memcpy(&number, block, sizeof number);
        else if (size == 0) number = int32_t(reinterpret_cast<intptr_t>(block));
        TransparencyGroup* ending = st->currentGroup;
        const int e = compEndGroup(ctx, st, &number, node);
        if (!e && ending && ending->patternGroup) {
            ending->patternGroup = 0;
            compSetParams(ctx, st, &ending->outerParams);
        }
        return e;
    }
    case 0x14000:
        if (st->tiles && st->currentColumn >= 0 && st->currentRow >= 0 && st->currentColumn < st->columns &&
            st->currentRow < st->rows)
            st->currentTileSequential = st->tiles[st->currentRow * st->columns + st->currentColumn].sequential;
        break;
    case 0x14008: {
        TransparencyGroup* g = st->currentGroup;
        if (!g) return 0;
        void* copy = nullptr;
        if (block && size) {
            copy = memAlloc(ctx, size);
            if (!copy) return E_VMerror;
            std::memcpy(copy, block, size);
        }
        if (g->side) memFree(ctx, g->side);
        g->side = copy;
        g->sideSize = copy ? size : 0;
        return 0;
    }
    case 0x14006:
        st->imageMode = block && size ? *static_cast<const uint8_t*>(block) : 0;
        if (st->imageMode == 0) {
            if (st->captureBuffer) memFree(ctx, st->captureBuffer);
            st->captureBuffer = nullptr;
            st->capture = 0;
        }
        return 0;
    case 0x14007:
        st->capture = 1;
        return 0;
    case 0x14009:
        ++st->textDepth;
        if (st->layerPending)
            if (const int e = trFlushTextLayer(ctx, st, node)) return e;
        if (st->params.fillAlpha == st->params.strokeAlpha && !st->knockoutGroupOpen && st->params.textKnockout)
            return openTextKnockoutGroup(ctx, st, 33);
        return 0;
    case 0x1400a:
        return st->layerPending ? trFlushTextLayer(ctx, st, node) : 0;
    case 0x1400c:
        if (st->textDepth) --st->textDepth;
        if (st->layerPending)
            if (const int e = trFlushTextLayer(ctx, st, node)) return e;
        if (st->knockoutGroupOpen) return closeTextKnockoutGroup(ctx, st, node);
        return 0;
    case 0x1400d:
    case 0x1400e:
        st->patternFillMode = code == 0x1400e ? 1 : 0;
        // Below a page list a pattern paint comes back as the marks its
        // painter recorded, the notice first: the group it opens next takes
        // the paint's alpha, as one this device sends to the pattern device.
        if (!st->directMode) st->patternPaintPending = 1;
        break;
    case 0x1400f: {
        uint8_t* copy = nullptr;
        if (block && size) {
            copy = static_cast<uint8_t*>(memAlloc(ctx, size));
            if (!copy) return E_VMerror;
            std::memcpy(copy, block, size);
        }
        if (st->glyphTextData) memFree(ctx, st->glyphTextData);
        st->glyphTextData = copy;
        st->glyphTextLength = uint32_t(size);
        break;
    }
    case 0x14015:
        st->block15 = block;
        break;
    case 0x14024:
        if (block && size) *static_cast<uint8_t*>(block) = uint8_t(groupFlag8Open(st));
        return 0;
    case 0x20001:
        ++st->nesting;
        break;
    case 0x20002:
        if (st->nesting > 0) --st->nesting;
        break;
    default:
        break;
    }
    return devForwardControl(ctx, code, block, size, node->next);
}

// A capture chain's back end, or a band player's, starts from the state of
// the one it copies, and composites on the same road (banded or direct). The
// source is only read: band players copy one master state at once.
int backCopyState(VmContext* ctx, int, DeviceNode* source, DeviceNode* node) {
    TransparencyState* from = source ? static_cast<TransparencyState*>(source->priv) : nullptr;
    TransparencyState* to = node ? stateOf(node) : nullptr;
    if (!from || !to || from == to) return 0;
    TransparencyTile* grid = nullptr;
    if (from->tiles) {
        const size_t n = size_t(from->columns) * size_t(from->rows);
        grid = static_cast<TransparencyTile*>(memAlloc(ctx, n * sizeof(TransparencyTile)));
        if (!grid) return E_VMerror;
        std::memcpy(grid, from->tiles, n * sizeof(TransparencyTile));
    }
    to->flags = (to->flags & ~1u) | (from->flags & 1u);
    to->params = from->params;
    to->groupFillAlpha = from->groupFillAlpha;
    to->groupStrokeAlpha = from->groupStrokeAlpha;
    to->opaqueFill = from->opaqueFill;
    to->opaqueStroke = from->opaqueStroke;
    to->directFill = from->directFill;
    to->directStroke = from->directStroke;
    to->noneColour = from->noneColour;
    to->objectFlags = from->objectFlags;
    if (to->tiles) memFree(ctx, to->tiles);
    to->tiles = grid;
    to->columns = from->columns;
    to->rows = from->rows;
    to->tileWidth = from->tileWidth;
    to->tileHeight = from->tileHeight;
    to->columnShift = from->columnShift;
    to->rowShift = from->rowShift;
    to->originX = from->originX;
    to->originY = from->originY;
    to->firstRow = from->firstRow;
    to->lastRow = from->lastRow;
    to->currentColumn = from->currentColumn;
    to->currentRow = from->currentRow;
    std::memcpy(to->window, from->window, sizeof to->window);
    dropPending(ctx, to);
    if (from->pendingPath) {
        pathRetain(from->pendingPath);
        to->pendingPath = from->pendingPath;
        to->pendingRule = from->pendingRule;
    }
    std::memcpy(to->modelIds, from->modelIds, sizeof to->modelIds);
    to->pageGroupModel = from->pageGroupModel;
    to->pageGroupComponents = from->pageGroupComponents;
    to->deviceModel = from->deviceModel;
    to->deviceComponents = from->deviceComponents;
    to->imageRowFirst = from->imageRowFirst;
    to->imageRowEnd = from->imageRowEnd;
    to->imageColumnOffset = from->imageColumnOffset;
    to->imageRowSize = from->imageRowSize;
    to->imageCursor = from->imageCursor;  // the window's output cursor goes with it
    spotListReset(ctx, to);
    if (from->spotCount > 0) {
        to->spots = static_cast<VmValue*>(memAlloc(ctx, size_t(from->spotCount) * sizeof(VmValue)));
        if (!to->spots) return E_VMerror;
        std::memcpy(to->spots, from->spots, size_t(from->spotCount) * sizeof(VmValue));
        to->spotCount = to->spotCapacity = from->spotCount;
    }
    to->paintAlpha = from->paintAlpha;
    to->paintOpaque = from->paintOpaque;
    to->directMode = from->directMode;
    to->pageActive = from->pageActive;
    return 0;
}

DeviceDescriptor makeFront() {
    DeviceDescriptor d{};
    d.name = "@transparencyfront";
    d.flags = kFlagFront;
    d.setColour = frontSetColour;
    d.setPath = frontSetPath;
    d.setShape = frontSetShape;
    d.fill = frontFill;
    d.stroke = frontStroke;
    d.glyphMasks = frontGlyphMasks;
    d.imageBegin = frontImageBegin;
    d.open = frontOpen;
    d.close = frontClose;
    d.form = frontForm;
    d.setColourSpace = frontSetColourSpace;
    d.linearBlend = frontLinearBlend;
    d.radialBlend = frontRadialBlend;
    d.control = frontControl;
    return d;
}

DeviceDescriptor makeFront2() {
    DeviceDescriptor d{};
    d.name = "@transparencyfront2";
    d.flags = kFlagFront2;
    d.glyphMasks = front2GlyphMasks;
    d.control = front2Control;
    return d;
}

DeviceDescriptor makeBack() {
    DeviceDescriptor d{};
    d.name = "@transparency";
    d.flags = 0x12400000;
    d.setColour = backSetColour;
    d.setOverprint = backSetOverprint;
    d.setPath = frontSetPath;
    d.setShape = frontSetShape;
    d.fill = backFill;
    d.stroke = backStroke;
    d.clip = backClip;
    d.glyphMasks = backGlyphMasks;
    d.imageBegin = backImageBegin;
    d.imageEnd = backImageEnd;
    d.imageData = backImageData;
    d.open = backOpen;
    d.close = backClose;
    d.beginPage = backBeginPage;
    d.setColourSpace = backSetColourSpace;
    d.linearBlend = backLinearBlend;
    d.radialBlend = backRadialBlend;
    d.control = backControl;
    d.copyState = backCopyState;
    return d;
}

}  // namespace

const DeviceDescriptor kDevTransparencyFront = makeFront();
const DeviceDescriptor kDevTransparencyFront2 = makeFront2();
const DeviceDescriptor kDevTransparency = makeBack();

void transparencyDevicesRegister() {
    devAddBuiltin(&kDevTransparencyFront);
    devAddBuiltin(&kDevTransparencyFront2);
    devAddBuiltin(&kDevTransparency);
}

TransparencyState* trFindState(VmContext* ctx) {
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (named(n, "@transparency")) return stateOf(n);
    return nullptr;
}

int trInstallDevices(VmContext* ctx) {
    const DeviceDescriptor* front = devFindDescriptor(ctx, "@transparencyfront");
    const DeviceDescriptor* front2 = devFindDescriptor(ctx, "@transparencyfront2");
    const DeviceDescriptor* back = devFindDescriptor(ctx, "@transparency");
    // A registration is a copy: "@null" is known by its name and flag, not its address.
    auto isNull = [](const DeviceDescriptor* d) {
        return !d || (d->flags & DEV_NULL) || (d->name && std::strcmp(d->name, "@null") == 0);
    };
    if (isNull(front) || isNull(front2) || isNull(back)) return 0;
    DeviceNode* list = nullptr;
    for (DeviceNode* n = devHead(ctx); n; n = n->next)
        if (n->flags & kFlagListBelow) {
            list = n;
            break;
        }
    if (list && list->next) {
        if ((list->next->flags & kFlagBack) && list->next->next) devRemoveNode(ctx, list->next);
        if (const int e = devInsertAt(ctx, back, list->next)) return e;
    } else if (const int e = devPush(ctx, back)) {
        return e;
    }
    if (const int e = devPush(ctx, front2)) return e;
    return devPush(ctx, front);
}

TrTileAxis trTileAxis(int32_t pageSize, float resolution, int32_t parameter, bool forcePage, bool capAtParameter0,
                      bool autoSize, bool sequential, bool single) {
    TrTileAxis t{128, 7, 1};
    pageSize = std::max(1, pageSize);
    double target;
    if (forcePage || parameter == -1) target = pageSize;
    else if (parameter == 0) target = resolution;
    else target = double(parameter) * resolution;
    // Past 2^30 a tile would overflow the shifts of the grid.
    while (t.size < target && t.shift < 30) {
        if (capAtParameter0 && t.size >= 1000) break;
        t.size <<= 1;
        ++t.shift;
    }
    auto across = [&]() { return (int64_t(pageSize) - 1 + t.size) >> t.shift; };
    if (autoSize && t.size < 1000) {
        if (across() > 50) {
            t.size <<= 2;
            t.shift += 2;
        } else if (across() > 20) {
            t.size <<= 1;
            ++t.shift;
        }
    }
    if (sequential && t.size < 1000)
        while (across() > 5 && t.size < 1000) {
            t.size <<= 1;
            ++t.shift;
        }
    t.count = single ? 1 : int32_t(across());
    return t;
}

int trSetupTileGrid(VmContext* ctx, TransparencyState* st, DeviceNode*) {
    if (st->tiles) return 0;
    int32_t e[4];
    float res[2];
    pageExtent(ctx, e, res);
    const bool sequential = sequentialAnswer(ctx);
    const bool autoSize = upBool(ctx, upBoolIndex("TransAutoTileSize"));
    const int32_t pw = e[1] - e[0], ph = e[3] - e[2];
    const int32_t wp = upInt(ctx, UPI_TransparencyTileWidth), hp = upInt(ctx, UPI_TransparencyTileHeight);
    const TrTileAxis x = trTileAxis(pw, res[0], wp, st->directMode != 0, !st->directMode && wp == 0, autoSize,
                                    sequential, st->directMode != 0);
    const TrTileAxis y = trTileAxis(ph, res[1], hp, false, hp == 0, autoSize, sequential, false);
    st->tileWidth = x.size;
    st->columnShift = x.shift;
    st->columns = x.count;
    st->tileHeight = y.size;
    st->rowShift = y.shift;
    st->rows = y.count;
    if (GsState* gs = gsCurrent(ctx); gs && gs->pd) gs->pd->transparencyTileHeight = y.size;
    st->originX = e[0];
    st->originY = e[2];
    if (const int32_t rem = std::max(1, ph) % y.size) st->originY -= y.size - rem;
    const uint64_t n = uint64_t(st->columns) * uint64_t(st->rows);
    if (n == 0 || n > (uint64_t(1) << 24)) return E_limitcheck;
    st->tiles = static_cast<TransparencyTile*>(memAllocZero(ctx, size_t(n) * sizeof(TransparencyTile)));
    if (!st->tiles) return E_VMerror;
    // The painted boxes and marks are read only by the page start's density
    // test, which runs under the same two switches.
    for (uint64_t i = 0; (autoSize || sequential) && i < n; ++i) {
        TransparencyTile& t = st->tiles[i];
        t.minX = e[1];
        t.maxX = e[0];
        t.minY = e[3];
        t.maxY = e[2];
        t.sequential = sequential ? 1 : 0;
        t.other = 1;
    }
    st->window[0] = e[0];
    st->window[1] = e[2];
    st->window[2] = e[1];
    st->window[3] = e[3];
    return 0;
}

int trSeparationInBlendSpace(VmContext* ctx, TransparencyState* st, VmValue name, DeviceNode* node) {
    // While the page is flushed every colourant is kept: the composited
    // output's colours are the page's own.
    if (st && (st->allColorantsPresent || compEngineFlushing(st))) return 0;
    uint32_t family = 0;
    if (nameIs(name, "Cyan") || nameIs(name, "Magenta") || nameIs(name, "Yellow") || nameIs(name, "Black")) family = 4;
    else if (nameIs(name, "Red") || nameIs(name, "Green") || nameIs(name, "Blue")) family = 3;
    else if (nameIs(name, "Gray")) family = 1;
    if (family) {
        if (!st) return E_rangecheck;
        if ((st->pageGroupModel & ~0x10000u) != family) return E_rangecheck;
        for (TransparencyGroup* g = st->currentGroup; g; g = g->parent)
            if ((g->model & ~0x10000u) != family) return E_rangecheck;
        return 0;
    }
    VmValue n = name;
    const int r = devForwardControl(ctx, 0x10607, &n, sizeof n, node->next);
    return r == VM_NOTHANDLED ? E_rangecheck : 0;
}

int spotRegisterColorants(VmContext* ctx, TransparencyState* st, const ColourRecord* colour, int reason) {
    if (!st || !colour || reason == 1) return 0;
    const VmValue* names = nullptr;
    int count = 0;
    if (colour->family & FAM_SEPARATION) {
        names = &colour->colorantName;
        count = 1;
    } else if ((colour->family & FAM_DEVICEN) && colour->names) {
        names = colour->names;
        count = colour->colorantCount;
    }
    for (int i = 0; i < count; ++i) {
        const VmValue name = vmLiteral(names[i]);
        // All and None are no inks of their own.
        if (!vmIsName(name) || colourProcessIndex(ctx, name) != -1 || nameIs(name, "None")) continue;
        bool listed = false;
        for (int32_t k = 0; k < st->spotCount && !listed; ++k) listed = st->spots[k] == name;
        if (listed) continue;
        if (st->spotCount == st->spotCapacity) {
            if (st->spotCapacity > (1 << 20)) return E_limitcheck;
            const int32_t grown = st->spotCapacity ? 2 * st->spotCapacity : 8;
            auto* more = static_cast<VmValue*>(memAlloc(ctx, size_t(grown) * sizeof(VmValue)));
            if (!more) return E_VMerror;
            if (st->spotCount) std::memcpy(more, st->spots, size_t(st->spotCount) * sizeof(VmValue));
            memFree(ctx, st->spots);
            st->spots = more;
            st->spotCapacity = grown;
        }
        st->spots[st->spotCount++] = name;
    }
    return 0;
}

void spotListReset(VmContext* ctx, TransparencyState* st) {
    memFree(ctx, st->spots);
    st->spots = nullptr;
    st->spotCount = st->spotCapacity = 0;
}

int trFlushTextLayer(VmContext* ctx, TransparencyState* st, DeviceNode* node) {
    if (st->params.fillAlpha == st->params.strokeAlpha && st->textDepth > 0 && !st->knockoutGroupOpen &&
        st->params.textKnockout)
        if (const int e = openTextKnockoutGroup(ctx, st, 1)) return e;
    st->layerPending = 0;
    TransparencyTextLayer* layer = st->pendingLayer;
    st->pendingLayer = nullptr;
    if (!layer) return 0;
    int e = compLayerShape(ctx, layer);
    ShapeObj* s = layer->shape;
    bool own = false;
    if (ShapeObj* clip = e ? nullptr : clipShape(ctx, &e)) {
        const VmValue v = shapeIntersect(ctx, s, clip, 0);
        if (vmIsCode(v)) e = int(v);
        else {
            s = shapeOf(v);
            own = true;
        }
    }
    if (!e && !shapeIsEmpty(s) && s->xmin < st->window[2] && st->window[0] < s->xmax && s->ymin < st->window[3] &&
        st->window[1] < s->ymax) {
        ShapeObj* keep = layer->shape;
        layer->shape = s;
        if (softMaskInForce(st)) {
            e = compEmitLayer(ctx, st, layer, 1);
        } else {
            const float a = layer->kind == 1 ? st->params.strokeAlpha : st->params.fillAlpha;
            e = compSetPaint(ctx, st, int32_t(std::clamp(a, 0.0f, 1.0f) * 32768.0f + 0.5f),
                             layer->kind == 1 ? st->opaqueStroke : st->opaqueFill, 1);
            if (!e) e = compEmitLayer(ctx, st, layer, 0);
            if (!e) e = renderSequential(ctx, st, node);
            if (!e) e = endImplicitGroup(ctx, st, node);
        }
        layer->shape = keep;
    }
    if (own) shapeReleaseRef(ctx, s);
    compFreeLayer(ctx, layer);
    return e;
}

void trSetTilePasses(bool on, uint32_t complexityLimit) {
    g_tileLimit.store(complexityLimit);
    g_tilePasses.store(on);
}

uint64_t trTilePassesBegun() { return g_tilePassesBegun.load(); }

int trSetBandRegion(VmContext* ctx, TransparencyState* st, const int32_t* rect) {
    if (st->bandRegion) shapeReleaseRef(ctx, st->bandRegion);
    st->bandRegion = nullptr;
    if (!rect) return 0;
    const VmValue v = shapeRect(ctx, rect[0], rect[1], rect[2], rect[3]);
    if (vmIsCode(v)) return int(v);
    st->bandRegion = shapeOf(v);
    std::memcpy(st->window, rect, sizeof st->window);
    return 0;
}
