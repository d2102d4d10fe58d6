// DOM fonts and font sources: creation, formats, accessors, character maps,
// embedding permissions and XPS de-obfuscation.
#include <cstring>

#include "dombase.h"
#include "domfont.h"
#include "domglyphs.h"
#include "fonttesthelpers.h"
#include "kplbytes.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

using namespace Font;

// Each test gets a fresh fixture and so its own factory. Nothing registered, created or cached
// through one test's factory object is carried to the next by the fixture.
class FontTest : public ::testing::Test {
protected:
    FontTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
    }
    // Hands out a borrowed pointer. The fixture's m_factory keeps the ownership, so the pointer
    // must not be kept beyond the test.
    IKPLClassFactory* f() const { return m_factory.get(); }

    shared_ptr<IDOMFontOpenType> fontOf(const Bytes& bytes) {
        return IDOMFontOpenType::create(f(), memoryStream(bytes));
    }
    shared_ptr<IDOMFontSourceFromStream> sourceOf(const Bytes& bytes, const char* name, uint64_t length) {
        IDOMFontSourceFromStream::Data d;
        d.stream = memoryStream(bytes);
        d.name = name;
        d.length = length;
        return createInstance<IDOMFontSourceFromStream>(f(), DOMClassID::CDOMFontSourceFromStream, &d);
    }
    shared_ptr<IKPLClassFactory> m_factory;
};

