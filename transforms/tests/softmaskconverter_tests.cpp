// The soft-mask converter: the raster and view box of a clip, the mask
// values of the image, image masks on their own pixel grid, the snapping of
// the pixel clip, the clips the walk keeps, the options, and the pooled
// interpreter given back on every path.
#include <cmath>
#include <functional>
#include <vector>

#include "domcolorspace.h"
#include "domform.h"
#include "kplimageframe.h"
#include "softmaskconverter-priv.h"
#include "transformtest.h"
#include "tulnrenderpool.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using M = CTransformMatrix<double>;
using R = RectTmpl<double>;

// The factory returns the interface, while the tests need the class behind it for convertSoftMask
// and getRenderCount. A second pointer is built here from the raw one, which needs a reference
// count kept in the object; std::shared_ptr in its place would make two separate owners.
shared_ptr<CSoftMaskConverterTransform> converter(const shared_ptr<IAbort>& abort = nullptr) {
    shared_ptr<ISoftMaskConverterTransform> t = ISoftMaskConverterTransform::create(root(), abort);
    return shared_ptr<CSoftMaskConverterTransform>(dynamic_cast<CSoftMaskConverterTransform*>(t.get()));
}

shared_ptr<IDOMColorSpace> gray() { return IDOMColorSpaceDeviceGray::create(f()); }

shared_ptr<IDOMColor> grayColour(float v) {
    CKPLVector<float> values;
    values.push_back(v);
    return IDOMColor::createFromVector(f(), gray(), 1.0f, values);
}

shared_ptr<IDOMBrush> graySolid(float v, float opacity = 1.0f) {
    return IDOMSolidColorBrush::create(f(), gray(), opacity, &v);
}

// A soft mask over the nodes: luminosity in DeviceGray, or alpha.
shared_ptr<IDOMSoftMaskBrush> mask(std::initializer_list<shared_ptr<IDOMNode>> content, bool luminosity = true,
                                   const M& transform = {}, const shared_ptr<IDOMColor>& backdrop = nullptr) {
    // The group gets a colour space for luminosity and none for alpha. The same flag picks the
    // brush type below, so the two cannot disagree.
    shared_ptr<IDOMTransparencyGroup> g = IDOMTransparencyGroup::create(
        f(), {}, nullptr, 1.0f, nullptr, kDOMBlendModeNormal, luminosity ? gray() : nullptr, true, false);
    for (const auto& c : content) g->appendChild(c);
    return IDOMSoftMaskBrush::create(f(), g, luminosity ? IDOMSoftMaskBrush::eLuminosity : IDOMSoftMaskBrush::eAlpha,
                                     transform, backdrop, nullptr);
}

// The clip is taken as it stands, in device units, and is not mapped through m. The flag has to be
// set as well: a state without a clip is refused with KPL_ERR_UNDEFINED.
CTransformState placed(const R& clip, const M& m = {}) {
    CTransformState s;
    s.transform = m;
    s.hasClip = true;
    s.clipRect = clip;
    return s;
}

// Both planes are stored row by row, so the pixel at x, y is at y * width + x.
struct CMaskPixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> gray, alpha;
};

// The image brush's image read back: gray and alpha planes.
CMaskPixels pixelsOf(const shared_ptr<IDOMBrush>& brush) {
    CMaskPixels p;
    auto ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(brush));
    // The ASSERT macros work in void functions only, so a failed cast is recorded here and the
    // function returns empty planes by hand. Callers check the size before they index.
    EXPECT_TRUE(ib);
    if (!ib) return p;
    shared_ptr<IImageFrame> frame = ib->getImage()->getImageFrame(f());
    EXPECT_EQ(frame->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceGray);
    EXPECT_EQ(frame->getExtraChannelType(), eImageExtraChannelAlpha);
    EXPECT_EQ(frame->getBPC(), 8);
    // The image is labelled 96 dpi whatever resolution it was rendered at. One pixel is then one
    // unit of the view box, which is why view boxes in these tests are pixel counts.
    EXPECT_DOUBLE_EQ(frame->getXResolution(), 96);
    p.width = frame->getWidth();
    p.height = frame->getHeight();
    // Two bytes a pixel, gray first and alpha second. Scan lines are read in order from the top,
    // one call a row.
    std::vector<uint8_t> row(size_t(p.width) * 2);
    for (uint32_t y = 0; y < p.height; ++y) {
        frame->readScanLine(row.data(), row.size());
        for (uint32_t x = 0; x < p.width; ++x) {
            p.gray.push_back(row[x * 2]);
            p.alpha.push_back(row[x * 2 + 1]);
        }
    }
    return p;
}

// The default tolerance suits values that are a few multiplications away from the input; callers
// that go through an inverted matrix pass a wider one.
void expectRect(const R& r, const R& want, double tolerance = 1e-9) {
    EXPECT_NEAR(r.x, want.x, tolerance);
    EXPECT_NEAR(r.y, want.y, tolerance);
    EXPECT_NEAR(r.width, want.width, tolerance);
    EXPECT_NEAR(r.height, want.height, tolerance);
}

// Equal to the pool's slot count when no interpreter is lent out.
uint32_t idleSlots() { return getTulnPool()->getIdleCount(); }

// --- Rasters ----------------------------------------------------------------------

