// The simple road: fonts with glyph names (and Type 3 fonts) as base fonts
// whose one-byte Encoding grows as runs need codes, standard codes first.
#include "domfont.h"
#include "domfonttype3.h"
#include "domtext.h"
#include "kplerror.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// Paints a glyph run by name through a font defined in the interpreter. domPaintGlyphsSimple reads
// the run and pushes a frame holding a SimpleStep; simpleStep then finds or defines the font,
// gives the run's names their codes and hands the glyph list to domPaintGlyphsCore with
// simpleLayoutAndEncode as callback. The font dictionary carries the shared state: encodeGlyph
// writes Encoding and InverseEncoding together, while simpleLayoutAndEncode only reads the
// inverse, so the codes must exist before the core runs. The define functions push the operands
// that their procedure expects and may leave further frames to run.
struct SimpleStep {
    // Names the stage to run next. It is advanced before each call that may push frames, so that
    // re-entry carries on after that call instead of repeating it.
    int32_t stage;
    IDOMGlyphs* run;           // counted
    DOMGlyphDataVector* list;  // owned until the core takes it
    // Allows one redefinition per run; a second encoding failure ends the step with an error.
    uint8_t retried;
    IDOMFont* font;  // counted
    uint32_t face;
    uint8_t sideways;
    DomDefineFontProc define;
    // Set only when this step itself switched grossClipImages off, which tells the clean-up to
    // switch it on again.
    uint8_t grossClipSuspended;
    uint8_t spare;
};

int simpleCleanup(VmFrame* f, int reason) {
    // With reason 2 the record must stay whole, since simpleStep still needs its pointers.
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<SimpleStep>(f);
    // Pointers are cleared after release, so that a second call finds nothing left to drop.
    if (r->font) r->font->release();
    if (r->run) r->run->release();
    r->font = nullptr;
    r->run = nullptr;
    // A step that found the switch already off leaves it off, so text nested in a Type 3 glyph
    // does not end the suspension of the step around it.
    if (r->grossClipSuspended) {
        r->grossClipSuspended = 0;
        if (DomAdapterState* s = domAdapterStateOf(f->ctx)) s->grossClipImages = 1;
    }
    // Null once stage 3 has handed the list to the core; delete then does nothing.
    delete r->list;
    r->list = nullptr;
    return 1;
}

// The font dictionary of an entry [counter font], or null.
VmDict* entryFont(VmValue entry) {
    // A missing map entry, VM_EMPTY, is not an array and so gives null as well.
    if (!vmIsType(entry, VT_ARRAY) || vmArr(entry)->h.length != 2) return nullptr;
    const VmValue font = vmArr(entry)->elems[1];
    return vmIsType(font, VT_DICT) ? vmDictOf(font) : nullptr;
}

