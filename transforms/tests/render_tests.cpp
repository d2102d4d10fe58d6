// The transforms over real pages, rendered on the GPU: the suite's pages
// through the page cropper (against the crop region of the uncropped page),
// a custom transform that changes nothing (the same tree, the same pixels)
// and one that copies every colour (the same pixels, new brushes); and
// uncoloured tiling patterns against pdftoppm.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "cffcidsplitter.h"
#include "cffsanitiser.h"
#include "customtransform.h"
#include "domdump.h"
#include "fonttesthelpers.h"
#include "fonttransformtest.h"
#include "fontprocessor-priv.h"
#include "fontrenamer.h"
#include "formunpacker.h"
#include "glyphorigintrans.h"
#include "imagemerger.h"
#include "invisibletextglyphrepeater.h"
#include "notdefprocessor.h"
#include "optionalcontentfixer.h"
#include "pagecropper.h"
#include "patternconverter.h"
#include "colourconverter.h"
#include "renderertransform-priv.h"
#include "ropflattener-priv.h"
#include "softmaskconverter.h"
#include "strokertransform.h"
#include "ttfglyphnamer.h"
#include "tthintprocessor.h"
#include "type3unpacker.h"
#include "renderspec.h"
#include "testbytes.h"
#include "transformtest.h"
#include "tulninstanceimpl.h"
#include "tulnio.h"
#include "vornrenderer.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace TulnOrvo::test {
namespace {

using namespace KPL;
using Matrix = CTransformMatrix<double>;
namespace fs = std::filesystem;

shared_ptr<IVornRenderer> g_renderer;

const shared_ptr<IVornRenderer>& renderer() {
    if (!g_renderer) g_renderer = IVornRenderer::create(shared_ptr<IKPLClassFactory>(root().get()), -1);
    return g_renderer;
}

// The renderer goes after the last test, before the process ends.
class CRendererTeardown : public ::testing::Environment {
public:
    void TearDown() override { g_renderer.reset(); }
};
const ::testing::Environment* const g_teardown = ::testing::AddGlobalTestEnvironment(new CRendererTeardown);

struct CImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

CImage render(const shared_ptr<IDOMNode>& content, const RectTmpl<double>& source, double dpi, uint8_t aa,
             const shared_ptr<IOptionalContent>& optionalContent = nullptr, uint32_t event = 0) {
    CFrameBufferRenderSpec spec;
    spec.processColorSpace = rgb();
    spec.optionalContent = optionalContent;
    spec.optionalContentEvent = event;
    CImage out;
    out.width = uint32_t(std::lround(source.width * dpi / 96));
    out.height = uint32_t(std::lround(source.height * dpi / 96));
    out.rgb.assign(size_t(out.width) * out.height * 3, 0);
    spec.width = out.width;
    spec.height = out.height;
    spec.depth = 8;
    spec.sourceRect = source;
    spec.antiAliasFactor = aa;
    spec.buffer = out.rgb.data();
    spec.rowStride = int32_t(out.width * 3);
    renderer()->render(content, spec);
    return out;
}

// The PSNR of two images of one size after each is averaged over 4 x 4 boxes.
double boxPSNR(const CImage& a, const CImage& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    if (a.width != b.width || a.height != b.height) return 0;
    double sum = 0;
    uint64_t n = 0;
    for (uint32_t by = 0; by + 4 <= a.height; by += 4)
        for (uint32_t bx = 0; bx + 4 <= a.width; bx += 4)
            for (uint32_t k = 0; k < 3; ++k) {
                double va = 0, vb = 0;
                for (uint32_t y = by; y < by + 4; ++y)
                    for (uint32_t x = bx; x < bx + 4; ++x) {
                        const size_t at = (size_t(y) * a.width + x) * 3 + k;
                        va += a.rgb[at];
                        vb += b.rgb[at];
                    }
                const double d = (va - vb) / 16;
                sum += d * d;
                ++n;
            }
    const double mse = n ? sum / double(n) : 0;
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A binary PPM (P6) of 8-bit samples, with the comment lines gs writes in its header.
CImage readPPM(const std::string& path) {
    CImage img;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    const auto skipComments = [&] {
        while (in >> std::ws && in.peek() == '#') in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
        return bool(in);
    };
    in >> magic;
    if (!skipComments() || !(in >> img.width) || !skipComments() || !(in >> img.height) || !skipComments() ||
        !(in >> maxValue))
        return {};
    in.get();
    if (magic != "P6" || maxValue != 255 || img.width == 0 || img.height == 0 || img.width > 10000 ||
        img.height > 10000)
        return {};
    img.rgb.resize(size_t(img.width) * img.height * 3);
    in.read(reinterpret_cast<char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
    if (!in) return {};
    return img;
}

// A file's bytes.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How often what stands in the text.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Runs a program with the arguments; its exit status.
int run(const std::vector<std::string>& args) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CScratch {
public:
    CScratch() {
        m_dir = fs::temp_directory_path() / ("orvo-transforms-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
    }
    ~CScratch() {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    std::string path(const std::string& name) const { return (m_dir / name).string(); }

private:
    fs::path m_dir;
};

std::vector<std::string> suiteFiles() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(std::string(ORVO_TESTFILES) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// The first 10 pages of every suite file, as the tool renders them.
void forEachSuitePage(const std::function<void(const shared_ptr<IPage>&)>& fn) {
    const std::vector<std::string> files = suiteFiles();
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
            fn(document->getPage(p));
        }
    }
}

std::string dump(const shared_ptr<IDOMNode>& node) { return std::string(dumpDOMTree(node.get()).c_str()); }

RectTmpl<double> areaOf(const shared_ptr<IDOMFixedPage>& p) {
    return RectTmpl<double>(0, 0, p->getWidth(), p->getHeight());
}

// The solid and gradient brushes the content paints with.
std::set<const IDOMBrush*> colourBrushes(const shared_ptr<IDOMNode>& content) {
    std::set<const IDOMBrush*> found;
    content->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& n) {
            auto& set = *static_cast<std::set<const IDOMBrush*>*>(user);
            auto add = [&](const shared_ptr<IDOMBrush>& b) {
                if (!b) return;
                const int32_t type = b->getBrushType();
                if (type == eDOMSolidColorBrush || type == eDOMLinearGradientBrush || type == eDOMRadialGradientBrush)
                    set.insert(b.get());
            };
            if (auto p = objectCast<IDOMPathNode>(n)) {
                add(p->getFill());
                add(p->getStroke());
                add(p->getOpacityMask());
            } else if (auto g = objectCast<IDOMGlyphs>(n)) {
                add(g->getFill());
                add(g->getOpacityMask());
            }
            return true;
        },
        &found, true, true);
    return found;
}

// A colour of the same values in a new object.
struct CColourCopier : ICustomTransform::IImplementation {
    void transformColor(shared_ptr<IDOMColor>& out, IImplementation*, const shared_ptr<IDOMColor>& color,
                        const CTransformState&) override {
        out = cloneAs<IDOMColor>(color, f());
    }
};

// One pass over the suite (making its DOM is the slow part): every page
// cropped, then through a custom transform that changes nothing, then
// through one that copies every colour.
TEST(TransformRender, SuitePagesThroughTheCropperAndCustomTransforms) {
    ICustomTransform::IImplementation nothing;
    CColourCopier copier;
    int pages = 0;
    forEachSuitePage([&](const shared_ptr<IPage>& page) {
        ++pages;
        shared_ptr<IDOMFixedPage> original = page->getContent();
        const std::string before = dump(original);
        const CImage pixels = render(original, areaOf(original), 24, 1);

        // Cropped to a box on whole pixels at 24 dpi (4 units a pixel): the
        // crop region of the uncropped page, byte for byte.
        auto snap = [](double v) { return 4 * std::floor(v / 4); };
        const RectTmpl<double> box(snap(original->getWidth() / 8), snap(original->getHeight() / 8),
                                   snap(original->getWidth() / 2), snap(original->getHeight() / 2));
        const CImage region = render(original, box, 24, 1);
        shared_ptr<IDOMFixedPage> cropped = objectCast<IDOMFixedPage>(original->cloneDeep(f()));
        cropped->setCropBox(box);
        EXPECT_TRUE(walk(*IPageCropperTransform::create(root(), nullptr), cropped).changed);
        EXPECT_EQ(cropped->getWidth(), box.width);
        EXPECT_EQ(render(cropped, areaOf(cropped), 24, 1).rgb, region.rgb);

        // Nothing overridden: the same tree and the same pixels.
        ICustomTransform::create(root(), &nothing, nullptr, false, false, false, false, false, false, false, false)
            ->transformPage(page, true, false);
        shared_ptr<IDOMFixedPage> unchanged = page->getContent();
        EXPECT_EQ(dump(unchanged), before);
        EXPECT_EQ(render(unchanged, areaOf(unchanged), 24, 1).rgb, pixels.rgb);

        // Every colour copied: the same pixels, no colour brush left over.
        const std::set<const IDOMBrush*> brushes = colourBrushes(unchanged);
        ICustomTransform::create(root(), &copier, nullptr, false, false, false, false, false, false, false, false)
            ->transformPage(page, true, false);
        shared_ptr<IDOMFixedPage> copied = page->getContent();
        EXPECT_EQ(render(copied, areaOf(copied), 24, 1).rgb, pixels.rgb);
        size_t kept = 0;
        for (const IDOMBrush* b : colourBrushes(copied)) kept += brushes.count(b);
        EXPECT_EQ(kept, 0u);
        page->revert();
        page->releaseContent();
    });
    EXPECT_EQ(pages, 59);
}

// The pages of one suite file, each rendered before and after a transform
// ran over it; the smallest 4 x 4 box PSNR of its pages and how many pages
// the transform changed.
struct CBeforeAfter {
    double psnr = 99;
    double own = 99;  // against the renderer's drawing of the page before
    int changed = 0;
    int pages = 0;
};
CBeforeAfter beforeAndAfter(const std::string& file, ITransform& t, double dpi) {
    CBeforeAfter out;
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(file));
    EXPECT_TRUE(assembly);
    if (!assembly) return out;
    shared_ptr<IDocument> document = assembly->getDocument(0);
    const uint32_t pages = std::min<uint32_t>(document->getNumPages(), 10);
    for (uint32_t p = 0; p < pages; ++p) {
        SCOPED_TRACE(p);
        shared_ptr<IPage> page = document->getPage(p);
        shared_ptr<IDOMFixedPage> original = page->getContent();
        CWalked w;
        const CCaught e = caught([&] { w = walk(t, original->cloneDeep(f())); });
        EXPECT_EQ(e.code, 0) << e.place << ": " << e.text;
        shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
        EXPECT_TRUE(after);
        ++out.pages;
        // Pages the transform left alone draw alike by construction.
        if (after && w.changed) {
            ++out.changed;
            const CImage before = render(original, areaOf(original), dpi, 4);
            out.psnr = std::min(out.psnr, boxPSNR(before, render(after, areaOf(after), dpi, 4)));
        }
        page->releaseContent();
    }
    return out;
}

// Form instances unpacked into containers draw as the forms did.
TEST(TransformRender, SuiteFormsUnpackedDrawAsBefore) {
    shared_ptr<IFormUnpackerTransform> t = IFormUnpackerTransform::create(root(), nullptr);
    int changed = 0, pages = 0;
    double worst = 99;
    for (const std::string& file : suiteFiles()) {
        SCOPED_TRACE(file);
        const CBeforeAfter r = beforeAndAfter(file, *t, 48);
        changed += r.changed;
        pages += r.pages;
        worst = std::min(worst, r.psnr);
    }
    EXPECT_EQ(pages, 59);
    EXPECT_GT(changed, 0);
    EXPECT_GE(worst, 45.0);
    RecordProperty("pages-with-forms", std::to_string(changed));
    RecordProperty("psnr", std::to_string(worst));
}

// The stroked paths of the content, in brushes and forms too.
int strokeCount(const shared_ptr<IDOMNode>& content) {
    int n = 0;
    content->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& node) {
            if (auto p = objectCast<IDOMPathNode>(node); p && p->getStroke() && p->getGeometry())
                ++*static_cast<int*>(user);
            return true;
        },
        &n, true, true);
    return n;
}

