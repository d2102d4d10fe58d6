// The PDF font loader and text engine behind Tf and the showing operators:
// embedded font programs (FontFile, FontFile2, FontFile3) opened as glyph
// data without running them, unembedded fonts by name through the font
// substitution of the start-up library (the standard 14 from the base 35,
// anything unknown from Helvetica), encodings with Differences, Widths and
// the W arrays of CID fonts, and the showing of strings and TJ arrays with
// the character and word spacing, horizontal scaling, rise and every
// rendering mode.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstring>

#include "fontprivate.h"
#include "pdfcontent.h"

namespace {

// The interpreter font made for a PDF font dictionary is kept in it under this key.
constexpr const char* kLoadedKey = ".orvoloadedfont";

VmValue sysName(VmContext* ctx, int n) { return nameSystem(ctx, n); }

VmValue dictName(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key) {
    const VmValue v = pdfDictGetResolvedStore(ctx, pf, d, nameFromCString(ctx, key));
    return vmIsName(v) ? vmLiteral(v) : VM_NULL;
}

VmValue dictValue(VmContext* ctx, PdfFile* pf, VmDict* d, const char* key) {
    return pdfDictGetResolvedStore(ctx, pf, d, nameFromCString(ctx, key));
}

bool nameIs(VmValue n, const char* text) { return vmIsName(n) && std::strcmp(nameText(n), text) == 0; }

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

// The widths of a simple font by code (text space), -1 where none is given.
void readWidths(VmContext* ctx, PdfFile* pf, VmDict* font, FontData* data) {
    const VmValue w = dictValue(ctx, pf, font, "Widths");
    const VmValue fc = dictValue(ctx, pf, font, "FirstChar");
    if (!vmIsType(w, VT_ARRAY)) return;
    int first = vmIsInt(fc) ? vmIntOf(fc) : 0;
    if (first < 0 || first > 255) return;
    data->widths.assign(256, -1.0f);
    VmArray* a = vmArr(w);
    for (int64_t i = 0; i < a->h.length && first + i < 256; ++i) {
        float v;
        const VmValue e = pdfResolve(ctx, pf, objArrayGet(a, i));
        if (!vmIsCode(e) && vmIsNumber(e) && objGetFloat(e, &v) && std::isfinite(v)) data->widths[size_t(first + i)] = v / 1000;
        if (vmIsHeap(e) && !vmIsCode(e)) objRelease(ctx, e);
    }
}

// The W array of a CID font: c [w1 w2 ...] and c1 c2 w entries.
void readCidWidths(VmContext* ctx, PdfFile* pf, VmDict* cid, FontData* data) {
    const VmValue dw = dictValue(ctx, pf, cid, "DW");
    if (vmIsNumber(dw)) data->defaultWidth = objToFloat(dw) / 1000;
    data->hasCidWidths = 1;
    const VmValue w = dictValue(ctx, pf, cid, "W");
    if (!vmIsType(w, VT_ARRAY)) return;
    VmArray* a = vmArr(w);
    int64_t total = 0;
    for (int64_t i = 0; i + 1 < a->h.length;) {
        const VmValue c = objArrayGet(a, i);
        if (!vmIsInt(c)) break;
        const VmValue next = pdfResolve(ctx, pf, objArrayGet(a, i + 1));
        if (vmIsCode(next)) break;
        if (vmIsType(next, VT_ARRAY)) {
            VmArray* ws = vmArr(next);
            for (int64_t k = 0; k < ws->h.length && total < 65536; ++k, ++total) {
                float v;
                if (objGetFloat(objArrayGet(ws, k), &v)) data->cidWidths[int32_t(vmIntOf(c) + k)] = v / 1000;
            }
            objRelease(ctx, next);
            i += 2;
        } else {
            if (vmIsHeap(next)) objRelease(ctx, next);
            if (i + 2 >= a->h.length) break;
            const VmValue c2 = objArrayGet(a, i + 1), v = objArrayGet(a, i + 2);
            float fv;
            if (vmIsInt(c2) && objGetFloat(v, &fv))
                for (int32_t k = vmIntOf(c); k <= vmIntOf(c2) && total < 65536; ++k, ++total) data->cidWidths[k] = fv / 1000;
            i += 3;
        }
    }
}

// The glyph names of the codes: the base encoding (or the font's own), then Differences.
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
    const VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsType(enc, VT_DICT)) {
        const VmValue diffs = dictValue(ctx, pf, vmDictOf(enc), "Differences");
        if (vmIsType(diffs, VT_ARRAY)) {
            int code = -1;
            VmArray* a = vmArr(diffs);
            for (int64_t i = 0; i < a->h.length; ++i) {
                const VmValue e = objArrayGet(a, i);
                if (vmIsInt(e)) code = vmIntOf(e);
                else if (vmIsName(e) && code >= 0 && code < 256) names->elems[code++] = vmLiteral(e);
                else if (vmIsName(e)) ++code;
            }
        }
    }
    return vmVal(names);
}

