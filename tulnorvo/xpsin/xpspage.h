// The FixedPage markup read into DOM nodes: canvases, paths with their
// geometry (abbreviated syntax or PathGeometry elements), glyph runs with
// their fonts, solid colour, image, gradient and visual brushes, transforms,
// clips, opacities, opacity masks, strokes and resource dictionaries (inline
// or remote).
//
// Threads: one builder per page read; the pages of one package are read by
// one thread, which alone touches the package's shared resources. Errors
// (place "tulnorvo\\xpsin\\xpspage"): 1003 naming the part (parameter 0)
// and the element (parameter 1) for a value that does not parse, a
// non-finite or out-of-range number, an undefined key or nesting deeper than
// kMaxXPSNesting: those fail the page rather than draw it wrong. A font,
// image, profile or dictionary part that is missing, of another content type
// or does not decode is 1003 naming that part (parameter 0) and the element.
// The child rules raise the validators' errors (1020, 1021, 1022, 1026).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domimage.h"
#include "domresources.h"
#include "domgroup.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "kplxmlparser.h"
#include "xpsparts.h"

namespace KPL {

// Canvases nested deeper than this fail the page: the renderers' walks
// recurse per level.
constexpr size_t kMaxXPSNesting = 1000;

// Where a page finds the parts its markup refers to (fonts, images,
// profiles, remote dictionaries).
class IXPSPartSource {
public:
    virtual ~IXPSPartSource() = default;
    // The part's pieces in order and its content type; no pieces when the
    // part is missing.
    virtual std::vector<shared_ptr<IXPSPart>> findResourcePart(std::string_view partName, std::string& contentType) = 0;
};

// One resource dictionary's resources by key.
struct XPSResources {
    std::map<std::string, shared_ptr<IDOMBrush>, std::less<>> brushes;
    std::map<std::string, shared_ptr<IDOMPathGeometry>, std::less<>> geometries;
    std::map<std::string, shared_ptr<IDOMNode>, std::less<>> visuals;
};

// What the pages of one package share: one DOM object per part, by part key.
struct XPSSharedResources {
    // Remote dictionaries, each read once.
    std::map<std::string, XPSResources, std::less<>> dictionaries;
    std::map<std::string, shared_ptr<IDOMFontOpenType>, std::less<>> fonts;
    std::map<std::string, shared_ptr<IDOMImage>, std::less<>> images;
    // A profile part's resource with the one colour space made over it.
    struct Profile {
        shared_ptr<IDOMICCProfile> profile;
        shared_ptr<IDOMColorSpaceICCBased> space;
    };
    std::map<std::string, Profile, std::less<>> profiles;
};

// A resource part is read whole (fonts are read at random); larger is 1003.
constexpr int64_t kMaxXPSResourceBytes = int64_t(256) << 20;

// The elements open where the reader stands: a path, a glyph run, a brush
// with property elements, a geometry. The visual of a visual brush and a
// visual resource are read with a fresh set and the outer one put back.
struct XPSOpenElements {
    // The property element a brush, geometry or transform goes to.
    enum ETarget { eNone, ePathFill, ePathStroke, ePathTransform, eCanvasTransform, ePathData, ePathClip, eCanvasClip,
                   eGeometryTransform, eResource, ePathMask, eCanvasMask, eGlyphsFill, eGlyphsTransform,
                   eGlyphsClip, eGlyphsMask, eBrushTransform, eVisualBrushTransform,
                   eRemoteDictionary };
    ETarget target = eNone;
    // The open Path: made at its end, once its property elements are read
    // (the renderers take a node's bounds as it was made).
    bool inPath = false;
    IDOMPathNode::Data pathData;
    DOMDashArray pathDashes;
    // The open Glyphs element: made at its end, as a path is.
    bool inGlyphs = false;
    IDOMGlyphs::Data glyphsData;
    // The open brush element whose property elements are being read, and the
    // target it was read for.
    shared_ptr<IDOMTransformableBrush> openBrush;
    ETarget brushTarget = eNone;
    bool inStops = false;  // in the open gradient's GradientStops
    // The open VisualBrush: made at its end, once its visual is read.
    bool inVisualBrush = false;
    IDOMVisualBrush::Data visualBrush;
    std::string visualBrushKey;
    // The open PathGeometry element: where it goes and what it has so far.
    bool inGeometry = false;
    ETarget geometryTarget = eNone;
    int32_t fillRule = eDOMFillEvenOdd;
    CTransformMatrix<double> geometryTransform;
    shared_ptr<IDOMPathGeometry> compactGeometry;  // from its Figures attribute
    DOMFigureVector figures;
    shared_ptr<IDOMPathFigure> figure;  // the open PathFigure
    std::string geometryKey;            // the x:Key of a PathGeometry resource being read
};

struct XPSPageBuilder : XPSOpenElements {
    IKPLClassFactory* factory = nullptr;
    std::string part;
    CUri base;  // the page part's URI, which references resolve against
    std::vector<shared_ptr<IDOMNode>> content;  // the page's top-level nodes
    std::vector<shared_ptr<IDOMCanvas>> canvases;  // open ones, innermost last
    IXPSPartSource* partSource = nullptr;  // null: the page can use no other part
    XPSSharedResources* shared = nullptr;  // null: the builder's own
    XPSSharedResources ownResources;
    shared_ptr<IFontLibrary> fontLibrary;  // made for the first glyph run
    // Resource dictionaries, outermost (the page's) first; one per open
    // canvas, made empty when it has none. A key is found only once defined.
    using Resources = XPSResources;
    std::vector<Resources> resources{Resources()};
    // A visual being read apart from the page (a visual brush's, or a keyed
    // Canvas, Path or Glyphs of a dictionary): its nodes go into a canvas of
    // its own, pushed on the open canvases; what was open outside is kept.
    struct Collecting {
        XPSOpenElements outside;
        shared_ptr<IDOMCanvas> container;
        size_t depth = 0;         // the open canvases once the container is pushed
        std::string key;          // a resource's key; empty for a brush's visual
        const CKplNameData* element = nullptr;  // the resource element that ends it
    };
    std::vector<Collecting> collecting;
    CKplNameData* keyNamespace = nullptr;
    CKplNameData* markupNamespace = nullptr;  // the flavour's, for remote dictionaries
    bool inRemoteDictionary = false;          // reading one: it may not name another
    shared_ptr<IDOMColorSpace> sRGB;
    shared_ptr<IDOMColorSpace> scRGB;
};

// The handlers of the page content elements (the FixedPage element itself
// excluded), ended by a null entry. Their context's userData is an
// XPSPageBuilder.
const KplElmFunc* xpsPageMarkupEntries();

// The handlers of markup-compatibility alternatives (AlternateContent, Choice,
// Fallback), for the compatibility namespace: no Choice is taken (each
// requires a namespace this reader does not know), the Fallback's content is
// read in the AlternateContent's place.
const KplElmFunc* xpsAlternateContentEntries();

// The parser's start hook of page and dictionary markup: pushes the child
// rules of the element (FixedPage included) in the order the XPS schema
// gives them, so that children out of order, repeated, missing or not
// allowed are the validators' errors (1026, 1021, 1020, 1022).
int32_t pushXPSChildRules(KplXMLParser* parser, CKplNameData* element, CKplNameData* ns,
                          const KplXMLAttributeList& attributes);

// Value readers, locale-free; false for anything malformed or non-finite.
bool parseXPSNumber(std::string_view text, double& out);
bool parseXPSMatrix(std::string_view text, CTransformMatrix<double>& out);
// "#RRGGBB", "#AARRGGBB", "sc#R,G,B", "sc#A,R,G,B" or "ContextColor <profile
// part> A,C1,...,Cn" as a colour; null when malformed. A profile part that is
// missing or refused raises 1003 naming it.
// The element is the one named by a profile's failure.
shared_ptr<IDOMColor> parseXPSColor(XPSPageBuilder& builder, std::string_view text,
                                    const CKplNameData* element = nullptr);

}  // namespace KPL
