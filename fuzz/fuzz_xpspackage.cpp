// Hostile XPS packages: arbitrary bytes opened through the XPS input; every
// document and every page of the assembly is asked for with its content and
// tickets. Seeds: tests/xps/make_xps.py --seeds fuzz/corpus/xpspackage.
#include "domjobtk.h"
#include "fuzzcommon.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    fuzz::guarded([&] {
        shared_ptr<TulnOrvo::IInput> input = TulnOrvo::IInput::create(root, TulnOrvo::eFormatXPS, nullptr);
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            input->open(IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
        (void)assembly->getJobMetadata();
        (void)assembly->getJobTicket();
        const uint32_t documents = assembly->getNumDocuments();
        for (uint32_t d = 0; d < documents; ++d)
            fuzz::guarded([&] {
                shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
                (void)document->getJobTicket();
                const uint32_t pages = document->getNumPages();
                for (uint32_t p = 0; p < pages; ++p)
                    fuzz::guarded([&] {
                        shared_ptr<TulnOrvo::IPage> page = document->getPage(p);
                        shared_ptr<IDOMFixedPage> content = page->getContent();
                        (void)content->getJobTicket();
                        (void)page->getCropBox();
                    });
            });
    });
    return 0;
}
