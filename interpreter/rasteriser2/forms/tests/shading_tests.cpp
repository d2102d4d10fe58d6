// The shading procedures called directly with records read from shading
// dictionaries: the image each sends down the chain is caught by a small
// device and checked, device pixel by device pixel, against colours computed
// here from the dictionaries (away from the shapes' edges).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "colourops.h"
#include "filters.h"
#include "forms.h"
#include "gfxtest.h"
#include "shadeprivate.h"
#include "shadeprocs.h"

namespace {

// --- The catching device --------------------------------------------------------------------------

struct Caught {
    int begins = 0, ends = 0, rowsSeen = 0, clips = 0, radialBlends = 0, radialCount = 0;
    int kind = 0, width = 0, height = 0, components = 0, depth = 0;
    float matrix[6] = {};
    bool hasDecode = false;
    std::vector<float> decode;
    uint32_t family = 0;
    std::vector<uint8_t> data, mask;
    size_t rowBytes = 0, maskBytes = 0;
};
Caught* gCaught = nullptr;
// imageData fails (ioerror) at this row, -1 never.
int gFailRow = -1;

int catchBegin(VmContext*, ImageRecord* r, DeviceNode*) {
    Caught& c = *gCaught;
    ++c.begins;
    c.kind = r->kind;
    c.width = r->width[0];
    c.height = r->rows[0];
    c.components = r->components;
    c.depth = r->bitsPerComponent;
    std::memcpy(c.matrix, r->matrix, sizeof c.matrix);
    c.hasDecode = r->decode != nullptr;
    if (r->decode) c.decode.assign(r->decode, r->decode + 2 * r->components);
    c.family = r->colour ? r->colour->family : 0;
    c.rowBytes = size_t(c.width) * size_t(c.components) * size_t(c.depth / 8);
    c.maskBytes = (size_t(c.width) + 7) / 8;
    c.data.assign(c.rowBytes * size_t(c.height), 0);
    c.mask.assign(c.maskBytes * size_t(c.height), 0);
    return 0;
}
int catchData(VmContext*, ImageRecord* r, DeviceNode*) {
    Caught& c = *gCaught;
    ++c.rowsSeen;
    if (r->firstRow == gFailRow) return E_ioerror;
    if (r->hasData && r->data && r->firstRow >= 0 && r->firstRow < c.height && size_t(r->rowBytes) == c.rowBytes)
        std::memcpy(&c.data[size_t(r->firstRow) * c.rowBytes], r->data, c.rowBytes);
    if (r->hasMask && r->maskData && r->maskRow >= 0 && r->maskRow < c.height)
        std::memcpy(&c.mask[size_t(r->maskRow) * c.maskBytes], r->maskData, c.maskBytes);
    return 0;
}
int catchEnd(VmContext*, DeviceNode*) {
    ++gCaught->ends;
    return 0;
}
int catchClip(VmContext*, int, DeviceNode*) {
    ++gCaught->clips;
    return 0;
}
int catchRadial(VmContext*, const void*, int count, int, ColourRecord*, int, const void*, int, int, int64_t,
                DeviceNode*) {
    ++gCaught->radialBlends;
    gCaught->radialCount = count;
    return 0;
}

DeviceDescriptor catcher() {
    DeviceDescriptor d{};
    d.name = "@shadecatch";
    d.flags = DEV_BASE | DEV_DEPTH_AWARE;  // takes 16-bit samples
    d.state = DEVS_DEEP;
    d.imageBegin = catchBegin;
    d.imageData = catchData;
    d.imageEnd = catchEnd;
    d.clip = catchClip;
    return d;
}
const DeviceDescriptor kCatcher = catcher();
// The same, taking radial blends whole.
DeviceDescriptor blendCatcher() {
    DeviceDescriptor d = catcher();
    d.name = "@shadeblendcatch";
    d.radialBlend = catchRadial;
    return d;
}
const DeviceDescriptor kBlendCatcher = blendCatcher();

// The image sample over a device pixel's centre: false where no sample (or a clear mask bit) is.
bool sampleAt(const Caught& c, int px, int py, int k, double* out) {
    float inv[6];
    if (!gsMatrixInvert(inv, c.matrix)) return false;
    float ix, iy;
    gsMatrixTransform(inv, float(px) + 0.5f, float(py) + 0.5f, &ix, &iy);
    if (ix < 0 || iy < 0 || ix >= float(c.width) || iy >= float(c.height)) return false;
    const size_t x = size_t(ix), y = size_t(iy);
    if (c.kind == 2 && !(c.mask[y * c.maskBytes + x / 8] & (0x80 >> (x & 7)))) return false;
    const size_t at = y * c.rowBytes + (x * size_t(c.components) + size_t(k)) * size_t(c.depth / 8);
    const double v = c.depth == 8 ? c.data[at] : reinterpret_cast<const uint16_t*>(&c.data[y * c.rowBytes])[x * c.components + k];
    *out = v / (c.depth == 8 ? 255.0 : 65535.0);
    if (c.hasDecode) *out = c.decode[2 * k] + *out * c.decode[2 * k + 1];
    return true;
}

// Expected colour component of a shading-space point: false where nothing is painted; nullopt-like
// "skip" (a point too near an edge to judge) through *skip.
using Reference = std::function<bool(double x, double y, double* value, bool* skip)>;

class ShadingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gfxtest::registerOnce();
        filterInstall();
        formsRegister();
    }
    void SetUp() override {
        job = std::make_unique<gfxtest::TraceJob>();
        gCaught = &caught;
    }
    void TearDown() override {
        gFailRow = -1;
        release();
        job.reset();
        gCaught = nullptr;
    }
    VmContext* ctx() { return job->ctx(); }

    // Reads the shading dictionary under the matrix (shading space to device).
    void read(const std::string& dict, const float* m = nullptr) {
        release();
        job->job().clearStack();
        job->run(dict);
        ASSERT_TRUE(vmHas(ctx(), 1)) << job->job().messages;
        static const float identity[6] = {1, 0, 0, 1, 0, 0};
        ASSERT_EQ(shadingRead(ctx(), vmArg(ctx(), 0), m ? m : identity, &record), 0) << dict;
        std::memset(&pattern, 0, sizeof pattern);
        pattern.shading = record;
    }
    void release() {
        if (record) shadingFree(ctx(), record);
        record = nullptr;
        if (job) job->job().clearStack();
    }
    // Calls the record's procedure over the area with the catching device as the target.
    // front: a device put above the catcher.
    int paint(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int depth = 8, const DeviceDescriptor* target = &kCatcher,
              const DeviceDescriptor* front = nullptr) {
        caught = Caught{};
        EXPECT_EQ(gsSave(ctx()), 0);
        // The catcher alone: nothing below it takes blends or images.
        EXPECT_EQ(devSetBase(ctx(), target), 0);
        if (front) { EXPECT_EQ(devPush(ctx(), front), 0); }
        const int32_t clip[4] = {x0, y0, x1, y1};
        VmFrame* base = ctx()->topFrame;
        int r = shadingProcTable[record->type](ctx(), &pattern, x0, y0, x1, y1, clip, devHead(ctx()), depth);
        // The image is sent by the frame the procedure pushed.
        if (r == VM_PUSHED) r = gfxtest::runFramesAbove(ctx(), base);
        EXPECT_EQ(ctx()->topFrame, base);
        EXPECT_EQ(gsRestore(ctx()), 0);
        EXPECT_EQ(caught.begins, caught.ends);
        return r;
    }
    // Compares every device pixel of the area with the reference (component k); answers the
    // number of pixels compared. Differences above tol levels of 255 fail.
    // slack: the image's own grid may lie that far (in device pixels) from the device's, so any
    // reference value within it is accepted.
    int compare(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const Reference& ref, double tol = 2.0 / 255,
                const float* m = nullptr, int k = 0, double slack = 0) {
        static const float identity[6] = {1, 0, 0, 1, 0, 0};
        float inv[6];
        gsMatrixInvert(inv, m ? m : identity);
        int compared = 0, failures = 0;
        for (int py = y0; py < y1; ++py)
            for (int px = x0; px < x1; ++px) {
                float sx, sy;
                gsMatrixTransform(inv, float(px) + 0.5f, float(py) + 0.5f, &sx, &sy);
                double want = 0, got = 0;
                bool skip = false;
                const bool painted = ref(sx, sy, &want, &skip);
                if (skip) continue;
                const bool have = sampleAt(caught, px, py, k, &got);
                ++compared;
                double lo = want, hi = want;
                if (slack > 0)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            float ox, oy;
                            gsMatrixTransform(inv, float(px + 0.5 + dx * slack), float(py + 0.5 + dy * slack), &ox, &oy);
                            double w = 0;
                            bool skipNear = false;
                            if (ref(ox, oy, &w, &skipNear)) {
                                lo = std::min(lo, w);
                                hi = std::max(hi, w);
                            }
                        }
                if (painted != have || (painted && (got < lo - tol || got > hi + tol))) {
                    if (++failures <= 5)
                        ADD_FAILURE() << "pixel " << px << "," << py << ": want " << (painted ? want * 255 : -1)
                                      << " got " << (have ? got * 255 : -1);
                }
            }
        return compared;
    }

    std::unique_ptr<gfxtest::TraceJob> job;
    Caught caught;
    ShadingRecord* record = nullptr;
    PatternRecord pattern{};
};

bool near(double a, double b, double d = 1.5) { return std::fabs(a - b) < d; }

// --- A device that waits at imageBegin, as a converter running procedures does ---------------------

