// The TrueType view of DOM OpenType fonts: the table package over the
// source, the TrueType writer and the glyph collection of TrueType sources.
#include <cstring>
#include <functional>
#include <map>

#include "dombase.h"
#include "domclassids.h"
#include "domfont.h"
#include "domfontimpl.h"
#include "domfonttruetype.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

// Checks how a font is presented and written as TrueType, from the table package up to the DOM
// font and its accessors. directory and tableOf take a written file apart so that it can be
// compared with its source. package builds the table layer directly, while trueTypeView goes
// through the DOM font that owns such a package. strippingFont supplies a tiny font with known
// glyph bytes, which the tests collect, strip or damage on purpose. Failures are told apart by
// return value, raised error and the warnings caught by CWarnings.
struct Record {
    uint32_t checkSum, offset, length;
};

// Past the end the readers give 0, so a truncated file leads to a failed comparison and not to a
// stray read.
uint32_t be32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0 : (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t((b[at] << 8) | b[at + 1]); }

// The table directory at dir (0 for a font, the face's offset in a collection).
std::map<uint32_t, Record> directory(const Bytes& font, size_t dir = 0) {
    // The map sorts by tag, so walking it gives the order in which a directory should list its
    // tables.
    std::map<uint32_t, Record> out;
    const uint16_t n = be16(font, dir + 4);
    for (uint16_t i = 0; i < n; ++i) {
        // dir moves the directory alone: the offsets in the records count from the start of the
        // file, in a collection as well.
        const size_t r = dir + 12 + 16 * size_t(i);
        out[be32(font, r)] = {be32(font, r + 4), be32(font, r + 8), be32(font, r + 12)};
    }
    return out;
}

Bytes tableOf(const Bytes& font, const Record& r) {
    // Summed in 64 bits, since an offset of 0xFFFFFFFF plus a length of 1 would wrap to 0 in 32. A
    // table that reaches past the file comes back empty.
    if (uint64_t(r.offset) + r.length > font.size()) return {};
    return Bytes(font.begin() + r.offset, font.begin() + r.offset + r.length);
}

class TrueTypeTest : public ::testing::Test {
protected:
    TrueTypeTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }

    // A TrueType-layer font made from a DOM OpenType font over the bytes (font-source kind 3).
    shared_ptr<IDOMFontOpenTypeTT> trueTypeView(const Bytes& bytes, int32_t face = 0) {
        shared_ptr<IDOMFontOpenType> source = IDOMFontOpenType::create(f(), memoryStream(bytes));
        // A source that cannot be made gives null here, ahead of any attempt at the TrueType
        // layer.
        if (!source) return nullptr;
        IDOMFontOpenTypeTT::Data d;
        d.fontSource = source;
        d.faceIndex = face;
        return createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &d);
    }

    // expected is the writer's result: 1 for success, -1 where no package can be made. The bytes
    // are copied before the stream is closed.
    Bytes write(const shared_ptr<IDOMFontOpenTypeTT>& font, int32_t expected = 1) {
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        EXPECT_EQ(font->writeTrueTypeFont(out), expected);
        Bytes bytes(out->data(), out->data() + out->size());
        out->close();
        return bytes;
    }

    // Builds the table layer without a DOM font: the OpenType package reads the source, and the
    // TrueType package is put over it with the given type.
    shared_ptr<CTrueTypeFontTablePackage> package(const Bytes& bytes, int32_t type = 1, uint32_t face = 0) {
        auto source = makeObject<COpenTypeFontPackage>();
        EXPECT_TRUE(source->init(memoryStream(bytes), face, f()));
        auto pkg = makeObject<CTrueTypeFontTablePackage>();
        EXPECT_TRUE(pkg->init(type, source));
        return pkg;
    }

    shared_ptr<IKPLClassFactory> m_factory;
};

