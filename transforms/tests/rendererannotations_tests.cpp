// The renderer transform's page operation: page content rendered when it
// needs it, annotation appearances rendered over the page content beneath
// them and installed in place of the old ones.
#include <algorithm>
#include <mutex>

#include "domcatalog.h"
#include "domclassids.h"
#include "domgroup.h"
#include "objectstore.h"
#include "pdfinteractive.h"
#include "pvalue.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Stands in for rasterising: an item's result is a black rectangle over its
// pixels; a copy of the node each item was rendered from, as it was then, is kept.
class CPageStub : public IWholeItemRenderer {
public:
    // The rectangle is made in DOM units, pixels times 96 / resolution, so at 300 dpi a bound of
    // 50 pixels becomes 16. The result is handed back through item->result, since the call itself
    // returns nothing.
    void renderWholeItem(CRendererTransform&, const CRendererParameters& params, const shared_ptr<IDOMNode>& node,
                         const shared_ptr<CRenderListItem>& item, const CTransformState&) override {
        std::lock_guard<std::mutex> l(m_lock);
        nodes.push_back(node->cloneDeep(f()));
        const double u = 96.0 / params.resolution;
        const CDeviceRect& b = item->bounds;
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
        g->appendChild(path(solid({0, 0, 0}), {b.x * u, b.y * u, b.width * u, b.height * u}));
        item->result = g;
    }
    std::mutex m_lock;
    std::vector<shared_ptr<IDOMNode>> nodes;
};

// Chooses what needs rendering: a path with a solid fill whose first component is exactly 1 and
// second exactly 0. The exact comparison works because red() and blue() build their colours from
// whole numbers; blue fails on the first component. Nodes that are not paths, paths without a fill
// and other brushes give false.
bool renderRed(void*, const shared_ptr<IDOMNode>& node) {
    auto p = objectCast<IDOMPathNode>(shared_ptr<IDOMNode>(node));
    if (!p || !p->getFill()) return false;
    auto s = objectCast<IDOMSolidColorBrush>(p->getFill());
    return s && s->getColor()->getComponent(0) == 1.0f && s->getColor()->getComponent(1) == 0.0f;
}

shared_ptr<IDOMPathNode> red(const RectTmpl<double>& r) { return path(solid({1, 0, 0}), r); }
shared_ptr<IDOMPathNode> blue(const RectTmpl<double>& r) { return path(solid({0, 0, 1}), r); }

struct CSetup {
    shared_ptr<CRendererTransform> t = renderer();
    std::shared_ptr<CPageStub> stub = std::make_shared<CPageStub>();
    explicit CSetup(bool renderTransparency = false) {
        // At 96 dpi one pixel is one DOM unit, so item bounds and page coordinates in these tests
        // are the same numbers.
        t->setResolution(96);
        // Rendering on the calling thread keeps the recorded nodes in a fixed order, which
        // tempPageOf needs when it takes the last one.
        t->setUseThreadPool(false);
        t->setRenderCallback(renderRed, nullptr);
        t->setRenderTransparency(renderTransparency);
        t->setWholeItemRenderer(stub);
    }
};

constexpr uint64_t kFile = 9;

// A square annotation (a markup kind) of the page.
shared_ptr<IAnnotation> square(const RectTmpl<double>& rect, float opacity = 1.0f) {
    shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 0);
    d->put("Subtype", IPDFName::create(f(), "Square"));
    shared_ptr<IPDFArray> r = IPDFArray::create(0, false);
    // A placeholder rectangle that completes the dictionary; setRect below puts the wanted one in
    // its place once the annotation exists.
    for (int v : {0, 0, 10, 10}) r->append(IPDFInteger::create(v));
    d->put("Rect", r);
    auto store = makeObject<CObjectStore>(f(), kFile);
    shared_ptr<IPDFReference> ref = IPDFReference::create(PDFReferenceId{30, 0});
    store->reserveReference(ref);
    store->setRoot(d, ref);
    auto catalog = createInstance<IDOMCatalog>(f(), DOMClassID::CDOMCatalog);
    shared_ptr<IAnnotation> a = IAnnotation::createFromStore(root(), catalog, store, PDFRect{0, 0, 300, 300}, 1);
    a->setRect(rect);
    // Opacity belongs to the markup interface. The cast is to a reference, so an annotation of
    // another kind would throw std::bad_cast here rather than go on with its opacity unset.
    if (opacity != 1.0f) dynamic_cast<IMarkupAnnotation&>(*a).setOpacity(opacity);
    return a;
}

