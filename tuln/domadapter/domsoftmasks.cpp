// Opacity masks as soft masks of the graphics state. On the render road the
// mask content is painted into a soft-mask group of the transparency devices
// (with a sampled transfer table); on the PDF output it becomes a form the
// distiller keeps as a soft mask under a number the transparency state
// names; the PostScript output ignores masks.
#include <cmath>
#include <cstring>

#include "devices.h"
#include "forms.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "domgroup.h"
#include "dompaint.h"
#include "dompath.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

int opSetcolor(VmContext* ctx, VmOperator* op);   // interpreter colour
int opClippath(VmContext* ctx, VmOperator* op);    // interpreter painting

namespace KPL {

namespace {

struct SoftMaskStep {
    int32_t stage;
    IDOMTransparencyGroup* content;  // counted
    uint8_t isolatedSpaceSet;
    int32_t type;
    double transform[6];
    IDOMFunction* transfer;  // counted, or null
    float opacity;
    float backdrop[32];
    int32_t backdropCount;
    uint8_t savedMaskMode;
    uint8_t maskModeSaved;  // a luminosity mask's stage 0 ran
    int32_t token;
    uint8_t preserveBlackInText;
    uint8_t preserveBlackInGraphics;
};

int softMaskCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<SoftMaskStep>(f);
    if (r->content) r->content->release();
    if (r->transfer) r->transfer->release();
    r->content = nullptr;
    r->transfer = nullptr;
    // Written back whatever it was: the adapter's save may come only after
    // bit 0 was set, and would then keep it past the mask.
    if (r->maskModeSaved)
        if (GsState* gs = gsCurrent(f->ctx)) gs->maskMode = r->savedMaskMode;
    if (DomAdapterState* s = domAdapterStateOf(f->ctx)) {
        s->preserveBlackInText = r->preserveBlackInText;
        s->preserveBlackInGraphics = r->preserveBlackInGraphics;
    }
    return 1;
}

// The 257 entries of control 0x14008: f(j / 256) x 32768, truncated.
int sendTransferTable(VmContext* ctx, IDOMFunction* fn) {
    uint16_t table[257];
    if (const int e = domGuard(ctx, E_rangecheck, [&] {
            for (int j = 0; j <= 256; ++j) {
                const float in = float(j) / 256.0f;
                float out = 0;
                fn->evaluate(&in, &out);
                const float v = std::fmin(std::fmax(out, 0.0f), 1.0f) * 32768.0f;
                table[j] = uint16_t(v);
            }
            return 0;
        }))
        return e;
    const int e = devControl(ctx, 0x14008, table, sizeof table);
    return e == VM_NOTHANDLED ? 0 : e;
}

VmValue softMaskStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<SoftMaskStep>(f);
    IDOMTransparencyGroup* c = r->content;
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 0: {
            r->stage = 2;
            if (r->type == 0) break;
            shared_ptr<IDOMColorSpace> space;
            bool isolated = false;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    space = c->getColorSpace();
                    isolated = c->isIsolated();
                    return 0;
                }))
                return VmValue(e);
            // The bit belongs to the mask's own save, which the restore at its end undoes.
            if (const int e = domGSaveRequired(ctx)) return VmValue(e);
            GsState* gs = gsCurrent(ctx);
            r->savedMaskMode = gs->maskMode;
            r->maskModeSaved = 1;
            gs->maskMode |= 1;
            if (space && isolated) {
                r->isolatedSpaceSet = 1;
                if (const int e = domSetColourSpace(ctx, space, false)) return VmValue(e);
            }
            break;
        }
        case 2: {
            r->stage = 3;
            if (const int e = domResetTransparencyState(ctx, true); e != 0 && e != VM_NOTHANDLED) return VmValue(e);
            int32_t blend = 1;
            float opacity = 1;
            bool isolated = false, knockout = false;
            double bounds[4] = {};
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    blend = c->getBlendMode();
                    opacity = c->getOpacity();
                    isolated = c->isIsolated();
                    knockout = c->isKnockout();
                    const RectTmpl<double> b = c->getBounds(true, true);
                    bounds[0] = b.x, bounds[1] = b.y, bounds[2] = b.width, bounds[3] = b.height;
                    return 0;
                }))
                return VmValue(e);
            s->wanted.blendMode = domConvertBlendMode(blend);
            s->wanted.fillAlpha = s->wanted.strokeAlpha = opacity;
            s->wanted.flags = 0x2 | 0x1;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            DomGroupRecord record{-1, -1, 8};
            if (r->type == 0) record.blendModel = 0;
            if (r->isolatedSpaceSet) {
                const GsState* gs = gsCurrent(ctx);
                record.blendModel = int32_t(gs->colour.family);
                record.converterIndex = domGroupConverterIndex(gs->colour.profileIndex);
            }
            if (isolated) record.flags |= 2;
            if (knockout) record.flags |= 1;
            if (const int e = domBeginTransparencyGroup(ctx, &record, bounds, 0)) return VmValue(e);
            if (r->transfer)
                if (const int e = sendTransferTable(ctx, r->transfer)) return VmValue(e);
            break;
        }
        case 3: {
            r->stage = 4;
            if (r->type == 0) break;
            if (r->backdropCount == 0) {
                // No backdrop colour: black, the initial colour of the group's space (setting the
                // space again gives it), or gray 0 without one. The colour painted last must not
                // stand in for it.
                if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
                if (r->isolatedSpaceSet) {
                    const VmValue space = gsCurrent(ctx)->colour.space;
                    if (vmIsHeap(space)) objAddRef(space);
                    vmPush(ctx, space);
                    vmPush(ctx, nameSystem(ctx, SN_setcolorspace) | VM_EXECBIT);
                } else {
                    vmPush(ctx, vmInt(0));
                    vmPush(ctx, nameSystem(ctx, SN_setgray) | VM_EXECBIT);
                }
                if (const int e = opExec(ctx, nullptr)) return VmValue(e);
                break;
            }
            if (!r->isolatedSpaceSet) break;
            const GsState* gs = gsCurrent(ctx);
            if (int32_t(gs->colour.family & 0x1f) != r->backdropCount) return VmValue(E_rangecheck);
            if (const int e = domPushReals(ctx, r->backdrop, r->backdropCount)) return VmValue(e);
            if (const int e = opSetcolor(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 4: {
            r->stage = 5;
            if (r->type == 0) break;
            // The backdrop covers the mask's area: the current clip filled.
            if (const int e = gsNewPath(ctx)) return VmValue(e);
            if (const int e = opClippath(ctx, nullptr)) return VmValue(e);
            if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
            vmPush(ctx, nameSystem(ctx, SN_fill) | VM_EXECBIT);
            if (const int e = opExec(ctx, nullptr)) return VmValue(e);
            break;
        }
        case 5: {
            r->stage = 6;
            CTransformMatrix<double> brush(r->transform[0], r->transform[1], r->transform[2], r->transform[3],
                                           r->transform[4], r->transform[5]);
            CTransformMatrix<double> own;
            shared_ptr<IDOMPathGeometry> clip;
            shared_ptr<IDOMNode> first;
            if (const int e = domGuard(ctx, E_undefined, [&] {
                    own = c->getTransform();
                    first = c->getFirstChild();
                    return 0;
                }))
                return VmValue(e);
            if (const int e = domSetNodeMatrix(ctx, brush)) return VmValue(e);
            if (const int e = domSetNodeMatrix(ctx, own)) return VmValue(e);
            int32_t rule = 0;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    clip = c->getClip();
                    if (clip) rule = clip->getFillRule();
                    return 0;
                }))
                return VmValue(e);
            if (clip) {
                if (const int e = gsNewPath(ctx)) return VmValue(e);
                if (const int e = domAppendPathGeometryToGS(ctx, clip, true)) return VmValue(e);
                if (const int e = domClipCurrentPath(ctx, rule)) return VmValue(e);
                if (const int e = gsNewPath(ctx)) return VmValue(e);
            }
            if (first)
                if (const int e = domPaintNodeList(ctx, first, nullptr, false)) return VmValue(e);
            break;
        }
        case 6:
            r->stage = 7;
            if (const int e = domEndTransparencyGroup(ctx, true)) return VmValue(e);
            break;
        case 7:
            r->stage = 8;
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 8:
            r->stage = 9;
            s->wanted.softMask = domNewSoftMaskId(ctx);
            s->wanted.fillAlpha = s->wanted.strokeAlpha = r->opacity;
            s->wanted.flags |= 0x2 | 0x1;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            break;
        case 9:
            return 0;
        default:
            domUnknownStage("KPL::domPaintSoftGroupRendererFetch", __LINE__);
        }
    }
}

