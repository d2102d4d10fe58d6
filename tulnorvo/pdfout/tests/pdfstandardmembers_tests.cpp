// Members of the PDF-standard transform set, each run through its custom
// transform over generated DOM pages.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "customtransform.h"
#include "domclassids.h"
#include "domcolor.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "dompage.h"
#include "dompath.h"
#include "fonttesthelpers.h"
#include "kplerror.h"
#include "kplstring.h"
#include "kpltempstore.h"
#include "kplstream.h"
#include "domgroup.h"
#include "domform.h"
#include "dombrush.h"
#include "domimage.h"
#include "domcolorspace.h"
#include "pdfcontentdetails.h"
#include "pdfobjectstore.h"
#include "objectstore.h"
#include "pdfoutput.h"
#include "pdfstandardscommon.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Lets a test give a glyph arbitrary bytes as its name. The text goes through c_str(), so a name
// ends at its first NUL byte; the names used with it hold none. The DeviceN helper space() further
// down passes pointer and length instead, because its tests do need NUL bytes.
class CGlyphNameText : public KPL::IDOMGlyphName {
public:
    explicit CGlyphNameText(std::string name) : m_name(name.c_str()) {}
    const KPL::KPLSysString& getName() const override { return m_name; }

private:
    KPL::KPLSysString m_name;
};

// Returns 0 when nothing was thrown, so an expected nonzero code also fails if the call simply
// succeeds. Exceptions that are not an IKPLError are not caught here and reach the test framework.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

class PDFStandardType3Names : public RootTest {
protected:
    // A Type 3 font of one glyph per (code, name), each drawing a square.
    KPL::shared_ptr<KPL::IDOMType3Font> font(const std::vector<std::pair<uint16_t, std::string>>& glyphs) {
        KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(f(), 1);
        d->put("FontName", IPDFName::create(f(), "Names3"));
        KPL::IDOMType3Font::Data record;
        record.fontDictionary = d;
        record.tempStore = root->getTempStore();
        record.factory = f();
        auto t3 = KPL::createInstance<KPL::IDOMType3Font>(f(), KPL::DOMClassID::CDOMType3Font, &record);
        for (const auto& [code, name] : glyphs) {
            // The code goes in as the glyph index, and names() reads the same number back. It is
            // also the number the renaming uses: index 65 with an unusable name comes out as g65.
            KPL::IDOMGlyph::Data g;
            g.glyphIndex = code;
            g.advance = 0.5;
            // The text is x for each glyph, whatever its code. The expected replacement names
            // still differ (g65, g67), so they come from the index and not from this field.
            g.unicode = U"x";
            g.glyphName = KPL::makeObject<CGlyphNameText>(name);
            KPL::shared_ptr<KPL::IDOMGlyph> glyph = KPL::IDOMGlyph::create(f(), g);
            // The child is what the tests look at to see that a rebuilt font carries its drawing
            // procedures over, as copies and not as the same nodes.
            glyph->appendChild(square());
            t3->addGlyph(glyph);
        }
        return t3;
    }
    // Builds a new node on each call, so no two glyphs share a child and the pointer comparison
    // between source and rebuilt font means something. The return type is the plain node because
    // it is used as a glyph child; run() casts it back to reach the fill.
    KPL::shared_ptr<KPL::IDOMNode> square() {
        KPL::CKPLVector<float> black;
        black.push_back(0);
        // DeviceGray has one component, so the vector holds one value, and 0 is black in that
        // space.
        auto colour = KPL::IDOMColor::createFromVector(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 1.0f, black);
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 1, 1), true, {});
        return KPL::IDOMPathNode::createFilled(f(), geometry, KPL::IDOMSolidColorBrush::create(f(), colour, 1.0f), {},
                                               nullptr, 1.0f, 1, 0);
    }
    // Wraps a font in a one-letter text run, since the page walk meets fonts through the runs that
    // use them. The fill is taken off a fresh square; the shared pointer in the record keeps the
    // brush alive after that square is gone.
    KPL::shared_ptr<KPL::IDOMGlyphs> run(const KPL::shared_ptr<KPL::IDOMFont>& font) {
        KPL::IDOMGlyphs::Data d;
        d.emSize = 12;
        d.unicodeString = u"A";
        d.fill = KPL::objectCast<KPL::IDOMBrush>(KPL::dynamicCast<KPL::IDOMPathNode>(square())->getFill());
        d.font = font;
        return KPL::createInstance<KPL::IDOMGlyphs>(f(), KPL::DOMClassID::CDOMGlyphs, &d);
    }
    // The fonts of the runs after the member ran over a page of them (the page stays the root).
    std::vector<KPL::shared_ptr<KPL::IDOMFont>> transformed(const std::vector<KPL::shared_ptr<KPL::IDOMFont>>& fonts) {
        // A new page is built per call while the member stays the same, so whatever the member
        // remembers from one call is there for the next. The cache test depends on this.
        KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(f(), 100, 100);
        std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> runs;
        for (const auto& font : fonts) {
            runs.push_back(run(font));
            page->appendChild(runs.back());
        }
        bool changed = false;
        KPL::shared_ptr<KPL::IDOMNode> out;
        transform->transform(out, page, &changed, true, CTransformState());
        // The runs are read back from page and not from out, so this check ties the two together:
        // the page object has to stay, with its runs changed below it.
        EXPECT_EQ(out.get(), page.get());
        std::vector<KPL::shared_ptr<KPL::IDOMFont>> result;
        // Children come back in the order they were appended, so entry i of the result belongs to
        // entry i of fonts. For {good, bad, bad} the second and third entries are the two uses of
        // bad.
        for (KPL::shared_ptr<KPL::IDOMNode> c = page->getFirstChild(); c; c = page->getNextChild(c))
            result.push_back(KPL::dynamicCast<KPL::IDOMGlyphs>(c)->getFont());
        return result;
    }
    // Lists the glyphs in whatever order the font returns them. Tests that compare a rebuilt font
    // with a literal list therefore sort first; comparing one font with itself before and after
    // needs no sorting.
    static std::vector<std::pair<uint16_t, std::string>> names(const KPL::shared_ptr<KPL::IDOMFont>& font) {
        std::vector<std::pair<uint16_t, std::string>> out;
        for (const auto& g : KPL::dynamicCast<KPL::IDOMType3Font>(font)->getGlyphs()) {
            KPL::KPLSysString n;
            // An EXPECT and not an ASSERT, because a fatal assertion can be used only in a
            // function returning void.
            EXPECT_TRUE(g->getGlyphNameString(n));
            out.emplace_back(g->getGlyphIndex(), std::string(std::string_view(n)));
        }
        return out;
    }

    // Declared before transform on purpose of order: fields are initialised top to bottom and
    // destroyed bottom to top, so the transform, which is given a raw pointer to this member, is
    // created after it and goes before it. The base class must have root set by construction time,
    // because the member refuses a null one. A fixture is built anew for each test, so the cache
    // starts empty.
    CPdfStandardType3GlyphNameTransformImplementation member{root, kPDFX4};
    KPL::shared_ptr<ICustomTransform> transform =
        ICustomTransform::create(root, &member, nullptr, false, false, false, false, false, false, false, false);
};

// One name that is not UTF-8 rebuilds the font: every name without a Unicode
// value becomes g<code>, names that map are kept, the procedures are copied
// and the incoming font is unchanged.
TEST_F(PDFStandardType3Names, NamesWithoutUnicodeRenamedByCode) {
    // The byte FF cannot occur in UTF-8, and it is what forces the rebuild. The name zzfoo is
    // valid UTF-8 with no Unicode value and is replaced only because the font is being rebuilt
    // anyway; in the next test a font with such a name and no bad bytes is kept.
    auto in = font({{65, "\xFF"}, {66, "a"}, {67, "zzfoo"}, {300, "uni0041"}});
    // Taken by value before the transform runs, so an edit made to the incoming font in place
    // would show up in the later comparison.
    const auto before = names(in);
    const auto out = transformed({in});
    ASSERT_EQ(1u, out.size());
    ASSERT_NE(out[0].get(), in.get());
    const std::vector<std::pair<uint16_t, std::string>> expected = {
        {66, "a"}, {65, "g65"}, {300, "uni0041"}, {67, "g67"}};
    auto got = names(out[0]);
    // Glyph order in the rebuilt font is not part of what is checked. Pairs sort by code first, so
    // both lists become 65, 66, 67, 300.
    std::sort(got.begin(), got.end());
    auto want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_EQ(before, names(in));
    for (const auto& g : KPL::dynamicCast<KPL::IDOMType3Font>(out[0])->getGlyphs()) {
        // Fatal on a missing child, with the glyph index in the message, so a font rebuilt with
        // empty glyphs is reported by the glyph concerned.
        ASSERT_TRUE(g->getFirstChild()) << g->getGlyphIndex();
        EXPECT_DOUBLE_EQ(0.5, g->getAdvanceX());
    }
    // The procedures are copies, not the incoming font's nodes.
    EXPECT_NE(KPL::dynamicCast<KPL::IDOMType3Font>(out[0])->getGlyphByID(65)->getFirstChild().get(),
              in->getGlyphByID(65)->getFirstChild().get());
}

