// definesfntfontset: the fonts of one face of sfnt data (TrueType, OpenType
// with CFF outlines, a face of a collection) as a Type 42 base font named by
// the face's glyph names, or as a CID font of TrueType outlines whose CIDs
// are the glyph indices.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "fontprivate.h"

namespace {

// Font data beyond this are refused before they are copied.
constexpr size_t kMaxSfntBytes = size_t(512) << 20;
// The strings of /sfnts: even lengths, so no pad byte is taken off.
constexpr int32_t kSfntsChunk = 65534;
// A CID font has at most this many CIDs (0 to 65535).
constexpr int64_t kMaxCidMapCids = 65536;

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

// The whole data source: a string, or a file read to its end.
int readSource(VmContext* ctx, VmValue source, std::vector<uint8_t>* out) {
    if (vmIsType(source, VT_STRING)) {
        const VmString* s = vmStr(source);
        out->assign(s->chars, s->chars + s->h.length);
        return 0;
    }
    if (!vmIsType(source, VT_FILE)) return E_typecheck;
    VmFile* f = vmFileOf(source);
    // The source is the whole font: a file read before (the procset hands one
    // file to both fonts of a CID pair) is read again from its start.
    if (f->stream && f->stream->seek)
        if (const int e = fileRewind(ctx, f)) return e;
    for (;;) {
        const int c = fileGetc(ctx, f);
        if (c < 0) break;
        if (out->size() >= kMaxSfntBytes) return E_limitcheck;
        out->push_back(uint8_t(c));
    }
    return 0;
}

// One face of a collection as a standalone sfnt: its table directory with the
// tables copied after it. invalidfont when the directory does not fit the data.
int extractFace(const std::vector<uint8_t>& data, int32_t index, std::vector<uint8_t>* out) {
    if (data.size() < 12) return E_invalidfont;
    if (be32(data, 0) != 0x74746366) {  // 'ttcf'
        if (index != 0) return E_rangecheck;
        *out = data;
        return 0;
    }
    const uint32_t faces = be32(data, 8);
    if (index < 0 || uint32_t(index) >= faces || 12 + size_t(faces) * 4 > data.size()) return E_rangecheck;
    const size_t dir = be32(data, 12 + size_t(index) * 4);
    if (dir + 12 > data.size()) return E_invalidfont;
    const uint16_t tables = be16(data, dir + 4);
    if (dir + 12 + size_t(tables) * 16 > data.size()) return E_invalidfont;
    out->assign(12 + size_t(tables) * 16, 0);
    std::memcpy(out->data(), data.data() + dir, 12);
    for (uint16_t t = 0; t < tables; ++t) {
        const size_t rec = dir + 12 + size_t(t) * 16;
        const size_t offset = be32(data, rec + 8), length = be32(data, rec + 12);
        if (offset > data.size() || length > data.size() - offset) return E_invalidfont;
        if (out->size() + length > kMaxSfntBytes) return E_limitcheck;
        const size_t at = out->size();
        std::memcpy(out->data() + 12 + size_t(t) * 16, data.data() + rec, 16);
        put32(*out, 12 + size_t(t) * 16 + 8, uint32_t(at));
        out->insert(out->end(), data.begin() + std::ptrdiff_t(offset), data.begin() + std::ptrdiff_t(offset + length));
        out->resize((out->size() + 3) & ~size_t(3), 0);
    }
    return 0;
}

struct FaceFacts {
    std::string psName;
    float bbox[4] = {0, 0, 1, 1};
    int32_t glyphs = 0;
    std::vector<std::string> names;  // empty when the face has none
};

int readFace(const std::vector<uint8_t>& sfnt, FaceFacts* facts) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return E_VMerror;
    FT_Face face = nullptr;
    int e = 0;
    if (FT_New_Memory_Face(lib, sfnt.data(), FT_Long(sfnt.size()), 0, &face)) {
        e = E_invalidfont;
    } else {
        facts->glyphs = int32_t(std::clamp<FT_Long>(face->num_glyphs, 0, 65535));
        const float em = face->units_per_EM > 0 ? float(face->units_per_EM) : 1000.0f;
        facts->bbox[0] = float(face->bbox.xMin) / em, facts->bbox[1] = float(face->bbox.yMin) / em;
        facts->bbox[2] = float(face->bbox.xMax) / em, facts->bbox[3] = float(face->bbox.yMax) / em;
        if (const char* n = FT_Get_Postscript_Name(face)) facts->psName = n;
        if (FT_HAS_GLYPH_NAMES(face)) {
            facts->names.resize(size_t(facts->glyphs));
            char buffer[128];
            for (int32_t g = 0; g < facts->glyphs; ++g)
                if (!FT_Get_Glyph_Name(face, FT_UInt(g), buffer, sizeof buffer)) facts->names[size_t(g)] = buffer;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return e;
}

int global(VmContext* ctx) { return ctx->allocMode ? 1 : 0; }

int putValue(VmContext* ctx, VmDict* d, int sysName, VmValue v) {
    if (v == VM_NULL || vmIsCode(v)) return E_VMerror;
    const int e = dictPutSysName(ctx, d, sysName, v);
    if (e) objRelease(ctx, v);
    return e;
}

VmValue realArray(VmContext* ctx, const float* values, int n) {
    VmArray* a = vmNewArray(ctx, n, global(ctx));
    if (!a) return VM_NULL;
    for (int i = 0; i < n; ++i) {
        VmValue r;
        if (vmMakeReal(ctx, values[i], &r)) {
            objRelease(ctx, vmVal(a));
            return VM_NULL;
        }
        a->elems[i] = r;
    }
    return vmVal(a);
}

VmValue sfntsArray(VmContext* ctx, const std::vector<uint8_t>& sfnt) {
    const int64_t chunks = (int64_t(sfnt.size()) + kSfntsChunk - 1) / kSfntsChunk;
    VmArray* a = vmNewArray(ctx, chunks, global(ctx));
    if (!a) return VM_NULL;
    for (int64_t i = 0; i < chunks; ++i) {
        const size_t at = size_t(i) * kSfntsChunk;
        const size_t n = std::min(sfnt.size() - at, size_t(kSfntsChunk));
        VmString* s = vmNewStringFrom(ctx, sfnt.data() + at, n, global(ctx));
        if (!s) {
            objRelease(ctx, vmVal(a));
            return VM_NULL;
        }
        a->elems[i] = vmVal(s);
    }
    return vmVal(a);
}

VmValue nameOf(VmContext* ctx, const std::string& text) {
    return nameIntern(ctx, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
}

// The parameter's entry copied into the font when it is present and not null.
int passOn(VmContext* ctx, VmDict* params, VmDict* font, int sysName) {
    const VmValue v = dictGetSysName(ctx, params, sysName);
    if (v == VM_EMPTY || v == VM_NULL) return 0;
    objAddRef(v);
    return putValue(ctx, font, sysName, v);
}

// The Type 42 font of the face: CharStrings from its glyph names, an Encoding
// of 256 /.notdef (the caller gives codes as it needs them).
int baseFont(VmContext* ctx, VmDict* params, const std::vector<uint8_t>& sfnt, const FaceFacts& facts,
             VmValue* out) {
    if (facts.names.empty()) return E_invalidfont;
    VmDict* font = vmNewDict(ctx, 20, global(ctx));
    if (!font) return E_VMerror;
    auto fail = [&](int e) {
        objRelease(ctx, vmVal(font));
        return e;
    };
    VmDict* cs = vmNewDict(ctx, facts.glyphs + 1, global(ctx));
    if (!cs) return fail(E_VMerror);
    if (int e = putValue(ctx, font, SN_CharStrings, vmVal(cs))) return fail(e);
    if (int e = dictPut(ctx, cs, nameSystem(ctx, SN_dot_notdef), vmInt(0))) return fail(e);
    // The first glyph of a name keeps it.
    for (int32_t g = 0; g < facts.glyphs; ++g) {
        const std::string& n = facts.names[size_t(g)];
        if (n.empty()) continue;
        const VmValue key = nameOf(ctx, n);
        if (vmIsCode(key)) return fail(int(key));
        if (n != ".notdef" && dictGet(ctx, cs, key) == VM_EMPTY)
            if (int e = dictPut(ctx, cs, key, vmInt(g))) return fail(e);
    }
    VmArray* enc = vmNewArray(ctx, 256, global(ctx));
    if (!enc) return fail(E_VMerror);
    for (int i = 0; i < 256; ++i) enc->elems[i] = nameSystem(ctx, SN_dot_notdef);
    if (int e = putValue(ctx, font, SN_Encoding, vmVal(enc))) return fail(e);
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    if (int e = putValue(ctx, font, SN_FontMatrix, realArray(ctx, identity, 6))) return fail(e);
    if (int e = putValue(ctx, font, SN_FontBBox, realArray(ctx, facts.bbox, 4))) return fail(e);
    if (int e = putValue(ctx, font, SN_sfnts, sfntsArray(ctx, sfnt))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_FontType, vmInt(42))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_PaintType, vmInt(0))) return fail(e);
    const VmValue name = nameOf(ctx, facts.psName.empty() ? std::string("UnnamedSfnt") : facts.psName);
    if (vmIsCode(name)) return fail(int(name));
    if (int e = dictPutSysName(ctx, font, SN_FontName, name)) return fail(e);
    for (int k : {SN_FontInfo, SN_XUID, SN_Embedded, SN_NewSubstFontName})
        if (int e = passOn(ctx, params, font, k)) return fail(e);
    *out = vmVal(font);
    return 0;
}

// The CID font of TrueType outlines over the face: CID = glyph index, or the
// CIDs of the CIDSystemInfo's map.
int cidFont(VmContext* ctx, VmDict* params, const std::vector<uint8_t>& sfnt, const FaceFacts& facts, VmValue* out) {
    VmDict* font = vmNewDict(ctx, 24, global(ctx));
    if (!font) return E_VMerror;
    auto fail = [&](int e) {
        objRelease(ctx, vmVal(font));
        return e;
    };
    VmValue csi = dictGetSysName(ctx, params, SN_CIDSystemInfo);
    if (vmIsType(csi, VT_DICT)) {
        objAddRef(csi);
        if (int e = putValue(ctx, font, SN_CIDSystemInfo, csi)) return fail(e);
    } else {
        VmDict* d = vmNewDict(ctx, 3, global(ctx));
        if (!d) return fail(E_VMerror);
        if (int e = putValue(ctx, font, SN_CIDSystemInfo, vmVal(d))) return fail(e);
        VmString* reg = vmNewStringFrom(ctx, "Adobe", 5, global(ctx));
        VmString* ord = vmNewStringFrom(ctx, "Identity", 8, global(ctx));
        if (!reg || !ord) {
            if (reg) objRelease(ctx, vmVal(reg));
            if (ord) objRelease(ctx, vmVal(ord));
            return fail(E_VMerror);
        }
        if (int e = putValue(ctx, d, SN_Registry, vmVal(reg))) {
            objRelease(ctx, vmVal(ord));
            return fail(e);
        }
        if (int e = putValue(ctx, d, SN_Ordering, vmVal(ord))) return fail(e);
        if (int e = dictPutSysName(ctx, d, SN_Supplement, vmInt(0))) return fail(e);
    }
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    if (int e = putValue(ctx, font, SN_FontMatrix, realArray(ctx, identity, 6))) return fail(e);
    if (int e = putValue(ctx, font, SN_FontBBox, realArray(ctx, facts.bbox, 4))) return fail(e);
    if (int e = putValue(ctx, font, SN_sfnts, sfntsArray(ctx, sfnt))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_CIDFontType, vmInt(2))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_FontType, vmInt(11))) return fail(e);
    // A CIDSystemInfo of a known ordering may carry the glyph index of each of its CIDs (two
    // bytes each, big-endian): the font's CIDs are then those, not the glyph indices.
    VmValue cidMap = VM_EMPTY;
    int32_t cidCount = std::max(facts.glyphs, 1);
    if (vmIsType(csi, VT_DICT)) {
        const VmValue m = dictGetSysName(ctx, vmDictOf(csi), SN_CIDMap);
        // An odd length is no map: its last CID would have half a glyph index.
        if (vmIsType(m, VT_STRING) && vmStr(m)->h.length >= 2 && vmStr(m)->h.length % 2 == 0) {
            cidMap = m;
            cidCount = int32_t(std::min<int64_t>(vmStr(m)->h.length / 2, kMaxCidMapCids));
        }
    }
    if (int e = dictPutSysName(ctx, font, SN_CIDCount, vmInt(cidCount))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_GDBytes, vmInt(2))) return fail(e);
    if (cidMap != VM_EMPTY) {
        objAddRef(cidMap);
        if (int e = putValue(ctx, font, SN_CIDMap, cidMap)) return fail(e);
    } else if (int e = dictPutSysName(ctx, font, SN_CIDMap, vmInt(0))) {
        return fail(e);
    }
    const VmValue name = nameOf(ctx, facts.psName.empty() ? std::string("UnnamedSfntCID") : facts.psName);
    if (vmIsCode(name)) return fail(int(name));
    if (int e = dictPutSysName(ctx, font, SN_CIDFontName, name)) return fail(e);
    for (int k : {SN_FontInfo, SN_XUID, SN_Embedded, SN_NewSubstFontName, SN_CDevProc, SN_Flags, SN_Style})
        if (int e = passOn(ctx, params, font, k)) return fail(e);
    *out = vmVal(font);
    return 0;
}

}  // namespace

