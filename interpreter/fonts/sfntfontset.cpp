// definesfntfontset: the fonts of one face of sfnt data (TrueType, OpenType
// with CFF outlines, a face of a collection) as a Type 42 base font named by
// the face's glyph names, or as a CID font of TrueType outlines whose CIDs
// are the glyph indices. PDFdefinefontset: the font of a bare CFF program, a
// base font over its glyph names, or a CIDFontType 0 font over its CIDs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H

#include "fontprivate.h"
#include "fonttype2.h"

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
    for (int k : {SN_FontInfo, SN_XUID, SN_Embedded, SN_NewSubstFontName, SN_CDevProc, SN_Flags, SN_Style,
                  SN_FontDescriptor})
        if (int e = passOn(ctx, params, font, k)) return fail(e);
    *out = vmVal(font);
    return 0;
}

}  // namespace

namespace {

// definefont of the font under its name (run at once), the parameters on the stack replaced by [font].
int defineAsSet(VmContext* ctx, VmValue font, int nameKey) {
    VmArray* result = vmNewArray(ctx, 1, global(ctx));
    if (!result) {
        objRelease(ctx, font);
        return E_VMerror;
    }
    const VmValue key = dictGetSysName(ctx, vmDictOf(font), nameKey);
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
    const VmValue source = dictGetSysName(ctx, params, SN_DataSource);
    const VmValue file = dictGetSysName(ctx, params, SN_File);
    if (source == VM_EMPTY && vmIsType(file, VT_STRING)) {
        // A font file by name (the bridge's font-map fonts), read whole and closed.
        const VmString* n = vmStr(file);
        if (n->h.length <= 0 || n->h.length > 1024) return E_rangecheck;
        const std::string name(reinterpret_cast<const char*>(n->chars), size_t(n->h.length));
        const VmValue opened = fsOpenFile(ctx, name.c_str(), FM_READ, 0);
        if (vmIsCode(opened)) return int(opened);
        const int e = readSource(ctx, opened, &data);
        fileClose(ctx, vmFileOf(opened), 0);
        objRelease(ctx, opened);
        if (e) return e;
    } else if (int e = readSource(ctx, source, &data)) {
        return e;
    }
    if (int e = extractFace(data, face, &sfnt)) return e;
    data.clear();
    data.shrink_to_fit();
    FaceFacts facts;
    if (int e = readFace(sfnt, &facts)) return e;
    VmValue font = VM_NULL;
    if (int e = cid ? cidFont(ctx, params, sfnt, facts, &font) : baseFont(ctx, params, sfnt, facts, &font)) return e;
    return defineAsSet(ctx, font, cid ? SN_CIDFontName : SN_FontName);
}

namespace {

// A CID-keyed program without a CIDCount has this many CIDs.
constexpr int32_t kCffCidCount = 8720;

// What the font dictionaries of a CFF program take from it: its Top DICT (through the
// interpreter's bounded INDEX and DICT readers) and its glyphs (through FreeType).
struct CffFacts {
    bool cidKeyed = false;
    std::string name;  // the Name INDEX's first entry (empty when it is unusable)
    int32_t cidCount = 0;
    std::vector<std::vector<float>> fdMatrices;  // one a font DICT; empty when it states none
    std::string registry = "Adobe", ordering = "Identity";
    int32_t supplement = 0;
    FaceFacts face;
    std::vector<std::string> encoding;  // 256 glyph names by the program's encoding (name-keyed)
};

// The header, the first font's name, its Top DICT and its font DICTs: invalidfont when any of them
// lies outside the data or is damaged.
int readCffProgram(const std::vector<uint8_t>& cff, CffFacts* f) {
    const uint8_t* d = cff.data();
    const size_t n = cff.size();
    if (n < 4 || d[0] != 1 || d[2] < 4 || d[3] < 1 || d[3] > 4) return E_invalidfont;
    FontCffIndex names, tops, fds;
    size_t after = 0, end = 0;
    if (!fontCffReadIndex(d, n, d[2], &names, &after) || names.count < 1 ||
        !fontCffReadIndex(d, n, after, &tops, &end) || tops.count < 1)
        return E_invalidfont;
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    // A name a PostScript name can hold; a deleted entry (its first byte 0) is none.
    if (fontCffIndexEntry(&names, 0, &bytes, &length) && length > 0 && length <= 127 && bytes[0] != 0)
        f->name.assign(reinterpret_cast<const char*>(bytes), length);
    std::vector<FontCffDictEntry> top;
    if (!fontCffIndexEntry(&tops, 0, &bytes, &length) || !fontCffReadDict(bytes, length, &top)) return E_invalidfont;
    f->cidKeyed = fontCffDictFind(top, 1230) != nullptr;  // ROS
    if (!f->cidKeyed) return 0;
    int64_t v[1];
    f->cidCount = kCffCidCount;
    if (const FontCffDictEntry* c = fontCffDictFind(top, 1234)) {
        if (!fontCffDictIntegers(c, 1, v) || v[0] < 1) return E_invalidfont;
        f->cidCount = int32_t(std::min<int64_t>(v[0], kMaxCidMapCids));
    }
    if (!fontCffDictIntegers(fontCffDictFind(top, 1236), 1, v) || v[0] < 0 || uint64_t(v[0]) >= n ||
        !fontCffReadIndex(d, n, size_t(v[0]), &fds, &end) || fds.count < 1 || fds.count > 256)
        return E_invalidfont;
    for (int32_t i = 0; i < fds.count; ++i) {
        std::vector<FontCffDictEntry> fd;
        if (!fontCffIndexEntry(&fds, i, &bytes, &length) || !fontCffReadDict(bytes, length, &fd)) return E_invalidfont;
        std::vector<float> m;
        if (const FontCffDictEntry* e = fontCffDictFind(fd, 1207); e && e->count == 6)
            for (int k = 0; k < 6; ++k) m.push_back(float(e->operands[k]));
        for (float x : m)
            if (!std::isfinite(x)) m.clear();
        f->fdMatrices.push_back(std::move(m));
    }
    return 0;
}

// The glyphs of the program as FreeType reads them: their count (for a CID-keyed program the highest
// CID and one), box, names and encoding, and the CID system.
int readCffFace(const std::vector<uint8_t>& cff, CffFacts* f) {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) return E_VMerror;
    FT_Face face = nullptr;
    int e = 0;
    if (FT_New_Memory_Face(lib, cff.data(), FT_Long(cff.size()), 0, &face) || FT_IS_SFNT(face) ||
        face->num_glyphs < 1) {
        e = E_invalidfont;
    } else {
        FaceFacts& facts = f->face;
        facts.glyphs = int32_t(std::clamp<FT_Long>(face->num_glyphs, 0, 65535));
        const float em = face->units_per_EM > 0 ? float(face->units_per_EM) : 1000.0f;
        facts.bbox[0] = float(face->bbox.xMin) / em, facts.bbox[1] = float(face->bbox.yMin) / em;
        facts.bbox[2] = float(face->bbox.xMax) / em, facts.bbox[3] = float(face->bbox.yMax) / em;
        if (const char* n = FT_Get_Postscript_Name(face)) facts.psName = n;
        const char *registry = nullptr, *ordering = nullptr;
        FT_Int supplement = 0;
        if (f->cidKeyed && !FT_Get_CID_Registry_Ordering_Supplement(face, &registry, &ordering, &supplement) &&
            registry && ordering) {
            f->registry = registry;
            f->ordering = ordering;
            f->supplement = int32_t(supplement);
        }
        if (!f->cidKeyed && FT_HAS_GLYPH_NAMES(face)) {
            facts.names.resize(size_t(facts.glyphs));
            char buffer[128];
            for (int32_t g = 0; g < facts.glyphs; ++g)
                if (!FT_Get_Glyph_Name(face, FT_UInt(g), buffer, sizeof buffer)) facts.names[size_t(g)] = buffer;
            // The program's own encoding: FreeType's Adobe character map of it.
            f->encoding.assign(256, ".notdef");
            for (int i = 0; i < face->num_charmaps; ++i) {
                const FT_Encoding enc = face->charmaps[i]->encoding;
                if (enc != FT_ENCODING_ADOBE_STANDARD && enc != FT_ENCODING_ADOBE_EXPERT &&
                    enc != FT_ENCODING_ADOBE_CUSTOM)
                    continue;
                if (FT_Set_Charmap(face, face->charmaps[i])) continue;
                for (FT_ULong code = 0; code < 256; ++code) {
                    const FT_UInt g = FT_Get_Char_Index(face, code);
                    if (g > 0 && g < facts.names.size() && !facts.names[g].empty()) f->encoding[code] = facts.names[g];
                }
                break;
            }
        }
    }
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return e;
}

VmValue stringOf(VmContext* ctx, const std::string& text) {
    VmString* s = vmNewStringFrom(ctx, text.data(), text.size(), global(ctx));
    return s ? vmVal(s) : VM_NULL;
}

// The program's strings, of even lengths (a last odd byte would be taken for a pad byte).
VmValue cffStrings(VmContext* ctx, std::vector<uint8_t> cff) {
    if (cff.size() & 1) cff.push_back(0);
    return sfntsArray(ctx, cff);
}

// The name the font is defined under: the parameters' FontName, else the program's own.
VmValue cffFontName(VmContext* ctx, VmDict* params, const CffFacts& f, const char* fallback) {
    const VmValue given = dictGetSysName(ctx, params, SN_FontName);
    if (vmIsName(given)) return vmLiteral(given);
    if (vmIsType(given, VT_STRING) && vmStr(given)->h.length > 0)
        return nameIntern(ctx, vmStr(given)->chars, vmStr(given)->h.length);
    return nameOf(ctx, !f.name.empty() ? f.name : !f.face.psName.empty() ? f.face.psName : std::string(fallback));
}

// A base font of a name-keyed program, as the OpenType fonts of definesfntfontset: a Type 42 font
// over the program, its CharStrings from the glyph names, its Encoding the program's.
int cffBaseFont(VmContext* ctx, VmDict* params, const std::vector<uint8_t>& cff, const CffFacts& f, VmValue* out) {
    if (f.face.names.empty()) return E_invalidfont;
    VmDict* font = vmNewDict(ctx, 20, global(ctx));
    if (!font) return E_VMerror;
    auto fail = [&](int e) {
        objRelease(ctx, vmVal(font));
        return e;
    };
    VmDict* cs = vmNewDict(ctx, f.face.glyphs + 1, global(ctx));
    if (!cs) return fail(E_VMerror);
    if (int e = putValue(ctx, font, SN_CharStrings, vmVal(cs))) return fail(e);
    if (int e = dictPut(ctx, cs, nameSystem(ctx, SN_dot_notdef), vmInt(0))) return fail(e);
    for (int32_t g = 1; g < f.face.glyphs; ++g) {
        const std::string& n = f.face.names[size_t(g)];
        if (n.empty() || n == ".notdef") continue;
        const VmValue key = nameOf(ctx, n);
        if (vmIsCode(key)) return fail(int(key));
        if (dictGet(ctx, cs, key) == VM_EMPTY)
            if (int e = dictPut(ctx, cs, key, vmInt(g))) return fail(e);
    }
    VmArray* enc = vmNewArray(ctx, 256, global(ctx));
    if (!enc) return fail(E_VMerror);
    if (int e = putValue(ctx, font, SN_Encoding, vmVal(enc))) return fail(e);
    for (int i = 0; i < 256; ++i) {
        const VmValue n = nameOf(ctx, f.encoding.empty() ? std::string(".notdef") : f.encoding[size_t(i)]);
        if (vmIsCode(n)) return fail(int(n));
        enc->elems[i] = n;
    }
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    if (int e = putValue(ctx, font, SN_FontMatrix, realArray(ctx, identity, 6))) return fail(e);
    if (int e = putValue(ctx, font, SN_FontBBox, realArray(ctx, f.face.bbox, 4))) return fail(e);
    if (int e = putValue(ctx, font, SN_sfnts, cffStrings(ctx, cff))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_FontType, vmInt(42))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_PaintType, vmInt(0))) return fail(e);
    const VmValue name = cffFontName(ctx, params, f, "UnnamedCFF");
    if (vmIsCode(name)) return fail(int(name));
    if (int e = dictPutSysName(ctx, font, SN_FontName, name)) return fail(e);
    for (int k : {SN_FontInfo, SN_XUID, SN_Embedded})
        if (int e = passOn(ctx, params, font, k)) return fail(e);
    *out = vmVal(font);
    return 0;
}

