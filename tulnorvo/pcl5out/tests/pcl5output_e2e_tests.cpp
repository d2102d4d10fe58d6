// The PCL outputs end to end: every suite file written through both outputs
// on the GPU renderer (Mesa's CPU device), read back by the test readers and
// by the SDK's own inputs, and compared with the renderer's own picture of
// the same page.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assembly.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "dompath.h"
#include "page.h"
#include "kplerror.h"
#include "pagecropper.h"
#include "pcl5decoder.h"
#include "pcl5output.h"
#include "pclxldecoder.h"
#include "renderspec.h"
#include "roottest.h"
#include "suitefiles.h"
#include "vornrenderer.h"

namespace TulnOrvo::test {
namespace {

const std::string kSuiteDir = std::string(ORVO_TESTFILES) + "/pdf-suite";

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// PSNR in dB of the two pictures after a 4 x 4 box average over their
// common area; -1 when their sizes differ by more than a pixel.
double boxedPSNR(uint32_t w1, uint32_t h1, const std::vector<uint8_t>& a, uint32_t w2, uint32_t h2,
                 const std::vector<uint8_t>& b) {
    if (std::abs(int64_t(w1) - w2) > 1 || std::abs(int64_t(h1) - h2) > 1) return -1;
    const uint32_t w = std::min(w1, w2) / 4, h = std::min(h1, h2) / 4;
    if (!w || !h) return -1;
    double sum = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                double s1 = 0, s2 = 0;
                for (uint32_t j = 0; j < 4; ++j)
                    for (uint32_t i = 0; i < 4; ++i) {
                        s1 += a[(size_t(y * 4 + j) * w1 + x * 4 + i) * 3 + c];
                        s2 += b[(size_t(y * 4 + j) * w2 + x * 4 + i) * 3 + c];
                    }
                const double d = (s1 - s2) / 16;
                sum += d * d;
            }
    const double mse = sum / (double(w) * h * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

constexpr double kFloor = 35.0;
// A job read back through the SDK's own input of its format.
constexpr double kRoundTripFloor = 30.0;

// Keeps every byte written.
class CBytesStream : public KPL::IOutputStream {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override { opened = true; }
    void close() override { opened = false; }
    bool isOpen() const override { return opened; }
    int64_t getPos() const override { return int64_t(bytes.size()); }
    int32_t write(const void* data, uint32_t length) override {
        bytes.append(static_cast<const char*>(data), length);
        return int32_t(length);
    }
    void flush() override {}
    bool opened = true;
    std::string bytes;
};

// Each output makes and drops its own renderer, and with it a Vulkan instance whose
// driver the loader opens and closes again: the driver's one-time allocations of an
// unloaded copy cannot be told from leaks of ours. The test holds the driver open
// (the library the ICD file of VK_ICD_FILENAMES names) so that they stay attributed.
const bool kDriverHeld = [] {
    const char* icd = std::getenv("VK_ICD_FILENAMES");
    if (!icd) return false;
    std::ifstream in(icd);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t key = text.find("\"library_path\"");
    const size_t open = key == std::string::npos ? key : text.find('"', text.find(':', key));
    const size_t close = open == std::string::npos ? open : text.find('"', open + 1);
    if (close == std::string::npos) return false;
    return dlopen(text.substr(open + 1, close - open - 1).c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}();

class PCL5OnGpu : public RootTest, public testing::WithParamInterface<std::string> {};

// The top-left w x h pixels of a picture at least that large, white beyond it.
Image topLeft(const Image& picture, uint32_t w, uint32_t h) {
    Image out{w, h, std::vector<uint8_t>(size_t(w) * h * 3, 0xFF)};
    const uint32_t cw = std::min(w, picture.width), ch = std::min(h, picture.height);
    for (uint32_t y = 0; y < ch; ++y)
        std::memcpy(&out.rgb[size_t(y) * w * 3], &picture.rgb[size_t(y) * picture.width * 3], size_t(cw) * 3);
    return out;
}

// The best PSNR of two pictures of one size with the first moved up to
// shift columns either way (the columns it leaves white).
double shiftedPSNR(const Image& moved, const Image& fixed, int shift) {
    double best = -1;
    for (int dx = -shift; dx <= shift; ++dx) {
        Image m{moved.width, moved.height, std::vector<uint8_t>(moved.rgb.size(), 0xFF)};
        for (uint32_t y = 0; y < moved.height; ++y)
            for (uint32_t x = 0; x < moved.width; ++x) {
                const int64_t from = int64_t(x) + dx;
                if (from < 0 || from >= int64_t(moved.width)) continue;
                std::memcpy(&m.rgb[(size_t(y) * moved.width + x) * 3], &moved.rgb[(size_t(y) * moved.width + size_t(from)) * 3], 3);
            }
        best = std::max(best, boxedPSNR(m.width, m.height, m.rgb, fixed.width, fixed.height, fixed.rgb));
    }
    return best;
}

// The page as a printer prints it: white but for the columns the PCL5
// raster holds.
Image keptColumns(const Image& picture, const CPCL5RasterColumns& columns) {
    Image out{picture.width, picture.height, std::vector<uint8_t>(picture.rgb.size(), 0xFF)};
    const uint32_t end = std::min(picture.width, columns.first + columns.count);
    for (uint32_t y = 0; y < picture.height && columns.first < end; ++y)
        std::memcpy(&out.rgb[(size_t(y) * picture.width + columns.first) * 3],
                    &picture.rgb[(size_t(y) * picture.width + columns.first) * 3], size_t(end - columns.first) * 3);
    return out;
}

// A PCL5 raster put back on its page's columns, white elsewhere.
Image onPage(const Image& raster, const CPCL5RasterColumns& columns, uint32_t width) {
    Image out{width, raster.height, std::vector<uint8_t>(size_t(width) * raster.height * 3, 0xFF)};
    const uint32_t n = columns.first < width ? std::min(raster.width, width - columns.first) : 0;
    for (uint32_t y = 0; y < raster.height && n; ++y)
        std::memcpy(&out.rgb[(size_t(y) * width + columns.first) * 3], &raster.rgb[size_t(y) * raster.width * 3],
                    size_t(n) * 3);
    return out;
}

// A page drawn by the GPU renderer at width x height over its w x h units.
Image drawn(IVornRenderer& gpu, const KPL::shared_ptr<KPL::IDOMColorSpace>& srgb,
            const KPL::shared_ptr<KPL::IDOMFixedPage>& content, uint32_t width, uint32_t height, double w, double h) {
    Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0xFF)};
    CFrameBufferRenderSpec request;
    request.processColorSpace = srgb;
    request.width = width;
    request.height = height;
    request.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
    request.buffer = image.rgb.data();
    request.rowStride = int32_t(width * 3);
    gpu.render(content, request);
    return image;
}

// Every page of a job read back through the SDK's own input of its format,
// rendered by the GPU renderer at dpi over the whole page.
std::vector<Image> readBack(const KPL::shared_ptr<ITulnOrvo>& root, IVornRenderer& gpu,
                            const KPL::shared_ptr<KPL::IDOMColorSpace>& srgb, uint32_t format,
                            const std::string& job, uint32_t dpi) {
    char dir[] = "/tmp/pclroundtrip-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string path = std::string(dir) + "/job";
    std::ofstream(path, std::ios::binary).write(job.data(), std::streamsize(job.size()));
    std::vector<Image> pages;
    KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, format, nullptr)->open(std::string_view(path));
    for (uint32_t d = 0; assembly && assembly->documentExists(d); ++d) {
        KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
        for (uint32_t p = 0; document->pageExists(p); ++p) {
            KPL::shared_ptr<KPL::IDOMFixedPage> content = document->getPage(p)->getContent();
            const double w = content->getWidth(), h = content->getHeight();
            Image image = drawn(gpu, srgb, content, std::max(1u, uint32_t(std::round(w / 96.0 * dpi))),
                                std::max(1u, uint32_t(std::round(h / 96.0 * dpi))), w, h);
            // A landscape sheet stays upright with a "Rotate" of 90: shown
            // turned a quarter clockwise, as the page was.
            KPL::PValue rotate;
            if (content->getProperty("Rotate", rotate) && rotate.getTag() == KPL::PValue::kInt &&
                rotate.getInt() == 90) {
                Image shown{image.height, image.width, std::vector<uint8_t>(image.rgb.size())};
                for (uint32_t y = 0; y < shown.height; ++y)
                    for (uint32_t x = 0; x < shown.width; ++x)
                        std::memcpy(&shown.rgb[(size_t(y) * shown.width + x) * 3],
                                    &image.rgb[(size_t(image.height - 1 - x) * image.width + y) * 3], 3);
                image = std::move(shown);
            }
            pages.push_back(std::move(image));
        }
    }
    std::filesystem::remove_all(dir);
    return pages;
}

// The page, with its media box in points, written alone through the PCL5
// output at dpi: the job's bytes.
std::string writtenAsPCL5(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IPage>& page, double width,
                          double height, uint32_t dpi) {
    dynamic_cast<CPage*>(page.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, width, height};
    KPL::shared_ptr<IDocument> document = IDocument::create(root, nullptr);
    document->appendPage(page, nullptr);
    KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
    assembly->initFromDocuments(root, nullptr, nullptr, {document}, nullptr, nullptr);
    KPL::shared_ptr<IOutput> output = IOutput::create(root, eFormatPCL5, nullptr);
    output->setParameter("resolution", std::to_string(dpi));
    auto stream = KPL::makeObject<CBytesStream>();
    output->writeAssembly(assembly, stream);
    return stream->bytes;
}

// A one-page PCL5 job at dpi against the renderer's picture of its page
// (w x h units at width x height) with only the printed columns kept: the
// raster on its columns must match it; the sheet the PCL5 input reads back
// is answered (empty when it is not one page of that size).
Image printedAndReadBack(const KPL::shared_ptr<ITulnOrvo>& root, IVornRenderer& gpu,
                         const KPL::shared_ptr<KPL::IDOMColorSpace>& srgb,
                         const KPL::shared_ptr<KPL::IDOMFixedPage>& content, const CPCL5Page& printed,
                         const CPCL5RasterColumns& columns, uint32_t width, uint32_t height, double w, double h,
                         const std::string& job, uint32_t dpi, Image* kept) {
    *kept = keptColumns(drawn(gpu, srgb, content, width, height, w, h), columns);
    EXPECT_GE(boxedPSNR(width, height, onPage(Image{printed.width, printed.height, printed.rgb}, columns, width).rgb,
                        width, height, kept->rgb),
              kFloor);
    std::vector<Image> back = readBack(root, gpu, srgb, eFormatPCL5, job, dpi);
    EXPECT_EQ(back.size(), 1u);
    if (back.size() != 1 || back[0].width != width || back[0].height != height) return Image{};
    return back[0];
}

TEST_P(PCL5OnGpu, SuiteFileAt150DpiReadsBackAsTheRenderersPicture) {
    constexpr uint32_t kDpi = 150;
    const std::string path = kSuiteDir + "/" + GetParam();
    KPL::shared_ptr<IDocumentAssembly> assembly =
        IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(path));
    ASSERT_TRUE(assembly);
    // Both outputs' jobs, read back as page images.
    std::vector<std::vector<Image>> jobs;
    std::vector<std::string> jobBytes;
    std::vector<int64_t> sheetX;
    for (uint32_t format : {uint32_t(eFormatPCL5), uint32_t(eFormatPCLXL)}) {
        SCOPED_TRACE(format);
        KPL::shared_ptr<IOutput> output = IOutput::create(root, format, nullptr);
        output->setParameter("resolution", std::to_string(kDpi));
        auto stream = KPL::makeObject<CBytesStream>();
        output->writeAssembly(assembly, stream);
        jobBytes.push_back(stream->bytes);
        std::vector<Image> pages;
        if (format == eFormatPCL5) {
            CPCL5Job job = decodePCL5(stream->bytes);
            ASSERT_EQ(job.error, "");
            for (CPCL5Page& p : job.pages) {
                EXPECT_EQ(p.resolution, kDpi);
                // A printer puts the raster at the logical page's left edge,
                // where its first column lies on the page.
                EXPECT_EQ(p.sheetY, 0);
                pages.push_back(Image{p.width, p.height, std::move(p.rgb)});
                sheetX.push_back(p.sheetX);
            }
        } else {
            CPCLXLJob job = decodePCLXL(stream->bytes);
            ASSERT_EQ(job.error, "");
            EXPECT_EQ(job.resolution, kDpi);
            for (CPCLXLPage& p : job.pages) pages.push_back(Image{p.width, p.height, std::move(p.rgb)});
        }
        jobs.push_back(std::move(pages));
    }
    ASSERT_EQ(jobs[0].size(), jobs[1].size());

