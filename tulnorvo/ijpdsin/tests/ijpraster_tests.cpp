// Rasters of 1 and 8 bits: strides, blank values, depth conversions,
// rotation and hashing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ijpfont.h"
#include "ijpraster.h"
#include "kplerror.h"

namespace TulnOrvo::test {
namespace {

// Builds small rasters by hand, writes their bytes through getBuffer and compares the converted,
// turned, shifted or drawn result with values worked out in advance. Tests that convert, turn or
// shift hand-written pixels call setMarked(true) once the bytes are in. Refused calls go through a
// helper that turns the raised error into its code and the number in its first parameter. No
// raster is shared between tests, and the expected bytes rest on rows padded to a multiple of four
// bytes.
struct Raised {
    int code = 0;
    int64_t number = 0;
};

// A call that raises nothing leaves both fields at 0, while an error with an empty first parameter
// gives the number -1. Only KPL errors are caught; other exceptions, also one from std::stoll on a
// parameter that is no number, go on to the test framework.
Raised raised(const std::function<void()>& fn) {
    Raised r;
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        r.code = e.getErrorCode();
        const std::string first(KPL::toUTF8SysString(e.getParameter(0)));
        r.number = first.empty() ? -1 : std::stoll(first);
    }
    return r;
}

// A stride is the row's bits rounded up to whole bytes, then to a multiple of four: 100 dots of 1
// bit take 13 bytes and so 16, and with three samples 300 bits, 38 bytes and so 40.
TEST(IjpdsRasterDepths, StridesAndTheFirstFillFollowDepthAndInversion) {
    struct Case {
        uint32_t bits, samples;
        bool inverted;
        uint32_t stride;
        uint8_t off, on, fill;
    };
    for (const Case& c : {Case{1, 1, false, 16, 0, 1, 0x00}, Case{1, 1, true, 16, 1, 0, 0xFF},
                          Case{8, 4, false, 400, 0, 255, 0}, Case{8, 1, true, 100, 255, 0, 255},
                          Case{1, 3, false, 40, 0, 1, 0x00}}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits " + std::to_string(c.samples) + (c.inverted ? " inverted" : ""));
        KPL::shared_ptr<IRaster> r = IRaster::create(100, 3, 300, 300, 0, c.inverted, c.bits, c.samples);
        EXPECT_EQ(r->getStride(), c.stride);
        EXPECT_EQ(r->getBitsPerSample(), c.bits);
        EXPECT_EQ(r->getSamplesPerPixel(), c.samples);
        EXPECT_EQ(r->getOffValue(), c.off);
        EXPECT_EQ(r->getOnValue(), c.on);
        const uint8_t* p = r->getBuffer();
        EXPECT_EQ(p[0], c.fill);
        // In the 1-bit cases the last byte is row padding (13 of 16 bytes used, 38 of 40), so this
        // shows that the first fill covers the padding too.
        EXPECT_EQ(p[r->getBufferSize() - 1], c.fill);
    }
    EXPECT_EQ(IRaster::createIndexed(100, 1, 300, 300)->getStride(), 100u);
}

TEST(IjpdsRasterDepths, OneBitExpandsToBytesOfTheOnAndOffValues) {
    KPL::shared_ptr<IRaster> one = IRaster::create(10, 2, 300, 600, 0, false, 1, 1);
    one->setCombineMode(3);
    one->setRotation(2);
    one->getBuffer()[0] = 0xA0;  // dots 0 and 2 of the first row
    // Ten dots take 2 bytes, padded to a stride of 4, so this is byte 5; 0x40 is the second bit
    // from the top, dot 8 + 1.
    one->getBuffer()[one->getStride() + 1] = 0x40;  // dot 9 of the second
    one->setMarked(true);
    // The order false, true matters: the first pass needs a source that is not yet settled, and
    // rotated(0) settles it for the second.
    for (bool inverted : {false, true}) {
        SCOPED_TRACE(inverted);
        // The second time the source is rotation-settled, and so is its copy.
        if (inverted) one->rotated(0);
        KPL::shared_ptr<IRaster> eight = IRaster::convertDepth(one, 8, inverted);
        ASSERT_NE(eight.get(), one.get());
        EXPECT_EQ(eight->getBitsPerSample(), 8u);
        EXPECT_EQ(eight->getStride(), 12u);
        EXPECT_EQ(eight->getResolutionY(), 600u);
        EXPECT_EQ(eight->getCombineMode(), 3);
        EXPECT_EQ(eight->getRotation(), 2);
        EXPECT_EQ(eight->isRotationSettled(), inverted);
        EXPECT_FALSE(eight->isBlank());
        // Ink takes the copy's on value and paper its off value, so inversion swaps the bytes and
        // leaves the picture the same.
        const uint8_t ink = inverted ? 0 : 255, paper = inverted ? 255 : 0;
        const uint8_t* p = eight->getPixels();
        for (uint32_t x = 0; x < 10; ++x) {
            EXPECT_EQ(p[x], (x == 0 || x == 2) ? ink : paper) << x;
            EXPECT_EQ(p[12 + x], x == 9 ? ink : paper) << x;
        }
    }
    // A raster that never got a buffer is converted without one being allocated.
    KPL::shared_ptr<IRaster> blank = IRaster::create(10, 2, 300, 300, 0, false, 1, 1);
    KPL::shared_ptr<IRaster> converted = IRaster::convertDepth(blank, 8, false);
    EXPECT_TRUE(converted->isBlank());
    EXPECT_FALSE(converted->hasBuffer());
}

TEST(IjpdsRasterDepths, BytesReduceToBitsWithTheLastByteAtTheTop) {
    KPL::shared_ptr<IRaster> eight = IRaster::create(10, 1, 300, 300, 1, false, 8, 1);
    uint8_t* p = eight->getBuffer();
    // 7, 1 and 200 must all become dots: a byte is ink when it is not 0, with no threshold at half
    // scale.
    p[0] = 7;
    p[8] = 1;
    p[9] = 200;
    eight->setMarked(true);
    struct Case {
        bool inverted;
        uint8_t first, second;
    };
    // Dot 0 gives 0x80, dots 8 and 9 give 0xC0. Inverted, ink is 0, so the first byte is 0x7F. The
    // second is 0x00: dots 8 and 9 are ink, and the six bits past the width stay 0 instead of
    // taking the off value 1.
    for (const Case& c : {Case{false, 0x80, 0xC0}, Case{true, 0x7F, 0x00}}) {
        SCOPED_TRACE(c.inverted);
        KPL::shared_ptr<IRaster> one = IRaster::convertDepth(eight, 1, c.inverted);
        EXPECT_EQ(one->getBitsPerSample(), 1u);
        EXPECT_EQ(one->getStride(), 4u);
        EXPECT_EQ(one->getRotation(), 1);
        EXPECT_EQ(one->getPixels()[0], c.first);
        EXPECT_EQ(one->getPixels()[1], c.second);
    }
    // A raster that already has the wanted depth and inversion comes back itself, so a caller must
    // not take the result for a private copy.
    EXPECT_EQ(IRaster::convertDepth(eight, 8, false).get(), eight.get());
    const Raised r = raised([&] { IRaster::convertDepth(eight, 4, false); });
    EXPECT_EQ(r.code, KPL::KPL_ERR_IJPDS);
    EXPECT_EQ(r.number, 16);
    EXPECT_EQ(raised([&] { eight->setCombineMode(8); }).number, 2);
}

// Quarter turns wrap at four: 3 + 1 gives 0 and 2 + 3 gives 1. A negative sum is not brought into
// 0 to 3, so 0 + -1 stays -1.
TEST(IjpdsRasterDepths, RotationsAddAndTurnedCopiesCarryThem) {
    KPL::shared_ptr<IRaster> r = IRaster::create(8, 4, 300, 300, false);
    struct Case {
        int32_t rotation, q, sum;
    };
    for (const Case& c : {Case{3, 1, 0}, Case{0, 2, 2}, Case{1, 1, 2}, Case{2, 3, 1}, Case{0, -1, -1}}) {
        r->setRotation(c.rotation);
        EXPECT_EQ(r->addRotation(c.q), c.sum) << c.rotation << " + " << c.q;
    }
    r->setRotation(1);
    r->getBuffer()[0] = 0x80;
    r->setMarked(true);
    EXPECT_EQ(ijpRotated(r, 2)->getRotation(), 3);
    EXPECT_EQ(ijpRotated(r, 3)->getRotation(), 0);
}

TEST(IjpdsRasterDepths, HashesFollowThePixels) {
    KPL::shared_ptr<IRaster> a = IRaster::create(16, 2, 300, 300, false);
    KPL::shared_ptr<IRaster> b = IRaster::create(16, 2, 300, 300, false);
    EXPECT_EQ(a->getHash(), 0u);  // no buffer, nothing added
    a->getBuffer();
    b->getBuffer();
    EXPECT_NE(a->getHash(), 0u);
    EXPECT_EQ(a->getHash(), b->getHash());
    // The stride is 4, so byte 5 lies in the second row and 0x01 is dot 15, the last one there;
    // the hash has to reach that far.
    b->getBuffer()[5] = 0x01;
    EXPECT_NE(a->getHash(), b->getHash());
    uint64_t running = 0;
    a->hash(running);
    EXPECT_EQ(running, a->getHash());
}

// Turned copies are made once per turn, carry the turns and the combine mode,
// and go with the pixels; turn 0 is the raster itself.
TEST(IjpdsRasterDepths, TurnedCopiesAreKeptUntilThePixelsGo) {
    KPL::shared_ptr<IRaster> r = IRaster::create(8, 4, 300, 600, false);
    r->getBuffer()[0] = 0x80;  // dot (0, 0)
    r->setMarked(true);
    r->setRotation(1);
    EXPECT_EQ(r->rotated(0).get(), r.get());
    EXPECT_TRUE(r->isRotationSettled());
    // A clockwise quarter moves dot (x, y) to (height - 1 - y, x), here (0, 0) to (3, 0). The 8 by
    // 4 raster becomes 4 by 8, and its resolutions swap with the sides.
    KPL::shared_ptr<IRaster> quarter = r->rotated(1);
    EXPECT_EQ(r->rotated(1).get(), quarter.get());
    EXPECT_TRUE(quarter->isRotationSettled());
    EXPECT_EQ(quarter->getRotation(), 2);
    EXPECT_EQ(quarter->getWidth(), 4u);
    EXPECT_EQ(quarter->getResolutionX(), 600u);
    EXPECT_TRUE(quarter->dot(3, 0));  // the top left dot to the top right
    // A mode set on the source after the copy was made must reach the kept copy, or it would draw
    // with the old one.
    r->setCombineMode(4);
    EXPECT_EQ(quarter->getCombineMode(), 4);
    for (int32_t bad : {-1, 4}) EXPECT_EQ(raised([&] { r->rotated(bad); }).number, 16) << bad;
    // The test still holds quarter, so its address cannot be reused, and a different pointer
    // proves that a new copy was made.
    r->releaseBuffers();
    EXPECT_NE(r->rotated(1).get(), quarter.get());
}

// Pixels of several bytes move whole; 1-bit rasters of several samples go through 8 bits.
TEST(IjpdsRasterDepths, TurnsOfDeepRastersMoveWholePixels) {
    KPL::shared_ptr<IRaster> eight = IRaster::create(3, 2, 300, 300, 0, false, 8, 2);
    uint8_t* p = eight->getBuffer();
    p[0] = 1, p[1] = 2;                         // (0, 0)
    p[eight->getStride() + 4] = 9, p[eight->getStride() + 5] = 8;  // (2, 1)
    eight->setMarked(true);
    struct Case {
        int32_t turns;
        // Where pixels (0, 0) and (2, 1) land. One turn of the 3 by 2 raster takes (x, y) to (1 -
        // y, x), so (0, 0) goes to (1, 0) and (2, 1) to (0, 2).
        uint32_t x00, y00, x21, y21;
    };
    for (const Case& c : {Case{1, 1, 0, 0, 2}, Case{2, 2, 1, 0, 0}, Case{3, 0, 2, 1, 0}}) {
        SCOPED_TRACE(c.turns);
        KPL::shared_ptr<IRaster> t = eight->rotated(c.turns);
        const uint8_t* q = t->getPixels();
        const uint32_t s = t->getStride();
        EXPECT_EQ(q[c.y00 * s + c.x00 * 2], 1);
        EXPECT_EQ(q[c.y00 * s + c.x00 * 2 + 1], 2);
        EXPECT_EQ(q[c.y21 * s + c.x21 * 2], 9);
        EXPECT_EQ(q[c.y21 * s + c.x21 * 2 + 1], 8);
    }
    KPL::shared_ptr<IRaster> bits = IRaster::create(3, 1, 300, 300, 0, false, 1, 2);
    bits->getBuffer()[0] = 0x30;  // the second pixel's two samples
    bits->setMarked(true);
    KPL::shared_ptr<IRaster> down = bits->rotated(1);
    EXPECT_EQ(down->getBitsPerSample(), 1u);
    EXPECT_EQ(down->getWidth(), 1u);
    EXPECT_EQ(down->getHeight(), 3u);
    // After the turn every pixel has a row of its own, so the middle pixel's two bits move to the
    // top of row 1 and read 0xC0.
    EXPECT_EQ(down->getPixels()[0], 0x00);
    EXPECT_EQ(down->getPixels()[down->getStride()], 0xC0);
    EXPECT_EQ(down->getPixels()[2 * down->getStride()], 0x00);
}

// A shift moves the dots right and adds as many columns, so nothing falls off the end: by 3, dots
// 0, 7 and 8 land at 3, 10 and 11 in a raster 12 wide.
TEST(IjpdsRasterDepths, ShiftedCopiesWidenAndAreKept) {
    KPL::shared_ptr<IRaster> r = IRaster::create(9, 2, 300, 300, false);
    r->getBuffer()[0] = 0x81;
    r->getBuffer()[1] = 0x80;  // dots 0, 7 and 8
    r->setMarked(true);
    for (int32_t bits : {0, 3, 7}) {
        SCOPED_TRACE(bits);
        KPL::shared_ptr<IRaster> s = r->shifted(bits);
        EXPECT_EQ(r->shifted(bits).get(), s.get());
        EXPECT_EQ(s->getWidth(), 9u + uint32_t(bits));
        for (uint32_t x = 0; x < s->getWidth(); ++x) {
            const bool ink = x == uint32_t(bits) || x == uint32_t(7 + bits) || x == uint32_t(8 + bits);
            EXPECT_EQ(s->dot(x, 0), ink) << x;
        }
    }
    for (int32_t bad : {-1, 8}) EXPECT_EQ(raised([&] { r->shifted(bad); }).number, 16) << bad;
    // Drawing off a byte boundary goes through the copy shifted onto it, and only there.
    KPL::shared_ptr<IRaster> source = IRaster::create(9, 2, 300, 300, false);
    source->getBuffer()[0] = 0x81;
    source->setMarked(true);
    KPL::shared_ptr<IRaster> page = IRaster::create(40, 4, 300, 300, false);
    page->drawRaster(16, 0, *source);
    EXPECT_FALSE(source->hasShiftedCopy(0));
    // 13 is 8 + 5, so the copy shifted by 5 is used, and the source's dots 0 and 7 land at 13 and
    // 20.
    page->drawRaster(13, 1, *source);
    EXPECT_TRUE(source->hasShiftedCopy(5));
    EXPECT_TRUE(page->dot(13, 1) && page->dot(20, 1) && page->dot(16, 0) && page->dot(23, 0));
    EXPECT_FALSE(page->dot(12, 1) || page->dot(14, 1) || page->dot(21, 1));
    KPL::shared_ptr<IRaster> eight = IRaster::create(9, 2, 300, 300, 0, false, 8, 1);
    EXPECT_EQ(raised([&] { eight->shifted(1); }).code, KPL::KPL_ERR_IJPDS);
}

// A view draws into its parent at its origin, with the parent's combine mode
// and resolutions.
TEST(IjpdsRasterDepths, AViewDrawsIntoItsParentAtItsOrigin) {
    KPL::shared_ptr<IRaster> parent = IRaster::create(32, 16, 300, 600, false);
    parent->setCombineMode(3);
    KPL::shared_ptr<ISubRasterStitched> view = ISubRasterStitched::create(parent, 10, 4, 8, 8);
    EXPECT_TRUE(view->isSubRaster());
    EXPECT_FALSE(parent->isSubRaster());
    EXPECT_EQ(view->getWidth(), 8u);
    EXPECT_EQ(view->getHeight(), 8u);
    EXPECT_EQ(view->getResolutionY(), 600u);
    // The far edges are in the parent's coordinates, one past the last dot: 10 + 8 and 4 + 8.
    EXPECT_EQ(view->farX(), 18);
    EXPECT_EQ(view->farY(), 12);
    EXPECT_EQ(view->getCombineMode(), 3);
    // The view keeps no mode of its own; setting it here changes the parent.
    view->setCombineMode(1);
    EXPECT_EQ(parent->getCombineMode(), 1);
    KPL::shared_ptr<IRaster> dot = IRaster::create(1, 1, 300, 300, false);
    dot->getBuffer()[0] = 0x80;
    dot->setMarked(true);
    view->drawRaster(2, 3, *dot);
    EXPECT_TRUE(parent->dot(12, 7));
    EXPECT_FALSE(parent->dot(2, 3));
    EXPECT_FALSE(parent->isBlank());
    EXPECT_FALSE(view->isBlank());
    EXPECT_FALSE(view->hasBuffer());
    EXPECT_EQ(raised([] { ISubRasterStitched::create(nullptr, 0, 0, 1, 1); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
}

// The bits of an index, highest first, are the samples of its entry: 0xA is 1010 and gives 255, 0,
// 255, 0, while with two samples 2 is 10 and gives 255, 0.
TEST(IjpdsRasterDepths, IndexedRastersHoldTheirPalette) {
    struct Case {
        uint32_t entries, samples, index;
        std::vector<uint8_t> values;
    };
    for (const Case& c : {Case{16, 4, 0xA, {255, 0, 255, 0}}, Case{16, 4, 1, {0, 0, 0, 255}},
                          Case{16, 4, 15, {255, 255, 255, 255}}, Case{4, 2, 2, {255, 0}}, Case{4, 2, 1, {0, 255}}}) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries, index " + std::to_string(c.index));
        KPL::shared_ptr<IRaster> r = IRaster::create(100, 1, 300, 300, 0, false, 8, c.samples, c.entries);
        EXPECT_TRUE(r->isIndexed());
        EXPECT_EQ(r->getStride(), 100u);
        EXPECT_EQ(r->getPaletteSize(), c.entries);
        const uint8_t* e = r->getPaletteEntry(c.index);
        ASSERT_TRUE(e);
        EXPECT_EQ(std::vector<uint8_t>(e, e + c.samples), c.values);
        // An index equal to the entry count is the first past the end and gives null.
        EXPECT_FALSE(r->getPaletteEntry(c.entries));
    }
    KPL::shared_ptr<IRaster> composite = IRaster::createIndexed(10, 1, 300, 300);
    EXPECT_EQ(composite->getPaletteSize(), 16u);
    EXPECT_EQ(composite->getPaletteEntry(8)[0], 255);
    EXPECT_EQ(raised([] { IRaster::create(4, 1, 300, 300, 0, false, 8, 4, 3); }).code, KPL::KPL_ERR_BAD_ARGUMENTS);
}

TEST(IjpdsRasterDepths, TheScratchBlockGrowsAndGoesWithTheBuffers) {
    KPL::shared_ptr<IRaster> r = IRaster::create(8, 4, 300, 300, false);
    EXPECT_EQ(r->scratchSize(), 0u);
    uint8_t* block = r->scratch(64);
    ASSERT_NE(block, nullptr);
    block[63] = 7;
    EXPECT_EQ(r->scratch(16), block);  // a smaller need keeps the block
    EXPECT_EQ(r->scratchSize(), 64u);
    // Growth may move the block, so the pointer from the first call is not used after this.
    EXPECT_EQ(r->scratch(128)[0], 0);
    EXPECT_EQ(r->scratchSize(), 128u);
    r->getBuffer();
    r->releaseBuffers();
    EXPECT_EQ(r->scratchSize(), 0u);
    EXPECT_EQ(r->getStride(), 4u);  // the geometry stays
}

}  // namespace
}  // namespace TulnOrvo::test
