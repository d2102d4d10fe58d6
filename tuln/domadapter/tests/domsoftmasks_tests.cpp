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
// The hook is a bare function pointer and can hold no state, so the hook that was installed before
// has to sit in a global. It is shared by recordTable and recordMaskMode, which is why the two
// can't be nested.
int (*g_chained)(gfxtest::TraceJob*, int, void*, size_t) = nullptr;
int recordTable(gfxtest::TraceJob* t, int code, void* block, size_t size) {
    // The block must be exactly 257 values of 16 bits, 257 * 2 = 514 bytes, so the copy fills the
    // vector without overrunning it.
    if (code == 0x14008 && size == 514) {
        g_table.resize(257);
        std::memcpy(g_table.data(), block, 514);
    }
    // The control still goes to the hook that was there before, and that hook's answer is passed
    // back, so recording doesn't change what the adapter sees. With no earlier hook the answer is
    // 0.
    return g_chained ? g_chained(t, code, block, size) : 0;
}

// Builds masks and masked pages out of DOM objects made by one factory. The factory is a member,
// so it outlives the jobs and brushes that are locals of a test body.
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
    // One input gives 0.25 + 0.5 * x^2, a curve whose middle tells it from a straight line: x =
    // 0.5 gives 0.375, not 0.5. Two inputs give a valid function that has the wrong shape for a
    // mask transfer.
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
        // Four corners of one byte: 0 where both inputs are 0, and 255, the top of the range, at
        // the other three.
        for (uint8_t b : {0, 255, 255, 255}) d.samples.push_back(b);
        auto fn = createInstance<IDOMSampledFunction>(f());
        EXPECT_TRUE(fn && fn->init(d));
        return fn;
    }
    // Type 1 gets a DeviceGray group space and, unless told otherwise, a backdrop of 0.2. For type
    // 0 both stay null, so backdropGiven has no effect there.
    shared_ptr<IDOMBrush> mask(int32_t type, bool isolated, shared_ptr<IDOMFunction> transfer = nullptr,
                               bool backdropGiven = true) const {
        auto space = type == 1 ? IDOMColorSpaceDeviceGray::create(f()) : nullptr;
        auto group = IDOMTransparencyGroup::create(f(), {}, nullptr, 1, nullptr, kDOMBlendModeNormal, space, isolated,
                                                   false);
        group->appendChild(rect(solid(0.5f)));
        shared_ptr<IDOMColor> backdrop;
        if (type == 1 && backdropGiven) {
            CKPLVector<float> v;
            v.push_back(0.2f);
            backdrop = IDOMColor::createFromVector(f(), space, 1, v);
        }
        return IDOMSoftMaskBrush::create(f(), group, type, CDOMBrushMatrix(), backdrop, transfer);
    }
    // Paints a rectangle masked by the brush: the trace.
    std::string paint(PageJob& j, const shared_ptr<IDOMBrush>& m, float grayBefore = -1) {
        // The masked rectangle is black and opaque, so its own fill can't be mistaken in a trace
        // for the mask's content, which is 0.5 gray.
        auto node = rect(solid(0));
        node->setOpacityMask(m);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        // Goes on the page before the masked node, so its colour is the one set last when the mask
        // is reached. A negative gray leaves it out.
        if (grayBefore >= 0) page->appendChild(rect(solid(grayBefore)));
        page->appendChild(node);
        // Cleared before painting, so an empty table afterwards means that the control was not
        // sent during this paint.
        g_table.clear();
        g_chained = j.trace.extraControl;
        j.trace.extraControl = recordTable;
        const std::string t = j.paint(page);
        // The old hook must go back. If recordTable stayed installed, a second paint on the same
        // job would save it in g_chained and it would then call itself without end.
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
    // The wanted text holds the control's three numbers. The first follows the mask type, and the
    // third is 8 for a group that isn't isolated and 10 for one that is.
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
        // The count of active masks is back at 0 once the page is done, so a mask doesn't leak
        // into content painted later.
        EXPECT_EQ(j.state()->softMaskActive, 0);
    }
}

// The mask-mode byte, seen when the mask's group begins.
int g_maskModeAtGroup = -1;
int recordMaskMode(gfxtest::TraceJob* t, int code, void* block, size_t size) {
    // The size check covers the three 32-bit values before the third is read. Its bit 8 is set in
    // both 8 and 10, the values wanted above for mask groups; a group without that bit is passed
    // over.
    if (code == 0x14003 && size >= 12 && (static_cast<const int32_t*>(block)[2] & 8))
        g_maskModeAtGroup = t->gs()->maskMode;
    return g_chained ? g_chained(t, code, block, size) : 0;
}

