// Band buffers over a table of requests, their release, band memory with its
// rebase list, and allocation failures at every step.
#include <gtest/gtest.h>

#include "devices.h"
#include "rasterprivate.h"
#include "rastertest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Google Test builds a new fixture object for each test, so no job, device chain or band memory
// carries over between tests. A test must free its bands before it returns, because the destructor
// takes down the job they belong to.
class BandTest : public ::testing::Test {
protected:
    BandTest() : job(new gfxtest::TraceJob()) {}
    ~BandTest() override {
        // The counter is global and outlives the fixture. A failed ASSERT leaves a test early, so
        // it is put back to -1 here, otherwise the next test would start with allocations still
        // set to fail.
        gRasterFailAfter = -1;
        // Has to come before the delete: ctx() reads the context out of job.
        arenaRelease(ctx());
        delete job;
    }
    VmContext* ctx() { return job->ctx(); }
    // A band over columns x0..x1 - 1 and rows y0..y1 - 1.
    BandBuffer* create(const BandRequest& r, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
        const VmValue b = shapeRect(ctx(), x0, y0, x1, y1);
        BandBuffer* band = bandCreate(ctx(), &r, shapeOf(b));
        // The reference taken by shapeRect is given back whether or not the band was made. The
        // pointer returned may carry an error code, so callers test bandIsError before they read a
        // field or call bandFree.
        shapeReleaseRef(ctx(), shapeOf(b));
        return band;
    }
    // Walks the list itself instead of trusting a stored count, so an entry left behind by a
    // failed create or a free shows up here.
    int rebaseEntries() {
        int n = 0;
        for (auto* e = static_cast<RebaseEntry*>(ctx()->g->rebaseList); e; e = e->next) ++n;
        return n;
    }
    gfxtest::TraceJob* job;
};

// These keys hold cell size and component count. The cases OR in the colour model, the colourant
// number from bit 19 up, and BR_ALLOCATE.
constexpr uint32_t kSep8 = bandKey(8, BR_ONE), kSep16 = bandKey(16, BR_ONE);
constexpr uint32_t kPalRgb = bandKey(16, BR_THREE), kPalCmyk = bandKey(16, BR_FOUR);

