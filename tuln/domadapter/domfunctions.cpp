// DOM functions as PostScript function dictionaries (FunctionType 0, 2, 3, 4;
// an array of dictionaries for a grouping function), as procedures that run
// them, and as table-lookup procedures for 8-bit one-input samples. Built
// dictionaries are kept in userdict's /FNHashMap under the function's
// structural hash, so equal functions share one.
#include <cmath>
#include <cstdio>
#include <vector>

#include "domfunction.h"
#include "dompaint.h"
#include "kplerror.h"
#include "kplstream.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace KPL {

namespace {

// True means that n pushes will fit. The stack is grown only if the present limit is too low, so
// callers can ask each time.
bool stackRoom(VmContext* ctx, uint32_t n) {
    return ctx->top + n <= ctx->limit || vmGrowOperandStack(ctx, n);
}

// Serves the places where a count of 0 is legal, so that domMakeRealArray is called there with
// positive counts only. Gives VM_NULL when the allocation fails, which putOwned takes as an error.
VmValue emptyArray(VmContext* ctx) {
    VmArray* a = vmNewArray(ctx, 0, 0);
    return a ? vmVal(a) : VM_NULL;
}

// The function map in userdict, made on first use; null (after a warning) when it cannot be had.
VmDict* functionMap(VmContext* ctx) {
    const char* where = "KPL::domLookupFunctionMap";
    const VmValue user = dictStackLookupSysName(ctx, SN_userdict);
    if (!vmIsType(user, VT_DICT)) {
        reportWarningMessage(where, "Could not load userdict!");
        return nullptr;
    }
    VmDict* u = reinterpret_cast<VmDict*>(vmObj(user));
    const VmValue map = dictGetSysName(ctx, u, SN_FNHashMap);
    if (map == VM_EMPTY) {
        VmDict* d = vmNewDict(ctx, 20, 0);
        if (!d) {
            reportWarningMessage(where, "Function map could not be created!!");
            return nullptr;
        }
        if (dictPutSysName(ctx, u, SN_FNHashMap, vmVal(d)) != 0) {
            objRelease(ctx, vmVal(d));
            reportWarningMessage(where, "Failed to define Function map!");
            return nullptr;
        }
        // The new dictionary's only reference went to userdict with the store above. Callers
        // borrow the result on both paths and must not release it.
        return d;
    }
    if (!vmIsType(map, VT_DICT)) {
        reportWarningMessage(where, "Could not load Function map!");
        return nullptr;
    }
    return reinterpret_cast<VmDict*>(vmObj(map));
}

// Stores v in the dictionary under a system name, taking over v's reference.
bool putOwned(VmContext* ctx, VmDict* d, int sysName, VmValue v) {
    // Null and error codes are refused here, so the result of a make function can be passed in
    // without a test of its own.
    if (v == VM_NULL || vmIsCode(v)) return false;
    if (dictPutSysName(ctx, d, sysName, v) != 0) {
        objRelease(ctx, v);
        return false;
    }
    return true;
}

// Takes over the reference in both outcomes: the stack owns it on success and it is released on
// failure. Callers must not touch the value again after an error.
int pushOwned(VmContext* ctx, VmValue v) {
    if (!stackRoom(ctx, 1)) {
        objRelease(ctx, v);
        return E_stackoverflow;
    }
    if (vmPush(ctx, v) != 0) {
        objRelease(ctx, v);
        return E_stackoverflow;
    }
    return 0;
}

// --- Step records -----------------------------------------------------------------------------

struct FunctionFetch {
    // Starts at 0 without being set by the functions that push this record, so they rely on zeroed
    // frame data.
    int32_t stage;
    IDOMFunction* function;  // counted
};

// Record for building the members of a stitching or grouping function one after another. For
// stitching, the array is also the Functions entry of the dictionary, so filling the array
// completes the dictionary. The record has a separate reference on each.
struct MembersFetch {
    int32_t stage;
    IDOMFunction* function;  // counted; stitching or grouping
    uint32_t index;
    uint32_t count;
    VmValue dict;   // counted; stitching only
    VmValue array;  // counted
};

// Shared by functionFetchStep and equivFetchStep, which use the same record. The function is the
// only thing it owns; built dictionaries live on the operand stack.
int functionFetchCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;  // a restore check: the record stays
    auto* r = vmFrameDataAs<FunctionFetch>(f);
    if (r->function) r->function->release();
    r->function = nullptr;
    return 1;
}

int membersCleanup(VmFrame* f, int reason) {
    if (reason == 2) return 1;
    auto* r = vmFrameDataAs<MembersFetch>(f);
    if (r->function) r->function->release();
    r->function = nullptr;
    // A grouping record has no dictionary, so the test skips its null value. On success the
    // finished object has a second reference on the stack and outlives the frame.
    if (vmIsHeap(r->dict)) objRelease(f->ctx, r->dict);
    if (vmIsHeap(r->array)) objRelease(f->ctx, r->array);
    r->dict = r->array = VM_NULL;
    return 1;
}

