// Path nodes: culling, clip and matrix, then a staged step that paints the
// fill and then the stroke, each in its own pending save.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "devices.h"
#include "domimagepaint.h"
#include "dompaint.h"
#include "dombrush.h"
#include "dompath.h"
#include "domstroker.h"
#include "graphics.h"
#include "kplerror.h"
#include "pvalue.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Paints a path node in two parts. domPaintPath does what can be done at once: it culls, saves the
// graphics state, sets the matrix and clip, and pushes a PathStep record. The interpreter then
// runs pathStep, whose stages set up mask and transparency (0 to 2), paint the fill (3 to 13) and
// the stroke (14 to 20), and undo the node's group and save (22 to 25). A stage may return to let
// pushed work run, and the record remembers where to go on. pathCleanup finally drops the
// references and closes the node's device brackets.
int noDefer(int r) { return r == VM_PUSHED ? E_undefinedresult : r; }

// The record lives in the interpreter frame and owns one reference for each counted pointer.
// domPaintPath does not set stage, savedPath, the group flags or brushToken, so the code relies on
// domPushStep delivering zeroed memory.
struct PathStep {
    // The stage to run next, not the one running: each case moves it on before doing its work.
    int32_t stage;
    IDOMPathNode* node;          // counted
    IDOMBrush* fill;             // counted
    IDOMBrush* stroke;           // counted
    IDOMBrush* opacityMask;      // counted
    float opacity;
    IDOMPathGeometry* geometry;  // counted
    // Holds the fill's path first and the stroke's path later. It must be released between the
    // two, because buildSavedPath overwrites the pointer without looking at it.
    PathObj* savedPath;          // counted
    // Stored as x, y, width and height.
    double bounds[4];
    uint8_t asText;
    // The three group flags record a begun group that still needs its end; each is cleared just
    // before the end call.
    uint8_t pathGroupOpen;
    uint8_t fillBrushGroup;
    uint8_t strokeBrushGroup;
    uint8_t fillOverprint;
    uint8_t strokeOverprint;
    uint8_t overprintMode;
    uint8_t strokeAdjust;
    // Set when the stroke was turned into an outline, which stage 17 must fill instead of stroke.
    uint8_t strokerUsed;
    uint8_t marked;
    uint8_t aliased;
    // Chooses the image route through stages 4, 8 and 9 instead of the colour route through 5, 6
    // and 7.
    uint8_t imageFill;
    uint8_t grossClipCleared;  // the adapter state's crop of images was off for this node
    uint32_t paintFlags;
    // The save around the whole node, restored in stage 23.
    int32_t nodeToken;
    // The save around one brush. Fill and stroke can share the field because stage 13 restores the
    // first before stage 14 makes the second.
    int32_t brushToken;
};

// Clearing the pointer lets a stage give up a reference early without pathCleanup releasing it
// again.
template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

void releasePath(VmContext* ctx, PathStep* r) {
    if (r->savedPath) pathRelease(ctx, r->savedPath);
    r->savedPath = nullptr;
}

int pathCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<PathStep>(f);
    releasePath(ctx, r);
    releaseRef(r->node);
    releaseRef(r->fill);
    releaseRef(r->stroke);
    releaseRef(r->geometry);
    releaseRef(r->opacityMask);
    // Each bracket's flag is cleared before its closing call, so a second clean-up would not close
    // it twice.
    if (r->marked) {
        r->marked = 0;
        domEndMarkedNode(ctx);
    }
    if (r->grossClipCleared) {
        r->grossClipCleared = 0;
        // Putting back 1 is right because domPaintPath clears the setting only when it found it
        // on.
        if (DomAdapterState* s = domAdapterStateOf(ctx)) s->grossClipImages = 1;
    }
    if (r->aliased) {
        r->aliased = 0;
        // Closes the bracket that domPaintPath opened with control 0x20003. A device that does not
        // handle the control is accepted; any other failure makes the clean-up return 0.
        const int e = devControl(ctx, 0x20004, nullptr, 0);
        if (e != 0 && e != VM_NOTHANDLED) return 0;
    }
    return 1;
}

bool knockoutInEffect(VmContext* ctx) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    return s && s->knockoutInEffect;
}

