// Each appearance form of the generated file of every subtype (and of the
// generated form file's widgets), drawn alone
// by the GPU renderer (Mesa's CPU device) into its annotation's rectangle at
// 150 dpi, against pdftoppm's rendering of the same file inside that
// rectangle: at least 30 dB PSNR. pdftoppm draws the state "AS" names, so the
// check box's other state comes from a copy of the file with "AS" switched.
// pdftoppm snaps the edges of rectangles to whole pixels: the check boxes'
// and radio buttons' squares fall short of 30 dB against it. They are held to
// 30 dB against gs as well (anti-aliased as this renderer is), which is as far
// from pdftoppm on them as this renderer is: the form file's, and the
// annotated file's lone check box in a copy whose form lists it (gs draws
// only the widgets of a form).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "annotatedfile.h"
#include "formfile.h"
#include "domcolorspace.h"
#include "domform.h"
#include "dompage.h"
#include "pdfin.h"
#include "renderspec.h"
#include "tulnorvo.h"
#include "vulkanrender.h"

namespace {

[[maybe_unused]] void* const g_cpuDriver = dlopen(ORVO_TEST_CPU_DRIVER, RTLD_NOW | RTLD_NODELETE);

namespace fs = std::filesystem;
using KPL::shared_ptr;

constexpr double kResolution = 150.0;
constexpr double kMinimumPSNR = 30.0;
constexpr double kPageWidth = 612.0, kPageHeight = 792.0;  // the generated media box
constexpr double kBoxSide = 20.0;      // every appearance's box is [0 0 20 20]

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// A binary PPM of 8-bit samples, as pdftoppm writes it; empty when it is not one.
Picture readPPM(const std::string& path) {
    Picture p;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    uint32_t fields[3] = {0, 0, 0};
    if (!(in >> magic) || magic != "P6") return {};
    // gs writes a comment line after the magic number.
    for (uint32_t& field : fields) {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        if (!(in >> field)) return {};
    }
    p.width = fields[0];
    p.height = fields[1];
    if (fields[2] != 255 || p.width > 4096 || p.height > 4096) return {};
    in.get();
    p.rgb.resize(size_t(p.width) * p.height * 3);
    if (!in.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()))) return {};
    return p;
}

// PSNR after 4 x 4 box averaging, as the project's peer check measures it:
// the peers snap thin strokes and rectangle edges to whole pixels, which
// plain PSNR counts as whole rows wrong. Partial blocks at the right and
// bottom are left out.
double boxPSNR(const Picture& a, const Picture& b) {
    constexpr uint32_t k = 4;
    double sum = 0;
    size_t count = 0;
    for (uint32_t by = 0; by + k <= a.height; by += k)
        for (uint32_t bx = 0; bx + k <= a.width; bx += k)
            for (uint32_t c = 0; c < 3; ++c) {
                double sa = 0, sb = 0;
                for (uint32_t y = by; y < by + k; ++y)
                    for (uint32_t x = bx; x < bx + k; ++x) {
                        sa += a.rgb[(size_t(y) * a.width + x) * 3 + c];
                        sb += b.rgb[(size_t(y) * b.width + x) * 3 + c];
                    }
                const double d = (sa - sb) / (k * k);
                sum += d * d;
                ++count;
            }
    if (count == 0) return 0;
    const double mse = sum / double(count);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The part (x, y, w, h) of a picture; empty when it does not lie inside.
Picture crop(const Picture& p, int32_t x, int32_t y, int32_t w, int32_t h) {
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || uint32_t(x + w) > p.width || uint32_t(y + h) > p.height) return {};
    Picture out;
    out.width = uint32_t(w);
    out.height = uint32_t(h);
    out.rgb.resize(size_t(w) * h * 3);
    for (int32_t row = 0; row < h; ++row)
        std::copy_n(p.rgb.begin() + (size_t(y + row) * p.width + size_t(x)) * 3, size_t(w) * 3,
                    out.rgb.begin() + size_t(row) * w * 3);
    return out;
}

