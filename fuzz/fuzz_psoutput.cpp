// Whole PDFs through the PostScript output: the bytes are opened by the PDF
// input and at most 2 pages written at 72 dpi with the "Preserve" options
// into a memory stream, through the writer's chain (optional content, page
// cropper, renderer, colour converter), the image-use counting and the
// interpreter's PostScript job with the translator writing the file. Every
// other input also allows reusable images and turns the image cache off.
#include <memory>
#include <string>

#include "fuzzcommon.h"
#include "kplstream.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

constexpr uint32_t kMaxPages = 2;
constexpr size_t kMaxOutput = 64u << 20;

int keep(void* user, const void* data, int32_t length) {
    if (length < 0) return -1;
    auto* out = static_cast<std::string*>(user);
    if (out->size() + size_t(length) > kMaxOutput) fuzz::finding("more than 64 MiB of PostScript for two pages");
    out->append(static_cast<const char*>(data), size_t(length));
    return 0;
}

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size) {
    shared_ptr<IInputStream> input = IInputStream::createFromMemory(root.get(), data, int32_t(size), true, true);
    if (!input) return;
    shared_ptr<TulnOrvo::IInput> pdf = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr);
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly = pdf->open(input);
    if (!assembly) return;
    shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, TulnOrvo::eFormatPostScript, nullptr);
    output->setParameter("resolution", "72");
    if (size & 1) {
        output->setParameter("allowreusableimagestreams", "true");
        output->setParameter("maximagecachemb", "0");
    }
    std::string written;
    shared_ptr<IOutputStream> sink = IOutputStream::createToUserStream(root.get(), &keep, &written);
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
    if (written.compare(0, 4, "%!PS") != 0) fuzz::finding("a finished job whose file is no PostScript");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size > INT32_MAX) return 0;
    fuzz::guarded([&] { exercise(root, data, size); });
    return 0;
}