// It keeps the caller's record and a byte copy of it in a frame of its own,
// answers 2, and when its frame runs, after the shading procedure has
// returned, checks the record is still the one it was given and passes the
// begin on.
struct Waited {
    int pushed = 0, resumed = 0, intact = 0;
};
Waited gWaited;

struct WaitFrame {
    ImageRecord* record;
    uint8_t copy[sizeof(ImageRecord)];
    DeviceNode* node;
};

VmValue waitStep(VmFrame* f) {
    auto* w = vmFrameDataAs<WaitFrame>(f);
    ++gWaited.resumed;
    if (std::memcmp(w->record, w->copy, sizeof w->copy) == 0) ++gWaited.intact;
    const int r = devForwardImageBegin(f->ctx, w->record, w->node->next);
    return r == VM_PUSHED ? VmValue(VM_PUSHED) : VmValue(r);
}

int waitBegin(VmContext* ctx, ImageRecord* r, DeviceNode* node) {
    VmFrame* f = vmPushFrameNamed(ctx, waitStep, nullptr, 0, SN_at_image, sizeof(WaitFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* w = vmFrameDataAs<WaitFrame>(f);
    w->record = r;
    std::memcpy(w->copy, r, sizeof w->copy);
    w->node = node;
    ++gWaited.pushed;
    return VM_PUSHED;
}
int waitData(VmContext* ctx, ImageRecord* r, DeviceNode* node) { return devForwardImageData(ctx, r, node->next); }
int waitEnd(VmContext* ctx, DeviceNode* node) { return devForwardImageEnd(ctx, node->next); }

DeviceDescriptor waiter() {
    DeviceDescriptor d{};
    d.name = "@shadewait";
    d.flags = DEV_DEPTH_AWARE;
    d.state = DEVS_DEEP;
    d.imageBegin = waitBegin;
    d.imageData = waitData;
    d.imageEnd = waitEnd;
    return d;
}
const DeviceDescriptor kWaiter = waiter();

std::string rectanglePatch(double x0, double y0, double x1, double y1);
std::string rectanglePatchText() { return rectanglePatch(10, 10, 90, 50); }

const char* const kRamp = "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>";

// --- Axial ---------------------------------------------------------------------------------------

TEST_F(ShadingTest, AxialSamplesFollowTheAxisWithAndWithoutExtend) {
    const float rotated[6] = {0, 1, -1, 0, 60, 0};  // a quarter turn
    struct Case {
        bool e0, e1;
        int depth;
        const float* m;
    } cases[] = {{false, false, 8, nullptr}, {true, false, 8, nullptr}, {false, true, 8, nullptr},
                 {true, true, 8, nullptr},   {true, true, 16, nullptr}, {false, true, 8, rotated}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.e0) + std::to_string(c.e1) + " depth " + std::to_string(c.depth));
        read(std::string("<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [20 10 80 10] /Function ") + kRamp +
                 " /Extend [" + (c.e0 ? "true" : "false") + " " + (c.e1 ? "true" : "false") + "] >>",
             c.m);
        ASSERT_EQ(paint(0, 0, 100, 100, c.depth), 0);
        EXPECT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.height, 1);
        EXPECT_EQ(caught.depth, c.depth);
        Reference ref = [&](double x, double, double* v, bool* skip) {
            *skip = near(x, 20) || near(x, 80);
            if (x < 20) {
                *v = 0;
                return c.e0;
            }
            if (x > 80) {
                *v = 1;
                return c.e1;
            }
            *v = (x - 20) / 60;
            return true;
        };
        EXPECT_GT(compare(2, 2, 98, 98, ref, 2.0 / 255, c.m), 8000);
    }
}

TEST_F(ShadingTest, AxialAxisCollapsedToAPointPaintsNothing) {
    read(std::string("<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [50 10 50 10] /Extend [true true] /Function ") +
         kRamp + " >>");
    EXPECT_EQ(paint(0, 0, 100, 100), 0);
    EXPECT_EQ(caught.begins, 0);
}

TEST_F(ShadingTest, AxialRgbRampKeepsEveryComponent) {
    read("<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Function << /FunctionType 2 /Domain [0 1] "
         "/C0 [1 0 0.5] /C1 [0 1 0.5] /N 1 >> >>");
    ASSERT_EQ(paint(0, 0, 100, 10), 0);
    EXPECT_EQ(caught.components, 3);
    for (int k = 0; k < 3; ++k) {
        Reference ref = [&](double x, double, double* v, bool* skip) {
            *skip = x < 1.5 || x > 98.5;
            *v = k == 0 ? 1 - x / 100 : k == 1 ? x / 100 : 0.5;
            return true;
        };
        compare(0, 1, 100, 9, ref, 2.0 / 255, nullptr, k);
    }
}

// --- Radial --------------------------------------------------------------------------------------

// The largest t whose circle passes through the point, by scanning for the
// roots of distance - radius; points near a root at an end of the range, or
// where two roots meet, are too near an edge to judge.
bool radialReference(const float* k, bool e0, bool e1, double x, double y, double* t, bool* skip) {
    const double lo = e0 ? -40 : 0, hi = e1 ? 40 : 1;
    *skip = false;
    auto f = [&](double s, double* r) {
        const double cx = k[0] + s * (k[3] - k[0]), cy = k[1] + s * (k[4] - k[1]);
        *r = k[2] + s * (k[5] - k[2]);
        return std::hypot(x - cx, y - cy) - *r;
    };
    double best = -1e9, r;
    const int steps = int(std::round((hi - lo) * 200));
    double prev = f(lo, &r);
    for (int i = 1; i <= steps; ++i) {
        const double s = lo + (hi - lo) * i / steps;
        const double v = f(s, &r);
        if (r >= 0 && ((prev <= 0 && v >= 0) || (prev >= 0 && v <= 0))) best = s;
        if (r >= 0 && std::fabs(v) < 0.7 && std::fabs(v - prev) < 0.7 * (hi - lo) / steps) *skip = true;  // a tangent
        prev = v;
    }
    double r0, r1;
    if (std::fabs(f(0, &r0)) < 1.5 || std::fabs(f(1, &r1)) < 1.5) *skip = true;
    if (best < -1e8) return false;
    *t = std::clamp(best, 0.0, 1.0);
    return true;
}

TEST_F(ShadingTest, RadialSamplesSolveTheTwoCircles) {
    struct Case {
        float coords[6];
        bool e0, e1;
    } cases[] = {
        {{40, 30, 5, 55, 30, 25}, false, false},
        {{40, 30, 5, 55, 30, 25}, true, true},
        {{30, 30, 10, 70, 30, 15}, false, false},  // apart: a cone between them
        {{30, 30, 10, 70, 30, 15}, true, true},
    };
    for (const Case& c : cases) {
        const float* k = c.coords;
        std::string coords;
        for (float v : c.coords) coords += std::to_string(v) + " ";
        SCOPED_TRACE(coords + (c.e0 ? "e0 " : "") + (c.e1 ? "e1" : ""));
        read("<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [" + coords + "] /Function " + kRamp + " /Extend [" +
             (c.e0 ? "true" : "false") + " " + (c.e1 ? "true" : "false") + "] >>");
        ASSERT_EQ(paint(0, 0, 100, 60), 0);
        ASSERT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.kind, 2);
        Reference ref = [&](double x, double y, double* v, bool* skip) {
            return radialReference(k, c.e0, c.e1, x, y, v, skip);
        };
        EXPECT_GT(compare(1, 1, 99, 59, ref), 1000);
    }
}

TEST_F(ShadingTest, ConcentricRadialIsOneBlendPaintedByTheDefaultPainter) {
    struct Case {
        float coords[6];
        bool e0, e1;
    } cases[] = {
        {{50, 30, 5, 50, 30, 25}, true, true},
        {{50, 30, 25, 50, 30, 5}, true, true},  // shrinking: the colour runs the other way
        {{50, 30, 5, 50, 30, 25}, false, true},
        {{50, 30, 0, 50, 30, 25}, false, false},
    };
    for (const Case& c : cases) {
        const float* k = c.coords;
        std::string coords;
        for (float v : c.coords) coords += std::to_string(v) + " ";
        SCOPED_TRACE(coords + (c.e0 ? "e0 " : "") + (c.e1 ? "e1" : ""));
        read("<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [" + coords + "] /Function " + kRamp + " /Extend [" +
             (c.e0 ? "true" : "false") + " " + (c.e1 ? "true" : "false") + "] >>");
        ASSERT_EQ(paint(0, 0, 100, 60), 0);
        ASSERT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.kind, 1);
        // Unless both ends extend the clip is narrowed to the disc or ring (sent down the chain).
        if (c.e0 && c.e1)
            EXPECT_EQ(caught.clips, 0);
        else
            EXPECT_GE(caught.clips, 1);
        // Concentric circles: the point lies on the circle whose radius is its distance.
        Reference ref = [&](double x, double y, double* v, bool* skip) {
            const double d = std::hypot(x - k[0], y - k[1]);
            *skip = near(d, k[2]) || near(d, k[5]);
            const double t = (d - k[2]) / (k[5] - k[2]);
            bool painted = (t >= 0 || c.e0) && (t <= 1 || c.e1) && d >= 0;
            *v = std::clamp(t, 0.0, 1.0);
            // The clip decides outside the painted part; the image alone is checked here.
            if (!painted) *skip = true;
            return painted;
        };
        // The blend's raster is not aligned with the device pixels: half a pixel either way.
        EXPECT_GT(compare(1, 1, 99, 59, ref, 2.0 / 255, nullptr, 0, 0.75), 1000);
    }
    // A device that takes radial blends gets the one blend, no image.
    read("<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [50 30 5 50 30 25] /Extend [true true] /Function "
         "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >> >>");
    ASSERT_EQ(paint(0, 0, 100, 60, 8, &kBlendCatcher), 0);
    EXPECT_EQ(caught.radialBlends, 1);
    EXPECT_GE(caught.radialCount, 40);
    EXPECT_EQ(caught.begins, 0);
}

