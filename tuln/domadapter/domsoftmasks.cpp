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
    IDOMTransparencyGroup* content;  // counted
    IDOMFunction* transfer;          // counted, or null
    uint8_t transferMade;
    double bounds[4];
    double transform[6];
    float backdrop[32];
    int32_t backdropCount;
    int32_t type;
    uint8_t spaceSet;
    int32_t number;
    float opacity;
    uint8_t preserveBlackInText;
    uint8_t preserveBlackInGraphics;
    int32_t token;
    int32_t innerToken;  // inside the capture, so that what the content saves stays there
    VmDict* dict;        // counted
    FormRecord* record;  // counted
    void* id;
};

int pdfSoftMaskCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<PdfSoftMaskStep>(f);
    if (r->content) r->content->release();
    if (r->transfer) r->transfer->release();
    r->content = nullptr;
    r->transfer = nullptr;
    if (r->record) objRelease(f->ctx, vmVal(&r->record->h));
    if (r->dict) objRelease(f->ctx, vmVal(r->dict));
    r->record = nullptr;
    r->dict = nullptr;
    if (DomAdapterState* s = domAdapterStateOf(f->ctx)) {
        s->preserveBlackInText = r->preserveBlackInText;
        s->preserveBlackInGraphics = r->preserveBlackInGraphics;
    }
    return 1;
}

// The soft-mask keys the distiller reads from the form's dictionary: ID,
// SMask (2 alpha, 1 luminosity) and the backdrop BC.
int putSoftMaskKeys(VmContext* ctx, VmDict* d, const PdfSoftMaskStep* r) {
    if (dictPutSysName(ctx, d, SN_ID, vmInt(r->number)) != 0) return E_VMerror;
    if (dictPutSysName(ctx, d, SN_SMask, vmInt(r->type == 0 ? 2 : 1)) != 0) return E_VMerror;
    // The transfer function is the distiller's under the mask's number.
    if (r->transferMade && dictPutSysName(ctx, d, SN_TR, vmInt(r->number)) != 0) return E_VMerror;
    if (r->backdropCount > 0) {
        const VmValue bc = domMakeRealArray(ctx, r->backdropCount, r->backdrop);
        if (bc == VM_NULL || vmIsCode(bc)) return E_VMerror;
        if (dictPutSysName(ctx, d, SN_BC, bc) != 0) {
            objRelease(ctx, bc);
            return E_VMerror;
        }
    }
    return 0;
}

