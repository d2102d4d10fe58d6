// Font dictionaries: definefont and its checks, the record attached to a
// font, scalefont and makefont, setfont, currentfont, rootfont, selectfont,
// undefinefont, the glyph-width operators of glyph procedures, and the
// registration of the font subsystem.
#include <cmath>
#include <mutex>

#include "filters.h"
#include "fontprivate.h"
#include "vmidiom.h"

namespace {

// An operator object passes as a procedure too, so a font whose BuildGlyph or BuildChar is a
// built-in operator gets through the checks of definefont.
bool isProcedureLike(VmValue v) { return objIsProcedure(v) || (vmIsHeap(v) && vmObj(v)->type == VT_OPERATOR); }

// Frees a record, the records of its parts and one reference to each one's font data. The parts
// need no recursion: fontRecPart clears partRecs in every part it makes and gives none to a record
// that already has a root. The data is counted because scaled fonts and parts share it; it must
// not be freed directly here.
void fontRecDestroy(VmContext* ctx, FontRec* r) {
    for (int32_t i = 0; i < r->partCount; ++i)
        if (FontRec* p = r->partRecs[i]) {
            fontDataRelease(ctx, p->data);
            memFree(ctx, p);
        }
    memFree(ctx, r->partRecs);
    r->partRecs = nullptr;
    r->partCount = 0;
    fontDataRelease(ctx, r->data);
    r->data = nullptr;
    memFree(ctx, r);
}

// Reached through the fontRecordRelease entry of the subsystem table that fontsRegister fills. The
// cast back to FontRec relies on the object header being the record's first member.
int fontRecordRelease(VmContext* ctx, VmObject* record, int) {
    fontRecDestroy(ctx, reinterpret_cast<FontRec*>(record));
    return 0;
}

// Makes a zeroed record with one reference and an identity size matrix. It stores data without
// counting it, so the caller either hands over a reference it owns (definefont) or raises refs
// itself once the record exists (fontMakeScaled, fontMakeFromData). The dictionary is held
// uncounted as well, since the record hangs from that dictionary.
FontRec* newRec(VmContext* ctx, VmDict* dict, FontData* data) {
    auto* r = static_cast<FontRec*>(memAllocZero(ctx, sizeof(FontRec)));
    if (!r) return nullptr;
    r->h.refs = 1;
    r->h.type = VT_FONTREC;
    r->dict = dict;
    r->data = data;
    gsMatrixIdentity(r->size);
    return r;
}

// Reads the fields every use of the font needs from its dictionary into the record.
int readRecordFields(VmContext* ctx, FontRec* r) {
    // The fields are copied once, so the record does not follow later changes to the dictionary.
    // FontMatrix is the only one that can fail: it needs six finite numbers. A missing or odd
    // Encoding becomes null, for which fontEncodingName answers .notdef, and PaintType and
    // StrokeWidth fall back to 0. The encoding is kept without a reference of its own.
    VmDict* d = r->dict;
    const VmValue fm = dictGetSysName(ctx, d, SN_FontMatrix);
    if (!objArrayToFloats(fm, r->matrix, 6)) return E_invalidfont;
    for (float v : r->matrix)
        if (!std::isfinite(v)) return E_invalidfont;
    const VmValue enc = dictGetSysName(ctx, d, SN_Encoding);
    r->encoding = vmIsType(enc, VT_ARRAY) ? enc : VM_NULL;
    const VmValue pt = dictGetSysName(ctx, d, SN_PaintType);
    r->paintType = vmIsInt(pt) ? vmIntOf(pt) : 0;
    const VmValue sw = dictGetSysName(ctx, d, SN_StrokeWidth);
    r->strokeWidth = vmIsNumber(sw) ? objToFloat(sw) : 0;
    return 0;
}

// Overwrites the attached pointer without releasing what was there, so the dictionary must have
// nothing attached yet. definefont tests for this, and the other callers attach to a dictionary
// they have just made. From here on fontRecOf sees the dictionary as a font.
void attach(VmDict* d, FontRec* r) { d->storage->attached = &r->h; }

// The fonttype value stored under FID.
int newFid(VmContext* ctx, VmValue* out) {
    // The object carries no data beyond its type and a read-only attribute. The caller owns the
    // single reference until the dictionary has taken it under FID, and marks the object global
    // when the font is.
    auto* o = static_cast<VmObject*>(memAllocZero(ctx, sizeof(VmObject)));
    if (!o) return E_VMerror;
    o->refs = 1;
    o->type = VT_FONT;
    o->attrs = A_READ;
    *out = vmVal(o);
    return 0;
}

// The checks of definefont by font type.
int checkFontDict(VmContext* ctx, VmDict* d, int* type) {
    const VmValue ft = dictGetSysName(ctx, d, SN_FontType);
    if (!vmIsInt(ft)) return E_invalidfont;
    const int t = vmIntOf(ft);
    float m[6];
    // The values read into m are thrown away: the call only proves that six numbers are there,
    // before anything is allocated. Whether they are finite is tested later in readRecordFields.
    if (!objArrayToFloats(dictGetSysName(ctx, d, SN_FontMatrix), m, 6)) return E_invalidfont;
    switch (t) {
    case 1:
        if (!vmIsType(dictGetSysName(ctx, d, SN_Encoding), VT_ARRAY)) return E_invalidfont;
        if (!vmIsType(dictGetSysName(ctx, d, SN_CharStrings), VT_DICT)) return E_invalidfont;
        if (!vmIsType(dictGetSysName(ctx, d, SN_Private), VT_DICT)) return E_invalidfont;
        break;
    case 3:
        if (!vmIsType(dictGetSysName(ctx, d, SN_Encoding), VT_ARRAY)) return E_invalidfont;
        // Either procedure is enough for a Type 3 font, while Type 10 below insists on BuildGlyph,
        // because its glyphs are chosen by CID and not through an encoding.
        if (!isProcedureLike(dictGetSysName(ctx, d, SN_BuildGlyph)) &&
            !isProcedureLike(dictGetSysName(ctx, d, SN_BuildChar)))
            return E_invalidfont;
        break;
    case 42:
        if (!vmIsType(dictGetSysName(ctx, d, SN_sfnts), VT_ARRAY)) return E_invalidfont;
        if (!vmIsType(dictGetSysName(ctx, d, SN_CharStrings), VT_DICT)) return E_invalidfont;
        if (!vmIsType(dictGetSysName(ctx, d, SN_Encoding), VT_ARRAY)) return E_invalidfont;
        break;
    case 0:  // composite: the CMap and descendants are read with the program
        if (!vmIsType(dictGetSysName(ctx, d, SN_FDepVector), VT_ARRAY)) return E_invalidfont;
        break;
    case 9:  // a CID font of Type 1 charstrings
        if (!vmIsType(dictGetSysName(ctx, d, SN_FDArray), VT_ARRAY)) return E_invalidfont;
        break;
    case 11:  // a CID font of TrueType outlines
        if (!vmIsType(dictGetSysName(ctx, d, SN_sfnts), VT_ARRAY)) return E_invalidfont;
        break;
    case 10:  // a CID font whose BuildGlyph draws each CID
        if (!isProcedureLike(dictGetSysName(ctx, d, SN_BuildGlyph))) return E_invalidfont;
        break;
    default:
        return E_invalidfont;
    }
    *type = t;
    return 0;
}

// The font's own global attribute decides, not the current allocation mode, so a global font lands
// in the global directory even when it is defined in local mode. undefinefont chooses by
// allocation mode instead.
VmDict* fontDirectoryFor(VmContext* ctx, VmDict* font) {
    return (font->h.attrs & A_GLOBAL) ? ctx->g->globalFontDirectory : ctx->fontDirectory;
}

// Enters the font in its directory under the key. Without a directory there is nothing to do and
// that counts as success. The key's own reference is not consumed: definefont releases it once
// this has succeeded.
int registerFont(VmContext* ctx, VmValue key, VmDict* font) {
    VmDict* dir = fontDirectoryFor(ctx, font);
    if (!dir) return 0;
    // A string key is the name it spells, as in any dictionary.
    const VmValue k = nameFromKey(ctx, key);
    if (vmIsCode(k)) return int(k);
    // The directory takes its own reference to a new key; the value's is given
    // to it. Stored as a save-aware put, so that a restore takes back the
    // entries of fonts defined after its save.
    objAddRef(vmVal(font));
    const int e = dictPut(ctx, dir, k, vmVal(font));
    if (e) objRelease(ctx, vmVal(font));
    return e;
}

// Turns a dictionary into a font and leaves it on the stack in place of key and font. Everything
// that can refuse the font comes before attach, so an early failure leaves the operands where they
// were and the dictionary without a record. What must be undone grows along the way: first the
// data alone, then the record that owns the data, then also the FID not yet stored.
int opDefinefont(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 2);
    const VmValue key = vmArg(ctx, 1), font = vmArg(ctx, 0);
    if (!vmIsType(font, VT_DICT)) return E_typecheck;
    VmDict* d = vmDictOf(font);
    if (fontRecOf(font)) {
        // Already a font: only registered again under the key.
        if (int e = registerFont(ctx, key, d)) return e;
        objRelease(ctx, key);
        // The font's stack reference moves down into the slot of the key just released, so no
        // count changes. The same three steps end the path for a new font.
        ctx->top[-1] = font;
        ctx->top--;
        return 0;
    }
    // fontRecOf was null, so whatever is attached is not a font record, and attach would overwrite
    // it.
    if (d->storage->attached) return E_invalidfont;
    int type = 0;
    if (int e = checkFontDict(ctx, d, &type)) return e;
    // A dictionary without write access is taken only if it already has an FID entry; otherwise a
    // new key would have to go into a dictionary that is closed to writing.
    if (!(d->storage->attr & A_WRITE) && dictGetSysName(ctx, d, SN_FID) == VM_EMPTY) return E_invalidaccess;
    // Composite and CID fonts have TrueType outlines behind them.
    const bool composite = type == 0 || type == 9 || type == 11;
    // The data kind differs from the font type for composites: 0 and 11 load as kind 42, 9 stays
    // 9, and types such as 1, 3, 10 and 42 keep their number. r->fontType below still records the
    // type the dictionary gave.
    FontData* data = fontDataNew(ctx, type == 9 ? 9 : composite ? 42 : type);
    if (!data) return E_VMerror;
    if (int e = composite ? fontDataLoadComposite(ctx, data, d, type) : fontDataLoad(ctx, data, d)) {
        fontDataRelease(ctx, data);
        return e;
    }
    FontRec* r = newRec(ctx, d, data);
    if (!r) {
        fontDataRelease(ctx, data);
        return E_VMerror;
    }
    r->fontType = type;
    if (int e = readRecordFields(ctx, r)) {
        fontRecDestroy(ctx, r);
        return e;
    }
    VmValue fid;
    if (int e = newFid(ctx, &fid)) {
        fontRecDestroy(ctx, r);
        return e;
    }
    if (d->h.attrs & A_GLOBAL) vmObj(fid)->attrs |= A_GLOBAL;
    if (int e = dictPutSysNameRaw(ctx, d, SN_FID, fid)) {
        objRelease(ctx, fid);
        fontRecDestroy(ctx, r);
        return e;
    }
    attach(d, r);
    // Write access is dropped on the storage, after FID is in, so it holds for every reference to
    // that storage. The record has already cached the matrix, encoding and paint values, and later
    // writes would not reach it.
    d->storage->attr &= ~A_WRITE;
    ctx->g->fontsDefined++;
    if (int e = registerFont(ctx, key, d)) return e;
    objRelease(ctx, key);
    ctx->top[-1] = font;
    ctx->top--;
    return 0;
}

