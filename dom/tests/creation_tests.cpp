// The creation idiom: class identifiers and registration, typed creation and
// casts, constructor defaults, the refusal table of the create functions and
// setters, and the bounds and transforms of the node kinds.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "domannotation.h"
#include "domform.h"
#include "domfragment.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domjobtk.h"
#include "dompage.h"
#include "domstructure.h"
#include "domtesthelpers.h"
#include "kplclassfactory.h"

namespace KPL::test {
namespace {

class CreationTest : public DOMTest {};

const CClassID* const kRegistered[] = {
    &DOMClassID::CDOMContentRoot,  &DOMClassID::CDOMFixedDocument, &DOMClassID::CDOMFixedPage,
    &DOMClassID::CDOMDocumentSequence, &DOMClassID::CDOMDocument, &DOMClassID::CDOMVisualRoot,
    &DOMClassID::CDOMCanvas,       &DOMClassID::CDOMGroup,         &DOMClassID::CDOMCharPathGroup,
    &DOMClassID::CDOMTransparencyGroup, &DOMClassID::CDOMForm,    &DOMClassID::CDOMFormInstance,
    &DOMClassID::CDOMRefNode,      &DOMClassID::CDOMShape,         &DOMClassID::CDOMColor,
    &DOMClassID::CDOMJobTk,        &DOMClassID::CDOMPageLinkManager, &DOMClassID::CDOMJobTkContent,
    &DOMClassID::CDOMJobTkNode,    &DOMClassID::CDOMJobTkValue,    &DOMClassID::CDOMJobTkGenericNode,
    &DOMClassID::CDOMJobTkGenericCharacterData, &DOMClassID::CKPLNamespace, &DOMClassID::CDOMNodeRel,
    &DOMClassID::CDOMNodeRelContainer, &DOMClassID::CDOMExtAttr, &DOMClassID::CDOMExtAttrContainer,
    &DOMClassID::CDOMFragment,     &DOMClassID::CDOMTile,
    &DOMClassID::CDOMPrintTicket,  &DOMClassID::CDOMRawDataFile,   &DOMClassID::CDOMAudioFile,
    &DOMClassID::CDOMResourceDictionary, &DOMClassID::CDOM,        &DOMClassID::CDOMSeqReader,
    &DOMClassID::CDOMSeqWriter,    &DOMClassID::CDOMFontPCL5,      &DOMClassID::CDOMFontPCLXL,
};

TEST_F(CreationTest, EveryRegisteredClassIsMadeByItsIdentifier) {
    std::set<CClassID> seen;
    for (const CClassID* id : kRegistered) {
        EXPECT_TRUE(seen.insert(*id).second) << id->toString();
        shared_ptr<IKPLObject> obj;
        ASSERT_TRUE(f()->createInstance(obj, *id, nullptr)) << id->toString();
        EXPECT_EQ(obj->getClassID(), *id);
        EXPECT_EQ(obj->getRefCount(), 1);
    }
    // Registering again, directly or through a meta-factory, changes nothing.
    registerDOMClasses(f());
    std::unique_ptr<IKPLMetaFactory> meta(createMetaFactory());
    EXPECT_TRUE(registerDOMClasses(meta.get()));
    EXPECT_TRUE(registerDOMClasses(meta.get()));
    EXPECT_FALSE(registerDOMClasses(static_cast<IKPLMetaFactory*>(nullptr)));
    EXPECT_TRUE(IDOMFixedPage::create(meta->getClassFactory(1, 0, 0, false), 1, 1));
}

struct NamedClass {
    const CClassID* id;
    const char* name;
};
#define DOM_CLASS(name) {&DOMClassID::name, #name}
const NamedClass kEveryClass[] = {
    DOM_CLASS(CDOM),
    DOM_CLASS(CDOMActionArray),
    DOM_CLASS(CDOMActionLaunch),
    DOM_CLASS(CDOMAnnotationAppearance),
    DOM_CLASS(CDOMAnnotationAppearanceManager),
    DOM_CLASS(CDOMAnnotationBorder),
    DOM_CLASS(CDOMAnnotationCaret),
    DOM_CLASS(CDOMAnnotationCircle),
    DOM_CLASS(CDOMAnnotationFileAttachment),
    DOM_CLASS(CDOMAnnotationFreeText),
    DOM_CLASS(CDOMAnnotationHighlight),
    DOM_CLASS(CDOMAnnotationInk),
    DOM_CLASS(CDOMAnnotationLine),
    DOM_CLASS(CDOMAnnotationLink),
    DOM_CLASS(CDOMAnnotationMarkupUnsupported),
    DOM_CLASS(CDOMAnnotationMovie),
    DOM_CLASS(CDOMAnnotationPolyLine),
    DOM_CLASS(CDOMAnnotationPolygon),
    DOM_CLASS(CDOMAnnotationPopup),
    DOM_CLASS(CDOMAnnotationPrinterMark),
    DOM_CLASS(CDOMAnnotationRedaction),
    DOM_CLASS(CDOMAnnotationRichMedia),
    DOM_CLASS(CDOMAnnotationSound),
    DOM_CLASS(CDOMAnnotationSquare),
    DOM_CLASS(CDOMAnnotationSquiggly),
    DOM_CLASS(CDOMAnnotationStamp),
    DOM_CLASS(CDOMAnnotationStrikeOut),
    DOM_CLASS(CDOMAnnotationText),
    DOM_CLASS(CDOMAnnotationTrapNet),
    DOM_CLASS(CDOMAnnotationUnderline),
    DOM_CLASS(CDOMAnnotationUnsupported),
    DOM_CLASS(CDOMAnnotationWatermark),
    DOM_CLASS(CDOMAnnotationWidget),
    DOM_CLASS(CDOMAnnotationWidgetAppearanceCharacteristics),
    DOM_CLASS(CDOMArcSegment),
    DOM_CLASS(CDOMAudioFile),
    DOM_CLASS(CDOMCachedImage),
    DOM_CLASS(CDOMCanvas),
    DOM_CLASS(CDOMCatalog),
    DOM_CLASS(CDOMCharPathGroup),
    DOM_CLASS(CDOMColor),
    DOM_CLASS(CDOMColorSpaceDeviceCMY),
    DOM_CLASS(CDOMColorSpaceDeviceCMYK),
    DOM_CLASS(CDOMColorSpaceDeviceGray),
    DOM_CLASS(CDOMColorSpaceDeviceN),
    DOM_CLASS(CDOMColorSpaceDeviceRGB),
    DOM_CLASS(CDOMColorSpaceICCBased),
    DOM_CLASS(CDOMColorSpaceIndexed),
    DOM_CLASS(CDOMColorSpaceLAB),
    DOM_CLASS(CDOMColorSpacesGray),
    DOM_CLASS(CDOMColorSpacesRGB),
    DOM_CLASS(CDOMColorSpacescRGB),
    DOM_CLASS(CDOMCompositeImage),
    DOM_CLASS(CDOMContentRoot),
    DOM_CLASS(CDOMDePremultiplierFilter),
    DOM_CLASS(CDOMDeviceNColorant),
    DOM_CLASS(CDOMDocument),
    DOM_CLASS(CDOMDocumentSequence),
    DOM_CLASS(CDOMExponentialFunction),
    DOM_CLASS(CDOMExtAttr),
    DOM_CLASS(CDOMExtAttrContainer),
    DOM_CLASS(CDOMExternalTarget),
    DOM_CLASS(CDOMFilteredImage),
    DOM_CLASS(CDOMFixedDocument),
    DOM_CLASS(CDOMFixedPage),
    DOM_CLASS(CDOMFont),
    DOM_CLASS(CDOMFontOpenType),
    DOM_CLASS(CDOMFontOpenTypeTT),
    DOM_CLASS(CDOMFontPCL5),
    DOM_CLASS(CDOMFontPCLXL),
    DOM_CLASS(CDOMFontSourceFromStream),
    DOM_CLASS(CDOMFontSourceObfuscationConverter),
    DOM_CLASS(CDOMForm),
    DOM_CLASS(CDOMFormInstance),
    DOM_CLASS(CDOMFragment),
    DOM_CLASS(CDOMGlyph),
    DOM_CLASS(CDOMGlyphs),
    DOM_CLASS(CDOMGradientStop),
    DOM_CLASS(CDOMGroup),
    DOM_CLASS(CDOMGroupingFunction),
    DOM_CLASS(CDOMICCProfile),
    DOM_CLASS(CDOMImageBitScalerFilter),
    DOM_CLASS(CDOMImageBleederFilter),
    DOM_CLASS(CDOMImageBrush),
    DOM_CLASS(CDOMImageChannelSelectorFilter),
    DOM_CLASS(CDOMImageColorConverterFilter),
    DOM_CLASS(CDOMImageColorKeyFilter),
    DOM_CLASS(CDOMImageColorSpaceSubstitutionFilter),
    DOM_CLASS(CDOMImageCropperFilter),
    DOM_CLASS(CDOMImageDecodeFilter),
    DOM_CLASS(CDOMImageDeindexerFilter),
    DOM_CLASS(CDOMImageDeviceNToBaseFilter),
    DOM_CLASS(CDOMImageDownsamplerFilter),
    DOM_CLASS(CDOMImageInverterFilter),
    DOM_CLASS(CDOMImageMaskExpanderFilter),
    DOM_CLASS(CDOMImageMatteRemoverFilter),
    DOM_CLASS(CDOMImagePermuteFilter),
    DOM_CLASS(CDOMImageProperties),
    DOM_CLASS(CDOMImageSpotMergerFilter),
    DOM_CLASS(CDOMInternalTarget),
    DOM_CLASS(CDOMJPEGImage),
    DOM_CLASS(CDOMJobTk),
    DOM_CLASS(CDOMJobTkContent),
    DOM_CLASS(CDOMJobTkGenericCharacterData),
    DOM_CLASS(CDOMJobTkGenericNode),
    DOM_CLASS(CDOMJobTkNode),
    DOM_CLASS(CDOMJobTkValue),
    DOM_CLASS(CDOMLinearGradientBrush),
    DOM_CLASS(CDOMMaskedBrush),
    DOM_CLASS(CDOMMatrix),
    DOM_CLASS(CDOMMetadata),
    DOM_CLASS(CDOMNodeRel),
    DOM_CLASS(CDOMNodeRelContainer),
    DOM_CLASS(CDOMNullBrush),
    DOM_CLASS(CDOMOutline),
    DOM_CLASS(CDOMOutlineEntry),
    DOM_CLASS(CDOMOutlineTree),
    DOM_CLASS(CDOMOutlineTreeNode),
    DOM_CLASS(CDOMPCLImage),
    DOM_CLASS(CDOMPDFAlternateImage),
    DOM_CLASS(CDOMPDFImage),
    DOM_CLASS(CDOMPNGImage),
    DOM_CLASS(CDOMPSDImage),
    DOM_CLASS(CDOMPageAnnotationManager),
    DOM_CLASS(CDOMPageLinkManager),
    DOM_CLASS(CDOMPageRectTarget),
    DOM_CLASS(CDOMPageTarget),
    DOM_CLASS(CDOMPathFigure),
    DOM_CLASS(CDOMPathGeometry),
    DOM_CLASS(CDOMPathGeometryBuilder),
    DOM_CLASS(CDOMPathNode),
    DOM_CLASS(CDOMPointsListPathGeometry),
    DOM_CLASS(CDOMPolyBezierSegment),
    DOM_CLASS(CDOMPolyLineSegment),
    DOM_CLASS(CDOMPolyQuadraticBezierSegment),
    DOM_CLASS(CDOMPostScriptCalculatorFunction),
    DOM_CLASS(CDOMPrintTicket),
    DOM_CLASS(CDOMPublicKeyPDFSecurityInfo),
    DOM_CLASS(CDOMRadialGradientBrush),
    DOM_CLASS(CDOMRawDataFile),
    DOM_CLASS(CDOMRawImage),
    DOM_CLASS(CDOMRecombineAlphaImage),
    DOM_CLASS(CDOMRecombineImage),
    DOM_CLASS(CDOMRectPathGeometry),
    DOM_CLASS(CDOMRefNode),
    DOM_CLASS(CDOMResourceDictionary),
    DOM_CLASS(CDOMSampledFunction),
    DOM_CLASS(CDOMSeqReader),
    DOM_CLASS(CDOMSeqWriter),
    DOM_CLASS(CDOMShadingPatternType1Brush),
    DOM_CLASS(CDOMShadingPatternType2Brush),
    DOM_CLASS(CDOMShadingPatternType3Brush),
    DOM_CLASS(CDOMShadingPatternType4567Brush),
    DOM_CLASS(CDOMShape),
    DOM_CLASS(CDOMSoftMaskBrush),
    DOM_CLASS(CDOMSolidColorBrush),
    DOM_CLASS(CDOMStitchingFunction),
    DOM_CLASS(CDOMTIFFImage),
    DOM_CLASS(CDOMTile),
    DOM_CLASS(CDOMTilingPatternBrush),
    DOM_CLASS(CDOMTransparencyGroup),
    DOM_CLASS(CDOMTrivialImage),
    DOM_CLASS(CDOMType3Font),
    DOM_CLASS(CDOMVisualBrush),
    DOM_CLASS(CDOMVisualRoot),
    DOM_CLASS(CDOMWMPImage),
    DOM_CLASS(CKPLNamespace),
    DOM_CLASS(IDOMPDFSecurityInfo),
};
#undef DOM_CLASS

// Each of the 168 classes comes from its identifier without a record. Two
// report another class's identifier: the public-key security information (the
// security classes share one) and the TrueType-outline OpenType font.
TEST_F(CreationTest, EveryOneOfTheDOMClassesIsMadeWithoutARecord) {
    EXPECT_EQ(std::size(kEveryClass), 168u);
    std::set<CClassID> seen;
    for (const NamedClass& c : kEveryClass) {
        EXPECT_TRUE(seen.insert(*c.id).second) << c.name;
        shared_ptr<IKPLObject> obj;
        EXPECT_TRUE(f()->createInstance(obj, *c.id, nullptr)) << c.name;
        if (!obj) continue;
        if (*c.id == DOMClassID::CDOMPublicKeyPDFSecurityInfo || *c.id == DOMClassID::CDOMFontOpenTypeTT) continue;
        EXPECT_EQ(obj->getClassID(), *c.id) << c.name;
    }
}

// A factory that hands its creators no class factory: the colour spaces,
// which need one, raise error 2; the other classes are made as usual.
class CFactoryPassingNone : public CKPLClassFactory {
protected:
    IKPLClassFactory* creatorFactory() override { return nullptr; }
};

TEST_F(CreationTest, ColourSpacesAreNotMadeWithoutAClassFactory) {
    shared_ptr<CFactoryPassingNone> none = makeObject<CFactoryPassingNone>();
    registerDOMClasses(none.get());
    const CClassID* const spaces[] = {
        &DOMClassID::CDOMColorSpaceDeviceRGB, &DOMClassID::CDOMColorSpaceDeviceGray,
        &DOMClassID::CDOMColorSpaceDeviceCMYK, &DOMClassID::CDOMColorSpaceDeviceCMY,
        &DOMClassID::CDOMColorSpacesRGB,       &DOMClassID::CDOMColorSpacescRGB,
        &DOMClassID::CDOMColorSpacesGray,      &DOMClassID::CDOMColorSpaceICCBased,
        &DOMClassID::CDOMColorSpaceIndexed,    &DOMClassID::CDOMColorSpaceDeviceN,
        &DOMClassID::CDOMColorSpaceLAB,
    };
    for (const CClassID* id : spaces) {
        shared_ptr<IKPLObject> obj;
        expectKPLError([&] { none->createInstance(obj, *id, nullptr); }, 2, nullptr, "dom\\domcolorspace");
        EXPECT_FALSE(obj);
    }
    shared_ptr<IKPLObject> group;
    EXPECT_TRUE(none->createInstance(group, DOMClassID::CDOMGroup, nullptr));
}

TEST_F(CreationTest, IdentifiersAreTheSameObjectFromEveryThread) {
    const CClassID* seen[2] = {};
    std::thread a([&] { seen[0] = &DOMClassOf<IDOMGroup>::classID(); });
    std::thread b([&] { seen[1] = &DOMClassOf<IDOMGroup>::classID(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(*seen[0], DOMClassID::CDOMGroup);
    EXPECT_FALSE(DOMClassID::CDOMGroup == DOMClassID::CDOMTransparencyGroup);
    // The identifier the two security-information classes share is one of its own.
    EXPECT_FALSE(DOMClassID::IDOMPDFSecurityInfo.isNull());
    for (const CClassID* id : kRegistered) {
        EXPECT_FALSE(*id == DOMClassID::IDOMPDFSecurityInfo) << id->toString();
        EXPECT_FALSE(*id == DOMClassID::CDOMPublicKeyPDFSecurityInfo) << id->toString();
    }
    EXPECT_FALSE(DOMClassID::CDOMPublicKeyPDFSecurityInfo == DOMClassID::IDOMPDFSecurityInfo);
}

// The node kinds: every class answers its own type number and is its
// interface; 4, 20 and 21 belong to no class.
TEST_F(CreationTest, EveryNodeClassAnswersItsTypeNumber) {
    struct Kind {
        const char* name;
        const CClassID* id;
        int32_t type;
        std::function<bool(IKPLObject*)> isInterface;
    };
    auto is = [](auto* typed) { return [](IKPLObject* o) { return dynamic_cast<decltype(typed)>(o) != nullptr; }; };
    const Kind kinds[] = {
        {"content root", &DOMClassID::CDOMContentRoot, 0, is((IDOMContentRoot*)nullptr)},
        {"document sequence", &DOMClassID::CDOMDocumentSequence, 1, is((IDOMDocumentSequence*)nullptr)},
        {"document", &DOMClassID::CDOMDocument, 2, is((IDOMDocument*)nullptr)},
        {"fixed document", &DOMClassID::CDOMFixedDocument, 3, is((IDOMFixedDocument*)nullptr)},
        {"fixed page", &DOMClassID::CDOMFixedPage, 5, is((IDOMFixedPage*)nullptr)},
        {"group", &DOMClassID::CDOMGroup, 6, is((IDOMGroup*)nullptr)},
        {"char-path group", &DOMClassID::CDOMCharPathGroup, 7, is((IDOMCharPathGroup*)nullptr)},
        {"transparency group", &DOMClassID::CDOMTransparencyGroup, 8, is((IDOMTransparencyGroup*)nullptr)},
        {"canvas", &DOMClassID::CDOMCanvas, 9, is((IDOMCanvas*)nullptr)},
        {"glyphs", &DOMClassID::CDOMGlyphs, 10, is((IDOMGlyphs*)nullptr)},
        {"glyph", &DOMClassID::CDOMGlyph, 11, is((IDOMGlyph*)nullptr)},
        {"path", &DOMClassID::CDOMPathNode, 12, is((IDOMPathNode*)nullptr)},
        {"reference", &DOMClassID::CDOMRefNode, 13, is((IDOMRefNode*)nullptr)},
        {"ticket content", &DOMClassID::CDOMJobTkContent, 14, is((IDOMJobTkContent*)nullptr)},
        {"ticket node", &DOMClassID::CDOMJobTkNode, 15, is((IDOMJobTkNode*)nullptr)},
        {"ticket value", &DOMClassID::CDOMJobTkValue, 16, is((IDOMJobTkValue*)nullptr)},
        {"generic ticket node", &DOMClassID::CDOMJobTkGenericNode, 17, is((IDOMJobTkGenericNode*)nullptr)},
        {"generic character data", &DOMClassID::CDOMJobTkGenericCharacterData, 18,
         is((IDOMJobTkGenericCharacterData*)nullptr)},
        {"visual root", &DOMClassID::CDOMVisualRoot, 19, is((IDOMVisualRoot*)nullptr)},
        {"annotation appearance", &DOMClassID::CDOMAnnotationAppearance, 22, is((IDOMAnnotationAppearance*)nullptr)},
        {"form", &DOMClassID::CDOMForm, 23, is((IDOMForm*)nullptr)},
        {"form instance", &DOMClassID::CDOMFormInstance, 24, is((IDOMFormInstance*)nullptr)},
        {"fragment", &DOMClassID::CDOMFragment, 25, is((IDOMFragment*)nullptr)},
        {"tile", &DOMClassID::CDOMTile, 26, is((IDOMTile*)nullptr)},
    };
    std::set<int32_t> types;
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        shared_ptr<IKPLObject> obj;
        ASSERT_TRUE(f()->createInstance(obj, *k.id, nullptr));
        shared_ptr<IDOMNode> node = objectCast<IDOMNode>(obj);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->getNodeType(), k.type);
        EXPECT_TRUE(k.isInterface(obj.get()));
        EXPECT_TRUE(types.insert(k.type).second);
        // Born detached, with nothing of its own yet.
        EXPECT_FALSE(node->getParent());
        EXPECT_FALSE(node->hasChildren());
        EXPECT_FALSE(node->isCompleted());
        EXPECT_EQ(node->getUserValue(), nullptr);
        EXPECT_FALSE(node->enumerateProperties());
    }
    for (int32_t unused : {4, 20, 21}) EXPECT_EQ(types.count(unused), 0u);
    // The kinds derive as the node model says.
    shared_ptr<IKPLObject> canvas, charPath, page;
    f()->createInstance(canvas, DOMClassID::CDOMCanvas, nullptr);
    f()->createInstance(charPath, DOMClassID::CDOMCharPathGroup, nullptr);
    f()->createInstance(page, DOMClassID::CDOMFixedPage, nullptr);
    EXPECT_TRUE(objectCast<IDOMTransparencyGroup>(canvas) && objectCast<IDOMGroup>(canvas));
    EXPECT_TRUE(objectCast<IDOMGroup>(charPath));
    EXPECT_FALSE(objectCast<IDOMTransparencyGroup>(charPath));
    EXPECT_TRUE(objectCast<IDOMJobTkOwner>(page));
}

TEST_F(CreationTest, CastsFollowTheInterfaceChain) {
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
    EXPECT_EQ(objectCast<IDOMGroup>(canvas).get(), static_cast<IDOMGroup*>(canvas.get()));
    EXPECT_TRUE(objectCast<IDOMTransparencyGroup>(canvas));
    shared_ptr<IDOMNode> path = makePath();
    const int32_t before = path->getRefCount();
    {
        shared_ptr<IDOMNode> arg = path;
        EXPECT_FALSE(objectCast<IDOMGroup>(std::move(arg)));
        EXPECT_FALSE(arg);
    }
    EXPECT_EQ(path->getRefCount(), before);
    // A factory without the class makes nothing and raises nothing.
    shared_ptr<IKPLClassFactory> empty = makeEmptyFactory();
    EXPECT_FALSE(createInstance<IDOMGroup>(empty.get()));
    EXPECT_FALSE(createInstance<IDOMGroup>(nullptr));
}

TEST_F(CreationTest, CloneAsFailsWithTheBareUndefinedError) {
    shared_ptr<IDOMNode> path = makePath();
    shared_ptr<IKPLClassFactory> empty = makeEmptyFactory();
    // No factory; a factory that cannot make the class; a copy that is not the asked type.
    const std::function<void()> calls[] = {
        [&] { cloneAs<IDOMNode>(path, nullptr); },
        [&] { cloneAs<IDOMNode>(path, empty.get()); },
        [&] { cloneAs<IDOMGroup>(path, f()); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL_ERR_UNDEFINED);
            EXPECT_STREQ(e.getPlace(), "controller\\ckplerror") << "the foundation's place, not the caller's";
            EXPECT_EQ(e.getLine(), 0);
        }
    }
}

TEST_F(CreationTest, ObjectsStartFromTheirDefaults) {
    shared_ptr<IDOMFixedPage> page = createInstance<IDOMFixedPage>(f());
    EXPECT_EQ(page->getWidth(), 0);
    EXPECT_EQ(page->getHeight(), 0);
    EXPECT_TRUE(page->getContentBox().isEmpty());
    EXPECT_TRUE(page->getBleedBox().isEmpty());
    EXPECT_TRUE(page->getCropBox().isEmpty());
    EXPECT_TRUE(page->getTrimBox().isEmpty());
    EXPECT_TRUE(page->getLanguage().empty());
    EXPECT_FALSE(page->getJobTicket());
    EXPECT_TRUE(page->getBounds(false, true).isEmpty());
    EXPECT_EQ(page->getLinkManager().get(), page->getLinkManager().get());
    EXPECT_FALSE(page->getAnnotationManager());
    EXPECT_EQ(page->getUserValue(), nullptr);
    EXPECT_FALSE(page->enumerateProperties());

    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
    EXPECT_EQ(canvas->getOpacity(), 1.0f);
    EXPECT_TRUE(canvas->getTransform().isIdentity());
    EXPECT_EQ(canvas->getBlendMode(), 1);
    EXPECT_TRUE(canvas->isIsolated());
    EXPECT_FALSE(canvas->isKnockout());
    EXPECT_FALSE(canvas->getColorSpace());

    shared_ptr<IDOMTransparencyGroup> tg = createInstance<IDOMTransparencyGroup>(f());
    EXPECT_EQ(tg->getOpacity(), 1.0f);
    EXPECT_EQ(tg->getBlendMode(), 1);
    EXPECT_FALSE(tg->isIsolated());
    EXPECT_EQ(tg->getRenderingIntent(), -1);

    shared_ptr<IDOMFormInstance> fi = createInstance<IDOMFormInstance>(f());
    EXPECT_FALSE(fi->getForm());
    EXPECT_TRUE(fi->getBounds(true, true).isEmpty());
    EXPECT_EQ(fi->getBlendMode(), 1);

    shared_ptr<IDOMForm> f1 = createInstance<IDOMForm>(f());
    shared_ptr<IDOMForm> f2 = createInstance<IDOMForm>(f());
    EXPECT_EQ(f2->getUniqueID(), f1->getUniqueID() + 1);
    const uint64_t id = f1->getUniqueID();
    EXPECT_TRUE(f1->init(IDOMForm::Data()));
    EXPECT_EQ(f1->getUniqueID(), id);

    shared_ptr<IDOMRefNode> ref = createInstance<IDOMRefNode>(f());
    shared_ptr<IRCObject> target = makeObject<CTestSolidBrush>();
    EXPECT_TRUE(ref->getReference(target));
    EXPECT_FALSE(target);
    EXPECT_FALSE(ref->init(IDOMGroup::Data()));
}

TEST_F(CreationTest, InitRefusesRecordsOfOtherClasses) {
    EXPECT_FALSE(createInstance<IDOMGroup>(f())->init(IDOMTransparencyGroup::Data()));
    EXPECT_FALSE(createInstance<IDOMTransparencyGroup>(f())->init(IDOMGroup::Data()));
    EXPECT_FALSE(createInstance<IDOMCanvas>(f())->init(IDOMTransparencyGroup::Data()));
    EXPECT_FALSE(createInstance<IDOMFixedPage>(f())->init(IDOMForm::Data()));
    EXPECT_FALSE(createInstance<IDOMForm>(f())->init(IDOMFormInstance::Data()));
    // The page takes neither the record's job ticket nor unvalidated sizes' checks.
    shared_ptr<IDOMFixedPage> page = createInstance<IDOMFixedPage>(f());
    IDOMFixedPage::Data record;
    record.width = 10;
    record.jobTicket = createInstance<IDOMJobTk>(f());
    EXPECT_TRUE(page->init(record));
    EXPECT_EQ(page->getWidth(), 10);
    EXPECT_FALSE(page->getJobTicket());
}

TEST_F(CreationTest, RefusalTable) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    shared_ptr<IKPLClassFactory> emptyFactory = makeEmptyFactory();
    IKPLClassFactory* empty = emptyFactory.get();
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, {}, nullptr);
    auto tgWith = [&](float opacity, int32_t blend, shared_ptr<IDOMColorSpace> space) {
        return [=, this] { IDOMTransparencyGroup::create(f(), {}, nullptr, opacity, nullptr, blend, space, false, false); };
    };
    shared_ptr<IDOMTransparencyGroup> tg = createInstance<IDOMTransparencyGroup>(f());
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
    shared_ptr<IDOMCharPathGroup> cp = createInstance<IDOMCharPathGroup>(f());
    shared_ptr<IDOMFormInstance> fi = IDOMFormInstance::create(f(), form, {});
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 10, 10);
    shared_ptr<IDOMGroup> group = IDOMGroup::create(f(), {}, nullptr);
    shared_ptr<TulnOrvo::IOptionalContentDetails> optional = makeObject<CTestOptionalContent>();
    shared_ptr<TulnOrvo::IMarkedContentDetails> marked = makeObject<CTestMarkedContent>();

    struct Case {
        const char* what;
        std::function<void()> fn;
        int code;
        const char* parameter;
        const char* place;
    };
    const Case cases[] = {
        {"page width 0", [&] { IDOMFixedPage::create(f(), 0, 10); }, 501, nullptr, "dom\\dompage"},
        {"page height negative", [&] { IDOMFixedPage::create(f(), 10, -1); }, 501, nullptr, "dom\\dompage"},
        {"page width NaN", [&] { IDOMFixedPage::create(f(), nan, 10); }, 501, nullptr, nullptr},
        {"page without factory", [&] { IDOMFixedPage::create(nullptr, 1, 1); }, 16, nullptr, "dom\\dompage"},
        {"page from empty factory", [&] { IDOMFixedPage::create(empty, 1, 1); }, 6, nullptr, "dom\\dompage"},
        {"group without factory", [&] { IDOMGroup::create(nullptr, {}, nullptr); }, 16, nullptr, "dom\\domgroup"},
        {"group from empty factory", [&] { IDOMGroup::create(empty, {}, nullptr); }, 504, nullptr, "dom\\domgroup"},
        {"tg without factory",
         [&] { IDOMTransparencyGroup::create(nullptr, {}, nullptr, 1, nullptr, 1, nullptr, false, false); }, 16,
         nullptr, "dom\\domgroup"},
        {"tg from empty factory",
         [&] { IDOMTransparencyGroup::create(empty, {}, nullptr, 1, nullptr, 1, nullptr, false, false); }, 504,
         nullptr, "dom\\domgroup"},
        {"tg opacity 1.5", tgWith(1.5f, 1, nullptr), 504, nullptr, "dom\\domgroup"},
        {"tg opacity -0.1", tgWith(-0.1f, 1, nullptr), 504, nullptr, nullptr},
        {"tg opacity NaN", tgWith(nanf, 1, nullptr), 504, nullptr, nullptr},
        {"tg blend 17", tgWith(1, 17, nullptr), 504, nullptr, nullptr},
        {"tg Indexed space", tgWith(1, 1, makeSpace(eDOMColorSpaceIndexed, 1)), 504, nullptr, nullptr},
        {"tg DeviceN space", tgWith(1, 1, makeSpace(eDOMColorSpaceDeviceN, 2)), 504, nullptr, nullptr},
        {"tg Lab space", tgWith(1, 1, makeSpace(eDOMColorSpaceLab, 3)), 504, nullptr, nullptr},
        {"form without factory", [&] { IDOMForm::create(nullptr, {}, {}, nullptr); }, 2, nullptr, "dom\\domform"},
        {"form from empty factory", [&] { IDOMForm::create(empty, {}, {}, nullptr); }, 504, nullptr, "dom\\domform"},
        {"instance without form", [&] { IDOMFormInstance::create(f(), nullptr, {}); }, 16, nullptr, "dom\\domform"},
        {"instance without factory", [&] { IDOMFormInstance::create(nullptr, form, {}); }, 16, nullptr, nullptr},
        {"instance from empty factory", [&] { IDOMFormInstance::create(empty, form, {}); }, 504, nullptr, nullptr},
        // Setters.
        {"page width -1", [&] { page->setWidth(-1); }, 16, "Width cannot be negative", "dom\\dompage"},
        {"page height -0.5", [&] { page->setHeight(-0.5); }, 16, "Height cannot be negative", "dom\\dompage"},
        {"tg opacity above 1", [&] { tg->setOpacity(1.0000001f); }, 16, nullptr, "dom\\domgroup"},
        {"tg opacity NaN", [&] { tg->setOpacity(nanf); }, 16, nullptr, nullptr},
        {"tg blend 17", [&] { tg->setBlendMode(17); }, 16, nullptr, "dom\\domgroup"},
        {"tg DeviceN space", [&] { tg->setColorSpace(makeSpace(eDOMColorSpaceDeviceN, 1)); }, 16, nullptr, nullptr},
        {"tg optional content", [&] { tg->setOptionalContentDetails(nullptr); }, 100, nullptr, "dom\\domgroup"},
        {"tg marked content", [&] { tg->setMarkedContentDetails(marked); }, 100, nullptr, "dom\\domgroup"},
        {"canvas blend 2", [&] { canvas->setBlendMode(2); }, 16, nullptr, "dom\\domcanvas"},
        {"canvas not isolated", [&] { canvas->setIsolated(false); }, 16, nullptr, "dom\\domcanvas"},
        {"canvas knockout", [&] { canvas->setKnockout(true); }, 16, nullptr, "dom\\domcanvas"},
        {"canvas space", [&] { canvas->setColorSpace(makeSpace(eDOMColorSpaceDeviceRGB, 3)); }, 16, nullptr, nullptr},
        {"canvas edge mode 2", [&] { canvas->setEdgeMode(2); }, 16, nullptr, "dom\\domcanvas"},
        {"canvas opacity", [&] { canvas->setOpacity(2); }, 16, nullptr, "dom\\domcanvas"},
        {"canvas optional content", [&] { canvas->setOptionalContentDetails(optional); }, 100, nullptr, "dom\\domcanvas"},
        {"char path marked content", [&] { cp->setMarkedContentDetails(nullptr); }, 100, nullptr, "dom\\domcharpathgroup"},
        {"instance opacity", [&] { fi->setOpacity(-0.1f); }, 16, nullptr, "dom\\domform"},
        {"instance opacity NaN", [&] { fi->setOpacity(nanf); }, 16, nullptr, nullptr},
        {"instance without form", [&] { fi->setForm(nullptr); }, 16, "Must have a form instance", "dom\\domform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectKPLError(c.fn, c.code, c.parameter, c.place);
    }
    // Refused setters leave the value; the accepted ones are taken.
    EXPECT_EQ(page->getWidth(), 10);
    EXPECT_EQ(tg->getOpacity(), 1.0f);
    EXPECT_EQ(fi->getForm().get(), form.get());
    canvas->setBlendMode(1);
    canvas->setIsolated(true);
    canvas->setKnockout(false);
    canvas->setColorSpace(nullptr);
    page->setWidth(0);
    fi->setBlendMode(99);
    EXPECT_EQ(fi->getBlendMode(), 99);
    for (float v : {0.0f, 1.0f}) {
        tg->setOpacity(v);
        fi->setOpacity(v);
        canvas->setOpacity(v);
    }
    EXPECT_TRUE(IDOMTransparencyGroup::create(f(), {}, nullptr, 0.5f, nullptr, 16,
                                              makeSpace(eDOMColorSpaceDeviceRGB, 3), true, true));
    EXPECT_EQ(KPL::getKPLErrorMsg(501), KPLString());
}

