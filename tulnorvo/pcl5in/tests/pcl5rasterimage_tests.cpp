// Raster images through the device: strips that continue each other joined
// into one image, strips that do not kept apart, widths joined, and large
// rasters stored strip by strip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domderivedimages.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "pcl5input.h"
#include "pcl5jobrun.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

struct PlacedImage {
    KPL::shared_ptr<KPL::IDOMImage> image;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rows;  // as its frame decodes them
    bool stencil = false;       // the mask of a masked brush
};

class Pcl5RasterImageTest : public RootTest {
protected:
    void run(const std::string& job) {
        m_job = job;
        interpreter = runPcl5Job(f(), m_job, pages);
    }
    // The images the page's paths fill with, in page order; kinds the marks in order ('I' image, 'R' other).
    std::vector<PlacedImage> images(std::string* kinds = nullptr) {
        std::vector<PlacedImage> out;
        if (!pages.empty()) walk(pages.back()->getFirstChild(), out, kinds);
        return out;
    }
    void walk(KPL::shared_ptr<KPL::IDOMNode> n, std::vector<PlacedImage>& out, std::string* kinds) {
        for (; n; n = n->getNextSibling()) {
            KPL::PValue flag;
            if (auto* path = dynamic_cast<KPL::IDOMPathNode*>(n.get()); path && !n->getProperty("RopPaint", flag)) {
                auto* brush = dynamic_cast<KPL::IDOMImageBrush*>(path->getFill().get());
                if (kinds) *kinds += brush ? 'I' : 'R';
                if (brush) {
                    PlacedImage placed;
                    placed.image = brush->getImage();
                    placed.stencil = dynamic_cast<KPL::IDOMMaskedBrush*>(brush) != nullptr;
                    KPL::shared_ptr<KPL::IImageFrame> frame = placed.image->getImageFrame(f());
                    placed.width = frame->getWidth();
                    placed.height = frame->getHeight();
                    const uint32_t stride = frame->getRawBytesPerRow();
                    placed.rows.resize(size_t(stride) * placed.height);
                    for (uint32_t y = 0; y < placed.height; ++y)
                        frame->readScanLine(placed.rows.data() + size_t(y) * stride, stride);
                    out.push_back(std::move(placed));
                }
            }
            walk(n->getFirstChild(), out, kinds);
        }
    }
    std::string m_job;
    std::unique_ptr<CPcl5Interpreter> interpreter;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

// Transfers of unencoded rows.
std::string rows(const std::vector<std::string>& data) {
    std::string job;
    for (const std::string& row : data) job += E + "*b" + std::to_string(row.size()) + "W" + row;
    return job;
}

std::vector<uint8_t> complement(const std::vector<std::string>& data) {
    std::vector<uint8_t> out;
    for (const std::string& row : data)
        for (char c : row) out.push_back(uint8_t(~uint8_t(c)));
    return out;
}

TEST_F(Pcl5RasterImageTest, StripsThatContinueEachOtherAreOneImage) {
    // Two-byte rows at 300 dpi, a row one unit of the default 300 a inch; the cursor at (300, 300).
    const std::vector<std::string> first = {"\x81\x42", "\x24\x18", "\xF0\x0F"}, second = {"\x55\xAA", "\x33\xCC"};
    const std::string start = E + "*p300x300Y" + E + "*t300R" + E + "*r16S" + E + "*r1A" + rows(first);
    const std::string tail = E + "*r1A" + rows(second) + E + "*rB\f";
    struct Case {
        const char* what;
        std::string between;
        const char* marks;  // on the page, in order
        bool flattened = false;  // the second image under a print model a stencil cannot show
    } const cases[] = {
        // A command that ends raster graphics and moves nothing: the next image starts where the rows ended.
        {"continued", E + "&a+0C", "I"},
        {"a row's gap", E + "*p+1Y", "II"},
        // Rows count whole: half a row further is still where the rows end.
        {"half a row further", E + "&u600D" + E + "*p+1Y", "I"},
        {"one row back", E + "*p-1Y", "II"},
        {"another left edge", E + "*p+1X", "II"},
        {"the image ended", E + "*rB", "II"},
        {"the image ended after raster graphics", E + "&a+0C" + E + "*rB", "II"},
        {"another resolution", E + "&a+0C" + E + "*t150R", "II"},
        {"another paint", E + "*v1T", "II", true},
        {"another print model", E + "*l90O", "II", true},
        {"a mark between", E + "*c10a10b0P", "IRI"},
    };
    setenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS", "0", 1);
    // Under source transparency (the default) the rows are a stencil of their ones; opaque, a gray image.
    for (const bool stencil : {true, false}) {
        auto samples = [&](const std::vector<std::string>& data, bool image) {
            if (image) return complement(data);
            std::vector<uint8_t> ones;
            for (const std::string& row : data) ones.insert(ones.end(), row.begin(), row.end());
            return ones;
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stencil ? ", stencil" : ", opaque"));
            run((stencil ? "" : E + "*v1N") + start + c.between + tail);
            ASSERT_EQ(pages.size(), 1u);
            std::string marks;
            const std::vector<PlacedImage> placed = images(&marks);
            EXPECT_EQ(marks, c.marks);
            for (size_t k = 0; k < placed.size(); ++k) EXPECT_EQ(placed[k].stencil, stencil && !(k && c.flattened));
            if (std::string(c.marks) == "I") {
                ASSERT_EQ(placed.size(), 1u);
                EXPECT_NE(dynamic_cast<KPL::IDOMCompositeImage*>(placed[0].image.get()), nullptr);
                EXPECT_EQ(placed[0].width, 16u);
                EXPECT_EQ(placed[0].height, 5u);
                std::vector<std::string> all = first;
                all.insert(all.end(), second.begin(), second.end());
                EXPECT_EQ(placed[0].rows, samples(all, !stencil));
            } else {
                ASSERT_EQ(placed.size(), 2u);
                EXPECT_EQ(placed[0].rows, samples(first, !stencil));
                EXPECT_EQ(placed[1].rows, samples(second, !stencil || c.flattened));
            }
        }
    }
    // A move to where the rows ended keeps raster graphics on: the resolution command is not taken
    // and the rows go on in the same strip.
    for (const std::string& stay : {E + "*p+0Y", E + "*p+0X", E + "*p300X", E + "*p303Y"}) {
        SCOPED_TRACE(stay);
        run(start + stay + E + "*t150R" + tail);
        const std::vector<PlacedImage> placed = images();
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(dynamic_cast<KPL::IDOMCompositeImage*>(placed[0].image.get()), nullptr);
        EXPECT_EQ(placed[0].height, 5u);
    }
    // Joined, they are still one trivial image when small enough.
    unsetenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS");
    run(start + E + "*p+0Y" + tail);
    const std::vector<PlacedImage> placed = images();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_NE(dynamic_cast<KPL::IDOMTrivialImage*>(placed[0].image.get()), nullptr);
    EXPECT_EQ(placed[0].height, 5u);
}

