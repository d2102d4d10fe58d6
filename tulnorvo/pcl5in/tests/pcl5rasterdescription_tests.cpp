// What a raster image is made of: the colour space, depth and decode array
// each pixel encoding gives, indices kept in the palette's indexed space,
// and strips of indices widened with the index of white.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "orvodevice.h"
#include "orvoimage.h"
#include "pcl5input.h"
#include "pcl5jobrun.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

struct Placed {
    KPL::shared_ptr<KPL::IDOMImage> image;
    uint32_t width = 0, height = 0;
    int32_t space = -1;         // of its frame
    uint32_t bits = 0;          // of its frame
    std::vector<uint8_t> rows;  // samples as they are, indices as indices
    std::vector<uint8_t> rgb;   // indices looked up in their space, else the samples
};

class Pcl5RasterDescriptionTest : public RootTest {
protected:
    void run(const std::string& bytes) {
        job = bytes;
        interpreter = runPcl5Job(f(), job, pages);
    }
    std::vector<uint8_t> read(KPL::shared_ptr<KPL::IImageFrame> frame) {
        const uint32_t stride = frame->getRawBytesPerRow();
        std::vector<uint8_t> rows(size_t(stride) * frame->getHeight());
        for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(rows.data() + size_t(y) * stride, stride);
        return rows;
    }
    // The images the last page's paths fill with, in page order.
    std::vector<Placed> images() {
        std::vector<Placed> out;
        if (!pages.empty()) walk(pages.back()->getFirstChild(), out);
        return out;
    }
    void walk(KPL::shared_ptr<KPL::IDOMNode> n, std::vector<Placed>& out) {
        for (; n; n = n->getNextSibling()) {
            if (auto* path = dynamic_cast<KPL::IDOMPathNode*>(n.get()))
                if (auto* brush = dynamic_cast<KPL::IDOMImageBrush*>(path->getFill().get())) {
                    Placed placed;
                    placed.image = brush->getImage();
                    KPL::shared_ptr<KPL::IImageFrame> frame = placed.image->getImageFrame(f());
                    placed.width = frame->getWidth();
                    placed.height = frame->getHeight();
                    placed.space = frame->getColorSpace()->getColorSpaceType();
                    placed.bits = frame->getBPC();
                    placed.rows = read(frame);
                    placed.rgb = placed.rows;
                    if (placed.space == KPL::eDOMColorSpaceIndexed)
                        placed.rgb = read(KPL::IDOMFilteredImage::createWithFilter(
                                              f(), placed.image, KPL::IDOMImageDeindexerFilter::create(f()))
                                              ->getImageFrame(f()));
                    out.push_back(std::move(placed));
                }
            walk(n->getFirstChild(), out);
        }
    }
    std::string job;
    std::unique_ptr<CPcl5Interpreter> interpreter;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += char(v);
    return out;
}

