// Scan-line output from host copies of tile images into the caller's layouts.
#include <cstring>

#include "rendertestsupport.h"
#include "vkrscanlines.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// A mapped image over host memory: rows of `channels` samples of `bits`.
struct CHostImage {
    std::vector<uint8_t> bytes;
    CVulkanMappedImage mapped;
    // A row takes its packed samples plus `pad` bytes, so 3 pixels of 4 channels at 8 bits give a
    // pitch of 12 + 8 = 20. The padding makes a reader that ignores rowPitch land on wrong bytes
    // from row 1 on. The fill repeats only after 256 bytes, because 7 is odd, so neighbouring
    // samples differ.
    CHostImage(uint32_t width, uint32_t height, uint32_t channels, uint32_t bits, uint32_t pad = 8) {
        const uint32_t pitch = width * channels * bits / 8 + pad;
        bytes.assign(size_t(pitch) * height, 0);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
        // Points into `bytes`, so the vector must not be resized while `mapped` is in use, and a
        // copy of this struct would still point at the original's storage.
        mapped.data = bytes.data();
        mapped.rowPitch = pitch;
    }
    uint8_t* row(uint32_t r) { return bytes.data() + size_t(r) * mapped.rowPitch; }
};

}  // namespace

TEST(VornScanLines, RgbDropsTheFourthChannelAndAppendsAlpha) {
    // Both images hold the same pattern, yet the two possible alpha sources stay apart: for pixel
    // 1 the alpha image's first channel is byte 4 (31), while the colour image's fourth channel is
    // byte 7 (52).
    CHostImage colour(3, 1, 4, 8), alpha(3, 1, 4, 8);
    std::vector<uint8_t> out(12, 0xEE);
    // Nine bytes are exactly three RGB pixels. The buffer is longer, so byte 9 keeps its 0xEE
    // unless the copy also writes a fourth sample.
    copyScanLineInterleaved(out.data(), 9, 3, true, 3, 8, 0, &colour.mapped, nullptr);
    for (uint32_t j = 0; j < 3; ++j)
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(out[j * 3 + k], colour.row(0)[j * 4 + k]);
    EXPECT_EQ(out[9], 0xEE);
    // With an alpha image a pixel grows to four samples, so the destination needs 3 * 4 = 12 bytes
    // although the component count passed stays 3.
    copyScanLineInterleaved(out.data(), 12, 3, true, 3, 8, 0, &colour.mapped, &alpha.mapped);
    for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(out[j * 4 + k], colour.row(0)[j * 4 + k]);
        EXPECT_EQ(out[j * 4 + 3], alpha.row(0)[j * 4]);
    }
}

TEST(VornScanLines, CmykIsComplementedAtEightAndSixteenBits) {
    CHostImage c8(5, 2, 4, 8), c16(5, 2, 4, 16);
    // Clears just the samples of row 1 and leaves its padding patterned, so a copy that started at
    // the wrong offset or ran into the padding would not give 0xFF throughout.
    std::memset(c8.row(1), 0, 20);
    std::memset(c16.row(1), 0, 40);
    std::vector<uint8_t> out(40);
    copyScanLineInterleaved(out.data(), 20, 4, true, 5, 8, 1, &c8.mapped, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 0xFF);
    copyScanLineInterleaved(out.data(), 20, 4, true, 5, 8, 0, &c8.mapped, nullptr);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], uint8_t(~c8.row(0)[i]));
    // The complement of zero is 0xFFFF, which reads the same in either byte order, so this call
    // checks the complement apart from the swap.
    copyScanLineInterleaved(out.data(), 40, 4, false, 5, 16, 1, &c16.mapped, nullptr);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], 0xFF);
    // Complemented, then swapped: the high byte first.
    copyScanLineInterleaved(out.data(), 40, 4, false, 5, 16, 0, &c16.mapped, nullptr);
    // Row 0 starts with the bytes 3 and 10, so the output starts with ~10 = 245 and then ~3 = 252.
    for (int i = 0; i < 40; i += 2) {
        EXPECT_EQ(out[i], uint8_t(~c16.row(0)[i + 1]));
        EXPECT_EQ(out[i + 1], uint8_t(~c16.row(0)[i]));
    }
}

TEST(VornScanLines, SixteenBitGrayByteOrder) {
    CHostImage g(2, 1, 1, 16);
    g.row(0)[0] = 0x34, g.row(0)[1] = 0x12;
    std::vector<uint8_t> out(4);
    // The flag before the width selects the byte order of 16-bit samples: false puts the high byte
    // first, true keeps the order of the source bytes.
    copyScanLineInterleaved(out.data(), 4, 1, false, 2, 16, 0, &g.mapped, nullptr);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x34);
    copyScanLineInterleaved(out.data(), 4, 1, true, 2, 16, 0, &g.mapped, nullptr);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
}