// Removes the key from one directory only, the one for the current allocation mode. A key that is
// not there is no error: the operand is popped all the same.
int opUndefinefont(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 1);
    const VmValue key = vmArg(ctx, 0);
    VmDict* dir = ctx->allocMode ? ctx->g->globalFontDirectory : ctx->fontDirectory;
    if (dir) {
        const int slot = dictFindSlot(ctx, dir->storage, key);
        if (slot >= 0) dictUndefSlot(ctx, dir, slot);
    }
    vmPop(ctx, 1);
    return 0;
}

int opSetfont(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 1);
    const VmValue font = vmArg(ctx, 0);
    if (!vmIsType(font, VT_DICT)) return E_typecheck;
    if (!fontRecOf(font)) return E_invalidfont;
    // fontSetCurrent takes over a reference, and the operand still holds its own until vmPop, so
    // one is added for the graphics state.
    objAddRef(font);
    if (int e = fontSetCurrent(ctx, font)) {
        objRelease(ctx, font);
        return e;
    }
    vmPop(ctx, 1);
    return 0;
}

int opCurrentfont(VmContext* ctx, VmOperator*) {
    // The graphics state keeps its reference and the operand stack needs another, so one is added
    // before the push. With no font set, null is pushed.
    const VmValue f = gsCurrent(ctx)->font;
    if (vmIsHeap(f)) objAddRef(f);
    return vmPush(ctx, vmIsHeap(f) ? f : VM_NULL);
}