// Interns the glyph's name as a VM name. The result need not be a name (VM_EMPTY without a glyph
// name, for one), so callers test it with vmIsName.
VmValue glyphNameObject(VmContext* ctx, const IDOMGlyph::Data& g) {
    if (!g.glyphName) return VM_EMPTY;
    const KPLSysString& text = g.glyphName->getName();
    return nameIntern(ctx, reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
}

// Makes sure that the names in the list have codes. After false, part of the list may already be
// encoded; the caller answers by defining the font anew.
bool updateEncoding(VmContext* ctx, VmArray* encoding, VmDict* inverse, const DOMGlyphDataVector& list) {
    const VmValue standard = dictStackLookupSysName(ctx, SN_OrvoGlyphEncoding);
    if (!vmIsType(standard, VT_DICT)) {
        reportWarningMessage("updateEncoding", "Incorrect or missing standard glyph encoding dict!");
        return false;
    }
    // Standard codes are given out first. Say codes 1 to 31 and 128 to 199 are taken, and the run
    // holds an unlisted name followed by one whose standard code is 200: a single pass would give
    // 200 to the unlisted name and push the other off its own code.
    for (int pass = 0; pass < 2; ++pass)
        for (uint32_t i = 0; i < list.size(); ++i)
            if (!encodeGlyph(ctx, encoding, inverse, vmDictOf(standard), list[i], pass == 0)) return false;
    return true;
}

VmValue simpleStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<SimpleStep>(f);
    for (;;) {
        switch (r->stage) {
        case 0:
            // A font already in the map goes straight to encoding and keeps the codes that earlier
            // runs gave it.
            r->stage = domLookupFontPtrMap(ctx, r->font, r->face) == VM_EMPTY ? 1 : 2;
            break;
        case 1:
            r->stage = 2;
            // VM_PUSHED is nonzero too, so the step also leaves here when the definition waits for
            // frames; stage 2 then sees its result.
            if (const int e = r->define(ctx, r->font, int32_t(r->face))) return VmValue(e);
            break;
        case 2: {
            r->stage = 3;
            // The map is read again here because the definition may only just have made or
            // replaced the entry.
            VmDict* font = entryFont(domLookupFontPtrMap(ctx, r->font, r->face));
            if (!font) {
                reportWarningMessage("domPaintSimpleGlyphsFetch", "Could not get font object for font!");
                return VmValue(E_undefined);
            }
            const VmValue inverse = dictGetSysName(ctx, font, SN_InverseEncoding);
            if (!vmIsType(inverse, VT_DICT)) {
                reportWarningMessage("domPaintSimpleGlyphsFetch", "Invalid or no inverse encoding?!");
                return VmValue(E_undefined);
            }
            const VmValue encoding = dictGetSysName(ctx, font, SN_Encoding);
            // encodeGlyph indexes this array with codes 0 to 255 and makes no length check of its
            // own.
            if (!vmIsType(encoding, VT_ARRAY) || vmArr(encoding)->h.length != 256) {
                reportWarningMessage("domPaintSimpleGlyphsFetch", "Invalid or no Encoding vector?!");
                return VmValue(E_undefined);
            }
            if (!updateEncoding(ctx, vmArr(encoding), vmDictOf(inverse), *r->list)) {
                // A full Encoding is the usual case for the retry. With 250 of the codes 1 to 255
                // taken, a run with ten new names fails at the sixth; after the redefinition it
                // competes only with itself. A run of more than 255 different names besides
                // .notdef fails both times.
                if (r->retried) {
                    reportWarningMessage("domPaintSimpleGlyphsFetch", "Failed to generate encoding vector!\n");
                    return VmValue(E_undefined);
                }
                // The font again under the same key with an empty Encoding.
                r->retried = 1;
                r->stage = 1;
            }
            break;
        }
        case 3: {
            r->stage = 4;
            DOMGlyphDataVector* list = r->list;
            // Ownership passes with the call, whether it succeeds or not. The field is cleared
            // first, or the clean-up would delete the list a second time.
            r->list = nullptr;
            if (const int e = domPaintGlyphsCore(ctx, r->run, list, r->define, simpleLayoutAndEncode))
                return VmValue(e);
            break;
        }
        case 4: return 0;
        default:
            reportWarningMessage("domPaintSimpleGlyphsFetch", "Bad stage!");
            return VmValue(E_rangecheck);
        }
    }
}

}  // namespace

