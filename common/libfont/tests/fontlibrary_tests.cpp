// The font library and its FreeType faces, checked against FreeType called
// directly on the same font files.
#include <cmath>
#include <thread>

#include "kplbytes.h"
#include "kplsession.h"
#include "libfonttest.h"

#include FT_OUTLINE_H

namespace KPL::test {
namespace {

// FreeType opened on its own, as the reference.
struct Reference {
    // Both handles start null, so the destructor can tell whether a face was ever opened.
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    Reference(const std::string& path, long index) {
        // The reference runs its own FreeType instance, so the sizes and character maps set here
        // cannot disturb the faces of the library under test.
        FT_Init_FreeType(&lib);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // open is recorded and construction goes on. A test that would dereference the face has to
        // check it first, as the outline test does.
        EXPECT_EQ(FT_New_Face(lib, path.c_str(), index, &face), 0) << path;
    }
    ~Reference() {
        // The face is closed before its library, because FT_Done_FreeType destroys the faces that
        // are still open and would leave this handle dangling.
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(lib);
    }
    // Selects the Unicode map first, since FreeType looks codes up in whatever map is current on
    // the face. The result is 0, the missing glyph, when the code is not mapped.
    uint16_t glyph(uint32_t code) {
        FT_Select_Charmap(face, FT_ENCODING_UNICODE);
        return uint16_t(FT_Get_Char_Index(face, code));
    }
};

TEST_F(LibraryTest, OneSharedLibraryAndOneFacePerSource) {
    EXPECT_EQ(IFontLibrary::create(f()).get(), m_library.get());
    EXPECT_EQ(errorCode([] { IFontLibrary::create(nullptr); }), KPL_ERR_BAD_ARGUMENTS);
    // This factory is new and has had no font library set up in it, which gives a different error
    // from a null factory.
    shared_ptr<IKPLClassFactory> bare = createClassFactory();
    EXPECT_EQ(errorCode([&] { IFontLibrary::create(bare.get()); }), KPL_ERR_UNDEFINED);

    Bytes bytes = makeTestTrueType();
    // Two separate font objects over the same bytes: the face must be found by content and index,
    // not by the address of the font object.
    shared_ptr<IDOMFontOpenType> a = font(bytes), b = font(bytes);
    EXPECT_EQ(lib().findFace(a, 0).get(), lib().findFace(a, 0).get());
    EXPECT_EQ(lib().findFace(a, 0).get(), lib().findFace(b, 0).get()) << "equal hashes share a face";
    EXPECT_EQ(errorCode([&] { lib().findFace(nullptr, 0); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { lib().findFace(a, 3); }), KPL_ERR_FONT_PROCESSING) << "no such face";
}

TEST_F(LibraryTest, TheFaceCacheKeepsTwentyFaces) {
    std::vector<shared_ptr<IDOMFontOpenType>> fonts;
    // Holding the first face keeps its memory in use after eviction. Without this reference a
    // reopened face could be given the same address, and the inequality check below could fail by
    // chance.
    shared_ptr<CFace> first;
    for (int i = 0; i < 21; ++i) {
        fonts.push_back(font(makeTestTrueType(false, uint16_t(i))));  // distinct bytes, distinct hashes
        shared_ptr<CFace> face = lib().findFace(fonts.back(), 0);
        if (i == 0) first = face;
    }
    EXPECT_EQ(lib().cachedFaceCount(), 20u);
    // Asking for font 0 again opens it anew: fonts 0 to 20 make 21 faces for 20 places, so the
    // last insertion pushed out font 0. The count is read before this call because the call itself
    // changes the cache.
    EXPECT_NE(lib().findFace(fonts[0], 0).get(), first.get()) << "the least recently used was dropped";
    lib().flushCaches();
    EXPECT_EQ(lib().cachedFaceCount(), 0u);
}

// One glyph to compare. The path is a function pointer, so the font file is looked up when the
// test runs and not while the parameters are being registered; face is the index within a
// collection file.
struct OutlineCase {
    const char* name;
    std::string (*path)();
    long face;
    uint32_t code;
};

class Outlines : public LibraryTest, public ::testing::WithParamInterface<OutlineCase> {};

// Compares one glyph in three ways: its index, its outline and its metrics. The reference side
// works in font units and the library in em units, so each reference value is divided by the units
// per em.
TEST_P(Outlines, MatchFreeTypeContoursBoundsAndAdvances) {
    const OutlineCase& c = GetParam();
    Reference ref(c.path(), c.face);
    ASSERT_TRUE(ref.face);
    shared_ptr<IDOMFontOpenType> f1 = fontFile(c.path());
    const uint16_t glyph = lib().getGlyphIndexForUnicode(f1, uint32_t(c.face), c.code);
    EXPECT_EQ(glyph, ref.glyph(c.code));
    ASSERT_NE(glyph, 0);
    // Held as a double so that the divisions below keep their fraction: 512 / 2048 must give 0.25,
    // where integer division would give 0.
    const double upem = ref.face->units_per_EM;
    EXPECT_EQ(lib().getUnitsPerEm(f1, uint32_t(c.face)), upem);
    EXPECT_EQ(lib().getNumGlyphs(f1, uint32_t(c.face)), uint16_t(ref.face->num_glyphs));

    // FT_LOAD_NO_SCALE leaves points and metrics in font units, with no rounding to a pixel grid
    // to allow for.
    ASSERT_EQ(FT_Load_Glyph(ref.face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
    FT_BBox box;
    FT_Outline_Get_CBox(&ref.face->glyph->outline, &box);
    const FT_Pos advance = ref.face->glyph->metrics.horiAdvance;
    shared_ptr<const CGlyphOutline> outline = lib().getGlyphOutlineData(f1, uint32_t(c.face), glyph);
    EXPECT_EQ(outline->figures.size(), size_t(ref.face->glyph->outline.n_contours)) << c.name;
    const RectTmpl<double> r = outline->controlBounds();
    const double tolerance = 1.0 / upem;  // hinting at this scale moves points by under a unit
    EXPECT_NEAR(r.x, box.xMin / upem, tolerance) << c.name;
    EXPECT_NEAR(r.y, box.yMin / upem, tolerance) << c.name;
    EXPECT_NEAR(r.right(), box.xMax / upem, tolerance) << c.name;
    // Outlines have y upwards, so bottom(), which is y plus height, is the largest y and pairs
    // with yMax.
    EXPECT_NEAR(r.bottom(), box.yMax / upem, tolerance) << c.name;

    IDOMGlyph::Data m;
    lib().getGlyphMetrics(f1, uint32_t(c.face), glyph, m);
    // Metrics get a far tighter tolerance than the outline: they must be the design values,
    // untouched by hinting.
    EXPECT_NEAR(m.advance, advance / upem, 1e-9) << c.name;
    EXPECT_EQ(m.fontAdvance, m.advance);
    EXPECT_EQ(m.glyphIndex, glyph);
    EXPECT_FALSE(m.isAdjusted);
    EXPECT_NEAR(m.bounds.x, ref.face->glyph->metrics.horiBearingX / upem, 1e-9);
    // The box starts at its top edge, which lies above the baseline and so is negative: a bearing
    // of 1536 in a 2048-unit em gives -0.75.
    EXPECT_NEAR(m.bounds.y, -ref.face->glyph->metrics.horiBearingY / upem, 1e-9) << "y downwards";
    EXPECT_EQ(outline.get(), lib().getGlyphOutlineData(f1, uint32_t(c.face), glyph).get()) << "cached";
}

// The generated names are case0, case1 and so on, because GoogleTest accepts just letters, digits
// and underscores there and the descriptive names contain spaces. Those names appear in the
// failure messages instead.
INSTANTIATE_TEST_SUITE_P(
    RealFonts, Outlines,
    ::testing::Values(OutlineCase{"DejaVu g", &dejaVuSans, 0, 'g'}, OutlineCase{"DejaVu at", &dejaVuSans, 0, '@'},
                      OutlineCase{"DejaVu composite Aacute", &dejaVuSans, 0, 0xC1},
                      OutlineCase{"Nimbus CFF g", &nimbusSans, 0, 'g'},
                      OutlineCase{"Nimbus CFF B", &nimbusSans, 0, 'B'},
                      OutlineCase{"WQY face 1 ideograph", &wqyMicroHeiTTC, 1, 0x4E2D}),
    [](const ::testing::TestParamInfo<OutlineCase>& i) { return "case" + std::to_string(i.index); });

TEST_F(LibraryTest, QuadraticContoursStartOnTheCurve) {
    shared_ptr<IDOMFontOpenType> f1 = fontFile(dejaVuSans());
    const uint16_t o = lib().getGlyphIndexForUnicode(f1, 0, 'o');
    shared_ptr<const CGlyphOutline> outline = lib().getGlyphOutlineData(f1, 0, o);
    // An o has an outer and an inner contour, hence two figures.
    ASSERT_EQ(outline->figures.size(), 2u);
    bool quadratic = false;
    for (const auto& fig : outline->figures)
        for (const auto& seg : fig.segments) {
            if (seg.kind == CGlyphOutline::kQuadratic) {
                quadratic = true;
                // The start point belongs to the figure, so a segment holds a control point
                // followed by an on-curve point, repeated. Controls (0,2) and (2,2) before an end
                // at (3,0) are stored as (0,2), (1,2), (2,2), (3,0), where (1,2) is the implied
                // midpoint.
                EXPECT_EQ(seg.points.size() % 2, 0u) << "control and on-curve points in pairs";
            }
        }
    EXPECT_TRUE(quadratic);
    shared_ptr<IDOMFontOpenType> cff = fontFile(nimbusSans());
    shared_ptr<const CGlyphOutline> cubic = lib().getGlyphOutlineData(cff, 0, lib().getGlyphIndexForUnicode(cff, 0, 'o'));
    for (const auto& fig : cubic->figures)
        for (const auto& seg : fig.segments)
            EXPECT_TRUE(seg.kind != CGlyphOutline::kCubic || seg.points.size() == 3);
    // The space is mapped to a real glyph without contours; the result must be an outline object
    // with no figures, not null and not an error.
    shared_ptr<const CGlyphOutline> space =
        lib().getGlyphOutlineData(f1, 0, lib().getGlyphIndexForUnicode(f1, 0, ' '));
    EXPECT_TRUE(space->figures.empty()) << "a space has an empty outline";
}

// Glyph 1 of the test font carries instructions that fail, so its outline has to come from the
// second, unhinted load.
TEST_F(LibraryTest, UnhintedFallbackAndHintingTest) {
    CWarnings w;
    shared_ptr<IDOMFontOpenType> f1 = font(makeTestTrueType());
    EXPECT_TRUE(lib().canHintGlyph(f1, 0, 0));
    EXPECT_FALSE(lib().canHintGlyph(f1, 0, 1)) << "its instructions fail";
    shared_ptr<const CGlyphOutline> a = lib().getGlyphOutlineData(f1, 0, 1);
    EXPECT_TRUE(w.has("Failed to load a glyph. Retrying without hinting..."));
    EXPECT_TRUE(w.has("Loaded without hinting."));
    ASSERT_EQ(a->figures.size(), 1u);
    const RectTmpl<double> r = a->controlBounds();
    // No hinting has moved the points, so the box equals the design coordinates and can be
    // compared without a wider tolerance.
    EXPECT_DOUBLE_EQ(r.x, 0.1);
    EXPECT_DOUBLE_EQ(r.right(), 0.6);
    EXPECT_DOUBLE_EQ(r.bottom(), 0.7);
    shared_ptr<const CGlyphOutline> composite = lib().getGlyphOutlineData(f1, 0, 2);
    EXPECT_EQ(composite->figures.size(), 2u) << "both components of B";
    // One glyph whose instructions fail is enough for the whole font to be reported as not valid.
    EXPECT_FALSE(f1->validateInstructions(createSession(f()), 0));
}

TEST_F(LibraryTest, NamesAndGlyphNames) {
    KPLSysString ps, full;
    lib().getFaceNames(fontFile(dejaVuSans()), ps, full, 0);
    EXPECT_EQ(ps, "DejaVuSans");
    EXPECT_EQ(full, "DejaVu Sans");
    shared_ptr<IDOMFontOpenType> test = font(makeTestTrueType());
    EXPECT_EQ(test->getPostScriptName(f(), 0), "Test-Regular");
    EXPECT_EQ(test->getFullName(f(), 0), "Test Regular");
    EXPECT_EQ(errorCode([&] { test->getFullName(nullptr, 0); }), KPL_ERR_BAD_ARGUMENTS);
    // A version 3 post table stores no glyph names, so there is nothing for the face to offer.
    EXPECT_FALSE(lib().hasGlyphNames(test, 0)) << "post version 3";
    shared_ptr<IDOMFontOpenType> dejavu = fontFile(dejaVuSans());
    EXPECT_TRUE(lib().hasGlyphNames(dejavu, 0));
    IDOMGlyph::Data m;
    lib().getGlyphMetrics(dejavu, 0, lib().getGlyphIndexForUnicode(dejavu, 0, 0xE9), m);
    ASSERT_TRUE(m.glyphName);
    EXPECT_EQ(m.glyphName->getName(), "eacute");
    // Equal names yield one shared object, so the name held by the metrics and the one asked for
    // directly are the same pointer.
    EXPECT_EQ(m.glyphName.get(), lib().getGlyphName(sysStr("eacute")).get()) << "interned";
    EXPECT_NE(lib().getGlyphName(sysStr("a")).get(), lib().getGlyphName(sysStr("b")).get());
}

TEST_F(LibraryTest, CharacterMapsAndEncodings) {
    // A symbol font: only a (3, 0) subtable mapping U+F041 to glyph 1.
    Bytes cmap = {0, 0, 0, 1, 0, 3, 0, 0, 0, 0, 0, 12};
    // Appends a 16-bit value high byte first, as font tables store it: 0xF041 becomes F0 41.
    auto u16 = [&](uint16_t v) { cmap.push_back(uint8_t(v >> 8)), cmap.push_back(uint8_t(v)); };
    // The header of a format 4 subtable. Its length of 32 bytes is these seven words plus the nine
    // on the next line, so adding a segment means changing it; the doubled segment count of 4
    // stands for two segments.
    u16(4), u16(32), u16(0), u16(4), u16(4), u16(1), u16(0);
    // End codes, a padding word, start codes, deltas and range offsets. The delta 1 - 0xF041 wraps
    // to 0x0FC0, and 0xF041 + 0x0FC0 is 1 modulo 65536, which is glyph 1. The closing segment at
    // 0xFFFF maps to glyph 0.
    u16(0xF041), u16(0xFFFF), u16(0), u16(0xF041), u16(0xFFFF), u16(uint16_t(1 - 0xF041)), u16(1), u16(0), u16(0);
    shared_ptr<IDOMFontOpenType> symbol = font(makeTestTrueType(false, 0x0008, 0, &cmap));
    EXPECT_EQ(lib().getGlyphIndexForUnicode(symbol, 0, 0x41), 1) << "looked up as U+F041";
    EXPECT_EQ(lib().getGlyphIndexForUnicode(symbol, 0, 0xF041), 1);
    EXPECT_EQ(lib().getGlyphIndexForUnicode(symbol, 0, 0x42), 0);
    // The raw pointer stays valid after the temporary shared pointer is gone because the library's
    // cache still holds the face. Flushing the cache before the last use would leave it dangling.
    auto* face = dynamic_cast<CFreeTypeFace*>(lib().findFace(symbol, 0).get());
    ASSERT_TRUE(face);
    EXPECT_EQ(face->selectedCharMap(), (std::pair<uint16_t, uint16_t>(3, 0)));
    EXPECT_EQ(face->encoding()->mapCode(0xE000), 0xE000u);
    auto* dejavu = dynamic_cast<CFreeTypeFace*>(lib().findFace(fontFile(dejaVuSans()), 0).get());
    // The font also has a map limited to 16-bit codes; the (3, 10) map is preferred because it
    // reaches characters above U+FFFF.
    EXPECT_EQ(dejavu->selectedCharMap(), (std::pair<uint16_t, uint16_t>(3, 10))) << "full repertoire first";
    auto* plain = dynamic_cast<CFreeTypeFace*>(lib().findFace(font(makeTestTrueType()), 0).get());
    EXPECT_EQ(plain->selectedCharMap(), (std::pair<uint16_t, uint16_t>(3, 1)));
    EXPECT_EQ(plain->encoding()->mapCode(0x4E00), 0x4E00u) << "identity";
}

TEST_F(LibraryTest, FontWideMetricsAndBitmaps) {
    Reference ref(dejaVuSans(), 0);
    shared_ptr<IDOMFontOpenType> f1 = fontFile(dejaVuSans());
    RectTmpl<int32_t> box;
    lib().getFontBBox(box, f1, 0);
    EXPECT_EQ(box.x, ref.face->bbox.xMin);
    // The box is kept as an origin and a size, so the right edge has to be turned into a width.
    EXPECT_EQ(box.width, ref.face->bbox.xMax - ref.face->bbox.xMin);
    int32_t ascent = 0, descent = 0;
    lib().getAscentDescent(f1, 0, ascent, descent);
    EXPECT_EQ(ascent, ref.face->ascender);
    EXPECT_EQ(descent, ref.face->descender);
    EXPECT_EQ(lib().getLineHeight(f1, 0), ref.face->height);
    const uint16_t a = lib().getGlyphIndexForUnicode(f1, 0, 'A');
    CGlyphBitmap plain, again, bold;
    lib().getGlyphBitmap(f1, 0, a, 40, 40, 0, plain);
    lib().getGlyphBitmap(f1, 0, a, 40, 40, 0, again);
    EXPECT_GT(plain.rows, 0u);
    EXPECT_EQ(plain.data, again.data);
    // Same glyph and same size, but another strength: the bitmap cached for the plain glyph must
    // not be returned here.
    lib().getGlyphBitmap(f1, 0, a, 40, 40, 0.05, bold);
    EXPECT_GE(bold.width, plain.width);
    EXPECT_GT(bold.top, plain.top) << "rows added by emboldening";
    EXPECT_EQ(errorCode([&] { lib().getGlyphBitmap(f1, 0, a, 0, 40, 0, bold); }), KPL_ERR_FONT_PROCESSING);
}

TEST_F(LibraryTest, ThreadsShareFontsAndFaces) {
    // Page building runs on several threads: each takes its own accessor and
    // asks the one library for outlines and metrics of the same face.
    shared_ptr<IDOMFontOpenType> f1 = fontFile(dejaVuSans());
    shared_ptr<IDOMFontSource> source = f1->getFontSource();  // what glyph runs use
    std::vector<std::thread> threads;
    // Worker threads just count failures, and the main thread checks the total after joining them.
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // An exception that leaves a thread function ends the whole process, so SDK errors are
            // caught here and counted.
            try {
                shared_ptr<IFontOpenTypeTableAccessor> tables = f1->getFontOpenTypeTableAccessor(0);
                if (getGlyphCountFromMaxp(tables) != lib().getNumGlyphs(source, 0)) ++failures;
                // Starting points differ by one and the step is three, so threads 0, 3 and 6 ask
                // for nearly the same characters. That makes them meet on the same cache entries,
                // while threads 0, 1 and 2 fill different ones.
                for (uint32_t c = 0x21 + t; c < 0x17F; c += 3) {
                    const uint16_t g = lib().getGlyphIndexForUnicode(f1, 0, c);
                    IDOMGlyph::Data m;
                    lib().getGlyphMetrics(source, 0, g, m);
                    lib().getGlyphOutlineData(source, 0, g);
                }
            } catch (const IKPLError&) {
                ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lib().cachedFaceCount(), 1u) << "a font's glyph index comes from the face of its source";
}

TEST_F(LibraryTest, CFFFontsNeedNoInstructionCheck) {
    // CFF outlines carry no TrueType instructions, so there is nothing that could fail the check.
    EXPECT_TRUE(fontFile(nimbusSans())->validateInstructions(createSession(f()), 0));
    EXPECT_TRUE(font(makeTestTrueType())->getFontFormat() == eFontFormatTrueType);
}

TEST_F(LibraryTest, HostileFontsAreRefused) {
    CWarnings w;
    Bytes junk(200, 0x41);
    EXPECT_EQ(errorCode([&] { lib().findFace(font(junk), 0); }), KPL_ERR_FONT_PROCESSING);
    Bytes truncated = readFile(dejaVuSans());
    // The first third keeps the table directory at the start of the file, while tables it lists
    // beyond the cut are gone.
    truncated.resize(truncated.size() / 3);
    shared_ptr<IDOMFontOpenType> cut = font(truncated);
    // Whatever FreeType makes of it, every answer is an answer or an SDK error.
    errorCode([&] {
        // The first SDK error leaves the lambda and ends the loop. The returned code is not
        // compared, since either outcome is accepted.
        for (uint16_t g = 0; g < 200; ++g) lib().getGlyphOutlineData(cut, 0, g);
    });
}

}  // namespace
}  // namespace KPL::test
