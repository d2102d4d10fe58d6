#include "findspotcolours.h"

#include "dombase.h"
#include "domglyphs.h"
#include "dompath.h"
#include "kplerror.h"

namespace KPL {

namespace {
constexpr const char* kPlace = "common\\support\\findspotcolours";

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// A masked brush may hold a masked brush; a chain that comes back on itself ends here.
constexpr int kMaxMaskNesting = 64;

struct CSearch {
    CSpotColourCollector* collector = nullptr;
    IKPLClassFactory* factory = nullptr;
};

template <class T>
T* brushAs(const shared_ptr<IDOMBrush>& brush) {
    T* b = dynamic_cast<T*>(brush.get());
    if (!b) fail(KPL_ERR_UNDEFINED, __LINE__);
    return b;
}
}  // namespace

void CSpotColourCollector::addColour(const shared_ptr<IDOMColor>& colour) {
    if (!colour) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> space;
    try {
        space = colour->getColorSpace();
    } catch (const IKPLError& e) {
        // A colour without space reports a bad colour space; here it is a bad argument.
        if (e.getErrorCode() != KPL_ERR_BAD_COLOR_SPACE) throw;
    }
    if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    addColorSpace(space);
}

void CSpotColourCollector::addColorSpace(const shared_ptr<IDOMColorSpace>& space) {
    if (!space) fail(KPL_ERR_UNDEFINED, __LINE__);
    shared_ptr<IDOMColorSpace> s = space;
    if (s->getColorSpaceType() == eDOMColorSpaceIndexed) {
        shared_ptr<IDOMColorSpaceIndexed> indexed = objectCast<IDOMColorSpaceIndexed>(s);
        if (!indexed) return;
        s = indexed->getBaseSpace();
        if (!s) fail(KPL_ERR_UNDEFINED, __LINE__);
    }
    if (s->getColorSpaceType() != eDOMColorSpaceDeviceN) return;
    if (shared_ptr<IDOMColorSpaceDeviceN> deviceN = objectCast<IDOMColorSpaceDeviceN>(s)) addDeviceNSpace(deviceN);
}

void CSpotColourCollector::addDeviceNSpace(const shared_ptr<IDOMColorSpaceDeviceN>& space) {
    if (!space) fail(KPL_ERR_UNDEFINED, __LINE__);
    // By identity: two equal but distinct objects both count.
    if (!m_seen.insert(static_cast<const IDOMColorSpace*>(space.get())).second) return;
    found.push_back(space);
}

void collectSpotColoursOfBrush(IKPLClassFactory* factory, CSpotColourCollector& collector,
                               const shared_ptr<IDOMBrush>& start) {
    shared_ptr<IDOMBrush> brush = start;
    for (int depth = 0; brush; ++depth) {
        switch (brush->getBrushType()) {
            case eDOMSolidColorBrush:
                collector.addColour(brushAs<IDOMSolidColorBrush>(brush)->getColor());
                return;
            case eDOMLinearGradientBrush:
            case eDOMRadialGradientBrush:
                for (const auto& stop : brushAs<IDOMGradientBrush>(brush)->getStops()) {
                    if (!stop) fail(KPL_ERR_UNDEFINED, __LINE__);
                    collector.addColour(stop->getColor());
                }
                return;
            case eDOMImageBrush: {
                shared_ptr<IImageFrame> frame = brushAs<IDOMImageBrush>(brush)->getImageSource()->getImageFrame(factory);
                if (!frame) fail(KPL_ERR_UNDEFINED, __LINE__);
                collector.addColorSpace(frame->getColorSpace());
                return;
            }
            case eDOMMaskedBrush:
                if (depth == kMaxMaskNesting) fail(KPL_ERR_UNDEFINED, __LINE__);
                brush = brushAs<IDOMMaskedBrush>(brush)->getSubBrush();
                continue;
            case eDOMShadingPatternType1Brush:
            case eDOMShadingPatternType2Brush:
            case eDOMShadingPatternType3Brush:
            case eDOMShadingPatternType4567Brush: {
                IDOMShadingPatternBrush* shading = brushAs<IDOMShadingPatternBrush>(brush);
                collector.addColorSpace(shading->getColorSpace());
                if (shared_ptr<IDOMColor> background = shading->getBackground()) collector.addColour(background);
                return;
            }
            default:
                return;
        }
    }
}

bool findSpotColoursCallback(void* context, const shared_ptr<IDOMNode>& node) {
    auto* search = static_cast<CSearch*>(context);
    if (!search || !search->collector || !search->factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    switch (node->getNodeType()) {
        case eDOMGlyphsNode: {
            auto* glyphs = dynamic_cast<IDOMGlyphs*>(node.get());
            if (!glyphs) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (shared_ptr<IDOMBrush> fill = glyphs->getFill())
                collectSpotColoursOfBrush(search->factory, *search->collector, fill);
            break;
        }
        case eDOMPathNode: {
            auto* path = dynamic_cast<IDOMPathNode*>(node.get());
            if (!path) fail(KPL_ERR_UNDEFINED, __LINE__);
            if (shared_ptr<IDOMBrush> fill = path->getFill())
                collectSpotColoursOfBrush(search->factory, *search->collector, fill);
            if (shared_ptr<IDOMBrush> stroke = path->getStroke())
                collectSpotColoursOfBrush(search->factory, *search->collector, stroke);
            break;
        }
        default:
            break;
    }
    return true;
}

void findSpotColours(IKPLClassFactory* factory, CKPLVector<shared_ptr<IDOMColorSpaceDeviceN>, 1>& result,
                     const shared_ptr<IDOMNode>& node) {
    if (!factory || !node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CSpotColourCollector collector;
    CSearch search{&collector, factory};
    // The content of visual, tiling and soft-mask brushes and of forms paints too.
    node->walkTree(&findSpotColoursCallback, &search, true, true);
    result.resize(collector.found.size());
    for (uint32_t i = 0; i < collector.found.size(); ++i) result[i] = collector.found[i];
}

}  // namespace KPL
