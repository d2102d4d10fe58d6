// Vector pages translated by "xlat": paths, clips, dashes, nested saves and
// colours in several spaces, and a page that sets the same colour and line
// state before every path; and image pages (a 600 x 600 RGB photograph-like
// image, a grey one, a stencil and a masked image a page) with Flate and
// with DCT. Counters: pages per second, bytes written per page, the
// line-width and colour settings written per page (the repeated state is
// written once), data blocks per page and the peak resident memory.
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

// The rows come from a procedure over one string, so the job stays short.
std::string imagePage(int seed) {
    char b[2048];
    std::string s = "/row 1800 string def 0 1 1799 {/i exch def row i i " + std::to_string(seed) +
                    " add 7 mul 255 and put} for\n";
    std::snprintf(b, sizeof b,
                  "gsave 20 200 translate 400 400 scale 600 600 8 [600 0 0 600 0 0] {row} false 3 colorimage grestore\n"
                  "gsave 430 600 translate 150 150 scale 600 300 8 [600 0 0 300 0 0] {row} image grestore\n"
                  "gsave 430 400 translate 150 150 scale 0 0 1 setrgbcolor 1200 600 true [1200 0 0 600 0 0] {row} "
                  "imagemask grestore\n"
                  "gsave 430 200 translate 150 150 scale /DeviceRGB setcolorspace << /ImageType 3 /InterleaveType 3 "
                  "/DataDict << /ImageType 1 /Width 300 /Height 300 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
                  "/ImageMatrix [300 0 0 300 0 0] /DataSource {row} >> /MaskDict << /ImageType 1 /Width 300 "
                  "/Height 300 /BitsPerComponent 1 /Decode [0 1] /ImageMatrix [300 0 0 300 0 0] /DataSource {row} >> >> "
                  "image grestore\n");
    return s + b + "showpage\n";
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

enum class Kind { Mixed, Repeated, Images };

void translate(benchmark::State& st, Kind kind, const char* items = "") {
    const int pages = 10;
    std::string job;
    for (int p = 0; p < pages; ++p)
        job += kind == Kind::Repeated ? repeatedStatePage() : kind == Kind::Images ? imagePage(p) : mixedPage(p);
    size_t bytes = 0;
    int widths = 0, colours = 0, blocks = 0;
    for (auto _ : st) {
        xlattest::Instance in;
        in.translate(std::string("xlat;filename=%kpl%out.ps;temp=%temp%xt;width=8.5;height=11;level3") + items, job);
        const std::string doc = in.file("out.ps");
        bytes = doc.size();
        widths = occurrences(doc, " w ");
        colours = occurrences(doc, " g\n") + occurrences(doc, " r\n") + occurrences(doc, " k\n");
        blocks = occurrences(doc, "%%BeginData: ");
        benchmark::DoNotOptimize(doc.data());
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    st.counters["pages/s"] = benchmark::Counter(double(pages) * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["bytes/page"] = double(bytes) / pages;
    st.counters["widths/page"] = double(widths) / pages;
    st.counters["colours/page"] = double(colours) / pages;
    st.counters["images/page"] = double(blocks) / pages;
    st.counters["peak MB"] = double(u.ru_maxrss) / 1024.0;
}

void BM_TranslateMixedVectorPages(benchmark::State& st) { translate(st, Kind::Mixed); }
void BM_TranslateRepeatedStatePages(benchmark::State& st) { translate(st, Kind::Repeated); }
void BM_TranslateImagePagesFlate(benchmark::State& st) { translate(st, Kind::Images, ";flate_c;flate_g;flate_m;predictor"); }
void BM_TranslateImagePagesDct(benchmark::State& st) { translate(st, Kind::Images, ";dct_c;dct_g;ccitt_m"); }

}  // namespace

BENCHMARK(BM_TranslateMixedVectorPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateRepeatedStatePages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateImagePagesFlate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TranslateImagePagesDct)->Unit(benchmark::kMillisecond);