TEST_F(ShadingTest, RadialWithBothRadiiZeroPaintsNothing) {
    read(std::string("<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [10 10 0 50 50 0] /Function ") + kRamp + " >>");
    EXPECT_EQ(paint(0, 0, 100, 100), 0);
    EXPECT_EQ(caught.begins, 0);
}

// --- Function-based ------------------------------------------------------------------------------

TEST_F(ShadingTest, FunctionBasedShadingIsRefinedBySmoothness) {
    // A 2 x 2 sampled function with one corner lit: bilinear, so x y.
    const std::string withProc = "<< /ShadingType 1 /ColorSpace /DeviceGray /Matrix [80 0 0 40 10 10] "
                                 "/Function << /FunctionType 0 /Domain [0 1 0 1] /Range [0 1] /Size [2 2] "
                                 "/BitsPerSample 8 /DataSource <000000ff> >> >>";
    Reference product = [](double x, double y, double* v, bool* skip) {
        *skip = x < 11.5 || x > 88.5 || y < 11.5 || y > 48.5;
        *v = ((x - 10) / 80) * ((y - 10) / 40);
        return x > 10 && x < 90 && y > 10 && y < 50;
    };
    job->run("0.002 setsmoothness");
    read(withProc);
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.width, 80);
    EXPECT_EQ(caught.height, 40);
    EXPECT_GT(compare(0, 0, 100, 60, product), 2500);

    // Without refinement the two triangles of the one cell are far from the product.
    job->run("1 setsmoothness");
    read(withProc);
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    double worst = 0;
    for (int py = 12; py < 48; ++py)
        for (int px = 12; px < 88; ++px) {
            double got = 0;
            ASSERT_TRUE(sampleAt(caught, px, py, 0, &got));
            worst = std::max(worst, std::fabs(got - ((px + 0.5 - 10) / 80) * ((py + 0.5 - 10) / 40)));
        }
    EXPECT_GT(worst, 0.2);

    // A small area renders only the part of the Domain it shows.
    job->run("0.002 setsmoothness");
    read(withProc);
    ASSERT_EQ(paint(20, 20, 40, 30), 0);
    EXPECT_EQ(caught.width, 20);
    EXPECT_EQ(caught.height, 10);
    Reference inner = [&](double x, double y, double* v, bool* skip) {
        const bool in = product(x, y, v, skip);
        *skip = *skip || x < 21.5 || x > 38.5 || y < 21.5 || y > 28.5;
        return in;
    };
    EXPECT_GT(compare(20, 20, 40, 30, inner), 100);
}

// On a page rendered at f times its output resolution the shading keeps a
// sample a device pixel, whether its Domain covers the area or its edges lie
// in it: the page's pixels are the means of those samples.
TEST_F(ShadingTest, FunctionBasedShadingOnASupersampledPage) {
    const std::string dict = "<< /ShadingType 1 /ColorSpace /DeviceGray /Matrix [80 0 0 40 10 10] "
                             "/Function << /FunctionType 0 /Domain [0 1 0 1] /Range [0 1] /Size [2 2] "
                             "/BitsPerSample 8 /DataSource <000000ff> >> >>";
    // The page record the chain renders for, with the factor alone set.
    PageDeviceRecord record{};
    PageDeviceRecord* const saved = gsCurrent(ctx())->pd;
    PageDeviceRecord* const pd = &record;
    gsCurrent(ctx())->pd = pd;
    job->run("0.002 setsmoothness");
    const struct Case {
        int32_t factor, x0, y0, x1, y1, width, height;
    } cases[] = {
        {0, 20, 20, 60, 40, 40, 20}, {1, 20, 20, 60, 40, 40, 20}, {4, 20, 20, 60, 40, 40, 20},
        {3, 20, 20, 60, 40, 40, 20}, {4, 0, 0, 100, 60, 80, 40},  {4, 10, 10, 90, 50, 80, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + ": " + std::to_string(c.x0) + " " + std::to_string(c.y0));
        pd->antiAliasFactor = c.factor;
        read(dict);
        ASSERT_EQ(paint(c.x0, c.y0, c.x1, c.y1), 0);
        ASSERT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.width, c.width);
        EXPECT_EQ(caught.height, c.height);
        // The colours are the function's, a sample's size away at most
        // (away from the edges by as much).
        const double slack = c.width < c.x1 - c.x0 ? double(c.x1 - c.x0) / c.width : 0, m = 1.5 + slack;
        Reference product = [&](double x, double y, double* v, bool* skip) {
            *skip = x < std::max(c.x0, 10) + m || x > std::min(c.x1, 90) - m || y < std::max(c.y0, 10) + m ||
                    y > std::min(c.y1, 50) - m;
            *v = ((x - 10) / 80) * ((y - 10) / 40);
            return x > 10 && x < 90 && y > 10 && y < 50;
        };
        EXPECT_GT(compare(c.x0, c.y0, c.x1, c.y1, product, 2.0 / 255, nullptr, 0, slack), 100);
    }
    gsCurrent(ctx())->pd = saved;
}

// The rows of a triangle's colour plane: each sample is the plane's value at
// its centre, quantised, within the one level the stepped fixed-point
// accumulators may round to, over rows of many widths (1, 3 and 4
// components, 8 and 16 bits, values beyond both ends of the range).
TEST_F(ShadingTest, GouraudRowsAreThePlaneAtEachSampleCentre) {
    DeviceDescriptor desc = kCatcher;
    DeviceNode node{};
    node.refs = 1;
    node.desc = &desc;
    // Corner colours beyond [0 1] (clamped along the rows), and within it
    // (every value of a row in range).
    const float corners[2][3][9] = {{{0.1f, 0.9f, -0.2f, 0.5f, 0.3f, 1.2f, 0.0f, 0.75f, 0.2f},
                                     {1.3f, 0.05f, 0.7f, 0.501f, -0.4f, 0.3f, 1.0f, 0.74f, 0.9f},
                                     {0.4f, 0.6f, 1.1f, 0, 0.8f, -0.1f, 0.5f, 0.25f, 0.6f}},
                                    {{0.1f, 0.9f, 0.2f, 0.5f, 0.3f, 0.7f, 0.0f, 0.75f, 0.2f},
                                     {1.0f, 0.05f, 0.7f, 0.501f, 0.4f, 0.3f, 1.0f, 0.74f, 0.9f},
                                     {0.4f, 0.6f, 0.95f, 0, 0.8f, 0.1f, 0.5f, 0.25f, 0.6f}}};
    constexpr int32_t kRows = 6;
    // Up to nine components: the wide forms take eight at most, the ninth
    // goes the scalar way.
    for (const auto& colours : corners)
    for (const int depth : {8, 16})
        for (const int n : {1, 3, 4, 5, 8, 9})
            for (const int32_t w : {1, 3, 4, 5, 8, 13, 33, 97}) {
                const float *c0 = colours[0], *c1 = colours[1], *c2 = colours[2];
                SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(n) + " components, width " +
                             std::to_string(w) + (&colours == &corners[0] ? ", clamped" : ", in range"));
                ShadeMesh mesh;
                ASSERT_EQ(shadeMeshInit(ctx(), &mesh, w, kRows, n, 0, depth), 0);
                // Beyond the image on every side.
                const float p0[2] = {-5, -5}, p1[2] = {float(3 * w + 10), -5}, p2[2] = {-5, 40};
                ++mesh.serial;
                ASSERT_EQ(shadeAddTriangle(&mesh, p0, p1, p2, c0, c1, c2), 0);
                ShadeImage image;
                std::memset(&image, 0, sizeof image);
                image.width = w;
                image.height = kRows;
                image.components = n;
                image.depth = depth;
                image.masked = 1;
                image.begun = 1;
                image.rec.kind = 2;
                caught = Caught{};
                caught.width = w;
                caught.height = kRows;
                caught.components = n;
                caught.depth = depth;
                caught.rowBytes = size_t(w) * size_t(n) * size_t(depth / 8);
                caught.maskBytes = (size_t(w) + 7) / 8;
                caught.data.assign(caught.rowBytes * kRows, 0);
                caught.mask.assign(caught.maskBytes * kRows, 0);
                // Every row is one span [0, w) of the one trapezoid: its plane.
                ASSERT_NE(mesh.buckets[0], nullptr);
                ASSERT_EQ(mesh.buckets[0]->next, nullptr);
                std::vector<double> plane(mesh.buckets[0]->plane(), mesh.buckets[0]->plane() + 3 * n);
                ASSERT_EQ(shadeMeshRows(ctx(), &mesh, &image, &node), 0);
                ASSERT_EQ(caught.rowsSeen, kRows);
                // Sample (x, y) of component k as caught.
                auto sampleAt = [&](int32_t x, int32_t y, int k) -> uint32_t {
                    const size_t at = size_t(y) * caught.rowBytes + (size_t(x) * size_t(n) + size_t(k)) * size_t(depth / 8);
                    if (depth == 8) return caught.data[at];
                    uint16_t word;
                    std::memcpy(&word, &caught.data[at], 2);
                    return word;
                };
                // Exactly the accumulators: 0xFF0000 a unit, set at the row's
                // first sample centre and stepped by the rounded gradient.
                const double scale = 16711680.0, far = double(int64_t(1) << 40);
                const double steepest = std::min(far, double(INT64_MAX / 4) / double(w + 1));
                for (int k = 0; k < n; ++k)
                    for (int32_t y = 0; y < kRows; ++y) {
                        const double* pl = plane.data() + 3 * k;
                        const int64_t first =
                            std::llround(std::clamp((pl[0] + pl[1] * 0.5 + pl[2] * (double(y) + 0.5)) * scale, -far, far));
                        const int64_t step = std::llround(std::clamp(pl[1] * scale, -steepest, steepest));
                        for (int32_t x = 0; x < w; ++x) {
                            const uint64_t q = uint64_t(std::clamp<int64_t>(first + x * step, 0, 0xFF0000));
                            const uint32_t want = depth == 16 ? uint32_t((q * 257 + 0x8000) >> 16) : uint32_t((q + 0x8000) >> 16);
                            ASSERT_EQ(sampleAt(x, y, k), want) << "at " << x << ", " << y << ", component " << k;
                        }
                    }
                // The plane as the triangle's corners give it.
                const double ax = double(p1[0]) - p0[0], ay = double(p1[1]) - p0[1];
                const double bx = double(p2[0]) - p0[0], by = double(p2[1]) - p0[1], det = ax * by - bx * ay;
                for (int k = 0; k < n; ++k) {
                    const double v0 = c0[k], da = double(c1[k]) - v0, db = double(c2[k]) - v0;
                    const double gx = (da * by - db * ay) / det, gy = (db * ax - da * bx) / det;
                    const double c = v0 - gx * p0[0] - gy * p0[1];
                    for (int32_t y = 0; y < kRows; ++y)
                        for (int32_t x = 0; x < w; ++x) {
                            const double v = c + gx * (double(x) + 0.5) + gy * (double(y) + 0.5);
                            // Stepped accumulators: within one level of the plane along the whole row.
                            ASSERT_LE(std::abs(int(sampleAt(x, y, k)) - int(shadeQuantise(v, depth))), 1)
                                << "at " << x << ", " << y << ", component " << k;
                            ASSERT_TRUE(caught.mask[size_t(y) * caught.maskBytes + size_t(x) / 8] & (0x80 >> (x & 7)));
                        }
                }
            }
}

