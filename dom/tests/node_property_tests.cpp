// Node properties, the rendering-intent helpers, flags and the node-level copy.
#include "domgroup.h"
#include "domnodeprops.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// Stores, reads, removes and copies node properties and flags, and checks the results by value and
// by the order of the names. That order comes from a helper that drains a property enumerator into
// a list, and gives an empty list when the node has no enumerator. The rendering-intent and
// black-point helpers and the transparency group setters keep their values in the same properties,
// so their effects can be read there too. The flag and copy tests cover which bits belong to the
// node itself and what a copy carries over.
std::vector<std::string> names(const IDOMNode* n) {
    std::vector<std::string> out;
    shared_ptr<IInputEnumRC<KPLSysString>> e = n->enumerateProperties();
    KPLSysString s;
    while (e && e->getNext(&s)) out.emplace_back(s);
    return out;
}

TEST(NodePropertyTest, NodeWithoutStoreLeavesTheValueAlone) {
    shared_ptr<IDOMNode> n = makePath();
    PValue v(int32_t(7));
    // A miss behaves in two ways. Before the node has a property store the output value is left
    // alone, here at 7; once any property has been set, a miss empties it.
    EXPECT_FALSE(n->getProperty("x", v));
    EXPECT_EQ(v.getInt(), 7);
    // Without a store there is no enumerator at all, rather than an empty one, so callers must
    // test for null.
    EXPECT_FALSE(n->enumerateProperties());
    n->setProperty("a", PValue(int32_t(1)));
    n->removeProperty("b");
    EXPECT_FALSE(n->getProperty("x", v));
    EXPECT_TRUE(v.isEmpty());
}

TEST(NodePropertyTest, NamesKeepTheirFirstStoredOrder) {
    shared_ptr<IDOMNode> n = makePath();
    n->setProperty("a", PValue(int32_t(1)));
    n->setProperty("ClipGroup", PValue(int32_t(2)));
    n->setProperty("b", PValue(2.5));
    // Setting an existing name replaces the value and keeps its place, so "a" stays in front with
    // the value 3.
    n->setProperty("a", PValue(int32_t(3)));
    n->setProperty("ClipGroup", PValue(int32_t(4)));
    EXPECT_EQ(names(n.get()), (std::vector<std::string>{"a", "ClipGroup", "b"}));
    PValue v;
    ASSERT_TRUE(n->getProperty("a", v));
    EXPECT_EQ(v.getInt(), 3);
    ASSERT_TRUE(n->getProperty("ClipGroup", v));
    EXPECT_EQ(v.getInt(), 4);
    n->removeProperty("ClipGroup");
    n->removeProperty("absent");
    EXPECT_EQ(names(n.get()), (std::vector<std::string>{"a", "b"}));
    // Names compare byte for byte.
    EXPECT_FALSE(n->getProperty("A", v));
    EXPECT_FALSE(n->getProperty("clipgroup", v));
}

TEST(NodePropertyTest, DeviceParamsIsRefusedOnceThereIsAStore) {
    shared_ptr<IDOMNode> n = makePath();
    PValue v;
    // While there is no store, this name is merely absent: reading misses and removing does
    // nothing. The refused set below creates the store, and from then on reading and removing are
    // refused as well.
    EXPECT_FALSE(n->getProperty("DeviceParams", v));
    n->removeProperty("DeviceParams");
    expectKPLError([&] { n->setProperty("DeviceParams", PValue(int32_t(1))); }, 16, nullptr, "dom\\domnode");
    ASSERT_TRUE(n->enumerateProperties());  // the store was made before the refusal
    EXPECT_EQ(n->enumerateProperties()->getCount(), 0u);
    expectKPLError([&] { n->getProperty("DeviceParams", v); }, 16);
    expectKPLError([&] { n->removeProperty("DeviceParams"); }, 16);
}

TEST(NodePropertyTest, EnumeratorSkips) {
    shared_ptr<IDOMNode> n = makePath();
    for (const char* s : {"x", "y", "z"}) n->setProperty(s, PValue(int32_t(0)));
    shared_ptr<IInputEnumRC<KPLSysString>> e = n->enumerateProperties();
    EXPECT_EQ(e->getCount(), 3u);
    EXPECT_TRUE(e->skip(0));
    // Passes over x and y, which leaves z as the next name.
    EXPECT_TRUE(e->skip(2));
    KPLSysString s;
    ASSERT_TRUE(e->getNext(&s));
    EXPECT_EQ(s, "z");
    // At the end a null output pointer is accepted, since there is nothing to write.
    EXPECT_FALSE(e->getNext(nullptr));
    e->reset();
    // Skipping 5 of 3 names fails and leaves the enumerator at the end, not where it was before
    // the call.
    EXPECT_FALSE(e->skip(5));
    EXPECT_FALSE(e->getNext(&s));
}

