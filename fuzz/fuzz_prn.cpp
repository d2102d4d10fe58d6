// Hostile PRN jobs: the input bytes opened by the PRN input, in place and
// through a stream that cannot seek; every page of every document is taken
// and its DOM dumped. Seeds: corpus/prn (printer jobs of PCL XL, PCL5,
// HP-GL/2 and PostScript parts, and a plain PostScript file).
#include <algorithm>
#include <cstring>
#include <string>

#include "domdump.h"
#include "fuzzcommon.h"
#include "prninput.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

struct UserBytes {
    const std::string* bytes;
    size_t at = 0;
};

int userRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* u = static_cast<UserBytes*>(user);
    const size_t n = std::min<size_t>({size_t(size), 13, u->bytes->size() - u->at});
    std::memcpy(buffer, u->bytes->data() + u->at, n);
    u->at += n;
    *produced = uint32_t(n);
    *atEnd = u->at == u->bytes->size();
    return 0;
}

void runJob(const shared_ptr<TulnOrvo::ITulnOrvo>& root, const std::string& job, bool seekable) {
    UserBytes user{&job};
    shared_ptr<IInputStream> stream =
        seekable ? IInputStream::createFromMemory(root.get(), job.data(), int32_t(job.size()), false, false)
                 : IInputStream::createFromUserStream(root.get(), &userRead, &user);
    TulnOrvo::CPRNSource::Options options;
    options.pjlParser = TulnOrvo::CPjlParser::create(root);
    shared_ptr<TulnOrvo::CPRNSource> source = TulnOrvo::CPRNSource::create(root, nullptr, stream, options);
    // Bounded: a few bytes a page could otherwise ask for a long run.
    for (uint32_t d = 0; d < 8; ++d) {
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
                (void)source->getPageLevelMetadata(d, p);
            });
        }
        fuzz::guarded([&] { (void)source->getDocumentLevelMetadata(d); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool seekable : {true, false}) fuzz::guarded([&] { runJob(root, bytes, seekable); });
    return 0;
}