// Rows made again by a cursor over a kept mesh are the rows the one pass
// delivers, data and mask, whichever rows are skipped, and two cursors over
// the same mesh give the same rows (its buckets stay as they were); a row
// before the last one made, or past the image, is refused.
TEST_F(ShadingTest, CursorRowsAreTheRowsOfTheOnePass) {
    DeviceDescriptor desc = kCatcher;
    DeviceNode node{};
    node.refs = 1;
    node.desc = &desc;
    constexpr int32_t kW = 37, kH = 29, kN = 3;
    // Overlapping triangles starting and ending on other rows, some beyond the image.
    const float tris[][3][2] = {{{-3, -2}, {40, 5}, {10, 31}}, {{5, 4}, {30, 9}, {18, 20}},
                                {{20, -6}, {44, 14}, {25, 35}}, {{0, 12}, {12, 12}, {6, 13.5f}}};
    const float colours[][3][3] = {{{0.1f, 0.8f, 0.3f}, {0.9f, 0.2f, 0.6f}, {0.4f, 0.4f, 1.0f}},
                                   {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                   {{0.3f, 0.3f, 0.3f}, {0.7f, 0.1f, 0.9f}, {0.2f, 1.0f, 0.5f}},
                                   {{0.5f, 0.5f, 0}, {0, 0.5f, 0.5f}, {0.5f, 0, 0.5f}}};
    for (const int depth : {8, 16}) {
        SCOPED_TRACE(std::to_string(depth) + " bits");
        auto meshOf = [&](ShadeMesh& mesh) {
            ASSERT_EQ(shadeMeshInit(ctx(), &mesh, kW, kH, kN, 0, depth), 0);
            for (size_t t = 0; t < sizeof tris / sizeof tris[0]; ++t) {
                ++mesh.serial;
                ASSERT_EQ(shadeAddTriangle(&mesh, tris[t][0], tris[t][1], tris[t][2], colours[t][0], colours[t][1],
                                           colours[t][2]),
                          0);
            }
        };
        ShadeMesh once;
        meshOf(once);
        ShadeImage image;
        std::memset(&image, 0, sizeof image);
        image.width = kW;
        image.height = kH;
        image.components = kN;
        image.depth = depth;
        image.masked = 1;
        image.begun = 1;
        image.rec.kind = 2;
        caught = Caught{};
        caught.width = kW;
        caught.height = kH;
        caught.components = kN;
        caught.depth = depth;
        caught.rowBytes = size_t(kW) * kN * size_t(depth / 8);
        caught.maskBytes = (kW + 7) / 8;
        caught.data.assign(caught.rowBytes * kH, 0);
        caught.mask.assign(caught.maskBytes * kH, 0);
        ASSERT_EQ(shadeMeshRows(ctx(), &once, &image, &node), 0);
        ASSERT_EQ(caught.rowsSeen, kH);

        ShadeMesh kept;
        meshOf(kept);
        const std::vector<std::vector<int32_t>> orders = {
            {}, {0, 1, 2, 3, 4}, {7, 8, 12, 13, 20, 28}, {28}, {5, 5, 6, 9, 27}};
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& order : orders) {
                std::vector<int32_t> rows = order;
                if (rows.empty())
                    for (int32_t y = 0; y < kH; ++y) rows.push_back(y);
                void* cursor = shadeMeshCursorOpen(ctx(), &kept);
                ASSERT_NE(cursor, nullptr);
                for (size_t i = 0; i < rows.size(); ++i) {
                    const int32_t y = rows[i];
                    SCOPED_TRACE("row " + std::to_string(y));
                    std::vector<uint8_t> data(caught.rowBytes, 0xAA), mask(caught.maskBytes, 0xAA);
                    // A repeated row asks for its mask alone, as a playback's mask rows do.
                    const bool again = i > 0 && rows[i - 1] == y;
                    ASSERT_EQ(shadeMeshCursorRow(ctx(), cursor, y, again ? nullptr : data.data(), mask.data()), 0);
                    if (!again)
                        EXPECT_TRUE(std::equal(data.begin(), data.end(), caught.data.begin() + ptrdiff_t(size_t(y) * caught.rowBytes)));
                    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), caught.mask.begin() + ptrdiff_t(size_t(y) * caught.maskBytes)));
                }
                const int32_t last = rows.back();
                // The last row's data went into the caller's buffer: it is not there to give twice.
                std::vector<uint8_t> twice(caught.rowBytes);
                EXPECT_EQ(shadeMeshCursorRow(ctx(), cursor, last, twice.data(), nullptr), E_rangecheck);
                if (last > 0) EXPECT_EQ(shadeMeshCursorRow(ctx(), cursor, last - 1, nullptr, nullptr), E_rangecheck);
                EXPECT_EQ(shadeMeshCursorRow(ctx(), cursor, kH, nullptr, nullptr), E_rangecheck);
                shadeMeshCursorClose(ctx(), cursor);
            }
        EXPECT_GT(kept.edgeCount, 0);
        shadeFreeRowBuckets(ctx(), &kept);
    }
}

