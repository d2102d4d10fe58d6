// Composite TrueType glyphs followed into component nodes: nested
// components, records of every size, self-reference, depth, records past
// the end and entries that are not glyph data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distttglyphs.h"
#include "fonttest.h"

namespace {

const char* const kDirectory = "[ <00010000000000100010> <00010000000000100010> <FFFF0000000000100010002000010000000000000000> <FFFF000000000010001000A10002000000004000000000004000000000040000> <00010000000000100010> <FFFF0000000000100010000000050000> <FFFF00000000001000100020000100> <FFFF0000000000100010002000080000000000010000> 42 <FFFF00000000001000100000000A0000> <FFFF00000000001000100000000B0000> <FFFF00000000001000100000000C0000> <FFFF00000000001000100000000D0000> <FFFF00000000001000100000000E0000> <FFFF00000000001000100000000F0000> <FFFF0000000000100010000000100000> <FFFF0000000000100010000000110000> <FFFF0000000000100010000000120000> <FFFF0000000000100010000000130000> <FFFF0000000000100010000000140000> <FFFF0000000000100010000000150000> <FFFF0000000000100010000000160000> <FFFF0000000000100010000000170000> <FFFF0000000000100010000000180000> <FFFF0000000000100010000000190000> <FFFF00000000001000100000001A0000> <FFFF00000000001000100000001B0000> <FFFF00000000001000100000001C0000> <FFFF00000000001000100000001D0000> <FFFF00000000001000100000001E0000> <FFFF00000000001000100000001F0000> <00010000000000100010> ]";

// The glyph indices of the root's nodes, in list order.
std::string indices(const DistFont& f) {
    std::string s;
    for (const DistGlyphNode* n = f.glyphs; n; n = n->next) s += std::to_string(n->glyphIndex) + " ";
    return s;
}

void freeNodes(VmContext* ctx, DistFont& f) {
    for (DistGlyphNode* n = f.glyphs; n;) {
        DistGlyphNode* next = n->next;
        distFreeGlyph(ctx, n);
        n = next;
    }
    f.glyphs = nullptr;
    distGlyphHashFree(ctx, &f.glyphTable);
}

TEST(TrueTypeComponents, CompositeGlyphsBringTheirComponents) {
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    job.job().clearStack();
    job.job().run(kDirectory);
    ASSERT_TRUE(vmHas(ctx, 1));
    const VmValue directory = vmArg(ctx, 0);
    DistTrueTypeGlyphs glyphs{directory, nullptr, 0, nullptr, 0};
    const struct {
        const char* name;
        int32_t glyph;
        std::string nodes;
    } cases[] = {
        {"two simple components", 2, "0 1 "},
        {"a composite component brings its own; words and a matrix make 16 bytes", 3, "4 0 1 2 "},
        {"a glyph calling itself adds nothing", 5, ""},
        {"a record past the end of the data ends the walk", 6, ""},
        {"an entry that is not a string is skipped", 7, "1 "},
        {"a chain is followed 16 levels deep", 9, "25 24 23 22 21 20 19 18 17 16 15 14 13 12 11 10 "},
        {"a simple glyph has no components", 31, ""},
    };
    for (const auto& c : cases) {
        DistFont record{};
        ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, c.glyph), 0) << c.name;
        EXPECT_EQ(indices(record), c.nodes) << c.name;
        // Again: nothing more.
        ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, c.glyph), 0) << c.name;
        EXPECT_EQ(indices(record), c.nodes) << c.name << " (again)";
        for (const DistGlyphNode* n = record.glyphs; n; n = n->next) {
            EXPECT_EQ(n->advance, -1);
            EXPECT_EQ(n->charstringLength, n->glyphIndex == 2 ? 22 : n->glyphIndex >= 10 ? 16 : 10) << n->glyphIndex;
        }
        freeNodes(ctx, record);
    }
    // From loca offsets into glyf bytes: glyph 1 is composite over glyph 0.
    const uint8_t glyf[] = {0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x10, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0x10,
                            0, 0, 0, 0, 0, 0};
    const int64_t loca[3] = {0, 10, 26};
    DistTrueTypeGlyphs fromLoca{0, loca, 2, glyf, sizeof glyf};
    DistFont record{};
    ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &fromLoca, 1), 0);
    EXPECT_EQ(indices(record), "0 ");
    freeNodes(ctx, record);
    // Offsets past the glyf bytes give no data.
    const int64_t bad[3] = {0, 10, 400};
    DistTrueTypeGlyphs broken{0, bad, 2, glyf, sizeof glyf};
    ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &broken, 1), 0);
    EXPECT_EQ(indices(record), "");
    job.job().clearStack();
}

TEST(TrueTypeComponents, ComponentsSharedAlongManyPathsAreWalkedOnce) {
    // Glyphs 0 to 15 each hold eight components, all glyph k + 1; glyph 16 is
    // simple: walked once a path, that is 8^15 walks.
    std::vector<uint8_t> glyf;
    std::vector<int64_t> loca;
    for (int k = 0; k <= 16; ++k) {
        loca.push_back(int64_t(glyf.size()));
        const uint8_t header[10] = {uint8_t(k < 16 ? 0xFF : 0), uint8_t(k < 16 ? 0xFF : 1), 0, 0, 0, 0, 0, 0x10, 0,
                                    0x10};
        glyf.insert(glyf.end(), header, header + 10);
        if (k == 16) break;
        for (int r = 0; r < 8; ++r) {
            const uint8_t record[6] = {0, uint8_t(r < 7 ? 0x20 : 0), 0, uint8_t(k + 1), 0, 0};
            glyf.insert(glyf.end(), record, record + 6);
        }
    }
    loca.push_back(int64_t(glyf.size()));
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    DistTrueTypeGlyphs glyphs{0, loca.data(), int32_t(loca.size() - 1), glyf.data(), glyf.size()};
    DistFont record{};
    ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, 0), 0);
    EXPECT_EQ(indices(record), "16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1 ");
    freeNodes(ctx, record);
}

}  // namespace
