// Default blend painting: the sample generator's ramps, and the images the
// linear and radial painters send when no device takes the blend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "blendpaint.h"
#include "gfxtest.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace {

ColourRecord record(uint32_t family) {
    ColourRecord c{};
    c.family = family;
    c.profileIndex = -1;
    c.space = c.colorantName = c.pattern = c.attributes = VM_NULL;
    return c;
}

struct Ramp {
    int type;
    int n;
    int pad;
    std::vector<float> compact;  // start, increment
    int bits;
    std::vector<uint32_t> want;
    int count;
};

class BlendSamplesTest : public gfxtest::SharedJobTest {};

TEST_F(BlendSamplesTest, RampsOfEveryKind) {
    const Ramp ramps[] = {
        {BLEND_LINEAR, 5, 0, {0, 0.25f}, 8, {0, 63, 127, 191, 255}, 5},
        // Overshooting 1.0 stays at 0xff00.
        {BLEND_LINEAR, 4, 0, {0.5f, 0.3f}, 8, {127, 204, 255, 255}, 4},
        {BLEND_LINEAR, 2, 0, {0, 1}, 16, {0, 0xff00}, 2},
        // No change: one sample.
        {BLEND_LINEAR, 6, 0, {0.5f, 0}, 8, {127}, 1},
        {BLEND_HELD, 6, 2, {0, 0.5f}, 8, {0, 0, 0, 127, 255, 255}, 6},
        // A negative pad holds only the end.
        {BLEND_HELD, 5, -2, {0, 0.5f}, 8, {0, 127, 255, 255, 255}, 5},
        {BLEND_MIRRORED, 5, 0, {0, 0.5f}, 8, {0, 127, 255, 127, 0}, 5},
        {BLEND_LOG, 3, 0, {0, 0.5f}, 8, {0, 189, 255}, 3},
    };
    ColourRecord gray = record(FAM_GRAY);
    for (const Ramp& r : ramps) {
        SCOPED_TRACE(std::to_string(r.type) + " n " + std::to_string(r.n));
        int count = r.n;
        const uint8_t* out = nullptr;
        bool owned = false;
        int32_t dir[1] = {9};
        ASSERT_EQ(colourConvertSamples(ctx(), r.compact.data(), r.type, &gray, &count, r.pad, &out, &owned, dir, r.bits), 0);
        EXPECT_TRUE(owned);
        EXPECT_EQ(count, r.count);
        std::vector<uint32_t> got;
        for (int i = 0; i < count; ++i)
            got.push_back(r.bits == 16 ? reinterpret_cast<const uint16_t*>(out)[i] : out[i]);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(dir[0], r.compact[1] > 0 ? 1 : 0);
        memFree(ctx(), const_cast<uint8_t*>(out));
    }
}

// The colour parameters of a ramp of several components come in pairs, a
// start and an increment per component, as the blend operators make them:
// red to blue over three samples (read as three starts and three increments,
// red would stay and run to magenta), and an HSB ramp from cyan to blue.
TEST_F(BlendSamplesTest, ColourParametersComeAsPairsPerComponent) {
    ColourRecord rgb = record(FAM_RGB);
    const float redToBlue[6] = {1, -0.5f, 0, 0, 0, 0.5f};
    int count = 3;
    const uint8_t* out = nullptr;
    bool owned = false;
    int32_t dir[3] = {};
    ASSERT_EQ(colourConvertSamples(ctx(), redToBlue, BLEND_LINEAR, &rgb, &count, 0, &out, &owned, dir, 8), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{255, 0, 0, 127, 0, 127, 0, 0, 255}));
    EXPECT_EQ(std::vector<int32_t>(dir, dir + 3), (std::vector<int32_t>{-1, 0, 1}));
    if (owned) memFree(ctx(), const_cast<uint8_t*>(out));
    // Log ramps alike.
    count = 3;
    ASSERT_EQ(colourConvertSamples(ctx(), redToBlue, BLEND_LOG, &rgb, &count, 0, &out, &owned, nullptr, 8), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[8], 255);
    if (owned) memFree(ctx(), const_cast<uint8_t*>(out));
    // HSB between two CMYK colours: cyan to blue (c 1, m 0 to 1) ends at blue.
    ColourRecord cmyk = record(FAM_CMYK);
    const float cyanToBlue[8] = {1, 0, 0, 0.5f, 0, 0, 0, 0};
    count = 3;
    ASSERT_EQ(colourConvertSamples(ctx(), cyanToBlue, BLEND_HSB_UP, &cmyk, &count, 0, &out, &owned, nullptr, 8), 0);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{255, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(out + 8, out + 12), (std::vector<uint8_t>{255, 255, 0, 0}));
    if (owned) memFree(ctx(), const_cast<uint8_t*>(out));
}

