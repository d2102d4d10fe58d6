// The PDF font loader and text engine behind Tf and the showing operators:
// embedded font programs (FontFile, FontFile2, FontFile3) opened as glyph
// data without running them, unembedded fonts by name through the font
// substitution of the start-up library (the standard 14 from the base 35,
// anything unknown from Helvetica; CID fonts of every ordering from a CJK
// face), encodings with Differences, Widths and
// the W arrays of CID fonts, and the showing of strings and TJ arrays with
// the character and word spacing, horizontal scaling, rise and every
// rendering mode.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "fontprivate.h"
#include "fonts.h"
#include "pdfcjkface.h"
#include "pdfbase35.h"
#include "pagedevice.h"
#include "pdfcontent.h"
#include "pdffontfile.h"
#include "vmsysnamesidx.h"

namespace {

// The interpreter font made for a PDF font dictionary is kept in it under this key.
constexpr const char* kLoadedKey = ".orvoloadedfont";
// A direct font dictionary keeps its font key here, taken before the load
// resolves its entries in place (which would change the digest).
constexpr const char* kFontKeyKey = ".orvofontkey";

VmValue dictName(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key) {
    const VmValue v = pdfDictGetResolvedStore(ctx, pf, d, nameFromCString(ctx, key));
    return vmIsName(v) ? vmLiteral(v) : VM_NULL;
}

VmValue dictValue(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key) {
    return pdfDictGetResolvedStore(ctx, pf, d, nameFromCString(ctx, key));
}

bool nameIs(VmValue n, const char* text) { return vmIsName(n) && std::strcmp(nameText(n), text) == 0; }

// The document's widths count only with UsePDFWidths: otherwise glyphs advance
// by the font program's own widths.
bool usePdfWidths(VmContext* ctx) { return pdfParamOn(ctx, "UsePDFWidths"); }

// Present in the dictionary: neither absent nor null.
bool present(VmValue v) { return v != VM_EMPTY && vmLiteral(v) != VM_NULL; }

// The BaseFont without a subset prefix ("ABCDEF+").
VmValue baseName(VmContext* ctx, VmValue n) {
    if (!vmIsName(n)) return nameFromCString(ctx, "Helvetica");
    const char* t = nameText(n);
    if (std::strlen(t) > 7 && t[6] == '+') {
        bool upper = true;
        for (int i = 0; i < 6; ++i) upper = upper && t[i] >= 'A' && t[i] <= 'Z';
        if (upper) return nameFromCString(ctx, t + 7);
    }
    return n;
}

// The name an unembedded font is looked up by: its BaseFont, without a subset
// prefix ("ABCDEF+") only when the descriptor's FontName is the rest of it.
VmValue lookupName(VmContext* ctx, PdfFile* pf, VmDict* font) {
    const VmValue n = dictName(ctx, pf, font, "BaseFont");
    if (!vmIsName(n)) return nameFromCString(ctx, "Helvetica");
    const char* t = nameText(n);
    const size_t length = nameLength(n);
    if (length < 8 || t[6] != '+') return n;
    const VmValue descriptor = dictValue(ctx, pf, font, "FontDescriptor");
    if (!vmIsType(descriptor, VT_DICT)) return n;
    const VmValue fontName = dictName(ctx, pf, vmDictOf(descriptor), "FontName");
    if (vmIsName(fontName) && nameLength(fontName) == length - 7 && std::memcmp(nameText(fontName), t + 7, length - 7) == 0)
        return fontName;
    return n;
}

// The glyph names of the codes: the base encoding (or the font's own), then Differences. For
// a TrueType font whose Encoding is a dictionary, a code still without a name takes the
// StandardEncoding name of the code.
VmValue encodingNames(VmContext* ctx, PdfFile* pf, VmDict* font, VmValue base, int global) {
    VmArray* names = vmNewArray(ctx, 256, global);
    if (!names) return VmValue(E_VMerror);
    const VmValue notdef = nameFromCString(ctx, ".notdef");
    for (int i = 0; i < 256; ++i) {
        VmValue n = notdef;
        if (vmIsType(base, VT_ARRAY) && i < vmArr(base)->h.length) {
            const VmValue b = objArrayGet(vmArr(base), i);
            if (vmIsName(b)) n = vmLiteral(b);
        }
        names->elems[i] = n;
    }
    if (!font) return vmVal(names);  // no document encoding over the base
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsType(enc, VT_DICT)) {
        const VmValue diffs = dictValue(ctx, pf, vmDictOf(enc), "Differences");
        if (vmIsCode(diffs) && diffs != VM_EMPTY) {
            objRelease(ctx, vmVal(names));
            return diffs;
        }
        if (present(diffs) && !vmIsType(diffs, VT_ARRAY)) {
            objRelease(ctx, vmVal(names));
            return VmValue(E_typecheck);
        }
        if (vmIsType(diffs, VT_ARRAY)) {
            // Names before the first code number start at code 0.
            int64_t code = 0;
            VmArray* a = vmArr(diffs);
            for (int64_t i = 0; i < a->h.length; ++i) {
                const VmValue e = objArrayGet(a, i);
                if (vmIsInt(e)) code = vmIntOf(e);
                else if (vmIsName(e) && code >= 0 && code < 256) names->elems[code++] = vmLiteral(e);
                else if (vmIsName(e)) ++code;
            }
        }
        if (nameIs(dictName(ctx, pf, font, "Subtype"), "TrueType")) {
            const VmValue standard = dictGetSysName(ctx, ctx->g->systemdict, SN_StandardEncoding);
            for (int i = 0; i < 256 && vmIsType(standard, VT_ARRAY); ++i)
                if (names->elems[i] == notdef && i < vmArr(standard)->h.length && vmIsName(objArrayGet(vmArr(standard), i)))
                    names->elems[i] = vmLiteral(objArrayGet(vmArr(standard), i));
        }
    }
    return vmVal(names);
}

// The base encoding a simple font's /Encoding names: the name (of the
// encoding, or of a dictionary's /BaseEncoding), VM_EMPTY without one, or
// typecheck for a value of another kind. An array is damage: repaired, it
// stands for StandardEncoding.
VmValue pdfFontGetEncoding(VmContext* ctx, PdfFile* pf, VmDict* font) {
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsCode(enc) && enc != VM_EMPTY) return enc;
    if (!present(enc)) return VM_EMPTY;
    if (vmIsType(enc, VT_ARRAY)) {
        if (!pdfRepairOn(ctx)) return VmValue(E_typecheck);
        pdfMessage(ctx, "%%[ Encoding is an array, not a dictionary or name.  Attempting repair ]%%\n");
        return nameSystem(ctx, SN_StandardEncoding);
    }
    if (vmIsName(enc)) return vmLiteral(enc);
    if (!vmIsType(enc, VT_DICT)) return VmValue(E_typecheck);
    const VmValue base = dictValue(ctx, pf, vmDictOf(enc), "BaseEncoding");
    if (vmIsCode(base) && base != VM_EMPTY) return base;
    if (!present(base)) return VM_EMPTY;
    return vmIsName(base) ? vmLiteral(base) : VmValue(E_typecheck);
}

// The name of the base encoding a font dictionary asks for when the
// interpreter has it as a base encoding (VM_NULL: the font's own), or an error.
VmValue baseEncodingName(VmContext* ctx, PdfFile* pf, VmDict* font) {
    const VmValue enc = pdfFontGetEncoding(ctx, pf, font);
    if (vmIsCode(enc) && enc != VM_EMPTY) return enc;
    for (const char* accepted : {"StandardEncoding", "WinAnsiEncoding", "MacRomanEncoding", "MacExpertEncoding",
                                 "ISOLatin1Encoding", "ExpertEncoding", "ExpertSubsetEncoding", "NotDefEncoding"})
        if (nameIs(enc, accepted)) return enc;
    return VM_NULL;
}

// The array of the base encoding a font dictionary names (VM_NULL: none, or
// one the start-up library does not define).
VmValue baseEncodingArray(VmContext* ctx, PdfFile* pf, VmDict* font) {
    const VmValue base = baseEncodingName(ctx, pf, font);
    if (vmIsCode(base)) return base;
    if (!vmIsName(base)) return VM_NULL;
    const VmValue a = encodingInstance(ctx, base);
    if (vmIsType(a, VT_ARRAY) || !nameIs(base, "StandardEncoding")) return a;
    const VmValue standard = dictGetSysName(ctx, ctx->g->systemdict, SN_StandardEncoding);
    return vmIsType(standard, VT_ARRAY) ? standard : VM_NULL;
}

// The font program of a descriptor, as bytes (a new string), or none; which
// key held it and its stream go into the font file record.
VmValue fontProgram(VmContext* ctx, PdfFile* pf, VmDict* descriptor, int global, PdfFontFile* ff) {
    const VmValue ff3 = dictValue(ctx, pf, descriptor, "FontFile3");
    if (pdfIsStream(ff3) && pdfStreamOf(ff3)->dict) {
        const VmValue sub = dictValue(ctx, pf, vmDictOf(pdfStreamOf(ff3)->dict), "Subtype");
        if (vmIsName(sub)) ff->ff3Subtype = vmLiteral(sub);
    }
    // FontFile, FontFile2, FontFile3 in this order: the first that is a stream.
    for (const char* key : {"FontFile", "FontFile2", "FontFile3"}) {
        const VmValue s = dictValue(ctx, pf, descriptor, key);
        if (vmIsCode(s) && s != VM_EMPTY) return s;
        if (!present(s)) continue;
        if (!pdfIsStream(s)) {
            // Not a stream: damage, passed over when repaired.
            if (!pdfRepairOn(ctx)) return VmValue(E_typecheck);
            char text[96];
            std::snprintf(text, sizeof text, "%%%%[ Warning: %s has invalid type ]%%%%\n", key);
            pdfMessage(ctx, text);
            continue;
        }
        ff->key = std::strcmp(key, "FontFile") == 0 ? SN_FontFile : std::strcmp(key, "FontFile2") == 0 ? SN_FontFile2 : SN_FontFile3;
        ff->stream = s;
        const VmValue bytes = pdfReadStreamString(ctx, pf, s, 0, global);
        if (vmIsCode(bytes) || !vmIsType(bytes, VT_STRING)) return vmIsCode(bytes) ? bytes : VM_NULL;
        return bytes;
    }
    return VM_NULL;
}

// A font file that cannot be used fails the font unless RepairBrokenPDF lets the font be
// found by name (and BlockFontFallback does not forbid it): invalidfont, or 10.
int programFailed(VmContext* ctx) {
    return !pdfRepairOn(ctx) || pdfParamOn(ctx, "BlockFontFallback") ? E_invalidfont : VM_NOTHANDLED;
}

// The CIDToGIDMap a CIDFont's TrueType or OpenType program goes with: VM_NULL
// for /Identity (or none), the map read into a string, or an error.
VmValue cidToGidMap(VmContext* ctx, PdfFile* pf, VmDict* cid) {
    const VmValue map = dictValue(ctx, pf, cid, "CIDToGIDMap");
    if (vmIsCode(map) && map != VM_EMPTY) return map;
    if (map == VM_EMPTY) return VM_NULL;
    if (pdfIsStream(map)) {
        const VmValue m = pdfReadStreamString(ctx, pf, map, 0, 0);
        if (vmIsCode(m) || vmIsType(m, VT_STRING)) return m;
        objRelease(ctx, m);
        return VmValue(E_typecheck);
    }
    return nameIs(map, "Identity") ? VM_NULL : VmValue(E_typecheck);
}

// The Unicode value a glyph name of the uniXXXX or uXXXX[XX] form spells; 0 for any other name.
FT_ULong unicodeOfName(const char* n) {
    const size_t len = std::strlen(n);
    size_t skip = 0;
    if (len == 7 && std::strncmp(n, "uni", 3) == 0) skip = 3;
    else if (len >= 5 && len <= 7 && n[0] == 'u') skip = 1;
    else return 0;
    FT_ULong u = 0;
    for (size_t i = skip; i < len; ++i) {
        const char c = n[i];
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) return 0;
        u = u << 4 | FT_ULong(v);
    }
    return (u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF ? 0 : u;
}

// Code to glyph of a simple font program: by the glyph names of the encoding
// (a name the program lacks by the Unicode value it spells, through the
// program's Unicode map), for TrueType programs by their character maps, and
// for the others by the program's own encoding.
void mapSimpleCodes(FontData* d, VmValue names, bool symbolic) {
    FT_Face face = reinterpret_cast<FT_Face>(d->face);
    d->codeToGlyph.assign(256, 0);
    const bool sfnt = FT_IS_SFNT(face);
    // A symbolic font whose only map of codes is its (3,1) character map: the font's own encoding is
    // that map, code for code (the peers draw such a font so).
    bool unicodeOnly = sfnt;
    for (int i = 0; sfnt && i < face->num_charmaps; ++i) {
        const FT_CharMap cm = face->charmaps[i];
        if ((cm->platform_id == 3 && cm->encoding_id == 0) || (cm->platform_id == 1 && cm->encoding_id == 0))
            unicodeOnly = false;
    }
    for (int code = 0; code < 256; ++code) {
        FT_UInt g = 0;
        const VmValue n = vmIsType(names, VT_ARRAY) ? vmArr(names)->elems[code] : VM_NULL;
        const bool named = vmIsName(n) && std::strcmp(nameText(n), ".notdef") != 0;
        if (!sfnt || FT_HAS_GLYPH_NAMES(face)) {
            if (named) g = FT_Get_Name_Index(face, const_cast<char*>(nameText(n)));
        }
        if (!g && named) {
            const FT_ULong u = unicodeOfName(nameText(n));
            if (u && FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) g = FT_Get_Char_Index(face, u);
        }
        if (!g && sfnt) {
            for (int i = 0; i < face->num_charmaps && !g; ++i) {
                FT_CharMap cm = face->charmaps[i];
                if (cm->platform_id == 3 && cm->encoding_id == 0) {
                    FT_Set_Charmap(face, cm);
                    g = FT_Get_Char_Index(face, 0xF000 + code);
                    if (!g) g = FT_Get_Char_Index(face, code);
                } else if (cm->platform_id == 3 && cm->encoding_id == 1 && (!symbolic || unicodeOnly)) {
                    // Codes of the Latin encodings stand for the same Unicode values in ASCII and Latin-1.
                    FT_Set_Charmap(face, cm);
                    g = FT_Get_Char_Index(face, code);
                } else if (cm->platform_id == 1 && cm->encoding_id == 0) {
                    FT_Set_Charmap(face, cm);
                    g = FT_Get_Char_Index(face, code);
                }
            }
        }
        if (!g && !sfnt) {
            // The program's own encoding.
            for (FT_Encoding own : {FT_ENCODING_ADOBE_CUSTOM, FT_ENCODING_ADOBE_STANDARD, FT_ENCODING_ADOBE_EXPERT,
                                    FT_ENCODING_ADOBE_LATIN_1})
                if (FT_Select_Charmap(face, own) == 0) {
                    g = FT_Get_Char_Index(face, FT_ULong(code));
                    break;
                }
        }
        d->codeToGlyph[size_t(code)] = int32_t(g);
    }
}

int setScaled(VmContext* ctx, VmValue font, float size) {
    const float m[6] = {size, 0, 0, size, 0, 0};
    VmValue scaled;
    if (int e = fontMakeScaled(ctx, font, m, &scaled)) return e;
    return fontSetCurrent(ctx, scaled);
}

// What a CID font's codes need beyond its glyphs: two-byte codes through the CMap, vertical
// writing by its mode (the document's metrics are the font's widths record).
int readCidMetrics(VmContext*, PdfFile*, VmDict*, const std::shared_ptr<const CMapTable>& cmap, FontData* d) {
    d->twoByte = 1;
    d->cmap = cmap;
    if (cmap && cmap->wmode == 1) d->vertical = 1;
    return 0;
}

// Printable ASCII of a string or name of a document, at most 64 bytes.
std::string plainText(VmValue v) {
    const char* p = nullptr;
    size_t n = 0;
    if (vmIsType(v, VT_STRING)) {
        p = reinterpret_cast<const char*>(vmStr(v)->chars);
        n = size_t(vmStr(v)->h.length);
    } else if (vmIsName(v)) {
        p = nameText(v);
        n = std::strlen(p);
    }
    std::string out;
    for (size_t i = 0; i < n && out.size() < 64; ++i)
        if (p[i] > 0x20 && p[i] < 0x7F) out.push_back(p[i]);
    return out;
}

