// SDK values onto the operand stack, and the blend-mode numbering.
#include "domadapter.h"
#include "kplerror.h"
#include "pdfobjects.h"
#include "vmcore.h"

namespace KPL {

// Narrows to float, the interpreter's real. Room is made before the value is created; if the push
// still fails, the value is released because the stack never took it.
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

// No values count as success. On an error the numbers already pushed stay on the stack, and the
// caller passes the error on.
int domPushReals(VmContext* ctx, const float* values, int count) {
    if (count <= 0 || !values) return 0;
    for (int i = 0; i < count; ++i)
        if (const int e = domPushReal(ctx, values[i])) return e;
    return 0;
}

// Keeps the order xx, xy, yx, yy, dx, dy. A double beyond float's range, such as 1e40, becomes
// infinite.
int domPushMatrix(VmContext* ctx, const double matrix[6]) {
    float m[6];
    for (int i = 0; i < 6; ++i) m[i] = float(matrix[i]);
    return domPushReals(ctx, m, 6);
}

namespace {

// Common body of the two array makers; make turns one number into a value and answers nonzero on
// failure. Every failure warns under the caller's name and gives VM_NULL, so callers need no
// message of their own.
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
            // Gives up the half-filled array, so that no partly converted result gets out.
            objRelease(ctx, vmVal(a));
            return VM_NULL;
        }
        a->elems[i] = v;
    }
    return vmVal(a);
}

}  // namespace

// Integers outside the immediate range, such as 2147483647, need a boxed value, so making an
// element can fail even after the array exists.
VmValue domMakeIntArray(VmContext* ctx, int count, const int32_t* values) {
    return makeArray(ctx, count, values, "KPL::domMakeIntArray", "Could not make ints array!",
                     [ctx](int32_t x, VmValue* v) { return vmMakeInteger(ctx, x, v); });
}

VmValue domMakeRealArray(VmContext* ctx, int count, const float* values) {
    return makeArray(ctx, count, values, "KPL::domMakeRealArray", "Could not make real array!",
                     [ctx](float x, VmValue* v) { return vmMakeReal(ctx, x, v); });
}

// The DOM mode is the index: 4 gives 10 and 16 gives 12. Entry 0 only fills the place before the
// first mode and is never returned, as the range check starts at 1.
int domConvertBlendMode(int domBlendMode) {
    // DOM numbering from 1 (Normal) to 16 (Luminosity).
    static constexpr int kTable[17] = {-1, 0, 1, 2, 10, 11, 9, 6, 7, 4, 5, 3, 8, 13, 14, 15, 12};
    if (domBlendMode >= 1 && domBlendMode <= 16) return kTable[domBlendMode];
    reportWarningMessage("KPL::domConvertBlendMode", "Unknown blend mode! Using Normal...");
    return 0;
}

}  // namespace KPL

namespace KPL {

namespace {

// Nested data-source arrays are bounded: a file may nest them past any use,
// or an array may hold itself.
constexpr int kMaxPSArrayDepth = 64;
// Counts the elements of all nested arrays together, 4194304 in one conversion. Depth alone would
// not do: an array holding itself twice doubles the work at each level.
constexpr int64_t kMaxPSArrayElements = int64_t(1) << 22;

// Converts an array and, by recursion, the arrays in it, all drawing on the same budget. An array
// that holds just itself is made at depths 0 to 64; the call at depth 65 is refused and its place
// becomes 0.
VmValue allocArray(VmContext* ctx, const TulnOrvo::IPDFArray& array, int depth, int64_t* budget) {
    const uint32_t n = array.getSize();
    // Checked before anything is taken or allocated, so a refused array costs no budget.
    if (depth > kMaxPSArrayDepth || int64_t(n) > *budget) return VM_NULL;
    *budget -= n;
    VmArray* a = vmNewArray(ctx, n, 0);
    if (!a) return VM_NULL;
    for (uint32_t i = 0; i < n; ++i) {
        const KPL::shared_ptr<TulnOrvo::IPDFObject> e = array.get(i);
        VmValue v = vmInt(0);
        // A null element gets a kind that matches no branch and so ends as 0 with the warning.
        const int kind = e ? int(e->getType()) : -1;
        if (kind == TulnOrvo::ePDFInteger) {
            int32_t x = 0;
            e->getInt(x);
            if (vmMakeInteger(ctx, x, &v) != 0) v = vmInt(0);
        } else if (kind == TulnOrvo::ePDFReal) {
            double x = 0;
            e->getDouble(x);
            if (vmMakeReal(ctx, float(x), &v) != 0) v = vmInt(0);
        } else if (kind == TulnOrvo::ePDFArray) {
            v = allocArray(ctx, static_cast<const TulnOrvo::IPDFArray&>(*e), depth + 1, budget);
            // A nested array that is refused or can't be allocated costs just its own place; the
            // arrays around it are still completed.
            if (v == VM_NULL) v = vmInt(0);
        } else {
            reportWarningMessage("KPL::domAllocPSArray", "Unsupported PS object type");
        }
        a->elems[i] = v;
    }
    return vmVal(a);
}

}  // namespace

// Each call starts with a full budget. VM_NULL comes back only when the outermost array itself
// can't be made.
VmValue domAllocPSArray(VmContext* ctx, const TulnOrvo::IPDFArray& array) {
    int64_t budget = kMaxPSArrayElements;
    return allocArray(ctx, array, 0, &budget);
}

// Creates the value first and pushes it once at the end, so a failed conversion leaves the
// operands as they were. Null and unsupported kinds have different errors: rangecheck and
// typecheck.
int domPushPSObject(VmContext* ctx, const TulnOrvo::IPDFObject* object) {
    if (!object) return E_rangecheck;
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    VmValue v = VM_NULL;
    switch (object->getType()) {
    case TulnOrvo::ePDFInteger: {
        int32_t x = 0;
        object->getInt(x);
        if (vmMakeInteger(ctx, x, &v) != 0) return E_VMerror;
        break;
    }
    case TulnOrvo::ePDFReal: {
        double x = 0;
        object->getDouble(x);
        if (vmMakeReal(ctx, float(x), &v) != 0) return E_VMerror;
        break;
    }
    case TulnOrvo::ePDFString: {
        // The string is taken with its length, so zero bytes inside it survive.
        const auto& bytes = static_cast<const TulnOrvo::IPDFString*>(object)->getStringRef();
        VmString* s = vmNewStringFrom(ctx, bytes.data(), bytes.size(), 0);
        if (!s) return E_VMerror;
        v = vmVal(s);
        break;
    }
    case TulnOrvo::ePDFArray:
        v = domAllocPSArray(ctx, *static_cast<const TulnOrvo::IPDFArray*>(object));
        if (v == VM_NULL) return E_VMerror;
        break;
    default:
        reportWarningMessage("KPL::domPushPSObject", "Unimplemented support for pushing this type of PS object");
        return E_typecheck;
    }
    if (vmPush(ctx, v) != 0) {
        // The stack did not take the value, so its reference is still held here.
        objRelease(ctx, v);
        return E_stackoverflow;
    }
    return 0;
}

}  // namespace KPL
