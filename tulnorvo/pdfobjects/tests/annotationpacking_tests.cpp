// DOM annotations, targets and open actions written into the PDF metadata
// storage: the annotation dictionary of each kind, the page's Annots kept in
// order with popups, replies, updates that keep what the DOM does not model,
// and the bound page annotation manager mirroring its edits.
#include <string>
#include <vector>

#include "domannotation.h"
#include "domcatalog.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domstructure.h"
#include "dompagemanagers.h"
#include "dompath.h"
#include "domtarget.h"
#include "interactivesupport.h"
#include "pdfmetadatastorage.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;
using KPL::shared_ptr;

// Fixture for these tests: a fresh metadata storage per test, holding an empty catalog and pages 1
// to 3. The tests drive the storage directly or through DOM objects bound to it, then read back
// the dictionaries it holds. Most expectations compare the text() form, so number formatting and
// entry order are part of what is checked.
class AnnotationPackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        domCatalog = KPL::createInstance<KPL::IDOMCatalog>(factory(), KPL::DOMClassID::CDOMCatalog);
        ASSERT_TRUE(domCatalog);
        KPL::CPDFMetadataStorage::Data data;
        data.session = root();
        data.catalog = domCatalog;
        ASSERT_TRUE(storage->init(data));
        storage->pushIdPair(100, 0);
        storage->setCatalog(D({}));
        // Pages 1 to 3 start without an Annots entry, which the tests rely on when they expect the
        // array to be created on first use. Page 4 is added by the one test that needs existing
        // annotations, and page 9 is left unregistered to exercise the failure path.
        for (int p = 1; p <= 3; ++p) addPage(p, RectTmpl(0, 0, 612, 792));
    }
    using RectTmpl = KPL::RectTmpl<double>;
    // Page n is object n under its dictionary, with an Annots array when one is given.
    Dict addPage(int n, const RectTmpl& box, const Obj& annots = nullptr) {
        // One dictionary is handed over twice, as the indirect object n 0 and as the page entry's
        // dictionary. The tests look at a page through both routes, so the two must refer to the
        // same page content.
        Dict page = D({{"Type", N("Page")}});
        if (annots) page->put("Annots", annots);
        storage->putIndirectObject(PDFReferenceId{n, 0}, page);
        KPL::CPDFMetadataStorage::PageEntry entry;
        entry.pageReference = pageRef(n);
        entry.pageDictionary = page;
        // The box is left, bottom, width and height, as the offset page box in AnnotationEntries
        // shows. Its height is what flips DOM y values into PDF ones.
        entry.boxes[0] = box;
        storage->registerPage(n, PDFReferenceId{n, 0}, entry);
        return page;
    }
    static shared_ptr<IPDFReference> pageRef(int n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    // Callers dereference the result at once, so use this only for references already known to
    // name a dictionary. Where the dictionary itself is in doubt, assert on it first.
    Dict objectOf(const shared_ptr<IPDFReference>& r) {
        return KPL::dynamicCast<IPDFDictionary>(storage->lookupIndirectObject(r));
    }
    std::string annots(int page) { return text(storage->getPageAnnotsArray(PDFReferenceId{page, 0})); }
    // Packs into a new dictionary each time, so an entry left by an earlier call cannot hide a
    // missing one. An entry that was not written reads as "none". The result of packAnnotation is
    // dropped here; tests that care about success call it themselves.
    std::string packed(const shared_ptr<KPL::IDOMAnnotation>& a, const char* key,
                       const RectTmpl& box = RectTmpl(0, 0, 612, 792)) {
        Dict d = D({});
        storage->packAnnotation(d, a.get(), box);
        return text(d->get(key));
    }
    // The type number picks the kind created, while T only casts the result. The two must agree,
    // as with eDOMAnnotLink and IDOMAnnotationLink; the default T serves tests that need no setter
    // of a particular kind.
    template <class T = KPL::IDOMAnnotation>
    static shared_ptr<T> make(int32_t type) {
        return KPL::objectCast<T>(KPL::IDOMAnnotation::create(factory(), type));
    }
    // Red in device RGB. Alpha comes before the components, and both the alpha and the colour
    // space decide how the C entry is written.
    static shared_ptr<KPL::IDOMColor> rgb(double alpha) {
        return KPL::IDOMColor::createWith3Components(factory(), KPL::IDOMColorSpaceDeviceRGB::create(factory()), alpha,
                                                     1, 0, 0);
    }
    shared_ptr<KPL::IDOMCatalog> domCatalog;
    shared_ptr<KPL::CPDFMetadataStorage> storage = KPL::makeObject<KPL::CPDFMetadataStorage>();
};

