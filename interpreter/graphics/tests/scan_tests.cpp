// Pixel rules of scan conversion: the rectangle rule, the footprint rule of
// fills and strokes, the centre rule with dropout control of glyph outlines,
// degenerate and empty paths, and huge coordinates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <limits>

#include "gfxprivate.h"
#include "gfxtest.h"

namespace {

using gfxtest::parsePath;
using gfxtest::rows;

class ScanTest : public gfxtest::SharedJobTest {
protected:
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
};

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
        // Twelve edges cross every column: each column's crossing list outgrows its first block.
        {"six glyph bars 0.3 high between centres",
         "M 0 10.6 L 4 10.6 L 4 10.9 L 0 10.9 Z M 0 12.6 L 4 12.6 L 4 12.9 L 0 12.9 Z "
         "M 0 14.6 L 4 14.6 L 4 14.9 L 0 14.9 Z M 0 16.6 L 4 16.6 L 4 16.9 L 0 16.9 Z "
         "M 0 18.6 L 4 18.6 L 4 18.9 L 0 18.9 Z M 0 20.6 L 4 20.6 L 4 20.9 L 0 20.9 Z",
         0, PATH_GLYPH, "10-11:0..4 11-12:- 12-13:0..4 13-14:- 14-15:0..4 15-16:- 16-17:0..4 17-18:- 18-19:0..4 19-20:- 20-21:0..4"},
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

// Stroke widths by the pixel rules, as a table: lines 0.5 to 5 pixels wide
// at fractional positions, with and without stroke adjustment, through the
// thin-line shortcut (one butt-capped vertical line) and the stroker (a
// round-capped line, the left side of a closed box), each row's span
// against the rule worked out here:
// - the shortcut: the half width s less a quarter pixel under adjustment,
//   the sides x - s and x + s, the right one cut to a whole pixel under
//   adjustment when the two would reach more than ceil(2s) pixels, then the
//   rectangle rule (floor of the left side, ceiling of the right);
// - the stroker: under adjustment the centre snapped to the middle of its
//   half pixel (floor(2x)/2 + 1/4) and the pen shrunk by half a pixel (to
//   nothing at half a pixel or less), a thin pen (2w^2 < 1) a hair wide and
//   not adjusted; then the footprint rule: every pixel from the one holding
//   the left side to the one holding the right.
// A 3.4-pixel line is 3 pixels wherever it lies under adjustment, 4 or 5
// without.
TEST_F(ScanTest, StrokeWidthsFollowThePixelRules) {
    GsState* gs = job->gs();
    const float hw = gs->sp.halfWidth;
    const uint32_t pf = gs->sp.paintFlags;
    auto fixedPixel = [](float v) { return gsRoundHalfAway(double(v) * 4096.0) >> 12; };
    auto spansAt = [](const ShapeObj* shape, int32_t row) {
        std::string out;
        for (int32_t b = 0; b + 1 < shape->bandCount; ++b) {
            const ShapeBand& band = shape->bands[b];
            if (row < band.y || row >= shape->bands[b + 1].y) continue;
            for (int32_t i = 0; i + 1 < band.count && i < 2; i += 2)
                out = std::to_string(band.x[i]) + ".." + std::to_string(band.x[i + 1]);
        }
        return out.empty() ? std::string("none") : out;
    };
    auto convertRow = [&](const std::string& path, int32_t row) {
        PathObj* p = parsePath(ctx(), path.c_str(), 0);
        const VmValue r = shapeFromPath(ctx(), p, 2, nullptr);
        pathRelease(ctx(), p);
        if (vmIsCode(r)) return "error " + std::to_string(int(r));
        const std::string text = spansAt(shapeOf(r), row);
        shapeReleaseRef(ctx(), shapeOf(r));
        return text;
    };
    auto span = [](int32_t a, int32_t b) { return std::to_string(a) + ".." + std::to_string(b); };
    auto text = [](float v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.9g", double(v));
        return std::string(b);
    };
    const float widths[] = {0.5f, 0.8f, 1.0f, 1.2f, 1.5f, 2.0f, 2.5f, 3.0f, 3.4f, 4.0f, 4.6f, 5.0f};
    const float offsets[] = {0.0f, 0.1f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f, 0.9f};
    std::string table;
    for (const bool adjust : {false, true}) {
        gs->sp.paintFlags = adjust ? (pf | PF_STROKEADJUST) : (pf & ~PF_STROKEADJUST);
        for (const float width : widths) {
            gs->sp.halfWidth = width / 2;
            int32_t fewest = 1 << 30, most = 0;
            for (const float offset : offsets) {
                const float x = 20.0f + offset;
                SCOPED_TRACE(std::string(adjust ? "adjusted" : "unadjusted") + " width " + std::to_string(width) +
                             " at " + std::to_string(x));
                // The shortcut.
                float s = width / 2;
                if (adjust && s > 0.25f) s -= 0.25f;
                s = std::max(0.001f, s);
                const float n = std::ceil(2 * s);
                float lo = x - s, hi = x + s;
                if (adjust && std::ceil(x + s) - std::floor(x - s) > n) hi = std::trunc(hi);
                int32_t r0 = fixedPixel(lo), r1 = -(gsRoundHalfAway(-double(hi) * 4096.0) >> 12);
                if (r1 == r0) ++r1;
                gs->sp.paintFlags &= ~PF_CAPMASK;
                const std::string xs = text(x);
                EXPECT_EQ(convertRow("M " + xs + " 2 L " + xs + " 12", 5), span(r0, r1)) << "the shortcut";
                // The stroker.
                float c = x, pen = width / 2;
                const bool thin = adjust && 2 * pen * pen < 1;
                if (thin) {
                    pen = 0.0001f;
                } else if (adjust) {
                    c = std::floor(2 * x) / 2 + 0.25f;
                    pen = pen > 0.5f ? pen - 0.5f : 0.0f;
                }
                const std::string expected = span(fixedPixel(c - pen), fixedPixel(c + pen) + 1);
                gs->sp.paintFlags |= 1u << PF_CAPSHIFT;
                EXPECT_EQ(convertRow("M " + xs + " 2 L " + xs + " 12", 5), expected) << "a round-capped line";
                gs->sp.paintFlags &= ~PF_CAPMASK;
                const std::string far = text(x + 20);
                EXPECT_EQ(convertRow("M " + xs + " 2 L " + far + " 2 L " + far + " 22 L " + xs + " 22 Z", 12), expected)
                    << "the side of a box";
                const int32_t pixels = fixedPixel(c + pen) + 1 - fixedPixel(c - pen);
                fewest = std::min(fewest, pixels);
                most = std::max(most, pixels);
            }
            char line[96];
            std::snprintf(line, sizeof line, "%s width %.1f: %d to %d pixels\n", adjust ? "adjusted  " : "unadjusted",
                          double(width), fewest, most);
            table += line;
            if (width == 3.4f) {
                EXPECT_EQ(fewest, adjust ? 3 : 4);
                EXPECT_EQ(most, adjust ? 3 : 5);
            }
        }
    }
    std::printf("%s", table.c_str());
    gs->sp.halfWidth = hw;
    gs->sp.paintFlags = pf;
}

// Glyph ink at small sizes: stems and bars of glyph outlines 0.05 to 2.2
// pixels across at fractional positions, against the glyph rule worked out
// here: a row takes the pixels whose centres lie inside the stem (the first
// at or right of each side); a stem that holds no centre still takes one
// pixel, the one right of both sides when it is an eighth of a pixel wide or
// less, else the one holding its midpoint (a midpoint on a boundary to the
// left); a bar that holds no row centre takes, in every column, the row of
// its midpoint when it is at least an eighth of a pixel high, and nothing
// when thinner. So no stem is thinner than a pixel: the log gives the ink
// each width comes to against its area.
TEST_F(ScanTest, GlyphStemsAndBarsFollowTheGlyphRule) {
    auto fixed = [](float v) { return int64_t(gsRoundHalfAway(double(v) * 4096.0)); };
    auto text = [](float v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.9g", double(v));
        return std::string(b);
    };
    // The pixels [a, b) of a run between two crossings by the rule above.
    auto run = [](int64_t lo, int64_t hi) {
        const int64_t a = lo + 2047, b = hi + 2047;
        int64_t s0 = a >> 12, s1 = b >> 12;
        if (s0 == s1) {
            if (b - a <= 512) {
                s1 = s0 + 1;
            } else {
                const int64_t mid = (a + b) / 2 - 2047;
                s0 = (mid >> 12) - ((mid & 4095) == 0 ? 1 : 0);
                s1 = s0 + 1;
            }
        }
        return std::pair<int64_t, int64_t>(s0, s1);
    };
    const float widths[] = {0.05f, 0.1f, 0.2f, 0.3f, 0.45f, 0.6f, 0.8f, 1.0f, 1.3f, 1.7f, 2.2f};
    const float offsets[] = {0.0f, 0.2f, 0.4f, 0.5f, 0.55f, 0.7f, 0.9f};
    std::string table;
    for (const float w : widths) {
        double stemInk = 0, barInk = 0;
        for (const float o : offsets) {
            const float x0 = 10 + o, x1 = x0 + w;
            SCOPED_TRACE("width " + text(w) + " from " + text(x0));
            const auto [a, b] = run(fixed(x0), fixed(x1));
            const std::string stem = "M " + text(x0) + " 0 L " + text(x1) + " 0 L " + text(x1) + " 5 L " + text(x0) + " 5 Z";
            EXPECT_EQ(convert(stem.c_str(), 0, PATH_GLYPH), "0-5:" + std::to_string(a) + ".." + std::to_string(b))
                << "stem";
            stemInk += double(b - a);
            const int64_t c = fixed(x0) + 2047, h = fixed(x1) + 2047;
            std::string rowsExpected;
            if ((c >> 12) != (h >> 12)) {
                rowsExpected = std::to_string(c >> 12) + "-" + std::to_string(h >> 12) + ":0..4";
                barInk += double((h >> 12) - (c >> 12));
            } else if (h - c >= 512) {
                const int64_t r = (c + h - 4094) / 2 >> 12;
                rowsExpected = std::to_string(r) + "-" + std::to_string(r + 1) + ":0..4";
                barInk += 1;
            } else {
                rowsExpected = "empty";
            }
            const std::string bar = "M 0 " + text(x0) + " L 4 " + text(x0) + " L 4 " + text(x1) + " L 0 " + text(x1) + " Z";
            EXPECT_EQ(convert(bar.c_str(), 0, PATH_GLYPH), rowsExpected) << "bar";
        }
        const double n = double(sizeof offsets / sizeof offsets[0]);
        char line[96];
        std::snprintf(line, sizeof line, "glyph width %.2f: stems %.2f times their area, bars %.2f\n", double(w),
                      stemInk / n / double(w), barInk / n / double(w));
        table += line;
        // Nothing holding a pixel's width comes out thinner than a pixel.
        if (w <= 1.0f) { EXPECT_EQ(stemInk, n); }
    }
    std::printf("%s", table.c_str());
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

// Clipped to a box, a path keeps its lines inside, is cut where it leaves
// and where it comes back, and the exit is joined to the next entry by one
// line along the boundary; lines and curves wholly beyond are dropped.
TEST_F(ScanTest, PathsClippedToABoxAreCutWhereTheyCross) {
    struct Case {
        const char* path;
        const char* clipped;
    };
    const Case cases[] = {
        // Leaves through the right side and comes back through it.
        {"M 0 0 L 50 0 L 50 10 L 3e9 10 L 3e9 20 L 50 20 L 50 30 L 0 30 Z",
         "L 0 0 50 0 L 50 0 50 10 L 50 10 102 10 L 102 10 102 20 L 102 20 50 20 L 50 20 50 30 L 50 30 0 30 "
         "L 0 30 0 0 Z 0 0 0 0"},
        // Begins beyond: the output begins at the first entry and closes from
        // the last exit (the pass over y makes that closing line a line of its own).
        {"M 3e9 0 L 50 0 L 50 30 L 3e9 30 Z",
         "L 102 0 50 0 L 50 0 50 30 L 50 30 102 30 L 102 30 102 0 Z 102 0 102 0"},
        // A curve wholly beyond one side is dropped with the lines there.
        {"M 50 0 L 3e9 0 C 4e9 10 4e9 20 3e9 30 L 50 30 Z",
         "L 50 0 102 0 L 102 0 102 30 L 102 30 50 30 L 50 30 50 0 Z 50 0 50 0"},
        // Wholly beyond: nothing.
        {"M 3e9 0 L 4e9 0 L 4e9 30 Z", ""},
    };
    for (const Case& c : cases) {
        PathObj* p = parsePath(ctx(), c.path);
        const VmValue r = pathClipToBox(ctx(), p, 0, 100, -1000, 1000, 0);
        ASSERT_FALSE(vmIsCode(r)) << c.path;
        EXPECT_EQ(gfxtest::pathText(pathOf(r)), c.clipped) << c.path;
        pathRelease(ctx(), pathOf(r));
        pathRelease(ctx(), p);
    }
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

// The outline of a huge pen lies far beyond the coordinate limit: its edges
// are limited before the fixed-point sums, so the shape stops at the limit
// (or the conversion is too tall: limitcheck).
TEST_F(ScanTest, HugePensStayWithinTheCoordinateLimit) {
    const VmValue box = shapeRect(ctx(), -100, -100, 100, 100);
    struct Case {
        const char* width;
        const char* path;
        const char* rows;
        const char* clipped;
    };
    static const Case cases[] = {
        // Straight lines are the rectangles of their outlines.
        {"1e20", "M 0 0 L 10 0", "-2049870720-2049870720:0..10", "-2049870720-2049870720:0..10"},
        {"1e12", "M 0 0 L 0 10", "0-10:-2049870720..2049870720", "0-10:-2049870720..2049870720"},
        // The outline of a curve goes through the edges.
        {"1e20", "M 0 0 C 1e20 -1e20 -1e20 1e20 10 10", "error 122", "-100-100:-2049870754..2049870754"},
    };
    for (const bool clipTest : {false, true})
        for (const Case& c : cases) {
            job->run(std::string("initgraphics 0 setlinejoin ") + c.width + " setlinewidth");
            // Under the device's clip test the rows are limited to the clip's.
            if (clipTest) job->gs()->devFlags |= DEV_CLIP_TEST;
            const std::string got = convert(c.path, 2, 0, shapeOf(box));
            job->gs()->devFlags &= ~uint32_t(DEV_CLIP_TEST);
            EXPECT_EQ(got, clipTest ? c.clipped : c.rows) << c.width << " " << c.path;
        }
    // Sloped sides of such a pen collapse in float precision: the shape is
    // whatever the outline says, but the conversion stays within bounds.
    for (const char* path : {"M 0 0 L 10 80", "M 180 100 C 180 144.18 144.18 180 100 180 L 0 0 L 10 80"}) {
        job->run("initgraphics 1e20 setlinewidth");
        job->gs()->devFlags |= DEV_CLIP_TEST;
        EXPECT_FALSE(convert(path, 2, 0, shapeOf(box)).empty()) << path;
        job->gs()->devFlags &= ~uint32_t(DEV_CLIP_TEST);
    }
    job->run("initgraphics");
    shapeReleaseRef(ctx(), shapeOf(box));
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

// A stroke's pixels follow the pen, which the path does not hold: the same
// path (a display list's mark repeating the last one's path) stroked with
// another width or join, or stroked after it was filled or clipped, is
// converted afresh, and a stroke leaves no shape on the path for a fill.
TEST_F(ScanTest, StrokesOfOnePathFollowTheirOwnPen) {
    PathObj* p = parsePath(ctx(), "M 20 20 L 60 20 L 60 60 L 30 60 Z");
    const auto stroked = [&](const char* pen) {
        job->run(std::string("initgraphics ") + pen);
        const VmValue v = shapeFromPath(ctx(), p, 2, nullptr);
        if (vmIsCode(v)) return "error " + std::to_string(int(v));
        const std::string r = rows(shapeOf(v));
        shapeReleaseRef(ctx(), shapeOf(v));
        return r;
    };
    const std::string wide = stroked("1 setlinejoin 16 setlinewidth");
    const std::string narrow = stroked("1 setlinejoin 4 setlinewidth");
    const std::string mitred = stroked("0 setlinejoin 16 setlinewidth");
    EXPECT_NE(wide, narrow);
    EXPECT_NE(wide, mitred);
    EXPECT_EQ(p->shape, nullptr);
    // Each as a path of its own strokes it the same way.
    for (const auto& [pen, want] : {std::pair{"1 setlinejoin 16 setlinewidth", wide},
                                    std::pair{"1 setlinejoin 4 setlinewidth", narrow}}) {
        PathObj* fresh = parsePath(ctx(), "M 20 20 L 60 20 L 60 60 L 30 60 Z");
        job->run(std::string("initgraphics ") + pen);
        const VmValue v = shapeFromPath(ctx(), fresh, 2, nullptr);
        ASSERT_FALSE(vmIsCode(v));
        EXPECT_EQ(rows(shapeOf(v)), want) << pen;
        shapeReleaseRef(ctx(), shapeOf(v));
        pathRelease(ctx(), fresh);
    }
    // A filled path keeps its fill's shape, and a stroke of it is no fill.
    const VmValue fill = shapeFromPath(ctx(), p, 0, nullptr);
    ASSERT_FALSE(vmIsCode(fill));
    EXPECT_EQ(p->shape, shapeOf(fill));
    EXPECT_EQ(stroked("1 setlinejoin 4 setlinewidth"), narrow);
    shapeReleaseRef(ctx(), shapeOf(fill));
    job->run("initgraphics");
    pathRelease(ctx(), p);
}

// After clip the current path is also the clip's, and the clip's shape is
// the path's cached one, held borrowed: filling the path with the other rule
// must leave that shape in place (it was freed and replaced by the fill's).
TEST_F(ScanTest, AFillOfTheOtherRuleLeavesThePathsShape) {
    PathObj* p = parsePath(ctx(), "M 0 0 L 20 0 L 20 20 L 5 20 L 5 5 L 15 5 L 15 15 L 0 15 Z");
    const VmValue nonzero = shapeFromPath(ctx(), p, 0, nullptr);
    ASSERT_FALSE(vmIsCode(nonzero));
    const std::string clipRows = rows(shapeOf(nonzero));
    shapeReleaseRef(ctx(), shapeOf(nonzero));  // the path alone holds it now, as the clip's
    ShapeObj* borrowed = p->shape;
    ASSERT_EQ(borrowed, shapeOf(nonzero));
    const VmValue evenOdd = shapeFromPath(ctx(), p, 1, borrowed);
    ASSERT_FALSE(vmIsCode(evenOdd));
    EXPECT_NE(rows(shapeOf(evenOdd)), clipRows);  // the overlap is a hole under even-odd
    EXPECT_EQ(p->shape, borrowed);
    EXPECT_EQ(rows(p->shape), clipRows);
    shapeReleaseRef(ctx(), shapeOf(evenOdd));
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

// The rows of a shape within a box.
std::string rowsWithin(VmContext* ctx, VmValue shape, ShapeObj* box) {
    if (vmIsCode(shape)) return "error " + std::to_string(int(shape));
    const VmValue cut = shapeIntersect(ctx, shapeOf(shape), box, 0);
    shapeReleaseRef(ctx, shapeOf(shape));
    if (vmIsCode(cut)) return "error " + std::to_string(int(cut));
    const std::string s = rows(shapeOf(cut));
    shapeReleaseRef(ctx, shapeOf(cut));
    return s;
}

// A dashed stroke is dashed only where its pen can reach the clip, the
// pattern moving on over the rest: what the clip shows of it is what the
// whole stroke shows there, pixel for pixel.
TEST_F(ScanTest, DashesBeyondTheClipAreLeftOutUnseen) {
    static const char* const setups[] = {
        "3 setlinewidth [6 4] 2 setdash",
        "5 setlinewidth 1 setlinecap 1 setlinejoin [0 7] 0 setdash",
        "4 setlinewidth 2 setlinecap [13 3 1 3] 5 setdash",
        "2 setlinewidth [5] 0 setdash",
        "6 setlinewidth 0 setlinejoin [9 4] 11 setdash",
    };
    static const char* const paths[] = {
        "M -100 25 L 150 25",
        "M -100 -80 L 150 130",
        "M 120 -20 L -70 60 L 30 160",
        "M -60 10 C 20 200 40 -150 120 40",
        "M -30 -30 L 80 -30 L 80 80 L -30 80 Z",
        "M 10 10 L 200 10 L 200 40 L 10 40 Z",
        "M 25 -300 L 25 300 M 300 300 L 400 400",
    };
    const VmValue box = shapeRect(ctx(), 0, 0, 50, 50);
    GfxGlobals* g = gfxGlobals(ctx());
    int64_t wholePieces = 0, clippedPieces = 0;
    for (const char* setup : setups)
        for (const char* text : paths)
            for (const bool clipTest : {false, true}) {
                job->run(std::string("initgraphics ") + setup);
                PathObj* p = parsePath(ctx(), text);
                int64_t before = g->dashPieces;
                const std::string whole = rowsWithin(ctx(), shapeFromPath(ctx(), p, 2, kScanNoClip), shapeOf(box));
                wholePieces += g->dashPieces - before;
                pathDropShape(ctx(), p);  // nothing of the whole stroke may serve the clipped one
                before = g->dashPieces;
                if (clipTest) job->gs()->devFlags |= DEV_CLIP_TEST;
                const std::string clipped = rowsWithin(ctx(), shapeFromPath(ctx(), p, 2, shapeOf(box)), shapeOf(box));
                job->gs()->devFlags &= ~uint32_t(DEV_CLIP_TEST);
                clippedPieces += g->dashPieces - before;
                EXPECT_EQ(clipped, whole) << setup << " | " << text << (clipTest ? " (clip test)" : "");
                pathRelease(ctx(), p);
            }
    // The dashes beyond the clip were not made.
    EXPECT_LT(clippedPieces * 2, wholePieces);
    job->run("initgraphics");
    shapeReleaseRef(ctx(), shapeOf(box));
}

// The work counters of the conversions.
struct Work {
    int64_t dashPieces, edges, steps;
};
Work workDone(VmContext* ctx) {
    const GfxGlobals* g = gfxGlobals(ctx);
    return {g->dashPieces, g->scanEdges, g->scanSteps};
}
Work operator-(const Work& a, const Work& b) { return {a.dashPieces - b.dashPieces, a.edges - b.edges, a.steps - b.steps}; }

// Converts the current path of the graphics state as a stroke under the clip
// box (with the device's clip test): the rows within it or the error, and the
// work it took.
std::string strokeWithin(VmContext* ctx, ShapeObj* box, Work* work) {
    GsState* gs = gsCurrent(ctx);
    const Work before = workDone(ctx);
    gs->devFlags |= DEV_CLIP_TEST;
    const std::string s = rowsWithin(ctx, shapeFromPath(ctx, gs->path, 2, box), box);
    gs->devFlags &= ~uint32_t(DEV_CLIP_TEST);
    *work = workDone(ctx) - before;
    return s;
}

// A dash of 1e-30 under a 1e30 scale cuts a line 1e33 pixels long into
// pixel-long dashes. With a pen wider than the page every dash would be seen,
// but no dash moves the position along the line in floating point: the stroke
// ends with limitcheck after a few pieces; under round caps the pen covers
// every gap and the line strokes as one piece. With a thin pen only the
// dashes the clip can show are made.
TEST_F(ScanTest, DashesUnderAHugeScaleEndWithinBounds) {
    const VmValue box = shapeRect(ctx(), 0, 0, 50, 50);
    struct Case {
        const char* code;
        const char* rows;
        int64_t pieces;  // at most
    };
    static const Case cases[] = {
        {"1e30 1e30 scale [1e-30 1e-30] 0 setdash 0 0 moveto 1000 0 lineto", "error 122", 8},
        // Zero-length elements do not hide a pattern that cannot advance.
        {"1e30 1e30 scale [0 1e-30] 0 setdash 0 0 moveto 1000 0 lineto", "error 122", 8},
        {"1 setlinecap 1e30 1e30 scale [1e-30 1e-30] 0 setdash 0 0 moveto 1000 0 lineto", "0-50:0..50", 8},
        {"2 setlinecap 1e30 1e30 scale [1e-30 1e-30] 0 setdash 0 0 moveto 1e-24 0 lineto", "0-50:0..50", 8},
        // A matrix that squeezes the line's direction: the pattern repeats within a pixel.
        {"[1e6 0 0 1e-6 0 0] concat 1e-7 setlinewidth [0.001 0.001] 0 setdash 25e-6 0 moveto 25e-6 5e7 lineto", "0-50:25..26",
         8},
        {"1e30 1e30 scale 2e-31 setlinewidth [4e-30 4e-30] 0 setdash 0 20e-30 moveto 1000 20e-30 lineto",
         "20-21:0..5,8..13,16..21,24..29,32..37,40..45,48..50", 20},
        // A pen 1e38 pixels wide with gaps of 3e30: the notches between the
        // round caps lie far from the page, which the pen covers whole.
        {"1 setlinecap 1e30 1e30 scale 1e8 setlinewidth [6 3] 1 setdash 0 0 moveto 1e8 0 lineto", "0-50:0..50", 8},
        // Gaps of 1000 pixels under a pen 1e4 wide whose edge crosses the
        // page: the notches between the caps show.
        {"1 setlinecap 1e30 1e30 scale 2e-26 setlinewidth [1e-27 1e-27] 1.475e-27 setdash -1e-25 -9.97e-27 moveto "
         "1e-25 -9.97e-27 lineto",
         "0-18:0..50 18-19:0..12,38..50", 200},
    };
    for (const Case& c : cases) {
        job->run(std::string("initgraphics newpath ") + c.code);
        Work work{};
        EXPECT_EQ(strokeWithin(ctx(), shapeOf(box), &work), c.rows) << c.code;
        EXPECT_LE(work.dashPieces, c.pieces) << c.code;
    }
    // strokepath has no clip to bound it: the dash that cannot advance is limitcheck.
    job->run("initgraphics newpath 1e30 1e30 scale [1e-30 1e-30] 0 setdash 0 0 moveto 1000 0 lineto strokepath");
    EXPECT_EQ(job->lastError(), "limitcheck");
    job->run("initgraphics newpath");
    shapeReleaseRef(ctx(), shapeOf(box));
}

// Pens far wider than the page under a 1e30 scale: their outlines lie far
// beside and beyond the clip, and the conversion costs what crosses the
// clip's rows, not what the outline holds (its curves are not flattened where
// no row is, its edges beside the columns are merged).
TEST_F(ScanTest, AHugePenCostsWhatCrossesTheClip) {
    const VmValue box = shapeRect(ctx(), 0, 0, 50, 50);
    struct Case {
        const char* code;
        const char* rows;
    };
    static const Case cases[] = {
        {"1e30 1e30 scale 2e-25 3e-25 2e-25 0 360 arc", "0-50:0..50"},
        {"1e30 1e30 scale 0 0 moveto 1e-24 1e-24 -1e-24 1e-24 3e-25 -4e-22 curveto 2e-25 3e-25 2e-25 0 360 arc "
         "5e-26 5e-26 1e-26 0 180 arcn",
         "0-50:0..50"},
        {"1 setlinejoin 1e30 1e30 scale 1e-20 setlinewidth 0 0 moveto 1e-26 1e-26 rlineto 1e-26 -1e-26 rlineto "
         "-1e-26 -1e-26 rlineto closepath",
         "0-50:0..50"},
        {"1e20 setlinewidth 0 0 moveto 1e20 -1e20 -1e20 1e20 10 10 curveto", "0-50:0..50"},
        // A circle beyond the coordinate limit: its outline runs along the limit, beside the clip.
        {"1e20 setlinewidth 0 0 3e9 0 360 arc", "0-50:0..50"},
    };
    for (const Case& c : cases) {
        job->run(std::string("initgraphics newpath ") + c.code);
        Work work{};
        EXPECT_EQ(strokeWithin(ctx(), shapeOf(box), &work), c.rows) << c.code;
        EXPECT_LT(work.edges, 100000) << c.code;
        EXPECT_LT(work.steps, 100000) << c.code;
    }
    job->run("initgraphics newpath");
    shapeReleaseRef(ctx(), shapeOf(box));
}

// A slanted fill reaching a hundred thousand rows past the clip is converted
// over the clip's rows only: a page-high shape stays whole for other bands,
// but a shape that tall costs what can be seen.
TEST_F(ScanTest, AFillFarPastTheClipCostsTheClipsRows) {
    const VmValue box = shapeRect(ctx(), 0, 0, 50, 50);
    struct Case {
        const char* code;
        const char* rows;
    };
    static const Case cases[] = {
        {"0 0 moveto 100 0 lineto 200 100000 lineto -100 100000 lineto closepath", "0-50:0..50"},
        {"0 -100000 moveto 100 -100000 lineto 200 100000 lineto -100 100000 lineto closepath", "0-50:0..50"},
    };
    for (const Case& c : cases) {
        job->run(std::string("initgraphics newpath ") + c.code);
        // Without the device's clip test: the conversion itself bounds its rows.
        GsState* gs = gsCurrent(ctx());
        const Work before = workDone(ctx());
        EXPECT_EQ(rowsWithin(ctx(), shapeFromPath(ctx(), gs->path, 0, shapeOf(box)), shapeOf(box)), c.rows) << c.code;
        EXPECT_LT((workDone(ctx()) - before).steps, 10000) << c.code;
    }
    job->run("initgraphics newpath");
    shapeReleaseRef(ctx(), shapeOf(box));
}

// A page painted in bands or tile areas converts each mark within the rows
// of its clip: every row must come out as it does in the conversion of the
// whole page. Curves cut at the clip's rows were flattened into other chords
// and edges cut at its first row stepped from there, a rounding apart: the
// edges of a curve, of a circle and of a wide round-joined stroke moved by a
// pixel here and there (a page's figure in tile areas against one pass); an
// edge whose rows the clip cut away wholly forced the caps at its vertex
// with the next edge, a pixel wider on one row (a logo's letters in bands of
// one row). Fills and strokes, with the device's clip test, under clips of
// one and seven rows at every offset and of taller ones at many, against
// the page's clip.
TEST_F(ScanTest, ARowComesOutAlikeWhateverRowsTheClipKeeps) {
    struct Case {
        const char* setup;
        const char* path;
        int rule;
    };
    static const Case cases[] = {
        {"", "M 41.67 41.67 C 41.67 625 833.33 625 833.33 41.67 Z", 0},
        // Control points far past the path's rows: flattened piece by piece between the extremes.
        {"", "M 100 300 C -200 -400 900 -400 600 300 C 900 1000 -200 1000 100 300 Z", 0},
        {"", "M 50 200 C 50 -300 700 900 700 400 L 300 650 Z", 1},
        {"newpath 400 350 290 0 360 arc", "", 0},
        // A shallow edge that ends on a row boundary.
        {"", "M 3.3 10 L 870.7 12 L 870.7 690 L 3.3 600 Z", 0},
        {"60 setlinewidth 1 setlinejoin newpath 150 150 moveto 700 160 lineto 690 560 lineto 140 540 lineto closepath",
         "", 2},
        {"25 setlinewidth 1 setlinecap newpath 60 60 moveto 200 690 600 -100 820 640 curveto", "", 2},
    };
    const VmValue page = shapeRect(ctx(), 0, 0, 886, 709);
    int compared = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path[0] ? c.path : c.setup);
        job->run(std::string("initgraphics ") + c.setup);
        PathObj* p = c.path[0] ? parsePath(ctx(), c.path) : gsCurrent(ctx())->path;
        if (!c.path[0]) pathRetain(p);
        GsState* gs = gsCurrent(ctx());
        gs->devFlags |= DEV_CLIP_TEST;
        pathDropShape(ctx(), p);
        const VmValue whole = shapeFromPath(ctx(), p, c.rule, shapeOf(page));
        ASSERT_FALSE(vmIsCode(whole));
        for (const int32_t height : {1, 7, 64, 256})
            for (int32_t top = 0; top + height <= 709; top += height < 8 ? 1 : height + 11) {
                const VmValue band = shapeRect(ctx(), 0, top, 886, top + height);
                pathDropShape(ctx(), p);
                const std::string part = rowsWithin(ctx(), shapeFromPath(ctx(), p, c.rule, shapeOf(band)), shapeOf(band));
                shapeRetainRef(shapeOf(whole));
                EXPECT_EQ(part, rowsWithin(ctx(), whole, shapeOf(band))) << "rows " << top << " to " << top + height;
                compared += part != "empty";
                shapeReleaseRef(ctx(), shapeOf(band));
            }
        gs->devFlags &= ~uint32_t(DEV_CLIP_TEST);
        shapeReleaseRef(ctx(), shapeOf(whole));
        pathRelease(ctx(), p);
    }
    EXPECT_GT(compared, 500);
    job->run("initgraphics newpath");
    shapeReleaseRef(ctx(), shapeOf(page));
}

// The poll hook of a job that asks for an interrupt while armed.
bool interruptArmed = false;
void interruptingPoll(VmContext* ctx, VmConfig*) {
    if (interruptArmed) vmSetInterrupt(ctx, E_interrupt);
}

// path _strokeshape true: converts the current path as a stroke, with the
// poll hook armed; the operator fails with the conversion's error.
int opStrokeShape(VmContext* ctx, VmOperator*) {
    interruptArmed = true;
    const VmValue r = shapeFromPath(ctx, gsCurrent(ctx)->path, 2, nullptr);
    interruptArmed = false;
    if (vmIsCode(r)) return int(r);
    shapeReleaseRef(ctx, shapeOf(r));
    return vmPush(ctx, VM_TRUE);
}

// The host's poll hook can interrupt a long scan conversion: under the two
// stopped contexts an interrupt needs, the conversion ends with interrupt
// soon after the hook asks; elsewhere it runs to its end and leaves the
// interrupt to the loop.
TEST(ScanInterrupt, ThePollHookEndsALongConversion) {
    vmtest::JobOptions options;
    options.setup = [](VmConfig* cfg) { cfg->pollHook = interruptingPoll; };
    gfxtest::TraceJob job(0, 7, 200, 200, options);
    VmContext* ctx = job.ctx();
    ASSERT_EQ(vmDefineHostOperator(ctx, "_strokeshape", opStrokeShape, 0), 0);
    // A zigzag of 300 lines over 1500 rows: some 450000 edge steps.
    const std::string path = "initgraphics newpath 0 0 moveto 1 1 300 { dup 2 mod 1500 mul lineto } for ";
    GfxGlobals* g = gfxGlobals(ctx);
    int64_t before = g->scanSteps;
    EXPECT_EQ(job.eval(path + "_strokeshape"), "true");
    const int64_t whole = g->scanSteps - before;
    EXPECT_GT(whole, 400000);
    before = g->scanSteps;
    EXPECT_EQ(job.eval(path + "{ { _strokeshape } stopped } stopped $error /errorname get"), "true false /interrupt");
    EXPECT_LT(g->scanSteps - before, whole / 4);
}

}  // namespace
