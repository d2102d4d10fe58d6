// The print model's patterns: the built-in cells, the shading levels, the
// user-pattern download and cache, pattern selection and the area fill's
// choice of paint.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kplerror.h"
#include "pcl5pattern.h"

namespace TulnOrvo::test {
namespace {

// A reader over the bytes, counting what it handed out.
struct Bytes {
    // The bytes stand in for the command's data stream; pos stays readable afterwards, so a test
    // can check how much of the input a download took.
    std::string data;
    size_t pos = 0;
    // The lambda captures this, so the Bytes object has to live as long as the reader is called. A
    // temporary such as Bytes{...}.reader() passed as an argument lasts until the end of the full
    // expression, which covers the whole download call.
    Pcl5ReadBytes reader() {
        return [this](uint8_t* out, uint32_t n) {
            // A read past the end is cut to what is left and returns the smaller count, 0 once the
            // data is used up; the truncated cases rely on this short count.
            const size_t k = std::min<size_t>(n, data.size() - pos);
            std::memcpy(out, data.data() + pos, k);
            pos += k;
            return int32_t(k);
        };
    }
};

// Builds the eight header bytes, with height and width high byte first: a width of 32767 becomes
// 0x7F 0xFF. The brace list makes each value one character, so zero bytes stay in the string
// instead of ending it.
std::string header(uint8_t format, uint8_t bits, uint16_t height, uint16_t width) {
    return std::string{char(format), 0, char(bits), 0, char(height >> 8), char(height), char(width >> 8), char(width)};
}

// Each level is probed at both ends of its range, for example 21 and 35 for level 4. Values below
// 0 give level 0 and values above 100 give level 8, while 99 is still level 7.
TEST(Pcl5Pattern, ShadingLevels) {
    const struct {
        int32_t percent, level;
    } cases[] = {{-5, 0}, {0, 0},  {1, 1},  {2, 1},  {3, 2},  {10, 2},  {11, 3},   {20, 3},   {21, 4},
                 {35, 4}, {36, 5}, {55, 5}, {56, 6}, {80, 6}, {81, 7},  {99, 7},   {100, 8},  {32767, 8}};
    for (const auto& c : cases) EXPECT_EQ(pcl5ShadingLevel(c.percent), c.level) << c.percent;
}

// Shading level 1 is the odd one out with sixteen rows; the other two shading cells compared here
// have eight. Ids just outside the valid ranges, 0 and 8 for shading, 0 and 7 for cross-hatch,
// must give null.
TEST(Pcl5Pattern, BuiltinCells) {
    const struct {
        const Pcl5PatternEntry* e;
        int32_t width, height;
        std::vector<uint8_t> rows;
    } cases[] = {
        {pcl5BuiltinShading(1), 8, 16, {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}},
        {pcl5BuiltinShading(4), 8, 8, {0x40, 0x04, 0x0E, 0x0E, 0x04, 0x40, 0xE0, 0xE0}},
        {pcl5BuiltinShading(7), 8, 8, {0xFF, 0xBF, 0x1F, 0xBF, 0xFF, 0xFB, 0xF1, 0xFB}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.e);
        EXPECT_EQ(c.e->width, c.width);
        EXPECT_EQ(c.e->height, c.height);
        EXPECT_EQ(c.e->pixels, c.rows);
        EXPECT_EQ(c.e->xResolution, 300);
        EXPECT_TRUE(c.e->permanent);
    }
    EXPECT_FALSE(pcl5BuiltinShading(0));
    EXPECT_FALSE(pcl5BuiltinShading(8));
    EXPECT_FALSE(pcl5BuiltinCrossHatch(0));
    EXPECT_FALSE(pcl5BuiltinCrossHatch(7));
    // Rows of the cross-hatch cells as 16-bit words.
    auto word = [](int32_t id, int row) {
        // The entry is used without a null check, so word may only be asked for ids 1 to 6 and
        // rows 0 to 15. Row r sits at bytes 2r and 2r + 1, the first being the high byte.
        const Pcl5PatternEntry* e = pcl5BuiltinCrossHatch(id);
        return (e->pixels[size_t(row) * 2] << 8) | e->pixels[size_t(row) * 2 + 1];
    };
    for (int32_t id = 1; id <= 6; ++id) {
        EXPECT_EQ(pcl5BuiltinCrossHatch(id)->width, 16);
        EXPECT_EQ(pcl5BuiltinCrossHatch(id)->height, 16);
    }
    // Cell 5 is cells 1 and 2 laid over each other: the full rows 7 and 8 of the one, and the two
    // middle bits 0x0180 of the other in the remaining rows.
    for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(word(1, r), r == 7 || r == 8 ? 0xFFFF : 0) << r;
        EXPECT_EQ(word(2, r), 0x0180) << r;
        EXPECT_EQ(word(5, r), r == 7 || r == 8 ? 0xFFFF : 0x0180) << r;
    }
    // The diagonals wrap round the cell's edge so that repeated cells join: row 0 of cell 3 has
    // both its outermost bits set. Cell 6 has two separate strokes in row 4 that meet in the
    // middle bits by row 8.
    EXPECT_EQ(word(3, 0), 0x8001);
    EXPECT_EQ(word(3, 15), 0xC000);
    EXPECT_EQ(word(4, 1), 0xC000);
    EXPECT_EQ(word(4, 15), 0x0003);
    EXPECT_EQ(word(6, 4), 0x1818);
    EXPECT_EQ(word(6, 8), 0x0180);
}

TEST(Pcl5Pattern, Downloads) {
    const std::string cell8(8, '\x55');
    struct Case {
        const char* name;
        std::string bytes;
        // The byte count the command announces, which may be more than the bytes really there;
        // consumed is what was taken from the input. In the truncated case they are 12 and 9.
        int32_t count;
        bool ok;
        bool stored;
        size_t consumed;
        int32_t xres, yres;
        size_t pixels;
    };
    // A count under the eight header bytes is skipped and succeeds only if those bytes exist. With
    // a full header the surplus over the cell decides: 20 - 8 - 8 leaves four bytes, read as
    // 0x0096 = 150 and 0x0258 = 600. The largest case needs 8 + 32767 = 32775 bytes, just what its
    // count offers, while the huge cell needs 8192 bytes for each of 65535 rows. Its skip runs out
    // of input and still reports success.
    const Case cases[] = {
        {"no bytes", "", 0, true, false, 0, 0, 0, 0},
        {"short skipped", "abc", 3, true, false, 3, 0, 0, 0},
        {"short skip missing", "ab", 3, false, false, 2, 0, 0, 0},
        {"header cut", header(0, 1, 1, 8).substr(0, 6), 10, false, false, 6, 0, 0, 0},
        // One data byte read and the surplus one skipped.
        {"surplus", header(0, 1, 1, 8) + "\x55\x77", 10, true, true, 10, 300, 300, 1},
        // Exactly four bytes over the cell are the resolutions.
        {"resolutions", header(0, 1, 8, 8) + std::string("\x00\x96\x02\x58", 4) + cell8, 20, true, true, 20, 150, 600,
         8},
        {"zero resolutions", header(0, 1, 8, 8) + std::string(4, '\0') + cell8, 20, true, true, 20, 300, 300, 8},
        {"zero width", header(0, 1, 8, 0) + "xy", 10, true, false, 10, 0, 0, 0},
        // Coloured cells of other depths are skipped.
        {"coloured 4 bits", header(1, 4, 1, 2) + "xy", 10, true, false, 10, 0, 0, 0},
        {"coloured 8 bits", header(1, 8, 1, 2) + "\x01\x02", 10, true, true, 10, 300, 300, 2},
        // Missing data is zero: the cell keeps its declared size.
        {"truncated", header(0, 1, 4, 8) + "\x0F", 12, true, true, 9, 300, 300, 4},
        // All ink: a solid pattern, kept without pixels.
        {"solid", header(0, 1, 2, 4) + "\xF0\xF0", 10, true, true, 10, 300, 300, 0},
        // A cell no command can fill is skipped, not allocated at its declared size.
        {"huge", header(0, 1, 0xFFFF, 0xFFFF) + "\x01", 32767, true, false, 9, 0, 0, 0},
        {"largest", header(1, 8, 1, 32767) + "\x01", 32775, true, true, 9, 300, 300, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache for each case, so that an entry stored by one case cannot make the lookup of
        // id 9 succeed in the next.
        CPcl5PatternCache cache;
        Bytes in{c.bytes};
        EXPECT_EQ(pcl5DownloadPattern(cache, 9, c.count, true, in.reader()), c.ok);
        EXPECT_EQ(in.pos, c.consumed);
        const Pcl5PatternEntry* e = cache.find(9);
        ASSERT_EQ(e != nullptr, c.stored);
        // Reached with null only where the case expects nothing stored, since the assertion above
        // has already ended the test on a mismatch.
        if (!e) continue;
        EXPECT_EQ(e->xResolution, c.xres);
        EXPECT_EQ(e->yResolution, c.yres);
        EXPECT_EQ(e->pixels.size(), c.pixels);
        EXPECT_FALSE(e->permanent);
    }
    // Without colour mode a coloured cell is skipped whole.
    CPcl5PatternCache cache;
    // These are the bytes of the "coloured 8 bits" case that was stored above; only the colour
    // flag differs. All ten bytes must still be consumed, or the rest would be taken for the
    // commands that follow.
    Bytes in{header(1, 8, 1, 2) + "\x01\x02"};
    EXPECT_TRUE(pcl5DownloadPattern(cache, 1, 10, false, in.reader()));
    EXPECT_EQ(in.pos, 10u);
    EXPECT_EQ(cache.size(), 0u);
}

// Twelve pixels fill one and a half bytes, so the low four bits of the second byte are padding and
// must not count: 0xFF 0xF0 is solid, while 0xE0 leaves the twelfth pixel clear. A coloured cell
// with the same bytes is not solid.
TEST(Pcl5Pattern, SolidCells) {
    Pcl5PatternEntry e;
    e.width = 12;
    e.height = 1;
    e.bytesPerRow = 2;
    e.pixels = {0xFF, 0xF0};
    EXPECT_TRUE(pcl5PatternIsSolid(e));
    e.pixels = {0xFF, 0xE0};
    EXPECT_FALSE(pcl5PatternIsSolid(e));
    e.coloured = true;
    e.pixels = {0xFF, 0xF0};
    EXPECT_FALSE(pcl5PatternIsSolid(e));
    // The entry is still coloured here, and a depth of 4 must throw; ADD_FAILURE catches a quiet
    // return.
    e.bitsPerPixel = 4;
    try {
        pcl5PatternIsSolid(e);
        ADD_FAILURE();
    } catch (const KPL::CKPLError& error) {
        EXPECT_EQ(error.getErrorCode(), KPL::KPL_ERR_PCL5);
    }
}

// The steps build on one model and one cache, so their order matters: the paint choices need user
// pattern 20 and the current pattern selected before them, and the control steps empty the cache
// at the end.
TEST(Pcl5Pattern, CacheControlAndSelection) {
    CPcl5PatternCache user;
    Bytes in{header(0, 1, 1, 8) + "\x0F"};
    ASSERT_TRUE(pcl5DownloadPattern(user, 20, 9, true, in.reader()));
    Pcl5PrintModel m;
    // Cross-hatch ids are 1 to 6.
    m.setPatternId(7);
    // A selection that fails leaves the model as it was, so the type stays 0 here and stays 3 or 4
    // in the later refused selections.
    m.selectCurrentPattern(3, user);
    EXPECT_EQ(m.patternType, 0);
    m.setPatternId(-6);
    EXPECT_EQ(m.patternId, 6);
    m.selectCurrentPattern(3, user);
    EXPECT_EQ(m.patternType, 3);
    EXPECT_EQ(m.currentPatternId, 6);
    // No user pattern of the id: ignored.
    m.setPatternId(21);
    m.selectCurrentPattern(4, user);
    EXPECT_EQ(m.patternType, 3);
    m.setPatternId(20);
    // The sign of the type is dropped just as it is for the id: -4 selects type 4, with pattern 20
    // current from here on.
    m.selectCurrentPattern(-4, user);
    EXPECT_EQ(m.patternType, 4);
    m.selectCurrentPattern(5, user);
    EXPECT_EQ(m.patternType, 4);

    // In this table kind 4 goes with a cell and the other kinds with null. Percentage 25 falls in
    // level 4 and gets that cell, while a cross-hatch or user id without a cell gives kind 3. Type
    // 5 takes the model's current pattern.
    const struct {
        int32_t id, type, kind;
        const Pcl5PatternEntry* pattern;
    } choices[] = {
        {0, 0, 0, nullptr},
        {0, 1, 1, nullptr},
        {0, 2, 2, nullptr},
        {25, 2, 4, pcl5BuiltinShading(4)},
        {100, 2, 0, nullptr},  // level 8: the solid paint
        {6, 3, 4, pcl5BuiltinCrossHatch(6)},
        {7, 3, 3, nullptr},
        {20, 4, 4, user.find(20)},
        {21, 4, 3, nullptr},
        {20, 5, 4, user.find(20)},
        {0, 6, 2, nullptr},
    };
    for (const auto& c : choices) {
        const Pcl5PaintChoice p = pcl5SelectPaint(m, user, c.id, c.type);
        EXPECT_EQ(p.kind, c.kind) << c.id << " " << c.type;
        // Compares addresses, so the choice has to point at the cache's own entry and not at a
        // copy.
        EXPECT_EQ(p.pattern, c.pattern) << c.id << " " << c.type;
    }
    // Area fills: a white foreground fills white in types 0 and 1; 9 is type 0.
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 0, true).kind, 1);
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 1, true).kind, 1);
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 9, false).kind, 0);
    // Type 5 takes the current pattern and its id.
    m.setPatternId(3);
    // Setting the id to 3 does not select it: type 5 still paints with pattern 20, while type 3
    // uses the new id at once.
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 5, false).pattern, user.find(20));
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 3, false).pattern, pcl5BuiltinCrossHatch(3));

    // Control: 5 permanent, 1 drops temporary ones only, 2 one id, 0 all.
    ASSERT_TRUE(pcl5DownloadPattern(user, 30, 9, true, Bytes{header(0, 1, 1, 8) + "\x0F"}.reader()));
    Pcl5PrintModel::patternControl(5, 20, user);
    Pcl5PrintModel::patternControl(1, 0, user);
    EXPECT_TRUE(user.find(20));
    EXPECT_FALSE(user.find(30));
    // Controls 4 and 3 together take back the permanence that 5 gave pattern 20, so the next
    // control 1 drops it.
    Pcl5PrintModel::patternControl(4, 20, user);
    Pcl5PrintModel::patternControl(3, 20, user);
    Pcl5PrintModel::patternControl(1, 0, user);
    EXPECT_FALSE(user.find(20));
    ASSERT_TRUE(pcl5DownloadPattern(user, 40, 9, true, Bytes{header(0, 1, 1, 8) + "\x0F"}.reader()));
    ASSERT_TRUE(pcl5DownloadPattern(user, 41, 9, true, Bytes{header(0, 1, 1, 8) + "\x0F"}.reader()));
    Pcl5PrintModel::patternControl(2, 40, user);
    EXPECT_FALSE(user.find(40));
    // Pattern 41 is made permanent first, to show that control 0 drops permanent entries too.
    Pcl5PrintModel::patternControl(5, 41, user);
    Pcl5PrintModel::patternControl(0, 0, user);
    EXPECT_EQ(user.size(), 0u);
}