// Gives one glyph name a code and records it in both directions. True does not always mean
// encoded: with standardOnly, a name whose standard code is absent or taken is left for the second
// pass. False means an error or that no code is free.
bool encodeGlyph(VmContext* ctx, VmArray* encoding, VmDict* inverse, VmDict* standard, const IDOMGlyph::Data& glyph,
                 bool standardOnly) {
    if (!glyph.glyphName) {
        reportWarningMessage("encodeGlyph", "Could not get glyph name!");
        return false;
    }
    const VmValue name = glyphNameObject(ctx, glyph);
    if (!vmIsName(name)) {
        reportWarningMessage("encodeGlyph", "Could not make glyph name!");
        return false;
    }
    // Repeated glyphs and names from earlier runs end here and keep their code.
    if (dictGet(ctx, inverse, name) != VM_EMPTY) return true;
    const VmValue notdef = nameSystem(ctx, SN_dot_notdef);
    // An entry counts as free while it holds .notdef, so storing another name there is what takes
    // the code.
    auto free = [&](int code) { return vmLiteral(encoding->elems[code]) == notdef; };
    int code = -1;
    const VmValue known = dictGet(ctx, standard, name);
    if (known != VM_EMPTY) {
        if (!vmIsInt(known)) {
            reportWarningMessage("encodeGlyph", "Standard character code not an int!");
            return false;
        }
        if (vmIntOf(known) < 0 || vmIntOf(known) > 255) {
            reportWarningMessage("encodeGlyph", "Code point out of range!");
            return false;
        }
        // Code 0 belongs to /.notdef alone.
        if (vmIntOf(known) > 0 && free(vmIntOf(known))) code = vmIntOf(known);
    }
    // .notdef goes to code 0 whatever the standard dictionary says about it, and does so in the
    // first pass already.
    if (vmLiteral(name) == notdef) code = 0;
    if (code < 0) {
        if (standardOnly) return true;
        // Fallback codes come from 1 to 31, then 128 to 255, and only then from 32 to 127, which
        // keeps the ASCII range open longest for names that belong there. With 1 to 31 taken, the
        // next unlisted name gets 128.
        for (int c = 1; c < 32 && code < 0; ++c)
            if (free(c)) code = c;
        for (int c = 128; c < 256 && code < 0; ++c)
            if (free(c)) code = c;
        for (int c = 32; c < 128 && code < 0; ++c)
            if (free(c)) code = c;
        if (code < 0) return false;
    }
    // The array's reference to the old entry is dropped before the new name takes its place.
    objRelease(ctx, encoding->elems[code]);
    encoding->elems[code] = name;
    // The inverse must mirror the array: a name stored at index 65 is entered with the value 65,
    // which simpleLayoutAndEncode later writes as its byte.
    if (dictPut(ctx, inverse, name, vmInt(code))) {
        reportWarningMessage("encodeGlyph", "Failed to update inverse encoding!");
        return false;
    }
    return true;
}

// Only gathers the run's data and pushes the step; VM_PUSHED tells the caller that painting
// happens when the frame runs.
int domPaintGlyphsSimple(VmContext* ctx, IDOMGlyphs* run) {
    if (!run) {
        reportWarningMessage("domPaintGlyphsSimple", "Null glyphs?!");
        return E_typecheck;
    }
    DomAdapterState* s = domAdapterStateOf(ctx);
    if (!s) return E_undefined;
    auto* list = new DOMGlyphDataVector;
    shared_ptr<IDOMFont> font;
    uint32_t face = 0;
    bool sideways = false;
    // No record owns the list yet, so both failure exits below delete it by hand.
    if (const int e = domGuard(ctx, E_undefined, [&] {
            run->getGlyphs(*list);
            font = run->getFont();
            face = uint32_t(run->getFontIndex());
            sideways = run->getIsSideways() != 0;
            return 0;
        })) {
        delete list;
        return e;
    }
    int error = 0;
    auto* r = static_cast<SimpleStep*>(domPushStep(ctx, simpleStep, simpleCleanup, sizeof(SimpleStep), &error));
    if (!r) {
        delete list;
        return error;
    }
    // Read before font.detach() below empties the pointer.
    const bool type3 = font->getFontType() == eDOMFontType3;
    // Takes a reference of the step's own, which simpleCleanup releases. The stage and the retry
    // flag are not set here: the step counts on a record that starts zeroed.
    r->run = shared_ptr<IDOMGlyphs>(run).detach();
    r->list = list;
    r->font = font.detach();
    r->face = face;
    r->sideways = sideways;
    r->define = type3 ? simpleDefineFontType3 : simpleDefineFontOpenType;
    // Images inside Type 3 glyphs are not gross-clipped.
    if (type3 && s->grossClipImages) {
        s->grossClipImages = 0;
        r->grossClipSuspended = 1;
    }
    return VM_PUSHED;
}

