// Glyph outlines of a page of text: every glyph of about 3,000 characters in
// DejaVu Sans turned into an outline, from a fresh face (every distinct glyph
// loaded and converted once, repeats served by the face's cache), and again
// from a warm face (every glyph a cache hit).
#include <benchmark/benchmark.h>

#include <string>

#include "domfont.h"
#include "fontlibraryimpl.h"
#include "kplstreamclasses.h"

using namespace KPL;

namespace {

struct Page {
    shared_ptr<IKPLClassFactory> factory;
    shared_ptr<IDOMFontOpenType> font;
    std::u32string text;
    Page() {
        factory = createClassFactory();
        registerStreamClasses(factory.get());
        registerDOMClasses(factory.get());
        registerFontLibrary(factory.get());
        font = IDOMFontOpenType::create(
            factory.get(), IInputStream::createFromFile(factory.get(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
        const std::u32string line =
            U"The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS 0123456789. ";
        while (text.size() < 3000) text += line;
    }
    CFontLibrary& library() { return *dynamic_cast<CFontLibrary*>(IFontLibrary::create(factory.get()).get()); }
};

Page& page() {
    static Page p;
    return p;
}

void outlines(benchmark::State& state, bool fresh) {
    Page& p = page();
    CFontLibrary& lib = p.library();
    size_t segments = 0;
    for (auto _ : state) {
        if (fresh) lib.flushCaches();
        for (char32_t c : p.text) {
            const uint16_t g = lib.getGlyphIndexForUnicode(p.font, 0, uint32_t(c));
            shared_ptr<const CGlyphOutline> o = lib.getGlyphOutlineData(p.font, 0, g);
            segments += o->figures.size();
        }
    }
    benchmark::DoNotOptimize(segments);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.text.size()));
}

void BM_PageOutlinesFreshFace(benchmark::State& state) { outlines(state, true); }
void BM_PageOutlinesWarmFace(benchmark::State& state) { outlines(state, false); }

}  // namespace

BENCHMARK(BM_PageOutlinesFreshFace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageOutlinesWarmFace)->Unit(benchmark::kMillisecond);
