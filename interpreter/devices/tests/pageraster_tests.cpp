// "@page": marks into raster targets, the control calls, building targets from
// format records over pages and bands, and moving them from band to band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blendpaint.h"
#include "disclist.h"
#include "gfxtest.h"
#include "pageraster.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmpar.h"
#include "vmnames.h"

namespace {

PageRasterFormat gFormats[4];
int gFormatCount = 1;
uint8_t gModels = 2;

// A named output device that installs "@page" with the formats of the test.
VmValue pageTestCtor(VmContext* ctx, const char* options) {
    DevOptions o;
    const int r = devParseOptions(ctx, "filepage", options, &o);
    if (r != 1) return VmValue(r);
    if (int e = pageInstallOutput(ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) return VmValue(e);
    const VmValue d = pageNewDevice(ctx, float(o.points[0]), float(o.points[1]), float(o.dpi), float(o.dpi), gModels, 0);
    if (vmIsCode(d)) return d;
    if (int e = devControl(ctx, 0x10504, gFormats, sizeof(PageRasterFormat) * size_t(gFormatCount))) {
        objRelease(ctx, d);
        return VmValue(e);
    }
    return d;
}

// The same device whose output makes the page device dictionary: a page of
// 33 x 44 points, where the constructor's own is of the option string.
VmValue makeOwnRecord(VmContext* ctx, PageOutput*) { return pageNewDevice(ctx, 33, 44, 72, 72, 2, 0); }
VmValue pageMadeCtor(VmContext* ctx, const char* options) {
    DevOptions o;
    if (devParseOptions(ctx, "filepage", options, &o) != 1) return VmValue(E_configurationerror);
    if (int e = pageInstallOutput(ctx, nullptr, nullptr, makeOwnRecord, nullptr, nullptr, nullptr, nullptr))
        return VmValue(e);
    if (int e = devControl(ctx, 0x10504, gFormats, sizeof(PageRasterFormat))) return VmValue(e);
    return pageNewDevice(ctx, float(o.points[0]), float(o.points[1]), 72, 72, 2, 0);
}

// A banded output installed with the page list: two devices of its own
// between the list and "@page", host values the test can tell apart.
const DeviceDescriptor kExtraA = [] {
    DeviceDescriptor d{};
    d.name = "ExtraA";
    return d;
}();
const DeviceDescriptor kExtraB = [] {
    DeviceDescriptor d{};
    d.name = "ExtraB";
    return d;
}();
int hostBegin(VmContext*, PageOutput*, int) { return 0; }
int hostLayout(VmContext*, PageBandRecord*, int32_t, int32_t*, int32_t[2]) { return 0; }
int gPlaneMarks[4];
const DeviceDescriptor* gExtras[70];
DlCreateParams gListParams;
void* gClient = nullptr;
VmValue installCtor(VmContext* ctx, const char* options) {
    DevOptions o;
    if (devParseOptions(ctx, "filepage", options, &o) != 1) return VmValue(E_configurationerror);
    gClient = memAlloc(ctx, 32);
    const PageHostValues host{gClient,        nullptr,        hostBegin,      nullptr,        nullptr, nullptr, nullptr,
                              {&gPlaneMarks[0], &gPlaneMarks[1], &gPlaneMarks[2], &gPlaneMarks[3]}, hostLayout};
    if (int e = dlInstall(ctx, &host, gExtras, &gListParams)) {
        memFree(ctx, gClient);
        gClient = nullptr;
        return VmValue(e);
    }
    const VmValue d = pageNewDevice(ctx, float(o.points[0]), float(o.points[1]), float(o.dpi), float(o.dpi), gModels, 0);
    if (vmIsCode(d)) return d;
    if (int e = devControl(ctx, 0x10504, gFormats, sizeof(PageRasterFormat))) {
        objRelease(ctx, d);
        return VmValue(e);
    }
    return d;
}

// Calls of the targets' procedures, recorded by wrappers around the real ones.
struct Calls {
    std::vector<int32_t> lineCounts;
    std::vector<int64_t> lineCoordinates;
    std::vector<int> rowKinds;
    std::vector<uint8_t> rowSamples;
    std::vector<int32_t> rowNumbers;
    std::vector<uint32_t> rowFlags;  // the paint flags a row was sent with
    int fills = 0;
};
Calls gCalls;
BandProcs gWrapped;
const BandProcs* gReal = nullptr;

int wrapLines(VmContext* ctx, BandBuffer* b, ShapeObj* clip, const int64_t* segs, int32_t count, ShapeObj* bounds) {
    gCalls.lineCounts.push_back(count);
    gCalls.lineCoordinates.insert(gCalls.lineCoordinates.end(), segs, segs + 4 * count);
    return gReal->drawLines(ctx, b, clip, segs, count, bounds);
}
int wrapRow8(VmContext* ctx, BandBuffer* b, ShapeObj* clip, void* row, const float* m, int kind, const uint8_t* samples,
             int32_t width, int32_t spp, void* state) {
    gCalls.rowKinds.push_back(kind);
    gCalls.rowFlags.push_back(gsCurrent(ctx)->sp.paintFlags);
    gCalls.rowNumbers.push_back(*static_cast<const int32_t*>(row));
    gCalls.rowSamples.insert(gCalls.rowSamples.end(), samples, samples + width * spp);
    return gReal->imageRow8(ctx, b, clip, row, m, kind, samples, width, spp, state);
}
int wrapFill(VmContext* ctx, BandBuffer* b, ShapeObj* clip, ShapeObj* shape) {
    ++gCalls.fills;
    return gReal->fillShape(ctx, b, clip, shape);
}

class PageRasterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool once = [] {
            gfxtest::registerOnce();
            pageRasterRegister();
            formsRegister();
            disclistRegister();
            pageRegisterOutputDevice("pagetest", pageTestCtor);
            pageRegisterOutputDevice("pagemade", pageMadeCtor);
            pageRegisterOutputDevice("installtest", installCtor);
            return true;
        }();
        (void)once;
    }
    void SetUp() override {
        gCalls = Calls{};
        gFormatCount = 1;
        gModels = 2;
        gFormats[0] = PageRasterFormat{8u << 23 | 0x1022, 0, 0, nullptr, 0, 0};
        job = std::make_unique<gfxtest::TraceJob>();
    }
    VmContext* ctx() { return job->ctx(); }
    // Selects the test device: a page of w x h pixels at 72 dpi.
    std::string select(int w = 100, int h = 80) {
        job->run("<< /OutputDevice (pagetest;width=" + std::to_string(w) + "p;height=" + std::to_string(h) +
                 "p;dpi=72) >> setpagedevice");
        return job->lastError();
    }
    std::string run(const std::string& code) {
        job->run(code);
        return job->lastError();
    }
    PageState* page() { return pageStateOf(ctx()); }
    BandBuffer* target(int i = 0) { return page() && page()->out.targetCount > i ? page()->out.targets[i] : nullptr; }
    void wrap(BandBuffer* b) {
        gReal = b->procs;
        gWrapped = *b->procs;
        gWrapped.drawLines = wrapLines;
        gWrapped.imageRow8 = wrapRow8;
        gWrapped.fillShape = wrapFill;
        b->procs = &gWrapped;
    }
    // The 8-bit level at device pixel (x, y) of the first target.
    int level(int x, int y) { return bandRow(target(), y)[x]; }
    // One row of samples through the device's image procedures: begin, the row, end.
    void paintRow(ImageRecord& image, const uint8_t* samples, int32_t rowBytes) {
        DeviceNode* node = page()->out.node;
        ASSERT_EQ(node->desc->imageBegin(ctx(), &image, node), 0);
        image.data = samples;
        image.rowBytes = rowBytes;
        image.rowCount = 1;
        image.hasData = 1;
        EXPECT_EQ(node->desc->imageData(ctx(), &image, node), 0);
        EXPECT_EQ(node->desc->imageEnd(ctx(), node), 0);
    }
    std::unique_ptr<gfxtest::TraceJob> job;
};

TEST_F(PageRasterTest, PaintsMarksIntoItsTargetAndErasesThePage) {
    ASSERT_EQ(select(), "");
    ASSERT_NE(target(), nullptr);
    EXPECT_EQ(target()->x1 - target()->x0, 100);
    EXPECT_EQ(target()->y1 - target()->y0, 80);
    EXPECT_EQ(level(5, 5), 255);
    ASSERT_EQ(run("0 setgray 10 10 20 20 rectfill"), "");
    EXPECT_EQ(level(15, 15), 0);
    EXPECT_EQ(level(35, 15), 255);
    // An erase-colour fill covers the page region, not the smaller clip.
    ASSERT_EQ(run("0 setgray 0 0 100 80 rectfill 40 40 5 5 rectclip erasepage"), "");
    for (int y : {0, 20, 79})
        for (int x : {0, 50, 99}) EXPECT_EQ(level(x, y), 255) << x << "," << y;
}

TEST_F(PageRasterTest, AFillWithNothingPendingPaintsNothing) {
    ASSERT_EQ(select(), "");
    wrap(target());
    DeviceNode* node = page()->out.node;
    EXPECT_EQ(node->desc->fill(ctx(), node), 0);
    EXPECT_EQ(node->desc->stroke(ctx(), node), 0);
    EXPECT_EQ(gCalls.fills, 0);
    EXPECT_TRUE(gCalls.lineCounts.empty());
}

TEST_F(PageRasterTest, ThinLinesGoAsSegmentsAHundredToACall) {
    ASSERT_EQ(select(), "");
    wrap(target());
    ASSERT_EQ(run("0 setlinewidth newpath 1 1 moveto 0 1 100 { 2 mod 1 add 50 exch lineto } for stroke"), "");
    ASSERT_EQ(gCalls.lineCounts.size(), 2u);
    EXPECT_EQ(gCalls.lineCounts[0], 100);
    EXPECT_EQ(gCalls.lineCounts[1], 1);
    EXPECT_LT(level(50, 1), 255);
}

