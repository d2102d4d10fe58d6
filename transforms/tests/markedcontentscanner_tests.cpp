// The marked-content scanner over DOM pages tagged with the elements of a
// structure tree made from generated stores.
#include "domclassids.h"
#include "markedcontentscanner.h"
#include "domcatalog.h"
#include "objectstore.h"
#include "objectstoredict.h"
#include "pdfinteractive.h"
#include "pdfstructure.h"
#include "pvalue.h"
#include "transformtest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

// Used both in the far references and as the id of the generated stores. The two must agree, or
// the references would not lead to the elements in those stores.
constexpr uint64_t kFile = 7;

PDFFarReferenceId record(int32_t n) { return PDFFarReferenceId{kFile, kFile, n, 0}; }
shared_ptr<IPDFObject> far(int32_t n) { return IPDFFarReference::create(record(n)); }
// Makes a reference by number alone, without asking whether such an element exists. The tests use
// 99 for an element that tree() does not hold.
shared_ptr<IStructureElementReference> refOf(int32_t n) {
    return CPdfObjectReference<IStructureElementReference>::create(record(n));
}

// Wraps one dictionary as the root of a store of its own, under object number n and generation 0.
// The number is reserved before setRoot uses the reference, so that the root gets exactly this
// number and far(n) can name it.
shared_ptr<IPDFObjectStore> storeAt(int32_t n, const shared_ptr<IPDFDictionary>& d) {
    auto s = makeObject<CObjectStore>(f(), kFile);
    shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{n, 0});
    s->reserveReference(r);
    s->setRoot(d, r);
    return s;
}
shared_ptr<IPDFDictionary> dict(std::initializer_list<std::pair<const char*, shared_ptr<IPDFObject>>> entries) {
    shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 0);
    for (const auto& [k, v] : entries) d->put(k, v);
    return d;
}
shared_ptr<IPDFObject> name(const char* n) { return IPDFName::create(f(), n); }

// Elements 10 (with an object reference to 20) and 11 below the root.
shared_ptr<IStructure> tree() {
    // This object reference ties element 10 to object 20. AnnotationKeysNeedAnObjectReference
    // depends on it: an annotation stored as object 20 belongs to element 10, one stored as 21
    // does not.
    auto objr = dict({{"Type", name("OBJR")}, {"Obj", far(20)}});
    CKPLVector<shared_ptr<IPDFObjectStore>, 1> elements;
    elements.push_back(storeAt(10, dict({{"S", name("P")}, {"K", objr}})));
    elements.push_back(storeAt(11, dict({{"S", name("Figure")}})));
    // The root names its elements by far reference, so the numbers here must match those given to
    // storeAt above.
    auto kids = IPDFArray::create(0, false);
    kids->append(far(10));
    kids->append(far(11));
    return IStructure::create(root(), storeAt(1, dict({{"Type", name("StructTreeRoot")}, {"K", kids}})), elements);
}

// A group with one path as its content and an MCID in its properties. The optional extra object is
// stored beside the MCID, so a test can hang nested references below the properties.
shared_ptr<IDOMGroup> tagged(int32_t mcid, int32_t element, const shared_ptr<IPDFObject>& extra = nullptr) {
    shared_ptr<IDOMGroup> g = group({path(solid({1, 0, 0}))});
    auto properties = dict({{"MCID", IPDFInteger::create(mcid)}});
    if (extra) properties->put("Extra", extra);
    g->setMarkedContentDetails(IMarkedContentStructureDetails::create(root(), "P", properties, false, refOf(element)));
    return g;
}

// The page walked as an edited page: its content is changed in place.
bool scan(const shared_ptr<IMarkedContentScanner>& s, const shared_ptr<IDOMFixedPage>& pg) {
    shared_ptr<IDOMNode> out;
    bool changed = false;
    s->transform(out, pg, &changed, true, CTransformState());
    // An edited page must come back as the same node. The tests rely on this when they look at pg
    // afterwards instead of at the output.
    EXPECT_EQ(out.get(), pg.get());
    return changed;
}

// Gives -1 for a missing property and also for one that is not an integer. That works as a mark
// for "none" because the keys expected in these tests are 0 or greater.
int32_t intProperty(const shared_ptr<IDOMNode>& n, const char* key) {
    PValue v;
    return n->getProperty(key, v) && v.getTag() == PValue::kInt ? v.getInt() : -1;
}

