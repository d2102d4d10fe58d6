// The CID road: OpenType fonts without usable glyph names as composite
// fonts over CID fonts whose codes are the glyph indices, and the glyph-0
// rule of the output standards.
#include <cstdlib>

#include "domfont.h"
#include "domtext.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kplhash.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Frame data of the font definition: stage 0 leaves the CIDSystemInfo on the operand stack, stage
// 1 uses it, stage 2 ends. The font reference is added by cidDefineFont and released in
// defineCIDCleanup.
struct DefineCIDStep {
    int32_t stage;
    IDOMFont* font;  // counted
    uint32_t face;
};

int defineCIDCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<DefineCIDStep>(f);
    if (r->font) r->font->release();
    r->font = nullptr;
    return 1;
}

// The operands of "domdefinecidfont" above the CIDSystemInfo, then the definition.
int defineCID(VmContext* ctx, DefineCIDStep* r) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    if (ctx->top + 7 > ctx->limit && !vmGrowOperandStack(ctx, 7)) return E_stackoverflow;
    uint64_t hash = 0;
    // The CIDSystemInfo must be the top operand, as the stage before leaves it. Its hash goes to
    // domDefineFont along with the font and the face.
    if (!vmHas(ctx, 1) || !domCIDInfoHash(ctx, ctx->top[0], &hash)) {
        reportWarningMessage("domDefineCIDFontFetch", "CIDSystemInfo hash failed!");
        return E_typecheck;
    }
    bool subset = false, dontEmbed = false, embedded = false;
    KPLSysString resident;
    IDOMFontOpenType::CDocumentDescriptor descriptor;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            subset = domFontIsSubset(ctx, r->font, r->face);
            dontEmbed = shouldFontNotBeEmbedded(ctx, r->font, r->face, &resident);
            // The source's own program: its known-ordering CID font stays embedded under default options.
            if (const auto* ot = dynamic_cast<IDOMFontOpenType*>(r->font)) {
                embedded = ot->isEmbedded();
                // For other kinds of output the descriptor keeps its default-constructed values,
                // yet its operands are still pushed, so the layout of the stack does not change.
                if (s->paintFlags & DOM_PAINT_PDFOUT) descriptor = ot->getDocumentDescriptor();
            }
            return 0;
        }))
        return e;
    const char* all = std::getenv("ORVO_EMBED_ALL_CIDFONT");
    // Any value that is not empty lifts the embedding ban, even "0".
    if (dontEmbed && all && *all) dontEmbed = false;
    // The document's FontDescriptor values and Flags, as the simple road gives them; no Panose bytes.
    if (ctx->top + 9 > ctx->limit && !vmGrowOperandStack(ctx, 9)) return E_stackoverflow;
    if (const int e = pushDocumentDescriptor(ctx, descriptor)) return e;
    vmPush(ctx, VM_NULL);
    vmPush(ctx, subset ? VM_TRUE : VM_FALSE);
    vmPush(ctx, embedded && !dontEmbed ? VM_TRUE : VM_FALSE);
    // The resident name is an operand only for fonts that are not to be embedded. The dontEmbed
    // boolean pushed after it lies above it and tells the procedure whether the name is there.
    if (dontEmbed) {
        const VmValue n = nameIntern(ctx, reinterpret_cast<const uint8_t*>(resident.data()), int32_t(resident.size()));
        if (vmIsCode(n)) return int(n);
        vmPush(ctx, n);
    }
    // The option's index is looked up once per process. A negative index counts as the option
    // being off, and the option matters only for a font that is not embedded.
    static const int kAllowIdentity = upBoolIndex("AllowUnembeddedIdentityCidFonts");
    const bool identityToo = dontEmbed && kAllowIdentity >= 0 && upBool(ctx, kAllowIdentity);
    vmPush(ctx, dontEmbed ? VM_TRUE : VM_FALSE);
    vmPush(ctx, identityToo ? VM_TRUE : VM_FALSE);
    vmPush(ctx, (s->paintFlags & DOM_PAINT_PDFOUT) ? VM_TRUE : VM_FALSE);
    const int e = domDefineFont(ctx, r->font, int32_t(r->face), hash, "domdefinecidfont");
    if (e != 0 && e != VM_PUSHED) reportWarningMessage("domDefineCIDFontFetch", "CID Setfont failed!");
    return e;
}

