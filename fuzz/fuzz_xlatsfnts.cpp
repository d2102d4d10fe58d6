// The translator's Type 42 writers over arbitrary TrueType data, into an
// output that keeps nothing: the first byte picks the streamed (incremental)
// form (bit 0), the second the number of glyphs, then per glyph a 16-bit
// index, a length byte and that many bytes of glyph data; the rest is the
// font data. Each glyph is captured with the components of a composite
// (read from the font's loca and glyf), the font section written, one more
// glyph added and the section written again. A whole-form write must give
// every glyph its source index back.
#include <cstdlib>
#include <vector>

#include "xlatfonts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const int glyphs = data[1];
    size_t at = 2;
    XlatFontTable table;
    table.options |= kXlatOptType42;
    table.mode = mode & 1 ? 2 : 0;
    table.fonts.resize(1);
    XlatFontRecord& r = table.fonts[0];
    r.kind = kXlatType42;
    r.outputName = "AAAAAA+F";
    r.used = true;
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<int32_t> indices;
    for (int k = 0; k < glyphs && size - at >= 3; ++k) {
        indices.push_back(int32_t((data[at] << 8) | data[at + 1]));
        const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
        pieces.emplace_back(data + at + 3, data + at + 3 + n);
        at += 3 + n;
    }
    r.sfnts.assign(data + at, data + size);
    int32_t column = 0;
    XlatFontOutput out;
    out.column = &column;
    for (size_t k = 0; k < indices.size(); ++k) {
        XlatGlyph g;
        g.key = XlatGlyphKey::integer(int32_t(k));
        g.code = int32_t(k & 0xFF);
        g.outIndex = indices[k];
        g.data = pieces[k];
        g.length = int32_t(g.data.size());
        r.glyphs.push_front(g);
        xlatAddCompositeComponents(&r, pieces[k].data(), pieces[k].size());
        r.dirty = true;
        if (k + 1 == indices.size() || k == 0) {
            xlatWriteFontSet(&table, &out, false);
            if (!r.incremental)
                for (const XlatGlyph& e : r.glyphs)
                    if (e.sourceIndex >= 0 && e.outIndex != e.sourceIndex) std::abort();
        }
    }
    return 0;
}
