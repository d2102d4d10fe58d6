// The distiller's named requests: names no dictionary defines reach the
// distiller as a device control, and those of the table below are answered
// here with their operands from the operand stack. Requests whose work
// belongs to the page-writing half join the table with it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "distiller2.h"
#include "distforms.h"
#include "disthostfonts.h"
#include "distpaint.h"
#include "distshading.h"
#include "fonts.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

// Compares length first and then bytes, so the text of the name need not end in a zero byte. The
// argument must already be a name, as nothing here checks it.
bool is(VmValue name, const char* text) {
    return nameLength(name) == std::strlen(text) && std::memcmp(nameText(name), text, nameLength(name)) == 0;
}

// Makes room before pushing. When it fails the value has not been taken, so callers that hold a
// reference release it themselves.
int push(VmContext* ctx, VmValue v) {
    if (!vmGrowOperandStack(ctx, 1)) return E_stackoverflow;
    return vmPush(ctx, v);
}

// Answers currentdistillerparams with a new dictionary, so a job may change the result without
// touching the stored parameters. Three entries are then written from the state, where the
// effective values are.
int currentParams(VmContext* ctx, DistState* s) {
    if (!s->storedParams) return E_undefined;
    VmDict* d = vmNewDict(ctx, int64_t(s->storedParams->storage->count) + 2, 8);
    if (!d) return E_VMerror;
    int e = dictCopyInto(ctx, s->storedParams, d);
    // The level the file was latched at wins over a later request, so the job sees the level in
    // force. It is stored as ten times the version, and 13 is returned as the real 1.3.
    const int32_t level = s->latched.latched ? s->latched.compatLevel : s->compatLevel;
    if (!e && !((level >= 11 && level <= 17) || level == 20)) e = E_typecheck;
    VmValue lv = 0;
    if (!e) e = vmMakeReal(ctx, float(level) / 10.0f, &lv);
    if (!e && (e = dictPut(ctx, d, nameFromCString(ctx, "CompatibilityLevel"), lv)) != 0) objRelease(ctx, lv);
    // The font lists come from the state because the stored dictionary holds just the last array
    // given. After [/A] and then [/B] for AlwaysEmbed it has [/B], while the accumulated list, and
    // so the answer, is [/A /B].
    for (int which = 0; !e && which < 2; ++which) {
        const VmValue* list = which ? s->neverEmbed : s->alwaysEmbed;
        int64_t n = 0;
        while (list && list[n]) ++n;
        // An empty list gives an array of length 0, so both keys are present in the answer even
        // when no font is listed.
        VmArray* a = vmNewArray(ctx, n, 8);
        if (!a) {
            e = E_VMerror;
            break;
        }
        for (int64_t i = 0; i < n; ++i) a->elems[i] = list[i];
        if ((e = dictPut(ctx, d, nameFromCString(ctx, which ? "NeverEmbed" : "AlwaysEmbed"), vmVal(a))) != 0)
            objRelease(ctx, vmVal(a));
    }
    // A successful push hands the dictionary to the operand stack. After any failure, here or
    // above, it is still owned by this function and is released once below.
    if (!e) e = push(ctx, vmVal(d));
    if (e) objRelease(ctx, vmVal(d));
    return e;
}

// The values "distillerstuff" keeps of the applied parameters.
int noteInSetup(VmContext* ctx, DistState* s) {
    // Without systemdict or without the distillerstuff dictionary there is nowhere to note the
    // values, and the request still succeeds.
    const VmValue stuff = ctx->g->systemdict ? dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "distillerstuff"))
                                             : VM_EMPTY;
    if (!vmIsType(stuff, VT_DICT)) return 0;
    VmDict* d = vmDictOf(stuff);
    static const char* const kTransfer[3] = {"Apply", "Remove", "Preserve"};
    // Any value outside 0 to 2 reads as Apply, which keeps the index inside the table. The order
    // of the names matches the numbers applySpecial assigns.
    const int32_t t = s->transferInfo >= 0 && s->transferInfo < 3 ? s->transferInfo : 0;
    int e = dictPut(ctx, d, nameFromCString(ctx, "TransferFunctionInfo"), nameFromCString(ctx, kTransfer[t]));
    if (!e)
        e = dictPut(ctx, d, nameFromCString(ctx, "UCRandBGInfo"),
                    nameFromCString(ctx, (s->switches & DIST_SW_UCR_BG_PRESERVE) ? "Preserve" : "Remove"));
    if (!e) e = dictPut(ctx, d, nameFromCString(ctx, "OPM"), vmInt(s->overprintModeRequest ? 1 : 0));
    return e;
}

int setParamsOp(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue v = vmArg(ctx, 0);
    if (!vmIsType(v, VT_DICT)) return E_typecheck;
    DistState* s = content->job;
    // The Panose keys are handled first, before distSetParams changes any state. An error from
    // them leaves the dictionary on the stack.
    if (int e = distApplyPanoseParams(ctx, content, vmDictOf(v))) return e;
    // A change counts as falling on a page boundary only for the outermost content, not for a form
    // nested in it, and only while no page has begun.
    const int boundary = !content->parent && !content->pageBegun;
    const int e = distSetParams(ctx, s, vmDictOf(v), boundary);
    vmPop(ctx, 1);
    if (e) return e;
    return noteInSetup(ctx, s);
}