// The CIDSystemInfo of a CIDFont and the name of its Type 0 font's CMap.
void readCidSystem(VmContext* ctx, PdfFile* pf, VmDict* font, VmDict* cid, FontData* d) {
    const VmValue info = dictValue(ctx, pf, cid, "CIDSystemInfo");
    if (vmIsType(info, VT_DICT)) {
        d->cidRegistry = plainText(dictValue(ctx, pf, vmDictOf(info), "Registry"));
        d->cidOrdering = plainText(dictValue(ctx, pf, vmDictOf(info), "Ordering"));
        const VmValue supplement = dictValue(ctx, pf, vmDictOf(info), "Supplement");
        if (vmIsInt(supplement)) d->cidSupplement = vmIntOf(supplement);
    }
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsName(enc)) d->cmapName = plainText(enc);
    else if (pdfIsStream(enc) && pdfStreamOf(enc)->dict)
        d->cmapName = plainText(dictValue(ctx, pf, vmDictOf(pdfStreamOf(enc)->dict), "CMapName"));
}

// The values of an embedded font's FontDescriptor that are finite numbers (a FontBBox of four of them
// enclosing an area, a StemV above 0: a box of zeros or a stem of 0 says nothing, and the program's then
// serve), and its integer Flags.
void readDescriptorValues(VmContext* ctx, PdfFile* pf, VmDict* desc, FontData* d) {
    const VmValue box = dictValue(ctx, pf, desc, "FontBBox");
    float b[4];
    if (vmIsType(box, VT_ARRAY) && vmArr(box)->h.length == 4 && objArrayToFloats(box, b, 4) && std::isfinite(b[0]) &&
        std::isfinite(b[1]) && std::isfinite(b[2]) && std::isfinite(b[3]) && b[2] > b[0] && b[3] > b[1]) {
        std::memcpy(d->descriptorBox, b, sizeof b);
        d->descriptorHas |= 1;
    }
    const struct {
        const char* key;
        float* value;
        int32_t bit;
    } values[] = {{"Ascent", &d->descriptorAscent, 2},
                  {"Descent", &d->descriptorDescent, 4},
                  {"CapHeight", &d->descriptorCapHeight, 8},
                  {"StemV", &d->descriptorStemV, 16},
                  {"ItalicAngle", &d->descriptorItalicAngle, 32}};
    for (const auto& e : values) {
        float v;
        if (objGetFloat(dictValue(ctx, pf, desc, e.key), &v) && std::isfinite(v) && std::fabs(v) < 1e6f &&
            (e.bit != 16 || v > 0)) {
            *e.value = v;
            d->descriptorHas |= e.bit;
        }
    }
    const VmValue flags = dictValue(ctx, pf, desc, "Flags");
    if (vmIsInt(flags)) {
        d->descriptorFlags = vmIntOf(flags);
        d->descriptorHas |= 64;
    }
}

// Whether the code of that many bytes lies in a codespace range of the CMap.
bool inCodespace(const CMapTable& cmap, uint32_t code, int length) {
    for (const CMapSpace& s : cmap.spaces) {
        if (s.len != length) continue;
        bool inside = true;
        for (int i = 0; i < length && inside; ++i) {
            const uint8_t b = uint8_t(code >> (8 * (length - 1 - i)));
            inside = b >= s.lo[i] && b <= s.hi[i];
        }
        if (inside) return true;
    }
    return false;
}

// The Unicode value of each CID (65536 of them) that the font's ToUnicode map gives through the
// CMap: each code the CMap's codespace holds, the first value a CID gets; empty without a map.
// With texts, a CID whose value spells several code points (a ligature's letters) gets them there too.
std::vector<uint32_t> toUnicodeByCid(VmContext* ctx, PdfFile* pf, VmDict* font, const CMapTable* cmap,
                                     std::unordered_map<int32_t, std::string>* texts = nullptr) {
    std::vector<uint32_t> unicodes;
    const VmValue map = dictValue(ctx, pf, font, "ToUnicode");
    if (cmap && vmIsHeap(map) && !vmIsName(map) && !vmIsCode(map)) {
        const VmValue s = pdfReadStreamString(ctx, pf, map, 0, 0);
        if (vmIsType(s, VT_STRING)) {
            unicodes.assign(65536, 0);
            pdfToUnicodeTextEach(vmStr(s)->chars, size_t(vmStr(s)->h.length), [&](uint32_t code, int length, uint32_t u,
                                                                                   const std::string& text) {
                if (!u || !inCodespace(*cmap, code, length)) return;
                uint8_t bytes[4];
                for (int i = 0; i < length; ++i) bytes[i] = uint8_t(code >> (8 * (length - 1 - i)));
                int32_t at = 0;
                uint32_t decoded = 0;
                int used = 0;
                const int32_t cid = cmapDecode(*cmap, bytes, length, &at, &decoded, &used);
                if (used == length && cid > 0 && cid < 65536 && !unicodes[size_t(cid)]) {
                    unicodes[size_t(cid)] = u;
                    if (texts && !text.empty()) (*texts)[cid] = text;
                }
            });
        }
        if (vmIsHeap(s) && !vmIsCode(s)) objRelease(ctx, s);
    }
    return unicodes;
}

// The Unicode value of each one-byte code (256 of them) that a simple font's ToUnicode map gives,
// the first a code gets; empty without a map. One-byte codes come before wider ones of the same
// value, which some writers use for simple fonts.
std::vector<uint32_t> toUnicodeByCode(VmContext* ctx, PdfFile* pf, VmDict* font,
                                      std::unordered_map<int32_t, std::string>* texts) {
    std::vector<uint32_t> unicodes;
    const VmValue map = dictValue(ctx, pf, font, "ToUnicode");
    if (vmIsHeap(map) && !vmIsName(map) && !vmIsCode(map)) {
        const VmValue s = pdfReadStreamString(ctx, pf, map, 0, 0);
        if (vmIsType(s, VT_STRING)) {
            unicodes.assign(256, 0);
            std::vector<uint8_t> narrow(256, 0);
            pdfToUnicodeTextEach(vmStr(s)->chars, size_t(vmStr(s)->h.length), [&](uint32_t code, int length, uint32_t u,
                                                                                   const std::string& text) {
                if (!u || code > 255) return;
                if (!unicodes[code] || (length == 1 && !narrow[code])) {
                    unicodes[code] = u;
                    narrow[code] = length == 1;
                    if (text.empty()) texts->erase(int32_t(code));
                    else (*texts)[int32_t(code)] = text;
                }
            });
            size_t used = unicodes.size();
            while (used > 0 && !unicodes[used - 1]) --used;
            unicodes.resize(used);
        }
        if (vmIsHeap(s) && !vmIsCode(s)) objRelease(ctx, s);
    }
    return unicodes;
}

// The CIDs of a font without a map of its own ordering: each code of the
// font's ToUnicode map that the CMap's codespace holds gives its CID, its
// character the face's glyph. A CID no code reaches stays glyph 0, and so
// does CID 0 (notdef, and what the CMap answers for codes it does not map).
void cidsFromToUnicode(VmContext* ctx, PdfFile* pf, VmDict* font, const CMapTable* cmap, FontData* d) {
    std::vector<uint32_t> unicodes = toUnicodeByCid(ctx, pf, font, cmap);
    // Never empty: an empty map would make every CID its own glyph.
    d->cidToGlyph.assign(1, 0);
    size_t last = 0;
    std::vector<uint16_t> glyphs(unicodes.size(), 0);
    for (size_t cid = 0; cid < unicodes.size(); ++cid)
        if (unicodes[cid] && (glyphs[cid] = pdfCjkGlyphOf(unicodes[cid]))) last = cid;
    if (!unicodes.empty()) {
        glyphs.resize(last + 1);
        unicodes.resize(last + 1);
        d->cidToGlyph = std::move(glyphs);
        d->cidUnicodes = std::move(unicodes);
    }
}

// An unembedded CID font (or one whose program is unusable), of any
// ordering: the CJK face, its CIDs through the ordering's own Unicode map or
// else through the document's ToUnicode map. 0 and the font, or 10 without
// the face.
int loadCjkSubstitute(VmContext* ctx, PdfFile* pf, VmDict* font, VmDict* cid, int global,
                      const std::shared_ptr<const CMapTable>& cmap, VmValue* out) {
    FontData* d = fontDataNew(ctx, 42);
    if (!d) return E_VMerror;
    readCidSystem(ctx, pf, font, cid, d);
    PdfCjkFace face;
    if (!pdfCjkFaceFor(d->cidOrdering.c_str(), &face)) {
        fontDataRelease(ctx, d);
        return VM_NOTHANDLED;
    }
    d->sfnt = *face.sfnt;
    if (sfntOpenFace(d) != 0) {
        fontDataRelease(ctx, d);
        return VM_NOTHANDLED;
    }
    d->substitute = 1;
    if (face.cidToGlyph) {
        d->cidToGlyph = *face.cidToGlyph;
        d->cidUnicodes = *face.cidUnicodes;
    } else {
        cidsFromToUnicode(ctx, pf, font, cmap.get(), d);
    }
    if (const int e = readCidMetrics(ctx, pf, cid, cmap, d)) {
        fontDataRelease(ctx, d);
        return e;
    }
    const float ident[6] = {1, 0, 0, 1, 0, 0};
    const int e = fontMakeFromData(ctx, d, 42, ident, baseName(ctx, dictName(ctx, pf, font, "BaseFont")), VM_NULL,
                                   global, out);
    fontDataRelease(ctx, d);
    return e;
}

// Whether a simple font is symbolic: a TrueType font (an sfnt program under
// the Subtype TrueType) whose descriptor has the Symbolic flag; with an
// Encoding only while the program lacks a (3,1) Unicode map, the map the
// encoding's glyph names reach its glyphs through.
bool trueTypeSymbolic(VmContext* ctx, PdfFile* pf, VmDict* font, FT_Face face, bool symbolicFlag) {
    if (!symbolicFlag || !face || !FT_IS_SFNT(face)) return false;
    if (!nameIs(dictName(ctx, pf, font, "Subtype"), "TrueType")) return false;
    if (!present(dictValue(ctx, pf, font, "Encoding"))) return true;
    for (int i = 0; i < face->num_charmaps; ++i)
        if (face->charmaps[i]->platform_id == 3 && face->charmaps[i]->encoding_id == 1) return false;
    return true;
}

// An embedded program as a font: 0 and the font, or 10 when it cannot be used.
int loadEmbedded(VmContext* ctx, PdfFile* pf, VmDict* font, VmDict* glyphs, bool composite, int global,
                 const std::shared_ptr<const CMapTable>& cmap, VmValue* out) {
    const VmValue desc = dictValue(ctx, pf, glyphs, "FontDescriptor");
    if (!vmIsType(desc, VT_DICT)) return VM_NOTHANDLED;
    PdfFontFile ff;
    VmValue bytes = fontProgram(ctx, pf, vmDictOf(desc), global, &ff);
    if (ff.key < 0) return vmIsCode(bytes) && bytes != VM_EMPTY ? int(bytes) : VM_NOTHANDLED;
    // Memory running out and interrupts end the load as themselves, not as a damaged program.
    if (bytes == VmValue(E_VMerror) || bytes == VmValue(E_interrupt) || bytes == VmValue(E_timeout)) return int(bytes);
    if (const int e = pdfFontFileCheck(ctx, pf, glyphs, composite, bytes, &ff)) {
        if (vmIsType(bytes, VT_STRING)) objRelease(ctx, bytes);
        return e;
    }
    // A stream that cannot be read strictly: its read error, or an invalid font.
    if (!vmIsType(bytes, VT_STRING)) return vmIsCode(bytes) && int(bytes) != VM_NOTHANDLED ? int(bytes) : E_invalidfont;
    const bool sfntKind = ff.kind == SN_TrueType || ff.kind == SN_OpenType;
    if (sfntKind) {
        // A size hint for reading: an integer when present.
        const VmValue length1 = pdfStreamOf(ff.stream)->dict
                                    ? dictValue(ctx, pf, vmDictOf(pdfStreamOf(ff.stream)->dict), "Length1")
                                    : VM_EMPTY;
        if (vmIsCode(length1) && length1 != VM_EMPTY) {
            objRelease(ctx, bytes);
            return int(length1);
        }
        if (present(length1) && !vmIsInt(length1)) {
            objRelease(ctx, bytes);
            return E_typecheck;
        }
    }
    // Only a CIDFont's TrueType or OpenType program goes with a CIDToGIDMap.
    VmValue map = VM_NULL;
    if (ff.cidFont && sfntKind) {
        map = cidToGidMap(ctx, pf, glyphs);
        if (vmIsCode(map)) {
            objRelease(ctx, bytes);
            return int(map);
        }
        if (ff.kind == SN_OpenType && vmIsType(map, VT_STRING))
            pdfMessage(ctx, "%%[ Warning: OpenType/CFF font using CIDToGIDMap ]%%\n");
    }
    FontData* d = fontDataNew(ctx, 42);
    if (!d) {
        objRelease(ctx, bytes);
        if (vmIsHeap(map)) objRelease(ctx, map);
        return E_VMerror;
    }
    d->sfnt.assign(vmStr(bytes)->chars, vmStr(bytes)->chars + vmStr(bytes)->h.length);
    objRelease(ctx, bytes);
    if (sfntOpenFace(d) != 0) {
        fontDataRelease(ctx, d);
        if (vmIsHeap(map)) objRelease(ctx, map);
        // A damaged program: the font is substituted when repaired and the fallback is not blocked.
        return programFailed(ctx);
    }
    VmValue names = VM_NULL;
    if (composite) {
        d->twoByte = 1;
        if (vmIsType(map, VT_STRING)) {
            const uint8_t* p = vmStr(map)->chars;
            // CIDs end at 65535: a longer map holds no glyph a code can reach.
            const int32_t n = std::min<int32_t>(vmStr(map)->h.length / 2, 65536);
            d->cidToGlyph.resize(size_t(n));
            for (int32_t i = 0; i < n; ++i) d->cidToGlyph[size_t(i)] = uint16_t(p[2 * i] << 8 | p[2 * i + 1]);
        }
    }
    if (vmIsHeap(map)) objRelease(ctx, map);
    if (composite) {
        if (const int e = readCidMetrics(ctx, pf, glyphs, cmap, d)) {
            fontDataRelease(ctx, d);
            return e;
        }
        readCidSystem(ctx, pf, font, glyphs, d);
        readDescriptorValues(ctx, pf, vmDictOf(desc), d);
        // The text of the CIDs, for the devices that write the font again.
        std::vector<uint32_t> unicodes = toUnicodeByCid(ctx, pf, font, cmap.get(), &d->sourceTexts);
        size_t used = unicodes.size();
        while (used > 0 && !unicodes[used - 1]) --used;
        unicodes.resize(used);
        d->sourceUnicodes = std::move(unicodes);
    } else {
        const VmValue flags = dictValue(ctx, pf, vmDictOf(desc), "Flags");
        const bool symbolic = trueTypeSymbolic(ctx, pf, font, reinterpret_cast<FT_Face>(d->face),
                                               vmIsInt(flags) && (vmIntOf(flags) & 4));
        // A symbolic TrueType font draws by its own character maps: the
        // document's Encoding and (the program being embedded) its
        // Differences are not read; a wrong Encoding is still a typecheck.
        const VmValue base = baseEncodingArray(ctx, pf, font);
        names = vmIsCode(base) ? base : encodingNames(ctx, pf, symbolic ? nullptr : font, symbolic ? VM_NULL : base, global);
        if (vmIsCode(names)) {
            fontDataRelease(ctx, d);
            return int(names);
        }
        mapSimpleCodes(d, names, symbolic);
        readDescriptorValues(ctx, pf, vmDictOf(desc), d);
        // The text of the codes, for the devices that write the font again.
        d->sourceUnicodes = toUnicodeByCode(ctx, pf, font, &d->sourceTexts);
    }
    const float ident[6] = {1, 0, 0, 1, 0, 0};
    // The program's name: a CIDFont's own BaseFont (the Type 0 font's adds the CMap's name to it).
    VmValue name = composite ? dictName(ctx, pf, glyphs, "BaseFont") : VM_NULL;
    if (!vmIsName(name)) name = dictName(ctx, pf, font, "BaseFont");
    // The BaseFont without its subset tag names every kind of program: the writers that take the
    // font again tag and name it themselves.
    const int e = fontMakeFromData(ctx, d, 42, ident, baseName(ctx, name), names, global, out);
    if (vmIsHeap(names)) objRelease(ctx, names);
    fontDataRelease(ctx, d);
    if (!e) pdfFontFileReport(ctx, pf, glyphs, ff);
    return e;
}