// Every byte of a made row is the shading's whatever its buffer held before:
// samples no trapezoid paints (left of, between and right of the spans, and
// rows no triangle reaches) are the Background's, or zeros without one;
// overlapping spans leave the later triangle on top; the mask marks the
// painted samples. Rows are made into buffers filled with two patterns.
TEST_F(ShadingTest, RowsBetweenTheSpansTakeTheBackgroundOrZeros) {
    constexpr int32_t kW = 41, kH = 12, kN = 3;
    // Two triangles apart on rows 2 to 8, a third over the first from row 4;
    // rows 0, 1 and 10 on are painted by none.
    const float tris[][3][2] = {{{3, 2}, {14, 2}, {8, 9}}, {{24, 2}, {38, 3}, {30, 9}}, {{2, 4}, {22, 4}, {10, 9}}};
    const float colours[][3][3] = {{{0.1f, 0.8f, 0.3f}, {0.9f, 0.2f, 0.6f}, {0.4f, 0.4f, 1.0f}},
                                   {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                                   {{0.3f, 0.3f, 0.3f}, {0.7f, 0.1f, 0.9f}, {0.2f, 1.0f, 0.5f}}};
    for (const int depth : {8, 16})
        for (const bool withBackground : {false, true}) {
            SCOPED_TRACE(std::to_string(depth) + " bits" + (withBackground ? ", a Background" : ""));
            const size_t rowBytes = size_t(kW) * kN * size_t(depth / 8), maskBytes = (kW + 7) / 8;
            std::vector<uint8_t> background(rowBytes);
            for (size_t i = 0; i < rowBytes; ++i) background[i] = uint8_t(0x30 + i * 7);
            ShadeMesh mesh;
            ASSERT_EQ(shadeMeshInit(ctx(), &mesh, kW, kH, kN, 0, depth), 0);
            if (withBackground) mesh.background = background.data();
            for (size_t t = 0; t < sizeof tris / sizeof tris[0]; ++t) {
                ++mesh.serial;
                ASSERT_EQ(shadeAddTriangle(&mesh, tris[t][0], tris[t][1], tris[t][2], colours[t][0], colours[t][1],
                                           colours[t][2]),
                          0);
            }
            std::vector<uint8_t> rows[2], masks[2];
            for (int fill = 0; fill < 2; ++fill) {
                void* cursor = shadeMeshCursorOpen(ctx(), &mesh);
                ASSERT_NE(cursor, nullptr);
                for (int32_t y = 0; y < kH; ++y) {
                    std::vector<uint8_t> data(rowBytes, fill ? 0x55 : 0xAA), mask(maskBytes, fill ? 0x55 : 0xAA);
                    ASSERT_EQ(shadeMeshCursorRow(ctx(), cursor, y, data.data(), mask.data()), 0);
                    rows[fill].insert(rows[fill].end(), data.begin(), data.end());
                    masks[fill].insert(masks[fill].end(), mask.begin(), mask.end());
                }
                shadeMeshCursorClose(ctx(), cursor);
            }
            EXPECT_TRUE(rows[0] == rows[1]) << "a byte of the row was the buffer's";
            EXPECT_TRUE(masks[0] == masks[1]);
            int32_t unpainted = 0, painted = 0;
            for (int32_t y = 0; y < kH; ++y)
                for (int32_t x = 0; x < kW; ++x) {
                    const bool on = masks[0][size_t(y) * maskBytes + size_t(x) / 8] & (0x80 >> (x & 7));
                    (on ? painted : unpainted) += 1;
                    if (on) continue;
                    const size_t px = size_t(kN) * size_t(depth / 8), at = size_t(y) * rowBytes + size_t(x) * px;
                    for (size_t b = 0; b < px; ++b)
                        ASSERT_EQ(rows[0][at + b], withBackground ? background[size_t(x) * px + b] : 0)
                            << "at " << x << ", " << y;
                }
            EXPECT_GT(painted, 100);
            EXPECT_GT(unpainted, 3 * kW) << "the rows no triangle reaches, and the gaps";
            // Row 6 crosses all three: samples of the third over the first are the third's.
            ShadeMesh alone;
            ASSERT_EQ(shadeMeshInit(ctx(), &alone, kW, kH, kN, 0, depth), 0);
            ++alone.serial;
            ASSERT_EQ(shadeAddTriangle(&alone, tris[2][0], tris[2][1], tris[2][2], colours[2][0], colours[2][1],
                                       colours[2][2]),
                      0);
            void* cursor = shadeMeshCursorOpen(ctx(), &alone);
            ASSERT_NE(cursor, nullptr);
            std::vector<uint8_t> third(rowBytes), thirdMask(maskBytes);
            ASSERT_EQ(shadeMeshCursorRow(ctx(), cursor, 6, third.data(), thirdMask.data()), 0);
            shadeMeshCursorClose(ctx(), cursor);
            int32_t over = 0;
            for (int32_t x = 0; x < kW; ++x)
                if (thirdMask[size_t(x) / 8] & (0x80 >> (x & 7))) {
                    const size_t px = size_t(kN) * size_t(depth / 8);
                    EXPECT_TRUE(std::equal(third.begin() + ptrdiff_t(size_t(x) * px),
                                           third.begin() + ptrdiff_t(size_t(x + 1) * px),
                                           rows[0].begin() + ptrdiff_t(6 * rowBytes + size_t(x) * px)))
                        << "at " << x;
                    ++over;
                }
            EXPECT_GE(over, 8);
            shadeFreeRowBuckets(ctx(), &alone);
            shadeFreeRowBuckets(ctx(), &mesh);
        }
}

// --- Triangle meshes ------------------------------------------------------------------------------

// Barycentric interpolation of a value over a triangle; false outside.
bool inTriangle(const double* t, double x, double y, double* v, double* edge) {
    const double d = (t[3] - t[0]) * (t[7] - t[1]) - (t[6] - t[0]) * (t[4] - t[1]);
    const double a = ((t[3] - x) * (t[7] - y) - (t[6] - x) * (t[4] - y)) / d;
    const double b = ((t[6] - x) * (t[1] - y) - (t[0] - x) * (t[7] - y)) / d;
    const double c = 1 - a - b;
    *v = a * t[2] + b * t[5] + c * t[8];
    // Distance-ish to the nearest edge (in barycentric units scaled by the size).
    *edge = std::min({a, b, c}) * std::sqrt(std::fabs(d));
    return a >= 0 && b >= 0 && c >= 0;
}

TEST_F(ShadingTest, FreeFormMeshIsGouraudFilledAndLaterTrianglesCoverEarlier) {
    // Triangle one: a ramp over (10,10) (90,10) (10,50); triangle two: flat 0.8 over (50,20) (90,20) (90,50).
    read("<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 90 10 1  0 10 50 0  "
         "0 50 20 0.8  0 90 20 0.8  0 90 50 0.8] >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.kind, 2);
    const double t1[9] = {10, 10, 0, 90, 10, 1, 10, 50, 0};
    const double t2[9] = {50, 20, 0.8, 90, 20, 0.8, 90, 50, 0.8};
    Reference ref = [&](double x, double y, double* v, bool* skip) {
        double v1, v2, e1, e2;
        const bool in1 = inTriangle(t1, x, y, &v1, &e1), in2 = inTriangle(t2, x, y, &v2, &e2);
        *skip = std::fabs(e1) < 3 || std::fabs(e2) < 3;
        *v = in2 ? v2 : v1;
        return in1 || in2;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ref), 2000);
    double overlap = 0;
    ASSERT_TRUE(sampleAt(caught, 60, 25, 0, &overlap));
    EXPECT_NEAR(overlap * 255, 204, 1);
}

// Which samples an outline takes: rows whose centre lies in [top, bottom) of
// the triangle, and in each the samples from floor(left + 1/4) up to, not
// including, floor(right + 3/4), left and right taken at the row's centre:
// a quarter sample more on each side than the centre rule, fewer than every
// sample the triangle touches.
TEST_F(ShadingTest, MeshOutlinesTakeTheSamplesOfTheQuarterSampleRule) {
    const struct {
        const char* name;
        double p[6];
    } cases[] = {
        {"slanted edges", {10.3, 5.2, 60.7, 12.9, 25.1, 48.6}},
        {"a sliver", {5.6, 30.2, 90.4, 31.1, 50.0, 33.9}},
        {"vertical and horizontal edges", {20.2, 10.4, 70.8, 10.4, 20.2, 40.6}},
        {"edges a fifth past the centres", {30.3, 20.7, 40.7, 20.7, 30.3, 30.7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char dict[256];
        std::snprintf(dict, sizeof dict,
                      "<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 %g %g 0.5  0 %g %g 0.5  0 %g %g 0.5] >>",
                      c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5]);
        read(dict);
        ASSERT_EQ(paint(0, 0, 100, 60), 0);
        ASSERT_EQ(caught.begins, 1);
        // The rule holds in image samples: the triangle mapped into the image.
        float inv[6];
        ASSERT_TRUE(gsMatrixInvert(inv, caught.matrix));
        double q[6];
        for (int i = 0; i < 3; ++i) {
            float x, y;
            gsMatrixTransform(inv, float(c.p[2 * i]), float(c.p[2 * i + 1]), &x, &y);
            q[2 * i] = x;
            q[2 * i + 1] = y;
        }
        // The triangle's extent along the row centre yc, or false.
        auto extent = [&](double yc, double* l, double* r) {
            *l = 1e9;
            *r = -1e9;
            for (int i = 0; i < 3; ++i) {
                const double* a = q + 2 * i;
                const double* b = q + 2 * ((i + 1) % 3);
                if (a[1] == b[1]) continue;
                const double lo = std::min(a[1], b[1]), hi = std::max(a[1], b[1]);
                if (yc < lo || yc > hi) continue;
                const double x = a[0] + (yc - a[1]) * (b[0] - a[0]) / (b[1] - a[1]);
                *l = std::min(*l, x);
                *r = std::max(*r, x);
            }
            const double top = std::min({q[1], q[3], q[5]}), bottom = std::max({q[1], q[3], q[5]});
            return yc >= top && yc < bottom && *l <= *r;
        };
        int painted = 0, wider = 0, fewer = 0;
        for (int y = 0; y < caught.height; ++y)
            for (int x = 0; x < caught.width; ++x) {
                double l, r;
                const bool row = extent(y + 0.5, &l, &r);
                // Ties within a thousandth of a sample are not judged.
                if (row && (std::fabs(l + 0.25 - std::round(l + 0.25)) < 1e-3 ||
                            std::fabs(r + 0.75 - std::round(r + 0.75)) < 1e-3))
                    continue;
                const bool want = row && x >= std::floor(l + 0.25) && x < std::floor(r + 0.75);
                const bool have = caught.mask[size_t(y) * caught.maskBytes + size_t(x) / 8] & (0x80 >> (x & 7));
                EXPECT_EQ(have, want) << "sample " << x << "," << y;
                if (have) {
                    ++painted;
                    EXPECT_EQ(caught.data[size_t(y) * caught.rowBytes + size_t(x)], 128);
                    if (!(x + 0.5 >= l && x + 0.5 <= r)) ++wider;  // taken beyond the centre rule
                } else if (row && x + 1 > l && x < r) {
                    ++fewer;  // touched, not taken
                }
            }
        EXPECT_GT(painted, 20);
        EXPECT_GT(wider + fewer, 0);
    }
}

TEST_F(ShadingTest, FreeFormMeshEdgeFlagsReuseEarlierVertices) {
    // A strip: (10,10) (50,10) (10,50), then flag 1 adds (50,50) to the last two: one square ramp.
    read("<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 50 10 1  0 10 50 0  1 50 50 1] >>");
    ASSERT_EQ(paint(0, 0, 60, 60), 0);
    Reference ref = [](double x, double y, double* v, bool* skip) {
        *skip = x < 12 || x > 48 || y < 12 || y > 48;
        *v = (x - 10) / 40;
        return true;
    };
    EXPECT_GT(compare(0, 0, 60, 60, ref), 1000);
}

TEST_F(ShadingTest, MeshFunctionWithANarrowStitchIsCutAtItsSegments) {
    // 1 only for t in [0.3, 0.4): the corners (t 0, 1, 0) and edge middles (0.5, 0, 0.5) all miss it.
    const char* step = "<< /FunctionType 3 /Domain [0 1] /Bounds [0.3 0.4] /Encode [0 1 0 1 0 1] /Functions ["
                       "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0] /N 1 >> "
                       "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [1] /N 1 >> "
                       "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0] /N 1 >>] >>";
    read(std::string("<< /ShadingType 4 /ColorSpace /DeviceGray /Function ") + step +
         " /DataSource [0 10 10 0  0 90 10 1  0 10 50 0] >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    Reference ref = [](double x, double y, double* v, bool* skip) {
        const double t = (x - 10) / 80;
        *skip = near(x, 34, 2.5) || near(x, 42, 2.5) || y < 12 || x < 12 || (x - 10) / 80 + (y - 10) / 40 > 0.9;
        *v = t >= 0.3 && t < 0.4 ? 1 : 0;
        return (x - 10) / 80 + (y - 10) / 40 < 1;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ref), 300);
}

TEST_F(ShadingTest, MeshCornersOnAStitchBoundaryTakeTheTrianglesSide) {
    // 0 below t = 0.5, 1 above; two corners sit on the boundary and the rest of the triangle lies
    // on one side, which the whole triangle then takes (away from the boundary edge itself),
    // whichever part the function gives the boundary value. Without refinement (smoothness 1)
    // only the corners' colours decide.
    const char* step = "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions ["
                       "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [0] /N 1 >> "
                       "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [1] /N 1 >>] >>";
    job->run("1 setsmoothness");
    for (int above = 0; above < 2; ++above) {
        SCOPED_TRACE(above);
        read(std::string("<< /ShadingType 4 /ColorSpace /DeviceGray /Function ") + step +
             " /DataSource [0 10 10 0.5  0 90 10 0.5  0 10 50 " + (above ? "1" : "0") + "] >>");
        ASSERT_EQ(paint(0, 0, 100, 60), 0);
        Reference ref = [&](double x, double y, double* v, bool* skip) {
            *skip = y < 13 || x < 12 || (x - 10) / 80 + (y - 10) / 40 > 0.93;
            *v = above;
            return (x - 10) / 80 + (y - 10) / 40 < 1;
        };
        EXPECT_GT(compare(0, 0, 100, 60, ref), 500);
    }
}

TEST_F(ShadingTest, LatticeMeshFillsEveryCell) {
    for (int depth : {8, 16}) {
        read("<< /ShadingType 5 /ColorSpace /DeviceGray /VerticesPerRow 3 /DataSource [10 10 0  50 10 0.5  90 10 1  "
             "10 50 0  50 50 0.5  90 50 1] >>");
        ASSERT_EQ(paint(0, 0, 100, 60, depth), 0);
        EXPECT_EQ(caught.depth, depth);
        Reference ref = [](double x, double y, double* v, bool* skip) {
            *skip = near(x, 10, 2) || near(x, 90, 2) || near(y, 10, 2) || near(y, 50, 2);
            *v = (x - 10) / 80;
            return x > 10 && x < 90 && y > 10 && y < 50;
        };
        // Sixteen-bit samples are held to a finer tolerance.
        EXPECT_GT(compare(0, 0, 100, 60, ref, depth == 16 ? 0.5 / 255 : 2.0 / 255), 2500);
    }
}

TEST_F(ShadingTest, MeshBackgroundFillsTheUncoveredSamples) {
    const std::string data = " /DataSource [0 10 10 0  0 90 10 0  0 10 50 0] >>";
    read("<< /ShadingType 4 /ColorSpace /DeviceGray /Background [0.5]" + data);
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    EXPECT_EQ(caught.kind, 1);
    const double t[9] = {10, 10, 0, 90, 10, 0, 10, 50, 0};
    Reference ref = [&](double x, double y, double* v, bool* skip) {
        double e;
        const bool in = inTriangle(t, x, y, v, &e);
        *skip = std::fabs(e) < 3 || x < 11 || x > 89 || y < 11 || y > 49;
        if (!in) *v = 0.5;
        return true;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ref), 2000);
    // Without one the uncovered samples stay unpainted.
    read("<< /ShadingType 4 /ColorSpace /DeviceGray" + data);
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    EXPECT_EQ(caught.kind, 2);
    double v;
    EXPECT_FALSE(sampleAt(caught, 80, 40, 0, &v));
    EXPECT_TRUE(sampleAt(caught, 20, 20, 0, &v));
}

