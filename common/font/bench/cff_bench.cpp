// Fonts per second subset and written for a page of text: the glyphs of
// about 3,000 characters kept in a font made from a DOM font (Nimbus Sans,
// CFF; DejaVu Sans, TrueType; Nimbus Sans made CID-keyed), the font program
// rebuilt and written; with hint removal; and the CFF model alone reading
// and writing the whole Nimbus Sans program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cfffont.h"
#include "dombase.h"
#include "domfont.h"
#include "kplsession.h"
#include "kplstreamclasses.h"
#include "otffont.h"
#include "pdfobjects.h"

using namespace KPL;

namespace {

// Reads the file in 64 KiB pieces until fread returns 0. A path that cannot be opened yields an
// empty vector, the same as an empty file, with no error raised here.
std::vector<uint8_t> fileBytes(const char* path) {
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path, "rb")) {
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

// Holds what the benchmarks share. The order in the constructor matters: the factory gets its
// stream and DOM classes before the session is made from it, and the CID-keyed font is converted
// from the Nimbus bytes read just before.
struct Setup {
    shared_ptr<IKPLClassFactory> factory;
    shared_ptr<ISession> session;
    std::vector<uint8_t> nimbus, dejavu, cid;
    std::u32string text;
    Setup() {
        factory = createClassFactory();
        registerStreamClasses(factory.get());
        registerDOMClasses(factory.get());
        session = createSession(factory.get());
        nimbus = fileBytes("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf");
        dejavu = fileBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        // The line has 97 characters and is appended whole until the text reaches 3,000, so 31
        // copies give 3,007 characters.
        const std::u32string line =
            U"The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS 0123456789. ";
        while (text.size() < 3000) text += line;
        // The CID-keyed font, made once by the SDK's own writer.
        shared_ptr<COTFFont> font = COTFFont::create(session, dom(nimbus), false);
        font->convertToCIDKeyedCFF("Adobe", "Identity", 0);
        font->finalise();
        cid = program(font->getFont());
    }
    // The byte vectors passed in belong to Setup, which outlives every font made in a benchmark,
    // so the memory under the stream stays valid.
    shared_ptr<IDOMFontOpenType> dom(const std::vector<uint8_t>& bytes) {
        return IDOMFontOpenType::create(factory.get(), IInputStream::createFromMemory(factory.get(), bytes.data(),
                                                                                      int32_t(bytes.size()), false,
                                                                                      false));
    }
    // Reads the font's stream to its end; a read result of 0 or less stops the loop.
    static std::vector<uint8_t> program(const shared_ptr<IDOMFontOpenType>& font) {
        shared_ptr<IInputStream> in = font->getFontStream();
        in->open();
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        for (int32_t n; (n = in->read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
        in->close();
        return out;
    }
};

// Built on the first call. The benchmarks call it before their timed loops, so reading the files
// and making the CID-keyed font stay out of the figures.
Setup& setup() {
    static Setup s;
    return s;
}

// One font: made from the DOM font, the page's glyphs kept, written.
void subsetAndWrite(benchmark::State& state, const std::vector<uint8_t>& bytes, bool stripHints) {
    Setup& s = setup();
    size_t written = 0;
    for (auto _ : state) {
        // Subsetting and finalising change the font, so each iteration starts from a new one;
        // making it from the bytes is part of the measured time.
        shared_ptr<COTFFont> font = COTFFont::create(s.session, s.dom(bytes), false);
        CKPLVector<bool> keep(font->getNumGlyphs());
        // Looks up every character, repeats included, so 3,007 lookups are timed although only the
        // distinct characters decide which glyphs stay.
        for (char32_t c : s.text) keep[font->getGlyphIDForCode(uint32_t(c))] = true;
        font->subsetGlyphs(keep);
        if (stripHints) {
            if (font->isCFFBased())
                font->stripHints();
            else
                font->stripInstructions(nullptr);
        }
        font->finalise();
        // Draining the stream is part of the timed work, and the byte total feeds the average size
        // below.
        shared_ptr<IInputStream> in = font->getFont()->getFontStream();
        in->open();
        uint8_t buf[65536];
        for (int32_t n; (n = in->read(buf, sizeof buf)) > 0;) written += size_t(n);
        in->close();
    }
    // One item is one font, so the reported item rate is fonts per second.
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["bytes/font"] = double(written) / double(state.iterations());
}

void BM_SubsetCFF(benchmark::State& state) { subsetAndWrite(state, setup().nimbus, false); }
void BM_SubsetCFFWithoutHints(benchmark::State& state) { subsetAndWrite(state, setup().nimbus, true); }
void BM_SubsetCIDKeyedCFF(benchmark::State& state) { subsetAndWrite(state, setup().cid, false); }
void BM_SubsetTrueType(benchmark::State& state) { subsetAndWrite(state, setup().dejavu, false); }
void BM_SubsetTrueTypeWithoutInstructions(benchmark::State& state) { subsetAndWrite(state, setup().dejavu, true); }

// The CFF program of Nimbus Sans read into the model and written back.
void BM_ReadAndWriteCFFProgram(benchmark::State& state) {
    Setup& s = setup();
    shared_ptr<COTFFont> font = COTFFont::create(s.session, s.dom(s.nimbus), true);
    std::unique_ptr<Font::TTBlobTable> table = font->makeCFFTable();
    // A view into the table's memory, which lives until the function returns; the string is made
    // once, outside the timed loop.
    const std::string_view cff(reinterpret_cast<const char*>(table->data()), table->size());
    shared_ptr<TulnOrvo::IPDFString> data = TulnOrvo::IPDFString::create(cff, false, false);
    for (auto _ : state) {
        // The model and its sink are new in each iteration, so no state carries over from the
        // previous read and write.
        CCFFFont program(s.factory.get());
        program.init(data);
        shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(s.factory.get());
        program.write(shared_ptr<IOutputStream>(sink));
        benchmark::DoNotOptimize(sink->size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    // Throughput counts the bytes of the input program, not those written.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cff.size()));
}

BENCHMARK(BM_SubsetCFF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsetCFFWithoutHints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsetCIDKeyedCFF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsetTrueType)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsetTrueTypeWithoutInstructions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndWriteCFFProgram)->Unit(benchmark::kMillisecond);

}  // namespace
