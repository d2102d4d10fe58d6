// Item geometries: the kinds and their shapes cut by the base, the device
// space copies (the document's nodes untouched), font preparation by fsType,
// the single-geometry test, bounds, chain accumulation, and the hashes of
// geometries and of brushes relative to a fragment's origin.
#include <gtest/gtest.h>

#include "domclassids.h"
#include "domfont.h"
#include "domimage.h"
#include "fontsamples.h"
#include "fonttesthelpers.h"
#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using CGeometry = shared_ptr<CItemGeometry>;

constexpr float kRes = 96.0f;  // one shape pixel per device pixel

// Position and size are whole device pixels; res is the resolution of the shape built from them.
// The factory returns its result through the first argument, and the item has no base, so it can
// start a chain.
CGeometry rectItem(int x, int y, int w, int h, float res = kRes) {
    CGeometry g;
    CItemGeometry::createForRect(g, root(), x, y, w, h, res);
    return g;
}

// Reaches from -200 to 800 on both axes. Tests that need a base but not its cut use it, since even
// outlines that go below zero, such as a stroke starting at -2, stay whole.
CGeometry pageRect() { return rectItem(-200, -200, 1000, 1000); }

// The base is required: the factory refuses null with 16. The matrix is the one to device space
// and ends up in the item's own copy of the geometry.
CGeometry pathItem(const shared_ptr<IDOMPathGeometry>& geometry, const CGeometry& base,
                   const CTransformMatrix<double>& m = {}) {
    CGeometry g;
    CItemGeometry::createForPathGeometry(g, root(), geometry, base, m, kRes);
    return g;
}

// Builds a small font in memory with the given embedding bits, so each call yields a separate font
// object whose permission mark can be set freely.
shared_ptr<IDOMFontOpenType> fontWithFsType(uint16_t fsType) {
    samples::Bytes bytes = samples::makeTestTrueType(f(), false, fsType);
    return IDOMFontOpenType::create(f(), KPL::test::memoryStream(bytes));
}

// Places the run by a translation to (x, 100). The tests tell runs of one font apart by x alone.
shared_ptr<IDOMGlyphs> run(const shared_ptr<IDOMFont>& font, double x = 0) {
    shared_ptr<IDOMGlyphs> g = glyphs(solid({0, 0, 0}), font);
    g->setTransform(CTransformMatrix<double>(1, 0, 0, 1, x, 100));
    return g;
}

// Type 0 goes with createForCharPathStroke and needs a stroke path, type 1 goes with
// createForCharPathClip. Nothing is checked here, so the refusal table can build groups that break
// these rules.
shared_ptr<IDOMCharPathGroup> charPath(int32_t type, std::initializer_list<shared_ptr<IDOMNode>> children,
                                       const shared_ptr<IDOMNode>& stroke = nullptr,
                                       const CTransformMatrix<double>& m = {}) {
    IDOMCharPathGroup::Data d;
    d.transform = m;
    d.charPathType = type;
    d.strokePaths = stroke;
    shared_ptr<IDOMCharPathGroup> g = createInstance<IDOMCharPathGroup>(f(), DOMClassID::CDOMCharPathGroup, &d);
    for (const auto& c : children) g->appendChild(c);
    return g;
}

// The line is 4 thick, so the outline reaches 2 beyond the rectangle on each side: (0, 60, 40, 40)
// has the bounds (-2, 58, 44, 44).
shared_ptr<IDOMPathNode> strokedPath(const RectTmpl<double>& r) {
    return IDOMPathNode::createStroked(f(), rect(r.x, r.y, r.width, r.height), solid({1, 0, 0}),
                                       CTransformMatrix<double>(), nullptr, 4.0, 10.0, 0, 0, 0, 0, 0, 0.0, {}, false,
                                       1.0f, 1, 0);
}

// Bounds in shape pixels, in contrast to the item's getBounds, which converts to DOM units. At
// kRes the two scales agree.
RectTmpl<double> pixelBounds(const CGeometry& g) { return g->getShape()->getBounds(); }