TEST_F(Pcl5RasterImageTest, JoinedStripsWithoutADeclaredWidthTakeTheWidestRow) {
    // One-byte rows, then two-byte rows: the narrower rows are white past their data.
    const std::string job = E + "*t300R" + E + "*r1A" + rows({"\xF0", "\x81"}) + E + "*p+0Y" + E + "*r1A" +
                            rows({"\x0F\xAA"}) + E + "*rB\f";
    run(E + "*v1N" + job);
    std::vector<PlacedImage> placed = images();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].width, 16u);
    EXPECT_EQ(placed[0].rows, (std::vector<uint8_t>{0x0F, 0xFF, 0x7E, 0xFF, 0xF0, 0x55}));
    // In a stencil white is no ink.
    run(job);
    placed = images();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_TRUE(placed[0].stencil);
    EXPECT_EQ(placed[0].width, 16u);
    EXPECT_EQ(placed[0].rows, (std::vector<uint8_t>{0xF0, 0x00, 0x81, 0x00, 0x0F, 0xAA}));
}

TEST_F(Pcl5RasterImageTest, LargeRastersAreStoredStripByStrip) {
    // Letter width at 600 dpi in 24-bit RGB, 1200 rows: 18 MB of pixels.
    const uint32_t width = 5100, height = 1200;
    // Rows keep to the room on the A4 page: a declared width to the logical page's
    // right edge (56112 units), rows of no declared width to the sheet's, from the
    // logical page's left edge 1704 units in (57816 units).
    struct Case {
        const char* what;
        bool declared;
        uint32_t kept;
    } const cases[] = {{"declared size", true, 4676}, {"undeclared size", false, 4818}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string job = E + "*t600R" + E + "*v6W" + std::string("\0\3\0\x08\x08\x08", 6);
        if (c.declared) job += E + "*r" + std::to_string(width) + "S" + E + "*r" + std::to_string(height) + "T";
        job += E + "*r1A";
        std::vector<uint8_t> expected;
        std::string row(width * 3, '\0');
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width * 3; ++x) row[x] = char(uint8_t(x * 7 + y * 13 + (x * y >> 5)));
            job += E + "*b" + std::to_string(row.size()) + "W" + row;
            expected.insert(expected.end(), row.begin(), row.begin() + long(c.kept) * 3);
        }
        run(job + E + "*rB\f");
        const std::vector<PlacedImage> placed = images();
        ASSERT_EQ(placed.size(), 1u);
        EXPECT_EQ(placed[0].width, c.kept);
        EXPECT_EQ(placed[0].height, height);
        EXPECT_TRUE(placed[0].rows == expected);
        // No more than a strip of rows is held at once.
        EXPECT_GT(interpreter->device().largestStoredBlock(), 0u);
        EXPECT_LE(interpreter->device().largestStoredBlock(), (size_t(1) << 20) + width * 3);
        EXPECT_NE(dynamic_cast<KPL::IDOMCompositeImage*>(placed[0].image.get()), nullptr);
    }
}