// --- PDF output: the mask content as a soft-mask form ------------------------------------------

struct PdfSoftMaskStep {
    int32_t stage;
    IDOMTransparencyGroup* content;  // counted, or null
    IDOMGroup* substitute;           // counted
    double bounds[4];
    IDOMFunction* transfer;  // counted, or null
    float backdrop[32];
    int32_t backdropCount;
    int32_t type;
    uint8_t spacePushed;
    int32_t number;
    float opacity;
    uint8_t preserveBlackInText;
    uint8_t preserveBlackInGraphics;
    int32_t token;
};

int pdfSoftMaskCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<PdfSoftMaskStep>(f);
    if (r->content) r->content->release();
    if (r->substitute) r->substitute->release();
    if (r->transfer) r->transfer->release();
    r->content = nullptr;
    r->substitute = nullptr;
    r->transfer = nullptr;
    if (DomAdapterState* s = domAdapterStateOf(f->ctx)) {
        s->preserveBlackInText = r->preserveBlackInText;
        s->preserveBlackInGraphics = r->preserveBlackInGraphics;
    }
    return 1;
}

constexpr const char* kPdfStep = "KPL::domPaintSoftGroupPdfOutFetch";
constexpr double kWhole = 1e9;  // a box no clip leaves as it is

// The answers that mean the device took nothing pass as success.
bool failed(int e) { return e != 0 && e != VM_NOTHANDLED; }

