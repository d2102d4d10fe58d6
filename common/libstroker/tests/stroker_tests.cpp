// The stroker: the outline of stroked segments for each cap and join, dashes
// with their offsets, closed rings, unstroked segments and the front end's
// checks. Outlines are checked by sampling points against their fill.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "domstroker.h"
#include "domtesthelpers.h"
#include "strokercore.h"

namespace KPL::test {
namespace {

using Pt = PointTmpl<double>;
using M = CTransformMatrix<double>;

// The figures of a geometry as closed polygons (curves sampled finely), in
// the geometry's transformed space.
std::vector<std::vector<Pt>> polygons(const shared_ptr<IDOMPathGeometry>& g) {
    std::vector<std::vector<Pt>> out;
    const M& m = g->getTransform();
    for (const shared_ptr<IDOMPathFigure>& f : g->getFigures()) {
        std::vector<Pt> poly{m.transform(f->getStartPoint())};
        Pt cur = f->getStartPoint();
        for (const shared_ptr<IDOMPathSegment>& s : f->getSegments()) {
            if (auto* l = dynamic_cast<IDOMPolyLineSegment*>(s.get())) {
                for (const Pt& p : l->getPoints()) poly.push_back(m.transform(cur = p));
            } else if (auto* c = dynamic_cast<IDOMPolyBezierSegment*>(s.get())) {
                const DOMPointVector& p = c->getPoints();
                for (uint32_t i = 0; i + 2 < p.size(); i += 3) {
                    for (int k = 1; k <= 32; ++k) {
                        const double t = k / 32.0, u = 1 - t;
                        poly.push_back(m.transform({u * u * u * cur.x + 3 * u * u * t * p[i].x +
                                                        3 * u * t * t * p[i + 1].x + t * t * t * p[i + 2].x,
                                                    u * u * u * cur.y + 3 * u * u * t * p[i].y +
                                                        3 * u * t * t * p[i + 1].y + t * t * t * p[i + 2].y}));
                    }
                    cur = p[i + 2];
                }
            } else {
                ADD_FAILURE() << "the outline holds only poly-lines and poly-Beziers";
            }
        }
        out.push_back(poly);
    }
    return out;
}

int winding(const std::vector<std::vector<Pt>>& polys, const Pt& p) {
    int w = 0;
    for (const auto& poly : polys) {
        for (size_t i = 0; i < poly.size(); ++i) {
            const Pt& a = poly[i];
            const Pt& b = poly[(i + 1) % poly.size()];
            if (a.y <= p.y) {
                if (b.y > p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) > 0) ++w;
            } else if (b.y <= p.y && (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y) < 0) {
                --w;
            }
        }
    }
    return w;
}

struct Probe {
    Pt p;
    bool inside;
};

class StrokerTest : public DOMTest {
protected:
    shared_ptr<IDOMPathGeometry> path(const char* text) {
        return IDOMPathGeometry::createFromAbbreviatedSyntax(f(), text, {});
    }
    shared_ptr<IDOMPathGeometry> stroke(const char* text, double thickness, int32_t join, int32_t cap,
                                        double miterLimit = 10, int32_t miterStyle = 0, DOMDashArray dashes = {},
                                        double offset = 0, int32_t dashCap = 0, const M& m = {}) {
        shared_ptr<IDOMPathGeometry> out;
        EXPECT_TRUE(generateStrokeGeometry(out, path(text), m, thickness, miterLimit, miterStyle, offset, dashes, join,
                                           cap, cap, dashCap, f()));
        return out;
    }
    void check(const shared_ptr<IDOMPathGeometry>& g, std::initializer_list<Probe> probes) {
        ASSERT_TRUE(g);
        const auto polys = polygons(g);
        for (const Probe& pr : probes)
            EXPECT_EQ(winding(polys, pr.p) != 0, pr.inside) << "at " << pr.p.x << "," << pr.p.y;
    }
};

TEST_F(StrokerTest, CapsOfAStrokedSegment) {
    // A horizontal segment from (0,0) to (100,0), 10 wide.
    struct Case {
        const char* what;
        int32_t cap;
        std::initializer_list<Probe> probes;
    };
    const Case cases[] = {
        {"flat", eDOMLineCapFlat, {{{2, 0}, true}, {{2, 4.9}, true}, {{2, 5.1}, false}, {{-1, 0}, false},
                                   {{101, 0}, false}, {{98, 0}, true}}},
        {"square", eDOMLineCapSquare, {{{-4, 0}, true}, {{-4, 4.5}, true}, {{-6, 0}, false}, {{104, -4}, true},
                                       {{106, 0}, false}}},
        {"round", eDOMLineCapRound, {{{-4.5, 0}, true}, {{-3, 3}, true}, {{-4, 4}, false}, {{-5.5, 0}, false},
                                     {{104.5, 0}, true}, {{104, 4}, false}}},
        {"triangle", eDOMLineCapTriangle, {{{-4, 0}, true}, {{-4, 2}, false}, {{-2, 2}, true}, {{-6, 0}, false},
                                           {{104, 0}, true}, {{104, 1.5}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMPathGeometry> g = stroke("M 0,0 L 100,0", 10, eDOMLineJoinMiter, c.cap);
        EXPECT_EQ(g->getFillRule(), eDOMFillNonZero);
        EXPECT_EQ(g->getNumFigures(), 1u);  // an open stroke is one outline
        check(g, c.probes);
    }
    // An unknown cap strokes flat.
    check(stroke("M 0,0 L 100,0", 10, eDOMLineJoinMiter, 9), {{{-1, 0}, false}, {{1, 0}, true}});
}

TEST_F(StrokerTest, JoinsOfATurn) {
    // Right, then down: the outer corner is at (105, -5).
    struct Case {
        const char* what;
        int32_t join;
        double limit;
        int32_t style;
        std::initializer_list<Probe> probes;
    };
    const Case cases[] = {
        {"miter", eDOMLineJoinMiter, 10, 0, {{{104, -4}, true}, {{104.9, -4.9}, true}, {{50, -4}, true},
                                             {{106, -6}, false}}},
        {"bevel", eDOMLineJoinBevel, 10, 0, {{{102, -2}, true}, {{104, -4}, false}, {{104.5, 0}, true}}},
        {"round", eDOMLineJoinRound, 10, 0, {{{103.4, -3.4}, true}, {{104, -4}, false}, {{100, -4.9}, true}}},
        // Past the limit (1.2 x 5 = 6 from the vertex): clipped there, or bevelled.
        {"clipped miter", eDOMLineJoinMiter, 1.2, 0, {{{103.8, -3.8}, true}, {{104.6, -4.6}, false},
                                                      {{103, -3}, true}}},
        {"bevelled miter", eDOMLineJoinMiter, 1.2, 1, {{{102, -2}, true}, {{103, -3}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        check(stroke("M 0,0 L 100,0 L 100,100", 10, c.join, eDOMLineCapFlat, c.limit, c.style), c.probes);
    }
    // The inner side of the turn is covered too.
    check(stroke("M 0,0 L 100,0 L 100,100", 10, eDOMLineJoinMiter, 0), {{{96, 4}, true}, {{94, 6}, false}});
}

TEST_F(StrokerTest, DashesWithOffsets) {
    // Dash values and offsets are multiples of the thickness (5 here).
    struct Case {
        const char* what;
        DOMDashArray dashes;
        double offset;
        std::initializer_list<double> on, off;
    };
    const Case cases[] = {
        {"even pattern", {2, 2}, 0, {1, 9, 21, 41}, {11, 19, 31}},
        {"offset into the first dash", {2, 2}, 1, {2, 16, 24}, {6, 14, 26}},
        {"negative offset wraps", {2, 2}, -1, {6, 14, 26}, {2, 16, 24}},
        {"odd pattern swaps on and off", {2}, 0, {1, 9, 21}, {11, 19, 31}},
        {"uneven", {1, 3}, 0, {1, 4, 21, 24}, {6, 14, 26}},
        {"large offset is reduced", {2, 2}, 1e6 + 1, {2, 16}, {6, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMPathGeometry> g = stroke("M 0,0 L 100,0", 5, eDOMLineJoinMiter, 0, 10, 0, c.dashes, c.offset);
        const auto polys = polygons(g);
        for (double x : c.on) EXPECT_NE(winding(polys, {x, 0}), 0) << x;
        for (double x : c.off) EXPECT_EQ(winding(polys, {x, 0}), 0) << x;
    }
    // Dashes of nothing but zeros and negatives stroke solid.
    shared_ptr<IDOMPathGeometry> solid = stroke("M 0,0 L 100,0", 5, 0, 0, 10, 0, {0, -2});
    EXPECT_EQ(solid->getNumFigures(), 1u);
    check(solid, {{{50, 0}, true}});
    // Zero-length dashes with round caps are dots along the path.
    shared_ptr<IDOMPathGeometry> dots =
        stroke("M 0,0 L 100,0", 4, 0, eDOMLineCapRound, 10, 0, {0, 5}, 0, eDOMLineCapRound);
    check(dots, {{{0, 0}, true}, {{20, 1.5}, true}, {{20, -1.5}, true}, {{10, 0}, false}, {{21.9, 0}, true},
                 {{22.5, 0}, false}});
    EXPECT_GE(dots->getNumFigures(), 5u);
}

TEST_F(StrokerTest, ClosedFiguresAreRings) {
    shared_ptr<IDOMPathGeometry> g = stroke("M 0,0 L 100,0 L 100,100 L 0,100 Z", 10, eDOMLineJoinMiter, 0);
    EXPECT_EQ(g->getNumFigures(), 2u);
    check(g, {{{50, 50}, false}, {{0, 50}, true}, {{-4, -4}, true}, {{50, -4}, true}, {{104, 104}, true},
              {{50, 6}, false}});
    // A closed dashed square whose pattern starts and ends in a dash joins the
    // last dash to the first; one that ends in a gap caps its first dash.
    shared_ptr<IDOMPathGeometry> joined =
        stroke("M 0,0 L 100,0 L 100,100 L 0,100 Z", 10, eDOMLineJoinMiter, 0, 10, 0, {5, 5}, 2.5);
    check(joined, {{{-4, -4}, true}, {{20, 0}, true}, {{50, 0}, false}, {{0, 10}, true}});
    shared_ptr<IDOMPathGeometry> capped =
        stroke("M 0,0 L 100,0 L 100,100 L 0,100 Z", 10, eDOMLineJoinMiter, 0, 10, 0, {5, 5});
    check(capped, {{{-4, -4}, false}, {{2, -4}, true}, {{25, 0}, true}, {{75, 0}, false}, {{0, 10}, false}});
    // A zero-length closed figure is a round dot; an open one takes its caps.
    check(stroke("M 5,5 L 5,5 Z", 4, eDOMLineJoinMiter, eDOMLineCapFlat), {{{5, 6.5}, true}, {{6.5, 6.5}, false}});
    // A figure without segments strokes nothing.
    EXPECT_EQ(stroke("M 5,5 Z", 4, eDOMLineJoinMiter, eDOMLineCapRound)->getNumFigures(), 0u);
    check(stroke("M 5,5 L 5,5", 4, eDOMLineJoinMiter, eDOMLineCapSquare), {{{6.8, 6.8}, true}, {{7.5, 5}, false}});
    shared_ptr<IDOMPathGeometry> nothing = stroke("M 5,5 L 5,5", 4, eDOMLineJoinMiter, eDOMLineCapFlat);
    EXPECT_EQ(nothing->getNumFigures(), 0u);
}

TEST_F(StrokerTest, CurvesAndUnstrokedSegments) {
    // A semicircle of radius 50 stroked 10 wide.
    shared_ptr<IDOMPathGeometry> arc = stroke("M 0,0 A 50,50 0 0 1 100,0", 10, eDOMLineJoinMiter, 0);
    check(arc, {{{50, -50}, true}, {{50, -54}, true}, {{50, -56}, false}, {{50, -44}, false}, {{50, 0}, false}});
    // An unstroked segment breaks the stroke.
    shared_ptr<IDOMPathGeometryBuilder> b = IDOMPathGeometryBuilder::create(f());
    b->moveTo({0, 0}, true);
    b->lineTo({40, 0}, true, true);
    b->lineTo({60, 0}, true, false);
    b->lineTo({100, 0}, true, true);
    shared_ptr<IDOMPathGeometry> g, out;
    b->createGeometry(g, f(), 0, false, {});
    EXPECT_TRUE(geometryHasUnstrokedSegments(g));
    ASSERT_TRUE(generateStrokeGeometry(out, g, {}, 10, 10, 0, 0, {}, 0, 0, 0, 0, f()));
    check(out, {{{20, 0}, true}, {{50, 0}, false}, {{80, 0}, true}});
    EXPECT_FALSE(geometryHasUnstrokedSegments(path("M 0,0 L 1,1")));
}

TEST_F(StrokerTest, ScaleHairlinesAndTheResultForm) {
    // Stroked at device precision, handed back in the geometry's space.
    shared_ptr<IDOMPathGeometry> g = stroke("M 0,0 L 100,0", 10, 0, 0, 10, 0, {}, 0, 0, M(4, 0, 0, 4, 0, 0));
    EXPECT_EQ(g->getTransform(), M(0.25, 0, 0, 0.25, 0, 0));
    check(g, {{{50, 4.9}, true}, {{50, 5.1}, false}});
    for (const auto& fig : g->getFigures())
        for (const auto& s : fig->getSegments()) EXPECT_TRUE(getPathSegmentType(s.get()) == 2 || getPathSegmentType(s.get()) == 3);
    // Thickness 0: a hairline one device unit wide.
    shared_ptr<IDOMPathGeometry> hair = stroke("M 0,0 L 100,0", 0, 0, 0, 10, 0, {}, 0, 0, M(4, 0, 0, 4, 0, 0));
    RectTmpl<double> r;
    hair->getBounds(r, true);
    EXPECT_NEAR(r.height, 0.25, 1e-9);
    // Refusals.
    shared_ptr<IDOMPathGeometry> out;
    EXPECT_FALSE(generateStrokeGeometry(out, path("M 0,0 L 1,1"), {}, 1, 10, 0, 0, {}, 0, 0, 0, 0, nullptr));
    EXPECT_FALSE(generateStrokeGeometry(out, path("M 0,0 L 1,1"), {}, NAN, 10, 0, 0, {}, 0, 0, 0, 0, f()));
    EXPECT_FALSE(generateStrokeGeometry(out, path("M 0,0 L 1e308,1"), M(1e10, 0, 0, 1e10, 0, 0), 1, 10, 0, 0, {}, 0,
                                        0, 0, 0, f()));
    // Tiny dashes along a long path, which would cross more than 2^19 dash
    // boundaries, stroke solid (at once, not after the bound's dashes).
    ASSERT_TRUE(generateStrokeGeometry(out, path("M 0,0 L 1e9,0"), {}, 1, 10, 0, 0, {1e-3, 1e-3}, 0, 0, 0, 0, f()));
    EXPECT_EQ(out->getNumFigures(), 1u);
    out->getBounds(r, true);
    EXPECT_NEAR(r.width, 1e9, 1);
    // A dash array past the core's 16-bit count keeps its first 65,534
    // values (once the stroke failed): 70,000 of 1 give a line of 100 its
    // fifty dashes.
    DOMDashArray many(70000);
    for (uint32_t i = 0; i < many.size(); ++i) many[i] = 1;
    ASSERT_TRUE(generateStrokeGeometry(out, path("M 0,0 L 100,0"), {}, 1, 10, 0, 0, many, 0, 0, 0, 0, f()));
    EXPECT_EQ(out->getNumFigures(), 50u);
}

TEST_F(StrokerTest, StrokesWiderThanTheirSegmentsCoverTheirWholeArea) {
    // 150 wide over a 20 x 10 rectangle and over a peak 40 wide: every point
    // within 75 of the path's segments is painted, whatever the join (the
    // inner sides of the joins once cancelled the overlap and left holes).
    struct Case {
        const char* what;
        const char* path;
        std::initializer_list<Probe> probes;
    };
    const Case cases[] = {
        {"closed rectangle", "M 0,0 L 20,0 L 20,10 L 0,10 Z",
         {{{10, 5}, true}, {{40, 5}, true}, {{10, 35}, true}, {{-30, -20}, true}, {{10, 85}, false},
          {{100, 5}, false}}},
        {"open peak", "M 0,0 L 20,40 L 40,0",
         {{{20, 10}, true}, {{20, 0}, true}, {{20, 30}, true}, {{0, 0}, true}, {{-100, 0}, false}}},
    };
    for (const Case& c : cases)
        for (int32_t join : {eDOMLineJoinMiter, eDOMLineJoinBevel, eDOMLineJoinRound}) {
            SCOPED_TRACE(std::string(c.what) + " join " + std::to_string(join));
            check(stroke(c.path, 150, join, eDOMLineCapFlat), c.probes);
        }
}

TEST_F(StrokerTest, HairlineDashesAreLengthsOfThePathsSpace) {
    // A hairline has no thickness to measure its dashes in: [10 10] are ten
    // units of the path's own space at any device scale, like its offset.
    for (double scale : {1.0, 4.0, 0.25}) {
        SCOPED_TRACE(scale);
        const M device(scale, 0, 0, scale, 0, 0);
        const auto polys = polygons(stroke("M 0,0 L 100,0", 0, 0, 0, 10, 0, {10, 10}, 0, 0, device));
        for (double x : {1.0, 9.0, 21.0, 49.0}) EXPECT_NE(winding(polys, {x, 0}), 0) << x;
        for (double x : {11.0, 19.0, 31.0}) EXPECT_EQ(winding(polys, {x, 0}), 0) << x;
        const auto offset = polygons(stroke("M 0,0 L 100,0", 0, 0, 0, 10, 0, {10, 10}, 5, 0, device));
        EXPECT_NE(winding(offset, {4, 0}), 0);
        EXPECT_EQ(winding(offset, {6, 0}), 0);
    }
}

TEST_F(StrokerTest, OutlinesComeInPartsAsTheyAreMade) {
    // 70,000 dashes (past what one stroke once could cross): parts of at most
    // 4,096 figures, every dash in one of them, in path order.
    shared_ptr<IDOMPathNode> node =
        IDOMPathNode::createStroked(f(), path("M 0,0 L 140000,0"), makeObject<CTestSolidBrush>(), M(), nullptr, 1, 10,
                                    0, 0, 0, 0, 0, 0, {1, 1}, true, 1, 1, 0);
    std::vector<uint32_t> sizes;
    double lastEnd = 0;
    bool ordered = true;
    ASSERT_TRUE(generateStrokeOutlineParts(node, {}, 96, f(), [&](const shared_ptr<IDOMPathGeometry>& part) {
        sizes.push_back(part->getNumFigures());
        RectTmpl<double> first, last;
        part->getFigures().front()->getBounds(first);
        part->getFigures().back()->getBounds(last);
        ordered &= first.x >= lastEnd - 1e-6;
        lastEnd = last.x + last.width;
        return true;
    }));
    ASSERT_EQ(sizes.size(), 18u);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 4096u);
    EXPECT_EQ(sizes.back(), 70000u - 17 * 4096);
    EXPECT_TRUE(ordered);
    EXPECT_NEAR(lastEnd, 139999, 1e-6);
    // A sink that refuses ends the stroke.
    int calls = 0;
    EXPECT_FALSE(generateStrokeOutlineParts(node, {}, 96, f(), [&](const shared_ptr<IDOMPathGeometry>&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
    // Nothing to stroke: success, no part.
    shared_ptr<IDOMPathNode> filled =
        IDOMPathNode::createFilled(f(), path("M 0,0 L 10,0"), makeObject<CTestSolidBrush>(), {}, nullptr, 1, 1, 0);
    EXPECT_TRUE(generateStrokeOutlineParts(filled, {}, 96, f(), [&](const shared_ptr<IDOMPathGeometry>&) {
        ADD_FAILURE() << "a part of nothing";
        return true;
    }));
}

TEST_F(StrokerTest, ADashedStrokeCutToWhatShowsKeepsItsPatternThere) {
    // Long legs far outside a small visible rectangle, a curve among them and
    // two corners inside it: cut to the rectangle, the outline there is the
    // whole stroke's (its phase carried from the start), and it is made of a
    // few dashes instead of tens of thousands.
    const char* text = "M 0,-100000 C 2000,-60000 -2000,-30000 0,-1000 L 0,100 L 50,100 L 50,100000";
    struct Case {
        const char* what;
        M matrix;
        double thickness;
        int32_t cap, dashCap;
        double offset;
    } cases[] = {{"plain", M(), 2, eDOMLineCapFlat, eDOMLineCapFlat, 0.7},
                 {"turned and scaled", M(0, 3, -3, 0, 900, 40), 2, eDOMLineCapSquare, eDOMLineCapSquare, 0.7},
                 {"round caps", M(1.5, 0, 0, 1.5, -7, 3), 1, eDOMLineCapRound, eDOMLineCapRound, 0.7},
                 // Dashes after the first take the dash cap, not the start cap.
                 {"a dash cap of its own", M(), 2, eDOMLineCapRound, eDOMLineCapSquare, 0.2},
                 {"a dash cap of its own, another phase", M(), 2, eDOMLineCapRound, eDOMLineCapSquare, 2.6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMPathNode> node =
            IDOMPathNode::createStroked(f(), path(text), makeObject<CTestSolidBrush>(), M(), nullptr, c.thickness, 10,
                                        eDOMLineJoinMiter, c.cap, c.cap, c.dashCap, 0, c.offset, {2, 1.5}, false, 1, 1,
                                        0);
        // The rectangle where the corners land, in the result's space.
        RectTmpl<double> visible(-20, 50, 100, 100);
        c.matrix.transformRect(visible);
        M back = c.matrix;
        ASSERT_TRUE(back.invert());
        RectTmpl<double> near = visible;
        back.transformRect(near);
        // Only the pieces that reach the rectangle are compared.
        auto reaches = [&](const std::vector<Pt>& poly) {
            for (const Pt& q : poly)
                if (q.x >= near.x - 1 && q.x <= near.x + near.width + 1 && q.y >= near.y - 1 &&
                    q.y <= near.y + near.height + 1)
                    return true;
            return false;
        };
        std::vector<std::vector<Pt>> whole, cut;
        size_t wholeFigures = 0, cutFigures = 0;
        auto collect = [&](std::vector<std::vector<Pt>>& into, size_t& figures) {
            return [&](const shared_ptr<IDOMPathGeometry>& part) {
                figures += part->getNumFigures();
                for (auto& poly : polygons(part))
                    if (reaches(poly)) into.push_back(std::move(poly));
                return true;
            };
        };
        ASSERT_TRUE(generateStrokeOutlineParts(node, c.matrix, 96, f(), collect(whole, wholeFigures)));
        ASSERT_TRUE(generateStrokeOutlineParts(node, c.matrix, 96, f(), collect(cut, cutFigures), &visible));
        EXPECT_GT(wholeFigures, 20000u);
        EXPECT_LT(cutFigures, 200u);
        int differ = 0, on = 0;
        for (double y = visible.y; y <= visible.y + visible.height; y += visible.height / 97)
            for (double x = visible.x; x <= visible.x + visible.width; x += visible.width / 89) {
                const Pt p = back.transform({x, y});
                const bool a = winding(whole, p) != 0, b = winding(cut, p) != 0;
                differ += a != b;
                on += a;
            }
        EXPECT_EQ(differ, 0);
        EXPECT_GT(on, 50);
    }
}

TEST_F(StrokerTest, StrokedPathNodes) {
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createStroked(f(), path("M 0,0 L 10,0"), makeObject<CTestSolidBrush>(),
                                                               M(1, 0, 0, 1, 5, 5), nullptr, 2, 10, 0, 0, 0, 0, 0, 0,
                                                               {}, false, 1, 1, 0);
    shared_ptr<IDOMPathNode> out;
    ASSERT_TRUE(generateStrokePath(node, out, {}, 192, f()));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getFill().get(), node->getStroke().get());
    EXPECT_FALSE(out->getStroke());
    EXPECT_TRUE(out->isCompleted());
    EXPECT_EQ(out->getTransform(), node->getTransform());
    RectTmpl<double> r;
    out->getGeometry()->getBounds(r, true);
    EXPECT_NEAR(r.y, -1, 1e-9);
    EXPECT_NEAR(r.width, 10, 1e-9);
    // Nothing to stroke: success and no node.
    shared_ptr<IDOMPathNode> filled =
        IDOMPathNode::createFilled(f(), path("M 0,0 L 10,0"), makeObject<CTestSolidBrush>(), {}, nullptr, 1, 1, 0);
    shared_ptr<IDOMPathNode> none;
    EXPECT_TRUE(generateStrokePath(filled, none, {}, 96, f()));
    EXPECT_FALSE(none);
    EXPECT_TRUE(pathNodeHasDashes(nullptr) == false);
    node->appendDashValue(1);
    EXPECT_TRUE(pathNodeHasDashes(node.get()));
}

TEST_F(StrokerTest, MiterLimitTests) {
    auto node = [&](const char* text, int32_t join, double limit) {
        return IDOMPathNode::createStroked(f(), path(text), makeObject<CTestSolidBrush>(), {}, nullptr, 1, limit, join,
                                           0, 0, 0, 0, 0, {}, false, 1, 1, 0);
    };
    EXPECT_TRUE(pathNodeAffectedByMiterLimit(node("M 0,0 L 100,0 L 0,10", 0, 4), f()));
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(node("M 0,0 L 100,0 L 100,100", 0, 4), f()));
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(node("M 0,0 L 100,0 L 0,10", 1, 4), f()));
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(node("M 0,0 L 100,0 L 0,10", 0, 1), f()));
    // The closing join counts for a closed figure.
    EXPECT_TRUE(pathNodeAffectedByMiterLimit(node("M 0,0 L 100,5 L 100,-5 Z", 0, 4), f()));
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(node("M 0,0 L 100,5 L 100,-5", 0, 4), f()));
}

// The join test against the figure's real corners: pieces without length and
// curves whose control points sit on their ends must not hide or invent one.
TEST_F(StrokerTest, MiterLimitCutsOnlyRealCorners) {
    struct Case {
        const char* name;
        const char* geometry;
        double thickness, limit;
        int32_t join;
        bool affected;
    };
    const Case cases[] = {
        {"sharp corner", "M 0,0 L 100,0 L 0,10", 1, 4, 0, true},
        {"right angle under limit 4", "M 0,0 L 100,0 L 100,100", 1, 4, 0, false},
        {"right angle over limit 1.2", "M 0,0 L 100,0 L 100,100", 1, 1.2, 0, true},
        {"limit exactly 1", "M 0,0 L 100,0 L 0,10", 1, 1, 0, false},
        {"zero thickness", "M 0,0 L 100,0 L 0,10", 0, 4, 0, false},
        {"bevel join", "M 0,0 L 100,0 L 0,10", 1, 4, 1, false},
        {"round join", "M 0,0 L 100,0 L 0,10", 1, 4, 2, false},
        {"repeated vertex before the corner", "M 0,0 L 100,0 L 100,0 L 0,10", 1, 4, 0, true},
        {"repeated start point", "M 0,0 L 0,0 L 100,0 L 0,10", 1, 4, 0, true},
        {"repeated vertex on a straight line", "M 0,0 L 50,0 L 50,0 L 100,0", 1, 4, 0, false},
        {"curve with its first control point on its start", "M 100,0 C 100,0 50,0 0,0 L 100,10", 1, 4, 0, true},
        {"curve with its last control point on its end", "M 0,0 C 50,0 100,0 100,0 L 0,10", 1, 4, 0, true},
        {"smooth curve into a line", "M 0,0 C 30,0 70,0 100,0 L 200,0", 1, 4, 0, false},
        {"closed with the start repeated", "M 0,0 L 100,5 L 100,-5 L 0,0 Z", 1, 4, 0, true},
        {"closed square", "M 0,0 L 10,0 L 10,10 L 0,10 Z", 1, 4, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMPathNode> node = IDOMPathNode::createStroked(
            f(), path(c.geometry), makeObject<CTestSolidBrush>(), {}, nullptr, c.thickness, c.limit, c.join, 0, 0, 0, 0,
            0, {}, false, 1, 1, 0);
        EXPECT_EQ(pathNodeAffectedByMiterLimit(node, f()), c.affected);
    }
    // Without stroke brush or geometry there is no join to cut.
    shared_ptr<IDOMPathNode> node = IDOMPathNode::createStroked(f(), path("M 0,0 L 100,0 L 0,10"),
                                                                makeObject<CTestSolidBrush>(), {}, nullptr, 1, 4, 0, 0,
                                                                0, 0, 0, 0, {}, false, 1, 1, 0);
    node->setStroke(nullptr);
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(node, f()));
    node->setStroke(makeObject<CTestSolidBrush>());
    node->setGeometry(nullptr);
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(node, f()));
    EXPECT_FALSE(pathNodeAffectedByMiterLimit(nullptr, f()));
}

// The core by itself: its consistency checks.
TEST(StrokerCoreTest, ChecksOfThePath) {
    StrokeCallbacks cb;
    cb.endShape = [](StrokeParams*, int, void*) { return 1; };
    cb.quad = [](StrokeParams*, const StrokePoint*, void*) { return 1; };
    cb.triangle = [](StrokeParams*, const StrokePoint*, int, void*) { return 1; };
    cb.bezier = [](StrokeParams*, const StrokePoint*, int, void*) { return 1; };
    StrokeParams p;
    p.lineWidth = 2;
    p.halfWidth = 1;
    p.miterLimit = 10;
    p.callbacks = &cb;
    StrokeElement e[3];
    e[0] = {0, 0, LINETO, 0, &e[1]};
    e[1] = {1, 0, LINETO, 0, nullptr};
    StrokeSubpath sp{e, nullptr};
    expectKPLError([&] { init_stroker(&p, &sp); }, 99, "Path to be stroked does not start with a moveto",
                   "common\\libstroker\\PathProbe");
    e[0].kind = MOVETO;
    e[1].kind = CURVETO;
    expectKPLError([&] { init_stroker(&p, &sp); }, 99, "Corrupt bezier in stroke");
    e[1].kind = 7;
    expectKPLError([&] { init_stroker(&p, &sp); }, 99, "Corrupt path in stroke");
    expectKPLError([&] { init_stroker(nullptr, &sp); }, 99, "stroke params not set in init_stroker()");
    // A point that is not a number gives a segment without length.
    e[1].kind = LINETO;
    e[1].x = std::nan("");
    expectKPLError([&] { init_stroker(&p, &sp); }, 99, "Stroke line length : Division by zero");
    e[1].x = 1;
    // A callback that refuses stops the work.
    cb.quad = [](StrokeParams*, const StrokePoint*, void*) { return 0; };
    EXPECT_EQ(init_stroker(&p, &sp), 0);
}

// Runs the core over one dashed segment, counting the pieces it makes and
// how far their bodies reach along the segment's direction.
struct DashCount {
    uint64_t shapes = 0;
    double reach = 0;
};

DashCount strokeDashedSegment(const double (&dashes)[2], double x1, double y1, const StrokeBox* visible = nullptr) {
    DashCount count;
    StrokeCallbacks cb;
    cb.endShape = [](StrokeParams* p, int, void*) {
        ++static_cast<DashCount*>(p->owner)->shapes;
        return 1;
    };
    cb.quad = [](StrokeParams* p, const StrokePoint* q, void*) {
        auto* c = static_cast<DashCount*>(p->owner);
        c->reach = std::max({c->reach, q[1].x, q[2].x, q[1].y, q[2].y});
        return 1;
    };
    cb.triangle = [](StrokeParams*, const StrokePoint*, int, void*) { return 1; };
    cb.bezier = [](StrokeParams*, const StrokePoint*, int, void*) { return 1; };
    StrokeParams p;
    p.owner = &count;
    p.lineWidth = 1;
    p.halfWidth = 0.5f;
    p.miterLimit = 10;
    p.dashes = dashes;
    p.dashCount = 2;
    p.callbacks = &cb;
    p.visible = visible;
    StrokeElement e[2];
    e[0] = {0, 0, MOVETO, 0, &e[1]};
    e[1] = {x1, y1, LINETO, 0, nullptr};
    StrokeSubpath sp{e, nullptr};
    EXPECT_EQ(init_stroker(&p, &sp), 1);
    return count;
}

TEST(StrokerCoreTest, DashesPastTheBoundaryBoundGoOnSolid) {
    // Dashes of 1e-3 over 1e9 units: 2^19 boundaries (2^18 dashes), then the
    // rest of the line as one piece to its end.
    const DashCount count = strokeDashedSegment({1e-3, 1e-3}, 1e9, 0);
    EXPECT_EQ(count.shapes, (kMaxDashBoundaries / 2) + 1);
    EXPECT_DOUBLE_EQ(count.reach, 1e9);
}

TEST(StrokerCoreTest, DashesCutToAVisibleBoxAreBoundedByWhatShows) {
    // 1e12 units of dashes 1 long: only those the pen can reach of a box 100
    // wide near the far end are made, the pattern where it should be there.
    const StrokeBox box{1e12 - 300, -50, 1e12 - 200, 50};
    const DashCount count = strokeDashedSegment({1, 1}, 1e12, 0, &box);
    EXPECT_GE(count.shapes, 50u);
    EXPECT_LE(count.shapes, 60u);
    EXPECT_LT(count.reach, 1e12 - 190);
    EXPECT_GT(count.reach, 1e12 - 210);
    // A box the segment misses: nothing at all.
    const StrokeBox away{0, 100, 10, 110};
    EXPECT_EQ(strokeDashedSegment({1, 1}, 1e12, 0, &away).shapes, 0u);
}

TEST(StrokerCoreTest, SegmentsOfHugeCoordinatesHaveTheirLength) {
    // A segment 1e301 long: its squared length overflows, and taken as
    // infinite it used to run the pattern to the boundary bound (2^18 + 1
    // pieces) where 500 dashes fit (and a last sliver that rounding leaves).
    const DashCount count = strokeDashedSegment({1e298, 1e298}, 1e30, 1e301);
    EXPECT_GE(count.shapes, 500u);
    EXPECT_LE(count.shapes, 501u);
    EXPECT_GT(count.reach, 0.99e301);
}

TEST(BezierFlattenTest, FlatCurvesAndTangents) {
    std::vector<std::pair<int, StrokePoint>> got;
    auto cb = [](const StrokePoint* p, void* user, int kind) {
        static_cast<std::vector<std::pair<int, StrokePoint>>*>(user)->push_back({kind, *p});
        return 1;
    };
    // Control points on the chord at one and two thirds: flat at once.
    ASSERT_EQ(flatten_bezier({0, 0}, {10, 0}, {20, 0}, {30, 0}, cb, &got, FLATTEN_TANGENTS, 0.5f), 1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, FLAT_TANGENT);
    EXPECT_EQ(got[0].second.x, 10);
    EXPECT_EQ(got[1].second.x, 20);
    EXPECT_EQ(got[2].first, FLAT_POINT);
    EXPECT_EQ(got[2].second.x, 30);
    // A huge curve is cut off at a bounded depth.
    got.clear();
    ASSERT_EQ(flatten_bezier({0, 0}, {0, 1e30}, {1e30, 1e30}, {1e30, 0}, cb, &got, 0, 0.5f), 1);
    EXPECT_LE(got.size(), size_t(1) << kFlattenMaxSplits);
    EXPECT_EQ(got.back().second.x, 1e30);
    // A callback that stops stops the flattening.
    auto stop = [](const StrokePoint*, void*, int) { return 0; };
    EXPECT_EQ(flatten_bezier({0, 0}, {0, 10}, {10, 10}, {10, 0}, stop, nullptr, 0, 0.5f), 0);
}

}  // namespace
}  // namespace KPL::test
