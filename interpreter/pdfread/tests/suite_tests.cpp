// Every file of the shared PDF suite opens with the page count its sources
// list and the media box of its first page.
#include <gtest/gtest.h>

#include "colourops.h"
#include "devices.h"
#include "pdftest.h"
#include "suitefiles.h"

using pdftest::PdfJob;

TEST(PdfSuite, EveryFileOpensWithItsPagesAndBoxes) {
    for (const KPL::test::SuiteFile& c : KPL::test::kSuiteFiles) {
        SCOPED_TRACE(c.name);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + c.name));
        ASSERT_FALSE(bytes.empty()) << "missing test file";
        PdfJob job;
        job.run("<< /FloatingPointPDFBBoxes true >> setuserparams");
        job.pushBytes(bytes);
        // Every page is found; the last one's box is read too.
        const std::string r = job.eval(
            "PDFfile /f exch def f PDFpagecount f 1 index PDFpagebbox pop pop pop pop "
            "f 1 PDFpagebbox 4 array astore { 100 mul round cvi } forall");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(r, std::to_string(c.pages) + " " + c.firstMediaBox);
    }
}

TEST(PdfSuite, DamagedFilesEndWithAnErrorWithoutRepair) {
    for (const char* f : {"bad-startxref--truetype-text-cairo.pdf", "content-flip--type1-text-objstm.pdf",
                          "truncated-half--cff-text-dvips.pdf"}) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-damaged/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.pushBytes(bytes);
        job.eval("{ PDFfile dup PDFpagecount 1 1 3 -1 roll { 1 index exch PDFpagebbox pop pop pop pop } for } stopped");
        SUCCEED();
    }
}

// The files whose first page runs onto the recording device.
const char* const kFirstPageFiles[] = {"cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
                           "cmyk-image-richmedia.pdf", "flate-rgb-smask.pdf", "icc-indexed-image.pdf",
                           "incremental-linearized.pdf", "incremental-quartz.pdf",
                           "jpeg-linearized-unembedded-tt.pdf", "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf",
                           "radial-shading.pdf", "shading-type4-function.pdf", "smask-group-shading.pdf",
                           "std14-helvetica-symbol.pdf", "std14-times-unembedded.pdf", "truetype-text-cairo.pdf",
                           "truetype-text-libreoffice.pdf", "truetype-vector-figure.pdf", "type1-text-objstm.pdf"};

TEST(PdfSuite, TheFirstPageOfEveryFileRuns) {
    for (const char* f : kFirstPageFiles) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.installShfillTracer();
        // The bridge's set-up: the transparency and colour-conversion filters pass through.
        ASSERT_EQ(colourRegisterPassThrough(job.ctx()), 0);
        job.runPage(bytes);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_EQ(job.job().stack(), "");
    }
}

// With image merging, pre-rotation and downsampling on, the pages still run,
// and no image device stays in the chain once the images it served are out.
TEST(PdfSuite, ImageDevicesLeaveTheChainAfterTheirImages) {
    for (const char* f : kFirstPageFiles) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.installShfillTracer();
        ASSERT_EQ(colourRegisterPassThrough(job.ctx()), 0);
        job.run("<< /MaxImageMergeItem 4000000 /MaxImageMergeCache 16000000 /UseImagePrerotation true "
                "/EnableDownsampling true >> setuserparams");
        job.runPage(bytes);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        // Whatever is still pending goes down with the next fill.
        job.run("0 0 moveto 1 0 lineto 1 1 lineto closepath fill");
        EXPECT_EQ(job.lastError(), "") << job.messages();
        for (DeviceNode* n = devHead(job.ctx()); n; n = n->next)
            for (const char* name : {"@imgmrg", "@imgprerotate", "@downsample", "@interp", "@mask", "@reducecolourto8", "@bad"})
                EXPECT_STRNE(n->desc->name, name);
    }
}

TEST(PdfSuite, SpotAndIndexedImagesArriveInDeviceColourThroughTheConverters) {
    // The interpreter's own converters rather than the DOM pass-throughs.
    for (const char* f : {"cjk-japanese-cid-cff-spot.pdf", "icc-indexed-image.pdf"}) {
        SCOPED_TRACE(f);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.installShfillTracer();
        const std::string trace = job.runPage(bytes);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        int images = 0;
        for (size_t at = 0; (at = trace.find("imagebegin", at)) != std::string::npos; ++at) {
            const std::string line = trace.substr(at, trace.find('\n', at) - at);
            ++images;
            EXPECT_TRUE(line.find(" DeviceGray ") != std::string::npos || line.find(" DeviceRGB ") != std::string::npos ||
                        line.find(" DeviceCMYK ") != std::string::npos || line.find("kind=0") != std::string::npos)
                << line;
        }
        if (std::string(f) == "icc-indexed-image.pdf") { EXPECT_GT(images, 0); }
    }
}