// The default box of 20 x 20 has the size of the 20 x 20 annotations below, so fitting it to their
// rectangle needs no scaling; the test of the fitting passes a box of its own.
shared_ptr<IDOMForm> appearanceForm(std::initializer_list<shared_ptr<IDOMNode>> children,
                                    const RectTmpl<double>& box = {0, 0, 20, 20}) {
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, box, nullptr);
    for (const auto& c : children) form->appendChild(c);
    return form;
}

void giveAppearance(const shared_ptr<IAnnotation>& a, const shared_ptr<IDOMForm>& form, int32_t type = 0) {
    a->setAppearance(IAnnotationAppearance::create(root(), form, type, ""));
}

class CAnnotatedPage : public CTestPage {
public:
    CAnnotatedPage(shared_ptr<IDOMFixedPage> content, std::vector<shared_ptr<IAnnotation>> annotations)
        : CTestPage(std::move(content), false), m_annotations(std::move(annotations)) {}
    CKPLVector<shared_ptr<IAnnotation>, 1> getAnnotations() override {
        // The vector is new on each call but shares the annotation objects, so a test sees what
        // the transform did to them through the pointer it made the page with.
        CKPLVector<shared_ptr<IAnnotation>, 1> v;
        for (const auto& a : m_annotations) v.push_back(a);
        return v;
    }
    std::vector<shared_ptr<IAnnotation>> m_annotations;
};

float opacityOf(const shared_ptr<IAnnotation>& a) { return dynamic_cast<IMarkupAnnotation&>(*a).getOpacity(); }

// The temporary page an appearance was rendered from: its backdrop group
// and the group holding the appearance.
struct CTempPage {
    shared_ptr<IDOMGroup> backdrop, wrapper;
    shared_ptr<IDOMNode> inner;
};
// Reads the last node the stub recorded, whose two children are the backdrop and, painted over it,
// the group of the appearance. A wrong shape is reported with EXPECT and leaves the pointers
// empty, so callers assert on the fields before they use them.
CTempPage tempPageOf(const CPageStub& stub) {
    CTempPage t;
    EXPECT_FALSE(stub.nodes.empty());
    if (stub.nodes.empty()) return t;
    const auto k = kids(stub.nodes.back());
    EXPECT_EQ(k.size(), 2u);
    if (k.size() != 2) return t;
    t.backdrop = objectCast<IDOMGroup>(k[0]);
    t.wrapper = objectCast<IDOMGroup>(k[1]);
    if (t.wrapper) t.inner = t.wrapper->getFirstChild();
    return t;
}