// Builds the geometry as the current path and keeps it; false when it is empty.
int buildSavedPath(VmContext* ctx, PathStep* r, bool onlyFilled, bool* empty) {
    // Starts from an empty path so that leftover points cannot join the geometry. The path is
    // empty again on success, since the painting stages use savedPath.
    if (const int e = gsNewPath(ctx)) return e;
    const int e = domAppendPathGeometryToGS(ctx, shared_ptr<IDOMPathGeometry>(r->geometry), onlyFilled);
    // The path is needed in the very next lines, so work deferred to the interpreter cannot be
    // waited for here and counts as an error.
    if (e == VM_PUSHED) {
        reportWarningMessage("KPL::domPaintPathFetch", "Got execute where not expected!");
        return E_undefined;
    }
    if (e) return e;
    PathObj* p = gsCurrent(ctx)->path;
    *empty = !p || !pathHasSegments(p);
    if (!*empty) {
        // The extra reference must be taken before the closing gsNewPath, which drops the graphics
        // state's own hold on the path.
        pathRetain(p);
        r->savedPath = p;
    }
    return gsNewPath(ctx);
}

// Runs "/DeviceGray setcolorspace" through the interpreter when the current colour holds a
// pattern; 0 and null both count as none. The result of opExec is passed up, so the calling stage
// has to be ready to resume.
int dropPattern(VmContext* ctx) {
    const VmValue pattern = gsCurrent(ctx)->colour.pattern;
    if (pattern == 0 || pattern == VM_NULL) return 0;
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return E_stackoverflow;
    vmPush(ctx, nameSystem(ctx, SN_DeviceGray));
    vmPush(ctx, nameSystem(ctx, SN_setcolorspace) | VM_EXECBIT);
    return opExec(ctx, nullptr);
}

// Gives PostScript's cap codes: 0 butt, 1 round, 2 projecting square. Triangle caps have no such
// code and are kept away by domCanStrokeNatively; an unknown value is reported and drawn flat.
int lineCapOf(int32_t cap) {
    switch (cap) {
    case eDOMLineCapFlat: return 0;
    case eDOMLineCapSquare: return 2;
    case eDOMLineCapRound: return 1;
    default:
        std::fprintf(stderr, "%s : %d %s\n", "KPL::domPaintPathFetch", __LINE__, "Unsupported line cap!\n");
        return 0;
    }
}

// PostScript's join codes, 0 miter, 1 round and 2 bevel, which do not follow the order of the
// cases.
int lineJoinOf(int32_t join) {
    switch (join) {
    case eDOMLineJoinMiter: return 0;
    case eDOMLineJoinBevel: return 2;
    case eDOMLineJoinRound: return 1;
    default:
        std::fprintf(stderr, "%s : %d %s\n", "KPL::domPaintPathFetch", __LINE__, "Unsupported line join!\n");
        return 0;
    }
}

