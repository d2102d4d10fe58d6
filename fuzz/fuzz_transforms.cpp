// The transforms over DOM pages made from arbitrary PDF bytes: each page of
// the file (the first few) goes through a chain of a custom transform that
// overrides nothing, one that replaces every solid colour and the page
// cropper, and every uncoloured tiling brush met on it is coloured. Then the
// colour converter (to gray, RGB and CMYK, DeviceN kept or not), the
// complex-colour simplifier and the image downsampler (72 dpi, each method)
// each walk a copy of the page, and every image they leave is read; so do
// the font transforms: the TrueType glyph namer, the invisible-text glyph
// repeater, the hint processor (strip and strip all), the CFF CID splitter,
// the CFF sanitiser, the glyph-origin zeroer and the font renamer; and the
// ROP flattener (its gray scanner over every page at 36 dpi, and a copy
// whose plain groups are marked as raster operations flattened), the
// stroker (every stroke, the simple-stroker preset at 300 dpi, the miter
// settings of the XPS output) and the pattern converter (defaults, and
// shadings left as the XPS output has it) and the soft-mask converter (at 36
// dpi, its masks rendered by the pooled interpreter). The deferred font processor walks
// a copy of every page and finalises after each (so later pages meet
// finalised subsets), every font its runs refer to read; the immediate one
// walks each page too. The page's text runs are listed and measured, and the
// first few split.
#include <cstdint>
#include <vector>

#include "cffcidsplitter.h"
#include "cffsanitiser.h"
#include "colourconverter.h"
#include "complexcoloursimplifier.h"
#include "customtransform.h"
#include "domnode.h"
#include "fontprocessor.h"
#include "fontrenamer.h"
#include "formunpacker.h"
#include "glyphorigintrans.h"
#include "imagedownsampler.h"
#include "imageencoder.h"
#include "imagemerger.h"
#include "invisibletextglyphrepeater.h"
#include "linkscanner.h"
#include "fuzzcommon.h"
#include "notdefprocessor.h"
#include "optionalcontentfixer.h"
#include "pagecropper.h"
#include "patternconverter.h"
#include "renderertransform.h"
#include "ropflattener.h"
#include "softmaskconverter.h"
#include "strokertransform.h"
#include "transformchain.h"
#include "ttfglyphnamer.h"
#include "tthintprocessor.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "type3unpacker.h"

namespace {

using namespace KPL;
using namespace TulnOrvo;

constexpr uint32_t kMaxPages = 3;

const shared_ptr<ITulnOrvo>& root() {
    static const shared_ptr<ITulnOrvo> r = ITulnOrvo::create("", "", {});
    return r;
}

// Every solid colour becomes a new grey brush.
struct CGreyer : ICustomTransform::IImplementation {
    void transformSolidColorBrush(shared_ptr<IDOMBrush>& out, IImplementation*,
                                  const shared_ptr<IDOMSolidColorBrush>& brush, const CTransformState&) override {
        out = IDOMSolidColorBrush::create(root().get(),
                                          IDOMColor::createWith1Component(root().get(),
                                                                          IDOMColorSpaceDeviceGray::create(root().get()),
                                                                          1.0, 0.5),
                                          brush->getOpacity());
    }
};

ICustomTransform::IImplementation g_nothing;
CGreyer g_greyer;

shared_ptr<ITransformChain> chain() {
    CTransformList list;
    list.push_back(ICustomTransform::create(root(), &g_nothing, nullptr, false, false, false, false, false, false,
                                            false, false));
    list.push_back(ICustomTransform::create(root(), &g_greyer, nullptr, true, false, false, true, true, false, false,
                                            false));
    list.push_back(IPageCropperTransform::create(root(), nullptr));
    list.push_back(IType3UnpackerTransform::create(root(), nullptr));
    list.push_back(IFormUnpackerTransform::create(root(), nullptr));
    list.push_back(INotdefProcessorTransform::create(root(), nullptr));
    list.push_back(ILinkScannerTransform::create(root(), nullptr));
    for (int32_t event = 0; event < 3; ++event) {
        shared_ptr<IOptionalContentFixerTransform> fixer = IOptionalContentFixerTransform::create(root(), nullptr);
        fixer->setEvent(event);
        list.push_back(fixer);
    }
    return ITransformChain::create(root(), nullptr, list);
}

void colourTilingBrushes(const shared_ptr<IDOMFixedPage>& page) {
    std::vector<shared_ptr<IDOMTilingPatternBrush>> found;
    page->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& n) {
            auto& list = *static_cast<std::vector<shared_ptr<IDOMTilingPatternBrush>>*>(user);
            auto add = [&](const shared_ptr<IDOMBrush>& b) {
                if (auto t = objectCast<IDOMTilingPatternBrush>(b); t && t->getPaintType() == 2) list.push_back(t);
            };
            if (auto p = objectCast<IDOMPathNode>(n)) {
                add(p->getFill());
                add(p->getStroke());
            } else if (auto g = objectCast<IDOMGlyphs>(n)) {
                add(g->getFill());
            }
            return list.size() < 16;
        },
        &found, true, true);
    for (size_t i = 0; i < found.size(); ++i)
        fuzz::guarded([&] { found[i]->getColoredEquivalent(root().get(), (i & 1) != 0); });
}