// Each builder either leaves its result on the operand stack and returns 0, or returns VM_PUSHED
// and leaves it there once its own step has run. functionFetchStep depends on finding it on top in
// both cases.
int buildForType(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    switch (fn->getFunctionType()) {
    case eDOMSampledFunction: return domPushDictForType0Function(ctx, fn);
    case eDOMExponentialFunction: return domPushDictForType2Function(ctx, fn);
    case eDOMStitchingFunction: return domPushDictForType3Function(ctx, fn);
    case eDOMGroupingFunction: return domPushArrayForGroupingFunction(ctx, fn);
    case eDOMPostScriptCalculatorFunction: return domPushDictForType4Function(ctx, fn);
    default:
        reportWarningMessage("KPL::domPushDictForFunctionFetch", "Out of range function type!");
        return E_rangecheck;
    }
}

VmValue functionFetchStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<FunctionFetch>(f);
    const char* where = "KPL::domPushDictForFunctionFetch";
    switch (r->stage) {
    case 0: {
        // Stored before the build, because stitching and grouping functions push frames of their
        // own. The interpreter then comes back at stage 1, whereas a simple function falls through
        // to it directly.
        r->stage = 1;
        const shared_ptr<IDOMFunction> fn(r->function);
        int e = 0;
        if (const int g = domGuard(ctx, E_typecheck, [&] { e = buildForType(ctx, fn); return 0; })) return VmValue(g);
        // VM_PUSHED is not 0 either, so this line also gives way to a nested build. Storing the
        // result now would take whatever lies on the stack before the function is ready.
        if (e) return VmValue(e);
        [[fallthrough]];
    }
    case 1: {
        r->stage = 2;
        if (!vmHas(ctx, 1)) {
            reportWarningMessage(where, "Function not on stack!");
            return VmValue(E_stackunderflow);
        }
        const VmValue user = dictStackLookupSysName(ctx, SN_userdict);
        if (!vmIsType(user, VT_DICT)) {
            reportWarningMessage(where, "Could not load userdict!");
            return VmValue(E_undefined);
        }
        // The map is only looked up at this point; creating it is the work of functionMap, which
        // domPushDictForFunction calls before it pushes this step.
        const VmValue map = dictGetSysName(ctx, reinterpret_cast<VmDict*>(vmObj(user)), SN_FNHashMap);
        if (!vmIsType(map, VT_DICT)) {
            reportWarningMessage(where, "Could not get map dict!");
            return VmValue(E_undefined);
        }
        const VmValue key = domMakeFunctionKey(ctx, shared_ptr<IDOMFunction>(r->function));
        // A function without a hash has no key: its dictionary stays on the stack unstored.
        if (key == VM_EMPTY) return 0;
        // A key can also be an error code from making the name, and that code is passed on as the
        // result of the step.
        if (vmIsCode(key)) {
            reportWarningMessage(where, "Could not get function key!");
            return key;
        }
        const VmValue top = vmArg(ctx, 0);
        // The map needs a reference besides the one on the stack, since the dictionary stays there
        // as the result. If the store fails, the added one is taken back.
        if (vmIsHeap(top)) objAddRef(top);
        const int e = dictPut(ctx, reinterpret_cast<VmDict*>(vmObj(map)), key, top);
        if (e && vmIsHeap(top)) objRelease(ctx, top);
        return VmValue(e);
    }
    default:
        reportWarningMessage(where, "Undefined stage!");
        return VmValue(E_rangecheck);
    }
}

