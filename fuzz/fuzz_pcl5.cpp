// Hostile PCL5 jobs: the input bytes opened as a job by the PCL5 input, once
// as they are and once behind a PJL prefix that enters PCL, in place and
// through a stream that cannot seek; every page of every document is taken
// and its DOM dumped. Seeds: corpus/pcl5 (the jobs of tests/pcl5/make_pcl5.py).
#include <algorithm>
#include <cstring>
#include <string>

#include "domdump.h"
#include "fuzzcommon.h"
#include "pcl5input.h"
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
    shared_ptr<TulnOrvo::CPcl5Source> source = TulnOrvo::CPcl5Source::create(root, nullptr, stream, false);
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
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string withPjl = std::string("\x1b%-12345X@PJL ENTER LANGUAGE = PCL\r\n") + bytes;
    for (const std::string* job : {&bytes, &withPjl}) {
        for (bool seekable : {true, false}) fuzz::guarded([&] { runJob(root, *job, seekable); });
    }
    return 0;
}
