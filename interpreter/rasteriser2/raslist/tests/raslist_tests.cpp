// The raster layer list over a band whose procedures only log what reaches
// them: the pool, the filing cases, the overprint merge, recording of images
// and masks, bypass, and allocation failures.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "gfxtest.h"
#include "raslist.h"
#include "vmnames.h"

namespace {

// What reached the wrapped band.
struct Call {
    // Index of the called procedure in the BandProcs table: 0 fill, 1 lines, 2 glyphs, 3 image
    // begin, 4 image row, 6 image end, 7 mask row, 11 destroy.
    int slot;
    uint32_t family;
    uint32_t paintFlags;
    int32_t x0, y0, x1, y1;  // the shape painted (the clip for image and mask rows)
    int32_t row;
    // Pixel (15, 20) is stored as 20015. The code is unique, and can be split again, as long as x
    // stays below 1000.
    std::vector<int32_t> pixels;  // fills and lines: y * 1000 + x of every pixel of the shape or clip
};
// The log is global because the procedures are plain function pointers with no user argument.
// SetUp empties it, and tests with several cases clear it between them.
std::vector<Call> gCalls;
// The placements are copied but the bitmaps behind their glyph pointers are not. After the call
// the pointers are good for comparing addresses, and the bytes have to be read during the call.
std::vector<GlyphPlacement> gGlyphs;  // what the last glyph call received
std::vector<uint8_t> gGlyphBytes;     // their first and fifth bitmap bytes, read during the call
int gFailFill = 0;  // error the wrapped fill answers

// Colour and paint flags are read from the current graphics state, not from an argument. The log
// therefore shows what the list put in force for the replay, which may differ from what the test
// set last.
void log(VmContext* ctx, int slot, const ShapeObj* s, int32_t row = -1) {
    const GsState* gs = gsCurrent(ctx);
    gCalls.push_back({slot, gs->colour.family, gs->sp.paintFlags, s ? s->xmin : 0, s ? s->ymin : 0,
                      s ? s->xmax : 0, s ? s->ymax : 0, row, {}});
    // Pixels are expanded for fills, lines and glyphs, which are slots 0 to 2. The other calls
    // keep just the bounds, or zeros when there is no shape.
    if (slot > 2 || !s) return;
    // A shape band covers the rows from its own y up to the next band's y, so the last entry
    // merely closes the one before. Its x values are pairs of start and end with the end excluded:
    // {0, 20, 40, 60} gives pixels 0-19 and 40-59.
    for (int32_t b = 0; b + 1 < s->bandCount; ++b)
        for (int32_t y = s->bands[b].y; y < s->bands[b + 1].y; ++y)
            for (int32_t k = 0; k + 1 < s->bands[b].count; k += 2)
                for (int32_t x = s->bands[b].x[k]; x < s->bands[b].x[k + 1]; ++x)
                    gCalls.back().pixels.push_back(y * 1000 + x);
}

// The table is positional, and the number each entry passes to log is its own index. Moving an
// entry without changing its number would break the slot checks in the tests.
const BandProcs kLogProcs = {
    [](VmContext* c, BandBuffer*, ShapeObj* clip, ShapeObj*) {
        log(c, 0, clip);
        // The call is logged before the error is answered, so a failed paint still counts in
        // gCalls.
        return gFailFill;
    },
    [](VmContext* c, BandBuffer*, ShapeObj* clip, const int64_t*, int32_t, ShapeObj*) {
        log(c, 1, clip);
        return 0;
    },
    [](VmContext* c, BandBuffer*, ShapeObj* clip, const GlyphPlacement* g, int32_t n, ShapeObj*) {
        log(c, 2, clip);
        gGlyphs.assign(g, g + n);
        gGlyphBytes.clear();
        // Bytes 0 and 4 are the starts of the first two bitmap rows of the glyphs used here, whose
        // rows take four bytes each. A glyph that reaches this entry needs at least five bitmap
        // bytes.
        for (int32_t i = 0; i < n; ++i) gGlyphBytes.insert(gGlyphBytes.end(), {glyphBits(g[i].glyph)[0], glyphBits(g[i].glyph)[4]});
        return 0;
    },
    [](VmContext* c, BandBuffer*, void*, ShapeObj* s) {
        log(c, 3, s);
        return 0;
    },
    [](VmContext* c, BandBuffer*, ShapeObj* clip, void* row, const float*, int, const uint8_t*, int32_t, int32_t,
       void*) {
        // The row argument is an opaque pointer that the tests point at an int32_t. Reading it
        // back at replay shows that the list kept the value and not the caller's address, which
        // may be gone by then.
        log(c, 4, clip, *static_cast<int32_t*>(row));
        return 0;
    },
    nullptr,
    [](VmContext* c, BandBuffer*) {
        log(c, 6, nullptr);
        return 0;
    },
    [](VmContext* c, BandBuffer*, ShapeObj* clip, const ImageRowRecord* r) {
        log(c, 7, clip, r->row);
        return 0;
    },
    nullptr,
    nullptr,
    nullptr,
    [](VmContext* c, BandBuffer*) {
        log(c, 11, nullptr);
        return 0;
    },
    nullptr,
};

// Puts a fresh list over a logging band for each test. Marks go in through band.procs, as an
// ordinary caller would send them, and whatever the list lets through ends up in gCalls.
class RasListTest : public gfxtest::SharedJobTest {
protected:
    void SetUp() override {
        gCalls.clear();
        gFailFill = 0;
        GsState* gs = gsCurrent(ctx());
        // A byte copy of the colour record, put back the same way in TearDown, because the tests
        // overwrite the family, name and device values in the current state.
        std::memcpy(&savedColour, &gs->colour, sizeof savedColour);
        savedFlags = gs->sp.paintFlags;
        savedState = gs->stateFlags;
        gs->sp.paintFlags = 0;
        ctx()->g->renderSwitches |= kRenderOverprintPreview;
        // The band must have its own procedures before the install, which keeps them as
        // list->wrapped and puts kRasListProcs in their place. The two assertions at the end check
        // this exchange.
        band.procs = &kLogProcs;
        band.buffer = memory;
        band.bitsPerPixel = 8;
        BandBuffer* bands[1] = {&band};
        ASSERT_EQ(ras_list_install(ctx(), bands, 1), 0);
        list = ras_list_of(&band);
        ASSERT_EQ(band.procs, &kRasListProcs);
        ASSERT_EQ(list->wrapped, &kLogProcs);
    }
    void TearDown() override {
        // The injected failures go off first. A test that stopped at an ASSERT may have left them
        // on, and destroy still has pending marks to paint.
        gRasListFailAfter = -1;
        gFailFill = 0;
        // Destroy sets band.layer to null, so a test that has already destroyed the list is not
        // torn down twice.
        if (band.layer) band.procs->destroy(ctx(), &band);
        GsState* gs = gsCurrent(ctx());
        std::memcpy(&gs->colour, &savedColour, sizeof savedColour);
        gs->sp.paintFlags = savedFlags;
        gs->stateFlags = savedState;
        ctx()->g->renderSwitches &= ~kRenderOverprintPreview;
    }
    // The fixture keeps the reference to the new shape in shapes and drops it in the destructor,
    // so tests may pass the result on without releasing it. Coordinates are half open: rect(0, 0,
    // 10, 10) has 100 pixels.
    ShapeObj* rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const VmValue v = shapeRect(ctx(), x0, y0, x1, y1);
        EXPECT_FALSE(vmIsCode(v));
        shapes.push_back(shapeOf(v));
        return shapeOf(v);
    }
    // The device values are the same for every mark, so the tests tell marks apart by family,
    // which comes back in the log. The colorant name is set for spot colours and is otherwise
    // VM_NULL.
    void setColour(uint32_t family, uint32_t paintFlags, const char* spot = nullptr) {
        GsState* gs = gsCurrent(ctx());
        gs->colour.family = family;
        gs->colour.colorantName = spot ? nameFromCString(ctx(), spot) : VM_NULL;
        for (int i = 0; i < 8; ++i) gs->colour.deviceValues[i] = 0x8000;
        gs->sp.paintFlags = paintFlags;
    }
    // Without a clip of its own the fill gets 0 0 100 100. The clip comes before the shape in the
    // procedure's arguments.
    int fill(ShapeObj* s, ShapeObj* clip = nullptr) {
        return band.procs->fillShape(ctx(), &band, clip ? clip : rect(0, 0, 100, 100), s);
    }
    // Releasing the caches is what ends a band for the list: the pending fragments are painted and
    // the index is left empty.
    int flush() { return band.procs->releaseCaches(ctx(), &band); }
    // Counts the entries in the list's index. One mark may own several after a cut, so this is not
    // the number of marks recorded.
    int fragments() {
        int n = 0;
        RtreeWalk w{[](VmContext*, RtreeEntry*, void* u) {
                        ++*static_cast<int*>(u);
                        return 1;
                    },
                    &n};
        rtreeForEach(ctx(), list->index, &w);
        return n;
    }
    // Runs after TearDown, so the shapes outlive the list's destroy and the replay that it does.
    ~RasListTest() override {
        for (ShapeObj* s : shapes) shapeReleaseRef(ctx(), s);
    }