// When a stroke goes as segments: not on a halftoned page in a partial ink
// of a separation target, and under UseNewThinLineRendering with stroke
// adjustment and a width not on a chain with a device of flags 0xE000000.
TEST_F(PageRasterTest, ThinLinesNeedFullOrNoInkOnHalftonesAndAPlainChainForTheNewRendering) {
    static DeviceDescriptor filter = [] {
        DeviceDescriptor d = kDevNullFilter;
        d.name = "@throughfilter";
        d.flags |= 0x2000000u;
        return d;
    }();
    const struct {
        bool halftoned;
        const char* gray;
        const char* setup;
        bool filterOnTop;
        bool lines;
    } cases[] = {
        {false, "0.5", "0 setlinewidth", false, true},
        {true, "0.5", "0 setlinewidth", false, false},
        {true, "0", "0 setlinewidth", false, true},
        {true, "1", "0 setlinewidth", false, true},
        {false, "0", "0.1 setlinewidth true setstrokeadjust", true, true},
        {false, "0", "<< /UseNewThinLineRendering true >> setuserparams 0.1 setlinewidth true setstrokeadjust", false, true},
        {false, "0", "<< /UseNewThinLineRendering true >> setuserparams 0.1 setlinewidth true setstrokeadjust", true, false},
        {false, "0", "<< /UseNewThinLineRendering true >> setuserparams 0 setlinewidth true setstrokeadjust", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setup) + " " + c.gray + (c.halftoned ? " halftoned" : "") + (c.filterOnTop ? " filter" : ""));
        SetUp();
        ASSERT_EQ(select(), "");
        ASSERT_EQ(run("showpage"), "");
        wrap(target());
        if (c.halftoned) gsCurrent(ctx())->pd->pageFlags |= kPageHalftoned;
        if (c.filterOnTop) ASSERT_EQ(devPush(ctx(), &filter), 0);
        ASSERT_EQ(run(std::string(c.setup) + " " + c.gray + " setgray newpath 1 1 moveto 50 20 lineto stroke"), "");
        EXPECT_EQ(!gCalls.lineCounts.empty(), c.lines);
        EXPECT_LT(level(25, 10) + level(25, 11) + level(25, 9), 3 * 255 + (c.gray[0] == '1' ? 1 : 0));
    }
}

TEST_F(PageRasterTest, StrokesFarOutsideAreClippedToTheSquareOrDropped) {
    ASSERT_EQ(select(), "");
    wrap(target());
    ASSERT_EQ(run("0 setlinewidth newpath 3e9 10 moveto 3.5e9 20 lineto stroke"), "");
    EXPECT_TRUE(gCalls.lineCounts.empty());
    ASSERT_EQ(run("0 setlinewidth newpath 10 10 moveto 4e9 10 lineto stroke"), "");
    ASSERT_FALSE(gCalls.lineCounts.empty());
    const int64_t limit = int64_t(2049870720.0) * 4096;
    for (int64_t v : gCalls.lineCoordinates) EXPECT_LE(v, limit);
    EXPECT_EQ(level(20, 10) < 255 || level(20, 9) < 255, true);
}

// A stroke under a clip paints the clip's pixels as the stroke of the whole
// path does. The parts of the path beside the clip on its rows stay: the
// box's right side, stroke-adjusted, came out a pixel wider where its
// rounded corner meets it when the left side and corner were dropped (the
// scan converter's rows of two edges take no bounds, the rows of four do).
TEST_F(PageRasterTest, AStrokeUnderAClipPaintsTheClipsPixelsOfTheWholeStroke) {
    ASSERT_EQ(select(640, 200), "");
    const std::string setup =
        "[2.08719 0 0 2.08719 0 0] setmatrix true setstrokeadjust 0 setlinecap 0 setlinejoin 10 setmiterlimit "
        "0.99628 setlinewidth 0 setgray ";
    // An open box bottom with rounded corners (device 365 to 521 wide, 112 to 164 high).
    const std::string path =
        "newpath 174.808 78.512 moveto 174.808 58.889 lineto 174.808 56.125 177.024 53.909 179.788 53.909 "
        "curveto 244.631 53.909 lineto 247.395 53.909 249.611 56.125 249.611 58.889 curveto 249.611 78.512 "
        "lineto stroke";
    const int x0 = 500, x1 = 540, y0 = 100, y1 = 170;
    auto levels = [&] {
        std::vector<int> out;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) out.push_back(level(x, y));
        return out;
    };
    ASSERT_EQ(run("erasepage gsave " + setup + path + " grestore"), "");
    const std::vector<int> whole = levels();
    EXPECT_NE(whole, std::vector<int>(whole.size(), 255));
    ASSERT_EQ(run("erasepage gsave [1 0 0 1 0 0] setmatrix " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1 - x0) +
                  " " + std::to_string(y1 - y0) + " rectclip " + setup + path + " grestore"),
              "");
    const std::vector<int> clipped = levels();
    for (size_t i = 0; i < whole.size(); ++i)
        EXPECT_EQ(clipped[i], whole[i]) << "at " << x0 + int(i) % (x1 - x0) << "," << y0 + int(i) / (x1 - x0);
}

TEST_F(PageRasterTest, ImagesTakeHighPrecisionAboveTheThresholdAndHighBytesOf16BitSamples) {
    ASSERT_EQ(select(), "");
    wrap(target());
    const struct {
        int scale;
        int kind;
    } cases[] = {{60, 3}, {40, 0}};
    for (const auto& c : cases) {
        gCalls.rowKinds.clear();
        ASSERT_EQ(run("gsave 5 5 translate 10 rotate " + std::to_string(c.scale) + " dup scale "
                      "2 1 8 [2 0 0 1 0 0] <40C0> image grestore"),
                  "");
        ASSERT_FALSE(gCalls.rowKinds.empty()) << c.scale;
        EXPECT_EQ(gCalls.rowKinds[0], c.kind) << c.scale;
    }
    gCalls.rowSamples.clear();
    ASSERT_EQ(run("gsave 10 10 translate 20 20 scale /DeviceGray setcolorspace << /ImageType 1 /Width 2 /Height 1 "
                  "/BitsPerComponent 16 /Decode [0 1] /ImageMatrix [2 0 0 1 0 0] /DataSource <1234ABCD> >> image grestore"),
              "");
    ASSERT_EQ(gCalls.rowSamples.size(), 2u);
    EXPECT_EQ(gCalls.rowSamples[0], 0x12);
    EXPECT_EQ(gCalls.rowSamples[1], 0xAB);
    EXPECT_EQ(level(12, 12), 0x12);
    EXPECT_EQ(level(25, 12), 0xAB);
}

// Rows take the image's own rendering mode; a general one becomes 3 only for
// an image shown larger than the threshold onto a first target of one
// separation at 8 or 16 bits.
TEST_F(PageRasterTest, RowModesFollowTheImageAndHighPrecisionTheFirstTarget) {
    const float kTurned[6] = {59.09f, 10.42f, -10.42f, 59.09f, 20, 5};  // 60 at 10 degrees
    const float kSmall[6] = {39.39f, 6.95f, -6.95f, 39.39f, 20, 5};     // 40 at 10 degrees
    const float kUpright[6] = {60, 0, 0, 60, 10, 10};
    const struct {
        bool composite;
        uint8_t orientation;
        const float* matrix;
        int mode;
    } cases[] = {
        {false, 0, kTurned, 3}, {false, 0, kSmall, 0}, {false, 1, kUpright, 1},
        {false, 0, kUpright, 3},  // the record's byte, not the matrix, decides
        {false, 1, kTurned, 3},   // unless the matrix does not keep the axes it claims
        {true, 0, kTurned, 0},    // a composite first target never takes mode 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.composite << " " << int(c.orientation) << " " << c.mode);
        gModels = c.composite ? 4 : 2;
        gFormats[0] = c.composite ? PageRasterFormat{32u << 23 | 0x1084, 0, 0, nullptr, 0, 0}
                                  : PageRasterFormat{8u << 23 | 0x1022, 0, 0, nullptr, 0, 0};
        job = std::make_unique<gfxtest::TraceJob>();
        ASSERT_EQ(select(), "");
        ASSERT_EQ(run("/DeviceGray setcolorspace"), "");
        wrap(target());
        gCalls.rowKinds.clear();
        ImageRecord image{};
        image.kind = 1;
        image.orientation = c.orientation;
        image.bitsPerComponent = 8;
        image.width[0] = 2;
        image.rows[0] = 1;
        std::memcpy(image.matrix, c.matrix, sizeof image.matrix);
        image.colour = &job->gs()->colour;
        image.components = 1;
        const uint8_t samples[2] = {0x40, 0xC0};
        paintRow(image, samples, 2);
        ASSERT_EQ(gCalls.rowKinds.size(), 1u);
        EXPECT_EQ(gCalls.rowKinds[0], c.mode);
    }
    // Image rows take black overprint under TextOnly, as glyphs do, and the
    // flag is gone after the row.
    ASSERT_EQ(run("<< /BlackOverprint /TextOnly >> setuserparams"), "");
    gCalls.rowFlags.clear();
    ASSERT_EQ(run("gsave 10 10 translate 20 20 scale 2 1 8 [2 0 0 1 0 0] <40C0> image grestore"), "");
    ASSERT_FALSE(gCalls.rowFlags.empty());
    EXPECT_TRUE(gCalls.rowFlags[0] & PF_BLACKOP);
    EXPECT_FALSE(job->gs()->sp.paintFlags & PF_BLACKOP);
    ASSERT_EQ(run("<< /BlackOverprint false >> setuserparams"), "");
}

// The image clip is the device clip inside the image's area; an area wholly
// inside a rectangular device clip takes that clip itself.
TEST_F(PageRasterTest, TheImageClipIsTheDeviceClipInsideTheImagesArea) {
    ASSERT_EQ(select(), "");
    const struct {
        const char* clip;
        float area[4];      // x0 y0 x1 y1 of the image's outline
        int32_t bounds[4];  // of the image clip: xmin xmax ymin ymax (ends exclusive)
    } cases[] = {
        {"10 10 60 50 rectclip", {20, 20, 40, 30}, {10, 70, 10, 60}},  // inside: the clip itself
        {"10 10 60 50 rectclip", {0, 0, 40, 30}, {10, 40, 10, 30}},    // across its corner
        {"[10 10 20 20 50 40 20 20] rectclip", {15, 15, 65, 55}, {15, 65, 15, 55}},  // two rectangles
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        ASSERT_EQ(run("gsave " + std::string(c.clip)), "");
        PageState* s = page();
        DeviceNode* node = s->out.node;
        PathObj* outline = pathOf(pathNewRect(ctx(), c.area[0], c.area[1], c.area[2], c.area[3]));
        ImageRecord image{};
        image.kind = 0;
        image.width[0] = 8;
        image.rows[0] = 2;
        const float m[6] = {(c.area[2] - c.area[0]) / 8, 0, 0, (c.area[3] - c.area[1]) / 2, c.area[0], c.area[1]};
        std::memcpy(image.matrix, m, sizeof m);
        image.outline = outline;
        ASSERT_EQ(node->desc->imageBegin(ctx(), &image, node), 0);
        ASSERT_NE(s->imageClip, nullptr);
        const ShapeObj* k = s->imageClip;
        EXPECT_EQ(k->xmin, c.bounds[0]);
        EXPECT_EQ(k->xmax, c.bounds[1]);
        EXPECT_EQ(k->ymin, c.bounds[2]);
        EXPECT_EQ(k->ymax, c.bounds[3]);
        EXPECT_EQ(node->desc->imageEnd(ctx(), node), 0);
        EXPECT_EQ(s->imageClip, nullptr);
        pathRelease(ctx(), outline);
        ASSERT_EQ(run("grestore"), "");
    }
}

