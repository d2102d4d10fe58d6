// The tool over the real SDK: the input factory's refusals, opening a PDF,
// the GPU renderer's device rules, and pages built in the DOM rendered by
// the real GPU renderer (on Mesa's CPU device) into files read back with
// the reference libraries.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "dombrush.h"
#include "domcolor.h"
#include "dompath.h"
#include "imagedecode.h"
#include "kplerror.h"
#include "kplimageframe.h"
#include "pdfoutput.h"
#include "tulnorvo.h"
#include "testbytes.h"
#include "toolmain.h"
#include "tooldoubles.h"
#include "tulntest.h"
#include "tulnpdfjob.h"

namespace tooltest {
namespace {

// A page of 96 x 48 units: a red left half and a blue right half, a black
// square in the middle of the left half, a mid-gray bar in the right half.
KPL::shared_ptr<KPL::IDOMFixedPage> halves(KPL::IKPLClassFactory* f, uint32_t) {
    KPL::shared_ptr<KPL::IDOMFixedPage> page = KPL::IDOMFixedPage::create(f, 96, 48);
    auto fill = [&](double x, double y, double w, double h, std::initializer_list<float> rgb) {
        KPL::CKPLVector<float> values;
        for (float v : rgb) values.push_back(v);
        KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMSolidColorBrush::create(
            f, KPL::IDOMColor::createFromVector(f, KPL::IDOMColorSpaceDeviceRGB::create(f), 1.0f, values), 1.0f);
        KPL::shared_ptr<KPL::IDOMPathGeometry> rect = KPL::IDOMPathGeometry::createFromRect(
            f, KPL::RectTmpl<double>(x, y, w, h), true, KPL::CTransformMatrix<double>());
        page->appendChild(KPL::IDOMPathNode::createFilled(f, rect, brush, KPL::CTransformMatrix<double>(), nullptr,
                                                          1.0f, 1, 0));
    };
    fill(0, 0, 48, 48, {1, 0, 0});
    fill(48, 0, 48, 48, {0, 0, 1});
    fill(16, 16, 16, 16, {0, 0, 0});
    fill(64, 16, 12, 16, {0.5f, 0.5f, 0.5f});
    return page;
}

// A suite job over the real SDK's renderer whose pages are hand-built.
KPL::shared_ptr<CFakeRoot> sdkJob(std::vector<CFakeDocument> documents) {
    KPL::shared_ptr<CFakeRoot> root = KPL::makeObject<CFakeRoot>();
    root->sdk = createSdkToolRoot();
    root->content = halves;
    root->job.title = kSuiteTitle;
    root->job.documents = std::move(documents);
    return root;
}

// The samples of pixel (x, y).
std::vector<uint16_t> pixel(const CDecodedImage& image, uint32_t x, uint32_t y) {
    const size_t at = (size_t(y) * image.width + x) * image.channels;
    return std::vector<uint16_t>(image.samples.begin() + at, image.samples.begin() + at + image.channels);
}

using Samples = std::vector<uint16_t>;

TEST(SdkBindingTest, InputsTheFactoryDoesNotMake) {
    // SVG is a format code of the tool's table that no input reads.
    const CRunResult run = runSdk({"in.svg", "none"});
    EXPECT_EQ(run.code, 100);
    const std::regex report("Exception thrown: tulnorvo/iofactory\\([0-9]+\\): An attempt was made to use an "
                            "unsupported, unimplemented feature\n");
    EXPECT_TRUE(std::regex_match(run.err, report)) << run.err;
    EXPECT_EQ(run.out, "");
}

TEST(SdkBindingTest, OpeningAPdf) {
    CTempDir dir;
    // A file that is not there is the input's error, reported with its code.
    const CRunResult missing = runSdk({dir.file("missing.pdf"), dir.file("p%u.png")});
    EXPECT_EQ(missing.code, KPL::KPL_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(missing.err.rfind("Exception thrown: ", 0), 0u) << missing.err;
    EXPECT_NE(missing.err.find("File " + dir.file("missing.pdf") + " not found\n"), std::string::npos) << missing.err;
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(dir.list().empty());

    const std::string sample = std::string(ORVO_SOURCE_DIR) + "/samples/sample.pdf";
    KPL::shared_ptr<IToolRoot> probe = createSdkToolRoot();
    KPL::shared_ptr<KPL::IKPLObject> job;
    probe->getClassFactory()->createInstance(job, TulnOrvo::IPDFInputJob::classID, nullptr);
    const CRunResult run = runSdk({sample, dir.file("p%u.png"), "res=20"});
    if (!job) {
        // Until the PDF input job is part of the SDK, opening fails plainly.
        EXPECT_EQ(run.code, 100);
        EXPECT_EQ(run.err.rfind("Exception thrown: tulnorvo/pdfin/pdfin(", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("unimplemented feature: The PDF input job is not available\n"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(dir.list().empty());
    } else {
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out.rfind("The file " + sample + " appears to be a Olvand Working Group test file.\n", 0), 0u);
        EXPECT_FALSE(dir.list().empty());
    }
}

TEST(SdkBindingTest, CpuDevicesNeedTheirSwitch) {
    KPL::test::ScopedEnv noCpu("ORVO_ALLOW_VULKAN_CPU_DEVICES", nullptr);
    KPL::shared_ptr<CFakeRoot> root = sdkJob({pages(1)});
    const CRunResult run = runWith(root, {"in.pdf", "none", "res=10"});
    EXPECT_EQ(run.code, 134);
    EXPECT_EQ(run.err.rfind("Exception thrown: tulnorvo/vulkan/", 0), 0u) << run.err;
    EXPECT_EQ(toExitStatus(run.code), 134);
    // All GPUs: the listing is empty without the switch.
    const CRunResult all = runWith(sdkJob({pages(1)}), {"in.pdf", "none", "res=10", "useallgpus=true"});
    EXPECT_EQ(all.code, 99);
    EXPECT_NE(all.err.find("A general error occurred: Found no Vulkan devices!\n"), std::string::npos) << all.err;
}

TEST(SdkBindingTest, AllGpusOnTheCpuDeviceAlone) {
    KPL::CKPLVector<TulnOrvo::CVornGpuDeviceInfo, 1> devices;
    createSdkToolRoot()->enumerateGpuDevices(devices);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_FALSE(devices[0].isDiscrete);
    const std::string name(devices[0].name.data(), devices[0].name.size());
    ASSERT_EQ(name.rfind("llvmpipe", 0), 0u) << name;

    // Excluded as an integrated device: an error, nothing rendered.
    KPL::shared_ptr<CFakeRoot> excluded = sdkJob({pages(3)});
    const CRunResult refused = runWith(excluded, {"in.pdf", "none", "res=10", "useallgpus=true"});
    EXPECT_EQ(refused.code, 99);
    EXPECT_NE(refused.err.find("useallgpus found no GPU to render on"), std::string::npos) << refused.err;
    EXPECT_TRUE(excluded->createdRenderers().empty());

    // Allowed: it is the one device used, with two workers.
    CTempDir dir;
    KPL::shared_ptr<CFakeRoot> used = sdkJob({pages(3)});
    const CRunResult run = runWith(used, {"in.pdf", dir.file("p%u.png"), "res=10", "useallgpus=true",
                                          "excludeintegratedgpus=false", "threadspergpu=2"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("Using GPU \"" + name + "\" at index 0\n"), std::string::npos) << run.out;
    EXPECT_EQ(used->createdRenderers(), std::vector<int32_t>{0});
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"p1.png", "p2.png", "p3.png"}));
}

// Each sample within tolerance of the expected one.
::testing::AssertionResult near(const Samples& actual, const Samples& expected, int tolerance) {
    bool same = actual.size() == expected.size();
    for (size_t i = 0; same && i < actual.size(); ++i) same = std::abs(int(actual[i]) - int(expected[i])) <= tolerance;
    if (same) return ::testing::AssertionSuccess();
    auto text = [](const Samples& v) {
        std::string t;
        for (uint16_t x : v) t += " " + std::to_string(x);
        return t;
    };
    return ::testing::AssertionFailure() << "samples" << text(actual) << ", expected" << text(expected) << " within "
                                         << tolerance;
}

TEST(SdkBindingTest, HandBuiltPagesThroughTheRenderer) {
    const struct {
        const char* pattern;
        std::vector<std::string> options;
        uint32_t channels, depth;
        Samples red, blue, black;  // at the centres of the halves and of the square
        int tolerance;             // converted colours and JPEG are near, the rest exact
        CDecodedImage (*decode)(const std::string&);
    } cases[] = {
        {"p%u.png", {}, 3, 8, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}, 0, decodePNG},
        // 16-bit samples arrive high byte first: the file holds the true values.
        {"p%u.png", {"depth=16"}, 3, 16, {65535, 0, 0}, {0, 0, 65535}, {0, 0, 0}, 0, decodePNG},
        {"p%u.tif", {"depth=16"}, 3, 16, {65535, 0, 0}, {0, 0, 65535}, {0, 0, 0}, 0, decodeTIFF},
        {"p%u.png", {"alpha=true"}, 4, 8, {255, 0, 0, 255}, {0, 0, 255, 255}, {0, 0, 0, 255}, 0, decodePNG},
        {"p%u.tif", {}, 3, 8, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}, 0, decodeTIFF},
        // Through the colour manager's default CMYK and gray spaces.
        {"p%u.tif", {"processspace=cmyk", "bigtiff=true"}, 4, 8, {0, 240, 254, 0}, {255, 197, 0, 0},
         {231, 255, 207, 255}, 24, decodeTIFF},
        {"p%u.tif", {"finalspace=gray"}, 1, 8, {130}, {70}, {0}, 24, decodeTIFF},
        {"p%u.jpg", {}, 3, 8, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}, 60, decodeJPEG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + (c.options.empty() ? "" : " " + c.options[0]));
        CTempDir dir;
        KPL::shared_ptr<CFakeRoot> root = sdkJob({pages(2, {0, 0, 96, 48}), pages(1, {48, 0, 48, 48})});
        std::vector<std::string> args = {"in.pdf", dir.file(c.pattern), "res=96"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CRunResult run = runWith(root, args);
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(dir.list().size(), 3u);
        const std::string ext = std::string(c.pattern).substr(3);
        const CDecodedImage first = c.decode(dir.file("p1" + ext));
        ASSERT_TRUE(first.ok) << first.error;
        EXPECT_EQ(first.width, 96u);
        EXPECT_EQ(first.height, 48u);
        EXPECT_EQ(first.channels, c.channels);
        EXPECT_EQ(first.depth, c.depth);
        EXPECT_EQ(first.bigTiff, c.options.size() > 1);
        EXPECT_TRUE(near(pixel(first, 8, 8), c.red, c.tolerance));
        EXPECT_TRUE(near(pixel(first, 80, 24), c.blue, c.tolerance));
        EXPECT_TRUE(near(pixel(first, 24, 24), c.black, c.tolerance));
        if (c.depth == 16) {
            // Mid gray: with the bytes swapped it would read about 128.
            EXPECT_TRUE(near(pixel(first, 70, 24), {32768, 32768, 32768}, 256));
        }
        // The third page's crop box is the right half alone.
        const CDecodedImage third = c.decode(dir.file("p3" + ext));
        ASSERT_TRUE(third.ok) << third.error;
        EXPECT_EQ(third.width, 48u);
        EXPECT_TRUE(near(pixel(third, 8, 8), c.blue, c.tolerance));
    }
}

TEST(SdkBindingTest, ThreadedModeWritesTheSameBytes) {
    CTempDir single, threaded;
    const std::vector<CFakeDocument> job = {pages(5, {0, 0, 96, 48}), pages(2, {48, 0, 48, 48})};
    ASSERT_EQ(runWith(sdkJob(job), {"in.pdf", single.file("p%u.png"), "res=150"}).code, 0);
    const CRunResult run = runWith(sdkJob(job), {"in.pdf", threaded.file("p%u.png"), "res=150", "threadspergpu=3"});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(single.list().size(), 7u);
    ASSERT_EQ(single.list(), threaded.list());
    for (const std::string& name : single.list())
        EXPECT_EQ(readFile(single.file(name)), readFile(threaded.file(name))) << name;
}

// A page whose content fails: the report names the operator, or the unknown
// name, that failed, and the run ends with the page's error.
TEST(SdkBindingTest, AFailingPageNamesTheOperatorThatFailed) {
    struct Case {
        const char* content;
        const char* report;
    } cases[] = {
        {"0 0 1 rg 10 10 80 80 re f 1 2 frobnicate", "%%[ Error: undefined; OffendingCommand: frobnicate ]%%"},
        {"0 0 1 rg (ten) 10 80 80 re f", "%%[ Error: typecheck; OffendingCommand: re ]%%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        CTempDir dir;
        const std::string pdf = KPL::test::pdfWithTable(
            KPL::test::numberedFromOne({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
                                        KPL::test::pdfStream("", c.content),
                                        std::string("<< /Title (") + kSuiteTitle + ") >>"}),
            "/Root 1 0 R /Info 5 0 R");
        {
            std::ofstream out(dir.file("in.pdf"), std::ios::binary);
            out << pdf;
        }
        const CRunResult run = runSdk({dir.file("in.pdf"), "none", "res=10"});
        EXPECT_NE(run.code, 0);
        EXPECT_NE(run.err.find(c.report), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("@PDF"), std::string::npos) << run.err;
    }
}

// tests/files/coons-patches.pdf: two Coons patches over a 72-point page, the
// second continuing the first's right edge (edge flag 2), through the PDF
// reader, the DOM device's mesh brush and the GPU patches, against the
// bilinear colours of their corners (within 8 steps at every pixel; the
// colours meet without a step at the seam).
TEST(SdkBindingTest, APatchMeshFileRendersEndToEnd) {
    CTempDir dir;
    const std::string pdf = std::string(ORVO_SOURCE_DIR) + "/tool/tests/files/coons-patches.pdf";
    const CRunResult run = runSdk({pdf, dir.file("p%u.png"), "res=72"});
    ASSERT_EQ(run.code, 0) << run.err;
    const CDecodedImage image = decodePNG(dir.file("p1.png"));
    ASSERT_TRUE(image.ok) << image.error;
    ASSERT_EQ(image.width, 72u);
    ASSERT_EQ(image.height, 72u);
    using C = std::array<double, 3>;
    auto bilinear = [](double u, double v, C c00, C c01, C c11, C c10) {
        C out;
        for (size_t k = 0; k < 3; ++k)
            out[k] = 255 * ((1 - u) * (1 - v) * c00[k] + (1 - u) * v * c01[k] + u * v * c11[k] + u * (1 - v) * c10[k]);
        return out;
    };
    uint32_t bad = 0;
    for (uint32_t row = 0; row < 72; ++row)
        for (uint32_t col = 0; col < 72; ++col) {
            const double x = col + 0.5, y = 72 - (row + 0.5);
            // Left: u along x, v up; right: u along x from the seam, v down.
            const C want = x < 36 ? bilinear(x / 36, y / 72, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0})
                                  : bilinear((x - 36) / 36, (72 - y) / 72, {0, 0, 1}, {1, 1, 0}, {0, 0, 0}, {1, 1, 1});
            const Samples got = pixel(image, col, row);
            for (size_t k = 0; k < 3; ++k)
                if (std::fabs(double(got[k]) - want[k]) > 8) {
                    if (bad++ < 4) ADD_FAILURE() << col << "," << row << " channel " << k << ": " << got[k] << " not " << want[k];
                    break;
                }
        }
    EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace tooltest

namespace tooltest {
namespace {

// The PDF output's job replaced by one that reads each page it is given
// while the tool's root lives: its crop box and its image's frame.
struct CPageSeen {
    KPL::RectTmpl<double> cropBox;
    double pageWidth = 0, pageHeight = 0;
    uint32_t width = 0, height = 0, bitsPerComponent = 0;
};

class CReadingJob : public TulnOrvo::IPDFOutputJob {
public:
    CReadingJob(const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root, std::vector<CPageSeen>& pages)
        : m_root(root), m_pages(pages) {}
    void beginPDFOutputJob(const KPL::PDFOutputJobOptions&, const KPL::shared_ptr<KPL::IOutputStream>&) override {}
    void prepareDocumentMetadata(const KPL::shared_ptr<KPL::CPDFMetadataStorage>&) override {}
    void distillPage(const KPL::shared_ptr<KPL::IDOMFixedPage>& page) override {
        CPageSeen seen;
        seen.cropBox = page->getCropBox();
        seen.pageWidth = page->getWidth();
        seen.pageHeight = page->getHeight();
        auto path = KPL::dynamicCast<KPL::IDOMPathNode>(page->getFirstChild());
        auto brush = path ? KPL::dynamicCast<KPL::IDOMImageBrush>(path->getFill()) : nullptr;
        if (brush) {
            KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(m_root.get());
            seen.width = frame->getWidth();
            seen.height = frame->getHeight();
            seen.bitsPerComponent = frame->getBPC();
        }
        m_pages.push_back(seen);
    }
    void writeDocumentObjects(const KPL::shared_ptr<KPL::CPDFMetadataStorage>&, bool, int32_t) override {}
    void endJob() override {}

private:
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> m_root;
    std::vector<CPageSeen>& m_pages;
};

TEST(SdkBindingTest, PdfModeHandsImagePagesToThePdfOutput) {
    std::vector<CPageSeen> pages;
    TulnOrvo::CPDFOutputJobFactory previous = TulnOrvo::setPDFOutputJobFactory(
        [&](const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root) { return std::make_unique<CReadingJob>(root, pages); });
    const std::string source = std::string(ORVO_TESTFILES) + "/pdf-suite/std14-helvetica-symbol.pdf";
    CTempDir dir;
    for (const char* depth : {"depth=8", "depth=16"}) {
        pages.clear();
        const CRunResult run = runSdk({source, dir.file("out.pdf"), "res=72", depth});
        ASSERT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(pages.size(), 1u) << depth;
        // One path over the crop box filled with the page's image, one pixel a point.
        const CPageSeen& page = pages[0];
        EXPECT_EQ(page.width, uint32_t(std::lround(page.cropBox.width * 72 / 96))) << depth;
        EXPECT_EQ(page.height, uint32_t(std::lround(page.cropBox.height * 72 / 96))) << depth;
        EXPECT_EQ(page.bitsPerComponent, std::string(depth) == "depth=16" ? 16u : 8u) << depth;
    }
    TulnOrvo::setPDFOutputJobFactory(std::move(previous));
}

// A page turned by its Rotate is written as it is shown: the whole page
// turned clockwise, its crop box with it, the image of the turned crop box.
TEST(SdkBindingTest, PdfModeWritesTurnedPagesTurned) {
    std::vector<CPageSeen> pages;
    TulnOrvo::CPDFOutputJobFactory previous = TulnOrvo::setPDFOutputJobFactory(
        [&](const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root) { return std::make_unique<CReadingJob>(root, pages); });
    const std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /CropBox [10 0 200 100] /Rotate 90 "
            "/Contents 4 0 R /Resources << >> >>"},
        {4, KPL::test::pdfStream("", "0 g 30 80 20 20 re f")},
        {5, std::string("<< /Title (") + kSuiteTitle + ") >>"},
    };
    CTempDir dir;
    const std::string source = dir.file("turned.pdf");
    std::ofstream(source, std::ios::binary) << KPL::test::pdfWithTable(objects, "/Root 1 0 R /Info 5 0 R");
    const CRunResult run = runSdk({source, dir.file("out.pdf"), "res=72"});
    TulnOrvo::setPDFOutputJobFactory(std::move(previous));
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(pages.size(), 1u);
    // 200 x 100 points turned: 100 x 200 (DOM units of 1/96 inch); the crop
    // box x 10 to 200 becomes y 10 to 200 of the turned page.
    const CPageSeen& page = pages[0];
    EXPECT_NEAR(page.pageWidth, 100 * 96.0 / 72, 1e-6);
    EXPECT_NEAR(page.pageHeight, 200 * 96.0 / 72, 1e-6);
    EXPECT_NEAR(page.cropBox.x, 0, 1e-6);
    EXPECT_NEAR(page.cropBox.y, 10 * 96.0 / 72, 1e-6);
    EXPECT_NEAR(page.cropBox.width, 100 * 96.0 / 72, 1e-6);
    EXPECT_NEAR(page.cropBox.height, 190 * 96.0 / 72, 1e-6);
    EXPECT_EQ(page.width, 100u);
    EXPECT_EQ(page.height, 190u);
}

}  // namespace
}  // namespace tooltest