TEST(SoftMaskConverter, ClipsGiveTheirRasterPageAndViewBox) {
    struct Case {
        const char* name;
        R clip;
        uint32_t dpi;
        uint32_t width, height;
        double pageWidth, pageHeight;
        R viewBox;
    };
    // For the first row, 10 units at 150 dpi are 10 * 150 / 96 = 15.625 pixels, rounded up to 16.
    // The page must hold whole pixels, so it is 16 * 96 / 150 = 10.24 units wide. The view box
    // keeps the unrounded 15.625.
    const Case cases[] = {
        {"10 by 5 at 150 dpi", {3, 4, 10, 5}, 150, 16, 8, 10.24, 5.12, {0, 0, 15.625, 7.8125}},
        // Widened to a point for the page: 4/3 units are 2.08 pixels, so 3.
        {"0.5 units wide", {0, 0, 0.5, 5}, 150, 3, 8, 1.92, 5.12, {0, 0, 0.78125, 7.8125}},
        {"no width at all", {0, 0, 0, 96}, 96, 2, 96, 2, 96, {0, 0, 0, 96}},
        {"whole units at 96 dpi", {-7, 2, 40, 30}, 96, 40, 30, 40, 30, {0, 0, 40, 30}},
    };
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Just the clip's size goes in. The row that starts at -7, 2 shows that the origin has no
        // part in the raster.
        const CSoftMaskConverterTransform::CRaster r =
            CSoftMaskConverterTransform::rasterFor(c.clip.width, c.clip.height, c.dpi);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_NEAR(r.pageWidth, c.pageWidth, 1e-9);
        EXPECT_NEAR(r.pageHeight, c.pageHeight, 1e-9);
        // The counter runs on through the cases because they share one converter, so the
        // difference is checked and not the value.
        const uint64_t before = t->getRenderCount();
        shared_ptr<IDOMBrush> b;
        const CCaught e = caught([&] {
            // The white path spans -1000 to 2000, far past every clip in the table, so the clip
            // alone decides the size of the result.
            b = t->convertSoftMask(mask({path(graySolid(1), {-1000, -1000, 3000, 3000})}), placed(c.clip), c.dpi);
        });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        EXPECT_EQ(t->getRenderCount(), before + 1);
        auto ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(b));
        ASSERT_TRUE(ib);
        // The view box leaves out the share of the last column and row that rounding up added.
        // Mapping 15.625 pixels, not 16, onto the 10 units of the viewport keeps the scale exact.
        expectRect(ib->getViewbox(), c.viewBox);
        expectRect(ib->getViewport(), c.clip);
        EXPECT_EQ(ib->getTileMode(), eDOMTileNone);
        EXPECT_FLOAT_EQ(ib->getOpacity(), 1.0f);
        const CMaskPixels p = pixelsOf(b);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }
}

// A converter whose render is canned: it keeps the page it was given and
// answers an image of the page's pixel size whose red sample a function
// gives (green and blue hold other values), or the image set.
class CCannedRender : public CSoftMaskConverterTransform {
public:
    // Stands in for the interpreter: the page and resolution are noted before an image is
    // answered, so tests can look at them even when the answer is one the converter refuses.
    shared_ptr<IDOMImage> renderPage(const shared_ptr<IDOMFixedPage>& p, uint32_t dpi) override {
        page = p;
        resolution = dpi;
        if (answer) return answer;
        // The page size is a whole number of pixels turned into units, and turning it back may
        // land just under it. Adding a half before the cut to an integer brings 10.24 units at 150
        // dpi back to 16, not 15.
        const uint32_t w = uint32_t(p->getWidth() / 96 * dpi + 0.5), h = uint32_t(p->getHeight() / 96 * dpi + 0.5);
        shared_ptr<IImageFrameWriter> writer;
        shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, rgb(), w, h, 8,
                                                         dpi, dpi, eImageExtraChannelNone, nullptr, nullptr);
        std::vector<uint8_t> row(size_t(w) * 3);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // The fixed green and blue betray a converter that reads the wrong channel: its
                // mask would be 248 or 55 all over.
                row[x * 3] = red(x, y);
                row[x * 3 + 1] = 7;
                row[x * 3 + 2] = 200;
            }
            writer->writeScanLine(row.data());
        }
        // Flushed after the last row and before the image is handed out, so a reader finds the
        // rows complete.
        writer->flush();
        return img;
    }
    // On a 16 by 8 raster the ramp runs from 0 to 15 * 16 + 7 = 247 and no two pixels share a
    // value, so swapped rows or columns show. Larger rasters wrap at 256.
    std::function<uint8_t(uint32_t, uint32_t)> red = [](uint32_t x, uint32_t y) { return uint8_t(x * 16 + y); };
    shared_ptr<IDOMImage> answer;
    // Stays null until a render is asked for; tests use that to show that a mask was refused
    // beforehand.
    shared_ptr<IDOMFixedPage> page;
    uint32_t resolution = 0;
};

// Made directly and not through the factory, so setUp has to be called here. Without it the object
// is unusable: setResolution on a bare one ends in KPL_ERR_PANIC.
shared_ptr<CCannedRender> canned() {
    shared_ptr<CCannedRender> t = makeObject<CCannedRender>();
    t->setUp(root(), nullptr);
    return t;
}