// scalefont (font scale) and makefont (font matrix).
int opMakefont(VmContext* ctx, VmOperator* op) {
    FONT_NEED(ctx, 2);
    const VmValue font = vmArg(ctx, 1), arg = vmArg(ctx, 0);
    if (!vmIsType(font, VT_DICT)) return E_typecheck;
    float m[6];
    // One body serves both operators, told apart by the length field of the operator object: 1
    // reads a six-number matrix, anything else a single number. A scale of 12 becomes [12 0 0 12 0
    // 0], so both go through fontMakeScaled.
    if (op->h.length == 1) {
        if (!objArrayToFloats(arg, m, 6)) return E_typecheck;
    } else {
        float s;
        if (!vmIsNumber(arg) || !objGetFloat(arg, &s)) return E_typecheck;
        gsMatrixSet(m, s, 0, 0, s, 0, 0);
    }
    if (!fontRecOf(font)) return E_invalidfont;
    VmValue result;
    if (int e = fontMakeScaled(ctx, font, m, &result)) return e;
    vmPop(ctx, 2);
    vmPush(ctx, result);
    return 0;
}

// selectfont: findfont through the resource machinery, then the scaling.
struct SelectData {
    VmValue scale;
    int32_t stage;
};

// Code 2 answers whether the held scale predates a save, as the scale may be an array that lives
// only in this frame. Other codes give up the frame's reference and leave null in its place, so
// that it is not released twice.
int selectControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<SelectData>(f);
    if (code == 2) return vmPredatesSave(f->ctx, d->scale);
    objRelease(f->ctx, d->scale);
    d->scale = VM_NULL;
    return 1;
}

