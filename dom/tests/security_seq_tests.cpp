// The PDF security records, the DOM holder, and the sequential reader and
// writer: their events on finished and growing trees, the producer's steps
// interleaved with the reader's on one thread, and a page built on one
// thread while another reads it.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "domclassids.h"
#include "dompage.h"
#include "domsecurity.h"
#include "domseq.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

class SeqTest : public DOMTest {
protected:
    shared_ptr<IDOMSeqReader> reader(const shared_ptr<IDOMNode>& root) {
        auto r = createInstance<IDOMSeqReader>(f(), DOMClassID::CDOMSeqReader);
        EXPECT_TRUE(r && r->setRoot(root));
        return r;
    }
    shared_ptr<IDOMSeqWriter> writer(const shared_ptr<IDOMNode>& root) {
        auto w = createInstance<IDOMSeqWriter>(f(), DOMClassID::CDOMSeqWriter);
        EXPECT_TRUE(w && w->setRoot(root));
        w->setClassFactory(f());
        return w;
    }
    shared_ptr<IDOMNode> group() { return makeGroup(f()); }
    static shared_ptr<IDOMNode> leaf() { return makePath(); }
    static shared_ptr<IDOMNode> done(shared_ptr<IDOMNode> n) {
        n->setCompleted();
        return n;
    }
};

// One call of next, as text: "enter 3", "leaf 1", "leave 0", "not yet", "done".
std::string step(IDOMSeqReader& r, const std::vector<const IDOMNode*>& names) {
    shared_ptr<IDOMNode> node;
    int32_t event = -1;
    const int32_t status = r.next(node, event);
    if (status == IDOMSeqReader::eNotYet) return "not yet";
    if (status == IDOMSeqReader::eDone) return "done";
    std::string name = "?";
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == node.get()) name = std::to_string(i);
    const char* kind = event == IDOMSeqReader::eEnter ? "enter " : event == IDOMSeqReader::eLeaf ? "leaf " : "leave ";
    return kind + name;
}

TEST(SecurityInfo, RecordsAndTheirDefaults) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    auto standard = createInstance<IDOMStandardPDFSecurityInfo>(f.get(), DOMClassID::IDOMPDFSecurityInfo);
    auto publicKey = createInstance<IDOMStandardPDFSecurityInfo>(f.get(), DOMClassID::CDOMPublicKeyPDFSecurityInfo);
    ASSERT_TRUE(standard && publicKey);
    EXPECT_FALSE(objectCast<IDOMPublicKeyPDFSecurityInfo>(standard));
    EXPECT_TRUE(objectCast<IDOMPublicKeyPDFSecurityInfo>(publicKey));
    // Both report the identifier the standard one is made under.
    EXPECT_EQ(standard->getClassID(), DOMClassID::IDOMPDFSecurityInfo);
    EXPECT_EQ(publicKey->getClassID(), DOMClassID::IDOMPDFSecurityInfo);

    IDOMStandardPDFSecurityInfo::Data s;
    s.password = "user";
    s.permissions = -3904;  // 0xFFFFF0C0: printing and more, not bit 1 either
    s.version = 2;
    s.revision = 3;
    s.keyLength = 128;
    s.ownerAccess = false;
    s.encryptMetadata = true;
    IDOMPublicKeyPDFSecurityInfo::Data pk;
    pk.handlerName = "Adobe.PubSec";
    pk.permissions = 2;
    pk.version = 4;
    pk.revision = 3;
    pk.encryptMetadata = true;

    struct Row {
        const char* name;
        shared_ptr<IDOMStandardPDFSecurityInfo> info;
        const char* handler;
        int32_t version, keyLength, revision;
        const char* password;
        bool encryptMetadata, owner;
        uint32_t permissions;
    };
    auto made = [&](const CClassID& id, const CClassParams& record) {
        auto info = createInstance<IDOMStandardPDFSecurityInfo>(f.get(), id, &record);
        EXPECT_TRUE(info);
        return info;
    };
    IDOMPublicKeyPDFSecurityInfo::Data pkNoOwner = pk;
    pkNoOwner.permissions = -3904;
    IDOMStandardPDFSecurityInfo::Data owner = s;
    owner.ownerAccess = true;
    const Row rows[] = {
        {"standard, new", standard, "Standard", 0, 40, 0, "", false, false, 0},
        {"public key, new", publicKey, "", 0, 128, 0, "", false, false, 0},
        {"standard", made(DOMClassID::IDOMPDFSecurityInfo, s), "Standard", 2, 128, 3, "user", true, false, 0xFFFFF0C0},
        {"standard, owner", made(DOMClassID::IDOMPDFSecurityInfo, owner), "Standard", 2, 128, 3, "user", true, true,
         0xFFFFF0C0},
        {"public key, permissions 2", made(DOMClassID::CDOMPublicKeyPDFSecurityInfo, pk), "Adobe.PubSec", 4, 128, 3,
         "", true, true, 2},
        {"public key, bit 1 clear", made(DOMClassID::CDOMPublicKeyPDFSecurityInfo, pkNoOwner), "Adobe.PubSec", 4, 128,
         3, "", true, false, 0xFFFFF0C0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(r.info);
        EXPECT_EQ(r.info->getHandlerName(), r.handler);
        EXPECT_EQ(r.info->getVersion(), r.version);
        EXPECT_EQ(r.info->getKeyLength(), r.keyLength);
        EXPECT_EQ(r.info->getRevision(), r.revision);
        EXPECT_EQ(r.info->getPassword(), r.password);
        EXPECT_EQ(r.info->getEncryptMetadata(), r.encryptMetadata);
        EXPECT_EQ(r.info->hasOwnerAccess(), r.owner);
        EXPECT_EQ(r.info->getPermissions(), r.permissions);
        shared_ptr<IKPLObject> copy;
        EXPECT_FALSE(r.info->clone(copy, f.get()));
    }
    // Each takes its own record only.
    EXPECT_FALSE(standard->init(pk));
    EXPECT_FALSE(publicKey->init(s));
    EXPECT_FALSE(createInstance<IKPLObject>(f.get(), DOMClassID::IDOMPDFSecurityInfo, &pk));
}