// Directory fields, alignment and the bytes of every table against the source's.
void expectWrittenTableForTable(const Bytes& written, const Bytes& source, size_t sourceDir) {
    const auto want = directory(source, sourceDir);
    const auto got = directory(written);
    // An assertion that fails here leaves this helper but not the calling test.
    ASSERT_EQ(got.size(), want.size());
    const uint32_t n = uint32_t(want.size());
    // Finds the largest power of two within n and its exponent. For 19 tables that is 16 and 4, so
    // searchRange is 256 and rangeShift 304 - 256 = 48.
    uint32_t power = 1, log = 0;
    while (power * 2 <= n) power *= 2, ++log;
    EXPECT_EQ(be32(written, 0), 0x00010000u);
    EXPECT_EQ(be16(written, 6), 16 * power);
    EXPECT_EQ(be16(written, 8), log);
    EXPECT_EQ(be16(written, 10), 16 * n - 16 * power);
    // Where the first table must start: right behind the header and n records of 16 bytes.
    uint32_t next = 12 + 16 * n;
    for (const auto& [tag, r] : got) {
        SCOPED_TRACE(Font::tagName(tag));
        ASSERT_TRUE(want.count(tag));
        // got runs in tag order, so this asks that the tables lie in the file in that order,
        // packed to multiples of 4.
        EXPECT_EQ(r.offset, next);
        EXPECT_EQ(r.offset % 4, 0u);
        EXPECT_EQ(r.checkSum, want.at(tag).checkSum);
        // head is compared as well, so its checkSumAdjustment must be the source's own.
        EXPECT_TRUE(tableOf(written, r) == tableOf(source, want.at(tag)));
        next += (r.length + 3) & ~3u;
    }
    // The last table is padded too, and nothing follows it.
    EXPECT_EQ(written.size(), next);
}

}  // namespace

TEST_F(TrueTypeTest, TrueTypeSourcesAreWrittenTableForTable) {
    const Bytes dejaVu = readFile(dejaVuSans());
    expectWrittenTableForTable(write(trueTypeView(dejaVu)), dejaVu, 0);
    // Face 0 of a collection: its directory starts where the collection header says.
    const Bytes collection = readFile(wqyMicroHeiTTC());
    // A collection header has a tag, a version and a font count of 4 bytes each, so the offset of
    // face 0 is at byte 12.
    expectWrittenTableForTable(write(trueTypeView(collection)), collection, be32(collection, 12));
}

TEST_F(TrueTypeTest, DirectoriesOfOneAndEightTables) {
    const Bytes dejaVu = readFile(dejaVuSans());
    auto pkg = package(dejaVu);
    std::vector<uint32_t> tags;
    // Tags come out in ascending order, so the first few of them already form a valid directory
    // order.
    for (const auto& [tag, r] : directory(dejaVu)) tags.push_back(tag);
    ASSERT_GE(tags.size(), 8u);
    struct Case {
        size_t tables;
        uint16_t searchRange, entrySelector, rangeShift;
    };
    // Three tables are the case that is no power of two: the largest within it is 2, giving 32, 1
    // and 48 - 32 = 16.
    for (const Case c : {Case{1, 16, 0, 0}, Case{8, 128, 3, 0}, Case{3, 32, 1, 16}}) {
        SCOPED_TRACE(c.tables);
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        const std::vector<uint32_t> some(tags.begin(), tags.begin() + long(c.tables));
        // The return value is the number of bytes written, 28 for one table and 140 for eight; the
        // tables themselves are not part of it.
        EXPECT_EQ(pkg->writeDirectory(out, 0x00010000, some), int32_t(12 + 16 * c.tables));
        const Bytes b(out->data(), out->data() + out->size());
        ASSERT_EQ(b.size(), 12 + 16 * c.tables);
        EXPECT_EQ(be16(b, 4), c.tables);
        EXPECT_EQ(be16(b, 6), c.searchRange);
        EXPECT_EQ(be16(b, 8), c.entrySelector);
        EXPECT_EQ(be16(b, 10), c.rangeShift);
        // The first table follows the directory; each next one on a multiple of 4.
        EXPECT_EQ(be32(b, 12 + 8), 12 + 16 * c.tables);
        for (size_t i = 1; i < c.tables; ++i) EXPECT_EQ(be32(b, 12 + 16 * i + 8) % 4, 0u);
    }
    // A tag the font lacks writes nothing.
    CWarnings warnings;
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    // The missing tag is found before the first byte goes out, so the stream stays empty instead
    // of holding half a directory.
    EXPECT_EQ(pkg->writeDirectory(out, 0x00010000, {Font::makeTag("CFF ")}), -1);
    EXPECT_EQ(out->size(), 0u);
    EXPECT_TRUE(warnings.has("Requested OpenType font tables not found in font"));
}

