// PCL5 print environments: pushes for the working environment, macro calls
// and the overlay, pops handing back the media type and the top margin,
// the reset of ESC E, the page set-up string and reading the device back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kplerror.h"
#include "kplstring.h"
#include "orvodevice.h"
#include "pcl5env.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        return std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
    }
    return "";
}

std::string links(const CPcl5PrintEnvironments& s) {
    const Pcl5EnvironmentLink& t = s.top();
    return std::to_string(s.depth()) + ":" + std::to_string(t.linkType) + "/" + std::to_string(t.macroNestLevel) +
           "/" + std::to_string(t.slevel);
}

class Pcl5EnvTest : public RootTest {};

TEST_F(Pcl5EnvTest, PushesAndPops) {
    Pcl5PrintEnvironment defaults;
    defaults.job.copies = 4;
    CPcl5PrintEnvironments s(defaults);
    EXPECT_EQ(links(s), "2:3/0/1");
    s.current().page.orientation = 1;
    s.current().page.physical_width = 61200;
    s.push(CPcl5PrintEnvironments::eMacroCall);
    EXPECT_EQ(links(s), "3:4/1/2");
    // A macro call works on a copy of its caller's environment.
    EXPECT_EQ(s.current().page.orientation, 1);
    s.push(CPcl5PrintEnvironments::eMacroCall);
    s.push(CPcl5PrintEnvironments::eMacroCall);
    EXPECT_EQ(links(s), "5:6/3/4");
    s.push(CPcl5PrintEnvironments::eMacroCall);
    EXPECT_EQ(links(s), "6:7/4/5");
    // Past the nest limit.
    EXPECT_EQ(messageOf([&] { s.push(CPcl5PrintEnvironments::eMacroCall); }),
              "124 Unexpected PCL5PrintEnvironmentLink values ");
    EXPECT_EQ(links(s), "6:7/4/5");
    for (int i = 0; i < 4; ++i) s.pop();
    EXPECT_EQ(links(s), "2:3/0/1");
    EXPECT_EQ(messageOf([&] { s.pop(); }), "124 Unexpected MPE type ");
    EXPECT_EQ(messageOf([&] { s.push(CPcl5PrintEnvironments::eWorking); }),
              "124 Unexpected PCL5PrintEnvironmentLink values ");
    EXPECT_EQ(messageOf([&] { s.push(3); }), "124 Unexpected MPE save reason");

    // The overlay starts from the default with the caller's page geometry and one copy.
    s.current().page.top_margin = 100;
    s.push(CPcl5PrintEnvironments::eOverlay);
    EXPECT_EQ(links(s), "3:7/1/1");
    EXPECT_EQ(s.current().page.orientation, 1);
    EXPECT_EQ(s.current().page.physical_width, 61200);
    EXPECT_EQ(s.current().page.top_margin, defaults.page.top_margin);
    EXPECT_EQ(s.current().job.copies, 1);
    // A macro called by the overlay macro is refused.
    EXPECT_EQ(messageOf([&] { s.push(CPcl5PrintEnvironments::eMacroCall); }),
              "124 Unexpected PCL5PrintEnvironmentLink values ");
    // An overlay hands back its media type but never asks for a new page set-up.
    s.current().page.media_type = 3;
    s.current().page.orientation = 0;
    const CPcl5PrintEnvironments::PopResult r = s.pop();
    EXPECT_FALSE(r.pageChanged);
    EXPECT_FALSE(r.topMarginChanged);
    EXPECT_EQ(s.current().page.media_type, 3);
    EXPECT_EQ(s.current().page.orientation, 1);
}

TEST_F(Pcl5EnvTest, PopsHandBack) {
    struct Case {
        const char* name;
        std::function<void(PageCtrlInfo&)> change;
        bool pageChanged, topMarginChanged;
    };
    const Case cases[] = {
        {"nothing", [](PageCtrlInfo&) {}, false, false},
        {"orientation", [](PageCtrlInfo& p) { p.orientation = 1; }, true, false},
        {"print direction", [](PageCtrlInfo& p) { p.print_direction = 90; }, true, false},
        {"sheet", [](PageCtrlInfo& p) { p.physical_length = 100800; }, true, false},
        {"top margin", [](PageCtrlInfo& p) { p.top_margin = 0; }, false, true},
        {"media type stays", [](PageCtrlInfo& p) { p.media_type = 4; }, false, false},
    };
    for (const Case& c : cases) {
        CPcl5PrintEnvironments s{Pcl5PrintEnvironment()};
        s.push(CPcl5PrintEnvironments::eMacroCall);
        c.change(s.current().page);
        const PageCtrlInfo changed = s.current().page;
        const CPcl5PrintEnvironments::PopResult r = s.pop();
        EXPECT_EQ(r.pageChanged, c.pageChanged) << c.name;
        EXPECT_EQ(r.topMarginChanged, c.topMarginChanged) << c.name;
        EXPECT_EQ(s.current().page.media_type, changed.media_type) << c.name;
        // Everything else is the caller's again.
        EXPECT_EQ(s.current().page.orientation, 0) << c.name;
        EXPECT_EQ(s.current().page.top_margin, 3600) << c.name;
    }
}

