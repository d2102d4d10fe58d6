// Job-ticket content trees: the content's kind and namespace declarations,
// the ticket nodes and their copies, node relations and extension
// attributes with their containers.
#include "domextattr.h"
#include "domjobtk.h"
#include "domnoderel.h"
#include "dompage.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// Fixture for the ticket tests. Its two helpers fill a record and hand it to createInstance, so a
// test names just the prefix, URI, name or value it is about. The tests then check results in two
// ways: by text or number for content, and by raw pointer where it matters whether two handles are
// one object or a copy.
class JobTicketTest : public DOMTest {
protected:
    // Makes a new object on each call, so two calls with equal texts give two declarations that
    // are equal but not the same. The tests rely on that to tell a returned existing declaration
    // from a new one. The record is a local passed by address, so whatever the instance needs must
    // be taken from it before this returns.
    shared_ptr<IKPLNamespace> ns(std::string_view prefix, std::string_view uri) {
        KPLNamespaceData record;
        record.prefix = sysStr(prefix);
        record.uri = sysStr(uri);
        return createInstance<IKPLNamespace>(f(), &record);
    }
    // The value goes into nodeValue, which the node also reports as its kind, so tests pass either
    // a plain number or one of the eJobTk constants.
    shared_ptr<IDOMJobTkNode> node(const CQName& name, int32_t value) {
        IDOMJobTkNode::Data record;
        record.name = name;
        record.nodeValue = value;
        return createInstance<IDOMJobTkNode>(f(), &record);
    }
};

// Goes through UTF-8 so that wide library strings can be compared with narrow literals and printed
// readably when an expectation fails.
std::string text(const KPLString& s) { return std::string(toUTF8SysString(s)); }

// A namespace whose texts can be read a given number of times (prefix and URI
// counted apart), then no more.
class CFadingNamespace : public IKPLNamespace {
public:
    // The two counts are the number of reads that succeed: 0 refuses from the first call, 2 allows
    // two reads and refuses the third. Tests choose them so that one particular step inside
    // addNamespace runs dry.
    CFadingNamespace(std::string_view prefix, std::string_view uri, int prefixReads, int uriReads)
        : m_prefix(prefix), m_uri(uri), m_prefixReads(prefixReads), m_uriReads(uriReads) {}
    using IKPLNamespace::getPrefix;
    // The count is tested before it is lowered. With 1 left, the first call sees 1 and succeeds,
    // and the second sees 0 and returns false. A refused read leaves out untouched.
    bool getPrefix(KPLSysString& out) const override {
        if (m_prefixReads-- <= 0) return false;
        out = m_prefix;
        return true;
    }
    // Both setters refuse, so the texts stay as the constructor got them and the counts alone
    // decide what a reader sees.
    bool setPrefix(std::string_view) override { return false; }
    // Counted apart from the prefix, so a test can let the prefix through and fail on the URI.
    bool getUri(KPLSysString& out) const override {
        if (m_uriReads-- <= 0) return false;
        out = m_uri;
        return true;
    }
    bool setUri(std::string_view) override { return false; }

private:
    KPLSysString m_prefix, m_uri;
    // Mutable because the getters are const in the interface, yet each read has to use up one of
    // the allowed reads.
    mutable int m_prefixReads, m_uriReads;
};

// The lock needs two things together: a ticket kind and at least one child. The first content has
// the kind and then gains the child; the second has a child but kind 5, so it stays open.
TEST_F(JobTicketTest, ContentKindIsFixedOnceTheTicketIsComplete) {
    shared_ptr<IDOMJobTkContent> content = createInstance<IDOMJobTkContent>(f());
    EXPECT_EQ(content->getContentKind(), 0);
    EXPECT_EQ(content->getVersion(), 0.0);
    EXPECT_FALSE(content->isContentKindLocked());
    content->setContentKind(4);
    EXPECT_FALSE(content->isContentKindLocked());  // no children yet
    // A node made without a record is enough. Having a child is what closes the lock here, not the
    // child's name or value.
    content->appendChild(createInstance<IDOMJobTkNode>(f()));
    EXPECT_TRUE(content->isContentKindLocked());
    // The call on a locked content is ignored without an error, so a caller has to read the kind
    // back to learn that 4 was kept.
    content->setContentKind(2);
    EXPECT_EQ(content->getContentKind(), 4);

    shared_ptr<IDOMJobTkContent> other = createInstance<IDOMJobTkContent>(f());
    other->setContentKind(5);
    other->appendChild(createInstance<IDOMJobTkValue>(f()));
    EXPECT_FALSE(other->isContentKindLocked());  // 5 is no ticket kind
    other->setContentKind(3);
    EXPECT_EQ(other->getContentKind(), 3);
    // Version and content integer are set here with a child already present and are still taken.
    other->setVersion(1.0);
    other->setContentInteger(7);
    EXPECT_EQ(other->getVersion(), 1.0);
    EXPECT_EQ(other->getContentInteger(), 7);
    EXPECT_EQ(other->getNodeType(), eDOMJobTkContentNode);
}