// HSB ramps with held ends hold the start colour for the pad at the start and
// the end colour for it at the end; a negative pad -J (a radial fill with an
// inner radius) holds J end samples and none at the start.
TEST_F(BlendSamplesTest, HsbRampsWithHeldEndsHoldThePad) {
    ColourRecord cmyk = record(FAM_CMYK);
    const float cyanToBlue[8] = {1, 0, 0, 0.2f, 0, 0, 0, 0};  // m 0 to 1 over six samples
    const uint8_t cyan[4] = {255, 0, 0, 0}, blue[4] = {255, 255, 0, 0};
    struct Case {
        int type, pad;
        const char* want;  // per sample: s start colour, e end colour, r between
    } cases[] = {
        {BLEND_HSB_UP_HELD, 1, "ssrree"},
        {BLEND_HSB_DOWN_HELD, 1, "ssrree"},
        {BLEND_HSB_UP_HELD, -2, "srreee"},
        {BLEND_HSB_DOWN_HELD, -3, "sreeee"},
        {BLEND_HSB_UP_HELD, 0, "srrrre"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " pad " + std::to_string(c.pad));
        int count = 6;
        const uint8_t* out = nullptr;
        bool owned = false;
        ASSERT_EQ(colourConvertSamples(ctx(), cyanToBlue, c.type, &cmyk, &count, c.pad, &out, &owned, nullptr, 8), 0);
        ASSERT_EQ(count, 6);
        for (int i = 0; i < 6; ++i) {
            const bool isStart = std::memcmp(out + 4 * i, cyan, 4) == 0, isEnd = std::memcmp(out + 4 * i, blue, 4) == 0;
            const char got = isStart ? 's' : isEnd ? 'e' : 'r';
            EXPECT_EQ(got, c.want[i]) << "sample " << i;
        }
        memFree(ctx(), const_cast<uint8_t*>(out));
    }
}

TEST_F(BlendSamplesTest, PackedSamplesAreTheirOwnOutput) {
    const uint8_t packed[3] = {200, 100, 10};
    ColourRecord gray = record(FAM_GRAY);
    int count = 3;
    const uint8_t* out = nullptr;
    bool owned = true;
    int32_t dir[1] = {0};
    ASSERT_EQ(colourConvertSamples(ctx(), packed, BLEND_PACKED, &gray, &count, 0, &out, &owned, dir, 8), 0);
    EXPECT_EQ(out, packed);
    EXPECT_FALSE(owned);
    EXPECT_EQ(dir[0], -1);
}

TEST_F(BlendSamplesTest, HsbRampsRunAroundTheHueCircle) {
    // Two equal cyan ends: upwards the middle passes through red-magenta, downwards red-yellow.
    ColourRecord cmyk = record(FAM_CMYK);
    const float same[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        int type;
        uint8_t middle[4];
    } cases[] = {{BLEND_HSB_UP, {0, 255, 247, 0}}, {BLEND_HSB_DOWN, {0, 247, 255, 0}}};
    for (const Case& c : cases) {
        int count = 3;
        const uint8_t* out = nullptr;
        bool owned = false;
        ASSERT_EQ(colourConvertSamples(ctx(), same, c.type, &cmyk, &count, 0, &out, &owned, nullptr, 8), 0);
        ASSERT_EQ(count, 3);
        const uint8_t cyan[4] = {255, 0, 0, 0};
        EXPECT_EQ(std::memcmp(out, cyan, 4), 0);
        // The far end stops short of a full turn (0.99 of it).
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[8 + k], cyan[k], 16);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[4 + k], c.middle[k], 1) << "type " << c.type << " k " << k;
        memFree(ctx(), const_cast<uint8_t*>(out));
    }
}

