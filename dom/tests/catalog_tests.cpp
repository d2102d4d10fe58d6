// The DOM catalog: identifiers for names and PDF objects, registered
// objects, rebinding an object's name, and the registration order.
#include <thread>
#include <vector>

#include "domcatalog.h"
#include "domcatalogimpl.h"
#include "domclassids.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

class CatalogTest : public DOMTest {
protected:
    shared_ptr<IDOMCatalog> make() { return createInstance<IDOMCatalog>(f(), DOMClassID::CDOMCatalog); }
    shared_ptr<IRCObject> object() { return createInstance<IKPLObject>(f(), DOMClassID::CDOMDocument); }
};

TEST_F(CatalogTest, NamesGetStableIdentifiersUniqueAcrossCatalogs) {
    shared_ptr<IDOMCatalog> a = make(), b = make();
    ASSERT_TRUE(a && b);
    const uint64_t uri = a->getId("http://example.com/x");
    EXPECT_NE(uri, 0u);
    EXPECT_EQ(a->getId("http://example.com/x"), uri);
    const uint64_t other = a->getId("http://example.com/y");
    EXPECT_NE(other, uri);
    const uint64_t inB = b->getId("http://example.com/x");
    EXPECT_NE(inB, uri);
    EXPECT_NE(inB, other);
    EXPECT_EQ(a->getEntryCount(), 2u);

    EXPECT_EQ(std::string(a->makeObjectRefName(12, 0)), "KPLDOMid_12_0");
    EXPECT_EQ(std::string(a->makeObjectRefName(-1, 65535)), "KPLDOMid_-1_65535");
    EXPECT_EQ(a->getIdForObjectRef(12, 0), a->getId("KPLDOMid_12_0"));
    KPLSysString name;
    ASSERT_TRUE(a->getName(a->getIdForObjectRef(12, 0), name));
    EXPECT_EQ(std::string(name), "KPLDOMid_12_0");
    EXPECT_FALSE(a->getName(inB, name));
}

TEST_F(CatalogTest, FindWithoutCreateAddsNothing) {
    shared_ptr<IDOMCatalog> c = make();
    EXPECT_EQ(c->findId("missing", false), 0u);
    EXPECT_EQ(c->findIdForObjectRef(4, 0, false), 0u);
    EXPECT_EQ(c->getEntryCount(), 0u);
    const uint64_t id = c->findIdForObjectRef(4, 0, true);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(c->findId("KPLDOMid_4_0", false), id);
    EXPECT_EQ(c->getEntryCount(), 1u);
}

TEST_F(CatalogTest, ObjectsAreRegisteredOnlyAgainstKnownIdentifiers) {
    shared_ptr<IDOMCatalog> c = make();
    shared_ptr<IRCObject> form = object();
    shared_ptr<IRCObject> out = form;
    EXPECT_FALSE(c->setObject(77, form));
    EXPECT_FALSE(c->getObject(77, out));
    EXPECT_FALSE(c->clearObject(77));
    const uint64_t id = c->getIdForObjectRef(3, 0);
    ASSERT_TRUE(c->getObject(id, out));
    EXPECT_FALSE(out);  // known, without an object
    EXPECT_TRUE(c->setObject(id, form));
    ASSERT_TRUE(c->getObject(id, out));
    EXPECT_EQ(out.get(), form.get());
    EXPECT_TRUE(c->clearObject(id));
    ASSERT_TRUE(c->getObject(id, out));
    EXPECT_FALSE(out);
}

TEST_F(CatalogTest, RegisteringAnIdentifierRebindsTheObjectName) {
    shared_ptr<IDOMCatalog> c = make();
    const uint64_t old = c->getIdForObjectRef(9, 0);
    ASSERT_TRUE(c->setObject(old, object()));
    const uint64_t chosen = c->getId("somewhere else");
    EXPECT_EQ(c->getEntryCount(), 2u);
    EXPECT_TRUE(c->registerIdForObjectRef(chosen, 9, 0));
    EXPECT_EQ(c->getEntryCount(), 3u);
    EXPECT_EQ(c->getIdForObjectRef(9, 0), chosen);
    shared_ptr<IRCObject> out;
    ASSERT_TRUE(c->getObject(old, out));  // the old identifier stays known, its object is gone
    EXPECT_FALSE(out);
    KPLSysString name;
    ASSERT_TRUE(c->getName(chosen, name));
    EXPECT_EQ(std::string(name), "KPLDOMid_9_0");
    // The first registration's name now maps to the chosen identifier too.
    EXPECT_EQ(c->getIdAt(0), chosen);
    EXPECT_EQ(c->getIdAt(2), chosen);
    EXPECT_EQ(c->getIdAt(3), 0u);
    // Binding the name to the identifier it already has changes nothing.
    EXPECT_TRUE(c->registerIdForObjectRef(chosen, 9, 0));
    EXPECT_EQ(c->getEntryCount(), 3u);
}

TEST_F(CatalogTest, TakesNoRecordAndCannotBeCopied) {
    shared_ptr<IDOMCatalog> c = make();
    EXPECT_FALSE(c->init(CClassParams()));
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(c->clone(copy, f()));
}

