// CFF-outline fonts written as TrueType: the converted glyph records, the
// generated tables and the written font, checked with FreeType and fontTools.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "dombase.h"
#include "domclassids.h"
#include "domfont.h"
#include "domfontimpl.h"
#include "domfonttruetype.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "kplstreamclasses.h"

namespace KPL::test {
namespace {

// Converts CFF outlines to TrueType and checks the result at three depths: single glyph records,
// the view's table and glyph accessors, and complete font files. Bytes of a font go through
// trueTypeView and write, and the output is then read back by hand with be32 and be16, by FreeType
// or by a Python script. Hand-made outlines from geometry go straight to TrueTypeGlyphCollection.
// The two readers give 0 for a position past the end, so a short file shows up as a failed
// comparison and not as a stray read.
uint32_t be32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0
                             : (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint16_t be16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint16_t((b[at] << 8) | b[at + 1]); }

class CFFTrueTypeTest : public ::testing::Test {
protected:
    CFFTrueTypeTest() {
        // The factory comes first, since streams, DOM classes and the font library are registered
        // on it before a test creates objects through it.
        m_factory = createClassFactory();
        registerStreamClasses(m_factory.get());
        registerDOMClasses(m_factory.get());
        registerFontLibrary(m_factory.get());
    }
    IKPLClassFactory* f() const { return m_factory.get(); }

    // Wraps the bytes twice: a DOM OpenType font over a memory stream becomes the source of the
    // TrueType-layer font.
    shared_ptr<IDOMFontOpenTypeTT> trueTypeView(const Bytes& bytes) {
        IDOMFontOpenTypeTT::Data d;
        d.fontSource = IDOMFontOpenType::create(f(), memoryStream(bytes));
        return createInstance<IDOMFontOpenTypeTT>(f(), DOMClassID::CDOMFontOpenTypeTT, &d);
    }
    // expected is the writer's return value, 1 for success; a test that wants a failure passes
    // another. The bytes are copied out while the stream is still open.
    Bytes write(const shared_ptr<IDOMFontOpenTypeTT>& font, int32_t expected = 1) {
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        EXPECT_EQ(font->writeTrueTypeFont(out), expected);
        Bytes bytes(out->data(), out->data() + out->size());
        out->close();
        return bytes;
    }
    // Points are in em units. The first point of a list is the figure's start and the others form
    // one polyline, so a list of one point gives a figure without segments.
    shared_ptr<IDOMPathGeometry> geometry(const std::vector<std::vector<PointTmpl<double>>>& figures) {
        DOMFigureVector list;
        for (const auto& points : figures) {
            DOMSegmentVector segments;
            if (points.size() > 1) {
                DOMPointVector rest;
                for (size_t i = 1; i < points.size(); ++i) rest.push_back(points[i]);
                segments.push_back(IDOMPolyLineSegment::create(f(), true, rest));
            }
            list.push_back(IDOMPathFigure::create(f(), points.empty() ? PointTmpl<double>{} : points[0], true, true, segments));
        }
        return IDOMPathGeometry::create(f(), list, {}, 1);
    }

