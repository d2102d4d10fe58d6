// The page-device codes the form and pattern capture layers receive: a new
// page device gets the base layer's record, a page start re-initialises the
// chain, and an ended page goes on to start the next one unless the device
// keeps its page.
#include <gtest/gtest.h>

#include "devices.h"
#include "pagedevice.h"
#include "xlatjobfixture.h"

namespace {

using xlattest::Direct;

struct Layer {
    const char* name;
    const DeviceDescriptor* (*descriptor)();
};

const Layer kLayers[] = {{"@xlatform", xlatFormDescriptor}, {"@xlatpattern", xlatPatternDescriptor}};

TEST(XlatCaptureControl, ANewPageDeviceGetsTheBaseRecord) {
    for (const Layer& l : kLayers) {
        SCOPED_TRACE(l.name);
        Direct d("xlat;width=8.5;height=11;dpi=150");
        VmContext* ctx = d.ctx();
        VmValue want[2] = {0, 0};
        ASSERT_EQ(d.base()->desc->control(ctx, 8, want, sizeof want, d.base()), 0);
        ASSERT_NE(want[1], 0u);
        ASSERT_EQ(devPush(ctx, l.descriptor()), 0);
        DeviceNode* layer = devHead(ctx);
        VmValue got[2] = {0, 0};
        EXPECT_EQ(layer->desc->control(ctx, 8, got, 1, layer), E_rangecheck);
        ASSERT_EQ(layer->desc->control(ctx, 8, got, sizeof got, layer), 0);
        ASSERT_NE(got[1], 0u);
        const auto* w = reinterpret_cast<const PageDeviceRecord*>(uintptr_t(want[1]));
        const auto* g = reinterpret_cast<const PageDeviceRecord*>(uintptr_t(got[1]));
        EXPECT_EQ(g->pageSize[0], w->pageSize[0]);
        EXPECT_EQ(g->pageSize[1], w->pageSize[1]);
        EXPECT_EQ(g->xres, 150.0f);
        EXPECT_EQ(g->yres, 150.0f);
        EXPECT_EQ(g->flags, w->flags);
        EXPECT_EQ(g->pageFlags, w->pageFlags);
        EXPECT_EQ(g->compositeModels, w->compositeModels);
        // A record the page device already made is filled in the same way.
        PageDeviceRecord* own = pageRecordOf(got[0]);
        ASSERT_NE(own, nullptr);
        own->flags = 0;
        VmValue again[2] = {got[0], got[1]};
        EXPECT_EQ(layer->desc->control(ctx, 8, again, sizeof again, layer), 0);
        EXPECT_EQ(own->flags, w->flags);
        objRelease(ctx, got[0]);
        objRelease(ctx, want[0]);
        EXPECT_EQ(devPop(ctx), 0);
    }
}

TEST(XlatCaptureControl, PageStartAndEndReinitialiseTheChain) {
    const struct {
        int code;
        bool keepsPage;  // the page device's flag 0x20
        bool restarted;
    } cases[] = {
        {4, false, true},
        {4, true, true},
        {2, false, true},
        {2, true, false},
    };
    for (const Layer& l : kLayers)
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(l.name) + " code " + std::to_string(c.code) + (c.keepsPage ? " keeps" : ""));
            Direct d("xlat");
            VmContext* ctx = d.ctx();
            ASSERT_EQ(devPush(ctx, l.descriptor()), 0);
            DeviceNode* layer = devHead(ctx);
            PageDeviceRecord* pd = xlatPageDevice(xlatDeviceOf(layer));
            ASSERT_NE(pd, nullptr);
            const uint32_t flags = pd->flags;
            pd->flags = c.keepsPage ? flags | 0x20 : flags & ~0x20u;
            // Marks the base holds: a new page begun below empties them.
            XlatDevice* base = d.dev();
            base->hasMarks = 1;
            base->marks[2] = base->marks[3] = 10;
            EXPECT_EQ(layer->desc->control(ctx, c.code, nullptr, 0, layer), 0);
            EXPECT_EQ(base->hasMarks == 0, c.restarted);
            pd->flags = flags;
            EXPECT_EQ(devPop(ctx), 0);
        }
}

}  // namespace