// Stage 15: the stroke's path, its parameters and its brush.
int constructStroke(VmContext* ctx, PathStep* r) {
    IDOMPathNode* node = r->node;
    // The interpreter strokes the path itself if it can express the node's stroke. Otherwise the
    // stroke is worked out as an outline geometry, and strokerUsed tells stage 17 to fill it.
    const bool native = domCanStrokeNatively(ctx, shared_ptr<IDOMPathNode>(node), (r->paintFlags & DOM_PAINT_RENDER) != 0);
    r->strokerUsed = native ? 0 : 1;
    if (!native) {
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        if (!factory) return E_unregistered;
        const float* um = gsCurrent(ctx)->um;
        const CTransformMatrix<double> m(um[0], um[1], um[2], um[3], um[4], um[5]);
        shared_ptr<IDOMPathGeometry> outline;
        bool ok = false;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                ok = generateStrokeGeometry(outline, shared_ptr<IDOMPathGeometry>(r->geometry), m,
                                            node->getStrokeThickness(), node->getStrokeMiterLimit(),
                                            node->getMiterStyle(), node->getStrokeDashOffset(),
                                            node->getStrokeDashArray(), node->getStrokeLineJoin(),
                                            node->getStrokeStartLineCap(), node->getStrokeEndLineCap(),
                                            node->getStrokeDashCap(), factory);
                return 0;
            }))
            return e;
        if (!ok || !outline) {
            reportWarningMessage("KPL::domPaintPathFetch", "Could not stroke path!");
            return E_unregistered;
        }
        // The outline takes the place of the node's geometry in the record. That is possible
        // because the fill is finished by now and nothing after this stage needs the original
        // shape.
        releaseRef(r->geometry);
        r->geometry = outline.detach();
    }
    bool empty = true;
    // Takes figures that are not filled as well, which the fill leaves out: an unfilled figure can
    // still have a stroke.
    if (const int e = buildSavedPath(ctx, r, false, &empty)) return e;
    // The brush's save is already made, so an empty path goes to stage 18, where the undoing
    // starts, and not straight to 22.
    if (empty) {
        r->stage = 18;
        return 0;
    }
    if (native) {
        GsState* gs = gsCurrent(ctx);
        int32_t cap = 0, join = 0;
        double thickness = 1, miter = 10;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                thickness = node->getStrokeThickness();
                miter = node->getStrokeMiterLimit();
                cap = node->getStrokeStartLineCap();
                join = node->getStrokeLineJoin();
                return 0;
            }))
            return e;
        // The state keeps half the width, and the sign is dropped: a thickness of -3 gives 1.5.
        gs->sp.halfWidth = float(std::fabs(thickness) / 2);
        // The start cap serves for both ends, since domCanStrokeNatively has refused strokes whose
        // caps differ. The masks leave the other paint flags as they are.
        gs->sp.paintFlags = (gs->sp.paintFlags & ~(PF_CAPMASK | PF_JOINMASK)) |
                            (uint32_t(lineCapOf(cap)) << PF_CAPSHIFT) | (uint32_t(lineJoinOf(join)) << PF_JOINSHIFT);
        // PostScript allows no miter limit below 1, so 0.5 is raised to 1.
        gs->sp.miterLimit = float(std::max(miter, 1.0));
        gsStrokePadding(ctx, gs);
        VmValue dash = VM_NULL;
        float offset = 0;
        if (!domGetDashArray(ctx, node, &dash, &offset)) {
            reportWarningMessage("KPL::domPaintPathFetch", "Failed to get dash array!");
            return E_undefined;
        }
        const int e = gsSetDash(ctx, dash, offset);
        // domGetDashArray handed over a reference. It is released before e is looked at, so a
        // failing gsSetDash does not leak the array.
        objRelease(ctx, dash);
        if (e) return e;
    }
    if (const int e = domSetRenderingIntentForNode(ctx, node, shared_ptr<IDOMBrush>(r->stroke))) return e;
    const int e = domSetBrush(ctx, shared_ptr<IDOMBrush>(r->stroke), r->asText != 0, r->bounds);
    // Here VM_NOTHANDLED means that the brush leaves nothing to paint. The stroke is skipped, but
    // its pattern, group and save are still undone from stage 18.
    if (e == VM_NOTHANDLED) {
        r->stage = 18;
        return 0;
    }
    return e;
}

// An image whose placed viewport lies within the rectangle it fills needs no clip.
bool imageInsideRectangle(PathStep* r) {
    RectTmpl<double> rect;
    // For a shape that is not a rectangle the answer is false, and the image is clipped in the
    // usual way.
    if (!r->geometry->getRectangle(rect)) return false;
    auto* image = dynamic_cast<IDOMImageBrush*>(r->fill);
    if (!image) return false;
    const CDOMBrushMatrix& m = image->getBrushTransform();
    // The corners are compared as an upright box, so the brush matrix may scale, mirror or turn by
    // quarter turns, but not skew or turn freely.
    if (!((m.xx == 0 && m.yy == 0) || (m.xy == 0 && m.yx == 0))) return false;
    RectTmpl<double> port = image->getViewport();
    m.transformRect(port);
    // A 10 by 10 viewport at the origin, scaled by 2 and moved by (5, 5), covers 5 to 25 both
    // ways. It lies inside a rectangle from 0 to 30, but not inside one from 0 to 20.
    return port.x >= rect.x && port.right() <= rect.right() && port.y >= rect.y && port.bottom() <= rect.bottom();
}

