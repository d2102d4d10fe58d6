// One page: its pixel size, channels and row stride with the refusals that
// come before any buffer, its spot colorants, and its image file read back
// by libpng, libtiff and libjpeg-turbo.
#include <gtest/gtest.h>

#include <cmath>

#include "dombrush.h"
#include "dompath.h"
#include "imagedecode.h"
#include "kplerror.h"
#include "pagerender.h"
#include "tooldoubles.h"

namespace tooltest {
namespace {

// Checks page rendering in steps that build on each other: the pixel size computed from a crop box
// and resolution, then prepare(), which settles size, row stride and buffer, then the spot
// colorants gathered from page content. The last test does whole runs into a temporary folder and
// compares the decoded samples with those the fake root defines for each page id. The helper here
// turns a thrown error into its message parameter and code, so that a refusal can be compared as
// text. The fixture supplies a fake root, a page with a chosen crop box and options parsed from
// arguments.
std::string refusal(const std::function<void()>& f, int* code = nullptr) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        // Written only when something is thrown, so a caller that starts with 0 still holds 0
        // after an accepted call and its check for 99 fails.
        if (code) *code = e.getErrorCode();
        return std::string(KPL::toUTF8SysString(e.getParameter(0)));
    }
    return "accepted";
}

TEST(PageSizeTest, PixelSizeFromTheCropBox) {
    // Crop boxes are in units of 1/96 inch: 816 * 150 / 96 = 1275. The box's origin does not
    // count, so in the third case 101 * 72 / 96 = 75.75 gives 76. In the last, 0.33 * 150 / 96 =
    // 0.516 still rounds up to one pixel.
    const struct {
        Rect crop;
        uint32_t xres, yres;
        uint32_t width, height;
    } cases[] = {
        {{0, 0, 816, 1056}, 150, 150, 1275, 1650},
        {{0, 0, 100, 50}, 72, 72, 75, 38},  // 37.5 rounds away from zero
        {{10, 20, 101, 96}, 72, 300, 76, 300},
        {{0, 0, 96, 96}, 4294967295u, 1, 4294967295u, 1},
        {{0, 0, 0.33, 0.33}, 150, 150, 1, 1},
    };
    for (const auto& c : cases) {
        const CPagePixels pixels = getPagePixelSize(c.crop, c.xres, c.yres);
        EXPECT_EQ(pixels.width, c.width) << c.crop.width;
        EXPECT_EQ(pixels.height, c.height) << c.crop.height;
    }
}