// A prefix can be declared once, while a URI can be reached by several prefixes. The first prefix
// given for a URI owns the declaration and later ones become aliases, which are found by lookup
// but not counted.
TEST_F(JobTicketTest, NamespaceDeclarations) {
    shared_ptr<IDOMJobTkContent> c = createInstance<IDOMJobTkContent>(f());
    const std::string_view psk = DOMNames::PrintSchemaKeywordsURI;
    c->addNamespace(ns("psk", psk));
    struct Refused {
        const char* what;
        shared_ptr<IKPLNamespace> ns;
    };
    // These cases run against one content that already holds psk. The count checked after the loop
    // must still be 1, which shows that no refusal left a declaration behind.
    const Refused refused[] = {
        {"the same declaration twice", ns("psk", psk)},
        {"a prefix for a second URI", ns("psk", "urn:other")},
        {"no namespace", nullptr},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.what);
        expectKPLError([&] { c->addNamespace(r.ns); }, 16, nullptr, "dom\\domjobtk");
    }
    EXPECT_EQ(c->getNamespaceCount(), 1u);
    // createNamespace turns the refusal into null.
    EXPECT_FALSE(c->createNamespace("psk", psk));

    // A second prefix for a declared URI becomes an alias of the first.
    shared_ptr<IKPLNamespace> first = c->getNamespace(0);
    // The URI is known and the prefix is new, so the existing object comes back. With the prefix
    // psk itself the same call gave null above.
    EXPECT_EQ(c->createNamespace("ns1", psk).get(), first.get());
    EXPECT_EQ(c->findNamespaceByPrefix("ns1").get(), first.get());
    EXPECT_EQ(c->findNamespaceByPrefix("psk").get(), first.get());
    EXPECT_EQ(c->findNamespaceByUri(psk).get(), first.get());
    EXPECT_EQ(c->getNamespaceCount(), 1u);
    // Index 1 is one past the end and gives null. An attribute index past the end, in TicketNodes,
    // raises an error instead.
    EXPECT_FALSE(c->getNamespace(1));
    // "ps" is the start of "psk", so a lookup comparing just the leading characters would wrongly
    // find it.
    EXPECT_FALSE(c->findNamespaceByPrefix("ps"));
    EXPECT_FALSE(c->findNamespaceByUri("urn:none"));
    // An alias cannot be declared, not even after the declarations are cleared.
    expectKPLError([&] { c->addNamespace(ns("ns1", "urn:x")); }, 16);
    // Clearing brings the count to 0 but leaves the alias ns1 reserved, so the same declaration is
    // refused with 16 both before and after. An unused prefix such as x still works.
    c->clearNamespaces();
    EXPECT_EQ(c->getNamespaceCount(), 0u);
    expectKPLError([&] { c->addNamespace(ns("ns1", "urn:x")); }, 16);
    shared_ptr<IKPLNamespace> x = c->createNamespace("x", "urn:x");
    ASSERT_TRUE(x);
    EXPECT_EQ(text(x->getPrefix()), "x");
    EXPECT_EQ(text(x->getURI()), "urn:x");
}

// Each case gives CFadingNamespace just enough reads to reach one step of addNamespace. The error
// code tells which step failed: 2 for a text that cannot be read while declaring or scanning, 99
// for an alias target whose prefix is gone.
TEST_F(JobTicketTest, UnreadableNamespaceTexts) {
    shared_ptr<IDOMJobTkContent> c = createInstance<IDOMJobTkContent>(f());
    // The new namespace's own texts.
    expectKPLError([&] { c->addNamespace(makeObject<CFadingNamespace>("a", "urn:a", 0, 1)); }, 2, nullptr,
                   "dom\\domjobtk");
    // The prefix can be read once and the URI not at all, so this refusal comes from the URI,
    // where the case above failed on the prefix.
    expectKPLError([&] { c->addNamespace(makeObject<CFadingNamespace>("a", "urn:a", 1, 0)); }, 2);
    // A declared namespace whose URI can no longer be read, met during the scan.
    shared_ptr<IDOMJobTkContent> d = createInstance<IDOMJobTkContent>(f());
    // The single URI read is used up when this namespace is itself declared. The next declaration
    // scans the existing ones, asks for the URI again and fails. The 100 prefix reads rule out the
    // prefix as the cause.
    d->addNamespace(makeObject<CFadingNamespace>("a", "urn:a", 100, 1));
    expectKPLError([&] { d->addNamespace(ns("b", "urn:b")); }, 2);
    // The namespace an alias is to point to: its prefix read in the scan, then no more.
    shared_ptr<IDOMJobTkContent> e = createInstance<IDOMJobTkContent>(f());
    // The prefix is read once when this namespace is declared and once when the scan passes it.
    // The third read, needed to make b an alias of a, is refused. The URI must stay readable, or
    // the scan would fail first with code 2.
    e->addNamespace(makeObject<CFadingNamespace>("a", "urn:a", 2, 100));
    expectKPLError([&] { e->addNamespace(ns("b", "urn:a")); }, 99,
                   "Internal Error: Could not get prefix string from an existing namespace");
    // The refusals declared nothing.
    EXPECT_EQ(e->getNamespaceCount(), 1u);
}

