// The colour converter, the complex-colour simplifier and the image
// downsampler over the suite's DOM pages: what is left outside the target
// space, and how close the pages draw on the GPU before and after.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "colourconverter.h"
#include "complexcoloursimplifier.h"
#include "domderivedimages.h"
#include "imagedownsampler.h"
#include "renderspec.h"
#include "transformtest.h"
#include "tulnio.h"
#include "vornrenderer.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace TulnOrvo::test {
namespace {

using namespace KPL;
namespace fs = std::filesystem;

// One renderer serves the whole test program. renderer() builds it on first use, so a run that
// draws nothing never creates one, and CRendererTeardown drops it after the last test.
shared_ptr<IVornRenderer> g_renderer;

const shared_ptr<IVornRenderer>& renderer() {
    if (!g_renderer) g_renderer = IVornRenderer::create(shared_ptr<IKPLClassFactory>(root().get()), -1);
    return g_renderer;
}

class CRendererTeardown : public ::testing::Environment {
public:
    // GoogleTest calls this after the last test but still inside RUN_ALL_TESTS, so the renderer
    // goes away before static objects are destroyed. Without the reset, its destructor would run
    // during static destruction, in an order that is hard to control across source files.
    void TearDown() override { g_renderer.reset(); }
};
// AddGlobalTestEnvironment takes ownership of the object, so it must not be deleted here. The
// constant exists to make the registration happen during static initialisation, ahead of
// RUN_ALL_TESTS.
const ::testing::Environment* const g_teardown = ::testing::AddGlobalTestEnvironment(new CRendererTeardown);

// Samples are 8 bits wide and interleaved, with rows packed without padding: sample k of pixel (x,
// y) is at (y * width + x) * channels + k. render() fills this layout and boxPSNR() reads it.
struct CImage {
    uint32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> samples;
};

// Draws the page into a new buffer with one channel per component of the process space. Page
// lengths are in units of 1/96 inch, so a page 816 units wide drawn at 36 dpi becomes 816 * 36 /
// 96 = 306 pixels.
CImage render(const shared_ptr<IDOMFixedPage>& page, const shared_ptr<IDOMColorSpace>& process, double dpi) {
    CFrameBufferRenderSpec target;
    target.processColorSpace = process;
    CImage out;
    out.channels = process->getNumComponents();
    // The lower bound of 1 keeps a very small page from rounding to an image without pixels.
    out.width = uint32_t(std::max(1L, std::lround(page->getWidth() * dpi / 96)));
    out.height = uint32_t(std::max(1L, std::lround(page->getHeight() * dpi / 96)));
    // The buffer gets its final size here, before target.buffer takes its address below. Resizing
    // it between that point and the end of the render would leave the renderer writing through a
    // stale pointer.
    out.samples.assign(size_t(out.width) * out.height * out.channels, 0);
    target.width = out.width;
    target.height = out.height;
    target.depth = 8;
    target.sourceRect = RectTmpl<double>(0, 0, page->getWidth(), page->getHeight());
    target.antiAliasFactor = 4;
    target.buffer = out.samples.data();
    // The stride is in bytes and equals the row's sample count, because depth is 8 and rows have
    // no padding. A change of depth has to change this and the buffer size too.
    target.rowStride = int32_t(out.width * out.channels);
    renderer()->render(page, target);
    return out;
}

// The PSNR of two images of one size after each is averaged over 4 x 4 boxes.
double boxPSNR(const CImage& a, const CImage& b) {
    // Images of different shape cannot be compared index by index, so the function returns 0 dB,
    // which is below every bound the tests here use.
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 0;
    double sum = 0;
    uint64_t n = 0;
    // Only whole boxes take part. For an image 306 pixels wide, 76 boxes cover columns 0 to 303
    // and the last two columns are left out; the same holds for the rows at the bottom.
    for (uint32_t by = 0; by + 4 <= a.height; by += 4)
        for (uint32_t bx = 0; bx + 4 <= a.width; bx += 4)
            for (uint32_t k = 0; k < a.channels; ++k) {
                // The averaging lets small shifts in anti-aliased edges cancel inside a box, while
                // a lasting change of colour stays in the mean at full size.
                double va = 0, vb = 0;
                for (uint32_t y = by; y < by + 4; ++y)
                    for (uint32_t x = bx; x < bx + 4; ++x) {
                        const size_t at = (size_t(y) * a.width + x) * a.channels + k;
                        va += a.samples[at];
                        vb += b.samples[at];
                    }
                // The difference of the two sums over 16 pixels is the difference of the box
                // means, still on the 0 to 255 scale that the peak value below assumes.
                const double d = (va - vb) / 16;
                sum += d * d;
                ++n;
            }
    const double mse = n ? sum / double(n) : 0;
    // A zero error would divide by zero, so identical images get 99 dB, as does an image too small
    // to hold one box. For scale: 35 dB is a mean square error of about 20.6, or 4.5 levels of
    // 255, and 30 dB is about 65, or 8 levels.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    // A directory iterator gives no particular order. Sorting makes the order of files, and so of
    // failure messages, the same on each machine.
    std::sort(files.begin(), files.end());
    return files;
}

// The first 10 pages of every suite file, each page's content with its file name.
void forEachSuitePage(const std::function<void(const std::string&, const shared_ptr<IDOMFixedPage>&)>& fn) {
    const std::vector<std::string> files = suiteFiles();
    // The fixed count stops a missing or partly copied folder from passing with nothing tested.
    // ASSERT returns from this helper alone; the calling test goes on, and its own counters, then
    // still zero, fail as well.
    ASSERT_EQ(files.size(), 20u);
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(file));
        ASSERT_TRUE(assembly);
        shared_ptr<IDocument> document = assembly->getDocument(0);
        const uint32_t pages = std::min<uint32_t>(document->getNumPages(), 10);
        for (uint32_t p = 0; p < pages; ++p) {
            SCOPED_TRACE(p);
            shared_ptr<IPage> page = document->getPage(p);
            // An ASSERT inside fn leaves just that call, so the remaining pages are still visited.
            fn(fs::path(file).filename().string(), page->getContent());
            // The content is released before the next page loads, which keeps memory use near that
            // of one page. The callback therefore does all its work on the page before it returns.
            page->releaseContent();
        }
    }
}