TEST_F(Pcl5EnvTest, TopStaysInPlace) {
    // The emulation holds references to the top's groups: pushes and pops keep its address.
    CPcl5PrintEnvironments s;
    Pcl5PrintEnvironment* top = &s.current();
    s.current().page.vmi = 900;
    s.setDefaultsFromCurrent();
    EXPECT_EQ(s.defaults().page.vmi, 900);
    s.push(CPcl5PrintEnvironments::eMacroCall);
    s.push(CPcl5PrintEnvironments::eMacroCall);
    EXPECT_EQ(&s.current(), top);
    s.current().page.orientation = 1;
    EXPECT_EQ(s.below().page.orientation, 0);
    // The check of a pop changes nothing.
    EXPECT_TRUE(s.popResult().pageChanged);
    EXPECT_EQ(s.depth(), 4u);
    s.pop();
    EXPECT_EQ(&s.current(), top);
    EXPECT_EQ(s.current().page.orientation, 0);
    // The defaults are taken only from the working environment.
    EXPECT_EQ(messageOf([&] { s.setDefaultsFromCurrent(); }), "124 Unexpected MPE type");
    s.pop();
    EXPECT_EQ(messageOf([&] { s.popResult(); }), "124 Unexpected MPE type ");
}

// The current and overlay macro ids belong to the environment: a call and the
// overlay start from the caller's, a pop gives the caller's back, ESC E the defaults.
TEST_F(Pcl5EnvTest, MacroIdsTravelWithTheEnvironment) {
    CPcl5PrintEnvironments s;
    s.current().macro.current.id = 5;
    s.current().macro.overlay.byString = true;
    s.current().macro.overlay.string = "form";
    for (int32_t reason : {int32_t(CPcl5PrintEnvironments::eMacroCall), int32_t(CPcl5PrintEnvironments::eOverlay)}) {
        SCOPED_TRACE(reason);
        s.push(reason);
        EXPECT_EQ(s.current().macro.current.id, 5);
        EXPECT_EQ(s.current().macro.overlay.string, "form");
        s.current().macro.current.id = 9;
        s.current().macro.overlay.string = "other";
        s.pop();
        EXPECT_EQ(s.current().macro.current.id, 5);
        EXPECT_EQ(s.current().macro.overlay.string, "form");
    }
    s.reset();
    EXPECT_EQ(s.current().macro.current.id, 0);
    EXPECT_FALSE(s.current().macro.overlay.byString);
    EXPECT_TRUE(s.current().macro.overlay.string.empty());
}

TEST_F(Pcl5EnvTest, ResetOfEscE) {
    Pcl5PrintEnvironment defaults;
    defaults.page.vmi = 900;
    CPcl5PrintEnvironments s(defaults);
    s.current().page.vmi = 1;
    s.reset();
    EXPECT_EQ(s.current().page.vmi, 900);
    EXPECT_EQ(links(s), "2:3/0/1");
    s.push(CPcl5PrintEnvironments::eMacroCall);
    EXPECT_EQ(messageOf([&] { s.reset(); }), "124 Unexpected MPE type");
    s.pop();
    s.push(CPcl5PrintEnvironments::eOverlay);
    EXPECT_EQ(messageOf([&] { s.reset(); }), "124 Unexpected MPE type");
}

TEST_F(Pcl5EnvTest, PageSetUpString) {
    Pcl5PrintEnvironment env;
    env.page.page_size = 2;
    env.page.orientation = 1;
    env.page.paper_source = 4;
    env.page.media_type = 3;
    env.job.duplex_requested = 1;
    env.job.binding_requested = 2;
    EXPECT_EQ(pcl5PageSetupString(env),
              " << /PCL5PageSize 2     /PCLOrientation 1     /PCL5PaperSource 4     /PCL5MediaType 3     "
              "/Duplex true     /Tumble true >> setpagedevice ");
    env.job.duplex_requested = 0;
    env.job.binding_requested = 1;
    EXPECT_NE(pcl5PageSetupString(env).find("/Duplex false     /Tumble false"), std::string::npos);

    COrvoDevice device(f());
    env.job.duplex_requested = 1;
    env.job.binding_requested = 2;
    EXPECT_TRUE(pcl5SendEnvironmentToDevice(device, env));
    EXPECT_EQ(device.pageSize(), 2);
    EXPECT_EQ(device.orientation(), 1);
    EXPECT_EQ(device.paperSource(), 4);
    EXPECT_EQ(device.mediaType(), 3);
    EXPECT_TRUE(device.duplex());
    EXPECT_TRUE(device.tumble());
    // The device matches: nothing is sent.
    EXPECT_FALSE(pcl5SendEnvironmentToDevice(device, env));
    device.fillRectangle(0, 0, 100, 100, 0);
    EXPECT_EQ(messageOf([&] { pcl5SendEnvironmentToDevice(device, env); }), "124 Expected the page to be empty");
}

