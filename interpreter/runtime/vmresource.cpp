// The resource operators: thin drivers around the category dictionaries of
// categorydict (defined by the start-up library), which run the category's
// procedure inside stopped and, on failure, put the operand and dictionary
// stacks back as they were; stringmatch; the lookups other subsystems use.
#include <cstring>
#include <initializer_list>

#include "vmprivate.h"

namespace {

// Working state of one resource operator, kept in its execution frame because the category's
// procedures run between steps. The state goes 0 (look the category up), 1 (take the result of
// loading it), 2 (start the category's procedure), 3 (read the result), with -1 once finished or
// failed. A category already loaded goes from 0 straight to 2. The frame holds its own references
// to the category, key, dictionary and operands, so these outlive whatever the procedure does to
// the stacks.
struct ResourceData {
    // -1 also tells resourceControl to leave the dictionary stack alone, as the step or the
    // failure path has dealt with it.
    int32_t state;
    int32_t procName;
    // Number of operands the operator takes, 2 to 4; only that many entries of operands are
    // filled.
    int32_t saved;
    uint32_t dictDepth;
    // Operand count at the call with the operator's own operands included, so the caller's part is
    // opDepth - saved.
    int64_t opDepth;
    uint32_t allocMode;
    // Set by resourceFail, so that resourceControl does not repeat the dictionary and VM mode
    // restore.
    int32_t restored;
    VmValue category;
    VmValue key;
    VmValue categoryDict;
    VmValue operands[4];
};

// Looked up in systemdict directly, not through the dictionary stack, so a stopped defined by the
// program in another dictionary is not picked up.
VmValue systemStopped(VmContext* ctx) { return dictGetSysName(ctx, ctx->g->systemdict, SN_stopped); }

VmDict* categoryDictionary(VmContext* ctx) {
    const VmValue cd = dictGetSysName(ctx, ctx->g->systemdict, SN_categorydict);
    return vmIsType(cd, VT_DICT) ? vmDictOf(cd) : nullptr;
}

// Codes 0 and 1 end the frame: leftovers on the dictionary stack go, the VM mode comes back and
// the frame's references are dropped. Other codes change nothing.
int resourceControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<ResourceData>(f);
    VmContext* ctx = f->ctx;
    if (code == 0 || code == 1) {
        if (!d->restored) {
            // Left early (exit): the dictionaries begun for the category go too.
            if (d->state != -1 && ctx->dstack && ctx->ddepth > d->dictDepth) dictStackPopTo(ctx, d->dictDepth);
            // A category procedure that switched VM mode does not leak it to the caller.
            vmSetGlobalMode(ctx, d->allocMode ? 1 : 0);
        }
        for (VmValue* v : {&d->category, &d->key, &d->categoryDict}) {
            objRelease(ctx, *v);
            *v = 0;
        }
        // Entries that resourceFail handed back to the operand stack are already 0 here, so their
        // references are not dropped twice.
        for (int i = 0; i < 4; ++i) {
            objRelease(ctx, d->operands[i]);
            d->operands[i] = 0;
        }
        return 1;
    }
    return 1;
}

// Puts the stacks back as they were at the call and answers the error.
VmValue resourceFail(VmFrame* f, int code) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ResourceData>(f);
    d->state = -1;
    // The failing command recorded in $error is preferred, as it names what failed inside the
    // procedure; without a name there, the category procedure's own name is reported.
    const VmValue cmd = ctx->dollarError ? dictGetSysName(ctx, ctx->dollarError, SN_command) : VM_EMPTY;
    objRelease(ctx, ctx->errorCommand);
    ctx->errorCommand = vmIsName(cmd) ? vmLiteral(cmd) : nameSystem(ctx, d->procName);
    // With five objects on the stack and two operands, keep is 3: anything above three objects is
    // popped, then the two saved operands go back, making five again.
    const int64_t keep = d->opDepth - d->saved;
    while (vmStackCount(ctx) > keep) vmPop(ctx, 1);
    // A procedure may have eaten into the caller's part of the stack. Those objects are gone, so
    // nulls fill the gap to bring the depth back.
    while (vmStackCount(ctx) < keep && vmPush(ctx, VM_NULL) == 0) {
    }
    for (int i = 0; i < d->saved; ++i) {
        if (vmPush(ctx, d->operands[i]) != 0) break;
        // The stack now owns this reference; clearing the slot stops resourceControl from
        // releasing it as well. Operands that could not be pushed stay in the frame and are
        // released there.
        d->operands[i] = 0;
    }
    if (ctx->ddepth > d->dictDepth) dictStackPopTo(ctx, d->dictDepth);
    d->restored = 1;
    vmSetGlobalMode(ctx, d->allocMode ? 1 : 0);
    return VmValue(code);
}