// The converters, the downsampler and the font transforms, each on its own copy of the page.
std::vector<shared_ptr<ITransform>> contentTransforms() {
    std::vector<shared_ptr<ITransform>> list;
    IKPLClassFactory* f = root().get();
    for (const shared_ptr<IDOMColorSpace>& target :
         {shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceGray::create(f)),
          shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceRGB::create(f)),
          shared_ptr<IDOMColorSpace>(IDOMColorSpaceDeviceCMYK::create(f))}) {
        for (bool keepDeviceN : {false, true}) {
            shared_ptr<IColorConverterTransform> c = IColorConverterTransform::create(root(), nullptr);
            c->setTargetColorSpace(target);
            c->setPreserveDeviceN(keepDeviceN);
            list.push_back(c);
        }
    }
    list.push_back(IComplexColorSimplifierTransform::create(root(), nullptr));
    for (uint32_t method = 0; method < 3; ++method) {
        shared_ptr<IImageDownsamplerTransform> d = IImageDownsamplerTransform::create(root(), nullptr);
        d->setImageDownsamplingResolution(72);
        d->setColorImageDownsamplingMethod(method);
        d->setGrayImageDownsamplingMethod(method);
        d->setMonoImageDownsamplingMethod(method);
        list.push_back(d);
    }
    list.push_back(ITrueTypeGlyphNamerTransform::create(root(), nullptr));
    list.push_back(IInvisibleTextUnicodeGlyphRepeater::create(root(), nullptr));
    list.push_back(ITrueTypeHintProcessorTransform::create(root(), ITrueTypeHintProcessorTransform::eModeStrip, nullptr));
    list.push_back(
        ITrueTypeHintProcessorTransform::create(root(), ITrueTypeHintProcessorTransform::eModeStripAll, nullptr));
    list.push_back(ICFFSanitizerTransform::create(root(), nullptr));
    list.push_back(ICFFCIDSplitterTransform::create(root(), nullptr));
    list.push_back(IGlyphOriginZeroerTransform::create(root(), nullptr));
    list.push_back(IFontRenamerTransform::create(root(), nullptr));
    list.push_back(IStrokerTransform::create(root(), nullptr));
    shared_ptr<IStrokerTransform> simple = IStrokerTransform::create(root(), nullptr);
    simple->setSimpleStrokerPreset();
    simple->setResolution(300);
    list.push_back(simple);
    shared_ptr<IStrokerTransform> xps = IStrokerTransform::create(root(), nullptr);
    xps->setStrokeAll(false);
    xps->setStrokeMiterLimitMode(1, true);
    xps->setMiterThreshold(10);
    list.push_back(xps);
    list.push_back(IPatternConverterTransform::create(root(), nullptr));
    shared_ptr<IPatternConverterTransform> tilingOnly = IPatternConverterTransform::create(root(), nullptr);
    tilingOnly->setConvertAxialShadings(false);
    tilingOnly->setConvertRadialShadings(false);
    list.push_back(tilingOnly);
    list.push_back(IImageEncoderTransform::create(root(), nullptr));
    for (int32_t format = 1; format <= 3; ++format) {
        shared_ptr<IImageEncoderTransform> e = IImageEncoderTransform::create(root(), nullptr);
        e->setReencodeAllImages(true);
        e->setImageFormat(format);
        list.push_back(e);
    }
    for (bool masks : {true, false}) {
        shared_ptr<IImageMergerTransform> m = IImageMergerTransform::create(root(), nullptr);
        m->setMergeMaskedImages(masks);
        list.push_back(m);
    }
    shared_ptr<IRopFlattenerTransform> rops = IRopFlattenerTransform::create(root(), nullptr);
    rops->setResolution(36);
    list.push_back(rops);
    shared_ptr<ISoftMaskConverterTransform> masks = ISoftMaskConverterTransform::create(root(), nullptr);
    masks->setResolution(36);
    list.push_back(masks);
    // The renderer transform's walk and render list over hostile content; its
    // rendering needs the interpreter's render jobs, so the call ends in an error.
    shared_ptr<IRendererTransform> renderer = IRendererTransform::create(root(), nullptr);
    renderer->setUseThreadPool(false);
    renderer->setRenderTransparency(true);
    renderer->setRenderComplexGroups(true);
    renderer->setRenderRadialFocusOutside(true);
    renderer->setRenderUnconvertibleTilingPatterns(true);
    renderer->setRenderUnconvertibleRadialShadings(true);
    renderer->setRenderRestrictedFonts(true);
    renderer->setMaxVisualBrushTileSize(500);
    renderer->setItemMergeFactor(1.5f);
    list.push_back(renderer);
    return list;
}