// What each target receives of a colour: the role table.
TEST_F(PageRasterTest, TargetRolesFollowTheColourAndTheTarget) {
    ASSERT_EQ(select(), "");
    VmContext* c = ctx();
    auto name = [&](const char* n) { return nameFromCString(c, n); };
    const VmValue list[] = {name("Cyan"), name("Magenta"), name("Spot"), 0};
    PageDeviceRecord pd = *job->gs()->pd;
    PageDeviceRecord* kept = job->gs()->pd;
    job->gs()->pd = &pd;
    struct Case {
        const char* what;
        int kind;  // 0 Separation, 1 DeviceN
        const char* names[2];
        int count;
        bool listed, overprint;
        int target;  // 0 Cyan separation, 1 Magenta separation, 2 a spot separation, 3 composite
        int role;
    };
    const Case cases[] = {
        {"None", 0, {"None"}, 1, true, false, 0, 0},
        {"DeviceN of None", 1, {"None", "None"}, 2, true, false, 3, 0},
        {"own plane", 0, {"Cyan"}, 1, true, false, 0, 3},
        {"another listed plane", 0, {"Cyan"}, 1, true, false, 1, 1},
        {"another listed plane, overprint", 0, {"Cyan"}, 1, true, true, 1, 0},
        {"listed on a composite target", 0, {"Cyan"}, 1, true, false, 3, 1},
        {"unlisted on a composite target", 0, {"Orange"}, 1, true, false, 3, 4},
        {"unlisted on a process plane", 0, {"Orange"}, 1, true, false, 1, 2},
        {"unlisted on a spot plane", 0, {"Orange"}, 1, true, false, 2, 1},
        {"unlisted on a spot plane, overprint", 0, {"Orange"}, 1, true, true, 2, 0},
        {"All on a spot plane", 0, {"All"}, 1, true, false, 2, 2},
        {"All on a composite target", 0, {"All"}, 1, true, false, 3, 4},
        {"DeviceN on a spot plane", 1, {"Cyan", "Orange"}, 2, true, false, 2, 2},
        {"DeviceN on a composite target", 1, {"Cyan", "Orange"}, 2, true, false, 3, 4},
        {"two components: no name", 1, {"Cyan", "Orange"}, 2, true, false, 1, 2},
        {"no list", 0, {"Cyan"}, 1, false, false, 0, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        pd.separations = k.listed ? list : nullptr;
        VmValue names[2] = {name(k.names[0]), k.names[1] ? name(k.names[1]) : VmValue(0)};
        ColourRecord colour{};
        colour.family = k.kind == 0 ? (FAM_SEPARATION | FAM_CMYK) : (FAM_DEVICEN | FAM_SEPARATION | FAM_CMYK);
        colour.colorantName = names[0];  // a DeviceN of two keeps a name that must not count
        if (k.kind == 1) {
            colour.names = names;
            colour.colorantCount = uint16_t(k.count);
        }
        ImageRecord image{};
        image.kind = 1;
        image.colour = &colour;
        BandBuffer b{};
        if (k.target == 3) {
            b.flags = PRF_FOUR;
        } else {
            b.flags = PRF_ONE;
            b.colourantName = name(k.target == 0 ? "Cyan" : k.target == 1 ? "Magenta" : "Spot");
            b.colourantIndex[0] = uint8_t(k.target == 0 ? 4 : k.target == 1 ? 5 : 9);
        }
        uint32_t& pf = job->gs()->sp.paintFlags;
        const uint32_t flags = pf;
        if (k.overprint) {
            pf |= PF_OVERPRINT;
        } else {
            pf &= ~uint32_t(PF_OVERPRINT);
        }
        EXPECT_EQ(pageTargetRole(c, &b, &image), k.role);
        pf = flags;
    }
    job->gs()->pd = kept;
}

TEST_F(PageRasterTest, TheThresholdVariableIsReadAtOpen) {
    const struct {
        const char* value;
        float threshold;
    } cases[] = {{"0", 50}, {"12.5", 12.5f}, {"x", 50}};
    for (const auto& c : cases) {
        setenv("Q_RENDER_IMAGE_TRANSFORMATION_PRECISION_THRESHOLD", c.value, 1);
        ASSERT_EQ(select(), "");
        EXPECT_EQ(page()->threshold, c.threshold) << c.value;
    }
    unsetenv("Q_RENDER_IMAGE_TRANSFORMATION_PRECISION_THRESHOLD");
}

TEST_F(PageRasterTest, PassesAreAtLeastOne) {
    ASSERT_EQ(select(), "");
    for (int32_t n : {0, -5, 3}) {
        ASSERT_EQ(devControl(ctx(), 0x10509, &n, sizeof n), 0);
        EXPECT_EQ(page()->out.passes, n < 1 ? 1 : n) << n;
        EXPECT_EQ(page()->dirty, 1);
    }
}

TEST(PageRasterSizes, RowBytesAndBandRows) {
    const PageRasterFormat eight{8u << 23 | 0x1022, 0, 0, nullptr, 0, 0};
    const PageRasterFormat rgb{24u << 23 | 0x1041, 0, 0, nullptr, 0, 0};
    const PageRasterFormat one{1u << 23 | 0x1422, 0, 0, nullptr, 0, 0};
    EXPECT_EQ(pageRowBytes(&eight, 1000), 1000u);
    EXPECT_EQ(pageRowBytes(&rgb, 1000), 4000u);
    EXPECT_EQ(pageRowBytes(&one, 1000), 128u);
    EXPECT_EQ(pageRowBytes(&eight, -1), 0u);
    const struct {
        uint64_t memory;
        int32_t multiple;
        int32_t rows;
    } cases[] = {{99500, 0, 99}, {99500, 32, 96}, {99500, 128, 99}, {999, 0, 0}, {uint64_t(1) << 40, 0, 5000}};
    for (const auto& c : cases) EXPECT_EQ(pageBandRows(c.memory, 1000, c.multiple, 5000), c.rows) << c.memory;
}

TEST_F(PageRasterTest, BandRecordsGiveBandsThatMoveDownThePage) {
    ASSERT_EQ(select(1000, 1000), "");
    PageBandRecord band{};
    band.left = 0;
    band.right = 1000;
    band.bottom = 0;
    band.top = 1000;
    band.bandMemory = 150 * 1000;
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    EXPECT_EQ(band.bandHeight, 150);
    EXPECT_EQ(band.bandCount, 7);
    EXPECT_EQ(band.columns, 1);
    EXPECT_EQ(target()->y1 - target()->y0, 150);
    // A minimum band height of 200 over memory for 150 rows takes a second column.
    band.minBandHeight = 200;
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    EXPECT_EQ(band.columns, 2);
    EXPECT_EQ(band.pageWidth, 500);
    EXPECT_GE(band.bandHeight, 200);
    // Shared among 4 band threads, 40 band rows give each thread 16 rows, the least it takes.
    band.minBandHeight = 0;
    band.bandMemory = 40 * 1000;
    page()->threaded = 1;
    page()->threadCount = 4;
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    EXPECT_EQ(band.bandHeight, 16);
    EXPECT_EQ(band.bandMemory, 16u * 1000);  // the thread's share: its rows of every target
    page()->threaded = 0;
    band.bandMemory = 150 * 1000;
    // Control 10 moves every target and the page region.
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    const int32_t y0 = target()->y0, r0 = page()->pageRegion->ymin;
    int32_t move[2] = {0, 64};
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    EXPECT_EQ(target()->y0, y0 + 64);
    EXPECT_EQ(page()->pageRegion->ymin, r0 + 64);
    // A region shared with another holder stays theirs, unmoved, with
    // their references; the page moves a copy.
    ShapeObj* held = page()->pageRegion;
    objAddRef(vmVal(held));
    objAddRef(vmVal(held));
    const int32_t heldRow = held->ymin;
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    EXPECT_NE(page()->pageRegion, held);
    EXPECT_EQ(page()->pageRegion->ymin, r0 + 128);
    EXPECT_EQ(held->ymin, heldRow);
    EXPECT_EQ(held->h.refs, 2);
    shapeReleaseRef(ctx(), held);
    shapeReleaseRef(ctx(), held);
    move[1] = -64;
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    // The band walk asks for the band's rows and columns.
    DisclistBandSize size{0, 0};
    ASSERT_EQ(devControl(ctx(), 9, &size, sizeof size), 0);
    EXPECT_EQ(size.rows, 150);
    EXPECT_EQ(size.columns, 1000);
    // Marks land in the moved band.
    ASSERT_EQ(run("0 setgray 0 100 1000 20 rectfill"), "");
    EXPECT_EQ(level(10, 110), 0);
    EXPECT_EQ(level(10, 64), 255);
}

// With two passes the band memory holds both; each band move steps to the
// other pass's memory and back.
TEST_F(PageRasterTest, PassesStepThroughTheirOwnMemory) {
    ASSERT_EQ(select(100, 100), "");
    int32_t passes = 2;
    ASSERT_EQ(devControl(ctx(), 0x10509, &passes, sizeof passes), 0);
    PageBandRecord band{};
    band.right = 100;
    band.top = 100;
    band.bandMemory = 2 * 104 * 10;  // ten rows of both passes
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    ASSERT_EQ(band.bandHeight, 10);
    EXPECT_EQ(page()->rowTotal, 2u * 104);
    uint8_t* first = target()->buffer;
    int32_t move[2] = {0, 10};
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    EXPECT_EQ(target()->buffer, first + 104 * 10);
    EXPECT_EQ(page()->out.passCounter, 1);
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    EXPECT_EQ(target()->buffer, first);
    EXPECT_EQ(page()->out.passCounter, 0);
    EXPECT_EQ(target()->y0, 20);
}

TEST_F(PageRasterTest, ColourantsOfTargets) {
    gModels = 1;
    // Code 15 with the name Cyan on an RGB target: a spot target.
    gFormats[0] = PageRasterFormat{8u << 23 | 0x1021 | 15u << 19, 0, 0, nullptr, 0, 0};
    job = std::make_unique<gfxtest::TraceJob>();
    gFormats[0].colourant = nameFromCString(ctx(), "Cyan");
    ASSERT_EQ(select(), "");
    ASSERT_NE(target(), nullptr);
    EXPECT_EQ(prfCode(target()->flags), 8u);
    EXPECT_EQ(target()->colourantName, nameFromCString(ctx(), "Cyan"));
    // Red is a process colourant of the RGB model; All is a spot target that keeps the rest of its format.
    const struct {
        const char* name;
        uint32_t code;
    } cases[] = {{"Red", 0}, {"Blue", 2}, {"Gray", 8}, {"All", 8}, {"Spot", 8}};
    for (const auto& c : cases) {
        gFormats[0].colourant = nameFromCString(ctx(), c.name);
        ASSERT_EQ(select(), "") << c.name;
        EXPECT_EQ(prfCode(target()->flags), c.code) << c.name;
        EXPECT_EQ(target()->flags & ~uint32_t(PRF_CODE_MASK), gFormats[0].format & ~uint32_t(PRF_CODE_MASK)) << c.name;
    }
}

TEST_F(PageRasterTest, FormatRecordsThatCannotBeBuiltAreRefused) {
    ASSERT_EQ(select(), "");
    const struct {
        PageRasterFormat format;
        int error;
    } cases[] = {
        {{8u << 23 | 0x1032 | 15u << 19, 0, 0, nullptr, 0, 0}, E_configurationerror},  // group by name
        {{8u << 23 | 0x11022, 0, 0, nullptr, 0, 0}, E_configurationerror},            // shared without buffer
        {{2u << 23 | 0x1484, 0, 0, nullptr, 0, 0}, E_configurationerror},             // no format of 2 bits
        {{8u << 23 | 0x1022, 0, 0, nullptr, uint64_t(1) << 36, 0}, E_VMerror},        // rows beyond any memory
    };
    for (const auto& c : cases) {
        BandBuffer* before = target();
        ASSERT_EQ(devControl(ctx(), 0x10504, const_cast<PageRasterFormat*>(&c.format), sizeof c.format), 0);
        EXPECT_EQ(pageBuildTargets(ctx(), page()), c.error) << std::hex << c.format.format;
        EXPECT_EQ(target(), before);  // the previous targets stay
    }
    // A record count that is not whole, or too large, is refused.
    uint8_t junk[41] = {};
    EXPECT_EQ(devControl(ctx(), 0x10504, junk, sizeof junk), E_rangecheck);
}

// A Cyan separation target of a CMYK page.
class SeparationTargetTest : public PageRasterTest {
protected:
    void SetUp() override {
        PageRasterTest::SetUp();
        gModels = 4;
        gFormats[0] = PageRasterFormat{8u << 23 | 0x1024 | 4u << 19, 0, 0, nullptr, 0, 0};
        ASSERT_EQ(select(), "");
        ASSERT_NE(target(), nullptr);
        ASSERT_EQ(target()->colourantIndex[0], 4);
        wrap(target());
    }
};

TEST_F(SeparationTargetTest, AOneRowConstantImageIsOneFlatFill) {
    ASSERT_EQ(run("[/Separation /Cyan /DeviceCMYK {0 0 0}] setcolorspace 1 setcolor"), "");
    ColourRecord* colour = &job->gs()->colour;
    // Four samples of one row over 40 x 20 device pixels at (10, 10).
    PathObj* outline = pathOf(pathNewRect(ctx(), 10, 10, 50, 30));
    auto paint = [&](const uint8_t* samples) {
        ImageRecord image{};
        image.kind = 1;
        image.bitsPerComponent = 8;
        image.width[0] = 4;
        image.rows[0] = 1;
        const float m[6] = {10, 0, 0, 20, 10, 10};
        std::memcpy(image.matrix, m, sizeof m);
        image.colour = colour;
        image.components = 1;
        image.outline = outline;
        paintRow(image, samples, 4);
    };
    const uint8_t flat[4] = {0x40, 0x40, 0x40, 0x40};
    paint(flat);
    EXPECT_EQ(gCalls.fills, 1);
    EXPECT_TRUE(gCalls.rowKinds.empty());
    // The tint 0x40 of Cyan is the level 0xBF of light, over the image's region only.
    EXPECT_EQ(level(30, 20), 0xBF);
    EXPECT_EQ(level(60, 20), 255);
    // Samples that differ go as a row.
    const uint8_t ramp[4] = {0x40, 0x40, 0x40, 0x80};
    paint(ramp);
    EXPECT_EQ(gCalls.rowKinds.size(), 1u);
    EXPECT_EQ(gCalls.fills, 1);
    pathRelease(ctx(), outline);
}

TEST_F(SeparationTargetTest, MarksWithNoInkOnTheOnlySeparationPaintNothing) {
    ASSERT_EQ(run("[/Separation /None /DeviceCMYK {0 0 0}] setcolorspace 1 setcolor "
                  "0 setlinewidth 0 0 moveto 90 70 lineto stroke 5 setlinewidth 0 70 moveto 90 0 lineto stroke"),
              "");
    EXPECT_TRUE(gCalls.lineCounts.empty());
    EXPECT_EQ(gCalls.fills, 0);
    // An image mask in that colour is not taken: no rows arrive.
    PageState* s = page();
    ImageRecord mask{};
    mask.kind = 0;
    mask.width[0] = 8;
    mask.rows[0] = 1;
    const float m[6] = {8, 0, 0, 8, 0, 0};
    std::memcpy(mask.matrix, m, sizeof m);
    EXPECT_EQ(s->out.node->desc->imageBegin(ctx(), &mask, s->out.node), VM_NOTHANDLED);
    EXPECT_EQ(s->imageClip, nullptr);
    EXPECT_EQ(mask.paintsNothing, 1);  // marked: its rows are not sent either
    // An image already marked is not taken, whatever its colour.
    ASSERT_EQ(run("/DeviceCMYK setcolorspace 0 0 0 1 setcolor"), "");
    ImageRecord image{};
    image.kind = 1;
    image.bitsPerComponent = 8;
    image.width[0] = 2;
    image.rows[0] = 1;
    std::memcpy(image.matrix, m, sizeof m);
    image.colour = &job->gs()->colour;
    image.components = 4;
    image.paintsNothing = 1;
    EXPECT_EQ(s->out.node->desc->imageBegin(ctx(), &image, s->out.node), VM_NOTHANDLED);
    EXPECT_EQ(s->imageClip, nullptr);
}

TEST_F(PageRasterTest, SelectionBytesChooseTheTargetsOfMarks) {
    gFormatCount = 2;
    gFormats[1] = gFormats[0];
    ASSERT_EQ(select(), "");
    ASSERT_EQ(page()->out.targetCount, 2);
    const uint8_t bytes[2] = {1, 2};
    ASSERT_EQ(devControl(ctx(), 0x10505, const_cast<uint8_t*>(bytes), sizeof bytes), 0);
    const struct {
        uint32_t mask;
        bool first, second;
    } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}, {0, true, true}, {4, false, false}};
    int x = 0;
    for (const auto& c : cases) {
        uint32_t mask = c.mask;
        ASSERT_EQ(devControl(ctx(), 0x10506, &mask, sizeof mask), 0);
        ASSERT_EQ(run("0 setgray " + std::to_string(x) + " 0 4 4 rectfill"), "");
        EXPECT_EQ(bandRow(target(0), 1)[x + 1] == 0, c.first) << c.mask;
        EXPECT_EQ(bandRow(target(1), 1)[x + 1] == 0, c.second) << c.mask;
        x += 10;
    }
    // Without selection bytes every target takes every mark.
    ASSERT_EQ(devControl(ctx(), 0x10505, nullptr, 0), 0);
    ASSERT_EQ(run("0 setgray 60 0 4 4 rectfill"), "");
    EXPECT_EQ(bandRow(target(1), 1)[61], 0);
}