TEST(ItemGeometry, RectanglesOfZeroWidthAreOnePixelAndNegativeOnesRefused) {
    CGeometry g = rectItem(10, 20, 0, 5);
    EXPECT_EQ(g->getKind(), CItemGeometry::eRectangle);
    EXPECT_FALSE(g->getBase());
    // Only the shape is widened to one pixel, so that a flat clip still covers something. The
    // rectangle handed back keeps its width of 0.
    EXPECT_EQ(pixelBounds(g), RectTmpl<double>(10, 20, 1, 5));
    EXPECT_EQ(g->getRectangle(), RectTmpl<double>(10, 20, 0, 5));
    // Each side is tried alone, and the output must stay null when the factory throws.
    for (auto [w, h] : {std::pair<int, int>(-1, 5), std::pair<int, int>(5, -1)}) {
        CGeometry none;
        CCaught e = caught([&] { CItemGeometry::createForRect(none, root(), 0, 0, w, h, kRes); });
        EXPECT_EQ(e.code, 16);
        EXPECT_EQ(e.place, kRendererPrivPlace);
        EXPECT_FALSE(none);
    }
    CGeometry none;
    EXPECT_EQ(caught([&] { CItemGeometry::createForRect(none, nullptr, 0, 0, 5, 5, kRes); }).code, 16);
}