// Names that are all UTF-8 keep the font; a font met again is answered from
// the cache; a font changed since (a glyph added) is examined again.
TEST_F(PDFStandardType3Names, CacheAndUnchangedFonts) {
    // The name zzfoo has no Unicode value, yet this font must come back as the same object: that
    // alone does not trigger a rebuild.
    auto good = font({{65, "a"}, {66, "zzfoo"}});
    auto bad = font({{65, "\xFF"}, {66, "b"}});
    // Fills the cache with both kinds of answer, kept for good and rebuilt for bad. The pointers
    // in first are what the second pass is compared with.
    auto first = transformed({good, bad});
    EXPECT_EQ(first[0].get(), good.get());
    ASSERT_NE(first[1].get(), bad.get());
    // The font bad is met twice on one page after being met on an earlier one. Both uses must give
    // the very object made the first time, so a document using a font on many pages gets one
    // replacement and not one per use.
    auto second = transformed({good, bad, bad});
    EXPECT_EQ(second[0].get(), good.get());
    EXPECT_EQ(second[1].get(), first[1].get());
    EXPECT_EQ(second[2].get(), first[1].get());
    // A glyph whose name is not UTF-8 added to the good font: now rebuilt.
    KPL::IDOMGlyph::Data g;
    // A lone C3 byte starts a two-byte UTF-8 sequence that never finishes, so the name is not
    // UTF-8. The glyph has no child and no advance set, which the renaming does not need.
    g.glyphIndex = 70;
    g.glyphName = KPL::makeObject<CGlyphNameText>("\xC3");
    // The font is changed in place and keeps its address. A cache that looked at the address alone
    // would repeat its old answer, good unchanged, and the next assertion would fail.
    good->addGlyph(KPL::IDOMGlyph::create(f(), g));
    auto third = transformed({good});
    ASSERT_NE(third[0].get(), good.get());
    // Traced through: a maps and stays, the C3 name becomes g70, and zzfoo, tolerated until now,
    // becomes g66 because a rebuild renames whatever has no Unicode value. The list is already in
    // code order, so only the result has to be sorted.
    const std::vector<std::pair<uint16_t, std::string>> expected = {{65, "a"}, {66, "g66"}, {70, "g70"}};
    auto got = names(third[0]);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected, got);
}

// Fonts of other kinds pass untouched; construction needs the SDK object and PDF/X-4.
TEST_F(PDFStandardType3Names, OtherFontsAndConstruction) {
    // A real OpenType font, read from disk by the test helper, gives the member a font that is not
    // Type 3.
    KPL::shared_ptr<KPL::IDOMFont> open = KPL::IDOMFontOpenType::create(
        f(), KPL::test::memoryStream(KPL::test::readFile(KPL::test::dejaVuSans())));
    ASSERT_TRUE(open);
    KPL::shared_ptr<KPL::IDOMFont> out;
    int32_t index = 0;
    // The hook is called directly first, with null as its second argument, and then reached
    // through the page walk. Both ways must hand back the incoming object itself and not an equal
    // copy.
    member.transformFont(out, nullptr, open, &index, CTransformState());
    EXPECT_EQ(out.get(), open.get());
    EXPECT_EQ(transformed({open})[0].get(), open.get());
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              errorOf([&] { CPdfStandardType3GlyphNameTransformImplementation m(nullptr, kPDFX4); }));
    // The casts give the list a single element type. Other PDF/X and PDF/A levels and plain PDF
    // are refused alike, so this member has to be created for PDF/X-4 alone.
    for (int32_t version : {int32_t(kPDFA2b), int32_t(kPDFX1a), int32_t(kPDF17)})
        EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
                  errorOf([&] { CPdfStandardType3GlyphNameTransformImplementation m(root, version); }))
            << version;
}


// --- Marked-content XMP ---------------------------------------------------------------------

constexpr const char* kPacket =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\" "
    "xmlns:stRef=\"http://ns.adobe.com/xap/1.0/sType/ResourceRef#\" xmlns:pdf=\"http://ns.adobe.com/pdf/1.3/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<xmpMM:History><rdf:Seq><rdf:li>saved</rdf:li></rdf:Seq></xmpMM:History>"
    "<xmpMM:DerivedFrom rdf:parseType=\"Resource\"><stRef:documentID>uuid:1</stRef:documentID></xmpMM:DerivedFrom>"
    "<pdf:Trapped>True</pdf:Trapped>"
    "<dc:format>image/jpeg</dc:format>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// The helpers chain together: packetStream makes a stream, farInto files it in a store,
// withMetadata names it from a property dictionary, tagged puts that on a group, and walk runs the
// transform over a page of such groups. The member starts with no stores; each test sets the ones
// it needs.
class PDFStandardMarkedContentXmp : public RootTest {
protected:
    // Callers pass a literal, so text is bound to a temporary string that ends with the calling
    // statement, while the stream is read much later. The stream must therefore not go on relying
    // on text's buffer.
    KPL::shared_ptr<IPDFStream> packetStream(const std::string& text) {
        auto data = KPL::IInputStream::createFromMemory(f(), text.data(), int32_t(text.size()), true, false);
        return IPDFStream::create(f(), data, 0);
    }
    // The object is added first because the far reference is made from the ordinary one that
    // addObject returns. A far reference says which store it belongs to, which lets the member
    // look in the page store and then in the document store.
    KPL::shared_ptr<IPDFObject> farInto(const KPL::shared_ptr<IPDFObjectStore>& store,
                                        const KPL::shared_ptr<IPDFObject>& object) {
        return store->getFarReference(store->addObject(object));
    }
    KPL::shared_ptr<KPL::IDOMGroup> tagged(const KPL::shared_ptr<IPDFObject>& properties, bool point = false) {
        auto g = KPL::IDOMGroup::create(f(), {}, nullptr);
        g->setMarkedContentDetails(IMarkedContentDetails::create(root, "Figure", properties, point));
        return g;
    }
    // A null entry leaves the Metadata key out altogether and does not write a null value. MCID is
    // there as a bystander, to show that a copied dictionary keeps the entries the cleaning does
    // not concern.
    KPL::shared_ptr<IPDFDictionary> withMetadata(const KPL::shared_ptr<IPDFObject>& entry) {
        auto d = IPDFDictionary::create(f(), 2);
        d->put("MCID", IPDFInteger::create(3));
        if (entry) d->put("Metadata", entry);
        return d;
    }
    // Walks a page of the groups; true when the walk says it changed.
    bool walk(const std::vector<KPL::shared_ptr<KPL::IDOMGroup>>& groups) {
        // The groups are edited below a page made for this one walk. An error raised by the member
        // passes straight through, which the missing page store test relies on.
        auto page = KPL::IDOMFixedPage::create(f(), 100, 100);
        for (const auto& g : groups) page->appendChild(g);
        bool changed = false;
        KPL::shared_ptr<KPL::IDOMNode> out;
        transform->transform(out, page, &changed, true, CTransformState());
        EXPECT_EQ(out.get(), page.get());
        return changed;
    }
    static std::string text(const KPL::shared_ptr<IPDFStream>& stream) {
        KPL::KPLSysString bytes;
        EXPECT_TRUE(KPL::readStreamToString(stream->getStream(), bytes, 0));
        return std::string(std::string_view(bytes));
    }

    CPdfStandardMarkedContentXmpImplementation member{root, kPDFA2b, false};
    // The transform is given the member's address, so stores set or reset on the member after this
    // point are seen by the next walk without creating the transform again.
    KPL::shared_ptr<ICustomTransform> transform =
        ICustomTransform::create(root, &member, nullptr, false, false, false, false, false, false, false, false);
    // The stores are created with different numbers, 11 and 12 here and 13 in a test below, so
    // that a far reference into one is not taken for a reference into another.
    KPL::shared_ptr<IPDFObjectStore> pageStore = IPDFObjectStore::create(f(), 11);
    KPL::shared_ptr<IPDFObjectStore> docStore = IPDFObjectStore::create(f(), 12);
};