// Whether the page needs rendering on the CPU, asked with every rule on.
void probeRendering(const shared_ptr<IDOMNode>& content) {
    static const shared_ptr<IRendererTransform> probe = [] {
        shared_ptr<IRendererTransform> r = IRendererTransform::create(root(), nullptr);
        r->setRenderTransparency(true);
        r->setBlendSpaceCheck(true);
        r->setRenderMaskedImages(true);
        r->setRenderStyleSimulations(true);
        r->setRenderUnembeddableFonts(true);
        r->setRenderUnsubsettableFonts(true);
        r->setRenderType3Fonts(true);
        return r;
    }();
    probe->needsRendering(content);
}

// The program of every font the content's runs refer to, read through.
void readFonts(const shared_ptr<IDOMNode>& content) {
    std::vector<shared_ptr<IDOMFont>> fonts;
    content->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& n) {
            auto& list = *static_cast<std::vector<shared_ptr<IDOMFont>>*>(user);
            if (auto g = objectCast<IDOMGlyphs>(n)) fuzz::guarded([&] { list.push_back(g->getFont()); });
            return list.size() < 64;
        },
        &fonts, true, true);
    for (const shared_ptr<IDOMFont>& font : fonts) {
        fuzz::guarded([&] {
            shared_ptr<IInputStream> in = font ? font->getFontStream() : nullptr;
            if (!in) return;
            in->open();
            uint8_t buffer[4096];
            for (size_t total = 0; total < fuzz::kMaxDecoded;) {
                const int32_t n = in->read(buffer, sizeof buffer);
                if (n <= 0) break;
                total += size_t(n);
            }
            in->close();
        });
    }
}

// Every row of the images the page's image brushes paint, within a budget.
void readImages(const shared_ptr<IDOMNode>& content) {
    std::vector<shared_ptr<IDOMImage>> images;
    content->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& n) {
            auto& list = *static_cast<std::vector<shared_ptr<IDOMImage>>*>(user);
            auto add = [&](shared_ptr<IDOMBrush> b) {
                for (int depth = 0; b && depth < 4; ++depth) {
                    auto ib = objectCast<IDOMImageBrush>(b);
                    if (!ib) return;
                    if (shared_ptr<IDOMImage> img = ib->getImage()) list.push_back(img);
                    auto masked = objectCast<IDOMMaskedBrush>(b);
                    b = masked ? masked->getSubBrush() : nullptr;
                }
            };
            if (auto p = objectCast<IDOMPathNode>(n)) {
                add(p->getFill());
                add(p->getStroke());
                add(p->getOpacityMask());
            } else if (auto g = objectCast<IDOMGlyphs>(n)) {
                add(g->getFill());
                add(g->getOpacityMask());
            }
            return list.size() < 32;
        },
        &images, true, true);
    for (const shared_ptr<IDOMImage>& image : images) {
        fuzz::guarded([&] {
            shared_ptr<IImageFrame> frame = image->getImageFrame(root().get());
            if (!frame) return;
            const uint64_t row = frame->getRawBytesPerRow();
            if (row == 0 || row * frame->getHeight() > fuzz::kMaxDecoded) return;
            std::vector<uint8_t> buffer(static_cast<size_t>(row));
            for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(buffer.data(), row);
        });
    }
}