TEST(BlendConversions, RgbToCmykTakesFullBlack) {
    const float rgb[3] = {0.2f, 0.5f, 1.0f};
    uint8_t c8[4];
    colourRgbToCmyk8(rgb, c8);
    EXPECT_EQ(c8[0], 204);
    EXPECT_EQ(c8[1], 128);
    EXPECT_EQ(c8[2], 0);
    EXPECT_EQ(c8[3], 0);
    const float dark[3] = {0.1f, 0.2f, 0.3f};
    uint16_t c16[4];
    colourRgbToCmyk16(dark, c16);
    EXPECT_NEAR(c16[3], 45875, 1);  // 0.7
    EXPECT_EQ(c16[0], 13107);  // 0.2
    EXPECT_EQ(c16[2], 0);
}

TEST(BlendConversions, RadialRasterSize) {
    const float large[6] = {500, 0, 0, 500, 0, 0};
    EXPECT_EQ(colourBlendStripCount(large, 3, 1), 30);  // ten a sample
    const float small[6] = {20, 0, 0, 40, 0, 0};
    EXPECT_EQ(colourBlendStripCount(small, 100, 1), 40);  // the larger axis
    const float tiny[6] = {0.5f, 0, 0, 0.5f, 0, 0};
    EXPECT_EQ(colourBlendStripCount(tiny, 100, 1), 2);
}

TEST(BlendConversions, RadialRowsByShape) {
    // Ramp from the rim (0) to the centre (4).
    const uint8_t ramp[5] = {0, 1, 2, 3, 4};
    uint8_t row[10];
    colourRadialBlendRow(ramp, 5, 0, 1, 8, BLEND_CIRCLE, 10, 5, row);
    const uint8_t circle[10] = {0, 1, 2, 3, 4, 4, 3, 2, 1, 0};
    EXPECT_EQ(std::memcmp(row, circle, 10), 0);
    // Two rows from the centre: the square's rings are flat there, the diamond's fall away.
    colourRadialBlendRow(ramp, 5, 0, 1, 8, BLEND_SQUARE, 10, 2, row);
    const uint8_t square[10] = {0, 1, 2, 2, 2, 2, 2, 2, 1, 0};
    EXPECT_EQ(std::memcmp(row, square, 10), 0);
    colourRadialBlendRow(ramp, 5, 0, 1, 8, BLEND_DIAMOND, 10, 2, row);
    const uint8_t diamond[10] = {0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(row, diamond, 10), 0);
}

// --- The painters through a catching base device -----------------------------------------------------

struct Caught {
    int begins = 0, ends = 0, fills = 0, colours = 0;
    uint32_t fillGray = 0;
    std::string fillBox;
    int width = 0, height = 0, bits = 0;
    float matrix[6] = {};
    std::vector<std::vector<uint8_t>> rows;
};
Caught* gCaught = nullptr;

int catchBegin(VmContext*, ImageRecord* r, DeviceNode*) {
    ++gCaught->begins;
    gCaught->width = r->width[0];
    gCaught->height = r->rows[0];
    gCaught->bits = r->bitsPerComponent;
    std::memcpy(gCaught->matrix, r->matrix, sizeof gCaught->matrix);
    return 0;
}
int catchData(VmContext*, ImageRecord* r, DeviceNode*) {
    gCaught->rows.emplace_back(r->data, r->data + r->rowBytes);
    return 0;
}
int catchEnd(VmContext*, DeviceNode*) {
    ++gCaught->ends;
    return 0;
}
int catchColour(VmContext*, int, DeviceNode*) {
    ++gCaught->colours;
    return 0;
}
PathObj* gFillPath = nullptr;
int catchPath(VmContext*, PathObj* path, int, DeviceNode*) {
    gFillPath = path;
    return 0;
}
int catchFill(VmContext* ctx, DeviceNode*) {
    ++gCaught->fills;
    gCaught->fillGray = gsCurrent(ctx)->colour.familyValues[0];
    if (gFillPath) {
        if (!(gFillPath->boundsState & PB_VALID)) pathComputeBBox(ctx, gFillPath);
        const float* b = gFillPath->bounds;  // x minimum, x maximum, y minimum, y maximum
        gCaught->fillBox = std::to_string(int(b[0])) + " " + std::to_string(int(b[2])) + " " + std::to_string(int(b[1])) +
                           " " + std::to_string(int(b[3]));
    }
    return 0;
}
// The box the catcher narrows a clip-bounds query to (none: it leaves it), and the queries seen.
int32_t gNarrowTo[4] = {};
bool gNarrows = false;
int gBoundsQueries = 0;
int catchControl(VmContext*, int code, void* block, size_t size, DeviceNode*) {
    if (code != 0x10304 || size < 4 * sizeof(int32_t)) return 10;
    ++gBoundsQueries;
    auto* b = static_cast<int32_t*>(block);
    if (gNarrows) {
        b[0] = std::max(b[0], gNarrowTo[0]);
        b[1] = std::max(b[1], gNarrowTo[1]);
        b[2] = std::min(b[2], gNarrowTo[2]);
        b[3] = std::min(b[3], gNarrowTo[3]);
    }
    return 0;
}
DeviceDescriptor catcher() {
    DeviceDescriptor d{};
    d.control = catchControl;
    d.name = "@blendcatch";
    d.setColour = catchColour;
    d.setPath = catchPath;
    d.fill = catchFill;
    d.flags = DEV_BASE;
    d.imageBegin = catchBegin;
    d.imageData = catchData;
    d.imageEnd = catchEnd;
    return d;
}
const DeviceDescriptor kCatcher = catcher();

