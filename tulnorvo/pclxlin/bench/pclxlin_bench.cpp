// PCL XL bytes to DOM fixed pages: a generated letter page of 4,000 paths
// (rectangles, ellipses, stroked lines and embedded-point polygons) under
// two clip rectangles, in a job of 8 such pages. Pages per second are the
// items per second, for a seekable job and for one that cannot seek (copied
// to the temporary store while it is scanned); then the cost of replaying
// page 7 once it is known, against a fresh source scanning to it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "pxlinput.h"
#include "tulnorvo.h"

namespace {

class Job {
public:
    void put(std::initializer_list<int> bytes) {
        for (int b : bytes) out += char(uint8_t(b));
    }
    void ub(int attr, int v) { put({0xC0, v, 0xF8, attr}); }
    void xy(int attr, int x, int y) { put({0xD3, x & 255, (x >> 8) & 255, y & 255, (y >> 8) & 255, 0xF8, attr}); }
    void box(int attr, int x1, int y1, int x2, int y2) {
        put({0xE3});
        for (int v : {x1, y1, x2, y2}) put({v & 255, (v >> 8) & 255});
        put({0xF8, attr});
    }
    void rgb(int r, int g, int b, int op) { put({0xC8, 0xC0, 3, r, g, b, 0xF8, 0x0B, op}); }
    std::string out;
};

std::string vectorJob(int pages) {
    Job j;
    j.out = ") HP-PCL XL;2;0\n";
    j.xy(0x89, 600, 600);
    j.ub(0x86, 0);
    j.put({0x41});
    j.ub(0x88, 0);
    j.ub(0x82, 1);
    j.put({0x48});
    for (int p = 0; p < pages; ++p) {
        j.ub(0x28, 0);
        j.ub(0x25, 0);
        j.put({0x43});
        j.ub(0x03, 2);
        j.put({0x6A});
        j.box(0x42, 300, 300, 4800, 6300);
        j.ub(0x53, 0);
        j.put({0x68});
        j.box(0x42, 600, 150, 4500, 6450);
        j.put({0xA1});  // the second box as the path, intersected
        j.ub(0x53, 0);
        j.put({0x67});
        for (int i = 0; i < 4000; ++i) {
            const int x = 300 + (i % 50) * 90, y = 300 + (i / 50) * 75;
            j.rgb(i & 255, (i * 7) & 255, (i * 13) & 255, 0x63);
            switch (i % 4) {
            case 0: j.box(0x42, x, y, x + 60, y + 50); j.put({0xA0}); break;
            case 1: j.box(0x42, x, y, x + 60, y + 50); j.put({0x98}); break;
            case 2:
                j.put({0x85});
                j.xy(0x4C, x, y);
                j.put({0x6B});
                j.xy(0x45, x + 60, y + 50);
                j.put({0x9B, 0x86});
                break;
            default:
                j.put({0x85});
                j.xy(0x4C, x, y);
                j.put({0x6B});
                j.ub(0x4D, 3);
                j.ub(0x50, 0);
                j.put({0x9B, 0xFB, 6, 60, 0, 60, 50, 0, 50, 0x84, 0x86});
                break;
            }
        }
        j.put({0x44});
    }
    j.put({0x49, 0x42});
    return j.out;
}

KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static KPL::shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}

const std::string& job() {
    static const std::string j = vectorJob(8);
    return j;
}

struct UserBytes {
    const std::string* bytes;
    size_t at = 0;
};

int userRead(void* user, void* buffer, uint32_t size, uint32_t* produced, bool* atEnd) {
    auto* u = static_cast<UserBytes*>(user);
    const size_t n = std::min<size_t>(size, u->bytes->size() - u->at);
    std::memcpy(buffer, u->bytes->data() + u->at, n);
    u->at += n;
    *produced = uint32_t(n);
    *atEnd = u->at == u->bytes->size();
    return 0;
}

KPL::shared_ptr<TulnOrvo::CPxlSource> openJob(bool seekable, UserBytes& user) {
    KPL::shared_ptr<KPL::IInputStream> stream =
        seekable ? KPL::IInputStream::createFromMemory(root().get(), job().data(), int32_t(job().size()), false, false)
                 : KPL::IInputStream::createFromUserStream(root().get(), &userRead, &user);
    TulnOrvo::CPxlSource::Options options;
    options.flattenRops = false;
    options.pjlParser = TulnOrvo::CPjlParser::create(root());
    return TulnOrvo::CPxlSource::create(root(), nullptr, stream, options);
}

void BM_PagesMadeAsDomPages(benchmark::State& state) {
    const bool seekable = state.range(0) != 0;
    int64_t pages = 0;
    for (auto _ : state) {
        UserBytes user{&job()};
        KPL::shared_ptr<TulnOrvo::CPxlSource> source = openJob(seekable, user);
        for (uint32_t p = 0; p < 8; ++p) benchmark::DoNotOptimize(source->getFixedPage(0, p));
        pages += 8;
    }
    state.SetItemsProcessed(pages);
    state.SetLabel(seekable ? "seekable" : "unseekable");
}
BENCHMARK(BM_PagesMadeAsDomPages)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Page 7 replayed from its own bytes.
void BM_ReplayPage(benchmark::State& state) {
    UserBytes user{&job()};
    KPL::shared_ptr<TulnOrvo::CPxlSource> source = openJob(state.range(0) != 0, user);
    benchmark::DoNotOptimize(source->getFixedPage(0, 7));
    for (auto _ : state) benchmark::DoNotOptimize(source->getFixedPage(0, 7));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayPage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Page 7 of a fresh source: pages 0 to 6 scanned, then page 7 built.
void BM_ScanToPage(benchmark::State& state) {
    for (auto _ : state) {
        UserBytes user{&job()};
        KPL::shared_ptr<TulnOrvo::CPxlSource> source = openJob(state.range(0) != 0, user);
        benchmark::DoNotOptimize(source->getFixedPage(0, 7));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanToPage)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