    // The logging procedures do not touch the buffer, so 64 bytes do for shapes of whatever size.
    uint8_t memory[64]{};
    BandBuffer band{};
    RasList* list = nullptr;
    std::vector<ShapeObj*> shapes;
    ColourRecord savedColour;
    uint32_t savedFlags = 0, savedState = 0;
};

// Seven paint flags have a render bit and the rest are dropped. For 0x1F03, bit 0x1 stays 0x1,
// 0x100 to 0x1000 move down to 0x2 to 0x20, and 0x2 becomes 0x40, which makes 0x7F together.
TEST_F(RasListTest, PaintFlagsMapToRenderBits) {
    const struct {
        uint32_t pf, render;
    } cases[] = {{0x1, 0x1}, {0x100, 0x2}, {0x200, 0x4}, {0x400, 0x8}, {0x800, 0x10}, {0x1000, 0x20}, {0x2, 0x40},
                 {0x4 | 0x8 | 0xF0, 0}, {0x1F03, 0x7F}};
    for (const auto& c : cases) EXPECT_EQ(ras_render_flags(c.pf), c.render) << std::hex << c.pf;
}

// Of 65 blocks of one size, 64 fill the first chunk and the last one opens a second. That gives
// one full and one partly used chunk to check the two rings with.
TEST_F(RasListTest, PoolServesExactSizesFromChunksOf64) {
    std::vector<void*> blocks;
    for (int i = 0; i < 65; ++i) {
        void* p = ras_alloc_zeroed(ctx(), list, 40);
        ASSERT_NE(p, nullptr);
        blocks.push_back(p);
    }
    // Each block has a RasBlockHead directly in front of it, so stepping back by one head from the
    // returned pointer finds its chunk.
    auto* head = static_cast<RasBlockHead*>(blocks[0]) - 1;
    RasChunk* first = head->chunk;
    // The state of a block handed out is twice its size plus one, here 81.
    EXPECT_EQ(head->state, 40u * 2 + 1);
    EXPECT_EQ(first->used, 64);
    // With -1 the chunk has no free block left.
    EXPECT_EQ(first->firstFree, -1);
    // The full chunk sits in the full ring, the second one in the partial ring.
    EXPECT_EQ(list->fullRings[40].next, &first->link);
    RasChunk* second = (static_cast<RasBlockHead*>(blocks[64]) - 1)->chunk;
    EXPECT_NE(second, first);
    EXPECT_EQ(list->partialRings[40].next, &second->link);
    // Another size in the same bucket (40 + 255) has chunks of its own.
    void* other = ras_alloc_zeroed(ctx(), list, 295);
    // Sharing a bucket is not enough to share a chunk. A 295-byte request served from a 40-byte
    // chunk would run over the blocks behind it.
    EXPECT_NE((static_cast<RasBlockHead*>(other) - 1)->chunk, first);
    EXPECT_NE((static_cast<RasBlockHead*>(other) - 1)->chunk, second);
    // Freeing from the full chunk moves it to the front of the partial ring and the block is handed out again.
    ras_free_to_pool(ctx(), list, blocks[10]);
    EXPECT_EQ(list->partialRings[40].next, &first->link);
    EXPECT_EQ(first->used, 63);
    // The first chunk is at the front of the ring and has a single free block, so the request must
    // get that one. It also makes blocks[10] live again, so the loop below frees no block twice.
    EXPECT_EQ(ras_alloc_zeroed(ctx(), list, 40), blocks[10]);
    for (void* p : blocks) ras_free_to_pool(ctx(), list, p);
    ras_free_to_pool(ctx(), list, other);
    // A large block comes from memory directly.
    void* big = ras_alloc_zeroed(ctx(), list, kRasPoolLargest + 1);
    ASSERT_NE(big, nullptr);
    // A block above the pool limit still has a head, with a null chunk, and goes back through the
    // same free call.
    EXPECT_EQ((static_cast<RasBlockHead*>(big) - 1)->chunk, nullptr);
    ras_free_to_pool(ctx(), list, big);
}

