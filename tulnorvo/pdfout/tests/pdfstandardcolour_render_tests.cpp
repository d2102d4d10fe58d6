// The colour member and the colourant scanner of the PDF-standard transform
// set over the DOM pages of two suite files, drawn on the GPU renderer (Mesa's
// CPU Vulkan device) before and after: only spaces of equal component count
// are substituted, so each page draws as it did.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "boxpsnr.h"
#include "customtransform.h"
#include "domcolorspace.h"
#include "domfunction.h"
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

// Every colourant of the DeviceN and Separation spaces a walk meets, by name:
// the hashes of the descriptions (tint transforms) it carries, 0 for none.
struct CColourantRecorder : ICustomTransform::IImplementation {
    void transformColorSpace(KPL::shared_ptr<KPL::IDOMColorSpace>& out, IImplementation*,
                             const KPL::shared_ptr<KPL::IDOMColorSpace>& space, const CTransformState&) override {
        out = space;
        auto deviceN = KPL::dynamicCast<KPL::IDOMColorSpaceDeviceN>(space);
        for (uint8_t i = 0; deviceN && i < deviceN->getNumComponents(); ++i) {
            KPL::shared_ptr<KPL::IDOMDeviceNColorant> c = deviceN->getColorant(i);
            // A colourant without a description of its own is described by the
            // space's tint when it is the space's only one (a Separation).
            KPL::shared_ptr<KPL::IDOMFunction> tint = c ? c->getTintTransform() : nullptr;
            if (!tint && deviceN->getNumComponents() == 1) tint = deviceN->getTintTransform();
            uint64_t h = 0;
            if (!tint || !tint->computeHash(h)) h = 0;
            descriptions[std::string(std::string_view(deviceN->getColorantName(i)))].insert(h);
        }
    }
    std::map<std::string, std::set<uint64_t>> descriptions;
};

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
// before; and the member did change spaces on each file. The Japanese
// file's PANTONE and HKS inks each get one description from the scanner,
// the one they carry on every page that paints them.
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
            const bool spots = std::string(name) == "cjk-japanese-cid-cff-spot.pdf";
            // The file's spot inks each have one description in the scanner's table.
            std::map<std::string, uint64_t> described;
            for (const char* ink : {"PANTONE Green PC", "HKS 68 N"}) {
                if (!spots) break;
                ASSERT_EQ(scanner->table().count(ink), 1u) << what << " " << ink;
                const auto& c = scanner->table().at(ink).colorant;
                ASSERT_TRUE(c && c->getTintTransform()) << what << " " << ink;
                ASSERT_TRUE(c->getTintTransform()->computeHash(described[ink])) << what << " " << ink;
            }
            std::map<std::string, uint32_t> pagesWithInk;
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
                // Wherever a spot ink is painted after the member, it carries the table's description.
                CColourantRecorder recorder;
                KPL::shared_ptr<KPL::IDOMNode> walked;
                bool touched = false;
                make(&recorder)->transform(walked, after, &touched, true, CTransformState());
                for (const auto& [ink, hash] : described) {
                    const auto met = recorder.descriptions.find(ink);
                    if (met == recorder.descriptions.end()) continue;
                    ++pagesWithInk[ink];
                    EXPECT_EQ(met->second, std::set<uint64_t>{hash}) << what << " page " << p + 1 << " " << ink;
                }
                page->releaseContent();
            }
            EXPECT_GT(changedPages, 0u) << what;
            for (const auto& [ink, hash] : described) EXPECT_GT(pagesWithInk[ink], 0u) << what << " " << ink;
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