TEST_F(Pcl5RasterImageTest, AFullColourPageAt600DpiKeepsEveryRow) {
    // Letter at 600 dpi in 24-bit RGB is 101 MB of pixels, past the 64 MiB an image once kept. Each row
    // one gray, sent as PackBits repeats. On the A4 page its rows keep to the logical page's 4676 columns.
    const uint32_t width = 5100, height = 6600, kept = 4676;
    std::string job = E + "*t600R" + E + "*v6W" + std::string("\0\3\0\x08\x08\x08", 6) + E + "*r" +
                      std::to_string(width) + "S" + E + "*r" + std::to_string(height) + "T" + E + "*p0x0Y" + E +
                      "*r1A" + E + "*b2M";
    auto gray = [](uint32_t y) { return char(uint8_t(y * 7 + (y >> 8))); };
    for (uint32_t y = 0; y < height; ++y) {
        std::string packed;
        for (size_t left = width * 3; left > 0;) {
            const size_t n = std::min<size_t>(128, left);
            packed += char(uint8_t(257 - n));
            packed += gray(y);
            left -= n;
        }
        job += E + "*b" + std::to_string(packed.size()) + "W" + packed;
    }
    run(job + E + "*rB\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::vector<PlacedImage> placed = images();
    ASSERT_EQ(placed.size(), 1u);
    ASSERT_EQ(placed[0].width, kept);
    ASSERT_EQ(placed[0].height, height);
    for (const uint32_t y : {0u, 4385u, 4386u, height - 1}) {
        const uint8_t* row = placed[0].rows.data() + size_t(y) * kept * 3;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(row) + size_t(kept - 1) * 3, 3), std::string(3, gray(y)))
            << y;
    }
}