// --- Type 3 fonts -------------------------------------------------------------------------

// The glyph procedure of a document's Type 3 font (font name -> painted glyph):
// {exch /CharProcs get exch 2 copy known {get exec} {0 0 0 0 0 0 setcachedevice pop pop} ifelse}:
// a name without a procedure is an empty glyph of zero width.
VmValue type3BuildGlyph(VmContext* ctx) {
    auto x = [ctx](const char* n) { return pdfExecNamed(ctx, n); };
    const VmValue run = pdfProcedure(ctx, {x("get"), x("exec")});
    if (vmIsCode(run)) return run;
    const VmValue none = pdfProcedure(ctx, {vmInt(0), vmInt(0), vmInt(0), vmInt(0), vmInt(0), vmInt(0),
                                            x("setcachedevice"), x("pop"), x("pop")});
    if (vmIsCode(none)) {
        objRelease(ctx, run);
        return none;
    }
    const VmValue proc = pdfProcedure(ctx, {x("exch"), nameSystem(ctx, SN_CharProcs), x("get"), x("exch"), vmInt(2),
                                            x("copy"), x("known"), run, none, x("ifelse")});
    objRelease(ctx, run);
    objRelease(ctx, none);
    return proc;
}

// The CharProcs as procedures that run their streams with the font's
// resources (each stream's own when the font has none). A value that is
// neither null nor a stream is typecheck.
VmValue type3Procedures(VmContext* ctx, PdfFile* pf, VmDict* procs, VmValue resources, int global) {
    VmDictStorage* st = procs->storage;
    VmDict* out = vmNewDict(ctx, st->count + 1, global);
    if (!out) return VmValue(E_VMerror);
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue key = st->keys[i];
        if (key == VM_EMPTY || key == VM_NULL || !vmIsName(key)) continue;
        const VmValue stream = pdfResolve(ctx, pf, st->values[i]);
        if (vmIsCode(stream)) {
            objRelease(ctx, vmVal(out));
            return stream;
        }
        if (vmLiteral(stream) == VM_NULL) continue;
        if (!pdfIsStream(stream)) {
            if (vmIsHeap(stream)) objRelease(ctx, stream);
            objRelease(ctx, vmVal(out));
            return VmValue(E_typecheck);
        }
        VmValue res = resources;
        if (!vmIsType(res, VT_DICT) && pdfStreamOf(stream)->dict)
            res = dictValue(ctx, pf, vmDictOf(pdfStreamOf(stream)->dict), "Resources");
        const VmValue proc = pdfMakeExecProc(ctx, pf, stream, vmIsType(res, VT_DICT) ? res : VM_NULL, VM_NULL, 0);
        objRelease(ctx, stream);
        if (vmIsCode(proc)) {
            objRelease(ctx, vmVal(out));
            return proc;
        }
        if (int e = dictPutRaw(ctx, out, vmLiteral(key), proc)) {
            objRelease(ctx, proc);
            objRelease(ctx, vmVal(out));
            return VmValue(e);
        }
    }
    return vmVal(out);
}

// Puts into the target the entries of the source it lacks. A local value does not go into a
// global dictionary (nothing is copied into global VM). A re-encoded font takes its base's
// this way (Private, CharStrings, FontInfo, FontBBox, ...), so that writers that embed the
// program find it; a Type 3 font's glyph resources the patterns of the sets it is loaded under.
int copyMissingEntries(VmContext* ctx, VmDict* from, VmDict* into, int global) {
    const VmDictStorage* st = from->storage;
    for (uint32_t k = 0; k < st->capacity; ++k) {
        const VmValue key = st->keys[k], value = st->values[k];
        if (key == VM_EMPTY || key == VM_NULL || dictGet(ctx, into, key) != VM_EMPTY) continue;
        if (global && vmIsHeap(value) && !(vmObj(value)->attrs & A_GLOBAL)) continue;
        objAddRef(value);
        if (int e = dictPutRaw(ctx, into, key, value)) {
            objRelease(ctx, value);
            return e;
        }
    }
    return 0;
}

// The resources of a Type 3 font's glyph procedures: the font's /Resources, or,
// when a resource set the font is loaded under has patterns, a copy of them (one
// entry when the font has none) whose /Pattern holds the font's own patterns and
// then those of the enclosing sets, innermost first. A counted dictionary, the
// font's own (not counted, flagged by *made = false), or VM_EMPTY.
VmValue type3Resources(VmContext* ctx, PdfFile* pf, VmDict* font, int global, bool* made) {
    *made = false;
    const VmValue own = dictValue(ctx, pf, font, "Resources");
    if (vmIsCode(own)) return own;
    PdfContentState* cs = pdfCurrentState(ctx);
    bool patterns = false;
    for (PdfResourceSet* r = cs ? cs->resources : nullptr; r && !patterns; r = r->enclosing)
        patterns = vmIsType(r->category[PDFR_PATTERN], VT_DICT);
    if (!patterns) return vmIsType(own, VT_DICT) ? own : VM_EMPTY;
    const bool hasOwn = vmIsType(own, VT_DICT);
    VmDict* merged = vmNewDict(ctx, hasOwn ? vmDictOf(own)->storage->capacity + 1 : 1, global);
    VmDict* pats = merged ? vmNewDict(ctx, 8, global) : nullptr;
    int e = pats ? 0 : E_VMerror;
    if (!e && hasOwn) e = dictCopyInto(ctx, vmDictOf(own), merged);
    if (!e && hasOwn) {
        const VmValue ownPatterns = dictValue(ctx, pf, vmDictOf(own), "Pattern");
        if (vmIsCode(ownPatterns)) e = int(ownPatterns);
        else if (vmIsType(ownPatterns, VT_DICT)) e = copyMissingEntries(ctx, vmDictOf(ownPatterns), pats, global);
    }
    for (PdfResourceSet* r = cs->resources; !e && r; r = r->enclosing)
        if (vmIsType(r->category[PDFR_PATTERN], VT_DICT)) e = copyMissingEntries(ctx, vmDictOf(r->category[PDFR_PATTERN]), pats, global);
    if (!e) {
        e = dictPutSysName(ctx, merged, SN_Pattern, vmVal(pats));
        if (!e) pats = nullptr;
    }
    if (pats) objRelease(ctx, vmVal(pats));
    if (e) {
        if (merged) objRelease(ctx, vmVal(merged));
        return VmValue(e);
    }
    *made = true;
    return vmVal(merged);
}

// A document's Type 3 font as an interpreter Type 3 font: 0 and the font, or
// 10 when the dictionary cannot make one (the font is then substituted).
int loadType3(VmContext* ctx, PdfFile* pf, VmDict* font, int global, VmValue* out) {
    float fm[6];
    if (!objArrayToFloats(dictValue(ctx, pf, font, "FontMatrix"), fm, 6)) return VM_NOTHANDLED;
    for (float v : fm)
        if (!std::isfinite(v)) return VM_NOTHANDLED;
    if (fm[0] * fm[3] - fm[1] * fm[2] == 0) return VM_NOTHANDLED;
    const VmValue procs = dictValue(ctx, pf, font, "CharProcs");
    if (vmIsCode(procs)) return int(procs);
    if (!vmIsType(procs, VT_DICT)) return E_typecheck;
    // The encoding: Differences over the base, a name or nothing leaves the base; anything else is typecheck.
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsCode(enc)) return int(enc);
    if (vmIsType(enc, VT_DICT)) {
        const VmValue diffs = dictValue(ctx, pf, vmDictOf(enc), "Differences");
        if (vmIsCode(diffs)) return int(diffs);
        if (diffs != VM_EMPTY && !vmIsType(diffs, VT_ARRAY)) return E_typecheck;
    } else if (enc != VM_EMPTY && vmLiteral(enc) != VM_NULL && !vmIsName(enc)) {
        return E_typecheck;
    }
    bool merged = false;
    const VmValue resources = type3Resources(ctx, pf, font, global, &merged);
    if (vmIsCode(resources)) return int(resources);
    const VmValue glyphs = type3Procedures(ctx, pf, vmDictOf(procs), resources, global);
    if (merged) objRelease(ctx, resources);  // the procedures hold it
    if (vmIsCode(glyphs)) return int(glyphs);
    const VmValue build = type3BuildGlyph(ctx);
    if (vmIsCode(build)) {
        objRelease(ctx, glyphs);
        return int(build);
    }
    const VmValue base = baseEncodingArray(ctx, pf, font);
    const VmValue names = vmIsCode(base) ? base : encodingNames(ctx, pf, font, base, global);
    FontData* d = vmIsCode(names) ? nullptr : fontDataNew(ctx, 3);
    int e = vmIsCode(names) ? int(names) : d ? 0 : E_VMerror;
    if (!e) {
        // The font is named by the resource key it is listed under (its /Name, else "Type3", without one).
        const PdfContentState* cs = pdfCurrentState(ctx);
        VmValue name = cs && vmIsName(cs->gs.fontName) ? cs->gs.fontName : dictName(ctx, pf, font, "Name");
        if (!vmIsName(name)) name = nameFromCString(ctx, "Type3");
        e = fontMakeFromData(ctx, d, 3, fm, name, names, global, out);
    }
    if (!e) {
        VmDict* made = vmDictOf(*out);
        e = dictPutSysNameRaw(ctx, made, SN_CharProcs, glyphs);
        if (!e) e = dictPutSysNameRaw(ctx, made, SN_BuildGlyph, build);
        if (e) {
            objRelease(ctx, *out);
            *out = VM_NULL;
        }
    } else {
        objRelease(ctx, glyphs);
        objRelease(ctx, build);
    }
    if (!vmIsCode(names)) objRelease(ctx, names);
    if (d) fontDataRelease(ctx, d);
    return e;
}

// --- Type 3 capture: a device that records Type 3 glyphs sees each glyph procedure once ----

constexpr int kControlWantsType3 = 0x29, kControlGlyphBegin = 0x30, kControlGlyphMetrics = 0x31,
              kControlGlyphEnd = 0x32;

struct CaptureBlock {  // control 0x30
    VmValue font;
    VmValue name;
};

struct CaptureData {
    VmValue font;  // the interpreter Type 3 font (counted)
    int32_t slot, stage, saved, textFlag;
    int32_t pdfSaved;   // the PDF state saved as q saves it, for the glyph
    uint32_t inherited;  // the content state's PCS_INHERITED before the glyph
    int64_t stackLevel;
    VmValue name;     // the glyph running (a key of the font's CharProcs)
    int32_t hasWidth;  // its d0 or d1 reached the device, with this wx
    float wx;
};

VmValue captureStep(VmFrame* f);

int captureControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<CaptureData>(f);
    if (code == 2) return vmPredatesSave(f->ctx, d->font);
    if (d->stage == 1 || d->stage == 2) {
        // A glyph that did not end: the device drops it.
        int32_t abandoned = 1;
        d->stage = 0;
        pdfControl(f->ctx, kControlGlyphEnd, &abandoned, sizeof abandoned);
    }
    PdfContentState* cs = pdfCurrentState(f->ctx);
    if (d->saved && code == 0) {
        d->saved = 0;
        gsUnwindTo(f->ctx, nullptr, GSK_GLYPH);
        if (cs) cs->flags = (cs->flags & ~PCS_INHERITED) | d->inherited;
    }
    if (d->pdfSaved && code == 0 && cs) {
        d->pdfSaved = 0;
        pdfGrestore(f->ctx, cs);
    }
    if (cs) cs->flags |= uint32_t(d->textFlag);
    d->textFlag = 0;
    objRelease(f->ctx, d->font);
    d->font = VM_NULL;
    return 1;
}

VmValue captureStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CaptureData>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    const VmValue procs = dictGetSysName(ctx, vmDictOf(d->font), SN_CharProcs);
    if (!vmIsType(procs, VT_DICT)) return 0;
    VmDictStorage* st = vmDictOf(procs)->storage;
    if (d->stage == 1) {  // a glyph has run: what it left goes, then the state it had
        while (vmStackCount(ctx) > d->stackLevel && vmStackCount(ctx) > 0) vmPop(ctx, 1);
        cs->flags = (cs->flags & ~PCS_INHERITED) | d->inherited;
        d->stage = 2;
        d->saved = 0;
        const int r = gsUnwindTo(ctx, nullptr, GSK_GLYPH);
        if (r == VM_PUSHED) return VM_PUSHED;
        if (r && r != VM_NOTHANDLED) return VmValue(r);
    }
    if (d->stage == 2) {  // the glyph ends
        d->stage = 3;
        if (pdfControl(ctx, kControlGlyphEnd, nullptr, 0) != VM_NOTHANDLED) return VmValue(E_undefined);
        // The glyph is the device's now: the show loop offers it with its width.
        FontRec* rec = fontRecOf(d->font);
        if (d->hasWidth && rec && rec->data && vmIsName(d->name)) rec->data->capturedWidths[nameText(d->name)] = d->wx;
        d->hasWidth = 0;
    }
    if (d->stage == 3) {  // then the page's PDF state comes back as Q restores it
        d->stage = 4;
        if (d->pdfSaved) {
            d->pdfSaved = 0;
            const int r = pdfGrestore(ctx, cs);
            if (r == VM_PUSHED) return VM_PUSHED;
            if (r && r != VM_NOTHANDLED) return VmValue(r);
        }
    }
    if (d->stage == 4) {
        d->stage = 0;
        cs->flags |= uint32_t(d->textFlag);
        d->textFlag = 0;
    }
    for (; d->slot < int32_t(st->capacity); ++d->slot) {
        const VmValue key = st->keys[d->slot], proc = st->values[d->slot];
        if (!vmIsName(key) || !vmIsHeap(proc) || !objIsProcedure(proc)) continue;
        d->slot++;
        d->textFlag = int32_t(cs->flags & PCS_TEXT);
        cs->flags &= ~PCS_TEXT;
        // The page's PDF state is saved as q saves it; the glyph starts from a fresh one.
        int r = pdfGsave(ctx, cs);
        if (r && r != VM_PUSHED) return VmValue(r);
        d->pdfSaved = 1;
        // The device sees the glyph's own matrix when the glyph begins.
        gsSetUserMatrix(ctx, gsCurrent(ctx), cs->baseMatrix);
        CaptureBlock b{d->font, vmLiteral(key)};
        if (pdfControl(ctx, kControlGlyphBegin, &b, sizeof b) != VM_NOTHANDLED) {
            // The device wants no more glyphs: the capture ends here.
            d->pdfSaved = 0;
            d->slot = int32_t(st->capacity);
            cs->flags |= uint32_t(d->textFlag);
            d->textFlag = 0;
            r = pdfGrestore(ctx, cs);
            if (r == VM_PUSHED) return VM_PUSHED;
            return r && r != VM_NOTHANDLED ? VmValue(r) : VmValue(0);
        }
        r = gsSave(ctx);
        if (r && r != VM_PUSHED) return VmValue(r);
        if (auto* entry = static_cast<GsState*>(gsCurrent(ctx)->saved)) entry->saveKind = GSK_GLYPH;
        d->saved = 1;
        cs->gs.fillOverprint = cs->gs.strokeOverprint = 0;
        cs->gs.fillAlpha = cs->gs.strokeAlpha = 1.0f;
        cs->gs.softMask = 0;
        cs->gs.softMaskNumber = 0;
        cs->gs.textKnockout = 1;
        d->inherited = cs->flags & PCS_INHERITED;
        cs->flags |= PCS_INHERITED;
        d->stackLevel = vmStackCount(ctx);
        d->stage = 1;
        d->name = vmLiteral(key);
        d->hasWidth = 0;
        return proc;  // held by the font's CharProcs
    }
    return 0;
}