TEST_F(PageRasterTest, ControlCallsAnswerTheirBlocks) {
    ASSERT_EQ(select(), "");
    PageOutput* out = nullptr;
    ASSERT_EQ(devControl(ctx(), 0x10503, &out, sizeof out), 0);
    EXPECT_EQ(out, &page()->out);
    int32_t word = 0;
    ASSERT_EQ(devControl(ctx(), 0x14022, &word, sizeof word), 0);
    EXPECT_EQ(word, 1);
    ShapeObj* clip = nullptr;
    ASSERT_EQ(run("10 10 20 20 rectclip"), "");
    ASSERT_EQ(devControl(ctx(), 0x10502, &clip, sizeof clip), 0);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->xmin, 10);
    EXPECT_EQ(clip->xmax, 30);
    shapeReleaseRef(ctx(), clip);
    // Flag 0x1000 during fills follows control 0x10A12; flush suppression follows control 14.
    ASSERT_EQ(devControl(ctx(), 0x10A12, &word, sizeof word), 0);
    EXPECT_EQ(page()->deviceFlags & 2, 2u);
    ASSERT_EQ(devControl(ctx(), 0x10A12, nullptr, 0), 0);
    EXPECT_EQ(page()->deviceFlags & 2, 0u);
    ASSERT_EQ(devControl(ctx(), 14, &word, sizeof word), 0);
    EXPECT_EQ(page()->deviceFlags & 1, 1u);
    ASSERT_EQ(devControl(ctx(), 1, nullptr, 0), 0);
    EXPECT_EQ(page()->deviceFlags & 1, 0u);
}