    // Owns the factory for the whole test; f() lends it as a plain pointer.
    shared_ptr<IKPLClassFactory> m_factory;
};

// Renders every glyph unhinted at 64 pixels per em; the share of pixels
// that differ by more than 32 of 255, per glyph, across both fonts.
struct Rendering {
    // left and top place the bitmap against the glyph origin: column 0 lies at x = left and row 0
    // at y = top.
    int width = 0, rows = 0, left = 0, top = 0;
    std::vector<uint8_t> pixels;
};
// A glyph that fails to load comes back with zero size, which at() reads as blank.
Rendering render(FT_Face face, FT_UInt glyph) {
    Rendering r;
    // Hinting is off because the two font formats carry different hints, and these would move
    // pixels even where the outlines agree.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) return r;
    const FT_Bitmap& b = face->glyph->bitmap;
    r.width = int(b.width), r.rows = int(b.rows), r.left = face->glyph->bitmap_left, r.top = face->glyph->bitmap_top;
    // Rows in FreeType's buffer are pitch bytes apart, which can exceed the width; the copy drops
    // the padding so that at() can index by width alone.
    for (int y = 0; y < r.rows; ++y)
        for (int x = 0; x < r.width; ++x) r.pixels.push_back(b.buffer[y * b.pitch + x]);
    return r;
}
// Outside the bitmap the answer is 0, so two renderings of different size can be compared at the
// same position.
int at(const Rendering& r, int x, int y) {  // x, y from the origin, y up
    const int col = x - r.left, row = r.top - y;
    if (col < 0 || row < 0 || col >= r.width || row >= r.rows) return 0;
    return r.pixels[size_t(row) * size_t(r.width) + size_t(col)];
}

// check-truetype.py's answer over the file: its exit status and what it printed.
std::pair<int, std::string> checkWithFontTools(const Bytes& font, const std::string& name, bool boxes) {
    // TMPDIR is used when set and not empty, else /tmp; the process ID in the name keeps runs side
    // by side from sharing a file.
    const char* tmp = std::getenv("TMPDIR");
    const std::string path =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/truetype-" + name + "-" + std::to_string(getpid()) + ".ttf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(font.data()), std::streamsize(font.size()));
    // 2>&1 puts the script's error output into the returned text, so a failing test can show it.
    const std::string command = std::string("/usr/bin/python3 '" ORVO_DOM_TESTS "/check-truetype.py' ") +
                                (boxes ? "--boxes '" : "'") + path + "' 2>&1";
    std::string out;
    // Stays -1 when the process cannot be started, which the caller's test for 0 catches.
    int status = -1;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p)) out += buffer;
        status = pclose(p);
    }
    // Removed whatever the outcome, since the answer is already in status and out.
    std::remove(path.c_str());
    return {status, out};
}

}  // namespace

TEST_F(CFFTrueTypeTest, HalfEmSquareBecomesTheThirtyFourByteRecord) {
    TrueTypeGlyphCollection glyphs;
    // Coordinates are scaled to 1024 units per em, so 0.5 becomes 512.
    ASSERT_TRUE(glyphs.convertGlyph(0, geometry({{{0, 0}, {0.5, 0}, {0.5, 0.5}, {0, 0.5}}})));
    const auto* e = glyphs.find(0);
    ASSERT_TRUE(e);
    const Bytes want = {0, 1, 0, 0, 0, 0, 2, 0, 2, 0,  // one contour, box 0 0 512 512
                        0, 3, 0, 0,                    // endPtsOfContours 3, no instructions
                        1, 1, 1, 1,                    // on-curve flags
                        0, 0, 2, 0, 0, 0, 0xFE, 0x00,  // x deltas 0 512 0 -512
                        0, 0, 0, 0, 2, 0, 0, 0};       // y deltas 0 0 512 0
    // 10 header bytes, 2 for the end point, 2 for the instruction count, 4 flags and two runs of
    // four 16-bit deltas: 10 + 2 + 2 + 4 + 8 + 8 = 34. The flags ask for no short or repeated
    // deltas, so a delta of 0 takes its two bytes too.
    ASSERT_EQ(e->length, 34);
    EXPECT_TRUE(Bytes(e->data, e->data + 34) == want);
    EXPECT_EQ(glyphs.maxPoints(), 4);
    EXPECT_EQ(glyphs.maxContours(), 1);

    // Rounding: -0.1 em is -103, 0.1 em 102.
    ASSERT_TRUE(glyphs.convertGlyph(1, geometry({{{-0.1, 0.1}, {0, 0}}})));
    const auto* r = glyphs.find(1);
    ASSERT_TRUE(r && r->length > 20);
    // be16 gives an unsigned value; the cast brings the sign of the box edge back.
    EXPECT_EQ(int16_t(be16(Bytes(r->data, r->data + r->length), 2)), -103);  // xMin
    EXPECT_EQ(int16_t(be16(Bytes(r->data, r->data + r->length), 8)), 102);   // yMax

    // No figures: no record; only empty figures: the 12-byte record.
    ASSERT_TRUE(glyphs.convertGlyph(2, geometry({})));
    // The entry exists with length 0, which differs from find returning null for a glyph that was
    // not converted.
    ASSERT_TRUE(glyphs.find(2));
    EXPECT_EQ(glyphs.find(2)->length, 0);
    ASSERT_TRUE(glyphs.convertGlyph(3, geometry({{{0.2, 0.2}}, {{0.3, 0.3}}})));
    ASSERT_TRUE(glyphs.find(3));
    // The 10 header bytes with no contours, then an instruction count of 0.
    ASSERT_EQ(glyphs.find(3)->length, 12);
    EXPECT_TRUE(Bytes(glyphs.find(3)->data, glyphs.find(3)->data + 12) == Bytes(12, 0));
}

