// Fonts' glyph sets as Type 3 fonts.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "domglyphs.h"
#include "dompath.h"
#include "ijpfont.h"
#include "ijpin.h"
#include "kplerror.h"
#include "pdfobjects.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Builds fonts from hand-made glyphs, or by parsing a whole job, then asks for the Type 3 font
// valid at a serial and checks its glyphs, boxes, advances and masks. A serial picks the glyph set
// in force at that point of the job, so the order and serials of the addGlyph calls decide what a
// test sees. Errors are compared by code, with 0 standing for a call that raised nothing.
int raisedCode(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// Only the first byte of the first row is written, so dots beyond the eighth stay off, as in the 9
// wide glyph made with 0xFF. The escapements and offsets keep their defaults.
IJPGlyph glyphOf(int32_t width, int32_t height, uint8_t firstRow) {
    IJPGlyph g;
    g.width = width;
    g.height = height;
    g.bitmap = IRaster::create(uint32_t(width), uint32_t(height), 300, 300, false);
    g.bitmap->getBuffer()[0] = firstRow;
    g.bitmap->setMarked(true);
    return g;
}

// A missing key, a value that is not an array and an array that does not yield numbers all give an
// empty vector, so the comparison fails instead of the test crashing.
std::vector<double> numbersOf(const KPL::shared_ptr<IPDFDictionary>& d, const char* key) {
    KPL::CKPLVector<double> v;
    KPL::shared_ptr<IPDFArray> a = KPL::shared_ptr<IPDFArray>(dynamic_cast<IPDFArray*>(d->get(key).get()));
    if (!a || !a->getNumbers(v)) return {};
    return std::vector<double>(v.begin(), v.end());
}

// The path node that draws a glyph's bitmap (glyph, group, path), or null.
KPL::shared_ptr<KPL::IDOMPathNode> maskPathOf(const KPL::shared_ptr<KPL::IDOMGlyph>& glyph) {
    if (!glyph) return nullptr;
    KPL::shared_ptr<KPL::IDOMNode> group = glyph->getFirstChild();
    if (!group) return nullptr;
    // The cast gives null when the group has no child or its first child is not a path, which the
    // callers check before use.
    return KPL::shared_ptr<KPL::IDOMPathNode>(dynamic_cast<KPL::IDOMPathNode*>(group->getFirstChild().get()));
}

class IjpdsType3Fonts : public RootTest {};

// Each set is its own Type 3 font, made once: the glyphs valid in the set,
// advancing by their widths, with the box of the set's largest sizes.
TEST_F(IjpdsType3Fonts, EachSetGivesTheGlyphsValidInIt) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(f(), 1, 300, 300, 16, 0, 4, 0, 10, 0);
    font->addGlyph('A', 1, glyphOf(5, 6, 0xF8));
    font->addGlyph('B', 1, glyphOf(4, 4, 0xF0));
    // A second 'A' at a later serial does not overwrite the first; it opens a new set, in which
    // 'B' is still valid.
    font->addGlyph('A', 3, glyphOf(9, 7, 0xFF));
    ASSERT_EQ(font->glyphSets().size(), 2u);

    struct Case {
        int64_t serial;
        double advanceOfA;
        // The box is settled when the set opens. The second one has 5 by 6, the largest sizes
        // among the first A and B; the 9 by 7 glyph that opened it is not counted.
        std::vector<double> box;
    };
    // The first set opened before any glyph, the second after A and B.
    for (const Case& c : {Case{1, 5, {0, 0, 0, 0}}, Case{2, 5, {0, 0, 0, 0}}, Case{3, 9, {0, 0, 5, 6}},
                          Case{7, 9, {0, 0, 5, 6}}}) {
        SCOPED_TRACE(c.serial);
        KPL::shared_ptr<KPL::IDOMType3Font> t3 = font->getType3Font(c.serial);
        ASSERT_TRUE(t3);
        EXPECT_EQ(t3.get(), font->getType3Font(c.serial).get());
        EXPECT_EQ(numbersOf(t3->getFontDictionary(), "FontMatrix"), (std::vector<double>{1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(numbersOf(t3->getFontDictionary(), "FontBBox"), c.box);
        // Two glyphs in both sets: the second has its own A and the B carried over from the first.
        EXPECT_EQ(t3->getGlyphs().size(), 2u);
        KPL::shared_ptr<KPL::IDOMGlyph> a = t3->findGlyphByCodePoint('A');
        ASSERT_TRUE(a);
        EXPECT_EQ(a->getData().advance, c.advanceOfA);
        EXPECT_TRUE(maskPathOf(a));
        EXPECT_TRUE(t3->findGlyphByCodePoint('B'));
    }
    EXPECT_NE(font->getType3Font(1).get(), font->getType3Font(3).get());
}

// Escapements of a proportional font advance its glyphs; the offsets place
// the bitmap's top left from the pen, rows downwards.
TEST_F(IjpdsType3Fonts, GlyphsTakeTheirEscapementsAndOffsets) {
    struct Case {
        uint32_t type;
        int32_t xEscapement, yEscapement;
        // Type 32 advances by the escapements, 20 and 3, but falls back to the bitmap's width of 6
        // when they are 0. Type 16 ignores them and advances by the width.
        double advance, advanceY;
    };
    for (const Case& c : {Case{32, 20, 3, 20, 3}, Case{32, 0, 0, 6, 0}, Case{16, 20, 3, 6, 0}}) {
        SCOPED_TRACE(c.type);
        KPL::shared_ptr<IIJPFont> font = IIJPFont::create(f(), 0, 300, 300, c.type, 0, 1, 0, 0, 0);
        IJPGlyph g = glyphOf(6, 4, 0xFC);
        g.xEscapement = c.xEscapement;
        g.yEscapement = c.yEscapement;
        g.xOffset = 2;
        g.yOffset = -10;
        font->addGlyph('x', 0, g);
        const KPL::IDOMGlyph::Data d = font->getType3Font(0)->findGlyphByCodePoint('x')->getData();
        EXPECT_EQ(d.advance, c.advance);
        EXPECT_EQ(d.advanceY, c.advanceY);
        EXPECT_EQ(d.uOffset, 2);
        // The offset puts the bitmap's top 10 above the pen; its 4 rows run downwards, so its
        // bottom edge, which vOffset gives, is at 6.
        EXPECT_EQ(d.vOffset, 10 - 4);
    }
}

// A font filling every code from one character draws them all through one mask.
TEST_F(IjpdsType3Fonts, OneBitmapUnderManyCodesSharesItsMask) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(f(), 0, 300, 300, 32, 0, 1, 0, 0, 0);
    // addGlyph returns the glyph as the font keeps it; adding that one again under the other codes
    // makes them share one bitmap.
    const IJPGlyph kept = font->addGlyph(0, 0, glyphOf(8, 8, 0x81));
    for (uint32_t c = 1; c < 256; ++c) font->addGlyph(uint16_t(c), 0, kept);
    KPL::shared_ptr<KPL::IDOMType3Font> t3 = font->getType3Font(0);
    EXPECT_EQ(t3->getGlyphs().size(), 256u);
    KPL::shared_ptr<KPL::IDOMPathNode> first = maskPathOf(t3->findGlyphByCodePoint(0));
    KPL::shared_ptr<KPL::IDOMPathNode> last = maskPathOf(t3->findGlyphByCodePoint(255));
    ASSERT_TRUE(first && last);
    // The same fill object under codes 0 and 255 shows that the mask was made once for the bitmap
    // and not once per code.
    EXPECT_EQ(first->getFill().get(), last->getFill().get());
}

TEST_F(IjpdsType3Fonts, SerialsOutsideTheFontAndFontsWithoutFactoryAreRefused) {
    KPL::shared_ptr<IIJPFont> font = IIJPFont::create(f(), 2, 300, 300, 16, 0, 1, 0, 0, 0);
    font->addGlyph('A', 2, glyphOf(4, 4, 0xF0));
    // The end is exclusive: serial 5 is already refused and 4 is the last one served.
    font->endAt(5);
    KPL::shared_ptr<IIJPFont> bare = IIJPFont::create(2, 300, 300, 16, 0, 1, 0, 0, 0);
    bare->addGlyph('A', 2, glyphOf(4, 4, 0xF0));
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    };
    for (const Case& c : {
             Case{"before the first serial", [&] { font->getType3Font(1); }, KPL::KPL_ERR_BAD_ARGUMENTS},
             Case{"after the last serial", [&] { font->getType3Font(5); }, KPL::KPL_ERR_BAD_ARGUMENTS},
             Case{"the last serial", [&] { font->getType3Font(4); }, 0},
             Case{"a font without factory", [&] { bare->getType3Font(2); }, KPL::KPL_ERR_UNDEFINED},
             Case{"made without factory",
                  [&] { IIJPFont::create(nullptr, 0, 300, 300, 16, 0, 1, 0, 0, 0); }, KPL::KPL_ERR_BAD_ARGUMENTS},
             Case{"made at a negative serial",
                  [&] { IIJPFont::create(f(), -1, 300, 300, 16, 0, 1, 0, 0, 0); }, KPL::KPL_ERR_BAD_ARGUMENTS},
         }) {
        EXPECT_EQ(raisedCode(c.call), c.code) << c.what;
    }
}

// The fonts a job defines give their sets as Type 3 fonts.
TEST_F(IjpdsType3Fonts, AJobsFontsGiveTheirSets) {
    std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/text.ijp", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string job = bytes.str();
    // A file that could not be opened reads as an empty string, so the test stops here and not in
    // the parser.
    ASSERT_FALSE(job.empty());
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), false, false);
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), s, IJPConfig::create());
    IJPPages pages;
    // The whole job has to be read first, since later records can still define glyphs; the pages
    // themselves are not looked at.
    while (parser->processRecords(pages)) {
    }
    const auto& fonts = parser->rip(0).fonts;
    ASSERT_TRUE(fonts.count(1));
    IIJPFont& fdm = *fonts.at(1);
    ASSERT_GE(fdm.glyphSets().size(), 2u);
    for (const IJPGlyphSet& set : fdm.glyphSets()) {
        // The first member of a set is a serial at which it is valid, so it can be used to ask for
        // the set's font.
        SCOPED_TRACE(set.first);
        KPL::shared_ptr<KPL::IDOMType3Font> t3 = fdm.getType3Font(set.first);
        ASSERT_TRUE(t3);
        EXPECT_TRUE(t3->findGlyphByCodePoint(0x41));
    }
}

}  // namespace
}  // namespace TulnOrvo::test
