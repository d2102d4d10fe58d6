// Pixel rules of scan conversion: the rectangle rule, the footprint rule of
// fills and strokes, the centre rule with dropout control of glyph outlines,
// degenerate and empty paths, and huge coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gfxprivate.h"
#include "gfxtest.h"

namespace {

using gfxtest::parsePath;
using gfxtest::rows;

class ScanTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { job = new gfxtest::TraceJob(); }
    static void TearDownTestSuite() {
        delete job;
        job = nullptr;
    }
    VmContext* ctx() { return job->ctx(); }
    // Converts a device-space path; "error <code>" when it fails.
    std::string convert(const char* path, int rule, uint32_t attrs = 0, ShapeObj* clip = nullptr) {
        PathObj* p = parsePath(ctx(), path, attrs);
        const VmValue r = shapeFromPath(ctx(), p, rule, clip);
        pathRelease(ctx(), p);
        if (vmIsCode(r)) return "error " + std::to_string(int(r));
        const std::string s = rows(shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        return s;
    }
    std::string rect(float x0, float y0, float x1, float y1) {
        const VmValue r = shapeFromRect(ctx(), x0, y0, x1, y1);
        if (vmIsCode(r)) return "error";
        const std::string s = rows(shapeOf(r));
        shapeReleaseRef(ctx(), shapeOf(r));
        return s;
    }
    static gfxtest::TraceJob* job;
};
gfxtest::TraceJob* ScanTest::job = nullptr;

struct Case {
    const char* name;
    const char* path;
    int rule;
    uint32_t attrs;
    const char* rows;
};

TEST_F(ScanTest, RectangleRule) {
    EXPECT_EQ(rect(10.2f, 5.0f, 20.7f, 9.5f), "5-10:10..21");
    EXPECT_EQ(rect(10.2f, 5.0f, 10.2f, 8.7f), "5-9:10..11");      // zero width still covers a column
    EXPECT_EQ(rect(10.0f, 5.0f, 10.0f, 5.0f), "5-6:10..11");      // a point covers one pixel
    EXPECT_EQ(rect(-3e9f, 0.0f, 3e9f, 1.0f), "0-1:-2049870720..2049870720");
    EXPECT_EQ(rect(3e9f, 0, 4e9f, 1), "empty");                   // wholly beyond the limit
    gsSetOptions(ctx(), GO_DEGENERATE_RECTS_EMPTY, GO_DEGENERATE_RECTS_EMPTY);
    EXPECT_EQ(rect(10.2f, 5.0f, 10.2f, 8.7f), "5-8:10..10");      // no pixel in the collapsed direction
    EXPECT_EQ(rect(10.2f, 5.0f, 20.7f, 9.5f), "5-10:10..21");
    gsSetOptions(ctx(), GO_DEGENERATE_RECTS_EMPTY, 0);
    // A rectangle path fills by the rectangle rule, under either rule.
    EXPECT_EQ(convert("M 10.2 5 L 20.7 5 L 20.7 9.5 L 10.2 9.5 Z", 0), "5-10:10..21");
    EXPECT_EQ(convert("M 10.2 5 L 20.7 5 L 20.7 9.5 L 10.2 9.5 Z", 1), "5-10:10..21");
}

TEST_F(ScanTest, PixelRuleTable) {
    static const Case cases[] = {
        // Footprint: a pixel is painted when its square reaches the area.
        {"right triangle", "M 0 0 L 10 0 L 0 10 Z", 0, 0,
         "0-1:0..10 1-2:0..9 2-3:0..8 3-4:0..7 4-5:0..6 5-6:0..5 6-7:0..4 7-8:0..3 8-9:0..2 9-10:0..1"},
        {"same triangle reversed", "M 0 0 L 0 10 L 10 0 Z", 0, 0,
         "0-1:0..10 1-2:0..9 2-3:0..8 3-4:0..7 4-5:0..6 5-6:0..5 6-7:0..4 7-8:0..3 8-9:0..2 9-10:0..1"},
        {"vertical edge on an integer column", "M 0 0 L 100 0 L 100 4 Z", 0, 0,
         "0-1:0..101 1-2:25..101 2-3:50..101 3-4:75..101"},
        // Centre rule for glyph outlines, with the dropout of thin runs.
        {"glyph triangle", "M 0 0 L 10 0 L 0 10 Z", 0, PATH_GLYPH,
         "0-1:0..10 1-2:0..8 2-3:0..7 3-4:0..6 4-5:0..5 5-6:0..4 6-7:0..3 7-8:0..2 8-10:0..1"},
        {"glyph stem 0.3 wide between centres", "M 10.6 0 L 10.9 0 L 10.9 5 L 10.6 5 Z", 0, PATH_GLYPH, "0-5:10..11"},
        // Even-odd: a square drawn twice in the same direction.
        {"square twice, non-zero", "M 10.5 10.5 L 19.5 10.5 L 19.5 19.5 L 10.5 19.5 Z M 10.5 10.5 L 19.5 10.5 L 19.5 19.5 L 10.5 19.5 Z",
         0, 0, "10-20:10..20"},
        {"square twice, even-odd", "M 10.5 10.5 L 19.5 10.5 L 19.5 19.5 L 10.5 19.5 Z M 10.5 10.5 L 19.5 10.5 L 19.5 19.5 L 10.5 19.5 Z",
         1, 0, "10-11:10..20 11-19:10..11,19..20 19-20:10..20"},
        // Degenerate and empty paths.
        {"empty path", "", 0, 0, "empty"},
        {"a zero-height line on a row boundary", "M 5 5 L 15 5 Z", 0, 0, "empty"},
        {"a zero-height line across a row centre", "M 5 5.5 L 15 5.5 Z", 0, 0, "5-6:5..16"},
        {"a single point", "M 5.5 5.5 L 5.5 5.5 Z", 0, 0, "empty"},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(c.path, c.rule, c.attrs), c.rows) << c.name;
}

TEST_F(ScanTest, ThinLines) {
    // The thin-line shortcut: one axis-parallel line under a uniform matrix.
    GsState* gs = job->gs();
    const float hw = gs->sp.halfWidth;
    const uint32_t pf = gs->sp.paintFlags;
    gs->sp.halfWidth = 0.5f;
    gs->sp.paintFlags |= PF_STROKEADJUST;
    EXPECT_EQ(convert("M 10.5 2 L 10.5 6", 2), "2-6:10..11");  // 10.25 to 10.75 under stroke adjustment
    gs->sp.paintFlags &= ~PF_STROKEADJUST;
    EXPECT_EQ(convert("M 10.5 2 L 10.5 6", 2), "2-6:10..11");  // 10 to 11
    gs->sp.halfWidth = 2;
    EXPECT_EQ(convert("M 10.5 2 L 10.5 6", 2), "2-6:8..13");
    EXPECT_EQ(convert("M 2 7 L 6 7", 2), "5-9:2..6");  // horizontal, butt caps
    gs->sp.paintFlags = (gs->sp.paintFlags & ~PF_CAPMASK) | (2u << PF_CAPSHIFT);
    EXPECT_EQ(convert("M 2 7 L 6 7", 2), "5-9:0..8");  // projecting caps extend by the half width
    gs->sp.halfWidth = hw;
    gs->sp.paintFlags = pf;
}

TEST_F(ScanTest, HugeCoordinates) {
    // Beyond the fixed-point limit the path is clipped to the box first.
    EXPECT_EQ(convert("M 0 0 L 3e9 0 L 0 10 Z", 0, 0, nullptr),
              "0-3:0..2049870721 3-4:0..2049870720 4-5:0..1799972231 5-6:0..1499976860 6-7:0..1199981488 "
              "7-8:0..899986116 8-9:0..599990744 9-10:0..299995372");
    // With no clipping allowed, a path beyond the limit fails.
    EXPECT_EQ(convert("M 0 0 L 10 0 L 0 3e9 Z", 0, 0, kScanNoClip), "error 122");
    // A clip shape limits the box: far coordinates keep the winding inside.
    const VmValue box = shapeRect(ctx(), 0, 0, 20, 20);
    EXPECT_EQ(convert("M -1e10 -1e10 L 1e10 -1e10 L 0 1e10 Z", 0, 0, shapeOf(box)), "-2-22:-2..23");
    // A huge rectangle is a rectangle: the rule clamps it to the limit.
    EXPECT_EQ(convert("M -1e10 -1e10 L 1e10 -1e10 L 1e10 1e10 L -1e10 1e10 Z", 0, 0, shapeOf(box)),
              "-2049870720-2049870720:-2049870720..2049870720");
    shapeReleaseRef(ctx(), shapeOf(box));
}

TEST_F(ScanTest, NonFinitePathsAreRangecheck) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    PathObj* p = parsePath(ctx(), "M 0 0 L 10 0 L 0 10 Z");
    p->slots[1].p[2] = nan;
    p->boundsState &= ~PB_VALID;
    const VmValue r = shapeFromPath(ctx(), p, 0, nullptr);
    EXPECT_EQ(int(r), E_rangecheck);
    pathRelease(ctx(), p);
}