// Alternates between building a member at stage 0 and storing it at stage 1. For two members the
// stages run 0, 1, 0, 1, 2, with the index going from 0 to 2. Members may themselves be stitching
// functions, in which case nested frames run between the two stages.
VmValue membersStep(VmFrame* f, bool grouping) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<MembersFetch>(f);
    const char* where = grouping ? "KPL::domMakeGroupingFunctionArrayFetch" : "KPL::domMakeStitchingFunctionDictFetch";
    for (;;) {
        switch (r->stage) {
        case 0: {
            r->stage = 1;
            int e = 0;
            const int g = domGuard(ctx, grouping ? E_rangecheck : E_typecheck, [&] {
                shared_ptr<IDOMFunction> member;
                if (grouping)
                    member = dynamic_cast<IDOMGroupingFunction*>(r->function)->getFunction(r->index);
                else
                    member = dynamic_cast<IDOMStitchingFunction*>(r->function)->getFunction(r->index);
                e = domPushDictForFunction(ctx, member);
                return 0;
            });
            if (g) return VmValue(g);
            // Covers both errors and a member that still has to be built. A member found in the
            // function map is already on the stack, and the loop goes on without leaving.
            if (e) return VmValue(e);
            break;
        }
        case 1: {
            if (!vmHas(ctx, 1)) {
                reportWarningMessage(where, "Function not on stack!");
                return VmValue(E_stackunderflow);
            }
            VmArray* a = vmArr(r->array);
            if (r->index >= uint32_t(a->h.length)) return VmValue(E_rangecheck);
            // The slot's old value is released first, as the member replaces it. The stack pointer
            // is then lowered without a release, because the reference has moved and not ended.
            objRelease(ctx, a->elems[r->index]);
            a->elems[r->index] = vmArg(ctx, 0);  // the operand's reference moves into the array
            ctx->top--;
            ++r->index;
            // The index has already been raised, so it equals the count exactly after the last
            // member; a lower value goes back for the next one.
            r->stage = r->index >= r->count ? 2 : 0;
            break;
        }
        case 2: {
            const VmValue v = grouping ? r->array : r->dict;
            r->stage = 3;
            if (!stackRoom(ctx, 1)) return VmValue(E_stackoverflow);
            // The stack gets a reference of its own. The record's references are dropped by
            // membersCleanup when the frame ends.
            objAddRef(v);
            if (const int e = vmPush(ctx, v)) {
                objRelease(ctx, v);
                return VmValue(e);
            }
            return 0;
        }
        default:
            reportWarningMessage(where, "Undefined stage!");
            return VmValue(E_rangecheck);
        }
    }
}

// domPushStep is given a function that takes the frame alone, so the choice between the two kinds
// is fixed by these wrappers and not kept in the record.
VmValue stitchingStep(VmFrame* f) { return membersStep(f, false); }
VmValue groupingStep(VmFrame* f) { return membersStep(f, true); }

VmValue equivFetchStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* r = vmFrameDataAs<FunctionFetch>(f);
    const char* where = "KPL::domMakeEquivFunctionDictFetch";
    switch (r->stage) {
    case 0: {
        r->stage = 1;
        // A function already in the map leaves its dictionary at once and the step falls through.
        // Otherwise this returns, and stage 1 runs when the dictionary has been built.
        if (const int e = domPushDictForFunction(ctx, shared_ptr<IDOMFunction>(r->function))) return VmValue(e);
        [[fallthrough]];
    }
    case 1: {
        r->stage = 2;
        if (!vmHas(ctx, 1)) {
            reportWarningMessage(where, "Function not on stack!");
            return VmValue(E_stackunderflow);
        }
        VmArray* proc = vmNewArray(ctx, 2, 0);
        if (!proc) {
            reportWarningMessage(where, "Could not allocate proc!");
            return VmValue(E_VMerror);
        }
        // The procedure consists of the dictionary followed by the executable name execfunction,
        // so running it pushes the dictionary and then applies it to the input below.
        proc->elems[0] = vmArg(ctx, 0);  // the dictionary's reference moves into the procedure
        proc->elems[1] = nameSystem(ctx, SN_execfunction) | VM_EXECBIT;
        proc->h.attrs |= A_EXEC;
        // Overwrites the slot without a release, since the dictionary that was there is now owned
        // by the procedure.
        vmArg(ctx, 0) = vmVal(proc);
        return 0;
    }
    default:
        reportWarningMessage(where, "Undefined stage!");
        return VmValue(E_rangecheck);
    }
}

int pushMembersStep(VmContext* ctx, const shared_ptr<IDOMFunction>& fn, bool grouping, uint32_t count, VmValue dict,
                    VmValue array) {
    int error = 0;
    auto* r = static_cast<MembersFetch*>(domPushStep(ctx, grouping ? groupingStep : stitchingStep, membersCleanup,
                                                     sizeof(MembersFetch), &error));
    // On any failure the dictionary and the array still belong to the caller, which must release
    // them. After VM_PUSHED they belong to the record.
    if (!r) return error ? error : E_VMerror;
    // Copying the pointer adds a reference, and detaching the copy leaves that reference to the
    // record. The caller's own pointer is unaffected.
    r->function = shared_ptr<IDOMFunction>(fn).detach();
    r->count = count;
    r->dict = dict;
    r->array = array;
    return VM_PUSHED;
}

// Gives two numbers per input, low before high, in the flat layout of the Domain entry. Two inputs
// give four numbers, and no inputs give an empty list.
std::vector<float> domainOf(const IDOMFunction& fn) {
    std::vector<float> d;
    for (uint32_t i = 0; i < fn.getNumInputs(); ++i) {
        float lo = 0, hi = 0;
        fn.getDomain(i, lo, hi);
        d.push_back(lo);
        d.push_back(hi);
    }
    return d;
}

}  // namespace

VmValue domMakeFunctionKey(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    uint64_t hash = 0;
    // Without a hash there is no key, which callers must keep apart from an error code that the
    // name creation may return.
    if (!fn || !fn->computeHash(hash)) return VM_EMPTY;
    char text[20];
    // The key is the hash in lower-case hexadecimal without leading zeros, so 31 becomes "1f". At
    // most 16 digits and the terminator are written, which fits the 20 bytes.
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
    return nameFromCString(ctx, text);
}