TEST_F(ShadingTest, MeshOutsideTheAreaPaintsNothing) {
    read("<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 210 10 0  0 290 10 0  0 210 50 0] >>");
    EXPECT_EQ(paint(0, 0, 100, 60), 0);
    EXPECT_EQ(caught.begins, 0);
}

TEST_F(ShadingTest, HostileMeshDataIsRefused) {
    struct Case {
        const char* dict;
        int error;
    } cases[] = {
        // Two vertices: an incomplete triangle.
        {"<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 90 10 1] >>", E_ioerror},
        // A triangle started by flag 0 two vertices before the end.
        {"<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 90 10 1  0 10 50 0  0 5 5 0  0 6 6 0] >>",
         E_ioerror},
        // One row of a lattice.
        {"<< /ShadingType 5 /ColorSpace /DeviceGray /VerticesPerRow 2 /DataSource [10 10 0  50 10 1] >>", E_ioerror},
        // An index beyond the lookup table.
        {"<< /ShadingType 4 /ColorSpace [/Indexed /DeviceGray 1 <00ff>] /DataSource [0 10 10 0  0 90 10 1  0 10 50 5] >>",
         E_rangecheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        read(c.dict);
        EXPECT_EQ(paint(0, 0, 100, 60), c.error);
    }
}

TEST_F(ShadingTest, ErrorsPartWayLeaveNoBucketOrEdgeBehind) {
    // Many triangles, then the device fails at row 20: the rows stop, the image ends, and every
    // record is freed (the job's teardown counts the blocks left).
    std::string data;
    for (int i = 0; i < 40; ++i)
        data += "0 " + std::to_string(2 * i) + " 5 0  0 " + std::to_string(2 * i + 30) + " 20 1  0 " + std::to_string(i) +
                " 55 0.5  ";
    const std::string mesh = "<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [" + data + "] >>";
    read(mesh);
    gFailRow = 20;
    EXPECT_EQ(paint(0, 0, 100, 60), E_ioerror);
    EXPECT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.ends, 1);
    EXPECT_EQ(caught.rowsSeen, 21);
    // The same through patches (depth records) and a function-based shading.
    read("<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 " + rectanglePatchText() + "0 0 1 1] >>");
    EXPECT_EQ(paint(0, 0, 100, 60), E_ioerror);
    read("<< /ShadingType 1 /ColorSpace /DeviceGray /Matrix [80 0 0 40 10 10] /Function << /FunctionType 0 "
         "/Domain [0 1 0 1] /Range [0 1] /Size [2 2] /BitsPerSample 8 /DataSource <000000ff> >> >>");
    EXPECT_EQ(paint(0, 0, 100, 60), E_ioerror);
    gFailRow = -1;
    // An index beyond the table in the second triangle, after the first one's records exist.
    read("<< /ShadingType 4 /ColorSpace [/Indexed /DeviceGray 1 <00ff>] "
         "/DataSource [0 10 10 0  0 90 10 1  0 10 50 0  0 10 10 1  0 90 10 1  0 10 50 7] >>");
    EXPECT_EQ(paint(0, 0, 100, 60), E_rangecheck);
    // The data are read once the image has begun: it ends without a row.
    EXPECT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.ends, 1);
    EXPECT_EQ(caught.rowsSeen, 0);
}

