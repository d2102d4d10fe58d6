// Tiles on the GPU side of the output: GPU tile images copied into band
// buffers, and tile work items with the event their render call waits on.
#include <cstring>

#include "rendertestsupport.h"
#include "vkrscanlines.h"
#include "vkrtileworkitem.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// A host-readable 2 x 2 image of the format whose bytes are 0x10, 0x11, ...
// row by row (each row's own samples only).
KPL::shared_ptr<CVkRImage> filledImage(VkFormat format, uint32_t bytesPerPixel) {
    const CVulkanDevice& device = renderer().getDevice();
    auto image = KPL::makeObject<CVkRImage>(
        createVulkanImage(device, format, 2, 2, false, false, false, true, false, true, false), &device);
    auto mapping = KPL::makeObject<CVkRMappedImage>(&device, image);
    uint8_t value = 0x10;
    for (uint32_t r = 0; r < 2; ++r) {
        // Rows are stepped by the mapping's pitch, which may be larger than the two pixels of a
        // row. The widening to 64 bits comes before the product.
        uint8_t* row = static_cast<uint8_t*>(mapping->get().data) + uint64_t(r) * mapping->get().rowPitch;
        // The value runs on from row to row without counting padding: with four bytes a pixel the
        // first row holds 0x10 to 0x17 and the second 0x18 to 0x1F. The expected bytes in the band
        // test are worked out from this.
        for (uint32_t b = 0; b < 2 * bytesPerPixel; ++b) row[b] = value++;
    }
    return image;
}

// Polls with a timeout of 0. A signal that is found is also used up, so a second call tells
// whether there was another one. Finding none is still a successful call, which is why the return
// value is checked apart from the answer.
bool signalledNow(KPLSemaphore event) {
    bool signalled = false;
    EXPECT_TRUE(kplTimedWaitSemaphore(event, 0, signalled));
    return signalled;
}

}  // namespace

TEST(VornTileOutput, BandsByTheImageFormat) {
    struct CRow {
        const char* what;
        VkFormat format;
        uint32_t bytesPerPixel, bits, count, bands;
        int code;
        const char* text;
    };
    // The number of channels asked for and the number of buffers handed over are separate columns,
    // so that the two can disagree, as in the last row. An empty text means that the message is
    // not compared.
    const CRow rows[] = {
        {"gray 8", VK_FORMAT_R8_UNORM, 1, 8, 1, 1, 0, ""},
        {"gray 16", VK_FORMAT_R16_UNORM, 2, 16, 1, 1, 0, ""},
        {"four channels 8", VK_FORMAT_R8G8B8A8_UNORM, 4, 8, 4, 4, 0, ""},
        {"two of four channels 16", VK_FORMAT_R16G16B16A16_UNORM, 8, 16, 2, 2, 0, ""},
        {"gray into two bands", VK_FORMAT_R8_UNORM, 1, 8, 2, 2, 99,
         "Internal Error: Invalid number of destination components for single channel GPU image"},
        {"gray 16 into no band", VK_FORMAT_R16_UNORM, 2, 16, 0, 0, 99,
         "Internal Error: Invalid number of destination components for single channel GPU image"},
        {"four channels into five bands", VK_FORMAT_R8G8B8A8_UNORM, 4, 8, 5, 5, 99,
         "Internal Error: Invalid number of destination components for four channel GPU image"},
        {"four channels into no band", VK_FORMAT_R8G8B8A8_UNORM, 4, 8, 0, 0, 16, ""},
        {"8-bit gray read as 16 bits", VK_FORMAT_R8_UNORM, 1, 16, 1, 1, 100, ""},
        {"16-bit four channels read as 8 bits", VK_FORMAT_R16G16B16A16_UNORM, 8, 8, 4, 4, 100, ""},
        {"another format", VK_FORMAT_R32_SFLOAT, 4, 8, 1, 1, 100, ""},
        {"fewer bands than asked for", VK_FORMAT_R8_UNORM, 1, 8, 1, 0, 16, ""},
    };
    for (const CRow& r : rows) {
        SCOPED_TRACE(r.what);
        auto image = filledImage(r.format, r.bytesPerPixel);
        const uint32_t sample = r.bits / 8;
        // Bands of a 3 x 3 output; the tile lands at (1, 1).
        const uint32_t rowStride = 3 * sample;
        std::vector<KPL::CKPLSimpleBuffer> bands(r.bands);
        for (KPL::CKPLSimpleBuffer& band : bands) {
            // The bands are larger than the tile and filled with a marker, so that bytes outside
            // the tile, and whole bands after a refused call, can be seen to be untouched.
            band.resize(3 * rowStride);
            std::memset(band.data(), 0xEE, band.size());
        }
        const CCaught c = caught([&] {
            copyTileToBands(renderer().getDevice(), image, bands, 0, r.count, rowStride, false, true, {1, 1, 2, 2},
                            r.bits);
        });
        EXPECT_EQ(c.code, r.code);
        if (*r.text) EXPECT_EQ(c.text, r.text);
        // A refused call must not leave a half-written band: the arguments have to be judged
        // before the first byte is copied.
        if (r.code != 0) {
            for (const KPL::CKPLSimpleBuffer& band : bands)
                for (size_t i = 0; i < band.size(); ++i) EXPECT_EQ(band.data()[i], 0xEE);
            continue;
        }
        // Band k holds channel k complemented, 16-bit samples high byte first.
        for (uint32_t k = 0; k < r.count; ++k)
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < 2; ++x)
                    for (uint32_t b = 0; b < sample; ++b) {
                        // Position of the source byte in the image's running count. The pixel step
                        // is that of the whole pixel even if fewer channels are taken. For channel
                        // 2 of an 8-bit four-channel pixel at (1, 1) it is 8 + 4 + 2 = 14, so the
                        // byte is 0x1E and its complement 0xE1. For 16-bit samples 1 - b swaps the
                        // two bytes.
                        const uint32_t stored = y * 2 * r.bytesPerPixel + x * r.bytesPerPixel + k * sample +
                                                (sample == 2 ? 1 - b : b);
                        // The complement is computed as an int and comes out negative; the cast
                        // cuts it back to one byte. The 1 added to x and y is the tile's place in
                        // the output.
                        EXPECT_EQ(bands[k].data()[(1 + y) * rowStride + (1 + x) * sample + b], uint8_t(~(0x10 + stored)))
                            << k << " " << x << " " << y << " " << b;
                    }
        // Pixel (0, 0) lies outside the tile and keeps the marker. Rows that get here have at
        // least one band.
        EXPECT_EQ(bands[0].data()[0], 0xEE);
    }
    // An empty band is out of bounds.
    auto image = filledImage(VK_FORMAT_R8_UNORM, 1);
    // The number of bands is right but the buffer has no bytes, which gives 103, not the 16 of a
    // missing band.
    std::vector<KPL::CKPLSimpleBuffer> empty(1);
    EXPECT_EQ(caught([&] { copyTileToBands(renderer().getDevice(), image, empty, 0, 1, 3, false, false,
                                           {0, 0, 2, 2}, 8); })
                  .code,
              103);
}