CaptureData* captureRunning(VmContext* ctx) {
    for (VmFrame* f = ctx->topFrame; f; f = f->parent)
        if (f->step == captureStep) return vmFrameDataAs<CaptureData>(f);
    return nullptr;
}

// After a Type 3 font is made: when the device asks for them, its glyph procedures run once each.
int startCapture(VmContext* ctx, VmValue font) {
    VmValue b = font;
    if (pdfControl(ctx, kControlWantsType3, &b, sizeof b) != VM_NOTHANDLED) return 0;
    VmFrame* f = vmPushFrameNamed(ctx, captureStep, captureControl, 0, SN_at_defineresource, sizeof(CaptureData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<CaptureData>(f);
    std::memset(d, 0, sizeof *d);
    objAddRef(font);
    d->font = font;
    return VM_PUSHED;
}

// --- unembedded fonts: the substitute is found by PostScript ----------------------------------

struct LoadData {
    VmValue work;  // the procedure being run (counted)
    VmValue font;  // the PDF font dictionary (counted)
    float size;
    int32_t stage;
    int32_t objectNumber;     // of the font dictionary, -1 direct
    PdfContentState* marked;  // the state whose current-font record names the font
    VmValue before;           // what that record held
    int64_t depth;            // the faux-font substitution: the operands below its procedure's two
    VmValue faux;             // its FauxFontInit dictionary (counted) or VM_NULL
};

// The current-font record goes back to what it held before this load.
void loadUnmark(LoadData* d) {
    if (d->marked) d->marked->loadingFont = d->before;
    d->marked = nullptr;
}

int loadControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<LoadData>(f);
    if (code == 2)
        return vmPredatesSave(f->ctx, d->font) && vmPredatesSave(f->ctx, d->work) && vmPredatesSave(f->ctx, d->faux);
    loadUnmark(d);
    objRelease(f->ctx, d->font);
    objRelease(f->ctx, d->work);
    objRelease(f->ctx, d->faux);
    d->font = d->work = d->faux = VM_NULL;
    return 1;
}

bool isReplaceableBase35(VmValue name);

// The standard Dingbats encoding: glyph names of codes 32 to 254 (nullptr: no name).
const char* const kDingbatsNames[223] = {
    "space", "a1", "a2", "a202", "a3", "a4", "a5", "a119", "a118", "a117", "a11", "a12", "a13", "a14", "a15",
    "a16", "a105", "a17", "a18", "a19", "a20", "a21", "a22", "a23", "a24", "a25", "a26", "a27", "a28", "a6",
    "a7", "a8", "a9", "a10", "a29", "a30", "a31", "a32", "a33", "a34", "a35", "a36", "a37", "a38", "a39",
    "a40", "a41", "a42", "a43", "a44", "a45", "a46", "a47", "a48", "a49", "a50", "a51", "a52", "a53", "a54",
    "a55", "a56", "a57", "a58", "a59", "a60", "a61", "a62", "a63", "a64", "a65", "a66", "a67", "a68", "a69",
    "a70", "a71", "a72", "a73", "a74", "a203", "a75", "a204", "a76", "a77", "a78", "a79", "a81", "a82", "a83",
    "a84", "a97", "a98", "a99", "a100", nullptr, "a89", "a90", "a93", "a94", "a91", "a92", "a205", "a85",
    "a206", "a86", "a87", "a88", "a95", "a96", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "a101", "a102", "a103", "a104", "a106", "a107", "a108", "a112", "a111", "a110", "a109", "a120", "a121",
    "a122", "a123", "a124", "a125", "a126", "a127", "a128", "a129", "a130", "a131", "a132", "a133", "a134",
    "a135", "a136", "a137", "a138", "a139", "a140", "a141", "a142", "a143", "a144", "a145", "a146", "a147",
    "a148", "a149", "a150", "a151", "a152", "a153", "a154", "a155", "a156", "a157", "a158", "a159", "a160",
    "a161", "a163", "a164", "a196", "a165", "a192", "a166", "a167", "a168", "a169", "a170", "a171", "a172",
    "a173", "a162", "a174", "a175", "a176", "a177", "a178", "a179", "a193", "a180", "a199", "a181", "a200",
    "a182", nullptr, "a201", "a183", "a184", "a197", "a185", "a194", "a198", "a186", "a195", "a187", "a188",
    "a189", "a190", "a191"
};

// Whether a font's built-in encoding is the standard Dingbats encoding: every
// code that has a name in both carries the table's.
bool fontIsStandardDingbats(const FontRec* f) {
    if (!f || !vmIsType(f->encoding, VT_ARRAY)) return false;
    const VmArray* a = vmArr(f->encoding);
    for (int64_t code = 0; code < a->h.length; ++code) {
        const VmValue n = objArrayGet(const_cast<VmArray*>(a), code);
        if (!vmIsName(n) || std::strcmp(nameText(n), ".notdef") == 0) continue;
        if (code < 32 || code > 254 || !kDingbatsNames[code - 32]) continue;
        if (std::strcmp(nameText(n), kDingbatsNames[code - 32]) != 0) return false;
    }
    return true;
}

// The substitute (a Type 1 font of the base 35, or whatever the substitution
// gives) with the document's encoding and widths over it.
int wrapSubstitute(VmContext* ctx, PdfFile* pf, VmDict* font, VmValue found, VmValue* out) {
    // What the lookup found must be a defined font.
    FontRec* base = fontRecOf(found);
    if (!base) return E_typecheck;
    const int global = (font->h.attrs & A_GLOBAL) ? 1 : 0;
    FontData* d = base->data;
    VmValue baseArray = baseEncodingArray(ctx, pf, font);
    if (vmIsCode(baseArray)) return int(baseArray);
    // A ZapfDingbats the file does not embed keeps its own encoding under a
    // base encoding of Latin names, which it has no glyphs for.
    if (nameIs(dictName(ctx, pf, font, "BaseFont"), "ZapfDingbats") && fontIsStandardDingbats(base))
        baseArray = VM_NULL;
    if (!vmIsType(baseArray, VT_ARRAY)) baseArray = base->encoding;
    const VmValue names = encodingNames(ctx, pf, font, baseArray, global);
    if (vmIsCode(names)) return int(names);
    // The widths belong to this font, not to the shared program: a data record of its own.
    FontData* w = fontDataNew(ctx, d->type);
    if (!w) {
        objRelease(ctx, names);
        return E_VMerror;
    }
    w->charStrings = d->charStrings;
    w->subrs = d->subrs;
    w->lenIV = d->lenIV;
    w->weights = d->weights;
    w->sfnt = d->sfnt;
    if (d->type == 42 && sfntOpenFace(w) != 0) w->type = 1;
    w->sourceUnicodes = toUnicodeByCode(ctx, pf, font, &w->sourceTexts);
    // The document's name goes with the substitute, so that writers refer to the font by it; the font
    // the host assigned to a standard name is written as itself.
    const VmValue requested = baseName(ctx, dictName(ctx, pf, font, "BaseFont"));
    int (*assigned)(VmContext*, VmValue, VmValue) = pdfBase35EquivalentHook;
    const VmValue foundName = dictGetSysName(ctx, base->dict, SN_FontName);
    if (!(assigned && isReplaceableBase35(requested) && vmIsName(foundName) &&
          assigned(ctx, vmLiteral(requested), vmLiteral(foundName)) == 1))
        w->substituteFor = plainText(requested);
    int e = fontMakeFromData(ctx, w, base->fontType, base->matrix, dictGetSysName(ctx, base->dict, SN_FontName),
                             names, global, out);
    objRelease(ctx, names);
    fontDataRelease(ctx, w);
    if (!e) e = copyMissingEntries(ctx, base->dict, vmDictOf(*out), global);
    if (e) {
        objRelease(ctx, *out);
        *out = VM_NULL;
    }
    return e;
}

// The 35 base font names, Symbol and ZapfDingbats left out: the fonts whose
// host may assign a replacement.
bool isReplaceableBase35(VmValue name) {
    if (!vmIsName(name)) return false;
    const std::string_view n(nameText(name), nameLength(name));
    return fontIsBase35Name(n) && n != "Symbol" && n != "ZapfDingbats";
}

}  // namespace

VmValue (*pdfBase35SubstituteHook)(VmContext* ctx, VmValue name) = nullptr;
int (*pdfBase35EquivalentHook)(VmContext* ctx, VmValue standardName, VmValue fontName) = nullptr;

int pdfDifferencesNonStandard(VmContext* ctx, PdfFile* pf, VmDict* font) {
    if (!ctx || !pf || !font) return E_undefined;
    const VmValue descriptor = dictValue(ctx, pf, font, "FontDescriptor");
    if (vmIsType(descriptor, VT_DICT)) {
        const VmValue flags = dictValue(ctx, pf, vmDictOf(descriptor), "Flags");
        if (vmIsCode(flags) && flags != VM_EMPTY) return int(flags);
        if (flags != VM_EMPTY && flags != VM_NULL) {
            if (!vmIsInt(flags)) return E_typecheck;
            if (vmIntOf(flags) & 4) return 10;  // Symbolic: its own names
        }
    }
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (!vmIsType(enc, VT_DICT)) return 10;
    const VmValue diffs = dictValue(ctx, pf, vmDictOf(enc), "Differences");
    if (!vmIsType(diffs, VT_ARRAY)) return 10;
    int64_t code = -1;
    // The standard Latin glyph names are the system names 0 to 228.
    VmArray* a = vmArr(diffs);
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue v = objArrayGet(a, i);
        if (vmIsInt(v)) code = vmIntOf(v);
        else if (vmIsName(v) && code >= 0 && code <= 255) {
            const int index = nameSystemIndex(ctx, v);
            if ((index < 0 || index > 228) && index != SN_Euro) return 0;
        }
    }
    return 10;
}

namespace {

// The name an unembedded simple font is looked up by: a standard name whose
// glyph names the standard font lacks takes the host's replacement.
int base35Replacement(VmContext* ctx, PdfFile* pf, VmDict* font, VmValue* name) {
    VmValue (*hook)(VmContext*, VmValue) = pdfBase35SubstituteHook;
    if (!hook || !isReplaceableBase35(*name)) return 0;
    // Only a font re-encoded from a base encoding the interpreter has is asked about.
    const VmValue base = baseEncodingArray(ctx, pf, font);
    if (vmIsCode(base)) return int(base);
    if (!vmIsType(base, VT_ARRAY)) return 0;
    const VmValue replacement = hook(ctx, vmLiteral(*name));
    if (!vmIsName(replacement)) return 0;
    const int nonStandard = pdfDifferencesNonStandard(ctx, pf, font);
    if (nonStandard != 0 && nonStandard != 10) return nonStandard;
    if (nonStandard == 0) *name = vmLiteral(replacement);
    return 0;
}

// A copy of the PDF font dictionary without the reader's cache entry (so that the two dictionaries
// do not hold each other), put into the font under the key.
int attachCopy(VmContext* ctx, VmDict* font, VmValue loaded, int key) {
    if (!vmIsType(loaded, VT_DICT) || vmDictOf(loaded) == font) return 0;
    VmDict* copy = vmNewDict(ctx, int64_t(font->storage->count) + 1, (font->h.attrs & A_GLOBAL) ? 1 : 0);
    if (!copy) return E_VMerror;
    const VmValue cv = vmVal(copy);
    int e = dictCopyInto(ctx, font, copy);
    if (!e) {
        // Without the reader's own entries, so that the two dictionaries do not hold each other.
        dictUndef(ctx, copy, nameFromCString(ctx, kLoadedKey));
        dictUndef(ctx, copy, nameFromCString(ctx, kFontKeyKey));
        dictUndef(ctx, copy, nameFromCString(ctx, "PDFDict"));
        e = dictPutSysNameRaw(ctx, vmDictOf(loaded), key, cv);
    }
    if (e) objRelease(ctx, cv);
    return e;
}

// The font made from a PDF font dictionary carries it as PDFFontDict, for the code that reads the
// PDF's own metrics (FirstChar, Widths) back from the font; the metrics are resolved first.
int attachPdfFontDict(VmContext* ctx, VmDict* font, VmValue loaded) {
    if (!vmIsType(loaded, VT_DICT) || vmDictOf(loaded) == font) return 0;
    if (PdfContentState* cs = pdfCurrentState(ctx)) {
        PdfFile* pf = pdfStateFile(cs);
        dictValue(ctx, pf, font, "FirstChar");
        dictValue(ctx, pf, font, "Widths");
    }
    int e = attachCopy(ctx, font, loaded, SN_PDFFontDict);
    if (e) return e;
    // The descriptor goes with it, for the writers that read its values from the font.
    if (PdfContentState* cs = pdfCurrentState(ctx)) {
        const VmValue desc = dictValue(ctx, pdfStateFile(cs), font, "FontDescriptor");
        if (vmIsCode(desc) && desc != VM_EMPTY) return int(desc);
        const bool storable = !(vmObj(loaded)->attrs & A_GLOBAL) || vmStorableInGlobal(desc);
        if (vmIsType(desc, VT_DICT) && storable) {
            objAddRef(desc);
            if ((e = dictPutSysNameRaw(ctx, vmDictOf(loaded), SN_FontDescriptor, desc))) objRelease(ctx, desc);
        }
    }
    return e;
}

// The entries of a W (per = 1) or W2 (per = 3) array by CID: "c [v ...]" gives c, c + 1, ...
// consecutive groups, "c1 c2 v..." every CID from c1 to c2 the same group. A CID listed again
// keeps its first values; a malformed tail stops at the last complete group.
int readMetricList(VmContext* ctx, PdfFile* pf, VmValue list, int per, std::map<int32_t, std::array<float, 3>>* out) {
    if (!vmIsType(list, VT_ARRAY)) return 0;
    VmArray* a = vmArr(list);
    auto number = [&](VmArray* from, int64_t at, float* v) {
        const VmValue e = pdfResolve(ctx, pf, objArrayGet(from, at));
        const bool ok = !vmIsCode(e) && vmIsNumber(e) && objGetFloat(e, v) && std::isfinite(*v);
        if (vmIsHeap(e) && !vmIsCode(e)) objRelease(ctx, e);
        return ok;
    };
    // CIDs end at 65535; a range beyond them holds nothing a code reaches.
    auto put = [&](int64_t cid, const std::array<float, 3>& v) {
        if (cid >= 0 && cid < 65536) out->emplace(int32_t(cid), v);
    };
    for (int64_t i = 0; i + 1 < a->h.length;) {
        float firstValue;
        if (!number(a, i, &firstValue)) break;
        const int64_t c = int64_t(firstValue);
        const VmValue next = pdfResolve(ctx, pf, objArrayGet(a, i + 1));
        if (vmIsCode(next)) break;
        if (vmIsType(next, VT_ARRAY)) {
            VmArray* group = vmArr(next);
            for (int64_t k = 0; k + per <= group->h.length && c + k / per < 65536; k += per) {
                std::array<float, 3> v{0, 0, 0};
                bool ok = true;
                for (int j = 0; j < per && ok; ++j) ok = number(group, k + j, &v[size_t(j)]);
                if (!ok) break;
                put(c + k / per, v);
            }
            objRelease(ctx, next);
            i += 2;
            continue;
        }
        if (vmIsHeap(next)) objRelease(ctx, next);
        if (i + 2 + per > a->h.length) break;
        float lastValue;
        std::array<float, 3> v{0, 0, 0};
        bool ok = number(a, i + 1, &lastValue);
        for (int j = 0; j < per && ok; ++j) ok = number(a, i + 2 + j, &v[size_t(j)]);
        if (!ok) break;
        const int64_t last = std::min<int64_t>(int64_t(lastValue), 65535);
        for (int64_t cid = std::max<int64_t>(c, 0); cid <= last; ++cid) put(cid, v);
        i += 2 + per;
    }
    return 0;
}

}  // namespace

