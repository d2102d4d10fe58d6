// The PCL XL download read back as a printer reads it: an sfnt rebuilt from
// the font header blocks and the character records, whose outlines FreeType
// must give exactly as for the font's TrueType view.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <map>

#include "dombase.h"
#include "domclassids.h"
#include "domfont.h"
#include "domfonttruetype.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

// A read beyond the data gives 0, so the parser below keeps running on a short header and reports
// it through its expectations.
uint32_t be32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0
                             : (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t((b[at] << 8) | b[at + 1]); }
// Appends the most significant byte first, the order in which be32 reads.
void put32(Bytes& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }

// An sfnt of the tables, in tag order; checksums are left 0 (FreeType does
// not read them).
Bytes sfnt(const std::map<uint32_t, Bytes>& tables) {
    // The map is sorted by tag, which gives the ascending directory order an sfnt needs.
    Bytes out;
    const uint16_t n = uint16_t(tables.size());
    // The loop leaves the largest power of two not above n, and its exponent. With 6 tables that
    // is 4 and 2, so the search fields become 64, 2 and 96 - 64 = 32.
    uint16_t power = 1, log = 0;
    while (power * 2 <= n) power *= 2, ++log;
    put32(out, 0x00010000), put16(out, n), put16(out, uint16_t(power * 16)), put16(out, log),
        put16(out, uint16_t(n * 16 - power * 16));
    // Tables start after the 12-byte header and the records. Offsets advance by lengths rounded up
    // to 4 while the record keeps the true length: a 54-byte table is listed as 54 and moves the
    // next one by 56.
    uint32_t offset = 12 + 16 * uint32_t(n);
    for (const auto& [tag, bytes] : tables) {
        put32(out, tag), put32(out, 0), put32(out, offset), put32(out, uint32_t(bytes.size()));
        offset += (uint32_t(bytes.size()) + 3) & ~3u;
    }
    // The same order and the same rounding as in the loop above, or the offsets already written
    // would point to the wrong bytes.
    for (const auto& [tag, bytes] : tables) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        out.resize((out.size() + 3) & ~size_t(3), 0);
    }
    return out;
}

// One glyph as FreeType loads it: the outline's points, tags and contour
// ends, and the advance.
struct Outline {
    int error = 0;
    std::vector<FT_Vector> points;
    std::vector<int> tags, contours;
    FT_Pos advance = 0;
    // Two loads that failed with the same code compare equal, so the caller has to check the error
    // itself. The point counts are compared first, which keeps the index valid in both vectors.
    bool operator==(const Outline& o) const {
        if (error != o.error || tags != o.tags || contours != o.contours || advance != o.advance ||
            points.size() != o.points.size())
            return false;
        for (size_t i = 0; i < points.size(); ++i)
            if (points[i].x != o.points[i].x || points[i].y != o.points[i].y) return false;
        return true;
    }
};
// Copies the glyph out of the face, because the next FT_Load_Glyph overwrites the slot. After an
// error the slot is not read and only the code is set.
Outline load(FT_Face face, FT_UInt glyph, FT_Int32 flags) {
    Outline o;
    o.error = FT_Load_Glyph(face, glyph, flags);
    if (o.error) return o;
    const FT_Outline& ol = face->glyph->outline;
    // FT_CURVE_TAG keeps only the bits that tell the kind of point; other flag bits do not count
    // as a difference.
    for (int i = 0; i < ol.n_points; ++i) o.points.push_back(ol.points[i]), o.tags.push_back(FT_CURVE_TAG(ol.tags[i]));
    for (int i = 0; i < ol.n_contours; ++i) o.contours.push_back(ol.contours[i]);
    o.advance = face->glyph->advance.x;
    return o;
}

class PCLXLRebuildTest : public ::testing::Test {
protected:
    PCLXLRebuildTest() {
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        registerFontLibrary(m_factory.get());
    }
    // The library exists only once face() has been called. Closing it also frees faces still open
    // when an ASSERT leaves the test early.
    ~PCLXLRebuildTest() override {
        if (m_library) FT_Done_FreeType(m_library);
    }
    IKPLClassFactory* f() const { return m_factory.get(); }

    shared_ptr<IDOMFontPCLXL> pclxl(const Bytes& bytes) {
        IDOMFontPCLXL::Data d;
        d.fontSource = IDOMFontOpenType::create(f(), memoryStream(bytes));
        return createInstance<IDOMFontPCLXL>(f(), DOMClassID::CDOMFontPCLXL, &d);
    }

