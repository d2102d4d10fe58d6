// The raster-operation renderer's walk, geometry, paths and solid fills,
// every buffer against the pixels the marks' shapes cover.
#include <cmath>

#include "domcolor.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domstroker.h"
#include "fonttesthelpers.h"
#include "kplproperties.h"
#include "roptest.h"
#include "tulnorvo.h"

namespace TulnOrvo::roptest {
namespace {

using namespace KPL;
using test::caught;
using test::f;
using test::root;

// One-component pixels. A new CBuffer starts with 255 in its pixel bytes, so kWhite1 is also what
// an unpainted pixel reads as.
const Pixel kWhite1{255}, kBlack1{0};

shared_ptr<IDOMPathNode> grayPath(const RectTmpl<double>& r, float v) { return test::path(grayBrush(v), r); }

// Picks the colour space from the buffer: gray for one component, RGB otherwise, so it suits
// buffers of one or three components. A null clip is replaced by the whole buffer and never
// reaches the renderer, which is why NullArguments calls renderNode directly.
void paint(CBuffer& b, const shared_ptr<IDOMNode>& node, const Matrix& m = {},
           const shared_ptr<IDOMShape>& clip = nullptr) {
    renderer().renderNode(node, b.frame, b.frame.components == 1 ? gray() : rgbSpace(), m, clip ? clip : clipOf(b));
}

TEST(RopRenderer, AxisAlignedRectanglesBecomeWholePixelRectangles) {
    // (10.2, 20.0000001) to (30.0000004, 40.5): the snapped edges floor and ceil.
    const shared_ptr<IDOMPathGeometry> g = test::rect(10.2, 20.0000001, 30.0000004 - 10.2, 40.5 - 20.0000001);
    struct Case {
        const char* name;
        Matrix m;
        RectTmpl<int> pixels;
    };
    // Edges very near an integer snap to it before the floor and ceil. Under identity the right
    // edge 30.0000004 becomes 30 and not 31, so the width is 30 - 10 = 20, while the bottom 40.5
    // goes up to 41, so the height is 41 - 20 = 21. Scaled by 2, the bottom is exactly 81 and the
    // top 40.0000002 snaps to 40, giving 41 rows.
    const Case cases[] = {
        {"identity", Matrix(), {10, 20, 20, 21}},
        // (x, y) to (100 - y, x): x from 59.5 to 79.9999999, y from 10.2 to 30.0000004.
        {"quarter turn", Matrix(0, 1, -1, 0, 100, 0), {59, 10, 21, 20}},
        {"scaled by 2", Matrix(2, 0, 0, 2, 0, 0), {20, 40, 40, 41}},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMShape> s = CRopRenderer::shapeFromGeometry(root(), g, c.m, 96.0f);
        EXPECT_TRUE(s->isRectangular()) << c.name;
        EXPECT_EQ(s->getPixelBounds(), c.pixels) << c.name;
        // And painted: exactly those pixels.
        CBuffer b(120, 100, 1), expected(120, 100, 1);
        // Here the matrix travels on the node and paint passes identity, so the same pixels come
        // out only if the renderer applies the node's own transform.
        shared_ptr<IDOMPathNode> p = IDOMPathNode::createFilled(f(), g, grayBrush(0), c.m, nullptr, 1.0f, 1, 0);
        paint(b, p);
        expected.fill(c.pixels.x, c.pixels.y, c.pixels.width, c.pixels.height, kBlack1);
        EXPECT_EQ(b.differences(expected), "") << c.name;
    }
}

// The rectangle shortcut must not be taken once the edges are off the axes. The expected shape is
// asked of the geometry itself with the same matrix and resolution, so the two have to agree span
// for span.
TEST(RopRenderer, RotatedGeometryTakesItsOwnShape) {
    const shared_ptr<IDOMPathGeometry> g = test::rect(10, 10, 20, 10);
    Matrix m;
    m.rotate(M_PI / 6);
    m.postMultiply(Matrix(1, 0, 0, 1, 40, 0));
    shared_ptr<IDOMShape> own;
    g->getShape(own, f(), m, 96.0f);
    shared_ptr<IDOMShape> s = CRopRenderer::shapeFromGeometry(root(), g, m, 96.0f);
    EXPECT_FALSE(s->isRectangular());
    EXPECT_TRUE(s->equals(own));
    // A null root and a null geometry each raise code 16 rather than giving back an empty shape.
    EXPECT_EQ(caught([&] { CRopRenderer::shapeFromGeometry(nullptr, g, m, 96.0f); }).code, 16);
    EXPECT_EQ(caught([&] { CRopRenderer::shapeFromGeometry(root(), nullptr, m, 96.0f); }).code, 16);
}

TEST(RopRenderer, DeviceBounds) {
    struct Case {
        RectTmpl<double> r;
        Matrix m;
        float resolution;
        RectTmpl<double> expected;
    };
    // A negative width makes the result the empty {0, 0, -1, -1}, even with a height of 5. The
    // half-unit square spans 0.5 to 1.5 and grows to 0 to 2 at 96, but at 192 it doubles to 1 to 3
    // and fits whole pixels as it is. In the last case x becomes 10 - y, so y from 2 to 6 gives x
    // from 4 to 8, and x from 1 to 4 becomes the new y.
    const Case cases[] = {
        {{0, 0, -1, 5}, {}, 96, {0, 0, -1, -1}},
        {{0.5, 0.5, 1, 1}, {}, 96, {0, 0, 2, 2}},
        {{0.5, 0.5, 1, 1}, {}, 192, {1, 1, 2, 2}},
        {{0, 0, 9.9999999997, 10.0000000002}, {}, 96, {0, 0, 10, 10}},
        {{1, 2, 3, 4}, Matrix(0, 1, -1, 0, 10, 0), 96, {4, 1, 4, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(CRopRenderer::getDeviceBounds(c.r, c.m, c.resolution), c.expected);
    // The second argument is the tolerance: 9.9999999997 lies within 1e-6 of 10 and is replaced,
    // while 9.99 is 0.01 away and comes back unchanged.
    EXPECT_EQ(CRopRenderer::snapToInteger(9.9999999997, 1e-6), 10.0);
    EXPECT_EQ(CRopRenderer::snapToInteger(9.99, 1e-6), 9.99);
}

TEST(RopRenderer, RopRenderStopEndsAfterTheMarkedNode) {
    struct Case {
        int marked;  // child carrying the property
        int painted;
    };
    // The marked child is still painted and the walk ends after it, so the painted count is the
    // marked index plus one. With child 1 marked, the square at x = 20 has to stay white.
    for (const Case c : {Case{2, 3}, Case{1, 2}, Case{0, 1}}) {
        shared_ptr<IDOMFixedPage> page = test::page({grayPath({0, 0, 5, 5}, 0), grayPath({10, 0, 5, 5}, 0.2f),
                                                     grayPath({20, 0, 5, 5}, 0.4f)});
        test::kids(page)[c.marked]->setProperty("RopRenderStop", PValue(true));
        CBuffer b(30, 10, 1), expected(30, 10, 1);
        // The stop surfaces as an exception with code 15 and not as a normal return. What was
        // painted before it stays in the buffer, and that is what gets compared.
        EXPECT_EQ(caught([&] { paint(b, page); }).code, 15);
        // The children's gray levels as bytes: 0.2 * 255 = 51 and 0.4 * 255 = 102. Distinct levels
        // show which child painted which square.
        const uint8_t bytes[] = {0, 51, 102};
        for (int i = 0; i < c.painted; ++i) expected.fill(10 * i, 0, 5, 5, {bytes[i]});
        EXPECT_EQ(b.differences(expected), "") << "marked " << c.marked;
    }
}

TEST(RopRenderer, NodesItCannotPaintAreRefusedUnpainted) {
    shared_ptr<IDOMNode> kinds[] = {
        IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1, nullptr, false, false),
        createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas),
        test::form(),
    };
    for (const auto& node : kinds) {
        ASSERT_TRUE(node);
        // The child could be painted by itself, so a buffer left white shows that the refusal
        // comes before the walk goes down into the node.
        node->appendChild(grayPath({0, 0, 5, 5}, 0));
        CBuffer b(10, 10, 1), expected(10, 10, 1);
        const test::CCaught c = caught([&] { paint(b, test::page({node})); });
        EXPECT_EQ(c.code, 99) << node->getNodeType();
        EXPECT_EQ(c.text, "Internal Error: Unexpected node type in rop renderer");
        EXPECT_EQ(b.differences(expected), "");
        // Said beforehand, however deep it lies.
        EXPECT_FALSE(CRopRenderer::canPaint(test::page({test::group({node})})));
    }
}

// Two answers have to agree here: painting throws code 99 for these brushes, and canPaint returns
// false for the same content without painting it. A brush type added to one side needs the other
// changed as well.
TEST(RopRenderer, BrushesItCannotPaintAreRefused) {
    shared_ptr<IDOMBrush> brushes[] = {
        test::linear({test::colour({0, 0, 0}), test::colour({1, 1, 1})}),
        test::radial({test::colour({0, 0, 0}), test::colour({1, 1, 1})}),
        test::nullBrush(),
    };
    for (const auto& brush : brushes) {
        CBuffer b(10, 10, 3);
        const test::CCaught c = caught([&] { paint(b, test::path(brush, {0, 0, 5, 5})); });
        EXPECT_EQ(c.code, 99) << brush->getBrushType();
        EXPECT_EQ(c.text, "Internal Error: Unexpected brush type while rendering for ROP processing");
        // Said beforehand: as a fill, a stroke, inside a visual brush's content.
        EXPECT_FALSE(CRopRenderer::canPaint(test::path(brush, {0, 0, 5, 5})));
        EXPECT_FALSE(CRopRenderer::canPaint(test::path(grayBrush(0), {0, 0, 5, 5}, brush)));
        EXPECT_FALSE(CRopRenderer::canPaint(test::path(test::visualBrush(test::path(brush, {0, 0, 5, 5})))));
    }
    // What it paints: solid fills and strokes, untiled visual brushes of such content.
    EXPECT_TRUE(CRopRenderer::canPaint(test::page({test::group({grayPath({0, 0, 5, 5}, 0)})})));
    EXPECT_TRUE(CRopRenderer::canPaint(test::path(grayBrush(0), {0, 0, 5, 5}, grayBrush(1))));
    EXPECT_TRUE(CRopRenderer::canPaint(test::path(test::visualBrush(grayPath({0, 0, 5, 5}, 0)))));
}

TEST(RopRenderer, FillThenStroke) {
    // A 4-unit stroke centred on the edges of {10, 10, 20, 20}, mitred.
    shared_ptr<IDOMPathNode> p = grayPath({10, 10, 20, 20}, 0.4f);
    p->setStroke(grayBrush(0));
    p->setStrokeThickness(4);
    p->setStrokeLineJoin(0);
    // Half the thickness lies on either side of the edge, so the ring runs from 8 to 12 and from
    // 28 to 32 on each axis. The mitre fills the outer corner pixel (8, 8), (10, 20) lies in the
    // left band over the fill, and (20, 20) is inside the ring, where the fill's 0.4 * 255 = 102
    // remains.
    CBuffer b(40, 40, 1), expected(40, 40, 1);
    paint(b, p);
    // The fill's rectangle, then the outline's own shape over it.
    expected.fill(10, 10, 20, 20, {102});
    shared_ptr<IDOMPathGeometry> outline;
    // The mitre settings and dash array are read from the node, so this outline follows the same
    // defaults as the one the renderer strokes. The assertion stops the test before a null outline
    // is used below.
    ASSERT_TRUE(generateStrokeGeometry(outline, p->getGeometry(), {}, 4, p->getStrokeMiterLimit(), p->getMiterStyle(),
                                       0, p->getStrokeDashArray(), 0, 0, 0, 0, f()));
    shared_ptr<IDOMShape> ring;
    outline->getShape(ring, f(), {}, 96.0f);
    expected.fillShape(*ring, kBlack1);
    EXPECT_EQ(b.differences(expected), "");
    // The ring covers the fill's edge and more, and leaves its middle.
    EXPECT_EQ(b.at(8, 8), kBlack1);
    EXPECT_EQ(b.at(10, 20), kBlack1);
    EXPECT_EQ(b.at(20, 20), Pixel{102});
}

TEST(RopRenderer, PathsThatPaintNothing) {
    shared_ptr<IDOMPathNode> neither = test::path(nullptr, {0, 0, 5, 5});
    neither->setFill(nullptr);
    shared_ptr<IDOMPathNode> noGeometry = grayPath({0, 0, 5, 5}, 0);
    noGeometry->setGeometry(nullptr);
    shared_ptr<IDOMPathNode> clippedAway = grayPath({0, 0, 5, 5}, 0);
    // The clip covers 50 to 55 and the square 0 to 5, so their intersection is empty.
    clippedAway->setClip(test::rect(50, 50, 5, 5));
    shared_ptr<IDOMPathNode> outside = grayPath({0, 0, 5, 5}, 0);
    // Coordinates no pixel can hold.
    shared_ptr<IDOMPathNode> far = grayPath({1e300, -1e300, 10, 10}, 0);
    // A null shape makes paint use the whole buffer as the clip, so in the first four cases the
    // node alone decides that nothing is painted. The last one passes a real shape of zero size,
    // which does reach the renderer.
    for (const auto& [node, clip] : {std::pair{neither, shared_ptr<IDOMShape>()}, std::pair{noGeometry, shared_ptr<IDOMShape>()},
                                     std::pair{clippedAway, shared_ptr<IDOMShape>()},
                                     std::pair{far, shared_ptr<IDOMShape>()},
                                     // An empty clip: nothing, and no error.
                                     std::pair{outside, rectShape(0, 0, 0, 0)}}) {
        CBuffer b(10, 10, 1), expected(10, 10, 1);
        paint(b, node, {}, clip);
        EXPECT_EQ(b.differences(expected), "");
    }
}

// The clip is in the group's own coordinates and moves with its transform: 0 to 4 becomes 5 to 9
// in x, and the square's 0 to 10 becomes 5 to 15. Were the clip left unmoved at 0 to 4, it would
// miss the square and nothing would be black.
TEST(RopRenderer, GroupsCarryTransformAndClip) {
    shared_ptr<IDOMGroup> g = test::group({grayPath({0, 0, 10, 10}, 0)}, Matrix(1, 0, 0, 1, 5, 5));
    g->setClip(test::rect(0, 0, 4, 10));
    CBuffer b(20, 20, 1), expected(20, 20, 1);
    paint(b, test::page({g}));
    expected.fill(5, 5, 4, 10, kBlack1);
    EXPECT_EQ(b.differences(expected), "");
}

// The font is read on the first call and shared by later runs, so runs from this helper differ
// only in opacity.
shared_ptr<IDOMGlyphs> textRun(float opacity) {
    static const shared_ptr<IDOMFont> font =
        IDOMFontOpenType::create(f(), KPL::test::memoryStream(KPL::test::readFile(KPL::test::dejaVuSans())));
    IDOMGlyphs::Data d;
    d.emSize = 24;
    d.origin = {4, 28};
    d.unicodeString = u"HI";
    d.fill = grayBrush(0);
    d.font = font;
    d.opacity = opacity;
    return createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
}

TEST(RopRenderer, GlyphOpacityZeroPaintsNothingAndAnyOtherPaintsFully) {
    // What the outlines cover, painted as a path.
    CBuffer outlines(50, 40, 1), white(50, 40, 1);
    renderer().renderPath(textRun(1.0f)->toPathNode(), outlines.frame, gray(), {}, clipOf(outlines));
    // Without this check, outlines that covered no pixels would equal the white buffer, and the
    // comparisons below would prove nothing.
    ASSERT_NE(outlines.differences(white), "");
    struct Case {
        float opacity;
        // Borrowed from the two buffers above, which outlive the loop.
        const CBuffer& expected;
    };
    // Opacity acts as a switch and is not blended: 0.5 must give the same full black as 1.0, not a
    // mid gray.
    for (const Case c : {Case{0.0f, white}, Case{0.5f, outlines}, Case{1.0f, outlines}}) {
        CBuffer b(50, 40, 1);
        paint(b, textRun(c.opacity));
        EXPECT_EQ(b.differences(c.expected), "") << c.opacity;
    }
}

TEST(RopRenderer, SolidColourBytes) {
    struct Case {
        float value;
        uint8_t byte;
    };
    // Components scale by 255 and round to nearest: 0.5 gives 127.5 and so 128, where truncation
    // would give 127.
    for (const Case c : {Case{0, 0}, Case{0.5f, 128}, Case{0.2f, 51}, Case{1, 255}}) {
        CBuffer b(4, 4, 1);
        paint(b, grayPath({1, 1, 2, 2}, c.value));
        EXPECT_EQ(b.at(1, 1), Pixel{c.byte}) << c.value;
        EXPECT_EQ(b.at(0, 0), kWhite1);
    }
    CBuffer b(4, 4, 3);
    paint(b, test::path(test::solid({1, 0.5f, 0}), {0, 0, 4, 4}));
    EXPECT_EQ(b.at(3, 3), (Pixel{255, 128, 0}));
}

TEST(RopRenderer, ForeignColoursAreConvertedOnACopy) {
    shared_ptr<IDOMBrush> red = test::solid({1, 0, 0});
    // The conversion changes the colour object in place, so the expected value is worked out on a
    // clone and the brush keeps its red for the check at the end.
    shared_ptr<IDOMColor> expected = cloneAs<IDOMColor>(objectCast<IDOMSolidColorBrush>(red)->getColor(), f());
    expected->convertToColorSpace(gray(), 0, uint32_t(gray()->getRenderingIntent()), f());
    const uint8_t byte = uint8_t(expected->getComponent(0) * 255.0 + 0.5);
    CBuffer b(4, 4, 1);
    paint(b, test::path(red, {0, 0, 4, 4}));
    EXPECT_EQ(b.at(2, 2), Pixel{byte});
    // A byte of 255 would look like unpainted white, and 0 like a plain black fill, so either
    // would make the comparison above say little.
    EXPECT_NE(byte, 255);
    EXPECT_NE(byte, 0);
    // The brush's own colour stays red.
    shared_ptr<IDOMColor> own = objectCast<IDOMSolidColorBrush>(red)->getColor();
    EXPECT_EQ(own->getColorSpace()->getNumComponents(), 3);
    EXPECT_EQ(own->getComponent(0), 1.0f);
}

TEST(RopRenderer, ComponentMismatchIsRefused) {
    CBuffer b(4, 4, 3);
    // Calls renderNode directly because paint would choose a space that matches the buffer. Here a
    // three-component frame meets the one-component gray space.
    const test::CCaught c =
        caught([&] { renderer().renderNode(grayPath({0, 0, 4, 4}, 0), b.frame, gray(), {}, clipOf(b)); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Mismatch of number of colour components between colour space and frame buffer");
}

TEST(RopRenderer, NullArguments) {
    CBuffer b(4, 4, 1);
    shared_ptr<IDOMNode> p = grayPath({0, 0, 4, 4}, 0);
    const test::CCaught noNode = caught([&] { renderer().renderNode(nullptr, b.frame, gray(), {}, clipOf(b)); });
    EXPECT_EQ(noNode.code, 16);
    EXPECT_EQ(noNode.place, "common\\roprender\\roprender");
    EXPECT_EQ(caught([&] { renderer().renderNode(p, b.frame, nullptr, {}, clipOf(b)); }).code, 16);
    EXPECT_EQ(caught([&] { renderer().renderNode(p, b.frame, gray(), {}, nullptr); }).code, 16);
    // applyNodeClip makes its own check for a null clip and reports a different place from
    // renderNode, so callers that use it directly are covered too.
    const test::CCaught noClip = caught([&] { renderer().applyNodeClip(objectCast<IDOMPathNode>(p), {}, nullptr); });
    EXPECT_EQ(noClip.code, 16);
    EXPECT_EQ(noClip.place, "common\\export\\roprender");
    // A separate renderer takes the failing init, so the shared one keeps its set-up for the other
    // tests.
    CRopRenderer fresh;
    EXPECT_EQ(caught([&] { fresh.init(nullptr); }).code, 16);
}

TEST(RopRenderer, NoPixelOutsideTheBufferIsWritten) {
    CBuffer b(10, 10, 1);
    // getPixel takes the end positions, nothing past them.
    EXPECT_EQ(b.frame.getPixel(10, 10), b.frame.data + 10 + 10 * b.frame.stride);
    // Position 10 is the end of a row and allowed, so 11 is the first one refused, in x and
    // likewise in y below.
    const test::CCaught past = caught([&] { b.frame.getPixel(11, 0); });
    EXPECT_EQ(past.code, 16);
    EXPECT_EQ(past.place, "common\\export\\roprender");
    EXPECT_EQ(caught([&] { b.frame.getPixel(0, 11); }).code, 16);
    // A clip reaching past the buffer: spans are cut at the width, and the
    // first row at the height is refused before it is written.
    CBuffer expected(10, 10, 1);
    EXPECT_EQ(caught([&] { paint(b, grayPath({0, 0, 20, 20}, 0), {}, rectShape(0, 0, 20, 20)); }).code, 16);
    expected.fill(0, 0, 10, 10, kBlack1);
    EXPECT_EQ(b.differences(expected), "");
    // The pixel comparison does not look at the bytes between and around the rows, so a write past
    // the width would show up only here.
    EXPECT_TRUE(b.guardsIntact());
    // Spans left of the buffer are refused too.
    CBuffer left(10, 10, 1), untouched(10, 10, 1);
    EXPECT_EQ(caught([&] { paint(left, grayPath({-5, 0, 10, 5}, 0), {}, rectShape(-5, 0, 10, 5)); }).code, 16);
    EXPECT_EQ(left.differences(untouched), "");
    EXPECT_TRUE(left.guardsIntact());
}

TEST(RopRenderer, ContentThatPaintsItselfEndsWithAnError) {
    // A visual brush whose visual is filled with the brush itself.
    shared_ptr<IDOMGroup> visual = test::group();
    shared_ptr<IDOMVisualBrush> brush = test::visualBrush(visual);
    visual->appendChild(test::path(brush, {0, 0, 10, 10}));
    CBuffer b(10, 10, 1);
    // The path's brush leads to the visual, whose child leads back to the same brush. The renderer
    // has to end this with a depth error, since the content itself gives the recursion no end.
    const test::CCaught c = caught([&] { paint(b, test::path(brush, {0, 0, 10, 10})); });
    EXPECT_EQ(c.code, 99);
    EXPECT_EQ(c.text, "Internal Error: Content nested too deeply in rop renderer");
    // The brush and its visual hold each other: the cycle is broken so both go.
    visual->extractChild(visual->getFirstChild());
}

}  // namespace
}  // namespace TulnOrvo::roptest
