// Every refusal of the node setters, the tree walk and the listeners comes
// with its code at its place and fixed line; refused values change nothing.
#include <cmath>
#include <limits>

#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domgroupimpl.h"
#include "domjobtk.h"
#include "domnodesingle.h"
#include "dompage.h"
#include "domstructureimpl.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// A node whose type number claims a kind it does not implement.
template <int32_t Type>
class CPretender : public CDOMRefNode {
public:
    // The type number is all that is faked: the class derives from the plain CDOMRefNode and adds
    // no interface of the claimed kind. Code that picks a branch by getNodeType and then asks for
    // the matching interface finds none, which is the mismatch the walk cases expect as code 2.
    int32_t getNodeType() const override { return Type; }
};
template <int32_t Type>
shared_ptr<IDOMNode> pretender() {
    // CPretender goes through CDOMNodeSingle to become an object that can be created. No factory
    // is involved, so no class has to be registered for these nodes.
    return makeObject<CDOMNodeSingle<CPretender<Type>>>();
}

// Returning true lets the walk carry on, so a walk case ends by the expected error and not because
// the callback stopped it.
bool keepWalking(void*, const shared_ptr<IDOMNode>&) { return true; }
// Does nothing; it serves as a non-null callback where the listener calls are meant to be
// accepted.
void onDestroyed(IDOMNode*, void*) {}

class SetterErrorsTest : public DOMTest {};