    // The font header: the blocks one after the other, then read by the
    // published layout (8 fixed bytes, then segments of a 2-byte signature
    // and a 4-byte size up to the null segment). The GT segment is an sfnt
    // directory whose offsets count from the segment's data.
    std::map<uint32_t, Bytes> headerTables(IDOMFontPCLXL& font, uint16_t& numberOfChars) {
        std::map<uint32_t, Bytes> tables;
        shared_ptr<IFontHeaderWriteSegmentBlockEnumerator> e;
        EXPECT_TRUE(font.getFontHeaderWriteSegmentBlockEnumerator(e));
        if (!e) return tables;
        // All blocks go into one stream, since a segment's data is spread over several blocks and
        // can only be read once they are joined.
        shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
        s->open();
        for (int guard = 0; e->isValid() && guard < 100000; ++guard) {
            EXPECT_EQ(e->writeBlock(s, 0), e->getBlockSize());
            e->nextBlock();
        }
        const Bytes h(s->data(), s->data() + s->size());
        // A header of 8 bytes or fewer gives values that fail both checks instead of being
        // indexed.
        EXPECT_EQ(h.size() > 8 ? h[0] : 0xFF, 0);  // header format
        EXPECT_EQ(h.size() > 8 ? h[4] : 0, 1);     // TrueType
        numberOfChars = be16(h, 6);
        size_t at = 8;
        bool sawGT = false, sawNull = false;
        // Another segment is read only while its 6 bytes of signature and size are there. The null
        // segment ends the walk, and the position must then be the end of the data.
        while (at + 6 <= h.size() && !sawNull) {
            const uint16_t signature = be16(h, at);
            const uint32_t size = be32(h, at + 2);
            const size_t data = at + 6;
            EXPECT_LE(data + size, h.size());
            // EXPECT only records the failure, so the break is what keeps the copies below inside
            // the data.
            if (data + size > h.size()) break;
            if (signature == 0xFFFF) {
                EXPECT_EQ(size, 0u);
                sawNull = true;
            } else if (signature == 0x4754) {  // "GT"
                sawGT = true;
                const Bytes gt(h.begin() + long(data), h.begin() + long(data + size));
                const uint16_t n = be16(gt, 4);
                for (uint16_t i = 0; i < n; ++i) {
                    const size_t r = 12 + 16 * size_t(i);
                    const uint32_t tag = be32(gt, r), offset = be32(gt, r + 8), length = be32(gt, r + 12);
                    EXPECT_LE(uint64_t(offset) + length, gt.size()) << Font::tagName(tag);
                    // The sum is taken in 64 bits so that a large offset plus length cannot wrap.
                    // gdir is left out because the glyphs come from the character records, as glyf
                    // and loca.
                    if (uint64_t(offset) + length > gt.size() || tag == Font::makeTag("gdir")) continue;
                    tables[tag] = Bytes(gt.begin() + offset, gt.begin() + offset + length);
                }
            }
            // Steps over the segment by its own size, so kinds not handled here, such as GC, are
            // passed by.
            at = data + size;
        }
        EXPECT_TRUE(sawGT);
        EXPECT_TRUE(sawNull);
        EXPECT_EQ(at, h.size());  // nothing after the null segment
        return tables;
    }

    // glyf and loca from the class 0 character records: format, class, the
    // data size from the size field on, the glyph ID, the glyph.
    void addCharacters(IDOMFontPCLXL& font, uint16_t numGlyphs, std::map<uint32_t, Bytes>& tables) {
        shared_ptr<IFontPCLXLTrueTypeGlyphAccessor> chars;
        ASSERT_TRUE(font.getFontPCLXLTrueTypeGlyphAccessor(chars));
        // A glyph the accessor does not have stays an empty entry and ends up with equal start and
        // end offsets in loca.
        std::vector<Bytes> glyphs(numGlyphs);
        for (uint16_t g = 0; g < numGlyphs; ++g) {
            if (!chars->hasGlyph(g)) continue;
            shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(f());
            s->open();
            const int32_t size = chars->writeChar(s, g, 0, 0);
            ASSERT_EQ(size, chars->getCharDataSize(g, 0)) << g;
            const Bytes r(s->data(), s->data() + s->size());
            ASSERT_EQ(int32_t(r.size()), size) << g;
            ASSERT_GE(r.size(), 6u) << g;
            EXPECT_EQ(r[0], 1);
            EXPECT_EQ(r[1], 0);
            // The size field leaves out the format and class bytes, hence the 2 added.
            EXPECT_EQ(be16(r, 2) + 2u, r.size()) << g;
            const uint16_t id = be16(r, 4);
            ASSERT_LT(id, numGlyphs);
            // The glyph is stored under the ID its record carries, not under the loop counter, so
            // a wrong ID shows up as a wrong outline. The check above keeps the index in range.
            glyphs[id].assign(r.begin() + 6, r.end());
        }
        Bytes glyf, loca;
        for (const Bytes& g : glyphs) {
            // The offset is noted before the glyph is appended. A first glyph of 10 bytes is
            // padded to 12, so loca begins 0, 12; one closing offset after the loop makes
            // numGlyphs + 1 entries.
            put32(loca, uint32_t(glyf.size()));
            glyf.insert(glyf.end(), g.begin(), g.end());
            glyf.resize((glyf.size() + 3) & ~size_t(3), 0);
        }
        put32(loca, uint32_t(glyf.size()));
        tables[Font::makeTag("glyf")] = glyf;
        tables[Font::makeTag("loca")] = loca;
    }

