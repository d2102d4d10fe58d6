// Brushes and colours: solid brushes become the current colour; the
// transparency a brush carries moves into the adapter's transparency state.
#include <cstdio>

#include "colourops.h"
#include "devices.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "domimagepaint.h"
#include "dompaint.h"
#include "domstroker.h"
#include "graphics.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// When the first device in the chain carries this flag, domSetColour reports success and leaves
// the current colour alone.
constexpr uint32_t kChainIgnoresColour = 0x40;

// Callers ask this before they skip a fully transparent paint: in a knockout group such an object
// still replaces what the group painted beneath it. Without adapter state the answer is no.
bool knockoutInEffect(VmContext* ctx) {
    const DomAdapterState* s = domAdapterStateOf(ctx);
    return s && s->knockoutInEffect;
}

}  // namespace

// The kind comes from getNodeType, whose numbers differ from those of getBrushType used further
// down. Opacity is only compared with 0 here; scaling by it is the work of
// domApplyBrushTransparency, so a brush of opacity 0.5 is set like an opaque one.
int domSetBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool asText, const double* bounds) {
    if (!brush) return 0;
    float opacity = 1;
    uint32_t kind = 0;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            opacity = brush->getOpacity();
            kind = getNodeType(brush.get());
            return 0;
        }))
        return e;
    // VM_NOTHANDLED means that there is nothing to paint, not that something failed; charPathStep,
    // for one, answers it by going straight to its restore.
    if (opacity == 0.0f && !knockoutInEffect(ctx)) return VM_NOTHANDLED;
    switch (kind) {
    case 11: return domSetSolidColourBrush(ctx, brush, asText);
    case 12: return domSetLinearGradientBrush(ctx, brush);
    case 13: return domSetRadialGradientBrush(ctx, brush, bounds);
    case 14: return domSetVisualBrush(ctx, brush);
    case 16: return domSetTilingPatternBrush(ctx, brush, asText);
    case 17:
    case 18:
    case 19:
    case 20: return domSetShadingPatternBrush(ctx, brush);
    case 22:
    case 23: return domSetImageBrush(ctx, brush);
    // Kind 21 succeeds without setting anything, so the colour in force before the call stays
    // current.
    case 21: return 0;
    default:
        std::fprintf(stderr, "%s : %d %s\n", "KPL::domSetBrush", __LINE__, "Unsupported brush type!\n");
        return 0;
    }
}

// As with the opacity in domSetBrush, the alpha is only tested for 0. A partial alpha is not
// passed on, because domSetColour hands the interpreter nothing but the components.
int domSetSolidColourBrush(VmContext* ctx, const shared_ptr<IDOMBrush>& brush, bool asText) {
    auto* solid = dynamic_cast<IDOMSolidColorBrush*>(brush.get());
    if (!solid) return E_typecheck;
    shared_ptr<IDOMColor> colour;
    float alpha = 1;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            colour = solid->getColor();
            alpha = colour ? colour->getAlpha() : 1;
            return 0;
        }))
        return e;
    if (!colour) return E_typecheck;
    if (alpha == 0.0f && !knockoutInEffect(ctx)) return VM_NOTHANDLED;
    return domSetColour(ctx, colour, asText);
}

// On entry count holds the room in values, on return the number of components: 32 in and 4 out for
// a four-component space. On a rangecheck neither is written.
int domFetchComponents(VmContext* ctx, const IDOMColor* colour, float* values, int* count) {
    return domGuard(ctx, E_typecheck, [&]() -> int {
        const shared_ptr<IDOMColorSpace> space = colour->getColorSpace();
        if (!space) {
            reportWarningMessage("KPL::domFetchComponents", "Colour is missing a space, for some reason.");
            return E_typecheck;
        }
        const int n = space->getNumComponents();
        if (*count < n) {
            reportWarningMessage("KPL::domFetchComponents", "rangecheck");
            return E_rangecheck;
        }
        for (int i = 0; i < n; ++i) values[i] = colour->getComponent(uint8_t(i));
        *count = n;
        const DomAdapterState* s = domAdapterStateOf(ctx);
        // Rescaling is for three-component spaces of type 6 outside PDF output; other values go
        // out as the colour holds them.
        if ((s && (s->paintFlags & DOM_PAINT_PDFOUT)) || space->getColorSpaceType() != 6 || n != 3) return 0;
        float lo[3], hi[3];
        for (int i = 0; i < 3; ++i) {
            if (!space->getComponentRange(uint8_t(i), lo[i], hi[i])) return 0;
            // One channel that already runs from 0 to 1, or whose range is empty, leaves all three
            // unscaled, since the scaling waits until this loop has passed. The second test also
            // keeps the division below from dividing by 0.
            if ((lo[i] == 0.0f && hi[i] == 1.0f) || lo[i] == hi[i]) return 0;
        }
        // Maps the channel's range onto 0 to 1: with a range of -1 to 3, a value of 1 becomes (1 +
        // 1) / 4 = 0.5.
        for (int i = 0; i < 3; ++i) values[i] = (values[i] - lo[i]) / (hi[i] - lo[i]);
        return 0;
    });
}