// kind 0 transfer, 1 undercolour removal, 2 spot function.
int functionFromString(VmContext* ctx, DistContent* content, const VmString* s, int kind, VmValue* out) {
    const uint8_t* b = s->chars;
    const int32_t n = s->h.length;
    if (kind == 0 && n == 256) {
        // A transfer string of 256 bytes in which byte i has the value i maps each level to
        // itself. It is replaced by the name Identity, so no function object is written for it.
        bool identity = true;
        for (int32_t i = 0; i < 256 && identity; ++i) identity = b[i] == i;
        if (identity) {
            *out = nameFromCString(ctx, "Identity");
            return 0;
        }
    }
    if (n <= 0) return E_rangecheck;
    if (kind == 2) {
        // 33 samples a side over [-1 1] x [-1 1].
        if (n != 33 * 33) return E_rangecheck;
        static const float kDomain[4] = {-1, 1, -1, 1};
        static const float kRange[2] = {-1, 1};
        static const int32_t kSize[2] = {33, 33};
        const DistFunctionSpec fdesc = {0, kDomain, 4, kRange, 2, kSize, 2};
        return distMakeFunction(ctx, content, &fdesc, b, size_t(n), 0, out);
    }
    static const float kUnit[2] = {0, 1};
    // For the other kinds the string is a one-input table over 0 to 1 with as many samples as
    // bytes. A string of 11 bytes thus has a sample every 0.1.
    const int32_t size[1] = {n};
    const DistFunctionSpec fdesc = {0, kUnit, 2, kUnit, 2, size, 1};
    return distMakeFunction(ctx, content, &fdesc, b, size_t(n), 0, out);
}

// Numbers of an array into out (at most max of them); the count, or -1 for anything else.
int numbersOf(VmValue array, float* out, int max) {
    if (!vmIsType(array, VT_ARRAY)) return -1;
    VmArray* a = vmArr(array);
    // The length is checked before the loop because out has room for max numbers and no more.
    if (a->h.length > max) return -1;
    for (int64_t i = 0; i < a->h.length; ++i) {
        const VmValue v = a->elems[i];
        if (vmIsInt(v)) out[i] = float(vmIntOf(v));
        else if (vmIsReal(v)) out[i] = vmRealOf(v)->f;
        else return -1;
        // An infinity or NaN rejects the whole array, so the callers' checks and function records
        // never see one. Part of out may already be written when -1 is returned.
        if (!std::isfinite(out[i])) return -1;
    }
    return int(a->h.length);
}

// The bytes of a string, or of a file read to its end (at most 16 MiB).
int bytesOf(VmContext* ctx, VmValue source, std::string* out) {
    // A string is copied with its full length, so zero bytes in binary data are kept.
    if (vmIsType(source, VT_STRING)) {
        out->assign(reinterpret_cast<const char*>(vmStr(source)->chars), size_t(vmStr(source)->h.length));
        return 0;
    }
    if (!vmIsType(source, VT_FILE)) return E_typecheck;
    for (int ch; (ch = fileGetc(ctx, vmFileOf(source))) >= 0;) {
        // The size is checked before the byte is added: exactly 16 MiB is accepted and one byte
        // more is a limitcheck. A negative result from fileGetc ends the reading normally.
        if (out->size() >= (size_t(16) << 20)) return E_limitcheck;
        out->push_back(char(ch));
    }
    return 0;
}

