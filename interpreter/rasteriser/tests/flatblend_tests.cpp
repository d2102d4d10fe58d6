// One-colour blends of every family the sample converters take reach the
// device below as one fill in the colour an image of the sample would paint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "band.h"
#include "blendpaint.h"
#include "gfxtest.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

struct Seen {
    int begins = 0, fills = 0;
    uint16_t device[8] = {};
    uint16_t separation = 0;
};
Seen* gSeen = nullptr;

int seeBegin(VmContext*, ImageRecord*, DeviceNode*) {
    ++gSeen->begins;
    return 0;
}
int seeData(VmContext*, ImageRecord*, DeviceNode*) { return 0; }
int seeEnd(VmContext*, DeviceNode*) { return 0; }
int seeColour(VmContext*, int, DeviceNode*) { return 0; }
int seePath(VmContext*, PathObj*, int, DeviceNode*) { return 0; }
int seeFill(VmContext* ctx, DeviceNode*) {
    ++gSeen->fills;
    const ColourRecord& c = gsCurrent(ctx)->colour;
    std::memcpy(gSeen->device, c.deviceValues, sizeof gSeen->device);
    gSeen->separation = c.separationValue;
    return 0;
}
DeviceDescriptor seer() {
    DeviceDescriptor d{};
    d.name = "@flatblendsee";
    d.setColour = seeColour;
    d.setPath = seePath;
    d.fill = seeFill;
    d.flags = DEV_BASE;
    d.imageBegin = seeBegin;
    d.imageData = seeData;
    d.imageEnd = seeEnd;
    return d;
}
const DeviceDescriptor kSeer = seer();

// An 8-bit converter value as a device value.
uint16_t dv(int v) { return uint16_t((v * 65534 + 127) / 255); }
constexpr uint16_t kNone = 0xfffe;  // no ink, in the inverted CMYK positions

struct FlatCase {
    const char* what;
    const char* space;             // sets the colour space the blend is in
    std::vector<float> ramp;       // (start, increment 0) of each component
    int bits;
    uint16_t device[8];            // red green blue gray cyan magenta yellow black
    bool separation;
    uint16_t separationValue;
};

TEST(FlatBlendTest, OneColourBlendsOfSpotFamiliesAreOneFillInTheConvertersValues) {
    const FlatCase cases[] = {
        // Sample 127: the converters paint cyan 128 of 255 (inverted), red likewise, gray 255 - 0.299 x 127.
        {"separation",
         "[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace",
         {0.5f, 0},
         8,
         {dv(128), kNone, kNone, dv(217), dv(128), kNone, kNone, kNone},
         true,
         dv(128)},
        // At 16 bits the paper's 0xffff becomes 0xfffe.
        {"separation 16",
         "[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace",
         {0.5f, 0},
         16,
         {0x807f, kNone, kNone, 0, 0x807f, kNone, kNone, kNone},
         true,
         0x807f},
        // Magenta 0.25 (63) and yellow 1 (255) into their own CMYK positions; the RGB
        // converter paints no process colourant of another model.
        {"devicen",
         "[/DeviceN [/Magenta /Yellow] /DeviceCMYK {0 3 1 roll 0}] setcolorspace",
         {0.25f, 0, 1.0f, 0},
         8,
         {kNone, kNone, kNone, kNone, kNone, dv(192), 0, kNone},
         false,
         0},
    };
    for (const FlatCase& c : cases) {
        SCOPED_TRACE(c.what);
        gfxtest::TraceJob job;
        Seen seen;
        gSeen = &seen;
        job.run("gsave");
        ASSERT_EQ(devSetBase(job.ctx(), &kSeer), 0);
        job.run(c.space);
        ColourRecord record;
        std::memcpy(&record, &job.gs()->colour, sizeof record);  // the state keeps its references
        const float m[6] = {100, 0, 0, 20, 10, 30};
        ASSERT_EQ(devLinearBlend(job.ctx(), c.ramp.data(), 40, BLEND_LINEAR, &record, 0, m, c.bits), 0);
        EXPECT_EQ(seen.begins, 0);
        ASSERT_EQ(seen.fills, 1);
        // The 16-bit gray of Separation Cyan is the converters' own: compare it with them.
        uint16_t want[8];
        std::memcpy(want, c.device, sizeof want);
        if (c.bits == 16) {
            const uint16_t sample = uint16_t(std::lround(0.5 * 65280));
            uint8_t in[2] = {uint8_t(sample), uint8_t(sample >> 8)}, g[2] = {};
            int32_t status = 0;
            renderSamplesToSeparation(job.ctx(), &status, in, &record, 1, g, nameSystem(job.ctx(), SN_Gray),
                                      job.gs()->processModel, 16);
            ASSERT_EQ(status, 0);
            const uint16_t v = uint16_t(g[0] | g[1] << 8);
            want[3] = v == 0xffff ? 0xfffe : v;
        }
        for (int k = 0; k < 8; ++k) EXPECT_EQ(seen.device[k], want[k]) << "position " << k;
        if (c.separation) {
            EXPECT_EQ(seen.separation, c.separationValue);
        }
        // The state's own colour came back.
        EXPECT_EQ(std::memcmp(&job.gs()->colour, &record, sizeof record), 0);
        job.run("grestore");
        gSeen = nullptr;
    }
}

