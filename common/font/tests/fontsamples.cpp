// Small fonts written by the SDK's own packager, for the tests and the fuzz seeds.
#include "fontsamples.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cfffont.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"

namespace KPL::samples {

using namespace Font;

// Builds small fonts in memory and returns their bytes. The TrueType and OpenType makers fill
// table objects, wrap hand-written tables with blob, and pass the lot to packFont, which takes
// ownership and serialises through a memory stream. The CFF samples come either from the CCFFFont
// model or from a layout computed by hand, and the Type 1 sample is PostScript text with encrypted
// parts. CharString and Type1CharString assemble the glyph programs by chained calls, operands
// before their operator.
Bytes packFont(IKPLClassFactory* factory, std::vector<std::unique_ptr<TTTable>> tables) {
    COTFPackager packager;
    for (auto& t : tables) packager.addTable(std::move(t));
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    packager.write(shared_ptr<IOutputStream>(sink));
    return Bytes(sink->data(), sink->data() + sink->size());
}

// Taking the tag as an array of five chars makes the compiler reject a literal that is not exactly
// four characters long.
std::unique_ptr<TTBlobTable> blob(const char (&tag)[5], const Bytes& bytes) {
    auto t = std::make_unique<TTBlobTable>(makeTag(tag), uint32_t(bytes.size()));
    // An empty table keeps just its tag and zero size; unpack is not called for it.
    if (!bytes.empty()) t->unpack(0, bytes.data(), uint32_t(bytes.size()));
    return t;
}

namespace {

// Big-endian output, also used below for the post and name tables.
struct GlyphWriter {
    Bytes b;
    void u16(uint16_t v) { b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v)); }
    void s16(int16_t v) { u16(uint16_t(v)); }
    void u8(uint8_t v) { b.push_back(v); }
};

// A square contour from (x0, y0) to (x1, y1), on-curve points, short coordinates.
Bytes squareGlyph(int16_t x0, int16_t y0, int16_t x1, int16_t y1, uint16_t instructions) {
    GlyphWriter g;
    // One contour, then the bounding box.
    g.s16(1), g.s16(x0), g.s16(y0), g.s16(x1), g.s16(y1);
    g.u16(3);  // endPtsOfContours
    g.u16(instructions);
    for (uint16_t i = 0; i < instructions; ++i) g.u8(0x21);  // POP: fails on the empty stack
    for (int i = 0; i < 4; ++i) g.u8(0x01);                   // on curve, word coordinates
    const int16_t xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    int16_t px = 0, py = 0;
    // Coordinates are stored as differences from the previous point, starting at 0. For x from 50
    // to 450 that gives 50, 400, 0, -400.
    for (int i = 0; i < 4; ++i) g.s16(int16_t(xs[i] - px)), px = xs[i];
    for (int i = 0; i < 4; ++i) g.s16(int16_t(ys[i] - py)), py = ys[i];
    while (g.b.size() % 4) g.u8(0);
    // Without instructions the glyph is 34 bytes, padded to 36. The padding keeps glyph offsets
    // even, which the short loca format needs because it stores them halved.
    return g.b;
}

// The contour count of -1 marks a composite. It places glyph 1 twice, at (0, 0) with word offsets
// and at (100, 0) with byte offsets, so a reader meets both argument sizes.
Bytes compositeGlyph() {
    GlyphWriter g;
    g.s16(-1), g.s16(100), g.s16(0), g.s16(1300), g.s16(700);
    g.u16(0x0020 | 0x0001 | 0x0002), g.u16(1), g.s16(0), g.s16(0);   // more, words, xy values
    // The flag 0x0020 is absent here, which ends the component list.
    g.u16(0x0002), g.u16(1), g.u8(100), g.u8(0);                       // bytes
    while (g.b.size() % 4) g.u8(0);
    return g.b;
}

}  // namespace

