// Fragment rendering: the fragment's page and bounds, flat and use-matrix
// fragments, flat-colour detection, the rendered-image cache, Flate
// re-encoding (decoded with zlib), the ink sorting and the recorded results.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <vector>

#include "domcolorspace.h"
#include "domderivedimages.h"
#include "dompdfimage.h"
#include "rendererpriv.h"
#include "renderertest.h"

namespace TulnOrvo::test {
namespace {

using namespace KPL;

using CGeometry = shared_ptr<CItemGeometry>;
using CNames = CKPLVector<KPLSysString>;

shared_ptr<IDOMColorSpace> gray() { return IDOMColorSpaceDeviceGray::create(f()); }
shared_ptr<IDOMColorSpace> cmyk() { return IDOMColorSpaceDeviceCMYK::create(f()); }

// A non-flat and a flat 2 x 2 gray image.
shared_ptr<IDOMImage> varied() { return rawImage(gray(), 2, 2, 8, {{0, 255}, {0, 255}}); }
shared_ptr<IDOMImage> even(uint8_t v = 51) { return rawImage(gray(), 2, 2, 8, {{v, v}, {v, v}}); }

// Stands in for the interpreter: answers a fixed image and records the pages.
class CImageRasteriser : public IPageRasteriser {
public:
    struct CCall {
        double width = 0, height = 0;
        uint32_t resolution = 0, bits = 0;
        bool alpha = true;
        CNames retained, dropped;
        CTransformMatrix<double> outer;
    };
    // The call is recorded before the answer goes back, so a null answer still counts as one call.
    // That lets a test tell "rendered but got nothing" from "never rendered".
    shared_ptr<IDOMImage> renderRecombinedPage(const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>&,
                                               uint32_t resolution, uint32_t bits, bool alpha, bool, bool,
                                               const CNames& retained, const CNames& dropped, bool) override {
        CCall c;
        c.width = page->getWidth();
        c.height = page->getHeight();
        c.resolution = resolution;
        c.bits = bits;
        c.alpha = alpha;
        c.retained = retained;
        c.dropped = dropped;
        // The outer matrix stays at its default when the page's first child is not a group.
        if (auto g = objectCast<IDOMGroup>(page->getFirstChild())) c.outer = g->getTransform();
        calls.push_back(c);
        return answer;
    }
    CKPLVector<shared_ptr<IDOMImage>> renderScreenedPage(const shared_ptr<IDOMFixedPage>&,
                                                         const shared_ptr<IDOMColorSpace>&, uint32_t,
                                                         const ITulnRenderer::IHalftone&, bool, bool, bool) override {
        return {};
    }
    // The default answer is not flat, so a fragment rendered without changing it ends up as an
    // image brush and not as a solid colour.
    shared_ptr<IDOMImage> answer = varied();
    std::vector<CCall> calls;
};

// A path geometry over a page rectangle at ten shape pixels per device pixel.
CGeometry pathGeometry(const RectTmpl<double>& r, float res = 960.0f) {
    CGeometry page, g;
    CItemGeometry::createForRect(page, root(), -100, -100, 2000, 2000, res);
    CItemGeometry::createForPathGeometry(g, root(), rect(r.x, r.y, r.width, r.height), page, {}, res);
    return g;
}

// One renderer, its parameters and one list item, fresh for each test. A test changes the
// parameters, the answer or the item directly and then calls render; results are read back from
// the item by fragment number.
struct CFragments {
    shared_ptr<CRendererTransform> t = renderer();
    std::shared_ptr<CImageRasteriser> rasteriser = std::make_shared<CImageRasteriser>();
    CRendererParameters p;
    shared_ptr<CRenderListItem> item = CRenderListItem::create();
    CFragments() {
        // The rasteriser is shared with the renderer, so a later change of its answer takes effect
        // at the next rendering.
        t->setPageRasteriser(rasteriser);
        p = t->copyParameters();
        // Fragments need a target space; RGB is filled in when the copied parameters have none.
        // The ink tests replace it with CMYK where process channels matter.
        if (!p.colorSpace) p.colorSpace = rgb();
        item->result = group();
    }
    // The parameters are passed as they stand at the time of the call, so edits made after
    // construction count. The content is one red path, whatever the geometry.
    void render(const CGeometry& g, uint32_t number = 0, bool cacheable = false, uint64_t hash = 0, bool flat = false,
                bool useMatrix = false, const CTransformMatrix<double>& m = {}) {
        t->renderFragment(p, item, number, group({path(solid({1, 0, 0}))}), nullptr, g, cacheable, hash, flat,
                          useMatrix, m);
    }
    shared_ptr<IDOMBrush> brush(uint32_t number = 0) {
        // Looked up with find, so that asking for a missing fragment adds no empty entry and later
        // checks that the results are empty still mean something.
        auto it = item->fragmentResults.find(number);
        return it == item->fragmentResults.end() ? nullptr : it->second.brush;
    }
    // Null both when the fragment has no result and when its brush is something other than an
    // image brush, such as a solid colour.
    shared_ptr<IDOMImage> brushImage(uint32_t number = 0) {
        shared_ptr<IDOMImageBrush> b = objectCast<IDOMImageBrush>(brush(number));
        return b ? b->getImage() : nullptr;
    }
};

TEST(FragmentPage, PlainFlatAndMatrixPages) {
    CFragments x;
    const CGeometry g = pathGeometry({10.5, 20.2, 5.0, 3.0});
    // Confirms that the shape kept the fractional edge; the rounding checked below must come from
    // building the page and not from the geometry.
    EXPECT_NEAR(g->getBounds().y, 20.2, 1e-9);
    auto plain = x.t->buildFragmentPage(group(), *g, false, false, {});
    // Rounded outwards to whole units, then widened by one on each side. In x, 10.5 to 15.5
    // becomes 10 to 16 and then 9 to 17, a width of 8; in y, 20.2 to 23.2 becomes 20 to 24 and
    // then 19 to 25, a height of 6.
    EXPECT_EQ(plain.bounds, RectTmpl<double>(9, 19, 8, 6));
    EXPECT_EQ(plain.page->getWidth(), 8.0);
    EXPECT_EQ(plain.page->getHeight(), 6.0);
    // The content is shifted by the negated origin of the bounds, which puts its margin at the
    // page's zero corner.
    EXPECT_EQ(objectCast<IDOMGroup>(plain.page->getFirstChild())->getTransform(),
              CTransformMatrix<double>(1, 0, 0, 1, -9, -19));

    auto flat = x.t->buildFragmentPage(group(), *g, true, false, {});
    // A flat fragment keeps the exact bounds, with neither rounding nor margin. The page is a
    // fixed 2 x 2 whatever those bounds are, since one colour is all that is wanted from it.
    EXPECT_EQ(flat.bounds, g->getBounds());
    EXPECT_EQ(flat.page->getWidth(), 2.0);
    EXPECT_EQ(flat.page->getHeight(), 2.0);
    const CTransformMatrix<double> m = objectCast<IDOMGroup>(flat.page->getFirstChild())->getTransform();
    // 10.5 has an exact binary form and can be compared for equality; 20.2 has not, hence the
    // tolerance on the other axis.
    EXPECT_EQ(m.dx, -10.5);
    EXPECT_NEAR(m.dy, -20.2, 1e-9);

    // Doubling: the page holds the content at half size, a pixel of margin around it.
    const CGeometry square = pathGeometry({10, 20, 40, 30});
    auto scaled = x.t->buildFragmentPage(group(), *square, false, true, CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
    // The inverse matrix takes 10, 20, 40, 30 to 5, 10, 20, 15, and one unit of margin on every
    // side gives 4, 9, 22, 17. These bounds are in the space before the matrix, not in page
    // coordinates.
    EXPECT_EQ(scaled.bounds, RectTmpl<double>(4, 9, 22, 17));
    shared_ptr<IDOMGroup> outer = objectCast<IDOMGroup>(scaled.page->getFirstChild());
    EXPECT_EQ(outer->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, -4, -9));
    // Two nested groups: the inner one applies the inverse matrix, the outer one then shifts by
    // the origin of the bounds. The shift of -4, -9 is in units already halved, so swapping the
    // two would move the content to the wrong place.
    EXPECT_EQ(objectCast<IDOMGroup>(outer->getFirstChild())->getTransform(),
              CTransformMatrix<double>(0.5, 0, 0, 0.5, 0, 0));
}

// A matrix page is bounded by the spans of the first geometry's shape; a
// shape of fewer than two band records has none to bound it.
TEST(FragmentPage, MatrixPagesNeedTheShapesSpans) {
    CFragments x;
    const CTransformMatrix<double> twice(2, 0, 0, 2, 0, 0);
    // Outside its base: nothing left of the shape.
    const CGeometry empty = pathGeometry({5000, 5000, 10, 10});
    int32_t bands = -1;
    empty->getShape()->getSpans(bands);
    // Checks the precondition first: the shape really has fewer than two band records, so the
    // error below comes from that and not from the matrix.
    EXPECT_LT(bands, 2);
    CCaught e = caught([&] { x.t->buildFragmentPage(group(), *empty, false, true, twice); });
    EXPECT_EQ(e.code, 99);
    EXPECT_EQ(e.text, "Internal Error: Non empty shape has too few spans");
}

TEST(FragmentRender, FlatAndUseMatrixTogetherAreRefusedBeforeRendering) {
    CFragments x;
    // The matrix enlarges, so the refusal comes from the two flags together and not from the
    // treatment of shrinking matrices. It must come before the rasteriser is called, as no result
    // could be kept.
    CCaught e = caught([&] { x.render(pathGeometry({0, 0, 4, 4}), 0, false, 0, true, true, {2, 0, 0, 2, 0, 0}); });
    EXPECT_EQ(e.code, 16);
    EXPECT_TRUE(x.rasteriser->calls.empty());
    EXPECT_TRUE(x.item->fragmentResults.empty());
}

// A stop asked for at the start, and a rendering that gives no image, record
// nothing in the item.
TEST(FragmentRender, AStopAndAMissingImageRecordNothing) {
    // Each row names the way to fail, whether the fragment is flat and the expected error code: 15
    // for a stop, 16 for a missing image on either the image or the solid colour path.
    struct CCase {
        const char* what;
        bool stop, noImage, flat;
        int code;
    } cases[] = {
        {"stop", true, false, false, 15},
        {"no image", false, true, false, 16},
        {"no image for a flat fragment", false, true, true, 16},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.what);
        CFragments x;
        if (c.stop) {
            // The abort object goes in when the renderer is made, so the fixture's renderer is
            // replaced. The new one knows nothing of the rasteriser and has to be given it again,
            // or the count of calls below would say nothing.
            x.t = renderer(makeObject<CTestAbort>(1));
            x.t->setPageRasteriser(x.rasteriser);
        }
        if (c.noImage) x.rasteriser->answer = nullptr;
        CCaught e = caught([&] { x.render(pathGeometry({0, 0, 4, 4}), 0, false, 0, c.flat); });
        EXPECT_EQ(e.code, c.code);
        // A stop is noticed before any rendering, while a missing image shows up after exactly one
        // call.
        EXPECT_EQ(x.rasteriser->calls.size(), c.stop ? 0u : 1u);
        EXPECT_TRUE(x.item->fragmentResults.empty());
        // The flag has to stay clear as well: it marks the item as having results to assemble, and
        // here there are none.
        EXPECT_FALSE(x.item->pendingResults.load());
    }
    CFragments x;
    // Each brush maker refuses a null image by itself with code 16, without relying on its caller
    // to have checked.
    for (const auto& make : std::vector<std::function<void()>>{
             [&] { x.t->makeImageBrush(nullptr, {0, 0, 1, 1}); },
             [&] { x.t->makeTransformedImageBrush(nullptr, {2, 0, 0, 2, 0, 0}, {0, 0, 1, 1}); },
             [&] { x.t->makeSolidColorBrush(nullptr); }})
        EXPECT_EQ(caught(make).code, 16);
}

TEST(FragmentRender, APlainFragmentRendersAtOnePixelPerUnitAsAnImageBrush) {
    CFragments x;
    // Fragment numbers are keys and need not start at zero: a single fragment numbered 4 is found
    // under 4.
    x.render(pathGeometry({10.5, 20.2, 5.0, 3.0}), 4);
    ASSERT_EQ(x.rasteriser->calls.size(), 1u);
    const auto& c = x.rasteriser->calls[0];
    // Page units are 1/96 inch, so a resolution of 96 turns the 8 x 6 page into 8 x 6 pixels.
    EXPECT_EQ(c.resolution, 96u);
    EXPECT_EQ(c.bits, 8u);
    EXPECT_FALSE(c.alpha);
    EXPECT_EQ(c.width, 8.0);
    EXPECT_EQ(c.height, 6.0);
    shared_ptr<IDOMImageBrush> b = objectCast<IDOMImageBrush>(x.brush(4));
    ASSERT_TRUE(b);
    // The viewport is the page's rounded bounds, margin included, so each rendered pixel falls
    // back on the unit it was drawn from. It is already in page coordinates and the brush
    // transform stays identity.
    EXPECT_EQ(b->getViewport(), RectTmpl<double>(9, 19, 8, 6));
    EXPECT_EQ(b->getBrushTransform(), CTransformMatrix<double>());
    EXPECT_TRUE(x.item->pendingResults.load());
}

TEST(FragmentRender, AShrinkingMatrixRendersPlain) {
    CFragments x;
    // Using the inverse of a halving matrix would double the area to render: 10.5 to 15.5 would
    // become 21 to 31 and the page 12 units wide with its margin. The width of 8 below shows that
    // the matrix was left out.
    x.render(pathGeometry({10.5, 20.2, 5.0, 3.0}), 0, false, 0, false, true, {0.5, 0, 0, 0.5, 0, 0});
    ASSERT_EQ(x.rasteriser->calls.size(), 1u);
    EXPECT_EQ(x.rasteriser->calls[0].width, 8.0);
    shared_ptr<IDOMImageBrush> b = objectCast<IDOMImageBrush>(x.brush());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getBrushTransform(), CTransformMatrix<double>());
    EXPECT_EQ(b->getViewport(), RectTmpl<double>(9, 19, 8, 6));