class BlendPaintTest : public ::testing::Test {
protected:
    void SetUp() override {
        job = std::make_unique<gfxtest::TraceJob>();
        gCaught = &caught;
        job->run("gsave");
        ASSERT_EQ(devSetBase(job->ctx(), &kCatcher), 0);
    }
    void TearDown() override {
        job->run("grestore");
        job.reset();
        gCaught = nullptr;
    }
    void expectAFailingWaitPaintsNothing(const std::string& op);
    std::unique_ptr<gfxtest::TraceJob> job;
    Caught caught;
};

// The gray ramp from 0 to 0.25 in five samples over the matrix [100 0 0 20
// 10 30] as one image row: each sample covers a fifth of the square.
void expectFiveSampleRamp(const Caught& c) {
    ASSERT_EQ(c.begins, 1);
    EXPECT_EQ(c.ends, 1);
    EXPECT_EQ(c.width, 5);
    EXPECT_EQ(c.height, 1);
    ASSERT_EQ(c.rows.size(), 1u);
    EXPECT_EQ(c.rows[0], (std::vector<uint8_t>{0, 63, 127, 191, 255}));
    const float want[6] = {20, 0, 0, 20, 10, 30};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(c.matrix[i], want[i]);
}

TEST_F(BlendPaintTest, LinearBlendNoDeviceTakesIsOneImageRow) {
    ColourRecord gray = record(FAM_GRAY);
    const float ramp[2] = {0, 0.25f};
    const float m[6] = {100, 0, 0, 20, 10, 30};
    ASSERT_EQ(devLinearBlend(job->ctx(), ramp, 5, BLEND_LINEAR, &gray, 0, m, 8), 0);
    expectFiveSampleRamp(caught);
}

// The blend's unit square snaps a nearly axis-aligned matrix (and one whose
// square is a pixel or less) to the axes: the ramp's image is then painted
// upright. A square turned well off the axes keeps its matrix.
TEST_F(BlendPaintTest, NearlyUprightBlendsArePaintedUnderTheSnappedMatrix) {
    ColourRecord gray = record(FAM_GRAY);
    const float ramp[2] = {0, 0.25f};
    struct Case {
        float m[6], want[6];  // the blend's matrix, the image's matrix for its five samples
    } cases[] = {
        {{100, 0.5f, -0.2f, 20, 10, 30}, {20, 0, 0, 20, 10, 30}},
        {{0.5f, 0.5f, -0.5f, 0.5f, 10, 30}, {0.1f, 0, 0, 0.5f, 10, 30}},
        {{0.2f, 100, -20, 0.4f, 10, 30}, {0, 20, -20, 0, 10, 30}},
        {{70, 70, -70, 70, 10, 30}, {14, 14, -70, 70, 10, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.m[0]) + " " + std::to_string(c.m[1]));
        caught = Caught{};
        ASSERT_EQ(devLinearBlend(job->ctx(), ramp, 5, BLEND_LINEAR, &gray, 0, c.m, 8), 0);
        ASSERT_EQ(caught.begins, 1);
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(caught.matrix[i], c.want[i]) << i;
    }
    // The radial painter alike: thirty cells of a snapped 300-unit square.
    caught = Caught{};
    const uint8_t samples[3] = {0, 128, 255};
    const float nearly[6] = {300, 0.5f, -0.5f, 300, 0, 0};
    ASSERT_EQ(devRadialBlend(job->ctx(), samples, 3, BLEND_PACKED, &gray, 0, nearly, BLEND_CIRCLE, 8, 0), 0);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_FLOAT_EQ(caught.matrix[1], 0);
    EXPECT_FLOAT_EQ(caught.matrix[2], 0);
}