// The standard set is declared in a fixed order: psk, psf, xsd, xsi. The order matters to callers
// in two ways: the declarations can be read by index, and a clash part of the way through decides
// which ones are already in.
TEST_F(JobTicketTest, StandardNamespaces) {
    shared_ptr<IDOMJobTkContent> c = createInstance<IDOMJobTkContent>(f());
    c->addStandardNamespaces();
    const char* const prefixes[] = {"psk", "psf", "xsd", "xsi"};
    const std::string_view uris[] = {DOMNames::PrintSchemaKeywordsURI, DOMNames::PrintSchemaFrameworkURI,
                                     DOMNames::XMLSchemaURI, DOMNames::XMLSchemaInstanceURI};
    ASSERT_EQ(c->getNamespaceCount(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(text(c->getNamespace(i)->getPrefix()), prefixes[i]);
        EXPECT_EQ(text(c->getNamespace(i)->getURI()), uris[i]);
    }
    // On a content that declares "xsd" already, the first two go in, then it fails.
    shared_ptr<IDOMJobTkContent> d = createInstance<IDOMJobTkContent>(f());
    d->addNamespace(ns("xsd", "urn:mine"));
    // The set is not added as a unit. With xsd taken, psk and psf go in and xsd is refused, so the
    // count is 1 + 2 = 3 and xsi is not reached. A caller that catches the error keeps that
    // partial result.
    expectKPLError([&] { d->addStandardNamespaces(); }, 16);
    EXPECT_EQ(d->getNamespaceCount(), 3u);
    EXPECT_TRUE(d->findNamespaceByPrefix("psf"));
    EXPECT_FALSE(d->findNamespaceByPrefix("xsi"));

    // The same operations under the ticket's other names.
    shared_ptr<IDOMJobTkContent> e = createInstance<IDOMJobTkContent>(f());
    e->declareStandardNamespaces();
    // Compares pointers, so both lookups must lead to the one declared object and not merely to
    // equal texts.
    EXPECT_EQ(e->findNamespaceByURI(DOMNames::XMLSchemaURI).get(), e->findNamespaceByPrefix("xsd").get());
    shared_ptr<IKPLNamespace> mine = e->declareNamespace("my", "urn:mine");
    ASSERT_TRUE(mine);
    EXPECT_EQ(e->findNamespaceByUri("urn:mine").get(), mine.get());
    uint32_t seen = 0;
    shared_ptr<IKPLNamespace> each;
    // next fills the handle and returns false at the end. The four standard declarations and "my"
    // make five.
    for (auto it = e->getNamespaces(); it->next(&each);) ++seen;
    EXPECT_EQ(seen, 5u);
    // Namespaces alone do not make the content valid. It turns valid below, once setFeatureOption
    // has given it a first node.
    EXPECT_FALSE(e->isValid());
    e->setScope(4);
    EXPECT_EQ(e->getScope(), 4);
    e->setModified(1);
    EXPECT_EQ(e->getModified(), 1);
    EXPECT_FALSE(e->getFirstNode());
    // One call builds two levels: a feature node directly under the content, reporting kind 7, and
    // the option as its child, found under kind 8.
    e->setFeatureOption(mine, u"Feature", CQName(mine, u"On"));
    ASSERT_TRUE(e->getFirstNode());
    EXPECT_TRUE(e->isValid());
    EXPECT_EQ(e->getFirstNode()->getKind(), 7);
    // This lookup takes the namespace as URI text rather than as an object. The pointer comparison
    // shows that it returns the child itself.
    EXPECT_EQ(e->getFirstNode()->findNodeByName(8, u"On", "urn:mine").get(), e->getFirstNode()->getFirstChild().get());
}

// Covers the small node types one after another: the ticket node with its set-once value, the
// value node, the generic element with attributes, and character data. It ends with each refusing
// a record that belongs to another type.
TEST_F(JobTicketTest, TicketNodes) {
    shared_ptr<IKPLNamespace> psk = ns("psk", DOMNames::PrintSchemaKeywordsURI);
    shared_ptr<IDOMJobTkNode> n = node(CQName(psk, u"PageMediaSize"), 0);
    EXPECT_EQ(text(n->getNameString()), "psk:PageMediaSize");
    // A name without a namespace is written without prefix and colon.
    n->setName(CQName(nullptr, u"Local"));
    EXPECT_EQ(text(n->getNameString()), "Local");
    // 0 stands for unset, so writing 0 uses nothing up and 7 can still follow. After that a
    // further write fails with code 2, even with the same 7 or with 0, and the value stays 7.
    n->setNodeValueOnce(0);
    n->setNodeValueOnce(7);  // 0 means not set yet
    expectKPLError([&] { n->setNodeValueOnce(7); }, 2, nullptr, "dom\\domjobtk");
    expectKPLError([&] { n->setNodeValueOnce(0); }, 2);
    EXPECT_EQ(n->getNodeValue(), 7);
    // The kind is the node value under another name. That is why setKind(8) below is refused like
    // a second setNodeValueOnce.
    EXPECT_EQ(n->getKind(), 7);
    EXPECT_EQ(text(n->getNameText()), "Local");
    expectKPLError([&] { n->setKind(8); }, 2, nullptr, "dom\\domjobtk");

    shared_ptr<IDOMJobTkValue> v = createInstance<IDOMJobTkValue>(f());
    EXPECT_FALSE(v->hasValue());
    v->setValue(PValue(int32_t(5)));
    // An empty value is refused and does not erase what was there: the 5 set before can still be
    // read.
    expectKPLError([&] { v->setValue(PValue()); }, 2, nullptr, "dom\\domjobtk");
    EXPECT_EQ(v->getValue().getInt(), 5);

    shared_ptr<IDOMJobTkGenericNode> g = createInstance<IDOMJobTkGenericNode>(f());
    g->addAttribute(CQName(psk, u"a"), "1");
    g->addAttribute(CQName(nullptr, u"b"), "two");
    ASSERT_EQ(g->getAttributeCount(), 2u);
    CQName name;
    // The value is returned and the name is written to the second argument. Index 1 is read before
    // index 0 so that the shared name variable must really be overwritten, from no namespace to
    // psk.
    EXPECT_EQ(g->getAttribute(1, name), "two");
    EXPECT_EQ(text(name.toString()), "b");
    EXPECT_EQ(g->getAttribute(0, name), "1");
    EXPECT_EQ(name.getNamespace().get(), psk.get());
    // 2 equals the count, so it is the first index out of range.
    expectKPLError([&] { g->getAttribute(2, name); }, 16, nullptr, "dom\\domjobtk");

    shared_ptr<IDOMJobTkGenericCharacterData> t = createInstance<IDOMJobTkGenericCharacterData>(f());
    t->appendText(u"ab");
    t->appendText(u"cd");
    EXPECT_EQ(t->getText(), kplStr(u"abcd"));
    // setText replaces the collected text, where appendText added to it.
    t->setText(u"x");
    EXPECT_EQ(t->getText(), kplStr(u"x"));

    // Records of another kind are refused.
    EXPECT_FALSE(n->init(IDOMJobTkValue::Data()));
    EXPECT_FALSE(v->init(IDOMJobTkNode::Data()));
    EXPECT_FALSE(createInstance<IDOMJobTkContent>(f())->init(IDOMJobTkNode::Data()));
    // A record of the wrong type makes createInstance give null, so a caller gets no half-filled
    // object.
    const IDOMJobTkNode::Data other;
    EXPECT_FALSE(createInstance<IKPLNamespace>(f(), &other));
}

// A deep copy must stand on its own: its declarations are new objects, its aliases point to those
// new objects, and its nodes are copied with names and values. The source holds an alias and a
// nested node so that each of these is exercised.
TEST_F(JobTicketTest, CopiedContentDeclaresItsOwnNamespacesAndAliases) {
    shared_ptr<IDOMJobTkContent> c = createInstance<IDOMJobTkContent>(f());
    c->setContentKind(4);
    c->setVersion(1.0);
    c->setProperty("p", PValue(int32_t(1)));
    c->addStandardNamespaces();
    ASSERT_TRUE(c->createNamespace("ns1", DOMNames::PrintSchemaKeywordsURI));
    // The names use namespace objects taken from the content itself, as a real ticket would,
    // rather than separately made ones with the same texts.
    shared_ptr<IDOMJobTkNode> ticket = node(CQName(c->findNamespaceByPrefix("psf"), u"PrintTicket"), 1);
    c->appendChild(ticket);
    ticket->appendChild(node(CQName(c->findNamespaceByPrefix("psk"), u"JobCopies"), 6));

    shared_ptr<IDOMJobTkContent> copy = objectCast<IDOMJobTkContent>(c->cloneDeep(f()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getContentKind(), 4);
    EXPECT_EQ(copy->getVersion(), 1.0);
    PValue p;
    EXPECT_TRUE(copy->getProperty("p", p));
    // Four and not five: ns1 is an alias and is not counted in the copy either.
    ASSERT_EQ(copy->getNamespaceCount(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // Different objects with equal URIs show that the declarations were copied and not shared.
        EXPECT_NE(copy->getNamespace(i).get(), c->getNamespace(i).get());
        EXPECT_EQ(copy->getNamespace(i)->getURI(), c->getNamespace(i)->getURI());
    }
    // Had the alias still led to the source's psk, this comparison would fail, because the copy
    // has its own psk.
    EXPECT_EQ(copy->findNamespaceByPrefix("ns1").get(), copy->findNamespaceByPrefix("psk").get());
    // The ticket nodes are copied with their names and values.
    auto first = objectCast<IDOMJobTkNode>(copy->getFirstChild());
    ASSERT_TRUE(first);
    EXPECT_NE(first.get(), ticket.get());
    EXPECT_EQ(text(first->getNameString()), "psf:PrintTicket");
    EXPECT_EQ(first->getNodeValue(), 1);
    auto copies = objectCast<IDOMJobTkNode>(first->getFirstChild());
    ASSERT_TRUE(copies);
    EXPECT_EQ(copies->getNodeValue(), 6);
    // The copy has ticket kind 4 and a child, so it is locked from the start and its kind can no
    // longer be changed.
    EXPECT_TRUE(copy->isContentKindLocked());
}

// Cloning treats node state (properties, user value, flags) differently by type. Generic elements
// and character data copy their own content and drop that state, while a value node carries both.
TEST_F(JobTicketTest, GenericNodesAndTextCopyWithoutNodeState) {
    shared_ptr<IDOMJobTkGenericNode> g = createInstance<IDOMJobTkGenericNode>(f());
    IDOMJobTkGenericNode::Data record;
    record.name = CQName(nullptr, u"Foreign");
    ASSERT_TRUE(g->init(record));
    g->addAttribute(CQName(nullptr, u"a"), "1");
    shared_ptr<IDOMJobTkGenericCharacterData> t = createInstance<IDOMJobTkGenericCharacterData>(f());
    t->setText(u"text");
    shared_ptr<IDOMJobTkValue> v = createInstance<IDOMJobTkValue>(f());
    v->setValue(PValue(2.5));
    int user = 0;
    // The same three pieces of state go on each source node, so a difference between the clones
    // comes from the node type. The raw pointers are borrowed; g, t and v keep the nodes alive.
    for (IDOMNode* n : std::initializer_list<IDOMNode*>{g.get(), t.get(), v.get()}) {
        n->setProperty("p", PValue(int32_t(1)));
        n->setUserValue(&user);
        n->getFlags()->setFlag(12, true);
    }
    auto gc = objectCast<IDOMJobTkGenericNode>(g->cloneNode(f()));
    auto tc = objectCast<IDOMJobTkGenericCharacterData>(t->cloneNode(f()));
    auto vc = objectCast<IDOMJobTkValue>(v->cloneNode(f()));
    ASSERT_TRUE(gc && tc && vc);
    EXPECT_EQ(text(gc->getName().toString()), "Foreign");
    ASSERT_EQ(gc->getAttributeCount(), 1u);
    // The original gains a second attribute after cloning. The clone must still report one, which
    // it would not if the two shared a list.
    g->addAttribute(CQName(nullptr, u"b"), "2");
    EXPECT_EQ(gc->getAttributeCount(), 1u);  // its own list
    EXPECT_EQ(tc->getText(), kplStr(u"text"));
    EXPECT_EQ(vc->getValue().getDouble(), 2.5);
    // The value node is left out on purpose: its clone is checked below for the opposite result.
    for (IDOMNode* n : std::initializer_list<IDOMNode*>{gc.get(), tc.get()}) {
        EXPECT_FALSE(n->enumerateProperties());
        EXPECT_EQ(n->getUserValue(), nullptr);
        EXPECT_FALSE(n->getFlags()->getFlag(12));
    }
    // A value node carries its node state like any other node.
    EXPECT_TRUE(vc->enumerateProperties());
    EXPECT_EQ(vc->getUserValue(), &user);
    EXPECT_TRUE(vc->getFlags()->getFlag(12));
}

// Copying a page copies the ticket object, because a ticket has one owner and the copy must be
// owned by the new page. The content under it is the same object, so a change to the content made
// through one page's ticket is seen through the other's.
TEST_F(JobTicketTest, PageTicketContentIsSharedByACopyOfThePage) {
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 10, 10);
    shared_ptr<IDOMJobTk> ticket = createInstance<IDOMJobTk>(f());
    shared_ptr<IDOMJobTkContent> content = createInstance<IDOMJobTkContent>(f());
    ticket->setContent(content);
    page->setJobTicket(ticket);
    shared_ptr<IDOMFixedPage> copy = cloneAs<IDOMFixedPage>(page, f());
    ASSERT_TRUE(copy->getJobTicket());
    EXPECT_NE(copy->getJobTicket().get(), ticket.get());
    EXPECT_EQ(copy->getJobTicket()->getOwner(), copy.get());
    EXPECT_EQ(copy->getJobTicket()->getContent().get(), content.get());
}

TEST_F(JobTicketTest, NodeRelation) {
    IDOMNodeRel::Data record;
    record.first = sysStr("type");
    record.second = sysStr("target");
    // The value needs 37 bits. Cut to 32 bits it would come back as 0x34567890, so the check below
    // also guards the width.
    record.value = 0x1234567890ull;
    shared_ptr<IDOMNodeRel> rel = createInstance<IDOMNodeRel>(f(), &record);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->getRelationFirst(), "type");
    EXPECT_EQ(rel->getRelationSecond(), "target");
    EXPECT_EQ(rel->getRelationValue(), 0x1234567890ull);
    shared_ptr<IDOMNodeRel> copy = cloneAs<IDOMNodeRel>(rel, f());
    // Changed after cloning, so that the copy's "target" below proves it does not follow the
    // original.
    rel->setRelation("a", "b", 1);
    EXPECT_EQ(rel->getRelationFirst(), "a");
    EXPECT_EQ(rel->getRelationValue(), 1u);
    EXPECT_EQ(copy->getRelationSecond(), "target");
    EXPECT_FALSE(rel->init(KPLNamespaceData()));
    // Without a record the texts are empty and the value is 0, so a relation can be read before it
    // is set.
    shared_ptr<IDOMNodeRel> fresh = createInstance<IDOMNodeRel>(f());
    EXPECT_TRUE(fresh->getRelationFirst().empty());
    EXPECT_EQ(fresh->getRelationValue(), 0u);
}

// The container keeps relations in the order they were added and hands back the same objects, not
// copies. It cannot be cloned, unlike the attribute container further down.
TEST_F(JobTicketTest, NodeRelationContainer) {
    shared_ptr<IDOMNodeRelContainer> relations = createInstance<IDOMNodeRelContainer>(f());
    ASSERT_TRUE(relations);
    EXPECT_EQ(relations->getCount(), 0u);
    relations->clear();  // empty stays empty
    EXPECT_EQ(relations->getCount(), 0u);
    shared_ptr<IDOMNodeRel> a = createInstance<IDOMNodeRel>(f()), b = createInstance<IDOMNodeRel>(f());
    a->setRelation("a", "x", 1);
    b->setRelation("b", "y", 2);
    EXPECT_TRUE(relations->add(a));
    EXPECT_TRUE(relations->add(b));
    // Null is refused by return value, not by an error, and leaves the count at 2.
    EXPECT_FALSE(relations->add(nullptr));
    EXPECT_EQ(relations->getCount(), 2u);
    shared_ptr<IDOMNodeRelContainer::Enumerator> walk = relations->getEnumerator();
    shared_ptr<IDOMNodeRel> got;
    ASSERT_TRUE(walk->next(&got));
    EXPECT_EQ(got.get(), a.get());
    ASSERT_TRUE(walk->next(&got));
    EXPECT_EQ(got.get(), b.get());
    EXPECT_FALSE(walk->next(&got));
    // Clearing leaves the container usable: b goes in again and the count starts from 1.
    relations->clear();
    EXPECT_EQ(relations->getCount(), 0u);
    EXPECT_TRUE(relations->add(b));
    EXPECT_EQ(relations->getCount(), 1u);
    // No record, no copy.
    IDOMNodeRel::Data record;
    EXPECT_FALSE(relations->init(record));
    shared_ptr<IKPLObject> copy;
    EXPECT_FALSE(relations->clone(copy, f()));
}

// An attribute is identified by namespace and name together. The three entries share a name or a
// namespace with one another, so comparing just one of the two would remove the wrong one.
TEST_F(JobTicketTest, ExtensionAttributesAndTheirContainer) {
    auto attribute = [&](std::string_view nameSpace, std::string_view name, std::string_view value) {
        IDOMExtAttr::Data record;
        record.nameSpace = sysStr(nameSpace);
        record.name = sysStr(name);
        record.value = sysStr(value);
        return createInstance<IDOMExtAttr>(f(), &record);
    };
    shared_ptr<IDOMExtAttr> first = attribute("urn:a", "colour", "red");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getNamespace(), "urn:a");
    EXPECT_EQ(first->getName(), "colour");
    EXPECT_EQ(first->getValue(), "red");
    EXPECT_FALSE(first->init(KPLNamespaceData()));
    shared_ptr<IDOMExtAttr> same = cloneAs<IDOMExtAttr>(first, f());
    ASSERT_TRUE(same);
    EXPECT_NE(same.get(), first.get());
    EXPECT_EQ(same->getValue(), "red");

    shared_ptr<IDOMExtAttrContainer> attributes = createInstance<IDOMExtAttrContainer>(f());
    ASSERT_TRUE(attributes);
    EXPECT_FALSE(attributes->init(IDOMExtAttr::Data()));
    EXPECT_TRUE(attributes->add(first));
    EXPECT_TRUE(attributes->add(attribute("urn:b", "colour", "blue")));
    EXPECT_TRUE(attributes->add(attribute("urn:a", "size", "2")));
    EXPECT_FALSE(attributes->add(nullptr));
    EXPECT_EQ(attributes->getCount(), 3u);

    // The clone holds copies in order.
    shared_ptr<IDOMExtAttrContainer> copy = cloneAs<IDOMExtAttrContainer>(attributes, f());
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->getCount(), 3u);
    // Order is checked through the copy: the first item is a new object holding "red", and the
    // second is the one from urn:b.
    shared_ptr<IDOMExtAttrContainer::Enumerator> walk = copy->getEnumerator();
    shared_ptr<IDOMExtAttr> got;
    ASSERT_TRUE(walk->next(&got));
    EXPECT_NE(got.get(), first.get());
    EXPECT_EQ(got->getValue(), "red");
    ASSERT_TRUE(walk->next(&got));
    EXPECT_EQ(got->getNamespace(), "urn:b");

    // Removal by namespace and name, not value; a name in another namespace stays.
    EXPECT_TRUE(attributes->remove(attribute("urn:a", "colour", "any")));
    EXPECT_FALSE(attributes->remove(attribute("urn:a", "colour", "red")));
    // A size attribute exists, but in urn:a, so the pair does not match.
    EXPECT_FALSE(attributes->remove(attribute("urn:c", "size", "2")));
    EXPECT_FALSE(attributes->remove(nullptr));
    EXPECT_EQ(attributes->getCount(), 2u);
    // A new enumerator is taken after the removal. Its first item is now the urn:b attribute, so
    // the rest moved up in order.
    walk = attributes->getEnumerator();
    ASSERT_TRUE(walk->next(&got));
    EXPECT_EQ(got->getNamespace(), "urn:b");
    EXPECT_EQ(copy->getCount(), 3u);  // the copy is its own
    attributes->clear();
    EXPECT_EQ(attributes->getCount(), 0u);
}