    // A growing one keeps its matrix as the brush transform.
    x.render(pathGeometry({10, 20, 40, 30}), 1, false, 0, false, true, {2, 0, 0, 2, 0, 0});
    b = objectCast<IDOMImageBrush>(x.brush(1));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getBrushTransform(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
    // Doubled by the brush transform, this viewport covers 8, 18, 44, 34 on the page, which
    // encloses the shape at 10, 20, 40, 30 with a margin.
    EXPECT_EQ(b->getViewport(), RectTmpl<double>(4, 9, 22, 17));
}

TEST(FragmentRender, FlatFragmentsAreSolidColoursOnATwoPixelPage) {
    CFragments x;
    x.rasteriser->answer = even(51);
    // The shape covers 300 x 200 units, yet the page asked for stays at 2 x 2: the cost of a flat
    // fragment does not grow with its size.
    x.render(pathGeometry({0, 0, 300, 200}), 0, false, 0, true);
    ASSERT_EQ(x.rasteriser->calls.size(), 1u);
    EXPECT_EQ(x.rasteriser->calls[0].width, 2.0);
    EXPECT_EQ(x.rasteriser->calls[0].height, 2.0);
    shared_ptr<IDOMSolidColorBrush> s = objectCast<IDOMSolidColorBrush>(x.brush());
    ASSERT_TRUE(s);
    // The sample 51 out of 255 is 0.2.
    EXPECT_NEAR(s->getColor()->getComponent(0), 0.2, 1e-6);
}

TEST(FragmentRender, AnEvenRenderingIsCachedFlatAndHitsGiveSolidColoursWithoutRendering) {
    CFragments x;
    // The cache is used when the parameters ask for it and the fragment is cacheable; the render
    // calls below pass both the flag and a hash for this.
    x.p.cacheRenderedImages = true;
    x.t->renderedImageCache.setLimits(1 << 20, 0);
    x.rasteriser->answer = even(255);
    x.render(pathGeometry({0, 0, 8, 8}), 0, true, 77);
    // The caller did not ask for a flat fragment here. The colour is found by looking at the
    // rendered image, whose pixels are all alike.
    EXPECT_TRUE(objectCast<IDOMSolidColorBrush>(x.brush(0)));
    std::pair<shared_ptr<IDOMImage>, bool> entry;
    ASSERT_TRUE(x.t->renderedImageCache.find(77, entry));
    // The second member of a cache entry records that the image is flat, so a hit can go straight
    // to a solid colour.
    EXPECT_TRUE(entry.second);
    // The answer is now a varied image, so another rendering would give an image brush. A solid
    // colour for fragment 1 can therefore only come from the entry stored under 77.
    x.rasteriser->answer = varied();
    x.render(pathGeometry({40, 40, 8, 8}), 1, true, 77);
    EXPECT_EQ(x.rasteriser->calls.size(), 1u);
    EXPECT_TRUE(objectCast<IDOMSolidColorBrush>(x.brush(1)));
    // The recorded keys fold in the geometry chain: the two fragments differ.
    ASSERT_EQ(x.item->fragmentHashes.size(), 2u);
    // Both fragments were given the hash 77 for their content but lie in different places, so the
    // keys recorded in the item have to differ from each other and from the bare 77.
    EXPECT_NE(x.item->fragmentHashes[0], x.item->fragmentHashes[1]);
    EXPECT_NE(x.item->fragmentHashes[0], 77u);
    // Not cacheable: neither looked up nor stored, and the item becomes a single mark.
    x.item->singleMark = false;
    x.render(pathGeometry({0, 0, 8, 8}), 2, false, 78);
    EXPECT_EQ(x.rasteriser->calls.size(), 2u);
    EXPECT_FALSE(x.t->renderedImageCache.find(78, entry));
    EXPECT_TRUE(x.item->singleMark);
    EXPECT_EQ(x.item->fragmentHashes.count(2), 0u);
}

// The image codecs here refuse a zero width, but a frame from elsewhere
// may say it: this one has the source's rows and reports no pixels in them.
class CZeroWidthFrame : public IImageFrame {
public:
    // The counter belongs to the image that made the frame and is held as a plain pointer, so the
    // frame must not outlive that image.
    CZeroWidthFrame(shared_ptr<IImageFrame> f, int* reads) : m_frame(std::move(f)), m_reads(reads) {}
    CClassID getClassID() const override { return CClassID(9, 9, 9, 17); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    // The width is the one value made up here. Bytes per row and height still come from the
    // source, so a reader cannot tell from them that the rows hold no pixels.
    uint32_t getWidth() const override { return 0; }
    uint32_t getHeight() const override { return m_frame->getHeight(); }
    uint8_t getBPC() const override { return m_frame->getBPC(); }
    shared_ptr<IDOMColorSpace> getColorSpace() const override { return m_frame->getColorSpace(); }
    int32_t getExtraChannelType() const override { return m_frame->getExtraChannelType(); }
    double getXResolution() const override { return m_frame->getXResolution(); }
    double getYResolution() const override { return m_frame->getYResolution(); }
    uint32_t getRawBytesPerRow() const override { return m_frame->getRawBytesPerRow(); }
    void readScanLine(uint8_t* buffer, uint64_t size) override {
        ++*m_reads;
        m_frame->readScanLine(buffer, size);
    }

private:
    shared_ptr<IImageFrame> m_frame;
    int* m_reads;
};

// Wraps a real image and replaces just the frames it hands out. The frames share one counter, so
// reads() gives the total over all of them.
class CZeroWidthImage : public IDOMImage {
public:
    explicit CZeroWidthImage(shared_ptr<IDOMImage> source) : m_source(std::move(source)) {}
    CClassID getClassID() const override { return CClassID(9, 9, 9, 18); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t&) override { return false; }
    shared_ptr<IInputStream> getStream() const override { return nullptr; }
    void setStream(const shared_ptr<IInputStream>&) override {}
    uint64_t getStreamLength() const override { return 0; }
    const KPLSysString& getName() const override { return m_name; }
    void setName(const KPLSysString&) override {}
    shared_ptr<IImageDecoder> getImageDecoder(IKPLClassFactory* factory,
                                              const shared_ptr<IDOMImageProperties>& properties) override {
        return m_source->getImageDecoder(factory, properties);
    }
    shared_ptr<IImageFrame> getImageFrame(IKPLClassFactory* factory) override {
        return makeObject<CZeroWidthFrame>(m_source->getImageFrame(factory), &m_reads);
    }
    shared_ptr<IImageEncoder> createImageEncoder(const shared_ptr<ISession>& session,
                                                 const shared_ptr<IOutputStream>& stream,
                                                 const shared_ptr<IDOMImageProperties>& properties) override {
        return m_source->createImageEncoder(session, stream, properties);
    }
    shared_ptr<IDOMImageProperties> getImageProperties() override { return m_source->getImageProperties(); }
    int32_t getImageType() const override { return m_source->getImageType(); }
    bool isRawImage() const override { return m_source->isRawImage(); }
    int reads() const { return m_reads; }

private:
    shared_ptr<IDOMImage> m_source;
    KPLSysString m_name;
    int m_reads = 0;
};

// The first pixel's samples spread over each component's range (0 to 1
// where the space gives none).
TEST(FlatColour, SolidColoursTakeTheFirstPixelInTheComponentsRanges) {
    CFragments x;
    // The two pixels differ on purpose: the colour is taken from the first (51 / 255 = 0.2) and
    // the maker does not check that the image is flat. That decision is made before it is called.
    auto g = objectCast<IDOMSolidColorBrush>(x.t->makeSolidColorBrush(rawImage(gray(), 2, 1, 8, {{51, 255}})));
    ASSERT_TRUE(g);
    EXPECT_NEAR(g->getColor()->getComponent(0), 0.2, 1e-6);

    shared_ptr<IDOMColorSpace> lab = IDOMColorSpaceLAB::create(f(), 0.9642f, 1.0f, 0.8249f, 0, 0, 0, -50, 50, -20, 80);
    // The last two components have ranges of -50 to 50 and -20 to 80. Sample 255 gives the top of
    // the first component, 100; sample 0 gives -50; sample 51 gives -20 + 0.2 x 100 = 0.
    auto l = objectCast<IDOMSolidColorBrush>(x.t->makeSolidColorBrush(rawImage(lab, 1, 1, 8, {{255, 0, 51}})));
    ASSERT_TRUE(l);
    EXPECT_NEAR(l->getColor()->getComponent(0), 100.0, 1e-4);
    EXPECT_NEAR(l->getColor()->getComponent(1), -50.0, 1e-4);
    EXPECT_NEAR(l->getColor()->getComponent(2), 0.0, 1e-4);
}

TEST(FlatColour, ImagesThatAreAndAreNotFlat) {
    CFragments x;
    // Each case that is not flat differs in one respect. The rgb pair is alike up to its very last
    // sample, and the one-pixel rows 7 and 8 are each even by themselves, so rows must be compared
    // with one another too. Alpha and 16-bit images count as not flat even when their pixels are
    // equal.
    struct CCase {
        const char* name;
        shared_ptr<IDOMImage> image;
        bool flat;
    } cases[] = {
        {"even gray", even(9), true},
        {"varied gray", varied(), false},
        {"even rgb", rawImage(rgb(), 2, 1, 8, {{1, 2, 3, 1, 2, 3}}), true},
        {"rgb differing in the last sample", rawImage(rgb(), 2, 1, 8, {{1, 2, 3, 1, 2, 4}}), false},
        {"second row differs", rawImage(gray(), 1, 2, 8, {{7}, {8}}), false},
        {"even with alpha", rawImage(gray(), 2, 1, 8, {{5, 255, 5, 255}}, eImageExtraChannelAlpha), false},
        {"even 16-bit", rawImage(gray(), 2, 1, 16, {{1, 1, 1, 1}}), false},
    };
    for (const CCase& c : cases) EXPECT_EQ(x.t->isFlatColorImage(c.image), c.flat) << c.name;
    // Null is an error and not merely "not flat", so a lost image is not mistaken for a varied
    // one.
    EXPECT_EQ(caught([&] { x.t->isFlatColorImage(nullptr); }).code, 16);
    // Two rows of no pixels have no colour to find: not flat, and no row is read.
    auto zeroWidth = makeObject<CZeroWidthImage>(even(9));
    EXPECT_FALSE(x.t->isFlatColorImage(zeroWidth));
    EXPECT_EQ(zeroWidth->reads(), 0);
}

// Gives the unpacked bytes of an image's stream. A missing stream or data that zlib rejects gives
// an empty vector, which then fails the comparison with the expected rows. The output buffer holds
// 65536 bytes, far more than the few bytes encoded in these tests.
std::vector<uint8_t> inflated(const shared_ptr<IDOMImage>& image) {
    shared_ptr<IInputStream> s = image->getStream();
    std::vector<uint8_t> packed;
    if (!s) return packed;
    s->open();
    uint8_t buf[4096];
    for (int32_t n; (n = s->read(buf, sizeof(buf))) > 0;) packed.insert(packed.end(), buf, buf + n);
    std::vector<uint8_t> out(1 << 16);
    // Goes in as the capacity of the buffer and comes out as the number of bytes decoded, to which
    // the buffer is then cut.
    uLongf size = out.size();
    // zlib's own format (header and checksum): uncompress refuses raw deflate.
    if (uncompress(out.data(), &size, packed.data(), uLong(packed.size())) != Z_OK) return {};
    out.resize(size);
    return out;
}

TEST(FlateImages, LinesDecodeToExactlyTheSourceRows) {
    CFragments x;
    // Three CMYK pixels make 12 bytes a row. All 24 values are different, so a swapped, repeated
    // or missing byte shows up in the comparison.
    std::vector<std::vector<uint8_t>> rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                              {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}};
    shared_ptr<IDOMImage> e;
    CRendererError err = rendererError([&] { e = x.t->encodeFlateImage(rawImage(cmyk(), 3, 2, 8, rows)); });
    ASSERT_EQ(err.code, 0) << err.place << ":" << err.line << " " << err.text;
    shared_ptr<IDOMPDFImage> pdf = objectCast<IDOMPDFImage>(e);
    ASSERT_TRUE(pdf);
    std::vector<uint8_t> expected;
    for (const auto& r : rows) expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(inflated(e), expected);
    EXPECT_EQ(pdf->getFilterTypes().size(), 1u);
    EXPECT_EQ(pdf->getFilterTypes()[0], int32_t(eDITFlate));
    auto params = dynamic_cast<IDOMPDFImage::FlateLZWParams*>(pdf->getDecodeParam(0).get());
    ASSERT_TRUE(params);
    // Predictor 1 means no prediction: the stream holds the bare rows with no filter byte in front
    // of each, which is why the unpacked data can be compared with the source directly.
    EXPECT_EQ(params->predictor, 1);
    EXPECT_EQ(pdf->getColorSpace()->getColorSpaceType(), eDOMColorSpaceDeviceCMYK);
    EXPECT_EQ(pdf->getBitsPerComponent(), 8);
    shared_ptr<IImageFrame> frame = e->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getWidth(), 3u);
    EXPECT_EQ(frame->getHeight(), 2u);
    // Read back through the document model too.
    std::vector<uint8_t> line(frame->getRawBytesPerRow());
    // The frame may report longer rows than the 12 bytes of samples, so just the first 12 are
    // compared.
    ASSERT_GE(line.size(), 12u);
    frame->readScanLine(line.data(), line.size());
    EXPECT_EQ(std::vector<uint8_t>(line.begin(), line.begin() + 12), rows[0]);

