/*
 * Builds CFF font data byte by byte, passes it through the font class under test, and reduces
 * glyphs to outlines that can be compared. A font comes either from the raw builder, which lays
 * out DICTs, INDEXes and tables itself, or from the CFF table of an installed OpenType font,
 * optionally converted to CID-keyed form. Outlines come from FreeType on one side and from the
 * class's own charstring decoder on the other. Both sides use the same form, a list of {x, y,
 * on-curve} points per contour plus an advance, so one comparison serves both.
 */
#include "cfftesthelpers.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include "kplstreamclasses.h"
#include "pdfobjects.h"

namespace KPL::test {

RawDict& RawDict::num(int32_t v) {
    std::vector<uint8_t> b;
    CCFFDict::appendInteger(v, b);
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
}

// Always five bytes, the prefix 29 and a big-endian 32-bit value, whatever the size of v. 300
// becomes 29 0 0 1 44. build() relies on this fixed width when it measures a DICT whose offsets
// are still zero.
RawDict& RawDict::off(uint32_t v) {
    bytes.push_back(29);
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
    return *this;
}

// Room for four nibbles of a CFF real after the prefix 30. The caller packs them, including the
// end nibble 0xf: 0.5 is ".5", so b0 = 0xa5 and b1 = 0xff.
RawDict& RawDict::real(uint8_t b0, uint8_t b1) {
    bytes.push_back(30);
    bytes.push_back(b0);
    bytes.push_back(b1);
    return *this;
}

RawDict& RawDict::op(uint8_t b) {
    bytes.push_back(b);
    return *this;
}

// Two-byte operators start with the escape byte 12; only the second byte is passed in.
RawDict& RawDict::op2(uint8_t b) {
    bytes.push_back(12);
    bytes.push_back(b);
    return *this;
}

RawDict& RawDict::add(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
}

// Layout is a 16-bit count, the offset size, count + 1 offsets, then the data. Offsets count from
// 1, and the extra last one marks the end of the data: {"ab", "c"} gets the offsets 1, 3, 4
// followed by "abc". An empty INDEX is just the two zero count bytes, with no offset size.
Bytes rawIndex(const std::vector<std::string>& elements) {
    Bytes out = {uint8_t(elements.size() >> 8), uint8_t(elements.size())};
    if (elements.empty()) return out;
    uint64_t sum = 0;
    for (const std::string& e : elements) sum += e.size();
    // The largest offset is the data size plus one, so that value decides the width.
    const int offSize = CCFFFont::offSizeFor(sum + 1);
    out.push_back(uint8_t(offSize));
    uint32_t offset = 1;
    for (size_t i = 0; i <= elements.size(); ++i) {
        for (int k = offSize - 1; k >= 0; --k) out.push_back(uint8_t(offset >> (8 * k)));
        if (i < elements.size()) offset += uint32_t(elements[i].size());
    }
    for (const std::string& e : elements) out.insert(out.end(), e.begin(), e.end());
    return out;
}

// Works in two passes. The first assigns each block its position by adding up sizes in p, the
// second writes the blocks in the same order. Nothing checks the two against each other, so a
// change to the order or condition of a block in one pass must be made in the other as well.
Bytes RawCff::build() const {
    // Offsets take the 5-byte form, so the sizes are known before the values.
    struct Layout {
        uint32_t charset = 0, encoding = 0, charStrings = 0, fdSelect = 0, privateAt = 0, fdArray = 0;
        std::vector<uint32_t> fdPrivateAt;
    } at;
    const auto privateBytes = [](const Bytes& entries, bool subrs) {
        RawDict d;
        d.add(entries);
        if (subrs) {
            // The Subrs offset counts from the start of the Private DICT, and the subrs are placed
            // right behind it. The 6 is this entry itself, five bytes of number and one of
            // operator: 10 bytes of entries give an offset of 16.
            const uint32_t size = uint32_t(entries.size()) + 6;
            d.off(size).op(19);
        }
        return d.bytes;
    };
    const Bytes priv = privateBytes(privateEntries, !localSubrs.empty());
    std::vector<Bytes> fdPrivates;
    for (size_t i = 0; i < fontPrivates.size(); ++i)
        fdPrivates.push_back(privateBytes(fontPrivates[i], i < fontSubrs.size() && !fontSubrs[i].empty()));
    const auto topDict = [&](const Layout& l) {
        RawDict d;
        d.add(topEntries);
        // Values 0 to 2 name a predefined charset and are written as they are; anything larger
        // means a custom table, whose position is written instead. A negative value leaves the
        // operator out. The encoding follows the same scheme.
        if (charsetValue >= 0 && charsetValue <= 2) d.num(charsetValue).op(15);
        if (charsetValue > 2) d.off(l.charset).op(15);
        if (encodingValue >= 0 && encodingValue <= 2) d.num(encodingValue).op(16);
        if (encodingValue > 2) d.off(l.encoding).op(16);
        d.off(l.charStrings).op(17);
        if (!cid) {
            d.off(uint32_t(priv.size())).off(l.privateAt).op(18);
        } else {
            d.off(l.fdArray).op2(36);
            d.off(l.fdSelect).op2(37);
        }
        d.add(topTail);
        return d.bytes;
    };
    const auto fdArray = [&](const Layout& l) {
        std::vector<std::string> dicts;
        for (size_t i = 0; i < fontDicts.size(); ++i) {
            RawDict d;
            d.add(fontDicts[i]);
            // A font DICT without a matching Private DICT gets size 0 and offset 0, which take as
            // many bytes as real values.
            const uint32_t size = i < fdPrivates.size() ? uint32_t(fdPrivates[i].size()) : 0;
            d.off(size).off(i < l.fdPrivateAt.size() ? l.fdPrivateAt[i] : 0).op(18);
            dicts.emplace_back(d.bytes.begin(), d.bytes.end());
        }
        return rawIndex(dicts);
    };
    const Bytes nameIndex = rawIndex(names), stringIndex = rawIndex(strings);
    // Given bytes replace the whole global subr INDEX unchanged, so a test can supply one that
    // rawIndex would not produce.
    const Bytes globals = globalSubrBytes.empty() ? rawIndex(globalSubrs) : globalSubrBytes;
    const Bytes charStringIndex = rawIndex(charStrings);
    Layout l;
    // With all positions still zero this DICT already has its final length, which is all that p
    // needs. The real one is built once every position is known.
    const Bytes top0 = topDict(l);
    const Bytes topIndex0 = rawIndex({std::string(top0.begin(), top0.end())});
    uint32_t p = uint32_t(4 + nameIndex.size() + topIndex0.size() + stringIndex.size() + globals.size());
    const auto placeTables = [&] {
        if (encodingValue > 2) l.encoding = p, p += uint32_t(encoding.size());
        if (charsetValue > 2) l.charset = p, p += uint32_t(charset.size());
        if (cid) l.fdSelect = p, p += uint32_t(fdSelect.size());
    };
    if (!tablesAtEnd) placeTables();
    l.charStrings = p, p += uint32_t(charStringIndex.size());
    if (!cid) {
        l.privateAt = p, p += uint32_t(priv.size());
        if (!localSubrs.empty()) p += uint32_t(rawIndex(localSubrs).size());
    } else {
        l.fdArray = p;
        // Called before the Private positions exist, only for its size; the call in the writing
        // pass fills them in.
        p += uint32_t(fdArray(l).size());
        // Each font Private DICT is followed by its own subrs.
        for (size_t i = 0; i < fdPrivates.size(); ++i) {
            l.fdPrivateAt.push_back(p);
            p += uint32_t(fdPrivates[i].size());
            if (i < fontSubrs.size() && !fontSubrs[i].empty()) p += uint32_t(rawIndex(fontSubrs[i]).size());
        }
    }
    if (tablesAtEnd) placeTables();
    const Bytes top = topDict(l);
    Bytes out = {1, 0, 4, 4};
    const auto put = [&](const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
    const auto putTables = [&] {
        if (encodingValue > 2) put(encoding);
        if (charsetValue > 2) put(charset);
        if (cid) put(fdSelect);
    };
    put(nameIndex);
    put(rawIndex({std::string(top.begin(), top.end())}));
    put(stringIndex);
    put(globals);
    if (!tablesAtEnd) putTables();
    put(charStringIndex);
    if (!cid) {
        put(priv);
        if (!localSubrs.empty()) put(rawIndex(localSubrs));
    } else {
        put(fdArray(l));
        for (size_t i = 0; i < fdPrivates.size(); ++i) {
            put(fdPrivates[i]);
            if (i < fontSubrs.size() && !fontSubrs[i].empty()) put(rawIndex(fontSubrs[i]));
        }
    }
    if (tablesAtEnd) putTables();
    return out;
}

std::unique_ptr<CCFFFont> readCFF(const Bytes& bytes) {
    auto font = std::make_unique<CCFFFont>(fontFactory());
    font->init(TulnOrvo::IPDFString::create(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                            false, false));
    return font;
}

Bytes writeCFF(CCFFFont& font) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(fontFactory());
    font.write(shared_ptr<IOutputStream>(sink));
    return Bytes(sink->data(), sink->data() + sink->size());
}

// Walks the table directory, which starts at byte 12 with 16 bytes per record: tag, checksum,
// offset, length. Returns empty bytes if the data is too short, has no 'CFF ' table, or the table
// reaches past the end.
Bytes cffTableOf(const Bytes& otf) {
    if (otf.size() < 12) return {};
    const auto u32 = [&](size_t p) {
        return uint32_t(otf[p]) << 24 | uint32_t(otf[p + 1]) << 16 | uint32_t(otf[p + 2]) << 8 | otf[p + 3];
    };
    const uint16_t n = uint16_t(otf[4] << 8 | otf[5]);
    for (uint16_t i = 0; i < n && 12 + 16 * (size_t(i) + 1) <= otf.size(); ++i) {
        const size_t rec = 12 + 16 * size_t(i);
        if (u32(rec) != 0x43464620) continue;
        const uint32_t offset = u32(rec + 8), length = u32(rec + 12);
        // The sum is taken in 64 bits because two large 32-bit values could wrap round to a small
        // one and pass the check.
        if (uint64_t(offset) + length > otf.size()) return {};
        return Bytes(otf.begin() + offset, otf.begin() + offset + length);
    }
    return {};
}

Bytes cidKeyedCff(const std::string& otf, const std::string& registry, const std::string& ordering,
                  int32_t supplement, const std::map<uint16_t, uint16_t>& cids, const std::string& fontName) {
    std::unique_ptr<CCFFFont> font = readCFF(cffTableOf(readFile(otf)));
    if (!fontName.empty()) font->setFontName(TulnOrvo::IPDFName::create(font->getFactory(), fontName));
    font->convertToCIDKeyed(registry, ordering, supplement);
    if (!cids.empty()) {
        // Charstrings are copied out before clearGlyphs() empties the font. Glyph 0 stays first as
        // CID 0, and the others are renumbered in the order of the map: {5: 100, 9: 7} gives glyph
        // 1 with CID 100 and glyph 2 with CID 7. An empty map skips this and keeps the glyphs as
        // converted.
        std::vector<std::pair<std::string, uint16_t>> kept = {{std::string(font->getCharString(0)), 0}};
        for (const auto& [glyph, cid] : cids) kept.emplace_back(std::string(font->getCharString(glyph)), cid);
        font->clearGlyphs();
        for (size_t k = 0; k < kept.size(); ++k) font->addCIDGlyph(uint16_t(k), kept[k].first, kept[k].second, 0);
    }
    return writeCFF(*font);
}

std::vector<std::string> urwOpenTypeFonts() {
    const char* dir = "/usr/share/fonts/opentype/urw-base35";
    std::vector<std::string> out;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".otf") out.push_back(std::string(dir) + "/" + name);
        }
        closedir(d);
    }
    // readdir() promises no order, so sorting keeps runs comparable.
    std::sort(out.begin(), out.end());
    // Records a test failure but still returns the fonts that were found, possibly none.
    if (out.size() != 35) ADD_FAILURE() << "fonts-urw-base35 OpenType fonts missing (run scripts/install-deps.sh)";
    return out;
}

