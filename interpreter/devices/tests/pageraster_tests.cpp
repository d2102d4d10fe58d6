// "@page": marks into raster targets, the control calls, building targets from
// format records over pages and bands, and moving them from band to band.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "disclist.h"
#include "gfxtest.h"
#include "pageraster.h"
#include "vmcore.h"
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

// Calls of the targets' procedures, recorded by wrappers around the real ones.
struct Calls {
    std::vector<int32_t> lineCounts;
    std::vector<int64_t> lineCoordinates;
    std::vector<int> rowKinds;
    std::vector<uint8_t> rowSamples;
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
            pageRegisterOutputDevice("pagetest", pageTestCtor);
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
    PageState* s = page();
    DeviceNode* node = s->out.node;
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
        ASSERT_EQ(node->desc->imageBegin(ctx(), &image, node), 0);
        image.data = samples;
        image.rowBytes = 4;
        image.rowCount = 1;
        image.hasData = 1;
        EXPECT_EQ(node->desc->imageData(ctx(), &image, node), 0);
        EXPECT_EQ(node->desc->imageEnd(ctx(), node), 0);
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
    // Radial blends are left to the default painter, which paints them as marks.
    EXPECT_EQ(page()->out.node->desc->radialBlend, nullptr);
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

}  // namespace