VmValue pdfSoftMaskStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<PdfSoftMaskStep>(f);
    IDOMTransparencyGroup* c = r->content;
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 2: {
            // The mask's form is made under the content's own blend mode and opacity.
            r->stage = 0;
            int e = domGSave(ctx, &r->token);
            if (e == VM_PUSHED) return VmValue(E_configurationerror);
            if (e) return VmValue(e);
            e = domResetTransparencyState(ctx, true);
            if (e == VM_PUSHED) return VmValue(E_configurationerror);
            if (failed(e)) return VmValue(e);
            int32_t blend = kDOMBlendModeNormal;
            float opacity = 1;
            if (const int g = domGuard(ctx, E_typecheck, [&] {
                    if (c) blend = c->getBlendMode(), opacity = c->getOpacity();
                    return 0;
                }))
                return VmValue(g);
            s->wanted.blendMode = domConvertBlendMode(blend);
            s->wanted.fillAlpha = s->wanted.strokeAlpha = opacity;
            if (const int g = domSendTransparencyState(ctx, false, false); failed(g)) return VmValue(g);
            break;
        }
        case 0: {
            // The operands of "domsetsoftmask", up to the transfer function.
            r->stage = 1;
            bool isolated = false, knockout = false;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    if (c) isolated = c->isIsolated(), knockout = c->isKnockout();
                    return 0;
                }))
                return VmValue(e);
            const int room = r->backdropCount + 10;
            if (ctx->top + room > ctx->limit && !vmGrowOperandStack(ctx, room)) return VmValue(E_stackoverflow);
            vmPush(ctx, nameFromCString(ctx, r->type != 0 ? "Luminosity" : "Alpha"));
            const float box[4] = {float(r->bounds[0]), float(r->bounds[1]), float(r->bounds[0] + r->bounds[2]),
                                  float(r->bounds[1] + r->bounds[3])};
            if (domPushReals(ctx, box, 4)) {
                reportWarningMessage(kPdfStep, "Could not push bounds!");
                return VmValue(E_stackoverflow);
            }
            if (r->backdropCount > 0 && domPushReals(ctx, r->backdrop, r->backdropCount)) {
                reportWarningMessage(kPdfStep, "Could not push backdrop colour!");
                return VmValue(E_stackoverflow);
            }
            vmPush(ctx, vmInt(r->backdropCount));
            vmPush(ctx, isolated ? VM_TRUE : VM_FALSE);
            vmPush(ctx, knockout ? VM_TRUE : VM_FALSE);
            if (const int e = domPushHostObject(ctx, r->substitute)) return VmValue(e);
            if (!r->transfer) {
                vmPush(ctx, VM_NULL);
                break;
            }
            if (const int e = domPushDictForFunction(ctx, shared_ptr<IDOMFunction>(r->transfer))) return VmValue(e);
            break;
        }
        case 1: {
            r->stage = 5;
            shared_ptr<IDOMColorSpace> space;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    if (c) space = c->getColorSpace();
                    return 0;
                }))
                return VmValue(e);
            if (!space) {
                if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
                vmPush(ctx, VM_NULL);
                break;
            }
            const int e = domPushCSA(ctx, space);
            if (e && e != VM_PUSHED) return VmValue(e);
            r->spacePushed = 1;
            if (e) return VmValue(e);
            break;
        }
        case 5: {
            r->stage = 6;
            r->number = domNewSoftMaskId(ctx);
            if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) return VmValue(E_stackoverflow);
            vmPush(ctx, vmInt(r->number));
            vmPush(ctx, nameSystem(ctx, SN_domsetsoftmask) | VM_EXECBIT);
            const int e = opExec(ctx, nullptr);
            // The procedure runs in a frame of its own: done at once, it was no procedure.
            return VmValue(e == 0 ? int(E_undefinedresult) : e);
        }
        case 6: {
            r->stage = 8;
            if (r->spacePushed) {
                shared_ptr<IDOMColorSpace> space;
                if (const int e = domGuard(ctx, E_typecheck, [&] {
                        if (c) space = c->getColorSpace();
                        return 0;
                    }))
                    return VmValue(e);
                const VmValue v = space ? domGetSimpleOrCachedCSA(ctx, space) : VM_EMPTY;
                if (vmIsHeap(v)) objRelease(ctx, v);
            }
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        }
        case 8:
            r->stage = 9;
            s->wanted.softMask = r->number;
            s->wanted.fillAlpha *= r->opacity;
            s->wanted.strokeAlpha *= r->opacity;
            s->wanted.flags |= 0x2 | 0x1;
            if (const int e = domSendTransparencyState(ctx, false, false); failed(e)) return VmValue(e);
            break;
        case 9:
            return 0;
        default:
            domUnknownStage(kPdfStep, __LINE__);
        }
    }
}