TEST_F(Pcl5EnvTest, ReadingTheDeviceBack) {
    struct Case {
        int32_t reason;
        bool passthrough;
        const char* setup;
        const char* expect;  // page size, sheet, changes, logical page, margins reset, requested duplex; or the error
    };
    const Case cases[] = {
        {0, false, "<</PCL5PageSize 2/Duplex true/Tumble true>>setpagedevice",
         "size 2 61200x79200 size logical full duplex 1/2 requested 1/2"},
        {3, false, "<</PCL5PageSize 3>>setpagedevice", "size 3 61200x100800 size logical margins duplex 0/0 requested 0/1"},
        // Reason 4 keeps the page size code; nothing changed: no logical page.
        {4, false, "<</PCL5PageSize 26>>setpagedevice", "size 2 59528x84189 size logical duplex 0/0 requested 0/1"},
        {4, false, "<</PCLOrientation 0>>setpagedevice", "size 2 61200x79200 duplex 0/0 requested 0/1"},
        {4, false, "<</PCLOrientation 1>>setpagedevice",
         "size 2 61200x79200 orientation logical duplex 0/0 requested 0/1"},
        {1, false, "", "124 Contradictory passthrough modes"},
        {2, false, "", "124 Contradictory passthrough modes"},
        {5, false, "", "124 Unknown reason for set_MPE_from_device"},
        {2, true, "<</PCL5PageSize 2>>setpagedevice", "size 2 61200x79200 duplex 0/0 requested 0/1"},
    };
    for (const Case& c : cases) {
        COrvoDevice device(f());
        device.setPageDevice("<</PCL5PageSize 2>>setpagedevice");
        Pcl5PrintEnvironment env;
        env.page.page_size = 2;
        env.page.physical_width = 61200;
        env.page.physical_length = 79200;
        if (c.reason == 0) env.page.physical_width = env.page.physical_length = 0;
        if (*c.setup) device.setPageDevice(c.setup);
        std::string out;
        try {
            const Pcl5DeviceReadBack r = pcl5SetEnvironmentFromDevice(device, env, c.reason, c.passthrough);
            out = "size " + std::to_string(env.page.page_size) + " " + std::to_string(env.page.physical_width) + "x" +
                  std::to_string(env.page.physical_length) + (r.sizeChanged ? " size" : "") +
                  (r.orientationChanged ? " orientation" : "") + (r.logicalPage ? " logical" : "") +
                  (r.logicalPageFull ? " full" : "") + (r.resetMargins ? " margins" : "") + " duplex " +
                  std::to_string(env.job.duplex) + "/" + std::to_string(env.job.binding) + " requested " +
                  std::to_string(env.job.duplex_requested) + "/" + std::to_string(env.job.binding_requested);
        } catch (const KPL::IKPLError& e) {
            out = std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        EXPECT_EQ(out, c.expect) << c.reason << " " << c.setup;
    }
}

// The page's geometry as width, length, top, left, right, text length and room below the top.
std::string geometryOf(const PageCtrlInfo& p) {
    return std::to_string(p.logical_width) + " " + std::to_string(p.logical_length) + " " +
           std::to_string(p.top_margin) + " " + std::to_string(p.left_margin) + " " + std::to_string(p.right_margin) +
           " " + std::to_string(p.text_length) + " " + std::to_string(p.max_text_length);
}

TEST_F(Pcl5EnvTest, PageInfoRotatesACopy) {
    // Margins 1000 and 50000 across, 4000 down with 60000 of text: B, the gap below, is 20168.
    PageCtrlInfo p;
    p.top_margin = 4000;
    p.text_length = 60000;
    p.left_margin = 1000;
    p.right_margin = 50000;
    p.max_text_length = p.logical_length - p.top_margin;
    const std::string start = geometryOf(p);
    struct Case {
        int32_t degrees;
        const char* geometry;
    };
    const Case cases[] = {
        {90, "84168 56112 1000 20168 80168 49000 55112"},
        {180, "56112 84168 20168 6112 55112 60000 64000"},
        {270, "84168 56112 6112 4000 64000 49000 50000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        PageCtrlInfo q = p;
        ASSERT_TRUE(pcl5PageInfoRotate(q, c.degrees));
        EXPECT_EQ(q.print_direction, 0);
        EXPECT_EQ(geometryOf(q), c.geometry);
        // Turned back, the same area of the sheet.
        q.print_direction = c.degrees;
        ASSERT_TRUE(pcl5PageInfoRotate(q, 0));
        EXPECT_EQ(geometryOf(q), start);
    }
    // 90 twice is 180.
    PageCtrlInfo twice = p;
    pcl5PageInfoRotate(twice, 90);
    twice.print_direction = 90;
    pcl5PageInfoRotate(twice, 180);
    EXPECT_EQ(geometryOf(twice), cases[1].geometry);
    // No turn, or one off the quarter turns, changes nothing.
    for (const int32_t degrees : {0, 360, 45, -30}) {
        PageCtrlInfo q = p;
        EXPECT_FALSE(pcl5PageInfoRotate(q, degrees)) << degrees;
        EXPECT_EQ(geometryOf(q), start) << degrees;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