TEST(NodePropertyTest, AnEnumeratorRebindsToAnotherTable) {
    CKPLNodeProperties first, second;
    first.set("a", PValue(int32_t(1)));
    first.set("RenderingIntent", PValue(int32_t(2)));
    second.set("XlNeutralAxis", PValue(int32_t(0)));
    second.set("b", PValue(int32_t(0)));
    second.set("c", PValue(int32_t(0)));
    // The enumerator is given the address of a table on the stack. It is declared after both
    // tables and so destroyed before them.
    shared_ptr<CKPLNodePropertiesEnum> enumerator = makeObject<CKPLNodePropertiesEnum>(&first);
    CKPLNodePropertiesEnum& e = *enumerator;
    KPLSysString s;
    // Moves past the first name before rebinding, so that a position carried over to the second
    // table would be noticed.
    ASSERT_TRUE(e.getNext(&s));
    EXPECT_EQ(s, "a");
    // Bound to another table it starts again, at that table's first name.
    e.setSource(&second);
    EXPECT_EQ(e.getCount(), 3u);
    ASSERT_TRUE(e.getNext(&s));
    EXPECT_EQ(s, "XlNeutralAxis");
    // Two names are left after the first, and skipping exactly that many still succeeds. Only
    // going beyond the end fails.
    EXPECT_TRUE(e.skip(2));
    EXPECT_FALSE(e.getNext(&s));
    // Bound to none it is an empty enumerator.
    e.setSource(nullptr);
    EXPECT_EQ(e.getCount(), 0u);
    EXPECT_TRUE(e.skip(0));
    EXPECT_FALSE(e.skip(1));
    EXPECT_FALSE(e.getNext(&s));
}

TEST(NodePropertyTest, RenderingIntentAndBlackPointHelpers) {
    shared_ptr<IDOMNode> n = makePath();
    // -1 stands for "not set". It is what a node without the property reports, both before the
    // first set and after a removal.
    EXPECT_EQ(getNodeRenderingIntent(n.get()), -1);
    setNodeRenderingIntent(n.get(), 2);
    EXPECT_EQ(getNodeRenderingIntent(n.get()), 2);
    n->removeProperty("RenderingIntent");
    EXPECT_EQ(getNodeRenderingIntent(n.get()), -1);
    setNodeBlackPointCompensation(n.get(), 1);
    EXPECT_EQ(getNodeBlackPointCompensation(n.get()), 1);
    setNodeBlackPointCompensation(n.get(), -1);
    EXPECT_EQ(getNodeBlackPointCompensation(n.get()), -1);

    struct Case {
        const char* name;
        PValue value;
        const char* message;
    };
    // Unexpected values and unexpected types have separate messages. 2.0 is refused for being a
    // double, although the integer 2 is accepted above, and u"1" is refused for being a string.
    const Case cases[] = {
        {"RenderingIntent", PValue(int32_t(4)), "Internal Error: Unexpected value for RenderingIntent property"},
        {"RenderingIntent", PValue(int32_t(-2)), "Internal Error: Unexpected value for RenderingIntent property"},
        {"RenderingIntent", PValue(2.0), "Internal Error: Unexpected format for RenderingIntent property"},
        {"BlackPointCompensation", PValue(int32_t(3)),
         "Internal Error: Unexpected value for BlackPointComppensation property"},
        {"BlackPointCompensation", PValue(u"1"),
         "Internal Error: Unexpected format for BlackPointComppensation property"},
    };
    for (const Case& c : cases) {
        // Each case gets a new node, so the bad value of one case cannot affect the next.
        shared_ptr<IDOMNode> m = makePath();
        m->setProperty(c.name, c.value);
        // Compares as std::string, because == on two character pointers would compare addresses.
        const bool intent = std::string(c.name) == "RenderingIntent";
        expectKPLError([&] { intent ? getNodeRenderingIntent(m.get()) : getNodeBlackPointCompensation(m.get()); }, 99,
                       c.message, "dom\\domnode");
    }
    expectKPLError([] { getNodeRenderingIntent(nullptr); }, 16);
    expectKPLError([] { setNodeBlackPointCompensation(nullptr, 1); }, 16);
}