// Two fills of one rectangle: dropped, painted or kept by their plane bits and render bit 5.
TEST_F(RasListTest, SameAreaFillsDropOrPaintTheOlder) {
    // Bits 0xF00000 of the family mark the planes a fill leaves untouched. The older fill is
    // dropped if both have such bits and the newer has none that the older lacks. 0x100000 over
    // 0x300000 leaves nothing over, so it drops; 0x300000 over 0x100000 leaves 0x200000, so the
    // older is painted. Paint flag 0x1000 on the older becomes render bit 5 (0x20) and prevents
    // the drop.
    const struct {
        const char* name;
        uint32_t first, second, firstFlags;
        bool firstPainted;
    } cases[] = {
        {"second leaves untouched no plane the first paints", 4 | 0x300000, 4 | 0x100000, 0, false},
        {"same untouched planes", 4 | 0x300000, 4 | 0x300000, 0, false},
        {"second leaves untouched a plane the first paints", 4 | 0x100000, 4 | 0x300000, 0, true},
        {"both paint all four planes", 4, 4, 0, true},
        {"render bit 5 keeps the older", 4 | 0x300000, 4 | 0x100000, 0x1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gCalls.clear();
        setColour(c.first, c.firstFlags);
        ASSERT_EQ(fill(rect(10, 10, 50, 50)), 0);
        setColour(c.second, 0);
        ASSERT_EQ(fill(rect(10, 10, 50, 50)), 0);
        const size_t before = gCalls.size();
        // Calls seen before the flush can only be the older fill, painted while the newer one was
        // being merged.
        EXPECT_EQ(before, c.firstPainted ? 1u : 0u);
        if (c.firstPainted) {
            EXPECT_EQ(gCalls[0].family, c.first);
        }
        // Whether the older fill was dropped or painted, the newer one alone is left in the index.
        EXPECT_EQ(fragments(), 1);
        ASSERT_EQ(flush(), 0);
        ASSERT_EQ(gCalls.size(), before + 1);
        EXPECT_EQ(gCalls.back().family, c.second);
        EXPECT_EQ(gCalls.back().x0, 10);
        EXPECT_EQ(gCalls.back().y1, 50);
        EXPECT_EQ(fragments(), 0);
    }
}

// A later fill inside an earlier one takes its area over and leaves the earlier one with a hole.
TEST_F(RasListTest, FillInsideALargerOneSplitsIt) {
    setColour(4, 0);
    ASSERT_EQ(fill(rect(0, 0, 60, 60)), 0);
    setColour(3, 0);
    ASSERT_EQ(fill(rect(20, 20, 40, 40)), 0);
    // The covered part painted the earlier fill at once; the new one is pending.
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].family, 4u);
    EXPECT_EQ(gCalls[0].x0, 20);
    EXPECT_EQ(gCalls[0].y0, 20);
    EXPECT_EQ(gCalls[0].x1, 40);
    EXPECT_EQ(gCalls[0].y1, 40);
    // One fragment is the new square and the other is the ring around it, kept as a single shape
    // and not as several rectangles.
    EXPECT_EQ(fragments(), 2);
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(gCalls.size(), 3u);
    int newer = 0, rest = 0;
    // The two fragments do not overlap, so the order in which the flush paints them is not part of
    // the check. The loop sorts them by family.
    for (size_t i = 1; i < gCalls.size(); ++i) {
        if (gCalls[i].family == 3) {
            ++newer;
            EXPECT_EQ(gCalls[i].x0, 20);
            EXPECT_EQ(gCalls[i].x1, 40);
        } else {
            ++rest;
            EXPECT_EQ(gCalls[i].x0, 0);
            EXPECT_EQ(gCalls[i].x1, 60);  // the ring around the hole
        }
    }
    EXPECT_EQ(newer, 1);
    EXPECT_EQ(rest, 1);
}

