// Scan conversion of shape paths in both modes: the edge cases of the modes,
// the fill rules, dropout control, and polygons against point sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "domderivedimages.h"
#include "domspanshape.h"
#include "domtesthelpers.h"
#include "tulnshapes.h"

namespace KPL {
namespace {

using Poly = std::vector<std::pair<double, double>>;

struct Held {
    TulnShape* s;
    explicit Held(TulnShape* shape) : s(shape) {}
    ~Held() { releaseShapeRef(s); }
};

// Closed polygons as lines, figures apart.
TulnPath* pathOf(const std::vector<Poly>& polys) {
    TulnPath* path = makeTulnPath();
    for (const Poly& poly : polys) {
        if (path->count > 0) appendTulnPathSegment(path, 3);
        for (size_t i = 0; i < poly.size(); ++i) {
            const auto& a = poly[i];
            const auto& b = poly[(i + 1) % poly.size()];
            float* s = appendTulnPathSegment(path, 1);
            s[0] = float(a.first), s[1] = float(a.second), s[2] = float(b.first), s[3] = float(b.second);
        }
    }
    return path;
}

TulnShape* scan(const std::vector<Poly>& polys, int fillRule, int mode) {
    TulnPath* path = pathOf(polys);
    TulnShape* s = scanConvertTulnPath(path, fillRule, mode);
    releaseShapeRef(path);
    return s;
}

bool covered(const TulnShape* s, int x, int y) {
    for (int32_t i = 0; i + 1 < s->bandCount; ++i) {
        if (y < s->bands[i].y || y >= s->bands[i + 1].y) continue;
        for (int32_t k = 0; k + 1 < s->bands[i].n; k += 2)
            if (x >= s->bands[i].x[k] && x < s->bands[i].x[k + 1]) return true;
        return false;
    }
    return false;
}

std::string spans(const TulnShape* s) {
    std::string out;
    for (int32_t i = 0; i < s->bandCount; ++i) {
        out += (i ? " " : "") + std::to_string(s->bands[i].y) + ":";
        for (int32_t k = 0; k + 1 < s->bands[i].n; k += 2)
            out += "[" + std::to_string(s->bands[i].x[k]) + "," + std::to_string(s->bands[i].x[k + 1]) + ")";
    }
    return out;
}

Poly rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

TEST(ScanConvertTest, EmptyPathsAndFarPaths) {
    TulnPath* path = makeTulnPath();
    Held e(scanConvertTulnPath(path, 0, 0));
    EXPECT_TRUE(isTulnShapeEmpty(e.s));
    EXPECT_FALSE(path->boundsValid);
    releaseShapeRef(path);
    Held far(scan({rect(0, 600000, 10, 600010)}, 0, 0));
    EXPECT_TRUE(isTulnShapeEmpty(far.s));
    Held farCentre(scan({{{0, 600000}, {10, 600000}, {5, 600010}}}, 0, 1));
    EXPECT_TRUE(isTulnShapeEmpty(farCentre.s));
}

TEST(ScanConvertTest, RectanglesInBothModes) {
    Held inclusive(scan({rect(10.2, 5, 20, 8)}, 0, 0));
    EXPECT_EQ(spans(inclusive.s), "5:[10,20) 8:");
    EXPECT_EQ(inclusive.s->flags & 0x1200u, 0x1200u);
    Held point(scan({rect(7, 7, 7, 7)}, 0, 0));
    EXPECT_EQ(spans(point.s), "7:[7,8) 8:");
    Held centre(scan({rect(10.2, 5, 20, 8)}, 0, 1));
    EXPECT_EQ(spans(centre.s), "5:[10,20) 8:");
    EXPECT_EQ(centre.s->flags & 0x1a00u, 0xa00u);
    // A quadrilateral that is not a rectangle takes the general road.
    Held tilted(scan({{{0, 0}, {10, 1}, {10, 10}, {0, 10}}}, 0, 0));
    EXPECT_TRUE(covered(tilted.s, 5, 5));
    EXPECT_FALSE(covered(tilted.s, 5, -1));
}

TEST(ScanConvertTest, FillRules) {
    const std::vector<Poly> nested = {rect(0, 0, 30, 30), rect(10, 10, 20, 20)};
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Held nonZero(scan(nested, 0, mode)), evenOdd(scan(nested, 1, mode));
        EXPECT_TRUE(covered(nonZero.s, 15, 15));
        EXPECT_FALSE(covered(evenOdd.s, 15, 15));
        EXPECT_TRUE(covered(evenOdd.s, 5, 15));
        EXPECT_EQ(nonZero.s->origin, 0);
        EXPECT_EQ(evenOdd.s->origin, 1);
        // The inner square drawn the other way round cuts a hole either way.
        Poly reversed = nested[1];
        std::reverse(reversed.begin(), reversed.end());
        Held hole(scan({nested[0], reversed}, 0, mode));
        EXPECT_FALSE(covered(hole.s, 15, 15));
    }
}

TEST(ScanConvertTest, DropoutControlInCentreMode) {
    // A bar 0.05 high between two row centres, in a path under 50 pixels tall.
    const std::vector<Poly> bar = {rect(2, 5.6, 12, 5.65)};
    Held two(scan(bar, 0, 2)), one(scan(bar, 0, 1));
    EXPECT_FALSE(isTulnShapeEmpty(two.s));
    EXPECT_EQ(two.s->bandCount, 2);
    EXPECT_TRUE(isTulnShapeEmpty(one.s));
    // With a tall figure beside it, no column pass runs.
    Held tall(scan({rect(2, 5.6, 12, 5.65), rect(40, 0, 41, 60)}, 0, 2));
    EXPECT_FALSE(covered(tall.s, 6, 5));
    // A vertical bar 0.1 wide paints the pixel whose centre follows it, one
    // 0.4 wide the pixel whose centre is nearest its middle.
    Held thin(scan({rect(3.2, 0, 3.3, 80)}, 0, 1));
    EXPECT_TRUE(covered(thin.s, 3, 40));
    EXPECT_FALSE(covered(thin.s, 2, 40));
    EXPECT_FALSE(covered(thin.s, 4, 40));
    Held wider(scan({rect(3.7, 0, 4.1, 80)}, 0, 1));
    EXPECT_TRUE(covered(wider.s, 3, 40));
    EXPECT_FALSE(covered(wider.s, 4, 40));
    // Inclusive mode keeps thin features without any pass.
    Held line(scan({rect(2, 5.6, 12, 5.65)}, 0, 0));
    EXPECT_FALSE(isTulnShapeEmpty(line.s));
}

// Point sampling with a margin: pixels whose centre lies well inside are
// covered, pixels well outside are not, in both modes and both rules.
TEST(ScanConvertTest, TallSlopedEdgesKeepTheirPlace) {
    // A band 8 pixels wide whose ends lie far above and below (inside the
    // scanner's reach of 500000 pixels and beyond it): near row 0 it covers
    // what its exact edges cover, not a place the rounded slope drifted to
    // (by whole rows a slope rounded to 1/4096 pixel put the left edge 2
    // pixels off at 95000 rows, 44 at 380000 and 49 at 700000).
    for (double far : {95000.0, 380000.0, 700000.0}) {
        const double x0 = 46966.7, y0 = -far, x1 = -45525.3, y1 = far;
        const Poly band = {{x0, y0}, {x0 + 8, y0}, {x1 + 8, y1}, {x1, y1}};
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::to_string(far) + " mode " + std::to_string(mode));
            Held s(scan({band}, 0, mode));
            ASSERT_TRUE(s.s);
            for (int y = 0; y < 4; ++y) {
                const double left = x0 + (x1 - x0) * (y + 0.5 - y0) / (y1 - y0);
                const int l = int(std::floor(left));
                EXPECT_FALSE(covered(s.s, l - 2, y)) << "row " << y;
                EXPECT_TRUE(covered(s.s, l + 2, y)) << "row " << y;
                EXPECT_TRUE(covered(s.s, l + 6, y)) << "row " << y;
                EXPECT_FALSE(covered(s.s, l + 10, y)) << "row " << y;
            }
        }
    }
}

