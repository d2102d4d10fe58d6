/*
 * Runs pixels and a single colour through the conversion functions and compares the results with
 * values worked out by hand. The row calls take the pixel count, the number of extra channels, the
 * two colour spaces and then the source and destination buffers. One test goes through a table of
 * 8-bit pairs; the other covers floats, a change of depth, extra channels, a colour object and
 * refused calls.
 */
#include <vector>

#include "naivecolourconversions.h"
#include "paintfixture.h"

namespace KPL::test {
namespace {

class NaiveTest : public PaintTest {};

TEST_F(NaiveTest, EightBitPairs) {
    // For {200, 100, 50} to CMYK, black is 255 - 200 = 55 and the inks are 200 minus each
    // component: 0, 100, 150. Going back, ink and black add up and are clamped: 128 + 200 passes
    // 255 and gives 0, while black alone gives 255 - 200 = 55.
    struct Case {
        shared_ptr<IDOMColorSpace> from, to;
        std::vector<uint8_t> in, expected;
    } cases[] = {
        {rgb(), gray(), {255, 255, 255}, {255}},
        {rgb(), gray(), {0, 0, 0}, {0}},
        {rgb(), gray(), {255, 0, 0}, {77}},
        {cmyk(), gray(), {0, 0, 0, 255}, {0}},
        {cmyk(), rgb(), {0, 0, 0, 255}, {0, 0, 0}},
        {cmyk(), rgb(), {128, 0, 0, 200}, {0, 55, 55}},
        {rgb(), cmyk(), {200, 100, 50}, {0, 100, 150, 55}},
        {gray(), cmyk(), {55}, {0, 0, 0, 200}},
        {gray(), rgb(), {9}, {9, 9, 9}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> out(c.expected.size());
        naiveConvertRow8(1, 0, c.from, c.to, c.in.data(), out.data());
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(NaiveTest, FloatDepthsExtraChannelsAndRefusals) {
    const float g = 0.25f;
    float k[4];
    naiveConvertRowFloat(1, 0, gray(), cmyk(), &g, k);
    EXPECT_EQ(k[3], 0.75f);
    // 8-bit gray 255 into 16-bit RGB enters as 65535.
    const uint8_t white = 255;
    // Three 16-bit components take six bytes. With every byte 0xFF the byte order does not matter,
    // and a plain shift by eight bits would show as a zero low byte.
    uint8_t out16[6];
    naiveConvertRow(1, 0, gray(), rgb(), &white, out16, 8, 16);
    for (uint8_t b : out16) EXPECT_EQ(b, 0xFF);
    // The alpha follows each pixel.
    const uint8_t ga[4] = {10, 77, 20, 88};
    uint8_t rgba[8];
    // One extra channel makes the source step two bytes and the destination step four, so 77 lands
    // at index 3 and 88 at index 7.
    naiveConvertRow8(2, 1, gray(), rgb(), ga, rgba);
    EXPECT_EQ(rgba[3], 77);
    EXPECT_EQ(rgba[7], 88);
    EXPECT_EQ(rgba[4], 20);
    // A colour converts in place.
    shared_ptr<IDOMColor> c = colour(rgb(), {1, 0, 0});
    naiveConvertColor(c, cmyk());
    EXPECT_EQ(c->getColorSpace(), cmyk());
    EXPECT_EQ(c->getComponent(1), 1.0f);
    // The source is a single byte although RGB needs three, so the refusal has to come before any
    // pixel is read.
    expectError([&] { naiveConvertRow8(1, 0, rgb(), srgb(), &white, out16); }, 16);
    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 1, 1, 1, 0, 0, 0, -100, 100, -100, 100);
    expectError([&] { naiveConvertRow8(1, 0, lab, gray(), &white, out16); }, 16);
    expectError([&] { naiveConvertRow8(1, 0, rgb(), gray(), nullptr, out16); }, 16);
}

}  // namespace
}  // namespace KPL::test
