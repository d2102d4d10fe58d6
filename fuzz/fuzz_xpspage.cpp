// Hostile FixedPage markup: arbitrary bytes as the page part, read in both
// flavours (the namespace chooses which one builds anything), the page built
// and dumped. Seeds: tests/xps/make_xps.py --page-seeds fuzz/corpus/xpspage.
#include "domdump.h"
#include "dompage.h"
#include "fuzzcommon.h"
#include "tulnorvo.h"
#include "xpspackage.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    for (bool openXps : {false, true})
        fuzz::guarded([&] {
            std::vector<shared_ptr<IXPSPart>> parts{makeObject<CXPSPart>(
                "/Documents/1/Pages/1.fpage", IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false))};
            CXPSPackage::PageInfo info = CXPSPackage::readFixedPageParts(root.get(), openXps, parts, "/Documents/1/Pages/1.fpage");
            shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(root.get(), info.width, info.height);
            for (const shared_ptr<IDOMNode>& node : info.content) page->appendChild(node);
            (void)dumpDOMTree(page.get());
        });
    return 0;
}