// A walk that records, without changing anything, the spaces of every
// colour, image, shading and transparency group it meets, and the effective
// resolution of every image that a downsampling filter made.
class ISpaceChecker : public ITransform {};
// Each override hands its input back as the output, so the walked page keeps its objects. The
// findings add up in the public members and are never reset, which is why the tests make a new
// checker for each page they walk.
class CSpaceChecker : public CTransformCommon<ISpaceChecker> {
public:
    static shared_ptr<CSpaceChecker> make() {
        shared_ptr<CSpaceChecker> c = makeObject<CSpaceChecker>();
        c->changesColors = c->changesImages = c->changesShadings = true;
        c->dependsOnScale = true;
        c->useResultCache = false;
        c->identitySeed = transformIdentitySeed("ISpaceChecker");
        // The hash and init() come after the flags and the seed, so that both work from the final
        // settings.
        c->updateIdentityHash();
        c->init(shared_ptr<ISession>(root().get()), nullptr);
        return c;
    }
    // Keys have the form "kind:type number". The tests split them at the colon and look for the
    // prefix "group", so a new kind must contain no colon. A null space, as on a group without one
    // of its own, is not counted.
    void note(const char* what, const shared_ptr<IDOMColorSpace>& space) {
        if (space) ++types[std::string(what) + ":" + std::to_string(space->getColorSpaceType())];
    }
    void transformColor(shared_ptr<IDOMColor>& out, const shared_ptr<IDOMColor>& c, const CTransformState&) override {
        note("colour", c->getColorSpace());
        out = c;
    }
    void transformImageUncached(shared_ptr<IDOMImage>& out, const shared_ptr<IDOMImage>& image,
                                const CTransformState& state) override {
        shared_ptr<IImageFrame> frame = image->getImageFrame(classFactory);
        note("image", frame->getColorSpace());
        if (downsampled(image)) {
            const CTransformMatrix<double>& m = state.transform;
            // The length on the page, in 1/96 inch, of one image pixel. A 144 dpi image drawn at
            // scale 1 gives 96 / 144 = 0.667, which excess() turns back into 144 pixels per inch;
            // drawn at scale 2 it gives 1.333 and 72.
            const double lx = std::hypot(m.xx, m.xy) * 96.0 / frame->getXResolution();
            const double ly = std::hypot(m.yx, m.yy) * 96.0 / frame->getYResolution();
            // Pixels per inch on the page over the target's, with one pixel of
            // slack over the image's extent and the filter's resolution raised
            // to a whole number (r over r - 1 at most).
            auto excess = [](double pageLength, double resolution, uint32_t pixels) {
                // For example, 73.5 pixels per inch over 100 pixels with a stored resolution of 73
                // gives 73.5 * 0.99 * 72 / 73 = 71.8, within a limit of 72. An image one pixel
                // long gives 0 and so never counts against the limit.
                const double effective = 96.0 / pageLength * (1.0 - 1.0 / std::max(1u, pixels));
                return effective * (resolution - 1.0) / resolution;
            };
            // A transform that flattens an axis gives a length of 0, for which no resolution
            // exists; skipping it avoids a division by zero.
            if (lx > 0) worst = std::max(worst, excess(lx, frame->getXResolution(), frame->getWidth()));
            if (ly > 0) worst = std::max(worst, excess(ly, frame->getYResolution(), frame->getHeight()));
            ++downsampledImages;
            const shared_ptr<IDOMColorSpace> space = frame->getColorSpace();
            // Palettes are counted among downsampled images alone, so that comparing the two
            // counters tells whether all of those images were palette images.
            if (space && space->getColorSpaceType() == eDOMColorSpaceIndexed) ++palettes;
        }
        out = image;
    }
    void transformShadingPatternBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMShadingPatternBrush>& b,
                                      const CTransformState&) override {
        note("shading", b->getColorSpace());
        if (shared_ptr<IDOMColor> bg = b->getBackground()) note("colour", bg->getColorSpace());
        out = b;
    }
    // A mask is coverage, not colour: only what it masks counts.
    void transformMaskedBrush(shared_ptr<IDOMBrush>& out, const shared_ptr<IDOMMaskedBrush>& b,
                              const CTransformState& state) override {
        shared_ptr<IDOMBrush> ignored;
        // The sub-brush goes back through transformBrush so that its colours reach the hooks
        // above. The result is dropped because the checker must hand back the brush it was given.
        if (shared_ptr<IDOMBrush> sub = b->getSubBrush()) transformBrush(ignored, sub, state.brushUsage, state);
        out = b;
    }
    void transformTransparencyGroup(shared_ptr<IDOMNode>& out, const shared_ptr<IDOMTransparencyGroup>& g,
                                    bool* changed, bool walk, const CTransformState& state) override {
        note("group", g->getColorSpace());
        CTransformCommon<ISpaceChecker>::transformTransparencyGroup(out, g, changed, walk, state);
    }
    // Looks inward through cached and filtered images, in any nesting, until it finds a
    // downsampling filter or an image of another kind. The guard ends the search after 100 layers,
    // so a chain that loops cannot hang the test.
    static bool downsampled(const shared_ptr<IDOMImage>& image) {
        shared_ptr<IDOMImage> i = image;
        for (int guard = 0; i && guard < 100; ++guard) {
            if (auto c = objectCast<IDOMCachedImage>(i)) {
                i = c->getSourceImage();
            } else if (auto fi = objectCast<IDOMFilteredImage>(i)) {
                for (uint32_t k = 0; k < fi->getFilterCount(); ++k)
                    if (objectCast<IDOMImageDownsamplerFilter>(fi->getFilter(k))) return true;
                i = fi->getSourceImage();
            } else {
                break;
            }
        }
        return false;
    }
    std::map<std::string, int> types;
    double worst = 0;
    int downsampledImages = 0;
    int palettes = 0;
};