// Four glyphs: two squares, a composite of the second one, and an empty glyph for the space. A
// non-zero os2Size forces the OS/2 table to that many bytes, and rawCmap, when given, goes in
// unparsed in place of the normal cmap.
Bytes makeTestTrueType(IKPLClassFactory* factory, bool longLoca, uint16_t fsType, uint32_t os2Size,
                       const Bytes* rawCmap) {
    using namespace Font;
    // The order fixes the glyph indices that the composite, the cmap and the metrics below refer
    // to.
    std::vector<Bytes> glyphs = {squareGlyph(50, 0, 450, 700, 0), squareGlyph(100, 0, 600, 700, 4),
                                 compositeGlyph(), Bytes()};
    Bytes glyf;
    std::vector<uint32_t> offsets;
    for (const Bytes& g : glyphs) offsets.push_back(uint32_t(glyf.size())), glyf.insert(glyf.end(), g.begin(), g.end());
    // One offset more than there are glyphs, as a glyph ends where the next begins. Here they are
    // 0, 36, 76, 100, 100; the equal last pair makes glyph 3 empty.
    offsets.push_back(uint32_t(glyf.size()));

    std::vector<std::unique_ptr<TTTable>> tables;
    auto head = std::make_unique<TTHeadTable>();
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic, head->unitsPerEm = 1000;
    head->xMin = 50, head->yMin = 0, head->xMax = 1300, head->yMax = 700;
    // Must agree with the format given to TTLocaTable below, or readers would take the offsets at
    // the wrong width.
    head->indexToLocFormat = longLoca ? 1 : 0;
    tables.push_back(std::move(head));
    auto hhea = std::make_unique<TTHheaTable>();
    // The metric count must match the four entries of the hmtx table.
    hhea->version = 0x00010000, hhea->ascender = 800, hhea->descender = -200, hhea->numberOfHMetrics = 4;
    hhea->advanceWidthMax = 1400;
    tables.push_back(std::move(hhea));
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion10, maxp->numGlyphs = 4, maxp->maxPoints = 8, maxp->maxContours = 2;
    maxp->maxComponentElements = 2, maxp->maxComponentDepth = 1;
    maxp->maxSizeOfInstructions = 4;  // the bytecode hinter runs only for fonts that have instructions
    tables.push_back(std::move(maxp));
    auto hmtx = std::make_unique<TTHmtxTable>(4, 0);
    const uint16_t advances[4] = {500, 700, 1400, 300};
    // The side bearings 50 and 100 equal the left edges of the two squares.
    for (int i = 0; i < 4; ++i) hmtx->metrics[i] = {advances[i], int16_t(i == 0 ? 50 : 100)};
    tables.push_back(std::move(hmtx));
    auto loca = std::make_unique<TTLocaTable>(4, longLoca ? 1 : 0);
    loca->offsets = offsets;
    tables.push_back(std::move(loca));
    tables.push_back(blob("glyf", glyf));
    if (rawCmap) {
        tables.push_back(blob("cmap", *rawCmap));
    } else {
        auto cmap = std::make_unique<TTCmapTable>();
        cmap->codes = {{0x20, 3}, {0x41, 1}, {0x42, 2}};
        tables.push_back(std::move(cmap));
    }
    auto os2 = std::make_unique<TTOS2Table>();
    os2->version = 4, os2->fsType = fsType, os2->usWeightClass = 400;
    if (os2Size) {
        Bytes raw(os2->pack(0), os2->pack(0) + 96);
        // Cuts the packed table or extends it with zeros: 78 keeps the first 78 bytes, 100 adds
        // four zero bytes.
        raw.resize(os2Size, 0);
        tables.push_back(blob("OS/2", raw));
    } else {
        tables.push_back(std::move(os2));
    }
    GlyphWriter post;  // version 3: no names
    post.u16(3), post.u16(0);
    // With the 4-byte version before them, these zeros complete the 32-byte post header.
    for (int i = 0; i < 28; ++i) post.u8(0);
    tables.push_back(blob("post", post.b));
    GlyphWriter name;  // family "Test", style "Regular", PostScript "Test-Regular" (Mac Roman records)
    const char* strings[] = {"Test", "Regular", "Test Regular", "Test-Regular"};
    const uint16_t ids[] = {1, 2, 4, 6};
    // The strings start behind the 6-byte header and four 12-byte records, at 54.
    name.u16(0), name.u16(4), name.u16(6 + 12 * 4);
    uint16_t off = 0;
    for (int i = 0; i < 4; ++i) {
        const uint16_t len = uint16_t(std::strlen(strings[i]));
        // Offsets count from the start of the string area: 0, 4, 11 and 23.
        name.u16(1), name.u16(0), name.u16(0), name.u16(ids[i]), name.u16(len), name.u16(off);
        off = uint16_t(off + len);
    }
    // Same order as the records and no terminators, since the records carry the lengths.
    for (const char* s : strings)
        for (const char* c = s; *c; ++c) name.u8(uint8_t(*c));
    tables.push_back(blob("name", name.b));
    return packFont(factory, std::move(tables));
}