// The nodes are set up first, then a table of calls is run against them, and at the end their
// state is read back and the nearest accepted values are tried. The calls share nodes, so a
// refusal that still stored its value could disturb later cases as well as the final checks.
TEST_F(SetterErrorsTest, EachRefusalIsRaisedAtItsPlaceAndLine) {
    shared_ptr<IDOMGroup> group = makeGroup(f());
    // This group and the next hold one detail each, optional content here and a structure
    // reference there. The two exclude each other on a plain group, so setting the missing one is
    // refused from either side with code 2.
    shared_ptr<IDOMGroup> withOptional = makeGroup(f());
    withOptional->setOptionalContentDetails(makeObject<CTestOptionalContent>());
    shared_ptr<IDOMGroup> withStructure = makeGroup(f());
    withStructure->setMarkedContentDetails(makeObject<CTestMarkedContent>());
    shared_ptr<IDOMTransparencyGroup> tg = createInstance<IDOMTransparencyGroup>(f());
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
    shared_ptr<IDOMCharPathGroup> charPath = createInstance<IDOMCharPathGroup>(f());
    shared_ptr<IDOMFormInstance> instance =
        IDOMFormInstance::create(f(), IDOMForm::create(f(), {}, {0, 0, 0, 0}, nullptr), {});
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 10, 10);
    IDOMJobTkNode::Data ticketRecord;
    // The node starts out with a value, so the setNodeValueOnce case is refused although it passes
    // the same number, 3: having a value already is what counts, not whether the new one differs.
    ticketRecord.nodeValue = 3;
    shared_ptr<IDOMJobTkNode> ticketNode = createInstance<IDOMJobTkNode>(f(), &ticketRecord);
    shared_ptr<IDOMJobTkValue> ticketValue = createInstance<IDOMJobTkValue>(f());
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(
        f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}), makeObject<CTestSolidBrush>(), {},
        nullptr, 1, 1, 0);
    shared_ptr<IDOMGlyphs> glyphs = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
    ASSERT_TRUE(tg && canvas && charPath && page && ticketNode && ticketValue && glyphs);
    shared_ptr<IDOMNode> node = makeGroup(f());
    // Both helpers make a fresh object per call, so no detail object is shared between nodes.
    const auto oc = [] { return makeObject<CTestOptionalContent>(); };
    const auto mc = [] { return makeObject<CTestMarkedContent>(); };
    // NaN compares false with any bound, so a range test of the form "below 0 or above 1" would
    // let it through. The table expects the same code and place for it as for 1.0000001f, which as
    // a float is the first value above 1 (about 1.00000012).
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case {
        const char* what;
        // The call is stored and not run while the table is built; it captures the nodes by
        // reference, so they have to outlive the table.
        std::function<void()> fn;
        int code;
        const char* place;
        int line;
        // Stays null except in the two page size cases, which also give the expected message text.
        const char* parameter = nullptr;
    };
    // Some of the code 100 cases pass null and others a real object: on transparency groups,
    // canvases and char-path groups these detail setters refuse even clearing, while the plain
    // group accepts null further down. The place and number in a row are literal expectations, so
    // a change to what the library reports must be matched here.
    const Case cases[] = {
        {"walk without a callback", [&] { node->walkTree(nullptr, nullptr, true, true); }, 16, "dom\\domnode", 825},
        {"walk reaching an empty node",
         [&] { makePath({}, makeObject<CTestVisualBrush>(nullptr))->walkTree(keepWalking, nullptr, true, true); }, 502,
         "dom\\domnode", 845},
        {"walk over a path that is none",
         [&] { pretender<eDOMPathNode>()->walkTree(keepWalking, nullptr, true, false); }, 2, "dom\\domnode", 865},
        {"walk over glyphs that are none",
         [&] { pretender<eDOMGlyphsNode>()->walkTree(keepWalking, nullptr, true, false); }, 2, "dom\\domnode", 876},
        {"walk over a canvas that is none",
         [&] { pretender<eDOMCanvasNode>()->walkTree(keepWalking, nullptr, true, false); }, 2, "dom\\domnode", 887},
        {"walk over a form instance that is none",
         [&] { pretender<eDOMFormInstanceNode>()->walkTree(keepWalking, nullptr, true, false); }, 2, "dom\\domnode",
         896},
        {"walk over a char-path group that is none",
         [&] { pretender<eDOMCharPathGroupNode>()->walkTree(keepWalking, nullptr, false, false); }, 2,
         "dom\\domnode", 945},
        {"listener without a callback", [&] { node->addListener(nullptr, nullptr); }, 16, "dom\\domnode", 1062},
        {"listener removed without a callback", [&] { node->removeListener(nullptr, nullptr); }, 16, "dom\\domnode",
         1074},
        {"rendering intent of no node", [&] { setRenderingIntentProperty(nullptr, 1); }, 16, "dom\\domnode", 1152},
        {"group: optional content beside a structure reference",
         [&] { withStructure->setOptionalContentDetails(oc()); }, 2, "dom\\domgroup", 113},
        {"group: structure reference beside optional content", [&] { withOptional->setMarkedContentDetails(mc()); },
         2, "dom\\domgroup", 125},
        {"transparency group: opacity 1.0000001", [&] { tg->setOpacity(1.0000001f); }, 16, "dom\\domgroup", 211},
        {"transparency group: opacity NaN", [&] { tg->setOpacity(nan); }, 16, "dom\\domgroup", 211},
        {"transparency group: optional content", [&] { tg->setOptionalContentDetails(nullptr); }, 100,
         "dom\\domgroup", 344},
        {"transparency group: structure reference", [&] { tg->setMarkedContentDetails(nullptr); }, 100,
         "dom\\domgroup", 354},
        {"canvas: opacity -0.5", [&] { canvas->setOpacity(-0.5f); }, 16, "dom\\domcanvas", 85},
        {"canvas: not isolated", [&] { canvas->setIsolated(false); }, 16, "dom\\domcanvas", 244},
        {"canvas: knockout", [&] { canvas->setKnockout(true); }, 16, "dom\\domcanvas", 253},
        {"canvas: optional content", [&] { canvas->setOptionalContentDetails(oc()); }, 100, "dom\\domcanvas", 274},
        {"canvas: structure reference", [&] { canvas->setMarkedContentDetails(mc()); }, 100, "dom\\domcanvas", 284},
        {"char-path group: optional content", [&] { charPath->setOptionalContentDetails(nullptr); }, 100,
         "dom\\domcharpathgroup", 149},
        {"char-path group: structure reference", [&] { charPath->setMarkedContentDetails(mc()); }, 100,
         "dom\\domcharpathgroup", 159},
        {"form instance: opacity 1.5", [&] { instance->setOpacity(1.5f); }, 16, "dom\\domform", 52},
        {"page: negative height", [&] { page->setHeight(-0.5); }, 16, "dom\\dompage", 73, "Height cannot be negative"},
        {"page: negative width", [&] { page->setWidth(-0.5); }, 16, "dom\\dompage", 85, "Width cannot be negative"},
        {"ticket node: a second value", [&] { ticketNode->setNodeValueOnce(3); }, 2, "dom\\domjobtk", 89},
        {"ticket value: an empty value", [&] { ticketValue->setValue(PValue()); }, 2, "dom\\domjobtk", 171},
        {"path: opacity 1.5", [&] { path->setOpacity(1.5f); }, 16, "dom\\dompath", 2808},
        {"path: blend mode 17", [&] { path->setBlendMode(17); }, 16, "dom\\dompath", 2828},
        {"path: stroke option 2", [&] { path->setMiterStyle(2); }, 16, "dom\\dompath", 2933},
        {"path: split without a factory", [&] { path->splitFillAndStroke(nullptr); }, 16, "dom\\dompath", 3442},
        {"glyphs: style simulations 4", [&] { glyphs->setStyleSimulations(4); }, 16, "dom\\domglyphs", 241},
        {"glyphs: opacity -0.01", [&] { glyphs->setOpacity(-0.01f); }, 16, "dom\\domglyphs", 272},
        {"glyphs: blend mode 17", [&] { glyphs->setBlendMode(17); }, 16, "dom\\domglyphs", 285},
        {"glyphs: empty language", [&] { glyphs->setLanguage(KPLString()); }, 16, "dom\\domglyphs", 297},
    };
    for (const Case& c : cases) {
        // The cases fail from one shared statement, so the label is what tells which row went
        // wrong.
        SCOPED_TRACE(c.what);
        expectKPLError(c.fn, c.code, c.parameter, c.place, c.line);
    }
    // Refused values leave the nodes as they were; the accepted neighbours pass.
    EXPECT_EQ(page->getWidth(), 10.0);
    EXPECT_EQ(page->getHeight(), 10.0);
    // Zero is accepted: the page setters refuse negative sizes, not empty ones.
    page->setWidth(0);
    page->setHeight(0);
    EXPECT_EQ(page->getWidth(), 0.0);
    EXPECT_EQ(ticketNode->getNodeValue(), 3);
    // The refused structure reference was not stored beside the optional content.
    EXPECT_FALSE(withOptional->getMarkedContentDetails());
    // The order matters: clearing the optional content first lifts the exclusion, and the call
    // refused in the table then succeeds on the same group.
    withOptional->setOptionalContentDetails(nullptr);
    withOptional->setMarkedContentDetails(mc());
    EXPECT_TRUE(withOptional->getMarkedContentDetails());
    canvas->setIsolated(true);
    canvas->setKnockout(false);
    // Removal passes the same callback and pointer as the registration.
    node->addListener(onDestroyed, nullptr);
    node->removeListener(onDestroyed, nullptr);
    // The highest accepted value, next to the refused 4.
    glyphs->setStyleSimulations(3);
    EXPECT_EQ(glyphs->getStyleSimulations(), 3);
    // Both ends of the opacity range belong to it. 0 and 1 are exact as floats, so the value read
    // back can be compared with plain equality.
    for (float opacity : {0.0f, 1.0f}) {
        tg->setOpacity(opacity);
        canvas->setOpacity(opacity);
        instance->setOpacity(opacity);
        glyphs->setOpacity(opacity);
        path->setOpacity(opacity);
        EXPECT_EQ(instance->getOpacity(), opacity);
    }
}

