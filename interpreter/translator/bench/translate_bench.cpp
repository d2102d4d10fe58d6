// Vector pages translated by "xlat": paths, clips, dashes, nested saves and
// colours in several spaces, and a page that sets the same colour and line
// state before every path. Counters: pages per second, bytes written per
// page, the line-width and colour settings written per page (the repeated
// state is written once) and the peak resident memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>

#include "xlatjobfixture.h"

namespace {

std::string mixedPage(int seed) {
    std::string s;
    char b[256];
    for (int k = 0; k < 400; ++k) {
        const int x = (k * 37 + seed * 11) % 500, y = (k * 53 + seed * 7) % 700;
        switch (k % 6) {
        case 0: std::snprintf(b, sizeof b, "%d setlinejoin [%d 3] 0 setdash ", k % 3, k % 7 + 1); break;
        case 1: std::snprintf(b, sizeof b, "%.2f setgray ", (k % 10) / 10.0); break;
        case 2: std::snprintf(b, sizeof b, "%.2f 0.5 0.2 setrgbcolor ", (k % 10) / 10.0); break;
        case 3: std::snprintf(b, sizeof b, "0 %.2f 0.3 0 setcmykcolor ", (k % 10) / 10.0); break;
        case 4: std::snprintf(b, sizeof b, "gsave %d %d 80 80 rectclip ", x, y); break;
        default: std::snprintf(b, sizeof b, "[] 0 setdash "); break;
        }
        s += b;
        std::snprintf(b, sizeof b, "newpath %d %d moveto %d %d lineto %d %d %d %d %d %d curveto closepath gsave fill grestore stroke ",
                      x, y, x + 40, y, x + 50, y + 10, x + 50, y + 30, x + 20, y + 40);
        s += b;
        if (k % 6 == 4) s += "grestore ";
        s += "\n";
    }
    return s + "showpage\n";
}

std::string repeatedStatePage() {
    std::string s;
    char b[256];
    for (int k = 0; k < 400; ++k) {
        std::snprintf(b, sizeof b, "0.3 setgray 2 setlinewidth 1 setlinecap newpath %d %d moveto %d %d lineto stroke\n",
                      k % 500, k % 700, k % 500 + 30, k % 700 + 20);
        s += b;
    }
    return s + "showpage\n";
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

void translate(benchmark::State& st, bool repeated) {
    const int pages = 10;
    std::string job;
    for (int p = 0; p < pages; ++p) job += repeated ? repeatedStatePage() : mixedPage(p);
    size_t bytes = 0;
    int widths = 0, colours = 0;
    for (auto _ : st) {
        xlattest::Instance in;
        in.translate("xlat;filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11;level3", job);
        const std::string doc = in.file("out.ps");
        bytes = doc.size();
        widths = occurrences(doc, " w ");
        colours = occurrences(doc, " g\n") + occurrences(doc, " r\n") + occurrences(doc, " k\n");
        benchmark::DoNotOptimize(doc.data());
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    st.counters["pages/s"] = benchmark::Counter(double(pages) * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["bytes/page"] = double(bytes) / pages;
    st.counters["widths/page"] = double(widths) / pages;
    st.counters["colours/page"] = double(colours) / pages;
    st.counters["peak MB"] = double(u.ru_maxrss) / 1024.0;
}

void BM_TranslateMixedVectorPages(benchmark::State& st) { translate(st, false); }
void BM_TranslateRepeatedStatePages(benchmark::State& st) { translate(st, true); }

}  // namespace

BENCHMARK(BM_TranslateMixedVectorPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateRepeatedStatePages)->Unit(benchmark::kMillisecond);