// The name of the base encoding a font dictionary asks for (null: the font's own).
VmValue baseEncodingName(VmContext* ctx, PdfFile* pf, VmDict* font) {
    VmValue enc = dictValue(ctx, pf, font, "Encoding");
    if (vmIsType(enc, VT_DICT)) enc = dictValue(ctx, pf, vmDictOf(enc), "BaseEncoding");
    if (nameIs(enc, "WinAnsiEncoding") || nameIs(enc, "MacRomanEncoding") || nameIs(enc, "MacExpertEncoding") ||
        nameIs(enc, "StandardEncoding"))
        return vmLiteral(enc);
    return VM_NULL;
}

// The font program of a descriptor, as bytes (a new string), or none.
VmValue fontProgram(VmContext* ctx, PdfFile* pf, VmDict* descriptor, int global) {
    for (const char* key : {"FontFile2", "FontFile3", "FontFile"}) {
        const VmValue s = dictValue(ctx, pf, descriptor, key);
        if (s == VM_EMPTY || !vmIsHeap(s)) continue;
        const VmValue bytes = pdfReadStreamString(ctx, pf, s, 0, global);
        if (vmIsCode(bytes) || !vmIsType(bytes, VT_STRING)) return VM_NULL;
        return bytes;
    }
    return VM_NULL;
}

