// execform and the form cache: a form's PaintProc is recorded once under
// "@formdisplaylist" and its list replayed from the cache while only the
// translation of the form's placement changes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "formsprivate.h"
#include "vmpdfscan.h"

namespace {

// What the "@form" frame keeps between calls of formStep. recordForm leaves stage, stateSaved and
// list unset and counts on the frame data starting zeroed. Stage 0 starts the PaintProc, 1 closes
// the recording or the gsave, 2 paints the recorded list and 3 ends the frame. The references in
// dict and list are given back by formCleanup if they are still there.
struct FormFrame {
    int32_t stage;
    int32_t cacheable;
    int32_t inhibit;
    int32_t stateSaved;
    int32_t plain;  // run without recording, under a plain gsave
    FormRecord* form;
    VmValue dict;   // counted
    DlList* list;   // counted
    float patternSpace[6];
};

bool pdfMode(VmContext* ctx) { return (gsCurrent(ctx)->stateFlags & SF_PDF) != 0; }
bool psCacheDisabled(VmContext* ctx) { return !pdfMode(ctx) && formsUserBool(ctx, "DisablePSFormCache"); }

// The cache entry points at the form without counting it, so it has to go before the memory does.
// Otherwise a later form at the same address would match a stale entry.
void formDestroy(VmContext* ctx, VmObject* o) {
    formCacheForget(ctx, reinterpret_cast<FormRecord*>(o));
    memFree(ctx, o);
}

// Takes the entry out of the chain but leaves its size in the total and its list reference held.
// The caller must follow with pushFront or dropEntry.
FormCacheEntry* unlinkEntry(FormsGlobals* g, FormRecord* form) {
    for (FormCacheEntry** p = &g->formCache; *p; p = &(*p)->next)
        if ((*p)->form == form) {
            FormCacheEntry* e = *p;
            *p = e->next;
            e->next = nullptr;
            return e;
        }
    return nullptr;
}

// The front is the most recently used end: formExecute unlinks an entry and pushes it back here on
// use, and admit evicts from the tail.
void pushFront(FormsGlobals* g, FormCacheEntry* e) {
    e->next = g->formCache;
    g->formCache = e;
}

// Takes the entry's size off the total and frees it with its list reference.
void dropEntry(VmContext* ctx, FormCacheEntry* e) {
    VmGlobals* vg = ctx->g;
    // The size has to be read before the release below, which may free the list. The clamp keeps
    // the total from going below zero.
    vg->curFormCache -= int32_t(std::min<uint64_t>(e->list->size, uint64_t(vg->curFormCache)));
    objRelease(ctx, vmVal(e->list));
    memFree(ctx, e);
}

// Adds a freshly recorded list to the cache. It doesn't look for an existing entry of the form:
// formExecute clears cacheable whenever an old entry stays.
void admit(VmContext* ctx, FormRecord* form, DlList* list) {
    FormsGlobals* g = formsGlobals(ctx);
    VmGlobals* vg = ctx->g;
    const int64_t s = int64_t(list->size);
    const int64_t item = ctx->up.ints[UPI_MaxFormItem];
    const int64_t limit = vg->maxFormCache;
    // A MaxFormItem of 0 means no limit per form, and a cache limit of 0 or less switches off both
    // the second test and the eviction loop.
    if ((item != 0 && item < s) || (limit > 0 && limit < s)) return;
    while (g->formCache && limit - vg->curFormCache > 0 && limit - vg->curFormCache < s) {
        // Evicts from the tail. With a limit of 1000, 900 in use and a new list of 300, the room
        // is 100, so the tail entry goes; if it held 250 the room becomes 350 and the loop stops.
        FormCacheEntry** p = &g->formCache;
        while ((*p)->next) p = &(*p)->next;
        FormCacheEntry* oldest = *p;
        *p = nullptr;
        dropEntry(ctx, oldest);
    }
    auto* e = static_cast<FormCacheEntry*>(memAllocZero(ctx, sizeof(FormCacheEntry)));
    // Running out of memory here is no error: the form is still painted from the frame's own list
    // reference, just not cached.
    if (!e) return;
    e->form = form;
    e->list = list;
    // The cache's own reference, apart from the frame's. Once the frame lets go, a count of 1
    // means that nobody but the cache holds the list.
    objAddRef(vmVal(list));
    pushFront(g, e);
    vg->curFormCache += int32_t(s);
}

// Combines the form's matrix with the current device matrix, so it must run in the graphics state
// execform was called in, not inside the capture or gsave set up for the PaintProc.
void formMatrix(VmContext* ctx, const FormRecord* form, float* m) { gsMatrixMultiply(m, form->matrix, gsCurrent(ctx)->sp.dm); }

// A PDF form's PaintProc is the reader's procedure whose third element is the
// form XObject's stream: the form keeps that object's number and generation.
void formPdfObject(VmValue proc, FormRecord* form) {
    form->objNum = form->gen = -1;
    if (!vmIsType(proc, VT_ARRAY) || vmArr(proc)->h.length < 3) return;
    const VmValue s = objArrayGet(vmArr(proc), 2);
    if (!vmIsType(s, VT_PDFSTREAM)) return;
    const auto* stream = reinterpret_cast<const VmPdfStream*>(vmObj(s));
    if (stream->objNum <= 0 || stream->gen < 0) return;
    form->objNum = stream->objNum;
    form->gen = stream->gen;
}

int formCleanup(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<FormFrame>(f);
    VmContext* ctx = f->ctx;
    // Code 2 is a question about a save, not a teardown: it answers whether the dictionary
    // predates the save and releases nothing.
    if (code == 2) return vmPredatesSave(ctx, d->dict) ? 1 : 0;
    // Set while a gsave or a capture is still open. Stage 1 clears it before closing either one,
    // so an error there does not make this close it twice.
    if (d->stateSaved) {
        d->stateSaved = 0;
        if (d->plain)
            gsRestore(ctx);
        else
            gsUnwindTo(ctx, nullptr, GSK_DEVICE);
    }
    if (FormsGlobals* g = formsGlobals(ctx)) g->paintProc &= ~1u;
    objRelease(ctx, d->dict);
    d->dict = VM_NULL;
    if (d->list) objRelease(ctx, vmVal(d->list));
    d->list = nullptr;
    return 1;
}

// Runs the frame as a small state machine. The stage moves on before the PaintProc is returned and
// before gsRestore, gsUnwindTo and devForm, so that when those push frames the next call carries
// on after them.
VmValue formStep(VmFrame* f) {
    auto* d = vmFrameDataAs<FormFrame>(f);
    VmContext* ctx = f->ctx;
    FormsGlobals* g = formsGlobals(ctx);
    for (;;) {
        switch (d->stage) {
        case 0: {
            d->stage = psCacheDisabled(ctx) ? 3 : 1;
            const VmValue proc = formsGet(ctx, d->dict, SN_PaintProc);
            if (int e = vmPushRef(ctx, d->dict)) return VmValue(e);
            g->paintProc |= 1u;
            std::memcpy(d->patternSpace, g->patternSpace, sizeof d->patternSpace);
            // While the PaintProc runs, the form's own device matrix is the pattern space, which
            // patterns made inside it are relative to.
            std::memcpy(g->patternSpace, gsCurrent(ctx)->sp.dm, sizeof d->patternSpace);
            g->hasPatternSpace++;
            if (proc == VM_EMPTY) return VmValue(E_undefined);
            return proc;
        }
        case 1: {
            g->paintProc &= ~1u;
            std::memcpy(g->patternSpace, d->patternSpace, sizeof d->patternSpace);
            g->hasPatternSpace--;
            // Nothing was captured in this case: the marks went straight to the devices or into
            // the enclosing recording, so closing the gsave finishes the form.
            if (d->inhibit || d->plain) {
                d->stateSaved = 0;
                d->stage = 3;
                const int r = gsRestore(ctx);
                if (r == VM_PUSHED) return VmValue(VM_PUSHED);
                if (r) return VmValue(r);
                continue;
            }
            // The recorder must be asked for its list while it is still in the device chain; the
            // unwind below removes it.
            DeviceNode* rec = dlRecCaptureChain(ctx);
            DlList* list = nullptr;
            if (rec) {
                int32_t id = d->form->id;
                int r = devForwardControl(ctx, 0x1000F, &id, sizeof id, rec);
                if (r && r != VM_NOTHANDLED) return VmValue(r);
                r = devForwardControl(ctx, 0x10002, &list, sizeof list, rec);
                if (r && r != VM_NOTHANDLED) return VmValue(r);
            }
            // stateSaved is still set here, so formCleanup removes the capture when this error
            // ends the frame.
            if (!list) return VmValue(E_limitcheck);
            d->list = list;  // the reference the recording device held
            d->stateSaved = 0;
            d->stage = 2;
            const int r = gsUnwindTo(ctx, nullptr, GSK_DEVICE);
            float m[6];
            // Computed after the unwind, when the caller's device matrix is current again. The
            // unwind's result is looked at only after the list has been placed and offered to the
            // cache.
            formMatrix(ctx, d->form, m);
            dlRecPlacement(ctx, &list->placement, m);
            if (d->cacheable) admit(ctx, d->form, list);
            if (r == VM_PUSHED) return VmValue(VM_PUSHED);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
            continue;
        }
        case 2: {
            float m[6];
            formMatrix(ctx, d->form, m);
            DlList* list = d->list;
            // Set again because frames pushed by the unwind may have run since stage 1, and a
            // cached list's placement is shared with other uses of the form.
            dlRecPlacement(ctx, &list->placement, m);
            d->stage = 3;
            const int r = devForm(ctx, list, &list->base, &list->placement);
            // Cleared before the release so that formCleanup cannot release the list a second
            // time.
            d->list = nullptr;
            objRelease(ctx, vmVal(list));
            if (r == 0 || r == VM_NOTHANDLED) return VM_XNULL;
            return VmValue(r);
        }
        case 3: g->paintProc &= ~1u; return 0;
        default: return 0;
        }
    }
}

// Records (or runs) the form's PaintProc: pushes the "@form" frame.
int recordForm(VmContext* ctx, FormRecord* form, int cacheable, int inhibit) {
    VmFrame* f = vmPushFrameNamed(ctx, formStep, formCleanup, 0, SN_at_form, sizeof(FormFrame));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<FormFrame>(f);
    d->form = form;
    d->cacheable = cacheable;
    d->inhibit = inhibit;
    d->dict = form->dict;
    // Keeps the dictionary, and with it the form record it owns, alive after execform pops its
    // operand; d->form itself is not counted.
    objAddRef(d->dict);
    float m[6];
    formMatrix(ctx, form, m);
    const VmValue box = pathNewTransformedRect(ctx, m, form->bbox[0], form->bbox[1], form->bbox[2], form->bbox[3]);
    if (vmIsCode(box)) return int(box);
    PathObj* path = pathOf(box);
    if (!inhibit && !psCacheDisabled(ctx)) {
        // The recording does not depend on the clip in force: the box replaces it.
        if (int e = devBeginCapture(ctx, "@formdisplaylist", path, 0, m)) return e;
        d->stateSaved = 1;
        FormRecord* rec = form;
        const int r = devControl(ctx, 0x10001, &rec, sizeof rec);
        if (r && r != VM_NOTHANDLED && r != VM_PUSHED) return r;
        return VM_PUSHED;
    }
    d->plain = 1;
    // On failure stateSaved is still 0, so formCleanup does not restore a gsave that never
    // happened.
    if (int e = gsSave(ctx); e && e != VM_NOTHANDLED) {
        pathRelease(ctx, path);
        return e;
    }
    d->stateSaved = 1;
    int r = 0;
    // A form run into an enclosing recording keeps its own bounding-box clip.
    if (inhibit || psCacheDisabled(ctx)) {
        r = clipIntersectPath(ctx, path, 0);
        if (r == 0) r = devClip(ctx, path, 0);
        if (r == VM_NOTHANDLED) r = 0;
    }
    pathRelease(ctx, path);
    if (r && r != VM_PUSHED) return r;
    // The box path was already transformed by m, so the matrix is installed after the clip, for
    // the PaintProc's own coordinates.
    gsSetDeviceMatrix(ctx, m);
    return VM_PUSHED;
}

}  // namespace