// Runs in two visits. The first returns an executable findfont, which finds the key that
// selectfont left on the stack; the second takes the font findfont put there, scales it and makes
// it current. The stage moves to 2 before the work starts, so a further visit returns 0 and does
// nothing.
VmValue selectStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<SelectData>(f);
    if (d->stage == 0) {
        d->stage = 1;
        return nameSystem(ctx, SN_findfont) | VM_EXECBIT;
    }
    if (d->stage != 1) return 0;
    d->stage = 2;
    if (!vmHas(ctx, 1)) return VmValue(E_stackunderflow);
    const VmValue font = vmArg(ctx, 0);
    if (!fontRecOf(font)) return VmValue(E_invalidfont);
    float m[6];
    if (vmIsNumber(d->scale)) {
        const float s = objToFloat(d->scale);
        gsMatrixSet(m, s, 0, 0, s, 0, 0);
    } else if (!objArrayToFloats(d->scale, m, 6)) {
        return VmValue(E_typecheck);
    }
    VmValue scaled;
    if (int e = fontMakeScaled(ctx, font, m, &scaled)) return VmValue(e);
    // The new font's only reference passes to the graphics state here. The unscaled font from
    // findfont is still on the stack and is popped afterwards.
    if (int e = fontSetCurrent(ctx, scaled)) {
        objRelease(ctx, scaled);
        return VmValue(e);
    }
    vmPop(ctx, 1);
    return 0;
}

int opSelectfont(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 2);
    const VmValue scale = vmArg(ctx, 0);
    float m[6];
    // The scale is tested before findfont runs, so a wrong operand fails with both operands still
    // in place. The matrix read here is dropped, and selectStep reads it again from the frame.
    if (!vmIsNumber(scale) && !objArrayToFloats(scale, m, 6)) return E_typecheck;
    VmFrame* f = vmPushFrameNamed(ctx, selectStep, selectControl, 0, SN_selectfont, sizeof(SelectData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<SelectData>(f);
    d->scale = scale;
    d->stage = 0;
    ctx->top--;  // the scale's reference moves into the frame; the key stays for findfont
    return VM_PUSHED;
}

// setcharwidth (wx wy) and setcachedevice (wx wy llx lly urx ury), setcachedevice2 (10 numbers).
int glyphWidthOp(VmContext* ctx, int n) {
    FONT_NEED(ctx, n);
    float v[10];
    // The deepest operand goes to v[0], so v follows the order in which the numbers were pushed.
    // With n = 6, i = 0 reads vmArg 5, which is wx, and i = 5 reads vmArg 0, which is ury. The
    // operands are popped only after the width has been accepted.
    for (int i = 0; i < n; ++i) {
        const VmValue a = vmArg(ctx, n - 1 - i);
        if (!vmIsNumber(a) || !objGetFloat(a, &v[i])) return E_typecheck;
    }
    if (int e = n > 2 ? showSetCacheDevice(ctx, v, n) : showSetGlyphWidth(ctx, v[0], v[1])) return e;
    vmPop(ctx, n);
    return 0;
}
int opSetcharwidth(VmContext* ctx, VmOperator*) { return glyphWidthOp(ctx, 2); }
int opSetcachedevice(VmContext* ctx, VmOperator*) { return glyphWidthOp(ctx, 6); }
int opSetcachedevice2(VmContext* ctx, VmOperator*) { return glyphWidthOp(ctx, 10); }

// eexec: the decrypted text runs with systemdict on the dictionary stack,
// which goes when the text ends (closefile of the decrypting file), but
// only while it is still the top: what the text began and left stays, and
// so does the systemdict under it.
struct EexecData {
    uint32_t depth;
};

VmValue eexecEndStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    const uint32_t depth = vmFrameDataAs<EexecData>(f)->depth;
    // Both tests are needed: the depth shows that nothing was left above, the entry that
    // systemdict is still the one there. With a recorded depth of 3, systemdict sits at dstack[3]
    // and ddepth is 4; if the text leaves one more dictionary, ddepth is 5 and nothing is popped.
    if (ctx->ddepth == depth + 1 && ctx->dstack[depth] == ctx->g->systemdict) dictStackPopTo(ctx, depth);
    return 0;
}

int opEexec(VmContext* ctx, VmOperator*) {
    FONT_NEED(ctx, 1);
    const VmValue src = vmArg(ctx, 0);
    if (!vmIsType(src, VT_FILE) && !vmIsType(src, VT_STRING)) return E_typecheck;
    const VmValue file = filterNewEexecDecode(ctx, src);
    if (vmIsCode(file)) return int(file);
    // The end frame goes on before the file's frame, so it lies beneath it and runs when the
    // decrypted text is finished. The depth is noted before systemdict is pushed, which is what
    // lets the end step find it.
    VmFrame* end = vmPushFrameNamed(ctx, eexecEndStep, nullptr, 0, SN_eexec, sizeof(EexecData));
    if (vmFrameFailed(end)) {
        objRelease(ctx, file);
        return vmFrameCode(end);
    }
    vmFrameDataAs<EexecData>(end)->depth = ctx->ddepth;
    // The dictionary stack holds a reference to each entry; the end step releases it.
    objAddRef(vmVal(ctx->g->systemdict));
    int e = dictStackPush(ctx, ctx->g->systemdict);
    if (e) objRelease(ctx, vmVal(ctx->g->systemdict));
    if (!e) e = vmExecFile(ctx, file, SN_eexec, FR_FILE);
    objRelease(ctx, file);
    if (e && e != VM_PUSHED) return e;
    vmPop(ctx, 1);
    return VM_PUSHED;
}