// Every stroke of the suite turned into its outline draws as the stroke did.
TEST(TransformRender, SuiteStrokesConvertedDrawAsBefore) {
    shared_ptr<IStrokerTransform> t = IStrokerTransform::create(root(), nullptr);
    int converted = 0;
    double worst = 99;
    forEachSuitePage([&](const shared_ptr<IPage>& page) {
        shared_ptr<IDOMFixedPage> original = page->getContent();
        const int strokes = strokeCount(original);
        CWalked w;
        const CCaught e = caught([&] { w = walk(*t, original->cloneDeep(f())); });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
        ASSERT_TRUE(after);
        EXPECT_EQ(strokeCount(after), 0);
        EXPECT_EQ(w.changed, strokes > 0);
        if (strokes > 0) {
            converted += strokes;
            const CImage before = render(original, areaOf(original), 48, 4);
            worst = std::min(worst, boxPSNR(before, render(after, areaOf(after), 48, 4)));
        }
        page->releaseContent();
    });
    EXPECT_GT(converted, 0);
    EXPECT_GE(worst, 35.0);
    RecordProperty("strokes", std::to_string(converted));
    RecordProperty("psnr", std::to_string(worst));
}

// Tiling patterns and shadings turned into visual and gradient brushes draw
// as they did, through the interpreter (the GPU renderer's drawing of them
// is measured below, against pdftoppm). The poster's headers are axial
// shadings that do not extend: the gradients end in transparent stops,
// which must not pad.
TEST(TransformRender, SuitePatternsConvertedDrawAsBefore) {
    shared_ptr<IPatternConverterTransform> t = IPatternConverterTransform::create(root(), nullptr);
    shared_ptr<KPL::CTulnInstance> instance = KPL::CTulnInstance::create(root());
    ASSERT_TRUE(instance);
    instance->beginRenderJob();
    struct CJobEnd {
        KPL::CTulnInstance& i;
        ~CJobEnd() { i.endJob(); }
    } jobEnd{*instance};
    auto draw = [&](const shared_ptr<IDOMFixedPage>& page, double dpi) {
        CImage out;
        out.width = std::max(1u, uint32_t(std::lround(page->getWidth() * dpi / 96)));
        out.height = std::max(1u, uint32_t(std::lround(page->getHeight() * dpi / 96)));
        out.rgb.assign(size_t(out.width) * out.height * 3, 0);
        instance->renderPageToBuffer(nullptr, page, rgb(), out.rgb.data(), out.width * 3, 3, false, out.width,
                                     out.height, false, false, false, nullptr, 0);
        return out;
    };
    int changed = 0;
    for (const char* file : {"jpeg-two-images.pdf", "radial-shading.pdf", "poster-icc-cmyk-smask-rtl.pdf"}) {
        SCOPED_TRACE(file);
        shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)
                                                     ->open(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file);
        ASSERT_TRUE(assembly);
        shared_ptr<IDocument> document = assembly->getDocument(0);
        double worst = 99;
        for (uint32_t p = 0; p < std::min<uint32_t>(document->getNumPages(), 10); ++p) {
            shared_ptr<IPage> page = document->getPage(p);
            shared_ptr<IDOMFixedPage> original = page->getContent();
            CWalked w;
            const CCaught e = caught([&] { w = walk(*t, original->cloneDeep(f())); });
            ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
            shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
            ASSERT_TRUE(after);
            if (w.changed) {
                ++changed;
                CImage before, converted;
                const CCaught drawn = caught([&] {
                    before = draw(original, 48);
                    converted = draw(after, 48);
                });
                ASSERT_EQ(drawn.code, 0) << drawn.place << ": " << drawn.text;
                worst = std::min(worst, boxPSNR(before, converted));
            }
            page->releaseContent();
        }
        EXPECT_GE(worst, 35.0);
        std::printf("%s: %.2f dB\n", file, worst);
        RecordProperty(std::string("psnr-") + file, std::to_string(worst));
    }
    EXPECT_GT(changed, 0);
}

// Soft masks rendered by the interpreter into gray-and-alpha image brushes
// draw as the masks did, at the converter's resolution.
TEST(TransformRender, SuiteSoftMasksConvertedDrawAsBefore) {
    shared_ptr<ISoftMaskConverterTransform> t = ISoftMaskConverterTransform::create(root(), nullptr);
    // The image soft mask of flate-rgb-smask.pdf reaches the DOM inside its
    // image brush (a masked brush), which is no soft-mask brush: unchanged.
    const struct {
        const char* file;
        bool changes;
    } files[] = {{"smask-group-shading.pdf", true}, {"flate-rgb-smask.pdf", false},
                 {"poster-icc-cmyk-smask-rtl.pdf", true}};
    for (const auto& c : files) {
        SCOPED_TRACE(c.file);
        const CBeforeAfter r = beforeAndAfter(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file, *t, 150);
        EXPECT_EQ(r.changed > 0, c.changes);
        EXPECT_GE(r.psnr, 30.0);
        std::printf("%s: %d of %d pages changed, %.2f dB\n", c.file, r.changed, r.pages, r.psnr);
        RecordProperty(std::string("psnr-") + c.file, std::to_string(r.psnr));
    }
}

// Type 3 text unpacked into groups draws as the glyph procedures did.
TEST(TransformRender, Type3TextUnpackedDrawsAsBefore) {
    shared_ptr<IType3UnpackerTransform> t = IType3UnpackerTransform::create(root(), nullptr);
    const CBeforeAfter r = beforeAndAfter(std::string(ORVO_TESTFILES) + "/pdf-suite/smask-group-shading.pdf", *t, 72);
    EXPECT_GT(r.changed, 0);
    EXPECT_GE(r.psnr, 40.0);
    RecordProperty("psnr", std::to_string(r.psnr));
}

// A one-page PDF in the scratch folder showing `glyphs` (hexadecimal CIDs)
// at 24 points in an embedded CID TrueType font of the program, Identity
// CIDs to glyphs; the file's path.
std::string cidTrueTypeFixture(CScratch& scratch, const std::string& fontName, const std::string& program,
                               const std::string& glyphs, const std::string& box) {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 60] /Contents 4 0 R "
                 "/Resources << /Font << /F1 5 0 R >> >> >>";
    objects[4] = KPL::test::pdfStream("", "BT /F1 24 Tf 10 20 Td <" + glyphs + "> Tj ET");
    objects[5] = "<< /Type /Font /Subtype /Type0 /BaseFont /" + fontName +
                 " /Encoding /Identity-H /DescendantFonts [6 0 R] >>";
    objects[6] = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /" + fontName +
                 " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                 "/FontDescriptor 7 0 R /CIDToGIDMap /Identity /DW 600 >>";
    objects[7] = "<< /Type /FontDescriptor /FontName /" + fontName + " /Flags 32 /FontBBox [" + box +
                 "] /ItalicAngle 0 /Ascent 928 /Descent -236 /CapHeight 729 /StemV 80 /FontFile2 8 0 R >>";
    objects[8] = KPL::test::pdfStream("", program);
    const std::string fixture = scratch.path(fontName + ".pdf");
    std::ofstream out(fixture, std::ios::binary);
    out << KPL::test::pdfWithTable(objects, "/Root 1 0 R");
    return fixture;
}

// Text in an embedded TrueType font whose glyph 0 draws a box, shown
// through explicit glyph 0 (Identity CIDs), moved to the font's copy.
TEST(TransformRender, NotdefUsesMovedToTheCopyDrawAsBefore) {
    std::string program;
    {
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        ASSERT_TRUE(in) << "DejaVuSans.ttf missing (run scripts/install-deps.sh)";
        program.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    CScratch scratch;
    // A, glyph 0, B and glyph 0 again: 36, 0, 37, 0.
    const std::string fixture =
        cidTrueTypeFixture(scratch, "DejaVuSans", program, "0024000000250000", "-2090 -948 3673 2524");
    shared_ptr<INotdefProcessorTransform> t = INotdefProcessorTransform::create(root(), nullptr);
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(fixture));
    ASSERT_TRUE(assembly);
    shared_ptr<IDOMFixedPage> original = assembly->getDocument(0)->getPage(0)->getContent();
    const CWalked w = walk(*t, original->cloneDeep(f()));
    ASSERT_TRUE(w.changed);
    shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
    ASSERT_TRUE(after);
    // Both glyph-0 uses now name the clone, 6253 (DejaVu Sans has 6253 glyphs).
    const std::string text = dump(after);
    EXPECT_NE(text.find("indices=\"36,60.000;6253,60.000;37,60.000;6253,60.000\""), std::string::npos) << text;
    const CImage before = render(original, areaOf(original), 96, 4);
    const CImage moved = render(after, areaOf(after), 96, 4);
    EXPECT_EQ(moved.rgb, before.rgb);
    // The box is drawn at all: the page is not blank.
    EXPECT_NE(std::count(before.rgb.begin(), before.rgb.end(), uint8_t(255)), std::ptrdiff_t(before.rgb.size()));
}

