// "OrvoDOMGetFonts": the fonts of a PDF file's font dictionary, loaded by the
// PDF reader outside any content stream and answered as the DOM fonts the
// interpreter-to-DOM device makes for them, in the slots their keys number.
#include <cstring>

#include "devices.h"
#include "domadapter.h"
#include "domfont.h"
#include "graphics.h"
#include "orvojob.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

struct GetFontsStep {
    int32_t stage;
    int32_t index;     // the slot whose font is loading, -1 none
    uint32_t position; // the next storage slot of the dictionary to look at
    int32_t markedPdf; // the step set the graphics state's PDF-content mark
    VmValue dict;      // the fonts dictionary (counted)
    VmValue result;    // the result array (counted) or VM_NULL
    VmValue file;      // the PDF file (counted)
    // The reader's states: the first loads the fonts; both start from the
    // state's initial colours (DeviceGray), as the reader's content does.
    PdfContentState* states[2];
    PdfContentState* previous;  // the reader's current state before the step
};

void drop(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

int getFontsCleanup(VmFrame* f, int reason) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<GetFontsStep>(f);
    if (reason == 2) return vmPredatesSave(ctx, r->dict) && vmPredatesSave(ctx, r->result) && vmPredatesSave(ctx, r->file);
    drop(ctx, r->dict);
    drop(ctx, r->result);
    if (r->markedPdf)
        if (GsState* gs = gsCurrent(ctx)) gs->stateFlags &= ~uint32_t(SF_PDF);
    r->markedPdf = 0;
    if (r->states[0] || r->states[1]) pdfSwapCurrentState(ctx, r->previous);
    for (PdfContentState*& s : r->states) {
        pdfFontStateFree(ctx, s);
        s = nullptr;
    }
    drop(ctx, r->file);
    return 1;
}

// The slot a key numbers: a name of decimal digits only, below count; -1 otherwise.
int64_t slotOf(VmValue key, int64_t count) {
    if (!vmIsName(key)) return -1;
    const char* text = nameText(key);
    const size_t length = nameLength(key);
    if (length == 0 || length > 9) return -1;
    int64_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        n = n * 10 + (text[i] - '0');
    }
    return n < count ? n : -1;
}

// The DOM font made for the font the reader made current, into slot index.
int storeCurrentFont(VmContext* ctx, GetFontsStep* r) {
    IDOMFont* answer = nullptr;
    if (const int e = devControl(ctx, 0x21004, &answer, sizeof answer)) return e;
    if (!answer) return E_invalidfont;
    const VmValue host = domMakeHostObject(ctx, answer);
    answer->release();
    if (host == VM_NULL) return E_VMerror;
    VmArray* a = vmArr(r->result);
    drop(ctx, a->elems[r->index]);
    a->elems[r->index] = host;
    r->index = -1;
    return 0;
}

VmValue getFontsStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<GetFontsStep>(f);
    for (;;) {
        switch (r->stage) {
        case 3: {
            if (!vmIsType(r->dict, VT_DICT)) return VmValue(E_typecheck);
            const int64_t count = vmDictOf(r->dict)->storage ? vmDictOf(r->dict)->storage->count : 0;
            VmArray* a = vmNewArray(ctx, count, 0);
            if (!a) return VmValue(E_VMerror);
            for (int64_t i = 0; i < count; ++i) a->elems[i] = VM_NULL;
            r->result = vmVal(a);
            r->stage = 4;
            continue;
        }
        case 4: {
            // A font whose loading pushed work is current now.
            if (r->index >= 0)
                if (const int e = storeCurrentFont(ctx, r)) return VmValue(e);
            VmDictStorage* st = vmDictOf(r->dict)->storage;
            const int64_t size = vmArr(r->result)->h.length;
            for (; st && r->position < st->capacity;) {
                const VmValue key = st->keys[r->position], entry = st->values[r->position];
                ++r->position;
                if (key == VM_EMPTY || key == VM_NULL) continue;
                const VmValue font = pdfResolve(ctx, pdfFileOf(r->file), entry);  // counted
                if (vmIsCode(font)) return font;
                if (!vmIsType(font, VT_DICT)) {
                    if (vmIsHeap(font)) objRelease(ctx, font);
                    continue;
                }
                const int64_t slot = slotOf(key, size);
                if (slot < 0 || vmLiteral(vmArr(r->result)->elems[slot]) != VM_NULL) {
                    objRelease(ctx, font);
                    return VmValue(E_rangecheck);
                }
                r->index = int32_t(slot);
                const int e = pdfFontStateLoad(ctx, r->states[0], font,
                                               pdfIsRef(entry) ? pdfRefOf(entry)->objNum : -1);
                objRelease(ctx, font);
                if (e == VM_PUSHED) return VM_PUSHED;
                if (e) return VmValue(e);
                if (const int s = storeCurrentFont(ctx, r)) return VmValue(s);
                st = vmDictOf(r->dict)->storage;  // loading may have grown it
            }
            r->stage = 6;
            continue;
        }
        case 6: {
            r->stage = 7;
            if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return VmValue(E_stackoverflow);
            objAddRef(r->result);
            if (vmPush(ctx, r->result) != 0) {
                objRelease(ctx, r->result);
                return VmValue(E_stackoverflow);
            }
            return 0;
        }
        case 7: return 0;
        default: return VmValue(E_invalidfont);
        }
    }
}

}  // namespace

int domOpGetFonts(VmContext* ctx, VmOperator*) {
    if (!orvoPrivateOf(ctx)) return E_configurationerror;
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    const VmValue file = vmArg(ctx, 0), dict = vmArg(ctx, 1), count = vmArg(ctx, 2);
    if (!pdfIsFile(file) || !vmIsType(dict, VT_DICT) || !vmIsInt(count)) return E_typecheck;
    const int64_t page = vmIntOf(count);
    PdfContentState* states[2] = {nullptr, nullptr};
    for (PdfContentState*& s : states)
        if (const int e = pdfFontStateOpen(ctx, file, page > INT32_MAX ? INT32_MAX : int32_t(page), &s)) {
            pdfFontStateFree(ctx, states[0]);
            return e;
        }
    VmFrame* f = vmPushFrameNamed(ctx, getFontsStep, getFontsCleanup, 0, SN_at_PDFfileexec, sizeof(GetFontsStep));
    if (vmFrameFailed(f)) {
        for (PdfContentState* s : states) pdfFontStateFree(ctx, s);
        return vmFrameCode(f);
    }
    auto* r = vmFrameDataAs<GetFontsStep>(f);
    std::memset(r, 0, sizeof *r);
    // The reader's states set their colours as they open, and this reader
    // has no resource step of its own to run: the walk starts at stage 3.
    r->stage = 3;
    r->index = -1;
    r->result = VM_NULL;
    objAddRef(dict);
    r->dict = dict;
    objAddRef(file);
    r->file = file;
    r->states[0] = states[0];
    r->states[1] = states[1];
    r->previous = pdfSwapCurrentState(ctx, states[0]);
    if (GsState* gs = gsCurrent(ctx); gs && !(gs->stateFlags & SF_PDF)) {
        gs->stateFlags |= SF_PDF;
        r->markedPdf = 1;
    }
    vmPop(ctx, 3);
    return VM_PUSHED;
}

}  // namespace KPL
