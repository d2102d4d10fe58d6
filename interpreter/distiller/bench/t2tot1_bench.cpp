// Type 2 to Type 1 conversion over every glyph of the 35 base OpenType
// fonts (one record per font, its Subrs shared by the glyphs). Counters:
// glyphs converted per second and encrypted charstring bytes per second.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "otfcff.h"

namespace {

std::vector<t2test::OtfFont>& fonts() {
    static std::vector<t2test::OtfFont> all = [] {
        std::vector<t2test::OtfFont> v;
        const std::string dir = "/usr/share/fonts/opentype/urw-base35/";
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() > 4 && n.substr(n.size() - 4) == ".otf") names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            t2test::OtfFont f;
            if (t2test::loadOtf(dir + n, f)) v.push_back(std::move(f));
        }
        return v;
    }();
    return all;
}

void ConvertEveryGlyph(benchmark::State& state) {
    auto& all = fonts();
    if (all.empty()) {
        state.SkipWithError("fonts-urw-base35 is not installed");
        return;
    }
    int64_t glyphs = 0, bytes = 0;
    for (auto _ : state) {
        for (t2test::OtfFont& f : all) {
            XlatFontRecord r;
            r.fds.assign(1, f.fd);
            for (int32_t g = 0; g < f.t2.charStrings.count; ++g) {
                if (xlatConvertCffGlyph(&r, &r, -1, XlatGlyphKey::integer(g), g, -1, &f.t2, {}, 0, false) == 0) {
                    ++glyphs;
                    bytes += r.glyphs.front().length;
                }
            }
            benchmark::DoNotOptimize(r.glyphs.size());
        }
    }
    state.counters["glyphs/s"] = benchmark::Counter(double(glyphs), benchmark::Counter::kIsRate);
    state.counters["charstring bytes/s"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}
BENCHMARK(ConvertEveryGlyph)->Unit(benchmark::kMillisecond);

}  // namespace
