// Registration of the DOM classes with a class factory. Explicit (no static
// initialisers), so nothing depends on what the linker keeps.
#include "dombrushimpl.h"
#include "domannotation.h"
#include "domcatalogimpl.h"
#include "domcolorimpl.h"
#include "domcolorspaceimpl.h"
#include "domfont.h"
#include "domfunctionimpl.h"
#include "domglyphsimpl.h"
#include "domresourceimpl.h"
#include "domshadingimpl.h"
#include "kplcolormanager.h"
#include "domformimpl.h"
#include "domfragmentimpl.h"
#include "domgroupimpl.h"
#include "domimage.h"
#include "domoutline.h"
#include "domjobtkimpl.h"
#include "dompageimpl.h"
#include "dompathimpl.h"
#include "domshapeimpl.h"
#include "domstructureimpl.h"

namespace KPL {

// Declared by hand, so these must match their definitions exactly. A parameter changed only at the
// definition would show up as a link error, not a compile error.
void registerDOMMetadataClass(IKPLClassFactory* factory);
void registerDOMSupportClasses(IKPLClassFactory* factory);

// Fills the factory in a fixed order: the table, then tile and fragment, then the group functions,
// with the paint classes and colour manager at the end. A null factory is ignored without an
// error, and this one check covers the calls below, which all get the same pointer.
void registerDOMClasses(IKPLClassFactory* factory) {
    if (!factory) return;
    struct Entry {
        // A reference, not a copy. The table is local and is read only by the loop below, so the
        // ids need to last no longer than this call.
        const CClassID& id;
        KPLCreatorFn creator;
    };
    // Each row must pair a class's id with that same class's creator. All creators share one
    // function type, so a row that mixes two classes still compiles and would make the wrong
    // object for that id. A new class made through the factory needs a row here or a call further
    // down.
    const Entry entries[] = {
        {CDOMContentRoot::classID(), &CDOMContentRoot::createObject},
        {CDOMFixedDocument::classID(), &CDOMFixedDocument::createObject},
        {CDOMFixedPage::classID(), &CDOMFixedPage::createObject},
        {CDOMDocumentSequence::classID(), &CDOMDocumentSequence::createObject},
        {CDOMDocument::classID(), &CDOMDocument::createObject},
        {CDOMVisualRoot::classID(), &CDOMVisualRoot::createObject},
        {CDOMCatalog::classID(), &CDOMCatalog::createObject},
        {CDOMCanvas::classID(), &CDOMCanvas::createObject},
        {CDOMGroup::classID(), &CDOMGroup::createObject},
        {CDOMCharPathGroup::classID(), &CDOMCharPathGroup::createObject},
        {CDOMTransparencyGroup::classID(), &CDOMTransparencyGroup::createObject},
        {CDOMForm::classID(), &CDOMForm::createObject},
        {CDOMFormInstance::classID(), &CDOMFormInstance::createObject},
        {CDOMRefNode::classID(), &CDOMRefNode::createObject},
        {CDOMShape::classID(), &CDOMShape::createObject},
        {CDOMColor::classID(), &CDOMColor::createObject},
        {CDOMJobTk::classID(), &CDOMJobTk::createObject},
        {CDOMJobTkContent::classID(), &CDOMJobTkContent::createObject},
        {CDOMJobTkNode::classID(), &CDOMJobTkNode::createObject},
        {CDOMJobTkGenericNode::classID(), &CDOMJobTkGenericNode::createObject},
        {CDOMJobTkGenericCharacterData::classID(), &CDOMJobTkGenericCharacterData::createObject},
        {CDOMJobTkValue::classID(), &CDOMJobTkValue::createObject},
        {CKPLNamespace::classID(), &CKPLNamespace::createObject},
        {CDOMNodeRel::classID(), &CDOMNodeRel::createObject},
        {CDOMNodeRelContainer::classID(), &CDOMNodeRelContainer::createObject},
        {CDOMExtAttr::classID(), &CDOMExtAttr::createObject},
        {CDOMExtAttrContainer::classID(), &CDOMExtAttrContainer::createObject},
        {CDOMPageLinkManager::classID(), &CDOMPageLinkManager::createObject},
        {CDOMArcSegment::classID(), &CDOMArcSegment::createObject},
        {CDOMPolyLineSegment::classID(), &CDOMPolyLineSegment::createObject},
        {CDOMPolyBezierSegment::classID(), &CDOMPolyBezierSegment::createObject},
        {CDOMPolyQuadraticBezierSegment::classID(), &CDOMPolyQuadraticBezierSegment::createObject},
        {CDOMPathFigure::classID(), &CDOMPathFigure::createObject},
        {CDOMPathGeometry::classID(), &CDOMPathGeometry::createObject},
        {CDOMRectPathGeometry::classID(), &CDOMRectPathGeometry::createObject},
        {CDOMPointsListPathGeometry::classID(), &CDOMPointsListPathGeometry::createObject},
        {CDOMPathGeometryBuilder::classID(), &CDOMPathGeometryBuilder::createObject},
        {CDOMPathNode::classID(), &CDOMPathNode::createObject},
        {CDOMMatrix::classID(), &CDOMMatrix::createObject},
        {CDOMGlyphs::classID(), &CDOMGlyphs::createObject},
        {CDOMGlyph::classID(), &CDOMGlyph::createObject},
    };
    // Registers in table order, so the order of the rows is the order the factory sees.
    for (const Entry& e : entries) factory->registerClass(e.id, e.creator);
    // Tiles and fragments come last, the tile first.
    factory->registerClass(CDOMTile::classID(), &CDOMTile::createObject);
    factory->registerClass(CDOMFragment::classID(), &CDOMFragment::createObject);
    // From here on each function registers its own group of classes, so a class belonging to one
    // of these groups is added there and not in the table.
    registerDOMFontClasses(factory);
    registerDOMMetadataClass(factory);
    registerDOMOutlineClasses(factory);
    registerDOMAnnotationClasses(factory);
    registerDOMTargetClasses(factory);
    registerDOMSupportClasses(factory);
    // Paint: colour spaces (the device ones as shared instances), functions,
    // brushes, ICC profiles, and the factory's colour manager.
    registerColorSpaceClasses(factory);
    registerFunctionClasses(factory);
    registerBrushClasses(factory);
    registerShadingClasses(factory);
    registerResourceClasses(factory);
    registerImageClasses(factory);
    // Runs last, when the calls for colour spaces and the other paint classes have already been
    // made on this factory.
    registerColorManager(factory);
}

// Finds the class factory through the meta factory and fills it. True means that a factory was
// obtained and the calls were made; the other overload returns nothing, so it cannot report on
// single classes. Passing a bare nullptr does not compile, because it fits both overloads equally
// well.
bool registerDOMClasses(IKPLMetaFactory* metaFactory) {
    IKPLClassFactory* factory = metaFactory ? metaFactory->getClassFactory(1, 0, 0, true) : nullptr;
    // Covers both cases at once: a null metaFactory and a meta factory that returns no class
    // factory. Without this check the call below would quietly do nothing and the caller would
    // still be told true.
    if (!factory) return false;
    // The argument's type selects the IKPLClassFactory overload, so this is not a recursive call.
    registerDOMClasses(factory);
    return true;
}

}  // namespace KPL