TEST_F(CFFTrueTypeTest, OutlinesATrueTypeGlyphCannotHoldFail) {
    TrueTypeGlyphCollection glyphs;
    // A delta past 16 bits would wrap into another shape.
    EXPECT_FALSE(glyphs.convertGlyph(0, geometry({{{-20, 0}, {20, 0}, {0, 1}}})));
    // Here the coordinate itself is too large: 40 * 1024 = 40960.
    EXPECT_FALSE(glyphs.convertGlyph(0, geometry({{{40, 0}, {40, 1}}})));
    // A refused outline leaves no entry behind, not even an empty one.
    EXPECT_FALSE(glyphs.find(0));
}

TEST_F(CFFTrueTypeTest, NimbusSansIsWrittenAsACheckedTrueTypeFont) {
    const Bytes source = readFile(nimbusSans());
    const Bytes font = write(trueTypeView(source));
    // 188 is the size of the header and directory: 12 + 16 * 11.
    ASSERT_GT(font.size(), 188u);
    EXPECT_EQ(be32(font, 0), 0x00010000u);
    EXPECT_EQ(be16(font, 4), 11);
    // The largest power of two within 11 is 8, giving 16 * 8 = 128, its exponent 3, and the rest
    // 176 - 128 = 48.
    EXPECT_EQ(be16(font, 6), 128);
    EXPECT_EQ(be16(font, 8), 3);
    EXPECT_EQ(be16(font, 10), 48);
    // Records must ascend by tag, compared as bytes, so the capitals of OS/2 come before the
    // lower-case names.
    const char* order[] = {"OS/2", "cmap", "gasp", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post"};
    uint32_t next = 188;
    std::map<std::string, std::pair<uint32_t, uint32_t>> tables;
    for (int i = 0; i < 11; ++i) {
        const size_t r = 12 + 16 * size_t(i);
        EXPECT_EQ(Font::tagName(be32(font, r)), order[i]);
        // Tables lie in directory order with no gap beyond the padding to 4 bytes.
        EXPECT_EQ(be32(font, r + 8), next) << order[i];
        tables[order[i]] = {be32(font, r + 8), be32(font, r + 12)};
        // The directory holds the true length while the next table starts on a multiple of 4: head
        // with 54 bytes takes up 56.
        next += (be32(font, r + 12) + 3) & ~3u;
    }
    EXPECT_EQ(font.size(), next);
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= font.size(); i += 4) sum += be32(font, i);
    // The sum that checkSumAdjustment in head must bring a whole sfnt file to.
    EXPECT_EQ(sum, 0xB1B0AFBAu);
    // The head record's checksum leaves checkSumAdjustment out.
    const auto [headAt, headLength] = tables["head"];
    ASSERT_EQ(headLength, 54u);
    // Two bytes more than the table's 54, because a checksum runs over whole 32-bit words
    // including the padding.
    Bytes head(font.begin() + headAt, font.begin() + headAt + 56);
    std::memset(head.data() + 8, 0, 4);
    uint32_t headSum = 0;
    for (size_t i = 0; i < 56; i += 4) headSum += be32(head, i);
    // head is the fifth record, index 4, and its checksum follows the 4-byte tag.
    EXPECT_EQ(be32(font, 12 + 16 * 4 + 4), headSum);
    EXPECT_EQ(be16(font, headAt + 18), 1024);  // unitsPerEm
    EXPECT_EQ(be16(font, headAt + 50), 1);     // long loca
    const Bytes gasp(font.begin() + tables["gasp"].first, font.begin() + tables["gasp"].first + 12);
    EXPECT_TRUE(gasp == Bytes({0x00, 0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x0A, 0xFF, 0xFF, 0x00, 0x0F}));
    const size_t maxp = tables["maxp"].first;
    EXPECT_EQ(be32(font, maxp), 0x00010000u);
    EXPECT_EQ(be16(font, maxp + 14), 1);  // maxZones
    // These maxp fields are limits for instructions and composite glyphs; the converted glyphs
    // have neither.
    for (size_t field = 16; field < 32; field += 2) EXPECT_EQ(be16(font, maxp + field), 0) << field;

    // FreeType: the same glyph count and character map, and the same shapes.
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face cff = nullptr, tt = nullptr;
    // FreeType reads from the given memory without copying it, so source and font must outlive
    // both faces.
    ASSERT_EQ(FT_New_Memory_Face(library, source.data(), FT_Long(source.size()), 0, &cff), 0);
    ASSERT_EQ(FT_New_Memory_Face(library, font.data(), FT_Long(font.size()), 0, &tt), 0);
    EXPECT_EQ(tt->num_glyphs, cff->num_glyphs);
    FT_UInt gi = 0;
    // FreeType reports the end of the character map with glyph index 0. The walk goes over the
    // source's codes and looks each one up in the written font.
    for (FT_ULong code = FT_Get_First_Char(cff, &gi); gi != 0; code = FT_Get_Next_Char(cff, code, &gi))
        EXPECT_EQ(FT_Get_Char_Index(tt, code), gi) << code;
    FT_Set_Pixel_Sizes(cff, 64, 64);
    FT_Set_Pixel_Sizes(tt, 64, 64);
    int badGlyphs = 0;
    for (FT_UInt g = 0; g < FT_UInt(cff->num_glyphs); ++g) {
        const Rendering a = render(cff, g), b = render(tt, g);
        const int x0 = std::min(a.left, b.left), x1 = std::max(a.left + a.width, b.left + b.width);
        const int y0 = std::min(a.top - a.rows, b.top - b.rows), y1 = std::max(a.top, b.top);
        // With a box of 1000 pixels 10 may differ; with one of 300 the floor of 4 applies.
        int differ = 0, total = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x, ++total)
                if (std::abs(at(a, x, y) - at(b, x, y)) > 32) ++differ;
        // 1 % of the box, but at least 4 pixels: the quadratic approximation of the
        // small round glyphs (bullet, quotesinglbase) moves an edge pixel or two.
        if (total && differ > std::max(total / 100, 4)) {
            ++badGlyphs;
            ADD_FAILURE() << "glyph " << g << ": " << differ << " of " << total << " pixels differ";
            // Stops at the sixth bad glyph, so a broken conversion does not flood the log.
            if (badGlyphs > 5) break;
        }
    }
    // The faces belong to the library, so they are released before it.
    FT_Done_Face(tt);
    FT_Done_Face(cff);
    FT_Done_FreeType(library);
}