// A CIDFontType 0 font over the program: its CIDs those of the charset (a name-keyed program's
// glyph positions), one font dictionary of FDArray for each font DICT.
int cffCidFont(VmContext* ctx, VmDict* params, const std::vector<uint8_t>& cff, const CffFacts& f, VmValue* out) {
    VmDict* font = vmNewDict(ctx, 20, global(ctx));
    if (!font) return E_VMerror;
    auto fail = [&](int e) {
        objRelease(ctx, vmVal(font));
        return e;
    };
    VmDict* csi = vmNewDict(ctx, 3, global(ctx));
    if (!csi) return fail(E_VMerror);
    if (int e = putValue(ctx, font, SN_CIDSystemInfo, vmVal(csi))) return fail(e);
    if (int e = putValue(ctx, csi, SN_Registry, stringOf(ctx, f.registry))) return fail(e);
    if (int e = putValue(ctx, csi, SN_Ordering, stringOf(ctx, f.ordering))) return fail(e);
    if (int e = dictPutSysName(ctx, csi, SN_Supplement, vmInt(f.supplement))) return fail(e);
    const size_t fdCount = std::max<size_t>(f.fdMatrices.size(), 1);
    VmArray* fdArray = vmNewArray(ctx, int64_t(fdCount), global(ctx));
    if (!fdArray) return fail(E_VMerror);
    if (int e = putValue(ctx, font, SN_FDArray, vmVal(fdArray))) return fail(e);
    const float thousandth[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    for (size_t i = 0; i < fdCount; ++i) {
        VmDict* fd = vmNewDict(ctx, 4, global(ctx));
        if (!fd) return fail(E_VMerror);
        fdArray->elems[i] = vmVal(fd);
        VmDict* priv = vmNewDict(ctx, 1, global(ctx));
        if (!priv) return fail(E_VMerror);
        if (int e = putValue(ctx, fd, SN_Private, vmVal(priv))) return fail(e);
        const bool stated = i < f.fdMatrices.size() && f.fdMatrices[i].size() == 6;
        if (int e = putValue(ctx, fd, SN_FontMatrix, realArray(ctx, stated ? f.fdMatrices[i].data() : thousandth, 6)))
            return fail(e);
        if (int e = dictPutSysName(ctx, fd, SN_FontType, vmInt(2))) return fail(e);
    }
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    if (int e = putValue(ctx, font, SN_FontMatrix, realArray(ctx, identity, 6))) return fail(e);
    if (int e = putValue(ctx, font, SN_FontBBox, realArray(ctx, f.face.bbox, 4))) return fail(e);
    if (int e = putValue(ctx, font, SN_CFF, cffStrings(ctx, cff))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_CIDFontType, vmInt(0))) return fail(e);
    if (int e = dictPutSysName(ctx, font, SN_FontType, vmInt(9))) return fail(e);
    // Every CID the charset holds (FreeType counts a CID-keyed program's glyphs up to its highest CID).
    const int32_t count = f.cidKeyed ? std::max(f.cidCount, f.face.glyphs) : std::max(f.face.glyphs, 1);
    if (int e = dictPutSysName(ctx, font, SN_CIDCount, vmInt(count))) return fail(e);
    const VmValue name = cffFontName(ctx, params, f, "UnnamedCFFCID");
    if (vmIsCode(name)) return fail(int(name));
    if (int e = dictPutSysName(ctx, font, SN_CIDFontName, name)) return fail(e);
    for (int k : {SN_FontInfo, SN_XUID, SN_Embedded, SN_Flags, SN_FontDescriptor})
        if (int e = passOn(ctx, params, font, k)) return fail(e);
    *out = vmVal(font);
    return 0;
}

}  // namespace

