// Path segments, figures and geometries: creation checks, immutability,
// bounds, rectangle recognition, copies, conversions and the compact and
// rectangle geometries.
#include <cmath>
#include <functional>
#include <string>

#include "domstroker.h"
#include "domtesthelpers.h"
#include "kplhash.h"

namespace KPL::test {
namespace {

using Pt = PointTmpl<double>;
using Rect = RectTmpl<double>;
using M = CTransformMatrix<double>;

class PathGeometryTest : public DOMTest {
protected:
    shared_ptr<IDOMPolyLineSegment> line(DOMPointVector pts, bool stroked = true) {
        return IDOMPolyLineSegment::create(f(), stroked, pts);
    }
    shared_ptr<IDOMPathFigure> figure(Pt start, DOMSegmentVector segs, bool closed = false) {
        return IDOMPathFigure::create(f(), start, closed, true, segs);
    }
    shared_ptr<IDOMPathGeometry> geometry(DOMFigureVector figs, const M& m = {}, int32_t rule = 0) {
        return IDOMPathGeometry::create(f(), figs, m, rule);
    }
    // A compact geometry of elements as given (the end element included by the caller).
    shared_ptr<IDOMPathGeometry> compact(std::initializer_list<CDOMPointsListElement> els, bool drop = false) {
        CDOMPointsListPathGeometryData d;
        d.factory = f();
        for (const auto& e : els) d.elements.push_back(e);
        d.dropLoneMoves = drop;
        d.fillRule = 1;
        shared_ptr<IDOMPathGeometry> g = createInstance<IDOMPathGeometry>(f(), DOMClassID::CDOMPointsListPathGeometry);
        EXPECT_TRUE(g && g->init(d));
        return g;
    }
    uint64_t hashOf(const shared_ptr<IKPLObject>& o) { return dynamic_cast<IDOMHashable*>(o.get())->getHash(); }
};

TEST_F(PathGeometryTest, CreationChecks) {
    expectKPLError([&] { IDOMPolyBezierSegment::create(f(), true, {{1, 1}, {2, 2}, {3, 3}, {4, 4}}); }, 16, nullptr,
                   "dom\\dompath");
    EXPECT_TRUE(IDOMPolyBezierSegment::create(f(), true, {}));
    expectKPLError([&] { IDOMPolyQuadraticBezierSegment::create(f(), true, {{1, 1}, {2, 2}, {3, 3}}); }, 16);
    expectKPLError([&] { IDOMPolyLineSegment::create(nullptr, true, {}); }, 16);
    // A null segment in the list is a refused record, not a bad argument.
    expectKPLError([&] { IDOMPathFigure::create(f(), {0, 0}, false, true, {nullptr}); }, 504, nullptr,
                   "dom\\dompath");
    expectKPLError([&] { geometry({nullptr}); }, 504);
    expectKPLError([&] { IDOMPathGeometry::create(makeEmptyFactory().get(), {}, {}, 0); }, 504);

    shared_ptr<IDOMPathGeometry> r = IDOMPathGeometry::createFromRect(f(), {10, 20, 30, 40}, true, {});
    auto* rect = dynamic_cast<CDOMRectPathGeometry*>(r.get());
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->getData().corner0, Pt(10, 20));
    EXPECT_EQ(rect->getData().corner1, Pt(40, 60));
    EXPECT_EQ(r->getFillRule(), eDOMFillNonZero);
}

TEST_F(PathGeometryTest, CreationErrorsCarryTheirLines) {
    IKPLClassFactory* none = nullptr;
    shared_ptr<IKPLClassFactory> empty = makeEmptyFactory();
    IKPLClassFactory* e = empty.get();
    const DOMPointVector one = {{1, 1}};
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
        int line;
    };
    const Case cases[] = {
        {"filled, no factory", [&] { IDOMPathNode::createFilled(none, nullptr, nullptr, {}, nullptr, 1, 1, 0); }, 16, 23},
        {"filled, not made", [&] { IDOMPathNode::createFilled(e, nullptr, nullptr, {}, nullptr, 1, 1, 0); }, 504, 39},
        {"stroked, no factory",
         [&] { IDOMPathNode::createStroked(none, nullptr, nullptr, {}, nullptr, 1, 10, 0, 0, 0, 0, 0, 0, {}, false, 1, 1, 0); },
         16, 66},
        {"stroked, not made",
         [&] { IDOMPathNode::createStroked(e, nullptr, nullptr, {}, nullptr, 1, 10, 0, 0, 0, 0, 0, 0, {}, false, 1, 1, 0); },
         504, 92},
        {"arc, no factory", [&] { IDOMArcSegment::create(none, true, {1, 1}, 1, 1, 0, false, 0); }, 16, 131},
        {"arc, not made", [&] { IDOMArcSegment::create(e, true, {1, 1}, 1, 1, 0, false, 0); }, 504, 144},
        {"poly-line, no factory", [&] { IDOMPolyLineSegment::create(none, true, one); }, 16, 153},
        {"poly-line, not made", [&] { IDOMPolyLineSegment::create(e, true, one); }, 504, 161},
        {"poly-Bezier, 1 point", [&] { IDOMPolyBezierSegment::create(f(), true, one); }, 16, 170},
        {"poly-Bezier, not made", [&] { IDOMPolyBezierSegment::create(e, true, {}); }, 504, 178},
        {"quadratic, 1 point", [&] { IDOMPolyQuadraticBezierSegment::create(f(), true, one); }, 16, 187},
        {"quadratic, not made", [&] { IDOMPolyQuadraticBezierSegment::create(e, true, {}); }, 504, 195},
        {"figure, no factory", [&] { IDOMPathFigure::create(none, {0, 0}, false, true, {}); }, 16, 206},
        {"figure, null segment", [&] { IDOMPathFigure::create(f(), {0, 0}, false, true, {nullptr}); }, 504, 216},
        {"rectangle, no factory", [&] { IDOMPathGeometry::createFromRect(none, {0, 0, 1, 1}, true, {}); }, 16, 226},
        {"rectangle, not made", [&] { IDOMPathGeometry::createFromRect(e, {0, 0, 1, 1}, true, {}); }, 504, 241},
        {"geometry, no factory", [&] { IDOMPathGeometry::create(none, {}, {}, 0); }, 16, 251},
        {"geometry, null figure", [&] { IDOMPathGeometry::create(f(), {nullptr}, {}, 0); }, 504, 259},
        {"ellipse, negative width", [&] { IDOMPathGeometry::createEllipse(f(), {0, 0, -1, 1}, {}); }, 16, 280},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectKPLError(c.call, c.code, nullptr, "dom\\dompath", c.line);
    }
}