int pdfFontBuildWidths(VmContext* ctx, PdfContentState* cs, VmDict* fontDict, VmValue unicodeCMap, int32_t objectNumber,
                       uint32_t loadFlags) {
    FontRec* rec = fontDict ? fontRecOf(vmVal(fontDict)) : nullptr;
    if (!rec || !rec->data) return E_invalidfont;
    FontData* data = rec->data;
    VmValue cmap = VM_NULL;
    if (vmIsType(unicodeCMap, VT_DICT)) {
        // The CMap object a CMap dictionary carries.
        VmObject* object = vmDictOf(unicodeCMap)->storage->attached;
        if (!object || object->type != VT_CMAP) return E_typecheck;
        cmap = vmVal(object);
    } else if (unicodeCMap != VM_NULL && unicodeCMap != VM_EMPTY) {
        if (!vmIsType(unicodeCMap, VT_CMAP)) return E_typecheck;
        cmap = unicodeCMap;
    }
    const uint32_t flags = loadFlags & PFR_LOAD_MASK;
    auto attachRecord = [&](PdfFontRecord* r) {
        if (vmIsHeap(data->pdfRecord)) objRelease(ctx, data->pdfRecord);
        data->pdfRecord = vmVal(&r->h);
    };
    if (vmIsHeap(data->pdfRecord)) objRelease(ctx, data->pdfRecord);
    data->pdfRecord = vmInt(int32_t(flags));
    PdfFile* pf = cs ? pdfStateFile(cs) : nullptr;
    if (rec->fontType == 0 || !usePdfWidths(ctx) || !pf) {
        if (rec->fontType == 0 && cmap == VM_NULL) return 0;
        PdfFontRecord* r = pdfFontRecordNew(ctx, objectNumber, flags, cmap, 0);
        if (!r) return E_VMerror;
        attachRecord(r);
        return 0;
    }
    const VmValue pdfDict = dictGetSysName(ctx, fontDict, SN_PDFFontDict);
    if (!vmIsType(pdfDict, VT_DICT)) return 0;
    VmDict* pd = vmDictOf(pdfDict);
    VmValue subtype = dictName(ctx, pf, pd, "Subtype");
    if (!vmIsName(subtype)) return 0;
    // A Type 0 font's metrics are its descendant's.
    VmDict* metrics = pd;
    VmValue descendant = VM_NULL;
    if (nameIs(subtype, "Type0")) {
        const VmValue list = dictValue(ctx, pf, pd, "DescendantFonts");
        if (vmIsType(list, VT_ARRAY) && vmArr(list)->h.length > 0) {
            descendant = pdfResolve(ctx, pf, objArrayGet(vmArr(list), 0));
            if (vmIsCode(descendant)) return int(descendant);
            if (vmIsType(descendant, VT_DICT)) {
                metrics = vmDictOf(descendant);
                subtype = dictName(ctx, pf, metrics, "Subtype");
            }
        }
    }
    struct Release {
        VmContext* ctx;
        VmValue v;
        ~Release() {
            if (vmIsHeap(v) && !vmIsCode(v)) objRelease(ctx, v);
        }
    } holdDescendant{ctx, descendant};
    const VmValue fc = dictValue(ctx, pf, metrics, "FirstChar");
    float fcValue = 0;
    const int64_t first = vmIsNumber(fc) && objGetFloat(fc, &fcValue) && std::isfinite(fcValue) &&
                                  std::fabs(fcValue) < 1e9f
                              ? int64_t(fcValue)
                              : 0;
    // Into the font's glyph space: the PDF gives thousandths of text space (glyph space for Type 3).
    // In single precision, as the matrices are: 0.001 over a FontMatrix of 0.001 is exactly 1, and
    // a width of 250 stays 250 (the double 0.001 over the float one is not 1, and 250 became
    // 249.99998, which a writer of whole units then rounds down).
    auto lengthOf = [](const float* m) { return float(std::hypot(double(m[0]), double(m[1]))); };
    const float g = lengthOf(rec->matrix);
    float c;
    if (rec->fontType == 9) {
        c = g != 0 ? 1 / g : 1;
        const VmValue fds = dictGetSysName(ctx, fontDict, SN_FDArray);
        if (vmIsType(fds, VT_ARRAY) && vmArr(fds)->h.length > 0 && vmIsType(objArrayGet(vmArr(fds), 0), VT_DICT)) {
            float fm[6];
            if (objArrayToFloats(dictGetSysName(ctx, vmDictOf(objArrayGet(vmArr(fds), 0)), SN_FontMatrix), fm, 6)) {
                const float t = lengthOf(fm);
                if (t != 0) c = c * (0.001f / t);
            }
        }
    } else {
        c = g != 0 ? (rec->fontType == 3 ? 1.0f : 0.001f) / g : 1;
    }
    if (!std::isfinite(c)) c = 1;
    auto scaled = [c](double v) { return float(v * double(c)); };
    PdfFontRecord* r = nullptr;
    if (nameIs(subtype, "CIDFontType0") || nameIs(subtype, "CIDFontType2")) {
        std::map<int32_t, std::array<float, 3>> w, w2;
        readMetricList(ctx, pf, dictValue(ctx, pf, metrics, "W"), 1, &w);
        readMetricList(ctx, pf, dictValue(ctx, pf, metrics, "W2"), 3, &w2);
        const int64_t base = std::max<int64_t>(std::min<int64_t>(first, 65535), 0);
        const int64_t lastW = !w.empty() && w.rbegin()->first >= base ? w.rbegin()->first : base - 1;
        const int64_t lastW2 = !w2.empty() && w2.rbegin()->first >= base ? w2.rbegin()->first : base - 1;
        float dw = scaled(1000), dw2[2] = {scaled(880), scaled(-1000)};
        const VmValue dwv = dictValue(ctx, pf, metrics, "DW");
        if (vmIsCode(dwv)) return int(dwv);
        if (present(dwv)) {
            if (!vmIsNumber(dwv)) return E_typecheck;
            dw = scaled(objToFloat(dwv));
        }
        const VmValue dw2v = dictValue(ctx, pf, metrics, "DW2");
        if (vmIsCode(dw2v)) return int(dw2v);
        if (present(dw2v)) {
            float two[2];
            if (!vmIsType(dw2v, VT_ARRAY) || vmArr(dw2v)->h.length != 2 || !objArrayToFloats(dw2v, two, 2))
                return E_typecheck;
            dw2[0] = scaled(two[0]);
            dw2[1] = scaled(two[1]);
        }
        const size_t nw = size_t(lastW - base + 1), nw2 = size_t(lastW2 - base + 1);
        r = pdfFontRecordNew(ctx, objectNumber, PFR_CID | flags, cmap, (nw + nw2 * 3) * sizeof(float));
        if (!r) return E_VMerror;
        float* arrays = reinterpret_cast<float*>(r + 1);
        r->cidFirst = int32_t(base);
        r->cidLastW = int32_t(lastW);
        r->cidLastW2 = int32_t(lastW2);
        r->dw = dw;
        r->dw2[0] = dw2[0];
        r->dw2[1] = dw2[1];
        r->cidWidths = nw ? arrays : nullptr;
        r->cidVertical = nw2 ? arrays + nw : nullptr;
        for (size_t i = 0; i < nw; ++i) arrays[i] = dw;
        for (size_t i = 0; i < nw2; ++i) {
            r->cidVertical[i * 3] = dw2[1];
            r->cidVertical[i * 3 + 1] = dw / 2;
            r->cidVertical[i * 3 + 2] = dw2[0];
        }
        for (const auto& [cid, v] : w)
            if (cid >= base && cid <= lastW) r->cidWidths[cid - base] = scaled(v[0]);
        for (const auto& [cid, v] : w2)
            if (cid >= base && cid <= lastW2)
                for (int j = 0; j < 3; ++j) r->cidVertical[size_t(cid - base) * 3 + size_t(j)] = scaled(v[size_t(j)]);
    } else {
        float missing = 0;
        const VmValue desc = dictValue(ctx, pf, metrics, "FontDescriptor");
        if (vmIsType(desc, VT_DICT)) {
            const VmValue mw = dictValue(ctx, pf, vmDictOf(desc), "MissingWidth");
            float v;
            if (vmIsNumber(mw) && objGetFloat(mw, &v) && std::isfinite(v)) missing = scaled(v);
        }
        const VmValue lc = dictValue(ctx, pf, metrics, "LastChar");
        float lcValue = 255;
        const int64_t last = vmIsNumber(lc) && objGetFloat(lc, &lcValue) && std::isfinite(lcValue) &&
                                     std::fabs(lcValue) < 1e9f
                                 ? int64_t(lcValue)
                                 : 255;
        const VmValue widths = dictValue(ctx, pf, metrics, "Widths");
        const int64_t length = vmIsType(widths, VT_ARRAY) ? vmArr(widths)->h.length : 0;
        const int64_t count = std::max<int64_t>(0, std::min<int64_t>(last - first + 1, length));
        r = pdfFontRecordNew(ctx, objectNumber, PFR_SIMPLE | flags, cmap, size_t(count) * sizeof(float));
        if (!r) return E_VMerror;
        r->first = int32_t(first);
        r->last = int32_t(first + count - 1);
        r->missing = missing;
        r->widths = count ? reinterpret_cast<float*>(r + 1) : nullptr;
        for (int64_t i = 0; i < count; ++i) {
            const VmValue e = pdfResolve(ctx, pf, objArrayGet(vmArr(widths), i));
            float v;
            r->widths[i] = !vmIsCode(e) && vmIsNumber(e) && objGetFloat(e, &v) && std::isfinite(v) ? scaled(v) : missing;
            if (vmIsHeap(e) && !vmIsCode(e)) objRelease(ctx, e);
        }
    }
    attachRecord(r);
    return 0;
}

