// Whole PDFs through the XPS and OpenXPS outputs: the bytes are opened by the
// PDF input and at most 3 pages written by each output into a memory stream
// bounded at 64 MiB. The pages go through the outputs' chains, the markup
// serializer with the writer's resource register, link names and extension
// registration, the outline's document structure and the package commit.
#include <string>

#include "fuzzcommon.h"
#include "kplstream.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

constexpr uint32_t kMaxPages = 3;
constexpr size_t kMaxBytes = size_t(64) << 20;

int keep(void* user, const void* buffer, int32_t length) {
    if (length < 0) return -1;
    auto* bytes = static_cast<std::string*>(user);
    if (bytes->size() + size_t(length) > kMaxBytes) return -2;
    bytes->append(static_cast<const char*>(buffer), size_t(length));
    return 0;
}

void exercise(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const uint8_t* data, size_t size, uint32_t format) {
    shared_ptr<IInputStream> input = IInputStream::createFromMemory(root.get(), data, int32_t(size), true, true);
    if (!input) return;
    shared_ptr<TulnOrvo::IInput> pdf = TulnOrvo::IInput::create(root, TulnOrvo::eFormatPDF, nullptr);
    shared_ptr<TulnOrvo::IDocumentAssembly> assembly = pdf->open(input);
    if (!assembly) return;
    shared_ptr<TulnOrvo::IOutput> output = TulnOrvo::IOutput::create(root, format, nullptr);
    std::string bytes;
    shared_ptr<IOutputStream> sink = IOutputStream::createToUserStream(root.get(), &keep, &bytes);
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
    if (bytes.size() < 4 || bytes.compare(0, 2, "PK") != 0) fuzz::finding("a committed package that is no zip archive");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size > INT32_MAX) return 0;
    for (uint32_t format : {TulnOrvo::eFormatXPS, TulnOrvo::eFormatOpenXPS})
        fuzz::guarded([&] { exercise(root, data, size, format); });
    return 0;
}
