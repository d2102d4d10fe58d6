// Form XObjects: the form dictionary execform takes (made once per form and
// kept by the file, so that the interpreter's form record and cache follow
// the form from use to use), and the form frame of Do: through execform, or,
// with DisablePDFFormCache, under a gsave with the form's clip of its own.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "graphics.h"
#include "pdfforms.h"

namespace {

void drop(VmContext* ctx, VmValue& v) {
    if (vmIsHeap(v)) objRelease(ctx, v);
    v = VM_NULL;
}

VmValue key(VmContext* ctx, const char* text) { return nameFromCString(ctx, text); }

// The stream a prepared form's PaintProc runs.
VmPdfStream* paintProcStream(VmContext* ctx, VmValue form) {
    const VmValue proc = dictGetSysName(ctx, vmDictOf(form), SN_PaintProc);
    if (!vmIsType(proc, VT_ARRAY) || vmArr(proc)->h.length < 3) return nullptr;
    const VmValue s = objArrayGet(vmArr(proc), 2);
    return pdfIsStream(s) ? pdfStreamOf(s) : nullptr;
}

int put(VmContext* ctx, VmDict* d, int sysName, VmValue v) {
    const int e = dictPut(ctx, d, nameSystem(ctx, sysName), v);
    if (e && vmIsHeap(v)) objRelease(ctx, v);
    return e;
}

VmValue buildForm(VmContext* ctx, PdfFile* pf, VmValue stream) {
    VmDict* sd = vmDictOf(pdfStreamOf(stream)->dict);
    VmValue group = pdfDictGetResolved(ctx, pf, sd, SN_Group);
    if (vmIsCode(group)) return group;
    if (pdfAbsent(group)) group = VM_NULL;
    const VmValue res = pdfDictGetResolved(ctx, pf, sd, SN_Resources);
    if (vmIsCode(res)) {
        drop(ctx, group);
        return res;
    }
    // The procedure is called with the form dictionary on the operand stack, which its pop removes.
    const VmValue proc =
        pdfMakeExecProc(ctx, pf, stream, vmIsType(res, VT_DICT) ? res : VM_NULL, vmIsType(group, VT_DICT) ? group : VM_NULL, 1);
    drop(ctx, group);
    if (vmIsHeap(res)) objRelease(ctx, res);
    if (vmIsCode(proc)) return proc;
    VmDictStorage* st = sd->storage;
    VmDict* d = vmNewDict(ctx, int64_t(st->count) + 4, vmAllocGlobal(ctx));
    if (!d) {
        objRelease(ctx, proc);
        return VmValue(E_VMerror);
    }
    int e = 0;
    for (uint32_t i = 0; !e && i < st->capacity; ++i) {
        const VmValue k = st->keys[i];
        if (!k || k == VM_EMPTY || k == VM_NULL) continue;
        const VmValue v = st->values[i];
        if (vmIsHeap(v)) objAddRef(v);
        e = dictPut(ctx, d, k, v);
        if (e && vmIsHeap(v)) objRelease(ctx, v);
    }
    if (!e) e = put(ctx, d, SN_PaintProc, proc);
    else objRelease(ctx, proc);
    if (!e) e = put(ctx, d, SN_FormType, vmInt(1));
    // BBox and Matrix with their elements resolved; the form frame checks them.
    for (int name : {SN_BBox, SN_Matrix}) {
        if (e) break;
        const VmValue raw = dictGetSysName(ctx, sd, name);
        VmValue v = raw == VM_EMPTY ? VM_EMPTY : pdfDeepResolve(ctx, pf, raw);
        if (vmIsCode(v)) {
            e = int(v);
            break;
        }
        if (pdfAbsent(v) && name == SN_Matrix) {
            drop(ctx, v);
            const float identity[6] = {1, 0, 0, 1, 0, 0};
            v = pdfMatrixArray(ctx, identity);
            if (vmIsCode(v)) {
                e = int(v);
                break;
            }
        }
        if (v != VM_EMPTY) e = put(ctx, d, name, v);
    }
    if (e) {
        objRelease(ctx, vmVal(d));
        return VmValue(e);
    }
    return vmVal(d);
}

// --- The form frame ------------------------------------------------------------------------------

enum : int32_t { FS_GSAVE = 0, FS_CLIP = 1, FS_PAINT = 2, FS_RESTORE = 3, FS_CONTROL = 4, FS_DONE = 5,
                 FS_EXECFORM = 8, FS_EXECFORM_END = 9 };

struct FormFrame {
    int32_t state;
    uint32_t flags;  // non-zero: the frame ends with control 0x10702 instead of the restore
    VmValue form;    // counted
    VmValue work;    // counted: a procedure handed to the loop
    PdfContentState* cs;
    float baseMatrix[6];  // the content state's, while the form's replaces it
    uint8_t saved, marked, baseSet, spare;
};

void setMarks(PdfContentState* cs, bool on) {
    for (PdfColour* c : {&cs->gs.fill, &cs->gs.stroke}) {
        if (on) c->record.family |= PDFC_INHERITED;
        else c->record.family &= ~PDFC_INHERITED;
    }
}

// The form matrix (the form's /Matrix under the current matrix) becomes the
// matrix patterns inside the form are placed by.
int setBase(VmContext* ctx, FormFrame* d, const float* matrix) {
    std::memcpy(d->baseMatrix, d->cs->baseMatrix, sizeof d->baseMatrix);
    gsMatrixMultiply(d->cs->baseMatrix, matrix, gsCurrent(ctx)->sp.dm);
    d->baseSet = 1;
    return 0;
}

void restoreBase(FormFrame* d) {
    if (!d->baseSet) return;
    std::memcpy(d->cs->baseMatrix, d->baseMatrix, sizeof d->baseMatrix);
    d->baseSet = 0;
}

int formControl(VmFrame* f, int code) {
    if (code == 2) return 1;
    auto* d = vmFrameDataAs<FormFrame>(f);
    VmContext* ctx = f->ctx;
    if (d->marked) setMarks(d->cs, false);
    d->marked = 0;
    restoreBase(d);
    if (d->saved) {
        d->saved = 0;
        gsUnwindTo(ctx, nullptr, GSK_REPLAY1);
    }
    drop(ctx, d->form);
    drop(ctx, d->work);
    return 0;
}

// llx lly urx ury of /BBox and the six numbers of /Matrix, or typecheck.
int boxAndMatrix(VmContext* ctx, VmValue form, float* box, float* matrix) {
    VmDict* fd = vmDictOf(form);
    float b[4];
    if (!objArrayToFloats(dictGetSysName(ctx, fd, SN_BBox), b, 4)) return E_typecheck;
    if (!objArrayToFloats(dictGetSysName(ctx, fd, SN_Matrix), matrix, 6)) return E_typecheck;
    for (int i = 0; i < 6; ++i)
        if (!std::isfinite(matrix[i]) || (i < 4 && !std::isfinite(b[i]))) return E_typecheck;
    box[0] = std::fmin(b[0], b[2]);
    box[1] = std::fmin(b[1], b[3]);
    box[2] = std::fmax(b[0], b[2]);
    box[3] = std::fmax(b[1], b[3]);
    return 0;
}

void num(std::string& text, double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.9g ", v);
    text += b;
}

VmValue formStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<FormFrame>(f);
    for (;;) {
        switch (d->state) {
        case FS_GSAVE: {
            d->state = FS_CLIP;
            if (const int e = gsSave(ctx)) return VmValue(e);
            // The form level: the restore at the end finds it whatever the form left saved.
            GsState* gs = gsCurrent(ctx);
            if (gs->saved && !gsIsClipEntry(gs->saved)) static_cast<GsState*>(gs->saved)->saveKind = GSK_REPLAY1;
            d->saved = 1;
            break;
        }
        case FS_CLIP: {
            d->state = FS_PAINT;
            float box[4], m[6];
            if (const int e = boxAndMatrix(ctx, d->form, box, m)) return VmValue(e);
            setBase(ctx, d, m);
            std::string text = "newpath [";
            for (float v : m) num(text, v);
            text += "] concat ";
            for (float v : {box[0], box[1], box[2] - box[0], box[3] - box[1]}) num(text, v);
            text += "rectclip";
            return pdfKeep(ctx, d->work, pdfProcText(ctx, text.c_str()));
        }
        case FS_PAINT: {
            d->state = d->flags ? FS_CONTROL : FS_RESTORE;
            // The PaintProc's final pop takes the dictionary off again.
            if (const int e = vmPushRef(ctx, d->form)) return VmValue(e);
            return dictGetSysName(ctx, vmDictOf(d->form), SN_PaintProc);
        }
        case FS_RESTORE: {
            d->state = FS_DONE;
            restoreBase(d);
            d->saved = 0;
            const int r = gsUnwindTo(ctx, nullptr, GSK_REPLAY1);
            if (r && r != VM_NOTHANDLED) return VmValue(r);
            break;
        }
        case FS_CONTROL: {
            d->state = FS_DONE;
            restoreBase(d);
            if (const int e = pdfControl(ctx, 0x10702, nullptr, 0)) return VmValue(e);
            break;
        }
        case FS_EXECFORM: {
            d->state = FS_EXECFORM_END;
            float box[4], m[6];
            if (const int e = boxAndMatrix(ctx, d->form, box, m)) return VmValue(e);
            setBase(ctx, d, m);
            setMarks(d->cs, true);
            d->marked = 1;
            if (const int e = vmPushRef(ctx, d->form)) return VmValue(e);
            return pdfKeep(ctx, d->work, pdfProcedure(ctx, {pdfExecName(ctx, SN_execform)}));
        }
        case FS_EXECFORM_END:
            d->state = FS_DONE;
            setMarks(d->cs, false);
            d->marked = 0;
            restoreBase(d);
            break;
        default: return 0;
        }
    }
}