TEST(ScanConvertTest, PolygonsAgainstSampling) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> coord(-40, 140);
    for (int trial = 0; trial < 60; ++trial) {
        Poly poly;
        const int n = 3 + trial % 7;
        for (int i = 0; i < n; ++i) poly.push_back({coord(rng), coord(rng)});
        for (int rule : {0, 1}) {
            auto wind = [&](double px, double py) {
                int w = 0;
                for (int i = 0; i < n; ++i) {
                    auto a = poly[size_t(i)], b = poly[size_t((i + 1) % n)];
                    const double cross = (b.first - a.first) * (py - a.second) - (px - a.first) * (b.second - a.second);
                    if (a.second <= py) {
                        if (b.second > py && cross > 0) ++w;
                    } else if (b.second <= py && cross < 0) {
                        --w;
                    }
                }
                return rule == 0 ? w != 0 : (w & 1) != 0;
            };
            auto distanceToEdges = [&](double px, double py) {
                double best = INFINITY;
                for (int i = 0; i < n; ++i) {
                    auto a = poly[size_t(i)], b = poly[size_t((i + 1) % n)];
                    const double dx = b.first - a.first, dy = b.second - a.second, len = dx * dx + dy * dy;
                    double t = len > 0 ? ((px - a.first) * dx + (py - a.second) * dy) / len : 0;
                    t = std::clamp(t, 0.0, 1.0);
                    best = std::min(best, std::hypot(px - a.first - t * dx, py - a.second - t * dy));
                }
                return best;
            };
            for (int mode : {0, 1}) {
                Held s(scan({poly}, rule, mode));
                ASSERT_TRUE(s.s);
                for (int y = -45; y < 145; y += 3)
                    for (int x = -45; x < 145; x += 3) {
                        const double cx = x + 0.5, cy = y + 0.5;
                        if (distanceToEdges(cx, cy) < 1.5) continue;
                        ASSERT_EQ(covered(s.s, x, y), wind(cx, cy))
                            << "trial " << trial << " rule " << rule << " mode " << mode << " at " << x << "," << y;
                    }
            }
        }
    }
}

