// What page insertion and removal do to a document's form and outline: widgets
// joining copies of their source fields (or the loose widgets), clashing names
// renamed, fields left in place on removal; source outline entries copied with
// their parents, merged with what is there and placed by page order.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domgroup.h"
#include "domoutline.h"
#include "objectstore.h"
#include "page.h"
#include "roottest.h"
#include "tulnio.h"

namespace TulnOrvo::test {
namespace {

using Store = KPL::shared_ptr<CObjectStore>;
using Dict = KPL::shared_ptr<IPDFDictionary>;
using Obj = KPL::shared_ptr<IPDFObject>;

// Widgets and the fields' Kids both carry this document id, so widget 20 on a page and the far
// reference to object 20 in a source field mean the same object. The second id gives the target a
// form whose object 10 is not the source's object 10.
constexpr uint64_t kSourceDoc = 7;
constexpr uint64_t kOtherDoc = 8;

class DocMergeTest : public RootTest {
protected:
    Obj name(std::string_view n) { return IPDFName::create(f(), n); }
    static Obj str(std::string_view s) { return IPDFString::create(s, false, false); }
    // A far reference names the document as well as the object number, unlike the plain reference
    // storeAt makes. Fields and Kids need it because the field stores and the widgets each sit in
    // an object store of their own.
    static Obj far(uint64_t doc, int32_t number) {
        return IPDFFarReference::create(PDFFarReferenceId{doc, doc, number, 0});
    }
    static KPL::shared_ptr<IPDFArray> array(std::initializer_list<Obj> items) {
        auto a = IPDFArray::create(0, false);
        for (const Obj& o : items) a->append(o);
        return a;
    }
    Dict dict(std::initializer_list<std::pair<const char*, Obj>> entries) {
        Dict d = IPDFDictionary::create(f(), 0);
        for (const auto& [k, v] : entries) d->put(k, v);
        return d;
    }
    // Makes a new store for every object, even for two objects of one document; what ties them
    // together is the document id. The same reference is first reserved and then given to setRoot,
    // so the dictionary stands under the number the caller chose.
    Store storeAt(uint64_t doc, int32_t number, const Dict& d) {
        auto store = KPL::makeObject<CObjectStore>(f(), doc);
        KPL::shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{number, 0});
        store->reserveReference(r);
        store->setRoot(d, r);
        return store;
    }
    // Every annotation gets the same rectangle, 144 by 72 points and inside the 612 by 792 page
    // box, so tests can tell them apart only by object number and subtype.
    KPL::shared_ptr<IAnnotation> annotationAt(uint64_t doc, int32_t number, const char* subtype) {
        Dict d = dict({{"Subtype", name(subtype)}});
        auto r = array({IPDFInteger::create(72), IPDFInteger::create(648), IPDFInteger::create(216),
                        IPDFInteger::create(720)});
        d->put("Rect", r);
        auto catalog = KPL::createInstance<KPL::IDOMCatalog>(f(), KPL::DOMClassID::CDOMCatalog);
        return IAnnotation::createFromStore(root, catalog, storeAt(doc, number, d), PDFRect{0, 0, 612, 792}, 1);
    }
    KPL::shared_ptr<IWidgetAnnotation> widget(int32_t number) {
        return KPL::dynamicCast<IWidgetAnnotation>(annotationAt(kSourceDoc, number, "Widget"));
    }
    // A made page carrying the annotations.
    KPL::shared_ptr<IPage> pageWith(std::initializer_list<KPL::shared_ptr<IAnnotation>> annotations) {
        // The annotations must be on the page before it goes into a document, because appendPage
        // is the step that hands widgets to the form. A widget added afterwards stays unknown to
        // the form, which the deletion test uses.
        KPL::shared_ptr<IPage> p = IPage::create(root);
        for (const auto& a : annotations) p->addAnnotation(a);
        return p;
    }