// The font transforms over the suite's text files: each page's copy walked
// by each, rendered against the page before. What only renames, re-encodes
// or moves placement draws byte for byte as before; the CID splitter and the
// CFF sanitiser within 50 dB.
TEST(TransformRender, SuiteTextThroughTheFontTransforms) {
    struct Transform {
        const char* name;
        std::function<shared_ptr<ITransform>()> make;
        bool exact;
    } transforms[] = {
        {"glyph namer", [] { return shared_ptr<ITransform>(ITrueTypeGlyphNamerTransform::create(root(), nullptr)); },
         true},
        {"repeater",
         [] { return shared_ptr<ITransform>(IInvisibleTextUnicodeGlyphRepeater::create(root(), nullptr)); }, true},
        {"hint processor, strip",
         [] { return shared_ptr<ITransform>(ITrueTypeHintProcessorTransform::create(root(), 2, nullptr)); }, true},
        // The renderer hints TrueType glyphs: without instructions they may land a little apart.
        {"hint processor, strip all",
         [] { return shared_ptr<ITransform>(ITrueTypeHintProcessorTransform::create(root(), 3, nullptr)); }, false},
        {"zeroer", [] { return shared_ptr<ITransform>(IGlyphOriginZeroerTransform::create(root(), nullptr)); }, true},
        {"renamer", [] { return shared_ptr<ITransform>(IFontRenamerTransform::create(root(), nullptr)); }, true},
        {"sanitiser", [] { return shared_ptr<ITransform>(ICFFSanitizerTransform::create(root(), nullptr)); }, false},
        {"CID splitter", [] { return shared_ptr<ITransform>(ICFFCIDSplitterTransform::create(root(), nullptr)); },
         false},
    };
    const char* const files[] = {"truetype-text-cairo.pdf",    "truetype-text-libreoffice.pdf",
                                 "truetype-vector-figure.pdf", "cjk-chinese-cid-truetype.pdf",
                                 "std14-times-unembedded.pdf", "cff-text-dvips.pdf",
                                 "type1-text-objstm.pdf",      "cjk-japanese-cid-cff-spot.pdf"};
    std::map<std::string, int> changedPages;
    for (const char* file : files) {
        SCOPED_TRACE(file);
        shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root(), eFormatPDF, nullptr)
                ->open(std::string_view(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file));
        ASSERT_TRUE(assembly);
        shared_ptr<IDocument> document = assembly->getDocument(0);
        std::vector<shared_ptr<ITransform>> made;
        for (const Transform& t : transforms) made.push_back(t.make());
        const uint32_t pages = std::min<uint32_t>(document->getNumPages(), 4);
        for (uint32_t p = 0; p < pages; ++p) {
            SCOPED_TRACE(p);
            shared_ptr<IPage> page = document->getPage(p);
            shared_ptr<IDOMFixedPage> original = page->getContent();
            const CImage before = render(original, areaOf(original), 48, 4);
            for (size_t i = 0; i < made.size(); ++i) {
                const Transform& t = transforms[i];
                SCOPED_TRACE(t.name);
                CWalked w;
                const CCaught e = caught([&] { w = walk(*made[i], original->cloneDeep(f())); });
                ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
                shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
                ASSERT_TRUE(after);
                if (!w.changed) continue;
                ++changedPages[t.name];
                ++changedPages[std::string(t.name) + " " + file];
                const CImage drawn = render(after, areaOf(after), 48, 4);
                if (t.exact)
                    EXPECT_EQ(drawn.rgb, before.rgb);
                else
                    EXPECT_GE(boxPSNR(before, drawn), 50.0);
            }
            page->releaseContent();
        }
    }
    // The suite has no invisible text and no vertical origins, and each of its
    // TrueType fonts has glyph names or a CJK script (the namer's own page is
    // the next test); the others changed pages. The font model reads the CJK
    // file's CID-keyed CFF font, which the renamer renames and the splitter
    // splits on every page it looks at.
    for (const char* name : {"hint processor, strip all", "renamer"}) EXPECT_GT(changedPages[name], 0) << name;
    for (const char* name : {"renamer", "CID splitter"})
        EXPECT_EQ(changedPages[std::string(name) + " cjk-japanese-cid-cff-spot.pdf"], 4) << name;
}

// Text in an embedded CID TrueType font without glyph names (post 3.0) or
// CJK scripts and with an empty glyph 0, its glyphs named by the namer,
// draws byte for byte as before.
TEST(TransformRender, TextOfAFontTheGlyphNamerRebuildsDrawsAsBefore) {
    Bytes program = samples::makeManyGlyphTrueType(KPL::test::fontFactory(), 3);
    // Glyph 0 made empty: its loca entry (long offsets) starts where glyph 1 does.
    const auto be32 = [&](size_t at) {
        return uint32_t(program.at(at)) << 24 | uint32_t(program.at(at + 1)) << 16 |
               uint32_t(program.at(at + 2)) << 8 | program.at(at + 3);
    };
    const uint32_t tableCount = uint32_t(program.at(4)) << 8 | program.at(5);
    size_t loca = 0;
    for (uint32_t i = 0; i < tableCount; ++i)
        if (std::string(program.begin() + 12 + 16 * i, program.begin() + 16 + 16 * i) == "loca")
            loca = be32(12 + 16 * i + 8);
    ASSERT_NE(loca, 0u);
    std::copy(program.begin() + long(loca) + 4, program.begin() + long(loca) + 8, program.begin() + long(loca));
    CScratch scratch;
    const std::string fixture = cidTrueTypeFixture(scratch, "Squares", std::string(program.begin(), program.end()),
                                                   "0001000200030001", "0 0 1000 700");
    shared_ptr<ITrueTypeGlyphNamerTransform> t = ITrueTypeGlyphNamerTransform::create(root(), nullptr);
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(fixture));
    ASSERT_TRUE(assembly);
    shared_ptr<IDOMFixedPage> original = assembly->getDocument(0)->getPage(0)->getContent();
    const CWalked w = walk(*t, original->cloneDeep(f()));
    ASSERT_TRUE(w.changed);
    shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
    ASSERT_TRUE(after);
    const CImage before = render(original, areaOf(original), 96, 4);
    const CImage named = render(after, areaOf(after), 96, 4);
    EXPECT_EQ(named.rgb, before.rgb);
    EXPECT_NE(std::count(before.rgb.begin(), before.rgb.end(), uint8_t(255)), std::ptrdiff_t(before.rgb.size()));
}

// The runs of a tree, with the glyph indices each draws.
struct CPlacedRun {
    shared_ptr<IDOMGlyphs> run;
    std::vector<uint16_t> glyphs;
};
std::vector<CPlacedRun> runsOf(const shared_ptr<IDOMNode>& content) {
    std::vector<shared_ptr<IDOMGlyphs>> found;
    content->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& n) {
            if (auto g = objectCast<IDOMGlyphs>(n))
                static_cast<std::vector<shared_ptr<IDOMGlyphs>>*>(user)->push_back(g);
            return true;
        },
        &found, true, true);
    std::vector<CPlacedRun> runs;
    for (const shared_ptr<IDOMGlyphs>& g : found) {
        CPlacedRun r{g, {}};
        DOMGlyphDataVector records;
        g->getGlyphs(records);
        for (const IDOMGlyph::Data& d : records) r.glyphs.push_back(d.glyphIndex);
        runs.push_back(std::move(r));
    }
    return runs;
}

// The first two pages of the document written by the PDF output: how many
// fonts pdffonts lists whose name holds the text given.
size_t writtenFonts(const shared_ptr<IDocumentAssembly>& assembly, const shared_ptr<IDocument>& document,
                    const std::string& name) {
    CScratch scratch;
    const std::string written = scratch.path("written.pdf");
    const CCaught e = caught([&] {
        shared_ptr<IOutputWriter> writer =
            IOutput::create(root(), eFormatPDF, nullptr)->openWriterToFile(assembly, std::string_view(written));
        writer->beginDocument(document);
        for (uint32_t p = 0; p < 2; ++p) writer->writePage(document->getPage(p));
        writer->endDocument();
        writer->finish();
    });
    EXPECT_EQ(e.code, 0) << e.place << ": " << e.text;
    const std::string listing = scratch.path("fonts.txt");
    EXPECT_EQ(run({"sh", "-c", "pdffonts " + written + " > " + listing}), 0)
        << "pdffonts is needed (scripts/install-deps.sh installs poppler-utils)";
    return occurrences(fileText(listing), name);
}