// Works on a deep copy, so the original stays as loaded and can be rendered for comparison or
// handed to the next transform. An exception becomes a test failure here, and the callers assert
// on the returned page before using it.
shared_ptr<IDOMFixedPage> walked(ITransform& t, const shared_ptr<IDOMFixedPage>& page, bool* changed = nullptr) {
    CWalked w;
    const CCaught e = caught([&] { w = walk(t, page->cloneDeep(f())); });
    EXPECT_EQ(e.code, 0) << e.place << ": " << e.text;
    if (changed) *changed = w.changed;
    return objectCast<IDOMFixedPage>(w.result);
}

TEST(ColourRender, ConvertedPagesHoldOnlyTheTargetAndDrawAlike) {
    struct Target {
        const char* name;
        shared_ptr<IDOMColorSpace> space;
    };
    const std::vector<Target> targets = {{"DeviceGray", IDOMColorSpaceDeviceGray::create(f())},
                                         {"DeviceRGB", rgb()},
                                         {"DeviceCMYK", IDOMColorSpaceDeviceCMYK::create(f())}};
    // One converter per target is reused over the whole suite, so anything it wrongly carried from
    // one page to the next would show up on a later page.
    std::vector<shared_ptr<IColorConverterTransform>> converters;
    for (const Target& t : targets) {
        converters.push_back(IColorConverterTransform::create(root(), nullptr));
        converters.back()->setTargetColorSpace(t.space);
    }
    int pages = 0, changed = 0;
    std::map<std::string, double> worst;
    forEachSuitePage([&](const std::string& file, const shared_ptr<IDOMFixedPage>& original) {
        ++pages;
        for (size_t i = 0; i < targets.size(); ++i) {
            SCOPED_TRACE(targets[i].name);
            bool didChange = false;
            shared_ptr<IDOMFixedPage> after = walked(*converters[i], original, &didChange);
            ASSERT_TRUE(after);
            // Counts page and target pairs, not pages: one page can add up to three.
            changed += didChange;
            shared_ptr<CSpaceChecker> check = CSpaceChecker::make();
            walk(*check, after);
            const std::string target = std::to_string(targets[i].space->getColorSpaceType());
            bool blendsElsewhere = false;
            for (const auto& [kind, count] : check->types) {
                const std::string type = kind.substr(kind.find(':') + 1);
                // A group's blending space is not a colour that is painted: it stays.
                if (kind.rfind("group", 0) == 0) {
                    // One group in another space is enough to loosen the bound for this page and
                    // target. The groups are read from the converted page, where their spaces are
                    // still in place.
                    blendsElsewhere |= type != target;
                    continue;
                }
                EXPECT_EQ(type, target) << kind << " x " << count;
            }
            // An unchanged page needs no rendering. It also gets no entry in worst, which is how
            // the check at the end can tell which files were converted at all.
            if (!didChange) continue;
            // Where the content blends in another space than the target, its
            // converted colours go back into that space to blend and out to
            // the target again, which the original's did not: a round trip of
            // the colour manager (the vector figure's RGB group in CMYK, 32.0 dB).
            const double psnr =
                boxPSNR(render(original, targets[i].space, 36), render(after, targets[i].space, 36));
            EXPECT_GE(psnr, blendsElsewhere ? 30.0 : 35.0) << file;
            const std::string key = std::string(targets[i].name) + " " + file;
            worst[key] = worst.count(key) ? std::min(worst[key], psnr) : psnr;
        }
    });
    // The sum over the 20 files of their page counts, each capped at 10. It fails if a document
    // opens with fewer pages than expected.
    EXPECT_EQ(pages, 59);
    EXPECT_GT(changed, 0);
    // These files must be altered for at least one of the two targets; otherwise the comparison
    // above would have passed over them without drawing anything.
    for (const char* file : {"cmyk-image-richmedia.pdf", "icc-indexed-image.pdf", "poster-icc-cmyk-smask-rtl.pdf",
                             "cjk-japanese-cid-cff-spot.pdf", "radial-shading.pdf", "shading-type4-function.pdf"})
        EXPECT_TRUE(worst.count(std::string("DeviceRGB ") + file) || worst.count(std::string("DeviceGray ") + file))
            << file << " was never converted";
}