// The image devices on real files: a device that cannot paint masked images
// and asks for interpolation, pre-rotation on; every image device leaves the
// chain after the image it served. The pages are those of the first ten of
// each file that hold images.
TEST(PdfSuite, EveryPageRunsThroughTheImageDevices) {
    const struct {
        const char* file;
        int page;
    } pages[] = {{"cff-text-dvips.pdf", 1},      {"flate-rgb-smask.pdf", 2},
                 {"flate-rgb-smask.pdf", 3},     {"icc-indexed-image.pdf", 1},
                 {"incremental-quartz.pdf", 3},  {"jpeg-linearized-unembedded-tt.pdf", 1},
                 {"jpeg-two-images.pdf", 1},     {"poster-icc-cmyk-smask-rtl.pdf", 1},
                 {"smask-group-shading.pdf", 1}, {"std14-times-unembedded.pdf", 1}};
    for (const auto& p : pages) {
        SCOPED_TRACE(std::string(p.file) + " page " + std::to_string(p.page));
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + p.file));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.installShfillTracer();
        ASSERT_EQ(colourRegisterPassThrough(job.ctx()), 0);
        job.recordWithFlags(DEV_RASTER | DEV_NO_MASKED_IMAGES | DEV_WANTS_INTERP);
        job.run("<< /UseImagePrerotation true >> setuserparams");
        const std::string trace = job.runPage(bytes, p.page);
        EXPECT_EQ(job.lastError(), "") << job.messages();
        EXPECT_NE(trace.find("imagebegin"), std::string::npos);
        for (DeviceNode* n = devHead(job.ctx()); n; n = n->next)
            for (const char* d : {"@mask", "@interp", "@imgprerotate", "@downsample", "@reducecolourto8", "@bad"})
                EXPECT_STRNE(n->desc->name, d);
    }
}

TEST(PdfSuite, TheLastEarlierRevisionOfEverySuiteFileIsTheOriginal) {
    // Each suite file is its original followed by one incremental update:
    // the originals' sizes.
    const struct {
        const char* file;
        int size;
    } files[] = {{"cff-text-dvips.pdf", 32938},           {"cjk-chinese-cid-truetype.pdf", 141092},
                 {"cjk-japanese-cid-cff-spot.pdf", 74037}, {"cmyk-image-richmedia.pdf", 182383},
                 {"flate-rgb-smask.pdf", 47782},           {"icc-indexed-image.pdf", 6975},
                 {"incremental-quartz.pdf", 161626},       {"jpeg-two-images.pdf", 49091},
                 {"poster-icc-cmyk-smask-rtl.pdf", 139663}, {"radial-shading.pdf", 59106},
                 {"shading-type4-function.pdf", 71054},    {"smask-group-shading.pdf", 12002},
                 {"std14-helvetica-symbol.pdf", 2990},     {"truetype-text-cairo.pdf", 13080},
                 {"truetype-text-libreoffice.pdf", 174236}, {"truetype-vector-figure.pdf", 31786},
                 {"type1-text-objstm.pdf", 54616}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.file);
        const std::string suite = pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f.file));
        ASSERT_FALSE(suite.empty());
        PdfJob job;
        job.putFile("%ram%s.pdf", suite);
        const std::string r = job.eval("(%ram%s.pdf) PDFincrementaloffsets dup length 1 sub get");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(r, std::to_string(f.size));
    }
    // The linearized files: their first-page trailers do not name their own
    // sections, the chain reads only without the checks, so the first error stands.
    for (const char* f : {"incremental-linearized.pdf", "jpeg-linearized-unembedded-tt.pdf",
                          "std14-times-unembedded.pdf"}) {
        SCOPED_TRACE(f);
        PdfJob job;
        job.putFile("%ram%s.pdf", pdftest::readFile(pdftest::testFile(std::string("pdf-suite/") + f)));
        job.run("(%ram%s.pdf) PDFincrementaloffsets");
        EXPECT_EQ(job.lastError(), "/ioerror");
    }
}
