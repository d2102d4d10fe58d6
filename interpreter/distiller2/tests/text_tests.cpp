// Text operators: only what changed is written.
#include <gtest/gtest.h>

#include <cmath>

#include "storefixture.h"

using disttest::Fixture;

// Calls the distiller's text operator writers directly, with no PostScript run, and compares the
// exact text they emit. A test sets the run's fields in its Fixture's content state, calls a
// writer and reads the result with take(), which hands over what was written since the last
// take(). The writers remember what they last wrote, so the calls within a test depend on their
// order.
struct DistColour {
    const char* text;
};

namespace {

// Appends a zeroed record whose index equals its slot, so runFont 3 means the fourth font added.
// The table is made at the first call with 32 slots and does not grow, so a fixture takes at most
// 32 fonts.
DistFont* addFont(Fixture& f, int type = 2) {
    DistState& s = f.state;
    if (!s.fonts) {
        s.fonts = static_cast<DistFont**>(memAllocZero(f.ctx(), 32 * sizeof(DistFont*)));
        s.fontCapacity = 32;
    }
    auto* font = static_cast<DistFont*>(memAllocZero(f.ctx(), sizeof(DistFont)));
    font->index = s.fontCount;
    font->fontType = type;
    font->cmapName = VM_EMPTY;
    // Zero is the index of the first font, so an absent link has to be -1, not what the zeroed
    // block holds.
    font->parentIndex = font->mergeParent = font->descendantIndex = -1;
    font->fontKey = nameFromCString(f.ctx(), ("Font" + std::to_string(s.fontCount)).c_str());
    s.fonts[s.fontCount++] = font;
    return font;
}

TEST(TextOperators, OneTfPerFontUntilET) {
    Fixture f;
    VmContext* c = f.ctx();
    addFont(f);
    addFont(f);
    addFont(f);
    addFont(f);
    f.content.inText = 1;
    f.content.runFont = 3;
    ASSERT_EQ(distSelectFont(c, &f.content), 0);
    ASSERT_EQ(distSelectFont(c, &f.content), 0);
    EXPECT_EQ(f.take(), "/F3 1 Tf\n");
    EXPECT_TRUE(f.state.fonts[3]->captureFlags & DIST_FONT_USED);
    EXPECT_FALSE(f.state.fonts[2]->captureFlags & DIST_FONT_USED);
    // Going from 3 to 1 and back writes both: the comparison is with the last font written, not
    // with those already used.
    f.content.runFont = 1;
    distSelectFont(c, &f.content);
    f.content.runFont = 3;
    distSelectFont(c, &f.content);
    EXPECT_EQ(f.take(), "/F1 1 Tf\n/F3 1 Tf\n");
    ASSERT_EQ(distEndText(c, &f.content), 0);
    EXPECT_EQ(distEndText(c, &f.content), 0);
    EXPECT_EQ(f.take(), "ET\n");
    // Font 3 was the last one written, yet it is expected again: ET makes the writer forget the
    // font.
    f.content.inText = 1;  // a new BT
    distSelectFont(c, &f.content);
    EXPECT_EQ(f.take(), "/F3 1 Tf\n");
}

TEST(TextOperators, RenderModeAndTheColoursItUses) {
    Fixture f;
    VmContext* c = f.ctx();
    DistColour fill{"0 g\n"}, stroke{"1 0 0 RG\n"};
    f.content.runFill = &fill;
    f.content.runStroke = &stroke;
    addFont(f);
    DistFont* t3 = addFont(f, 3);
    t3->type3Paint = DIST_TYPE3_STROKES;
    const struct {
        int font, mode;
        const char* text;
    } cases[] = {{0, 0, "0 Tr\n0 g\n"}, {0, 1, "1 Tr\n1 0 0 RG\n"}, {0, 2, "2 Tr\n1 0 0 RG\n"},
                 {0, 3, "3 Tr\n"},      {0, 7, "7 Tr\n"},           {1, 7, "1 0 0 RG\n"},
                 {0, 7, ""}};
    // The rows share one fixture and build on each other. Font 1 at mode 7 finds 7 already
    // written, so no Tr comes, but its strokes flag brings the stroke colour.
    for (const auto& k : cases) {
        f.content.runFont = k.font;
        f.content.runRenderMode = k.mode;
        ASSERT_EQ(distWriteRenderMode(c, &f.content), 0);
        EXPECT_EQ(f.take(), k.text) << k.mode;
    }
}

TEST(TextOperators, SpacingIsWrittenWhenItChanges) {
    Fixture f;
    VmContext* c = f.ctx();
    ASSERT_EQ(distWriteWordSpacing(c, &f.content, 0.25), 0);
    ASSERT_EQ(distWriteWordSpacing(c, &f.content, 0.25001), 0);
    ASSERT_EQ(distWriteCharSpacing(c, &f.content, 0), 0);
    ASSERT_EQ(distWriteCharSpacing(c, &f.content, -0.123456), 0);
    EXPECT_EQ(f.take(), "0.25 Tw\n-0.1235 Tc\n");
    // With two kern decimals the value keeps five places, -0.12345, where the call above rounded
    // to four, -0.1235.
    f.state.kernDecimals = 2;
    ASSERT_EQ(distWriteCharSpacing(c, &f.content, -0.12345), 0);
    ASSERT_EQ(distWriteCharSpacing(c, &f.content, -0.1234501), 0);
    EXPECT_EQ(f.take(), "-0.12345 Tc\n");
    EXPECT_EQ(distWriteWordSpacing(c, &f.content, NAN), E_rangecheck);
}

TEST(TextOperators, TDAndTheNextLineShortcut) {
    Fixture f;
    VmContext* c = f.ctx();
    ASSERT_EQ(distWriteTD(c, &f.content, 0, -12), 0);
    EXPECT_EQ(f.take(), "0 -12 TD\n");
    EXPECT_EQ(f.content.nextLineDue, 0);
    // The first TD has set the leading to 12, so the same move again writes nothing and is left as
    // a due next line.
    ASSERT_EQ(distWriteTD(c, &f.content, 0, -12), 0);
    EXPECT_EQ(f.take(), "");
    EXPECT_EQ(f.content.nextLineDue, 1);
    ASSERT_EQ(distWriteTD(c, &f.content, 0.0001, -12.0004), 0);  // equal at 3 decimals
    EXPECT_EQ(f.content.nextLineDue, 1);
    ASSERT_EQ(distWriteTD(c, &f.content, 0.5, -12), 0);
    EXPECT_EQ(f.take(), "0.5 -12 TD\n");
    EXPECT_EQ(f.content.nextLineDue, 0);
    EXPECT_FLOAT_EQ(f.content.lineStartX, 0.5f);
    // Of the four moves the two written ones count: -12 - 12 = -24. A due next line has not
    // advanced the position yet.
    EXPECT_FLOAT_EQ(f.content.runStartY, -24.0f);
    ASSERT_EQ(distWriteTd(c, &f.content, 10, 2), 0);
    EXPECT_EQ(f.take(), "10 2 Td\n");
    EXPECT_FLOAT_EQ(f.content.lineStartX, 10.5f);
    EXPECT_FLOAT_EQ(f.content.runStartX, 10.5f);
    EXPECT_FLOAT_EQ(f.content.runStartY, -22.0f);
}

TEST(TextOperators, SameAtPrecision) {
    Fixture f;
    f.content.positionDecimals = 3;
    EXPECT_TRUE(distSameAtPrecision(&f.content, 1.0001, 1.0004));
    // Closer together than the pair above, but they round to 1.000 and 1.001: rounded values are
    // compared, not a tolerance.
    EXPECT_FALSE(distSameAtPrecision(&f.content, 1.0004, 1.0006));
    EXPECT_FALSE(distSameAtPrecision(&f.content, 5, 5.1));
    EXPECT_FALSE(distSameAtPrecision(&f.content, NAN, NAN));
}

TEST(TextOperators, Kerns) {
    const struct {
        double value;
        int decimals;
        const char* text;
    } cases[] = {{0, 0, ""},
                 {0.3, 0, "0 "},
                 {64000, 0, "32000 32000 "},
                 {64000.4, 0, "32000 32000 0 "},
                 {-70000, 0, "-32000 -32000 -6000 "},
                 {-0.5, 0, "-1 "},
                 {12.345, 2, "12.35 "},
                 {2147483647, 0, nullptr},
                 {-2147483648.0, 0, "error"},
                 {1e300, 0, "error"},
                 {INFINITY, 0, "error"},
                 {NAN, 0, "error"}};
    // A value goes out in steps of 32000 and a rest, rounded after the split: 64000 leaves no
    // rest, while 64000.4 leaves 0.4, written as 0. A null text marks the row checked by length.
    for (const auto& k : cases) {
        Fixture f;
        f.state.kernDecimals = k.decimals;
        const int e = distWriteKern(f.ctx(), &f.content, k.value);
        const std::string text = f.take();
        if (!k.text) {
            EXPECT_EQ(e, 0);
            EXPECT_EQ(text.size(), 67109u * 6);  // 67108 steps of 32000 and the rest, 27647
            continue;
        }
        if (std::string(k.text) == "error") {
            EXPECT_EQ(e, E_limitcheck) << k.value;
            // A refused value must leave no partial kern in the content.
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(e, 0);
        EXPECT_EQ(text, k.text) << k.value;
    }
}

TEST(TextOperators, EntryStringsAreBigEndianCodes) {
    Fixture f;
    DistGlyphEntry e[3]{};
    e[0].outputCode = 0x0104;
    e[0].outputLength = 2;
    e[1].outputCode = 0x41;
    e[1].outputLength = 1;
    e[2].outputCode = 0x28;
    e[2].outputLength = 1;
    // outputLength sets how many bytes a code gives: 0x0104 gives 01 04, the others one byte each.
    ASSERT_EQ(distWriteEntryString(f.ctx(), &f.content, e, 3, "Tj\n"), 0);
    EXPECT_EQ(f.take(), "<01044128>Tj\n");
    ASSERT_EQ(distWriteEntryString(f.ctx(), &f.content, e + 1, 1, nullptr), 0);
    EXPECT_EQ(f.take(), "(A)");
}

}  // namespace
