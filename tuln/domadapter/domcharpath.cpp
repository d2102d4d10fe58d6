// Char-path groups: glyph runs whose outlines become the current path, then
// stroked with the group's path node (outline text) or used as the clip of
// the group's clipped content (text clipping).
#include <algorithm>
#include <cstdio>

#include "dombrush.h"
#include "domgroup.h"
#include "dompath.h"
#include "domtext.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// State of one char-path group between interpreter calls. Kind 0 strokes the collected outlines,
// kind 1 clips to them, and any other kind paints nothing and goes on to the restore. The order is
// graphics state, brush, glyph children, then stroke or clip, and last the restore.
struct CharPathStep {
    int32_t stage;
    IDOMNode* first;     // counted
    IDOMNode* clipped;   // counted
    IDOMCharPathGroup* group;  // counted
    IDOMBrush* stroke;   // counted
    IDOMPathNode* path;  // counted
    int32_t kind;
    // Set when domPaintCharPathGroup opened a marked node that still has to be ended.
    uint8_t marked;
    uint8_t detach;
    // Names the gsave made before the step was pushed; stage 8 restores to it.
    int32_t token;
};

template <typename T>
void releaseRef(T*& p) {
    if (p) p->release();
    p = nullptr;
}

int charPathCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<CharPathStep>(f);
    releaseRef(r->first);
    releaseRef(r->clipped);
    releaseRef(r->stroke);
    releaseRef(r->group);
    releaseRef(r->path);
    // The marked node is ended here and not in a stage, so it is tied to the life of the record.
    // Clearing the flag first keeps it from being ended twice.
    if (r->marked) {
        r->marked = 0;
        domEndMarkedNode(f->ctx);
    }
    return 1;
}

// VM_NOTHANDLED from a send means that no device took the message, which painting can live with.
bool okSend(int e) { return e == 0 || e == VM_NOTHANDLED; }

// Puts the path node's stroke settings into the graphics state before the glyphs run. A result of
// 0 goes on, while VM_NOTHANDLED makes charPathStep skip glyphs and stroke alike.
int preGlyphs(VmContext* ctx, CharPathStep* r) {
    if (r->kind == 1) return 0;
    if (r->kind != 0) return VM_NOTHANDLED;
    // Outline text without a stroke brush would leave no marks, so its glyphs are not run at all.
    if (!r->stroke) return VM_NOTHANDLED;
    if (!r->path) return E_typecheck;
    IDOMPathNode* node = r->path;
    GsState* gs = gsCurrent(ctx);
    double thickness = 1, miter = 10;
    int32_t start = 0, end = 0, join = 0;
    float opacity = 1;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            thickness = node->getStrokeThickness();
            miter = node->getStrokeMiterLimit();
            start = node->getStrokeStartLineCap();
            end = node->getStrokeEndLineCap();
            join = node->getStrokeLineJoin();
            opacity = r->stroke->getOpacity();
            return 0;
        }))
        return e;
    // The state holds half the width, and the sign is dropped: thicknesses of 3 and -3 both give
    // 1.5.
    gs->sp.halfWidth = float(std::fabs(thickness) / 2);
    if (start != end)
        std::fprintf(stderr, "%s : %d %s\n", "KPL::domPaintCharPathPreGlyphs", __LINE__,
                     "Can't handle start and end line caps being different!\n");
    // Stays -1 for a cap that is not known, and the cap already in the graphics state is then
    // kept. The values are the PostScript ones: 0 butt, 1 round, 2 projecting square.
    int cap = -1;
    switch (start) {
    case eDOMLineCapFlat: cap = 0; break;
    case eDOMLineCapSquare: cap = 2; break;
    case eDOMLineCapRound: cap = 1; break;
    default:
        std::fprintf(stderr, "%s : %d %s\n", "KPL::domPaintCharPathPreGlyphs", __LINE__, "Unsupported line cap!\n");
    }
    if (cap >= 0) gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_CAPMASK)) | (uint32_t(cap) << PF_CAPSHIFT);
    // Handled like the cap, with the PostScript join codes 0 miter, 1 round and 2 bevel.
    int j = -1;
    switch (join) {
    case eDOMLineJoinMiter: j = 0; break;
    case eDOMLineJoinBevel: j = 2; break;
    case eDOMLineJoinRound: j = 1; break;
    default:
        std::fprintf(stderr, "%s : %d %s\n", "KPL::domPaintCharPathPreGlyphs", __LINE__, "Unsupported line join!\n");
    }
    if (j >= 0) gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_JOINMASK)) | (uint32_t(j) << PF_JOINSHIFT);
    // PostScript allows no miter limit below 1, so 0.5 becomes 1.
    gs->sp.miterLimit = float(std::max(miter, 1.0));
    gsStrokePadding(ctx, gs);
    VmValue dash = VM_NULL;
    float offset = 0;
    if (!domGetDashArray(ctx, node, &dash, &offset)) {
        reportWarningMessage("KPL::domPaintCharPathPreGlyphs", "Failed to get dash array!");
        return E_undefined;
    }
    const int e = gsSetDash(ctx, dash, offset);
    // The reference from domGetDashArray is given back whether or not the dash was accepted, hence
    // before the error test.
    objRelease(ctx, dash);
    if (e) return e;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    s->wanted.flags = 0x3;
    s->wanted.blendMode = 0;
    s->wanted.fillAlpha = 1.0f;
    // The brush's opacity travels in the stroke alpha, as domSetBrush does no scaling by it. These
    // are assignments, so nothing is left over from an earlier object.
    s->wanted.strokeAlpha = opacity;
    const int sent = domSendTransparencyState(ctx, false, false);
    return okSend(sent) ? 0 : sent;
}

