// The emulation's colour and print-model commands over whole jobs: area
// fills with their paints and clipping, the pattern cells handed to the
// device, transparency and the logical operation, the reference point,
// the monochrome print mode and the printer reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domdump.h"
#include "dombrush.h"
#include "domcolorspace.h"
#include "domderivedimages.h"
#include "domimagefilters.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "orvopaint.h"
#include "pcl5input.h"
#include "pcl5jobrun.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5MarksTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        return runPcl5Job(f(), *jobs.back(), pages);
    }
    // The job's last page.
    std::string page(CPcl5Interpreter&) {
        return pages.empty() ? std::string() : std::string(KPL::dumpDOMTree(pages.back().get()));
    }
    // The rows of the current pattern cell as the device's image decodes them.
    std::vector<uint8_t> cellRows(CPcl5Interpreter& i) {
        const Pcl5PaintRecord& paint = i.device().painter().lastFillPaint();
        std::vector<uint8_t> rows;
        if (!paint.image) return rows;
        KPL::shared_ptr<KPL::IImageFrame> frame = paint.image->getImageFrame(f());
        const uint32_t stride = frame->getRawBytesPerRow();
        rows.resize(size_t(stride) * frame->getHeight());
        for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(rows.data() + size_t(y) * stride, stride);
        return rows;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

std::vector<uint8_t> words(std::initializer_list<uint16_t> rows) {
    std::vector<uint8_t> out;
    for (uint16_t r : rows) out.push_back(uint8_t(r >> 8)), out.push_back(uint8_t(r));
    return out;
}

TEST_F(Pcl5MarksTest, PatternCellsReachTheDeviceAsTheirBitmaps) {
    const std::string box = E + "*c32a32b";
    struct Case {
        std::string select;
        int32_t width, height;
        std::vector<uint8_t> rows;
    };
    const Case cases[] = {
        {E + "*c1g2P", 8, 16, {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}},
        {E + "*c5g2P", 8, 8, {0, 0, 4, 0, 0, 0, 0x40, 0}},
        {E + "*c15g2P", 8, 8, {0, 0, 6, 6, 0, 0, 0x60, 0x60}},
        {E + "*c30g2P", 8, 8, {0x40, 0x04, 0x0E, 0x0E, 0x04, 0x40, 0xE0, 0xE0}},
        {E + "*c50g2P", 8, 8, {0x44, 0x0E, 0x5F, 0x0E, 0x44, 0xE0, 0xF5, 0xE0}},
        {E + "*c70g2P", 8, 8, {0xEE, 0x1F, 0x1F, 0x1F, 0xEE, 0xF1, 0xF1, 0xF1}},
        {E + "*c90g2P", 8, 8, {0xFF, 0xBF, 0x1F, 0xBF, 0xFF, 0xFB, 0xF1, 0xFB}},
        {E + "*c1g3P", 16, 16, words({0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0, 0, 0, 0, 0, 0, 0})},
        {E + "*c2g3P", 16, 16, std::vector<uint8_t>(16, 0x01) /* replaced below */},
        {E + "*c3g3P", 16, 16, words({0x8001, 0x0003, 0x0006, 0x000C, 0x0018, 0x0030, 0x0060, 0x00C0, 0x0180, 0x0300,
                                      0x0600, 0x0C00, 0x1800, 0x3000, 0x6000, 0xC000})},
        {E + "*c4g3P", 16, 16, words({0x8001, 0xC000, 0x6000, 0x3000, 0x1800, 0x0C00, 0x0600, 0x0300, 0x0180, 0x00C0,
                                      0x0060, 0x0030, 0x0018, 0x000C, 0x0006, 0x0003})},
        {E + "*c5g3P", 16, 16, words({0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0xFFFF, 0xFFFF, 0x0180,
                                      0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180})},
        {E + "*c6g3P", 16, 16, words({0x8001, 0xC003, 0x6006, 0x300C, 0x1818, 0x0C30, 0x0660, 0x03C0, 0x0180, 0x03C0,
                                      0x0660, 0x0C30, 0x1818, 0x300C, 0x6006, 0xC003})},
        // A user pattern with its resolutions, 16 x 2 cells.
        {E + "*c9G" + E + "*c16W" + std::string("\x00\x00\x01\x00\x00\x02\x00\x10\x00\x96\x00\x96\x12\x34\x56\x78", 16) +
             E + "*c4P",
         16, 2, {0x12, 0x34, 0x56, 0x78}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.select);
        if (c.select == E + "*c2g3P") c.rows = words({0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180,
                                                      0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180, 0x0180});
        auto i = run(E + "*p300x300Y" + box + c.select);
        const Pcl5PaintRecord& paint = i->device().painter().lastFillPaint();
        EXPECT_EQ(paint.kind, 4);
        EXPECT_EQ(paint.width, c.width);
        EXPECT_EQ(paint.height, c.height);
        EXPECT_EQ(paint.bitsPerComponent, 1);
        EXPECT_EQ(cellRows(*i), c.rows);
        EXPECT_NE(page(*i).find("TilingPattern"), std::string::npos) << page(*i);
    }
    // The user pattern's 150 dpi reach the record.
    auto i = run(E + "*c9G" + E + "*c16W" + std::string("\x00\x00\x01\x00\x00\x02\x00\x10\x00\x96\x00\x4b\x12\x34\x56\x78", 16) +
                 box + E + "*c4P");
    EXPECT_EQ(i->device().painter().lastFillPaint().xResolution, 150);
    EXPECT_EQ(i->device().painter().lastFillPaint().yResolution, 75);
}

TEST_F(Pcl5MarksTest, AreaFillPaintsAndClipping) {
    struct Case {
        const char* name;
        std::string bytes;
        bool marked;
        int32_t kind;
        const char* dump;  // a part of the page's dump, or none
    };
    const std::string at = E + "*p300x300Y";
    const Case cases[] = {
        {"black", at + E + "*c30a30b0P", true, 0, "SolidColor(DeviceGray)"},
        {"erase", at + E + "*c30a30b1P", true, 1, nullptr},
        // A white foreground fills white in type 0; 9 is type 0.
        {"white foreground", at + E + "*v0S" + E + "*c30a30b0P", true, 1, nullptr},
        {"type 9", at + E + "*r3U" + E + "*v4S" + E + "*c30a30b9P", true, 0, "SolidColor(DeviceRGB)"},
        {"shading 0", at + E + "*c0g30a30b2P", true, 2, nullptr},
        {"shading 100", at + E + "*c100g30a30b2P", true, 0, nullptr},
        {"unknown cross-hatch", at + E + "*c7g30a30b3P", true, 3, nullptr},
        {"unknown user pattern", at + E + "*c7g30a30b4P", true, 3, nullptr},
        // Right of the logical page (2400 PCL units on Letter): nothing.
        {"right of the page", E + "*p2500x300Y" + E + "*c300a30b0P", false, 0, nullptr},
        {"no width", at + E + "*c0a30b0P", false, 0, nullptr},
        // Clipped to the logical page's right edge.
        {"clipped", E + "*p2000x300Y" + E + "*c3000a30b0P", true, 0, "L 57600,7200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto i = run(E + "&l2A" + E + "&l0E" + c.bytes);
        EXPECT_EQ(!pages.empty(), c.marked);
        if (!c.marked) continue;
        EXPECT_EQ(i->device().painter().lastFillPaint().kind, c.kind);
        if (c.dump) { EXPECT_NE(page(*i).find(c.dump), std::string::npos) << page(*i); }
    }
}

TEST_F(Pcl5MarksTest, TransparencyLogicalOperationAndReferencePoint) {
    const std::string fill = E + "*p300x300Y" + E + "*c3g30a30b3P";
    // Transparent patterns go to the raster-operation flattener; opaque ones with the plain operation do not.
    auto transparent = run(fill);
    EXPECT_NE(page(*transparent).find("PaintTransparent"), std::string::npos) << page(*transparent);
    auto opaque = run(E + "*v1O" + fill);
    EXPECT_EQ(page(*opaque).find("RopGroup"), std::string::npos) << page(*opaque);
    // 256 is no logical operation: the last valid one stays.
    auto rop = run(E + "*l102O" + E + "*l256O" + E + "*v1O" + fill);
    EXPECT_EQ(rop->printModel().rop, 102);
    EXPECT_NE(page(*rop).find("RopGroup=102"), std::string::npos) << page(*rop);
    EXPECT_EQ(rop->printModel().patternTransparent, 0);
    auto source = run(E + "*v1N" + E + "*v2N");
    EXPECT_EQ(source->printModel().sourceTransparent, 0);
    // The reference point: the top of the logical page by default (the top margin is 150 PCL units),
    // else the cursor at ESC * p # R, in 600 dpi device pixels.
    auto byDefault = run(fill);
    EXPECT_EQ(byDefault->device().painter().lastFillPaint().referenceY, 0);
    EXPECT_EQ(byDefault->device().painter().lastFillPaint().referenceX, 150 * 24 / 12 * 0 + 1704 / 12);
    // Cells turn with the orientation: rows along the logical page's x axis.
    const int32_t rotations[] = {0, 270, 180, 90};
    for (int32_t o = 0; o < 4; ++o) {
        auto turned = run(E + "&l" + std::to_string(o) + "O" + fill);
        EXPECT_EQ(turned->device().painter().lastFillPaint().rotation, rotations[o]) << o;
    }
    auto moved = run(E + "*p600x450Y" + E + "*p1R" + fill);
    EXPECT_EQ(moved->printModel().rotateWithDirection, 0);
    EXPECT_EQ(moved->device().painter().lastFillPaint().referenceX, (600 * 24 + 1704) / 12);
    EXPECT_EQ(moved->device().painter().lastFillPaint().referenceY, (450 * 24 + 3600) / 12);
}

TEST_F(Pcl5MarksTest, ColourCommandsReachThePalette) {
    auto i = run(E + "*v6W" + std::string("\x00\x01\x02\x08\x08\x08", 6) + E + "*v255a0b128c1I" + E + "*v1S" + E +
                 "&p3I" + E + "&p6C" + E + "*p0P" + E + "*r1U");
    EXPECT_EQ(i->colorState().store().size(), 2u);
    EXPECT_EQ(i->colorState().stackDepth(), 1u);
    EXPECT_EQ(i->colorState().active().space, 3);
    const Pcl5Palette& stored = *std::next(i->colorState().store().begin());
    EXPECT_EQ(stored.id, 3);
    EXPECT_EQ(std::vector<uint8_t>(stored.entries.begin() + 3, stored.entries.begin() + 6),
              (std::vector<uint8_t>{255, 0, 128}));
    EXPECT_FLOAT_EQ(i->colorInfo().components[2], 128 / 255.0f);
    // ESC E: the palettes and the foreground start again; permanent patterns stay, temporary ones go.
    const std::string pattern = std::string("\x00\x00\x01\x00\x00\x01\x00\x08\x0F", 9);
    auto reset = run(E + "&p3S" + E + "*c4G" + E + "*c9W" + pattern + E + "*c5Q" + E + "*c5G" + E + "*c9W" + pattern +
                     E + "*v1S" + E + "E");
    EXPECT_EQ(reset->colorState().store().size(), 1u);
    EXPECT_EQ(reset->colorInfo().components[0], 0.0f);
    EXPECT_TRUE(reset->userPatterns().find(4));
    EXPECT_FALSE(reset->userPatterns().find(5));
    // ESC * i # W and its kin skip their data, at most 32767 bytes: the fill after them is read.
    auto skipped = run(E + "*i4W" + "\x1b*c9" + E + "*p300x300Y" + E + "*c30a30b0P");
    EXPECT_EQ(pages.size(), 1u);
    run(E + "*o40000W" + std::string(32767, 'x') + E + "*p300x300Y" + E + "*c30a30b0P");
    EXPECT_EQ(pages.size(), 1u);
}

TEST_F(Pcl5MarksTest, MonochromeModeEndsPagesInGray) {
    jobs.push_back(std::make_unique<std::string>(E + "&b1M" + E + "*r3U" + E + "*v1S" + E + "*p300x300Y" + E +
                                                 "*c30a30b0P\f" + E + "*r3U" + E + "*v1S" + E + "*c30a30b0P" + E +
                                                 "&b0M" + E + "*c30a30b0P\f"));
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, s, false);
    const std::string first(KPL::dumpDOMTree(source->getFixedPage(0, 0).get()));
    const std::string second(KPL::dumpDOMTree(source->getFixedPage(0, 1).get()));
    EXPECT_EQ(first.find("DeviceRGB"), std::string::npos) << first;
    EXPECT_NE(first.find("DeviceGray"), std::string::npos) << first;
    // The mode holds across pages; on a marked page ESC & b 0 M changes nothing.
    EXPECT_EQ(second.find("DeviceRGB"), std::string::npos) << second;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Pcl5MarksTest, MacrosDefineExecuteAndCall) {
    const std::string box = E + "*c30a30b0P";
    // The definition records without drawing; each run draws once.
    auto i = run(E + "&f5Y" + E + "&f0X" + E + "*p300x300Y" + box + "text" + E + "&f1X");
    EXPECT_TRUE(pages.empty());
    EXPECT_TRUE(i->macroDefined(5));
    EXPECT_FALSE(i->macroDefining());
    run(E + "&f5Y" + E + "&f0X" + E + "*p300x300Y" + box + E + "&f1X" + E + "&f2X" + E + "*p600x300Y" + E + "&f2X");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(page(*i), "Path"), 2u);
    // Start and stop in one sequence: an empty macro, which draws nothing.
    auto empty = run(E + "&f2y0x1X" + E + "&f2X");
    EXPECT_TRUE(empty->macroDefined(2));
    EXPECT_TRUE(pages.empty());
    // Earlier groups of the stop sequence stay in the macro: ESC & f 5 y 1 X keeps ESC & f 5 y.
    run(E + "&f1Y" + E + "&f0X" + E + "*p300x300Y" + box + E + "&f5y1X" + E + "&f1Y" + E + "&f2X");
    EXPECT_EQ(pages.size(), 1u);
    // A macro calling itself stops at three levels.
    run(E + "&f7Y" + E + "&f0X" + E + "*p0x300Y" + E + "*p+40X" + box + E + "&f3X" + E + "&f1X" + E + "&f3X");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(page(*i), "Path"), 3u);
    // A call undoes what the macro changes in the environment; an execute keeps it; the macro id is restored both ways.
    const std::string red = E + "&f4Y" + E + "&f0X" + E + "*r3U" + E + "*v1S" + E + "*c7G" + E + "&f9Y" + E + "&f1X";
    auto called = run(red + E + "&f3X");
    EXPECT_EQ(called->colorInfo().space, 3);
    EXPECT_EQ(called->printModel().patternId, 0);
    auto executed = run(red + E + "&f2X" + E + "&f-1Y" + E + "&f2X");
    EXPECT_EQ(executed->colorInfo().space, 0);
    EXPECT_EQ(executed->colorInfo().components[0], 1.0f);
    EXPECT_EQ(executed->printModel().patternId, 7);
}