// The page rendered for a mask: the raster's size, a black rectangle over the
// clip moved to the page's origin, under a copy of the mask placed by the
// state's matrix.
TEST(SoftMaskConverter, ThePageRenderedForAMask) {
    shared_ptr<CCannedRender> t = canned();
    // The product applies its first matrix first, so T moves by 5, then doubles and adds 1: x = 0
    // lands on 11. The two matrices differ so that a wrong order or a forgotten one gives other
    // numbers.
    const M own(1, 0, 0, 1, 5, 0), node(2, 0, 0, 2, 1, 1);
    const M T = M::product(own, node);
    shared_ptr<IDOMSoftMaskBrush> m = mask({path(graySolid(1))}, true, own);
    ASSERT_TRUE(t->convertSoftMask(m, placed({3, 4, 10, 5}, T), 150));
    ASSERT_TRUE(t->page);
    EXPECT_EQ(t->resolution, 150u);
    EXPECT_NEAR(t->page->getWidth(), 10.24, 1e-9);
    EXPECT_NEAR(t->page->getHeight(), 5.12, 1e-9);
    auto g = objectCast<IDOMGroup>(t->page->getFirstChild());
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->getNextSibling());
    // Moves the clip's corner at 3, 4 to the page's origin. The content itself stays in device
    // coordinates.
    EXPECT_EQ(g->getTransform(), M(1, 0, 0, 1, -3, -4));
    auto p = objectCast<IDOMPathNode>(g->getFirstChild());
    ASSERT_TRUE(p);
    R bounds;
    p->getGeometry()->getBounds(bounds, true);
    // The rectangle has the page's size, 10.24 by 5.12, and not the clip's 10 by 5. Otherwise the
    // last column and row of pixels would be painted in part and read as half hidden.
    expectRect(bounds, {3, 4, 10.24, 5.12});
    EXPECT_TRUE(p->getTransform().isIdentity());
    EXPECT_FLOAT_EQ(p->getOpacity(), 1.0f);
    auto ink = objectCast<IDOMSolidColorBrush>(p->getFill());
    ASSERT_TRUE(ink);
    // Full opacity and plain black leave the mask as the one thing that can lighten a pixel, which
    // lets the rendered red be read as mask value.
    EXPECT_FLOAT_EQ(ink->getOpacity(), 1.0f);
    shared_ptr<IDOMColor> c = ink->getColor();
    EXPECT_EQ(c->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceRGB);
    for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(c->getComponent(i), 0.0f);
    EXPECT_FLOAT_EQ(c->getAlpha(), 1.0f);
    auto copy = objectCast<IDOMSoftMaskBrush>(p->getOpacityMask());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), m.get());
    // T replaces the copy's transform and is not multiplied onto it, because the state's matrix
    // already contains the mask's own.
    EXPECT_EQ(copy->getBrushTransform(), T);
    EXPECT_EQ(m->getBrushTransform(), own);  // the caller's mask untouched
    // The copy is shallow: both brushes hold the same group, so changing the group through the
    // copy would change the caller's mask too.
    EXPECT_EQ(copy->getGroup().get(), m->getGroup().get());
}