TEST_F(AnnotationPackingTest, AnnotsAreBuiltInOrderWithPopups) {
    const Dict page = addPage(4, RectTmpl(0, 0, 612, 792), A({pageRef(50)}));
    auto note = make(KPL::eDOMAnnotText);
    auto popup = make(KPL::eDOMAnnotPopup);
    shared_ptr<IPDFReference> a, p;
    // Reference 50 is the neighbour to insert before, so [50] becomes [a p 50] with the popup
    // directly after its annotation. Both new references come back through a and p, and the
    // assertions compare against those instead of fixed object numbers.
    ASSERT_TRUE(storage->addPageAnnotation(pageRef(4), pageRef(50), note.get(), a, popup.get(), p, nullptr));
    ASSERT_TRUE(a && p);
    EXPECT_EQ(annots(4), "[" + text(a) + " " + text(p) + " 50 0 R]");
    // The link between annotation and popup runs both ways, Popup on one side and Parent on the
    // other, and both objects name their page under P.
    EXPECT_EQ(text(objectOf(a)->get("Popup")), text(p));
    EXPECT_EQ(text(objectOf(p)->get("Parent")), text(a));
    EXPECT_EQ(text(objectOf(p)->get("P")), "4 0 R");
    EXPECT_EQ(text(objectOf(a)->get("P")), "4 0 R");
    EXPECT_EQ(text(objectOf(a)->get("Subtype")), "/Text");
    // Without a neighbour, at the end; an existing annotation adds only its popup.
    shared_ptr<IPDFReference> b, q;
    ASSERT_TRUE(storage->addPageAnnotation(pageRef(4), nullptr, note.get(), b, popup.get(), q, nullptr));
    // The annotation reference is both input and output. Passing one that is already set means the
    // annotation exists, so it must come back as the same pointer, and just the popup r is
    // appended after b and q.
    shared_ptr<IPDFReference> existing = b, r;
    ASSERT_TRUE(storage->addPageAnnotation(pageRef(4), nullptr, note.get(), existing, popup.get(), r, nullptr));
    EXPECT_EQ(existing.get(), b.get());
    EXPECT_EQ(annots(4), "[" + text(a) + " " + text(p) + " 50 0 R " + text(b) + " " + text(q) + " " + text(r) + "]");
    EXPECT_TRUE(storage->getModified().count(PDFReferenceId{4, 0}));  // a direct Annots changes the page

    // A page without Annots gets a direct one; removing what is not there answers false.
    EXPECT_FALSE(storage->removePageAnnotation(pageRef(1), a));
    shared_ptr<IPDFReference> c, none;
    ASSERT_TRUE(storage->addPageAnnotation(pageRef(1), nullptr, make(KPL::eDOMAnnotSquare).get(), c, nullptr, none,
                                           nullptr));
    EXPECT_EQ(annots(1), "[" + text(c) + "]");
    // Compares pointers, not text: the array handed out must be the one in the page dictionary,
    // since edits to a detached copy would never reach the page.
    EXPECT_EQ(storage->getPageAnnotsArray(PDFReferenceId{1, 0}).get(),
              static_cast<IPDFArray*>(objectOf(pageRef(1))->get("Annots").get()));
    EXPECT_FALSE(storage->removePageAnnotation(pageRef(1), pageRef(77)));
    EXPECT_EQ(annots(1), "[" + text(c) + "]");
    EXPECT_TRUE(storage->removePageAnnotation(pageRef(1), c));
    // Removing the last annotation leaves an empty array in place; the Annots entry is not
    // dropped.
    EXPECT_EQ(annots(1), "[]");
    // With no old reference, replace acts as an add, even on a page that has no Annots yet. The
    // second call then swaps 60 for 61 in the same slot, leaving one entry.
    ASSERT_TRUE(storage->replacePageAnnotation(pageRef(2), nullptr, pageRef(60)));
    ASSERT_TRUE(storage->replacePageAnnotation(pageRef(2), pageRef(60), pageRef(61)));
    EXPECT_EQ(annots(2), "[61 0 R]");
    // Pages the storage does not know, and an existing reference that is no dictionary with a popup.
    EXPECT_FALSE(storage->addPageAnnotation(pageRef(9), nullptr, note.get(), c, nullptr, none, nullptr));
    shared_ptr<IPDFReference> dangling = pageRef(88), out;
    // The count of modified objects is taken before the failing call. If it is unchanged
    // afterwards, the refused call recorded no popup object and did not touch the page, so a
    // failure leaves nothing half done.
    const size_t objects = storage->getModified().size();
    EXPECT_FALSE(storage->addPageAnnotation(pageRef(2), nullptr, note.get(), dangling, popup.get(), out, nullptr));
    EXPECT_EQ(storage->getModified().size(), objects);
    EXPECT_EQ(annots(2), "[61 0 R]");
}

