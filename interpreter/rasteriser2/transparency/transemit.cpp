// Composited regions down the chain: a uniform result is painted as the
// region's own object in its composited colour, any other as an 8- or 16-bit
// image of the composite pixels; marks flagged for direct repainting are
// painted again with their own colour.
#include <cstring>

#include "graphics.h"
#include "transparency.h"

namespace {

constexpr int kControlBracketOpen = 0x20001;
constexpr int kControlBracketClose = 0x20002;
constexpr int kControlOnePixel = 0x14011;

DeviceNode* belowOf(void* user) {
    auto* node = static_cast<DeviceNode*>(user);
    return node ? node->next : nullptr;
}

BlendSpace* spaceOf(const TransState* st, const TransGroup* g) {
    int d = 0;
    for (; g && d < 100000; g = g->parent, ++d)
        if (g->blendSpace) return g->blendSpace;
    return st->defaultSpace;
}

int emitRegion(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* clipNode, CompositeLayer* top,
               CompositeContext* cc, void* user, int bits) {
    DeviceNode* below = belowOf(user);
    if (!below || !top) return 0;
    const bool bracket = top->node.controlNested != 0;
    if (bracket) {
        const int e = devForwardControl(ctx, kControlBracketOpen, nullptr, 0, below);
        if (e && e != VM_NOTHANDLED) return e;
    }
    int e = 0;
    bool clipped = false;
    if (clipNode) {
        // The pass's object limits what it paints.
        ShapeObj* cs = nullptr;
        e = transObjectShape(ctx, st, clipNode, &cs);
        if (!e && (shapeIsEmpty(cs) || shapeBoundsDisjoint(cs, region->shape))) {
            shapeReleaseRef(ctx, cs);
            cs = nullptr;
        }
        if (!e && cs) {
            e = clipSave(ctx);
            PathObj* p = e ? nullptr : pathNew(ctx, 0);
            if (!e && !p) e = E_VMerror;
            if (!e) {
                clipped = true;
                p->shape = cs;
                cs = nullptr;
                const int c = clipIntersectPath(ctx, p, 0);
                if (c == 0) {
                    const int f = devForwardClipPath(ctx, gsCurrent(ctx)->clip, 0, below);
                    if (f && f != VM_NOTHANDLED) e = f;
                } else if (c != VM_NOTHANDLED) {
                    e = c;
                }
                objRelease(ctx, vmVal(p));
            }
        }
        if (cs) shapeReleaseRef(ctx, cs);
        if (!e && !clipped) {
            // The object does not meet the region: nothing to paint.
            if (bracket) devForwardControl(ctx, kControlBracketClose, nullptr, 0, below);
            return 0;
        }
    }
    const TransGroup* g = st->currentGroup;
    BlendSpace* space = spaceOf(st, g);
    if (e) {
    } else if (top->uniform) {
        e = transPaintDirect(ctx, st, region, &top->node, below, 1);
    } else if (!space) {
        e = E_configurationerror;
    } else {
        const ShapeObj* s = region->shape;
        bool sent = false;
        if (s && s->xmax - s->xmin == 1 && s->ymax - s->ymin == 1) {
            const int a = devForwardControl(ctx, kControlOnePixel, nullptr, 0, below);
            if (a != 0 && a != VM_NOTHANDLED) {
                e = a;
                sent = true;
            }
        }
        if (!sent) {
            ColourRecord colour{};
            ImageRecord image{};
            image.kind = 1;
            image.orientation = cc->image.orientation;
            image.bitsPerComponent = bits;
            std::memcpy(image.matrix, cc->image.matrix, sizeof image.matrix);
            image.outline = static_cast<PathObj*>(cc->image.clipPath);
            image.width[0] = image.width[1] = cc->image.width;
            image.rows[0] = image.rows[1] = cc->image.height;
            image.colour = &colour;
            BlendImageArgs args{&image, cc->image.width, cc->image.height, g ? g->processCount : 0,
                                static_cast<uint8_t*>(cc->image.rowBuffer),
                                cc->image.rowBuffer ? st->scratchRowBytes : 0};
            const int32_t extra = g ? g->spotCount : 0;
            const int32_t process = int32_t(space->model & 0x1f);
            if (extra > 0 && g && g->processCount == process && (process == 1 || process == 3 || process == 4)) {
                // The blending space's own emission carries the process words
                // only: with extra colourants the layer goes down as an image
                // in the DeviceN colour over the process and extra
                // colourants, every word a tint (inverted) as the
                // N-colourant emission gives them.
                colour.space = colour.colorantName = colour.pattern = colour.attributes = VM_NULL;
                e = transColourFromPaint(ctx, st, &colour, process, extra, nullptr);
                args.processCount = process + extra;
                if (!e)
                    e = bits == 16 ? transNColourEmitLayer16(ctx, top, &args, 0, below)
                                   : transNColourEmitLayer8(ctx, top, &args, 0, below);
                if ((colour.family & FAM_DEVICEN) && colour.names && !colour.tableBorrowed) memFree(ctx, colour.names);
                objRelease(ctx, colour.space);
            } else {
                e = bits == 16 ? space->emitLayer16(ctx, top, &args, extra, below)
                               : space->emitLayer8(ctx, top, &args, extra, below);
            }
        }
    }
    if (clipped) {
        const int r = clipRestoreFrom(ctx, below);
        if (!e && r && r != VM_NOTHANDLED) e = r;
    }
    if (bracket) {
        const int c = devForwardControl(ctx, kControlBracketClose, nullptr, 0, below);
        if (!e && c != VM_NOTHANDLED) e = c;
    }
    return e;
}

// The region's colour is flat: under a pattern colour the state still names
// the pattern and its space, and a device below that keeps the colour (the
// page's display list) would hold them past the restore that reclaims the
// page's objects. Neither is counted here: the caller puts the saved colour
// back whole.
void flatColourOnly(VmContext* ctx, GsState* gs, const ColourRecord& saved) {
    if (!(saved.family & FAM_PATTERN) || (gs->colour.family & FAM_PATTERN)) return;
    gs->colour.pattern = VM_NULL;
    switch (gs->colour.family) {
    case 1: gs->colour.space = nameSystem(ctx, SN_DeviceGray); break;
    case 0x1003: gs->colour.space = nameSystem(ctx, SN_DeviceRGB); break;
    case 4: gs->colour.space = nameSystem(ctx, SN_DeviceCMYK); break;
    default: break;
    }
}

}  // namespace

