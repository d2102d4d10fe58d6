// The pattern device and the painters of tiling and shading patterns: the
// device's paths traced through the recording device, tiling choices and cell
// ranges, the shading step through a procedure table of the test's own,
// replicated and per-cell replay giving the same bands, and PostScript pages
// of tiling patterns through the test page device against the peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "bandpage.h"
#include "dlist.h"
#include "forms.h"
#include "gfxtest.h"
#include "patternpaint.h"

namespace {

using rastertest::BandPage;

// The pattern under the name on the operand stack goes into the chain as a
// page device without pattern support would get it.
int opInstall(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue dict = vmArg(ctx, 0);
    PatternRecord* p = patternOf(dict);
    if (!p) return E_typecheck;
    const int r = devSetPatternDevice(ctx, vmVal(p), 0, nullptr);
    vmPop(ctx, 1);
    return r == VM_NOTHANDLED ? 0 : r;
}
// The installed device paints the null pattern.
int opNullPattern(VmContext* ctx, VmOperator*) {
    VmValue v = VM_NULL;
    const int r = devForwardControl(ctx, PAT_SET_PATTERN, &v, sizeof v, devHead(ctx));
    return r == VM_NOTHANDLED ? 0 : r;
}
// The colour of the state stops being a pattern (the device stays).
int opNoPattern(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    gs->colour.family &= ~uint32_t(FAM_PATTERN);
    objRelease(ctx, gs->colour.pattern);
    gs->colour.pattern = VM_NULL;
    return 0;
}
// Two 8 x 4 glyph masks, at (10, 20) and (100, 20), through the chain.
int opGlyphs(VmContext* ctx, VmOperator*) {
    struct Glyph {
        CachedGlyph head;
        uint8_t bits[16];
    };
    static Glyph g = [] {
        Glyph x{};
        x.head.kind = GLYPH_PLAIN;
        x.head.dataOffset = int32_t(offsetof(Glyph, bits));
        x.head.width = 8;
        x.head.height = 4;
        for (int r = 0; r < 4; ++r) x.bits[r * 4] = 0xFF;
        return x;
    }();
    static const GlyphPlacement list[2] = {{10, 20, &g.head}, {100, 20, &g.head}};
    return devGlyphMasks(ctx, list, 2);
}

void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        gfxtest::registerOnce();
        formsRegister();
        dlistRegister();
        vmRegisterNamedOperator("_patinstall", opInstall);
        vmRegisterNamedOperator("_patnull", opNullPattern);
        vmRegisterNamedOperator("_nopattern", opNoPattern);
        vmRegisterNamedOperator("_glyphs", opGlyphs);
    });
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string tiling(const std::string& entries, const std::string& proc) {
    return "/P << /PatternType 1 /PaintType 1 /TilingType 1 " + entries + " /PaintProc { pop " + proc +
           " } >> matrix makepattern def /Pattern setcolorspace P setcolor ";
}

class PatternTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerOnce(); }
    void SetUp() override { make(0); }
    void make(uint32_t flags) {
        job.reset();
        job = std::make_unique<gfxtest::TraceJob>(flags);
        job->extraControl = answer;
        current = this;
    }
    // Controls answered for the test: the clip-bounds query narrowed to bounds when set.
    static int answer(gfxtest::TraceJob*, int code, void* block, size_t size) {
        PatternTest* t = current;
        if (code == PAT_CLIP_BOUNDS && t->bounds[2] > t->bounds[0] && size >= 16) {
            std::memcpy(block, t->bounds, 16);
            return 0;
        }
        if (code == PAT_LIST_QUERY && t->listAnswer != kNoAnswer && size >= 4) {
            std::memcpy(block, &t->listAnswer, 4);
            return 0;
        }
        for (const auto& a : t->answers)
            if (a.first == code) return a.second;
        return 0;
    }
    static constexpr int32_t kNoAnswer = -2;
    std::string run(const std::string& code) { return job->run(code); }
    std::string eval(const std::string& code) { return job->eval(code); }
    std::unique_ptr<gfxtest::TraceJob> job;
    int32_t bounds[4] = {0, 0, 0, 0};
    std::vector<std::pair<int, int>> answers;
    int32_t listAnswer = kNoAnswer;  // what the devices below answer to the tiling query
    static PatternTest* current;
};
PatternTest* PatternTest::current = nullptr;

// --- The device -----------------------------------------------------------------------------------

TEST_F(PatternTest, FillWithoutPatternPaintsTheKeptPathThroughTheTarget) {
    run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 10 10 rectfill") + "P _patinstall _nopattern");
    std::string t = run("0 0 50 30 rectfill");
    EXPECT_NE(t.find("control 0x1400e size=0\nsetpath rule=0 M 0 0 L 50 0 L 50 30 L 0 30 Z\nfill\n"), std::string::npos) << t;
    EXPECT_EQ(count(t, "control 0x14003"), 0) << t;
    // A notice answered with something other than 0 or 2 suppresses the fill, and the fill succeeds.
    answers = {{PAT_FILL_NOTICE, 1}};
    t = run("0 0 50 30 rectfill");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(count(t, "fill\n"), 0) << t;
}

TEST_F(PatternTest, NullPatternPaintsNothing) {
    run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 10 10 rectfill") + "P _patinstall _patnull");
    const std::string t = run("0 0 50 30 rectfill newpath 0 0 moveto 50 50 lineto stroke 0 0 moveto _glyphs");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(count(t, "fill\n") + count(t, "stroke") + count(t, "glyphmasks"), 0) << t;
    // The kept path went with the stroke (the job's end checks that nothing is left).
}

TEST_F(PatternTest, GlyphMasksOutsideTheAnsweredBoxAreSkipped) {
    run(tiling("/BBox [0 0 1000 1000] /XStep 1000 /YStep 1000", "0 0 1000 1000 rectfill") + "P _patinstall");
    // No device answers the query: both glyphs are painted.
    std::string t = run("_glyphs");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(count(t, "control 0x14003"), 2) << t;
    // The box holds only the first glyph (rows 16 to 20 at x 10 to 18).
    bounds[0] = 0, bounds[1] = 0, bounds[2] = 50, bounds[3] = 50;
    t = run("_glyphs");
    EXPECT_EQ(count(t, "control 0x14003"), 1) << t;
}

TEST_F(PatternTest, ImagesWithSamplesPassAndImageMasksPaintThePattern) {
    run(tiling("/BBox [0 0 1000 1000] /XStep 1000 /YStep 1000", "0 0 1000 1000 rectfill") + "P _patinstall");
    std::string t = run("gsave 10 10 translate 20 20 scale 2 2 8 [2 0 0 2 0 0] {<00ff80c0>} image grestore");
    EXPECT_NE(t.find("imagebegin kind=1"), std::string::npos) << t;
    EXPECT_NE(t.find("imageend"), std::string::npos) << t;
    EXPECT_EQ(count(t, "control 0x14003"), 0) << t;
    // An image mask: its rows paint the pattern, once per delivered block, and reach no device as an image.
    t = run("gsave 10 10 translate 16 8 scale 16 8 true [16 0 0 8 0 0] {<F0F00F0FAAAA5555FF00FF00C3C33C3C>} imagemask grestore");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(t.find("imagebegin"), std::string::npos) << t;
    EXPECT_GE(count(t, "control 0x14003"), 1) << t;
    EXPECT_EQ(count(t, "control 0x14003"), count(t, "control 0x14004")) << t;
}