// params -> [font]: the font defined (definefont) under its name.
int opDefinesfntfontset(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 1);
    const VmValue p = vmArg(ctx, 0);
    if (!vmIsType(p, VT_DICT)) return E_typecheck;
    VmDict* params = vmDictOf(p);
    const VmValue index = dictGetSysName(ctx, params, SN_Index);
    const int32_t face = index == VM_EMPTY || index == VM_NULL ? 0 : vmIsInt(index) ? vmIntOf(index) : -1;
    if (face < 0) return E_rangecheck;
    const VmValue asCid = dictGetSysName(ctx, params, SN_CIDFont);
    const bool cid = vmLiteral(asCid) == VM_TRUE;
    std::vector<uint8_t> data, sfnt;
    if (int e = readSource(ctx, dictGetSysName(ctx, params, SN_DataSource), &data)) return e;
    if (int e = extractFace(data, face, &sfnt)) return e;
    data.clear();
    data.shrink_to_fit();
    FaceFacts facts;
    if (int e = readFace(sfnt, &facts)) return e;
    VmValue font = VM_NULL;
    if (int e = cid ? cidFont(ctx, params, sfnt, facts, &font) : baseFont(ctx, params, sfnt, facts, &font)) return e;
    VmArray* result = vmNewArray(ctx, 1, global(ctx));
    if (!result) {
        objRelease(ctx, font);
        return E_VMerror;
    }
    // definefont under the font's name, run at once.
    const VmValue key = dictGetSysName(ctx, vmDictOf(font), cid ? SN_CIDFontName : SN_FontName);
    if (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2)) {
        objRelease(ctx, font);
        objRelease(ctx, vmVal(result));
        return E_stackoverflow;
    }
    vmPush(ctx, key);
    vmPush(ctx, font);
    if (int e = fontDefine(ctx)) {
        vmPop(ctx, 2);
        objRelease(ctx, vmVal(result));
        return e;
    }
    result->elems[0] = ctx->top[0];
    ctx->top--;
    vmPop(ctx, 1);  // the parameters
    return vmPush(ctx, vmVal(result));
}