VmValue pdfSoftMaskStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<PdfSoftMaskStep>(f);
    IDOMTransparencyGroup* c = r->content;
    for (;;) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return VmValue(E_undefined);
        switch (r->stage) {
        case 10:
            // The transfer function as a function dictionary, made a function resource of the
            // distiller under the mask's number.
            r->stage = 11;
            if (!r->transfer) {
                r->stage = 0;
                break;
            }
            if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
            vmPush(ctx, vmInt(r->number));
            if (const int e = domPushDictForFunction(ctx, shared_ptr<IDOMFunction>(r->transfer))) {
                if (e == VM_PUSHED) return VmValue(e);
                vmPop(ctx, 1);
                return VmValue(e);
            }
            break;
        case 11: {
            r->stage = 0;
            if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
            VmValue name = nameFromCString(ctx, "distmakeTTfunctionfordict");
            const int e = devControl(ctx, 12, &name, sizeof name);
            if (e == VM_NOTHANDLED) {
                r->transferMade = 1;
                break;
            }
            // A device that makes no functions: the mask goes without its transfer.
            vmPop(ctx, 2);
            if (e != 0 && e != E_undefined) return VmValue(e == VM_PUSHED ? int(E_undefinedresult) : e);
            break;
        }
        case 0: {
            r->stage = 1;
            if (const int e = domGSave(ctx, &r->token)) return VmValue(e);
            if (r->type == 0 || !c) break;
            // A luminosity mask blends in the content's space: it becomes the group's CS.
            shared_ptr<IDOMColorSpace> space;
            if (const int e = domGuard(ctx, E_typecheck, [&] { space = c->getColorSpace(); return 0; }))
                return VmValue(e);
            if (space) {
                r->spaceSet = 1;
                if (const int e = domSetColourSpace(ctx, space, false)) return VmValue(e);
            }
            break;
        }
        case 1: {
            r->stage = 2;
            bool isolated = false, knockout = false;
            int32_t blend = kDOMBlendModeNormal;
            float opacity = 1;
            CTransformMatrix<double> own;
            shared_ptr<IDOMPathGeometry> clip;
            shared_ptr<IDOMNode> first;
            int32_t rule = 0;
            if (const int e = domGuard(ctx, E_typecheck, [&] {
                    if (!c) return 0;  // no content: a mask of nothing
                    isolated = c->isIsolated();
                    knockout = c->isKnockout();
                    blend = c->getBlendMode();
                    opacity = c->getOpacity();
                    own = c->getTransform();
                    clip = c->getClip();
                    if (clip) rule = clip->getFillRule();
                    first = c->getFirstChild();
                    return 0;
                }))
                return VmValue(e);
            VmDict* d = nullptr;
            if (const int e = domMakeGroupFormDict(ctx, r->bounds, isolated, knockout, r->spaceSet != 0, &d))
                return VmValue(e);
            r->dict = d;
            if (const int e = putSoftMaskKeys(ctx, d, r)) return VmValue(e);
            if (const int e = domBeginCaptureOf(ctx, d, &r->id, &r->record)) return VmValue(e);
            if (const int e = domGSave(ctx, &r->innerToken)) return VmValue(e);
            // Inside the mask's form: the content's own blend mode and opacity.
            if (const int e = domResetTransparencyState(ctx, true); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e == VM_PUSHED ? int(E_configurationerror) : e);
            s->wanted.blendMode = domConvertBlendMode(blend);
            s->wanted.fillAlpha = s->wanted.strokeAlpha = opacity;
            s->wanted.flags = 0x2 | 0x1;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e == VM_PUSHED ? int(E_configurationerror) : e);
            const CTransformMatrix<double> brush(r->transform[0], r->transform[1], r->transform[2], r->transform[3],
                                                 r->transform[4], r->transform[5]);
            if (const int e = domSetNodeMatrix(ctx, brush)) return VmValue(e);
            if (const int e = domSetNodeMatrix(ctx, own)) return VmValue(e);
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
        case 2:
            r->stage = 12;
            if (const int e = domGRestore(ctx, r->innerToken)) return VmValue(e);
            break;
        case 12:
            r->stage = 3;
            if (const int e = domEndCaptureOf(ctx, r->record)) return VmValue(e);
            break;
        case 3:
            r->stage = 4;
            if (const int e = domGRestore(ctx, r->token)) return VmValue(e);
            break;
        case 4:
            // The distiller makes the soft-mask dictionary of the form and keeps it under its number;
            // placed where the masked content is painted, so that both share one matrix.
            r->stage = 5;
            if (const int e = domPlaceCapturedForm(ctx, r->id, r->record->matrix)) return VmValue(e);
            break;
        case 5:
            r->stage = 6;
            s->wanted.softMask = r->number;
            s->wanted.fillAlpha *= r->opacity;
            s->wanted.strokeAlpha *= r->opacity;
            s->wanted.flags |= 0x2 | 0x1;
            if (const int e = domSendTransparencyState(ctx, false, false); e != 0 && e != VM_NOTHANDLED)
                return VmValue(e);
            break;
        case 6:
            return 0;
        default:
            domUnknownStage("KPL::domPaintSoftGroupPdfOutFetch", __LINE__);
        }
    }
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
    double bounds[4] = {0, 0, 0, 0};
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            transfer = mask->getTransferFunction();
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
            if (content) {
                // The content's box in the space the mask is set in.
                RectTmpl<double> b = content->getBounds(true, true);
                const CTransformMatrix<double> brush(m.xx, m.xy, m.yx, m.yy, m.dx, m.dy);
                brush.transformRect(b);
                bounds[0] = b.x, bounds[1] = b.y, bounds[2] = b.width, bounds[3] = b.height;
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
    domCutBoundsToClip(ctx, bounds);
    int error = 0;
    auto* r = static_cast<PdfSoftMaskStep*>(
        domPushStep(ctx, pdfSoftMaskStep, pdfSoftMaskCleanup, sizeof(PdfSoftMaskStep), &error));
    if (!r) return error ? error : E_VMerror;
    r->stage = 10;
    r->content = content.detach();
    r->transfer = transfer.detach();
    std::memcpy(r->bounds, bounds, sizeof bounds);
    const double t[6] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
    std::memcpy(r->transform, t, sizeof t);
    std::memcpy(r->backdrop, components, sizeof(float) * size_t(count));
    r->backdropCount = count;
    r->type = type;
    r->opacity = opacity;
    r->number = domNewSoftMaskId(ctx);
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