// A pass's end leaves the targets where the band steps put them; only a
// begin page with its one-byte block begins a page, not the bare control an
// abandoned band or a failed pass sends.
int gBegun = 0;
int countBegin(VmContext*, PageOutput*, int) { return ++gBegun, 0; }
TEST_F(PageRasterTest, APassEndKeepsTheTargetsAndOnlyABlockBeginsAPage) {
    ASSERT_EQ(select(1000, 1000), "");
    PageBandRecord band{};
    band.right = 1000;
    band.top = 1000;
    band.bandMemory = 150 * 1000;
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    int32_t move[2] = {0, 300};
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    const int32_t y0 = target()->y0, x0 = target()->x0, r0 = page()->pageRegion->ymin;
    band.x = 17;
    band.y = 600;
    ASSERT_EQ(devControl(ctx(), 11, nullptr, 0), 0);
    EXPECT_EQ(target()->y0, y0);
    EXPECT_EQ(target()->x0, x0);
    EXPECT_EQ(page()->pageRegion->ymin, r0);
    EXPECT_EQ(page()->band, &band);

    gBegun = 0;
    page()->out.beginPage = countBegin;
    const struct {
        const char* name;
        bool block;
        int begun;
    } cases[] = {{"bare", false, 0}, {"one byte", true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gBegun = 0;
        uint8_t one = 1;
        EXPECT_EQ(devControl(ctx(), 4, c.block ? &one : nullptr, c.block ? 1 : 0), 0);
        EXPECT_EQ(gBegun, c.begun);
        EXPECT_EQ(target()->y0, y0);
    }
    page()->out.beginPage = nullptr;
}

// Simulated overprint: a layer list stands in front of every target; marks
// are painted when the targets are flushed, or at once while the lists are
// passed by (control 0x14012, until 0x14013).
TEST_F(PageRasterTest, SimulatedOverprintPaintsThroughLayerLists) {
    gModels = 4;
    gFormats[0] = PageRasterFormat{32u << 23 | 0x1084, 0, 0, nullptr, 0, 0};
    for (int simulate = 0; simulate < 2; ++simulate) {
        SCOPED_TRACE(simulate);
        job = std::make_unique<gfxtest::TraceJob>();
        ASSERT_EQ(run(std::string("<< /SimulateOverprint ") + (simulate ? "true" : "false") + " >> setuserparams"), "");
        ASSERT_EQ(select(), "");
        ASSERT_NE(target(), nullptr);
        EXPECT_EQ(target()->layer != nullptr, simulate == 1);
        uint8_t white[4];
        std::memcpy(white, bandRow(target(), 10) + 40, 4);
        ASSERT_EQ(run("1 0 0 0 setcmykcolor 0 0 40 20 rectfill"), "");
        EXPECT_EQ(std::memcmp(bandRow(target(), 10) + 40, white, 4) == 0, simulate == 1);  // recorded, not painted
        ASSERT_EQ(devControl(ctx(), 1, nullptr, 0), 0);
        EXPECT_NE(std::memcmp(bandRow(target(), 10) + 40, white, 4), 0);
        ASSERT_EQ(devControl(ctx(), 0x14012, nullptr, 0), 0);
        ASSERT_EQ(run("0 0 1 0 setcmykcolor 50 0 20 20 rectfill"), "");
        EXPECT_NE(std::memcmp(bandRow(target(), 10) + 4 * 60, white, 4), 0);  // passed by: painted at once
        ASSERT_EQ(devControl(ctx(), 0x14013, nullptr, 0), 0);
    }
}

TEST_F(PageRasterTest, HugePagesAreRefusedBeforeAllocating) {
    ASSERT_EQ(run("<< /OutputDevice (pagetest;width=2000000p;height=2000000p;dpi=72) >> setpagedevice"), "VMerror");
}

// A fake of the alpha-as-spot device: it passes everything on.
const DeviceDescriptor kFront = [] {
    DeviceDescriptor d = kDevNullFilter;
    d.name = "@pagefront";
    d.flags = DEV_PAGE;
    return d;
}();

TEST_F(PageRasterTest, BeginPageWithTheAlphaSpotInsertsTheFrontDeviceOnce) {
    ASSERT_EQ(select(), "");
    ASSERT_EQ(devRegisterDescriptor(ctx(), "@pagefront", &kFront), 0);
    const VmValue names[3] = {nameFromCString(ctx(), "Gray"), nameFromCString(ctx(), "ORVOAlphaAsSpot"), 0};
    PageDeviceRecord* pd = job->gs()->pd;
    const VmValue* saved = pd->separations;
    pd->separations = names;
    auto fronts = [&] {
        int n = 0;
        for (DeviceNode* m = job->gs()->chain; m; m = m->next) n += std::strcmp(m->desc->name, "@pagefront") == 0;
        return n;
    };
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(fronts(), 1);
    ASSERT_EQ(devForwardBeginPage(ctx(), devHead(ctx())), 0);
    EXPECT_EQ(fronts(), 1);
    pd->separations = saved;
}

// --- Blend sample blocks ------------------------------------------------------------------------

// One radial blend block: its samples (packed bytes, 16-bit words or ramp
// pairs), the colour it is in and where it lies.
struct BlendCase {
    const char* name;
    uint32_t format;  // of the page's one target
    uint8_t models;
    const char* colour;  // PostScript that sets the blend's colour space
    int kind;            // BLEND_PACKED or a ramp kind
    int count, start, shape, bits;
    float matrix[6];
    const char* clip;
};

class PageBlendTest : public PageRasterTest {
protected:
    void open(const BlendCase& b) {
        gModels = b.models;
        gFormats[0] = PageRasterFormat{b.format, 0, 0, nullptr, 0, 0};
        job = std::make_unique<gfxtest::TraceJob>();
        ASSERT_EQ(select(), "");
        ASSERT_NE(target(), nullptr);
        ASSERT_EQ(run(b.colour), "");
        colour = job->gs()->colour;
        const int c = colourBlendComponents(&colour);
        data.clear();
        if (b.kind == BLEND_PACKED) {
            // A ramp of every component from rim to centre, the later ones falling.
            for (int i = 0; i < b.count; ++i)
                for (int k = 0; k < c; ++k) {
                    const int v = (i * 255 / std::max(b.count - 1, 1) + 60 * k) % 256;
                    const int w = k % 2 ? 255 - v : v;
                    if (b.bits == 16) {
                        const uint16_t word = uint16_t(w * 257 + (i & 0x7f));
                        data.insert(data.end(), reinterpret_cast<const uint8_t*>(&word),
                                    reinterpret_cast<const uint8_t*>(&word) + 2);
                    } else {
                        data.push_back(uint8_t(w));
                    }
                }
        } else {
            for (int k = 0; k < c; ++k) {
                const float pair[2] = {k % 2 ? 0.9f : 0.1f, (k % 2 ? -0.8f : 0.8f) / float(std::max(b.count - 1, 1))};
                data.insert(data.end(), reinterpret_cast<const uint8_t*>(pair), reinterpret_cast<const uint8_t*>(pair) + 8);
            }
        }
        // The largest step between neighbouring rings, in 8 bits.
        int made = b.kind == BLEND_PACKED ? b.count - b.start : b.count;
        const uint8_t* ramp = nullptr;
        bool owned = false;
        ColourRecord copy = colour;
        ASSERT_EQ(colourConvertSamples(ctx(), data.data(), b.kind, &copy, &made, 0, &ramp, &owned, nullptr, b.bits), 0);
        ringStep = 1;
        const int bytes = b.bits / 8;
        for (int i = 1; i < made; ++i)
            for (int k = 0; k < c; ++k) {
                const int64_t at = (int64_t(i) * c + k) * bytes + bytes - 1, before = at - int64_t(c) * bytes;
                ringStep = std::max(ringStep, std::abs(int(ramp[at]) - int(ramp[before])) + 1);
            }
        if (owned) memFree(ctx(), const_cast<uint8_t*>(ramp));
    }
    // Pixels of the block painted both ways agree but where a pixel's centre
    // lies where two rows of the raster overlap: rows go in pairs, so the ring
    // painted last there may be the neighbouring one. Those are few and take
    // a neighbouring ring's value.
    void expectSameRings(const std::vector<uint8_t>& slot, const std::vector<uint8_t>& fallback, int noise = 0) {
        ASSERT_EQ(slot.size(), fallback.size());
        size_t painted = 0, differ = 0, far = 0;
        for (size_t i = 0; i < slot.size(); ++i) {
            painted += fallback[i] != 255;
            differ += std::abs(int(slot[i]) - int(fallback[i])) > noise;
            far += std::abs(int(slot[i]) - int(fallback[i])) > ringStep + noise;
        }
        EXPECT_GT(painted, 0u);
        EXPECT_EQ(far, 0u);
        EXPECT_LE(differ * 25, painted) << differ << " of " << painted;
    }
    DeviceNode* node() { return page()->out.node; }
    // The target's memory after erasing the page and painting the block one way or the other.
    std::vector<uint8_t> paint(const BlendCase& b, bool slot, int* result = nullptr) {
        job->run(std::string("erasepage initclip ") + (b.clip ? b.clip : ""));
        EXPECT_EQ(job->lastError(), "");
        const int e = slot ? node()->desc->radialBlend(ctx(), data.data(), b.count, b.kind, &colour, 0, b.matrix,
                                                        b.shape, b.bits, b.start, node())
                           : colourPaintRadialBlend(ctx(), data.data(), b.count, b.kind, &colour, 0, b.matrix, b.bits,
                                                    1.0f, b.start, b.shape, node());
        if (result) *result = e;
        else EXPECT_EQ(e, 0) << b.name;
        BandBuffer* t = target();
        const size_t rows = size_t(t->y1 - t->y0);
        const size_t depth = t->bitsPerPixel == 24 ? 32 : t->bitsPerPixel == 48 ? 64 : t->bitsPerPixel;
        const size_t used = size_t(t->x1 - t->x0) * depth / 8;
        std::vector<uint8_t> bytes(used * rows);
        for (size_t y = 0; y < rows; ++y) std::memcpy(bytes.data() + y * used, bandRow(t, t->y0 + int32_t(y)), used);
        return bytes;
    }
    ColourRecord colour{};
    std::vector<uint8_t> data;
    int ringStep = 1;
};

const BlendCase& blendCase(const char* name);

constexpr uint32_t kGray8 = 8u << 23 | 0x1022;
constexpr uint32_t kCyan8 = 8u << 23 | 0x1024 | 4u << 19;
constexpr uint32_t kCmyk32 = 32u << 23 | 0x1084;
constexpr uint32_t kRgb24 = 24u << 23 | 0x1041;
constexpr uint32_t kGray16 = 16u << 23 | 0x1022;

const BlendCase kBlendCases[] = {
    {"gray circle", kGray8, 2, "/DeviceGray setcolorspace", BLEND_PACKED, 16, 0, BLEND_CIRCLE, 8, {80, 0, 0, 60, 10, 10}, nullptr},
    {"gray square, leading entries left out", kGray8, 2, "/DeviceGray setcolorspace", BLEND_PACKED, 20, 5, BLEND_SQUARE, 8,
     {70, 0, 0, 70, 15, 5}, nullptr},
    {"gray diamond, rotated", kGray8, 2, "/DeviceGray setcolorspace", BLEND_PACKED, 12, 0, BLEND_DIAMOND, 8,
     {40, 30, -30, 40, 50, 10}, nullptr},
    {"gray diamond, turned over", kGray8, 2, "/DeviceGray setcolorspace", BLEND_LINEAR, 25, 0, BLEND_DIAMOND, 8,
     {60, -40, -40, -60, 60, 80}, nullptr},
    {"gray ramp under a clip", kGray8, 2, "/DeviceGray setcolorspace", BLEND_LINEAR, 30, 0, BLEND_CIRCLE, 8,
     {90, 0, 0, 90, 5, -5}, "20 20 40 30 rectclip"},
    {"16-bit samples on 8-bit rows", kGray8, 2, "/DeviceGray setcolorspace", BLEND_PACKED, 16, 0, BLEND_CIRCLE, 16,
     {60, 0, 0, 60, 20, 10}, nullptr},
    {"16-bit samples on 16-bit rows", kGray16, 2, "/DeviceGray setcolorspace", BLEND_PACKED, 16, 0, BLEND_CIRCLE, 16,
     {60, 0, 0, 60, 20, 10}, nullptr},
    {"cmyk on cmyk pixels", kCmyk32, 4, "/DeviceCMYK setcolorspace", BLEND_PACKED, 10, 0, BLEND_CIRCLE, 8,
     {70, 0, 0, 50, 10, 20}, nullptr},
    {"cmyk on the cyan separation", kCyan8, 4, "/DeviceCMYK setcolorspace", BLEND_PACKED, 10, 0, BLEND_SQUARE, 8,
     {70, 0, 0, 50, 10, 20}, nullptr},
    {"gray ramp on rgb pixels", kRgb24, 1, "/DeviceGray setcolorspace", BLEND_LINEAR, 25, 0, BLEND_DIAMOND, 8,
     {-60, 0, 0, -60, 90, 70}, "10 10 60 50 rectclip"},
    {"unknown shape is a circle", kGray8, 2, "/DeviceGray setcolorspace", BLEND_PACKED, 16, 0, 7, 8,
     {80, 0, 0, 60, 10, 10}, nullptr},
    {"huge radii", kGray8, 2, "/DeviceGray setcolorspace", BLEND_LINEAR, 16, 0, BLEND_CIRCLE, 8,
     {1e30f, 0, 0, 1e30f, -5e29f, -5e29f}, nullptr},
};

const BlendCase& blendCase(const char* name) {
    for (const BlendCase& b : kBlendCases)
        if (std::strcmp(b.name, name) == 0) return b;
    return kBlendCases[0];
}

// The page device paints a block itself, through its targets' row
// procedures, the same pixels as the default painter's image of the rings.
TEST_F(PageBlendTest, ABlockThroughTheSlotPaintsTheRingsOfTheDefaultPainter) {
    ASSERT_NE(devDefaultRadialBlend, nullptr);
    for (const BlendCase& b : kBlendCases) {
        SCOPED_TRACE(b.name);
        open(b);
        const std::vector<uint8_t> fallback = paint(b, false);
        const std::vector<uint8_t> slot = paint(b, true);
        expectSameRings(slot, fallback);
    }
}

// Rows go in pairs from the rim inwards, each pair one row of samples sent
// twice, every row of the raster's window once; with DitherBlends the pair
// still shares its row, and the samples stay within 4 of the ring's.
TEST_F(PageBlendTest, RowsGoInPairsAndDitherStaysNearTheRings) {
    for (const char* name : {"gray circle", "cmyk on cmyk pixels"}) {
        for (const bool dither : {false, true}) {
            const BlendCase& b = blendCase(name);
            SCOPED_TRACE(std::string(b.name) + (dither ? ", dithered" : ""));
            open(b);
            ASSERT_EQ(run(std::string("<< /DitherBlends ") + (dither ? "true" : "false") + " >> setuserparams"), "");
            const std::vector<uint8_t> fallback = paint(b, false);
            wrap(target());
            gCalls = Calls{};
            const std::vector<uint8_t> slot = paint(b, true);
            const size_t rows = gCalls.rowNumbers.size();
            ASSERT_GT(rows, 4u);
            ASSERT_EQ(gCalls.rowSamples.size() % rows, 0u);
            const size_t width = gCalls.rowSamples.size() / rows;
            // The window's rows from 0 to its last, each once but the middle
            // one of an even count, sent alone again after its pair.
            std::vector<int32_t> sorted = gCalls.rowNumbers;
            std::sort(sorted.begin(), sorted.end());
            const int32_t last = sorted.back(), H = last + 1;
            std::vector<int32_t> want;
            for (int32_t k = 0; k <= H / 2; ++k) {
                want.push_back(k);
                if (k != H / 2) want.push_back(H - 1 - k);
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(sorted, want);
            EXPECT_EQ(gCalls.rowNumbers[0], 0);
            EXPECT_EQ(gCalls.rowNumbers[1], last);
            for (size_t i = 0; i + 1 < rows; i += 2) {
                EXPECT_EQ(gCalls.rowNumbers[i] + gCalls.rowNumbers[i + 1], last) << i;
                EXPECT_TRUE(std::equal(gCalls.rowSamples.begin() + long(i * width),
                                       gCalls.rowSamples.begin() + long((i + 1) * width),
                                       gCalls.rowSamples.begin() + long((i + 1) * width)))
                    << "pair " << i;
            }
            // Undithered, the rows carry the ramp's own samples.
            if (!dither && b.format == kGray8)
                for (uint8_t v : gCalls.rowSamples)
                    EXPECT_NE(std::find(data.begin(), data.end(), v), data.end()) << int(v);
            // Dithered, the rings differ by 4 at most, besides the overlaps of rows.
            expectSameRings(slot, fallback, dither ? 4 : 0);
            if (dither) EXPECT_NE(slot, fallback);
            ASSERT_EQ(run("<< /DitherBlends false >> setuserparams"), "");
        }
    }
}

// With DitherBlends on every row pair from the rim to the middle draws its
// numbers, H / 2 + 1 pairs of rows of the window's width, whether or not the
// rows lie in the clip: after "0 srand" and the block, "rrand" is the seed of
// that many "rand"s. Even and odd row counts, with and without a clip.
TEST_F(PageBlendTest, DitheredBlocksDrawANumberForEverySampleOfEveryPair) {
    BlendCase b = blendCase("gray circle");
    for (const float size : {80.0f, 81.0f})
        for (const char* clip : {static_cast<const char*>(nullptr), "30 20 20 10 rectclip"}) {
            b.matrix[0] = b.matrix[3] = size;
            b.clip = clip;
            SCOPED_TRACE(std::to_string(size) + (clip ? " clipped" : ""));
            open(b);
            ASSERT_EQ(run("<< /DitherBlends true >> setuserparams erasepage initclip " + std::string(clip ? clip : "")),
                      "");
            float cell[6];
            int32_t W = 0, H = 0;
            ASSERT_TRUE(blendGeometry(b.matrix, b.count - b.start, 1.0f, cell, &W, &H));
            ASSERT_EQ(H % 2, int(size) % 2) << "a raster of one row a device row";
            wrap(target());
            gCalls = Calls{};
            ASSERT_EQ(run("0 srand"), "");
            ASSERT_EQ(node()->desc->radialBlend(ctx(), data.data(), b.count, b.kind, &colour, 0, b.matrix, b.shape,
                                                b.bits, b.start, node()),
                      0);
            const std::string seed = job->eval("rrand");
            ASSERT_FALSE(gCalls.rowNumbers.empty());
            const size_t width = gCalls.rowSamples.size() / gCalls.rowNumbers.size();
            const int64_t draws = int64_t(H / 2 + 1) * int64_t(width);
            EXPECT_EQ(seed, job->eval("0 srand " + std::to_string(draws) + " {rand pop} repeat rrand"))
                << draws << " numbers";
            ASSERT_EQ(run("<< /DitherBlends false >> setuserparams"), "");
        }
}

// A block of one colour is a fill of its square; the real callers reach the slot.
TEST_F(PageBlendTest, OneColourIsAFillAndCallersReachTheSlot) {
    BlendCase b = kBlendCases[0];
    open(b);
    wrap(target());
    b.start = b.count - 1;  // one entry left, the rim's
    const std::vector<uint8_t> fallback = paint(b, false);
    gCalls = Calls{};
    const std::vector<uint8_t> slot = paint(b, true);
    EXPECT_EQ(gCalls.fills, 2);  // the erase and the square
    EXPECT_TRUE(gCalls.rowNumbers.empty());
    EXPECT_EQ(slot, fallback);
    EXPECT_EQ(level(50, 40), data[0]);
    EXPECT_EQ(level(5, 5), 255);
    // A radial shading from PostScript arrives in the slot as rows of one block.
    gCalls = Calls{};
    ASSERT_EQ(run("erasepage /DeviceGray setcolorspace [0 0.05] 20 /linear 1 0 [60 0 0 60 20 10] /radial ##_tulnblend_##"),
              "");
    // Rows in pairs (the default painter's image sends them top down).
    ASSERT_GT(gCalls.rowNumbers.size(), 2u);
    EXPECT_EQ(gCalls.rowNumbers[1], *std::max_element(gCalls.rowNumbers.begin(), gCalls.rowNumbers.end()));
    EXPECT_GT(level(50, 40), 200);  // the centre, the ramp's end
    EXPECT_LT(level(50, 68), 60);   // near the rim, its start
}

// Blocks that place nothing, or whose arguments cannot be used, end at once.
TEST_F(PageBlendTest, DegenerateAndHostileBlocksEndWithoutPainting) {
    const float nan = std::nanf(""), inf = INFINITY;
    const struct {
        const char* name;
        int count, start, bits;
        float matrix[6];
        int error;
    } cases[] = {
        {"no entries", 0, 0, 8, {80, 0, 0, 60, 10, 10}, E_rangecheck},
        {"start past the end", 16, 16, 8, {80, 0, 0, 60, 10, 10}, E_rangecheck},
        {"negative start", 16, -1, 8, {80, 0, 0, 60, 10, 10}, E_rangecheck},
        {"12-bit rows", 16, 0, 12, {80, 0, 0, 60, 10, 10}, E_rangecheck},
        {"zero radius", 16, 0, 8, {0, 0, 0, 0, 50, 40}, 0},
        {"a line", 16, 0, 8, {80, 0, 0, 0, 10, 10}, 0},
        {"NaN", 16, 0, 8, {nan, 0, 0, 60, 10, 10}, 0},
        {"infinite", 16, 0, 8, {inf, 0, 0, inf, 10, 10}, 0},
        {"infinite offset", 16, 0, 8, {80, 0, 0, 60, -inf, 10}, 0},
    };
    for (const auto& h : cases) {
        SCOPED_TRACE(h.name);
        BlendCase b = kBlendCases[0];
        open(b);
        b.count = h.count;
        b.start = h.start;
        b.bits = h.bits;
        std::memcpy(b.matrix, h.matrix, sizeof b.matrix);
        int e = -1;
        const std::vector<uint8_t> pixels = paint(b, true, &e);
        EXPECT_EQ(e, h.error);
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), uint8_t(255)), long(pixels.size()));
    }
}

}  // namespace