const VmOperatorDef kFontOperators[] = {
    {opEexec, SN_eexec, 0},
    {opDefinefont, SN_definefont, 0},
    {opUndefinefont, SN_undefinefont, 0},
    {opSetfont, SN_setfont, 0},
    {opCurrentfont, SN_currentfont, 0},
    {opCurrentfont, SN_rootfont, 0},
    {opMakefont, SN_scalefont, 0},
    {opMakefont, SN_makefont, 1},
    {opSelectfont, SN_selectfont, 0},
    {opSetcharwidth, SN_setcharwidth, 0},
    {opSetcachedevice, SN_setcachedevice, 0},
    {opSetcachedevice2, SN_setcachedevice2, 0},
};

}  // namespace

// --- shared procedures ----------------------------------------------------------------------

FontRec* fontRecOf(VmValue font) {
    // The type tag is tested before the cast, since objects other than font records may be
    // attached to a dictionary. A null result is how the rest of the code recognises a dictionary
    // that definefont has not been through.
    if (!vmIsType(font, VT_DICT)) return nullptr;
    VmObject* att = vmDictOf(font)->storage->attached;
    return att && att->type == VT_FONTREC ? reinterpret_cast<FontRec*>(att) : nullptr;
}

// Finds or makes the record for one descendant of a composite font. Part 0 is the font itself
// unless baseFonts[0] is a font; part 2 is baseFonts[2] if that is a font, otherwise parts[1].
// With no such part, or when f is itself a part, f comes back unchanged. Null means that f was
// null or memory ran out. Made records stay in partRecs and belong to f.
FontRec* fontRecPart(VmContext* ctx, FontRec* f, int32_t part) {
    if (!f || part < 0 || !f->data || f->root) return f;
    const FontData* fd = f->data;
    const bool base = size_t(part) < fd->baseFonts.size() && fontRecOf(fd->baseFonts[size_t(part)]);
    if (!base && (part == 0 || size_t(part) > fd->parts.size() || !fd->parts[size_t(part - 1)])) return f;
    if (!f->partRecs) {
        const int32_t n = int32_t(fd->parts.size()) + 1;
        f->partRecs = static_cast<FontRec**>(memAllocZero(ctx, sizeof(FontRec*) * size_t(n)));
        if (!f->partRecs) return nullptr;
        f->partCount = n;
    }
    FontRec*& p = f->partRecs[part];
    if (!p) {
        p = static_cast<FontRec*>(memAllocZero(ctx, sizeof(FontRec)));
        if (!p) return nullptr;
        // The copy brings along the size matrix and the composite's other fields, but also its
        // partRecs pointer and count. These are cleared at once, or two records would claim the
        // same array.
        std::memcpy(p, f, sizeof *p);
        p->partRecs = nullptr;
        p->partCount = 0;
        p->root = f;
        p->part = part;
        if (base) {
            // The base font's program, encoding and painting, under its matrix and the composite's.
            const FontRec* desc = fontRecOf(fd->baseFonts[size_t(part)]);
            p->data = desc->data;
            p->dict = desc->dict;
            p->encoding = desc->encoding;
            p->fontType = desc->fontType;
            p->paintType = desc->paintType;
            p->strokeWidth = desc->strokeWidth;
            gsMatrixMultiply(p->matrix, desc->matrix, f->matrix);
        } else {
            p->data = fd->parts[size_t(part - 1)];
        }
        // fontRecDestroy releases the data of every part, so each part needs a reference of its
        // own, whether the data came from a base font or from parts.
        p->data->refs++;
    }
    return p;
}

// Returns 0 for a font that is not a part as well as for part 0, so it cannot tell the two apart.
// fontRecComposite gives back the record the part was made from.
int32_t fontRecDescendant(const FontRec* f) { return f && f->root ? f->part : 0; }
FontRec* fontRecComposite(FontRec* f) { return f && f->root ? f->root : f; }

int fontRecType(const FontRec* f) { return f->fontType; }
const float* fontRecMatrix(const FontRec* f) { return f->matrix; }
const float* fontRecSize(const FontRec* f) { return f->size; }
uint32_t fontRecIdentity(const FontRec* f) { return f->data ? f->data->identity : 0; }
const uint8_t* fontRecSfnt(const FontRec* f, size_t* length) {
    *length = 0;
    if (!f || !f->data || f->data->sfnt.empty()) return nullptr;
    *length = f->data->sfnt.size();
    return f->data->sfnt.data();
}

// Looks the CID up directly in sourceUnicodes; 0 means that no value is known. fontRecCodeUnicode
// reads the same list by character code, so it refuses two-byte fonts, where the index is not a
// code, and codes above 255.
uint32_t fontRecCidUnicode(const FontRec* f, int32_t cid) {
    if (!f || !f->data || cid < 0 || size_t(cid) >= f->data->sourceUnicodes.size()) return 0;
    return f->data->sourceUnicodes[size_t(cid)];
}