// Makes count glyphs besides glyph 0, each a square 5 units wider than the one before, so that its
// shape and advance identify it. The right edge 100 + 5 * count has to fit a signed 16-bit
// coordinate, which limits count to 6533.
Bytes makeManyGlyphTrueType(IKPLClassFactory* factory, uint16_t count) {
    using namespace Font;
    const uint16_t glyphCount = uint16_t(count + 1);
    Bytes glyf;
    std::vector<uint32_t> offsets;
    for (uint16_t g = 0; g < glyphCount; ++g) {
        offsets.push_back(uint32_t(glyf.size()));
        const Bytes square = squareGlyph(50, 0, int16_t(100 + 5 * g), 700, 0);
        glyf.insert(glyf.end(), square.begin(), square.end());
    }
    offsets.push_back(uint32_t(glyf.size()));
    std::vector<std::unique_ptr<TTTable>> tables;
    auto head = std::make_unique<TTHeadTable>();
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic, head->unitsPerEm = 1000;
    head->xMin = 50, head->yMin = 0, head->xMax = int16_t(100 + 5 * count), head->yMax = 700;
    // At 36 bytes a glyph, halved 16-bit offsets would run out after about 3,640 glyphs, so the
    // long form is used.
    head->indexToLocFormat = 1;
    tables.push_back(std::move(head));
    auto hhea = std::make_unique<TTHheaTable>();
    hhea->version = 0x00010000, hhea->ascender = 800, hhea->descender = -200, hhea->numberOfHMetrics = glyphCount;
    // The last glyph has index count, so this is exactly its advance.
    hhea->advanceWidthMax = uint16_t(200 + 5 * count);
    tables.push_back(std::move(hhea));
    auto maxp = std::make_unique<TTMaxpTable>();
    maxp->version = TTMaxpTable::kVersion10, maxp->numGlyphs = glyphCount, maxp->maxPoints = 4, maxp->maxContours = 1;
    tables.push_back(std::move(maxp));
    auto hmtx = std::make_unique<TTHmtxTable>(glyphCount, 0);
    for (uint16_t g = 0; g < glyphCount; ++g) hmtx->metrics[g] = {uint16_t(200 + 5 * g), 50};
    tables.push_back(std::move(hmtx));
    auto loca = std::make_unique<TTLocaTable>(glyphCount, 1);
    loca->offsets = offsets;
    tables.push_back(std::move(loca));
    tables.push_back(blob("glyf", glyf));
    auto cmap = std::make_unique<TTCmapTable>();
    // Glyph 1 is at 0x21, glyph 2 at 0x22 and so on; glyph 0 and the space code stay unmapped.
    for (uint16_t g = 1; g < glyphCount; ++g) cmap->codes[0x20u + g] = g;
    tables.push_back(std::move(cmap));
    auto os2 = std::make_unique<TTOS2Table>();
    os2->version = 4, os2->fsType = 0x0008, os2->usWeightClass = 400;
    tables.push_back(std::move(os2));
    GlyphWriter post;
    post.u16(3), post.u16(0);
    for (int i = 0; i < 28; ++i) post.u8(0);
    tables.push_back(blob("post", post.b));
    GlyphWriter name;  // PostScript name "Many-Regular" only
    const char* ps = "Many-Regular";
    name.u16(0), name.u16(1), name.u16(6 + 12);
    name.u16(1), name.u16(0), name.u16(0), name.u16(6), name.u16(uint16_t(std::strlen(ps))), name.u16(0);
    for (const char* c = ps; *c; ++c) name.u8(uint8_t(*c));
    tables.push_back(blob("name", name.b));
    return packFont(factory, std::move(tables));
}

Bytes makeCollection(const std::vector<Bytes>& fonts) {
    // 'ttcf', version 1.0, numFonts, offsets; each font's table offsets moved by its place.
    Bytes out = {'t', 't', 'c', 'f', 0, 1, 0, 0};
    auto u32 = [](Bytes& b, uint32_t v) {
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    };
    u32(out, uint32_t(fonts.size()));
    // The first font follows the 12-byte header and one 4-byte offset per font.
    uint32_t at = uint32_t(12 + 4 * fonts.size());
    for (const Bytes& f : fonts) u32(out, at), at += uint32_t(f.size());
    for (const Bytes& f : fonts) {
        // Equals the offset recorded above for this font, because each one is appended at its
        // unchanged size.
        const uint32_t base = uint32_t(out.size());
        Bytes moved = f;
        // The table count is at byte 4 of the font's own header, so each input must be a complete
        // single font.
        const uint16_t n = uint16_t(moved[4] << 8 | moved[5]);
        for (uint16_t i = 0; i < n; ++i) {
            // Table records are 16 bytes each after the 12-byte header, with the offset field 8
            // bytes in.
            uint8_t* p = &moved[12 + 16 * i + 8];
            const uint32_t off = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
            // Offsets in a collection count from the start of the whole file, not from the font's
            // header.
            const uint32_t v = off + base;
            p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
        }
        out.insert(out.end(), moved.begin(), moved.end());
    }
    return out;
}