// The packet cleaned into a new stream of the page store, named by a copy of
// the properties; tag, point flag and the old objects unchanged; two groups
// sharing one stream get one new stream each; the document store resolves
// what the page store does not hold.
TEST_F(PDFStandardMarkedContentXmp, PacketsCleanedIntoNewPageStreams) {
    member.pageStore = pageStore;
    member.documentStore = docStore;
    const auto original = packetStream(kPacket);
    // One far reference is used in two separate dictionaries, for groups a and b, while c names a
    // packet held only by the document store. This sets up the shared stream and the fallback
    // lookup in a single walk.
    const auto shared = farInto(pageStore, original);
    auto oldProperties = withMetadata(shared);
    auto a = tagged(oldProperties, true);
    auto b = tagged(withMetadata(shared));
    auto c = tagged(withMetadata(farInto(docStore, packetStream(kPacket))));
    // Holds on to the details object from before the walk. The group is given new details, so the
    // old ones can be examined only through this pointer.
    const auto oldDetails = a->getMarkedContentDetails();
    EXPECT_TRUE(walk({a, b, c}));
    // Raw pointers are enough for comparing identity: the page store holds the new streams, so
    // none is freed during the loop and no address can be used again.
    std::vector<const IPDFObject*> made;
    for (const auto& g : {a, b, c}) {
        auto details = g->getMarkedContentDetails();
        ASSERT_TRUE(details);
        EXPECT_EQ("Figure", std::string(std::string_view(details->getTag())));
        auto properties = KPL::dynamicCast<IPDFDictionary>(details->getProperties());
        ASSERT_TRUE(properties);
        ASSERT_TRUE(properties->get("MCID"));
        // The entry comes back as a reference and not as the stream, hence the type check and the
        // explicit resolve. For c, whose old entry pointed into the document store, finding it in
        // the page store already proves that it is new; for a and b the comparison with original
        // does so.
        auto entry = properties->get("Metadata");
        ASSERT_TRUE(entry && entry->getType() == ePDFFarReference);
        ASSERT_TRUE(pageStore->contains(entry));
        auto stream = KPL::dynamicCast<IPDFStream>(pageStore->resolve(entry));
        ASSERT_TRUE(stream);
        EXPECT_NE(stream.get(), original.get());
        made.push_back(stream.get());
        // Both names are asserted before they are dereferenced. The incoming stream was made
        // without Subtype or Type, so these entries must have been written by the member.
        auto subtype = KPL::dynamicCast<IPDFName>(stream->get("Subtype"));
        auto type = KPL::dynamicCast<IPDFName>(stream->get("Type"));
        ASSERT_TRUE(subtype && type);
        EXPECT_EQ("XML", std::string(std::string_view(subtype->getStringRef())));
        EXPECT_EQ("Metadata", std::string(std::string_view(type->getStringRef())));
        const std::string packet = text(stream);
        // Searching for the bare property name finds opening and closing tags alike. The
        // image/jpeg check is the counterpart: cleaning drops certain properties and must not
        // throw the whole packet away.
        EXPECT_EQ(std::string::npos, packet.find("History")) << packet;
        EXPECT_EQ(std::string::npos, packet.find("DerivedFrom")) << packet;
        EXPECT_EQ(std::string::npos, packet.find("Trapped")) << packet;
        EXPECT_NE(std::string::npos, packet.find("image/jpeg")) << packet;
    }
    EXPECT_TRUE(a->getMarkedContentDetails()->isPoint());
    EXPECT_FALSE(b->getMarkedContentDetails()->isPoint());
    // Groups a and b started from the same stream. An answer remembered per source stream would
    // give both the same pointer here.
    EXPECT_NE(made[0], made[1]);
    // The old properties and packet stay as they were.
    EXPECT_EQ(oldProperties.get(), oldDetails->getProperties().get());
    // Compared by pointer: the old dictionary must still hold the very same reference, so the new
    // one was put on a copy.
    EXPECT_EQ(shared.get(), oldProperties->get("Metadata").get());
    // The member has read this stream by now, and it must still yield the old packet with History
    // in it.
    EXPECT_NE(std::string::npos, text(original).find("History"));
}

// Groups left alone: no marked content, properties that are no dictionary,
// no Metadata, a plain reference, a far reference no store holds, a
// Metadata that is no stream; with XMP and no page store, error 99.
TEST_F(PDFStandardMarkedContentXmp, GroupsLeftAloneAndTheMissingPageStore) {
    // The document store is left unset for these cases, so a far reference can be resolved through
    // the page store alone.
    member.pageStore = pageStore;
    auto other = IPDFObjectStore::create(f(), 13);
    // The text is used only as the label in failure messages.
    struct Case {
        const char* what;
        KPL::shared_ptr<KPL::IDOMGroup> group;
    };
    // Each row departs from the working set-up in one respect. The plain reference does lead to a
    // good packet in the page store and is still left alone, since the member acts on far
    // references here. The last row names a real stream that has no data to read.
    const std::vector<Case> cases = {
        {"no marked content", KPL::IDOMGroup::create(f(), {}, nullptr)},
        {"properties a name", tagged(IPDFName::create(f(), "P1"))},
        {"no Metadata", tagged(withMetadata(nullptr))},
        {"a plain reference", tagged(withMetadata(pageStore->addObject(packetStream(kPacket))))},
        {"a far reference no store holds", tagged(withMetadata(farInto(other, packetStream(kPacket))))},
        {"a Metadata that is a dictionary", tagged(withMetadata(farInto(pageStore, IPDFDictionary::create(f(), 0))))},
        {"a stream without data", tagged(withMetadata(farInto(pageStore, IPDFStream::create(f(), nullptr, 0))))},
    };
    for (const Case& c : cases) {
        // Comparing the details by pointer shows that nothing was replaced, not even by an equal
        // copy, and it works for the group that was never given any details.
        const auto before = c.group->getMarkedContentDetails();
        EXPECT_FALSE(walk({c.group})) << c.what;
        EXPECT_EQ(before.get(), c.group->getMarkedContentDetails().get()) << c.what;
    }
    // With the page store gone the packet can still be found through the document store. That is
    // needed to reach the error: the member has to have XMP in hand before the lack of a place to
    // write it matters.
    member.pageStore.reset();
    member.documentStore = docStore;
    auto g = tagged(withMetadata(farInto(docStore, packetStream(kPacket))));
    const auto before = g->getMarkedContentDetails();
    std::string message;
    // Code 0 and an empty message stand for a walk that did not throw, so both expectations below
    // fail in that case.
    int code = 0;
    try {
        walk({g});
    } catch (const KPL::IKPLError& e) {
        code = e.getErrorCode();
        message = std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))));
    }
    EXPECT_EQ(KPL::KPL_ERR_GENERAL, code);
    EXPECT_EQ("Internal Error: Missing page store when sanitising XMP present in marked content", message);
    // The failure must leave the group as it was, with its old details and not a half-made
    // replacement.
    EXPECT_EQ(before.get(), g->getMarkedContentDetails().get());
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              errorOf([&] { CPdfStandardMarkedContentXmpImplementation m(nullptr, kPDFA2b, false); }));
}


// --- Colourant names ------------------------------------------------------------------------

class PDFStandardColourantNames : public RootTest {
protected:
    // Builds a DeviceN space with one colorant per name over a CMYK alternate. The names are made
    // from pointer and length, so NUL bytes and invalid UTF-8 get in unaltered.
    KPL::shared_ptr<KPL::IDOMColorSpaceDeviceN> space(const std::vector<std::string>& names) {
        KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> infos;
        for (const auto& n : names) {
            KPL::IDOMColorSpaceDeviceN::CColorantInfo info;
            info.name = KPL::KPLSysString(n.data(), n.size());
            // Four values, one for each component of the CMYK alternate. They are the same for
            // every colorant because these tests look at names and not at colour.
            for (float v : {0.0f, 0.5f, 0.0f, 0.0f}) info.values.push_back(v);
            infos.push_back(info);
        }
        return KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(f(), infos, KPL::IDOMColorSpaceDeviceCMYK::create(f()),
                                                                  nullptr);
    }
    // Yields an empty list for a space that is not DeviceN: the cast gives null and the loop
    // condition tests that first. A wrong kind of result then shows as a list mismatch and not as
    // a crash.
    static std::vector<std::string> namesOf(const KPL::shared_ptr<KPL::IDOMColorSpace>& s) {
        auto d = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(s);
        std::vector<std::string> out;
        for (uint8_t i = 0; d && i < d->getNumComponents(); ++i)
            out.emplace_back(std::string_view(d->getColorant(i)->getName()));
        return out;
    }
    // Calls the colour space hook directly, without a page. The member is passed in because it
    // remembers claimed names and finished spaces between calls: a test that uses one member twice
    // is testing that memory, and a test that needs a blank state makes a new one.
    static KPL::shared_ptr<KPL::IDOMColorSpace> run(CPdfStandardColourantNameTransformImplementation& m,
                                                    const KPL::shared_ptr<KPL::IDOMColorSpace>& in) {
        KPL::shared_ptr<KPL::IDOMColorSpace> out;
        m.transformColorSpace(out, nullptr, in, CTransformState());
        return out;
    }
    // Like errorOf, but also returns the error's first parameter, which holds the message text for
    // the errors compared here. The pair {0, ""} means nothing was thrown.
    static std::pair<int, std::string> failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const KPL::IKPLError& e) {
            return {e.getErrorCode(), std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))))};
        }
        return {0, ""};
    }
};

