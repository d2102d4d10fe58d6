// Raster images over whole jobs: blank rows up to a declared height, rows
// whose later planes never came, Y offsets outside raster graphics, the
// transfer limit, adaptive blocks by plane, the settings commands' limits
// and the colours of direct CMY and one-bit indexed rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "domdump.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "pcl5input.h"
#include "pcl5jobrun.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5RasterEndsTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        return runPcl5Job(f(), *jobs.back(), pages);
    }
    // The samples of the first image on the last page, a stencil's given as
    // the gray samples of the image it stands for; empty without one.
    std::vector<uint8_t> imageRows(uint32_t& w, uint32_t& h) {
        std::vector<uint8_t> rows;
        w = h = 0;
        if (pages.empty()) return rows;
        KPL::shared_ptr<KPL::IDOMNode> first = pages.back()->getFirstChild();
        if (KPL::objectCast<KPL::IDOMGroup>(first)) {
            KPL::PValue flag;
            for (first = first->getFirstChild(); first && !first->getProperty("RopSource", flag);)
                first = first->getNextSibling();
        }
        auto* node = dynamic_cast<KPL::IDOMPathNode*>(first.get());
        auto* brush = node ? dynamic_cast<KPL::IDOMImageBrush*>(node->getFill().get()) : nullptr;
        if (!brush) return rows;
        KPL::shared_ptr<KPL::IDOMImage> image = brush->getImage();
        KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f());
        // Indices are given as the colours of their space.
        if (frame->getColorSpace()->getColorSpaceType() == KPL::eDOMColorSpaceIndexed) {
            image = KPL::IDOMFilteredImage::createWithFilter(f(), image, KPL::IDOMImageDeindexerFilter::create(f()));
            frame = image->getImageFrame(f());
        }
        w = frame->getWidth();
        h = frame->getHeight();
        const uint32_t stride = frame->getRawBytesPerRow();
        rows.resize(size_t(stride) * h);
        for (uint32_t y = 0; y < h; ++y) frame->readScanLine(rows.data() + size_t(y) * stride, stride);
        rows = eightBitColour(rows, frame);
        if (dynamic_cast<KPL::IDOMMaskedBrush*>(brush))
            for (uint8_t& b : rows) b = uint8_t(~b);
        return rows;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

// One raster row at the default 75 dpi, in PCL units.
constexpr double kRow = 7200.0 / 75;

TEST_F(Pcl5RasterEndsTest, DeclaredHeightEndsInBlankRows) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<uint8_t> rows;  // gray samples, 0 black
        uint32_t height;            // image rows, 0 no image
        double advance;             // cursor rows
    };
    const std::vector<Case> cases = {
        {"two rows of five", E + "*r8S" + E + "*r5T" + E + "*r1A" + E + "*b1W\xFF" + E + "*b1W\x0F" + E + "*rB",
         {0x00, 0xF0, 0xFF, 0xFF, 0xFF}, 5, 5},
        {"ended by text", E + "*r8S" + E + "*r3T" + E + "*r1A" + E + "*b1W\x0F" + "A", {0xF0, 0xFF, 0xFF}, 3, 3},
        {"a full image", E + "*r8S" + E + "*r2T" + E + "*r1A" + E + "*b1W\xFF" + E + "*b1W\x0F" + E + "*rB",
         {0x00, 0xF0}, 2, 2},
        // No data: blank rows only.
        {"no rows", E + "*r8S" + E + "*r4T" + E + "*r1A" + E + "*rB", {0xFF, 0xFF, 0xFF, 0xFF}, 4, 4},
        // A move to where the end leaves the cursor keeps raster graphics on: the padded rows count.
        {"a move to the padded end", E + "*r8S" + E + "*r5T" + E + "*r1A" + E + "*b1W\xFF" + E + "*p20Y" + E +
                                         "*b1W\x0F" + E + "*rB",
         {0x00, 0xF0, 0xFF, 0xFF, 0xFF}, 5, 5},
        // Without a declared height the image ends with its data.
        {"no declared height", E + "*r8S" + E + "*r1A" + E + "*b1W\xFF" + E + "*rB", {0x00}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i = run(E + "*p0x0Y" + c.body);
        // A character's advance is across: the rows alone move the cursor down.
        EXPECT_DOUBLE_EQ(i->cursor().y, c.advance * kRow);
        ASSERT_EQ(pages.size(), 1u);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(imageRows(w, h), c.rows);
        EXPECT_EQ(h, c.height);
    }
}