std::vector<Outline> freeTypeOutlines(const Bytes& font) {
    std::vector<Outline> out;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        ADD_FAILURE() << "FreeType does not start";
        return out;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, font.data(), FT_Long(font.size()), 0, &face) != 0) {
        ADD_FAILURE() << "FreeType refuses the font";
        FT_Done_FreeType(library);
        return out;
    }
    // Coordinates and advances stay in font units, since nothing is scaled or hinted.
    for (FT_Long g = 0; g < face->num_glyphs; ++g) {
        Outline o;
        if (FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
            ADD_FAILURE() << "FreeType cannot load glyph " << g;
            // An empty outline holds the place, so that the index in the result remains the glyph
            // index.
            out.push_back(o);
            continue;
        }
        const FT_Outline& ol = face->glyph->outline;
        o.advance = double(face->glyph->metrics.horiAdvance);
        int start = 0;
        for (int c = 0; c < ol.n_contours; ++c) {
            Contour contour;
            // contours[c] is the index of the last point, inclusive. With end points 3 and 7, the
            // first contour takes points 0 to 3 and the second 4 to 7.
            for (int i = start; i <= ol.contours[c]; ++i)
                contour.push_back({double(ol.points[i].x), double(ol.points[i].y),
                                   double(FT_CURVE_TAG(ol.tags[i]) == FT_CURVE_TAG_ON)});
            start = ol.contours[c] + 1;
            o.contours.push_back(contour);
        }
        out.push_back(o);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return out;
}