// A single figure whose direction in y turns twice (one top, one bottom)
// goes by the two-slot builder: its long sides run row by row by their steps
// alone, so each side keeps the pixel column its line passes through up to
// the vertex. A path of two figures never goes that way, even when each is
// such a figure: there the end limits of the edge cut the column short.
TEST(ScanConvertTest, SingleMonotoneFiguresKeepTheirOutlinePixels) {
    const Poly triangle = {{112.239687, 9.668457}, {101.563625, 41.244279}, {109.816475, -60.085464}};
    const Poly far = rect(500, 500, 510, 510);
    // The right side from the top vertex to (112.24, 9.67) lies in column 112 from row 3 on.
    const struct {
        std::vector<Poly> figures;
        const char* rows3to9;
    } cases[] = {
        {{triangle}, "3:[104,113) 10:"},
        // Two figures go by the general builder, whose two active records
        // step their rows alone while no record starts: the same pixels.
        {{triangle, far}, "3:[104,113) 10:"},
    };
    for (const auto& c : cases)
        for (int rule : {0, 1}) {
            Held s(scan(c.figures, rule, 0));
            ASSERT_TRUE(s.s);
            const std::string all = spans(s.s);
            EXPECT_NE(all.find(c.rows3to9), std::string::npos) << c.figures.size() << " figures: " << all;
            EXPECT_EQ(s.s->origin, rule);
        }
    // Every band of the single figure holds one span: flagged so, and one band of one span a rectangle.
    Held one(scan({triangle}, 0, 0));
    EXPECT_EQ(one.s->flags & (kTulnShapeOneSpan | kTulnShapeRectangle), kTulnShapeOneSpan);
}

