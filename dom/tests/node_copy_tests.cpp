// Shallow and deep copies: structurally equal to the source, independent of
// it, sharing only what the records reference.
#include <set>

#include "domdump.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "domstructure.h"
#include "domtesthelpers.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"

namespace KPL::test {
namespace {

// Most checks compare either a text dump of the whole tree, for structure, or raw pointers, to
// tell a shared object from a copied one.
class NodeCopyTest : public DOMTest {
protected:
    // A page using every node kind of the DOM core.
    shared_ptr<IDOMFixedPage> buildPage() {
        shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 612, 792);
        page->setCropBox({0, 0, 600, 780});
        page->setProperty("RenderingIntent", PValue(int32_t(1)));
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), {2, 0, 0, 2, 10, 20},
                                                    makeObject<CTestGeometry>(RectTmpl<double>(0, 0, 50, 50)));
        // The order of the children matters to the tests. This group must stay the page's first
        // child, with a path ahead of the transparency group inside it, because the independence
        // test reaches them by position.
        page->appendChild(g);
        g->appendChild(makePath({1, 2, 3, 4}));
        g->getFlags()->setFlag(9, true);
        shared_ptr<IDOMTransparencyGroup> tg = IDOMTransparencyGroup::create(
            f(), {}, nullptr, 0.5f, makeObject<CTestSolidBrush>(), 3, makeSpace(eDOMColorSpaceDeviceRGB, 3), true,
            false);
        g->appendChild(tg);
        tg->appendChild(makePath({5, 5, 1, 1}, makeObject<CTestSolidBrush>()));
        shared_ptr<IDOMCanvas> canvas = createInstance<IDOMCanvas>(f());
        canvas->setOpacity(0.25f);
        canvas->setProperty("name", PValue(u"canvas"));
        page->appendChild(canvas);
        // One form with one child, placed by two instances. Copied instances go on pointing at
        // this same form, which is why a source tree and its deep copy have two nodes in common.
        shared_ptr<IDOMForm> form = IDOMForm::create(f(), {1, 0, 0, 1, 5, 5}, {0, 0, 10, 10}, nullptr);
        form->appendChild(makePath({0, 0, 10, 10}));
        canvas->appendChild(IDOMFormInstance::create(f(), form, {1, 0, 0, 1, 100, 100}));
        canvas->appendChild(IDOMFormInstance::create(f(), form, {}));
        shared_ptr<IDOMCharPathGroup> cp = createInstance<IDOMCharPathGroup>(f());
        cp->setCharPathType(1);
        cp->appendChild(makePath());
        page->appendChild(cp);
        shared_ptr<IDOMRefNode> ref = createInstance<IDOMRefNode>(f());
        // The reference node is the page's last child, so it is the one taken out when a test
        // extracts the last child.
        ref->setReference(makeObject<CTestSolidBrush>());
        page->appendChild(ref);
        return page;
    }

};

// Collects the address of each node the walk reaches, including the form behind an instance and
// the form's children. The set counts a form once even when two instances lead to it. The pointers
// are not owning, so the tree must outlive the result.
std::set<const IDOMNode*> allNodes(const shared_ptr<IDOMNode>& root) {
    std::set<const IDOMNode*> out;
    // The lambda captures nothing and gets the set through the user pointer, as the walk takes
    // both separately. Returning true lets the walk go on.
    root->walkTree([](void* u, const shared_ptr<IDOMNode>& n) {
        static_cast<std::set<const IDOMNode*>*>(u)->insert(n.get());
        return true;
    }, &out, true, true);
    return out;
}

