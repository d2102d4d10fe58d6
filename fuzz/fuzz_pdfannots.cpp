// Annotations of hostile PDF files: the input is a whole PDF, opened through
// the PDF input job; every page (the first four) is run in annotation mode
// and its appearance forms are made and walked.
#include <string>

#include "domdump.h"
#include "domform.h"
#include "fuzzcommon.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    static shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));
    fuzz::guarded([&] {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(
            IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false));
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
        const int32_t pages = instance->beginPDFInputJob(nullptr, s);
        for (int32_t p = 0; p < pages && p < 4; ++p)
            fuzz::guarded([&] {
                for (const shared_ptr<IDOMForm>& form : instance->getAnnotationForms(uint32_t(p)))
                    if (form) (void)dumpDOMTree(form.get());
            });
    });
    return 0;
}