TEST_F(RasListTest, OverlapsPaintEveryPixelOncePerMarkInOrder) {
    // Staggered fills that paint every plane: each pixel receives every fill
    // covering it exactly once, oldest first, whatever the cuts.
    const int32_t boxes[][4] = {{0, 0, 30, 30}, {10, 10, 40, 40}, {20, 0, 50, 20}, {5, 25, 45, 35}, {0, 0, 50, 5}};
    // The families 1 to 5 serve as mark numbers, each being the box's index plus one. They have no
    // plane bits, so no older mark may be dropped.
    uint32_t family = 1;
    for (const auto& b : boxes) {
        setColour(family++, 0);
        ASSERT_EQ(fill(rect(b[0], b[1], b[2], b[3])), 0);
    }
    ASSERT_EQ(flush(), 0);
    // gCalls holds the paints made during merges and those of the flush in the order they
    // happened, so each pixel's list is its painting order.
    std::map<int32_t, std::vector<uint32_t>> painted;
    for (const Call& c : gCalls)
        for (int32_t p : c.pixels) painted[p].push_back(c.family);
    // The 50 by 40 grid holds all five boxes. Pixel (25, 12) lies in boxes 0, 1 and 2, so it must
    // have received {1, 2, 3}; pixel (15, 12) misses box 2 and must have {1, 2}.
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 50; ++x) {
            std::vector<uint32_t> want;
            for (uint32_t f = 0; f < std::size(boxes); ++f)
                if (x >= boxes[f][0] && x < boxes[f][2] && y >= boxes[f][1] && y < boxes[f][3]) want.push_back(f + 1);
            const auto it = painted.find(y * 1000 + x);
            EXPECT_EQ(it == painted.end() ? std::vector<uint32_t>{} : it->second, want) << x << "," << y;
        }
    EXPECT_EQ(fragments(), 0);
}

TEST_F(RasListTest, RandomFillsAgainstAPixelModelOfTheMerge) {
    // Per pixel the newest mark stays pending; an older one is dropped when
    // both leave planes untouched and the newer leaves untouched no plane the
    // older paints, and painted otherwise; the flush paints what is pending.
    const uint32_t planes[] = {0, 0x100000, 0x300000, 0x700000, 0x200000, 0xF00000};
    // The fixed seed gives the same sequence of fills on each run, so a failure can be repeated.
    std::mt19937 rng(59);
    constexpr int32_t kSize = 48;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        gCalls.clear();
        // Zero means that nothing is pending at the pixel. Marks start at 1, so no real family is
        // zero.
        std::vector<uint32_t> pending(kSize * kSize, 0);
        std::vector<std::vector<uint32_t>> want(kSize * kSize);
        for (uint32_t mark = 1; mark <= 120; ++mark) {
            const int32_t x0 = int32_t(rng() % kSize), y0 = int32_t(rng() % kSize);
            // Sides are 1 to 20 pixels and are cut at the edge of the 48-pixel area, so no
            // rectangle is empty.
            const int32_t x1 = std::min(kSize, x0 + 1 + int32_t(rng() % 20));
            const int32_t y1 = std::min(kSize, y0 + 1 + int32_t(rng() % 20));
            // Marks go up to 120 and stay clear of the plane bits, so each family is unique within
            // a round and still shows which mark painted.
            const uint32_t family = mark | planes[rng() % std::size(planes)];
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = x0; x < x1; ++x) {
                    uint32_t& old = pending[size_t(y * kSize + x)];
                    const uint32_t pl = old & 0xF00000, pn = family & 0xF00000;
                    // With old planes 0x300000 and new 0x100000, nothing is left of pn & ~pl and
                    // the old mark vanishes. With new 0x700000, 0x400000 is left and the old mark
                    // must be painted. If either has no plane bits, it is painted as well.
                    if (old && !(pl && pn && !(pn & ~pl))) want[size_t(y * kSize + x)].push_back(old);
                    old = family;
                }
            setColour(family, 0);
            ASSERT_EQ(fill(rect(x0, y0, x1, y1)), 0);
        }
        ASSERT_EQ(flush(), 0);
        // The flush comes last for each pixel, so the model adds the pending mark after those
        // painted by merges.
        for (size_t i = 0; i < pending.size(); ++i)
            if (pending[i]) want[i].push_back(pending[i]);
        std::vector<std::vector<uint32_t>> got(kSize * kSize);
        // Turns the logged y * 1000 + x back into the model's row index of 48 pixels per line.
        for (const Call& c : gCalls)
            for (int32_t p : c.pixels) got[size_t((p / 1000) * kSize + p % 1000)].push_back(c.family);
        int wrong = 0;
        for (size_t i = 0; i < got.size(); ++i) wrong += got[i] != want[i];
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(fragments(), 0);
    }
}