int domDefineRealArray(VmContext* ctx, VmDict* dict, int sysName, int count, const float* values) {
    // A count of 0 stores an empty array and does not read the values, so the pointer may be null.
    // The Bounds of a stitching function with one member use this.
    const VmValue a = count > 0 ? domMakeRealArray(ctx, count, values) : emptyArray(ctx);
    if (!putOwned(ctx, dict, sysName, a)) {
        reportWarningMessage("KPL::domDefineRealArray", "Could not add real array to dict!");
        return E_undefined;
    }
    return 0;
}

int domDefineIntArray(VmContext* ctx, VmDict* dict, int sysName, int count, const int32_t* values) {
    // Unlike the real-number version, this has no separate path for a count of 0. putOwned
    // releases the array if the dictionary refuses it.
    if (!putOwned(ctx, dict, sysName, domMakeIntArray(ctx, count, values))) {
        reportWarningMessage("KPL::domDefineIntArray", "Could not add int array to dict!");
        return E_undefined;
    }
    return 0;
}

int domDefineCommonFunctionStuff(VmContext* ctx, VmDict* dict, const shared_ptr<IDOMFunction>& fn, int type) {
    const char* where = "KPL::domDefineCommonFunctionStuff";
    if (!dict) {
        reportWarningMessage(where, "Not a function dict!");
        return E_typecheck;
    }
    return domGuard(ctx, E_typecheck, [&] {
        if (dictPutSysName(ctx, dict, SN_FunctionType, vmInt(type)) != 0) return int(E_typecheck);
        const std::vector<float> domain = domainOf(*fn);
        // Only type 4 may go without a domain; for the other types an empty one is an error. A
        // type 4 function with no inputs gets an empty Domain array.
        if (domain.empty() && type != 4) {
            reportWarningMessage(where, "Could not get domain!");
            return int(E_typecheck);
        }
        if (domDefineRealArray(ctx, dict, SN_Domain, int(domain.size()), domain.data()) != 0) {
            reportWarningMessage(where, "Could not define domain!");
            return int(E_typecheck);
        }
        std::vector<float> range;
        bool any = false;
        for (uint32_t i = 0; i < fn->getNumOutputs(); ++i) {
            float lo = 0, hi = 1;
            // An output without a range counts as 0 to 1, to keep the pairs aligned. If the first
            // of two outputs has -1 to 1 and the second has none, Range becomes -1, 1, 0, 1.
            if (fn->getRange(i, lo, hi))
                any = true;
            else
                lo = 0, hi = 1;
            range.push_back(lo);
            range.push_back(hi);
        }
        // If no output has a range the entry is left out, except for type 4, where it is written
        // with the default pairs.
        if ((type == 4 || any) && domDefineRealArray(ctx, dict, SN_Range, int(range.size()), range.data()) != 0) {
            reportWarningMessage(where, "Could not define range!");
            return int(E_typecheck);
        }
        return 0;
    });
}

// Returns 0 when the function's dictionary is on the stack at once, and VM_PUSHED when it will be
// there after the pushed step. Callers must handle both, since the outcome depends on whether an
// equal function was built before.
int domPushDictForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushDictForFunction";
    if (!fn) {
        reportWarningMessage(where, "Null function!");
        return E_typecheck;
    }
    if (!stackRoom(ctx, 1)) return E_stackoverflow;
    VmValue key = VM_EMPTY;
    if (const int e = domGuard(ctx, E_typecheck, [&] { key = domMakeFunctionKey(ctx, fn); return 0; })) return e;
    // Having no key does not stop the function from being built; it only means that no existing
    // dictionary can be looked up for it.
    if (key == VM_EMPTY || vmIsCode(key)) {
        reportWarningMessage(where, "Could not make Function lookup key for function!");
    } else if (VmDict* map = functionMap(ctx)) {
        const VmValue v = dictGet(ctx, map, key);
        if (v != VM_EMPTY) {
            // The map keeps its entry, so the stack needs a reference of its own; pushOwned gives
            // it back if the push fails.
            if (vmIsHeap(v)) objAddRef(v);
            return pushOwned(ctx, v);
        }
    }
    int error = 0;
    auto* r = static_cast<FunctionFetch*>(
        domPushStep(ctx, functionFetchStep, functionFetchCleanup, sizeof(FunctionFetch), &error));
    if (!r) return error ? error : E_VMerror;
    r->function = shared_ptr<IDOMFunction>(fn).detach();
    return VM_PUSHED;
}