// A copy of the mask content's children under one parentless node: an empty
// group for none, the clone of a single child, else a group of the clones.
shared_ptr<IDOMNode> copyChildren(IKPLClassFactory* factory, const shared_ptr<IDOMNode>& first) {
    if (!first) return IDOMGroup::create(factory, {}, nullptr);
    if (!first->getNextSibling()) return first->cloneDeep(factory);
    shared_ptr<IDOMGroup> all = IDOMGroup::create(factory, {}, nullptr);
    if (!all) return nullptr;
    for (shared_ptr<IDOMNode> n = first; n; n = n->getNextSibling())
        if (!all->appendChild(n->cloneDeep(factory))) return nullptr;
    all->setCompleted();
    return all;
}

}  // namespace

int domSetSoftMaskPdfOut(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto* mask = dynamic_cast<IDOMSoftMaskBrush*>(brush.get());
    if (!mask) return E_typecheck;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    shared_ptr<IDOMTransparencyGroup> content;
    shared_ptr<IDOMColor> backdrop;
    shared_ptr<IDOMFunction> transfer;
    CDOMBrushMatrix m;
    int32_t type = 0;
    float opacity = 1;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            transfer = mask->getTransferFunction();
            // A mask's TR maps one value to one; any other function would make the file unreadable.
            if (transfer && (transfer->getNumInputs() != 1 || transfer->getNumOutputs() != 1)) {
                reportWarningMessage("KPL::domSetOpacityMask",
                                     "Wrong number ofinputs/outputs for soft mask transfer function! Ignoring.");
                transfer.reset();
            }
            m = mask->getBrushTransform();
            content = mask->getGroup();
            backdrop = mask->getBackdropColor();
            type = mask->getType();
            opacity = mask->getOpacity();
            return 0;
        }))
        return e;
    float components[32];
    int count = 0;
    if (backdrop) {
        count = 32;
        if (const int e = domFetchComponents(ctx, backdrop.get(), components, &count)) return e;
    }
    // The content is painted as a new group under the content's transform followed by the brush's,
    // clipped as the content is: the mask's own tree is left as it is.
    shared_ptr<IDOMGroup> substitute;
    double bounds[4] = {0, 0, -1, -1};
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    const int made = !factory ? int(E_VMerror) : domGuard(ctx, E_VMerror, [&] {
        CTransformMatrix<double> own;
        shared_ptr<IDOMPathGeometry> clip;
        shared_ptr<IDOMNode> first;
        float groupOpacity = 1;
        int32_t blend = kDOMBlendModeNormal;
        if (content) {
            own = content->getTransform();
            clip = content->getClip();
            first = content->getFirstChild();
            groupOpacity = content->getOpacity();
            blend = content->getBlendMode();
        }
        const CTransformMatrix<double> brushMatrix(m.xx, m.xy, m.yx, m.yy, m.dx, m.dy);
        const CTransformMatrix<double> both = CTransformMatrix<double>::product(own, brushMatrix);
        shared_ptr<IDOMNode> copy = copyChildren(factory, first);
        if (!copy) return int(E_VMerror);
        // The content's opacity and blend mode hold inside the mask's form only as a group's
        // there: the state set around the form is reset by the first node painted in it.
        if (groupOpacity != 1 || blend != kDOMBlendModeNormal)
            substitute = IDOMTransparencyGroup::create(factory, both, clip, groupOpacity, nullptr, blend, nullptr,
                                                       false, false);
        else
            substitute = IDOMGroup::create(factory, both, clip);
        if (!substitute || !substitute->appendChild(copy)) return int(E_VMerror);
        substitute->setCompleted();
        RectTmpl<double> b = substitute->getBounds(true, true);
        // A luminosity mask, or one with a transfer function, need not be 0 where the content
        // leaves the backdrop: the form's box must take in the whole area the content is clipped
        // to, or readers take the mask as 0 outside the content.
        if ((type != 0 || transfer) && clip) {
            clip->getBounds(b, true);
            substitute->getTransform().transformRect(b);
        } else if (type != 0 || transfer) {
            b = RectTmpl<double>(-kWhole, -kWhole, 2 * kWhole, 2 * kWhole);
        }
        bounds[0] = b.x, bounds[1] = b.y, bounds[2] = b.width, bounds[3] = b.height;
        return 0;
    });
    if (made || !substitute) {
        reportWarningMessage("KPL::domSetOpacityMask", "Could not manufacture substitute group!");
        return E_VMerror;
    }
    domCutBoundsToClip(ctx, bounds);
    // Without a clip to cut it, the content's own box.
    if (bounds[2] >= kWhole)
        if (const int e = domGuard(ctx, E_VMerror, [&] {
                const RectTmpl<double> b = substitute->getBounds(true, true);
                bounds[0] = b.x, bounds[1] = b.y, bounds[2] = b.width, bounds[3] = b.height;
                return 0;
            }))
            return e;
    int error = 0;
    auto* r = static_cast<PdfSoftMaskStep*>(
        domPushStep(ctx, pdfSoftMaskStep, pdfSoftMaskCleanup, sizeof(PdfSoftMaskStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->stage = 2;
    r->content = content.detach();
    r->substitute = substitute.detach();
    std::memcpy(r->bounds, bounds, sizeof bounds);
    r->transfer = transfer.detach();
    std::memcpy(r->backdrop, components, sizeof(float) * size_t(count));
    r->backdropCount = count;
    r->type = type;
    r->opacity = opacity;
    r->preserveBlackInText = s->preserveBlackInText;
    r->preserveBlackInGraphics = s->preserveBlackInGraphics;
    s->preserveBlackInText = s->preserveBlackInGraphics = 0;
    return VM_PUSHED;
}

int domSetSoftMaskRenderer(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    auto* mask = dynamic_cast<IDOMSoftMaskBrush*>(brush.get());
    if (!mask) return E_typecheck;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    int32_t token = 0;
    if (const int e = domGSave(ctx, &token)) return e;
    shared_ptr<IDOMTransparencyGroup> content;
    shared_ptr<IDOMFunction> transfer;
    shared_ptr<IDOMColor> backdrop;
    CDOMBrushMatrix m;
    int32_t type = 0;
    float opacity = 1;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            m = mask->getBrushTransform();
            content = mask->getGroup();
            transfer = mask->getTransferFunction();
            backdrop = mask->getBackdropColor();
            type = mask->getType();
            opacity = mask->getOpacity();
            if (transfer && (transfer->getNumInputs() != 1 || transfer->getNumOutputs() != 1)) {
                reportWarningMessage("KPL::domSetSoftMaskRenderer",
                                     "Wrong number ofinputs/outputs for soft mask transfer function! Ignoring.");
                transfer.reset();
            }
            return 0;
        }))
        return e;
    float components[32];
    int count = 0;
    if (backdrop) {
        count = 32;
        if (const int e = domFetchComponents(ctx, backdrop.get(), components, &count)) return e;
    }
    int error = 0;
    auto* r = static_cast<SoftMaskStep*>(domPushStep(ctx, softMaskStep, softMaskCleanup, sizeof(SoftMaskStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->stage = 0;
    r->content = content.detach();
    r->type = type;
    const double t[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
    std::memcpy(r->transform, t, sizeof t);
    r->transfer = transfer.detach();
    r->opacity = opacity;
    std::memcpy(r->backdrop, components, sizeof(float) * size_t(count));
    r->backdropCount = count;
    r->token = token;
    r->preserveBlackInText = s->preserveBlackInText;
    r->preserveBlackInGraphics = s->preserveBlackInGraphics;
    s->preserveBlackInText = s->preserveBlackInGraphics = 0;
    return VM_PUSHED;
}

int domSetOpacityMask(VmContext* ctx, const double bounds[4], const shared_ptr<IDOMBrush>& brush) {
    if (!brush) return E_typecheck;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    const uint32_t flags = s ? s->paintFlags : 0;
    if (!(flags & (DOM_PAINT_RENDER | DOM_PAINT_PDFOUT))) return 0;  // the PostScript output paints unmasked
    shared_ptr<IDOMBrush> mask = brush;
    if (!dynamic_cast<IDOMSoftMaskBrush*>(brush.get())) {
        IKPLClassFactory* factory = domJobGetClassFactory(ctx);
        if (!factory) return E_undefined;
        const double none[4] = {0, 0, -1, -1};
        if (!domMakePDFSoftMaskForXPSOpacityMask(ctx, factory, brush, mask, bounds ? bounds : none)) return E_undefined;
    }
    // A file that may not hold transparency (paint flag 0x8) gets no mask form the distiller would
    // leave unused: the content is painted unmasked there.
    if (!(flags & DOM_PAINT_RENDER)) return (flags & 0x8) ? 0 : domSetSoftMaskPdfOut(ctx, mask);
    return domSetSoftMaskRenderer(ctx, mask);
}

}  // namespace KPL