// A name that is not UTF-8 decoded by each fallback encoding; ShiftJIS
// leaves the truncated lead byte undefined, so the name is a PDF text string.
TEST_F(PDFStandardColourantNames, FallbackEncodings) {
    // Code 1 is the case that shows the encoding is really used, as it alone turns the same
    // incoming byte into a different character. The other four agree on C3 A9.
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {0, "Gold\xC3\xA9"}, {1, "Gold\xC3\x88"}, {2, "Gold\xC3\xA9"}, {3, "Gold\xC3\xA9"}, {4, "Gold\xC3\xA9"}};
    for (const auto& [encoding, expected] : cases) {
        // The encoding is fixed at construction, so each row needs its own member. That also keeps
        // a name claimed in one row from affecting the next.
        CPdfStandardColourantNameTransformImplementation m(root, kPDFA2b, true, encoding);
        EXPECT_EQ(std::vector<std::string>{expected}, namesOf(run(m, space({"Gold\xE9"})))) << encoding;
    }
}

// Only the SDK object and the standard are checked at construction: a
// fallback code past ShiftJIS decodes a name as Auto does.
TEST_F(PDFStandardColourantNames, FallbackCodesPastShiftJISDecodeAsAuto) {
    // The values cover the first code past the known ones, one further on, and the largest the
    // type can hold.
    for (uint32_t encoding : {5u, 7u, 0xFFFFFFFFu}) {
        // Declared outside the lambda so the result outlives it. If the call throws, the list
        // stays empty and the second expectation fails along with the first.
        std::vector<std::string> names;
        EXPECT_EQ(0, failure([&] {
                         CPdfStandardColourantNameTransformImplementation m(root, kPDFX4, true, encoding);
                         names = namesOf(run(m, space({"Gold\xE9"})));
                     }).first)
            << encoding;
        EXPECT_EQ(std::vector<std::string>{"Gold\xC3\xA9"}, names) << encoding;
    }
}

// Names decoding alike get the text, then 1, then 2; Gold1 owned by another
// name makes Gold11; each incoming name keeps its output name; a space met
// again is the cached result; an Indexed space over a renamed base is rebuilt.
TEST_F(PDFStandardColourantNames, ClaimsAndSuffixes) {
    // One member serves the next four lines, and their order matters, since each name claimed
    // restricts the names after it.
    CPdfStandardColourantNameTransformImplementation m(root, kPDFA2b, true, 0);
    using Names = std::vector<std::string>;
    // The explicit length 3 carries the NUL byte into the string. The NUL comes out as an
    // underscore, and this first claim takes the text without a suffix.
    EXPECT_EQ(Names{"A_\xC3\xA9"}, namesOf(run(m, space({std::string("A\0\xE9", 3)}))));
    // Another incoming name that decodes to the same text, so it gets 1. The expected literal is
    // split in two because a hex escape takes in every hex digit that follows: written in one
    // piece, the 1 would become part of the escape.
    EXPECT_EQ(Names{"A_\xC3\xA9" "1"}, namesOf(run(m, space({"A_\xE9"}))));
    // This name is valid UTF-8 already and still has to give way: the plain text belongs to the
    // first name and the one ending in 1 to the second, so it gets 2.
    EXPECT_EQ(Names{"A_\xC3\xA9" "2"}, namesOf(run(m, space({"A_\xC3\xA9"}))));
    // The same incoming name as two lines up, in a new space object. It must get 1 again and not
    // 3, so the answer depends on the name and not on how often it is met.
    EXPECT_EQ(Names{"A_\xC3\xA9" "1"}, namesOf(run(m, space({"A_\xE9"}))));

    // A fresh member, so none of the claims above apply to it.
    CPdfStandardColourantNameTransformImplementation pdfText(root, kPDFX4, true, 3);
    auto gold = space({"Gold"});
    // Nothing needs changing, so the space itself comes back. The name Gold is claimed all the
    // same, which the next line depends on.
    EXPECT_EQ(gold.get(), run(pdfText, gold).get());
    // Ten bytes: the two-byte mark FE FF and then four big-endian UTF-16 units. They decode to
    // Gold, which the space above already owns, so the result is Gold1.
    EXPECT_EQ(Names{"Gold1"}, namesOf(run(pdfText, space({std::string("\xFE\xFF\0G\0o\0l\0d", 10)}))));
    // Gold1 is now owned by the UTF-16 name. The suffix is put on the full incoming name, so Gold1
    // with 1 added gives Gold11, while Cyan is free and stays.
    auto gold1 = space({"Gold1", "Cyan"});
    auto renamed = run(pdfText, gold1);
    EXPECT_EQ((Names{"Gold11", "Cyan"}), namesOf(renamed));
    // Same space object, same result object: later users of gold1 share one renamed space.
    EXPECT_EQ(renamed.get(), run(pdfText, gold1).get());
    // Two table entries of two components each, as the base has two colorants: the bytes 0, 60,
    // 120 and 180.
    KPL::CKPLVector<uint8_t> table;
    for (int i = 0; i < 4; ++i) table.push_back(uint8_t(i * 60));
    auto indexed = KPL::IDOMColorSpaceIndexed::createFromTable(f(), gold1, table);
    auto indexedOut = KPL::dynamicCast<KPL::IDOMColorSpaceIndexed>(run(pdfText, indexed));
    ASSERT_TRUE(indexedOut);
    EXPECT_NE(indexedOut.get(), indexed.get());
    // The base is the very gold1 met before, so the rebuilt Indexed space must sit on the cached
    // space and not on a second renaming. The lookup function is handed over unchanged, because
    // renaming colorants does not alter the table.
    EXPECT_EQ(renamed.get(), indexedOut->getBaseSpace().get());
    EXPECT_EQ(indexed->getLookupFunction().get(), indexedOut->getLookupFunction().get());
}

// Without repair a name that is not UTF-8 fails (2403 for PDF/A, 2404 for
// PDF/X) and a clash is still suffixed; 127 bytes pass, 128 fail either way;
// a suffix past 127 bytes fails; a NUL byte stays in a space kept as it came.
TEST_F(PDFStandardColourantNames, LimitsAndRepair) {
    // The same limits are run for both standards; the error code differs and the messages do not.
    for (int32_t standard : {int32_t(kPDFA2b), int32_t(kPDFX4)}) {
        const int code = standard == kPDFX4 ? KPL::KPL_ERR_PDFX_INCOMPATIBLE : KPL::KPL_ERR_PDFA_INCOMPATIBLE;
        CPdfStandardColourantNameTransformImplementation strict(root, standard, false, 0);
        EXPECT_EQ(std::make_pair(code, std::string("Colorant names must be UTF8")),
                  failure([&] { run(strict, space({"Gold\xE9"})); }));
        // Claims Gold for a different incoming name, so that the space below finds it taken. The
        // returned true says that the name was still free.
        ASSERT_TRUE(strict.claimName("Gold", "someone else"));
        // Strict mode refuses bytes that would have to be decoded, but a clash between valid names
        // is still settled with a suffix and raises no error.
        EXPECT_EQ(std::vector<std::string>{"Gold1"}, namesOf(run(strict, space({"Gold"}))));
        for (bool repair : {true, false}) {
            // A new member per setting, so the 127-byte name is unclaimed each time and comes back
            // without a suffix.
            CPdfStandardColourantNameTransformImplementation m(root, standard, repair, 0);
            auto long127 = space({std::string(127, 'x')});
            EXPECT_EQ(long127.get(), run(m, long127).get()) << repair;
            EXPECT_EQ(std::make_pair(code, std::string("Adjusted colorant name would be too long for PDF/A/X")),
                      failure([&] { run(m, space({std::string(128, 'y')})); }))
                << repair;
        }
    }
    CPdfStandardColourantNameTransformImplementation m(root, kPDFA2b, true, 0);
    // Owning the 127-byte name in advance makes the next space take a suffix, and 127 bytes plus
    // one digit is 128, one past the limit. The length check therefore has to cover the suffixed
    // name and not just the incoming one.
    ASSERT_TRUE(m.claimName(std::string(127, 'z'), "another"));
    EXPECT_EQ(KPL::KPL_ERR_PDFA_INCOMPATIBLE, failure([&] { run(m, space({std::string(127, 'z')})); }).first);
    // A NUL byte is valid UTF-8 and does not by itself cause a rebuild, so the space comes back as
    // the same object.
    auto withNul = space({std::string("N\0l", 3)});
    EXPECT_EQ(withNul.get(), run(m, withNul).get());
    // Here the second name does need repair, the space is rebuilt, and on the way the NUL of the
    // first becomes an underscore. There is no suffix on N_l, as both calls bring the same
    // incoming name.
    EXPECT_EQ((std::vector<std::string>{"N_l", "Gold\xC3\xA9"}),
              namesOf(run(m, space({std::string("N\0l", 3), "Gold\xE9"}))));
    // PDF/A-1b and a null SDK object are refused with the same code, so the message is not
    // compared.
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              failure([&] { CPdfStandardColourantNameTransformImplementation x(root, kPDFA1b, true, 0); }).first);
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              failure([&] { CPdfStandardColourantNameTransformImplementation x(nullptr, kPDFX4, true, 0); }).first);
}