TEST_F(Pcl5RasterDescriptionTest, EachPixelEncodingTakesItsSpaceDepthAndDecode) {
    const std::vector<float> three = {0, 1, 0, 1, 0, 1};
    struct Case {
        const char* what;
        std::string palette;  // what comes before raster graphics start
        std::string rows;
        int32_t space;        // of the description
        uint8_t bits, components;
        std::vector<float> decode;
    };
    const Case cases[] = {
        // A set bit is black: one component mapped from 1 to 0.
        {"monochrome", "", E + "*b1W\xF0", KPL::eDOMColorSpaceDeviceGray, 1, 1, {1, 0}},
        {"direct RGB by pixel", E + "*v6W" + bytes({0, 3, 8, 8, 8, 8}), E + "*b3W\xFF\x00\x00",
         KPL::eDOMColorSpaceDeviceRGB, 8, 3, three},
        // The CMYK black the set-up installs is described by its three inks.
        {"direct CMY by pixel", E + "*v6W" + bytes({1, 3, 8, 8, 8, 8}), E + "*b3W\xFF\x00\x00",
         KPL::eDOMColorSpaceDeviceCMY, 8, 3, three},
        // One bit a primary.
        {"direct RGB by plane", E + "*v6W" + bytes({0, 2, 1, 1, 1, 1}), E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1W\x80",
         KPL::eDOMColorSpaceDeviceRGB, 1, 3, three},
        {"direct CMY by plane", E + "*v6W" + bytes({1, 2, 1, 1, 1, 1}), E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1W\x80",
         KPL::eDOMColorSpaceDeviceCMY, 1, 3, three},
        // Indices map to themselves over their range, at the packed depth.
        {"8-bit indices by pixel", E + "*v6W" + bytes({0, 1, 8, 8, 8, 8}), E + "*b1W\x03",
         KPL::eDOMColorSpaceIndexed, 8, 1, {0, 255}},
        {"2-bit indices by pixel", E + "*v6W" + bytes({0, 1, 2, 8, 8, 8}), E + "*b1W\x1B",
         KPL::eDOMColorSpaceIndexed, 2, 1, {0, 3}},
        {"3-bit indices by plane pack to 4", E + "*v6W" + bytes({0, 0, 3, 8, 8, 8}),
         E + "*b1V\x80" + E + "*b1V\x00" + E + "*b1W\x80", KPL::eDOMColorSpaceIndexed, 4, 1, {0, 15}},
        {"6-bit indices by plane pack to 8", E + "*v6W" + bytes({0, 0, 6, 8, 8, 8}),
         E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1W\x80",
         KPL::eDOMColorSpaceIndexed, 8, 1, {0, 255}},
        {"the simple CMY palette", E + "*r-3U", E + "*b1V\x80" + E + "*b1V\x80" + E + "*b1W\x00",
         KPL::eDOMColorSpaceIndexed, 4, 1, {0, 15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A declared width that is not whole bytes stays as declared.
        run(c.palette + E + "*r5S" + E + "*r1A" + c.rows + E + "*rC");
        const CPcl5Interpreter::RasterDescription& d = interpreter->rasterDescription();
        ASSERT_TRUE(d.colorSpace);
        EXPECT_EQ(d.colorSpace->getColorSpaceType(), c.space);
        EXPECT_EQ(int(d.bitsPerComponent), int(c.bits));
        EXPECT_EQ(int(d.components), int(c.components));
        EXPECT_EQ(d.decode, c.decode);
        EXPECT_EQ(d.width, 5);
        ASSERT_EQ(pages.size(), 1u);
        const std::vector<Placed> placed = images();
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(placed[0].width, 5u);
    }
}

TEST_F(Pcl5RasterDescriptionTest, IndicesStayIndicesOfThePalettesColours) {
    struct Case {
        const char* what;
        std::string palette;
        std::string rows;
        uint32_t bits;  // of the placed image
        std::vector<uint8_t> indices, rgb;
    };
    const Case cases[] = {
        // Indices 0, 1, 2, 3 by pixel: black, red, green, white.
        {"2 bits by pixel", E + "*v6W" + bytes({0, 1, 2, 8, 8, 8}), E + "*b1W\x1B", 2, {0x1B},
         {0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255}},
        // Plane i gives bit i: indices 4, 1, 2, 3 (blue, red, green, yellow), a byte each once decoded.
        {"3 planes", E + "*v6W" + bytes({0, 0, 3, 8, 8, 8}), E + "*b1V\x50" + E + "*b1V\x30" + E + "*b1W\x80", 8,
         {4, 1, 2, 3}, {0, 0, 255, 255, 0, 0, 0, 255, 0, 255, 255, 0}},
        // Cyan and magenta are blue, no ink white: the complements of RGB, saturated.
        {"the simple CMY palette", E + "*r-3U", E + "*b1V\xC0" + E + "*b1V\x80" + E + "*b1W\x20", 8, {3, 1, 4, 0},
         {0, 0, 255, 0, 255, 255, 255, 255, 0, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(c.palette + E + "*r4S" + E + "*r1A" + c.rows + E + "*rC");
        ASSERT_EQ(pages.size(), 1u);
        const std::vector<Placed> placed = images();
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(placed[0].space, KPL::eDOMColorSpaceIndexed);
        EXPECT_EQ(placed[0].bits, c.bits);
        EXPECT_EQ(placed[0].rows, c.indices);
        EXPECT_EQ(placed[0].rgb, c.rgb);
        EXPECT_EQ(placed[0].width, 4u);
    }
}

TEST_F(Pcl5RasterDescriptionTest, StripsWithoutADeclaredWidthAreAsWideAsTheMergedRow) {
    // 4776 units of room at 75 dpi: 49 pixels, a merged row of 7 bytes, 56 pixels; the data covers 2 bytes.
    setenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS", "0", 1);
    // Opaque white, so the rows are an image, not a stencil.
    run(E + "*v1N" + E + "*p2210x300Y" + E + "*r1A" + E + "*b2W" + bytes({0xFF, 0x00}) + E + "*b1W" + bytes({0x81}) + E + "*rB");
    unsetenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS");
    ASSERT_EQ(pages.size(), 1u);
    const std::vector<Placed> placed = images();
    ASSERT_EQ(placed.size(), 1u);
    // Shown to the widest valid width, black where bits are set.
    EXPECT_EQ(placed[0].width, 16u);
    EXPECT_EQ(placed[0].rows, (std::vector<uint8_t>{0x00, 0xFF, 0x7E, 0xFF}));
    // The strip under the crop and the decode holds whole merged rows.
    KPL::shared_ptr<KPL::IDOMImage> strip = placed[0].image;
    while (auto* filtered = dynamic_cast<KPL::IDOMFilteredImage*>(strip.get())) strip = filtered->getSourceImage();
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->getImageFrame(f())->getWidth(), 56u);
}

TEST_F(Pcl5RasterDescriptionTest, NarrowerIndexedStripsAreWidenedWithTheWhiteIndex) {
    // Strips of two pixels and then one of 8-bit indices over black, red, blue and a fourth entry.
    struct Case {
        const char* what;
        uint8_t fourth;  // gray of entry 3
        size_t images;
        std::vector<uint8_t> rgb;  // of the first image
    };
    const Case cases[] = {
        // Entry 3 is white: the second row ends in it.
        {"a white entry", 255, 1, {255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 255, 255}},
        // No entry is white: each strip is placed on its own, as wide as its data.
        {"no white entry", 128, 2, {255, 0, 0, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KPL::CKPLVector<uint8_t> table;
        for (int v : {0, 0, 0, 255, 0, 0, 0, 0, 255, int(c.fourth), int(c.fourth), int(c.fourth)}) table.push_back(uint8_t(v));
        KPL::shared_ptr<KPL::IDOMColorSpace> space =
            KPL::IDOMColorSpaceIndexed::createFromTable(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), table);
        ASSERT_TRUE(space);
        COrvoDevice device(f());
        CPCL5Image image;
        image.resolution = 300;
        image.width = image.height = 1;
        image.components = 1;
        image.decode = {0, 255};
        device.beginImage(image);
        for (const std::vector<uint8_t>& row : {std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{2}}) {
            CPCL5ImageStrip strip;
            strip.colorSpace = space;
            strip.bytes = row;
            strip.width = strip.validWidth = int32_t(row.size());
            strip.rows = 1, strip.bitsPerComponent = 8, strip.components = 1;
            device.addImageStrip(strip);
        }
        device.endImage();
        std::vector<Placed> placed;
        walk(device.currentPage()->getFirstChild(), placed);
        ASSERT_EQ(placed.size(), c.images);
        EXPECT_EQ(placed[0].rgb, c.rgb);
        if (c.images == 2) {
            EXPECT_EQ(placed[1].rgb, (std::vector<uint8_t>{0, 0, 255}));
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