namespace {

// A writer row that records what the dispatch gives it.
struct WriterLog {
    std::vector<std::string> calls;
    std::vector<uint8_t> firstBytes;  // the first byte of the top row written
    int failBeginAt = -1;             // the plane whose begin fails
    int begun = 0;
};
WriterLog gLog;

int logBegin(VmContext* ctx, void** page, const char*, int32_t number, const char* colourant, void*, void*,
             int32_t width, int32_t height, int32_t bits, double, double) {
    gLog.calls.push_back("begin " + std::to_string(number) + " " + colourant + " " + std::to_string(width) + "x" +
                         std::to_string(height) + "x" + std::to_string(bits));
    if (gLog.begun++ == gLog.failBeginAt) {
        *page = memAllocZero(ctx, 16);  // a page begun in part, which the failure must abort
        return E_ioerror;
    }
    *page = memAllocZero(ctx, 16);
    return *page ? 0 : E_VMerror;
}
int logRows(VmContext*, void*, void*, uint8_t* rows, int32_t first, int32_t end, int32_t stride) {
    gLog.calls.push_back("rows " + std::to_string(first) + "-" + std::to_string(end) + " " + std::to_string(stride));
    gLog.firstBytes.push_back(rows[0]);
    return 0;
}
int logEnd(VmContext* ctx, void** page, void*) {
    gLog.calls.push_back("end");
    memFree(ctx, *page);
    *page = nullptr;
    return 0;
}
int logAbort(VmContext* ctx, void** page, void*) {
    gLog.calls.push_back("abort");
    memFree(ctx, *page);
    *page = nullptr;
    return 0;
}

// Two planes of 4 x 3 pixels at 8 bits: row y of a plane holds 16 * plane + y.
struct TwoPlanes {
    BandBuffer b[2]{};
    BandBuffer* list[2] = {&b[0], &b[1]};
    uint8_t memory[2][3][8]{};
    TwoPlanes(VmContext* ctx) {
        const char* names[2] = {"Cyan", "Spot 1"};
        for (int p = 0; p < 2; ++p) {
            BandBuffer& x = b[p];
            x.colourantName = nameFromCString(ctx, names[p]);
            x.bitsPerPixel = 8;
            x.stride = 8;
            x.x0 = 0;
            x.x1 = 4;
            x.y0 = 0;
            x.y1 = 3;
            x.originX = 0;
            x.originY = 1 - x.y1;
            // The top row (y 2) comes first in memory.
            x.buffer = &memory[p][0][0];
            for (int y = 0; y < 3; ++y) bandRow(&x, y)[0] = uint8_t(16 * p + y);
        }
    }
};

}  // namespace