// Many figures starting in one row: their records are sorted by insertion
// up to 20 and by halves merged above, kept 24 to a block, and two records
// alone step their rows by themselves. In centre mode together they cover
// what each covers alone; in inclusive mode at least the pixels whose centres
// they hold and at most what each alone covers (a figure alone goes by the
// monotone builder, whose rows ignore the narrowed ends).
TEST(ScanConvertTest, ManyRecordsInOneRowCoverWhatEachCoversAlone) {
    for (int count : {1, 2, 10, 11, 13, 30}) {
        std::vector<Poly> figures;
        for (int i = 0; i < count; ++i) {
            // Slanted bars of differing heights, some starting lower.
            const double x = 10.0 * i + 0.3, top = (i % 3 == 2) ? 4.6 : 0.2, bottom = 9.7 + (i % 4) * 3.1;
            figures.push_back({{x, top}, {x + 4.2, top}, {x + 5.9, bottom}, {x + 1.7, bottom}});
        }
        for (int rule : {0, 1}) {
            SCOPED_TRACE(std::to_string(count) + " figures, rule " + std::to_string(rule));
            Held centre(scan(figures, rule, 1)), inclusive(scan(figures, rule, 0));
            ASSERT_TRUE(centre.s && inclusive.s);
            std::vector<Held*> alone;
            for (const Poly& f : figures) {
                alone.push_back(new Held(scan({f}, rule, 1)));
                alone.push_back(new Held(scan({f}, rule, 0)));
            }
            int centreMismatches = 0, inclusiveMismatches = 0;
            for (int y = -2; y < 24; ++y)
                for (int x = -2; x < 10 * count + 8; ++x) {
                    bool anyCentre = false, anyInclusive = false;
                    for (size_t k = 0; k < alone.size(); k += 2) {
                        anyCentre = anyCentre || covered(alone[k]->s, x, y);
                        anyInclusive = anyInclusive || covered(alone[k + 1]->s, x, y);
                    }
                    if (anyCentre != covered(centre.s, x, y)) ++centreMismatches;
                    const bool in = covered(inclusive.s, x, y);
                    if ((covered(centre.s, x, y) && !in) || (in && !anyInclusive)) ++inclusiveMismatches;
                }
            EXPECT_EQ(centreMismatches, 0) << spans(centre.s);
            EXPECT_EQ(inclusiveMismatches, 0) << spans(inclusive.s);
            for (Held* h : alone) delete h;
        }
    }
}

TEST(ScanConvertTest, CurvesAndExtremes) {
    // A disk of radius 100 from four cubics.
    const double k = 0.5522847498 * 100;
    TulnPath* path = makeTulnPath();
    const float c[4][8] = {
        {200, 100, 200, float(100 + k), float(100 + k), 200, 100, 200},
        {100, 200, float(100 - k), 200, 0, float(100 + k), 0, 100},
        {0, 100, 0, float(100 - k), float(100 - k), 0, 100, 0},
        {100, 0, float(100 + k), 0, 200, float(100 - k), 200, 100},
    };
    for (const auto& q : c) {
        float* s = appendTulnPathSegment(path, 2);
        std::copy(q, q + 8, s);
    }
    for (int mode : {0, 1}) {
        Held disk(scanConvertTulnPath(path, 0, mode));
        for (int y = 0; y < 200; y += 2)
            for (int x = 0; x < 200; x += 2) {
                const double r = std::hypot(x + 0.5 - 100, y + 0.5 - 100);
                if (std::fabs(r - 100) < 1.5) continue;
                ASSERT_EQ(covered(disk.s, x, y), r < 100) << x << "," << y;
            }
    }
    releaseShapeRef(path);
    // Far beyond the reach of fixed point on one side only: still right near the origin.
    Held huge(scan({{{-1e7, 0}, {1e7, 0}, {0, 1e7}}}, 0, 0));
    ASSERT_TRUE(huge.s);
    EXPECT_TRUE(covered(huge.s, 5, 5));
    EXPECT_TRUE(covered(huge.s, -500, 100));
    EXPECT_FALSE(covered(huge.s, 5, -5));
    // Coordinates that are no numbers are passed over.
    Held nan(scan({{{0, 0}, {NAN, 5}, {10, 10}}}, 0, 0));
    EXPECT_TRUE(nan.s);
}

TEST(ScanConvertTest, PathSlotsGrowInSteps) {
    TulnPath* path = makeTulnPath();
    EXPECT_EQ(appendTulnPathSegment(path, 3) != nullptr, true);
    EXPECT_EQ(path->count, 0);  // no separator in front
    appendTulnPathSegment(path, 1);
    EXPECT_EQ(path->capacity, 20);
    while (path->count < 200) appendTulnPathSegment(path, 1);
    appendTulnPathSegment(path, 2);
    EXPECT_EQ(path->capacity, 400);
    EXPECT_EQ(path->kinds[200], 2);
    EXPECT_EQ(path->kinds[201], 2);
    EXPECT_EQ(path->kinds[0], 1);
    releaseShapeRef(path);
}

// A long path (a stroke outline of many dashes) is not copied again for
// every 200 slots: past 20000 the capacity grows by a quarter.
TEST(ScanConvertTest, LongPathsGrowByAQuarter) {
    TulnPath* path = makeTulnPath();
    int resizes = 0;
    for (int32_t last = 0; path->count < 1000000;) {
        ASSERT_NE(appendTulnPathSegment(path, 1), nullptr);
        if (path->capacity != last) ++resizes, last = path->capacity;
        if (path->count == 20000) {
            EXPECT_EQ(path->capacity, 20000);
        }
    }
    EXPECT_LT(resizes, 160);
    EXPECT_LE(path->capacity, 1250000);
    releaseShapeRef(path);
}

}  // namespace
}  // namespace KPL

