// Pages of the constructs plotting and slide packages write (an image under a
// soft-mask ramp, spot colours named Red, Green and Blue, a luminosity mask of
// a shading over a fill and over text, a pattern cell stroked at an alpha, a
// group of constant alpha over a shading, a stencil-masked image at an alpha,
// a function-based shading seen through a disc) through the interpreter's render
// jobs: renderPageToBuffer against the GPU renderer and the peer (gs), and
// renderAntiAliasedPage at factor 4 against both anti-aliased, at 150 dpi,
// box-4 PSNR. The spot colours are checked for their alternates' colours too.
// Then the pages of soft-masked fills and fadings, of their own sizes, the
// same way; and those pages written under PDF/A-1b and PDF1.3 against
// pdftoppm of the source.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bandpage.h"
#include "boxpsnr.h"
#include "constructfixtures.h"
#include "dlist.h"
#include "peerpage.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "dompage.h"
#include "kplimageframe.h"
#include "renderspec.h"
#include "tulninstanceimpl.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "vornrenderer.h"

namespace {

namespace fs = std::filesystem;
using KPL::shared_ptr;

[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

constexpr uint32_t kResolution = 150;
constexpr double kTarget = 30.0;
// The hexagon pattern: the GPU renderer places the pattern's cells a pixel
// apart from gs (28.8 dB between them at 4 x 4), where the render job keeps
// to gs (36.2 dB); against the GPU renderer the job is held a little under
// its 29.4 dB.
constexpr double kPatternGpuFloor = 29.0;

fs::path tempFile(const std::string& name) {
    return fs::temp_directory_path() / ("orvo-constructs-" + std::to_string(::getpid()) + "-" + name);
}

class RenderConstructs : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        s_root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        s_gpu = TulnOrvo::IVornRenderer::create(s_root, -1);
        s_instance = KPL::CTulnInstance::create(s_root);
        s_instance->beginRenderJob();
    }
    static void TearDownTestSuite() {
        if (s_instance) s_instance->endJob();
        // Kept until the instance ends: its image cache may still read them.
        for (const fs::path& p : s_files) fs::remove(p);
        s_files.clear();
        for (const fs::path& p : s_dirs) fs::remove_all(p);
        s_dirs.clear();
        s_instance = nullptr;
        s_gpu = nullptr;
        s_root = nullptr;
    }

    // The page's size in pixels at the test's resolution (DOM units are 1/96 inch).
    static void sizeOf(const shared_ptr<KPL::IDOMFixedPage>& content, uint32_t& w, uint32_t& h) {
        w = uint32_t(content->getWidth() / 96.0 * kResolution + 0.5);
        h = uint32_t(content->getHeight() / 96.0 * kResolution + 0.5);
    }

    std::vector<uint8_t> gpuPixels(const shared_ptr<KPL::IDOMFixedPage>& content, uint8_t factor) {
        uint32_t w = 0, h = 0;
        sizeOf(content, w, h);
        TulnOrvo::CFrameBufferRenderSpec spec;
        spec.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(s_root.get());
        spec.width = w;
        spec.height = h;
        spec.depth = 8;
        spec.antiAliasFactor = factor;
        spec.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
        std::vector<uint8_t> out(size_t(w) * h * 3, 0);
        spec.buffer = out.data();
        spec.rowStride = int32_t(w * 3);
        s_gpu->render(content, spec);
        return out;
    }

    std::vector<uint8_t> antiAliasedPixels(const shared_ptr<KPL::IDOMFixedPage>& content) {
        uint32_t w = 0, h = 0;
        sizeOf(content, w, h);
        shared_ptr<KPL::IDOMImage> image;
        s_instance->renderAntiAliasedPage(nullptr, content, image, kResolution, 3, false, false);
        std::vector<uint8_t> out;
        if (!image) return out;
        shared_ptr<KPL::IImageFrame> frame = image->getImageFrame(s_root.get());
        if (!frame || frame->getWidth() != w || frame->getHeight() != h || frame->getNumChannels() != 3) return out;
        out.resize(size_t(w) * h * 3);
        for (uint32_t y = 0; y < h; ++y) frame->readScanLine(out.data() + size_t(y) * w * 3, w * 3);
        return out;
    }