    // The source document's form: "name" holding widgets 20 and 21; "a"
    // with kids "b" (widget 22) and "c" (widget 23).
    KPL::shared_ptr<IDocument> sourceWithForm() {
        // The list is flat and holds the kids 12 and 13 beside the top-level fields; the tree
        // comes only from Kids and from the form's Fields. The vector type is declared further
        // down in the class, which works because member function bodies see the whole class.
        CKPLVectorStores fields;
        // Objects 20 and 21 exist here only as references, with no store in the list. The form
        // still counts them as widgets of the field, so the untouched source dumps as "name[2]
        // a(b[1] c[1])".
        fields.push_back(storeAt(kSourceDoc, 10, dict({{"T", str("name")}, {"Kids", array({far(kSourceDoc, 20), far(kSourceDoc, 21)})}})));
        fields.push_back(storeAt(kSourceDoc, 11, dict({{"T", str("a")}, {"Kids", array({far(kSourceDoc, 12), far(kSourceDoc, 13)})}})));
        fields.push_back(storeAt(kSourceDoc, 12, dict({{"T", str("b")}, {"Kids", array({far(kSourceDoc, 22)})}})));
        fields.push_back(storeAt(kSourceDoc, 13, dict({{"T", str("c")}, {"Kids", array({far(kSourceDoc, 23)})}})));
        // Only 10 and 11 are named as top-level fields; 12 and 13 are reached through the Kids of
        // 11.
        Store form = storeAt(kSourceDoc, 1, dict({{"Fields", array({far(kSourceDoc, 10), far(kSourceDoc, 11)})}}));
        KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
        doc->setForm(IForm::create(root, form, fields));
        return doc;
    }
    using CKPLVectorStores = KPL::CKPLVector<KPL::shared_ptr<IPDFObjectStore>, 1>;