TEST_F(Pcl5RasterEndsTest, RowsWhoseLaterPlanesNeverCame) {
    // Two planes indexed by plane: indices 0 black, 1 red, 2 green, 3 white.
    const std::string planes = E + "*v6W" + std::string("\x00\x00\x02\x08\x08\x08", 6) + E + "*r4S";
    const std::vector<uint8_t> redBlack = {255, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> black(12, 0);
    auto rows = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* what;
        std::string body;
        std::vector<uint8_t> rows;
        uint32_t height;
    };
    const std::vector<Case> cases = {
        // Without a declared height the missing plane is zero and the row is kept.
        {"end", E + "*r1A" + E + "*b1V\xA0" + E + "*rC", redBlack, 1},
        // With one the row is dropped; the image's rows are blank.
        {"end, declared height", E + "*r2T" + E + "*r1A" + E + "*b1V\xA0" + E + "*rC", rows({black, black}), 2},
        // A Y offset completes the row first, then gives every blank row it asks for.
        {"Y offset", E + "*r1A" + E + "*b1V\xA0" + E + "*b2Y" + E + "*rC", rows({redBlack, black, black}), 3},
        // With a declared height the first blank row takes the partial row's place.
        {"Y offset, declared height", E + "*r3T" + E + "*r1A" + E + "*b1V\xA0" + E + "*b2Y" + E + "*rC",
         rows({black, black, black}), 3},
        // Under delta row a missing plane repeats its seed: plane 1 of the row before.
        {"delta row seed", E + "*r1A" + E + "*b3M" + E + std::string("*b2V\x00\xA0", 6) + E + std::string("*b2W\x00\x50", 6) + E + "*b0V" + E + "*rC",
         rows({{255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0}, {255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0}}), 2},
        // An empty delta row transfer of a whole row repeats the row before with all its planes.
        {"delta row repeat", E + "*r1A" + E + "*b3M" + E + std::string("*b2V\x00\xA0", 6) + E +
                                 std::string("*b2W\x00\x50", 6) + E + "*b0W" + E + "*rC",
         rows({{255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0}, {255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0}}), 2},
        // A Y offset's blank row is what the next one repeats.
        {"delta row repeat after a Y offset", E + "*r1A" + E + "*b3M" + E + std::string("*b2V\x00\xA0", 6) + E +
                                                  std::string("*b2W\x00\x50", 6) + E + "*b1Y" + E + "*b0W" + E + "*rC",
         rows({{255, 0, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0}, black, black}), 3},
        // An adaptive block by plane holds rows of its plane alone, the transfer a row transfer.
        {"adaptive by plane transfer", E + "*r1A" + E + "*b5M" + E + std::string("*b7V\x00\x00\x01\xA0\x05\x00\x01", 11) +
                                           E + "*rC",
         rows({redBlack, redBlack}), 2},
        {"adaptive by row transfer", E + "*r1A" + E + "*b5M" + E + std::string("*b7W\x00\x00\x01\xA0\x04\x00\x01", 11) +
                                         E + "*rC",
         rows({redBlack, black}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run(planes + c.body);
        ASSERT_EQ(pages.size(), 1u);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(imageRows(w, h), c.rows);
        EXPECT_EQ(h, c.height);
    }
}

TEST_F(Pcl5RasterEndsTest, YOffsetOutsideRasterGraphicsStartsThem) {
    // A macro runs the Y offset outside raster graphics: its blank rows start them, as row
    // transfers would, and the row after them lies below them.
    const std::string macro = E + "&f5Y" + E + "&f0X" + E + "*b3Y" + E + "*b1W\xFF" + E + "*rB" + E + "&f1X";
    std::unique_ptr<CPcl5Interpreter> i = run(E + "*p0x0Y" + macro + E + "&f5Y" + E + "&f2X");
    EXPECT_DOUBLE_EQ(i->cursor().y, 4 * kRow);
    ASSERT_EQ(pages.size(), 1u);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(h, 4u);
    // In an empty raster area each row, blank or not, moves the cursor a row.
    i = run(E + "*p0x0Y" + E + "*r0S" + macro + E + "&f5Y" + E + "&f2X");
    EXPECT_DOUBLE_EQ(i->cursor().y, 4 * kRow);
    // A Y offset of 0 does nothing, not even start raster graphics.
    const std::string zero = E + "&f6Y" + E + "&f0X" + E + "*b0Y" + E + "&f1X";
    i = run(E + "*p0x0Y" + zero + E + "&f6Y" + E + "&f2X");
    EXPECT_NE(i->parseMode(), uint32_t(kPcl5ModeRaster));
    EXPECT_DOUBLE_EQ(i->cursor().y, 0);
}

TEST_F(Pcl5RasterEndsTest, TransfersTakeAtMost32767Bytes) {
    // The bytes past the count's limit are the job's again: here a rectangle after the row.
    const std::string rule = E + "*c10a10b0P";
    for (const char* command : {"W", "V"}) {
        SCOPED_TRACE(command);
        run(E + "*p0x0Y" + E + "*r8S" + E + "*r1A" + E + "*b" + std::to_string(32767 + rule.size()) + command +
            "\xFF" + std::string(32766, '\0') + rule);
        ASSERT_EQ(pages.size(), 1u);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{0x00}));
        const std::string dump(KPL::dumpDOMTree(pages[0].get()));
        // The image, then the rectangle's path.
        size_t paths = 0;
        for (size_t at = dump.find("Path fill"); at != std::string::npos; at = dump.find("Path fill", at + 1)) ++paths;
        EXPECT_EQ(paths, 2u) << dump.substr(0, 2000);
    }
}