// The suite's CID-keyed CFF font (a Japanese subset of several font
// dictionaries, read by the font model) renamed by the font renamer and then
// split by the CFF CID splitter: the runs that used it use one renamed font
// for each dictionary their glyphs come from, each holding that dictionary
// alone; the pages draw as before, and the PDF output writes the parts as
// separate fonts.
TEST(TransformRender, ACidKeyedCffFontIsRenamedAndSplitOneFontADictionary) {
    const std::string file = std::string(ORVO_TESTFILES) + "/pdf-suite/cjk-japanese-cid-cff-spot.pdf";
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(file));
    ASSERT_TRUE(assembly);
    shared_ptr<IDocument> document = assembly->getDocument(0);
    ASSERT_GE(document->getNumPages(), 2u);
    shared_ptr<IFontRenamerTransform> renamer = IFontRenamerTransform::create(root(), nullptr);
    shared_ptr<ICFFCIDSplitterTransform> splitter = ICFFCIDSplitterTransform::create(root(), nullptr);
    const shared_ptr<ISession> session(root().get());
    auto nameOf = [](const shared_ptr<IDOMFontOpenType>& font) {
        const KPLSysString n = font->getPostScriptName(f(), 0);
        return std::string(n.data(), n.size());
    };
    auto cjk = [&](const shared_ptr<IDOMFontOpenType>& font) {
        return nameOf(font).find("HaranoAjiGothic") != std::string::npos;
    };
    ASSERT_EQ(writtenFonts(assembly, document, "HaranoAjiGothic"), 1u);
    uint32_t dictionaries = 0;
    std::string base;  // the program's own name
    std::set<uint32_t> used;  // the dictionaries of the glyphs the runs show
    std::set<const IDOMFont*> parts;
    for (uint32_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        shared_ptr<IPage> page = document->getPage(p);
        const shared_ptr<IDOMFixedPage> original = page->getContent();
        for (const CPlacedRun& r : runsOf(original))
            if (auto font = objectCast<IDOMFontOpenType>(r.run->getFont()); font && cjk(font)) {
                shared_ptr<COTFFont> model = COTFFont::create(session, font, false);
                ASSERT_TRUE(model->isCIDKeyedCFF());
                dictionaries = std::max(dictionaries, model->getNumFontDicts());
                base = nameOf(font);
                for (uint16_t g : r.glyphs) used.insert(model->getCIDCFF().getFDForGlyph(g));
            }
        CWalked renamed, split;
        CCaught e = caught([&] { renamed = walk(*renamer, original->cloneDeep(f())); });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        ASSERT_TRUE(renamed.changed);
        e = caught([&] { split = walk(*splitter, renamed.result); });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        ASSERT_TRUE(split.changed);
        const shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(split.result);
        ASSERT_TRUE(after);
        size_t runs = 0;
        for (const CPlacedRun& r : runsOf(after)) {
            auto font = objectCast<IDOMFontOpenType>(r.run->getFont());
            if (!font || !cjk(font)) continue;
            ++runs;
            const std::string name = nameOf(font);
            // Six capitals and "+" before the program's name.
            ASSERT_EQ(name.size(), base.size() + 7);
            EXPECT_EQ(name.substr(6), "+" + base);
            for (int k = 0; k < 6; ++k) EXPECT_TRUE(name[k] >= 'A' && name[k] <= 'Z') << name;
            shared_ptr<COTFFont> model = COTFFont::create(session, font, false);
            if (model->isCIDKeyedCFF()) EXPECT_EQ(model->getNumFontDicts(), 1u) << name;
            parts.insert(font.get());
        }
        EXPECT_GT(runs, 0u);
        EXPECT_GE(boxPSNR(render(original, areaOf(original), 48, 4), render(after, areaOf(after), 48, 4)), 50.0);
        page->setContent(after);
    }
    ASSERT_GT(dictionaries, 1u);
    std::printf("  %u dictionaries, %zu used, %zu part fonts\n", dictionaries, used.size(), parts.size());
    EXPECT_GT(used.size(), 1u);
    EXPECT_EQ(parts.size(), used.size());

    // The written file holds a font for each part, where the two pages
    // written as they came hold one.
    EXPECT_EQ(writtenFonts(assembly, document, "HaranoAjiGothic"), used.size());
}

// The glyphs of a font that draw, and the components of its composites.
struct CFontGlyphs {
    std::set<uint16_t> drawn;
    std::map<uint16_t, std::vector<uint16_t>> components;
};
CFontGlyphs glyphsOf(const shared_ptr<IDOMFontOpenType>& font) {
    CFontGlyphs out;
    shared_ptr<COTFFont> otf = COTFFont::create(shared_ptr<ISession>(root().get()), font, false);
    for (uint32_t g = 0; g < otf->getNumGlyphs(); ++g) {
        const shared_ptr<COTFGlyph>& glyph = otf->getGlyphs()[g];
        if (!glyph || glyph->isEmpty()) continue;
        out.drawn.insert(uint16_t(g));
        if (auto* tt = dynamic_cast<CTTFGlyph*>(glyph.get()); tt && tt->isComposite)
            out.components[uint16_t(g)] = tt->components;
    }
    return out;
}

// FreeType opens the program and loads each glyph asked for.
void expectFreeTypeLoads(const Bytes& program, const std::set<uint16_t>& glyphs) {
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    EXPECT_EQ(FT_New_Memory_Face(lib, program.data(), FT_Long(program.size()), 0, &face), 0);
    if (face) {
        for (uint16_t g : glyphs) EXPECT_EQ(FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE), 0) << "glyph " << g;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}

// The deferred font processor over every page of the suite's text files,
// finalised once after the file or after every page (later pages then open
// new subsets and split runs), and the immediate processor: each page draws
// byte for byte as before, every font a run refers to reads in FreeType and
// ttx, a subset's own data holds only the glyphs its runs draw (with glyph 0
// and composite parts), and a face met on several pages goes into one result
// font.
TEST(TransformRender, SuiteTextThroughTheFontProcessor) {
    const char* files[] = {"truetype-text-cairo.pdf",      "truetype-text-libreoffice.pdf",
                           "truetype-vector-figure.pdf",   "cff-text-dvips.pdf",
                           "type1-text-objstm.pdf",        "cjk-japanese-cid-cff-spot.pdf",
                           "cjk-chinese-cid-truetype.pdf", "std14-times-unembedded.pdf"};
    int splitRuns = 0, subsetFonts = 0, facesOnSeveralPages = 0;
    for (const char* file : files) {
        for (int mode = 0; mode < 3; ++mode) {
            const bool finaliseEachPage = mode == 1, immediate = mode == 2;
            SCOPED_TRACE(std::string(file) + (immediate          ? ", immediate processor"
                                              : finaliseEachPage ? ", finalised per page"
                                                                 : ", finalised once"));
            shared_ptr<IDocumentAssembly> assembly =
                IInput::create(root(), eFormatPDF, nullptr)
                    ->open(std::string_view(std::string(ORVO_TESTFILES) + "/pdf-suite/" + file));
            ASSERT_TRUE(assembly);
            shared_ptr<IDocument> document = assembly->getDocument(0);
            shared_ptr<CFontProcessorDeferred> t =
                objectCast<CFontProcessorDeferred>(IFontProcessorDeferredTransform::create(root(), nullptr));
            ASSERT_TRUE(t);
            shared_ptr<IFontProcessorTransform> im = IFontProcessorTransform::create(root(), nullptr);
            std::set<const IDOMFont*> sourceFonts;
            struct CPage {
                CImage before;
                shared_ptr<IDOMFixedPage> after;
            };
            std::vector<CPage> pages;
            std::map<const CResultFontInfo*, std::set<uint32_t>> pagesOfResult;
            // The data each result font had at each finalisation: a subset
            // that saves too little takes it.
            std::set<const IDOMFontSource*> wholeData;
            std::vector<shared_ptr<IDOMFontSource>> keep;
            auto finalise = [&] {
                t->finaliseFonts();
                for (const shared_ptr<CResultFontInfo>& r : t->getResultFonts()) {
                    keep.push_back(r->getFont()->getFontSource());
                    wholeData.insert(keep.back().get());
                }
            };
            for (uint32_t p = 0; p < document->getNumPages(); ++p) {
                SCOPED_TRACE(p);
                shared_ptr<IPage> page = document->getPage(p);
                shared_ptr<IDOMFixedPage> original = page->getContent();
                CPage done;
                done.before = render(original, areaOf(original), 48, 4);
                CWalked w;
                const CCaught e = caught([&] {
                    if (immediate)
                        w = walk(*im, original->cloneDeep(f()));
                    else
                        w = walk(*t, original->cloneDeep(f()));
                });
                ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
                done.after = objectCast<IDOMFixedPage>(w.result);
                ASSERT_TRUE(done.after);
                for (const CPlacedRun& r : runsOf(original)) sourceFonts.insert(r.run->getFont().get());
                for (const CPlacedRun& r : runsOf(original)) {
                    if (immediate) continue;
                    shared_ptr<CSourceFontInfo> info = t->getSourceFontInfo(r.run->getFont(), r.run->getFontIndex());
                    if (info && info->result) pagesOfResult[info->result.get()].insert(p);
                }
                pages.push_back(std::move(done));
                page->releaseContent();
                if (finaliseEachPage) finalise();
            }
            finalise();
            for (const auto& [result, on] : pagesOfResult)
                if (on.size() > 1) ++facesOnSeveralPages;

            // Which result font each font handed out belongs to, and whether it is a subset with its own data.
            std::map<const IDOMFont*, bool> ownSubsetData;
            for (const shared_ptr<CResultFontInfo>& r : t->getResultFonts()) {
                ownSubsetData[r->getFont().get()] = false;
                for (const shared_ptr<CFontSubset>& s : r->subsets)
                    ownSubsetData[s->font.get()] = !wholeData.count(s->font->getFontSource().get());
            }
            std::map<const IDOMFont*, std::pair<shared_ptr<IDOMFontOpenType>, std::set<uint16_t>>> used;
            for (size_t p = 0; p < pages.size(); ++p) {
                SCOPED_TRACE(p);
                const CImage drawn = render(pages[p].after, areaOf(pages[p].after), 48, 4);
                EXPECT_TRUE(drawn.rgb == pages[p].before.rgb)
                    << "differs, " << boxPSNR(pages[p].before, drawn) << " dB";
                for (const CPlacedRun& r : runsOf(pages[p].after)) {
                    shared_ptr<IDOMFontOpenType> font = objectCast<IDOMFontOpenType>(r.run->getFont());
                    // The immediate processor's fonts: every font that was not the source's.
                    if (!font || (immediate ? sourceFonts.count(font.get()) != 0 : !ownSubsetData.count(font.get())))
                        continue;
                    auto& entry = used[font.get()];
                    entry.first = font;
                    entry.second.insert(r.glyphs.begin(), r.glyphs.end());
                }
                pages[p].after->walkTree(
                    [](void* user, const shared_ptr<IDOMNode>& n) {
                        auto g = objectCast<IDOMGlyphs>(n);
                        if (g && g->getParent() && g->getParent()->getNodeType() == eDOMGroupNode &&
                            kids(g->getParent()).size() > 1)
                            ++*static_cast<int*>(user);
                        return true;
                    },
                    &splitRuns, true, true);
            }
            for (auto& [key, entry] : used) {
                const Bytes program = programOf(entry.first);
                expectFreeTypeLoads(program, entry.second);
                EXPECT_NE(ttxList(program).find("head"), std::string::npos);
                if (!ownSubsetData[key]) continue;
                ++subsetFonts;
                const CFontGlyphs glyphs = glyphsOf(entry.first);
                std::set<uint16_t> allowed = entry.second;
                allowed.insert(0);
                std::vector<uint16_t> open(allowed.begin(), allowed.end());
                while (!open.empty()) {
                    const uint16_t g = open.back();
                    open.pop_back();
                    const auto found = glyphs.components.find(g);
                    if (found == glyphs.components.end()) continue;
                    for (uint16_t c : found->second)
                        if (allowed.insert(c).second) open.push_back(c);
                }
                for (uint16_t g : glyphs.drawn) EXPECT_TRUE(allowed.count(g)) << "subset glyph " << g << " is not used";
            }
        }
    }
    // The checks above met what they are about.
    EXPECT_GT(subsetFonts, 0);
    EXPECT_GT(splitRuns, 0);
    EXPECT_GT(facesOnSeveralPages, 0);
}

