// The filter operator:
//   source [dict] name filter
//   source [dict] count string /SubFileDecode filter
// A ReusableStreamDecode filter reads its whole source before the operator
// is done; that reading runs in a frame, so that it can wait for input.
#include "filterimpl.h"

namespace {

// State of the loading frame: one counted reference to the file, given back by loadControl.
struct LoadData {
    VmValue file;
};

// Can be stepped again after a wait, because the progress is kept in the file's store and not in
// the frame.
VmValue loadStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<LoadData>(f);
    VmFrame* before = ctx->topFrame;
    const int r = filterReusableLoad(ctx, vmFileOf(d->file));
    if (r == 1) return 0;
    // A procedure source pushes its own frame when it is peeked, which shows as a changed
    // topFrame, and that frame has to run first. With no new frame the wait is for input.
    if (r == 0) return VmValue(ctx->topFrame != before ? VM_PUSHED : C_input_wait);
    return VmValue(r);
}

int loadControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<LoadData>(f);
    if (code == 2) return vmPredatesSave(f->ctx, d->file);
    // The field is cleared before the release, so a repeated call cannot give the same reference
    // back twice.
    if (code == 0 || code == 1) {
        const VmValue file = d->file;
        d->file = 0;
        objRelease(f->ctx, file);
    }
    return 1;
}

bool isIntegerValue(VmValue v) { return vmIsInteger(v); }

}  // namespace

int opFilter(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue nameArg = vmArg(ctx, 0);
    if (!vmIsName(nameArg)) return E_typecheck;
    const int idx = nameSystemIndex(ctx, vmLiteral(nameArg));
    const FilterKind* kind = filterKindOf(idx);
    if (!kind) return E_undefined;
    // For source, dict, name it goes from 1 to 2: the source is vmArg 2 and 3 operands are popped.
    // With count and string too it goes from 3 to 4, and 5 are popped.
    int used = 1;  // operands above the source
    const uint8_t* endText = nullptr;
    int32_t endLength = 0;
    int64_t count = 0;
    bool subFileOperands = false;
    if (kind->canonical == SN_SubFileDecode && vmHas(ctx, 3) && vmIsType(vmArg(ctx, 1), VT_STRING) &&
        isIntegerValue(vmArg(ctx, 2))) {
        VmString* str = vmStr(vmArg(ctx, 1));
        if (!(str->h.attrs & A_READ)) return E_invalidaccess;
        endText = str->chars;
        endLength = str->h.length;
        count = vmIntValue(vmArg(ctx, 2));
        if (count < 0) return E_rangecheck;
        subFileOperands = true;
        used = 3;
    }
    VmDict* params = nullptr;
    // A dictionary is taken as parameters only when another operand lies below it; otherwise it is
    // itself treated as the source.
    if (vmHas(ctx, used + 2) && vmIsType(vmArg(ctx, used), VT_DICT)) {
        if (const int e = filterParamDict(vmArg(ctx, used), &params)) return e;
        used++;
    }
    if (!vmHas(ctx, used + 1)) return E_stackunderflow;
    const VmValue source = vmArg(ctx, used);
    bool closeSource;
    if (const int e = filterParamBool(ctx, params, SN_CloseSource, false, &closeSource)) return e;
    closeSource = closeSource && vmIsType(source, VT_FILE);

    const VmValue src = filterSourceFile(ctx, source);
    if (vmIsCode(src)) return int(src);
    // The makers take over src and release it when their own checks fail, so the error return
    // below does not.
    VmValue result;
    if (subFileOperands)
        result = filterSubFileOver(ctx, src, endText, endLength, count, closeSource);
    else if (kind->canonical == SN_ReusableStreamDecode)
        result = filterMakeReusableDeferred(ctx, src, params, closeSource);
    else
        result = kind->make(ctx, src, params, closeSource, kind->canonical);
    if (vmIsCode(result)) return int(result);

    vmPop(ctx, used + 1);
    if (const int e = vmPush(ctx, result)) {
        objRelease(ctx, result);
        return e;
    }
    if (!filterIsReusableLoading(vmFileOf(result))) return 0;
    VmFrame* f = vmPushFrameNamed(ctx, loadStep, loadControl, 0, SN_at_filter, sizeof(LoadData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    // The operand stack owns the first reference; the frame takes a second, so the file outlives a
    // pop during the load.
    objAddRef(result);
    vmFrameDataAs<LoadData>(f)->file = result;
    return VM_PUSHED;
}