// The document's FontDescriptor values of a font for the PDF writer, as a dictionary in global VM
// (the font is defined there), and its Flags (-1 without them): the writer describes the font with
// them, as it does a font read from the document directly.
int pushDocumentDescriptor(VmContext* ctx, const IDOMFontOpenType::CDocumentDescriptor& d) {
    // Bits 1 to 32 stand for the six dictionary entries and 64 for the flags. With has equal to
    // 66, the dictionary holds Ascent alone and the flags are pushed; with 64, null is pushed in
    // place of a dictionary.
    if (!(d.has & 63)) {
        vmPush(ctx, VM_NULL);
        vmPush(ctx, vmInt(d.has & 64 ? d.flags : -1));
        return 0;
    }
    VmDict* dict = vmNewDict(ctx, 8, 1);
    if (!dict) return E_VMerror;
    // Global allocation is switched on only if it was off, and is put back before the error check,
    // so a failure does not leave the mode changed.
    const int mode = ctx->allocMode;
    int e = mode ? 0 : vmSetGlobalMode(ctx, 1);
    // Takes over v. Once e is set, values are released instead of stored, so the calls below can
    // follow each other unchecked and the first error is kept.
    auto put = [&](const char* key, VmValue v) {
        if (!e) e = dictPut(ctx, dict, nameFromCString(ctx, key), v);
        if (e && vmIsHeap(v)) objRelease(ctx, v);
    };
    auto real = [&](const char* key, float value) {
        VmValue v = VM_NULL;
        if (!e) e = vmMakeReal(ctx, value, &v);
        if (!e) put(key, v);
    };
    if (d.has & 1) {
        VmArray* box = vmNewArray(ctx, 4, 1);
        if (!box) e = e ? e : E_VMerror;
        // The slots get plain integers first, so the array holds valid values if a real cannot be
        // made halfway through.
        for (int k = 0; box && !e && k < 4; ++k) box->elems[k] = vmInt(0);
        for (int k = 0; box && !e && k < 4; ++k) {
            VmValue v = VM_NULL;
            e = vmMakeReal(ctx, d.box[k], &v);
            if (!e) box->elems[k] = v;
        }
        // Called even after an error, because put is then what releases the array.
        if (box) put("FontBBox", vmVal(box));
    }
    if (d.has & 2) real("Ascent", d.ascent);
    if (d.has & 4) real("Descent", d.descent);
    if (d.has & 8) real("CapHeight", d.capHeight);
    if (d.has & 16) real("StemV", d.stemV);
    if (d.has & 32) real("ItalicAngle", d.italicAngle);
    if (!mode) {
        const int restored = vmSetGlobalMode(ctx, 0);
        if (!e) e = restored;
    }
    if (e) {
        objRelease(ctx, vmVal(dict));
        return e;
    }
    vmPush(ctx, vmVal(dict));
    vmPush(ctx, vmInt(d.has & 64 ? d.flags : -1));
    return 0;
}

// Leaves one of two operand sets: a resident font's name for domdefineresidentfont, or descriptor,
// flags, embedded and subset, in that order, for domdefinesimplefont.
int simpleDefineFontOpenType(VmContext* ctx, IDOMFont* font, int32_t face) {
    auto* ot = dynamic_cast<IDOMFontOpenType*>(font);
    if (!ot) {
        reportWarningMessage("simpleDefineFontOpenType", "Not an opentype?");
        return E_typecheck;
    }
    // Room for the longer set of four is secured before the first push.
    if (ctx->top + 4 > ctx->limit && !vmGrowOperandStack(ctx, 4)) return E_stackoverflow;
    KPLSysString resident;
    const char* procedure = "domdefinesimplefont";
    bool subset = false, embedded = false;
    IDOMFontOpenType::CDocumentDescriptor descriptor;
    if (const int e = domGuard(ctx, E_typecheck, [&] {
            // A resident font counts only with a name; without one the font is defined from its
            // own data.
            if (shouldFontNotBeEmbedded(ctx, font, uint32_t(face), &resident) && !resident.empty()) return 0;
            resident.clear();
            subset = domFontIsSubset(ctx, font, uint32_t(face));
            // The source's own program: the distiller keeps it embedded under default options.
            embedded = ot->isEmbedded();
            // Only PDF output asks the font for its document descriptor.
            const DomAdapterState* s = domAdapterStateOf(ctx);
            if (s && (s->paintFlags & DOM_PAINT_PDFOUT)) descriptor = ot->getDocumentDescriptor();
            return 0;
        }))
        return e;
    if (!resident.empty()) {
        const VmValue n = nameIntern(ctx, reinterpret_cast<const uint8_t*>(resident.data()), int32_t(resident.size()));
        if (vmIsCode(n)) return int(n);
        vmPush(ctx, n);
        procedure = "domdefineresidentfont";
    } else {
        if (const int e = pushDocumentDescriptor(ctx, descriptor)) return e;
        vmPush(ctx, embedded ? VM_TRUE : VM_FALSE);
        vmPush(ctx, subset ? VM_TRUE : VM_FALSE);
    }
    const int e = domDefineFont(ctx, font, face, 0, procedure);
    // VM_PUSHED means that the definition is still under way, so it is not reported as a failure.
    if (e != 0 && e != VM_PUSHED) reportWarningMessage("simpleDefineFontOpenType", "Simple set font failed!");
    return e;
}

