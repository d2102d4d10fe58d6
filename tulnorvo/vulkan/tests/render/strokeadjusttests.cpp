// Thin rules on the GPU: which pixel rows (columns) each rule of widths 0.1 to
// 2 points at fractional offsets covers, at 72, 150 and 300 dpi and
// anti-alias factors 1 and 4, against the rows expected; every rule's rows go
// to the log as a table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "rendertestsupport.h"
#include "vkrscene.h"

using namespace TulnOrvo;
using namespace VornRenderTest;

namespace {

// 0: a zero-width hairline, the thinnest line the device shows.
const double kWidths[] = {0.0, 0.1, 0.25, 0.4, 0.6, 0.83, 1.0, 1.5, 2.0};
const double kOffsets[] = {0.0, 0.2, 0.45, 0.7};
constexpr double kPageWidth = 330, kPageHeight = 270;
constexpr double kNudge = 1.0 / 512;

enum class Axis { kHorizontal, kVertical };

struct CRule {
    Axis axis;
    double width;   // points
    double centre;  // points, across the rule
};

std::vector<CRule> rules() {
    std::vector<CRule> out;
    int k = 0;
    for (double w : kWidths)
        for (double f : kOffsets) {
            out.push_back({Axis::kHorizontal, w, 10 + 7 * k + f});
            out.push_back({Axis::kVertical, w, 60 + 7 * k + f});
            ++k;
        }
    return out;
}

// Horizontal rules run from x 10 to 50, vertical ones from y 10 to 50 (the
// first horizontal rules cross no vertical one there: they start at x 60).
shared_ptr<KPL::IDOMFixedPage> rulePage(bool adjust) {
    auto p = page(kPageWidth, kPageHeight);
    auto black = solid(gray(), {0});
    for (const CRule& r : rules()) {
        char text[96];
        if (r.axis == Axis::kHorizontal)
            std::snprintf(text, sizeof text, "M 10,%.3f L 50,%.3f", r.centre, r.centre);
        else
            std::snprintf(text, sizeof text, "M %.3f,10 L %.3f,50", r.centre, r.centre);
        auto node = stroked(pathGeometry(text), black, r.width);
        node->setStrokeAdjust(adjust);
        p->appendChild(node);
    }
    return p;
}

// Coverage per output row of a pen spanning [lo, hi] device pixels: the
// share of the factor's sub-rows it touches (an edge exactly on a sub-row
// edge may or may not take the sub-row beside it).
struct CExpected {
    std::map<int, double> least, most;
};
CExpected covering(double lo, double hi, int factor) {
    CExpected e;
    // Edges within rounding of a sub-row edge lie on it.
    auto onEdge = [](double v) { return std::fabs(v - std::round(v)) < 1e-6 ? std::round(v) : v; };
    const double a = onEdge(lo * factor), b = onEdge(hi * factor);
    const int first = int(std::floor(a)), last = int(std::ceil(b)) - 1;
    for (int s = first - 1; s <= last + 1; ++s) {
        const bool surely = s >= first && s <= last;
        const bool touching = (s == first - 1 && a == std::floor(a)) || (s == last + 1 && b == std::ceil(b));
        const int row = int(std::floor(double(s) / factor));
        if (surely) e.least[row] += 1.0 / factor;
        if (surely || touching) e.most[row] += 1.0 / factor;
    }
    return e;
}

// A hairline: the one row its (nudged) centre line lies in.
CExpected hairline(double centre) {
    CExpected e;
    const int row = int(std::floor(centre + kNudge));
    e.least[row] = e.most[row] = 1.0;
    return e;
}

std::string rowsText(const std::map<int, double>& rows) {
    std::ostringstream s;
    for (const auto& [row, v] : rows) {
        char cell[32];
        std::snprintf(cell, sizeof cell, "%s%d:%.2f", s.tellp() > 0 ? " " : "", row, v);
        s << cell;
    }
    return s.str();
}

struct CSetting {
    uint32_t dpi;
    uint8_t factor;
    bool adjust;
};

// Renders the page and checks every rule's rows (in the middle of its run)
// against what it should cover; prints the table. Answers the failures.
int checkRules(const CSetting& c) {
    const double s = c.dpi / 72.0;
    const uint32_t width = uint32_t(std::lround(kPageWidth * s)), height = uint32_t(std::lround(kPageHeight * s));
    CRenderOptions o;
    o.process = gray();
    o.antiAlias = c.factor;
    o.scale = s;
    const CRendered out = render(rulePage(c.adjust), width, height, o);
    std::printf("rules at %u dpi, anti-alias factor %u, stroke adjustment %s\n", c.dpi, unsigned(c.factor),
                c.adjust ? "on" : "off");
    std::printf("  %-4s %-5s %-7s %-6s | %-30s | %s\n", "axis", "pt", "centre", "px", "GPU rows:coverage",
                "expected");
    int failures = 0;
    for (const CRule& r : rules()) {
        // A zero-width line is stroked with a pen of one super-sampled pixel.
        const double centre = r.centre * s, pen = r.width > 0 ? r.width * s : 1.0 / c.factor;
        const bool thin = c.factor == 1 && (r.width == 0 || (c.adjust && strokeIsThin(r.width, KPL::CTransformMatrix<double>(s, 0, 0, s, 0, 0))));
        const CExpected want = thin ? hairline(centre) : covering(centre - pen / 2, centre + pen / 2, c.factor);
        const uint32_t along = uint32_t(30 * s);
        std::map<int, double> got;
        for (int t = int(centre) - 5; t <= int(centre) + 5; ++t) {
            const uint32_t x = r.axis == Axis::kHorizontal ? along : uint32_t(t);
            const uint32_t y = r.axis == Axis::kHorizontal ? uint32_t(t) : along;
            const double v = 1.0 - out.sample(x, y, 0) / 255.0;
            if (v > 0.02) got[t] = v;
        }
        bool ok = true;
        std::set<int> seen;
        for (const auto& [row, v] : got) seen.insert(row);
        for (const auto& [row, v] : want.most) seen.insert(row);
        for (int row : seen) {
            const double g = got.count(row) ? got[row] : 0.0;
            const double lo = want.least.count(row) ? want.least.at(row) : 0.0;
            const double hi = want.most.count(row) ? want.most.at(row) : 0.0;
            if (g < lo - 0.02 || g > hi + 0.02) ok = false;
        }
        std::printf("  %-4s %-5.2f %-7.2f %-6.2f | %-30s | %s%s\n", r.axis == Axis::kHorizontal ? "h" : "v", r.width,
                    centre, pen, rowsText(got).c_str(), rowsText(want.most).c_str(), ok ? "" : "   <- differs");
        if (!ok) ++failures;
    }
    return failures;
}

}  // namespace