TEST(ItemGeometry, BoundsAreInDomUnits) {
    // 96 x 48 device pixels at a shape resolution of 384 are 384 x 192 shape pixels.
    CGeometry g = rectItem(0, 0, 96, 48, 384.0f);
    EXPECT_EQ(pixelBounds(g), RectTmpl<double>(0, 0, 384, 192));
    // Converts back by 96 / resolution: 384 x 96 / 384 = 96 and 192 x 96 / 384 = 48.
    EXPECT_EQ(g->getBounds(), RectTmpl<double>(0, 0, 96, 48));
    // Creation accepts a resolution of zero. The error comes only when getBounds has to divide by
    // it.
    CGeometry flat = rectItem(0, 0, 10, 10, 0.0f);
    CCaught e = caught([&] { flat->getBounds(); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Item geometry shape has zero resolution");
}

TEST(ItemGeometry, PathShapesAreCutByTheBaseAndTheMatrixIsBaked) {
    CGeometry base = rectItem(0, 0, 50, 50);
    shared_ptr<IDOMPathGeometry> geometry = rect(40, 10, 60, 20);
    // The path spans x 40 to 100 and y 10 to 30. The matrix moves it down to y 15 to 35, and the
    // base ends at x = 50, which leaves a piece 10 wide and 20 high.
    CGeometry g = pathItem(geometry, base, CTransformMatrix<double>(1, 0, 0, 1, 0, 5));
    EXPECT_EQ(g->getKind(), CItemGeometry::ePathGeometry);
    EXPECT_EQ(g->getBase().get(), base.get());
    EXPECT_EQ(pixelBounds(g), RectTmpl<double>(40, 15, 10, 20));
    EXPECT_EQ(g->getPathGeometry()->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 0, 5));
    // The matrix is written into a copy. The document's geometry may be shared by other nodes, so
    // it must keep its identity transform.
    EXPECT_NE(g->getPathGeometry().get(), geometry.get());
    EXPECT_EQ(geometry->getTransform(), CTransformMatrix<double>());
    // Outside the base nothing is left.
    EXPECT_TRUE(pathItem(rect(60, 60, 5, 5), base)->isEmpty());
    CGeometry none;
    EXPECT_EQ(caught([&] { CItemGeometry::createForPathGeometry(none, root(), geometry, nullptr, {}, kRes); }).code,
              16);
    EXPECT_EQ(caught([&] { CItemGeometry::createForPathGeometry(none, root(), nullptr, base, {}, kRes); }).code, 16);
}

TEST(ItemGeometry, StrokeCopiesLoseTheirPaintAndTransparency) {
    // Every property that the copy must reset is first given a value other than its default;
    // otherwise the checks below would pass without any reset.
    shared_ptr<IDOMPathNode> p = strokedPath({10, 10, 40, 40});
    p->setFill(solid({0, 1, 0}));
    p->setFillOverprint(true);
    p->setStrokeOverprint(true);
    p->setOpacity(0.5f);
    p->setBlendMode(3);
    p->setRenderingIntent(2);
    p->setClip(rect(0, 0, 5, 5));
    CGeometry g;
    CItemGeometry::createForStroke(g, root(), p, pageRect(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0), kRes);
    EXPECT_EQ(g->getKind(), CItemGeometry::eStroke);
    // A reference into the item, valid as long as g is.
    const shared_ptr<IDOMPathNode>& s = g->getStrokePath();
    EXPECT_FALSE(s->getFill());
    EXPECT_FALSE(s->getStroke());
    EXPECT_FALSE(s->getClip());
    EXPECT_FALSE(s->getFillOverprint() || s->getStrokeOverprint());
    EXPECT_EQ(s->getOpacity(), 1.0f);
    EXPECT_EQ(s->getBlendMode(), 1);
    EXPECT_EQ(s->getRenderingIntent(), -1);
    // The thickness stays 4 in the copy. The scale of 2 lives in its transform, so scaling the
    // thickness as well would count it twice.
    EXPECT_EQ(s->getStrokeThickness(), 4.0);
    EXPECT_EQ(s->getTransform(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
    // The shape is the stroke's outline only (thickness 4 under a scale of 2),
    // and the clip of the mark is not part of it.
    EXPECT_EQ(pixelBounds(g), RectTmpl<double>(16, 16, 88, 88));
    // The outer edge runs from 8 to 52 and the inner one from 12 to 48, doubled to 16 to 104 and
    // 24 to 96. The box from 40 to 60 lies inside the hole, so a filled rectangle in place of an
    // outline would be caught here.
    EXPECT_FALSE(g->getShape()->contains(IDOMShape::create(f(), kRes, RectTmpl<int>(40, 40, 20, 20))));
    // The document's node is unchanged.
    EXPECT_TRUE(p->getFill() && p->getStroke() && p->getClip() && p->getFillOverprint());
    EXPECT_EQ(p->getRenderingIntent(), 2);
}

TEST(ItemGeometry, GlyphRunsKeepTheirIntentOnlyWhenStroked) {
    shared_ptr<IDOMFontOpenType> font = fontWithFsType(0);
    shared_ptr<IDOMGlyphs> a = run(font);
    // The intent, the overprint flag and the membership are set so that their reset, or their
    // survival, shows in the copies.
    a->setRenderingIntent(1);
    a->setOverprint(true);
    a->setInCharPathGroup(true);
    CGeometry single;
    CItemGeometry::createForGlyphs(single, root(), a, pageRect(), {}, kRes, false);
    ASSERT_EQ(single->getGlyphRuns().size(), 1u);
    // A reference into the item's list of runs; single must stay alive while it is used.
    const shared_ptr<IDOMGlyphs>& copy = single->getGlyphRuns()[0];
    EXPECT_NE(copy.get(), a.get());
    EXPECT_FALSE(copy->getFill());
    EXPECT_FALSE(copy->getOverprint());
    EXPECT_EQ(copy->getRenderingIntent(), -1);
    EXPECT_TRUE(copy->isInCharPathGroup());  // a single run keeps its membership
    EXPECT_FALSE(single->isEmpty());
    EXPECT_TRUE(a->getFill() && a->getOverprint());

    CGeometry stroked;
    shared_ptr<IDOMCharPathGroup> group = charPath(0, {a}, strokedPath({0, 60, 40, 40}));
    CItemGeometry::createForCharPathStroke(stroked, root(), group, pageRect(), {}, kRes, false);
    EXPECT_EQ(stroked->getKind(), CItemGeometry::eStrokedCharPath);
    ASSERT_EQ(stroked->getGlyphRuns().size(), 1u);
    // The same run had its intent reset to -1 as a single item; below a stroke the 1 survives,
    // while the fill is dropped and the group membership is cleared.
    EXPECT_EQ(stroked->getGlyphRuns()[0]->getRenderingIntent(), 1);
    EXPECT_FALSE(stroked->getGlyphRuns()[0]->getFill());
    EXPECT_FALSE(stroked->getGlyphRuns()[0]->isInCharPathGroup());
    // Its shape is the stroke's outline.
    EXPECT_EQ(pixelBounds(stroked), RectTmpl<double>(-2, 58, 44, 44));
    EXPECT_FALSE(stroked->getStrokePath()->getStroke());
}

TEST(ItemGeometry, CharPathClipsUniteTheirRunsUnderTheGroupTransform) {
    shared_ptr<IDOMFontOpenType> font = fontWithFsType(0);
    shared_ptr<IDOMGlyphs> runs[3] = {run(font, 0), run(font, 40), run(font, 80)};
    for (const auto& r : runs) r->setInCharPathGroup(true);
    // Group and device matrix are both applied on top of the run's own one. The second run, at
    // (40, 100), therefore ends at (43, 107).
    const CTransformMatrix<double> groupMatrix(1, 0, 0, 1, 3, 0), device(1, 0, 0, 1, 0, 7);
    // Spans x from -50 to 70, narrow enough for its right edge to matter to the union.
    CGeometry base = rectItem(-50, -50, 120, 400);
    CGeometry g;
    CItemGeometry::createForCharPathClip(g, root(), charPath(1, {runs[0], runs[1], runs[2]}, nullptr, groupMatrix),
                                         base, device, kRes, false);
    EXPECT_EQ(g->getKind(), CItemGeometry::eGlyphRuns);
    ASSERT_EQ(g->getGlyphRuns().size(), 3u);
    // The union of the three outlines (run, group, device) cut by the base.
    shared_ptr<IDOMShape> expected;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(g->getGlyphRuns()[i]->getFill());
        EXPECT_FALSE(g->getGlyphRuns()[i]->isInCharPathGroup());
        // The order is run, group, device. The item stores this full product in each run, so
        // nothing has to be applied again later.
        CTransformMatrix<double> m = CTransformMatrix<double>::product(runs[i]->getTransform(), groupMatrix);
        m = CTransformMatrix<double>::product(m, device);
        EXPECT_EQ(g->getGlyphRuns()[i]->getTransform(), m);
        // The expected shape comes from the single-run factory: a clone already placed by the full
        // matrix, with an identity matrix for the device. Each piece is cut by the base before the
        // union, which gives the same area as cutting the union.
        shared_ptr<IDOMGlyphs> placed = cloneAs<IDOMGlyphs>(runs[i], f());
        placed->setTransform(m);
        CGeometry one;
        CItemGeometry::createForGlyphs(one, root(), placed, base, {}, kRes, false);
        // The first shape is cloned because unite changes its target, which would otherwise be the
        // shape owned by the item.
        if (!expected)
            expected = cloneAs<IDOMShape>(one->getShape(), f());
        else
            expected->unite(one->getShape());
    }
    // Two empty shapes would be equal too, so the comparison below needs this check to mean
    // anything.
    ASSERT_FALSE(expected->isEmpty());
    EXPECT_TRUE(g->getShape()->equals(expected));
    // The third run lies partly beyond the base, so the cut shows.
    EXPECT_LE(pixelBounds(g).x + pixelBounds(g).width, 70.0);
}

TEST(ItemGeometry, CharPathGroupsAreRefusedAsAWhole) {
    shared_ptr<IDOMFontOpenType> font = fontWithFsType(0);
    struct CCase {
        const char* name;
        shared_ptr<IDOMCharPathGroup> group;
        bool stroke;
        int code;
    };
    // One unfit child is enough to refuse the group, even after a valid run. A wrong type, a wrong
    // child or no child at all gives 16; a missing stroke path has its own code, 2.
    const CCase cases[] = {
        {"a path after a run", charPath(1, {run(font), path(solid({0, 0, 0}))}), false, 16},
        {"stroke type as clip", charPath(0, {run(font)}), false, 16},
        {"no children", charPath(1, {}), false, 16},
        {"clip type as stroke", charPath(1, {run(font)}, strokedPath({0, 0, 5, 5})), true, 16},
        {"a path among stroked runs", charPath(0, {path(solid({0, 0, 0}))}, strokedPath({0, 0, 5, 5})), true, 16},
        {"no stroke path", charPath(0, {run(font)}), true, 2},
    };
    for (const CCase& c : cases) {
        CGeometry none;
        CCaught e = caught([&] {
            if (c.stroke)
                CItemGeometry::createForCharPathStroke(none, root(), c.group, pageRect(), {}, kRes, false);
            else
                CItemGeometry::createForCharPathClip(none, root(), c.group, pageRect(), {}, kRes, false);
        });
        EXPECT_EQ(e.code, c.code) << c.name;
        // The output stays null, so no item with only part of the runs can escape.
        EXPECT_FALSE(none) << c.name;
    }
    CGeometry none;
    // The group itself is valid here, so the 16 comes from the missing base.
    EXPECT_EQ(caught([&] {
                  CItemGeometry::createForCharPathClip(none, root(), charPath(1, {run(font)}), nullptr, {}, kRes, false);
              }).code,
              16);
}

TEST(ItemGeometry, FontsAreMarkedCopiesUnlessRestrictedOrMarked) {
    struct CCase {
        uint16_t fsType;
        bool marked;
        bool copied;
    };
    // By the OpenType meaning of fsType, 0x0002 restricts embedding and 0x0200 allows bitmaps
    // only; either bit keeps the font as it is. 0x0008 (editable) and 0 (installable) lead to a
    // marked copy. In the last case the font carries the mark already, so no copy is needed.
    const CCase cases[] = {{0x0002, false, false}, {0x0202, false, false}, {0x0200, false, false},
                           {0x0008, false, true},  {0x0000, false, true},  {0x0008, true, false}};
    for (const CCase& c : cases) {
        shared_ptr<IDOMFontOpenType> font = fontWithFsType(c.fsType);
        font->setPermissionMark(c.marked);
        // Two runs of one font in a clipping group.
        CGeometry g;
        // The last argument asks for font preparation. Two runs share one font here to show that
        // the copies are not shared between them.
        CItemGeometry::createForCharPathClip(g, root(), charPath(1, {run(font, 0), run(font, 30)}), pageRect(), {}, kRes,
                                             true);
        ASSERT_EQ(g->getGlyphRuns().size(), 2u);
        shared_ptr<IDOMFont> f0 = g->getGlyphRuns()[0]->getFont(), f1 = g->getGlyphRuns()[1]->getFont();
        std::string what = "fsType " + std::to_string(c.fsType);
        EXPECT_EQ(f0.get() != font.get(), c.copied) << what;
        EXPECT_EQ(f1.get() != font.get(), c.copied) << what;
        if (c.copied) {
            EXPECT_NE(f0.get(), f1.get()) << what << ": each run its own copy";
            // The mark is on the copies, which is how a font already prepared is recognised, as in
            // the last case of the table.
            EXPECT_TRUE(objectCast<IDOMFontOpenType>(f0)->getPermissionMark()) << what;
            EXPECT_TRUE(objectCast<IDOMFontOpenType>(f1)->getPermissionMark()) << what;
        }
        EXPECT_EQ(font->getPermissionMark(), c.marked) << what << ": the document's font is never marked";
        // Without the option the fonts stay.
        CGeometry plain;
        CItemGeometry::createForGlyphs(plain, root(), run(font), pageRect(), {}, kRes, false);
        EXPECT_EQ(plain->getGlyphRuns()[0]->getFont().get(), font.get()) << what;
    }
}

TEST(ItemGeometry, SingleGeometryLooksBelowTheFirstRealGeometry) {
    // The bases form the chain p2 on p on r0, with one rectangle at the bottom.
    CGeometry r0 = pageRect();
    CGeometry p = pathItem(rect(0, 0, 50, 50), r0);
    CGeometry p2 = pathItem(rect(10, 10, 50, 50), p);
    // rectangle -> path -> rectangle, made as fragments accumulate chains.
    CGeometry chain;
    // Accumulating into an empty chain takes p itself, with its base r0. The rectangle then goes
    // on top, giving rectangle, p, r0.
    CItemGeometry::accumulate(p, chain);
    CItemGeometry::accumulate(rectItem(5, 5, 10, 10), chain);
    ASSERT_EQ(chain->getKind(), CItemGeometry::eRectangle);
    ASSERT_EQ(chain->getBase().get(), p.get());
    // Rectangles at the head are skipped until the first other geometry, here p, and only what
    // lies below that decides. Under p there is just a rectangle, so it is single; p2 has another
    // path below it, so it is not.
    EXPECT_TRUE(chain->isSingleGeometry());
    EXPECT_TRUE(p->isSingleGeometry());
    EXPECT_FALSE(p2->isSingleGeometry());
    // A chain of rectangles alone has no geometry to ask about, and the question is answered with
    // an internal error instead of true or false.
    CGeometry rects;
    CItemGeometry::accumulate(r0, rects);
    CItemGeometry::accumulate(rectItem(5, 5, 10, 10), rects);
    ASSERT_TRUE(rects->getBase());
    for (const CGeometry& g : {rects, r0}) {
        CCaught e = caught([&] { g->isSingleGeometry(); });
        EXPECT_EQ(e.code, 99);
        EXPECT_EQ(e.text, "Internal Error: Checking for single geometry on a page");
    }
}

TEST(ItemGeometry, AccumulationTakesEachClipOnceAndCutsTheHead) {
    CGeometry r0 = pageRect();
    CGeometry p = pathItem(rect(0, 0, 50, 50), r0);
    // After the cut by p, a covers 40 to 50 on both axes, and b covers x 45 to 50 and y 0 to 50.
    CGeometry a = pathItem(rect(40, 40, 50, 50), p);
    CGeometry b = pathItem(rect(45, 0, 20, 100), p);
    CGeometry chain;
    CItemGeometry::accumulate(a, chain);
    EXPECT_EQ(chain.get(), a.get());
    CItemGeometry::accumulate(b, chain);
    // Only b was new: its copy sits on a, its shape cut by a's.
    EXPECT_EQ(chain->getGeometryHash(), b->getGeometryHash());
    EXPECT_EQ(chain->getBase().get(), a.get());
    // The overlap of a and b is x 45 to 50 and y 40 to 50. The next check shows that b itself was
    // not cut any further, so it can serve in other chains.
    EXPECT_EQ(pixelBounds(chain), RectTmpl<double>(45, 40, 5, 10));
    EXPECT_EQ(pixelBounds(b), RectTmpl<double>(45, 0, 5, 50));
    // The search follows the bases down from the head, so p is found two steps below it.
    EXPECT_TRUE(CItemGeometry::chainContains(chain, p));
    EXPECT_FALSE(CItemGeometry::chainContains(a, b));
    EXPECT_EQ(caught([&] { CItemGeometry::chainContains(chain, nullptr); }).code, 16);
}

TEST(ItemGeometry, GeometryHashes) {
    // Equal rectangles hash alike at any resolution, other rectangles differ.
    EXPECT_EQ(rectItem(1, 2, 30, 40, 96.0f)->getGeometryHash(), rectItem(1, 2, 30, 40, 600.0f)->getGeometryHash());
    EXPECT_NE(rectItem(1, 2, 30, 40)->getGeometryHash(), rectItem(1, 2, 30, 41)->getGeometryHash());
    // A path at two positions hashes differently; the base takes no part.
    shared_ptr<IDOMPathGeometry> geometry = rect(0, 0, 20, 20);
    const uint64_t here = pathItem(geometry, pageRect())->getGeometryHash();
    // The small base cuts the shape to 5 x 5, yet the hash stays the same, since it describes the
    // geometry and not what is left of it.
    EXPECT_EQ(pathItem(geometry, rectItem(0, 0, 5, 5))->getGeometryHash(), here);
    EXPECT_NE(pathItem(geometry, pageRect(), CTransformMatrix<double>(1, 0, 0, 1, 1, 0))->getGeometryHash(), here);
    // A rectangle path is not a rectangle item.
    EXPECT_NE(pathItem(rect(1, 2, 30, 40), pageRect())->getGeometryHash(), rectItem(1, 2, 30, 40)->getGeometryHash());

    // The stroke path's hash first, then the runs in order.
    shared_ptr<IDOMFontOpenType> font = fontWithFsType(0);
    shared_ptr<IDOMGlyphs> x = run(font, 0), y = run(font, 30);
    auto stroked = [&](std::initializer_list<shared_ptr<IDOMNode>> runs) {
        CGeometry g;
        CItemGeometry::createForCharPathStroke(g, root(), charPath(0, runs, strokedPath({0, 0, 40, 40})), pageRect(), {},
                                               kRes, false);
        return g->getGeometryHash();
    };
    // Two items built separately from the same runs must agree, so the hash cannot depend on the
    // addresses of the copies made for each item.
    EXPECT_EQ(stroked({x, y}), stroked({x, y}));
    EXPECT_NE(stroked({x, y}), stroked({y, x}));
    auto clipped = [&](std::initializer_list<shared_ptr<IDOMNode>> runs) {
        CGeometry g;
        CItemGeometry::createForCharPathClip(g, root(), charPath(1, runs), pageRect(), {}, kRes, false);
        return g->getGeometryHash();
    };
    EXPECT_NE(clipped({x, y}), clipped({y, x}));
    // The same runs in the same order still differ here, because the stroked item also hashes its
    // stroke path.
    EXPECT_NE(clipped({x, y}), stroked({x, y}));
}

// Only the translation varies, so two of these brushes differ in their hash through tx and ty
// alone.
shared_ptr<IDOMBrush> imageBrush(double tx, double ty) {
    return IDOMImageBrush::create(f(), image(), {-1, -1, -1, -1}, {0, 0, 10, 10},
                                  CDOMBrushMatrix(1, 0, 0, 1, tx, ty), 1.0f, 0, {}, nullptr, nullptr);
}

// The hash is continued from the value passed in. Starting at 77 and not at 0 shows whether a call
// added to it, left it alone or overwrote it. Success is expected for a null brush too.
uint64_t brushHash(const shared_ptr<IDOMBrush>& brush, double ox, double oy) {
    uint64_t h = 77;
    EXPECT_TRUE(hashBrushAtOrigin(root(), brush, ox, oy, h));
    return h;
}

TEST(BrushHash, OffsetsAreTakenFromTheOriginToAThousandth) {
    struct CCase {
        double tx, originX, sameAs;
    };
    // The offset is tx minus the origin, rounded to thousandths with halves going away from zero:
    // 1000.0004 - 1000 gives 0, 0.0015 gives 0.002 and -0.0015 gives -0.002. Brushes in fragments
    // at different places can so hash alike despite small numeric noise.
    const CCase cases[] = {{1000.0004, 1000, 0}, {0.0015, 0, 0.002}, {-0.0015, 0, -0.002}, {0.0004, 0, 0},
                           {250.5, 200, 50.5}};
    for (const CCase& c : cases) {
        shared_ptr<IDOMBrush> b = imageBrush(c.tx, 30);
        // In y the offset is the same in each case: 30 less the origin's 10 equals the 20 of the
        // brush at the zero origin.
        EXPECT_EQ(brushHash(b, c.originX, 10), brushHash(imageBrush(c.sameAs, 20), 0, 0)) << c.tx;
        // The brush handed in keeps its transform.
        EXPECT_EQ(objectCast<IDOMTransformableBrush>(b)->getBrushTransform().dx, c.tx);
    }
    // Rounding does not blur everything: 0.0015 becomes 0.002 and stays distinct from 0.001.
    EXPECT_NE(brushHash(imageBrush(0.0015, 0), 0, 0), brushHash(imageBrush(0.001, 0), 0, 0));
    // Transformable brushes move with the origin, solid colours do not.
    EXPECT_NE(brushHash(imageBrush(5, 5), 0, 0), brushHash(imageBrush(5, 5), 100, 100));
    shared_ptr<IDOMBrush> s = solid({1, 0, 0});
    EXPECT_EQ(brushHash(s, 0, 0), brushHash(s, 100, 100));
    EXPECT_NE(brushHash(s, 0, 0), brushHash(nullptr, 0, 0));
    // Nothing is added for no brush.
    EXPECT_EQ(brushHash(nullptr, 3, 4), 77u);
}

TEST(BrushHash, AMaskedBrushMovesItsSubBrushToo) {
    auto masked = [](double tx, double subTx) {
        return IDOMMaskedBrush::create(f(), image(), imageBrush(subTx, 0), {-1, -1, -1, -1}, {0, 0, 10, 10},
                                       CDOMBrushMatrix(1, 0, 0, 1, tx, 0), 1.0f, {}, nullptr, nullptr);
    };
    // With the origin at 1000 both translations become 0 and match the brush at zero. In the
    // second check the sub-brush ends at 0 - 1000 = -1000, so the hashes differ although the outer
    // offsets agree.
    EXPECT_EQ(brushHash(masked(1000, 1000), 1000, 0), brushHash(masked(0, 0), 0, 0));
    EXPECT_NE(brushHash(masked(1000, 0), 1000, 0), brushHash(masked(0, 0), 0, 0));
}

}  // namespace
}  // namespace TulnOrvo::test