// A device-family blend of one colour takes the transfer tables as its image would.
TEST(FlatBlendTest, OneColourGrayBlendTakesTheTransferTables) {
    gfxtest::TraceJob job;
    Seen seen;
    gSeen = &seen;
    job.run("gsave");
    ASSERT_EQ(devSetBase(job.ctx(), &kSeer), 0);
    job.run("/DeviceGray setcolorspace");
    // Red inverted, gray halved, black halved and raised by 100.
    std::vector<uint8_t> block(sizeof(ParamBlock), 0);
    std::vector<std::vector<uint8_t>> entries;
    auto put = [&](int index, int (*f)(int)) {
        auto& e = entries.emplace_back(sizeof(ParamEntry) + 256, 0);
        auto* p = reinterpret_cast<ParamEntry*>(e.data());
        p->size = 256;
        for (int v = 0; v < 256; ++v) p->data[v] = uint8_t(f(v));
        gsParamSlots(reinterpret_cast<ParamBlock*>(block.data()))[index] = reinterpret_cast<VmObject*>(p);
    };
    put(12, [](int v) { return 255 - v; });
    put(15, [](int v) { return v / 2; });
    put(19, [](int v) { return v / 2 + 100; });
    GsState* gs = job.gs();
    ParamBlock* saved = gs->params;
    gs->params = reinterpret_cast<ParamBlock*>(block.data());
    ColourRecord record;
    std::memcpy(&record, &gs->colour, sizeof record);
    const float gray[2] = {0.5f, 0};  // sample 127
    const float m[6] = {100, 0, 0, 20, 10, 30};
    const int e = devLinearBlend(job.ctx(), gray, 40, BLEND_LINEAR, &record, 0, m, 8);
    gs->params = saved;
    ASSERT_EQ(e, 0);
    EXPECT_EQ(seen.begins, 0);
    ASSERT_EQ(seen.fills, 1);
    EXPECT_EQ(seen.device[0], dv(128));
    EXPECT_EQ(seen.device[1], dv(127));
    EXPECT_EQ(seen.device[3], dv(63));
    EXPECT_EQ(seen.device[4], kNone);
    EXPECT_EQ(seen.device[7], dv(163));
    job.run("grestore");
    gSeen = nullptr;
}

// A palette index is no device sample: the one-sample image goes down for the
// chain's converters to look it up, and no fill paints the index as gray.
TEST(FlatBlendTest, OneColourIndexedBlendStaysAnImageOfItsIndex) {
    gfxtest::TraceJob job;
    Seen seen;
    gSeen = &seen;
    job.run("gsave");
    ASSERT_EQ(devSetBase(job.ctx(), &kSeer), 0);
    job.run("[/Indexed /DeviceRGB 1 <FF000000FF00>] setcolorspace");
    ColourRecord record;
    std::memcpy(&record, &job.gs()->colour, sizeof record);
    const float index[2] = {1.0f / 255.0f, 0};
    const float m[6] = {100, 0, 0, 20, 10, 30};
    // The palette's look-up may wait for the devices' frames.
    EXPECT_EQ(gfxtest::settled(job.ctx(), [&] { return devLinearBlend(job.ctx(), index, 40, BLEND_LINEAR, &record, 0, m, 8); }),
              0);
    EXPECT_EQ(seen.fills, 0);
    EXPECT_EQ(seen.begins, 1);
    job.run("grestore");
    gSeen = nullptr;
}

}  // namespace