// Picks the shortest Type 2 number form. For example, 100 becomes the byte 239, 400 becomes 248 36
// and -150 becomes 251 42. The last branch keeps 16 bits, so values must lie within -32768 to
// 32767.
CharString& CharString::n(int32_t v) {
    if (v >= -107 && v <= 107) {
        m_bytes.push_back(uint8_t(v + 139));
    } else if (v >= 108 && v <= 1131) {
        m_bytes.push_back(uint8_t(247 + ((v - 108) >> 8)));
        m_bytes.push_back(uint8_t((v - 108) & 0xFF));
    } else if (v >= -1131 && v <= -108) {
        m_bytes.push_back(uint8_t(251 + ((-v - 108) >> 8)));
        m_bytes.push_back(uint8_t((-v - 108) & 0xFF));
    } else {
        m_bytes.push_back(28);
        m_bytes.push_back(uint8_t(uint16_t(v) >> 8));
        m_bytes.push_back(uint8_t(v));
    }
    return *this;
}

CharString& CharString::fixed(double v) {
    // 16.16 fixed point, truncated towards zero: 0.5 becomes 0x00008000. The value must lie in the
    // signed 16-bit range, as converting a larger product to int32_t is undefined.
    const uint32_t f = uint32_t(int32_t(v * 65536));
    m_bytes.push_back(255);
    for (int s = 24; s >= 0; s -= 8) m_bytes.push_back(uint8_t(f >> s));
    return *this;
}

CharString& CharString::op(uint8_t b) {
    m_bytes.push_back(b);
    return *this;
}

CharString& CharString::op2(uint8_t b) {
    // 12 is the escape byte in front of two-byte operators.
    m_bytes.push_back(12);
    m_bytes.push_back(b);
    return *this;
}

// Adds the same single byte as op; the separate name marks data such as hintmask bits, which are
// not operators.
CharString& CharString::raw(uint8_t b) { return op(b); }

// Builds the font through the CCFFFont model: dictionaries first, then subroutines, then four
// glyphs. The programs spread over hints, hint masks, flex, fractions and both kinds of subroutine
// call.
Bytes makeTestCFF(IKPLClassFactory* factory, bool cidKeyed) {
    using TulnOrvo::IPDFArray;
    using TulnOrvo::IPDFInteger;
    using TulnOrvo::IPDFName;
    using TulnOrvo::IPDFReal;
    using TulnOrvo::IPDFString;
    const auto numbers = [](std::initializer_list<double> values) {
        shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
        for (double v : values) a->append(TulnOrvo::createPDFNumber(v));
        return a;
    };
    CCFFFont font(factory);
    font.initEmpty("OrvoTest");
    CCFFDict* top = font.getTopDict();
    top->setValue("FullName", IPDFString::create("Orvo Test", false, false));
    top->setValue("FamilyName", IPDFString::create("Orvo", false, false));
    top->setValue("Weight", IPDFString::create("Regular", false, false));
    top->setValue("Notice", IPDFString::create("Made by the Orvo CFF writer", false, false));
    top->setValue("FontBBox", numbers({0, -200, 700, 800}));
    CCFFDict* priv = font.getPrivateDict(0);
    priv->setValue("BlueValues", numbers({-10, 0, 500, 510}));
    priv->setValue("BlueScale", IPDFReal::create(0.04));
    priv->setValue("StdHW", IPDFInteger::create(50));
    priv->setValue("StdVW", IPDFInteger::create(60));
    priv->setValue("defaultWidthX", IPDFInteger::create(500));
    // Glyph widths are written as differences from this value: 200 gives 600 for A and -150 gives
    // 250 for the space. B leaves its width out and gets the default of 500.
    priv->setValue("nominalWidthX", IPDFInteger::create(400));

    // Local subr 0 draws three sides of a square; global subr 0 a curve.
    font.addLocalSubr(0, CharString().n(400).n(0).n(0).n(700).n(-400).n(0).op(5).op(11).str(), 0);
    font.addGlobalSubr(0, CharString().n(200).n(0).n(100).n(100).n(0).n(100).op(8).op(11).str());
    const std::string notdef = CharString().op(14).str();
    // Subroutine numbers are biased, by 107 while there are fewer than 1,240 of them, so the
    // operand -107 calls number 0.
    const std::string a = CharString()
                              .n(200).n(0).n(50).op(1)      // width 600, hstem
                              .n(100).n(60).op(3)           // vstem
                              .n(100).n(0).op(21)           // rmoveto
                              .n(-107).op(10)               // callsubr 0
                              .op(14)
                              .str();
    // One horizontal and one vertical stem fit a one-byte mask, first stem in the top bit: 0xC0
    // selects both and 0x80 the horizontal one alone. The mask length depends on the stem count,
    // so a further stem pair would change how the following bytes are read once there are more
    // than eight.
    const std::string b = CharString()
                              .n(0).n(50).op(18)            // hstemhm
                              .n(100).n(50).op(23)          // vstemhm
                              .op(19).raw(0xC0)             // hintmask: both stems
                              .n(100).n(0).op(21)
                              .n(-107).op(29)               // callgsubr 0
                              .op(19).raw(0x80)
                              .n(0).n(-100).n(-50).n(-50).n(-50).n(0).n(-50).n(0).n(-50).n(50).n(0).n(50)
                              .n(50).op2(35)                // flex
                              .fixed(0.5).n(-100).op(5)     // a fractional rlineto
                              .op(14)
                              .str();
    const std::string space = CharString().n(-150).op(14).str();
    const char* names[] = {".notdef", "A", "B", "space"};
    const std::string* programs[] = {&notdef, &a, &b, &space};
    for (uint16_t g = 0; g < 4; ++g) font.addGlyph(g, *programs[g], IPDFName::create(factory, names[g]));
    // Comes after the glyphs are added, so the conversion sees the finished font.
    if (cidKeyed) font.convertToCIDKeyed("Adobe", "Identity", 0);
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    font.write(shared_ptr<IOutputStream>(sink));
    return Bytes(sink->data(), sink->data() + sink->size());
}