TEST(ColourRender, SimplifiedPagesDrawAlike) {
    shared_ptr<IComplexColorSimplifierTransform> t = IComplexColorSimplifierTransform::create(root(), nullptr);
    int changed = 0;
    forEachSuitePage([&](const std::string& file, const shared_ptr<IDOMFixedPage>& original) {
        bool didChange = false;
        shared_ptr<IDOMFixedPage> after = walked(*t, original, &didChange);
        ASSERT_TRUE(after);
        shared_ptr<CSpaceChecker> check = CSpaceChecker::make();
        walk(*check, after);
        for (const auto& [kind, count] : check->types) {
            const std::string type = kind.substr(kind.find(':') + 1);
            // Blending spaces are exempt, as in the converter's test. For the other kinds the
            // check forbids two types and leaves the rest open, since simplifying does not aim at
            // one target space.
            if (kind.rfind("group", 0) == 0) continue;
            EXPECT_NE(type, std::to_string(eDOMColorSpaceDeviceN)) << kind;
            EXPECT_NE(type, std::to_string(eDOMColorSpaceIndexed)) << kind;
        }
        // The spaces were checked before this return, so even a page reported as unchanged must be
        // free of DeviceN and Indexed colours.
        if (!didChange) return;
        ++changed;
        EXPECT_GE(boxPSNR(render(original, rgb(), 36), render(after, rgb(), 36)), 35.0) << file;
    });
    EXPECT_GT(changed, 0);
}