    // Last: the render fits the page in place.
    std::vector<uint8_t> bufferPixels(const shared_ptr<KPL::IDOMFixedPage>& content) {
        uint32_t w = 0, h = 0;
        sizeOf(content, w, h);
        std::vector<uint8_t> out(size_t(w) * h * 3, 0);
        s_instance->renderPageToBuffer(nullptr, content, KPL::IDOMColorSpaceDeviceRGB::create(s_root.get()),
                                       out.data(), w * 3, 3, false, w, h, false, false, false, nullptr, 0);
        return out;
    }

    struct Scores {
        double gpu, peer, gpuSmooth, peerSmooth;
        std::vector<uint8_t> plain, smooth, gpuSmoothPixels;
        std::string peerImage, peerSmoothImage;
        uint32_t width, height;
    };
    // The fixture through both render jobs, beside the GPU renderer and the peer.
    Scores scoresOf(const std::string& name);
    // Page `page` (from 0) of the file the same way.
    Scores scoresOfFile(const fs::path& path, uint32_t page, const std::string& label);

    static shared_ptr<TulnOrvo::ITulnOrvo> s_root;
    static shared_ptr<TulnOrvo::IVornRenderer> s_gpu;
    static shared_ptr<KPL::CTulnInstance> s_instance;
    static std::vector<fs::path> s_files, s_dirs;
};

shared_ptr<TulnOrvo::ITulnOrvo> RenderConstructs::s_root;
shared_ptr<TulnOrvo::IVornRenderer> RenderConstructs::s_gpu;
shared_ptr<KPL::CTulnInstance> RenderConstructs::s_instance;
std::vector<fs::path> RenderConstructs::s_files, RenderConstructs::s_dirs;

double against(const std::vector<uint8_t>& ours, uint32_t w, uint32_t h, const std::string& other) {
    const rastertest::Comparison c = rastertest::compareImages(rastertest::ppmOf(w, h, ours), other);
    EXPECT_EQ(c.error, "");
    return c.psnrBoxed;
}