TEST(VornScanLines, ADestinationOneByteShortIsRefusedUntouched) {
    CHostImage colour(10, 1, 4, 8);
    std::vector<uint8_t> out(30, 0xEE);
    // Ten RGB pixels need 30 bytes. The size has to be checked before the first write, or the loop
    // below would find bytes that are no longer 0xEE.
    EXPECT_EQ(caught([&] { copyScanLineInterleaved(out.data(), 29, 3, true, 10, 8, 0, &colour.mapped, nullptr); }).code,
              16);
    for (uint8_t b : out) EXPECT_EQ(b, 0xEE);
    // Thirty bytes are more than enough for two components, so this refusal comes from the
    // component count and not from the size.
    EXPECT_EQ(caught([&] { copyScanLineInterleaved(out.data(), 30, 2, true, 10, 8, 0, &colour.mapped, nullptr); }).text,
              "Internal Error: Unexpected number of components");
}

TEST(VornScanLines, FrameBuffersTakeStridesAndOffsets) {
    // A 3 x 2 tile of a CMYK image at (1, 1) into four planes of a 5 x 4 output,
    // the first bottom-up (negative row stride), packed samples (pixel stride 0).
    CHostImage image(3, 2, 4, 8);
    std::vector<uint8_t> planes[4];
    std::vector<ITulnRenderer::CFrameBufferInfo> buffers;
    for (int k = 0; k < 4; ++k) {
        planes[k].assign(5 * 4, 0);
        ITulnRenderer::CFrameBufferInfo b;
        b.buffer = planes[k].data();
        b.rowStride = 5;
        if (k == 0) {
            // Output row y starts at 15 - 5 * y, so row 0 sits at byte 15 and row 3 at byte 0.
            b.byteOffset = 15;  // row 0 is the last row
            b.rowStride = -5;
        }
        buffers.push_back(b);
    }
    copyTileToFrameBuffers(&image.mapped, buffers, 4, true, true, {1, 1, 3, 2}, 8);
    for (int k = 0; k < 4; ++k)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) {
                // For plane 0, tile row 0 is output row 1 and lies in buffer row 3 - 1 = 2. Its
                // first sample is at 2 * 5 + 1 = 11, the same byte as 15 - 5 + 1.
                const int row = k == 0 ? 3 - (1 + y) : 1 + y;
                EXPECT_EQ(planes[k][size_t(row) * 5 + 1 + x], uint8_t(~image.row(uint32_t(y))[x * 4 + k]))
                    << k << " " << x << " " << y;
            }
    // A 16-bit frame buffer with an odd pixel stride; four buffers from gray.
    buffers.resize(1);
    buffers[0].pixelStride = 3;
    EXPECT_EQ(caught([&] { copyTileToFrameBuffers(&image.mapped, buffers, 4, true, false, {0, 0, 1, 1}, 16); }).code,
              16);
    CHostImage grayImage(2, 2, 1, 8);
    // The four buffers may share one plane because the call is refused: a gray image has one
    // component to give and four are asked for.
    std::vector<ITulnRenderer::CFrameBufferInfo> four(4, ITulnRenderer::CFrameBufferInfo{planes[1].data(), 0, 5, 0});
    EXPECT_EQ(caught([&] { copyTileToFrameBuffers(&grayImage.mapped, four, 1, true, false, {0, 0, 2, 2}, 8); }).text,
              "Internal Error: Fewer source components than destination frame buffers");
}

TEST(VornScanLines, TargetColourSpaces) {
    // A code of 0 stands for a call that threw nothing, so these two spaces are accepted.
    EXPECT_EQ(caught([&] { checkRenderTargetColourSpace(rgb()); }).code, 0);
    EXPECT_EQ(caught([&] { checkRenderTargetColourSpace(cmyk()); }).code, 0);
    auto lab = KPL::IDOMColorSpaceLAB::create(factory(), 1, 1, 1, 0, 0, 0, -100, 100, -100, 100);
    EXPECT_EQ(caught([&] { checkRenderTargetColourSpace(lab); }).text, "Unsupported target color space for rendering");
    KPL::CKPLVector<KPL::KPLSysString> names = {"Spot"};
    // The inner DeviceN space is built just to take its tint transform, which the outer one,
    // created from colorant names, then uses with CMYK as its alternate space.
    auto deviceN = KPL::IDOMColorSpaceDeviceN::createFromColorantNames(
        factory(), names, cmyk(), KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(factory(), {[] {
            KPL::IDOMColorSpaceDeviceN::CColorantInfo i;
            i.name = "Spot";
            i.values = {0, 1, 0, 0};
            return i;
        }()}, cmyk(), nullptr)->getTintTransform(), nullptr);
    EXPECT_EQ(caught([&] { checkRenderTargetColourSpace(deviceN); }).code, 100);
}