// The dictionary stack gets its own reference, which is taken back when the push fails.
int beginDict(VmContext* ctx, VmValue d) {
    objAddRef(d);
    const int e = dictStackPush(ctx, vmDictOf(d));
    if (e) objRelease(ctx, d);
    return e;
}

// The bottom three dictionaries are permanent in PostScript and are not popped.
int endDict(VmContext* ctx) {
    if (ctx->ddepth <= 3) return E_dictstackunderflow;
    dictStackPopTo(ctx, ctx->ddepth - 1);
    return 0;
}

// Runs one stage per call. Returning the stopped operator has the procedure on top of the operand
// stack executed, and the state set beforehand picks the stage that reads the outcome.
VmValue resourceStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<ResourceData>(f);
    switch (d->state) {
    case 0: {
        VmDict* cd = categoryDictionary(ctx);
        const VmValue hit = cd ? dictGet(ctx, cd, d->category) : VM_EMPTY;
        if (vmIsType(hit, VT_DICT)) {
            objAddRef(hit);
            d->categoryDict = hit;
            d->state = 2;
            return resourceStep(f);
        }
        // The category is loaded through the Category category.
        const VmValue cat = cd ? dictGetSysName(ctx, cd, SN_Category) : VM_EMPTY;
        if (!vmIsType(cat, VT_DICT)) {
            vmSetErrorInfo(ctx, d->category, nameSystem(ctx, SN_Category));
            return resourceFail(f, E_undefined);
        }
        const VmValue find = dictGetSysName(ctx, vmDictOf(cat), SN_FindResource);
        if (find == VM_EMPTY) return resourceFail(f, E_undefined);
        // FindResource of Category takes the name as its operand and replaces it with the category
        // dictionary. The operator's own operands stay untouched beneath.
        if (int e = vmPushRef(ctx, d->category)) return resourceFail(f, e);
        if (int e = beginDict(ctx, cat)) return resourceFail(f, e);
        if (int e = vmPushRef(ctx, find)) return resourceFail(f, e);
        d->state = 1;
        return systemStopped(ctx);
    }
    case 1: {
        if (!vmHas(ctx, 1)) return resourceFail(f, E_stackunderflow);
        const VmValue b = vmLiteral(vmArg(ctx, 0));
        if (b == VM_TRUE) {
            vmSetErrorInfo(ctx, d->category, nameSystem(ctx, SN_Category));
            return resourceFail(f, E_undefined);
        }
        if (b != VM_FALSE || !vmHas(ctx, 2) || !vmIsType(vmArg(ctx, 1), VT_DICT)) return resourceFail(f, E_typecheck);
        // Takes off the Category dictionary begun in state 0, so that state 2 starts from the
        // dictionary stack of the call.
        endDict(ctx);
        vmPop(ctx, 1);
        // The stack's reference moves to the frame, so none is added; the category name is on top
        // again, as state 2 expects.
        d->categoryDict = *ctx->top--;
        d->state = 2;
        [[fallthrough]];
    }
    case 2: {
        if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) return resourceFail(f, ctx->growError);
        VmDict* catd = vmDictOf(d->categoryDict);
        if (d->procName == SN_DefineResource) {
            const VmValue it = dictGetSysName(ctx, catd, SN_InstanceType);
            if (it != VM_EMPTY && vmHas(ctx, 2)) {
                // The operands are key, instance, category, so index 1 is the instance. Both type
                // names are made literal, so that an executable and a literal form of one name
                // compare equal.
                const VmValue t = objTypeOf(ctx, vmArg(ctx, 1));
                if (vmLiteral(t) != vmLiteral(it)) return resourceFail(f, E_typecheck);
            }
        }
        const VmValue proc = dictGetSysName(ctx, catd, d->procName);
        if (proc == VM_EMPTY) return resourceFail(f, E_undefined);
        if (int e = beginDict(ctx, d->categoryDict)) return resourceFail(f, e);
        // The category operand becomes the category's procedure, run under stopped.
        objAddRef(proc);
        // The frame still holds a reference to the category name, which is needed later for the
        // error information.
        objRelease(ctx, vmArg(ctx, 0));
        vmArg(ctx, 0) = proc;
        d->state = 3;
        return systemStopped(ctx);
    }
    case 3: {
        // Set before the result is read, so a further step would only return 0.
        d->state = -1;
        if (!vmHas(ctx, 1)) return resourceFail(f, E_stackunderflow);
        const VmValue b = vmLiteral(vmArg(ctx, 0));
        if (b == VM_TRUE) {
            // resourceforall sets no key, as its deepest operand is a template.
            if (d->key) vmSetErrorInfo(ctx, d->key, d->category);
            const VmValue name = ctx->dollarError ? dictGetSysName(ctx, ctx->dollarError, SN_errorname) : VM_EMPTY;
            // The error name caught by stopped becomes a numeric code again, so the operator fails
            // with the procedure's own error; a name that gives no positive code becomes
            // undefined.
            int code = vmIsName(name) ? errorFromName(ctx, name) : 0;
            if (code <= 0) code = E_undefined;
            return resourceFail(f, code);
        }
        endDict(ctx);
        vmPop(ctx, 1);
        return 0;
    }
    default: return 0;
    }
}