TEST_F(RasListTest, HairlinesReplayOnlyInsideTheirFragment) {
    setColour(4, 0);
    // The coordinates are in 1/4096 pixel, so the segment runs from (0, 10) to (60, 10). The list
    // files the mark under the bounds passed with it, 61 by 3 pixels here, and not under the line
    // itself.
    const int64_t seg[4] = {0, 10 * 4096, 60 * 4096, 10 * 4096};
    ShapeObj* bounds = rect(0, 9, 61, 12);
    ASSERT_EQ(band.procs->drawLines(ctx(), &band, rect(0, 0, 100, 100), seg, 1, bounds), 0);
    setColour(3, 0);
    ASSERT_EQ(fill(rect(20, 0, 40, 30)), 0);
    // The lines under the fill are painted now, clipped to the covered part only.
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].slot, 1);
    EXPECT_EQ(gCalls[0].x0, 20);
    EXPECT_EQ(gCalls[0].x1, 40);
    EXPECT_EQ(gCalls[0].y0, 9);
    EXPECT_EQ(gCalls[0].y1, 12);
    // The fill covers columns 20 to 39 of the three rows of the bounds.
    EXPECT_EQ(gCalls[0].pixels.size(), 20u * 3);
    ASSERT_EQ(flush(), 0);
    // The rest, [0, 20) and [40, 61), and no pixel of the lines' area twice.
    std::map<int32_t, int> seen;
    for (const Call& c : gCalls)
        if (c.slot == 1)
            for (int32_t p : c.pixels) ++seen[p];
    // The part painted early and the parts left for the flush together make up the whole bounds. A
    // pixel seen twice would mean that the replay was not clipped to its fragment.
    EXPECT_EQ(seen.size(), 61u * 3);
    for (const auto& [p, n] : seen) EXPECT_EQ(n, 1) << p;
}

TEST_F(RasListTest, GlyphsAreRecordedWithCopiesOfTheirBitmaps) {
    // Two plain 8 x 2 glyphs; the fragment is their pixels inside the clip.
    struct Plain {
        CachedGlyph g;
        uint8_t bits[8];
    };
    // The bitmap follows the record in one block, and dataOffset tells where it starts. The lowest
    // bit of a byte is the leftmost pixel.
    auto* a = new Plain{};
    a->g.kind = GLYPH_PLAIN;
    a->g.dataOffset = int32_t(offsetof(Plain, bits));
    a->g.width = 8;
    a->g.height = 2;
    a->bits[0] = 0x0f;  // row 0: pixels 0-3
    a->bits[4] = 0xff;  // row 1: pixels 0-7
    // The placement's y is the bottom edge: a glyph of height 2 at y 20 covers rows 18 and 19, as
    // the bounds passed below say.
    GlyphPlacement glyphs[2] = {{10, 20, &a->g}, {30, 20, &a->g}};
    setColour(1, 0);
    ShapeObj* clip = rect(0, 0, 34, 100);  // cuts the second glyph to 4 columns
    ASSERT_EQ(band.procs->fillGlyphs(ctx(), &band, clip, glyphs, 2, rect(10, 18, 38, 20)), 0);
    ASSERT_EQ(fragments(), 1);
    // Clears the second bitmap row after recording. The replay must still show 0xff there, which
    // it can only do from a copy.
    a->bits[4] = 0;  // the cache's record may change before the replay
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].slot, 2);
    EXPECT_EQ(gCalls[0].x0, 10);
    EXPECT_EQ(gCalls[0].x1, 34);
    // The glyphs' set pixels: 4 + 8 in the first, 4 + 4 of the second inside the clip.
    std::vector<int32_t> want;
    // The order must match the one log writes, row by row and left to right. Bitmap row 1 (0xff)
    // lands on y 18 and row 0 (0x0f) on y 19, so the bitmap is stored bottom row first.
    for (int32_t x = 10; x < 18; ++x) want.push_back(18 * 1000 + x);
    for (int32_t x = 30; x < 34; ++x) want.push_back(18 * 1000 + x);
    for (int32_t x = 10; x < 14; ++x) want.push_back(19 * 1000 + x);
    for (int32_t x = 30; x < 34; ++x) want.push_back(19 * 1000 + x);
    EXPECT_EQ(gCalls[0].pixels, want);
    ASSERT_EQ(gGlyphs.size(), 2u);
    // Addresses are compared here, without reading through the pointers, since the flush has
    // already emptied the list.
    for (const GlyphPlacement& g : gGlyphs) EXPECT_NE(g.glyph, &a->g);
    EXPECT_EQ(gGlyphBytes, (std::vector<uint8_t>{0x0f, 0xff, 0x0f, 0xff}));
    delete a;
}

// Marks that share no pixel need neither a cut nor a merge, so nothing is painted until the flush,
// even though both have the same colour.
TEST_F(RasListTest, DisjointMarkIsInsertedWhole) {
    setColour(4, 0);
    ASSERT_EQ(fill(rect(0, 0, 10, 10)), 0);
    ASSERT_EQ(fill(rect(20, 20, 30, 30)), 0);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(fragments(), 2);
    ASSERT_EQ(flush(), 0);
    EXPECT_EQ(gCalls.size(), 2u);
}

// An empty intersection of shape and clip is a success with nothing to record, not an error.
TEST_F(RasListTest, FillOutsideTheClipRecordsNothing) {
    setColour(4, 0);
    EXPECT_EQ(fill(rect(0, 0, 10, 10), rect(50, 50, 60, 60)), 0);
    EXPECT_EQ(fragments(), 0);
    ASSERT_EQ(flush(), 0);
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(RasListTest, SpotOverSpotTakesTheEarlierFlags) {
    // The earlier spot fill overprints in mode 1; the later one, with the merge bit, takes its bits.
    setColour(FAM_SEPARATION | 1, PF_OVERPRINT | PF_OPMODE, "Spot1");
    ASSERT_EQ(fill(rect(0, 0, 20, 20)), 0);
    setColour(FAM_SEPARATION | 1, PF_COMBINE, "Spot1");
    ASSERT_EQ(fill(rect(0, 0, 20, 20)), 0);
    EXPECT_TRUE(gCalls.empty());  // the earlier one is dropped
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(gCalls.size(), 1u);
    // The later fill was made with the merge bit alone. It is replayed with the two overprint bits
    // of the fill it replaced, and its merge bit is gone.
    EXPECT_EQ(gCalls[0].paintFlags & (PF_OVERPRINT | PF_OPMODE | PF_COMBINE), PF_OVERPRINT | PF_OPMODE);
}

// With different spot names the later fill does not take over the earlier one's flags. The earlier
// one is painted with its own, and the later one keeps its merge bit.
TEST_F(RasListTest, SpotFillOverOtherSpotsPaintsTheEarlier) {
    setColour(FAM_SEPARATION | 1, PF_OVERPRINT, "Spot1");
    ASSERT_EQ(fill(rect(0, 0, 20, 20)), 0);
    setColour(FAM_SEPARATION | 1, PF_COMBINE, "Spot2");
    ASSERT_EQ(fill(rect(0, 0, 20, 20)), 0);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].paintFlags & PF_OVERPRINT, PF_OVERPRINT);
    ASSERT_EQ(flush(), 0);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].paintFlags & PF_COMBINE, PF_COMBINE);
}