// Gray and alpha both hold the mask: 255 less the rendered red, so 255 where
// the mask let the black rectangle through and 0 where it hid it.
TEST(SoftMaskConverter, MaskValuesAreTheRenderedDarkness) {
    shared_ptr<CCannedRender> t = canned();
    struct Case {
        const char* name;
        std::function<uint8_t(uint32_t, uint32_t)> red;
    };
    const Case cases[] = {
        {"everything let through", [](uint32_t, uint32_t) { return uint8_t(0); }},
        {"everything hidden", [](uint32_t, uint32_t) { return uint8_t(255); }},
        {"a ramp", [](uint32_t x, uint32_t y) { return uint8_t(x * 16 + y); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same function paints the canned render and gives the expected values below, so a
        // case is nothing more than its formula.
        t->red = c.red;
        const CMaskPixels p = pixelsOf(t->convertSoftMask(mask({path(graySolid(1))}), placed({0, 0, 10, 5}), 150));
        ASSERT_EQ(p.width, 16u);
        ASSERT_EQ(p.height, 8u);
        for (uint32_t y = 0; y < 8; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                // The ramp at x = 2, y = 3 renders red 35 and must come back as 220 in both
                // planes.
                EXPECT_EQ(p.gray[y * 16 + x], 255 - c.red(x, y)) << x << "," << y;
                EXPECT_EQ(p.alpha[y * 16 + x], 255 - c.red(x, y)) << x << "," << y;
            }
    }
    // Renders that cannot be read as 8-bit RGB.
    struct Bad {
        const char* name;
        shared_ptr<IDOMImage> image;
    };
    auto rawImage = [](const shared_ptr<IDOMColorSpace>& space, uint8_t bits) {
        shared_ptr<IImageFrameWriter> writer;
        shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, space, 16, 8,
                                                         bits, 150, 150, eImageExtraChannelNone, nullptr, nullptr);
        // Room for 16 pixels of three channels at two bytes each, the larger of the two formats;
        // the gray image uses the first 16 bytes of it.
        std::vector<uint8_t> row(16 * 3 * 2);
        for (int y = 0; y < 8; ++y) writer->writeScanLine(row.data());
        writer->flush();
        return img;
    };
    // Each image breaks one condition and keeps the other: RGB with 16 bits, then 8 bits with one
    // channel.
    const Bad bad[] = {
        {"16 bits", rawImage(rgb(), 16)},
        {"one channel", rawImage(gray(), 8)},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // The render itself succeeds with this image, so the error comes from reading the result.
        t->answer = b.image;
        EXPECT_EQ(caught([&] { t->convertSoftMask(mask({path(graySolid(1))}), placed({0, 0, 10, 5}), 150); }).code,
                  KPL_ERR_UNDEFINED);
    }
}

// Through the interpreter: a mask that lets the whole rectangle through
// gives 255 and 255 everywhere.
TEST(SoftMaskConverter, AnOpenMaskThroughTheInterpreter) {
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    // White, opaque content is open in both senses: its luminosity is 1 and so is its alpha.
    for (bool luminosity : {true, false}) {
        SCOPED_TRACE(luminosity);
        shared_ptr<IDOMBrush> b;
        const CCaught e = caught([&] {
            // The path runs 10 units past the clip on every side, so no pixel at the border is
            // partly covered.
            b = t->convertSoftMask(mask({path(graySolid(1), {-10, -10, 60, 60})}, luminosity), placed({0, 0, 40, 40}),
                                   96);
        });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        const CMaskPixels p = pixelsOf(b);
        ASSERT_EQ(p.width, 40u);
        ASSERT_EQ(p.height, 40u);
        EXPECT_EQ(p.gray, p.alpha);
        EXPECT_EQ(p.alpha, std::vector<uint8_t>(40 * 40, 255));
    }
}

// Through the interpreter: where the mask hides (black content or a black
// backdrop in a luminosity mask, nothing painted in an alpha mask) gray and
// alpha are 0; where it lets through, 255; half gray or half opaque, half.
TEST(SoftMaskConverter, MaskValuesThatHideThroughTheInterpreter) {
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    struct Case {
        const char* name;
        // A function and not a brush, so the mask is built when its case runs.
        std::function<shared_ptr<IDOMSoftMaskBrush>()> mask;
        uint8_t left, right;  // columns 0 to 19 and 20 to 39
    };
    // The alpha cases paint in black on purpose. A converter that took luminosity there would
    // answer 0 where 255 is wanted.
    const Case cases[] = {
        {"luminosity: white on the left, black on the right",
         [] {
             return mask({path(graySolid(1), {0, 0, 20, 40}), path(graySolid(0), {20, 0, 20, 40})}, true);
         },
         255, 0},
        {"luminosity: white on the left, the black backdrop on the right",
         [] { return mask({path(graySolid(1), {0, 0, 20, 40})}, true); }, 255, 0},
        {"luminosity: a white backdrop under black on the left",
         [] { return mask({path(graySolid(0), {0, 0, 20, 40})}, true, {}, grayColour(1)); }, 0, 255},
        {"luminosity: half gray on the right", [] {
             return mask({path(graySolid(1), {0, 0, 20, 40}), path(graySolid(0.5f), {20, 0, 20, 40})}, true);
         },
         255, 128},
        {"alpha: painted on the left only", [] { return mask({path(graySolid(0), {0, 0, 20, 40})}, false); }, 255, 0},
        {"alpha: half opaque on the right",
         [] { return mask({path(graySolid(0), {0, 0, 20, 40}), path(graySolid(0, 0.5f), {20, 0, 20, 40})}, false); },
         255, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<IDOMBrush> b;
        const CCaught e = caught([&] { b = t->convertSoftMask(c.mask(), placed({0, 0, 40, 40}), 96); });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        const CMaskPixels p = pixelsOf(b);
        ASSERT_EQ(p.width, 40u);
        ASSERT_EQ(p.height, 40u);
        EXPECT_EQ(p.gray, p.alpha);
        // Rows 0, 13, 26 and 39 are enough, since the content does not change down the page. All
        // 40 columns are looked at.
        for (uint32_t y = 0; y < 40; y += 13)
            for (uint32_t x = 0; x < 40; ++x) {
                const int want = x < 20 ? c.left : c.right;
                // Half of 255 is not a whole number, so 128 may be off by 2. Values of 0 and 255
                // must be exact, also in columns 19 and 20, because at 96 dpi the boundary at 20
                // units falls between two pixels.
                EXPECT_NEAR(int(p.alpha[y * 40 + x]), want, want == 128 ? 2 : 0) << x << "," << y;
            }
    }
}

// The brush transform: the mask's own undone, then the state's, inverted;
// singular ones and empty clips give no brush and render nothing.
TEST(SoftMaskConverter, BrushTransformsAndNoBrush) {
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    const M node(2, 0, 0, 2, 10, 20);
    const M own(1, 0, 0, 1, 5, 0);
    shared_ptr<IDOMBrush> b =
        t->convertSoftMask(mask({path(graySolid(1))}, true, own), placed({10, 20, 20, 20}, M::product(own, node)), 96);
    auto ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(b));
    ASSERT_TRUE(ib);
    // The inverse of the node's matrix: the viewport lands back on the clip.
    M back = ib->getBrushTransform();
    R port = ib->getViewport();
    // The viewport 10, 20, 20, 20 becomes 0, 0, 10, 10 under the brush transform, and the node's
    // doubling and shift take it back to where it was.
    M::product(back, node).transformRect(port);
    expectRect(port, {10, 20, 20, 20});

    struct Case {
        const char* name;
        shared_ptr<IDOMSoftMaskBrush> brush;
        CTransformState state;
    };
    // The singular mask transform has nonzero entries but a determinant of 1 * 0 - 0 * 1 = 0, so
    // looking for a zero matrix would miss it. Comparisons with a NaN are false, so a plain test
    // for width <= 0 would let the last clip through.
    const Case cases[] = {
        {"an empty clip", mask({path(graySolid(1))}), placed(R::emptyRect())},
        {"a singular state", mask({path(graySolid(1))}), placed({0, 0, 10, 10}, M(0, 0, 0, 0, 0, 0))},
        {"a singular mask transform", mask({path(graySolid(1))}, true, M(1, 0, 1, 0, 0, 0)), placed({0, 0, 10, 10})},
        {"a clip of no number", mask({path(graySolid(1))}), placed({0, 0, std::nan(""), 10})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = t->getRenderCount();
        // Starts out as a real brush, so the check below proves that null was returned and not
        // merely left over.
        shared_ptr<IDOMBrush> none = mask({});
        const CCaught e = caught([&] { none = t->convertSoftMask(c.brush, c.state, 150); });
        EXPECT_EQ(e.code, 0) << e.place << ": " << e.text;
        EXPECT_FALSE(none);
        EXPECT_EQ(t->getRenderCount(), before);
    }
}

// --- Image masks ------------------------------------------------------------------

// A raw gray image of w x h pixels at the resolution, a ramp across.
shared_ptr<IDOMImage> rampImage(uint32_t w, uint32_t h, double dpi = 96) {
    shared_ptr<IImageFrameWriter> writer;
    shared_ptr<IDOMImage> img = IDOMRawImage::create(shared_ptr<ISession>(root().get()), writer, gray(), w, h, 8, dpi,
                                                     dpi, eImageExtraChannelNone, nullptr, nullptr);
    std::vector<uint8_t> row(w);
    // Runs from 0 at the left to 255 at the right; in an image 100 wide, column 50 gets 50 * 255 /
    // 99 = 128. An image one pixel wide divides by 1 instead of 0.
    for (uint32_t x = 0; x < w; ++x) row[x] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
    for (uint32_t y = 0; y < h; ++y) writer->writeScanLine(row.data());
    writer->flush();
    return img;
}

shared_ptr<IDOMImageBrush> imageBrush(const shared_ptr<IDOMImage>& img, const R& viewport) {
    shared_ptr<IImageFrame> frame = img->getImageFrame(f());
    // The view box covers the whole image in units of 1/96 inch. This divides by the frame's
    // resolution, so an image without one cannot be passed in here.
    const R box(0, 0, frame->getWidth() * 96.0 / frame->getXResolution(),
                frame->getHeight() * 96.0 / frame->getYResolution());
    return IDOMImageBrush::create(f(), img, box, viewport, {}, 1.0f, eDOMTileNone, {}, nullptr, nullptr);
}

// An image whose frame says it has no resolution.
class CNoResolutionFrame : public IImageFrame {
public:
    // Takes over a real frame and forwards size, format and rows to it. Zero resolution is the one
    // property of the picture that differs, so a refusal can be put down to it.
    explicit CNoResolutionFrame(shared_ptr<IImageFrame> f) : m_frame(std::move(f)) {}
    CClassID getClassID() const override { return CClassID(9, 9, 9, 7); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    uint32_t getWidth() const override { return m_frame->getWidth(); }
    uint32_t getHeight() const override { return m_frame->getHeight(); }
    uint8_t getBPC() const override { return m_frame->getBPC(); }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_frame->getColorSpace(); }
    int32_t getExtraChannelType() const override { return m_frame->getExtraChannelType(); }
    double getXResolution() const override { return 0; }
    double getYResolution() const override { return 0; }
    uint32_t getRawBytesPerRow() const override { return m_frame->getRawBytesPerRow(); }
    // The wrapped frame keeps the reading position, so rows come in the same order as from the
    // frame itself.
    void readScanLine(uint8_t* buffer, uint64_t size) override { m_frame->readScanLine(buffer, size); }

private:
    shared_ptr<IImageFrame> m_frame;
};

class CNoResolutionImage : public IDOMImage {
public:
    // Passes most questions on to the source image; its purpose is the frame it hands out.
    explicit CNoResolutionImage(shared_ptr<IDOMImage> source) : m_source(std::move(source)) {}
    CClassID getClassID() const override { return CClassID(9, 9, 9, 8); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t&) override { return false; }
    shared_ptr<IInputStream> getStream() const override { return m_source->getStream(); }
    void setStream(const shared_ptr<IInputStream>&) override {}
    uint64_t getStreamLength() const override { return 0; }
    const KPLSysString& getName() const override { return m_name; }
    void setName(const KPLSysString&) override {}
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        return m_source->getImageDecoder(factory, properties);
    }
    shared_ptr<IImageFrame> getImageFrame(IKPLClassFactory* factory) override {
        // A new wrapper around a newly requested frame on each call, so the resolution of 0 shows
        // once a frame is asked for.
        return makeObject<CNoResolutionFrame>(m_source->getImageFrame(factory));
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>& properties) override {
        return m_source->createImageEncoder(session, stream, properties);
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override { return m_source->getImageProperties(); }
    int32_t getImageType() const override { return m_source->getImageType(); }
    bool isRawImage() const override { return m_source->isRawImage(); }

private:
    shared_ptr<IDOMImage> m_source;
    // The name is returned by reference, so there has to be a string that lives as long as the
    // image.
    KPLSysString m_name;
};

// The soft mask of one path filled with an untiled image brush is rendered
// on the image's pixels; with a backdrop or a second child at the
// resolution; an image without resolution is refused.
TEST(SoftMaskConverter, ImageMasksOnTheirOwnPixelGrid) {
    const shared_ptr<IDOMImage> img = rampImage(100, 50);
    // The page draws the masked path over (0, 0, 200, 100): two device units a
    // pixel. (An image brush over a 100 by 50 image in a 100 by 50 viewport.)
    const M node(2, 0, 0, 2, 0, 0);
    // The image's 100 by 50 units under the node's doubling, which makes it the exact device area
    // the mask covers.
    const R device(0, 0, 200, 100);
    // Builds a path and a brush of its own on each call, because every group needs its own child
    // to append.
    auto onePath = [&] { return path(imageBrush(img, {0, 0, 100, 50}), {0, 0, 100, 50}); };
    struct Case {
        const char* name;
        shared_ptr<IDOMSoftMaskBrush> brush;
        uint32_t width, height;
        int code;
    };
    // Without the image's grid the default of 150 dpi applies: 200 * 150 / 96 = 312.5 gives 313
    // and 100 * 150 / 96 = 156.25 gives 157. On the grid the size is the image's 100 by 50.
    const Case cases[] = {
        {"one image path", mask({onePath()}), 100, 50, 0},
        {"with a backdrop", mask({onePath()}, true, {}, grayColour(0)), 313, 157, 0},
        {"with a second child", mask({onePath(), path(graySolid(0), {0, 0, 1, 1})}), 313, 157, 0},
        {"a tiled image brush", [&] {
             shared_ptr<IDOMImageBrush> tiled = imageBrush(img, {0, 0, 100, 50});
             // Set after the brush is made because the helper creates untiled ones; the tile mode
             // is the one difference from the first case.
             tiled->setTileMode(eDOMTileTile);
             return mask({path(tiled, {0, 0, 100, 50})});
         }(), 313, 157, 0},
        {"an image of resolution 0",
         mask({path(imageBrush(img, {0, 0, 100, 50}), {0, 0, 100, 50})}), 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CCannedRender> t = canned();
        shared_ptr<IDOMSoftMaskBrush> brush = c.brush;
        int code = c.code;
        // A width of 0 marks the row that needs this extra step. The code in its table row is
        // replaced below.
        if (c.width == 0) {
            // The group's image brush swapped for one over an image without resolution.
            shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(brush->getGroup()->getFirstChild());
            shared_ptr<IDOMImageBrush> ib = objectCast<IDOMImageBrush>(p->getFill());
            // The swap reaches into the mask's group, so it changes the brush in the table as
            // well. That row is used once. The brush had to be made with the real image first,
            // since its view box is computed from the resolution.
            ib->setImage(makeObject<CNoResolutionImage>(img));
            code = KPL_ERR_INVALID_IMAGE;
        }
        shared_ptr<IDOMBrush> out;
        // No resolution is passed here, unlike in convertSoftMask: the transform chooses between
        // the image's grid and its own setting.
        const CCaught e = caught([&] { t->transformSoftMaskBrush(out, brush, placed(device, node)); });
        ASSERT_EQ(e.code, code) << e.place << ": " << e.text;
        if (code) {
            EXPECT_FALSE(t->page);  // refused before any render
            continue;
        }
        const CMaskPixels p = pixelsOf(out);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        // The one row rendered on the image's own pixels.
        if (c.width == 100) {
            // Rendered at 96 dpi in pixel units: the page is the image's pixels,
            // the mask copy placed from mask space onto them.
            EXPECT_EQ(t->resolution, 96u);
            EXPECT_NEAR(t->page->getWidth(), 100, 1e-9);
            EXPECT_NEAR(t->page->getHeight(), 50, 1e-9);
            auto g = objectCast<IDOMGroup>(t->page->getFirstChild());
            auto drawn = objectCast<IDOMPathNode>(g->getFirstChild());
            auto copy = objectCast<IDOMSoftMaskBrush>(drawn->getOpacityMask());
            ASSERT_TRUE(copy);
            // The mask has no transform of its own and one mask unit is one pixel of the image, so
            // the node's doubling must not show up here.
            EXPECT_EQ(copy->getBrushTransform(), M(1, 0, 0, 1, 0, 0));
            auto ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(out));
            expectRect(ib->getViewbox(), {0, 0, 100, 50});
            // The viewport in image pixels, placed back in the mask's space.
            R port = ib->getViewport();
            // The brush transform followed by the node's matrix must lead to device space,
            // whatever space the viewport is kept in. The tolerance is wider because an inverse is
            // involved.
            M::product(ib->getBrushTransform(), node).transformRect(port);
            expectRect(port, device, 1e-6);
        } else {
            EXPECT_EQ(t->resolution, 150u);
        }
    }
}

// An image mask drawn in the unit square by a pure scale comes back as the
// unit square, untransformed.
TEST(SoftMaskConverter, UnitSquareImageMasksLoseTheirTransform) {
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    const shared_ptr<IDOMImage> img = rampImage(100, 50);
    // Both the viewport and the path are the unit square, so the state's matrix alone gives the
    // image its size.
    shared_ptr<IDOMSoftMaskBrush> brush = mask({path(imageBrush(img, {0, 0, 1, 1}), {0, 0, 1, 1})});
    shared_ptr<IDOMBrush> out;
    // The clip is exactly where the matrix puts the unit square, 200 by 100 device units, so
    // nothing of the image is cut away.
    t->transformSoftMaskBrush(out, brush, placed({0, 0, 200, 100}, M(200, 0, 0, 100, 0, 0)));
    auto ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(out));
    ASSERT_TRUE(ib);
    expectRect(ib->getViewport(), {0, 0, 1, 1});
    EXPECT_TRUE(ib->getBrushTransform().isIdentity());
    // Dropping the transform must not cost pixels: the image's own 100 columns are kept.
    EXPECT_EQ(pixelsOf(out).width, 100u);

    // Placed anywhere else it keeps its placement.
    t->transformSoftMaskBrush(out, brush, placed({50, 0, 100, 100}, M(200, 0, 0, 100, 0, 0)));
    ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(out));
    ASSERT_TRUE(ib);
    EXPECT_FALSE(ib->getBrushTransform().isIdentity());
    // The clip takes 100 of the image's 200 device units, from 50 to 150, which is 50 of its 100
    // columns.
    EXPECT_EQ(pixelsOf(out).width, 50u);
}