namespace {

// Carries a colour across a change of colour space. domSetColourSpace only pushes a step, so
// setcolor has to wait until that step has run, by which time the local array in domSetColour is
// gone.
struct SetColourStep {
    int32_t stage;
    int32_t count;
    // The same size as the array in domSetColour, whose capacity check therefore covers the copy
    // into this one as well.
    float components[32];
    IDOMColorSpace* space;  // counted
};

int setColourCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<SetColourStep>(f);
    // The record owns one reference, taken over by detach in domSetColour; clearing the pointer
    // keeps a second cleanup from releasing it again.
    if (r->space) r->space->release();
    r->space = nullptr;
    return 1;
}

VmValue setColourStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<SetColourStep>(f);
    switch (r->stage) {
    case 0:
        // The stage moves on before the call because a successful domSetColourSpace returns
        // VM_PUSHED, which leaves this function. The next entry must find stage 1, or the space
        // would be set over and over.
        r->stage = 1;
        if (const int e = domSetColourSpace(ctx, shared_ptr<IDOMColorSpace>(r->space), false)) return VmValue(e);
        [[fallthrough]];
    case 1:
        // Should setcolor push work of its own, the next entry lands in the default case and ends
        // the step without pushing the components again.
        r->stage = 2;
        if (const int e = domPushReals(ctx, r->components, r->count)) return VmValue(e);
        if (const int e = opSetcolor(ctx, nullptr)) return VmValue(e);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

// Sets the colour directly when its space is already current, and otherwise through a step that
// sets the space first. The caller must therefore expect VM_PUSHED, with the colour not yet
// changed at that point.
int domSetColour(VmContext* ctx, const shared_ptr<IDOMColor>& colour, bool asText) {
    (void)asText;
    if (!colour) return E_typecheck;
    const DeviceNode* head = devHead(ctx);
    if (head && (head->flags & kChainIgnoresColour)) return 0;
    shared_ptr<IDOMColorSpace> space;
    if (const int e = domGuard(ctx, E_undefined, [&] { space = colour->getColorSpace(); return 0; })) return e;
    float values[32];
    int count = 32;
    // This also refuses a colour without a space, so space is not null from here on.
    if (const int e = domFetchComponents(ctx, colour.get(), values, &count)) return e;
    const VmValue csa = domGetSimpleOrCachedCSA(ctx, space);
    if (vmIsCode(csa)) return int(csa);
    GsState* gs = gsCurrent(ctx);
    // VM_EMPTY means that the space has no array yet, so it cannot be the current one and the
    // longer way below is taken.
    if (csa != VM_EMPTY && csa == gs->colour.space) {
        // The lookup handed over a reference of its own, needed just for the comparison, so both
        // ways out of this test give it back.
        if (vmIsHeap(csa)) objRelease(ctx, csa);
        if (const int e = domPushReals(ctx, values, count)) return e;
        return opSetcolor(ctx, nullptr);
    }
    if (vmIsHeap(csa)) objRelease(ctx, csa);
    int error = 0;
    auto* r = static_cast<SetColourStep*>(
        domPushStep(ctx, setColourStep, setColourCleanup, sizeof(SetColourStep), &error));
    if (!r) return error;
    r->count = count;
    for (int i = 0; i < count; ++i) r->components[i] = values[i];
    // The reference moves into the record, and setColourCleanup gives it up.
    r->space = space.detach();
    return VM_PUSHED;
}

namespace {

// A gradient whose stops are not all opaque: its alphas become a mask over an
// opaque copy, so that they are applied once and beyond its ends too.
bool gradientHasTransparentStop(const IDOMBrush& brush) {
    const auto* gradient = dynamic_cast<const IDOMGradientBrush*>(&brush);
    // Types 1 and 2 are the gradient kinds that domMakeBrushOpaque can copy, so the two tests have
    // to agree.
    if (!gradient || (brush.getBrushType() != 1 && brush.getBrushType() != 2)) return false;
    try {
        for (const shared_ptr<IDOMGradientStop>& stop : gradient->getStops()) {
            // A missing stop or a stop without a colour counts as opaque.
            const shared_ptr<IDOMColor> colour = stop ? stop->getColor() : nullptr;
            if (colour && colour->getAlpha() != 1.0f) return true;
        }
    } catch (const IKPLError& e) {
        if (isPanic(e)) throw;  // a gradient without stops is refused where it is set
    }
    return false;
}

// The record of the step that sets the mask and opens the group.
struct BrushTransparencyStep {
    // Both calls the step makes may push work, so the stage records which one comes next. Stage 0
    // sets the mask, stage 1 opens the group and stage 2 ends the step.
    int32_t stage;
    uint8_t hasBounds;
    // A copy, as the caller's array may be gone when the step runs; hasBounds tells absent bounds
    // from a box of zeros.
    double bounds[4];
    IDOMBrush* brush;  // counted: the brush as it was before it was made opaque
};

int brushTransparencyCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<BrushTransparencyStep>(f);
    if (r->brush) r->brush->release();
    r->brush = nullptr;
    return 1;
}

// A call that returns 0 lets the loop go on to the next stage at once. Any other result leaves the
// function, and after VM_PUSHED the interpreter comes back to the stage already stored.
VmValue brushTransparencyFetch(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<BrushTransparencyStep>(f);
    const double* bounds = r->hasBounds ? r->bounds : nullptr;
    for (;;) {
        switch (r->stage) {
        case 0:
            r->stage = 1;
            // The mask is built from the brush with its alphas still in place, and before the
            // group is opened, so that it is in force for the group.
            if (const int e = domSetOpacityMask(ctx, bounds, shared_ptr<IDOMBrush>(r->brush))) return VmValue(e);
            break;
        case 1: {
            r->stage = 2;
            const DomGroupRecord record{-1, -1, 0};
            if (const int e = domBeginTransparencyGroup(ctx, &record, bounds, 0)) return VmValue(e);
            break;
        }
        case 2: return 0;
        default: return VmValue(E_rangecheck);
        }
    }
}

}  // namespace