    // One-bit gray, ten pixels: two bytes a line.
    shared_ptr<IDOMImage> bits = x.t->encodeFlateImage(rawImage(gray(), 10, 3, 1, {{0xA5, 0xC0}, {0x0F, 0x40}, {0, 0}}));
    EXPECT_EQ(inflated(bits), (std::vector<uint8_t>{0xA5, 0xC0, 0x0F, 0x40, 0, 0}));
}

TEST(FlateImages, MasksAndOtherResolutionsAreRefused) {
    CFragments x;
    // An alpha channel is refused outright with an internal error, not dropped silently from the
    // result.
    CRendererError mask = rendererError(
        [&] { x.t->encodeFlateImage(rawImage(gray(), 1, 1, 8, {{5, 255}}, eImageExtraChannelAlpha)); });
    EXPECT_EQ(mask.code, 99);
    EXPECT_EQ(mask.text, "Internal Error: Requested to encode a PDF Flate image which contains a mask");
    EXPECT_EQ(mask.place, kRendererPlace);
    // Here the image has no extra channel and its resolution of 72 is the reason for the refusal.
    CRendererError res = rendererError([&] { x.t->encodeFlateImage(rawImage(gray(), 1, 1, 8, {{5}}, 0, 72)); });
    EXPECT_EQ(res.code, 99);
    EXPECT_EQ(res.text, "Internal Error: Requested to encode a PDF flate image with mismatched resolution");
    // A null image has code 16, apart from the 99 given for images of the wrong kind.
    EXPECT_EQ(rendererError([&] { x.t->encodeFlateImage(nullptr); }).code, 16);
}