// Runs made in the test in the fonts the sanitiser, the CID splitter and the
// zeroer rewrite, drawn before and after.
TEST(TransformRender, RewrittenRunsDrawAsBefore) {
    using Matrix = CTransformMatrix<double>;
    // FreeType scales a CFF font in an sfnt by the head's em and takes only
    // the font matrix's shape: the matrices here differ from 1/1000 in shape.
    const double widened[6] = {0.002, 0, 0, 0.001, 0, 0};
    const double sheared[6] = {0.001, 0, 0.0003, 0.001, 0, 0};
    shared_ptr<IDOMGlyphs> odd = textRun(cffWithMatrix(widened), u"AB", ",40;");
    odd->setFill(solid({1, 0, 0}));
    shared_ptr<IDOMGlyphs> slanted = textRun(cffWithMatrix(sheared), u"BA");
    slanted->setOriginY(80);
    slanted->setClip(rect(0, 60, 60, 30));
    shared_ptr<IDOMGlyphs> split = textRun(cidFont({0, 0, 2, 1, 0, 2}), u"ABCDE", "1;2;4,80;5;3");
    split->setOriginY(70);
    split->setOpacity(0.5f);
    split->setTransform(Matrix(1.5, 0, 0, 1.5, 60, -30));
    shared_ptr<IDOMGlyphs> raised = textRun(fontFromBytes(KPL::test::readFile(KPL::test::dejaVuSans())), u"Orvo");
    raised->setOriginY(30);
    raised->setTransform(Matrix(1, 0, 0.2, 1, 100, 0));
    raised->setFill(solid({0, 1, 0}));
    raised->setClip(rect(0, 15, 45, 20));
    const shared_ptr<IDOMFixedPage> original = page({odd, slanted, split, raised}, 200, 100);
    const CImage before = render(original, areaOf(original), 192, 4);
    EXPECT_NE(std::count(before.rgb.begin(), before.rgb.end(), uint8_t(255)), std::ptrdiff_t(before.rgb.size()));

    const struct {
        const char* name;
        shared_ptr<ITransform> transform;
        bool exact;
    } cases[] = {
        {"sanitiser", ICFFSanitizerTransform::create(root(), nullptr), false},
        {"CID splitter", ICFFCIDSplitterTransform::create(root(), nullptr), false},
        {"zeroer", IGlyphOriginZeroerTransform::create(root(), nullptr), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CWalked w = walk(*c.transform, original->cloneDeep(f()));
        EXPECT_TRUE(w.changed);
        shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
        ASSERT_TRUE(after);
        const CImage drawn = render(after, areaOf(after), 192, 4);
        if (c.exact)
            EXPECT_EQ(drawn.rgb, before.rgb);
        else
            EXPECT_GE(boxPSNR(before, drawn), 50.0);
    }
}

// A page of optional content: groups shown, hidden, and shown for print
// only (by its usage), a membership over two groups, and an image whose
// alternate is the default for printing.
std::string optionalContentFile() {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [5 0 R 6 0 R 7 0 R] "
                 "/D << /ON [5 0 R 7 0 R] /OFF [6 0 R] /AS [<< /Event /Print /Category [/Print] /OCGs [7 0 R] >> "
                 "<< /Event /View /Category [/View] /OCGs [7 0 R] >>] >> >> >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 144] /Contents 4 0 R /Resources << "
                 "/Properties << /On 5 0 R /Off 6 0 R /PrintOnly 7 0 R /Both 8 0 R >> /XObject << /Im 9 0 R >> >> >>";
    objects[4] = KPL::test::pdfStream("",
                                      "/OC /On BDC 1 0 0 rg 8 8 40 40 re f EMC "
                                      "/OC /Off BDC 0 1 0 rg 56 8 40 40 re f EMC "
                                      "/OC /PrintOnly BDC 0 0 1 rg 8 56 40 40 re f EMC "
                                      "/OC /Both BDC 0.5 0 0.5 rg 56 56 40 40 re f EMC "
                                      "q 40 0 0 40 100 100 cm /Im Do Q");
    objects[5] = "<< /Type /OCG /Name (On) >>";
    objects[6] = "<< /Type /OCG /Name (Off) >>";
    objects[7] = "<< /Type /OCG /Name (PrintOnly) /Usage << /Print << /PrintState /ON >> /View << /ViewState /OFF >> >> >>";
    objects[8] = "<< /Type /OCMD /OCGs [5 0 R 6 0 R] /P /AllOn >>";
    objects[9] = KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray "
                                      "/BitsPerComponent 8 /Alternates [<< /Image 10 0 R /DefaultForPrinting true >>]",
                                      std::string("\x20\x60\xa0\xe0", 4));
    objects[10] = KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceRGB "
                                       "/BitsPerComponent 8",
                                       std::string("\xff\0\0\0\xff\0\0\0\xff\xff\xff\0", 12));
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

// Pages fixed for an event draw as the original pages drawn for that event.
TEST(TransformRender, OptionalContentFixedPerEvent) {
    CScratch scratch;
    const std::string fixture = scratch.path("optional-content.pdf");
    {
        std::ofstream out(fixture, std::ios::binary);
        out << optionalContentFile();
    }
    for (const std::string& file : {std::string(ORVO_TESTFILES) + "/pdf-suite/shading-type4-function.pdf", fixture}) {
        SCOPED_TRACE(file);
        shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(file));
        ASSERT_TRUE(assembly);
        shared_ptr<IDocument> document = assembly->getDocument(0);
        shared_ptr<IOptionalContent> oc = document->getOptionalContent();
        EXPECT_TRUE(oc);
        const uint32_t pages = std::min<uint32_t>(document->getNumPages(), 10);
        int changed = 0;
        for (uint32_t p = 0; p < pages; ++p) {
            shared_ptr<IDOMFixedPage> original = document->getPage(p)->getContent();
            for (int32_t event = 0; event < 3; ++event) {
                SCOPED_TRACE(p * 10 + uint32_t(event));
                shared_ptr<IOptionalContentFixerTransform> t = IOptionalContentFixerTransform::create(root(), nullptr);
                t->setEvent(event);
                t->setOptionalContent(oc);
                CWalked w;
                const CCaught e = caught([&] { w = walk(*t, original->cloneDeep(f())); });
                ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
                shared_ptr<IDOMFixedPage> fixed = objectCast<IDOMFixedPage>(w.result);
                ASSERT_TRUE(fixed);
                if (w.changed) ++changed;
                EXPECT_EQ(render(fixed, areaOf(fixed), 48, 4).rgb,
                          render(original, areaOf(original), 48, 4, oc, uint32_t(event + 1)).rgb);
            }
            if (file == fixture) {
                bool alternates = false;
                original->walkTree(
                    [](void* user, const shared_ptr<IDOMNode>& n) {
                        auto* p = objectCast<IDOMPathNode>(n).get();
                        auto b = p ? objectCast<IDOMImageBrush>(p->getFill()) : nullptr;
                        if (b && !b->getAlternateImages().empty()) *static_cast<bool*>(user) = true;
                        return true;
                    },
                    &alternates, true, true);
                EXPECT_TRUE(alternates) << "the image's alternate reaches the DOM";
                // The fixture's events differ: the print-only square and the printing alternate.
                EXPECT_NE(render(original, areaOf(original), 48, 4, oc, 1).rgb,
                          render(original, areaOf(original), 48, 4, oc, 2).rgb);
                EXPECT_NE(render(original, areaOf(original), 48, 4).rgb,
                          render(original, areaOf(original), 48, 4, oc, 1).rgb);
            }
            document->getPage(p)->releaseContent();
        }
        EXPECT_GT(changed, 0);
    }
}

// --- Uncoloured tiling patterns against pdftoppm --------------------------------

// A 192 x 192 point page whose content paints with an uncoloured pattern
// (resource /P) through the colour space /CS (RGB) or /CK (CMYK); the
// pattern's cell is 24 points, its content given. The cell is a whole number
// of pixels at 72 and 150 dpi (pdftoppm steps its tiles by whole pixels, so
// other sizes drift from the lattice), and the lattice lies a twentieth of a
// point off whole pixels (on them pdftoppm puts the tiles a pixel lower).
std::string patternFile(const std::string& content, const std::string& cell) {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] =
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 192 192] /Contents 4 0 R /Resources << "
        "/Pattern << /P 5 0 R >> /ColorSpace << /CS [/Pattern /DeviceRGB] /CK [/Pattern /DeviceCMYK] >> "
        "/ExtGState << /OP << /OP true /op true /OPM 1 >> >> >> >>";
    objects[4] = KPL::test::pdfStream("", content);
    objects[5] = KPL::test::pdfStream(
        "/PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24 /Matrix [1 0 0 1 0.05 0.05] /Resources << "
        "/XObject << /Fm 6 0 R >> /Font << /F 7 0 R >> >>",
        cell);
    objects[6] = KPL::test::pdfStream("/Subtype /Form /BBox [0 0 20 20]", "2 12 m 10 19 l 18 12 l h f");
    objects[7] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