// The compact and rectangle writers: what each element appends, the
// separators between figures, and the failures that stop the walk.
namespace KPL {
namespace {

std::string slotsOf(const TulnPath* p) {
    std::string out;
    for (int32_t i = 0; i < p->count; ++i) {
        const int kind = p->kinds[i];
        out += (i ? " " : "") + std::to_string(kind);
        if (kind == 3) continue;
        out += "(";
        for (int k = 0; k < (kind == 2 ? 8 : 4); ++k) {
            const float v = p->points[size_t(i) * 4 + k];
            out += (k ? "," : "") + std::to_string(int(std::lround(v)));
        }
        out += ")";
        if (kind == 2) ++i;
    }
    return out;
}

TEST(ShapePathWriters, CompactGeometryElements) {
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
    struct E {
        int32_t type;
        double x, y;
    };
    struct Case {
        std::vector<E> elements;
        double scale;
        bool ok;
        const char* slots;
    } cases[] = {
        // A move after a move opens no figure.
        {{{0, 0, 0}, {0, 1, 1}, {2, 5, 5}}, 1, true, "1(1,1,5,5)"},
        // A close ends the figure: the next line starts at its start after a separator.
        {{{0, 0, 0}, {2, 4, 0}, {1, 0, 0}, {2, 0, 4}}, 1, true, "1(0,0,4,0) 3 1(0,0,0,4)"},
        // The quadratic (0,0) (3,3) (6,0) is the cubic (0,0) (2,2) (4,2) (6,0), scaled point by point.
        {{{0, 0, 0}, {4, 3, 3}, {4, 6, 0}}, 1, true, "2(0,0,2,2,4,2,6,0)"},
        {{{0, 0, 0}, {4, 3, 3}, {4, 6, 0}}, 10, true, "2(0,0,20,20,40,20,60,0)"},
        {{{0, 0, 0}, {3, 1, 2}, {3, 3, 4}, {3, 5, 6}, {6, 0, 0}}, 1, true, "2(0,0,1,2,3,4,5,6)"},
        // An end element anywhere but last fails after what came before it.
        {{{0, 0, 0}, {2, 1, 0}, {6, 0, 0}, {2, 2, 0}}, 1, false, "1(0,0,1,0)"},
        {{{0, 0, 0}, {3, 1, 1}, {3, 2, 2}}, 1, false, ""},
        {{{0, 0, 0}, {4, 1, 1}}, 1, false, ""},
        {{{0, 0, 0}, {9, 1, 1}}, 1, false, ""},
    };
    for (const Case& c : cases) {
        CDOMPointsListPathGeometryData g;
        for (const E& e : c.elements) {
            CDOMPointsListElement el;
            el.type = e.type;
            el.x = e.x;
            el.y = e.y;
            g.elements.push_back(el);
        }
        TulnPath* path = makeTulnPath();
        const CTransformMatrix<double> m(c.scale, 0, 0, c.scale, 0, 0);
        EXPECT_EQ(appendPointsListGeometryToTulnPath(factory.get(), g, m, path), c.ok) << c.slots;
        EXPECT_EQ(slotsOf(path), c.slots);
        releaseShapeRef(path);
    }
    TulnPath* path = makeTulnPath();
    EXPECT_FALSE(appendPointsListGeometryToTulnPath(nullptr, CDOMPointsListPathGeometryData(), {}, path));
    releaseShapeRef(path);
}

TEST(ShapePathWriters, RectanglesInBothOrientationsAfterASeparator) {
    for (bool horizontal : {false, true}) {
        CDOMRectPathGeometryData g;
        g.corner0 = {1, 2};
        g.corner1 = {5, 7};
        g.firstEdgeHorizontal = horizontal;
        TulnPath* path = makeTulnPath();
        ASSERT_TRUE(appendRectPathGeometryToTulnPath(g, {}, path));
        ASSERT_TRUE(appendRectPathGeometryToTulnPath(g, CTransformMatrix<double>(2, 0, 0, 2, 0, 0), path));
        EXPECT_EQ(slotsOf(path), horizontal ? "1(1,2,5,2) 1(5,2,5,7) 1(5,7,1,7) 1(1,7,1,2) 3 "
                                              "1(2,4,10,4) 1(10,4,10,14) 1(10,14,2,14) 1(2,14,2,4)"
                                            : "1(1,2,1,7) 1(1,7,5,7) 1(5,7,5,2) 1(5,2,1,2) 3 "
                                              "1(2,4,2,14) 1(2,14,10,14) 1(10,14,10,4) 1(10,4,2,4)");
        releaseShapeRef(path);
    }
}

}  // namespace
}  // namespace KPL

