// The PCL outputs end to end: the PCL5 test reader against an independent
// producer's jobs, and every suite file written through both outputs on the
// GPU renderer (Mesa's CPU device), read back and compared with the
// renderer's own picture of the same page.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "domcolorspace.h"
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

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

// A binary PPM of 8-bit samples; empty on anything else.
Image readPPM(const std::string& bytes, size_t& pos) {
    Image image;
    auto token = [&]() {
        for (;;) {
            while (pos < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[pos]))) ++pos;
            if (pos >= bytes.size() || bytes[pos] != '#') break;
            while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
        }
        std::string t;
        while (pos < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[pos]))) t += bytes[pos++];
        return t;
    };
    if (token() != "P6") return {};
    const long w = std::atol(token().c_str()), h = std::atol(token().c_str()), max = std::atol(token().c_str());
    ++pos;
    if (w <= 0 || h <= 0 || max != 255 || w > 20000 || h > 20000) return {};
    const size_t n = size_t(w) * size_t(h) * 3;
    if (pos + n > bytes.size()) return {};
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    image.rgb.assign(bytes.begin() + std::ptrdiff_t(pos), bytes.begin() + std::ptrdiff_t(pos + n));
    pos += n;
    return image;
}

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

// Files whose peer pictures differ from the peer's raster job, placed where
// a printer puts it, by more than the reader can answer for: the peer's two
// devices draw thin lines and small glyphs a pixel apart (black and white
// pixels swapped in equal numbers, thousands a page at 75 dpi). The floors
// sit just under what was measured.
const std::map<std::string, double> kPeerFloorsBelowTarget = {
    {"cff-text-dvips.pdf", 33},         {"cjk-chinese-cid-truetype.pdf", 32}, {"flate-rgb-smask.pdf", 32},
    {"incremental-linearized.pdf", 26}, {"incremental-quartz.pdf", 30},       {"std14-helvetica-symbol.pdf", 29},
    {"std14-times-unembedded.pdf", 32}, {"truetype-vector-figure.pdf", 29},   {"type1-text-objstm.pdf", 33},
};

// The peer draws its raster from this many device pixels into the page at
// every resolution (its printable margin, 1/6 inch, only at 300 dpi), while
// its registration puts the raster's first pixel near the sheet's corner: a
// printer prints its pages this far up and to the left.
constexpr int64_t kPeerRasterShift = 50;

// The 4 x 4 box PSNR of the read page on its sheet, where a printer puts it,
// against the peer's picture moved by the peer's own shift; only where both
// have pixels, and not within the shift of the picture's far edges, which
// the peer leaves blank.
double sheetPSNR(const CPCL5Page& page, const Image& picture) {
    const std::vector<uint8_t> sheet = sheetImage(page);
    const int64_t dx = kPeerRasterShift - page.sheetX, dy = kPeerRasterShift - page.sheetY;
    const int64_t x0 = std::max<int64_t>({0, page.sheetX, -dx}), y0 = std::max<int64_t>({0, page.sheetY, -dy});
    const int64_t x1 = std::min<int64_t>({page.sheetWidth, page.logicalRight,
                                          int64_t(picture.width) - kPeerRasterShift - dx});
    const int64_t y1 = std::min<int64_t>(page.sheetHeight, int64_t(picture.height) - kPeerRasterShift - dy);
    if (x1 - x0 < 8 || y1 - y0 < 8) return -1;
    const uint32_t w = uint32_t(x1 - x0), h = uint32_t(y1 - y0);
    std::vector<uint8_t> a(size_t(w) * h * 3), b(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        std::memcpy(&a[size_t(y) * w * 3], &sheet[(size_t(y0 + y) * page.sheetWidth + size_t(x0)) * 3], size_t(w) * 3);
        std::memcpy(&b[size_t(y) * w * 3], &picture.rgb[(size_t(y0 + y + dy) * picture.width + size_t(x0 + dx)) * 3],
                    size_t(w) * 3);
    }
    return boxedPSNR(w, h, a, w, h, b);
}

class PCL5PeerJobs : public testing::TestWithParam<std::string> {};