// A string key becomes a name.
int normaliseKey(VmContext* ctx, VmValue* key) {
    // Other types pass unchanged. On failure the string stays in its slot, still owned by the
    // stack.
    if (!vmIsType(*key, VT_STRING)) return 0;
    const VmValue n = nameIntern(ctx, vmStr(*key)->chars, size_t(vmObj(*key)->length));
    if (vmIsCode(n)) return int(n);
    objRelease(ctx, *key);
    *key = n;
    return 0;
}

// Expects the operands to be checked already and the category to be on top. The operands stay on
// the stack for the procedure while the frame keeps second references for a later restore.
int pushResourceFrame(VmContext* ctx, int frameName, int procName, int saved, uint32_t flags) {
    VmFrame* f = vmPushFrameNamed(ctx, resourceStep, resourceControl, flags, frameName, sizeof(ResourceData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<ResourceData>(f);
    d->procName = procName;
    d->saved = saved;
    d->dictDepth = ctx->ddepth;
    d->opDepth = vmStackCount(ctx);
    d->allocMode = ctx->allocMode;
    d->category = vmArg(ctx, 0);
    objAddRef(d->category);
    if (saved <= 3) {
        // The key is the deepest operand: index 1 for two operands, index 2 for defineresource's
        // three.
        d->key = vmArg(ctx, saved - 1);
        objAddRef(d->key);
    }
    for (int i = 0; i < saved; ++i) {
        // Saved deepest first, so pushing them in index order rebuilds the stack: with saved at 3
        // the offsets are -2, -1 and 0.
        d->operands[i] = ctx->top[-saved + 1 + i];
        objAddRef(d->operands[i]);
    }
    return VM_PUSHED;
}

int opDefineresource(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 3);
    if (!vmIsName(vmArg(ctx, 0))) return E_typecheck;
    // The name replaces the string in the operand slot before the frame saves it, so an error
    // afterwards puts back the name.
    if (int e = normaliseKey(ctx, &vmArg(ctx, 2))) return e;
    return pushResourceFrame(ctx, SN_at_defineresource, SN_DefineResource, 3, FR_INHERIT);
}

int opFindresource(VmContext* ctx, VmOperator* op) {
    VM_NEED(ctx, 2);
    if (!vmIsName(vmArg(ctx, 0))) return E_typecheck;
    if (int e = normaliseKey(ctx, &vmArg(ctx, 1))) return e;
    static const int kFrames[] = {SN_at_findresource, SN_at_resourcestatus, SN_at_undefineresource};
    static const int kProcs[] = {SN_FindResource, SN_ResourceStatus, SN_UndefineResource};
    // The operator object's length field selects the variant, matching the third column of the
    // table at the end; a missing operator or a value outside 0 to 2 means findresource.
    const int v = op && op->h.length >= 0 && op->h.length <= 2 ? op->h.length : 0;
    return pushResourceFrame(ctx, kFrames[v], kProcs[v], 2, FR_INHERIT);
}

int opResourceforall(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 4);
    const VmValue cat = vmArg(ctx, 0), scratch = vmArg(ctx, 1), proc = vmArg(ctx, 2), tmpl = vmArg(ctx, 3);
    if (!vmIsName(cat)) return E_typecheck;
    if (!vmIsType(scratch, VT_STRING)) return E_typecheck;
    if (!(vmObj(scratch)->attrs & A_WRITE)) return E_invalidaccess;
    // The object's attributes are read only after the heap test, since other values have no object
    // header to look at.
    if (!(vmIsType(proc, VT_OPERATOR) || (vmIsHeap(proc) && (vmObj(proc)->attrs & (A_EXEC | A_XARRAY))))) return E_typecheck;
    if (!vmIsType(tmpl, VT_STRING)) return E_typecheck;
    // The loop flag sets this frame apart from the other resource operators: exit in the caller's
    // procedure ends the enumeration.
    return pushResourceFrame(ctx, SN_at_resourceforall, SN_ResourceForAll, 4, FR_INHERIT | FR_LOOP);
}

