// Hostile IJPDS jobs: the input bytes opened by the IJPDS input as a blocked
// job, and read as unblocked records packed into blocks of their own; every
// page of the document is taken as a fixed page and as a raster. Seeds:
// corpus/ijpds (jobs of tests/ijpds/make_ijpds.py).
#include <algorithm>
#include <cstring>
#include <string>

#include "domdump.h"
#include "fuzzcommon.h"
#include "ijpin.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

// Back-to-back records (a zero or short length ends them) in 4096-byte blocks.
std::string blocked(const std::string& records) {
    std::string out;
    std::string block(2, '\0');
    auto flush = [&] {
        const size_t n = block.size();
        block[0] = char(n >> 8);
        block[1] = char(n & 0xFF);
        out += block;
        out.append(4096 - n, '\0');
        block.assign(2, '\0');
    };
    for (size_t at = 0; at + 4 <= records.size();) {
        const size_t length = size_t(uint8_t(records[at])) << 8 | uint8_t(records[at + 1]);
        if (length < 4 || length > 4094 || at + length > records.size()) break;
        if (block.size() + length > 4096) flush();
        block.append(records, at, length);
        at += length;
    }
    if (block.size() > 2) flush();
    return out;
}

void runJob(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const std::string& job, bool byRip) {
    shared_ptr<IInputStream> stream =
        IInputStream::createFromMemory(root.get(), job.data(), int32_t(job.size()), false, false);
    shared_ptr<TulnOrvo::IJPConfig> parameters = TulnOrvo::IJPConfig::create();
    if (byRip) parameters->set("collation", "byrip");
    shared_ptr<TulnOrvo::CIJPSource> source = TulnOrvo::CIJPSource::create(root, nullptr, stream, parameters);
    bool exists = false;
    fuzz::guarded([&] { exists = source->documentExists(0); });
    if (!exists) return;
    uint32_t pages = 0;
    fuzz::guarded([&] {
        while (pages < 16 && source->pageExists(0, pages)) ++pages;
    });
    for (uint32_t p = 0; p < pages; ++p) {
        fuzz::guarded([&] { (void)dumpDOMTree(source->getFixedPage(0, p).get()); });
        fuzz::guarded([&] {
            shared_ptr<TulnOrvo::IRaster> raster = dynamicCast<TulnOrvo::IRaster>(source->getPageRaster(0, p));
            if (raster) (void)raster->getBuffer();
        });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string packed = blocked(bytes);
    fuzz::guarded([&] { runJob(root, bytes, false); });
    fuzz::guarded([&] { runJob(root, packed, size % 2 == 1); });
    return 0;
}