// Whether a form may outlive the page: it and everything it holds is in global memory.
bool keepable(VmContext* ctx, VmValue form) {
    if (!vmStorableInGlobal(form)) return false;
    VmDictStorage* st = vmDictOf(form)->storage;
    for (uint32_t i = 0; i < st->capacity; ++i)
        if (st->keys[i] && !vmStorableInGlobal(st->values[i])) return false;
    const VmValue proc = dictGetSysName(ctx, vmDictOf(form), SN_PaintProc);
    if (!vmIsType(proc, VT_ARRAY)) return false;
    for (int32_t i = 0; i < vmArr(proc)->h.length; ++i)
        if (!vmStorableInGlobal(objArrayGet(vmArr(proc), i))) return false;
    return true;
}

bool encapsulatedReused(VmContext* ctx, VmDict* dict) {
    const char* v = std::getenv("QV_REUSE_ENCAPSULATED_GROUPS");
    return v && dictGet(ctx, dict, key(ctx, "GTS_Encapsulated")) != VM_EMPTY;
}

}  // namespace

VmValue pdfPrepareForm(VmContext* ctx, PdfContentState* cs, VmValue stream) {
    PdfFile* pf = pdfStateFile(cs);
    const VmPdfStream* s = pdfStreamOf(stream);
    for (VmValue kept : {pf->forms, pf->localForms}) {
        if (!vmIsType(kept, VT_DICT) || s->objNum <= 0) continue;
        const VmValue hit = dictGet(ctx, vmDictOf(kept), vmInt(s->objNum));
        if (vmIsType(hit, VT_DICT)) {
            const VmPdfStream* ps = paintProcStream(ctx, hit);
            if (ps && ps->gen == s->gen) {
                objAddRef(hit);
                return hit;
            }
        }
    }
    // Made where the stream lives, so that the file may keep it across pages.
    const bool global = (vmObj(pdfStreamOf(stream)->dict)->attrs & A_GLOBAL) != 0;
    const int was = pdfSetVMGlobal(ctx, global || ctx->allocMode);
    const VmValue form = buildForm(ctx, pf, stream);
    if (!vmIsCode(form) && s->objNum > 0 && keepable(ctx, form) && vmIsType(pf->forms, VT_DICT)) {
        objAddRef(form);
        if (dictPut(ctx, vmDictOf(pf->forms), vmInt(s->objNum), form)) objRelease(ctx, form);
    } else if (!vmIsCode(form) && s->objNum > 0 && vmIsType(pf->localForms, VT_DICT)) {
        // Kept for the later uses of this page: the restore at its end takes
        // the entry out with the form (and the form's record and cached list).
        objAddRef(form);
        if (dictPut(ctx, vmDictOf(pf->localForms), vmInt(s->objNum), form)) objRelease(ctx, form);
    }
    pdfSetVMGlobal(ctx, was);
    return form;
}