TEST_F(CreationTest, PlainGroupHoldsOptionalContentOrMarkedContentNotBoth) {
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), {}, nullptr);
    shared_ptr<TulnOrvo::IOptionalContentDetails> a = makeObject<CTestOptionalContent>();
    shared_ptr<TulnOrvo::IMarkedContentDetails> b = makeObject<CTestMarkedContent>();
    g->setOptionalContentDetails(a);
    expectKPLError([&] { g->setMarkedContentDetails(b); }, 2, nullptr, "dom\\domgroup");
    g->setMarkedContentDetails(nullptr);
    g->setOptionalContentDetails(nullptr);
    g->setMarkedContentDetails(b);
    expectKPLError([&] { g->setOptionalContentDetails(a); }, 2);
    EXPECT_EQ(g->getMarkedContentDetails().get(), b.get());
    EXPECT_FALSE(g->getOptionalContentDetails());
    EXPECT_FALSE(createInstance<IDOMTransparencyGroup>(f())->getOptionalContentDetails());
}

TEST_F(CreationTest, BoundsOfTheNodeKinds) {
    // Containers: union of the children.
    shared_ptr<IDOMNode> doc = createInstance<IDOMDocument>(f());
    EXPECT_EQ(doc->getBounds(true, true), RectTmpl<double>::emptyRect());
    doc->appendChild(makePath());  // empty child: skipped
    doc->appendChild(makePath({0, 0, 10, 10}));
    doc->appendChild(makePath({5, 5, 10, 10}));
    doc->appendChild(makePath({1, 1, 2, 2}));
    EXPECT_EQ(doc->getBounds(false, false), (RectTmpl<double>(0, 0, 15, 15)));

    // Page: clipped to its own rectangle when asked.
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 100, 50);
    page->appendChild(makePath({-10, -10, 200, 200}));
    EXPECT_EQ(page->getBounds(false, true), (RectTmpl<double>(0, 0, 100, 50)));
    EXPECT_EQ(page->getBounds(false, false), (RectTmpl<double>(-10, -10, 200, 200)));
    shared_ptr<IDOMFixedPage> tiny = IDOMFixedPage::create(f(), 0.5, 0.5);
    EXPECT_TRUE(tiny->getBounds(false, true).isEmpty());

    // Group: clip, then transform.
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), {2, 0, 0, 2, 10, 0},
                                                makeObject<CTestGeometry>(RectTmpl<double>(0, 0, 5, 5)));
    g->appendChild(makePath({0, 0, 10, 10}));
    EXPECT_EQ(g->getBounds(false, false), (RectTmpl<double>(0, 0, 10, 10)));
    EXPECT_EQ(g->getBounds(false, true), (RectTmpl<double>(0, 0, 5, 5)));
    EXPECT_EQ(g->getBounds(true, true), (RectTmpl<double>(10, 0, 10, 10)));
    EXPECT_EQ(g->getBounds(true, false), (RectTmpl<double>(10, 0, 20, 20)));
    shared_ptr<IDOMGroup> disjoint = IDOMGroup::create(f(), {}, makeObject<CTestGeometry>(RectTmpl<double>(50, 50, 1, 1)));
    disjoint->appendChild(makePath({0, 0, 1, 1}));
    EXPECT_EQ(disjoint->getBounds(true, true), RectTmpl<double>::emptyRect());
    EXPECT_EQ(makeGroup(f())->getBounds(true, true), RectTmpl<double>::emptyRect());

    // Form: its box when set, else its children; then the instance's transform.
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {1, 0, 0, 1, 1, 1}, {0, 0, 4, 4}, nullptr);
    form->appendChild(makePath({0, 0, 100, 100}));
    EXPECT_EQ(form->getBounds(false, false), (RectTmpl<double>(0, 0, 4, 4)));
    EXPECT_EQ(form->getBounds(true, false), (RectTmpl<double>(1, 1, 4, 4)));
    form->setBoundingBox(RectTmpl<double>::emptyRect());
    EXPECT_EQ(form->getBounds(false, false), (RectTmpl<double>(0, 0, 100, 100)));
    form->setBoundingBox({0, 0, 4, 4});
    shared_ptr<IDOMFormInstance> fi = IDOMFormInstance::create(f(), form, {1, 0, 0, 1, 10, 20});
    EXPECT_EQ(fi->getBounds(false, false), (RectTmpl<double>(1, 1, 4, 4)));
    EXPECT_EQ(fi->getBounds(true, true), (RectTmpl<double>(11, 21, 4, 4)));

    // Char-path group: the stroke paths when set.
    shared_ptr<IDOMCharPathGroup> cp = createInstance<IDOMCharPathGroup>(f());
    cp->appendChild(makePath({0, 0, 1, 1}));
    EXPECT_EQ(cp->getBounds(true, true), (RectTmpl<double>(0, 0, 1, 1)));
    cp->setStrokePaths(makePath({7, 7, 2, 2}));
    EXPECT_EQ(cp->getBounds(true, true), (RectTmpl<double>(7, 7, 2, 2)));
}