// Code to glyph of a simple font program: by the glyph names of the encoding,
// and for TrueType programs by their character maps.
void mapSimpleCodes(VmContext* ctx, FontData* d, VmValue names, bool symbolic) {
    FT_Face face = reinterpret_cast<FT_Face>(d->face);
    d->codeToGlyph.assign(256, 0);
    const bool sfnt = FT_IS_SFNT(face);
    for (int code = 0; code < 256; ++code) {
        FT_UInt g = 0;
        const VmValue n = vmIsType(names, VT_ARRAY) ? vmArr(names)->elems[code] : VM_NULL;
        const bool named = vmIsName(n) && std::strcmp(nameText(n), ".notdef") != 0;
        if (!sfnt || FT_HAS_GLYPH_NAMES(face)) {
            if (named) g = FT_Get_Name_Index(face, const_cast<char*>(nameText(n)));
        }
        if (!g && sfnt) {
            for (int i = 0; i < face->num_charmaps && !g; ++i) {
                FT_CharMap cm = face->charmaps[i];
                if (cm->platform_id == 3 && cm->encoding_id == 0) {
                    FT_Set_Charmap(face, cm);
                    g = FT_Get_Char_Index(face, 0xF000 + code);
                    if (!g) g = FT_Get_Char_Index(face, code);
                } else if (cm->platform_id == 3 && cm->encoding_id == 1 && !symbolic) {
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
            if (FT_Select_Charmap(face, FT_ENCODING_ADOBE_CUSTOM) == 0 ||
                FT_Select_Charmap(face, FT_ENCODING_ADOBE_STANDARD) == 0)
                g = FT_Get_Char_Index(face, FT_ULong(code));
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

// An embedded program as a font: 0 and the font, or 10 when it cannot be used.
int loadEmbedded(VmContext* ctx, PdfFile* pf, VmDict* font, VmDict* glyphs, bool composite, int global,
                 VmValue* out) {
    const VmValue desc = dictValue(ctx, pf, glyphs, "FontDescriptor");
    if (!vmIsType(desc, VT_DICT)) return VM_NOTHANDLED;
    const VmValue bytes = fontProgram(ctx, pf, vmDictOf(desc), global);
    if (!vmIsType(bytes, VT_STRING)) return VM_NOTHANDLED;
    FontData* d = fontDataNew(ctx, 42);
    if (!d) {
        objRelease(ctx, bytes);
        return E_VMerror;
    }
    d->sfnt.assign(vmStr(bytes)->chars, vmStr(bytes)->chars + vmStr(bytes)->h.length);
    objRelease(ctx, bytes);
    if (sfntOpenFace(d) != 0) {
        fontDataRelease(ctx, d);
        return VM_NOTHANDLED;  // a damaged program: the font is substituted
    }
    VmValue names = VM_NULL;
    if (composite) {
        d->twoByte = 1;
        const VmValue map = dictValue(ctx, pf, glyphs, "CIDToGIDMap");
        if (vmIsHeap(map) && !vmIsName(map)) {
            const VmValue m = pdfReadStreamString(ctx, pf, map, 0, 0);
            if (vmIsType(m, VT_STRING)) {
                const uint8_t* p = vmStr(m)->chars;
                const int32_t n = vmStr(m)->h.length / 2;
                d->cidToGlyph.resize(size_t(n));
                for (int32_t i = 0; i < n; ++i) d->cidToGlyph[size_t(i)] = uint16_t(p[2 * i] << 8 | p[2 * i + 1]);
                objRelease(ctx, m);
            }
        }
        readCidWidths(ctx, pf, glyphs, d);
    } else {
        const VmValue flags = dictValue(ctx, pf, vmDictOf(desc), "Flags");
        const bool symbolic = vmIsInt(flags) && (vmIntOf(flags) & 4);
        const VmValue base = baseEncodingName(ctx, pf, font);
        VmValue baseArray = VM_NULL;
        if (vmIsName(base)) {
            const VmValue inst = resourceInstances(ctx, SN_Encoding);
            if (vmIsType(inst, VT_DICT)) baseArray = dictGet(ctx, vmDictOf(inst), base);
            if (!vmIsType(baseArray, VT_ARRAY) && nameIs(base, "StandardEncoding"))
                baseArray = dictGetSysName(ctx, ctx->g->systemdict, SN_StandardEncoding);
        }
        names = encodingNames(ctx, pf, font, baseArray, global);
        if (vmIsCode(names)) {
            fontDataRelease(ctx, d);
            return int(names);
        }
        mapSimpleCodes(ctx, d, names, symbolic);
        readWidths(ctx, pf, font, d);
    }
    const float ident[6] = {1, 0, 0, 1, 0, 0};
    const int e = fontMakeFromData(ctx, d, 42, ident, baseName(ctx, dictName(ctx, pf, font, "BaseFont")), names,
                                   global, out);
    if (vmIsHeap(names)) objRelease(ctx, names);
    fontDataRelease(ctx, d);
    return e;
}

// --- unembedded fonts: the substitute is found by PostScript ----------------------------------

struct LoadData {
    VmValue work;  // the procedure being run (counted)
    VmValue font;  // the PDF font dictionary (counted)
    float size;
    int32_t stage;
};

int loadControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<LoadData>(f);
    if (code == 2) return vmPredatesSave(f->ctx, d->font) && vmPredatesSave(f->ctx, d->work);
    objRelease(f->ctx, d->font);
    objRelease(f->ctx, d->work);
    d->font = d->work = VM_NULL;
    return 1;
}

// The substitute (a Type 1 font of the base 35, or whatever the substitution
// gives) with the document's encoding and widths over it.
int wrapSubstitute(VmContext* ctx, PdfFile* pf, VmDict* font, VmValue found, VmValue* out) {
    FontRec* base = fontRecOf(found);
    if (!base) return E_invalidfont;
    const int global = (font->h.attrs & A_GLOBAL) ? 1 : 0;
    FontData* d = base->data;
    const VmValue baseEnc = baseEncodingName(ctx, pf, font);
    VmValue baseArray = base->encoding;
    if (vmIsName(baseEnc)) {
        const VmValue inst = resourceInstances(ctx, SN_Encoding);
        if (vmIsType(inst, VT_DICT)) {
            const VmValue a = dictGet(ctx, vmDictOf(inst), baseEnc);
            if (vmIsType(a, VT_ARRAY)) baseArray = a;
        }
    }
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
    w->sfnt = d->sfnt;
    if (d->type == 42 && sfntOpenFace(w) != 0) w->type = 1;
    readWidths(ctx, pf, font, w);
    const int e = fontMakeFromData(ctx, w, base->fontType, base->matrix, dictGetSysName(ctx, base->dict, SN_FontName),
                                   names, global, out);
    objRelease(ctx, names);
    fontDataRelease(ctx, w);
    return e;
}

int cacheAndSet(VmContext* ctx, VmDict* font, VmValue loaded, float size) {
    objAddRef(loaded);
    if (int e = dictPutRaw(ctx, font, nameFromCString(ctx, kLoadedKey), loaded)) {
        objRelease(ctx, loaded);
        objRelease(ctx, loaded);
        return e;
    }
    const int e = setScaled(ctx, loaded, size);
    objRelease(ctx, loaded);
    return e;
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
            readWidths(ctx, pf, font, none);
            const float m[6] = {0.001f, 0, 0, 0.001f, 0, 0};
            VmValue loaded;
            const int e = fontMakeFromData(ctx, none, 1, m, baseName(ctx, dictName(ctx, pf, font, "BaseFont")), VM_NULL,
                                           (font->h.attrs & A_GLOBAL) ? 1 : 0, &loaded);
            fontDataRelease(ctx, none);
            if (e) return VmValue(e);
            if (int ce = cacheAndSet(ctx, font, loaded, d->size)) return VmValue(ce);
            return 0;
        }
        // The name the substitution starts from.
        VmValue name = baseName(ctx, dictName(ctx, pf, font, "BaseFont"));
        if (int e = vmPush(ctx, name)) return VmValue(e);
        const VmValue proc = pdfProcText(ctx, "vdxsubstitutefont findfont");
        if (vmIsCode(proc)) return proc;
        d->work = proc;
        return proc;
    }
    if (d->stage != 1) return 0;
    d->stage = 2;
    if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
    const VmValue found = vmArg(ctx, 0);
    VmValue loaded;
    if (int e = wrapSubstitute(ctx, pf, font, found, &loaded)) return VmValue(e);
    vmPop(ctx, 1);
    if (int e = cacheAndSet(ctx, font, loaded, d->size)) return VmValue(e);
    return 0;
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
    const VmValue subtype = dictName(ctx, pf, font, "Subtype");
    const int global = (font->h.attrs & A_GLOBAL) ? 1 : 0;
    VmDict* glyphs = font;
    bool composite = false;
    if (nameIs(subtype, "Type0")) {
        const VmValue desc = dictValue(ctx, pf, font, "DescendantFonts");
        if (!vmIsType(desc, VT_ARRAY) || vmArr(desc)->h.length < 1) return E_invalidfont;
        const VmValue cid = pdfResolve(ctx, pf, objArrayGet(vmArr(desc), 0));
        if (vmIsCode(cid)) return int(cid);
        if (!vmIsType(cid, VT_DICT)) {
            if (vmIsHeap(cid)) objRelease(ctx, cid);
            return E_invalidfont;
        }
        glyphs = vmDictOf(cid);
        composite = true;
    }
    if (!nameIs(subtype, "Type3")) {
        VmValue loaded;
        const int r = loadEmbedded(ctx, pf, font, glyphs, composite, global, &loaded);
        if (composite) objRelease(ctx, vmVal(glyphs));  // the resolved descendant
        if (r == 0) return cacheAndSet(ctx, font, loaded, size);
        if (r != VM_NOTHANDLED) return r;
    } else if (composite) {
        objRelease(ctx, vmVal(glyphs));
    }
    // No usable program: a substitute by name (composite and Type 3 fonts as
    // well, until their own glyphs are built).
    vmPop(ctx, 2);  // Tf's operands go now: the continuation does the rest
    VmFrame* f = vmPushFrameNamed(ctx, loadStep, loadControl, 0, SN_Tf, sizeof(LoadData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<LoadData>(f);
    objAddRef(fontValue);
    d->font = fontValue;
    d->work = VM_NULL;
    d->size = size;
    d->stage = 0;
    return VM_PUSHED;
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
    d->text = d->work = VM_NULL;
    return 1;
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
    gsMatrixDTransform(gs->sp.dm, cs->gs.charSpacing, 0, &adj.ax, &adj.ay);
    FontRec* f = fontRecOf(gs->font);
    if (cs->gs.wordSpacing != 0 && !(f && f->data && f->data->twoByte)) {
        adj.code = 32;
        gsMatrixDTransform(gs->sp.dm, cs->gs.wordSpacing, 0, &adj.cx, &adj.cy);
    }
    return showString(ctx, s, &adj, mode, 0, nullptr, nullptr);
}

VmValue textStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<TextData>(f);
    PdfContentState* cs = pdfCurrentState(ctx);
    if (!cs) return VmValue(E_undefined);
    const int render = cs->gs.textRender;
    const bool fill = render == 0 || render == 2 || render == 4 || render == 6;
    const bool stroke = render == 1 || render == 2 || render == 5 || render == 6;
    const bool clip = render >= 4;
    for (;;) {
        switch (d->stage) {
        case 0: {  // the next element
            VmValue e;
            if (vmIsType(d->text, VT_STRING)) {
                if (d->index > 0) return 0;
                e = d->text;
            } else {
                VmArray* a = vmArr(d->text);
                if (d->index >= a->h.length) return 0;
                e = objArrayGet(a, d->index);
            }
            d->index++;
            if (vmIsNumber(e)) {
                const float n = objToFloat(e);
                if (std::isfinite(n)) advanceText(ctx, cs, -n / 1000 * cs->gs.fontSize, 0);
                continue;
            }
            if (!vmIsType(e, VT_STRING)) continue;
            if (vmStr(e)->h.length == 0) continue;
            if (!fontRecOf(gsCurrent(ctx)->font)) return VmValue(E_invalidfont);
            d->element = e;
            if (render == 0) {
                d->stage = 3;
                const int r = startString(ctx, cs, d, e, SHOW_PAINT);
                if (r && r != VM_PUSHED) return VmValue(r);
                return r ? VM_PUSHED : VmValue(0);
            }
            // Outlines: under a saved state, filled and stroked there.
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
            VmValue proc;
            if (fill && stroke) {
                // Filled in the fill colour, then stroked in the stroke colour.
                const VmValue colour = pdfColourProcedure(ctx, cs, 1);
                if (vmIsCode(colour)) return colour;
                const VmValue fillPart[3] = {pdfExecNamed(ctx, "gsave"), pdfExecNamed(ctx, "fill"),
                                             pdfExecNamed(ctx, "grestore")};
                if (colour) {
                    proc = pdfProcedure(ctx, {fillPart[0], fillPart[1], fillPart[2], colour, pdfExecNamed(ctx, "exec"),
                                              pdfExecNamed(ctx, "stroke")});
                    objRelease(ctx, colour);
                } else {
                    proc = pdfProcedure(ctx, {fillPart[0], fillPart[1], fillPart[2], pdfExecNamed(ctx, "stroke")});
                }
            } else {
                proc = pdfProcText(ctx, fill ? "fill" : stroke ? "stroke" : "newpath");
            }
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
                d->origin[1] = uy;
                const int s = startString(ctx, cs, d, d->element, SHOW_CHARPATH);
                if (s && s != VM_PUSHED) return VmValue(s);
                return VM_PUSHED;
            }
            advanceText(ctx, cs, ux, 0);
            d->stage = 0;
            if (r == VM_PUSHED) return VM_PUSHED;
            continue;
        }
        case 3: {  // painted directly: the advance from the current point
            GsState* gs = gsCurrent(ctx);
            float ux, uy;
            gsMatrixIDTransform(gs->sp.dm, gs->cp[0] - d->origin[0], gs->cp[1] - d->origin[1], &ux, &uy);
            advanceText(ctx, cs, ux, 0);
            d->stage = 0;
            continue;
        }
        case 4:  // outlines added for the clip
            advanceText(ctx, cs, d->origin[0], 0);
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

int pdfShow(VmContext* ctx, PdfContentState* cs, VmValue text, int) {
    (void)cs;
    if (!fontRecOf(gsCurrent(ctx)->font)) return E_invalidfont;
    VmFrame* f = vmPushFrameNamed(ctx, textStep, textControl, 0, SN_Tj, sizeof(TextData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<TextData>(f);
    std::memset(d, 0, sizeof *d);
    objAddRef(text);
    d->text = text;
    d->work = VM_NULL;
    d->stage = 5;
    return VM_PUSHED;
}

}  // namespace

void pdfTextInstall() {
    // The fonts the engine makes need the font records' seams.
    fontsRegister();
    pdfTextSeam.selectFont = pdfSelectFont;
    pdfTextSeam.show = pdfShow;
}
