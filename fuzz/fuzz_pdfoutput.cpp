// Whole PDFs through the PDF output: the bytes are opened by the PDF input
// and the assembly written with default options into a stream that keeps
// nothing, at most 3 pages, through the interpreter's job and the distiller.
// The pages go through the writer's content transforms, the metadata packer
// and the link scanner; the document information and XMP are made from the
// file's. Each input is then written a second time under a standard chosen by
// its first byte (PDF/A-2b, PDF/A-3b, PDF/UA, PDF/X-4), through that
// standard's document, page and finishing preparation, the writer's job a
// recorder that takes the job record, the catalog table and every page
// without painting them.
#include <memory>

#include "fuzzcommon.h"
#include "kplstream.h"
#include "pdfoutput.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

class CDiscardingJob : public TulnOrvo::IPDFOutputJob {
public:
    void beginPDFOutputJob(const PDFOutputJobOptions&, const shared_ptr<IOutputStream>&) override {}
    void prepareDocumentMetadata(const shared_ptr<CPDFMetadataStorage>&) override {}
    void distillPage(const shared_ptr<IDOMFixedPage>& page) override {
        if (!page) fuzz::finding("a null page reached the job");
    }
    void writeDocumentObjects(const shared_ptr<CPDFMetadataStorage>&, bool, int32_t) override {}
    void endJob() override {}
};

int discard(void*, const void*, int32_t length) { return length < 0 ? -1 : 0; }

constexpr uint32_t kMaxPages = 3;

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size, int32_t version) {
    shared_ptr<IInputStream> input = IInputStream::createFromMemory(root.get(), data, int32_t(size), true, true);
    if (!input) return;
    shared_ptr<TulnOrvo::IInput> pdf = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr);
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly = pdf->open(input);
    if (!assembly) return;
    shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, TulnOrvo::eFormatPDF, nullptr);
    if (version) {
        auto* pdfOutput = dynamic_cast<TulnOrvo::IPDFOutput*>(output.get());
        if (!pdfOutput) fuzz::finding("the PDF output is not an IPDFOutput");
        pdfOutput->setVersion(version);
    }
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
    // The default write goes through the interpreter's job, the standards' through the recorder.
    static bool realJob = true;
    static const bool installed = [] {
        TulnOrvo::setPDFOutputJobFactory([](const shared_ptr<TulnOrvo::ITulnOrvo>& r) {
            return realJob ? TulnOrvo::makeInterpreterPDFOutputJob(r)
                           : std::unique_ptr<TulnOrvo::IPDFOutputJob>(new CDiscardingJob);
        });
        return true;
    }();
    (void)installed;
    if (size > INT32_MAX) return 0;
    realJob = true;
    fuzz::guarded([&] { exercise(root, data, size, 0); });
    static constexpr int32_t kStandards[] = {TulnOrvo::kPDFA2b, TulnOrvo::kPDFA3b, TulnOrvo::kPDFUA, TulnOrvo::kPDFX4};
    realJob = false;
    if (size > 0) fuzz::guarded([&] { exercise(root, data, size, kStandards[data[0] % 4]); });
    return 0;
}