TEST_F(TrueTypeTest, GeneratedTablesHideTheSourceAndTheFirstOfATagStays) {
    auto pkg = package(makeTestTrueType());
    const uint32_t gasp = Font::makeTag("gasp"), name = Font::makeTag("name");
    // The test font has no gasp, so what is found later must be the added table.
    EXPECT_FALSE(pkg->hasTable(gasp));
    EXPECT_FALSE(pkg->addTable(nullptr));
    EXPECT_TRUE(pkg->addTable(blob("gasp", Bytes(12, 1))));
    // Adding a second table of the same tag reports success, yet the length of 12 below shows that
    // the first is kept.
    EXPECT_TRUE(pkg->addTable(blob("gasp", Bytes(20, 2))));
    ASSERT_TRUE(pkg->findTableRecord(gasp));
    EXPECT_EQ(pkg->findTableRecord(gasp)->length, 12u);
    // A generated name hides the source's; reading goes to the generated bytes, padded when asked.
    EXPECT_TRUE(pkg->addTable(blob("name", Bytes(37, 7))));
    EXPECT_EQ(pkg->findTableRecord(name)->length, 37u);
    uint8_t buffer[40];
    // 37 bytes are padded to 40. Byte 36 is the last real one, and the three after it must be 0.
    EXPECT_EQ(pkg->output().copyTableFromPos(buffer, sizeof buffer, name, true, 0, 0xFFFFFFFF), 40u);
    EXPECT_EQ(buffer[36], 7);
    EXPECT_EQ(buffer[37] | buffer[38] | buffer[39], 0);
    EXPECT_EQ(pkg->output().copyTableFromPos(buffer, sizeof buffer, name, false, 0, 0xFFFFFFFF), 37u);
    // A buffer one byte too small is refused with 0xFFFFFFFF; there is no partial copy reported as
    // success. A missing table gives the same value.
    EXPECT_EQ(pkg->output().copyTableFromPos(buffer, 36, name, false, 0, 0xFFFFFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(pkg->output().copyTableFromPos(buffer, sizeof buffer, Font::makeTag("CFF "), false, 0, 0xFFFFFFFF),
              0xFFFFFFFFu);
    // Other tags read through to the source.
    EXPECT_TRUE(pkg->hasTable(Font::makeTag("glyf")));
}

TEST_F(TrueTypeTest, FontsWithoutAUsableTypeMakeNoPackage) {
    CWarnings warnings;
    auto pkg = makeObject<CTrueTypeFontTablePackage>();
    // Values on both sides of the accepted range, with no source given.
    for (int32_t type : {0, 4, -1}) EXPECT_FALSE(pkg->init(type, nullptr));
    EXPECT_TRUE(warnings.has("Unknown OpenType font type"));
    // A refused init leaves the package without a mode, and writeFont then answers -1 even though
    // no stream is passed.
    EXPECT_EQ(pkg->mode(), 0);
    EXPECT_EQ(pkg->writeFont(nullptr), -1);
    // A font read from a stream (kind 2) whose sfnt version is none of the known ones.
    Bytes odd = makeTestTrueType();
    // Only the version tag at the start changes; directory and tables stay as they were, so the
    // refusal can come from nothing else.
    odd[0] = 't', odd[1] = 'r', odd[2] = 'u', odd[3] = 'e';
    IDOMFontSourceFromStream::Data source;
    source.stream = memoryStream(odd);
    source.name = "odd";
    IDOMFontOpenTypeTT::Data d;
    d.fontSource = createInstance<IDOMFontSourceFromStream>(f(), DOMClassID::CDOMFontSourceFromStream, &source);
    auto font = createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &d);
    // For a stream source the font object is made without complaint, and the unknown version shows
    // when it is written.
    ASSERT_TRUE(font);
    write(font, -1);
    // Either layer may be the one to refuse the font, so one of the two warnings is enough.
    EXPECT_TRUE(warnings.has("Could not init CTrueTypeFontTablePackage") ||
                warnings.has("Could not make OpenType font package"));
}

TEST_F(TrueTypeTest, KindThreeSourcesMustBeOpenTypeFonts) {
    CWarnings warnings;
    // A font source that is a stream, not a DOM font, is kind 2 and fine; an empty source is refused.
    IDOMFontOpenTypeTT::Data d;
    // d has no font source at this point, and creation itself must fail.
    EXPECT_FALSE(createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &d));
    EXPECT_TRUE(warnings.has("IDOMOpenTypeTT cannot be derived from the font source"));
    // A DOM OpenType font over bytes of no known format.
    d.fontSource = IDOMFontOpenType::create(f(), memoryStream(Bytes(64, 0x5A)));
    // The DOM font over meaningless bytes does exist, so the refusal below comes from the TrueType
    // layer looking into it.
    ASSERT_TRUE(d.fontSource);
    {
        EXPECT_FALSE(createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &d));
        EXPECT_TRUE(warnings.has("OpenType-TrueType font can only be derived font an opentype TrueType or CFF font"));
    }
}