TEST_F(PathGeometryTest, Ellipses) {
    shared_ptr<IDOMPathGeometry> e = IDOMPathGeometry::createEllipse(f(), {0, 0, 100, 50}, {});
    DOMFigureVector figs = e->getFigures();
    ASSERT_EQ(figs.size(), 1u);
    EXPECT_EQ(figs[0]->getStartPoint(), Pt(50, 0));
    EXPECT_TRUE(figs[0]->isClosed());
    auto* bez = dynamic_cast<IDOMPolyBezierSegment*>(figs[0]->getSegments()[0].get());
    ASSERT_TRUE(bez);
    EXPECT_EQ(bez->getNumPoints(), 12u);
    EXPECT_EQ(bez->getPoints()[2], Pt(100, 25));
    EXPECT_EQ(e->getFillRule(), eDOMFillEvenOdd);
    // A zero size gives the unit ellipse, a negative one is refused.
    Rect b;
    IDOMPathGeometry::createEllipse(f(), {5, 5, 0, 10}, {})->getBounds(b, false);
    EXPECT_EQ(b, Rect(0, 0, 1, 1));
    expectKPLError([&] { IDOMPathGeometry::createEllipse(f(), {0, 0, -1, 10}, {}); }, 16);
    // A size that is not a number is no negative size: the unit ellipse too.
    for (const Rect& r : {Rect(5, 5, NAN, 10), Rect(5, 5, 10, NAN)}) {
        b = Rect();
        IDOMPathGeometry::createEllipse(f(), r, {})->getBounds(b, false);
        EXPECT_EQ(b, Rect(0, 0, 1, 1));
    }
}