TEST(ColourRender, DownsampledPagesDrawAlikeAt72Dpi) {
    shared_ptr<IImageDownsamplerTransform> t = IImageDownsamplerTransform::create(root(), nullptr);
    t->setImageDownsamplingResolution(72);
    int changed = 0, downsampled = 0;
    forEachSuitePage([&](const std::string& file, const shared_ptr<IDOMFixedPage>& original) {
        bool didChange = false;
        shared_ptr<IDOMFixedPage> after = walked(*t, original, &didChange);
        ASSERT_TRUE(after);
        if (!didChange) return;
        ++changed;
        shared_ptr<CSpaceChecker> check = CSpaceChecker::make();
        walk(*check, after);
        downsampled += check->downsampledImages;
        // The small tolerance absorbs rounding in the floating-point transform arithmetic. A page
        // without downsampled images has worst at 0 and passes.
        EXPECT_LE(check->worst, 72.0 + 1e-6) << file;
        // Palette images are always subsampled, from the top-left pixel of
        // each block: a hard-edged palette image cannot come as close.
        const double bound = check->palettes == check->downsampledImages ? 25.0 : 30.0;
        // Both pages are drawn at 72 dpi, the resolution asked of the downsampler, so detail that
        // it removes is mostly finer than the pixels compared. Equal counters, including 0 and 0,
        // select the looser bound.
        EXPECT_GE(boxPSNR(render(original, rgb(), 72), render(after, rgb(), 72)), bound) << file;
    });
    EXPECT_GT(changed, 0);
    // A changed page alone does not show that an image was resampled, so the test also requires at
    // least one downsampler filter found by the walk.
    EXPECT_GT(downsampled, 0);
}

}  // namespace
}  // namespace TulnOrvo::test
