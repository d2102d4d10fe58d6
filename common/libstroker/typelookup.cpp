// Small type codes of DOM classes and path segments, found by exact class
// identifier (a class with another identifier answers 0 even when it
// implements the same interface).
#include "domstroker.h"

namespace KPL {

namespace {

struct TypeRow {
    uint32_t code;
    const CClassID& id;
};

namespace ids = DOMClassID;

// Searched in this order.
const TypeRow kObjectTypes[] = {
    {1, ids::CDOMContentRoot},
    {3, ids::CDOMDocumentSequence},
    {4, ids::CDOMFixedDocument},
    {5, ids::CDOMFixedPage},
    {6, ids::CDOMCanvas},
    {7, ids::CDOMPathFigure},
    {8, ids::CDOMPathGeometry},
    {9, ids::CDOMPathNode},
    {10, ids::CDOMGlyphs},
    {11, ids::CDOMSolidColorBrush},
    {12, ids::CDOMLinearGradientBrush},
    {13, ids::CDOMRadialGradientBrush},
    {22, ids::CDOMImageBrush},
    {14, ids::CDOMVisualBrush},
    {15, ids::CDOMSoftMaskBrush},
    {16, ids::CDOMTilingPatternBrush},
    {17, ids::CDOMShadingPatternType1Brush},
    {18, ids::CDOMShadingPatternType2Brush},
    {19, ids::CDOMShadingPatternType3Brush},
    {20, ids::CDOMShadingPatternType4567Brush},
    {23, ids::CDOMMaskedBrush},
    {21, ids::CDOMNullBrush},
    {24, ids::CDOMICCProfile},
    {30, ids::CDOMPNGImage},
    {31, ids::CDOMJPEGImage},
    {34, ids::CDOMRawImage},
    {32, ids::CDOMTIFFImage},
    {33, ids::CDOMPSDImage},
    {35, ids::CDOMWMPImage},
    {36, ids::CDOMFilteredImage},
};

const TypeRow kSegmentTypes[] = {
    {1, ids::CDOMArcSegment},
    {2, ids::CDOMPolyLineSegment},
    {3, ids::CDOMPolyBezierSegment},
    {4, ids::CDOMPolyQuadraticBezierSegment},
};

template <size_t N>
uint32_t lookup(const TypeRow (&table)[N], const IKPLObject* object) {
    if (!object) return 0;
    const CClassID id = object->getClassID();
    for (const TypeRow& row : table)
        if (row.id == id) return row.code;
    return 0;
}

}  // namespace

uint32_t getNodeType(const IKPLObject* object) { return lookup(kObjectTypes, object); }
uint32_t getNodeType(const shared_ptr<IKPLObject>& object) { return lookup(kObjectTypes, object.get()); }
uint32_t getPathSegmentType(const IDOMPathSegment* segment) { return lookup(kSegmentTypes, segment); }

}  // namespace KPL