// A case that breaks runs the next stage at once; one that returns a nonzero value hands it to the
// interpreter. With VM_PUSHED the pushed work runs first and this function is then entered again.
// The stage must therefore be moved on before any call that can return, or the same work would be
// repeated.
VmValue pathStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<PathStep>(f);
    for (;;) {
        // Fetched anew on each turn instead of being kept across stages, between which the
        // interpreter may have run other work.
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0:
            r->stage = 1;
            if (r->opacityMask)
                if (const int e = domSetOpacityMask(ctx, r->bounds, shared_ptr<IDOMBrush>(r->opacityMask)))
                    return VmValue(e);
            break;
        case 1: {
            r->stage = 2;
            bool group = false;
            if (r->paintFlags & DOM_PAINT_PSOUT) {
                group = false;
            } else if (!(r->paintFlags & DOM_PAINT_PDFOUT)) {
                // Off the PDF output, a mask, an opacity below 1 or the presence of both brushes
                // is each enough for a group.
                group = r->opacityMask || r->opacity != 1.0f || (r->fill && r->stroke);
            } else {
                int32_t blend = kDOMBlendModeNormal;
                if (const int e = domGuard(ctx, E_typecheck, [&] { blend = r->node->getBlendMode(); return 0; }))
                    return VmValue(e);
                // PDF output needs a group only when two brushes share an effect. At opacity 0.5,
                // a fill and a stroke painted one by one would show the fill through the inner
                // half of the stroke; as a group they are faded together.
                group = r->fill && r->stroke && (r->opacityMask || r->opacity != 1.0f || blend != kDOMBlendModeNormal);
            }
            int32_t blend = kDOMBlendModeNormal;
            PValue shape;
            bool alphaIsShape = false;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    blend = r->node->getBlendMode();
                    // The property counts only as a nonzero integer. If it is absent or has
                    // another type, the answer is false.
                    alphaIsShape =
                        r->node->getProperty("AlphaIsShape", shape) && shape.getTag() == PValue::kInt && shape.getInt();
                    return 0;
                }))
                return VmValue(e);
            s->wanted.flags = group ? 0x1 : 0x3;
            s->wanted.blendMode = domConvertBlendMode(blend);
            // The node's opacity is multiplied in, not assigned: a wanted alpha of 0.5 and an
            // opacity of 0.5 give 0.25.
            s->wanted.fillAlpha *= r->opacity;
            s->wanted.strokeAlpha *= r->opacity;
            s->wanted.alphaIsShape = alphaIsShape ? 1 : 0;
            // VM_NOTHANDLED is let through here and in the later stages that send this state:
            // painting goes on without it.
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            if (group) {
                const DomGroupRecord record{-1, -1, 0};
                if (const int e = domBeginTransparencyGroup(ctx, &record, r->bounds, 0)) return VmValue(e);
                r->pathGroupOpen = 1;
            }
            break;
        }
        case 2:
            // Transfer, undercolour removal, black generation, flatness.
            r->stage = 3;
            if (const int e = domSetComplexGstateParamsForNode(ctx, shared_ptr<IDOMNode>(r->node))) return VmValue(e);
            break;
        case 3: {
            // Stage 5 is the normal way on. An image goes to 4, a fill with nothing to paint goes
            // to 14, and one given up after the save goes to 11.
            r->stage = 5;
            float fillOpacity = 1;
            if (r->fill)
                if (const int e = domGuard(ctx, E_typecheck, [&] { fillOpacity = r->fill->getOpacity(); return 0; }))
                    return VmValue(e);
            // An invisible fill can be skipped, except under knockout, where even a fully
            // transparent object removes what was painted before it in the group.
            if (!r->fill || (fillOpacity == 0.0f && !knockoutInEffect(ctx))) {
                r->stage = 14;
                break;
            }
            bool empty = true;
            if (const int e = buildSavedPath(ctx, r, true, &empty)) return VmValue(e);
            // The jump to 14 is allowed only because the brush's save has not been made yet. Once
            // domGSave has run, each way out must pass stages 11 to 13, which end the group and
            // restore.
            if (empty) {
                r->stage = 14;
                break;
            }
            if (r->imageFill) r->stage = 4;
            if (const int e = domGSave(ctx, &r->brushToken)) return VmValue(e);
            // domApplyBrushTransparency may put another brush in this variable. The record then
            // gives up its old reference and takes over the new one, so later stages paint the
            // replaced brush.
            shared_ptr<IDOMBrush> brush(r->fill);
            bool group = false;
            const int e = domApplyBrushTransparency(ctx, brush, r->bounds, kDOMBlendModeNormal, &group);
            releaseRef(r->fill);
            r->fill = brush.detach();
            r->fillBrushGroup = group ? 1 : 0;
            // Tested after the brush and the group flag are stored, so that stage 12 still ends a
            // group that was begun.
            if (e == VM_NOTHANDLED) {
                r->stage = 11;
                break;
            }
            // A brush made opaque may no longer be an image.
            if (r->imageFill && !dynamic_cast<IDOMImageBrush*>(r->fill)) {
                r->imageFill = 0;
                r->stage = 5;
            }
            // Kept behind the correction of the stage: if this is VM_PUSHED, the step resumes at
            // r->stage, which must already name the right route.
            if (e) return VmValue(e);
            break;
        }
        // Image route: the shape becomes the clip and the image is painted through it. The clip
        // lies inside the brush's save, so stage 13 removes it again.
        case 4: {
            r->stage = 8;
            bool skip = false;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    skip = imageInsideRectangle(r);
                    return 0;
                }))
                return VmValue(e);
            if (!skip) {
                int32_t rule = eDOMFillNonZero;
                if (const int e = domGuard(ctx, E_typecheck, [&] { rule = r->geometry->getFillRule(); return 0; }))
                    return VmValue(e);
                GsState* gs = gsCurrent(ctx);
                PathObj* old = gs->path;
                // The graphics state gets a reference of its own, so gsNewPath can drop the path
                // while the record keeps it. Retaining before the old path is released stays
                // correct even if both are the same object.
                pathRetain(r->savedPath);
                gs->path = r->savedPath;
                if (old) pathRelease(ctx, old);
                if (const int e = domClipCurrentPath(ctx, rule)) return VmValue(e);
            }
            if (const int e = gsNewPath(ctx)) return VmValue(e);
            break;
        }
        // Stages 8 and 9 do for an image what 6 and 7 do for a colour, with domPaintImage in the
        // place of devFill.
        case 8:
            r->stage = 9;
            if (const int e = domSetOverprint(ctx, r->fillOverprint != 0, r->overprintMode != 0)) return VmValue(e);
            break;
        case 9: {
            r->stage = 11;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            if (const int e = domSetRenderingIntentForNode(ctx, r->node, shared_ptr<IDOMBrush>(r->fill)))
                return VmValue(e);
            // The image painter may push a step of its own; stage 11 then runs when that step is
            // done.
            const int e = domPaintImage(ctx, shared_ptr<IDOMBrush>(r->fill), false, false);
            if (e) return VmValue(e);
            break;
        }
        case 5: {
            r->stage = 6;
            if (const int e = domSetRenderingIntentForNode(ctx, r->node, shared_ptr<IDOMBrush>(r->fill)))
                return VmValue(e);
            const int e = domSetBrush(ctx, shared_ptr<IDOMBrush>(r->fill), r->asText != 0, r->bounds);
            // Nothing to paint with this brush, yet the save from stage 3 is open, so the exit
            // leads through stage 11.
            if (e == VM_NOTHANDLED) {
                r->stage = 11;
                break;
            }
            if (e) return VmValue(e);
            break;
        }
        case 6:
            r->stage = 7;
            if (const int e = domSetOverprint(ctx, r->fillOverprint != 0, r->overprintMode != 0)) return VmValue(e);
            break;
        case 7: {
            r->stage = 11;
            // Sent again although stage 1 did so, because the brush's transparency and the
            // overprint settings have been applied since then.
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            int32_t rule = eDOMFillNonZero;
            if (const int e = domGuard(ctx, E_typecheck, [&] { rule = r->geometry->getFillRule(); return 0; }))
                return VmValue(e);
            // The path is handed over directly, so the current path stays empty. 1 selects the
            // even-odd rule and 0 nonzero winding.
            const int e = devFill(ctx, r->savedPath, rule == eDOMFillEvenOdd ? 1 : 0);
            if (e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            break;
        }
        case 11:
            r->stage = 12;
            if (const int e = dropPattern(ctx)) return VmValue(e);
            break;
        case 12:
            r->stage = 13;
            if (r->fillBrushGroup) {
                r->fillBrushGroup = 0;
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            }
            break;
        // The path goes first, leaving savedPath free for the stroke. The restore then takes back
        // the colour, clip and overprint set for the fill.
        case 13:
            r->stage = 14;
            releasePath(ctx, r);
            if (const int e = domGRestore(ctx, r->brushToken)) return VmValue(e);
            break;
        // Also the entry for nodes without a visible fill. With no stroke to paint, it skips to
        // stage 22 before any save is made.
        case 14: {
            r->stage = 15;
            float strokeOpacity = 1;
            if (r->stroke)
                if (const int e = domGuard(ctx, E_typecheck, [&] { strokeOpacity = r->stroke->getOpacity(); return 0; }))
                    return VmValue(e);
            if (!r->stroke || (strokeOpacity == 0.0f && !knockoutInEffect(ctx))) {
                r->stage = 22;
                break;
            }
            // From here on an exit has to go through stage 18. Whether the stroke's path is empty
            // is found out only in stage 15, inside this save.
            if (const int e = domGSave(ctx, &r->brushToken)) return VmValue(e);
            shared_ptr<IDOMBrush> brush(r->stroke);
            bool group = false;
            const int e = domApplyBrushTransparency(ctx, brush, r->bounds, kDOMBlendModeNormal, &group);
            releaseRef(r->stroke);
            r->stroke = brush.detach();
            r->strokeBrushGroup = group ? 1 : 0;
            if (e == VM_NOTHANDLED) {
                r->stage = 18;
                break;
            }
            if (e) return VmValue(e);
            break;
        }
        case 15:
            // Set before the call because constructStroke may change it to 18 itself.
            r->stage = 16;
            if (const int e = constructStroke(ctx, r)) return VmValue(e);
            break;
        case 16: {
            r->stage = 17;
            GsState* gs = gsCurrent(ctx);
            // The bit is written both ways, so a node without stroke adjustment also switches off
            // a setting it inherited.
            gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_STROKEADJUST) | (r->strokeAdjust ? uint32_t(PF_STROKEADJUST) : 0u);
            if (const int e = domSetOverprint(ctx, r->strokeOverprint != 0, r->overprintMode != 0)) return VmValue(e);
            break;
        }
        case 17: {
            r->stage = 18;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            // An outline may overlap itself where the line crosses its own course; nonzero winding
            // keeps such places filled, where even-odd could leave holes.
            const int e = r->strokerUsed ? devFill(ctx, r->savedPath, 0) : devStroke(ctx, r->savedPath);
            if (e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            break;
        }
        case 18:
            r->stage = 19;
            if (const int e = dropPattern(ctx)) return VmValue(e);
            break;
        case 19:
            r->stage = 20;
            if (r->strokeBrushGroup) {
                r->strokeBrushGroup = 0;
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            }
            break;
        case 20:
            r->stage = 22;
            releasePath(ctx, r);
            if (const int e = domGRestore(ctx, r->brushToken)) return VmValue(e);
            break;
        // The node's group encloses both brushes, so it ends after the stroke's restore and before
        // the node's own restore in stage 23.
        case 22:
            r->stage = 23;
            if (r->pathGroupOpen) {
                r->pathGroupOpen = 0;
                if (const int e = domEndTransparencyGroup(ctx, false)) return VmValue(e);
            }
            break;
        case 23:
            r->stage = 24;
            if (const int e = domGRestore(ctx, r->nodeToken)) return VmValue(e);
            break;
        // Runs after the node's restore, so it looks at the colour that was in force before the
        // node, not at one of the node's brushes.
        case 24: {
            r->stage = 25;
            GsState* gs = gsCurrent(ctx);
            if ((gs->colour.family & 0x800) && !vmIsInt(gs->colour.pattern))
                colourSetDeviceGray(ctx, &gs->colour, (gs->sp.paintFlags & PF_OVERPRINT) != 0,
                                    (gs->sp.paintFlags & PF_OPMODE) != 0);
            break;
        }
        case 25:
            // 0 tells the interpreter that the step is finished.
            return 0;
        default:
            domUnknownStage("KPL::domPaintPathFetch", __LINE__);
        }
    }
}