RenderConstructs::Scores RenderConstructs::scoresOf(const std::string& name) {
    const std::string pdf = pdftest::constructFixture(name);
    EXPECT_FALSE(pdf.empty()) << "the fixture could not be made (its font comes from scripts/install-deps.sh)";
    if (pdf.empty()) return Scores{};
    const fs::path path = tempFile(name + ".pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    s_files.push_back(path);
    return scoresOfFile(path, 0, name);
}

RenderConstructs::Scores RenderConstructs::scoresOfFile(const fs::path& path, uint32_t pageIndex,
                                                        const std::string& name) {
    Scores out{};
    out.peerImage = orvotest::peerPage(path.string(), kResolution, pageIndex);
    out.peerSmoothImage = orvotest::peerPage(path.string(), kResolution, pageIndex, true);
    EXPECT_FALSE(out.peerImage.empty() || out.peerSmoothImage.empty())
        << "the peer (gs, scripts/install-deps.sh) did not render the page";

    shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(s_root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(path.string()));
    EXPECT_TRUE(assembly);
    if (!assembly) return out;
    shared_ptr<TulnOrvo::IPage> page = assembly->getDocument(0)->getPage(pageIndex);
    shared_ptr<KPL::IDOMFixedPage> content = page ? page->getContent() : nullptr;
    EXPECT_TRUE(content);
    if (!content) return out;
    sizeOf(content, out.width, out.height);
    const uint32_t w = out.width, h = out.height;
    const std::vector<uint8_t> gpu = gpuPixels(content, 1), gpuSmooth = gpuPixels(content, 4);
    out.gpuSmoothPixels = gpuSmooth;
    out.smooth = antiAliasedPixels(content);
    EXPECT_FALSE(out.smooth.empty());
    out.plain = bufferPixels(content);
    page->releaseContent();
    if (out.smooth.empty()) return out;

    out.gpu = against(out.plain, w, h, rastertest::ppmOf(w, h, gpu));
    out.peer = against(out.plain, w, h, out.peerImage);
    out.gpuSmooth = against(out.smooth, w, h, rastertest::ppmOf(w, h, gpuSmooth));
    out.peerSmooth = against(out.smooth, w, h, out.peerSmoothImage);
    std::printf("%s: renderPageToBuffer against the GPU renderer %.2f dB, the peer %.2f dB; renderAntiAliasedPage "
                "against the GPU renderer %.2f dB, the peer %.2f dB (4 x 4 box)\n",
                name.c_str(), out.gpu, out.peer, out.gpuSmooth, out.peerSmooth);
    return out;
}

TEST_P(RenderConstructs, RenderJobsAgainstTheGpuRendererAndThePeer) {
    ASSERT_TRUE(s_gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    const Scores sc = scoresOf(GetParam());
    ASSERT_FALSE(sc.smooth.empty());
    const std::vector<uint8_t>& plain = sc.plain;
    const std::vector<uint8_t>& smooth = sc.smooth;
    const uint32_t kSide = sc.width;
    EXPECT_GE(sc.gpu, GetParam() == "stroke-alpha-pattern" ? kPatternGpuFloor : kTarget);
    EXPECT_GE(sc.peer, kTarget);
    EXPECT_GE(sc.gpuSmooth, kTarget);
    EXPECT_GE(sc.peerSmooth, kTarget);

    if (GetParam() == "rgb-named-spots") {
        // The alternates at full and half tint, not the device's own colorants.
        struct Probe {
            uint32_t x, y;
            int r, g, b;
        } probes[] = {{80, 50, 128, 128, 0}, {220, 50, 191, 191, 128}, {80, 150, 0, 0, 128},
                      {80, 250, 255, 140, 0}};
        for (const std::vector<uint8_t>* pixels : {&plain, &smooth})
            for (const Probe& q : probes) {
                const uint8_t* px = pixels->data() + (size_t(q.y) * kSide + q.x) * 3;
                EXPECT_NEAR(px[0], q.r, 3) << q.x << "," << q.y;
                EXPECT_NEAR(px[1], q.g, 3) << q.x << "," << q.y;
                EXPECT_NEAR(px[2], q.b, 3) << q.x << "," << q.y;
            }
    }
}

// The pixels of a peer's PPM (8-bit RGB, comment lines allowed in the
// header) when it is w x h, or none.
std::vector<uint8_t> ppmPixels(const std::string& ppm, uint32_t w, uint32_t h) {
    std::istringstream in(ppm);
    std::string magic;
    in >> magic;
    uint32_t fields[3] = {};
    for (uint32_t& f : fields) {
        while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
        in >> f;
    }
    in.get();
    const size_t at = size_t(in.tellg()), bytes = size_t(w) * h * 3;
    if (!in || magic != "P6" || fields[0] != w || fields[1] != h || fields[2] != 255 || ppm.size() < at + bytes)
        return {};
    return std::vector<uint8_t>(ppm.begin() + std::ptrdiff_t(at), ppm.begin() + std::ptrdiff_t(at + bytes));
}

class RenderFadings : public RenderConstructs {};

// Soft-masked fills and fadings, each page held to both the GPU renderer and
// the peer. The title bar's strip is 6 pixel rows of a page of 567: its
// rows are held to the peer's too (anti-aliased, to the GPU renderer's: the
// peer does not smooth a shading's clip), so that a lost or miscoloured
// strip shows.
TEST_P(RenderFadings, RenderJobsAgainstTheGpuRendererAndThePeer) {
    ASSERT_TRUE(s_gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    const Scores sc = scoresOf(GetParam());
    ASSERT_FALSE(sc.smooth.empty());
    EXPECT_GE(sc.gpu, kTarget);
    EXPECT_GE(sc.peer, kTarget);
    EXPECT_GE(sc.gpuSmooth, kTarget);
    EXPECT_GE(sc.peerSmooth, kTarget);
    if (sc.height != 567) return;
    const uint32_t w = sc.width;
    const std::vector<uint8_t> peer = ppmPixels(sc.peerImage, w, sc.height);
    ASSERT_FALSE(peer.empty()) << "the peer's page is not " << w << " x " << sc.height;
    // Rows 40 to 63, where the fill and the shading meet (and, apart, the shading's rows).
    const uint32_t top = GetParam() == "shading-apart-from-masked-fill" ? 140 : 40, rows = 24;
    auto strip = [&](const std::vector<uint8_t>& px) {
        return std::vector<uint8_t>(px.begin() + std::ptrdiff_t(size_t(top) * w * 3),
                                    px.begin() + std::ptrdiff_t(size_t(top + rows) * w * 3));
    };
    const double p = orvotest::boxAveragePsnr(strip(sc.plain), strip(peer), w, rows, 3),
                 pa = orvotest::boxAveragePsnr(strip(sc.smooth), strip(sc.gpuSmoothPixels), w, rows, 3);
    std::printf("%s: rows %u to %u: renderPageToBuffer against the peer %.2f dB, renderAntiAliasedPage against the "
                "GPU renderer %.2f dB\n",
                GetParam().c_str(), top, top + rows - 1, p, pa);
    EXPECT_GE(p, kTarget);
    EXPECT_GE(pa, kTarget);
}

// The file rendered by pdftoppm at the test's resolution, or "".
std::string pdftoppmPage(const std::string& path, int page = 1) {
    const std::string stem = tempFile("pdftoppm").string();
    const std::string command = "pdftoppm -r " + std::to_string(kResolution) + " -f " + std::to_string(page) + " -l " +
                                std::to_string(page) + " -singlefile '" + path + "' '" + stem + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(stem + ".ppm", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(stem + ".ppm");
    return s.str();
}

// The file written through the PDF output under the preset, against the
// source (pdftoppm on both, the given page): the boxed PSNR.
void writtenAgainstSource(const std::string& label, const fs::path& source, const char* preset, int page = 1) {
    SCOPED_TRACE(label + " " + preset);
    const fs::path written = tempFile("written.pdf");
    {
        shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(source.string()));
        ASSERT_TRUE(assembly);
        shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, TulnOrvo::eFormatPDF, nullptr);
        output->setPreset(preset);
        output->writeAssemblyToFile(assembly, std::string_view(written.string()));
    }
    const std::string before = pdftoppmPage(source.string(), page), after = pdftoppmPage(written.string(), page);
    fs::remove(written);
    ASSERT_FALSE(before.empty() || after.empty()) << "pdftoppm (scripts/install-deps.sh) did not render a page";
    const rastertest::Comparison c = rastertest::compareImages(after, before);
    ASSERT_EQ(c.error, "");
    std::printf("%s under %s: against the source %.2f dB (pdftoppm, 4 x 4 box)\n", label.c_str(), preset,
                c.psnrBoxed);
    EXPECT_GE(c.psnrBoxed, kTarget);
}

void writtenAgainstSource(const std::string& name, const char* preset) {
    const fs::path source = tempFile(name + ".pdf");
    std::ofstream(source, std::ios::binary) << pdftest::constructFixture(name);
    writtenAgainstSource(name, source, preset);
    fs::remove(source);
}

// Outputs without transparency flatten the page through the renderer
// transform: the soft-mask ramp and the luminosity masks written under
// PDF1.3 and PDF/A-1b draw as the source does (pdftoppm on both).
class RenderConstructsFlattened : public testing::TestWithParam<std::string> {};

TEST_P(RenderConstructsFlattened, PresetsWithoutTransparencyKeepTheSoftMasks) {
    for (const char* preset : {"PDF/A-1b", "PDF1.3"}) writtenAgainstSource(GetParam(), preset);
}

// Outputs that keep transparency write the masks as soft masks of their own:
// they draw as the source does too.
TEST_P(RenderConstructsFlattened, PresetsWithTransparencyWriteTheSoftMasks) {
    for (const char* preset : {"Preserve", "PDF/A-2b"}) writtenAgainstSource(GetParam(), preset);
}

std::vector<std::string> namesOf(const std::vector<pdftest::ConstructFixture>& fixtures) {
    std::vector<std::string> names;
    for (const pdftest::ConstructFixture& f : fixtures) names.push_back(f.name);
    return names;
}

std::string testName(const testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// Pages pdflatex makes of a beamer talk whose blocks are shadowed (each
// shadow a fading of luminosity-masked fills under the block's title-bar
// shading) and of a TikZ picture with a text fading after a gray fill
// elsewhere, through both render jobs, held to the GPU renderer (texlive,
// scripts/install-deps.sh). pdftex sets black again after each fill, so the
// fading's own page does not lean on its backdrop: the built fading pages
// above do.
class RenderTexPages : public RenderConstructs {};

const char* const kTalk = R"(\documentclass{beamer}
\usetheme{Warsaw}
\setbeamertemplate{blocks}[rounded][shadow=true]
\title{Shadowed blocks}
\author{A. Speaker}
\begin{document}
\begin{frame}\titlepage\end{frame}
\begin{frame}{A frame with blocks}
\begin{block}{A block}Some text in a block.\end{block}
\begin{alertblock}{An alert}Something to watch.\end{alertblock}
\begin{exampleblock}{An example}An example block.\end{exampleblock}
\end{frame}
\end{document}
)";

const char* const kFading = R"(\documentclass{article}
\usepackage[paperwidth=7cm,paperheight=4.5cm,margin=0.5cm]{geometry}
\usepackage{tikz}
\usetikzlibrary{fadings}
\setlength{\parindent}{0pt}
\pagestyle{empty}
\begin{tikzfadingfrompicture}[name=tikz]
\node [text=transparent!20, scale=2.5] {\bfseries \Huge TikZ};
\end{tikzfadingfrompicture}
\begin{document}
\begin{tikzpicture}
\fill[red!40] (0,-1.5) rectangle (1,1.5);
\fill[black!20] (2.2,1.2) rectangle (2.6,1.6);
\shade[path fading=tikz, fit fading=false, left color=blue, right color=black] (-2,-1) rectangle (2,1);
\end{tikzpicture}
\end{document}
)";

// The PDF pdflatex makes of the source, or "" (the log is printed).
fs::path latexPdf(const std::string& stem, const char* source) {
    const fs::path dir = tempFile(stem);
    fs::create_directories(dir);
    std::ofstream(dir / (stem + ".tex")) << source;
    const std::string command = "cd '" + dir.string() + "' && pdflatex -interaction=batchmode -halt-on-error " + stem +
                                ".tex >/dev/null 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0 || !fs::exists(dir / (stem + ".pdf"))) {
        std::ifstream log(dir / (stem + ".log"));
        std::printf("pdflatex failed for %s:\n%s\n", stem.c_str(),
                    std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()).c_str());
        return {};
    }
    return dir / (stem + ".pdf");
}