TEST(PageSizeTest, SizesThatDoNotFitAreRefusedWithTheSize) {
    // The first width is just past the limit: 97 * 4294967295 / 96 rounds to 4339706538, while the
    // height of exactly 4294967295 still fits. A side of 0.3 gives 0.47 pixels, which rounds to 0
    // and is refused as empty.
    const struct {
        Rect crop;
        uint32_t res;
        const char* text;
    } cases[] = {
        {{0, 0, 97, 96}, 4294967295u, "The page is 4339706538 x 4294967295 pixels at 4294967295 x 4294967295 dpi: "
                                      "its pixel size does not fit 32 bits"},
        {{0, 0, 96, 1e30}, 150, "does not fit 32 bits"},
        {{0, 0, 0.3, 96}, 150, "The page is 0 x 150 pixels at 150 x 150 dpi: it has no pixels to render"},
        {{0, 0, 96, std::nan("")}, 150, "nan pixels"},
    };
    for (const auto& c : cases) {
        int code = 0;
        const std::string text = refusal([&] { getPagePixelSize(c.crop, c.res, c.res); }, &code);
        EXPECT_EQ(code, 99) << text;
        // A substring search, because some cases give just the part of the message that matters.
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

class PageRenderTest : public ::testing::Test {
protected:
    KPL::IKPLClassFactory* f() const { return m_root->getClassFactory(); }
    // The first page of a one-page job with that crop box.
    KPL::shared_ptr<IToolPage> page(Rect crop) {
        // Replaces the documents of the shared root, so a later call changes the job for that
        // root.
        m_root->job.documents = {pages(1, crop)};
        return m_root->createInput(0)->open("job.pdf")->getDocument(0)->getPage(0);
    }
    CRenderOptions options(std::initializer_list<std::string> args) {
        CRenderOptions o;
        o.root = m_root;
        // The input and output names come first, as on a command line; "none" stands for no output
        // file. The case's own arguments follow them.
        o.pendingArguments = {"in.pdf", "none"};
        for (const auto& a : args) o.pendingArguments.push_back(a);
        CCapture capture;
        EXPECT_TRUE(o.parse(capture.console().err));
        // Without a finalspace argument the final space may still be unset after parsing; these
        // tests hand the options straight to the renderer, so the process space is filled in here.
        if (!o.finalColorSpace) o.finalColorSpace = o.processColorSpace;
        return o;
    }
    // The framework builds a new fixture object for each test, so documents and content callbacks
    // set in one test do not reach another.
    KPL::shared_ptr<CFakeRoot> m_root = KPL::makeObject<CFakeRoot>();
};

TEST_F(PageRenderTest, ChannelsAndRowStride) {
    // Channels follow the final space, not the process space: CMYK rendered to RGB with alpha
    // gives 3 + 1 = 4 channels, and at 16 bits 4 * 2 = 8 bytes per pixel.
    const struct {
        std::initializer_list<std::string> args;
        uint8_t channels;
        uint32_t bytesPerPixel;
    } cases[] = {
        {{}, 3, 3},
        {{"alpha=true"}, 4, 4},
        {{"processspace=gray", "depth=16"}, 1, 2},
        {{"processspace=cmyk", "finalspace=rgb", "alpha=true", "depth=16"}, 4, 8},
        {{"processspace=cmyk"}, 4, 4},
    };
    for (const auto& c : cases) {
        const CRenderOptions o = options(c.args);
        EXPECT_EQ(countChannels(o), c.channels);
        KPL::shared_ptr<IToolPage> p = page({0, 0, 96, 64});
        CPageRender render(o, *p, p->getContent());
        render.prepare();
        EXPECT_EQ(render.getWidth(), 150u);
        EXPECT_EQ(render.getHeight(), 100u);
        // Rows carry no padding: three channels at 8 bits give 450 bytes, which is not rounded up
        // to a multiple of 4.
        EXPECT_EQ(render.getRowStride(), 150u * c.bytesPerPixel);
        ASSERT_TRUE(render.getBuffer());
    }
}

TEST_F(PageRenderTest, TurnedPagesTakeTheTurnedPixelSize) {
    // A crop box of 96 x 64 at 150 dpi: 150 x 100 pixels upright, 100 x 150
    // for an odd count of quarter turns. Angles that are no multiple of 90,
    // and values that are no integer, turn nothing.
    const struct {
        KPL::PValue rotate;
        uint32_t width, height;
    } cases[] = {
        {KPL::PValue(), 150, 100},
        {KPL::PValue(int32_t(0)), 150, 100},
        {KPL::PValue(int32_t(90)), 100, 150},
        {KPL::PValue(int32_t(180)), 150, 100},
        {KPL::PValue(int32_t(270)), 100, 150},
        {KPL::PValue(int32_t(-90)), 100, 150},
        {KPL::PValue(int32_t(450)), 100, 150},
        {KPL::PValue(int32_t(45)), 150, 100},
        {KPL::PValue(90.0), 150, 100},
    };
    for (const auto& c : cases) {
        // The tag is tested first because the empty and floating-point cases hold no integer to
        // read.
        SCOPED_TRACE(c.rotate.getTag() == KPL::PValue::kInt ? std::to_string(c.rotate.getInt()) : "not an integer");
        // The callback stays in the root after this pass of the loop, so it captures a copy of the
        // value rather than a reference to the case.
        const KPL::PValue rotate = c.rotate;
        m_root->content = [rotate](KPL::IKPLClassFactory* factory, uint32_t id) {
            KPL::shared_ptr<KPL::IDOMFixedPage> content = KPL::IDOMFixedPage::create(factory, 96, 64);
            content->setProperty("FakePage", KPL::PValue(int32_t(id)));
            // The empty case leaves the property off the page altogether instead of setting an
            // empty value.
            if (rotate.getTag() != KPL::PValue::kEmpty) content->setProperty("Rotate", rotate);
            return content;
        };
        const CRenderOptions o = options({});
        KPL::shared_ptr<IToolPage> p = page({0, 0, 96, 64});
        CPageRender render(o, *p, p->getContent());
        render.prepare();
        EXPECT_EQ(render.getWidth(), c.width);
        EXPECT_EQ(render.getHeight(), c.height);
        // The stride must follow the turned width: 100 * 3 = 300 bytes after a quarter turn, 450
        // upright.
        EXPECT_EQ(render.getRowStride(), c.width * 3);
    }
}

TEST_F(PageRenderTest, RowStridePast31BitsIsRefusedBeforeTheBuffer) {
    // 600,000,000 pixels of 6 bytes: a row of 3.6 GB, which a signed 32-bit stride cannot hold.
    const CRenderOptions o = options({"depth=16"});
    KPL::shared_ptr<IToolPage> p = page({0, 0, 384e6, 96});
    CPageRender render(o, *p, p->getContent());
    int code = 0;
    const std::string text = refusal([&] { render.prepare(); }, &code);
    EXPECT_EQ(code, 99);
    EXPECT_EQ(text, "The page is 600000000 x 150 pixels at 150 x 150 dpi: its row stride does not fit 32 bits");
    // A missing buffer shows that the refusal came before the allocation, which would have been
    // 150 rows of 3.6 GB.
    EXPECT_FALSE(render.getBuffer());
}

TEST_F(PageRenderTest, SpotColorantsLeaveOutProcessInks) {
    using Info = KPL::IDOMColorSpaceDeviceN::CColorantInfo;
    KPL::shared_ptr<KPL::IDOMColorSpace> cmyk = KPL::IDOMColorSpaceDeviceCMYK::create(f());
    auto space = [&](std::initializer_list<const char*> names) {
        KPL::CKPLVector<Info> infos;
        KPL::CKPLVector<KPL::KPLSysString> list;
        for (const char* n : names) {
            Info info;
            info.name = n;
            // One value for each component of the CMYK alternate space.
            info.values = {0.0f, 0.5f, 1.0f, 0.0f};
            infos.push_back(info);
            // The names go into both lists in the same order, so that each tint entry lines up
            // with its colorant.
            list.push_back(info.name);
        }
        return KPL::IDOMColorSpaceDeviceN::createFromColorantNames(
            f(), list, cmyk, KPL::createDeviceNTintTransform(f(), infos, cmyk), nullptr);
    };
    auto fill = [&](const KPL::shared_ptr<KPL::IDOMColorSpace>& s) {
        KPL::CKPLVector<float> v;
        // The colour needs as many values as its space has components, so the same lambda serves
        // the DeviceN spaces and plain CMYK.
        for (uint8_t i = 0; i < s->getNumComponents(); ++i) v.push_back(1.0f);
        KPL::shared_ptr<KPL::IDOMBrush> brush =
            KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColor::createFromVector(f(), s, 1.0f, v), 1.0f);
        return KPL::IDOMPathNode::createFilled(f(), KPL::IDOMPathGeometry::createFromRect(f(), {0, 0, 10, 10}, true, {}),
                                               brush, {}, nullptr, 1.0f, 1, 0);
    };
    KPL::shared_ptr<KPL::IDOMFixedPage> content = KPL::IDOMFixedPage::create(f(), 100, 100);
    content->appendChild(fill(space({"Cyan", "Orange", "None"})));
    // Names are compared with case: "cyan" is not the process ink "Cyan" and counts as a spot
    // colorant.
    content->appendChild(fill(space({"cyan"})));
    // Process inks and the special name "All" add nothing, just as "None" adds nothing above.
    content->appendChild(fill(space({"Black", "Magenta", "Yellow", "All"})));
    content->appendChild(fill(cmyk));
    KPL::shared_ptr<KPL::IDOMColorSpace> rgb = KPL::IDOMColorSpaceDeviceRGB::create(f());
    KPL::CKPLVector<Info, 1> colorants;
    // A leftover entry that the call must discard; if it were kept, the size below would be 3.
    colorants.push_back(Info());
    getSpotColorants(f(), content, rgb, colorants);
    ASSERT_EQ(colorants.size(), 2u);
    EXPECT_EQ(colorants[0].name, "Orange");
    EXPECT_EQ(colorants[1].name, "cyan");
    // The tints were given as four CMYK values and come back as three, one for each component of
    // the RGB space passed in.
    for (const Info& c : colorants) EXPECT_EQ(c.values.size(), 3u);

    KPL::shared_ptr<KPL::IDOMFixedPage> process = KPL::IDOMFixedPage::create(f(), 100, 100);
    process->appendChild(fill(space({"Cyan", "Magenta"})));
    // The vector still holds the two spots found before, so an empty result shows that it is
    // cleared even when the page has none.
    getSpotColorants(f(), process, rgb, colorants);
    EXPECT_TRUE(colorants.empty());
}

// Every option that shapes the file, read back by the reference decoders:
// two documents of 2 and 1 pages at 30 dpi.
TEST(ImageFileTest, FilesReadBackWithTheirSizeChannelsDepthAndSamples) {
    enum Kind { PNG, TIFF, JPEG };
    const struct {
        const char* pattern;
        std::vector<std::string> args;
        Kind kind;
        uint32_t channels, depth;
        bool bigTiff;
    } cases[] = {
        {"p%u.png", {}, PNG, 3, 8, false},
        {"p%u.png", {"depth=16", "alpha=true"}, PNG, 4, 16, false},
        {"p%u.png", {"processspace=gray"}, PNG, 1, 8, false},
        {"p%u.tif", {"processspace=cmyk", "depth=16"}, TIFF, 4, 16, false},
        {"p%u.tif", {"bigtiff=true", "alpha=true"}, TIFF, 4, 8, true},
        {"p%u.tif", {"processspace=gray", "finalspace=rgb", "depth=16"}, TIFF, 3, 16, false},
        {"p%u.jpg", {}, JPEG, 3, 8, false},
        {"p%u.jpg", {"processspace=gray"}, JPEG, 1, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.args.empty() ? "" : " " + c.args.front()));
        // A new folder for each case keeps the count of three files free of earlier output.
        CTempDir dir;
        KPL::shared_ptr<CFakeRoot> root = KPL::makeObject<CFakeRoot>();
        root->job.title = kSuiteTitle;
        // At 30 dpi the first document's pages are 30 x 15 pixels and the second's is 15 x 30, so
        // swapped sides would show.
        root->job.documents = {pages(2, {0, 0, 96, 48}), pages(1, {0, 0, 48, 96})};
        std::vector<std::string> args = {"in.pdf", dir.file(c.pattern), "res=30"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CRunResult run = runWith(root, args);
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(dir.list().size(), 3u);
        // The fake page id is the document index times 1000 plus the page index, while file
        // numbers run on across documents: file 3 holds page id 1000.
        const uint32_t ids[] = {0, 1, 1000};
        for (uint32_t n = 1; n <= 3; ++n) {
            std::string name = c.pattern;
            name.replace(name.find("%u"), 2, std::to_string(n));
            const CDecodedImage image = c.kind == PNG    ? decodePNG(dir.file(name))
                                        : c.kind == TIFF ? decodeTIFF(dir.file(name))
                                                         : decodeJPEG(dir.file(name));
            ASSERT_TRUE(image.ok) << image.error;
            EXPECT_EQ(image.width, n == 3 ? 15u : 30u);
            EXPECT_EQ(image.height, n == 3 ? 30u : 15u);
            EXPECT_EQ(image.channels, c.channels);
            EXPECT_EQ(image.depth, c.depth);
            // The tolerance covers formats that store whole pixels per metre: 30 dpi becomes 1181,
            // which reads back as 29.997.
            EXPECT_NEAR(image.xResolution, 30.0, 0.05);
            if (c.kind == TIFF) {
                EXPECT_EQ(image.bigTiff, c.bigTiff);
            }
            // JPEG is lossy, so its samples cannot be compared exactly.
            if (c.kind == JPEG) continue;
            // Mismatches are counted so that a bad image gives one failure instead of one for each
            // sample.
            size_t mismatches = 0;
            for (uint32_t y = 0; y < image.height; ++y)
                for (uint32_t x = 0; x < image.width; ++x)
                    for (uint32_t ch = 0; ch < image.channels; ++ch) {
                        const uint16_t v = CFakeRoot::sample(ids[n - 1], x, y, ch);
                        // The fake samples are 16 bits wide and an 8-bit file keeps the high byte:
                        // 0x1234 becomes 0x12.
                        const uint16_t expected = c.depth == 16 ? v : uint16_t(v >> 8);
                        // Samples are interleaved row by row: with width 30 and 3 channels, y = 1,
                        // x = 2, channel 1 is index (30 + 2) * 3 + 1 = 97.
                        mismatches += image.samples[(size_t(y) * image.width + x) * image.channels + ch] != expected;
                    }
            EXPECT_EQ(mismatches, 0u) << name;
        }
    }
}

}  // namespace
}  // namespace tooltest