// Sets the stroke's brush as the current colour. It returns VM_NOTHANDLED for a fully transparent
// brush outside knockout, which ends the group early.
int strokeBrush(VmContext* ctx, CharPathStep* r) {
    if (r->kind != 0 || !r->stroke) return 0;
    shared_ptr<IDOMBrush> brush(r->stroke);
    if (const int e = domGuard(ctx, E_undefined, [&] {
            const CTransformMatrix<double> t = r->path->getTransform();
            auto* transformable = dynamic_cast<IDOMTransformableBrush*>(r->stroke);
            // The path's transform is not in the current matrix at this point, since postGlyphs
            // passes it on later. A brush that has a matrix of its own must therefore take it in
            // here.
            if (!transformable || t.isIdentity()) return 0;
            IKPLClassFactory* factory = domJobGetClassFactory(ctx);
            if (!factory) throwKPLError(KPL_ERR_UNDEFINED, "KPL::domSetCharPathStrokeBrush", __LINE__);
            shared_ptr<IKPLObject> copy;
            if (!r->stroke->clone(copy, factory)) throwKPLError(KPL_ERR_UNDEFINED, "KPL::domSetCharPathStrokeBrush", __LINE__);
            auto* copied = dynamic_cast<IDOMTransformableBrush*>(copy.get());
            if (!copied) throwKPLError(KPL_ERR_UNDEFINED, "KPL::domSetCharPathStrokeBrush", __LINE__);
            CDOMBrushMatrix m = transformable->getBrushTransform();
            // The product goes into the clone: written to the document's brush, it would build up
            // with every painting of the group.
            m.postMultiply(CDOMBrushMatrix(t.xx, t.xy, t.yx, t.yy, t.dx, t.dy));
            copied->setBrushTransform(m);
            brush = objectCast<IDOMBrush>(copy);
            return 0;
        }))
        return e;
    // A box without area, as there is no known extent yet; among the painters in domSetBrush, the
    // radial gradient is the one that takes bounds.
    const double none[4] = {0, 0, -1, -1};
    return domSetBrush(ctx, brush, true, none);
}