TEST_F(CFFTrueTypeTest, TheViewOfACFFSourceShowsTheGeneratedGlyf) {
    auto view = trueTypeView(readFile(nimbusSans()));
    // The view accessors are reached through the implementation class, not the interface.
    auto* font = dynamic_cast<CDOMFontOpenTypeTT*>(view.get());
    ASSERT_TRUE(font);
    shared_ptr<IFontTrueTypeGlyphAccessor> glyphs;
    ASSERT_TRUE(font->getTrueTypeViewGlyphAccessor(glyphs, false));
    shared_ptr<IFontOpenTypeTableAccessor> tables;
    ASSERT_TRUE(font->getTrueTypeViewTableAccessor(tables));
    const uint32_t glyf = Font::makeTag("glyf");
    EXPECT_TRUE(tables->hasTable(glyf));
    EXPECT_TRUE(tables->hasTable(Font::makeTag("CFF ")));  // read through to the source
    // The padded size is a multiple of 4, so the sum below takes in the whole table with no bytes
    // left over.
    std::vector<uint8_t> bytes(tables->getTableSize(glyf, true));
    ASSERT_EQ(tables->tableCopy(bytes.data(), uint32_t(bytes.size()), glyf, true), bytes.size());
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) sum += be32(bytes, i);
    EXPECT_EQ(tables->getTableChecksum(glyf), sum);
    // Glyph records are the converted ones: "A" is a simple glyph on the 1024 grid.
    const uint16_t a = 34;
    ASSERT_TRUE(glyphs->hasGlyph(a));
    // More than 12 bytes means a real outline, since a record without contours has exactly 12.
    EXPECT_GT(glyphs->getGlyphDataSize(a), 12u);
    EXPECT_FALSE(glyphs->getComponentGlyphs(a));
}