TEST(VornStrokeAdjust, ThinAdjustedRulesCoverOneRowAtFactorOne) {
    for (uint32_t dpi : {72u, 150u, 300u})
        EXPECT_EQ(checkRules({dpi, 1, true}), 0) << dpi << " dpi";
}

// Zero-width lines are hairlines with adjustment off too.
TEST(VornStrokeAdjust, UnadjustedRulesCoverEveryPixelTheyTouch) {
    for (uint32_t dpi : {72u, 150u})
        EXPECT_EQ(checkRules({dpi, 1, false}), 0) << dpi << " dpi";
}

TEST(VornStrokeAdjust, AntiAliasedRulesKeepTheirCoverageWithAdjustmentOn) {
    for (uint32_t dpi : {72u, 150u, 300u}) {
        EXPECT_EQ(checkRules({dpi, 4, true}), 0) << dpi << " dpi";
    }
    // At a factor above 1 the flag changes nothing.
    const double s = 150 / 72.0;
    const uint32_t width = uint32_t(std::lround(kPageWidth * s)), height = uint32_t(std::lround(kPageHeight * s));
    CRenderOptions o;
    o.process = gray();
    o.antiAlias = 4;
    o.scale = s;
    EXPECT_TRUE(samePixels(render(rulePage(true), width, height, o), render(rulePage(false), width, height, o)));
}