// Uses the path that the glyph children have built up: kind 0 hands it to the stroke procedure,
// kind 1 makes it the clip and paints the clipped content through it.
int postGlyphs(VmContext* ctx, CharPathStep* r) {
    if (r->kind == 0) {
        double thickness = 1;
        CTransformMatrix<double> t;
        if (r->path)
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    thickness = r->path->getStrokeThickness();
                    t = r->path->getTransform();
                    return 0;
                }))
                return e;
        // The procedure finds these as operands with the thickness deepest and dy on top, so the
        // order is part of its interface.
        const double values[7] = {thickness, t.xx, t.xy, t.yx, t.yy, t.dx, t.dy};
        for (double v : values)
            if (const int e = domPushReal(ctx, v)) return e;
        return domExecName(ctx, "domCharPathStroke");
    }
    if (r->kind != 1) return VM_NOTHANDLED;
    if (const int e = domGSaveRequired(ctx)) return e;
    if (const int e = domClipCurrentPath(ctx, eDOMFillNonZero)) return e;
    // Clipping leaves the current path in place, as in PostScript, so the outlines are cleared
    // before the content builds paths of its own.
    if (const int e = gsNewPath(ctx)) return e;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    if (s && (s->paintFlags & DOM_PAINT_PDFOUT)) {
        const int e = devControl(ctx, 0x20018, nullptr, 0);
        if (e == VM_PUSHED) return E_undefined;
        if (!okSend(e)) return e;
    }
    // Without clipped content the clip has nothing to act on, and the restore in stage 8 removes
    // it.
    if (!r->clipped) return 0;
    shared_ptr<IDOMNode> parent;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            parent = r->clipped->getParent();
            return 0;
        }))
        return e;
    return domPaintNodeList(ctx, shared_ptr<IDOMNode>(r->clipped), parent, false);
}

// Each stage stores its successor before it calls out, so a VM_PUSHED result resumes at the
// following stage. Cases with nothing to paint jump to stage 8 instead of returning, because the
// gsave made by domPaintCharPathGroup still has to be undone.
VmValue charPathStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<CharPathStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            const int e = preGlyphs(ctx, r);
            if (e == VM_NOTHANDLED) r->stage = 8;
            else if (e) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 2;
            // Overprint and stroke adjustment matter to the stroke alone, so clipping passes
            // straight on.
            if (r->kind != 0) break;
            if (!r->path) return VmValue(E_typecheck);
            bool op = false, mode = false, adjust = false;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    op = r->path->getStrokeOverprint();
                    mode = r->path->getOverprintMode();
                    adjust = r->path->getStrokeAdjust();
                    return 0;
                }))
                return VmValue(e);
            GsState* gs = gsCurrent(ctx);
            gs->sp.paintFlags = (gs->sp.paintFlags & ~uint32_t(PF_STROKEADJUST)) | (adjust ? uint32_t(PF_STROKEADJUST) : 0u);
            if (const int e = domSetOverprint(ctx, op, mode)) return VmValue(e);
            break;
        }
        case 2:
            r->stage = 3;
            if (r->kind == 0) {
                if (!r->path) return VmValue(E_typecheck);
                if (const int e = domSetComplexGstateParamsForNode(ctx, shared_ptr<IDOMNode>(r->path)))
                    return VmValue(e);
            } else if (r->kind != 1) {
                r->stage = 8;
            }
            break;
        case 3:
            r->stage = 4;
            if (r->kind == 0 && r->stroke) {
                const int e = domSetRenderingIntentForNode(ctx, r->path, shared_ptr<IDOMBrush>(r->stroke));
                if (!okSend(e)) return VmValue(e);
            } else if (r->kind != 0 && r->kind != 1) {
                r->stage = 8;
            }
            break;
        case 4: {
            r->stage = 5;
            const int e = strokeBrush(ctx, r);
            if (e == VM_NOTHANDLED) r->stage = 8;
            else if (e) return VmValue(e);
            break;
        }
        case 5: {
            // The children are painted in order to collect their outlines; what becomes of those
            // is decided in stage 6.
            r->stage = 6;
            if (const int e = domPaintNodeList(ctx, shared_ptr<IDOMNode>(r->first), shared_ptr<IDOMNode>(r->group),
                                               r->detach != 0))
                return VmValue(e);
            break;
        }
        case 6: {
            r->stage = 7;
            const int e = postGlyphs(ctx, r);
            if (e == VM_NOTHANDLED) r->stage = 8;
            else if (e) return VmValue(e);
            break;
        }
        case 7: {
            r->stage = 8;
            const VmValue pattern = gsCurrent(ctx)->colour.pattern;
            // After a stroke with a pattern, the colour space is set to DeviceGray, so that the
            // pattern is no longer the current colour when stage 8 restores.
            if (r->kind == 0 && pattern != 0 && pattern != VM_NULL) {
                // Room for both pushes is made beforehand, as their results are not looked at.
                if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
                vmPush(ctx, nameSystem(ctx, SN_DeviceGray));
                // The executable bit makes opExec run the name as an operator; without it the name
                // would be plain data.
                vmPush(ctx, nameSystem(ctx, SN_setcolorspace) | VM_EXECBIT);
                if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            }
            break;
        }
        case 8:
            r->stage = 9;
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 9: return 0;
        default: domUnknownStage("KPL::domPaintCharPathGroupFetch", __LINE__);
        }
    }
}

}  // namespace