TEST_F(Pcl5MarksTest, MacroOverlayAndReset) {
    const std::string box = E + "*c30a30b0P";
    // The overlay runs at the end of every marked page until it is turned off.
    run(E + "&f8Y" + E + "&f0X" + E + "*p0x0Y" + box + E + "&f1X" + E + "&f4X" + E + "*p300x300Y" + box + "\f" +
        E + "*p300x300Y" + box + "\f" + E + "&f5X" + E + "*p300x300Y" + box + "\f");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(count(std::string(KPL::dumpDOMTree(pages[0].get())), "Path"), 2u);
    EXPECT_EQ(count(std::string(KPL::dumpDOMTree(pages[1].get())), "Path"), 2u);
    EXPECT_EQ(count(std::string(KPL::dumpDOMTree(pages[2].get())), "Path"), 1u);
    // ESC E inside a definition ends it, discards the macro and resets the printer; what follows draws.
    auto reset = run(E + "&f3Y" + E + "&f0X" + box + E + "E" + E + "*p300x300Y" + box);
    EXPECT_FALSE(reset->macroDefined(3));
    EXPECT_FALSE(reset->macroDefining());
    EXPECT_EQ(pages.size(), 1u);
    // ESC E deletes temporary macros and keeps permanent ones; 8 deletes the current one.
    auto kept = run(E + "&f1Y" + E + "&f0X" + box + E + "&f1X" + E + "&f2Y" + E + "&f0X" + box + E + "&f1X" + E +
                    "&f10X" + E + "E");
    EXPECT_FALSE(kept->macroDefined(1));
    EXPECT_TRUE(kept->macroDefined(2));
    auto deleted = run(E + "&f2Y" + E + "&f0X" + box + E + "&f1X" + E + "&f8X");
    EXPECT_FALSE(deleted->macroDefined(2));
    // The recording filter hands the input back whole: the part after the UEL is read as its own document.
    {
        const std::string uel = E + "%-12345X";
        jobs.push_back(std::make_unique<std::string>(uel + "@PJL ENTER LANGUAGE = PCL\r\n" + E + "&f1Y" + E + "&f0X" + box +
                                                     E + "&f1X" + E + "&f2X" + uel +
                                                     "@PJL ENTER LANGUAGE = PCL\r\n" + box + box + uel));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, s, false);
        EXPECT_TRUE(source->pageExists(0, 0));
        EXPECT_TRUE(source->pageExists(1, 0));
        EXPECT_FALSE(source->documentExists(2));
        EXPECT_EQ(count(std::string(KPL::dumpDOMTree(source->getFixedPage(1, 0).get())), "Path"), 2u);
    }
    // Raster data inside a definition is read past, never taken for commands.
    auto data = run(E + "&f6Y" + E + "&f0X" + E + "*b5W" + E + "&f1X" + E + "&f1X" + E + "&f2X");
    EXPECT_TRUE(data->macroDefined(6));
}