// params -> [font]: the font of a CFF program (/DataSource a string or file), defined (definefont)
// under /FontName or the program's name. A CID-keyed program, or any with /CIDFont true, gives a
// CIDFontType 0 font; a CID-keyed program asked for as a base font is invalidfont, as is a program
// that is no CFF or is damaged.
int opPDFdefinefontset(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 1);
    const VmValue p = vmArg(ctx, 0);
    if (!vmIsType(p, VT_DICT)) return E_typecheck;
    VmDict* params = vmDictOf(p);
    const bool cid = vmLiteral(dictGetSysName(ctx, params, SN_CIDFont)) == VM_TRUE;
    std::vector<uint8_t> cff;
    if (int e = readSource(ctx, dictGetSysName(ctx, params, SN_DataSource), &cff)) return e;
    CffFacts facts;
    if (int e = readCffProgram(cff, &facts)) return e;
    if (int e = readCffFace(cff, &facts)) return e;
    if (facts.cidKeyed && !cid) return E_invalidfont;
    VmValue font = VM_NULL;
    if (int e = cid ? cffCidFont(ctx, params, cff, facts, &font) : cffBaseFont(ctx, params, cff, facts, &font)) return e;
    return defineAsSet(ctx, font, cid ? SN_CIDFontName : SN_FontName);
}
