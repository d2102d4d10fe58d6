// Type 3 and CIDFontType 1 fonts of the translator's output: the captured
// glyph procedures (their text in the glyph entries) in CharProcs, built by
// the Type 3 procset's glyph builders.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "vmcore.h"
#include "xlatdevice.h"
#include "xlatfonts.h"

namespace {

constexpr auto& text = xlatFontText;
constexpr auto& format = xlatFontFormat;
// Adapts the shared name writer to a std::string. The result goes in front of a procedure body or
// a closing operator.
std::string nameToken(const std::string& name) { return xlatFontNameToken(name); }

// An empty body is reported as written without a call, since data() of an empty vector may be a
// null pointer.
int bytes(XlatFontOutput* out, const std::vector<uint8_t>& b) {
    return b.empty() ? 0 : xlatWriteBytes(out->ctx, out->file, b.data(), b.size(), out->column);
}

// A procedure body that ends in a token is kept apart from the "mr" after it.
const char* separator(const std::vector<uint8_t>& b) {
    // An empty body needs no space, because the text written before it already ends in "ms " with
    // one.
    if (b.empty()) return "";
    const uint8_t c = b.back();
    // White space and closing delimiters end a token by themselves. A body ending in "exec" does
    // not: without the space it would run on as "execmr".
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '}' || c == ')' || c == '>' || c == ']' ? "" : " ";
}

// Builds a PostScript string. Parentheses and backslashes are escaped, and other bytes outside
// 32..126 become three octal digits, so byte 10 is \012 and a digit after it cannot be read as
// part of the escape.
std::string literal(const std::string& b) {
    std::string s = "(";
    for (unsigned char c : b) {
        if (c == '(' || c == ')' || c == '\\') s += std::string("\\") + char(c);
        else if (c < 32 || c > 126) s += format("\\%03o", c);
        else s += char(c);
    }
    return s + ")";
}

std::string geometry(const XlatFontRecord* r) {
    // The box is rounded to whole units, halves away from zero (-0.5 gives -1), while the matrix
    // keeps its fractions through %g.
    auto rd = [](float v) { return int32_t(std::round(double(v))); };
    const float* m = r->fontMatrix;
    return format("/FontBBox{%d %d %d %d};\n", rd(r->fontBBox[0]), rd(r->fontBBox[1]), rd(r->fontBBox[2]), rd(r->fontBBox[3])) +
           format("/FontMatrix[%g %g %g %g %g %g];\n", m[0], m[1], m[2], m[3], m[4], m[5]);
}

int type3(XlatFontOutput* out, XlatFontRecord* r) {
    if (!r->dirty) return 0;
    std::string s = "8 dict begin\n/FontType 3 ;\n";
    if (r->vertical) s += "/WMode 1 ;\n";
    s += geometry(r);
    if (int e = text(out, s)) return e;
    if (int e = xlatWriteEncoding(out, r, false)) return e;
    if (int e = xlatWriteFontInfo(out, r, int32_t(r->glyphs.size()))) return e;
    // Four entries beyond the glyph count leave room for .notdef, which is written here and not
    // taken from the record.
    if (int e = text(out, format("/CharProcs %d dict ;\nCharProcs _/.notdef {0 0 cw},\n", int(r->glyphs.size()) + 4))) return e;
    for (const XlatGlyph& g : r->glyphs) {
        // Glyphs without a key or without captured data get no entry, so the dictionary may hold
        // fewer than its stated size.
        if (g.key.kind == XlatGlyphKey::None || g.length < 0) continue;
        std::string prefix;
        // Integer keys become hexadecimal names: 65 is written as /g41.
        if (g.key.kind == XlatGlyphKey::Integer) prefix = format("_/g%02x{ms ", g.key.value);
        else if (g.key.kind == XlatGlyphKey::Name) prefix = "_ " + nameToken(g.key.text) + "{ms ";
        else {
            // 65535 bytes is the longest string PostScript allows.
            if (g.key.text.size() > 65535) return E_limitcheck;
            prefix = "_ " + literal(g.key.text) + "{ms ";
        }
        if (int e = text(out, prefix)) return e;
        if (int e = bytes(out, g.data)) return e;
        if (int e = text(out, std::string(separator(g.data)) + "mr},\n")) return e;
    }
    // BuildChar finds the glyph's name in Encoding and passes it to BuildGlyph, so both ways of
    // showing text end in the same procedure.
    return text(out, "p\n/BuildGlyph{Transt3procs begin TransBuildGlyph end}!\n"
                     "/BuildChar{1 index/Encoding get $ get 1 index/BuildGlyph get exec}!\ncurrentdict end\n" +
                         nameToken(r->outputName) + " $ definefont p\n");
}

// Differs from type3 in keying CharProcs by number and in having no Encoding; the BuildGlyph it
// defines runs Trans10BuildGlyph.
int cid1(XlatFontOutput* out, XlatFontRecord* r) {
    if (!r->dirty) return 0;
    std::string s = "8 dict begin\n/CIDFontType 1 ;\n/FontType 10 ;\n" + geometry(r);
    s += "/CIDSystemInfo 3 ^\n/Registry" + literal(r->registry.empty() ? "Adobe" : r->registry) + ";\n/Ordering" +
         literal(r->ordering.empty() ? "Japan1" : r->ordering) + format(";\n/Supplement %d ;\nend\n", r->supplement);
    if (int e = text(out, s)) return e;
    if (int e = xlatWriteFontInfo(out, r, int32_t(r->glyphs.size()))) return e;
    // CID 0 is given an empty procedure before the captured glyphs are added.
    if (int e = text(out, format("/CharProcs %d ^\n0 {0 0 cw};\n", int(r->glyphs.size()) + 4))) return e;
    for (const XlatGlyph& g : r->glyphs) {
        if (g.key.kind == XlatGlyphKey::None || g.length < 0) continue;
        // Only integer keys are CIDs themselves; a glyph keyed otherwise is stored under its
        // character code.
        const int32_t id = g.key.kind == XlatGlyphKey::Integer ? g.key.value : g.code;
        if (int e = text(out, format("%d{ms ", id))) return e;
        if (int e = bytes(out, g.data)) return e;
        if (int e = text(out, std::string(separator(g.data)) + "mr};\n")) return e;
    }
    const std::string name = nameToken(r->outputName);
    if (int e = text(out, "end\n/BuildGlyph{Transt3procs begin Trans10BuildGlyph end}!\n/CIDFontName " + name +
                              " ;\ncurrentdict end\n" + name + " $ definefont p\n"))
        return e;
    // Reached only when every write succeeded. After an error the record stays dirty and the next
    // call writes the font again.
    r->dirty = false;
    return 0;
}

}  // namespace

int xlatWriteType3Font(XlatFontOutput* out, XlatFontRecord* record) {
    // The strings built on the way may throw; callers expect an error code, so running out of
    // memory becomes E_VMerror.
    try {
        return type3(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}

int xlatWriteCIDFontType1(XlatFontOutput* out, XlatFontRecord* record) {
    try {
        return cid1(out, record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
