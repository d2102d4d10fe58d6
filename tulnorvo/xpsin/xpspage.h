// The FixedPage markup read into DOM nodes: canvases, paths with their
// geometry (abbreviated syntax or PathGeometry elements), solid colour
// brushes, transforms, clips, opacities, strokes and inline resource
// dictionaries.
//
// Threads: one builder per page read. Errors (place
// "tulnorvo\\xpsin\\xpspage"): 1003 naming the part (parameter 0) and the
// element (parameter 1) for a value that does not parse, a non-finite or
// out-of-range number, an undefined key, nesting deeper than kMaxXPSNesting,
// or markup this reader does not build yet (glyphs, image, gradient and
// visual brushes, ContextColor, remote dictionaries): those
// fail the page rather than draw it wrong.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "domcolorspace.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplxmlparser.h"

namespace KPL {

// Canvases nested deeper than this fail the page: the renderers' walks
// recurse per level.
constexpr size_t kMaxXPSNesting = 1000;

struct XPSPageBuilder {
    IKPLClassFactory* factory = nullptr;
    std::string part;
    std::vector<shared_ptr<IDOMNode>> content;  // the page's top-level nodes
    std::vector<shared_ptr<IDOMCanvas>> canvases;  // open ones, innermost last
    // The open Path: made at its end, once its property elements are read
    // (the renderers take a node's bounds as it was made).
    bool inPath = false;
    IDOMPathNode::Data pathData;
    DOMDashArray pathDashes;
    // The property element a brush or geometry goes to.
    enum ETarget { eNone, ePathFill, ePathStroke, ePathTransform, eCanvasTransform, ePathData, ePathClip, eCanvasClip,
                   eGeometryTransform, eResource, ePathMask, eCanvasMask };
    ETarget target = eNone;
    // The open PathGeometry element: where it goes and what it has so far.
    bool inGeometry = false;
    ETarget geometryTarget = eNone;
    int32_t fillRule = eDOMFillEvenOdd;
    CTransformMatrix<double> geometryTransform;
    shared_ptr<IDOMPathGeometry> compactGeometry;  // from its Figures attribute
    DOMFigureVector figures;
    shared_ptr<IDOMPathFigure> figure;  // the open PathFigure
    // Resource dictionaries, outermost (the page's) first; one per open
    // canvas, made empty when it has none. A key is found only once defined.
    struct Resources {
        std::map<std::string, shared_ptr<IDOMBrush>, std::less<>> brushes;
        std::map<std::string, shared_ptr<IDOMPathGeometry>, std::less<>> geometries;
    };
    std::vector<Resources> resources{Resources()};
    CKplNameData* keyNamespace = nullptr;
    std::string geometryKey;  // the x:Key of a PathGeometry resource being read
    shared_ptr<IDOMColorSpace> sRGB;
    shared_ptr<IDOMColorSpace> scRGB;
};

// The handlers of the page content elements (the FixedPage element itself
// excluded), ended by a null entry. Their context's userData is an
// XPSPageBuilder.
const KplElmFunc* xpsPageMarkupEntries();

// Value readers, locale-free; false for anything malformed or non-finite.
bool parseXPSNumber(std::string_view text, double& out);
bool parseXPSMatrix(std::string_view text, CTransformMatrix<double>& out);
// "#RRGGBB", "#AARRGGBB", "sc#R,G,B" or "sc#A,R,G,B" as a colour.
shared_ptr<IDOMColor> parseXPSColor(XPSPageBuilder& builder, std::string_view text);

}  // namespace KPL