// Whoever waits on the event would hang if a failing item did not signal, so the signal has to
// come on the failure path too.
TEST(VornTileWorkItem, AnItemWithoutItsPartsFailsAndStillSignals) {
    // Both rows share this event. Each must use up its own signal, or the next row would see a
    // leftover one.
    KPLSemaphore event = makeTileEvent();
    const CVkRColorantNames names{};
    CFrameBufferRenderSpec spec;
    struct CRow {
        const char* what;
        bool renderer, names;
    };
    const CRow rows[] = {{"no colorant list", true, false}, {"no renderer", false, true}};
    for (const CRow& r : rows) {
        SCOPED_TRACE(r.what);
        auto item = KPL::makeObject<CTileWorkItem>();
        EXPECT_FALSE(item->hasFailed());
        EXPECT_FALSE(item->isStopItem());
        // Renderer, names and spec are handed over as plain addresses and have to stay alive until
        // run() is done; here it runs on this thread, within their scope.
        item->renderer = r.renderer ? &renderer() : nullptr;
        item->colorantNames = r.names ? &names : nullptr;
        item->spec = &spec;
        item->event = event;
        item->run();  // nothing escapes the item
        EXPECT_TRUE(item->hasFailed());
        EXPECT_TRUE(signalledNow(event));
        EXPECT_FALSE(signalledNow(event)) << "signalled once";
    }
    // Without an event the item only records its failure.
    auto quiet = KPL::makeObject<CTileWorkItem>();
    quiet->run();
    EXPECT_TRUE(quiet->hasFailed());
    // The variable is passed by reference and comes back null, so a destroyed event cannot be used
    // again by mistake.
    destroyTileEvent(event);
    EXPECT_EQ(event, nullptr);
}

// The items get neither a colorant list nor a spec, so each one fails without rendering. What is
// tested is that the pool runs them all and that no signal is lost.
TEST(VornTileWorkItem, FiveItemsOnTheRenderPoolSignalFiveTimes) {
    KPLSemaphore event = makeTileEvent();
    std::vector<KPL::shared_ptr<CTileWorkItem>> items;
    for (int32_t k = 0; k < 5; ++k) {
        auto item = KPL::makeObject<CTileWorkItem>();
        item->renderer = &renderer();
        item->event = event;
        item->tileNumber = k + 1;
        // The list keeps the items for the checks after the waits. All fields are set before
        // queueing, since a pool thread may start on the item at once.
        items.push_back(item);
        renderer().getRenderThreadPool()->queueWorkItem(item, false);
    }
    // Signals are counted, not merged: items may finish before the first wait, and five waits
    // still return. They also have to come before the flags are read and the event destroyed,
    // because until then items may be running.
    for (int k = 0; k < 5; ++k) waitTileEvent(event);
    EXPECT_FALSE(signalledNow(event));
    for (const auto& item : items) EXPECT_TRUE(item->hasFailed()) << item->tileNumber;
    destroyTileEvent(event);
}