uint32_t fontRecCodeUnicode(const FontRec* f, int32_t code) {
    if (!f || !f->data || f->data->twoByte || code < 0 || code > 255 || size_t(code) >= f->data->sourceUnicodes.size())
        return 0;
    return f->data->sourceUnicodes[size_t(code)];
}

const uint8_t* fontRecSourceText(const FontRec* f, int32_t key, size_t* length) {
    *length = 0;
    if (!f || !f->data) return nullptr;
    const auto it = f->data->sourceTexts.find(key);
    if (it == f->data->sourceTexts.end() || it->second.empty()) return nullptr;
    *length = it->second.size();
    return reinterpret_cast<const uint8_t*>(it->second.data());
}

// Gives a width only for two-byte data whose PDF record is of the CID kind. On false, *out is left
// as it was, unlike the length results of the neighbouring functions, which are set to 0 first.
bool fontRecCidWidth(const FontRec* f, int32_t cid, float* out) {
    const FontData* fd = f ? f->data : nullptr;
    PdfFontRecord* r = fontPdfRecord(fd);
    PdfGlyphWidth pw;
    if (!fd || !fd->twoByte || !r || !(r->kind & PFR_CID) || pdfGlyphWidthForShow(f, cid, 0, &pw) != 0) return false;
    *out = pw.width;
    return true;
}

namespace {

// A big-endian number of 1 to 4 bytes at the offset, inside the data.
bool cidNumber(const std::vector<uint8_t>& data, int64_t at, int32_t bytes, uint32_t* out) {
    // Bounds are tested in 64 bits, so offset plus size cannot wrap. Zero bytes are allowed and
    // give 0; the bytes 01 02 give 258.
    if (at < 0 || bytes < 0 || bytes > 4 || at + bytes > int64_t(data.size())) return false;
    uint32_t v = 0;
    for (int32_t k = 0; k < bytes; ++k) v = (v << 8) | data[size_t(at + k)];
    *out = v;
    return true;
}

}  // namespace

// Finds a CID's charstring through the map in glyphData, where each entry is a font dictionary
// index followed by a start offset. The result points into glyphData without copying, so it lives
// no longer than the font data. A CID out of range is taken as CID 0.
int fontRecCidCharstring(const FontRec* f, int32_t cid, FontCidCharstring* out) {
    *out = FontCidCharstring{nullptr, 0, 0, -1, 0};
    const FontData* d = f ? f->data : nullptr;
    if (!d || d->fds.empty() || d->glyphData.empty()) return E_invalidfont;
    if (cid < 0 || cid >= d->cidCount) cid = 0;
    const int64_t entry = int64_t(d->fdBytes) + d->gdBytes;
    // With cidMapOffset 0, fdBytes 1 and gdBytes 3 an entry takes 4 bytes: CID 5 has its index at
    // byte 20 and its start at 21 to 23. Its end is the start of the next entry, at 25 to 27, so
    // the map needs one entry beyond the last CID. With fdBytes 0 the index reads as 0.
    const int64_t at = int64_t(d->cidMapOffset) + int64_t(cid) * entry;
    uint32_t fd = 0, start = 0, end = 0;
    if (!cidNumber(d->glyphData, at, d->fdBytes, &fd) || !cidNumber(d->glyphData, at + d->fdBytes, d->gdBytes, &start) ||
        !cidNumber(d->glyphData, at + entry + d->fdBytes, d->gdBytes, &end))
        return E_invalidfont;
    if (fd >= d->fds.size()) return E_invalidfont;
    out->fd = int32_t(fd);
    out->lenIV = d->fds[fd].lenIV;
    out->subrCount = int32_t(d->fds[fd].subrs.size());
    // An empty glyph is a success with null bytes and length 0; fd, lenIV and subrCount are
    // already filled in.
    if (end <= start) return 0;
    if (end > d->glyphData.size() || end - start > uint32_t(INT32_MAX)) return E_invalidfont;
    out->bytes = d->glyphData.data() + start;
    out->length = int32_t(end - start);
    return 0;
}

const uint8_t* fontRecCidSubr(const FontRec* f, int32_t fd, int32_t index, int32_t* length) {
    *length = 0;
    const FontData* d = f ? f->data : nullptr;
    if (!d || fd < 0 || size_t(fd) >= d->fds.size() || index < 0 || size_t(index) >= d->fds[size_t(fd)].subrs.size())
        return nullptr;
    const std::vector<uint8_t>& s = d->fds[size_t(fd)].subrs[size_t(index)];
    *length = int32_t(s.size());
    return s.data();
}