// Matches bytes exactly, with * for a run, ? for one byte and a backslash taking the next byte
// literally. Only a * recurses, and past 256 levels the answer is no match, which bounds the
// native stack.
bool matchAt(const uint8_t* p, size_t pn, const uint8_t* t, size_t tn, int depth) {
    if (depth > 256) return false;
    while (pn > 0) {
        const uint8_t c = *p;
        if (c == '*') {
            if (pn == 1) return true;
            const uint8_t next = p[1];
            // Suffixes from the shortest, each only when it can start the rest.
            for (size_t k = tn; k-- > 0;) {
                const uint8_t first = t[k];
                // A plain byte after the * must equal the suffix's first byte, which spares most
                // recursion. For *b on ab, k = 1 gives b and matches at once. Wildcards and
                // escapes cannot be compared this way, so they go to the recursion.
                const bool can = next == '?' || next == '*' || next == '\\' || first == next;
                if (can && matchAt(p + 1, pn - 1, t + k, tn - k, depth + 1)) return true;
            }
            // No suffix is left to try: the text is used up before the pattern.
            return false;
        }
        // Tested before the text is read below. Pattern left over with no text is no match, as
        // with ab? on ab.
        if (tn == 0) return pn == 1 && c == '*';
        if (c == '?') {
            ++p, --pn, ++t, --tn;
            continue;
        }
        if (c == '\\') {
            // A backslash at the very end has nothing to escape and matches nothing.
            if (pn == 1) return false;
            ++p, --pn;
        }
        if (*p != *t) return false;
        ++p, --pn, ++t, --tn;
    }
    return tn == 0;
}

int opStringmatch(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue pat = vmArg(ctx, 0), text = vmArg(ctx, 1);
    if (!vmIsType(pat, VT_STRING)) return E_typecheck;
    const uint8_t* t;
    size_t tn;
    if (vmIsName(text)) {
        t = reinterpret_cast<const uint8_t*>(nameText(text));
        tn = nameLength(text);
    } else if (vmIsType(text, VT_STRING)) {
        t = vmStr(text)->chars;
        tn = size_t(vmObj(text)->length);
    } else {
        return E_typecheck;
    }
    // The match is made before the pop, because both pointers lead into the operands' storage.
    const bool r = wildcardMatch(vmStr(pat)->chars, size_t(vmObj(pat)->length), t, tn);
    vmPop(ctx, 2);
    return vmPush(ctx, vmBool(r));
}

}  // namespace

int wildcardMatch(const uint8_t* pattern, size_t patternLength, const uint8_t* text, size_t textLength) {
    if (patternLength == 1 && pattern[0] == '*') return 1;
    return matchAt(pattern, patternLength, text, textLength, 0) ? 1 : 0;
}

// In global mode this is the category's Instances dictionary; in local mode it is the entry of
// that name in userdict's Resources. An error comes back as a code inside the value, so callers
// must tell it from a dictionary. No reference is added here.
VmValue resourceInstances(VmContext* ctx, int categorySysName) {
    if (ctx->allocMode) {
        VmDict* cd = categoryDictionary(ctx);
        const VmValue cat = cd ? dictGetSysName(ctx, cd, categorySysName) : VM_EMPTY;
        if (cat == VM_EMPTY) return VM_EMPTY;
        if (!vmIsType(cat, VT_DICT)) return VmValue(E_typecheck);
        const VmValue inst = dictGetSysName(ctx, vmDictOf(cat), SN_Instances);
        return vmIsType(inst, VT_DICT) ? inst : VmValue(E_typecheck);
    }
    const VmValue res = ctx->userdict ? dictGetSysName(ctx, ctx->userdict, SN_Resources) : VM_EMPTY;
    if (!vmIsType(res, VT_DICT)) return VmValue(E_typecheck);
    return dictGetSysName(ctx, vmDictOf(res), categorySysName);
}