TEST(RendererAnnotations, ContentNeedingNoRenderingIsLeftUnloaded) {
    struct Case {
        const char* name;
        shared_ptr<IDOMPathNode> mark;
        bool edited;
    };
    // With nothing to render, the page is neither set nor edited and its content is released once;
    // with a red mark the new content is set once and stays loaded, without a release.
    const Case cases[] = {{"blue needs nothing", blue({0, 0, 10, 10}), false},
                          {"red is rendered", red({0, 0, 10, 10}), true}};
    for (const Case& c : cases) {
        CSetup s;
        auto p = makeObject<CAnnotatedPage>(page({c.mark}), std::vector<shared_ptr<IAnnotation>>{});
        s.t->transformPage(p, true, true);
        EXPECT_EQ(p->isEdited(), c.edited) << c.name;
        EXPECT_EQ(p->sets, c.edited ? 1 : 0) << c.name;
        // Content loaded only for the call is let go again.
        EXPECT_EQ(p->releases, c.edited ? 0 : 1) << c.name;
        EXPECT_EQ(p->isLoaded(), c.edited) << c.name;
        EXPECT_EQ(s.stub->nodes.size(), c.edited ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(rendererError([] { CSetup().t->transformPage(nullptr, true, true); }).code, 16);
}

TEST(RendererAnnotations, AZeroHeightRectangleGivesAnEmptyForm) {
    CSetup s;
    shared_ptr<IAnnotation> a = square({10, 10, 40, 0});
    // The old appearance holds a red mark, which would need rendering if the annotation had any
    // area. The stub must still see nothing, and the old form must still be replaced.
    shared_ptr<IDOMForm> old = appearanceForm({red({0, 0, 20, 20})});
    giveAppearance(a, old);
    auto p = makeObject<CAnnotatedPage>(page({blue({0, 0, 100, 100})}), std::vector{a});
    s.t->transformPage(p, false, true);
    const auto appearances = a->getAppearances();
    ASSERT_EQ(appearances.size(), 1u);
    shared_ptr<IDOMForm> made = appearances[0]->getContent();
    EXPECT_NE(made, old);
    EXPECT_FALSE(made->hasChildren());
    EXPECT_TRUE(s.stub->nodes.empty());
}

TEST(RendererAnnotations, OpacityUnderRenderTransparency) {
    struct Case {
        const char* name;
        bool renderTransparency;
        shared_ptr<IDOMPathNode> mark;
        bool rendered;
        float groupOpacity;  // 0: a plain group
        float opacityAfter;
    };
    // When the opacity of 0.5 is rendered into the appearance, the annotation goes to 1, as a
    // viewer would otherwise apply it a second time and show 0.25. When the appearance is rendered
    // without it, in a plain group, the annotation keeps its 0.5.
    const Case cases[] = {
        {"opacity rendered in a group of its own", true, blue({0, 0, 20, 20}), true, 0.5f, 1.0f},
        {"without renderTransparency nothing needs it", false, blue({0, 0, 20, 20}), false, 0, 0.5f},
        {"without renderTransparency, rendered at opacity 1", false, red({0, 0, 20, 20}), true, 0, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSetup s(c.renderTransparency);
        shared_ptr<IAnnotation> a = square({50, 50, 20, 20}, 0.5f);
        shared_ptr<IDOMForm> old = appearanceForm({c.mark});
        giveAppearance(a, old);
        auto p = makeObject<CAnnotatedPage>(page({red({40, 40, 40, 40})}, 300, 300), std::vector{a});
        s.t->transformPage(p, false, true);
        EXPECT_EQ(opacityOf(a), c.opacityAfter);
        shared_ptr<IDOMForm> now = a->getAppearances()[0]->getContent();
        EXPECT_EQ(now != old, c.rendered);
        if (!c.rendered) continue;
        const CTempPage t = tempPageOf(*s.stub);
        ASSERT_TRUE(t.backdrop && t.wrapper && t.inner);
        PValue v;
        EXPECT_TRUE(t.wrapper->getProperty("Annotation", v));
        EXPECT_TRUE(t.wrapper->getProperty("AnnotationState", v));
        // Over a copy of the page content beneath the annotation.
        EXPECT_EQ(t.backdrop->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, -50, -50));
        // The 40 x 40 mark at (40, 40) covers the annotation's rectangle from 50 to 70, so it is
        // copied; the shift by -50 brings the rectangle's corner to the origin of the temporary
        // page.
        EXPECT_EQ(kids(t.backdrop).size(), 1u);
        auto group = objectCast<IDOMTransparencyGroup>(t.inner);
        if (c.groupOpacity == 0) {
            EXPECT_FALSE(group);
            EXPECT_EQ(t.inner->getNodeType(), eDOMGroupNode);
        } else {
            ASSERT_TRUE(group);
            EXPECT_EQ(group->getOpacity(), c.groupOpacity);
        }
        // The new appearance holds the rendered result, in a form of the rectangle's size.
        EXPECT_TRUE(now->hasChildren());
    }
}

TEST(RendererAnnotations, TheAppearanceBoxIsFittedToTheRectangle) {
    CSetup s;
    shared_ptr<IAnnotation> a = square({100, 100, 40, 10});
    giveAppearance(a, appearanceForm({red({10, 10, 20, 20})}, {10, 10, 20, 20}));
    auto p = makeObject<CAnnotatedPage>(page({}, 300, 300), std::vector{a});
    s.t->transformPage(p, false, true);
    const CTempPage t = tempPageOf(*s.stub);
    auto inner = objectCast<IDOMGroup>(t.inner);
    ASSERT_TRUE(inner);
    // The box is 20 x 20 and the rectangle 40 x 10, so the scales are 40 / 20 = 2 and 10 / 20 =
    // 0.5. The box starts at (10, 10), which the scaling takes to (20, 5); the offsets of -20 and
    // -5 bring that corner to the origin.
    EXPECT_EQ(inner->getTransform(), CTransformMatrix<double>(2, 0, 0, 0.5, -20, -5));
}

TEST(RendererAnnotations, ContentOutsideTheRectangleIsNotCopied) {
    CSetup s;
    shared_ptr<IAnnotation> a = square({50, 50, 20, 20});
    giveAppearance(a, appearanceForm({red({0, 0, 20, 20})}));
    auto under = blue({55, 55, 5, 5});
    auto inGroupUnder = blue({60, 60, 5, 5});
    auto inGroupAway = blue({200, 200, 5, 5});
    auto p = makeObject<CAnnotatedPage>(
        page({blue({0, 0, 10, 10}), under, group({inGroupAway, inGroupUnder}), group({blue({150, 0, 5, 5})})}, 300,
             300),
        std::vector{a});
    s.t->transformPage(p, false, true);
    const CTempPage t = tempPageOf(*s.stub);
    ASSERT_TRUE(t.backdrop);
    // Two of the page's four nodes are copied: the mark at (55, 55), and the first group with its
    // one child inside the rectangle. The mark at the origin and the group whose one child lies at
    // x 150 are left out, so a container is not copied when nothing in it is.
    const auto copied = kids(t.backdrop);
    ASSERT_EQ(copied.size(), 2u);
    // The copies keep the page's coordinates, because the shift sits on the backdrop group above
    // them.
    EXPECT_EQ(copied[0]->getBounds(true, true), under->getBounds(true, true));
    EXPECT_NE(copied[0], under);  // a copy
    const auto inGroup = kids(copied[1]);
    ASSERT_EQ(inGroup.size(), 1u);
    EXPECT_EQ(inGroup[0]->getBounds(true, true), inGroupUnder->getBounds(true, true));
}

TEST(RendererAnnotations, EachAppearanceOfAnAnnotationIsReplaced) {
    CSetup s;
    shared_ptr<IAnnotation> a = square({50, 50, 20, 20});
    shared_ptr<IDOMForm> normal = appearanceForm({red({0, 0, 20, 20})});
    shared_ptr<IDOMForm> rollover = appearanceForm({red({0, 0, 10, 10})});
    giveAppearance(a, normal, 0);
    giveAppearance(a, rollover, 1);
    auto p = makeObject<CAnnotatedPage>(page({}, 300, 300), std::vector{a});
    s.t->transformPage(p, false, true);
    const auto appearances = a->getAppearances();
    ASSERT_EQ(appearances.size(), 2u);
    std::vector<int32_t> types;
    for (const auto& app : appearances) {
        types.push_back(app->getType());
        EXPECT_NE(app->getContent(), normal);
        EXPECT_NE(app->getContent(), rollover);
        EXPECT_TRUE(app->getContent()->hasChildren());
    }
    // Sorted first, as the order of the appearances is not part of what is checked, just that
    // types 0 and 1 are still there once.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(s.stub->nodes.size(), 2u);
}

}  // namespace
}  // namespace TulnOrvo::test