TEST(FragmentRender, CompressResultsFollowsTheMinimumPixels) {
    struct CCase {
        bool on;
        uint32_t minPixels;
        RectTmpl<double> r;  // the page is two pixels larger
        bool encoded;
    } cases[] = {
        {true, 0, {1, 1, 8, 8}, true},    {true, 100, {1, 1, 8, 8}, false},
        {true, 100, {1, 1, 8, 9}, true},  {false, 0, {1, 1, 8, 9}, false},
    };
    for (const CCase& c : cases) {
        CFragments x;
        x.p.compressResults = c.on;
        x.p.compressMinPixels = c.minPixels;
        x.render(pathGeometry(c.r, 96.0f));
        EXPECT_EQ(bool(objectCast<IDOMPDFImage>(x.brushImage())), c.encoded) << c.minPixels << " " << c.r.height;
    }
    // A flat result is never encoded.
    CFragments x;
    x.p.compressResults = true;
    x.rasteriser->answer = even();
    x.render(pathGeometry({1, 1, 8, 8}, 96.0f));
    EXPECT_TRUE(objectCast<IDOMSolidColorBrush>(x.brush()));
}

TEST(FragmentResults, LaterResultsReplaceEarlierOnesAndAssembleOnce) {
    CFragments x;
    x.render(pathGeometry({0, 0, 10, 10}, 96.0f), 0);
    x.render(pathGeometry({20, 0, 10, 10}, 96.0f), 1);
    shared_ptr<IDOMNode> r = x.item->getResult();
    EXPECT_EQ(kids(r).size(), 2u);
    // Assembling clears the flag, so asking again without a new result has nothing left to do.
    EXPECT_FALSE(x.item->pendingResults.load());
    shared_ptr<IDOMBrush> replacement = solid({0, 1, 0});
    // The same number as before: the new brush takes the place of fragment 1, and the next
    // getResult assembles again with two children, not three.
    x.item->addFragmentResult(1, replacement, pathGeometry({20, 0, 10, 10}, 96.0f), false, 0);
    r = x.item->getResult();
    std::vector<shared_ptr<IDOMNode>> k = kids(r);
    ASSERT_EQ(k.size(), 2u);
    EXPECT_EQ(objectCast<IDOMPathNode>(k[1])->getFill().get(), replacement.get());
    // A result needs both a brush and a geometry; either one missing is refused.
    EXPECT_EQ(caught([&] { x.item->addFragmentResult(2, nullptr, pathGeometry({0, 0, 1, 1}), true, 0); }).code, 16);
    EXPECT_EQ(caught([&] { x.item->addFragmentResult(2, replacement, nullptr, true, 0); }).code, 16);
}

