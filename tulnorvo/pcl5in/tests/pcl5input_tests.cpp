// The PCL5 emulation over whole jobs: dispatch of sequences, page control,
// the cursor and control codes, raster graphics, and the source's documents
// and pages over the generated jobs and hostile ones.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "domcolor.h"
#include "domcolorspace.h"
#include "domdump.h"
#include "kplerror.h"
#include "orvopaint.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

std::string readJob(const std::string& name) {
    std::ifstream in(std::string(ORVO_PCL5_JOBS) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Pcl5Test : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputPushbackStream> streamOf(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes.empty() ? std::string(" ") : bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        return p;
    }
    // The emulation run over the bytes to their end.
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, bool skipCommandBlocks = false) {
        Pcl5JobDefaults defaults;
        defaults.skipCommandBlocks = skipCommandBlocks;
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), streamOf(bytes), defaults);
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        return interpreter;
    }
    KPL::shared_ptr<CPcl5Source> open(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        return CPcl5Source::create(root, nullptr, s, false);
    }
    // Pages of each document, "|" after each; error codes as "E<code>".
    std::string shape(const std::string& bytes) {
        std::string out;
        try {
            KPL::shared_ptr<CPcl5Source> source = open(bytes);
            for (uint32_t d = 0; source->documentExists(d); ++d) {
                for (uint32_t p = 0; source->pageExists(d, p); ++p) {
                    KPL::shared_ptr<KPL::IDOMFixedPage> page = source->getFixedPage(d, p);
                    out += std::to_string(int(page->getWidth() + 0.5)) + "x" +
                           std::to_string(int(page->getHeight() + 0.5)) + " ";
                }
                out += "|";
            }
        } catch (const KPL::IKPLError& e) {
            out += "E" + std::to_string(e.getErrorCode());
        }
        return out;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Pcl5Test, DispatchOfSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        std::function<bool(const CPcl5Interpreter&)> check;
    };
    const Case cases[] = {
        {"combined sequence", E + "&l1o2A",
         [](const CPcl5Interpreter& i) { return i.pageInfo().orientation == 1 && i.pageInfo().page_size == 2; }},
        {"doubled sign drops command and terminator", E + "&l+-1O",
         [](const CPcl5Interpreter& i) { return i.pageInfo().orientation == 0 && i.cursor().x == 0; }},
        {"ESC space is dropped, the space printed", E + " ",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 720; }},
        {"ESC DEL is dropped, DEL printed", E + "\x7f", [](const CPcl5Interpreter& i) { return i.cursor().x == 720; }},
        {"ESC a is consumed", E + "a", [](const CPcl5Interpreter& i) { return i.cursor().x == 0; }},
        {"command not in the table ignored", E + "&x5Q", [](const CPcl5Interpreter& i) { return i.cursor().x == 0; }},
        {"symbol-set designation taken by the font layer", E + "(8U",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 0; }},
        {"ESC line feed: the line feed is performed", "A" + E + "\n",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 720 && i.cursor().y == 2100; }},
        {"ESC carriage return: the carriage return is performed", "A" + E + "\r",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 0 && i.cursor().y == 900; }},
        {"ESC NUL is dropped, NUL has no effect", E + std::string(1, '\0') + "A",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 720; }},
        {"ESC then a byte above 0x7E: the byte is printed", E + "\xC1",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 720; }},
        {"ESC 7 is consumed", E + "7A", [](const CPcl5Interpreter& i) { return i.cursor().x == 720; }},
        {"data of a command not allowed in raster mode skipped", E + "*p0X" + E + "*r1A" + E + "*v3WXYZ",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 0 && i.parseMode() == kPcl5ModeColour; }},
        {"command deferred out of raster mode", E + "*r1A" + E + "&l1O",
         [](const CPcl5Interpreter& i) { return i.pageInfo().orientation == 1; }},
        {"data of an ignored command never reaches the text path", E + "(s5WABCDE",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 0; }},
        {"UEL stops the job", E + "%-12345XAB", [](const CPcl5Interpreter& i) { return i.cursor().x == 0; }},
        {"HP-GL/2 plot skipped to its end", E + "%1BPD100,100;" + E + "%0AQ",
         [](const CPcl5Interpreter& i) { return i.cursor().x == 720; }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_TRUE(c.check(*i)) << c.name << ": x=" << i->cursor().x << " orientation=" << i->pageInfo().orientation;
    }
}

