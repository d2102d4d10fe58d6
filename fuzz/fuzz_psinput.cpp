// Hostile PostScript and EPS jobs through the PostScript input: the first
// byte chooses EPS (bit 0) and UEL-termination (bit 1), the rest is the job;
// every page of the distilled document is made. The abort object stops a job
// after a bounded count of the bridge's polls, so a job that never ends
// ends. Seeds: tests/ps/make_ps.py writes them (fuzz/corpus/psinput).
#include <atomic>

#include "fuzzcommon.h"
#include "progressmonitor.h"
#include "psinput.h"
#include "tulnio.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

class CBoundedAbort : public TulnOrvo::IAbort {
public:
    bool isAborted() override { return ++polls > 20000; }
    std::atomic<uint32_t> polls{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    fuzz::guarded([&] {
        auto abort = makeObject<CBoundedAbort>();
        shared_ptr<TulnOrvo::IInput> input = TulnOrvo::IInput::create(
            root, (data[0] & 1) ? TulnOrvo::eFormatEPS : TulnOrvo::eFormatPostScript, TulnOrvo::IProgressMonitor::create(abort));
        dynamic_cast<TulnOrvo::IPSInput&>(*input).setUELTerminated((data[0] & 2) != 0);
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly =
            input->open(IInputStream::createFromMemory(root.get(), data + 1, int32_t(size - 1), true, false));
        const uint32_t documents = assembly->getNumDocuments();
        for (uint32_t d = 0; d < documents; ++d)
            fuzz::guarded([&] {
                shared_ptr<TulnOrvo::IDocument> document = assembly->getDocument(d);
                const uint32_t pages = document->getNumPages();
                for (uint32_t p = 0; p < pages; ++p)
                    fuzz::guarded([&] { (void)document->getPage(p)->getContent(); });
            });
    });
    return 0;
}