int pdfFormDispatch(VmContext* ctx, PdfContentState* cs, VmValue stream, VmValue* run) {
    *run = 0;
    PdfFile* pf = pdfStateFile(cs);
    VmDict* sd = vmDictOf(pdfStreamOf(stream)->dict);
    VmValue group = pdfDictGetResolved(ctx, pf, sd, SN_Group);
    if (vmIsCode(group)) return int(group);
    const bool hasGroup = !pdfAbsent(group);
    const bool isDict = vmIsType(group, VT_DICT);
    drop(ctx, group);
    if (hasGroup && !isDict) return E_typecheck;
    const VmValue form = pdfPrepareForm(ctx, cs, stream);
    if (vmIsCode(form)) return int(form);
    if (hasGroup && !encapsulatedReused(ctx, sd)) {
        // The group is begun by the PaintProc's PDFexec, which takes the form's Matrix and BBox.
        const int e = vmPush(ctx, form);  // the reference goes to the stack; the PaintProc pops it
        if (e) {
            objRelease(ctx, form);
            return e;
        }
        const VmValue proc = dictGetSysName(ctx, vmDictOf(form), SN_PaintProc);
        objAddRef(proc);
        cs->flags |= PCS_TAKEMATRIX;
        *run = proc;
        return 0;
    }
    VmFrame* f = vmPushFrameNamed(ctx, formStep, formControl, 0, SN_at_PDFopexec, sizeof(FormFrame));
    if (vmFrameFailed(f)) {
        objRelease(ctx, form);
        return vmFrameCode(f);
    }
    auto* d = vmFrameDataAs<FormFrame>(f);
    d->state = pdfParamOn(ctx, "DisablePDFFormCache") ? FS_GSAVE : FS_EXECFORM;
    d->form = form;
    d->work = VM_NULL;
    d->cs = cs;
    return VM_PUSHED;
}