// The vertex data are read a record at a time as the triangles are added,
// none of them kept: a mesh of 2.1 million vertices (more than the memory
// bound would hold decoded), all but the last three folded onto one corner,
// paints exactly what its last triangle alone paints, from a string and from
// a file.
TEST_F(ShadingTest, LongMeshDataArePaintedRecordByRecord) {
    // Flag, x, y, gray: 8 bits each over Decode [0 100 0 100 0 1].
    const uint8_t last[12] = {0, 26, 26, 0, 0, 230, 26, 255, 0, 26, 128, 128};
    const std::string head = "<< /ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8 "
                             "/BitsPerFlag 8 /Decode [0 100 0 100 0 1] /DataSource ";
    read(head + "<001a1a0000e61aff001a8080> >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    ASSERT_EQ(caught.begins, 1);
    const Caught alone = caught;
    constexpr int64_t kVertices = 2100003;
    std::vector<uint8_t> data(size_t(kVertices) * 4);
    for (int64_t i = 0; i < kVertices - 3; ++i) {
        data[size_t(i) * 4 + 1] = 26;
        data[size_t(i) * 4 + 2] = 26;
    }
    std::memcpy(&data[data.size() - 12], last, 12);
    // The file: a reusable stream over a procedure giving the same bytes in chunks.
    job->run("/Chunk 60000 string def 0 4 59996 { Chunk exch <001a1a00> putinterval } for /Calls 0 def "
             "/Bytes { /Calls Calls 1 add def Calls 140 le { Chunk } { Calls 141 eq { <001a1a0000e61aff001a8080> } "
             "{ () } ifelse } ifelse } def");
    for (const bool file : {false, true}) {
        SCOPED_TRACE(file ? "file" : "string");
        if (file) {
            read(head + "{ Bytes } /ReusableStreamDecode filter >>");
        } else {
            read(head + "<001a1a0000e61aff001a8080> >>");
            memFree(ctx(), record->bytes);
            record->bytes = static_cast<uint8_t*>(memAlloc(ctx(), data.size()));
            ASSERT_NE(record->bytes, nullptr);
            std::memcpy(record->bytes, data.data(), data.size());
            record->dataLength = int64_t(data.size());
            record->hasDataBounds = 0;
        }
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(paint(0, 0, 100, 60), 0);
        ASSERT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.width, alone.width);
        EXPECT_EQ(caught.height, alone.height);
        EXPECT_EQ(std::memcmp(caught.matrix, alone.matrix, sizeof caught.matrix), 0);
        EXPECT_TRUE(caught.data == alone.data);
        EXPECT_TRUE(caught.mask == alone.mask);
    }
    // The triangle is there: its ramp, in from its edges.
    double v = 0;
    ASSERT_TRUE(sampleAt(caught, 20, 15, 0, &v));
    const double corner = 26 * 100 / 255.0;
    EXPECT_NEAR(v, (20.5 - corner) / 80 + (15.5 - corner) / 40 * 128 / 255, 1.5 / 255);
}

TEST_F(ShadingTest, FarCoordinatesAndHugeValuesStayBounded) {
    const std::string ramp = kRamp;
    struct Case {
        std::string dict;
        int result;
    } cases[] = {
        {"<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 1e30 1e30 1  0 -1e30 50 1e30] >>", 0},
        {"<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 " + std::string("10 10 10 23 10 36 10 50 23 50 36 50 ") +
             "50 50 50 36 -1e30 23 50 10 36 10 23 10 0 1e30 -1e30 1] >>",
         0},
        {"<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [-1e30 0 1e30 0] /Extend [true true] /Function " + ramp + " >>",
         0},
        {"<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [50 30 0 50 30 1e30] /Extend [true true] /Function " + ramp +
             " >>",
         0},
        {"<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [0 0 1e-30 1e30 0 1e30] /Extend [true true] /Function " + ramp +
             " >>",
         0},
        {"<< /ShadingType 4 /ColorSpace [/Indexed /DeviceGray 1 <00ff>] /DataSource [0 10 10 0  0 90 10 1  0 10 50 1e30] >>",
         E_rangecheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dict);
        read(c.dict);
        EXPECT_EQ(paint(0, 0, 100, 60), c.result);
        EXPECT_LE(caught.width, 8192);
        EXPECT_LE(caught.height, 8192);
    }
}