TEST_F(AnnotationPackingTest, RepliesAndUpdatesKeepWhatTheDOMDoesNotModel) {
    // Starts with RT and an old IRT of 41 so that both effects show: reply type 0 must remove RT
    // instead of leaving it stale, and IRT must move to 42. Type 1 then writes RT as Group again.
    // A null page is accepted in these calls.
    storage->putIndirectObject(PDFReferenceId{40, 0}, D({{"RT", N("Group")}, {"IRT", pageRef(41)}}));
    EXPECT_TRUE(storage->setAnnotationInReplyTo(nullptr, pageRef(40), 0, pageRef(42)));
    EXPECT_FALSE(objectOf(pageRef(40))->get("RT"));
    EXPECT_EQ(text(objectOf(pageRef(40))->get("IRT")), "42 0 R");
    EXPECT_TRUE(storage->setAnnotationInReplyTo(nullptr, pageRef(40), 1, pageRef(42)));
    EXPECT_EQ(text(objectOf(pageRef(40))->get("RT")), "/Group");
    EXPECT_TRUE(storage->clearAnnotationInReplyTo(nullptr, pageRef(40)));
    EXPECT_FALSE(objectOf(pageRef(40))->get("IRT"));
    // Object 99 was never stored, so there is no dictionary to write the reply into.
    EXPECT_FALSE(storage->setAnnotationInReplyTo(nullptr, pageRef(99), 0, pageRef(42)));

    // A link that had StructParent, OC, a private entry and a stale H keeps the first three.
    storage->putIndirectObject(PDFReferenceId{45, 0},
                               D({{"Subtype", N("Link")}, {"StructParent", I(7)}, {"OC", pageRef(30)}, {"XPriv", I(1)},
                                  {"H", N("P")}, {"Popup", pageRef(46)}, {"Contents", S("old")}}));
    auto link = make<KPL::IDOMAnnotationLink>(KPL::eDOMAnnotLink);
    link->setRect(RectTmpl(0, 0, 96, 96));
    // The update merges. Entries the DOM models are rewritten or removed to match the link, while
    // the others stay as they were. Losing the others would drop structure, layer and private data
    // from the file on a simple edit.
    ASSERT_TRUE(storage->updatePageAnnotation(pageRef(1), link.get(), pageRef(45)));
    const Dict updated = objectOf(pageRef(45));
    EXPECT_EQ(text(updated->get("StructParent")), "7");
    EXPECT_EQ(text(updated->get("OC")), "30 0 R");
    EXPECT_EQ(text(updated->get("XPriv")), "1");
    // The popup reference also survives, although nothing was set for it on this link.
    EXPECT_EQ(text(updated->get("Popup")), "46 0 R");
    EXPECT_EQ(text(updated->get("H")), "/I");  // the DOM's mode, not the old one
    EXPECT_FALSE(updated->get("Contents"));    // the DOM has none now
    // The stored dictionary had no P; it is filled in from the page passed to the update.
    EXPECT_EQ(text(updated->get("P")), "1 0 R");
    EXPECT_TRUE(storage->getModified().count(PDFReferenceId{45, 0}));
    EXPECT_FALSE(storage->updatePageAnnotation(pageRef(1), link.get(), pageRef(98)));
}

