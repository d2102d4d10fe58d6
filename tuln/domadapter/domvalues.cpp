// SDK values onto the operand stack, and the blend-mode numbering.
#include "domadapter.h"
#include "kplerror.h"
#include "vmcore.h"

namespace KPL {

int domPushReal(VmContext* ctx, double x) {
    if (ctx->top >= ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    VmValue v = 0;
    if (vmMakeReal(ctx, float(x), &v) != 0) return E_VMerror;
    if (vmPush(ctx, v) != 0) {
        objRelease(ctx, v);
        return E_stackoverflow;
    }
    return 0;
}

int domPushReals(VmContext* ctx, const float* values, int count) {
    if (count <= 0 || !values) return 0;
    for (int i = 0; i < count; ++i)
        if (const int e = domPushReal(ctx, values[i])) return e;
    return 0;
}

int domPushMatrix(VmContext* ctx, const double matrix[6]) {
    float m[6];
    for (int i = 0; i < 6; ++i) m[i] = float(matrix[i]);
    return domPushReals(ctx, m, 6);
}

namespace {

template <typename T, typename Make>
VmValue makeArray(VmContext* ctx, int count, const T* values, const char* function, const char* failure, Make make) {
    if (count <= 0 || !values) {
        reportWarningMessage(function, "No numbers for which to make an array!");
        return VM_NULL;
    }
    VmArray* a = vmNewArray(ctx, count, 0);
    if (!a) {
        reportWarningMessage(function, failure);
        return VM_NULL;
    }
    for (int i = 0; i < count; ++i) {
        VmValue v = 0;
        if (make(values[i], &v) != 0) {
            reportWarningMessage(function, failure);
            objRelease(ctx, vmVal(a));
            return VM_NULL;
        }
        a->elems[i] = v;
    }
    return vmVal(a);
}

}  // namespace

VmValue domMakeIntArray(VmContext* ctx, int count, const int32_t* values) {
    return makeArray(ctx, count, values, "KPL::domMakeIntArray", "Could not make ints array!",
                     [ctx](int32_t x, VmValue* v) { return vmMakeInteger(ctx, x, v); });
}

VmValue domMakeRealArray(VmContext* ctx, int count, const float* values) {
    return makeArray(ctx, count, values, "KPL::domMakeRealArray", "Could not make real array!",
                     [ctx](float x, VmValue* v) { return vmMakeReal(ctx, x, v); });
}

int domConvertBlendMode(int domBlendMode) {
    // DOM numbering from 1 (Normal) to 16 (Luminosity).
    static constexpr int kTable[17] = {-1, 0, 1, 2, 10, 11, 9, 6, 7, 4, 5, 3, 8, 13, 14, 15, 12};
    if (domBlendMode >= 1 && domBlendMode <= 16) return kTable[domBlendMode];
    reportWarningMessage("KPL::domConvertBlendMode", "Unknown blend mode! Using Normal...");
    return 0;
}

}  // namespace KPL