// The rows of the first image on the job's last page.
std::vector<uint8_t> imageRows(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMFixedPage>& page, uint32_t& w,
                               uint32_t& h) {
    std::vector<uint8_t> rows;
    // Under source transparency the image is the source of its raster-operation group.
    KPL::shared_ptr<KPL::IDOMNode> first = page->getFirstChild();
    if (KPL::objectCast<KPL::IDOMGroup>(first)) {
        KPL::PValue flag;
        for (first = first->getFirstChild(); first && !first->getProperty("RopSource", flag);)
            first = first->getNextSibling();
    }
    auto* node = dynamic_cast<KPL::IDOMPathNode*>(first.get());
    auto* brush = node ? dynamic_cast<KPL::IDOMImageBrush*>(node->getFill().get()) : nullptr;
    if (!brush) return rows;
    KPL::shared_ptr<KPL::IDOMImage> image = brush->getImage();
    KPL::shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(f);
    // Indices are given as the colours of their space.
    if (frame->getColorSpace()->getColorSpaceType() == KPL::eDOMColorSpaceIndexed) {
        image = KPL::IDOMFilteredImage::createWithFilter(f, image, KPL::IDOMImageDeindexerFilter::create(f));
        frame = image->getImageFrame(f);
    }
    w = frame->getWidth();
    h = frame->getHeight();
    const uint32_t stride = frame->getRawBytesPerRow();
    rows.resize(size_t(stride) * h);
    for (uint32_t y = 0; y < h; ++y) frame->readScanLine(rows.data() + size_t(y) * stride, stride);
    rows = eightBitColour(rows, frame);
    // A stencil's ones are the ink: given as the gray samples of the image it stands for.
    if (dynamic_cast<KPL::IDOMMaskedBrush*>(brush))
        for (uint8_t& b : rows) b = uint8_t(~b);
    return rows;
}

