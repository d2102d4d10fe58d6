// Shared definitions of the DOM: forward declarations of the DOM interfaces,
// node-type numbers, blend-mode limits, the names the DOM shares as constants
// and typed creation through the class factory.
#pragma once

#include <cstdint>
#include <string_view>

#include "domclassids.h"
#include "kplobject.h"

namespace KPL {

class IDOMNode;
class IDOMNodeFlags;
class IDOMFixedPage;
class IDOMGroup;
class IDOMTransparencyGroup;
class IDOMCanvas;
class IDOMCharPathGroup;
class IDOMForm;
class IDOMFormInstance;
class IDOMRefNode;
class IDOMContentRoot;
class IDOMDocumentSequence;
class IDOMDocument;
class IDOMFixedDocument;
class IDOMVisualRoot;
class IDOMJobTkOwner;
class IDOMJobTk;
class IDOMJobTkContent;
class IDOMJobTkNode;
class IDOMJobTkValue;
class IDOMJobTkGenericNode;
class IDOMJobTkGenericCharacterData;
class IDOMFragment;
class IDOMTile;
class IDOMNodeRel;
class IKPLNamespace;
// Node kinds whose interfaces come with later work.
class IDOMGlyph;
class IDOMAnnotationAppearance;
class IDOMPathNode;
class IDOMPathGeometry;
class IDOMGlyphs;
class IDOMBrush;
class IDOMColor;
class IDOMColorSpace;
class IDOMShape;
class IDOMImage;
class IDOMColorSpaceDeviceRGB;
class IDOMColorSpaceDeviceGray;
class IDOMColorSpaceDeviceCMYK;
class IDOMColorSpaceDeviceCMY;
class IDOMColorSpacesRGB;
class IDOMColorSpacesGray;
class IDOMColorSpacescRGB;
class IDOMColorSpaceICCBased;
class IDOMColorSpaceIndexed;
class IDOMColorSpaceDeviceN;
class IDOMColorSpaceLAB;
class IDOMDeviceNColorant;
class IDOMICCProfile;
class IDOMSampledFunction;
class IDOMExponentialFunction;
class IDOMStitchingFunction;
class IDOMGroupingFunction;
class IDOMPostScriptCalculatorFunction;
class IDOMSolidColorBrush;
class IDOMNullBrush;
class IDOMGradientStop;
class IDOMLinearGradientBrush;
class IDOMRadialGradientBrush;
class IDOMTilingPatternBrush;
class IDOMShadingPatternType1Brush;
class IDOMShadingPatternType2Brush;
class IDOMShadingPatternType3Brush;
class IDOMShadingPatternType4567Brush;
class IDOMTarget;
class IDOMOutline;
class IDOMMetadata;
class IDOMPageLinkManager;
class IDOMPageAnnotationManager;
class IDOMPathSegment;
class IDOMArcSegment;
class IDOMPolyLineSegment;
class IDOMPolyBezierSegment;
class IDOMPolyQuadraticBezierSegment;
class IDOMPathFigure;
class IDOMPathGeometryBuilder;
class IDOMMatrix;

// The value of IDOMNode::getNodeType. 4, 20 and 21 belong to no node class.
enum eDOMNodeType : int32_t {
    eDOMContentRootNode = 0,
    eDOMDocumentSequenceNode = 1,
    eDOMDocumentNode = 2,
    eDOMFixedDocumentNode = 3,
    eDOMFixedPageNode = 5,
    eDOMGroupNode = 6,
    eDOMCharPathGroupNode = 7,
    eDOMTransparencyGroupNode = 8,
    eDOMCanvasNode = 9,
    eDOMGlyphsNode = 10,
    eDOMGlyphNode = 11,
    eDOMPathNode = 12,
    eDOMRefNode = 13,
    eDOMJobTkContentNode = 14,
    eDOMJobTkNodeNode = 15,
    eDOMJobTkValueNode = 16,
    eDOMJobTkGenericNodeNode = 17,
    eDOMJobTkGenericCharacterDataNode = 18,
    eDOMVisualRootNode = 19,
    eDOMAnnotationAppearanceNode = 22,
    eDOMFormNode = 23,
    eDOMFormInstanceNode = 24,
    eDOMFragmentNode = 25,
    eDOMTileNode = 26,
};

// Blend modes of transparency groups, form instances, paths and glyph runs are
// signed 32-bit codes from 0 to 16.
inline constexpr int32_t kDOMBlendModeNormal = 1;
inline constexpr int32_t kDOMBlendModeMax = 16;

// Names the SDK shares: node property names and colorant names.
namespace DOMNames {
inline constexpr std::string_view Black = "Black";
inline constexpr std::string_view Blue = "Blue";
inline constexpr std::string_view Cyan = "Cyan";
inline constexpr std::string_view Gray = "Gray";
inline constexpr std::string_view Green = "Green";
inline constexpr std::string_view Magenta = "Magenta";
inline constexpr std::string_view Red = "Red";
inline constexpr std::string_view Yellow = "Yellow";
// Property names the node property store keeps as numbers.
inline constexpr std::string_view RenderingIntent = "RenderingIntent";
inline constexpr std::string_view BlackPointCompensation = "BlackPointCompensation";
inline constexpr std::string_view ClipGroup = "ClipGroup";
inline constexpr std::string_view XlAdaptiveHalftoning = "XlAdaptiveHalftoning";
inline constexpr std::string_view XlColorTrapping = "XlColorTrapping";
inline constexpr std::string_view XlHalftoneMethod = "XlHalftoneMethod";
inline constexpr std::string_view XlNeutralAxis = "XlNeutralAxis";
// An object reference tying content to its PDF structure element.
inline constexpr std::string_view ObjectRef = "ObjectRef";
// Raster-operation content.
inline constexpr std::string_view RopGroup = "RopGroup";
inline constexpr std::string_view RopPaint = "RopPaint";
inline constexpr std::string_view RopSource = "RopSource";
inline constexpr std::string_view PaintTransparent = "PaintTransparent";
inline constexpr std::string_view SourceTransparent = "SourceTransparent";
inline constexpr std::string_view RendererColourManageAsText = "RendererColourManageAsText";
// A transparency group holding the integer 1 here is a page group: the
// transparency checks look through it.
inline constexpr std::string_view IsPageGroup = "IsPageGroup";
// Refused by every operation of the node property store.
inline constexpr std::string_view DeviceParams = "DeviceParams";
// The fixed document property that may hold the document's PDF metadata storage.
inline constexpr std::string_view PDFMetadata = "PDFMETADATA";
}  // namespace DOMNames

// Typed creation: DOMClassOf<I>::classID() is the identifier of the class
// that implements the DOM interface I.
template <class I>
struct DOMClassOf;

#define KPL_DOM_CLASS_OF(Interface, Class)                                      \
    template <>                                                                 \
    struct DOMClassOf<Interface> {                                              \
        static constexpr const CClassID& classID() { return DOMClassID::Class; } \
    };

KPL_DOM_CLASS_OF(IDOMFixedPage, CDOMFixedPage)
KPL_DOM_CLASS_OF(IDOMGroup, CDOMGroup)
KPL_DOM_CLASS_OF(IDOMTransparencyGroup, CDOMTransparencyGroup)
KPL_DOM_CLASS_OF(IDOMCanvas, CDOMCanvas)
KPL_DOM_CLASS_OF(IDOMCharPathGroup, CDOMCharPathGroup)
KPL_DOM_CLASS_OF(IDOMForm, CDOMForm)
KPL_DOM_CLASS_OF(IDOMFormInstance, CDOMFormInstance)
KPL_DOM_CLASS_OF(IDOMRefNode, CDOMRefNode)
KPL_DOM_CLASS_OF(IDOMContentRoot, CDOMContentRoot)
KPL_DOM_CLASS_OF(IDOMDocumentSequence, CDOMDocumentSequence)
KPL_DOM_CLASS_OF(IDOMDocument, CDOMDocument)
KPL_DOM_CLASS_OF(IDOMFixedDocument, CDOMFixedDocument)
KPL_DOM_CLASS_OF(IDOMVisualRoot, CDOMVisualRoot)
KPL_DOM_CLASS_OF(IDOMJobTk, CDOMJobTk)
KPL_DOM_CLASS_OF(IDOMJobTkContent, CDOMJobTkContent)
KPL_DOM_CLASS_OF(IDOMJobTkNode, CDOMJobTkNode)
KPL_DOM_CLASS_OF(IDOMJobTkValue, CDOMJobTkValue)
KPL_DOM_CLASS_OF(IDOMJobTkGenericNode, CDOMJobTkGenericNode)
KPL_DOM_CLASS_OF(IDOMJobTkGenericCharacterData, CDOMJobTkGenericCharacterData)
KPL_DOM_CLASS_OF(IKPLNamespace, CKPLNamespace)
KPL_DOM_CLASS_OF(IDOMFragment, CDOMFragment)
KPL_DOM_CLASS_OF(IDOMTile, CDOMTile)
KPL_DOM_CLASS_OF(IDOMNodeRel, CDOMNodeRel)
KPL_DOM_CLASS_OF(IDOMPageLinkManager, CDOMPageLinkManager)
KPL_DOM_CLASS_OF(IDOMColor, CDOMColor)
KPL_DOM_CLASS_OF(IDOMShape, CDOMShape)
KPL_DOM_CLASS_OF(IDOMPathNode, CDOMPathNode)
KPL_DOM_CLASS_OF(IDOMPathGeometry, CDOMPathGeometry)
KPL_DOM_CLASS_OF(IDOMPathFigure, CDOMPathFigure)
KPL_DOM_CLASS_OF(IDOMArcSegment, CDOMArcSegment)
KPL_DOM_CLASS_OF(IDOMPolyLineSegment, CDOMPolyLineSegment)
KPL_DOM_CLASS_OF(IDOMPolyBezierSegment, CDOMPolyBezierSegment)
KPL_DOM_CLASS_OF(IDOMPolyQuadraticBezierSegment, CDOMPolyQuadraticBezierSegment)
KPL_DOM_CLASS_OF(IDOMPathGeometryBuilder, CDOMPathGeometryBuilder)
KPL_DOM_CLASS_OF(IDOMMatrix, CDOMMatrix)
KPL_DOM_CLASS_OF(IDOMColorSpaceDeviceRGB, CDOMColorSpaceDeviceRGB)
KPL_DOM_CLASS_OF(IDOMColorSpaceDeviceGray, CDOMColorSpaceDeviceGray)
KPL_DOM_CLASS_OF(IDOMColorSpaceDeviceCMYK, CDOMColorSpaceDeviceCMYK)
KPL_DOM_CLASS_OF(IDOMColorSpaceDeviceCMY, CDOMColorSpaceDeviceCMY)
KPL_DOM_CLASS_OF(IDOMColorSpacesRGB, CDOMColorSpacesRGB)
KPL_DOM_CLASS_OF(IDOMColorSpacesGray, CDOMColorSpacesGray)
KPL_DOM_CLASS_OF(IDOMColorSpacescRGB, CDOMColorSpacescRGB)
KPL_DOM_CLASS_OF(IDOMColorSpaceICCBased, CDOMColorSpaceICCBased)
KPL_DOM_CLASS_OF(IDOMColorSpaceIndexed, CDOMColorSpaceIndexed)
KPL_DOM_CLASS_OF(IDOMColorSpaceDeviceN, CDOMColorSpaceDeviceN)
KPL_DOM_CLASS_OF(IDOMColorSpaceLAB, CDOMColorSpaceLAB)
KPL_DOM_CLASS_OF(IDOMDeviceNColorant, CDOMDeviceNColorant)
KPL_DOM_CLASS_OF(IDOMICCProfile, CDOMICCProfile)
KPL_DOM_CLASS_OF(IDOMSampledFunction, CDOMSampledFunction)
KPL_DOM_CLASS_OF(IDOMExponentialFunction, CDOMExponentialFunction)
KPL_DOM_CLASS_OF(IDOMStitchingFunction, CDOMStitchingFunction)
KPL_DOM_CLASS_OF(IDOMGroupingFunction, CDOMGroupingFunction)
KPL_DOM_CLASS_OF(IDOMPostScriptCalculatorFunction, CDOMPostScriptCalculatorFunction)
KPL_DOM_CLASS_OF(IDOMSolidColorBrush, CDOMSolidColorBrush)
KPL_DOM_CLASS_OF(IDOMNullBrush, CDOMNullBrush)
KPL_DOM_CLASS_OF(IDOMGradientStop, CDOMGradientStop)
KPL_DOM_CLASS_OF(IDOMLinearGradientBrush, CDOMLinearGradientBrush)
KPL_DOM_CLASS_OF(IDOMRadialGradientBrush, CDOMRadialGradientBrush)
KPL_DOM_CLASS_OF(IDOMTilingPatternBrush, CDOMTilingPatternBrush)
KPL_DOM_CLASS_OF(IDOMShadingPatternType1Brush, CDOMShadingPatternType1Brush)
KPL_DOM_CLASS_OF(IDOMShadingPatternType2Brush, CDOMShadingPatternType2Brush)
KPL_DOM_CLASS_OF(IDOMShadingPatternType3Brush, CDOMShadingPatternType3Brush)
KPL_DOM_CLASS_OF(IDOMShadingPatternType4567Brush, CDOMShadingPatternType4567Brush)

#undef KPL_DOM_CLASS_OF

// A new object of the class that implements T (record may be null), cast to T;
// empty when the factory makes nothing or something else. Raises nothing.
template <class T, class = decltype(DOMClassOf<T>::classID())>
shared_ptr<T> createInstance(IKPLClassFactory* factory, const CClassParams* record = nullptr) {
    return createInstance<T>(factory, DOMClassOf<T>::classID(), record);
}

// Registers every DOM class with the factory; call once per factory.
void registerDOMClasses(IKPLClassFactory* factory);
// Registers them with the meta-factory's class factory of key (1, 0, 0), making
// that factory when absent; false (nothing registered) when there is none.
bool registerDOMClasses(IKPLMetaFactory* metaFactory);

}  // namespace KPL