namespace KPL {
namespace {

shared_ptr<IDOMImage> trivialImage(IKPLClassFactory* f, const shared_ptr<IDOMColorSpace>& space, uint16_t w,
                                   uint16_t h, uint8_t bits, const std::vector<uint8_t>& samples,
                                   int32_t extra = eImageExtraChannelNone) {
    const uint32_t rowBytes = uint32_t(samples.size() / h);
    return IDOMTrivialImage::create(f, space, w, h, rowBytes, bits, samples.data(), samples.size(), extra, eDITNone);
}

// The samples whose one-bit value is 0, equal rows joined into a band.
TEST(ShapeFromImage, DarkSamplesInBands) {
    auto f = test::makeFactory();
    auto gray = IDOMColorSpaceDeviceGray::create(f.get());
    struct CCase {
        const char* name;
        uint16_t w, h;
        uint8_t bits;
        std::vector<uint8_t> samples;
        const char* bands;
        bool rectangle;
    } cases[] = {
        {"eight-bit gray scaled to one bit", 5, 1, 8, {0, 230, 0, 0, 255}, "0:[0,1)[2,4) 1:", false},
        {"identical rows: the first and the last", 9, 3, 1, {0x0F, 0x7F, 0x0F, 0x7F, 0x0F, 0x7F},
         "0:[0,4)[8,9) 2:[0,4)[8,9) 3:",
         false},
        {"one row of one run", 8, 1, 1, {0xC3}, "0:[2,6) 1:", true},
        {"four rows, then six empty", 8, 10, 1, {0x7F, 0x3F, 0x1F, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "0:[0,1) 1:[0,2) 2:[0,3) 3:[0,4) 4: 9:", false},
        {"runs over whole bytes", 24, 1, 1, {0xFE, 0x00, 0x01}, "0:[7,23) 1:", true},
        {"nothing dark", 8, 2, 1, {0xFF, 0xFF}, "", false},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        Held s(makeShapeFromImage(f.get(), trivialImage(f.get(), gray, c.w, c.h, c.bits, c.samples)));
        ASSERT_NE(s.s, nullptr);
        if (!*c.bands) {
            EXPECT_TRUE(isTulnShapeEmpty(s.s));
            continue;
        }
        EXPECT_EQ(spans(s.s), c.bands);
        EXPECT_EQ((s.s->flags & kTulnShapeRectangle) != 0, c.rectangle);
    }
    // An empty band stays a gap, not the end: the row after it is covered.
    Held gap(makeShapeFromImage(f.get(), trivialImage(f.get(), gray, 8, 3, 1, {0x7F, 0xFF, 0x7F})));
    EXPECT_TRUE(covered(gap.s, 0, 0));
    EXPECT_FALSE(covered(gap.s, 0, 1));
    EXPECT_TRUE(covered(gap.s, 0, 2));
    EXPECT_EQ(getTulnShapeBounds(gap.s), RectTmpl<int32_t>(0, 0, 1, 3));
}

TEST(ShapeFromImage, OnlySingleChannelImages) {
    auto f = test::makeFactory();
    auto rgb = IDOMColorSpaceDeviceRGB::create(f.get());
    auto gray = IDOMColorSpaceDeviceGray::create(f.get());
    EXPECT_EQ(makeShapeFromImage(f.get(), trivialImage(f.get(), rgb, 1, 1, 8, {0, 0, 0})), nullptr);
    EXPECT_EQ(makeShapeFromImage(f.get(), trivialImage(f.get(), gray, 1, 1, 8, {0, 255}, eImageExtraChannelAlpha)),
              nullptr);
    EXPECT_EQ(makeShapeFromImage(f.get(), nullptr), nullptr);
}

}  // namespace
}  // namespace KPL
