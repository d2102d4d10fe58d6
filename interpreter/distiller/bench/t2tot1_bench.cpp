// Type 2 to Type 1 conversion over every glyph of the 35 base OpenType
// fonts (one record per font, its Subrs shared by the glyphs), and the font
// section of a page of text in 20 of them (the glyphs of a pangram each)
// written into a %ram% file. Counters: glyphs converted per second,
// encrypted charstring bytes per second, and the section's bytes.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gfxtest.h"
#include "otfcff.h"
#include "vmcontext.h"
#include "vmcore.h"
#include "vmdevicekinds.h"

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

const IODevice kRam[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};

// A page of 20 fonts: each converts the glyphs of the text (at StandardEncoding-like codes: the
// charstring index of each byte's glyph is taken as the byte's offset from space) and the section
// is written in full.
void WriteSectionOfTwentyFonts(benchmark::State& state) {
    auto& all = fonts();
    if (all.size() < 20) {
        state.SkipWithError("fonts-urw-base35 is not installed");
        return;
    }
    // One job for every run of the benchmark, kept to the end of the process.
    static gfxtest::TraceJob* job = [] {
        vmtest::JobOptions o;
        o.devices = kRam;
        return new gfxtest::TraceJob(0, 7, 200, 200, o);
    }();
    VmContext* ctx = job->ctx();
    const std::string text = "The quick brown fox jumps over the lazy dog 0123456789";
    int64_t bytes = 0, sections = 0;
    for (auto _ : state) {
        XlatFontTable t;
        for (int f = 0; f < 20; ++f) {
            XlatFontRecord r;
            r.fds.assign(1, all[size_t(f)].fd);
            r.outputName = "ABCDEF+Font" + std::to_string(f);
            r.used = r.dirty = r.hasPrivate = true;
            for (unsigned char c : text) {
                const int32_t g = int32_t(c) - 31;
                bool have = false;
                for (const XlatGlyph& e : r.glyphs) have = have || e.code == c;
                if (have || g >= all[size_t(f)].t2.charStrings.count) continue;
                if (xlatConvertCffGlyph(&r, &r, c, XlatGlyphKey::integer(g), g, -1, &all[size_t(f)].t2, {}, 0, false) == 0)
                    r.encoding[c] = XlatGlyphKey::integer(g);
            }
            t.fonts.push_back(std::move(r));
        }
        const VmValue file = fsOpenFile(ctx, "%ram%section.ps", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
        int32_t column = 0;
        XlatFontOutput out;
        out.ctx = ctx;
        out.file = file;
        out.column = &column;
        if (xlatWriteFontSet(&t, &out, false) != 0) state.SkipWithError("the section failed");
        int64_t size = 0;
        fileFlushBuffer(ctx, vmFileOf(file));
        fileClose(ctx, vmFileOf(file), 0);
        objRelease(ctx, file);
        const VmValue in = fsOpenFile(ctx, "%ram%section.ps", FM_READ, 0);
        while (fileGetc(ctx, vmFileOf(in)) >= 0) ++size;
        fileClose(ctx, vmFileOf(in), 0);
        objRelease(ctx, in);
        bytes += size;
        ++sections;
    }
    state.counters["section bytes"] = benchmark::Counter(double(bytes) / double(sections ? sections : 1));
    state.counters["sections/s"] = benchmark::Counter(double(sections), benchmark::Counter::kIsRate);
}
BENCHMARK(WriteSectionOfTwentyFonts)->Unit(benchmark::kMillisecond);

}  // namespace