// --- Ink sorting ------------------------------------------------------------------

shared_ptr<IDOMColorSpace> separation(const char* name) {
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> infos;
    IDOMColorSpaceDeviceN::CColorantInfo info;
    info.name = name;
    info.values = {0, 0, 1, 0};
    infos.push_back(info);
    CNames names;
    names.push_back(info.name);
    return IDOMColorSpaceDeviceN::createFromColorantNames(f(), names, cmyk(),
                                                          createDeviceNTintTransform(f(), infos, cmyk()), nullptr);
}

// One path for each ink at full strength, each in a space of its own, so that the inks have to be
// collected across the whole group.
shared_ptr<IDOMNode> inked(std::initializer_list<const char*> inks) {
    shared_ptr<IDOMGroup> g = group();
    for (const char* ink : inks) {
        shared_ptr<IDOMColorSpace> space = separation(ink);
        g->appendChild(path(IDOMSolidColorBrush::create(f(), IDOMColor::createFromVector(f(), space, 1.0f, {1.0f}),
                                                        1.0f)));
    }
    return g;
}

// Turned into standard strings so that lists can be compared in order and printed when they
// differ.
std::vector<std::string> strings(const CNames& names) {
    std::vector<std::string> v;
    for (uint32_t i = 0; i < names.size(); ++i) v.emplace_back(std::string(names[i]));
    return v;
}