TEST_F(CFFTrueTypeTest, CFFSourceWithoutPostWritesNothingUsable) {
    // NimbusSans without its post table.
    const Bytes source = readFile(nimbusSans());
    const uint16_t n = be16(source, 4);
    std::vector<std::pair<uint32_t, Bytes>> tables;
    for (uint16_t i = 0; i < n; ++i) {
        const size_t r = 12 + 16 * size_t(i);
        const uint32_t tag = be32(source, r), off = be32(source, r + 8), len = be32(source, r + 12);
        // Table bytes are copied out because their offsets change once a record is gone from the
        // directory.
        if (tag != Font::makeTag("post")) tables.push_back({tag, Bytes(source.begin() + off, source.begin() + off + len)});
    }
    // The search fields 128 and 3 hold for 8 to 15 tables; with 12 the last one is 192 - 128 = 64.
    Bytes withoutPost = {'O', 'T', 'T', 'O', 0, uint8_t(tables.size()), 0, 128, 0, 3, 0, uint8_t(16 * tables.size() - 128)};
    uint32_t offset = uint32_t(12 + 16 * tables.size());
    // Appends a 32-bit value with the high byte first, as sfnt files store it.
    auto put = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) withoutPost.push_back(uint8_t(v >> (8 * i)));
    };
    for (const auto& [tag, bytes] : tables) {
        // Tag, checksum, offset and length, in this order; the checksum is left at 0.
        put(tag), put(0), put(offset), put(uint32_t(bytes.size()));
        offset += (uint32_t(bytes.size()) + 3) & ~3u;
    }
    // This must keep the order and padding of the loop above, or the offsets already written would
    // point elsewhere.
    for (const auto& [tag, bytes] : tables) {
        withoutPost.insert(withoutPost.end(), bytes.begin(), bytes.end());
        withoutPost.resize((withoutPost.size() + 3) & ~size_t(3), 0);
    }
    CWarnings warnings;
    auto font = trueTypeView(withoutPost);
    // Making the view still succeeds; the missing table comes to light when the font is written.
    ASSERT_TRUE(font);
    write(font, 0);
    EXPECT_TRUE(warnings.has("Requested OpenType font tables not found in font"));
    EXPECT_TRUE(warnings.has("Could not write OpenType font offset table and directory"));
}

// fontTools reads the written files with its checksum checks on and parses
// every glyph: the converted ones of a CFF source and those of a TrueType one.
TEST_F(CFFTrueTypeTest, WrittenFontsPassFontToolsChecks) {
    const struct {
        const char* name;
        std::string path;
        // The flag adds the box check for NimbusSans; DejaVuSans brings its own glyph records and
        // goes without.
        bool boxes;  // converted glyphs, whose boxes the writer made
    } cases[] = {{"NimbusSans", nimbusSans(), true}, {"DejaVuSans", dejaVuSans(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes font = write(trueTypeView(readFile(c.path)));
        ASSERT_GT(font.size(), 12u);
        uint16_t numGlyphs = 0;
        for (uint16_t i = 0; i < be16(font, 4); ++i)
            if (be32(font, 12 + 16 * size_t(i)) == Font::makeTag("maxp"))
                numGlyphs = be16(font, be32(font, 12 + 16 * size_t(i) + 8) + 4);
        ASSERT_GT(numGlyphs, 100);
        const auto [status, out] = checkWithFontTools(font, c.name, c.boxes);
        EXPECT_EQ(status, 0) << out << " (python3-fonttools comes with scripts/install-deps.sh)";
        // The script's whole output must be the glyph count, so a stray warning fails the test
        // even with exit status 0.
        EXPECT_EQ(out, std::to_string(numGlyphs) + "\n");
    }
}

}  // namespace KPL::test