// Every plane of a page through one writer: each plane gets its page handle
// in the job's array, its colourant and depth, its rows from the right place;
// a plane whose begin fails is aborted and the loop ends there.
TEST_F(PageRasterTest, PlanesOfAPageGoThroughTheJobsHandleArray) {
    RasterWriterProcs procs{};
    procs.beginPage = logBegin;
    procs.writeRows = logRows;
    procs.endPage = logEnd;
    procs.abortPage = logAbort;
    rasterWriterSetProcs(6, procs);
    gLog = WriterLog{};
    VmContext* c = ctx();
    void* writer = nullptr;
    ASSERT_EQ(rasterWriterSelect(c, "mem", "", &writer), 0);
    TwoPlanes planes(c);
    // No handle array yet: no slots for the planes.
    EXPECT_EQ(rasterPlanesBeginPage(c, writer, planes.list, 2, "p%d", 72, 72), E_rangecheck);
    ASSERT_EQ(rasterHandlesAllocate(c, 2), 0);
    const int32_t number = jobPageNumber(c);
    ASSERT_EQ(rasterPlanesBeginPage(c, writer, planes.list, 2, "p%d", 72, 72), 0);
    // Lines 1 and 2 from the page's bottom row 0: the top one, row 2, first.
    ASSERT_EQ(rasterPlanesWriteRows(c, writer, planes.list, 2, 0, 1, 2), 0);
    void* slots[2] = {};
    ASSERT_EQ(rasterHandlesRestore(c, slots, 2), 0);
    EXPECT_NE(slots[0], nullptr);
    EXPECT_NE(slots[1], nullptr);
    ASSERT_EQ(rasterPlanesEndPage(c, writer, 2), 0);
    const std::string n = std::to_string(number);
    const std::vector<std::string> want = {"begin " + n + " Cyan 4x3x8", "begin " + n + " Spot 1 4x3x8", "rows 1-3 8",
                                           "rows 1-3 8", "end", "end"};
    EXPECT_EQ(gLog.calls, want);
    EXPECT_EQ(gLog.firstBytes, (std::vector<uint8_t>{2, 18}));
    // The second plane's begin fails: it is aborted and nothing more is begun.
    gLog = WriterLog{};
    gLog.failBeginAt = 1;
    EXPECT_EQ(rasterPlanesBeginPage(c, writer, planes.list, 2, "p%d", 72, 72), E_ioerror);
    EXPECT_EQ(gLog.calls, (std::vector<std::string>{"begin " + n + " Cyan 4x3x8", "begin " + n + " Spot 1 4x3x8", "abort"}));
    EXPECT_EQ(rasterHandlesRestore(c, slots, 2), 0);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(rasterPlanesEndPage(c, writer, 2), 0);  // the first plane's page ends
    // Save puts the page's slots back into the array.
    void* mine[2] = {reinterpret_cast<void*>(0x10), nullptr};
    ASSERT_EQ(rasterHandlesSave(c, mine, 2), 0);
    void* back[2] = {};
    ASSERT_EQ(rasterHandlesRestore(c, back, 2), 0);
    EXPECT_EQ(back[0], mine[0]);
    EXPECT_EQ(rasterHandlesSave(c, mine, 3), E_unregistered);  // more slots than planes
    ASSERT_EQ(rasterHandlesSave(c, back + 1, 1), 0);
    rasterHandlesRelease(c);
    EXPECT_EQ(rasterHandlesRestore(c, back, 1), E_unregistered);
    rasterWriterRelease(c, &writer);
    // Without a job record: 250 for the planes, VMerror for the rows.
    VmThreadRecord* thread = c->thread;
    c->thread = nullptr;
    EXPECT_EQ(rasterHandlesAllocate(c, 2), E_unregistered);
    EXPECT_EQ(rasterPlanesBeginPage(c, writer, planes.list, 2, "p%d", 72, 72), E_unregistered);
    uint8_t row[8] = {};
    int32_t plain = 6;
    EXPECT_EQ(rasterWriterWriteRows(c, &plain, row, row, 0, 1, 8), E_VMerror);
    c->thread = thread;
    rasterWriterSetProcs(6, RasterWriterProcs{});
}

// The in-place packing of 1- and 4-bit rows undone on the rows given: the
// whole block when rows have no padding, else each row's packed bytes only.
TEST_F(PageRasterTest, RowOrderIsRestoredAfterInPlacePacking) {
    const struct {
        int bits;
        int32_t width;
        uint64_t stride;
    } cases[] = {{1, 16, 2}, {1, 12, 8}, {4, 4, 2}, {4, 3, 8}, {8, 2, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.bits) + " " + std::to_string(k.width) + " " + std::to_string(k.stride));
        std::vector<uint8_t> memory(size_t(k.stride) * 4);
        for (size_t i = 0; i < memory.size(); ++i) memory[i] = uint8_t(i * 29 + 3);
        BandBuffer b{};
        b.bitsPerPixel = uint8_t(k.bits);
        b.stride = k.stride;
        b.x0 = 0;
        b.x1 = k.width;
        b.y0 = 0;
        b.y1 = 4;
        b.originY = 1 - b.y1;
        b.buffer = memory.data();
        const std::vector<uint8_t> before = memory;
        const int32_t packed = int32_t((int64_t(k.width) * k.bits + 7) / 8);
        // The writer packs rows 1 and 2 in place...
        for (int32_t y = 1; y < 3; ++y) rasterPackRows(bandRow(&b, y), nullptr, k.bits, packed, 1);
        // ...and the order comes back for them, leaving the others and the padding alone.
        rasterRestoreRowOrder(&b, 1, 3);
        EXPECT_EQ(memory, before);
        // A row range outside the band changes nothing.
        rasterRestoreRowOrder(&b, 4, 9);
        EXPECT_EQ(memory, before);
        if (k.bits == 8) continue;
        rasterRestoreRowOrder(&b, 0, 1);
        EXPECT_NE(memory, before);  // on rows not packed it does change them: it is the packing's inverse
    }
}

// A page device that closes gives back the band memory no display list uses,
// also when its selection failed after it was made. An unbanded page keeps its
// targets in the band memory, so what stays is exactly the next page's.
TEST_F(PageRasterTest, ClosingGivesBackUnusedBandMemory) {
    gFormats[0].format = 8u << 23 | 0x20 | 0x1000 | 2;  // one 8-bit gray plane the page device provides
    ASSERT_EQ(select(), "");
    EXPECT_EQ(ctx()->g->bandMemoryBase, page()->memory);
    uint64_t given = 0;
    ASSERT_NE(arenaObtain(ctx(), 0, 100000, 100000, &given), nullptr);
    ASSERT_EQ(given, 100000u);
    ASSERT_EQ(select(120, 90), "");  // the first page device closes
    EXPECT_EQ(ctx()->g->bandMemorySize, 120u * 90u);
    EXPECT_EQ(ctx()->g->bandMemoryBase, page()->memory);
    ASSERT_NE(arenaObtain(ctx(), 0, 100000, 100000, &given), nullptr);
    gFormats[0].format = 8u << 23 | 0x1022 | (15u << 19) | 0x10;  // a group of "by name" records: refused
    EXPECT_EQ(select(130, 90), "configurationerror");
    EXPECT_EQ(ctx()->g->bandMemoryBase, nullptr);
}