// Whether the node's clipped, transformed bounds miss the clip's box.
bool culled(VmContext* ctx, const IDOMPathNode* node) {
    const GsState* gs = gsCurrent(ctx);
    const PathObj* clip = gs->clip;
    // Without a clip shape there is nothing to compare with, so the node is kept.
    if (!clip || !clip->shape) return false;
    const ShapeObj* shape = clip->shape;
    // An empty clip lets nothing through, so the node is culled without asking for its bounds.
    if (shape->bandCount == 0) return true;
    // This runs before domSetNodeMatrix, while the matrix in force is still the parent's. The
    // bounds must therefore already include the node's own transform.
    const RectTmpl<double> b = node->getBounds(true, true);
    if (b.width < 0 || b.height < 0) return true;
    float x0 = float(b.x), y0 = float(b.y), x1 = float(b.x + b.width), y1 = float(b.y + b.height);
    if (!gsMatrixTransformBBox(gs->sp.dm, &x0, &y0, &x1, &y1)) return false;
    // The upper sides get one unit of slack, as column xmax reaches up to xmax + 1. With xmax =
    // 99, bounds starting at 99.8 are kept and those starting at 100.5 are culled.
    return x0 > float(shape->xmax) + 1 || y0 > float(shape->ymax) + 1 || x1 < float(shape->xmin) ||
           y1 < float(shape->ymin);
}

}  // namespace

