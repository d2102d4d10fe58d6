// The ink queries: a walk over the content's fills and strokes into their
// brushes, colours and colour spaces, gathering the named colorants.
#include <map>

#include "complexcolour.h"
#include "dombrush.h"
#include "domglyphs.h"
#include "dompath.h"
#include "domimage.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "rendererinks.h"

namespace TulnOrvo {

using namespace KPL;

namespace {

constexpr const char* kPlace = "transforms\\renderertransform";

using CInkInfo = CRendererInkQueries::CInkInfo;

// Masked brushes over masked brushes and Indexed spaces over Indexed spaces
// are followed this deep at most.
constexpr int kMaxNesting = 32;

// Being noreturn, this lets the checks below dereference a pointer straight after testing it,
// because control does not come back from a failed check.
[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// State of one query, handed through each step by reference. Keying the map by ink name keeps one
// entry per name however often an ink is met, and toList then returns the inks in name order, not
// in the order they were found.
struct CInkSearch {
    IKPLClassFactory* root = nullptr;
    std::map<KPLSysString, CInkInfo> inks;
};

CRendererInkQueries::CInkList toList(const CInkSearch& search) {
    CRendererInkQueries::CInkList list;
    list.reserve(uint32_t(search.inks.size()));
    for (const auto& entry : search.inks) list.push_back(entry.second);
    return list;
}

// The colorant at full strength, with every other colorant of the space at 0.
shared_ptr<IDOMColor> inkColour(IKPLClassFactory* root, const shared_ptr<IDOMColorSpaceDeviceN>& space,
                                const shared_ptr<IDOMDeviceNColorant>& colorant, uint8_t index) {
    // A colorant with its own one-input tint transform is evaluated at 1.0, which gives its colour
    // directly in its own alternate space. The output count must equal that space's component
    // count because evaluate writes into a buffer of exactly that size; on a mismatch the fallback
    // below is used.
    const shared_ptr<IDOMFunction> tint = colorant->getTintTransform();
    const shared_ptr<IDOMColorSpace> own = colorant->getAlternateSpace();
    if (tint && own && tint->getNumInputs() == 1 && tint->getNumOutputs() == own->getNumComponents()) {
        CKPLVector<float> values(own->getNumComponents());
        const float full = 1.0f;
        tint->evaluate(&full, values.data());
        return IDOMColor::createFromVector(root, own, 1.0f, values);
    }
    // The fallback sets the colorant in the whole DeviceN space and converts the result to the
    // alternate space. For index 1 of three colorants the components are 0, 1, 0 before
    // conversion.
    shared_ptr<IDOMColor> colour = createInstance<IDOMColor>(root);
    if (!colour) fail(KPL_ERR_OUT_OF_MEMORY, 6597);
    colour->setColorSpace(space, true);
    for (uint8_t i = 0; i < space->getNumComponents(); ++i) colour->setComponent(i, i == index ? 1.0f : 0.0f);
    colour->convertToColorSpace(space->getAlternateSpace(), 0, 1, root);
    return colour;
}

// Records the space's colorants, ranking each description by kind so that a better one replaces a
// poorer one. An ink first met in a two-colorant space without its own tint transform gets kind 1,
// or 0 if the space tests complex; a later single-colorant space raises it to 2, and a colorant
// with its own transform and alternate space to 3.
void deviceNStep(CInkSearch& search, const shared_ptr<IDOMColorSpaceDeviceN>& space) {
    const uint8_t count = space->getNumComponents();
    const bool complex = complexColorTest(space);
    for (uint8_t d = 0; d < count; ++d) {
        const shared_ptr<IDOMDeviceNColorant> colorant = space->getColorant(d);
        if (!colorant) fail(KPL_ERR_UNDEFINED, __LINE__);
        const KPLSysString& name = colorant->getName();
        // These are reserved colorant names in PDF: All addresses every colorant at once and None
        // produces no output, so neither is an ink to list.
        if (name == "All" || name == "None") continue;
        int32_t kind = colorant->getTintTransform() && colorant->getAlternateSpace() ? 3 : count == 1 ? 2 : 1;
        if (complex && kind == 1) kind = 0;
        auto found = search.inks.find(name);
        // On equal kinds the first description found stays, and the colour is not computed again.
        if (found != search.inks.end() && found->second.kind >= kind) continue;
        CInkInfo ink;
        ink.name = name;
        ink.color = inkColour(search.root, space, colorant, d);
        ink.kind = kind;
        search.inks[name] = std::move(ink);
    }
}

// Follows Indexed spaces down to their base, then records inks if that is a DeviceN space; any
// other space adds nothing and is no error. Taken by value because the loop reassigns it. Up to 32
// Indexed levels are unwrapped; a 33rd fails, which also ends a chain that loops back on itself.
void colourSpaceStep(CInkSearch& search, shared_ptr<IDOMColorSpace> space) {
    if (!space || !search.root) fail(KPL_ERR_BAD_ARGUMENTS, 6486);
    for (int depth = 0; space->getColorSpaceType() == eDOMColorSpaceIndexed; ++depth) {
        shared_ptr<IDOMColorSpaceIndexed> indexed = objectCast<IDOMColorSpaceIndexed>(space);
        if (!indexed || depth == kMaxNesting) fail(KPL_ERR_UNDEFINED, __LINE__);
        space = indexed->getBaseSpace();
        if (!space) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    if (space->getColorSpaceType() != eDOMColorSpaceDeviceN) return;
    shared_ptr<IDOMColorSpaceDeviceN> deviceN = objectCast<IDOMColorSpaceDeviceN>(space);
    if (!deviceN) fail(KPL_ERR_UNDEFINED, __LINE__);
    deviceNStep(search, deviceN);
}

// Only the colour's space matters here, not its component values, so an ink counts as used even
// where its tint is 0.
void colourStep(CInkSearch& search, const shared_ptr<IDOMColor>& colour) {
    shared_ptr<IDOMColorSpace> space = colour ? colour->getColorSpace() : shared_ptr<IDOMColorSpace>();
    if (!space) fail(KPL_ERR_UNDEFINED, 6636);
    colourSpaceStep(search, space);
}

// The result is non-null, so callers dereference it at once; line is the number reported when the
// brush's type and its actual interface disagree.
template <class T>
shared_ptr<T> castBrush(const shared_ptr<IDOMBrush>& brush, int line) {
    shared_ptr<T> typed = objectCast<T>(brush);
    if (!typed) fail(KPL_ERR_UNDEFINED, line);
    return typed;
}

// Only a masked brush goes round the loop again, with its sub-brush in place of the brush; every
// other kind returns. A null brush is an error at any level, so callers with an optional fill or
// stroke test it first.
void brushStep(CInkSearch& search, shared_ptr<IDOMBrush> brush) {
    for (int depth = 0;; ++depth) {
        if (!brush || !search.root) fail(KPL_ERR_BAD_ARGUMENTS, 6645);
        switch (brush->getBrushType()) {
            case eDOMSolidColorBrush:
                colourStep(search, castBrush<IDOMSolidColorBrush>(brush, __LINE__)->getColor());
                return;
            case eDOMLinearGradientBrush:
            case eDOMRadialGradientBrush:
                // A missing stop is passed on as a null colour, which colourStep rejects, so it
                // fails just like a stop without a colour.
                for (const shared_ptr<IDOMGradientStop>& stop : castBrush<IDOMGradientBrush>(brush, 6661)->getStops())
                    colourStep(search, stop ? stop->getColor() : shared_ptr<IDOMColor>());
                return;
            case eDOMImageBrush: {
                // A spot used only by an image is an ink of the page too.
                shared_ptr<IDOMImage> image = castBrush<IDOMImageBrush>(brush, 6718)->getImageSource();
                // An image brush with no image or no frame is skipped quietly, but a frame that
                // has no colour space fails in colourSpaceStep.
                shared_ptr<IImageFrame> frame = image ? image->getImageFrame(search.root) : nullptr;
                if (frame) colourSpaceStep(search, frame->getColorSpace());
                return;
            }
            case eDOMMaskedBrush:
                // The inks are those of the brush painted through the mask.
                if (depth == kMaxNesting) fail(KPL_ERR_UNDEFINED, __LINE__);
                brush = castBrush<IDOMMaskedBrush>(brush, 6732)->getSubBrush();
                continue;
            case eDOMTilingPatternBrush: {
                // Paint type 2 is PDF's uncoloured pattern: its cell carries no colour, so the ink
                // comes from the colour held by the brush.
                shared_ptr<IDOMTilingPatternBrush> tiling = castBrush<IDOMTilingPatternBrush>(brush, 6683);
                // A coloured pattern's cell is content of its own, which the walk visits.
                if (tiling->getPaintType() == 2) colourStep(search, tiling->getPatternColor());
                return;
            }
            case eDOMShadingPatternType1Brush:
            case eDOMShadingPatternType2Brush:
            case eDOMShadingPatternType3Brush:
            case eDOMShadingPatternType4567Brush: {
                shared_ptr<IDOMShadingPatternBrush> shading = castBrush<IDOMShadingPatternBrush>(brush, 6700);
                colourSpaceStep(search, shading->getColorSpace());
                // The background is optional, so its absence is tested here instead of reaching
                // colourStep, which would fail on null.
                if (shared_ptr<IDOMColor> background = shading->getBackground()) colourStep(search, background);
                return;
            }
            default:
                // Visual and soft-mask content is visited by the walk; null
                // brushes paint nothing.
                return;
        }
    }
}

// The callback findInks gives to walkTree; user is that call's CInkSearch. It looks only at the
// brushes of the node it is given and returns true for every node, so errors leave as exceptions.
bool inkWalk(void* user, const shared_ptr<IDOMNode>& node) {
    CInkSearch* search = static_cast<CInkSearch*>(user);
    if (!search || !search->root) fail(KPL_ERR_UNDEFINED, 6758);
    switch (node->getNodeType()) {
        case eDOMGlyphsNode: {
            shared_ptr<IDOMGlyphs> glyphs = objectCast<IDOMGlyphs>(node);
            if (!glyphs) fail(KPL_ERR_UNDEFINED, 6785);
            if (shared_ptr<IDOMBrush> fill = glyphs->getFill()) brushStep(*search, fill);
            break;
        }
        case eDOMPathNode: {
            shared_ptr<IDOMPathNode> path = objectCast<IDOMPathNode>(node);
            if (!path) fail(KPL_ERR_UNDEFINED, 6766);
            if (shared_ptr<IDOMBrush> fill = path->getFill()) brushStep(*search, fill);
            if (shared_ptr<IDOMBrush> stroke = path->getStroke()) brushStep(*search, stroke);
            break;
        }
        default:
            break;
    }
    return true;
}

}  // namespace

// The root is not checked here but by inkWalk at each node it is called for. The search lives on
// this stack frame, and its map is read once the walk has returned.
CRendererInkQueries::CInkList CRendererInkQueries::findInks(IKPLClassFactory* root,
                                                            const shared_ptr<IDOMNode>& node) {
    if (!node) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CInkSearch search;
    search.root = root;
    node->walkTree(&inkWalk, &search, true, true);
    return toList(search);
}

// Runs the same colour space step without a tree, so a space that is not DeviceN, directly or
// beneath Indexed, gives an empty list.
CRendererInkQueries::CInkList CRendererInkQueries::findInksInColorSpace(IKPLClassFactory* root,
                                                                        const shared_ptr<IDOMColorSpace>& colorSpace) {
    if (!root || !colorSpace) fail(KPL_ERR_BAD_ARGUMENTS, 6821);
    CInkSearch search;
    search.root = root;
    colourSpaceStep(search, colorSpace);
    return toList(search);
}

// Gives one colorant per ink, in the list's order, with the ink's full-strength colour expressed
// in the target space.
CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> CRendererInkQueries::inksToColorants(
    IKPLClassFactory* root, const CInkList& inks, const shared_ptr<IDOMColorSpace>& target) {
    if (!root || !target) fail(KPL_ERR_BAD_ARGUMENTS, 6841);
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> colorants;
    colorants.reserve(inks.size());
    for (const CInkInfo& ink : inks) {
        // The conversion changes the colour object in place, so it works on a clone and the
        // caller's ink list keeps its colours.
        shared_ptr<IDOMColor> colour = cloneAs<IDOMColor>(ink.color, root);
        colour->convertToColorSpace(target, 0, 1, root);
        IDOMColorSpaceDeviceN::CColorantInfo info;
        info.name = ink.name;
        // The count is read after the conversion, so it matches the components being copied: a
        // colour now in a four-component space yields four values.
        const uint8_t n = colour->getColorSpace()->getNumComponents();
        info.values.reserve(n);
        for (uint8_t i = 0; i < n; ++i) info.values.push_back(colour->getComponent(i));
        colorants.push_back(std::move(info));
    }
    return colorants;
}

CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo, 1> CRendererInkQueries::pageInkColorants(
    IKPLClassFactory* root, const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>& target) {
    if (!page) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    // The walk runs before inksToColorants checks its arguments, so a null target is reported only
    // after the whole page has been searched.
    return inksToColorants(root, findInks(root, page), target);
}

}  // namespace TulnOrvo