// A device that begins images from a frame of its own, after the call
// returned (as a converter running a tint transform does): it keeps the
// record and a byte copy, and its step checks the record is still the one it
// was given before passing the begin on (or fails, when asked).
struct Waiting {
    ImageRecord* record;
    ImageRecord copy;
    DeviceNode* node;
};
int gWaitedIntact = -1;
bool gWaiterFails = false;
VmValue waiterStep(VmFrame* f) {
    auto* w = vmFrameDataAs<Waiting>(f);
    gWaitedIntact = std::memcmp(w->record, &w->copy, sizeof w->copy) == 0 ? 1 : 0;
    if (gWaiterFails) return VmValue(E_ioerror);
    const int r = devForwardImageBegin(f->ctx, w->record, w->node->next);
    return r == VM_NOTHANDLED ? 0 : VmValue(r);
}
int waiterBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    VmFrame* f = vmPushFrameNamed(ctx, waiterStep, nullptr, 0, SN_at_image, sizeof(Waiting));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* w = vmFrameDataAs<Waiting>(f);
    w->record = r;
    w->copy = *r;
    w->node = node;
    return VM_PUSHED;
}
const DeviceDescriptor kWaiter = [] {
    DeviceDescriptor d{};
    d.name = "@blendwaiter";
    d.imageBegin = waiterBegin;
    return d;
}();
int opWaitedBlend(VmContext* ctx, VmOperator*) {
    ColourRecord gray = record(FAM_GRAY);
    const float ramp[2] = {0, 0.25f};
    const float m[6] = {100, 0, 0, 20, 10, 30};
    // The colour, the ramp and the matrix are gone once this returns.
    return devLinearBlend(ctx, ramp, 5, BLEND_LINEAR, &gray, 0, m, 8);
}

// A failure in the waiting device's step ends the blend with it; nothing is painted.
void BlendPaintTest::expectAFailingWaitPaintsNothing(const std::string& op) {
    caught = Caught{};
    gWaiterFails = true;
    job->run("{ " + op + " } stopped");
    gWaiterFails = false;
    EXPECT_EQ(job->job().errorEntry("errorname"), "/ioerror");
    EXPECT_EQ(caught.begins, 0);
    EXPECT_EQ(caught.ends, 0);
}

int opWaitedRadial(VmContext* ctx, VmOperator*) {
    ColourRecord gray = record(FAM_GRAY);
    const uint8_t samples[3] = {0, 128, 255};
    const float m[6] = {300, 0, 0, 300, 0, 0};
    // The colour, the samples and the matrix are gone once this returns.
    return devRadialBlend(ctx, samples, 3, BLEND_PACKED, &gray, 0, m, BLEND_CIRCLE, 8, 0);
}

// A radial blend's raster waits as the linear one does: its rows come from
// the painter's own ramp and raster row after the call has returned.
TEST_F(BlendPaintTest, ARadialBlendsImageWaitsForTheDevicesBelow) {
    ASSERT_EQ(devPush(job->ctx(), &kWaiter), 0);
    ASSERT_EQ(vmDefineHostOperator(job->ctx(), "waitedradial", opWaitedRadial, 0), 0);
    gWaitedIntact = -1;
    job->run("waitedradial");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(gWaitedIntact, 1);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.ends, 1);
    EXPECT_EQ(caught.width, 22);
    ASSERT_EQ(caught.rows.size(), 22u);
    EXPECT_EQ(caught.rows[15][15], 255);  // the centre
    EXPECT_EQ(caught.rows[15][7], 128);   // 7.5 cells out
    EXPECT_EQ(caught.rows[0][0], 0);      // beyond the rim
    expectAFailingWaitPaintsNothing("waitedradial");
    devPop(job->ctx());
}