// distMakeTTFunction: key, data (or program), domain and range arrays, [samples per input,] type on top.
int makeTTFunction(VmContext* ctx, DistContent* c) {
    // Reads the type from the top first, since it decides how many operands lie below. Nothing is
    // popped until the function has been made, so after an error the operands are still on the
    // stack.
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue t = vmArg(ctx, 0);
    int32_t type = -1;
    if (vmIsInt(t)) type = vmIntOf(t);
    else if (vmIsReal(t)) {
        // Truncated as a whole number; one past the integers is no type either (and no conversion).
        const float f = vmRealOf(t)->f;
        // The test is written as a negated range so that NaN, for which both comparisons are
        // false, is refused too and never reaches the conversion.
        if (!(f > -2.0e9f && f < 2.0e9f)) return E_rangecheck;
        type = int32_t(f);
    } else {
        return E_typecheck;
    }
    // In PDF, type 0 is a sampled function and type 4 a PostScript calculator function; these two
    // are accepted.
    if (type != 0 && type != 4) return E_rangecheck;
    const int operands = type == 0 ? 6 : 5;
    if (!vmHas(ctx, operands)) return E_stackunderflow;
    // Counted from the top, type 0 has type, samples, range, domain, data and key at 0 to 5. Type
    // 4 has no sample count, so its range, domain, data and key are at 1 to 4. The domain is
    // always one below the range.
    const int arrays = type == 0 ? 2 : 1;  // the range array's place from the top
    float domain[32], range[32];
    const int nd = numbersOf(vmArg(ctx, arrays + 1), domain, 32), nr = numbersOf(vmArg(ctx, arrays), range, 32);
    // Both arrays consist of low and high pairs, so an odd count or fewer than one pair is
    // refused. The -1 from numbersOf is caught by the same test.
    if (nd < 2 || nr < 2 || (nd & 1) || (nr & 1)) return E_typecheck;
    std::string data;
    if (int e = bytesOf(ctx, vmArg(ctx, operands - 2), &data)) return e;
    int32_t size[16];
    const int inputs = nd / 2;
    if (type == 0) {
        const VmValue samples = vmArg(ctx, 1);
        if (!vmIsInt(samples)) return E_typecheck;
        const int32_t perInput = vmIntOf(samples);
        if (perInput < 2 || perInput > 4096 || inputs > 16) return E_rangecheck;
        // The data must hold every sample: perInput^inputs x outputs bytes.
        uint64_t need = uint64_t(nr / 2);
        for (int i = 0; i < inputs; ++i) {
            size[i] = perInput;
            need *= uint64_t(perInput);
            // Tested after each factor, so the product is no larger than the data size when it is
            // next multiplied, by at most 4096, and cannot overflow 64 bits. With 33 samples, two
            // inputs and three outputs it grows as 3, 99, 3267.
            if (need > data.size()) return E_rangecheck;
        }
        // The length must match exactly; surplus bytes are refused just as missing ones are.
        if (need != data.size()) return E_rangecheck;
    }
    (void)size;
    const VmValue key = vmArg(ctx, operands - 1);
    // The document's function records keep the object for the key.
    VmString* bytes = vmNewStringFrom(ctx, data.data(), data.size(), 8);
    if (!bytes) return E_VMerror;
    DistSampledFunction fdesc{};
    fdesc.kind = type;
    // The arrays are passed on as the job gave them. The float copies made above serve for the
    // checks.
    fdesc.domain = vmArg(ctx, arrays + 1);
    fdesc.range = vmArg(ctx, arrays);
    fdesc.samples = type == 0 ? vmIntOf(vmArg(ctx, 1)) : 0;
    VmValue fn = VM_NULL;
    int e = distMakeSampledFunction(ctx, c, &fdesc, vmVal(bytes), key, &fn);
    // This drops the reference from creating the string, on success and failure alike; the
    // function record has to hold its own if it keeps the data.
    objRelease(ctx, vmVal(bytes));
    // The key is tied to the new function so that the same object can be recognised later. Plain
    // values such as integers and null have no identity of their own and are not recorded.
    if (!e && vmIsHeap(key)) e = distRegisterCapturedFunction(ctx, c->job, key, fn);
    if (e) return e;
    vmPop(ctx, operands);
    return 0;
}

int tempFileName(VmContext* ctx, DistState* s) {
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue flag = vmLiteral(vmArg(ctx, 0)), base = vmArg(ctx, 1);
    if (!vmIsBool(flag) || !vmIsType(base, VT_STRING)) return E_typecheck;
    char name[1024];
    // With no prefix and the base abc this gives %temp%qabc; the doubled percent signs print as
    // one. The base is printed with an explicit length because a string object need not end in a
    // zero byte.
    const int n = std::snprintf(name, sizeof name, "%%temp%%q%s%.*s", s->spillPrefix ? s->spillPrefix : "",
                                int(vmStr(base)->h.length), reinterpret_cast<const char*>(vmStr(base)->chars));
    // snprintf returns the length it would have needed, so a result that fills or exceeds the
    // buffer means the name was cut. It is refused instead of being returned shortened.
    if (n < 0 || size_t(n) >= sizeof name) return E_rangecheck;
    VmString* str = vmNewStringFrom(ctx, name, size_t(n), 8);
    if (!str) return E_VMerror;
    vmPop(ctx, 2);
    const int e = push(ctx, vmVal(str));
    if (e) objRelease(ctx, vmVal(str));
    return e;
}

int colourRendering(VmContext* ctx, DistContent* content) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue d = vmArg(ctx, 0);
    if (!vmIsType(d, VT_DICT)) return E_typecheck;
    VmValue intent = dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "RenderingIntent"));
    // The intent may be a string or a name. Interning the string gives the same word as the name,
    // so the comparison below works for both.
    if (vmIsType(intent, VT_STRING)) intent = nameIntern(ctx, vmStr(intent)->chars, size_t(vmStr(intent)->h.length));
    // The pending flag is set only when the intent really changes, so repeating the current one
    // adds nothing to the content. A dictionary without a RenderingIntent is accepted and changes
    // nothing.
    if (vmIsName(vmLiteral(intent)) && vmLiteral(intent) != vmLiteral(content->renderingIntent)) {
        content->renderingIntent = vmLiteral(intent);
        content->contentFlags |= DIST_CF_INTENT_PENDING;
    }
    vmPop(ctx, 1);
    return 0;
}

