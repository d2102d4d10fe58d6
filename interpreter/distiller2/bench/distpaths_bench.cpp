// A vector-heavy PostScript job distilled as a job is (the "dist" output
// device, CompressPages on): 50 letter pages of 1000 paths each, curves,
// dashed strokes, clipped fills and rectangles in a fixed pseudo-random mix.
// Counters: pages per second, the PDF's size, and beside them gs rendering
// the same program at 72 dpi (a raster device: the reference for reading
// and painting the program, not for writing a PDF).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "psjob.h"

namespace {

constexpr int kPages = 50;
constexpr int kPathsAPage = 1000;

// A fixed linear congruential sequence, so that every run distils the same job.
struct Numbers {
    uint32_t state = 12345;
    int next(int range) {
        state = state * 1664525u + 1013904223u;
        return int((state >> 8) % uint32_t(range));
    }
};

std::string program() {
    Numbers r;
    std::string ps = "%!PS\n<< /PageSize [612 792] >> setpagedevice\n";
    char line[256];
    for (int p = 0; p < kPages; ++p) {
        for (int k = 0; k < kPathsAPage; ++k) {
            const int x = 20 + r.next(560), y = 20 + r.next(740), g = r.next(100);
            switch (k % 5) {
            case 0:  // a curve, stroked
                std::snprintf(line, sizeof line, "0.%02d setgray %d setlinecap %d %d moveto %d %d %d %d %d %d rcurveto "
                              "stroke\n", g, k % 3, x, y, r.next(60), r.next(60), r.next(60) - 30, r.next(60), 40, 0);
                break;
            case 1:  // a dashed polyline
                std::snprintf(line, sizeof line, "[%d %d] %d setdash %d setlinejoin %d %d moveto %d %d rlineto %d %d "
                              "rlineto stroke [] 0 setdash\n", 2 + r.next(8), 1 + r.next(5), r.next(4), k % 3, x, y,
                              r.next(50), r.next(50), r.next(50) - 25, r.next(50) - 25);
                break;
            case 2:  // a fill clipped by a circle
                std::snprintf(line, sizeof line, "gsave newpath %d %d %d 0 360 arc clip 0.%02d setgray %d %d 40 40 "
                              "rectfill grestore\n", x, y, 5 + r.next(20), g, x - 20, y - 20);
                break;
            case 3:  // a rectangle
                std::snprintf(line, sizeof line, "%d %d %d %d rectfill\n", x, y, 1 + r.next(40), 1 + r.next(40));
                break;
            default:  // a closed triangle, filled by the even-odd rule and stroked
                std::snprintf(line, sizeof line, "newpath %d %d moveto %d %d rlineto %d %d rlineto closepath gsave "
                              "eofill grestore 0 setgray stroke\n", x, y, r.next(40), r.next(40), r.next(40) - 20,
                              r.next(40));
                break;
            }
            ps += line;
        }
        ps += "showpage\n";
    }
    return ps;
}

// gs rendering the program at 72 dpi into a raster it throws away: pages per second, 0 when it cannot run.
double gsRasterPagesPerSecond(const std::string& ps) {
    const std::string path = "/tmp/distpaths-bench-" + std::to_string(::getpid()) + ".ps";
    std::ofstream(path) << ps;
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(("gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pgmraw -r72 -o /dev/null " + path +
                                " > /dev/null 2>&1").c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(path.c_str());
    return rc == 0 && seconds > 0 ? kPages / seconds : 0;
}

void BM_VectorPages(benchmark::State& st) {
    const std::string ps = program();
    size_t bytes = 0;
    std::string error;
    for (auto _ : st) {
        disttest::PsJob j;
        bytes = j.distil(ps, "/CompressPages true", &error).size();
        if (!error.empty()) {
            st.SkipWithError(error.c_str());
            break;
        }
    }
    st.counters["pages/s"] = benchmark::Counter(double(kPages) * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["PDF bytes"] = double(bytes);
    st.counters["gs 72 dpi raster pages/s"] = gsRasterPagesPerSecond(ps);
}
BENCHMARK(BM_VectorPages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