int domPushDictForType0Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushDictForType0Function";
    auto* s = dynamic_cast<IDOMSampledFunction*>(fn.get());
    if (!s) {
        reportWarningMessage(where, "Not a sampled function?");
        return E_typecheck;
    }
    VmDict* d = vmNewDict(ctx, 9, 0);
    if (!d) {
        reportWarningMessage(where, "Could not allocate function dict!");
        return E_typecheck;
    }
    const VmValue dv = vmVal(d);
    // Gives back the only reference to the unfinished dictionary, along with whatever was stored
    // in it so far. It must not be used once the dictionary has been handed to the stack.
    auto fail = [&](const char* text, int code = E_typecheck) {
        if (text) reportWarningMessage(where, text);
        objRelease(ctx, dv);
        return code;
    };
    if (domDefineCommonFunctionStuff(ctx, d, fn, 0) != 0) return fail("Could not define common function dict entries!");
    const uint32_t m = s->getNumInputs(), n = s->getNumOutputs();
    // The order is written in PostScript's numbering, where 1 is linear and 3 is cubic. An order
    // of 1 in the DOM becomes 3, and any other value becomes 1.
    if (dictPutSysName(ctx, d, SN_Order, vmInt(s->getOrder() == 1 ? 3 : 1)) != 0 ||
        dictPutSysName(ctx, d, SN_BitsPerSample, vmInt(s->getBitsPerSample())) != 0)
        return fail(nullptr);
    std::vector<float> encode, decode;
    std::vector<int32_t> size;
    for (uint32_t i = 0; i < m; ++i) {
        // Encode takes a pair per input and Size one number per input, while Decode below takes a
        // pair per output. Two inputs and three outputs give 4, 2 and 6 numbers.
        float lo = 0, hi = 0;
        s->getEncode(i, lo, hi);
        encode.push_back(lo);
        encode.push_back(hi);
        size.push_back(int32_t(s->getSize(i)));
    }
    for (uint32_t j = 0; j < n; ++j) {
        float lo = 0, hi = 0;
        s->getDecode(j, lo, hi);
        decode.push_back(lo);
        decode.push_back(hi);
    }
    if (domDefineRealArray(ctx, d, SN_Encode, int(encode.size()), encode.data()) != 0)
        return fail("Could not define Encode");
    if (domDefineRealArray(ctx, d, SN_Decode, int(decode.size()), decode.data()) != 0)
        return fail("Could not define Decode");
    if (domDefineIntArray(ctx, d, SN_Size, int(size.size()), size.data()) != 0) return fail("Could not define Size");
    const CKPLVector<uint8_t>& samples = s->getSamples();
    if (samples.empty()) reportWarningMessage(where, "Empty table!");
    // The address of the first sample exists only if there is one, so an empty table uses the
    // address of an empty literal with a length of 0.
    VmString* str = vmNewStringFrom(ctx, samples.empty() ? static_cast<const void*>("") : &samples[0], samples.size(), 0);
    if (!str) return fail(nullptr);
    // A table of 65534 bytes is still stored directly as a string; from 65535 on it goes through
    // the procset.
    if (samples.size() <= 65534) {
        // putOwned has released the string if this fails, so only the dictionary is left to
        // release.
        if (!putOwned(ctx, d, SN_DataSource, vmVal(str))) return fail(nullptr);
        return pushOwned(ctx, dv);
    }
    // Large tables become a reusable stream in the procset.
    if (!stackRoom(ctx, 3)) {
        objRelease(ctx, vmVal(str));
        return fail(nullptr, E_stackoverflow);
    }
    // Room for all three was checked above. The dictionary and the string now belong to the
    // operand stack, where the procedure finds the string on top, and neither may be released here
    // any more.
    vmPush(ctx, dv);
    vmPush(ctx, vmVal(str));
    vmPush(ctx, nameSystem(ctx, SN_domfinishtype0function) | VM_EXECBIT);
    return opExec(ctx, nullptr);
}