// Images collected for merging go down as one before a pattern colour space
// arrives, and the pattern device that comes in is this chain's own "@pattern".
TEST_F(PatternTest, MergedImagesGoDownBeforeThePatternDeviceComesIn) {
    make(DEV_RASTER);
    // A page that leaves pattern colours to the chain.
    job->gs()->chain->desc->setColourSpace = nullptr;
    auto chain = [&]() {
        std::string names;
        for (DeviceNode* n = devHead(job->ctx()); n; n = n->next) names += std::string(n->desc->name) + " ";
        return names;
    };
    auto begins = [](const std::string& t) {
        std::string out;
        for (size_t at = t.find("imagebegin"); at != std::string::npos; at = t.find("imagebegin", at + 1))
            out += t.substr(at, t.find('\n', at) - at) + "\n";
        return out;
    };
    const std::string two = "100 50 8 [1 0 0 1 0 0] {row} image 100 50 8 [1 0 0 1 0 -50] {row} image ";
    run("<< /MaxImageMergeItem 100000 /MaxImageMergeCache 1000000 >> setuserparams /DeviceGray setcolorspace "
        "/row 100 string def " + two);
    ASSERT_EQ(job->lastError(), "");
    EXPECT_EQ(chain(), "@imgmrg @record ");
    std::string t = run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 20 20 rectfill"));
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(begins(t), "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n");
    EXPECT_LT(t.find("imageend"), t.find("control 0x10301")) << t;
    EXPECT_EQ(chain(), "@pattern @record ");
    // The pattern paints through it.
    t = run("3 4 30 20 rectfill");
    EXPECT_EQ(count(t, "control 0x14003"), 1) << t;
    // Images with samples, which the pattern does not colour, still merge in
    // front of it, and go down before the next fill paints the pattern.
    t = run(two);
    EXPECT_EQ(begins(t), "");
    EXPECT_EQ(chain(), "@imgmrg @pattern @record ");
    t = run("3 4 30 20 rectfill");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(begins(t), "imagebegin kind=1 bpc=8 size=100x100 DeviceGray fam=0x1 matrix=[1 0 0 1 0 0]\n");
    EXPECT_EQ(count(t, "control 0x14003"), 1) << t;
    EXPECT_LT(t.find("imageend"), t.find("control 0x14003")) << t;
    EXPECT_EQ(chain(), "@pattern @record ");
}

// --- Tiling -----------------------------------------------------------------------------------------