// The next stage is stored before each call, so a call that returns VM_PUSHED is not repeated when
// the frame resumes. Stage 1 depends on the operand that stage 0 leaves, so nothing may change the
// stack between them.
VmValue defineCIDStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<DefineCIDStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0:
            r->stage = 1;
            if (const int e = domMakeCIDInfoForFont(ctx, r->font, r->face)) return VmValue(e);
            break;
        case 1:
            r->stage = 2;
            if (const int e = defineCID(ctx, r)) return VmValue(e);
            break;
        case 2: return 0;
        default: domUnknownStage("domDefineCIDFontFetch", __LINE__);
        }
    }
}

// Hands out a pointer into the dictionary's string, without a copy or a terminator, so it is good
// only while that string lives. On false the outputs are not set.
bool stringKey(VmContext* ctx, VmDict* d, int sysName, const uint8_t** bytes, int32_t* length) {
    const VmValue v = dictGetSysName(ctx, d, sysName);
    if (!vmIsType(v, VT_STRING)) return false;
    *bytes = vmStr(v)->chars;
    *length = vmStr(v)->h.length;
    return true;
}

}  // namespace

// A null CIDSystemInfo is valid and hashes to 0; anything else must be a dictionary with string
// Registry and Ordering and an integer Supplement. Only the first four bytes of each string count:
// "Japan1" enters as "Japa", and "GB1" as its three letters and a zero byte.
bool domCIDInfoHash(VmContext* ctx, VmValue csi, uint64_t* hash) {
    *hash = 0;
    if (vmLiteral(csi) == VM_NULL) return true;
    if (!vmIsType(csi, VT_DICT)) return false;
    VmDict* d = vmDictOf(csi);
    const uint8_t* reg;
    const uint8_t* ord;
    int32_t regLength, ordLength;
    const VmValue supplement = dictGetSysName(ctx, d, SN_Supplement);
    if (!stringKey(ctx, d, SN_Registry, &reg, &regLength) || !stringKey(ctx, d, SN_Ordering, &ord, &ordLength) ||
        !vmIsInt(supplement))
        return false;
    // Four bytes of each string, padded with zeros.
    uint8_t four[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < regLength; ++i) four[i] = reg[i];
    uint64_t h = 0;
    hashData64(four, 4, &h);
    // The buffer still holds the registry bytes, so the rest of a short ordering must be written
    // as zeros.
    for (int i = 0; i < 4; ++i) four[i] = i < ordLength ? ord[i] : 0;
    hashData64(four, 4, &h);
    const int32_t value = vmIntOf(supplement);
    // The halves of the hash so far seed hashLittle2, which mixes in the supplement; the results
    // are joined again with pb as the high half.
    uint32_t pc = uint32_t(h), pb = uint32_t(h >> 32);
    hashLittle2(&value, 4, &pc, &pb);
    *hash = uint64_t(pb) << 32 | pc;
    return true;
}

// A null run only warns and counts as painted. The list is deleted here only if reading the glyphs
// fails; domPaintGlyphsCore owns it from the call on, even when that call fails.
int domPaintGlyphsCID(VmContext* ctx, IDOMGlyphs* run) {
    if (!run) {
        reportWarningMessage("domPaintGlyphsCID", "Null glyphs?!");
        return 0;
    }
    auto* list = new DOMGlyphDataVector;
    if (const int e = domGuard(ctx, E_undefined, [&] {
            run->getGlyphs(*list);
            return 0;
        })) {
        delete list;
        return e;
    }
    const int e = domPaintGlyphsCore(ctx, run, list, cidDefineFont, cidLayoutAndEncode);
    if (e != 0 && e != VM_PUSHED) reportWarningMessage("domPaintGlyphsCID", "Failed handling glyphs for CID font!");
    return e;
}

int cidDefineFont(VmContext* ctx, IDOMFont* font, int32_t face) {
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s || !font) return E_undefined;
    // Unless the adapter state allows restricted fonts, such a font ends the run with an error
    // before anything is pushed.
    if (!s->allowRestrictedFonts) {
        bool restricted = false;
        if (const int e = domGuard(ctx, E_typecheck, [&] {
                restricted = domFontIsRestricted(font, 0);
                return 0;
            }))
            return e;
        if (restricted) {
            reportWarningMessage("cidDefineFont", "Rejecting job because of the use of a restricted font!");
            return E_typecheck;
        }
    }
    int error = 0;
    auto* r = static_cast<DefineCIDStep*>(
        domPushStep(ctx, defineCIDStep, defineCIDCleanup, sizeof(DefineCIDStep), &error));
    if (!r) return error;
    // The reference is added only after the push has succeeded, so the error return has nothing to
    // release. stage is not set here: the start at stage 0 relies on domPushStep giving zeroed
    // data.
    font->addRef();
    r->font = font;
    r->face = uint32_t(face);
    return VM_PUSHED;
}