TEST(TransformRender, UncolouredTilingPatternsAgainstPdftoppm) {
    struct Case {
        const char* name;
        std::string content, cell;
    };
    const std::vector<Case> cases = {
        {"filled", "/CS cs 0.9 0.2 0.1 /P scn 12 12 168 168 re f", "1 1 10 10 re f 14 14 8 8 re f"},
        {"stroked", "/CS CS 0.1 0.3 0.8 /P SCN 12 w 24 24 m 168 168 l 24 168 l S", "3 w 0 0 m 24 24 l S"},
        {"text", "/CS cs 0 0.5 0 /P scn 12 12 168 168 re f", "BT /F 20 Tf 4 4 Td (I) Tj ET"},
        {"form", "/CS cs 0.5 0 0.5 /P scn 0 0 192 192 re f", "/Fm Do 0 0 4 4 re f"},
        // Yellow: a process colour both renderers convert alike.
        {"overprint", "/OP gs /CK cs 0 0 1 0 /P scn 24 24 144 144 re f", "2 2 20 8 re f /Fm Do"},
        {"no overprint", "/CK cs 0 0 1 0 /P scn 24 24 144 144 re f", "2 2 20 8 re f /Fm Do"},
    };
    CScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = scratch.path(std::string("pattern-") + c.name + ".pdf");
        {
            std::ofstream out(pdf, std::ios::binary);
            out << patternFile(c.content, c.cell);
        }
        const std::string prefix = scratch.path("peer");
        ASSERT_EQ(run({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile", pdf, prefix}), 0)
            << "pdftoppm is needed (scripts/install-deps.sh installs poppler-utils)";
        const CImage peer = readPPM(prefix + ".ppm");
        ASSERT_GT(peer.width, 0u);
        shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(pdf));
        ASSERT_TRUE(assembly);
        shared_ptr<IPage> page = assembly->getDocument(0)->getPage(0);
        CImage ours;
        const CCaught e = caught([&] { ours = render(page->getContent(), page->getCropBox(), 72, 4); });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        const double psnr = boxPSNR(ours, peer);
        EXPECT_GE(psnr, 35.0);
        RecordProperty(std::string("psnr-") + c.name, std::to_string(psnr));
    }
}

// --- Converted pages on the GPU against pdftoppm of the written pages -----------

// The first pages of the file through the transform, the changed ones put
// back and the document written by the PDF output: each changed page drawn
// by the GPU renderer against pdftoppm's drawing of the written page.
CBeforeAfter againstPeerOfOutput(const std::string& file, ITransform& t, int dpi) {
    CBeforeAfter out;
    CScratch scratch;
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(file));
    EXPECT_TRUE(assembly);
    if (!assembly) return out;
    shared_ptr<IDocument> document = assembly->getDocument(0);
    const uint32_t pages = std::min<uint32_t>(document->getNumPages(), 10);
    std::map<uint32_t, std::pair<shared_ptr<IDOMFixedPage>, shared_ptr<IDOMFixedPage>>> converted;
    for (uint32_t p = 0; p < pages; ++p) {
        SCOPED_TRACE(p);
        shared_ptr<IPage> page = document->getPage(p);
        shared_ptr<IDOMFixedPage> original = page->getContent();
        CWalked w;
        const CCaught e = caught([&] { w = walk(t, original->cloneDeep(f())); });
        EXPECT_EQ(e.code, 0) << e.place << ": " << e.text;
        shared_ptr<IDOMFixedPage> after = objectCast<IDOMFixedPage>(w.result);
        EXPECT_TRUE(after);
        ++out.pages;
        if (!after || !w.changed) continue;
        ++out.changed;
        converted[p] = {original, after};
        page->setContent(after);
    }
    if (converted.empty()) return out;
    const std::string written = scratch.path("converted.pdf");
    const CCaught e = caught([&] {
        IOutput::create(root(), eFormatPDF, nullptr)->writeAssemblyToFile(assembly, std::string_view(written));
    });
    EXPECT_EQ(e.code, 0) << e.place << ": " << e.text;
    for (const auto& [p, pair] : converted) {
        SCOPED_TRACE(p);
        const shared_ptr<IDOMFixedPage>& after = pair.second;
        const std::string prefix = scratch.path("peer");
        const std::string number = std::to_string(p + 1);
        EXPECT_EQ(run({"pdftoppm", "-r", std::to_string(dpi), "-f", number, "-l", number, "-singlefile", written,
                       prefix}),
                  0)
            << "pdftoppm is needed (scripts/install-deps.sh installs poppler-utils)";
        const CImage peer = readPPM(prefix + ".ppm");
        EXPECT_GT(peer.width, 0u);
        // pdftoppm rounds the page's size up to whole pixels: the same pixels here.
        const RectTmpl<double> area(0, 0, peer.width * 96.0 / dpi, peer.height * 96.0 / dpi);
        CImage ours, before;
        const CCaught drawn = caught([&] {
            ours = render(after, area, dpi, 4);
            before = render(pair.first, area, dpi, 4);
        });
        EXPECT_EQ(drawn.code, 0) << drawn.place << ": " << drawn.text;
        const double psnr = boxPSNR(ours, peer);
        const double own = boxPSNR(ours, before);
        std::printf("  page %u: %.2f dB, %.2f dB against the page before\n", p + 1, psnr, own);
        out.own = std::min(out.own, own);
        out.psnr = std::min(out.psnr, psnr);
    }
    return out;
}

// A 192 x 192 point page of coloured tiling patterns: a plain lattice, one
// moved by a quarter cell, one whose cell is smaller than its step, and a
// path inside the first cell (the converter gives it an untiled brush).
// Cells are whole pixels at 72 dpi, as in the uncoloured patterns' file.
std::string colouredPatternsFile() {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 192 192] /Contents 4 0 R /Resources << "
                 "/Pattern << /A 5 0 R /B 6 0 R /C 7 0 R >> >> >>";
    objects[4] = KPL::test::pdfStream("",
                                      "/Pattern cs /A scn 12 36 84 96 re f "
                                      "/B scn 108 12 72 72 re f "
                                      "/C scn 108 96 72 84 re f "
                                      "/A scn 2 2 20 20 re f");
    const std::string cell = "1 0 0 rg 0 0 12 12 re f 0 0 1 rg 12 12 12 12 re f 0 0.6 0 rg 3 w 0 24 m 24 0 l S";
    objects[5] = KPL::test::pdfStream(
        "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24 "
        "/Matrix [1 0 0 1 0.05 0.05] /Resources << >>",
        cell);
    objects[6] = KPL::test::pdfStream(
        "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 24 24] /XStep 24 /YStep 24 "
        "/Matrix [1 0 0 1 6.05 6.05] /Resources << >>",
        cell);
    objects[7] = KPL::test::pdfStream(
        "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 12 12] /XStep 18 /YStep 18 "
        "/Matrix [1 0 0 1 0.05 0.05] /Resources << >>",
        "0.9 0.5 0 rg 0 0 12 12 re f 0 0 0 rg 2 2 m 10 10 l 2 10 l h f");
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