TEST_F(RenderTexPages, BeamerBlocksAndATextFadingAgainstTheGpuRenderer) {
    ASSERT_TRUE(s_gpu) << "no Vulkan device (Mesa's CPU device, scripts/install-deps.sh)";
    const struct Doc {
        const char* stem;
        const char* source;
        uint32_t pages;
    } docs[] = {{"talk", kTalk, 2}, {"fading", kFading, 1}};
    for (const Doc& d : docs) {
        const fs::path pdf = latexPdf(d.stem, d.source);
        ASSERT_FALSE(pdf.empty()) << "pdflatex (texlive-latex-recommended, texlive-pictures; scripts/install-deps.sh)";
        s_dirs.push_back(pdf.parent_path());
        for (uint32_t p = 0; p < d.pages; ++p) {
            SCOPED_TRACE(std::string(d.stem) + " page " + std::to_string(p + 1));
            const Scores sc = scoresOfFile(pdf, p, std::string(d.stem) + " page " + std::to_string(p + 1));
            ASSERT_FALSE(sc.smooth.empty());
            EXPECT_GE(sc.gpu, kTarget);
            EXPECT_GE(sc.gpuSmooth, kTarget);
        }
    }
}

// The same pages written through the PDF output, with their masks kept as
// soft masks (Preserve) and flattened (PDF/A-1b), against pdftoppm of the source.
TEST_F(RenderTexPages, BeamerBlocksAndATextFadingWrittenThroughThePdfOutput) {
    const struct Doc {
        const char* stem;
        const char* source;
        int pages;
    } docs[] = {{"talk", kTalk, 2}, {"fading", kFading, 1}};
    for (const Doc& d : docs) {
        const fs::path pdf = latexPdf(std::string(d.stem) + "-written", d.source);
        ASSERT_FALSE(pdf.empty()) << "pdflatex (texlive-latex-recommended, texlive-pictures; scripts/install-deps.sh)";
        s_dirs.push_back(pdf.parent_path());
        for (int p = 1; p <= d.pages; ++p)
            for (const char* preset : {"Preserve", "PDF/A-1b"})
                writtenAgainstSource(std::string(d.stem) + " page " + std::to_string(p), pdf, preset, p);
    }
}