TEST(DOMHolder, HoldsTwoObjects) {
    shared_ptr<IKPLClassFactory> f = makeFactory();
    auto dom = createInstance<IDOM>(f.get(), DOMClassID::CDOM);
    ASSERT_TRUE(dom);
    int32_t a = 1, b = 2, c = 3;
    dom->getVersion(a, b, c);
    EXPECT_EQ(a | b | c, 0);
    shared_ptr<IKPLObject> out;
    EXPECT_FALSE(dom->getFirst(out));
    EXPECT_FALSE(dom->getSecond(out));
    auto one = createInstance<IKPLObject>(f.get(), DOMClassID::CDOMJobTk);
    auto two = createInstance<IKPLObject>(f.get(), DOMClassID::CDOMJobTk);
    EXPECT_TRUE(dom->setFirst(one));
    EXPECT_TRUE(dom->setSecond(two));
    EXPECT_FALSE(dom->setFirst(nullptr));
    ASSERT_TRUE(dom->getFirst(out));
    EXPECT_EQ(out.get(), one.get());
    ASSERT_TRUE(dom->getSecond(out));
    EXPECT_EQ(out.get(), two.get());
    EXPECT_FALSE(dom->init(IDOMStandardPDFSecurityInfo::Data()));
    EXPECT_FALSE(dom->clone(out, f.get()));
}