namespace {

// The load flags of a font made for a document: its own program, local VM, a substitute.
uint32_t loadFlagsOf(VmValue loaded) {
    const FontRec* rec = fontRecOf(loaded);
    uint32_t flags = (vmObj(loaded)->attrs & A_GLOBAL) ? 0 : 0x40;
    if (rec && rec->data) {
        const bool substituted = rec->data->substitute || !rec->data->substituteFor.empty();
        flags |= substituted ? 0x80 : rec->data->type == 42 ? 0x4 : 0;
    }
    return flags;
}

// A string of the dictionary (resolved), or none.
bool dictString(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key, std::string& out) {
    const VmValue v = dictValue(ctx, pf, d, key);
    if (!vmIsType(v, VT_STRING)) return false;
    out.assign(reinterpret_cast<const char*>(vmStr(v)->chars), size_t(vmStr(v)->h.length));
    return true;
}

// The interpreter's UCS2 map of a composite font's character collection
// ("%tounicode%" Registry-Ordering-UCS2), opened; none when it has none.
VmValue predefinedToUnicode(VmContext* ctx, PdfFile* pf, VmDict* font) {
    const VmValue descendants = dictValue(ctx, pf, font, "DescendantFonts");
    if (!vmIsType(descendants, VT_ARRAY) || vmArr(descendants)->h.length < 1) return VM_NULL;
    const VmValue cid = pdfResolve(ctx, pf, objArrayGet(vmArr(descendants), 0));
    if (vmIsCode(cid)) return VM_NULL;
    std::string registry, ordering;
    bool named = false;
    if (vmIsType(cid, VT_DICT)) {
        const VmValue info = dictValue(ctx, pf, vmDictOf(cid), "CIDSystemInfo");
        named = vmIsType(info, VT_DICT) && dictString(ctx, pf, vmDictOf(info), "Registry", registry) &&
                dictString(ctx, pf, vmDictOf(info), "Ordering", ordering);
    }
    if (vmIsHeap(cid)) objRelease(ctx, cid);
    if (!named || registry.size() + ordering.size() + 17 >= 1024) return VM_NULL;
    const std::string name = "%tounicode%" + registry + "-" + ordering + "-UCS2";
    const VmValue file = fsOpenFile(ctx, name.c_str(), FM_READ, 0666);
    return vmIsType(file, VT_FILE) ? file : VM_NULL;
}

// The font's ToUnicode map and Encoding go to the device before the font is
// used, under the font's key (the identity of its program, as an integer word,
// for a font that has none).
int announceFont(VmContext* ctx, PdfFile* pf, VmDict* font, VmValue loaded) {
    const FontRec* rec = fontRecOf(loaded);
    const uint32_t serial = rec ? fontRecIdentity(rec) : 0;
    if (!serial) return 0;
    const uint64_t identity = rec->data->pdfKey ? uint64_t(rec->data->pdfKey) : uint64_t(serial) << 1 | 1;
    const bool type0 = nameIs(dictName(ctx, pf, font, "Subtype"), "Type0");
    struct {
        uint32_t flags;  // bit 0: the interpreter's UCS2 map; bit 1: not a Type 0 font
        uint64_t identity;
        VmValue value;
    } map{type0 ? 0u : 2u, identity, dictValue(ctx, pf, font, "ToUnicode")};
    VmValue opened = VM_NULL;
    if (!present(map.value)) {
        map.value = opened = type0 ? predefinedToUnicode(ctx, pf, font) : VM_NULL;
        map.flags |= 1;
    }
    if (present(map.value)) {
        const int r = pdfControl(ctx, 0x1098A, &map, sizeof map);
        if (vmIsType(opened, VT_FILE)) {
            fileClose(ctx, vmFileOf(opened), 0);
            objRelease(ctx, opened);
        }
        if (r && r != VM_NOTHANDLED) return r;
    }
    struct {
        uint64_t identity;
        VmValue value;
    } encoding{identity, dictValue(ctx, pf, font, "Encoding")};
    if (!present(encoding.value)) return 0;
    const int r = pdfControl(ctx, 0x1098B, &encoding, sizeof encoding);
    return r == VM_NOTHANDLED ? 0 : r;
}

// The key a PDF font dictionary's font is found by again: its object's, or the one a direct
// dictionary took when its load began; 0 for none.
VmValue loadKeyOf(VmContext* ctx, PdfFile* pf, VmDict* font, int32_t objectNumber) {
    if (objectNumber >= 0) return vmInt(pdfFontKeyOf(pf, objectNumber));
    const VmValue key = dictGet(ctx, font, nameFromCString(ctx, kFontKeyKey));
    return vmIsName(key) ? key : 0;
}

int cacheAndSet(VmContext* ctx, VmDict* font, VmValue loaded, float size, int32_t objectNumber) {
    PdfContentState* state = pdfCurrentState(ctx);
    // The font takes its key before the devices hear of it.
    if (FontRec* made = fontRecOf(loaded); state && made && made->data && !made->data->pdfKey)
        made->data->pdfKey = loadKeyOf(ctx, pdfStateFile(state), font, objectNumber);
    if (state)
        if (int e = announceFont(ctx, pdfStateFile(state), font, loaded)) return e;
    if (int e = attachPdfFontDict(ctx, font, loaded)) return e;
    if (vmIsType(loaded, VT_DICT))
        if (int e = pdfFontBuildWidths(ctx, pdfCurrentState(ctx), vmDictOf(loaded), VM_NULL, objectNumber,
                                       loadFlagsOf(loaded)))
            return e;
    objAddRef(loaded);
    if (int e = dictPutRaw(ctx, font, nameFromCString(ctx, kLoadedKey), loaded)) {
        objRelease(ctx, loaded);
        objRelease(ctx, loaded);
        return e;
    }
    // Type 3 fonts are made in local VM for the resources that run their glyphs: not kept by key.
    const FontRec* rec = fontRecOf(loaded);
    if (state && rec && rec->fontType != 3)
        if (const VmValue key = loadKeyOf(ctx, pdfStateFile(state), font, objectNumber))
            if (int e = pdfFontListAdd(ctx, pdfStateFile(state), key, loaded)) {
                objRelease(ctx, loaded);
                return e;
            }
    const int e = setScaled(ctx, loaded, size);
    objRelease(ctx, loaded);
    return e;
}

// Runs PostScript for the load, the step called again after it.
VmValue loadRun(VmContext* ctx, LoadData* d, const char* text) {
    const VmValue proc = pdfProcText(ctx, text);
    if (vmIsCode(proc)) return proc;
    objRelease(ctx, d->work);
    d->work = proc;
    return proc;
}

// The substitution by name, for the name on the operand stack: the font
// resource of the name, or the start-up library's substitute for it.
VmValue substituteByName(VmContext* ctx, PdfContentState* cs, LoadData* d) {
    d->stage = 1;
    const VmValue proc = loadRun(ctx, d, "vdxsubstitutefont findfont");
    if (vmIsCode(proc)) return proc;
    // An emulated substitute reads the font being loaded from here.
    d->marked = cs;
    d->before = cs->loadingFont;
    cs->loadingFont = d->font;
    return proc;
}

// The description of a font to substitute, for the FauxFontInit procedure
// and the faux font: /FontName (the name and the object number), /Index,
// /Widths, /FirstChar, /FontDescriptor (with its metrics resolved),
// /PDFWriter and /PDFFontDict. invalidfont without Widths or FirstChar.
int pdfFauxFontInfo(VmContext* ctx, PdfFile* pf, VmDict* font, VmDict* info, VmValue name, int32_t objectNumber) {
    const auto put = [&](const char* key, VmValue v) {
        if (vmIsHeap(v)) objAddRef(v);
        return dictPut(ctx, info, nameFromCString(ctx, key), v);
    };
    const std::string text = vmIsName(name) ? std::string(nameText(name), nameLength(name)) : std::string();
    const std::string fontName = text + "##" + std::to_string(objectNumber);
    if (int e = put("FontName", nameIntern(ctx, reinterpret_cast<const uint8_t*>(fontName.data()),
                                           int32_t(fontName.size()))))
        return e;
    if (int e = put("Index", vmInt(objectNumber))) return e;
    const VmValue widths = dictValue(ctx, pf, font, "Widths"), first = dictValue(ctx, pf, font, "FirstChar");
    if (vmIsCode(widths) && widths != VM_EMPTY) return int(widths);
    if (!present(widths) || !present(first)) return E_invalidfont;
    if (int e = put("Widths", widths)) return e;
    if (int e = put("FirstChar", first)) return e;
    const VmValue desc = dictValue(ctx, pf, font, "FontDescriptor");
    if (vmIsType(desc, VT_DICT)) {
        for (const char* key : {"FontName", "Flags", "ItalicAngle", "CapHeight", "StemV", "XHeight"})
            dictValue(ctx, pf, vmDictOf(desc), key);  // resolved in place
        if (int e = put("FontDescriptor", desc)) return e;
    }
    if (int e = put("PDFWriter", (pf->flags & PDFF_PDFWRITER) ? VM_TRUE : VM_FALSE)) return e;
    return put("PDFFontDict", vmVal(font));
}

// The stages of the faux-font substitution (the name being looked up on
// the operand stack below their work).
VmValue fauxStep(VmContext* ctx, PdfContentState* cs, PdfFile* pf, LoadData* d) {
    VmDict* font = vmDictOf(d->font);
    const auto count = [&]() { return int64_t(ctx->top - ctx->base + 1); };
    const auto entry = [&](const char* key) {
        return vmIsType(d->faux, VT_DICT) ? dictGet(ctx, vmDictOf(d->faux), nameFromCString(ctx, key)) : VM_EMPTY;
    };
    // What is made for the font lives in its VM: a global dictionary holds no local object.
    const int global = (font->h.attrs & A_GLOBAL) ? 1 : 0;
    const VmValue desc = dictValue(ctx, pf, font, "FontDescriptor");
    const bool described = vmIsType(desc, VT_DICT);
    int stage = d->stage;
    for (;;) {
        switch (stage) {
        case 10: {  // the ProcSet looked for
            if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
            const VmValue found = vmArg(ctx, 0);
            if (vmIsType(found, VT_DICT)) {
                objAddRef(found);
                objRelease(ctx, d->faux);
                d->faux = found;
                // Kept for the file's next fonts unless a global file would hold a local dictionary.
                if (!(pf->h.attrs & A_GLOBAL) || (vmObj(found)->attrs & A_GLOBAL)) {
                    objAddRef(found);
                    pf->fauxProcset = found;
                }
            } else {
                pf->fauxProcset = VM_EMPTY;
            }
            vmPop(ctx, 1);
            if (!vmIsType(d->faux, VT_DICT)) return substituteByName(ctx, cs, d);
            d->stage = 12;
            return loadRun(ctx, d, "dup /Font resourcestatus {pop pop true} {false} ifelse");
        }
        case 12: {  // whether a font resource has the name
            if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
            const bool known = vmLiteral(vmArg(ctx, 0)) == VM_TRUE;
            vmPop(ctx, 1);
            if (known) return substituteByName(ctx, cs, d);
            const VmValue proc = entry("SubstituteFont");
            if (described && vmIsType(proc, VT_ARRAY) && (vmObj(proc)->attrs & A_EXEC)) {
                VmDict* info = vmNewDict(ctx, 8, global);
                if (!info) return VmValue(E_VMerror);
                if (int e = pdfFauxFontInfo(ctx, pf, font, info, vmArg(ctx, 0), d->objectNumber)) {
                    objRelease(ctx, vmVal(info));
                    return VmValue(e);
                }
                d->depth = count();
                if (int e = vmPushRef(ctx, d->faux)) {
                    objRelease(ctx, vmVal(info));
                    return VmValue(e);
                }
                if (int e = vmPush(ctx, vmVal(info))) {
                    objRelease(ctx, vmVal(info));
                    return VmValue(e);
                }
                d->stage = 13;
                objAddRef(proc);
                objRelease(ctx, d->work);
                d->work = proc;
                return proc;
            }
            stage = 3;
            continue;
        }
        case 13: {  // the procedure's one result in place of its two operands
            if (count() != d->depth + 1) return VmValue(E_invalidfont);
            const VmValue r = vmLiteral(vmArg(ctx, 0));
            if (vmIsName(r)) {
                vmPop(ctx, 2);  // the result and the name it replaces
                if (int e = vmPush(ctx, r)) return VmValue(e);
                return substituteByName(ctx, cs, d);
            }
            if (r == VM_TRUE) {  // a font defined under the name
                vmPop(ctx, 1);
                return substituteByName(ctx, cs, d);
            }
            if (r != VM_FALSE) return VmValue(E_typecheck);
            vmPop(ctx, 1);
            stage = 3;
            continue;
        }
        case 3: {  // the fixed substitutions
            const VmValue fixed = entry("FixedSubstitutions");
            if (vmIsType(fixed, VT_DICT)) {
                VmValue to = dictGet(ctx, vmDictOf(fixed), vmArg(ctx, 0));
                if (!vmIsName(to) && described) {
                    const VmValue own = dictName(ctx, pf, vmDictOf(desc), "FontName");
                    if (vmIsName(own) && own != vmLiteral(vmArg(ctx, 0))) to = dictGet(ctx, vmDictOf(fixed), own);
                }
                if (vmIsName(to)) {
                    vmPop(ctx, 1);
                    if (int e = vmPush(ctx, vmLiteral(to))) return VmValue(e);
                    return substituteByName(ctx, cs, d);
                }
            }
            if (!described) return substituteByName(ctx, cs, d);
            // A faux font from the template.
            const VmValue templ = entry("FontDictionary");
            if (!vmIsType(templ, VT_DICT)) return VmValue(E_typecheck);
            const VmValue name = vmArg(ctx, 0);
            const std::string text = std::string("%%[ ") + std::string(nameText(name), nameLength(name)) +
                                     " not found, using faux font substitution ]%%";
            VmDict* faux = vmNewDict(ctx, 22, global);
            if (!faux) return VmValue(E_VMerror);
            const VmValue fv = vmVal(faux);
            int e = dictCopyInto(ctx, vmDictOf(templ), faux);
            if (!e) e = dictUndef(ctx, faux, nameSystem(ctx, SN_FID));
            if (e == E_undefined) e = 0;
            if (!e) e = dictPut(ctx, faux, nameSystem(ctx, SN_UniqueID), vmInt(d->objectNumber));
            if (!e) e = dictPut(ctx, faux, nameSystem(ctx, SN_TulnFauxFont), VM_TRUE);
            if (!e) e = pdfFauxFontInfo(ctx, pf, font, faux, name, d->objectNumber);
            if (e) {
                objRelease(ctx, fv);
                return VmValue(e);
            }
            VmString* message = vmNewStringFromC(ctx, text.c_str());
            if (!message) {
                objRelease(ctx, fv);
                return VmValue(E_VMerror);
            }
            const VmValue proc = pdfProcedure(ctx, {vmVal(message), pdfExecNamed(ctx, "="), pdfExecNamed(ctx, "flush"),
                                                    vmLiteral(name), fv, pdfExecNamed(ctx, "definefont")});
            objRelease(ctx, vmVal(message));
            objRelease(ctx, fv);
            if (vmIsCode(proc)) return proc;
            d->stage = 14;
            objRelease(ctx, d->work);
            d->work = proc;
            return proc;
        }
        case 14: {  // the faux font defined: the document's encoding and widths over it
            if (!vmHas(ctx, 2)) return VmValue(E_stackunderflow);
            const VmValue defined = vmArg(ctx, 0);
            if (!vmIsType(defined, VT_DICT)) return VmValue(E_typecheck);
            d->stage = 2;
            VmValue loaded;
            if (int e = wrapSubstitute(ctx, pf, font, defined, &loaded)) return VmValue(e);
            vmPop(ctx, 2);  // the faux font and the name
            if (int e = cacheAndSet(ctx, font, loaded, d->size, d->objectNumber)) return VmValue(e);
            return 0;
        }
        default:
            return 0;
        }
    }
}

VmValue loadStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<LoadData>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    PdfFile* pf = pdfStateFile(cs);
    VmDict* font = vmDictOf(d->font);
    if (d->stage == 0) {
        d->stage = 1;
        if (!dictStackLookup(ctx, nameFromCString(ctx, "vdxsubstitutefont"))) {
            // A job without the start-up library has no fonts to substitute:
            // the text advances by its widths and paints nothing.
            d->stage = 2;
            FontData* none = fontDataNew(ctx, 0);
            if (!none) return VmValue(E_VMerror);
            const float m[6] = {0.001f, 0, 0, 0.001f, 0, 0};
            VmValue loaded;
            const int e = fontMakeFromData(ctx, none, 1, m, baseName(ctx, dictName(ctx, pf, font, "BaseFont")), VM_NULL,
                                           (font->h.attrs & A_GLOBAL) ? 1 : 0, &loaded);
            fontDataRelease(ctx, none);
            if (e) return VmValue(e);
            if (int ce = cacheAndSet(ctx, font, loaded, d->size, d->objectNumber)) return VmValue(ce);
            return 0;
        }
        // The name the substitution starts from.
        VmValue name = lookupName(ctx, pf, font);
        if (int e = base35Replacement(ctx, pf, font, &name)) return VmValue(e);
        if (int e = vmPush(ctx, name)) return VmValue(e);
        // Faux fonts: a simple font with an Encoding that no font resource
        // has, when the job wants them and a FauxFontInit ProcSet exists
        // (looked for once per file).
        if (pdfParamOn(ctx, "UseFauxFonts") && !nameIs(dictName(ctx, pf, font, "Subtype"), "Type0") &&
            present(dictValue(ctx, pf, font, "Encoding"))) {
            if (pf->fauxProcset == VM_NULL) {
                d->stage = 10;
                return loadRun(ctx, d, "/FauxFontInit /ProcSet resourcestatus "
                                       "{pop pop /FauxFontInit /ProcSet findresource} {null} ifelse");
            }
            if (vmIsType(pf->fauxProcset, VT_DICT)) {
                objAddRef(pf->fauxProcset);
                d->faux = pf->fauxProcset;
                d->stage = 12;
                return loadRun(ctx, d, "dup /Font resourcestatus {pop pop true} {false} ifelse");
            }
        }
        return substituteByName(ctx, cs, d);
    }
    if (d->stage >= 10) return fauxStep(ctx, cs, pf, d);
    if (d->stage != 1) return 0;
    loadUnmark(d);
    d->stage = 2;
    if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
    const VmValue found = vmArg(ctx, 0);
    VmValue loaded;
    if (int e = wrapSubstitute(ctx, pf, font, found, &loaded)) return VmValue(e);
    vmPop(ctx, 1);
    if (int e = cacheAndSet(ctx, font, loaded, d->size, d->objectNumber)) return VmValue(e);
    return 0;
}

// --- composite fonts: the CMap comes first ----------------------------------------------------

constexpr int kCMapChain = 8;        // embedded CMaps using one another, at most
constexpr uint32_t kCMapRunMs = 5000;  // the time an embedded CMap program may take

// A CMap of the identity kind, for a CMap that cannot be had: two-byte codes are CIDs.
std::shared_ptr<const CMapTable> identityCMap(int wmode) {
    auto t = std::make_shared<CMapTable>();
    t->wmode = wmode;
    t->minLength = 2;
    t->spaces.push_back(CMapSpace{{0, 0}, {0xFF, 0xFF}, 2});
    t->layers.emplace_back();
    t->layers[0].cids.push_back(CMapRange{0, 0xFFFF, 0, 2, 0});
    return t;
}

// Loads a Type 0 font whose CMap is known: its descendant's program, or a substitute.
int finishComposite(VmContext* ctx, PdfFile* pf, VmValue fontValue, float size,
                    const std::shared_ptr<const CMapTable>& cmap, int32_t objectNumber);

struct CMapLoad {
    VmValue font;  // the Type 0 dictionary (counted)
    VmValue work;  // the procedure being run (counted)
    VmValue chain[kCMapChain];  // the Encoding, then the CMaps each uses (names or streams, held by the file)
    VmValue dicts[kCMapChain];  // the CMap dictionaries found (counted)
    int32_t count, index, stage, failed, wmode;
    int32_t objectNumber;  // of the Type 0 dictionary, -1 direct
    int64_t stackLevel;
    uint32_t dictLevel;
    float size;
};

int cmapControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<CMapLoad>(f);
    if (code == 2) {
        for (int i = 0; i < d->count; ++i)
            if (!vmPredatesSave(f->ctx, d->dicts[i])) return 0;
        return vmPredatesSave(f->ctx, d->font) && vmPredatesSave(f->ctx, d->work);
    }
    for (int i = 0; i < d->count; ++i) {
        objRelease(f->ctx, d->dicts[i]);
        d->dicts[i] = VM_NULL;
    }
    objRelease(f->ctx, d->font);
    objRelease(f->ctx, d->work);
    d->font = d->work = VM_NULL;
    return 1;
}

// What a failed program left on the operand and dictionary stacks goes.
void cmapCleanUp(VmContext* ctx, CMapLoad* d) {
    while (vmStackCount(ctx) > d->stackLevel && vmStackCount(ctx) > 0) vmPop(ctx, 1);
    dictStackPopTo(ctx, d->dictLevel);
}

// { /Name /CMap findresource } stopped
VmValue findCMapProc(VmContext* ctx, VmValue name) {
    const VmValue inner = pdfProcedure(ctx, {vmLiteral(name), nameSystem(ctx, SN_CMap), pdfExecNamed(ctx, "findresource")});
    if (vmIsCode(inner)) return inner;
    const VmValue proc = pdfProcedure(ctx, {inner, pdfExecNamed(ctx, "stopped")});
    objRelease(ctx, inner);
    return proc;
}