// Every edit of an immutable element is refused naming its interface.
TEST_F(PathGeometryTest, ImmutableEditsAreRefusedNamingTheInterface) {
    shared_ptr<IDOMPolyLineSegment> pl = line({{1, 1}});
    shared_ptr<IDOMPolyBezierSegment> pb = IDOMPolyBezierSegment::create(f(), true, {{1, 1}, {2, 2}, {3, 3}});
    shared_ptr<IDOMPolyQuadraticBezierSegment> pq = IDOMPolyQuadraticBezierSegment::create(f(), true, {{1, 1}, {2, 2}});
    shared_ptr<IDOMArcSegment> arc = IDOMArcSegment::create(f(), true, {10, 0}, 5, 5, 0, false, 0);
    shared_ptr<IDOMPathFigure> fig = figure({0, 0}, {line({{5, 5}})});
    for (IDOMPathSegment* s : std::initializer_list<IDOMPathSegment*>{pl.get(), pb.get(), pq.get(), arc.get()})
        s->makeImmutable();
    fig->makeImmutable();
    struct Edit {
        const char* what;
        std::function<void()> fn;
        const char* name;
    };
    const Edit edits[] = {
        {"poly-line stroked", [&] { pl->setStroked(false); }, "IDOMPolyLineSegment"},
        {"poly-line clear", [&] { pl->clearPoints(); }, "IDOMPolyLineSegment"},
        {"poly-line append", [&] { pl->appendPoint({2, 2}); }, "IDOMPolyLineSegment"},
        {"bezier stroked", [&] { pb->setStroked(false); }, "IDOMPolyBezierSegment"},
        {"bezier clear", [&] { pb->clearPoints(); }, "IDOMPolyBezierSegment"},
        {"bezier append", [&] { pb->appendPoint({2, 2}); }, "IDOMPolyBezierSegment"},
        {"quadratic stroked", [&] { pq->setStroked(false); }, "IDOMPolyQuadraticBezierSegment"},
        {"quadratic clear", [&] { pq->clearPoints(); }, "IDOMPolyQuadraticBezierSegment"},
        {"quadratic append", [&] { pq->appendPoint({2, 2}); }, "IDOMPolyQuadraticBezierSegment"},
        {"arc stroked", [&] { arc->setStroked(false); }, "IDOMArcSegment"},
        {"arc point", [&] { arc->setPoint({1, 1}); }, "IDOMArcSegment"},
        {"arc x radius", [&] { arc->setXRadius(2); }, "IDOMArcSegment"},
        {"arc y radius", [&] { arc->setYRadius(2); }, "IDOMArcSegment"},
        {"arc rotation", [&] { arc->setRotationAngle(30); }, "IDOMArcSegment"},
        {"arc large", [&] { arc->setLargeArc(true); }, "IDOMArcSegment"},
        {"arc sweep", [&] { arc->setSweepDirection(1); }, "IDOMArcSegment"},
        {"figure closed", [&] { fig->setClosed(true); }, "IDOMPathFigure"},
        {"figure start", [&] { fig->setStartPoint({1, 1}); }, "IDOMPathFigure"},
        {"figure filled", [&] { fig->setFilled(false); }, "IDOMPathFigure"},
        {"figure clear", [&] { fig->clearSegments(); }, "IDOMPathFigure"},
        {"figure append", [&] { fig->appendSegment(line({{1, 1}})); }, "IDOMPathFigure"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        expectKPLError(e.fn, 513, e.name, "dom\\dompath");
    }
    // Nothing changed.
    EXPECT_TRUE(pl->isStroked());
    EXPECT_EQ(pl->getNumPoints(), 1u);
    EXPECT_EQ(arc->getXRadius(), 5);
    EXPECT_EQ(fig->getNumSegments(), 1u);
    // Argument checks come first: a negative radius and a null segment.
    expectKPLError([&] { arc->setXRadius(-1); }, 16);
    expectKPLError([&] { fig->appendSegment(nullptr); }, 16);
    // The fixed geometries refuse figure edits.
    for (shared_ptr<IDOMPathGeometry> g :
         {IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {}),
          compact({{eMoveTo, 1, 0, 0}, {eLineTo, 1, 1, 1}, {eEndPath, 1, 0, 0}})}) {
        EXPECT_TRUE(g->isImmutable());
        expectKPLError([&] { g->clearFigures(); }, 513, "Compact IDOMPathFigure");
        expectKPLError([&] { g->appendFigure(figure({0, 0}, {})); }, 513, "Compact IDOMPathFigure");
        expectKPLError([&] { g->appendFigure(nullptr); }, 513, "Compact IDOMPathFigure");
        // And what they hand out is immutable too.
        shared_ptr<IDOMPathFigure> handed = g->getFigures()[0];
        expectKPLError([&] { handed->setClosed(false); }, 513, "IDOMPathFigure");
        expectKPLError([&] { handed->getSegments()[0]->setStroked(false); }, 513, "IDOMPolyLineSegment");
    }
    // Copies are editable and independent.
    shared_ptr<IDOMPolyLineSegment> copy = cloneAs<IDOMPolyLineSegment>(pl, f());
    EXPECT_FALSE(copy->isImmutable());
    copy->appendPoint({9, 9});
    EXPECT_EQ(copy->getNumPoints(), 2u);
    EXPECT_EQ(pl->getNumPoints(), 1u);
    shared_ptr<IDOMPathFigure> figCopy = cloneAs<IDOMPathFigure>(fig, f());
    figCopy->setClosed(true);
    EXPECT_NE(figCopy->getSegments()[0].get(), fig->getSegments()[0].get());
}