namespace {
// Collects decoder calls into contours. A contour is stored only when the next moveTo or a final
// close() ends it, so close() must be called after decoding or the last contour is lost.
class CPointSink : public CCFFOutlineSink {
public:
    void moveTo(double x, double y) override {
        close();
        m_current = {{x, y, 1}};
    }
    void lineTo(double x, double y) override {
        // FreeType passes over lines of no length.
        if (!m_current.empty() && m_current.back()[0] == x && m_current.back()[1] == y) return;
        m_current.push_back({x, y, 1});
    }
    void curveTo(double x1, double y1, double x2, double y2, double x3, double y3) override {
        m_current.push_back({x1, y1, 0});
        m_current.push_back({x2, y2, 0});
        m_current.push_back({x3, y3, 1});
    }
    void close() {
        // As FreeType builds contours: a lone moveto makes none, and a closing
        // point on the start is dropped.
        if (m_current.size() > 1) {
            const auto& f = m_current.front();
            const auto& l = m_current.back();
            // The start point is already stored, so (0,0), (10,0), (10,10), (0,0) becomes three
            // points. This also applies when a curve ends on the start.
            if (l[2] == 1 && l[0] == f[0] && l[1] == f[1]) m_current.pop_back();
            contours.push_back(m_current);
        }
        m_current.clear();
    }
    std::vector<Contour> contours;

private:
    Contour m_current;
};
}  // namespace