VmValue cmapStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<CMapLoad>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    PdfFile* pf = pdfStateFile(cs);
    for (;;) {
        switch (d->stage) {
        case 1: {  // the next CMap, from the last used to the font's own
            if (d->failed || d->index < 0) {
                d->stage = 4;
                continue;
            }
            const VmValue el = d->chain[d->index];
            d->stackLevel = vmStackCount(ctx);
            d->dictLevel = ctx->ddepth;
            if (vmIsName(el)) {
                d->stage = 3;
                const VmValue proc = findCMapProc(ctx, el);
                if (vmIsCode(proc)) return proc;
                return pdfKeep(ctx, d->work, proc);
            }
            const VmValue bytes = pdfReadStreamString(ctx, pf, el, 0, 0);
            if (vmIsCode(bytes) || !vmIsType(bytes, VT_STRING)) {
                d->failed = 1;
                continue;
            }
            const VmValue program = objSetAttributes(ctx, bytes, A_EXEC, 0);
            d->stage = 2;
            const int r = vmExecRestricted(ctx, program, kCMapRunMs);
            objRelease(ctx, program);
            if (r != VM_PUSHED) return VmValue(r);
            return VM_PUSHED;
        }
        case 2: {  // an embedded CMap has run: its dictionary by its name
            const bool stopped = vmHas(ctx, 1) && vmArg(ctx, 0) == VM_TRUE;
            cmapCleanUp(ctx, d);
            if (stopped) {
                // The program's error is the font's.
                const VmValue error = ctx->dollarError ? dictGetSysName(ctx, ctx->dollarError, SN_errorname) : VM_EMPTY;
                const int code = vmIsName(error) ? errorFromName(ctx, error) : 0;
                return VmValue(code > 0 ? code : E_undefined);
            }
            const VmValue sd = pdfStreamOf(d->chain[d->index])->dict;
            const VmValue name = vmIsType(sd, VT_DICT) ? dictValue(ctx, pf, vmDictOf(sd), "CMapName") : VM_NULL;
            if (!vmIsName(name)) {
                d->failed = 1;
                d->stage = 1;
                continue;
            }
            d->stage = 3;
            const VmValue proc = findCMapProc(ctx, name);
            if (vmIsCode(proc)) return proc;
            return pdfKeep(ctx, d->work, proc);
        }
        case 3: {  // the CMap dictionary, or a failure
            const bool found = vmHas(ctx, 2) && vmArg(ctx, 0) == VM_FALSE && vmIsType(vmArg(ctx, 1), VT_DICT);
            if (found) {
                const VmValue cmap = vmArg(ctx, 1);
                objAddRef(cmap);
                d->dicts[d->index] = cmap;
                // An embedded CMap that names the one it uses in its stream dictionary only.
                if (d->index + 1 < d->count && vmIsType(d->dicts[d->index + 1], VT_DICT) &&
                    dictGetSysName(ctx, vmDictOf(cmap), SN_UseCMap) == VM_EMPTY) {
                    objAddRef(d->dicts[d->index + 1]);
                    if (int e = dictPutRaw(ctx, vmDictOf(cmap), nameSystem(ctx, SN_UseCMap), d->dicts[d->index + 1])) {
                        objRelease(ctx, d->dicts[d->index + 1]);
                        return VmValue(e);
                    }
                }
            } else {
                d->failed = 1;
            }
            cmapCleanUp(ctx, d);
            d->index--;
            d->stage = 1;
            continue;
        }
        case 4: {  // the table, or the identity of the same writing mode when the CMap cannot be used
            d->stage = 5;
            std::shared_ptr<CMapTable> table;
            if (d->failed || !vmIsType(d->dicts[0], VT_DICT) || cmapTableBuild(ctx, vmDictOf(d->dicts[0]), &table) != 0)
                table.reset();
            std::shared_ptr<const CMapTable> use = table;
            if (!use) use = identityCMap(d->wmode);
            const int r = finishComposite(ctx, pf, d->font, d->size, use, d->objectNumber);
            if (r && r != VM_PUSHED) return VmValue(r);
            return r == VM_PUSHED ? VM_PUSHED : 0;
        }
        default:
            return 0;
        }
    }
}

// Starts a Type 0 font: the CMap of its Encoding (a name, or an embedded
// stream and those its UseCMap entries name), then the rest of the font.
int startComposite(VmContext* ctx, PdfFile* pf, VmValue fontValue, float size, int32_t objectNumber) {
    VmDict* font = vmDictOf(fontValue);
    VmValue chain[kCMapChain];
    int count = 0;
    bool refused = false;
    // The descendants are an array, the CMap a name or an embedded CMap stream, the BaseFont a name.
    const VmValue descendants = dictValue(ctx, pf, font, "DescendantFonts");
    if (vmIsCode(descendants) && descendants != VM_EMPTY) return int(descendants);
    if (!vmIsType(descendants, VT_ARRAY)) return E_typecheck;
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsCode(enc) && enc != VM_EMPTY) return int(enc);
    if (!vmIsName(enc) && !pdfIsStream(enc)) return E_typecheck;
    const VmValue baseFont = dictValue(ctx, pf, font, "BaseFont");
    if (vmIsCode(baseFont) && baseFont != VM_EMPTY) return int(baseFont);
    if (!vmIsName(baseFont)) return E_typecheck;
    int wmode = 0;
    if (vmIsName(enc)) {
        const char* t = nameText(enc);
        const size_t n = std::strlen(t);
        wmode = n >= 2 && std::strcmp(t + n - 2, "-V") == 0;
    }
    for (VmValue el = enc; !pdfAbsent(el) && el != VM_EMPTY;) {
        if (!vmIsName(el) && !pdfIsStream(el)) {
            refused = true;
            break;
        }
        for (int i = 0; i < count; ++i) refused = refused || chain[i] == el;  // a cycle
        if (refused || count == kCMapChain) {
            refused = true;
            break;
        }
        chain[count++] = vmIsName(el) ? vmLiteral(el) : el;
        if (vmIsName(el)) break;
        VmDict* sd = pdfStreamOf(el)->dict ? vmDictOf(pdfStreamOf(el)->dict) : nullptr;
        if (!sd) break;
        if (count == 1) {
            const VmValue wm = dictValue(ctx, pf, sd, "WMode");
            wmode = vmIsInt(wm) && vmIntOf(wm) == 1;
        }
        el = dictValue(ctx, pf, sd, "UseCMap");
    }
    if (refused || count == 0) {
        const int r = finishComposite(ctx, pf, fontValue, size, identityCMap(wmode), objectNumber);
        return r;
    }
    VmFrame* f = vmPushFrameNamed(ctx, cmapStep, cmapControl, 0, SN_Tf, sizeof(CMapLoad));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<CMapLoad>(f);
    std::memset(d, 0, sizeof *d);
    objAddRef(fontValue);
    d->font = fontValue;
    d->work = VM_NULL;
    for (int i = 0; i < kCMapChain; ++i) d->dicts[i] = VM_NULL;
    for (int i = 0; i < count; ++i) d->chain[i] = chain[i];
    d->count = count;
    d->index = count - 1;
    d->stage = 1;
    d->wmode = wmode;
    d->size = size;
    d->objectNumber = objectNumber;
    return VM_PUSHED;
}

int pushSubstitution(VmContext* ctx, VmValue fontValue, float size, int32_t objectNumber) {
    VmFrame* f = vmPushFrameNamed(ctx, loadStep, loadControl, 0, SN_Tf, sizeof(LoadData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<LoadData>(f);
    objAddRef(fontValue);
    d->font = fontValue;
    d->work = VM_NULL;
    d->size = size;
    d->stage = 0;
    d->objectNumber = objectNumber;
    d->marked = nullptr;
    d->before = 0;
    d->depth = 0;
    d->faux = VM_NULL;
    return VM_PUSHED;
}

int finishComposite(VmContext* ctx, PdfFile* pf, VmValue fontValue, float size,
                    const std::shared_ptr<const CMapTable>& cmap, int32_t objectNumber) {
    VmDict* font = vmDictOf(fontValue);
    const int global = (font->h.attrs & A_GLOBAL) ? 1 : 0;
    const VmValue desc = dictValue(ctx, pf, font, "DescendantFonts");
    if (!vmIsType(desc, VT_ARRAY)) return E_typecheck;
    if (vmArr(desc)->h.length < 1) return E_invalidfont;  // nothing to compose
    const VmValue cid = pdfResolve(ctx, pf, objArrayGet(vmArr(desc), 0));
    if (vmIsCode(cid)) return int(cid);
    if (!vmIsType(cid, VT_DICT)) {
        if (vmIsHeap(cid)) objRelease(ctx, cid);
        return E_typecheck;
    }
    // A CIDFont's CIDSystemInfo, when there is one, is a dictionary (its entries resolved in place).
    const VmValue info = dictValue(ctx, pf, vmDictOf(cid), "CIDSystemInfo");
    if ((vmIsCode(info) && info != VM_EMPTY) || (info != VM_EMPTY && vmLiteral(info) != VM_NULL && !vmIsType(info, VT_DICT))) {
        objRelease(ctx, cid);
        return vmIsCode(info) ? int(info) : E_typecheck;
    }
    if (vmIsType(info, VT_DICT))
        for (const char* key : {"Registry", "Ordering", "Supplement"}) dictValue(ctx, pf, vmDictOf(info), key);
    VmValue loaded;
    int r = loadEmbedded(ctx, pf, font, vmDictOf(cid), true, global, cmap, &loaded);
    if (r == VM_NOTHANDLED) r = loadCjkSubstitute(ctx, pf, font, vmDictOf(cid), global, cmap, &loaded);
    objRelease(ctx, cid);
    if (r == 0) {
        // Devices that keep the PDF dictionaries find the Type 0 dictionary in the font.
        const PdfContentState* cs = pdfCurrentState(ctx);
        if (cs && (cs->pageAnswer & 1))
            if (const int e = attachCopy(ctx, font, loaded, SN_PDFDict)) {
                objRelease(ctx, loaded);
                return e;
            }
        return cacheAndSet(ctx, font, loaded, size, objectNumber);
    }
    if (r != VM_NOTHANDLED) return r;
    return pushSubstitution(ctx, fontValue, size, objectNumber);
}

int keepPdfDict(VmContext* ctx, VmDict* font) {
    const VmValue key = nameFromCString(ctx, "PDFDict");
    if (dictGet(ctx, font, key) != VM_EMPTY) return 0;
    VmDict* copy = vmNewDict(ctx, int64_t(font->storage->count) + 1, (font->h.attrs & A_GLOBAL) ? 1 : 0);
    if (!copy) return E_VMerror;
    int e = dictCopyInto(ctx, font, copy);
    if (!e) {
        dictUndef(ctx, copy, nameFromCString(ctx, kFontKeyKey));
        e = dictPutRaw(ctx, font, key, vmVal(copy));
    }
    if (e) objRelease(ctx, vmVal(copy));
    return e;
}

int pdfSelectFont(VmContext* ctx, PdfContentState* cs, VmValue fontValue, float size) {
    if (!vmIsType(fontValue, VT_DICT)) return E_invalidfont;
    PdfFile* pf = pdfStateFile(cs);
    VmDict* font = vmDictOf(fontValue);
    const VmValue cached = dictGet(ctx, font, nameFromCString(ctx, kLoadedKey));
    if (fontRecOf(cached)) {
        objAddRef(cached);
        const int e = setScaled(ctx, cached, size);
        objRelease(ctx, cached);
        return e;
    }
    // Set by the caller for this load only.
    const int32_t objectNumber = cs->fontObject;
    cs->fontObject = -1;
    // A font made for the file under the same key (the same object, or a direct dictionary
    // of the same contents) serves again: the devices hear of it, and it carries this dictionary
    // (the widths record stays: glyphs already shown hold it).
    const VmValue key = pdfFontKey(ctx, pf, objectNumber, fontValue);
    if (vmIsCode(key)) return int(key);
    if (objectNumber < 0)
        if (int e = dictPutRaw(ctx, font, nameFromCString(ctx, kFontKeyKey), key)) return e;
    VmValue found = VM_EMPTY;
    if (objectNumber >= 0) {
        VmPdfRef ref{{1, A_READ, VT_PDFREF, 0, 0, 0}, objectNumber, 0};
        found = pdfFontCacheLookup(ctx, pf, vmVal(&ref), key);
    } else {
        found = fontFindByKey(ctx, pf, key);
    }
    if (vmIsCode(found)) return int(found);
    if (found != VM_EMPTY) {
        if (int e = announceFont(ctx, pf, font, found)) return e;
        if (int e = attachPdfFontDict(ctx, font, found)) return e;
        objAddRef(found);
        if (int e = dictPutRaw(ctx, font, nameFromCString(ctx, kLoadedKey), found)) {
            objRelease(ctx, found);
            return e;
        }
        objAddRef(found);
        const int e = setScaled(ctx, found, size);
        objRelease(ctx, found);
        return e;
    }
    // A Subtype that is there must be a name; any name but those of the other kinds is Type1.
    const VmValue subtypeValue = dictValue(ctx, pf, font, "Subtype");
    if (vmIsCode(subtypeValue) && subtypeValue != VM_EMPTY) return int(subtypeValue);
    if (subtypeValue != VM_EMPTY && !vmIsName(subtypeValue)) return E_typecheck;
    const VmValue subtype = dictName(ctx, pf, font, "Subtype");
    const int global = (font->h.attrs & A_GLOBAL) ? 1 : 0;
    // Devices that ask for them (bit 0 of the page answer) find the dictionary as the file
    // gave it under /PDFDict, a copy in its own VM.
    if ((cs->pageAnswer & 1) && !nameIs(subtype, "Type0"))
        if (int e = keepPdfDict(ctx, font)) return e;
    if (nameIs(subtype, "Type0")) {
        // When frames carry on, Tf's operands go now.
        const int r = startComposite(ctx, pf, fontValue, size, objectNumber);
        if (r == VM_PUSHED) vmPop(ctx, 2);
        return r;
    }
    VmValue loaded;
    const bool type3 = nameIs(subtype, "Type3");
    const int r = type3 ? loadType3(ctx, pf, font, global, &loaded)
                        : loadEmbedded(ctx, pf, font, font, false, global, nullptr, &loaded);
    if (r == 0 && type3) {
        objAddRef(loaded);
        int e = cacheAndSet(ctx, font, loaded, size, objectNumber);
        if (!e) e = startCapture(ctx, loaded);
        objRelease(ctx, loaded);
        if (e == VM_PUSHED) vmPop(ctx, 2);  // Tf's operands go: the capture runs after it
        return e;
    }
    if (r == 0) return cacheAndSet(ctx, font, loaded, size, objectNumber);
    if (r != VM_NOTHANDLED) return r;
    // No usable program (or a Type 3 font matrix that cannot be used): a substitute by name.
    vmPop(ctx, 2);  // Tf's operands go now: the continuation does the rest
    return pushSubstitution(ctx, fontValue, size, objectNumber);
}

// --- showing --------------------------------------------------------------------------------

// Moves the text matrix by tx in unscaled text space (the horizontal scaling is applied here).
void advanceText(VmContext* ctx, PdfContentState* cs, float tx, float ty) {
    const float move[6] = {1, 0, 0, 1, tx * cs->gs.hScale / 100.0f, ty};
    float m[6];
    gsMatrixMultiply(m, move, cs->gs.tm);
    std::memcpy(cs->gs.tm, m, sizeof m);
    pdfSetRenderMatrix(ctx, cs);
}

struct TextData {
    VmValue work;  // the painting procedure being run (counted)
    VmValue text;  // the string or the TJ array (counted)
    int32_t index;
    int32_t stage;
    int32_t saved;
    float origin[2];  // the device point the string started at
    VmValue element;  // the string being shown (not counted)
    int32_t installedBefore;  // the colour in the graphics state when the outlines' state was saved
    uint8_t showClass;        // 1 fill, 2 stroke, 4 clip, 8 invisible (0x10: a field's value)
    uint8_t fillSkipped;      // the fill of this string paints nothing under simulated overprint
    uint8_t invisibleOpen;    // the host's device took this invisible string (control 0x34): 0x35 follows
    VmValue whole;            // a string filled and stroked a byte at a time (not counted), or VM_NULL
    int32_t pos;              // the next byte of it
    VmValue piece;            // the byte being shown (counted) or VM_NULL
};

int textControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<TextData>(f);
    if (code == 2) return vmPredatesSave(f->ctx, d->text) && vmPredatesSave(f->ctx, d->work);
    if (d->saved && code == 0) {
        d->saved = 0;
        gsUnwindTo(f->ctx, nullptr, GSK_GLYPH);
    }
    objRelease(f->ctx, d->text);
    objRelease(f->ctx, d->work);
    objRelease(f->ctx, d->piece);
    d->text = d->work = d->piece = VM_NULL;
    return 1;
}

bool isVertical(const FontRec* f) { return f && f->data && f->data->vertical; }

// The path flag of the stroke half of text shown with fill-then-stroke rendering.
constexpr uint32_t kPathTextFilledBefore = 0x40000;

// A text-space advance: along the line, or down the column of vertical text.
void advanceBy(VmContext* ctx, PdfContentState* cs, float ux, float uy) {
    if (isVertical(fontRecOf(gsCurrent(ctx)->font))) advanceText(ctx, cs, 0, uy);
    else advanceText(ctx, cs, ux, 0);
}

void placeAtOrigin(VmContext* ctx) {
    GsState* gs = gsCurrent(ctx);
    gs->cp[0] = gs->start[0] = gs->sp.dm[4];
    gs->cp[1] = gs->start[1] = gs->sp.dm[5];
    gs->stateFlags |= SF_CURPOINT;
}

int startString(VmContext* ctx, PdfContentState* cs, TextData* d, VmValue s, int mode) {
    placeAtOrigin(ctx);
    GsState* gs = gsCurrent(ctx);
    d->origin[0] = gs->cp[0];
    d->origin[1] = gs->cp[1];
    ShowAdjust adj{0, 0, -1, 0, 0};
    FontRec* f = fontRecOf(gs->font);
    const bool vertical = isVertical(f);
    // Vertical text spaces down the column.
    gsMatrixDTransform(gs->sp.dm, vertical ? 0 : cs->gs.charSpacing, vertical ? cs->gs.charSpacing : 0, &adj.ax, &adj.ay);
    // Word spacing: the one-byte code 32 (of a CMap too), never a two-byte identity code.
    if (cs->gs.wordSpacing != 0 && !(f && f->data && f->data->twoByte && !f->data->cmap)) {
        adj.code = 32;
        gsMatrixDTransform(gs->sp.dm, vertical ? 0 : cs->gs.wordSpacing, vertical ? cs->gs.wordSpacing : 0, &adj.cx,
                           &adj.cy);
    }
    return showString(ctx, s, &adj, mode, 0, nullptr, nullptr);
}

VmValue textStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TextData>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    const bool fill = d->showClass & 1, stroke = d->showClass & 2, clip = d->showClass & 4;
    const bool invisible = d->showClass & 8;
    const bool simulate = upBool(ctx, UPB_SimulateOverprint);
    for (;;) {
        switch (d->stage) {
        case 0: {  // the next element (or byte)
            VmValue e;
            if (d->whole != VM_NULL && d->pos < vmStr(d->whole)->h.length) {
                VmString* one = vmNewSubstring(ctx, 1, vmStr(d->whole), d->pos++);
                if (!one) return VmValue(E_VMerror);
                objRelease(ctx, d->piece);
                d->piece = e = vmVal(one);
            } else {
                d->whole = VM_NULL;
                if (vmIsType(d->text, VT_STRING)) {
                    if (d->index > 0) return 0;
                    e = d->text;
                } else {
                    VmArray* a = vmArr(d->text);
                    if (d->index >= a->h.length) return 0;
                    e = objArrayGet(a, d->index);
                }
                d->index++;
                // Filled and stroked, a simple font's string goes a byte at a
                // time: each glyph is filled, then its outline stroked, before
                // the next (a composite font's codes stay whole).
                const FontRec* font = fontRecOf(gsCurrent(ctx)->font);
                if (fill && stroke && vmIsType(e, VT_STRING) && vmStr(e)->h.length > 1 && font &&
                    font->fontType != 0 && !(font->data && font->data->twoByte)) {
                    d->whole = e;
                    d->pos = 0;
                    continue;
                }
            }
            if (vmIsNumber(e)) {
                const float n = objToFloat(e);
                if (std::isfinite(n)) advanceBy(ctx, cs, -n / 1000 * cs->gs.fontSize, -n / 1000 * cs->gs.fontSize);
                continue;
            }
            if (!vmIsType(e, VT_STRING)) return VmValue(E_typecheck);
            if (vmStr(e)->h.length == 0) continue;
            if (!fontRecOf(gsCurrent(ctx)->font)) return VmValue(E_invalidfont);
            d->element = e;
            // A fill that changes no channel under simulated overprint is left
            // out; the glyphs still advance (by their outlines, unpainted).
            d->fillSkipped = fill && simulate && overprintPaintsNothing(ctx, &gsCurrent(ctx)->colour) == 1;
            if ((fill && !stroke && !clip && !d->fillSkipped) || invisible) {
                // Invisible text under the host: its device may take the string
                // as invisible text of its own (not a Type 3 font's, whose
                // procedures are no text); the glyphs go to it marked
                // invisible either way, never painted.
                const FontRec* font = fontRecOf(gsCurrent(ctx)->font);
                if (d->showClass == 8 && ctx->g->bridgeInstance && font && font->fontType != 3) {
                    const int r = pdfControl(ctx, 0x34, nullptr, 0);
                    if (r == VM_NOTHANDLED) d->invisibleOpen = 1;
                    else if (r) return VmValue(r);
                }
                d->stage = 3;
                const int r = startString(ctx, cs, d, e, invisible ? SHOW_INVISIBLE : SHOW_PAINT);
                if (r && r != VM_PUSHED) return VmValue(r);
                if (r == VM_PUSHED) return VM_PUSHED;
                // Shown at once (a device took the string whole): the advance follows now.
                continue;
            }
            // The other modes that fill paint the text first; the outlines
            // then give the stroke and the clip.
            d->stage = 6;
            if (fill && !d->fillSkipped) {
                const int r = startString(ctx, cs, d, e, SHOW_PAINT);
                if (r && r != VM_PUSHED) return VmValue(r);
                if (r == VM_PUSHED) return VM_PUSHED;
            }
            continue;
        }
        case 6: {  // outlines: under a saved state, stroked there
            const VmValue e = d->element;
            d->installedBefore = cs->installedSerial;
            int r = gsSave(ctx);
            if (r && r != VM_PUSHED) return VmValue(r);
            if (auto* entry = static_cast<GsState*>(gsCurrent(ctx)->saved)) entry->saveKind = GSK_GLYPH;
            d->saved = 1;
            if ((r = gsNewPath(ctx))) return VmValue(r);
            d->stage = 1;
            r = startString(ctx, cs, d, e, SHOW_CHARPATH);
            if (r && r != VM_PUSHED) return VmValue(r);
            if (r == VM_PUSHED) return VM_PUSHED;
            continue;
        }
        case 1: {  // outlines made: paint them
            GsState* gs = gsCurrent(ctx);
            d->origin[0] = gs->cp[0] - d->origin[0];
            d->origin[1] = gs->cp[1] - d->origin[1];
            d->stage = 2;
            // The outlines are in device space already: the line width and
            // dashes are user space's, not the text matrix's.
            if (stroke) gsSetUserMatrix(ctx, gs, cs->btMatrix);
            if (fill && stroke) {
                // The text was filled: stroked now in the stroke colour, the
                // path marked as the stroke half of filled text.
                if (PathObj* p = gs->path) p->h.attrs |= kPathTextFilledBefore;
                const VmValue colour = pdfColourProcedure(ctx, cs, 1);
                if (vmIsCode(colour)) return colour;
                d->stage = 7;
                if (colour) {
                    objRelease(ctx, d->work);
                    d->work = colour;
                    return colour;
                }
            } else {
                d->stage = 7;
            }
            continue;
        }
        case 7: {  // the stroke colour in place: stroke the outlines, unless it paints nothing
            d->stage = 2;
            const bool strokes = stroke && !(simulate && overprintPaintsNothing(ctx, &gsCurrent(ctx)->colour) == 1);
            const VmValue proc = pdfProcText(ctx, strokes ? "stroke" : "newpath");
            if (vmIsCode(proc)) return proc;
            objRelease(ctx, d->work);
            d->work = proc;
            return proc;
        }
        case 2: {  // painted: back to the text state; clipping modes add the outlines to the path
            d->saved = 0;
            const int r = gsUnwindTo(ctx, nullptr, GSK_GLYPH);
            if (r && r != VM_PUSHED && r != VM_NOTHANDLED) return VmValue(r);
            // The restore brought back the colour installed before the outlines.
            cs->installedSerial = d->installedBefore;
            float ux, uy;
            gsMatrixIDTransform(gsCurrent(ctx)->sp.dm, d->origin[0], d->origin[1], &ux, &uy);
            if (clip) {
                d->stage = 4;
                d->origin[0] = ux;
                d->origin[1] = uy;  // kept for the advance after the clip outlines
                const int s = startString(ctx, cs, d, d->element, SHOW_CHARPATH);
                if (s && s != VM_PUSHED) return VmValue(s);
                return VM_PUSHED;
            }
            advanceBy(ctx, cs, ux, uy);
            d->stage = 0;
            if (r == VM_PUSHED) return VM_PUSHED;
            continue;
        }
        case 3: {  // painted directly: the advance from the current point
            GsState* gs = gsCurrent(ctx);
            float ux, uy;
            gsMatrixIDTransform(gs->sp.dm, gs->cp[0] - d->origin[0], gs->cp[1] - d->origin[1], &ux, &uy);
            advanceBy(ctx, cs, ux, uy);
            d->stage = 0;
            if (d->invisibleOpen) {
                d->invisibleOpen = 0;
                const int r = pdfControl(ctx, 0x35, nullptr, 0);
                if (r && r != VM_NOTHANDLED) return VmValue(r);
            }
            continue;
        }
        case 4:  // outlines added for the clip
            advanceBy(ctx, cs, d->origin[0], d->origin[1]);
            d->stage = 0;
            continue;
        case 5: {  // first: the colour the glyphs are painted in (fill, or stroke alone)
            d->stage = 0;
            if (!fill && !stroke) continue;
            const VmValue proc = pdfColourProcedure(ctx, cs, fill ? 0 : 1);
            if (!proc) continue;
            if (vmIsCode(proc)) return proc;
            objRelease(ctx, d->work);
            d->work = proc;
            return proc;
        }
        default:
            return 0;
        }
    }
}