// Names come back in literal form, and a string entry is turned into a name. A code outside the
// array, an entry of another type or a font without an encoding gives .notdef, so callers need no
// separate case for these.
VmValue fontEncodingName(VmContext* ctx, FontRec* f, int code) {
    if (vmIsType(f->encoding, VT_ARRAY) && code >= 0 && code < vmArr(f->encoding)->h.length) {
        const VmValue n = objArrayGet(vmArr(f->encoding), code);
        if (vmIsName(n)) return vmLiteral(n);
        if (vmIsType(n, VT_STRING)) return nameFromCString(ctx, reinterpret_cast<const char*>(vmStr(n)->chars));
    }
    return nameFromCString(ctx, ".notdef");
}

// Only types 1, 42 and 11 are served here; the procedure fonts 3 and 10, for example, are refused.
// The result borrows the arrays of the glyph shape that fontDataGlyph returns, so they must not be
// freed, nor kept longer than that shape.
int fontGlyphOutline(VmContext* ctx, FontRec* f, VmValue selector, FontOutline* out) {
    if (!f || !f->data || (f->fontType != 1 && f->fontType != 42 && f->fontType != 11)) return E_invalidfont;
    const GlyphShape* g = fontDataGlyph(ctx, f->data, selector);
    if (g->error) return g->error;
    out->ops = g->ops.data();
    out->opCount = int32_t(g->ops.size());
    out->points = g->points.data();
    out->w[0] = g->w[0];
    out->w[1] = g->w[1];
    return 0;
}

FontRec* fontCurrentRec(VmContext* ctx) { return fontRecOf(gsCurrent(ctx)->font); }

// Takes over the caller's reference to font. The instance made for the previous font is released
// and cleared in either case. The device is told only when the font differs, and after gs->font is
// set, so it can read the new one. When the same font is set again, the state already holds a
// reference and the extra one is dropped.
int fontSetCurrent(VmContext* ctx, VmValue font) {
    GsState* gs = gsCurrent(ctx);
    const VmValue old = gs->font;
    gs->font = font;
    objRelease(ctx, gs->sp.fontInstance);
    gs->sp.fontInstance = VM_NULL;
    if (old != font) {
        const int e = devSetFont(ctx, 1);
        objRelease(ctx, old);
        if (e && e != VM_NOTHANDLED) return 0;
    } else {
        objRelease(ctx, old);
    }
    return 0;
}

// Makes a new font from a copy of the dictionary, with its own FontMatrix, FID and record but the
// same font data, so the program is not loaded again. The copy is global when the source is. The
// caller gets the new dictionary's one reference. The source may itself be a scaled font.
int fontMakeScaled(VmContext* ctx, VmValue font, const float* m, VmValue* result) {
    FontRec* src = fontRecOf(font);
    if (!src) return E_invalidfont;
    VmDict* sd = vmDictOf(font);
    const bool global = sd->h.attrs & A_GLOBAL;
    VmDict* nd = vmNewDict(ctx, int64_t(sd->storage->count) + 2, global ? 1 : 0);
    if (!nd) return E_VMerror;
    if (int e = dictCopyInto(ctx, sd, nd)) {
        objRelease(ctx, vmVal(nd));
        return e;
    }
    float fm[6];
    // The font's matrix comes first and m is applied after it: a matrix of 0.001 scaled by 12
    // gives 0.012. readRecordFields later picks this up from the new dictionary.
    gsMatrixMultiply(fm, src->matrix, m);
    VmArray* a = vmNewArray(ctx, 6, global ? 1 : 0);
    if (!a) {
        objRelease(ctx, vmVal(nd));
        return E_VMerror;
    }
    if (int e = gsMatrixStoreArray(ctx, a, fm)) {
        objRelease(ctx, vmVal(a));
        objRelease(ctx, vmVal(nd));
        return e;
    }
    // On success the array belongs to the new dictionary, which is why the later error paths
    // release only nd.
    if (int e = dictPutSysNameRaw(ctx, nd, SN_FontMatrix, vmVal(a))) {
        objRelease(ctx, vmVal(a));
        objRelease(ctx, vmVal(nd));
        return e;
    }
    VmValue fid;
    if (int e = newFid(ctx, &fid)) {
        objRelease(ctx, vmVal(nd));
        return e;
    }
    if (global) vmObj(fid)->attrs |= A_GLOBAL;
    if (int e = dictPutSysNameRaw(ctx, nd, SN_FID, fid)) {
        objRelease(ctx, fid);
        objRelease(ctx, vmVal(nd));
        return e;
    }
    FontRec* r = newRec(ctx, nd, src->data);
    if (!r) {
        objRelease(ctx, vmVal(nd));
        return E_VMerror;
    }
    // Counted only once the record exists, so an earlier failure has nothing to give back. From
    // here fontRecDestroy is the right way to undo, as it releases this reference.
    src->data->refs++;
    r->fontType = src->fontType;
    // The size gathers the scalings since definefont, where it began as identity: scalefont by 10
    // and then by 2 leaves 20.
    gsMatrixMultiply(r->size, src->size, m);
    if (int e = readRecordFields(ctx, r)) {
        fontRecDestroy(ctx, r);
        objRelease(ctx, vmVal(nd));
        return e;
    }
    attach(nd, r);
    nd->storage->attr &= ~A_WRITE;
    *result = vmVal(nd);
    return 0;
}