// A font of three glyphs: a 20-byte simple glyph with one contour and 4
// instruction bytes, a composite of glyphs 0 and 2, and an empty glyph.
Bytes strippingFont(uint16_t numGlyphs = 3, uint32_t magic = Font::TTHeadTable::kMagic, uint32_t lastOffset = 0) {
    using namespace Font;
    // 10 header bytes, 2 for the end point, 6 for the instruction count and its bytes, 1 flag and
    // 1 delta make 20.
    const Bytes simple = {0x00, 0x01, 0, 0, 0, 0, 0, 10, 0, 0,  // one contour, box 0 0 10 0
                          0x00, 0x00,                            // endPtsOfContours 0
                          0x00, 0x04, 0xB0, 0x01, 0xB1, 0x02,    // 4 instruction bytes
                          0x33, 10};                             // on curve, x short +10, y same
    // A 10-byte header and two components of 6 bytes each make 22. The second has no
    // MORE_COMPONENTS flag and so ends the list.
    const Bytes composite = {0xFF, 0xFF, 0, 0, 0, 0, 0, 10, 0, 0,  // numberOfContours -1
                             0x00, 0x20, 0x00, 0x00, 0, 0,          // MORE_COMPONENTS, glyph 0, byte args
                             0x00, 0x00, 0x00, 0x02, 0, 0};         // glyph 2
    Bytes glyf;
    glyf.reserve(64);
    for (const Bytes* g : {&simple, &composite}) glyf.insert(glyf.end(), g->begin(), g->end());
    std::vector<std::unique_ptr<TTTable>> tables;
    auto head = std::make_unique<TTHeadTable>();
    head->version = 0x00010000, head->magicNumber = magic, head->unitsPerEm = 1000, head->indexToLocFormat = 1;
    tables.push_back(std::move(head));
    auto maxp = std::make_unique<TTMaxpTable>();
    // numGlyphs goes into maxp alone; loca below is built for three glyphs whatever is passed, so
    // 10 claims more glyphs than loca covers.
    maxp->version = TTMaxpTable::kVersion10, maxp->numGlyphs = numGlyphs;
    tables.push_back(std::move(maxp));
    auto loca = std::make_unique<TTLocaTable>(3, 1);
    // Glyph i spans offsets i to i + 1: 0 to 20, 20 to 42, and 42 to 42 for the empty one. A
    // lastOffset of 4000 makes glyph 2 end far outside the 42 bytes of glyf.
    loca->offsets = {0, uint32_t(simple.size()), uint32_t(glyf.size()), lastOffset ? lastOffset : uint32_t(glyf.size())};
    tables.push_back(std::move(loca));
    tables.push_back(blob("glyf", glyf));
    return packFont(std::move(tables));
}

