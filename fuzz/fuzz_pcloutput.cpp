// Whole PDFs through the PCL5 and PCL XL outputs: the bytes are opened by
// the PDF input and at most 2 pages written at 75 dpi by each output into a
// stream that keeps nothing,
// the pages painted by a double that fills each band and checks what it is
// asked for. The pages go through the outputs' chains (image merger, stroker,
// colour converter, page cropper), its raster sizes and its row packing.
#include <memory>

#include "fuzzcommon.h"
#include "kplstream.h"
#include "pcl5output.h"
#include "pclxloutput.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

class CFillingRenderer : public TulnOrvo::IPCLBandRenderer {
public:
    void renderBand(const shared_ptr<IDOMFixedPage>& content, uint32_t width, uint32_t height, uint32_t top,
                    uint32_t rows, uint8_t* buffer, size_t stride) override {
        if (!content) fuzz::finding("a band of no content");
        if (!width || !height || width > 65535 || height > 65535) fuzz::finding("a raster outside 1 to 65,535");
        if (!rows || uint64_t(top) + rows > height) fuzz::finding("a band outside the raster");
        if (stride < size_t(width) * 3) fuzz::finding("a band row shorter than the raster");
        for (uint32_t r = 0; r < rows; ++r)
            for (size_t x = 0; x < size_t(width) * 3; ++x) buffer[r * stride + x] = uint8_t((top + r) * 7 + x / 5);
    }
};

int discard(void*, const void*, int32_t length) { return length < 0 ? -1 : 0; }

constexpr uint32_t kMaxPages = 2;

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size, uint32_t format) {
    shared_ptr<IInputStream> input = IInputStream::createFromMemory(root.get(), data, int32_t(size), true, true);
    if (!input) return;
    shared_ptr<TulnOrvo::IInput> pdf = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr);
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly = pdf->open(input);
    if (!assembly) return;
    shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, format, nullptr);
    output->setParameter("resolution", "75");
    shared_ptr<IOutputStream> sink = IOutputStream::createToUserStream(root.get(), &discard, nullptr);
    shared_ptr<TulnOrvo::IOutputWriter> writer = output->openWriter(assembly, sink);
    uint32_t pages = 0;
    for (uint32_t d = 0; pages < kMaxPages && assembly->documentExists(d); ++d) {
        shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
        writer->beginDocument(document);
        for (uint32_t p = 0; pages < kMaxPages && document->pageExists(p); ++p, ++pages)
            writer->writePage(document->getPage(p));
        writer->endDocument();
    }
    writer->finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static const bool installed = [] {
        TulnOrvo::setPCLBandRendererFactory(
            [](const shared_ptr<TulnOrvo::ITulnOrvo>&) { return std::make_unique<CFillingRenderer>(); });
        return true;
    }();
    (void)installed;
    if (size > INT32_MAX) return 0;
    for (uint32_t format : {TulnOrvo::eFormatPCL5, TulnOrvo::eFormatPCLXL})
        fuzz::guarded([&] { exercise(root, data, size, format); });
    return 0;
}