    KPL::shared_ptr<IVornRenderer> gpu = IVornRenderer::create(root, -1);
    KPL::shared_ptr<IPageCropperTransform> cropper = IPageCropperTransform::create(root, nullptr);
    KPL::shared_ptr<KPL::IDOMColorSpace> srgb = KPL::IDOMColorSpacesRGB::create(root.get());
    // Each job read back through the SDK's own input of its format.
    std::vector<std::vector<Image>> readBacks;
    readBacks.push_back(readBack(root, *gpu, srgb, eFormatPCL5, jobBytes[0], kDpi));
    readBacks.push_back(readBack(root, *gpu, srgb, eFormatPCLXL, jobBytes[1], kDpi));
    EXPECT_EQ(readBacks[0].size(), jobs[0].size());
    EXPECT_EQ(readBacks[1].size(), jobs[1].size());
    size_t index = 0;
    for (uint32_t d = 0; assembly->documentExists(d); ++d) {
        KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
        for (uint32_t p = 0; document->pageExists(p); ++p, ++index) {
            SCOPED_TRACE("page " + std::to_string(index + 1));
            ASSERT_LT(index, jobs[0].size());
            KPL::shared_ptr<IPage> page = document->getPage(p)->clone();
            cropper->transformPage(page, true, false);
            KPL::shared_ptr<KPL::IDOMFixedPage> content = page->getContent();
            const double w = content->getWidth(), h = content->getHeight();
            const uint32_t width = std::max(1u, uint32_t(std::round(w / 96.0 * kDpi)));
            const uint32_t height = std::max(1u, uint32_t(std::round(h / 96.0 * kDpi)));
            const double wpt = w * 0.75, hpt = h * 0.75;
            const CPCL5PageSize sheet = pcl5PageSizeFor(wpt, hpt);
            const CPCL5RasterColumns columns = pcl5RasterColumns(sheet, kDpi, width);
            ASSERT_EQ(jobs[0][index].width, std::max(columns.count, 1u));
            // The reader rounds the logical page's edge; the raster starts at the page column holding it.
            ASSERT_EQ(sheetX[index], int64_t(std::lround(sheet.logicalOffset * double(kDpi) / 7200)));
            ASSERT_EQ(columns.first, uint32_t(sheet.logicalOffset * kDpi / 7200));
            // Each printed point where it lies on the page; only the strips
            // outside the logical page are lost, a quarter inch or less each.
            EXPECT_LE(columns.first, kDpi / 4 + 1);
            if (sheet.width + 2 >= wpt) {
                EXPECT_LE(width - std::min(width, columns.first + columns.count), kDpi / 4 + 1);
            }
            ASSERT_EQ(jobs[1][index].width, width);
            for (const std::vector<Image>& pages : jobs) ASSERT_EQ(pages[index].height, height);
            const std::vector<uint8_t> picture = drawn(*gpu, srgb, content, width, height, w, h).rgb;
            const Image printed = keptColumns(Image{width, height, picture}, columns);
            const Image pcl5Page = onPage(jobs[0][index], columns, width);
            const double pcl5 = boxedPSNR(width, height, pcl5Page.rgb, width, height, printed.rgb);
            const double pclxl = boxedPSNR(width, height, jobs[1][index].rgb, width, height, picture);
            std::printf("%s page %zu (%ux%u): PCL5 %.2f dB, PCL XL %.2f dB\n", GetParam().c_str(), index + 1, width,
                        height, pcl5, pclxl);
            EXPECT_GE(pcl5, kFloor);
            EXPECT_GE(pclxl, kFloor);
            for (size_t f = 0; f < 2; ++f) {
                if (index >= readBacks[f].size()) continue;
                const Image& back = readBacks[f][index];
                // A PCL5 sheet is the standard size that holds the crop box; a
                // crop box larger than every one of them is cut to the sheet.
                // The PCL5 page keeps the columns of its logical page.
                const uint32_t cw = std::min(width, back.width);
                const uint32_t ch = std::min(height, back.height);
                if (f == 1 || (sheet.width + 2 >= wpt && sheet.height + 2 >= hpt)) {
                    EXPECT_GE(back.width + 1, width);
                    EXPECT_GE(back.height + 1, height);
                }
                const Image part = topLeft(back, cw, ch);
                const Image drawn = topLeft(f == 0 ? printed : Image{width, height, picture}, cw, ch);
                // A logical page edge inside a pixel (17.75 or 35.5 pixels
                // in) puts the raster half a pixel off the input's grid,
                // which its renderer rounds one way upright and the other
                // turned: the page compared a column either way too.
                const bool inside = f == 0 && (sheet.logicalOffset * kDpi) % 7200 != 0;
                const double psnr = inside ? shiftedPSNR(part, drawn, 1) : boxedPSNR(cw, ch, part.rgb, cw, ch, drawn.rgb);
                std::printf("%s page %zu read back through the %s input: %ux%u, %.2f dB\n", GetParam().c_str(),
                            index + 1, f ? "PCL XL" : "PCL5", back.width, back.height, psnr);
                EXPECT_GE(psnr, kRoundTripFloor) << (f ? "PCL XL" : "PCL5");
            }
        }
    }
    EXPECT_EQ(index, jobs[0].size());
}