// Pages through the pattern and soft-mask converters, drawn by the GPU
// renderer: against pdftoppm of the same converted pages written out, and
// against the GPU's drawing of the pages before (the poster's ICC colours
// come out apart from the peer's with or without the converters: only the
// second check). Before the renderer drew visual brushes and the masks
// the soft-mask converter makes, the patterns' page came out blank (6.7 dB)
// and the masks' pages at 34 and 53 dB of the pages before.
TEST(TransformRender, ConvertedPatternsAndSoftMasksDrawAsThePeerDrawsTheirOutput) {
    CScratch scratch;
    const std::string patterns = scratch.path("coloured-patterns.pdf");
    {
        std::ofstream out(patterns, std::ios::binary);
        out << colouredPatternsFile();
    }
    shared_ptr<IPatternConverterTransform> pattern = IPatternConverterTransform::create(root(), nullptr);
    shared_ptr<ISoftMaskConverterTransform> softMask = ISoftMaskConverterTransform::create(root(), nullptr);
    const struct {
        std::string file;
        ITransform* transform;
        int dpi;
        double peerFloor;  // 0: not compared with the peer
        double ownFloor;
    } cases[] = {
        {patterns, pattern.get(), 72, 30.0, 45.0},
        {std::string(ORVO_TESTFILES) + "/pdf-suite/smask-group-shading.pdf", softMask.get(), 72, 30.0, 60.0},
        {std::string(ORVO_TESTFILES) + "/pdf-suite/poster-icc-cmyk-smask-rtl.pdf", softMask.get(), 12, 0.0, 60.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const CBeforeAfter r = againstPeerOfOutput(c.file, *c.transform, c.dpi);
        EXPECT_GT(r.changed, 0);
        if (c.peerFloor > 0) EXPECT_GE(r.psnr, c.peerFloor);
        EXPECT_GE(r.own, c.ownFloor);
        const std::string name = fs::path(c.file).filename().string();
        RecordProperty("psnr-peer-" + name, std::to_string(r.psnr));
        RecordProperty("psnr-before-" + name, std::to_string(r.own));
    }
}

// --- Image strips merged --------------------------------------------------------

// A 200 x 200 point page that draws one 60 x 60 picture as three strips of
// 20 rows (image XObjects placed one under the other at 2 points a pixel),
// RGB or as stencil masks painted in one colour, beside a line of text.
std::string stripFile(bool stencil) {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << "
                 "/XObject << /S0 5 0 R /S1 6 0 R /S2 7 0 R >> /Font << /F 8 0 R >> >> >>";
    std::string content = "BT /F 10 Tf 10 10 Td (strips) Tj ET 0.2 0.4 0.8 rg\n";
    for (int i = 0; i < 3; ++i)
        content += "q 120 0 0 40 40 " + std::to_string(140 - 40 * i) + " cm /S" + std::to_string(i) + " Do Q\n";
    objects[4] = KPL::test::pdfStream("", content);
    for (int i = 0; i < 3; ++i) {
        std::string data;
        for (int y = 0; y < 20; ++y) {
            const int row = 20 * i + y;
            if (stencil) {
                for (int b = 0; b < 8; ++b) data += char((row * 3 + b * 37) & 0xff);  // 60 bits and padding
            } else {
                for (int x = 0; x < 60; ++x) {
                    data += char(x * 4);
                    data += char(row * 4);
                    data += char(128 + ((x + row) % 16) * 8);
                }
            }
        }
        objects[5 + i] = KPL::test::pdfStream(
            stencil ? "/Type /XObject /Subtype /Image /Width 60 /Height 20 /ImageMask true /BitsPerComponent 1"
                    : "/Type /XObject /Subtype /Image /Width 60 /Height 20 /ColorSpace /DeviceRGB /BitsPerComponent 8",
            data);
    }
    objects[8] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

int imagePaths(const shared_ptr<IDOMNode>& content) {
    int n = 0;
    content->walkTree(
        [](void* user, const shared_ptr<IDOMNode>& node) {
            if (auto p = objectCast<IDOMPathNode>(node); p && objectCast<IDOMImageBrush>(p->getFill()))
                ++*static_cast<int*>(user);
            return true;
        },
        &n, true, true);
    return n;
}

TEST(TransformRender, ImageStripsMergedDrawAsBefore) {
    struct Case {
        const char* name;
        bool stencil, masks;
        int pathsAfter;
    };
    const Case cases[] = {
        {"RGB strips, masked merging", false, true, 1},
        {"RGB strips, no masked merging", false, false, 1},
        {"stencil strips, masked merging", true, true, 1},
        {"stencil strips, no masked merging", true, false, 3},
    };
    CScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pdf = scratch.path(std::string("strips-") + (c.stencil ? "stencil" : "rgb") + ".pdf");
        {
            std::ofstream out(pdf, std::ios::binary);
            out << stripFile(c.stencil);
        }
        shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(pdf));
        ASSERT_TRUE(assembly);
        shared_ptr<IDOMFixedPage> original;
        const CCaught read = caught([&] { original = assembly->getDocument(0)->getPage(0)->getContent(); });
        ASSERT_EQ(read.code, 0) << read.place << ": " << read.text;
        ASSERT_EQ(imagePaths(original), 3) << dump(original);
        shared_ptr<IImageMergerTransform> t = IImageMergerTransform::create(root(), nullptr);
        t->setMergeMaskedImages(c.masks);
        CWalked w;
        const CCaught e = caught([&] { w = walk(*t, original->cloneDeep(f())); });
        ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
        EXPECT_EQ(imagePaths(w.result), c.pathsAfter) << dump(w.result);
        EXPECT_EQ(w.changed, c.pathsAfter != 3);
        for (double dpi : {72.0, 150.0}) {
            const CImage before = render(original, areaOf(original), dpi, 4);
            const double psnr = boxPSNR(before, render(w.result, areaOf(original), dpi, 4));
            EXPECT_GE(psnr, 45.0) << dpi << " dpi";
            RecordProperty(std::string("psnr-") + c.name + "-" + std::to_string(int(dpi)), std::to_string(psnr));
        }
    }
}

// The CPU renderer's road (the renderer transform's rasteriser, a pooled
// render job) on a suite page, then the GPU renderer on the same page: the
// GPU renderer draws what it draws on a fresh copy of the page. The render
// job took the children off the page it painted, so the GPU renderer drew
// an empty page after it.
TEST(TransformRender, TheGpuRendererDrawsAPageAfterTheCpuRenderer) {
    shared_ptr<CRendererTransform> transform = KPL::objectCast<CRendererTransform>(IRendererTransform::create(root(), nullptr));
    ASSERT_TRUE(transform);
    const std::shared_ptr<IPageRasteriser> rasteriser = createPooledPageRasteriser(*transform);
    for (const char* name : {"smask-group-shading.pdf", "truetype-text-cairo.pdf", "jpeg-two-images.pdf"}) {
        SCOPED_TRACE(name);
        const std::string file = std::string(ORVO_TESTFILES) + "/pdf-suite/" + name;
        auto open = [&] {
            shared_ptr<IDocumentAssembly> assembly =
                IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(file));
            return assembly ? assembly->getDocument(0) : nullptr;
        };
        shared_ptr<IDocument> document = open(), other = open();
        ASSERT_TRUE(document && other);
        shared_ptr<IDOMFixedPage> page = document->getPage(0)->getContent();
        const CImage fresh = render(other->getPage(0)->getContent(), areaOf(page), 36, 1);
        shared_ptr<IDOMImage> image =
            rasteriser->renderRecombinedPage(page, rgb(), 36, 8, false, false, false, {}, {}, false);
        ASSERT_TRUE(image);
        const CImage after = render(page, areaOf(page), 36, 1);
        EXPECT_TRUE(after.rgb == fresh.rgb) << "the GPU renderer's page differs after the CPU render";
        EXPECT_NE(std::count(after.rgb.begin(), after.rgb.end(), uint8_t(255)), std::ptrdiff_t(after.rgb.size()));
    }
}


// --- Blending spaces through the colour converter --------------------------------

// gs's anti-aliased drawing of a file's first page; empty when gs fails.
CImage gsPage(const std::string& pdf, const std::string& ppm, int dpi) {
    if (run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r" + std::to_string(dpi),
             "-dGraphicsAlphaBits=4", "-dTextAlphaBits=4", "-dFirstPage=1", "-dLastPage=1", "-o", ppm, pdf}) != 0)
        return {};
    return readPPM(ppm);
}

// A 420 x 220 point page in an isolated RGB group drawing a form of the same
// group: eight cells, each an orange square under a blue one painted at 80 %
// in one blend mode.
std::string blendModesFile() {
    const char* modes[] = {"Normal", "Multiply", "Screen", "Difference", "Exclusion", "Hue", "Luminosity", "ColorBurn"};
    const std::string group = "/Group << /S /Transparency /CS /DeviceRGB /I true >>";
    std::string states, content;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "/B" + std::to_string(i);
        const int x = 10 + (i % 4) * 100, y = 10 + (i / 4) * 110;
        states += name + " << /BM /" + modes[i] + " /ca 0.8 >> ";
        content += "0.9 0.5 0.1 rg " + std::to_string(x) + " " + std::to_string(y) + " 60 60 re f q " + name +
                   " gs 0.2 0.6 0.9 rg " + std::to_string(x + 25) + " " + std::to_string(y + 25) + " 60 60 re f Q ";
    }
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 220] " + group +
                 " /Contents 4 0 R /Resources << /XObject << /Fm 5 0 R >> >> >>";
    objects[4] = KPL::test::pdfStream("", "/Fm Do");
    objects[5] = KPL::test::pdfStream(
        "/Type /XObject /Subtype /Form /BBox [0 0 420 220] " + group + " /Resources << /ExtGState << " + states +
            ">> >>",
        content);
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

// Converted to DeviceCMYK and written by the PDF output, the page and its
// form keep blending in RGB: blend modes work on the colours of the group's
// space. When the groups followed their content into CMYK, gs drew the page
// at 21.9 dB of its source and this renderer at 22.4 dB.
TEST(TransformRender, BlendModesConvertedToCmykKeepTheirBlendingSpaces) {
    CScratch scratch;
    const std::string source = scratch.path("blend-modes.pdf");
    {
        std::ofstream out(source, std::ios::binary);
        out << blendModesFile();
    }
    shared_ptr<IColorConverterTransform> t = IColorConverterTransform::create(root(), nullptr);
    t->setTargetColorSpace(IDOMColorSpaceDeviceCMYK::create(f()));
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(source));
    ASSERT_TRUE(assembly);
    shared_ptr<IPage> page = assembly->getDocument(0)->getPage(0);
    const shared_ptr<IDOMFixedPage> original = page->getContent();
    CWalked w;
    CCaught e = caught([&] { w = walk(*t, original->cloneDeep(f())); });
    ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;
    ASSERT_TRUE(w.changed);
    ASSERT_TRUE(objectCast<IDOMFixedPage>(w.result));
    page->setContent(objectCast<IDOMFixedPage>(w.result));
    const std::string written = scratch.path("converted.pdf");
    e = caught([&] {
        IOutput::create(root(), eFormatPDF, nullptr)->writeAssemblyToFile(assembly, std::string_view(written));
    });
    ASSERT_EQ(e.code, 0) << e.place << ": " << e.text;

    const std::string qdf = scratch.path("converted-qdf.pdf");
    ASSERT_EQ(run({"qpdf", "--qdf", "--object-streams=disable", written, qdf}), 0)
        << "qpdf is needed (scripts/install-deps.sh installs it)";
    const std::string text = fileText(qdf);
    EXPECT_EQ(occurrences(text, "/CS /DeviceRGB"), 2u) << text;
    EXPECT_EQ(occurrences(text, "/CS /DeviceCMYK"), 0u);
    // The colours painted are the target's.
    EXPECT_EQ(occurrences(text, " rg\n"), 0u);
    EXPECT_GT(occurrences(text, " k\n"), 0u);

    const CImage peerBefore = gsPage(source, scratch.path("gs-source.ppm"), 72);
    const CImage peerAfter = gsPage(written, scratch.path("gs-converted.ppm"), 72);
    ASSERT_GT(peerBefore.width, 0u) << "gs is needed (scripts/install-deps.sh installs ghostscript)";
    const double peer = boxPSNR(peerBefore, peerAfter);
    EXPECT_GE(peer, 30.0);

    shared_ptr<IDocumentAssembly> back = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(written));
    ASSERT_TRUE(back);
    const shared_ptr<IDOMFixedPage> read = back->getDocument(0)->getPage(0)->getContent();
    ASSERT_TRUE(read);
    const double own = boxPSNR(render(original, areaOf(original), 72, 4), render(read, areaOf(original), 72, 4));
    EXPECT_GE(own, 28.0);
    std::printf("  gs: %.2f dB, this renderer: %.2f dB of the source\n", peer, own);
    RecordProperty("psnr-gs", std::to_string(peer));
    RecordProperty("psnr-own", std::to_string(own));
}

// --- ROP groups over what the page draws -------------------------------------

