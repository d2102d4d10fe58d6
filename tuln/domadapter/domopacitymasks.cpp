// Opacity masks in the XPS manner (a brush whose alpha masks the content)
// as soft-mask brushes: brushes whose alpha can be told as gray levels become
// gray brushes under a luminosity mask; the others mask by their alpha.
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domgroup.h"
#include "domimagefilters.h"
#include "dompaint.h"
#include "dompath.h"
#include "kplerror.h"

namespace KPL {

namespace {

// Turns an opacity-mask brush into a soft-mask brush whose masking content is one rectangle,
// filled over the given bounds, inside a gray transparency group.
// domMakePDFSoftMaskForXPSOpacityMask picks a helper by brush type. The three helpers move the
// brush's alpha into gray levels, and the group then masks by luminosity; other supported types
// fill the rectangle unchanged and mask by alpha. A helper sets its result only when it succeeds,
// and the mask is handed back last, so a failed conversion leaves the caller's result as it was.
constexpr const char* kPlace = "KPL::domMakePDFSoftMaskForXPSOpacityMask";

shared_ptr<IDOMColorSpace> softMaskSpace(IKPLClassFactory* factory) { return IDOMColorSpaceDeviceGray::create(factory); }

shared_ptr<IDOMColor> grayLevel(IKPLClassFactory* factory, double level) {
    return IDOMColor::createWith1Component(factory, softMaskSpace(factory), 1, level);
}

}  // namespace

// Answers false for any brush that is not a solid colour. The colour itself is dropped, since only
// its alpha matters to the mask.
bool domMakeAlphaSolidBrush(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                            shared_ptr<IDOMBrush>& result) {
    return domGuard(ctx, 1, [&] {
               auto* solid = dynamic_cast<IDOMSolidColorBrush*>(brush.get());
               if (!solid) return 1;
               // Both sources of transparency go into one level: alpha 0.5 under opacity 0.5 gives
               // gray 0.25, so the mask lets a quarter through.
               const float level[1] = {solid->getColor()->getAlpha() * solid->getOpacity()};
               shared_ptr<IDOMBrush> gray = IDOMSolidColorBrush::create(factory, softMaskSpace(factory), 1, level);
               if (!gray) return 1;
               result = gray;
               return 0;
           }) == 0;
}

// Works on a clone, because the opacity and the stops are both rewritten while the geometry of the
// gradient has to stay.
bool domMakeAlphaGradientBrush(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                               shared_ptr<IDOMBrush>& result) {
    return domGuard(ctx, 1, [&] {
               shared_ptr<IDOMGradientBrush> copy = cloneAs<IDOMGradientBrush>(brush, factory);
               const double o = copy->getOpacity();
               // The opacity is multiplied into each stop below; left on the copy as well it would
               // count twice. With opacity 0.5, stops of alpha 1 and 0.4 become gray 0.5 and 0.2
               // at their old offsets.
               copy->setOpacity(1);
               // New stops, so that the brush passed in keeps its colours.
               CDOMGradientStops stops;
               for (const shared_ptr<IDOMGradientStop>& stop : copy->getStops()) {
                   shared_ptr<IDOMColor> colour = grayLevel(factory, double(stop->getColor()->getAlpha()) * o);
                   if (!colour) return 1;
                   stops.push_back(IDOMGradientStop::create(factory, colour, stop->getOffset()));
               }
               copy->setStops(stops);
               result = copy;
               return 0;
           }) == 0;
}

// Finds the image that holds the alpha and keeps placement and opacity on the new brush. A masked
// brush over plain gray samples is its own mask, an image with an extra channel goes through the
// channel selector, and anything else becomes a solid gray of the opacity.
bool domMakeAlphaImageBrush(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                            shared_ptr<IDOMBrush>& result) {
    return domGuard(ctx, 1, [&] {
               auto* image = dynamic_cast<IDOMImageBrush*>(brush.get());
               if (!image) return 1;
               const float opacity = image->getOpacity();
               shared_ptr<IDOMImage> source = image->getImageSource();
               shared_ptr<IImageFrame> frame = source->getImageFrame(factory);
               if (!frame) return 1;
               const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
               shared_ptr<IDOMImage> mask;
               if (dynamic_cast<IDOMMaskedBrush*>(image) && space &&
                   space->getColorSpaceType() == eDOMColorSpaceDeviceGray && !frame->hasExtraChannel()) {
                   const shared_ptr<IDOMColorSpace> target = softMaskSpace(factory);
                   // An image already in the mask's gray space is used directly. Otherwise it is
                   // deindexed before the space is replaced, so that the new space applies to
                   // component values and not to table indexes.
                   if (space->equals(target, true)) {
                       mask = source;
                   } else {
                       auto deindexed = IDOMFilteredImage::createWithFilter(factory, source,
                                                                            IDOMImageDeindexerFilter::create(factory));
                       mask = IDOMFilteredImage::createWithFilter(
                           factory, deindexed, IDOMImageColorSpaceSubstitutionFilter::create(factory, target));
                   }
               } else if (frame->hasExtraChannel()) {
                   mask = IDOMFilteredImage::createWithFilter(factory, source,
                                                              IDOMImageChannelSelectorFilter::create(factory, 0, 0));
               } else {
                   // An opaque image masks by its opacity alone.
                   const float level[1] = {opacity};
                   result = IDOMSolidColorBrush::create(factory, softMaskSpace(factory), 1, level);
                   return result ? 0 : 1;
               }
               if (!mask) return 1;
               // The opacity stays on the brush here instead of being worked into the samples; the
               // caller moves it to the soft mask. A masked brush is made untiled, while a plain
               // image brush keeps its tile mode.
               shared_ptr<IDOMImageBrush> gray =
                   IDOMImageBrush::create(factory, mask, image->getViewbox(), image->getViewport(),
                                          image->getBrushTransform(), opacity,
                                          dynamic_cast<IDOMMaskedBrush*>(image) ? int32_t(eDOMTileNone)
                                                                                : image->getTileMode(),
                                          {}, nullptr, nullptr);
               if (!gray) return 1;
               // The units are not among the arguments of create, so they are copied separately;
               // the copied rectangles mean the same only when read in the same units.
               gray->setViewboxUnits(image->getViewboxUnits());
               gray->setViewportUnits(image->getViewportUnits());
               result = gray;
               return 0;
           }) == 0;
}

// The bounds are x, y, width and height, and they limit the painted area of the mask. A null brush
// or factory gives false.
bool domMakePDFSoftMaskForXPSOpacityMask(VmContext* ctx, IKPLClassFactory* factory, const shared_ptr<IDOMBrush>& brush,
                                         shared_ptr<IDOMBrush>& result, const double bounds[4]) {
    if (!brush || !factory) return false;
    // A brush that is already a soft mask is handed back itself, not a copy.
    if (dynamic_cast<IDOMSoftMaskBrush*>(brush.get())) {
        result = brush;
        return true;
    }
    int32_t type = -1;
    if (domGuard(ctx, 1, [&] { type = brush->getBrushType(); return 0; })) return false;
    shared_ptr<IDOMBrush> fill;
    bool converted = true;
    switch (type) {
    case 0:
        if (!domMakeAlphaSolidBrush(ctx, factory, brush, fill)) return false;
        break;
    case 1:
    case 2:
        if (!domMakeAlphaGradientBrush(ctx, factory, brush, fill)) return false;
        break;
    case 3:
    case 4:
        if (!domMakeAlphaImageBrush(ctx, factory, brush, fill)) return false;
        break;
    case 5:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
        // These kinds have no gray form here. The caller's own brush becomes the fill, and
        // converted stays false so that its opacity is left alone below.
        fill = brush;
        converted = false;
        break;
    default: reportWarningMessage(kPlace, "Unsupported brush type!\n"); return false;
    }
    return domGuard(ctx, 1, [&] {
               shared_ptr<IDOMPathNode> node = IDOMPathNode::createFilled(
                   factory,
                   IDOMPathGeometry::createFromRect(factory, RectTmpl<double>(bounds[0], bounds[1], bounds[2], bounds[3]),
                                                    true, {}),
                   nullptr, {}, nullptr, 1, kDOMBlendModeNormal, 0);
               if (!node) return 1;
               float opacity = 1;
               if (converted) {
                   // The mask carries the opacity; the group paints the gray brush opaque.
                   opacity = fill->getOpacity();
                   // Changing the fill is allowed only because a converted fill was newly made by
                   // a helper. An image brush of opacity 0.5 thus paints at 1 inside the group,
                   // and the mask gets the 0.5.
                   fill->setOpacity(1);
               }
               node->setFill(fill);
               shared_ptr<IDOMTransparencyGroup> group = IDOMTransparencyGroup::create(
                   factory, {}, nullptr, 1, nullptr, kDOMBlendModeNormal, softMaskSpace(factory), true, false);
               if (!group) return 1;
               // The node is completed before it joins the group, and the group is completed only
               // once it has its child.
               node->setCompleted();
               group->appendChild(node);
               group->setCompleted();
               shared_ptr<IDOMSoftMaskBrush> mask;
               try {
                   mask = IDOMSoftMaskBrush::create(
                       factory, group, converted ? IDOMSoftMaskBrush::eLuminosity : IDOMSoftMaskBrush::eAlpha, {},
                       nullptr, nullptr);
                   if (mask) mask->setOpacity(opacity);
               } catch (const IKPLError& e) {
                   // A panic goes on to the outer guard. Any other SDK error counts as a mask that
                   // could not be made, which gives the warning and false.
                   if (isPanic(e)) throw;
                   mask = nullptr;
               }
               if (!mask) {
                   reportWarningMessage(kPlace, "failed to create softmask");
                   return 1;
               }
               result = mask;
               return 0;
           }) == 0;
}

}  // namespace KPL