// An NChannel space renamed keeps its process space, process names,
// printing order and alternate; through the custom transform a solid fill
// in it gets the renamed space.
TEST_F(PDFStandardColourantNames, NChannelEntriesKeptAndFillsRenamed) {
    // An ordinary DeviceN space made just for its parts: its colorants, alternate space and tint
    // transform are reused to build the NChannel space below.
    auto base = space({"Spot\xE9", "Cyan"});
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMDeviceNColorant>> colourants;
    for (uint8_t i = 0; i < 2; ++i) colourants.push_back(base->getColorant(i));
    KPL::CKPLVector<KPL::KPLSysString> process, order;
    process.push_back("Cyan");
    order.push_back("Cyan");
    order.push_back("Spot\xE9");
    auto nchannel = KPL::IDOMColorSpaceDeviceN::create(f(), colourants, base->getAlternateSpace(),
                                                       base->getTintTransform(),
                                                       KPL::IDOMColorSpaceDeviceCMYK::create(f()), process, order, true);
    ASSERT_TRUE(nchannel);
    // Created before the transform, which gets its address, and alive until the end of the test.
    // The transform must not be used beyond the life of this member.
    CPdfStandardColourantNameTransformImplementation m(root, kPDFA2b, true, 0);
    auto transform = ICustomTransform::create(root, &m, nullptr, false, false, false, false, false, false, false, false);
    KPL::CKPLVector<float> values;
    // One value per colorant: full tint for the spot and none for Cyan. The last check of the test
    // reads the 1 back, so the rebuilt colour keeps its components.
    values.push_back(1);
    values.push_back(0);
    auto fill = KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColor::createFromVector(f(), nchannel, 1.0f, values), 1.0f);
    auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 1, 1), true, {});
    auto path = KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, 1.0f, 1, 0);
    auto page = KPL::IDOMFixedPage::create(f(), 100, 100);
    page->appendChild(path);
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMNode> out;
    transform->transform(out, page, &changed, true, CTransformState());
    ASSERT_EQ(out.get(), page.get());
    // The renamed space is reached the way a writer of the page would reach it, through path, fill
    // brush and colour. The path is read again from the page because the walk may have put another
    // node there.
    auto node = KPL::dynamicCast<KPL::IDOMPathNode>(page->getFirstChild());
    ASSERT_TRUE(node);
    auto solid = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(node->getFill());
    ASSERT_TRUE(solid);
    auto renamed = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(solid->getColor()->getColorSpace());
    ASSERT_TRUE(renamed);
    EXPECT_EQ((std::vector<std::string>{"Spot\xC3\xA9", "Cyan"}), namesOf(renamed));
    EXPECT_TRUE(renamed->isNChannel());
    // Fatal, since the next line indexes into the list.
    ASSERT_EQ(1u, renamed->getProcessComponentNames().size());
    EXPECT_EQ("Cyan", std::string(std::string_view(renamed->getProcessComponentNames()[0])));
    ASSERT_EQ(2u, renamed->getPrintingOrder().size());
    EXPECT_EQ("Spot\xE9", std::string(std::string_view(renamed->getPrintingOrder()[1])));
    EXPECT_EQ(nchannel->getProcessColorSpace().get(), renamed->getProcessColorSpace().get());
    EXPECT_EQ(nchannel->getAlternateSpace().get(), renamed->getAlternateSpace().get());
    EXPECT_FLOAT_EQ(1.0f, solid->getColor()->getComponent(0));
}


// --- Alternate images -----------------------------------------------------------------------

class PDFStandardAlternateImages : public RootTest {
protected:
    // Writes two rows of two bytes, which is a full 2 by 2 image with one 8-bit component. The
    // create call fills in writer, and the samples go in through it before the image is handed
    // out.
    KPL::shared_ptr<KPL::IDOMImage> image(uint8_t grey) {
        KPL::shared_ptr<KPL::IImageFrameWriter> writer;
        auto img = KPL::IDOMRawImage::create(root, writer, KPL::IDOMColorSpaceDeviceGray::create(f()), 2, 2, 8, 96, 96,
                                             0, nullptr, nullptr);
        const uint8_t row[2] = {grey, grey};
        writer->writeScanLine(row);
        writer->writeScanLine(row);
        writer->flush();
        return img;
    }
    KPL::shared_ptr<KPL::IDOMImageBrush> brush(
        uint8_t grey, const KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMPDFAlternateImage>>& alternates = {},
        const KPL::shared_ptr<IPDFDictionary>& dictionary = nullptr,
        const KPL::RectTmpl<double>& viewport = KPL::RectTmpl<double>(0, 0, 1, 1),
        const KPL::CDOMBrushMatrix& m = {}) {
        return KPL::IDOMImageBrush::create(f(), image(grey), KPL::RectTmpl<double>(0, 0, -1, -1), viewport, m, 1.0f, 0,
                                           alternates, nullptr, dictionary);
    }
    // Alternates share the brush's viewport (the image brush requires it).
    KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMPDFAlternateImage>> alternates(
        std::initializer_list<bool> printing, const KPL::RectTmpl<double>& viewport = KPL::RectTmpl<double>(0, 0, 1, 1)) {
        KPL::CKPLVector<KPL::shared_ptr<KPL::IDOMPDFAlternateImage>> out;
        // Raised by 10 before each use, so the alternates have sample values 20, 30, 40 and so on,
        // different from each other and from the value 1 of the main brushes. The byte is good for
        // 24 alternates (250) and would wrap at the 25th.
        uint8_t grey = 10;
        for (bool p : printing)
            out.push_back(KPL::IDOMPDFAlternateImage::create(f(), brush(grey += 10, {}, nullptr, viewport), p, nullptr));
        return out;
    }
    // Interpolate is an unrelated entry that has to survive the copying of the dictionary. Without
    // metadata the key is left out.
    KPL::shared_ptr<IPDFDictionary> dictionaryWith(const KPL::shared_ptr<IPDFObject>& metadata) {
        auto d = IPDFDictionary::create(f(), 2);
        d->put("Interpolate", IPDFBoolean::create(true));
        if (metadata) d->put("Metadata", metadata);
        return d;
    }
    static KPL::shared_ptr<KPL::IDOMBrush> run(CPdfStandardAlternateImageTransformImplementation& m,
                                               const KPL::shared_ptr<KPL::IDOMImageBrush>& in) {
        KPL::shared_ptr<KPL::IDOMBrush> out;
        CTransformState state;
        // There is no page walk behind a direct call to fill in the state, so the brush's use is
        // set by hand.
        state.brushUsage = eBrushUsageFill;
        m.transformImageBrush(out, nullptr, in, state);
        return out;
    }
};

// Brushes left as they are: no dictionary, a Metadata that is no stream or
// a stream without data; construction arguments.
TEST_F(PDFStandardAlternateImages, BrushesLeftAsTheyAre) {
    CPdfStandardAlternateImageTransformImplementation m(root, 0, kPDFA2b, false);
    // The four brushes have no dictionary, no Metadata, a name as Metadata, and a stream without
    // data. One member takes them all, and the expected result is the same brush object each time.
    for (const auto& b : {brush(1), brush(1, {}, dictionaryWith(nullptr)),
                          brush(1, {}, dictionaryWith(IPDFName::create(f(), "M"))),
                          brush(1, {}, dictionaryWith(IPDFStream::create(f(), nullptr, 0)))})
        EXPECT_EQ(b.get(), run(m, b).get());
    // PDF/A-2b has a fixer and PDF/X-4 has none. This is why the two standards treat alternates
    // differently in the test of alternates below.
    EXPECT_TRUE(m.fixer());
    EXPECT_FALSE(CPdfStandardAlternateImageTransformImplementation(root, 0, kPDFX4, false).fixer());
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              errorOf([&] { CPdfStandardAlternateImageTransformImplementation x(nullptr, 0, kPDFA2b, false); }));
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              errorOf([&] { CPdfStandardAlternateImageTransformImplementation x(root, 0, kPDFA1b, false); }));
}