TEST_F(TrueTypeTest, CollectionStripsInstructionsOfSimpleGlyphsOnly) {
    const Bytes font = strippingFont();
    const Bytes glyf = tableOf(font, directory(font).at(Font::makeTag("glyf")));
    for (bool strip : {true, false}) {
        SCOPED_TRACE(strip);
        // Each value of strip gets a package of its own, so neither collection can reuse the
        // other's records.
        auto pkg = package(font);
        ASSERT_TRUE(pkg->collectGlyphs(strip));
        const TrueTypeGlyphCollection& glyphs = pkg->glyphs();
        EXPECT_EQ(glyphs.glyphCount(), 3u);
        const auto* simple = glyphs.find(0);
        ASSERT_TRUE(simple && simple->data);
        if (strip) {
            // The instruction count becomes 0 and the flag and delta move up by four bytes, which
            // shortens the record from 20 to 16.
            const Bytes want = {0x00, 0x01, 0, 0, 0, 0, 0, 10, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x33, 10, 0, 0, 0, 0};
            EXPECT_EQ(simple->length, 16);
            // The four bytes after the new extent are zero too.
            EXPECT_TRUE(Bytes(simple->data, simple->data + 20) == want);
        } else {
            EXPECT_EQ(simple->length, 20);
            EXPECT_TRUE(Bytes(simple->data, simple->data + 20) == Bytes(glyf.begin(), glyf.begin() + 20));
        }
        const auto* composite = glyphs.find(1);
        ASSERT_TRUE(composite);
        // A composite keeps its full length under both settings.
        EXPECT_EQ(composite->length, 22);
        EXPECT_TRUE(Bytes(composite->data, composite->data + 22) == Bytes(glyf.begin() + 20, glyf.begin() + 42));
        const auto* empty = glyphs.find(2);
        ASSERT_TRUE(empty);
        // An empty glyph has an entry of length 0; an ID past the last glyph has none.
        EXPECT_EQ(empty->length, 0);
        EXPECT_FALSE(glyphs.find(3));
        // Records count with their padding, so the composite's 22 bytes take 24: 40 in total when
        // stripped, 44 otherwise.
        EXPECT_EQ(glyphs.totalGlyfSize(), (strip ? 16 : 20) + 24);
    }
    // The source's glyf stays as it was.
    auto pkg = package(font);
    uint8_t copy[44];
    // 44 is the padded size of the 42 glyph bytes; the comparison leaves the two padding bytes
    // out.
    ASSERT_EQ(pkg->output().copyTableFromPos(copy, sizeof copy, Font::makeTag("glyf"), true, 0, 0xFFFFFFFF), 44u);
    EXPECT_TRUE(Bytes(copy, copy + 42) == glyf);
}