TEST_F(SeqTest, FinishedTreesGiveTheirEvents) {
    // A completed root with two completed leaves.
    shared_ptr<IDOMNode> root = group(), a = done(leaf()), b = done(leaf());
    root->appendChild(a);
    root->appendChild(b);
    root->setCompleted();
    auto r = reader(root);
    const std::vector<const IDOMNode*> names{root.get(), a.get(), b.get()};
    for (const char* expected : {"leaf 1", "leaf 2", "leave 0", "done", "done"}) EXPECT_EQ(step(*r, names), expected);

    // Nesting, an empty group, and a completed root without children.
    shared_ptr<IDOMNode> top = group(), g1 = group(), g2 = group(), l1 = leaf(), l2 = leaf(), l3 = leaf();
    top->appendChild(g1);
    g1->appendChild(l1);
    g1->appendChild(g2);
    g1->appendChild(l2);
    top->appendChild(l3);
    top->setCompletedRecursive();
    const std::vector<const IDOMNode*> n2{top.get(), g1.get(), g2.get(), l1.get(), l2.get(), l3.get()};
    auto r2 = reader(top);
    for (const char* expected :
         {"enter 1", "leaf 3", "leaf 2", "leaf 4", "leave 1", "leaf 5", "leave 0", "done"})
        EXPECT_EQ(step(*r2, n2), expected);
    auto r3 = reader(done(group()));
    EXPECT_EQ(step(*r3, {}), "leave ?");
    EXPECT_EQ(step(*r3, {}), "done");

    // A reader with nothing to read.
    auto unbound = createInstance<IDOMSeqReader>(f(), DOMClassID::CDOMSeqReader);
    EXPECT_EQ(step(*unbound, {}), "done");
    EXPECT_FALSE(unbound->setRoot(nullptr));
    unbound->setFlag(0x100);
    EXPECT_FALSE(unbound->getFlag());  // the low byte
    unbound->setFlag(1);
    EXPECT_TRUE(unbound->getFlag());
}

TEST_F(SeqTest, AGrowingTreeIsReadAsItIsFinished) {
    shared_ptr<IDOMNode> root = group(), c = group();
    root->appendChild(c);
    auto r = reader(root);
    const std::vector<const IDOMNode*> names{root.get(), c.get()};
    EXPECT_EQ(step(*r, names), "enter 1");
    EXPECT_EQ(step(*r, names), "not yet");
    EXPECT_EQ(step(*r, names), "not yet");
    c->setCompleted();
    EXPECT_EQ(step(*r, names), "leave 1");
    EXPECT_EQ(step(*r, names), "not yet");
    root->setCompleted();
    EXPECT_EQ(step(*r, names), "leave 0");
    EXPECT_EQ(step(*r, names), "done");
}

TEST_F(SeqTest, WriterStepsInterleavedWithReaderSteps) {
    // The producer writes a page one event at a time; between its steps the
    // reader reports what is finished and waits ("not yet") for the rest.
    shared_ptr<IDOMNode> page = IDOMFixedPage::create(f(), 100, 100);
    shared_ptr<IDOMNode> g = group(), inner = group(), p1 = leaf(), p2 = leaf(), p3 = leaf();
    auto w = writer(page);
    auto r = reader(page);
    const std::vector<const IDOMNode*> names{page.get(), g.get(), inner.get(), p1.get(), p2.get(), p3.get()};
    const struct {
        std::function<int32_t()> write;  // empty: the reader only
        std::vector<std::string> reads;
    } steps[] = {
        {nullptr, {"not yet"}},
        {([&] { return w->write(g, IDOMSeqReader::eEnter, false); }),
         {"enter 1", "not yet"}},
        {([&] { return w->write(p1, IDOMSeqReader::eLeaf, false); }),
         {"leaf 3", "not yet"}},
        {([&] { return w->write(inner, IDOMSeqReader::eEnter, false); }),
         {"enter 2", "not yet"}},
        {([&] { return w->write(nullptr, IDOMSeqReader::eLeave, false); }),
         {"leave 2", "not yet"}},
        {([&] { return w->write(p2, IDOMSeqReader::eLeaf, false); }),
         {"leaf 4", "not yet"}},
        {([&] { return w->write(nullptr, IDOMSeqReader::eLeave, false); }),
         {"leave 1", "not yet"}},
        {([&] { return w->write(p3, IDOMSeqReader::eLeaf, false); }),
         {"leaf 5", "not yet"}},
        {([&] { return w->write(nullptr, IDOMSeqReader::eLeave, false); }),
         {"leave 0", "done"}},
    };
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        if (s.write) {
            EXPECT_EQ(s.write(), 0);
        }
        for (const std::string& expected : s.reads) EXPECT_EQ(step(*r, names), expected);
    }
    EXPECT_EQ(childrenOf(page.get()), (std::vector<IDOMNode*>{g.get(), p3.get()}));
    EXPECT_EQ(childrenOf(g.get()), (std::vector<IDOMNode*>{p1.get(), inner.get(), p2.get()}));
}