TEST_F(NodeCopyTest, DeepCopyIsStructurallyEqualAndUncompleted) {
    shared_ptr<IDOMFixedPage> page = buildPage();
    // Taken before the page is completed, because completion shows in the dump. An uncompleted
    // copy must match this text, not the dump of the completed page.
    const KPLSysString before = dumpDOMTree(page.get());
    page->setCompletedRecursive();
    shared_ptr<IDOMNode> copy = page->cloneDeep(f());
    EXPECT_EQ(dumpDOMTree(copy.get()), before);
    EXPECT_NE(dumpDOMTree(page.get()), before);  // the source stays completed
    // Copies are new nodes, except the form, which instances share.
    std::set<const IDOMNode*> a = allNodes(page), b = allNodes(copy);
    std::vector<const IDOMNode*> common;
    // The algorithm needs both ranges sorted by the same order, which two sets of the same type
    // give without further work.
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(common));
    ASSERT_EQ(common.size(), 2u);  // the form and its child
    for (const IDOMNode* n : common) EXPECT_TRUE(n->getNodeType() == eDOMFormNode || n->getNodeType() == eDOMPathNode);
}

TEST_F(NodeCopyTest, DeepCopyIsIndependentOfItsSource) {
    shared_ptr<IDOMFixedPage> page = buildPage();
    const KPLSysString original = dumpDOMTree(page.get());
    shared_ptr<IDOMNode> copy = page->cloneDeep(f());
    // The group that buildPage appended first, now in its copied form.
    shared_ptr<IDOMGroup> copiedGroup = objectCast<IDOMGroup>(copy->getFirstChild());
    ASSERT_TRUE(copiedGroup);
    copiedGroup->setTransform({1, 0, 0, 1, 0, 0});
    copiedGroup->appendChild(makePath());
    copiedGroup->setProperty("added", PValue(int32_t(1)));
    // Changes the copy's list of children as well, after the edits to its first group, so that
    // links shared between the trees would show in the page's dump.
    copy->extractChild(copy->getLastChild());
    EXPECT_EQ(dumpDOMTree(page.get()), original);
    // And the other way round.
    const KPLSysString copied = dumpDOMTree(copy.get());
    // A null argument takes out the first child. That removes the path, so the transparency group
    // moves up to first place, and the cast in the next statement relies on it.
    page->getFirstChild()->extractChild(nullptr);
    objectCast<IDOMTransparencyGroup>(page->getFirstChild()->getFirstChild())->setOpacity(1.0f);
    EXPECT_EQ(dumpDOMTree(copy.get()), copied);
    // References held by the records are shared.
    shared_ptr<IDOMGroup> sourceGroup = objectCast<IDOMGroup>(page->getFirstChild());
    // The clip is still the same object although the copied group had its transform replaced: the
    // record is copied by value, the objects it points to are not.
    EXPECT_EQ(sourceGroup->getClip().get(), copiedGroup->getClip().get());
}

TEST_F(NodeCopyTest, ShallowCopyHasNoChildrenNoLinksAndTheSameNodeState) {
    shared_ptr<IDOMNode> parent = makeGroup(f());
    shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), {1, 0, 0, 1, 3, 4}, nullptr);
    // The source gets a parent, a child and the completed state so that their absence from the
    // copy proves something.
    parent->appendChild(g);
    g->appendChild(makePath());
    g->setProperty("p", PValue(int32_t(1)));
    g->getFlags()->setFlag(12, true);
    g->setCompleted();
    // Never read or given a value. Only its address serves, as a token that can be recognised in
    // the copy.
    int user;
    g->setUserValue(&user);
    shared_ptr<TulnOrvo::IOptionalContentDetails> details = makeObject<CTestOptionalContent>();
    // Set after completion, as the user value is; the copy is checked for both, so completing a
    // node does not block either call.
    g->setOptionalContentDetails(details);
    shared_ptr<IDOMNode> copy = g->cloneNode(f());
    EXPECT_FALSE(copy->hasChildren());
    EXPECT_FALSE(copy->getParent());
    EXPECT_FALSE(copy->isCompleted());
    EXPECT_TRUE(copy->getFlags()->getFlag(12));
    EXPECT_EQ(copy->getUserValue(), &user);
    PValue v;
    EXPECT_TRUE(copy->getProperty("p", v));
    auto cg = objectCast<IDOMGroup>(copy);
    EXPECT_EQ(cg->getTransform(), g->getTransform());
    EXPECT_EQ(cg->getOptionalContentDetails().get(), details.get());
    EXPECT_EQ(copy->getClassID(), g->getClassID());
}

