// The DOM adapter over hostile pages: the input is a PDF file, which the DOM
// device turns into DOM pages (at most three) in a PDF input job; each page
// is then painted through the adapter, on the road the first byte chooses
// (the PDF output once without and once with every passthrough permission),
// in the same interpreter with "@null" on top of its chain.
#include <string>
#include <vector>

#include "devices.h"
#include "domadapter.h"
#include "dompage.h"
#include "dompassthrough.h"
#include "fuzzcommon.h"
#include "orvojob.h"
#include "pvalue.h"
#include "tulndomtempfiles.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "vmcore.h"

namespace {

using namespace KPL;

// The controls the adapter sends are answered here, as the devices of each
// road would, and go no further: the DOM device below reads its own codes.
int answerControl(VmContext*, int, void*, size_t, DeviceNode*) { return 0; }
DeviceDescriptor makeAnswers() {
    DeviceDescriptor d{};
    d.name = "fuzzcontrols";
    d.control = answerControl;
    return d;
}
const DeviceDescriptor kAnswers = makeAnswers();

// Paints the pages in the instance's own interpreter, inside the PDF input
// job that made them, with "@null" on top of the chain.
void paint(CTulnInstance& instance, const std::vector<shared_ptr<IDOMFixedPage>>& pages, uint32_t road) {
    VmContext* ctx = instance.getInterpreterContext();
    if (!ctx || domMakeAdapterState(ctx, road) != 0) return;
    struct Free {
        VmContext* ctx;
        ~Free() { domFreeAdapterState(ctx); }
    } free{ctx};
    // Passthrough images bind their streams in the instance's "%temp%".
    if ((road & 0xF0) && !tulnAttachDomTempFiles(ctx)) fuzz::finding("temp files");
    instance.sendPostScript("gsave\n");
    if (devPush(ctx, devFindDescriptor(ctx, "@null")) != 0 || devPush(ctx, &kAnswers) != 0)
        fuzz::finding("null device");
    for (const auto& page : pages) {
        // The PDF output's page origin, which its job gives the pages.
        if (road & DOM_PAINT_PDFOUT) {
            page->setProperty("MediaBoxOriginX", PValue(0.0));
            page->setProperty("MediaBoxOriginY", PValue(0.0));
        }
        instance.pushHostObject(page);
        // The coordinate system "domsetuppage" sets, without a new page device.
        instance.sendPostScript("gsave 0 100 translate 1 -1 scale 0.75 dup scale /DeviceRGB setcolorspace "
                                "{ OrvoDOMPage } stopped pop grestore clear\n");
        domDropSaveTokens(ctx);
    }
    instance.sendPostScript("grestore\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
    static const uint32_t kRoads[] = {DOM_PAINT_RENDER, DOM_PAINT_PDFOUT, DOM_PAINT_PSOUT, DOM_PAINT_PDFOUT | 0xF0};
    const uint32_t road = kRoads[data[0] % 4];
    std::vector<shared_ptr<IDOMFixedPage>> pages;
    fuzz::guarded([&] {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(IInputStream::createFromMemory(
            root.get(), reinterpret_cast<const char*>(data + 1), int32_t(size - 1), true, false));
        s.sourceId = 1;
        struct End {
            CTulnInstance& i;
            ~End() {
                try {
                    i.endJob();
                } catch (const IKPLError&) {
                }
            }
        } end{*instance};
        const int32_t count = instance->beginPDFInputJob(nullptr, s);
        for (int32_t i = 0; i < count && i < 3; ++i)
            fuzz::guarded([&] {
                if (shared_ptr<IDOMFixedPage> page = instance->getPage(uint32_t(i))) pages.push_back(page);
            });
        if (!pages.empty()) fuzz::guarded([&] { paint(*instance, pages, road); });
    });
    return 0;
}