TEST(SoftMaskConverter, PixelClipsSnapToWholePixels) {
    struct Case {
        R in, out;
    };
    // Values within a small distance of a whole number are taken as that number; other origins are
    // rounded down. A size that is nearly whole keeps its value, as in 10.00005 to 10, though from
    // 3 to the rounded-up end at 13.70005 would be 11. Other sizes run up to the end rounded up.
    // In the last row -0.3 + 0.5 = 0.2 ends at 1, so the width from -1 is 2.
    const Case cases[] = {
        {{3.99995, 0, 10, 10}, {4, 0, 10, 10}},
        {{3.7, 0, 10.2, 10}, {3, 0, 11, 10}},  // ceil(13.9) - 3
        {{3.7, 0, 10.00005, 10}, {3, 0, 10, 10}},
        {{0, -2.00002, 5, 4.5}, {0, -2, 5, 5}},  // ceil(2.49998) - (-2)
        {{-0.3, 1.5, 0.5, 0.99999}, {-1, 1, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.x);
        expectRect(CSoftMaskConverterTransform::snapToPixels(c.in), c.out);
    }
}

// --- The walk's clips -------------------------------------------------------------

// The viewport of the image brush that replaced the mask: the clip it got.
R maskClip(const shared_ptr<IDOMBrush>& b) {
    auto ib = objectCast<IDOMImageBrush>(shared_ptr<IDOMBrush>(b));
    // A brush of another kind is recorded as a failure and gives an empty rectangle, so the
    // comparison in the caller fails too instead of reading through null.
    EXPECT_TRUE(ib);
    return ib ? ib->getViewport() : R::emptyRect();
}

TEST(SoftMaskConverter, TheWalkClipsMasksToWhatTheyCanCover) {
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    // The content spans -500 to 500, well past the shapes below, so the clip found in the result
    // comes from the walk and not from the mask.
    auto white = [] { return mask({path(graySolid(1), {-500, -500, 1000, 1000})}); };

    // A path as the outermost node: its own device bounds.
    {
        shared_ptr<IDOMPathNode> p = path(solid({1, 0, 0}), {5, 5, 30, 20}, nullptr, white());
        // The move by 10 takes the left edge from 5 to 15. There is no page around the path, so
        // its bounds are not cut by anything else.
        p->setTransform(M(1, 0, 0, 1, 10, 0));
        CWalked w = walk(*t, p);
        EXPECT_TRUE(w.changed);
        expectRect(maskClip(objectCast<IDOMPathNode>(w.result)->getOpacityMask()), {15, 5, 30, 20});
    }
    // A transparency group narrows the clip to its content for its own mask.
    {
        shared_ptr<IDOMTransparencyGroup> g = IDOMTransparencyGroup::create(f(), M(1, 0, 0, 1, 10, 10), nullptr, 1.0f,
                                                                            white(), kDOMBlendModeNormal, nullptr,
                                                                            false, false);
        g->appendChild(path(solid({1, 0, 0}), {0, 0, 30, 30}));
        // Together the two paths span 0 to 50 across and 0 to 30 down, with the gap between 30 and
        // 40 included. The group's shift by 10 both ways gives 10, 10, 50, 30.
        g->appendChild(path(solid({1, 0, 0}), {40, 10, 10, 10}));
        CWalked w = walk(*t, page({g}, 100, 100));
        EXPECT_TRUE(w.changed);
        auto out = objectCast<IDOMTransparencyGroup>(w.result->getFirstChild());
        ASSERT_TRUE(out);
        expectRect(maskClip(out->getSoftMask()), {10, 10, 50, 30});
    }
    // A form's bounding box cuts what is inside it.
    {
        // The box is 20 by 20 and the content 50 by 50, so the clip is the box.
        shared_ptr<IDOMForm> fm = IDOMForm::create(f(), {}, R(0, 0, 20, 20), nullptr);
        shared_ptr<IDOMTransparencyGroup> g =
            IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, white(), kDOMBlendModeNormal, nullptr, false, false);
        g->appendChild(path(solid({1, 0, 0}), {0, 0, 50, 50}));
        fm->appendChild(g);
        CWalked w = walk(*t, fm);
        EXPECT_TRUE(w.changed);
        auto out = objectCast<IDOMTransparencyGroup>(w.result->getFirstChild());
        ASSERT_TRUE(out);
        expectRect(maskClip(out->getSoftMask()), {0, 0, 20, 20});
    }
    // A path off the page: an empty clip, no brush.
    {
        CWalked w = walk(*t, page({path(solid({1, 0, 0}), {200, 200, 10, 10}, nullptr, white())}, 100, 100));
        auto out = objectCast<IDOMPathNode>(w.result->getFirstChild());
        // The path itself stays in the tree although it lies off the page; it merely loses its
        // mask.
        ASSERT_TRUE(out);
        EXPECT_FALSE(out->getOpacityMask());
    }
}