namespace {

void cffNumber5(Bytes& out, int32_t v) {  // the 5-byte form, so sizes do not depend on values
    out.push_back(29);
    for (int i = 3; i >= 0; --i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
// An empty INDEX is just its two count bytes. Otherwise there is one offset more than items,
// counted from 1: items of 4 and 8 bytes give 1, 5, 13.
Bytes cffIndex(const std::vector<Bytes>& items) {
    Bytes out;
    out.push_back(uint8_t(items.size() >> 8));
    out.push_back(uint8_t(items.size()));
    if (items.empty()) return out;
    out.push_back(4);  // offSize
    uint32_t offset = 1;
    auto put = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    };
    put(offset);
    for (const Bytes& item : items) put(offset += uint32_t(item.size()));
    for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
    return out;
}

}  // namespace

// Lays out a CID-keyed CFF by hand, with fds[g] naming the font dictionary of glyph g. It needs
// the position of each part before writing the dictionaries that point to them, so the sizes are
// measured first and the bytes joined last.
Bytes makeTestCIDCFF(const std::vector<uint8_t>& fds) {
    const uint32_t glyphs = uint32_t(fds.size());
    // One more than the highest index used, so gaps in fds still get a dictionary. The count is
    // held in 8 bits, so indices must stay below 255.
    uint8_t dicts = 0;
    for (uint8_t fd : fds) dicts = std::max<uint8_t>(dicts, uint8_t(fd + 1));
    std::vector<Bytes> charStrings;
    for (uint32_t g = 0; g < glyphs; ++g) {
        CharString c;
        if (g > 0) {
            // Sides grow by 50 a glyph, 150 for glyph 1 and 200 for glyph 2, which tells the
            // glyphs apart. Glyph 0 stays blank.
            const int32_t side = int32_t(100 + 50 * g);
            c.n(100).n(0).op(21).n(side).op(6).n(side).op(7).n(-side).op(6);  // rmoveto, hlineto, vlineto, hlineto
        }
        const std::string bytes = c.op(14).str();  // endchar
        charStrings.push_back(bytesOf(bytes));
    }
    Bytes privateDict;
    cffNumber5(privateDict, 1000), privateDict.push_back(20);  // defaultWidthX
    cffNumber5(privateDict, 0), privateDict.push_back(21);     // nominalWidthX

    const Bytes header = {1, 0, 4, 4};
    const Bytes names = cffIndex({bytesOf("OrvoCID")});
    // CFF has 391 standard strings, numbered 0 to 390, so these two become 391 and 392, the
    // numbers used for ROS below.
    const Bytes strings = cffIndex({bytesOf("Orvo"), bytesOf("Identity")});
    const Bytes globalSubrs = cffIndex({});
    // Format 0, one CID per glyph. Glyph 0 is implied and not listed, hence the start at 1.
    Bytes charset = {0};
    for (uint32_t g = 1; g < glyphs; ++g) charset.push_back(uint8_t(g >> 8)), charset.push_back(uint8_t(g));
    // Format 0 again, but here glyph 0 does have its entry.
    Bytes fdSelect = {0};
    fdSelect.insert(fdSelect.end(), fds.begin(), fds.end());
    const Bytes charStringIndex = cffIndex(charStrings);

    // The Top DICT's size does not depend on the offsets it holds.
    auto topDict = [&](uint32_t charsetAt, uint32_t charStringsAt, uint32_t fdArrayAt, uint32_t fdSelectAt) {
        Bytes d;
        // ROS has to be the first operator, as it marks the font as CID-keyed.
        cffNumber5(d, 391), cffNumber5(d, 392), cffNumber5(d, 0), d.push_back(12), d.push_back(30);  // ROS
        cffNumber5(d, int32_t(glyphs)), d.push_back(12), d.push_back(34);                      // CIDCount
        cffNumber5(d, int32_t(charsetAt)), d.push_back(15);
        cffNumber5(d, int32_t(charStringsAt)), d.push_back(17);
        cffNumber5(d, int32_t(fdArrayAt)), d.push_back(12), d.push_back(36);
        cffNumber5(d, int32_t(fdSelectAt)), d.push_back(12), d.push_back(37);
        return d;
    };
    auto fontDict = [&](uint32_t privateAt) {
        Bytes d;
        // The Private operator takes the size first, then the offset.
        cffNumber5(d, int32_t(privateDict.size())), cffNumber5(d, int32_t(privateAt)), d.push_back(18);
        return d;
    };
    // A trial dictionary with zero offsets gives the real size: 50 bytes of entries and 11 of
    // INDEX overhead, 61 in all. This holds only while each number uses the 5-byte form.
    const uint32_t topSize = uint32_t(cffIndex({topDict(0, 0, 0, 0)}).size());
    // This chain of offsets follows the order in which the parts are joined below; moving a part
    // means changing both.
    const uint32_t charsetAt = uint32_t(header.size() + names.size() + topSize + strings.size() + globalSubrs.size());
    const uint32_t fdSelectAt = charsetAt + uint32_t(charset.size());
    const uint32_t charStringsAt = fdSelectAt + uint32_t(fdSelect.size());
    const uint32_t fdArrayAt = charStringsAt + uint32_t(charStringIndex.size());
    // Measured with placeholder offsets too, since the private dictionaries begin right after this
    // INDEX. Two font dictionaries of 11 bytes take 37.
    const uint32_t fdArraySize = uint32_t(cffIndex(std::vector<Bytes>(dicts, fontDict(0))).size());
    std::vector<Bytes> fontDicts;
    for (uint8_t i = 0; i < dicts; ++i)
        fontDicts.push_back(fontDict(fdArrayAt + fdArraySize + uint32_t(i) * uint32_t(privateDict.size())));

    Bytes out = header;
    for (const Bytes& part : {names, cffIndex({topDict(charsetAt, charStringsAt, fdArrayAt, fdSelectAt)}), strings,
                              globalSubrs, charset, fdSelect, charStringIndex, cffIndex(fontDicts)})
        out.insert(out.end(), part.begin(), part.end());
    // Each font dictionary points to its own copy, though the contents are the same.
    for (uint8_t i = 0; i < dicts; ++i) out.insert(out.end(), privateDict.begin(), privateDict.end());
    return out;
}

// Wraps a finished CFF program in the tables an OpenType font needs. glyphCount must match the
// program and be at least 4, because the cmap refers to glyphs 1 to 3.
Bytes makeTestOpenTypeCFF(IKPLClassFactory* factory, const Bytes& cff, uint16_t glyphCount) {
    std::vector<std::unique_ptr<TTTable>> tables;
    tables.push_back(blob("CFF ", cff));
    auto head = std::make_unique<TTHeadTable>();
    head->version = 0x00010000, head->magicNumber = TTHeadTable::kMagic, head->unitsPerEm = 1000;
    head->xMin = 0, head->yMin = -200, head->xMax = 700, head->yMax = 800;
    tables.push_back(std::move(head));
    auto hhea = std::make_unique<TTHheaTable>();
    hhea->version = 0x00010000, hhea->ascender = 800, hhea->descender = -200, hhea->numberOfHMetrics = glyphCount;
    hhea->advanceWidthMax = 700;
    tables.push_back(std::move(hhea));
    auto maxp = std::make_unique<TTMaxpTable>();
    // Version 0.5 carries just the glyph count, the form used with CFF outlines.
    maxp->version = TTMaxpTable::kVersion05, maxp->numGlyphs = glyphCount;
    tables.push_back(std::move(maxp));
    auto hmtx = std::make_unique<TTHmtxTable>(glyphCount, 0);
    // Glyph 3 is the space, whose advance of 250 is also its width in makeTestCFF.
    for (uint16_t i = 0; i < glyphCount; ++i) hmtx->metrics[i] = {uint16_t(i == 3 ? 250 : 600), 100};
    tables.push_back(std::move(hmtx));
    auto cmap = std::make_unique<TTCmapTable>();
    cmap->codes = {{0x20, 3}, {0x41, 1}, {0x42, 2}};
    tables.push_back(std::move(cmap));
    auto os2 = std::make_unique<TTOS2Table>();
    os2->version = 4, os2->usWeightClass = 400;
    tables.push_back(std::move(os2));
    GlyphWriter post;
    post.u16(3), post.u16(0);
    for (int i = 0; i < 28; ++i) post.u8(0);
    tables.push_back(blob("post", post.b));
    auto name = std::make_unique<TTNameTable>();
    for (const auto& [id, text] : std::vector<std::pair<uint16_t, std::string>>{
             {1, "Orvo"}, {2, "Regular"}, {4, "Orvo Test"}, {6, "OrvoTest"}}) {
        TTNameTable::Record r;
        r.platformID = 1, r.nameID = id;
        r.text.assign(text.begin(), text.end());
        name->records.push_back(r);
    }
    tables.push_back(std::move(name));
    return packFont(factory, std::move(tables));
}

Type1CharString& Type1CharString::n(int32_t v) {
    if (v >= -107 && v <= 107) {
        m_bytes += char(v + 139);
    } else if (v >= 108 && v <= 1131) {
        m_bytes += char(247 + ((v - 108) >> 8)), m_bytes += char((v - 108) & 0xFF);
    } else if (v >= -1131 && v <= -108) {
        m_bytes += char(251 + ((-v - 108) >> 8)), m_bytes += char((-v - 108) & 0xFF);
    } else {
        // In Type 1 the byte 255 introduces a 32-bit integer, not the 16.16 fraction it means in
        // CharString::fixed.
        m_bytes += char(255);
        for (int s = 24; s >= 0; s -= 8) m_bytes += char((uint32_t(v) >> s) & 0xFF);
    }
    return *this;
}

Type1CharString& Type1CharString::op(uint8_t b) {
    m_bytes += char(b);
    return *this;
}

Type1CharString& Type1CharString::op2(uint8_t b) {
    m_bytes += char(12), m_bytes += char(b);
    return *this;
}

namespace {

// The Type 1 encryption (eexec 55665, charstrings 4330) after four zero bytes.
std::string type1Encrypt(const std::string& plain, uint16_t key) {
    std::string out;
    uint16_t r = key;
    // The four leading bytes are what a reader discards after decrypting, matching the lenIV of 4
    // declared in the font.
    for (const char ch : std::string(4, '\0') + plain) {
        const uint8_t c = uint8_t(uint8_t(ch) ^ (r >> 8));
        // The key advances with the encrypted byte, so that byte must be computed first. The cast
        // keeps the sum modulo 65536.
        r = uint16_t((c + r) * 52845u + 22719u);
        out += char(c);
    }
    return out;
}

// A blend of othersubr 14 + results - 1 (18 for six): the first master's
// values, then each result's delta to the second master, the count and the
// call, then a pop per result.
Type1CharString& blend(Type1CharString& cs, const std::vector<int32_t>& first, const std::vector<int32_t>& delta) {
    for (const int32_t v : first) cs.n(v);
    for (const int32_t v : delta) cs.n(v);
    const int32_t results = int32_t(first.size());
    // The call takes the operand count, then the othersubr number: a single result passes 2 and
    // 14, six results pass 12 and 18. Both vectors must have the same length.
    cs.n(2 * results).n(results == 6 ? 18 : 13 + results).op2(16);
    // Each pop brings one blended value back to the operand stack, ready for the path operator
    // that follows.
    for (int32_t i = 0; i < results; ++i) cs.op2(17);
    return cs;
}

}  // namespace

// Writes a Type 1 font with one weight axis and two masters, in which weights becomes the
// WeightVector. Entries in glyphs replace the built-in programs of the same name or are added; an
// added glyph has no Encoding entry and is reached by name.
Bytes makeTwoMasterType1(const std::vector<double>& weights,
                         const std::vector<std::pair<std::string, std::string>>& glyphs) {
    std::string weightText;
    for (const double w : weights) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%g", weightText.empty() ? "" : " ", w);
        weightText += b;
    }
    const std::string clear =
        "%!PS-AdobeFont-1.0: OrvoTwoMasters 001.000\n"
        "14 dict begin\n/FontName /OrvoTwoMasters def\n/FontType 1 def\n/PaintType 0 def\n"
        "/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {0 0 500 500} readonly def\n"
        "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
        "dup 65 /square put\ndup 66 /corner put\nreadonly def\n"
        "/WeightVector [" + weightText + "] def\n"
        "/BlendDesignPositions [[0] [1]] def\n/BlendDesignMap [[[100 0] [900 1]]] def\n"
        "/BlendAxisTypes [/Weight] def\n"
        "/Blend 3 dict dup begin\n/FontBBox {{0 0} {0 0} {300 500} {300 500}} def\n/Private 4 dict def\nend def\n"
        "currentdict end\ncurrentfile eexec\n";