// gs's anti-aliased drawing of the file's first page at 150 dpi.
Picture gsPage(const std::string& folder, const std::string& path) {
    const std::string out = folder + "/gs.ppm";
    const std::string command = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r150 -dGraphicsAlphaBits=4 "
                                "-dTextAlphaBits=4 -dFirstPage=1 -dLastPage=1 -o " + out + " " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command << " (scripts/install-deps.sh installs ghostscript)";
    return readPPM(out);
}

// This renderer's drawing of a rectangle at (px, py) against pdftoppm's
// (at least minimum dB) and, when given, against gs's page there (at least 30 dB).
void expectCloseToThePeers(const Picture& mine, const Picture& pdftoppm, const Picture* gs, int32_t px, int32_t py,
                           double minimum, const char* what) {
    const double figure = boxPSNR(mine, pdftoppm);
    EXPECT_GE(figure, minimum) << what;
    std::printf("%s: %.1f dB\n", what, figure);
    if (!gs) return;
    const Picture peer = crop(*gs, px, py, int32_t(mine.width), int32_t(mine.height));
    ASSERT_EQ(peer.width, mine.width) << what;
    const double againstGs = boxPSNR(mine, peer);
    EXPECT_GE(againstGs, kMinimumPSNR) << what << " against gs";
    std::printf("%s: %.1f dB against gs\n", what, againstGs);
}

class AnnotationAppearanceRender : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_root = TulnOrvo::ITulnOrvo::create({}, {}, {});
        s_renderer = TulnOrvo::IVornRenderer::create(s_root, -1);
    }
    static void TearDownTestSuite() {
        s_renderer = nullptr;
        s_root = nullptr;
    }
    void SetUp() override {
        char folder[] = "/tmp/orvo-annotrender-XXXXXX";
        ASSERT_TRUE(mkdtemp(folder));
        m_folder = folder;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    static shared_ptr<TulnOrvo::ITulnOrvo> s_root;
    static shared_ptr<TulnOrvo::IVornRenderer> s_renderer;
    std::string m_folder;
};

shared_ptr<TulnOrvo::ITulnOrvo> AnnotationAppearanceRender::s_root;
shared_ptr<TulnOrvo::IVornRenderer> AnnotationAppearanceRender::s_renderer;

