// CIDFontType 0 resources of the translator's output: the font dictionaries
// as an FDArray, the glyphs in a GlyphDirectory, and the Subrs every FD
// shares behind StartData with their SubrMap.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vmcore.h"
#include "xlatdevice.h"
#include "xlatfonts.h"

namespace {

constexpr auto& text = xlatFontText;
constexpr auto& format = xlatFontFormat;
std::string nameToken(const std::string& name) { return xlatFontNameToken(name); }

int bytes(XlatFontOutput* out, const uint8_t* b, size_t n) { return xlatWriteBytes(out->ctx, out->file, b, n, out->column); }

std::string g(double v) { return format("%g", v); }

std::string literal(const std::string& b) {
    std::string s = "(";
    for (unsigned char c : b) {
        if (c == '(' || c == ')' || c == '\\') s += std::string("\\") + char(c);
        else if (c < 32 || c > 126) s += format("\\%03o", c);
        else s += char(c);
    }
    return s + ")";
}

std::string ints(const int32_t* v, int n, int shift) {
    std::string s;
    for (int i = 0; i < n; ++i) s += format(i ? " %d" : "%d", v[i] >> shift);
    return s;
}

// The hinting entries of the Type 1 private part, defaults left out.
std::string privateValues(const XlatType1Private& v) {
    std::string s = "/BlueValues[" + ints(v.blueValues, v.blueCount, 0) + "];\n";
    if (v.otherCount) s += "/OtherBlues[" + ints(v.otherBlues, v.otherCount, 0) + "];\n";
    if (v.familyCount) s += "/FamilyBlues[" + ints(v.familyBlues, v.familyCount, 0) + "];\n";
    if (v.familyOtherCount) s += "/FamilyOtherBlues[" + ints(v.familyOtherBlues, v.familyOtherCount, 0) + "];\n";
    if (v.blueScale != 0.039625f) s += format("/BlueScale %8.6f ;\n", double(v.blueScale));
    if (v.blueShift != 7) s += format("/BlueShift %d ;\n", v.blueShift);
    if (v.blueFuzz != 1) s += format("/BlueFuzz %d ;\n", v.blueFuzz);
    if (v.stdHW >> 16) s += format("/StdHW[%d];\n", v.stdHW >> 16);
    if (v.stdVW >> 16) s += format("/StdVW[%d];\n", v.stdVW >> 16);
    if (v.stemSnapHCount > 0) s += "/StemSnapH[" + ints(v.stemSnapH, std::min(v.stemSnapHCount, 12), 16) + "];\n";
    if (v.stemSnapVCount > 0) s += "/StemSnapV[" + ints(v.stemSnapV, std::min(v.stemSnapVCount, 12), 16) + "];\n";
    if (v.forceBold) s += "/ForceBold true ;\n";
    return s;
}

const char kHintReplacement[] =
    "{systemdict/internaldict known not{p 3}{1183615869\nsystemdict/internaldict get + _/startlock known{/startlock get +}{\n"
    "_/strtlck known{/strtlck get +}{p 3}?}?}?}\n";

void hexInto(std::string& s, const uint8_t* b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
}

int cid0(XlatFontOutput* out, XlatFontRecord* r, XlatFontRecord* program) {
    if (!r->dirty) return 0;
    const std::string& n = r->outputName;
    const float sc = r->scale != 0 ? r->scale : 1.0f;
    std::string s = format("%%%%BeginFont: %s\n%%!PS-Adobe-3.0 Resource-CIDFont\n/CIDInit/ProcSet findresource begin\n30 dict begin\n",
                           n.c_str());
    s += "/CIDFontName " + nameToken(n) + " ;\n/CIDFontType 0 ;/FontType 9 ;\n";
    s += "/CIDSystemInfo 3 ^\n/Registry" + literal(r->registry.empty() ? "Adobe" : r->registry) + ";\n/Ordering" +
         literal(r->ordering.empty() ? "Japan1" : r->ordering) + format(";\n/Supplement %d ;\nend\n", r->supplement);
    auto rounded = [sc](float v) { return int32_t(std::round(double(v) * sc)); };
    s += format("/FontBBox {%d %d %d %d}R ;\n", rounded(r->fontBBox[0]), rounded(r->fontBBox[1]), rounded(r->fontBBox[2]),
                rounded(r->fontBBox[3]));
    const float* m = r->fontMatrix;
    const bool identity = m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1 && m[4] == 0 && m[5] == 0;
    const float f = identity ? 1000.0f : 1.0f;
    s += "/FontMatrix[" + g(m[0] / f) + " " + g(m[1] / f) + " " + g(m[2] / f) + " " + g(m[3] / f) + " " + g(m[4] / f) + " " +
         g(m[5] / f) + "]R ;\n";
    if (int e = text(out, s)) return e;
    if (int e = xlatWriteFontInfo(out, r, int32_t(r->glyphs.size()))) return e;
    int32_t maxCid = -1;
    for (const XlatGlyph& gl : r->glyphs)
        if (gl.key.kind == XlatGlyphKey::Integer && gl.key.value > maxCid) maxCid = gl.key.value;
    s = format("/FDBytes %d ;\n/GDBytes 3 ;\n/CIDMapOffset 0 ;\n/GlyphData () ;\n/CIDCount %d ;\n", r->fdBytes, maxCid + 1);
    if (int e = text(out, s)) return e;
    if (int e = xlatWriteMetrics(out, r, sc)) return e;
    const bool binary = out->binary;
    s = format("/-|{string currentfile exch read%sstring pop}bind executeonly def\n/|-{noaccess def}bind executeonly def\n"
               "/|{noaccess put}bind executeonly def\n",
               binary ? "" : "hex");
    // The SubrMap and Subrs: SDBytes is the fewest bytes that hold every offset.
    const auto& subrs = program->subrs;
    const bool withSubrs = !r->fds.empty() && !subrs.empty();
    uint64_t total = 0;
    for (const auto& b : subrs) total += b.size();
    int32_t sdBytes = 0;
    if (withSubrs) {
        for (sdBytes = 1; sdBytes < 4; ++sdBytes)
            if ((uint64_t(1) << (8 * sdBytes)) - 1 >= total + (subrs.size() + 1) * uint64_t(sdBytes)) break;
        if ((uint64_t(1) << (8 * sdBytes)) - 1 < total + (subrs.size() + 1) * uint64_t(sdBytes)) return E_limitcheck;
    }
    if (!r->fds.empty()) {
        s += format("/FDArray %d array ;\n", int(r->fds.size()));
        for (size_t j = 0; j < r->fds.size(); ++j) {
            const XlatFontDict& fd = r->fds[j];
            s += format("FDArray %d 25 dict _ begin ,\n", int(j)) + "/FontName " + nameToken(n + format("-%d", int(j))) +
                 " ;\n/FontType 1 ;\n/PaintType 0 ;\n/FontMatrix[";
            for (int k = 0; k < 6; ++k) s += (k ? " " : "") + g(double(fd.fontMatrix[k]) * f);
            s += "]R ;\n/Private 25 ^\n";
            if (fd.priv.languageGroup > 0) {
                s += format("/LanguageGroup %d ;\n", fd.priv.languageGroup);
                if (fd.priv.languageGroup == 1) s += "/RndStemUp false ;\n";
            }
            s += "/MinFeature {16 16} ;\n/password 5839 ;\n/lenIV 0 ;\n" + privateValues(fd.priv);
            if (withSubrs && sdBytes > 0)
                s += format("/SubrCount %d ;\n/SDBytes %d ;\n/SubrMapOffset 0 ;\n", int(subrs.size()), sdBytes);
            s += "/OtherSubrs[";
            if (withSubrs) s += std::string(r->flex ? "{Transdict/FlxProc get +}{q cp n m}{cp Q q cp n m}\n" : "{}{}{}\n") + kHintReplacement;
            s += "];\nend end\n";
        }
    } else {
        s += "/FDArray 1 array ;\nFDArray 0 25 dict _ begin ,\n/FontName " + nameToken(n) + " ;\n/FontType 1 ;\n/PaintType 0 ;";
        const float k = 1.0f / (sc / f);
        s += "/FontMatrix[" + g(k) + " 0 0 " + g(k) + " 0 0]R ;\n/Private 5 ^\n/LanguageGroup 0 ;\n/lenIV 0 ;\nend end";
    }
    s += format("/GlyphDirectory %d ^\n", int(r->glyphs.size()) + 4);
    if (int e = text(out, s)) return e;
    for (const XlatGlyph& gl : r->glyphs) {
        if (gl.length < 0 || gl.key.kind != XlatGlyphKey::Integer) continue;
        if (int e = text(out, format("%d %d -| ", gl.key.value, int(gl.data.size())))) return e;
        if (binary) {
            if (out->binaryWritten) *out->binaryWritten = 1;
            if (int e = bytes(out, gl.data.data(), gl.data.size())) return e;
        } else {
            std::string h;
            hexInto(h, gl.data.data(), gl.data.size());
            if (int e = text(out, h)) return e;
        }
        if (int e = text(out, " |-\n")) return e;
    }
    const uint64_t size = withSubrs ? total + (subrs.size() + 1) * uint64_t(sdBytes) : 0;
    if (int e = text(out, format("end\n(%s) %llu StartData ", binary || size == 0 ? "Binary" : "Hex", (unsigned long long)size)))
        return e;
    if (size > 0) {
        std::string h;
        std::vector<uint8_t> raw;
        uint64_t offset = (subrs.size() + 1) * uint64_t(sdBytes);
        for (size_t j = 0; j <= subrs.size(); ++j) {
            uint8_t o[4];
            for (int k = 0; k < sdBytes; ++k) o[k] = uint8_t(offset >> (8 * (sdBytes - 1 - k)));
            if (binary) raw.insert(raw.end(), o, o + sdBytes);
            else {
                hexInto(h, o, size_t(sdBytes));
                h += "\n";
            }
            if (j < subrs.size()) offset += subrs[j].size();
        }
        for (const auto& b : subrs) {
            if (binary) {
                raw.insert(raw.end(), b.begin(), b.end());
                continue;
            }
            for (size_t at = 0; at < b.size(); at += 40) {
                hexInto(h, b.data() + at, std::min<size_t>(40, b.size() - at));
                h += "\n";
            }
        }
        if (binary) {
            if (out->binaryWritten) *out->binaryWritten = 1;
            if (int e = bytes(out, raw.data(), raw.size())) return e;
        } else {
            if (int e = text(out, h + ">")) return e;
        }
    }
    if (int e = text(out, "\n%%EndFont\n")) return e;
    r->dirty = false;
    r->writtenOnce = true;
    for (XlatGlyph& gl : r->glyphs)
        if (gl.length >= 0) gl.written = true;
    return 0;
}

}  // namespace

int xlatWriteCIDFontType0(XlatFontOutput* out, XlatFontRecord* record, XlatFontRecord* program) {
    try {
        return cid0(out, record, program ? program : record);
    } catch (const std::bad_alloc&) {
        return E_VMerror;
    }
}