    // FreeType does not copy the memory it opens a face on, so the bytes must outlive the face.
    // The library is started on first use and shared by later faces; a failed open gives null.
    FT_Face face(const Bytes& bytes) {
        if (!m_library) {
            EXPECT_EQ(FT_Init_FreeType(&m_library), 0);
        }
        FT_Face out = nullptr;
        EXPECT_EQ(FT_New_Memory_Face(m_library, bytes.data(), FT_Long(bytes.size()), 0, &out), 0);
        return out;
    }

    shared_ptr<IKPLClassFactory> m_factory;
    FT_Library m_library = nullptr;
};

}  // namespace

TEST_F(PCLXLRebuildTest, OutlinesOfTheDownloadEqualTheTrueTypeView) {
    struct Case {
        const char* name;
        std::string path;
        // This also decides whether cvt must be in the download and whether the hinted outlines
        // are compared.
        bool hinted;  // the view keeps instructions the download must carry
    };
    const Case cases[] = {{"DejaVu Sans", dejaVuSans(), true}, {"NimbusSans-Regular", nimbusSans(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto font = pclxl(readFile(c.path));
        ASSERT_TRUE(font);
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        ASSERT_EQ(font->writeTrueTypeFont(out), 1);
        // The TrueType view is the reference: the download may differ from it in layout but not in
        // outlines.
        const Bytes view(out->data(), out->data() + out->size());

        uint16_t numberOfChars = 0;
        std::map<uint32_t, Bytes> tables = headerTables(*font, numberOfChars);
        static const char needed[][5] = {"head", "hhea", "hmtx", "maxp"};
        for (const auto& tag : needed) ASSERT_TRUE(tables.count(Font::makeTag(tag))) << tag;
        EXPECT_EQ(tables.count(Font::makeTag("cvt ")) > 0, c.hinted);
        Bytes& head = tables[Font::makeTag("head")];
        ASSERT_GE(head.size(), 54u);
        // Bytes 50 and 51 are head's indexToLocFormat. The header carries the view's value, while
        // addCharacters writes 32-bit offsets whatever that value was.
        head[50] = 0, head[51] = 1;  // the rebuilt loca is long
        const uint16_t numGlyphs = be16(tables[Font::makeTag("maxp")], 4);
        EXPECT_EQ(numberOfChars, numGlyphs);
        addCharacters(*font, numGlyphs, tables);
        // An ASSERT inside addCharacters leaves only that function; without this check the test
        // would go on with glyf and loca missing.
        if (HasFatalFailure()) return;
        const Bytes rebuilt = sfnt(tables);

        FT_Face a = face(view), b = face(rebuilt);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(b->num_glyphs, a->num_glyphs);
        EXPECT_EQ(b->units_per_EM, a->units_per_EM);
        // Both faces need the same size before the hinted loads, which work in scaled pixels. The
        // NO_SCALE loads do not depend on it.
        FT_Set_Pixel_Sizes(a, 0, 20);
        FT_Set_Pixel_Sizes(b, 0, 20);
        int bad = 0, hintingMoved = 0;
        // Stops once five mismatches are counted, so that one systematic error does not fill the
        // log with a line per glyph.
        for (FT_UInt g = 0; g < FT_UInt(a->num_glyphs) && bad < 5; ++g) {
            const Outline units = load(a, g, FT_LOAD_NO_SCALE);
            EXPECT_EQ(units.error, 0) << g;
            if (!(load(b, g, FT_LOAD_NO_SCALE) == units)) ++bad, ADD_FAILURE() << "glyph " << g << " in font units";
            if (!c.hinted) continue;
            // The font's own instructions, never the auto-hinter (which reads cmap).
            const Outline hinted = load(a, g, FT_LOAD_NO_AUTOHINT);
            if (!(load(b, g, FT_LOAD_NO_AUTOHINT) == hinted)) ++bad, ADD_FAILURE() << "glyph " << g << " hinted";
            // Counts the glyphs whose outline differs with and without instructions.
            if (!(load(a, g, FT_LOAD_NO_HINTING) == hinted)) ++hintingMoved;
        }
        // The hinted comparison only tells something when the instructions move points.
        if (c.hinted) {
            EXPECT_GT(hintingMoved, 100);
        }
        // Both faces read from view and rebuilt, which end with this pass of the loop, so they are
        // closed here.
        FT_Done_Face(b);
        FT_Done_Face(a);
    }
}

}  // namespace KPL::test