// Says whether the alphas of a brush have to go through a soft mask instead of one constant alpha.
// The calls on a masked brush may throw, and domApplyBrushTransparency makes this call inside its
// own domGuard.
bool domBrushNeedsTransparencyGroup(VmContext* ctx, const shared_ptr<IDOMBrush>& brush) {
    if (!brush) return false;
    // This comes before the PDF output test, so gradients with transparent stops need the group
    // there too.
    if (gradientHasTransparentStop(*brush)) return true;
    const DomAdapterState* s = domAdapterStateOf(ctx);
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    // The PDF output takes a soft mask as the image's own, or refuses it.
    if (!s || !factory || (s->paintFlags & DOM_PAINT_PDFOUT) || brush->getBrushType() != 4) return false;
    // A gray soft mask is painted as a mask of the brush: made a stencil it
    // would paint every sample that is not 0 solid. Masks of other channel
    // counts are refused where the image is painted.
    auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get());
    if (!masked || !masked->hasSoftMask(factory)) return false;
    const shared_ptr<IDOMImage> mask = masked->getImageSource();
    const shared_ptr<IImageFrame> frame = mask ? mask->getImageFrame(factory) : nullptr;
    return frame && frame->getNumChannels() == 1 && !frame->hasExtraChannel();
}

// Replaces the caller's pointer with an opaque brush: the sub-brush of a masked brush, or a copy
// of a gradient with its stop alphas at 1. False means that no such brush could be made, and the
// pointer is then unchanged, as it is assigned last.
bool domMakeBrushOpaque(VmContext* ctx, shared_ptr<IDOMBrush>& brush) {
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!brush || !factory) return false;
    return domGuard(ctx, 1, [&] {
               const int32_t type = brush->getBrushType();
               if (type == 4) {
                   auto* masked = dynamic_cast<IDOMMaskedBrush*>(brush.get());
                   if (!masked) return 1;
                   shared_ptr<IDOMBrush> sub = masked->getSubBrush();
                   if (!sub) return 1;
                   brush = sub;
                   return 0;
               }
               if (type != 1 && type != 2) return 1;
               shared_ptr<IDOMGradientBrush> copy = cloneAs<IDOMGradientBrush>(brush, factory);
               if (!copy) throwKPLError(2, "KPL::domMakeBrushOpaque", __LINE__);
               // New stops, so that the brush passed in keeps its alphas.
               CDOMGradientStops stops;
               for (const shared_ptr<IDOMGradientStop>& stop : copy->getStops()) {
                   shared_ptr<IDOMColor> colour = stop->getColor();
                   if (colour && colour->getAlpha() != 1.0f) {
                       // The colour is cloned before its alpha changes, since the mask is still to
                       // be made from the original stops. Colours that are opaque already are
                       // shared.
                       colour = cloneAs<IDOMColor>(colour, factory);
                       if (!colour) throwKPLError(2, "KPL::domMakeBrushOpaque", __LINE__);
                       colour->setAlpha(1.0f);
                   }
                   stops.push_back(IDOMGradientStop::create(factory, colour, stop->getOffset()));
               }
               copy->setStops(stops);
               brush = copy;
               return 0;
           }) == 0;
}

