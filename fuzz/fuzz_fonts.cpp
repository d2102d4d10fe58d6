// Font packages, tables, DOM fonts and face opening. The first input byte
// chooses the face index and a few options, the rest is the font file. Every
// table of the directory is copied and parsed by its kind, the TrueType
// glyphs are walked, and the font library opens a face and reads metrics,
// outlines and names of the first glyphs and lays out a small glyph run.
#include <cstring>

#include "domfont.h"
#include "domglyphs.h"
#include "dompath.h"
#include "fontlibraryimpl.h"
#include "fuzzcommon.h"
#include "otfpackage.h"

using namespace KPL;

namespace {

// Bounds the glyph loops of both walkPackage and useFace, as a file can claim up to 65535 glyphs.
constexpr uint32_t kMaxGlyphs = 64;
constexpr uint32_t kMaxTableBytes = 4u << 20;

// The classes are registered once, on the first call; later inputs reuse the same factory, so
// state kept there outlives a single input.
IKPLClassFactory* fontFactory() {
    static IKPLClassFactory* f = [] {
        IKPLClassFactory* factory = fuzz::factory();
        registerDOMClasses(factory);
        registerFontLibrary(factory);
        return factory;
    }();
    return f;
}

// Parses one table's bytes as its kind, the way the DOM font and the merging code do.
void parseTable(uint32_t tag, const std::vector<uint8_t>& bytes, uint16_t glyphs, uint16_t longMetrics) {
    using namespace Font;
    const uint32_t n = uint32_t(bytes.size());
    const uint8_t* p = bytes.data();
    std::unique_ptr<TTTable> t;
    // The metrics tables take the count of long entries and of the glyphs left over: 10 glyphs
    // with 4 long entries leave 6, while 12 long entries leave 0 instead of a negative count. The
    // loca format is chosen by size, not read from head: for 10 glyphs, 44 bytes or more give 1,
    // fewer give 0.
    if (tag == makeTag("head")) t = std::make_unique<TTHeadTable>();
    else if (tag == makeTag("hhea")) t = std::make_unique<TTHheaTable>();
    else if (tag == makeTag("vhea")) t = std::make_unique<TTVheaTable>();
    else if (tag == makeTag("maxp")) t = std::make_unique<TTMaxpTable>();
    else if (tag == makeTag("OS/2")) t = std::make_unique<TTOS2Table>();
    else if (tag == makeTag("VORG")) t = std::make_unique<TTVORGTable>();
    else if (tag == makeTag("cmap")) t = std::make_unique<TTCmapTable>();
    else if (tag == makeTag("hmtx")) t = std::make_unique<TTHmtxTable>(longMetrics, glyphs > longMetrics ? glyphs - longMetrics : 0);
    else if (tag == makeTag("vmtx")) t = std::make_unique<TTVmtxTable>(longMetrics, glyphs > longMetrics ? glyphs - longMetrics : 0);
    else if (tag == makeTag("loca")) t = std::make_unique<TTLocaTable>(glyphs, n >= (uint32_t(glyphs) + 1) * 4 ? 1 : 0);
    else t = std::make_unique<TTBlobTable>(tag, n);
    // cmap is unpacked through its own overload, which also takes the glyph count, hence the cast
    // to the concrete type. The range calculations need a map that unpacked.
    if (tag == makeTag("cmap")) {
        auto* cmap = static_cast<TTCmapTable*>(t.get());
        if (cmap->unpack(0, glyphs, p, n)) {
            uint32_t r[6];
            cmap->computeCodePageRanges(r[0], r[1]);
            cmap->computeUnicodeRanges(r[2], r[3], r[4], r[5]);
        }
    } else if (t->unpack(0, p, n)) {
        // Packing is done on a clone, so that cloning is exercised too and has to carry over
        // enough to write the table again.
        t->getChecksum();
        std::unique_ptr<TTTable> copy = t->clone();
        if (copy) copy->pack(0);
    }
}

void walkPackage(const shared_ptr<IDOMFontOpenType>& font, uint32_t face) {
    shared_ptr<IFontOpenTypeTableAccessor> tables = font->getFontOpenTypeTableAccessor(face);
    // Without this concrete accessor or its package the tag list stays empty and the table loop
    // does nothing, but the character map and glyph steps still run.
    auto* accessor = dynamic_cast<CFontOpenTypeTableAccessor*>(tables.get());
    std::vector<uint32_t> tags;
    if (accessor && accessor->package()) accessor->package()->getTableTags(tags);
    const uint16_t glyphs = FontOpenTypeTableAccessorHelpers::getGlyphCntFromMaxpTable(*tables);
    // Until hhea has been met, every glyph is taken to have a long entry. The value read below
    // applies only to tables that come later in the tag list.
    uint16_t longMetrics = glyphs;
    for (uint32_t tag : tags) {
        const uint32_t size = tables->getTableSize(tag, false);
        // The size comes from the file, so it is checked before the buffer is allocated;
        // 0xFFFFFFFF is the answer for a table without a size.
        if (size == 0xFFFFFFFF || size > kMaxTableBytes) continue;
        std::vector<uint8_t> bytes(size);
        if (tables->tableCopy(bytes.data(), size, tag, false) != size) continue;
        // The count is a big-endian number at offset 34: bytes 01 2C give 300. Both bytes are
        // there only from a size of 36 on.
        if (tag == Font::makeTag("hhea") && size >= 36) longMetrics = uint16_t(bytes[34] << 8 | bytes[35]);
        parseTable(tag, bytes, glyphs, longMetrics);
    }
    fuzz::guarded([&] {
        DOMCharacterMap map;
        font->getCharacterMap(map, face);
    });
    fuzz::guarded([&] { font->getFsType(face); });
    for (bool strip : {false, true}) {
        fuzz::guarded([&] {
            shared_ptr<IFontTrueTypeGlyphAccessor> g = font->getFontTrueTypeGlyphAccessor(face, strip);
            for (uint32_t i = 0; i < glyphs && i < kMaxGlyphs; ++i)
                fuzz::guarded([&] { g->getComponentGlyphs(uint16_t(i)); });
        });
        // Called after each pass, outside the guarded block, so that the pass with the other strip
        // setting does not start from what this one cached.
        font->releaseCaches(true, true, false, false);
    }
}

void useFace(const shared_ptr<IDOMFontOpenType>& font, uint32_t face) {
    CFontLibrary& lib = *dynamic_cast<CFontLibrary*>(IFontLibrary::create(fontFactory()).get());
    const uint16_t glyphs = lib.getNumGlyphs(font, face);
    fuzz::guarded([&] {
        KPLSysString ps, full;
        lib.getFaceNames(font, ps, full, face);
    });
    fuzz::guarded([&] { lib.hasGlyphNames(font, face); });
    for (uint32_t i = 0; i < glyphs && i < kMaxGlyphs; ++i) {
        fuzz::guarded([&] {
            IDOMGlyph::Data m;
            lib.getGlyphMetrics(font, face, uint16_t(i), m);
        });
        fuzz::guarded([&] {
            shared_ptr<IDOMPathNode> path;
            lib.getGlyphOutline(path, font, face, uint16_t(i));
        });
        fuzz::guarded([&] { lib.canHintGlyph(font, face, uint16_t(i)); });
    }
    // Glyph 1 is requested whatever the glyph count, so a face with no glyph or just one gets an
    // index past its end.
    fuzz::guarded([&] {
        CGlyphBitmap b;
        lib.getGlyphBitmap(font, face, 1, 24, 24, 0.03, b);
    });
    fuzz::guarded([&] {
        shared_ptr<IDOMGlyphs> run = IDOMGlyphs::create(fontFactory(), kplStr(u"Ab\u00e9\u4e2d"), 12, {0, 10},
                                                        nullptr, font, int32_t(face), 3, {}, nullptr, 1);
        // In the XPS Indices syntax the first character becomes two glyphs, 1 with advance 50 and
        // 2 with its default advance. The next entry gives only the offsets 10 and -5, and the
        // characters after it have no entry.
        run->setIndices(sysStr("(1:2)1,50;2;,,10,-5"));
        run->getBounds(true, true);
        // The two conversions are guarded separately, so a failure in the first does not skip the
        // second; a failure in creating or measuring the run skips both.
        fuzz::guarded([&] { run->toPathNode(); });
        fuzz::guarded([&] { run->splitToGlyphs(); });
    });
    // The factory lives on between inputs, so cached data of this font is dropped before the next
    // one.
    lib.flushCaches();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Bits 0 and 1 give the face, the bits from 2 up go to the source choice, and bit 4 also turns
    // on useFace. For example, 0x16 gives face 2, source bits 5 and useFace on.
    const uint8_t control = data[0];
    fuzz::Sources sources(data + 1, size - 1);
    const uint32_t face = control & 3;
    fuzz::guarded([&] {
        // Sequential sources become random-access copies, as the SDK's root object makes them.
        shared_ptr<IInputStream> source = sources.fromBits(uint8_t(control >> 2));
        if (!objectCast<IRAInputStream>(source)) source = fuzz::tempStore()->makeRandomAccessCopy(source);
        shared_ptr<IDOMFontOpenType> font = IDOMFontOpenType::create(fontFactory(), source);
        font->getFontFormat();
        fuzz::guarded([&] { walkPackage(font, face); });
        if (control & 0x10) fuzz::guarded([&] { useFace(font, face); });
    });
    return 0;
}