TEST_F(AnnotationPackingTest, AnnotationEntries) {
    auto square = make<KPL::IDOMAnnotationSquare>(KPL::eDOMAnnotSquare);
    square->setRect(RectTmpl(0, 0, 96, 96));
    // DOM lengths are 1/96 inch with y pointing down, PDF ones 1/72 inch with y pointing up. So 96
    // becomes 96 * 72 / 96 = 72, the DOM top 0 becomes 792, and the lower edge becomes 792 - 72 =
    // 720.
    EXPECT_EQ(packed(square, "Rect"), "[0.000000 720.000000 72.000000 792.000000]");
    // A page box away from the origin: its left and bottom edges are added back.
    EXPECT_EQ(packed(square, "Rect", RectTmpl(100, 50, 612, 792)), "[100.000000 770.000000 172.000000 842.000000]");
    // A colour that is not fully opaque is written as an empty array, because C has no place for
    // alpha. It is a different result from "none", where the entry is left out altogether.
    square->setColor(rgb(0.5));
    EXPECT_EQ(packed(square, "C"), "[]");
    square->setColor(rgb(1));
    EXPECT_EQ(packed(square, "C"), "[1.000000 0.000000 0.000000]");
    // The same red in sRGB instead of device RGB gives no C entry at all, so the colour space
    // matters and not just the component values.
    square->setColor(KPL::IDOMColor::createWith3Components(factory(), KPL::IDOMColorSpacesRGB::create(factory()), 1,
                                                           1, 0, 0));
    EXPECT_EQ(packed(square, "C"), "none");
    square->setOpacity(1.0);
    EXPECT_EQ(packed(square, "CA"), "none");
    // Full opacity is left out as the default, but 0.999 must still be written: the comparison
    // with 1 may not be so loose that it swallows a small real difference.
    square->setOpacity(0.999);
    EXPECT_NE(packed(square, "CA"), "none");
    square->setBorderEffect({1, 1});
    EXPECT_EQ(packed(square, "BE"), "2 dict begin /S /C def /I 1.000000 def currentdict end");
    square->setBorderEffect({0, 0});
    EXPECT_EQ(packed(square, "BE"), "none");

    auto link = make<KPL::IDOMAnnotationLink>(KPL::eDOMAnnotLink);
    // One quad is eight numbers, four x,y points, and their order is kept. For instance (96, 192)
    // becomes x = 72 and y = 792 - 144 = 648, the third point of the result.
    const double quad[8] = {96, 96, 192, 96, 96, 192, 192, 192};
    link->setQuadPoints(1, quad);
    EXPECT_EQ(packed(link, "QuadPoints"), "[72.000000 720.000000 144.000000 720.000000 72.000000 648.000000 144.000000 648.000000]");

    auto ink = make<KPL::IDOMAnnotationInk>(KPL::eDOMAnnotInk);
    KPL::DOMSegmentVector strokes;
    // Each polyline becomes its own stroke in InkList. Three points go in and three come out, so
    // the figure's start point (0, 0) is not added to either stroke.
    strokes.push_back(KPL::IDOMPolyLineSegment::create(factory(), true, {{0, 0}, {96, 0}, {96, 96}}));
    strokes.push_back(KPL::IDOMPolyLineSegment::create(factory(), true, {{0, 96}, {0, 0}, {96, 0}}));
    ink->setInkList(KPL::IDOMPathFigure::create(factory(), {0, 0}, false, false, strokes));
    EXPECT_EQ(packed(ink, "InkList"), "[[0.000000 792.000000 72.000000 792.000000 72.000000 720.000000] [0.000000 720.000000 0.000000 792.000000 72.000000 792.000000]]");

    auto note = make<KPL::IDOMAnnotationText>(KPL::eDOMAnnotText);
    // The dictionary starts with Open set to true. Packing a closed note must remove that entry,
    // which matters when packing into an existing dictionary instead of a new one.
    Dict d = D({{"Open", B(true)}});
    note->setOpen(false);
    ASSERT_TRUE(storage->packAnnotation(d, note.get(), RectTmpl(0, 0, 612, 792)));
    EXPECT_FALSE(d->get("Open"));
    note->setOpen(true);
    EXPECT_EQ(packed(note, "Open"), "true");

    // One normal state as its reference, two down states by name.
    auto stamp = make(KPL::eDOMAnnotStamp);
    auto appearance = [](int32_t n) {
        auto a = KPL::createInstance<KPL::IDOMAnnotationAppearance>(factory(), KPL::DOMClassID::CDOMAnnotationAppearance);
        a->setObjectReference(n, 0);
        return a;
    };
    auto manager = stamp->getAppearanceManager();
    // Kind 0 ends up under N and kind 2 under D. Nothing is added for kind 1, and the dictionary
    // must then have no R.
    ASSERT_TRUE(manager->addAppearance(0, {appearance(10), "On"}));
    ASSERT_TRUE(manager->addAppearance(2, {appearance(11), "On"}));
    ASSERT_TRUE(manager->addAppearance(2, {appearance(12), "Off"}));
    stamp->setAppearanceState("On");
    Dict ap = D({});
    ASSERT_TRUE(storage->packAnnotation(ap, stamp.get(), RectTmpl(0, 0, 612, 792)));
    const Dict apDict = KPL::dynamicCast<IPDFDictionary>(ap->get("AP"));
    ASSERT_TRUE(apDict);
    // The number of states decides the form. A single state is written as a plain reference even
    // though it has the name "On", while two states need a dictionary keyed by state name.
    EXPECT_EQ(text(apDict->get("N")), "10 0 R");
    EXPECT_FALSE(apDict->get("R"));
    const Dict down = KPL::dynamicCast<IPDFDictionary>(apDict->get("D"));
    ASSERT_TRUE(down);
    EXPECT_EQ(text(down->get("On")), "11 0 R");
    EXPECT_EQ(text(down->get("Off")), "12 0 R");
    EXPECT_EQ(text(ap->get("AS")), "/On");

    // A kind without a dictionary leaves only Type.
    Dict line = D({});
    EXPECT_FALSE(storage->packAnnotation(line, make(KPL::eDOMAnnotLine).get(), RectTmpl(0, 0, 612, 792)));
    EXPECT_EQ(text(line->get("Type")), "/Annot");
    EXPECT_FALSE(line->get("Subtype"));
    auto negative = make(KPL::eDOMAnnotSquare);
    // The third value is the width, so this rectangle is -1 wide and packing must refuse it.
    negative->setRect(RectTmpl(0, 0, -1, 5));
    EXPECT_FALSE(storage->packAnnotation(D({}), negative.get(), RectTmpl(0, 0, 612, 792)));
}

