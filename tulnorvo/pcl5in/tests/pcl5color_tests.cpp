// PCL5 palettes: configure image data in its short, long and refused forms,
// simple palettes, components and index assignment, the foreground colour
// with its wrapping, palette control, selection and the palette stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kplerror.h"
#include "pcl5color.h"

namespace TulnOrvo::test {
namespace {

// Entries lie one after another in a flat byte vector, componentsPerEntry() bytes each, so with
// three components entry 3 is bytes 9 to 11. The index isn't checked: i must be below the number
// of entries, or the iterators run past the end.
std::vector<uint8_t> entry(const Pcl5Palette& p, size_t i) {
    const size_t k = p.componentsPerEntry();
    return std::vector<uint8_t>(p.entries.begin() + long(i * k), p.entries.begin() + long((i + 1) * k));
}

TEST(Pcl5Color, StartsWithTheSimpleBlackAndWhitePalette) {
    CPcl5ColorState s;
    EXPECT_EQ(s.store().size(), 1u);
    EXPECT_EQ(s.active().id, 0);
    EXPECT_EQ(s.active().type, 0);
    EXPECT_EQ(s.active().space, 3);
    EXPECT_EQ(s.active().encoding, 4);
    // One byte an entry in space 3: entry 0 is white (255) and entry 1 black (0).
    EXPECT_EQ(s.active().entries, (std::vector<uint8_t>{255, 0}));
    EXPECT_EQ(s.active().penWidths, (std::vector<double>{0.35, 0.35}));
}

TEST(Pcl5Color, ConfigureImageData) {
    // A refused row repeats the start palette's space 3, encoding 4 and 1 bit, so the same checks
    // serve both outcomes. The ranges are listed apart from "changed" because they can move while
    // the palette stays.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool changed;
        uint8_t space, encoding, bits;
        double max0, max2;
    };
    // The first three bytes read back as space, encoding and bits per index; the next three are
    // the bits of each primary. A primary of n bits ranges up to 2^n - 1: in the long form 4 bits
    // give 15 and 6 bits give 63. An index width of 0 is taken as 1.
    const Case cases[] = {
        {"indexed by pixel, 8 bits", {0, 1, 8, 8, 8, 8}, true, 0, 1, 8, 255, 255},
        {"direct by pixel", {0, 3, 8, 8, 8, 8}, true, 0, 3, 8, 255, 255},
        {"direct by pixel, 1-bit blue", {0, 3, 8, 8, 8, 1}, false, 3, 4, 1, 255, 255},
        {"long form", {1, 0, 3, 4, 5, 6, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, true, 1, 0, 3, 15, 63},
        {"short", {0, 1, 8, 8}, false, 3, 4, 1, 255, 255},
        {"space 3", {3, 0, 1, 8, 8, 8}, false, 3, 4, 1, 255, 255},
        {"space 4", {4, 0, 1, 8, 8, 8}, false, 3, 4, 1, 255, 255},
        {"encoding 4", {0, 4, 1, 8, 8, 8}, false, 3, 4, 1, 255, 255},
        {"by plane, 9 bits", {0, 0, 9, 8, 8, 8}, false, 3, 4, 1, 255, 255},
        {"by pixel, 3 bits", {0, 1, 3, 8, 8, 8}, false, 3, 4, 1, 255, 255},
        {"by pixel, 0 bits", {0, 1, 0, 8, 8, 8}, true, 0, 1, 1, 255, 255},
        {"direct by plane", {0, 2, 3, 1, 1, 1}, true, 0, 2, 3, 1, 1},
        {"direct by plane, not 1", {0, 2, 3, 1, 8, 1}, false, 3, 4, 1, 255, 255},
        // Colorimetric RGB is RGB; by plane direct it keeps the palette but sets the ranges.
        {"colorimetric", {2, 1, 2, 0, 20, 8}, true, 0, 1, 2, 255, 255},
        {"colorimetric by plane", {2, 2, 1, 1, 1, 1}, false, 3, 4, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPcl5ColorState s;
        s.selectPalette(0);
        s.configureImageData(c.bytes);
        const Pcl5Palette& p = s.active();
        EXPECT_EQ(p.space, c.space);
        EXPECT_EQ(p.encoding, c.encoding);
        EXPECT_EQ(p.bitsPerIndex, c.bits);
        // Type 2 marks a palette made by configure image data, 0 the black-and-white start
        // palette; a simple palette has type 1.
        EXPECT_EQ(p.type, c.changed ? 2 : 0);
        EXPECT_EQ(p.id, 0);
        EXPECT_EQ(s.rangeMax(0), c.max0);
        EXPECT_EQ(s.rangeMax(2), c.max2);
    }
    // 256 RGB entries: the eight colours, then black; CMY fills with (255,255,255).
    CPcl5ColorState s;
    s.configureImageData({0, 1, 8, 8, 8, 8});
    ASSERT_EQ(s.active().entries.size(), 768u);
    // The index bits add primaries: 1 is red, 2 green and 4 blue, so entry 3 = 1 + 2 is yellow and
    // entry 7 white.
    EXPECT_EQ(entry(s.active(), 3), (std::vector<uint8_t>{255, 255, 0}));
    EXPECT_EQ(entry(s.active(), 7), (std::vector<uint8_t>{255, 255, 255}));
    EXPECT_EQ(entry(s.active(), 8), (std::vector<uint8_t>{0, 0, 0}));
    // In CMY, 0 is no ink, so the 255 fill past the eighth entry is the same black that RGB writes
    // as 0.
    s.configureImageData({1, 0, 4, 8, 8, 8});
    EXPECT_EQ(entry(s.active(), 15), (std::vector<uint8_t>{255, 255, 255}));
    s.configureImageData({0, 0, 1, 8, 8, 8});
    EXPECT_EQ(s.active().entries, (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
    s.configureImageData({1, 0, 1, 8, 8, 8});
    EXPECT_EQ(s.active().entries, (std::vector<uint8_t>{0, 0, 0, 255, 255, 255}));
    // With only four entries the last one is white, not the yellow that entry 3 holds in larger
    // palettes.
    s.configureImageData({0, 0, 2, 8, 8, 8});
    EXPECT_EQ(entry(s.active(), 1), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(entry(s.active(), 3), (std::vector<uint8_t>{255, 255, 255}));
}

TEST(Pcl5Color, SimplePalettes) {
    CPcl5ColorState s;
    s.configureImageData({0, 0, 3, 8, 8, 8});
    // The copy must be made before simpleColor replaces the active palette; otherwise id 4 would
    // hold a simple palette and not the type 2 checked at the end.
    s.paletteControl(6, 4);
    s.simpleColor(3);
    EXPECT_EQ(s.active().type, 1);
    EXPECT_EQ(s.active().space, 0);
    EXPECT_EQ(s.active().bitsPerIndex, 3);
    EXPECT_EQ(entry(s.active(), 6), (std::vector<uint8_t>{0, 255, 255}));
    // The sign picks the space: 3 gives eight RGB entries, -3 eight CMY entries, both under the id
    // already active.
    s.simpleColor(-3);
    EXPECT_EQ(s.active().space, 1);
    EXPECT_EQ(s.active().id, 0);
    s.simpleColor(1);
    EXPECT_EQ(s.active().entries, (std::vector<uint8_t>{255, 0}));
    s.simpleColor(2);
    s.simpleColor(0);
    EXPECT_EQ(s.active().space, 3);
    // The stored copy is untouched.
    EXPECT_EQ(s.store().size(), 2u);
    // The active palette comes first in the store, so the copy is the second element.
    EXPECT_EQ(std::next(s.store().begin())->id, 4);
    EXPECT_EQ(std::next(s.store().begin())->type, 2);
}

TEST(Pcl5Color, ComponentsAndIndexAssignment) {
    CPcl5ColorState s;
    // A simple palette ignores the assignment and keeps the components.
    s.setComponent(0, 12.34567);
    // Components are rounded to four decimals when set, and capped at 32767.
    EXPECT_DOUBLE_EQ(s.component(0), 12.3457);
    s.assignIndex(1);
    EXPECT_DOUBLE_EQ(s.component(0), 12.3457);
    s.setComponent(1, 99999);
    EXPECT_EQ(s.component(1), 32767);

    // One bit a primary makes the range 0 to 1, so a component of 1 is stored as 255.
    s.configureImageData({1, 0, 1, 1, 1, 1});
    s.setComponent(0, 1);
    s.setComponent(1, 0);
    s.setComponent(2, 0);
    s.assignIndex(1);
    EXPECT_EQ(entry(s.active(), 1), (std::vector<uint8_t>{255, 0, 0}));
    // An assignment that takes effect uses the components up: they go back to 0 and the next
    // colour starts afresh.
    EXPECT_EQ(s.component(0), 0);
    // Outside the two entries: only the components reset.
    s.setComponent(0, 1);
    s.assignIndex(5);
    EXPECT_EQ(entry(s.active(), 1), (std::vector<uint8_t>{255, 0, 0}));
    EXPECT_EQ(s.component(0), 0);
    // Components clamp into the range; 8 bits a primary scale to bytes.
    s.configureImageData({0, 1, 2, 8, 8, 8});
    s.setComponent(0, 300);
    s.setComponent(1, -4);
    s.setComponent(2, 128);
    s.assignIndex(2);
    // 300 is cut to 255, -4 is raised to 0 and 128 fits as it is.
    EXPECT_EQ(entry(s.active(), 2), (std::vector<uint8_t>{255, 0, 128}));
}

TEST(Pcl5Color, ForegroundSelection) {
    CPcl5ColorState s;
    Pcl5ColorInfo info;
    EXPECT_FALSE(CPcl5ColorState::foregroundIsWhite(info));
    s.selectForeground(0, info);
    EXPECT_EQ(info.space, 3);
    // Components come out as fractions of 255, so the white entry's byte gives 1.0.
    EXPECT_EQ(info.components[0], 1.0f);
    EXPECT_TRUE(CPcl5ColorState::foregroundIsWhite(info));
    s.selectForeground(3, info);  // 3 mod 2
    EXPECT_EQ(info.components[0], 0.0f);
    // A negative index gives entry 0 and doesn't wrap: -7 taken modulo 2 as a positive remainder
    // would be 1, the black entry.
    s.selectForeground(-7, info);
    EXPECT_EQ(info.components[0], 1.0f);
    s.simpleColor(3);
    s.selectForeground(9, info);  // 9 mod 8: red
    EXPECT_EQ(info.space, 0);
    EXPECT_EQ(info.paletteType, 1);
    EXPECT_EQ(info.components[0], 1.0f);
    EXPECT_EQ(info.components[1], 0.0f);
    s.simpleColor(-3);
    s.selectForeground(0, info);
    EXPECT_TRUE(CPcl5ColorState::foregroundIsWhite(info));
    // Configure image data stores colorimetric space 2 as 0, so the value is set by hand to reach
    // the error.
    info.space = 2;
    try {
        CPcl5ColorState::foregroundIsWhite(info);
        ADD_FAILURE();
    } catch (const KPL::CKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
    }
    // The HP-GL/2 default entries wrap past entry 0: (9 - 1) mod 7 + 1 = 2.
    const std::vector<uint8_t> gl2 = pcl5PaletteDefaultColors(1, 0, 3, 2);
    // At three bytes an entry, bytes 6 to 8 are entry 2. Red sits there, one place later than in
    // the palette of configure image data.
    EXPECT_EQ(std::vector<uint8_t>(gl2.begin() + 6, gl2.begin() + 9), (std::vector<uint8_t>{255, 0, 0}));
}

TEST(Pcl5Color, DefaultColourRefusals) {
    // The last three rows each differ in one argument from the accepted call (1, 0, 3, 2): the
    // space, the type, then the creator.
    const struct {
        uint8_t creator, space, bits, type;
    } refused[] = {{0, 3, 2, 0}, {1, 1, 3, 2}, {1, 0, 3, 1}, {2, 0, 3, 2}};
    for (const auto& r : refused) {
        try {
            pcl5PaletteDefaultColors(r.creator, r.space, r.bits, r.type);
            // The cast prints the creator as a number; a uint8_t would go to the stream as a
            // character.
            ADD_FAILURE() << int(r.creator);
        } catch (const KPL::CKPLError& e) {
            EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
        }
    }
}

TEST(Pcl5Color, PaletteControlSelectionAndStack) {
    CPcl5ColorState s;
    // 6 with the active id does nothing; otherwise a copy under the id follows the active palette.
    s.paletteControl(6, 0);
    EXPECT_EQ(s.store().size(), 1u);
    s.configureImageData({0, 0, 3, 8, 8, 8});
    s.paletteControl(6, 5);
    // Changing the active palette after the copy lets the type 2 found under id 5 prove that the
    // copy was kept apart.
    s.simpleColor(1);
    ASSERT_EQ(s.store().size(), 2u);
    s.selectPalette(5);
    EXPECT_EQ(s.active().id, 5);
    EXPECT_EQ(s.active().type, 2);
    // Selecting puts palette 5 first and keeps the former active palette behind it.
    EXPECT_EQ(std::next(s.store().begin())->id, 0);
    s.selectPalette(77);  // unknown: nothing
    EXPECT_EQ(s.active().id, 5);
    // 2 on the active id: id 0 deleted, the black-and-white palette under id 0 active.
    s.paletteControl(2, 5);
    EXPECT_EQ(s.store().size(), 1u);
    EXPECT_EQ(s.active().id, 0);
    EXPECT_EQ(s.active().type, 0);
    // 2 on a stored id deletes it.
    s.paletteControl(6, 8);
    s.paletteControl(2, 8);
    EXPECT_EQ(s.store().size(), 1u);
    try {
        // Function 0 empties the whole store, yet the id still counts: 40000 raises an error where
        // 0 is accepted.
        s.paletteControl(0, 40000);
        ADD_FAILURE();
    } catch (const KPL::CKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
    }

    // Pop on an empty stack does nothing; push, change, pop restores the entries under the active id.
    s.pushPop(1);
    EXPECT_EQ(s.active().type, 0);
    s.configureImageData({0, 1, 2, 8, 8, 8});
    s.pushPop(0);
    EXPECT_EQ(s.stackDepth(), 1u);
    s.simpleColor(3);
    s.pushPop(-1);
    EXPECT_EQ(s.stackDepth(), 0u);
    // Two bits are the pushed palette's; the simple palette set in between had three.
    EXPECT_EQ(s.active().bitsPerIndex, 2);
    EXPECT_EQ(s.active().id, 0);
    // 1 empties the stack, 0 the store.
    s.pushPop(0);
    // Two pushes tell emptying the stack from a single pop, which would leave a depth of 1.
    s.pushPop(0);
    s.paletteControl(1, 0);
    EXPECT_EQ(s.stackDepth(), 0u);
    s.paletteControl(6, 3);
    s.paletteControl(0, 0);
    EXPECT_EQ(s.store().size(), 1u);
    EXPECT_EQ(s.active().type, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