// A 200 x 200 point page of the content given, with resources and objects from 6 on.
std::string ropPageFile(const std::string& content, const std::string& resources,
                        const std::map<int, std::string>& extra = {}) {
    std::map<int, std::string> objects = extra;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    objects[3] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << " + resources +
                 " >> >>";
    objects[4] = KPL::test::pdfStream("", content);
    return KPL::test::pdfWithTable(objects, "/Root 1 0 R");
}

const char* const kAxialRgb =
    "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 180 0] /Function << /FunctionType 2 /Domain [0 1] "
    "/C0 [0 0.5 1] /C1 [1 0.8 0] /N 1 >> >>";

// The first path under a node, depth first.
shared_ptr<IDOMPathNode> firstPath(const shared_ptr<IDOMNode>& node) {
    if (shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(node)) return p;
    for (shared_ptr<IDOMNode> c = node ? node->getFirstChild() : nullptr; c; c = c->getNextSibling())
        if (shared_ptr<IDOMPathNode> p = firstPath(c)) return p;
    return nullptr;
}

struct CFlattened {
    shared_ptr<IDOMFixedPage> before, after;
    CRopFlattenerTransform::CStatistics statistics;
    CCaught error;
};

// The file's page, and a copy with a ROP group of the code over it flattened
// at the resolution; the group's source covers the page with the gray given,
// or is a copy of the page's first path beside it.
CFlattened flattenedOver(const std::string& file, int32_t code, double sourceGray, bool sourceIsFirstPath,
                         uint32_t dpi) {
    CFlattened out;
    CScratch scratch;
    const std::string path = scratch.path("rop.pdf");
    {
        std::ofstream o(path, std::ios::binary);
        o << file;
    }
    shared_ptr<IDocumentAssembly> assembly = IInput::create(root(), eFormatPDF, nullptr)->open(std::string_view(path));
    EXPECT_TRUE(assembly);
    if (!assembly) return out;
    out.before = assembly->getDocument(0)->getPage(0)->getContent();
    out.after = objectCast<IDOMFixedPage>(out.before->cloneDeep(f()));
    shared_ptr<IDOMNode> source, parent = out.after;
    if (sourceIsFirstPath) {
        // Beside the path, under the same transform.
        shared_ptr<IDOMPathNode> p = firstPath(out.after);
        EXPECT_TRUE(p && p->getParent());
        if (!p || !p->getParent()) return out;
        source = p->cloneDeep(f());
        parent = p->getParent();
    } else {
        source = IDOMPathNode::createFilled(
            f(), rect(0, 0, out.before->getWidth(), out.before->getHeight()),
            IDOMSolidColorBrush::create(
                f(), IDOMColor::createWith1Component(f(), IDOMColorSpaceDeviceGray::create(f()), 1.0, sourceGray), 1.0f),
            Matrix(), nullptr, 1.0f, kDOMBlendModeNormal, 0);
    }
    source->setProperty(DOMNames::RopSource, PValue(true));
    shared_ptr<IDOMGroup> group = IDOMGroup::create(f(), Matrix(), nullptr);
    group->setProperty(DOMNames::RopGroup, PValue(code));
    group->appendChild(source);
    parent->appendChild(group);
    shared_ptr<IRopFlattenerTransform> t = IRopFlattenerTransform::create(root(), nullptr);
    t->setResolution(dpi);
    out.error = caught([&] { walk(*t, out.after); });
    out.statistics = objectCast<CRopFlattenerTransform>(t)->getStatistics();
    return out;
}

// Each byte of a drawing through the raster operation with the source byte s
// (the pattern unused).
CImage throughRop(const CImage& d, int32_t code, uint8_t s) {
    CImage out = d;
    for (uint8_t& v : out.rgb) {
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b) {
            const int index = ((s >> b) & 1) * 2 + ((v >> b) & 1);
            r |= uint8_t(((code >> index) & 1) << b);
        }
        v = r;
    }
    return out;
}

// A ROP group that reads the destination sees the page as it draws:
// transparency groups, paths under opacity masks and soft-masked images
// painted with their transparency, and marks of brushes the raster-operation
// renderer does not take composited over what lies beneath them. Before, the
// backdrop walk painted them opaque (the 40 % red of the first page came out
// solid red, 11.4 dB) and a shading-filled wedge white over its box.
TEST(TransformRender, RopBackdropsHoldThePageAsItDraws) {
    const std::string shading = std::string("/Shading << /Sh ") + kAxialRgb + " >>";
    std::string wedges;
    for (int i = 0; i < 6; ++i) {
        wedges += "100 100 m ";
        for (int k = 0; k <= 6; ++k) {
            const double a = (i * 60 + k * 10) * M_PI / 180;
            wedges += std::to_string(100 + 80 * std::cos(a)) + " " + std::to_string(100 + 80 * std::sin(a)) + " l ";
        }
        wedges += "h f* ";
    }
    struct Case {
        const char* name;
        std::string file;
    };
    const Case cases[] = {
        {"a transparency group at 40 %",
         ropPageFile("0 0 1 rg 10 10 80 80 re f q /A gs /Fm Do Q q 110 110 80 80 re W n /Sh sh Q",
                     "/ExtGState << /A << /ca 0.4 >> >> /XObject << /Fm 6 0 R >> " + shading,
                     {{6, KPL::test::pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
                                               "/Group << /S /Transparency >>",
                                               "1 0 0 rg 40 40 120 120 re f")}})},
        {"a path under an opacity mask",
         ropPageFile("0 0 1 rg 10 10 80 80 re f q /M gs 0 0.6 0 rg 30 30 140 140 re f Q",
                     "/ExtGState << /M << /SMask << /S /Luminosity /G 6 0 R >> >> >>",
                     {{6, KPL::test::pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] "
                                               "/Group << /S /Transparency /CS /DeviceGray >>",
                                               "0.5 g 0 0 200 200 re f 1 g 60 60 60 60 re f")}})},
        {"a soft-masked image",
         ropPageFile("0 0 1 rg 10 10 80 80 re f q 140 0 0 140 30 30 cm /Im Do Q", "/XObject << /Im 6 0 R >>",
                     {{6, KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                               "/DeviceRGB /BitsPerComponent 8 /SMask 7 0 R /Filter /ASCIIHexDecode",
                                               "ff0000 00c000 ffc000 8000ff>")},
                      {7, KPL::test::pdfStream("/Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                               "/DeviceGray /BitsPerComponent 8 /Filter /ASCIIHexDecode",
                                               "ff 80 40 c0>")}})},
        {"six wedges of a shading pattern filled even-odd",
         ropPageFile("0 0 1 rg 10 10 80 80 re f /Pattern cs /P scn " + wedges,
                     std::string("/Pattern << /P << /PatternType 2 /Shading ") + kAxialRgb + " >> >>")},
    };
    const struct {
        int32_t code;
        uint8_t source;
    } codes[] = {{0xAA, 0}, {0x88, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& code : codes) {
            SCOPED_TRACE(code.code);
            const CFlattened r = flattenedOver(c.file, code.code, code.source / 255.0, false, 144);
            ASSERT_EQ(r.error.code, 0) << r.error.place << ": " << r.error.text;
            ASSERT_TRUE(r.before && r.after);
            EXPECT_TRUE(r.statistics.colour);
            const CImage before = render(r.before, areaOf(r.before), 72, 4);
            const CImage after = render(r.after, areaOf(r.after), 72, 4);
            const double psnr = boxPSNR(throughRop(before, code.code, code.source), after);
            EXPECT_GE(psnr, 35.0);
            std::printf("  %s, %02X: %.2f dB\n", c.name, unsigned(code.code), psnr);
        }
    }
    // Where the 40 % red lies over the blue at (50, 50) pt, and over white at (150, 150) pt.
    const CFlattened r = flattenedOver(cases[0].file, 0xAA, 0, false, 144);
    ASSERT_EQ(r.error.code, 0) << r.error.text;
    const CImage after = render(r.after, areaOf(r.after), 72, 4);
    auto pixel = [&](int x, int y) {
        const size_t at = (size_t(200 - y) * after.width + size_t(x)) * 3;
        return std::vector<int>{after.rgb[at], after.rgb[at + 1], after.rgb[at + 2]};
    };
    const std::vector<int> overBlue = pixel(50, 50), overWhite = pixel(100, 140);
    const int wantBlue[3] = {102, 0, 153}, wantWhite[3] = {255, 153, 153};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(overBlue[k], wantBlue[k], 8) << k;
        EXPECT_NEAR(overWhite[k], wantWhite[k], 8) << k;
    }
}

// A page coloured only by a shading is flattened in RGB: the gray scanner
// sees the shading's colour space (before, the page came out gray, 18.8 dB).
// A gray shading still takes the gray road.
TEST(TransformRender, ShadingPagesKeepTheirColoursUnderRopGroups) {
    const std::string gray =
        "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [20 0 180 0] /Function << /FunctionType 2 /Domain [0 1] "
        "/C0 [0.2] /C1 [0.9] /N 1 >> >>";
    auto file = [](const std::string& shadingDictionary) {
        return ropPageFile("/Pattern cs /P0 scn 20 20 m 180 20 l 100 180 l h f",
                           "/Pattern << /P0 << /PatternType 2 /Shading " + shadingDictionary + " >> >>");
    };
    struct Case {
        const char* name;
        std::string file;
        int32_t code;
        bool colour;
    };
    const Case cases[] = {
        {"an RGB shading under 0xAA", file(kAxialRgb), 0xAA, true},
        {"an RGB shading under 0xCC", file(kAxialRgb), 0xCC, true},
        {"a gray shading under 0xAA", file(gray), 0xAA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CFlattened r = flattenedOver(c.file, c.code, 0, c.code == 0xCC, 144);
        ASSERT_EQ(r.error.code, 0) << r.error.place << ": " << r.error.text;
        EXPECT_EQ(r.statistics.colour, c.colour);
        const double psnr = boxPSNR(render(r.before, areaOf(r.before), 72, 4), render(r.after, areaOf(r.after), 72, 4));
        EXPECT_GE(psnr, 35.0);
        std::printf("  %s: %.2f dB\n", c.name, psnr);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