// Rasters fit the room left on the page. At 75 dpi a raster pixel is 96 units; A4 portrait has a
// logical page 56112 units wide and 80568 below the top margin, landscape 80760 wide and 55920
// below it, on a sheet 59520 units wide. Rows are black: each case is checked by the size of its
// images, the source size kept afterwards and where the cursor ends.
TEST_F(Pcl5RasterImageTest, RastersKeepToTheRoomOnThePage) {
    auto image = [](int32_t bytes, int32_t rows) {
        std::string job;
        for (int32_t k = 0; k < rows; ++k)
            job += E + "*b" + std::to_string(bytes) + "W" + std::string(size_t(bytes), '\xFF');
        return job;
    };
    const int32_t kNotSet = Pcl5RasterSettings::kNotSet;
    struct Case {
        const char* what;
        std::string job;
        std::vector<std::pair<uint32_t, uint32_t>> sizes;  // of the images, in order
        int32_t width, height;                            // source size afterwards
        double end;                                       // the cursor's y, or x on a turned page
        bool turned = false;
    } const cases[] = {
        // 64 columns at the cursor with 32 of room to the logical page's edge: 32 kept, and kept for the
        // next image, which has room for all 64.
        {"width clipped at the edge", E + "*r64S" + E + "*r4T" + E + "*p2210x300Y" + E + "*r1A" + image(8, 4) +
             E + "*rB" + E + "*p0x300Y" + E + "*r1A" + image(8, 4) + E + "*rB",
         {{32, 4}, {32, 4}}, 32, 4, 7200 + 4 * 96},
        // Exactly the room: nothing lost.
        {"width that fits", E + "*r64S" + E + "*r4T" + E + "*p2082x300Y" + E + "*r1A" + image(8, 4) + E + "*rB",
         {{64, 4}}, 64, 4, 7200 + 4 * 96},
        // Start mode 0 starts at the logical page's edge, with all of its width.
        {"width from the margin", E + "*r64S" + E + "*r4T" + E + "*p2210x300Y" + E + "*r0A" + image(8, 4) + E + "*rB",
         {{64, 4}}, 64, 4, 7200 + 4 * 96},
        // Six rows of room down the page: the declared 16 are 6, the surplus rows dropped.
        {"height clipped at the bottom", E + "*r16S" + E + "*r16T" + E + "*p300x3333Y" + E + "*r1A" + image(2, 16) +
             E + "*rB",
         {{16, 6}}, 16, 6, 80568},
        // Rows of no declared width keep to the sheet's edge, in whole bytes: 4776 units, 49 pixels, 7 bytes.
        {"rows of no declared width", E + "*p2210x300Y" + E + "*r1A" + image(12, 2) + E + "*rB", {{56, 2}}, kNotSet,
         kNotSet, 7200 + 2 * 96},
        // A scaled start keeps its source size (to 960 decipoints across, rows 1.625 times as tall).
        {"scaled", E + "*r64S" + E + "*r4T" + E + "*t960H" + E + "*p2210x300Y" + E + "*r3A" + image(8, 4) + E + "*rB",
         {{64, 4}}, 64, 4, 7200 + 4 * 96 * 1.625},
        // A side of 0 leaves no area: no image, and with a height each row moves the cursor a row.
        {"source width 0", E + "*r0S" + E + "*p300x300Y" + E + "*r1A" + image(8, 4) + E + "*rB", {}, 0, kNotSet,
         7200 + 4 * 96},
        {"source height 0", E + "*r0T" + E + "*p300x300Y" + E + "*r1A" + image(8, 4) + E + "*rB", {}, kNotSet, 0, 7200},
        // No room at the right edge: nothing drawn, and a width of 0 from then on.
        {"no room", E + "*r64S" + E + "*p2338x300Y" + E + "*r1A" + image(8, 2) + E + "*rB" + E + "*p0x300Y" + E +
             "*r1A" + image(8, 2) + E + "*rB",
         {}, 0, kNotSet, 7200 + 2 * 96},
        // Landscape, presentation 3: rows run along the sheet's width from the top margin plus the cursor's
        // y and advance backwards along x: 8 rows of room to the logical page's left edge, then 8 columns
        // to the sheet's edge.
        {"turned page, height", E + "&l1O" + E + "*r16S" + E + "*r16T" + E + "*p32x0Y" + E + "*r1A" + image(2, 16) +
             E + "*rB",
         {{16, 8}}, 16, 8, 0, true},
        {"turned page, width", E + "&l1O" + E + "*r16S" + E + "*r16T" + E + "*p1000x2298Y" + E + "*r1A" +
             image(2, 16) + E + "*rB",
         {{8, 16}}, 8, 16, 24000 - 16 * 96, true},
        // Presentation 0 keeps the rows on the landscape logical page: 12 columns and 5 rows of room.
        {"landscape, presentation 0", E + "&l1O" + E + "*r0F" + E + "*r16S" + E + "*r16T" + E + "*p3317x2310Y" +
             E + "*r1A" + image(2, 16) + E + "*rB",
         {{12, 5}}, 12, 5, 55920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(E + "*t75R" + c.job);
        EXPECT_EQ(interpreter->rasterSettings().width, c.width);
        EXPECT_EQ(interpreter->rasterSettings().height, c.height);
        EXPECT_NEAR(c.turned ? interpreter->cursor().x : interpreter->cursor().y, c.end, 1e-6);
        run(E + "*t75R" + c.job + "\f");
        ASSERT_EQ(pages.size(), 1u);
        const std::vector<PlacedImage> placed = images();
        ASSERT_EQ(placed.size(), c.sizes.size());
        for (size_t k = 0; k < placed.size(); ++k) {
            EXPECT_EQ(placed[k].width, c.sizes[k].first) << k;
            EXPECT_EQ(placed[k].height, c.sizes[k].second) << k;
        }
    }
    // The image starts at its margin, and the cursor with it: the logical page's edge for start mode 0,
    // the cursor for mode 1; a turned page's margin is 1200 units in across the sheet for mode 0. An
    // explicit start whose transfers carried no data puts the cursor back across; an implicit one does not.
    const struct {
        std::string job;
        double x, y;
    } starts[] = {{E + "*p300x300Y" + E + "*r0A" + image(2, 1), 0, 7200 + 96},
                  {E + "*p300x300Y" + E + "*r1A" + image(2, 1), 7200, 7200 + 96},
                  {E + "&l1O" + E + "*p300x300Y" + E + "*r0A" + image(2, 1), 7200 - 96, 1200 - 3600},
                  {E + "*p300x300Y" + E + "*r0A" + image(0, 2), 7200, 7200 + 2 * 96},
                  {E + "*p300x300Y" + E + "*r0A" + E + "*b2Y", 7200, 7200 + 2 * 96},
                  {E + "*p300x300Y" + image(0, 2), 0, 7200 + 2 * 96}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.job);
        run(E + "*t75R" + E + "*r16S" + start.job + E + "*rB");
        EXPECT_NEAR(interpreter->cursor().x, start.x, 1e-6);
        EXPECT_NEAR(interpreter->cursor().y, start.y, 1e-6);
    }
}
}  // namespace
}  // namespace TulnOrvo::test