// The ranges of a colour space's components: 0 as written, 1 as given, 2 whether they differ.
int spaceRanges(VmContext* ctx, DistContent* content, int which) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue space = vmArg(ctx, 0);
    if (!vmIsType(space, VT_ARRAY) && !vmIsName(vmLiteral(space))) return E_typecheck;
    const int32_t family = colourSpaceFamily(ctx, space);
    if (family <= 0) return E_typecheck;
    DistColourSpace* cs = nullptr;
    if (int e = distFindOrMakeColourSpace(ctx, content, uint32_t(family), nullptr, space, &cs, 0)) return e;
    if (!cs) return E_undefined;
    DistRange written[32], given[32];
    const int n = distColourSpaceComponents(cs);
    // Checked before the two calls below fill their arrays, which have room for 32 components.
    if (n < 0 || n > 32) return E_limitcheck;
    if (int e = distColourSpaceOutputRanges(ctx, cs, written)) return e;
    if (int e = distColourSpaceInputRanges(ctx, cs, given)) return e;
    VmValue result = 0;
    if (which == 2) {
        bool differs = false;
        for (int i = 0; i < n; ++i)
            differs = differs || std::fabs(written[i].low - given[i].low) >= 1.1920929e-7f ||
                      std::fabs(written[i].high - given[i].high) >= 1.1920929e-7f;
        result = vmBool(differs);
    } else {
        float v[64];
        const DistRange* r = which == 0 ? written : given;
        // Flattened to low and high in turn, so the ranges 0 to 1 and -128 to 127 become 0 1 -128
        // 127. The 64 floats are enough for 32 components.
        for (int i = 0; i < n; ++i) v[2 * i] = r[i].low, v[2 * i + 1] = r[i].high;
        result = distRealArray(ctx, v, 2 * n);
        if (vmIsCode(result)) return int(result);
    }
    vmPop(ctx, 1);
    const int e = push(ctx, result);
    if (e) objRelease(ctx, result);
    return e;
}

// An operator that runs the procedure it holds.
int runHeldProcedure(VmContext* ctx, VmOperator* op) { return vmExecObject(ctx, op->arg); }

// A new operator object named name that runs the procedure (kept referenced); an error in the word.
VmValue makeOperator(VmContext* ctx, VmValue procedure, VmValue name, bool global) {
    // The block is taken from global or local memory to match the attribute set in the header.
    // Failure comes back as an error code inside the value word, so callers must test it with
    // vmIsCode before using it.
    auto* op = static_cast<VmOperator*>(vmAllocBlock(ctx, sizeof(VmOperator), global ? 1 : 0));
    if (!op) return VmValue(E_VMerror);
    op->h = VmObject{1, A_XOPER | A_READ | A_EXEC | (global ? uint32_t(A_GLOBAL) : 0u), VT_OPERATOR, 0, 0, 0};
    op->proc = runHeldProcedure;
    op->name = vmLiteral(name);
    // The operator holds its own reference to the procedure, which therefore survives being
    // removed from the stack or replaced in systemdict.
    objAddRef(procedure);
    op->arg = procedure;
    op->h.perType = 2;  // the held procedure is released with the operator
    return vmVal(op);
}

bool executableProcedure(VmValue v) { return vmIsType(v, VT_ARRAY) && objIsProcedure(v); }

// Gives VM_EMPTY when systemdict does not exist yet. Callers test for the dictionary type, which
// covers that case and a missing entry together.
VmValue setupDict(VmContext* ctx) {
    return ctx->g->systemdict ? dictGet(ctx, ctx->g->systemdict, nameFromCString(ctx, "distillerstuff")) : VM_EMPTY;
}

// "dist_makeoperator": an executable procedure, optionally a name on top.
int makeOperatorOp(VmContext* ctx) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    VmValue name = nameFromCString(ctx, "_op_from_procedure");
    int operands = 1;
    // The optional name is recognised by the type of the top operand, which then puts the
    // procedure one place deeper. Without it the operator gets the default name above.
    if (vmIsName(vmLiteral(vmArg(ctx, 0)))) {
        if (!vmHas(ctx, 2)) return E_stackunderflow;
        name = vmLiteral(vmArg(ctx, 0));
        operands = 2;
    }
    const VmValue procedure = vmArg(ctx, operands - 1);
    if (!executableProcedure(procedure)) return E_typecheck;
    // The operator lives in the same kind of memory as its procedure, because PostScript does not
    // let a global object refer to a local one.
    const bool global = (vmArr(procedure)->h.attrs & A_GLOBAL) != 0;
    const VmValue op = makeOperator(ctx, procedure, name, global);
    if (vmIsCode(op)) return int(op);
    vmPop(ctx, operands);
    const int e = push(ctx, op);
    if (e) objRelease(ctx, op);
    return e;
}