Outline decodedOutline(const CCFFFont& font, uint16_t glyph) {
    CPointSink sink;
    const CCFFGlyphInfo info = font.decodeCharString(glyph, &sink);
    sink.close();
    Outline o;
    o.contours = sink.contours;
    o.advance = info.width;
    return o;
}

// Returns an empty string on a match, otherwise a description of the first difference. Differences
// equal to the tolerance pass, while the on-curve flag must agree exactly. Counts are compared
// before points, which keeps the indexing into b within range.
std::string compareOutlines(const Outline& a, const Outline& b, double tolerance) {
    std::ostringstream why;
    if (std::fabs(a.advance - b.advance) > tolerance) {
        why << "advance " << a.advance << " against " << b.advance;
        return why.str();
    }
    if (a.contours.size() != b.contours.size()) {
        why << a.contours.size() << " contours against " << b.contours.size();
        return why.str();
    }
    for (size_t c = 0; c < a.contours.size(); ++c) {
        const Contour &x = a.contours[c], &y = b.contours[c];
        if (x.size() != y.size()) {
            why << "contour " << c << ": " << x.size() << " points against " << y.size();
            return why.str();
        }
        for (size_t i = 0; i < x.size(); ++i) {
            if (std::fabs(x[i][0] - y[i][0]) > tolerance || std::fabs(x[i][1] - y[i][1]) > tolerance ||
                x[i][2] != y[i][2]) {
                why << "contour " << c << " point " << i << ": (" << x[i][0] << ", " << x[i][1] << ", " << x[i][2]
                    << ") against (" << y[i][0] << ", " << y[i][1] << ", " << y[i][2] << ")";
                return why.str();
            }
        }
    }
    return "";
}

}  // namespace KPL::test