TEST_F(AnnotationAppearanceRender, EachFormMatchesPdftoppmInsideItsRectangle) {
    ASSERT_TRUE(s_renderer);
    const std::string original = TulnOrvo::test::annotatedFile();
    // Same length, so the cross-reference offsets hold.
    auto switchedOf = [](std::string file) {
        const size_t at = file.find("/AS /Off");
        if (at != std::string::npos) file.replace(at, 8, "/AS /On ");
        return file;
    };
    const std::string switched = switchedOf(original);
    ASSERT_NE(switched, original);
    const std::string fielded = TulnOrvo::test::annotatedFile(true);

    struct Case {
        const char* what;
        bool switchedFile;
        int32_t object;
        double x0, y0, x1, y1;  // the annotation's Rect
        double minimum;         // dB against pdftoppm
        bool againstGs;         // also at least 30 dB against gs of the copy whose form lists the widget
    } cases[] = {
        // pdftoppm snaps the check box's 2-pixel stroke and its fill's edges to
        // whole pixels; on a box of 40 pixels those rows are a large share.
        // Placed or sized a pixel off, or in the other state, they fall far below.
        {"check box on", true, 60, 50, 700, 70, 720, 27, true},
        {"check box off", false, 61, 50, 700, 70, 720, 23, true},
        {"text field", false, 62, 100, 700, 300, 720, kMinimumPSNR, false},
        {"stamp with an image", false, 63, 50, 600, 150, 650, kMinimumPSNR, false},
        {"dashed square", false, 64, 200, 600, 300, 650, kMinimumPSNR, false},
        {"multiply highlight", false, 65, 50, 500, 150, 520, kMinimumPSNR, false},
        {"free text", false, 66, 200, 500, 300, 540, kMinimumPSNR, false},
    };
    const double pixel = kResolution / 72.0, unit = 96.0 / 72.0;
    for (bool useSwitched : {false, true}) {
        const std::string path = m_folder + (useSwitched ? "/switched.pdf" : "/annotations.pdf");
        std::ofstream(path, std::ios::binary) << (useSwitched ? switched : original);
        auto source = KPL::makeObject<TulnOrvo::CPDFSource>();
        source->init(s_root, nullptr, TulnOrvo::CPDFInputSettings{});
        source->open(std::string_view(path));
        // Runs the page in annotation mode and registers its forms.
        ASSERT_TRUE(source->getPageLevelMetadata(0, 0));
        shared_ptr<KPL::IDOMCatalog> catalog = source->getCatalog();
        const std::string fieldedPath = m_folder + "/fielded.pdf";
        std::ofstream(fieldedPath, std::ios::binary) << (useSwitched ? switchedOf(fielded) : fielded);
        const Picture gs = gsPage(m_folder, fieldedPath);
        ASSERT_GT(gs.width, 0u);
        for (const Case& c : cases) {
            if (c.switchedFile != useSwitched) continue;
            SCOPED_TRACE(c.what);
            const uint64_t id = catalog->findIdForObjectRef(c.object, 0, false);
            ASSERT_NE(id, 0u);
            shared_ptr<KPL::IRCObject> object;
            ASSERT_TRUE(catalog->getObject(id, object));
            auto form = KPL::dynamicCast<KPL::IDOMForm>(object);
            ASSERT_TRUE(form);

            // The pixels wholly inside the rectangle, on pdftoppm's grid: the
            // partly covered ones around it take each renderer's edge rule.
            const int32_t px = int32_t(std::ceil(c.x0 * pixel)), py = int32_t(std::ceil((kPageHeight - c.y1) * pixel));
            const int32_t pw = int32_t(std::floor(c.x1 * pixel)) - px;
            const int32_t ph = int32_t(std::floor((kPageHeight - c.y0) * pixel)) - py;
            const std::string base = m_folder + "/peer";
            const std::string command = "pdftoppm -r 150 -f 1 -l 1 -singlefile -x " + std::to_string(px) + " -y " +
                                        std::to_string(py) + " -W " + std::to_string(pw) + " -H " +
                                        std::to_string(ph) + " " + path + " " + base;
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
            const Picture theirs = readPPM(base + ".ppm");
            ASSERT_EQ(theirs.width, uint32_t(pw));
            ASSERT_EQ(theirs.height, uint32_t(ph));

            // The form maps its box to the origin; an instance stretches the box
            // onto the rectangle and moves it to its place on the page.
            const double sx = (c.x1 - c.x0) / kBoxSide, sy = (c.y1 - c.y0) / kBoxSide;
            shared_ptr<KPL::IDOMFixedPage> page =
                KPL::IDOMFixedPage::create(s_root.get(), kPageWidth * unit, kPageHeight * unit);
            page->appendChild(KPL::IDOMFormInstance::create(
                s_root.get(), form,
                KPL::CTransformMatrix<double>(sx, 0, 0, sy, c.x0 * unit, (kPageHeight - c.y1) * unit)));
            TulnOrvo::CFrameBufferRenderSpec spec;
            spec.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(s_root.get());
            spec.width = uint32_t(pw);
            spec.height = uint32_t(ph);
            spec.depth = 8;
            spec.antiAliasFactor = 4;
            spec.sourceRect = KPL::RectTmpl<double>(px / pixel * unit, py / pixel * unit, pw / pixel * unit,
                                                    ph / pixel * unit);
            Picture mine;
            mine.width = uint32_t(pw);
            mine.height = uint32_t(ph);
            mine.rgb.assign(size_t(pw) * ph * 3, 0xA5);
            spec.buffer = mine.rgb.data();
            spec.rowStride = int32_t(pw * 3);
            s_renderer->render(page, spec);
            expectCloseToThePeers(mine, theirs, c.againstGs ? &gs : nullptr, px, py, c.minimum, c.what);
        }
    }
}