TEST_F(AnnotationPackingTest, TargetsAndOpenActions) {
    // Builds a target from a bare address string; the packing code alone decides whether it
    // becomes a web link or a file to launch.
    auto external = [](const char* address) {
        auto t = KPL::createInstance<KPL::IDOMExternalTarget>(factory(), KPL::DOMClassID::CDOMExternalTarget);
        t->setAddress(address);
        return t;
    };
    // A null f marks the cases that must become URI actions, which have no file entry. In the file
    // case the scheme is stripped and the escapes decoded; each accented letter is two UTF-8
    // bytes, hence two question marks in F.
    struct Case {
        const char* address;
        const char* s;
        const char* f;
    } cases[] = {
        {"http://example.org/a", "/URI", nullptr},
        {"mailto:someone@example.org", "/URI", nullptr},
        {"docs/report.pdf", "/Launch", "(docs/report.pdf)"},
        {"file:///tmp/r%C3%A9sum%C3%A9.pdf", "/Launch", "(/tmp/r??sum??.pdf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // A leftover Dest must go once an action is written, so that the dictionary does not name
        // two destinations.
        Dict d = D({{"Dest", N("old")}});
        ASSERT_TRUE(storage->packTarget(external(c.address), d, "A"));
        const Dict action = KPL::dynamicCast<IPDFDictionary>(d->get("A"));
        EXPECT_EQ(text(action->get("S")), c.s);
        EXPECT_FALSE(d->get("Dest"));
        if (!c.f) {
            EXPECT_EQ(text(action->get("IsMap")), "false");
            continue;
        }
        EXPECT_EQ(text(action->get("F")), c.f);
        // Compares two truth values that must differ: UF holds the accented name exactly when F
        // contains a question mark. For docs/report.pdf it is false against true, for the file
        // address true against false. This shows that UF keeps the characters F cannot carry.
        EXPECT_NE(KPL::dynamicCast<IPDFString>(action->get("UF"))->getUTF8Text().find("r\xC3\xA9sum") != std::string::npos,
                  std::string(c.f).find('?') == std::string::npos);
    }

    // A page target: GoTo [page /Fit].
    auto page = KPL::createInstance<KPL::IDOMPageTarget>(factory(), KPL::DOMClassID::CDOMPageTarget);
    // Page number 1 resolves to 1 0 R because the fixture registered page 1 under object 1.
    page->setPageNumber(1);
    Dict d = D({});
    ASSERT_TRUE(storage->packTarget(page, d, "A"));
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(d->get("A"))->get("D")), "[1 0 R /Fit]");

    // A page rectangle: XYZ with an absent left written as null, a top of 96 as 720.
    auto rect = KPL::createInstance<KPL::IDOMPageRectTarget>(factory(), KPL::DOMClassID::CDOMPageRectTarget);
    // This target names its page by a catalog id obtained from the object reference 2 0, not by
    // page number, so packing has to map the id back to the reference.
    rect->setPage(domCatalog->findIdForObjectRef(2, 0, true));
    rect->setFitKind(1);
    rect->setTop({96, false});
    // A zoom of 0 is written out as a number, unlike the left value that was never set and becomes
    // null.
    rect->setZoom(0);
    d = D({});
    ASSERT_TRUE(storage->packTarget(rect, d, "A"));
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(d->get("A"))->get("D")), "[2 0 R /XYZ null 720.000000 0.000000]");

    // Three actions: the first under A with the others under Next.
    auto sequence = KPL::createInstance<KPL::IDOMActionArray>(factory(), KPL::DOMClassID::CDOMActionArray);
    // An empty sequence has no first action to write, so packing reports failure.
    EXPECT_FALSE(storage->packTarget(sequence, D({}), "A"));
    sequence->appendAction(page);
    sequence->appendAction(external("a:b"));
    sequence->appendAction(rect);
    d = D({});
    ASSERT_TRUE(storage->packTarget(sequence, d, "A"));
    const Dict first = KPL::dynamicCast<IPDFDictionary>(d->get("A"));
    EXPECT_EQ(text(first->get("S")), "/GoTo");
    // Next is one flat array holding the second and third actions in the order they were appended;
    // they are not chained one inside the other.
    const auto next = KPL::dynamicCast<IPDFArray>(first->get("Next"));
    ASSERT_TRUE(next);
    ASSERT_EQ(next->getSize(), 2u);
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(next->get(0))->get("S")), "/URI");
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(next->get(1))->get("S")), "/GoTo");

    // The fixed document's open action becomes the catalog's OpenAction; none removes it.
    auto document = KPL::createInstance<KPL::IDOMFixedDocument>(factory(), KPL::DOMClassID::CDOMFixedDocument);
    ASSERT_TRUE(document);
    // The document finds the storage through this property, so it has to be set before
    // setOpenAction for the action to reach the catalog.
    document->setProperty(KPL::DOMNames::PDFMetadata, KPL::PValue(shared_ptr<KPL::IKPLObject>(storage)));
    ASSERT_TRUE(document->setOpenAction(page));
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(storage->getCatalog()->get("OpenAction"))->get("S")), "/GoTo");
    EXPECT_TRUE(storage->isCatalogModified());
    ASSERT_TRUE(storage->setOpenActionFromDOM(nullptr));
    EXPECT_FALSE(storage->getCatalog()->get("OpenAction"));
    // The sequence still has three actions, so the condition picks a new, empty action array. That
    // must fail, whereas the null passed just before succeeded as a removal.
    EXPECT_FALSE(storage->setOpenActionFromDOM(sequence->getActionCount() ? KPL::createInstance<KPL::IDOMActionArray>(
                                                                                factory(), KPL::DOMClassID::CDOMActionArray)
                                                                          : nullptr));
}