// "dist_make_procedures_into_operators": the procedures named true in MakeProceduresIntoOperators
// become operators of their names in systemdict.
int proceduresIntoOperators(VmContext* ctx) {
    const VmValue stuff = setupDict(ctx);
    if (!vmIsType(stuff, VT_DICT)) return 0;
    const VmValue list = dictGet(ctx, vmDictOf(stuff), nameFromCString(ctx, "MakeProceduresIntoOperators"));
    if (!vmIsType(list, VT_DICT)) return 0;
    VmDict* d = vmDictOf(list);
    VmDict* sys = ctx->g->systemdict;
    for (uint32_t i = 0; i < d->storage->capacity; ++i) {
        const VmValue key = d->storage->keys[i];
        // Only entries whose value is exactly true are converted, so a name can be listed with
        // false to leave its procedure alone. Unused slots fail the name test.
        if (!vmIsName(vmLiteral(key)) || d->storage->values[i] != VM_TRUE) continue;
        const VmValue procedure = dictGet(ctx, sys, vmLiteral(key));
        // Running the request a second time is harmless: the entries are operators by then, fail
        // this test and are not wrapped again.
        if (!executableProcedure(procedure)) continue;
        const VmValue op = makeOperator(ctx, procedure, key, true);
        if (vmIsCode(op)) return int(op);
        // The put replaces the procedure under the same name in systemdict. If it fails, the new
        // operator is released, while those already installed remain.
        if (int e = dictPut(ctx, sys, vmLiteral(key), op)) {
            objRelease(ctx, op);
            return e;
        }
    }
    return 0;
}

// "diststartjob": a fresh job state, then the set-up dictionary's request operator and pdfmark.
int startJob(VmContext* ctx, DistContent* c);

// "distsetfunction": key name, procedure, function source (a name, a function dictionary or a string).
int setFunctionOp(VmContext* ctx, DistContent* c) {
    if (!vmHas(ctx, 3)) return E_stackunderflow;
    GsState* gs = gsCurrent(ctx);
    // With the null device at the head of the chain nothing is painted, so the operands are
    // dropped and the recorded functions stay as they were.
    if (gs && gs->chain && gs->chain->desc && gs->chain->desc->name && std::strcmp(gs->chain->desc->name, "@null") == 0) {
        vmPop(ctx, 3);
        return 0;
    }
    const VmValue key = vmLiteral(vmArg(ctx, 2)), source = vmArg(ctx, 0);
    if (!vmIsName(key)) return E_typecheck;
    const bool ucr = is(key, "UCR");
    VmValue fn = VM_NULL;
    // A name, such as Identity, is recorded as it is. Dictionaries and strings are turned into a
    // function first, and an error there returns before a slot is changed or an operand popped.
    if (vmIsName(vmLiteral(source))) {
        fn = vmLiteral(source);
    } else if (vmIsType(source, VT_DICT)) {
        if (int e = distSampledFunction(ctx, c, source, ucr ? 1 : 0, &fn)) return e;
    } else if (vmIsType(source, VT_STRING)) {
        if (int e = functionFromString(ctx, c, vmStr(source), ucr ? 1 : 0, &fn)) return e;
    } else {
        return E_typecheck;
    }
    VmValue* slots[4] = {};
    int n = 0;
    if (is(key, "TR")) {
        slots[0] = &c->transfer[0];
        n = 1;
    } else if (nameLength(key) == 3 && std::memcmp(nameText(key), "TR", 2) == 0 && nameText(key)[2] >= '0' &&
               nameText(key)[2] <= '3') {
        // The digit selects the component, so TR2 sets transfer[2]. Plain TR is handled above
        // because it also resets the other three. A key that matches none of these names is
        // consumed without effect.
        slots[0] = &c->transfer[nameText(key)[2] - '0'];
        n = 1;
    } else if (is(key, "BG")) {
        slots[0] = &c->blackGeneration;
        n = 1;
    } else if (ucr) {
        slots[0] = &c->undercolour;
        n = 1;
    }
    bool changed = false;
    // Replaces one slot and notes whether anything changed. The new object is referenced before
    // the old one is released, and immediate values and names outside the heap carry no count.
    auto store = [&](VmValue* slot, VmValue v) {
        if (*slot == v) return;
        if (vmIsHeap(v)) objAddRef(v);
        if (vmIsHeap(*slot)) objRelease(ctx, *slot);
        *slot = v;
        changed = true;
    };
    if (n) store(slots[0], fn);
    // Plain TR covers all components, so the separate functions left by an earlier TR1 to TR3 are
    // cleared and cannot override it.
    if (is(key, "TR"))
        for (int i = 1; i < 4; ++i) store(&c->transfer[i], VM_NULL);
    // The flags make the change part of the next graphics state written. Setting the functions
    // already in force leaves them alone and so writes nothing extra.
    if (changed) {
        c->gstateChanged = 1;
        c->contentFlags |= DIST_CF_TRANSFER_PENDING;
    }
    vmPop(ctx, 3);
    return 0;
}