void formsRegisterForms() { vmSubsystems().destroy[VT_FORM] = formDestroy; }

// Empties the cache and reads its limit again, so it can be called on a cache in use. Without a
// configuration the limit is 1048576 bytes.
void formCacheInit(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return;
    while (g->formCache) {
        FormCacheEntry* e = g->formCache;
        g->formCache = e->next;
        dropEntry(ctx, e);
    }
    ctx->g->curFormCache = 0;
    VmConfig* c = ctx->g->config;
    ctx->g->maxFormCache = int32_t(c ? c->maxFormCache : 1048576);
}

// Shares its counter with opExecform, so records made elsewhere do not repeat the number of one of
// its forms.
int32_t formNextSerial(VmContext* ctx) {
    FormsGlobals* g = formsGlobals(ctx);
    return g ? ++g->formIds : 0;
}

void formCacheForget(VmContext* ctx, FormRecord* form) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return;
    if (FormCacheEntry* e = unlinkEntry(g, form)) dropEntry(ctx, e);
}

// Paints the form from its cached list or has recordForm push a frame to run the PaintProc. An
// answer of 0 means finished, VM_PUSHED that frames still have to run.
int formExecute(VmContext* ctx, FormRecord* form) {
    FormsGlobals* g = formsGlobals(ctx);
    if (!g) return E_VMerror;
    GsState* gs = gsCurrent(ctx);
    // A soft mask's form (its SMask and ID name it for the PDF output) is none of the content it
    // is used in: recorded even there.
    const bool softMask = !pdfMode(ctx) && formsGet(ctx, form->dict, SN_SMask) != VM_EMPTY &&
                          formsGet(ctx, form->dict, SN_ID) != VM_EMPTY;
    // Inside an enclosing recording the PaintProc runs straight into that recording, and the cache
    // is neither read nor filled.
    const int inhibit = (gs->devFlags & DEV_DISPLAY_LIST) && !softMask ? 1 : 0;
    FormCacheEntry* entry = inhibit ? nullptr : unlinkEntry(g, form);
    int cacheable = inhibit ? 0 : 1;
    if (pdfMode(ctx)) {
        FormRecord* rec = form;
        const int r = devControl(ctx, 37, &rec, sizeof rec);
        if (r == VM_NOTHANDLED) {
            if (entry) pushFront(g, entry);
            return 0;
        }
        if (entry) {
            // PDF mode records afresh instead of replaying. A list nobody else holds is dropped;
            // one still in use keeps its entry, and the new recording stays out of the cache so
            // the form does not get two.
            if (entry->list->h.refs == 1) {
                dropEntry(ctx, entry);
            } else {
                pushFront(g, entry);
                cacheable = 0;
            }
        }
        return recordForm(ctx, form, cacheable, inhibit);
    }
    if (entry) {
        pushFront(g, entry);
        DlList* list = entry->list;
        float m[6];
        formMatrix(ctx, form, m);
        // The base block stays as recorded and the placement alone changes. A form recorded at x
        // 100 and used at x 150 replays 50 pixels along; at another scale the answer is 0 and it
        // is recorded again.
        dlRecPlacement(ctx, &list->placement, m);
        const int r = devForm(ctx, list, &list->base, &list->placement);
        if (r == VM_NOTHANDLED) return 0;
        if (r) return r;
        // The list cannot be replayed at this placement: record the form again.
        if (list->h.refs == 1) {
            unlinkEntry(g, form);
            dropEntry(ctx, entry);
        } else {
            cacheable = 0;
        }
    }
    return recordForm(ctx, form, cacheable, inhibit);
}

