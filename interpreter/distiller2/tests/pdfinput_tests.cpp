// A PDF file of the shared test files through the PDF reader into "@dist":
// the written file checked by qpdf, pdfimages and gs against the source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "layerjob.h"
#include "pdfcheck.h"
#include "pdfread.h"

namespace {

// The reader's operators, registered before the process's first job.
const bool kPdfInstalled = [] {
    pdfReadInstall();
    return true;
}();

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class ReaderJob : public disttest::LayerJob {
public:
    // The job's own save comes first, as the start-up file makes it, so that the page's save is an inner one.
    // The page of the written file gets the source's media box, so that the two render alike.
    ReaderJob(float width, float height, bool jobSave = true) {
        state.pages.size[0] = width;
        state.pages.size[1] = height;
        start();
        if (jobSave) run("/jobsave save def");
    }
    // Runs page 1 of the PDF bytes through the reader.
    std::string runPdf(const std::string& bytes) {
        VmContext* c = ctx();
        job.job().clearStack();
        VmString* str = vmNewStringFrom(c, bytes.data(), bytes.size(), 0);
        if (!str) return "no string";
        const VmValue f = fileOpenString(c, str, 0);
        objRelease(c, vmVal(str));
        if (vmIsCode(f) || vmPush(c, f) != 0) return "no file";
        const std::string e = err("PDFfile 1 PDFpage lshowpage");
        return e.empty() ? e : e + ": " + job.job().messages;
    }
};

TEST(PdfInput, AnIndexedImageKeepsItsPaletteAndRendersLikeTheSource) {
    ASSERT_TRUE(kPdfInstalled);
    const std::string source = std::string(ORVO_TESTFILES) + "/pdf-suite/icc-indexed-image.pdf";
    const std::string bytes = readFile(source);
    ASSERT_GT(bytes.size(), 1000u) << source;
    const std::string base = "/tmp/distpdfinput-" + std::to_string(::getpid());
    {
        ReaderJob j(90, 114.001f);
        ASSERT_EQ(j.runPdf(bytes), "");
        ASSERT_EQ(j.err("lendjob"), "");
        std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    }
    std::ofstream(base + "-src.pdf", std::ios::binary) << bytes;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string list;
    EXPECT_EQ(disttest::runTool("pdfimages -list " + base + ".pdf", &list), 0);
    int page = 0, num = 0, width = 0, height = 0, comp = 0, bpc = 0, images = 0;
    char type[32], colour[32];
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        if (std::sscanf(line.c_str(), "%d %d %31s %d %d %31s %d %d", &page, &num, type, &width, &height, colour, &comp,
                        &bpc) != 8)
            continue;
        ++images;
        EXPECT_STREQ(type, "image") << line;
        EXPECT_EQ(width, 364) << line;
        EXPECT_EQ(height, 464) << line;
        EXPECT_STREQ(colour, "index") << line;
    }
    EXPECT_EQ(images, 1) << list;
    disttest::expectPagesLikeSource(base + ".pdf", base + "-src.pdf", 1, 28.0);
}

TEST(PdfInput, APageSaveThatIsTheOutermostCannotTakeTheDocument) {
    // The page's save covers global VM here: its restore is refused rather than taking the values of
    // the document begun inside it, which ended the job in a broken allocator.
    ASSERT_TRUE(kPdfInstalled);
    const std::string bytes = readFile(std::string(ORVO_TESTFILES) + "/pdf-suite/icc-indexed-image.pdf");
    ASSERT_GT(bytes.size(), 1000u);
    ReaderJob j(90, 114.001f, false);
    EXPECT_EQ(j.runPdf(bytes).rfind("invalidrestore", 0), 0u);
    j.err("lendjob");
}

}  // namespace