TEST_F(BlendPaintTest, ALinearBlendsImageWaitsForTheDevicesBelow) {
    ASSERT_EQ(devPush(job->ctx(), &kWaiter), 0);
    ASSERT_EQ(vmDefineHostOperator(job->ctx(), "waitedblend", opWaitedBlend, 0), 0);
    gWaitedIntact = -1;
    job->run("waitedblend");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(gWaitedIntact, 1);
    expectFiveSampleRamp(caught);
    expectAFailingWaitPaintsNothing("waitedblend");
    devPop(job->ctx());
}

TEST_F(BlendPaintTest, DitheredBlendHasRowsThatDifferOnlyByNoise) {
    job->run("<< /DitherBlends true >> setuserparams");
    ColourRecord gray = record(FAM_GRAY);
    const float ramp[2] = {0.1f, 0.04f};  // 0.1 to 0.86 in 20 samples
    const float m[6] = {100, 0, 0, 20, 10, 30};
    ASSERT_EQ(devLinearBlend(job->ctx(), ramp, 20, BLEND_LINEAR, &gray, 0, m, 8), 0);
    job->run("<< /DitherBlends false >> setuserparams");
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.width, 20);
    EXPECT_EQ(caught.height, 15);  // three quarters of the samples, at least 8
    ASSERT_EQ(caught.rows.size(), 15u);
    EXPECT_FLOAT_EQ(caught.matrix[3], 20.0f / 15);
    bool differ = false;
    for (const auto& row : caught.rows) {
        ASSERT_EQ(row.size(), 20u);
        for (int i = 0; i < 20; ++i) {
            const int plain = (int(std::lround(0.1 * 65280)) + i * int(std::lround(0.04 * 65280))) >> 8;
            EXPECT_LE(std::abs(int(row[i]) - plain), 2) << i;
        }
        differ = differ || row != caught.rows[0];
    }
    EXPECT_TRUE(differ);
}

TEST_F(BlendPaintTest, OneColourBlendIsPaintedAsAFill) {
    ColourRecord gray = record(FAM_GRAY);
    const float flat[2] = {0.5f, 0};
    const float m[6] = {100, 0, 0, 20, 10, 30};
    const uint16_t before = job->gs()->colour.familyValues[0];
    ASSERT_EQ(devLinearBlend(job->ctx(), flat, 50, BLEND_LINEAR, &gray, 0, m, 8), 0);
    EXPECT_EQ(caught.begins, 0);
    ASSERT_EQ(caught.fills, 1);
    // The fill saw the blend's colour (127 of 255) over the square; the state's colour came back.
    EXPECT_EQ(caught.fillGray, (127u * 65534 + 127) / 255);
    EXPECT_EQ(caught.fillBox, "10 30 110 50");
    EXPECT_EQ(job->gs()->colour.familyValues[0], before);
    EXPECT_EQ(caught.colours, 2);
}

