// The XML reader against bare Expat on a 5 MB FixedPage-like document, and
// interning of standard and other names on 1, 4 and 8 threads.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstring>
#include <string>
#include <vector>

#include "kplstreamclasses.h"
#include "kplxmlparser.h"

using namespace KPL;

namespace {

// Measures parsing and name interning. Both parsing benchmarks read the one text built by
// document(), so their byte rates can be compared: BM_Wrapper goes through KplXMLParser with a
// dispatch table, attribute handlers and child validation, BM_BareExpat through Expat with empty
// handlers. setup() has to run before names are looked up or interned, since it registers the
// stream classes and fills the name table. The interning benchmarks share that table between their
// threads.
const char kXps[] = "http://schemas.microsoft.com/xps/2005/06";

const std::string& document() {
    static const std::string doc = [] {
        std::string d = std::string("<FixedPage xmlns=\"") + kXps + "\" Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">\n";
        int i = 0;
        // The size is tested between Canvas blocks, so the text ends just past 5,242,880 bytes
        // with its elements closed.
        while (d.size() < (5u << 20)) {
            d += "<Canvas Opacity=\"0.5\"><Canvas.RenderTransform><MatrixTransform Matrix=\"1,0,0,1," + std::to_string(i % 97) +
                 ",0\"/></Canvas.RenderTransform>\n";
            for (int k = 0; k < 8; ++k) {
                d += "<Path Data=\"M 10," + std::to_string(k) + " L 200,20 L 30,400 Z\" Fill=\"#FF20" + std::to_string(10 + k) +
                     "80\" StrokeThickness=\"0.75\"/>\n";
                d += "<Glyphs FontUri=\"/Resources/Fonts/0" + std::to_string(k) +
                     ".odttf\" FontRenderingEmSize=\"12\" OriginX=\"96\" OriginY=\"" + std::to_string(100 + k * 14) +
                     "\" UnicodeString=\"The quick brown fox jumps over the lazy dog\" Indices=\";;;;,50\"/>\n";
            }
            d += "</Canvas>\n";
            ++i;
        }
        return d + "</FixedPage>\n";
    }();
    return doc;
}

// Order matters in the constructor: the factory gets its stream classes before createFromMemory is
// asked for a stream, and the name table gets a user before the standard names are interned.
struct Setup {
    shared_ptr<IKPLClassFactory> factory = createClassFactory();
    Setup() {
        registerStreamClasses(factory.get());
        CKplNameTable::registerUser();
        internStandardXmlNames();
    }
};
Setup& setup() {
    // A function-local static is built once even when several benchmark threads arrive together;
    // the others wait until the constructor is done.
    static Setup s;
    return s;
}

// Handlers that do what an input does with an element: look at its attributes.
int32_t onElement(KplXMLParser* p, CKplNameData*, CKplNameData*, const KplXMLAttributeList& attributes) {
    size_t n = 0;
    for (const KplXMLAttribute& a : attributes) n += std::strlen(a.value);
    benchmark::DoNotOptimize(n);
    *static_cast<size_t*>(p->owner) += attributes.size();
    return 0;
}
// Counts the attributes through onElement, then installs fresh validators for this Canvas, so
// their allocation and set-up are timed once per Canvas element.
int32_t onCanvas(KplXMLParser* p, CKplNameData* local, CKplNameData* ns, const KplXMLAttributeList& attributes) {
    onElement(p, local, ns, attributes);
    // The Canvas property elements in their order, then any content.
    CSequencedValidation* sequence = new CSequencedValidation(local);
    CChildValidation* content = new CChildValidation(local);
    const KplChildValidationEntry entries[] = {{xmlName(EXmlName::Canvas_Resources), sequence},
                                               {xmlName(EXmlName::Canvas_RenderTransform), sequence},
                                               {xmlName(EXmlName::Canvas_Clip), sequence},
                                               {xmlName(EXmlName::Canvas_OpacityMask), sequence},
                                               {nullptr, content},
                                               {nullptr, nullptr}};
    // The count of 4 takes in the named property elements and leaves out the catch-all and the
    // closing null entry.
    sequence->setExpectedChildren(entries, 4);
    p->pushChildValidation(local, entries);
    return 0;
}
void onEnd(KplXMLParser*, CKplNameData*, CKplNameData*) {}

void BM_Wrapper(benchmark::State& state) {
    Setup& s = setup();
    const std::string& doc = document();
    CNameSpaceTbl table;
    const KplElmFunc entries[] = {{xmlName(EXmlName::FixedPage), &onElement, &onEnd, nullptr},
                                  {xmlName(EXmlName::Canvas), &onCanvas, &onEnd, nullptr},
                                  {xmlName(EXmlName::Canvas_RenderTransform), &onElement, &onEnd, nullptr},
                                  {xmlName(EXmlName::MatrixTransform), &onElement, &onEnd, nullptr},
                                  {xmlName(EXmlName::Path), &onElement, &onEnd, nullptr},
                                  {xmlName(EXmlName::Glyphs), &onElement, &onEnd, nullptr},
                                  {}};
    table.addNamespace(xmlName(EXmlName::NsXps), entries);
    // The xml namespace is listed because the root element carries xml:lang; nullptr ends the
    // list.
    CKplNameData* const understood[] = {xmlName(EXmlName::NsXps), xmlName(EXmlName::NsXml), nullptr};
    KplXMLParser parser;
    size_t attributes = 0;
    // onElement casts owner back to size_t*, so it has to point at a size_t that lives as long as
    // parsing goes on.
    parser.owner = &attributes;
    parser.dispatch = &table;
    parser.notifyAll = false;
    for (auto _ : state) {
        parser.reset();
        // Set again after reset(), while owner, dispatch and notifyAll are set once and relied on
        // to last through it.
        parser.understood = understood;
        shared_ptr<IInputStream> in =
            IInputStream::createFromMemory(s.factory.get(), doc.data(), int32_t(doc.size()), false, false);
        in->open();
        parser.parse_stream(in, sysStr("page"), 1);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
    // The counter adds up over the iterations, so dividing gives attributes per parse, a figure
    // that should not change with the iteration count.
    state.counters["attributes"] = double(attributes) / double(state.iterations());
}
BENCHMARK(BM_Wrapper)->Unit(benchmark::kMillisecond);

void XMLCALL emptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL emptyEnd(void*, const XML_Char*) {}
void XMLCALL emptyText(void*, const XML_Char*, int) {}

// Expat alone, with the same separator and the same 32 KB buffers.
void BM_BareExpat(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        XML_Parser p = XML_ParserCreateNS(nullptr, '|');
        // Even empty handlers make Expat build and pass names and attributes, so the comparison
        // includes its callback cost.
        XML_SetElementHandler(p, &emptyStart, &emptyEnd);
        XML_SetCharacterDataHandler(p, &emptyText);
        for (size_t at = 0;; at += 0x8000) {
            // The test on at keeps the unsigned subtraction from wrapping. A 70,000-byte text
            // would go in as 32768, 32768 and 4464 bytes, then 0, and that empty last piece tells
            // Expat the document is complete.
            const size_t n = at < doc.size() ? std::min<size_t>(0x8000, doc.size() - at) : 0;
            void* buffer = XML_GetBuffer(p, 0x8000);
            std::memcpy(buffer, doc.data() + at, n);
            if (XML_ParseBuffer(p, int(n), n == 0) != XML_STATUS_OK) state.SkipWithError("Expat refused the page");
            if (n == 0) break;
        }
        XML_ParserFree(p);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(doc.size()));
}
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);

const char* const kStandard[] = {"FixedPage", "Canvas", "Path", "Glyphs", "Data", "Fill", "Opacity", "FontUri",
                                 "OriginX", "OriginY", "UnicodeString", "Indices", "RenderTransform",
                                 "MatrixTransform", "Matrix", "Stroke"};
const char* const kOther[] = {"urn:bench:a", "urn:bench:b", "private-one", "private-two", "Custom.Property",
                              "another-name", "x1", "x2"};

void BM_InternStandard(benchmark::State& state) {
    setup();
    for (auto _ : state)
        for (const char* n : kStandard) benchmark::DoNotOptimize(CKplNameTable::internName(n, uint32_t(std::strlen(n))));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(std::size(kStandard)));
}
// Real time, not CPU time, so that waiting for another thread counts in the rate.
BENCHMARK(BM_InternStandard)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_InternOther(benchmark::State& state) {
    setup();
    for (auto _ : state)
        for (const char* n : kOther) benchmark::DoNotOptimize(CKplNameTable::internName(n, uint32_t(std::strlen(n))));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(std::size(kOther)));
}
BENCHMARK(BM_InternOther)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