// The first use checks the dictionary and attaches a FormRecord to its storage; later uses find
// the record there and skip the checks.
int opExecform(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue dv = vmArg(ctx, 0);
    if (!vmIsType(dv, VT_DICT)) return E_typecheck;
    VmDict* dict = vmDictOf(dv);
    VmObject* att = dict->storage->attached;
    FormRecord* form = nullptr;
    if (!att) {
        const VmValue type = dictGetSysName(ctx, dict, SN_FormType);
        if (!vmIsInt(type) || vmIntOf(type) != 1) return E_rangecheck;
        float box[4], matrix[6];
        if (!formsNumbers(dictGetSysName(ctx, dict, SN_BBox), box, 4)) return E_typecheck;
        if (!formsNumbers(dictGetSysName(ctx, dict, SN_Matrix), matrix, 6)) return E_typecheck;
        const VmValue proc = dictGetSysName(ctx, dict, SN_PaintProc);
        // Besides a procedure, any heap object with the execute attribute is accepted as
        // PaintProc.
        if (!objIsProcedure(proc) && !(vmIsHeap(proc) && (vmObj(proc)->attrs & A_EXEC))) return E_typecheck;
        for (float v : box)
            if (!std::isfinite(v)) return E_rangecheck;
        FormsGlobals* g = formsGlobals(ctx);
        if (!g) return E_VMerror;
        form = static_cast<FormRecord*>(memAllocZero(ctx, sizeof(FormRecord)));
        if (!form) return E_VMerror;
        form->h.refs = 1;
        form->h.type = VT_FORM;
        form->id = ++g->formIds;
        formPdfObject(proc, form);
        std::memcpy(form->matrix, matrix, sizeof matrix);
        formsNormaliseBox(box, form->bbox);
        form->dict = dv;
        // Done while the dictionary can still be written and before the record is attached, so a
        // failure can simply free the record.
        if (int e = dictPutSysName(ctx, dict, SN_Implementation, VM_TRUE)) {
            memFree(ctx, form);
            return e;
        }
        dict->storage->attached = &form->h;
        // The record holds copies of the matrix and box, so a later change to the dictionary would
        // go unnoticed. Write access is taken from both the dictionary object and its storage.
        dict->h.attrs &= ~uint32_t(A_WRITE);
        dict->storage->attr &= ~uint8_t(A_WRITE);
    } else {
        // The same slot can hold another kind of record, which must not be read as a form.
        if (att->type != VT_FORM) return E_typecheck;
        form = reinterpret_cast<FormRecord*>(att);
    }
    const int r = formExecute(ctx, form);
    // The operand is popped on success alone; after an error it is still on the stack.
    if (r == 0 || r == VM_PUSHED) {
        // The frames hold their own reference to the dictionary.
        vmPop(ctx, 1);
        return r;
    }
    return r;
}
