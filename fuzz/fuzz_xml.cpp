// The XML reader over arbitrary bytes: a small handler table whose "seq"
// elements push a sequence validator, a list of understood namespaces and
// the default callbacks; the bytes as one stream and as three.
#include <string_view>

#include "fuzzcommon.h"
#include "kplxmlparser.h"

using namespace KPL;

namespace {

// Runs one parser four times over the same bytes and counts what its handlers see. Even rounds
// parse the input whole, odd ones in three pieces, and the last two rounds also set the list of
// understood namespaces. The handlers find their Counts through the parser's owner pointer, so
// owner must be set before the first parse. Tables is built once and shared by all inputs, while
// the parser and Counts are new for each.
struct Counts {
    uint64_t events = 0;
    uint64_t characters = 0;
};

Counts& countsOf(KplXMLParser* p) { return *static_cast<Counts*>(p->owner); }

int32_t onStart(KplXMLParser* p, CKplNameData* local, CKplNameData*, const KplXMLAttributeList& attributes) {
    ++countsOf(p).events;
    for (const KplXMLAttribute& a : attributes)
        if (!a.localName || !a.value) fuzz::finding("an attribute without name or value");
    const std::string_view n = local->view();
    if (n == "skip") return -1;
    if (n == "seq") {
        CSequencedValidation* v = new CSequencedValidation(local);
        // The three named or unnamed entries share one validator. The pair of nulls ends the list,
        // while a null name with a validator is an entry of its own; setExpectedChildren below is
        // given only a and b.
        const KplChildValidationEntry entries[] = {{CKplNameTable::internName("a"), v},
                                                   {CKplNameTable::internName("b"), v},
                                                   {nullptr, v},
                                                   {nullptr, nullptr}};
        v->setExpectedChildren(entries, 2);
        v->setRequired(1);
        p->pushChildValidation(local, entries);
    }
    return 0;
}
void onEnd(KplXMLParser* p, CKplNameData*, CKplNameData*) { ++countsOf(p).events; }
void onChars(KplXMLParser* p, KPLString text, uint32_t length, KplElmFunc*) { countsOf(p).characters += text.size() + length; }
int32_t onDefaultStart(KplXMLParser* p, CKplNameData*, CKplNameData*, const KplXMLAttributeList&) {
    ++countsOf(p).events;
    return 0;
}
int32_t onDefaultEnd(KplXMLParser* p, CKplNameData*, CKplNameData*) {
    ++countsOf(p).events;
    return 0;
}
int32_t onDefaultChars(KplXMLParser* p, KPLString text, uint32_t) {
    countsOf(p).characters += text.size();
    return 0;
}
int32_t onNamespace(KplXMLParser* p, CKplNameData*, CKplNameData* uri) {
    if (!uri) fuzz::finding("a declaration without a URI");
    ++countsOf(p).events;
    return 0;
}

struct Tables {
    CNameSpaceTbl table;
    CKplNameData* understood[4];
    Tables() {
        std::vector<KplElmFunc> entries;
        for (const char* n : {"root", "seq", "a", "b", "skip", "leaf"})
            entries.push_back(KplElmFunc{CKplNameTable::internName(n), &onStart, &onEnd, &onChars});
        // addNamespace gets a pointer and no count, so this empty entry marks the end.
        entries.push_back(KplElmFunc{});
        table.addNamespace(CKplNameTable::internName("urn:a"), entries.data());
        // The same handlers also serve names in no namespace, so input without any declaration can
        // reach them.
        table.addNamespace(nullptr, entries.data());
        understood[0] = CKplNameTable::internName("urn:a");
        understood[1] = CKplNameTable::internName("urn:u");
        understood[2] = CKplNameTable::internName("http://www.w3.org/XML/1998/namespace");
        understood[3] = nullptr;
    }
};

shared_ptr<IInputStream> memory(const uint8_t* data, size_t size) {
    shared_ptr<IInputStream> s =
        IInputStream::createFromMemory(fuzz::factory(), data, int32_t(size), false, false);
    if (s) s->open();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static Tables* tables = new Tables;
    KplXMLParser parser;
    Counts counts;
    parser.owner = &counts;
    parser.dispatch = &tables->table;
    parser.defaultStart = &onDefaultStart;
    parser.defaultEnd = &onDefaultEnd;
    parser.defaultCharacters = &onDefaultChars;
    parser.namespaceDeclaration = &onNamespace;
    for (int round = 0; round < 4; ++round) {
        parser.reset();
        parser.notifyAll = round % 2 == 0;
        // The parser is new for each input and the list is set from round 2 on, so rounds 0 and 1
        // run without it.
        if (round >= 2) parser.understood = tables->understood;
        fuzz::guarded([&] {
            if (round % 2 == 0) {
                parser.parse_stream(memory(data, size), sysStr("whole"), 1);
                return;
            }
            // Size 10 is cut at 3 and 6, giving pieces of 3, 3 and 4 bytes; a cut may fall inside
            // a tag or a character. Only the last piece passes 1. All three share one guarded
            // call, so an exception in one skips the rest of the round.
            const size_t a = size / 3, b = 2 * size / 3;
            parser.parse_stream(memory(data, a), sysStr("first"), 0);
            parser.parse_stream(memory(data + a, b - a), sysStr("second"), 0);
            parser.parse_stream(memory(data + b, size - b), sysStr("last"), 1);
        });
    }
    return 0;
}