    // The standard four subrs: flex end, flex start, flex point, hint replacement.
    const std::vector<std::string> subrs = {
        Type1CharString().n(3).n(0).op2(16).op2(17).op2(17).op2(33).op(11).str(),
        Type1CharString().n(0).n(1).op2(16).op(11).str(), Type1CharString().n(0).n(2).op2(16).op(11).str(),
        Type1CharString().n(3).n(1).n(3).op2(16).op2(17).op(10).op(11).str()};
    Type1CharString square;
    square.n(0).n(500).op(13).n(0).n(0).op(21);
    // The second value is a delta, so the side is 100 in the first master and 300 in the second.
    // At weights 0.75 and 0.25 it comes to 100 + 0.25 * 200 = 150.
    blend(square, {100}, {200}).op(6);                     // hlineto the side
    blend(square, {0, 100}, {0, 200}).op(5);               // rlineto up the side
    // The third result is a divisor with delta 0, so it stays 1 whatever the weights. It applies
    // to the 0 before it, which leaves a line straight back to the left edge.
    blend(square, {-100, 0, 1}, {-200, 0, 0}).op2(12).op(5);  // div, rlineto back
    square.op(9).op(14);
    Type1CharString corner;
    corner.n(0).n(500).op(13).n(0).n(0).op(21);
    // Six results use othersubr 18, while the four of the next curve use 17.
    blend(corner, {50, 0, 50, 50, 0, 50}, {100, 0, 100, 100, 0, 100}).op(8);  // rrcurveto
    blend(corner, {50, -50, 50, -50}, {100, -100, 100, -100}).op(30);         // vhcurveto
    corner.op(9).op(14);
    std::vector<std::pair<std::string, std::string>> charStrings = {
        {".notdef", Type1CharString().n(0).n(500).op(13).op(14).str()}, {"square", square.str()}, {"corner", corner.str()}};
    for (const auto& [name, bytes] : glyphs) {
        bool replaced = false;
        for (auto& cs : charStrings)
            if (cs.first == name) cs.second = bytes, replaced = true;
        if (!replaced) charStrings.emplace_back(name, bytes);
    }

