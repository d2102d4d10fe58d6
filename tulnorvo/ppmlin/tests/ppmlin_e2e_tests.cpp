// End to end: every page of the generated marks.zip (PDF, PostScript, PCL5,
// PCL XL and JPEG marks) through the PPML input and the GPU renderer
// (Mesa's CPU device) against gs's png16m rendering of the PostScript twin
// the generator writes, both reduced by 4 x 4 box averaging.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "domcolorspace.h"
#include "imagedecode.h"
#include "ppmlinput.h"
#include "renderspec.h"
#include "roottest.h"
#include "vornrenderer.h"

namespace TulnOrvo::test {
namespace {

// At 72 dpi a pixel equals one PostScript point, so neither side needs a further scale to be
// compared.
constexpr uint32_t kDpi = 72;

// Returns standard output and standard error as one text, since the command gets 2>&1. A non-zero
// status adds the words "exit status", which the test searches for instead of receiving a code.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
        if (::pclose(p) != 0) output += "\nexit status";
    }
    return output;
}

class PpmlEndToEnd : public RootTest {};

TEST_F(PpmlEndToEnd, MarksRenderLikeThePostScriptTwin) {
    const std::string packages = ORVO_PPML_PACKAGES;
    // gs replaces %d by a page number that starts at 1, hence the p + 1 when the files are read
    // back.
    const std::string pngs = scratch.sub("gs-%d.png");
    const std::string gs = run("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -dGraphicsAlphaBits=4 -r" +
                               std::to_string(kDpi) + " -o " + pngs + " " + packages + "/marks.ps");
    ASSERT_EQ(gs.find("exit status"), std::string::npos) << gs << " (ghostscript comes with scripts/install-deps.sh)";

    KPL::shared_ptr<IDocumentAssembly> assembly =
        IInput::create(root, eFormatPPML, nullptr)->open(std::string_view(packages + "/marks.zip"));
    KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
    ASSERT_EQ(document->getNumPages(), 6u);
    KPL::shared_ptr<IVornRenderer> gpu = IVornRenderer::create(root, -1);
    KPL::shared_ptr<KPL::IDOMColorSpace> srgb = KPL::IDOMColorSpacesRGB::create(root.get());
    for (uint32_t p = 0; p < document->getNumPages(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        const tooltest::CDecodedImage theirs =
            tooltest::decodePNGExpanded(scratch.sub("gs-" + std::to_string(p + 1) + ".png"));
        ASSERT_TRUE(theirs.ok) << theirs.error;
        ASSERT_GE(theirs.channels, 3u);
        std::vector<uint8_t> expected;
        // Copies the first three samples of a pixel and steps by the real channel count, so a
        // fourth channel would not shift the colours against the three-channel buffer below.
        for (size_t i = 0; i < theirs.samples.size(); i += theirs.channels)
            for (uint32_t c = 0; c < 3; ++c) expected.push_back(uint8_t(theirs.samples[i + c]));
        KPL::shared_ptr<KPL::IDOMFixedPage> content = document->getPage(p)->getContent();
        // Content sizes are in 1/96 inch: a width of 816 gives 816 / 96 * 72 = 612 pixels, and the
        // added 0.5 rounds to nearest.
        EXPECT_EQ(theirs.width, uint32_t(content->getWidth() / 96 * kDpi + 0.5));
        EXPECT_EQ(theirs.height, uint32_t(content->getHeight() / 96 * kDpi + 0.5));
        CFrameBufferRenderSpec request;
        request.processColorSpace = srgb;
        request.width = theirs.width;
        request.height = theirs.height;
        request.sourceRect = KPL::RectTmpl<double>(0, 0, content->getWidth(), content->getHeight());
        // The buffer starts white. The request holds a bare pointer to it, so it must be neither
        // resized nor freed before render returns.
        std::vector<uint8_t> ours(size_t(theirs.width) * theirs.height * 3, 0xFF);
        request.buffer = ours.data();
        request.rowStride = int32_t(theirs.width * 3);
        gpu->render(content, request);
        const double psnr = orvotest::boxAveragePsnr(expected, ours, theirs.width, theirs.height, 3);
        std::printf("page %u: %.1f dB\n", p + 1, psnr);
        // For 8-bit samples 30 dB is a mean squared error of about 65 (255 * 255 / 1000).
        EXPECT_GE(psnr, 30.0);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