// Image rows the display list does not read (nor the colour converter
// convert) because they cannot reach the band, and rows the converter keeps
// from the band before, leave every page as it was:
// the suite's first pages (up to tabloid size) and the pages of
// photographs, of a scanned ICC
// gray image, of a 1-bit Indexed image, of a shading under a clip (an image
// with a stencil mask) and of images under stencil masks of other sizes
// (one turned) through both render jobs, with the rows culled
// and with every row read and converted in every band, are the same bytes.
class RenderRowCulling : public RenderConstructs {
protected:
    bool renderBothWays(const std::string& name, const char* suffix, void (*setting)(bool),
                        std::vector<uint8_t> (&renders)[2][2]);
};

// The suite's files and the built pages (by name), one case each.
std::vector<std::string> cullingPages() {
    std::vector<std::string> pages;
    for (const auto& e : fs::directory_iterator(std::string(ORVO_TESTFILES_DIR) + "/pdf-suite"))
        if (e.path().extension() == ".pdf") pages.push_back(e.path().stem().string());
    std::sort(pages.begin(), pages.end());
    for (const char* name : {"icc-photographs", "scanned-gray", "indexed-bitmap", "hexagon-pattern",
                             "stencil-masked-images", "function-shadings"})
        pages.push_back(name);
    return pages;
}