// Symbol-set designations: code = value x 32 + letter - 64; a point, decimal
// places, a sign or a value above 1023 refuse them, as does a definition.
TEST_F(Pcl5Test, SymbolSetDesignations) {
    struct Case {
        std::string bytes;
        uint32_t primary, secondary;
    };
    // The fonts' own symbol sets at the start: a refused designation leaves them.
    const uint32_t p0 = run("")->textState().fonts[0].symbolSet, s0 = run("")->textState().fonts[1].symbolSet;
    ASSERT_NE(p0, 21u);
    ASSERT_NE(s0, 21u);
    const Case cases[] = {
        {E + "(0U", 21, s0},
        {E + ")0U", p0, 21},
        {E + "(10U", 10 * 32 + 21, s0},
        {E + "(1023U", 1023 * 32 + 21, s0},
        {E + "(0u", 21, s0},
        {E + "(0.U", p0, s0},
        {E + "(0.5U", p0, s0},
        {E + "(+0U", p0, s0},
        {E + "(1024U", p0, s0},
        {E + "(99999U", p0, s0},
        {E + "&f1Y" + E + "&f0X" + E + "(0U" + E + "&f1X", p0, s0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_EQ(i->textState().fonts[0].symbolSet, c.primary) << c.bytes.substr(1);
        EXPECT_EQ(i->textState().fonts[1].symbolSet, c.secondary) << c.bytes.substr(1);
    }
}

TEST_F(Pcl5Test, PageControl) {
    std::unique_ptr<CPcl5Interpreter> a4 = run("");
    const PageCtrlInfo& p = a4->pageInfo();
    EXPECT_EQ(p.page_size, 26);
    EXPECT_EQ(p.portrait_offset, 1704);
    EXPECT_EQ(p.top_margin, 3600);
    EXPECT_EQ(p.text_length, p.logical_length - 7200);
    EXPECT_EQ(p.right_margin, p.logical_width);
    // PCL (0, 0) of A4 portrait lies 1704 page units in and half an inch down: (142, 300) at 600 dpi.
    const KPL::PointTmpl<double> origin = a4->pclToPage().transform({0, 0});
    EXPECT_EQ(int(origin.x / 12), 142);
    EXPECT_EQ(int(origin.y / 12), 300);

    struct Case {
        std::string bytes;
        std::function<bool(const PageCtrlInfo&)> check;
    };
    const Case cases[] = {
        {E + "&l0E", [](const PageCtrlInfo& i) { return i.top_margin == 0 && i.text_length == i.logical_length - 3600; }},
        {E + "&l5D", [](const PageCtrlInfo& i) { return i.vmi == 1200; }},
        {E + "&l0D", [](const PageCtrlInfo& i) { return i.vmi == 600; }},
        {E + "&l-6D", [](const PageCtrlInfo& i) { return i.vmi == 1200; }},
        {E + "&l8D", [](const PageCtrlInfo& i) { return i.vmi == 900; }},
        // Values off the list are ignored, large ones too; the sign is dropped.
        {E + "&l100D", [](const PageCtrlInfo& i) { return i.vmi == 1200; }},
        {E + "&l49D", [](const PageCtrlInfo& i) { return i.vmi == 1200; }},
        {E + "&l-48D", [](const PageCtrlInfo& i) { return i.vmi == 150; }},
        {E + "&l99999C", [](const PageCtrlInfo& i) { return i.vmi == 1200; }},
        {E + "&l4C", [](const PageCtrlInfo& i) { return i.vmi == 600; }},
        {E + "&k-12H", [](const PageCtrlInfo& i) { return i.hmi == 720; }},
        {E + "&a10L", [](const PageCtrlInfo& i) { return i.left_margin == 7200; }},
        {E + "&a99999L", [](const PageCtrlInfo& i) { return i.left_margin == 0; }},
        {E + "&a99999M", [](const PageCtrlInfo& i) { return i.right_margin == i.logical_width; }},
        {E + "&a9M", [](const PageCtrlInfo& i) { return i.right_margin == 7200; }},
        {E + "&a10L" + E + "9", [](const PageCtrlInfo& i) { return i.left_margin == 0; }},
        {E + "&u600D", [](const PageCtrlInfo& i) { return i.pcl_unit == 12; }},
        {E + "&l2A", [](const PageCtrlInfo& i) { return i.physical_width == 61200 && i.portrait_offset == 1800; }},
        {E + "&l1O",
         [](const PageCtrlInfo& i) { return i.orientation == 1 && i.logical_length == i.physical_width; }},
        {E + "&l9999O", [](const PageCtrlInfo& i) { return i.orientation == 0; }},
        {E + "&l-32768E", [](const PageCtrlInfo& i) { return i.top_margin == 3600; }},
        {E + "&l2A" + E + "&l0E" + E + "E", [](const PageCtrlInfo& i) { return i.page_size == 26 && i.top_margin == 3600; }},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_TRUE(c.check(i->pageInfo())) << c.bytes.substr(1);
    }
}

// The end of a page resets the graphics state; every set-up then refreshes
// the emulation: the cursor home, the foreground colour in the state, and the
// device drawing in colour unless the print mode is monochrome.
TEST_F(Pcl5Test, PageEndsAndSetUpsRefreshTheGraphicsState) {
    std::unique_ptr<CPcl5Interpreter> filled = run(E + "*p300x300Y" + E + "*c3g30a30b3P\f");
    EXPECT_EQ(filled->device().painter().lastFillPaint().kind, 4);
    IPcl5GraphicsState& state = filled->device().painter().state();
    EXPECT_EQ(state.getPaint().kind, 0);
    EXPECT_TRUE(state.getTransform() == IPcl5GraphicsState::kTransformation);
    EXPECT_EQ(state.getPath()->elements().size(), 0u);

    // A red foreground reaches the state at the set-up, before any mark.
    std::unique_ptr<CPcl5Interpreter> red = run(E + "*r3U" + E + "*v1S" + E + "&l1O");
    const KPL::shared_ptr<KPL::IDOMColor> colour = red->device().painter().state().getColor();
    ASSERT_EQ(colour->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceDeviceRGB);
    EXPECT_EQ(colour->getComponent(0), 1.0f);
    EXPECT_EQ(colour->getComponent(1), 0.0f);
    EXPECT_TRUE(run(E + "&l1O")->device().isColorPage());
    EXPECT_FALSE(run(E + "&b1M" + E + "&l1O")->device().isColorPage());

    // A media select without a name sends the set-up again and puts the cursor home.
    std::unique_ptr<CPcl5Interpreter> media = run(E + "*p600x600Y" + E + "&n1Wd");
    EXPECT_EQ(media->cursor().x, 0);
    EXPECT_EQ(media->cursor().y, 900);
}

// ESC * c 0 Y takes the text area's height in the orientation's frame: the
// room between the margins when the print direction turns a quarter.
TEST_F(Pcl5Test, DefaultPictureFrameHeightFollowsThePrintDirection) {
    struct Case {
        std::string bytes;
        double height;
    };
    // The text length of the job's portrait A4 page (two half-inch margins).
    const double text = run("")->pageInfo().text_length;
    ASSERT_EQ(text, run("")->pageInfo().logical_length - 7200);
    const Case cases[] = {
        {E + "*c0Y", text},
        {E + "&a180P" + E + "*c0Y", text},
        {E + "&a90P" + E + "*c0Y", text},
        {E + "&a270P" + E + "*c0Y", text},
        // Turned a quarter, ESC & a # L moves the text area's top edge in the orientation's frame.
        {E + "&a90P" + E + "&a10L" + E + "*c0Y", text - 3600},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_EQ(i->pictureFrame().height, c.height) << c.bytes.substr(1);
    }
}

// After a margin or text-length change the picture frame's anchor keeps its
// place on the sheet, in every print direction: the transformation keeps
// PCL space's origin where it was (the margins it is built from cancel).
TEST_F(Pcl5Test, PictureFrameAnchorStaysOnTheSheetWhenMarginsMove) {
    const std::string changes[] = {E + "&a30M", E + "&a5L", E + "&l20F", E + "9", E + "&l0F"};
    auto onSheet = [](const CPcl5Interpreter& i) {
        return i.pclToPage().transform({i.pictureFrame().anchorX, i.pictureFrame().anchorY});
    };
    for (const char* direction : {"90", "180", "270"}) {
        const std::string anchored = E + "&a" + direction + "P" + E + "*p300x200Y" + E + "*c0T";
        const KPL::PointTmpl<double> before = onSheet(*run(anchored));
        for (const std::string& c : changes) {
            std::unique_ptr<CPcl5Interpreter> i = run(anchored + E + "&a10M" + E + "&l30F" + c);
            EXPECT_NEAR(onSheet(*i).x, before.x, 1e-6) << direction << " " << c.substr(1);
            EXPECT_NEAR(onSheet(*i).y, before.y, 1e-6) << direction << " " << c.substr(1);
        }
    }
    // Upright, the margins leave the origin where it is.
    std::unique_ptr<CPcl5Interpreter> upright = run(E + "*p300x200Y" + E + "*c0T" + E + "&a10L" + E + "&l30F");
    EXPECT_EQ(upright->pictureFrame().anchorX, 300 * 24);
    EXPECT_EQ(upright->pictureFrame().anchorY, 200 * 24);
}

// The offset registration (decipoints) moves the page image: PCL (0, 0) of A4
// portrait lies 1704 page units in and 3600 down without it.
TEST_F(Pcl5Test, OffsetRegistrationMovesThePageImage) {
    struct Case {
        std::string bytes;
        double x, y;
    };
    const Case cases[] = {
        {E + "&l-180u36Z", 1704 - 1800, 3600 + 360},
        {E + "&l-170.4U", 0, 3600},
        {E + "&l12.345Z", 1704, 3600 + 123.5},
        // Outside -32767 to 32767: ignored.
        {E + "&l-40000U" + E + "&l32768Z", 1704, 3600},
        // A reset takes it back.
        {E + "&l-180U" + E + "E", 1704, 3600},
        // A long-edge duplex job's back side mirrors the left offset.
        {E + "&l1S" + E + "&l72UX\f", 1704 - 720, 3600},
        {E + "&l1S" + E + "&l72UX\fX\f", 1704 + 720, 3600},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        const KPL::PointTmpl<double> origin = i->pclToPage().transform({0, 0});
        EXPECT_NEAR(origin.x, c.x, 1e-6) << c.bytes.substr(1);
        EXPECT_NEAR(origin.y, c.y, 1e-6) << c.bytes.substr(1);
    }
}

TEST_F(Pcl5Test, Cursor) {
    struct Case {
        std::string bytes;
        double x, y;
    };
    const Case cases[] = {
        {E + "&a0R", 0, 900},
        {E + "&a0R" + E + "&a+1R", 0, 2100},
        {E + "*p300X", 7200, 900},
        {E + "&u600D" + E + "*p300X", 3600, 900},
        {E + "&a1.25V", 0, 13},
        {E + "&a2C" + E + "&a-5C", 0, 900},
        {E + "&a1.23456C", 720 * 1.2346, 900},
        {E + "*p100x100Y" + E + "&f0S" + E + "*p5x5Y" + E + "&f1S", 2400, 2400},
        {E + "*p100x100Y" + E + "&f1S", 2400, 2400},
        {"AB\r", 0, 900},
        {"AB\n", 1440, 2100},
        {E + "&k2G" + "AB\n", 0, 2100},
        {"A\t", 5760, 900},
        {"AB\b", 720, 900},
        {"\b", 0, 900},
        {E + "*p0Y" + E + "=", 0, 600},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_NEAR(i->cursor().x, c.x, 1e-6) << c.bytes;
        EXPECT_NEAR(i->cursor().y, c.y, 1e-6) << c.bytes;
    }
    std::unique_ptr<CPcl5Interpreter> wide = run(E + "&a99999H");
    EXPECT_EQ(wide->cursor().x, wide->pageInfo().logical_width);
    // 21 pushes keep 20 positions.
    std::string pushes;
    for (int k = 0; k < 21; ++k) pushes += E + "*p" + std::to_string(k) + "X" + E + "&f0S";
    for (int k = 0; k < 21; ++k) pushes += E + "&f1S";
    std::unique_ptr<CPcl5Interpreter> stack = run(pushes);
    EXPECT_EQ(stack->cursor().x, 0);
}

TEST_F(Pcl5Test, PageEjects) {
    struct Case {
        std::string bytes;
        int pages;
    };
    const Case cases[] = {
        {"", 0},
        {"\f\f", 2},
        {E + "*c100a100b0P", 1},
        {E + "*c100a100b0P" + E + "&l2A", 1},
        {E + "&l2A" + E + "&l3A" + E + "&l1O" + E + "E", 0},
        {E + "*c100a100b0P" + E + "E" + E + "E", 1},
        {std::string(63, '\n'), 0},
        {std::string(64, '\n'), 1},
        {E + "&l0L" + std::string(67, '\n'), 1},
        {E + "*r1A" + E + "*b1W\xff" + E + "*rC", 1},
        {E + "*b1W\xff", 1},
        {E + "*c0a100b0P", 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_EQ(i->pageCount(), c.pages) << c.bytes;
    }
    // Duplex page-side selection: 0 the next side, 1 a front, 2 a back; simplex ends the page.
    const std::string box = E + "*c100a100b0P", duplex = E + "&l1S";
    const Case sides[] = {
        {box + E + "&a1G" + box, 2},
        {box + E + "&a2G" + box, 2},
        {box + E + "&a3G" + box, 1},
        {duplex + box + E + "&a0G" + box, 2},
        {duplex + box + E + "&a2G" + box, 2},
        {duplex + box + E + "&a1G" + box, 3},
        {duplex + E + "&a1G" + box, 1},
        {duplex + E + "&a2G" + box, 2},
        {duplex + box + "\f" + E + "&a2G" + box, 2},
        {duplex + box + "\f" + E + "&a1G" + box, 3},
    };
    for (const Case& c : sides) {
        std::unique_ptr<CPcl5Interpreter> i = run(c.bytes);
        EXPECT_EQ(i->pageCount(), c.pages) << c.bytes.substr(1);
    }
    EXPECT_EQ(run(E + "&l3X")->copies(), 3);
    // Command blocks print nothing when skipped; otherwise their bytes are text.
    EXPECT_EQ(run("!R! UNIT C; EXIT;A", true)->cursor().x, 720);
    EXPECT_EQ(run("!R! UNIT C; EXIT;A", false)->cursor().x, 720 * 18);
    EXPECT_EQ(run("!A", true)->cursor().x, 1440);
    EXPECT_EQ(run(E + "&l3X" + E + "E")->copies(), 1);
}

TEST_F(Pcl5Test, GeneratedJobs) {
    EXPECT_EQ(shape(readJob("rectangles.pcl")), "816x1056 |");
    EXPECT_EQ(shape(readJob("pages.pcl")), "816x1056 794x1123 816x1344 |");
    EXPECT_EQ(shape(readJob("raster.pcl")), "816x1056 |");
    KPL::shared_ptr<CPcl5Source> source = open(readJob("raster.pcl"));
    const std::string dump(KPL::dumpDOMTree(source->getFixedPage(0, 0).get()));
    // The checkerboard at 100 dpi: 64 pixels are 0.64 inch, 61.44 DOM units, at (1.25, 1) inch. Black and
    // white under source transparency, it is a stencil of its 64 pixels a side, which the flattener leaves.
    EXPECT_NE(dump.find("fill=Masked(Trivial viewbox=[0 0 64 64] viewport=[0 0 1 1] through=SolidColor"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("matrix=[61.44 0 0 61.44 120 96] data="), std::string::npos) << dump;
    EXPECT_NE(dump.find("viewbox=[0 0 300 180]"), std::string::npos) << dump;
    KPL::shared_ptr<CPcl5Source> rectangles = open(readJob("rectangles.pcl"));
    const std::string boxes(KPL::dumpDOMTree(rectangles->getFixedPage(0, 0).get()));
    // The bar one inch in from the logical page: 1.25 inch from the sheet's edge
    // (PCL space at 1/7200 inch, the logical page 24 DOM units in, and half a
    // device dot, 0.08 DOM units, added by the install).
    EXPECT_NE(boxes.find("matrix=[0.0133333 0 0 0.0133333 24.08 0.08] data=\"F1 M 7200,7200 L 21600,7200"),
              std::string::npos)
        << boxes;
    EXPECT_EQ(errorCodeOf([&] { rectangles->getFixedPage(0, 1); }), KPL::KPL_ERR_PAGE_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { rectangles->getFixedPage(1, 0); }), KPL::KPL_ERR_DOCUMENT_NOT_FOUND);
}

TEST_F(Pcl5Test, Documents) {
    const std::string uel = E + "%-12345X";
    const std::string box = E + "*c100a100b0P";
    struct Case {
        std::string bytes;
        const char* shape;
    };
    const Case cases[] = {
        {" \r\n" + box, "794x1123 |"},
        {"@PJL JOB NAME = \"a\"\r\n@PJL ENTER LANGUAGE = PCL\r\n" + box, "794x1123 |"},
        {uel + "@PJL SET PAPER = LETTER\r\n@PJL ENTER LANGUAGE = PCL\r\n" + box, "816x1056 |"},
        {uel + "@PJL ENTER LANGUAGE = PCL\r\n" + box + uel + "@PJL ENTER LANGUAGE = PCL\r\n" + box + box + "\f" + uel,
         "794x1123 |794x1123 |"},
        // A header entering another language fails the scan for the next document.
        {uel + "@PJL ENTER LANGUAGE = PCL\r\n" + box + uel + "@PJL ENTER LANGUAGE = PCLXL\r\n", "794x1123 |E124"},
        {"Hello\f", "794x1123 |"},
        {"@PJX hello\f", "794x1123 |"},
        // White space without PJL is the text of a document that marks no page.
        {"\r\n", "|"},
        // The part starts in HP-GL/2: the box comes after the plot.
        {uel + "@PJL ENTER LANGUAGE = HPGL2\r\nIN;" + E + "%0A" + box, "794x1123 |"},
    };
    for (const Case& c : cases) EXPECT_EQ(shape(c.bytes), c.shape) << c.bytes;
}

TEST_F(Pcl5Test, PagesAsThePcl5OutputWritesThem) {
    // The head of a page of the SDK's PCL5 output, then one packed row of two RGB pixels.
    const std::string page = E + "E" + E + "&l2A" + E + "&l0O" + E + "&l0E" + E + "&a0L" + E + "*p0x0Y" + E + "*t100R" +
                             E + "*v6W" + std::string("\x00\x03\x00\x08\x08\x08", 6) + E + "*r2S" + E + "*r1T" + E +
                             "*r1A" + E + "*b2M" + E + "*b7W\x05\xff\x00\x00\x00\x00\xff" + E + "*rC\f" + E + "E";
    KPL::shared_ptr<CPcl5Source> source = open(page);
    const std::string dump(KPL::dumpDOMTree(source->getFixedPage(0, 0).get()));
    // Two pixels at 100 dpi, flattened at 600 dpi under source transparency.
    EXPECT_NE(dump.find("fill=Image(Raw viewbox=[0 0 12 6] viewport=[24 0 1.92 0.96]"), std::string::npos) << dump;
    EXPECT_NE(dump.find("matrix=[1.92 0 0 0.96 24 0] data="), std::string::npos) << dump;
    EXPECT_FALSE(source->pageExists(0, 1));
}

TEST_F(Pcl5Test, LandscapePagesCarryTheirRotation) {
    const std::string box = E + "*c100a100b0P";
    KPL::shared_ptr<CPcl5Source> source = open(box + "\f" + E + "&l1O" + box + "\f" + E + "&l3O" + box + "\f");
    const int32_t expected[] = {0, 90, 90};
    for (uint32_t p = 0; p < 3; ++p) {
        EXPECT_EQ(source->getPageLevelMetadata(0, p)->boxes.rotate, expected[p]) << p;
        // The sheet stays in its portrait frame: A4 in DOM units.
        EXPECT_NEAR(source->getFixedPage(0, p)->getWidth(), 793.7, 0.1);
        EXPECT_NEAR(source->getPageLevelMetadata(0, p)->boxes.mediaBox.height, 841.89, 0.01);
    }
    EXPECT_FALSE(source->pageExists(0, 3));
}

TEST_F(Pcl5Test, TruncatedAndHostileJobsEndWithPagesOrErrors) {
    for (const char* name : {"rectangles.pcl", "raster.pcl", "pages.pcl"}) {
        const std::string job = readJob(name);
        ASSERT_FALSE(job.empty()) << name;
        for (size_t n = 1; n < job.size(); n += 7) {
            // A cut PJL line is a PJL error (125); the PCL5 part never fails.
            const std::string s = shape(job.substr(0, n));
            const size_t error = s.find("E");
            if (error != std::string::npos) {
                EXPECT_EQ(s.substr(error), "E125") << name << " prefix " << n;
            }
        }
    }
    const std::string hostile[] = {
        E + "*b2147483647W" + "abc",
        E + "*r65535S" + E + "*r65535T" + E + "*r1A" + E + "*b3M" + E + "*b4W\x1f\xff\xff\x01",
        E + "*v6W" + std::string("\x00\x03\x00\x08\x08\x08", 6) + E + "*r65535S" + E + "*r1A" + E + "*b2M" + E +
            "*b2W\x81\x00",
        E + "*c32767a32767b0P" + E + "*c-99999h-99999v0P",
        E + "&l-2147483648A" + E + "&f99999I" + E + "&f99999J" + E + "&l101A",
        E + "*b-5M" + E + "*b1W",
        E + "&l999999999999999999999999999C" + E + "&l1E",
        std::string(5000, '\x1b'),
        E + "%1B" + "PD;",
        E + "*r1A" + E + "*b32767Y",
        // Blank rows of the widest raster: the image keeps to its byte limit.
        E + "*r65535S" + E + "*r1A" + E + "*b32767Y" + E + "*b32767Y" + E + "*b1W\xff" + E + "*rC",
        E + "*v6W" + std::string("\x00\x03\x00\x08\x08\x08", 6) + E + "*r65535S" + E + "*r1A" + E + "*b32767Y" +
            E + "*rC",
    };
    for (const std::string& h : hostile) EXPECT_EQ(shape(h).find("E"), std::string::npos) << h;
}

}  // namespace
}  // namespace TulnOrvo::test