// The rendering intent setters of the four node kinds store through the one
// body: -1 removes the property, any other value is kept as an integer.
TEST_F(SetterErrorsTest, RenderingIntentSettersShareTheirBody) {
    shared_ptr<IDOMTransparencyGroup> tg = createInstance<IDOMTransparencyGroup>(f());
    shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(
        f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}), makeObject<CTestSolidBrush>(), {},
        nullptr, 1, 1, 0);
    shared_ptr<IDOMGlyphs> glyphs = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, nullptr);
    // The four nodes have different static types, so the calls are wrapped to fit one loop. Entry
    // i must belong to the same node as entry i of the pointer array below.
    const std::function<void(int32_t)> setters[] = {
        [&](int32_t v) { tg->setRenderingIntent(v); }, [&](int32_t v) { canvas->setRenderingIntent(v); },
        [&](int32_t v) { path->setRenderingIntent(v); }, [&](int32_t v) { glyphs->setRenderingIntent(v); }};
    IDOMNode* nodes[] = {tg.get(), canvas.get(), path.get(), glyphs.get()};
    for (int i = 0; i < 4; ++i) {
        PValue v;
        // Nothing has been set yet, so this also shows that removing an absent property is
        // accepted and does not store -1 as a value.
        setters[i](-1);
        EXPECT_FALSE(nodes[i]->getProperty(DOMNames::RenderingIntent, v)) << "no store entry for -1";
        setters[i](2);
        ASSERT_TRUE(nodes[i]->getProperty(DOMNames::RenderingIntent, v));
        EXPECT_EQ(v.getInt(), 2);
        // The value is read twice, as the raw property and through the helper, so that setter and
        // helper are shown to use the same entry.
        EXPECT_EQ(getNodeRenderingIntent(nodes[i]), 2);
        setters[i](-1);
        // After 2 has been stored, -1 takes the entry away again, and the helper reports the
        // absence as -1.
        EXPECT_EQ(getNodeRenderingIntent(nodes[i]), -1);
    }
}