// An overprinting image of family 3 or 4 over a spot area is replayed with PF_COMBINE set. Family
// 1, or an image without overprint, is replayed without it.
TEST_F(RasListTest, ImageOverASpotAreaGetsTheMergeBit) {
    const struct {
        uint32_t family, paintFlags;
        bool merges;
    } cases[] = {{4, PF_OVERPRINT, true}, {3, PF_OVERPRINT, true}, {1, PF_OVERPRINT, false}, {4, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        gCalls.clear();
        setColour(FAM_SEPARATION | 1, 0, "Spot1");
        ASSERT_EQ(fill(rect(0, 0, 20, 20)), 0);
        // The image brings its colour in its own record, while the paint flags come from the
        // graphics state. The state's colour therefore stays the spot colour here and just the
        // flags are set.
        ColourRecord imageColour{};
        imageColour.family = c.family;
        imageColour.space = imageColour.pattern = imageColour.colorantName = VM_NULL;
        ImageRecord image{};
        image.kind = 1;
        image.colour = &imageColour;
        image.rows[0] = image.width[0] = 2;
        // Each source pixel becomes 10 by 10, so the 2 by 2 image fills the clip and the spot area
        // exactly.
        const float m[6] = {10, 0, 0, 10, 0, 0};
        std::memcpy(image.matrix, m, sizeof m);
        gsCurrent(ctx())->sp.paintFlags = c.paintFlags;
        ShapeObj* clip = rect(0, 0, 20, 20);
        ASSERT_EQ(band.procs->imageBegin(ctx(), &band, &image, clip), 0);
        const uint8_t samples[2] = {1, 2};
        int32_t row = 0;
        ASSERT_EQ(band.procs->imageRow8(ctx(), &band, clip, &row, m, 1, samples, 2, 1, nullptr), 0);
        ASSERT_EQ(band.procs->imageEnd(ctx(), &band), 0);
        // The image is merged with what lies under it by the time imageEnd returns, but its own
        // calls wait for the flush.
        ASSERT_EQ(gCalls.size(), 1u);  // the spot fill, painted under the image
        ASSERT_EQ(flush(), 0);
        // A fifth call would be a leftover piece of the spot fill. There is none, so the image
        // took over the whole clip although just one of its two rows was sent.
        ASSERT_EQ(gCalls.size(), 4u);  // image begin, the row, image end
        EXPECT_EQ(gCalls[1].slot, 3);
        EXPECT_EQ(gCalls[2].slot, 4);
        EXPECT_EQ(gCalls[3].slot, 6);
        EXPECT_EQ((gCalls[2].paintFlags & PF_COMBINE) != 0, c.merges);
    }
}

// Capturing a DeviceN colour sorts its colorants into process planes and spots: of the three
// names, Orange alone counts as a spot.
TEST_F(RasListTest, DeviceNCaptureCountsSpotsAndPlanes) {
    VmValue names[3] = {nameFromCString(ctx(), "Cyan"), nameFromCString(ctx(), "Black"),
                        nameFromCString(ctx(), "Orange")};
    ColourRecord c{};
    c.family = FAM_DEVICEN | 3;
    c.space = c.pattern = c.colorantName = VM_NULL;
    c.names = names;
    c.colorantCount = 3;
    c.tableBorrowed = 1;
    RasColour* rc = ras_colour_capture(ctx(), list, &c, nullptr);
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->spotCount, 1);
    EXPECT_EQ(rc->spots[0], names[2]);
    // Plane bits mark what is left untouched. Cyan and Black are painted, so the two bits set are
    // those of Magenta and Yellow.
    EXPECT_EQ(rc->planeBits, 0x600000u);
    EXPECT_NE(rc->colour.names, names);  // a copy of its own
    ras_colour_release(ctx(), list, rc);
    // Besides the four process names, the light inks and the special names All and None do not
    // count as spots either.
    for (const char* n : {"Cyan", "Magenta", "Yellow", "Black", "LightCyan", "LightMagenta", "All", "None"})
        EXPECT_FALSE(ras_colorant_is_spot(ctx(), nameFromCString(ctx(), n))) << n;
    EXPECT_TRUE(ras_colorant_is_spot(ctx(), nameFromCString(ctx(), "Warm Red 185")));
}