TEST_F(Pcl5RasterEndsTest, AdaptiveBlockEndedByAnUnknownCommandLeavesABlankSeed) {
    // Row FF, then command 6 ends the block; the next block's empty delta row repeats a blank seed.
    run(E + "*r8S" + E + "*r1A" + E + "*b5M" + E + std::string("*b7W\x00\x00\x01\xFF\x06\x00\x00", 11) + E +
        std::string("*b3W\x03\x00\x00", 7) + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{0x00, 0xFF}));
    // Without the unknown command the delta row repeats the row.
    run(E + "*r8S" + E + "*r1A" + E + "*b5M" + E + std::string("*b4W\x00\x00\x01\xFF", 8) + E +
        std::string("*b3W\x03\x00\x00", 7) + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{0x00, 0x00}));
}

TEST_F(Pcl5RasterEndsTest, SettingsTakeTheirLimits) {
    struct Case {
        std::string job;
        std::function<double(const Pcl5RasterSettings&)> get;
        double value;
    };
    const auto res = [](const Pcl5RasterSettings& s) { return double(s.resolution); };
    const auto method = [](const Pcl5RasterSettings& s) { return double(s.compression); };
    const Case cases[] = {
        {E + "*t150R", res, 150}, {E + "*t250R", res, 300}, {E + "*t601R", res, 600}, {E + "*t74R", res, 75},
        {E + "*t76R", res, 100},  {E + "*t301R", res, 600}, {E + "*t-5R", res, 600},
        // Destination sides in decipoints, at most 32767, ten PCL units each; negative ones ignored.
        {E + "*t40000H", [](const Pcl5RasterSettings& s) { return s.destWidth; }, 327670},
        {E + "*t10V" + E + "*t-3V", [](const Pcl5RasterSettings& s) { return s.destHeight; }, 100},
        // Source sides: the magnitude, at most 32767.
        {E + "*r-40S", [](const Pcl5RasterSettings& s) { return double(s.width); }, 40},
        {E + "*r99999T", [](const Pcl5RasterSettings& s) { return double(s.height); }, 32767},
        // Methods 0 to 3 and 5, truncated; others keep the method.
        {E + "*b3M" + E + "*b4M", method, 3}, {E + "*b2M" + E + "*b9M", method, 2}, {E + "*b5.7M", method, 5},
        // Presentation 0 and 3 only.
        {E + "*r0F" + E + "*r2F", [](const Pcl5RasterSettings& s) { return double(s.presentation); }, 0},
        // While an image is started they do nothing.
        {E + "*r1A" + E + "*t300R", res, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        std::unique_ptr<CPcl5Interpreter> i = run(c.job);
        EXPECT_DOUBLE_EQ(c.get(i->rasterSettings()), c.value);
    }
    // Start modes above 3 start as mode 0: the rows at the margin, not at the cursor (mode 1).
    for (const char* mode : {"0", "5", "-4", "1"}) {
        SCOPED_TRACE(mode);
        std::unique_ptr<CPcl5Interpreter> i =
            run(E + "*p300x0Y" + E + "*r8S" + E + "*r" + mode + "A" + E + "*b1W\xFF" + E + "*rB");
        EXPECT_DOUBLE_EQ(i->cursor().x, mode == std::string("1") ? 300 * 24 : 0);
    }
}

TEST_F(Pcl5RasterEndsTest, DirectCmyByPixelArrivesAsCmyk) {
    // Eight bits a primary, by pixel, in CMY: cyan then magenta, each pixel's black sample 0.
    run(E + "*v6W" + std::string("\x01\x03\x08\x08\x08\x08", 6) + E + "*r2S" + E + "*r1A" + E +
        std::string("*b6W\xFF\x00\x00\x00\xFF\x00", 10) + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{255, 0, 0, 0, 0, 255, 0, 0}));
    EXPECT_EQ(w, 2u);
    EXPECT_EQ(h, 1u);
    // In RGB the same rows stay three samples a pixel.
    run(E + "*v6W" + std::string("\x00\x03\x08\x08\x08\x08", 6) + E + "*r2S" + E + "*r1A" + E +
        std::string("*b6W\xFF\x00\x00\x00\xFF\x00", 10) + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{255, 0, 0, 0, 255, 0}));
}