int simpleDefineFontType3(VmContext* ctx, IDOMFont* font, int32_t face) {
    const int e = domDefineFont(ctx, font, face, 0, "domdefinetype3font");
    if (e != 0 && e != VM_PUSHED) reportWarningMessage("simpleDefineFontType3", "Type3 Setfont failed!");
    return e;
}

// Callback for domPaintGlyphsCore: turns the list into a string with one byte per glyph and, for
// positioned runs, fills xy and start. It gives out no codes itself, so each name must have been
// encoded by stage 2. After a false return, *string may hold a partly filled string.
bool simpleLayoutAndEncode(VmContext* ctx, IDOMGlyphs* run, DOMGlyphDataVector* list, VmValue* string,
                           CKPLVector<float>* xy, double start[2], bool* positioned) {
    *positioned = false;
    start[0] = start[1] = 0;
    int32_t styles = 0;
    double em = 0;
    shared_ptr<IDOMFont> font;
    uint32_t face = 0;
    try {
        styles = run->getStyleSimulations();
        em = run->getFontRenderingEmSize();
        font = run->getFont();
        face = uint32_t(run->getFontIndex());
    } catch (const IKPLError& error) {
        domConvertSdkError(ctx, error, E_typecheck);
        return false;
    }
    // Other runs leave xy untouched and start at 0, 0.
    if (domRunIsPositioned(styles, *list)) {
        *positioned = true;
        if (!domLayoutGlyphPositions(*list, em, start, xy)) {
            reportWarningMessage("simpleLayoutAndEncode", "Failed to layout the text!");
            return false;
        }
    }
    const VmValue entry = domLookupFontPtrMap(ctx, font.get(), face);
    VmDict* fontDict = entryFont(entry);
    if (!fontDict) {
        reportWarningMessage("simpleLayoutAndEncode", "Could not get font object for font!");
        return false;
    }
    const VmValue inverse = dictGetSysName(ctx, fontDict, SN_InverseEncoding);
    if (!vmIsType(inverse, VT_DICT)) {
        reportWarningMessage("simpleLayoutAndEncode", "No inverse encoding?!");
        return false;
    }
    VmString* s = vmNewString(ctx, list->size(), 0);
    if (!s) {
        reportWarningMessage("simpleLayoutAndEncode", "Could not allcoate string!\n");
        return false;
    }
    *string = vmVal(s);
    for (uint32_t i = 0; i < list->size(); ++i) {
        const VmValue name = glyphNameObject(ctx, (*list)[i]);
        if (!vmIsName(name)) {
            reportWarningMessage("simpleLayoutAndEncode", "Could not make glyph name!");
            return false;
        }
        const VmValue code = dictGet(ctx, vmDictOf(inverse), name);
        if (code == VM_EMPTY) {
            reportWarningMessage("simpleLayoutAndEncode", "Could not encode glyph - mapping missing!");
            return false;
        }
        if (!vmIsInt(code)) {
            reportWarningMessage("simpleLayoutAndEncode", "Encoded value not an int!");
            return false;
        }
        if (vmIntOf(code) > 255 || vmIntOf(code) < 0) {
            reportWarningMessage("simpleLayoutAndEncode", "Encoded glyph out of range?");
            return false;
        }
        // The range check above makes the cast lossless: codes 65, 1 and 128 become just those
        // three bytes.
        s->chars[i] = uint8_t(vmIntOf(code));
    }
    // entryFont has already proved that entry is a two-element array, so its second element can be
    // taken directly.
    return updateGlyphNames2Unicode(ctx, vmArr(entry)->elems[1], *list);
}

}  // namespace KPL