TEST(MarkedContentScanner, PageKeysFromTheMcidsMet) {
    struct Case {
        const char* name;
        bool structure;
        int32_t before;  // the page's StructParents, -1 none
        std::vector<std::pair<int32_t, int32_t>> marks;  // (MCID, element)
        int32_t after;
        bool changed;
        int keptDetails;
    };
    // The second row gets the first free key, 0. In the third, element 99 is unknown, so the
    // details go, nothing is left to record and the old StructParents 5 goes too. In the last,
    // even a reference to element 10 cannot be kept, since there is no tree to find it in.
    const Case cases[] = {
        {"nothing tagged", true, -1, {}, -1, false, 0},
        {"MCIDs 0 and 3", true, -1, {{0, 10}, {3, 11}}, 0, true, 2},
        {"StructParents 5 naming nothing known", true, 5, {{0, 99}}, -1, true, 0},
        {"no structure tree", false, 4, {{0, 10}}, -1, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each row, so that keys handed out in one row cannot shift the numbers
        // expected in the next.
        shared_ptr<IStructure> s = c.structure ? tree() : nullptr;
        shared_ptr<IDOMFixedPage> pg = page({});
        std::vector<shared_ptr<IDOMGroup>> groups;
        for (const auto& [mcid, element] : c.marks) {
            groups.push_back(tagged(mcid, element));
            pg->appendChild(groups.back());
        }
        // A value of -1 leaves the property unset, which differs from storing -1 in it.
        if (c.before >= 0) pg->setProperty("StructParents", PValue(c.before));
        EXPECT_EQ(c.changed, scan(IMarkedContentScanner::create(root(), s, nullptr), pg));
        EXPECT_EQ(c.after, intProperty(pg, "StructParents"));
        int kept = 0;
        // The groups are held outside the page, so their details can still be counted after the
        // scan has changed them in place.
        for (const auto& g : groups) kept += g->getMarkedContentDetails() ? 1 : 0;
        EXPECT_EQ(c.keptDetails, kept);
        // Reached by the row with MCIDs 0 and 3 alone, which is why the checks below can name its
        // elements directly.
        if (c.after >= 0) {
            StructureElementVector entry = dynamic_cast<IStructurePrivate*>(s.get())->getParentTreeEntry(c.after);
            // The entry is indexed by MCID, so its size is the highest MCID plus one: 3 + 1 = 4.
            // The unused numbers 1 and 2 stay as null slots, and code that reads an entry has to
            // expect them.
            ASSERT_EQ(4u, entry.size());
            EXPECT_TRUE(entry[0] && entry[0]->getReference()->equals(refOf(10)));
            EXPECT_FALSE(entry[1]);
            EXPECT_FALSE(entry[2]);
            EXPECT_TRUE(entry[3] && entry[3]->getReference()->equals(refOf(11)));
            // A second scan finds the entry unchanged and keeps the key.
            EXPECT_FALSE(scan(IMarkedContentScanner::create(root(), s, nullptr), pg));
            EXPECT_EQ(c.after, intProperty(pg, "StructParents"));
        }
    }
}

// Outside a page or form there is no list to record into, yet details of
// unknown elements still go. (Only plain groups carry details: the DOM's
// transparency groups and canvases refuse them.)
TEST(MarkedContentScanner, GroupsWalkedWithoutAContext) {
    struct Case {
        const char* name;
        int32_t element;
        bool kept;
    };
    const Case cases[] = {{"naming an unknown element", 99, false}, {"naming a known element", 10, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMGroup> g = tagged(0, c.element);
        shared_ptr<IDOMNode> out;
        bool changed = false;
        // The group itself is the root of the walk, with no page or form above it to own a list of
        // MCIDs.
        IMarkedContentScanner::create(root(), tree(), nullptr)->transform(out, g, &changed, true, CTransformState());
        EXPECT_EQ(out.get(), static_cast<IDOMNode*>(g.get()));
        EXPECT_EQ(c.kept, bool(g->getMarkedContentDetails()));
        // Dropping the details is the one change possible here, so the flag must be the exact
        // opposite of kept.
        EXPECT_EQ(!c.kept, changed);
    }
}

TEST(MarkedContentScanner, FormsKeepTheirOwnKeysOnCopies) {
    shared_ptr<IStructure> s = tree();
    // The form has two separate ties to the structure: its content is tagged for element 11, while
    // the form as a whole belongs to element 10. They need two different keys, StructParents for
    // the content and StructParent for the form.
    shared_ptr<IDOMForm> fm = form({tagged(0, 11)});
    // An old key that means nothing in this tree. The copy has to get a new one, while the form
    // passed in keeps the 7.
    fm->setProperty("StructParent", PValue(int32_t(7)));
    fm->setStructureReference(refOf(10));
    // Comes from another file than the tree's stores, as the form's own identity. The scanner
    // hands such references out through takeFormReferences.
    const auto ref = IPDFFarReference::create(PDFFarReferenceId{3, 3, 40, 0});
    fm->setProperty("ObjectRef", PValue(shared_ptr<IRCObject>(ref)));
    // Two instances over one form object, to show that the form is copied once and the copy
    // shared.
    shared_ptr<IDOMFixedPage> pg = page({IDOMFormInstance::create(f(), fm, {}), IDOMFormInstance::create(f(), fm, {})});
    shared_ptr<IMarkedContentScanner> scanner = IMarkedContentScanner::create(root(), s, nullptr);
    EXPECT_TRUE(scan(scanner, pg));
    // The form given keeps its values; both instances draw the one copy.
    EXPECT_EQ(7, intProperty(fm, "StructParent"));
    EXPECT_EQ(-1, intProperty(fm, "StructParents"));
    // The page was edited in place, so its children are now the replaced instances.
    auto first = objectCast<IDOMFormInstance>(pg->getFirstChild());
    auto second = objectCast<IDOMFormInstance>(pg->getLastChild());
    // Asserted, since the checks below are about the copy and would say nothing if the form itself
    // had been changed.
    ASSERT_NE(fm.get(), first->getForm().get());
    EXPECT_EQ(first->getForm().get(), second->getForm().get());
    const int32_t parents = intProperty(first->getForm(), "StructParents");
    const int32_t parent = intProperty(first->getForm(), "StructParent");
    EXPECT_GE(parents, 0);
    EXPECT_GE(parent, 0);
    // Both keys index the same parent tree. If they were equal, the list of the content's elements
    // and the entry for the form itself would overwrite each other.
    EXPECT_NE(parents, parent);
    auto* p = dynamic_cast<IStructurePrivate*>(s.get());
    // An entry for a whole object holds just its one element, here element 10, unlike a content
    // entry that has a slot for each MCID.
    ASSERT_EQ(1u, p->getParentTreeEntry(parent).size());
    EXPECT_TRUE(p->getParentTreeEntry(parent)[0]->getReference()->equals(refOf(10)));
    // Scanned once: the second use came from the result cache.
    EXPECT_EQ(1u, scanner->takeFormReferences().size());
    // Taking the references empties the scanner's list, so a second call finds nothing.
    EXPECT_TRUE(scanner->takeFormReferences().empty());
    // The page itself holds no tagged content of its own.
    EXPECT_EQ(-1, intProperty(pg, "StructParents"));
}

TEST(MarkedContentScanner, AFormNamingAnUnknownElementLosesIt) {
    shared_ptr<IDOMForm> fm = form({path(solid({0, 1, 0}))});
    // The form's content carries no marks, so the unknown element 99 is the one reason for the
    // scanner to copy it.
    fm->setStructureReference(refOf(99));
    fm->setProperty("StructParent", PValue(int32_t(2)));
    shared_ptr<IDOMFixedPage> pg = page({IDOMFormInstance::create(f(), fm, {})});
    EXPECT_TRUE(scan(IMarkedContentScanner::create(root(), tree(), nullptr), pg));
    shared_ptr<IDOMForm> result = objectCast<IDOMFormInstance>(pg->getFirstChild())->getForm();
    // The reference and its key go together: a StructParent left behind would point into the
    // parent tree with no element to answer for it. The original form, checked last, keeps its
    // reference.
    EXPECT_FALSE(result->getStructureReference());
    EXPECT_EQ(-1, intProperty(result, "StructParent"));
    EXPECT_TRUE(fm->getStructureReference());
}

TEST(MarkedContentScanner, FarReferencesOfPropertiesAndFormDictionaries) {
    // The properties become [far 50, [far 51, plain 52], {Deep: far 53}], with references at the
    // top level, in an inner array and in an inner dictionary.
    auto nested = IPDFArray::create(0, false);
    nested->append(far(50));
    auto inner = IPDFArray::create(0, false);
    inner->append(far(51));
    inner->append(IPDFReference::create(PDFReferenceId{52, 0}));
    nested->append(inner);
    nested->append(dict({{"Deep", far(53)}}));
    // The form's own dictionary is searched as well, after the group that stands before it on the
    // page.
    shared_ptr<IDOMForm> fm = IDOMForm::create(f(), {}, {0, 0, 10, 10}, dict({{"Extra", far(54)}}));
    shared_ptr<IDOMFixedPage> pg = page({tagged(0, 10, nested), IDOMFormInstance::create(f(), fm, {})});
    shared_ptr<IMarkedContentScanner> scanner = IMarkedContentScanner::create(root(), tree(), nullptr);
    scan(scanner, pg);
    std::vector<int32_t> found;
    for (const auto& r : scanner->takeFarReferences()) found.push_back(r->getFarReference().objectNumber);
    // The order is that of a depth-first walk in page order. The 52 is missing because it is a
    // plain reference and not a far one.
    EXPECT_EQ((std::vector<int32_t>{50, 51, 53, 54}), found);
    EXPECT_TRUE(scanner->takeFarReferences().empty());
}

TEST(MarkedContentScanner, FarReferencesOfImageBrushDictionaries) {
    const RectTmpl<double> unit(0, 0, 1, 1), box(0, 0, -1, -1);
    auto imageBrush = [&](const shared_ptr<IPDFDictionary>& d) {
        return IDOMImageBrush::create(f(), image(), box, unit, {}, 1.0f, 0, {}, nullptr, d);
    };
    auto refs = [](std::initializer_list<shared_ptr<IPDFObject>> items) {
        auto a = IPDFArray::create(0, false);
        for (const auto& i : items) a->append(i);
        return a;
    };
    struct Case {
        const char* name;
        // A function instead of a finished brush, so that the brush and its dictionary are built
        // when the row runs.
        std::function<shared_ptr<IDOMBrush>()> brush;
        std::vector<int32_t> found;
    };
    const Case cases[] = {
        {"no dictionary", [&] { return imageBrush(nullptr); }, {}},
        {"entries, arrays and streams of a dictionary; plain references not followed",
         [&] {
             // A stream's own dictionary has to be searched too: 62 can be reached only through
             // this entry.
             auto metadata = IPDFStream::create(f(), nullptr, 0);
             metadata->put("Source", far(62));
             // The expected order 60, 61, 62 follows the order in which the entries were put, not
             // that of their names, since Bar would sort before Foo. The plain reference 70 is not
             // collected.
             return imageBrush(dict({{"Foo", far(60)},
                                     {"Bar", refs({far(61), IPDFReference::create(PDFReferenceId{70, 0})})},
                                     {"Metadata", metadata}}));
         },
         {60, 61, 62}},
        {"a masked brush: its mask's dictionary, then its image's",
         [&] {
             // The masked brush has a dictionary of its own and holds an image brush with another.
             // Both are searched, the outer one first, which gives 63 before 64.
             return IDOMMaskedBrush::create(f(), image(), imageBrush(dict({{"Image", far(64)}})), box, unit, {}, 1.0f,
                                            {}, nullptr, dict({{"Mask", far(63)}}));
         },
         {63, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMFixedPage> pg = page({path(c.brush())});
        shared_ptr<IMarkedContentScanner> scanner = IMarkedContentScanner::create(root(), tree(), nullptr);
        // Collecting references is reading alone, so the page must not be reported as changed.
        EXPECT_FALSE(scan(scanner, pg));
        std::vector<int32_t> found;
        for (const auto& r : scanner->takeFarReferences()) found.push_back(r->getFarReference().objectNumber);
        EXPECT_EQ(c.found, found);
    }
    // The scanner keeps the brush: no image of it is made anew.
    shared_ptr<IDOMBrush> brush = imageBrush(dict({{"Foo", far(60)}}));
    shared_ptr<IDOMBrush> out;
    // Called directly on the brush, so the output pointer shows whether the same object was handed
    // back.
    IMarkedContentScanner::create(root(), tree(), nullptr)->transformBrush(out, brush, 0, CTransformState());
    EXPECT_EQ(out.get(), brush.get());
}

TEST(MarkedContentScanner, HostileImageDictionaries) {
    struct Case {
        const char* name;
        std::function<shared_ptr<IPDFDictionary>()> dictionary;
    };
    const Case cases[] = {
        {"nested 10,000 deep",
         [] {
             shared_ptr<IPDFObject> o = far(1);
             // Each turn wraps the previous dictionary in a new one. The walk has to give up at
             // some depth with an error, since recursing through all 10,000 levels could exhaust
             // the stack.
             for (int i = 0; i < 10000; ++i) o = dict({{"Deeper", o}});
             return dict({{"Deep", o}});
         }},
        {"holding itself",
         [] {
             shared_ptr<IPDFDictionary> d = dict({{"Foo", far(1)}});
             auto a = IPDFArray::create(0, false);
             a->append(d);
             // The dictionary now holds an array that holds the dictionary, so a walk without a
             // limit would never end. The counted references also keep each other alive until the
             // entry is removed.
             d->put("Self", a);
             return d;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IPDFDictionary> d = c.dictionary();
        shared_ptr<IDOMBrush> brush =
            IDOMImageBrush::create(f(), image(), {0, 0, -1, -1}, {0, 0, 1, 1}, {}, 1.0f, 0, {}, nullptr, d);
        // Both shapes end in the same error, raised out of scan before its own check of the output
        // is reached.
        EXPECT_EQ(KPL_ERR_INVALID_PDF_OBJECT,
                  caught([&] { scan(IMarkedContentScanner::create(root(), tree(), nullptr), page({path(brush)})); }).code);
        d->remove("Self");  // the cycle broken, the dictionary can go
    }
}

TEST(MarkedContentScanner, HostileProperties) {
    struct Case {
        const char* name;
        std::function<shared_ptr<IPDFDictionary>()> properties;
        int code;
    };
    const Case cases[] = {
        {"nested 10,000 deep",
         [] {
             shared_ptr<IPDFObject> o = far(1);
             for (int i = 0; i < 10000; ++i) {
                 auto a = IPDFArray::create(0, false);
                 a->append(o);
                 // The array just made becomes the content of the next, so far(1) ends up below
                 // 10,000 arrays.
                 o = a;
             }
             // The MCID is a valid 0, which leaves the nesting as the one reason for the error.
             return dict({{"MCID", IPDFInteger::create(0)}, {"Deep", o}});
         },
         KPL_ERR_INVALID_PDF_OBJECT},
        {"an MCID that is no integer", [] { return dict({{"MCID", name("zero")}}); }, KPL_ERR_UNDEFINED},
        {"a negative MCID", [] { return dict({{"MCID", IPDFInteger::create(-2)}}); }, KPL_ERR_UNDEFINED},
        {"an MCID of two billion", [] { return dict({{"MCID", IPDFInteger::create(2000000000)}}); }, KPL_ERR_UNDEFINED},
    };
    // The rows with a bad MCID expect KPL_ERR_UNDEFINED. Two billion still fits a 32-bit integer,
    // so it needs a limit of its own: an entry has a slot for each MCID up to the highest, which
    // would mean 2,000,000,001 slots for one mark.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMGroup> g = group({path(solid({1, 0, 0}))});
        // Element 10 is known, so the details are not dropped for naming a missing element, and
        // the error must come from the properties.
        g->setMarkedContentDetails(IMarkedContentStructureDetails::create(root(), "P", c.properties(), false, refOf(10)));
        EXPECT_EQ(c.code, caught([&] { scan(IMarkedContentScanner::create(root(), tree(), nullptr), page({g})); }).code);
    }
}

// An annotation's appearances go through the Form hook: one whose form
// changes is replaced by a new appearance over a copy, the form given kept;
// one with nothing to change stays as it was.
TEST(MarkedContentScanner, AnnotationAppearancesAreScannedOnCopies) {
    auto annotationDict = dict({{"Subtype", name("Square")}});
    auto rect = IPDFArray::create(0, false);
    for (int v : {10, 10, 50, 50}) rect->append(IPDFInteger::create(v));
    annotationDict->put("Rect", rect);
    auto catalog = createInstance<IDOMCatalog>(f(), DOMClassID::CDOMCatalog);
    shared_ptr<IAnnotation> a =
        IAnnotation::createFromStore(root(), catalog, storeAt(30, annotationDict), PDFRect{0, 0, 200, 200}, 1);
    // Held in a variable so that the original group can be checked after the scan. It names the
    // unknown element 99, which is what forces a change to the normal appearance.
    shared_ptr<IDOMGroup> stale = tagged(0, 99);
    shared_ptr<IDOMForm> normal = form({stale});
    normal->setProperty("ObjectRef", PValue(shared_ptr<IRCObject>(IPDFFarReference::create(record(41)))));
    // Has no marks and no structure reference, so nothing in it needs changing and the same form
    // must come back.
    shared_ptr<IDOMForm> rollover = form({path(solid({0, 0, 1}))});
    a->setAppearance(IAnnotationAppearance::create(root(), normal, IAnnotationAppearance::eAppearanceNormal, ""));
    a->setAppearance(IAnnotationAppearance::create(root(), rollover, IAnnotationAppearance::eAppearanceRollover, ""));
    auto scanner = IMarkedContentScanner::create(root(), tree(), nullptr);
    // The annotation hook is called directly, through the common base class, so no page has to be
    // built around the annotation.
    dynamic_cast<CTransformCommon<IMarkedContentScanner>*>(scanner.get())->transformAnnotation(a);

    const shared_ptr<IDOMForm> scanned = a->getAppearance(IAnnotationAppearance::eAppearanceNormal, "")->getContent();
    ASSERT_TRUE(scanned);
    EXPECT_NE(scanned.get(), normal.get());
    ASSERT_TRUE(scanned->getFirstChild());
    // The copy lost the details for element 99, while the original group, checked next, still has
    // them.
    EXPECT_FALSE(objectCast<IDOMGroup>(scanned->getFirstChild())->getMarkedContentDetails());
    EXPECT_TRUE(stale->getMarkedContentDetails());
    EXPECT_EQ(a->getAppearance(IAnnotationAppearance::eAppearanceRollover, "")->getContent().get(), rollover.get());
    const auto forms = scanner->takeFormReferences();
    // Just the normal appearance was given an ObjectRef, so one reference is expected, object 41.
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0]->getFarReference().objectNumber, 41);
}

TEST(MarkedContentScanner, AnnotationKeysNeedAnObjectReference) {
    struct Case {
        const char* name;
        int32_t object;   // the annotation's object number
        bool structure;
        int32_t expected;
    };
    const Case cases[] = {
        {"named by element 10's object reference", 20, true, 0},
        {"not named by the entry's elements", 21, true, -1},
        {"no structure tree", 20, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IStructure> s = tree();
        // Asks a new tree for a key for element 10 and gets the first one, 0. The annotation below
        // then starts with a key that really leads to an entry holding element 10.
        const int32_t key = dynamic_cast<IStructurePrivate*>(s.get())->getStructParentKey(refOf(10), -1);
        ASSERT_EQ(0, key);
        auto annotationDict = dict({{"Subtype", name("Square")}, {"StructParent", IPDFInteger::create(key)}});
        auto rect = IPDFArray::create(0, false);
        for (int v : {10, 10, 50, 50}) rect->append(IPDFInteger::create(v));
        annotationDict->put("Rect", rect);
        auto catalog = createInstance<IDOMCatalog>(f(), DOMClassID::CDOMCatalog);
        shared_ptr<IAnnotation> a =
            IAnnotation::createFromStore(root(), catalog, storeAt(c.object, annotationDict), PDFRect{0, 0, 200, 200}, 1);
        // In the last row the tree was still used to make the key, but the scanner does not get it
        // and so cannot confirm the key.
        auto scanner = IMarkedContentScanner::create(root(), c.structure ? s : nullptr, nullptr);
        dynamic_cast<CTransformCommon<IMarkedContentScanner>*>(scanner.get())->transformAnnotation(a);
        EXPECT_EQ(c.expected, dynamic_cast<IAnnotationPrivate*>(a.get())->getStructParent());
    }
}

}  // namespace
}  // namespace TulnOrvo::test