TEST_F(FontTest, CreatedFromAStream) {
    shared_ptr<IDOMFontOpenType> font = fontOf(makeTestTrueType());
    ASSERT_TRUE(font);
    EXPECT_FALSE(font->isEmbedded());
    EXPECT_FALSE(font->isObfuscated());
    EXPECT_EQ(font->getDocumentFontKind(), 0);
    EXPECT_EQ(font->getCIDMappingValue(), -1);
    EXPECT_TRUE(font->getName().empty());
    EXPECT_FALSE(font->getCIDMap());
    EXPECT_EQ(font->getFontType(), eDOMFontOpenType);
    EXPECT_EQ(font->getFontSourceType(), eFontSourceFont);
    EXPECT_EQ(font->getFontFormat(), eFontFormatTrueType);
    // A null stream or source is refused with an exception and not with a null result, so callers
    // need no check of the returned font for this case.
    EXPECT_EQ(errorCode([&] { IDOMFontOpenType::create(f(), nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { font->setFontSource(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
}

// The font, its two kinds of source and the glyph carry the identifiers
// published for them, and the factory makes each under its own.
TEST_F(FontTest, FontClassesCarryTheirPublishedIdentifiers) {
    shared_ptr<IDOMFontOpenType> font = fontOf(makeTestTrueType());
    EXPECT_EQ(font->getClassID(), CClassID(0x287BAF3F, 0x307E4AA0, 0xA66F981F, 0xD4AC090A));
    EXPECT_EQ(font->getFontSource()->getClassID(), CClassID(0x6D2E3CA8, 0x821511DC, 0x83140800, 0x200C9A66));
    shared_ptr<IKPLObject> converter;
    // The raw number is used in place of the DOMClassID constant, so a changed constant or a
    // registration under another identifier fails here. Such a change would otherwise go
    // unnoticed, since the other tests create by constant.
    f()->createInstance(converter, CClassID(0x51E24E4A, 0x831A11DC, 0x83140800, 0x200C9A66), nullptr);
    ASSERT_TRUE(objectCast<IDOMFontSourceObfuscationConverter>(std::move(converter)));
    shared_ptr<IKPLObject> glyph;
    f()->createInstance(glyph, CClassID(0x0DCBBDBD, 0xA6EE4A4A, 0x93843FD9, 0xCD134E05), nullptr);
    ASSERT_TRUE(objectCast<IDOMGlyph>(std::move(glyph)));
}

TEST_F(FontTest, FormatsOfRealFontsAndUnrecognisedData) {
    EXPECT_EQ(fontOf(readFile(dejaVuSans()))->getFontFormat(), eFontFormatTrueType);
    EXPECT_EQ(fontOf(readFile(nimbusSans()))->getFontFormat(), eFontFormatCFF);
    EXPECT_EQ(fontOf(readFile(wqyMicroHeiTTC()))->getFontFormat(), eFontFormatCollection);
    // Twelve bytes are just enough for an sfnt header. The tag is followed by zeros, so the header
    // announces no tables, and the font answers with the unknown format and no exception.
    Bytes t(12, 0);
    std::memcpy(t.data(), "true", 4);
    shared_ptr<IDOMFontOpenType> font = fontOf(t);
    EXPECT_EQ(font->getFontFormat(), eFontFormatUnknown);
    // The same font object is asked again after its source is replaced. Had the first answer,
    // unknown, been stored for good, the valid TrueType data would never be looked at.
    font->setFontSource(sourceOf(makeTestTrueType(), "", 0));
    EXPECT_EQ(font->getFontFormat(), eFontFormatTrueType) << "an unrecognised answer is not cached";

    IDOMFontOpenTypeTT::Data tt;
    // The source holds CFF data on purpose, so that the two format questions have different
    // answers: getFontFormat tells how the font is presented and getSourceFontFormat what its
    // bytes really are.
    tt.fontSource = sourceOf(readFile(nimbusSans()), "", 0);
    auto ttFont = createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &tt);
    ASSERT_TRUE(ttFont);
    EXPECT_EQ(ttFont->getFontFormat(), eFontFormatTrueType) << "rendered as TrueType";
    EXPECT_EQ(ttFont->getSourceFontFormat(), eFontFormatCFF);
    // The base record lacks the type that the TrueType class looks for. Its refusal shows up as a
    // null result from createInstance, not as an exception.
    IDOMFontOpenType::Data plainRecord;
    EXPECT_FALSE(createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &plainRecord))
        << "the TrueType kind needs its own record";
}

TEST_F(FontTest, AccessorsPerFaceOfACollection) {
    shared_ptr<IDOMFontOpenType> font = fontOf(readFile(wqyMicroHeiTTC()));
    shared_ptr<IFontOpenTypeTableAccessor> a0 = font->getFontOpenTypeTableAccessor(0);
    shared_ptr<IFontOpenTypeTableAccessor> again = font->getFontOpenTypeTableAccessor(0);
    EXPECT_NE(a0.get(), again.get()) << "later callers get clones";
    shared_ptr<IFontOpenTypeTableAccessor> a1 = font->getFontOpenTypeTableAccessor(1);
    // Accessors are held per face. If the face index were left out of the lookup, face 1 could be
    // answered with tables of face 0.
    EXPECT_NE(a1.get(), a0.get());
    EXPECT_TRUE(a1->hasTable(makeTag("glyf")));
    shared_ptr<IFontOpenTypeTableAccessor> a1b = font->getFontOpenTypeTableAccessor(1);
    EXPECT_NE(a1b.get(), a1.get());
    // The head table has a fixed length of 54 bytes in OpenType, so the value holds for any face
    // and shows that the clone reads real table data.
    EXPECT_EQ(a1b->getTableSize(makeTag("head"), false), 54u);
    shared_ptr<IFontTrueTypeGlyphAccessor> g = font->getFontTrueTypeGlyphAccessor(1, false);
    ASSERT_TRUE(g && g->isValid());
    // Faces are counted from 0 and this collection opens for 0 and 1 only, so index 2 is the first
    // one past the end.
    EXPECT_EQ(errorParameter([&] { font->getFontOpenTypeTableAccessor(2); }), "Failed to open font package");
    // Dropping the caches must not make the font unusable: the next request has to build the
    // accessor again from the font source. An accessor for face 1 had been cached before this
    // call, which is what makes the check meaningful.
    font->releaseCaches(true, true, true, true);
    EXPECT_TRUE(font->getFontOpenTypeTableAccessor(1)->isValid());
}

TEST_F(FontTest, GlyphAccessorOfACFFFontIsRefusedAndStaysRefused) {
    CWarnings w;
    shared_ptr<IDOMFontOpenType> font = fontOf(readFile(nimbusSans()));
    // A CFF font keeps its outlines in a CFF table and has no glyf table, so no TrueType glyph
    // accessor can be made from it.
    EXPECT_EQ(errorParameter([&] { font->getFontTrueTypeGlyphAccessor(0, false); }),
              "Could not create glyph accessor from OpenType table accesor");
    // The second request fails with another message because the font remembers the failed attempt
    // and goes down the path that clones an existing accessor. Both texts are compared exactly, so
    // the two paths must stay distinct.
    EXPECT_EQ(errorParameter([&] { font->getFontTrueTypeGlyphAccessor(0, false); }),
              "Could not clone existing truetype glyph accessor");
}

TEST_F(FontTest, CharacterMapKeepsGlyphsBelowTheCount) {
    // A cmap entry for glyph 9 in a font of 4 glyphs is left out.
    Bytes font = makeTestTrueType();
    shared_ptr<IDOMFontOpenType> f1 = fontOf(font);
    // The map is filled in advance to show that the call merges into it. 0x41 is mapped by the
    // font and its 77 is replaced by glyph 1, while 0x7000 is not in the font and keeps its 5. A
    // caller who wants only the font's entries must pass an empty map.
    DOMCharacterMap map = {{0x41, 77}, {0x7000, 5}};
    f1->getCharacterMap(map, 0);
    EXPECT_EQ(map[0x41], 1) << "overwritten";
    EXPECT_EQ(map[0x7000], 5) << "kept";
    EXPECT_EQ(map[0x42], 2);
    Bytes patched = font;
    // Point the cmap's 'B' to glyph 9: find the format 4 delta of the B segment.
    const uint16_t n = readUInt16(&patched[4], 0);
    // Zero serves as "not found", which is possible because no table can start inside the sfnt
    // header. The table records follow the 12 header bytes, 16 bytes each, with the tag first and
    // the table's offset 8 bytes into the record.
    uint32_t cmapOffset = 0;
    for (uint16_t i = 0; i < n; ++i)
        if (readUInt32(&patched[12 + 16 * i], 0) == makeTag("cmap")) cmapOffset = readUInt32(&patched[12 + 16 * i + 8], 0);
    ASSERT_NE(cmapOffset, 0u);
    // The cmap header takes 4 bytes and one encoding record 8, so the subtable begins 12 bytes in.
    // This holds only while the test font has a single encoding record with its subtable right
    // behind it.
    const uint32_t sub = cmapOffset + 12;
    // Twice the segment count, 6 for three segments. The deltas come after 14 header bytes, the
    // end codes, 2 padding bytes and the start codes, so they begin at 16 + 2 * 6 = 28, and the
    // second segment's delta is at 30.
    const uint16_t segX2 = readUInt16(&patched[sub + 6], 0);
    // Segments: 0x20 (glyph 3), 0x41-0x42 (1, 2), final.
    writeUInt16(&patched[sub + 16 + 2 * segX2 + 2], uint16_t(9 - 0x41 - 1 + 1), 0);
    // The delta written is 9 - 0x41 = -56, stored modulo 65536. It applies to the whole segment,
    // so 0x41 now leads to glyph 9 and 0x42 to glyph 10. The space at 0x20 lies in a segment of
    // its own and is not touched, which is why it must still be found.
    DOMCharacterMap m2;
    fontOf(patched)->getCharacterMap(m2, 0);
    EXPECT_EQ(m2.count(0x41), 0u);
    EXPECT_EQ(m2.count(0x20), 1u);
    // A base font made without a record has no source. Asking it for characters or for its source
    // throws, whereas computeHash reports the same lack by returning false.
    shared_ptr<IDOMFont> plain = createInstance<IDOMFont>(f(), DOMClassID::CDOMFont, nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(errorCode([&] { plain->getCharacterMap(m2, 0); }), KPL_ERR_BAD_FONT);
    EXPECT_EQ(errorParameter([&] { plain->getFontSource(); }), "Font has no Font Source");
    uint64_t h = 0;
    EXPECT_FALSE(plain->computeHash(h));
}

TEST_F(FontTest, EmbeddingPermissions) {
    // The fsType bits are tested one by one and in one combination. 0x0002 forbids embedding and
    // 0x0200 allows bitmaps only, so both count as restricted. 0x0208 pairs the bitmap bit with
    // the editable bit 0x0008 and is still restricted: a permissive bit does not outweigh a
    // restricting one.
    struct Case {
        uint16_t fsType;
        bool restricted;
    } cases[] = {{0x0002, true}, {0x0208, true}, {0x0008, false}, {0x0200, true}, {0x0000, false}, {0x0004, false}};
    for (const Case& c : cases) {
        shared_ptr<IDOMFontOpenType> font = fontOf(makeTestTrueType(false, c.fsType));
        EXPECT_EQ(font->getFsType(0), c.fsType);
        EXPECT_EQ(font->isEmbeddingRestricted(0), c.restricted) << c.fsType;
    }
    // The length of the table decides here, not the field: the value 0x0002 that is reported as
    // restricted in the loop is answered with 0 when the OS/2 table is 90 bytes long.
    EXPECT_EQ(fontOf(makeTestTrueType(false, 0x0002, 90))->getFsType(0), 0) << "an OS/2 table of 90 bytes";
    EXPECT_TRUE(isPreviewPrintEmbeddingOnly(fontOf(makeTestTrueType(false, 0x0004))));
    EXPECT_FALSE(isPreviewPrintEmbeddingOnly(fontOf(makeTestTrueType(false, 0x0008))));
}

// The mark starts clear, is kept by the object alone and travels with copies
// of every OpenType kind.
TEST_F(FontTest, PermissionMarkTravelsWithCopies) {
    shared_ptr<IDOMFontOpenType> font = fontOf(makeTestTrueType());
    IDOMFontOpenTypeTT::Data tt;
    tt.fontSource = sourceOf(makeTestTrueType(), "", 0);
    // Held as the base type on purpose. The braced list in the loop below needs elements of one
    // type, and cloning goes through the base interface as a caller would use it.
    shared_ptr<IDOMFontOpenType> ttFont = createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &tt);
    ASSERT_TRUE(ttFont);
    for (const shared_ptr<IDOMFontOpenType>& original : {font, ttFont}) {
        EXPECT_FALSE(original->getPermissionMark());
        // Copying before the mark is set shows that a copy takes over the current state and does
        // not start out marked.
        EXPECT_FALSE(cloneAs<IDOMFontOpenType>(original, f())->getPermissionMark());
        original->setPermissionMark(true);
        shared_ptr<IDOMFontOpenType> copy = cloneAs<IDOMFontOpenType>(original, f());
        EXPECT_TRUE(copy->getPermissionMark());
        // Clearing the mark on the copy must leave the original marked, which would fail if the
        // two shared one flag.
        copy->setPermissionMark(false);
        EXPECT_TRUE(original->getPermissionMark());
    }
}

TEST_F(FontTest, HashesFollowTheSourceAndTheRecord) {
    Bytes bytes = makeTestTrueType();
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(fontOf(bytes)->computeHash(a));
    ASSERT_TRUE(fontOf(bytes)->computeHash(b));
    // Two separate fonts and streams over equal bytes give one hash, so it depends on content and
    // not on object identity.
    EXPECT_EQ(a, b);
    ASSERT_TRUE(fontOf(makeTestTrueType(true))->computeHash(c));
    EXPECT_NE(a, c);
    // The hash is kept, and made again after each change of what it covers.
    shared_ptr<IDOMFontOpenType> f1 = fontOf(bytes);
    uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0;
    ASSERT_TRUE(f1->computeHash(h0));
    // Each step changes a single thing, the embedded flag, then the CID map, then the source, and
    // compares with the step before. A setter that forgot to drop the kept hash would return the
    // old value and fail at its own step.
    f1->setEmbedded(!f1->isEmbedded());
    ASSERT_TRUE(f1->computeHash(h1));
    EXPECT_NE(h1, h0);
    CKPLVector<uint16_t> cids;
    // An identity map of 300 entries, each index holding its own number.
    for (uint16_t g = 0; g < 300; ++g) cids.push_back(g);
    f1->setCIDMap(IDOMFontOpenType::CCIDMap::create("Adobe", "Identity", 0, cids));
    ASSERT_TRUE(f1->computeHash(h2));
    EXPECT_NE(h2, h1);
    f1->setFontSource(sourceOf(makeTestTrueType(true), "", 0));
    ASSERT_TRUE(f1->computeHash(h3));
    EXPECT_NE(h3, h2);
    // All three changes are taken back, in another order and with a new source object over the
    // same bytes. The hash must return to h0, so it may reflect only the present state and not the
    // history of calls.
    f1->setFontSource(sourceOf(bytes, "", 0));
    f1->setCIDMap(nullptr);
    f1->setEmbedded(!f1->isEmbedded());
    ASSERT_TRUE(f1->computeHash(h4));
    EXPECT_EQ(h4, h0);
    // A font whose source is a font that has it as its source cannot be hashed or read.
    shared_ptr<IDOMFontOpenType> x = fontOf(bytes), y = fontOf(bytes);
    // setFontSource accepts a cycle, so the functions that follow the chain of sources have to
    // notice it. Without that, x would ask y and y would ask x without end.
    x->setFontSource(y);
    y->setFontSource(x);
    uint64_t h = 0;
    EXPECT_FALSE(x->computeHash(h));
    EXPECT_EQ(errorCode([&] { x->getFontStream(); }), KPL_ERR_BAD_FONT);
    // The two fonts own each other through shared pointers, so neither would ever be freed if one
    // link were not replaced.
    x->setFontSource(sourceOf(bytes, "", 0));  // break the cycle
}

TEST_F(FontTest, StreamFontSource) {
    Bytes bytes = makeTestTrueType();
    shared_ptr<IDOMFontSourceFromStream> s = sourceOf(bytes, "name", 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(errorParameter([&] { s->getStreamLength(); }), "Unknown font stream length");
    shared_ptr<IInputStream> one = s->getStream();
    // Both streams are taken before either is read. If they shared one position, the second read
    // would return bytes 4 to 7 and the comparison would fail.
    shared_ptr<IInputStream> two = s->getStream();
    ASSERT_TRUE(one->tryOpen() && two->tryOpen());
    uint8_t a[4], b[4];
    ASSERT_TRUE(one->completeRead(a, 4));
    ASSERT_TRUE(two->completeRead(b, 4));
    EXPECT_EQ(0, std::memcmp(a, b, 4)) << "independent readers";
    uint64_t h1 = 0, h2 = 0, h3 = 0;
    ASSERT_TRUE(s->computeHash(h1));
    ASSERT_TRUE(sourceOf(bytes, "name", 10)->computeHash(h2));
    ASSERT_TRUE(sourceOf(bytes, "other", 10)->computeHash(h3));
    // The sources differ in the recorded length, 0 against 10, and hash alike, so the length is
    // not part of the hash. The name is: with equal bytes and lengths, "other" gives another
    // value.
    EXPECT_EQ(h1, h2);
    EXPECT_NE(h1, h3);
}

// A font source of a type no font reads.
class CUnknownSource : public IDOMFontSource {
public:
    CClassID getClassID() const override { return CClassID(1, 2, 3, 4); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t& hash) override {
        hash = 7;
        return true;
    }
    // Nine is a type that the font does not know how to read. It reaches the font's last branch,
    // where the source is refused.
    int32_t getFontSourceType() const override { return 9; }
    const KPLSysString& getFontSourceName() const override { return m_name; }
    // A member is needed because getFontSourceName returns a reference, which has to outlive the
    // call.
    KPLSysString m_name;
};

// The sources and the font report their refusals at their places and lines.
TEST_F(FontTest, FontSourceErrorsAtTheirLines) {
    struct Case {
        const char* what;
        std::function<void()> fn;
        const char* place;
        // The number carried by the error itself. It is compared exactly, so it must be kept in
        // step with what the library reports.
        int line;
        const char* parameter;
    };
    // A null record gives a source that exists but holds nothing. Creation succeeds, and the error
    // comes only when the stream is asked for.
    auto emptyStream = createInstance<IDOMFontSourceFromStream>(f(), DOMClassID::CDOMFontSourceFromStream, nullptr);
    auto noLength = sourceOf(makeTestTrueType(), "name", 0);
    auto converter = createInstance<IDOMFontSourceObfuscationConverter>(
        f(), DOMClassID::CDOMFontSourceObfuscationConverter, nullptr);
    shared_ptr<IDOMFontOpenType> font = fontOf(makeTestTrueType());
    ASSERT_TRUE(emptyStream && noLength && converter && font);
    // The unknown source is accepted when it is set and refused only when the font is read, so the
    // failing call must be getFontStream.
    font->setFontSource(makeObject<CUnknownSource>());
    const Case cases[] = {
        {"a stream source without a stream", [&] { emptyStream->getStream(); }, "dom\\domfontobfuscation", 276,
         nullptr},
        {"a stream source of unknown length", [&] { noLength->getStreamLength(); }, "dom\\domfontobfuscation", 282,
         "Unknown font stream length"},
        {"a converter without a stream", [&] { converter->getStream(); }, "dom\\domfontobfuscation", 385,
         "Attempting to retrieve a stream from an objuscated font that contains no stream"},
        {"a converter without a source", [&] { converter->getSource(); }, "dom\\domfontobfuscation", 403,
         "Obfuscation converter has no input font source"},
        {"a font over a source of no known type", [&] { font->getFontStream(); }, "dom\\domfont", 58,
         "Unknown font source type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.fn();
            // Reached only when the call returns normally. Without this line a case that stopped
            // throwing would pass in silence.
            ADD_FAILURE() << "no error";
        } catch (const IKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL_ERR_BAD_FONT);
            EXPECT_STREQ(e.getPlace(), c.place);
            EXPECT_EQ(e.getLine(), c.line);
            // Null in the table means that no parameter is checked, not that the error must have
            // none.
            if (c.parameter) EXPECT_EQ(toUTF8SysString(e.getParameter(0)), c.parameter);
        }
    }
}

// --- Obfuscation ---------------------------------------------------------------------

const char kPart[] = "/Documents/1/Resources/Fonts/0F3E5CA8-8215-11DC-8314-0800200C9A66.odttf";

TEST(Obfuscation, KeyFromThePartName) {
    // The buffers start as zeros. Combining the key with zeros by exclusive or leaves the key
    // itself, so the expected bytes can be read straight from the name.
    uint8_t header[32] = {}, lower[32] = {}, noDot[32] = {}, bad[32] = {};
    deobfuscateFontHeader(header, sysStr(kPart));
    // The last byte written in the GUID (0x66) combines with bytes 0 and 16, the first (0x0F) with 15 and 31.
    EXPECT_EQ(header[0], 0x66);
    EXPECT_EQ(header[16], 0x66);
    // The 16 GUID bytes are used from last to first and then once more: positions i and i + 16
    // take byte 15 - i as written. Position 1, for example, takes 0x9A.
    EXPECT_EQ(header[15], 0x0F);
    EXPECT_EQ(header[31], 0x0F);
    // Neither the folder nor the case of the hex digits takes part in the key, so this must equal
    // the first result.
    deobfuscateFontHeader(lower, sysStr("/f/0f3e5ca8-8215-11dc-8314-0800200c9a66.odttf"));
    EXPECT_EQ(0, std::memcmp(header, lower, 32));
    deobfuscateFontHeader(noDot, sysStr("/a.b/0F3E5CA8-8215-11DC-8314-0800200C9A66"));
    EXPECT_EQ(0, std::memcmp(header, noDot, 32)) << "a dot in a folder does not count";
    // The bad digit stands in the last pair, so the whole name must be checked before the first
    // byte is changed. All three bad names work on one buffer, and a partial change by any of them
    // would show in the comparison below.
    deobfuscateFontHeader(bad, sysStr("/f/0F3E5CA8-8215-11DC-8314-0800200C9AZ6.odttf"));
    deobfuscateFontHeader(bad, sysStr("nofolder.odttf"));
    deobfuscateFontHeader(bad, sysStr("/f/0F3E.odttf"));
    EXPECT_EQ(0, std::memcmp(bad, Bytes(32, 0).data(), 32)) << "unchanged";
}

TEST_F(FontTest, ObfuscatedFontRoundTrip) {
    Bytes plain = readFile(dejaVuSans());
    Bytes obfuscated = plain;
    deobfuscateFontHeader(obfuscated.data(), sysStr(kPart));
    ASSERT_NE(0, std::memcmp(plain.data(), obfuscated.data(), 32));
    IDOMFontOpenType::Data d;
    d.fontSource = sourceOf(obfuscated, kPart, obfuscated.size());
    // The flag makes the font wrap its source in a converter. That is why the source type seen
    // below is the stream filter and no longer the stream source passed in.
    d.obfuscated = true;
    auto font = createInstance<IDOMFontOpenType>(f(), DOMClassID::CDOMFontOpenType, &d);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->getFontSource()->getFontSourceType(), eFontSourceStreamFilter);
    EXPECT_EQ(font->getFontFormat(), eFontFormatTrueType);
    EXPECT_EQ(font->getFontOpenTypeTableAccessor(0)->getTableSize(makeTag("head"), false), 54u);
    shared_ptr<IInputStream> s = font->getFontStream();
    ASSERT_TRUE(s->tryOpen());
    Bytes back(plain.size());
    ASSERT_TRUE(s->completeRead(back.data(), 12));
    ASSERT_TRUE(s->completeRead(back.data() + 12, 30));
    ASSERT_TRUE(s->completeRead(back.data() + 42, uint32_t(back.size() - 42)));
    EXPECT_EQ(back, plain);
    auto ra = objectCast<IRAInputStream>(font->getFontStream());
    ASSERT_TRUE(ra) << "a random-access source gives a random-access stream";
    // Only byte values change and none are added, so the length equals that of the plain font.
    EXPECT_EQ(ra->getLength(), int64_t(plain.size()));

    // Not wrapped twice; an empty part name is refused.
    IDOMFontOpenType::Data again = d;
    again.fontSource = font->getFontSource();
    auto second = createInstance<IDOMFontOpenType>(f(), DOMClassID::CDOMFontOpenType, &again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getFontSource(), font->getFontSource());
    IDOMFontOpenType::Data unnamed = d;
    unnamed.fontSource = sourceOf(obfuscated, "", obfuscated.size());
    EXPECT_FALSE(createInstance<IDOMFontOpenType>(f(), DOMClassID::CDOMFontOpenType, &unnamed));
}

TEST_F(FontTest, ConverterPassesThroughWhenAsked) {
    Bytes bytes = makeTestTrueType();
    IDOMFontSourceObfuscationConverter::Data d;
    d.source = sourceOf(bytes, kPart, 0);
    // With 0 the converter hands the bytes on as stored, although the part name would yield a
    // valid key.
    d.deobfuscate = 0;
    auto c = createInstance<IDOMFontSourceObfuscationConverter>(f(), DOMClassID::CDOMFontSourceObfuscationConverter, &d);
    ASSERT_TRUE(c);
    shared_ptr<IInputStream> one = c->getStream();
    shared_ptr<IInputStream> two = c->getStream();
    ASSERT_TRUE(one->tryOpen() && two->tryOpen());
    // Forty bytes take in the whole 32-byte header and 8 bytes after it, so a key applied by
    // mistake would be seen.
    Bytes a(40), b(40);
    ASSERT_TRUE(one->completeRead(a.data(), 40));
    ASSERT_TRUE(two->completeRead(b.data(), 40));
    EXPECT_EQ(a, Bytes(bytes.begin(), bytes.begin() + 40));
    EXPECT_EQ(a, b);
    uint64_t hc = 0, hs = 0;
    ASSERT_TRUE(c->computeHash(hc));
    ASSERT_TRUE(d.source->computeHash(hs));
    EXPECT_EQ(hc, hs) << "hashes as its source";
    // Twenty bytes do not fill the 32-byte header. Opening such a stream still works, and the
    // failure arrives as a negative count from read, so callers must check that result and not
    // rely on tryOpen.
    Bytes tiny(20, 1);
    IDOMFontSourceObfuscationConverter::Data t;
    t.source = sourceOf(tiny, kPart, 0);
    auto shortOne = createInstance<IDOMFontSourceObfuscationConverter>(f(), DOMClassID::CDOMFontSourceObfuscationConverter, &t);
    ASSERT_TRUE(shortOne);
    shared_ptr<IInputStream> s = shortOne->getStream();
    ASSERT_TRUE(s->tryOpen());
    uint8_t buf[4];
    EXPECT_LT(s->read(buf, 4), 0) << "a font under 32 bytes cannot be read";
}

}  // namespace
}  // namespace KPL::test