TEST_F(Pcl5MarksTest, RasterFromAdaptiveBlocksAndYOffsets) {
    uint32_t w = 0, h = 0;
    // Repeats past the declared height stop at it; gray samples are the complement of the ink.
    run(E + "*r16S" + E + "*r4T" + E + "*r1A" + E + "*b5M" + E + "*b11W" + std::string("\x00\x00\x02\xF0\x0F\x05\xFF\xFF\x04\x00\x01", 11) +
        E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(f(), pages[0], w, h), (std::vector<uint8_t>{0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0}));
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 4u);
    // Without a declared height the image keeps to the room down the sheet (80568 units below the top
    // margin of A4, 839 rows at 75 dpi); the rows cost only the bytes they cover.
    run(E + "*p0Y" + E + "*r1A" + E + "*b5M" + E + "*b7W" + std::string("\x00\x00\x01\xAA\x05\xFF\xFF", 7) + E +
        "*b0M" + E + "*b0W" + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_FALSE(imageRows(f(), pages[0], w, h).empty());
    EXPECT_EQ(h, 839u);
    // A Y offset blanks the seed row: the empty delta rows after it repeat a blank row.
    run(E + "*r8S" + E + "*r1A" + E + "*b1W\xFF" + E + "*b3M" + E + "*b2Y" + E + "*b0W" + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(f(), pages[0], w, h), (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF}));
    // Two-bit indices by pixel take the palette's colours: black, red, green, white; a short row is index 0.
    run(E + "*v6W" + std::string("\x00\x01\x02\x08\x08\x08", 6) + E + "*r5S" + E + "*r1A" + E + "*b1W\x1B" + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(f(), pages[0], w, h),
              (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0, 0}));
    // Direct by plane: planes 0 to 2 are red, green and blue; a row's planes come by ESC * b # V, its last by W.
    run(E + "*v6W" + std::string("\x00\x02\x01\x01\x01\x01", 6) + E + "*r3S" + E + "*r1A" + E + "*b1V\x80" + E +
        "*b1V\x40" + E + "*b1W\xC0" + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(f(), pages[0], w, h), (std::vector<uint8_t>{255, 0, 255, 0, 255, 255, 0, 0, 0}));
    // Indexed by plane: plane i is bit i of the index; a row's missing planes are zero; once every plane has
    // come by ESC * b # V, further transfers are surplus and the closing row transfer produces no row.
    run(E + "*v6W" + std::string("\x00\x00\x02\x08\x08\x08", 6) + E + "*r4S" + E + "*r1A" + E + "*b1V\xA0" + E +
        "*b1W\x60" + E + "*b1W\x80" + E + "*b1V\x10" + E + "*b1V\xF0" + E + "*b1V\xF0" + E + "*b1W\xF0" + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(f(), pages[0], w, h),
              (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 255, 255, 255, 0, 0, 0,  // red, green, white, black
                                    255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // the second row: plane 0 only
    EXPECT_EQ(h, 2u);
    // Compression 4 is no method: the rows stay unencoded.
    run(E + "*r8S" + E + "*r1A" + E + "*b4M" + E + "*b1W\x0F" + E + "*rC");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(imageRows(f(), pages[0], w, h), (std::vector<uint8_t>{0xF0}));
}

}  // namespace
}  // namespace TulnOrvo::test