int domPushDictForType2Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushDictForType2Function";
    auto* x = dynamic_cast<IDOMExponentialFunction*>(fn.get());
    if (!x) {
        reportWarningMessage(where, "Not an exponential?");
        return E_typecheck;
    }
    VmDict* d = vmNewDict(ctx, 6, 0);
    if (!d) {
        reportWarningMessage(where, "Could not allocate function dict!");
        reportWarningMessage(where, "Something went wrong with Type 2 function declaration...");
        return E_typecheck;
    }
    const VmValue dv = vmVal(d);
    auto fail = [&](const char* text) {
        if (text) reportWarningMessage(where, text);
        objRelease(ctx, dv);
        return int(E_typecheck);
    };
    if (domDefineCommonFunctionStuff(ctx, d, fn, 2) != 0) {
        reportWarningMessage(where, "Could not define common function dict entries!");
        return fail("Something went wrong with Type 2 function declaration...");
    }
    std::vector<float> c0, c1;
    // C0 and C1 get one value per output, the results at inputs 0 and 1. The function runs between
    // them along the input raised to N.
    for (uint32_t j = 0; j < x->getNumOutputs(); ++j) {
        c0.push_back(x->getC0(j));
        c1.push_back(x->getC1(j));
    }
    if (domDefineRealArray(ctx, d, SN_C0, int(c0.size()), c0.data()) != 0) return fail("Could not define C0!");
    if (domDefineRealArray(ctx, d, SN_C1, int(c1.size()), c1.data()) != 0) return fail(nullptr);
    const float e = x->getExponent();
    VmValue nv = VM_NULL;
    // An exponent of 2.0 is stored as the integer 2, and 0.5 as a real. Infinite, undefined and
    // very large values stay real, which keeps the conversion to an integer within its range.
    const bool whole = std::isfinite(e) && e == std::floor(e) && std::fabs(e) < 1e9f;
    const int made = whole ? vmMakeInteger(ctx, int64_t(e), &nv) : vmMakeReal(ctx, e, &nv);
    if (made != 0 || dictPutSysName(ctx, d, SN_N, nv) != 0) {
        // The number is released only if it was made and the dictionary refused it; if making it
        // failed, there is nothing to give back.
        if (made == 0 && vmIsHeap(nv)) objRelease(ctx, nv);
        return fail("Something went wrong with Type 2 function declaration...");
    }
    return pushOwned(ctx, dv);
}

namespace {

// A one-member stitching function that only passes its input on.
bool collapses(const IDOMStitchingFunction& s, const IDOMFunction& member) {
    if (s.getNumFunctions() != 1 || member.getNumInputs() != s.getNumInputs()) return false;
    const CKPLVector<float>& encode = s.getEncode();
    for (uint32_t i = 0; i < s.getNumInputs(); ++i) {
        float lo = 0, hi = 0, mlo = 0, mhi = 0;
        s.getDomain(i, lo, hi);
        member.getDomain(i, mlo, mhi);
        if (lo != mlo || hi != mhi) return false;
        // The encoding must map each input to itself. With a domain of 0 to 1, an encoding of 0, 1
        // passes, whereas 1, 0 reverses the input and the stitching function has to stay.
        if (encode.size() < 2 * (i + 1) || encode[2 * i] != lo || encode[2 * i + 1] != hi) return false;
    }
    for (uint32_t j = 0; j < s.getNumOutputs() && j < member.getNumOutputs(); ++j) {
        float lo = 0, hi = 0, mlo = 0, mhi = 0;
        if (s.getRange(j, lo, hi) && member.getRange(j, mlo, mhi) && (lo != mlo || hi != mhi)) return false;
    }
    return true;
}

}  // namespace

int domPushDictForType3Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushDictForType3Function";
    const char* wrong = "Something went wrong with Type 3 function declaration...";
    auto* s = dynamic_cast<IDOMStitchingFunction*>(fn.get());
    if (!s) {
        reportWarningMessage(where, "Not a stitching function?");
        return E_typecheck;
    }
    const DomAdapterState* state = domAdapterStateOf(ctx);
    // Only the render road drops the wrapper; on the other roads a stitching function with one
    // member is written out as such.
    if (state && (state->paintFlags & DOM_PAINT_RENDER) && s->getNumFunctions() == 1) {
        const shared_ptr<IDOMFunction> member = s->getFunction(0);
        // The member's dictionary ends up on the stack in place of one for the wrapper.
        // functionFetchStep then files it under the wrapper's key too, so both keys lead to the
        // same dictionary.
        if (member && collapses(*s, *member)) return domPushDictForFunction(ctx, member);
    }
    VmDict* d = vmNewDict(ctx, 6, 0);
    if (!d) {
        reportWarningMessage(where, "Could not allocate function dict!");
        reportWarningMessage(where, wrong);
        return E_typecheck;
    }
    const VmValue dv = vmVal(d);
    auto fail = [&](const char* text, bool addWrong) {
        reportWarningMessage(where, text);
        if (addWrong) reportWarningMessage(where, wrong);
        objRelease(ctx, dv);
        return int(E_typecheck);
    };
    if (domDefineCommonFunctionStuff(ctx, d, fn, 3) != 0)
        return fail("Could not define common function dict entries!", true);
    const uint32_t k = s->getNumFunctions();
    const CKPLVector<float>& bounds = s->getBounds();
    // With k members there are k - 1 bounds between them, so three members need two. The test for
    // 0 comes first because k is unsigned and k - 1 would wrap around.
    if (k == 0 || bounds.size() != k - 1) return fail("Incorrect length for bounds?", true);
    if (domDefineRealArray(ctx, d, SN_Bounds, int(bounds.size()), bounds.empty() ? nullptr : &bounds[0]) != 0)
        return fail("Could not define Bounds!", false);
    const CKPLVector<float>& encode = s->getEncode();
    if (encode.empty()) return fail("No encode?", true);
    if (domDefineRealArray(ctx, d, SN_Encode, int(encode.size()), &encode[0]) != 0)
        return fail("Could not define encode!", false);
    VmArray* functions = vmNewArray(ctx, k, 0);
    if (!functions) return fail("Could not allocate Functions array!", true);
    // Two owners are needed: the dictionary takes one reference with the store, and the step
    // record takes the other. If the store fails, putOwned drops one and the line after it the
    // second.
    objAddRef(vmVal(functions));
    if (!putOwned(ctx, d, SN_Functions, vmVal(functions))) {
        objRelease(ctx, vmVal(functions));
        return fail("Could not define Functions!", true);
    }
    // The array is already in the dictionary but its members are not yet built; membersStep fills
    // the slots in place. After success both values belong to the record, so fail must no longer
    // be called.
    const int e = pushMembersStep(ctx, fn, false, k, dv, vmVal(functions));
    if (e != VM_PUSHED) {
        objRelease(ctx, vmVal(functions));
        return fail("Could not push the member step!", true);
    }
    return VM_PUSHED;
}

int domPushArrayForGroupingFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushArrayForGroupingFunction";
    auto* g = dynamic_cast<IDOMGroupingFunction*>(fn.get());
    if (!g) {
        reportWarningMessage(where, "Not a grouping function?");
        return E_typecheck;
    }
    const uint32_t k = g->getNumFunctions();
    // A grouping function without members gets no array and is refused below, in the same way as a
    // failed allocation.
    VmArray* a = k ? vmNewArray(ctx, k, 0) : nullptr;
    // The record is given a null dictionary because the array itself is the result. Its single
    // reference moves to the record on success and is released here otherwise.
    if (!a || pushMembersStep(ctx, fn, true, k, VM_NULL, vmVal(a)) != VM_PUSHED) {
        if (a) objRelease(ctx, vmVal(a));
        reportWarningMessage(where, "Something went wrong with grouping function declaration...");
        return E_typecheck;
    }
    return VM_PUSHED;
}

int domPushStreamAsString(VmContext* ctx, const shared_ptr<IInputStream>& stream, bool executable) {
    if (!stackRoom(ctx, 1)) return E_stackoverflow;
    std::vector<uint8_t> bytes;
    // Becomes true only when the stream was read to its end. A missing stream, a read error and
    // too much data all leave the lambda early and end in the same I/O error.
    bool ok = false;
    if (const int e = domGuard(ctx, E_ioerror, [&] {
            if (!stream) return 0;
            stream->open();
            uint8_t chunk[4096];
            for (;;) {
                const int32_t got = stream->read(chunk, sizeof chunk);
                if (got < 0) return 0;
                if (got == 0) break;
                // Appended before the length is tested, so the list may pass the limit by up to
                // one chunk but no further, however long the stream is.
                bytes.insert(bytes.end(), chunk, chunk + got);
                // No interpreter string holds more.
                if (bytes.size() > 65535) return 0;
            }
            ok = true;
            return 0;
        }))
        return e;
    if (!ok) {
        reportWarningMessage("KPL::domPushStreamAsString", "Could not load proc stream!");
        return E_ioerror;
    }
    VmString* s = vmNewStringFrom(ctx, bytes.empty() ? static_cast<const void*>("") : bytes.data(), bytes.size(), 0);
    if (!s) return E_VMerror;
    // The attribute decides what opExec does with the string: with it the text is run as a
    // program, without it the string is only data.
    if (executable) s->h.attrs |= A_EXEC;
    return pushOwned(ctx, vmVal(s));
}

int domExecStreamAsString(VmContext* ctx, const shared_ptr<IInputStream>& stream) {
    // A return of 0 means that the string is on top of the stack, which is where opExec takes its
    // operand from.
    if (const int e = domPushStreamAsString(ctx, stream, true)) return e;
    return opExec(ctx, nullptr);
}

int domPushDictForType4Function(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushDictForType4Function";
    auto* c = dynamic_cast<IDOMPostScriptCalculatorFunction*>(fn.get());
    if (!c) return E_typecheck;
    VmDict* d = vmNewDict(ctx, 9, 0);
    if (!d) {
        reportWarningMessage(where, "Could not allocate function dict!");
        return E_typecheck;
    }
    const VmValue dv = vmVal(d);
    if (domDefineCommonFunctionStuff(ctx, d, fn, 4) != 0) {
        objRelease(ctx, dv);
        return E_typecheck;
    }
    shared_ptr<IInputStream> text;
    int e = domGuard(ctx, E_typecheck, [&] { text = c->getProgramText(); return 0; });
    // The program text is stored as data in DataSource, so the string is made without the execute
    // attribute.
    if (!e) e = domPushStreamAsString(ctx, text, false);
    if (!e) {
        const VmValue str = vmArg(ctx, 0);
        // The pointer is lowered without a release because the string's reference moves on to
        // putOwned, which either stores it or releases it.
        ctx->top--;  // its reference goes to the dictionary
        if (!putOwned(ctx, d, SN_DataSource, str)) e = E_typecheck;
    }
    if (e) {
        reportWarningMessage(where, "Something went wrong with Type 4 function declaration...");
        // Meeting point for failures of the text, the string and the store. By now the string is
        // off the stack or was never pushed, so the dictionary is all that is left to release.
        objRelease(ctx, dv);
        return E_typecheck;
    }
    return pushOwned(ctx, dv);
}

