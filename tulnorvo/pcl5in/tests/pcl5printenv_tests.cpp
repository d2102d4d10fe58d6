// The print environments and transformations inside the emulation: a macro
// call works on a copy of its caller's environment (page and job control,
// print model, colour and the font state) that is given back when it ends,
// the overlay runs in the default environment on the current page, and the
// print direction turns the cursor, text and marks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "domdump.h"
#include "domglyphs.h"
#include "dompage.h"
#include "hpgl2state.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

class Pcl5PrintEnvTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& bytes, const Pcl5JobDefaults& defaults = Pcl5JobDefaults()) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        pages.clear();
        try {
            // The last pages may come with the end of the job.
            for (bool more = true; more;) {
                more = interpreter->parsePages() == 2;
                while (KPL::shared_ptr<KPL::IDOMFixedPage> p = interpreter->device().takeCompletedPage(nullptr))
                    pages.push_back(p);
            }
        } catch (...) {
            failed = std::move(interpreter);
            throw;
        }
        return interpreter;
    }
    // The first message of the job's failure, or ""; depth the environments left.
    std::string failureOf(const std::string& bytes, size_t* depth = nullptr) {
        try {
            run(bytes);
        } catch (const KPL::CKPLError& e) {
            if (depth) *depth = failed->environments().depth();
            return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        return "";
    }
    // The interpreter of the last failed run.
    std::unique_ptr<CPcl5Interpreter> failed;
    std::string dump(size_t page) { return std::string(KPL::dumpDOMTree(pages.at(page).get())); }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

// Macro 1 defined with the body.
std::string define(const std::string& body) { return E + "&f1Y" + E + "&f0X" + body + E + "&f1X"; }

KPL::PointTmpl<double> onSheet(const CPcl5Interpreter& i) {
    return i.pclToPage().transform({i.cursor().x, i.cursor().y});
}

TEST_F(Pcl5PrintEnvTest, MacroCallGivesTheEnvironmentBack) {
    using Get = std::function<double(const CPcl5Interpreter&)>;
    struct Case {
        const char* what;
        std::string body;
        Get get;
        double executed;  // what an execute leaves
    };
    const Case cases[] = {
        {"left margin", E + "&a10L", [](auto& i) { return i.pageInfo().left_margin; }, 7200},
        {"VMI", E + "&l8D", [](auto& i) { return i.pageInfo().vmi; }, 900},
        {"HMI", E + "&k6H", [](auto& i) { return i.pageInfo().hmi; }, 360},
        {"text length", E + "&l30F", [](auto& i) { return i.pageInfo().text_length; }, 36000},
        {"perforation skip", E + "&l0L", [](auto& i) { return i.pageInfo().perforation_skip; }, 0},
        {"line termination", E + "&k2G", [](auto& i) { return i.pageInfo().line_termination; }, 2},
        {"PCL unit", E + "&u600D", [](auto& i) { return i.pageInfo().pcl_unit; }, 12},
        {"print direction", E + "&a90P", [](auto& i) { return i.pageInfo().print_direction; }, 90},
        {"copies", E + "&l4X", [](auto& i) { return i.copies(); }, 4},
        {"registration", E + "&l100U", [](auto& i) { return i.jobInfo().left_registration; }, 1000},
        {"pattern", E + "*c7G", [](auto& i) { return i.printModel().patternId; }, 7},
        {"foreground", E + "*r3U" + E + "*v1S", [](auto& i) { return i.colorInfo().space; }, 0},
        {"primary stroke weight", E + "(s3B", [](auto& i) { return i.textState().fonts[0].strokeWeight; }, 3},
        {"primary symbol set", E + "(8U", [](auto& i) { return i.textState().fonts[0].symbolSet; }, 277},
        {"secondary pitch", E + ")s16.67H", [](auto& i) { return i.textState().fonts[1].pitch; }, 16.67},
        {"active font", "\x0e", [](auto& i) { return i.textState().which; }, 2},
        {"end-of-line wrap", E + "&s0C", [](auto& i) { return i.textState().wrap ? 1 : 0; }, 1},
        {"raster resolution", E + "*t300R", [](auto& i) { return i.rasterSettings().resolution; }, 300},
        {"raster compression", E + "*b2M", [](auto& i) { return i.rasterSettings().compression; }, 2},
        {"raster width", E + "*r64S", [](auto& i) { return i.rasterSettings().width; }, 64},
        {"raster presentation", E + "*r0F", [](auto& i) { return i.rasterSettings().presentation; }, 0},
        {"raster destination width", E + "*t720H", [](auto& i) { return i.rasterSettings().destWidth; }, 7200},
        {"raster destination height set", E + "*t720V",
         [](auto& i) { return i.rasterSettings().destHeightSet ? 1 : 0; }, 1},
        {"left raster margin", E + "*p300X" + E + "*r1A" + E + "*rB",
         [](auto& i) { return i.rasterSettings().leftMargin; }, 7200},
        {"picture frame width", E + "*c720X", [](auto& i) { return i.pictureFrame().width; }, 7200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = run(E + "E");
        const double before = c.get(*fresh);
        auto called = run(E + "E" + define(c.body) + E + "&f3X");
        EXPECT_EQ(c.get(*called), before);
        EXPECT_EQ(called->environments().depth(), 2u);
        auto executed = run(E + "E" + define(c.body) + E + "&f2X");
        EXPECT_EQ(c.get(*executed), c.executed);
    }
}

TEST_F(Pcl5PrintEnvTest, MacroCallOfATopMarginKeepsTheCursorOnTheSheet) {
    // The macro moves the top margin down ten lines and the cursor 300 PCL units below it.
    auto i = run(E + "E" + define(E + "&l10E" + E + "*p300Y") + E + "*p300x100Y" + E + "&f3X");
    EXPECT_EQ(i->pageInfo().top_margin, 3600);
    EXPECT_EQ(i->pageInfo().max_text_length, i->pageInfo().logical_length - 3600);
    // Where the macro left it on the sheet: 300 PCL units below its top margin of 12000 page units.
    EXPECT_DOUBLE_EQ(i->cursor().x, 7200);
    EXPECT_DOUBLE_EQ(i->cursor().y, 12000 + 7200 - 3600);
    // The top margin command itself keeps a set cursor where it is on the sheet.
    auto j = run(E + "E" + E + "*p300x300Y" + E + "&l10E");
    EXPECT_DOUBLE_EQ(j->cursor().y, 7200 + 3600 - 12000);
}

TEST_F(Pcl5PrintEnvTest, MacroCallOfAnOrientationEndsItsPage) {
    const std::string box = E + "*c30a30b0P";
    // The caller's page ends at the macro's orientation change, the macro's at the end of the call.
    auto i = run(E + "E" + define(E + "&l1O" + box) + box + E + "&f3X" + box + "\f");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(i->pageInfo().orientation, 0);
    EXPECT_EQ(i->device().orientation(), 0);
    // The last box is drawn portrait again, the macro's landscape.
    EXPECT_NE(dump(2).find("matrix=[0.0133333 0 0 0.0133333"), std::string::npos) << dump(2);
    EXPECT_NE(dump(1).find("matrix=[0 -0.0133333 0.0133333 0"), std::string::npos) << dump(1);
    // Without marks the macro's page ends with nothing to print.
    run(E + "E" + define(E + "&l1O") + E + "&f3X" + box + "\f");
    EXPECT_EQ(pages.size(), 1u);
}

TEST_F(Pcl5PrintEnvTest, OverlayRunsInTheDefaultEnvironment) {
    // The overlay draws a box at its home position and tries to change the copies and the margin.
    const std::string overlay = E + "&f9Y" + E + "&f0X" + E + "*c30a30b0P" + E + "&l5X" + E + "&a20L" + E + "&f1X" +
                                E + "&f4X";
    auto i = run(E + "E" + overlay + E + "&a10L" + E + "&l8D" + E + "&l2X" + E + "*p600x600Y" + E + "*c30a30b0P" +
                 "\f");
    ASSERT_EQ(pages.size(), 1u);
    // Home in the default environment: the left edge and 0.75 of the default VMI, not the caller's margin and VMI.
    EXPECT_NE(dump(0).find("M 0,900 L 720,900"), std::string::npos) << dump(0);
    EXPECT_EQ(i->pageInfo().left_margin, 7200);
    EXPECT_EQ(i->pageInfo().vmi, 900);
    EXPECT_EQ(i->copies(), 2);
    EXPECT_EQ(i->environments().depth(), 2u);
    // On a landscape page the overlay prints landscape.
    run(E + "E" + overlay + E + "&l1O" + E + "*c30a30b0P" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string landscape = dump(0);
    EXPECT_EQ(landscape.find("matrix=[0.0133333 0 0 0.0133333"), std::string::npos) << landscape;
}

// The overlay's environment carries the caller's macro ids: an execute in the
// overlay runs the caller's current macro, and the caller keeps its ids.
TEST_F(Pcl5PrintEnvTest, OverlayRunsWithTheCallersMacroIds) {
    const std::string box = E + "*c30a30b0P";
    const std::string job = E + "E" + E + "&f5Y" + E + "&f0X" + E + "*p600x600Y" + box + E + "&f1X" + E + "&f9Y" + E +
                            "&f0X" + box + E + "&f2X" + E + "&f1X" + E + "&f4X" + E + "&f5Y" + box + "\f";
    auto i = run(job);
    ASSERT_EQ(pages.size(), 1u);
    // The page's box, the overlay's and the one of macro 5 it executed.
    const std::string d = dump(0);
    size_t paths = 0;
    for (size_t at = d.find("Path"); at != std::string::npos; at = d.find("Path", at + 1)) ++paths;
    EXPECT_EQ(paths, 3u) << d;
    EXPECT_EQ(i->currentMacroId().id, 5);
    EXPECT_EQ(i->environments().current().macro.overlay.id, 9);
    // A run gives the ids back, called or executed.
    EXPECT_EQ(run(E + "E" + define(E + "&f6Y") + E + "&f3X")->currentMacroId().id, 1);
    EXPECT_EQ(run(E + "E" + define(E + "&f6Y") + E + "&f2X")->currentMacroId().id, 1);
    // ESC E: the default ids again.
    auto reset = run(job + E + "E");
    EXPECT_EQ(reset->currentMacroId().id, 0);
    EXPECT_EQ(reset->environments().current().macro.overlay.id, 0);
}

TEST_F(Pcl5PrintEnvTest, OverlayPlotsWithTheCallersHpgl2Configuration) {
    // The overlay's plot takes the page plot's configuration, lines and fills (scaling, rotation,
    // line type), and the page's settings are back for the next plot.
    const std::string overlay = E + "&f9Y" + E + "&f0X" + E + "%0BPA100,100;PD600,300;PU;" + E + "%0A" + E + "&f1X" +
                                E + "&f4X";
    auto plain = run(E + "E" + overlay + E + "*c30a30b0P" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string expected = dump(0);
    ASSERT_NE(expected.find("Path stroke"), std::string::npos) << expected;
    EXPECT_EQ(expected.find("dashes=["), std::string::npos) << expected;
    auto busy = run(E + "E" + overlay + E + "%0BIN;IP0,0,100,100;SC0,1,0,1;RO90;SP3;LT2;PW2;" + E + "%0A" + E +
                    "*c30a30b0P" + "\f" + E + "%0B" + E + "%0A");
    ASSERT_EQ(pages.size(), 1u);
    const std::string drawn = dump(0);
    EXPECT_NE(drawn, expected);
    EXPECT_NE(drawn.find("dashes=["), std::string::npos) << drawn;
    // The same plot drawn on the page after the caller's commands draws the same line (the overlay's
    // palette is its own, so pens and widths may differ).
    auto same = run(E + "E" + E + "%0BIN;IP0,0,100,100;SC0,1,0,1;RO90;SP3;LT2;PW2;" + E + "%0A" + E + "*c30a30b0P" +
                    E + "%0BPA100,100;PD600,300;PU;" + E + "%0A" + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string direct = dump(0);
    const size_t a = drawn.find("data=", drawn.find("Path stroke"));
    const size_t b = direct.find("data=", direct.find("Path stroke"));
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_EQ(drawn.substr(a, drawn.find('\n', a) - a), direct.substr(b, direct.find('\n', b) - b));
    const Hpgl2Config& k = busy->hpgl2()->config();
    EXPECT_TRUE(k.scaled);
    EXPECT_EQ(k.rotation, 90);
    EXPECT_EQ(busy->hpgl2()->lineFill().pen, 3);
    EXPECT_EQ(busy->hpgl2()->lineFill().lineType, 2);
}

TEST_F(Pcl5PrintEnvTest, MacroCalledByTheOverlayFailsTheJob) {
    const std::string box = E + "*c30a30b0P";
    const std::string job = E + "E" + E + "&f2Y" + E + "&f0X" + box + E + "&f1X" + E + "&f1Y" + E + "&f0X" + E +
                            "&f2Y" + E + "&f3X" + E + "&f1X" + E + "&f4X" + box + "\f";
    size_t depth = 0;
    EXPECT_EQ(failureOf(job, &depth), "124 Unexpected PCL5PrintEnvironmentLink values ");
    // The failed run leaves the working environment on top.
    EXPECT_EQ(depth, 2u);
    // Executed from the overlay it runs.
    const std::string executed = E + "E" + E + "&f2Y" + E + "&f0X" + box + E + "&f1X" + E + "&f1Y" + E + "&f0X" + E +
                                 "&f2Y" + E + "&f2X" + E + "&f1X" + E + "&f4X" + box + "\f";
    EXPECT_EQ(failureOf(executed), "");
    EXPECT_EQ(pages.size(), 1u);
}

// Text the overlay underlines leaves no underline pending on the next page
// (found by fuzzing: each end of page drew it, so the page was marked and its
// end ran the overlay again, after the input had run out, without end).
TEST_F(Pcl5PrintEnvTest, TheOverlaysUnderlineEndsWithIt) {
    const std::string job = E + "&f0X" + "Xa20LG" + E + "&f1X" + E + "&f4X" + E + "&d0D" + "TOT";
    auto i = run(job);
    EXPECT_EQ(pages.size(), 1u);
    // The job ended with its input: asked again, it makes no page more.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(i->parsePages(), 1);
        EXPECT_FALSE(i->device().takeCompletedPage(nullptr));
    }
    // The page's own underline is drawn, under the job's text.
    EXPECT_NE(dump(0).find("Path"), std::string::npos) << dump(0);
}

// The media type a called macro selects outlives the call; everything else is the caller's again.
TEST_F(Pcl5PrintEnvTest, MacroCallKeepsTheMediaTypeItSelected) {
    const std::string glossy = E + "&n7Wd" + "Glossy";
    const std::string box = E + "*c30a30b0P";
    auto plain = run(E + "E");
    ASSERT_EQ(plain->pageInfo().media_type, 0);
    struct Case {
        const char* what;
        std::string job;
        int32_t media;
    };
    const Case cases[] = {
        {"call", E + "E" + define(glossy + E + "&a10L") + E + "&f3X", 3},
        {"call after a marked page", E + "E" + box + define(glossy + E + "&a10L") + E + "&f3X", 3},
        {"nested call", E + "E" + E + "&f2Y" + E + "&f0X" + glossy + E + "&f1X" + define(E + "&f2Y" + E + "&f3X") +
                            E + "&f3X",
         3},
        {"execute", E + "E" + define(glossy) + E + "&f2X", 3},
        // The overlay hands its media type back too.
        {"overlay", E + "E" + E + "&f9Y" + E + "&f0X" + glossy + E + "&f1X" + E + "&f4X" + box + "\f", 3},
        // An empty name selects media type 0 again.
        {"call back to plain", E + "E" + glossy + define(E + "&n1Wd") + E + "&f3X", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = run(c.job);
        EXPECT_EQ(i->pageInfo().media_type, c.media);
        EXPECT_EQ(i->device().mediaType(), c.media);
        EXPECT_EQ(i->pageInfo().left_margin, 0);
        EXPECT_EQ(i->environments().depth(), 2u);
    }
}

// ESC E reached while a called macro or the overlay runs fails the job with the
// reset's message; the environments drop back to the working one.
TEST_F(Pcl5PrintEnvTest, PrinterResetInsideACallOrTheOverlayFailsTheJob) {
    // A definition ends at ESC E, so the reset comes in through a stored permanent macro; a macro
    // ignores ESC E itself, so the reset is the one that ends a plot.
    auto withReset = [] {
        KPL::shared_ptr<CPcl5MacroResourceCache> store = CPcl5MacroResourceCache::create();
        const std::string body = E + "*c30a30b0P" + E + "%0BIN;" + E + "E";
        store->storeMacro(makePcl5ResourceId(std::string(), 7),
                          std::make_shared<const std::vector<uint8_t>>(body.begin(), body.end()));
        return store;
    };
    struct Case {
        const char* what;
        std::string job;
        const char* failure;
    };
    const Case cases[] = {
        {"call", E + "&f7Y" + E + "&f3X", "124 Unexpected MPE type"},
        {"call inside a call", E + "&f1Y" + E + "&f0X" + E + "&f7Y" + E + "&f3X" + E + "&f1X" + E + "&f3X",
         "124 Unexpected MPE type"},
        {"overlay", E + "&f7Y" + E + "&f4X" + E + "*c30a30b0P" + "\f", "124 Unexpected MPE type"},
        {"execute", E + "&f7Y" + E + "&f2X", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pcl5JobDefaults defaults;
        defaults.macroStore = withReset();
        std::string message;
        try {
            run(c.job, defaults);
        } catch (const KPL::CKPLError& e) {
            message = std::to_string(e.getErrorCode()) + " " +
                      std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
            EXPECT_EQ(failed->environments().depth(), 2u);
            EXPECT_EQ(failed->environments().top().linkType, 3);
        }
        EXPECT_EQ(message, c.failure);
    }
}

TEST_F(Pcl5PrintEnvTest, PrintDirectionTurnsCursorTextAndMarks) {
    auto start = run(E + "E");
    const PageCtrlInfo p = start->pageInfo();
    const double po = p.portrait_offset, w = p.logical_width, l = p.physical_length;
    struct Case {
        int degrees;
        KPL::PointTmpl<double> origin, axis;
    };
    const Case cases[] = {
        {0, {po, 3600}, {1, 0}},
        {90, {po, l}, {0, -1}},
        {180, {po + w, l - 3600}, {-1, 0}},
        {270, {po + w, 0}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        const std::string direction = E + "&a" + std::to_string(c.degrees) + "P";
        auto i = run(E + "E" + direction);
        const KPL::PointTmpl<double> origin = i->pclToPage().transform({0, 0});
        EXPECT_NEAR(origin.x, c.origin.x, 1e-9);
        EXPECT_NEAR(origin.y, c.origin.y, 1e-9);
        const KPL::PointTmpl<double> axis = i->pclToPage().transformVector({1, 0});
        EXPECT_NEAR(axis.x, c.axis.x, 1e-12);
        EXPECT_NEAR(axis.y, c.axis.y, 1e-12);
        // A glyph and a rectangle placed in that direction.
        run(E + "E" + direction + E + "*p300x300Y" + "A" + E + "*c30a30b0P" + "\f");
        ASSERT_EQ(pages.size(), 1u);
        KPL::shared_ptr<KPL::IDOMGlyphs> glyphs;
        for (auto n = pages[0]->getFirstChild(); n && !glyphs; n = n->getNextSibling())
            glyphs = KPL::dynamicCast<KPL::IDOMGlyphs>(n);
        ASSERT_TRUE(glyphs);
        // Em 1: the em square's x axis along the direction, its y axis (up) a quarter turn from it.
        EXPECT_DOUBLE_EQ(glyphs->getFontRenderingEmSize(), 1);
        const KPL::CTransformMatrix<double> g = glyphs->getTransform();
        const double em = std::hypot(g.xx, g.xy);
        ASSERT_GT(em, 0);
        EXPECT_NEAR(g.xx / em, c.axis.x, 1e-9);
        EXPECT_NEAR(g.xy / em, c.axis.y, 1e-9);
        EXPECT_NEAR(g.yx / em, -c.axis.y, 1e-9);
        EXPECT_NEAR(g.yy / em, c.axis.x, 1e-9);
        const std::string s = "0.0133333";
        const std::string m = c.degrees == 0    ? s + " 0 0 " + s
                              : c.degrees == 90  ? "0 -" + s + " " + s + " 0"
                              : c.degrees == 180 ? "-" + s + " 0 0 -" + s
                                                 : "0 " + s + " -" + s + " 0";
        EXPECT_NE(dump(0).find("Path fill=SolidColor(DeviceGray) matrix=[" + m), std::string::npos) << dump(0);
    }
}

TEST_F(Pcl5PrintEnvTest, PlotsKeepToTheOrientationWhateverThePrintDirection) {
    const std::string plot = E + "%0B" + "IN;SP1;PU0,0;PD4000,0,4000,2000;" + E + "%0A" + "\f";
    run(E + "E" + plot);
    ASSERT_EQ(pages.size(), 1u);
    const std::string plain = dump(0);
    EXPECT_NE(plain.find("Path"), std::string::npos) << plain;
    for (const char* direction : {"90", "180", "270"}) {
        SCOPED_TRACE(direction);
        run(E + "E" + E + "&a" + direction + "P" + plot);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(dump(0), plain);
        // The pen starts at the cursor and hands its place back: 1000 plotter units along the sheet's x.
        auto before = run(E + "E" + E + "&a" + direction + "P" + E + "*p300x300Y");
        auto after = run(E + "E" + E + "&a" + direction + "P" + E + "*p300x300Y" + E + "%1B" + "PR1000,0;" + E +
                         "%1A");
        EXPECT_NEAR(onSheet(*after).x - onSheet(*before).x, 1000 * 7200.0 / 1016, 1e-6);
        EXPECT_NEAR(onSheet(*after).y, onSheet(*before).y, 1e-6);
    }
}

TEST_F(Pcl5PrintEnvTest, PrintDirectionMovesTheMarginsWithTheSheet) {
    const PageCtrlInfo start = run(E + "E" + E + "&a3L" + E + "&a60M" + E + "&l4E" + E + "&l50F")->pageInfo();
    auto same = [](const PageCtrlInfo& a, const PageCtrlInfo& b) {
        return a.print_direction == b.print_direction && a.top_margin == b.top_margin &&
               a.left_margin == b.left_margin && a.right_margin == b.right_margin && a.text_length == b.text_length &&
               a.logical_width == b.logical_width && a.logical_length == b.logical_length &&
               a.max_text_length == b.max_text_length;
    };
    const std::string setup = E + "E" + E + "&a3L" + E + "&a60M" + E + "&l4E" + E + "&l50F";
    // 90 then 0 comes back; 90 twice is 180; 270 then 90 is 0 through 180.
    EXPECT_TRUE(same(run(setup + E + "&a90P" + E + "&a0P")->pageInfo(), start));
    EXPECT_TRUE(same(run(setup + E + "&a90P" + E + "&a180P")->pageInfo(), run(setup + E + "&a180P")->pageInfo()));
    EXPECT_TRUE(same(run(setup + E + "&a270P" + E + "&a90P" + E + "&a0P")->pageInfo(), start));
    // Turned by 90 degrees: the left margin was the left margin's column, the top margin its sheet edge.
    const PageCtrlInfo turned = run(setup + E + "&a90P")->pageInfo();
    EXPECT_EQ(turned.logical_width, start.logical_length);
    EXPECT_EQ(turned.top_margin, start.left_margin);
    EXPECT_EQ(turned.left_margin, start.logical_length - start.top_margin - start.text_length);
    EXPECT_EQ(turned.right_margin, start.logical_length - start.top_margin);
    EXPECT_EQ(turned.text_length, start.right_margin - start.left_margin);
    // Values other than the four directions are ignored.
    EXPECT_EQ(run(setup + E + "&a45P" + E + "&a-90P")->pageInfo().print_direction, 0);

    // The cursor stays where it is on the sheet.
    auto before = run(E + "E" + E + "*p300x400Y");
    auto after = run(E + "E" + E + "*p300x400Y" + E + "&a270P");
    EXPECT_NEAR(onSheet(*after).x, onSheet(*before).x, 1e-9);
    EXPECT_NEAR(onSheet(*after).y, onSheet(*before).y, 1e-9);
    // A new orientation and ESC E start over in direction 0.
    EXPECT_EQ(run(E + "E" + E + "&a90P" + E + "&l1O")->pageInfo().print_direction, 0);
    EXPECT_EQ(run(E + "E" + E + "&a90P" + E + "E")->pageInfo().print_direction, 0);
}

TEST_F(Pcl5PrintEnvTest, RegistrationMovesThePageImage) {
    const KPL::PointTmpl<double> plain = run(E + "E")->pclToPage().transform({0, 0});
    // 72 decipoints to the right, 36 down; on duplex back sides the left offset is mirrored.
    const KPL::PointTmpl<double> moved = run(E + "E" + E + "&l72U" + E + "&l36Z")->pclToPage().transform({0, 0});
    EXPECT_NEAR(moved.x - plain.x, 720, 1e-9);
    EXPECT_NEAR(moved.y - plain.y, 360, 1e-9);
    auto back = run(E + "E" + E + "&l1S" + E + "&l72U" + E + "*c30a30b0P" + "\f");
    EXPECT_NEAR(back->pclToPage().transform({0, 0}).x - plain.x, -720, 1e-9);
    // Out of range: ignored.
    EXPECT_EQ(run(E + "E" + E + "&l40000U")->jobInfo().left_registration, 0);
}

TEST_F(Pcl5PrintEnvTest, PrinterResetReturnsToTheDefaultEnvironment) {
    const std::string changes = E + "&a10L" + E + "&l8D" + E + "&l3X" + E + "&a90P" + E + "&l72U" + E + "(s3B" + E +
                                "&l2S" + E + "*c30a30b0P" + "\f";
    auto fresh = run(E + "E");
    auto i = run(E + "E" + changes + E + "E");
    const PageCtrlInfo& p = i->pageInfo();
    const PageCtrlInfo& d = fresh->pageInfo();
    EXPECT_EQ(p.left_margin, d.left_margin);
    EXPECT_EQ(p.vmi, d.vmi);
    EXPECT_EQ(p.print_direction, 0);
    EXPECT_EQ(p.right_margin, d.right_margin);
    EXPECT_EQ(i->copies(), 1);
    EXPECT_EQ(i->jobInfo().left_registration, 0);
    EXPECT_EQ(i->textState().fonts[0].strokeWeight, 0);
    // Simplex again, on the device too.
    EXPECT_EQ(i->jobInfo().duplex_requested, 0);
    EXPECT_FALSE(i->device().duplex());
    EXPECT_EQ(i->environments().depth(), 2u);
    // The job's own defaults are what it returns to: here duplex from its PJL.
    Pcl5JobDefaults duplex;
    duplex.duplex = true;
    auto j = run(E + "E" + E + "&l0S" + E + "*c30a30b0P" + "\f" + E + "E", duplex);
    EXPECT_EQ(j->jobInfo().duplex_requested, 1);
    EXPECT_TRUE(j->device().duplex());
}

// The overlay prints with the simple K palette as id 0; when the caller's
// active palette has another id and no palette 0 is stored, the caller's
// palette stays stored under its id, so that the overlay can select it.
TEST_F(Pcl5PrintEnvTest, OverlayKeepsTheCallersPaletteStored) {
    // An RGB palette active as id 5, and no palette 0 in the store.
    const std::string palette5 = E + "*r3U" + E + "&p5I" + E + "&p6C" + E + "&p5S" + E + "&p0I" + E + "&p2C";
    // Index 1 of the overlay's own palette, then index 1 of the caller's.
    const std::string overlay = E + "&f9Y" + E + "&f0X" + E + "*v1S" + E + "*c30a30b0P" + E + "&p5S" + E +
                                "*v1S" + E + "*p300x300Y" + E + "*c30a30b0P" + E + "&f1X" + E + "&f4X";
    auto i = run(E + "E" + palette5 + overlay + "\f");
    ASSERT_EQ(pages.size(), 1u);
    const std::string page = dump(0);
    // The overlay's own box in grey, the one of the caller's palette in colour.
    const size_t grey = page.find("fill=SolidColor(DeviceGray)");
    const size_t colour = page.find("fill=SolidColor(DeviceRGB)");
    ASSERT_NE(grey, std::string::npos) << page;
    ASSERT_NE(colour, std::string::npos) << page;
    EXPECT_LT(grey, colour) << page;
    EXPECT_EQ(page.find("fill=SolidColor(DeviceRGB)", colour + 1), std::string::npos) << page;
    // The caller's palette is active again; the overlay's palette 0 stays stored.
    EXPECT_EQ(i->colorState().active().id, 5);
    EXPECT_EQ(i->colorState().active().space, 0);
    std::vector<int32_t> ids;
    for (const Pcl5Palette& p : i->colorState().store()) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 0}));
}

}  // namespace
}  // namespace TulnOrvo::test