// The image packet written anew on a copy of the brush and its dictionary:
// without History, DerivedFrom and Trapped under PDF/A-2b, all kept under PDF/X-4.
TEST_F(PDFStandardAlternateImages, ImageXmpWrittenAnew) {
    for (int32_t standard : {int32_t(kPDFA2b), int32_t(kPDFX4)}) {
        CPdfStandardAlternateImageTransformImplementation m(root, 0, standard, false);
        const std::string text = kPacket;
        auto old = IPDFStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), text.data(), int32_t(text.size()), true, false), 0);
        auto dictionary = dictionaryWith(old);
        auto in = brush(1, {}, dictionary);
        auto out = KPL::dynamicCast<KPL::IDOMImageBrush>(run(m, in));
        ASSERT_TRUE(out);
        ASSERT_NE(out.get(), in.get());
        // The source brush must keep its dictionary, and the dictionary its old stream; the
        // replacement goes into copies. The caller may be sharing either with other brushes.
        EXPECT_EQ(dictionary.get(), in->getImageDictionary().get());
        EXPECT_EQ(old.get(), dictionary->get("Metadata").get());
        // Metadata is the stream itself here and is cast without any store. This differs from the
        // marked-content member, whose entry is a far reference to be resolved first.
        auto written = KPL::dynamicCast<IPDFStream>(out->getImageDictionary()->get("Metadata"));
        ASSERT_TRUE(written);
        EXPECT_NE(written.get(), old.get());
        EXPECT_TRUE(out->getImageDictionary()->get("Interpolate"));
        EXPECT_EQ("XML", std::string(std::string_view(KPL::dynamicCast<IPDFName>(written->get("Subtype"))->getStringRef())));
        EXPECT_EQ("Metadata", std::string(std::string_view(KPL::dynamicCast<IPDFName>(written->get("Type"))->getStringRef())));
        KPL::KPLSysString bytes;
        ASSERT_TRUE(KPL::readStreamToString(written->getStream(), bytes, 0));
        const std::string packet(std::string_view{bytes});
        // Both standards get a newly written stream, as checked above; what differs is whether the
        // three properties are still in it.
        const bool kept = standard == kPDFX4;
        for (const char* property : {"History", "DerivedFrom", "Trapped"})
            EXPECT_EQ(kept, packet.find(property) != std::string::npos) << standard << " " << property << packet;
        EXPECT_NE(std::string::npos, packet.find("image/jpeg"));
    }
}

// PDF/X-4 puts the DefaultForPrinting alternate at the image's place; with
// none marked the brush keeps its alternates. PDF/A-2b takes the fixer's
// brush, which has none. The bits turn alternates into errors.
TEST_F(PDFStandardAlternateImages, AlternatesResolvedOrRefused) {
    const KPL::RectTmpl<double> place(5, 6, 70, 80);
    const KPL::CDOMBrushMatrix m(2, 0, 0, 2, 3, 4);
    CPdfStandardAlternateImageTransformImplementation x4(root, 0, kPDFX4, false);
    // The second of three is the marked one, so taking the first or the last alternate would be
    // noticed.
    const auto three = alternates({false, true, false}, place);
    auto marked = brush(1, three, nullptr, place, m);
    auto chosen = KPL::dynamicCast<KPL::IDOMImageBrush>(run(x4, marked));
    ASSERT_TRUE(chosen);
    // The result is neither the alternate's own brush nor the main one but a new brush: image
    // source from the alternate, placement from the main brush.
    EXPECT_NE(chosen.get(), three[1]->getImageBrush().get());
    EXPECT_EQ(three[1]->getImageBrush()->getImageSource().get(), chosen->getImageSource().get());
    // The alternates were built with the same viewport, so these three lines cannot tell whose it
    // is. The matrix can: the alternates have the default one and the main brush has m, so the
    // transform checks show that the placement came from the main brush.
    EXPECT_EQ(place.x, chosen->getViewport().x);
    EXPECT_EQ(place.width, chosen->getViewport().width);
    EXPECT_EQ(place.height, chosen->getViewport().height);
    EXPECT_EQ(m.xx, chosen->getBrushTransform().xx);
    EXPECT_EQ(m.dy, chosen->getBrushTransform().dy);
    // Two alternates and neither marked: PDF/X-4 has nothing to choose, and the brush object
    // itself comes back with its alternates.
    auto unmarked = brush(1, alternates({false, false}));
    EXPECT_EQ(unmarked.get(), run(x4, unmarked).get());

    CPdfStandardAlternateImageTransformImplementation a2(root, 0, kPDFA2b, false);
    // The same kind of input that PDF/X-4 would resolve to the marked alternate. Under PDF/A-2b
    // the point checked is that no alternates are left.
    auto fixed = KPL::dynamicCast<KPL::IDOMImageBrush>(run(a2, brush(1, alternates({false, true}))));
    ASSERT_TRUE(fixed);
    EXPECT_TRUE(fixed->getAlternates().empty());

    // Code 0 means the brush has to pass without an error; the message is then not compared.
    struct Case {
        uint32_t bits;
        int32_t standard;
        bool markedOne;
        int code;
        const char* message;
    };
    // Bit 0x01 refuses a brush with alternates whether or not one is marked. Bit 0x02 refuses only
    // when one is marked, so the first row, with two unmarked alternates, gets through. The
    // standard decides the error code and not the message.
    const std::vector<Case> cases = {
        {0x02, kPDFA2b, false, 0, ""},
        {0x02, kPDFA2b, true, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Alternate image with DefaultForPrinting found"},
        {0x01, kPDFA2b, false, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Alternate images encountered"},
        {0x01, kPDFX4, true, KPL::KPL_ERR_PDFX_INCOMPATIBLE, "Alternate images encountered"},
        {0x02, kPDFX4, true, KPL::KPL_ERR_PDFX_INCOMPATIBLE, "Alternate image with DefaultForPrinting found"},
    };
    for (const Case& c : cases) {
        CPdfStandardAlternateImageTransformImplementation member(root, c.bits, c.standard, false);
        // Two alternates in every row, the second marked where the row asks for it. A check that
        // stopped at the first alternate would miss it.
        auto b = brush(1, alternates({false, c.markedOne}));
        int code = 0;
        std::string message;
        try {
            run(member, b);
        } catch (const KPL::IKPLError& e) {
            code = e.getErrorCode();
            message = std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))));
        }
        EXPECT_EQ(c.code, code) << c.bits << " " << c.standard;
        if (c.code) { EXPECT_EQ(c.message, message) << c.bits << " " << c.standard; }
    }
    // A brush with alternates bound into the fixer's walk of a page: no alternates after the custom transform.
    auto transform = ICustomTransform::create(root, &a2, nullptr, false, false, false, false, false, false, false, false);
    auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 10, 10), true, {});
    // A single marked alternate on a path's fill, to show that the hook is also reached from a
    // page walk and that its brush ends up on the path.
    auto path = KPL::IDOMPathNode::createFilled(f(), geometry, brush(1, alternates({true})), {}, nullptr, 1.0f, 1, 0);
    auto page = KPL::IDOMFixedPage::create(f(), 100, 100);
    page->appendChild(path);
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMNode> out;
    transform->transform(out, page, &changed, true, CTransformState());
    auto fill = KPL::dynamicCast<KPL::IDOMImageBrush>(KPL::dynamicCast<KPL::IDOMPathNode>(page->getFirstChild())->getFill());
    ASSERT_TRUE(fill);
    EXPECT_TRUE(fill->getAlternates().empty());
}


// --- Associated-file arrays -----------------------------------------------------------------

class PDFStandardAssociatedFiles : public RootTest {
protected:
    // Fills a store with small dictionaries under chosen numbers, generation 0. A number is
    // reserved before the object is set under it; addObject would not let the test choose. Each
    // dictionary holds its own number as N, so a copied file can be recognised in another store.
    KPL::shared_ptr<CObjectStore> storeOf(uint64_t origin, std::initializer_list<int32_t> numbers) {
        auto store = KPL::makeObject<CObjectStore>(f(), origin);
        for (int32_t n : numbers) {
            KPL::shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{n, 0});
            store->reserveReference(r);
            auto d = IPDFDictionary::create(f(), 1);
            d->put("N", IPDFInteger::create(n));
            store->setObject(d, r, false);
        }
        return store;
    }
    // An ordinary reference carries a number and generation but no store. Each call makes a new
    // object, so the tests rely on references being matched by number and not by address.
    static KPL::shared_ptr<IPDFObject> ref(int32_t n) { return IPDFReference::create(PDFReferenceId{n, 0}); }
    // The same number tied to one store, so it can be followed without being told where to look.
    KPL::shared_ptr<IPDFObject> far(const KPL::shared_ptr<IPDFObjectStore>& store, int32_t n) {
        return store->getFarReference(KPL::dynamicCast<IPDFReference>(ref(n)));
    }
    static KPL::shared_ptr<IPDFArray> array(std::initializer_list<KPL::shared_ptr<IPDFObject>> entries) {
        auto a = IPDFArray::create(0, false);
        for (const auto& e : entries) a->append(e);
        return a;
    }
    static std::pair<int, std::string> failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const KPL::IKPLError& e) {
            return {e.getErrorCode(), std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))))};
        }
        return {0, ""};
    }
};