// Consecutive rows whose scale terms and key agree are stored in one run, which holds these once.
// Each entry then keeps its own position and samples.
TEST_F(RasListTest, ImageDataRunsShareKeyAndTerms) {
    ColourRecord rgb{};
    rgb.family = 3;
    rgb.space = rgb.pattern = rgb.colorantName = VM_NULL;
    ImageRecord image{};
    image.kind = 1;
    image.colour = &rgb;
    image.width[0] = 3;
    image.rows[0] = 4;
    ShapeObj* clip = rect(0, 0, 50, 50);
    ASSERT_EQ(band.procs->imageBegin(ctx(), &band, &image, clip), 0);
    ASSERT_NE(list->pending, nullptr);
    const uint8_t samples[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint64_t key = 0xff00ff;
    // The first two rows have scale 2 and the last two scale 3, while ty moves on by 2 each time.
    // A change of scale starts a new run and a change of ty does not, so the result is two runs of
    // two.
    const float rows[][6] = {{2, 0, 0, 2, 0, 0}, {2, 0, 0, 2, 0, 2}, {3, 0, 0, 2, 0, 4}, {3, 0, 0, 2, 0, 6}};
    for (int32_t r = 0; r < 4; ++r)
        ASSERT_EQ(band.procs->imageRow8(ctx(), &band, clip, &r, rows[r], 1, samples, 3, 4, &key), 0);
    // The ring link is the first thing in a RasLayer, so a pointer to the link can be cast to the
    // layer. The image is still pending here, because imageEnd has not filed it yet.
    auto* layer = reinterpret_cast<RasLayer*>(list->pending->layers.next);
    ASSERT_EQ(layer->kind, RAS_IMAGE);
    auto* im = reinterpret_cast<RasImage*>(layer->payload);
    ASSERT_EQ(im->count, 2);
    EXPECT_EQ(im->runs[0].count, 2);
    EXPECT_EQ(im->runs[1].count, 2);
    EXPECT_EQ(im->runs[0].entries[1].ty, 2.0f);
    EXPECT_EQ(im->runs[0].key64, key);
    EXPECT_EQ(im->runs[1].terms[0], 3.0f);
    EXPECT_EQ(std::memcmp(im->runs[1].entries[1].samples, samples, 12), 0);
    // The stored description must not point back at the caller's record: its colour is the layer's
    // own copy, and its data pointer is null because the rows are kept in the runs.
    EXPECT_EQ(im->description.colour, &layer->colour->colour);
    EXPECT_EQ(im->description.data, nullptr);
    // More than 50 rows of one run grow its entries.
    for (int32_t r = 4; r < 120; ++r)
        ASSERT_EQ(band.procs->imageRow8(ctx(), &band, clip, &r, rows[3], 1, samples, 3, 4, &key), 0);
    // Rows 4 to 119 are 116 more with the terms of the second run, which already had two.
    EXPECT_EQ(im->runs[1].count, 118);
    EXPECT_GE(im->runs[1].capacity, 118);
    ASSERT_EQ(band.procs->imageEnd(ctx(), &band), 0);
    ASSERT_EQ(flush(), 0);
    // One begin, 120 rows and one end. The rows must come back in the order they were sent, across
    // the boundary between the runs.
    ASSERT_EQ(gCalls.size(), 122u);
    for (int32_t r = 0; r < 120; ++r) EXPECT_EQ(gCalls[size_t(r) + 1].row, r);
}

// Mask rows are stored in blocks that note just their first row, so the rows in a block have to be
// consecutive. The block sizes follow from that rule.
TEST_F(RasListTest, MaskRowsGoIntoBlocksOfAHundred) {
    ImageRecord mask{};
    mask.kind = 0;
    mask.width[0] = 20;
    mask.rows[0] = 250;
    ShapeObj* clip = rect(0, 0, 100, 100);
    const struct {
        const char* name;
        std::vector<int32_t> rows;
        std::vector<int32_t> blocks;  // first row, capacity, count of each block
    } cases[] = {
        {"in order", {}, {0, 100, 100, 100, 100, 100, 200, 50, 50}},
        {"a row skipping ahead", {0, 1, 2, 10, 11}, {0, 100, 3, 10, 100, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gCalls.clear();
        ASSERT_EQ(band.procs->imageBegin(ctx(), &band, &mask, clip), 0);
        std::vector<int32_t> rows = c.rows;
        // An empty list in the table stands for all 250 rows in order.
        if (rows.empty())
            for (int32_t r = 0; r < 250; ++r) rows.push_back(r);
        const uint8_t bits[3] = {0xF0, 0x0F, 0xA0};
        ImageRowRecord row{};
        row.kind = 1;
        row.width = 20;
        row.matrix[0] = row.matrix[3] = 1;
        row.samples = bits;
        for (int32_t r : rows) {
            row.row = r;
            ASSERT_EQ(band.procs->imageMaskRow(ctx(), &band, clip, &row), 0);
        }
        auto* layer = reinterpret_cast<RasLayer*>(list->pending->layers.next);
        ASSERT_EQ(layer->kind, RAS_MASK);
        auto* m = reinterpret_cast<RasMask*>(layer->payload);
        // A row of 20 one-bit pixels needs 20 / 8 rounded up, which is 3 bytes.
        EXPECT_EQ(m->bytesPerRow, 3);
        std::vector<int32_t> got;
        for (RasRowBlock* b = m->first; b; b = b->next) got.insert(got.end(), {b->firstRow, b->capacity, b->count});
        EXPECT_EQ(got, c.blocks);
        EXPECT_EQ(std::memcmp(m->last->rows, bits, 3), 0);
        ASSERT_EQ(band.procs->imageEnd(ctx(), &band), 0);
        ASSERT_EQ(flush(), 0);
        ASSERT_EQ(gCalls.size(), rows.size() + 2);
        // The first call is the image begin, so row i of the input is call i + 1.
        for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(gCalls[i + 1].row, rows[i]);
    }
}

// Bypass sends new calls straight to the band and does not touch what was recorded before, which
// waits for the next flush.
TEST_F(RasListTest, BypassForwardsAndLeavesNothingPending) {
    BandBuffer* bands[1] = {&band};
    setColour(4, 0);
    ASSERT_EQ(fill(rect(0, 0, 10, 10)), 0);
    ASSERT_EQ(ras_list_set_bypass(ctx(), bands, 1, 1), 0);
    ASSERT_EQ(fill(rect(0, 0, 10, 10)), 0);
    // The forwarded fill covers the recorded one exactly, yet no merge takes place: there is one
    // call, and the recorded fill is still in the index afterwards.
    EXPECT_EQ(gCalls.size(), 1u);  // straight to the band
    ImageRecord mask{};
    mask.width[0] = 8;
    mask.rows[0] = 1;
    ShapeObj* clip = rect(0, 0, 10, 10);
    ASSERT_EQ(band.procs->imageBegin(ctx(), &band, &mask, clip), 0);
    // An image begun in bypass must not open a pending layer. Its rows and its end then go
    // directly to the band as well.
    EXPECT_EQ(list->pending, nullptr);
    const uint8_t bits[1] = {0xff};
    ImageRowRecord row{};
    row.width = 8;
    row.samples = bits;
    ASSERT_EQ(band.procs->imageMaskRow(ctx(), &band, clip, &row), 0);
    ASSERT_EQ(band.procs->imageEnd(ctx(), &band), 0);
    ASSERT_EQ(gCalls.size(), 4u);
    EXPECT_EQ(gCalls[1].slot, 3);
    EXPECT_EQ(gCalls[2].slot, 7);
    EXPECT_EQ(gCalls[3].slot, 6);
    ASSERT_EQ(ras_list_set_bypass(ctx(), bands, 1, 0), 0);
    EXPECT_EQ(fragments(), 1);  // the fill recorded before bypass stays
    ASSERT_EQ(flush(), 0);
    // The fifth call is the fill recorded before bypass, now painted by the flush.
    EXPECT_EQ(gCalls.size(), 5u);
}

// An error from the wrapped band while an older fragment is being painted comes back from the call
// that caused the merge, and the list can still be flushed.
TEST_F(RasListTest, ReplayErrorDuringAMergeIsReturned) {
    setColour(4, 0);
    ASSERT_EQ(fill(rect(0, 0, 10, 10)), 0);
    gFailFill = E_ioerror;
    EXPECT_EQ(fill(rect(0, 0, 10, 10)), E_ioerror);  // the first fill's replay failed
    EXPECT_EQ(fragments(), 1);
    gFailFill = 0;
    ASSERT_EQ(flush(), 0);
    // The failed attempt was logged too, so it makes one call and the flush of the single
    // remaining fragment makes the other.
    EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(RasListTest, AllocationFailuresAnswerVMerrorAndKeepTheListUsable) {
    // A fill asks for its layer, the layer's colour, then its fragment.
    const char* const layerLost = "ras_alloc_find_from_pool: ran out of memory\nras_layer_alloc: ran out of memory\n";
    // The first two failures give the same text, because losing the layer or its colour is
    // reported by ras_layer_alloc as well. When the fragment is lost, only the pool reports it. In
    // each case nothing may be left in the index.
    const struct {
        int failAt;
        const char* messages;
    } named[] = {
        {0, layerLost},
        {1, layerLost},
        {2, "ras_alloc_find_from_pool: ran out of memory\n"},
    };
    for (const auto& c : named) {
        job->job().messages.clear();
        setColour(4, 0);
        gRasListFailAfter = c.failAt;
        EXPECT_EQ(fill(rect(0, 0, 10, 10)), E_VMerror);
        gRasListFailAfter = -1;
        EXPECT_EQ(job->job().messages, c.messages);
        EXPECT_EQ(fragments(), 0);
    }
    // A run of overlapping fills with the n-th allocation failing, for every n.
    for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        job->job().messages.clear();
        gCalls.clear();
        gRasListFailAfter = n;
        bool failed = false;
        for (int k = 0; k < 5; ++k) {
            setColour(uint32_t(1 + k), 0);
            // The squares are 20 wide and move by 5, so each overlaps up to three earlier ones and
            // its merge needs further allocations that can fail.
            const int e = fill(rect(5 * k, 5 * k, 5 * k + 20, 5 * k + 20));
            ASSERT_TRUE(e == 0 || e == E_VMerror) << e;
            failed = failed || e == E_VMerror;
        }
        gRasListFailAfter = -1;
        // Ties the two reports together in both directions: an error without a message, or a
        // message for a failure that no fill returned, is wrong.
        EXPECT_EQ(failed, job->job().messages.find("ran out of memory") != std::string::npos);
        // After a failed fill the flush must still succeed and empty the index, with the failure
        // switched off beforehand.
        ASSERT_EQ(flush(), 0);
        EXPECT_EQ(fragments(), 0);
    }
}

// Destroy flushes first, then gives the band its own procedures back and calls their destroy. In
// the other order the pending fill would be lost or painted into a band already destroyed.
TEST_F(RasListTest, DestroyPutsTheBandBack) {
    setColour(4, 0);
    ASSERT_EQ(fill(rect(0, 0, 10, 10)), 0);
    ASSERT_EQ(band.procs->destroy(ctx(), &band), 0);
    EXPECT_EQ(band.procs, &kLogProcs);
    EXPECT_EQ(band.layer, nullptr);
    ASSERT_EQ(gCalls.size(), 2u);  // the pending fill painted, then the band's own destroy
    EXPECT_EQ(gCalls[0].slot, 0);
    EXPECT_EQ(gCalls[1].slot, 11);
}

}  // namespace