// Builds a font around data that is already loaded, without the checks of definefont and without
// entering it in a font directory. Each step runs only while e is 0, and a failure after the
// dictionary is made ends at the one release of d. The caller keeps its own reference to data in
// both cases.
int fontMakeFromData(VmContext* ctx, FontData* data, int fontType, const float* matrix, VmValue name, VmValue encoding,
                     int global, VmValue* out) {
    VmDict* d = vmNewDict(ctx, 8, global);
    if (!d) return E_VMerror;
    VmArray* a = vmNewArray(ctx, 6, global);
    int e = a ? gsMatrixStoreArray(ctx, a, matrix) : E_VMerror;
    if (!e) e = dictPutSysNameRaw(ctx, d, SN_FontMatrix, vmVal(a));
    else if (a) objRelease(ctx, vmVal(a));
    if (!e) e = dictPutSysNameRaw(ctx, d, SN_FontType, vmInt(fontType));
    if (!e && vmIsName(name)) e = dictPutSysNameRaw(ctx, d, SN_FontName, vmLiteral(name));
    if (!e && vmIsType(encoding, VT_ARRAY)) {
        // The array still belongs to the caller, so the dictionary gets a reference of its own.
        objAddRef(encoding);
        e = dictPutSysNameRaw(ctx, d, SN_Encoding, encoding);
    }
    VmValue fid = VM_NULL;
    if (!e) e = newFid(ctx, &fid);
    if (!e) {
        if (global) vmObj(fid)->attrs |= A_GLOBAL;
        e = dictPutSysNameRaw(ctx, d, SN_FID, fid);
    }
    FontRec* r = e ? nullptr : newRec(ctx, d, data);
    if (!e && !r) e = E_VMerror;
    if (!e) {
        r->fontType = fontType;
        e = readRecordFields(ctx, r);
        if (e) {
            // Plain memFree and not fontRecDestroy: the record has not counted its data yet, and a
            // release would take away the caller's reference.
            memFree(ctx, r);
            r = nullptr;
        }
    }
    if (e) {
        objRelease(ctx, vmVal(d));
        return e;
    }
    data->refs++;
    attach(d, r);
    d->storage->attr &= ~A_WRITE;
    *out = vmVal(d);
    return 0;
}

// Runs definefont from native code, with key and font already on the operand stack. The null
// operator is fine because opDefinefont does not look at it.
int fontDefine(VmContext* ctx) { return opDefinefont(ctx, nullptr); }

// Show operators (show.cpp).
int opShow(VmContext* ctx, VmOperator* op);
int opAshow(VmContext* ctx, VmOperator* op);
int opWidthshow(VmContext* ctx, VmOperator* op);
int opAwidthshow(VmContext* ctx, VmOperator* op);
int opXshow(VmContext* ctx, VmOperator* op);
int opKshow(VmContext* ctx, VmOperator* op);
int opCshow(VmContext* ctx, VmOperator* op);
int opGlyphshow(VmContext* ctx, VmOperator* op);
int opCharpath(VmContext* ctx, VmOperator* op);
int opStringwidth(VmContext* ctx, VmOperator* op);
int opDefinesfntfontset(VmContext* ctx, VmOperator* op);  // sfntfontset.cpp
int opPDFdefinefontset(VmContext* ctx, VmOperator* op);    // sfntfontset.cpp

// The once flag makes repeated calls harmless and lets threads that start together wait for a
// single registration. Besides the operators it installs the release hook, without which dropped
// font records would not reach fontRecDestroy.
void fontsRegister() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const VmOperatorDef& d : kFontOperators) vmRegisterOperator(d.sysName, d.proc);
        idiomSetShowMaker(fontSbOperator);  // bind's justified-show idioms
        vmRegisterOperator(SN_show, opShow);
        vmRegisterOperator(SN_ashow, opAshow);
        vmRegisterOperator(SN_widthshow, opWidthshow);
        vmRegisterOperator(SN_awidthshow, opAwidthshow);
        vmRegisterOperator(SN_xshow, opXshow);
        // xshow, xyshow and yshow share one procedure, which has to tell from the operator it is
        // given which name was called.
        vmRegisterOperator(SN_xyshow, opXshow);
        vmRegisterOperator(SN_yshow, opXshow);
        vmRegisterOperator(SN_kshow, opKshow);
        vmRegisterOperator(SN_cshow, opCshow);
        vmRegisterOperator(SN_glyphshow, opGlyphshow);
        vmRegisterOperator(SN_charpath, opCharpath);
        vmRegisterOperator(SN_stringwidth, opStringwidth);
        vmRegisterOperator(SN_definesfntfontset, opDefinesfntfontset);
        vmRegisterOperator(SN_PDFdefinefontset, opPDFdefinefontset);
        VmSubsystemTable& t = vmSubsystems();
        t.fontRecordRelease = fontRecordRelease;
        t.fontGlobalDicts = fontDefineGlyphLists;
        pdfFontRecordRegister();
        glyphCacheRegister();
    });
}