TEST_F(PatternTest, ReplayChoiceAndCellRange) {
    struct Case {
        const char* entries;
        const char* area;
        int forms;  // per-cell replays (the recording device takes each cell's list whole)
        int fills;  // replicated fills
    } cases[] = {
        // Steps equal to the box: replicated, every cell of the range 0..2 x 0..1 (and the ones touching it).
        {"/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 50 30", 0, 12},
        // Negative steps are their absolute values.
        {"/BBox [0 0 20 20] /XStep -20 /YStep -20", "0 0 50 30", 0, 12},
        // A box wider than the step: cells may overlap, each is replayed whole
        // (the row below the clip only touches it and is skipped).
        {"/BBox [0 0 30 20] /XStep 20 /YStep 20", "0 0 50 30", 8, 0},
        // A clip between cells: no cell's box reaches it, nothing is painted.
        {"/BBox [0 0 5 5] /XStep 20 /YStep 20", "8 8 10 10", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        SetUp();
        run(tiling(c.entries, "0 0 5 5 rectfill") + "P _patinstall");
        const std::string t = run(std::string(c.area) + " rectfill");
        EXPECT_EQ(job->lastError(), "");
        EXPECT_EQ(count(t, "form\n"), c.forms) << t;
        EXPECT_EQ(count(t, "fill\n"), c.fills) << t;
        const int begins = c.forms + c.fills ? 1 : 0;
        EXPECT_EQ(count(t, "control 0x14003"), begins) << t;
        EXPECT_EQ(count(t, "control 0x14004"), begins) << t;
    }
}

// While either tiling-query switch is set the devices below are asked whether
// a recording takes the cells; any answer replays the pattern per cell.
TEST_F(PatternTest, TheTilingQuerySwitchesAskTheDevicesBelow) {
    const struct {
        int32_t switches[2];
        int32_t answer;
        bool asked, perCell;
    } cases[] = {
        {{0, 0}, 1, false, false},
        {{1, 0}, 0, true, true},
        {{0, 1}, 1, true, true},
        {{1, 1}, kNoAnswer, true, false},  // nobody answers: -1 stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.switches[0]) + std::to_string(c.switches[1]) + " " + std::to_string(c.answer));
        SetUp();
        FormsGlobals* g = formsGlobals(job->ctx());
        ASSERT_NE(g, nullptr);
        run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 5 5 rectfill") + "P _patinstall");
        g->tilingQuery[0] = c.switches[0];
        g->tilingQuery[1] = c.switches[1];
        listAnswer = c.answer;
        const std::string t = run("0 0 50 30 rectfill");
        g->tilingQuery[0] = g->tilingQuery[1] = 0;
        listAnswer = kNoAnswer;
        EXPECT_EQ(job->lastError(), "");
        EXPECT_EQ(count(t, "control 0x10009"), c.asked ? 1 : 0) << t;
        EXPECT_EQ(count(t, "form\n") > 0, c.perCell) << t;
        EXPECT_EQ(count(t, "fill\n"), c.perCell ? 0 : 12) << t;
    }
}

TEST_F(PatternTest, PerCellReplaySkipsCellsWhoseMovedClipMissesAndPaintsFromTheTopRow) {
    run(tiling("/BBox [0 0 30 10] /XStep 20 /YStep 20", "0 0 5 5 rectfill") + "P _patinstall");
    // Rows -1..1 and columns -2..2 can touch the box; only cells whose moved box
    // meets the clip 0..39 x 0..29 are replayed: columns -1..1 of rows 0 and 1.
    const std::string t = run("0 0 39 29 rectfill");
    EXPECT_EQ(count(t, "form\n"), 6) << t;
    EXPECT_EQ(count(t, "control 0x1000d"), 6) << t;
}

TEST_F(PatternTest, ReplicatedCellsMoveByTheStepFromTheTopRowDown) {
    run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 5 5 rectfill") + "P _patinstall");
    std::string t = run("0 0 19 19 rectfill");
    ASSERT_NE(t.find("control 0x14003"), std::string::npos) << t;
    t = t.substr(t.find("control 0x14003"));
    // Cells -1..0 by -1..0: top row first, left to right.
    const size_t a = t.find("M -20 0 L"), b = t.find("M 0 0 L"), c = t.find("M -20 -20 L"), d = t.find("M 0 -20 L");
    ASSERT_NE(a, std::string::npos) << t;
    ASSERT_NE(d, std::string::npos) << t;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
}

TEST_F(PatternTest, ExactTilingPaintsOneFill) {
    make(DEV_RASTER);
    struct Case {
        const char* entries;
        const char* proc;
    } cases[] = {
        // The mark covers the whole tile and the tiles cover the plane: the clip is filled once.
        {"/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 20 20 rectfill"},
        // A one-pixel tile with a one-pixel step.
        {"/BBox [0 0 1 1] /XStep 1 /YStep 1", "0 0 1 1 rectfill"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries);
        make(DEV_RASTER);
        run(tiling(c.entries, c.proc) + "P _patinstall");
        const std::string t = run("3 4 30 20 rectfill");
        EXPECT_EQ(job->lastError(), "");
        EXPECT_EQ(count(t, "fill\n"), 1) << t;
        EXPECT_NE(t.find("setshape rule=0 4-24:3..33"), std::string::npos) << t;
    }
}

// 4 x 4 gray samples under a mask of 8 (or 5) x 2 bits over the same unit square.
constexpr const char* kMaskedImage =
    "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 "
    "/Decode [0 1] /ImageMatrix [4 0 0 4 0 0] /DataSource <00408000 40800040 80004080 00408000> >> "
    "/MaskDict << /ImageType 1 /Width 8 /Height 2 /BitsPerComponent 1 /Decode [1 0] "
    "/ImageMatrix [8 0 0 2 0 0] /DataSource <F00F> >> >> image";
constexpr const char* kOddMaskedImage =
    "<< /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4 /Height 4 /BitsPerComponent 8 "
    "/Decode [0 1] /ImageMatrix [4 0 0 4 0 0] /DataSource <00408000 40800040 80004080 00408000> >> "
    "/MaskDict << /ImageType 1 /Width 5 /Height 2 /BitsPerComponent 1 /Decode [1 0] "
    "/ImageMatrix [5 0 0 2 0 0] /DataSource <F008> >> >> image";

TEST_F(PatternTest, ImagesFillingOneStepAreSentAsOneEnlargedImage) {
    struct Case {
        const char* name;
        const char* steps;
        const char* image;
        int images;        // imagebegin calls
        const char* size;  // of the first
    } cases[] = {
        // Cells -1..2 by -1..1: four columns and three rows of a 4 x 4 image.
        {"exact", "/XStep 20 /YStep 20", "4 4 8 [4 0 0 4 0 0] {<00408000 40800040 80004080 00408000>} image", 1,
         "size=16x12"},
        {"flipped", "/XStep 20 /YStep 20", "4 4 8 [-4 0 0 4 4 0] {<00408000 40800040 80004080 00408000>} image", 1,
         "size=16x12"},
        // A step 0.2 longer than the image (its snapped grid misses the step by more
        // than 0.1): one image per cell, of columns 0..2 (the box no longer reaches back a column).
        {"off by 0.2", "/XStep 20.2 /YStep 20", "4 4 8 [4 0 0 4 0 0] {<00408000 40800040 80004080 00408000>} image",
         9, "size=4x4"},
        // Either side of the 0.1 edge, with steps kept as they are (TilingType 2;
        // the later key holds): 0.12 off the step is per cell, 0.08 off one image.
        {"off by 0.12", "/TilingType 2 /XStep 20.12 /YStep 20",
         "4 4 8 [4 0 0 4 0 0] {<00408000 40800040 80004080 00408000>} image", 9, "size=4x4"},
        {"off by 0.08", "/TilingType 2 /XStep 20.08 /YStep 20",
         "4 4 8 [4 0 0 4 0 0] {<00408000 40800040 80004080 00408000>} image", 1, "size=12x12"},
        // A mask whose width is not a multiple of 8: per cell.
        {"odd mask", "/XStep 20 /YStep 20", "5 4 true [5 0 0 4 0 0] {<a8 50 f8 88>} imagemask", 12, "size=5x4"},
        {"byte mask", "/XStep 20 /YStep 20", "8 4 true [8 0 0 4 0 0] {<a8 50 f8 88>} imagemask", 1, "size=32x12"},
        // An image with a mask of whole bytes: one image, its mask enlarged the same way.
        {"masked", "/XStep 20 /YStep 20", kMaskedImage, 1, "size=16x12 mask=32x6"},
        {"masked, mask of 5 columns", "/XStep 20 /YStep 20", kOddMaskedImage, 12, "size=4x4 mask=5x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        run(tiling(std::string("/BBox [0 0 20 20] ") + c.steps, std::string("20 20 scale ") + c.image) + "P _patinstall");
        const std::string t = run("0 0 50 30 rectfill");
        EXPECT_EQ(job->lastError(), "");
        EXPECT_EQ(count(t, "imagebegin"), c.images) << t;
        EXPECT_EQ(count(t, "imageend"), c.images) << t;
        // Per-cell images come between the notices 0x10307 and 0x10308.
        const int notices = c.images > 1 ? 1 : 0;
        EXPECT_EQ(count(t, "control 0x10307"), notices) << t;
        EXPECT_EQ(count(t, "control 0x10308"), notices) << t;
        const size_t at = t.find("imagebegin");
        ASSERT_NE(at, std::string::npos) << t;
        EXPECT_NE(t.substr(at, t.find('\n', at) - at).find(c.size), std::string::npos) << t;
    }
}

// The enlarged image of an image with a mask: each data row is its recorded
// row four times across, each mask row likewise, the recorded rows repeat down
// the three rows of cells, and the 12 data rows and 6 mask rows interleave
// so that both end together (a data row with a mask row, then a data row).
TEST_F(PatternTest, AnEnlargedMaskedImageRepeatsItsRowsAndInterleavesThem) {
    run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", std::string("20 20 scale ") + kMaskedImage) + "P _patinstall");
    const std::string t = run("0 0 50 30 rectfill");
    EXPECT_EQ(job->lastError(), "");
    std::vector<std::string> lines;
    for (size_t at = t.find("imagedata"); at != std::string::npos; at = t.find("imagedata", at + 1))
        lines.push_back(t.substr(at, t.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 12u) << t;
    const char* recorded[4] = {"00408000", "40800040", "80004080", "00408000"};
    for (size_t k = 0; k < lines.size(); ++k) {
        SCOPED_TRACE(lines[k]);
        std::string want = "imagedata rows=" + std::to_string(k) + "+1 ";
        for (int c = 0; c < 4; ++c) want += recorded[k % 4];
        if (k % 2 == 0) {
            const size_t m = k / 2;
            want += " mask=" + std::to_string(m) + ":" + (m % 2 ? "0f0f0f0f" : "f0f0f0f0");
        }
        std::string got = lines[k];
        for (char& ch : got) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(got, want);
    }
}

// A per-cell image asks whether a recording below takes it: one that answers
// is told the colour's second word before the image begins. A device's skip
// request at the begin ends the cell's image without rows.
TEST_F(PatternTest, PerCellImagesTellARecordingTheColourWordAndKeepASkipRequest) {
    const std::string pattern = tiling("/BBox [0 0 20 20] /XStep 20.2 /YStep 20",
                                       "20 20 scale 4 4 8 [4 0 0 4 0 0] {<00408000 40800040 80004080 00408000>} image") +
                                "P _patinstall";
    const struct {
        int32_t answer;
        bool skip;
        int told, rows;  // 0x1000A calls; imagedata calls (four rows a cell)
    } cases[] = {
        {kNoAnswer, false, 0, 36},
        {0, false, 9, 36},
        {1, true, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + (c.skip ? " skip" : ""));
        SetUp();
        if (c.skip) {
            job->options.skipImageRows = true;
            devRecordInstall(job->ctx(), &job->options);
        }
        run(pattern);
        listAnswer = c.answer;
        const std::string t = run("0 0 50 30 rectfill");
        listAnswer = kNoAnswer;
        EXPECT_EQ(job->lastError(), "");
        EXPECT_EQ(count(t, "imagebegin"), 9) << t;
        EXPECT_EQ(count(t, "imageend"), 9) << t;
        EXPECT_EQ(count(t, "control 0x10009"), 9) << t;
        EXPECT_EQ(count(t, "control 0x1000a"), c.told) << t;
        EXPECT_EQ(count(t, "imagedata"), c.rows) << t;
        if (c.told) EXPECT_LT(t.find("control 0x1000a"), t.find("imagebegin")) << t;
    }
}

TEST_F(PatternTest, PaintLeavesTheGraphicsStateAsItFoundItAlsoAfterAnError) {
    run(tiling("/BBox [0 0 20 20] /XStep 20 /YStep 20", "0 0 5 5 rectfill") + "P _patinstall");
    const std::string before = eval("clippath pathbbox currentgray");
    answers = {{PAT_BEGIN, E_ioerror}};
    EXPECT_EQ(eval("{ 0 0 50 30 rectfill } stopped"), "0 0 50 30 true");
    EXPECT_EQ(eval("clippath pathbbox currentgray"), before);
    answers.clear();
    run("0 0 50 30 rectfill");
    EXPECT_EQ(eval("clippath pathbbox currentgray"), before);
}

// --- Shading patterns --------------------------------------------------------------------------

struct ShadeCall {
    int type;
    int32_t area[4];
    int32_t clip[4];
    int depth;
};
std::vector<ShadeCall> gShadeCalls;
int recordShade(VmContext*, PatternRecord* p, int32_t x0, int32_t y0, int32_t x1, int32_t y1, const int32_t* clip,
                DeviceNode*, int depth) {
    gShadeCalls.push_back({p->shading->type, {x0, y0, x1, y1}, {clip[0], clip[1], clip[2], clip[3]}, depth});
    return 0;
}
const ShadingProc kRecordingProcs[8] = {nullptr,     recordShade, recordShade, recordShade,
                                        recordShade, recordShade, recordShade, recordShade};
int failShade(VmContext*, PatternRecord*, int32_t, int32_t, int32_t, int32_t, const int32_t*, DeviceNode*, int) {
    return E_unimplemented;
}
const ShadingProc kFailingProcs[8] = {nullptr, failShade, failShade, failShade, failShade, failShade, failShade, failShade};

class ShadingStepTest : public PatternTest {
protected:
    void SetUp() override {
        PatternTest::SetUp();
        gShadeCalls.clear();
        gPatShadingProcs = kRecordingProcs;
    }
    void TearDown() override { gPatShadingProcs = shadingProcTable; }
    void install(const std::string& shading) {
        run("/P << /PatternType 2 /Shading << /ColorSpace /DeviceRGB " + shading +
            " >> >> matrix makepattern def /Pattern setcolorspace P setcolor P _patinstall");
        ASSERT_EQ(job->lastError(), "");
    }
};

const char* const kAxial = "/ShadingType 2 /Coords [0 0 100 0] /Function << /FunctionType 2 /Domain [0 1] "
                           "/C0 [1 0 0] /C1 [0 0 1] /N 1 >>";

TEST_F(ShadingStepTest, ShadesTheClippedAreaBetweenPatternBeginAndEnd) {
    install(kAxial);
    const std::string t = run("10 20 30 40 rectfill");
    EXPECT_EQ(job->lastError(), "");
    ASSERT_EQ(gShadeCalls.size(), 1u) << t;
    const ShadeCall& c = gShadeCalls[0];
    EXPECT_EQ(c.type, 2);
    EXPECT_EQ(c.area[0], 10);
    EXPECT_EQ(c.area[1], 20);
    EXPECT_EQ(c.area[2], 40);
    EXPECT_EQ(c.area[3], 60);
    EXPECT_EQ(c.depth, 8);
    EXPECT_EQ(count(t, "control 0x14003"), 1) << t;
    EXPECT_EQ(count(t, "control 0x14004"), 1) << t;
    // Axial shadings ask no clip bounds; the others ask twice (area, then clip box).
    EXPECT_EQ(count(t, "control 0x10304"), 0) << t;
    install("/ShadingType 3 /Coords [50 50 0 50 50 40] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] "
            "/C1 [0 0 1] /N 1 >>");
    const std::string r = run("10 20 30 40 rectfill");
    EXPECT_EQ(count(r, "control 0x10304"), 2) << r;
    EXPECT_EQ(gShadeCalls.size(), 2u);
}

TEST_F(ShadingStepTest, BackgroundFillsTheAreaBeforeTheShading) {
    install(std::string(kAxial) + " /Background [0 1 0]");
    const std::string t = run("10 20 30 40 rectfill");
    EXPECT_EQ(job->lastError(), "");
    ASSERT_EQ(gShadeCalls.size(), 1u);
    const size_t begin = t.find("control 0x14003"), fill = t.find("fill\n");
    ASSERT_NE(fill, std::string::npos) << t;
    EXPECT_LT(begin, fill);
    EXPECT_NE(t.find("setpath rule=0 M 10 20 L 40 20 L 40 60 L 10 60 Z\nfill\n"), std::string::npos) << t;
}

TEST_F(ShadingStepTest, EmptyClipAndEmptyAreas) {
    install(kAxial);
    // An empty clip: no pattern-begin, no shading, the state unwound.
    const std::string before = eval("clippath pathbbox");
    std::string t = run("gsave 0 0 0 0 rectclip 10 20 30 40 rectfill grestore");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_EQ(count(t, "control 0x14003"), 0) << t;
    EXPECT_TRUE(gShadeCalls.empty());
    // An area of zero width (a stroke outline that covers no pixels is none; a zero-width
    // rectangle is): no shading procedure, but the pattern-end call.
    t = run("10 20 0 40 rectfill");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_TRUE(gShadeCalls.empty());
    EXPECT_EQ(count(t, "control 0x14003"), count(t, "control 0x14004")) << t;
    EXPECT_EQ(eval("clippath pathbbox"), before);
}

TEST_F(ShadingStepTest, MeshWithoutDataLeavesTheStateAsItWas) {
    install("/ShadingType 4 /DataSource []");
    const std::string before = eval("clippath pathbbox currentgray");
    const std::string t = run("10 20 30 40 rectfill");
    EXPECT_EQ(job->lastError(), "");
    EXPECT_TRUE(gShadeCalls.empty());
    EXPECT_EQ(count(t, "control 0x14003"), 0) << t;
    EXPECT_EQ(eval("clippath pathbbox currentgray"), before);
}

TEST_F(ShadingStepTest, ErrorsOfTheProcedureUnwindTheState) {
    gPatShadingProcs = kFailingProcs;
    install(kAxial);
    const std::string before = eval("clippath pathbbox");
    EXPECT_EQ(eval("{ 10 20 30 40 rectfill } stopped"), "10 20 30 40 true");
    EXPECT_EQ(eval("clippath pathbbox"), before);
}

// --- Bands: replicated against per-cell replay, and against the peer ---------------------------------

constexpr float kDpi = 150;
constexpr int32_t kW = 300, kH = 300;

struct Page {
    const char* name;
    const char* program;
    // PSNR after the 4 x 4 box average, against the peer. What keeps pages
    // below 30 dB is what plain pages show too: the test device's fill
    // adjustment reaches 0.15 pixel further than the peer's pixel rule (one
    // column more where a snapped cell puts a mark edge on a pixel boundary,
    // pixels beyond the corners of rotated squares), the peer's other glyph
    // outlines, and cells of a step that is not whole pixels, which the peer
    // places a pixel off from the rounded offsets here.
    double minBoxed;
};

const Page kPages[] = {
    {"coloured fills", "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24 "
                       "/PaintProc { pop 0.2 setgray 2 2 12 12 rectfill 0.6 setgray newpath 18 18 5 0 360 arc fill } "
                       ">> matrix makepattern def /Pattern setcolorspace P setcolor 10 10 120 100 rectfill", 45},
    {"strokes in cells", "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 30 30] /XStep 30 /YStep 30 "
                         "/PaintProc { pop 0 setgray 2 setlinewidth newpath 3 3 moveto 27 20 lineto 10 27 lineto stroke } "
                         ">> matrix makepattern def /Pattern setcolorspace P setcolor newpath 72 72 60 0 360 arc fill", 22},
    {"uncoloured", "/P << /PatternType 1 /PaintType 2 /TilingType 2 /BBox [0 0 16 16] /XStep 16 /YStep 16 "
                   "/PaintProc { pop 0 0 8 8 rectfill 8 8 8 8 rectfill } >> matrix makepattern def "
                   "[/Pattern /DeviceGray] setcolorspace 0.3 P setcolor 20 20 100 100 rectfill "
                   "0.7 P setcolor 6 setlinewidth newpath 10 130 moveto 130 130 lineto stroke", 25},
    {"clip in cells", "/P << /PatternType 1 /PaintType 1 /TilingType 3 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
                      "/PaintProc { pop newpath 10 10 8 0 360 arc clip 0.3 setgray 0 0 20 20 rectfill } >> "
                      "matrix makepattern def /Pattern setcolorspace P setcolor 10 10 124 124 rectfill", 50},
    // Clip saves inside the cell, and one restore more than the saves (back to the cell's own clip).
    {"clip saves in cells", "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
                            "/PaintProc { pop clipsave 0 0 10 20 rectclip 0.2 setgray 0 0 20 20 rectfill cliprestore "
                            "cliprestore 0.6 setgray 12 5 6 10 rectfill } >> matrix makepattern def "
                            "/Pattern setcolorspace P setcolor 10 10 124 124 rectfill", 24},
    {"rotated", "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 25 /YStep 25 "
                "/PaintProc { pop 0.4 setgray 0 0 20 20 rectfill } >> 30 matrix rotate makepattern def "
                "/Pattern setcolorspace P setcolor 10 10 124 124 rectfill", 25},
    {"image in cells", "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
                       "/PaintProc { pop 20 20 scale 4 4 8 [4 0 0 4 0 0] {<00408000 40800040 80004080 00408000>} image } "
                       ">> matrix makepattern def /Pattern setcolorspace P setcolor 10 10 124 124 rectfill", 50},
    {"masked image in cells",
     "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
     "/PaintProc { pop 20 20 scale << /ImageType 3 /InterleaveType 3 /DataDict << /ImageType 1 /Width 4 /Height 4 "
     "/BitsPerComponent 8 /Decode [0 1] /ImageMatrix [4 0 0 4 0 0] /DataSource <00408000 40800040 80004080 00408000> >> "
     "/MaskDict << /ImageType 1 /Width 8 /Height 2 /BitsPerComponent 1 /Decode [1 0] /ImageMatrix [8 0 0 2 0 0] "
     "/DataSource <F00F> >> >> image } >> matrix makepattern def /Pattern setcolorspace P setcolor 10 10 124 124 rectfill",
     50},
    {"text in cells", "/P << /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 40 30] /XStep 40 /YStep 30 "
                      "/PaintProc { pop /Helvetica findfont 14 scalefont setfont 0 setgray 3 10 moveto (Ab) show } "
                      ">> matrix makepattern def /Pattern setcolorspace P setcolor 10 10 124 124 rectfill", 22},
};

std::string render(const char* program, uint32_t key, bool perCell) {
    gPatForcePerCell = perCell;
    BandPage page(key, kW, kH, kDpi);
    const std::string e = page.run(program);
    gPatForcePerCell = false;
    EXPECT_EQ(e, "") << program;
    return page.image();
}

TEST(PatternBands, ReplicatedAndPerCellReplayPaintTheSameBands) {
    registerOnce();
    for (const Page& p : kPages) {
        SCOPED_TRACE(p.name);
        for (uint32_t key : {bandKey(8, BR_ONE) | 2, bandKey(24, BR_THREE) | 1}) {
            const std::string a = render(p.program, key, false), b = render(p.program, key, true);
            ASSERT_FALSE(a.empty());
            EXPECT_TRUE(a == b);
            // Something was painted.
            EXPECT_NE(a.find_first_not_of('\xff', a.size() - size_t(kW) * kH), std::string::npos);
        }
    }
}

// Cells that fill their step cover the area without a seam, whatever the
// step's fraction and the pattern's rotation or skew, and both replays paint
// the same pixels (a per-cell offset taken back from the translations once
// rounded a near half the other way: a pixel lost at a seam).
TEST(PatternBands, CellsFillingTheirStepLeaveNoSeam) {
    registerOnce();
    for (const char* matrix : {"matrix", "30 matrix rotate", "[0.7 0.2 -0.1 0.9 0.3 0.4]"})
        for (int tilingType : {1, 2, 3})
            for (double step : {16.0, 13.7, 30.0}) {
                char program[512];
                // Two fills per cell, so that the pattern is not painted as one fill.
                std::snprintf(program, sizeof program,
                              "/P << /PatternType 1 /PaintType 1 /TilingType %d /BBox [0 0 %g %g] /XStep %g /YStep %g "
                              "/PaintProc { pop 0.5 setgray 0 0 %g %g 2 div rectfill 0 %g 2 div %g %g 2 div rectfill } "
                              ">> %s makepattern def /Pattern setcolorspace P setcolor 10 10 124 124 rectfill",
                              tilingType, step, step, step, step, step, step, step, step, step, matrix);
                SCOPED_TRACE(program);
                const std::string replicated = render(program, bandKey(8, BR_ONE) | 2, false);
                const std::string perCell = render(program, bandKey(8, BR_ONE) | 2, true);
                EXPECT_TRUE(replicated == perCell);
                for (const std::string* page : {&replicated, &perCell}) {
                    const size_t at = page->size() - size_t(kW) * kH;
                    int unpainted = 0;
                    for (int y = 25; y < 275; ++y)
                        for (int x = 25; x < 275; ++x) unpainted += uint8_t((*page)[at + size_t(y) * kW + size_t(x)]) > 200;
                    EXPECT_EQ(unpainted, 0) << (page == &perCell ? "per cell" : "replicated");
                }
            }
}

TEST(PatternBands, TilingPagesAgainstThePeer) {
    registerOnce();
    for (const Page& p : kPages) {
        SCOPED_TRACE(p.name);
        const struct {
            uint32_t key;
            const char* device;
        } outs[] = {{bandKey(8, BR_ONE) | 2, "pgmraw"}, {bandKey(24, BR_THREE) | 1, "ppmraw"}};
        for (const auto& o : outs) {
            // The peer's raster devices start with stroke adjustment off, this
            // interpreter with it on: the pages say which, so that they compare
            // the tiling and not the initial graphics state.
            const std::string program = std::string("false setstrokeadjust ") + p.program;
            const std::string ours = render(program.c_str(), o.key, false);
            const std::string peer = rastertest::peerRender(program, o.device, kDpi, kW, kH);
            ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
            const auto c = rastertest::compareImages(ours, peer);
            ASSERT_EQ(c.error, "");
            std::printf("%-18s %s psnr %.2f boxed %.2f unmatched %.4f%%\n", p.name, o.device, c.psnr, c.psnrBoxed,
                        c.unmatched * 100);
            EXPECT_GE(c.psnrBoxed, p.minBoxed);
            EXPECT_LE(c.unmatched, 0.001);

        }
    }
}

// The pages above that stay below 30 dB against the peer, written as PDF
// pages of the same drawing (the pattern's PaintProc as its content stream,
// the same dictionaries and coordinates) for two other renderers of the
// comparison. The peer paints each PDF page byte for byte as its PostScript
// program. At steps that are not whole pixels every renderer places and
// snaps the cells in its own way, and no two of the three agree on these
// pages to 30 dB either (17 to 28 dB): the 30 dB the comparison asks of a
// tiling page is a figure no pair of renderers reaches here, so these pages
// are measured exceptions, and the test fails when two renderers come to
// agree on one. Ours stays within 3 dB of the best agreement among them.
struct PdfTilingPage {
    const char* name;  // of kPages
    const char* pattern;
    const char* cell;
    const char* page;
    double floor;  // ours against the best-agreeing renderer, boxed
};
const PdfTilingPage kPdfTilingPages[] = {
    {"strokes in cells", "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 30 30] /XStep 30 /YStep 30",
     "0 g 2 w 3 3 m 27 20 l 10 27 l S", "/Pattern cs /P0 scn 132 72 m 132 105.137 105.137 132 72 132 c "
     "38.863 132 12 105.137 12 72 c 12 38.863 38.863 12 72 12 c 105.137 12 132 38.863 132 72 c h f", 22},
    {"uncoloured", "/PatternType 1 /PaintType 2 /TilingType 2 /BBox [0 0 16 16] /XStep 16 /YStep 16",
     "0 0 8 8 re f 8 8 8 8 re f",
     "/C cs 0.3 /P0 scn 20 20 100 100 re f /C CS 0.7 /P0 SCN 6 w 10 130 m 130 130 l S", 25.5},
    {"clip saves in cells", "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20",
     "q 0 0 10 20 re W n 0.2 g 0 0 20 20 re f Q 0.6 g 12 5 6 10 re f", "/Pattern cs /P0 scn 10 10 124 124 re f",
     24.5},
    {"rotated", "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 25 /YStep 25 "
                "/Matrix [0.866025 0.5 -0.5 0.866025 0 0]",
     "0.4 g 0 0 20 20 re f", "/Pattern cs /P0 scn 10 10 124 124 re f", 30},
    {"text in cells", "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 40 30] /XStep 40 /YStep 30",
     "BT /F1 14 Tf 0 g 3 10 Td (Ab) Tj ET", "/Pattern cs /P0 scn 10 10 124 124 re f", 23},
};

// A PDF file of the objects, numbered from 1.
std::string pdfFile(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (const std::string& o : objects) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + o + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

std::string pdfStream(const std::string& entries, const std::string& data) {
    return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A 144-point square page with the content and resources, object 4 being
// its content; further objects from 5.
std::vector<std::string> pdfPage(const std::string& resources, const std::string& content) {
    return {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Contents 4 0 R /Resources " + resources + " >>",
            pdfStream("", content)};
}

std::string tilingPdf(const PdfTilingPage& t) {
    std::vector<std::string> objects =
        pdfPage("<< /Pattern << /P0 5 0 R >> /ColorSpace << /C [/Pattern /DeviceGray] >> >>", t.page);
    objects.push_back(pdfStream(std::string(t.pattern) + " /Resources << /Font << /F1 6 0 R >> >>", t.cell));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return pdfFile(objects);
}

// The PDF rendered by a renderer at 150 dpi into 8-bit gray or RGB without
// anti-aliasing: the image, or "" when it failed.
std::string renderPdfWith(const std::string& renderer, const std::string& pdf, bool gray = true) {
    char dir[] = "/tmp/tilingpdfXXXXXX";
    if (!mkdtemp(dir)) return "";
    const std::string src = std::string(dir) + "/page.pdf", out = std::string(dir) + (gray ? "/page.pgm" : "/page.ppm");
    if (FILE* f = std::fopen(src.c_str(), "wb")) {
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
    }
    std::string cmd;
    if (renderer == "gs")
        cmd = std::string("gs -q -dSAFER -dBATCH -dNOPAUSE -r150 -dGraphicsAlphaBits=1 -dTextAlphaBits=1 -sDEVICE=") +
              (gray ? "pgmraw" : "ppmraw") + " -o " + out + " " + src;
    else if (renderer == "pdftoppm")
        cmd = std::string("pdftoppm -r 150 -aa no -aaVector no ") + (gray ? "-gray " : "") + "-singlefile " + src + " " +
              std::string(dir) + "/page";
    else
        cmd = std::string("mutool draw -q -r 150 -A 0 -c ") + (gray ? "gray" : "rgb") + " -o " + out + " " + src;
    std::string data;
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) {
        if (FILE* f = std::fopen(out.c_str(), "rb")) {
            char buf[65536];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
            std::fclose(f);
        }
    }
    std::remove(src.c_str());
    std::remove(out.c_str());
    rmdir(dir);
    return data;
}

TEST(PatternBands, TilingPagesBelowThirtyDbAmongThreeRenderers) {
    registerOnce();
    for (const PdfTilingPage& t : kPdfTilingPages) {
        SCOPED_TRACE(t.name);
        const Page* page = nullptr;
        for (const Page& p : kPages)
            if (std::string(p.name) == t.name) page = &p;
        ASSERT_TRUE(page);
        const std::string program = std::string("false setstrokeadjust ") + page->program;
        const std::string ours = render(program.c_str(), bandKey(8, BR_ONE) | 2, false);
        const std::string peerPs = rastertest::peerRender(program, "pgmraw", kDpi, kW, kH);
        const std::string pdf = tilingPdf(t);
        const char* const names[3] = {"gs", "pdftoppm", "mutool"};
        std::string peers[3];
        for (int i = 0; i < 3; ++i) {
            peers[i] = renderPdfWith(names[i], pdf);
            ASSERT_FALSE(peers[i].empty()) << names[i] << " did not render (scripts/install-deps.sh)";
        }
        ASSERT_FALSE(peerPs.empty()) << "the peer (gs) did not render";
        // The PDF page is the PostScript page's drawing.
        const auto same = rastertest::compareImages(peers[0], peerPs);
        ASSERT_EQ(same.error, "");
        EXPECT_GE(same.psnrBoxed, 60) << "the PDF page is not the PostScript page's drawing";
        double bestPair = 0, bestOurs = 0;
        std::printf("%-20s", t.name);
        for (int i = 0; i < 3; ++i) {
            const auto c = rastertest::compareImages(ours, peers[i]);
            ASSERT_EQ(c.error, "");
            bestOurs = std::max(bestOurs, c.psnrBoxed);
            std::printf(" ours-%s %.2f", names[i], c.psnrBoxed);
            for (int j = i + 1; j < 3; ++j) {
                const auto r = rastertest::compareImages(peers[i], peers[j]);
                ASSERT_EQ(r.error, "");
                bestPair = std::max(bestPair, r.psnrBoxed);
                std::printf(" %s-%s %.2f", names[i], names[j], r.psnrBoxed);
            }
        }
        std::printf("\n");
        EXPECT_LT(bestPair, 30) << "two renderers agree to 30 dB: the page is no longer an exception";
        EXPECT_GE(bestOurs, bestPair - 3);
        EXPECT_GE(bestOurs, t.floor);
    }
}

// The pages above whose steps are not whole pixels stay below 30 dB because
// the peer places such cells otherwise (it rounds a step of 41.67 pixels to 42
// and moves the marks with it). These pages have steps of whole pixels: the
// pattern matrix scales by 0.96, two pixels a unit at 150 dpi, and the rotated
// one turns by the 3-4-5 angle, so its steps are (40, 30) pixels. Each is
// given twice: as a pattern and as its cells drawn one by one in user space.
// Ours paints both byte for byte alike; against the peer the pattern reaches
// 30 dB, except where the peer's own pattern differs from its own drawing of
// the cells (TilingType 2 moved by a pixel though the step is whole, its
// rotated tiles), and for glyphs, whose outlines differ drawn plainly too.
// Marks are kept off pixel boundaries, where the peer's fills take a column
// more than ours (plain fills show it alike).
struct WholeStepPage {
    const char* name;
    std::string pattern, cells;
    double minPattern, minCells;  // boxed PSNR against the peer's pattern and the peer's cells
};

const char* const kCellsProc =
    "/cells { /bh exch def /bw exch def /ys exch def /xs exch def /pp exch def -4 1 12 { /j exch def -4 1 12 "
    "{ /i exch def gsave i xs mul j ys mul translate 0 0 bw bh rectclip pp grestore } for } for } def ";

std::vector<WholeStepPage> wholeStepPages() {
    const std::string strokes = "0 setgray 2 setlinewidth newpath 3 3 moveto 27 20 lineto 10 27 lineto stroke";
    const std::string squares = "0.125 0.125 translate 0 0 8 8 rectfill 8 8 7.75 7.75 rectfill";
    const std::string clips = "0.125 0.125 translate clipsave 0 0 10 20 rectclip 0.2 setgray 0 0 20 20 rectfill "
                              "cliprestore 0.6 setgray 12 5 6 10 rectfill";
    const std::string text = "/Helvetica findfont 14 scalefont setfont 0 setgray 3 10 moveto (Ab) show";
    auto pattern = [](int paintType, int tilingType, const char* box, const char* steps, const std::string& marks,
                      const char* matrix) {
        return std::string("/P << /PatternType 1 /PaintType ") + std::to_string(paintType) + " /TilingType " +
               std::to_string(tilingType) + " /BBox [" + box + "] " + steps + " /PaintProc { pop " + marks + " } >> " +
               matrix + " makepattern def ";
    };
    const char* scaled = "[0.96 0 0 0.96 0 0]";
    const std::string uncolouredUse = "[/Pattern /DeviceGray] setcolorspace 0.3 P setcolor 20 20 100 100 rectfill "
                                      "0.7 P setcolor 6 setlinewidth newpath 10 130 moveto 130 130 lineto stroke";
    const std::string uncolouredCells = std::string(kCellsProc) + "gsave 20 20 100 100 rectclip 0.96 0.96 scale "
                                        "{ 0.3 setgray " + squares + " } 16 16 16 16 cells grestore 6 setlinewidth "
                                        "newpath 10 130 moveto 130 130 lineto strokepath clip newpath 0.96 0.96 scale "
                                        "{ 0.7 setgray " + squares + " } 16 16 16 16 cells";
    std::vector<WholeStepPage> pages = {
        {"strokes in cells",
         pattern(1, 1, "0 0 30 30", "/XStep 30 /YStep 30", strokes, scaled) +
             "/Pattern setcolorspace P setcolor newpath 72 72 60 0 360 arc fill",
         std::string(kCellsProc) + "newpath 72 72 60 0 360 arc clip 0.96 0.96 scale { " + strokes + " } 30 30 30 30 cells",
         30, 30},
        {"clip saves in cells",
         pattern(1, 1, "0 0 20 20", "/XStep 20 /YStep 20", clips + " cliprestore", scaled) +
             "/Pattern setcolorspace P setcolor 10 10 124 124 rectfill",
         std::string(kCellsProc) + "10 10 124 124 rectclip 0.96 0.96 scale { " + clips + " } 20 20 20 20 cells", 30, 30},
        {"rotated", pattern(1, 1, "0 0 20 20", "/XStep 25 /YStep 25", "0.4 setgray 0 0 20 20 rectfill",
                            "[0.768 0.576 -0.576 0.768 0 0]") + "/Pattern setcolorspace P setcolor 10 10 124 124 rectfill",
         std::string(kCellsProc) + "10 10 124 124 rectclip [0.768 0.576 -0.576 0.768 0 0] concat "
                                   "{ 0.4 setgray 0 0 20 20 rectfill } 25 25 20 20 cells",
         26, 30},
        {"text in cells",
         pattern(1, 1, "0 0 40 30", "/XStep 40 /YStep 30", text, scaled) +
             "/Pattern setcolorspace P setcolor 10 10 124 124 rectfill",
         std::string(kCellsProc) + "10 10 124 124 rectclip 0.96 0.96 scale { " + text + " } 40 30 40 30 cells", 24, 24},
    };
    for (int tilingType : {1, 2, 3})
        pages.push_back({tilingType == 1 ? "uncoloured, TilingType 1"
                                         : tilingType == 2 ? "uncoloured, TilingType 2" : "uncoloured, TilingType 3",
                         pattern(2, tilingType, "0 0 16 16", "/XStep 16 /YStep 16", squares, scaled) + uncolouredUse,
                         uncolouredCells, tilingType == 2 ? 24.0 : 30.0, 30});
    return pages;
}

TEST(PatternBands, WholePixelStepPagesAgainstThePeer) {
    registerOnce();
    for (const WholeStepPage& p : wholeStepPages()) {
        SCOPED_TRACE(p.name);
        const struct {
            uint32_t key;
            const char* device;
        } outs[] = {{bandKey(8, BR_ONE) | 2, "pgmraw"}, {bandKey(24, BR_THREE) | 1, "ppmraw"}};
        for (const auto& o : outs) {
            const std::string pattern = "false setstrokeadjust " + p.pattern, cells = "false setstrokeadjust " + p.cells;
            const std::string ours = render(pattern.c_str(), o.key, false);
            EXPECT_TRUE(ours == render(pattern.c_str(), o.key, true)) << "per cell";
            EXPECT_TRUE(ours == render(cells.c_str(), o.key, false)) << "the cells drawn one by one";
            const std::string peerPattern = rastertest::peerRender(pattern, o.device, kDpi, kW, kH);
            const std::string peerCells = rastertest::peerRender(cells, o.device, kDpi, kW, kH);
            ASSERT_FALSE(peerPattern.empty() || peerCells.empty()) << "the peer (gs) did not render";
            const auto a = rastertest::compareImages(ours, peerPattern), b = rastertest::compareImages(ours, peerCells);
            ASSERT_EQ(a.error, "");
            ASSERT_EQ(b.error, "");
            std::printf("%-26s %s boxed %.2f against the peer's cells %.2f unmatched %.4f%%\n", p.name, o.device,
                        a.psnrBoxed, b.psnrBoxed, a.unmatched * 100);
            EXPECT_GE(a.psnrBoxed, p.minPattern);
            EXPECT_GE(b.psnrBoxed, p.minCells);
            EXPECT_LE(a.unmatched, 0.001);
        }
    }
}
}  // namespace

namespace {
TEST_F(PatternTest, StepsFarBelowAPixelAreRefusedBeforeTheCellWalk) {
    for (const char* entries : {"/BBox [0 0 1 1] /XStep 0.0001 /YStep 0.0001", "/BBox [0 0 0.00005 0.00005] /XStep 0.0001 /YStep 0.0001"}) {
        SCOPED_TRACE(entries);
        SetUp();
        run("/P << /PatternType 1 /PaintType 1 /TilingType 2 " + std::string(entries) +
            " /PaintProc { pop 0 0 1 1 rectfill } >> matrix makepattern def /Pattern setcolorspace P setcolor P _patinstall");
        const std::string before = eval("clippath pathbbox");
        const std::string t = run("0 0 100 90 rectfill");
        EXPECT_EQ(job->lastError(), "limitcheck");
        EXPECT_EQ(count(t, "form\n") + count(t, "fill\n"), 0) << t.substr(0, 2000);
        job->job().clearStack();
        EXPECT_EQ(eval("clippath pathbbox"), before);
    }
}
// Shadings of every type through "@pattern" and the shading procedures, by
// shfill and as shading patterns (with a Background), against the peer, into
// the RGB and the gray band. RGB shadings in the gray band are compared with
// the peer's device formulas (-dUseFastColor): its profiles turn RGB into
// gray otherwise than the colour layer's formula (pure red 130 against 77). Meshes and function-based shadings lose some dB at their
// outline, where the peer paints every pixel the mesh touches and the mesh
// rasteriser the samples whose centre it covers, widened by a quarter sample
// (the function-based shading's image is its Domain rectangle, painted where
// pixel centres fall in it). With the outline a quarter pixel inside the
// outer pixels both rules take the same pixels, and the same shadings match
// the peer well above 30 dB: the loss is the outline's alone.
struct ShadingPage {
    const char* name;
    const char* program;
    double minBoxed;
    bool gray;  // a DeviceGray shading (the peer's profiles leave it alone)
};
const ShadingPage kShadingPages[] = {
    {"axial shfill", "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 30 120 90] /Extend [true true] "
                     "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0.4 1] /N 1 >> >> shfill", 40, false},
    {"axial gray", "10 10 124 124 rectclip << /ShadingType 2 /ColorSpace /DeviceGray /Coords [40 0 100 0] "
                   "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.1] /C1 [0.9] /N 2 >> >> shfill", 40, true},
    {"radial extend", "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [50 50 5 90 80 60] /Extend [true true] "
                      "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 0 0.5] /N 1 >> >> shfill", 40, false},
    {"radial gray", "<< /ShadingType 3 /ColorSpace /DeviceGray /Coords [40 60 10 100 80 50] /Extend [false true] "
                    "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> shfill", 30, true},
    {"radial concentric", "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [72 72 10 72 72 60] "
                          "/Function << /FunctionType 2 /Domain [0 1] /C0 [0 1 0] /C1 [1 0 1] /N 1 >> >> shfill", 40, false},
    {"function-based", "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [124 0 0 124 10 10] "
                       "/Function << /FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [2 2] "
                       "/BitsPerSample 8 /DataSource <ff0000 00ff00 0000ff ffff00> >> >> shfill", 27, false},
    {"function-based, outline inside its pixels", "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] "
     "/Matrix [124.56 0 0 124.56 9.72 9.72] /Function << /FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] "
     "/Size [2 2] /BitsPerSample 8 /DataSource <ff0000 00ff00 0000ff ffff00> >> >> shfill", 45, false},
    {"mesh square, outline inside its pixels", "<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 9.72 9.72 "
     "1 0 0  0 134.28 9.72 0 1 0  0 134.28 134.28 0 0 1  0 9.72 9.72 1 0 0  0 134.28 134.28 0 0 1  0 9.72 134.28 "
     "1 1 0] >> shfill", 45, false},
    {"free-form mesh", "<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 10 10 1 0 0  0 130 20 0 1 0 "
                       "0 60 130 0 0 1  1 140 120 1 1 0] >> shfill", 32, false},
    {"free-form gray", "<< /ShadingType 4 /ColorSpace /DeviceGray /DataSource [0 10 10 0  0 130 20 1 "
                       "0 60 130 0.5  2 20 120 0.2] >> shfill", 30, true},
    {"lattice mesh", "<< /ShadingType 5 /ColorSpace /DeviceRGB /VerticesPerRow 3 /DataSource [10 10 1 0 0 "
                     "70 15 0 1 0  130 10 0 0 1  15 130 1 1 0  72 100 0 1 1  125 135 1 0 1] >> shfill", 31, false},
    {"coons patch", "<< /ShadingType 6 /ColorSpace /DeviceRGB /DataSource [0 10 10 10 50 20 90 10 130 50 "
                    "130 90 130 130 130 90 140 50 130 10 130 10 90 30 50  1 0 0  0 1 0  0 0 1  1 1 0] >> shfill", 31, false},
    {"tensor patch", "<< /ShadingType 7 /ColorSpace /DeviceRGB /DataSource [0 10 10 10 50 20 90 10 130 50 "
                     "130 90 130 130 130 90 140 50 130 10 130 10 90 30 50 50 50 50 90 90 90 90 50 "
                     "1 0 0  0 1 0  0 0 1  1 1 0] >> shfill", 32, false},
    {"coons gray", "<< /ShadingType 6 /ColorSpace /DeviceGray /DataSource [0 10 10 10 50 20 90 10 130 50 "
                   "130 90 130 130 130 90 140 50 130 10 130 10 90 30 50  0 0.3 0.6 1] >> shfill", 27, true},
    {"pattern fill", "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [50 0 90 0] "
                     "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> "
                     "matrix makepattern /Pattern setcolorspace setcolor 20 20 100 100 rectfill", 40, false},
    {"pattern with background", "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB "
                                "/Coords [50 0 90 0] /Background [0.5 0.7 0.2] /Function << /FunctionType 2 "
                                "/Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >> matrix makepattern setpattern "
                                "20 20 100 100 rectfill", 40, false},
    {"gray pattern with background", "<< /PatternType 2 /Shading << /ShadingType 3 /ColorSpace /DeviceGray "
                                     "/Coords [72 72 0 72 72 40] /Background [0.3] /Function << /FunctionType 2 "
                                     "/Domain [0 1] /C0 [1] /C1 [0] /N 1 >> >> >> matrix makepattern setpattern "
                                     "20 20 100 100 rectfill", 30, true},
};

TEST(PatternBands, ShadingPagesAgainstThePeer) {
    registerOnce();
    for (const ShadingPage& p : kShadingPages) {
        SCOPED_TRACE(p.name);
        const struct {
            uint32_t key;
            const char* device;
        } outs[] = {{bandKey(24, BR_THREE) | 1, "ppmraw"}, {bandKey(8, BR_ONE) | 2, "pgmraw"}};
        for (const auto& o : outs) {
            // RGB shadings in the gray band against the peer's device formulas.
            const bool formulas = !p.gray && o.device == std::string("pgmraw");
            const std::string ours = render(p.program, o.key, false);
            const std::string peer =
                rastertest::peerRender(p.program, o.device, kDpi, kW, kH, formulas ? "-dUseFastColor=true" : "");
            ASSERT_FALSE(peer.empty()) << "the peer (gs) did not render";
            const auto c = rastertest::compareImages(ours, peer);
            ASSERT_EQ(c.error, "");
            std::printf("%-30s %s psnr %.2f boxed %.2f unmatched %.4f%%\n", p.name, o.device, c.psnr, c.psnrBoxed,
                        c.unmatched * 100);
            EXPECT_GE(c.psnrBoxed, p.minBoxed);
            EXPECT_LE(c.unmatched, 0.001);
        }
    }
}

// The one shading page below 30 dB against the peer, the function-based
// shading whose outline falls on pixel centres, as a PDF page of the same
// shading for the two other renderers: both agree with ours above 30 dB
// (pdftoppm to about 53), while the peer, which
// paints its PDF page byte for byte as its PostScript one, is the one apart
// at the outline (28.5 dB against ours and pdftoppm).
TEST(PatternBands, FunctionBasedShadingAmongThreeRenderers) {
    registerOnce();
    const ShadingPage& p = kShadingPages[5];
    ASSERT_EQ(std::string(p.name), "function-based");
    const std::string samples("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\x00", 12);
    std::vector<std::string> objects = pdfPage("<< /Shading << /S 5 0 R >> >>", "/S sh");
    objects.push_back("<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 1 0 1] /Matrix [124 0 0 124 10 10] "
                      "/Function 6 0 R >>");
    objects.push_back(pdfStream("/FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /Size [2 2] /BitsPerSample 8",
                                samples));
    const std::string pdf = pdfFile(objects);
    const std::string ours = render(p.program, bandKey(24, BR_THREE) | 1, false);
    const std::string peerPs = rastertest::peerRender(p.program, "ppmraw", kDpi, kW, kH);
    ASSERT_FALSE(peerPs.empty()) << "the peer (gs) did not render";
    const char* const names[3] = {"gs", "pdftoppm", "mutool"};
    double figures[3];
    for (int i = 0; i < 3; ++i) {
        const std::string peer = renderPdfWith(names[i], pdf, false);
        ASSERT_FALSE(peer.empty()) << names[i] << " did not render (scripts/install-deps.sh)";
        if (i == 0) {
            const auto same = rastertest::compareImages(peer, peerPs);
            ASSERT_EQ(same.error, "");
            EXPECT_GE(same.psnrBoxed, 60) << "the PDF page is not the PostScript page's shading";
        }
        const auto c = rastertest::compareImages(ours, peer);
        ASSERT_EQ(c.error, "");
        figures[i] = c.psnrBoxed;
        std::printf("function-based against %s: boxed %.2f unmatched %.4f%%\n", names[i], c.psnrBoxed, c.unmatched * 100);
    }
    EXPECT_GE(figures[0], 27);
    EXPECT_GE(figures[1], 45);
    EXPECT_GE(figures[2], 30);
}

// A tiling page paints what the cell's marks paint when they are drawn one cell
// after the other under the pattern's device matrix, moved by the rounded cell
// offsets: cells in their places, none missing or doubled, marks neither
// rescaled nor moved within the cell.
TEST(PatternBands, TilingPaintsTheMarksDrawnCellByCell) {
    registerOnce();
    const struct Case {
        const char* name;
        int tilingType;
        double box, step;  // BBox [0 0 box box], XStep = YStep = step
        const char* marks;
    } cases[] = {
        // 33.3 pixels a step: offsets rounded, not snapped.
        {"fractional step", 2, 16, 16, "0.3 setgray 0 0 8 8 rectfill 8 8 8 8 rectfill 0 setgray 1.5 setlinewidth "
                                       "newpath 2 13 moveto 14 3 lineto stroke"},
        // 41.7 pixels snapped to 42: the marks scale with the step.
        {"snapped step", 1, 20, 20, "clipsave 0 0 10 20 rectclip 0.2 setgray 0 0 20 20 rectfill cliprestore "
                                    "0.6 setgray 12 5 6 10 rectfill 0 setgray newpath 15 15 3 0 360 arc fill"},
        // Glyphs in whole-pixel cells.
        {"text", 1, 24, 24, "/Helvetica findfont 11 scalefont setfont 0 setgray 2 8 moveto (Ab) show"},
        // Cells that overlap: replayed per cell.
        {"overlapping cells", 3, 24, 16, "0.4 setgray 1 1 22 5 rectfill 0 setgray 2 setlinewidth newpath 3 3 moveto 21 21 "
                                         "lineto stroke"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char pattern[1024], flat[1024];
        std::snprintf(pattern, sizeof pattern,
                      "/P << /PatternType 1 /PaintType 1 /TilingType %d /BBox [0 0 %g %g] /XStep %g /YStep %g "
                      "/PaintProc { pop %s } >> matrix makepattern def /Pattern setcolorspace P setcolor "
                      "0 0 144 144 rectfill",
                      c.tilingType, c.box, c.box, c.step, c.step, c.marks);
        // The device matrix: 150/72 pixels a point, y down from row 300; tiling
        // types 1 and 3 make one step a whole number of pixels.
        std::snprintf(flat, sizeof flat,
                      "/s 150 72 div def /a %d 2 eq { s } { s %g mul 0.5 add floor %g div } ifelse def "
                      "9 -1 -2 { /j exch def -2 1 9 { /i exch def gsave "
                      "[a 0 0 a neg i %g mul a mul round 300 j %g mul a mul round sub] setmatrix "
                      "0 0 %g %g rectclip %s grestore } for } for",
                      c.tilingType, c.step, c.step, c.step, c.step, c.box, c.box, c.marks);
        for (uint32_t key : {bandKey(8, BR_ONE) | 2, bandKey(24, BR_THREE) | 1}) {
            BandPage page(key, kW, kH, kDpi);
            ASSERT_EQ(page.run(flat), "");
            const std::string expected = page.image();
            for (bool perCell : {false, true}) {
                const std::string got = render(pattern, key, perCell);
                ASSERT_EQ(got.size(), expected.size());
                const auto cmp = rastertest::compareImages(got, expected);
                EXPECT_TRUE(got == expected) << (perCell ? "per cell" : "replicated") << ": psnr " << cmp.psnr;
            }
        }
    }
}

TEST(PatternBands, ASpilledListIsReplayedPerCellAndPaintsTheSamePage) {
    registerOnce();
    const char* program = kPages[0].program;
    const std::string plain = render(program, bandKey(8, BR_ONE) | 2, false);
    gPatForcePerCell = false;
    BandPage page(bandKey(8, BR_ONE) | 2, kW, kH, kDpi);
    ASSERT_EQ(page.run(std::string("<< /DispListSpillBytes -1 >> setuserparams ") + program), "");
    VmContext* ctx = page.ctx();
    PatternRecord* p = patternOf(dictGet(ctx, ctx->userdict, nameFromCString(ctx, "P")));
    ASSERT_TRUE(p && p->tiling.list);
    EXPECT_NE(p->tiling.list->state, DLS_RECORDING);
    EXPECT_TRUE(page.image() == plain);
}

}  // namespace