TEST_F(BlendPaintTest, RadialBlendIsARasterOfRingsCutToTheClip) {
    ColourRecord gray = record(FAM_GRAY);
    const uint8_t samples[3] = {0, 128, 255};  // rim to centre
    // 300 units wide: thirty cells (ten a sample) of ten units; the page clip (200 x 200)
    // shows the first twenty of them and two more.
    const float m[6] = {300, 0, 0, 300, 0, 0};
    ASSERT_EQ(devRadialBlend(job->ctx(), samples, 3, BLEND_PACKED, &gray, 0, m, BLEND_CIRCLE, 8, 0), 0);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.width, 22);
    EXPECT_EQ(caught.height, 22);
    EXPECT_FLOAT_EQ(caught.matrix[0], 10);
    ASSERT_EQ(caught.rows.size(), 22u);
    EXPECT_EQ(caught.rows[15][15], 255);  // the centre
    EXPECT_EQ(caught.rows[15][7], 128);   // 7.5 cells out
    EXPECT_EQ(caught.rows[0][0], 0);      // the corner, beyond the rim

    // A page that steps its blends at a quarter of its resolution: cells four times as large.
    caught = Caught{};
    GsState* gs = gsCurrent(job->ctx());
    PageDeviceRecord* const own = gs->pd;
    PageDeviceRecord page{};
    if (!own) gs->pd = &page;
    PageDeviceRecord* pd = gs->pd;
    const uint8_t ramp[100] = {};
    const float wide[6] = {300, 0, 0, 300, 0, 0};
    ASSERT_EQ(devRadialBlend(job->ctx(), ramp, 100, BLEND_PACKED, &gray, 0, wide, BLEND_CIRCLE, 8, 0), 0);
    EXPECT_FLOAT_EQ(caught.matrix[0], 1);
    caught = Caught{};
    pd->blendDivisor = 4;
    ASSERT_EQ(devRadialBlend(job->ctx(), ramp, 100, BLEND_PACKED, &gray, 0, wide, BLEND_CIRCLE, 8, 0), 0);
    pd->blendDivisor = 0;
    gs->pd = own;
    EXPECT_FLOAT_EQ(caught.matrix[0], 4);

    // Leading samples skipped count for a ramp form too: a gray ramp of four
    // (0, 85, 170, 255) less its first two has two entries, so twenty cells,
    // and the centre shows the second entry.
    caught = Caught{};
    const float fourSteps[2] = {0, 1.0f / 3};
    ASSERT_EQ(devRadialBlend(job->ctx(), fourSteps, 4, BLEND_LINEAR, &gray, 0, m, BLEND_CIRCLE, 8, 2), 0);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_FLOAT_EQ(caught.matrix[0], 15);
    ASSERT_GT(caught.rows.size(), 10u);
    EXPECT_EQ(caught.rows[10][10], 85);  // the centre
    EXPECT_EQ(caught.rows[0][0], 0);     // the corner

    // Under an empty clip nothing is painted.
    caught = Caught{};
    job->run("gsave 0 0 10 10 rectclip 50 50 10 10 rectclip");
    EXPECT_EQ(devRadialBlend(job->ctx(), samples, 3, BLEND_PACKED, &gray, 0, m, BLEND_CIRCLE, 8, 0), 0);
    job->run("grestore");
    EXPECT_EQ(caught.begins, 0);
}


// A chain that tests clips is asked which part of the clip's box it paints:
// a device below that paints only 0..100 (a band) cuts the raster window to
// ten cells and two more; a chain that does not test clips is not asked.
TEST_F(BlendPaintTest, RadialBlendAsksTheDevicesBelowForTheBoxTheyPaint) {
    ColourRecord gray = record(FAM_GRAY);
    const uint8_t samples[3] = {0, 128, 255};
    const float m[6] = {300, 0, 0, 300, 0, 0};  // thirty cells of ten units; the page clip shows 22
    GsState* gs = job->gs();
    const uint32_t flags = gs->devFlags;
    struct Case {
        bool testsClips, narrows;
        int queries, side;
    } cases[] = {{true, true, 1, 12}, {true, false, 1, 22}, {false, true, 0, 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.testsClips) + " " + std::to_string(c.narrows));
        caught = Caught{};
        gBoundsQueries = 0;
        gNarrows = c.narrows;
        const int32_t band[4] = {0, 0, 100, 100};
        std::memcpy(gNarrowTo, band, sizeof band);
        gs->devFlags = c.testsClips ? flags | DEV_CLIP_TEST : flags & ~uint32_t(DEV_CLIP_TEST);
        ASSERT_EQ(devRadialBlend(job->ctx(), samples, 3, BLEND_PACKED, &gray, 0, m, BLEND_CIRCLE, 8, 0), 0);
        gs->devFlags = flags;
        EXPECT_EQ(gBoundsQueries, c.queries);
        ASSERT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.width, c.side);
        EXPECT_EQ(caught.height, c.side);
    }
    gNarrows = false;
    // A device that answers the box empty: nothing is painted.
    caught = Caught{};
    gNarrows = true;
    const int32_t outside[4] = {500, 500, 600, 600};
    std::memcpy(gNarrowTo, outside, sizeof outside);
    gs->devFlags = flags | DEV_CLIP_TEST;
    EXPECT_EQ(devRadialBlend(job->ctx(), samples, 3, BLEND_PACKED, &gray, 0, m, BLEND_CIRCLE, 8, 0), 0);
    gs->devFlags = flags;
    gNarrows = false;
    EXPECT_EQ(caught.begins, 0);
}

}  // namespace
