// Hostile FixedPage markup: arbitrary bytes as the page part of the
// generated content package (its fonts, images, profile and remote
// dictionary are there to be named), read in both flavours (the namespace
// chooses which one builds anything), the page built and dumped. Seeds:
// tests/xps/make_xps.py --page-seeds fuzz/corpus/xpspage.
#include <cstdio>
#include <cstdlib>

#include "domdump.h"
#include "dompage.h"
#include "fuzzcommon.h"
#include "tulnorvo.h"
#include "xpspackage.h"

using namespace KPL;

namespace {

// The package whose parts the pages may name, written by the generator at
// build time; without it the target cannot run.
CXPSPackage& resourcePackage(IKPLClassFactory* factory, bool openXps) {
    static CXPSPackage* packages[2] = {};
    CXPSPackage*& package = packages[openXps ? 1 : 0];
    if (!package) {
        const std::string path = std::string(ORVO_XPS_PACKAGES) + (openXps ? "/content.oxps" : "/content.xps");
        try {
            package = new CXPSPackage(factory);
            package->open(IInputStream::createFromFile(factory, path));
        } catch (const IKPLError&) {
            std::fprintf(stderr, "fuzz_xpspage: cannot open %s (the build writes it)\n", path.c_str());
            std::abort();
        }
    }
    return *package;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    for (bool openXps : {false, true})
        fuzz::guarded([&] {
            CXPSPackage& package = resourcePackage(root.get(), openXps);
            std::vector<shared_ptr<IXPSPart>> parts{makeObject<CXPSPart>(
                "/p0.fpage", IInputStream::createFromMemory(root.get(), data, int32_t(size), true, false))};
            XPSSharedResources shared;
            CXPSPackage::PageInfo info =
                CXPSPackage::readFixedPageParts(root.get(), openXps, parts, "/p0.fpage", &package, &shared);
            shared_ptr<IDOMFixedPage> page = IDOMFixedPage::create(root.get(), info.width, info.height);
            for (const shared_ptr<IDOMNode>& node : info.content) page->appendChild(node);
            (void)dumpDOMTree(page.get());
        });
    return 0;
}