TEST_F(NodeCopyTest, CopyIntoAParent) {
    shared_ptr<IDOMNode> src = makeGroup(f());
    src->appendChild(makePath());
    shared_ptr<IDOMNode> target = makeGroup(f());
    // The copy of src itself becomes the child of target, not just the children of src. That is
    // why the first child of target is expected to have children of its own.
    src->cloneDeepInto(f(), target);
    ASSERT_TRUE(target->getFirstChild());
    EXPECT_TRUE(target->getFirstChild()->hasChildren());
    expectKPLError([&] { src->cloneDeepInto(f(), nullptr); }, 16);
    // Completed only after the successful copy above, since a completed node takes no more
    // children. The second call then fails with the error for adding a child.
    target->setCompleted();
    expectKPLError([&] { src->cloneDeepInto(f(), target); }, 510, "Attempt to add child node to completed node");
}

TEST_F(NodeCopyTest, FactoryThatCannotMakeTheClassFailsTheCopy) {
    shared_ptr<IDOMNode> g = makeGroup(f());
    shared_ptr<IKPLClassFactory> empty = makeEmptyFactory();
    // Starts out non-null so that the check below can tell whether the failed clone cleared it. A
    // factory that cannot make the class leaves out empty.
    shared_ptr<IKPLObject> out = makeObject<CTestSolidBrush>();
    EXPECT_FALSE(g->clone(out, empty.get()));
    EXPECT_FALSE(out);
    // The same failure comes out in two ways: clone returns false, while cloneNode and cloneDeep
    // throw. A null factory gives cloneDeep the same error, but cloneAs reports it with code 2.
    expectKPLError([&] { g->cloneNode(empty.get()); }, 510, "Failed to clone this node", "dom\\domnode");
    expectKPLError([&] { g->cloneDeep(nullptr); }, 510, "Failed to clone this node");
    expectKPLError([&] { cloneAs<IDOMNode>(g, nullptr); }, 2);
}

TEST_F(NodeCopyTest, GroupCopySharesItsMarkedContentDetails) {
    shared_ptr<IDOMGroup> g = makeGroup(f());
    shared_ptr<TulnOrvo::IMarkedContentDetails> marked = makeObject<CTestMarkedContent>();
    g->setMarkedContentDetails(marked);
    shared_ptr<IDOMGroup> copy = cloneAs<IDOMGroup>(g, f());
    EXPECT_EQ(copy->getMarkedContentDetails().get(), marked.get());
    // The two kinds of details are held apart: setting one and copying the group must not make the
    // other appear.
    EXPECT_FALSE(copy->getOptionalContentDetails());
}