int transPaintDirect(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* node, DeviceNode* below,
                     int composited) {
    if (!below || !node) return 0;
    // An opaque mark was painted when it was added, unless the output is separated.
    if (!composited && !st->separated && (node->flags & PN_OPAQUE) && node->blendMode == BM_NORMAL &&
        node->kind != PK_GLYPHRUN)
        return 0;
    BlendSpace* space = spaceOf(st, st->currentGroup);
    if (!space || !space->setColour) return E_configurationerror;
    GsState* gs = gsCurrent(ctx);
    if (!gs) return 0;
    const bool bracket = node->controlNested != 0;
    if (bracket) {
        const int e = devForwardControl(ctx, kControlBracketOpen, nullptr, 0, below);
        if (e && e != VM_NOTHANDLED) return e;
    }
    const ColourRecord saved = gs->colour;
    int e = space->setColour(ctx, st, pnColour(node));
    // The words are the group's: the profile of the mark's own space no
    // longer describes them.
    if (!e)
        gs->colour.profileIndex =
            space->converterIndex > 0 ? space->converterIndex : transConverterIndex(st, space->model & 0x1f, 1);
    if (!e) flatColourOnly(ctx, gs, saved);
    if (!e) e = devForwardSetColour(ctx, 1, below);
    if (e == VM_NOTHANDLED) e = 0;
    // With extra colourants the words go down again as a DeviceN colour over
    // the output's process and extra colourants: the blending space's colour
    // holds the process words only, and a spot would be lost.
    const TransGroup* g = st->currentGroup;
    const int32_t extra = g ? g->spotCount : 0;
    ColourRecord spots = gs->colour;
    bool withSpots = false;
    if (!e && extra > 0) {
        // A record of its own: the graphics state's parts stay the saved colour's.
        spots.family &= ~uint32_t(FAM_DEVICEN);
        spots.names = nullptr;
        spots.tints = nullptr;
        spots.tints16 = nullptr;
        spots.transferredTints = nullptr;
        spots.colorantCount = 0;
        spots.tableBorrowed = 0;
        spots.space = VM_NULL;
        spots.pattern = VM_NULL;
        e = transColourFromPaint(ctx, st, &spots, g->processCount, extra, node);
        withSpots = true;
        if (!e) {
            gs->colour = spots;
            e = devForwardSetColour(ctx, 1, below);
            if (e == VM_NOTHANDLED) e = 0;
        }
    }
    if (!e) e = transForwardObject(ctx, st, region, node, below);
    gs->colour = saved;
    if (withSpots) {
        if ((spots.family & FAM_DEVICEN) && spots.names && !spots.tableBorrowed) memFree(ctx, spots.names);
        objRelease(ctx, spots.space);
    }
    const int r = devForwardSetColour(ctx, 1, below);
    if (!e && r != VM_NOTHANDLED) e = r;
    if (bracket) {
        const int c = devForwardControl(ctx, kControlBracketClose, nullptr, 0, below);
        if (!e && c != VM_NOTHANDLED) e = c;
    }
    return e;
}

int transEmitRegion8(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* clipNode, CompositeLayer* top,
                     CompositeContext* cc, void* user) {
    return emitRegion(ctx, st, region, clipNode, top, cc, user, 8);
}

int transEmitRegion16(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* clipNode, CompositeLayer* top,
                      CompositeContext* cc, void* user) {
    return emitRegion(ctx, st, region, clipNode, top, cc, user, 16);
}

int transRepaintNode(VmContext* ctx, TransState* st, TransRegion* region, PaintNode* node, void* user) {
    if (node->kind != PK_FLAT) node->flags &= ~PN_OPAQUE;
    return transPaintDirect(ctx, st, region, node, belowOf(user), 0);
}