// Hostile paths: every conversion answers a shape or an error, within bounds.
TEST_F(ScanTest, HostilePaths) {
    const char* paths[] = {
        "M 0 0 L 1e30 1e30 L -1e30 1e30 Z",
        "M 0 0 C 1e20 -1e20 -1e20 1e20 10 10 Z",
        "M -2049870720 -2049870720 L 2049870720 -2049870720 L 0 2049870720 Z",
        "M 0 0 L 0.0001 100000 L 0.0002 0 Z",
        "M 5 5 L 5 5 L 5 5 Z M 5 5 Z",
        "M 0 0 C 0 0 0 0 0 0",
        "M 1 1 L 2 2 L 1 1 L 2 2 L 1 1 Z",
        "M 0 0 C 1000 0 -1000 10 0 10 Z",
        "M 3e9 3e9 L 3e9 3e9 Z",
    };
    const VmValue box = shapeRect(ctx(), -100, -100, 100, 100);
    for (const char* p : paths)
        for (int rule = 0; rule <= 2; ++rule) {
            const std::string s = convert(p, rule, 0, shapeOf(box));
            EXPECT_FALSE(s.empty()) << p;
            const std::string g = convert(p, rule, PATH_GLYPH, shapeOf(box));
            EXPECT_FALSE(g.empty()) << p;
        }
    shapeReleaseRef(ctx(), shapeOf(box));
    // Within the limit but without a clip, no conversion spans 2^24 rows or more.
    EXPECT_EQ(convert("M -2049870720 -2049870720 L 2049870720 -2049870720 L 0 2049870720 Z", 0), "error 122");
}

