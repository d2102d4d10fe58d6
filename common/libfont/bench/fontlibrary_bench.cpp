// Glyph outlines of a page of text: every glyph of about 3,000 characters in
// DejaVu Sans turned into a DOM path node, from a fresh face (the face opened
// and every distinct glyph loaded and converted once, repeats served by the
// face's cache), and again from a warm face (every glyph a cache hit); and
// the FreeType-to-outline step alone.
#include <benchmark/benchmark.h>

#include <string>

#include "domfont.h"
#include "dompath.h"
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

void outlines(benchmark::State& state, bool fresh, bool paths) {
    Page& p = page();
    CFontLibrary& lib = p.library();
    shared_ptr<IDOMFontSource> source = p.font->getFontSource();
    size_t figures = 0;
    for (auto _ : state) {
        if (fresh) lib.flushCaches();
        for (char32_t c : p.text) {
            const uint16_t g = lib.getGlyphIndexForUnicode(p.font, 0, uint32_t(c));
            if (paths) {
                shared_ptr<IDOMPathNode> path;
                lib.getGlyphOutline(path, source, 0, g);
                figures += path->getGeometry()->getNumFigures();
            } else {
                figures += lib.getGlyphOutlineData(source, 0, g)->figures.size();
            }
        }
    }
    benchmark::DoNotOptimize(figures);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.text.size()));
}

void BM_PagePathsFreshFace(benchmark::State& state) { outlines(state, true, true); }
void BM_PagePathsWarmFace(benchmark::State& state) { outlines(state, false, true); }
void BM_PageOutlinesFreshFace(benchmark::State& state) { outlines(state, true, false); }

}  // namespace

BENCHMARK(BM_PagePathsFreshFace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagePathsWarmFace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageOutlinesFreshFace)->Unit(benchmark::kMillisecond);