// The widgets of the generated form file: each appearance stream in the
// state its AS names (or its only one), drawn alone into its widget's
// rectangle against pdftoppm's rendering of the page there.
TEST_F(AnnotationAppearanceRender, FormWidgetsMatchPdftoppmInsideTheirRectangles) {
    ASSERT_TRUE(s_renderer);
    const std::string path = m_folder + "/forms.pdf";
    std::ofstream(path, std::ios::binary) << TulnOrvo::test::formFile();
    // pdftoppm snaps the filled squares' edges and the 1-point strokes to
    // whole pixels; on boxes of 42 pixels those rows weigh much (as above).
    // gs against pdftoppm on the squares: 30.1, 26.5 and 24.3 dB; this
    // renderer against gs: 57.2, 49.2 and 46.5 dB.
    struct Case {
        const char* what;
        int32_t object;
        double x0, y0, x1, y1;
        double minimum;  // dB against pdftoppm
        bool againstGs;  // also at least 30 dB against gs
    } cases[] = {
        {"text widget", 63, 50, 700, 250, 720, kMinimumPSNR, false},
        {"check box on", 60, 50, 650, 70, 670, 27, true},
        {"radio button on", 62, 100, 650, 120, 670, 25, true},
        {"radio button off", 61, 150, 650, 170, 670, 23, true},
        {"list box", 63, 50, 550, 150, 600, kMinimumPSNR, false},
    };
    auto source = KPL::makeObject<TulnOrvo::CPDFSource>();
    source->init(s_root, nullptr, TulnOrvo::CPDFInputSettings{});
    source->open(std::string_view(path));
    ASSERT_TRUE(source->getPageLevelMetadata(0, 0));
    ASSERT_TRUE(source->getDocumentLevelMetadata(0)->form);
    shared_ptr<KPL::IDOMCatalog> catalog = source->getCatalog();
    const Picture gs = gsPage(m_folder, path);
    ASSERT_GT(gs.width, 0u);
    const double pixel = kResolution / 72.0, unit = 96.0 / 72.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t id = catalog->findIdForObjectRef(c.object, 0, false);
        ASSERT_NE(id, 0u);
        shared_ptr<KPL::IRCObject> object;
        ASSERT_TRUE(catalog->getObject(id, object));
        auto form = KPL::dynamicCast<KPL::IDOMForm>(object);
        ASSERT_TRUE(form);
        const int32_t px = int32_t(std::ceil(c.x0 * pixel)), py = int32_t(std::ceil((kPageHeight - c.y1) * pixel));
        const int32_t pw = int32_t(std::floor(c.x1 * pixel)) - px;
        const int32_t ph = int32_t(std::floor((kPageHeight - c.y0) * pixel)) - py;
        const std::string base = m_folder + "/peer";
        const std::string command = "pdftoppm -r 150 -f 1 -l 1 -singlefile -x " + std::to_string(px) + " -y " +
                                    std::to_string(py) + " -W " + std::to_string(pw) + " -H " + std::to_string(ph) +
                                    " " + path + " " + base;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const Picture theirs = readPPM(base + ".ppm");
        ASSERT_EQ(theirs.width, uint32_t(pw));
        ASSERT_EQ(theirs.height, uint32_t(ph));
        const double sx = (c.x1 - c.x0) / kBoxSide, sy = (c.y1 - c.y0) / kBoxSide;
        shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(s_root.get(), kPageWidth * unit, kPageHeight * unit);
        page->appendChild(KPL::IDOMFormInstance::create(
            s_root.get(), form, KPL::CTransformMatrix<double>(sx, 0, 0, sy, c.x0 * unit, (kPageHeight - c.y1) * unit)));
        TulnOrvo::CFrameBufferRenderSpec spec;
        spec.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(s_root.get());
        spec.width = uint32_t(pw);
        spec.height = uint32_t(ph);
        spec.depth = 8;
        spec.antiAliasFactor = 4;
        spec.sourceRect = KPL::RectTmpl<double>(px / pixel * unit, py / pixel * unit, pw / pixel * unit, ph / pixel * unit);
        Picture mine;
        mine.width = uint32_t(pw);
        mine.height = uint32_t(ph);
        mine.rgb.assign(size_t(pw) * ph * 3, 0xA5);
        spec.buffer = mine.rgb.data();
        spec.rowStride = int32_t(pw * 3);
        s_renderer->render(page, spec);
        expectCloseToThePeers(mine, theirs, c.againstGs ? &gs : nullptr, px, py, c.minimum, c.what);
    }
}

}  // namespace