TEST(FragmentInks, SortingRetainedDroppedAndMergedInks) {
    using V = std::vector<std::string>;
    CFragments x;
    CNames retained, dropped;
    CColorantList merged;
    CRendererParameters p = x.p;
    p.retainAllSpots = true;

    p.colorSpace = rgb();
    x.t->classifyInks(p, inked({"Black", "Red", "Gold"}), nullptr, retained, merged, dropped);
    // Which names count as process colours depends on the target: Red belongs to RGB and is left
    // out here, while Black is kept as a spot. With CMYK below it is the other way round.
    EXPECT_EQ(strings(retained), (V{"Black", "Gold"}));
    p.colorSpace = cmyk();
    x.t->classifyInks(p, inked({"Black", "Red", "Gold"}), nullptr, retained, merged, dropped);
    // Gold comes before Red although the content has them in the opposite order. Black from the
    // previous call is gone, so the output lists are filled afresh each time.
    EXPECT_EQ(strings(retained), (V{"Gold", "Red"}));

    // Dropped wins over retained.
    p.retainAllSpots = false;
    p.retainedSpots = {KPLSysString("Gold")};
    p.droppedSpots = {KPLSysString("Gold")};
    x.t->classifyInks(p, inked({"Gold"}), nullptr, retained, merged, dropped);
    EXPECT_TRUE(retained.empty());
    EXPECT_EQ(strings(dropped), (V{"Gold"}));

    // Merged into a CMYK target: rendered as its own channel, its colorant copied.
    p = x.p;
    p.colorSpace = cmyk();
    p.mergeAllSpots = true;
    CColorantList pageColorants;
    IDOMColorSpaceDeviceN::CColorantInfo gold;
    gold.name = "Gold";
    gold.values = {0, 0.2f, 1, 0};
    pageColorants.push_back(gold);
    // The page-wide list supplies the ink's CMYK values, needed later to fold its channel into the
    // process ones. An ink to be merged that is not in the list is an internal error, as Silver
    // shows below.
    x.t->classifyInks(p, inked({"Gold"}), &pageColorants, retained, merged, dropped);
    EXPECT_EQ(strings(retained), (V{"Gold"}));
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(std::string(merged[0].name), "Gold");
    CRendererError missing =
        rendererError([&] { x.t->classifyInks(p, inked({"Silver"}), &pageColorants, retained, merged, dropped); });
    EXPECT_EQ(missing.code, 99);
    EXPECT_EQ(missing.text, "Internal Error: Merged spot ink not present in page-wide colorants list");
    // Not a four-component target: nothing merges.
    p.colorSpace = rgb();
    x.t->classifyInks(p, inked({"Gold"}), &pageColorants, retained, merged, dropped);
    EXPECT_TRUE(merged.empty());
}