// The reader is checked against jobs it did not write: the peer's colour
// raster device (delta-row rows) against the peer's own picture.
TEST_P(PCL5PeerJobs, ReaderMatchesThePeersPicture) {
    const std::string path = kSuiteDir + "/" + GetParam();
    char dir[] = "/tmp/pcl5peer-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string pcl = std::string(dir) + "/job.pcl", ppm = std::string(dir) + "/page.ppm";
    const std::string common = "gs -q -dNOPAUSE -dBATCH -dSAFER -r75 -dFirstPage=1 -dLastPage=2 ";
    const std::string a = common + "-sDEVICE=cljet5c -o '" + pcl + "' '" + path + "' >/dev/null 2>&1";
    const std::string b = common + "-sDEVICE=ppmraw -o '" + ppm + "' '" + path + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(a.c_str()), 0) << a << " (gs comes with scripts/install-deps.sh)";
    ASSERT_EQ(std::system(b.c_str()), 0) << b;
    const CPCL5Job job = decodePCL5(readFile(pcl));
    const std::string pictures = readFile(ppm);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(job.error, "");
    size_t pos = 0;
    std::vector<Image> peer;
    while (pos < pictures.size()) {
        Image image = readPPM(pictures, pos);
        ASSERT_FALSE(image.rgb.empty());
        peer.push_back(std::move(image));
    }
    ASSERT_EQ(job.pages.size(), peer.size());
    for (size_t i = 0; i < peer.size(); ++i) {
        if (const char* dump = std::getenv("PCL5_DUMP")) {
            std::ofstream o(std::string(dump) + "/" + GetParam() + std::to_string(i) + ".ppm", std::ios::binary);
            o << "P6\n" << job.pages[i].width << " " << job.pages[i].height << "\n255\n";
            o.write(reinterpret_cast<const char*>(job.pages[i].rgb.data()), std::streamsize(job.pages[i].rgb.size()));
        }
        const CPCL5Page& read = job.pages[i];
        const double psnr = sheetPSNR(read, peer[i]);
        std::printf("%s page %zu: %ux%u read, %ux%u drawn, on sheet %d at (%lld, %lld): %.2f dB\n", GetParam().c_str(),
                    i + 1, read.width, read.height, peer[i].width, peer[i].height, read.sizeCode,
                    (long long)read.sheetX, (long long)read.sheetY, psnr);
        if (psnr < 0) {
            // A page no wider or taller than the peer's margins on both sides
            // leaves nothing to compare.
            EXPECT_TRUE(peer[i].width < 2 * kPeerRasterShift + 8 || peer[i].height < 2 * kPeerRasterShift + 8)
                << "page " << i + 1;
            continue;
        }
        const auto below = kPeerFloorsBelowTarget.find(GetParam());
        EXPECT_GE(psnr, below == kPeerFloorsBelowTarget.end() ? kFloor : below->second) << "page " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Suite, PCL5PeerJobs, testing::ValuesIn(KPL::test::pdfFileNames(kSuiteDir)),
                         [](const auto& info) {
                             std::string n = info.param.substr(0, info.param.size() - 4);
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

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
            Image image;
            image.width = std::max(1u, uint32_t(std::round(w / 96.0 * dpi)));
            image.height = std::max(1u, uint32_t(std::round(h / 96.0 * dpi)));
            image.rgb.assign(size_t(image.width) * image.height * 3, 0xFF);
            CFrameBufferRenderSpec request;
            request.processColorSpace = srgb;
            request.width = image.width;
            request.height = image.height;
            request.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
            request.buffer = image.rgb.data();
            request.rowStride = int32_t(image.width * 3);
            gpu.render(content, request);
            pages.push_back(std::move(image));
        }
    }
    std::filesystem::remove_all(dir);
    return pages;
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
                // A printer puts the raster at the sheet's corner.
                EXPECT_EQ(p.sheetX, 0);
                EXPECT_EQ(p.sheetY, 0);
                pages.push_back(Image{p.width, p.height, std::move(p.rgb)});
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
            for (const std::vector<Image>& pages : jobs) {
                ASSERT_EQ(pages[index].width, width);
                ASSERT_EQ(pages[index].height, height);
            }
            CFrameBufferRenderSpec request;
            request.processColorSpace = srgb;
            request.width = width;
            request.height = height;
            request.sourceRect = KPL::RectTmpl<double>(0, 0, w, h);
            std::vector<uint8_t> picture(size_t(width) * height * 3, 0xFF);
            request.buffer = picture.data();
            request.rowStride = int32_t(width * 3);
            gpu->render(content, request);
            const double pcl5 = boxedPSNR(width, height, jobs[0][index].rgb, width, height, picture);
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
                const uint32_t cw = std::min(width, back.width), ch = std::min(height, back.height);
                const double wpt = w * 0.75, hpt = h * 0.75;
                const CPCL5PageSize sheet = pcl5PageSizeFor(wpt, hpt);
                if (f == 1 || (sheet.width + 2 >= wpt && sheet.height + 2 >= hpt)) {
                    EXPECT_GE(back.width + 1, width);
                    EXPECT_GE(back.height + 1, height);
                }
                const Image part = topLeft(back, cw, ch), drawn = topLeft(Image{width, height, picture}, cw, ch);
                const double psnr = boxedPSNR(cw, ch, part.rgb, cw, ch, drawn.rgb);
                std::printf("%s page %zu read back through the %s input: %ux%u, %.2f dB\n", GetParam().c_str(),
                            index + 1, f ? "PCL XL" : "PCL5", back.width, back.height, psnr);
                EXPECT_GE(psnr, kRoundTripFloor) << (f ? "PCL XL" : "PCL5");
            }
        }
    }
    EXPECT_EQ(index, jobs[0].size());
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