// Entries naming the store's files erased from the end, others (a direct
// dictionary, a reference the store lacks) kept; nothing erased gives null.
TEST_F(PDFStandardAssociatedFiles, ReferencesRemoved) {
    auto files = storeOf(21, {5, 6});
    auto direct = IPDFDictionary::create(f(), 0);
    auto a = array({ref(5), direct, far(files, 6), ref(9), ref(6)});
    // The result is the array passed in, edited in place. Entry by entry: 5, the far 6 and the
    // plain 6 are erased; the direct dictionary and 9, which the store lacks, are left in their
    // old order.
    EXPECT_EQ(a.get(), removeEmbeddedFileReferences(files, a).get());
    ASSERT_EQ(2u, a->getSize());
    EXPECT_EQ(direct.get(), a->get(0).get());
    EXPECT_EQ(ePDFReference, a->get(1)->getType());
    // The second call finds nothing to erase. Null means unchanged and is not the same as an array
    // that was emptied; an empty array and a null one count as unchanged too.
    EXPECT_FALSE(removeEmbeddedFileReferences(files, a));
    EXPECT_FALSE(removeEmbeddedFileReferences(files, array({})));
    EXPECT_FALSE(removeEmbeddedFileReferences(files, nullptr));
    // A missing store is an error even though the array no longer names any file of it.
    EXPECT_EQ(std::make_pair(int(KPL::KPL_ERR_GENERAL), std::string("Expected embedded files")),
              failure([&] { removeEmbeddedFileReferences(nullptr, a); }));
}

// Files copied under their numbers and generations, clean; the array kept; a
// file named twice, or by a far reference after an ordinary one, copied once.
TEST_F(PDFStandardAssociatedFiles, FilesCopiedOnce) {
    auto files = storeOf(21, {5, 6, 7});
    auto target = storeOf(22, {});
    // Files 5 and 6 are copied, 42 is passed over because the source lacks it, and the second far
    // 6 finds its file already there. The array itself is only read, so its size stays 4.
    auto first = array({ref(5), far(files, 6), ref(42), far(files, 6)});
    copyAssociatedFiles(files, target, first);
    EXPECT_EQ(4u, first->getSize());
    for (int32_t n : {5, 6}) {
        ASSERT_TRUE(target->contains(ref(n))) << n;
        // Resolved through a plain reference with the old number, which shows that the number did
        // not change on copying. Entries that name the file therefore stay valid in the target.
        auto d = KPL::dynamicCast<IPDFDictionary>(target->resolve(ref(n)));
        ASSERT_TRUE(d);
        EXPECT_EQ(n, KPL::dynamicCast<IPDFInteger>(d->get("N"))->getValue());
        EXPECT_FALSE(target->getEntryFlag(KPL::dynamicCast<IPDFReference>(ref(n)))) << n;
    }
    // The source holds 7, but the array does not name it: copying follows the array and not the
    // content of the store.
    EXPECT_FALSE(target->contains(ref(7)));
    EXPECT_FALSE(target->contains(ref(42)));
    // A second array naming a copied file through either kind of reference.
    EXPECT_EQ(0, failure([&] { copyAssociatedFiles(files, target, array({far(files, 5), ref(6), ref(7)})); }).first);
    EXPECT_TRUE(target->contains(ref(7)));
    // The two missing stores are told apart by message, so that is what is compared.
    EXPECT_EQ(std::string("Invalid embedded files store"),
              failure([&] { copyAssociatedFiles(nullptr, target, first); }).second);
    EXPECT_EQ(std::string("Invalid associated files store"),
              failure([&] { copyAssociatedFiles(files, nullptr, first); }).second);
}


// The embedded-file member over a page: "AF" marked content, a form's and an
// image's dictionaries cleaned of the embedded files (or their files copied
// when a target store is set).
TEST_F(PDFStandardAssociatedFiles, PageContentCleanedOrCopied) {
    auto files = storeOf(21, {5, 6});
    auto page = storeOf(23, {});
    // A dictionary placed directly in an array is no reference to an embedded file, so this entry
    // must survive in each array that has it.
    auto direct = IPDFDictionary::create(f(), 0);
    // Subtype stands next to AF so the test can tell removal of one key from loss of the
    // dictionary.
    auto dictWithAF = [&](std::initializer_list<KPL::shared_ptr<IPDFObject>> entries) {
        auto d = IPDFDictionary::create(f(), 2);
        d->put("Subtype", IPDFName::create(f(), "Form"));
        d->put("AF", array(entries));
        return d;
    };
    // The marked content's properties are the array itself here, not a dictionary with an AF entry
    // as for forms and images.
    auto tagged = [&](const KPL::shared_ptr<IPDFObject>& properties) {
        auto g = KPL::IDOMGroup::create(f(), {}, nullptr);
        g->setMarkedContentDetails(IMarkedContentDetails::create(root, "AF", properties, false));
        return g;
    };
    KPL::CKPLVector<float> grey;
    grey.push_back(0.5f);
    auto fill = KPL::IDOMSolidColorBrush::create(
        f(), KPL::IDOMColor::createFromVector(f(), KPL::IDOMColorSpaceDeviceGray::create(f()), 1.0f, grey), 1.0f);
    auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 5, 5), true, {});
    auto imageBrush = [&](const KPL::shared_ptr<IPDFDictionary>& d) {
        KPL::shared_ptr<KPL::IImageFrameWriter> writer;
        auto img = KPL::IDOMRawImage::create(root, writer, KPL::IDOMColorSpaceDeviceGray::create(f()), 1, 1, 8, 96, 96,
                                             0, nullptr, nullptr);
        const uint8_t row[1] = {7};
        writer->writeScanLine(row);
        writer->flush();
        return KPL::IDOMImageBrush::create(f(), img, KPL::RectTmpl<double>(0, 0, -1, -1),
                                           KPL::RectTmpl<double>(0, 0, 5, 5), {}, 1.0f, 0, {}, nullptr, d);
    };
    // The content is built anew in each pass, because cleaning edits the groups. The files store
    // is used by both passes: the source is read and not emptied.
    for (bool copying : {false, true}) {
        CPdfStandardEmbeddedFileImplementation member(root);
        member.pageStore = page;
        member.sourceStore = files;
        auto target = storeOf(24, {});
        // Whether a target store is set is the whole switch: with one the files are copied and the
        // arrays kept, without one the entries are removed.
        if (copying) member.targetStore = target;
        auto transform =
            ICustomTransform::create(root, &member, nullptr, false, false, false, false, false, false, false, false);
        // The content covers an array that keeps an entry and one that loses its last, once as
        // marked content and once inside a dictionary (form and image), plus a form with no
        // dictionary at all.
        auto partly = tagged(array({ref(5), direct}));
        auto wholly = tagged(array({far(files, 6)}));
        auto formDict = dictWithAF({ref(5), direct});
        auto form = KPL::IDOMForm::create(f(), {}, KPL::RectTmpl<double>(0, 0, 10, 10), formDict);
        auto bare = KPL::IDOMForm::create(f(), {}, KPL::RectTmpl<double>(0, 0, 10, 10), nullptr);
        auto imageDict = dictWithAF({ref(6)});
        auto painted = KPL::IDOMPathNode::createFilled(f(), geometry, imageBrush(imageDict), {}, nullptr, 1.0f, 1, 0);
        auto content = KPL::IDOMFixedPage::create(f(), 100, 100);
        // This order fixes the indexes used below: 2 is the form, 3 the bare form and 4 the
        // painted path.
        for (const KPL::shared_ptr<KPL::IDOMNode>& n :
             std::initializer_list<KPL::shared_ptr<KPL::IDOMNode>>{partly, wholly, form, bare, painted})
            content->appendChild(n);
        bool changed = false;
        KPL::shared_ptr<KPL::IDOMNode> out;
        transform->transform(out, content, &changed, true, CTransformState());
        ASSERT_EQ(out.get(), content.get());
        // Collected from the page again because a cleaned form is replaced by another node. The
        // two groups are changed in place and can be checked through the old pointers.
        std::vector<KPL::shared_ptr<KPL::IDOMNode>> kids;
        for (auto c = content->getFirstChild(); c; c = content->getNextChild(c)) kids.push_back(c);
        ASSERT_EQ(5u, kids.size());
        auto imageOut = KPL::dynamicCast<KPL::IDOMImageBrush>(KPL::dynamicCast<KPL::IDOMPathNode>(kids[4])->getFill());
        ASSERT_TRUE(imageOut);
        EXPECT_EQ(bare.get(), kids[3].get()) << "a form without dictionary stays";
        if (copying) {
            // File 5 is named by the first group and the form, 6 by the second group and the
            // image. Several hooks therefore ask for the same file in one walk, and that must not
            // fail.
            EXPECT_TRUE(target->contains(ref(5)));
            EXPECT_TRUE(target->contains(ref(6)));
            EXPECT_EQ(2u, KPL::dynamicCast<IPDFArray>(partly->getMarkedContentDetails()->getProperties())->getSize());
            EXPECT_TRUE(wholly->getMarkedContentDetails());
            EXPECT_EQ(form.get(), kids[2].get());
            EXPECT_EQ(imageDict.get(), imageOut->getImageDictionary().get());
            // What follows holds for the cleaning pass only.
            continue;
        }
        EXPECT_TRUE(changed);
        auto left = KPL::dynamicCast<IPDFArray>(partly->getMarkedContentDetails()->getProperties());
        ASSERT_TRUE(left && left->getSize() == 1);
        EXPECT_EQ(direct.get(), left->get(0).get());
        EXPECT_FALSE(wholly->getMarkedContentDetails()) << "the marked content goes with its last file";
        auto formOut = KPL::dynamicCast<KPL::IDOMForm>(kids[2]);
        ASSERT_TRUE(formOut);
        EXPECT_NE(form.get(), formOut.get());
        auto cleaned = KPL::dynamicCast<IPDFDictionary>(formOut->getPDFObject());
        ASSERT_TRUE(cleaned);
        // One entry in the copy and two in the source: the array has to be copied along with the
        // dictionary. Copying the dictionary alone would leave both sharing one array, and the
        // source would drop to one entry too.
        EXPECT_EQ(1u, KPL::dynamicCast<IPDFArray>(cleaned->get("AF"))->getSize());
        EXPECT_EQ(2u, KPL::dynamicCast<IPDFArray>(formDict->get("AF"))->getSize()) << "the form's own dictionary stays";
        auto imageCleaned = imageOut->getImageDictionary();
        ASSERT_TRUE(imageCleaned);
        EXPECT_NE(imageDict.get(), imageCleaned.get());
        EXPECT_FALSE(imageCleaned->get("AF")) << "an AF emptied goes";
        EXPECT_TRUE(imageCleaned->get("Subtype"));
    }
    // No store is set on this member. The form on the page has no dictionary and so nothing to
    // clean, and the walk must fail all the same: the stores are required before the form is
    // looked at.
    CPdfStandardEmbeddedFileImplementation member(root);
    auto transform = ICustomTransform::create(root, &member, nullptr, false, false, false, false, false, false, false, false);
    auto content = KPL::IDOMFixedPage::create(f(), 100, 100);
    content->appendChild(KPL::IDOMForm::create(f(), {}, KPL::RectTmpl<double>(0, 0, 10, 10), nullptr));
    bool changed = false;
    KPL::shared_ptr<KPL::IDOMNode> out;
    EXPECT_EQ(KPL::KPL_ERR_UNDEFINED, failure([&] { transform->transform(out, content, &changed, true, CTransformState()); }).first);
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, failure([&] { CPdfStandardEmbeddedFileImplementation m(nullptr); }).first);
}