TEST(FragmentInks, RetainedAndDroppedInksReachTheRendering) {
    CFragments x;
    x.p.colorSpace = cmyk();
    x.p.retainedSpots = {KPLSysString("Gold")};
    x.p.droppedSpots = {KPLSysString("Silver")};
    x.t->renderFragment(x.p, x.item, 0, objectCast<IDOMGroup>(inked({"Gold", "Silver"})), nullptr,
                        pathGeometry({0, 0, 4, 4}), false, 0, false, false, {});
    ASSERT_EQ(x.rasteriser->calls.size(), 1u);
    // The same sorting as above, seen from the other end: renderFragment hands both lists to the
    // rasteriser, each ink in its own.
    EXPECT_EQ(strings(x.rasteriser->calls[0].retained), std::vector<std::string>{"Gold"});
    EXPECT_EQ(strings(x.rasteriser->calls[0].dropped), std::vector<std::string>{"Silver"});
}

TEST(FragmentInks, MergedInksAreFoldedIntoTheProcessChannelsOnce) {
    CFragments x;
    x.p.colorSpace = cmyk();
    x.p.mergeAllSpots = true;
    auto pageColorants = std::make_shared<CColorantList>();
    IDOMColorSpaceDeviceN::CColorantInfo gold;
    gold.name = "Gold";
    gold.values = {0, 0.2f, 1, 0};
    pageColorants->push_back(gold);
    // The item carries the page-wide colorants; without Gold in them the merge would fail with an
    // internal error.
    x.item->colorants = pageColorants;
    // The interpreter's image: the process channels and the ink as a fifth.
    CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> inks;
    for (const char* name : {"Cyan", "Magenta", "Yellow", "Black"}) {
        IDOMColorSpaceDeviceN::CColorantInfo c;
        c.name = name;
        c.values = {0, 0, 0, 0};
        // Set before the push, so the size of the list is the index of the ink being built: Cyan
        // gets 1, 0, 0, 0 and Black 0, 0, 0, 1.
        c.values[uint32_t(inks.size())] = 1;
        inks.push_back(c);
    }
    inks.push_back(gold);
    shared_ptr<IDOMColorSpace> separated = IDOMColorSpaceDeviceN::createFromColorantInfo(f(), inks, cmyk(), nullptr);
    // Two pixels of five samples each. The first has full Gold and no process ink, the second a
    // cyan of 10 and no Gold, so folding and passing through are tested apart.
    x.rasteriser->answer = rawImage(separated, 2, 1, 8, {{0, 0, 0, 0, 255, 10, 0, 0, 0, 0}});
    x.t->renderFragment(x.p, x.item, 0, objectCast<IDOMGroup>(inked({"Gold"})), nullptr, pathGeometry({0, 0, 4, 4}),
                        false, 0, false, false, {});
    ASSERT_EQ(x.rasteriser->calls.size(), 1u);
    EXPECT_EQ(strings(x.rasteriser->calls[0].retained), std::vector<std::string>{"Gold"});
    // The folding is a filter on the rendered image, and the cached image around it keeps the
    // result, so reading the brush again need not repeat the work.
    shared_ptr<IDOMCachedImage> cached = objectCast<IDOMCachedImage>(x.brushImage());
    ASSERT_TRUE(cached);
    EXPECT_TRUE(objectCast<IDOMFilteredImage>(cached->getSourceImage()));
    shared_ptr<IImageFrame> frame = cached->getImageFrame(f());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getColorSpace()->getNumComponents(), 4u);
    std::vector<uint8_t> line(frame->getRawBytesPerRow());
    // Two pixels of four channels take 8 bytes once the fifth channel has been folded away.
    ASSERT_GE(line.size(), 8u);
    frame->readScanLine(line.data(), line.size());
    // Full gold is its yellow and some magenta; the second pixel keeps its cyan.
    EXPECT_GT(line[2], 200);
    EXPECT_GT(line[1], 20);
    EXPECT_EQ(line[4], 10);
}

}  // namespace
}  // namespace TulnOrvo::test
