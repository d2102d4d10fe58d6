// Glyph boxes of the PCL5 fonts: a selected font maps the code through its
// symbol set and asks its font, whatever the font's kind.
#include <gtest/gtest.h>

#include <string>

#include "orvofontlineprinter.h"
#include "orvofonts.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

std::string be16(uint32_t v) { return std::string{char(v >> 8), char(v & 0xFF)}; }

// A format 0 bitmap header, 8U, 50 dots high and 30 across at 300 dpi.
std::string bitmapHeader() {
    std::string h(64, '\0');
    h[1] = 64;
    h[3] = 1;
    h.replace(14, 2, be16(277));
    h.replace(16, 2, be16(30 * 4));
    h.replace(18, 2, be16(50 * 4));
    h[25] = char(4099 & 0xFF);
    h[26] = char(4099 >> 8);
    h[30] = char(-5);
    h[31] = 3;
    return h;
}

// A class 1 character of 8 by 4 dots, its left edge 4 dots right of the origin and its top 8 above it.
std::string bitmapChar() {
    std::string c = {4, 0, 14, 1, 0, 0};
    c += be16(4) + be16(8) + be16(8) + be16(4) + be16(120);
    return c + std::string("\xFF\xFF\xFF\xFF", 4);
}

using Rect = KPL::RectTmpl<double>;

class OrvoFontBoundsTest : public RootTest {};

TEST_F(OrvoFontBoundsTest, SelectedFontsAnswerTheirGlyphsBoxes) {
    KPL::shared_ptr<CPcl5FontRegistry> registry = CPcl5FontRegistry::create(f(), nullptr);
    // A resident font: the box of "A" (y downwards) stands on the baseline, less than an em across.
    Pcl5FontCriteria criteria;
    criteria.symbolSet = 277;
    registry->selectByCharacteristics(criteria, 300);
    KPL::shared_ptr<CPcl5Font> courier = registry->getFont(criteria.selectedFont);
    Rect a;
    courier->getGlyphBounds(a, 'A');
    EXPECT_GT(a.width, 0.3);
    EXPECT_LT(a.width, 1);
    EXPECT_GT(a.height, 0.3);
    EXPECT_NEAR(a.y + a.height, 0, 0.02);
    // A bitmap soft font selected by ID: the cell, from the origin on, in ems of its height; a code it lacks
    // has none.
    const std::string header = bitmapHeader(), cell = bitmapChar();
    const Pcl5ResourceId id = makePcl5ResourceId("", 9);
    registry->downloadFont(id, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    registry->downloadCharacter(id, 'A', reinterpret_cast<const uint8_t*>(cell.data()), cell.size());
    Pcl5FontCriteria byId;
    registry->selectById(byId, id);
    ASSERT_EQ(byId.selectedFont.bitmap, 1u);
    KPL::shared_ptr<CPcl5Font> soft = registry->getFont(byId.selectedFont);
    Rect b;
    soft->getGlyphBounds(b, 'A');
    EXPECT_NEAR(b.x, 0, 1e-9);
    EXPECT_NEAR(b.width, 12.0 / 50, 1e-6);
    EXPECT_NEAR(b.y + b.height, 8.0 / 50, 1e-6);
    Rect none;
    soft->getGlyphBounds(none, 'B');
    EXPECT_EQ(none, Rect(0, 0, -1, -1));
    // The line printer font: its block's cells.
    KPL::shared_ptr<CPcl5LinePrinterFont> lp = CPcl5LinePrinterFont::create(f());
    Rect l;
    lp->getGlyphBounds(l, 'A', 0, 0);
    EXPECT_GT(l.width, 0);
    EXPECT_GT(l.height, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