    // "name[w20,w21] a(b[w22] c[w23]) <w24>": fields with their widgets' object numbers, loose widgets in <>.
    static std::string dumpField(const KPL::shared_ptr<IFormField>& field) {
        // Prints the number of widgets in square brackets and the kids in round ones, recursively:
        // "name" with two widgets gives "name[2]", and "a" without widgets of its own gives
        // "a(b[1] c[1])". A field left with neither prints just its partial name.
        std::string s(std::string_view(field->getPartialName()));
        if (!field->getWidgets().empty()) {
            s += "[" + std::to_string(field->getWidgets().size()) + "]";
        }
        const auto kids = field->getKids();
        if (!kids.empty()) {
            s += "(";
            for (uint32_t i = 0; i < kids.size(); ++i) s += (i ? " " : "") + dumpField(kids[i]);
            s += ")";
        }
        return s;
    }
    static std::string dumpForm(const KPL::shared_ptr<IForm>& form) {
        // A missing form and an empty one must read differently: the first gives "no form", the
        // second an empty string.
        if (!form) return "no form";
        std::string s;
        for (const auto& field : form->getFields()) s += (s.empty() ? "" : " ") + dumpField(field);
        // The blank is added only after fields, so two loose widgets alone print "<2>" and one
        // after a field prints "name[1] <1>".
        if (!form->getWidgets().empty()) s += (s.empty() ? "<" : " <") + std::to_string(form->getWidgets().size()) + ">";
        return s;
    }
};

// Collects warnings for as long as it lives. The callback holds this object's address, so it must
// stay where it was made, and only one should be alive at a time: the destructor sets the callback
// to null and does not bring back an earlier one.
class CWarningLog {
public:
    CWarningLog() { KPL::setWarningCallback(&collect, this); }
    ~CWarningLog() { KPL::setWarningCallback(nullptr, nullptr); }
    std::vector<std::string> messages;

private:
    // Static because the callback is a plain function pointer; the log comes back through the user
    // pointer given at registration.
    static int collect(void* user, const char* function, const char* message) {
        static_cast<CWarningLog*>(user)->messages.push_back(std::string(function) + ": " + message);
        return 0;
    }
};

// --- Form update ---------------------------------------------------------------------------------

TEST_F(DocMergeTest, FormUpdateOnInsertion) {
    // Each case inserts pages carrying the given widgets (by object number),
    // in order, from the source document or from none.
    const struct {
        const char* name;
        // One inner list per page, in order of insertion, holding the object numbers of its
        // widgets. A 0 stands for a square annotation, which gives a page that has an annotation
        // but no widget.
        std::vector<std::vector<int>> pages;
        bool fromSource;
        std::string form;
    } cases[] = {
        {"a page without widgets makes no form", {{0}}, true, "no form"},
        {"without a source document widgets are loose", {{20, 22}}, false, "<2>"},
        {"a widget the source form does not know is loose", {{24}}, true, "<1>"},
        {"two pages of one field share one copy", {{20}, {21}}, true, "name[2]"},
        {"parent and kid paths are shared", {{22}, {23}}, true, "a(b[1] c[1])"},
        {"fields follow the order of insertion", {{23}, {20}, {22}}, true, "a(c[1] b[1]) name[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KPL::shared_ptr<IDocument> source = sourceWithForm();
        KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
        for (const auto& widgets : c.pages) {
            KPL::shared_ptr<IPage> p = IPage::create(root);
            // The widget is converted to the base pointer type so that both arms of the
            // conditional below have one type.
            for (int n : widgets)
                p->addAnnotation(n ? KPL::shared_ptr<IAnnotation>(widget(n)) : annotationAt(kSourceDoc, 30, "Square"));
            // Without a source the widgets 20 and 22 end up loose although their numbers match
            // fields of the source form, since the form to look them up in is the one passed here.
            doc->appendPage(p, c.fromSource ? source : nullptr);
        }
        // In the last case, page {23} brings "a" with "c", page {20} adds "name" behind it, and
        // page {22} finds the existing copy of "a" and puts "b" after "c", giving "a(c[1] b[1])
        // name[1]".
        EXPECT_EQ(dumpForm(doc->getForm()), c.form);
    }
}

TEST_F(DocMergeTest, CopiedFieldsKeepTheirIdentityAndLeaveTheSourceAlone) {
    KPL::shared_ptr<IDocument> source = sourceWithForm();
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    doc->appendPage(pageWith({widget(20)}), source);
    const auto copied = doc->getForm()->getFields();
    const auto original = source->getForm()->getFields();
    ASSERT_EQ(copied.size(), 1u);
    // The copy is another object but keeps the unique id. That id is how a later page can find the
    // copy even after its name has been changed.
    EXPECT_NE(copied[0].get(), original[0].get());
    EXPECT_EQ(copied[0]->getUniqueId(), original[0]->getUniqueId());
    // Inserting widget 20 copies the field and takes nothing from the source, whose "name" still
    // counts both widgets.
    EXPECT_EQ(dumpForm(source->getForm()), "name[2] a(b[1] c[1])");
}

TEST_F(DocMergeTest, ClashingTopLevelNameIsReplacedByAUuidOnce) {
    KPL::shared_ptr<IDocument> source = sourceWithForm();
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    // The target already has a different top-level field called "name".
    CKPLVectorStores fields;
    // This field also has object number 10 and the name "name"; only the document id differs. The
    // insertion must therefore see a different field with a clashing name, not a copy it already
    // made.
    fields.push_back(storeAt(kOtherDoc, 10, dict({{"T", str("name")}})));
    doc->setForm(IForm::create(root, storeAt(kOtherDoc, 1, dict({{"Fields", array({far(kOtherDoc, 10)})}})), fields));
    // Made after the setup, so that the count below covers just the two insertions.
    CWarningLog log;
    doc->appendPage(pageWith({widget(20)}), source);
    doc->appendPage(pageWith({widget(21)}), source);  // finds the renamed copy by identity
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0], "TulnOrvo::CDoc::updateFormAfterInsert: Duplicate partial name found; replacing.");
    const auto top = doc->getForm()->getFields();
    ASSERT_EQ(top.size(), 2u);
    // The field that was there first keeps its name and its place; the incoming copy is the one
    // renamed.
    EXPECT_EQ(std::string_view(top[0]->getPartialName()), "name");
    const std::string renamed(std::string_view(top[1]->getPartialName()));
    // The replacement is random, so only its shape can be checked: lowercase hexadecimal digits in
    // groups of 8, 4, 4, 4 and 12.
    EXPECT_TRUE(std::regex_match(renamed, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << renamed;
    // Both widgets on one field show that the second page joined the renamed copy and did not
    // start a third field.
    EXPECT_EQ(top[1]->getWidgets().size(), 2u);
}

TEST_F(DocMergeTest, InsertingTheSamePageTwiceIsRefused) {
    KPL::shared_ptr<IDocument> source = sourceWithForm();
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    KPL::shared_ptr<IPage> p = pageWith({widget(20)});
    doc->appendPage(p, source);
    // The refusal comes from the form update, when widget 20 is already in its field copy, and by
    // then the page has been inserted. Callers that catch this error find the page count raised to
    // 2 and the form unchanged.
    EXPECT_EQ(errorCodeOf([&] { doc->appendPage(p, source); }), KPL::KPL_ERR_DUPLICATE_WIDGET);
    EXPECT_EQ(doc->getNumPages(), 2u);  // the page stays inserted
    EXPECT_EQ(dumpForm(doc->getForm()), "name[1]");
}

TEST_F(DocMergeTest, DeletionTakesWidgetsOutAndLeavesTheFields) {
    KPL::shared_ptr<IDocument> source = sourceWithForm();
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    KPL::shared_ptr<IPage> first = pageWith({widget(20)});
    doc->appendPage(first, source);
    // One page with widgets of two fields, so that a single deletion has to reach both "name" and
    // "b".
    doc->appendPage(pageWith({widget(21), widget(22)}), source);
    doc->appendPage(pageWith({widget(24)}), nullptr);
    EXPECT_EQ(dumpForm(doc->getForm()), "name[2] a(b[1]) <1>");
    doc->deletePage(first);
    EXPECT_EQ(dumpForm(doc->getForm()), "name[1] a(b[1]) <1>");
    // With the first page gone, index 0 is the page carrying 21 and 22, so "name" and "b" both
    // lose their last widget. The empty fields stay in the form.
    doc->deletePageAt(0);
    EXPECT_EQ(dumpForm(doc->getForm()), "name a(b) <1>");
    doc->deletePageAt(0);
    EXPECT_EQ(dumpForm(doc->getForm()), "name a(b)");
    // A page whose widgets the form never held leaves quietly.
    KPL::shared_ptr<IDocument> plain = IDocument::create(root, nullptr);
    plain->appendPage(pageWith({annotationAt(kSourceDoc, 30, "Square")}), nullptr);
    // The form is set after the page went in and the widget is added after that, so no insertion
    // ever told the form about widget 25. Deleting the page must not fail over it.
    plain->setForm(IForm::create(root));
    plain->getPage(0)->addAnnotation(widget(25));
    EXPECT_EQ(errorCodeOf([&] { plain->deletePageAt(0); }), 0);
    EXPECT_EQ(plain->getNumPages(), 0u);
}

// --- Outline merge -------------------------------------------------------------------------------

class OutlineMergeTest : public DocMergeTest {
protected:
    // The zoom is a parameter so that two targets can name the same page and differ in that value
    // alone.
    KPL::shared_ptr<KPL::IDOMTarget> pageTarget(uint64_t pageId, double zoom = 1.0) {
        auto t = KPL::createInstance<KPL::IDOMPageRectTarget>(f(), KPL::DOMClassID::CDOMPageRectTarget);
        t->setPage(pageId);
        t->setFitKind(1);
        t->setZoom(zoom);
        return t;
    }
    // The number is only stored as a pointer value and compared with the user value of nodes on
    // the pages; it is not an address and must not be dereferenced.
    KPL::shared_ptr<KPL::IDOMTarget> internalTarget(uintptr_t id) {
        auto t = KPL::createInstance<KPL::IDOMInternalTarget>(f(), KPL::DOMClassID::CDOMInternalTarget);
        t->setTarget(reinterpret_cast<void*>(id));
        return t;
    }
    // A null target makes a heading, an entry that can enter another outline only as the parent of
    // one that matches.
    KPL::shared_ptr<KPL::IDOMOutlineEntry> entry(const char16_t* description, KPL::shared_ptr<KPL::IDOMTarget> target) {
        KPL::IDOMOutlineEntry::Data d;
        d.description = description;
        d.target = std::move(target);
        return KPL::IDOMOutlineEntry::create(f(), &d);
    }
    // Appends a node of the entry under the parent; returns it.
    KPL::shared_ptr<KPL::IDOMOutlineTreeNode> add(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& parent,
                                                   const KPL::shared_ptr<KPL::IDOMOutlineEntry>& e) {
        KPL::shared_ptr<KPL::IDOMOutlineTreeNode> node = KPL::IDOMOutlineNode::create(f());
        node->setValue(e);
        // EXPECT rather than ASSERT, because the fatal kind returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(parent->appendChild(node));
        return node;
    }
    static KPL::shared_ptr<KPL::IDOMOutlineTreeNode> rootOf(const KPL::shared_ptr<KPL::IDOMOutline>& o) {
        return o->getTree()->getRoot();
    }
    KPL::shared_ptr<KPL::IDOMOutline> outline() { return KPL::IDOMOutline::create(f()); }
    // The source holds an outline but no pages. Matching works all the same, because the merge
    // compares the targets with the inserted page itself.
    KPL::shared_ptr<IDocument> sourceWith(const KPL::shared_ptr<KPL::IDOMOutline>& o) {
        KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
        doc->setOutline(o);
        return doc;
    }
    // "A(B C)": descriptions, children in brackets.
    static std::string dump(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& node) {
        std::string s;
        // The node passed in is not printed, only what stands under it, so calling this on the
        // root gives the top-level entries. It recurses once per level and suits shallow outlines
        // only.
        for (uint32_t i = 0; i < node->getChildCount(); ++i) {
            auto child = node->getChild(i);
            KPL::shared_ptr<KPL::IDOMOutlineEntry> e;
            child->getValue(e);
            std::u16string d;
            e->getDescription(d);
            // Narrows each UTF-16 unit to a char, so descriptions in these tests have to be ASCII.
            s += (i ? " " : "") + std::string(d.begin(), d.end());
            if (child->getChildCount()) s += "(" + dump(child) + ")";
        }
        return s;
    }
    static std::string dump(const KPL::shared_ptr<IDocument>& doc) {
        KPL::shared_ptr<KPL::IDOMOutline> o = doc->getOutline();
        // Keeps a document without an outline apart from one whose outline is empty, which dumps
        // as an empty string.
        return o ? dump(rootOf(o)) : "no outline";
    }
};

TEST_F(OutlineMergeTest, SourceWithoutOutlineMakesNone) {
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    doc->appendPage(IPage::create(root), IDocument::create(root, nullptr));
    EXPECT_FALSE(doc->getOutline());
    // Without a source document nothing is merged.
    doc->appendPage(IPage::create(root), nullptr);
    EXPECT_FALSE(doc->getOutline());
}

TEST_F(OutlineMergeTest, FirstInsertionMakesAnUndeterminedOutlineEvenWhenNothingMatches) {
    KPL::shared_ptr<KPL::IDOMOutline> theirs = outline();
    // The id belongs to no page here, so nothing of this outline can match the inserted page.
    add(rootOf(theirs), entry(u"elsewhere", pageTarget(123456789)));
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    doc->appendPage(IPage::create(root), sourceWith(theirs));
    // The outline is made because the source has one, whether or not any entry is taken over;
    // "und" is the standard language code for undetermined.
    ASSERT_TRUE(doc->getOutline());
    std::u16string language;
    EXPECT_TRUE(doc->getOutline()->getLanguage(language));
    EXPECT_EQ(language, u"und");
    EXPECT_EQ(dump(doc), "");
}

TEST_F(OutlineMergeTest, EntriesComeWithTheirParentsAndMerge) {
    KPL::shared_ptr<IPage> p1 = IPage::create(root), p2 = IPage::create(root), p3 = IPage::create(root);
    // An element on p3 named by an internal target (its node's user value).
    auto node = KPL::createInstance<KPL::IDOMGroup>(f(), KPL::DOMClassID::CDOMGroup);
    // The same value 0x77 is given to the internal target below, and the node must be in p3's
    // content for the entry "I" to match that page.
    node->setUserValue(reinterpret_cast<void*>(uintptr_t(0x77)));
    p3->getContent()->appendChild(node);

    KPL::shared_ptr<KPL::IDOMOutline> theirs = outline();
    // "A" has no target of its own, so it can arrive only because "B" or "C" beneath it matches.
    auto a = add(rootOf(theirs), entry(u"A", nullptr));
    auto b = entry(u"B", pageTarget(p1->getPageId()));
    add(a, b);
    add(a, entry(u"C", pageTarget(p2->getPageId())));
    add(rootOf(theirs), entry(u"X", pageTarget(p1->getPageId())));
    add(rootOf(theirs), entry(u"X", pageTarget(p2->getPageId())));
    add(rootOf(theirs), entry(u"X", pageTarget(p2->getPageId(), 2.0)));
    add(rootOf(theirs), entry(u"I", internalTarget(0x77)));
    KPL::shared_ptr<IDocument> source = sourceWith(theirs);

    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    // From p1's insertion come "B" with its parent "A", and the first "X"; "C" and the other two
    // "X" point at p2 and wait.
    doc->appendPage(p1, source);
    EXPECT_EQ(dump(doc), "A(B) X");
    // The "A" already there is reused and "C" joins "B" under it, while the two further "X" become
    // nodes of their own.
    doc->appendPage(p2, source);
    // Same description, other targets: kept apart (also when only the zoom differs).
    EXPECT_EQ(dump(doc), "A(B C) X X X");
    doc->appendPage(p1, source);  // the same page again adds nothing
    EXPECT_EQ(dump(doc), "A(B C) X X X");
    doc->appendPage(p3, source);
    EXPECT_EQ(dump(doc), "A(B C) X X X I");
    // The outline holds the source's entries themselves.
    KPL::shared_ptr<KPL::IDOMOutlineEntry> held;
    rootOf(doc->getOutline())->getChild(0)->getChild(0)->getValue(held);
    // Nodes are made anew but the entry is the same object in both outlines, so a change to it
    // through one shows in the other.
    EXPECT_EQ(held.get(), b.get());
}

TEST_F(OutlineMergeTest, NewNodesArePlacedByFirstPageIndex) {
    std::vector<KPL::shared_ptr<IPage>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(IPage::create(root));
    KPL::shared_ptr<KPL::IDOMOutline> theirs = outline();
    const char16_t* names[] = {u"P0", u"P1", u"P2", u"P3"};
    for (int i = 0; i < 4; ++i) {
        // The page's entry sits under a heading without target: placement looks into the subtree.
        auto heading = add(rootOf(theirs), entry(names[i], nullptr));
        add(heading, entry(u"here", pageTarget(pages[size_t(i)]->getPageId())));
    }
    KPL::shared_ptr<IDocument> source = sourceWith(theirs);
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    // The target's outline already has a node that points at no page: it sorts last.
    KPL::shared_ptr<KPL::IDOMOutline> ours = outline();
    add(rootOf(ours), entry(u"Z", pageTarget(987654321)));
    doc->setOutline(ours);
    // The pages go in as 3, 0, 1, 2, and page 3 moves from index 0 to index 3 on the way. Each new
    // node must be placed by where the pages stand at that moment for the headings to end up in
    // page order with "Z" last.
    doc->insertPage(pages[3], 0, source);
    doc->insertPage(pages[0], 0, source);
    doc->insertPage(pages[1], 1, source);
    doc->insertPage(pages[2], 2, source);
    EXPECT_EQ(dump(doc), "P0(here) P1(here) P2(here) P3(here) Z");
}

TEST_F(OutlineMergeTest, SiblingNamingAnElementNoPageHoldsIs102) {
    KPL::shared_ptr<IPage> p = IPage::create(root);
    KPL::shared_ptr<KPL::IDOMOutline> theirs = outline();
    add(rootOf(theirs), entry(u"new", pageTarget(p->getPageId())));
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    KPL::shared_ptr<KPL::IDOMOutline> ours = outline();
    // Placing "new" means finding the first page of its sibling "lost", and no page holds an
    // element with the value 0x4242. An unknown page id merely sorts last in the test above, but
    // an unknown element is an error.
    add(rootOf(ours), entry(u"lost", internalTarget(0x4242)));
    doc->setOutline(ours);
    EXPECT_EQ(errorCodeOf([&] { doc->appendPage(p, sourceWith(theirs)); }), KPL::KPL_ERR_TARGET_NOT_FOUND);
    EXPECT_EQ(doc->getNumPages(), 1u);  // the page stays inserted
}

// Takes a chain of single children apart from the bottom, so that releasing
// it does not nest one destructor per level.
void dismantle(const KPL::shared_ptr<KPL::IDOMOutlineTreeNode>& top) {
    // The vector keeps every node of the chain alive, so cutting a link frees nothing yet.
    std::vector<KPL::shared_ptr<KPL::IDOMOutlineTreeNode>> chain{top};
    while (chain.back()->getChildCount()) chain.push_back(chain.back()->getChild(0));
    // For a chain of three, i runs 2 then 1: the lowest node is cut from the middle one, then the
    // middle one from the top. When the vector goes, each node is released without children.
    for (size_t i = chain.size(); i-- > 1;) chain[i - 1]->extractChild(0);
}

TEST_F(OutlineMergeTest, DeeplyNestedSourceOutlineIsMergedWithoutRecursion) {
    constexpr int kDepth = 10000;
    KPL::shared_ptr<IPage> p = IPage::create(root);
    KPL::shared_ptr<KPL::IDOMOutline> theirs = outline();
    KPL::shared_ptr<KPL::IDOMOutlineTreeNode> at = rootOf(theirs);
    // Only the deepest entry has a target, so all 10000 levels have to come along as its parents.
    for (int i = 0; i < kDepth; ++i) at = add(at, entry(u"level", i + 1 == kDepth ? pageTarget(p->getPageId()) : nullptr));
    at = nullptr;
    KPL::shared_ptr<IDocument> doc = IDocument::create(root, nullptr);
    doc->appendPage(p, sourceWith(theirs));
    int depth = 0;
    // A loop rather than dump, which would recurse 10000 levels deep.
    for (auto n = rootOf(doc->getOutline()); n->getChildCount(); n = n->getChild(0)) ++depth;
    EXPECT_EQ(depth, kDepth);
    // Both outlines are this deep, so both are taken apart before the local pointers release them.
    dismantle(rootOf(doc->getOutline()));
    dismantle(rootOf(theirs));
}

}  // namespace
}  // namespace TulnOrvo::test
