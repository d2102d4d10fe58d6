// The colour member and the colourant scanner of the PDF-standard transform
// set over the DOM pages of two suite files, drawn on the GPU renderer (Mesa's
// CPU Vulkan device) before and after: only spaces of equal component count
// are substituted, so each page draws as it did.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "customtransform.h"
#include "domcolorspace.h"
#include "pdfoutput.h"
#include "pdfstandardscommon.h"
#include "renderspec.h"
#include "roottest.h"
#include "tulnio.h"
#include "vornrenderer.h"

#ifndef ORVO_TESTFILES
#error "ORVO_TESTFILES names the folder of the test PDFs"
#endif

namespace TulnOrvo::test {
namespace {

class PDFStandardColourRenderTest : public RootTest {
protected:
    void TearDown() override {
        m_renderer.reset();
        RootTest::TearDown();
    }
    // The page in RGB at 48 dpi, anti-aliased.
    std::vector<uint8_t> render(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, uint32_t& width, uint32_t& height) {
        if (!m_renderer) m_renderer = IVornRenderer::create(KPL::shared_ptr<KPL::IKPLClassFactory>(root.get()), -1);
        const double dpi = 48;
        width = uint32_t(std::max(1L, std::lround(page->getWidth() * dpi / 96)));
        height = uint32_t(std::max(1L, std::lround(page->getHeight() * dpi / 96)));
        std::vector<uint8_t> samples(size_t(width) * height * 3, 0);
        CFrameBufferRenderSpec target;
        target.processColorSpace = KPL::IDOMColorSpaceDeviceRGB::create(f());
        target.width = width;
        target.height = height;
        target.depth = 8;
        target.sourceRect = KPL::RectTmpl<double>(0, 0, page->getWidth(), page->getHeight());
        target.antiAliasFactor = 4;
        target.buffer = samples.data();
        target.rowStride = int32_t(width * 3);
        m_renderer->render(page, target);
        return samples;
    }

    KPL::shared_ptr<IVornRenderer> m_renderer;
};

// Each page of the Japanese spot file and the CMYK poster, scanned and put
// through the colour member as the writer does for PDF/A-2b and PDF/X-4 (the
// presets' intents), draws within 35 dB (4 x 4 box average) of the page
// before; and the member did change spaces on each file.
TEST_F(PDFStandardColourRenderTest, SuitePagesDrawAsBeforeUnderPdfA2bAndPdfX4) {
    for (const char* name : {"cjk-japanese-cid-cff-spot.pdf", "poster-icc-cmyk-smask-rtl.pdf"}) {
        for (const char* preset : {"PDF/A-2b", "PDF/X-4"}) {
            const std::string what = std::string(name) + " " + preset;
            KPL::shared_ptr<CPDFOutput> output = CPDFOutput::create(root, nullptr);
            output->setPreset(preset);
            const CPDFOutputOptions o = output->snapshot();
            ASSERT_TRUE(o.targetColorSpace) << what;
            auto colour = std::make_shared<CPdfStandardColourTransformImplementation>(
                root, o.targetColorSpace, o.deviceNErrorHandling, int32_t(std::min<uint32_t>(o.overrideICCMajor, 255)),
                int32_t(std::min<uint32_t>(o.overrideICCMinor, 255)), o.version);
            auto scanner = std::make_shared<CPdfStandardScannerTransformImplementation>(
                root, o.targetColorSpace, o.deviceNErrorHandling, o.extendedGraphicsStateErrorHandling, o.version);
            auto make = [&](ICustomTransform::IImplementation* implementation) {
                return ICustomTransform::create(root, implementation, nullptr, false, false, false, false, false, false,
                                                false, false);
            };
            KPL::shared_ptr<ICustomTransform> colourTransform = make(colour.get()), scannerTransform = make(scanner.get());
            KPL::shared_ptr<IDocumentAssembly> assembly = IInput::create(root, eFormatPDF, nullptr)
                                                              ->open(std::string(ORVO_TESTFILES "/pdf-suite/") + name);
            ASSERT_TRUE(assembly) << what;
            KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
            const uint32_t pages = document->getNumPages();
            ASSERT_GT(pages, 0u) << what;
            // The scanner sees every page first, as the writer's batch does.
            for (uint32_t p = 0; p < pages; ++p) scannerTransform->transformPage(document->getPage(p), true, true);
            CPdfStandardColourTransformImplementation::Colourants colourants;
            for (auto& [ink, info] : scanner->table()) {
                info.used = true;
                colourants.emplace(ink, info.colorant);
            }
            colour->setColourants(std::move(colourants));
            uint32_t changedPages = 0;
            for (uint32_t p = 0; p < pages; ++p) {
                KPL::shared_ptr<IPage> page = document->getPage(p);
                const KPL::shared_ptr<KPL::IDOMFixedPage> before = page->getContent();
                uint32_t w = 0, h = 0, w2 = 0, h2 = 0;
                const std::vector<uint8_t> a = render(before, w, h);
                KPL::shared_ptr<KPL::IDOMNode> out;
                bool changed = false;
                colourTransform->transform(out, before, &changed, true, CTransformState());
                auto after = KPL::dynamicCast<KPL::IDOMFixedPage>(out);
                ASSERT_TRUE(after) << what << " page " << p + 1;
                changedPages += changed;
                const std::vector<uint8_t> b = render(after, w2, h2);
                ASSERT_EQ(w, w2);
                ASSERT_EQ(h, h2);
                const double db = orvotest::boxAveragePsnr(a, b, w, h, 3);
                std::printf("%s page %u: %.1f dB\n", what.c_str(), p + 1, db);
                EXPECT_GE(db, 35.0) << what << " page " << p + 1;
                page->releaseContent();
            }
            EXPECT_GT(changedPages, 0u) << what;
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