// DOM dashes are multiples of the line thickness, while the interpreter wants lengths. At
// thickness 3 the dashes {2, 1} with offset 0.5 become {6, 3} with offset 1.5. On success the
// caller owns the array and must release it.
bool domGetDashArray(VmContext* ctx, const IDOMPathNode* node, VmValue* array, float* offset) {
    *offset = 0;
    *array = VM_NULL;
    const DOMDashArray& dashes = node->getStrokeDashArray();
    const double thickness = node->getStrokeThickness();
    // A thickness of zero would shrink all dashes to nothing, so they are then taken as plain
    // lengths.
    const double scale = thickness == 0.0 ? 1.0 : thickness;
    bool any = false;
    // PostScript does not accept a dash array of zeros alone. Unless one scaled dash is above
    // zero, an empty array is returned, which means a solid line.
    for (double d : dashes) any = any || d * scale > 0;
    const uint32_t n = any ? dashes.size() : 0;
    VmArray* a = vmNewArray(ctx, n, 0);
    if (!a) return false;
    for (uint32_t i = 0; i < n; ++i) {
        VmValue v = 0;
        if (vmMakeReal(ctx, float(dashes[i] * scale), &v) != 0) {
            // The partly filled array is dropped here; *array is set only at the end, so the
            // caller sees null on failure.
            objRelease(ctx, vmVal(a));
            return false;
        }
        a->elems[i] = v;
    }
    if (n) *offset = float(node->getStrokeDashOffset() * scale);
    *array = vmVal(a);
    return true;
}