// Splitting with a factory that lacks a class: the container kinds are error
// 504 at their lines, a copy that cannot be made error 2; the node is kept.
TEST_F(SetterErrorsTest, SplittingFailsAtItsLinesAndLeavesTheNode) {
    shared_ptr<IDOMPathNode> path = IDOMPathNode::createFilled(
        f(), IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}), makeObject<CTestSolidBrush>(), {},
        nullptr, 1, 1, 0);
    // The path now has both a fill and a stroke, so there is something to split.
    path->setStroke(makeObject<CTestSolidBrush>());
    // Groups only: no canvas, no transparency group, no path node to copy.
    shared_ptr<IKPLClassFactory> groupsOnly = makeEmptyFactory();
    // A plain group can be made from this factory, but no other class can, so the step that fails
    // depends on which container the path's settings call for.
    groupsOnly->registerClass(CDOMGroup::classID(), &CDOMGroup::createObject);
    // With opacity and blend mode as created, the missing container classes are not what stops the
    // split; it fails on the path copy, hence code 2 and not 504.
    expectKPLError([&] { path->splitFillAndStroke(groupsOnly.get()); }, 2, nullptr, "dom\\dompath");
    // The settings build up from here on one path. An opacity of 0.5 calls for a container this
    // factory cannot make, so the split now fails earlier, with 504.
    path->setOpacity(0.5f);
    expectKPLError([&] { path->splitFillAndStroke(groupsOnly.get()); }, 504, nullptr, "dom\\dompath", 3476);
    // The opacity is still 0.5, yet the error comes from another place than before: the blend mode
    // decides the container ahead of the opacity.
    path->setBlendMode(2);
    expectKPLError([&] { path->splitFillAndStroke(groupsOnly.get()); }, 504, nullptr, "dom\\dompath", 3460);
    // Three failed splits must leave the settings, both brushes and the empty child list as they
    // were; a child here would be a half-finished split left behind. 0.5 is exact as a float, so
    // equality holds.
    EXPECT_EQ(path->getOpacity(), 0.5f);
    EXPECT_EQ(path->getBlendMode(), 2);
    EXPECT_TRUE(path->getFill() && path->getStroke());
    EXPECT_FALSE(path->hasChildren());
}

}  // namespace
}  // namespace KPL::test