TEST(Pcl5Pattern, PrintModelValues) {
    Pcl5PrintModel m;
    EXPECT_EQ(m.sourceTransparent, 1);
    EXPECT_EQ(m.patternTransparent, 1);
    EXPECT_EQ(m.rop, 252);
    // The setters invert their argument: 1 stores 0 and 0 stores 1. A value of 2 changes nothing.
    m.setSourceTransparency(1);
    m.setPatternTransparency(1);
    EXPECT_EQ(m.sourceTransparent, 0);
    EXPECT_EQ(m.patternTransparent, 0);
    m.setSourceTransparency(2);
    EXPECT_EQ(m.sourceTransparent, 0);
    m.setSourceTransparency(0);
    EXPECT_EQ(m.sourceTransparent, 1);
    // Only the first value is in range; 256 and -1, just outside 0 to 255, must leave 102 in
    // place.
    m.setLogicalOperation(102);
    m.setLogicalOperation(256);
    m.setLogicalOperation(-1);
    EXPECT_EQ(m.rop, 102);
}

TEST(Pcl5Pattern, BuiltinPatternsRegisteredIntoCaches) {
    Pcl5BuiltinPatterns caches;
    ASSERT_TRUE(pcl5RegisterBuiltinPatterns(caches));
    EXPECT_EQ(caches.shading.size(), 7u);
    EXPECT_EQ(caches.crossHatch.size(), 6u);
    struct Cell {
        bool shading;
        int32_t id, width, height, bytesPerRow;
    };
    // Only shading 1 is sixteen rows high, so it is listed by hand and the loops add the uniform
    // rest. The pixel size follows as bytes per row times height: 16 for this cell and 32 for a
    // cross-hatch.
    std::vector<Cell> cells = {{true, 1, 8, 16, 1}};
    for (int32_t id = 2; id <= 7; ++id) cells.push_back({true, id, 8, 8, 1});
    for (int32_t id = 1; id <= 6; ++id) cells.push_back({false, id, 16, 16, 2});
    for (const Cell& c : cells) {
        const Pcl5PatternEntry* e = c.shading ? caches.shadingOf(c.id) : caches.crossHatchOf(c.id);
        ASSERT_NE(e, nullptr) << c.shading << c.id;
        EXPECT_EQ(e->id, c.id);
        EXPECT_EQ(e->width, c.width) << c.id;
        EXPECT_EQ(e->height, c.height) << c.id;
        EXPECT_EQ(e->bytesPerRow, c.bytesPerRow) << c.id;
        EXPECT_EQ(e->xResolution, 300);
        EXPECT_EQ(e->yResolution, 300);
        EXPECT_EQ(e->bitsPerPixel, 1);
        EXPECT_FALSE(e->coloured);
        EXPECT_TRUE(e->permanent);
        EXPECT_EQ(e->pixels.size(), size_t(c.bytesPerRow * c.height));
    }
    EXPECT_EQ(caches.shadingOf(8), nullptr);
    EXPECT_EQ(caches.crossHatchOf(7), nullptr);
    // Registered again into other caches: the same bitmaps, entries of their own.
    Pcl5BuiltinPatterns again;
    ASSERT_TRUE(pcl5RegisterShadingPatterns(again.shading));
    ASSERT_TRUE(pcl5RegisterCrossHatchPatterns(again.crossHatch));
    // Different addresses with equal pixels: each cache owns its entries, so changing one set
    // leaves the other alone.
    EXPECT_NE(again.shadingOf(4), caches.shadingOf(4));
    EXPECT_EQ(again.shadingOf(4)->pixels, caches.shadingOf(4)->pixels);
    EXPECT_EQ(again.crossHatchOf(6)->pixels, caches.crossHatchOf(6)->pixels);
    // Paints come from the caches they are given.
    Pcl5PrintModel m;
    CPcl5PatternCache user;
    // 50 percent lies in the range 36 to 55, hence shading 5, taken from the caches passed in.
    EXPECT_EQ(pcl5SelectPaint(m, user, 50, 2, again).pattern, again.shadingOf(5));
    EXPECT_EQ(pcl5SelectPaint(m, user, 3, 3, again).pattern, again.crossHatchOf(3));
    // The model's id has not been set yet and names no cross-hatch, which gives kind 3; with id 2
    // the same call finds a cell.
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 3, false, again).kind, 3);
    m.patternId = 2;
    EXPECT_EQ(pcl5AreaFillPaint(m, user, 3, false, again).pattern, again.crossHatchOf(2));
}

}  // namespace
}  // namespace TulnOrvo::test