    std::string priv = "dup /Private 12 dict dup begin\n/RD{string currentfile exch readstring pop}executeonly def\n"
                       "/ND{noaccess def}executeonly def\n/NP{noaccess put}executeonly def\n"
                       "/BlueValues [-10 0 500 510] def\n/StdHW [50] def\n/BlueScale 0.04 def\n"
                       "/MinFeature {16 16} def\n/password 5839 def\n/lenIV 4 def\n/Subrs " +
                       std::to_string(subrs.size()) + " array\n";
    for (size_t i = 0; i < subrs.size(); ++i) {
        // The encrypted string is four bytes longer than the program, and RD must be given this
        // longer length.
        const std::string e = type1Encrypt(subrs[i], 4330);
        // Exactly one space follows RD, because the procedure reads one character before the
        // binary data.
        priv += "dup " + std::to_string(i) + " " + std::to_string(e.size()) + " RD " + e + " NP\n";
    }
    // The inner arrays hold one value per master, the first matching the plain entries above:
    // StdHW is 50 in one master and 90 in the other.
    priv += "ND\n3 index /Blend get /Private get begin\n"
            "/BlueValues [[-10 -20] [0 0] [500 520] [510 530]] def\n/StdHW [[50 90]] def\n"
            "/BlueScale [0.04 0.06] def\nend\n"
            "2 index /CharStrings " + std::to_string(charStrings.size()) + " dict dup begin\n";
    // The dictionary size written above is taken after replacements and additions, so it equals
    // the number of entries emitted here.
    for (const auto& [name, bytes] : charStrings) {
        const std::string e = type1Encrypt(bytes, 4330);
        priv += "/" + name + " " + std::to_string(e.size()) + " RD " + e + " ND\n";
    }
    priv += "end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\nmark currentfile closefile\n";
    // The private part is encrypted as a whole, which puts a second layer over the programs
    // already encrypted with 4330. The clear text must end right after eexec and its newline.
    std::string all = clear + type1Encrypt(priv, 55665) + "\n";
    // The customary trailer of 512 zeros, in eight lines of 64, for cleartomark to remove.
    for (int i = 0; i < 8; ++i) all += std::string(64, '0') + "\n";
    all += "cleartomark\n";
    return Bytes(all.begin(), all.end());
}

}  // namespace KPL::samples