// A copy of the page whose first plain groups with children become raster
// operations of the given code (first child the source, last the paint,
// the transparency modes from the code's low bits), flattened at 36 dpi.
void flattenMarkedCopy(const shared_ptr<IDOMFixedPage>& content, uint8_t code) {
    shared_ptr<IDOMNode> copy = content->cloneDeep(root().get());
    std::vector<shared_ptr<IDOMNode>> groups;
    copy->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& n) {
            auto& list = *static_cast<std::vector<shared_ptr<IDOMNode>>*>(user);
            if (n->getNodeType() == eDOMGroupNode && n->hasChildren()) list.push_back(n);
            return list.size() < 16;
        },
        &groups, false, false);
    for (size_t i = 0; i < groups.size(); ++i) {
        const shared_ptr<IDOMNode>& g = groups[i];
        g->setProperty(DOMNames::RopGroup, PValue(int32_t(uint8_t(code + i * 37))));
        if (code & 1) g->setProperty(DOMNames::SourceTransparent, PValue(true));
        if (code & 2) g->setProperty(DOMNames::PaintTransparent, PValue(true));
        g->getFirstChild()->setProperty(DOMNames::RopSource, PValue(true));
        g->getLastChild()->setProperty(DOMNames::RopPaint, PValue(true));
    }
    shared_ptr<IRopFlattenerTransform> flattener = IRopFlattenerTransform::create(root(), nullptr);
    flattener->setResolution(36);
    shared_ptr<IDOMNode> result;
    bool changed = false;
    flattener->transform(result, copy, &changed, true, CTransformState());
    if (result) readImages(result);
}

// The page's text runs with their text, boxes and (for the first few) clusters.
void readText(const shared_ptr<IPage>& page) {
    TextRuns runs;
    page->getTextRuns(runs);
    for (size_t i = 0; i < runs.size() && i < 256; ++i) {
        fuzz::guarded([&] {
            const shared_ptr<ITextRun>& run = runs[i];
            run->getTextUTF8();
            double x, y, w, h;
            run->getBounds(x, y, w, h, false);
            PointTmpl<double> corners[4];
            run->getCorners(corners, true);
            run->getScaledSpaceWidth();
            if (i < 16) run->split();
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzz::guarded([&] {
        shared_ptr<IInputStream> stream =
            IInputStream::createFromMemory(root().get(), data, int32_t(size), true, false);
        shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(stream);
        if (!assembly || !assembly->documentExists(0)) return;
        shared_ptr<IDocument> document = assembly->getDocument(0);
        shared_ptr<ITransformChain> transforms = chain();
        shared_ptr<IFontProcessorDeferredTransform> fontProcessor =
            IFontProcessorDeferredTransform::create(root(), nullptr);
        const uint32_t pages = std::min<uint32_t>(document->getNumPages(), kMaxPages);
        for (uint32_t i = 0; i < pages; ++i) {
            fuzz::guarded([&] {
                shared_ptr<IPage> page = document->getPage(i);
                colourTilingBrushes(page->getContent());
                fuzz::guarded([&] { readText(page); });
                fuzz::guarded([&] { probeRendering(page->getContent()); });
                fuzz::guarded([&] { flattenMarkedCopy(page->getContent(), size ? data[size / 2] : 0); });
                for (const shared_ptr<ITransform>& t : contentTransforms()) {
                    fuzz::guarded([&] {
                        shared_ptr<IDOMNode> copy = page->getContent()->cloneDeep(root().get());
                        shared_ptr<IDOMNode> result;
                        bool changed = false;
                        t->transform(result, copy, &changed, true, CTransformState());
                        if (result) readImages(result);
                    });
                }
                fuzz::guarded([&] {
                    shared_ptr<IDOMNode> copy = page->getContent()->cloneDeep(root().get());
                    shared_ptr<IDOMNode> result;
                    bool changed = false;
                    fontProcessor->transform(result, copy, &changed, true, CTransformState());
                    fontProcessor->finaliseFonts();
                    if (result) readFonts(result);
                });
                fuzz::guarded([&] {
                    shared_ptr<IDOMNode> copy = page->getContent()->cloneDeep(root().get());
                    shared_ptr<IDOMNode> result;
                    bool changed = false;
                    IFontProcessorTransform::create(root(), nullptr)->transform(result, copy, &changed, true,
                                                                               CTransformState());
                });
                transforms->transformPage(page, true, true);
                page->revert();
                page->releaseContent();
            });
        }
    });
    return 0;
}