TEST_F(SeqTest, RemovingNodesDuringTheWalk) {
    shared_ptr<IDOMNode> root = group(), a = done(leaf()), b = done(leaf()), g = group(), c = done(leaf()),
                         d = done(leaf());
    root->appendChild(a);
    root->appendChild(b);
    root->appendChild(g);
    g->appendChild(c);
    root->appendChild(d);
    auto r = reader(root);
    const std::vector<const IDOMNode*> names{root.get(), a.get(), b.get(), g.get(), c.get(), d.get()};
    EXPECT_EQ(step(*r, names), "leaf 1");
    // The leaf just reported goes; the walk goes on with its sibling.
    EXPECT_TRUE(r->remove(a));
    EXPECT_FALSE(a->getParent());
    EXPECT_EQ(step(*r, names), "leaf 2");
    EXPECT_EQ(step(*r, names), "enter 3");
    // The group being visited is not completed: it stays.
    EXPECT_FALSE(r->remove(g));
    EXPECT_EQ(step(*r, names), "leaf 4");
    g->setCompleted();
    // Removing the group being visited goes back to its parent.
    EXPECT_TRUE(r->remove(g));
    EXPECT_EQ(step(*r, names), "leaf 5");
    EXPECT_EQ(step(*r, names), "not yet");
    root->setCompleted();
    EXPECT_EQ(step(*r, names), "leave 0");
    EXPECT_EQ(childrenOf(root.get()), (std::vector<IDOMNode*>{b.get(), d.get()}));
    // Removing the root ends the walk and leaves the tree.
    auto again = reader(root);
    EXPECT_TRUE(again->remove(root));
    EXPECT_EQ(step(*again, names), "done");
    EXPECT_EQ(childrenOf(root.get()).size(), 2u);
}

TEST_F(SeqTest, WriterBuildsCompletesAndCopies) {
    shared_ptr<IDOMNode> root = group(), n1 = group(), n2 = leaf();
    auto w = writer(root);
    EXPECT_EQ(w->write(n1, IDOMSeqReader::eEnter, false), 0);
    EXPECT_EQ(w->write(n2, IDOMSeqReader::eLeaf, false), 0);
    EXPECT_EQ(w->write(nullptr, IDOMSeqReader::eLeave, false), 0);
    EXPECT_EQ(w->write(nullptr, IDOMSeqReader::eLeave, false), 0);
    EXPECT_EQ(childrenOf(root.get()), (std::vector<IDOMNode*>{n1.get()}));
    EXPECT_EQ(childrenOf(n1.get()), (std::vector<IDOMNode*>{n2.get()}));
    EXPECT_TRUE(root->isCompleted() && n1->isCompleted() && n2->isCompleted());
    // The free-standing root was left: nothing is being filled.
    EXPECT_EQ(w->write(leaf(), IDOMSeqReader::eLeaf, false), -1);
    shared_ptr<IDOMNode> got;
    EXPECT_TRUE(w->getRoot(got));
    EXPECT_EQ(got.get(), root.get());

    // Into a completed root: 2, and nothing added.
    auto full = writer(done(group()));
    EXPECT_EQ(full->write(leaf(), IDOMSeqReader::eLeaf, false), 2);

    // Copies: an entered node and a leaf that belongs elsewhere are copied;
    // an entered copy that cannot be made is -1 with the tree unchanged.
    shared_ptr<IDOMNode> target = group(), elsewhere = group(), owned = leaf(), source = group();
    elsewhere->appendChild(owned);
    auto cw = writer(target);
    EXPECT_EQ(cw->write(source, IDOMSeqReader::eEnter, true), 0);
    EXPECT_EQ(cw->write(owned, IDOMSeqReader::eLeaf, true), 0);
    ASSERT_EQ(childrenOf(target.get()).size(), 1u);
    IDOMNode* entered = childrenOf(target.get())[0];
    EXPECT_NE(entered, source.get());
    EXPECT_FALSE(source->getParent());
    ASSERT_EQ(childrenOf(entered).size(), 1u);
    EXPECT_NE(childrenOf(entered)[0], owned.get());
    EXPECT_TRUE(childrenOf(entered)[0]->isCompleted());
    EXPECT_EQ(owned->getParent().get(), elsewhere.get());
    EXPECT_FALSE(owned->isCompleted());
    // A free leaf is taken as it is, even with the copy flag.
    shared_ptr<IDOMNode> free = leaf();
    EXPECT_EQ(cw->write(free, IDOMSeqReader::eLeaf, true), 0);
    EXPECT_EQ(free->getParent().get(), entered);
    shared_ptr<IKPLClassFactory> empty = makeEmptyFactory();  // makes no copies
    cw->setClassFactory(empty.get());
    EXPECT_EQ(cw->write(group(), IDOMSeqReader::eEnter, true), -1);
    EXPECT_EQ(childrenOf(entered).size(), 2u);
    // Any other event changes nothing.
    EXPECT_EQ(cw->write(leaf(), 7, false), 0);
    EXPECT_EQ(childrenOf(entered).size(), 2u);
    auto unbound = createInstance<IDOMSeqWriter>(f(), DOMClassID::CDOMSeqWriter);
    EXPECT_EQ(unbound->write(leaf(), IDOMSeqReader::eLeaf, false), -1);
    EXPECT_FALSE(unbound->setRoot(nullptr));
}