// The colour of each fill of the trace, in order: the last setcolour's
// values before it.
std::vector<std::string> fillColours(const std::string& trace) {
    std::vector<std::string> out;
    std::string last;
    size_t at = 0;
    while (at < trace.size()) {
        // The min turns a missing final newline into the end of the text, so the last line is read
        // too and the loop then ends.
        const size_t end = std::min(trace.find('\n', at), trace.size());
        const std::string line = trace.substr(at, end - at);
        // Eleven characters are "values=" and four hex digits, the first component alone, which is
        // enough for gray. A setcolour line without values leaves the earlier colour standing.
        if (line.rfind("setcolour", 0) == 0 && line.find("values=") != std::string::npos)
            last = line.substr(line.find("values="), 11);
        else if (line == "fill")
            out.push_back(last);
        at = end + 1;
    }
    return out;
}

// Without a backdrop colour the luminosity mask's backdrop is black in the
// group's space, not the gray painted last; a given one is used as it is.
TEST_F(DomSoftMaskTest, TheLuminosityBackdropIsBlackWithoutABackdropColour) {
    const struct Case {
        const char* name;
        bool backdropGiven;
        float before;
        const char* backdrop;  // the mask group's first fill
    } cases[] = {
        {"no backdrop, 0.8 gray before", false, 0.8f, "values=0000"},
        {"no backdrop, nothing before", false, -1, "values=0000"},
        {"backdrop 0.2, 0.8 gray before", true, 0.8f, "values=3333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageJob j(DOM_PAINT_RENDER, f());
        const std::string t = paint(j, mask(1, true, nullptr, c.backdropGiven), c.before);
        ASSERT_EQ(j.error(), "") << j.trace.job().messages;
        const std::vector<std::string> fills = fillColours(t);
        // [the gray before,] the backdrop, the mask's content at 0.5, the masked rectangle.
        ASSERT_EQ(fills.size(), c.before >= 0 ? 4u : 3u) << t;
        // A gray rectangle painted before the mask takes index 0 and moves the rest up by one. In
        // the third case the fills are the 0.8 gray, 3333 for 0.2, 7fff for 0.5 and the masked
        // rectangle.
        EXPECT_EQ(fills[c.before >= 0 ? 1 : 0], c.backdrop) << t;
        EXPECT_EQ(fills[c.before >= 0 ? 2 : 1], "values=7fff") << t;
    }
}

// Bit 0 of the graphics state's mask-mode byte is set while a luminosity
// mask's content is painted, and is clear again for the masked content.
TEST_F(DomSoftMaskTest, TheMaskModeByte) {
    for (int32_t type : {1, 0}) {
        SCOPED_TRACE(type);
        PageJob j(DOM_PAINT_RENDER, f());
        // -1 is neither expected value, so a mask group that was never seen fails for both types.
        g_maskModeAtGroup = -1;
        auto m = mask(type, true);
        auto node = rect(solid(0));
        node->setOpacityMask(m);
        auto page = IDOMFixedPage::create(f(), 96, 192);
        page->appendChild(node);
        // The page is painted here and not through paint(), which would overwrite g_chained with
        // recordMaskMode and make that hook forward to itself.
        g_chained = j.trace.extraControl;
        j.trace.extraControl = recordMaskMode;
        j.paint(page);
        j.trace.extraControl = g_chained;
        ASSERT_EQ(j.error(), "") << j.trace.job().messages;
        EXPECT_EQ(g_maskModeAtGroup, type == 1 ? 1 : 0);
        EXPECT_EQ(j.trace.gs()->maskMode, 0);
    }
}

TEST_F(DomSoftMaskTest, TheTransferTable) {
    auto m = mask(0, false, gamma(1));
    PageJob j(DOM_PAINT_RENDER, f());
    paint(j, m);
    ASSERT_EQ(j.error(), "") << j.trace.job().messages;
    ASSERT_EQ(g_table.size(), 257u);
    // 1.0 is stored as 32768 and entry i is the function at i / 256. Entry 0 is 0.25, or 8192;
    // entry 256 is 0.75, or 24576; entry 128 is 0.375, or 12288.
    EXPECT_EQ(g_table[0], uint16_t(0.25f * 32768));
    EXPECT_EQ(g_table[256], uint16_t(0.75f * 32768));
    EXPECT_EQ(g_table[128], uint16_t((0.25f + 0.5f * 0.25f) * 32768));
}

TEST_F(DomSoftMaskTest, ATwoInputTransferFunctionIsIgnored) {
    auto m = mask(0, false, gamma(2));
    PageJob j(DOM_PAINT_RENDER, f());
    paint(j, m);
    EXPECT_EQ(j.error(), "") << j.trace.job().messages;
    // No table at all is sent, not even an identity one; paint() emptied the vector beforehand.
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
    // One fill is the masked rectangle alone. The mask's content would add a second.
    EXPECT_EQ(linesWith(t, {"fill"}), "fill\n");
    EXPECT_EQ(j.controls.find("0x14003"), std::string::npos);
}

}  // namespace