// One mask drawn twice at one placement is rendered once; placed elsewhere,
// again.
TEST(SoftMaskConverter, ResultsAreReusedForTheSamePlacementOnly) {
    shared_ptr<CCannedRender> t = canned();
    // One brush object shared by both paths. Two equal masks made separately would not show
    // whether a result is reused.
    shared_ptr<IDOMSoftMaskBrush> m = mask({path(graySolid(1), {0, 0, 100, 100})});
    auto masked = [&](const M& at) {
        shared_ptr<IDOMPathNode> p = path(solid({1, 0, 0}), {0, 0, 20, 20}, nullptr, m);
        p->setTransform(at);
        return p;
    };
    struct Case {
        const char* name;
        M second;
        uint64_t renders;
    };
    // The scaled case keeps the origin at 10, 10, so a cache that compared positions alone would
    // wrongly find a match.
    const Case cases[] = {
        {"the same placement", M(1, 0, 0, 1, 10, 10), 1},
        {"moved", M(1, 0, 0, 1, 40, 10), 2},
        {"scaled", M(2, 0, 0, 2, 10, 10), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case begins with the same first placement. Without the flush its result would
        // still be there from the case before, and the moved mask would count 1 render instead of
        // 2.
        t->flushCaches();
        const uint64_t before = t->getRenderCount();
        CWalked w = walk(*t, page({masked(M(1, 0, 0, 1, 10, 10)), masked(c.second)}, 100, 100));
        EXPECT_TRUE(w.changed);
        EXPECT_EQ(t->getRenderCount() - before, c.renders);
        std::vector<shared_ptr<IDOMNode>> k = kids(w.result);
        ASSERT_EQ(k.size(), 2u);
        // The path whose result was reused must carry an image brush as well, not its original
        // mask.
        for (const auto& n : k) EXPECT_TRUE(objectCast<IDOMImageBrush>(objectCast<IDOMPathNode>(n)->getOpacityMask()));
    }
}

// --- Options, errors and the pool -----------------------------------------------------

TEST(SoftMaskConverter, OptionsAndRefusals) {
    EXPECT_EQ(caught([] { ISoftMaskConverterTransform::create(nullptr, nullptr); }).code, KPL_ERR_BAD_ARGUMENTS);
    // The object is made without setUp, unlike the one from canned().
    EXPECT_EQ(caught([] { makeObject<CCannedRender>()->setResolution(96); }).code, KPL_ERR_PANIC);
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    EXPECT_EQ(t->getResolution(), 150u);
    // The hash stands for the options: setting the value already in force must leave it alone, and
    // another value must change it.
    const uint64_t h = t->getIdentityHash();
    t->setResolution(150);
    EXPECT_EQ(t->getIdentityHash(), h);
    t->setResolution(300);
    EXPECT_NE(t->getIdentityHash(), h);
    // Any value is taken; a conversion at 0 fails before any raster.
    t->setResolution(0);
    EXPECT_EQ(t->getResolution(), 0u);
    const uint64_t renders = t->getRenderCount();
    shared_ptr<IDOMBrush> out;
    const CCaught zero = caught([&] {
        t->transformSoftMaskBrush(out, mask({path(graySolid(1))}), placed({0, 0, 10, 10}));
    });
    // The error comes at conversion and not in the setter, and the unchanged render count shows
    // that no page was rendered for it.
    EXPECT_EQ(zero.code, KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(t->getRenderCount(), renders);

    // Back to a usable resolution, so that the errors below have their own causes and not the 0.
    t->setResolution(96);
    struct Case {
        const char* name;
        std::function<void()> call;
        int code;
    };
    const Case cases[] = {
        {"a null brush", [&] { t->convertSoftMask(nullptr, placed({0, 0, 1, 1}), 96); }, KPL_ERR_BAD_ARGUMENTS},
        {"a state without clip", [&] { t->convertSoftMask(mask({}), CTransformState(), 96); }, KPL_ERR_UNDEFINED},
        {"the image path without clip",
         [&] {
             t->transformSoftMaskBrush(out, mask({path(imageBrush(rampImage(4, 4), {0, 0, 4, 4}), {0, 0, 4, 4})}),
                                       CTransformState());
         },
         KPL_ERR_UNDEFINED},
        {"a null node", [&] { shared_ptr<IDOMNode> none; t->transform(none, nullptr, nullptr, true, {}); },
         KPL_ERR_BAD_ARGUMENTS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(caught(c.call).code, c.code);
    }
}

// The interpreter goes back to the pool after every conversion: done,
// aborted inside the render, or refused on the way.
TEST(SoftMaskConverter, ThePooledInterpreterGoesBackOnEveryPath) {
    // With every interpreter returned, the idle count equals the number of slots; one that was
    // kept would leave it one short.
    const uint32_t slots = getTulnPool()->getSlotCount();
    struct Case {
        const char* name;
        int abortAfter;  // questions before the abort object says stop (0 never)
        int code;
        bool rendered;
    };
    // The abort object stops at the given question. At 1 it stops the conversion before the render
    // is counted; at 2 the first question passes and the next one is asked during the render, so
    // the count is 1 although no brush comes back.
    const Case cases[] = {
        {"a conversion", 0, 0, true},
        {"an abort while the interpreter renders", 2, KPL_ERR_JOB_ABORTED, true},
        {"an abort before", 1, KPL_ERR_JOB_ABORTED, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CSoftMaskConverterTransform> t = converter(makeObject<CTestAbort>(c.abortAfter));
        const CCaught e = caught([&] {
            t->convertSoftMask(mask({path(graySolid(1), {0, 0, 50, 50})}), placed({0, 0, 50, 50}), 96);
        });
        EXPECT_EQ(e.code, c.code) << e.place << ": " << e.text;
        EXPECT_EQ(t->getRenderCount(), c.rendered ? 1u : 0u);
        // Checked while the converter is still alive, so the interpreter must go back at the end
        // of the conversion and not with the converter.
        EXPECT_EQ(idleSlots(), slots);
        // The pool lends again.
        shared_ptr<CSoftMaskConverterTransform> next = converter();
        // A returned interpreter must also be usable again, above all after a render that was
        // broken off.
        EXPECT_TRUE(next->convertSoftMask(mask({path(graySolid(1))}), placed({0, 0, 10, 10}), 96));
        EXPECT_EQ(idleSlots(), slots);
    }
}

// Clips of a million units and more: an error or a result, never a crash,
// and nothing allocated past what a raster may take.
TEST(SoftMaskConverter, HugeClipsAreRefusedOrConverted) {
    const uint32_t slots = getTulnPool()->getSlotCount();
    struct Case {
        const char* name;
        R clip;
        int code;
        uint32_t width;
    };
    // Width 0 with code 0 stands for no brush and no error, as for the infinite clip. Ten thousand
    // units give 10000 * 150 / 96 = 15625 columns. A million units square would need 1,562,500
    // pixels each way, over two million million in all, and is refused as out of memory.
    const Case cases[] = {
        // 1,562,500 x 8 pixels: within the raster's bytes, past what the
        // interpreter's page device takes.
        {"a million units wide, 5 high", {0, 0, 1e6, 5}, KPL_ERR_INTERNAL_RIP, 0},
        {"ten thousand units wide", {0, 0, 1e4, 5}, 0, 15625},
        {"a million units square", {0, 0, 1e6, 1e6}, KPL_ERR_OUT_OF_MEMORY, 0},
        {"1e12 units wide", {-5e11, 0, 1e12, 5}, KPL_ERR_OUT_OF_MEMORY, 0},
        {"1e300 units", {0, 0, 1e300, 1e300}, KPL_ERR_OUT_OF_MEMORY, 0},
        {"infinitely wide", {0, 0, HUGE_VAL, 5}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shared_ptr<CSoftMaskConverterTransform> t = converter();
        shared_ptr<IDOMBrush> out;
        const CCaught e = caught([&] {
            // The white path reaches from 0 to ten million units, so the clip that does convert is
            // open over its whole width.
            out = t->convertSoftMask(mask({path(graySolid(1), {0, 0, 1e7, 1e7})}), placed(c.clip), 150);
        });
        EXPECT_EQ(e.code, c.code) << e.place << ": " << e.text;
        // Applies to the refused clips as well: an error raised at any point must not keep an
        // interpreter.
        EXPECT_EQ(idleSlots(), slots);
        if (c.code == 0 && c.width) {
            const CMaskPixels p = pixelsOf(out);
            EXPECT_EQ(p.width, c.width);
            EXPECT_EQ(p.height, 8u);
            // The middle of the first row, column 7812. It shows that the far part of a wide
            // raster was really painted.
            EXPECT_EQ(p.alpha[p.width / 2], 255);
        } else if (c.code == 0) {
            EXPECT_FALSE(out);
        }
    }
    // The same through the walk: a page of two million units masked whole.
    shared_ptr<CSoftMaskConverterTransform> t = converter();
    // Path, mask and page all measure two million units, so the page does not cut the clip down to
    // something convertible.
    shared_ptr<IDOMFixedPage> big =
        page({path(solid({1, 0, 0}), {0, 0, 2e6, 2e6}, nullptr, mask({path(graySolid(1), {0, 0, 2e6, 2e6})}))}, 2e6,
             2e6);
    // The error has to pass out through the walk unchanged, not be swallowed with the mask left in
    // place.
    const CCaught e = caught([&] { walk(*t, big); });
    EXPECT_EQ(e.code, KPL_ERR_OUT_OF_MEMORY) << e.place << ": " << e.text;
    // Refused on the size alone: 2e6 units at the default 150 dpi are 3,125,000 pixels each way,
    // and no render was begun.
    EXPECT_EQ(t->getRenderCount(), 0u);
    EXPECT_EQ(idleSlots(), slots);
}

}  // namespace
}  // namespace TulnOrvo::test