// The events a finished tree gives, written out by recursion.
void expectedEvents(const IDOMNode* node, std::vector<std::pair<const IDOMNode*, int32_t>>& out, bool isRoot) {
    if (!isRoot && !node->hasChildren()) {
        out.emplace_back(node, IDOMSeqReader::eLeaf);
        return;
    }
    if (!isRoot) out.emplace_back(node, IDOMSeqReader::eEnter);
    for (const IDOMNode* child : childrenOf(node)) expectedEvents(child, out, false);
    out.emplace_back(node, IDOMSeqReader::eLeave);
}

TEST_F(SeqTest, APageBuiltOnOneThreadIsReadOnAnother) {
    // The producer appends groups and paths through the writer while the
    // consumer polls; what the consumer leaves or reports as a leaf must be
    // completed, and its events must be those of the finished page.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        shared_ptr<IDOMNode> page = IDOMFixedPage::create(f(), 100, 100);
        auto w = writer(page);
        auto r = reader(page);
        // Made up front: the factory is not what the threads share.
        std::vector<shared_ptr<IDOMNode>> groups, paths;
        for (int i = 0; i < 300; ++i) groups.push_back(group());
        for (int i = 0; i < 1500; ++i) paths.push_back(leaf());

        std::thread producer([&] {
            size_t g = 0, p = 0;
            int depth = 0;
            for (int i = 0; p < paths.size(); ++i) {
                const int choice = (i * 7919) % 10;
                if (choice < 2 && g < groups.size() && depth < 12) {
                    // A group gets a child at once: an empty one would be
                    // entered or reported as a leaf by the timing.
                    w->write(groups[g++], IDOMSeqReader::eEnter, false);
                    w->write(paths[p++], IDOMSeqReader::eLeaf, false);
                    ++depth;
                } else if (choice < 4 && depth > 0) {
                    w->write(nullptr, IDOMSeqReader::eLeave, false);
                    --depth;
                } else {
                    w->write(paths[p++], IDOMSeqReader::eLeaf, false);
                }
            }
            for (; depth >= 0; --depth) w->write(nullptr, IDOMSeqReader::eLeave, false);
        });
        std::vector<std::pair<const IDOMNode*, int32_t>> seen;
        bool allCompleted = true;
        for (;;) {
            shared_ptr<IDOMNode> node;
            int32_t event = -1;
            const int32_t status = r->next(node, event);
            if (status == IDOMSeqReader::eDone) break;
            if (status == IDOMSeqReader::eNotYet) {
                std::this_thread::yield();
                continue;
            }
            if (event != IDOMSeqReader::eEnter && !node->isCompleted()) allCompleted = false;
            seen.emplace_back(node.get(), event);
        }
        producer.join();
        EXPECT_TRUE(allCompleted);
        std::vector<std::pair<const IDOMNode*, int32_t>> expected;
        expectedEvents(page.get(), expected, true);
        EXPECT_EQ(seen.size(), expected.size());
        EXPECT_TRUE(seen == expected);
    }
}

}  // namespace
}  // namespace KPL::test
