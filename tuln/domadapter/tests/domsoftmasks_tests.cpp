// Opacity masks as soft masks on the render road: the mask group records,
// the transfer table, ignored transfer functions and the PostScript output.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombase.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfunction.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompaint.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "gfxtest.h"
#include "kplstreamclasses.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

// The transfer table of control 0x14008, seen on its way to the recording device.
std::vector<uint16_t> g_table;
int (*g_chained)(gfxtest::TraceJob*, int, void*, size_t) = nullptr;
int recordTable(gfxtest::TraceJob* t, int code, void* block, size_t size) {
    if (code == 0x14008 && size == 514) {
        g_table.resize(257);
        std::memcpy(g_table.data(), block, 514);
    }
    return g_chained ? g_chained(t, code, block, size) : 0;
}

class DomSoftMaskTest : public ::testing::Test {
protected:
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMBrush> solid(float g) const {
        const float v[1] = {g};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceGray::create(f()), 1, v);
    }
    shared_ptr<IDOMPathNode> rect(const shared_ptr<IDOMBrush>& brush) const {
        return IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(10, 20, 30, 40), true, {}), brush, {}, nullptr, 1,
            kDOMBlendModeNormal, 0);
    }
    shared_ptr<IDOMFunction> gamma(uint32_t inputs) const {
        if (inputs == 1) {
            IDOMExponentialFunction::Data d;
            d.domain = {0, 1};
            d.numOutputs = 1;
            d.c0 = {0.25f};
            d.c1 = {0.75f};
            d.exponent = 2;
            auto fn = createInstance<IDOMExponentialFunction>(f());
            EXPECT_TRUE(fn && fn->init(d));
            return fn;
        }
        IDOMSampledFunction::Data d;
        d.numInputs = 2;
        d.domain = {0, 1, 0, 1};
        d.numOutputs = 1;
        d.range = {0, 1};
        d.size = {2, 2};
        d.bitsPerSample = 8;
        for (uint8_t b : {0, 255, 255, 255}) d.samples.push_back(b);
        auto fn = createInstance<IDOMSampledFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    shared_ptr<IDOMBrush> mask(int32_t type, bool isolated, shared_ptr<IDOMFunction> transfer = nullptr) const {
        auto space = type == 1 ? IDOMColorSpaceDeviceGray::create(f()) : nullptr;
        auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, kDOMBlendModeNormal, space, isolated,
                                                   false);
        group->appendChild(rect(solid(0.5f)));
        shared_ptr<IDOMColor> backdrop;
        if (type == 1) {
            CKPLVector<float> v;
            v.push_back(0.2f);
            backdrop = IDOMColor::createFromVector(f(), space, 1, v);
        }
        return IDOMSoftMaskBrush::create(f(), group, type, CDOMBrushMatrix(), backdrop, transfer);
    }
    // Paints a rectangle masked by the brush: the trace.
    std::string paint(PageJob& j, const shared_ptr<IDOMBrush>& m) {
        auto node = rect(solid(0));
        node->setOpacityMask(m);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->appendChild(node);
        g_table.clear();
        g_chained = j.trace.extraControl;
        j.trace.extraControl = recordTable;
        const std::string t = j.paint(page);
        j.trace.extraControl = g_chained;
        return t;
    }

    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        return fac;
    }();
};

TEST_F(DomSoftMaskTest, MaskGroupsOnTheRenderRoad) {
    const struct Case {
        const char* name;
        int32_t type;
        bool isolated;
        const char* group;
    } cases[] = {
        {"alpha", 0, false, "0x14003 0,-1,8\n"},
        {"alpha, isolated", 0, true, "0x14003 0,-1,10\n"},
        // A luminosity mask of an isolated DeviceGray group blends in gray.
        {"luminosity, isolated gray", 1, true, "0x14003 1,-1,10\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = mask(c.type, c.isolated);
        ASSERT_TRUE(m);
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, m);
        ASSERT_EQ(j.error(), "") << j.trace.job().messages;
        const std::string groups = linesWith(j.controls, {"0x14003"});
        EXPECT_NE(groups.find(c.group), std::string::npos) << groups;
        // The mask's content and then the masked rectangle are painted.
        EXPECT_EQ(linesWith(t, {"fill"}).substr(0, 5), "fill\n");
        EXPECT_NE(j.controls.find("0x14004 1"), std::string::npos) << j.controls;
        EXPECT_EQ(j.state()->softMaskActive, 0);
    }
}

TEST_F(DomSoftMaskTest, TheTransferTable) {
    auto m = mask(0, false, gamma(1));
    PageJob j(DOM_PAINT_RENDER, f());
    paint(j, m);
    ASSERT_EQ(j.error(), "") << j.trace.job().messages;
    ASSERT_EQ(g_table.size(), 257u);
    EXPECT_EQ(g_table[0], uint16_t(0.25f * 32768));
    EXPECT_EQ(g_table[256], uint16_t(0.75f * 32768));
    EXPECT_EQ(g_table[128], uint16_t((0.25f + 0.5f * 0.25f) * 32768));
}

TEST_F(DomSoftMaskTest, ATwoInputTransferFunctionIsIgnored) {
    auto m = mask(0, false, gamma(2));
    PageJob j(DOM_PAINT_RENDER, f());
    paint(j, m);
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    EXPECT_TRUE(g_table.empty());
    EXPECT_NE(std::find(j.warnings.begin(), j.warnings.end(),
                        "KPL::domSetSoftMaskRenderer: Wrong number ofinputs/outputs for soft mask transfer function! "
                        "Ignoring."),
              j.warnings.end());
    EXPECT_NE(j.controls.find("0x14004 1"), std::string::npos) << "the mask is still applied";
}

TEST_F(DomSoftMaskTest, ThePostScriptOutputPaintsUnmasked) {
    PageJob j(DOM_PAINT_PSOUT, f());
    const std::string t = paint(j, mask(0, false));
    EXPECT_EQ(j.error(), "");
    EXPECT_EQ(linesWith(t, {"fill"}), "fill\n");
    EXPECT_EQ(j.controls.find("0x14003"), std::string::npos);
}

}  // namespace