TEST(NodePropertyTest, TransparencyGroupSettingsAreProperties) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    // The same checks run on a transparency group and on a canvas, both used through the
    // transparency group interface.
    for (auto tg : {shared_ptr<IDOMTransparencyGroup>(createInstance<IDOMTransparencyGroup>(f.get())),
                    shared_ptr<IDOMTransparencyGroup>(createInstance<IDOMCanvas>(f.get()))}) {
        tg->setRenderingIntent(3);
        tg->setBlackPointCompensation(0);
        EXPECT_EQ(names(tg.get()), (std::vector<std::string>{"RenderingIntent", "BlackPointCompensation"}));
        EXPECT_EQ(tg->getRenderingIntent(), 3);
        // Setting -1 removes the property instead of storing -1, so the list of names below no
        // longer contains it.
        tg->setRenderingIntent(-1);
        EXPECT_EQ(tg->getRenderingIntent(), -1);
        EXPECT_EQ(names(tg.get()), (std::vector<std::string>{"BlackPointCompensation"}));
    }
}

TEST(NodeFlagsTest, LowBitsBelongToTheNode) {
    shared_ptr<IDOMNode> n = makePath();
    IDOMNodeFlags* flags = n->getFlags();
    flags->setFlag(3, true);
    flags->setFlag(0, true);
    flags->setFlag(33, true);  // bit 1 after the modulo: still the node's own
    // Bits 0 to 7 are the node's own, and setting them from outside is ignored without an error.
    for (uint32_t b = 0; b < 8; ++b) EXPECT_FALSE(flags->getFlag(b)) << b;
    EXPECT_FALSE(n->isCompleted());
    flags->setFlag(8, true);
    EXPECT_TRUE(flags->getFlag(8));
    // The flag number is taken modulo 32, so 40 is the same flag as 8, and clearing 40 below
    // clears 8.
    EXPECT_TRUE(flags->getFlag(40));
    flags->setFlag(40, false);
    EXPECT_FALSE(flags->getFlag(8));
    n->setCompleted();
    // Completion can be read as bit 0, although setFlag could not set it above.
    EXPECT_TRUE(flags->getFlag(0));
}

TEST(NodeCopyPropertiesTest, CopiesPropertiesFlagsAndUserValueButNotCompletion) {
    shared_ptr<IDOMNode> src = makePath();
    shared_ptr<IDOMNode> dst = makePath();
    src->setProperty("shared", PValue(int32_t(1)));
    src->setProperty("RenderingIntent", PValue(int32_t(2)));
    // "shared" exists on both sides with different values and "own" only in the target, so the
    // result tells a merge from a replacement.
    dst->setProperty("shared", PValue(int32_t(9)));
    dst->setProperty("own", PValue(int32_t(5)));
    src->getFlags()->setFlag(8, true);
    // 8 and 31 are the lowest and the highest flag open to callers.
    src->getFlags()->setFlag(31, true);
    src->setCompleted();
    int user = 0;
    src->setUserValue(&user);
    EXPECT_TRUE(dst->copyNodeProperties(src.get()));
    // The copy overwrites "shared" in place, keeps "own" and appends the name that was missing.
    EXPECT_EQ(names(dst.get()), (std::vector<std::string>{"shared", "own", "RenderingIntent"}));
    PValue v;
    dst->getProperty("shared", v);
    EXPECT_EQ(v.getInt(), 1);
    EXPECT_TRUE(dst->getFlags()->getFlag(8));
    EXPECT_TRUE(dst->getFlags()->getFlag(31));
    EXPECT_FALSE(dst->isCompleted());
    // The user value is copied as a bare pointer: both nodes now refer to the same variable.
    EXPECT_EQ(dst->getUserValue(), &user);
    // Onto itself: changes nothing but the completed flag.
    EXPECT_TRUE(src->copyNodeProperties(src.get()));
    EXPECT_EQ(names(src.get()), (std::vector<std::string>{"shared", "RenderingIntent"}));
    EXPECT_FALSE(src->isCompleted());
    EXPECT_TRUE(src->getFlags()->getFlag(8));
    expectKPLError([&] { dst->copyNodeProperties(nullptr); }, 16);
}

}  // namespace
}  // namespace KPL::test