bool domCanStrokeNatively(VmContext* ctx, const shared_ptr<IDOMPathNode>& node, bool renderRoad) {
    if (!node) return true;
    const int32_t start = node->getStrokeStartLineCap(), end = node->getStrokeEndLineCap();
    // The graphics state has a single cap setting, so differing end caps and triangle caps need
    // the outline.
    if (start != end || start == eDOMLineCapTriangle) return false;
    const bool dashed = node->getStrokeDashCount() != 0;
    // Native dashes end in the line's own cap; another dash cap cannot be expressed.
    if (dashed && node->getStrokeDashCap() != start) return false;
    const shared_ptr<IDOMPathGeometry> geometry = node->getGeometry();
    if (!geometry) return true;
    // A native stroke follows the whole path, so segments marked as unstroked would be drawn too.
    if (geometryHasUnstrokedSegments(geometry)) return false;
    if (node->getMiterStyle() == 0) {
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        if (factory && pathNodeAffectedByMiterLimit(node, factory)) return false;
    }
    if (renderRoad && dashed) {
        const shared_ptr<IDOMBrush> stroke = node->getStroke();
        const int32_t type = stroke ? stroke->getBrushType() : -1;
        if (type == 1 || type == 2 || (type >= 8 && type <= 11)) return false;
    }
    return true;
}