TEST_F(BandTest, CreatesOverATableOfRequests) {
    // Allocated rows round up to whole 8-byte words and size is stride times height: 10 pixels of
    // 8 bits are 10 bytes, so stride 16 and, over 4 rows, size 64. Three 24-bit pixels take 32-bit
    // cells (shift 5), 12 bytes, so again 16. Without BR_ALLOCATE the stride 13 and size 27 come
    // back as given, although 4 rows of 13 bytes would need 52.
    const struct {
        const char* name;
        uint32_t flags;
        uint64_t stride, size;
        int32_t width, height;
        int error;
        // The defaults let a row that expects an error end after its error code; the loop leaves
        // such a row before it looks at these fields.
        uint64_t wantStride = 0, wantSize = 0;
        uint32_t shift = 0;
        // Expected first colourant index: colourant number 4 gives 4, while 8 stands for no
        // colourant and gives 255.
        uint8_t model = 0, index0 = 0;
        int nameIndex = 0;
    } cases[] = {
        {"8-bit gray", kSep8 | 2 | BR_ALLOCATE, 0, 0, 10, 4, 0, 16, 64, 3, 2, 0, SN_Gray},
        {"8-bit width 8", kSep8 | 2 | BR_ALLOCATE, 0, 0, 8, 1, 0, 8, 8, 3, 2, 0, SN_Gray},
        {"8-bit colourant 4", kSep8 | 16 | 4u << 19 | BR_ALLOCATE, 0, 0, 9, 2, 0, 16, 32, 3, 16, 4, SN_Gray},
        {"8-bit colourant none", kSep8 | 2 | 8u << 19 | BR_ALLOCATE, 0, 0, 9, 2, 0, 16, 32, 3, 2, 255, SN_Gray},
        {"16-bit sep", kSep16 | 2 | BR_ALLOCATE, 0, 0, 5, 3, 0, 16, 48, 4, 2, 0, SN_Gray},
        {"16-bit sep width 4", kSep16 | 2 | BR_ALLOCATE, 0, 0, 4, 3, 0, 8, 24, 4, 2, 0, SN_Gray},
        {"kept odd stride and size", kSep8 | 2, 13, 27, 10, 4, 0, 13, 27, 3, 2, 0, SN_Gray},
        {"palette rgb model 8", kPalRgb | 8 | BR_ALLOCATE, 0, 0, 3, 2, 0, 8, 16, 4, 1, 0, SN_All},
        {"palette cmyk", kPalCmyk | 4 | BR_ALLOCATE, 0, 0, 3, 2, 0, 8, 16, 4, 4, 4, SN_All},
        {"palette rgb model 1", kPalRgb | 1 | BR_ALLOCATE, 0, 0, 3, 2, E_configurationerror},
        // 1-bit halftoned: rows of whole words; bits 19 to 22 at 0 and at 8.
        {"1-bit width 1", bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, 0, 1, 2, 0, 8, 16, 0, 2, 0, SN_Gray},
        {"1-bit width 64", bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, 0, 64, 2, 0, 8, 16, 0, 2, 0, SN_Gray},
        {"1-bit width 65", bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, 0, 65, 2, 0, 16, 32, 0, 2, 0, SN_Gray},
        {"1-bit colourant none", bandKey(1, BR_ONE) | 2 | 8u << 19 | BR_ALLOCATE, 0, 0, 9, 1, 0, 8, 8, 0, 2, 255, SN_Gray},
        {"packed width 1", bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, 0, 1, 2, 0, 8, 16, 2, 2, 0, SN_Gray},
        {"packed width 17", bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, 0, 17, 2, 0, 16, 32, 2, 2, 0, SN_Gray},
        {"32-bit cmyk", bandKey(32, BR_FOUR) | 4 | BR_ALLOCATE, 0, 0, 8, 8, 0, 32, 256, 5, 4, 4, SN_All},
        {"64-bit rgb", bandKey(64, BR_THREE) | 1 | BR_ALLOCATE, 0, 0, 8, 8, 0, 64, 512, 6, 1, 0, SN_All},
        {"24-bit width 3", bandKey(24, BR_THREE) | 1 | BR_ALLOCATE, 0, 0, 3, 2, 0, 16, 32, 5, 1, 0, SN_All},
        {"48-bit width 1", bandKey(48, BR_THREE) | 1 | BR_ALLOCATE, 0, 0, 1, 2, 0, 8, 16, 6, 1, 0, SN_All},
        {"32-bit one colourant", bandKey(32, BR_ONE) | 2 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"24-bit four components", bandKey(24, BR_FOUR) | 4 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"48-bit four components", bandKey(48, BR_FOUR) | 4 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"bit 0x100", kSep8 | 0x100 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"bit 0x200", kSep8 | 0x200 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"bit 0x2000", kSep8 | 0x2000 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"bit 0x4000", kSep8 | 0x4000 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"bit 30", kSep8 | 1u << 30 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"bit 31", kSep8 | 1u << 31 | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"no format bit", (8u << 23) | BR_ONE | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
        {"12 bits", bandKey(12, BR_ONE) | BR_ALLOCATE, 0, 0, 8, 8, E_configurationerror},
    };
    std::vector<uint8_t> caller(64, 0x5a);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandRequest r{c.flags, 0, caller.data(), c.stride, c.size};
        // The band starts at column 100 and row -3, so a mix-up of band and memory coordinates
        // cannot hide behind zeros.
        BandBuffer* b = create(r, 100, -3, 100 + c.width, -3 + c.height);
        if (c.error) {
            ASSERT_TRUE(bandIsError(b));
            EXPECT_EQ(bandError(b), c.error);
            // There is no band behind an error pointer, so nothing is freed.
            continue;
        }
        ASSERT_FALSE(bandIsError(b));
        EXPECT_EQ(b->stride, c.wantStride);
        EXPECT_EQ(b->size, c.wantSize);
        EXPECT_EQ(b->pixelShift, c.shift);
        EXPECT_EQ(b->colourModel, c.model);
        EXPECT_EQ(b->colourantIndex[0], c.index0);
        EXPECT_EQ(b->colourantName, nameSystem(ctx(), c.nameIndex));
        EXPECT_EQ(b->originX, -100);
        // originY is 1 minus the band's upper row bound, which makes y + originY zero on the top
        // scanline. With height 2 the bound is -1, originY is 2 and the top scanline is -2.
        EXPECT_EQ(b->originY, 1 - (-3 + c.height));
        EXPECT_EQ(b->ownsBuffer, (c.flags & BR_ALLOCATE) ? 1 : 0);
        if (!(c.flags & BR_ALLOCATE)) { EXPECT_EQ(b->buffer, caller.data()); }
        // The top row comes first in memory.
        EXPECT_EQ(bandRow(b, -3 + c.height - 1), b->buffer);
        bandFree(ctx(), b);
    }
    EXPECT_EQ(caller[0], 0x5a);  // the caller's memory is left alone
}