// Tries the names in turn and returns at the first match. E_none is reserved for a name nobody
// recognised; distDeviceCall turns it into its own answer, so a handler should not return it for a
// request it has carried out.
int request(VmContext* ctx, DistContent* content, void* node, VmValue name) {
    DistState* s = content->job;
    if (is(name, "grestore")) return opGrestore(ctx, nullptr);
    if (is(name, "dist_active")) {
        const GsState* gs = gsCurrent(ctx);
        // The distiller is active when its own node is at the head of the current device chain. A
        // null node or a missing graphics state answers false.
        return push(ctx, vmBool(node && gs && static_cast<void*>(gs->chain) == node));
    }
    if (is(name, "setoverprintmode")) {
        if (!vmHas(ctx, 1)) return E_stackunderflow;
        const VmValue b = vmLiteral(vmArg(ctx, 0));
        if (!vmIsBool(b)) return E_typecheck;
        // Kept as 2 for true and 1 for false, so that 0 can still mean that the job has made no
        // request. Reading the mode back treats 0 as false.
        s->overprintModeRequest = b == VM_TRUE ? 2 : 1;
        vmPop(ctx, 1);
        return 0;
    }
    if (is(name, "currentoverprintmode")) return push(ctx, vmBool(s->overprintModeRequest == 2));
    if (is(name, "distsetfilename")) {
        if (!vmHas(ctx, 1)) return E_stackunderflow;
        const VmValue v = vmArg(ctx, 0);
        if (!vmIsType(v, VT_STRING)) return E_typecheck;
        const size_t n = size_t(vmStr(v)->h.length);
        // The copy is made before the old name is freed, so a failed allocation leaves the job
        // with its previous name. The extra byte holds the ending zero that the string object need
        // not have.
        auto* copy = static_cast<char*>(memAlloc(ctx, n + 1));
        if (!copy) return E_VMerror;
        std::memcpy(copy, vmStr(v)->chars, n);
        copy[n] = 0;
        memFree(ctx, s->ownedOutputName);
        // Both pointers share the one block. Ownership is with ownedOutputName, and distFreeParams
        // clears the other before freeing.
        s->ownedOutputName = s->outputName = copy;
        vmPop(ctx, 1);
        return 0;
    }
    if (is(name, "distflagerror")) {
        s->jobFlags |= DIST_JOB_DELETE_OUTPUT;
        return 0;
    }
    if (is(name, "currentdistillerparams")) return currentParams(ctx, s);
    if (is(name, "setdistillerparams")) return setParamsOp(ctx, content);
    if (is(name, "distrefreshparams")) {
        if (!s->storedParams) return 0;
        return distSetParams(ctx, s, s->storedParams, !content->parent && !content->pageBegun);
    }
    if (is(name, "distmark")) return distDscComment(ctx, s);
    if (is(name, "dist_capture_spot_function")) return distCaptureSpotFunction(ctx, content);
    if (is(name, "dist_capture_halftone_transfer")) return distCaptureHalftoneTransfer(ctx, content);
    if (is(name, "dist_capture_cie")) return distCaptureCie(ctx, content);
    if (is(name, "dist_get_userunit")) return push(ctx, vmInt(s->userUnit > 0 ? s->userUnit : 1));
    if (is(name, "dist_set_image_colour_space")) {
        if (!vmHas(ctx, 1)) return E_stackunderflow;
        const VmValue v = vmArg(ctx, 0);
        const bool null = vmLiteral(v) == VM_NULL;
        // Null removes the override, and an array replaces it. An empty array is refused because a
        // colour space array needs at least its family name.
        if (!null && !(vmIsType(v, VT_ARRAY) && vmArr(v)->h.length > 0)) return E_typecheck;
        if (content->imageSpaceOverride) objRelease(ctx, content->imageSpaceOverride);
        content->imageSpaceOverride = 0;
        if (!null) {
            objAddRef(v);
            content->imageSpaceOverride = v;
        }
        vmPop(ctx, 1);
        return 0;
    }
    if (is(name, "dist_get_image_colour_space")) {
        const VmValue v = content->imageSpaceOverride ? content->imageSpaceOverride : VM_NULL;
        // The stack needs a reference of its own beside the one the content keeps, and it is given
        // back if the push fails.
        if (v != VM_NULL) objAddRef(v);
        const int e = push(ctx, v);
        if (e && v != VM_NULL) objRelease(ctx, v);
        return e;
    }
    if (is(name, "distsetcolorrendering")) return colourRendering(ctx, content);
    if (is(name, "dist_get_temp_filename")) return tempFileName(ctx, s);
    if (is(name, "dist_have_colour_space")) {
        if (!vmHas(ctx, 1)) return E_stackunderflow;
        DistColourSpace* cs = nullptr;
        // The lookup is finished before the operand is popped, since popping may free the space.
        // It only searches and does not add the space to the document.
        const int found = distFindColourSpace(ctx, s, vmArg(ctx, 0), &cs);
        vmPop(ctx, 1);
        return push(ctx, vmBool(found));
    }
    if (is(name, "dist_capture_colour_space_now")) {
        GsState* gs = gsCurrent(ctx);
        if (!gs) return 0;
        DistColourSpace* cs = nullptr;
        return distColourSpaceForColour(ctx, content, &gs->colour, &cs, 0);
    }
    if (is(name, "dist_get_csa_input_range")) return spaceRanges(ctx, content, 0);
    if (is(name, "dist_get_csa_orig_input_range")) return spaceRanges(ctx, content, 1);
    if (is(name, "dist_was_csa_input_range_remapped")) return spaceRanges(ctx, content, 2);
    if (is(name, "distreset")) {
        // A fresh mirror and base level: what was written no longer counts.
        distFreeGStateStack(ctx, content);
        distResetMirror(content);
        content->qDepth = 0;
        content->lastGState = 0;
        return distPushGState(ctx, content, 1);
    }
    if (is(name, "dist_currenttextrendermode")) return push(ctx, vmInt(content->textRenderMode));
    if (is(name, "dist_settextrendermode")) {
        if (!vmHas(ctx, 1)) return E_stackunderflow;
        const VmValue v = vmArg(ctx, 0);
        if (!vmIsInt(v)) return E_typecheck;
        // PDF defines the text rendering modes 0 to 7, from fill to adding the text to the
        // clipping path.
        if (vmIntOf(v) < 0 || vmIntOf(v) > 7) return E_rangecheck;
        content->textRenderMode = vmIntOf(v);
        vmPop(ctx, 1);
        // The new mode is stored first and the content then brought up to date with it. The line
        // state follows only if that succeeded.
        if (int e = distSyncContent(ctx, content, content->layerNode, 0)) return e;
        return distSyncLineState(ctx, content, content->layerNode);
    }
    if (is(name, "diststartjob")) {
        // The namespace is started after the job state, because startJob creates the file state
        // and the catalog when they do not exist yet.
        const int e = startJob(ctx, content);
        return e ? e : distStartJobNamespace(ctx, content->job);
    }
    if (is(name, "pdfmark")) return distPdfmark(ctx, content, node);
    if (is(name, "distreversecmap")) return distReverseCMap(ctx);
    if (is(name, "dist_definefont")) return distDefineFontRequest(ctx, content);
    if (is(name, "dist_makeoperator")) return makeOperatorOp(ctx);
    if (is(name, "dist_make_procedures_into_operators")) return proceduresIntoOperators(ctx);
    if (is(name, "distsetfunction")) return setFunctionOp(ctx, content);
    if (is(name, "distmakeTTfunction")) return makeTTFunction(ctx, content);
    if (is(name, "distmakeTTfunctionfordict")) {
        if (!vmHas(ctx, 2)) return E_stackunderflow;
        const VmValue dict = vmArg(ctx, 0);
        if (!vmIsType(dict, VT_DICT)) return E_typecheck;
        const VmValue user = vmArg(ctx, 1);
        VmValue fn = VM_NULL;
        if (int e = distMakeFunction(ctx, content, dict, user, &fn)) return e;
        if (vmIsHeap(user))
            if (int e = distRegisterCapturedFunction(ctx, content->job, user, fn)) return e;
        vmPop(ctx, 2);
        return 0;
    }
    // The same name serves two operand layouts, told apart by the top operand: a number is the
    // function type that makeTTFunction expects, a name belongs to the string form below. This
    // test has to come first, since the general branch would reject the number.
    if (is(name, "distmakefunction") && vmHas(ctx, 1) &&
        (vmIsInt(vmArg(ctx, 0)) || vmIsReal(vmArg(ctx, 0)))) {
        if (int e = makeTTFunction(ctx, content)) return e;
        // makeTTFunction consumes its operands and leaves no result, so a null is pushed to give
        // both forms of the request one result on the stack.
        return push(ctx, VM_NULL);
    }
    if (is(name, "distmakefunction")) {
        if (!vmHas(ctx, 2)) return E_stackunderflow;
        const VmValue top = vmLiteral(vmArg(ctx, 0)), below = vmArg(ctx, 1);
        if (!vmIsName(top) || !vmIsType(below, VT_STRING)) return E_typecheck;
        const int kind = is(top, "SpotFunction") ? 2 : 0;
        VmValue fn = VM_NULL;
        if (int e = functionFromString(ctx, content, vmStr(below), kind, &fn)) return e;
        vmPop(ctx, 2);
        return push(ctx, fn);
    }
    // The hook is asked last, so it can add names but cannot replace a request answered above. Its
    // result is returned unchanged.
    if (distSdkRequestHook) return distSdkRequestHook(ctx, content, node, name);
    return E_none;  // not a request of this table
}

}  // namespace