TEST_F(PathGeometryTest, PointCountsAreCheckedOnRead) {
    shared_ptr<IDOMPolyBezierSegment> b = IDOMPolyBezierSegment::create(f(), true, {});
    b->appendPoint({1, 1});
    b->appendPoint({2, 2});
    b->appendPoint({3, 3});
    b->appendPoint({4, 5});
    Rect r;
    expectKPLError([&] { b->getBounds(r, {0, 0}); }, 512, "Invalid number of points in a poly bezier");
    expectKPLError([&] { b->getPoints(); }, 512, "Invalid number of points in a poly bezier");
    EXPECT_EQ(b->getEndPoint(), Pt(4, 5));
    shared_ptr<IDOMPolyQuadraticBezierSegment> q = IDOMPolyQuadraticBezierSegment::create(f(), true, {});
    q->appendPoint({1, 1});
    expectKPLError([&] { q->getNumPoints(); }, 512, "Invalid number of points in a quadratic bezier");
    expectKPLError([&] { line({})->getEndPoint(); }, 512, "Cannot get end point of a segment that has no points");
}

TEST_F(PathGeometryTest, BoundsOfFiguresAndGeometries) {
    Rect r;
    EXPECT_TRUE(figure({5, 5}, {})->getBounds(r).isEmpty());
    shared_ptr<IDOMPathGeometry> g =
        geometry({figure({0, 0}, {line({{10, 0}})}), figure({20, 20}, {line({{30, 25}})})}, M(2, 0, 0, 2, 1, 1));
    g->getBounds(r, false);
    EXPECT_EQ(r, Rect(0, 0, 30, 25));
    g->getBounds(r, true);
    EXPECT_EQ(r, Rect(1, 1, 60, 50));
    // Control points count.
    shared_ptr<IDOMPathGeometry> curve =
        geometry({figure({0, 0}, {IDOMPolyBezierSegment::create(f(), true, {{0, 40}, {10, 40}, {10, 0}})})});
    curve->getBounds(r, false);
    EXPECT_EQ(r, Rect(0, 0, 10, 40));
}