// A landscape tabloid page (1224 x 792 points, wider than every portrait
// sheet) goes on a tabloid sheet turned a quarter: the raster whole at the
// turned sheet's corner, and the SDK's PCL5 input reads the page back whole
// (its upright sheet shown turned by its "Rotate").
class PCL5Landscape : public RootTest {};

TEST_F(PCL5Landscape, ATabloidLandscapePageIsPrintedAndReadBackWhole) {
    constexpr uint32_t kDpi = 75;
    KPL::IKPLClassFactory* factory = root.get();
    auto fill = [&](double x, double y, double w, double h, double r, double g, double b) {
        const std::string geometry = "M " + std::to_string(x) + "," + std::to_string(y) + " h " + std::to_string(w) +
                                     " v " + std::to_string(h) + " h " + std::to_string(-w) + " Z";
        KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMSolidColorBrush::create(
            factory, KPL::IDOMColor::createWith3Components(factory, KPL::IDOMColorSpacesRGB::create(factory), 1.0, r, g, b),
            1.0f);
        return KPL::IDOMPathNode::createFilled(
            factory, KPL::IDOMPathGeometry::createFromAbbreviatedSyntax(factory, geometry.c_str(), KPL::CTransformMatrix<double>()),
            brush, KPL::CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
    };
    KPL::shared_ptr<IPage> page = IPage::create(root);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
    content->setWidth(1632);
    content->setHeight(1056);
    content->appendChild(fill(0, 0, 1632, 1056, 0.95, 0.95, 0.8));
    content->appendChild(fill(40, 40, 300, 200, 0, 0, 1));        // top left
    content->appendChild(fill(1332, 40, 260, 300, 1, 0, 0));      // top right, beyond a portrait sheet
    content->appendChild(fill(700, 800, 500, 200, 0, 0.6, 0));    // bottom middle
    content->appendChild(fill(1532, 956, 100, 100, 0.5, 0, 0.5)); // the bottom right corner
    const CPCL5PageSize sheet = pcl5PageSizeFor(1224, 792);
    EXPECT_EQ(sheet.code, 6);
    EXPECT_TRUE(sheet.landscape);
    const std::string bytes = writtenAsPCL5(root, page, 1224, 792, kDpi);
    CPCL5Job job = decodePCL5(bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    const CPCL5Page& printed = job.pages[0];
    const uint32_t width = 1275, height = 825;
    // The logical page: 1237 columns from 18.75 in (a quarter inch at 75
    // dpi), in the page's column 18; the reader puts it at 19.
    const CPCL5RasterColumns columns = pcl5RasterColumns(sheet, kDpi, width);
    EXPECT_EQ(columns.first, 18u);
    EXPECT_EQ(columns.count, 1237u);
    EXPECT_TRUE(printed.landscape);
    EXPECT_EQ(printed.sizeCode, 6);
    ASSERT_EQ(printed.width, columns.count);
    ASSERT_EQ(printed.height, height);
    EXPECT_EQ(printed.sheetX, 19);
    EXPECT_EQ(printed.sheetY, 0);
    EXPECT_EQ(printed.sheetWidth, width);
    EXPECT_EQ(printed.sheetHeight, height);

    KPL::shared_ptr<IVornRenderer> gpu = IVornRenderer::create(root, -1);
    KPL::shared_ptr<KPL::IDOMColorSpace> srgb = KPL::IDOMColorSpacesRGB::create(root.get());
    // Read back: an upright sheet whose "Rotate" of 90 shows it turned,
    // whole but for the strips outside the logical page.
    Image kept;
    const Image shown =
        printedAndReadBack(root, *gpu, srgb, content, printed, columns, width, height, 1632, 1056, bytes, kDpi, &kept);
    ASSERT_EQ(shown.width, width);
    const double psnr = boxedPSNR(width, height, shown.rgb, width, height, kept.rgb);
    std::printf("landscape tabloid read back through the PCL5 input: %.2f dB\n", psnr);
    EXPECT_GE(psnr, kRoundTripFloor);
}

// A full-bleed letter page (colour to every edge) at 100 dpi: the raster
// holds the logical page's 800 columns from the page's column 25, and the
// page read back through the SDK's PCL5 input keeps every point in its
// place, losing the quarter inch a printer does not print at each side and
// nothing else (the raster used to start at the sheet's edge, declared
// 850 columns wide, and lose its right half inch where the rows stop).
TEST_F(PCL5Landscape, AFullBleedLetterPageLosesAQuarterInchAtEachSide) {
    constexpr uint32_t kDpi = 100, width = 850, height = 1100;
    KPL::IKPLClassFactory* factory = root.get();
    KPL::shared_ptr<KPL::IDOMColorSpace> srgb = KPL::IDOMColorSpacesRGB::create(factory);
    KPL::shared_ptr<IPage> page = IPage::create(root);
    KPL::shared_ptr<KPL::IDOMFixedPage> content = page->edit();
    content->setWidth(816);
    content->setHeight(1056);
    // Bars 24 units wide across the page, every fourth one dark, and a frame at the edges.
    for (int i = 0; i < 34; ++i) {
        const double v = i % 4 == 3 ? 0.1 : 0.3 + 0.02 * i;
        const std::string geometry = "M " + std::to_string(i * 24) + ",0 h 24 v 1056 h -24 Z";
        content->appendChild(KPL::IDOMPathNode::createFilled(
            factory, KPL::IDOMPathGeometry::createFromAbbreviatedSyntax(factory, geometry.c_str(), KPL::CTransformMatrix<double>()),
            KPL::IDOMSolidColorBrush::create(factory, KPL::IDOMColor::createWith3Components(factory, srgb, 1.0, v, 1 - v, 0.5), 1.0f),
            KPL::CTransformMatrix<double>(), nullptr, 1.0f, 1, 0));
    }
    const std::string bytes = writtenAsPCL5(root, page, 612, 792, kDpi);
    CPCL5Job job = decodePCL5(bytes);
    ASSERT_EQ(job.error, "");
    ASSERT_EQ(job.pages.size(), 1u);
    const CPCL5Page& printed = job.pages[0];
    EXPECT_EQ(printed.sizeCode, 2);
    EXPECT_FALSE(printed.landscape);
    ASSERT_EQ(printed.width, 800u);
    ASSERT_EQ(printed.height, height);
    EXPECT_EQ(printed.sheetX, 25);
    EXPECT_EQ(printed.logicalRight, 825);

    KPL::shared_ptr<IVornRenderer> gpu = IVornRenderer::create(root, -1);
    const CPCL5RasterColumns columns{25, 800};
    Image kept;
    const Image sheet =
        printedAndReadBack(root, *gpu, srgb, content, printed, columns, width, height, 816, 1056, bytes, kDpi, &kept);
    ASSERT_EQ(sheet.width, width);
    // What is lost: the columns that came back white where the page has colour.
    uint32_t left = 0, right = 0;
    const auto white = [&](uint32_t x) {
        for (uint32_t y = 0; y < height; ++y)
            if (sheet.rgb[(size_t(y) * width + x) * 3] != 0xFF || sheet.rgb[(size_t(y) * width + x) * 3 + 1] != 0xFF) return false;
        return true;
    };
    while (left < width && white(left)) ++left;
    while (right < width && white(width - 1 - right)) ++right;
    std::printf("full-bleed letter read back through the PCL5 input: %u and %u columns lost, %.2f dB over the rest\n",
                left, right, boxedPSNR(width, height, sheet.rgb, width, height, kept.rgb));
    EXPECT_LE(left, kDpi / 4);
    EXPECT_LE(right, kDpi / 4);
    EXPECT_GE(boxedPSNR(width, height, sheet.rgb, width, height, kept.rgb), kFloor);
}

INSTANTIATE_TEST_SUITE_P(Suite, PCL5OnGpu, testing::ValuesIn(KPL::test::pdfFileNames(kSuiteDir)),
                         [](const auto& info) {
                             std::string n = info.param.substr(0, info.param.size() - 4);
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

}  // namespace
}  // namespace TulnOrvo::test