// Null until something installs a function, and in that case unmatched names simply end as not
// recognised.
int (*distSdkRequestHook)(VmContext* ctx, DistContent* content, void* node, VmValue name) = nullptr;
const DistSdkServices* distSdkServicesHook = nullptr;

// Swaps the two quiet results of request: a request carried out gives 0 there and E_none here,
// while an unknown name gives E_none there and 0 here, which leaves it undefined for the job. Real
// errors pass through unchanged.
int distDeviceCall(VmContext* ctx, DistContent* content, void* node, VmValue name) {
    const VmValue n = vmLiteral(name);
    if (!vmIsName(n)) return 0;
    if (nameLength(n) == 0) return E_none;
    const int e = request(ctx, content, node, n);
    if (e == E_none) return 0;  // not a request: undefined in the job
    return e ? e : E_none;
}

namespace {

// The request operator the set-up dictionary gets: "realcvs" formats a real at precision 5 into
// the string below it; "sfp_fonttype" and "sfp_t3showcid_or_non_t3" ask about the running shows.
int opDistRequest(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue what = vmLiteral(vmArg(ctx, 0));
    if (!vmIsName(what)) return E_typecheck;
    if (is(what, "realcvs")) {
        // From the top these are the request name, the string and the number, the layout of cvs
        // with the request name added.
        if (!vmHas(ctx, 3)) return E_stackunderflow;
        const VmValue number = vmArg(ctx, 2), string = vmArg(ctx, 1);
        if (!vmIsType(string, VT_STRING)) return E_typecheck;
        double value = 0;
        if (vmIsInt(number)) value = double(vmIntOf(number));
        else if (vmIsReal(number)) value = double(vmRealOf(number)->f);
        else return E_typecheck;
        char buffer[kDistNumberBuffer];
        char* first = nullptr;
        // The formatter wants a content to work with; an empty temporary one keeps the real page
        // content out of it.
        DistContent scratch{};
        if (int e = distFormatNumber(ctx, &scratch, value, 5, buffer, sizeof buffer, &first)) return e;
        // Trailing spaces are not part of the number and are cut. A formatted text of "0.5 "
        // counts as 3 characters, so it fits a string of length 3.
        size_t n = std::strlen(first);
        while (n > 0 && first[n - 1] == ' ') --n;
        VmString* target = vmStr(string);
        // The string must hold the whole text; this is checked before any byte is written, so a
        // string that is too short is left unchanged.
        if (int64_t(n) > target->h.length) return E_rangecheck;
        std::memcpy(target->chars, first, n);
        // The text as a string of its own (the bytes are in the given string too).
        VmString* part = vmNewStringFrom(ctx, first, n, 8);
        if (!part) return E_VMerror;
        // Three operands go and one comes, so the stack has room and vmPush can be used without
        // growing it first.
        vmPop(ctx, 3);
        const int e = vmPush(ctx, vmVal(part));
        if (e) objRelease(ctx, vmVal(part));
        return e;
    }
    // The shows running: the innermost one's font type, and whether they are other than shows of
    // one Type 3 font (glyph procedures that show their own font's glyphs).
    if (is(what, "sfp_fonttype")) {
        vmPop(ctx, 1);
        return vmPush(ctx, vmInt(showInnermostFontType(ctx)));
    }
    if (is(what, "sfp_t3showcid_or_non_t3")) {
        vmPop(ctx, 1);
        return vmPush(ctx, vmBool(showOtherThanOneType3Font(ctx)));
    }
    return E_undefined;
}

}  // namespace