// The set calls look for a node of the same kind and name before adding one, so repeating a call
// changes the value or option in place. Each node found afterwards is checked for siblings, since
// a second node is how a failed lookup would show.
TEST_F(JobTicketTest, ParameterInitsAndFeatureOptionsAreFoundOrAdded) {
    shared_ptr<IDOMJobTkContent> content = createInstance<IDOMJobTkContent>(f());
    content->addStandardNamespaces();
    shared_ptr<IKPLNamespace> psk = content->findNamespaceByUri(DOMNames::PrintSchemaKeywordsURI);
    shared_ptr<IKPLNamespace> psf = content->findNamespaceByUri(DOMNames::PrintSchemaFrameworkURI);
    ASSERT_TRUE(psk && psf);
    EXPECT_EQ(content->getContentInteger(), 0);

    content->setParameterInit(psk, u"JobCopiesAllDocuments", PValue(int32_t(2)));
    content->setParameterInit(psk, u"JobCopiesAllDocuments", PValue(int32_t(3)));
    // Goes from 0 to 1 with the first parameter and stays 1 after the second call, so it does not
    // count calls.
    EXPECT_EQ(content->getContentInteger(), 1);
    shared_ptr<IDOMJobTkNode> copies = content->findNode(eJobTkParameterInit, CQName(psk, u"JobCopiesAllDocuments"));
    ASSERT_TRUE(copies);
    EXPECT_EQ(copies->getNextSibling(), nullptr);  // the second call reused the node
    // The value hangs below the parameter node as its single child. The second call must replace 2
    // by 3, not place another value next to it.
    shared_ptr<IDOMJobTkValue> value = objectCast<IDOMJobTkValue>(copies->getFirstChild());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->getValue().getInt(), 3);
    EXPECT_EQ(value->getNextSibling(), nullptr);
    // The same local name in another namespace, or of another kind, is another node.
    EXPECT_FALSE(content->findNode(eJobTkParameterInit, CQName(psf, u"JobCopiesAllDocuments")));
    EXPECT_FALSE(content->findNode(eJobTkFeature, CQName(psk, u"JobCopiesAllDocuments")));
    expectKPLError([&] { content->setParameterInit(psk, u"Empty", PValue()); }, 2, nullptr, "dom\\domjobtk");

    content->setFeatureOption(psk, u"DocumentDuplex", CQName(psk, u"TwoSidedLongEdge"));
    // The second option takes the place of the first, so only TwoSidedShortEdge is left under the
    // feature.
    content->setFeatureOption(psk, u"DocumentDuplex", CQName(psk, u"TwoSidedShortEdge"));
    shared_ptr<IDOMJobTkNode> duplex = content->findNode(eJobTkFeature, CQName(psk, u"DocumentDuplex"));
    ASSERT_TRUE(duplex);
    shared_ptr<IDOMJobTkNode> option = objectCast<IDOMJobTkNode>(duplex->getFirstChild());
    ASSERT_TRUE(option);
    EXPECT_EQ(option->getNodeValue(), eJobTkOption);
    EXPECT_EQ(text(option->getNameString()), "psk:TwoSidedShortEdge");
    EXPECT_EQ(option->getNextSibling(), nullptr);  // a Feature keeps one Option
}