// Rows are sized in 32-bit arithmetic: a row whose bits (with the rounding
// to whole words) pass 2^31 - 1 is refused with limitcheck, one that fits is
// made whatever its width, here over the caller's memory.
TEST_F(BandTest, RowsPastTheStrideArithmeticAreRefused) {
    // The limit is on bits, not bytes. 2^28 - 1 pixels of 8 bits are 2^31 - 8 bits and still fit,
    // with a stride of 2^28 bytes; one pixel more is 2^31 bits and is refused. 24-bit pixels count
    // as 32-bit cells, so 2^26 - 1 of them make 2^31 - 32 bits. Forty million 1-bit pixels are
    // 5000000 bytes, already a multiple of 8.
    const struct {
        const char* name;
        uint32_t flags;
        int32_t width;
        int error;
        uint64_t stride;
    } cases[] = {
        {"1-bit, forty million pixels", bandKey(1, BR_ONE) | 2, 40000000, 0, 5000000},
        {"8-bit, the widest row", kSep8 | 2, (1 << 28) - 1, 0, uint64_t(1) << 28},
        {"8-bit, one pixel more", kSep8 | 2, 1 << 28, E_limitcheck, 0},
        {"24-bit cells, 2^26 - 1 pixels", bandKey(24, BR_THREE) | 1, (1 << 26) - 1, 0, uint64_t(1) << 28},
        {"64-bit, 2^25 pixels", bandKey(64, BR_THREE) | 1, 1 << 25, E_limitcheck, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With BR_ALLOCATE unset and a null buffer no pixel memory is needed, even for rows of
        // 2^28 bytes, as long as nothing paints. The zero stride and size are replaced by computed
        // ones, unlike the nonzero values kept in the table test above.
        BandRequest r{c.flags, 0, nullptr, 0, 0};
        BandBuffer* b = create(r, 0, 0, c.width, 1);
        if (c.error) {
            ASSERT_TRUE(bandIsError(b));
            EXPECT_EQ(bandError(b), c.error);
            continue;
        }
        ASSERT_FALSE(bandIsError(b));
        EXPECT_EQ(b->stride, c.stride);
        // The bands here are one row high, so size equals stride.
        EXPECT_EQ(b->size, c.stride);
        bandFree(ctx(), b);
    }
}

// Which of the 13 slots each format fills (1) and leaves empty (0), in slot
// order; the 16-bit palette's destroy is the 1-bit format's.
TEST_F(BandTest, FormatsInstallTheirSlots) {
    // Character i of slots belongs to entry i of the slot array below. In "1110110101000" the
    // 16-bit separation fills imageRow8 and imageRow16 (4 and 5) but leaves imageBegin (3) and the
    // last three empty.
    const struct {
        const char* name;
        uint32_t flags;
        const char* slots;
    } cases[] = {
        {"1-bit halftoned", bandKey(1, BR_ONE) | 2, "1110100101110"},
        {"packed halftoned", bandKey(4, BR_ONE) | 2, "1110100101110"},
        {"8-bit separation", kSep8 | 2, "1110100101000"},
        {"16-bit palette rgb", kPalRgb | 8, "1110100101110"},
        {"16-bit palette cmyk", kPalCmyk | 4, "1110100101110"},
        {"16-bit separation", kSep16 | 2, "1110110101000"},
        {"32-bit", bandKey(32, BR_FOUR) | 4, "1111100101000"},
        {"64-bit", bandKey(64, BR_THREE) | 1, "1111110101000"},
    };
    BandRequest one{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    // Kept alive through the whole loop, since its destroy entry is what the palette formats are
    // compared with.
    BandBuffer* ht1 = create(one, 0, 0, 8, 2);
    ASSERT_FALSE(bandIsError(ht1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandRequest r{c.flags | BR_ALLOCATE, 0, nullptr, 0, 0};
        BandBuffer* b = create(r, 0, 0, 8, 2);
        ASSERT_FALSE(bandIsError(b));
        const BandProcs* p = b->procs;
        // The order here is the order of the slots strings; moving an entry means moving the
        // matching character in all eight rows.
        const void* slot[13] = {reinterpret_cast<const void*>(p->fillShape), reinterpret_cast<const void*>(p->drawLines),
                                reinterpret_cast<const void*>(p->fillGlyphs), reinterpret_cast<const void*>(p->imageBegin),
                                reinterpret_cast<const void*>(p->imageRow8), reinterpret_cast<const void*>(p->imageRow16),
                                reinterpret_cast<const void*>(p->imageEnd), reinterpret_cast<const void*>(p->imageMaskRow),
                                reinterpret_cast<const void*>(p->prePaint), reinterpret_cast<const void*>(p->selectPaint),
                                reinterpret_cast<const void*>(p->releaseCaches), reinterpret_cast<const void*>(p->destroy),
                                reinterpret_cast<const void*>(p->setMarkColour)};
        for (int i = 0; i < 13; ++i) EXPECT_EQ(slot[i] != nullptr, c.slots[i] == '1') << "slot " << i;
        // Picks the two palette rows: the 16-bit separation has one component, and the 32-bit and
        // 64-bit rows fail the cell size test.
        if (c.flags & (BR_THREE | BR_FOUR) && b->bitsPerPixel == 16) {
            EXPECT_EQ(p->destroy, ht1->procs->destroy);
            // Its selectPaint does nothing and answers 0.
            uint64_t word = 0x1234, mask = 0x5678;
            EXPECT_EQ(p->selectPaint(ctx(), b, 0, nullptr, 0, &word, &mask), 0);
            EXPECT_EQ(word, 0x1234u);
            EXPECT_EQ(mask, 0x5678u);
        }
        bandFree(ctx(), b);
    }
    bandFree(ctx(), ht1);
}

// The packed format holds its level table twice: through shared and its own
// reference, both released by bandFree (the job's leak check sees the rest).
TEST_F(BandTest, PackedFormatCountsItsLevelTableTwice) {
    BandRequest r{bandKey(4, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    BandBuffer* b = create(r, 0, 0, 20, 3);
    ASSERT_FALSE(bandIsError(b));
    // A hard assertion, because the next line reads the count through this pointer.
    ASSERT_NE(b->shared, nullptr);
    EXPECT_EQ(*b->shared, 2);
    EXPECT_EQ(b->halftoned, 1);
    bandFree(ctx(), b);
    BandRequest one{bandKey(1, BR_ONE) | 2 | BR_ALLOCATE, 0, nullptr, 0, 0};
    b = create(one, 0, 0, 20, 3);
    ASSERT_FALSE(bandIsError(b));
    // A null shared does not mean a plain band: the 1-bit format is halftoned too, as the next
    // line checks, but holds no counted table.
    EXPECT_EQ(b->shared, nullptr);
    EXPECT_EQ(b->halftoned, 1);
    bandFree(ctx(), b);
}

// A one-component request takes its colourant name and number from the request. The same name in a
// four-component request has no effect, and the band answers with the name All and the indices 4
// to 7.
TEST_F(BandTest, OneColourantRequestsOverrideTheOpen) {
    const VmValue cyan = nameSystem(ctx(), SN_Cyan);
    BandRequest r{kSep8 | 4 | 4u << 19 | BR_ALLOCATE, cyan, nullptr, 0, 0};
    BandBuffer* b = create(r, 0, 0, 4, 4);
    ASSERT_FALSE(bandIsError(b));
    EXPECT_EQ(b->colourantName, cyan);
    EXPECT_EQ(b->colourantIndex[0], 4);
    EXPECT_EQ(b->colourModel, 4);
    bandFree(ctx(), b);
    // The palette keeps the open's fields: CMYK inverts, RGB does not.
    BandRequest p{kPalCmyk | 4 | BR_ALLOCATE, cyan, nullptr, 0, 0};
    b = create(p, 0, 0, 4, 4);
    ASSERT_FALSE(bandIsError(b));
    EXPECT_EQ(b->invertMask, ~uint64_t(0));
    EXPECT_EQ(b->colourantName, nameSystem(ctx(), SN_All));
    const uint8_t want[4] = {4, 5, 6, 7};
    EXPECT_EQ(0, std::memcmp(b->colourantIndex, want, 4));
    ASSERT_NE(b->shared, nullptr);
    // One reference here, against two for the packed format's level table.
    EXPECT_EQ(*b->shared, 1);
    bandFree(ctx(), b);
}

// The mark follows the 16-bit formats, not the size of a pixel: 32 bits over four components are 8
// each and leave the chain unmarked, while 48 bits over three are 16 each and mark it. The 16-bit
// palette marks it as well.
TEST_F(BandTest, SixteenBitBandsMarkEveryDeviceOfTheChain) {
    // With true, the chain must have at least one device and all of them must be marked; with
    // false, none may be. A chain marked in part fails both. The walk ends at a null node or at
    // one without a desc.
    auto marked = [&](bool all) {
        int n = 0, set = 0;
        for (DeviceNode* d = gsCurrent(ctx())->chain; d && d->desc; d = d->next, ++n) set += (d->desc->state & DEVS_DEEP) != 0;
        return all ? n > 0 && set == n : set == 0;
    };
    auto clear = [&]() {
        // Drops the one bit and keeps the rest of each device's state.
        for (DeviceNode* d = gsCurrent(ctx())->chain; d && d->desc; d = d->next) d->desc->state &= ~uint32_t(DEVS_DEEP);
    };
    const struct {
        uint32_t flags;
        bool deep;
    } cases[] = {{kSep8 | 2 | BR_ALLOCATE, false},
                 {kSep16 | 2 | BR_ALLOCATE, true},
                 {kPalRgb | 8 | BR_ALLOCATE, true},
                 {bandKey(24, BR_THREE) | 1 | BR_ALLOCATE, false},
                 {bandKey(32, BR_FOUR) | 4 | BR_ALLOCATE, false},
                 {bandKey(48, BR_THREE) | 1 | BR_ALLOCATE, true},
                 {bandKey(64, BR_FOUR) | 4 | BR_ALLOCATE, true}};
    for (const auto& c : cases) {
        // Creating an unmarked format is not expected to remove an older mark, so the marks of the
        // previous case must go first, or an 8-bit band made after a 16-bit one would look deep.
        clear();
        ASSERT_TRUE(marked(false));
        BandRequest r{c.flags, 0, nullptr, 0, 0};
        BandBuffer* b = create(r, 0, 0, 4, 4);
        ASSERT_FALSE(bandIsError(b));
        EXPECT_TRUE(marked(c.deep)) << std::hex << c.flags;
        bandFree(ctx(), b);
    }
    clear();
}

TEST_F(BandTest, FreeUnregistersTheRebasedBuffer) {
    uint64_t given = 0;
    uint8_t* arena = static_cast<uint8_t*>(arenaObtain(ctx(), 0, 4096, 4096, &given));
    ASSERT_NE(arena, nullptr);
    BandRequest r{kSep8 | 2 | BR_REBASE, 0, arena, 0, 0};
    BandBuffer* b = create(r, 0, 0, 16, 16);
    ASSERT_FALSE(bandIsError(b));
    // BR_REBASE makes bandCreate register the band's buffer pointer, which adds this one entry.
    EXPECT_EQ(rebaseEntries(), 1);
    // The block moves: the band's buffer moves with it.
    arenaObtain(ctx(), 0, 1 << 20, 1 << 20, &given);
    // The buffer began at the start of the old block, so after the move it must equal the new
    // base.
    EXPECT_EQ(b->buffer, ctx()->g->bandMemoryBase);
    bandFree(ctx(), b);
    // The entry refers to a field inside the band record. Left on the list, it would have the next
    // move of the block write into freed memory.
    EXPECT_EQ(rebaseEntries(), 0);
}

TEST_F(BandTest, EveryAllocationFailureLeavesNothing) {
    uint64_t given = 0;
    uint8_t* arena = static_cast<uint8_t*>(arenaObtain(ctx(), 0, 4096, 4096, &given));
    ASSERT_NE(arena, nullptr);
    // Allocations in turn: record, pixel memory, private record, palette, rebase entry.
    const struct {
        uint32_t flags;
        // The number of allocations a successful create makes, which is also the number of failing
        // rounds. The 8-bit request makes three: steps 0, 1 and 2 fail, step 3 succeeds and ends
        // the loop.
        int steps;
    } requests[] = {{kSep8 | 2 | BR_ALLOCATE | BR_REBASE, 3}, {kPalRgb | 8 | BR_ALLOCATE | BR_REBASE, 5},
                    {kPalCmyk | 4 | BR_REBASE, 4},
                    {bandKey(1, BR_ONE) | 2 | BR_ALLOCATE | BR_REBASE, 4},
                    {bandKey(4, BR_ONE) | 2 | BR_ALLOCATE | BR_REBASE, 5}};
    for (const auto& [flags, steps] : requests) {
        int failures = 0;
        for (int step = 0;; ++step) {
            // Lets step allocations through and fails the one after them, so step 0 fails the very
            // first.
            gRasterFailAfter = step;
            BandRequest r{flags, 0, arena, 0, 0};
            BandBuffer* b = create(r, 0, 0, 8, 8);
            // Switched off straight after the create, so that later allocations in the loop are
            // not failed too.
            gRasterFailAfter = -1;
            if (!bandIsError(b)) {
                bandFree(ctx(), b);
                break;
            }
            EXPECT_EQ(bandError(b), E_VMerror) << step;
            // Holds at each failing step: a create that gives up must not leave its buffer on the
            // rebase list.
            EXPECT_EQ(rebaseEntries(), 0);
            ++failures;
            // The for loop has no end condition of its own; this stops it if the create keeps
            // failing.
            ASSERT_LT(step, 10);
        }
        EXPECT_EQ(failures, steps) << std::hex << flags;
    }
    // Leaks show when the job ends.
}

TEST_F(BandTest, BandMemoryObtainShrinkAndRebase) {
    uint64_t given = 0;
    uint8_t* a = static_cast<uint8_t*>(arenaObtain(ctx(), 0, 1000, 1000, &given));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(given, 1000u);
    // Not above the current size: the same block, nothing moves.
    EXPECT_EQ(arenaObtain(ctx(), 0, 500, 500, &given), a);
    // given reports the size asked for, 500, while the block itself stays at 1000 bytes, as the
    // next line checks.
    EXPECT_EQ(given, 500u);
    EXPECT_EQ(ctx()->g->bandMemorySize, 1000u);
    void* inside = a + 100;
    // The address of the variable is registered, not its value, since a move has to rewrite it.
    // The variable must therefore stay alive until it is unregistered.
    ASSERT_EQ(arenaRegisterPointer(ctx(), &inside), 0);
    EXPECT_EQ(rebaseEntries(), 1);
    // A larger block: the registered pointer stays 100 bytes in.
    uint8_t* big = static_cast<uint8_t*>(arenaObtain(ctx(), 0, 200000, 200000, &given));
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(inside) - big, 100);
    // Re-registration raises the high water, without a second entry.
    ASSERT_EQ(arenaRegisterPointer(ctx(), &inside), 0);
    EXPECT_EQ(rebaseEntries(), 1);
    EXPECT_EQ(static_cast<RebaseEntry*>(ctx()->g->rebaseList)->highWater, 200000u);
    // Only a variable holding the block's start is registered by the "if arena" form.
    void* other = big + 1;
    EXPECT_EQ(arenaRegisterIfArena(ctx(), &other), 0);
    void* start = big;
    // The answer tells the two cases apart: E_none when the variable was registered, 0 when its
    // value is not the start of the block. The count of 2 is inside and start.
    EXPECT_EQ(arenaRegisterIfArena(ctx(), &start), E_none);
    EXPECT_EQ(rebaseEntries(), 2);
    arenaUnregisterPointer(ctx(), &start);
    arenaUnregisterPointer(ctx(), &other);  // not there: nothing
    EXPECT_EQ(rebaseEntries(), 1);
    // Shrinking to the high water keeps the data and the pointer's offset.
    big[100] = 0x77;
    arenaObtain(ctx(), 0, 300, 300, &given);  // requested 300, block unchanged
    // With start unregistered, the head of the list is the entry for inside, the last one left.
    // Its mark still stood at 200000, so 300 is written by hand to give the shrink something to
    // cut.
    static_cast<RebaseEntry*>(ctx()->g->rebaseList)->highWater = 300;
    arenaShrinkToUse(ctx());
    EXPECT_EQ(ctx()->g->bandMemorySize, 300u);
    // The base is read again because shrinking may move the block; big must not be used from here
    // on.
    uint8_t* small = static_cast<uint8_t*>(ctx()->g->bandMemoryBase);
    EXPECT_EQ(static_cast<uint8_t*>(inside) - small, 100);
    // Byte 100 lies below the high water of 300, so its value has to survive the shrink.
    EXPECT_EQ(small[100], 0x77);
    // With nothing registered, shrinking frees the block.
    arenaUnregisterPointer(ctx(), &inside);
    arenaShrinkToUse(ctx());
    EXPECT_EQ(ctx()->g->bandMemoryBase, nullptr);
    EXPECT_EQ(ctx()->g->bandMemorySize, 0u);
}

// Sizes no allocation can give: the steps down from the wanted size by a
// 32nd of the distance to the minimum, the last one tried not below it.
TEST_F(BandTest, BandMemoryStepsDownToTheMinimum) {
    const uint64_t m = uint64_t(1) << 41;  // more than any one allocation may be
    // The step is the distance divided by 32 in whole numbers. A distance of 31 gives step 0 and a
    // single try. 64 * 32 gives step 64, and 32 steps land exactly on m. 2^62 + 5 gives step 2^57,
    // and 32 steps leave m + 5; another would pass below the minimum, so m + 5 is the last size
    // tried.
    const struct {
        const char* name;
        uint64_t minimum, wanted, lastTried;
    } cases[] = {
        {"closer than 32 bytes: one try", m, m + 31, m + 31},
        {"steps end on the minimum", m, m + 64 * 32, m},
        {"steps larger than the minimum stop above it", m, (uint64_t(1) << 62) + m + 5, m + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A nonzero start value shows that a failed call really writes 0.
        uint64_t given = 7;
        EXPECT_EQ(arenaObtain(ctx(), 0, c.minimum, c.wanted, &given), nullptr);
        EXPECT_EQ(given, 0u);
        EXPECT_EQ(ctx()->g->bandMemoryBase, nullptr);
        // The last size tried is recorded even though no block was obtained, which is how the test
        // can see where the steps ended.
        EXPECT_EQ(ctx()->g->bandMemoryRequested, c.lastTried);
    }
}

TEST(BufferUtilities, BitsNibblesAndInversion) {
    // Bits are mirrored within each byte and the bytes keep their places: the leading 0x01 becomes
    // 0x80. Mirroring the buffer as a whole would leave these five bytes as they are.
    uint8_t bits[5] = {0x01, 0x00, 0x00, 0x00, 0x80};
    bufferReverseBits(bits, 5);
    const uint8_t wantBits[5] = {0x80, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, std::memcmp(bits, wantBits, 5));
    uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    bufferReverseBits(ones, 4);
    EXPECT_EQ(ones[2], 0xff);
    uint8_t n[3] = {0x12, 0xab, 0x0f};
    bufferSwapNibbles(n, 3);
    EXPECT_EQ(n[0], 0x21);
    EXPECT_EQ(n[1], 0xba);
    EXPECT_EQ(n[2], 0xf0);
    uint8_t v[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Starts one byte in and stops one byte short of the end, so v[0] and v[8] show whether
    // anything outside the range is touched.
    bufferInvertBytes(v + 1, 7);
    EXPECT_EQ(v[0], 0);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(v[i], uint8_t(~i));
    EXPECT_EQ(v[8], 8);
    bufferInvertBytes(v, 0);
    EXPECT_EQ(v[0], 0);
    uint8_t out[6] = {};
    // v[1] to v[5] already hold the complements of 1 to 5, so inverting them again in the copy
    // brings back 1 to 5. out[0] lies before the target and stays 0.
    bufferCopyInverted(v + 1, out + 1, 5);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[5], 5);
}

// The integer 2 is clamped to 1 and answered with 1; the name is answered with 0 and leaves the
// earlier result in f.
TEST(BufferUtilities, NumbersToUnit) {
    gfxtest::TraceJob job;
    float f = -9;
    EXPECT_EQ(objNumberToUnit(job.ctx(), vmInt(2), &f), 1);
    EXPECT_EQ(f, 1.0f);
    EXPECT_EQ(objNumberToUnit(job.ctx(), nameSystem(job.ctx(), SN_Gray), &f), 0);
    EXPECT_EQ(f, 1.0f);
}

// Integers, reals and boxed integers clamped to [0, 1]; other values store nothing.
TEST(BufferUtilities, NumbersToUnitByKind) {
    gfxtest::TraceJob job;
    VmValue half, negative, big, boxed, boxedNegative;
    ASSERT_EQ(vmMakeReal(job.ctx(), 0.25f, &half), 0);
    ASSERT_EQ(vmMakeReal(job.ctx(), -0.5f, &negative), 0);
    ASSERT_EQ(vmMakeReal(job.ctx(), 1.5f, &big), 0);
    // 2^40 does not fit in 32 bits, and its low 32 bits are all zero: a conversion that cut it
    // down would give 0 instead of the clamped 1.
    VmReal* b1 = vmNewInt64(job.ctx(), int64_t(1) << 40);
    VmReal* b2 = vmNewInt64(job.ctx(), -(int64_t(1) << 40));
    ASSERT_TRUE(b1 && b2);
    boxed = vmVal(b1);
    boxedNegative = vmVal(b2);
    // vmNewInt64 hands back a VmReal pointer, so this makes sure the value counts as a boxed
    // integer and the case does not test a real by mistake.
    ASSERT_TRUE(vmIsBoxedInt(boxed));
    const struct {
        const char* name;
        VmValue value;
        int answer;
        float want;
    } cases[] = {
        {"integer 0", vmInt(0), 1, 0.0f},     {"integer 1", vmInt(1), 1, 1.0f},
        {"integer -3", vmInt(-3), 1, 0.0f},   {"real 0.25", half, 1, 0.25f},
        {"real -0.5", negative, 1, 0.0f},     {"real 1.5", big, 1, 1.0f},
        {"boxed 2^40", boxed, 1, 1.0f},       {"boxed -2^40", boxedNegative, 1, 0.0f},
        {"null", VM_NULL, 0, -7.0f},          {"name", nameSystem(job.ctx(), SN_Gray), 0, -7.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // -7 lies outside [0, 1], so no clamped result can equal it; finding it again proves that
        // nothing was stored for null and the name.
        float f = -7.0f;
        EXPECT_EQ(objNumberToUnit(job.ctx(), c.value, &f), c.answer);
        EXPECT_EQ(f, c.want);
    }
}

// Inversion in place and while copying at every alignment of source and
// destination and lengths around the word steps, byte for byte the
// complement, nothing outside the range touched.
TEST(BufferUtilities, InversionAtEveryAlignment) {
    // The 8-byte alignment makes the offsets below the true alignments. The furthest byte touched
    // is 3 + 41 - 1 = 43, which leaves 36 bytes behind it to catch writes past the end.
    alignas(8) uint8_t source[80], target[80], want[80];
    // 37 is odd, so the 80 bytes all differ modulo 256 and a byte copied from the wrong place
    // cannot match by chance.
    for (int i = 0; i < 80; ++i) source[i] = uint8_t(i * 37 + 11);
    for (size_t offset = 0; offset < 4; ++offset)
        for (size_t length = 0; length <= 41; ++length) {
            SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
            std::memcpy(target, source, 80);
            std::memcpy(want, source, 80);
            // The expected bytes are made one at a time, independent of any word steps in the
            // functions under test.
            for (size_t i = 0; i < length; ++i) want[offset + i] = uint8_t(~source[offset + i]);
            bufferInvertBytes(target + offset, length);
            ASSERT_EQ(0, std::memcmp(target, want, 80));
            for (size_t to = 0; to < 4; ++to) {
                // Both buffers start from the same fill, so comparing all 80 bytes also checks
                // those before and after the copied range.
                std::memset(target, 0x5a, 80);
                std::memset(want, 0x5a, 80);
                for (size_t i = 0; i < length; ++i) want[to + i] = uint8_t(~source[offset + i]);
                bufferCopyInverted(source + offset, target + to, length);
                ASSERT_EQ(0, std::memcmp(target, want, 80)) << "to " << to;
            }
        }
}

}  // namespace
