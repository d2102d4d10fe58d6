// Text pages distilled through the "@dist" layer: 50 pages of 3000 glyphs
// with show, ashow, widthshow, xshow and kerned words, in base-35 Type 1
// fonts and a Type 42 font; and 20 pages of 40 shows of Chinese characters
// in the whole face of WenQuanYi Micro Hei (4.6 MB of sfnt data) as the
// CIDFontType 2 font definesfntfontset makes, through composefont.
// Counters: pages per second and the glyph nodes made (the distinct glyphs
// shown, however often each is).
#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "vmnames.h"

namespace {

constexpr int kPages = 50;
constexpr int kLines = 50;
constexpr int kLine = 60;  // glyphs a line

int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The fonts and the pages: each line one operator, its words kerned apart.
std::string program() {
    static const char* const kFonts[] = {"/Times-Roman", "/Helvetica-Bold", "/Courier", "/TT"};
    std::string ps;
    const std::string words = "the quick brown fox jumps over a lazy dog ";
    for (int p = 0; p < kPages; ++p) {
        for (int l = 0; l < kLines; ++l) {
            const int f = (p + l) % 4;
            ps += std::string(kFonts[f]) + " findfont 9 scalefont setfont 20 " + std::to_string(780 - 15 * l) +
                  " moveto ";
            std::string text;
            for (int k = 0; (int)text.size() < kLine; ++k) text += words[(p * 7 + l * 3 + k) % words.size()];
            text.resize(kLine);
            const std::string half1 = text.substr(0, kLine / 2), half2 = text.substr(kLine / 2);
            switch (l % 5) {
            case 0: ps += "(" + half1 + ") show 1 0 rmoveto (" + half2 + ") show\n"; break;
            case 1: ps += "0.3 0 (" + text + ") ashow\n"; break;
            case 2: ps += "1.5 0 32 (" + text + ") widthshow\n"; break;
            case 3: {
                ps += "(" + text + ") [";
                for (int k = 0; k < kLine; ++k) ps += "5.5 ";
                ps += "] xshow\n";
                break;
            }
            default: ps += "(" + half1 + ") show 0.4 0 rmoveto (" + half2 + ") show\n"; break;
            }
        }
        ps += "lshowpage\n";
    }
    return ps;
}

const std::string kTrueType =
    "/TT << /FontType 42 /FontMatrix [1 0 0 1 0 0] /FontName /TT /Encoding StandardEncoding "
    "/CharStrings << /.notdef 0 ";

// The Type 42 font's CharStrings: DejaVu Sans's glyphs of the lower-case letters and the space.
std::string trueTypeFont() {
    std::string s = kTrueType + "/space 3 ";
    for (char c = 'a'; c <= 'z'; ++c) s += "/" + std::string(1, c) + " " + std::to_string(68 + (c - 'a')) + " ";
    return s + ">> /sfnts Sfnts /FontBBox [0 0 1 1] >> definefont pop ";
}

struct Distil {
    fonttest::FontJob job;
    DistState state{};
    KPL::OrvoPrivate host{};
    char out[32] = "%ram%bench.pdf";
    DistContent* layer = nullptr;
    Distil() {
        VmContext* c = job.ctx();
        distNewFileState(c, &state);
        state.compatLevel = 17;
        state.outputName = out;
        c->g->hostJob = &host;
        state.pages.size[0] = 612;
        state.pages.size[1] = 792;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        state.glyphTableSize = -1;
        job.job().run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 "
                      "/DoImplicitEOJshowpage true /CustomColours << >> >> put setglobal");
        distPushLayer(c, &state);
        devControl(c, 0x13805, &layer, sizeof layer);
        vmDefineHostOperator(c, "lshowpage", opShowPage, 0);
        vmDefineHostOperator(c, "lendjob", opEndJob, 0);
        job.defineStrings("Sfnts", fonttest::readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    }
    ~Distil() {
        VmContext* c = job.ctx();
        if (layer) distResetDocument(c, layer);
        dictUndef(c, c->g->systemdict, nameFromCString(c, "TarvikDict"));
        job.job().run("initgraphics");
        distFreeColourSpaces(c, &state);
        distFreeParams(c, &state);
        for (VmDict* d : {state.gstateDigests, state.capturedFunctions, state.patternNames})
            if (d) objRelease(c, vmVal(d));
        distCloseOutput(c, &state);
        distResetObjectStore(c, &state);
        objRelease(c, state.fileId);
        c->g->hostJob = nullptr;
        job.job().clearStack();
    }
    // The glyph nodes of the job's font records.
    int64_t nodes() const {
        int64_t n = 0;
        for (int32_t k = 0; k < state.fontCount; ++k)
            if (state.fonts[k])
                for (DistGlyphNode* g = state.fonts[k]->glyphs; g; g = g->next) ++n;
        return n;
    }
};

void BM_TextPages(benchmark::State& st) {
    const std::string pages = program();
    int64_t nodes = 0;
    for (auto _ : st) {
        Distil d;
        d.job.job().run(trueTypeFont());
        d.job.job().run(pages);
        // Counted before the end of the job frees the records.
        nodes = d.nodes();
        d.job.job().run("lendjob");
    }
    // The distinct glyphs: every character of the words in each of the four fonts.
    std::set<char> distinct;
    for (char c : std::string("the quick brown fox jumps over a lazy dog ")) distinct.insert(c);
    st.counters["pages/s"] = benchmark::Counter(double(kPages) * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["glyph nodes"] = double(nodes);
    st.counters["distinct glyphs"] = double(distinct.size() * 4);
}
BENCHMARK(BM_TextPages)->Unit(benchmark::kMillisecond)->Iterations(3);

constexpr int kCjkPages = 20;
constexpr int kCjkLines = 40;
constexpr int kCjkLine = 24;  // glyphs a show

// The pages of the CJK job: each line one show of two-byte glyph indices, 300 distinct glyphs in all.
std::string cjkProgram() {
    std::string ps;
    static const char kHex[] = "0123456789abcdef";
    for (int p = 0; p < kCjkPages; ++p) {
        for (int l = 0; l < kCjkLines; ++l) {
            ps += "20 " + std::to_string(780 - 18 * l) + " moveto <";
            for (int k = 0; k < kCjkLine; ++k) {
                const int g = 2000 + ((p * kCjkLines + l) * 7 + k * 13) % 300 * 50;
                for (int shift : {12, 8, 4, 0}) ps += kHex[(g >> shift) & 15];
            }
            ps += "> show\n";
        }
        ps += "lshowpage\n";
    }
    return ps;
}

void BM_CjkPagesOfALargeTrueTypeFont(benchmark::State& st) {
    const std::vector<uint8_t> wqy = fonttest::readFile("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc");
    if (wqy.size() < 1000000) {
        st.SkipWithError("WenQuanYi Micro Hei is missing (fonts-wqy-microhei, scripts/install-deps.sh)");
        return;
    }
    const std::string pages = cjkProgram();
    int64_t nodes = 0;
    for (auto _ : st) {
        Distil d;
        d.job.defineStrings("Wqy", wqy, wqy.size());
        d.job.job().run("<< /DataSource Wqy 0 get /Index 0 /CIDFont true >> definesfntfontset 0 get /Whole exch def "
                        "/WholeH /Identity-H [Whole] composefont 12 scalefont setfont");
        d.job.job().run(pages);
        nodes = d.nodes();
        d.job.job().run("lendjob");
    }
    st.counters["pages/s"] = benchmark::Counter(double(kCjkPages) * double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["glyph nodes"] = double(nodes);
}
BENCHMARK(BM_CjkPagesOfALargeTrueTypeFont)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