// A thin diagonal rule takes, along its major axis, only pixels its centre
// line crosses: one in each column of a shallow rule (each row of a steep
// one), two where the line steps into the next row. Without adjustment it
// takes pixels beside them too.
TEST(VornStrokeAdjust, ThinDiagonalRulesTakeOnlyThePixelsTheirCentreLineCrosses) {
    struct Case {
        const char* what;
        double x0, y0, x1, y1;  // points
    };
    const Case cases[] = {
        {"shallow, falling", 10, 10.3, 110, 41.1},
        {"shallow, rising", 10, 50.2, 110, 12.45},
        {"steep", 20.35, 5, 41.2, 55},
    };
    const double s = 150 / 72.0;
    for (const Case& c : cases) {
        for (bool adjust : {true, false}) {
            auto p = page(120, 60);
            char text[96];
            std::snprintf(text, sizeof text, "M %g,%g L %g,%g", c.x0, c.y0, c.x1, c.y1);
            auto node = stroked(pathGeometry(text), solid(gray(), {0}), 0.4);
            node->setStrokeAdjust(adjust);
            p->appendChild(node);
            CRenderOptions o;
            o.process = gray();
            o.scale = s;
            const CRendered out = render(p, uint32_t(std::lround(120 * s)), uint32_t(std::lround(60 * s)), o);
            // Walk the major axis; the minor one is u, v the major.
            const bool shallow = std::fabs(c.x1 - c.x0) > std::fabs(c.y1 - c.y0);
            const double u0 = (shallow ? c.y0 : c.x0) * s, u1 = (shallow ? c.y1 : c.x1) * s;
            const double v0 = (shallow ? c.x0 : c.y0) * s, v1 = (shallow ? c.x1 : c.y1) * s;
            const double slope = (u1 - u0) / (v1 - v0);
            int wrong = 0, thickest = 0, beside = 0;
            for (int v = int(std::min(v0, v1)) + 2; v < int(std::max(v0, v1)) - 2; ++v) {
                auto uAt = [&](double at) { return u0 + kNudge + slope * (at - kNudge - v0); };
                const double ua = uAt(v), ub = uAt(v + 1);
                const int lo = int(std::floor(std::min(ua, ub))), hi = int(std::floor(std::max(ua, ub)));
                std::vector<int> covered;
                for (int u = lo - 3; u <= hi + 3; ++u) {
                    const uint32_t x = uint32_t(shallow ? v : u), y = uint32_t(shallow ? u : v);
                    if (out.sample(x, y, 0) < 128) covered.push_back(u);
                }
                thickest = std::max(thickest, int(covered.size()));
                const bool inside = !covered.empty() && covered.front() >= lo && covered.back() <= hi;
                if (!inside) ++beside;
                if (adjust && !inside && ++wrong <= 3)
                    ADD_FAILURE() << c.what << ": " << covered.size() << " pixels at " << v << ", the centre line in "
                                  << lo << ".." << hi;
            }
            std::printf("diagonal %s, adjustment %s: at most %d pixels across, %d places off the centre line\n",
                        c.what, adjust ? "on" : "off", thickest, beside);
            if (adjust)
                EXPECT_EQ(wrong, 0) << c.what;
            else
                EXPECT_GT(beside, 0) << c.what;
        }
    }
}

// The renderer's shape cache keys a stroke by its node and matrix: an
// adjusted hairline made at factor 1 is not what a render at factor 4 under
// the same matrix gets back.
TEST(VornStrokeAdjust, HairlinesAreCachedApartFromTheStrokesTheyReplace) {
    auto p = rulePage(true);
    CRenderOptions aa;
    aa.process = gray();
    aa.antiAlias = 4;
    aa.scale = 2;  // its super-sampled pixels: 8 a point
    CRenderOptions one = aa;
    one.antiAlias = 1;
    one.scale = 8;
    shared_ptr<IVornRenderer> fresh = makeRenderer();
    const CRendered alone = render(*fresh, p, 660, 540, aa);
    shared_ptr<IVornRenderer> shared = makeRenderer();
    const CRendered hairlines = render(*shared, p, 2640, 2160, one);
    EXPECT_TRUE(samePixels(render(*shared, p, 660, 540, aa), alone));
    // And the other way round.
    EXPECT_TRUE(samePixels(render(*shared, p, 2640, 2160, one), hairlines));
    EXPECT_TRUE(samePixels(render(*fresh, p, 2640, 2160, one), hairlines));
}