// The tree holds the wanted name three times: under a generic element, under a feature, and at the
// top level after both. The search must skip the first, return the second and not get as far as
// the third.
TEST_F(JobTicketTest, FindNodeSearchesTicketNodesDepthFirstInOrder) {
    shared_ptr<IDOMJobTkContent> content = createInstance<IDOMJobTkContent>(f());
    shared_ptr<IKPLNamespace> psk = content->createNamespace("psk", DOMNames::PrintSchemaKeywordsURI);
    const CQName wanted(psk, u"Wanted");
    // A generic element hides what it holds; a ticket node does not.
    shared_ptr<IDOMJobTkGenericNode> generic = createInstance<IDOMJobTkGenericNode>(f());
    generic->appendChild(node(wanted, eJobTkParameterInit));
    content->appendChild(generic);
    shared_ptr<IDOMJobTkNode> feature = node(CQName(psk, u"Feature"), eJobTkFeature);
    shared_ptr<IDOMJobTkNode> nested = node(wanted, eJobTkParameterInit);
    feature->appendChild(nested);
    content->appendChild(feature);
    // This node sits one level higher than the nested one but comes later. A search going level by
    // level would return it, so the result shows that the search goes down before it goes on.
    shared_ptr<IDOMJobTkNode> later = node(wanted, eJobTkParameterInit);
    content->appendChild(later);
    EXPECT_EQ(content->findNode(eJobTkParameterInit, wanted).get(), nested.get());
    // setParameterInit finds the nested node rather than adding one.
    content->setParameterInit(psk, u"Wanted", PValue(int32_t(5)));
    EXPECT_TRUE(objectCast<IDOMJobTkValue>(nested->getFirstChild()));
    EXPECT_FALSE(later->hasChildren());
    // An empty content gives null and no error.
    EXPECT_FALSE(createInstance<IDOMJobTkContent>(f())->findNode(eJobTkParameterInit, wanted));
}

