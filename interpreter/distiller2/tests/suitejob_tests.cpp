// Every file of the PDF suite read by the PDF reader and distilled through
// the "dist" device: no error, a file qpdf passes, and each page as pdftoppm
// renders it within a measured floor of the source's page.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdfcheck.h"
#include "psjob.h"

namespace {

std::string scratch(const std::string& name) { return "/tmp/distsuite-" + std::to_string(::getpid()) + "-" + name; }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each floor is the file's lowest page as measured, less about 1 dB, so that a change that
// loses or spoils marks shows. Annotations are left out on both sides: the reader paints
// only printable ones (cmyk-image-richmedia's picture is the appearance of one that is not).
// The poster's floor is low because its constant alpha is not kept: the job writes PDF 1.3,
// and the reader takes transparency only with the transparency devices, which it lacks.
struct SuiteCase {
    const char* file;
    double floor;  // box-4 PSNR of every page, pdftoppm on both at 72 dpi
};
const SuiteCase kSuite[] = {
    {"cff-text-dvips.pdf", 60},
    {"cjk-chinese-cid-truetype.pdf", 36.5},
    {"cjk-japanese-cid-cff-spot.pdf", 36.5},
    {"cmyk-image-richmedia.pdf", 59},
    {"flate-rgb-smask.pdf", 32},
    {"icc-indexed-image.pdf", 57.5},
    {"incremental-linearized.pdf", 44},
    {"incremental-quartz.pdf", 43},
    {"jpeg-linearized-unembedded-tt.pdf", 90},
    {"jpeg-two-images.pdf", 90},
    {"poster-icc-cmyk-smask-rtl.pdf", 19},
    {"radial-shading.pdf", 90},
    {"shading-type4-function.pdf", 35},
    {"smask-group-shading.pdf", 37},
    {"std14-helvetica-symbol.pdf", 23.5},
    {"std14-times-unembedded.pdf", 25},
    {"truetype-text-cairo.pdf", 90},
    {"truetype-text-libreoffice.pdf", 46.5},
    {"truetype-vector-figure.pdf", 38.5},
    {"type1-text-objstm.pdf", 46.5},
};

TEST(SuiteJobs, EverySuiteFileDistilsCleanAndRendersLikeItsSource) {
    for (const SuiteCase& c : kSuite) {
        SCOPED_TRACE(c.file);
        const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file);
        ASSERT_GT(bytes.size(), 500u);
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distilPdf(bytes, "/CompressPages true", &error);
        }
        EXPECT_EQ(error, "");
        ASSERT_NE(pdf, "<none>");
        const std::string path = scratch("out.pdf"), source = scratch("source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        const auto written = disttest::popplerPages(path, 72, "-hide-annotations"),
                   expected = disttest::popplerPages(source, 72, "-hide-annotations");
        EXPECT_GT(expected.size(), 0u);
        EXPECT_EQ(written.size(), expected.size());
        for (size_t n = 0; n < written.size() && n < expected.size(); ++n) {
            const disttest::Gray &a = written[n], &b = expected[n];
            // The written media box is the source's, fractions and all: the same pixels.
            EXPECT_EQ(a.width, b.width) << "page " << n + 1;
            EXPECT_EQ(a.height, b.height) << "page " << n + 1;
            if (a.width != b.width || a.height != b.height) continue;
            const double db = disttest::psnrBox4(a, b);
            std::printf("%s page %zu: %.1f dB (%dx%d, source %dx%d)\n", c.file, n + 1, db, written[n].width,
                        written[n].height, expected[n].width, expected[n].height);
            EXPECT_GE(db, c.floor) << "page " << n + 1;
        }
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

using disttest::pdfOf;

// A page whose content is the given stream.
std::string onePage(const std::string& content) {
    return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << >> /Contents 4 0 R >>",
                  "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
}

// An image the clip hides entirely paints nothing and is no error: the image operator crops
// it to an empty part, which no device is handed. Images the clip shows in part still are.
TEST(SuiteJobs, ImagesTheClipHidesEntirelyAreSkipped) {
    const std::string stencil = "BI /W 8 /H 8 /IM true /BPC 1 ID \xF0\xF0\xF0\xF0\x0F\x0F\x0F\x0F EI";
    const std::string gray = "BI /W 4 /H 4 /CS /G /BPC 8 ID " + std::string(16, '\x40') + " EI";
    const std::string masked = "BI /W 4 /H 4 /CS /RGB /BPC 8 /Mask [0 10 0 10 0 10] ID " + std::string(48, '\x80') + " EI";
    const struct {
        const char* name;
        std::string image;
    } kinds[] = {{"a stencil", stencil}, {"a gray image", gray}, {"a colour-key image", masked}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // The clip at the lower left, the hidden image at the upper right, a visible one across the clip's edge.
        const std::string content = "0 0 0 rg 0 0 50 50 re W n\nq 30 0 0 30 60 60 cm " + k.image +
                                    " Q\nq 30 0 0 30 30 30 cm " + k.image + " Q\n";
        const std::string bytes = onePage(content);
        std::string pdf, error;
        {
            disttest::PsJob j;
            pdf = j.distilPdf(bytes, "/CompressPages false /ASCII85EncodePages false", &error);
        }
        EXPECT_EQ(error, "");
        if (!error.empty() || pdf == "<none>") continue;
        // Only the visible image is written.
        size_t images = 0;
        for (size_t at = pdf.find("BI"); at != std::string::npos; at = pdf.find("BI", at + 2)) ++images;
        for (size_t at = pdf.find("/Subtype/Image"); at != std::string::npos; at = pdf.find("/Subtype/Image", at + 2))
            ++images;
        EXPECT_EQ(images, 1u) << pdf;
        const std::string path = scratch("hidden.pdf"), source = scratch("hidden-source.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        std::ofstream(source, std::ios::binary) << bytes;
        std::string log;
        EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
        const auto written = disttest::popplerPages(path, 72), expected = disttest::popplerPages(source, 72);
        ASSERT_EQ(written.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_GE(disttest::psnrBox4(written[0], expected[0]), 40.0);
        std::remove(path.c_str());
        std::remove(source.c_str());
    }
}

}  // namespace

namespace {

// A PDF page's fractional media box comes back as it is, not as the reader's whole points:
// the written pages render at the source's size and look like it edge to edge.
TEST(SuiteJobs, FractionalMediaBoxesThroughTheReaderAreKept) {
    const struct {
        double width, height;
    } sizes[] = {{425.197, 99.213}, {612.4, 792.6}, {300.5, 20.6}};
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (const auto& s : sizes) {
        char box[64];
        std::snprintf(box, sizeof box, "%g %g", s.width, s.height);
        // Marks at the four corners: a page cut short or shifted loses or moves some.
        char content[256];
        std::snprintf(content, sizeof content,
                      "0 0 0 rg 0 0 3 3 re f %.3f 0 -3 3 re f 0 %.3f 3 -3 re f %.3f %.3f -3 -3 re f\n", s.width,
                      s.height, s.width, s.height);
        const std::string stream = content;
        const size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::string(box) +
                          "] /Resources << >> /Contents " + std::to_string(page + 1) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(std::size(sizes)) + " >>";
    const std::string bytes = pdfOf(objects);
    std::string pdf, error;
    {
        disttest::PsJob j;
        pdf = j.distilPdf(bytes, "/CompressPages false", &error);
    }
    ASSERT_EQ(error, "");
    const auto boxes = disttest::mediaBoxes(pdf);
    ASSERT_EQ(boxes.size(), std::size(sizes)) << pdf;
    for (size_t n = 0; n < boxes.size(); ++n) {
        SCOPED_TRACE("page " + std::to_string(n + 1));
        ASSERT_EQ(boxes[n].size(), 4u);
        EXPECT_NEAR(boxes[n][2], sizes[n].width, 5e-5);
        EXPECT_NEAR(boxes[n][3], sizes[n].height, 5e-5);
    }
    const std::string path = scratch("fractions.pdf"), source = scratch("fractions-source.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(source, std::ios::binary) << bytes;
    std::string log;
    EXPECT_EQ(disttest::runTool("qpdf --check " + path, &log), 0) << log;
    // At 288 dpi a lost fraction of a point is a pixel or more.
    const auto written = disttest::popplerPages(path, 288), expected = disttest::popplerPages(source, 288);
    ASSERT_EQ(written.size(), std::size(sizes));
    ASSERT_EQ(expected.size(), std::size(sizes));
    for (size_t n = 0; n < written.size(); ++n) {
        SCOPED_TRACE("page " + std::to_string(n + 1));
        EXPECT_EQ(written[n].width, expected[n].width);
        EXPECT_EQ(written[n].height, expected[n].height);
        EXPECT_GE(disttest::psnrBox4(written[n], expected[n]), 40.0);
    }
    std::remove(path.c_str());
    std::remove(source.c_str());
}

}  // namespace