TEST_F(CatalogTest, CarriesTheNodeMachineryWithoutBeingANode) {
    shared_ptr<CDOMCatalog> c = dynamicCast<CDOMCatalog>(make());
    ASSERT_TRUE(c);
    // Properties, flags and the user value, as on a node.
    EXPECT_FALSE(c->enumerateProperties());
    c->setProperty("RenderingIntent", PValue(int32_t(2)));
    c->setProperty("x", PValue(int32_t(5)));
    PValue v;
    ASSERT_TRUE(c->getProperty("x", v));
    EXPECT_EQ(v.getInt(), 5);
    EXPECT_EQ(c->enumerateProperties()->getCount(), 2u);
    c->removeProperty("x");
    EXPECT_FALSE(c->getProperty("x", v));
    expectKPLError([&] { c->setProperty("DeviceParams", PValue(int32_t(1))); }, 16, nullptr, "dom\\domnode");
    int user = 0;
    c->setUserValue(&user);
    EXPECT_EQ(c->getUserValue(), &user);
    c->getFlags()->setFlag(9, true);
    c->getFlags()->setFlag(1, true);
    EXPECT_TRUE(c->getFlags()->getFlag(9));
    EXPECT_FALSE(c->getFlags()->getFlag(1));

    // Children are linked without a parent link; the catalog is nobody's ancestor.
    shared_ptr<IDOMNode> a = makePath({0, 0, 1, 1}), b = makePath(), g = makeGroup(f());
    c->appendChild(a);
    c->insertAfter(nullptr, g, true);
    c->insertAfter(a, b, true);
    EXPECT_TRUE(c->hasChildren());
    EXPECT_EQ(c->getFirstChild(), g);
    EXPECT_EQ(c->getLastChild(), b);
    EXPECT_EQ(c->getNextChild(g), a);
    EXPECT_EQ(c->getPreviousChild(nullptr), b);
    EXPECT_FALSE(a->getParent());
    EXPECT_FALSE(c->getParent());
    EXPECT_FALSE(c->isAncestorOf(a));
    expectKPLError([&] { c->isAncestorOf(nullptr); }, 16);
    // A child of a real node has a parent: refused, as an anchor that has one is.
    shared_ptr<IDOMNode> inside = makePath();
    g->appendChild(inside);
    expectKPLError([&] { c->appendChild(inside); }, 510, "Attempting to insert a child node that already has a parent");
    expectKPLError([&] { c->insertAfter(inside, makePath(), true); }, 510,
                   "Previous sibling's parent is not the target node");
    expectKPLError([&] { c->extractChild(inside); }, 510,
                   "Attempted to extract a child from a node that is not its parent");

    // Searches cover the children's subtrees, in order; the catalog is no node, so a walk
    // refuses it before any callback.
    DOMNodeVector found;
    c->findChildrenOfType(eDOMPathNode, found, false);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], inside);
    EXPECT_EQ(found[1], a);
    EXPECT_EQ(found[2], b);
    found.clear();
    int calls = 0;
    expectKPLError([&] {
        c->walkTree(
            [](void* u, const shared_ptr<IDOMNode>&) {
                ++*static_cast<int*>(u);
                return true;
            },
            &calls, true, true);
    }, 502);
    EXPECT_EQ(calls, 0);
    expectKPLError([&] { c->walkTree(nullptr, nullptr, false, false); }, 16);

    // Completion covers the children; a completed catalog refuses appends.
    c->setCompletedRecursive();
    EXPECT_TRUE(c->isCompleted());
    EXPECT_TRUE(inside->isCompleted());
    expectKPLError([&] { c->appendChild(makePath()); }, 510, "Attempt to add child node to completed node");
    c->clearCompletedRecursive();
    EXPECT_FALSE(c->isCompleted());
    EXPECT_FALSE(a->isCompleted());

    EXPECT_EQ(c->extractChild(a), a);
    EXPECT_EQ(c->getNextChild(g), b);
    EXPECT_EQ(c->extractChild(nullptr), g);
    EXPECT_EQ(c->getFirstChild(), b);

    // No copy of a catalog can be made.
    expectKPLError([&] { c->cloneNode(f()); }, 510, "Failed to clone this node", "dom\\domnode");
    expectKPLError([&] { c->cloneDeep(f()); }, 510, "Failed to clone this node");

    // Its listeners run once when it goes (with no node to name), then its children are let go.
    struct Seen {
        int calls = 0;
        IDOMNode* node = reinterpret_cast<IDOMNode*>(1);
        int32_t childCount = 0;
        IDOMNode* child = nullptr;
    } seen;
    seen.child = b.get();
    auto listener = [](IDOMNode* node, void* context) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->node = node;
        s->childCount = s->child->getRefCount();
    };
    c->addListener(listener, &seen);
    expectKPLError([&] { c->addListener(nullptr, nullptr); }, 16);
    c.reset();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.node, nullptr);
    EXPECT_EQ(seen.childCount, 2);   // still held by the catalog then
    EXPECT_EQ(b->getRefCount(), 1);  // released by it since
}

TEST_F(CatalogTest, ManyThreadsShareOneCatalog) {
    shared_ptr<IDOMCatalog> c = make();
    std::vector<std::thread> threads;
    std::vector<std::vector<uint64_t>> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int32_t n = 0; n < 500; ++n) seen[t].push_back(c->getIdForObjectRef(n, 0));
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(c->getEntryCount(), 500u);
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
}  // namespace KPL::test
