// Font capture and reuse: 10,000 shows over 200 distinct fonts (each shown
// font found again after its first capture), and 1,000 redefinitions of one
// font without a UniqueID (computed identities, the same name, matrix,
// encoding and program) captured in turn. Counters: captures and lookups per
// second and the records made, which stay those of the distinct fonts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "distfont.h"
#include "distiller2.h"
#include "fonttest.h"

namespace {

struct Job {
    fonttest::FontJob job;
    std::vector<VmValue> fonts;
    std::vector<DistInterpFont> views;

    // Defines n fonts by the code (given the index as an integer on the stack) and keeps their views.
    void define(int n, const std::string& code) {
        VmContext* c = job.ctx();
        for (int k = 0; k < n; ++k) {
            job.job().clearStack();
            job.job().run(std::to_string(k) + " " + code);
            if (!vmHas(c, 1)) continue;
            const VmValue f = vmArg(c, 0);
            objAddRef(f);
            fonts.push_back(f);
            job.job().clearStack();
            DistInterpFont v;
            if (distFontView(c, f, &v) == 0) views.push_back(std::move(v));
        }
    }
    ~Job() {
        for (VmValue f : fonts) objRelease(job.ctx(), f);
    }
};

// A Type 3 font named by the index, with its own UniqueID.
const char* kDistinct =
    "dup 1000 add /uid exch def 10 string cvs cvn "
    "<< /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] /UniqueID uid "
    "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop dup 65 /A put /BuildChar { pop pop } >> "
    "definefont";
// The same Type 1 font defined again (no UniqueID): a new dictionary each time.
const char* kRedefined =
    "pop /Again << /FontType 1 /FontName /Again /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
    "/Encoding 256 array dup 0 1 255 { /.notdef put dup } for pop dup 65 /A put "
    "/CharStrings << /.notdef <> /A <> >> /Private << >> >> definefont";

void run(benchmark::State& st, int fonts, const char* code, int shows) {
    Job j;
    j.define(fonts, code);
    VmContext* c = j.job.ctx();
    int64_t records = 0;
    if (j.views.size() != size_t(fonts)) {
        st.SkipWithError("the fonts were not defined");
        return;
    }
    for (auto _ : st) {
        DistState state{};
        DistContent content{};
        content.job = &state;
        state.glyphTableSize = -1;
        for (int k = 0; k < shows; ++k) {
            int32_t index = -1;
            if (distUseFont(c, &content, &j.views[size_t(k) % j.views.size()], 0, &index)) st.SkipWithError("capture");
            benchmark::DoNotOptimize(index);
        }
        records = state.fontCount;
        distFreeFontRecords(c, &content);
    }
    st.counters["records"] = double(records);
    st.counters["captures/s"] = benchmark::Counter(double(records) * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["lookups/s"] = benchmark::Counter(double(shows) * double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_ShowsOverDistinctFonts(benchmark::State& st) { run(st, 200, kDistinct, 10000); }
void BM_RedefinitionsOfOneFont(benchmark::State& st) { run(st, 1000, kRedefined, 1000); }

}  // namespace

BENCHMARK(BM_ShowsOverDistinctFonts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedefinitionsOfOneFont)->Unit(benchmark::kMillisecond);