TEST_F(Pcl5RasterEndsTest, OneBitIndicesTakeThePalettesColours) {
    // Index 0 green and index 1 red: ones red, zeros green, by pixel and by plane alike.
    const std::string program = E + "*v0a255b0c0I" + E + "*v255a0b0c1I";
    const std::vector<uint8_t> redGreen = {255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 255, 0};
    for (const char* encoding : {"\x01", "\x00"}) {
        SCOPED_TRACE(int(encoding[0]));
        run(E + "*v6W" + std::string("\x00", 1) + std::string(encoding, 1) + std::string("\x01\x08\x08\x08", 4) +
            program + E + "*r4S" + E + "*r1A" + E + "*b1W\xC0" + E + "*rC");
        ASSERT_EQ(pages.size(), 1u);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(imageRows(w, h), redGreen);
    }
    // Under the default entries, white and black, the ones stay a mask of ink.
    run(E + "*v6W" + std::string("\x00\x01\x01\x08\x08\x08", 6) + E + "*r4S" + E + "*r1A" + E + "*b1W\xC0" +
        E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(imageRows(w, h), (std::vector<uint8_t>{0x3F}));
}

TEST_F(Pcl5RasterEndsTest, DirectCmyByPlaneArrivesAsCmyk) {
    // One bit a primary, by plane: pixel 0 has plane 0's bit, pixel 1 plane 2's.
    const std::string planes = E + "*b1V\x80" + E + "*b1V" + std::string("\x00", 1) + E + "*b1W\x40";
    struct Case {
        char space;
        std::vector<uint8_t> samples;
    };
    const Case cases[] = {
        {'\x01', {255, 0, 0, 0, 0, 0, 255, 0}},  // cyan, then yellow, black 0
        {'\x00', {255, 0, 0, 0, 0, 255}},        // red, then blue
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.space));
        run(E + "*v6W" + std::string(1, c.space) + std::string("\x02\x01\x01\x01\x01", 5) + E + "*r2S" + E +
            "*r1A" + planes + E + "*rC");
        ASSERT_EQ(pages.size(), 1u);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(imageRows(w, h), c.samples);
        EXPECT_EQ(w, 2u);
        EXPECT_EQ(h, 1u);
    }
}

TEST_F(Pcl5RasterEndsTest, NarrowerCmykRowsAreWidenedWithWhite) {
    // Without a declared width, a one-pixel row continuing a two-pixel image in CMY.
    run(E + "*v6W" + std::string("\x01\x03\x08\x08\x08\x08", 6) + E + "*r1A" + E +
        std::string("*b6W\xFF\x00\x00\x00\xFF\x00", 10) + E + "*t0K" + E + std::string("*b3W\x00\x00\xFF", 7) +
        E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> rows = imageRows(w, h);
    ASSERT_EQ(w, 2u);
    ASSERT_EQ(h, 2u);
    EXPECT_EQ(rows, (std::vector<uint8_t>{255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0}));
}

TEST_F(Pcl5RasterEndsTest, RowCutShortByTheEndOfTheJobIsNoRow) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<uint8_t> rows;  // gray samples, 0 black
        uint32_t height;            // image rows, 0 no image
        double advance;             // cursor rows
    };
    const std::vector<Case> cases = {
        {"no declared height", E + "*r8S" + E + "*r1A" + E + "*b1W\xFF" + E + "*b3W\x0F", {0x00}, 1, 1},
        // The declared height pads with a blank row in its place.
        {"declared height", E + "*r8S" + E + "*r2T" + E + "*r1A" + E + "*b1W\xFF" + E + "*b3W\x0F", {0x00, 0xFF}, 2,
         2},
        {"a run-length pair cut short", E + "*r8S" + E + "*r1A" + E + "*b1W\xFF" + E + "*b1m2W\x00", {0x00}, 1, 1},
        {"a plane cut short", E + "*r8S" + E + "*r1A" + E + "*b1W\xFF" + E + "*b2V\x0F", {0x00}, 1, 1},
        {"the first row", E + "*r8S" + E + "*r1A" + E + "*b2W\x0F", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CPcl5Interpreter> i = run(E + "*p0x0Y" + c.body);
        EXPECT_DOUBLE_EQ(i->cursor().y, c.advance * kRow);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(imageRows(w, h), c.rows);
        EXPECT_EQ(h, c.height);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