namespace {
// The Encoding instances: the global category's Instances dictionary.
VmDict* encodingInstances(VmContext* ctx) {
    VmDict* cd = categoryDictionary(ctx);
    const VmValue cat = cd ? dictGetSysName(ctx, cd, SN_Encoding) : VM_EMPTY;
    if (!vmIsType(cat, VT_DICT)) return nullptr;
    const VmValue inst = dictGetSysName(ctx, vmDictOf(cat), SN_Instances);
    return vmIsType(inst, VT_DICT) ? vmDictOf(inst) : nullptr;
}

// Counts slots that differ, skipping those that are .notdef in the given array. The test is
// one-sided: a candidate may fill slots the given encoding leaves undefined at no cost.
int differences(VmContext* ctx, VmArray* given, VmArray* candidate, VmValue notdef) {
    int diff = 0;
    for (int i = 0; i < 256; ++i) {
        const VmValue a = objArrayGet(given, i);
        if (vmLiteral(a) == notdef) continue;
        if (!objEqual(ctx, a, objArrayGet(candidate, i))) ++diff;
    }
    return diff;
}
}  // namespace

// The candidate list ends with a null pointer. Candidates that are not loaded or not 256 long are
// passed over, and instance is left unwritten if none qualifies.
VmValue encodingBestMatch(VmContext* ctx, VmArray* encoding, const char* const* candidates, VmValue* instance) {
    VmDict* inst = encodingInstances(ctx);
    if (!inst || encoding->h.length != 256) return VM_NULL;
    const VmValue notdef = nameFromCString(ctx, ".notdef");
    VmValue best = VM_NULL;
    // One more than the 256 differences possible, so the first usable candidate is taken however
    // poor it is.
    int bestDiff = 257;
    for (const char* const* c = candidates; *c; ++c) {
        const VmValue name = nameFromCString(ctx, *c);
        const VmValue a = dictGet(ctx, inst, name);
        if (!vmIsType(a, VT_ARRAY) || vmObj(a)->length != 256) continue;
        const int d = differences(ctx, encoding, vmArr(a), notdef);
        // Strictly less, so the earlier candidate wins a tie: counts of 12, 5 and 5 choose the
        // second.
        if (d < bestDiff) {
            bestDiff = d;
            best = name;
            if (instance) *instance = a;
        }
    }
    return best;
}

VmValue encBestStandardEncoding(VmContext* ctx, VmArray* names, VmValue* instance, const char* const* candidates) {
    if (!names || !candidates) return VM_NULL;
    return encodingBestMatch(ctx, names, candidates, instance);
}

// A local instance in userdict's Resources hides a global one of the same name. The result is null
// when neither is an array.
VmValue encodingInstance(VmContext* ctx, VmValue name) {
    if (!vmIsName(name)) return VM_NULL;
    const VmValue res = ctx->userdict ? dictGetSysName(ctx, ctx->userdict, SN_Resources) : VM_EMPTY;
    if (vmIsType(res, VT_DICT)) {
        const VmValue local = dictGetSysName(ctx, vmDictOf(res), SN_Encoding);
        if (vmIsType(local, VT_DICT)) {
            const VmValue a = dictGet(ctx, vmDictOf(local), name);
            if (vmIsType(a, VT_ARRAY)) return a;
        }
    }
    VmDict* inst = encodingInstances(ctx);
    const VmValue a = inst ? dictGet(ctx, inst, name) : VM_EMPTY;
    return vmIsType(a, VT_ARRAY) ? a : VM_NULL;
}

// The reverse lookup, from an array to its instance name. It walks the dictionary's storage, so
// with several matches the table order decides.
VmValue encodingFindInstance(VmContext* ctx, VmArray* encoding) {
    VmDict* inst = encodingInstances(ctx);
    if (!inst || encoding->h.length != 256) return VM_NULL;
    const VmValue notdef = nameFromCString(ctx, ".notdef");
    VmDictStorage* st = inst->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], v = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsType(v, VT_ARRAY) || vmObj(v)->length != 256) continue;
        // The same array or shared elements settle it without comparing 256 slots. The first match
        // ends the search, even if its key is not a name and the answer is therefore null.
        if (vmArr(v) == encoding || vmArr(v)->elems == encoding->elems ||
            differences(ctx, encoding, vmArr(v), notdef) == 0)
            return vmIsName(k) ? k : VM_NULL;
    }
    return VM_NULL;
}

// The extern gives the table external linkage, which a const object at namespace scope would
// otherwise lack. The row with a null function marks the end.
extern const VmOperatorDef kVmResourceOperators[] = {
    {opDefineresource, SN_defineresource, 0},
    {opFindresource, SN_findresource, 0},
    {opFindresource, SN_resourcestatus, 1},
    {opFindresource, SN_undefineresource, 2},
    {opResourceforall, SN_resourceforall, 0},
    {opStringmatch, SN_stringmatch, 0},
    {nullptr, 0, 0},
};
