// The metadata packer over documents made here: coordinates, object
// translation (cycles, numbering, text strings, reserved roots, what is left
// uncopied), the document start, pages, destinations and actions, link
// annotations and the open action, outlines, named destinations and the
// document end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "domclassids.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domform.h"
#include "dommetadata.h"
#include "domoutline.h"
#include "domtarget.h"
#include "kplstream.h"
#include "kplxmp.h"
#include "metadatapacker.h"
#include "objectstore.h"
#include "pdfin.h"
#include "roottest.h"
#include "testbytes.h"

namespace TulnOrvo::test {
namespace {

using KPL::shared_ptr;
using Rect = KPL::RectTmpl<double>;

// Streams pass too, since a stream is read here through the dictionary it carries. The type is
// checked before the cast, so a null, a number or a reference gives null and an ASSERT_TRUE on the
// result reports it. References are not followed: callers resolve an indirect value first, or a
// packed entry looks absent.
shared_ptr<IPDFDictionary> asDict(const shared_ptr<IPDFObject>& o) {
    return o && (o->getType() == ePDFDictionary || o->getType() == ePDFStream) ? KPL::dynamicCast<IPDFDictionary>(o)
                                                                                 : nullptr;
}
// Gives null for anything but an array, including a reference to one, so entries that may be
// indirect go through resolveIndirectObject before they get here.
shared_ptr<IPDFArray> asArray(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFArray ? KPL::dynamicCast<IPDFArray>(o) : nullptr;
}
// Anything other than a reference, null included, gives a default-built id. Two absent entries
// therefore compare equal, so a check of one packed reference against another needs an assertion
// elsewhere that at least one of them exists.
PDFReferenceId refOf(const shared_ptr<IPDFObject>& o) {
    return o && o->getType() == ePDFReference ? KPL::dynamicCast<IPDFReference>(o)->getReference() : PDFReferenceId{};
}
// A value that is missing or no array gives an empty vector. The page cases rely on this: an
// expected cropBox of {} means that the packed page has no CropBox at all.
std::vector<double> numbers(const shared_ptr<IPDFObject>& o) {
    std::vector<double> out;
    if (auto a = asArray(o))
        for (uint32_t i = 0; i < a->getSize(); ++i) {
            // Starts as NaN so that an element that yields no number stays NaN. NaN equals
            // nothing, not even itself, so such an element fails a comparison instead of passing
            // as 0.
            double v = std::nan("");
            a->get(i)->getDouble(v);
            out.push_back(v);
        }
    return out;
}
// Covers strings and names alike and returns "(none)" for the rest, so a missing entry shows up in
// a failure message as text and needs no null check at the call.
std::string bytes(const shared_ptr<IPDFObject>& o) {
    if (!o || (o->getType() != ePDFString && o->getType() != ePDFName)) return "(none)";
    const KPL::KPLSysString& s = o->getType() == ePDFString ? KPL::dynamicCast<IPDFString>(o)->getStringRef()
                                                            : KPL::dynamicCast<IPDFName>(o)->getStringRef();
    // Copies by size and not up to a zero byte: UTF-16 text such as 00 74 for "t" holds zero bytes
    // that a C string copy would stop at.
    return std::string(s.data(), s.size());
}
// A destination array as text: "n g R /Fit 72 720 null".
std::string text(const shared_ptr<IPDFObject>& o) {
    if (!o) return "(none)";
    switch (o->getType()) {
        case ePDFNull: return "null";
        case ePDFName: return "/" + bytes(o);
        case ePDFString: return "(" + bytes(o) + ")";
        case ePDFReference: {
            // A reference is printed and not followed. That keeps the recursion of the array case
            // finite for objects that refer to each other in a cycle, and makes a changed object
            // number visible in the text.
            const PDFReferenceId r = refOf(o);
            return std::to_string(r.objectNumber) + " " + std::to_string(r.generation) + " R";
        }
        case ePDFArray: {
            std::string s = "[";
            auto a = asArray(o);
            // The blank goes before each element but the first, so [5 0 R /Fit] has no stray space
            // and an empty array prints as [].
            for (uint32_t i = 0; i < a->getSize(); ++i) s += (i ? " " : "") + text(a->get(i));
            return s + "]";
        }
        default: {
            double v = 0;
            // The %g format drops trailing zeros, so an integer 4 and a real 4.0 both print as "4"
            // and the expectations need not know which number type the packer chose. It keeps six
            // significant digits. What yields no number, such as a dictionary, prints as "?".
            if (o->getDouble(v)) {
                char b[32];
                std::snprintf(b, sizeof b, "%g", v);
                return b;
            }
            return "?";
        }
    }
}

// Fixture of the packer's tests. Its helpers make input documents, pages and object stores on the
// factory inherited from RootTest, and read the result back through the packer's storage. Input
// objects are shared with the tests by pointer, so a test can go on filling a catalog or page
// dictionary until the moment it is packed.
class PackerTest : public RootTest {
protected:
    KPL::IKPLClassFactory* fac() const { return root.get(); }
    shared_ptr<IPDFDictionary> dict() { return IPDFDictionary::create(fac(), 0); }
    // The origin tells which file a store's numbers belong to. Stores made with the document's
    // origin share its numbering, so object 5 stays 5 in the output; a store of another origin,
    // such as 777, has its references numbered anew.
    shared_ptr<CObjectStore> store(uint64_t origin) { return KPL::makeObject<CObjectStore>(fac(), origin); }
    // An entry read from the file under its own number.
    static shared_ptr<IPDFReference> put(CObjectStore& s, int32_t number, const shared_ptr<IPDFObject>& object,
                                         bool dirty = false) {
        auto r = IPDFReference::create(PDFReferenceId{number, 0});
        // The reference is registered before the object is set under it. With dirty left false the
        // object counts as unchanged content of the file, which is what keeps it out of the
        // storage's list of modified objects.
        s.registerReference(r, false);
        s.setObject(object, r, dirty);
        return r;
    }
    // A file's document: its catalog (1 0 R) in a store of origin kOrigin, a cross-reference size of 10.
    static constexpr uint64_t kOrigin = 0x5eed;
    // Builds a document as if read from a file: the catalog is 1 0 R and the page tree root 2 0 R.
    // The latter is named in the file information but has no object in the store. The catalog is
    // held, not copied, so entries put into it after this call and before packDocumentStart are
    // still packed. Through storeOut a test gets the store to add more objects.
    shared_ptr<CDocumentLevelMetadata> fileDocument(const shared_ptr<IPDFDictionary>& catalog,
                                                    shared_ptr<CObjectStore>* storeOut = nullptr) {
        auto doc = IDocumentLevelMetadata::create(root);
        auto s = store(kOrigin);
        auto r = put(*s, 1, catalog);
        s->setRoot(catalog, r);
        doc->objectStore = s;
        auto info = CPDFFileInformation::create();
        info->rootReference = PDFReferenceId{1, 0};
        info->pagesReference = PDFReferenceId{2, 0};
        // The free range opens at 10, so the first object that needs a number of its own becomes
        // 10 0 R and the next 11 0 R. Many expectations in the tests rest on this start; objects
        // placed by hand as the file's own use other numbers.
        info->freeObjectNumbers = {{10, 2147483637u}};
        doc->fileInformation = info;
        if (storeOut) *storeOut = s;
        return doc;
    }
    // A page with no store, no annotations and a fresh DOMid, by which destination targets can
    // name it. The media box is given as x, y, width and height in points; the default is a Letter
    // page, 816 by 1056 in DOM units.
    shared_ptr<CPageLevelMetadata> page(const Rect& media = Rect(0, 0, 612, 792)) {
        auto p = IPageLevelMetadata::create(root);
        p->boxes.mediaBox = media;
        p->pageId = KPL::generateUniqueID();
        return p;
    }
    // Starts a document without an XMP packet and with text strings re-encoded, as the last
    // argument is false. It has to run before pages are packed or objects translated, because it
    // sets up the storage that they write to.
    void start(CMetadataPacker& packer, const shared_ptr<CDocumentLevelMetadata>& doc, bool outlines = true,
               const shared_ptr<KPL::IDOMMetadata>& dom = nullptr) {
        packer.packDocumentStart(root, doc, dom, nullptr, outlines, false);
    }
    // Returns the entry as it stands in the catalog, so an indirect one comes back as a reference.
    // Tests that need the object behind it resolve it through the storage.
    shared_ptr<IPDFObject> catalogEntry(CMetadataPacker& packer, const char* key) {
        return packer.getStorage()->getCatalog()->get(key);
    }
    // Page references are counted from 1 here, whereas getFixedPage and setPageStructParents count
    // from 0: page dictionary 1 and fixed page 0 are the same page.
    shared_ptr<IPDFDictionary> pageDictionary(CMetadataPacker& packer, int32_t number) {
        return asDict(packer.getStorage()->resolveIndirectObject(packer.getStorage()->getPageReference(number)));
    }
};

// --- Coordinates -----------------------------------------------------------------

TEST(PackerCoordinates, DomPointsAndRectanglesMapOntoThePageBox) {
    const Rect letter(0, 0, 612, 792);
    // DOM rectangles are in 1/96 inch with y running down from the top; PDF ones are in points
    // with y running up, so the result's y is the lower edge. First case: x is 96 * 72 / 96 = 72,
    // and y is 792 - (96 + 96) * 0.75 = 648. A box at (10, 20) shifts the result: y is 20 + 792 -
    // 72 = 740. A user unit of 2 halves the lengths, so 192 becomes 72.
    struct Case {
        Rect rect, box;
        float unit;
        Rect expected;
    } cases[] = {
        {{96, 96, 96, 96}, letter, 1.0f, {72, 648, 72, 72}},
        {{0, 0, 816, 1056}, letter, 1.0f, {0, 0, 612, 792}},
        {{0, 0, 96, 96}, Rect(10, 20, 612, 792), 1.0f, {10, 740, 72, 72}},  // box away from the origin
        {{192, 192, 192, 192}, Rect(0, 0, 306, 396), 2.0f, {72, 252, 72, 72}},
        {{48, 48, 720, 960}, letter, 1.0f, {36, 36, 540, 720}},
        {{5, 5, -1, 10}, letter, 1.0f, {0, 0, -1, -1}},  // negative width: empty
        {{5, 5, 10, -2}, letter, 1.0f, {0, 0, -1, -1}},
    };
    for (const Case& c : cases) {
        const Rect r = CMetadataPacker::domRectToPdf(c.rect, c.box, c.unit);
        SCOPED_TRACE(std::to_string(c.rect.x) + "," + std::to_string(c.rect.y) + " unit " + std::to_string(c.unit));
        EXPECT_NEAR(r.x, c.expected.x, 1e-9);
        EXPECT_NEAR(r.y, c.expected.y, 1e-9);
        EXPECT_NEAR(r.width, c.expected.width, 1e-9);
        EXPECT_NEAR(r.height, c.expected.height, 1e-9);
    }
    // The user unit divides the lengths, so zero would have no result and a negative one would
    // mirror the page. NaN is in the list because it answers false to every ordered comparison,
    // and a plain test for "less than or equal to zero" would let it through.
    for (float bad : {0.0f, -1.0f, std::nanf("")}) {
        EXPECT_EQ(errorCodeOf([&] { CMetadataPacker::domUnitsToPoints(1, bad); }), KPL::KPL_ERR_BAD_ARGUMENTS);
        EXPECT_EQ(errorCodeOf([&] { CMetadataPacker::domPointToPdf({1, 1}, letter, bad); }),
                  KPL::KPL_ERR_BAD_ARGUMENTS);
    }
    // A PDF rectangle array holds two corners, not a size: the right edge is 36 + 540 = 576 and
    // the upper edge 36 + 720 = 756.
    EXPECT_EQ(numbers(CMetadataPacker::makeRectArray({36, 36, 540, 720})), (std::vector<double>{36, 36, 576, 756}));
    // A coordinate left at its default becomes the null object, which in a /XYZ destination means
    // to keep the viewer's current value. A coordinate that is given is converted like a point:
    // 792 - 96 * 0.75 = 720.
    EXPECT_EQ(text(CMetadataPacker::pdfXCoordinate({}, letter, 1.0f)), "null");
    EXPECT_EQ(text(CMetadataPacker::pdfYCoordinate({96, false}, letter, 1.0f)), "720");
}

TEST(PackerFileInformation, ACopyHoldsEveryMember) {
    auto info = CPDFFileInformation::create();
    // Unset references are -1 -1 and not 0 0, since 0 is a number that the storage can hand out
    // when a document has no file information.
    EXPECT_EQ(info->rootReference, (PDFReferenceId{-1, -1}));
    EXPECT_EQ(info->pagesReference, (PDFReferenceId{-1, -1}));
    info->firstFileIdentifier = "a";
    info->secondFileIdentifier = "b";
    // The offset is 8589934597, which does not fit in 32 bits, so a copy that narrowed it on the
    // way would no longer compare equal.
    info->lastCrossReferenceOffset = (int64_t(1) << 33) + 5;
    info->crossReferenceIsStream = true;
    info->rootReference = {1, 0};
    info->infoReference = {2, 0};
    info->encryptReference = {3, 1};
    info->pagesReference = {4, 0};
    info->freeObjectNumbers = {{10, 20}, {40, 5}};
    auto copy = info->copy();
    // The copy must be another object; without this check a copy() that returned its own instance
    // would satisfy all the comparisons that follow.
    ASSERT_NE(copy.get(), info.get());
    EXPECT_EQ(copy->firstFileIdentifier + copy->secondFileIdentifier, "ab");
    EXPECT_EQ(copy->lastCrossReferenceOffset, info->lastCrossReferenceOffset);
    EXPECT_TRUE(copy->crossReferenceIsStream);
    EXPECT_EQ(copy->encryptReference, (PDFReferenceId{3, 1}));
    EXPECT_EQ(copy->freeObjectNumbers, info->freeObjectNumbers);
}

// --- Translation -------------------------------------------------------------------

TEST_F(PackerTest, TranslationEntersEachObjectOnceAndKeepsTheFilesNumbers) {
    shared_ptr<CObjectStore> s;
    auto catalog = dict();
    auto doc = fileDocument(catalog, &s);
    auto a = dict(), b = dict();
    auto ra = put(*s, 5, a), rb = put(*s, 6, b);
    a->put("Next", rb);
    b->put("Back", ra);                                     // a cycle
    put(*s, 7, dict());                                     // clean and unreferenced
    // This object has no number from the file. The store gives it one for its own use, and the
    // output gives it the first free number instead.
    auto added = s->addObject(dict());                      // made by the SDK: dirty, a number of the store
    catalog->put("A", ra);
    catalog->put("Added", added);
    catalog->put("Missing", IPDFReference::create({99, 0}));  // not in the store
    CMetadataPacker packer;
    // The catalog is translated at this point, with all that its references reach, so the entries
    // had to be in place before the start.
    start(packer, doc);
    auto storage = packer.getStorage();
    EXPECT_EQ(refOf(catalogEntry(packer, "A")), (PDFReferenceId{5, 0}));
    EXPECT_EQ(refOf(catalogEntry(packer, "Added")), (PDFReferenceId{10, 0}));  // the first free number
    // A reference that the store cannot resolve keeps its number and stays in the catalog, while
    // no object is entered for it. In PDF a reference to an absent object reads as null, so the
    // file remains well formed.
    EXPECT_EQ(refOf(catalogEntry(packer, "Missing")), (PDFReferenceId{99, 0}));
    EXPECT_EQ(refOf(catalogEntry(packer, "Pages")), (PDFReferenceId{2, 0}));
    auto copiedA = asDict(storage->resolveIndirectObject(IPDFReference::create({5, 0})));
    auto copiedB = asDict(storage->resolveIndirectObject(IPDFReference::create({6, 0})));
    ASSERT_TRUE(copiedA && copiedB);
    EXPECT_EQ(refOf(copiedA->get("Next")), (PDFReferenceId{6, 0}));
    EXPECT_EQ(refOf(copiedB->get("Back")), (PDFReferenceId{5, 0}));
    // The packed dictionary is a copy. Later changes to the output must not reach the document
    // that was handed in, which another packer may still read.
    EXPECT_NE(copiedA.get(), a.get());
    // Object 7 is in the store, but no entry reaches it and it is not dirty, so it is not carried
    // over. Object 99 has a reference but no object.
    EXPECT_FALSE(storage->hasIndirectObject({7, 0}));
    EXPECT_FALSE(storage->hasIndirectObject({99, 0}));
    // Clean objects of the file are not written again; the new one is.
    EXPECT_EQ(storage->getModified().count({5, 0}), 0u);
    EXPECT_EQ(storage->getModified().count({10, 0}), 1u);
    // Asking for a reference also takes the number: 10 went to the added object and 11 goes here,
    // which is why the reference translated from the other store below becomes 12.
    EXPECT_EQ(refOf(storage->newReference()), (PDFReferenceId{11, 0}));
    // The root is the catalog dictionary itself.
    EXPECT_EQ(storage->resolveIndirectObject(IPDFReference::create({1, 0})).get(), storage->getCatalog().get());

    // A reference of another document's store is numbered anew and not copied.
    auto other = store(777);
    auto foreign = dict();
    foreign->put("X", IPDFReference::create({3, 0}));
    auto translated = asDict(packer.translateObject(foreign, other, nullptr));
    ASSERT_TRUE(translated);
    EXPECT_EQ(refOf(translated->get("X")), (PDFReferenceId{12, 0}));
    EXPECT_FALSE(storage->hasIndirectObject({12, 0}));
}

TEST_F(PackerTest, TextStringsAreReencodedOnlyWhenMarkedUnderATextKey) {
    // The literals are split after the byte order mark because a hex escape takes as many hex
    // digits as follow it: written in one piece, the C and a of "Caf" would be read as part of
    // \xBF.
    const std::string utf8 = "\xEF\xBB\xBF" "Caf\xC3\xA9";
    const std::string greek = "\xEF\xBB\xBF" "\xCE\xA9";
    // Re-encoding needs the mark on the string and a key that holds text. The result takes the
    // shortest form that can hold the text: the accented letter has a one-byte code, E9, while the
    // Greek letter has none and turns the whole string into UTF-16 with the mark FE FF, giving FE
    // FF 03 A9.
    struct Case {
        const char* key;
        std::string value;
        bool marked, keepUTF8, inArray;
        std::string expected;
    } cases[] = {
        {"Title", utf8, true, false, false, "Caf\xE9"},
        {"Title", greek, true, false, false, std::string("\xFE\xFF\x03\xA9", 4)},
        {"Author", utf8, true, false, true, "Caf\xE9"},  // an array under a text key
        {"Foo", utf8, true, false, false, utf8},         // not a text key
        {"Title", utf8, false, false, false, utf8},      // not marked
        {"Title", utf8, true, true, false, utf8},        // kept for PDF 2.0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.marked ? " marked" : "") + (c.keepUTF8 ? " keep" : ""));
        auto info = dict();
        shared_ptr<IPDFObject> value = IPDFString::create(c.value, false, c.marked);
        if (c.inArray) {
            auto a = IPDFArray::create(0, false);
            a->append(value);
            value = a;
        }
        info->put(c.key, value);
        auto doc = IDocumentLevelMetadata::create(root);
        CMetadataPacker packer;
        // The last argument decides for the whole document whether marked UTF-8 strings stay as
        // they are. It is given at the start and takes effect in the later calls of
        // translateObject.
        packer.packDocumentStart(root, doc, nullptr, nullptr, false, c.keepUTF8);
        // The info dictionary is direct and holds no references, so the store passed along can be
        // empty; it would be asked only to resolve references.
        auto out = asDict(packer.translateObject(info, store(3), nullptr));
        ASSERT_TRUE(out);
        shared_ptr<IPDFObject> v = out->get(c.key);
        if (c.inArray) v = asArray(v)->get(0);
        EXPECT_EQ(bytes(v), c.expected);
    }
}

TEST_F(PackerTest, AReservedRootIsDirectOnlyWhenTheReferenceIsNotKept) {
    CMetadataPacker packer;
    start(packer, IDocumentLevelMetadata::create(root));
    for (bool keep : {false, true}) {
        auto s = store(4242);
        auto d = dict();
        d->put("K", IPDFInteger::create(1));
        // The root is set without a reference, so it has no number of its own to keep. Whether the
        // output makes it indirect then rests on the flag of packStoreRoot alone.
        s->setRoot(d, nullptr);
        auto value = packer.packStoreRoot(s, keep);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->getType(), keep ? ePDFReference : ePDFDictionary);
        // Resolving serves both rounds: a reference leads to the entered object, and a direct
        // dictionary comes back as itself.
        auto resolved = asDict(packer.getStorage()->resolveIndirectObject(value));
        ASSERT_TRUE(resolved);
        EXPECT_EQ(text(resolved->get("K")), "1");
    }
    // A store without a root is a normal case that gives null, whereas a null store is a wrong
    // call and raises an error.
    EXPECT_FALSE(packer.packStoreRoot(store(1), false));  // no root
    EXPECT_EQ(errorCodeOf([&] { packer.packStoreRoot(nullptr, false); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(PackerTest, DeepNestingIsRefusedAndLongReferenceChainsCopy) {
    CMetadataPacker packer;
    start(packer, IDocumentLevelMetadata::create(root));
    auto s = store(99);
    shared_ptr<IPDFArray> deep = IPDFArray::create(0, false);
    // Each round wraps the array once more, giving 5000 levels of direct nesting. Direct values
    // are copied by recursion, so the depth has to be bounded, and input beyond the bound must end
    // in an error rather than exhaust the stack.
    for (int i = 0; i < 5000; ++i) {
        auto outer = IPDFArray::create(0, false);
        outer->append(deep);
        deep = outer;
    }
    EXPECT_EQ(errorCodeOf([&] { packer.translateObject(deep, s, nullptr); }), KPL::KPL_ERR_INVALID_PDF_OBJECT);
    // 20000 objects each referring to the next: no recursion through references.
    shared_ptr<IPDFReference> first;
    shared_ptr<IPDFDictionary> previous;
    for (int i = 1; i <= 20000; ++i) {
        auto d = dict();
        auto r = put(*s, i, d);
        // Every object but the last points to the one made after it, so translating the first
        // reference has to reach all 20000.
        if (previous) previous->put("Next", r);
        else first = r;
        previous = d;
    }
    auto out = packer.translateObject(first, s, nullptr);
    ASSERT_EQ(out->getType(), ePDFReference);
    // Follows Next through the output until an object has none: asDict then gives null and the
    // loop ends. The count shows that no link of the chain was lost on the way.
    size_t copied = 0;
    for (auto o = packer.getStorage()->resolveIndirectObject(out); asDict(o); ++copied)
        o = packer.getStorage()->resolveIndirectObject(asDict(o)->get("Next"));
    EXPECT_EQ(copied, 20000u);
}

// --- Document start -------------------------------------------------------------------

TEST_F(PackerTest, TheDocumentStartFillsTheCatalogFromTheDocument) {
    shared_ptr<CObjectStore> s;
    auto catalog = dict();
    auto doc = fileDocument(catalog, &s);
    catalog->put("PageLabels", dict());
    catalog->put("Metadata", put(*s, 4, dict()));
    auto names = dict();
    catalog->put("Names", put(*s, 3, names));
    doc->embeddedFiles = IEmbeddedFiles::create(root);
    // This offset is 2 * 2^32 + 5, so the two halves in the file facts must read 2 and 5.
    doc->fileInformation->lastCrossReferenceOffset = (int64_t(2) << 32) + 5;
    doc->fileInformation->crossReferenceIsStream = true;
    doc->fileInformation->secondFileIdentifier = "id2";
    // The encryption dictionary is named, but no object 7 is put in the store. The reference is to
    // be handed on as a fact about the file and not to cause an object to be copied.
    doc->fileInformation->encryptReference = {7, 0};

    auto dom = KPL::IDOMMetadata::create(fac());
    ASSERT_TRUE(dom);
    // The number is the property category. As the checks below show, values under 4 go to
    // MarkInfo, those under 2 to ViewerPreferences, the page mode under 3 straight into the
    // catalog, and those under 1 to the information dictionary.
    dom->setProperty(4, "Marked", KPL::PValue(false));
    dom->setProperty(4, "Suspects", KPL::PValue(true));
    dom->setProperty(2, "Gone", KPL::PValue(true));
    dom->removeProperty(2, "Gone");  // an empty category that has an enumerator
    dom->setProperty(3, "PageMode", KPL::PValue(u"UseOutlines"));
    dom->setProperty(1, "Title", KPL::PValue(u"Caf\u00e9"));
    dom->setProperty(1, "Pages", KPL::PValue(int32_t(3)));

    CMetadataPacker packer;
    start(packer, doc, true, dom);
    auto storage = packer.getStorage();
    const auto& facts = storage->getFileFacts();
    EXPECT_EQ(facts.crossReferenceHigh, 2u);
    EXPECT_EQ(facts.crossReferenceLow, 5u);
    EXPECT_TRUE(facts.crossReferenceStream);
    // Only the second identifier was set. Joining the two with a bar shows in one comparison that
    // the first stayed empty and that they were not swapped.
    EXPECT_EQ(facts.identifiers[0] + "|" + facts.identifiers[1], "|id2");
    EXPECT_EQ(refOf(facts.root), (PDFReferenceId{1, 0}));
    EXPECT_EQ(refOf(facts.encrypt), (PDFReferenceId{7, 0}));
    EXPECT_FALSE(storage->hasIndirectObject({7, 0}));
    EXPECT_FALSE(catalogEntry(packer, "PageLabels"));
    EXPECT_FALSE(catalogEntry(packer, "Metadata"));  // no XMP packet
    EXPECT_EQ(refOf(catalogEntry(packer, "Names")), (PDFReferenceId{3, 0}));
    // Object 3 belongs to the file and would normally count as unchanged, but it gains the
    // EmbeddedFiles entry, so it has to be listed as modified to be written again.
    EXPECT_EQ(storage->getModified().count({3, 0}), 1u);
    auto packedNames = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Names")));
    ASSERT_TRUE(packedNames);
    EXPECT_TRUE(packedNames->get("EmbeddedFiles"));
    auto markInfo = asDict(catalogEntry(packer, "MarkInfo"));
    ASSERT_TRUE(markInfo);
    // A flag that is false is left out, which reads the same as false in PDF; the flag that is
    // true is written.
    EXPECT_FALSE(markInfo->get("Marked"));
    EXPECT_TRUE(markInfo->get("Suspects"));
    auto preferences = asDict(catalogEntry(packer, "ViewerPreferences"));
    ASSERT_TRUE(preferences);
    // A dictionary may count a slot whose key is null, so a length above zero does not yet mean
    // that it has entries. Either form is accepted as empty. Loops over keys in these tests skip
    // null keys for the same reason.
    EXPECT_EQ(preferences->getLength() == 0 || !preferences->getKey(0), true);
    EXPECT_EQ(bytes(catalogEntry(packer, "PageMode")), "UseOutlines");
    auto info = storage->getInfoDictionary();
    EXPECT_EQ(bytes(info->get("Title")), "Caf\xE9");
    // The page count was set beside the title, but it is no entry of the information dictionary
    // and must not be copied into it.
    EXPECT_FALSE(info->get("Pages"));
    EXPECT_TRUE(storage->isInfoModified());
    // Information without a reference of the file: a new one whose object is the dictionary.
    ASSERT_TRUE(storage->getFileFacts().info);
    EXPECT_EQ(storage->resolveIndirectObject(storage->getFileFacts().info).get(), info.get());
}

TEST_F(PackerTest, WithoutFileInformationNumbersStartAtZero) {
    auto doc = IDocumentLevelMetadata::create(root);
    CMetadataPacker packer;
    start(packer, doc);
    // With no file information there is no free range to start from, and numbering begins at 0.
    // The two calls give 0 and 1, so each one hands out a new number.
    EXPECT_EQ(refOf(packer.getStorage()->newReference()), (PDFReferenceId{0, 0}));
    EXPECT_EQ(refOf(packer.getStorage()->newReference()), (PDFReferenceId{1, 0}));
    EXPECT_FALSE(catalogEntry(packer, "Pages"));
    EXPECT_EQ(errorCodeOf([&] {
                  // packPage depends on what packDocumentStart sets up. Calling it on a packer
                  // that was not started must give a defined error, and the lambda makes a packer
                  // of its own to reach that state.
                  CMetadataPacker unstarted;
                  unstarted.packPage(page(), false);
              }),
              KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { packer.packDocumentStart(nullptr, doc, nullptr, nullptr, false, false); }),
              KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST_F(PackerTest, AnXmpPacketBecomesTheMetadataStream) {
    shared_ptr<CObjectStore> s;
    auto catalog = dict();
    auto doc = fileDocument(catalog, &s);
    catalog->put("Metadata", put(*s, 4, dict()));
    // Created from no data, so the packet holds nothing taken from a source and what is measured
    // below comes from the XMP object itself.
    auto xmp = KPL::IXmp::create(root, nullptr, 0, false);
    ASSERT_TRUE(xmp);
    CMetadataPacker packer;
    packer.packDocumentStart(root, doc, nullptr, xmp, true, false);
    auto storage = packer.getStorage();
    const PDFReferenceId r = refOf(catalogEntry(packer, "Metadata"));
    // The file's metadata object, 4 0 R, is not reused: the catalog now points to a new object,
    // which gets the first free number and is listed as modified.
    EXPECT_EQ(r, (PDFReferenceId{10, 0}));
    EXPECT_EQ(storage->getModified().count(r), 1u);
    auto stream = KPL::dynamicCast<IPDFStream>(storage->resolveIndirectObject(catalogEntry(packer, "Metadata")));
    ASSERT_TRUE(stream);
    EXPECT_EQ(bytes(stream->get("Type")), "Metadata");
    EXPECT_EQ(bytes(stream->get("Subtype")), "XML");
    KPL::KPLSysString data;
    ASSERT_TRUE(KPL::readStreamToString(stream->getStream(), data, 0));
    EXPECT_GE(data.size(), 2048u);  // the padding
}

// --- Pages ------------------------------------------------------------------------------

TEST_F(PackerTest, PagesCarryTheirBoxesRotationAndUserUnit) {
    // The media box is divided by the user unit in the page dictionary but not in the fixed page:
    // 1224 / 2 = 612 for the former, 1224 * 96 / 72 = 1632 for the latter. Crop and trim are in
    // DOM units, where a negative width or height means that there is no box. A rotation of 90
    // leaves the fixed page's width and height unswapped.
    struct Case {
        Rect media;
        float unit;
        int32_t rotate;
        Rect crop, trim;
        std::vector<double> mediaBox, cropBox;
        bool trimBox;
        double width, height;
    } cases[] = {
        {{0, 0, 1224, 1584}, 2.0f, 0, {0, 0, -1, -1}, {0, 0, -1, -1}, {0, 0, 612, 792}, {}, false, 1632, 2112},
        {{0, 0, 612, 792}, 1.0f, 90, {48, 48, 720, 960}, {0, 0, 96, 96}, {0, 0, 612, 792}, {36, 36, 576, 756}, true,
         816, 1056},
        {{0, 0, 612, 792}, 1.0f, 0, {0, 0, -1, -1}, {0, 0, -1, 96}, {0, 0, 612, 792}, {}, false, 816, 1056},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("unit " + std::to_string(c.unit) + " rotate " + std::to_string(c.rotate));
        auto doc = IDocumentLevelMetadata::create(root);
        CMetadataPacker packer;
        start(packer, doc);
        auto p = page(c.media);
        p->boxes.userUnit = c.unit;
        p->boxes.rotate = c.rotate;
        p->boxes.cropBox = c.crop;
        p->boxes.trimBox = c.trim;
        // The source page had a TrimBox and StructParents.
        auto s = store(31);
        auto source = dict();
        // The source's own trim box must not survive by itself. In the cases whose trim box is
        // empty the packed page has none, so the boxes come from the page-level metadata and not
        // from the copied dictionary.
        source->put("TrimBox", CMetadataPacker::makeRectArray({1, 1, 2, 2}));
        source->put("Annots", IPDFArray::create(0, false));
        s->setRoot(source, put(*s, 8, source));
        p->objectStore = s;
        packer.packPage(p, false);
        auto d = pageDictionary(packer, 1);
        ASSERT_TRUE(d);
        EXPECT_EQ(numbers(d->get("MediaBox")), c.mediaBox);
        // Compared with an empty list when the page has no crop box: the missing entry gives no
        // numbers.
        EXPECT_EQ(numbers(d->get("CropBox")), c.cropBox);
        EXPECT_EQ(bool(d->get("TrimBox")), c.trimBox);
        EXPECT_EQ(text(d->get("Rotate")), std::to_string(c.rotate));
        // A user unit of 1 is the PDF default and is left out; Rotate, by contrast, is written
        // even when it is 0.
        if (c.unit != 1.0f)
            EXPECT_EQ(text(d->get("UserUnit")), "2");
        else
            EXPECT_FALSE(d->get("UserUnit"));
        auto annots = asArray(d->get("Annots"));
        ASSERT_TRUE(annots);
        EXPECT_EQ(annots->getSize(), 0u);
        auto fixed = packer.getFixedPage(0);
        ASSERT_TRUE(fixed);
        EXPECT_DOUBLE_EQ(fixed->getWidth(), c.width);
        EXPECT_DOUBLE_EQ(fixed->getHeight(), c.height);
        KPL::PValue rotate;
        // The fixed page carries the Rotate property only for a rotation other than 0, unlike the
        // page dictionary.
        EXPECT_EQ(fixed->getProperty("Rotate", rotate), c.rotate != 0);
        EXPECT_EQ(refOf(KPL::dynamicCast<IPDFObject>(fixed->getSourceReference())), refOf(packer.getStorage()->getPageReference(1)));
        EXPECT_FALSE(fixed->getAnnotationManager() && fixed->getAnnotationManager()->getAnnotationCount() > 0);

        // The page is given by its index from 0. A value of 0 or more sets the entry, -1 removes
        // it, and an index at or past the number of packed pages is an error, as shown with index
        // 1 when one page is packed.
        packer.setPageStructParents(0, 4);
        EXPECT_EQ(text(d->get("StructParents")), "4");
        packer.setPageStructParents(0, -1);
        EXPECT_FALSE(d->get("StructParents"));
        EXPECT_EQ(errorCodeOf([&] { packer.setPageStructParents(1, 0); }), KPL::KPL_ERR_UNDEFINED);
    }
}

TEST_F(PackerTest, APageWithoutStoreAndItsAnnotations) {
    CMetadataPacker packer;
    start(packer, IDocumentLevelMetadata::create(root));
    auto p = page();
    p->pageId = 0;  // a page without DOMid still gets one of its own
    p->annotations.push_back(makeSquareAnnotation(root, Rect(96, 96, 192, 96)));
    packer.packPage(p, false);
    const PDFReferenceId packed = refOf(packer.getStorage()->getPageReference(1));
    // The fixed page holds the DOMid in its untyped user value, so it is read back through an
    // integer of pointer size and not dereferenced.
    const uint64_t domId = uint64_t(reinterpret_cast<uintptr_t>(packer.getFixedPage(0)->getUserValue()));
    EXPECT_NE(domId, 0u);
    // The page's reference must lead to the same DOMid in the output's catalog, because
    // destination targets name a page by DOMid and are turned into page references that way.
    EXPECT_EQ(packer.getCatalog()->findIdForObjectRef(packed.objectNumber, packed.generation, false), domId);
    auto d = pageDictionary(packer, 1);
    ASSERT_TRUE(d);
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < d->getLength(); ++i)
        if (auto k = d->getKey(i)) keys.push_back(bytes(k));
    // Sorted so that the check does not depend on the order in which the dictionary keeps its
    // entries. At this point a page without a source holds exactly these three keys; Type, Parent
    // and Contents are not among them.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"Annots", "MediaBox", "Rotate"}));
    auto annots = asArray(d->get("Annots"));
    ASSERT_EQ(annots->getSize(), 1u);
    auto annotation = asDict(packer.getStorage()->resolveIndirectObject(annots->get(0)));
    ASSERT_TRUE(annotation);
    EXPECT_EQ(bytes(annotation->get("Subtype")), "Square");
    auto rect = numbers(annotation->get("Rect"));
    ASSERT_EQ(rect.size(), 4u);
    // The annotation was given as 96, 96 with a size of 192 by 96 in DOM units: left 72, lower
    // edge 792 - 192 * 0.75 = 648, right 72 + 144 = 216, upper edge 792 - 72 = 720.
    const double expected[] = {72, 648, 216, 720};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(rect[size_t(i)], expected[i], 1e-3);
    // The fixed page lists the annotation with the same rectangle.
    auto manager = packer.getFixedPage(0)->getAnnotationManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getAnnotationCount(), 1u);
}

TEST_F(PackerTest, AppearanceFormsFollowTheirOutputReferences) {
    shared_ptr<CObjectStore> s;
    auto doc = fileDocument(dict(), &s);
    // The annotation of the file: normal appearance states On (a stream of the file, 21) and
    // Off (a stream the SDK added, numbered by the store).
    auto annotationStore = store(kOrigin);
    static const char kContent[] = "0 0 10 10 re f";
    // Makes a new stream on each call, so the two states are separate objects. The 14 passed along
    // is the length of the content without its closing zero byte and has to change with it.
    auto streamOf = [&]() {
        return IPDFStream::create(fac(), KPL::IInputStream::createFromMemory(fac(), kContent, 14, true, false), 0);
    };
    auto on = put(*annotationStore, 21, streamOf());
    // Numbered by the store, as it is no object of the file. That number holds within the store
    // only; in the output this stream gets another one, while the stream put under 21 keeps its
    // own.
    auto off = annotationStore->addObject(streamOf());
    auto states = dict();
    states->put("On", on);
    states->put("Off", off);
    auto ap = dict();
    ap->put("N", states);
    auto annotation = dict();
    annotation->put("Subtype", IPDFName::createUncached("Square", false));
    annotation->put("Rect", CMetadataPacker::makeRectArray({72, 72, 72, 72}));
    annotation->put("AS", IPDFName::createUncached("On", false));
    annotation->put("AP", ap);
    annotationStore->setRoot(annotation, put(*annotationStore, 20, annotation));
    auto input = KPL::createInstance<KPL::IDOMCatalog>(fac(), KPL::DOMClassID::CDOMCatalog);
    // The input catalog must hold a form under the DOMid of each stream before the annotation is
    // made from the store, so that the annotation's appearances, two here, have forms to go with
    // them.
    for (const auto& r : {on, off})
        input->setObject(input->getIdForObjectRef(r->getReference().objectNumber, 0),
                         KPL::IDOMForm::create(fac(), {}, Rect(0, 0, 10, 10), nullptr));
    auto object = IAnnotation::createFromStore(root, input, annotationStore, PDFRect{0, 0, 792, 612}, 1.0f);
    ASSERT_TRUE(object);
    ASSERT_EQ(object->getAppearances().size(), 2u);

    CMetadataPacker packer;
    start(packer, doc);
    auto catalog = packer.getCatalog();
    auto p = page();
    auto pageStore = store(kOrigin);
    auto pageDict = dict();
    pageStore->setRoot(pageDict, put(*pageStore, 40, pageDict));
    p->objectStore = pageStore;
    p->annotations.push_back(object);
    packer.packPage(p, false);
    auto storage = packer.getStorage();
    auto annots = asArray(pageDictionary(packer, 1)->get("Annots"));
    ASSERT_EQ(annots->getSize(), 1u);
    // The annotation shares the document's origin and was read as object 20, so it keeps that
    // number in the output.
    EXPECT_EQ(refOf(annots->get(0)), (PDFReferenceId{20, 0}));
    auto packedStates = asDict(storage->resolveIndirectObject(
        asDict(asDict(storage->resolveIndirectObject(annots->get(0)))->get("AP"))->get("N")));
    ASSERT_TRUE(packedStates);
    EXPECT_EQ(refOf(packedStates->get("On")), (PDFReferenceId{21, 0}));
    EXPECT_EQ(refOf(packedStates->get("Off")), (PDFReferenceId{10, 0}));
    // The output's catalog names both output references (the SDK's stream got the first free number).
    const uint64_t onId = catalog->findIdForObjectRef(21, 0, false), offId = catalog->findIdForObjectRef(10, 0, false);
    // Both forms must be found under the output's references. For the state Off this shows that
    // the form moved along from the store's number to 10.
    ASSERT_TRUE(onId && offId);
    shared_ptr<KPL::IRCObject> onForm, offForm;
    ASSERT_TRUE(catalog->getObject(onId, onForm) && onForm);
    ASSERT_TRUE(catalog->getObject(offId, offForm) && offForm);
    EXPECT_FALSE(storage->getAppearanceForm({21, 0}));  // kept under its own number: not registered
    EXPECT_EQ(storage->getAppearanceForm({10, 0}).get(), KPL::dynamicCast<KPL::IDOMForm>(offForm).get());
    // The fixed page's DOM annotation finds its form through the catalog.
    auto manager = packer.getFixedPage(0)->getAnnotationManager();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->getAnnotationCount(), 1u);
}

TEST_F(PackerTest, PageLabelsAreRebuiltFromThePages) {
    CMetadataPacker packer;
    auto catalog = dict();
    auto doc = fileDocument(catalog);
    catalog->put("PageLabels", dict());  // the file's are never copied
    start(packer, doc);
    auto roman = IPageLabel::create(root);
    roman->setStyle(IPageLabel::eLowerRoman);
    auto decimal = IPageLabel::create(root);
    decimal->setStyle(IPageLabel::eDecimal);
    decimal->setPrefix("A-");
    // The page in the middle has no label, which continues the range before it. The number tree
    // therefore gets entries at page indices 0 and 2 only, and Nums holds two pairs of index and
    // dictionary.
    for (const auto& label : {roman, shared_ptr<IPageLabel>(), decimal}) {
        auto p = page();
        p->pageLabel = label;
        packer.packPage(p, false);
    }
    // The labels can be written only when all pages are known, so before packDocumentEnd the entry
    // is absent, and the file's own one has been dropped as well.
    EXPECT_FALSE(catalogEntry(packer, "PageLabels"));
    packer.packDocumentEnd();
    auto labels = asDict(catalogEntry(packer, "PageLabels"));
    ASSERT_TRUE(labels);
    auto nums = asArray(labels->get("Nums"));
    ASSERT_TRUE(nums);
    ASSERT_EQ(nums->getSize(), 4u);
    EXPECT_EQ(text(nums->get(0)) + " " + text(nums->get(2)), "0 2");
    EXPECT_EQ(bytes(asDict(nums->get(1))->get("S")), "r");
    EXPECT_EQ(bytes(asDict(nums->get(3))->get("P")), "A-");
}

TEST_F(PackerTest, MarkedContentReferencesAndObjectsAreRecorded) {
    shared_ptr<CObjectStore> s;
    auto doc = fileDocument(dict(), &s);
    auto element = dict();
    put(*s, 30, element);  // an object of the catalog store
    CMetadataPacker packer;
    start(packer, doc);
    auto p = page();
    auto pageStore = store(kOrigin);
    auto pageDict = dict();
    // The page's store has the same origin as the document's but holds other objects: 40 and 41
    // are found here, 30 in the store of the catalog.
    pageStore->setRoot(pageDict, put(*pageStore, 40, pageDict));
    auto xobject = dict();
    put(*pageStore, 41, xobject);
    p->objectStore = pageStore;
    packer.packPage(p, false);
    // Puts the same word into both halves of the origin, matching how the expected keys below are
    // built; the generation is 0.
    auto far = [](uint64_t word, int32_t number) {
        return IPDFFarReference::create(PDFFarReferenceId{word, word, number, 0});
    };
    KPL::CKPLVector<shared_ptr<IPDFFarReference>, 1> references;
    // One reference for each way to resolve: an object of the catalog's store, one of the page's
    // store, one of an origin that neither has, and a repeat of the first.
    for (const auto& r : {far(kOrigin, 30), far(kOrigin, 41), far(kOrigin + 7, 5), far(kOrigin, 30)})
        references.push_back(r);
    packer.addMarkedContentReferences(references);
    auto storage = packer.getStorage();
    auto& map = storage->getMarkedContentReferences();
    ASSERT_EQ(map.size(), 3u);  // the repeated one once
    EXPECT_EQ(map.at(PDFFarReferenceId{kOrigin, kOrigin, 30, 0}), (PDFReferenceId{30, 0}));
    EXPECT_EQ(map.at(PDFFarReferenceId{kOrigin + 7, kOrigin + 7, 5, 0}), (PDFReferenceId{10, 0}));  // another origin
    // This map runs the other way, from the output's reference back to the far reference, so that
    // the structure's view of an object can be recovered from its number in the output.
    EXPECT_EQ(storage->getMarkedContentIdentities().at(PDFReferenceId{41, 0}).objectNumber, 41);

    // Recording the references only settles the numbers; this call copies the objects. They are
    // looked for in the given page store and in the catalog's, so 41 and 30 are found and the one
    // of another origin keeps a number without an object.
    packer.packMarkedContentObjects(pageStore, references);
    auto& objects = storage->getMarkedContentObjects();
    EXPECT_EQ(objects.size(), 2u);  // the page's object and the catalog store's; the third is in neither
    EXPECT_EQ(refOf(objects.at(PDFFarReferenceId{kOrigin, kOrigin, 41, 0})), (PDFReferenceId{41, 0}));
    EXPECT_TRUE(storage->hasIndirectObject({41, 0}));
    EXPECT_TRUE(storage->hasIndirectObject({30, 0}));
    EXPECT_EQ(errorCodeOf([&] { packer.packMarkedContentObjects(nullptr, references); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// --- Destinations, actions and links ------------------------------------------------------

TEST_F(PackerTest, ActionsAreUriOrLaunch) {
    CMetadataPacker packer;
    start(packer, IDocumentLevelMetadata::create(root));
    struct Case {
        std::string uri;
        bool isMap;
        const char* kind;
        std::string f, uf;
    } cases[] = {
        {"https://example.org/a", true, "URI", "", ""},
        {"mailto:x@y", false, "URI", "", ""},
        {"a:b", false, "URI", "", ""},
        {"file:///tmp/%CE%A9.pdf", false, "Launch", "/tmp/??.pdf", std::string("\xFE\xFF\0/\0t\0m\0p\0/\x03\xA9\0.\0p\0d\0f", 22)},
        {"notes.txt", false, "Launch", "notes.txt", "notes.txt"},
        {"", false, "Launch", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto action = packer.makeAction(c.uri, c.isMap);
        EXPECT_EQ(bytes(action->get("Type")), "Action");
        EXPECT_EQ(bytes(action->get("S")), c.kind);
        if (std::string(c.kind) == "URI") {
            EXPECT_EQ(bytes(action->get("URI")), c.uri);
            // IsMap is written only when it is true, so its presence is compared and not its
            // value.
            EXPECT_EQ(bool(action->get("IsMap")), c.isMap);
        } else {
            auto fileSpec = asDict(action->get("F"));
            ASSERT_TRUE(fileSpec);
            EXPECT_FALSE(fileSpec->get("Type"));
            EXPECT_EQ(bytes(fileSpec->get("F")), c.f);
            EXPECT_EQ(bytes(fileSpec->get("UF")), c.uf);
        }
    }
}

TEST_F(PackerTest, DestinationsNameOnlyPackedPages) {
    CMetadataPacker packer;
    start(packer, IDocumentLevelMetadata::create(root));
    // A destination needs the reference of a page that has been packed. Before the first page
    // there is none, and afterwards numbers run from 1, so with one page both 0 and 2 give null.
    EXPECT_FALSE(packer.makePageDestination(1));
    packer.packPage(page(), false);
    const std::string first = text(packer.getStorage()->getPageReference(1));
    EXPECT_FALSE(packer.makePageDestination(0));
    EXPECT_FALSE(packer.makePageDestination(2));
    EXPECT_EQ(text(packer.makePageDestination(1)), "[" + first + " /Fit]");

    // The targets are keyed by the id that link records carry, and pageIndex counts from 0. Target
    // 8 names a page index that is not packed, to set that case apart from an id that is not
    // known.
    CMetadataPacker::InternalTargets targets;
    targets[7].pageIndex = 0;
    targets[7].rect = Rect(96, 96, 96, 96);
    targets[8].pageIndex = 3;
    packer.setLinkInfo({}, targets);
    // The destination is the upper left corner of the target's rectangle: x is 96 * 0.75 = 72 and
    // y is 792 - 72 = 720. The null leaves the zoom as it is.
    EXPECT_EQ(text(packer.makeInternalTargetDestination(7)), "[" + first + " /XYZ 72 720 null]");
    EXPECT_FALSE(packer.makeInternalTargetDestination(9));
    // An unknown id gives null and the link can be dropped, but a known target on a page that was
    // not packed means that the targets and the pages do not belong together, so it is an error.
    EXPECT_EQ(errorCodeOf([&] { packer.makeInternalTargetDestination(8); }), KPL::KPL_ERR_UNDEFINED);

    auto target = KPL::createInstance<KPL::IDOMPageRectTarget>(fac(), KPL::DOMClassID::CDOMPageRectTarget);
    ASSERT_TRUE(target);
    const PDFReferenceId r = refOf(packer.getStorage()->getPageReference(1));
    target->setPage(packer.getCatalog()->findIdForObjectRef(r.objectNumber, r.generation, false));
    target->setFitKind(1);
    target->setZoom(0);
    // Left and top were not set and become null, while the zoom was set to 0 and is written as
    // such.
    EXPECT_EQ(text(packer.makePageRectDestination(target)), "[" + first + " /XYZ null null 0]");
    target->setFitKind(5);
    target->setLeft({96, false});
    target->setBottom({96, false});
    target->setRight({192, false});
    target->setTop({0, false});
    // The order is left, bottom, right, top. The y values are turned over: the bottom, 96 from the
    // upper edge, becomes 792 - 72 = 720, and the top at 0 becomes 792.
    EXPECT_EQ(text(packer.makePageRectDestination(target)), "[" + first + " /FitR 72 720 144 792]");
    target->setFitKind(42);
    EXPECT_EQ(errorCodeOf([&] { packer.makePageRectDestination(target); }), KPL::KPL_ERR_UNDEFINED);
    // Unlike findIdForObjectRef, used above, this call yields an id for a reference the catalog
    // has not seen. The target is thus a valid one whose page is not in the output, and the result
    // is null and no error.
    target->setPage(packer.getCatalog()->getIdForObjectRef(500, 0));  // a page never packed
    target->setFitKind(2);
    EXPECT_FALSE(packer.makePageRectDestination(target));
}

TEST_F(PackerTest, LinkRecordsBecomeLinkAnnotations) {
    CMetadataPacker packer;
    start(packer, IDocumentLevelMetadata::create(root));
    packer.packPage(page(), false);
    using Link = ILinkScannerTransform::CLinkInfo;
    KPL::CKPLVector<Link, 1> links;
    Link internal;
    internal.type = ILinkScannerTransform::eLinkInternal;
    internal.targetId = 7;
    internal.rect = Rect(0, 0, 96, 96);
    // Differs from the first link only in its target id, so that the missing target alone can be
    // the reason why it is dropped.
    Link unknown = internal;
    unknown.targetId = 99;
    Link toPage;
    toPage.type = ILinkScannerTransform::eLinkPage;
    toPage.pageNumber = 1;
    toPage.rect = Rect(96, 96, 96, 96);
    Link beyond = toPage;
    beyond.pageNumber = 5;
    Link uri;
    uri.type = ILinkScannerTransform::eLinkExternal;
    uri.uri = "https://example.org";
    uri.isMap = true;
    uri.rect = Rect(0, 0, 96, 96);
    for (const Link& l : {internal, unknown, toPage, beyond, uri}) links.push_back(l);
    // One list for each page, in page order; here a single list for the single page.
    CMetadataPacker::LinkLists lists{links};
    CMetadataPacker::InternalTargets targets;
    targets[7].pageIndex = 0;
    targets[7].rect = Rect(0, 0, 10, 10);
    packer.setLinkInfo(lists, targets);
    // The link annotations are added to the pages only now, since a link may lead to a page packed
    // after its own. The link information must have been set by this time.
    packer.packDocumentEnd();
    auto annots = asArray(pageDictionary(packer, 1)->get("Annots"));
    ASSERT_TRUE(annots);
    ASSERT_EQ(annots->getSize(), 3u);  // the unknown target and the page beyond are dropped
    // The order of the links is kept with the dropped ones taken out: the internal target and the
    // page link have a destination, the external link has an action.
    const char* expected[] = {"Dest", "Dest", "A"};
    for (uint32_t i = 0; i < 3; ++i) {
        auto link = asDict(packer.getStorage()->resolveIndirectObject(annots->get(i)));
        ASSERT_TRUE(link);
        EXPECT_EQ(bytes(link->get("Subtype")), "Link");
        EXPECT_TRUE(link->get(expected[i]));
        // The flag value 4 is the PDF print flag. The empty colour array below means no colour, so
        // no border colour is drawn around the link.
        EXPECT_EQ(text(link->get("F")), "4");
        EXPECT_EQ(asArray(link->get("C"))->getSize(), 0u);
        EXPECT_EQ(packer.getStorage()->getModified().count(refOf(annots->get(i))), 1u);
    }
    auto action = asDict(asDict(packer.getStorage()->resolveIndirectObject(annots->get(2)))->get("A"));
    EXPECT_TRUE(action && action->get("IsMap"));
    EXPECT_EQ(numbers(asDict(packer.getStorage()->resolveIndirectObject(annots->get(1)))->get("Rect")),
              (std::vector<double>{72, 648, 144, 720}));

    // A link list for a page that was not packed.
    CMetadataPacker second;
    start(second, IDocumentLevelMetadata::create(root));
    second.packPage(page(), false);
    // The first page's list is empty and the links are in the second list, whose page does not
    // exist. A list that has no page to go to is an error, not something to skip.
    second.setLinkInfo({{}, links}, targets);
    EXPECT_EQ(errorCodeOf([&] { second.packDocumentEnd(); }), KPL::KPL_ERR_UNDEFINED);
}

TEST_F(PackerTest, AnOpenActionToAPageNotWrittenIsRemoved) {
    shared_ptr<CObjectStore> s;
    // An explicit destination, alone or inside a GoTo action, is judged by the page it names: 40
    // is packed and 41 is not. A destination given by name holds no page reference to judge by, so
    // that action stays.
    struct Case {
        const char* name;
        bool toPackedPage, asGoTo, namedDestination, kept;
    } cases[] = {
        {"array to the packed page", true, false, false, true},
        {"array to another page", false, false, false, false},
        {"GoTo to another page", false, true, false, false},
        {"GoTo to a name", false, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto catalog = dict();
        auto doc = fileDocument(catalog, &s);
        auto pageDict = dict();
        auto pageRef = put(*s, 40, pageDict);
        auto destination = IPDFArray::create(0, false);
        destination->append(c.toPackedPage ? shared_ptr<IPDFObject>(pageRef) : IPDFReference::create({41, 0}));
        destination->append(IPDFName::createUncached("Fit", false));
        shared_ptr<IPDFObject> action = destination;
        if (c.asGoTo) {
            auto d = dict();
            d->put("S", IPDFName::createUncached("GoTo", false));
            d->put("D", c.namedDestination ? shared_ptr<IPDFObject>(IPDFString::create("chapter", false, false))
                                           : shared_ptr<IPDFObject>(destination));
            action = d;
        }
        catalog->put("OpenAction", action);
        CMetadataPacker packer;
        start(packer, doc);
        auto p = page();
        // The page comes from a store of its own with the same origin and number as in the
        // document's store. Its output reference is therefore 40 0 as well, the one the open
        // action in the catalog names.
        auto ps = store(kOrigin);
        put(*ps, 40, pageDict);
        ps->setRoot(pageDict, IPDFReference::create({40, 0}));
        p->objectStore = ps;
        packer.packPage(p, false);
        packer.packDocumentEnd();
        EXPECT_EQ(bool(catalogEntry(packer, "OpenAction")), c.kept);
    }
}

// --- Outline -------------------------------------------------------------------------------

TEST_F(PackerTest, OutlineCountsTitlesAndColours) {
    auto doc = IDocumentLevelMetadata::create(root);
    doc->outline = KPL::IDOMOutline::create(fac());
    auto tree = doc->outline->getTree();
    // Makes an outline node with a title and an open state, not yet attached to a parent. The
    // state decides the sign of the Count of an item that has children.
    auto node = [&](const std::u16string& title, bool open) {
        auto n = KPL::IDOMOutlineNode::create(fac());
        KPL::IDOMOutlineEntry::Data data;
        data.description = title;
        data.open = open;
        n->setValue(KPL::IDOMOutlineEntry::create(fac(), &data));
        return n;
    };
    auto top = node(u"Caf\u00e9", true);
    auto a = node(u"\u03a9 a", false), b = node(u"B", false);
    a->appendChild(node(u"a1", true));
    b->appendChild(node(u"b1", true));
    top->appendChild(a);
    top->appendChild(b);
    tree->getRoot()->appendChild(top);
    shared_ptr<KPL::IDOMOutlineEntry> entry;
    // Gives b a DeviceCMYK colour. The C entry of an outline item takes three RGB components, and
    // the check below expects no C for this one.
    b->getValue(entry);
    entry->setColor(KPL::IDOMColor::createWith4Components(fac(), KPL::IDOMColorSpaceDeviceCMYK::create(fac()), 1.0,
                                                          0, 0, 0, 1));

    CMetadataPacker packer;
    start(packer, doc);
    packer.packDocumentEnd();
    auto storage = packer.getStorage();
    auto outline = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Outlines")));
    ASSERT_TRUE(outline);
    // Counts the items that show with the given open states: the top item is open, so it and its
    // two children show, and their own children do not because a and b are closed.
    EXPECT_EQ(text(outline->get("Count")), "3");
    auto first = asDict(storage->resolveIndirectObject(outline->get("First")));
    ASSERT_TRUE(first);
    EXPECT_EQ(text(first->get("Count")), "2");
    EXPECT_EQ(bytes(first->get("Title")), "Caf\xE9");
    auto ka = asDict(storage->resolveIndirectObject(first->get("First")));
    auto kb = asDict(storage->resolveIndirectObject(first->get("Last")));
    ASSERT_TRUE(ka && kb);
    // A closed item has a negative Count, whose size is the number of items that would show if it
    // were opened: one child gives -1. The open top item above has 2.
    EXPECT_EQ(text(ka->get("Count")), "-1");
    EXPECT_EQ(text(kb->get("Count")), "-1");
    // UTF-16 holds zero bytes, so the expected string is given its length: two bytes of mark and
    // three characters of two bytes make 8.
    EXPECT_EQ(bytes(ka->get("Title")), std::string("\xFE\xFF\x03\xA9\0 \0a", 8));
    EXPECT_EQ(refOf(ka->get("Next")), refOf(first->get("Last")));
    EXPECT_EQ(refOf(kb->get("Prev")), refOf(first->get("First")));
    EXPECT_FALSE(kb->get("C"));
    auto grandchild = asDict(storage->resolveIndirectObject(ka->get("First")));
    ASSERT_TRUE(grandchild);
    // An item without children has none of the three entries; it has no Count of 0 either.
    EXPECT_FALSE(grandchild->get("Count") || grandchild->get("First") || grandchild->get("Last"));
    EXPECT_EQ(text(grandchild->get("F")), "0");

    // Walked as the storage walks it: titles and depths in order.
    std::vector<std::pair<std::string, int32_t>> walked;
    // The depth is passed in and out: nextOutlineItem updates it for the item that it returns. A
    // null item starts the walk and a null result ends it. Expected are top, a, a1, b and b1, with
    // a one level below top.
    int32_t depth = 0;
    for (auto r = storage->nextOutlineItem(nullptr, depth); r; r = storage->nextOutlineItem(r, depth))
        walked.emplace_back(bytes(asDict(storage->resolveIndirectObject(r))->get("Title")).substr(0, 3), depth);
    ASSERT_EQ(walked.size(), 5u);
    EXPECT_EQ(walked[0].second + 1, walked[1].second);
}

TEST_F(PackerTest, AnOutlineWithoutItemsRemovesOutlinesOnlyWhenPacking) {
    for (bool packOutlines : {true, false}) {
        auto catalog = dict();
        auto doc = fileDocument(catalog);
        // The catalog has an outline of the file's own, while the document's outline holds no
        // items. With outlines packed, the document's state wins and the entry goes; otherwise the
        // file's entry is carried over as it was.
        catalog->put("Outlines", dict());
        doc->outline = KPL::IDOMOutline::create(fac());
        CMetadataPacker packer;
        start(packer, doc, packOutlines);
        packer.packDocumentEnd();
        EXPECT_EQ(bool(catalogEntry(packer, "Outlines")), !packOutlines);
    }
}

// --- Named destinations --------------------------------------------------------------------

class NamedDestinationsTest : public PackerTest {
protected:
    // Wraps the value as the root of its own store, without a reference. The flag chooses the
    // constructor for a name tree entry or the one for an entry of the Dests dictionary, and the
    // packer writes each kind back to its own place. Without a target, the page named in the value
    // is all there is to go by.
    shared_ptr<INamedDestination> destination(const std::string& key, bool tree, const shared_ptr<IPDFObject>& value,
                                              const shared_ptr<KPL::IDOMPageRectTarget>& target = nullptr) {
        auto s = store(kOrigin + 1);
        s->setRoot(value, nullptr);
        return tree ? INamedDestination::createFromNameTree(root, key, s, target, false)
                    : INamedDestination::create(root, key, s, target);
    }
    shared_ptr<IPDFArray> explicitDestination() {
        auto a = IPDFArray::create(0, false);
        // Names page 900 0, which no test here packs. Such a destination can be written only when
        // a target gives it a packed page; taken by its own value it leads nowhere.
        a->append(IPDFReference::create({900, 0}));
        a->append(IPDFName::createUncached("Fit", false));
        return a;
    }
    // A target of the page by the DOMid its page-level metadata carries, the page fitted.
    shared_ptr<KPL::IDOMPageRectTarget> pageTarget(uint64_t pageId) {
        auto t = KPL::createInstance<KPL::IDOMPageRectTarget>(fac(), KPL::DOMClassID::CDOMPageRectTarget);
        t->setPage(pageId);
        t->setFitKind(2);
        return t;
    }
    // Leaves and levels of the name tree under Names Dests: counts of kids per level, then pairs per leaf.
    std::vector<std::vector<uint32_t>> shape(CMetadataPacker& packer) {
        auto storage = packer.getStorage();
        auto names = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Names")));
        std::vector<std::vector<uint32_t>> out;
        if (!names) return out;
        std::vector<shared_ptr<IPDFDictionary>> level{asDict(storage->resolveIndirectObject(names->get("Dests")))};
        // Goes through the tree one level at a time. When Dests is missing the first level holds a
        // single null, which ends the loop at once and leaves the shape empty.
        while (!level.empty() && level.front()) {
            std::vector<uint32_t> sizes;
            std::vector<shared_ptr<IPDFDictionary>> next;
            for (const auto& node : level) {
                // A node with Kids counts its kids and hands them on to the next level; a leaf
                // counts its pairs, half the length of its Names array because keys and values
                // alternate there.
                if (auto kids = asArray(node->get("Kids"))) {
                    sizes.push_back(kids->getSize());
                    for (uint32_t i = 0; i < kids->getSize(); ++i)
                        next.push_back(asDict(storage->resolveIndirectObject(kids->get(i))));
                } else {
                    sizes.push_back(asArray(node->get("Names"))->getSize() / 2);
                }
            }
            out.push_back(sizes);
            level = next;
        }
        return out;
    }
};

TEST_F(NamedDestinationsTest, TheNameTreeIsBalanced) {
    // A node takes up to 64 entries, and the root has Kids even above a single leaf. With 64 * 65
    // + 1 = 4161 destinations there are 65 full leaves and one with a single pair; these 66 leaves
    // need two nodes above them, of 64 and 2 kids, under the root.
    struct Case {
        int count;
        std::vector<std::vector<uint32_t>> shape;
    } cases[] = {
        {64, {{1}, {64}}},
        {65, {{2}, {64, 1}}},
        {64 * 65 + 1, {{2}, {64, 2}, std::vector<uint32_t>(65, 64)}},
    };
    // Adds the last leaf, which holds the one destination left over after the 65 full ones.
    cases[2].shape[2].push_back(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        auto doc = IDocumentLevelMetadata::create(root);
        // Destinations of a written page, given by their file's value (its page is the one packed).
        auto p = page();
        for (int i = 0; i < c.count; ++i) {
            char key[16];
            // Padding the number to five digits makes byte order and numeric order the same, so
            // d00064 comes after d00063 and the tree needs no other order.
            std::snprintf(key, sizeof key, "d%05d", i);
            doc->namedDestinations.push_back(destination(key, true, explicitDestination(), pageTarget(p->pageId)));
        }
        CMetadataPacker packer;
        start(packer, doc);
        // The page must be packed before the end, or every destination would lead to a page that
        // is not written and be left out.
        packer.packPage(p, false);
        packer.packDocumentEnd();
        EXPECT_EQ(shape(packer), c.shape);
        // Every destination is found through the tree.
        auto names = asDict(packer.getStorage()->resolveIndirectObject(catalogEntry(packer, "Names")));
        auto tree = asDict(packer.getStorage()->resolveIndirectObject(names->get("Dests")));
        for (int i : {0, c.count / 2, c.count - 1}) {
            char key[16];
            std::snprintf(key, sizeof key, "d%05d", i);
            EXPECT_TRUE(packer.getStorage()->lookupNameTree(IPDFString::create(key, false, false), tree)) << key;
        }
    }
}

TEST_F(NamedDestinationsTest, KeysSortByteWiseAndTargetsRewriteTheDestination) {
    auto doc = IDocumentLevelMetadata::create(root);
    // Targets name pages by the DOMid the page-level metadata carries.
    auto p = page();
    auto target = [&](uint64_t pageId) { return pageTarget(pageId); };
    // Given out of order and in mixed case. Keys are compared by byte value, so B (42 hex) comes
    // before a (61 hex) and b (62 hex), as the Limits and Names of the leaf show below.
    for (const char* key : {"b", "a", "B"})
        doc->namedDestinations.push_back(destination(key, true, explicitDestination(), target(p->pageId)));
    auto withD = dict();
    withD->put("D", explicitDestination());
    doc->namedDestinations.push_back(destination("dict", false, withD, target(p->pageId)));
    doc->namedDestinations.push_back(destination("gone", false, explicitDestination(), target(KPL::generateUniqueID())));
    doc->namedDestinations.push_back(destination("stale", false, explicitDestination()));  // no target, no such page
    CMetadataPacker packer;
    start(packer, doc);
    packer.packPage(p, false);
    const PDFReferenceId first = refOf(packer.getStorage()->getPageReference(1));
    packer.packDocumentEnd();
    auto storage = packer.getStorage();
    auto names = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Names")));
    auto tree = asDict(storage->resolveIndirectObject(names->get("Dests")));
    // Even with three destinations the pairs are not in the root itself but one level down, in its
    // first kid.
    auto leaf = asDict(storage->resolveIndirectObject(asArray(tree->get("Kids"))->get(0)));
    EXPECT_EQ(text(leaf->get("Limits")), "[(B) (b)]");
    auto pairs = asArray(leaf->get("Names"));
    EXPECT_EQ(text(pairs->get(0)) + text(pairs->get(2)) + text(pairs->get(4)), "(B)(a)(b)");
    auto dests = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Dests")));
    ASSERT_TRUE(dests);
    // A destination that was a dictionary stays one. Its D is replaced by an array naming the
    // packed page, so the 900 0 of the original value is gone.
    auto rewritten = asDict(storage->resolveIndirectObject(dests->get("dict")));
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(text(rewritten->get("D")),
              "[" + std::to_string(first.objectNumber) + " " + std::to_string(first.generation) + " R /Fit]");
    // Destinations that lead to no written page are left out.
    EXPECT_FALSE(dests->get("gone"));
    EXPECT_FALSE(dests->get("stale"));
    EXPECT_EQ(dests->getLength(), 1u);
}

// Destinations of pages that are not written (the tool's PDF mode writes image pages in place of
// the source's): left out of the dictionary and the tree, whatever their form, and an earlier
// destination of the same name with them; a tree left empty is not written, nor an empty Dests.
TEST_F(NamedDestinationsTest, DestinationsOfPagesNotWrittenAreLeftOut) {
    auto target = [&](uint64_t pageId) { return pageTarget(pageId); };
    auto withD = [&] {
        auto d = dict();
        d->put("D", explicitDestination());
        return d;
    };
    // Each case ends with no destinations at all, so the entries that would hold them must be
    // absent too. The cases cover the value's form, the place it belongs to, and an earlier
    // destination under the same key.
    struct Case {
        const char* name;
        bool tree;
        bool keptFirst;  // a destination of the written page under the same key comes first
    };
    for (const Case& c : {Case{"array", false, false}, Case{"array", true, false}, Case{"dictionary", false, false},
                          Case{"dictionary", true, false}, Case{"array", false, true}, Case{"dictionary", true, true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.tree ? " in the tree" : " in Dests") + (c.keptFirst ? " after one kept" : ""));
        const bool array = std::string(c.name) == "array";
        auto doc = IDocumentLevelMetadata::create(root);
        auto p = page();
        // This one leads to the written page and would be kept by itself. The next one has the
        // same key and replaces it, and when that one is left out the earlier one does not come
        // back.
        if (c.keptFirst) doc->namedDestinations.push_back(destination("x", c.tree, explicitDestination(), target(p->pageId)));
        doc->namedDestinations.push_back(destination("x", c.tree, array ? shared_ptr<IPDFObject>(explicitDestination()) : shared_ptr<IPDFObject>(withD()),
                                                     target(KPL::generateUniqueID())));
        doc->namedDestinations.push_back(
            destination("y", c.tree, array ? shared_ptr<IPDFObject>(explicitDestination()) : shared_ptr<IPDFObject>(withD())));  // page 900 is not written
        CMetadataPacker packer;
        start(packer, doc);
        packer.packPage(p, false);
        packer.packDocumentEnd();
        auto storage = packer.getStorage();
        EXPECT_FALSE(catalogEntry(packer, "Dests"));
        auto names = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Names")));
        // Names may be absent or present without Dests; both are right, since the point is that no
        // empty tree is written.
        EXPECT_FALSE(names && names->get("Dests"));
    }
}

// --- Document end -----------------------------------------------------------------------------

TEST_F(PackerTest, APlainDocumentEndAddsNothing) {
    shared_ptr<CObjectStore> s;
    auto catalog = dict();
    auto doc = fileDocument(catalog, &s);
    // Entries that come from the file and for which the document itself has no structure, outline
    // or destinations. The end of the document has no cause to touch them.
    catalog->put("StructTreeRoot", put(*s, 20, dict()));
    catalog->put("AF", put(*s, 21, IPDFArray::create(0, false)));
    CMetadataPacker packer;
    start(packer, doc);
    packer.packPage(page(), false);
    std::vector<std::string> before;
    auto storage = packer.getStorage();
    // Records each key with its value as text, in the catalog's own order. References print as
    // numbers, so an entry that was added, removed, moved or pointed at another object makes the
    // two lists differ.
    for (uint32_t i = 0; i < storage->getCatalog()->getLength(); ++i)
        if (auto k = storage->getCatalog()->getKey(i)) before.push_back(bytes(k) + "=" + text(storage->getCatalog()->getValue(i)));
    packer.packDocumentEnd();
    std::vector<std::string> after;
    for (uint32_t i = 0; i < storage->getCatalog()->getLength(); ++i)
        if (auto k = storage->getCatalog()->getKey(i)) after.push_back(bytes(k) + "=" + text(storage->getCatalog()->getValue(i)));
    EXPECT_EQ(after, before);
    for (const char* key : {"OCProperties", "PageLabels", "Dests", "Outlines"}) EXPECT_FALSE(catalogEntry(packer, key));
    EXPECT_TRUE(catalogEntry(packer, "StructTreeRoot"));
}

TEST_F(PackerTest, AssociatedFilesAreCollectedBreadthFirst) {
    shared_ptr<CObjectStore> s;
    auto catalog = dict();
    auto doc = fileDocument(catalog, &s);
    // EmbeddedFiles: a root with two leaves under Kids, one file each.
    auto files = store(kOrigin);
    // Makes a leaf with a single pair, the name and a reference to its file specification, and
    // puts both the leaf and the file into the store of the embedded files under the given
    // numbers.
    auto leaf = [&](int32_t number, const char* key, int32_t fileSpec) {
        auto l = dict();
        auto n = IPDFArray::create(0, false);
        n->append(IPDFString::create(key, false, false));
        n->append(put(*files, fileSpec, dict()));
        l->put("Names", n);
        return put(*files, number, l);
    };
    auto treeRoot = dict();
    auto kids = IPDFArray::create(0, false);
    kids->append(leaf(51, "one", 61));
    kids->append(leaf(52, "two", 62));
    // The third kid leads back to the root. A walk that did not remember the nodes it has seen
    // would go round without end or list the files twice.
    kids->append(IPDFReference::create({50, 0}));  // back to the root: walked once
    treeRoot->put("Kids", kids);
    files->setRoot(treeRoot, put(*files, 50, treeRoot));
    doc->embeddedFiles = IEmbeddedFiles::create(root, files);

    CMetadataPacker packer;
    start(packer, doc);
    auto af = packer.collectAssociatedFiles(nullptr);
    EXPECT_EQ(text(af), "[61 0 R 62 0 R]");
    // An associated-file store that holds every file leaves AF as it was.
    auto everything = store(kOrigin);
    // The same numbers under the same origin as the embedded files, so both files count as already
    // held by this store and null is returned in place of a new array.
    put(*everything, 61, dict());
    put(*everything, 62, dict());
    packer.setAssociatedFileStore(everything);
    EXPECT_FALSE(packer.collectAssociatedFiles(nullptr));

    // A direct file dictionary (/Type /Filespec).
    auto bad = store(kOrigin);
    auto badRoot = dict();
    auto n = IPDFArray::create(0, false);
    n->append(IPDFString::create("x", false, false));
    // The file is put in directly and not as a reference. An AF array is made of references to the
    // files, so there is nothing to put into it and the collection ends in an error.
    n->append(dict());
    badRoot->put("Names", n);
    bad->setRoot(badRoot, put(*bad, 70, badRoot));
    doc->embeddedFiles = IEmbeddedFiles::create(root, bad);
    CMetadataPacker second;
    start(second, doc);
    second.setAssociatedFileStore(store(5));
    std::string description;
    // The second argument takes the error's description, so that the check can tell this failure
    // from another one with the same general code.
    EXPECT_EQ(errorCodeOf([&] { second.collectAssociatedFiles(nullptr); }, &description), KPL::KPL_ERR_GENERAL);
    EXPECT_NE(description.find("Failed to get embedded file reference"), std::string::npos) << description;
}

TEST_F(PackerTest, DocumentAnnotationStoresAreCopiedAndNeedARoot) {
    auto doc = IDocumentLevelMetadata::create(root);
    auto s = store(11);
    auto annotation = dict();
    annotation->put("Subtype", IPDFName::createUncached("Text", false));
    s->setRoot(annotation, put(*s, 3, annotation));
    doc->annotationStores.push_back(s);
    CMetadataPacker packer;
    start(packer, doc);
    packer.packDocumentEnd();
    size_t texts = 0;
    // Looks through the first few numbers instead of expecting one, since the number is not the
    // point here. The document has no file information, so new numbers start at 0. Exactly one
    // match shows that the annotation was copied, and copied once.
    for (int32_t n = 0; n < 4; ++n)
        if (auto d = asDict(packer.getStorage()->resolveIndirectObject(IPDFReference::create({n, 0}))))
            texts += bytes(d->get("Subtype")) == "Text";
    EXPECT_EQ(texts, 1u);

    // A store without a root names no annotation. It is reported at the end of the document, where
    // these stores are packed, and not at the start.
    doc->annotationStores.push_back(store(12));
    CMetadataPacker second;
    start(second, doc);
    EXPECT_EQ(errorCodeOf([&] { second.packDocumentEnd(); }), KPL::KPL_ERR_UNDEFINED);
}


TEST_F(PackerTest, TheStructureTreeOfATaggedFileIsPacked) {
    // Objects of a small tagged file by number: a structure root, a Document element and a
    // heading. The heading's kid is marked content 0 of the page, and the parent tree leads from
    // the page's StructParents value 0 back to the heading.
    const std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R /StructTreeRoot 10 0 R /MarkInfo << /Marked true >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 0 >>"},
        {4, KPL::test::pdfStream("", "/H1 <</MCID 0>> BDC 0 0 1 rg 20 20 50 50 re f EMC")},
        {10, "<< /Type /StructTreeRoot /K [11 0 R] /ParentTree 15 0 R /ParentTreeNextKey 1 >>"},
        {11, "<< /Type /StructElem /S /Document /P 10 0 R /K [12 0 R] >>"},
        {12, "<< /Type /StructElem /S /H1 /T (Heading) /P 11 0 R /Pg 3 0 R /K 0 >>"},
        {15, "<< /Nums [0 16 0 R] >>"},
        {16, "[12 0 R]"},
    };
    const std::string path = scratch.sub("tagged.pdf");
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before the source opens it.
    std::ofstream(path, std::ios::binary) << KPL::test::pdfWithTable(objects, "/Root 1 0 R");
    auto source = KPL::makeObject<CPDFSource>();
    source->init(root, nullptr, CPDFInputSettings{});
    source->open(std::string_view(path));
    ASSERT_TRUE(source->getDocumentLevelMetadata(0)->structure);
    CMetadataPacker packer;
    packer.packDocumentStart(root, source->getDocumentLevelMetadata(0), nullptr, nullptr, true, false);
    packer.packPage(source->getPageLevelMetadata(0, 0), false);
    // The parent tree key has to be set after the page is packed, as the page is found by its
    // index, and before the end, when the structure is written.
    packer.setPageStructParents(0, 0);
    packer.packDocumentEnd();
    auto storage = packer.getStorage();
    auto tree = asDict(storage->resolveIndirectObject(catalogEntry(packer, "StructTreeRoot")));
    ASSERT_TRUE(tree);
    EXPECT_EQ(bytes(tree->get("Type")), "StructTreeRoot");
    auto kids = asArray(storage->resolveIndirectObject(tree->get("K")));
    ASSERT_TRUE(kids);
    ASSERT_EQ(kids->getSize(), 1u);
    auto document = asDict(storage->resolveIndirectObject(kids->get(0)));
    ASSERT_TRUE(document);
    EXPECT_EQ(bytes(document->get("S")), "Document");
    shared_ptr<IPDFObject> k = storage->resolveIndirectObject(document->get("K"));
    // K may hold a single kid directly or in an array, and both mean the same in PDF, so an array
    // is opened here before the kid is resolved.
    if (auto a = asArray(k); a && a->getSize()) k = a->get(0);
    auto heading = asDict(storage->resolveIndirectObject(k));
    ASSERT_TRUE(heading);
    EXPECT_EQ(bytes(heading->get("S")), "H1");
    // The heading's page is the packed page.
    EXPECT_EQ(refOf(heading->get("Pg")), refOf(storage->getPageReference(1)));
    EXPECT_EQ(text(pageDictionary(packer, 1)->get("StructParents")), "0");
}

TEST_F(PackerTest, TheXpsOrderGivesFixedPagesWithTheirAnnotationsOnly) {
    auto doc = IDocumentLevelMetadata::create(root);
    doc->outline = KPL::IDOMOutline::create(fac());
    auto item = KPL::IDOMOutlineNode::create(fac());
    item->setValue(KPL::IDOMOutlineEntry::create(fac()));
    doc->outline->getTree()->getRoot()->appendChild(item);
    CMetadataPacker packer;
    // No DOM metadata, no XMP packet and outlines switched off. The outline above does hold an
    // item, so the missing Outlines entry below comes from the flag and not from an empty outline.
    packer.packDocumentStart(root, doc, nullptr, nullptr, false, false);
    for (int i = 0; i < 2; ++i) {
        auto p = page();
        if (i == 1) p->annotations.push_back(makeSquareAnnotation(root, Rect(10, 10, 20, 20)));
        packer.packPage(p, false);
    }
    packer.packDocumentEnd();
    auto storage = packer.getStorage();
    for (const char* key : {"Outlines", "Metadata", "ViewerPreferences", "MarkInfo"}) EXPECT_FALSE(catalogEntry(packer, key)) << key;
    EXPECT_FALSE(storage->isInfoModified());
    EXPECT_FALSE(storage->getFileFacts().info);
    ASSERT_EQ(packer.getFixedPageCount(), 2u);
    auto first = packer.getFixedPage(0)->getAnnotationManager();
    auto second = packer.getFixedPage(1)->getAnnotationManager();
    // A page without annotations may have no manager at all or an empty one, so the pointer is
    // tested before the count.
    EXPECT_FALSE(first && first->getAnnotationCount());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getAnnotationCount(), 1u);
    // An index past the last page gives null, unlike setPageStructParents, which raises an error
    // for one.
    EXPECT_FALSE(packer.getFixedPage(2));
}

// --- The suite's files through the PDF input -------------------------------------------------

std::string run(const std::string& command) {
    // Returns what the command writes to its standard output. When it exits with an error the text
    // is kept behind "(failed)", so that callers can find the failure and still show the output.
    // If the pipe cannot be opened the result is empty.
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        if (pclose(p) != 0) out = "(failed) " + out;
    }
    return out;
}

// The page's object number from its DOMid in the source's catalog.
int32_t sourcePageObject(const shared_ptr<CPDFSource>& source, uint32_t p) {
    KPL::KPLSysString name;
    // Stays -1 when the page has no name in the catalog or when the name does not give both a
    // number and a generation; callers require a number above 0. The name is copied into a
    // std::string first, because sscanf needs a closing zero byte.
    int32_t number = -1, generation = 0;
    if (!source->getCatalog()->getName(source->getPageId(0, p), name) ||
        std::sscanf(std::string(name.data(), name.size()).c_str(), "KPLDOMid_%d_%d", &number, &generation) != 2)
        return -1;
    return number;
}

std::string utf8(const shared_ptr<IPDFObject>& o) {
    if (!o || o->getType() != ePDFString) return "";
    // Decodes the string whatever its encoding, so a title packed in one byte per character or in
    // UTF-16 can be compared with the UTF-8 text of the script. A missing title gives an empty
    // one.
    const KPL::KPLSysString s = KPL::dynamicCast<IPDFString>(o)->getUTF8Text();
    return std::string(s.data(), s.size());
}

TEST_F(PackerTest, SuiteFilesPackTheirAnnotationsOutlineAndDestinations) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    // A directory is listed in no fixed order; sorting makes runs and their messages comparable.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    // Totals over all files. They are checked at the end so that the test cannot pass merely
    // because no file had an annotation, an outline item, a group or a destination to compare.
    int annotations = 0, items = 0, kept = 0, leftOut = 0;
    size_t groups = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        auto source = KPL::makeObject<CPDFSource>();
        source->init(root, nullptr, CPDFInputSettings{});
        source->open(std::string_view(path));
        ASSERT_TRUE(source->getDocumentLevelMetadata(0)->fileInformation);
        CMetadataPacker packer;
        std::vector<shared_ptr<CPageLevelMetadata>> pages;
        try {
            packer.packDocumentStart(root, source->getDocumentLevelMetadata(0), nullptr, nullptr, true, false);
            // Stops at ten pages or at the end of the file. The limit also yields destinations to
            // pages that were not packed, which the last part of the loop needs.
            for (uint32_t p = 0; p < 10 && source->pageExists(0, p); ++p) {
                pages.push_back(source->getPageLevelMetadata(0, p));
                packer.packPage(pages.back(), true);  // with the document's current optional content
            }
            packer.packDocumentEnd();
        } catch (const KPL::IKPLError& e) {
            FAIL() << "error " << e.getErrorCode() << " at " << e.getPlace() << ":" << e.getLine();
        }
        auto storage = packer.getStorage();

        for (uint32_t p = 0; p < pages.size(); ++p) {
            SCOPED_TRACE("page " + std::to_string(p + 1));
            const int32_t object = sourcePageObject(source, p);
            ASSERT_GT(object, 0);
            // The file's own objects keep their numbers.
            EXPECT_EQ(refOf(storage->getPageReference(int32_t(p) + 1)).objectNumber, object);
            // An independent reading of the same page, addressed by its object number: one line
            // for each annotation with its object number, subtype and four rectangle values.
            const std::string theirs =
                run("python3 " ORVO_SOURCE_DIR "/tests/annotsummary.py '" + path + "' " + std::to_string(object));
            ASSERT_EQ(theirs.find("(failed)"), std::string::npos) << theirs;
            auto dictionary = pageDictionary(packer, int32_t(p) + 1);
            ASSERT_TRUE(dictionary);
            auto annots = asArray(storage->resolveIndirectObject(dictionary->get("Annots")));
            ASSERT_TRUE(annots);
            std::istringstream lines(theirs);
            uint32_t i = 0;
            // Walks the lines and the packed array side by side. The bound is checked before each
            // access, and the count is compared after the loop, so an annotation too few fails as
            // well as one too many.
            for (std::string line; std::getline(lines, line); ++i) {
                ASSERT_LT(i, annots->getSize()) << line;
                std::istringstream fields(line);
                std::string number, subtype;
                double rect[4];
                fields >> number >> subtype >> rect[0] >> rect[1] >> rect[2] >> rect[3];
                auto annotation = asDict(storage->resolveIndirectObject(annots->get(i)));
                ASSERT_TRUE(annotation) << line;
                EXPECT_EQ(bytes(annotation->get("Subtype")), subtype) << line;
                std::vector<double> ours = numbers(annotation->get("Rect"));
                ASSERT_EQ(ours.size(), 4u) << line;
                // A PDF rectangle may be given by either pair of opposite corners, so the packed
                // values are put in order of lower left and upper right before they are compared.
                const double normal[4] = {std::min(ours[0], ours[2]), std::min(ours[1], ours[3]),
                                          std::max(ours[0], ours[2]), std::max(ours[1], ours[3])};
                for (int k = 0; k < 4; ++k) EXPECT_NEAR(normal[k], rect[k], 1e-3) << line;
                // Each appearance stream is in the table and its form in the catalog under its output reference.
                auto hasForm = [&](const shared_ptr<IPDFObject>& value, const std::string& what) {
                    if (!value || value->getType() != ePDFReference) return;
                    const PDFReferenceId r = refOf(value);
                    EXPECT_TRUE(storage->hasIndirectObject(r)) << line << " " << what;
                    shared_ptr<KPL::IRCObject> form;
                    const uint64_t id = packer.getCatalog()->findIdForObjectRef(r.objectNumber, r.generation, false);
                    EXPECT_TRUE(id && packer.getCatalog()->getObject(id, form) && KPL::dynamicCast<KPL::IDOMForm>(form))
                        << line << " " << what;
                };
                if (auto ap = asDict(storage->resolveIndirectObject(annotation->get("AP"))))
                    for (const char* key : {"N", "R", "D"}) {
                        shared_ptr<IPDFObject> value = ap->get(key);
                        // An entry of AP is either one stream or a dictionary of states. asDict
                        // accepts streams too, so the type is asked again: a dictionary has its
                        // values checked one by one, a stream is checked itself.
                        if (auto states = asDict(storage->resolveIndirectObject(value));
                            states && states->getType() == ePDFDictionary) {
                            for (uint32_t k = 0; k < states->getLength(); ++k)
                                if (auto name = states->getKey(k)) hasForm(states->getValue(k), key + (" " + bytes(name)));
                        } else {
                            hasForm(value, key);
                        }
                    }
                ++annotations;
            }
            EXPECT_EQ(i, annots->getSize());
            // The fixed page lists the annotations the input gave the page, in kind and rectangle.
            static const char* const kinds[] = {
                "3D",        "Caret",    "Circle",  "FileAttachment", "FreeText",  "Highlight", "Ink",
                "Line",      "Link",     "Movie",   "Polygon",        "PolyLine",  "Popup",     "PrinterMark",
                "Projection", "Redact",  "RichMedia", "Screen",       "Sound",     "Square",    "Squiggly",
                "Stamp",     "StrikeOut", "Text",   "TrapNet",        "Underline", "Watermark", "Widget"};
            // Both lists are made as text with three decimals, so that rounding below that is
            // ignored and a mismatch can be read off the message. Comparing whole vectors also
            // checks the order and the number of annotations.
            std::vector<std::string> input, packed;
            for (const shared_ptr<IAnnotation>& a : pages[p]->annotations) {
                const Rect r = a->getRect();
                // The type is an index into the table of names, which must therefore stay in the
                // order of the annotation types. Values from eATUnknown on are kept out of the
                // table and print as a question mark.
                const int32_t t = a->getType();
                char line[160];
                std::snprintf(line, sizeof line, "%s %.3f %.3f %.3f %.3f", t < IAnnotation::eATUnknown ? kinds[t] : "?",
                              r.x, r.y, r.width, r.height);
                input.push_back(line);
            }
            // Without a manager the packed list stays empty, which is right exactly when the input
            // gave the page no annotations.
            if (auto manager = packer.getFixedPage(p)->getAnnotationManager()) {
                auto e = manager->getAnnotations();
                shared_ptr<KPL::IDOMAnnotation> a;
                while (e->next(&a)) {
                    const Rect& r = a->getRect();
                    const char* kind = KPL::annotationSubtypeName(a->getAnnotationType());
                    char line[160];
                    std::snprintf(line, sizeof line, "%s %.3f %.3f %.3f %.3f", kind ? kind : "?", r.x, r.y, r.width,
                                  r.height);
                    packed.push_back(line);
                }
            }
            EXPECT_EQ(packed, input);
        }

        // The form and the optional content of the file reach the packed catalog.
        if (auto catalog = asDict(source->getDocumentLevelMetadata(0)->objectStore->getRoot()))
            for (const char* key : {"AcroForm", "OCProperties"})
                if (catalog->get(key)) {
                    EXPECT_TRUE(asDict(storage->resolveIndirectObject(catalogEntry(packer, key)))) << key;
                }
        // Every optional-content group has its output reference, the object it names copied.
        if (auto oc = source->getDocumentLevelMetadata(0)->optionalContent) {
            // Equal sizes show that no group was left without an output reference; the loop after
            // it shows that each reference leads to a dictionary.
            EXPECT_EQ(storage->getOptionalContentMap().size(), oc->getGroups().size());
            groups += oc->getGroups().size();
            for (const auto& entry : storage->getOptionalContentMap())
                EXPECT_TRUE(asDict(storage->resolveIndirectObject(IPDFReference::create(entry.second))));
        }

        // The outline walked through the storage against qpdf's.
        const std::string theirs = run("python3 " ORVO_SOURCE_DIR "/tests/outlinesummary.py '" + path + "'");
        ASSERT_EQ(theirs.find("(failed)"), std::string::npos) << theirs;
        std::string ours;
        int32_t depth = 0;
        // One line for each item with its depth and title, in the order of the walk. The resulting
        // text equals the script's only if order, nesting and titles all agree.
        for (auto r = storage->nextOutlineItem(nullptr, depth); r; r = storage->nextOutlineItem(r, depth), ++items)
            ours += std::to_string(depth) + " " + utf8(asDict(storage->resolveIndirectObject(r))->get("Title")) +
                    "\n";
        EXPECT_EQ(ours, theirs);

        // Every named destination names a packed page; one whose page was not packed is left out.
        const auto& order = storage->getPageOrder();
        std::set<uint64_t> packedIds;
        for (const auto& packed : pages) packedIds.insert(packed->pageId);
        // Takes a destination through its possible forms: it resolves the value, opens a
        // dictionary by its D, and then looks at the first element of the array. A value that does
        // not start with a page reference is passed over, as it names no page to look for.
        auto named = [&](const shared_ptr<IPDFObject>& value) {
            shared_ptr<IPDFObject> v = storage->resolveIndirectObject(value);
            if (auto d = asDict(v)) v = storage->resolveIndirectObject(d->get("D"));
            auto a = asArray(v);
            if (!a || a->getSize() == 0 || a->get(0)->getType() != ePDFReference) return;
            EXPECT_NE(std::find(order.begin(), order.end(), refOf(a->get(0))), order.end());
        };
        if (auto dests = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Dests"))))
            for (uint32_t k = 0; k < dests->getLength(); ++k)
                if (dests->getKey(k)) named(dests->getValue(k));
        if (auto names = asDict(storage->resolveIndirectObject(catalogEntry(packer, "Names"))))
            if (auto tree = asDict(storage->resolveIndirectObject(names->get("Dests"))))
                for (const auto& destination : source->getDocumentLevelMetadata(0)->namedDestinations)
                    if (auto priv = namedDestinationPrivate(destination.get()); priv && priv->isFromNameTree()) {
                        // The name as its raw bytes, since the tree is keyed and sorted by bytes;
                        // a decoded form might not match its key.
                        const KPL::KPLSysString key = priv->getRawName();
                        auto value = storage->lookupNameTree(
                            IPDFString::create(std::string_view(key.data(), key.size()), false, false), tree);
                        // An absent destination is right only with a reason: it has no target, or
                        // its target's page is not among those packed. One whose page was packed
                        // but which is missing from the tree fails here.
                        if (!value) {
                            const auto target = destination->getTarget();
                            // (Without a target: radial-shading's, whose page objects the extract lost.)
                            EXPECT_TRUE(!target || !packedIds.count(target->getPage())) << key;
                            ++leftOut;
                            continue;
                        }
                        ++kept;
                        named(value);
                    }
    }
    EXPECT_GT(annotations, 0);
    EXPECT_GT(items, 0);
    EXPECT_GT(groups, 0u);
    // The Chinese file's destinations past its tenth page are left out, and radial-shading's.
    EXPECT_GT(kept, 0);
    EXPECT_GT(leftOut, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