TEST_F(TrueTypeTest, UnusableGlyphDataFailsTheCollectionForGood) {
    struct Case {
        const char* what;
        Bytes font;
        const char* warning;
    };
    const Case cases[] = {
        {"bad head magic", strippingFont(3, 0x12345678), "opentype head table is not valid"},
        {"loca shorter than count + 1", strippingFont(10), "Could not load loca table"},
        {"extent past glyf", strippingFont(3, Font::TTHeadTable::kMagic, 4000), "Could not load glyf table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto pkg = package(c.font);
        {
            // This scope ends the first capture before the second begins, so the two requests are
            // judged by separate warnings.
            CWarnings warnings;
            EXPECT_FALSE(pkg->collectGlyphs(false));
            EXPECT_TRUE(warnings.has(c.warning));
            EXPECT_TRUE(warnings.has("Could not collect TrueType glyphs"));
        }
        EXPECT_TRUE(pkg->glyphs().hasError());
        // A glyph that was read before the fault is not kept either: the count falls to 0.
        EXPECT_EQ(pkg->glyphs().glyphCount(), 0u);
        // The next request fails at once, reading nothing.
        CWarnings again;
        // The failure is remembered, so the table warning from the first attempt must not come up
        // again.
        EXPECT_FALSE(pkg->collectGlyphs(false));
        EXPECT_FALSE(again.has(c.warning));
    }
}

TEST_F(TrueTypeTest, ReleasingCachesDropsTheTrueTypeTables) {
    auto font = trueTypeView(readFile(dejaVuSans()));
    auto* impl = dynamic_cast<CDOMFontOpenTypeTT*>(font.get());
    ASSERT_TRUE(impl);
    // The package has to exist first, or its absence after the release would prove nothing.
    ASSERT_TRUE(impl->makeTrueTypeFontTablePackage());
    EXPECT_TRUE(impl->trueTypePackage());
    // The first flag alone must leave the package alone; all four together drop it. Which of the
    // other three does so is not settled here.
    impl->releaseCaches(true, false, false, false);
    EXPECT_TRUE(impl->trueTypePackage());
    impl->releaseCaches(true, true, true, true);
    EXPECT_FALSE(impl->trueTypePackage());
    // It is made again on the next need.
    EXPECT_FALSE(write(font).empty());
}

TEST_F(TrueTypeTest, TableAccessorPadsAllButHead) {
    auto pkg = package(makeTestTrueType());
    // 37 is no multiple of 4, so padded and plain sizes can be told apart.
    ASSERT_TRUE(pkg->addTable(blob("zzzz", Bytes(37, 9))));
    auto tablesRef = makeObject<CFontOpenTypeTTTableAccessor>(pkg);
    CFontOpenTypeTTTableAccessor& tables = *tablesRef;
    const uint32_t head = Font::makeTag("head"), odd = Font::makeTag("zzzz");
    EXPECT_TRUE(tables.isValid());
    EXPECT_TRUE(tables.hasTable(odd));
    // head keeps its 54 bytes even though padding is asked for, while the 37 bytes of the other
    // table become 40.
    EXPECT_EQ(tables.getTableSize(head, true), 54u);
    EXPECT_EQ(tables.getTableSize(odd, true), 40u);
    EXPECT_EQ(tables.getTableSize(odd, false), 37u);
    EXPECT_EQ(tables.getTableSize(Font::makeTag("CFF "), false), 0xFFFFFFFFu);
    EXPECT_EQ(tables.getTableChecksum(odd), pkg->findTableRecord(odd)->checkSum);
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    // Start 0 with length 0xFFFFFFFF stands for the whole table.
    EXPECT_EQ(tables.tableWrite(out, head, 0, 0xFFFFFFFF, true), 54u);
    EXPECT_EQ(out->size(), 54u);
    uint8_t buffer[64];
    EXPECT_EQ(tables.tableCopy(buffer, sizeof buffer, head, true), 54u);
    EXPECT_EQ(tables.tableCopy(buffer, sizeof buffer, odd, true), 40u);
    EXPECT_EQ(tables.tableCopy(buffer, sizeof buffer, Font::makeTag("CFF "), true), 0xFFFFFFFFu);
    // Sizes and copies report a missing table with 0xFFFFFFFF, but a checksum request raises,
    // since any 32-bit value could be a real checksum.
    EXPECT_EQ(errorCode([&] { tables.getTableChecksum(Font::makeTag("CFF ")); }), KPL_ERR_GENERAL);
    EXPECT_EQ(errorParameter([&] { tables.getTableChecksum(Font::makeTag("CFF ")); }),
              "Attempting to get the checksum of a non-existant table");

    // An accessor over a package without a usable source answers with errors.
    auto invalidRef = makeObject<CFontOpenTypeTTTableAccessor>(makeObject<CTrueTypeFontTablePackage>());
    CFontOpenTypeTTTableAccessor& invalid = *invalidRef;
    EXPECT_FALSE(invalid.isValid());
    // hasTable just answers false here; the four calls listed below raise instead.
    EXPECT_FALSE(invalid.hasTable(head));
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { invalid.getTableSize(head, false); }, "Attempting to get table size from an invalid OpenType table accessor"},
        {[&] { invalid.getTableChecksum(head); }, "Attempting to get table checksum from an invalid OpenType table accessor"},
        {[&] { invalid.tableWrite(out, head, 0, 0xFFFFFFFF, false); },
         "Attempting to copy table data from an invalid OpenType table accessor"},
        {[&] { invalid.tableCopy(buffer, sizeof buffer, head, false); },
         "Attempting to copy table data from an invalid OpenType table accessor"},
    };
    for (const Case& c : cases) {
        CWarnings warnings;
        // Each call runs twice, once for the error code and once for its text, so it must fail the
        // same way both times.
        EXPECT_EQ(errorCode(c.call), KPL_ERR_GENERAL);
        EXPECT_EQ(errorParameter(c.call), c.text);
        EXPECT_TRUE(warnings.has("IFontOpenTypeTableAccessor is not valid"));
    }
}