int domPushEquivalentProcForFunction(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushEquivalentProcForFunction";
    if (!fn) {
        reportWarningMessage(where, "Null function!");
        return E_typecheck;
    }
    int type = -1;
    if (const int e = domGuard(ctx, E_typecheck, [&] { type = fn->getFunctionType(); return 0; })) return e;
    switch (type) {
    case eDOMSampledFunction:
    case eDOMExponentialFunction:
    case eDOMStitchingFunction:
    // All four kinds give a single dictionary that can go into a procedure. A grouping function
    // gives an array of dictionaries instead and is refused below.
    case eDOMPostScriptCalculatorFunction: {
        int error = 0;
        auto* r = static_cast<FunctionFetch*>(
            domPushStep(ctx, equivFetchStep, functionFetchCleanup, sizeof(FunctionFetch), &error));
        if (!r) return E_VMerror;
        r->function = shared_ptr<IDOMFunction>(fn).detach();
        return VM_PUSHED;
    }
    case eDOMGroupingFunction:
        reportWarningMessage(where, "Grouping functions unsupported for this purpose!");
        [[fallthrough]];
    default:
        reportWarningMessage(where, "Out of range function type!");
        return E_rangecheck;
    }
}

int domPushEquivalentProcForSampledFunctionNoInterpolation(VmContext* ctx, const shared_ptr<IDOMFunction>& fn) {
    const char* where = "KPL::domPushEquivalentProcForSampledFunctionNoInterpolation";
    auto* s = dynamic_cast<IDOMSampledFunction*>(fn.get());
    if (!s) {
        reportWarningMessage(where, "Null function!");
        return E_typecheck;
    }
    return domGuard(ctx, E_typecheck, [&]() -> int {
        const uint32_t n = s->getNumOutputs();
        // The arrays below hold 32 channels, so 32 outputs are accepted and 33 are not.
        if (n >= 33) {
            reportWarningMessage(where, "Too many channels!");
            return E_typecheck;
        }
        if (s->getNumInputs() < 1) return E_typecheck;
        // Only the size of the first input is used: the result is a table with one entry per
        // sample of that input.
        const uint32_t size = s->getSize(0);
        float lo[32] = {}, span[32] = {};
        for (uint32_t j = 0; j < n; ++j) {
            float a = 0, b = 0;
            if (!s->getRange(j, a, b)) continue;  // no range: the entries stay 0
            // A range must rise; equal or reversed ends are refused. Outputs without any range
            // keep a start and a span of 0, so all their entries are 0.
            if (!(a < b)) return E_rangecheck;
            lo[j] = a;
            span[j] = b - a;
        }
        const CKPLVector<uint8_t>& samples = s->getSamples();
        // Every entry reads n sample bytes: a table the samples do not fill is refused
        // before anything is made.
        if (uint64_t(size) * n > samples.size()) return E_typecheck;
        if (!stackRoom(ctx, 2)) return E_stackoverflow;
        VmArray* table = vmNewArray(ctx, size, 0);
        if (!table) return E_VMerror;
        // From here on the stack owns the table, so the error return inside the loop has no
        // release to make. The table is filled through the pointer while it lies there.
        vmPush(ctx, vmVal(table));
        std::vector<float> entry(n ? n : 1);
        for (uint32_t i = 0; i < size; ++i) {
            // The n bytes of an entry lie side by side, so output 1 of entry 2 with three outputs
            // is byte 7. A sample of 51 is 0.2 of the full scale, which gives 0.2 in a range of 0
            // to 1 and -0.6 in a range of -1 to 1.
            for (uint32_t j = 0; j < n; ++j) entry[j] = lo[j] + (samples[size_t(i) * n + j] / 255.0f) * span[j];
            const VmValue e = n ? domMakeRealArray(ctx, int(n), entry.data()) : emptyArray(ctx);
            if (e == VM_NULL) {
                reportWarningMessage(where, "Could not allocate Real Array!");
                return E_VMerror;
            }
            table->elems[i] = e;
        }
        // The second of the two places reserved above. The procset procedure takes the finished
        // table from the stack and turns it into the lookup procedure.
        vmPush(ctx, nameSystem(ctx, SN_dommakelookupproc) | VM_EXECBIT);
        return opExec(ctx, nullptr);
    });
}

}  // namespace KPL