// Moves the brush's transparency out of the brush. A constant factor goes into the wanted alphas
// at once, while alphas that vary over the area go into a mask and group opened by a step. The
// caller paints with the brush as replaced here, and group is true only when that step was pushed.
int domApplyBrushTransparency(VmContext* ctx, shared_ptr<IDOMBrush>& brush, const double* bounds, int32_t blendMode,
                              bool* group) {
    if (!brush) return E_undefined;
    *group = false;
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    float c = 1;
    bool masked = false;
    shared_ptr<IDOMBrush> given = brush;
    // The PostScript output and a file that may hold no transparency (paint
    // flag 0x8) have neither masks nor groups: the gradient is painted as it is.
    const DomAdapterState* state = domAdapterStateOf(ctx);
    const bool canMask = state && !(state->paintFlags & (DOM_PAINT_PSOUT | 0x8));
    const int e = domGuard(ctx, E_undefined, [&]() -> int {
        // An image with an alpha channel (a JPX image with its mask in its
        // data, a rendered or re-encoded image) goes under a soft mask of its
        // alpha; the PDF output splits it where it paints the image.
        if (canMask && factory && !(state->paintFlags & DOM_PAINT_PDFOUT) && brush->getBrushType() == eDOMImageBrush)
            if (auto image = objectCast<IDOMImageBrush>(brush); image && image->getTileMode() == eDOMTileNone)
                if (shared_ptr<IImageFrame> frame = image->getImageSource()->getImageFrame(factory);
                    frame && frame->hasAlpha()) {
                    brush = domSplitAlphaImageBrush(factory, image, frame);
                    if (!brush) throwKPLError(2, "KPL::domApplyBrushTransparency", __LINE__);
                    // The mask step has to work from the split brush, which has a soft mask where
                    // the image had an alpha channel.
                    given = brush;
                }
        if (canMask && domBrushNeedsTransparencyGroup(ctx, brush)) {
            // The factor c stays 1 on this way, so that the alphas are not applied as a constant
            // as well as through the mask.
            masked = true;
            return 0;
        }
        const int32_t type = brush->getBrushType();
        if (type == 0) {
            auto* solid = dynamic_cast<IDOMSolidColorBrush*>(brush.get());
            const shared_ptr<IDOMColor> colour = solid ? solid->getColor() : nullptr;
            const float alpha = colour ? colour->getAlpha() : 1.0f;
            // A colour alpha of 0.5 under a brush opacity of 0.8 gives c = 0.4.
            c = alpha * brush->getOpacity();
            // Both values now live in c, so the brush that gets painted must hold 1 for each, or
            // they would count twice. The changes go into a clone because the caller's brush
            // belongs to the document and may be painted again.
            if (c != 1.0f) {
                if (!factory) throwKPLError(2, "KPL::domApplyBrushTransparency", __LINE__);
                shared_ptr<IKPLObject> copy;
                if (!brush->clone(copy, factory)) throwKPLError(2, "KPL::domApplyBrushTransparency", __LINE__);
                auto* copied = dynamic_cast<IDOMSolidColorBrush*>(copy.get());
                if (!copied) throwKPLError(2, "KPL::domApplyBrushTransparency", __LINE__);
                copied->setOpacity(1.0f);
                if (alpha != 1.0f && colour) {
                    shared_ptr<IKPLObject> colourCopy;
                    if (!colour->clone(colourCopy, factory)) throwKPLError(2, "KPL::domApplyBrushTransparency", __LINE__);
                    auto* cc = dynamic_cast<IDOMColor*>(colourCopy.get());
                    if (!cc) throwKPLError(2, "KPL::domApplyBrushTransparency", __LINE__);
                    cc->setAlpha(1.0f);
                    copied->setColor(shared_ptr<IDOMColor>(cc));
                }
                brush = shared_ptr<IDOMBrush>(copied);
            }
            return 0;
        }
        // The other kinds are set by painters of their own, which refuse
        // what they cannot paint; their opacity travels in the alphas.
        c = brush->getOpacity();
        return 0;
    });
    if (e) return e;
    // masked is set for gradients and soft-masked brushes, the kinds that domMakeBrushOpaque
    // handles; a failure here means that the copy itself could not be made.
    if (masked && !domMakeBrushOpaque(ctx, brush)) return E_typecheck;
    (void)blendMode;
    if (c == 0.0f && !knockoutInEffect(ctx)) return VM_NOTHANDLED;
    if (c != 1.0f || masked) {
        DomAdapterState* s = domAdapterStateOf(ctx);
        if (!s) return E_undefined;
        // Multiplies instead of assigning, so that an alpha already wanted is kept: 0.5 with c =
        // 0.4 becomes 0.2. The wanted values must therefore be set afresh before an unrelated
        // object.
        s->wanted.fillAlpha *= c;
        s->wanted.strokeAlpha *= c;
        const int r = domSendTransparencyState(ctx, false, false);
        // This function is not a step and has no stage to come back to, so pushed work cannot be
        // waited for and becomes an error.
        if (r == VM_PUSHED) {
            reportWarningMessage("KPL::domApplyBrushTransparency", "Got execute where not expected!");
            return E_undefined;
        }
        // VM_NOTHANDLED is accepted: a device chain that does not take the state is no reason to
        // stop painting.
        if (r != 0 && r != VM_NOTHANDLED) return r;
    }
    if (!masked) return 0;
    int error = 0;
    auto* r = static_cast<BrushTransparencyStep*>(domPushStep(ctx, brushTransparencyFetch, brushTransparencyCleanup,
                                                              sizeof(BrushTransparencyStep), &error));
    if (!r) return error;
    r->hasBounds = bounds ? 1 : 0;
    for (int i = 0; i < 4; ++i) r->bounds[i] = bounds ? bounds[i] : 0.0;
    // The record gets the brush from before domMakeBrushOpaque, with the alphas from which the
    // mask is made.
    r->brush = shared_ptr<IDOMBrush>(given).detach();
    *group = true;
    return VM_PUSHED;
}

}  // namespace KPL