TEST_F(TrueTypeTest, GlyphAccessorGivesRecordsAndComponents) {
    auto view = trueTypeView(strippingFont());
    auto* font = dynamic_cast<CDOMFontOpenTypeTT*>(view.get());
    ASSERT_TRUE(font);
    shared_ptr<IFontTrueTypeGlyphAccessor> glyphs;
    // true asks for stripped glyphs, which is why glyph 0 has 16 bytes below and not 20.
    ASSERT_TRUE(font->getTrueTypeViewGlyphAccessor(glyphs, true));
    EXPECT_TRUE(glyphs->isValid());
    EXPECT_TRUE(glyphs->hasGlyph(2));  // no outline, still an entry
    EXPECT_FALSE(glyphs->hasGlyph(3));
    EXPECT_EQ(glyphs->getGlyphDataSize(0), 16u);
    EXPECT_EQ(glyphs->getGlyphDataSize(2), 0u);
    // 0 means a glyph without an outline and 0xFFFFFFFF an ID the font does not have; the write
    // calls below keep the same distinction.
    EXPECT_EQ(glyphs->getGlyphDataSize(3), 0xFFFFFFFFu);
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    EXPECT_EQ(glyphs->glyphDataWrite(out, 0), 16u);
    EXPECT_EQ(glyphs->glyphDataWrite(out, 2), 0u);
    EXPECT_EQ(glyphs->glyphDataWrite(out, 3), 0xFFFFFFFFu);
    // Just glyph 0 put bytes into the stream; neither the empty nor the unknown glyph added to it.
    EXPECT_EQ(out->size(), 16u);
    // Components of the composite: A then B; none for simple and empty glyphs.
    shared_ptr<IDOMGlyphIDEnumerator> components = glyphs->getComponentGlyphs(1);
    ASSERT_TRUE(components);
    std::vector<uint16_t> ids;
    // The enumerator is rewound with reset, and atEnd is asked before current is read.
    for (components->reset(); !components->atEnd(); components->next()) ids.push_back(components->current());
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 2}));
    // Null means that the glyph has no components. An unknown glyph raises an error instead, so
    // the two cannot be confused.
    EXPECT_FALSE(glyphs->getComponentGlyphs(0));
    EXPECT_FALSE(glyphs->getComponentGlyphs(2));
    EXPECT_EQ(errorCode([&] { glyphs->getComponentGlyphs(3); }), KPL_ERR_BAD_ARGUMENTS);
    // A later request gets a clone keeping the first strip flag.
    shared_ptr<IFontTrueTypeGlyphAccessor> again;
    ASSERT_TRUE(font->getTrueTypeViewGlyphAccessor(again, false));
    EXPECT_NE(again.get(), glyphs.get());
    // false was passed this time, yet the size is still the stripped one.
    EXPECT_EQ(again->getGlyphDataSize(0), 16u);
    // The OpenType layer's own accessor still reads the source.
    EXPECT_EQ(view->getFontTrueTypeGlyphAccessor(0, false)->getGlyphDataSize(0), 20u);

    // A collection that failed leaves the accessor invalid.
    auto bad = package(strippingFont(3, 0x12345678));
    auto invalid = makeObject<CDOMFontOpenTypeTTGlyphAccessor>();
    // The accessor outlives a failed start and can still be asked: queries answer false or
    // 0xFFFFFFFF, and a component request raises the bad-font error, not the one for bad
    // arguments.
    EXPECT_FALSE(invalid->initialise(bad, false));
    EXPECT_FALSE(invalid->isValid());
    EXPECT_FALSE(invalid->hasGlyph(0));
    EXPECT_EQ(invalid->getGlyphDataSize(0), 0xFFFFFFFFu);
    EXPECT_EQ(errorCode([&] { invalid->getComponentGlyphs(0); }), KPL_ERR_BAD_FONT);
}

TEST_F(TrueTypeTest, ComponentWalkStopsAtTheGlyphsEnd) {
    // A composite whose MORE_COMPONENTS flag promises a component past its bytes.
    Bytes font = strippingFont();
    const auto dir = directory(font);
    const uint32_t glyf = dir.at(Font::makeTag("glyf")).offset;
    // 20 skips the simple glyph, 16 the composite's header and first component, and 1 the high
    // byte of the flags, so this sets the low byte.
    font[glyf + 20 + 16 + 1] = 0x20;  // the second component asks for a third
    auto pkg = package(font);
    auto glyphs = makeObject<CDOMFontOpenTypeTTGlyphAccessor>();
    ASSERT_TRUE(glyphs->initialise(pkg, false));
    shared_ptr<IDOMGlyphIDEnumerator> components = glyphs->getComponentGlyphs(1);
    ASSERT_TRUE(components);
    std::vector<uint16_t> ids;
    for (components->reset(); !components->atEnd(); components->next()) ids.push_back(components->current());
    // A third component would start at byte 22, exactly where the record ends, so the walk stops
    // with the two that are really there.
    EXPECT_EQ(ids, (std::vector<uint16_t>{0, 2}));
}

}  // namespace KPL::test