// Returns VM_PUSHED when the step will do the painting, 0 when there is nothing left to do, or an
// error. Once the save is made, each exit before the push must restore token and close the open
// brackets itself.
int domPaintPath(VmContext* ctx, const shared_ptr<IDOMPathNode>& node) {
    if (!node) return E_typecheck;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    float opacity = 1;
    bool cull = false, marked = false, aliased = false;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            opacity = node->getOpacity();
            // Culling applies only while clipOption is 0, as does the early exit for an empty clip
            // further down.
            cull = s->clipOption == 0 && culled(ctx, node.get());
            marked = domNodeHasDeviceMarkFlag(node.get());
            aliased = node->getEdgeMode() == 1;
            return 0;
        }))
        return e;
    if (cull) return 0;
    // Paths marked as repeated resources go out as one form per look.
    if (s->paintFlags & DOM_PAINT_PDFOUT)
        if (const int e = domPaintResourcedGeometry(ctx, node)) return e == VM_NOTHANDLED ? 0 : e;
    if (opacity == 0.0f && !s->knockoutInEffect) return 0;
    CTransformMatrix<double> transform;
    shared_ptr<IDOMBrush> mask, fill, stroke;
    shared_ptr<IDOMPathGeometry> geometry, clip;
    bool fillOverprint = false, strokeOverprint = false, overprintMode = false, asText = false, adjust = false;
    double bounds[4] = {0, 0, -1, -1};
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            transform = node->getTransform();
            mask = node->getOpacityMask();
            geometry = node->getGeometry();
            fill = node->getFill();
            stroke = node->getStroke();
            clip = node->getClip();
            fillOverprint = node->getFillOverprint();
            strokeOverprint = node->getStrokeOverprint();
            overprintMode = node->getOverprintMode();
            adjust = node->getStrokeAdjust();
            PValue text;
            asText = node->getProperty("RendererColourManageAsText", text) && text.getTag() == PValue::kBool &&
                     text.getBool();
            const RectTmpl<double> b = node->getBounds(false, true);
            bounds[0] = b.x;
            bounds[1] = b.y;
            bounds[2] = b.width;
            bounds[3] = b.height;
            return 0;
        }))
        return e;
    // Checked before the save, so a node without shape or brushes leaves the graphics state
    // untouched.
    if (!geometry || (!fill && !stroke)) return 0;
    // Untiled images are painted into the fill's clip, not set as a colour.
    // A pattern cell is painted once and placed many times: images in it must
    // not be cropped to the clip of its first placement.
    bool imageFill = false, clearGrossClip = false;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            const uint32_t kind = fill ? getNodeType(fill.get()) : 0;
            auto* image = dynamic_cast<IDOMImageBrush*>(fill.get());
            imageFill = (kind == 22 || kind == 23) && image && image->getTileMode() == eDOMTileNone;
            auto* visual = dynamic_cast<IDOMVisualBrush*>(fill.get());
            // Asks for the crop to be switched off only if it is on now; the clean-up relies on
            // this when it sets it back to 1.
            clearGrossClip = s->grossClipImages && (kind == 16 || (visual && visual->getTileMode() != eDOMTileNone));
            return 0;
        }))
        return e;
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    // Closes the marking and aliasing brackets on the ways out before the step exists. Once the
    // step is pushed, pathCleanup has this duty.
    auto finishBrackets = [&](int result) {
        if (marked) domEndMarkedNode(ctx);
        if (aliased) devControl(ctx, 0x20004, nullptr, 0);
        return result;
    };
    if (marked)
        if (const int e = domBeginMarkedNode(ctx); e != 0 && e != VM_NOTHANDLED) {
            domGRestore(ctx, token);
            // No step is there yet to resume, so noDefer turns VM_PUSHED into E_undefinedresult.
            // finishBrackets is not used, as the marking did not begin.
            return noDefer(e);
        }
    if (aliased)
        if (const int e = devControl(ctx, 0x20003, nullptr, 0); e != 0 && e != VM_NOTHANDLED) {
            domGRestore(ctx, token);
            return finishBrackets(noDefer(e));
        }
    // Must come before the clip: the clip geometry and the node's own geometry are both given in
    // the node's space.
    if (const int e = domSetNodeMatrix(ctx, transform)) {
        domGRestore(ctx, token);
        return finishBrackets(e);
    }
    if (clip) {
        int32_t rule = 0;
        // Each call runs only if those before it succeeded, so one failure exit serves the whole
        // chain. The last gsNewPath keeps the clip's outline out of later paths.
        int e = gsNewPath(ctx);
        if (!e) e = domAppendPathGeometryToGS(ctx, clip, true);
        if (!e) e = domGuard(ctx, E_typecheck, [&] { rule = clip->getFillRule(); return 0; });
        if (!e) e = domClipCurrentPath(ctx, rule);
        if (!e) e = gsNewPath(ctx);
        if (e) {
            domGRestore(ctx, token);
            return finishBrackets(e);
        }
        const PathObj* c = gsCurrent(ctx)->clip;
        // If the node's clip leaves no area, nothing can show. The save and the brackets are
        // undone, and the result of the restore is returned.
        if (s->clipOption == 0 && c && c->shape && c->shape->bandCount == 0)
            return finishBrackets(domGRestore(ctx, token));
    }
    if (const int e = domResetTransparencyState(ctx, false); e != 0 && e != VM_NOTHANDLED) {
        domGRestore(ctx, token);
        return finishBrackets(e);
    }
    int error = 0;
    auto* r = static_cast<PathStep*>(domPushStep(ctx, pathStep, pathCleanup, sizeof(PathStep), &error));
    if (!r) {
        domGRestore(ctx, token);
        return finishBrackets(error);
    }
    // References move into the record only after the push has succeeded; until then the local
    // pointers release them on each early return. The node goes through a copy, so the caller
    // keeps its own reference.
    r->node = shared_ptr<IDOMPathNode>(node).detach();
    r->fill = fill.detach();
    r->stroke = stroke.detach();
    r->opacityMask = mask.detach();
    r->geometry = geometry.detach();
    r->opacity = opacity;
    std::copy(bounds, bounds + 4, r->bounds);
    r->asText = asText;
    r->fillOverprint = fillOverprint;
    r->strokeOverprint = strokeOverprint;
    r->overprintMode = overprintMode;
    r->strokeAdjust = adjust;
    r->marked = marked;
    r->aliased = aliased;
    r->imageFill = imageFill;
    if (clearGrossClip) {
        // Left until the record exists, because only the clean-up switches the crop on again; an
        // earlier exit would have left it off.
        s->grossClipImages = 0;
        r->grossClipCleared = 1;
    }
    r->paintFlags = s->paintFlags;
    // Hands the open save over to the step, which restores it in stage 23.
    r->nodeToken = token;
    return VM_PUSHED;
}

}  // namespace KPL