// The form hook decides on the caller's changed flag as the default walk
// leaves it: a stale true from the caller neither survives an unchanged walk
// nor stops the clone, and a form the walk already copied is not copied again.
TEST_F(PDFStandardAssociatedFiles, FormHookTakesTheWalksChangedFlag) {
    // Plays the part of the default walk with a result the test decides. It sets the flag on every
    // call, to false as well as true, so a value left by the caller is overwritten before the hook
    // reads it.
    struct CFormWalk : ICustomTransform::IImplementation {
        KPL::shared_ptr<KPL::IDOMForm> copy;  // null: the walk changed nothing
        void transformForm(KPL::shared_ptr<KPL::IDOMNode>& out, IImplementation*,
                           const KPL::shared_ptr<KPL::IDOMForm>& form, bool* changed, bool,
                           const CTransformState&) override {
            *changed = bool(copy);
            out = copy ? copy : form;
        }
    };
    auto files = storeOf(21, {5});
    // Of the two entries, 5 is in the files store and 9 is not, so a cleaned array has one entry
    // and an untouched one has two.
    auto withAF = [&] {
        auto d = IPDFDictionary::create(f(), 1);
        d->put("AF", array({ref(5), ref(9)}));
        return KPL::IDOMForm::create(f(), {}, KPL::RectTmpl<double>(0, 0, 10, 10), d);
    };
    auto bare = [&] { return KPL::IDOMForm::create(f(), {}, KPL::RectTmpl<double>(0, 0, 10, 10), nullptr); };
    // The first three flags describe the input; the last is the value the flag must have
    // afterwards.
    struct Case {
        const char* what;
        bool dictionary, walkCopies, callerFlag;
        bool changed;
    };
    // The fourth row is the telling one. Taking the caller's true to mean that the walk had made a
    // copy, the hook would edit the source form in place. The walk has set the flag to false by
    // then, so the hook clones the form, cleans the clone and sets the flag to true.
    const Case cases[] = {
        {"bare form, walk unchanged, stale caller flag", false, false, true, false},
        {"bare form, walk copied", false, true, false, true},
        {"cleaned form, walk unchanged", true, false, false, true},
        {"cleaned form, walk unchanged, stale caller flag", true, false, true, true},
        {"cleaned form, walk copied", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPdfStandardEmbeddedFileImplementation member(root);
        member.sourceStore = files;
        member.pageStore = storeOf(23, {});
        const KPL::shared_ptr<KPL::IDOMForm> form = c.dictionary ? withAF() : bare();
        CFormWalk walk;
        if (c.walkCopies)
            walk.copy = KPL::dynamicCast<KPL::IDOMForm>(form->cloneDeep(static_cast<KPL::IKPLClassFactory*>(root.get())));
        bool changed = c.callerFlag;
        KPL::shared_ptr<KPL::IDOMNode> out;
        // The walk is passed as the next implementation, which the hook calls before it decides
        // whether to clone.
        member.transformForm(out, &walk, form, &changed, true, CTransformState());
        EXPECT_EQ(c.changed, changed);
        const auto result = KPL::dynamicCast<KPL::IDOMForm>(out);
        ASSERT_TRUE(result);
        if (c.walkCopies) {
            EXPECT_EQ(walk.copy.get(), result.get()) << "the walk's copy is the one cleaned";
        } else if (c.dictionary) {
            EXPECT_NE(form.get(), result.get()) << "the source form is never edited";
        } else {
            EXPECT_EQ(form.get(), result.get());
        }
        if (c.dictionary) {
            auto cleaned = KPL::dynamicCast<IPDFDictionary>(result->getPDFObject());
            ASSERT_TRUE(cleaned);
            EXPECT_EQ(1u, KPL::dynamicCast<IPDFArray>(cleaned->get("AF"))->getSize());
            // The source array must still have both entries, including when the walk made the
            // copy. A deep clone that shared the dictionary or the array with its source would
            // fail here.
            auto own = KPL::dynamicCast<IPDFDictionary>(form->getPDFObject());
            EXPECT_EQ(2u, KPL::dynamicCast<IPDFArray>(own->get("AF"))->getSize());
        }
    }
}

// An annotation's AF array: entries of the embedded files removed and the
// array set back, also when emptied; with a target store the files copied.
// (The framework's page walk reaches no annotation, so the hook is called
// with a default that does nothing.)
TEST_F(PDFStandardAssociatedFiles, AnnotationArrays) {
    struct CNoDefault : ICustomTransform::IImplementation {
        void transformAnnotation(IImplementation*, const KPL::shared_ptr<IAnnotation>&) override {}
    } noDefault;
    auto files = storeOf(21, {5, 6});
    for (bool copying : {false, true}) {
        CPdfStandardEmbeddedFileImplementation member(root);
        member.sourceStore = files;
        member.pageStore = storeOf(23, {});
        auto target = storeOf(24, {});
        if (copying) member.targetStore = target;
        auto annotation = makeSquareAnnotation(root, KPL::RectTmpl<double>(10, 10, 20, 20));
        // The accessors for associated files are on the private interface. The raw pointer is good
        // for as long as annotation holds the object.
        auto* priv = dynamic_cast<IAnnotationPrivate*>(annotation.get());
        ASSERT_TRUE(priv);
        // File 5 is named by an ordinary reference, 6 by a far one, and 9 is in no store the
        // member knows. Cleaning leaves just 9; copying leaves all three entries and passes over 9
        // without an error.
        priv->setAssociatedFiles(array({ref(5), far(files, 6), ref(9)}));
        member.transformAnnotation(&noDefault, annotation);
        auto left = priv->getAssociatedFiles();
        ASSERT_TRUE(left);
        if (copying) {
            EXPECT_EQ(3u, left->getSize());
            EXPECT_TRUE(target->contains(ref(5)));
            EXPECT_TRUE(target->contains(ref(6)));
        } else {
            // Fatal because the next line takes entry 0. The surviving entry is identified by its
            // object number.
            ASSERT_EQ(1u, left->getSize());
            EXPECT_EQ(9, KPL::dynamicCast<IPDFReference>(left->get(0))->getReference().objectNumber);
            // Now the array holds nothing but an embedded file, so cleaning empties it.
            priv->setAssociatedFiles(array({ref(5)}));
            member.transformAnnotation(&noDefault, annotation);
            // The emptied array is set back, which takes AF off the annotation.
            EXPECT_FALSE(priv->getAssociatedFiles());
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