// Dense samples of the exact ellipse arc lie inside the bounds, which are not
// much looser than the arc, and the cubics stay on the ellipse.
TEST_F(PathGeometryTest, ArcBoundsAgainstDenseSampling) {
    struct ArcCase {
        Pt start, end;
        double rx, ry, rotation;
        bool large;
        int32_t sweep;
    };
    const ArcCase cases[] = {
        {{0, 0}, {10, 0}, 5, 5, 0, false, 0},     {{0, 0}, {10, 0}, 5, 5, 0, false, 1},
        {{0, 0}, {10, 10}, 10, 5, 30, true, 0},   {{3, -2}, {-7, 4}, 8, 3, -45, false, 1},
        {{0, 0}, {100, 0}, 30, 30, 0, true, 1},   {{0, 0}, {1, 1}, 0.2, 0.1, 10, false, 0},
        {{5, 5}, {5, 25}, 10, 20, 90, true, 0},   {{0, 0}, {4, 3}, 50, 20, 170, true, 1},
    };
    for (const ArcCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.end.x << "," << c.end.y << " r " << c.rx << "," << c.ry << " rot "
                                        << c.rotation << " large " << c.large << " sweep " << c.sweep);
        shared_ptr<IDOMArcSegment> arc =
            IDOMArcSegment::create(f(), true, c.end, c.rx, c.ry, c.rotation, c.large, c.sweep);
        Rect bounds;
        arc->getBounds(bounds, c.start);
        // The exact arc by the centre parameterisation, computed here afresh.
        double rx = c.rx, ry = c.ry;
        const double phi = c.rotation * M_PI / 180, cs = std::cos(phi), sn = std::sin(phi);
        const double hx = (c.start.x - c.end.x) / 2, hy = (c.start.y - c.end.y) / 2;
        const double x1 = cs * hx + sn * hy, y1 = -sn * hx + cs * hy;
        const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
        if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
        double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
        double k = std::sqrt(std::max(0.0, num / (rx * rx * y1 * y1 + ry * ry * x1 * x1)));
        const bool clockwise = c.sweep == 0;
        if (c.large == clockwise) k = -k;
        const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
        const double cx = cs * cx1 - sn * cy1 + (c.start.x + c.end.x) / 2;
        const double cy = sn * cx1 + cs * cy1 + (c.start.y + c.end.y) / 2;
        auto angle = [](double ux, double uy, double vx, double vy) {
            return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
        };
        const double t1 = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
        double dt = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
        if (clockwise && dt < 0) dt += 2 * M_PI;
        if (!clockwise && dt > 0) dt -= 2 * M_PI;
        Rect sampled;
        auto at = [&](double t) {
            return Pt(cx + rx * std::cos(t) * cs - ry * std::sin(t) * sn,
                      cy + rx * std::cos(t) * sn + ry * std::sin(t) * cs);
        };
        const double eps = 1e-9 * (1 + std::max(rx, ry));
        for (int i = 0; i <= 2000; ++i) {
            const Pt p = at(t1 + dt * i / 2000.0);
            sampled.includePoint(p);
            EXPECT_GE(p.x, bounds.x - eps);
            EXPECT_LE(p.x, bounds.right() + eps);
            EXPECT_GE(p.y, bounds.y - eps);
            EXPECT_LE(p.y, bounds.bottom() + eps);
        }
        const double slack = 0.3 * std::max(rx, ry) + eps;
        EXPECT_GE(bounds.x, sampled.x - slack);
        EXPECT_LE(bounds.right(), sampled.right() + slack);
        EXPECT_GE(bounds.y, sampled.y - slack);
        EXPECT_LE(bounds.bottom(), sampled.bottom() + slack);

        // The cubics from the conversion stay within a small part of the radius.
        DOMPointVector pts;
        bool isLine = true;
        ASSERT_TRUE(convertArcToBezierPoints(c.start, *arc, pts, isLine));
        ASSERT_FALSE(isLine);
        ASSERT_EQ(pts.size() % 3, 0u);
        EXPECT_NEAR(pts.back().x, c.end.x, 1e-9 * (1 + std::fabs(c.end.x)));
        EXPECT_NEAR(pts.back().y, c.end.y, 1e-9 * (1 + std::fabs(c.end.y)));
        Pt p0 = c.start;
        for (uint32_t i = 0; i < pts.size(); i += 3) {
            for (int s = 0; s <= 20; ++s) {
                const double t = s / 20.0, u = 1 - t;
                const Pt b(u * u * u * p0.x + 3 * u * u * t * pts[i].x + 3 * u * t * t * pts[i + 1].x +
                               t * t * t * pts[i + 2].x,
                           u * u * u * p0.y + 3 * u * u * t * pts[i].y + 3 * u * t * t * pts[i + 1].y +
                               t * t * t * pts[i + 2].y);
                // In the ellipse's own frame the point is on the unit circle.
                const double dx = b.x - cx, dy = b.y - cy;
                const double ex = (cs * dx + sn * dy) / rx, ey = (-sn * dx + cs * dy) / ry;
                EXPECT_NEAR(std::hypot(ex, ey), 1.0, 1e-3);
            }
            p0 = pts[i + 2];
        }
    }
    // A degenerate arc is a line to its end.
    Rect r;
    IDOMArcSegment::create(f(), true, {4, 3}, 0, 5, 0, false, 0)->getBounds(r, {0, 0});
    EXPECT_EQ(r, Rect(0, 0, 4, 3));
    shared_ptr<IDOMPathSegment> simple;
    IDOMArcSegment::create(f(), false, {4, 3}, 5, 5, 0, false, 0)->convertToSimpleSegment(simple, f(), {4, 3});
    auto* pl = dynamic_cast<IDOMPolyLineSegment*>(simple.get());
    ASSERT_TRUE(pl);
    EXPECT_FALSE(pl->isStroked());
    EXPECT_EQ(pl->getNumPoints(), 1u);
}

TEST_F(PathGeometryTest, RectangleRecognition) {
    Pt c0, c1;
    bool horizontal = false, closed = false;
    shared_ptr<IDOMPathGeometry> square =
        geometry({figure({0, 0}, {line({{10, 0}, {10, 10}, {0, 10}, {0, 0}})}, true)});
    EXPECT_TRUE(square->isRectangle(c0, c1, horizontal, closed));
    EXPECT_TRUE(horizontal);
    EXPECT_TRUE(closed);
    EXPECT_EQ(c1, Pt(10, 10));
    EXPECT_FALSE(geometry({figure({0, 0}, {line({{10, 0}, {10, 10}, {0, 10}, {0, 1e-9}})}, true)})
                     ->isRectangle(c0, c1, horizontal, closed));
    // First edge going up.
    EXPECT_TRUE(geometry({figure({0, 10}, {line({{0, 0}, {10, 0}, {10, 10}})})})->isRectangle(c0, c1, horizontal,
                                                                                                 closed));
    EXPECT_FALSE(horizontal);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(geometry({figure({0, 0}, {line({{10, 0}, {10, 10}, {0, 10}})}),
                           figure({0, 0}, {line({{10, 0}, {10, 10}, {0, 10}})})})
                     ->isRectangle(c0, c1, horizontal, closed));
    Rect r;
    EXPECT_TRUE(square->getRectangle(r));
    EXPECT_EQ(r, Rect(0, 0, 10, 10));
    // A rectangle geometry under a quarter turn is still one, its first edge flipped.
    shared_ptr<IDOMPathGeometry> turned = IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 5}, true, M(0, 1, -1, 0, 0, 0));
    EXPECT_TRUE(turned->isRectangle(c0, c1, horizontal, closed));
    EXPECT_FALSE(horizontal);
    EXPECT_FALSE(IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 5}, true, M(1, 1, 0, 1, 0, 0))->getRectangle(r));
    EXPECT_EQ(r.width, -1);
    // The compact form.
    shared_ptr<IDOMPathGeometry> c = compact({{eMoveTo, 1, 0, 0},
                                              {eLineTo, 1, 10, 0},
                                              {eLineTo, 1, 10, 10},
                                              {eLineTo, 1, 0, 10},
                                              {eClose, 1, 0, 0},
                                              {eEndPath, 1, 0, 0}});
    EXPECT_TRUE(c->isRectangle(c0, c1, horizontal, closed));
    EXPECT_TRUE(closed);
    DOMFigureVector figs = c->getFigures();
    ASSERT_EQ(figs.size(), 1u);
    EXPECT_TRUE(figs[0]->isClosed());
    ASSERT_EQ(figs[0]->getNumSegments(), 1u);
    EXPECT_EQ(dynamic_cast<IDOMPolyLineSegment*>(figs[0]->getSegments()[0].get())->getNumPoints(), 3u);
}