TEST_F(ScanTest, ShapeIsCachedOnThePath) {
    PathObj* p = parsePath(ctx(), "M 0 0 L 10 0 L 0 10 Z");
    const VmValue a = shapeFromPath(ctx(), p, 0, nullptr);
    const VmValue b = shapeFromPath(ctx(), p, 0, nullptr);
    EXPECT_EQ(a, b);
    const VmValue c = shapeFromPath(ctx(), p, 1, nullptr);  // another rule converts again
    EXPECT_NE(a, c);
    for (VmValue v : {a, b, c}) shapeReleaseRef(ctx(), shapeOf(v));
    pathRelease(ctx(), p);
}

TEST_F(ScanTest, ClipPathsUseTheCentreRule) {
    PathObj* p = parsePath(ctx(), "M 0 0 L 10 0 L 0 10 Z");
    ASSERT_EQ(pathComputeShape(ctx(), p), 0);
    EXPECT_EQ(rows(p->shape), "0-1:0..9 1-2:0..8 2-3:0..7 3-4:0..6 4-5:0..5 5-6:0..4 6-7:0..3 7-8:0..2 8-9:0..1");
    pathRelease(ctx(), p);
    PathObj* r = parsePath(ctx(), "M 0.6 0.3 L 9.4 0.3 L 9.4 4.6 L 0.6 4.6 Z");
    ASSERT_EQ(pathComputeShape(ctx(), r), 0);
    EXPECT_EQ(rows(r->shape), "0-5:0..10");  // the rectangle rule
    job->gs()->stateFlags |= SF_PDF;
    pathDropShape(ctx(), r);
    ASSERT_EQ(pathComputeShape(ctx(), r), 0);
    EXPECT_EQ(rows(r->shape), "0-5:1..9");  // PDF content rounds the sides with 0.4995
    job->gs()->stateFlags &= ~SF_PDF;
    pathRelease(ctx(), r);
}

}  // namespace