// A leaf whose bounds wait until they are let go, so that a test can look at
// a group while its children are being measured.
class CWaitingPath : public CTestPath {
public:
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
    };
    Gate* gate = nullptr;
    RectTmpl<double> getBounds(bool, bool) const override {
        std::unique_lock<std::mutex> l(gate->m);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(l, [&] { return gate->open; });
        return {0, 0, 1, 1};
    }
};

TEST_F(CreationTest, ATransparencyGroupStaysLockedWhileItsChildrenAreMeasured) {
    for (bool canvas : {false, true}) {
        for (bool nested : {false, true}) {
            SCOPED_TRACE(std::string(canvas ? "canvas" : "transparency group") + (nested ? " in a group" : ""));
            CWaitingPath::Gate gate;
            shared_ptr<CDOMNodeSingle<CWaitingPath>> leaf = makeObject<CDOMNodeSingle<CWaitingPath>>();
            leaf->gate = &gate;
            shared_ptr<IDOMTransparencyGroup> group =
                canvas ? shared_ptr<IDOMTransparencyGroup>(createInstance<IDOMCanvas>(f()))
                       : createInstance<IDOMTransparencyGroup>(f());
            group->appendChild(leaf);
            // Nested, the group is measured by its parent's gathering, not by its own getBounds.
            shared_ptr<IDOMNode> measured = group;
            if (nested) {
                measured = makeGroup(f());
                measured->appendChild(group);
            }
            std::thread bounds([&] { EXPECT_EQ(measured->getBounds(true, true), (RectTmpl<double>(0, 0, 1, 1))); });
            {
                std::unique_lock<std::mutex> l(gate.m);
                gate.cv.wait(l, [&] { return gate.entered; });
            }
            std::atomic<bool> set{false};
            std::thread setter([&] {
                group->setOpacity(0.5f);
                set = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(set.load());
            {
                std::lock_guard<std::mutex> l(gate.m);
                gate.open = true;
            }
            gate.cv.notify_all();
            bounds.join();
            setter.join();
            EXPECT_TRUE(set.load());
            EXPECT_EQ(group->getOpacity(), 0.5f);
        }
    }
}

TEST_F(CreationTest, NodeToPageTransformComposesTheGroupsAbove) {
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 10, 10);
    shared_ptr<IDOMGroup> outside = IDOMGroup::create(f(), {3, 0, 0, 3, 0, 0}, nullptr);
    outside->appendChild(page);  // above the page: not included
    shared_ptr<IDOMGroup> outer = IDOMGroup::create(f(), {2, 0, 0, 2, 0, 0}, nullptr);
    shared_ptr<IDOMTransparencyGroup> inner =
        IDOMTransparencyGroup::create(f(), {1, 0, 0, 1, 5, 0}, nullptr, 1, nullptr, 1, nullptr, false, false);
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {7, 0, 0, 7, 0, 0}, {}, nullptr);  // not a group
    shared_ptr<IDOMGroup> own = IDOMGroup::create(f(), {9, 0, 0, 9, 9, 9}, nullptr);
    page->appendChild(outer);
    outer->appendChild(form);
    form->appendChild(inner);
    inner->appendChild(own);
    // The innermost group applies first: (x + 5) * 2.
    const CTransformMatrix<double> m = getNodeToPageTransform(own.get());
    EXPECT_EQ(m, (CTransformMatrix<double>(2, 0, 0, 2, 10, 0)));
    // Walking up from a page itself, the groups above it count.
    EXPECT_EQ(getNodeToPageTransform(page.get()), (CTransformMatrix<double>(3, 0, 0, 3, 0, 0)));
    expectKPLError([] { getNodeToPageTransform(nullptr); }, 16);
}

}  // namespace
}  // namespace KPL::test