// The show class of a Type 3 font: its glyph procedures paint as they
// like, so of the rendering modes a file of version 2.0 drops the clip and
// fills what it would stroke, and an older file only fills (a faux font
// keeps every mode). Invisible text stays invisible.
uint8_t type3ShowClass(VmContext* ctx, const FontRec* f, const PdfFile* pf, uint8_t cls) {
    if (!f || f->fontType != 3) return cls;
    const uint8_t kept = cls & 0x18;
    if (pf && pf->version >= 2.0f - 1e-4f) {
        uint8_t c = cls & ~4;
        if (c & 2) c = (c & ~2) | 1;
        return c;
    }
    if (f->dict && dictGetSysName(ctx, f->dict, SN_TulnFauxFont) != VM_EMPTY) return cls;
    return (cls & 8) ? cls : uint8_t(kept | 1);
}

// The annotation pass's state of an appearance stream: it holds the value of
// the field the appearance shows.
PdfContentState* fieldState(PdfContentState* cs) {
    for (int depth = 0; cs && depth < 64; cs = cs->link, ++depth)
        if (cs->kind == PCK_ANNOTS) return cs;
    return nullptr;
}

int pdfShow(VmContext* ctx, PdfContentState* cs, VmValue text, int) {
    const FontRec* font = fontRecOf(gsCurrent(ctx)->font);
    if (!font) return E_invalidfont;
    // The text state's class (set by the operator) under the font's rules.
    uint8_t cls = type3ShowClass(ctx, font, cs ? pdfStateFile(cs) : nullptr, cs ? cs->showClass : 1);
    // A text or choice field's appearance shows the field's value in place of its first string.
    VmValue shown = text;
    PdfContentState* owner = cs ? fieldState(cs) : nullptr;
    if (owner && vmIsType(owner->fieldValue, VT_STRING)) {
        if (vmIsType(text, VT_STRING)) shown = owner->fieldValue;
        else objRelease(ctx, owner->fieldValue);
        owner->fieldValue = VM_NULL;
        cls |= 0x10;
    } else {
        objAddRef(text);
    }
    if (cs) cs->showClass = cls;
    // The transparency devices see the state the text paints with (not for
    // a glyph procedure's text nor a tiling cell's: the mark that shows the
    // glyph or uses the pattern has sent its own).
    if (cs && pdfTransparencyOn(cs) && !cs->patternCell && !showBuildingProcedureGlyph(ctx))
        if (const int e = pdfSendTransparency(ctx, cs, 0)) {
            objRelease(ctx, shown);
            return e;
        }
    VmFrame* f = vmPushFrameNamed(ctx, textStep, textControl, 0, SN_Tj, sizeof(TextData));
    if (vmFrameFailed(f)) {
        objRelease(ctx, shown);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<TextData>(f);
    std::memset(d, 0, sizeof *d);
    d->text = shown;
    d->work = d->piece = d->whole = VM_NULL;
    d->stage = 5;
    d->showClass = cls;
    return VM_PUSHED;
}

}  // namespace

int pdfType3Metrics(VmContext* ctx, int d1, const float* v) {
    struct {
        int32_t kind;
        float wx, llx, lly, urx, ury;
    } b{d1, v[0], d1 ? v[2] : 0, d1 ? v[3] : 0, d1 ? v[4] : 0, d1 ? v[5] : 0};
    // Refused metrics are the file's fault: let through only when damage is repaired.
    if (pdfControl(ctx, kControlGlyphMetrics, &b, sizeof b) != VM_NOTHANDLED) return pdfRepairOn(ctx) ? 0 : E_undefined;
    CaptureData* capture = captureRunning(ctx);
    if (capture && capture->stage == 1 && std::isfinite(v[0])) {
        capture->wx = v[0];
        capture->hasWidth = 1;
    }
    return 0;
}

int pdfCIDSystemInfoMatch(VmContext* ctx, VmValue expected, VmValue found) {
    if (!vmIsType(found, VT_DICT)) return 0;
    VmDict* f = vmDictOf(found);
    const auto entry = [&](VmDict* d, const char* key) { return dictGet(ctx, d, nameFromCString(ctx, key)); };
    const auto isText = [](VmValue v, const char* text) {
        const size_t n = std::strlen(text);
        return vmIsType(v, VT_STRING) && size_t(vmStr(v)->h.length) == n && std::memcmp(vmStr(v)->chars, text, n) == 0;
    };
    if (expected == VM_EMPTY) {
        const VmValue supplement = entry(f, "Supplement");
        return isText(entry(f, "Registry"), "Adobe") && isText(entry(f, "Ordering"), "Identity") &&
               vmIsInt(supplement) && vmIntOf(supplement) == 0;
    }
    if (!vmIsType(expected, VT_DICT)) return 0;
    VmDict* e = vmDictOf(expected);
    for (const char* key : {"Registry", "Ordering", "Supplement"}) {
        const VmValue a = entry(e, key), b = entry(f, key);
        if (vmIsInt(a) && vmIsInt(b)) {
            const bool supplement = key[0] == 'S';
            if (supplement ? vmIntOf(b) < vmIntOf(a) : vmIntOf(b) != vmIntOf(a)) return 0;
            continue;
        }
        if (!vmIsType(a, VT_STRING) || !vmIsType(b, VT_STRING)) return 0;
        if (vmStr(a)->h.length != vmStr(b)->h.length ||
            std::memcmp(vmStr(a)->chars, vmStr(b)->chars, size_t(vmStr(a)->h.length)) != 0)
            return 0;
    }
    return 1;
}

VmValue cmapFindByUniqueID(VmContext* ctx, VmValue key) {
    const VmValue instances = resourceInstances(ctx, SN_CMap);
    if (!vmIsType(instances, VT_DICT)) return VM_NULL;
    const VmDictStorage* st = vmDictOf(instances)->storage;
    const VmValue uniqueId = nameSystem(ctx, SN_UniqueID);
    for (uint32_t i = 0; i < st->capacity; ++i) {
        if (st->keys[i] == VM_EMPTY || st->keys[i] == VM_NULL || !vmIsType(st->values[i], VT_DICT)) continue;
        const VmValue id = dictGet(ctx, vmDictOf(st->values[i]), uniqueId);
        if (id == VM_EMPTY) continue;
        if ((vmIsInt(id) && vmIsInt(key) && vmIntOf(id) == vmIntOf(key)) ||
            (vmIsName(id) && vmIsName(key) && vmLiteral(id) == vmLiteral(key)))
            return st->values[i];
    }
    return VM_NULL;
}

void pdfTextInstall() {
    // The fonts the engine makes need the font records' seams.
    fontsRegister();
    pdfTextSeam.selectFont = pdfSelectFont;
    pdfTextSeam.show = pdfShow;
}