// Prepares the graphics state and leaves the painting to charPathStep. Until the step is pushed, a
// failure has to be undone here by hand, the marked node first and then the gsave.
int domPaintCharPathGroup(VmContext* ctx, const shared_ptr<IDOMCharPathGroup>& group, bool detach) {
    if (!group) return E_typecheck;
    shared_ptr<IDOMNode> first;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            first = group->getFirstChild();
            return 0;
        }))
        return e;
    // Tested before the gsave, so an empty group leaves nothing to undo.
    if (!first) return 0;
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    shared_ptr<IDOMNode> clipped;
    shared_ptr<IDOMPathNode> path;
    shared_ptr<IDOMBrush> stroke;
    CTransformMatrix<double> transform;
    bool marked = false;
    int32_t kind = 0;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            marked = domNodeHasDeviceMarkFlag(group.get());
            kind = group->getCharPathType();
            clipped = group->getClippedContent();
            path = objectCast<IDOMPathNode>(group->getStrokePaths());
            transform = group->getTransform();
            // The stroke comes from the path node, so a record with a stroke has a path as well;
            // strokeBrush relies on that.
            if (path) stroke = path->getStroke();
            return 0;
        })) {
        domGRestore(ctx, token);
        return e;
    }
    // The matrix is set inside the gsave, so the group's transform ends with the group.
    if (!transform.isIdentity())
        if (const int e = domSetNodeMatrix(ctx, transform)) {
            domGRestore(ctx, token);
            return e;
        }
    if (marked)
        if (const int e = domBeginMarkedNode(ctx); !okSend(e)) {
            domGRestore(ctx, token);
            return e;
        }
    // The glyph outlines are added to the current path, so one left from earlier work would be
    // stroked or clipped along with them.
    if (const int e = gsNewPath(ctx)) {
        if (marked) domEndMarkedNode(ctx);
        domGRestore(ctx, token);
        return e;
    }
    int error = 0;
    auto* r = static_cast<CharPathStep*>(
        domPushStep(ctx, charPathStep, charPathCleanup, sizeof(CharPathStep), &error));
    if (!r) {
        if (marked) domEndMarkedNode(ctx);
        domGRestore(ctx, token);
        return error;
    }
    // From here the record owns the references, the mark and the gsave token, so the error return
    // below undoes nothing by hand.
    r->first = first.detach();
    r->clipped = clipped.detach();
    r->group = shared_ptr<IDOMCharPathGroup>(group).detach();
    r->stroke = stroke.detach();
    r->path = path.detach();
    r->kind = kind;
    r->marked = marked;
    r->detach = detach;
    r->token = token;
    // Comes before the step's first stage, in which preGlyphs sets the alphas wanted for the
    // stroke.
    if (const int e = domResetTransparencyState(ctx, false); !okSend(e)) return e;
    return VM_PUSHED;
}

}  // namespace KPL