// Duplicates are kept out by addLink alone. The list itself may hold a value twice, and removal
// takes out the first match, not each of them.
TEST_F(JobTicketTest, PageLinkManagerKeepsDistinctLinksInAList) {
    shared_ptr<IDOMPageLinkManager> links = createInstance<IDOMPageLinkManager>(f());
    ASSERT_TRUE(links);
    // Reads an enumerator to its end. A null enumerator gives an empty vector, so a missing one
    // shows up as a mismatch and not as a crash.
    auto all = [](const shared_ptr<IInputEnumRC<uint64_t>>& e) {
        std::vector<uint64_t> out;
        uint64_t v = 0;
        while (e && e->next(&v)) out.push_back(v);
        return out;
    };
    links->clearValues();  // empty stays empty
    EXPECT_EQ(links->getValueCount(), 0u);
    EXPECT_TRUE(links->addLink(5));
    EXPECT_FALSE(links->addLink(5));  // the second time changes nothing
    // The largest 64-bit value must be stored like other links and not be taken as a marker for
    // "none".
    EXPECT_TRUE(links->addLink(~uint64_t(0)));
    EXPECT_EQ(all(links->getValues()), (std::vector<uint64_t>{5, ~uint64_t(0)}));
    // The plain append does not look for the value first.
    EXPECT_TRUE(links->appendValue(5));
    EXPECT_EQ(links->getValueCount(), 3u);
    // The list is 5, max, 5. Removing 5 takes the first one and leaves max, 5; removing the last
    // match or both would give another list.
    EXPECT_TRUE(links->removeValue(5));
    EXPECT_EQ(all(links->getValues()), (std::vector<uint64_t>{~uint64_t(0), 5}));
    EXPECT_FALSE(links->removeValue(7));
    // An enumerator keeps the values after the manager is gone.
    shared_ptr<IInputEnumRC<uint64_t>> held = links->getValues();
    links.reset();
    EXPECT_EQ(all(held), (std::vector<uint64_t>{~uint64_t(0), 5}));
    shared_ptr<IDOMPageLinkManager> other = createInstance<IDOMPageLinkManager>(f());
    other->addLink(1);
    other->clearValues();
    EXPECT_TRUE(other->appendValue(2));
    EXPECT_EQ(other->getValueCount(), 1u);
}

}  // namespace
}  // namespace KPL::test