TEST_F(NodeCopyTest, FormCopyKeepsAShallowCopyOfADictionaryOrStreamOnly) {
    using namespace TulnOrvo;
    // Adds the stream classes to the test's factory ahead of the streams that are made through it
    // below.
    registerStreamClasses(f());
    // One array object, put into the dictionary only. Finding this very pointer in the copy shows
    // that the entries were not copied in depth.
    shared_ptr<IPDFObject> inner = IPDFArray::create(0, false);
    shared_ptr<IPDFDictionary> dict = IPDFDictionary::create(f(), 0);
    dict->put("Subtype", IPDFName::create(f(), "Form"));
    dict->put("Resources", inner);
    const std::string bytes = "0 0 m 1 1 l S";
    shared_ptr<IPDFStream> stream =
        IPDFStream::create(f(), IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), 0);
    stream->put("Subtype", IPDFName::create(f(), "Form"));
    // The kept field tells whether the form's copy has a PDF object at all. A form takes an array
    // or a name and returns it, but its copy drops it without failing.
    struct Case {
        const char* what;
        shared_ptr<IPDFObject> object;
        bool kept;
    } cases[] = {
        {"dictionary", dict, true},
        {"stream", stream, true},
        {"array", IPDFArray::create(1, false), false},
        {"name", IPDFName::create(f(), "Form"), false},
        {"none", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, {0, 0, 1, 1}, c.object);
        // Creating a form takes over the object as given, whatever its type; the choice by type is
        // made only when the form is copied.
        EXPECT_EQ(form->getPDFObject().get(), c.object.get());
        shared_ptr<IDOMForm> copy = cloneAs<IDOMForm>(form, f());
        shared_ptr<IPDFObject> got = copy->getPDFObject();
        if (!c.kept) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_NE(got.get(), c.object.get()) << "the copy edits its own";
        EXPECT_EQ(got->getType(), c.object->getType());
        // A stream casts to a dictionary too, so both kept kinds go through the same checks. The
        // pointer is moved from here, and got is not used again.
        auto copied = objectCast<IPDFDictionary>(std::move(got));
        ASSERT_TRUE(copied);
        // The stream was never given Resources, so a null entry is expected there, and the shared
        // array for the dictionary.
        EXPECT_EQ(copied->get("Resources").get(), c.object == dict ? inner.get() : nullptr) << "shallow";
        copied->put("Extra", IPDFInteger::create(1));
        // The entry went into the copy alone. Finding it in the source would mean that both forms
        // edit one dictionary.
        EXPECT_FALSE(objectCast<IPDFDictionary>(shared_ptr<IPDFObject>(c.object))->get("Extra"));
    }
    // A copy of the PDF object that fails fails the form's copy, leaving out alone.
    shared_ptr<IDOMForm> broken = IDOMForm::create(f(), {}, {0, 0, 1, 1}, IPDFStream::create(f(), nullptr, 0));
    // Preset with an object whose address is compared after the call. Unlike the failure caused by
    // an empty factory, which clears out, this one must leave it untouched.
    shared_ptr<IKPLObject> out = makeObject<CTestSolidBrush>();
    IKPLObject* before = out.get();
    EXPECT_FALSE(broken->clone(out, f()));
    EXPECT_EQ(out.get(), before);
}

TEST_F(NodeCopyTest, FormCopyGetsItsOwnIdentifierAndInstancesShareTheForm) {
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), {}, {0, 0, 1, 1}, nullptr);
    shared_ptr<IRCObject> structure = makeObject<CTestSolidBrush>();
    form->setStructureReference(structure);
    shared_ptr<IDOMForm> copy = cloneAs<IDOMForm>(form, f());
    // The identifier is the exception in a form's copy: it is new, while the structure reference
    // and the bounds are carried over.
    EXPECT_NE(copy->getUniqueID(), form->getUniqueID());
    EXPECT_EQ(copy->getStructureReference().get(), structure.get());
    EXPECT_EQ(copy->getBounds(false, false), form->getBounds(false, false));
    shared_ptr<IDOMFormInstance> fi = IDOMFormInstance::create(f(), form, {});
    fi->setOpacity(0.5f);
    shared_ptr<IDOMFormInstance> fiCopy = cloneAs<IDOMFormInstance>(fi, f());
    // Copying an instance does not copy its form, so a later change to the form affects both
    // instances. The opacity belongs to the instance and is copied with it.
    EXPECT_EQ(fiCopy->getForm().get(), form.get());
    EXPECT_EQ(fiCopy->getOpacity(), 0.5f);
}