TEST_F(AnnotationPackingTest, BoundManagerMirrorsEditsIntoThePage) {
    auto manager = KPL::createInstance<KPL::IDOMPageAnnotationManager>(factory(), KPL::DOMClassID::CDOMPageAnnotationManager);
    // The storage is passed as a raw pointer, and the fixture's member keeps it alive for the
    // whole test. Storage and page reference together tie the manager to page 3, so both are set
    // before the first append.
    manager->setPdfStorage(storage.get());
    manager->setPageReference(pageRef(3));
    auto square = make<KPL::IDOMAnnotationSquare>(KPL::eDOMAnnotSquare);
    square->setRect(RectTmpl(0, 0, 96, 96));
    square->setHasPopup(false);
    auto highlight = make<KPL::IDOMAnnotationTextMarkup>(KPL::eDOMAnnotHighlight);
    highlight->setRect(RectTmpl(0, 0, 96, 96));
    highlight->setHasPopup(true);
    ASSERT_TRUE(manager->appendAnnotation(square));
    ASSERT_TRUE(manager->appendAnnotation(highlight));
    const auto array = storage->getPageAnnotsArray(PDFReferenceId{3, 0});
    ASSERT_TRUE(array);
    ASSERT_EQ(array->getSize(), 3u) << text(array);  // square, highlight, its popup
    // The references are read from the page's own array, so the checks below look at what was
    // actually stored for the page.
    const auto squareRef = KPL::dynamicCast<IPDFReference>(array->get(0));
    const auto highlightRef = KPL::dynamicCast<IPDFReference>(array->get(1));
    EXPECT_EQ(text(objectOf(highlightRef)->get("Subtype")), "/Highlight");

    // No update call follows this setter or setQuadPoints below. Once an annotation is in a bound
    // manager, a change to the DOM object has to reach its dictionary by itself.
    square->setColor(rgb(1));
    EXPECT_EQ(text(objectOf(squareRef)->get("C")), "[1.000000 0.000000 0.000000]");
    const double quad[8] = {0, 0, 96, 0, 0, 96, 96, 96};
    highlight->setQuadPoints(1, quad);
    EXPECT_EQ(text(objectOf(highlightRef)->get("QuadPoints")), "[0.000000 792.000000 72.000000 792.000000 0.000000 720.000000 72.000000 720.000000]");
    EXPECT_TRUE(storage->getModified().count(squareRef->getReference()));
    EXPECT_TRUE(storage->getModified().count(highlightRef->getReference()));

    // A generated appearance gets a new reference, its form recorded there and named by AP.
    ASSERT_TRUE(highlight->generateAppearanceStreams());
    const auto ap = KPL::dynamicCast<IPDFDictionary>(objectOf(highlightRef)->get("AP"));
    ASSERT_TRUE(ap);
    const auto normal = KPL::dynamicCast<IPDFReference>(ap->get("N"));
    ASSERT_TRUE(normal);
    // The form recorded under the new reference must be the very object the DOM annotation holds,
    // not an equal copy.
    EXPECT_EQ(storage->getAppearanceForm(normal->getReference()).get(),
              highlight->getAppearance(0, "")->getForm().get());
    EXPECT_TRUE(storage->getModified().count(normal->getReference()));

    ASSERT_TRUE(manager->removeAnnotation(highlight));
    EXPECT_EQ(annots(3), "[" + text(squareRef) + "]");  // the popup went with it
}

}  // namespace
}  // namespace interactivetest
