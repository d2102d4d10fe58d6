// The TrueType view and the PCL downloads. The first input byte is a
// control byte (as for the fonts target), the rest the font file: it is
// opened as a DOM OpenType font, a TrueType-layer font is made from it and
// written as a TrueType file, and PCL XL and PCL5 fonts over it write every
// header block and every glyph (with its components) as characters.
#include "domclassids.h"
#include "domfont.h"
#include "fontlibraryimpl.h"
#include "fuzzcommon.h"

using namespace KPL;

namespace {

// Glyph ids 0 to 511 are tried and higher ones are not visited; the bound also keeps the casts to
// uint16_t lossless.
constexpr uint32_t kMaxGlyphs = 512;
// Ends a header walk whose enumerator stays valid however often it is advanced.
constexpr int kMaxBlocks = 4096;

// The registrations sit in the initialiser of a static, so they run on the first call and later
// inputs reuse the same factory.
IKPLClassFactory* fontFactory() {
    static IKPLClassFactory* f = [] {
        IKPLClassFactory* factory = fuzz::factory();
        registerDOMClasses(factory);
        registerFontLibrary(factory);
        return factory;
    }();
    return f;
}

// Each call gives a new, opened memory stream, so every block or character is written to an empty
// one and dropped after the call that used it.
shared_ptr<IOutputStream> sink() {
    shared_ptr<CIORAMemoryStream> s = CIORAMemoryStream::create(fontFactory());
    s->open();
    return s;
}

template <class I, class D>
shared_ptr<I> derived(const CClassID& id, const shared_ptr<IDOMFontOpenType>& source) {
    D d;
    d.fontSource = source;
    return createInstance<I>(fontFactory(), id, &d);
}

// Steps through at most 64 components, so a list that never reports its end still stops.
void components(const shared_ptr<IDOMGlyphIDEnumerator>& e) {
    if (!e) return;
    int n = 0;
    for (e->reset(); !e->atEnd() && n < 64; e->next(), ++n) e->current();
}

// Three separate lambdas: a return from one, say for a font that could not be made, leaves the
// others to run.
void downloads(const shared_ptr<IDOMFontOpenType>& source) {
    fuzz::guarded([&] {
        auto tt = derived<IDOMFontOpenTypeTT, IDOMFontOpenTypeTT::Data>(DOMClassID::CDOMFontOpenTypeTT, source);
        if (tt) tt->writeTrueTypeFont(sink());
    });
    fuzz::guarded([&] {
        auto xl = derived<IDOMFontPCLXL, IDOMFontPCLXL::Data>(DOMClassID::CDOMFontPCLXL, source);
        if (!xl) return;
        shared_ptr<IFontHeaderWriteSegmentBlockEnumerator> header;
        xl->getFontHeaderWriteSegmentBlockEnumerator(header);
        // The getter's result is not looked at, so the pointer it fills is tested here before use.
        for (int i = 0; header && header->isValid() && i < kMaxBlocks; ++i) {
            header->getBlockSize();
            // The second argument alternates with the block index: 0 for block 0, 1 for block 1, 0
            // for block 2.
            header->writeBlock(sink(), i & 1);
            header->nextBlock();
        }
        shared_ptr<IFontPCLXLTrueTypeGlyphAccessor> chars;
        if (!xl->getFontPCLXLTrueTypeGlyphAccessor(chars) || !chars) return;
        for (uint32_t g = 0; g < kMaxGlyphs; ++g) {
            if (!chars->hasGlyph(uint16_t(g))) continue;
            chars->getCharDataSize(uint16_t(g), 0);
            chars->writeChar(sink(), uint16_t(g), 0, 0);
            shared_ptr<IDOMGlyphIDEnumerator> parts;
            if (chars->getComponentGlyphs(uint16_t(g), parts)) components(parts);
        }
    });
    fuzz::guarded([&] {
        auto five = derived<IDOMFontPCL5, IDOMFontPCL5::Data>(DOMClassID::CDOMFontPCL5, source);
        if (!five) return;
        // Both kinds of header are written in full, each through its own enumerator.
        for (bool universal : {false, true}) {
            shared_ptr<IFontPCL5WriteSegmentBlockEnumerator> header;
            if (universal)
                five->getUniversalFontHeaderWriteSegmentBlockEnumerator(header);
            else
                five->getFontHeaderWriteSegmentBlockEnumerator(header);
            for (int i = 0; header && header->isValid() && i < kMaxBlocks; ++i) {
                header->getBlockSize();
                header->writeBlock(sink(), 0);
                header->nextBlock();
            }
        }
        shared_ptr<IFontPCL5TrueTypeGlyphAccessor> chars;
        if (!five->getFontPCL5TrueTypeGlyphAccessor(chars) || !chars) return;
        for (uint32_t g = 0; g < kMaxGlyphs; ++g) {
            if (!chars->hasGlyph(uint16_t(g))) continue;
            chars->getCharDataSize(uint16_t(g));
            chars->writeChar(sink(), uint16_t(g));
            shared_ptr<IDOMGlyphIDEnumerator> parts;
            if (chars->getComponentGlyphs(uint16_t(g), parts)) components(parts);
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    fuzz::Sources sources(data + 1, size - 1);
    fuzz::guarded([&] {
        // The low two bits are shifted out before the source is chosen: a control byte of 0x0D
        // passes 3.
        shared_ptr<IInputStream> source = sources.fromBits(uint8_t(control >> 2));
        // The font is opened on a random-access stream, so a source without that interface is
        // first copied into the temporary store.
        if (!objectCast<IRAInputStream>(source)) source = fuzz::tempStore()->makeRandomAccessCopy(source);
        shared_ptr<IDOMFontOpenType> font = IDOMFontOpenType::create(fontFactory(), source);
        if (font) downloads(font);
    });
    return 0;
}