namespace {
// Prepares the job for new output: the file state and catalog are created if needed, pending paint
// is dropped, and the set-up dictionary receives its request operator and the current pdfmark.
// File state and catalog are kept if they exist, so the request may be repeated.
int startJob(VmContext* ctx, DistContent* c) {
    DistState* s = c->job;
    s->jobFlags |= DIST_JOB_BEGUN;
    s->offOptimizations = 0;
    s->offTulnOptimizations = 0;
    if (!s->file)
        if (int e = distNewFileState(ctx, s)) return e;
    // The first content to start a job becomes the main one of the file; a later call does not
    // displace it.
    if (!s->file->content) s->file->content = c;
    if (!s->catalog)
        if (int e = distNewCatalog(ctx, s)) return e;
    distResetDsc(ctx, s);
    // The content as at a page start: nothing pending.
    if (c->pendingPath) pathRelease(ctx, c->pendingPath);
    if (c->pendingShape) shapeReleaseRef(ctx, c->pendingShape);
    // The pointers are cleared after the release, or the next pending paint would release the same
    // path or shape again.
    c->pendingPath = nullptr;
    c->pendingShape = nullptr;
    // Mode 3 is the state in which no paint is waiting, the one distWritePendingSave checks for.
    c->paintMode = 3;
    c->culled = 0;
    c->pendingColours = 0;
    c->glyphNesting = 0;
    const VmValue stuff = setupDict(ctx);
    if (!vmIsType(stuff, VT_DICT)) return E_configurationerror;
    VmDict* d = vmDictOf(stuff);
    const VmValue requestName = nameFromCString(ctx, "dist_request");
    // Defined only when missing, so a repeated start keeps the operator already there.
    if (dictGet(ctx, d, requestName) == VM_EMPTY)
        if (int e = vmDefineOperator(ctx, requestName, opDistRequest, 0, d)) return e;
    const VmValue pdfmark = nameFromCString(ctx, "pdfmark");
    // The definition visible on the dictionary stack at this moment is copied into distillerstuff,
    // which keeps it reachable there if the job later defines pdfmark for itself. When there is
    // none, the entry is left as it is.
    const VmValue current = dictStackLookup(ctx, pdfmark);
    if (current != VM_EMPTY && !vmIsCode(current)) {
        // The dictionary entry needs its own reference, as the lookup lends the value without one;
        // it is taken back below if the put fails.
        if (vmIsHeap(current)) objAddRef(current);
        if (int e = dictPut(ctx, d, pdfmark, current)) {
            if (vmIsHeap(current)) objRelease(ctx, current);
            return e;
        }
    }
    return 0;
}
}  // namespace