TEST_F(NodeCopyTest, FixedPageCopy) {
    shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 100, 50);
    page->setBleedBox({1, 2, 3, 4});
    page->setLanguage(u"de-DE");
    shared_ptr<IDOMTransparencyGroup> group = createInstance<IDOMTransparencyGroup>(f());
    page->setPageGroup(group);
    shared_ptr<IDOMPageAnnotationManager> annotations = createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager);
    page->setAnnotationManager(annotations);
    shared_ptr<IRCObject> source = makeObject<CTestSolidBrush>();
    int user;
    page->setSourceReference(source, &user);
    shared_ptr<IDOMJobTk> ticket = createInstance<IDOMJobTk>(f());
    // The content lets the test see how deep the copy of a ticket goes: the page's copy gets a new
    // ticket, which refers to the same content object.
    ticket->setContent(createInstance<IDOMJobTkContent>(f()));
    page->setJobTicket(ticket);
    page->appendChild(makePath());
    // The page is copied while completed, and the copy must come out open for further changes.
    page->setCompleted();

    shared_ptr<IDOMFixedPage> copy = cloneAs<IDOMFixedPage>(page, f());
    ASSERT_TRUE(page->getLinkManager());  // made by the copy
    // Added after the copy was made, so a manager shared by the two pages would show 7 in both.
    page->getLinkManager()->addLink(7);
    EXPECT_FALSE(copy->getLinkManager()->containsValue(7));  // copied, not shared
    EXPECT_EQ(copy->getWidth(), 100);
    EXPECT_EQ(copy->getHeight(), 50);
    EXPECT_EQ(copy->getBleedBox(), (RectTmpl<double>(1, 2, 3, 4)));
    EXPECT_EQ(copy->getLanguage(), kplStr(u"de-DE"));
    // The page group, the annotation manager and the source reference are shared by pointer, so a
    // change made through one page is seen through the other.
    EXPECT_EQ(copy->getPageGroup().get(), group.get());
    EXPECT_EQ(copy->getAnnotationManager().get(), annotations.get());
    EXPECT_EQ(copy->getSourceReference().get(), source.get());
    EXPECT_EQ(copy->getUserValue(), &user);
    EXPECT_FALSE(copy->hasChildren());
    EXPECT_FALSE(copy->isCompleted());
    ASSERT_TRUE(copy->getJobTicket());
    EXPECT_NE(copy->getJobTicket().get(), ticket.get());
    EXPECT_EQ(copy->getJobTicket()->getContent().get(), ticket->getContent().get());
    // The owner is a pointer back to the node that holds the ticket. The new ticket must name the
    // new page, and copying must not redirect the original ticket.
    EXPECT_EQ(copy->getJobTicket()->getOwner(), copy.get());
    EXPECT_EQ(ticket->getOwner(), page.get());

    // Links are copied in order.
    page->getLinkManager()->addLink(3);
    shared_ptr<IDOMFixedPage> second = cloneAs<IDOMFixedPage>(page, f());
    shared_ptr<IInputEnumRC<uint64_t>> links = second->getLinkManager()->getValues();
    uint64_t a = 0, b = 0;
    ASSERT_TRUE(links->getNext(&a));
    ASSERT_TRUE(links->getNext(&b));
    // After the last value the call returns false and accepts a null output pointer.
    EXPECT_FALSE(links->getNext(nullptr));
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 3u);
}

// Reference nodes copy less than a group does: the group test above expects properties and the
// user value in the copy, while here only the target comes across.
TEST_F(NodeCopyTest, ReferenceNodeCopySharesTheTargetAndNoProperties) {
    shared_ptr<IDOMRefNode> ref = createInstance<IDOMRefNode>(f());
    shared_ptr<IRCObject> target = makeObject<CTestSolidBrush>();
    ref->setReference(target);
    ref->setProperty("p", PValue(int32_t(1)));
    int user;
    ref->setUserValue(&user);
    shared_ptr<IDOMRefNode> copy = cloneAs<IDOMRefNode>(ref, f());
    shared_ptr<IRCObject> got;
    EXPECT_TRUE(copy->getReference(got));
    EXPECT_EQ(got.get(), target.get());
    // With no properties on the node there is no enumerator at all, rather than an empty one.
    EXPECT_FALSE(copy->enumerateProperties());
    EXPECT_EQ(copy->getUserValue(), nullptr);
}

