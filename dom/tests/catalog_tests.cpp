// The DOM catalog: identifiers for names and PDF objects, registered
// objects, rebinding an object's name, and the registration order.
#include <thread>
#include <vector>

#include "domcatalog.h"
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