// An unbanded page reserves its targets' memory from the band memory: when the
// block moves the targets move with it, and when a larger block cannot be had
// after the old one was given up the targets go with it (VMerror), instead of
// pointing into freed memory.
TEST_F(PageRasterTest, UnbandedTargetsLiveInTheBandMemory) {
    gFormats[0].format = 8u << 23 | 0x20 | 0x1000 | 2;
    ASSERT_EQ(select(), "");
    ASSERT_NE(target(), nullptr);
    EXPECT_EQ(page()->memory, ctx()->g->bandMemoryBase);
    EXPECT_EQ(page()->memoryInArena, 1);
    EXPECT_EQ(target()->buffer, page()->memory);
    EXPECT_EQ(ctx()->g->bandMemoryGiven, 104u * 80u);  // rows of whole 8-byte words
    // The block grows and moves: the target and the memory variable follow.
    uint64_t given = 0;
    uint8_t* moved = static_cast<uint8_t*>(arenaObtain(ctx(), 0, 1 << 20, 1 << 20, &given));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(page()->memory, moved);
    EXPECT_EQ(target()->buffer, moved);
    // A rebuild that fits keeps the block.
    ASSERT_EQ(pageBuildTargets(ctx(), page()), 0);
    EXPECT_EQ(ctx()->g->bandMemoryBase, moved);
    EXPECT_EQ(target()->buffer, moved);
    // The block shrinks to what is used: the new block holds the targets.
    arenaShrinkToUse(ctx());
    EXPECT_EQ(target()->buffer, ctx()->g->bandMemoryBase);
    // A larger page whose block cannot be had after the old one was freed.
    PageDeviceRecord* pd = gsCurrent(ctx())->pd;
    pd->pageRect[1] = pd->pageRect[0] + 4000;
    gMemFailAfter = 0;
    const int e = pageBuildTargets(ctx(), page());
    gMemFailAfter = -1;
    EXPECT_EQ(e, E_VMerror);
    EXPECT_EQ(page()->out.targetCount, 0);
    EXPECT_EQ(page()->memory, nullptr);
    EXPECT_EQ(ctx()->g->bandMemoryBase, nullptr);
    // The next build makes them again.
    ASSERT_EQ(pageBuildTargets(ctx(), page()), 0);
    ASSERT_NE(target(), nullptr);
    EXPECT_EQ(target()->buffer, ctx()->g->bandMemoryBase);
    EXPECT_EQ(ctx()->g->bandMemoryGiven, 4000u * 80u);
}

// Control 8 asks the output for the page device dictionary: the state takes
// it and its record, and the constructor's goes.
TEST_F(PageRasterTest, TheOutputMakesThePageDeviceDictionaryWhenItCan) {
    ASSERT_EQ(run("<< /OutputDevice (pagemade;width=100p;height=80p;dpi=72) >> setpagedevice"), "");
    EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[33 44]");
    EXPECT_EQ(page()->out.makeRecord, makeOwnRecord);
    // Without the procedure the constructor's dictionary stays.
    ASSERT_EQ(select(100, 80), "");
    EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[100 80]");
    EXPECT_EQ(devControl(ctx(), 8, nullptr, 0), 0);
    EXPECT_EQ(job->eval("currentpagedevice /PageSize get"), "[100 80]");
}

// The playback flag of control 14 offered to other devices: with no band walk
// playing there is none to set.
TEST_F(PageRasterTest, ThePlaybackFlagNeedsAPlaybackInProgress) {
    ASSERT_EQ(select(), "");
    EXPECT_EQ(pageSetPlaybackFlag(ctx(), 1), VM_NOTHANDLED);
    EXPECT_EQ(pageSetPlaybackFlag(ctx(), 0), VM_NOTHANDLED);
}

// Records that share the buffer the first gives: each target takes the next
// band of it, and with two passes the group steps by the whole group's bands.
TEST_F(PageRasterTest, ASharedBufferIsLaidOutTargetAfterTargetAndStepsByTheGroup) {
    // Two targets of a whole 100-row band, two passes.
    static uint8_t shared[2 * 2 * 104 * 100];
    ASSERT_EQ(select(100, 100), "");
    const PageRasterFormat records[2] = {
        PageRasterFormat{8u << 23 | 0x11022, 0, nameSystem(ctx(), SN_Gray), shared, 104, 0},
        PageRasterFormat{8u << 23 | 0x11022, 0, nameSystem(ctx(), SN_Gray), nullptr, 104, 0}};
    ASSERT_EQ(devControl(ctx(), 0x10504, const_cast<PageRasterFormat*>(records), sizeof records), 0);
    int32_t passes = 2;
    ASSERT_EQ(devControl(ctx(), 0x10509, &passes, sizeof passes), 0);
    PageBandRecord band{};
    band.right = 100;
    band.top = 100;
    band.bandMemory = 2 * 104 * 10;
    ASSERT_EQ(devControl(ctx(), 9, &band, sizeof band), 0);
    ASSERT_EQ(page()->out.targetCount, 2);
    const int32_t rows = target(0)->y1 - target(0)->y0;
    ASSERT_GT(rows, 0);
    // The second target's rows start after the first one's band.
    EXPECT_GE(target(0)->buffer, shared);
    EXPECT_EQ(target(1)->buffer - target(0)->buffer, int64_t(104) * rows);
    int32_t move[2] = {0, rows};
    uint8_t* before[2] = {target(0)->buffer, target(1)->buffer};
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(target(i)->buffer - before[i], int64_t(2) * 104 * rows) << i;
    ASSERT_EQ(devControl(ctx(), 10, move, sizeof move), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(target(i)->buffer, before[i]) << i;
}

// A rebuild with as many targets hands each old target's counted block (its
// palette) to the new one at its place.
TEST_F(PageRasterTest, ARebuildKeepsEachTargetsPalette) {
    ASSERT_EQ(select(40, 30), "");
    ASSERT_EQ(run("showpage"), "");
    ASSERT_NE(target(), nullptr);
    ASSERT_EQ(renderPaletteCreate(ctx(), target()), 0);
    int32_t* palette = target()->shared;
    ASSERT_NE(palette, nullptr);
    int32_t passes = 1;
    ASSERT_EQ(devControl(ctx(), 0x10509, &passes, sizeof passes), 0);  // the targets are dirty
    ASSERT_EQ(run("showpage"), "");
    EXPECT_EQ(target()->shared, palette);
    EXPECT_EQ(*palette, 1);
}

// The same on a 1-bit separation target: a stroke that puts no ink on it is not made.
TEST_F(PageRasterTest, AStrokeWithNoInkOnTheOnly1BitSeparationPaintsNothing) {
    gModels = 4;
    gFormats[0] = PageRasterFormat{1u << 23 | 0x1024 | 4u << 19, 0, 0, nullptr, 0, 0};
    ASSERT_EQ(select(), "");
    ASSERT_NE(target(), nullptr);
    wrap(target());
    ASSERT_EQ(run("[/Separation /None /DeviceCMYK {0 0 0}] setcolorspace 1 setcolor "
                  "0 setlinewidth 0 0 moveto 90 70 lineto stroke 5 setlinewidth 0 70 moveto 90 0 lineto stroke"),
              "");
    EXPECT_TRUE(gCalls.lineCounts.empty());
    EXPECT_EQ(gCalls.fills, 0);
}

// A page whose page device has no planes at all has nothing to build targets from.
TEST_F(PageRasterTest, TargetsNeedAPlaneList) {
    ASSERT_EQ(select(), "");
    PageDeviceRecord* pd = gsCurrent(ctx())->pd;
    const VmValue* seps = pd->separations;
    const VmValue* order = pd->separationOrder;
    static const VmValue kNone[1] = {0};
    pd->separations = pd->separationOrder = kNone;
    EXPECT_EQ(pageBuildTargets(ctx(), page()), E_configurationerror);
    pd->separations = seps;
    pd->separationOrder = order;
    EXPECT_EQ(pageBuildTargets(ctx(), page()), 0);
}

// A thin stroke of a path made from glyph outlines goes as segments too.
TEST_F(PageRasterTest, ThinStrokesOfGlyphOutlinesGoAsSegments) {
    ASSERT_EQ(select(), "");
    wrap(target());
    ASSERT_EQ(run("0 setlinewidth newpath 1 1 moveto 50 20 lineto 60 2 lineto"), "");
    ASSERT_NE(gsCurrent(ctx())->path, nullptr);
    gsCurrent(ctx())->path->h.attrs |= PATH_GLYPH;
    ASSERT_EQ(run("stroke"), "");
    EXPECT_EQ(gCalls.lineCounts, (std::vector<int32_t>{2}));
    EXPECT_EQ(gCalls.fills, 0);
}

// The banded install: "@page" at the base, the output's devices in the order
// given under the page list, the page list made from the params, and the
// host values in the page device's output interface, banded, one pass, page
// numbers from the job's base again. A list that cannot be made, or a device
// list that never ends, installs no output.
TEST_F(PageRasterTest, TheBandedInstallBuildsTheChainUnderThePageList) {
    const struct {
        const char* name;
        int extras;  // 2: ExtraA, ExtraB; 0: none; 70: a list past 64
        uint8_t options;
        uint64_t arena;
        const char* error;
        std::vector<std::string> chain;
    } cases[] = {
        {"two devices", 2, 0, 65536, "", {"@disclist", "ExtraA", "ExtraB", "@page"}},
        {"none", 0, 0, 32768, "", {"@disclist", "@page"}},
        {"no list", 2, DLCREATE_OWN_ARENA, 65536, "VMerror", {}},
        {"a list past 64", 70, 0, 65536, "limitcheck", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::fill(std::begin(gExtras), std::end(gExtras), nullptr);
        for (int i = 0; i < c.extras && i < 69; ++i) gExtras[i] = i % 2 ? &kExtraB : &kExtraA;
        gListParams = DlCreateParams{"@disclist", nullptr, 0, c.options, c.arena, 0};
        ctx()->pools.renderBudget = 0;
        if (VmJobRecord* j = jobRecord(ctx())) j->numbering = 1;
        job->run("<< /OutputDevice (installtest;width=40p;height=30p;dpi=72) >> setpagedevice");
        if (*c.error) {
            EXPECT_NE(job->lastError().find(c.error), std::string::npos) << job->lastError();
            if (PageState* s = pageStateOf(ctx())) EXPECT_EQ(s->out.beginPage, nullptr) << "no output was installed";
            continue;
        }
        ASSERT_EQ(job->lastError(), "");
        std::vector<std::string> names;
        for (DeviceNode* n = devHead(ctx()); n && names.size() < 8; n = n->next) names.push_back(n->desc->name);
        EXPECT_EQ(names, c.chain);
        const PageOutput& out = page()->out;
        EXPECT_EQ(out.client, gClient);
        EXPECT_EQ(out.beginPage, hostBegin);
        EXPECT_EQ(out.makeRecord, nullptr);
        EXPECT_EQ(out.output, nullptr);
        EXPECT_EQ(out.bandLayout, hostLayout);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out.planeProcs[i], &gPlaneMarks[i]);
        // (banded is the targets' word once they are built: set again from the band record.)
        EXPECT_EQ(out.passes, 1);
        if (VmJobRecord* j = jobRecord(ctx())) EXPECT_EQ(j->numbering, 0);
        const auto* list = static_cast<const DlistObject*>(devHead(ctx())->priv);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->store.arenaSize, c.arena);
        ASSERT_NE(list->name, nullptr);
        EXPECT_STREQ(list->name, "@disclist");
    }
}