TEST_F(ShadingTest, IndexedMeshPaintsTheLookupColours) {
    read("<< /ShadingType 4 /ColorSpace [/Indexed /DeviceRGB 1 <ff000000ff00>] "
         "/DataSource [0 10 10 1  0 90 10 1  0 10 50 1] >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    EXPECT_EQ(caught.components, 3);
    EXPECT_EQ(caught.family & 0xFF, uint32_t(FAM_RGB));
    double r, g;
    ASSERT_TRUE(sampleAt(caught, 20, 20, 0, &r));
    ASSERT_TRUE(sampleAt(caught, 20, 20, 1, &g));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(g, 1);
}

// An Indexed mesh over a CIE-based base: the lookup's bytes in the base
// space, without a Decode (the base spreads them over its Range).
TEST_F(ShadingTest, IndexedMeshOverACieBaseTakesTheLookupInTheBase) {
    const std::string lab = "[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] /WhitePoint [0.9505 1 1.089] >>]";
    // The CIE conversion below passes the samples through as they come.
    for (const char* n : {"@frontcie2base", "@cie2base"})
        ASSERT_EQ(devRegisterDescriptor(ctx(), n, &kDevDomPassThrough2Base), 0);
    job->run("<< /ColorRenderingType 1 /WhitePoint [0.9505 1 1.089] /TransformPQR [{5 1 roll pop pop pop pop} "
             "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> setcolorrendering");
    ASSERT_EQ(job->lastError(), "");
    read("<< /ShadingType 4 /ColorSpace [/Indexed " + lab + " 1 <000000ff8040>] "
         "/DataSource [0 10 10 1  0 90 10 1  0 10 50 1] >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    EXPECT_EQ(caught.components, 3);
    EXPECT_EQ(caught.family & 0xFF, uint32_t(FAM_CIEABC));
    EXPECT_FALSE(caught.hasDecode);
    const double want[3] = {1, 128 / 255.0, 64 / 255.0};
    for (int k = 0; k < 3; ++k) {
        double v;
        ASSERT_TRUE(sampleAt(caught, 20, 20, k, &v));
        EXPECT_NEAR(v, want[k], 0.5 / 255) << k;
    }
}

// The entries of the vertices' indices are interpolated, not the indices:
// halfway from entry 0 (red) to entry 2 (blue) is purple, never entry 1
// (green). Over a Separation or DeviceN base the entries are tints, sent in
// that space for the chain to convert.
TEST_F(ShadingTest, IndexedMeshesInterpolateTheEntriesOverAnyBase) {
    struct Case {
        const char* name;
        std::string space;
        uint32_t family;
        int components;
        double mid[3];  // at the middle of the edge from (10, 10) to (10, 90)
    };
    const Case cases[] = {
        {"RGB", "[/Indexed /DeviceRGB 2 <ff000000ff000000ff>]", FAM_RGB, 3, {0.5, 0, 0.5}},
        {"Separation", "[/Indexed [/Separation /Spot /DeviceCMYK {dup 0 0 0}] 2 <00ff80>]", FAM_SEPARATION, 1, {0.25}},
        {"DeviceN", "[/Indexed [/DeviceN [/A /B] /DeviceCMYK {0 0}] 2 <00ff8080ff00>]", FAM_DEVICEN, 2, {0.5, 0.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        read("<< /ShadingType 4 /ColorSpace " + c.space + " /DataSource [0 10 10 0  0 10 90 2  0 90 50 1] >>");
        ASSERT_EQ(paint(0, 0, 100, 100), 0);
        EXPECT_EQ(caught.components, c.components);
        EXPECT_TRUE(caught.family & c.family) << std::hex << caught.family;
        EXPECT_FALSE(caught.hasDecode);
        for (int k = 0; k < c.components; ++k) {
            double v;
            // A pixel in from the edge: the third vertex weighs 1.5 / 80 there.
            ASSERT_TRUE(sampleAt(caught, 11, 50, k, &v));
            EXPECT_NEAR(v, c.mid[k], 6.0 / 255) << k;
        }
    }
}

TEST_F(ShadingTest, UnsupportedSampleDepthIsARangeCheck) {
    const char* dicts[] = {
        "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 10 0] /Function "
        "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >>",
        "<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 90 10 1  0 10 50 0] >>",
    };
    for (const char* d : dicts) {
        read(d);
        EXPECT_EQ(paint(0, 0, 10, 10, 4), E_rangecheck);
        EXPECT_EQ(caught.begins, 0);
    }
}

// --- Patch meshes ---------------------------------------------------------------------------------

// The twelve boundary points of a straight-edged rectangle patch, in data order.
std::string rectanglePatch(double x0, double y0, double x1, double y1) {
    auto at = [&](double u, double v) {
        return std::to_string(x0 + (x1 - x0) * u) + " " + std::to_string(y0 + (y1 - y0) * v) + " ";
    };
    const double t = 1.0 / 3, s = 2.0 / 3;
    return at(0, 0) + at(0, t) + at(0, s) + at(0, 1) + at(t, 1) + at(s, 1) + at(1, 1) + at(1, s) + at(1, t) +
           at(1, 0) + at(s, 0) + at(t, 0);
}

TEST_F(ShadingTest, CoonsPatchesAreBilinearAndLaterPatchesCoverEarlier) {
    // Patch one: colour runs with u (0 at x 10, 1 at x 90); patch two, later, flat 0.5 over the middle.
    read("<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 " + rectanglePatch(10, 10, 90, 50) +
         "0 0 1 1  0 " + rectanglePatch(40, 20, 60, 40) + "0.5 0.5 0.5 0.5] >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    ASSERT_EQ(caught.begins, 1);
    Reference ref = [](double x, double y, double* v, bool* skip) {
        *skip = near(x, 10, 2) || near(x, 90, 2) || near(y, 10, 2) || near(y, 50, 2) || near(x, 40, 2) ||
                near(x, 60, 2) || near(y, 20, 2) || near(y, 40, 2);
        *v = x > 40 && x < 60 && y > 20 && y < 40 ? 0.5 : (x - 10) / 80;
        return x > 10 && x < 90 && y > 10 && y < 50;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ref), 2000);
}

TEST_F(ShadingTest, PatchesSharingACurveLeaveNoGapBetweenThem) {
    // A's right edge bulges into B; B's far edge bulges much more, so B steps finer along v than
    // the shared curve needs and A's chords of the curve stop short of B's polyline.
    const std::string b = "50 10 70 23 70 37 50 50 63 50 77 50 90 50 400 37 400 23 90 10 77 10 63 10 ";
    const std::string fixedA = "10 10 10 23.3 10 36.7 10 50 23.3 50 36.7 50 50 50 70 37 70 23 50 10 36.7 10 23.3 10 ";
    job->run("8 setflat");
    read("<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 " + fixedA + "0.5 0.5 0.5 0.5  0 " + b +
         "0.5 0.5 0.5 0.5] >>");
    ASSERT_EQ(paint(0, 0, 120, 60), 0);
    int checked = 0;
    for (int k = 0; k <= 200; ++k) {
        // The shared curve at v.
        const double v = k / 200.0, s = 1 - v;
        const double x = 50 * s * s * s + 3 * 70 * v * s * s + 3 * 70 * v * v * s + 50 * v * v * v;
        const double y = 10 * s * s * s + 3 * 23 * v * s * s + 3 * 37 * v * v * s + 50 * v * v * v;
        if (y < 14 || y > 46) continue;
        for (int dx = -3; dx <= 3; ++dx) {
            double got;
            const int px = int(std::floor(x)) + dx, py = int(std::floor(y));
            EXPECT_TRUE(sampleAt(caught, px, py, 0, &got)) << "gap at " << px << "," << py;
            ++checked;
        }
    }
    EXPECT_GT(checked, 500);
}

TEST_F(ShadingTest, TensorPatchFoldShowsTheLargerV) {
    // Columns of control points along v rise to y 70 and come back: y(v) = 10 + 180 v (1 - v), at most 55.
    std::string pts;
    auto P = [&](int i, int j) {
        const double x = 10 + 80.0 * i / 3, y = (j == 1 || j == 2) ? 70 : 10;
        pts += std::to_string(x) + " " + std::to_string(y) + " ";
    };
    const int order[16][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 2},
                              {3, 1}, {3, 0}, {2, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 2}, {2, 1}};
    for (const auto& o : order) P(o[0], o[1]);
    // Corner colours: v = 0 gives 0, v = 1 gives 1.
    read("<< /ShadingType 7 /ColorSpace /DeviceGray /DataSource [0 " + pts + "0 1 1 0] >>");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    Reference ref = [](double x, double y, double* v, bool* skip) {
        *skip = x < 12 || x > 88 || y < 12 || y > 48;
        *v = (1 + std::sqrt(std::max(0.0, 1 - (y - 10) / 45))) / 2;
        return y > 10 && y < 55 && x > 10 && x < 90;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ref, 3.0 / 255), 2000);
}

TEST_F(ShadingTest, PatchMeshWithAFunctionEvaluatesItPerSample) {
    // Parametric corners 0 0 1 1 through a function that squares t.
    read("<< /ShadingType 6 /ColorSpace /DeviceGray /Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >> "
         "/DataSource [0 " +
         rectanglePatch(10, 10, 90, 50) + "0 0 1 1] >>");
    job->run("0.002 setsmoothness");
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    Reference ref = [](double x, double y, double* v, bool* skip) {
        *skip = near(x, 10, 2) || near(x, 90, 2) || near(y, 10, 2) || near(y, 50, 2);
        const double t = (x - 10) / 80;
        *v = t * t;
        return x > 10 && x < 90 && y > 10 && y < 50;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ref), 2000);
}

// Every shading procedure keeps its image record in its own frame: a device
// below that answers imageBegin with 2 (a converter running the space's
// procedures first) finds the record intact when its frame runs, and the
// rows and imageEnd follow the begin. Before, the record lay on the
// procedure's stack, which had returned by then, and no row was sent.
TEST_F(ShadingTest, ImagesWaitForADeviceThatBeginsLater) {
    const std::string triangles = "<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 90 10 1  0 10 50 0] >>";
    const std::string lattice = "<< /ShadingType 5 /ColorSpace /DeviceGray /VerticesPerRow 2 /DataSource [10 10 0  90 10 1  "
                                "10 50 0  90 50 1] >>";
    const std::string coons = "<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 " + rectanglePatch(10, 10, 90, 50) +
                              "0 0 1 1] >>";
    std::string tensor = "<< /ShadingType 7 /ColorSpace /DeviceGray /DataSource [0 " + rectanglePatch(10, 10, 90, 50);
    for (const char* inner : {"36.7 23.3 ", "36.7 36.7 ", "63.3 36.7 ", "63.3 23.3 "}) tensor += inner;
    tensor += "0 0 1 1] >>";
    const std::string cases[] = {
        "<< /ShadingType 1 /ColorSpace /DeviceGray /Matrix [80 0 0 40 10 10] /Function << /FunctionType 0 "
        "/Domain [0 1 0 1] /Range [0 1] /Size [2 2] /BitsPerSample 8 /DataSource <000000ff> >> >>",
        std::string("<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [20 10 80 10] /Function ") + kRamp + " >>",
        std::string("<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [40 30 5 55 30 25] /Function ") + kRamp + " >>",
        triangles, lattice, coons, tensor,
    };
    for (const std::string& dict : cases) {
        SCOPED_TRACE(dict.substr(0, 24));
        read(dict);
        gWaited = Waited{};
        ASSERT_EQ(paint(0, 0, 100, 60, 8, &kCatcher, &kWaiter), 0);
        EXPECT_EQ(gWaited.pushed, 1);
        EXPECT_EQ(gWaited.resumed, 1);
        EXPECT_EQ(gWaited.intact, 1);
        EXPECT_EQ(caught.begins, 1);
        EXPECT_EQ(caught.ends, 1);
        EXPECT_GT(caught.height, 0);
        EXPECT_EQ(caught.rowsSeen, caught.height);
    }
    // The ramp arrives whole: sample x of the axial strip is x / width.
    read(std::string("<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [20 10 80 10] /Function ") + kRamp + " >>");
    ASSERT_EQ(paint(0, 0, 100, 60, 8, &kCatcher, &kWaiter), 0);
    Reference ramp = [](double x, double, double* v, bool* skip) {
        *skip = x < 21.5 || x > 78.5;
        *v = (x - 20) / 60;
        return true;
    };
    EXPECT_GT(compare(0, 0, 100, 60, ramp, 3.0 / 255), 3000);
}

// A CIE-based shading through the interpreter's CIE converter: the front
// converter samples the space's procedures in frames of its own while the
// shading's image waits, then the plain converter sends the rows on in
// device colour. Before, the converter's frames ran after the procedure had
// returned, with the image record of its dead stack.
TEST_F(ShadingTest, CieBasedShadingsReachTheDeviceConverted) {
    // The rendering's white is the space's, so TransformPQR is skipped; the
    // rest is the identity: the device values are X, Y, Z.
    job->run("<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] "
             "/TransformPQR [{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> "
             "setcolorrendering /cieA [/CIEBasedA << /WhitePoint [0.9642 1 0.8249] /DecodeA {dup mul} "
             "/MatrixA [0 1 0] >>] def cieA setcolorspace");
    ASSERT_EQ(job->lastError(), "") << job->job().messages;
    // DecodeA squares A, and MatrixA makes Y of it.
    read(std::string("<< /ShadingType 2 /ColorSpace cieA /Coords [20 10 80 10] /Function ") + kRamp + " >>");
    // The chain puts the converters in front of the catcher itself.
    ASSERT_EQ(paint(0, 0, 100, 60), 0) << job->job().messages;
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.ends, 1);
    EXPECT_EQ(caught.components, 3);
    EXPECT_EQ(caught.family & 0xFF, uint32_t(FAM_RGB));
    ASSERT_EQ(caught.rowsSeen, caught.height);
    // Y is the second device value: the square of the ramp, within a few levels.
    int compared = 0;
    for (int x = 24; x < 77; ++x) {
        double y = 0;
        ASSERT_TRUE(sampleAt(caught, x, 30, 1, &y)) << x;
        const double a = (x + 0.5 - 20) / 60;
        EXPECT_NEAR(y, a * a, 4.0 / 255) << x;
        ++compared;
    }
    EXPECT_EQ(compared, 53);
}

// The default blend painter waits for a device that begins its image
// later: the rows come from the painter's own record and buffers once the
// device's frames have run, every frame is gone afterwards, and the image
// is the one painted without the waiting device.
TEST_F(ShadingTest, BlendsPaintedByDefaultWaitForADeviceThatBeginsLater) {
    read(std::string("<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [50 30 0 50 30 25] /Function ") + kRamp + " >>");
    gWaited = Waited{};
    ASSERT_EQ(paint(0, 0, 100, 60, 8, &kCatcher, &kWaiter), 0);
    EXPECT_EQ(gWaited.pushed, 1);
    EXPECT_EQ(gWaited.resumed, 1);
    ASSERT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.ends, 1);
    EXPECT_EQ(caught.rowsSeen, caught.height);
    const auto waited = caught.data;
    const int32_t width = caught.width, height = caught.height;
    // Without the waiting device the same blend is painted.
    ASSERT_EQ(paint(0, 0, 100, 60), 0);
    EXPECT_EQ(caught.begins, 1);
    EXPECT_EQ(caught.rowsSeen, caught.height);
    EXPECT_EQ(caught.width, width);
    EXPECT_EQ(caught.height, height);
    EXPECT_EQ(caught.data, waited);
}

}  // namespace
