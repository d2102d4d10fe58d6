// The picture frame between plots: which PCL commands bring the frame's
// HP-GL/2 defaults (the pen at the origin, P1 and P2 from the frame) to the
// next plot, and which only move or scale the plot.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hpgl2state.h"
#include "kplerror.h"
#include "pcl5input.h"
#include "pcl5interp.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5PlotFrameTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, Pcl5JobDefaults());
        while (interpreter->parsePages() == 2)
            while (interpreter->device().takeCompletedPage()) {
            }
        return interpreter;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Pcl5PlotFrameTest, OnlySizeAndAnchorCommandsBringTheFramesDefaults) {
    // A first plot leaves its pen at (1016, 2032) and P2 a tenth of the frame in; the command between the plots
    // decides whether the second plot starts on the frame's defaults.
    const std::string first = E + "%0BIN;IP0,0,1000,1000;PA1016,2032;" + E + "%0A";
    const std::string second = E + "%0B" + E + "%0A";
    struct Case {
        const char* what;
        std::string between;
        bool defaults;
        bool moved = false;  // the page image moved: the pen keeps its place on the sheet, off the frame's
    };
    const Case cases[] = {
        {"nothing", "", false},
        {"plot width", E + "*c2K", false},
        {"plot height", E + "*c3L", false},
        {"left registration", E + "&l10U", false, true},
        {"top registration", E + "&l10Z", false, true},
        {"top margin", E + "&l2E", false},
        {"print direction", E + "&a90P", false},
        {"frame width", E + "*c3600X", true},
        {"frame height", E + "*c3600Y", true},
        {"anchor", E + "*p300x300Y" + E + "*c0T", true},
        {"negative width (ignored)", E + "*c-5X", false},
        {"anchor value 1 (ignored)", E + "*c1T", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(first + c.between + second);
        ASSERT_TRUE(i->hpgl2());
        const CHpgl2& h = *i->hpgl2();
        if (c.defaults) {
            EXPECT_NEAR(i->hpgl2Pen().x, 0, 1e-6);
            EXPECT_NEAR(i->hpgl2Pen().y, 0, 1e-6);
            EXPECT_NE(h.config().p2.x, 1000);
        } else if (c.moved) {
            // 10 decipoints are 14.1 plotter units.
            EXPECT_NEAR(std::hypot(i->hpgl2Pen().x - 1016, i->hpgl2Pen().y - 2032), 100 * 1016.0 / 7200, 1e-6);
            EXPECT_EQ(h.config().p2.x, 1000);
        } else {
            EXPECT_NEAR(i->hpgl2Pen().x, 1016, 1e-6);
            EXPECT_NEAR(i->hpgl2Pen().y, 2032, 1e-6);
            EXPECT_EQ(h.config().p2.x, 1000);
            EXPECT_EQ(h.config().p2.y, 1000);
        }
    }
}

TEST_F(Pcl5PlotFrameTest, DefaultHeightOfNoTextAreaFailsTheJob) {
    // Letter at 8 lines an inch: a top margin of 88 lines leaves no text area, 87 lines one line.
    const std::string page = E + "&l2A" + E + "&l6C";
    std::string message;
    try {
        run(page + E + "&l88E" + E + "*c0Y");
    } catch (const KPL::IKPLError& e) {
        message = std::to_string(e.getErrorCode()) + " " + KPL::toUTF8SysString(e.getParameter(0)).c_str();
    }
    EXPECT_EQ(message, "124 -ve text_length");
    auto i = run(page + E + "&l87E" + E + "*c0Y");
    EXPECT_EQ(i->pictureFrame().height, 900);
    // The width is the logical page's whatever the margins.
    EXPECT_EQ(run(page + E + "&l88E" + E + "*c0X")->pictureFrame().width, i->pageInfo().logical_width);
}

}  // namespace
}  // namespace TulnOrvo::test