TEST_F(NodeCopyTest, DocumentLevelCopies) {
    shared_ptr<IDOMContentRoot> root = createInstance<IDOMContentRoot>(f());
    // A content root has a ticket as soon as it is created, with the owner already set. A fixed
    // document does not, as the check on its copy shows.
    ASSERT_TRUE(root->getJobTicket());
    EXPECT_EQ(root->getJobTicket()->getOwner(), root.get());
    shared_ptr<IDOMContentRoot> rootCopy = cloneAs<IDOMContentRoot>(root, f());
    EXPECT_NE(rootCopy->getJobTicket().get(), root->getJobTicket().get());
    EXPECT_EQ(rootCopy->getJobTicket()->getOwner(), rootCopy.get());

    shared_ptr<IDOMFixedDocument> doc = createInstance<IDOMFixedDocument>(f());
    doc->setPageCount(12);
    shared_ptr<IDOMOutline> outline = IDOMOutline::create(f());
    doc->setOutline(outline);
    shared_ptr<IDOMTarget> action = createInstance<IDOMTarget>(f(), DOMClassID::CDOMPageTarget);
    // The call returns whether the action was accepted, so a refusal fails here and not later at
    // the copy.
    EXPECT_TRUE(doc->setOpenAction(action));
    shared_ptr<IDOMFixedDocument> docCopy = cloneAs<IDOMFixedDocument>(doc, f());
    EXPECT_EQ(docCopy->getPageCount(), 12);
    shared_ptr<IDOMOutline> o;
    EXPECT_TRUE(docCopy->getOutline(o));
    // The outline and the open action are shared with the source document, while the page count is
    // a plain value.
    EXPECT_EQ(o.get(), outline.get());
    shared_ptr<IDOMTarget> t;
    EXPECT_TRUE(docCopy->getOpenAction(t));
    EXPECT_EQ(t.get(), action.get());
    EXPECT_FALSE(docCopy->getJobTicket());

    shared_ptr<IDOMDocumentSequence> seq = createInstance<IDOMDocumentSequence>(f());
    shared_ptr<IDOMMetadata> md;
    // The two getters report absence differently: missing metadata gives false, but a missing
    // source object gives true with a null pointer. For the latter, test the pointer and not the
    // result.
    EXPECT_FALSE(seq->getJobMetadata(md));
    shared_ptr<IRCObject> src;
    EXPECT_TRUE(seq->getJobSourceObject(src));
    EXPECT_FALSE(src);
    IDOMDocumentSequence::Data record;
    record.documentCount = 3;
    record.sourceObject = makeObject<CTestSolidBrush>();
    ASSERT_TRUE(seq->init(record));
    EXPECT_TRUE(seq->init(IDOMGroup::Data()));  // another kind: accepted, nothing taken
    // The count from the first record is still there, so a record of another kind does not reset
    // the sequence to defaults.
    EXPECT_EQ(seq->getDocumentCount(), 3);
    shared_ptr<IDOMDocumentSequence> seqCopy = cloneAs<IDOMDocumentSequence>(seq, f());
    EXPECT_EQ(seqCopy->getDocumentCount(), 3);
    EXPECT_TRUE(seqCopy->getJobSourceObject(src));
    // The copied sequence refers to the same source object that was handed over in the record.
    EXPECT_EQ(src.get(), record.sourceObject.get());
}

TEST_F(NodeCopyTest, TicketOwnerIsClearedWhenTheOwnerGoes) {
    // Held outside the inner block so that the ticket outlives the page.
    shared_ptr<IDOMJobTk> ticket = createInstance<IDOMJobTk>(f());
    {
        shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(f(), 1, 1);
        page->setJobTicket(ticket);
        EXPECT_EQ(ticket->getOwner(), page.get());
    }
    // The ticket does not keep its owner alive, so the page has to clear the pointer as it goes.
    // Otherwise the ticket would return the address of a destroyed page.
    EXPECT_EQ(ticket->getOwner(), nullptr);
}

}  // namespace
}  // namespace KPL::test