TEST_F(PathGeometryTest, CompactExpansion) {
    // move, line, line, cubic, line, stroked close: one closed figure.
    shared_ptr<IDOMPathGeometryBuilder> b = IDOMPathGeometryBuilder::create(f());
    b->moveTo({0, 0}, true);
    b->lineTo({10, 0}, true, true);
    b->lineTo({10, 10}, true, true);
    b->cubicBezierTo({5, 15}, {0, 15}, {0, 10}, true, true);
    b->lineTo({0, 5}, true, true);
    b->closeFigure(true);
    shared_ptr<IDOMPathGeometry> g;
    b->createGeometry(g, f(), 1, false, {});
    DOMFigureVector figs = g->getFigures();
    ASSERT_EQ(figs.size(), 1u);
    EXPECT_EQ(g->getNumFigures(), 1u);
    const DOMSegmentVector& segs = figs[0]->getSegments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(dynamic_cast<IDOMPolyLineSegment*>(segs[0].get())->getNumPoints(), 2u);
    EXPECT_EQ(dynamic_cast<IDOMPolyBezierSegment*>(segs[1].get())->getNumPoints(), 3u);
    EXPECT_EQ(dynamic_cast<IDOMPolyLineSegment*>(segs[2].get())->getNumPoints(), 1u);
    for (const auto& s : segs) EXPECT_TRUE(s->isImmutable());
    EXPECT_TRUE(figs[0]->isClosed() && figs[0]->isImmutable());

    struct Case {
        const char* what;
        std::initializer_list<CDOMPointsListElement> elements;
        bool drop;
        std::vector<uint32_t> segmentsPerFigure;
    };
    const Case cases[] = {
        {"two arcs", {{eMoveTo, 1, 0, 0}, {eArcTo, 1, 5, 5}, {eArcTo, 1, 0, 1}, {eArcTo, 1, 10, 0},
                      {eArcTo, 1, 5, 5}, {eArcTo, 1, 0, 1}, {eArcTo, 1, 0, 0}, {eEndPath, 1, 0, 0}}, false, {2}},
        {"stroked flags differ", {{eMoveTo, 1, 0, 0}, {eLineTo, 1, 1, 0}, {eLineTo, 0, 1, 1}, {eEndPath, 1, 0, 0}},
         false, {2}},
        {"unstroked close", {{eMoveTo, 1, 0, 0}, {eLineTo, 1, 1, 0}, {eLineTo, 1, 1, 1}, {eClose, 0, 0, 0},
                             {eEndPath, 1, 0, 0}}, false, {2}},
        {"drawing after a close", {{eMoveTo, 1, 0, 0}, {eLineTo, 1, 1, 0}, {eClose, 1, 0, 0}, {eLineTo, 1, 0, 5},
                                   {eEndPath, 1, 0, 0}}, false, {1, 1}},
        {"lone moves kept", {{eMoveTo, 1, 0, 0}, {eMoveTo, 1, 1, 1}, {eLineTo, 1, 2, 2}, {eEndPath, 1, 0, 0}},
         false, {0, 1}},
        {"lone moves dropped", {{eMoveTo, 1, 0, 0}, {eMoveTo, 1, 1, 1}, {eLineTo, 1, 2, 2}, {eEndPath, 1, 0, 0}},
         true, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shared_ptr<IDOMPathGeometry> cg = compact(c.elements, c.drop);
        DOMFigureVector fs = cg->getFigures();
        ASSERT_EQ(fs.size(), c.segmentsPerFigure.size());
        EXPECT_EQ(cg->getNumFigures(), c.segmentsPerFigure.size());
        for (size_t i = 0; i < fs.size(); ++i) EXPECT_EQ(fs[i]->getNumSegments(), c.segmentsPerFigure[i]);
    }
    // The unstroked close leaves the figure open with a line back to the start.
    DOMFigureVector open = compact({{eMoveTo, 1, 0, 0}, {eLineTo, 1, 1, 0}, {eLineTo, 1, 1, 1}, {eClose, 0, 0, 0},
                                    {eEndPath, 1, 0, 0}})
                               ->getFigures();
    EXPECT_FALSE(open[0]->isClosed());
    EXPECT_FALSE(open[0]->getSegments()[1]->isStroked());
    EXPECT_EQ(open[0]->getSegments()[1]->getEndPoint(), Pt(0, 0));

    int warnings = 0;
    setWarningCallback([](void* user, const char*, const char*) { ++*static_cast<int*>(user); return 0; }, &warnings);
    EXPECT_EQ(compact({{eMoveTo, 1, 0, 0}, {eLineTo, 1, 1, 0}, {eEndPath, 1, 0, 0}, {eLineTo, 1, 5, 5}})
                  ->getFigures()[0]
                  ->getNumSegments(),
              1u);
    EXPECT_EQ(warnings, 1);
    setWarningCallback(nullptr, nullptr);
    expectKPLError([&] { compact({{eLineTo, 1, 1, 0}, {eEndPath, 1, 0, 0}})->getFigures(); }, 512,
                   "Bad compact geometry - expected moveto at start of sub path");
    expectKPLError(
        [&] {
            compact({{eMoveTo, 1, 0, 0}, {eArcTo, 1, -5, 5}, {eArcTo, 1, 0, 1}, {eArcTo, 1, 10, 0}, {eEndPath, 1, 0, 0}})
                ->getFigures();
        },
        512, "Bad compact geometry - could not initialize an arc segment");
    expectKPLError([&] { compact({{eMoveTo, 1, 0, 0}, {eCurveTo, 1, 1, 1}, {eEndPath, 1, 0, 0}})->getFigures(); },
                   512, "Bad compact geometry - Too few path elements for a cubic bezier");
    expectKPLError(
        [&] {
            compact({{eMoveTo, 1, 0, 0}, {eCurveTo, 1, 1, 1}, {eLineTo, 1, 2, 2}, {eCurveTo, 1, 3, 3}, {eEndPath, 1, 0, 0}})
                ->getFigures();
        },
        512, "Bad compact geometry - Expected a curveto point");
    expectKPLError([&] { compact({{eMoveTo, 1, 0, 0}, {eQuadCurveTo, 1, 1, 1}})->getFigures(); }, 512,
                   "Bad compact geometry - Too few path elements for a quadratic bezier");
    expectKPLError([&] { compact({{eMoveTo, 1, 0, 0}, {9, 1, 1, 1}})->getFigures(); }, 512,
                   "Bad compact geometry - unexpected point type");
}

TEST_F(PathGeometryTest, CompactBounds) {
    Rect r;
    compact({{eMoveTo, 1, 3, 4}, {eEndPath, 1, 0, 0}})->getBounds(r, false);
    EXPECT_EQ(r, Rect(3, 4, 0, 0));
    compact({})->getBounds(r, false);
    EXPECT_EQ(r, Rect(0, 0, -1, -1));
    shared_ptr<IDOMPathGeometry> g =
        compact({{eMoveTo, 1, 0, 0}, {eArcTo, 1, 5, 5}, {eArcTo, 1, 0, 1}, {eArcTo, 1, 10, 0}, {eEndPath, 1, 0, 0}});
    g->getBounds(r, false);
    EXPECT_NEAR(r.height, 5, 1e-9);  // a half circle of radius 5
    g->setTransform(M(2, 0, 0, 2, 0, 0));
    g->getBounds(r, true);
    EXPECT_NEAR(r.width, 20, 1e-9);
}

TEST_F(PathGeometryTest, ConversionsOfQuadraticsAndArcs) {
    shared_ptr<IDOMPathGeometry> lines = geometry({figure({0, 0}, {line({{1, 1}})})});
    shared_ptr<IDOMPathGeometry> out;
    lines->convertQuadraticsAndArcs(out, f(), true, true);
    EXPECT_EQ(out.get(), lines.get());
    // With only the quadratic flag the arc is replaced as well.
    shared_ptr<IDOMPathGeometry> mixed = geometry(
        {figure({0, 0}, {IDOMArcSegment::create(f(), true, {10, 0}, 5, 5, 0, false, 0),
                         IDOMPolyQuadraticBezierSegment::create(f(), true, {{15, 5}, {20, 0}})})});
    mixed->convertQuadraticsAndArcs(out, f(), true, false);
    ASSERT_NE(out.get(), mixed.get());
    for (const auto& s : out->getFigures()[0]->getSegments()) EXPECT_EQ(getPathSegmentType(s.get()), 3u);
    auto* cubic = dynamic_cast<IDOMPolyBezierSegment*>(out->getFigures()[0]->getSegments()[1].get());
    EXPECT_NEAR(cubic->getPoints()[0].x, 10 + 2.0 / 3 * 5, 1e-12);
    // The compact form honours each flag.
    shared_ptr<IDOMPathGeometry> arcs =
        compact({{eMoveTo, 1, 0, 0}, {eArcTo, 1, 5, 5}, {eArcTo, 1, 0, 1}, {eArcTo, 1, 10, 0}, {eEndPath, 1, 0, 0}});
    arcs->convertQuadraticsAndArcs(out, f(), true, false);
    EXPECT_EQ(out.get(), arcs.get());
    arcs->convertQuadraticsAndArcs(out, f(), false, true);
    ASSERT_NE(out.get(), arcs.get());
    auto* converted = dynamic_cast<CDOMPointsListPathGeometry*>(out.get());
    ASSERT_TRUE(converted);
    for (const auto& e : converted->getData().elements) EXPECT_NE(e.type, eArcTo);
    // A rectangle has nothing to replace, whatever the factory.
    shared_ptr<IDOMPathGeometry> rect = IDOMPathGeometry::createFromRect(f(), {0, 0, 1, 1}, true, {});
    rect->convertQuadraticsAndArcs(out, nullptr, true, true);
    EXPECT_EQ(out.get(), rect.get());
    expectKPLError([&] { arcs->convertQuadraticsAndArcs(out, nullptr, true, true); }, 16);
}

TEST_F(PathGeometryTest, DeepCopiesAndHashes) {
    shared_ptr<IDOMPathGeometry> g =
        geometry({figure({0, 0}, {line({{1, 0}}), line({{1, 1}}), line({{0, 1}})}, true),
                  figure({5, 5}, {line({{6, 5}}), IDOMPolyBezierSegment::create(f(), true, {{7, 5}, {7, 6}, {6, 6}}),
                                  IDOMArcSegment::create(f(), true, {5, 5}, 1, 1, 0, false, 0)})},
                 M(1, 0, 0, 1, 3, 4), 1);
    g->getFigures()[0]->makeImmutable();
    shared_ptr<IDOMPathGeometry> copy = cloneAs<IDOMPathGeometry>(g, f());
    DOMFigureVector a = g->getFigures(), b = copy->getFigures();
    ASSERT_EQ(b.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_NE(a[i].get(), b[i].get());
        EXPECT_FALSE(b[i]->isImmutable());
        ASSERT_EQ(b[i]->getNumSegments(), 3u);
        for (uint32_t k = 0; k < 3; ++k) EXPECT_NE(a[i]->getSegments()[k].get(), b[i]->getSegments()[k].get());
    }
    // Equal values hash equal; the immutable flag is not hashed.
    EXPECT_EQ(hashOf(g), hashOf(copy));
    copy->getFigures()[1]->setClosed(true);
    EXPECT_NE(hashOf(g), hashOf(copy));
    // A figure holding a null segment cannot be copied.
    shared_ptr<IDOMPathFigure> fig = figure({0, 0}, {line({{1, 1}})});
    auto* impl = dynamic_cast<CDOMPathFigure*>(fig.get());
    ASSERT_TRUE(impl);
    shared_ptr<IKPLObject> out;
    EXPECT_TRUE(fig->clone(out, f()));
    // Copies of the fixed kinds keep their class.
    shared_ptr<IDOMPathGeometry> rect = IDOMPathGeometry::createFromRect(f(), {0, 0, 2, 3}, false, {});
    shared_ptr<IDOMPathGeometry> rectCopy = cloneAs<IDOMPathGeometry>(rect, f());
    EXPECT_EQ(rectCopy->getClassID(), DOMClassID::CDOMRectPathGeometry);
    EXPECT_EQ(hashOf(rect), hashOf(rectCopy));
    shared_ptr<IDOMPathGeometry> editable;
    rect->toPathGeometry(editable, f());
    EXPECT_FALSE(editable->isImmutable());
    editable->getFigures()[0]->setClosed(true);
    // The rectangle's open figure ends with a line back to its start.
    EXPECT_EQ(dynamic_cast<IDOMPolyLineSegment*>(rect->getFigures()[0]->getSegments()[0].get())->getNumPoints(), 4u);
}

}  // namespace
}  // namespace KPL::test