std::string builtPage(const std::string& name) {
    if (name == "icc-photographs") return pdftest::fourPhotographsPage();
    if (name == "scanned-gray") return pdftest::scannedGrayPage();
    if (name == "indexed-bitmap") return pdftest::indexedBitmapPage();
    if (name == "hexagon-pattern") return pdftest::hexagonPatternPage();
    if (name == "stencil-masked-images") return pdftest::stencilMaskedImagesPage();
    if (name == "function-shadings") return pdftest::functionShadingsPage();
    return "";
}

// Renders the construct's page (its suite file, or the page built and
// written as <name><suffix>.pdf) through both render jobs with a display-list
// setting on and then off, and leaves it on; false for pages above tabloid
// size: the poster of 4280 x 2707 points takes a minute anti-aliased so.
bool RenderRowCulling::renderBothWays(const std::string& name, const char* suffix, void (*setting)(bool),
                                      std::vector<uint8_t> (&renders)[2][2]) {
    std::string file = std::string(ORVO_TESTFILES_DIR) + "/pdf-suite/" + name + ".pdf";
    if (!fs::exists(file)) {
        const std::string pdf = builtPage(name);
        if (pdf.empty()) {
            ADD_FAILURE() << name << " (icc-profiles-free, scripts/install-deps.sh)";
            return false;
        }
        const fs::path path = tempFile(name + suffix + ".pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        s_files.push_back(path);
        file = path.string();
    }
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
        TulnOrvo::IInput::create(s_root, TulnOrvo::eFormatPDF, nullptr)->open(std::string_view(file));
    if (!assembly) {
        ADD_FAILURE() << "cannot open " << file;
        return false;
    }
    shared_ptr<TulnOrvo::IPage> page = assembly->getDocument(0)->getPage(0);
    {
        shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
        const bool large = content->getWidth() > 17 * 96 || content->getHeight() > 17 * 96;
        page->releaseContent();
        if (large) return false;
    }
    for (int k = 0; k < 2; ++k) {
        setting(k == 0);
        renders[k][0] = bufferPixels(page->getContent());
        page->releaseContent();
        renders[k][1] = antiAliasedPixels(page->getContent());
        page->releaseContent();
    }
    setting(true);
    return true;
}

TEST_P(RenderRowCulling, PagesAreTheSameWithEveryRowRead) {
    std::vector<uint8_t> renders[2][2];
    if (!renderBothWays(GetParam(), "", dlistSetIndexUsed, renders)) return;
    ASSERT_FALSE(renders[0][1].empty());
    EXPECT_TRUE(renders[0][0] == renders[1][0]) << "renderPageToBuffer";
    EXPECT_TRUE(renders[0][1] == renders[1][1]) << "renderAntiAliasedPage";
}

// Image rows culled by the box of the outline within the clip, mapped back
// through the image matrix (one row more each side, two when interpolated;
// images of samples or of a mask alone only), paint the pages culled by the
// rows each row's footprint meets: the same pages through both render jobs.
void cullByFootprint(bool on) { dlistSetRowCullingByBox(!on); }
TEST_P(RenderRowCulling, PagesAreTheSameCulledByTheOutlinesBox) {
    std::vector<uint8_t> renders[2][2];
    if (!renderBothWays(GetParam(), "-box", cullByFootprint, renders)) return;
    ASSERT_FALSE(renders[0][1].empty());
    EXPECT_TRUE(renders[0][0] == renders[1][0]) << "renderPageToBuffer";
    EXPECT_TRUE(renders[0][1] == renders[1][1]) << "renderAntiAliasedPage";
}

// A function-based shading's rows made again at each playback from the
// triangles the page list keeps, instead of stored and read back, are the
// bytes stored rows give: the same pages through both render jobs with
// every image's rows stored.
TEST_P(RenderRowCulling, PagesAreTheSameWithEveryImageRowStored) {
    std::vector<uint8_t> renders[2][2];
    if (!renderBothWays(GetParam(), "-stored", dlistSetRowSources, renders)) return;
    ASSERT_FALSE(renders[0][1].empty());
    EXPECT_TRUE(renders[0][0] == renders[1][0]) << "renderPageToBuffer";
    EXPECT_TRUE(renders[0][1] == renders[1][1]) << "renderAntiAliasedPage";
}

// The rows of a kept shading that go straight to the page device as cells,
// where the chain would only pass them on, are the bytes the chain paints:
// the same pages through both render jobs with every row sent down the
// chain. On the hexagon page (TikZ's fills over a function-based shading)
// the road is taken, and with it off no row goes so.
int64_t s_cellsRows[3];
int s_cellsCalls;
void cellsRoadCounted(bool on) {
    if (s_cellsCalls < 3) s_cellsRows[s_cellsCalls++] = dlistCellsRows();
    dlistSetCellsRoad(on);
}

TEST_P(RenderRowCulling, PagesAreTheSameWithEveryRowThroughTheChain) {
    std::vector<uint8_t> renders[2][2];
    s_cellsCalls = 0;
    if (!renderBothWays(GetParam(), "-chain", cellsRoadCounted, renders)) return;
    ASSERT_FALSE(renders[0][1].empty());
    EXPECT_TRUE(renders[0][0] == renders[1][0]) << "renderPageToBuffer";
    EXPECT_TRUE(renders[0][1] == renders[1][1]) << "renderAntiAliasedPage";
    ASSERT_EQ(s_cellsCalls, 3);
    EXPECT_EQ(s_cellsRows[2], s_cellsRows[1]) << "rows went straight with the road off";
    if (GetParam() == "hexagon-pattern")
        EXPECT_GT(s_cellsRows[1] - s_cellsRows[0], 100) << "the shading's rows went down the chain";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RenderConstructs, testing::ValuesIn(namesOf(pdftest::constructFixtures())), testName);
INSTANTIATE_TEST_SUITE_P(Fixtures, RenderFadings, testing::ValuesIn(namesOf(pdftest::fadingFixtures())), testName);
INSTANTIATE_TEST_SUITE_P(Pages, RenderRowCulling, testing::ValuesIn(cullingPages()), testName);

std::vector<std::string> flattenedNames() {
    std::vector<std::string> names = {"smask-ramp-image", "luminosity-shading-mask"};
    for (const pdftest::ConstructFixture& f : pdftest::fadingFixtures()) names.push_back(f.name);
    return names;
}
INSTANTIATE_TEST_SUITE_P(Fixtures, RenderConstructsFlattened, testing::ValuesIn(flattenedNames()), testName);

}  // namespace