// Runs after the font is defined, since it looks the font up in the map. On success, and also when
// the Unicode update at the end fails, the string is the caller's to release.
bool cidLayoutAndEncode(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, VmValue* string,
                        CKPLVector<float>* xy, double start[2], bool* positioned) {
    *positioned = false;
    start[0] = start[1] = 0;
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return false;
    int32_t styles = 0;
    double em = 0;
    shared_ptr<IDOMFont> font;
    uint32_t face = 0;
    try {
        styles = run->getStyleSimulations();
        em = run->getFontRenderingEmSize();
        font = run->getFont();
        face = uint32_t(run->getFontIndex());
        if (s->paintFlags & 0x200) {
            // Glyph 0: dropped when it draws nothing, blocking the output when it marks.
            int marks = -1;
            DOMGlyphDataVector kept;
            bool dropped = false;
            for (uint32_t i = 0; i < list->size(); ++i) {
                const IDOMGlyph::Data& g = (*list)[i];
                if (g.glyphIndex != 0) {
                    kept.push_back(g);
                    continue;
                }
                // marks is -1 until the first glyph 0 turns up, so the outline is fetched at most
                // once per run. Without a library or an outline the glyph counts as drawing
                // nothing. A box of zero width or height still counts as marking; only a negative
                // size does not.
                if (marks < 0) {
                    IKPLClassFactory* factory = domJobGetClassFactory(ctx);
                    const shared_ptr<IFontLibrary> library = factory ? IFontLibrary::create(factory) : nullptr;
                    marks = 0;
                    if (library) {
                        shared_ptr<IDOMPathNode> outline;
                        library->getGlyphOutline(outline, font, face, 0);
                        if (outline) {
                            const RectTmpl<double> b = outline->getBounds(false, false);
                            marks = b.width >= 0 && b.height >= 0 ? 1 : 0;
                        }
                    }
                }
                if (marks) {
                    domJobSetMessage(ctx, (s->paintFlags & DOM_PAINT_PDFX)
                                              ? "PDF/X: CID text references marking Glyph ID 0 - blocking"
                                          : (s->paintFlags & DOM_PAINT_PDFA)
                                              ? "PDF/A: CID text references marking Glyph ID 0 - blocking"
                                              : "CID text references marking Glyph ID 0 - blocking");
                    // The false result becomes a rangecheck error in domShowText.
                    return false;
                }
                dropped = true;
                if (kept.size() > 0) kept[kept.size() - 1].advance += g.advance;
                else start[0] += em * g.advance;
            }
            // This rewrites the caller's list, so the positions, the string and the Unicode update
            // below agree on the same glyphs.
            if (dropped) *list = kept;
        }
    } catch (const IKPLError& error) {
        domConvertSdkError(ctx, error, E_typecheck);
        return false;
    }
    if (domRunIsPositioned(styles, *list)) {
        *positioned = true;
        if (!domLayoutGlyphPositions(*list, em, start, xy)) {
            reportWarningMessage("cidLayoutAndEncode", "Failed to layout the text!");
            return false;
        }
    }
    VmString* str = vmNewString(ctx, int64_t(list->size()) * 2, 0);
    if (!str) {
        reportWarningMessage("cidLayoutAndEncode", "Could not allocate string!\n");
        return false;
    }
    // Each code is the glyph index in two bytes, high byte first: glyph 0x0123 gives the bytes 01
    // and 23.
    for (uint32_t i = 0; i < list->size(); ++i) {
        str->chars[2 * i] = uint8_t((*list)[i].glyphIndex >> 8);
        str->chars[2 * i + 1] = uint8_t((*list)[i].glyphIndex);
    }
    const VmValue entry = domLookupFontPtrMap(ctx, font.get(), face);
    // The map entry must be an array of two whose second element is itself an array of two; both
    // of those receive the Unicode update.
    const VmValue pair = vmIsType(entry, VT_ARRAY) && vmArr(entry)->h.length == 2 ? vmArr(entry)->elems[1] : VM_EMPTY;
    if (!vmIsType(pair, VT_ARRAY) || vmArr(pair)->h.length != 2) {
        // The string has not been handed to the caller yet, so it must be released here.
        objRelease(ctx, vmVal(str));
        reportWarningMessage("cidLayoutAndEncode", "Could not get font/font dict for glyphs node!");
        return false;
    }
    *string = vmVal(str);
    return updateGlyphNames2UnicodeCid(ctx, vmArr(pair)->elems[0], *list) &&
           updateGlyphNames2UnicodeCid(ctx, vmArr(pair)->elems[1], *list);
}

}  // namespace KPL