namespace KPL {

namespace {

// Indexed by the number a node stores, so the order matters: 0 is perceptual and 3 absolute
// colorimetric.
const int kIntentNames[4] = {SN_Perceptual, SN_RelativeColorimetric, SN_Saturation, SN_AbsoluteColorimetric};
const int kCompensationNames[3] = {SN_Default, SN_ON, SN_OFF};

// The node's field (-1 not set), or 18 for a node kind without one.
int nodeField(VmContext* ctx, const IDOMNode* node, bool intent, int32_t* value) {
    // A node kind without the field gives E_undefined, the same answer mapField gives for -1, so
    // callers need one test for both.
    if (!node) return E_typecheck;
    return domGuard(ctx, E_typecheck, [&]() -> int {
        if (const auto* path = dynamic_cast<const IDOMPathNode*>(node))
            *value = intent ? path->getRenderingIntent() : path->getBlackPointCompensation();
        else if (const auto* group = dynamic_cast<const IDOMTransparencyGroup*>(node))
            *value = intent ? group->getRenderingIntent() : group->getBlackPointCompensation();
        else
            return E_undefined;
        return 0;
    });
}

// Passes an earlier error through, then turns the number into a name index. With four names, -1
// gives E_undefined, 2 gives the third name and 4 gives E_rangecheck; out is written only on
// success.
int mapField(int e, int32_t v, const int* names, int count, int* out) {
    if (e) return e;
    if (v < 0) return E_undefined;
    if (v >= count) return E_rangecheck;
    *out = names[v];
    return 0;
}

}  // namespace

int domGetNodeRenderingIntent(VmContext* ctx, const IDOMNode* node, int* nameIndex) {
    int32_t v = -1;
    const int e = nodeField(ctx, node, true, &v);
    return mapField(e, v, kIntentNames, 4, nameIndex);
}

int domGetNodeBlackPointCompensation(VmContext* ctx, const IDOMNode* node, int* nameIndex) {
    int32_t v = -1;
    const int e = nodeField(ctx, node, false, &v);
    return mapField(e, v, kCompensationNames, 3, nameIndex);
}

// Leaves nameIndex as it was when there is no factory or manager, or when the mode is neither 1
// nor 2, so the caller has to put its default there first.
int domColourManagerCompensation(VmContext* ctx, int* nameIndex) {
    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
    if (!factory) return 0;
    return domGuard(ctx, E_typecheck, [&]() -> int {
        const shared_ptr<IColorManager> manager = IColorManager::create(factory);
        const int32_t mode = manager ? manager->getDefaultBlackPointMode() : 0;
        if (mode == 1) *nameIndex = SN_ON;
        if (mode == 2) *nameIndex = SN_OFF;
        return 0;
    });
}

// The node's own intent wins, then that of a solid brush's colour space, then relative
// colorimetric. An unset compensation falls back to the colour manager's default when rendering.
int domSetRenderingIntentForNode(VmContext* ctx, const IDOMNode* node, const shared_ptr<IDOMBrush>& brush) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    int intent = SN_RelativeColorimetric, compensation = SN_Default;
    int e = domGetNodeRenderingIntent(ctx, node, &intent);
    if (e == E_undefined) {
        // The brush's colour space decides; brushes whose painters come later
        // give none.
        e = domGuard(ctx, E_undefined, [&]() -> int {
            // A null or non-solid brush fails the cast below and leaves space null, which keeps
            // the relative colorimetric default.
            shared_ptr<IDOMColorSpace> space;
            if (auto* solid = dynamic_cast<IDOMSolidColorBrush*>(brush.get()))
                if (const shared_ptr<IDOMColor> colour = solid->getColor()) space = colour->getColorSpace();
            // Device spaces carry no intent of their own.
            if (space && space->getColorSpaceType() > 2) {
                const int32_t i = space->getRenderingIntent();
                // The numbers are those of kIntentNames, but an unknown one falls back to relative
                // colorimetric where a node's would be a rangecheck.
                intent = i == 0 ? SN_Perceptual : i == 2 ? SN_Saturation : i == 3 ? SN_AbsoluteColorimetric
                                                                               : SN_RelativeColorimetric;
            }
            return 0;
        });
    }
    if (e) return e;
    e = domGetNodeBlackPointCompensation(ctx, node, &compensation);
    if (e && e != E_undefined) return e;
    if (compensation == SN_Default && (s->paintFlags & DOM_PAINT_RENDER))
        if (const int r = domColourManagerCompensation(ctx, &compensation)) return r;
    // Nothing is saved or sent when both values are already in force, which spares a gsave for
    // runs of similar nodes.
    if (intent == s->renderingIntent && compensation == s->blackPointCompensation) return 0;
    // The save must be complete before the graphics state is changed below; as there is no stage
    // to resume at, VM_PUSHED turns into an error.
    if (const int r = domGSaveRequired(ctx)) return r == VM_PUSHED ? E_undefinedresult : r;
    gsCurrent(ctx)->intent = nameSystem(ctx, intent);
    VmValue name = nameSystem(ctx, compensation);
    s->renderingIntent = intent;
    s->blackPointCompensation = compensation;
    const int r = devControl(ctx, 0x10604, &name, sizeof name);
    // A device that does not know this control is no failure.
    return r == VM_NOTHANDLED ? 0 : r;
}

}  // namespace KPL
