// Hostile HP-GL/2 plots: the input bytes as HP-GL/2 after an ESC % 1 B in a
// PCL5 job opened by the PCL5 input; every page of every document is taken
// and its DOM dumped. Seeds: corpus/hpgl2.
#include <string>

#include "domdump.h"
#include "fuzzcommon.h"
#include "pcl5input.h"
#include "tulnorvo.h"

using namespace KPL;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    const std::string job = std::string("\x1b" "E\x1b%1B") + std::string(reinterpret_cast<const char*>(data), size);
    fuzz::guarded([&] {
        shared_ptr<IInputStream> stream =
            IInputStream::createFromMemory(root.get(), job.data(), int32_t(job.size()), false, false);
        shared_ptr<TulnOrvo::CPcl5Source> source = TulnOrvo::CPcl5Source::create(root, nullptr, stream, false);
        for (uint32_t d = 0; d < 4; ++d) {
            bool exists = false;
            fuzz::guarded([&] { exists = source->documentExists(d); });
            if (!exists) break;
            uint32_t pages = 0;
            fuzz::guarded([&] {
                while (pages < 32 && source->pageExists(d, pages)) ++pages;
            });
            for (uint32_t p = 0; p < pages; ++p) {
                fuzz::guarded([&] {
                    shared_ptr<IDOMFixedPage> page = source->getFixedPage(d, p);
                    (void)dumpDOMTree(page.get());
                });
            }
        }
    });
    return 0;
}
