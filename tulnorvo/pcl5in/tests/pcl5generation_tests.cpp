// The state generation the text layer watches, the raster commands of an
// explicitly started image that do not end raster graphics, and the
// transformations taken over the device's own base matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "domdump.h"
#include "pcl5input.h"
#include "pcl5matrix.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5GenerationTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
        pages.clear();
        // The job's last page comes with its end (result 1).
        for (bool more = true; more;) {
            more = interpreter->parsePages() == 2;
            while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter->device().takeCompletedPage(nullptr))
                pages.push_back(page);
        }
        return interpreter;
    }
    // The heights of the images the last page's paths fill with, in page order.
    std::vector<uint32_t> imageHeights() {
        std::vector<uint32_t> out;
        if (!pages.empty()) walk(pages.back()->getFirstChild(), out);
        return out;
    }
    void walk(KPL::shared_ptr<KPL::IDOMNode> n, std::vector<uint32_t>& out) {
        for (; n; n = n->getNextSibling()) {
            if (auto* path = dynamic_cast<KPL::IDOMPathNode*>(n.get()))
                if (auto* brush = dynamic_cast<KPL::IDOMImageBrush*>(path->getFill().get()))
                    out.push_back(brush->getImage()->getImageFrame(f())->getHeight());
            walk(n->getFirstChild(), out);
        }
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

// A printed character takes the generation (0); the changes the text layer
// must notice make it non-zero again, ESC E makes it 1. The space marks the
// page, so its eject at the end of the job adds one to each.
TEST_F(Pcl5GenerationTest, ChangesTheTextLayerMustNoticeBumpIt) {
    struct Case {
        const char* what;
        std::string after;  // what follows a printed space
        int32_t generation;
    } const cases[] = {
        {"nothing", "", 1},
        {"a cursor move", E + "*p100X", 1},
        {"a shading command", E + "*c20G", 2},
        {"a pattern selection", E + "*v1T", 2},
        {"a colour component", E + "*v255A", 2},
        {"a logical operation command", E + "*l204R", 2},
        {"source transparency changed", E + "*v1N", 2},
        {"source transparency as it was", E + "*v0N", 1},
        {"pattern transparency changed", E + "*v1O", 2},
        {"a raster operation changed", E + "*l240O", 2},
        {"the same raster operation", E + "*l252O", 1},
        {"a page set-up", E + "&l1O", 2},
        {"a macro call's end", E + "&f1y0X" + E + "&f1X" + E + "&f3X", 2},
        // Its own eject comes before it; the page is empty at the end.
        {"a printer reset", E + "*v1T" + E + "*v1T" + E + "E", 1},
        {"a page eject", "A\f", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(" " + c.after)->stateGeneration(), c.generation);
    }
    // 1 before any text.
    EXPECT_EQ(run(E + "*p100X")->stateGeneration(), 1);
}

// Inside an image that ESC * r # A started, a start of raster graphics is not
// carried out and the rows go on in the same image (a start at the left edge
// would begin another); a cursor move that leaves the rows' end still ends
// raster graphics. The flag is clear once raster graphics ended.
TEST_F(Pcl5GenerationTest, RasterStartInAStartedImageIsNoImplicitEnd) {
    const std::string row = E + "*b1W\xF0";
    const std::string begin = E + "*p300x300Y" + E + "*t300R" + E + "*r8S";
    struct Case {
        const char* what;
        std::string job;
        std::vector<uint32_t> heights;
    } const cases[] = {
        {"explicit, then a start", begin + E + "*r1A" + row + E + "*r0A" + row + E + "*rB\f", {2}},
        {"explicit, then a start with a cursor move between",
         begin + E + "*r1A" + row + E + "*p+100Y" + E + "*r0A" + row + E + "*rB\f", {1, 1}},
    };
    setenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS", "0", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto interpreter = run(c.job);
        EXPECT_FALSE(interpreter->rasterInProgress());
        EXPECT_EQ(imageHeights(), c.heights);
    }
}

// The base matrix is the device graphics state's 600 dpi, so the record's
// transformations end in device dots: PCL (0, 0) on the default A4 page is the
// dot (142, 300). A mark installs the print-direction transformation with half
// a dot added; the device pixel of a point takes the same half dot.
TEST_F(Pcl5GenerationTest, TransformationsAreTakenOverTheDeviceBaseMatrix) {
    for (const std::string orientation : {"", "&l1O", "&l2O"}) {
        SCOPED_TRACE(orientation);
        auto interpreter = run((orientation.empty() ? "" : E + orientation) + E + "*c100a100b0P");
        const Pcl5CtmRecord& record = interpreter->ctmRecord();
        EXPECT_EQ(record.baseMatrix.a, 1.0 / 12);
        EXPECT_EQ(record.baseMatrix.d, 1.0 / 12);
        EXPECT_EQ(record.baseMatrix.opt, 1);
        EXPECT_EQ(record.resolution, 600);
        const Pcl5DeviceAxes axes = interpreter->deviceAxes();
        EXPECT_EQ(axes.dpiX, 600);
        EXPECT_EQ(axes.dpiY, 600);
        EXPECT_EQ(axes.axes, 0);
        const KPL::PointTmpl<double> origin = pcl5Transform(record.printDirectionCtm, 0, 0);
        if (orientation.empty()) {
            EXPECT_EQ(origin.x, 142);
            EXPECT_EQ(origin.y, 300);
        }
        // The rectangle's path: PCL units to DOM units (96 a inch, 0.16 of a device dot).
        ASSERT_EQ(pages.size(), 1u);
        const std::string dump(KPL::dumpDOMTree(pages[0].get()));
        char matrix[96];
        std::snprintf(matrix, sizeof matrix, " %g %g] data=", (origin.x + 0.5) * 0.16, (origin.y + 0.5) * 0.16);
        EXPECT_NE(dump.find(matrix), std::string::npos) << matrix << "\n" << dump;
        const KPL::PointTmpl<int32_t> pixel = pcl5CtmToDevicePixel(record, 0, 0);
        EXPECT_EQ(pixel.x, int32_t(std::floor(origin.x + 0.5)));
        EXPECT_EQ(pixel.y, int32_t(std::floor(origin.y + 0.5)));
    }
}

}  // namespace
}  // namespace TulnOrvo::test
